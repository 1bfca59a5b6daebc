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
        if (SvIsCOW_shared_hash(sv))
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

MAGIC* Vesk_mg_find(const SV* sv, int type) {
    if (!sv || SvTYPE(sv) < SVt_PVMG)
        return nullptr;
    for (MAGIC* mg = SvMAGIC(sv); mg; mg = mg->mg_moremagic)
        if (mg->mg_type == (char)type)
            return mg;
    return nullptr;
}

void Vesk_mg_magical(SV* sv) {
    SvMAGICAL_off(sv);
    MAGIC* mg = SvMAGIC(sv);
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
    for (MAGIC* mg = SvMAGIC(sv); mg;) {
        MAGIC* const next = mg->mg_moremagic;
        const MGVTBL* const vtbl = mg->mg_virtual;
        if (mg->mg_flags & MGf_GSKIP) {
            mg->mg_flags &= ~MGf_GSKIP;
            save.mgs_flags = 0;
        }
        if (vtbl && vtbl->svt_set)
            vtbl->svt_set(sv, mg);
        mg = next;
    }
    return 0;
}

U32 Vesk_mg_length(SV* sv) {
    for (MAGIC* mg = SvMAGIC(sv); mg; mg = mg->mg_moremagic) {
        const MGVTBL* const vtbl = mg->mg_virtual;
        if (vtbl && vtbl->svt_len) {
            magic_save_record save(sv);
            return vtbl->svt_len(sv, mg);
        }
    }
    STRLEN len;
    if (SvPOK(sv))
        len = SvCUR(sv);
    else
        (void)Vesk_sv_2pv_flags(sv, &len, SV_OPT_GMAGIC | SV_OPT_CONST_RETURN);
    return (U32)len;
}

I32 Vesk_mg_size(SV* sv) {
    for (MAGIC* mg = SvMAGIC(sv); mg; mg = mg->mg_moremagic) {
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
    for (MAGIC* mg = SvMAGIC(sv); mg;) {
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
    for (MAGIC* mg = SvMAGIC(sv); mg; mg = mg->mg_moremagic) {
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

int Vesk_mg_free(SV* sv) {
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
/* Weak stand-ins for entry points of units not built yet (tie calls,
 * globs, method order). Each does the least that keeps the caller sound;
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
VESK_SEAM bool Vesk_stash_scalar_true(HV* stash, const char* name) { return false; }
VESK_SEAM bool Vesk_gv_anonymise_cv(const char* stash_name, I32 len, GV* gv) { return false; }
VESK_SEAM bool Vesk_gv_has_real_cv(GV* gv) { return false; }
VESK_SEAM void Vesk_mro_isa_changed_in(HV* stash) {}
VESK_SEAM void Vesk_mro_method_changed_in(HV* stash) {}
VESK_SEAM void Vesk_mro_meta_free(struct mro_meta* meta) {}

/* Globals of units not built yet; the owners' definitions replace these. */
extern "C" {
__attribute__((weak)) HV*  VK_stashcache = nullptr;
__attribute__((weak)) bool VK_dirty = false;
__attribute__((weak)) bool VK_tainted = false;
__attribute__((weak)) bool VK_tainting = false;
__attribute__((weak)) U8   VK_delaymagic = 0;
__attribute__((weak)) U32  VK_hints = 0;
__attribute__((weak)) AV*  VK_curstack = nullptr;
__attribute__((weak)) SV** VK_stack_sp = nullptr;
__attribute__((weak)) SV** VK_stack_base = nullptr;
__attribute__((weak)) SV** VK_stack_max = nullptr;
}

VESK_SEAM bool Vesk_gv_holds(GV* gv, SV* sv) { return false; }
VESK_SEAM IO* Vesk_io_of_glob_ref(SV* rv) { return nullptr; }
VESK_SEAM bool Vesk_compiling_now(void) { return false; }
