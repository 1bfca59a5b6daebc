/* bsd_glob.h: the file-name pattern engine behind File::Glob.
 *
 * A pattern is expanded into the paths that match it, shell fashion: `*`,
 * `?` and bracket sets match names within one directory level, `{a,b}`
 * alternatives, a leading `~` and backslash quoting are each switched on by
 * a flag. The engine is this system's own; its flag values are part of the
 * File::Glob interface, not the platform's. */
#pragma once

#include <dirent.h>
#include <sys/stat.h>

/* Flags of bsd_glob. */
#define GLOB_ERR        0x0004  /* stop at the first directory that cannot be opened */
#define GLOB_MARK       0x0008  /* append / to directories */
#define GLOB_NOCHECK    0x0010  /* an unmatched pattern comes back as itself */
#define GLOB_NOSORT     0x0020  /* leave the paths in directory order */
#define GLOB_ALTDIRFUNC 0x0040  /* use the record's directory functions */
#define GLOB_BRACE      0x0080  /* expand {a,b} */
#define GLOB_MAGCHAR    0x0100  /* internal: the pattern holds a wildcard */
#define GLOB_NOMAGIC    0x0200  /* GLOB_NOCHECK for patterns without wildcards */
#define GLOB_QUOTE      0x0400  /* a backslash quotes the next character */
#define GLOB_TILDE      0x0800  /* expand ~ and ~user */
#define GLOB_NOCASE     0x1000  /* wildcard segments ignore case */
#define GLOB_ALPHASORT  0x2000  /* sort without regard to case */
#define GLOB_LIMIT      0x4000  /* stop once the results reach GLOB_LIMIT_BYTES */

/* Result codes. */
#define GLOB_NOSPACE    (-1)    /* out of memory, or GLOB_LIMIT reached */
#define GLOB_ABEND      (-2)    /* a directory failed and the caller said stop */

/* The size of results (vector and strings) at which GLOB_LIMIT stops. */
#define GLOB_LIMIT_BYTES 2096640

struct glob_result {
    int    gl_pathc;       /* paths collected */
    int    gl_matchc;      /* paths the directory walk found */
    int    gl_offs;        /* null slots ahead of the first path */
    int    gl_flags;       /* the caller's flags, GLOB_MAGCHAR cleared first */
    char** gl_pathv;       /* the paths, then a null */
    int  (*gl_errfunc)(const char* path, int err);
    void  (*gl_closedir)(void*);
    struct dirent* (*gl_readdir)(void*);
    void* (*gl_opendir)(const char*);
    int   (*gl_lstat)(const char*, struct stat*);
    int   (*gl_stat)(const char*, struct stat*);
};
typedef struct glob_result glob_t_vesk;

extern "C" {
/* Expands the pattern into the record (reset first); 0, GLOB_NOSPACE,
 * GLOB_ABEND, or 1 when a path outgrew the path buffer. The paths found
 * before a failure stay in the record. */
__attribute__((visibility("default")))
int bsd_glob(const char* pattern, int flags, int (*errfunc)(const char*, int),
             struct glob_result* pglob);
/* Frees the record's paths. */
__attribute__((visibility("default")))
void bsd_globfree(struct glob_result* pglob);
}
