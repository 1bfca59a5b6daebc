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
#include "dump.h"

#include <unordered_set>
#include <vector>

#include <cctype>
#include <cerrno>
#include <grp.h>
#include <unistd.h>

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

/* keys(%h) as an lvalue: the proxy reads as the key count of its hash
 * (a tied hash is walked to its end) and pre-sizes the hash when assigned. */
int Vesk_magic_getnkeys(SV* sv, MAGIC* mg) {
    (void)mg;
    HV* const hv = (HV*)LvTARG(sv);
    IV n = 0;
    if (hv) {
        (void)Vesk_hv_iterinit(hv);
        if (SvRMAGICAL(hv) && Vesk_mg_find((SV*)hv, VESK_MAGIC_tied)) {
            while (Vesk_hv_iternext_flags(hv, 0))
                n++;
        } else {
            n = (IV)HvUSEDKEYS(hv);
        }
    }
    Vesk_sv_setiv(sv, n);
    return 0;
}

int Vesk_magic_setnkeys(SV* sv, MAGIC* mg) {
    (void)mg;
    if (LvTARG(sv))
        Vesk_hv_ksplit((HV*)LvTARG(sv), SvIV(sv));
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
MGVTBL VK_vtbl_nkeys = {Vesk_magic_getnkeys, Vesk_magic_setnkeys, nullptr, nullptr, nullptr,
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

/* State of other units. */
extern "C" {
extern U16 VK_delaymagic;
extern GV* VK_DBline;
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

static void S_special_get(SV* sv, const MAGIC* mg);
static void S_special_set(SV* sv, const MAGIC* mg);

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
    else if (mg->mg_ptr && mg->mg_len >= 1)
        S_special_get(sv, mg);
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
    if (!mg->mg_ptr || mg->mg_len < 1)
        return 0;
    if (mg->mg_len > 1) {
        S_special_set(sv, mg);
        return 0;
    }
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
        S_special_set(sv, mg);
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
            if (Vesk_ckwarn(WARN_UNINIT_CAT))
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

/* ---- Variables of interpreter and process state ---------------------------- */

/* VK_delaymagic bits: a list assignment records the id variables it set
 * and changes the ids once at its end. */
static constexpr U16 DELAY_RUID = 0x1, DELAY_EUID = 0x2, DELAY_RGID = 0x10, DELAY_EGID = 0x20;
/* Supplementary groups assumed when the system does not report its limit. */
static constexpr long NGROUPS_FALLBACK = 32;
/* Bit of VK_in_eval telling that the eval is a require. */
static constexpr U8 IN_EVAL_REQUIRE = 0x8;

static inline bool S_name_is(const MAGIC* mg, const char* name) {
    const size_t n = strlen(name);
    return (size_t)mg->mg_len == n && memcmp(mg->mg_ptr, name, n) == 0;
}

/* $! and $^E: the number of errno and its text, in one value. Reading
 * must leave errno as it was: the next read must see the same error. */
static void S_errno_get(SV* sv) {
    const int saved = errno;
    if (saved) {
        const char* const text = strerror(saved);
        size_t len = strlen(text);
        while (len && isspace((unsigned char)text[len - 1]))
            len--;
        Vesk_sv_setpvn(sv, text, len);
    } else {
        Vesk_sv_setpvn(sv, "", 0);
    }
    SvUPGRADE(sv, SVt_PVIV);
    SvIV_set(sv, saved);
    SvIOK_on(sv);
    SvPOK_on(sv);
    errno = saved;
}

/* $( and $): the group id, then each supplementary group; the value is
 * also the id as a number. */
static void S_groups_get(SV* sv, I32 gid) {
    Vesk_sv_setiv(sv, gid);
    Vesk_sv_setpvf(sv, "%ld", (long)gid);
    const int n = getgroups(0, nullptr);
    if (n > 0) {
        std::vector<gid_t> groups((size_t)n);
        const int got = getgroups(n, groups.data());
        for (int i = 0; i < got; i++)
            Vesk_sv_catpvf(sv, " %ld", (long)groups[(size_t)i]);
    }
    SvUPGRADE(sv, SVt_PVIV);
    SvIV_set(sv, gid);
    SvIOK_on(sv);
}

/* After an id changed: a process whose real and effective ids differ
 * runs with taint checks from now on. */
static void S_reread_ids(void) {
    VK_uid = (I32)getuid();
    VK_euid = (I32)geteuid();
    VK_gid = (I32)getgid();
    VK_egid = (I32)getegid();
    if (VK_uid && (VK_uid != VK_euid || VK_gid != VK_egid))
        VK_tainting = true;
}

/* $): the effective group id first, then the supplementary group list. */
static void S_egid_set(SV* sv) {
    const char* p = SvPV_nolen(sv);
    while (isspace((unsigned char)*p))
        p++;
    VK_egid = (I32)strtol(p, nullptr, 10);
    long limit = sysconf(_SC_NGROUPS_MAX);
    if (limit < 0)
        limit = NGROUPS_FALLBACK;
    std::vector<gid_t> groups;
    for (;;) {
        while (*p && !isspace((unsigned char)*p))
            p++;
        while (isspace((unsigned char)*p))
            p++;
        if (!*p || (long)groups.size() >= limit)
            break;
        groups.push_back((gid_t)strtol(p, nullptr, 10));
    }
    if (!groups.empty())
        (void)setgroups(groups.size(), groups.data());
    if (VK_delaymagic) {
        VK_delaymagic |= DELAY_EGID;
        return;
    }
    (void)setegid((gid_t)VK_egid);
    S_reread_ids();
}

/* $0: the new name is written over the program's argument strings, so
 * that process listings show it; it never writes past the bytes that
 * start-up measured as free for it. */
static void S_progname_set(SV* sv) {
    if (VK_origalen <= 1 || !VK_origargv || !VK_origargv[0])
        return;
    STRLEN len;
    const char* const name = SvPV_force(sv, len);
    const STRLEN room = VK_origalen - 1;
    char* const area = VK_origargv[0];
    if (len < room) {
        memcpy(area, name, len);
        area[len] = '\0';
        memset(area + len + 1, ' ', room - len - 1);
    } else {
        memcpy(area, name, room);
    }
    area[room] = '\0';
    for (int i = 1; i < VK_origargc; i++)
        VK_origargv[i] = nullptr;
}

/* The I/O handle of the selected output handle, or none. */
static inline IO* S_selected_io(void) {
    return VK_defoutgv && isGV_with_GP((SV*)VK_defoutgv) ? GvIO(VK_defoutgv) : nullptr;
}

/* $^ and $~ default to the handle's name (with "_TOP" for $^). */
static void S_format_name_get(SV* sv, IO* io, bool top) {
    const char* const name = top ? IoTOP_NAME(io) : IoFMT_NAME(io);
    if (name) {
        Vesk_sv_setpv(sv, name);
        return;
    }
    GV* gv = GvEGV(VK_defoutgv) ? GvEGV(VK_defoutgv) : VK_defoutgv;
    Vesk_sv_setpv(sv, GvNAME(gv));
    if (top)
        Vesk_sv_catpvn_nomg(sv, "_TOP", 4);
}

static void S_format_name_set(SV* sv, IO* io, bool top) {
    char*& name = top ? IoTOP_NAME(io) : IoFMT_NAME(io);
    Vesk_safesysfree(name);
    name = Vesk_savepv(SvPV_nolen(sv));
    GV* const gv = Vesk_gv_fetchsv(sv, GVFETCH_ADD, SVt_PVIO);
    if (top)
        IoTOP_GV(io) = gv;
    else
        IoFMT_GV(io) = gv;
}

/* Hint bits of lexical default layers for input and output. */
static constexpr U32 HINT_LEXICAL_IO_IN = 0x00040000, HINT_LEXICAL_IO_OUT = 0x00080000;

/* ${^OPEN}: the input and output layers of a statement, NUL between. */
void Vesk_emulate_cop_io(const COP* c, SV* sv) {
    const U32 hints = CopHINTS(c);
    if (!(hints & (HINT_LEXICAL_IO_IN | HINT_LEXICAL_IO_OUT))) {
        Vesk_sv_setsv_flags(sv, &VK_sv_undef, 0);
        return;
    }
    Vesk_sv_setpvn(sv, "", 0);
    SvUTF8_off(sv);
    auto append = [&](const char* key) {
        SV* const v = Vesk_refcounted_he_fetch(c->hints_hash, nullptr, key, 5, 0, 0);
        if (v && v != &VK_sv_placeholder && SvOK(v)) {
            STRLEN len;
            const char* const pv = SvPV_const(v, len);
            Vesk_sv_catpvn_nomg(sv, pv, len);
        }
    };
    if (hints & HINT_LEXICAL_IO_IN)
        append("open<");
    Vesk_sv_catpvn_nomg(sv, "", 1);
    if (hints & HINT_LEXICAL_IO_OUT)
        append("open>");
}

static void S_open_set(SV* sv) {
    STRLEN len;
    const char* const pv = SvPV_const(sv, len);
    const char* const nul = (const char*)memchr(pv, '\0', len);
    const STRLEN in_len = nul ? (STRLEN)(nul - pv) : len;
    const char* const out = nul ? nul + 1 : pv + len;
    const STRLEN out_len = nul ? len - in_len - 1 : 0;
    VK_compiling.hints |= HINT_LEXICAL_IO_IN | HINT_LEXICAL_IO_OUT;
    VK_hints |= HINT_LEXICAL_IO_IN | HINT_LEXICAL_IO_OUT;
    HV* const hints_hv = GvHVn(Vesk_gv_fetchpv("\010", GVFETCH_ADD | GVFETCH_NOTQUAL, SVt_PVHV));
    auto store = [&](const char* key, const char* p, STRLEN n) {
        SV* const v = Vesk_newSVpvn(p, n);
        if (SvUTF8(sv))
            SvUTF8_on(v);
        SV** const slot = hv_store(hints_hv, key, 5, v, 0);
        if (slot)
            SvSETMAGIC(*slot);
    };
    store("open>", out, out_len);
    store("open<", pv, in_len);
}

static void S_special_get(SV* sv, const MAGIC* mg) {
    const char* const name = mg->mg_ptr;
    if (mg->mg_len > 1) {
        if (S_name_is(mg, "\003HILD_ERROR_NATIVE"))
            Vesk_sv_setiv(sv, VK_statusvalue_posix);
        else if (S_name_is(mg, "\024AINT"))
            Vesk_sv_setiv(sv, !VK_tainting ? 0 : (VK_taint_warn || VK_unsafe) ? -1 : 1);
        else if (S_name_is(mg, "\025NICODE"))
            Vesk_sv_setuv(sv, VK_unicode);
        else if (S_name_is(mg, "\025TF8LOCALE"))
            Vesk_sv_setuv(sv, VK_utf8locale);
        else if (S_name_is(mg, "\025TF8CACHE"))
            Vesk_sv_setiv(sv, VK_utf8cache);
        else if (S_name_is(mg, "\005NCODING"))
            Vesk_sv_setsv_flags(sv, VK_encoding ? VK_encoding : &VK_sv_undef, 0);
        else if (S_name_is(mg, "\017PEN"))
            Vesk_emulate_cop_io(&VK_compiling, sv);
        return;
    }
    switch (name[0]) {
    case '\001':   /* $^A: the format accumulator */
        Vesk_sv_setpvn(sv, SvPVX(VK_bodytarget), SvCUR(VK_bodytarget));
        if (SvUTF8(VK_bodytarget))
            SvUTF8_on(sv);
        break;
    case '\003':   /* $^C: compile only */
        Vesk_sv_setiv(sv, VK_minus_c);
        break;
    case '\004':   /* $^D: the debugging switches, without the assigned mark */
        Vesk_sv_setiv(sv, (IV)(VK_debug & DEBUG_MASK));
        break;
    case '\005':   /* $^E */
    case '!':
        S_errno_get(sv);
        break;
    case '\006':   /* $^F */
        Vesk_sv_setiv(sv, VK_maxsysfd);
        break;
    case '\011':   /* $^I */
        if (VK_inplace)
            Vesk_sv_setpv(sv, VK_inplace);
        else
            Vesk_sv_setsv_flags(sv, &VK_sv_undef, 0);
        break;
    case '\017':   /* $^O */
        if (!VK_osname) {
            Vesk_sv_setsv_flags(sv, &VK_sv_undef, 0);
            break;
        }
        Vesk_sv_setpv(sv, VK_osname);
        if (VK_tainting)
            Vesk_sv_untaint(sv);
        break;
    case '\020':   /* $^P */
        Vesk_sv_setiv(sv, (IV)VK_veskdb);
        break;
    case '\023':   /* $^S: inside an eval (a require does not count) */
        Vesk_sv_setiv(sv, VK_in_eval & ~IN_EVAL_REQUIRE);
        break;
    case '\024':   /* $^T */
        Vesk_sv_setiv(sv, (IV)VK_basetime);
        break;
    case '\027':   /* $^W */
        Vesk_sv_setiv(sv, (VK_dowarn & G_WARN_ON) ? 1 : 0);
        break;
    case '?':
        Vesk_sv_setiv(sv, (IV)(I32)VK_statusvalue);
        break;
    case '<':
        Vesk_sv_setiv(sv, VK_uid);
        break;
    case '>':
        Vesk_sv_setiv(sv, VK_euid);
        break;
    case '(':
        S_groups_get(sv, VK_gid);
        break;
    case ')':
        S_groups_get(sv, VK_egid);
        break;
    case '|': case '=': case '-': case '%': case '^': case '~': {
        IO* const io = S_selected_io();
        if (!io)
            break;
        switch (name[0]) {
        case '|': Vesk_sv_setiv(sv, (IoFLAGS(io) & IOf_FLUSH) ? 1 : 0); break;
        case '=': Vesk_sv_setiv(sv, IoPAGE_LEN(io)); break;
        case '-': Vesk_sv_setiv(sv, IoLINES_LEFT(io)); break;
        case '%': Vesk_sv_setiv(sv, IoPAGE(io)); break;
        case '^': S_format_name_get(sv, io, true); break;
        default:  S_format_name_get(sv, io, false); break;
        }
        break;
    }
    default:
        break;
    }
}

static void S_special_set(SV* sv, const MAGIC* mg) {
    const char* const name = mg->mg_ptr;
    if (mg->mg_len > 1) {
        if (S_name_is(mg, "\025TF8CACHE"))
            VK_utf8cache = (I8)SvIV(sv);
        else if (S_name_is(mg, "\005NCODING")) {
            SV* const was = VK_encoding;
            VK_encoding = SvOK(sv) || SvGMAGICAL(sv) ? Vesk_newSVsv(sv) : nullptr;
            if (was)
                SvREFCNT_dec(was);
        }
        else if (S_name_is(mg, "\017PEN"))
            S_open_set(sv);
        return;
    }
    switch (name[0]) {
    case '\001':   /* $^A */
        {   /* only the text: the integer slot keeps the accumulator's line count */
            STRLEN len;
            const char* const pv = SvPV_const(sv, len);
            Vesk_sv_setpvn(VK_bodytarget, pv, len);
            if (SvUTF8(sv))
                SvUTF8_on(VK_bodytarget);
        }
        break;
    case '\003':   /* $^C: a byte, so only the low 8 bits count */
        VK_minus_c = (SvIV(sv) & 0xFF) != 0;
        break;
    case '\004':   /* $^D: any assignment, even of 0, leaves the word non-zero */
        VK_debug = (U32)SvIV(sv) | DEBUG_TOP_FLAG;
        break;
    case '\005':
    case '!':
        errno = SvIOK(sv) ? (int)SvIVX(sv) : SvOK(sv) ? (int)SvIV(sv) : 0;
        break;
    case '\006':
        VK_maxsysfd = (I32)SvIV(sv);
        break;
    case '\011':
        Vesk_safesysfree(VK_inplace);
        VK_inplace = SvOK(sv) ? Vesk_savepv(SvPV_nolen(sv)) : nullptr;
        break;
    case '\017':
        Vesk_safesysfree(VK_osname);
        VK_osname = nullptr;
        if (SvOK(sv)) {
            if (VK_tainting)
                Vesk_taint_proper("Insecure dependency in %s%s", "assigning to $^O");
            VK_osname = Vesk_savepv(SvPV_nolen(sv));
        }
        break;
    case '\020':
        VK_veskdb = (U32)SvIV(sv);
        break;
    case '\024':
        VK_basetime = (time_t)SvIV(sv);
        break;
    case '\027':   /* $^W: -W and -X fix the warnings for the whole run */
        if (!(VK_dowarn & (DOWARN_ALL_ON | DOWARN_ALL_OFF))) {
            if (SvIV(sv))
                VK_dowarn |= G_WARN_ON;
            else
                VK_dowarn &= (U8)~G_WARN_ON;
        }
        break;
    case '?': {
        const IV v = SvIV(sv);
        VK_statusvalue = v == -1 ? -1 : (I32)(v & 0xFFFF);
        break;
    }
    case '<':
        VK_uid = (I32)SvIV(sv);
        if (VK_delaymagic) {
            VK_delaymagic |= DELAY_RUID;
            break;
        }
        (void)setreuid((uid_t)VK_uid, (uid_t)-1);
        S_reread_ids();
        break;
    case '>':
        VK_euid = (I32)SvIV(sv);
        if (VK_delaymagic) {
            VK_delaymagic |= DELAY_EUID;
            break;
        }
        (void)seteuid((uid_t)VK_euid);
        S_reread_ids();
        break;
    case '(':
        VK_gid = (I32)SvIV(sv);
        if (VK_delaymagic) {
            VK_delaymagic |= DELAY_RGID;
            break;
        }
        (void)setregid((gid_t)VK_gid, (gid_t)-1);
        S_reread_ids();
        break;
    case ')':
        S_egid_set(sv);
        break;
    case '0':
        S_progname_set(sv);
        break;
    case ':': {
        STRLEN len;
        VK_chopset = SvPV_force(sv, len);
        break;
    }
    case '|': case '=': case '-': case '%': case '^': case '~': {
        IO* const io = S_selected_io();
        if (!io)
            break;
        switch (name[0]) {
        case '|':
            if (SvIV(sv) == 0) {
                IoFLAGS(io) &= ~IOf_FLUSH;
            } else if (!(IoFLAGS(io) & IOf_FLUSH)) {
                if (IoOFP(io))
                    (void)Vesk_VeskIO_flush(IoOFP(io));
                IoFLAGS(io) |= IOf_FLUSH;
            }
            break;
        case '=': IoPAGE_LEN(io) = SvIV(sv); break;
        case '-': {
            const IV left = SvIV(sv);
            IoLINES_LEFT(io) = left < 0 ? 0 : left;
            break;
        }
        case '%': IoPAGE(io) = SvIV(sv); break;
        case '^': S_format_name_set(sv, io, true); break;
        default:  S_format_name_set(sv, io, false); break;
        }
        break;
    }
    default:
        break;
    }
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
    const I32 i = mg->mg_obj ? offs[paren].end : offs[paren].start;
    Vesk_sv_setiv(sv, Vesk_reg_char_offset(rx, i));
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

/* ====================================================================== */
/* Environment and signals                                                */
/* ====================================================================== */
/* %ENV and %SIG, the process-level signal handler and the delivery of
 * caught signals to their script-level handlers.
 *
 * An element of %ENV carries 'e' magic: assigning it sets the variable of
 * the process environment (so children see it), deleting it removes the
 * variable. An element of %SIG carries 's' magic: assigning installs a
 * handler, "IGNORE" or "DEFAULT", or sets the __WARN__ / __DIE__ hook.
 *
 * Signals are deferred. The process-level handler does nothing but count:
 * it touches only VK_psig_pend and VK_sig_pending, both plain words, and
 * never calls into the interpreter or throws. The run loop (and the I/O
 * retry loops) see VK_sig_pending between two ops and call
 * Vesk_despatch_signals, which runs each pending signal's handler once,
 * with that signal blocked while it runs. */

#include <csignal>
#include <string>

#include <sys/stat.h>

/* Number of entries of the per-signal tables: one per signal number. */
static constexpr int SIG_TABLE_ENTRIES = NSIG;
/* Signals caught before one delivery that make the process give up. */
static constexpr int MAX_PENDING_SIGNALS = 120;
/* Warning category of signal problems. */
static constexpr U32 WARN_SIGNAL_CAT = 26;
/* mg_private of a %SIG element: its signal number is not looked up yet;
 * a negative number means the key names no signal. */
static constexpr I16 SIGNO_UNKNOWN = 0;
static constexpr I16 SIGNO_NONE = -1;

/* The platform's signals by number, then the aliases; no "SIG" prefix. */
static_assert(SIGHUP == 1 && SIGINT == 2 && SIGQUIT == 3 && SIGILL == 4 && SIGTRAP == 5 &&
              SIGABRT == 6 && SIGBUS == 7 && SIGFPE == 8 && SIGKILL == 9 && SIGUSR1 == 10 &&
              SIGSEGV == 11 && SIGUSR2 == 12 && SIGPIPE == 13 && SIGALRM == 14 &&
              SIGTERM == 15 && SIGSTKFLT == 16 && SIGCHLD == 17 && SIGCONT == 18 &&
              SIGSTOP == 19 && SIGTSTP == 20 && SIGTTIN == 21 && SIGTTOU == 22 &&
              SIGURG == 23 && SIGXCPU == 24 && SIGXFSZ == 25 && SIGVTALRM == 26 &&
              SIGPROF == 27 && SIGWINCH == 28 && SIGIO == 29 && SIGPWR == 30 && SIGSYS == 31 &&
              NSIG == 65,
              "the signal name table follows x86_64 Linux numbering");
extern "C" {
const char* const VK_sig_name[] = {
    "ZERO", "HUP", "INT", "QUIT", "ILL", "TRAP", "ABRT", "BUS", "FPE", "KILL",
    "USR1", "SEGV", "USR2", "PIPE", "ALRM", "TERM", "STKFLT", "CHLD", "CONT", "STOP",
    "TSTP", "TTIN", "TTOU", "URG", "XCPU", "XFSZ", "VTALRM", "PROF", "WINCH", "IO",
    "PWR", "SYS", "NUM32", "NUM33", "RTMIN", "NUM35", "NUM36", "NUM37", "NUM38", "NUM39",
    "NUM40", "NUM41", "NUM42", "NUM43", "NUM44", "NUM45", "NUM46", "NUM47", "NUM48", "NUM49",
    "NUM50", "NUM51", "NUM52", "NUM53", "NUM54", "NUM55", "NUM56", "NUM57", "NUM58", "NUM59",
    "NUM60", "NUM61", "NUM62", "NUM63", "RTMAX",
    "IOT", "CLD", "POLL", nullptr};
const int VK_sig_num[] = {
    0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21,
    22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36, 37, 38, 39, 40, 41, 42, 43,
    44, 45, 46, 47, 48, 49, 50, 51, 52, 53, 54, 55, 56, 57, 58, 59, 60, 61, 62, 63, 64,
    SIGIOT, SIGCHLD, SIGPOLL, 0};

SV**          VK_psig_name = nullptr;
SV**          VK_psig_ptr = nullptr;
int*          VK_psig_pend = nullptr;
volatile int  VK_sig_pending = 0;
Sighandler_t  VK_csighandlerp = Vesk_csighandler;
void        (*VK_sighandlerp)(int, siginfo_t*) = Vesk_sighandler;
SV*           VK_sig_sv = nullptr;
}
static_assert(sizeof(VK_sig_name) / sizeof(VK_sig_name[0]) ==
                  sizeof(VK_sig_num) / sizeof(VK_sig_num[0]),
              "every signal name has its number");

/* Set by the process-level handler when too many signals wait; the next
 * delivery point reports it (a handler must not raise the error itself). */
static volatile sig_atomic_t S_pending_overflow = 0;

/* ---- %ENV ------------------------------------------------------------------ */

/* The key of an element magic: its own bytes, or a counted key value. */
static const char* S_elem_key(const MAGIC* mg, STRLEN* len) {
    if (mg->mg_len == HEf_SVKEY)
        return SvPV_const((SV*)mg->mg_ptr, *len);
    *len = mg->mg_ptr ? (STRLEN)mg->mg_len : 0;
    return mg->mg_ptr ? mg->mg_ptr : "";
}

/* Environment names and values are C strings: they end at the first NUL. */
static void S_setenv(const char* key, STRLEN klen, const char* val) {
    const std::string name(key, strnlen(key, klen));
    Vesk_my_setenv(name.c_str(), val);
}

/* The bytes of one PATH directory that can be checked. */
static constexpr STRLEN PATH_ELEMENT_MAX = 256;
/* Mode bit of a directory anybody may write to. */
static constexpr mode_t OTHERS_WRITE_BIT = 0002;

/* Under taint checks a PATH naming a relative directory, a directory too
 * long to check, or one that others may write to is unsafe to run from. */
static bool S_path_is_unsafe(const char* s, const char* end) {
    while (s <= end) {
        const char* colon = (const char*)memchr(s, ':', (size_t)(end - s));
        if (!colon)
            colon = end;
        const STRLEN n = (STRLEN)(colon - s);
        if (n >= PATH_ELEMENT_MAX || n == 0 || *s != '/')
            return true;
        const std::string dir(s, n);
        struct stat st;
        if (stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & OTHERS_WRITE_BIT))
            return true;
        s = colon + 1;
    }
    return false;
}

int Vesk_magic_setenv(SV* sv, MAGIC* mg) {
    STRLEN klen, vlen = 0;
    const char* const key = S_elem_key(mg, &klen);
    const char* const pv = SvOK(sv) ? SvPV_const(sv, vlen) : "";
    const std::string val(pv, vlen);
    S_setenv(key, klen, val.c_str());
    if (VK_tainting) {
        mg->mg_flags &= (U8)~MGf_TAINTEDDIR;
        if (klen == 4 && memcmp(key, "PATH", 4) == 0 &&
            S_path_is_unsafe(val.data(), val.data() + val.size()))
            mg->mg_flags |= MGf_TAINTEDDIR;
    }
    return 0;
}

int Vesk_magic_clearenv(SV* sv, MAGIC* mg) {
    (void)sv;
    STRLEN klen;
    const char* const key = S_elem_key(mg, &klen);
    S_setenv(key, klen, nullptr);
    return 0;
}

/* Remove every variable of the process environment. */
static void S_clear_environment(void) {
    std::vector<std::string> names;
    for (char** e = environ; e && *e; e++) {
        const char* const eq = strchr(*e, '=');
        names.emplace_back(*e, eq ? (size_t)(eq - *e) : strlen(*e));
    }
    for (const std::string& n : names)
        Vesk_my_setenv(n.c_str(), nullptr);
}

/* Assigning the whole hash rebuilds the environment only while %ENV is
 * localised or restored: an ordinary list assignment stores element by
 * element, each through its own magic. */
int Vesk_magic_set_all_env(SV* sv, MAGIC* mg) {
    (void)mg;
    if (!VK_localizing)
        return 0;
    S_clear_environment();
    HV* const hv = (HV*)sv;
    Vesk_hv_iterinit(hv);
    while (HE* const he = Vesk_hv_iternext_flags(hv, 0)) {
        I32 klen;
        const char* const key = Vesk_hv_iterkey(he, &klen);
        SV* const val = Vesk_hv_iterval(hv, he);
        S_setenv(key, (STRLEN)klen, SvOK(val) ? SvPV_nolen(val) : "");
    }
    return 0;
}

int Vesk_magic_clear_all_env(SV* sv, MAGIC* mg) {
    (void)sv;
    (void)mg;
    S_clear_environment();
    return 0;
}

/* ---- %SIG ------------------------------------------------------------------ */

I32 Vesk_whichsig(const char* name) {
    for (int i = 0; VK_sig_name[i]; i++)
        if (strcmp(name, VK_sig_name[i]) == 0)
            return VK_sig_num[i];
    return -1;
}

/* The signal number of a %SIG element, looked up once and cached. */
static int S_elem_signo(MAGIC* mg) {
    if ((I16)mg->mg_private == SIGNO_UNKNOWN) {
        STRLEN klen;
        const char* const key = S_elem_key(mg, &klen);
        const std::string name(key, klen);
        const I32 n = Vesk_whichsig(name.c_str());
        mg->mg_private = (U16)(I16)(n > 0 && n < SIG_TABLE_ENTRIES ? n : SIGNO_NONE);
    }
    return (I16)mg->mg_private;
}

int Vesk_magic_getsig(SV* sv, MAGIC* mg) {
    const int sig = S_elem_signo(mg);
    if (sig <= 0 || !VK_psig_ptr)
        return 0;
    if (VK_psig_ptr[sig]) {
        Vesk_sv_setsv_flags(sv, VK_psig_ptr[sig], 0);
        return 0;
    }
    if (Vesk_rsignal_state(sig) == SIG_IGN)
        Vesk_sv_setpv(sv, "IGNORE");
    else
        Vesk_sv_setsv_flags(sv, &VK_sv_undef, 0);
    VK_psig_ptr[sig] = SvREFCNT_inc(sv);
    SvTEMP_off(sv);
    return 0;
}

namespace {
/* Blocks one signal for the life of the record, so that the signal never
 * meets a half-changed table entry; restores the mask however the scope
 * is left. */
struct signal_block {
    sigset_t saved;
    bool active;
    explicit signal_block(int sig) {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, sig);
        active = sigprocmask(SIG_BLOCK, &set, &saved) == 0;
    }
    signal_block(const signal_block&) = delete;
    signal_block& operator=(const signal_block&) = delete;
    ~signal_block() {
        if (active)
            sigprocmask(SIG_SETMASK, &saved, nullptr);
    }
};

/* Unblocks one signal at the end of its delivery, also when the handler's
 * error unwinds through it. */
struct signal_unblock_at_exit {
    int sig;
    ~signal_unblock_at_exit() {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, sig);
        sigprocmask(SIG_UNBLOCK, &set, nullptr);
    }
};
} // namespace

/* A handler named without a package belongs to main: the stored %SIG
 * value itself is rewritten, so reading it back shows the full name. */
static void S_qualify_handler_name(SV* sv) {
    STRLEN len;
    const char* const pv = SvPV_const(sv, len);
    const std::string name(pv, len);
    if (name.find("::") != std::string::npos || name.find('\'') != std::string::npos)
        return;
    const std::string full = "main::" + name;
    Vesk_sv_setpvn(sv, full.data(), full.size());
}

/* What a %SIG value asks for. */
enum class sig_disposition { handler, ignore, dflt };

static sig_disposition S_disposition_of(SV* sv) {
    if (!sv || !SvOK(sv))
        return sig_disposition::dflt;
    if (SvROK(sv) || isGV_with_GP(sv))
        return sig_disposition::handler;
    STRLEN len;
    const char* const pv = SvPV_force(sv, len);
    if (len == 6 && memcmp(pv, "IGNORE", 6) == 0)
        return sig_disposition::ignore;
    if (len == 0 || (len == 7 && memcmp(pv, "DEFAULT", 7) == 0))
        return sig_disposition::dflt;
    S_qualify_handler_name(sv);
    return sig_disposition::handler;
}

/* __DIE__ and __WARN__: the hook holds one counted reference of its value
 * (the fatal marker of __WARN__ is never counted). */
static void S_set_hook(SV** hook, SV* sv, bool clearing) {
    if (clearing && hook == &VK_warnhook && VK_warnhook == VK_warnhook_fatal)
        return;
    SV* const old = *hook;
    *hook = nullptr;
    if (!clearing && S_disposition_of(sv) == sig_disposition::handler)
        *hook = Vesk_newSVsv(sv);
    if (old && old != VK_warnhook_fatal)
        SvREFCNT_dec(old);
}

int Vesk_magic_setsig(SV* sv, MAGIC* mg) {
    STRLEN klen;
    const char* const key = S_elem_key(mg, &klen);
    const bool clearing = sv == nullptr;
    if (klen && key[0] == '_') {
        if (klen == 7 && memcmp(key, "__DIE__", 7) == 0)
            S_set_hook(&VK_diehook, sv, clearing);
        else if (klen == 8 && memcmp(key, "__WARN__", 8) == 0)
            S_set_hook(&VK_warnhook, sv, clearing);
        else if (!clearing)
            Vesk_croak("No such hook: %.*s", (int)klen, key);
        return 0;
    }
    const int sig = S_elem_signo(mg);
    if (sig <= 0) {
        if (!clearing)
            Vesk_ck_warner(WARN_SIGNAL_CAT, "No such signal: SIG%.*s", (int)klen, key);
        return 0;
    }
    if (!VK_psig_ptr)
        return 0;
    SV* old;
    {
        signal_block blocked(sig);
        if (VK_sig_pending)
            Vesk_despatch_signals();
        old = VK_psig_ptr[sig];
        VK_psig_ptr[sig] = nullptr;
        if (clearing) {
            SvREFCNT_dec(VK_psig_name[sig]);
            VK_psig_name[sig] = nullptr;
        } else {
            VK_psig_ptr[sig] = SvREFCNT_inc(sv);
            SvTEMP_off(sv);
            if (!VK_psig_name[sig]) {
                VK_psig_name[sig] = Vesk_newSVpvn(key, klen);
                SvREADONLY_on(VK_psig_name[sig]);
            }
        }
        switch (S_disposition_of(sv)) {
        case sig_disposition::handler: (void)Vesk_rsignal(sig, VK_csighandlerp); break;
        case sig_disposition::ignore:  (void)Vesk_rsignal(sig, SIG_IGN); break;
        case sig_disposition::dflt:    (void)Vesk_rsignal(sig, SIG_DFL); break;
        }
    }
    SvREFCNT_dec(old);
    return 0;
}

int Vesk_magic_clearsig(SV* sv, MAGIC* mg) {
    Vesk_magic_setsig(nullptr, mg);
    (void)Vesk_sv_unmagic(sv, mg->mg_type);
    return 0;
}

/* ---- Catching and delivering ---------------------------------------------- */

/* Signals the hardware raises for the instruction that just ran: a second
 * one arriving before the first was delivered means the fault repeats on
 * return, so the default action (ending the process) is put back. */
static inline bool S_is_fault_signal(int sig) {
    return sig == SIGILL || sig == SIGBUS || sig == SIGSEGV;
}

void Vesk_csighandler(int sig) {
    const int saved_errno = errno;
    if (sig > 0 && sig < SIG_TABLE_ENTRIES && VK_psig_pend) {
        if (S_is_fault_signal(sig) && VK_psig_pend[sig])
            signal(sig, SIG_DFL);
        if (VK_sig_pending >= MAX_PENDING_SIGNALS) {
            S_pending_overflow = 1;
        } else {
            VK_psig_pend[sig]++;
            VK_sig_pending = VK_sig_pending + 1;
            if (VK_sig_pending >= MAX_PENDING_SIGNALS)
                S_pending_overflow = 1;
        }
    }
    errno = saved_errno;
}

void Vesk_despatch_signals(void) {
    VK_sig_pending = 0;
    if (S_pending_overflow) {
        S_pending_overflow = 0;
        for (int sig = 1; VK_psig_pend && sig < SIG_TABLE_ENTRIES; sig++)
            VK_psig_pend[sig] = 0;
        Vesk_croak("Maximal count of pending signals (%lu) exceeded",
                   (unsigned long)MAX_PENDING_SIGNALS);
    }
    for (int sig = 1; VK_psig_pend && sig < SIG_TABLE_ENTRIES; sig++) {
        if (!VK_psig_pend[sig])
            continue;
        VK_psig_pend[sig] = 0;
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, sig);
        if (sigprocmask(SIG_BLOCK, &set, nullptr) != 0)
            continue;
        signal_unblock_at_exit unblock{sig};
        VK_sighandlerp(sig, nullptr);
    }
}

/* The name of a handler's glob for the "not defined" warning. */
static const char* S_handler_glob_name(CV* cv, GV* gv) {
    if (cv && CvGV(cv))
        return GvNAME(CvGV(cv));
    if (gv)
        return GvNAME(gv);
    return "__ANON__";
}

void Vesk_sighandler(int sig, siginfo_t* info) {
    (void)info;
    OP* const saved_op = VK_op;
    struct restore_op {
        OP* op;
        ~restore_op() { VK_op = op; }
    } restore{saved_op};

    SV* const value = VK_psig_ptr ? VK_psig_ptr[sig] : nullptr;
    const char* const table_name = sig < (int)(sizeof(VK_sig_name) / sizeof(VK_sig_name[0])) - 1
                                       ? VK_sig_name[sig] : "UNKNOWN";
    if (!value) {
        VeskIO_printf(Vesk_VeskIO_stderr(),
                           "Signal SIG%s received, but no signal handler set.\n", table_name);
        exit(sig);
    }
    CV* cv = nullptr;
    GV* gv = nullptr;
    if (SvROK(value) && SvTYPE(SvRV(value)) == SVt_PVCV) {
        cv = (CV*)SvRV(value);
    } else if (isGV_with_GP(value)) {
        gv = (GV*)value;
        cv = GvCV(gv);
    } else if (SvPOK(value) || SvPOKp(value)) {
        STRLEN len;
        const char* const pv = SvPV_const(value, len);
        gv = Vesk_gv_fetchpvn_flags(pv, len, GVFETCH_ADD, SVt_PVCV);
        cv = gv && isGV_with_GP((SV*)gv) ? GvCV(gv) : nullptr;
    }
    if (!cv || !CvROOT(cv)) {
        Vesk_ck_warner(WARN_SIGNAL_CAT, "SIG%s handler \"%s\" not defined.\n", table_name,
                       S_handler_glob_name(cv, gv));
        return;
    }
    SV* name = VK_psig_name ? VK_psig_name[sig] : nullptr;
    name = name ? SvREFCNT_inc(name) : Vesk_newSVpv(table_name, 0);
    struct release_name {
        SV* sv;
        ~release_name() {
            if (VK_sig_sv == sv)
                VK_sig_sv = nullptr;
            SvREFCNT_dec(sv);
        }
    } release{name};
    VK_sig_sv = name;

    /* The handler may replace its own %SIG entry, which can hold the
     * only reference to the running sub. */
    SvREFCNT_inc((SV*)cv);
    struct release_cv {
        CV* cv;
        ~release_cv() { SvREFCNT_dec((SV*)cv); }
    } keep{cv};
    /* The handler's errors are trapped by G_EVAL, so the level is left
     * by this return path; an error re-raised below starts after it. */
    Vesk_push_stack_level(VESKSI_SIGNAL);
    ENTER;
    SAVETMPS;
    {
        dSP;
        PUSHMARK(sp);
        XPUSHs(name);
        PUTBACK;
    }
    (void)Vesk_call_sv((SV*)cv, G_DISCARD | G_EVAL);
    FREETMPS;
    LEAVE;
    Vesk_pop_stack_level();
    SV* const err = VK_errgv ? GvSVn(VK_errgv) : nullptr;
    if (err && Vesk_sv_true(err)) {
        signal_unblock_at_exit unblock{sig};
        (void)unblock;
        Vesk_vcroak(nullptr, nullptr);
    }
}

/* Hook tables, in the order get, set, len, clear, free, copy, dup, local. */
MGVTBL VK_vtbl_env = {nullptr, Vesk_magic_set_all_env, nullptr, Vesk_magic_clear_all_env,
                      nullptr, nullptr, nullptr, nullptr};
MGVTBL VK_vtbl_envelem = {nullptr, Vesk_magic_setenv, nullptr, Vesk_magic_clearenv,
                          nullptr, nullptr, nullptr, nullptr};
MGVTBL VK_vtbl_sig = {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
MGVTBL VK_vtbl_sigelem = {Vesk_magic_getsig, Vesk_magic_setsig, nullptr, Vesk_magic_clearsig,
                          nullptr, nullptr, nullptr, nullptr};

/* ====================================================================== */
/* Tie magic                                                              */
/* ====================================================================== */
/* The hooks of tied containers ('P', VK_vtbl_pack), their element proxies
 * ('p') and tied scalars and handles ('q', both VK_vtbl_packelem). Each
 * hook turns one access into a method call on the tie object: the entry's
 * object, or a temporary reference to the value itself when the entry holds
 * none (a scalar tied to itself).
 *
 * Every call runs on a stack level of its own (VESKSI_MAGIC), so a method
 * may be called from the middle of an op body without disturbing the
 * argument stack of the op. A method may run any code, untie included: the
 * callers re-read their state afterwards. */

MGVTBL VK_vtbl_pack = {nullptr, nullptr, Vesk_magic_sizepack, Vesk_magic_wipepack, nullptr,
                       nullptr, nullptr, nullptr};
MGVTBL VK_vtbl_packelem = {Vesk_magic_getpack, Vesk_magic_setpack, nullptr, Vesk_magic_clearpack,
                           nullptr, nullptr, nullptr, nullptr};

/* The stack level and scope of one tie call, left in reverse order when
 * the call ends or dies. With a floor, the temporaries the call made are
 * freed at the end. */
namespace {
struct tie_call_frame {
    bool floor;
    explicit tie_call_frame(bool with_floor) : floor(with_floor) {
        ENTER;
        if (floor)
            SAVETMPS;
        Vesk_push_stack_level(VESKSI_MAGIC);
    }
    tie_call_frame(const tie_call_frame&) = delete;
    tie_call_frame& operator=(const tie_call_frame&) = delete;
    /* Ends the call normally: back to the caller's level and scope. A call
     * that dies unwinds through the scope stack instead, which restores
     * the stack level with the frames of the die. */
    void leave() {
        Vesk_pop_stack_level();
        if (floor)
            FREETMPS;
        LEAVE;
    }
};
}  // namespace

static SV* S_tie_object(SV* sv, const MAGIC* mg) {
    return mg->mg_obj ? mg->mg_obj : Vesk_sv_2mortal(Vesk_newRV(sv));
}

/* Pushes the key of an element entry: key bytes, a key value, or an array
 * index; a tied scalar has none. */
static void S_push_key(SV**& sp, const MAGIC* mg) {
    if (mg->mg_ptr) {
        if (mg->mg_len >= 0)
            PUSHs(Vesk_sv_2mortal(Vesk_newSVpvn(mg->mg_ptr, (STRLEN)mg->mg_len)));
        else if (mg->mg_len == HEf_SVKEY)
            PUSHs((SV*)mg->mg_ptr);
    } else if (mg->mg_type == VESK_MAGIC_tiedelem) {
        PUSHs(Vesk_sv_2mortal(Vesk_newSViv((IV)mg->mg_len)));
    }
}

/* How much of the C stack a call into a method keeps free: as for every
 * call from compiled code into a sub. */
static constexpr size_t TIE_CALL_STACK_RESERVE = 256 * 1024;

/* The call of a compiled method in scalar context (with G_DISCARD or
 * not), as the sub call makes it, without the generic call's op pair and
 * dispatch: the current op is a call op wanting a scalar while the
 * function runs (so that it sees the context it would see), the call has
 * a scope with a temporaries floor of its own, and it leaves exactly one
 * result, undef where it returned none. Returns the result count. */
static I32 S_call_tie_xsub(CV* cv, I32 flags) {
    if (VK_UNLIKELY(Vesk_stack_low(TIE_CALL_STACK_RESERVE)))
        Vesk_croak("Nested calls too deep for the stack");
    if (flags & G_DISCARD) {
        ENTER;
        SAVETMPS;
    }
    OP call = {};
    call.type = OP_ENTERSUB;
    call.ppaddr = VK_ppaddr[OP_ENTERSUB];
    call.flags = (U8)(OPf_STACKED | G_SCALAR);
    OP* const oldop = VK_op;
    Vesk_save_op();
    VK_op = &call;
    const I32 markix = TOPMARK;
    const bool oldcatch = CATCH_GET;
    CATCH_SET(true);
    ENTER;
    SAVETMPS;
    CvXSUB(cv)(cv);
    SV** const want = VK_stack_base + markix + 1;
    if (VK_stack_sp != want) {
        *want = VK_stack_sp < want ? &VK_sv_undef : *VK_stack_sp;
        VK_stack_sp = want;
    }
    LEAVE;
    CATCH_SET(oldcatch);
    return Vesk_call_epilogue(flags, markix, oldop, 1);
}

/* The glob a tie method's lookup last found in one class, for each of a
 * few method names (by the address of the name, a constant of this unit
 * or of the caller's): valid while the class's method stamp (its own
 * generation, its cache generation and the global one, which together
 * change whenever a method or @ISA of the class or of a class it
 * inherits from changes) is what it was then. The class and the glob are
 * held, so neither address can come back as another. Only a glob of the
 * method's own name whose sub has a body is kept: an AUTOLOAD found
 * instead, or a stub, takes the full lookup every time, with its side
 * effects. */
namespace {
struct tie_method_memo {
    const char* meth;
    HV* stash;
    GV* gv;
    U32 stamp;
};
}  // namespace
static constexpr size_t TIE_METHOD_MEMOS = 8;
static tie_method_memo S_tie_memos[TIE_METHOD_MEMOS];

static inline U32 S_class_stamp(HV* stash) {
    const struct mro_meta* const meta = HvHAS_AUX(stash) ? HvAUX(stash)->xhv_mro_meta : nullptr;
    return meta ? VK_sub_generation + meta->pkg_gen + meta->cache_gen : 0;
}

static inline tie_method_memo* S_tie_memo(const char* meth) {
    return &S_tie_memos[((uintptr_t)meth >> 3) % TIE_METHOD_MEMOS];
}

static inline bool S_has_body(const CV* cv) {
    return cv && (CvROOT(cv) || CvXSUB(cv));
}

/* The memo's sub for `meth` in `stash`, or null. */
static inline CV* S_tie_memo_cv(HV* stash, const char* meth) {
    const tie_method_memo* const m = S_tie_memo(meth);
    if (m->meth != meth || m->stash != stash || VK_dirty || m->stamp != S_class_stamp(stash) ||
        !GvGP(m->gv))
        return nullptr;
    CV* const cv = GvCV(m->gv);
    return S_has_body(cv) ? cv : nullptr;
}

static void S_tie_memo_fill(HV* stash, const char* meth, GV* gv) {
    if (VK_dirty || !isGV_with_GP((SV*)gv) || SvTYPE((SV*)gv) != SVt_PVGV || !GvGP(gv) ||
        !S_has_body(GvCV(gv)) || strcmp(GvNAME(gv), meth) != 0)
        return;
    const U32 stamp = S_class_stamp(stash);
    if (!stamp)
        return;
    tie_method_memo* const m = S_tie_memo(meth);
    HV* const old_stash = m->stash;
    GV* const old_gv = m->gv;
    *m = {meth, (HV*)SvREFCNT_inc((SV*)stash), (GV*)SvREFCNT_inc((SV*)gv), stamp};
    SvREFCNT_dec((SV*)old_gv);
    SvREFCNT_dec((SV*)old_stash);
}

void Vesk_magic_forget_tie_methods(bool release) {
    for (tie_method_memo& m : S_tie_memos) {
        HV* const stash = m.stash;
        GV* const gv = m.gv;
        m = {};
        if (release) {
            SvREFCNT_dec((SV*)gv);
            SvREFCNT_dec((SV*)stash);
        }
    }
}

/* Calls `meth` on `obj`, the first argument already on the stack after
 * the caller's mark. For the usual tie object, a reference to an object
 * with no magic of its own, the sub is looked up here exactly as the
 * method call would look it up (or taken from the memo above), and
 * called as the method call would call it, without making a value of the
 * name and a method op for every call. Anything else, and every call
 * under the debugger's sub hook (which treats a call by name apart),
 * takes the method call itself. */
static I32 S_call_tie_method(SV* obj, const char* meth, I32 flags) {
    if (VK_UNLIKELY((SvFLAGS(obj) & (SVf_ROK | SVs_GMG)) != SVf_ROK || !SvOBJECT(SvRV(obj)) ||
                    (VK_veskdb & VESKDB_SUB)))
        return Vesk_call_method(meth, flags);
    HV* const stash = SvSTASH(SvRV(obj));
    SV* code = (SV*)S_tie_memo_cv(stash, meth);
    if (!code) {
        GV* const gv = Vesk_gv_fetchmethod_flags(stash, meth, GVFETCH_AUTOLOAD | GVFETCH_CROAK);
        code = isGV_with_GP((SV*)gv) && SvTYPE((SV*)gv) == SVt_PVGV ? (SV*)GvCV(gv) : (SV*)gv;
        S_tie_memo_fill(stash, meth, gv);
    }
    if (code && SvTYPE(code) == SVt_PVCV && CvISXSUB((CV*)code) && !VK_curcopdb &&
        (flags & ~(I32)G_DISCARD) == G_SCALAR)
        return S_call_tie_xsub((CV*)code, flags);
    return Vesk_call_sv(code, flags);
}

/* Calls `meth` on the tie object with the key (n > 1) and `val` (n > 2);
 * the caller is on a VESKSI_MAGIC level. Returns the result count. */
static I32 S_magic_methcall(SV* sv, const MAGIC* mg, const char* meth, I32 flags, int n, SV* val) {
    dSP;
    SV* const obj = S_tie_object(sv, mg);
    PUSHMARK(sp);
    EXTEND(sp, n);
    PUSHs(obj);
    if (n > 1)
        S_push_key(sp, mg);
    if (n > 2)
        PUSHs(val);
    PUTBACK;
    return S_call_tie_method(obj, meth, flags);
}

/* One scalar-context call whose result is assigned to `sv`. */
static int S_magic_methpack(SV* sv, const MAGIC* mg, const char* meth) {
    tie_call_frame frame(true);
    if (S_magic_methcall(sv, mg, meth, G_SCALAR, 2, nullptr) > 0)
        Vesk_sv_setsv_flags(sv, *VK_stack_sp, SV_OPT_SHARE_KEYS | SV_OPT_NOSTEAL | SV_OPT_GMAGIC);
    frame.leave();
    return 0;
}

int Vesk_magic_getpack(SV* sv, MAGIC* mg) {
    if (mg->mg_ptr)
        mg->mg_flags |= MGf_GSKIP;
    return S_magic_methpack(sv, mg, "FETCH");
}

/* The hash's tie entry when it is the hash's one magic, or null. */
static MAGIC* S_only_tie(HV* hv) {
    MAGIC* const mg = SvMAGIC(hv);
    return mg && mg->mg_type == VESK_MAGIC_tied && !mg->mg_moremagic &&
                   !(mg->mg_flags & MGf_COPY) && mg->mg_virtual == &VK_vtbl_pack
               ? mg
               : nullptr;
}

SV* Vesk_magic_tied_fetch(HV* hv, SV* keysv) {
    if (!keysv || (SvFLAGS(hv) & (SVs_GMG | SVs_SMG)) || VK_tainting ||
        (SvFLAGS(keysv) & (SVf_POK | SVs_GMG)) != SVf_POK)
        return nullptr;
    MAGIC* const mg = S_only_tie(hv);
    if (!mg)
        return nullptr;
    /* What the element would hold until the statement's temporaries go:
     * the tie object, so that a FETCH that unties the hash still has its
     * invocant (held without marking it a temporary), a copy of the key,
     * and the value read. */
    SV* obj = mg->mg_obj;
    if (obj) {
        const bool was_temp = SvTEMP(obj) != 0;
        Vesk_sv_2mortal(SvREFCNT_inc(obj));
        if (!was_temp)
            SvTEMP_off(obj);
    } else {
        obj = Vesk_sv_2mortal(Vesk_newRV((SV*)hv));
    }
    SV* const key = Vesk_sv_2mortal(Vesk_newSVsv(keysv));
    SV* const value = Vesk_sv_newmortal();
    tie_call_frame frame(true);
    {
        dSP;
        PUSHMARK(sp);
        EXTEND(sp, 2);
        PUSHs(obj);
        PUSHs(key);
        PUTBACK;
    }
    /* The result is the call's own: a temporary of the call, freed with
     * the call's temporaries just below, gives up its buffer. */
    if (S_call_tie_method(obj, "FETCH", G_SCALAR) > 0)
        Vesk_sv_setsv_flags(value, *VK_stack_sp, SV_OPT_SHARE_KEYS | SV_OPT_GMAGIC);
    frame.leave();
    return value;
}

int Vesk_magic_setpack(SV* sv, MAGIC* mg) {
    tie_call_frame frame(false);
    S_magic_methcall(sv, mg, "STORE", G_SCALAR | G_DISCARD, 3, sv);
    frame.leave();
    return 0;
}

int Vesk_magic_clearpack(SV* sv, MAGIC* mg) {
    return S_magic_methpack(sv, mg, "DELETE");
}

int Vesk_magic_existspack(SV* sv, const MAGIC* mg) {
    /* The hash engines also ask hashes whose get magic is not a tie: their
     * elements carry no tie entry, and nothing is called. */
    if (!mg)
        return 0;
    return S_magic_methpack(sv, mg, "EXISTS");
}

U32 Vesk_magic_sizepack(SV* sv, MAGIC* mg) {
    I32 last = 0;
    tie_call_frame frame(true);
    if (S_magic_methcall(sv, mg, "FETCHSIZE", G_SCALAR, 1, nullptr) > 0) {
        SV* const res = *VK_stack_sp;
        last = (I32)(Vesk_sv_2iv_flags(res, SV_OPT_GMAGIC) - 1);
        if (last < -1)
            Vesk_croak("FETCHSIZE returned a negative value");
    }
    frame.leave();
    return (U32)last;
}

int Vesk_magic_wipepack(SV* sv, MAGIC* mg) {
    tie_call_frame frame(false);
    S_magic_methcall(sv, mg, "CLEAR", G_SCALAR | G_DISCARD, 1, nullptr);
    frame.leave();
    return 0;
}

int Vesk_magic_nextpack(SV* sv, MAGIC* mg, SV* key) {
    const bool next = SvOK(key);
    tie_call_frame frame(true);
    if (S_magic_methcall(sv, mg, next ? "NEXTKEY" : "FIRSTKEY", G_SCALAR, next ? 3 : 1, key) > 0)
        Vesk_sv_setsv_flags(key, *VK_stack_sp, SV_OPT_SHARE_KEYS | SV_OPT_NOSTEAL | SV_OPT_GMAGIC);
    frame.leave();
    return 0;
}

SV* Vesk_magic_scalarpack(HV* hv, MAGIC* mg) {
    SV* const obj = S_tie_object((SV*)hv, mg);
    HV* const pkg = SvROK(obj) && SvOBJECT(SvRV(obj)) ? SvSTASH(SvRV(obj)) : nullptr;
    if (!pkg || !Vesk_gv_fetchmethod_autoload(pkg, "SCALAR", 0)) {
        if (SvOOK(hv) && HvAUX(hv)->xhv_eiter)
            return &VK_sv_yes;
        SV* const key = Vesk_sv_newmortal();
        Vesk_magic_nextpack((SV*)hv, mg, key);
        Vesk_hv_eiter_set(hv, nullptr);
        return SvOK(key) ? &VK_sv_yes : &VK_sv_no;
    }
    SV* ret = &VK_sv_undef;
    tie_call_frame frame(false);
    if (S_magic_methcall((SV*)hv, mg, "SCALAR", G_SCALAR, 1, nullptr) > 0)
        ret = *VK_stack_sp;
    frame.leave();
    return ret;
}

SV* Vesk_magic_methcall(SV* sv, const MAGIC* mg, const char* meth, U32 flags, U32 argc, ...) {
    const bool scoped = (flags & VESK_METHCALL_SCOPE) != 0;
    const I32 call_flags = (I32)(flags & ~(U32)VESK_METHCALL_SCOPE);
    SV* ret = nullptr;
    tie_call_frame frame(scoped);
    SV* const obj = S_tie_object(sv, mg);
    {
        dSP;
        PUSHMARK(sp);
        EXTEND(sp, (I32)argc + 1);
        PUSHs(obj);
        va_list args;
        va_start(args, argc);
        for (U32 i = 0; i < argc; i++)
            PUSHs(va_arg(args, SV*));
        va_end(args);
        PUTBACK;
    }
    const I32 count = S_call_tie_method(obj, meth, call_flags);
    if (!(call_flags & G_DISCARD) && count > 0)
        ret = Vesk_newSVsv(*VK_stack_sp);
    frame.leave();
    return ret ? Vesk_sv_2mortal(ret) : nullptr;
}

void Vesk_magic_methcall_undefs(SV* sv, const MAGIC* mg, const char* meth, I32 count) {
    tie_call_frame frame(true);
    SV* const obj = S_tie_object(sv, mg);
    {
        dSP;
        PUSHMARK(sp);
        EXTEND(sp, count > 0 ? count + 1 : 1);
        PUSHs(obj);
        for (I32 i = 0; i < count; i++)
            PUSHs(Vesk_sv_2mortal(Vesk_newSV(0)));
        PUTBACK;
    }
    S_call_tie_method(obj, meth, G_SCALAR | G_DISCARD);
    frame.leave();
}
