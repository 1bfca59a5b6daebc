/* util.cpp: services every unit calls: memory, messages, string search.
 */
#include "vesk.h"

/* ====================================================================== */
/* Memory wrappers and string duplication                                 */
/* ====================================================================== */




/* ====================================================================== */
/* String search                                                          */
/* ====================================================================== */
/* All searches take half-open ranges and never read outside them; the
 * NUL-terminated `Vesk_instr` is the exception and stops at the NULs. */

/* Byte ranks, row r holding bytes 16r to 16r+15: control bytes and the
 * bytes above 0x7F rank rarest, spaces and lower-case letters commonest. */
const U8 VK_freq[256] = {
    1, 2, 84, 151, 154, 155, 156, 157, 165, 246, 250, 3, 158, 7, 18, 29,
    40, 51, 62, 73, 85, 96, 107, 118, 129, 140, 147, 148, 149, 150, 152, 153,
    255, 182, 224, 205, 174, 176, 180, 217, 233, 232, 236, 187, 235, 228, 234, 226,
    222, 219, 211, 195, 188, 193, 185, 184, 191, 183, 201, 229, 181, 220, 194, 162,
    163, 208, 186, 202, 200, 218, 198, 179, 178, 214, 166, 170, 207, 199, 209, 206,
    204, 160, 212, 216, 215, 192, 175, 173, 243, 172, 161, 190, 203, 189, 164, 230,
    167, 248, 227, 244, 242, 255, 241, 231, 240, 253, 169, 210, 245, 237, 249, 247,
    239, 168, 252, 251, 254, 238, 223, 221, 213, 225, 177, 197, 171, 196, 159, 4,
    5, 6, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 19, 20, 21, 22,
    23, 24, 25, 26, 27, 28, 30, 31, 32, 33, 34, 35, 36, 37, 38, 39,
    41, 42, 43, 44, 45, 46, 47, 48, 49, 50, 52, 53, 54, 55, 56, 57,
    58, 59, 60, 61, 63, 64, 65, 66, 67, 68, 69, 70, 71, 72, 74, 75,
    76, 77, 78, 79, 80, 81, 82, 83, 86, 87, 88, 89, 90, 91, 92, 93,
    94, 95, 97, 98, 99, 100, 101, 102, 103, 104, 105, 106, 108, 109, 110, 111,
    112, 113, 114, 115, 116, 117, 119, 120, 121, 122, 123, 124, 125, 126, 127, 128,
    130, 131, 132, 133, 134, 135, 136, 137, 138, 139, 141, 142, 143, 144, 145, 146,
};

#define VK_FOLD1(i) (U8)((i) >= 'A' && (i) <= 'Z' ? (i) + 32 : (i) >= 'a' && (i) <= 'z' ? (i) - 32 : (i))
#define VK_FOLD4(i) VK_FOLD1(i), VK_FOLD1((i) + 1), VK_FOLD1((i) + 2), VK_FOLD1((i) + 3)
#define VK_FOLD16(i) VK_FOLD4(i), VK_FOLD4((i) + 4), VK_FOLD4((i) + 8), VK_FOLD4((i) + 12)
#define VK_FOLD64(i) VK_FOLD16(i), VK_FOLD16((i) + 16), VK_FOLD16((i) + 32), VK_FOLD16((i) + 48)
#define VK_FOLD256 VK_FOLD64(0), VK_FOLD64(64), VK_FOLD64(128), VK_FOLD64(192)

const U8 VK_fold[256] = {VK_FOLD256};
U8 VK_fold_locale[256] = {VK_FOLD256};

char* Vesk_delimcpy(char* to, const char* toend, const char* from, const char* fromend, int delim,
                    I32* retlen) {
    I32 tolen = 0;
    auto put = [&](char c) {
        if (to < toend)
            *to++ = c;
        ++tolen;
    };
    for (; from < fromend; ++from) {
        if (*from == '\\' && from + 1 < fromend) {
            if (from[1] != delim)
                put(*from);
            put(*++from);
        } else if (*from == delim) {
            break;
        } else {
            /* a backslash that ends the range is an ordinary byte: the
             * byte after the range is not ours to read */
            put(*from);
        }
    }
    if (to < toend)
        *to = '\0';
    *retlen = tolen;
    return const_cast<char*>(from);
}

char* Vesk_instr(const char* big, const char* little) {
    if (!little || !*little)
        return const_cast<char*>(big);
    const char first = *little++;
    for (; *big; ++big) {
        if (*big != first)
            continue;
        const char* s = big + 1;
        const char* x = little;
        for (; *x; ++s, ++x) {
            if (!*s)
                return nullptr;
            if (*s != *x)
                break;
        }
        if (!*x)
            return const_cast<char*>(big);
    }
    return nullptr;
}

char* Vesk_ninstr(const char* big, const char* bigend, const char* little, const char* lend) {
    if (little >= lend)
        return const_cast<char*>(big);
    const STRLEN n = (STRLEN)(lend - little);
    if ((STRLEN)(bigend - big) < n)
        return nullptr;
    const char first = *little;
    for (const char* last = bigend - n; big <= last; ++big)
        if (*big == first && memcmp(big + 1, little + 1, n - 1) == 0)
            return const_cast<char*>(big);
    return nullptr;
}

char* Vesk_rninstr(const char* big, const char* bigend, const char* little, const char* lend) {
    if (little >= lend)
        return const_cast<char*>(bigend);
    const STRLEN n = (STRLEN)(lend - little);
    if ((STRLEN)(bigend - big) < n)
        return nullptr;
    const char first = *little;
    for (const char* s = bigend - n;; --s) {
        if (*s == first && memcmp(s + 1, little + 1, n - 1) == 0)
            return const_cast<char*>(s);
        if (s == big)
            return nullptr;
    }
}

static I32 S_ibcmp_with(const U8* fold, const char* a, const char* b, I32 len) {
    const U8* x = (const U8*)a;
    const U8* y = (const U8*)b;
    for (I32 i = 0; i < len; ++i)
        if (x[i] != y[i] && x[i] != fold[y[i]])
            return 1;
    return 0;
}

I32 Vesk_ibcmp(const char* a, const char* b, I32 len) {
    return S_ibcmp_with(VK_fold, a, b, len);
}

I32 Vesk_ibcmp_locale(const char* a, const char* b, I32 len) {
    return S_ibcmp_with(VK_fold_locale, a, b, len);
}

void Vesk_bm_fill_table(const U8* text, STRLEN len, U8* table) {
    const U8 m = (U8)(len < FBM_TABLE_MAX ? len : FBM_TABLE_MAX);
    memset(table, m, FBM_TABLE_SIZE);
    const U8* s = text + len - 1;
    for (U8 dist = 0; dist < m; ++dist, --s)
        if (table[*s] == m)
            table[*s] = dist;
}

STRLEN Vesk_bm_rarest(const U8* text, STRLEN len) {
    STRLEN rarest = 0;
    for (STRLEN i = 1; i < len; ++i)
        if (VK_freq[text[i]] < VK_freq[text[rarest]])
            rarest = i;
    return rarest;
}

char* Vesk_bm_instr(unsigned char* big, unsigned char* bigend, const struct vesk_bm* bm, U32 flags) {
    const U8* little = bm->text;
    const STRLEN L = bm->len;
    const STRLEN N = (STRLEN)(bigend - big);
    const bool tail = bm->tail;
    const bool ml = (flags & FBMrf_MULTILINE) != 0;

    if (N < L) {
        if (tail && N == L - 1 && memcmp(big, little, N) == 0)
            return (char*)big;
        return nullptr;
    }
    if (L == 0)
        return (char*)big;
    if (L == 1) {
        if (tail && !ml)
            return (char*)(bigend[-1] == '\n' ? bigend - 1 : bigend);
        if (void* hit = memchr(big, little[0], N))
            return (char*)hit;
        return tail ? (char*)bigend : nullptr;
    }
    if (L == 2) {
        const U8 c1 = little[0], c2 = little[1];
        if (tail && !ml) {
            if (N >= 2 && bigend[-1] == '\n' && bigend[-2] == c1)
                return (char*)bigend - 2;
            return bigend[-1] == c1 ? (char*)bigend - 1 : nullptr;
        }
        for (U8* s = big; s + 1 < bigend; ++s)
            if (s[0] == c1 && s[1] == c2)
                return (char*)s;
        return (tail && bigend[-1] == c1) ? (char*)bigend - 1 : nullptr;
    }
    if (tail && !ml) {
        U8* s = bigend - L;
        if (bigend[-1] == '\n' && memcmp(s, little, L - 1) == 0)
            return (char*)s;
        if (memcmp(s + 1, little, L - 1) == 0)
            return (char*)s + 1;
        return nullptr;
    }
    if (!bm->table) {
        char* hit = Vesk_ninstr((char*)big, (char*)bigend, (const char*)little, (const char*)little + L);
        if (!hit && tail && memcmp(bigend - (L - 1), little, L - 1) == 0)
            return (char*)bigend - (L - 1);
        return hit;
    }
    const U8* table = bm->table;
    const U8* const lastc = little + L - 1;
    U8* cur = big + L - 1;
    while (cur < bigend) {
        const U8 skip = table[*cur];
        if (skip) {
            cur += skip;
            continue;
        }
        const U8* p = lastc;
        U8* s = cur;
        while (p > little && *--s == *--p) {
        }
        if (p == little && *s == *p)
            return (char*)s;
        ++cur;
    }
    if (cur == bigend && (bm->flags & FBMcf_TAIL_mask)
        && memcmp(bigend - (L - 1), little, L - 1) == 0)
        return (char*)bigend - (L - 1);
    return nullptr;
}




/* ====================================================================== */
/* Messages, errors and warnings                                          */
/* ====================================================================== */
/* A message is built in a buffer owned by the C++ frame that raises it,
 * so that the jump of an error frees it on the way out. Errors capture
 * errno first: formatting, hooks and output may change it before the
 * failure exit reads it. */

#include <cerrno>
#include <cstdlib>
#include <string>
#include <unistd.h>

U8   VK_dowarn = 0;
SV*  VK_diehook = nullptr;
SV*  VK_warnhook = nullptr;

/* The fatal marker's storage: only its address is ever used. */
static char S_warnhook_fatal_storage;
SV* const VK_warnhook_fatal = reinterpret_cast<SV*>(&S_warnhook_fatal_storage);

static void S_die_where_default(const char* msg, STRLEN len, bool utf8);
struct vesk_mess_seams VK_mess_seams = {nullptr, nullptr, nullptr, S_die_where_default};

/* Category bits of one byte: enabled at 2 x (c mod 4), fatal one above. */
static inline bool S_warn_bit(const STRLEN* w, unsigned cat, unsigned fatal) {
    const unsigned bit = 2 * (cat % 4) + fatal;
    const STRLEN byte = cat / 4;
    if (byte >= *w)
        return false;
    return (reinterpret_cast<const U8*>(w + 1)[byte] >> bit) & 1;
}

/* A message under construction: the bytes live in `text`. */
struct mess_buf {
    std::string text;
    vesk_fmt_target t;
    mess_buf() : t{} {
        t.owner = this;
        t.grow = [](vesk_fmt_target* tt, STRLEN need) {
            auto* m = static_cast<mess_buf*>(tt->owner);
            m->text.resize(need);
            tt->pv = m->text.data();
            tt->len = m->text.size();
        };
        t.commit = [](vesk_fmt_target*) {};
        t.grow(&t, 1);
        t.pv[0] = '\0';
    }
    mess_buf(const mess_buf&) = delete;
    mess_buf& operator=(const mess_buf&) = delete;
    const char* pv() const { return t.pv; }
    STRLEN len() const { return t.cur; }
};

/* Values in messages ("%-p") are read the way the value layer reads them. */
const struct vesk_fmt_argops* VK_fmt_value_ops = nullptr;

static void S_mess_catf(mess_buf* m, const char* pat, ...) {
    va_list args;
    va_start(args, pat);
    Vesk_fmt_vcatpvfn(&m->t, pat, strlen(pat), &args, nullptr, 0, VK_fmt_value_ops);
    va_end(args);
}

/* The location tail: " at FILE line N", the last-read handle's line,
 * the global-destruction note, then ".\n". A text ending in "\n" is
 * complete as it stands. */
static void S_mess_tail(mess_buf* m) {
    if (m->len() && m->pv()[m->len() - 1] == '\n')
        return;
    /* The statement search through optimised-away statements needs the
     * op tree; the running statement is the answer until it exists. */
    const COP* cop = VK_curcop;
    if (cop && CopLINE(cop)) {
        const char* file = VK_mess_seams.cop_file ? VK_mess_seams.cop_file(cop) : nullptr;
        S_mess_catf(m, " at %s line %ld", file, (long)CopLINE(cop));
    }
    const char* name;
    IV lines;
    bool by_line;
    if (VK_mess_seams.last_read && VK_mess_seams.last_read(&name, &lines, &by_line) && lines)
        S_mess_catf(m, ", <%s> %s %ld", name, by_line ? "line" : "chunk", (long)lines);
    if (VK_dirty)
        S_mess_catf(m, " during global destruction");
    S_mess_catf(m, ".\n");
}

static void S_vmess(mess_buf* m, const char* pat, va_list* args) {
    Vesk_fmt_vcatpvfn(&m->t, pat, strlen(pat), args, nullptr, 0, VK_fmt_value_ops);
    S_mess_tail(m);
}

/* The I/O layers and a tied STDERR take over here once they exist; until
 * then the message goes to file descriptor 2 as it stands. */
static void S_write_to_stderr(const char* pv, STRLEN len) {
    while (len) {
        ssize_t n = ::write(2, pv, len);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        pv += n;
        len -= (STRLEN)n;
    }
}

static void S_die_where_default(const char* msg, STRLEN len, bool utf8) {
    (void)utf8;
    if (msg)
        S_write_to_stderr(msg, len);
    Vesk_my_failure_exit();
}

/* Runs the hook unless it is unset, is the fatal marker, or is already
 * running: a hook that raises the same kind of message does not re-enter
 * itself. A __WARN__ hook runs with VK_warnhook cleared, so that its own
 * warnings go straight to STDERR. */
static bool S_vdie_common(const mess_buf* m, bool warn) {
    SV* const hook = warn ? VK_warnhook : VK_diehook;
    if (!hook || hook == VK_warnhook_fatal || !VK_mess_seams.run_hook)
        return false;
    static bool running[2];
    bool& busy = running[warn];
    if (busy)
        return false;
    struct restore {
        bool& busy;
        bool warn;
        SV* saved;
        ~restore() {
            busy = false;
            if (warn)
                VK_warnhook = saved;
        }
    } guard{busy, warn, VK_warnhook};
    busy = true;
    if (warn)
        VK_warnhook = nullptr;
    return VK_mess_seams.run_hook(hook, m->pv(), m->len(), m->t.utf8, warn);
}

[[noreturn]] static void S_die_where(const mess_buf* m) {
    VK_mess_seams.die_where(m ? m->pv() : nullptr, m ? m->len() : 0, m ? m->t.utf8 : false);
    /* A die_where that returns has broken its contract. */
    std::abort();
}

void Vesk_vcroak(const char* pat, va_list* args) {
    VK_die_errno = errno;
    if (!pat) {
        S_die_where(nullptr);
    }
    mess_buf m;
    S_vmess(&m, pat, args);
    /* Queued compilation errors go in front once the compiler queues them. */
    if (VK_diehook)
        S_vdie_common(&m, false);
    S_die_where(&m);
}

void Vesk_croak(const char* pat, ...) {
    va_list args;
    va_start(args, pat);
    Vesk_vcroak(pat, &args);
}

void Vesk_die(const char* pat, ...) {
    va_list args;
    va_start(args, pat);
    Vesk_vcroak(pat, &args);
}

void Vesk_vwarn(const char* pat, va_list* args) {
    const int saved_errno = errno;
    mess_buf m;
    S_vmess(&m, pat, args);
    if (!(VK_warnhook && S_vdie_common(&m, true)))
        S_write_to_stderr(m.pv(), m.len());
    errno = saved_errno;   /* a warning leaves $! as it found it */
}

void Vesk_warn(const char* pat, ...) {
    va_list args;
    va_start(args, pat);
    Vesk_vwarn(pat, &args);
    va_end(args);
}

/* A warning is fatal under the fatal marker, or when the statement's bit
 * field has the fatal bit of "all" or of one of the packed categories (an
 * empty byte names "all"). */
static bool S_warn_is_fatal(U32 err) {
    if (VK_warnhook == VK_warnhook_fatal)
        return true;
    const STRLEN* w = VK_curcop ? VK_curcop->warnings : WARNINGS_STD;
    if (isWARNINGS_MARKER(w))
        return false;
    if (S_warn_bit(w, WARN_ALL, 1))
        return true;
    for (int i = 0; i < 4; ++i, err >>= 8)
        if (S_warn_bit(w, err & 0xFF, 1))
            return true;
    return false;
}

void Vesk_vwarner(U32 err, const char* pat, va_list* args) {
    if (S_warn_is_fatal(err)) {
        VK_die_errno = errno;
        mess_buf m;
        S_vmess(&m, pat, args);
        if (VK_diehook)
            S_vdie_common(&m, false);
        S_die_where(&m);
    }
    Vesk_vwarn(pat, args);
}

void Vesk_warner(U32 err, const char* pat, ...) {
    va_list args;
    va_start(args, pat);
    Vesk_vwarner(err, pat, &args);
    va_end(args);
}

static bool S_ckwarn_common(U32 w) {
    const STRLEN* f = VK_curcop->warnings;
    if (f == WARNINGS_ALL)
        return true;
    if (f == WARNINGS_NONE)
        return false;
    do {
        if (S_warn_bit(f, w & 0xFF, 0))
            return true;
        w >>= 8;
    } while (w);
    return false;
}

bool Vesk_ckwarn(U32 w) {
    if (!VK_curcop || VK_curcop->warnings == WARNINGS_STD)
        return (VK_dowarn & G_WARN_ON) != 0;
    return S_ckwarn_common(w);
}

bool Vesk_ckwarn_d(U32 w) {
    if (!VK_curcop || VK_curcop->warnings == WARNINGS_STD)
        return true;
    return S_ckwarn_common(w);
}

void Vesk_ck_warner(U32 err, const char* pat, ...) {
    if (!Vesk_ckwarn(err))
        return;
    va_list args;
    va_start(args, pat);
    Vesk_vwarner(err, pat, &args);
    va_end(args);
}

void Vesk_ck_warner_d(U32 err, const char* pat, ...) {
    if (!Vesk_ckwarn_d(err))
        return;
    va_list args;
    va_start(args, pat);
    Vesk_vwarner(err, pat, &args);
    va_end(args);
}

STRLEN* Vesk_new_warnings_bitfield(STRLEN* buffer, const char* bits, STRLEN size) {
    const STRLEN total = sizeof(STRLEN) + size;
    void* p = isWARNINGS_MARKER(buffer) ? std::malloc(total) : std::realloc(buffer, total);
    if (!p) {
        /* The out-of-memory exit: no message can be built without memory. */
        S_write_to_stderr("Out of memory!\n", 15);
        Vesk_my_exit(1);
    }
    STRLEN* w = static_cast<STRLEN*>(p);
    *w = size;
    memcpy(w + 1, bits, size);
    return w;
}




/* ====================================================================== */
/* Environment and child processes                                        */
/* ====================================================================== */




/* ====================================================================== */
/* Small services                                                         */
/* ====================================================================== */




/* ====================================================================== */
/* Version objects                                                        */
/* ====================================================================== */




/* ====================================================================== */
/* Seeds and start-up options                                             */
/* ====================================================================== */




