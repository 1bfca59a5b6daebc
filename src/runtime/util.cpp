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




