/* mathoms.cpp: the old entry points, kept so that extensions built against
 * earlier interfaces keep linking and working.
 *
 * Invariant: nothing here has behaviour of its own. A forwarder adds the
 * fixed arguments of the old interface and returns what the current
 * function returns; its failures are the callee's, with the callee's
 * messages. The old op body names run the body their op now shares, which
 * looks at VK_op's type exactly as when the op table calls it. The
 * interpreter never calls into this unit. */
#include "vesk.h"
#include "mathoms.h"

#include <cmath>

/* Set magic runs after appending as well as get magic before it. */
static constexpr I32 SV_OPT_MG_BOTH = SV_OPT_GMAGIC | SV_OPT_SMAGIC;

/* ====================================================================== */
/* Values                                                                 */
/* ====================================================================== */

void Vesk_ref(OP* o, I32 type) { (void)Vesk_doref(o, type, true); }
void Vesk_sv_unref(SV* sv) { Vesk_sv_unref_flags(sv, 0); }
void Vesk_sv_taint(SV* sv) { Vesk_sv_magic(sv, nullptr, VESK_MAGIC_taint, nullptr, 0); }
IV   Vesk_sv_2iv(SV* sv) { return Vesk_sv_2iv_flags(sv, SV_OPT_GMAGIC); }
UV   Vesk_sv_2uv(SV* sv) { return Vesk_sv_2uv_flags(sv, SV_OPT_GMAGIC); }
char* Vesk_sv_2pv(SV* sv, STRLEN* lp) { return Vesk_sv_2pv_flags(sv, lp, SV_OPT_GMAGIC); }
char* Vesk_sv_2pv_nolen(SV* sv) { return Vesk_sv_2pv_flags(sv, nullptr, SV_OPT_GMAGIC); }
char* Vesk_sv_2pvbyte_nolen(SV* sv) { return Vesk_sv_2pvbyte(sv, nullptr); }
char* Vesk_sv_2pvutf8_nolen(SV* sv) { return Vesk_sv_2pvutf8(sv, nullptr); }
void Vesk_sv_force_normal(SV* sv) { Vesk_sv_force_normal_flags(sv, 0); }

/* Get magic on the source, but a shared-key string is copied, never
 * shared: the old call predates sharing. */
void Vesk_sv_setsv(SV* dsv, SV* ssv) { Vesk_sv_setsv_flags(dsv, ssv, SV_OPT_GMAGIC); }

void Vesk_sv_catpvn(SV* dsv, const char* sstr, STRLEN len) {
    Vesk_sv_catpvn_flags(dsv, sstr, len, SV_OPT_GMAGIC);
}
void Vesk_sv_catpvn_mg(SV* dsv, const char* sstr, STRLEN len) {
    Vesk_sv_catpvn_flags(dsv, sstr, len, SV_OPT_MG_BOTH);
}
void Vesk_sv_catsv(SV* dsv, SV* ssv) { Vesk_sv_catsv_flags(dsv, ssv, SV_OPT_GMAGIC); }
void Vesk_sv_catsv_mg(SV* dsv, SV* ssv) { Vesk_sv_catsv_flags(dsv, ssv, SV_OPT_MG_BOTH); }

/* The cached forms as they stand; an unsigned integer is read through the
 * same slot. */
IV Vesk_sv_iv(SV* sv) { return SvIOK(sv) ? SvIVX(sv) : Vesk_sv_2iv_flags(sv, SV_OPT_GMAGIC); }
UV Vesk_sv_uv(SV* sv) { return SvIOK(sv) ? SvUVX(sv) : Vesk_sv_2uv_flags(sv, SV_OPT_GMAGIC); }
NV Vesk_sv_nv(SV* sv) { return SvNOK(sv) ? SvNVX(sv) : Vesk_sv_2nv(sv); }

static char* S_sv_pvn(SV* sv, STRLEN* lp, I32 flags) {
    if (SvPOK(sv)) {
        *lp = SvCUR(sv);
        return SvPVX(sv);
    }
    return Vesk_sv_2pv_flags(sv, lp, flags);
}

char* Vesk_sv_pvn(SV* sv, STRLEN* lp) { return S_sv_pvn(sv, lp, SV_OPT_GMAGIC); }
char* Vesk_sv_pvn_nomg(SV* sv, STRLEN* lp) { return S_sv_pvn(sv, lp, 0); }

char* Vesk_sv_pv(SV* sv) {
    return SvPOK(sv) ? SvPVX(sv) : Vesk_sv_2pv_flags(sv, nullptr, SV_OPT_GMAGIC);
}

char* Vesk_sv_pvn_force(SV* sv, STRLEN* lp) { return Vesk_sv_pvn_force_flags(sv, lp, SV_OPT_GMAGIC); }

char* Vesk_sv_pvbyte(SV* sv) {
    Vesk_sv_utf8_downgrade(sv, false);
    return Vesk_sv_pv(sv);
}

char* Vesk_sv_pvbyten(SV* sv, STRLEN* lp) {
    Vesk_sv_utf8_downgrade(sv, false);
    return Vesk_sv_pvn(sv, lp);
}

STRLEN Vesk_sv_utf8_upgrade(SV* sv) { return Vesk_sv_utf8_upgrade_flags_grow(sv, SV_OPT_GMAGIC, 0); }

char* Vesk_sv_pvutf8(SV* sv) {
    Vesk_sv_utf8_upgrade(sv);
    return Vesk_sv_pv(sv);
}

char* Vesk_sv_pvutf8n(SV* sv, STRLEN* lp) {
    Vesk_sv_utf8_upgrade(sv);
    return Vesk_sv_pvn(sv, lp);
}

void Vesk_sv_usepvn(SV* sv, char* ptr, STRLEN len) { Vesk_sv_usepvn_flags(sv, ptr, len, 0); }
void Vesk_sv_usepvn_mg(SV* sv, char* ptr, STRLEN len) {
    Vesk_sv_usepvn_flags(sv, ptr, len, SV_OPT_SMAGIC);
}

void Vesk_sv_insert(SV* bigstr, STRLEN offset, STRLEN len, const char* little, STRLEN littlelen) {
    Vesk_sv_insert_flags(bigstr, offset, len, little, littlelen, SV_OPT_GMAGIC);
}

/* Values are never shared between interpreters: there is nothing to lock. */
void Vesk_sv_nolocking(SV* sv) {}
void Vesk_sv_nounlocking(SV* sv) {}

AV* (Vesk_newAV)(void) { return (AV*)Vesk_newSV_type(SVt_PVAV); }
HV* (Vesk_newHV)(void) { return (HV*)Vesk_newSV_type(SVt_PVHV); }
IO* Vesk_newIO(void) { return (IO*)Vesk_newSV_type(SVt_PVIO); }

/* ====================================================================== */
/* Output and numbers                                                     */
/* ====================================================================== */

int Vesk_fprintf_nocontext(VeskIO* stream, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    const SSize_t n = VeskIO_vprintf(stream, fmt, ap);
    va_end(ap);
    return (int)n;
}

int Vesk_printf_nocontext(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    const SSize_t n = VeskIO_vprintf(Vesk_VeskIO_stdout(), fmt, ap);
    va_end(ap);
    return (int)n;
}

NV Vesk_huge(void) { return HUGE_VAL; }

/* ====================================================================== */
/* Globs and stashes                                                      */
/* ====================================================================== */

/* A glob's name written into the glob itself carries the "*" of its
 * string form; written anywhere else it does not. */
static const char* S_fullname_prefix(const SV* sv, const GV* gv) {
    return sv == (const SV*)gv ? "*" : "";
}

void Vesk_gv_fullname(SV* sv, const GV* gv) {
    Vesk_gv_fullname4(sv, gv, S_fullname_prefix(sv, gv), true);
}
void Vesk_gv_efullname(SV* sv, const GV* gv) {
    Vesk_gv_efullname4(sv, gv, S_fullname_prefix(sv, gv), true);
}
void Vesk_gv_fullname3(SV* sv, const GV* gv, const char* prefix) {
    Vesk_gv_fullname4(sv, gv, prefix, true);
}
void Vesk_gv_efullname3(SV* sv, const GV* gv, const char* prefix) {
    Vesk_gv_efullname4(sv, gv, prefix, true);
}

GV* Vesk_gv_fetchmethod(HV* stash, const char* name) {
    return Vesk_gv_fetchmethod_autoload(stash, name, true);
}

GV* Vesk_gv_SVadd(GV* gv) { return Vesk_gv_add_by_type(gv, SVt_NULL); }
GV* Vesk_gv_AVadd(GV* gv) { return Vesk_gv_add_by_type(gv, SVt_PVAV); }
GV* Vesk_gv_HVadd(GV* gv) { return Vesk_gv_add_by_type(gv, SVt_PVHV); }
GV* Vesk_gv_IOadd(GV* gv) { return Vesk_gv_add_by_type(gv, SVt_PVIO); }

/* ====================================================================== */
/* Hashes                                                                 */
/* ====================================================================== */

HE* Vesk_hv_iternext(HV* hv) { return Vesk_hv_iternext_flags(hv, 0); }
void Vesk_hv_magic(HV* hv, GV* gv, int how) { Vesk_sv_magic((SV*)hv, (SV*)gv, how, nullptr, 0); }

HE* Vesk_hv_store_ent(HV* hv, SV* keysv, SV* val, U32 hash) {
    return (HE*)Vesk_hv_common(hv, keysv, nullptr, 0, 0, HVa_STORE, val, hash);
}

bool Vesk_hv_exists_ent(HV* hv, SV* keysv, U32 hash) {
    return Vesk_hv_common(hv, keysv, nullptr, 0, 0, HVa_EXISTS, nullptr, hash) != nullptr;
}

HE* Vesk_hv_fetch_ent(HV* hv, SV* keysv, I32 lval, U32 hash) {
    return (HE*)Vesk_hv_common(hv, keysv, nullptr, 0, 0, lval ? HVa_LVALUE : 0, nullptr, hash);
}

SV* Vesk_hv_delete_ent(HV* hv, SV* keysv, I32 flags, U32 hash) {
    return (SV*)Vesk_hv_common(hv, keysv, nullptr, 0, 0, flags | HVa_DELETE, nullptr, hash);
}

SV** Vesk_hv_store_flags(HV* hv, const char* key, I32 klen, SV* val, U32 hash, int flags) {
    return (SV**)Vesk_hv_common(hv, nullptr, key, (STRLEN)klen, flags, HVa_STORE | HVa_VALSLOT, val,
                                hash);
}

/* The key-and-length forms take a negative length for a UTF-8 key, as
 * Vesk_hv_common_key_len does. */
SV** Vesk_hv_store(HV* hv, const char* key, I32 klen, SV* val, U32 hash) {
    return (SV**)Vesk_hv_common_key_len(hv, key, klen, HVa_STORE | HVa_VALSLOT, val, hash);
}

bool Vesk_hv_exists(HV* hv, const char* key, I32 klen) {
    return Vesk_hv_common_key_len(hv, key, klen, HVa_EXISTS, nullptr, 0) != nullptr;
}

SV** Vesk_hv_fetch(HV* hv, const char* key, I32 klen, I32 lval) {
    return (SV**)Vesk_hv_common_key_len(hv, key, klen, lval ? HVa_LVALUE | HVa_VALSLOT : HVa_VALSLOT,
                                        nullptr, 0);
}

SV* Vesk_hv_delete(HV* hv, const char* key, I32 klen, I32 flags) {
    return (SV*)Vesk_hv_common_key_len(hv, key, klen, flags | HVa_DELETE, nullptr, 0);
}

/* ====================================================================== */
/* Files, programs, locale, UTF-8, pack                                   */
/* ====================================================================== */

int Vesk_do_binmode(VeskIO* fp, int iotype, int mode) {
    return VeskIO_binmode(fp, iotype, mode, ":raw");
}

bool Vesk_do_aexec(SV* really, SV** mark, SV** sp) { return Vesk_do_aexec5(really, mark, sp, 0, false); }
bool Vesk_do_exec(const char* cmd) { return Vesk_do_exec3(cmd, 0, false); }
int Vesk_init_i18nl14n(int printwarn) { return Vesk_init_i18nl10n(printwarn); }

U8* Vesk_uvuni_to_utf8(U8* d, UV uv) { return Vesk_uvuni_to_utf8_flags(d, uv, 0); }

bool Vesk_is_utf8_string_loc(const U8* s, STRLEN len, const U8** ep) {
    return Vesk_is_utf8_string_loclen(s, len, ep, nullptr);
}

I32 Vesk_unpack_str(const char* pat, const char* patend, const char* s, const char* strbeg,
                    const char* strend, char** new_s, I32 ocnt, U32 flags) {
    return Vesk_unpackstring(pat, patend, s, strend, flags);
}

void Vesk_pack_cat(SV* cat, const char* pat, const char* patend, SV** beglist, SV** endlist,
                   SV*** next_in_list, U32 flags) {
    Vesk_packlist(cat, pat, patend, beglist, endlist);
}

/* ====================================================================== */
/* The save stack                                                         */
/* ====================================================================== */

/* Each item is restored at scope exit from a copy taken now; item 0 of
 * the old calling convention is not an item. */
void Vesk_save_list(SV** sarg, I32 maxsarg) {
    for (I32 i = 1; i <= maxsarg; i++) {
        SV* const copy = Vesk_newSV(0);
        Vesk_sv_setsv_flags(copy, sarg[i], SV_OPT_ASSIGN);
        Vesk_save_pushptrptr(sarg[i], copy, SAVEt_ITEM);
    }
}

/* ====================================================================== */
/* Old op body names                                                      */
/* ====================================================================== */

#define VESK_DEFINE_OLD_OP_BODY(old, shared) OP* old(void) { return shared(); }
VESK_OLD_OP_BODIES(VESK_DEFINE_OLD_OP_BODY)
#undef VESK_DEFINE_OLD_OP_BODY

/* The op table gives padany and mapstart the unimplemented-op body; their
 * old names die with the messages old callers knew. */
static constexpr int PADANY_OLD_LINE = 686;

OP* Vesk_pp_padany(void) { Vesk_die("NOT IMPL LINE %d", PADANY_OLD_LINE); }
OP* Vesk_pp_mapstart(void) { Vesk_die("panic: mapstart"); }
