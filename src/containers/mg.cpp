/* mg.cpp: magic dispatch and the per-type hooks.
 *
 * A magical value's hooks run with the value's magic bits and read-only
 * flag switched off, so that a hook reads and writes the value directly
 * without triggering itself again; the bits are restored (or recomputed,
 * when a hook changed the chain) afterwards. Hooks may add or remove
 * entries while a walk is under way: every walk reads the next entry
 * before calling a hook.
 *
 * Invariant: SVs_GMG, SVs_SMG and SVs_RMG always describe the chain as
 * Vesk_mg_magical computes it, except while a dispatch has them off. */
#include "vesk.h"

#include <unordered_set>

#include <cstdlib>

/* ====================================================================== */
/* Switching magic off around a dispatch                                  */
/* ====================================================================== */

namespace {

/* The value's magic state saved for the length of one dispatch. The
 * record lives on the C++ stack and restores in its destructor, so a hook
 * that dies still leaves the flags as they were. */
struct magic_save_record {
    SV*  sv;
    U32  mgs_flags;      /* the magic bits it had; 0: recompute at restore */
    bool mgs_readonly;

    explicit magic_save_record(SV* value) : sv(value) {
        /* Only scalars can be shared-key strings: on a hash the same two
         * bits mean restricted and rehashed. */
        if (SvTYPE(sv) < SVt_PVAV && SvIsCOW_shared_hash(sv))
            Vesk_sv_force_normal_flags(sv, 0);
        mgs_flags = SvMAGICAL(sv);
        mgs_readonly = SvREADONLY(sv) != 0;
        SvFLAGS(sv) &= ~(SVs_MAGICAL | SVf_READONLY);
        if (!(SvFLAGS(sv) & (SVf_IOK | SVf_NOK | SVf_POK)))
            SvFLAGS(sv) |= (SvFLAGS(sv) & (SVp_IOK | SVp_NOK | SVp_POK)) >> 4;
    }
    magic_save_record(const magic_save_record&) = delete;
    magic_save_record& operator=(const magic_save_record&) = delete;

    ~magic_save_record() {
        if (SvTYPE(sv) >= SVt_PVMG && SvMAGIC(sv)) {
            if (mgs_readonly)
                SvREADONLY_on(sv);
            if (mgs_flags)
                SvFLAGS(sv) |= mgs_flags;
            else
                Vesk_mg_magical(sv);
            if (SvGMAGICAL(sv)) {
                /* A value with get magic keeps only private forms. */
                const U32 pub = SvFLAGS(sv) & (SVf_IOK | SVf_NOK | SVf_POK);
                SvFLAGS(sv) &= ~(SVf_IOK | SVf_NOK | SVf_POK | SVp_IOK | SVp_NOK | SVp_POK);
                SvFLAGS(sv) |= pub << 4;
            }
        }
    }
};

} // namespace

/* ====================================================================== */
/* Dispatch                                                               */
/* ====================================================================== */

/* The chain of a value, or none for a type below SVt_PVMG (it has no
 * magic word in its body). */
static inline MAGIC* S_chain(const SV* sv) {
    return SvTYPE(sv) >= SVt_PVMG ? SvMAGIC(sv) : nullptr;
}

static bool S_is_container_magic(const MAGIC* mg);

MAGIC* Vesk_mg_find(const SV* sv, int type) {
    if (!sv || SvTYPE(sv) < SVt_PVMG)
        return nullptr;
    for (MAGIC* mg = S_chain(sv); mg; mg = mg->mg_moremagic)
        if (mg->mg_type == (char)type)
            return mg;
    return nullptr;
}

void Vesk_mg_magical(SV* sv) {
    SvMAGICAL_off(sv);
    MAGIC* mg = S_chain(sv);
    if (!mg)
        return;
    for (; mg; mg = mg->mg_moremagic) {
        const MGVTBL* const vtbl = mg->mg_virtual;
        if (!vtbl)
            continue;
        if (vtbl->svt_get && !(mg->mg_flags & MGf_GSKIP))
            SvGMAGICAL_on(sv);
        if (vtbl->svt_set)
            SvSMAGICAL_on(sv);
        if (vtbl->svt_clear)
            SvRMAGICAL_on(sv);
    }
    if (!(SvFLAGS(sv) & (SVs_GMG | SVs_SMG)))
        SvRMAGICAL_on(sv);
}

int Vesk_mg_get(SV* sv) {
    const bool was_temp = SvTEMP(sv) != 0;
    Vesk_sv_2mortal(SvREFCNT_inc(sv));
    if (!was_temp)
        SvTEMP_off(sv);
    {
        magic_save_record save(sv);
        MAGIC* head = SvMAGIC(sv);
        MAGIC* mg = head;
        MAGIC* resume = nullptr;  /* where the old walk goes on after new entries */
        MAGIC* stop = nullptr;    /* the old head: the end of the new entries */
        while (mg) {
            MAGIC* const next = mg->mg_moremagic;
            const MGVTBL* const vtbl = mg->mg_virtual;
            if (!(mg->mg_flags & MGf_GSKIP) && vtbl && vtbl->svt_get) {
                vtbl->svt_get(sv, mg);
                if (!SvMAGIC(sv)) {
                    save.mgs_flags = 0;
                    break;
                }
                if (mg->mg_flags & MGf_GSKIP)
                    save.mgs_flags = 0;
            }
            mg = next;
            if (stop && mg == stop) {
                mg = resume;
                resume = stop = nullptr;
            }
            if (SvMAGIC(sv) != head) {
                /* A hook added entries at the head: run them now, then go
                 * on where the walk was. */
                save.mgs_flags = 0;
                if (!stop) {
                    resume = mg;
                    stop = head;
                }
                mg = head = SvMAGIC(sv);
            }
        }
    }
    if (SvREFCNT(sv) == 1)
        SvOK_off(sv);
    return 0;
}

int Vesk_mg_set(SV* sv) {
    magic_save_record save(sv);
    for (MAGIC* mg = S_chain(sv); mg;) {
        MAGIC* const next = mg->mg_moremagic;
        const MGVTBL* const vtbl = mg->mg_virtual;
        if (mg->mg_flags & MGf_GSKIP) {
            mg->mg_flags &= ~MGf_GSKIP;
            save.mgs_flags = 0;
        }
        if (VK_localizing == 2 && !S_is_container_magic(mg)) {
            mg = next;
            continue;
        }
        if (vtbl && vtbl->svt_set)
            vtbl->svt_set(sv, mg);
        mg = next;
    }
    return 0;
}

U32 Vesk_mg_length(SV* sv) {
    for (MAGIC* mg = S_chain(sv); mg; mg = mg->mg_moremagic) {
        const MGVTBL* const vtbl = mg->mg_virtual;
        if (vtbl && vtbl->svt_len) {
            magic_save_record save(sv);
            return vtbl->svt_len(sv, mg);
        }
    }
    STRLEN len;
    const char* const p = SvPOK(sv) ? (len = SvCUR(sv), SvPVX(sv))
                                    : Vesk_sv_2pv_flags(sv, &len, SV_OPT_GMAGIC | SV_OPT_CONST_RETURN);
    if (SvUTF8(sv) && !(VK_curcop && (CopHINTS(VK_curcop) & HINT_BYTES)))
        return (U32)Vesk_utf8_length((const U8*)p, (const U8*)p + len);
    return (U32)len;
}

I32 Vesk_mg_size(SV* sv) {
    for (MAGIC* mg = S_chain(sv); mg; mg = mg->mg_moremagic) {
        const MGVTBL* const vtbl = mg->mg_virtual;
        if (vtbl && vtbl->svt_len) {
            magic_save_record save(sv);
            return (I32)vtbl->svt_len(sv, mg);
        }
    }
    if (SvTYPE(sv) == SVt_PVAV)
        return (I32)AvFILLp((AV*)sv);
    Vesk_croak("Size magic not implemented");
}

int Vesk_mg_clear(SV* sv) {
    magic_save_record save(sv);
    for (MAGIC* mg = S_chain(sv); mg;) {
        MAGIC* const next = mg->mg_moremagic;
        const MGVTBL* const vtbl = mg->mg_virtual;
        if (vtbl && vtbl->svt_clear)
            vtbl->svt_clear(sv, mg);
        mg = next;
    }
    return 0;
}

static inline bool S_is_upper(char c) { return c >= 'A' && c <= 'Z'; }

int Vesk_mg_copy(SV* sv, SV* nsv, const char* key, I32 klen) {
    int count = 0;
    for (MAGIC* mg = S_chain(sv); mg; mg = mg->mg_moremagic) {
        const MGVTBL* const vtbl = mg->mg_virtual;
        if ((mg->mg_flags & MGf_COPY) && vtbl && vtbl->svt_copy) {
            count += vtbl->svt_copy(sv, mg, nsv, key, klen);
            continue;
        }
        const char type = mg->mg_type;
        if (!S_is_upper(type) || type == VESK_MAGIC_uvar)
            continue;
        SV* obj;
        if (type == VESK_MAGIC_tied)
            obj = mg->mg_obj ? mg->mg_obj : Vesk_sv_2mortal(Vesk_newRV(sv));
        else if (type == VESK_MAGIC_regdata && mg->mg_obj)
            obj = sv;
        else
            obj = mg->mg_obj;
        Vesk_sv_magic(nsv, obj, type + ('a' - 'A'), key, klen);
        count++;
    }
    return count;
}

/* Container magic travels with a localised value and keeps running while
 * a local value is restored. */
static bool S_is_container_magic(const MAGIC* mg) {
    switch (mg->mg_type) {
    case VESK_MAGIC_sv: case VESK_MAGIC_overload: case VESK_MAGIC_regdata: case VESK_MAGIC_env:
    case VESK_MAGIC_hints: case VESK_MAGIC_isa: case VESK_MAGIC_dbfile: case VESK_MAGIC_shared:
    case VESK_MAGIC_tied: case VESK_MAGIC_sig: case VESK_MAGIC_uvar: case VESK_MAGIC_ext:
    case VESK_MAGIC_overload_elem: case VESK_MAGIC_overload_table: case VESK_MAGIC_regdatum:
    case VESK_MAGIC_envelem: case VESK_MAGIC_hintselem: case VESK_MAGIC_isaelem:
    case VESK_MAGIC_dbline: case VESK_MAGIC_shared_scalar: case VESK_MAGIC_tiedelem:
    case VESK_MAGIC_tiedscalar: case VESK_MAGIC_sigelem: case VESK_MAGIC_uvar_elem:
        return true;
    default:
        return false;
    }
}

void Vesk_mg_localize(SV* sv, SV* nsv, bool setmagic) {
    for (MAGIC* mg = S_chain(sv); mg; mg = mg->mg_moremagic) {
        if (!S_is_container_magic(mg))
            continue;
        const MGVTBL* const vtbl = mg->mg_virtual;
        if ((mg->mg_flags & MGf_LOCAL) && vtbl && vtbl->svt_local) {
            vtbl->svt_local(nsv, mg);
        } else {
            Vesk_sv_magicext(nsv, mg->mg_obj, mg->mg_type, vtbl, mg->mg_ptr, mg->mg_len);
        }
        SvFLAGS(nsv) |= SvREADONLY(sv);
    }
    if (S_chain(nsv)) {
        SvFLAGS(nsv) |= SvMAGICAL(sv);
        if (setmagic) {
            VK_localizing = 1;
            if (SvSMAGICAL(nsv))
                Vesk_mg_set(nsv);
            VK_localizing = 0;
        }
    }
}

int Vesk_mg_free(SV* sv) {
    if (SvTYPE(sv) < SVt_PVMG)
        return 0;
    MAGIC* mg = SvMAGIC(sv);
    while (mg) {
        MAGIC* const next = mg->mg_moremagic;
        const MGVTBL* const vtbl = mg->mg_virtual;
        if (vtbl && vtbl->svt_free)
            vtbl->svt_free(sv, mg);
        if (mg->mg_ptr && mg->mg_type != VESK_MAGIC_regex_global) {
            if (mg->mg_len > 0 || mg->mg_type == VESK_MAGIC_utf8)
                Vesk_safesysfree(mg->mg_ptr);
            else if (mg->mg_len == HEf_SVKEY)
                SvREFCNT_dec((SV*)mg->mg_ptr);
        }
        if (mg->mg_flags & MGf_REFCOUNTED)
            SvREFCNT_dec(mg->mg_obj);
        Vesk_safesysfree(mg);
        SvMAGIC_set(sv, next);
        mg = next;
    }
    SvMAGIC_set(sv, nullptr);
    SvMAGICAL_off(sv);
    return 0;
}

/* ====================================================================== */
/* Per-type hooks                                                         */
/* ====================================================================== */

int Vesk_magic_getuvar(SV* sv, MAGIC* mg) {
    const struct ufuncs* const uf = (const struct ufuncs*)mg->mg_ptr;
    if (uf && uf->uf_val)
        uf->uf_val(uf->uf_index, sv);
    return 0;
}

int Vesk_magic_setuvar(SV* sv, MAGIC* mg) {
    const struct ufuncs* const uf = (const struct ufuncs*)mg->mg_ptr;
    if (uf && uf->uf_set)
        uf->uf_set(uf->uf_index, sv);
    return 0;
}

int Vesk_magic_gettaint(SV* sv, MAGIC* mg) {
    if (VK_localizing != 1 && (mg->mg_len & 1))
        VK_tainted = true;
    return 0;
}

int Vesk_magic_settaint(SV* sv, MAGIC* mg) {
    if (VK_tainted)
        mg->mg_len |= 1;
    else
        mg->mg_len &= ~1;
    return 0;
}

int Vesk_magic_setmglob(SV* sv, MAGIC* mg) {
    mg->mg_len = -1;
    if (!isGV_with_GP(sv))
        SvFLAGS(sv) &= ~SVp_SCREAM;
    return 0;
}

int Vesk_magic_setregexp(SV* sv, MAGIC* mg) {
    const char type = mg->mg_type;
    if (type == VESK_MAGIC_bm)
        SvFLAGS(sv) &= ~(SVpbm_TAIL | SVpbm_VALID);
    else if (type == VESK_MAGIC_fm)
        SvFLAGS(sv) &= ~SVpfm_COMPILED;
    Vesk_sv_unmagic(sv, type);
    return 0;
}

int Vesk_magic_setcollxfrm(SV* sv, MAGIC* mg) {
    if (mg->mg_ptr) {
        Vesk_safesysfree(mg->mg_ptr);
        mg->mg_ptr = nullptr;
        mg->mg_len = -1;
    }
    return 0;
}

int Vesk_magic_setutf8(SV* sv, MAGIC* mg) {
    Vesk_safesysfree(mg->mg_ptr);
    mg->mg_ptr = nullptr;
    mg->mg_len = -1;
    return 0;
}

/* ---- Lvalue proxies ------------------------------------------------- */

/* Hint bit: the statement sets the array base ("$[" in its hints chain). */
static constexpr U32 HINT_ARYBASE = 0x10;

static IV S_array_base() {
    if (!VK_curcop || !(CopHINTS(VK_curcop) & HINT_ARYBASE))
        return 0;
    SV* const base = Vesk_refcounted_he_fetch(VK_curcop->hints_hash, nullptr, "$[", 2, 0, 0);
    if (base == &VK_sv_placeholder)
        return 0;
    return SvIV(base);
}

static inline bool S_is_text(SV* sv) {
    return SvUTF8(sv) && !(VK_curcop && (CopHINTS(VK_curcop) & HINT_BYTES));
}

static inline IV S_iv_of(SV* sv) { return SvIOK(sv) ? SvIVX(sv) : Vesk_sv_2iv_flags(sv, SV_OPT_GMAGIC); }

int Vesk_magic_getarylen(SV* sv, MAGIC* mg) {
    AV* const av = (AV*)mg->mg_obj;
    if (av) {
        const IV last = SvRMAGICAL(av) ? Vesk_mg_size((SV*)av) : (IV)AvFILLp(av);
        Vesk_sv_setiv(sv, last + S_array_base());
    } else {
        SvOK_off(sv);
    }
    return 0;
}

int Vesk_magic_setarylen(SV* sv, MAGIC* mg) {
    AV* const av = (AV*)mg->mg_obj;
    if (av)
        Vesk_av_fill(av, (I32)(S_iv_of(sv) - S_array_base()));
    else
        Vesk_ck_warner(12, "Attempt to set length of freed array");
    return 0;
}

static MAGIC* S_find_mglob(SV* targ) {
    return (targ && SvTYPE(targ) >= SVt_PVMG && SvMAGIC(targ))
               ? Vesk_mg_find(targ, VESK_MAGIC_regex_global)
               : nullptr;
}

int Vesk_magic_getpos(SV* sv, MAGIC* mg) {
    SV* const targ = LvTARG(sv);
    MAGIC* const found = S_find_mglob(targ);
    if (found && found->mg_len >= 0) {
        I32 pos = found->mg_len;
        if (S_is_text(targ))
            Vesk_sv_pos_b2u(targ, &pos);
        Vesk_sv_setiv(sv, pos + S_array_base());
        return 0;
    }
    SvOK_off(sv);
    return 0;
}

int Vesk_magic_setpos(SV* sv, MAGIC* mg) {
    SV* const targ = LvTARG(sv);
    MAGIC* found = S_find_mglob(targ);
    if (!found) {
        if (!SvOK(sv))
            return 0;
        found = Vesk_sv_magicext(targ, nullptr, VESK_MAGIC_regex_global, &VK_vtbl_mglob,
                                 nullptr, 0);
    } else if (!SvOK(sv)) {
        found->mg_len = -1;
        return 0;
    }
    STRLEN len = SvPOK(targ) ? SvCUR(targ) : Vesk_sv_len(targ);
    I64 pos = S_iv_of(sv) - S_array_base();
    STRLEN ulen = 0;
    if (S_is_text(targ)) {
        ulen = Vesk_sv_len_utf8(targ);
        if (ulen)
            len = ulen;
    }
    if (pos < 0) {
        pos += (I64)len;
        if (pos < 0)
            pos = 0;
    } else if (pos > (I64)len) {
        pos = (I64)len;
    }
    I32 p32 = (I32)pos;
    if (ulen)
        Vesk_sv_pos_u2b(targ, &p32, nullptr);
    found->mg_len = p32;
    found->mg_flags &= ~MGf_MINMATCH;
    return 0;
}

int Vesk_magic_getsubstr(SV* sv, MAGIC* mg) {
    SV* const targ = LvTARG(sv);
    STRLEN len;
    const char* const p = SvPV_flags_const(targ, len, SV_OPT_GMAGIC);
    STRLEN offset = LvTARGOFF(sv);
    STRLEN rem = LvTARGLEN(sv);
    if (SvUTF8(targ))
        offset = Vesk_sv_pos_u2b_flags(targ, offset, &rem, SV_OPT_CONST_RETURN);
    if (offset > len)
        offset = len;
    if (rem > len - offset)
        rem = len - offset;
    Vesk_sv_setpvn(sv, p + offset, rem);
    if (SvUTF8(targ))
        SvUTF8_on(sv);
    return 0;
}

int Vesk_magic_setsubstr(SV* sv, MAGIC* mg) {
    SV* const targ = LvTARG(sv);
    STRLEN len;
    const char* const p = SvPV_flags_const(sv, len, SV_OPT_GMAGIC);
    STRLEN offset = LvTARGOFF(sv);
    STRLEN tlen = LvTARGLEN(sv);
    if (S_is_text(sv)) {
        Vesk_sv_utf8_upgrade_flags_grow(targ, SV_OPT_GMAGIC, 0);
        offset = Vesk_sv_pos_u2b_flags(targ, offset, &tlen, 0);
        Vesk_sv_insert_flags(targ, offset, tlen, p, len, SV_OPT_GMAGIC);
        LvTARGLEN(sv) = Vesk_sv_len_utf8(sv);
        SvUTF8_on(targ);
    } else if (targ && SvUTF8(targ)) {
        offset = Vesk_sv_pos_u2b_flags(targ, offset, &tlen, 0);
        LvTARGLEN(sv) = len;
        STRLEN ulen = len;
        U8* const utf8 = Vesk_bytes_to_utf8((const U8*)p, &ulen);
        Vesk_sv_insert_flags(targ, offset, tlen, (const char*)utf8, ulen, SV_OPT_GMAGIC);
        Vesk_safesysfree(utf8);
    } else {
        Vesk_sv_insert_flags(targ, offset, tlen, p, len, SV_OPT_GMAGIC);
        LvTARGLEN(sv) = len;
    }
    return 0;
}

int Vesk_magic_getvec(SV* sv, MAGIC* mg) {
    SV* const targ = LvTARG(sv);
    if (!targ) {
        SvOK_off(sv);
        return 0;
    }
    Vesk_sv_setuv(sv, Vesk_do_vecget(targ, (I32)LvTARGOFF(sv), (I32)LvTARGLEN(sv)));
    return 0;
}

int Vesk_magic_setvec(SV* sv, MAGIC* mg) {
    Vesk_do_vecset(sv);
    return 0;
}

int Vesk_magic_getdefelem(SV* sv, MAGIC* mg) {
    SV* targ = nullptr;
    if (LvTARGLEN(sv)) {
        if (mg->mg_obj) {
            HE* const he = (HE*)Vesk_hv_common((HV*)LvTARG(sv), mg->mg_obj, nullptr, 0, 0, 0,
                                               nullptr, 0);
            if (he)
                targ = HeVAL(he);
        } else {
            AV* const av = (AV*)LvTARG(sv);
            const I64 off = (I64)LvTARGOFF(sv);
            const I64 last = SvRMAGICAL(av) ? Vesk_mg_size((SV*)av) : (I64)AvFILLp(av);
            if (off >= 0 && off <= last)
                targ = AvARRAY(av)[off];
        }
        if (targ && targ != &VK_sv_undef) {
            /* Somebody else created the element: point at it from now on. */
            SvREFCNT_inc(targ);
            SvREFCNT_dec(LvTARG(sv));
            LvTARG(sv) = targ;
            LvTARGLEN(sv) = 0;
            SvREFCNT_dec(mg->mg_obj);
            mg->mg_obj = nullptr;
            mg->mg_flags &= ~MGf_REFCOUNTED;
        }
    } else {
        targ = LvTARG(sv);
    }
    Vesk_sv_setsv_flags(sv, targ ? targ : &VK_sv_undef, SV_OPT_ASSIGN);
    return 0;
}

int Vesk_magic_setdefelem(SV* sv, MAGIC* mg) {
    if (LvTARGLEN(sv))
        Vesk_vivify_defelem(sv);
    if (LvTARG(sv)) {
        Vesk_sv_setsv_flags(LvTARG(sv), sv, SV_OPT_ASSIGN);
        if (SvSMAGICAL(LvTARG(sv)))
            Vesk_mg_set(LvTARG(sv));
    }
    return 0;
}

void Vesk_vivify_defelem(SV* sv) {
    MAGIC* const mg = Vesk_mg_find(sv, VESK_MAGIC_defelem);
    if (!LvTARGLEN(sv) || !mg)
        return;
    SV* value = nullptr;
    if (mg->mg_obj) {
        HE* const he = (HE*)Vesk_hv_common((HV*)LvTARG(sv), mg->mg_obj, nullptr, 0, 0,
                                           HVa_LVALUE, nullptr, 0);
        value = he ? HeVAL(he) : nullptr;
        if (!value || value == &VK_sv_undef)
            Vesk_croak("Modification of non-creatable hash value attempted, subscript \"%-p\"",
                       mg->mg_obj);
    } else {
        AV* const av = (AV*)LvTARG(sv);
        const I32 off = (I32)LvTARGOFF(sv);
        const I64 last = SvRMAGICAL(av) ? Vesk_mg_size((SV*)av) : (I64)AvFILLp(av);
        if ((I32)LvTARGLEN(sv) < 0 && (I64)off > last) {
            /* The array cannot grow there: the element stays absent. */
            SvREFCNT_dec(LvTARG(sv));
            LvTARG(sv) = nullptr;
            return;
        }
        SV** const svp = Vesk_av_fetch(av, off, 1);
        value = svp ? *svp : nullptr;
        if (!value || value == &VK_sv_undef)
            Vesk_croak("Modification of non-creatable array value attempted, subscript %d", (int)off);
    }
    SvREFCNT_inc(value);
    SvREFCNT_dec(LvTARG(sv));
    LvTARG(sv) = value;
    LvTARGLEN(sv) = 0;
    SvREFCNT_dec(mg->mg_obj);
    mg->mg_obj = nullptr;
    mg->mg_flags &= ~MGf_REFCOUNTED;
}

/* ---- Breakpoints ---------------------------------------------------- */

static bool S_truth(SV* sv) {
    if (SvPOK(sv)) {
        const STRLEN cur = SvCUR(sv);
        return cur > 1 || (cur == 1 && *SvPVX(sv) != '0');
    }
    if (SvIOK(sv))
        return SvIVX(sv) != 0;
    if (SvNOK(sv))
        return SvNVX(sv) != 0.0;
    return Vesk_sv_2bool(sv);
}

/* Statement ops whose addresses the compiler stored in a file's line
 * array for the debugger; breakpoints may be set only on these. */
static std::unordered_set<const OP*>* S_live_cops;

void Vesk_dbline_register_cop(const OP* o) {
    if (!S_live_cops)
        S_live_cops = new std::unordered_set<const OP*>();
    S_live_cops->insert(o);
}

void Vesk_dbline_forget_cop(const OP* o) {
    if (S_live_cops)
        S_live_cops->erase(o);
}

bool Vesk_dbline_is_live_cop(const OP* o) {
    return S_live_cops && S_live_cops->count(o) != 0;
}

int Vesk_magic_setdbline(SV* sv, MAGIC* mg) {
    const bool on = S_truth(sv);
    const char* key;
    if (mg->mg_len == HEf_SVKEY) {
        SV* const ksv = (SV*)mg->mg_ptr;
        key = SvPOK(ksv) ? SvPVX(ksv) : Vesk_sv_2pv_flags(ksv, nullptr, SV_OPT_GMAGIC);
    } else {
        key = mg->mg_ptr;
    }
    const int line = atoi(key);
    if (!VK_DBline || !GvGP(VK_DBline) || !GvAV(VK_DBline))
        return 0;
    SV** const svp = Vesk_av_fetch(GvAV(VK_DBline), line, 0);
    if (svp && SvIOKp(*svp)) {
        /* The line array is writable by scripts: only an address that is
         * one of our live statement ops may be touched. */
        OP* const o = reinterpret_cast<OP*>(SvIVX(*svp));
        if (o && Vesk_dbline_is_live_cop(o)) {
            if (on)
                o->flags |= OPf_SPECIAL;
            else
                o->flags &= ~OPf_SPECIAL;
        }
    }
    return 0;
}

int Vesk_magic_freearylen_p(SV* sv, MAGIC* mg) {
    if (VK_in_clean_all || !mg->mg_obj)
        return 0;
    MAGIC* const arylen = Vesk_mg_find(mg->mg_obj, VESK_MAGIC_arylen);
    if (arylen)
        arylen->mg_obj = nullptr;
    return 0;
}

int Vesk_magic_killbackrefs(SV* sv, MAGIC* mg) {
    return Vesk_sv_kill_backrefs(sv, (AV*)mg->mg_obj);
}

/* Hook tables, in the order get, set, len, clear, free, copy, dup, local. */
MGVTBL VK_vtbl_uvar = {Vesk_magic_getuvar, Vesk_magic_setuvar, nullptr, nullptr, nullptr,
                       nullptr, nullptr, nullptr};
MGVTBL VK_vtbl_taint = {Vesk_magic_gettaint, Vesk_magic_settaint, nullptr, nullptr, nullptr,
                        nullptr, nullptr, nullptr};
MGVTBL VK_vtbl_mglob = {nullptr, Vesk_magic_setmglob, nullptr, nullptr, nullptr,
                        nullptr, nullptr, nullptr};
MGVTBL VK_vtbl_regexp = {nullptr, Vesk_magic_setregexp, nullptr, nullptr, nullptr,
                         nullptr, nullptr, nullptr};
MGVTBL VK_vtbl_bm = {nullptr, Vesk_magic_setregexp, nullptr, nullptr, nullptr,
                     nullptr, nullptr, nullptr};
MGVTBL VK_vtbl_fm = {nullptr, Vesk_magic_setregexp, nullptr, nullptr, nullptr,
                     nullptr, nullptr, nullptr};
MGVTBL VK_vtbl_collxfrm = {nullptr, Vesk_magic_setcollxfrm, nullptr, nullptr, nullptr,
                           nullptr, nullptr, nullptr};
MGVTBL VK_vtbl_utf8 = {nullptr, Vesk_magic_setutf8, nullptr, nullptr, nullptr,
                       nullptr, nullptr, nullptr};
MGVTBL VK_vtbl_arylen = {Vesk_magic_getarylen, Vesk_magic_setarylen, nullptr, nullptr, nullptr,
                         nullptr, nullptr, nullptr};
MGVTBL VK_vtbl_pos = {Vesk_magic_getpos, Vesk_magic_setpos, nullptr, nullptr, nullptr,
                      nullptr, nullptr, nullptr};
MGVTBL VK_vtbl_substr = {Vesk_magic_getsubstr, Vesk_magic_setsubstr, nullptr, nullptr, nullptr,
                         nullptr, nullptr, nullptr};
MGVTBL VK_vtbl_vec = {Vesk_magic_getvec, Vesk_magic_setvec, nullptr, nullptr, nullptr,
                      nullptr, nullptr, nullptr};
MGVTBL VK_vtbl_defelem = {Vesk_magic_getdefelem, Vesk_magic_setdefelem, nullptr, nullptr,
                          nullptr, nullptr, nullptr, nullptr};
MGVTBL VK_vtbl_dbline = {nullptr, Vesk_magic_setdbline, nullptr, nullptr, nullptr,
                         nullptr, nullptr, nullptr};
MGVTBL VK_vtbl_arylen_p = {nullptr, nullptr, nullptr, nullptr, Vesk_magic_freearylen_p,
                           nullptr, nullptr, nullptr};
MGVTBL VK_vtbl_hintselem = {nullptr, Vesk_magic_sethint, nullptr, Vesk_magic_clearhint, nullptr,
                            nullptr, nullptr, nullptr};
MGVTBL VK_vtbl_hints = {nullptr, nullptr, nullptr, Vesk_magic_clearhints, nullptr,
                        nullptr, nullptr, nullptr};
MGVTBL VK_vtbl_backref = {nullptr, nullptr, nullptr, nullptr, Vesk_magic_killbackrefs,
                          nullptr, nullptr, nullptr};

/* ====================================================================== */
/* Seams                                                                  */
/* ====================================================================== */
/* Weak stand-ins for entry points of units not built yet (tie calls).
 * Each does the least that keeps the caller sound;
 * the real unit's definition replaces it at link time. */

#define VESK_SEAM extern "C" __attribute__((weak))

VESK_SEAM int Vesk_magic_existspack(SV* sv, const MAGIC* mg) {
    Vesk_croak("panic: tie calls are not available");
}
VESK_SEAM SV* Vesk_magic_scalarpack(HV* hv, MAGIC* mg) {
    Vesk_croak("panic: tie calls are not available");
}
VESK_SEAM int Vesk_magic_nextpack(SV* sv, MAGIC* mg, SV* key) {
    Vesk_croak("panic: tie calls are not available");
}
VESK_SEAM SV* Vesk_magic_methcall(SV* sv, const MAGIC* mg, const char* meth, U32 flags, U32 argc,
                                  ...) {
    Vesk_croak("panic: tie calls are not available");
}
VESK_SEAM void Vesk_magic_methcall_undefs(SV* sv, const MAGIC* mg, const char* meth, I32 count) {
    Vesk_croak("panic: tie calls are not available");
}

/* Globals of units not built yet; the owners' definitions replace these. */
extern "C" {
__attribute__((weak)) U16  VK_delaymagic = 0;
__attribute__((weak)) GV*  VK_DBline = nullptr;
}

/* ====================================================================== */
/* Special variables and match offsets                                    */
/* ====================================================================== */
/* The hooks of the special variables ('\0' magic on the
 * scalars of the punctuation globs) and of the match-offset arrays @- and
 * @+ ('D' magic on the array, 'd' on each element proxy).
 *
 * A special variable has no value of its own: reading it recomputes the
 * value from interpreter state, assigning pushes the value into that state.
 * The match variables ($1.., $&, $`, $', ${^MATCH}, ${^PREMATCH},
 * ${^POSTMATCH}, $+, $^N) read the captures of the last successful match,
 * the pattern op VK_curpm, through its pattern's engine table; capture 0
 * is the whole match, -2 the text before it, -1 the text after it. Names
 * these hooks do not handle keep the value last stored in them. */

extern "C" {
/* The uninitialized-value report with the variable's name. */
void Vesk_report_uninit(SV* sv) __attribute__((weak));
}

/* Warning category of uninitialized values. */
static constexpr U32 WARN_UNINIT_CAT = 41;
/* Capture numbers of the text before and after the match. */
static constexpr I32 CAPTURE_PREMATCH = -2;
static constexpr I32 CAPTURE_POSTMATCH = -1;
/* Not a capture variable. */
static constexpr I32 NOT_A_CAPTURE = I32_MIN;
/* Capture numbers taken from the pattern: the highest set group ($+) and
 * the group that closed last ($^N). */
static constexpr I32 CAPTURE_LASTPAREN = I32_MIN + 1;
static constexpr I32 CAPTURE_LASTCLOSE = I32_MIN + 2;

static inline REGEXP* S_current_rx(void) {
    return VK_curpm ? VK_curpm->pmregexp : nullptr;
}

static inline bool S_rest_is(const MAGIC* mg, const char* rest) {
    const size_t n = strlen(rest);
    return (size_t)mg->mg_len == n + 1 && memcmp(mg->mg_ptr + 1, rest, n) == 0;
}

/* The capture a match variable reads, or NOT_A_CAPTURE. */
static I32 S_capture_of(const MAGIC* mg) {
    const char* const name = mg->mg_ptr;
    if (!name || mg->mg_len <= 0)
        return NOT_A_CAPTURE;
    switch (name[0]) {
    case '1': case '2': case '3': case '4': case '5': case '6': case '7': case '8': case '9': {
        I64 n = 0;
        for (I32 i = 0; i < mg->mg_len; i++) {
            if (name[i] < '0' || name[i] > '9')
                return NOT_A_CAPTURE;
            n = n * 10 + (name[i] - '0');
            if (n > I32_MAX)
                return NOT_A_CAPTURE;
        }
        return (I32)n;
    }
    case '&':
        return mg->mg_len == 1 ? 0 : NOT_A_CAPTURE;
    case '`':
        return mg->mg_len == 1 ? CAPTURE_PREMATCH : NOT_A_CAPTURE;
    case '\'':
        return mg->mg_len == 1 ? CAPTURE_POSTMATCH : NOT_A_CAPTURE;
    case '+':
        return mg->mg_len == 1 ? CAPTURE_LASTPAREN : NOT_A_CAPTURE;
    case 'M' - 64:
        return S_rest_is(mg, "ATCH") ? 0 : NOT_A_CAPTURE;
    case 'N' - 64:
        return mg->mg_len == 1 ? CAPTURE_LASTCLOSE : NOT_A_CAPTURE;
    case 'P' - 64:
        if (S_rest_is(mg, "REMATCH"))
            return CAPTURE_PREMATCH;
        if (S_rest_is(mg, "OSTMATCH"))
            return CAPTURE_POSTMATCH;
        return NOT_A_CAPTURE;
    default:
        return NOT_A_CAPTURE;
    }
}

/* $+ and $^N name a group through the pattern; 0 when there is none. */
static I32 S_resolve_capture(REGEXP* rx, I32 paren) {
    if (paren == CAPTURE_LASTPAREN)
        return rx ? (I32)RX_BODY(rx)->lastparen : 0;
    if (paren == CAPTURE_LASTCLOSE)
        return rx ? (I32)RX_BODY(rx)->lastcloseparen : 0;
    return paren;
}

static inline bool S_is_group_pointer(I32 paren) {
    return paren == CAPTURE_LASTPAREN || paren == CAPTURE_LASTCLOSE;
}

/* ${^WARNING_BITS}: the warnings field of the code being compiled, as
 * twelve bytes of two bits per category (enabled, fatal). */
static constexpr STRLEN WARNING_BITS_SIZE = 12;
static constexpr U8 WARNING_FATAL_BITS = 0xAA;   /* the fatal bit of each pair */
static constexpr U8 WARN_ONCE_ENABLED_BIT = 0x10; /* category 14 in byte 3 */
static constexpr U8 DOWARN_ALL_ON = 2, DOWARN_ALL_OFF = 4, DOWARN_ONCE = 8;

static bool S_is_warning_bits(const MAGIC* mg) {
    return mg->mg_ptr && mg->mg_len == 12 && memcmp(mg->mg_ptr, "\027ARNING_BITS", 12) == 0;
}

static void S_warning_bits_get(SV* sv) {
    static const char none[WARNING_BITS_SIZE] = {};
    static const char all[] = "UUUUUUUUUUUU";
    STRLEN* const w = VK_compiling.warnings;
    if (w == WARNINGS_NONE || (w == WARNINGS_STD && !(VK_dowarn & G_WARN_ON))) {
        Vesk_sv_setpvn(sv, none, WARNING_BITS_SIZE);
    } else if (w == WARNINGS_STD || w == WARNINGS_ALL) {
        HV* const bits = w == WARNINGS_ALL ? Vesk_get_hv("warnings::Bits", 0) : nullptr;
        SV** const svp = bits ? hv_fetch(bits, "all", 3, 0) : nullptr;
        if (svp)
            Vesk_sv_setsv_flags(sv, *svp, SV_OPT_GMAGIC);
        else
            Vesk_sv_setpvn(sv, all, WARNING_BITS_SIZE);
    } else {
        Vesk_sv_setpvn(sv, (const char*)(w + 1), w[0]);
    }
    SvPOK_only(sv);
}

static void S_warning_bits_set(SV* sv) {
    if (VK_dowarn & (DOWARN_ALL_ON | DOWARN_ALL_OFF))
        return;
    STRLEN* const old = VK_compiling.warnings;
    if (!SvPOK(sv) && VK_localizing) {
        if (!isWARNINGS_MARKER(old))
            Vesk_safesysfree(old);
        VK_compiling.warnings = WARNINGS_NONE;
        return;
    }
    STRLEN len;
    const U8* const p = (const U8*)SvPV_const(sv, len);
    bool any = false, fatal = false;
    for (STRLEN i = 0; i < len; i++) {
        any = any || p[i];
        fatal = fatal || (p[i] & WARNING_FATAL_BITS);
    }
    if (!any) {
        if (!isWARNINGS_MARKER(old))
            Vesk_safesysfree(old);
        VK_compiling.warnings = WARNINGS_NONE;
    } else if (len && (p[0] & 1) && !fatal) {
        if (!isWARNINGS_MARKER(old))
            Vesk_safesysfree(old);
        VK_compiling.warnings = WARNINGS_ALL;
        VK_dowarn |= DOWARN_ONCE;
    } else {
        VK_compiling.warnings = Vesk_new_warnings_bitfield(old, (const char*)p, len);
        if (len > 3 && (p[3] & WARN_ONCE_ENABLED_BIT))
            VK_dowarn |= DOWARN_ONCE;
    }
}

int Vesk_magic_get(SV* sv, MAGIC* mg) {
    const I32 capture = S_capture_of(mg);
    if (capture != NOT_A_CAPTURE) {
        REGEXP* const rx = S_current_rx();
        const I32 paren = S_resolve_capture(rx, capture);
        if (!rx || (S_is_group_pointer(capture) && paren == 0))
            Vesk_sv_setsv_flags(sv, &VK_sv_undef, 0);
        else
            RX_BODY(rx)->engine->numbered_buff_fetch(rx, paren, sv);
        return 0;
    }
    if (mg->mg_ptr && mg->mg_len == 1 && mg->mg_ptr[0] == '\\') {
        if (VK_ors_sv)
            Vesk_sv_copypv(sv, VK_ors_sv);
        return 0;
    }
    if (mg->mg_ptr && mg->mg_len == 1 && mg->mg_ptr[0] == '.')
        Vesk_lines_get(sv);
    if (mg->mg_ptr && mg->mg_len == 1 && mg->mg_ptr[0] == '\010')   /* $^H: the hint bits */
        Vesk_sv_setiv(sv, (IV)VK_hints);
    if (S_is_warning_bits(mg))
        S_warning_bits_get(sv);
    return 0;
}

int Vesk_magic_set(SV* sv, MAGIC* mg) {
    const I32 capture = S_capture_of(mg);
    if (capture != NOT_A_CAPTURE) {
        if (S_is_group_pointer(capture))
            return 0;
        REGEXP* const rx = S_current_rx();
        if (rx)
            RX_BODY(rx)->engine->numbered_buff_store(rx, capture, sv);
        else if (!VK_localizing)
            Vesk_croak("%s", VK_no_modify);
        return 0;
    }
    if (S_is_warning_bits(mg)) {
        S_warning_bits_set(sv);
        return 0;
    }
    if (!mg->mg_ptr || mg->mg_len != 1)
        return 0;
    switch (mg->mg_ptr[0]) {
    case '\\':
        SvREFCNT_dec(VK_ors_sv);
        VK_ors_sv = (SvOK(sv) || SvGMAGICAL(sv)) ? Vesk_newSVsv(sv) : nullptr;
        break;
    case '/':
        SvREFCNT_dec(VK_rs);
        VK_rs = Vesk_newSVsv(sv);
        break;
    case '.':
        Vesk_lines_set(sv);
        break;
    case '\010':   /* $^H: the hint bits of the code being compiled */
        VK_hints = (U32)SvIV(sv);
        break;
    default:
        break;
    }
    return 0;
}

U32 Vesk_magic_len(SV* sv, MAGIC* mg) {
    const I32 capture = S_capture_of(mg);
    if (capture != NOT_A_CAPTURE) {
        REGEXP* const rx = S_current_rx();
        const I32 paren = S_resolve_capture(rx, capture);
        if (S_is_group_pointer(capture)) {
            if (!rx || paren == 0)
                return 0;
        } else if (!rx) {
            if (Vesk_ckwarn(WARN_UNINIT_CAT) && Vesk_report_uninit)
                Vesk_report_uninit(sv);
            return 0;
        }
        const I32 len = RX_BODY(rx)->engine->numbered_buff_length(rx, sv, paren);
        if (len < 0)
            Vesk_croak("panic: magic_len: %ld", (long)len);
        return (U32)len;
    }
    Vesk_magic_get(sv, mg);
    if (!SvPOK(sv) && SvNIOK(sv)) {
        STRLEN n;
        (void)SvPV_nomg(sv, n);
    }
    return SvPOK(sv) ? (U32)SvCUR(sv) : 0;
}

/* ---- @- and @+ ------------------------------------------------------------ */

/* The highest index: -1 without a match, so the array is empty. */
U32 Vesk_magic_regdata_cnt(SV* sv, MAGIC* mg) {
    (void)sv;
    REGEXP* const rx = S_current_rx();
    if (!rx)
        return (U32)-1;
    if (mg->mg_obj)
        return RX_BODY(rx)->paren_count;
    const paren_pair* const offs = RX_OFFS(rx);
    I32 paren = (I32)RX_BODY(rx)->lastparen;
    while (paren >= 0 && (offs[paren].start == -1 || offs[paren].end == -1))
        paren--;
    return (U32)paren;
}

/* An element: the start (@-) or end (@+) of its group, in characters
 * when the match was on UTF-8 text. */
int Vesk_magic_regdatum_get(SV* sv, MAGIC* mg) {
    REGEXP* const rx = S_current_rx();
    if (!rx)
        return 0;
    const I32 paren = mg->mg_len;
    if (paren < 0 || (U32)paren > RX_BODY(rx)->paren_count)
        return 0;
    const paren_pair* const offs = RX_OFFS(rx);
    if (offs[paren].start == -1 || offs[paren].end == -1)
        return 0;
    I32 i = mg->mg_obj ? offs[paren].end : offs[paren].start;
    if (i > 0 && (RX_BODY(rx)->extflags & RXf_MATCH_UTF8) && RX_BODY(rx)->subbeg) {
        const U8* const s = (const U8*)RX_BODY(rx)->subbeg;
        i = (I32)Vesk_utf8_length(s, s + i);
    }
    Vesk_sv_setiv(sv, i);
    return 0;
}

int Vesk_magic_regdatum_set(SV* sv, MAGIC* mg) {
    (void)sv;
    (void)mg;
    Vesk_croak("%s", VK_no_modify);
}

/* Hook tables, in the order get, set, len, clear, free, copy, dup, local. */
MGVTBL VK_vtbl_sv = {Vesk_magic_get, Vesk_magic_set, Vesk_magic_len, nullptr, nullptr,
                     nullptr, nullptr, nullptr};
MGVTBL VK_vtbl_regdata = {nullptr, nullptr, Vesk_magic_regdata_cnt, nullptr, nullptr,
                          nullptr, nullptr, nullptr};
MGVTBL VK_vtbl_regdatum = {Vesk_magic_regdatum_get, Vesk_magic_regdatum_set, nullptr, nullptr,
                           nullptr, nullptr, nullptr, nullptr};
