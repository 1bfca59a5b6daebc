/* util.cpp: services every unit calls: memory, messages, string search,
 * the environment and child processes, version objects, and the small
 * services extensions call (table accessors, calendar and time, the
 * current directory, bounded copies and formatting).
 */
#include "vesk.h"

#include <pthread.h>
#include <csignal>
#include <unistd.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <cerrno>

/* ====================================================================== */
/* Memory wrappers and string duplication                                 */
/* ====================================================================== */
/* The wrappers add no header and keep no record: memory they return is
 * released with Vesk_safesysfree (or the process allocator's free). String
 * buffers are the exception: a short one may be a small-buffer block (see
 * Vesk_pvbuf_owns), which only Vesk_safesysfree and Vesk_safesysrealloc
 * know how to release or resize. */

#include <cstdlib>
#include <unistd.h>


bool VK_nomemok = false;
const char VK_no_mem[] = "Out of memory!\n";
const char VK_memory_wrap[] = "panic: memory wrap";

/* Length of VK_no_mem without its NUL: written with one write call. */
static constexpr size_t NO_MEM_LEN = sizeof VK_no_mem - 1;
static_assert(NO_MEM_LEN == 15, "the out-of-memory message is 15 bytes");

/* Standard error's descriptor when no layer system is up. */
static constexpr int STDERR_FD = 2;

/* The out-of-memory exit: one raw write (no buffers, no allocation) to
 * the STDERR glob's output handle, or the layer system's standard error
 * when there is none, then the ordinary exit path with status 1 so END
 * blocks still run. */
[[noreturn]] static void S_write_no_mem(void)
{
    VeskIO* f = nullptr;
    GV* const gv = VK_stderrgv;
    if (gv && SvTYPE(gv) == SVt_PVGV && GvGP(gv) && GvIOp(gv))
        f = IoOFP(GvIOp(gv));
    if (!f)
        f = Vesk_VeskIO_stderr();
    const int fd = f ? Vesk_VeskIO_fileno(f) : STDERR_FD;
    ssize_t ignored = write(fd, VK_no_mem, NO_MEM_LEN);
    (void)ignored;
    Vesk_my_exit(1);
}

static inline void* S_checked(void* ptr)
{
    if (VK_UNLIKELY(!ptr) && !VK_nomemok)
        S_write_no_mem();
    return ptr;
}

void* Vesk_safesysmalloc(MEM_SIZE size)
{
    return S_checked(malloc(size ? size : 1));
}

void* Vesk_safesysrealloc(void* where, MEM_SIZE size)
{
    if (size == 0) {
        Vesk_safesysfree(where);
        return nullptr;
    }
    if (!where)
        return Vesk_safesysmalloc(size);
    if (VK_UNLIKELY(Vesk_pvbuf_owns(where)))
        return Vesk_pvbuf_resize(where, size);
    return S_checked(realloc(where, size));
}

void* Vesk_safesyscalloc(MEM_SIZE count, MEM_SIZE size)
{
    if (count && size && count > (MEM_SIZE)-1 / size)
        Vesk_croak_memory_wrap();
    return S_checked(calloc(count ? count : 1, size ? size : 1));
}

void Vesk_safesysfree(void* where)
{
    if (VK_UNLIKELY(Vesk_pvbuf_owns(where))) {
        Vesk_pvbuf_release(where);
        return;
    }
    free(where);
}

void* Vesk_malloc(size_t size) { return malloc(size); }
void* Vesk_calloc(size_t count, size_t size) { return calloc(count, size); }
void* Vesk_realloc(void* where, size_t size) { return realloc(where, size); }
void  Vesk_mfree(void* where) { free(where); }

void Vesk_croak_memory_wrap(void)
{
    Vesk_croak("%s", VK_memory_wrap);
}

char* Vesk_savepv(const char* pv)
{
    if (!pv)
        return nullptr;
    const size_t len = strlen(pv) + 1;
    return (char*)memcpy(Vesk_safesysmalloc(len), pv, len);
}

char* Vesk_savepvn(const char* pv, I32 len)
{
    /* A negative length would wrap to a huge request; callers never pass
     * one, and treating it as empty keeps the copy in bounds. */
    const size_t n = len > 0 ? (size_t)len : 0;
    char* copy = (char*)Vesk_safesysmalloc(n + 1);
    if (pv) {
        memcpy(copy, pv, n);
        copy[n] = '\0';
    } else {
        memset(copy, 0, n + 1);
    }
    return copy;
}

char* Vesk_savesharedpv(const char* pv)
{
    if (!pv)
        return nullptr;
    const size_t len = strlen(pv) + 1;
    char* copy = (char*)malloc(len);
    if (!copy)
        S_write_no_mem();
    return (char*)memcpy(copy, pv, len);
}

char* Vesk_savesharedpvn(const char* pv, STRLEN len)
{
    if (len == (STRLEN)-1)
        Vesk_croak_memory_wrap();
    char* copy = (char*)malloc(len + 1);
    if (!copy)
        S_write_no_mem();
    copy[len] = '\0';
    return (char*)memcpy(copy, pv, len);
}

char* Vesk_savesvpv(SV* sv)
{
    STRLEN len;
    const char* pv = SvPV_const(sv, len);
    char* copy = (char*)Vesk_safesysmalloc(len + 1);
    return (char*)memcpy(copy, pv, len + 1);
}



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




/* A compiled text starts as 100 useful: the regex optimiser lowers it
 * each time the search fails to pay and drops the search at zero. */
static constexpr I32 FBM_USEFUL_START = 100;

struct vesk_bm_fields Vesk_bm_fields(const SV* sv) {
    struct vesk_bm_fields f;
    static_assert(sizeof f <= sizeof(SV_BODY(sv)->xnv_u));
    memcpy(&f, &SV_BODY(sv)->xnv_u, sizeof f);
    return f;
}

void Vesk_bm_fields_set(SV* sv, struct vesk_bm_fields f) {
    memcpy(&SV_BODY(sv)->xnv_u, &f, sizeof f);
}

void Vesk_fbm_compile(SV* sv, U32 flags) {
    if (flags & FBMcf_TAIL_mask) {
        Vesk_sv_catpvs(sv, "\n");
        if (SvUTF8(sv) && SvMAGICAL(sv)) {
            MAGIC* mg = Vesk_mg_find(sv, VESK_MAGIC_utf8);
            if (mg && mg->mg_len >= 0)
                mg->mg_len++;
        }
    }
    STRLEN len;
    (void)SvPV_force(sv, len);
    if (len == 0)
        return;
    SvUPGRADE(sv, SVt_PVGV);
    SvFLAGS(sv) &= ~(SVf_IOK | SVp_IOK | SVf_NOK | SVp_NOK | SVf_IVisUV);
    SvFLAGS(sv) |= SVpbm_VALID;
    if (len > 2) {
        U8* s = (U8*)SvGROW(sv, len + 1 + FBM_TABLE_SIZE);
        Vesk_bm_fill_table(s, len, s + len + 1);
    } else {
        (void)SvGROW(sv, len + 1);
    }
    Vesk_sv_magic(sv, nullptr, VESK_MAGIC_bm, nullptr, 0);
    const U8* s = (const U8*)SvPVX(sv);
    const STRLEN rarest = Vesk_bm_rarest(s, len);
    Vesk_bm_fields_set(sv, {(U32)rarest, (U8)flags, s[rarest]});
    BmUSEFUL(sv) = FBM_USEFUL_START;
    if (flags & FBMcf_TAIL_mask)
        SvFLAGS(sv) |= SVpbm_TAIL;
}

char* Vesk_fbm_instr(unsigned char* big, unsigned char* bigend, SV* littlestr, U32 flags) {
    STRLEN len;
    const char* pv = SvPV_flags_const(littlestr, len, 0);
    struct vesk_bm bm;
    bm.text = (const U8*)pv;
    bm.len = len;
    bm.table = (SvVALID(littlestr) && len > 2) ? (const U8*)pv + len + 1 : nullptr;
    bm.tail = SvTAIL(littlestr);
    bm.flags = SvVALID(littlestr) ? Vesk_bm_fields(littlestr).flags : 0;
    return Vesk_bm_instr(big, bigend, &bm, flags);
}

I32* VK_screamfirst = nullptr;
I32* VK_screamnext = nullptr;

/* Search a studied string from the compiled text's rarest byte: its
 * occurrences are linked through VK_screamnext, so only positions where
 * that byte sits are tried. With `last` the final match is answered. */
char* Vesk_screaminstr(SV* bigstr, SV* littlestr, I32 start_shift, I32 end_shift, I32* old_posp,
                       I32 last) {
    const U8* const big = (const U8*)SvPVX(bigstr);
    const I32 biglen = (I32)SvCUR(bigstr);
    const U8* const little = (const U8*)SvPVX(littlestr);
    const I32 littlelen = (I32)SvCUR(littlestr);
    const struct vesk_bm_fields f = Vesk_bm_fields(littlestr);
    const I32 previous = (I32)f.previous;
    const bool tail_possible = f.rare == '\n' && previous == littlelen - 1;
    bool found = false;
    I32 pos;

    auto tail_check = [&]() -> char* {
        if (!SvTAIL(littlestr) || end_shift > 0)
            return nullptr;
        const I32 k = littlelen - 1;
        if (k <= 0)
            return (char*)big + biglen;
        if (k > biglen || memcmp(big + biglen - k, little, (size_t)k) != 0)
            return nullptr;
        return (char*)big + biglen - k;
    };
    /* The last occurrence's entry leads back to position 0 (or stays),
     * never forward. */
    auto next_of = [&](I32 p) -> I32 {
        const I32 n = p + VK_screamnext[p];
        return n > p ? n : -1;
    };

    pos = *old_posp == -1 ? VK_screamfirst[f.rare] : next_of(*old_posp);
    if (pos < 0)
        return tail_possible ? tail_check() : nullptr;
    const I32 stop = biglen - end_shift - (littlelen - 1 - previous);
    if (previous + start_shift > stop)
        return nullptr;
    while (pos < previous + start_shift) {
        pos = next_of(pos);
        if (pos < 0)
            return tail_possible ? tail_check() : nullptr;
    }
    for (; pos >= 0 && pos < stop; pos = next_of(pos)) {
        const U8* const s = big + pos - previous;
        if (s[0] != little[0] || memcmp(s + 1, little + 1, (size_t)(littlelen - 1)) != 0)
            continue;
        *old_posp = pos;
        if (!last)
            return (char*)s;
        found = true;
    }
    if (found)
        return (char*)big + *old_posp - previous;
    return tail_check();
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

extern "C" GV* VK_last_in_gv;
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
const struct vesk_fmt_argops* VK_fmt_value_ops = &VK_sv_fmt_argops;

static void S_mess_catf(mess_buf* m, const char* pat, ...) {
    va_list args;
    va_start(args, pat);
    Vesk_fmt_vcatpvfn(&m->t, pat, strlen(pat), &args, nullptr, 0, VK_fmt_value_ops);
    va_end(args);
}

/* The statement to report: searching from the op after the current
 * statement, the last statement (possibly optimised away into a null op
 * that remembers it was a `nextstate`) before the op now running. Null
 * when the search does not reach the running op. */
/* How deep the search goes: a tree nested deeper (a compilation that is
 * failing because it is) reports the current statement instead of
 * exhausting the native stack. */
static constexpr int CLOSEST_COP_MAX_DEPTH = 4000;

static const COP* S_closest_cop(const COP* cop, const OP* o, int depth = 0) {
    if (!o || o == VK_op)
        return cop;
    if (!(o->flags & OPf_KIDS) || depth >= CLOSEST_COP_MAX_DEPTH)
        return nullptr;
    for (const OP* kid = reinterpret_cast<const UNOP*>(o)->first; kid; kid = kid->sibling) {
        if (kid->type == OP_NULL && kid->targ == OP_NEXTSTATE)
            cop = reinterpret_cast<const COP*>(kid);
        if (const COP* found = S_closest_cop(cop, kid, depth + 1))
            return found;
    }
    return nullptr;
}

/* The handle last read from, for the ", <FH> line N" part: a glob whose
 * I/O part has counted lines. $/ decides between "line" and "chunk"; a
 * separator not yet set up is the default "\n". */
static bool S_last_read_handle(const char** name, IV* lines, bool* by_line) {
    if (VK_mess_seams.last_read)
        return VK_mess_seams.last_read(name, lines, by_line);
    GV* const gv = VK_last_in_gv;
    if (!gv || !isGV_with_GP((SV*)gv) || !GvGP(gv))
        return false;
    IO* const io = GvIOp(gv);
    if (!io || SvTYPE((SV*)io) != SVt_PVIO || !IoLINES(io))
        return false;
    *name = gv == VK_argvgv ? "" : GvNAME(gv);
    *lines = IoLINES(io);
    SV* const rs = VK_rs;
    *by_line = !rs || (SvPOK(rs) && SvCUR(rs) == 1 && SvPVX(rs)[0] == '\n');
    return true;
}

/* The location tail: " at FILE line N", the last-read handle's line,
 * the global-destruction note, then ".\n". A text ending in "\n" is
 * complete as it stands. */
static void S_mess_tail(mess_buf* m) {
    if (m->len() && m->pv()[m->len() - 1] == '\n')
        return;
    const COP* cop = VK_curcop ? S_closest_cop(VK_curcop, VK_curcop->sibling) : nullptr;
    if (!cop)
        cop = VK_curcop;
    if (cop && CopLINE(cop)) {
        const char* file = VK_mess_seams.cop_file ? VK_mess_seams.cop_file(cop) : nullptr;
        S_mess_catf(m, " at %s line %ld", file, (long)CopLINE(cop));
    }
    const char* name;
    IV lines;
    bool by_line;
    if (S_last_read_handle(&name, &lines, &by_line) && lines)
        S_mess_catf(m, ", <%s> %s %ld", name, by_line ? "line" : "chunk", (long)lines);
    if (VK_dirty)
        S_mess_catf(m, " during global destruction");
    S_mess_catf(m, ".\n");
}

static void S_vmess(mess_buf* m, const char* pat, va_list* args) {
    Vesk_fmt_vcatpvfn(&m->t, pat, strlen(pat), args, nullptr, 0, VK_fmt_value_ops);
    S_mess_tail(m);
}

/* Raw output for the paths that cannot go through the layers. */
static void S_write_raw_stderr(const char* pv, STRLEN len) {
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

/* A tied STDERR takes the message through its PRINT method, called on a
 * stack level of its own with the match state saved and STDERR untied
 * for the duration, so that what the method itself prints or warns goes
 * to the real STDERR. False when STDERR is not tied. */
static bool S_print_to_tied_stderr(const char* pv, STRLEN len, bool utf8) {
    GV* const gv = VK_stderrgv;
    if (!gv || !SvREFCNT(gv) || SvTYPE(gv) != SVt_PVGV || !GvGP(gv) || !GvIOp(gv) ||
        !SvRMAGICAL((SV*)GvIOp(gv)) || !Vesk_mg_find((SV*)GvIOp(gv), VESK_MAGIC_tiedscalar))
        return false;
    ENTER;
    SAVETMPS;
    Vesk_save_re_context();
    Vesk_save_vptr(&VK_stderrgv);
    VK_stderrgv = nullptr;
    SV* const obj = Vesk_tied_handle_object(GvIOp(gv));
    SV* const msg = Vesk_sv_2mortal(Vesk_newSVpvn(pv, len));
    if (utf8)
        SvUTF8_on(msg);
    Vesk_push_stack_level(VESKSI_MAGIC);
    SV** sp = VK_stack_sp;
    PUSHMARK(sp);
    EXTEND(sp, 2);
    PUSHs(obj);
    PUSHs(msg);
    PUTBACK;
    (void)Vesk_call_method("PRINT", G_SCALAR);
    Vesk_pop_stack_level();
    FREETMPS;
    LEAVE;
    return true;
}

/* Messages go to the layer system's standard error handle, flushed at
 * once, when the layer system is up; before it is they go to descriptor 2
 * directly rather than set the layers up halfway through reporting a
 * failure. */
static void S_write_to_stderr(const char* pv, STRLEN len, bool utf8) {
    if (S_print_to_tied_stderr(pv, len, utf8))
        return;
    if (!VK_veskio) {
        S_write_raw_stderr(pv, len);
        return;
    }
    VeskIO* err = nullptr;
    GV* const gv = VK_stderrgv;
    if (gv && SvTYPE(gv) == SVt_PVGV && GvGP(gv) && GvIOp(gv))
        err = IoOFP(GvIOp(gv));
    if (!err)
        err = Vesk_VeskIO_stderr();
    if (!err || Vesk_VeskIO_write(err, pv, len) < 0) {
        S_write_raw_stderr(pv, len);
        return;
    }
    Vesk_VeskIO_flush(err);
}

static void S_die_where_default(const char* msg, STRLEN len, bool utf8) {
    if (msg)
        S_write_to_stderr(msg, len, utf8);
    Vesk_my_failure_exit();
}

/* Runs the hook unless it is unset, is the fatal marker, or is already
 * running: a hook that raises the same kind of message does not re-enter
 * itself. A __WARN__ hook runs with VK_warnhook cleared, so that its own
 * warnings go straight to STDERR. A null message is an error raised with
 * $@ as it stands (a reference or an object): the hook gets $@ itself. */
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
    return VK_mess_seams.run_hook(hook, m ? m->pv() : nullptr, m ? m->len() : 0,
                                  m ? m->t.utf8 : false, warn);
}

[[noreturn]] static void S_die_where(const mess_buf* m) {
    VK_mess_seams.die_where(m ? m->pv() : nullptr, m ? m->len() : 0, m ? m->t.utf8 : false);
    /* A die_where that returns has broken its contract. */
    std::abort();
}

/* The value a message is handed out in: a new mortal, or, during global
 * destruction, the one VK_mess_sv. That one is built from the allocator
 * directly (the arenas are being torn down) as a head with a zeroed body
 * of the magic type, and its count never reaches zero. */
SV* VK_mess_sv = nullptr;
static constexpr U32 MESS_SV_REFCNT = 1u << 30;

static SV* S_mess_alloc(void) {
    if (!VK_dirty)
        return Vesk_sv_newmortal();
    if (!VK_mess_sv) {
        const body_details& row = VK_bodies_by_type[SVt_PVMG];
        SV* sv = static_cast<SV*>(Vesk_safesyscalloc(1, sizeof(SV)));
        char* body = static_cast<char*>(Vesk_safesyscalloc(1, row.body_size));
        sv->sv_any = reinterpret_cast<decltype(sv->sv_any)>(body - row.offset);
        SvFLAGS(sv) = SVt_PVMG;
        SvREFCNT(sv) = MESS_SV_REFCNT;
        VK_mess_sv = sv;
    }
    return VK_mess_sv;
}

/* A message formatted by the one tail builder, handed out as a value. */
static SV* S_mess_sv_of(const mess_buf& m) {
    SV* sv = S_mess_alloc();
    Vesk_sv_setpvn(sv, m.pv(), m.len());
    if (m.t.utf8)
        SvUTF8_on(sv);
    return sv;
}

SV* Vesk_vmess(const char* pat, va_list* args) {
    mess_buf m;
    S_vmess(&m, pat, args);
    return S_mess_sv_of(m);
}

SV* Vesk_mess(const char* pat, ...) {
    va_list args;
    va_start(args, pat);
    SV* sv = Vesk_vmess(pat, &args);
    va_end(args);
    return sv;
}

char* Vesk_vform(const char* pat, va_list* args) {
    mess_buf m;
    Vesk_fmt_vcatpvfn(&m.t, pat, strlen(pat), args, nullptr, 0, VK_fmt_value_ops);
    return SvPVX(S_mess_sv_of(m));
}

char* Vesk_form(const char* pat, ...) {
    va_list args;
    va_start(args, pat);
    char* s = Vesk_vform(pat, &args);
    va_end(args);
    return s;
}

void Vesk_write_to_stderr(SV* msv) {
    STRLEN len;
    const char* pv = SvPV_flags_const(msv, len, SV_OPT_GMAGIC);
    S_write_to_stderr(pv, len, SvUTF8(msv) != 0);
}

void Vesk_vcroak(const char* pat, va_list* args) {
    VK_die_errno = errno;
    if (!pat) {
        if (VK_diehook)
            S_vdie_common(nullptr, false);
        S_die_where(nullptr);
    }
    mess_buf m;
    S_vmess(&m, pat, args);
    /* Compilation errors queued so far go in front of this one. */
    if (VK_errors && SvCUR(VK_errors)) {
        STRLEN qlen;
        const char* q = SvPV_flags_const(VK_errors, qlen, 0);
        std::string all(q, qlen);
        all.append(m.pv(), m.len());
        SvCUR_set(VK_errors, 0);
        m.t.grow(&m.t, all.size() + 1);
        memcpy(m.t.pv, all.data(), all.size());
        m.t.cur = all.size();
        m.t.pv[m.t.cur] = '\0';
    }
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
        S_write_to_stderr(m.pv(), m.len(), m.t.utf8);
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
    void* p = isWARNINGS_MARKER(buffer) ? Vesk_safesysmalloc(total) : Vesk_safesysrealloc(buffer, total);
    STRLEN* w = static_cast<STRLEN*>(p);
    *w = size;
    memcpy(w + 1, bits, size);
    return w;
}




/* ====================================================================== */
/* Environment and child processes                                        */
/* ====================================================================== */

/* The environment, pipes to and from child processes, waiting, and signal
 * actions. A child's process id is kept in VK_fdpid under the descriptor
 * of the parent's end of its pipe, so that closing the handle can collect
 * exactly that child. */

char** VK_origenviron = nullptr;
bool   VK_use_safe_putenv = false;
/* The environment array the interpreter made (with every string in it),
 * or null. Only that array is the interpreter's to change in place and to
 * free: when the C library has replaced environ (a library called setenv
 * or putenv), the strings in the new array are partly the library's. */
char** VK_own_environ = nullptr;

/* A copy of the current environment that is the interpreter's own. */
static void S_own_environment(void) {
    I32 max = 0;
    while (environ[max])
        max++;
    char** tmpenv = (char**)Vesk_safesysmalloc((size_t)(max + 2) * sizeof(char*));
    for (I32 j = 0; j < max; j++)
        tmpenv[j] = Vesk_savepv(environ[j]);
    tmpenv[max] = nullptr;
    /* An earlier copy the C library replaced: its strings may still be in
     * the library's array, but the array itself is ours and unused. */
    if (VK_own_environ && VK_own_environ != environ)
        Vesk_safesysfree(VK_own_environ);
    environ = VK_own_environ = tmpenv;
}

void Vesk_free_own_environ(void) {
    if (VK_own_environ && environ == VK_own_environ) {
        for (char** e = environ; *e; e++)
            Vesk_safesysfree(*e);
        Vesk_safesysfree(environ);
        environ = VK_origenviron;
    }
    /* A replaced array is left to the C library: its strings are not
     * all ours to free. */
    VK_own_environ = nullptr;
}
AV*    VK_fdpid = nullptr;
IV     VK_forkprocess = 0;
U32    VK_signals = 0;

/* VK_signals bit: handlers run at once ("unsafe" signals). */
static constexpr U32 VESK_SIGNALS_UNSAFE_FLAG = 0x0001;
/* Warning category of fork retries. */
static constexpr U32 WARN_PIPE_CATEGORY = 10;
/* A failed child's exec reports its errno as this many bytes. */
static constexpr size_t EXEC_ERRNO_BYTES = sizeof(int);
/* Seconds to wait before retrying a fork that met EAGAIN. */
static constexpr unsigned FORK_RETRY_SECONDS = 5;

void Vesk_my_setenv(const char* nam, const char* val) {
    size_t nlen = strlen(nam);
    if (VK_use_safe_putenv) {
        size_t vlen = val ? strlen(val) : 0;
        char* entry = (char*)Vesk_safesysmalloc(nlen + vlen + 2);
        memcpy(entry, nam, nlen);
        entry[nlen] = '=';
        memcpy(entry + nlen + 1, val ? val : "", vlen + 1);
        putenv(entry);
        return;
    }
    if (!VK_origenviron)
        VK_origenviron = environ;
    I32 i = 0;
    for (; environ[i]; i++)
        if (strncmp(environ[i], nam, nlen) == 0 && environ[i][nlen] == '=')
            break;
    if (environ != VK_own_environ) {
        S_own_environment();
        for (i = 0; environ[i]; i++)
            if (strncmp(environ[i], nam, nlen) == 0 && environ[i][nlen] == '=')
                break;
    }
    if (!val) {
        if (environ[i]) {
            Vesk_safesysfree(environ[i]);
            for (; environ[i]; i++)
                environ[i] = environ[i + 1];
        }
        return;
    }
    if (!environ[i]) {
        environ = VK_own_environ =
            (char**)Vesk_safesysrealloc(environ, (size_t)(i + 2) * sizeof(char*));
        environ[i + 1] = nullptr;
    } else {
        Vesk_safesysfree(environ[i]);
    }
    size_t vlen = strlen(val);
    char* entry = (char*)Vesk_safesysmalloc(nlen + vlen + 2);
    memcpy(entry, nam, nlen);
    entry[nlen] = '=';
    memcpy(entry + nlen + 1, val, vlen + 1);
    environ[i] = entry;
}

IV Vesk_my_fork(void) { return fork(); }
void Vesk_atfork_lock(void) {}
void Vesk_atfork_unlock(void) {}

/* Record the child of a pipe under the parent's descriptor. */
static void S_store_fdpid(int fd, IV pid) {
    if (!VK_fdpid)
        VK_fdpid = Vesk_newAV();
    SV** svp = Vesk_av_fetch(VK_fdpid, fd, 1);
    Vesk_sv_setiv(*svp, pid);
}

/* Fork, retrying while the system is short of processes. */
static IV S_fork_retrying(void) {
    IV pid;
    while ((pid = Vesk_my_fork()) < 0 && errno == EAGAIN) {
        Vesk_ck_warner(WARN_PIPE_CATEGORY, "Can't fork, trying again in 5 seconds");
        sleep(FORK_RETRY_SECONDS);
    }
    return pid;
}

/* Shared by both pipe opens: run the child side with `run`, which execs and
 * returns only on failure; the parent keeps its end of the data pipe. */
template <typename Run>
static VeskIO* S_popen_common(const char* mode, bool fork_only, Run run) {
    int p[2], pp[2] = {-1, -1};
    Vesk_VeskIO_flush(nullptr);
    int This = (*mode == 'w');
    int that = !This;
    if (pipe(p) < 0)
        return nullptr;
    bool did_pipes = !fork_only && pipe(pp) >= 0;
    IV pid = S_fork_retrying();
    if (pid < 0) {
        int e = errno;
        close(p[This]);
        close(p[that]);
        if (did_pipes) {
            close(pp[0]);
            close(pp[1]);
        }
        errno = e;
        if (fork_only)
            Vesk_croak("Can't fork: %s", strerror(e));
        return nullptr;
    }
    if (pid == 0) {
        if (did_pipes) {
            close(pp[0]);
            fcntl(pp[1], F_SETFD, FD_CLOEXEC);
        }
        /* the child's end becomes its standard output ("r") or input ("w") */
        if (p[that] != (*mode == 'r')) {
            dup2(p[that], *mode == 'r');
            close(p[that]);
            if (p[This] != (*mode == 'r'))
                close(p[This]);
        } else {
            close(p[This]);
        }
        if (fork_only) {
            VK_forkprocess = 0;
            return nullptr;
        }
        run(did_pipes ? pp[1] : 0, did_pipes);
        _exit(1);
    }
    Vesk_do_execfree();
    if (did_pipes)
        close(pp[1]);
    if (p[that] < p[This]) {
        dup2(p[This], p[that]);
        close(p[This]);
        p[This] = p[that];
    } else {
        close(p[that]);
    }
    S_store_fdpid(p[This], pid);
    VK_forkprocess = pid;
    if (did_pipes && pid > 0) {
        int errkid;
        size_t n = 0;
        while (n < EXEC_ERRNO_BYTES) {
            ssize_t n1 = read(pp[0], (char*)&errkid + n, EXEC_ERRNO_BYTES - n);
            if (n1 <= 0)
                break;
            n += (size_t)n1;
        }
        close(pp[0]);
        if (n) {
            int pid2, status;
            close(p[This]);
            if (n != EXEC_ERRNO_BYTES)
                Vesk_croak("%s", "panic: kid popen errno read");
            do {
                pid2 = Vesk_wait4pid(pid, &status, 0);
            } while (pid2 == -1 && errno == EINTR);
            errno = errkid;
            return nullptr;
        }
    }
    return VeskIO_fdopen(p[This], mode);
}

VeskIO* Vesk_my_popen(const char* cmd, const char* mode) {
    bool fork_only = cmd[0] == '-' && cmd[1] == '\0';
    if (!fork_only && VK_tainting) {
        Vesk_taint_env();
        Vesk_taint_proper("Insecure %s%s", "EXEC");
    }
    return S_popen_common(mode, fork_only, [cmd](int errfd, bool report) {
        Vesk_do_exec3(cmd, errfd, report);
    });
}

VeskIO* Vesk_my_popen_list(const char* mode, int n, SV** args) {
    if (VK_tainting) {
        Vesk_taint_env();
        Vesk_taint_proper("Insecure %s%s", "EXEC");
    }
    return S_popen_common(mode, false, [n, args](int errfd, bool report) {
        Vesk_do_aexec5(nullptr, args - 1, args + n - 1, errfd, report);
    });
}

I32 Vesk_my_pclose(VeskIO* ptr) {
    int fd = Vesk_VeskIO_fileno(ptr);
    IV pid = -1;
    if (VK_fdpid && fd >= 0) {
        SV** svp = Vesk_av_fetch(VK_fdpid, fd, 1);
        pid = (svp && *svp && SvTYPE(*svp) == SVt_IV) ? SvIVX(*svp) : -1;
        if (svp && *svp) {
            SvREFCNT_dec(*svp);
            *svp = &VK_sv_undef;
        }
    }
    bool close_failed = Vesk_VeskIO_close(ptr) == -1;
    int saved_errno = errno;
    Sigsave_t hstat, istat, qstat;
    Vesk_rsignal_save(SIGHUP, SIG_IGN, &hstat);
    Vesk_rsignal_save(SIGINT, SIG_IGN, &istat);
    Vesk_rsignal_save(SIGQUIT, SIG_IGN, &qstat);
    int status = 0;
    I32 pid2;
    do {
        pid2 = Vesk_wait4pid(pid, &status, 0);
    } while (pid2 == -1 && errno == EINTR);
    Vesk_rsignal_restore(SIGHUP, &hstat);
    Vesk_rsignal_restore(SIGINT, &istat);
    Vesk_rsignal_restore(SIGQUIT, &qstat);
    if (close_failed) {
        errno = saved_errno;
        return -1;
    }
    if (pid2 < 0)
        return pid2;
    if (status == 0)
        return 0;
    errno = 0;
    return status;
}

I32 Vesk_wait4pid(IV pid, int* statusp, int flags) {
    if (!pid)
        return -1;
    I32 result = (I32)waitpid((pid_t)pid, statusp, flags);
    if (result < 0 && errno == EINTR && VK_sig_pending) {
        Vesk_despatch_signals();
        errno = EINTR;
    }
    return result;
}

/* One action shape for install, save and restore. */
static void S_build_action(struct sigaction* act, int signo, Sighandler_t handler) {
    memset(act, 0, sizeof *act);
    act->sa_handler = handler;
    sigemptyset(&act->sa_mask);
    act->sa_flags = 0;
    if (VK_signals & VESK_SIGNALS_UNSAFE_FLAG)
        act->sa_flags |= SA_RESTART;
    if (signo == SIGCHLD && handler == SIG_IGN)
        act->sa_flags |= SA_NOCLDWAIT;
}

/* Signals whose disposition this process has set through the calls
 * below. Only they can hold the interpreter's own handler (a new program
 * starts with every caught signal back at its default), so the end of the
 * run asks the system about these alone. */
static U64 S_signals_set = 0;

static void S_note_signal_set(int signo) {
    if (signo > 0 && signo <= 64)
        S_signals_set |= U64(1) << (signo - 1);
}

bool Vesk_rsignal_was_set(int signo) {
    return signo > 0 && signo <= 64 && (S_signals_set >> (signo - 1) & 1);
}

Sighandler_t Vesk_rsignal(int signo, Sighandler_t handler) {
    struct sigaction act, oact;
    S_note_signal_set(signo);
    S_build_action(&act, signo, handler);
    if (sigaction(signo, &act, &oact) == -1)
        return (Sighandler_t)-1;
    return oact.sa_handler;
}

Sighandler_t Vesk_rsignal_state(int signo) {
    struct sigaction oact;
    if (sigaction(signo, nullptr, &oact) == -1)
        return (Sighandler_t)-1;
    return oact.sa_handler;
}

int Vesk_rsignal_save(int signo, Sighandler_t handler, Sigsave_t* save) {
    struct sigaction act;
    S_note_signal_set(signo);
    S_build_action(&act, signo, handler);
    return sigaction(signo, &act, save);
}

int Vesk_rsignal_restore(int signo, Sigsave_t* save) {
    S_note_signal_set(signo);
    return sigaction(signo, save, nullptr);
}

void Vesk_my_swabn(void* ptr, int n) {
    char* s = (char*)ptr;
    char* e = s + n - 1;
    while (s < e) {
        char t = *s;
        *s++ = *e;
        *e-- = t;
    }
}

void Vesk_repeatcpy(char* to, const char* from, I32 len, I32 count) {
    if (len < 0 || count <= 0)
        return;
    Vesk_repeatcpy_sized(to, from, (STRLEN)len, (STRLEN)count);
}

void Vesk_repeatcpy_sized(char* to, const char* from, STRLEN len, STRLEN count) {
    if (len == 1) {
        memset(to, *from, count);
        return;
    }
    if (count == 0)
        return;
    char* p = to;
    const STRLEN items = count < 4 ? count : 4;
    for (STRLEN n = 0; n < items; n++)
        for (STRLEN j = 0; j < len; j++)
            *p++ = from[j];
    STRLEN done = items;
    while (done <= count / 2) {
        memcpy(p, to, done * len);
        p += done * len;
        done *= 2;
    }
    if (count > done)
        memcpy(p, to, (count - done) * len);
}

/* Longest path tried for a script searched along PATH: the system's
 * customary path limit; longer candidates are skipped. */
static constexpr size_t SCRIPT_PATH_MAX = 1024;

char* Vesk_find_script(const char* scriptname, bool dosearch, const char* const* search_ext,
                       I32 flags) {
    (void)search_ext;
    const char* const path = getenv("PATH");
    if (!dosearch || strchr(scriptname, '/') || !path)
        return Vesk_savepv(scriptname);
    const size_t namelen = strlen(scriptname);
    const char* const pathend = path + strlen(path);
    char candidate[SCRIPT_PATH_MAX];
    char failed[SCRIPT_PATH_MAX] = "";
    bool seen_dot = false;
    for (const char* s = path; s < pathend;) {
        I32 len = 0;
        s = Vesk_delimcpy(candidate, candidate + sizeof candidate, s, pathend, ':', &len);
        if (s < pathend)
            s++;
        if ((size_t)len + 1 + namelen >= sizeof candidate)
            continue;
        if (len == 1 && candidate[0] == '.')
            seen_dot = true;
        snprintf(candidate + len, sizeof candidate - (size_t)len, "%s%s", len ? "/" : "", scriptname);
        if (stat(candidate, &VK_statbuf) < 0 || S_ISDIR(VK_statbuf.st_mode))
            continue;
        if (S_ISREG(VK_statbuf.st_mode) && Vesk_cando(S_IRUSR, true, &VK_statbuf) &&
            Vesk_cando(S_IXUSR, true, &VK_statbuf))
            return Vesk_savepv(candidate);
        if (!failed[0])
            snprintf(failed, sizeof failed, "%s", candidate);
    }
    if (!(flags & 1))
        return nullptr;
    if (failed[0])
        Vesk_croak("Can't %s %s%s%s", "execute", failed, "", "");
    struct stat here;
    const bool in_cwd = !seen_dot && stat(scriptname, &here) == 0 && !S_ISDIR(here.st_mode);
    Vesk_croak("Can't %s %s%s%s", "find", scriptname, " on PATH", in_cwd ? ", '.' not in PATH" : "");
}




/* ====================================================================== */
/* The maths library                                                      */
/* ====================================================================== */
#include <dlfcn.h>
#include <gnu/lib-names.h>

void* Vesk_libm_function(const char* name) {
    static void* lib = nullptr;
    if (!lib) {
        lib = dlopen(LIBM_SO, RTLD_NOW | RTLD_LOCAL);
        if (!lib) {
            const char* const why = dlerror();
            Vesk_croak("Can't load the maths library %s: %s", LIBM_SO, why ? why : "unknown error");
        }
    }
    void* const fn = dlsym(lib, name);
    if (!fn)
        Vesk_croak("Can't find %s in the maths library %s", name, LIBM_SO);
    return fn;
}

/* The static C++ runtime's conversions of long doubles to text set the
 * rounding mode, whose functions live in the maths library. The program
 * is linked with those two names wrapped (vesk_link_program), so that a
 * reference the runtime holds does not load the library into every run:
 * they reach it through the lookup above, on the first conversion. */
extern "C" {
int __wrap_fegetround(void);
int __wrap_fesetround(int mode);
}
int __wrap_fegetround(void) {
    static int (*fn)(void) = nullptr;
    return Vesk_libm(fn, "fegetround")();
}
int __wrap_fesetround(int mode) {
    static int (*fn)(int) = nullptr;
    return Vesk_libm(fn, "fesetround")(mode);
}



/* ====================================================================== */
/* Small services                                                         */
/* ====================================================================== */

#include <climits>
#include <sys/socket.h>

/* Warning categories of handle misuse. */
static constexpr U32 WARN_IO_CATEGORY = 5;
static constexpr U32 WARN_CLOSED_CATEGORY = 6;
static constexpr U32 WARN_UNOPENED_CATEGORY = 11;
/* Pseudo-ops of Vesk_report_evil_fh: the handle is open only for input or
 * only for output. */
static constexpr I32 OP_IN_ONLY = -1;
static constexpr I32 OP_OUT_ONLY = -2;
/* The file-test ops and the socket ops, by op-type range. */
static constexpr I32 FIRST_FILETEST_OP = 251, LAST_FILETEST_OP = 277;
static constexpr I32 FIRST_SOCKET_OP = 236, LAST_SOCKET_OP = 248;
static constexpr I32 READLINE_OP = 26, WRITE_OP = 221;

void Vesk_report_evil_fh(const GV* gv, const IO* io, I32 op) {
    const GV* egv = gv ? (GvGP(gv) && GvEGV(gv) ? GvEGV(gv) : gv) : nullptr;
    const char* name = egv ? GvNAME(egv) : nullptr;
    if (name && !*name)
        name = nullptr;
    if (op == OP_IN_ONLY || op == OP_OUT_ONLY) {
        if (!Vesk_ckwarn(WARN_IO_CATEGORY))
            return;
        const char* dir = op == OP_IN_ONLY ? "in" : "out";
        if (name)
            Vesk_warner(WARN_IO_CATEGORY, "Filehandle %s opened only for %sput", name, dir);
        else
            Vesk_warner(WARN_IO_CATEGORY, "Filehandle opened only for %sput", dir);
        return;
    }
    const bool closed = gv && io && IoTYPE(io) == ' ';
    const U32 category = closed ? WARN_CLOSED_CATEGORY : WARN_UNOPENED_CATEGORY;
    if (!Vesk_ckwarn(category))
        return;
    const char* pars = (op >= FIRST_FILETEST_OP && op <= LAST_FILETEST_OP) ? "" : "()";
    const char* func = op == READLINE_OP ? "readline"
                       : op == WRITE_OP  ? "write"
                       : op < 0          ? ""
                                         : VK_op_desc[op];
    const char* vile = closed ? "closed" : "unopened";
    const char* type = ((op >= FIRST_SOCKET_OP && op <= LAST_SOCKET_OP) || (io && IoTYPE(io) == 's'))
                           ? "socket" : "filehandle";
    const bool dirp = io && IoDIRP(io) && !(IoFLAGS(io) & IOf_FAKE_DIRP);
    if (name) {
        Vesk_warner(category, "%s%s on %s %s %s", func, pars, vile, type, name);
        if (dirp)
            Vesk_warner(category, "\t(Are you trying to call %s%s on dirhandle %s?)\n", func, pars,
                        name);
    } else {
        Vesk_warner(category, "%s%s on %s %s", func, pars, vile, type);
        if (gv && dirp)
            Vesk_warner(category, "\t(Are you trying to call %s%s on dirhandle?)\n", func, pars);
    }
}




/* Every open handle written out: the step before global destruction,
 * whose destructors may end the process before the layers are torn down. */
void Vesk_my_fflush_all(void) {
    Vesk_VeskIO_flush(nullptr);
}

/* Empties the environment: an array still the one the process started
 * with is left alone (other code may hold it) and replaced; a private
 * array is ours, entries and all. */
void Vesk_my_clearenv(void) {
    if (!VK_use_safe_putenv) {
        if (environ != VK_own_environ) {
            environ = VK_own_environ = (char**)Vesk_safesysmalloc(sizeof(char*));
        } else {
            for (char** e = environ; *e; e++)
                Vesk_safesysfree(*e);
        }
    }
    environ[0] = nullptr;
}

char* Vesk_getenv_len(const char* name, STRLEN* len) {
    char* const value = getenv(name);
    if (value)
        *len = strlen(value);
    return value;
}

int Vesk_my_socketpair(int family, int type, int protocol, int fd[2]) {
    return socketpair(family, type, protocol, fd);
}

void* Vesk_get_context(void) { return nullptr; }
void  Vesk_set_context(void* thx) {}

const char* const* Vesk_get_op_names(void) { return VK_op_name; }
const char* const* Vesk_get_op_descs(void) { return VK_op_desc; }
const U32* Vesk_get_opargs(void) { return VK_opargs; }
Vesk_ppaddr_t* Vesk_get_ppaddr(void) { return VK_ppaddr; }
const char* Vesk_get_no_modify(void) { return VK_no_modify; }

/* The keys-as-lvalue table belongs to a unit that may not be linked in;
 * its number then names no table. */
extern "C" __attribute__((weak)) MGVTBL VK_vtbl_nkeys;

/* Hook tables by their number in the extension interface; 11 names none. */
static MGVTBL* const S_vtbl_by_id[] = {
    &VK_vtbl_sv,      &VK_vtbl_env,      &VK_vtbl_envelem,  &VK_vtbl_sig,     &VK_vtbl_sigelem,
    &VK_vtbl_pack,    &VK_vtbl_packelem, &VK_vtbl_dbline,   &VK_vtbl_isa,     &VK_vtbl_isaelem,
    &VK_vtbl_arylen,  nullptr,           &VK_vtbl_mglob,    &VK_vtbl_nkeys,   &VK_vtbl_taint,
    &VK_vtbl_substr,  &VK_vtbl_vec,      &VK_vtbl_pos,      &VK_vtbl_bm,      &VK_vtbl_fm,
    &VK_vtbl_uvar,    &VK_vtbl_defelem,  &VK_vtbl_regexp,   &VK_vtbl_collxfrm, &VK_vtbl_amagic,
    &VK_vtbl_amagicelem, &VK_vtbl_regdata, &VK_vtbl_regdatum, &VK_vtbl_backref, &VK_vtbl_utf8,
};
static_assert(sizeof S_vtbl_by_id / sizeof S_vtbl_by_id[0] == 30, "tables 0 to 29");

MGVTBL* Vesk_get_vtbl(int vtbl_id) {
    const int count = (int)(sizeof S_vtbl_by_id / sizeof S_vtbl_by_id[0]);
    return vtbl_id >= 0 && vtbl_id < count ? S_vtbl_by_id[vtbl_id] : nullptr;
}

REGEXP* Vesk_get_re_arg(SV* sv) {
    if (!sv)
        return nullptr;
    if (SvMAGICAL(sv))
        SvGETMAGIC(sv);
    if (SvROK(sv))
        sv = SvRV(sv);
    return SvTYPE(sv) == SVt_REGEXP ? (REGEXP*)sv : nullptr;
}


void Vesk_get_db_sub(SV** svp, CV* cv) {
    if (!VK_DBsub)
        VK_DBsub = Vesk_gv_fetchpv("DB::sub", GVFETCH_ADDMULTI, SVt_PVHV);
    SV* const dbsv = GvSVn(VK_DBsub);
    Vesk_save_item(dbsv);
    if (VK_veskdb & VESKDB_SUB_ADDRESS) {
        SvUPGRADE(dbsv, SVt_PVIV);
        SvIOK_on(dbsv);
        SvIV_set(dbsv, (IV)(intptr_t)cv);
        return;
    }
    GV* const gv = CvGV(cv);
    /* DB::sub calls the sub through this variable, so a name will do only
     * when it finds the sub again: the sub is named, not END, and its glob
     * (or the glob the call went through) still holds it. A call that
     * gives no stack slot has no glob of its own to offer. */
    const bool stack_glob_holds = svp && *svp && isGV_with_GP(*svp) && GvCV((GV*)*svp) == cv;
    if (!gv || (CvFLAGS(cv) & (CVf_ANON | CVf_CLONED)) || strcmp(GvNAME(gv), "END") == 0 ||
        (GvCV(gv) != cv && !stack_glob_holds)) {
        SV* const ref = Vesk_newRV((SV*)cv);
        Vesk_sv_setsv_flags(dbsv, ref, SV_OPT_ASSIGN);
        SvREFCNT_dec(ref);
    } else {
        Vesk_gv_efullname4(dbsv, gv, nullptr, true);
    }
}

int Vesk_my_dirfd(DIR* dir) { return dir ? dirfd(dir) : -1; }

void Vesk_init_tm(struct tm* ptm) {}

/* ---- Calendar normalisation ------------------------------------------ *
 * Dates are counted as day numbers in a calendar whose year starts on
 * 1 March, so that the leap day is the last day of its year and a month's
 * first day is month x 153 / 5 (months 3 to 14 after the shift below). */
static constexpr IV DAYS_PER_YEAR = 365;
static constexpr IV DAYS_PER_QYEAR = 4 * DAYS_PER_YEAR + 1;       /* 1461 */
static constexpr IV DAYS_PER_CENT = 25 * DAYS_PER_QYEAR - 1;      /* 36524 */
static constexpr IV DAYS_PER_QCENT = 4 * DAYS_PER_CENT + 1;       /* 146097 */
static constexpr IV SECS_PER_HOUR = 60 * 60;
static constexpr IV SECS_PER_DAY = 24 * SECS_PER_HOUR;
/* Months are 153 days per 5 in the shifted calendar. */
static constexpr IV MONTH_DAYS_NUM = 153, MONTH_DAYS_DEN = 5;
/* Day number of 1 March of year 0 less one: taken off before splitting a
 * day number into 400-, 100-, 4- and 1-year periods. */
static constexpr IV YEAR_ADJUST = 4 * MONTH_DAYS_NUM / MONTH_DAYS_DEN + 1;  /* 123 */
/* January and February are months 14 and 15 of the year before. */
static constexpr IV JANUARY_SHIFTED = 14;
static constexpr IV MONTHS_PER_YEAR = 12;
static constexpr int TM_YEAR_BASE = 1900;
/* Seconds 0 to 60 are a valid field (60: a leap second) and stay as given. */
static constexpr int MAX_SEC_FIELD = 60;

static inline IV S_day_number(IV year, IV shifted_month, IV day) {
    return DAYS_PER_YEAR * year + year / 4 - year / 100 + year / 400 +
           shifted_month * MONTH_DAYS_NUM / MONTH_DAYS_DEN + day;
}

/* Counts are wider than the fields, so that no sum of fields overflows. */
void Vesk_mini_mktime(struct tm* ptm) {
    IV year = TM_YEAR_BASE + (IV)ptm->tm_year;
    IV month = ptm->tm_mon;
    IV mday = ptm->tm_mday;
    IV extra = 0;
    /* a day of the year given without month and day decides the date */
    if (ptm->tm_yday >= 0 && mday <= 0 && month <= 0) {
        month = 0;
        mday = 0;
        extra = 1 + (IV)ptm->tm_yday;
    }
    /* Months are counted exactly only from one March to the next
     * February: whole years of months outside that go into the year. */
    if (month < 0 || month >= MONTHS_PER_YEAR) {
        IV years = month / MONTHS_PER_YEAR;
        month %= MONTHS_PER_YEAR;
        if (month < 0) {
            month += MONTHS_PER_YEAR;
            years--;
        }
        year += years;
    }
    if (month >= 2) {
        month += 2;
    } else {
        month += JANUARY_SHIFTED;
        year--;
    }
    IV jday = S_day_number(year, month, mday) + extra;

    IV secs = 0;
    if (ptm->tm_sec < 0 || ptm->tm_sec > MAX_SEC_FIELD) {
        secs = ptm->tm_sec;
        ptm->tm_sec = 0;
    }
    secs += 60 * (IV)ptm->tm_min + SECS_PER_HOUR * (IV)ptm->tm_hour;
    if (secs < 0) {
        IV days = secs / SECS_PER_DAY;
        if (secs % SECS_PER_DAY)
            days--;
        jday += days;
        secs -= days * SECS_PER_DAY;
    } else if (secs >= SECS_PER_DAY) {
        jday += secs / SECS_PER_DAY;
        secs %= SECS_PER_DAY;
    }
    ptm->tm_hour = (int)(secs / SECS_PER_HOUR);
    secs %= SECS_PER_HOUR;
    ptm->tm_min = (int)(secs / 60);
    ptm->tm_sec += (int)(secs % 60);

    IV yearday = jday - YEAR_ADJUST;
    year = (yearday / DAYS_PER_QCENT) * 400;
    yearday %= DAYS_PER_QCENT;
    const IV odd_cent = yearday / DAYS_PER_CENT;
    year += odd_cent * 100;
    yearday %= DAYS_PER_CENT;
    year += (yearday / DAYS_PER_QYEAR) * 4;
    yearday %= DAYS_PER_QYEAR;
    const IV odd_year = yearday / DAYS_PER_YEAR;
    year += odd_year;
    yearday %= DAYS_PER_YEAR;
    if (!yearday && (odd_cent == 4 || odd_year == 4)) {
        /* the extra day of a leap period: 29 February */
        month = 1;
        yearday = 29;
    } else {
        yearday += YEAR_ADJUST;
        month = yearday * MONTH_DAYS_DEN / MONTH_DAYS_NUM;
        yearday -= month * MONTH_DAYS_NUM / MONTH_DAYS_DEN;
        if (month > 13) {
            month -= JANUARY_SHIFTED;
            year++;
        } else {
            month -= 2;
        }
    }
    ptm->tm_year = (int)(year - TM_YEAR_BASE);
    if (yearday) {
        ptm->tm_mday = (int)yearday;
        ptm->tm_mon = (int)month;
    } else {
        /* day 0 of a month is the last of the one before, which has 31 */
        ptm->tm_mday = 31;
        ptm->tm_mon = (int)month - 1;
    }
    ptm->tm_yday = (int)(jday - S_day_number(year - 1, JANUARY_SHIFTED, 1));
    if (ptm->tm_wday < 0 || ptm->tm_wday > 6)
        ptm->tm_wday = (int)((jday + 6) % 7);
}

/* First buffer of a formatted time; a longer result is retried in a
 * buffer the format's length larger, then doubled, up to this many times
 * the format's length. */
static constexpr size_t STRFTIME_FIRST_BUFFER = 64;
static constexpr size_t STRFTIME_GIVE_UP_FACTOR = 100;

char* Vesk_my_strftime(const char* fmt, int sec, int min, int hour, int mday, int mon, int year,
                       int wday, int yday, int isdst) {
    Vesk_load_deferred_locale();   /* names and formats come from the time category */
    struct tm mytm;
    memset(&mytm, 0, sizeof mytm);
    Vesk_init_tm(&mytm);
    mytm.tm_sec = sec;
    mytm.tm_min = min;
    mytm.tm_hour = hour;
    mytm.tm_mday = mday;
    mytm.tm_mon = mon;
    mytm.tm_year = year;
    mytm.tm_wday = wday;
    mytm.tm_yday = yday;
    mytm.tm_isdst = isdst;
    Vesk_mini_mktime(&mytm);
    /* This system's strftime takes the zone's name and offset (%Z, %z)
     * from the record rather than from the daylight flag: the local time
     * conversion of a copy supplies them. */
    {
        struct tm zone = mytm;
        (void)mktime(&zone);
        mytm.tm_gmtoff = zone.tm_gmtoff;
        mytm.tm_zone = zone.tm_zone;
    }

    size_t bufsize = STRFTIME_FIRST_BUFFER;
    char* buf;
    Newx(buf, bufsize, char);
    size_t len = strftime(buf, bufsize, fmt, &mytm);
    if ((len > 0 && len < bufsize) || (len == 0 && *fmt == '\0'))
        return buf;
    const size_t fmtlen = strlen(fmt);
    bufsize = fmtlen + STRFTIME_FIRST_BUFFER;
    for (;;) {
        Renew(buf, bufsize, char);
        len = strftime(buf, bufsize, fmt, &mytm);
        if (len > 0 && len < bufsize)
            return buf;
        if (bufsize > STRFTIME_GIVE_UP_FACTOR * fmtlen) {
            Safefree(buf);
            return nullptr;
        }
        bufsize *= 2;
    }
}

int Vesk_getcwd_sv(SV* sv) {
    if (VK_tainting)
        Vesk_sv_magic(sv, nullptr, VESK_MAGIC_taint, nullptr, 0);
    char buf[PATH_MAX];
    if (getcwd(buf, sizeof buf - 1)) {
        Vesk_sv_setpv(sv, buf);
        return 1;
    }
    Vesk_sv_setsv_flags(sv, &VK_sv_undef, SV_OPT_ASSIGN);
    return 0;
}

/* A result that did not fit (or failed) is a fault of the caller's
 * buffer arithmetic: better dead than truncated. A size of 0 only asks. */
static int S_snprintf_result(int retval, size_t len, const char* name) {
    if (retval < 0 || (len > 0 && (size_t)retval >= len))
        Vesk_croak("panic: %s buffer overflow", name);
    return retval;
}

int Vesk_my_vsnprintf(char* buffer, size_t len, const char* format, va_list ap) {
    return S_snprintf_result(vsnprintf(buffer, len, format, ap), len, "my_vsnprintf");
}

int Vesk_my_snprintf(char* buffer, size_t len, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    const int retval = vsnprintf(buffer, len, format, ap);
    va_end(ap);
    return S_snprintf_result(retval, len, "my_snprintf");
}

size_t Vesk_my_strlcpy(char* dst, const char* src, size_t size) {
    const size_t length = strlen(src);
    if (size > 0) {
        const size_t copy = length >= size ? size - 1 : length;
        memcpy(dst, src, copy);
        dst[copy] = '\0';
    }
    return length;
}

size_t Vesk_my_strlcat(char* dst, const char* src, size_t size) {
    const size_t used = strlen(dst);
    const size_t length = strlen(src);
    if (size > 0 && used < size - 1) {
        const size_t room = size - used - 1;
        const size_t copy = length > room ? room : length;
        memcpy(dst + used, src, copy);
        dst[used + copy] = '\0';
    }
    return used + length;
}

/* ====================================================================== */
/* Version objects                                                        */
/* ====================================================================== */
/* A version object is a reference, blessed into "version", to a hash:
 * "original" (the text it came from), "version" (a reference to the array
 * of integer parts, most significant first), and "qv", "alpha", "width"
 * and "vinf" when they apply. Parsing runs in two steps: the grammar check
 * walks the text without building anything and reports the first fault;
 * only text it accepts (or the word "undef") is turned into parts. Parts
 * are signed 32-bit integers: a part that would exceed the largest one
 * turns the whole object into the infinite version "v.Inf". */
#include <string>

/* The largest part: the largest signed 32-bit integer. */
static constexpr I64 VERSION_MAX = 2147483647;
/* Digits per part of the decimal form unless the object says otherwise. */
static constexpr int VERSION_WIDTH = 3;
static constexpr U32 VERSION_WARN_MISC_CAT = 12;
static constexpr U32 VERSION_WARN_OVERFLOW_CAT = 15;
/* A text of exactly this length that is also a number ("1.2" typed as a
 * string and then used as a number) is read as its text, not its value. */
static constexpr STRLEN VERSION_SHORT_TEXT = 3;

static inline bool S_v_isdigit(char c) { return c >= '0' && c <= '9'; }
static inline bool S_v_isblank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}
static inline bool S_v_isalpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
/* Where a version may end: the end of the text, a statement or block end,
 * or a blank. */
static inline bool S_v_isend(char c) { return !c || c == ';' || c == '}' || S_v_isblank(c); }

VESK_EXTERN_C_BEGIN

const char* Vesk_prescan_version(const char* s, bool strict, const char** errstr, bool* sqv,
                                 int* ssaw_decimal, int* swidth, bool* salpha) {
    bool qv = sqv ? *sqv : false;
    int saw_decimal = 0;
    bool alpha = false;
    const char* d = s;
#define BADVERSION(reason)                                                                        \
    do {                                                                                          \
        if (errstr)                                                                               \
            *errstr = "Invalid version format (" reason ")";                                      \
        return s;                                                                                 \
    } while (0)

    if (qv && S_v_isdigit(*d))
        goto dotted;
    if (*d == 'v') {
        d++;
        if (!S_v_isdigit(*d))
            BADVERSION("dotted-decimal versions require at least three parts");
        qv = true;
        goto dotted;
    }
    /* decimal form */
    if (strict) {
        if (*d == '.')
            BADVERSION("0 before decimal required");
        if (*d == '0' && S_v_isdigit(d[1]))
            BADVERSION("no leading zeros");
    }
    while (S_v_isdigit(*d))
        d++;
    if (*d == '.') {
        saw_decimal++;
        d++;
    } else if (S_v_isend(*d)) {
        if (d == s)
            BADVERSION("version required");
        goto finish;
    } else if (d == s) {
        BADVERSION("non-numeric data");
    } else if (*d == '_') {
        if (strict)
            BADVERSION("no underscores");
        if (S_v_isdigit(d[1]))
            BADVERSION("alpha without decimal");
        BADVERSION("misplaced underscore");
    } else {
        BADVERSION("non-numeric data");
    }
    if (!S_v_isdigit(*d)) {
        if (strict || !S_v_isend(*d))
            BADVERSION("fractional part required");
        goto finish;
    }
    while (S_v_isdigit(*d)) {
        d++;
        if (*d == '.') {
            if (alpha)
                BADVERSION("underscores before decimal");
            if (strict)
                BADVERSION("dotted-decimal versions must begin with 'v'");
            /* a second dot: the whole text is a dotted version */
            d = s;
            qv = true;
            goto dotted;
        }
        if (*d == '_') {
            if (strict)
                BADVERSION("no underscores");
            if (alpha)
                BADVERSION("multiple underscores");
            if (!S_v_isdigit(d[1]))
                BADVERSION("misplaced underscore");
            d++;
            alpha = true;
        }
    }
    goto finish;

dotted:
    if (strict && d[0] == '0' && S_v_isdigit(d[1]))
        BADVERSION("no leading zeros");
    while (S_v_isdigit(*d))
        d++;
    if (*d == '.') {
        saw_decimal++;
        d++;
    } else {
        if (strict)
            BADVERSION("dotted-decimal versions require at least three parts");
        goto finish;
    }
    {
        int parts = 0;
        while (S_v_isdigit(*d)) {
            parts++;
            int digits = 0;
            while (S_v_isdigit(*d)) {
                d++;
                if (strict && ++digits > 3)
                    BADVERSION("maximum 3 digits between decimals");
            }
            if (*d == '_') {
                if (strict)
                    BADVERSION("no underscores");
                if (alpha)
                    BADVERSION("multiple underscores");
                d++;
                alpha = true;
            } else if (*d == '.') {
                if (alpha)
                    BADVERSION("underscores before decimal");
                saw_decimal++;
                d++;
            } else {
                break;
            }
        }
        if (strict && parts < 2)
            BADVERSION("dotted-decimal versions require at least three parts");
    }

finish:
    while (S_v_isblank(*d))
        d++;
    if (!S_v_isdigit(*d) && *d && *d != ';' && *d != '}')
        BADVERSION("non-numeric data");
#undef BADVERSION
    if (sqv)
        *sqv = qv;
    if (swidth)
        *swidth = VERSION_WIDTH;
    if (ssaw_decimal)
        *ssaw_decimal = saw_decimal;
    if (salpha)
        *salpha = alpha;
    return d;
}

static void S_v_store(HV* hv, const char* key, SV* val) {
    (void)hv_store(hv, key, (I32)strlen(key), val, 0);
}

static SV* S_v_fetch(HV* hv, const char* key) {
    SV** const svp = hv_fetch(hv, key, (I32)strlen(key), 0);
    return svp ? *svp : nullptr;
}

/* A new hash blessed into "version" behind `rv`, with shared keys. The
 * referent becomes a hash before it is blessed, so the blessing lands in
 * the hash body. */
static HV* S_v_new_object(SV* rv) {
    SV* const hv = Vesk_newSVrv(rv, nullptr);
    SvUPGRADE(hv, SVt_PVHV);
    SvFLAGS(hv) |= SVf_SHAREKEYS;
    Vesk_sv_bless(rv, Vesk_gv_stashpv("version", GVFETCH_ADD));
    return (HV*)hv;
}

const char* Vesk_scan_version(const char* s, SV* rv, bool qv) {
    const char* errstr = nullptr;
    int saw_decimal = 0, width = VERSION_WIDTH;
    bool alpha = false, vinf = false;
    AV* const av = Vesk_newAV();
    HV* const hv = S_v_new_object(rv);
    /* The parts array belongs to the object before anything can die. */
    S_v_store(hv, "version", Vesk_newRV_noinc((SV*)av));

    while (S_v_isblank(*s))
        s++;
    const char* const last = Vesk_prescan_version(s, false, &errstr, &qv, &saw_decimal, &width, &alpha);
    if (errstr && strcmp(s, "undef") != 0)
        Vesk_croak("%s", errstr);

    const char* const start = s;
    if (*s == 'v')
        s++;
    const char* pos = s;
    if (qv)
        S_v_store(hv, "qv", Vesk_newSViv(1));
    if (alpha)
        S_v_store(hv, "alpha", Vesk_newSViv(1));
    if (!qv && width < VERSION_WIDTH)
        S_v_store(hv, "width", Vesk_newSViv(width));

    while (S_v_isdigit(*pos))
        pos++;
    if (!S_v_isalpha(*pos)) {
        for (;;) {
            I64 rev = 0;
            const char* const end = pos;
            if (!qv && s > start && saw_decimal == 1) {
                /* the fraction of a decimal version: three digits a part */
                I64 mult = 100;
                while (s < end) {
                    rev += (*s - '0') * mult;
                    mult /= 10;
                    if (rev > VERSION_MAX) {
                        Vesk_ck_warner(VERSION_WARN_OVERFLOW_CAT, "Integer overflow in version %d",
                                       (int)VERSION_MAX);
                        rev = VERSION_MAX;
                        vinf = true;
                        break;
                    }
                    s++;
                    if (*s == '_')
                        s++;
                }
            } else {
                /* digits from the right; a non-zero digit whose place is
                 * past the largest part overflows, so mult stops growing
                 * there and 64-bit sums never wrap */
                I64 mult = 1;
                for (const char* e = end; e > s;) {
                    --e;
                    if (*e == '_')
                        continue;
                    const int digit = *e - '0';
                    if (digit && (mult > VERSION_MAX || (rev += digit * mult) > VERSION_MAX)) {
                        Vesk_ck_warner(VERSION_WARN_OVERFLOW_CAT, "Integer overflow in version");
                        rev = VERSION_MAX;
                        vinf = true;
                        break;
                    }
                    if (mult <= VERSION_MAX)
                        mult *= 10;
                }
            }
            Vesk_av_push(av, Vesk_newSViv((IV)rev));
            if (vinf) {
                s = last;
                break;
            }
            if (*pos == '.' || ((*pos == '_' || *pos == ',') && S_v_isdigit(pos[1]))) {
                s = ++pos;
            } else if (S_v_isdigit(*pos)) {
                s = pos;
            } else {
                s = pos;
                break;
            }
            if (qv) {
                while (S_v_isdigit(*pos))
                    pos++;
            } else {
                int digits = 0;
                while ((S_v_isdigit(*pos) || *pos == '_') && digits < 3) {
                    if (*pos != '_')
                        digits++;
                    pos++;
                }
            }
        }
    }
    if (qv)
        while (Vesk_av_len(av) < 2)
            Vesk_av_push(av, Vesk_newSViv(0));

    if (vinf) {
        S_v_store(hv, "original", Vesk_newSVpvs("v.Inf"));
        S_v_store(hv, "vinf", Vesk_newSViv(1));
    } else if (s > start) {
        SV* const orig = Vesk_newSVpvn(start, (STRLEN)(s - start));
        if (qv && saw_decimal == 1 && *start != 'v') {
            SV* const v = Vesk_newSVpvs("v");
            Vesk_sv_catpvn_nomg(v, start, (STRLEN)(s - start));
            SvREFCNT_dec(orig);
            S_v_store(hv, "original", v);
        } else {
            S_v_store(hv, "original", orig);
        }
    } else {
        S_v_store(hv, "original", Vesk_newSVpvs("0"));
        Vesk_av_push(av, Vesk_newSViv(0));
    }
    if (strcmp(s, "undef") == 0)
        s += 5;
    return s;
}

SV* Vesk_upg_version(SV* ver, bool qv) {
    std::string text;
    const MAGIC* mg = nullptr;
    if (SvNOK(ver) && !(SvPOK(ver) && SvCUR(ver) == VERSION_SHORT_TEXT)) {
        /* the value's digits, never the locale's decimal comma */
        char buf[64];
        const bool was_local = VK_numeric_local;
        Vesk_set_numeric_standard();
        int len = snprintf(buf, sizeof buf, "%.9f", (double)SvNVX(ver));
        if (was_local)
            Vesk_set_numeric_local();
        if (len < 0)
            len = 0;
        if (len >= (int)sizeof buf)
            len = (int)sizeof buf - 1;
        while (len > 0 && buf[len - 1] == '0')
            len--;
        if (len > 0 && buf[len - 1] == '.')
            len--;
        text.assign(buf, (size_t)len);
    } else if (SvMAGICAL(ver) && (mg = Vesk_mg_find(ver, VESK_MAGIC_vstring))) {
        text.assign(mg->mg_ptr ? mg->mg_ptr : "", mg->mg_ptr ? (size_t)mg->mg_len : 0);
        qv = true;
    } else {
        STRLEN len;
        const char* const pv = SvPV(ver, len);
        text.assign(pv, len);
    }
    /* The copy lives on the temporaries stack so that a parse error,
     * which unwinds past this frame, frees it. */
    SV* const copy = Vesk_sv_2mortal(Vesk_newSVpvn(text.data(), text.size()));
    const char* const s = Vesk_scan_version(SvPVX(copy), ver, qv);
    if (*s)
        Vesk_ck_warner(VERSION_WARN_MISC_CAT,
                       "Version string '%s' contains invalid data; ignoring: '%s'", SvPVX(copy), s);
    return ver;
}

VESK_EXTERN_C_END

extern "C" bool Vesk_sv_derived_from(SV* sv, const char* name);

/* Whether `sv` is a version object or a reference to a class derived
 * from "version". */
static bool S_is_version_class(SV* sv) {
    return Vesk_sv_derived_from(sv, "version");
}

/* The hash of a version object given as the object or a reference to it;
 * anything else dies. */
static HV* S_v_hash(SV* vs) {
    if (SvROK(vs))
        vs = SvRV(vs);
    if (!Vesk_vverify(vs))
        Vesk_croak("Invalid version object");
    return (HV*)vs;
}

static AV* S_v_parts(HV* hv) {
    return (AV*)SvRV(S_v_fetch(hv, "version"));
}

static IV S_v_part(AV* av, I32 i) {
    SV** const svp = Vesk_av_fetch(av, i, 0);
    return svp ? SvIV(*svp) : 0;
}

VESK_EXTERN_C_BEGIN

SV* Vesk_new_version(SV* ver) {
    SV* const rv = Vesk_newSV(0);
    if (S_is_version_class(ver)) {
        HV* const src = S_v_hash(ver);
        HV* const hv = S_v_new_object(rv);
        if (hv_exists(src, "qv", 2))
            S_v_store(hv, "qv", Vesk_newSViv(1));
        if (hv_exists(src, "alpha", 5))
            S_v_store(hv, "alpha", Vesk_newSViv(1));
        if (SV* const w = S_v_fetch(src, "width"))
            S_v_store(hv, "width", Vesk_newSViv(SvIV(w)));
        if (SV* const orig = S_v_fetch(src, "original"))
            S_v_store(hv, "original", Vesk_newSVsv(orig));
        AV* const sav = S_v_parts(src);
        AV* const av = Vesk_newAV();
        for (I32 key = 0; key <= Vesk_av_len(sav); key++)
            Vesk_av_push(av, Vesk_newSViv(S_v_part(sav, key)));
        S_v_store(hv, "version", Vesk_newRV_noinc((SV*)av));
        return rv;
    }
    const MAGIC* const mg = SvMAGICAL(ver) ? Vesk_mg_find(ver, VESK_MAGIC_vstring) : nullptr;
    if (mg && mg->mg_ptr) {
        const bool digit = mg->mg_len > 0 && S_v_isdigit(mg->mg_ptr[0]);
        Vesk_sv_setpvn(rv, digit ? "v" : "", digit ? 1 : 0);
        Vesk_sv_catpvn_nomg(rv, mg->mg_ptr, (STRLEN)mg->mg_len);
    } else {
        Vesk_sv_setsv_flags(rv, ver, SV_OPT_ASSIGN);
    }
    return Vesk_upg_version(rv, false);
}

bool Vesk_vverify(SV* vs) {
    if (SvROK(vs))
        vs = SvRV(vs);
    if (SvTYPE(vs) != SVt_PVHV)
        return false;
    SV* const parts = S_v_fetch((HV*)vs, "version");
    return parts && SvROK(parts) && SvTYPE(SvRV(parts)) == SVt_PVAV;
}

SV* Vesk_vnumify(SV* vs) {
    HV* const hv = S_v_hash(vs);
    const bool alpha = hv_exists(hv, "alpha", 5);
    SV* const w = S_v_fetch(hv, "width");
    const int width = w ? (int)SvIV(w) : VERSION_WIDTH;
    SV* const sv = Vesk_newSV(0);
    AV* const av = S_v_parts(hv);
    const I32 len = Vesk_av_len(av);
    if (len < 0) {
        Vesk_sv_setpvs(sv, "0");
        return sv;
    }
    char buf[64];
    const IV first = S_v_part(av, 0);
    snprintf(buf, sizeof buf, "%ld.", (long)(first < 0 ? -first : first));
    Vesk_sv_setpvn(sv, buf, strlen(buf));
    for (I32 i = 1; i < len; i++) {
        const int digit = (int)S_v_part(av, i);
        if (width < VERSION_WIDTH) {
            const int denom = width == 2 ? 10 : 100;
            const int a = digit < 0 ? -digit : digit;
            snprintf(buf, sizeof buf, "%0*d_%d", width, a / denom, a % denom);
        } else {
            snprintf(buf, sizeof buf, "%0*d", width, digit);
        }
        Vesk_sv_catpvn_nomg(sv, buf, strlen(buf));
    }
    if (len > 0) {
        if (alpha && width == VERSION_WIDTH)
            Vesk_sv_catpvn_nomg(sv, "_", 1);
        snprintf(buf, sizeof buf, "%0*d", width, (int)S_v_part(av, len));
        Vesk_sv_catpvn_nomg(sv, buf, strlen(buf));
    } else {
        Vesk_sv_catpvn_nomg(sv, "000", 3);
    }
    return sv;
}

SV* Vesk_vnormal(SV* vs) {
    HV* const hv = S_v_hash(vs);
    const bool alpha = hv_exists(hv, "alpha", 5);
    SV* const sv = Vesk_newSVpvs("");
    AV* const av = S_v_parts(hv);
    const I32 len = Vesk_av_len(av);
    if (len < 0)
        return sv;
    char buf[32];
    snprintf(buf, sizeof buf, "v%ld", (long)S_v_part(av, 0));
    Vesk_sv_catpvn_nomg(sv, buf, strlen(buf));
    for (I32 i = 1; i < len; i++) {
        snprintf(buf, sizeof buf, ".%ld", (long)S_v_part(av, i));
        Vesk_sv_catpvn_nomg(sv, buf, strlen(buf));
    }
    if (len > 0) {
        snprintf(buf, sizeof buf, alpha ? "_%ld" : ".%ld", (long)S_v_part(av, len));
        Vesk_sv_catpvn_nomg(sv, buf, strlen(buf));
    }
    for (I32 n = len; n < 2; n++)
        Vesk_sv_catpvn_nomg(sv, ".0", 2);
    return sv;
}

SV* Vesk_vstringify(SV* vs) {
    HV* const hv = S_v_hash(vs);
    if (SV* const orig = S_v_fetch(hv, "original"))
        return SvPOK(orig) ? Vesk_newSVsv(orig) : &VK_sv_undef;
    return hv_exists(hv, "qv", 2) ? Vesk_vnormal(vs) : Vesk_vnumify(vs);
}

int Vesk_vcmp(SV* lhv, SV* rhv) {
    HV* const lh = S_v_hash(lhv);
    HV* const rh = S_v_hash(rhv);
    AV* const lav = S_v_parts(lh);
    AV* const rav = S_v_parts(rh);
    const bool lalpha = hv_exists(lh, "alpha", 5);
    const bool ralpha = hv_exists(rh, "alpha", 5);
    const I32 l = Vesk_av_len(lav), r = Vesk_av_len(rav);
    const I32 m = l < r ? l : r;
    int retval = 0;
    IV left = 0, right = 0;
    I32 i = 0;
    while (i <= m && retval == 0) {
        left = S_v_part(lav, i);
        right = S_v_part(rav, i);
        if (left < right)
            retval = -1;
        if (left > right)
            retval = 1;
        i++;
    }
    if (retval == 0 && l == r && left == right && lalpha != ralpha)
        retval = lalpha ? -1 : 1;
    if (l != r && retval == 0) {
        if (l < r) {
            for (; i <= r && retval == 0; i++)
                if (S_v_part(rav, i) != 0)
                    retval = -1;
        } else {
            for (; i <= l && retval == 0; i++)
                if (S_v_part(lav, i) != 0)
                    retval = 1;
        }
    }
    return retval;
}

VESK_EXTERN_C_END




/* ====================================================================== */
/* Seeds and start-up options                                             */
/* ====================================================================== */
#include <cctype>
#include <sys/random.h>
#include <fcntl.h>
#include <sys/time.h>
#include <unistd.h>

/* The -C option letters and the bits they stand for. */
static const struct { char letter; U32 bits; } S_unicode_letters[] = {
    {'I', VESK_UNICODE_STDIN}, {'O', VESK_UNICODE_STDOUT}, {'E', VESK_UNICODE_STDERR},
    {'S', VESK_UNICODE_STD},   {'i', VESK_UNICODE_IN},     {'o', VESK_UNICODE_OUT},
    {'D', VESK_UNICODE_INOUT}, {'A', VESK_UNICODE_ARGV},   {'L', VESK_UNICODE_LOCALE},
    {'a', VESK_UNICODE_UTF8CACHEASSERT},
};

U32 Vesk_parse_unicode_opts(const char** popt) {
    const char* p = *popt;
    U32 opt = 0;
    if (!*p) {
        opt = VESK_UNICODE_DEFAULT;
    } else if (isdigit((unsigned char)*p)) {
        /* A number: digits, then only the end or a line ending. The value
         * saturates instead of overflowing; anything that large is out of
         * range below anyway. */
        UV v = 0;
        for (; isdigit((unsigned char)*p); p++)
            v = v > UV_MAX / 16 ? UV_MAX / 16 : v * 10 + (UV)(*p - '0');
        opt = v > U32_MAX ? U32_MAX : (U32)v;
        if (*p && *p != '\n' && *p != '\r')
            Vesk_croak("Unknown Unicode option letter '%c'", *p);
    } else {
        for (; *p; p++) {
            if (*p == '\n' || *p == '\r')
                continue;
            U32 bits = 0;
            for (const auto& l : S_unicode_letters)
                if (l.letter == *p)
                    bits = l.bits;
            if (!bits)
                Vesk_croak("Unknown Unicode option letter '%c'", *p);
            opt |= bits;
        }
    }
    if (opt & ~(U32)VESK_UNICODE_VALID_BITS)
        Vesk_croak("Unknown Unicode option value %lu", (unsigned long)(opt & ~(U32)VESK_UNICODE_VALID_BITS));
    *popt = p;
    return opt;
}

/* Multipliers of the fallback seed mix: odd constants that spread the
 * time, process and address bits over the word. */
static constexpr U32 SEED_C1 = 1000003;
static constexpr U32 SEED_C2 = 3;
static constexpr U32 SEED_C3 = 269;
static constexpr U32 SEED_C4 = 73819;
static constexpr U32 SEED_C5 = 26107;

U32 Vesk_seed(void) {
    /* The kernel's generator without a file: no descriptor, two system
     * calls fewer at every start-up. The device stays as the fallback for
     * kernels without the call. */
    U32 r = 0;
    if (getrandom(&r, sizeof r, GRND_NONBLOCK) == (ssize_t)sizeof r && r)
        return r;
    int fd = open("/dev/urandom", O_RDONLY);
    if (fd >= 0) {
        U32 u = 0;
        if (read(fd, &u, sizeof u) != (ssize_t)sizeof u)
            u = 0;
        close(fd);
        if (u)
            return u;
    }
    struct timeval when;
    gettimeofday(&when, nullptr);
    U32 u = SEED_C1 * (U32)when.tv_sec + SEED_C2 * (U32)when.tv_usec;
    u += SEED_C3 * (U32)getpid();
    u += SEED_C4 * (U32)(uintptr_t)VK_stack_sp;
    u += SEED_C5 * (U32)(uintptr_t)&when;
    return u;
}

/* 2 to the 64th: drand48's [0,1) scaled to the whole word. */
static constexpr NV TWO_TO_THE_64 = 18446744073709551616.0;
/* drand48 has 48 bits; this fills the low bits it cannot reach. */
static constexpr NV LOW_BITS_FILL = 65535.0;

/* A double in [0, 2^64) converted without undefined behaviour: values
 * that round up to 2^64 itself saturate. */
static UV S_nv_to_uv(NV nv) {
    if (!(nv >= 0.0))
        return 0;
    if (nv >= TWO_TO_THE_64)
        return UV_MAX;
    return (UV)nv;
}

UV Vesk_get_hash_seed(void) {
    UV myseed = 0;
    const char* s = getenv("VESK_HASH_SEED");
    if (s)
        while (*s == ' ' || *s == '\t' || *s == '\n' || *s == '\r' || *s == '\f')
            s++;
    if (s && isdigit((unsigned char)*s)) {
        myseed = (UV)strtoul(s, nullptr, 10);
    } else {
        srand48((long)Vesk_seed());
        myseed = S_nv_to_uv(drand48() * TWO_TO_THE_64);
        myseed += S_nv_to_uv(drand48() * LOW_BITS_FILL);
        if (myseed == 0) {
            myseed = S_nv_to_uv(drand48() * TWO_TO_THE_64);
            if (myseed == 0)
                Vesk_croak("Your random numbers are not that random");
        }
    }
    VK_rehash_seed_set = true;
    return myseed;
}

VESK_EXTERN_C_BEGIN
VK_EXPORT U32  VK_unicode = 0;
VK_EXPORT bool VK_rehash_seed_set = false;
VESK_EXTERN_C_END





/* The lowest address of the main thread's stack, found once; null when
 * the system does not say. */
static char* S_stack_bottom(void) {
    static char* bottom = nullptr;
    static bool known = false;
    if (!known) {
        known = true;
        pthread_attr_t attr;
        if (pthread_getattr_np(pthread_self(), &attr) == 0) {
            void* addr = nullptr;
            size_t size = 0;
            if (pthread_attr_getstack(&attr, &addr, &size) == 0)
                bottom = (char*)addr;
            pthread_attr_destroy(&attr);
        }
    }
    return bottom;
}

bool Vesk_stack_low(size_t reserve) {
    char* const bottom = S_stack_bottom();
    char* const here = (char*)__builtin_frame_address(0);
    return bottom && here > bottom && (size_t)(here - bottom) < reserve;
}
