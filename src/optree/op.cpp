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

/* ====================================================================== */
/* Compile-time context                                                   */
/* ====================================================================== */
/* Void, scalar and list context are pushed down a finished expression
 * once: an op whose context bits are set is left alone. Nothing descends
 * once the unit has counted an error, so a broken tree is not examined. */
VESK_EXTERN_C_BEGIN
I32 VK_modcount = 0;
OP* VK_eval_start = nullptr;
/* Reached when linked: bareword reports, constant lists, syntax errors. */
VK_EXPORT void Vesk_no_bareword_allowed(OP* o) __attribute__((weak));
VK_EXPORT OP* Vesk_gen_constant_list(OP* o) __attribute__((weak));
VK_EXPORT int Vesk_yyerror(const char* msg) __attribute__((weak));
VESK_EXTERN_C_END

/* A syntax-level error: counted by the parser when one is linked. */
static void S_report(const char* msg) {
    if (Vesk_yyerror)
        Vesk_yyerror(msg);
    else
        Vesk_croak("%s", msg);
}

/* VK_modcount after an array, hash, slice or call: any number of lvalues. */
static constexpr I32 MODCOUNT_UNLIMITED = 0x3FFFFFFF;
/* Warning categories of the context routines. */
static constexpr U32 WARN_SYNTAX_CAT = 28;
static constexpr U32 WARN_VOID_CAT = 45;
/* Hint: the enclosing block needs a real scope. */
static constexpr U32 HINT_BLOCK_SCOPE_BIT = 0x100;
/* The private byte of a four-argument substr. */
static constexpr U8 SUBSTR_FOUR_ARGS = 4;
/* Private bit 1 of entersub/rv2cv: the call carries its arguments. */
static constexpr U8 OPpENTERSUB_ARGS_BIT = 1;

static inline bool S_parse_failed(void) { return VK_parser && VK_parser->error_total; }

static inline void S_set_want(OP* o, U8 want) { o->flags = (U8)((o->flags & ~OPf_WANT) | want); }

static inline OP* S_first(OP* o) { return (o->flags & OPf_KIDS) ? cUNOPx(o)->first : nullptr; }

static OP* S_scalarkids(OP* o) {
    if (o && (o->flags & OPf_KIDS))
        for (OP* k = cLISTOPx(o)->first; k; k = k->sibling)
            Vesk_scalar(k);
    return o;
}

static OP* S_listkids(OP* o) {
    if (o && (o->flags & OPf_KIDS))
        for (OP* k = cLISTOPx(o)->first; k; k = k->sibling)
            Vesk_list(k);
    return o;
}

/* Every kid from `k` on but the last in void context, the last by `last`. */
static void S_seq_kids(OP* k, OP* (*last)(OP*)) {
    for (; k; k = k->sibling) {
        if (k->sibling)
            Vesk_scalarvoid(k);
        else
            last(k);
    }
    VK_curcop = &VK_compiling;
}

OP* Vesk_scalar(OP* o) {
    if (!o || S_parse_failed() || (o->flags & OPf_WANT) || o->type == OP_RETURN)
        return o;
    S_set_want(o, OPf_WANT_SCALAR);
    switch (o->type) {
    case OP_AND:
    case OP_OR:
    case OP_COND_EXPR:
        for (OP* k = cUNOPx(o)->first->sibling; k; k = k->sibling)
            Vesk_scalar(k);
        break;
    case OP_REPEAT:
        Vesk_scalar(cBINOPx(o)->first);
        break;
    case OP_LIST:
    case OP_LINESEQ:
    case OP_SCOPE:
        S_seq_kids(S_first(o), Vesk_scalar);
        break;
    case OP_LEAVE:
    case OP_LEAVETRY: {
        OP* const k = cLISTOPx(o)->first;
        Vesk_scalar(k);
        S_seq_kids(k->sibling, Vesk_scalar);
        break;
    }
    case OP_SORT:
        Vesk_ck_warner(WARN_VOID_CAT, "Useless use of sort in scalar context");
        break;
    default:
        S_scalarkids(o);
        break;
    }
    return o;
}

/* Types that are useless in void context unless they declare something. */
static bool S_useless_in_void(I32 type) {
    switch (type) {
    case OP_WANTARRAY: case OP_GVSV: case OP_GV: case OP_PADSV: case OP_PADAV:
    case OP_PADHV: case OP_PADANY: case OP_AV2ARYLEN: case OP_PROTOTYPE: case OP_REFGEN:
    case OP_SREFGEN: case OP_REF: case OP_DEFINED: case OP_SMARTMATCH: case OP_HEX:
    case OP_OCT: case OP_LENGTH: case OP_VEC: case OP_INDEX: case OP_RINDEX:
    case OP_SPRINTF: case OP_AELEMFAST: case OP_AELEM: case OP_ASLICE: case OP_HELEM:
    case OP_HSLICE: case OP_UNPACK: case OP_PACK: case OP_JOIN: case OP_LSLICE:
    case OP_ANONLIST: case OP_ANONHASH: case OP_SORT: case OP_REVERSE: case OP_RANGE:
    case OP_FLIP: case OP_FLOP: case OP_CALLER: case OP_FILENO: case OP_EOF: case OP_TELL:
    case OP_GETSOCKNAME: case OP_GETPEERNAME: case OP_READLINK: case OP_TELLDIR:
    case OP_GETPPID: case OP_GETPGRP: case OP_GETPRIORITY: case OP_TIME: case OP_TMS:
    case OP_LOCALTIME: case OP_GMTIME: case OP_GHBYNAME: case OP_GHBYADDR: case OP_GHOSTENT:
    case OP_GNBYNAME: case OP_GNBYADDR: case OP_GNETENT: case OP_GPBYNAME: case OP_GPBYNUMBER:
    case OP_GPROTOENT: case OP_GSBYNAME: case OP_GSBYPORT: case OP_GSERVENT: case OP_GPWNAM:
    case OP_GPWUID: case OP_GGRNAM: case OP_GGRGID: case OP_GETLOGIN:
        return true;
    default:
        return false;
    }
}

static const char* S_desc_unless_intro(const OP* o) {
    return (o->private_ & (OPpLVAL_INTRO | OPpOUR_INTRO)) ? nullptr : OP_DESC(o);
}

OP* Vesk_scalarvoid(OP* o) {
    if (o->type == OP_NEXTSTATE || o->type == OP_DBSTATE ||
        (o->type == OP_NULL && (o->targ == OP_NEXTSTATE || o->targ == OP_DBSTATE)))
        VK_curcop = (COP*)o;
    const U8 want = o->flags & OPf_WANT;
    if (want == OPf_WANT_VOID || want == OPf_WANT_LIST || S_parse_failed() ||
        o->type == OP_RETURN || o->type == OP_REQUIRE)
        return o;
    if ((o->private_ & OPpTARGET_MY) && (VK_opargs[o->type] & OA_TARGLEX))
        return Vesk_scalar(o);
    S_set_want(o, OPf_WANT_VOID);
    const char* useless = nullptr;
    SV* useless_sv = nullptr;
    switch (o->type) {
    default:
        if (S_useless_in_void(o->type))
            useless = S_desc_unless_intro(o);
        else if ((VK_opargs[o->type] & OA_FOLDCONST) && !(o->flags & OPf_STACKED))
            useless = S_desc_unless_intro(o);
        break;
    case OP_REPEAT:
        if (!(o->flags & OPf_STACKED))
            useless = S_desc_unless_intro(o);
        break;
    case OP_SUBSTR:
        if (o->private_ != SUBSTR_FOUR_ARGS)
            useless = S_desc_unless_intro(o);
        break;
    case OP_SPLIT: {
        OP* const k = cLISTOPx(o)->first;
        if (k && k->type == OP_PUSHRE && !cPMOPx(k)->pmtargetgv)
            useless = OP_DESC(o);
        break;
    }
    case OP_NOT: {
        OP* const k = cUNOPx(o)->first;
        if (k && (k->type == OP_MATCH || k->type == OP_SUBST || k->type == OP_TRANS))
            useless = "negative pattern binding (!~)";
        else
            useless = S_desc_unless_intro(o);
        break;
    }
    case OP_RV2GV:
    case OP_RV2SV:
    case OP_RV2AV:
    case OP_RV2HV:
        if (!(o->private_ & (OPpLVAL_INTRO | OPpOUR_INTRO)) &&
            (!o->sibling || o->sibling->type != OP_READLINE))
            useless = "a variable";
        break;
    case OP_CONST: {
        SV* const sv = cSVOPx_sv(o);
        if (o->private_ & OPpCONST_STRICT) {
            if (Vesk_no_bareword_allowed)
                Vesk_no_bareword_allowed(o);
        } else if (Vesk_ckwarn(WARN_VOID_CAT)) {
            bool quiet = (o->private_ & (OPpCONST_ARYBASE | OPpCONST_SHORTCIRCUIT)) != 0;
            if (!quiet && (SvFLAGS(sv) & (SVf_IOK | SVf_NOK))) {
                const NV nv = SvNV(sv);
                quiet = nv == 0.0 || nv == 1.0;
            }
            if (!quiet && SvPOK(sv) && SvCUR(sv) >= 2) {
                const char* const p = SvPVX(sv);
                quiet = std::strncmp(p, "di", 2) == 0 || std::strncmp(p, "ds", 2) == 0 ||
                        std::strncmp(p, "ig", 2) == 0;
            }
            if (!quiet) {
                useless_sv = SvOK(sv) ? Vesk_newSVpvf("a constant (%-p)", (void*)sv)
                                      : Vesk_newSVpvs("a constant (undef)");
                useless = SvPVX(useless_sv);
            }
        }
        Vesk_op_null(o);
        break;
    }
    case OP_POSTINC: o->type = OP_PREINC; o->ppaddr = VK_ppaddr[OP_PREINC]; break;
    case OP_I_POSTINC: o->type = OP_I_PREINC; o->ppaddr = VK_ppaddr[OP_I_PREINC]; break;
    case OP_POSTDEC: o->type = OP_PREDEC; o->ppaddr = VK_ppaddr[OP_PREDEC]; break;
    case OP_I_POSTDEC: o->type = OP_I_PREDEC; o->ppaddr = VK_ppaddr[OP_I_PREDEC]; break;
    case OP_AND:
    case OP_OR: {
        OP* const k = cLOGOPx(o)->first;
        if (k->type == OP_NOT && (k->flags & OPf_KIDS)) {
            o->type = o->type == OP_AND ? OP_OR : OP_AND;
            o->ppaddr = VK_ppaddr[o->type];
            Vesk_op_null(k);
        }
    }
        [[fallthrough]];
    case OP_DOR:
    case OP_COND_EXPR:
    case OP_ENTERGIVEN:
    case OP_ENTERWHEN:
        for (OP* k = cUNOPx(o)->first->sibling; k; k = k->sibling)
            Vesk_scalarvoid(k);
        break;
    case OP_NULL:
        if (o->flags & OPf_STACKED)
            break;
        [[fallthrough]];
    case OP_NEXTSTATE:
    case OP_DBSTATE:
    case OP_ENTER:
    case OP_ENTERTRY:
        if (!(o->flags & OPf_KIDS))
            break;
        [[fallthrough]];
    case OP_LIST:
    case OP_LINESEQ:
    case OP_LEAVE:
    case OP_SCOPE:
    case OP_LEAVELOOP:
    case OP_LEAVEGIVEN:
    case OP_LEAVEWHEN:
    case OP_LEAVETRY:
        for (OP* k = S_first(o); k; k = k->sibling)
            Vesk_scalarvoid(k);
        break;
    case OP_SCALAR:
        return Vesk_scalar(o);
    case OP_ENTEREVAL:
        S_scalarkids(o);
        break;
    }
    if (useless)
        Vesk_ck_warner(WARN_VOID_CAT, "Useless use of %s in void context", useless);
    SvREFCNT_dec(useless_sv);
    return o;
}

OP* Vesk_list(OP* o) {
    if (!o || (o->flags & OPf_WANT) || S_parse_failed() || o->type == OP_RETURN ||
        ((o->private_ & OPpTARGET_MY) && (VK_opargs[o->type] & OA_TARGLEX)))
        return o;
    S_set_want(o, OPf_WANT_LIST);
    switch (o->type) {
    case OP_REPEAT:
    case OP_FLOP:
        Vesk_list(cBINOPx(o)->first);
        break;
    case OP_AND:
    case OP_OR:
    case OP_COND_EXPR:
        for (OP* k = cUNOPx(o)->first->sibling; k; k = k->sibling)
            Vesk_list(k);
        break;
    case OP_LIST:
        S_listkids(o);
        break;
    case OP_LINESEQ:
    case OP_SCOPE:
        S_seq_kids(S_first(o), Vesk_list);
        break;
    case OP_LEAVE:
    case OP_LEAVETRY: {
        OP* const k = cLISTOPx(o)->first;
        Vesk_list(k);
        S_seq_kids(k->sibling, Vesk_list);
        break;
    }
    default: {
        if (!(o->flags & OPf_KIDS))
            break;
        OP* const k = cUNOPx(o)->first;
        if (!o->next && k && k->type == OP_FLOP && Vesk_gen_constant_list) {
            Vesk_list(k);
            return Vesk_gen_constant_list(o);
        }
        S_listkids(o);
        break;
    }
    }
    return o;
}

OP* Vesk_scalarseq(OP* o) {
    if (!o)
        return Vesk_newOP(OP_STUB, 0);
    if (o->type == OP_LINESEQ || o->type == OP_LEAVE || o->type == OP_SCOPE ||
        o->type == OP_LEAVETRY) {
        for (OP* k = S_first(o); k; k = k->sibling)
            if (k->sibling)
                Vesk_scalarvoid(k);
        VK_curcop = &VK_compiling;
    }
    o->flags &= (U8)~OPf_PARENS;
    if (VK_hints & HINT_BLOCK_SCOPE_BIT)
        o->flags |= OPf_PARENS;
    return o;
}

OP* Vesk_scalarboolean(OP* o) {
    if (o->type == OP_SASSIGN && cBINOPx(o)->first->type == OP_CONST &&
        Vesk_ckwarn(WARN_SYNTAX_CAT)) {
        const U32 oldline = CopLINE(VK_curcop);
        if (VK_parser && VK_parser->pending_line != (U32)-1)
            CopLINE_set(VK_curcop, VK_parser->pending_line);
        Vesk_warner(WARN_SYNTAX_CAT, "Found = in conditional, should be ==");
        CopLINE_set(VK_curcop, oldline);
    }
    return Vesk_scalar(o);
}

/* ====================================================================== */
/* Lvalue and reference marking                                           */
/* ====================================================================== */
static bool S_scalar_mod_type(const OP* o, I32 type) {
    switch (type) {
    case OP_SASSIGN:
        return o->type != OP_RV2GV;
    case OP_SUBST: case OP_TRANS: case OP_PREINC: case OP_I_PREINC: case OP_PREDEC:
    case OP_I_PREDEC: case OP_POSTINC: case OP_I_POSTINC: case OP_POSTDEC: case OP_I_POSTDEC:
    case OP_POW: case OP_MULTIPLY: case OP_I_MULTIPLY: case OP_DIVIDE: case OP_I_DIVIDE:
    case OP_MODULO: case OP_I_MODULO: case OP_REPEAT: case OP_ADD: case OP_I_ADD:
    case OP_SUBTRACT: case OP_I_SUBTRACT: case OP_CONCAT: case OP_LEFT_SHIFT:
    case OP_RIGHT_SHIFT: case OP_BIT_AND: case OP_BIT_XOR: case OP_BIT_OR: case OP_ANDASSIGN:
    case OP_ORASSIGN: case OP_DORASSIGN: case OP_READ: case OP_SYSREAD: case OP_RECV:
        return true;
    default:
        return false;
    }
}

bool Vesk_is_handle_constructor(const OP* o, I32 numargs) {
    switch (o->type) {
    case OP_PIPE_OP:
    case OP_SOCKPAIR:
        return numargs == 1 || numargs == 2;
    case OP_OPEN: case OP_SYSOPEN: case OP_SELECT: case OP_SOCKET: case OP_ACCEPT:
    case OP_OPEN_DIR:
        return numargs == 1;
    default:
        return false;
    }
}

static inline bool S_arg_context(I32 type) {
    return type == OP_GREPSTART || type == OP_ENTERSUB || type == OP_REFGEN;
}

/* A named-sub call turned into the lookup of the sub itself. */
static void S_call_to_rv2cv(OP* o) {
    o->type = OP_RV2CV;
    o->ppaddr = VK_ppaddr[OP_RV2CV];
    o->private_ &= (U8)~OPpENTERSUB_ARGS_BIT;
    Vesk_op_null(cUNOPx(cUNOPx(o)->first)->first);
}

/* Renew the pad target of an op whose result is an lvalue proxy. */
static void S_renew_targ(OP* o, I32 type) {
    if (type == OP_LEAVESUBLV)
        o->private_ |= OPpMAYBE_LVSUB;
    if (o->targ)
        Vesk_pad_free(o->targ);
    o->targ = Vesk_pad_alloc(o->type, SVs_PADMY);
    if (o->flags & OPf_KIDS)
        Vesk_mod(cBINOPx(o)->first->sibling, type);
}

/* An lvalue call: find the op naming the sub and make the run-time check. */
static void S_mod_entersub(OP* o) {
    OP* kid = cUNOPx(o)->first;
    if (kid->type != OP_PUSHMARK) {
        if (kid->type != OP_NULL || kid->targ != OP_LIST)
            Vesk_croak("panic: unexpected lvalue entersub args: type/targ %ld:%lu",
                       (long)kid->type, (unsigned long)kid->targ);
        kid = cLISTOPx(kid)->first;
    }
    while (kid->sibling)
        kid = kid->sibling;
    if (kid->type == OP_NULL && kid->targ == OP_RV2CV) {
        OP* okid = cUNOPx(kid)->first;
        if (okid->type == OP_NULL && okid->targ == OP_RV2SV)
            okid = cUNOPx(okid)->first;
        if (okid->type == OP_NULL)
            Vesk_croak("Unexpected constant lvalue entersub entry via type/targ %ld:%lu",
                       (long)okid->type, (unsigned long)okid->targ);
        CV* const cv = okid->type == OP_GV ? GvCV((GV*)cSVOPx_sv(okid)) : nullptr;
        if (cv)
            return;   /* an lvalue sub: S_call_not_lvalue let it through */
        if (okid->next && okid->next != okid) {
            kid->next = okid->next;
            okid->next = kid;
        } else {
            kid->next = nullptr;
        }
        kid->targ = 0;
        kid->type = OP_RV2CV;
        kid->ppaddr = VK_ppaddr[OP_RV2CV];
        kid->private_ |= OPpLVAL_INTRO;
        kid->private_ &= (U8)~OPpENTERSUB_ARGS_BIT;
        return;
    }
    if (kid->type == OP_METHOD_NAMED || kid->type == OP_METHOD) {
        UNOP* const n = (UNOP*)Vesk_safesyscalloc(1, sizeof(UNOP));
        n->type = OP_RV2CV;
        n->ppaddr = VK_ppaddr[OP_RV2CV];
        n->next = (OP*)n;
        n->private_ = OPpLVAL_INTRO;
        kid->sibling = (OP*)n;
        return;
    }
    if (kid->type != OP_RV2CV)
        Vesk_croak("panic: unexpected lvalue entersub entry via type/targ %ld:%lu",
                   (long)kid->type, (unsigned long)kid->targ);
    kid->private_ |= OPpLVAL_INTRO;
}

/* Whether an lvalue call names a sub already known not to be an lvalue sub. */
static bool S_call_not_lvalue(OP* o) {
    OP* kid = cUNOPx(o)->first;
    if (kid->type != OP_PUSHMARK && kid->type == OP_NULL && kid->targ == OP_LIST)
        kid = cLISTOPx(kid)->first;
    while (kid->sibling)
        kid = kid->sibling;
    if (kid->type != OP_NULL || kid->targ != OP_RV2CV)
        return false;
    OP* okid = cUNOPx(kid)->first;
    if (okid->type == OP_NULL && okid->targ == OP_RV2SV)
        okid = cUNOPx(okid)->first;
    if (okid->type != OP_GV)
        return false;
    CV* const cv = GvCV((GV*)cSVOPx_sv(okid));
    return cv && !(CvFLAGS(cv) & CVf_LVALUE);
}

OP* Vesk_mod(OP* o, I32 type) {
    if (!o || S_parse_failed())
        return o;
    if ((o->private_ & OPpTARGET_MY) && (VK_opargs[o->type] & OA_TARGLEX))
        return o;
    int localize = -1;
    bool error = false;
    switch (o->type) {
    case OP_UNDEF:
        VK_modcount++;
        return o;
    case OP_CONST:
        if (!(o->private_ & OPpCONST_ARYBASE)) {
            error = true;
            break;
        }
        localize = 0;
        if (type && type != OP_REFGEN)
            Vesk_croak("That use of $[ is unsupported");
        break;
    case OP_STUB:
        if (!(o->flags & OPf_PARENS))
            error = true;
        break;
    case OP_PUSHMARK:
        localize = 0;
        break;
    case OP_ENTERSUB:
        if ((type == OP_UNDEF || type == OP_REFGEN) && !(o->flags & OPf_STACKED)) {
            S_call_to_rv2cv(o);
            break;
        }
        if (o->private_ & OPpENTERSUB_NOMOD)
            return o;
        o->private_ |= OPpLVAL_INTRO;
        VK_modcount = MODCOUNT_UNLIMITED;
        if (S_arg_context(type)) {
            o->private_ |= OPpENTERSUB_INARGS;
            break;
        }
        if (S_call_not_lvalue(o))
            error = true;
        else
            S_mod_entersub(o);
        break;
    case OP_PREINC: case OP_PREDEC: case OP_POW: case OP_MULTIPLY: case OP_I_MULTIPLY:
    case OP_DIVIDE: case OP_I_DIVIDE: case OP_MODULO: case OP_I_MODULO: case OP_REPEAT:
    case OP_ADD: case OP_I_ADD: case OP_SUBTRACT: case OP_I_SUBTRACT: case OP_CONCAT:
    case OP_LEFT_SHIFT: case OP_RIGHT_SHIFT: case OP_BIT_AND: case OP_BIT_XOR: case OP_BIT_OR:
        if (o->flags & OPf_STACKED)
            VK_modcount++;
        else
            error = true;
        break;
    case OP_COND_EXPR:
        localize = 1;
        for (OP* k = cUNOPx(o)->first->sibling; k; k = k->sibling)
            Vesk_mod(k, type);
        break;
    case OP_RV2AV:
    case OP_RV2HV:
        if (type == OP_REFGEN && (o->flags & OPf_PARENS)) {
            VK_modcount = MODCOUNT_UNLIMITED;
            return o;
        }
        [[fallthrough]];
    case OP_RV2GV:
        if (S_scalar_mod_type(o, type)) {
            error = true;
            break;
        }
        Vesk_doref(cUNOPx(o)->first, o->type, true);
        localize = 1;
        if (type == OP_LEAVESUBLV)
            o->private_ |= OPpMAYBE_LVSUB;
        VK_modcount = MODCOUNT_UNLIMITED;
        break;
    case OP_ASLICE:
    case OP_HSLICE:
        localize = 1;
        if (type == OP_LEAVESUBLV)
            o->private_ |= OPpMAYBE_LVSUB;
        VK_modcount = MODCOUNT_UNLIMITED;
        break;
    case OP_AASSIGN:
    case OP_NEXTSTATE:
    case OP_DBSTATE:
        VK_modcount = MODCOUNT_UNLIMITED;
        break;
    case OP_SASSIGN: case OP_ANDASSIGN: case OP_ORASSIGN: case OP_DORASSIGN:
        VK_modcount++;
        break;
    case OP_AV2ARYLEN:
        VK_hints |= HINT_BLOCK_SCOPE_BIT;
        if (type == OP_LEAVESUBLV)
            o->private_ |= OPpMAYBE_LVSUB;
        VK_modcount++;
        break;
    case OP_RV2SV:
        Vesk_doref(cUNOPx(o)->first, o->type, true);
        localize = 1;
        VK_hints |= HINT_BLOCK_SCOPE_BIT;
        VK_modcount++;
        break;
    case OP_GV:
        VK_hints |= HINT_BLOCK_SCOPE_BIT;
        VK_modcount++;
        break;
    case OP_AELEMFAST:
        VK_modcount++;
        break;
    case OP_PADAV:
    case OP_PADHV:
        VK_modcount = MODCOUNT_UNLIMITED;
        if (type == OP_REFGEN && (o->flags & OPf_PARENS))
            return o;
        if (S_scalar_mod_type(o, type)) {
            error = true;
            break;
        }
        if (type == OP_LEAVESUBLV)
            o->private_ |= OPpMAYBE_LVSUB;
        [[fallthrough]];
    case OP_PADSV:
        VK_modcount++;
        if (!type) {
            SV* const name = VK_comppad_name && (I32)o->targ <= AvFILLp(VK_comppad_name)
                                 ? AvARRAY(VK_comppad_name)[o->targ]
                                 : nullptr;
            Vesk_croak("Can't localize lexical variable %s",
                       name && SvPOK(name) ? SvPVX(name) : "");
        }
        break;
    case OP_SUBSTR:
        if (o->private_ == SUBSTR_FOUR_ARGS) {
            error = true;
            break;
        }
        [[fallthrough]];
    case OP_POS:
    case OP_VEC:
        S_renew_targ(o, type);
        break;
    case OP_KEYS:
        if (type != OP_SASSIGN) {
            error = true;
            break;
        }
        S_renew_targ(o, type);
        break;
    case OP_AELEM:
    case OP_HELEM:
        Vesk_doref(cBINOPx(o)->first, o->type, true);
        if (type == OP_ENTERSUB && !(o->private_ & (OPpLVAL_INTRO | OPpDEREF)))
            o->private_ |= OPpLVAL_DEFER;
        if (type == OP_LEAVESUBLV)
            o->private_ |= OPpMAYBE_LVSUB;
        localize = 1;
        VK_modcount++;
        break;
    case OP_LINESEQ:
    case OP_ENTER:
    case OP_LEAVE:
    case OP_SCOPE:
        localize = 0;
        if (o->flags & OPf_KIDS)
            Vesk_mod(cLISTOPx(o)->last, type);
        break;
    case OP_NULL:
        localize = 0;
        if (o->flags & OPf_SPECIAL) {
            error = true;
            break;
        }
        if (!(o->flags & OPf_KIDS))
            break;
        if (o->targ != OP_LIST) {
            Vesk_mod(cBINOPx(o)->first, type);
            break;
        }
        [[fallthrough]];
    case OP_LIST:
        localize = 0;
        for (OP* k = S_first(o); k; k = k->sibling)
            Vesk_mod(k, type);
        break;
    case OP_RETURN:
        if (type != OP_LEAVESUBLV)
            error = true;
        break;
    default:
        error = true;
        break;
    }
    if (error) {
        if (!S_arg_context(type)) {
            const char* const what = (o->type == OP_NULL && (o->flags & OPf_SPECIAL)) ? "do block"
                                     : o->type == OP_ENTERSUB ? "non-lvalue subroutine call"
                                                              : OP_DESC(o);
            S_report(Vesk_form("Can't modify %s in %s", what,
                                   type ? VK_op_desc[type] : "local"));
            return o;
        }
    }
    if (type == OP_REFGEN && Vesk_ck_ftst && VK_check[o->type] == Vesk_ck_ftst)
        return o;
    if (type != OP_LEAVESUBLV)
        o->flags |= OPf_MOD;
    if (type == OP_AASSIGN || type == OP_SASSIGN) {
        o->flags |= OPf_SPECIAL | OPf_REF;
        return o;
    }
    if (!type) {
        if (localize == 1) {
            o->flags &= (U8)~OPf_SPECIAL;
            o->private_ |= OPpLVAL_INTRO;
            VK_hints |= HINT_BLOCK_SCOPE_BIT;
        } else if (localize == -1) {
            Vesk_ck_warner(WARN_SYNTAX_CAT, "Useless localization of %s", OP_DESC(o));
        }
        return o;
    }
    if (type != OP_GREPSTART && type != OP_ENTERSUB && type != OP_LEAVESUBLV)
        o->flags |= OPf_REF;
    return o;
}

static U8 S_vivify_bits(I32 type) {
    return type == OP_RV2AV ? OPpDEREF_AV : type == OP_RV2HV ? OPpDEREF_HV : OPpDEREF_SV;
}

static inline bool S_deref_type(I32 type) {
    return type == OP_RV2SV || type == OP_RV2AV || type == OP_RV2HV;
}

OP* Vesk_doref(OP* o, I32 type, bool set_op_ref) {
    if (!o || S_parse_failed())
        return o;
    switch (o->type) {
    case OP_ENTERSUB:
        if ((type == OP_DEFINED || type == OP_EXISTS || type == OP_LOCK) &&
            !(o->flags & OPf_STACKED)) {
            S_call_to_rv2cv(o);
            o->flags |= OPf_SPECIAL;
        }
        break;
    case OP_NULL:
    case OP_SCALAR:
        if (o->flags & OPf_KIDS)
            Vesk_doref(cUNOPx(o)->first, type, set_op_ref);
        break;
    case OP_RV2SV:
        if (type == OP_DEFINED)
            o->flags |= OPf_SPECIAL;
        Vesk_doref(cUNOPx(o)->first, o->type, set_op_ref);
        [[fallthrough]];
    case OP_PADSV:
        if (S_deref_type(type)) {
            o->private_ |= S_vivify_bits(type);
            o->flags |= OPf_MOD;
        }
        break;
    case OP_PADAV:
    case OP_PADHV:
        if (set_op_ref)
            o->flags |= OPf_REF;
        break;
    case OP_RV2AV:
    case OP_RV2HV:
        if (set_op_ref)
            o->flags |= OPf_REF;
        [[fallthrough]];
    case OP_RV2GV:
        if (type == OP_DEFINED)
            o->flags |= OPf_SPECIAL;
        Vesk_doref(cUNOPx(o)->first, o->type, set_op_ref);
        break;
    case OP_AELEM:
    case OP_HELEM:
        Vesk_doref(cBINOPx(o)->first, o->type, set_op_ref);
        if (S_deref_type(type)) {
            o->private_ |= S_vivify_bits(type);
            o->flags |= OPf_MOD;
        }
        break;
    case OP_COND_EXPR:
        for (OP* k = cUNOPx(o)->first->sibling; k; k = k->sibling)
            Vesk_doref(k, type, set_op_ref);
        break;
    case OP_LEAVE:
    case OP_SCOPE:
        set_op_ref = false;
        [[fallthrough]];
    case OP_ENTER:
    case OP_LIST:
        if (o->flags & OPf_KIDS)
            Vesk_doref(cLISTOPx(o)->last, type, set_op_ref);
        break;
    default:
        break;
    }
    return Vesk_scalar(o);
}
