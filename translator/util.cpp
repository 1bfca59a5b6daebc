/* transawk: allocation, copying and fatal-message helpers.
 *
 * Out of memory is reported on standard output (so that it cannot be lost
 * with a closed standard error) and ends the run with status 1; every other
 * fatal error goes to standard error through Myfatal. */
#include "util.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

static void S_out_of_memory()
{
    fputs("Out of memory!\n", stdout);
    exit(1);
}

void *safemalloc(size_t size)
{
    void *p = malloc(size ? size : 1);
    if (!p)
        S_out_of_memory();
    return p;
}

void *saferealloc(void *where, size_t size)
{
    void *p = realloc(where, size ? size : 1);
    if (!p)
        S_out_of_memory();
    return p;
}

void safefree(void *where)
{
    free(where);
}

char *savestr(const char *text)
{
    size_t len = strlen(text);
    char *copy = static_cast<char *>(safemalloc(len + 1));
    memcpy(copy, text, len + 1);
    return copy;
}

/* Enlarges *buffer to newsize bytes when it is smaller; the first call
 * (size 0) allocates. */
void growstr(char **buffer, unsigned *cursize, unsigned newsize)
{
    if (newsize <= *cursize)
        return;
    if (*cursize)
        *buffer = static_cast<char *>(saferealloc(*buffer, newsize));
    else
        *buffer = static_cast<char *>(safemalloc(newsize));
    *cursize = newsize;
}

/* Copies up to delim: backslash-delim gives the delimiter alone, a doubled
 * backslash stays doubled, any other backslash is copied and the byte after
 * it handled normally.  Returns the position of the delimiter (or the end). */
char *cpytill(char *to, char *from, int delim)
{
    for (; *from; from++, to++) {
        if (*from == '\\') {
            if (from[1] == delim)
                from++;
            else if (from[1] == '\\')
                *to++ = *from++;
        }
        else if (*from == delim)
            break;
        *to = *from;
    }
    *to = '\0';
    return from;
}

/* Copies up to delim keeping every backslash pair as it stands and writing
 * each other '$' as "\$", so that the text can sit inside a double-quoted
 * string of the generated script without interpolating.  The destination
 * must hold twice the source's length plus one. */
char *cpy2(char *to, char *from, int delim)
{
    for (; *from; from++, to++) {
        if (*from == '\\') {
            if (!from[1])
                break;
            *to++ = *from++;
        }
        else if (*from == '$')
            *to++ = '\\';
        else if (*from == delim)
            break;
        *to = *from;
    }
    *to = '\0';
    return from;
}

char *instr(const char *big, const char *little)
{
    if (!*big)
        return nullptr;
    const char *found = strstr(big, little);
    return const_cast<char *>(found);
}

void Myfatal(const char *pat, ...)
{
    va_list args;
    va_start(args, pat);
    vfprintf(stderr, pat, args);
    va_end(args);
    exit(1);
}

void warn(const char *pat, ...)
{
    va_list args;
    va_start(args, pat);
    vfprintf(stderr, pat, args);
    va_end(args);
}
