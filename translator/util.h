/* transawk: allocation, copying and fatal-message helpers.
 *
 * The translator is a short-lived, single-threaded program: memory it takes
 * lives until exit, and every error that cannot be survived ends the run
 * through Myfatal with exit status 1 before any output has been written. */
#ifndef TRANSAWK_UTIL_H
#define TRANSAWK_UTIL_H

#include <cstddef>

void *safemalloc(size_t size);
void *saferealloc(void *where, size_t size);
void safefree(void *where);
char *savestr(const char *text);
void growstr(char **buffer, unsigned *cursize, unsigned newsize);
char *cpytill(char *to, char *from, int delim);
char *cpy2(char *to, char *from, int delim);
char *instr(const char *big, const char *little);
[[noreturn]] void Myfatal(const char *pat, ...) __attribute__((format(printf, 1, 2)));
void warn(const char *pat, ...) __attribute__((format(printf, 1, 2)));

#endif
