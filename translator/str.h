/* transawk: growable string cells.
 *
 * All generated text is built in StrCell values.  A cell holds a text, a
 * number or both; text_ok and num_ok say which is valid.  text_len never
 * counts the terminating NUL, and alloc_size is always larger than text_len
 * once a buffer exists.  Released cells go on a free list and keep their
 * buffers for the next request. */
#ifndef TRANSAWK_STR_H
#define TRANSAWK_STR_H

#include <cstdint>
#include <cstdio>

struct StrCell {
    char *text_buf;
    double num_value;
    uint32_t alloc_size;
    uint32_t text_len;
    StrCell *free_next;
    char text_ok;
    char num_ok;
};

/* Longest line str_gets returns in one piece; a longer line arrives in
 * pieces.  The lexer's scratch buffer is sized from it. */
constexpr int LINE_PIECE_MAX = 4191;

StrCell *str_new(int len);
StrCell *str_make(const char *text);
void str_free(StrCell *str);
void str_set(StrCell *str, const char *text);
void str_nset(StrCell *str, const char *text, int len);
void str_sset(StrCell *dst, StrCell *src);
void str_numset(StrCell *str, double num);
char *str_2ptr(StrCell *str);
void str_cat(StrCell *str, const char *text);
void str_ncat(StrCell *str, const char *text, int len);
void str_scat(StrCell *dst, StrCell *src);
int str_len(StrCell *str);
char *str_gets(StrCell *str, FILE *fp);

/* The text of a cell, made valid first. */
inline char *str_get(StrCell *str)
{
    return str->text_ok ? str->text_buf : str_2ptr(str);
}

#endif
