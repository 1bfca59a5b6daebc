/* transawk: growable string cells.
 *
 * Invariant: a cell with a buffer has alloc_size > text_len and
 * text_buf[text_len] == NUL whenever text_ok is set.  Numbers become text
 * with "%.20g", so a number cell's text shows every digit of its double. */
#include "str.h"

#include "util.h"

#include <cstdio>
#include <cstring>

/* Room for any "%.20g" rendering of a double: sign, 21 significant digits,
 * point, a four-character exponent and the NUL fit in 28; rounded up. */
constexpr unsigned NUM_TEXT_ROOM = 32;

// Released cells, linked through free_next; str_new takes from the head before it allocates.
static StrCell *freestrroot = nullptr;

static void S_grow(StrCell *str, unsigned newsize)
{
    growstr(&str->text_buf, &str->alloc_size, newsize);
}

// len leaves out the NUL. A recycled cell arrives with both flags clear but may still own its old
// buffer, while a fresh one has none, so with len 0 text_buf can be null.
StrCell *str_new(int len)
{
    StrCell *str;
    if (freestrroot) {
        str = freestrroot;
        freestrroot = str->free_next;
        str->free_next = nullptr;
    }
    else {
        str = static_cast<StrCell *>(safemalloc(sizeof(StrCell)));
        memset(str, 0, sizeof(StrCell));
    }
    if (len > 0)
        S_grow(str, static_cast<unsigned>(len) + 1);
    return str;
}

StrCell *str_make(const char *text)
{
    StrCell *str = str_new(0);
    str_set(str, text);
    return str;
}

void str_free(StrCell *str)
{
    if (!str)
        return;
    if (str->text_buf)
        str->text_buf[0] = '\0';
    str->text_len = 0;
    str->text_ok = 0;
    str->num_ok = 0;
    // A cell must be released only once: a second release in a row would link it to itself, and
    // str_new would then hand it out twice.
    str->free_next = freestrroot;
    freestrroot = str;
}

void str_nset(StrCell *str, const char *text, int len)
{
    S_grow(str, static_cast<unsigned>(len) + 1);
    if (len)
        memmove(str->text_buf, text, static_cast<size_t>(len));
    str->text_buf[len] = '\0';
    str->text_len = static_cast<uint32_t>(len);
    str->text_ok = 1;
    str->num_ok = 0;
}

void str_set(StrCell *str, const char *text)
{
    if (!text)
        text = "";
    str_nset(str, text, static_cast<int>(strlen(text)));
}

// The number wins when both forms are valid, so dst receives the double and renders its own text
// on demand.
void str_sset(StrCell *dst, StrCell *src)
{
    if (!src)
        str_set(dst, "");
    else if (src->num_ok)
        str_numset(dst, src->num_value);
    else if (src->text_ok)
        str_nset(dst, src->text_buf, static_cast<int>(src->text_len));
    else
        str_set(dst, "");
}

void str_numset(StrCell *str, double num)
{
    str->num_value = num;
    str->num_ok = 1;
    // The buffer and text_len now hold stale text until str_2ptr renders the number.
    str->text_ok = 0;
}

// Rebuilds the text from the number, so 0.1 becomes 0.10000000000000000555. Without a valid number
// the text becomes empty, even if it was valid before; str_get therefore calls this only when
// text_ok is clear.
char *str_2ptr(StrCell *str)
{
    static char empty[] = "";
    if (!str)
        return empty;
    S_grow(str, NUM_TEXT_ROOM);
    if (str->num_ok) {
        snprintf(str->text_buf, NUM_TEXT_ROOM, "%.20g", str->num_value);
        str->text_len = static_cast<uint32_t>(strlen(str->text_buf));
    }
    else {
        str->text_buf[0] = '\0';
        str->text_len = 0;
    }
    str->text_ok = 1;
    return str->text_buf;
}

void str_ncat(StrCell *str, const char *text, int len)
{
    // A number is rendered before the append: 12 followed by "ab" gives "12ab", after which the
    // number no longer holds.
    if (!str->text_ok)
        str_2ptr(str);
    S_grow(str, str->text_len + static_cast<unsigned>(len) + 1);
    memmove(str->text_buf + str->text_len, text, static_cast<size_t>(len));
    str->text_len += static_cast<uint32_t>(len);
    str->text_buf[str->text_len] = '\0';
    str->num_ok = 0;
}

void str_cat(StrCell *str, const char *text)
{
    if (!text)
        return;
    str_ncat(str, text, static_cast<int>(strlen(text)));
}

void str_scat(StrCell *dst, StrCell *src)
{
    // This must come before text_len is read, because rendering a number sets that length.
    char *text = str_get(src);
    str_ncat(dst, text, static_cast<int>(src->text_len));
}

int str_len(StrCell *str)
{
    if (!str || !str->text_buf)
        return 0;
    if (!str->text_ok)
        str_2ptr(str);
    return static_cast<int>(str->text_len);
}

// The newline stays in the text. At end of input the cell is emptied and null returned.
char *str_gets(StrCell *str, FILE *fp)
{
    static char buf[LINE_PIECE_MAX + 1];
    if (!fgets(buf, sizeof buf, fp)) {
        str_set(str, "");
        return nullptr;
    }
    str_set(str, buf);
    return str->text_len ? str->text_buf : nullptr;
}
