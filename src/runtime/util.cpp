/* util.cpp: services every unit calls: memory, messages, string search.
 */
#include "vesk.h"

/* ====================================================================== */
/* Memory wrappers and string duplication                                 */
/* ====================================================================== */
/* The wrappers add no header and keep no record: memory they return is
 * released with Vesk_safesysfree (or the process allocator's free). */

#include <cstdlib>
#include <unistd.h>

/* The I/O layers and the exit path may not be linked into every build of
 * the core yet; the out-of-memory exit uses them when they are there. */
#pragma weak Vesk_VeskIO_stderr
#pragma weak Vesk_VeskIO_fileno
#pragma weak Vesk_my_exit
#pragma weak Vesk_sv_2pv_flags
VESK_EXTERN_C_BEGIN
VeskIO* Vesk_VeskIO_stderr(void);
int     Vesk_VeskIO_fileno(VeskIO* f);
VK_NORETURN void Vesk_my_exit(U32 status);
VESK_EXTERN_C_END

bool VK_nomemok = false;
const char VK_no_mem[] = "Out of memory!\n";
const char VK_memory_wrap[] = "panic: memory wrap";

/* Length of VK_no_mem without its NUL: written with one write call. */
static constexpr size_t NO_MEM_LEN = sizeof VK_no_mem - 1;
static_assert(NO_MEM_LEN == 15, "the out-of-memory message is 15 bytes");

/* Standard error's descriptor when no layer system is up. */
static constexpr int STDERR_FD = 2;

/* The out-of-memory exit: one raw write (no buffers, no allocation), then
 * the ordinary exit path with status 1 so END blocks still run. The
 * message goes to the layer system's standard error; the redirected STDERR
 * glob is consulted once globs and handles exist. */
[[noreturn]] static void S_write_no_mem(void)
{
    int fd = STDERR_FD;
    if (Vesk_VeskIO_stderr && Vesk_VeskIO_fileno) {
        VeskIO* f = Vesk_VeskIO_stderr();
        if (f)
            fd = Vesk_VeskIO_fileno(f);
    }
    ssize_t ignored = write(fd, VK_no_mem, NO_MEM_LEN);
    (void)ignored;
    if (Vesk_my_exit)
        Vesk_my_exit(1);
    _exit(1);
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




