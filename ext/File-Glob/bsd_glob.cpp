/* bsd_glob.cpp: the file-name pattern engine (see bsd_glob.h).
 *
 * A pattern becomes 16-bit pattern characters: the low byte is the
 * pattern's byte, META marks a wildcard the compiler made, QUOTED a
 * character a backslash protected (it never counts as syntax). Expansion
 * runs in three steps: braces split the pattern into brace-free patterns,
 * each is compiled (~ expanded, wildcards marked), and the walk builds
 * paths segment by segment, reading a directory only for a segment that
 * holds a wildcard. Every buffer is a fixed array on the stack; only the
 * result vector and its strings are allocated. Paths of one brace-free
 * pattern are sorted together; there is no sort across alternatives. */
#include "bsd_glob.h"

#include "vesk.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <pwd.h>
#include <unistd.h>

namespace {

typedef unsigned short Char;

constexpr Char M_QUOTE = 0x8000;    /* meta_bit */
constexpr Char M_PROTECT = 0x4000;  /* quoted_bit */
constexpr Char M_MASK = 0xffff;
constexpr Char M_ASCII = 0x00ff;

constexpr Char CHAR(Char c) { return (Char)(c & M_ASCII); }
constexpr Char META(char c) { return (Char)((unsigned char)c | M_QUOTE); }
constexpr Char M_ALL = META('*');
constexpr Char M_END = META(']');
constexpr Char M_NOT = META('!');
constexpr Char M_ONE = META('?');
constexpr Char M_RNG = META('-');
constexpr Char M_SET = META('[');
constexpr bool ismeta(Char c) { return (c & M_QUOTE) != 0; }

/* Every working buffer: 1023 characters and a terminating zero. */
constexpr size_t BUFSIZE = 1024;

constexpr Char EOS = 0;
constexpr Char BG_SEP = '/';
constexpr Char BG_DOT = '.';
constexpr Char BG_LBRACE = '{';
constexpr Char BG_RBRACE = '}';
constexpr Char BG_LBRACKET = '[';
constexpr Char BG_RBRACKET = ']';
constexpr Char BG_COMMA = ',';
constexpr Char BG_NOT = '!';
constexpr Char BG_RANGE = '-';
constexpr Char BG_STAR = '*';
constexpr Char BG_QUESTION = '?';
constexpr Char BG_TILDE = '~';
constexpr Char BG_QUOTE = '\\';

int glob0(const Char*, glob_result*);
int glob1(Char*, Char*, glob_result*, size_t*);
int glob2(Char*, Char*, Char*, Char*, Char*, Char*, glob_result*, size_t*);
int glob3(Char*, Char*, Char*, Char*, Char*, Char*, Char*, Char*, glob_result*, size_t*);
int globexp1(const Char*, glob_result*);
int globexp2(const Char*, const Char*, glob_result*, int*);
int globextend(const Char*, glob_result*, size_t*);
bool match(const Char*, const Char*, const Char*, bool);

/* Pattern characters to bytes; false when the destination fills first. */
bool g_Ctoc(const Char* str, char* buf, size_t len) {
    while (len--) {
        if ((*buf++ = (char)CHAR(*str)) == '\0')
            return true;
        ++str;
    }
    return false;
}

Char* g_strchr(Char* str, int ch) {
    do {
        if (*str == ch)
            return str;
    } while (*str++);
    return nullptr;
}

int g_lstat(Char* fn, struct stat* sb, glob_result* pglob) {
    char buf[BUFSIZE];
    if (!g_Ctoc(fn, buf, sizeof buf)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    if (pglob->gl_flags & GLOB_ALTDIRFUNC)
        return pglob->gl_lstat(buf, sb);
    return lstat(buf, sb);
}

int g_stat(Char* fn, struct stat* sb, glob_result* pglob) {
    char buf[BUFSIZE];
    if (!g_Ctoc(fn, buf, sizeof buf)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    if (pglob->gl_flags & GLOB_ALTDIRFUNC)
        return pglob->gl_stat(buf, sb);
    return stat(buf, sb);
}

void* g_opendir(Char* str, glob_result* pglob) {
    char buf[BUFSIZE];
    if (!*str) {
        strcpy(buf, ".");
    } else if (!g_Ctoc(str, buf, sizeof buf)) {
        return nullptr;
    }
    if (pglob->gl_flags & GLOB_ALTDIRFUNC)
        return pglob->gl_opendir(buf);
    return opendir(buf);
}

/* Signed bytes folded at A-Z only: bytes 0x80 to 0xFF sort before ASCII. */
int ci_compare(const void* p, const void* q) {
    const char* pp = *(const char* const*)p;
    const char* qq = *(const char* const*)q;
    int ci;
    while (*pp && *qq) {
        if ((*pp >= 'A' && *pp <= 'Z' ? *pp - 'A' + 'a' : *pp) !=
            (*qq >= 'A' && *qq <= 'Z' ? *qq - 'A' + 'a' : *qq))
            break;
        ++pp;
        ++qq;
    }
    const int a = (signed char)*pp, b = (signed char)*qq;
    ci = (a >= 'A' && a <= 'Z' ? a - 'A' + 'a' : a) - (b >= 'A' && b <= 'Z' ? b - 'A' + 'a' : b);
    if (ci == 0)
        return strcmp(*(const char* const*)p, *(const char* const*)q);
    return ci;
}

int compare(const void* p, const void* q) {
    return strcmp(*(const char* const*)p, *(const char* const*)q);
}

/* Expands the first brace group of the pattern, recursively; a pattern
 * without one goes to glob0. */
int globexp1(const Char* pattern, glob_result* pglob) {
    /* "{}" names a file of that name. */
    if (pattern[0] == BG_LBRACE && pattern[1] == BG_RBRACE && pattern[2] == EOS)
        return glob0(pattern, pglob);
    const Char* ptr = pattern;
    while ((ptr = (const Char*)g_strchr((Char*)ptr, BG_LBRACE)) != nullptr) {
        int rv;
        if (!globexp2(ptr, pattern, pglob, &rv))
            return rv;
        ptr++;
    }
    return glob0(pattern, pglob);
}

/* Skips a [...] group starting at pm (a '['): the position of its ']', or
 * pm itself when there is none before the end. */
const Char* skip_bracket(const Char* pm) {
    const Char* pl = pm;
    for (pm++; *pm != BG_RBRACKET && *pm != EOS; pm++)
        ;
    return *pm == EOS ? pl : pm;
}

/* Expands the brace group at ptr; returns 0 having set *rv (the group was
 * handled), or 1 when the caller should look further (never here: an
 * unmatched brace is handled by dropping it). */
int globexp2(const Char* ptr, const Char* pattern, glob_result* pglob, int* rv) {
    Char patbuf[BUFSIZE];
    const Char* const eb = &patbuf[BUFSIZE - 1];
    Char* lm = patbuf;
    /* The prefix. */
    for (const Char* pm = pattern; pm != ptr && lm < eb; *lm++ = *pm++)
        ;
    *lm = EOS;
    const Char* ls = lm;

    /* The matching brace. */
    int i = 0;
    const Char* pe;
    for (pe = ++ptr; *pe; pe++) {
        if (*pe == BG_LBRACKET) {
            pe = skip_bracket(pe);
        } else if (*pe == BG_LBRACE) {
            i++;
        } else if (*pe == BG_RBRACE) {
            if (i == 0)
                break;
            i--;
        }
    }
    /* None: the prefix alone. */
    if (i != 0 || *pe == EOS) {
        *rv = glob0(patbuf, pglob);
        return 0;
    }

    const Char* pl = ptr;
    for (i = 0, pl = ptr; ptr <= pe; ptr++) {
        switch (*ptr) {
        case BG_LBRACKET:
            ptr = skip_bracket(ptr);
            break;
        case BG_LBRACE:
            i++;
            break;
        case BG_RBRACE:
            if (i) {
                i--;
                break;
            }
            [[fallthrough]];
        case BG_COMMA:
            if (i && *ptr == BG_COMMA)
                break;
            {
                /* prefix + this alternative + the rest after the brace */
                Char* lm2 = (Char*)ls;
                for (const Char* p = pl; p < ptr && lm2 < eb; *lm2++ = *p++)
                    ;
                for (const Char* p = pe + 1; (*lm2++ = *p++) != EOS && lm2 <= eb;)
                    ;
                patbuf[BUFSIZE - 1] = EOS;
                (void)globexp1(patbuf, pglob);
                pl = ptr + 1;
            }
            break;
        default:
            break;
        }
    }
    *rv = 0;
    return 0;
}

/* A leading ~ or ~user becomes the home directory. */
const Char* globtilde(const Char* pattern, Char* patbuf, size_t patbuf_len, glob_result* pglob) {
    if (*pattern != BG_TILDE || !(pglob->gl_flags & GLOB_TILDE))
        return pattern;
    /* The user name, as bytes. */
    char user[BUFSIZE];
    char* h = user;
    const Char* p = pattern + 1;
    const char* const eu = user + sizeof user - 1;
    for (; *p && *p != BG_SEP && h < eu; *h++ = (char)*p++)
        ;
    *h = '\0';
    const char* home;
    if (user[0] == '\0') {
        home = getenv("HOME");
        if (!home) {
            struct passwd* pw = getpwuid(getuid());
            if (!pw)
                return pattern;
            home = pw->pw_dir;
        }
    } else {
        struct passwd* pw = getpwnam(user);
        if (!pw)
            return pattern;
        home = pw->pw_dir;
    }
    Char* b = patbuf;
    Char* const eb = &patbuf[patbuf_len - 1];
    for (; *home && b < eb; b++, home++)
        *b = (Char)(unsigned char)*home;
    /* The rest of the pattern from the '/' on. */
    while (b < eb && (*b++ = *p++) != EOS)
        ;
    *b = EOS;
    return patbuf;
}

/* Compiles one brace-free pattern, walks it, and applies the fallbacks
 * and the sort. */
int glob0(const Char* pattern, glob_result* pglob) {
    Char patbuf[BUFSIZE];
    const Char* const qpatnext = globtilde(pattern, patbuf, BUFSIZE, pglob);
    const int oldflags = pglob->gl_flags;
    const int oldpathc = pglob->gl_pathc;
    size_t limit = 0;
    Char compiled[BUFSIZE];
    Char* bufnext = compiled;
    Char* const bufend = compiled + BUFSIZE - 1;
    const Char* q = qpatnext;
    Char c;
    while (bufnext < bufend && (c = *q++) != EOS) {
        switch (c) {
        case BG_LBRACKET: {
            c = *q;
            if (c == BG_NOT)
                ++q;
            if (*q == EOS || g_strchr((Char*)q + 1, BG_RBRACKET) == nullptr) {
                *bufnext++ = BG_LBRACKET;
                if (c == BG_NOT)
                    --q;
                break;
            }
            *bufnext++ = M_SET;
            if (c == BG_NOT && bufnext < bufend)
                *bufnext++ = M_NOT;
            c = *q++;
            do {
                if (bufnext >= bufend)
                    break;
                *bufnext++ = CHAR(c);
                if (*q == BG_RANGE && (c = q[1]) != BG_RBRACKET && bufnext + 1 < bufend) {
                    *bufnext++ = M_RNG;
                    *bufnext++ = CHAR(c);
                    q += 2;
                }
            } while ((c = *q++) != BG_RBRACKET);
            if (bufnext < bufend)
                *bufnext++ = M_END;
            pglob->gl_flags |= GLOB_MAGCHAR;
            break;
        }
        case BG_QUESTION:
            pglob->gl_flags |= GLOB_MAGCHAR;
            *bufnext++ = M_ONE;
            break;
        case BG_STAR:
            pglob->gl_flags |= GLOB_MAGCHAR;
            if (bufnext == compiled || *(bufnext - 1) != M_ALL)
                *bufnext++ = M_ALL;
            break;
        default:
            *bufnext++ = CHAR(c);
            break;
        }
    }
    *bufnext = EOS;

    const int err = glob1(compiled, compiled + BUFSIZE - 1, pglob, &limit);
    if (err) {
        pglob->gl_flags = oldflags;
        return err;
    }
    if (pglob->gl_pathc == oldpathc &&
        ((pglob->gl_flags & GLOB_NOCHECK) ||
         ((pglob->gl_flags & GLOB_NOMAGIC) && !(pglob->gl_flags & GLOB_MAGCHAR)))) {
        pglob->gl_flags = oldflags;
        return globextend(qpatnext, pglob, &limit);
    }
    if (!(pglob->gl_flags & GLOB_NOSORT) && pglob->gl_pathc - oldpathc > 1)
        qsort(pglob->gl_pathv + pglob->gl_offs + oldpathc, (size_t)(pglob->gl_pathc - oldpathc),
              sizeof(char*),
              (pglob->gl_flags & (GLOB_ALPHASORT | GLOB_NOCASE)) ? ci_compare : compare);
    pglob->gl_flags = oldflags;
    return 0;
}

int glob1(Char* pattern, Char* pattern_last, glob_result* pglob, size_t* limitp) {
    if (*pattern == EOS)
        return 0;
    Char pathbuf[BUFSIZE];
    return glob2(pathbuf, pathbuf + BUFSIZE - 1, pathbuf, pathbuf + BUFSIZE - 1, pattern,
                 pattern_last, pglob, limitp);
}

/* Builds the path one segment at a time; a segment with a wildcard is
 * matched against its directory's entries (glob3). */
int glob2(Char* pathbuf, Char* pathbuf_last, Char* pathend, Char* pathend_last, Char* pattern,
          Char* pattern_last, glob_result* pglob, size_t* limitp) {
    for (;;) {
        if (*pattern == EOS) {
            *pathend = EOS;
            struct stat sb;
            if (g_lstat(pathbuf, &sb, pglob))
                return 0;
            if ((pglob->gl_flags & GLOB_MARK) && pathend[-1] != BG_SEP &&
                (S_ISDIR(sb.st_mode) ||
                 (S_ISLNK(sb.st_mode) && g_stat(pathbuf, &sb, pglob) == 0 &&
                  S_ISDIR(sb.st_mode)))) {
                if (pathend + 1 > pathend_last)
                    return 1;
                *pathend++ = BG_SEP;
                *pathend = EOS;
            }
            ++pglob->gl_matchc;
            return globextend(pathbuf, pglob, limitp);
        }
        /* The next segment, noting wildcards. */
        Char* q = pathend;
        Char* p = pattern;
        bool anymeta = false;
        while (*p != EOS && *p != BG_SEP) {
            if (ismeta(*p))
                anymeta = true;
            if (q + 1 > pathend_last)
                return 1;
            *q++ = *p++;
        }
        if (!anymeta) {
            pathend = q;
            pattern = p;
            while (*pattern == BG_SEP) {
                if (pathend + 1 > pathend_last)
                    return 1;
                *pathend++ = *pattern++;
            }
        } else {
            return glob3(pathbuf, pathbuf_last, pathend, pathend_last, pattern, pattern_last, p,
                         pattern_last, pglob, limitp);
        }
    }
}

int glob3(Char* pathbuf, Char* pathbuf_last, Char* pathend, Char* pathend_last, Char* pattern,
          Char* pattern_last, Char* restpattern, Char* restpattern_last, glob_result* pglob,
          size_t* limitp) {
    (void)pattern_last;
    (void)restpattern_last;
    *pathend = EOS;
    errno = 0;
    void* const dirp = g_opendir(pathbuf, pglob);
    if (!dirp) {
        if (pglob->gl_errfunc) {
            char buf[BUFSIZE];
            if (!g_Ctoc(pathbuf, buf, sizeof buf))
                return GLOB_ABEND;
            if (pglob->gl_errfunc(buf, errno) || (pglob->gl_flags & GLOB_ERR))
                return GLOB_ABEND;
        }
        return 0;
    }
    const bool nocase = (pglob->gl_flags & GLOB_NOCASE) != 0;
    int err = 0;
    for (;;) {
        struct dirent* dp = (pglob->gl_flags & GLOB_ALTDIRFUNC)
                                ? pglob->gl_readdir(dirp)
                                : readdir((DIR*)dirp);
        if (!dp)
            break;
        /* Hidden names match only a segment that begins with a plain dot. */
        if (dp->d_name[0] == '.' && *pattern != BG_DOT)
            continue;
        Char* dc = pathend;
        const unsigned char* sc = (const unsigned char*)dp->d_name;
        while (dc < pathend_last && (*dc++ = *sc) != EOS)
            sc++;
        if (dc >= pathend_last) {
            *dc = EOS;
            err = 1;
            break;
        }
        if (!match(pathend, pattern, restpattern, nocase)) {
            *pathend = EOS;
            continue;
        }
        err = glob2(pathbuf, pathbuf_last, --dc, pathend_last, restpattern, restpattern_last,
                    pglob, limitp);
        if (err)
            break;
    }
    if (pglob->gl_flags & GLOB_ALTDIRFUNC)
        pglob->gl_closedir(dirp);
    else
        closedir((DIR*)dirp);
    return err;
}

/* Appends one path to the record. */
int globextend(const Char* path, glob_result* pglob, size_t* limitp) {
    const size_t newn = Vesk_mem_size((size_t)pglob->gl_pathc + (size_t)pglob->gl_offs + 2,
                                      sizeof(char*));
    char** const pathv = (char**)Vesk_safesysrealloc(pglob->gl_pathv, newn);
    if (!pathv) {
        if (pglob->gl_pathv) {
            for (int i = 0; i < pglob->gl_pathc; i++)
                Safefree(pglob->gl_pathv[pglob->gl_offs + i]);
            Safefree(pglob->gl_pathv);
            pglob->gl_pathv = nullptr;
        }
        return GLOB_NOSPACE;
    }
    if (!pglob->gl_pathv && pglob->gl_offs > 0)
        for (int i = 0; i < pglob->gl_offs; i++)
            pathv[i] = nullptr;
    pglob->gl_pathv = pathv;

    const Char* p = path;
    while (*p++)
        ;
    const size_t len = (size_t)(p - path);
    *limitp += len;
    char* const copy = (char*)Vesk_safesysmalloc(len);
    if (copy) {
        if (!g_Ctoc(path, copy, len)) {
            Safefree(copy);
            return GLOB_NOSPACE;
        }
        pathv[pglob->gl_offs + pglob->gl_pathc++] = copy;
    }
    pathv[pglob->gl_offs + pglob->gl_pathc] = nullptr;
    if ((pglob->gl_flags & GLOB_LIMIT) && newn + *limitp >= GLOB_LIMIT_BYTES) {
        errno = 0;
        return GLOB_NOSPACE;
    }
    return copy ? 0 : GLOB_NOSPACE;
}

Char fold(Char c, bool nocase) {
    return nocase ? (Char)tolower(c) : c;
}

/* Whether the name's next character k fits the one-character element at
 * *pp (a wildcard `?`, a set, or a plain character); *pp moves past it.
 * A set's members run to its end mark (a set cut by a `/` reads on into
 * the next segment); a set the full pattern buffer cut short has none, and
 * the buffer's terminating zero ends the scan there. */
bool match_one(Char k, const Char** pp, bool nocase) {
    const Char* pat = *pp;
    const Char c = *pat++;
    bool ok;
    switch (c & M_MASK) {
    case M_ONE:
        ok = k != EOS;
        break;
    case M_SET: {
        const bool negate = (*pat & M_MASK) == M_NOT;
        if (negate)
            ++pat;
        bool member = false;
        Char cc;
        while ((cc = *pat) != EOS && (cc & M_MASK) != M_END) {
            ++pat;
            if ((*pat & M_MASK) == M_RNG) {
                if (nocase) {
                    if (tolower(cc) <= tolower(k) && tolower(k) <= tolower(pat[1]))
                        member = true;
                } else if (cc <= k && k <= pat[1]) {
                    member = true;
                }
                pat += 2;
            } else if (fold(cc, nocase) == fold(k, nocase)) {
                member = true;
            }
        }
        if (*pat != EOS)
            ++pat;
        ok = k != EOS && member != negate;
        break;
    }
    default:
        ok = k != EOS && fold(k, nocase) == fold(c, nocase);
        break;
    }
    *pp = pat;
    return ok;
}

/* Whether the name (up to its end) matches the segment [pat, patend).
 *
 * Every element but `*` takes exactly one character, so only the last
 * `*` seen needs a way back: on a mismatch the name position after that
 * star moves on by one and the rest of the pattern is tried again from
 * there. An earlier star could only retry what the later one already
 * covers, so the work stays within name length times pattern length
 * instead of growing exponentially with the number of stars. */
bool match(const Char* name, const Char* pat, const Char* patend, bool nocase) {
    const Char* star_pat = nullptr;   /* the pattern just after the last `*` */
    const Char* star_name = nullptr;  /* where that star's run of the name ends */
    for (;;) {
        if (pat < patend) {
            const Char c = *pat;
            if (!ismeta(c)) {
                /* The common case, a plain character, without the call. */
                if (*name != EOS && fold(*name, nocase) == fold(c, nocase)) {
                    ++pat;
                    ++name;
                    continue;
                }
            } else if (c == M_ALL) {
                if (++pat == patend)
                    return true;
                star_pat = pat;
                star_name = name;
                continue;
            } else {
                const Char* next = pat;
                if (match_one(*name, &next, nocase)) {
                    pat = next;
                    ++name;
                    continue;
                }
            }
        } else if (*name == EOS) {
            return true;
        }
        if (!star_pat || *star_name == EOS)
            return false;
        name = ++star_name;
        pat = star_pat;
    }
}

}  // namespace

extern "C" int bsd_glob(const char* pattern, int flags, int (*errfunc)(const char*, int),
                        glob_result* pglob) {
    pglob->gl_pathc = 0;
    pglob->gl_pathv = nullptr;
    pglob->gl_offs = 0;
    pglob->gl_flags = flags & ~GLOB_MAGCHAR;
    pglob->gl_errfunc = errfunc;
    pglob->gl_matchc = 0;

    Char patbuf[BUFSIZE];
    Char* bufnext = patbuf;
    Char* const bufend = patbuf + BUFSIZE - 1;
    const unsigned char* patnext = (const unsigned char*)pattern;
    unsigned c;
    if (flags & GLOB_QUOTE) {
        while (bufnext < bufend && (c = *patnext++) != EOS) {
            if (c == BG_QUOTE) {
                if ((c = *patnext++) == EOS) {
                    c = BG_QUOTE;
                    --patnext;
                }
                *bufnext++ = (Char)(c | M_PROTECT);
            } else {
                *bufnext++ = (Char)c;
            }
        }
    } else {
        while (bufnext < bufend && (c = *patnext++) != EOS)
            *bufnext++ = (Char)c;
    }
    *bufnext = EOS;
    if (flags & GLOB_BRACE)
        return globexp1(patbuf, pglob);
    return glob0(patbuf, pglob);
}

extern "C" void bsd_globfree(glob_result* pglob) {
    if (!pglob->gl_pathv)
        return;
    char** pp = pglob->gl_pathv + pglob->gl_offs;
    for (int i = pglob->gl_pathc; i--; ++pp)
        if (*pp)
            Safefree(*pp);
    Safefree(pglob->gl_pathv);
    pglob->gl_pathv = nullptr;
}
