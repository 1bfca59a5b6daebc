/* av.cpp: arrays.
 *
 * Elements live in one slot block starting at ALLOC; ARRAY points at
 * element 0 and may lie past ALLOC after shifts, so a shift only moves the
 * start and an unshift first reuses that front gap. Growth is by about a
 * fifth, rounded so that each block is a power of two less 16 bytes.
 *
 * Invariants a reader must keep: ALLOC <= ARRAY; slots from ALLOC number
 * (ARRAY - ALLOC) + MAX + 1; in an owning array (SVf_REAL) every slot in
 * front of ARRAY and above FILL holds VK_sv_undef, which also marks an
 * element that was never assigned or was deleted. A slot is always set to
 * VK_sv_undef before its old element is released, because a destructor
 * may look at the array. */
#include "vesk.h"

/* The smallest block made for a new array's first element. */
static constexpr I32 AV_MIN_FIRST_MAX = 3;
/* Blocks are powers of two of at least this many bytes, less the
 * allocator's overhead below. */
static constexpr MEM_SIZE AV_MIN_BLOCK = 32;
/* Bytes kept free in each power-of-two block for the allocator's header. */
static constexpr MEM_SIZE AV_MALLOC_OVERHEAD = 16;
/* After sliding a shifted array back, this much headroom is enough to
 * skip a reallocation. */
static constexpr I32 AV_SLIDE_HEADROOM = 10;
/* Element blocks whose MAX was above this are offered as value-head arenas. */
static constexpr I64 AV_NICE_CHUNK_MAX = 64;
static const char S_no_modify[] = "Modification of a read-only value attempted";

static inline char S_to_lower(char c) { return (c >= 'A' && c <= 'Z') ? (char)(c + 32) : c; }

/* ====================================================================== */
/* Tie calls                                                              */
/* ====================================================================== */

static inline MAGIC* S_tied(AV* av) {
    return SvRMAGICAL(av) ? Vesk_mg_find((SV*)av, VESK_MAGIC_tied) : nullptr;
}

/* A tie class may ask for negative indices to reach it unchanged. */
static bool S_tie_keeps_negative(MAGIC* tied) {
    SV* const obj = tied->mg_obj;
    if (!obj || !SvROK(obj) || !SvOBJECT(SvRV(obj)))
        return false;
    static constexpr char NAME[] = "NEGATIVE_INDICES";
    SV** const svp = hv_fetch(SvSTASH(SvRV(obj)), NAME, (I32)sizeof NAME - 1, 0);
    if (!svp || !isGV_with_GP(*svp) || !GvGP((GV*)*svp))
        return false;
    SV* const flag = GvSV((GV*)*svp);
    return flag && SvTRUE(flag);
}

/* ====================================================================== */
/* Growth                                                                 */
/* ====================================================================== */

static inline I32 S_highest(AV* av) { return AvFILL(av); }

/* An element block: small ones from the small-buffer pool. */
static inline SV** S_new_block(MEM_SIZE bytes) {
    return (SV**)Vesk_av_new_block(bytes);
}

void Vesk_av_extend(AV* av, I32 key) {
    if (MAGIC* mg = S_tied(av)) {
        Vesk_magic_methcall((SV*)av, mg, "EXTEND", G_DISCARD | G_SCALAR | VESK_METHCALL_SCOPE, 1,
                            Vesk_sv_2mortal(Vesk_newSViv((IV)key + 1)));
        return;
    }
    if ((I64)key <= (I64)AvMAX(av))
        return;

    I64 newmax;
    SV** const oldalloc = AvALLOC(av);
    if (AvALLOC(av) != AvARRAY(av)) {
        /* Slide the elements back over the front gap first. */
        const I64 gap = AvARRAY(av) - AvALLOC(av);
        memmove(AvALLOC(av), AvARRAY(av), (AvFILLp(av) + 1) * sizeof(SV*));
        AvMAX(av) += gap;
        AvARRAY(av) = AvALLOC(av);
        if (AvREAL(av)) {
            SV** ary = AvALLOC(av) + AvFILLp(av) + 1;
            for (I64 i = 0; i < gap; i++)
                ary[i] = &VK_sv_undef;
        }
        if ((I64)key <= (I64)AvMAX(av) - AV_SLIDE_HEADROOM)
            return;
        newmax = (I64)key + (I64)AvMAX(av);
    } else if (oldalloc) {
        newmax = (I64)key + (I64)AvMAX(av) / 5;
    } else {
        newmax = key < AV_MIN_FIRST_MAX ? AV_MIN_FIRST_MAX : key;
        SV** const ary = S_new_block((MEM_SIZE)(newmax + 1) * sizeof(SV*));
        ary[0] = &VK_sv_undef;
        if (AvREAL(av))
            for (I64 i = 1; i <= newmax; i++)
                ary[i] = &VK_sv_undef;
        AvALLOC(av) = ary;
        AvARRAY(av) = ary;
        AvMAX(av) = newmax;
        return;
    }

    if ((MEM_SIZE)newmax + 1 > ((MEM_SIZE)-1 - AV_MALLOC_OVERHEAD) / sizeof(SV*) / 2)
        Vesk_croak("Out of memory during array extend");
    MEM_SIZE size = AV_MIN_BLOCK;
    while (size - AV_MALLOC_OVERHEAD < sizeof(SV*) * ((MEM_SIZE)newmax + 1))
        size <<= 1;
    const I64 oldmax = (I64)AvMAX(av);
    const MEM_SIZE slots = (size - AV_MALLOC_OVERHEAD) / sizeof(SV*);
    newmax = (I64)slots - 1;
    SV** const ary = S_new_block(slots * sizeof(SV*));
    memcpy(ary, AvALLOC(av), (oldmax + 1) * sizeof(SV*));
    if (oldmax > AV_NICE_CHUNK_MAX)
        Vesk_offer_nice_chunk(AvALLOC(av), (U32)((oldmax + 1) * sizeof(SV*)));
    else
        Vesk_av_free_block(AvALLOC(av));
    if (av == VK_curstack) {
        VK_stack_sp = ary + (VK_stack_sp - VK_stack_base);
        VK_stack_base = ary;
        VK_stack_max = ary + newmax;
    }
    if (AvREAL(av))
        for (I64 i = oldmax + 1; i <= newmax; i++)
            ary[i] = &VK_sv_undef;
    AvALLOC(av) = ary;
    AvARRAY(av) = ary;
    AvMAX(av) = newmax;
}

/* ====================================================================== */
/* Elements                                                               */
/* ====================================================================== */

/* Counts a negative index from the end; false when it stays negative. */
static inline bool S_adjust_index(AV* av, MAGIC* tied, I32* key) {
    if (*key >= 0)
        return true;
    if (tied && S_tie_keeps_negative(tied))
        return true;
    const I64 adjusted = (I64)*key + (I64)S_highest(av) + 1;
    if (adjusted < 0)
        return false;
    *key = (I32)adjusted;
    return true;
}

SV** Vesk_av_fetch(AV* av, I32 key, I32 lval) {
    if (VK_UNLIKELY(SvRMAGICAL(av))) {
        MAGIC* const tied = Vesk_mg_find((SV*)av, VESK_MAGIC_tied);
        if (tied || Vesk_mg_find((SV*)av, VESK_MAGIC_regdata)) {
            if (!S_adjust_index(av, tied, &key))
                return nullptr;
            SV* const sv = Vesk_sv_newmortal();
            Vesk_sv_upgrade(sv, SVt_PVLV);
            Vesk_mg_copy((SV*)av, sv, nullptr, key);
            LvTYPE(sv) = 't';
            LvTARG(sv) = sv;
            return &LvTARG(sv);
        }
    }
    if (key < 0) {
        const I64 adjusted = (I64)key + AvFILLp(av) + 1;
        if (adjusted < 0)
            return nullptr;
        key = (I32)adjusted;
    }
    if ((I64)key > (I64)AvFILLp(av)) {
        return lval ? Vesk_av_store(av, key, Vesk_newSV(0)) : nullptr;
    }
    SV* const elem = AvARRAY(av)[key];
    if (elem == &VK_sv_undef)
        return lval ? Vesk_av_store(av, key, Vesk_newSV(0)) : nullptr;
    if (AvREIFY(av) && (!elem || SvIS_FREED(elem))) {
        AvARRAY(av)[key] = &VK_sv_undef;
        return lval ? Vesk_av_store(av, key, Vesk_newSV(0)) : nullptr;
    }
    return &AvARRAY(av)[key];
}

SV** Vesk_av_store(AV* av, I32 key, SV* val) {
    if (!val)
        val = &VK_sv_undef;
    if (MAGIC* tied = S_tied(av)) {
        if (!S_adjust_index(av, tied, &key))
            return nullptr;
        if (val != &VK_sv_undef)
            Vesk_mg_copy((SV*)av, val, nullptr, key);
        return nullptr;
    }
    if (key < 0) {
        const I64 adjusted = (I64)key + S_highest(av) + 1;
        if (adjusted < 0)
            return nullptr;
        key = (I32)adjusted;
    }
    if (SvREADONLY(av) && key >= S_highest(av))
        Vesk_croak("%s", S_no_modify);
    if (!AvREAL(av) && AvREIFY(av))
        Vesk_av_reify(av);
    if ((I64)key > (I64)AvMAX(av))
        Vesk_av_extend(av, key);
    SV** const ary = AvARRAY(av);
    SV* old = nullptr;
    if ((I64)key > (I64)AvFILLp(av)) {
        if (!AvREAL(av)) {
            if (av == VK_curstack && key > VK_stack_sp - VK_stack_base)
                VK_stack_sp = VK_stack_base + key;
            for (I64 i = AvFILLp(av) + 1; i < key; i++)
                ary[i] = &VK_sv_undef;
        }
        AvFILLp(av) = key;
    } else if (AvREAL(av)) {
        old = ary[key];
    }
    ary[key] = val;
    SvREFCNT_dec(old);
    if (SvSMAGICAL(av)) {
        const MAGIC* const first = SvMAGIC(av);
        if (val != &VK_sv_undef)
            Vesk_sv_magic(val, (SV*)av, S_to_lower(first->mg_type), nullptr, key);
        if (VK_delaymagic && first->mg_type == VESK_MAGIC_isa)
            VK_delaymagic |= DM_ARRAY_ISA;
        else
            Vesk_mg_set((SV*)av);
    }
    return &ary[key];
}

void Vesk_av_clear(AV* av) {
    if (SvREADONLY(av))
        Vesk_croak("%s", S_no_modify);
    if (SvRMAGICAL(av)) {
        if (VK_delaymagic && SvMAGIC(av)->mg_type == VESK_MAGIC_isa)
            VK_delaymagic |= DM_ARRAY_ISA;
        else
            Vesk_mg_clear((SV*)av);
    }
    if ((I64)AvMAX(av) < 0)
        return;
    if (AvREAL(av) && !Vesk_sv_leave_to_exit((SV*)av))
        Vesk_av_release_elements(av);
    const I64 gap = AvARRAY(av) - AvALLOC(av);
    if (gap) {
        AvMAX(av) += gap;
        AvARRAY(av) = AvALLOC(av);
    }
    AvFILLp(av) = -1;
}

void Vesk_av_undef(AV* av) {
    if (S_tied(av))
        Vesk_av_fill(av, -1);
    if (AvREAL(av))
        Vesk_av_release_elements(av);
    Vesk_av_free_block(AvALLOC(av));
    AvALLOC(av) = nullptr;
    AvARRAY(av) = nullptr;
    AvFILLp(av) = -1;
    AvMAX(av) = -1;
    if (SvRMAGICAL(av))
        Vesk_mg_clear((SV*)av);
}

void Vesk_av_push(AV* av, SV* val) {
    /* The common case: an owning array without magic and with room. */
    if (VK_LIKELY((SvFLAGS(av) & (SVs_MAGICAL | SVf_READONLY | SVf_REAL | SVf_REIFY)) == SVf_REAL &&
                  AvFILLp(av) < AvMAX(av))) {
        AvARRAY(av)[++AvFILLp(av)] = val ? val : &VK_sv_undef;
        return;
    }
    if (SvREADONLY(av))
        Vesk_croak("%s", S_no_modify);
    if (MAGIC* mg = S_tied(av)) {
        Vesk_magic_methcall((SV*)av, mg, "PUSH", G_DISCARD | G_SCALAR | VESK_METHCALL_SCOPE, 1, val);
        /* The plain path keeps the value in the array; a tie got a copy of
         * it through PUSH, so the reference handed to us is released. */
        SvREFCNT_dec(val);
        return;
    }
    Vesk_av_store(av, (I32)(AvFILLp(av) + 1), val);
}

SV* Vesk_av_pop(AV* av) {
    if (SvREADONLY(av))
        Vesk_croak("%s", S_no_modify);
    if (MAGIC* mg = S_tied(av)) {
        SV* const ret = Vesk_magic_methcall((SV*)av, mg, "POP", G_SCALAR, 0);
        return ret ? Vesk_newSVsv(ret) : &VK_sv_undef;
    }
    if (AvFILL(av) < 0)
        return &VK_sv_undef;
    SV* const ret = AvARRAY(av)[AvFILLp(av)];
    AvARRAY(av)[AvFILLp(av)--] = &VK_sv_undef;
    if (SvSMAGICAL(av))
        Vesk_mg_set((SV*)av);
    return ret;
}

SV* Vesk_av_shift(AV* av) {
    /* The common case: an array without magic that has an element. */
    if (VK_LIKELY(!(SvFLAGS(av) & (SVs_MAGICAL | SVf_READONLY)) && AvFILLp(av) >= 0)) {
        SV* const ret = AvARRAY(av)[0];
        if (AvREAL(av))
            AvARRAY(av)[0] = &VK_sv_undef;
        AvARRAY(av) = AvARRAY(av) + 1;
        AvMAX(av)--;
        AvFILLp(av)--;
        return ret;
    }
    if (SvREADONLY(av))
        Vesk_croak("%s", S_no_modify);
    if (MAGIC* mg = S_tied(av)) {
        SV* const ret = Vesk_magic_methcall((SV*)av, mg, "SHIFT", G_SCALAR, 0);
        return ret ? Vesk_newSVsv(ret) : &VK_sv_undef;
    }
    if (AvFILL(av) < 0)
        return &VK_sv_undef;
    SV* const ret = AvARRAY(av)[0];
    if (AvREAL(av))
        AvARRAY(av)[0] = &VK_sv_undef;
    AvARRAY(av) = AvARRAY(av) + 1;
    AvMAX(av)--;
    AvFILLp(av)--;
    if (SvSMAGICAL(av))
        Vesk_mg_set((SV*)av);
    return ret;
}

void Vesk_av_unshift(AV* av, I32 num) {
    if (SvREADONLY(av))
        Vesk_croak("%s", S_no_modify);
    if (MAGIC* mg = S_tied(av)) {
        Vesk_magic_methcall_undefs((SV*)av, mg, "UNSHIFT", num);
        return;
    }
    if (num <= 0)
        return;
    if (!AvREAL(av) && AvREIFY(av))
        Vesk_av_reify(av);

    I64 n = num;
    const I64 gap = AvARRAY(av) - AvALLOC(av);
    if (gap) {
        const I64 take = gap < n ? gap : n;
        n -= take;
        AvARRAY(av) = AvARRAY(av) - take;
        AvMAX(av) += take;
        AvFILLp(av) += take;
        for (I64 i = 0; i < take; i++)
            AvARRAY(av)[i] = &VK_sv_undef;
    }
    if (n) {
        /* Leave a new front gap as large as the current fill, so that a run
         * of unshifts moves the elements only now and then. */
        const I64 fill = AvFILLp(av);
        const I64 slide = fill > 0 ? fill : 0;
        const I64 top = fill + n + slide;
        if (top > I32_MAX)
            Vesk_croak("Out of memory during array extend");
        Vesk_av_extend(av, (I32)top);
        AvFILLp(av) += n + slide;
        SV** const ary = AvARRAY(av);
        memmove(ary + n + slide, ary, (fill + 1) * sizeof(SV*));
        for (I64 i = 0; i < n + slide; i++)
            ary[i] = &VK_sv_undef;
        AvARRAY(av) = ary + slide;
        AvMAX(av) -= slide;
        AvFILLp(av) -= slide;
    }
}

void Vesk_av_create_and_push(AV** avp, SV* val) {
    if (!*avp)
        *avp = (AV*)Vesk_newSV_type(SVt_PVAV);
    Vesk_av_push(*avp, val);
}

SV** Vesk_av_create_and_unshift_one(AV** avp, SV* val) {
    if (!*avp)
        *avp = (AV*)Vesk_newSV_type(SVt_PVAV);
    Vesk_av_unshift(*avp, 1);
    return Vesk_av_store(*avp, 0, val);
}

I32 Vesk_av_len(AV* av) { return AvFILL(av); }

void Vesk_av_fill(AV* av, I32 fill) {
    if (fill < -1)
        fill = -1;
    if (MAGIC* mg = S_tied(av)) {
        Vesk_magic_methcall((SV*)av, mg, "STORESIZE", G_DISCARD | G_SCALAR | VESK_METHCALL_SCOPE,
                            1, Vesk_sv_2mortal(Vesk_newSViv((IV)fill + 1)));
        return;
    }
    if ((I64)fill > (I64)AvMAX(av)) {
        Vesk_av_store(av, fill, &VK_sv_undef);
        return;
    }
    SV** const ary = AvARRAY(av);
    if (AvREAL(av)) {
        I64 key = AvFILLp(av);
        while (key > fill) {
            SV* const sv = ary[key];
            ary[key--] = &VK_sv_undef;
            SvREFCNT_dec(sv);
        }
    } else {
        for (I64 key = AvFILLp(av) + 1; key <= fill; key++)
            ary[key] = &VK_sv_undef;
    }
    AvFILLp(av) = fill;
    if (SvSMAGICAL(av))
        Vesk_mg_set((SV*)av);
}

SV* Vesk_av_delete(AV* av, I32 key, I32 flags) {
    if (SvREADONLY(av))
        Vesk_croak("%s", S_no_modify);
    if (VK_UNLIKELY(SvRMAGICAL(av))) {
        MAGIC* const tied = Vesk_mg_find((SV*)av, VESK_MAGIC_tied);
        if (tied || Vesk_mg_find((SV*)av, VESK_MAGIC_regdata)) {
            if (!S_adjust_index(av, tied, &key))
                return nullptr;
            SV** const svp = Vesk_av_fetch(av, key, 1);
            if (!svp)
                return nullptr;
            SV* const sv = *svp;
            Vesk_mg_clear(sv);
            if (Vesk_mg_find(sv, VESK_MAGIC_tiedelem)) {
                Vesk_sv_unmagic(sv, VESK_MAGIC_tiedelem);
                return sv;
            }
            return nullptr;
        }
    }
    if (key < 0) {
        const I64 adjusted = (I64)key + AvFILLp(av) + 1;
        if (adjusted < 0)
            return nullptr;
        key = (I32)adjusted;
    }
    if ((I64)key > (I64)AvFILLp(av))
        return nullptr;
    if (!AvREAL(av) && AvREIFY(av))
        Vesk_av_reify(av);
    SV** const ary = AvARRAY(av);
    SV* sv = ary[key];
    ary[key] = &VK_sv_undef;
    if ((I64)key == (I64)AvFILLp(av)) {
        do {
            AvFILLp(av)--;
        } while (AvFILLp(av) >= 0 && ary[AvFILLp(av)] == &VK_sv_undef);
    }
    if (SvSMAGICAL(av))
        Vesk_mg_set((SV*)av);
    if (flags & G_DISCARD) {
        /* A bare pointer list does not own its elements: releasing one
         * would free a value someone else holds. */
        if (AvREAL(av))
            SvREFCNT_dec(sv);
        return nullptr;
    }
    if (AvREAL(av))
        sv = Vesk_sv_2mortal(sv);
    return sv;
}

bool Vesk_av_exists(AV* av, I32 key) {
    if (VK_UNLIKELY(SvRMAGICAL(av))) {
        MAGIC* const tied = Vesk_mg_find((SV*)av, VESK_MAGIC_tied);
        if (tied || Vesk_mg_find((SV*)av, VESK_MAGIC_regdata)) {
            if (!S_adjust_index(av, tied, &key))
                return false;
            SV* const sv = Vesk_sv_newmortal();
            Vesk_mg_copy((SV*)av, sv, nullptr, key);
            if (MAGIC* mg = Vesk_mg_find(sv, VESK_MAGIC_tiedelem)) {
                Vesk_magic_existspack(sv, mg);
                return SvTRUE(sv);
            }
        }
    }
    if (key < 0) {
        const I64 adjusted = (I64)key + AvFILLp(av) + 1;
        if (adjusted < 0)
            return false;
        key = (I32)adjusted;
    }
    if ((I64)key > (I64)AvFILLp(av))
        return false;
    SV* const sv = AvARRAY(av)[key];
    return sv && sv != &VK_sv_undef;
}

void Vesk_av_reify(AV* av) {
    if (AvREAL(av))
        return;
    SV** const ary = AvARRAY(av);
    for (I64 key = AvFILLp(av) + 1; key <= (I64)AvMAX(av); key++)
        ary[key] = &VK_sv_undef;
    for (I64 key = AvFILLp(av); key >= 0; key--) {
        SV* const sv = ary[key];
        if (sv != &VK_sv_undef)
            SvREFCNT_inc(sv);
    }
    for (SV** p = AvALLOC(av); p < ary; p++)
        *p = &VK_sv_undef;
    AvREAL_only(av);
}

static MAGIC* S_get_aux_mg(AV* av) {
    MAGIC* mg = Vesk_mg_find((SV*)av, VESK_MAGIC_arylen_p);
    if (!mg) {
        mg = Vesk_sv_magicext((SV*)av, nullptr, VESK_MAGIC_arylen_p, &VK_vtbl_arylen_p, nullptr, 0);
        mg->mg_flags |= MGf_REFCOUNTED;
    }
    return mg;
}

SV** Vesk_av_arylen_p(AV* av) {
    return &S_get_aux_mg(av)->mg_obj;
}

IV* Vesk_av_iter_p(AV* av) {
    MAGIC* const mg = S_get_aux_mg(av);
    if (!mg->mg_ptr) {
        mg->mg_ptr = (char*)Vesk_safesyscalloc(1, sizeof(IV));
        mg->mg_len = (I32)sizeof(IV);
    }
    return (IV*)mg->mg_ptr;
}
