/* mathoms.h: the old entry points kept for extensions built against
 * earlier interfaces.
 *
 * Each is a fixed-argument form of a current function, the old name of an
 * op body that now shares another op's body, or a small save-stack call.
 * The interpreter's own code never calls them (and so does not include
 * this header): it calls the current functions, and the op table points at
 * the shared bodies directly. Two of the names are also the interpreter's
 * convenience macros (Vesk_newAV, Vesk_newHV); they are declared with the
 * name in parentheses so that the macro does not expand there. */
#pragma once

#include "vesk.h"

VESK_EXTERN_C_BEGIN
/* Values: conversions, copying, appending. */
VK_EXPORT void   Vesk_ref(OP* o, I32 type);
VK_EXPORT void   Vesk_sv_unref(SV* sv);
VK_EXPORT void   Vesk_sv_taint(SV* sv);
VK_EXPORT IV     Vesk_sv_2iv(SV* sv);
VK_EXPORT UV     Vesk_sv_2uv(SV* sv);
VK_EXPORT char*  Vesk_sv_2pv(SV* sv, STRLEN* lp);
VK_EXPORT char*  Vesk_sv_2pv_nolen(SV* sv);
VK_EXPORT char*  Vesk_sv_2pvbyte_nolen(SV* sv);
VK_EXPORT char*  Vesk_sv_2pvutf8_nolen(SV* sv);
VK_EXPORT void   Vesk_sv_force_normal(SV* sv);
VK_EXPORT void   Vesk_sv_setsv(SV* dsv, SV* ssv);
VK_EXPORT void   Vesk_sv_catpvn(SV* dsv, const char* sstr, STRLEN len);
VK_EXPORT void   Vesk_sv_catpvn_mg(SV* dsv, const char* sstr, STRLEN len);
VK_EXPORT void   Vesk_sv_catsv(SV* dsv, SV* ssv);
VK_EXPORT void   Vesk_sv_catsv_mg(SV* dsv, SV* ssv);
VK_EXPORT IV     Vesk_sv_iv(SV* sv);
VK_EXPORT UV     Vesk_sv_uv(SV* sv);
VK_EXPORT NV     Vesk_sv_nv(SV* sv);
VK_EXPORT char*  Vesk_sv_pvn(SV* sv, STRLEN* lp);
VK_EXPORT char*  Vesk_sv_pvn_nomg(SV* sv, STRLEN* lp);
VK_EXPORT char*  Vesk_sv_pv(SV* sv);
VK_EXPORT char*  Vesk_sv_pvn_force(SV* sv, STRLEN* lp);
VK_EXPORT char*  Vesk_sv_pvbyte(SV* sv);
VK_EXPORT char*  Vesk_sv_pvbyten(SV* sv, STRLEN* lp);
VK_EXPORT char*  Vesk_sv_pvutf8(SV* sv);
VK_EXPORT char*  Vesk_sv_pvutf8n(SV* sv, STRLEN* lp);
VK_EXPORT STRLEN Vesk_sv_utf8_upgrade(SV* sv);
VK_EXPORT void   Vesk_sv_usepvn(SV* sv, char* ptr, STRLEN len);
VK_EXPORT void   Vesk_sv_usepvn_mg(SV* sv, char* ptr, STRLEN len);
VK_EXPORT void   Vesk_sv_insert(SV* bigstr, STRLEN offset, STRLEN len, const char* little,
                                STRLEN littlelen);
VK_EXPORT void   Vesk_sv_nolocking(SV* sv);
VK_EXPORT void   Vesk_sv_nounlocking(SV* sv);

/* Constructors. */
VK_EXPORT AV*    (Vesk_newAV)(void);
VK_EXPORT HV*    (Vesk_newHV)(void);
VK_EXPORT IO*    Vesk_newIO(void);

/* Output and numbers. */
VK_EXPORT int    Vesk_fprintf_nocontext(VeskIO* stream, const char* fmt, ...) VK_PRINTF(2, 3);
VK_EXPORT int    Vesk_printf_nocontext(const char* fmt, ...) VK_PRINTF(1, 2);
VK_EXPORT NV     Vesk_huge(void);

/* Globs and stashes. */
VK_EXPORT void   Vesk_gv_fullname(SV* sv, const GV* gv);
VK_EXPORT void   Vesk_gv_efullname(SV* sv, const GV* gv);
VK_EXPORT void   Vesk_gv_fullname3(SV* sv, const GV* gv, const char* prefix);
VK_EXPORT void   Vesk_gv_efullname3(SV* sv, const GV* gv, const char* prefix);
VK_EXPORT GV*    Vesk_gv_fetchmethod(HV* stash, const char* name);
VK_EXPORT GV*    Vesk_gv_SVadd(GV* gv);
VK_EXPORT GV*    Vesk_gv_AVadd(GV* gv);
VK_EXPORT GV*    Vesk_gv_HVadd(GV* gv);
VK_EXPORT GV*    Vesk_gv_IOadd(GV* gv);

/* Hashes. A negative key length of the key-and-length forms means a
 * UTF-8 key of that many bytes. */
VK_EXPORT HE*    Vesk_hv_iternext(HV* hv);
VK_EXPORT void   Vesk_hv_magic(HV* hv, GV* gv, int how);
VK_EXPORT HE*    Vesk_hv_store_ent(HV* hv, SV* keysv, SV* val, U32 hash);
VK_EXPORT bool   Vesk_hv_exists_ent(HV* hv, SV* keysv, U32 hash);
VK_EXPORT HE*    Vesk_hv_fetch_ent(HV* hv, SV* keysv, I32 lval, U32 hash);
VK_EXPORT SV*    Vesk_hv_delete_ent(HV* hv, SV* keysv, I32 flags, U32 hash);
VK_EXPORT SV**   Vesk_hv_store_flags(HV* hv, const char* key, I32 klen, SV* val, U32 hash,
                                     int flags);
VK_EXPORT SV**   Vesk_hv_store(HV* hv, const char* key, I32 klen, SV* val, U32 hash);
VK_EXPORT bool   Vesk_hv_exists(HV* hv, const char* key, I32 klen);
VK_EXPORT SV**   Vesk_hv_fetch(HV* hv, const char* key, I32 klen, I32 lval);
VK_EXPORT SV*    Vesk_hv_delete(HV* hv, const char* key, I32 klen, I32 flags);

/* Files and programs (Vesk_do_open and Vesk_do_open9 are declared with
 * the open engine). */
VK_EXPORT int    Vesk_do_binmode(VeskIO* fp, int iotype, int mode);
VK_EXPORT bool   Vesk_do_aexec(SV* really, SV** mark, SV** sp);
VK_EXPORT bool   Vesk_do_exec(const char* cmd);
VK_EXPORT int    Vesk_init_i18nl14n(int printwarn);

/* UTF-8, pack and unpack. */
VK_EXPORT U8*    Vesk_uvuni_to_utf8(U8* d, UV uv);
VK_EXPORT bool   Vesk_is_utf8_string_loc(const U8* s, STRLEN len, const U8** ep);
VK_EXPORT I32    Vesk_unpack_str(const char* pat, const char* patend, const char* s,
                                 const char* strbeg, const char* strend, char** new_s, I32 ocnt,
                                 U32 flags);
VK_EXPORT void   Vesk_pack_cat(SV* cat, const char* pat, const char* patend, SV** beglist,
                               SV** endlist, SV*** next_in_list, U32 flags);

/* The save stack (Vesk_save_freesv, _mortalizesv, _freeop, _freepv, _op,
 * _long, _iv and _nogv are declared with the save stack). Items 1 to
 * maxsarg of sarg are saved, each with a copy to restore it from. */
VK_EXPORT void   Vesk_save_list(SV** sarg, I32 maxsarg);
VESK_EXTERN_C_END

/* Old op body names: (old name, the shared body it runs). The shared
 * body chooses what to do by the type of VK_op, exactly as when the op
 * table calls it. */
#define VESK_OLD_OP_BODIES(X)                                                      \
    X(Vesk_pp_values, Vesk_do_kv)             X(Vesk_pp_keys, Vesk_do_kv)              \
    X(Vesk_pp_dump, Vesk_pp_goto)             X(Vesk_pp_dofile, Vesk_pp_require)       \
    X(Vesk_pp_dbmclose, Vesk_pp_untie)        X(Vesk_pp_read, Vesk_pp_sysread)         \
    X(Vesk_pp_recv, Vesk_pp_sysread)          X(Vesk_pp_syswrite, Vesk_pp_send)        \
    X(Vesk_pp_seek, Vesk_pp_sysseek)          X(Vesk_pp_fcntl, Vesk_pp_ioctl)          \
    X(Vesk_pp_gsockopt, Vesk_pp_ssockopt)     X(Vesk_pp_getsockname, Vesk_pp_getpeername) \
    X(Vesk_pp_lstat, Vesk_pp_stat)                                                 \
    X(Vesk_pp_ftrwrite, Vesk_pp_ftrread)      X(Vesk_pp_ftrexec, Vesk_pp_ftrread)      \
    X(Vesk_pp_fteread, Vesk_pp_ftrread)       X(Vesk_pp_ftewrite, Vesk_pp_ftrread)     \
    X(Vesk_pp_fteexec, Vesk_pp_ftrread)                                            \
    X(Vesk_pp_ftsize, Vesk_pp_ftis)           X(Vesk_pp_ftmtime, Vesk_pp_ftis)         \
    X(Vesk_pp_ftatime, Vesk_pp_ftis)          X(Vesk_pp_ftctime, Vesk_pp_ftis)         \
    X(Vesk_pp_fteowned, Vesk_pp_ftrowned)     X(Vesk_pp_ftzero, Vesk_pp_ftrowned)      \
    X(Vesk_pp_ftsock, Vesk_pp_ftrowned)       X(Vesk_pp_ftchr, Vesk_pp_ftrowned)       \
    X(Vesk_pp_ftblk, Vesk_pp_ftrowned)        X(Vesk_pp_ftfile, Vesk_pp_ftrowned)      \
    X(Vesk_pp_ftdir, Vesk_pp_ftrowned)        X(Vesk_pp_ftpipe, Vesk_pp_ftrowned)      \
    X(Vesk_pp_ftsuid, Vesk_pp_ftrowned)       X(Vesk_pp_ftsgid, Vesk_pp_ftrowned)      \
    X(Vesk_pp_ftsvtx, Vesk_pp_ftrowned)       X(Vesk_pp_ftbinary, Vesk_pp_fttext)      \
    X(Vesk_pp_unlink, Vesk_pp_chown)          X(Vesk_pp_chmod, Vesk_pp_chown)          \
    X(Vesk_pp_utime, Vesk_pp_chown)           X(Vesk_pp_kill, Vesk_pp_chown)           \
    X(Vesk_pp_symlink, Vesk_pp_link)          X(Vesk_pp_localtime, Vesk_pp_gmtime)     \
    X(Vesk_pp_shmget, Vesk_pp_semget)         X(Vesk_pp_msgget, Vesk_pp_semget)        \
    X(Vesk_pp_shmctl, Vesk_pp_semctl)         X(Vesk_pp_msgctl, Vesk_pp_semctl)        \
    X(Vesk_pp_shmread, Vesk_pp_shmwrite)      X(Vesk_pp_msgsnd, Vesk_pp_shmwrite)      \
    X(Vesk_pp_msgrcv, Vesk_pp_shmwrite)       X(Vesk_pp_semop, Vesk_pp_shmwrite)       \
    X(Vesk_pp_ghbyname, Vesk_pp_ghostent)     X(Vesk_pp_ghbyaddr, Vesk_pp_ghostent)    \
    X(Vesk_pp_gnbyname, Vesk_pp_gnetent)      X(Vesk_pp_gnbyaddr, Vesk_pp_gnetent)     \
    X(Vesk_pp_gpbyname, Vesk_pp_gprotoent)    X(Vesk_pp_gpbynumber, Vesk_pp_gprotoent) \
    X(Vesk_pp_gsbyname, Vesk_pp_gservent)     X(Vesk_pp_gsbyport, Vesk_pp_gservent)    \
    X(Vesk_pp_gpwnam, Vesk_pp_gpwent)         X(Vesk_pp_gpwuid, Vesk_pp_gpwent)        \
    X(Vesk_pp_ggrnam, Vesk_pp_ggrent)         X(Vesk_pp_ggrgid, Vesk_pp_ggrent)        \
    X(Vesk_pp_dor, Vesk_pp_defined)           X(Vesk_pp_dorassign, Vesk_pp_defined)    \
    X(Vesk_pp_andassign, Vesk_pp_and)         X(Vesk_pp_orassign, Vesk_pp_or)          \
    X(Vesk_pp_lcfirst, Vesk_pp_ucfirst)       X(Vesk_pp_slt, Vesk_pp_sle)              \
    X(Vesk_pp_sgt, Vesk_pp_sle)               X(Vesk_pp_sge, Vesk_pp_sle)              \
    X(Vesk_pp_rindex, Vesk_pp_index)          X(Vesk_pp_hex, Vesk_pp_oct)              \
    X(Vesk_pp_pop, Vesk_pp_shift)             X(Vesk_pp_cos, Vesk_pp_sin)              \
    X(Vesk_pp_exp, Vesk_pp_sin)               X(Vesk_pp_log, Vesk_pp_sin)              \
    X(Vesk_pp_sqrt, Vesk_pp_sin)              X(Vesk_pp_bit_xor, Vesk_pp_bit_or)       \
    X(Vesk_pp_rv2hv, Vesk_pp_rv2av)                                                \
    X(Vesk_pp_scalar, Vesk_pp_null)           X(Vesk_pp_regcmaybe, Vesk_pp_null)       \
    X(Vesk_pp_lineseq, Vesk_pp_null)          X(Vesk_pp_scope, Vesk_pp_null)

#define VESK_DECLARE_OLD_OP_BODY(old, shared) VK_EXPORT OP* old(void);
VESK_EXTERN_C_BEGIN
VESK_OLD_OP_BODIES(VESK_DECLARE_OLD_OP_BODY)
/* The two old names whose ops must never run through them. */
VK_EXPORT VK_NORETURN OP* Vesk_pp_padany(void);
VK_EXPORT VK_NORETURN OP* Vesk_pp_mapstart(void);
VESK_EXTERN_C_END
#undef VESK_DECLARE_OLD_OP_BODY
