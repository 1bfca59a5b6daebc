/* op.cpp: op records: constructors, list builders, freeing, nulling and
 * linking into execution order.
 *
 * Every constructor builds its op completely, applies the op mask, then
 * hands the op to the type's check routine and returns whatever that
 * returns. Ops are allocated one at a time, zero-filled; there is no arena.
 * A new leaf points `next` at itself; an op with kids has a null
 * `next` until the tree is linked, and linking stops at any op whose
 * `next` is already set, so control-flow builders may prelink parts.
 * A shared root (OPpREFCOUNTED) keeps its owner count in `targ`; only
 * the last owner frees the tree. */
#include "vesk.h"

#include <cstdio>

/* ====================================================================== */
/* Globals of the op model                                                */
/* ====================================================================== */
VESK_EXTERN_C_BEGIN
VK_EXPORT OP* VK_op = nullptr;
VK_EXPORT char* VK_op_mask = nullptr;
VK_EXPORT void (*VK_opfreehook)(OP* o) = nullptr;
VK_EXPORT HV* VK_custom_op_names = nullptr;
VK_EXPORT HV* VK_custom_op_descs = nullptr;
VESK_EXTERN_C_END

/* ====================================================================== */
/* Entry points of subsystems still being built                           */
/* ====================================================================== */
/* Pads, compile-time context, constant folding, globs, the hints chain and
 * patterns are built by other units. Until a unit that defines one of these
 * is linked in, the reference is null; callers test it and either skip a
 * step that cannot apply yet (no pad, no fold) or panic naming what is
 * missing. */
extern "C" {
PADOFFSET Vesk_pad_alloc(I32 optype, U32 tmptype) __attribute__((weak));
void Vesk_pad_free(PADOFFSET po) __attribute__((weak));
OP* Vesk_scalar(OP* o) __attribute__((weak));
OP* Vesk_list(OP* o) __attribute__((weak));
OP* Vesk_fold_constants(OP* o) __attribute__((weak));
void Vesk_pregfree(REGEXP* rx) __attribute__((weak));
OP* Vesk_ck_ftst(OP* o) __attribute__((weak));
}

#define S_LATER(fn) (fn ? (void)0 : S_missing_piece(#fn))
VK_NORETURN static void S_missing_piece(const char* name) {
    Vesk_croak("panic: %s is not built yet", name);
}

/* ====================================================================== */
/* Op names for messages                                                  */
/* ====================================================================== */
/* Custom ops are named by their extension through two hashes keyed by the
 * decimal address of the run-time body; without an entry they take the
 * table's own name and description of type `custom`. */

static const char* S_custom_op_lookup(HV* hv, const OP* o, const char* dflt) {
    if (!hv)
        return dflt;
    char key[32];
    int len = snprintf(key, sizeof key, "%lu", (unsigned long)(uintptr_t)o->ppaddr);
    SV** svp = hv_fetch(hv, key, len, 0);
    if (!svp || !*svp)
        return dflt;
    return SvPV_nolen(*svp);
}

const char* Vesk_custom_op_name(const OP* o) {
    return S_custom_op_lookup(VK_custom_op_names, o, VK_op_name[OP_CUSTOM]);
}

const char* Vesk_custom_op_desc(const OP* o) {
    return S_custom_op_lookup(VK_custom_op_descs, o, VK_op_desc[OP_CUSTOM]);
}

/* ====================================================================== */
/* Op classes                                                             */
/* ====================================================================== */
int Vesk_op_class(const OP* o) {
    const unsigned type = o->type;
    if (type == OP_NULL)
        return (o->flags & OPf_KIDS) ? OPc_UNOP : OPc_BASEOP;
    if (type == OP_SASSIGN)
        return (o->private_ & OPpASSIGN_BACKWARDS) ? OPc_UNOP : OPc_BINOP;
    if (type == OP_AELEMFAST)
        return (o->flags & OPf_SPECIAL) ? OPc_BASEOP : OPc_SVOP;
    switch (OP_CLASS_CODE(type)) {
    case OPCLASS_PVOP_SVOP:
        return (o->private_ & (OPpTRANS_FROM_UTF | OPpTRANS_TO_UTF)) ? OPc_SVOP : OPc_PVOP;
    case OPCLASS_BASEOP_UNOP:
        return (o->flags & OPf_KIDS) ? OPc_UNOP : OPc_BASEOP;
    case OPCLASS_FILETEST:
        if (o->flags & OPf_KIDS)
            return OPc_UNOP;
        return (o->flags & OPf_REF) ? OPc_SVOP : OPc_BASEOP;
    case OPCLASS_LOOPEXIT:
        if (o->flags & OPf_STACKED)
            return OPc_UNOP;
        return (o->flags & OPf_SPECIAL) ? OPc_BASEOP : OPc_PVOP;
    default:
        return (int)OP_CLASS_CODE(type);
    }
}

/* ====================================================================== */
/* Stand-ins for bodies and check routines not yet built                  */
/* ====================================================================== */
OP* Vesk_op_missing_body(void) {
    Vesk_croak("panic: op %s (#%d) has no run-time body yet",
               OP_NAME(VK_op), (int)VK_op->type);
}

/* A check routine owns the op it is given: the stand-in frees it (and its
 * kids) before dying, as a routine that rejects its op must. */
OP* Vesk_op_missing_check(OP* o) {
    int type = o->type;
    Vesk_op_free(o);
    Vesk_croak("panic: op %s (#%d) has no check routine yet", VK_op_name[type], type);
}

/* The body of padany, mapstart and custom ops without a body of their own:
 * such an op must never run. */
OP* Vesk_unimplemented_op(void) {
    Vesk_croak("panic: unimplemented op %s (#%d) called", OP_NAME(VK_op), (int)VK_op->type);
}

/* ====================================================================== */
/* The simplest check routines                                            */
/* ====================================================================== */
OP* Vesk_ck_null(OP* o) {
    return o;
}

/* A constant op's value is shared by every run of the op: never writable. */
OP* Vesk_ck_svconst(OP* o) {
    SvREADONLY_on(cSVOPx(o)->sv);
    return o;
}

/* ====================================================================== */
/* Constructors                                                           */
/* ====================================================================== */
template <typename T>
static T* S_alloc_op(I32 type) {
    T* o = (T*)Vesk_safesyscalloc(1, sizeof(T));
    o->type = (U16)type;
    o->ppaddr = VK_ppaddr[type];
    return o;
}

/* Apply the op mask, then the check routine. A forbidden op dies after the
 * op and everything already attached to it is freed. */
static OP* S_mask_and_check(OP* o) {
    int type = o->type;
    if (VK_op_mask && VK_op_mask[type]) {
        Vesk_op_free(o);
        Vesk_croak("'%s' trapped by operation mask", VK_op_desc[type]);
    }
    return VK_check[type](o);
}

/* Scalar context for OA_RETSCALAR and a pad target for OA_TARGET. */
static void S_context_and_target(OP* o, I32 type) {
    if ((VK_opargs[type] & OA_RETSCALAR) && Vesk_scalar)
        Vesk_scalar(o);
    if (VK_opargs[type] & OA_TARGET) {
        S_LATER(Vesk_pad_alloc);
        o->targ = Vesk_pad_alloc(type, SVs_PADTMP);
    }
}

static OP* S_fold(OP* o) {
    return Vesk_fold_constants ? Vesk_fold_constants(o) : o;
}

OP* Vesk_newOP(I32 type, I32 flags) {
    OP* o = S_alloc_op<OP>(type);
    o->flags = (U8)flags;
    o->private_ = (U8)(flags >> 8);
    o->next = o;
    S_context_and_target(o, type);
    return S_mask_and_check(o);
}

OP* Vesk_newSVOP(I32 type, I32 flags, SV* sv) {
    SVOP* o = S_alloc_op<SVOP>(type);
    o->sv = sv;
    o->flags = (U8)flags;
    o->next = (OP*)o;
    S_context_and_target((OP*)o, type);
    return S_mask_and_check((OP*)o);
}

OP* Vesk_newGVOP(I32 type, I32 flags, GV* gv) {
    SvREFCNT_inc_simple_void_NN((SV*)gv);
    return Vesk_newSVOP(type, flags, (SV*)gv);
}

OP* Vesk_newPVOP(I32 type, I32 flags, char* pv) {
    PVOP* o = S_alloc_op<PVOP>(type);
    o->pv = pv;
    o->flags = (U8)flags;
    o->next = (OP*)o;
    S_context_and_target((OP*)o, type);
    return S_mask_and_check((OP*)o);
}

OP* Vesk_newUNOP(I32 type, I32 flags, OP* first) {
    if (!first)
        first = Vesk_newOP(OP_STUB, 0);
    if (VK_opargs[type] & OA_MARK)
        first = Vesk_force_list(first);
    UNOP* o = S_alloc_op<UNOP>(type);
    o->first = first;
    o->flags = (U8)(flags | OPf_KIDS);
    o->private_ = (U8)(1 | (flags >> 8));
    OP* r = S_mask_and_check((OP*)o);
    if (r->next)
        return r;
    return S_fold(r);
}

OP* Vesk_newBINOP(I32 type, I32 flags, OP* first, OP* last) {
    BINOP* o = S_alloc_op<BINOP>(type);
    if (!first)
        first = Vesk_newOP(OP_NULL, 0);
    o->first = first;
    o->flags = (U8)(flags | OPf_KIDS);
    if (!last) {
        o->private_ = (U8)(1 | (flags >> 8));
    } else {
        o->private_ = (U8)(2 | (flags >> 8));
        first->sibling = last;
    }
    OP* r = S_mask_and_check((OP*)o);
    if (r->next || r->type != type)
        return r;
    cBINOPx(r)->last = cBINOPx(r)->first->sibling;
    return S_fold(r);
}

OP* Vesk_newLISTOP(I32 type, I32 flags, OP* first, OP* last) {
    LISTOP* o = S_alloc_op<LISTOP>(type);
    if (first || last)
        flags |= OPf_KIDS;
    o->flags = (U8)flags;
    if (!last)
        last = first;
    else if (!first)
        first = last;
    else if (first != last)
        first->sibling = last;
    o->first = first;
    o->last = last;
    if (type == OP_LIST) {
        OP* pushop = Vesk_newOP(OP_PUSHMARK, 0);
        pushop->sibling = first;
        o->first = pushop;
        o->flags |= OPf_KIDS;
        if (!last)
            o->last = pushop;
    }
    return S_mask_and_check((OP*)o);
}

OP* Vesk_newNULLLIST(void) {
    return Vesk_newOP(OP_STUB, 0);
}

OP* Vesk_force_list(OP* o) {
    if (!o || o->type != OP_LIST)
        o = Vesk_newLISTOP(OP_LIST, 0, o, nullptr);
    Vesk_op_null(o);
    return o;
}

OP* Vesk_newSLICEOP(I32 flags, OP* subscript, OP* listval) {
    OP* sub = Vesk_force_list(subscript);
    OP* lst = Vesk_force_list(listval);
    if (Vesk_list) {
        Vesk_list(sub);
        Vesk_list(lst);
    }
    return Vesk_newBINOP(OP_LSLICE, flags, sub, lst);
}

OP* Vesk_convert(I32 type, I32 flags, OP* o) {
    if (!o || o->type != OP_LIST)
        o = Vesk_newLISTOP(OP_LIST, 0, o, nullptr);
    else
        o->flags &= ~OPf_WANT;
    if (!(VK_opargs[type] & OA_MARK))
        Vesk_op_null(cLISTOPx(o)->first);
    o->type = (U16)type;
    o->ppaddr = VK_ppaddr[type];
    o->flags |= (U8)flags;
    OP* r = S_mask_and_check(o);
    if (r->type != type)
        return r;
    return S_fold(r);
}

/* ====================================================================== */
/* List builders                                                          */
/* ====================================================================== */
OP* Vesk_append_elem(I32 type, OP* first, OP* last) {
    if (!first)
        return last;
    if (!last)
        return first;
    if (first->type != (unsigned)type || (type == OP_LIST && (first->flags & OPf_PARENS)))
        return Vesk_newLISTOP(type, 0, first, last);
    if (first->flags & OPf_KIDS) {
        cLISTOPx(first)->last->sibling = last;
    } else {
        first->flags |= OPf_KIDS;
        cLISTOPx(first)->first = last;
    }
    cLISTOPx(first)->last = last;
    return first;
}

OP* Vesk_prepend_elem(I32 type, OP* first, OP* last) {
    if (!first)
        return last;
    if (!last)
        return first;
    if (last->type != (unsigned)type)
        return Vesk_newLISTOP(type, 0, first, last);
    if (type == OP_LIST) {
        OP* pushmark = cLISTOPx(last)->first;
        first->sibling = pushmark->sibling;
        pushmark->sibling = first;
        if (cLISTOPx(last)->last == pushmark)
            cLISTOPx(last)->last = first;
        if (!(first->flags & OPf_PARENS))
            last->flags &= ~OPf_PARENS;
    } else {
        if (!(last->flags & OPf_KIDS)) {
            cLISTOPx(last)->last = first;
            last->flags |= OPf_KIDS;
        }
        first->sibling = cLISTOPx(last)->first;
        cLISTOPx(last)->first = first;
    }
    last->flags |= OPf_KIDS;
    return last;
}

OP* Vesk_append_list(I32 type, OP* first, OP* last) {
    if (!first)
        return last;
    if (!last)
        return first;
    if (first->type != (unsigned)type)
        return Vesk_prepend_elem(type, first, last);
    if (last->type != (unsigned)type)
        return Vesk_append_elem(type, first, last);
    LISTOP* f = cLISTOPx(first);
    LISTOP* l = cLISTOPx(last);
    if (f->flags & OPf_KIDS)
        f->last->sibling = l->first;
    else
        f->first = l->first;
    if (l->flags & OPf_KIDS)
        f->last = l->last;
    f->flags |= (l->flags & OPf_KIDS);
    Vesk_op_destroy(last);
    return first;
}

/* ====================================================================== */
/* Freeing, clearing, nulling                                             */
/* ====================================================================== */
static bool S_is_refcounted_root_type(unsigned type) {
    switch (type) {
    case OP_LEAVESUB: case OP_LEAVESUBLV: case OP_LEAVEEVAL:
    case OP_LEAVE: case OP_SCOPE: case OP_LEAVEWRITE:
        return true;
    default:
        return false;
    }
}

static bool S_is_pattern_type(unsigned type) {
    return type == OP_MATCH || type == OP_QR || type == OP_SUBST || type == OP_PUSHRE;
}

/* The flags word of a value head that has been freed. */
static constexpr U32 FREED_HEAD_FLAGS = 0xFF;
/* Type letter of the stash magic that lists its match-once pattern ops. */
static constexpr int MAGIC_MATCH_ONCE = ':';

/* A match-once pattern op leaves its package's list, so `reset` cannot
 * reach a freed op; the last successful match must not dangle either. */
static void S_forget_pmop(PMOP* pm) {
    HV* stash = (pm->pmflags & PMf_ONCE) ? pm->pmstash : nullptr;
    if (stash && SvFLAGS(stash) != FREED_HEAD_FLAGS) {
        MAGIC* mg = Vesk_mg_find((SV*)stash, MAGIC_MATCH_ONCE);
        if (mg && mg->mg_ptr) {
            PMOP** list = (PMOP**)mg->mg_ptr;
            I32 count = mg->mg_len / (I32)sizeof(PMOP*);
            for (I32 i = count - 1; i >= 0; i--) {
                if (list[i] == pm) {
                    list[i] = list[count - 1];
                    mg->mg_len -= (I32)sizeof(PMOP*);
                    break;
                }
            }
            if (mg->mg_len <= 0) {
                Vesk_safesysfree(mg->mg_ptr);
                mg->mg_ptr = nullptr;
                mg->mg_len = 0;
            }
        }
    }
    if (VK_curpm == pm)
        VK_curpm = nullptr;
}

static void S_find_and_forget_pmops(OP* o) {
    if (!(o->flags & OPf_KIDS))
        return;
    for (OP* kid = cUNOPx(o)->first; kid; kid = kid->sibling) {
        if (S_is_pattern_type(kid->type))
            S_forget_pmop(cPMOPx(kid));
        S_find_and_forget_pmops(kid);
    }
}

/* The statement data: counted file glob, owned warnings copy, hints chain. */
static void S_cop_free(COP* cop) {
    if (cop->filegv) {
        SvREFCNT_dec((SV*)cop->filegv);
        cop->filegv = nullptr;
    }
    if (!isWARNINGS_MARKER(cop->warnings))
        Vesk_safesysfree(cop->warnings);
    cop->warnings = nullptr;
    if (cop->hints_hash) {
        Vesk_refcounted_he_free(cop->hints_hash);
        cop->hints_hash = nullptr;
    }
}

/* A glob held by an op: drop the op's reference; a glob left with only its
 * stash's reference may then be simplified. */
static void S_release_op_glob(OP* o) {
    SV* gv = cSVOPx(o)->sv;
    if (!gv)
        return;
    bool extra = (o->type == OP_GV || o->type == OP_GVSV) && SvREFCNT(gv) != 0;
    if (extra)
        SvREFCNT_inc_simple_void_NN(gv);
    SvREFCNT_dec(gv);
    cSVOPx(o)->sv = nullptr;
    if (extra) {
        bool two = SvREFCNT(gv) == 2;
        SvREFCNT_dec(gv);
        if (two)
            Vesk_gv_try_downgrade((GV*)gv);
    }
}

void Vesk_op_clear(OP* o) {
    unsigned type = o->type;
    switch (type) {
    case OP_CONST:
    case OP_METHOD_NAMED:
    case OP_HINTSEVAL:
        SvREFCNT_dec(cSVOPx(o)->sv);
        cSVOPx(o)->sv = nullptr;
        break;
    case OP_GV:
    case OP_GVSV:
        S_release_op_glob(o);
        break;
    case OP_AELEMFAST:
        if (!(o->flags & OPf_SPECIAL))
            S_release_op_glob(o);
        break;
    case OP_LAST: case OP_NEXT: case OP_REDO: case OP_GOTO: case OP_DUMP:
        if (!(o->flags & (OPf_SPECIAL | OPf_STACKED | OPf_KIDS))) {
            Vesk_safesysfree(cPVOPx(o)->pv);
            cPVOPx(o)->pv = nullptr;
        }
        break;
    case OP_TRANS:
        if (o->private_ & (OPpTRANS_FROM_UTF | OPpTRANS_TO_UTF)) {
            SvREFCNT_dec(cSVOPx(o)->sv);
            cSVOPx(o)->sv = nullptr;
        } else {
            Vesk_safesysfree(cPVOPx(o)->pv);
            cPVOPx(o)->pv = nullptr;
        }
        break;
    case OP_SUBST:
        Vesk_op_free(cPMOPx(o)->pmreplroot);
        goto clear_pmop;
    case OP_PUSHRE:
        if (cPMOPx(o)->pmtargetgv)
            SvREFCNT_dec((SV*)cPMOPx(o)->pmtargetgv);
        goto clear_pmop;
    case OP_MATCH:
    case OP_QR:
    clear_pmop:
        S_forget_pmop(cPMOPx(o));
        cPMOPx(o)->pmreplroot = nullptr;
        if (cPMOPx(o)->pmregexp) {
            S_LATER(Vesk_pregfree);
            Vesk_pregfree(cPMOPx(o)->pmregexp);
            cPMOPx(o)->pmregexp = nullptr;
        }
        break;
    case OP_ENTEREVAL:
    case OP_ENTERTRY:
    case OP_NULL:
        o->targ = 0;     /* hint bits or the former type, not a pad slot */
        break;
    default:
        if (Vesk_ck_ftst && VK_check[type] == Vesk_ck_ftst && (o->flags & OPf_REF))
            S_release_op_glob(o);
        break;
    }
    if (o->targ > 0) {
        S_LATER(Vesk_pad_free);
        Vesk_pad_free(o->targ);
        o->targ = 0;
    }
}

void Vesk_op_destroy(OP* o) {
    if (o->latefree)
        o->latefreed = 1;
    else
        Vesk_safesysfree(o);
}

void Vesk_op_free(OP* o) {
    if (!o)
        return;
    if (o->latefreed) {
        if (!o->latefree)
            Vesk_safesysfree(o);
        return;
    }
    unsigned type = o->type;
    if ((o->private_ & OPpREFCOUNTED) && S_is_refcounted_root_type(type)) {
        Vesk_op_refcnt_lock();
        PADOFFSET left = --o->targ;
        Vesk_op_refcnt_unlock();
        if (left) {
            S_find_and_forget_pmops(o);
            return;
        }
    }
    if (VK_opfreehook)
        VK_opfreehook(o);
    if (o->flags & OPf_KIDS) {
        OP* next;
        for (OP* kid = cUNOPx(o)->first; kid; kid = next) {
            next = kid->sibling;
            Vesk_op_free(kid);
        }
    }
    if (type == OP_NEXTSTATE || type == OP_DBSTATE ||
        (type == OP_NULL && ((o->targ & 0xFFFF) == OP_NEXTSTATE ||
                             (o->targ & 0xFFFF) == OP_DBSTATE))) {
        S_cop_free((COP*)o);
        Vesk_dbline_forget_cop(o);
    }
    Vesk_op_clear(o);
    if (o->latefree) {
        o->latefreed = 1;
        return;
    }
    Vesk_safesysfree(o);
}

void Vesk_op_null(OP* o) {
    if (o->type == OP_NULL)
        return;
    unsigned type = o->type;
    Vesk_op_clear(o);
    o->targ = type;
    o->type = OP_NULL;
    o->ppaddr = VK_ppaddr[OP_NULL];
}

/* One thread: shared-root counts need no lock. */
void Vesk_op_refcnt_lock(void) {}
void Vesk_op_refcnt_unlock(void) {}

/* ====================================================================== */
/* Execution order                                                        */
/* ====================================================================== */
/* Postfix order: kids left to right, each kid's subtree before the next
 * kid, the parent last. Kids are walked in a loop; only nesting recurses. */
OP* Vesk_linklist(OP* o) {
    if (o->next)
        return o->next;
    OP* first = (o->flags & OPf_KIDS) ? cUNOPx(o)->first : nullptr;
    if (!first) {
        o->next = o;
        return o;
    }
    o->next = LINKLIST(first);
    OP* kid = first;
    for (; kid->sibling; kid = kid->sibling)
        kid->next = LINKLIST(kid->sibling);
    kid->next = o;
    return o->next;
}
