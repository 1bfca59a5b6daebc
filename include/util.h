/* util.h: memory wrappers, messages and warnings, non-local exits, string search. */
#pragma once

/* ====================================================================== */
/* Memory wrappers and string duplication                                 */
/* ====================================================================== */
/* Every allocation goes through these wrappers: a request for zero bytes
 * never returns null, a size computation that would overflow dies with
 * VK_memory_wrap, and exhausted memory ends the process with VK_no_mem
 * unless VK_nomemok asks to see the failure. */
VESK_EXTERN_C_BEGIN
VK_EXPORT extern bool VK_nomemok;            /* return null on failure instead of exiting */
VK_EXPORT extern const char VK_no_mem[];     /* "Out of memory!\n" */
VK_EXPORT extern const char VK_memory_wrap[]; /* "panic: memory wrap" */

VK_EXPORT void* Vesk_safesysmalloc(MEM_SIZE size);
VK_EXPORT void* Vesk_safesysrealloc(void* where, MEM_SIZE size);
VK_EXPORT void* Vesk_safesyscalloc(MEM_SIZE count, MEM_SIZE size);
VK_EXPORT void  Vesk_safesysfree(void* where);
VK_EXPORT void* Vesk_malloc(size_t size);
VK_EXPORT void* Vesk_calloc(size_t count, size_t size);
VK_EXPORT void* Vesk_realloc(void* where, size_t size);
VK_EXPORT void  Vesk_mfree(void* where);
VK_EXPORT char* Vesk_savepv(const char* pv);
VK_EXPORT char* Vesk_savepvn(const char* pv, I32 len);
VK_EXPORT char* Vesk_savesharedpv(const char* pv);
VK_EXPORT char* Vesk_savesharedpvn(const char* pv, STRLEN len);
VK_EXPORT char* Vesk_savesvpv(SV* sv);
VK_EXPORT VK_NORETURN void Vesk_croak_memory_wrap(void);
VESK_EXTERN_C_END

/* Typed allocation: the element count times the element size, checked. */
#define Newx(v, n, t)    ((v) = (t*)Vesk_safesysmalloc(Vesk_mem_size((n), sizeof(t))))
#define Newxz(v, n, t)   ((v) = (t*)Vesk_safesyscalloc((n), sizeof(t)))
#define Renew(v, n, t)   ((v) = (t*)Vesk_safesysrealloc((v), Vesk_mem_size((n), sizeof(t))))
#define Safefree(p)      Vesk_safesysfree((void*)(p))
#define Move(s, d, n, t) ((void)memmove((d), (s), Vesk_mem_size((n), sizeof(t))))
#define Copy(s, d, n, t) ((void)memcpy((d), (s), Vesk_mem_size((n), sizeof(t))))
#define Zero(d, n, t)    ((void)memset((d), 0, Vesk_mem_size((n), sizeof(t))))

/* n * size, dying with VK_memory_wrap when the product does not fit. */
static inline MEM_SIZE Vesk_mem_size(MEM_SIZE n, MEM_SIZE size)
{
    MEM_SIZE bytes;
    if (VK_UNLIKELY(__builtin_mul_overflow(n, size, &bytes)))
        Vesk_croak_memory_wrap();
    return bytes;
}




/* ====================================================================== */
/* Non-local exits (JMPENV) and exit                                      */
/* ====================================================================== */




/* ====================================================================== */
/* Messages, errors and warnings                                          */
/* ====================================================================== */
VESK_EXTERN_C_BEGIN
VK_EXPORT VK_NORETURN void Vesk_croak(const char* pat, ...) VK_PRINTF(1, 2);
VK_EXPORT VK_NORETURN void Vesk_die(const char* pat, ...) VK_PRINTF(1, 2);
VK_EXPORT void Vesk_warn(const char* pat, ...) VK_PRINTF(1, 2);
VK_EXPORT void Vesk_warner(U32 err, const char* pat, ...) VK_PRINTF(2, 3);
VK_EXPORT void Vesk_ck_warner(U32 err, const char* pat, ...) VK_PRINTF(2, 3);
VK_EXPORT void Vesk_ck_warner_d(U32 err, const char* pat, ...) VK_PRINTF(2, 3);
VK_EXPORT bool Vesk_ckwarn(U32 err);
VK_EXPORT bool Vesk_ckwarn_d(U32 err);
VESK_EXTERN_C_END




/* ====================================================================== */
/* String search                                                          */
/* ====================================================================== */




/* ====================================================================== */
/* Other services                                                         */
/* ====================================================================== */




