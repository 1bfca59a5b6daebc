/* util.h: memory wrappers, messages and warnings, non-local exits, string search. */
#pragma once

/* ====================================================================== */
/* Memory wrappers and string duplication                                 */
/* ====================================================================== */
VESK_EXTERN_C_BEGIN
VK_EXPORT void* Vesk_safesysmalloc(MEM_SIZE size);
VK_EXPORT void* Vesk_safesysrealloc(void* where, MEM_SIZE size);
VK_EXPORT void* Vesk_safesyscalloc(MEM_SIZE count, MEM_SIZE size);
VK_EXPORT void  Vesk_safesysfree(void* where);
VK_EXPORT char* Vesk_savepv(const char* pv);
VK_EXPORT char* Vesk_savepvn(const char* pv, I32 len);
VESK_EXTERN_C_END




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




