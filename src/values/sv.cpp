/* sv.cpp: the scalar value.
 *
 * (unit overview: to be written with the value core)
 */
#include "vesk.h"

/* ====================================================================== */
/* Heads, bodies and arenas                                               */
/* ====================================================================== */




/* ====================================================================== */
/* Type upgrade and string buffers                                        */
/* ====================================================================== */




/* ====================================================================== */
/* Numeric values and conversions                                         */
/* ====================================================================== */




/* ====================================================================== */
/* String form, truth and UTF-8 form                                      */
/* ====================================================================== */




/* ====================================================================== */
/* Assignment and normalisation                                           */
/* ====================================================================== */




/* ====================================================================== */
/* Magic attachment and weak references                                   */
/* ====================================================================== */
/* Entries are attached at the head of the chain; the chain hangs off body
 * word 4, so a value is upgraded to SVt_PVMG before its first entry. A
 * weak reference does not count its referent; the referent lists it (in
 * its hash aux record, or in '<' magic) so that its death can clear it. */

/* The hook table of each built-in kind. Kinds whose hooks are not built
 * yet attach without a table and behave as plain markers. */
static const MGVTBL* S_vtbl_for(int how, bool* known) {
    *known = true;
    switch (how) {
    case VESK_MAGIC_backref:
        return &VK_vtbl_backref;
    case VESK_MAGIC_sv: case VESK_MAGIC_arylen: case VESK_MAGIC_rhash: case VESK_MAGIC_pos:
    case VESK_MAGIC_symtab: case VESK_MAGIC_arylen_p: case VESK_MAGIC_overload:
    case VESK_MAGIC_bm: case VESK_MAGIC_regdata: case VESK_MAGIC_env: case VESK_MAGIC_hints:
    case VESK_MAGIC_isa: case VESK_MAGIC_dbfile: case VESK_MAGIC_tied: case VESK_MAGIC_sig:
    case VESK_MAGIC_uvar: case VESK_MAGIC_vstring: case VESK_MAGIC_overload_elem:
    case VESK_MAGIC_overload_table: case VESK_MAGIC_regdatum: case VESK_MAGIC_envelem:
    case VESK_MAGIC_fm: case VESK_MAGIC_regex_global: case VESK_MAGIC_hintselem:
    case VESK_MAGIC_isaelem: case VESK_MAGIC_nkeys: case VESK_MAGIC_dbline:
    case VESK_MAGIC_collxfrm: case VESK_MAGIC_tiedelem: case VESK_MAGIC_tiedscalar:
    case VESK_MAGIC_qr: case VESK_MAGIC_sigelem: case VESK_MAGIC_taint: case VESK_MAGIC_vec:
    case VESK_MAGIC_utf8: case VESK_MAGIC_substr: case VESK_MAGIC_defelem: case VESK_MAGIC_ext:
        return nullptr;
    default:
        *known = false;
        return nullptr;
    }
}

/* Whether a glob's slots hold the value: such an object is not counted,
 * or the value and its glob would keep each other alive. */
static bool S_glob_holds(SV* obj, SV* sv) {
    return SvTYPE(obj) == SVt_PVGV && Vesk_gv_holds((GV*)obj, sv);
}

MAGIC* Vesk_sv_magicext(SV* sv, SV* obj, int how, const MGVTBL* vtbl, const char* name,
                        I32 namlen) {
    SvUPGRADE(sv, SVt_PVMG);
    MAGIC* const mg = (MAGIC*)Vesk_safesyscalloc(1, sizeof(MAGIC));
    mg->mg_moremagic = SvMAGIC(sv);
    SvMAGIC_set(sv, mg);
    if (!obj || obj == sv || how == VESK_MAGIC_arylen || how == VESK_MAGIC_symtab ||
        S_glob_holds(obj, sv)) {
        mg->mg_obj = obj;
    } else {
        mg->mg_obj = SvREFCNT_inc(obj);
        mg->mg_flags |= MGf_REFCOUNTED;
    }
    if (how == VESK_MAGIC_tiedscalar && SvTYPE(sv) == SVt_PVIO && obj && SvROK(obj) &&
        Vesk_io_of_glob_ref(obj) == (IO*)sv)
        Vesk_sv_rvweaken(obj);
    mg->mg_type = (char)how;
    mg->mg_len = namlen;
    if (name) {
        if (namlen > 0)
            mg->mg_ptr = Vesk_savepvn(name, namlen);
        else if (namlen == HEf_SVKEY)
            mg->mg_ptr = (char*)SvREFCNT_inc((SV*)name);
        else
            mg->mg_ptr = (char*)name;
    }
    mg->mg_virtual = (MGVTBL*)vtbl;
    Vesk_mg_magical(sv);
    if (SvGMAGICAL(sv))
        SvFLAGS(sv) &= ~(SVf_IOK | SVf_NOK | SVf_POK);
    return mg;
}

void Vesk_sv_magic(SV* sv, SV* obj, int how, const char* name, I32 namlen) {
    if (SvREADONLY(sv) && !(SvFAKE(sv) && SvTYPE(sv) < SVt_PVMG) && !Vesk_compiling_now() &&
        how != VESK_MAGIC_regex_global && how != VESK_MAGIC_bm && how != VESK_MAGIC_fm &&
        how != VESK_MAGIC_sv && how != VESK_MAGIC_backref)
        Vesk_croak("%s", "Modification of a read-only value attempted");
    if (SvMAGICAL(sv) || (how == VESK_MAGIC_taint && SvTYPE(sv) >= SVt_PVMG)) {
        if (MAGIC* mg = Vesk_mg_find(sv, how)) {
            if (how == VESK_MAGIC_taint) {
                mg->mg_len |= 1;
                SvFLAGS(sv) &= ~(SVf_IOK | SVf_NOK | SVf_POK);
            }
            return;
        }
    }
    bool known;
    const MGVTBL* const vtbl = S_vtbl_for(how, &known);
    if (!known)
        Vesk_croak("Don't know how to handle magic of type \\%o", how);
    Vesk_sv_magicext(sv, obj, how, vtbl, name, namlen);
    if (how == VESK_MAGIC_dbfile || how == VESK_MAGIC_ext)
        SvRMAGICAL_on(sv);
    else if (how == VESK_MAGIC_taint)
        SvMAGIC(sv)->mg_len = 1;
}

int Vesk_sv_unmagic(SV* sv, int type) {
    if (SvTYPE(sv) < SVt_PVMG || !SvMAGIC(sv))
        return 0;
    MAGIC** mgp = &SvMAGIC(sv);
    for (MAGIC* mg = *mgp; mg; mg = *mgp) {
        if (mg->mg_type != (char)type) {
            mgp = &mg->mg_moremagic;
            continue;
        }
        *mgp = mg->mg_moremagic;
        const MGVTBL* const vtbl = mg->mg_virtual;
        if (vtbl && vtbl->svt_free)
            vtbl->svt_free(sv, mg);
        if (mg->mg_ptr && type != VESK_MAGIC_regex_global) {
            if (mg->mg_len > 0 || type == VESK_MAGIC_utf8)
                Vesk_safesysfree(mg->mg_ptr);
            else if (mg->mg_len == HEf_SVKEY)
                SvREFCNT_dec((SV*)mg->mg_ptr);
        }
        if (mg->mg_flags & MGf_REFCOUNTED)
            SvREFCNT_dec(mg->mg_obj);
        Vesk_safesysfree(mg);
    }
    if (!SvMAGIC(sv)) {
        SvMAGICAL_off(sv);
        SvFLAGS(sv) |= (SvFLAGS(sv) & (SVp_IOK | SVp_NOK | SVp_POK)) >> 4;
    } else if (SvMAGICAL(sv)) {
        Vesk_mg_magical(sv);
    }
    return 0;
}

SV* Vesk_sv_rvweaken(SV* sv) {
    SV* const target = SvTYPE(sv) == SVt_BIND && SvRV(sv) ? SvRV(sv) : sv;
    if (!SvOK(target))
        return sv;
    if (!SvROK(sv))
        Vesk_croak("Can't weaken a nonreference");
    if (SvWEAKREF(sv)) {
        Vesk_ck_warner(12, "Reference is already weak");
        return sv;
    }
    SV* const referent = SvRV(sv);
    Vesk_sv_add_backref(referent, sv);
    SvWEAKREF_on(sv);
    SvREFCNT_dec(referent);
    return sv;
}

static AV* S_new_backref_array() {
    AV* const av = (AV*)Vesk_newSV_type(SVt_PVAV);
    AvREAL_off(av);
    return av;
}

void Vesk_sv_add_backref(SV* tsv, SV* sv) {
    AV* av;
    if (SvTYPE(tsv) == SVt_PVHV) {
        AV** const avp = Vesk_hv_backreferences_p((HV*)tsv);
        av = *avp;
        if (!av) {
            MAGIC* const mg = SvMAGICAL(tsv) ? Vesk_mg_find(tsv, VESK_MAGIC_backref) : nullptr;
            if (mg) {
                /* Move the magic's list into the aux record, without the
                 * removal releasing it or running its free hook. */
                av = (AV*)mg->mg_obj;
                mg->mg_obj = nullptr;
                mg->mg_virtual = nullptr;
                mg->mg_flags &= ~MGf_REFCOUNTED;
                Vesk_sv_unmagic(tsv, VESK_MAGIC_backref);
            } else {
                av = S_new_backref_array();
                SvREFCNT(av) = 2;
            }
            *Vesk_hv_backreferences_p((HV*)tsv) = av;
        }
    } else {
        MAGIC* const mg = SvMAGICAL(tsv) ? Vesk_mg_find(tsv, VESK_MAGIC_backref) : nullptr;
        if (mg) {
            av = (AV*)mg->mg_obj;
        } else {
            av = S_new_backref_array();
            Vesk_sv_magic(tsv, (SV*)av, VESK_MAGIC_backref, nullptr, 0);
        }
    }
    if (AvFILLp(av) >= AvMAX(av))
        Vesk_av_extend(av, (I32)(AvFILLp(av) + 1));
    AvARRAY(av)[++AvFILLp(av)] = sv;
}

void Vesk_sv_del_backref(SV* tsv, SV* sv) {
    AV* av = nullptr;
    if (SvTYPE(tsv) == SVt_PVHV && HvHAS_AUX((HV*)tsv))
        av = *Vesk_hv_backreferences_p((HV*)tsv);
    if (!av) {
        MAGIC* const mg = SvMAGICAL(tsv) ? Vesk_mg_find(tsv, VESK_MAGIC_backref) : nullptr;
        if (mg)
            av = (AV*)mg->mg_obj;
    }
    if (!av)
        Vesk_croak("panic: del_backref");
    SV** const ary = AvARRAY(av);
    for (I64 i = AvFILLp(av); i >= 0; i--) {
        if (ary[i] != sv)
            continue;
        const I64 fill = AvFILLp(av);
        if (i != fill)
            ary[i] = ary[fill];
        ary[fill] = nullptr;
        AvFILLp(av)--;
    }
}

int Vesk_sv_kill_backrefs(SV* sv, AV* av) {
    SV** const ary = AvARRAY(av);
    for (I64 i = 0; ary && i <= AvFILLp(av); i++) {
        SV* const referrer = ary[i];
        if (!referrer)
            continue;
        if (SvWEAKREF(referrer)) {
            SvRV_set(referrer, nullptr);
            SvOK_off(referrer);
            SvWEAKREF_off(referrer);
            if (SvSMAGICAL(referrer))
                Vesk_mg_set(referrer);
        } else if (SvTYPE(referrer) == SVt_PVGV || SvTYPE(referrer) == SVt_PVLV) {
            GvSTASH(referrer) = nullptr;
        } else {
            Vesk_croak("panic: magic_killbackrefs (flags=%lx)", (unsigned long)SvFLAGS(referrer));
        }
        ary[i] = nullptr;
    }
    SvREFCNT_dec((SV*)av);
    return 0;
}




/* ====================================================================== */
/* Reference counts and destruction                                       */
/* ====================================================================== */




/* ====================================================================== */
/* String setting, chopping and appending                                 */
/* ====================================================================== */




/* ====================================================================== */
/* Lengths and UTF-8 position caches                                      */
/* ====================================================================== */




/* ====================================================================== */
/* Comparison, collation and increment                                    */
/* ====================================================================== */




/* ====================================================================== */
/* Constructors, mortals, references and blessing                         */
/* ====================================================================== */




/* ====================================================================== */
/* Formatted output engine                                                */
/* ====================================================================== */




/* ====================================================================== */
/* Coercions, truth and reset                                             */
/* ====================================================================== */




