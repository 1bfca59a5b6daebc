/* sv.h: the scalar value: head, bodies, flags, accessors. */
#pragma once

/* ====================================================================== */
/* Value types, flags, head and bodies                                    */
/* ====================================================================== */




/* ====================================================================== */
/* Arenas, upgrade, buffers, lifecycle                                    */
/* ====================================================================== */




/* ====================================================================== */
/* Numeric and string conversions, lengths, comparison                    */
/* ====================================================================== */
/* Setting and reading numbers, the string form of any value, truth, the
 * UTF-8 form, lengths and offsets in characters, comparison and ++/--.
 * Public OK flags mean a form is exact, private ones that it is present. */

/* Bytes S_uiv_2buf needs: 20 digits of UV_MAX, a sign, and one spare. */
#define VK_UIV_BUF_SIZE 22

VESK_EXTERN_C_BEGIN
VK_EXPORT void Vesk_sv_setiv(SV* sv, IV i);
VK_EXPORT void Vesk_sv_setiv_mg(SV* sv, IV i);
VK_EXPORT void Vesk_sv_setuv(SV* sv, UV u);
VK_EXPORT void Vesk_sv_setuv_mg(SV* sv, UV u);
VK_EXPORT void Vesk_sv_setnv(SV* sv, NV num);
VK_EXPORT void Vesk_sv_setnv_mg(SV* sv, NV num);
VK_EXPORT I32  Vesk_looks_like_number(SV* sv);
VK_EXPORT IV   Vesk_sv_2iv_flags(SV* sv, I32 flags);
VK_EXPORT UV   Vesk_sv_2uv_flags(SV* sv, I32 flags);
VK_EXPORT NV   Vesk_sv_2nv(SV* sv);
VK_EXPORT SV*  Vesk_sv_2num(SV* sv);

VK_EXPORT char* Vesk_sv_2pv_flags(SV* sv, STRLEN* lp, I32 flags);
VK_EXPORT void  Vesk_sv_copypv(SV* dsv, SV* ssv);
VK_EXPORT char* Vesk_sv_2pvbyte(SV* sv, STRLEN* lp);
VK_EXPORT char* Vesk_sv_2pvutf8(SV* sv, STRLEN* lp);
VK_EXPORT bool  Vesk_sv_2bool(SV* sv);
VK_EXPORT STRLEN Vesk_sv_utf8_upgrade_flags_grow(SV* sv, I32 flags, STRLEN extra);
VK_EXPORT bool  Vesk_sv_utf8_downgrade(SV* sv, bool fail_ok);
VK_EXPORT void  Vesk_sv_utf8_encode(SV* sv);
VK_EXPORT bool  Vesk_sv_utf8_decode(SV* sv);

/* Character-length cache switch: 0 off, >0 on, <0 on with every cached
 * answer checked against a walk. */
VK_EXPORT extern I8 VK_utf8cache;
VK_EXPORT STRLEN Vesk_sv_len(SV* sv);
VK_EXPORT STRLEN Vesk_sv_len_utf8(SV* sv);
VK_EXPORT STRLEN Vesk_sv_pos_u2b_flags(SV* sv, STRLEN uoffset, STRLEN* lenp, U32 flags);
VK_EXPORT void   Vesk_sv_pos_u2b(SV* sv, I32* offsetp, I32* lenp);
VK_EXPORT void   Vesk_sv_pos_b2u(SV* sv, I32* offsetp);

VK_EXPORT I32   Vesk_sv_eq(SV* sv1, SV* sv2);
VK_EXPORT I32   Vesk_sv_cmp(SV* sv1, SV* sv2);
VK_EXPORT I32   Vesk_sv_cmp_locale(SV* sv1, SV* sv2);
VK_EXPORT char* Vesk_sv_collxfrm(SV* sv, STRLEN* nxp);
VK_EXPORT void  Vesk_sv_inc(SV* sv);
VK_EXPORT void  Vesk_sv_dec(SV* sv);
VESK_EXTERN_C_END





/* ====================================================================== */
/* Formatted output engine                                                */
/* ====================================================================== */




/* ====================================================================== */
/* Constructors, mortals, references, coercions                           */
/* ====================================================================== */




