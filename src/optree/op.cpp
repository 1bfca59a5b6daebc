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
#include "dump.h"
#include "freewalk.h"
#include "../ops/substr_part.h"
#include "../ops/compact_sub.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <string>
#include <unordered_map>
#include <vector>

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
PADOFFSET Vesk_pad_alloc(I32 optype, U32 tmptype);
void Vesk_pad_free(PADOFFSET po);
OP* Vesk_scalar(OP* o);
OP* Vesk_list(OP* o);
OP* Vesk_fold_constants(OP* o);
void Vesk_pregfree(REGEXP* rx);
OP* Vesk_ck_ftst(OP* o);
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
/* The ops of the units being compiled: each new op made while a parser
 * is current is recorded with that parser until it is freed or its tree
 * finds an owner (a sub's body, the main program, an eval's root). When
 * a unit fails (a syntax error, a die out of a BEGIN block or out of the
 * lexer), the ops still recorded for its parser belong to nothing: the
 * half-built statements, the tokens read and not yet used, the pieces a
 * constructor held when the error left. They are freed with the parser.
 * Never destroyed: ops may be freed until the process ends. */
template <class T> struct vk_allocator {
    using value_type = T;
    vk_allocator() = default;
    template <class U> vk_allocator(const vk_allocator<U>&) {}
    /* Running out of memory ends in the interpreter's own exit. */
    T* allocate(size_t n) { return (T*)Vesk_safesysmalloc(Vesk_mem_size(n, sizeof(T))); }
    void deallocate(T* p, size_t) { Vesk_safesysfree(p); }
    template <class U> bool operator==(const vk_allocator<U>&) const { return true; }
};
using unit_op_map = std::unordered_map<const OP*, const parser_state*, std::hash<const OP*>,
                                       std::equal_to<const OP*>,
                                       vk_allocator<std::pair<const OP* const, const parser_state*>>>;
static unit_op_map& S_unit_ops = *new unit_op_map();

/* Above 0 while the optimiser runs over a tree that has its owner. */
static int S_optimising_owned = 0;

static inline void S_note_op(OP* o) {
    if (VK_parser && !S_optimising_owned) {
        S_unit_ops.emplace(o, VK_parser);
        o->recorded = 1;
    }
}

static inline void S_forget_op(OP* o) {
    if (o->recorded) {
        S_unit_ops.erase(o);
        o->recorded = 0;
    }
}

/* A zero-filled op record of the compile in progress. */
template <typename T>
static T* S_alloc_op_block() {
    T* o = (T*)Vesk_safesyscalloc(1, sizeof(T));
    S_note_op((OP*)o);
    return o;
}

template <typename T>
static T* S_alloc_op(I32 type) {
    T* o = S_alloc_op_block<T>();
    o->type = (U16)type;
    o->ppaddr = VK_ppaddr[type];
    return o;
}

static void S_op_free_storage(OP* o) {
    S_forget_op(o);
    Vesk_safesysfree(o);
}

/* The kids of an op, and the replacement tree a substitution holds apart
 * from them: what freeing the op frees with it. */
template <typename F>
static void S_each_owned(OP* o, F&& f) {
    if (o->flags & OPf_KIDS)
        for (OP* kid = cUNOPx(o)->first; kid; kid = kid->sibling)
            f(kid);
    if (o->type == OP_SUBST && cPMOPx(o)->pmreplroot)
        f(cPMOPx(o)->pmreplroot);
}

static void S_adopt_tree(OP* root);

/* A finished tree gets its owner, then the optimiser runs over it: the
 * ops it makes are that tree's too, and it may die. */
static void S_mark_one_operator_sub(CV* cv);
static void S_mark_compact_sub(CV* cv);
static void S_mark_tail_return(CV* cv);
static void S_mark_args_list_entry(CV* cv);

static void S_optimise_owned(OP* root, OP* start) {
    S_adopt_tree(root);
    if (!VK_peepp)
        return;
    struct depth {
        depth() { ++S_optimising_owned; }
        ~depth() { --S_optimising_owned; }
    } guard;
    VK_peepp(start);
}

/* A finished tree has an owner now: none of its ops is the unit's to free. */
static void S_adopt_tree(OP* root) {
    if (!root || S_unit_ops.empty())
        return;
    vk_stack<OP*> work;
    work.push_back(root);
    while (!work.empty()) {
        OP* const o = work.back();
        work.pop_back();
        S_forget_op(o);
        S_each_owned(o, [&](OP* kid) { work.push_back(kid); });
    }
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
    if (VK_opargs[type] & OA_RETSCALAR)
        Vesk_scalar(o);
    if (VK_opargs[type] & OA_TARGET) {
        o->targ = Vesk_pad_alloc(type, SVs_PADTMP);
    }
}

static OP* S_fold(OP* o) {
    return Vesk_fold_constants(o);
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
    SVOP* o = type == OP_METHOD_NAMED ? (SVOP*)S_alloc_op<METHOP>(type) : S_alloc_op<SVOP>(type);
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
    UNOP* o = type == OP_METHOD ? (UNOP*)S_alloc_op<METHQOP>(type) : S_alloc_op<UNOP>(type);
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
    Vesk_list(sub);
    Vesk_list(lst);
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
            Vesk_pregfree(cPMOPx(o)->pmregexp);
            cPMOPx(o)->pmregexp = nullptr;
        }
        break;
    case OP_ENTEREVAL:
    case OP_ENTERTRY:
    case OP_NULL:
    case OP_NEXTSTATE:
        /* hint bits, the former type, a one-operator sub's shape (see
         * S_mark_one_operator_sub) or a compact sub's program (see
         * S_mark_compact_sub): not a pad slot */
        if (o->ppaddr == Vesk_pp_fused_compact_state)
            ::operator delete((void*)o->targ);
        o->targ = 0;
        break;
    default:
        if (VK_check[type] == Vesk_ck_ftst && (o->flags & OPf_REF))
            S_release_op_glob(o);
        break;
    }
    if (o->targ > 0) {
        Vesk_pad_free(o->targ);
        o->targ = 0;
    }
}

void Vesk_op_destroy(OP* o) {
    if (o->latefree)
        o->latefreed = 1;
    else
        S_op_free_storage(o);
}

/* Freeing recurses into the kids; below this depth the subtrees wait, so
 * a tree nested as deep as the source allows never exhausts the native
 * stack. Never destroyed: ops may be freed until the process ends. */
static constexpr int OP_FREE_MAX_DEPTH = 2000;
static bounded_free_walk<OP>& S_op_free_walk = *new bounded_free_walk<OP>(OP_FREE_MAX_DEPTH);

static void S_op_free_one(OP* o);

void Vesk_op_free(OP* o) {
    if (o)
        S_op_free_walk.run(o, S_op_free_one);
}

static void S_op_free_one(OP* o) {
    if (o->latefreed) {
        if (!o->latefree)
            S_op_free_storage(o);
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
    S_op_free_storage(o);
}

/* The end of a unit's parser: a unit that failed frees the ops it left
 * with no owner. Each is freed on its own, never through its kids: an op
 * a constructor dropped may still point at kids that now live in another
 * tree, or that went with one; the kids that are the unit's own are on
 * the list themselves. Their pad slots went with the failed unit's pads,
 * so no pad is touched. A unit that compiled hands its ops on. */
/* A tree that never runs again (a unit that failed, the program at the
 * teardown): its pad slots need not be given back, and after an error
 * the pad current now need not be the one every op took its slot in. */
void Vesk_op_free_failed(OP* o) {
    SV** const curpad = VK_curpad;
    VK_curpad = nullptr;
    Vesk_op_free(o);
    VK_curpad = curpad;
}

static void S_free_left_op(OP* o) {
    o->latefree = 0;
    o->flags &= (U8)~OPf_KIDS;
    if (o->type == OP_SUBST)
        cPMOPx(o)->pmreplroot = nullptr;
    S_op_free_one(o);
}

void Vesk_free_unit_ops(const parser_state* parser, bool failed) {
    if (S_unit_ops.empty())
        return;
    SV** const saved_curpad = VK_curpad;
    VK_curpad = nullptr;
    /* Nothing is allocated here: the unit may have failed for want of
     * memory. Freeing an op takes only its own entry away; should it take
     * others too, the walk starts over. */
    auto it = S_unit_ops.begin();
    while (it != S_unit_ops.end()) {
        if (it->second != parser) {
            ++it;
            continue;
        }
        OP* const o = const_cast<OP*>(it->first);
        it = S_unit_ops.erase(it);
        o->recorded = 0;
        if (!failed)
            continue;
        const size_t before = S_unit_ops.size();
        S_free_left_op(o);
        if (S_unit_ops.size() != before)
            it = S_unit_ops.begin();
    }
    VK_curpad = saved_curpad;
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
 * kid, the parent last. An op already linked stands for its subtree, and
 * its next is where that subtree starts. The walk keeps its own stack of
 * ops whose kids are being linked, so a tree nested as deep as the source
 * allows never exhausts the native stack. */
OP* Vesk_linklist(OP* o) {
    if (o->next)
        return o->next;
    struct frame {
        OP* op;
        OP* kid; /* the next kid to look at */
    };
    auto first_kid = [](OP* p) { return (p->flags & OPf_KIDS) ? cUNOPx(p)->first : nullptr; };
    vk_stack<frame> stack;
    stack.push_back({o, first_kid(o)});
    while (!stack.empty()) {
        frame& f = stack.back();
        while (f.kid && f.kid->next)
            f.kid = f.kid->sibling;
        if (OP* const kid = f.kid) {
            f.kid = kid->sibling;
            stack.push_back({kid, first_kid(kid)});
            continue;
        }
        OP* const op = f.op;
        stack.pop_back();
        OP* const first = first_kid(op);
        if (!first) {
            op->next = op;
            continue;
        }
        op->next = first->next;
        OP* kid = first;
        for (; kid->sibling; kid = kid->sibling)
            kid->next = kid->sibling->next;
        kid->next = op;
    }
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
VK_EXPORT void Vesk_no_bareword_allowed(OP* o);
VK_EXPORT OP* Vesk_gen_constant_list(OP* o) __attribute__((weak));
VK_EXPORT int Vesk_yyerror(const char* msg);
VESK_EXTERN_C_END

/* A syntax-level error: counted by the parser while one runs, else fatal. */
static void S_report(const char* msg) {
    if (VK_parser)
        Vesk_yyerror(msg);
    else
        Vesk_croak("%s", msg);
}

/* VK_modcount after an array, hash, slice or call: any number of lvalues. */
static constexpr I32 MODCOUNT_UNLIMITED = 0x3FFFFFFF;
/* Warning categories of the context routines. */
static constexpr U32 WARN_SYNTAX_CAT = 28;
static constexpr U32 WARN_VOID_CAT = 45;
static constexpr U32 WARN_MISC_CAT = 12;
/* Hint: the enclosing block needs a real scope. */
static constexpr U32 HINT_BLOCK_SCOPE_BIT = 0x100;
/* The private byte of a four-argument substr. */
static constexpr U8 SUBSTR_FOUR_ARGS = 4;
/* Private bit 1 of entersub/rv2cv: the call carries its arguments. */
static constexpr U8 OPpENTERSUB_ARGS_BIT = 1;

static inline bool S_parse_failed(void) { return VK_parser && VK_parser->error_total; }

/* The context and lvalue routines recurse into the tree. Deeper trees than
 * this end the compilation with an error instead of exhausting the native
 * stack; no program written by hand comes near it. */
static constexpr int MAX_TREE_RECURSION = 5000;
static int S_tree_depth = 0;

struct tree_depth_guard {
    tree_depth_guard() {
        if (++S_tree_depth > MAX_TREE_RECURSION) {
            --S_tree_depth;   /* this guard never finished; the outer ones unwind */
            Vesk_croak("Expression or block nested too deeply (more than %d levels)",
                       MAX_TREE_RECURSION);
        }
    }
    ~tree_depth_guard() { --S_tree_depth; }
    tree_depth_guard(const tree_depth_guard&) = delete;
    tree_depth_guard& operator=(const tree_depth_guard&) = delete;
};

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

/* The kids of a block: its entry op, then its statements, all but the
 * last in void context. */
static void S_block_kids(OP* o, OP* (*ctx)(OP*)) {
    OP* const k = cLISTOPx(o)->first;
    ctx(k);
    S_seq_kids(k->sibling, ctx);
}

/* Context for every kid from `k` on but the last, which is returned (null
 * when there are none) for the caller to go on with. */
static OP* S_all_but_last(OP* k, OP* (*ctx)(OP*)) {
    for (; k && k->sibling; k = k->sibling)
        ctx(k);
    return k;
}

/* Like Vesk_scalarvoid below, these hand the context to an op's last kid
 * by looping instead of recursing, so that a chain of conditionals (an if
 * with thousands of elsif branches, a long ?: chain) stays shallow. */
OP* Vesk_scalar(OP* const top) {
    const tree_depth_guard depth_guard;
    for (OP* o = top;;) {
        if (!o || S_parse_failed() || (o->flags & OPf_WANT) || o->type == OP_RETURN)
            return top;
        S_set_want(o, OPf_WANT_SCALAR);
        OP* tail = nullptr;
        switch (o->type) {
        case OP_AND:
        case OP_OR:
        case OP_COND_EXPR:
            tail = S_all_but_last(cUNOPx(o)->first->sibling, Vesk_scalar);
            break;
        case OP_REPEAT:
            tail = cBINOPx(o)->first;
            break;
        case OP_LIST:
        case OP_LINESEQ:
        case OP_SCOPE:
            S_seq_kids(S_first(o), Vesk_scalar);
            break;
        case OP_LEAVE:
        case OP_LEAVETRY:
            S_block_kids(o, Vesk_scalar);
            break;
        case OP_SORT:
            Vesk_ck_warner(WARN_VOID_CAT, "Useless use of sort in scalar context");
            break;
        default:
            if (o->flags & OPf_KIDS)
                tail = S_all_but_last(cLISTOPx(o)->first, Vesk_scalar);
            break;
        }
        if (!tail)
            return top;
        o = tail;
    }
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

/* Structural ops (statement sequences, conditionals) hand the context to
 * their last kid by looping rather than recursing. */
OP* Vesk_scalarvoid(OP* const top) {
    const tree_depth_guard depth_guard;
    for (OP* o = top;;) {
        if (o->type == OP_NEXTSTATE || o->type == OP_DBSTATE ||
            (o->type == OP_NULL && (o->targ == OP_NEXTSTATE || o->targ == OP_DBSTATE)))
            VK_curcop = (COP*)o;
        const U8 want = o->flags & OPf_WANT;
        if (want == OPf_WANT_VOID || want == OPf_WANT_LIST || S_parse_failed() ||
            o->type == OP_RETURN || o->type == OP_REQUIRE)
            return top;
        if ((o->private_ & OPpTARGET_MY) && (VK_opargs[o->type] & OA_TARGLEX)) {
            Vesk_scalar(o);
            return top;
        }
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
            if (OP* const last = S_all_but_last(cUNOPx(o)->first->sibling, Vesk_scalarvoid)) {
                o = last;
                continue;
            }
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
            if (OP* const last = S_all_but_last(S_first(o), Vesk_scalarvoid)) {
                o = last;
                continue;
            }
            break;
        case OP_SCALAR:
            Vesk_scalar(o);
            return top;
        case OP_ENTEREVAL:
            S_scalarkids(o);
            break;
        }
        if (useless)
            Vesk_ck_warner(WARN_VOID_CAT, "Useless use of %s in void context", useless);
        SvREFCNT_dec(useless_sv);
        return top;
    }
}

OP* Vesk_list(OP* const top) {
    const tree_depth_guard depth_guard;
    for (OP* o = top;;) {
        if (!o || (o->flags & OPf_WANT) || S_parse_failed() || o->type == OP_RETURN ||
            ((o->private_ & OPpTARGET_MY) && (VK_opargs[o->type] & OA_TARGLEX)))
            return top;
        S_set_want(o, OPf_WANT_LIST);
        OP* tail = nullptr;
        switch (o->type) {
        case OP_REPEAT:
        case OP_FLOP:
            tail = cBINOPx(o)->first;
            break;
        case OP_AND:
        case OP_OR:
        case OP_COND_EXPR:
            tail = S_all_but_last(cUNOPx(o)->first->sibling, Vesk_list);
            break;
        case OP_LIST:
            tail = S_all_but_last(S_first(o), Vesk_list);
            break;
        case OP_LINESEQ:
        case OP_SCOPE:
            S_seq_kids(S_first(o), Vesk_list);
            break;
        case OP_LEAVE:
        case OP_LEAVETRY:
            S_block_kids(o, Vesk_list);
            break;
        default: {
            if (!(o->flags & OPf_KIDS))
                break;
            OP* const k = cUNOPx(o)->first;
            if (!o->next && k && k->type == OP_FLOP && Vesk_gen_constant_list) {
                Vesk_list(k);
                OP* const folded = Vesk_gen_constant_list(o);
                return o == top ? folded : top;
            }
            tail = S_all_but_last(k, Vesk_list);
            break;
        }
        }
        if (!tail)
            return top;
        o = tail;
    }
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
        UNOP* const n = S_alloc_op_block<UNOP>();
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
    const tree_depth_guard depth_guard;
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
        /* `$[`: a constant assigned to it becomes a compile-time hint, and
         * `local $[` saves the base for the end of the block. */
        localize = 0;
        if (VK_eval_start && VK_eval_start->type == OP_CONST) {
            Vesk_cop_arybase_set(&VK_compiling, (I32)SvIV(cSVOPx_sv(VK_eval_start)));
            VK_eval_start = nullptr;
        } else if (!type) {
            Vesk_save_pushi32ptr((I32)Vesk_cop_arybase_get(&VK_compiling), &VK_compiling,
                                 SAVEt_ARYBASE);
            Vesk_cop_arybase_set(&VK_compiling, 0);
        } else if (type != OP_REFGEN) {
            Vesk_croak("That use of $[ is unsupported");
        }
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
    if (type == OP_REFGEN && VK_check[o->type] == Vesk_ck_ftst)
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
    const tree_depth_guard depth_guard;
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

/* ====================================================================== */
/* Blocks, declarations and program roots                                 */
/* ====================================================================== */
VESK_EXTERN_C_BEGIN
/* The peephole optimiser entry, called with the first op of each finished
 * tree; extensions may chain their own in front. */
VK_EXPORT void Vesk_peep(OP* o);
static void S_peep_sort(OP* o);      /* with the sort check routines */
static void S_peep_reverse(OP* o);   /* likewise */
VK_EXPORT void (*VK_peepp)(OP* o) = Vesk_peep;
VK_EXPORT OP* Vesk_pmruntime(OP* o, OP* expr, bool isreg);
VK_EXPORT OP* Vesk_newPMOP(I32 type, I32 flags);
VESK_EXTERN_C_END

/* Keyword numbers of the declarators (the parser's decl_keyword). */
static constexpr U16 DECL_OUR = 141;
static constexpr U16 DECL_STATE = 210;
/* Hint: identifiers may hold UTF-8 lead bytes. */
static constexpr U32 HINT_UTF8_BIT = 0x800000;
/* Warning category of a declaration list missing its parentheses. */
static constexpr U32 WARN_PARENTHESIS_CAT = 32;
/* Lead bytes of UTF-8 identifiers. */
static constexpr U8 UTF8_LEAD_LOW = 0xC0;
static constexpr U8 UTF8_LEAD_HIGH = 0xFD;
/* The bit that turns a control character into its caret letter. */
static constexpr char CARET_TOGGLE = 64;

static inline U16 S_decl(void) { return VK_parser ? VK_parser->decl_keyword : 0; }

static inline const char* S_decl_word(void) {
    const U16 d = S_decl();
    return d == DECL_OUR ? "our" : d == DECL_STATE ? "state" : "my";
}

static inline void S_reset_decl(void) {
    if (VK_parser) {
        VK_parser->decl_keyword = 0;
        VK_parser->decl_stash = nullptr;
    }
}

PADOFFSET Vesk_allocmy(const char* name, STRLEN len, U32 flags) {
    if (flags)
        Vesk_croak("panic: allocmy illegal flag bits 0x%lx", (unsigned long)flags);
    const U16 decl = S_decl();
    if (decl != DECL_OUR && len >= 2) {
        const U8 x = (U8)name[1];
        const bool ok = std::isalpha(x) ||
                        ((VK_hints & HINT_UTF8_BIT) && x >= UTF8_LEAD_LOW && x <= UTF8_LEAD_HIGH) ||
                        (x == '_' && (name[0] == '$' || len > 2));
        if (!ok) {
            const char* const word = decl == DECL_STATE ? "state" : "my";
            if (x < 32 || x == 127 || x == '\t' || x == '\n' || x == '\r' || x == '\f') {
                const char letter = (char)(std::islower(x) ? std::toupper(x) : x) ^ CARET_TOGGLE;
                S_report(Vesk_form("Can't use global %c^%c%.*s in \"%s\"", name[0], letter,
                                   (int)(len - 2), name + 2, word));
            } else {
                S_report(Vesk_form("Can't use global %.*s in \"%s\"", (int)len, name, word));
            }
        }
    }
    HV* ourstash = nullptr;
    if (decl == DECL_OUR) {
        const bool topic = len == 2 && name[0] == '$' && name[1] == '_';
        ourstash = (topic || !VK_curstash) ? VK_defstash : VK_curstash;
    }
    const U32 padflags = decl == DECL_OUR ? PADADD_OUR : decl == DECL_STATE ? PADADD_STATE : 0;
    const PADOFFSET off = Vesk_pad_add_name(name, len, padflags,
                                            VK_parser ? VK_parser->decl_stash : nullptr, ourstash);
    if (decl == DECL_STATE && VK_compcv && (CvFLAGS(VK_compcv) & CVf_ANON))
        CvFLAGS(VK_compcv) |= CVf_CLONE;
    return off;
}

/* ---------------------------------------------------------------------- */
/* Attributes. A declaration's attribute list (a const op, or a list of
 * them) is handed to the attributes module's import method together with
 * the package it was declared in and a reference to what it declares:
 * at once for subs and package variables, at every run of the
 * declaration for lexicals (each run makes a new value). */

static OP* S_method_call(OP* pack, OP* args, const char* method);

/* The key %INC gives the attributes module once it is loaded. */
static constexpr const char ATTRS_INC_KEY[] = "attributes.vkm";

/* A copy of an attribute list sharing its values. */
static OP* S_dup_attrlist(OP* o) {
    if (o->type == OP_CONST)
        return Vesk_newSVOP(OP_CONST, o->flags, SvREFCNT_inc(cSVOPx_sv(o)));
    OP* rop = nullptr;
    for (OP* k = cLISTOPx(o)->first; k; k = k->sibling)
        if (k->type == OP_CONST)
            rop = Vesk_append_elem(OP_LIST, rop,
                                   Vesk_newSVOP(OP_CONST, k->flags, SvREFCNT_inc(cSVOPx_sv(k))));
    return rop;
}

/* The package argument of an import call: the stash's name, or "". */
static SV* S_attrs_package(HV* stash) {
    if (stash && HvNAME_HEK(stash))
        return Vesk_newSVhek(HvNAME_HEK(stash));
    return &VK_sv_no;
}

static void S_apply_attrs(HV* stash, SV* target, OP* attrs, bool for_my) {
    Vesk_push_scope();
    SV* const stashsv = S_attrs_package(stash);
    SV* const module = Vesk_newSVpvn("attributes", 10);
    if (for_my) {
        HV* const inc = GvHVn(VK_incgv);
        SV** const svp = hv_fetch(inc, ATTRS_INC_KEY, (I32)sizeof(ATTRS_INC_KEY) - 1, 0);
        if (!svp || *svp == &VK_sv_undef)
            Vesk_load_module(VESK_LOADMOD_NOIMPORT, module, nullptr);
        else
            SvREFCNT_dec(module);
        SvREFCNT_dec(stashsv);
    } else {
        OP* const args = Vesk_prepend_elem(
            OP_LIST, Vesk_newSVOP(OP_CONST, 0, stashsv),
            Vesk_prepend_elem(OP_LIST, Vesk_newSVOP(OP_CONST, 0, Vesk_newRV(target)),
                              S_dup_attrlist(attrs)));
        Vesk_load_module(VESK_LOADMOD_IMPORT_OPS, module, nullptr, args);
    }
    Vesk_pop_scope();
}

/* A lexical's attributes: the module is loaded now, and the import call
 * is appended to *imopsp to run with the declaration. */
static void S_apply_attrs_my(HV* stash, OP* target, OP* attrs, OP** imopsp) {
    if (!attrs)
        return;
    S_apply_attrs(stash, VK_curpad[target->targ], attrs, true);
    OP* const var = Vesk_newOP(OP_PADSV, 0);
    var->targ = target->targ;
    OP* const args = Vesk_prepend_elem(
        OP_LIST, Vesk_newSVOP(OP_CONST, 0, S_attrs_package(stash)),
        Vesk_prepend_elem(OP_LIST, Vesk_newUNOP(OP_REFGEN, 0, Vesk_mod(var, OP_REFGEN)),
                          S_dup_attrlist(attrs)));
    OP* const pack = Vesk_newSVOP(OP_CONST, 0, Vesk_newSVpvn("attributes", 10));
    OP* const call = S_method_call(pack, Vesk_list(args), "import");
    call->flags = (U8)((call->flags & ~OPf_WANT) | OPf_WANT_VOID);
    call->private_ |= OPpENTERSUB_NOMOD;
    *imopsp = Vesk_append_elem(OP_LIST, *imopsp, call);
}

void Vesk_apply_attrs_string(const char* stashpv, CV* cv, const char* attrstr, STRLEN len) {
    if (!len)
        len = strlen(attrstr);
    const char* s = attrstr;
    const char* const end = attrstr + len;
    auto blank = [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
    };
    OP* attrs = nullptr;
    while (s < end) {
        while (s < end && blank(*s))
            s++;
        const char* const word = s;
        while (s < end && !blank(*s))
            s++;
        if (s > word)
            attrs = Vesk_append_elem(OP_LIST, attrs,
                                     Vesk_newSVOP(OP_CONST, 0, Vesk_newSVpvn(word, (STRLEN)(s - word))));
    }
    OP* const args = Vesk_prepend_elem(
        OP_LIST, Vesk_newSVOP(OP_CONST, 0, Vesk_newSVpvn(stashpv, strlen(stashpv))),
        Vesk_prepend_elem(OP_LIST, Vesk_newSVOP(OP_CONST, 0, Vesk_newRV((SV*)cv)), attrs));
    Vesk_load_module(VESK_LOADMOD_IMPORT_OPS, Vesk_newSVpvn("attributes", 10), nullptr, args);
}

/* Mark the ops a declaration introduces; attributes of package variables
 * are applied at once, those of lexicals add their calls to *imopsp. The
 * declaration state is cleared before an attribute list is applied (the
 * module load parses code of its own), so the declarator comes in `decl`:
 * a `state` variable with attributes stays a state variable. */
static OP* S_my_kid(OP* o, OP* attrs, OP** imopsp, U16 decl) {
    if (!o || S_parse_failed())
        return o;
    const I32 type = o->type;
    if (type == OP_LIST) {
        for (OP* k = cLISTOPx(o)->first; k; k = k->sibling)
            S_my_kid(k, attrs, imopsp, decl);
    } else if (type == OP_UNDEF) {
        return o;
    } else if (type == OP_RV2SV || type == OP_RV2AV || type == OP_RV2HV) {
        if (cUNOPx(o)->first->type != OP_GV) {
            S_report(Vesk_form("Can't declare %s in \"%s\"", OP_DESC(o), S_decl_word()));
            return o;
        }
        if (attrs) {
            GV* const gv = (GV*)cSVOPx_sv(cUNOPx(o)->first);
            S_reset_decl();
            SV* const target = type == OP_RV2SV   ? GvSVn(gv)
                               : type == OP_RV2AV ? (SV*)GvAVn(gv)
                                                  : (SV*)GvHVn(gv);
            S_apply_attrs(GvSTASH(gv), target, attrs, false);
        }
        o->private_ |= OPpOUR_INTRO;
        return o;
    } else if (type != OP_PADSV && type != OP_PADAV && type != OP_PADHV && type != OP_PUSHMARK) {
        S_report(Vesk_form("Can't declare %s in \"%s\"", OP_DESC(o), S_decl_word()));
        return o;
    } else if (attrs && type != OP_PUSHMARK) {
        S_reset_decl();
        HV* const stash = Vesk_pad_compname_type(o->targ);
        S_apply_attrs_my(stash ? stash : VK_curstash, o, attrs, imopsp);
    }
    o->flags |= OPf_MOD;
    o->private_ |= OPpLVAL_INTRO;
    if (decl == DECL_STATE)
        o->private_ |= OPpPAD_STATE;
    return o;
}

OP* Vesk_my_attrs(OP* o, OP* attrs) {
    if (attrs)
        Vesk_save_freeop(attrs);
    OP* rops = nullptr;
    o = S_my_kid(o, attrs, &rops, S_decl());
    if (rops) {
        if (o->type == OP_PADSV && !(o->flags & OPf_PARENS)) {
            o = Vesk_scalar(Vesk_append_list(OP_LIST, rops, o));
            o->private_ |= OPpLVAL_INTRO;
        } else {
            /* Merged into a declaration list, the calls' own list loses its
             * mark: a second mark would split the assignment's targets. */
            if (o->type == OP_LIST && rops->type == OP_LIST &&
                cLISTOPx(rops)->first->type == OP_PUSHMARK) {
                OP* const mark = cLISTOPx(rops)->first;
                cLISTOPx(rops)->first = mark->sibling;
                mark->sibling = nullptr;
                Vesk_op_free(mark);
            }
            o = Vesk_append_list(OP_LIST, o, rops);
        }
    }
    S_reset_decl();
    return o;
}

/* Whether the source after a declaration looks like "$a, $b ;" or "= ...". */
static bool S_missing_parens(void) {
    const char* s = VK_parser->bufptr;
    const char* const end = VK_parser->src_end;
    bool seen = false;
    auto skip = [&] {
        while (s < end && (*s == ',' || *s == ' ' || *s == '\t' || *s == '\n'))
            s++;
    };
    skip();
    while (s + 1 < end && std::strchr("@$%*", *s) && *s &&
           (std::isalnum((U8)s[1]) || s[1] == '_' || ((U8)s[1] & 0x80))) {
        s++;
        while (s < end && (std::isalnum((U8)*s) || *s == '_' || ((U8)*s & 0x80)))
            s++;
        seen = true;
        skip();
    }
    return seen && s < end && (*s == ';' || *s == '=');
}

OP* Vesk_localize(OP* o, I32 lex) {
    if (!(o->flags & OPf_PARENS) && VK_parser && VK_parser->bufptr && VK_parser->token_start &&
        VK_parser->bufptr > VK_parser->token_start && VK_parser->bufptr[-1] == ',' &&
        Vesk_ckwarn(WARN_PARENTHESIS_CAT) && S_missing_parens())
        Vesk_warner(WARN_PARENTHESIS_CAT, "Parentheses missing around \"%s\" list",
                    lex ? S_decl_word() : "local");
    o = lex ? Vesk_my_attrs(o, nullptr) : Vesk_mod(o, 0);
    S_reset_decl();
    return o;
}

OP* Vesk_sawparens(OP* o) {
    if (o)
        o->flags |= OPf_PARENS;
    return o;
}

OP* Vesk_invert(OP* o) {
    if (!o)
        return o;
    return Vesk_newUNOP(OP_NOT, OPf_SPECIAL, Vesk_scalar(o));
}

OP* Vesk_newDEFSVOP(void) {
    const PADOFFSET off = Vesk_pad_findmy("$_", 2, 0);
    if (off == NOT_IN_PAD || SvPAD_OUR(AvARRAY(VK_comppad_name)[off]))
        return Vesk_newSVREF(Vesk_newGVOP(OP_GV, 0, VK_defgv));
    OP* const o = Vesk_newOP(OP_PADSV, 0);
    o->targ = off;
    return o;
}

OP* Vesk_jmaybe(OP* o) {
    if (o->type != OP_LIST)
        return o;
    OP* const sep = Vesk_newSVREF(
        Vesk_newGVOP(OP_GV, 0, Vesk_gv_fetchpv(";", GVFETCH_ADD, SVt_PV)));
    return Vesk_convert(OP_JOIN, 0, Vesk_prepend_elem(OP_LIST, sep, o));
}

/* Blocks open at once in the unit being compiled, and their limit: each
 * level costs native stack in the routines that walk the finished tree. */
static constexpr I32 MAX_BLOCK_NESTING = 2000;
static I32 S_block_depth = 0;

/* The end of a block or sub body undoes what was saved since it began.
 * After a syntax error a block opened before a string may end inside it:
 * what the lexer saved for the string (the text it reads) stays until
 * the string ends. */
static void S_leave_block_scope(I32 floor) {
    if (VK_parser && floor < VK_parser->level_floor)
        floor = VK_parser->level_floor;
    if (floor < VK_savestack_ix)
        Vesk_leave_scope(floor);
}

int Vesk_block_start(int full) {
    const int retval = VK_savestack_ix;
    Vesk_save_I32(&S_block_depth);
    if (++S_block_depth > MAX_BLOCK_NESTING)
        Vesk_croak("Blocks nested too deeply (more than %d levels)", (int)MAX_BLOCK_NESTING);
    Vesk_pad_block_start(full);
    Vesk_save_hints();
    VK_hints &= ~HINT_BLOCK_SCOPE_BIT;
    Vesk_save_pushptr(VK_compiling.warnings, SAVEt_COMPILE_WARNINGS);
    if (!isWARNINGS_MARKER(VK_compiling.warnings))
        VK_compiling.warnings = Vesk_new_warnings_bitfield(
            nullptr, (const char*)(VK_compiling.warnings + 1), VK_compiling.warnings[0]);
    return retval;
}

OP* Vesk_block_end(I32 floor, OP* seq) {
    const bool needblockscope = (VK_hints & HINT_BLOCK_SCOPE_BIT) != 0;
    OP* const retval = Vesk_scalarseq(seq);
    S_leave_block_scope(floor);
    VK_compiling.hints = VK_hints;
    if (needblockscope)
        VK_hints |= HINT_BLOCK_SCOPE_BIT;
    Vesk_pad_leavemy();
    return retval;
}

OP* Vesk_scope(OP* o) {
    if (!o)
        return o;
    if ((o->flags & OPf_PARENS) || (VK_veskdb & VESKDB_NOOPT) || VK_tainting) {
        o = Vesk_prepend_elem(OP_LINESEQ, Vesk_newOP(OP_ENTER, 0), o);
        o->type = OP_LEAVE;
        o->ppaddr = VK_ppaddr[OP_LEAVE];
    } else if (o->type == OP_LINESEQ) {
        o->type = OP_SCOPE;
        o->ppaddr = VK_ppaddr[OP_SCOPE];
        OP* kid = cLISTOPx(o)->first;
        if (kid->type == OP_NEXTSTATE || kid->type == OP_DBSTATE) {
            Vesk_op_null(kid);
            kid = kid->sibling;
            if (kid && (kid->type == OP_NEXTSTATE || kid->type == OP_DBSTATE))
                Vesk_op_null(kid);
        }
    } else {
        o = Vesk_newLISTOP(OP_SCOPE, 0, o, nullptr);
    }
    return o;
}

/* Mark a finished root: shared by count, the run loop stops after it. */
static void S_finish_root(OP* root) {
    root->private_ |= OPpREFCOUNTED;
    root->targ = 1;
    root->next = nullptr;
}

void Vesk_newPROG(OP* o) {
    if (VK_in_eval) {
        if (VK_eval_root)
            return;
        VK_eval_root = Vesk_newUNOP(OP_LEAVEEVAL, (VK_in_eval & EVAL_KEEPERR) ? OPf_SPECIAL : 0, o);
        VK_eval_start = Vesk_linklist(VK_eval_root);
        S_finish_root(VK_eval_root);
        if (!VK_peepp) {
            S_adopt_tree(VK_eval_root);
            return;
        }
        /* The optimiser may die (a field a typed variable lacks): the
         * finished tree is then no one's, and goes with the error (the
         * unwinding has already reset VK_eval_root). */
        OP* const root = VK_eval_root;
        int ret = 0;
        JMPENV_PUSH(env, ret);
        if (ret == JMPENV_FIRST_PASS)
            S_optimise_owned(root, VK_eval_start);
        JMPENV_CATCH(env, ret);
        JMPENV_POP(env);
        if (ret) {
            if (VK_eval_root == root)
                VK_eval_root = nullptr;
            Vesk_op_free(root);
            JMPENV_JUMP(ret);
        }
        return;
    }
    if (o->type == OP_STUB) {
        VK_comppad_name = nullptr;
        VK_compcv = nullptr;
        Vesk_op_destroy(o);
        return;
    }
    VK_main_root = Vesk_scope(Vesk_sawparens(Vesk_scalarvoid(o)));
    VK_curcop = &VK_compiling;
    VK_main_start = LINKLIST(VK_main_root);
    S_finish_root(VK_main_root);
    S_optimise_owned(VK_main_root, VK_main_start);
    VK_compcv = nullptr;
}

OP* Vesk_bind_match(I32 type, OP* left, OP* right) {
    for (;;) {
        const I32 lt = left->type;
        if ((lt == OP_RV2AV || lt == OP_PADAV || lt == OP_RV2HV || lt == OP_PADHV) &&
            Vesk_ckwarn(WARN_MISC_CAT)) {
            const I32 rtype = (right->type == OP_SUBST || right->type == OP_TRANS)
                                  ? (I32)right->type
                                  : (I32)OP_MATCH;
            const char* const desc = VK_op_desc[rtype];
            const char* const sample = (lt == OP_RV2AV || lt == OP_PADAV) ? "@array" : "%hash";
            Vesk_warner(WARN_MISC_CAT, "Applying %s to %s will act on scalar(%s)", desc, sample,
                        sample);
        }
        if (right->type == OP_CONST &&
            (right->private_ & (OPpCONST_BARE | OPpCONST_STRICT)) ==
                (OPpCONST_BARE | OPpCONST_STRICT))
            Vesk_no_bareword_allowed(right);
        const bool ismatch =
            right->type == OP_MATCH || right->type == OP_SUBST || right->type == OP_TRANS;
        if (ismatch && (right->private_ & OPpTARGET_MY)) {
            right->targ = 0;
            right->private_ &= (U8)~OPpTARGET_MY;
        }
        if (ismatch && !(right->flags & OPf_STACKED)) {
            right->flags |= OPf_STACKED;
            if (right->type != OP_MATCH &&
                !(right->type == OP_TRANS && (right->private_ & OPpTRANS_IDENTICAL)))
                left = Vesk_mod(left, right->type);
            OP* o;
            if (right->type == OP_TRANS)
                o = Vesk_newBINOP(OP_NULL, OPf_STACKED, Vesk_scalar(left), right);
            else
                o = Vesk_prepend_elem(right->type, Vesk_scalar(left), right);
            if (type == OP_NOT)
                return Vesk_newUNOP(OP_NOT, 0, Vesk_scalar(o));
            return o;
        }
        right = Vesk_pmruntime(Vesk_newPMOP(OP_MATCH, 0), right, false);
    }
}

/* ====================================================================== */
/* Anonymous constructors and dereferences                                */
/* ====================================================================== */
/* Warning categories: deprecated constructs; internal oddities. */
static constexpr U32 WARN_DEPRECATED_CAT = 2;
static constexpr U32 WARN_INTERNAL_CAT = 24;

/* Give an op another type; its pad slot and kids stay. */
static inline OP* S_retype(OP* o, I32 type) {
    o->type = (U16)type;
    o->ppaddr = VK_ppaddr[type];
    return o;
}

OP* Vesk_newANONLIST(OP* o) { return Vesk_convert(OP_ANONLIST, OPf_SPECIAL, o); }

OP* Vesk_newANONHASH(OP* o) { return Vesk_convert(OP_ANONHASH, OPf_SPECIAL, o); }

OP* Vesk_newSVREF(OP* o) {
    if (o->type == OP_PADANY)
        return S_retype(o, OP_PADSV);
    return Vesk_newUNOP(OP_RV2SV, 0, Vesk_scalar(o));
}

OP* Vesk_newAVREF(OP* o) {
    if (o->type == OP_PADANY)
        return S_retype(o, OP_PADAV);
    if (o->type == OP_RV2AV || o->type == OP_PADAV)
        Vesk_ck_warner_d(WARN_DEPRECATED_CAT, "Using an array as a reference is deprecated");
    return Vesk_newUNOP(OP_RV2AV, 0, Vesk_scalar(o));
}

OP* Vesk_newHVREF(OP* o) {
    if (o->type == OP_PADANY)
        return S_retype(o, OP_PADHV);
    if (o->type == OP_RV2HV || o->type == OP_PADHV)
        Vesk_ck_warner_d(WARN_DEPRECATED_CAT, "Using a hash as a reference is deprecated");
    return Vesk_newUNOP(OP_RV2HV, 0, Vesk_scalar(o));
}

OP* Vesk_newCVREF(I32 flags, OP* o) { return Vesk_newUNOP(OP_RV2CV, flags, Vesk_scalar(o)); }

OP* Vesk_newGVREF(I32 type, OP* o) {
    if (type == OP_SORT || type == OP_GREPSTART || type == OP_MAPSTART)
        return Vesk_newUNOP(OP_NULL, 0, o);
    return Vesk_doref(Vesk_newUNOP(OP_RV2GV, OPf_REF, o), type, true);
}

OP* Vesk_oopsAV(OP* o) {
    switch (o->type) {
    case OP_PADSV:
        return Vesk_doref(S_retype(o, OP_PADAV), OP_RV2AV, true);
    case OP_RV2SV:
        Vesk_doref(S_retype(o, OP_RV2AV), OP_RV2AV, true);
        return o;
    default:
        Vesk_ck_warner_d(WARN_INTERNAL_CAT, "oops: oopsAV");
        return o;
    }
}

OP* Vesk_oopsHV(OP* o) {
    switch (o->type) {
    case OP_PADSV:
    case OP_PADAV:
        return Vesk_doref(S_retype(o, OP_PADHV), OP_RV2HV, true);
    case OP_RV2SV:
    case OP_RV2AV:
        Vesk_doref(S_retype(o, OP_RV2HV), OP_RV2HV, true);
        return o;
    default:
        Vesk_ck_warner_d(WARN_INTERNAL_CAT, "oops: oopsHV");
        return o;
    }
}

/* ====================================================================== */
/* Statements and short-circuit logic                                     */
/* ====================================================================== */
/* Warning category of barewords in conditions. */
static constexpr U32 WARN_BAREWORD_CAT = 30;
/* The private byte of a logical op starts at 1 (bits 8-15 of the flags
 * argument are added). */
static constexpr U8 LOGOP_PRIVATE_BASE = 1;

OP* Vesk_newSTATEOP(I32 flags, char* label, OP* o) {
    const U32 seq = Vesk_intro_my();
    COP* const cop = S_alloc_op_block<COP>();
    const bool dbstate = (VK_veskdb & VESKDB_LINE) && CopLINE(VK_curcop) &&
                         VK_curstash != VK_debstash;
    cop->type = dbstate ? OP_DBSTATE : OP_NEXTSTATE;
    cop->ppaddr = VK_ppaddr[cop->type];
    cop->flags = (U8)flags;
    cop->next = (OP*)cop;
    cop->hints = VK_hints;
    VK_compiling.hints = VK_hints;
    cop->cop_seq = seq;
    STRLEN* const w = VK_curcop->warnings;
    cop->warnings = isWARNINGS_MARKER(w) ? w
                                         : Vesk_new_warnings_bitfield(nullptr, (const char*)(w + 1), w[0]);
    cop->hints_hash = VK_curcop->hints_hash;
    if (cop->hints_hash)
        cop->hints_hash->refcounted_he_refcnt++;
    if (label) {
        cop->hints_hash = Vesk_store_cop_label(cop->hints_hash, label);
        VK_hints |= HINT_BLOCK_SCOPE_BIT;
        Vesk_save_freepv(label);
    }
    if (VK_parser && VK_parser->pending_line != (U32)-1) {
        cop->line = VK_parser->pending_line;
        VK_parser->pending_line = (U32)-1;
    } else {
        cop->line = CopLINE(VK_curcop);
    }
    cop->filegv = VK_curcop->filegv ? (GV*)SvREFCNT_inc(VK_curcop->filegv) : nullptr;
    cop->stash = VK_curstash;
    if ((VK_veskdb & (VESKDB_LINE | VESKDB_SAVESRC)) && VK_curstash != VK_debstash &&
        cop->filegv && GvAV(cop->filegv)) {
        SV** const svp = Vesk_av_fetch(GvAV(cop->filegv), (I32)cop->line, 0);
        if (svp && *svp != &VK_sv_undef) {
            SvUPGRADE(*svp, SVt_PVIV);
            SvFLAGS(*svp) |= SVf_IOK | SVp_IOK;
            SvIV_set(*svp, (IV)(size_t)cop);
            /* Breakpoints may be set only on statements known here. */
            Vesk_dbline_register_cop((OP*)cop);
        }
    }
    if (flags & OPf_SPECIAL)
        Vesk_op_null((OP*)cop);
    return Vesk_prepend_elem(OP_LINESEQ, (OP*)cop, o);
}

/* The const op that decides a condition's value, or null. */
static OP* S_search_const(OP* o) {
    switch (o->type) {
    case OP_CONST:
        return o;
    case OP_NULL:
        if (o->flags & OPf_KIDS)
            return S_search_const(cUNOPx(o)->first);
        return nullptr;
    case OP_LINESEQ:
    case OP_LEAVE:
    case OP_SCOPE: {
        if (!(o->flags & OPf_KIDS))
            return nullptr;
        OP* kid = cLISTOPx(o)->first;
        while (kid && (kid->type == OP_ENTER || kid->type == OP_NULL ||
                       kid->type == OP_NEXTSTATE))
            kid = kid->sibling;
        if (!kid)
            return S_search_const(cLISTOPx(o)->last);
        if (kid == cLISTOPx(o)->last)
            return S_search_const(kid);
        return nullptr;
    }
    default:
        return nullptr;
    }
}

static bool S_const_true(const OP* k) {
    SV* const sv = cSVOPx_sv(k);
    if (!sv)
        return false;
    if (SvPOK(sv))
        return !(SvCUR(sv) == 0 || (SvCUR(sv) == 1 && SvPVX(sv)[0] == '0'));
    if (SvIOK(sv))
        return SvIVX(sv) != 0;
    if (SvNOK(sv))
        return SvNVX(sv) != 0.0;
    return Vesk_sv_2bool(sv);
}

static void S_const_condition_checks(OP* k) {
    if (k->private_ & OPpCONST_STRICT) {
        Vesk_no_bareword_allowed(k);
    } else if (k->private_ & OPpCONST_BARE) {
        Vesk_ck_warner(WARN_BAREWORD_CAT, "Bareword found in conditional");
    }
}

/* A branch left alone by a constant condition; a block keeps a null op
 * over it so that its scope still reads as a block. */
static OP* S_live_branch(OP* o) {
    return o->type == OP_LEAVE ? Vesk_newUNOP(OP_NULL, OPf_SPECIAL, o) : o;
}

static OP* S_new_logop(I32 type, I32 flags, OP** firstp, OP** otherp) {
    OP* first = *firstp;
    OP* other = *otherp;
    if (type == OP_XOR)
        return Vesk_newBINOP(OP_XOR, flags, Vesk_scalar(first), Vesk_scalar(other));
    Vesk_scalarboolean(first);
    bool prepend_not = false;
    if (first->type == OP_NOT && (first->flags & OPf_KIDS) &&
        ((first->flags & OPf_SPECIAL) || other->type == OP_NOT) &&
        (type == OP_AND || type == OP_OR)) {
        type = type == OP_AND ? OP_OR : OP_AND;
        Vesk_op_null(first);
        if (other->type == OP_NOT) {
            Vesk_op_null(other);
            prepend_not = true;
        }
    }
    if (OP* const k = S_search_const(first)) {
        S_const_condition_checks(k);
        SV* const ksv = cSVOPx_sv(k);
        const bool kdef = ksv && (SvFLAGS(ksv) & SVf_OK);
        if ((type == OP_AND && S_const_true(k)) || (type == OP_OR && !S_const_true(k)) ||
            (type == OP_DOR && !kdef)) {
            *firstp = nullptr;
            if (other->type == OP_CONST)
                other->private_ |= OPpCONST_SHORTCIRCUIT;
            Vesk_op_free(first);
            return S_live_branch(other);
        }
        OP* v = other;
        if (v->type == OP_LIST && cLISTOPx(v)->first->type == OP_PUSHMARK &&
            cLISTOPx(v)->first->sibling)
            v = cLISTOPx(v)->first->sibling;
        if ((v->type == OP_PADSV || v->type == OP_PADAV || v->type == OP_PADHV) &&
            (v->private_ & (OPpLVAL_INTRO | OPpPAD_STATE)) == OPpLVAL_INTRO)
            Vesk_ck_warner_d(WARN_DEPRECATED_CAT, "Deprecated use of my() in false conditional");
        *otherp = nullptr;
        if (first->type == OP_CONST)
            first->private_ |= OPpCONST_SHORTCIRCUIT;
        Vesk_op_free(other);
        return first;
    }
    if ((first->flags & OPf_KIDS) && type != OP_DOR && Vesk_ckwarn(WARN_MISC_CAT)) {
        OP* const k1 = cUNOPx(first)->first;
        OP* const k2 = k1->sibling;
        I32 culprit = 0;
        if (first->type == OP_NULL && k2 && k2->type == OP_READLINE &&
            (k2->flags & OPf_STACKED) && (k1->flags & OPf_WANT) == OPf_WANT_SCALAR)
            culprit = OP_READLINE;
        else if (first->type == OP_SASSIGN &&
                 (k1->type == OP_READDIR || k1->type == OP_GLOB || k1->type == OP_EACH ||
                  (k1->type == OP_NULL && k1->targ == OP_GLOB)))
            culprit = k1->type == OP_NULL ? (I32)k1->targ : (I32)k1->type;
        if (culprit) {
            const U32 oldline = CopLINE(VK_curcop);
            if (VK_parser && VK_parser->pending_line != (U32)-1)
                CopLINE_set(VK_curcop, VK_parser->pending_line);
            Vesk_warner(WARN_MISC_CAT, "Value of %s%s can be \"0\"; test with defined()",
                        VK_op_desc[culprit],
                        (culprit == OP_READLINE || culprit == OP_GLOB) ? " construct"
                                                                        : "() operator");
            CopLINE_set(VK_curcop, oldline);
        }
    }
    if (type == OP_ANDASSIGN || type == OP_ORASSIGN || type == OP_DORASSIGN)
        other->private_ |= OPpASSIGN_BACKWARDS;
    LOGOP* const logop = S_alloc_op_block<LOGOP>();
    logop->type = (U16)type;
    logop->ppaddr = VK_ppaddr[type];
    logop->first = first;
    logop->flags = (U8)(flags | OPf_KIDS);
    logop->other = LINKLIST(other);
    logop->private_ = (U8)(LOGOP_PRIVATE_BASE | (flags >> 8));
    logop->next = LINKLIST(first);
    first->next = (OP*)logop;
    first->sibling = other;
    if (VK_op_mask && VK_op_mask[type]) {
        Vesk_op_free((OP*)logop);
        Vesk_croak("'%s' trapped by operation mask", VK_op_desc[type]);
    }
    (void)VK_check[type]((OP*)logop);
    OP* const r = Vesk_newUNOP(prepend_not ? OP_NOT : OP_NULL, 0, (OP*)logop);
    other->next = r;
    return r;
}

OP* Vesk_newLOGOP(I32 type, I32 flags, OP* first, OP* other) {
    return S_new_logop(type, flags, &first, &other);
}

OP* Vesk_newCONDOP(I32 flags, OP* first, OP* trueop, OP* falseop) {
    if (!falseop)
        return Vesk_newLOGOP(OP_AND, 0, first, trueop);
    if (!trueop)
        return Vesk_newLOGOP(OP_OR, 0, first, falseop);
    Vesk_scalarboolean(first);
    if (OP* const k = S_search_const(first)) {
        const bool t = S_const_true(k);
        if ((k->private_ & (OPpCONST_BARE | OPpCONST_STRICT)) == (OPpCONST_BARE | OPpCONST_STRICT))
            Vesk_no_bareword_allowed(k);
        OP* const live = t ? trueop : falseop;
        Vesk_op_free(first);
        Vesk_op_free(t ? falseop : trueop);
        return S_live_branch(live);
    }
    LOGOP* const logop = S_alloc_op_block<LOGOP>();
    logop->type = OP_COND_EXPR;
    logop->ppaddr = VK_ppaddr[OP_COND_EXPR];
    logop->first = first;
    logop->flags = (U8)(flags | OPf_KIDS);
    logop->private_ = (U8)(LOGOP_PRIVATE_BASE | (flags >> 8));
    logop->other = LINKLIST(trueop);
    logop->next = LINKLIST(falseop);
    if (VK_op_mask && VK_op_mask[OP_COND_EXPR]) {
        Vesk_op_free((OP*)logop);
        Vesk_croak("'%s' trapped by operation mask", VK_op_desc[OP_COND_EXPR]);
    }
    (void)VK_check[OP_COND_EXPR]((OP*)logop);
    OP* const start = LINKLIST(first);
    first->next = (OP*)logop;
    first->sibling = trueop;
    trueop->sibling = falseop;
    OP* const r = Vesk_newUNOP(OP_NULL, 0, (OP*)logop);
    trueop->next = r;
    falseop->next = r;
    r->next = start;
    return r;
}

/* ====================================================================== */
/* Check routines of printing, concatenation and scalar assignment        */
/* ====================================================================== */
OP* Vesk_ck_listiob(OP* o) {
    if (!(o->flags & OPf_KIDS))
        o = Vesk_force_list(o);
    OP* const mark = cLISTOPx(o)->first;
    OP* kid = mark;
    if (kid && kid->type == OP_PUSHMARK)
        kid = kid->sibling;
    if (kid && (o->flags & OPf_STACKED)) {
        kid = kid->sibling;
    } else if (kid && kid->type == OP_CONST && (kid->private_ & OPpCONST_BARE) && !kid->sibling &&
               mark->type == OP_PUSHMARK) {
        o->flags |= OPf_STACKED;
        mark->sibling = nullptr;
        OP* const handle = Vesk_newUNOP(OP_RV2GV, OPf_REF, Vesk_scalar(kid));
        mark->sibling = handle;
        cLISTOPx(o)->last = handle;
        kid = nullptr;
    }
    if (!kid)
        o = Vesk_append_elem(o->type, o, Vesk_newDEFSVOP());
    for (OP* k = cLISTOPx(o)->first; k; k = k->sibling)
        Vesk_list(k);
    return o;
}

OP* Vesk_ck_concat(OP* o) {
    OP* const kid = cUNOPx(o)->first;
    if (kid->type == OP_CONCAT && !(kid->private_ & OPpTARGET_MY) &&
        !(cUNOPx(kid)->first->flags & OPf_MOD))
        o->flags |= OPf_STACKED;
    return o;
}

OP* Vesk_ck_sassign(OP* o) {
    OP* const kid = cBINOPx(o)->first;
    if (!kid)
        return o;
    OP* const lhs = kid->sibling;
    if ((VK_opargs[kid->type] & OA_TARGLEX) && !(kid->flags & OPf_STACKED) &&
        !(kid->private_ & OPpTARGET_MY) && lhs && lhs->type == OP_PADSV &&
        !(lhs->private_ & OPpLVAL_INTRO)) {
        kid->targ = lhs->targ;
        lhs->targ = 0;
        cBINOPx(o)->first = lhs;
        kid->sibling = nullptr;
        Vesk_op_free(o);
        kid->private_ |= OPpTARGET_MY;
        return kid;
    }
    /* A declaration with attributes is a scalar list of the attribute
     * calls and the variable: a state variable's calls run once too. */
    OP* const var = lhs && lhs->type == OP_LIST && (lhs->private_ & OPpLVAL_INTRO) &&
                            (lhs->flags & OPf_WANT) == OPf_WANT_SCALAR
                        ? cLISTOPx(lhs)->last
                        : lhs;
    if (var && var->type == OP_PADSV && (var->private_ & OPpLVAL_INTRO) && VK_comppad_name &&
        (I32)var->targ <= AvFILLp(VK_comppad_name)) {
        SV* const name = AvARRAY(VK_comppad_name)[var->targ];
        if (name && name != &VK_sv_undef && SvPAD_STATE(name)) {
            OP* const plain = Vesk_newOP(OP_PADSV, var->flags);
            plain->targ = var->targ;
            plain->private_ = (U8)(var->private_ & ~OPpLVAL_INTRO);
            OP* const cond = Vesk_newOP(OP_NULL, 0);
            cBINOPx(o)->last = lhs;
            OP* const r = Vesk_newCONDOP(0, cond, o, plain);
            OP* const once = cond->next;
            once->type = OP_ONCE;
            once->ppaddr = VK_ppaddr[OP_ONCE];
            once->targ = var->targ;
            SvFLAGS(VK_curpad[var->targ]) |= SVs_PADSTALE;
            return r;
        }
    }
    return o;
}

/* ====================================================================== */
/* Generic argument checking                                              */
/* ====================================================================== */
VESK_EXTERN_C_BEGIN
VK_EXPORT void Vesk_qerror(SV* err);
VESK_EXTERN_C_END

/* Operand kinds are 4-bit nibbles: 3 bits of kind, then the optional bit. */
static constexpr U32 OA_KIND_BITS = 7;
static constexpr int OA_NIBBLE = 4;

static OP* S_too_many_arguments(OP* o, const char* name) {
    S_report(Vesk_form("Too many arguments for %s", name));
    return o;
}

static OP* S_too_few_arguments(OP* o, const char* name) {
    S_report(Vesk_form("Not enough arguments for %s", name));
    return o;
}

static OP* S_no_fh_allowed(OP* o) {
    S_report(Vesk_form("Missing comma after first argument to %s function", OP_DESC(o)));
    return o;
}

static void S_bad_type(I32 n, const char* t, const char* name, const OP* kid) {
    S_report(Vesk_form("Type of arg %d to %s must be %s (not %s)", (int)n, name, t, OP_DESC(kid)));
}

VESK_EXTERN_C_BEGIN
void Vesk_no_bareword_allowed(OP* o) {
    SV* const msg = Vesk_mess("Bareword \"%-p\" not allowed while \"strict subs\" in use",
                              (void*)cSVOPx_sv(o));
    Vesk_qerror(msg);
}
VESK_EXTERN_C_END

/* Replace `old` among the kids of `parent` (after `prev`, or first) by `repl`. */
static void S_replace_kid(OP* parent, OP* prev, OP* old, OP* repl) {
    repl->sibling = old->sibling;
    old->sibling = nullptr;
    if (prev)
        prev->sibling = repl;
    else
        cLISTOPx(parent)->first = repl;
    /* Only ops with a second kid pointer have a `last` to keep. */
    const int cls = Vesk_op_class(parent);
    if ((cls == OPc_BINOP || cls == OPc_LISTOP || cls == OPc_PMOP || cls == OPc_LOOP) &&
        cLISTOPx(parent)->last == old)
        cLISTOPx(parent)->last = repl;
}

/* The name a handle constructor gives the glob it makes in an undefined
 * variable: the variable as written ("$fh", "$h{...}"), kept as the value of
 * a pad temporary that the run-time rv2gv reads.  An element operand is
 * marked modifiable so that the element itself receives the new glob. */
static PADOFFSET S_handle_name_targ(OP* kid, I32 type) {
    const char* name = nullptr;
    STRLEN len = 0;
    SV* elem_name = nullptr;
    if (kid->type == OP_PADSV) {
        SV* const n = AvARRAY(VK_comppad_name)[kid->targ];
        if (n && SvPOK(n)) {
            name = SvPVX(n);
            len = SvCUR(n);
        }
    } else if (kid->type == OP_RV2SV && cUNOPx(kid)->first->type == OP_GV) {
        GV* const gv = (GV*)cSVOPx_sv(cUNOPx(kid)->first);
        name = GvNAME(gv);
        len = GvNAMELEN(gv);
    } else if (kid->type == OP_AELEM || kid->type == OP_HELEM) {
        OP* const box = cBINOPx(kid)->first;
        const char* cname = nullptr;
        STRLEN clen = 0;
        if ((box->type == OP_RV2AV || box->type == OP_RV2HV) &&
            cUNOPx(box)->first->type == OP_GV) {
            GV* const gv = (GV*)cSVOPx_sv(cUNOPx(box)->first);
            cname = GvNAME(gv);
            clen = GvNAMELEN(gv);
        } else if (box->type == OP_PADAV || box->type == OP_PADHV) {
            SV* const n = AvARRAY(VK_comppad_name)[box->targ];
            if (n && SvPOK(n) && SvCUR(n) > 0) {
                cname = SvPVX(n) + 1;   /* without the sigil */
                clen = SvCUR(n) - 1;
            }
        }
        if (cname) {
            const bool av = kid->type == OP_AELEM;
            elem_name = Vesk_newSVpvf("%.*s%c...%c", (int)clen, cname, av ? '[' : '{',
                                      av ? ']' : '}');
            name = SvPVX(elem_name);
            len = SvCUR(elem_name);
        } else {
            name = "__ANONIO__";
            len = 10;
        }
        Vesk_mod(kid, type);
    }
    if (!name)
        return 0;
    const PADOFFSET targ = Vesk_pad_alloc(OP_RV2GV, SVs_PADTMP);
    SV* const namesv = PAD_SV(targ);
    SvUPGRADE(namesv, SVt_PV);
    Vesk_sv_setpvn(namesv, "$", len && name[0] == '$' ? 0 : 1);
    Vesk_sv_catpvn_nomg(namesv, name, len);
    SvREFCNT_dec(elem_name);
    return targ;
}

OP* Vesk_ck_fun(OP* o) {
    const I32 type = o->type;
    U32 kinds = VK_opargs[type] >> OASHIFT;
    if (o->flags & OPf_STACKED) {
        if ((kinds & OA_OPTIONAL) && (kinds >> OA_NIBBLE) &&
            !((kinds >> OA_NIBBLE) & OA_OPTIONAL))
            kinds &= ~(U32)OA_OPTIONAL;
        else
            return S_no_fh_allowed(o);
    }
    if (o->flags & OPf_KIDS) {
        OP* prev = nullptr;
        OP* kid = cLISTOPx(o)->first;
        if (kid->type == OP_PUSHMARK || (kid->type == OP_NULL && kid->targ == OP_PUSHMARK)) {
            prev = kid;
            kid = kid->sibling;
        }
        if (!kid && (VK_opargs[type] & OA_DEFGV)) {
            kid = Vesk_newDEFSVOP();
            if (prev)
                prev->sibling = kid;
            else
                cLISTOPx(o)->first = kid;
            cLISTOPx(o)->last = kid;
        }
        I32 numargs = 0;
        while (kinds && kid) {
            numargs++;
            switch (kinds & OA_KIND_BITS) {
            case OA_SCALAR:
                if (numargs == 1 && !(kinds >> OA_NIBBLE) && kid->type == OP_LIST &&
                    type != OP_SCALAR)
                    return S_too_many_arguments(o, OP_DESC(o));
                Vesk_scalar(kid);
                break;
            case OA_LIST:
                if (kinds < 16) {
                    kid = nullptr;   /* the rest are accepted as a list */
                    continue;
                }
                Vesk_list(kid);
                break;
            case OA_AVREF:
            case OA_HVREF: {
                const bool av = (kinds & OA_KIND_BITS) == OA_AVREF;
                if (av && (type == OP_PUSH || type == OP_UNSHIFT) && !kid->sibling)
                    Vesk_ck_warner(WARN_SYNTAX_CAT, "Useless use of %s with no values",
                                   OP_DESC(o));
                if (kid->type == OP_CONST && (kid->private_ & OPpCONST_BARE)) {
                    SV* const name = cSVOPx_sv(kid);
                    GV* const gv = Vesk_gv_fetchsv(name, GVFETCH_ADD, av ? SVt_PVAV : SVt_PVHV);
                    OP* const deref = av ? Vesk_newAVREF(Vesk_newGVOP(OP_GV, 0, gv))
                                         : Vesk_newHVREF(Vesk_newGVOP(OP_GV, 0, gv));
                    Vesk_ck_warner_d(WARN_DEPRECATED_CAT,
                                     av ? "Array @%-p missing the @ in argument %ld of %s()"
                                        : "Hash %%%-p missing the %% in argument %ld of %s()",
                                     (void*)name, (long)numargs, OP_DESC(o));
                    S_replace_kid(o, prev, kid, deref);
                    Vesk_op_free(kid);
                    kid = deref;
                } else if (av ? (kid->type != OP_RV2AV && kid->type != OP_PADAV)
                              : (kid->type != OP_RV2HV && kid->type != OP_PADHV)) {
                    S_bad_type(numargs, av ? "array" : "hash", OP_DESC(o), kid);
                }
                Vesk_mod(kid, type);
                break;
            }
            case OA_CVREF: {
                OP* const wrap = Vesk_newUNOP(OP_NULL, 0, nullptr);
                S_replace_kid(o, prev, kid, wrap);
                Vesk_linklist(kid);
                Vesk_op_free(cUNOPx(wrap)->first);   /* the stub a kid-less unary op gets */
                cUNOPx(wrap)->first = kid;
                wrap->flags |= OPf_KIDS;
                wrap->next = wrap;
                kid = wrap;
                break;
            }
            case OA_FILEREF:
                if (kid->type == OP_GV || kid->type == OP_RV2GV) {
                    /* already a handle */
                } else if (kid->type == OP_CONST && (kid->private_ & OPpCONST_BARE)) {
                    GV* const gv = Vesk_gv_fetchsv(cSVOPx_sv(kid), GVFETCH_ADD, SVt_PVIO);
                    OP* const gvop = Vesk_newGVOP(OP_GV, 0, gv);
                    S_replace_kid(o, prev, kid, gvop);
                    Vesk_op_free(kid);
                    kid = gvop;
                } else if (kid->type == OP_READLINE) {
                    S_bad_type(numargs, "HANDLE", OP_DESC(o), kid);
                } else {
                    U8 flags = OPf_SPECIAL;
                    U8 priv = 0;
                    PADOFFSET targ = 0;
                    if (Vesk_is_handle_constructor(o, numargs)) {
                        flags = 0;
                        priv = OPpDEREF;
                        targ = S_handle_name_targ(kid, type);
                    }
                    OP* const next_sib = kid->sibling;
                    kid->sibling = nullptr;
                    OP* const wrap = Vesk_newUNOP(OP_RV2GV, flags, Vesk_scalar(kid));
                    wrap->private_ |= priv;
                    wrap->targ = targ;
                    kid->sibling = next_sib;
                    S_replace_kid(o, prev, kid, wrap);
                    kid->sibling = nullptr;
                    kid = wrap;
                }
                Vesk_scalar(kid);
                break;
            case OA_SCALARREF:
                Vesk_mod(Vesk_scalar(kid), type);
                break;
            default:
                break;
            }
            prev = kid;
            kid = kid->sibling;
            kinds >>= OA_NIBBLE;
        }
        o->private_ |= (U8)numargs;
        if (kid)
            return S_too_many_arguments(o, OP_DESC(o));
        S_listkids(o);
    } else if (VK_opargs[type] & OA_DEFGV) {
        Vesk_op_free(o);
        return Vesk_newUNOP(type, 0, Vesk_newDEFSVOP());
    }
    if (kinds) {
        while (kinds & OA_OPTIONAL)
            kinds >>= OA_NIBBLE;
        if (kinds && kinds != OA_LIST)
            return S_too_few_arguments(o, OP_DESC(o));
    }
    return o;
}

OP* Vesk_ck_lfun(OP* o) {
    const I32 type = o->type;
    o = Vesk_ck_fun(o);
    if (o->flags & OPf_KIDS)
        for (OP* k = cLISTOPx(o)->first; k; k = k->sibling)
            Vesk_mod(k, type);
    return o;
}

OP* Vesk_ck_rvconst(OP* o) {
    OP* const kid = cUNOPx(o)->first;
    o->private_ |= (U8)(VK_hints & OPpSTRICT_REFS);
    if (o->type == OP_RV2CV)
        o->private_ &= (U8)~OPpMAY_RETURN_CONSTANT;
    if (!kid || kid->type != OP_CONST)
        return o;
    SV* const v = cSVOPx_sv(kid);
    const I32 type = o->type;
    if (SvROK(v) && SvREADONLY(v)) {
        const svtype rt = SvTYPE(SvRV(v));
        const char* bad = nullptr;
        if (type == OP_RV2SV && rt > SVt_PVMG)
            bad = "a SCALAR";
        else if (type == OP_RV2AV && rt != SVt_PVAV)
            bad = "an ARRAY";
        else if (type == OP_RV2HV && rt != SVt_PVHV)
            bad = "a HASH";
        else if (type == OP_RV2CV && rt != SVt_PVCV)
            bad = "a CODE";
        if (bad)
            Vesk_croak("Constant is not %s reference", bad);
        return o;
    }
    if ((type == OP_RV2HV || type == OP_RV2SV) && (o->private_ & OPpSTRICT_REFS) && SvPOK(v) &&
        SvCUR(v) > 1 && SvPVX(v)[SvCUR(v) - 1] == ':' && SvPVX(v)[SvCUR(v) - 2] == ':')
        o->private_ &= (U8)~OPpSTRICT_REFS;
    if ((o->private_ & OPpSTRICT_REFS) && (kid->private_ & OPpCONST_BARE)) {
        const char* const what = type == OP_RV2SV ? "a SCALAR"
                                 : type == OP_RV2AV ? "an ARRAY"
                                 : type == OP_RV2HV ? "a HASH"
                                                    : nullptr;
        if (what)
            Vesk_croak("Can't use bareword (\"%-p\") as %s ref while \"strict refs\" in use",
                       (void*)v, what);
    }
    int kind = type == OP_RV2CV ? 2 : 0;
    const bool entered = (kid->private_ & OPpCONST_ENTERED) != 0;
    auto slot = [&](int k) -> svtype {
        if (k)
            return SVt_PVCV;
        return type == OP_RV2SV ? SVt_PV : type == OP_RV2AV ? SVt_PVAV
               : type == OP_RV2HV ? SVt_PVHV : SVt_PVGV;
    };
    GV* gv = Vesk_gv_fetchsv(v, kind | (entered ? 0 : GVFETCH_ADD), slot(kind));
    if (!gv && !entered && kind == 0) {
        kind = 1;
        gv = Vesk_gv_fetchsv(v, kind | GVFETCH_ADD, slot(kind));
    }
    if (gv) {
        kid->type = OP_GV;
        kid->ppaddr = VK_ppaddr[OP_GV];
        cSVOPx(kid)->sv = SvREFCNT_inc(gv);
        SvREFCNT_dec(v);
        kid->private_ = 0;
    }
    return o;
}

/* ====================================================================== */
/* Ranges, loops, loop exits, given and when                              */
/* ====================================================================== */
OP* Vesk_newRANGE(I32 flags, OP* left, OP* right) {
    LOGOP* const range = S_alloc_op_block<LOGOP>();
    range->type = OP_RANGE;
    range->ppaddr = VK_ppaddr[OP_RANGE];
    range->first = left;
    range->flags = OPf_KIDS;
    range->private_ = (U8)(LOGOP_PRIVATE_BASE | (flags >> 8));
    OP* const leftstart = LINKLIST(left);
    range->other = LINKLIST(right);
    left->sibling = right;
    range->next = (OP*)range;
    OP* const flip = Vesk_newUNOP(OP_FLIP, flags, (OP*)range);
    OP* const flop = Vesk_newUNOP(OP_FLOP, 0, flip);
    OP* const o = Vesk_newUNOP(OP_NULL, 0, flop);
    Vesk_linklist(flop);
    range->next = leftstart;
    left->next = flip;
    right->next = flop;
    range->targ = Vesk_pad_alloc(OP_RANGE, SVs_PADMY);
    SvUPGRADE(PAD_SV(range->targ), SVt_PVNV);
    flip->targ = Vesk_pad_alloc(OP_RANGE, SVs_PADMY);
    SvUPGRADE(PAD_SV(flip->targ), SVt_PVNV);
    flip->private_ = left->type == OP_CONST ? OPpFLIP_LINENUM : 0;
    flop->private_ = right->type == OP_CONST ? OPpFLIP_LINENUM : 0;
    flip->next = o;
    if (!(left->type == OP_CONST && right->type == OP_CONST))
        Vesk_linklist(o);
    return o;
}

/* A loop condition that reads one record or name tests that it is defined. */
static OP* S_implicit_defined(OP* expr) {
    if (!expr)
        return expr;
    const I32 t = expr->type;
    if (t == OP_READLINE || t == OP_READDIR || t == OP_GLOB ||
        (t == OP_NULL && expr->targ == OP_GLOB)) {
        return Vesk_newUNOP(OP_DEFINED, 0, Vesk_newASSIGNOP(0, Vesk_newDEFSVOP(), 0, expr));
    }
    if (!(expr->flags & OPf_KIDS))
        return expr;
    OP* const k1 = cUNOPx(expr)->first;
    OP* const k2 = k1 ? k1->sibling : nullptr;
    const bool reads = (t == OP_NULL && k2 && (k2->type == OP_READLINE || k2->type == OP_READDIR) &&
                        (k2->flags & OPf_STACKED) && (k1->flags & OPf_WANT) == OPf_WANT_SCALAR) ||
                       (t == OP_SASSIGN && k1 &&
                        (k1->type == OP_READDIR || k1->type == OP_GLOB || k1->type == OP_EACH ||
                         (k1->type == OP_NULL && k1->targ == OP_GLOB)));
    return reads ? Vesk_newUNOP(OP_DEFINED, 0, expr) : expr;
}

/* The last kid of a loop body list: the unstack op that closes the loop.
 * The list op itself never runs, so the loop is closed at its last kid. */
static inline OP* S_last_kid(OP* o) { return cLISTOPx(o)->last; }

OP* Vesk_newLOOPOP(I32 flags, I32 debuggable, OP* expr, OP* block) {
    (void)debuggable;
    const bool once = block && (block->flags & OPf_SPECIAL) &&
                      (block->type == OP_ENTERSUB || block->type == OP_NULL);
    if (expr && expr->type == OP_CONST && once && !S_const_true(expr)) {
        Vesk_op_free(expr);
        return block;
    }
    expr = S_implicit_defined(expr);
    if (!block)
        block = Vesk_newOP(OP_NULL, 0);
    OP* listop = Vesk_append_elem(OP_LINESEQ, block, Vesk_newOP(OP_UNSTACK, 0));
    OP* o = S_new_logop(OP_AND, 0, &expr, &listop);
    if (listop)
        S_last_kid(listop)->next = LINKLIST(o);
    /* A condition left unfolded (after a syntax error) can still end in a
     * constant that drops the body: then there is no loop to enter. */
    if (once && listop && o != listop)
        o->next = cLOGOPx(cUNOPx(o)->first)->other;
    if (o == listop)
        o = Vesk_newUNOP(OP_NULL, 0, o);
    o->flags |= (U8)flags;
    o = Vesk_scope(o);
    o->flags |= OPf_SPECIAL;
    return o;
}

OP* Vesk_newWHILEOP(I32 flags, I32 debuggable, LOOP* loop, I32 whileline, OP* expr, OP* block,
                    OP* cont, I32 has_my) {
    (void)debuggable;
    expr = S_implicit_defined(expr);
    if (!block)
        block = Vesk_newOP(OP_NULL, 0);
    else if (cont || has_my)
        block = Vesk_scope(block);
    OP* next = cont ? LINKLIST(cont) : nullptr;
    if (expr) {
        OP* const unstack = Vesk_newOP(OP_UNSTACK, 0);
        if (!next)
            next = unstack;
        cont = Vesk_append_elem(OP_LINESEQ, cont, unstack);
    }
    OP* listop = Vesk_append_list(OP_LINESEQ, block, cont);
    OP* const redo = LINKLIST(listop);
    OP* o;
    if (expr) {
        if (VK_parser)
            VK_parser->pending_line = (U32)whileline;
        Vesk_scalar(listop);
        OP* const cond = expr;
        o = S_new_logop(OP_AND, 0, &expr, &listop);
        if (o == cond && o->type == OP_CONST && !S_const_true(o)) {
            Vesk_op_free(o);
            Vesk_op_free((OP*)loop);
            return nullptr;
        }
        if (listop)
            S_last_kid(listop)->next = (o == listop ? redo : LINKLIST(o));
    } else {
        o = listop;
    }
    if (!loop) {
        loop = S_alloc_op_block<LOOP>();
        loop->type = OP_ENTERLOOP;
        loop->ppaddr = VK_ppaddr[OP_ENTERLOOP];
        loop->next = (OP*)loop;
    }
    OP* const r = Vesk_newBINOP(OP_LEAVELOOP, 0, (OP*)loop, o);
    loop->redoop = redo;
    loop->lastop = r;
    loop->nextop = next ? next : r;
    r->flags |= (U8)flags;
    r->private_ |= (U8)(flags >> 8);
    return r;
}

OP* Vesk_newFOROP(I32 flags, char* label, U32 forline, OP* sv, OP* expr, OP* block, OP* cont) {
    U8 iterpflags = 0;
    I32 iterflags = 0;
    PADOFFSET padoff = 0;
    if (sv) {
        if (sv->type == OP_RV2SV) {
            S_retype(sv, OP_RV2GV);
            iterpflags = sv->private_ & OPpOUR_INTRO;
            OP* const k = cUNOPx(sv)->first;
            if (k->type == OP_GV && cSVOPx_sv(k) == (SV*)VK_defgv)
                iterpflags |= OPpITER_DEF;
        } else if (sv->type == OP_PADSV) {
            padoff = sv->targ;
            iterpflags = sv->private_ & OPpLVAL_INTRO;
            sv->targ = 0;
            Vesk_op_free(sv);
            sv = nullptr;
            SV* const name = AvARRAY(VK_comppad_name)[padoff];
            if (name && name != &VK_sv_undef && SvCUR(name) == 2 && SvPVX(name)[0] == '$' &&
                SvPVX(name)[1] == '_')
                iterpflags |= OPpITER_DEF;
        } else {
            Vesk_croak("Can't use %s for loop variable", OP_DESC(sv));
        }
    } else {
        const PADOFFSET off = Vesk_pad_findmy("$_", 2, 0);
        if (off == NOT_IN_PAD || SvPAD_OUR(AvARRAY(VK_comppad_name)[off]))
            sv = Vesk_newGVOP(OP_GV, 0, VK_defgv);
        else
            padoff = off;
        iterpflags = OPpITER_DEF;
    }
    if (expr->type == OP_RV2AV || expr->type == OP_PADAV) {
        expr = Vesk_mod(Vesk_force_list(Vesk_scalar(Vesk_doref(expr, OP_ITER, true))),
                        OP_GREPSTART);
        iterflags |= OPf_STACKED;
    } else if (expr->type == OP_NULL && (expr->flags & OPf_KIDS) &&
               cUNOPx(expr)->first->type == OP_FLOP) {
        OP* const flip = cUNOPx(cUNOPx(expr)->first)->first;
        LOGOP* const range = (LOGOP*)cUNOPx(flip)->first;
        OP* const left = range->first;
        OP* const right = left->sibling;
        range->flags &= (U8)~OPf_KIDS;
        range->first = nullptr;
        left->sibling = nullptr;
        OP* const listop = Vesk_newLISTOP(OP_LIST, 0, left, right);
        OP* const mark = cLISTOPx(listop)->first;
        mark->next = range->next;
        left->next = range->other;
        right->next = listop;
        listop->next = mark;
        Vesk_op_free(expr);
        expr = listop;
        Vesk_op_null(expr);
        iterflags |= OPf_STACKED;
    } else {
        expr = Vesk_mod(Vesk_force_list(expr), OP_GREPSTART);
    }
    OP* const iter = Vesk_list(
        Vesk_convert(OP_ENTERITER, iterflags, Vesk_append_elem(OP_LIST, expr, Vesk_scalar(sv))));
    const bool selfnext = iter->next == iter;
    S_forget_op(iter);
    LOOP* const loop = (LOOP*)Vesk_safesysrealloc(iter, sizeof(LOOP));
    S_note_op((OP*)loop);
    /* Kids and siblings point down, never up: the move changes no links. */
    std::memset((char*)loop + sizeof(LISTOP), 0, sizeof(LOOP) - sizeof(LISTOP));
    loop->private_ = iterpflags;
    loop->targ = padoff;
    if (selfnext)
        loop->next = (OP*)loop;
    OP* const wop =
        Vesk_newWHILEOP(flags, 1, loop, (I32)forline, Vesk_newOP(OP_ITER, 0), block, cont, 0);
    if (VK_parser)
        VK_parser->pending_line = forline;
    return Vesk_newSTATEOP(0, label, wop);
}

OP* Vesk_newLOOPEX(I32 type, OP* label) {
    OP* o;
    if (type != OP_GOTO || label->type == OP_CONST) {
        if (label->type == OP_STUB && (label->flags & OPf_PARENS)) {
            o = Vesk_newOP(type, OPf_SPECIAL);
        } else {
            const char* const text = label->type == OP_CONST ? SvPV_nolen(cSVOPx_sv(label)) : "";
            o = Vesk_newPVOP(type, 0, Vesk_savesharedpv(text));
        }
        Vesk_op_free(label);
    } else {
        if (label->type == OP_ENTERSUB && !(label->flags & OPf_STACKED))
            label = Vesk_newUNOP(OP_REFGEN, 0, Vesk_mod(label, OP_REFGEN));
        o = Vesk_newUNOP(type, OPf_STACKED, label);
    }
    VK_hints |= HINT_BLOCK_SCOPE_BIT;
    return o;
}

static OP* S_ref_array_or_hash(OP* o) {
    if (o && (o->type == OP_RV2AV || o->type == OP_PADAV || o->type == OP_RV2HV ||
              o->type == OP_PADHV))
        return Vesk_newUNOP(OP_REFGEN, 0, Vesk_mod(o, OP_REFGEN));
    return o;
}

static bool S_looks_like_bool(const OP* o) {
    switch (o->type) {
    case OP_NULL:
    case OP_SCALAR:
        return (o->flags & OPf_KIDS) && S_looks_like_bool(cUNOPx(o)->first);
    case OP_AND:
        return S_looks_like_bool(cLOGOPx(o)->first) &&
               S_looks_like_bool(cLOGOPx(o)->first->sibling);
    case OP_OR:
    case OP_DOR:
        return S_looks_like_bool(cLOGOPx(o)->first);
    case OP_CONST:
        return cSVOPx_sv(o) == &VK_sv_yes || cSVOPx_sv(o) == &VK_sv_no;
    case OP_ENTERSUB: case OP_NOT: case OP_XOR: case OP_EQ: case OP_NE: case OP_LT: case OP_GT:
    case OP_LE: case OP_GE: case OP_I_EQ: case OP_I_NE: case OP_I_LT: case OP_I_GT: case OP_I_LE:
    case OP_I_GE: case OP_SEQ: case OP_SNE: case OP_SLT: case OP_SGT: case OP_SLE: case OP_SGE:
    case OP_SMARTMATCH: case OP_DEFINED: case OP_EXISTS: case OP_MATCH: case OP_EOF:
    case OP_FLOP: case OP_FTRREAD: case OP_FTRWRITE: case OP_FTREXEC: case OP_FTEREAD:
    case OP_FTEWRITE: case OP_FTEEXEC: case OP_FTIS: case OP_FTROWNED: case OP_FTEOWNED:
    case OP_FTZERO: case OP_FTSOCK: case OP_FTCHR: case OP_FTBLK: case OP_FTFILE: case OP_FTDIR:
    case OP_FTPIPE: case OP_FTSUID: case OP_FTSGID: case OP_FTSVTX: case OP_FTLINK: case OP_FTTTY:
    case OP_FTTEXT: case OP_FTBINARY:
        return true;
    default:
        return false;
    }
}

static OP* S_newGIVWHENOP(OP* cond, OP* block, I32 enter_type, I32 leave_type, PADOFFSET targ) {
    LOGOP* const enter = S_alloc_op_block<LOGOP>();
    enter->type = (U16)enter_type;
    enter->ppaddr = VK_ppaddr[enter_type];
    enter->flags = OPf_KIDS;
    enter->targ = targ == NOT_IN_PAD ? 0 : targ;
    OP* const o = Vesk_newUNOP(leave_type, 0, (OP*)enter);
    if (cond) {
        enter->first = Vesk_scalar(cond);
        cond->sibling = block;
        o->next = LINKLIST(cond);
        cond->next = (OP*)enter;
    } else {
        enter->first = block;
        enter->flags |= OPf_SPECIAL;
        o->next = (OP*)enter;
    }
    if (VK_op_mask && VK_op_mask[enter_type]) {
        Vesk_op_free(o);
        Vesk_croak("'%s' trapped by operation mask", VK_op_desc[enter_type]);
    }
    (void)VK_check[enter_type]((OP*)enter);
    enter->next = LINKLIST(block);
    block->next = o;
    enter->other = o;
    return o;
}

OP* Vesk_newGIVENOP(OP* cond, OP* block, PADOFFSET defsv_off) {
    return S_newGIVWHENOP(S_ref_array_or_hash(cond), block, OP_ENTERGIVEN, OP_LEAVEGIVEN,
                          defsv_off);
}

OP* Vesk_newWHENOP(OP* cond, OP* block) {
    if (cond && !S_looks_like_bool(cond))
        cond = Vesk_newBINOP(OP_SMARTMATCH, OPf_SPECIAL, Vesk_newDEFSVOP(),
                             Vesk_scalar(S_ref_array_or_hash(cond)));
    block = Vesk_append_elem(block->type, block, Vesk_newOP(OP_BREAK, OPf_SPECIAL));
    return S_newGIVWHENOP(cond, block, OP_ENTERWHEN, OP_LEAVEWHEN, 0);
}

/* ====================================================================== */
/* Sub definition and special blocks                                      */
/* ====================================================================== */
/* Warning categories: redefinition; prototypes. */
static constexpr U32 WARN_REDEFINE_CAT = 19;
static constexpr U32 WARN_PROTOTYPE_CAT = 35;
/* The built-in attribute bits a declaration may carry. */
static constexpr cv_flags_t CVf_BUILTIN_ATTRS = CVf_METHOD | CVf_LVALUE;
/* Vesk_newXS_flags: the file name is copied into the code value. */
static constexpr U32 XS_DYNAMIC_FILENAME = 1;

static inline bool S_has_proto(const CV* cv) { return SvPOK(cv); }

void Vesk_cv_ckproto_len(const CV* cv, const GV* gv, const char* p, STRLEN len) {
    const bool has_old = SvPOK(cv);
    if (!has_old && !p)
        return;
    if (has_old && p && SvCUR(cv) == len && std::memcmp(SvPVX(cv), p, len) == 0)
        return;
    if (!Vesk_ckwarn_d(WARN_PROTOTYPE_CAT))
        return;
    SV* const msg = Vesk_newSVpvs("Prototype mismatch:");
    if (gv) {
        SV* const name = Vesk_newSV(0);
        Vesk_gv_efullname4(name, gv, nullptr, true);
        Vesk_sv_catpvf(msg, " sub %-p", (void*)name);
        SvREFCNT_dec(name);
    }
    if (has_old)
        Vesk_sv_catpvf(msg, " (%.*s)", (int)SvCUR(cv), SvPVX(cv));
    else
        Vesk_sv_catpvf(msg, ": none");
    Vesk_sv_catpvf(msg, " vs ");
    if (p)
        Vesk_sv_catpvf(msg, "(%.*s)", (int)len, p);
    else
        Vesk_sv_catpvf(msg, "none");
    Vesk_warner(WARN_PROTOTYPE_CAT, "%-p", (void*)msg);
    SvREFCNT_dec(msg);
}

SV* Vesk_cv_const_sv(const CV* cv) {
    if (!cv || (SvTYPE(cv) != SVt_PVCV && SvTYPE(cv) != SVt_PVFM))
        return nullptr;
    return (CvFLAGS(cv) & CVf_CONST) ? (SV*)CvXSUBANY(cv).any_ptr : nullptr;
}

SV* Vesk_op_const_sv(const OP* o, CV* cv) {
    if (!o)
        return nullptr;
    if (o->type == OP_LINESEQ && (o->flags & OPf_KIDS))
        o = cLISTOPx(o)->first->sibling;
    SV* sv = nullptr;
    for (; o; o = o->next) {
        const I32 type = o->type;
        if (sv && o->next == o)
            return sv;
        if (o->next != o &&
            (type == OP_NEXTSTATE || type == OP_DBSTATE || type == OP_NULL || type == OP_PUSHMARK))
            continue;
        if (type == OP_LEAVESUB || type == OP_RETURN)
            break;
        if (sv)
            return nullptr;
        if (type == OP_CONST && cSVOPx_sv(o)) {
            sv = cSVOPx_sv(o);
        } else if (cv && type == OP_CONST) {
            sv = AvARRAY(PADLIST_PAD(CvPADLIST(cv), 1))[o->targ];
            if (!sv)
                return nullptr;
        } else if (cv && type == OP_PADSV) {
            if (CvFLAGS(cv) & CVf_CONST) {
                sv = AvARRAY(PADLIST_PAD(CvPADLIST(cv), 1))[o->targ];
                if (!sv || SvREFCNT(sv) != 2)
                    return nullptr;
                sv = Vesk_newSVsv(sv);
                SvREADONLY_on(sv);
                return sv;
            }
            SV* const name = AvARRAY(PADLIST_NAMES(CvPADLIST(cv)))[o->targ];
            if (name && name != &VK_sv_undef && SvFAKE(name))
                sv = &VK_sv_undef;
            else
                return nullptr;
        } else {
            return nullptr;
        }
    }
    return sv;
}

/* The native body of a constant sub: its value, arguments ignored. */
static void S_const_sv_xsub(CV* cv) {
    const I32 ax = POPMARK;
    SV** sp = VK_stack_base + ax;
    SV* const sv = (SV*)CvXSUBANY(cv).any_ptr;
    if (sv) {
        EXTEND(sp, 1);
        *++sp = sv;
    }
    PUTBACK;
}

/* File a special block (BEGIN runs now) by the last part of its name. */
static void S_process_special_blocks(const char* fullname, GV* gv, CV* cv) {
    const char* name = std::strrchr(fullname, ':');
    name = name ? name + 1 : fullname;
    auto queue_front = [&](AV** avp) {
        if (!*avp)
            *avp = Vesk_newAV();
        Vesk_av_unshift(*avp, 1);
        Vesk_av_store(*avp, 0, (SV*)cv);
        GvCV(gv) = nullptr;
    };
    if (std::strcmp(name, "BEGIN") == 0) {
        const I32 oldscope = VK_scopestack_ix;
        Vesk_push_scope();
        Vesk_save_I32((I32*)&VK_compiling.line);
        if (!VK_beginav)
            VK_beginav = Vesk_newAV();
        Vesk_av_push(VK_beginav, (SV*)cv);
        GvCV(gv) = nullptr;
        Vesk_call_list(oldscope, VK_beginav);
        VK_curcop = &VK_compiling;
        VK_compiling.hints = VK_hints;
        Vesk_pop_scope();
    } else if (std::strcmp(name, "END") == 0) {
        queue_front(&VK_endav);
    } else if (std::strcmp(name, "UNITCHECK") == 0) {
        queue_front(&VK_unitcheckav);
    } else if (std::strcmp(name, "CHECK") == 0) {
        if (VK_main_start)
            Vesk_ck_warner(WARN_VOID_CAT, "Too late to run CHECK block");
        queue_front(&VK_checkav);
    } else if (std::strcmp(name, "INIT") == 0) {
        if (VK_main_start)
            Vesk_ck_warner(WARN_VOID_CAT, "Too late to run INIT block");
        if (!VK_initav)
            VK_initav = Vesk_newAV();
        Vesk_av_push(VK_initav, (SV*)cv);
        GvCV(gv) = nullptr;
    }
}

static GV* S_anon_gv(I32 flags) {
    return Vesk_gv_fetchpv(VK_curstash ? "__ANON__" : "__ANON__::__ANON__", flags, SVt_PVCV);
}

static void S_warn_redefined(CV* old, const char* name) {
    const U32 oldline = CopLINE(VK_curcop);
    if (VK_parser && VK_parser->pending_line != (U32)-1)
        CopLINE_set(VK_curcop, VK_parser->pending_line);
    Vesk_warner(WARN_REDEFINE_CAT, (CvFLAGS(old) & CVf_CONST) ? "Constant subroutine %s redefined"
                                                              : "Subroutine %s redefined",
                name);
    CopLINE_set(VK_curcop, oldline);
}

CV* Vesk_newXS(const char* name, XSUBADDR_t subaddr, const char* filename) {
    GV* const gv = name ? Vesk_gv_fetchpv(name, GVFETCH_ADD | GVFETCH_ADDMULTI, SVt_PVCV)
                        : S_anon_gv(GVFETCH_ADD | GVFETCH_ADDMULTI);
    if (!subaddr)
        Vesk_croak("panic: no address for '%s' in '%s'", name ? name : "__ANON__", filename);
    CV* cv = name ? GvCV(gv) : nullptr;
    if (cv) {
        if (GvCVGEN(gv)) {
            SvREFCNT_dec(cv);
            cv = nullptr;
        } else if (CvROOT(cv) || (CvFLAGS(cv) & CVf_ISXSUB) || (GvFLAGS(gv) & GVf_ASSUMECV)) {
            HV* const stash = CvGV(cv) ? GvSTASH(CvGV(cv)) : nullptr;
            const char* const pkg = stash ? HvNAME(stash) : nullptr;
            if (pkg && std::strcmp(pkg, "autouse") == 0 && Vesk_ckwarn(WARN_REDEFINE_CAT))
                S_warn_redefined(cv, name);
            SvREFCNT_dec(cv);
            cv = nullptr;
        }
    }
    if (cv) {
        Vesk_cv_undef(cv);
    } else {
        cv = (CV*)Vesk_newSV_type(SVt_PVCV);
        if (name) {
            GvCV(gv) = cv;
            GvCVGEN(gv) = 0;
            Vesk_mro_method_changed_in(GvSTASH(gv));
        }
    }
    CvGV(cv) = gv;
    (void)Vesk_gv_fetchfile(filename);
    CvFILE(cv) = (char*)filename;
    CvFLAGS(cv) |= CVf_ISXSUB;
    CvXSUB(cv) = subaddr;
    if (name)
        S_process_special_blocks(name, gv, cv);
    else
        CvFLAGS(cv) |= CVf_ANON;
    return cv;
}

CV* Vesk_newXS_flags(const char* name, XSUBADDR_t subaddr, const char* filename,
                     const char* proto, U32 flags) {
    CV* const cv = Vesk_newXS(name, subaddr, filename);
    if (!(flags & XS_DYNAMIC_FILENAME)) {
        if (proto)
            Vesk_sv_setpvn((SV*)cv, proto, std::strlen(proto));
        return cv;
    }
    const STRLEN plen = proto ? std::strlen(proto) : 0;
    const STRLEN flen = std::strlen(filename);
    if (proto)
        Vesk_sv_setpvn((SV*)cv, proto, plen);
    else
        Vesk_sv_setpvn((SV*)cv, "", 0);
    SvGROW((SV*)cv, plen + 1 + flen + 1);
    char* const buf = SvPVX(cv);
    std::memcpy(buf + plen + 1, filename, flen + 1);
    CvFILE(cv) = buf + plen + 1;
    if (!proto)
        SvFLAGS(cv) &= ~(SVf_POK | SVp_POK);
    return cv;
}

CV* Vesk_newCONSTSUB(HV* stash, const char* name, SV* sv) {
    Vesk_push_scope();
    if (VK_curcop != &VK_compiling) {
        Vesk_save_vptr(&VK_curcop);
        VK_curcop = &VK_compiling;
    }
    Vesk_save_I32((I32*)&VK_compiling.line);
    VK_compiling.line = VK_parser ? VK_parser->pending_line : (U32)-1;
    Vesk_save_hints();
    VK_hints &= ~HINT_BLOCK_SCOPE_BIT;
    if (stash) {
        Vesk_save_vptr(&VK_curstash);
        Vesk_save_vptr(&VK_compiling.stash);
        VK_curstash = stash;
        VK_compiling.stash = stash;
    }
    const char* const file = Vesk_CopFILE(VK_curcop);
    CV* const cv = Vesk_newXS_flags(name, S_const_sv_xsub, file ? file : "", "", XS_DYNAMIC_FILENAME);
    CvXSUBANY(cv).any_ptr = sv;
    CvFLAGS(cv) |= CVf_CONST;
    Vesk_pop_scope();
    return cv;
}

CV* Vesk_newATTRSUB(I32 floor, OP* o, OP* proto, OP* attrs, OP* block) {
    const char* const name = o ? SvPV_nolen(cSVOPx_sv(o)) : nullptr;
    const bool add = block || attrs || (VK_compcv && (CvFLAGS(VK_compcv) & CVf_BUILTIN_ATTRS));
    const I32 gvflags = add ? (GVFETCH_ADD | GVFETCH_ADDMULTI) : GVFETCH_ADD;
    GV* const gv = name ? Vesk_gv_fetchpv(name, gvflags, SVt_PVCV) : S_anon_gv(GVFETCH_ADD);
    if (o)
        Vesk_save_freeop(o);
    if (proto)
        Vesk_save_freeop(proto);
    if (attrs)
        Vesk_save_freeop(attrs);
    const char* const ps = proto ? SvPVX(cSVOPx_sv(proto)) : nullptr;
    const STRLEN ps_len = proto ? SvCUR(cSVOPx_sv(proto)) : 0;
    CV* cv = name && !GvCVGEN(gv) ? GvCV(gv) : nullptr;
    SV* const_sv = nullptr;
    if (block && ps && ps_len == 0 && !attrs && !(CvFLAGS(VK_compcv) & CVf_BUILTIN_ATTRS))
        const_sv = Vesk_op_const_sv(block, nullptr);
    if (cv) {
        if (CvROOT(cv) || (CvFLAGS(cv) & CVf_ISXSUB) || S_has_proto(cv))
            Vesk_cv_ckproto_len(cv, gv, ps, ps_len);
        if (CvROOT(cv) || (CvFLAGS(cv) & CVf_ISXSUB) || (GvFLAGS(gv) & GVf_ASSUMECV)) {
            if (!block && !attrs) {
                if (CvFLAGS(VK_compcv) & CVf_BUILTIN_ATTRS) {
                    if ((CvFLAGS(VK_compcv) & CVf_LVALUE) && !(CvFLAGS(cv) & CVf_LVALUE))
                        Vesk_ck_warner(WARN_MISC_CAT, "lvalue attribute ignored after the "
                                                      "subroutine has been defined");
                    CvFLAGS(cv) |= CvFLAGS(VK_compcv) & CVf_METHOD;
                }
                Vesk_save_freesv((SV*)VK_compcv);
                goto done;
            }
            SV* const old_const = Vesk_cv_const_sv(cv);
            if (Vesk_ckwarn(WARN_REDEFINE_CAT) ||
                (old_const && (!const_sv || !Vesk_sv_eq(old_const, const_sv))))
                S_warn_redefined(cv, name);
            SvREFCNT_dec(cv);
            GvCV(gv) = nullptr;
            cv = nullptr;
        }
    }
    if (const_sv) {
        SvREFCNT_inc(const_sv);
        if (cv) {
            Vesk_sv_setpvn((SV*)cv, "", 0);
            CvXSUBANY(cv).any_ptr = const_sv;
            CvXSUB(cv) = S_const_sv_xsub;
            CvFLAGS(cv) |= CVf_CONST | CVf_ISXSUB;
        } else {
            GvCV(gv) = nullptr;
            cv = Vesk_newCONSTSUB(nullptr, name, const_sv);
        }
        Vesk_mro_method_changed_in(CvGV(cv) ? GvSTASH(CvGV(cv)) : VK_curstash);
        Vesk_op_free(block);
        SvREFCNT_dec(VK_compcv);
        VK_compcv = nullptr;
        goto done;
    }
    if (cv) {
        if (block) {
            const cv_flags_t kept = CvFLAGS(cv) & CVf_BUILTIN_ATTRS;
            Vesk_cv_undef(cv);
            CvFLAGS(cv) = CvFLAGS(VK_compcv) | kept;
            if (CvOUTSIDE(cv) && !(CvFLAGS(cv) & CVf_WEAKOUTSIDE))
                SvREFCNT_dec(CvOUTSIDE(cv));
            CvOUTSIDE(cv) = CvOUTSIDE(VK_compcv);
            CvOUTSIDE_SEQ(cv) = CvOUTSIDE_SEQ(VK_compcv);
            CvPADLIST(cv) = CvPADLIST(VK_compcv);
            CvOUTSIDE(VK_compcv) = nullptr;
            CvPADLIST(VK_compcv) = nullptr;
            Vesk_pad_fixup_inner_anons(CvPADLIST(cv), VK_compcv, cv);
            if (VK_veskdb & VESKDB_SUBGEN)
                VK_sub_generation++;
        } else {
            CvFLAGS(cv) |= CvFLAGS(VK_compcv) & CVf_BUILTIN_ATTRS;
        }
        SvREFCNT_dec(VK_compcv);
        VK_compcv = cv;
    } else {
        cv = VK_compcv;
        if (name) {
            GvCV(gv) = cv;
            GvCVGEN(gv) = 0;
            Vesk_mro_method_changed_in(GvSTASH(gv));
        }
    }
    if (!CvGV(cv)) {
        CvGV(cv) = gv;
        CvFILE(cv) = (char*)Vesk_CopFILE(VK_curcop);
        CvSTASH(cv) = VK_curstash;
    }
    if (attrs) {
        /* A handler that dies fails the unit: the body is then one of the
         * ops the unit leaves, freed with its parser. */
        HV* const stash = name && GvSTASH(CvGV(cv)) ? GvSTASH(CvGV(cv)) : VK_curstash;
        S_apply_attrs(stash, (SV*)cv, attrs, false);
    }
    if (ps)
        Vesk_sv_setpvn((SV*)cv, ps, ps_len);
    if (S_parse_failed()) {
        Vesk_op_free_failed(block);
        block = nullptr;
        const char* const last = name ? std::strrchr(name, ':') : nullptr;
        if (name && std::strcmp(last ? last + 1 : name, "BEGIN") == 0)
            Vesk_croak("BEGIN not safe after errors--compilation aborted");
    }
    if (block) {
        if (CvFLAGS(cv) & CVf_LVALUE) {
            OP* const seq = Vesk_scalarseq(block);
            block->attached = 1;
            CvROOT(cv) = Vesk_newUNOP(OP_LEAVESUBLV, 0, Vesk_mod(seq, OP_LEAVESUBLV));
        } else {
            if (block->type == OP_STUB) {
                Vesk_op_free(block);
                block = Vesk_newSTATEOP(0, nullptr, nullptr);
            } else {
                block->attached = 1;
            }
            CvROOT(cv) = Vesk_newUNOP(OP_LEAVESUB, 0, Vesk_scalarseq(block));
        }
        CvROOT(cv)->private_ |= OPpREFCOUNTED;
        CvROOT(cv)->targ = 1;
        CvSTART(cv) = LINKLIST(CvROOT(cv));
        CvROOT(cv)->next = nullptr;
        S_optimise_owned(CvROOT(cv), CvSTART(cv));
        S_mark_one_operator_sub(cv);
        S_mark_compact_sub(cv);
        S_mark_tail_return(cv);
        S_mark_args_list_entry(cv);
        Vesk_pad_tidy((CvFLAGS(cv) & CVf_CLONE) ? PADTIDY_SUBCLONE : PADTIDY_SUB);
        /* a closure with an empty prototype returning one captured value
         * becomes a constant sub each time it is cloned */
        if ((CvFLAGS(cv) & CVf_CLONE) && ps && ps_len == 0 && Vesk_op_const_sv(block, cv))
            CvFLAGS(cv) |= CVf_CONST;
        if (name && !S_parse_failed()) {
            /* Mortal: a BEGIN block that dies leaves from here. */
            SV* const full = Vesk_sv_2mortal(Vesk_newSV(0));
            Vesk_gv_efullname4(full, gv, nullptr, true);
            S_process_special_blocks(SvPVX(full), gv, cv);
        }
    }
done:
    if (VK_parser)
        VK_parser->pending_line = (U32)-1;
    S_leave_block_scope(floor);
    return cv;
}

CV* Vesk_newSUB(I32 floor, OP* o, OP* proto, OP* block) {
    return Vesk_newATTRSUB(floor, o, proto, nullptr, block);
}

CV* Vesk_newMYSUB(I32 floor, OP* o, OP* proto, OP* attrs, OP* block) {
    (void)floor;
    if (o)
        Vesk_save_freeop(o);
    if (proto)
        Vesk_save_freeop(proto);
    if (attrs)
        Vesk_save_freeop(attrs);
    if (block)
        Vesk_save_freeop(block);
    Vesk_croak("\"my sub\" not yet implemented");
}

void Vesk_newFORM(I32 floor, OP* o, OP* block) {
    GV* const gv = o ? Vesk_gv_fetchsv(cSVOPx_sv(o), GVFETCH_ADD, SVt_PVFM)
                     : Vesk_gv_fetchpv("STDOUT", GVFETCH_ADD | GVFETCH_NOTQUAL, SVt_PVFM);
    GvMULTI_on(gv);
    if (CV* const old = GvFORM(gv)) {
        if (Vesk_ckwarn(WARN_REDEFINE_CAT)) {
            const U32 oldline = CopLINE(VK_curcop);
            if (VK_parser && VK_parser->pending_line != (U32)-1)
                CopLINE_set(VK_curcop, VK_parser->pending_line);
            if (o)
                Vesk_warner(WARN_REDEFINE_CAT, "Format %-p redefined", (void*)cSVOPx_sv(o));
            else
                Vesk_warner(WARN_REDEFINE_CAT, "Format STDOUT redefined");
            CopLINE_set(VK_curcop, oldline);
        }
        SvREFCNT_dec(old);
    }
    CV* const cv = VK_compcv;
    GvFORM(gv) = cv;
    CvGV(cv) = gv;
    CvFILE(cv) = (char*)Vesk_CopFILE(VK_curcop);
    Vesk_pad_tidy(PADTIDY_FORMAT);
    CvROOT(cv) = Vesk_newUNOP(OP_LEAVEWRITE, 0, Vesk_scalarseq(block));
    CvROOT(cv)->private_ |= OPpREFCOUNTED;
    CvROOT(cv)->targ = 1;
    CvSTART(cv) = LINKLIST(CvROOT(cv));
    CvROOT(cv)->next = nullptr;
    S_optimise_owned(CvROOT(cv), CvSTART(cv));
    Vesk_op_free(o);
    if (VK_parser)
        VK_parser->pending_line = (U32)-1;
    S_leave_block_scope(floor);
}

OP* Vesk_newANONATTRSUB(I32 floor, OP* proto, OP* attrs, OP* block) {
    CV* const cv = Vesk_newATTRSUB(floor, nullptr, proto, attrs, block);
    return Vesk_newUNOP(OP_REFGEN, 0, Vesk_newSVOP(OP_ANONCODE, 0, (SV*)cv));
}

OP* Vesk_newANONSUB(I32 floor, OP* proto, OP* block) {
    return Vesk_newANONATTRSUB(floor, proto, nullptr, block);
}

/* ====================================================================== */
/* Peephole optimiser                                                     */
/* ====================================================================== */
/* The chain is walked iteratively; branch targets (the `other` of logical
 * ops, loop targets, a substitution's replacement) go on a work list kept
 * on the heap instead of being walked recursively, so that deeply nested
 * conditions cannot exhaust the native stack. Each op is visited once
 * (its `opt` bit); spliced and null ops clear it so another path may
 * reach them. */

/* aelemfast keeps its index in the private byte. */
static constexpr IV AELEMFAST_MAX_INDEX = 255;

static inline OP* S_skip_nulls(OP* o) {
    while (o && o->type == OP_NULL)
        o = o->next;
    return o;
}

static bool S_peep_padav_gv(OP* o) {
    OP* index = nullptr;
    OP* rv2av = nullptr;
    if (o->type == OP_PADAV) {
        index = o->next;
    } else if (o->next && o->next->type == OP_RV2AV) {
        rv2av = o->next;
        index = rv2av->next;
    }
    if (o->type == OP_PADAV || rv2av) {
        if (index && index->type == OP_CONST && index->next && index->next->type == OP_AELEM &&
            !(index->next->private_ &
              (OPpLVAL_INTRO | OPpLVAL_DEFER | OPpDEREF | OPpMAYBE_LVSUB))) {
            OP* const aelem = index->next;
            const IV i = SvIV(cSVOPx_sv(index)) - Vesk_cop_arybase_get(VK_curcop);
            if (i >= 0 && i <= AELEMFAST_MAX_INDEX) {
                if (index->private_ & OPpCONST_STRICT)
                    Vesk_no_bareword_allowed(index);
                if (rv2av)
                    Vesk_op_null(rv2av);
                Vesk_op_null(aelem);
                Vesk_op_null(index);
                o->flags |= aelem->flags & OPf_MOD;
                o->next = aelem->next;
                o->ppaddr = VK_ppaddr[OP_AELEMFAST];
                o->private_ = (U8)i;
                if (o->type == OP_GV)
                    (void)GvAVn((GV*)cSVOPx_sv(o));
                else
                    o->flags |= OPf_SPECIAL;
                o->type = OP_AELEMFAST;
            }
        }
        return true;
    }
    OP* const next = o->next;
    if (o->type == OP_GV && next && next->type == OP_RV2SV && !(next->private_ & OPpDEREF)) {
        Vesk_op_null(next);
        o->private_ |= next->private_ & (OPpLVAL_INTRO | OPpOUR_INTRO);
        o->next = next->next;
        o->type = OP_GVSV;
        o->ppaddr = VK_ppaddr[OP_GVSV];
    } else if (o->type == OP_GV && (o->private_ & OPpEARLY_CV) && Vesk_ckwarn(WARN_PROTOTYPE_CAT)) {
        /* a call compiled before the sub, which has since got a prototype */
        GV* const gv = (GV*)cSVOPx_sv(o);
        if (SvTYPE(gv) == SVt_PVGV && isGV_with_GP((SV*)gv) && GvCV(gv) && SvPOK(GvCV(gv))) {
            SV* const name = Vesk_sv_2mortal(Vesk_newSV(0));
            Vesk_gv_efullname4(name, gv, nullptr, true);
            Vesk_warner(WARN_PROTOTYPE_CAT, "%-p() called too early to check prototype",
                        (void*)name);
        }
    } else if (o->type == OP_GV && next && next->type == OP_READLINE && next->next &&
               next->next->type == OP_CONCAT && (next->next->flags & OPf_STACKED)) {
        /* `$x .= <FH>` reads the line straight onto the end of $x */
        o->type = OP_RCATLINE;
        o->flags |= OPf_STACKED;
        o->ppaddr = VK_ppaddr[OP_RCATLINE];
        Vesk_op_null(next->next);
        Vesk_op_null(next);
    }
    return true;
}

/* A hash that is only tested for truth is asked whether it has keys,
 * instead of counting its buckets: `boolkeys` takes the hash itself. */
static OP* S_opt_scalarhv(OP* hash) {
    UNOP* const bk = S_alloc_op<UNOP>(OP_BOOLKEYS);
    bk->flags = OPf_WANT_SCALAR | OPf_KIDS;
    bk->private_ = 1;
    bk->first = hash;
    bk->next = hash->next;
    hash->next = (OP*)bk;
    bk->sibling = hash->sibling;
    hash->sibling = nullptr;
    hash->flags |= OPf_REF | OPf_MOD;
    if (hash->type == OP_PADHV)
        hash->flags = (U8)((hash->flags & ~OPf_WANT) | OPf_WANT_LIST);
    return (OP*)bk;
}

static inline bool S_is_hash_op(const OP* o) {
    return o && (o->type == OP_PADHV || o->type == OP_RV2HV);
}

static inline bool S_is_logical(const OP* o) {
    return o->type == OP_NOT || o->type == OP_AND || o->type == OP_OR || o->type == OP_DOR;
}

/* `if (%h)`, `%h && ...`, `!%h`: when the whole chain of logical tests the
 * hash sits in has its value thrown away, only its truth matters. */
static void S_peep_hash_truth(OP* o) {
    o->opt = 1;
    OP* const first = cUNOPx(o)->first;
    const bool both = o->type != OP_NOT;
    OP* const second = both && first ? first->sibling : nullptr;
    if (!S_is_hash_op(first) && !S_is_hash_op(second))
        return;
    OP* outer = o;
    if ((o->flags & OPf_WANT) != OPf_WANT_VOID) {
        for (OP* n = S_skip_nulls(o->next); n && S_is_logical(n); n = S_skip_nulls(n->next))
            outer = n;
    }
    if ((outer->flags & OPf_WANT) != OPf_WANT_VOID)
        return;
    if (S_is_hash_op(first))
        cUNOPx(o)->first = S_opt_scalarhv(first);
    if (S_is_hash_op(second))
        cUNOPx(o)->first->sibling = S_opt_scalarhv(second);
}

/* `*name = \&sub` in void context: the glob need not be set up for
 * anything else, and a constant sub may be handed over as it is. */
static void S_peep_sassign(OP* o) {
    if ((o->flags & OPf_WANT) != OPf_WANT_VOID || (o->private_ & ~OPpASSIGN_BACKWARDS) != 2)
        return;
    OP* const glob = cBINOPx(o)->last;
    OP* const ref = cBINOPx(o)->first;
    if (!glob || glob->type != OP_RV2GV || !ref || ref->type != OP_REFGEN)
        return;
    OP* const list = cUNOPx(ref)->first;
    if (!list || list->type != OP_NULL || !(list->flags & OPf_KIDS))
        return;
    OP* const mark = cLISTOPx(list)->first;
    OP* const cv = cLISTOPx(list)->last;
    if (!mark || mark->type != OP_PUSHMARK || !cv || cv->type != OP_RV2CV)
        return;
    o->private_ |= OPpASSIGN_CV_TO_GV;
    glob->private_ |= OPpDONT_INIT_GV;
    cv->private_ |= OPpMAY_RETURN_CONSTANT;
}

/* Warning category of exec: code after it is unlikely to run. */
static constexpr U32 WARN_EXEC_CAT = 7;

/* A statement after exec (other than exit, warn or die) will not run. */
static void S_peep_exec(OP* o) {
    OP* const next = o->next;
    if (!next || next->type != OP_NEXTSTATE || !next->sibling || !Vesk_ckwarn(WARN_SYNTAX_CAT))
        return;
    const I32 after = next->sibling->type;
    if (after == OP_EXIT || after == OP_WARN || after == OP_DIE)
        return;
    const auto oldline = CopLINE(VK_curcop);
    CopLINE_set(VK_curcop, CopLINE((COP*)next));
    Vesk_warner(WARN_EXEC_CAT, "Statement unlikely to be reached");
    Vesk_warner(WARN_EXEC_CAT, "\t(Maybe you meant system() when you said exec()?)\n");
    CopLINE_set(VK_curcop, oldline);
}

/* The fields a typed lexical (`my Dog $spot`) holding a hash reference
 * may use: the %FIELDS hash of its class, or null when the variable is not
 * typed or the class declares no fields. A slice may also name the
 * variable in a block (`@{$spot}{...}`). */
struct typed_fields {
    HV* fields = nullptr;
    const char* var = nullptr;
    const char* cls = nullptr;
};

static typed_fields S_typed_fields(const OP* hash, bool block_ok) {
    typed_fields t;
    if (hash->type != OP_RV2HV)
        return t;
    const OP* kid = cUNOPx(hash)->first;
    if (block_ok && kid->type == OP_SCOPE && (kid->flags & OPf_KIDS))   /* @{$hash}{...} */
        kid = cLISTOPx(kid)->last;
    if (!kid || kid->type != OP_PADSV)
        return t;
    HV* const type = Vesk_pad_compname_type(kid->targ);
    if (!type || !HvNAME(type))
        return t;
    SV** const gvp = hv_fetch(type, "FIELDS", 6, 0);
    if (!gvp || SvTYPE(*gvp) != SVt_PVGV || !GvHV((GV*)*gvp))
        return t;
    t.fields = GvHV((GV*)*gvp);
    t.var = SvPVX(AvARRAY(VK_comppad_name)[kid->targ]);
    t.cls = HvNAME(type);
    return t;
}

static void S_check_field(const typed_fields& t, const OP* key) {
    if (key->type != OP_CONST)
        return;
    SV* const k = cSVOPx_sv(key);
    STRLEN len;
    const char* const pv = SvPV_const(k, len);
    if (!hv_fetch(t.fields, pv, SvUTF8(k) ? -(I32)len : (I32)len, 0))
        Vesk_croak("No such class field \"%s\" in variable %s of type %s", pv, t.var, t.cls);
}

/* A constant hash key becomes a shared key, so that the lookup need not
 * hash it again. */
static void S_share_const_key(OP* key) {
    SV* const sv = cSVOPx_sv(key);
    if (!sv || (SvREADONLY(sv) && SvFAKE(sv)))
        return;
    STRLEN len;
    const char* const pv = SvPV_const(sv, len);
    SV* const shared = Vesk_newSVpvn_share(pv, SvUTF8(sv) ? -(I32)len : (I32)len, 0);
    SvREFCNT_dec(sv);
    cSVOPx_sv(key) = shared;
}

/* Whether an operand gives one value in list context: an op returning a
 * scalar, but not an aggregate, which flattens. */
static bool S_one_value_op(const OP* o) {
    const I32 t = o->type;
    return (VK_opargs[t] & OA_RETSCALAR) && t != OP_PADAV && t != OP_PADHV && t != OP_RV2AV &&
           t != OP_RV2HV;
}

/* A constant key that is a plain string (a number keeps its kind) becomes
 * a shared key. */
static void S_share_string_key(OP* key) {
    if (!key || key->type != OP_CONST)
        return;
    const SV* const sv = cSVOPx_sv(key);
    if (sv && (SvFLAGS(sv) & (SVf_POK | SVf_IOK | SVf_NOK | SVf_ROK | SVs_GMG | SVs_SMG |
                              SVs_RMG)) == SVf_POK)
        S_share_const_key(key);
}

/* The constant string keys of an anonymous hash (`{ x => $x, y => 1 }`)
 * become shared keys, stored without hashing or looking them up in the
 * string table. A constant is known to be a key while every operand before
 * it gives one value; numbers stay as they are (a number as a value keeps
 * its kind). */
static void S_share_anonhash_keys(OP* o) {
    const OP* const pushmark = cLISTOPx(o)->first;
    if (!pushmark || pushmark->type != OP_PUSHMARK)
        return;
    bool at_key = true;
    for (OP* k = pushmark->sibling; k; k = k->sibling, at_key = !at_key) {
        if (!S_one_value_op(k))
            return;
        if (at_key)
            S_share_string_key(k);
    }
}

/* The constant string key of `exists $h{KEY}` (its element op made a
 * null one) becomes a shared key, as an element's does, so that the test
 * finds the entry by the key's record. */
static void S_share_exists_key(OP* o) {
    const OP* const kid = (o->flags & OPf_KIDS) ? cUNOPx(o)->first : nullptr;
    if (!kid || kid->type != OP_NULL || kid->targ != OP_HELEM || !(kid->flags & OPf_KIDS))
        return;
    S_share_string_key(cBINOPx(kid)->last);
}

/* Keys of a typed lexical's hash are checked against its class's fields;
 * a constant element key is shared. */
static void S_peep_fields(OP* o) {
    if (o->type == OP_HELEM && cBINOPx(o)->last && cBINOPx(o)->last->type == OP_CONST)
        S_share_const_key(cBINOPx(o)->last);
    if (o->private_ & OPpLVAL_INTRO)
        return;
    if (o->type == OP_HELEM) {
        const OP* const key = cBINOPx(o)->last;
        if (key && key->type == OP_CONST)
            if (const typed_fields t = S_typed_fields(cBINOPx(o)->first, false); t.fields)
                S_check_field(t, key);
        return;
    }
    const OP* const keys = cLISTOPx(o)->first ? cLISTOPx(o)->first->sibling : nullptr;
    if (!keys || keys->type != OP_LIST)
        return;
    const typed_fields t = S_typed_fields(cLISTOPx(o)->last, true);
    if (!t.fields)
        return;
    for (const OP* k = cLISTOPx(keys)->first ? cLISTOPx(keys)->first->sibling : nullptr; k;
         k = k->sibling)
        S_check_field(t, k);
}

/* Bodies for the first op of a fused run; the run's ops stay as they are
 * and the body reads them when it runs. */
extern "C" {
OP* Vesk_pp_fused_pad_pad(void);
OP* Vesk_pp_fused_pad_const(void);
OP* Vesk_pp_fused_const_pad(void);
OP* Vesk_pp_fused_padav_const_elem(void);
OP* Vesk_pp_fused_padav_pad_elem(void);
OP* Vesk_pp_fused_deref_const_elem(void);
OP* Vesk_pp_fused_deref_pad_elem(void);
OP* Vesk_pp_fused_padav_pad_elem_assign(void);
OP* Vesk_pp_fused_padav_const_elem_assign(void);
OP* Vesk_pp_fused_deref_pad_elem_assign(void);
OP* Vesk_pp_fused_deref_const_elem_assign(void);
OP* Vesk_pp_fused_padav_pad_elem_my(void);
OP* Vesk_pp_fused_padav_const_elem_my(void);
OP* Vesk_pp_fused_deref_pad_elem_my(void);
OP* Vesk_pp_fused_deref_const_elem_my(void);
OP* Vesk_pp_fused_lt_and(void);
OP* Vesk_pp_fused_gt_and(void);
OP* Vesk_pp_fused_le_and(void);
OP* Vesk_pp_fused_ge_and(void);
OP* Vesk_pp_fused_eq_and(void);
OP* Vesk_pp_fused_ne_and(void);
OP* Vesk_pp_fused_pad_elem_lt_and(void);
OP* Vesk_pp_fused_pad_elem_gt_and(void);
OP* Vesk_pp_fused_pad_elem_le_and(void);
OP* Vesk_pp_fused_pad_elem_ge_and(void);
OP* Vesk_pp_fused_pad_elem_eq_and(void);
OP* Vesk_pp_fused_pad_elem_ne_and(void);
OP* Vesk_pp_fused_my_assign(void);
OP* Vesk_pp_fused_padav_glob_elem(void);
OP* Vesk_pp_fused_deref_glob_elem(void);
OP* Vesk_pp_fused_pad_then(void);
OP* Vesk_pp_fused_const_then(void);
OP* Vesk_pp_fused_const_my_assign(void);
OP* Vesk_pp_fused_const_gvsv_concat(void);
OP* Vesk_pp_fused_const_padsv_concat(void);
OP* Vesk_pp_fused_padhv_text_glob_key(void);
OP* Vesk_pp_fused_padhv_text_pad_key(void);
OP* Vesk_pp_fused_padhv_pad_key(void);
OP* Vesk_pp_fused_padhv_const_key(void);
OP* Vesk_pp_fused_shift_my(void);
OP* Vesk_pp_fused_shift_my_state(void);
OP* Vesk_pp_leavesub_returned(void);
OP* Vesk_pp_fused_args_my(void);
OP* Vesk_pp_fused_args_my1(void);
OP* Vesk_pp_fused_args_my2(void);
OP* Vesk_pp_fused_args_my3(void);
OP* Vesk_pp_fused_my_array_copy(void);
OP* Vesk_pp_fused_element_swap(void);
OP* Vesk_pp_fused_my_values(void);
OP* Vesk_pp_fused_my_two_values(void);
OP* Vesk_pp_fused_my_results(void);
OP* Vesk_pp_aslice(void);
OP* Vesk_pp_list(void);
OP* Vesk_pp_fused_empty_anonlist(void);
OP* Vesk_pp_fused_empty_anonhash(void);
OP* Vesk_pp_fused_print_default(void);
OP* Vesk_pp_fused_print_handle(void);
OP* Vesk_pp_fused_print_pad(void);
OP* Vesk_pp_fused_print_const(void);
OP* Vesk_pp_fused_mark_return(void);
OP* Vesk_pp_fused_pad_array_truth(void);
OP* Vesk_pp_fused_pad_cond(void);
OP* Vesk_pp_fused_elemfast_to_pad(void);
OP* Vesk_pp_fused_elemfast_my(void);
OP* Vesk_pp_fused_glob_elemfast_my(void);
OP* Vesk_pp_fused_elemfast_my_const_lt_and(void);
OP* Vesk_pp_fused_elemfast_my_const_gt_and(void);
OP* Vesk_pp_fused_elemfast_my_const_le_and(void);
OP* Vesk_pp_fused_elemfast_my_const_ge_and(void);
OP* Vesk_pp_fused_elemfast_my_const_eq_and(void);
OP* Vesk_pp_fused_elemfast_my_const_ne_and(void);
OP* Vesk_pp_fused_pad_to_pad(void);
OP* Vesk_pp_fused_elemfast_add(void);
OP* Vesk_pp_fused_elemfast_subtract(void);
OP* Vesk_pp_fused_elemfast_multiply(void);
OP* Vesk_pp_fused_padav_pad_pad_add_elem(void);
OP* Vesk_pp_fused_padav_pad_const_add_elem(void);
OP* Vesk_pp_fused_padav_const_pad_add_elem(void);
OP* Vesk_pp_fused_padav_pad_pad_subtract_elem(void);
OP* Vesk_pp_fused_padav_pad_const_subtract_elem(void);
OP* Vesk_pp_fused_padav_const_pad_subtract_elem(void);
OP* Vesk_pp_fused_gv_entersub(void);
OP* Vesk_pp_fused_method_named_call(void);
OP* Vesk_pp_fused_mark_method_call1(void);
OP* Vesk_pp_fused_mark_method_call2(void);
OP* Vesk_pp_fused_mark_method_call3(void);
OP* Vesk_pp_fused_mark_method_call4(void);
OP* Vesk_pp_fused_mark_method_call5(void);
OP* Vesk_pp_fused_mark_method_call6(void);
OP* Vesk_pp_fused_pad_entersub(void);
OP* Vesk_pp_fused_method_const(void);
OP* Vesk_pp_fused_one_operator_state(void);
OP* Vesk_pp_fused_one_operator_call(void);
OP* Vesk_pp_fused_one_operator_assign(void);
OP* Vesk_pp_fused_add_my(void);
OP* Vesk_pp_fused_subtract_my(void);
OP* Vesk_pp_fused_multiply_my(void);
OP* Vesk_pp_fused_divide_my(void);
OP* Vesk_pp_fused_pad_preinc(void);
OP* Vesk_pp_fused_pad_predec(void);
OP* Vesk_pp_fused_void_list_mark(void);
OP* Vesk_pp_fused_void_list(void);
OP* Vesk_pp_fused_void_steps(void);
OP* Vesk_pp_fused_pad_preinc_unstack(void);
OP* Vesk_pp_fused_pad_predec_unstack(void);
OP* Vesk_pp_fused_pad_count_compare_and(void);
OP* Vesk_pp_fused_pad_last_index_compare_and(void);
OP* Vesk_pp_fused_count_pad_compare_and(void);
OP* Vesk_pp_fused_last_index_pad_compare_and(void);
OP* Vesk_pp_fused_step_while(void);
OP* Vesk_pp_fused_enter_step_while(void);
OP* Vesk_pp_fused_substr_helem_preinc(void);
OP* Vesk_pp_fused_padhv_substr_count(void);
OP* Vesk_pp_fused_pad_append_elem(void);
OP* Vesk_pp_fused_helem_lvalue(void);
OP* Vesk_pp_fused_helem_preinc(void);
OP* Vesk_pp_fused_helem_rvalue(void);
OP* Vesk_pp_fused_deref_helem_lvalue(void);
OP* Vesk_pp_fused_deref_helem_rvalue(void);
OP* Vesk_pp_fused_deref_helem_deref(void);
OP* Vesk_pp_fused_pad_deref_helem_lvalue(void);
OP* Vesk_pp_fused_pad_deref_helem_rvalue(void);
OP* Vesk_pp_fused_pad_deref_helem_deref(void);
OP* Vesk_pp_fused_deref_exists(void);
OP* Vesk_pp_fused_gv_deref_elem_elem(void);
OP* Vesk_pp_fused_deref_helem_preinc(void);
OP* Vesk_pp_fused_pad_deref_helem_preinc(void);
OP* Vesk_pp_fused_pad_deref_exists(void);
OP* Vesk_pp_fused_gv_sv_deref_helem_lvalue(void);
OP* Vesk_pp_fused_gv_sv_deref_helem_rvalue(void);
OP* Vesk_pp_fused_gv_sv_deref_helem_deref(void);
OP* Vesk_pp_fused_gv_deref_elem(void);
OP* Vesk_pp_fused_gv_deref_helem_lvalue(void);
OP* Vesk_pp_fused_gv_deref_helem_rvalue(void);
OP* Vesk_pp_fused_gv_deref_helem_add(void);
OP* Vesk_pp_fused_gv_deref_helem_subtract(void);
OP* Vesk_pp_fused_gv_deref_helem_multiply(void);
OP* Vesk_pp_fused_rv2av_const_elem(void);
OP* Vesk_pp_fused_rv2av_pad_elem(void);
OP* Vesk_pp_fused_iter_and(void);
OP* Vesk_pp_fused_iter_one_operator(void);
OP* Vesk_pp_fused_pad_pad_add(void);
OP* Vesk_pp_fused_pad_const_add(void);
OP* Vesk_pp_fused_const_pad_add(void);
OP* Vesk_pp_fused_pad_add(void);
OP* Vesk_pp_fused_const_add(void);
OP* Vesk_pp_fused_pad_pad_subtract(void);
OP* Vesk_pp_fused_pad_const_subtract(void);
OP* Vesk_pp_fused_const_pad_subtract(void);
OP* Vesk_pp_fused_pad_subtract(void);
OP* Vesk_pp_fused_const_subtract(void);
OP* Vesk_pp_fused_pad_pad_multiply(void);
OP* Vesk_pp_fused_pad_const_multiply(void);
OP* Vesk_pp_fused_const_pad_multiply(void);
OP* Vesk_pp_fused_pad_multiply(void);
OP* Vesk_pp_fused_const_multiply(void);
OP* Vesk_pp_fused_pad_pad_divide(void);
OP* Vesk_pp_fused_pad_const_divide(void);
OP* Vesk_pp_fused_const_pad_divide(void);
OP* Vesk_pp_fused_pad_divide(void);
OP* Vesk_pp_fused_const_divide(void);
OP* Vesk_pp_fused_pad_int_constant_divide(void);
OP* Vesk_pp_fused_int_constant_divide(void);
OP* Vesk_pp_fused_pad_nv_constant_add(void);
OP* Vesk_pp_fused_nv_constant_add(void);
OP* Vesk_pp_fused_pad_nv_constant_subtract(void);
OP* Vesk_pp_fused_nv_constant_subtract(void);
OP* Vesk_pp_fused_pad_nv_constant_multiply(void);
OP* Vesk_pp_fused_nv_constant_multiply(void);
OP* Vesk_pp_fused_pad_nv_constant_divide(void);
OP* Vesk_pp_fused_nv_constant_divide(void);
OP* Vesk_pp_fused_pad_pad_add_my(void);
OP* Vesk_pp_fused_pad_const_add_my(void);
OP* Vesk_pp_fused_const_pad_add_my(void);
OP* Vesk_pp_fused_pad_pad_subtract_my(void);
OP* Vesk_pp_fused_pad_const_subtract_my(void);
OP* Vesk_pp_fused_const_pad_subtract_my(void);
OP* Vesk_pp_fused_pad_pad_multiply_my(void);
OP* Vesk_pp_fused_pad_const_multiply_my(void);
OP* Vesk_pp_fused_const_pad_multiply_my(void);
OP* Vesk_pp_fused_pad_pad_divide_my(void);
OP* Vesk_pp_fused_pad_const_divide_my(void);
OP* Vesk_pp_fused_const_pad_divide_my(void);
OP* Vesk_pp_fused_pad_pad_modulo(void);
OP* Vesk_pp_fused_pad_const_modulo(void);
OP* Vesk_pp_fused_const_pad_modulo(void);
OP* Vesk_pp_fused_pad_modulo(void);
OP* Vesk_pp_fused_const_modulo(void);
OP* Vesk_pp_fused_pad_pad_modulo_and(void);
OP* Vesk_pp_fused_pad_pad_modulo_or(void);
OP* Vesk_pp_fused_pad_const_modulo_and(void);
OP* Vesk_pp_fused_pad_const_modulo_or(void);
OP* Vesk_pp_fused_const_modulo_and(void);
OP* Vesk_pp_fused_const_modulo_or(void);
OP* Vesk_pp_fused_elem_elem_add(void);
OP* Vesk_pp_fused_elem_pad_add(void);
OP* Vesk_pp_fused_pad_elem_add(void);
OP* Vesk_pp_fused_elem_elem_subtract(void);
OP* Vesk_pp_fused_elem_pad_subtract(void);
OP* Vesk_pp_fused_pad_elem_subtract(void);
OP* Vesk_pp_fused_elem_elem_multiply(void);
OP* Vesk_pp_fused_elem_pad_multiply(void);
OP* Vesk_pp_fused_pad_elem_multiply(void);
OP* Vesk_pp_fused_elem_elem_divide(void);
OP* Vesk_pp_fused_elem_pad_divide(void);
OP* Vesk_pp_fused_pad_elem_divide(void);
OP* Vesk_pp_fused_aelem_aelem_add(void);
OP* Vesk_pp_fused_aelem_pad_add(void);
OP* Vesk_pp_fused_pad_aelem_add(void);
OP* Vesk_pp_fused_aelem_aelem_subtract(void);
OP* Vesk_pp_fused_aelem_pad_subtract(void);
OP* Vesk_pp_fused_pad_aelem_subtract(void);
OP* Vesk_pp_fused_aelem_aelem_multiply(void);
OP* Vesk_pp_fused_aelem_pad_multiply(void);
OP* Vesk_pp_fused_pad_aelem_multiply(void);
OP* Vesk_pp_fused_aelem_aelem_divide(void);
OP* Vesk_pp_fused_aelem_pad_divide(void);
OP* Vesk_pp_fused_pad_aelem_divide(void);
OP* Vesk_pp_fused_elem_subtract_pad_product(void);
OP* Vesk_pp_fused_elem_add_pad_product(void);
OP* Vesk_pp_fused_elem_subtract_elem_product(void);
OP* Vesk_pp_fused_elem_add_elem_product(void);
OP* Vesk_pp_fused_pad_pad_multiply_add(void);
OP* Vesk_pp_fused_pad_pad_multiply_subtract(void);
OP* Vesk_pp_fused_pad_nv_constant_lt_and(void);
OP* Vesk_pp_fused_nv_constant_lt_and(void);
OP* Vesk_pp_fused_pad_nv_constant_gt_and(void);
OP* Vesk_pp_fused_nv_constant_gt_and(void);
OP* Vesk_pp_fused_pad_nv_constant_le_and(void);
OP* Vesk_pp_fused_nv_constant_le_and(void);
OP* Vesk_pp_fused_pad_nv_constant_ge_and(void);
OP* Vesk_pp_fused_nv_constant_ge_and(void);
OP* Vesk_pp_fused_pad_nv_constant_eq_and(void);
OP* Vesk_pp_fused_nv_constant_eq_and(void);
OP* Vesk_pp_fused_pad_nv_constant_ne_and(void);
OP* Vesk_pp_fused_nv_constant_ne_and(void);
OP* Vesk_pp_fused_pad_pad_lt_and(void);
OP* Vesk_pp_fused_pad_const_lt_and(void);
OP* Vesk_pp_fused_const_pad_lt_and(void);
OP* Vesk_pp_fused_pad_lt_and(void);
OP* Vesk_pp_fused_const_lt_and(void);
OP* Vesk_pp_fused_pad_pad_gt_and(void);
OP* Vesk_pp_fused_pad_const_gt_and(void);
OP* Vesk_pp_fused_const_pad_gt_and(void);
OP* Vesk_pp_fused_pad_gt_and(void);
OP* Vesk_pp_fused_const_gt_and(void);
OP* Vesk_pp_fused_pad_pad_le_and(void);
OP* Vesk_pp_fused_pad_const_le_and(void);
OP* Vesk_pp_fused_const_pad_le_and(void);
OP* Vesk_pp_fused_pad_le_and(void);
OP* Vesk_pp_fused_const_le_and(void);
OP* Vesk_pp_fused_pad_pad_ge_and(void);
OP* Vesk_pp_fused_pad_const_ge_and(void);
OP* Vesk_pp_fused_const_pad_ge_and(void);
OP* Vesk_pp_fused_pad_ge_and(void);
OP* Vesk_pp_fused_const_ge_and(void);
OP* Vesk_pp_fused_pad_pad_eq_and(void);
OP* Vesk_pp_fused_pad_const_eq_and(void);
OP* Vesk_pp_fused_const_pad_eq_and(void);
OP* Vesk_pp_fused_pad_eq_and(void);
OP* Vesk_pp_fused_const_eq_and(void);
OP* Vesk_pp_fused_pad_pad_ne_and(void);
OP* Vesk_pp_fused_pad_const_ne_and(void);
OP* Vesk_pp_fused_pad_const_lt_or(void);
OP* Vesk_pp_fused_pad_nv_constant_lt_or(void);
OP* Vesk_pp_fused_pad_const_gt_or(void);
OP* Vesk_pp_fused_pad_nv_constant_gt_or(void);
OP* Vesk_pp_fused_pad_const_le_or(void);
OP* Vesk_pp_fused_pad_nv_constant_le_or(void);
OP* Vesk_pp_fused_pad_const_ge_or(void);
OP* Vesk_pp_fused_pad_nv_constant_ge_or(void);
OP* Vesk_pp_fused_pad_const_eq_or(void);
OP* Vesk_pp_fused_pad_nv_constant_eq_or(void);
OP* Vesk_pp_fused_pad_const_ne_or(void);
OP* Vesk_pp_fused_pad_nv_constant_ne_or(void);
OP* Vesk_pp_fused_const_pad_ne_and(void);
OP* Vesk_pp_fused_pad_ne_and(void);
OP* Vesk_pp_fused_const_ne_and(void);
OP* Vesk_pp_enter_frameless(void);
OP* Vesk_pp_leave_frameless(void);
OP* Vesk_pp_enter_loop_body(void);
OP* Vesk_pp_leave_loop_body(void);
OP* Vesk_pp_enterloop_frameless(void);
OP* Vesk_pp_leaveloop_frameless(void);
Vesk_ppaddr_t Vesk_counting_loop_body(int comparison, bool swap, bool arith);
Vesk_ppaddr_t Vesk_array_size_loop_body(void);
const OP* Vesk_element_swap_next(const OP* mark);
}
void Vesk_range_settle(OP* range);

/* The ways operands reach a binary operator straight from the ops that
 * push them: both by two pushes (a lexical and a lexical, a lexical and a
 * constant, a constant and a lexical), or the right one by one push (a
 * lexical, a constant) with the left on the stack already. */
enum push_run { PAD_PAD, PAD_CONST, CONST_PAD, PAD_THEN, CONST_THEN, PUSH_RUNS };

static push_run S_push_run(const OP* first, const OP* second) {
    if (!second)
        return first->type == OP_PADSV ? PAD_THEN : CONST_THEN;
    if (first->type == OP_PADSV)
        return second->type == OP_PADSV ? PAD_PAD : PAD_CONST;
    return CONST_PAD;
}

/* The fused bodies for the first push of a run into an operator: ones
 * that do the operator's work as well, by operator, and ones that only
 * push. */
static constexpr struct {
    I32 type;
    Vesk_ppaddr_t plain;
    Vesk_ppaddr_t fused[PUSH_RUNS];
} VK_push_arith_bodies[] = {
    {OP_ADD, Vesk_pp_add,
     {Vesk_pp_fused_pad_pad_add, Vesk_pp_fused_pad_const_add, Vesk_pp_fused_const_pad_add,
      Vesk_pp_fused_pad_add, Vesk_pp_fused_const_add}},
    {OP_SUBTRACT, Vesk_pp_subtract,
     {Vesk_pp_fused_pad_pad_subtract, Vesk_pp_fused_pad_const_subtract,
      Vesk_pp_fused_const_pad_subtract, Vesk_pp_fused_pad_subtract, Vesk_pp_fused_const_subtract}},
    {OP_MULTIPLY, Vesk_pp_multiply,
     {Vesk_pp_fused_pad_pad_multiply, Vesk_pp_fused_pad_const_multiply,
      Vesk_pp_fused_const_pad_multiply, Vesk_pp_fused_pad_multiply, Vesk_pp_fused_const_multiply}},
    {OP_DIVIDE, Vesk_pp_divide,
     {Vesk_pp_fused_pad_pad_divide, Vesk_pp_fused_pad_const_divide, Vesk_pp_fused_const_pad_divide,
      Vesk_pp_fused_pad_divide, Vesk_pp_fused_const_divide}},
    {OP_MODULO, Vesk_pp_modulo,
     {Vesk_pp_fused_pad_pad_modulo, Vesk_pp_fused_pad_const_modulo, Vesk_pp_fused_const_pad_modulo,
      Vesk_pp_fused_pad_modulo, Vesk_pp_fused_const_modulo}},
};
static constexpr Vesk_ppaddr_t VK_push_only_bodies[PUSH_RUNS] = {
    Vesk_pp_fused_pad_pad, Vesk_pp_fused_pad_const, Vesk_pp_fused_const_pad,
    Vesk_pp_fused_pad_then, Vesk_pp_fused_const_then};

/* The body of the first push of a run into `binop`: one doing the
 * operator's work too while the operator has its standard body. */
static Vesk_ppaddr_t S_push_run_body(push_run run, const OP* binop) {
    for (const auto& b : VK_push_arith_bodies)
        if (binop->type == b.type && binop->ppaddr == b.plain)
            return b.fused[run];
    return VK_push_only_bodies[run];
}

/* Whether the constant `sv` divides as a plain signed integer, not zero
 * and within 2**53, for good: the bodies of a quotient by it test less. */
static bool S_int_constant_divisor(const SV* sv) {
    constexpr UV exact = UV(1) << 53;
    return (SvFLAGS(sv) & (SVf_READONLY | SVs_MAGICAL | SVf_ROK | SVf_IOK | SVf_IVisUV)) ==
               (SVf_READONLY | SVf_IOK) &&
           SvIVX(sv) != 0 && (UV)SvIVX(sv) + exact < 2 * exact;
}

/* Whether the constant `sv` is a double that is not a whole number, for
 * good: its integer probe never finds an integer, so the bodies of an
 * operator with it on the right test its double case first. */
static bool S_nv_constant(const SV* sv) {
    if ((SvFLAGS(sv) & (SVf_READONLY | SVs_MAGICAL | SVf_ROK | SVf_IOK | SVf_POK | SVf_NOK)) !=
        (SVf_READONLY | SVf_NOK))
        return false;
    const NV nv = SvNVX(sv);
    /* from 2**52 up every double is whole; below, the integer part is
     * exact (no call into the maths library, which start-up never loads) */
    const NV magnitude = nv < 0 ? -nv : nv;
    return std::isfinite(nv) && magnitude < 4503599627370496.0 && NV((I64)nv) != nv;
}

/* The bodies of the runs with the constant on the right (the last push
 * or the only one), and those for a constant as S_nv_constant says. */
struct nv_constant_bodies {
    Vesk_ppaddr_t pad_const, last_const, pad_nv, last_nv;
};
static constexpr nv_constant_bodies VK_nv_constant_arith[] = {
    {Vesk_pp_fused_pad_const_add, Vesk_pp_fused_const_add, Vesk_pp_fused_pad_nv_constant_add,
     Vesk_pp_fused_nv_constant_add},
    {Vesk_pp_fused_pad_const_subtract, Vesk_pp_fused_const_subtract,
     Vesk_pp_fused_pad_nv_constant_subtract, Vesk_pp_fused_nv_constant_subtract},
    {Vesk_pp_fused_pad_const_multiply, Vesk_pp_fused_const_multiply,
     Vesk_pp_fused_pad_nv_constant_multiply, Vesk_pp_fused_nv_constant_multiply},
    {Vesk_pp_fused_pad_const_divide, Vesk_pp_fused_const_divide,
     Vesk_pp_fused_pad_nv_constant_divide, Vesk_pp_fused_nv_constant_divide},
};
static constexpr nv_constant_bodies VK_nv_constant_compare[] = {
    {Vesk_pp_fused_pad_const_lt_and, Vesk_pp_fused_const_lt_and,
     Vesk_pp_fused_pad_nv_constant_lt_and, Vesk_pp_fused_nv_constant_lt_and},
    {Vesk_pp_fused_pad_const_gt_and, Vesk_pp_fused_const_gt_and,
     Vesk_pp_fused_pad_nv_constant_gt_and, Vesk_pp_fused_nv_constant_gt_and},
    {Vesk_pp_fused_pad_const_le_and, Vesk_pp_fused_const_le_and,
     Vesk_pp_fused_pad_nv_constant_le_and, Vesk_pp_fused_nv_constant_le_and},
    {Vesk_pp_fused_pad_const_ge_and, Vesk_pp_fused_const_ge_and,
     Vesk_pp_fused_pad_nv_constant_ge_and, Vesk_pp_fused_nv_constant_ge_and},
    {Vesk_pp_fused_pad_const_eq_and, Vesk_pp_fused_const_eq_and,
     Vesk_pp_fused_pad_nv_constant_eq_and, Vesk_pp_fused_nv_constant_eq_and},
    {Vesk_pp_fused_pad_const_ne_and, Vesk_pp_fused_const_ne_and,
     Vesk_pp_fused_pad_nv_constant_ne_and, Vesk_pp_fused_nv_constant_ne_and},
};

/* `body`, of a run ending in the constant `last`, or the one of its
 * table for a constant as S_nv_constant says. */
template <size_t N>
static Vesk_ppaddr_t S_nv_constant_body(Vesk_ppaddr_t body, const OP* last,
                                        const nv_constant_bodies (&table)[N]) {
    if (last->type != OP_CONST || !S_nv_constant(cSVOPx_sv(last)))
        return body;
    for (const auto& b : table) {
        if (body == b.pad_const)
            return b.pad_nv;
        if (body == b.last_const)
            return b.last_nv;
    }
    return body;
}

/* S_push_run_body for the run ending in `last`: a quotient by a constant
 * that divides as S_int_constant_divisor says, and an operator with a
 * constant as S_nv_constant says, have bodies of their own. */
static Vesk_ppaddr_t S_divisor_run_body(push_run run, const OP* binop, const OP* last) {
    const Vesk_ppaddr_t body = S_push_run_body(run, binop);
    if (last->type != OP_CONST || !S_int_constant_divisor(cSVOPx_sv(last)))
        return S_nv_constant_body(body, last, VK_nv_constant_arith);
    if (body == Vesk_pp_fused_const_divide)
        return Vesk_pp_fused_int_constant_divide;
    if (body == Vesk_pp_fused_pad_const_divide)
        return Vesk_pp_fused_pad_int_constant_divide;
    return body;
}

/* The body S_push_run_body gives the push `o`, where S_divisor_run_body
 * gave it one of its own: the bodies that take a declaration in too know
 * the standard ones. */
static void S_standard_run_body(OP* o) {
    if (!o)
        return;
    if (o->ppaddr == Vesk_pp_fused_int_constant_divide)
        o->ppaddr = Vesk_pp_fused_const_divide;
    else if (o->ppaddr == Vesk_pp_fused_pad_int_constant_divide)
        o->ppaddr = Vesk_pp_fused_pad_const_divide;
    for (const auto& b : VK_nv_constant_arith) {
        if (o->ppaddr == b.pad_nv)
            o->ppaddr = b.pad_const;
        else if (o->ppaddr == b.last_nv)
            o->ppaddr = b.last_const;
    }
}

/* A comparison `cmp` just given the body that takes the branch of the
 * `and` testing it: a run of pushes into it (ending in `second`, after
 * `first`) gets the body that compares too. */
static void S_fuse_compare_pushes(const OP* cmp, OP* first, OP* second) {
    static constexpr struct { I32 type; Vesk_ppaddr_t fused[PUSH_RUNS]; } bodies[] = {
    {OP_LT,
     {Vesk_pp_fused_pad_pad_lt_and, Vesk_pp_fused_pad_const_lt_and, Vesk_pp_fused_const_pad_lt_and,
      Vesk_pp_fused_pad_lt_and, Vesk_pp_fused_const_lt_and}},
    {OP_GT,
     {Vesk_pp_fused_pad_pad_gt_and, Vesk_pp_fused_pad_const_gt_and, Vesk_pp_fused_const_pad_gt_and,
      Vesk_pp_fused_pad_gt_and, Vesk_pp_fused_const_gt_and}},
    {OP_LE,
     {Vesk_pp_fused_pad_pad_le_and, Vesk_pp_fused_pad_const_le_and, Vesk_pp_fused_const_pad_le_and,
      Vesk_pp_fused_pad_le_and, Vesk_pp_fused_const_le_and}},
    {OP_GE,
     {Vesk_pp_fused_pad_pad_ge_and, Vesk_pp_fused_pad_const_ge_and, Vesk_pp_fused_const_pad_ge_and,
      Vesk_pp_fused_pad_ge_and, Vesk_pp_fused_const_ge_and}},
    {OP_EQ,
     {Vesk_pp_fused_pad_pad_eq_and, Vesk_pp_fused_pad_const_eq_and, Vesk_pp_fused_const_pad_eq_and,
      Vesk_pp_fused_pad_eq_and, Vesk_pp_fused_const_eq_and}},
    {OP_NE,
     {Vesk_pp_fused_pad_pad_ne_and, Vesk_pp_fused_pad_const_ne_and, Vesk_pp_fused_const_pad_ne_and,
      Vesk_pp_fused_pad_ne_and, Vesk_pp_fused_const_ne_and}},
    };
    if (!second || second->next != cmp)
        return;
    for (const auto& b : bodies) {
        if (cmp->type != b.type)
            continue;
        if (second->ppaddr == VK_push_only_bodies[PAD_THEN] ||
            second->ppaddr == VK_push_only_bodies[CONST_THEN])
            second->ppaddr = S_nv_constant_body(b.fused[S_push_run(second, nullptr)], second,
                                                VK_nv_constant_compare);
        else if (first && first->next == second &&
                 (first->ppaddr == VK_push_only_bodies[PAD_PAD] ||
                  first->ppaddr == VK_push_only_bodies[PAD_CONST] ||
                  first->ppaddr == VK_push_only_bodies[CONST_PAD]))
            first->ppaddr = S_nv_constant_body(b.fused[S_push_run(first, second)], second,
                                               VK_nv_constant_compare);
    }
}

/* `... unless $x < C`: a comparison of a lexical with a constant, its
 * standard body, tested by an `or`, after its two pushes (`first`, with
 * the body that only pushes them, and `second`): the first push gets the
 * body that compares them where they live and takes the branch of the
 * `or` at once. */
static void S_fuse_compare_or(const OP* cmp, OP* first, const OP* second) {
    static constexpr struct { I32 type; Vesk_ppaddr_t plain, pad_const, pad_nv; } bodies[] = {
        {OP_LT, Vesk_pp_lt, Vesk_pp_fused_pad_const_lt_or, Vesk_pp_fused_pad_nv_constant_lt_or},
        {OP_GT, Vesk_pp_gt, Vesk_pp_fused_pad_const_gt_or, Vesk_pp_fused_pad_nv_constant_gt_or},
        {OP_LE, Vesk_pp_le, Vesk_pp_fused_pad_const_le_or, Vesk_pp_fused_pad_nv_constant_le_or},
        {OP_GE, Vesk_pp_ge, Vesk_pp_fused_pad_const_ge_or, Vesk_pp_fused_pad_nv_constant_ge_or},
        {OP_EQ, Vesk_pp_eq, Vesk_pp_fused_pad_const_eq_or, Vesk_pp_fused_pad_nv_constant_eq_or},
        {OP_NE, Vesk_pp_ne, Vesk_pp_fused_pad_const_ne_or, Vesk_pp_fused_pad_nv_constant_ne_or},
    };
    if (!first || !second || first->next != second || second->next != cmp ||
        first->ppaddr != VK_push_only_bodies[PAD_CONST] || second->type != OP_CONST)
        return;
    for (const auto& b : bodies)
        if (cmp->type == b.type && cmp->ppaddr == b.plain)
            first->ppaddr = S_nv_constant(cSVOPx_sv(second)) ? b.pad_nv : b.pad_const;
}

/* The bodies of the first of two pushes into an operator whose result a
 * declaration takes, which do the declaration's work too, by run. */
static constexpr struct {
    I32 type;
    Vesk_ppaddr_t declared[CONST_PAD + 1];
} VK_push2_my_bodies[] = {
    {OP_ADD, {Vesk_pp_fused_pad_pad_add_my, Vesk_pp_fused_pad_const_add_my,
              Vesk_pp_fused_const_pad_add_my}},
    {OP_SUBTRACT, {Vesk_pp_fused_pad_pad_subtract_my, Vesk_pp_fused_pad_const_subtract_my,
                   Vesk_pp_fused_const_pad_subtract_my}},
    {OP_MULTIPLY, {Vesk_pp_fused_pad_pad_multiply_my, Vesk_pp_fused_pad_const_multiply_my,
                   Vesk_pp_fused_const_pad_multiply_my}},
    {OP_DIVIDE, {Vesk_pp_fused_pad_pad_divide_my, Vesk_pp_fused_pad_const_divide_my,
                 Vesk_pp_fused_const_pad_divide_my}},
};

/* The operator `binop` is about to get the body for a declaration taking
 * its result (`my $x = a OP b`): a run of pushes into it (ending in
 * `second`, after `first`) whose first push does the operator's work
 * does the declaration's too when there are two pushes, and goes back to
 * only pushing when there is one. */
static void S_declare_pushes(const OP* binop, OP* first, OP* second) {
    if (!second || second->next != binop)
        return;
    S_standard_run_body(first);
    S_standard_run_body(second);
    for (const auto& b : VK_push_arith_bodies) {
        if (binop->type != b.type)
            continue;
        if (second->ppaddr == b.fused[PAD_THEN] || second->ppaddr == b.fused[CONST_THEN]) {
            second->ppaddr = VK_push_only_bodies[S_push_run(second, nullptr)];
        } else if (first && first->next == second &&
                   (first->ppaddr == b.fused[PAD_PAD] || first->ppaddr == b.fused[PAD_CONST] ||
                    first->ppaddr == b.fused[CONST_PAD])) {
            const push_run run = S_push_run(first, second);
            first->ppaddr = VK_push_only_bodies[run];
            for (const auto& d : VK_push2_my_bodies)
                if (d.type == binop->type)
                    first->ppaddr = d.declared[run];
        }
    }
}

/* The body of an operator whose result a declaration takes
 * (`my $x = a OP b`), or null. */
static Vesk_ppaddr_t S_arith_my_body(const OP* o) {
    static constexpr struct { I32 type; Vesk_ppaddr_t plain, fused; } bodies[] = {
        {OP_ADD, Vesk_pp_add, Vesk_pp_fused_add_my},
        {OP_SUBTRACT, Vesk_pp_subtract, Vesk_pp_fused_subtract_my},
        {OP_MULTIPLY, Vesk_pp_multiply, Vesk_pp_fused_multiply_my},
        {OP_DIVIDE, Vesk_pp_divide, Vesk_pp_fused_divide_my},
    };
    if (o->flags & OPf_STACKED || o->private_ & OPpTARGET_MY)
        return nullptr;
    for (const auto& b : bodies)
        if (o->type == b.type && o->ppaddr == b.plain)
            return b.fused;
    return nullptr;
}

/* The fused body of a numeric comparison tested by an `and`, or null. */
static Vesk_ppaddr_t S_compare_and_body(const OP* o) {
    static constexpr struct { I32 type; Vesk_ppaddr_t plain, fused; } bodies[] = {
        {OP_LT, Vesk_pp_lt, Vesk_pp_fused_lt_and}, {OP_GT, Vesk_pp_gt, Vesk_pp_fused_gt_and},
        {OP_LE, Vesk_pp_le, Vesk_pp_fused_le_and}, {OP_GE, Vesk_pp_ge, Vesk_pp_fused_ge_and},
        {OP_EQ, Vesk_pp_eq, Vesk_pp_fused_eq_and}, {OP_NE, Vesk_pp_ne, Vesk_pp_fused_ne_and},
    };
    for (const auto& b : bodies)
        if (o->type == b.type && o->ppaddr == b.plain)
            return b.fused;
    return nullptr;
}

/* Whether `o` is the mark of a return, with the plain body or the one
 * that pushes the value and returns at once (Vesk_pp_fused_mark_return). */
static bool S_is_return_mark(const OP* o) {
    return o->type == OP_PUSHMARK &&
           (o->ppaddr == Vesk_pp_pushmark || o->ppaddr == Vesk_pp_fused_mark_return);
}

/* An op that only pushes one value, with its standard body: a constant, or
 * a lexical not being declared or dereferenced. */
static bool S_pushes_only(const OP* o) {
    if (o->type == OP_CONST)
        return o->ppaddr == Vesk_pp_const;
    return o->type == OP_PADSV && o->ppaddr == Vesk_pp_padsv &&
           !((o->flags & OPf_MOD) && (o->private_ & (OPpLVAL_INTRO | OPpDEREF)));
}

/* The binary ops two fused pushes may run straight into. */
static bool S_takes_two(const OP* o) {
    switch (o->type) {
    case OP_ADD: case OP_SUBTRACT: case OP_MULTIPLY: case OP_DIVIDE: case OP_MODULO:
    case OP_LT: case OP_GT: case OP_LE: case OP_GE: case OP_EQ: case OP_NE:
        return true;
    default:
        return false;
    }
}

/* The glob push of `shift @name` (or of a bare `shift`), when `o` is
 * such a shift run straight after it, each op with its standard body;
 * else null. */
static OP* S_shifted_glob(const OP* o) {
    if (o->type != OP_SHIFT || o->ppaddr != Vesk_pp_shift || !(o->flags & OPf_KIDS))
        return nullptr;
    OP* const av = cUNOPx(o)->first;
    if (av->type != OP_RV2AV || av->ppaddr != Vesk_pp_rv2av || av->next != o ||
        (av->flags & (OPf_REF | OPf_KIDS)) != (OPf_REF | OPf_KIDS) ||
        (av->private_ & OPpLVAL_INTRO))
        return nullptr;
    OP* const glob = cUNOPx(av)->first;
    if (glob->type != OP_GV || glob->ppaddr != Vesk_pp_gv || glob->next != av)
        return nullptr;
    return glob;
}

/* The kept ops before the one being looked at, nearest first. */
static constexpr int RUN_WINDOW = 8;

/* The `and` or `or` `logop` testing a remainder just made by the fused
 * body of the pushes into it (`... unless $i % 60`): that body takes the
 * branch too. */
static void S_fuse_remainder_test(const OP* logop, OP* const run[RUN_WINDOW]) {
    static constexpr struct { Vesk_ppaddr_t plain, with_and, with_or; } bodies[] = {
        {Vesk_pp_fused_pad_pad_modulo, Vesk_pp_fused_pad_pad_modulo_and,
         Vesk_pp_fused_pad_pad_modulo_or},
        {Vesk_pp_fused_pad_const_modulo, Vesk_pp_fused_pad_const_modulo_and,
         Vesk_pp_fused_pad_const_modulo_or},
        {Vesk_pp_fused_const_modulo, Vesk_pp_fused_const_modulo_and, Vesk_pp_fused_const_modulo_or},
    };
    const OP* const modulo = run[0];
    if (!modulo || modulo->next != logop || modulo->type != OP_MODULO ||
        modulo->ppaddr != Vesk_pp_modulo)
        return;
    /* the run's first push: the one before the operator or the one before that */
    for (int i = 1; i <= 2; i++) {
        OP* const push = run[i];
        if (!push || push->next != (i == 1 ? modulo : run[i - 1]))
            return;
        for (const auto& b : bodies)
            if (push->ppaddr == b.plain) {
                push->ppaddr = logop->type == OP_AND ? b.with_and : b.with_or;
                return;
            }
    }
}

/* Where an operand of a binary operator comes from, for a body that reads
 * it where it lives: a lexical or a constant pushed alone, an element by a
 * constant index of the array a lexical refers to, or an element by a
 * lexical index of a lexical array (the first op of either with its fused
 * element body). */
enum operand_source { SOURCE_NONE, SOURCE_PAD, SOURCE_CONST, SOURCE_ELEM, SOURCE_ARRAY_ELEM };

/* The source of the operand whose last op is run[at], and in `first` the
 * place in `run` of its first op. */
static operand_source S_operand_source(OP* const run[RUN_WINDOW], int at, int* first) {
    OP* const last = at < RUN_WINDOW ? run[at] : nullptr;
    if (!last)
        return SOURCE_NONE;
    if (last->type != OP_AELEM) {
        /* (a lexical pushed before an element of a lexical array has the
         * body that pushes it, given where it pushes only) */
        if (!S_pushes_only(last) && last->ppaddr != Vesk_pp_fused_pad_then)
            return SOURCE_NONE;
        *first = at;
        return last->type == OP_CONST ? SOURCE_CONST : SOURCE_PAD;
    }
    if (at + 2 >= RUN_WINDOW || last->ppaddr != Vesk_pp_aelem || (last->flags & OPf_MOD) ||
        (last->private_ & (OPpLVAL_INTRO | OPpDEREF)))
        return SOURCE_NONE;
    OP* const index = run[at + 1];
    OP* const array = run[at + 2];
    if (index && array && index->next == last && array->next == index &&
        array->ppaddr == Vesk_pp_fused_padav_pad_elem) {
        *first = at + 2;
        return SOURCE_ARRAY_ELEM;
    }
    if (at + 3 >= RUN_WINDOW)
        return SOURCE_NONE;
    OP* const deref = run[at + 2];
    OP* const pad = run[at + 3];
    if (!index || !deref || !pad || index->next != last || deref->next != index ||
        pad->next != deref || pad->ppaddr != Vesk_pp_fused_deref_const_elem)
        return SOURCE_NONE;
    *first = at + 3;
    return SOURCE_ELEM;
}

/* An operator `binop` with its standard body whose operands are two
 * elements, or an element and a lexical: the first op of the left
 * operand gets the body that reads both and does the operator's work. */
static void S_fuse_elem_operands(const OP* binop, OP* const run[RUN_WINDOW]) {
    /* by operator: the bodies for elements through a reference, then for
     * elements of lexical arrays */
    struct operand_bodies { Vesk_ppaddr_t elem_elem, elem_pad, pad_elem; };
    static constexpr struct { I32 type; Vesk_ppaddr_t plain; operand_bodies deref, array; } bodies[] = {
        {OP_ADD, Vesk_pp_add,
         {Vesk_pp_fused_elem_elem_add, Vesk_pp_fused_elem_pad_add, Vesk_pp_fused_pad_elem_add},
         {Vesk_pp_fused_aelem_aelem_add, Vesk_pp_fused_aelem_pad_add, Vesk_pp_fused_pad_aelem_add}},
        {OP_SUBTRACT, Vesk_pp_subtract,
         {Vesk_pp_fused_elem_elem_subtract, Vesk_pp_fused_elem_pad_subtract,
          Vesk_pp_fused_pad_elem_subtract},
         {Vesk_pp_fused_aelem_aelem_subtract, Vesk_pp_fused_aelem_pad_subtract,
          Vesk_pp_fused_pad_aelem_subtract}},
        {OP_MULTIPLY, Vesk_pp_multiply,
         {Vesk_pp_fused_elem_elem_multiply, Vesk_pp_fused_elem_pad_multiply,
          Vesk_pp_fused_pad_elem_multiply},
         {Vesk_pp_fused_aelem_aelem_multiply, Vesk_pp_fused_aelem_pad_multiply,
          Vesk_pp_fused_pad_aelem_multiply}},
        {OP_DIVIDE, Vesk_pp_divide,
         {Vesk_pp_fused_elem_elem_divide, Vesk_pp_fused_elem_pad_divide,
          Vesk_pp_fused_pad_elem_divide},
         {Vesk_pp_fused_aelem_aelem_divide, Vesk_pp_fused_aelem_pad_divide,
          Vesk_pp_fused_pad_aelem_divide}},
    };
    int rfirst = 0;
    int lfirst = 0;
    if (!run[0] || run[0]->next != binop)
        return;
    const operand_source right = S_operand_source(run, 0, &rfirst);
    const operand_source left =
        right == SOURCE_NONE ? SOURCE_NONE : S_operand_source(run, rfirst + 1, &lfirst);
    if (left == SOURCE_NONE || run[rfirst + 1]->next != run[rfirst])
        return;
    /* the element's kind, the same for both where both are elements */
    const operand_source elem = left == SOURCE_PAD ? right : left;
    if ((elem != SOURCE_ELEM && elem != SOURCE_ARRAY_ELEM) ||
        (right != SOURCE_PAD && right != elem))
        return;
    for (const auto& b : bodies) {
        if (binop->type != b.type || binop->ppaddr != b.plain)
            continue;
        const operand_bodies& k = elem == SOURCE_ELEM ? b.deref : b.array;
        if (left == elem && right == elem)
            run[lfirst]->ppaddr = k.elem_elem;
        else if (left == elem)
            run[lfirst]->ppaddr = k.elem_pad;
        else
            run[lfirst]->ppaddr = k.pad_elem;
    }
}

/* Whether `binop`, a sum or difference with its standard body, has as
 * its right operand the product `multiply` (the op just before it), with
 * its standard body too. */
static bool S_sum_of_product(const OP* binop, const OP* multiply) {
    return (binop->ppaddr == Vesk_pp_subtract || binop->ppaddr == Vesk_pp_add) && multiply &&
           multiply->next == binop && multiply->type == OP_MULTIPLY &&
           multiply->ppaddr == Vesk_pp_multiply && !(multiply->flags & OPf_STACKED) &&
           cBINOPx(binop)->last == multiply;
}

/* `$r->[INDEX] -= $x * y` and `+=`, y a lexical or an element, with the
 * standard bodies and the pushes fused already: the element's push gets
 * the body that does the product and the assignment too. */
static void S_fuse_elem_assign_product(const OP* binop, const OP* multiply) {
    if (!(binop->flags & OPf_STACKED) || (binop->private_ & OPpTARGET_MY) ||
        !S_sum_of_product(binop, multiply))
        return;
    OP* const aelem = cBINOPx(binop)->first;
    if (aelem->type != OP_AELEM || aelem->ppaddr != Vesk_pp_aelem)
        return;
    OP* const deref = cBINOPx(aelem)->first;
    OP* const pad = deref->type == OP_RV2AV ? cUNOPx(deref)->first : nullptr;
    if (!pad || pad->ppaddr != Vesk_pp_fused_deref_const_elem || pad->next != deref ||
        deref->next->next != aelem)
        return;
    const OP* const mfirst = aelem->next;
    const bool subtract = binop->ppaddr == Vesk_pp_subtract;
    if (mfirst->ppaddr == Vesk_pp_fused_pad_pad_multiply && mfirst->next->next == multiply)
        pad->ppaddr = subtract ? Vesk_pp_fused_elem_subtract_pad_product
                               : Vesk_pp_fused_elem_add_pad_product;
    else if (mfirst->ppaddr == Vesk_pp_fused_pad_elem_multiply &&
             mfirst->next->next->next->next->next == multiply)
        pad->ppaddr = subtract ? Vesk_pp_fused_elem_subtract_elem_product
                               : Vesk_pp_fused_elem_add_elem_product;
}

/* `a + $x * $y` and `a - $x * $y` with the standard bodies, the product's
 * pushes fused already and a's ops run before them: the product's first
 * push gets the body that does the sum or difference too (and the
 * declaration the operator may get later). */
static void S_fuse_product_operand(const OP* binop, const OP* multiply) {
    if (!S_sum_of_product(binop, multiply))
        return;
    OP* const first = cBINOPx(multiply)->first;
    if (first->ppaddr == Vesk_pp_fused_pad_pad_multiply && first->next->next == multiply)
        first->ppaddr = binop->ppaddr == Vesk_pp_subtract ? Vesk_pp_fused_pad_pad_multiply_subtract
                                                          : Vesk_pp_fused_pad_pad_multiply_add;
}

/* Ops a block may hold and still need no frame: none runs code on the
 * current stack level (tied values, overloading, destructors and hooks
 * run on levels of their own), changes the statement, pushes a frame,
 * leaves marks behind or looks at the innermost frame. */
static bool S_frameless_op(const OP* o) {
    switch (o->type) {
    case OP_NULL: case OP_SCALAR: case OP_LINESEQ: case OP_UNSTACK:
    case OP_CONST: case OP_GV: case OP_GVSV: case OP_PADSV: case OP_PADAV: case OP_PADHV:
    case OP_RV2SV: case OP_RV2AV: case OP_AELEM: case OP_AELEMFAST: case OP_HELEM:
    case OP_SASSIGN: case OP_DEFINED: case OP_LENGTH: case OP_CONCAT:
    case OP_PREINC: case OP_I_PREINC: case OP_PREDEC: case OP_I_PREDEC:
    case OP_POSTINC: case OP_I_POSTINC: case OP_POSTDEC: case OP_I_POSTDEC:
    case OP_MULTIPLY: case OP_I_MULTIPLY: case OP_DIVIDE: case OP_I_DIVIDE:
    case OP_MODULO: case OP_I_MODULO: case OP_ADD: case OP_I_ADD:
    case OP_SUBTRACT: case OP_I_SUBTRACT: case OP_NEGATE: case OP_I_NEGATE:
    case OP_LT: case OP_I_LT: case OP_GT: case OP_I_GT: case OP_LE: case OP_I_LE:
    case OP_GE: case OP_I_GE: case OP_EQ: case OP_I_EQ: case OP_NE: case OP_I_NE:
    case OP_NCMP: case OP_I_NCMP: case OP_SLT: case OP_SGT: case OP_SLE: case OP_SGE:
    case OP_SEQ: case OP_SNE: case OP_SCMP:
    case OP_NOT: case OP_AND: case OP_OR: case OP_DOR: case OP_COND_EXPR:
        return true;
    default:
        return false;
    }
}

/* The most ops a block without a frame is looked through for. */
static constexpr int FRAMELESS_MAX_OPS = 64;
/* The most ops a loop without a frame is looked through for. */
static constexpr int FRAMELESS_LOOP_MAX_OPS = 96;

/* Whether `accept` holds for every op of the trees from `first` and its
 * siblings on, which are no more than `max` ops. */
template <typename Accept>
static bool S_every_op(const OP* first, int max, Accept accept) {
    const OP* todo[FRAMELESS_LOOP_MAX_OPS];
    static_assert(FRAMELESS_MAX_OPS <= FRAMELESS_LOOP_MAX_OPS, "one list serves both walks");
    int n = 0, seen = 0;
    for (const OP* k = first; k; k = k->sibling) {
        if (n == max)
            return false;
        todo[n++] = k;
    }
    while (n) {
        const OP* const o = todo[--n];
        if (++seen > max || !accept(o))
            return false;
        if (o->flags & OPf_KIDS)
            for (const OP* k = cUNOPx(o)->first; k; k = k->sibling) {
                if (n == max)
                    return false;
                todo[n++] = k;
            }
    }
    return true;
}

/* A statement-modifier loop's block (`leave`, entered by `enter` straight
 * after the statement's start) needs no frame when it is in void context,
 * keeps the last match (as such a block does), and holds only ops that
 * take their context from their own flags and never look at the frames
 * (see S_frameless_op): the frame it would push records a stack depth
 * equal to the enclosing frame's (the statement start has just reset it),
 * the statement itself (no op inside changes it), the marks, scope and
 * match that are there again at its end, and a context nothing asks for.
 * The block keeps its scope and its temporaries floor. */
static bool S_block_needs_no_frame(const OP* enter, const OP* stmt) {
    const OP* const leave = stmt->sibling;
    if (!leave || leave->type != OP_LEAVE || leave->ppaddr != Vesk_pp_leave ||
        enter->ppaddr != Vesk_pp_enter || !(leave->flags & OPf_KIDS) ||
        cLISTOPx(leave)->first != enter || stmt->type != OP_NEXTSTATE ||
        (leave->flags & (OPf_WANT | OPf_SPECIAL)) != (OPf_WANT_VOID | OPf_SPECIAL) ||
        VK_veskdb || VK_tainting)
        return false;
    return S_every_op(enter->sibling, FRAMELESS_MAX_OPS, [](const OP* o) {
        return S_frameless_op(o) &&
               (o->type == OP_NULL || o->type == OP_LINESEQ || o->type == OP_SCALAR ||
                (o->flags & OPf_WANT));
    });
}

/* The block op under `o` (down a few levels of first kids and siblings)
 * whose first kid is `enter`: null where there is none. */
static OP* S_block_of_enter(OP* o, const OP* enter, int depth) {
    for (; o; o = o->sibling) {
        if (o->type == OP_LEAVE && (o->flags & OPf_KIDS) && cLISTOPx(o)->first == enter)
            return o;
        if (depth && (o->flags & OPf_KIDS))
            if (OP* const found = S_block_of_enter(cUNOPx(o)->first, enter, depth - 1))
                return found;
    }
    return nullptr;
}

/* A loop in void context whose body is a block of its own (`while (my $x
 * = ...)`, a loop with a continue block), entered and left in void
 * context as well, gives the block bodies that keep what its frame would
 * in the loop's frame (see Vesk_pp_enter_loop_body): the blocks inside
 * that take their context from the innermost frame see the same void
 * context in the loop's frame. */
static void S_peep_loop_body(OP* loop) {
    OP* const enter = cLOOPx(loop)->redoop;
    if (loop->type != OP_ENTERLOOP || (loop->flags & OPf_WANT) != OPf_WANT_VOID || !enter ||
        enter->type != OP_ENTER || enter->ppaddr != Vesk_pp_enter || VK_veskdb || VK_tainting)
        return;
    const U8 want = enter->flags & OPf_WANT;
    if (want != OPf_WANT_VOID && (want || (enter->flags & OPf_SPECIAL)))
        return;
    OP* const leave = S_block_of_enter(loop->sibling, enter, 4);
    if (!leave || leave->ppaddr != Vesk_pp_leave || (leave->flags & OPf_WANT) != OPf_WANT_VOID)
        return;
    enter->ppaddr = Vesk_pp_enter_loop_body;
    leave->ppaddr = Vesk_pp_leave_loop_body;
}

/* Ops a loop may hold and still need no frame: those a block may hold
 * (see S_frameless_op), statements, and lists and their assignments and
 * slices, which take their context from their own flags or the
 * innermost sub's frame. No loop control, no call, no match, no block
 * or loop of its own. */
static bool S_frameless_loop_op(const OP* o) {
    switch (o->type) {
    case OP_NEXTSTATE: case OP_SCOPE: case OP_PUSHMARK: case OP_LIST:
    case OP_AASSIGN: case OP_ASLICE:
        return true;
    default:
        return S_frameless_op(o);
    }
}

/* Whether an op under `o` declares or localises something. */
static bool S_declares(const OP* o) {
    for (; o; o = o->sibling) {
        switch (o->type) {
        case OP_PADSV: case OP_PADAV: case OP_PADHV: case OP_GVSV: case OP_RV2SV:
        case OP_RV2AV: case OP_RV2HV: case OP_AELEM: case OP_HELEM:
            if (o->private_ & OPpLVAL_INTRO)
                return true;
            break;
        default:
            break;
        }
        if ((o->flags & OPf_KIDS) && S_declares(cUNOPx(o)->first))
            return true;
    }
    return false;
}

/* A loop (`loop`, its exec predecessor `prev`) needs no frame when it is
 * in void context, starts a statement and is followed by the next one,
 * and its test, body and step hold only ops that never look at the frames
 * or reach the loop from code they run (see S_frameless_loop_op): the
 * frame would record the stack depth the statement start has just set,
 * the marks and the match that are there again at its end, and the
 * statement, which the next one replaces before anything but the
 * debugging run loop (which keeps the frames) reads it. Its
 * test declares nothing, so the loop's scopes, which it keeps, hold
 * nothing at its end that could run code. */
static bool S_loop_needs_no_frame(const OP* loop, const OP* prev) {
    const OP* const leave = cLOOPx(loop)->lastop;
    if (loop->type != OP_ENTERLOOP || loop->ppaddr != Vesk_pp_enterloop || !prev ||
        prev->type != OP_NEXTSTATE || prev->next != loop || !leave ||
        leave->type != OP_LEAVELOOP || leave->ppaddr != Vesk_pp_leaveloop ||
        cBINOPx(leave)->first != loop || (loop->flags & OPf_WANT) != OPf_WANT_VOID ||
        (leave->flags & OPf_WANT) != OPf_WANT_VOID || VK_veskdb || VK_tainting ||
        VK_runops == Vesk_runops_debug)
        return false;
    const OP* after = leave->next;
    /* past the ops the peephole optimiser splices out of the chain */
    while (after && (after->type == OP_NULL || after->type == OP_LINESEQ ||
                     after->type == OP_SCALAR || after->type == OP_SCOPE))
        after = after->next;
    if (!after || after->type != OP_NEXTSTATE)
        return false;
    const OP* const body = loop->sibling;
    if (!body || body->sibling)
        return false;
    const OP* test = body->type == OP_NULL && (body->flags & OPf_KIDS) ? cUNOPx(body)->first : body;
    if (test->type == OP_AND && S_declares(cLOGOPx(test)->first))
        return false;
    return S_every_op(body, FRAMELESS_LOOP_MAX_OPS, S_frameless_loop_op);
}

/* Whether `o` pushes a lexical or a constant for a comparison to read. */
static bool S_plain_operand(const OP* o) {
    if (o->type == OP_CONST)
        return true;
    return o->type == OP_PADSV && !(o->flags & (OPf_MOD | OPf_REF)) &&
           !(o->private_ & (OPpLVAL_INTRO | OPpDEREF));
}

/* The most steps a counting loop takes in line. */
static constexpr int LOOP_STEPS_MAX = 4;

/* The number of steps of the pass's end from `step` on, the ops before
 * the loop's test `top`, when it is nothing but the unstack after `++`
 * and `--` of lexicals in void context: one step, a void list of them
 * (see Vesk_pp_fused_void_steps), one `+=` or `-=` of a constant, or none
 * (the body steps in its last statement, as in a `while` loop).
 * Otherwise -1. */
static int S_plain_steps(const OP* step, const OP* top) {
    const OP* o = step;
    const OP* const constant = o->next;
    const OP* const binop = constant ? constant->next : nullptr;
    if (o->type == OP_PADSV && constant && constant->type == OP_CONST && binop &&
        (binop->type == OP_ADD || binop->type == OP_SUBTRACT)) {
        /* `$i += N`, `$i -= N` of a plain integer constant */
        const SV* const c = cSVOPx_sv(constant);
        const bool plain = (SvFLAGS(c) & (SVf_IOK | SVf_IVisUV | SVs_GMG | SVf_ROK)) == SVf_IOK;
        if (!plain || (o->private_ & (OPpLVAL_INTRO | OPpDEREF)) ||
            (binop->flags & (OPf_STACKED | OPf_WANT)) != (OPf_STACKED | OPf_WANT_VOID) ||
            cBINOPx(binop)->first != o || cBINOPx(binop)->last != constant)
            return -1;
        o = binop->next;
        return o->type == OP_UNSTACK && o->ppaddr == Vesk_pp_unstack && o->next == top ? 1 : -1;
    }
    const bool list = o->ppaddr == Vesk_pp_fused_void_steps;
    if (list)
        o = o->next;
    int n = 0;
    for (; o->type == OP_PADSV; o = o->next->next, n++) {
        const OP* const inc = o->next;
        if ((o->private_ & (OPpLVAL_INTRO | OPpDEREF)) ||
            (inc->type != OP_PREINC && inc->type != OP_PREDEC) || !(inc->flags & OPf_KIDS) ||
            cUNOPx(inc)->first != o || (inc->flags & OPf_WANT) != OPf_WANT_VOID)
            return -1;
    }
    if (list) {
        if (o->type != OP_LIST)
            return -1;
        o = o->next;
    }
    return o->type == OP_UNSTACK && o->ppaddr == Vesk_pp_unstack && o->next == top ? n : -1;
}

/* A counting loop (see S_settle_counting_loop) whose test compares a
 * lexical with a lexical array's size (`$i < @a`), its first op with the
 * fused body for that (which has seen the ops' kinds), stepped by plain
 * steps. */
static void S_settle_array_size_loop(OP* loop) {
    OP* const top = loop->next;
    const OP* const cmp = top->next->next;
    const OP* const andop = cmp->next;
    const OP* const body = cLOOPx(loop)->redoop;
    const OP* const step = cLOOPx(loop)->nextop;
    if (!andop || !body || !step || !(cmp->flags & OPf_KIDS) || cBINOPx(cmp)->first != top ||
        andop->type != OP_AND || cLOGOPx(andop)->first != cmp || cLOGOPx(andop)->other != body ||
        andop->next != cLOOPx(loop)->lastop || body == step)
        return;
    const int steps = S_plain_steps(step, top);
    if (steps < 1 || steps > LOOP_STEPS_MAX || step->next->type == OP_CONST)
        return;
    loop->ppaddr = Vesk_array_size_loop_body();
}

/* A loop without a frame (see S_loop_needs_no_frame) whose test is a
 * numeric comparison of two lexicals or constants, pushed by the ops
 * the loop starts with and tested by its `and`, runs its passes in a
 * loop of its own (see S_loop_passes). Looked at once every chain is
 * linked and fused, so that the ops of the body and the step are known
 * as they will run. */
static void S_settle_counting_loop(OP* loop) {
    if (loop->ppaddr != Vesk_pp_enterloop_frameless)
        return;
    OP* const top = loop->next;
    if (top && top->ppaddr == Vesk_pp_fused_pad_count_compare_and) {
        S_settle_array_size_loop(loop);
        return;
    }
    const OP* const second = top ? top->next : nullptr;
    const OP* const cmp = second ? second->next : nullptr;
    const OP* const andop = cmp ? cmp->next : nullptr;
    const OP* const body = cLOOPx(loop)->redoop;
    const OP* const step = cLOOPx(loop)->nextop;
    if (!andop || !body || !step || !S_plain_operand(top) || !S_plain_operand(second))
        return;
    /* in the order of Vesk_counting_loop_body's */
    static constexpr U16 comparisons[] = {OP_LT, OP_GT, OP_LE, OP_GE, OP_EQ, OP_NE};
    int comparison = 0;
    while (comparison < int(sizeof comparisons / sizeof comparisons[0]) &&
           comparisons[comparison] != cmp->type)
        comparison++;
    if (comparison == int(sizeof comparisons / sizeof comparisons[0]) || !(cmp->flags & OPf_KIDS) ||
        cBINOPx(cmp)->first != top || top->sibling != second || andop->type != OP_AND ||
        cLOGOPx(andop)->first != cmp || cLOGOPx(andop)->other != body ||
        andop->next != cLOOPx(loop)->lastop || body == step)
        return;
    const bool swap = body->ppaddr == Vesk_pp_fused_element_swap &&
                      Vesk_element_swap_next(body) == step;
    /* A loop that steps in its body, or by more than plain steps, gains
     * nothing over its ops, which run their passes in one step of the
     * run loop already. */
    const int steps = S_plain_steps(step, top);
    if (steps < 1 || steps > LOOP_STEPS_MAX)
        return;
    const bool arith = step->next->type == OP_CONST;
    loop->ppaddr = Vesk_counting_loop_body(comparison, swap, arith);
}

/* Fuses the run that `o` ends, given the kept ops before it in execution
 * order (`run[0]` the nearest, null where there is none): the first op of
 * the run gets the fused body. */
/* `$lexical_hash{substr(...)}++` whose substr (run[1]) has two or three
 * arguments each pushed by a lexical, a constant or a package scalar: the
 * hash's push gets the body that reads them where they live. */
static void S_fuse_substr_count_run(OP* const run[RUN_WINDOW]) {
    const int args = run[1]->private_ & SUBSTR_ARGS_MASK;
    if (args != 2 && args != 3)
        return;
    OP* const hv = run[2 + args];
    if (!hv || hv->type != OP_PADHV || hv->ppaddr != Vesk_pp_padhv || !(hv->flags & OPf_REF) ||
        (hv->private_ & OPpLVAL_INTRO))
        return;
    for (int i = 2; i < 2 + args; i++) {
        const OP* const arg = run[i];
        const bool glob = arg && arg->type == OP_GVSV && arg->ppaddr == Vesk_pp_gvsv &&
                          !(arg->private_ & OPpLVAL_INTRO);
        if (!arg || arg->next != run[i - 1] || !(glob || S_pushes_only(arg)))
            return;
    }
    if (hv->next != run[1 + args])
        return;
    hv->ppaddr = Vesk_pp_fused_padhv_substr_count;
}

/* The marks of the two sides of a list assignment in void context, each
 * side a list of its own: the right side's, with the left side's in
 * `lmark`; else null. */
static OP* S_void_assign_sides(OP* o, OP** lmark) {
    if ((o->flags & OPf_WANT) != OPf_WANT_VOID)
        return nullptr;
    OP* const right = cBINOPx(o)->first;
    OP* const left = right ? right->sibling : nullptr;
    if (!left || right->type != OP_NULL || left->type != OP_NULL || !(right->flags & OPf_KIDS) ||
        !(left->flags & OPf_KIDS))
        return nullptr;
    *lmark = cUNOPx(left)->first;
    return cUNOPx(right)->first;
}

/* The marks of the two sides of a list assignment in void context whose
 * sides cannot share values, each side a list of its own: the right
 * side's, with the left side's in `lmark`; else null. */
static OP* S_void_assign_marks(OP* o, OP** lmark) {
    if (o->private_ & OPpASSIGN_COMMON)
        return nullptr;
    return S_void_assign_sides(o, lmark);
}

/* The number of plain scalar declarations (`my $x` pushed by its
 * standard body) the left side of a list assignment `o` holds after its
 * mark `lmark`, every op in execution order up to the assignment; -1 for
 * any other left side. */
static int S_declared_targets(const OP* lmark, const OP* o) {
    int targets = 0;
    const OP* prev = lmark;
    for (const OP* pad = lmark->sibling; pad; pad = pad->sibling, targets++) {
        if (pad->type != OP_PADSV || pad->ppaddr != Vesk_pp_padsv || prev->next != pad ||
            !(pad->flags & OPf_MOD) ||
            (pad->private_ & (OPpLVAL_INTRO | OPpPAD_STATE | OPpDEREF)) != OPpLVAL_INTRO)
            return -1;
        prev = pad;
    }
    return prev->next == o ? targets : -1;
}

/* The right side's mark of `my ($a, $b, ...) = @name` in void context,
 * every target a plain scalar declaration and every op in execution
 * order: the op that takes the whole assignment; else null. */
static OP* S_array_declare_mark(OP* o) {
    OP* lmark;
    OP* const mark = S_void_assign_marks(o, &lmark);
    if (!mark)
        return nullptr;
    OP* const av = mark->sibling;
    if (mark->type != OP_PUSHMARK || mark->ppaddr != Vesk_pp_pushmark || !av || av->sibling ||
        av->type != OP_RV2AV || av->ppaddr != Vesk_pp_rv2av || !(av->flags & OPf_KIDS) ||
        (av->flags & (OPf_REF | OPf_MOD | OPf_WANT)) != OPf_WANT_LIST ||
        (av->private_ & (OPpLVAL_INTRO | OPpMAYBE_LVSUB)))
        return nullptr;
    OP* const gv = cUNOPx(av)->first;
    if (gv->type != OP_GV || gv->ppaddr != Vesk_pp_gv || mark->next != gv || gv->next != av ||
        lmark->type != OP_PUSHMARK || lmark->ppaddr != Vesk_pp_pushmark || av->next != lmark ||
        !lmark->sibling)
        return nullptr;
    return S_declared_targets(lmark, o) > 0 ? mark : nullptr;
}

/* Values a declaration of lexicals from a list of pushes takes at most:
 * what its body holds (see Vesk_pp_fused_my_values). */
static constexpr int MY_VALUES_MAX = 4;

/* `my ($a, $b, ...) = (X, Y, ...);` in void context, each value a lexical
 * or a constant pushed alone and each target a plain scalar declaration,
 * as many of both (two to MY_VALUES_MAX), every op in execution order:
 * the right side's mark, which takes the whole assignment; else null. */
static OP* S_values_declare_mark(OP* o) {
    OP* lmark;
    OP* const mark = S_void_assign_marks(o, &lmark);
    if (!mark || mark->type != OP_PUSHMARK || mark->ppaddr != Vesk_pp_pushmark ||
        lmark->type != OP_PUSHMARK || lmark->ppaddr != Vesk_pp_pushmark)
        return nullptr;
    int values = 0;
    const OP* prev = mark;
    for (const OP* v = mark->sibling; v; v = v->sibling, values++) {
        if (!S_pushes_only(v) || prev->next != v || values == MY_VALUES_MAX)
            return nullptr;
        prev = v;
    }
    if (prev->next != lmark)
        return nullptr;
    return values >= 2 && S_declared_targets(lmark, o) == values ? mark : nullptr;
}

/* Values a declaration of lexicals from a list of expressions takes at
 * most: what its body holds (see Vesk_pp_fused_my_results). */
static constexpr int MY_RESULTS_MAX = 8;

/* `my ($a, $b, ...) = (EXPR, EXPR, ...);` in void context, each value an
 * expression of one value and each target a plain scalar declaration, as
 * many of both (one to MY_RESULTS_MAX): the left side's mark, which takes
 * the declarations and the assignment; else null. */
static OP* S_results_declare_mark(OP* o) {
    OP* lmark;
    OP* const mark = S_void_assign_marks(o, &lmark);
    if (!mark || mark->type != OP_PUSHMARK || lmark->type != OP_PUSHMARK ||
        lmark->ppaddr != Vesk_pp_pushmark)
        return nullptr;
    int values = 0;
    for (const OP* v = mark->sibling; v; v = v->sibling, values++) {
        if (v->type == OP_NULL || !S_one_value_op(v) || values == MY_RESULTS_MAX)
            return nullptr;
    }
    return values >= 1 && S_declared_targets(lmark, o) == values ? lmark : nullptr;
}

/* One side of `@a[$i, $j] = @a[$j, $i]`: a slice of a lexical array by a
 * list of two lexicals, every op with its standard body and in execution
 * order from its mark `mark` on; the slice op, else null. */
static const OP* S_pair_slice(const OP* mark) {
    const OP* const slice = mark ? mark->sibling : nullptr;
    if (!mark || mark->type != OP_PUSHMARK || mark->ppaddr != Vesk_pp_pushmark || !slice ||
        slice->sibling || slice->type != OP_ASLICE || slice->ppaddr != Vesk_pp_aslice ||
        (slice->private_ & (OPpLVAL_INTRO | OPpMAYBE_LVSUB)) || !(slice->flags & OPf_KIDS))
        return nullptr;
    const OP* const smark = cLISTOPx(slice)->first;
    const OP* const list = smark->sibling;
    const OP* const av = list ? list->sibling : nullptr;
    if (smark->type != OP_PUSHMARK || smark->ppaddr != Vesk_pp_pushmark || mark->next != smark ||
        !list || list->type != OP_LIST || list->ppaddr != Vesk_pp_list ||
        !(list->flags & OPf_KIDS) || !av || av->sibling || av->type != OP_PADAV ||
        av->ppaddr != Vesk_pp_padav || (av->private_ & OPpLVAL_INTRO) || av->next != slice ||
        list->next != av)
        return nullptr;
    const OP* const lmark = cLISTOPx(list)->first;
    const OP* const first = lmark->sibling;
    const OP* const second = first ? first->sibling : nullptr;
    if (lmark->type != OP_PUSHMARK || lmark->ppaddr != Vesk_pp_pushmark || smark->next != lmark ||
        !second || second->sibling || lmark->next != first || first->next != second ||
        second->next != list)
        return nullptr;
    for (const OP* index : {first, second})
        if (index->type != OP_PADSV || index->ppaddr != Vesk_pp_padsv ||
            (index->flags & OPf_MOD) || (index->private_ & (OPpLVAL_INTRO | OPpDEREF)))
            return nullptr;
    return slice;
}

/* The first index of such a slice. */
static const OP* S_pair_slice_index(const OP* slice) {
    return cLISTOPx(cLISTOPx(slice)->first->sibling)->first->sibling;
}

/* The array of such a slice. */
static const OP* S_pair_slice_array(const OP* slice) {
    return cLISTOPx(slice)->first->sibling->sibling;
}

/* `@a[$i, $j] = @a[$j, $i];` in void context, the swap of two elements of
 * a lexical array: the right side's mark, which gets the body that swaps
 * plain integer elements in place; else null. */
static OP* S_element_swap_mark(OP* o) {
    OP* lmark = nullptr;
    OP* const rmark = S_void_assign_sides(o, &lmark);
    if (!rmark)
        return nullptr;
    const OP* const rslice = S_pair_slice(rmark);
    const OP* const lslice = S_pair_slice(lmark);
    if (!rslice || !lslice || rslice->next != lmark || lslice->next != o)
        return nullptr;
    const OP* const ri = S_pair_slice_index(rslice);
    const OP* const li = S_pair_slice_index(lslice);
    if (S_pair_slice_array(rslice)->targ != S_pair_slice_array(lslice)->targ ||
        ri->targ != li->sibling->targ || ri->sibling->targ != li->targ ||
        li->targ == li->sibling->targ)
        return nullptr;
    return rmark;
}

/* The body for the mark S_array_declare_mark found: the one for one, two
 * or three lexicals (a method's `my ($self)` or `my ($self, $x, $y)`)
 * where the list has that many, else the one that walks it. */
static Vesk_ppaddr_t S_args_my_body(const OP* mark) {
    const OP* const first = mark->next->next->next->next;
    const OP* const second = first->sibling;
    if (!second)
        return Vesk_pp_fused_args_my1;
    if (!second->sibling)
        return Vesk_pp_fused_args_my2;
    if (second && second->sibling && !second->sibling->sibling)
        return Vesk_pp_fused_args_my3;
    return Vesk_pp_fused_args_my;
}

/* `my @copy = @lexical` in void context, each side one lexical array
 * alone with their standard bodies, run in that order: the right side's
 * mark, which takes the whole assignment; else null. */
static OP* S_array_copy_mark(OP* o) {
    OP* lmark;
    OP* const mark = S_void_assign_marks(o, &lmark);
    if (!mark)
        return nullptr;
    const OP* const from = mark->sibling;
    const OP* const to = lmark->sibling;
    if (mark->type != OP_PUSHMARK || mark->ppaddr != Vesk_pp_pushmark || !from || from->sibling ||
        from->type != OP_PADAV || from->ppaddr != Vesk_pp_padav || mark->next != from ||
        (from->flags & (OPf_REF | OPf_MOD | OPf_WANT)) != OPf_WANT_LIST ||
        (from->private_ & (OPpLVAL_INTRO | OPpMAYBE_LVSUB)) || lmark->type != OP_PUSHMARK ||
        lmark->ppaddr != Vesk_pp_pushmark || from->next != lmark || !to || to->sibling ||
        to->type != OP_PADAV || to->ppaddr != Vesk_pp_padav || lmark->next != to ||
        !(to->flags & OPf_REF) ||
        (to->private_ & (OPpPAD_STATE | OPpMAYBE_LVSUB)) || to->next != o ||
        to->targ == from->targ)
        return nullptr;
    return mark;
}

/* Whether the run before a hash element is the dereference of a reference
 * (rv2hv) and the push of a constant key held as a shared record without
 * flags: the run the rv2hv's fused body does at once. */
static bool S_deref_const_key_run(OP* const run[RUN_WINDOW]) {
    const OP* const key = run[0];
    const OP* const rv2hv = run[1];
    if (!key || !rv2hv || rv2hv->next != key || key->type != OP_CONST ||
        key->ppaddr != Vesk_pp_const || rv2hv->type != OP_RV2HV ||
        rv2hv->ppaddr != VK_ppaddr[OP_RV2HV] || !(rv2hv->flags & OPf_REF) ||
        (rv2hv->private_ & OPpLVAL_INTRO))
        return false;
    SV* const keysv = cSVOPx_sv(key);
    if ((SvFLAGS(keysv) & (SVf_POK | SVf_READONLY | SVf_FAKE | SVf_UTF8 | SVs_GMG)) !=
            (SVf_POK | SVf_READONLY | SVf_FAKE) ||
        SvTYPE(keysv) < SVt_PV || SvLEN(keysv) != 0)
        return false;
    return HEK_FLAGS((const HEK*)(SvPVX(keysv) - HEK_BASESIZE)) == 0;
}

/* `$_[INDEX]{KEY}`, the helem's run (run[1], its rv2hv, just given its
 * fused body) after the run of the element (ending in the aelem run[2],
 * its glob's push run[5] given its fused body): that push gets `body`,
 * which does both runs. */
static void S_fuse_gv_deref_helem(OP* const run[RUN_WINDOW], Vesk_ppaddr_t body) {
    OP* const glob = run[5];
    if (run[2] && run[2]->next == run[1] && run[2]->type == OP_AELEM && glob &&
        glob->ppaddr == Vesk_pp_fused_gv_deref_elem && glob->next->next->next == run[2])
        glob->ppaddr = body;
}

/* `$r->{KEY}`, the helem's run (run[1], its rv2hv, just given its fused
 * body) after the plain push of a lexical run[2]: the push gets `body`,
 * which does both. */
static void S_fuse_pad_deref_helem(OP* const run[RUN_WINDOW], Vesk_ppaddr_t body) {
    OP* const padsv = run[2];
    if (padsv && padsv->next == run[1] && padsv->type == OP_PADSV &&
        padsv->ppaddr == Vesk_pp_padsv && !(padsv->private_ & OPpLVAL_INTRO))
        padsv->ppaddr = body;
}

/* The same after a package scalar's push, the glob's push run[3] and its
 * scalar's run[2]: the glob's push gets `body`, which does all three. */
static void S_fuse_gv_sv_deref_helem(OP* const run[RUN_WINDOW], Vesk_ppaddr_t body) {
    OP* const rv2sv = run[2];
    OP* const gv = run[3];
    if (rv2sv && gv && rv2sv->next == run[1] && gv->next == rv2sv && rv2sv->type == OP_RV2SV &&
        rv2sv->ppaddr == Vesk_pp_rv2sv && !(rv2sv->private_ & OPpLVAL_INTRO) &&
        cUNOPx(rv2sv)->first == gv && gv->type == OP_GV && gv->ppaddr == Vesk_pp_gv)
        gv->ppaddr = body;
}

/* `$x OP $a[$i]` tested by an `and`, the comparison `cmp` fused with the
 * `and` and the element's push fused already: the left lexical's push
 * takes the whole run. */
/* `(my $x = $a[0]) != 0 && ...`: a lexical declared from a lexical
 * array's element by a constant index, then compared with a constant
 * whose push does the comparison and takes the branch of the `and`: the
 * element's push gets the body that goes on with the constant's. */
static void S_fuse_elemfast_my_compare(OP* const run[RUN_WINDOW]) {
    static constexpr struct { Vesk_ppaddr_t test, fused; } bodies[] = {
        {Vesk_pp_fused_const_lt_and, Vesk_pp_fused_elemfast_my_const_lt_and},
        {Vesk_pp_fused_const_gt_and, Vesk_pp_fused_elemfast_my_const_gt_and},
        {Vesk_pp_fused_const_le_and, Vesk_pp_fused_elemfast_my_const_le_and},
        {Vesk_pp_fused_const_ge_and, Vesk_pp_fused_elemfast_my_const_ge_and},
        {Vesk_pp_fused_const_eq_and, Vesk_pp_fused_elemfast_my_const_eq_and},
        {Vesk_pp_fused_const_ne_and, Vesk_pp_fused_elemfast_my_const_ne_and},
    };
    OP* const test = run[1];
    OP* const assign = run[2];
    OP* const pad = run[3];
    OP* const elem = run[4];
    if (!test || !assign || !pad || !elem || assign->next != test || pad->next != assign ||
        elem->next != pad || elem->ppaddr != Vesk_pp_fused_elemfast_my)
        return;
    for (const auto& b : bodies)
        if (test->ppaddr == b.test)
            elem->ppaddr = b.fused;
}

static void S_fuse_compare_element(const OP* cmp, OP* const run[RUN_WINDOW]) {
    static constexpr struct { I32 type; Vesk_ppaddr_t fused; } bodies[] = {
        {OP_LT, Vesk_pp_fused_pad_elem_lt_and}, {OP_GT, Vesk_pp_fused_pad_elem_gt_and},
        {OP_LE, Vesk_pp_fused_pad_elem_le_and}, {OP_GE, Vesk_pp_fused_pad_elem_ge_and},
        {OP_EQ, Vesk_pp_fused_pad_elem_eq_and}, {OP_NE, Vesk_pp_fused_pad_elem_ne_and},
    };
    OP* const elem = run[1];
    OP* const index = run[2];
    OP* const array = run[3];
    OP* const left = run[4];
    if (!elem || !index || !array || !left || elem->next != cmp || index->next != elem ||
        array->next != index || left->next != array || elem->type != OP_AELEM ||
        (elem->flags & OPf_MOD) || array->ppaddr != Vesk_pp_fused_padav_pad_elem ||
        left->ppaddr != Vesk_pp_fused_pad_then)
        return;
    for (const auto& b : bodies)
        if (cmp->type == b.type)
            left->ppaddr = b.fused;
}

/* A lexical array's element, read or modified, by an index that is the
 * sum or difference of two pushes fused into the operator
 * (`$a[$i + 1]`): the array's push gets the body that makes the index and
 * finds the element as well. */
static bool S_fuse_arith_index_elem(const OP* elem, OP* const run[RUN_WINDOW]) {
    static constexpr struct { Vesk_ppaddr_t arith, elem; } bodies[] = {
        {Vesk_pp_fused_pad_pad_add, Vesk_pp_fused_padav_pad_pad_add_elem},
        {Vesk_pp_fused_pad_const_add, Vesk_pp_fused_padav_pad_const_add_elem},
        {Vesk_pp_fused_const_pad_add, Vesk_pp_fused_padav_const_pad_add_elem},
        {Vesk_pp_fused_pad_pad_subtract, Vesk_pp_fused_padav_pad_pad_subtract_elem},
        {Vesk_pp_fused_pad_const_subtract, Vesk_pp_fused_padav_pad_const_subtract_elem},
        {Vesk_pp_fused_const_pad_subtract, Vesk_pp_fused_padav_const_pad_subtract_elem},
    };
    const OP* const binop = run[0];
    const OP* const second = run[1];
    const OP* const first = run[2];
    OP* const array = run[3];
    if (elem->ppaddr != Vesk_pp_aelem ||
        (elem->private_ & (OPpLVAL_INTRO | OPpLVAL_DEFER | OPpDEREF | OPpMAYBE_LVSUB)) || !binop ||
        !second || !first || !array || binop->next != elem || second->next != binop ||
        first->next != second || array->next != first ||
        (binop->type != OP_ADD && binop->type != OP_SUBTRACT) ||
        (binop->ppaddr != Vesk_pp_add && binop->ppaddr != Vesk_pp_subtract) ||
        array->type != OP_PADAV || array->ppaddr != Vesk_pp_padav || !(array->flags & OPf_REF) ||
        (array->private_ & OPpLVAL_INTRO))
        return false;
    for (const auto& b : bodies)
        if (first->ppaddr == b.arith) {
            array->ppaddr = b.elem;
            return true;
        }
    return false;
}

/* An element `$_[N]` of the arguments, read by its standard body or, as
 * an operator's right operand, by the one that does the operator's work
 * too (see S_fuse_elemfast_operand). */
static bool S_reads_arg_element(const OP* o) {
    return o->type == OP_AELEMFAST &&
           (o->ppaddr == Vesk_pp_aelemfast || o->ppaddr == Vesk_pp_fused_elemfast_add ||
            o->ppaddr == Vesk_pp_fused_elemfast_subtract ||
            o->ppaddr == Vesk_pp_fused_elemfast_multiply) &&
           !(o->flags & (OPf_SPECIAL | OPf_MOD)) && cSVOPx_sv(o) == (SV*)VK_defgv;
}

/* Argument indices a one-operator sub's shape holds: four bits each. */
static constexpr int ONE_OPERATOR_ARG_LIMIT = 16;
/* How far on from its statement the operator may be: eight bits. */
static constexpr int ONE_OPERATOR_MAX_STEPS = 255;

/* The argument index a sub's operand push `o` reads: `$_[N]`, which
 * after `shifted` shifts from `@_` is the argument N + shifted, or a
 * lexical declared from the arguments (`lexicals`, by argument); -1 for
 * anything else. */
static int S_operand_argument(const OP* o, const PADOFFSET* lexicals, int declared, int shifted) {
    if (o->type == OP_AELEMFAST)
        return S_reads_arg_element(o) && o->private_ + shifted < ONE_OPERATOR_ARG_LIMIT
                   ? o->private_ + shifted
                   : -1;
    if (o->type != OP_PADSV || (o->flags & (OPf_MOD | OPf_REF)) ||
        (o->private_ & (OPpLVAL_INTRO | OPpDEREF)))
        return -1;
    for (int i = 0; i < declared; i++)
        if (lexicals[i] == o->targ)
            return i;
    return -1;
}

/* `my (...) = @_;` from its right side's mark `mark`, each target a plain
 * scalar declaration: the lexicals into `lexicals`, their count returned
 * (0 for any other statement), `*end` the assignment. */
static int S_arguments_list_declared(const OP* mark, PADOFFSET* lexicals, const OP** end) {
    const OP* const gv = mark->next;
    if (mark->type != OP_PUSHMARK || !gv || gv->type != OP_GV || cSVOPx_sv(gv) != (SV*)VK_defgv)
        return 0;
    const OP* const av = gv->next;
    const OP* const lmark = av ? av->next : nullptr;
    if (av->type != OP_RV2AV || !lmark || lmark->type != OP_PUSHMARK)
        return 0;
    int n = 0;
    const OP* o = lmark->next;
    for (; o && o->type == OP_PADSV; o = o->next) {
        if ((o->private_ & (OPpLVAL_INTRO | OPpPAD_STATE | OPpDEREF)) != OPpLVAL_INTRO ||
            n == ONE_OPERATOR_ARG_LIMIT)
            return 0;
        lexicals[n++] = o->targ;
    }
    if (!o || o->type != OP_AASSIGN || (o->flags & OPf_WANT) != OPf_WANT_VOID)
        return 0;
    *end = o;
    return n;
}

/* `my $x = shift;` from the glob's push `gv`: the lexical, or 0; `*end`
 * the assignment. */
static PADOFFSET S_argument_shifted(const OP* gv, const OP** end) {
    if (gv->type != OP_GV || cSVOPx_sv(gv) != (SV*)VK_defgv)
        return 0;
    const OP* const av = gv->next;
    const OP* const shift = av ? av->next : nullptr;
    const OP* const pad = shift ? shift->next : nullptr;
    const OP* const assign = pad ? pad->next : nullptr;
    if (av->type != OP_RV2AV || !shift || shift->type != OP_SHIFT || !pad ||
        pad->type != OP_PADSV ||
        (pad->private_ & (OPpLVAL_INTRO | OPpPAD_STATE | OPpDEREF)) != OPpLVAL_INTRO || !assign ||
        assign->type != OP_SASSIGN || (assign->private_ & (OPpASSIGN_BACKWARDS | OPpASSIGN_CV_TO_GV)))
        return 0;
    *end = assign;
    return pad->targ;
}

/* A sub whose body is one operator, an addition, subtraction or
 * multiplication with its standard body, on two of its arguments: as
 * `$_[I] OP $_[J]`, or on lexicals declared from them first by
 * `my (...) = @_;` or by one `my $x = shift;` a lexical, and with or
 * without `return`. Its first statement's nextstate gets the body that
 * says so, and keeps in its target (a statement has no pad slot) the
 * shape a call reads in place of the body: the two argument indices and
 * how many ops on from the statement the operator is (see
 * S_one_operator_operands). */
static void S_mark_one_operator_sub(CV* cv) {
    OP* const st = CvSTART(cv);
    if (!CvROOT(cv) || CvROOT(cv)->ppaddr != Vesk_pp_leavesub || !st ||
        st->type != OP_NEXTSTATE ||
        (st->ppaddr != Vesk_pp_nextstate && st->ppaddr != Vesk_pp_fused_shift_my_state))
        return;
    PADOFFSET lexicals[ONE_OPERATOR_ARG_LIMIT];
    int declared = 0;
    bool shifted = false;
    const OP* o = st->next;
    /* the declarations of the arguments, each a statement of its own */
    const OP* last_state = st;
    for (;;) {
        const OP* end = nullptr;
        if (!o)
            return;
        if (o->type == OP_PUSHMARK && !declared && !shifted) {
            declared = S_arguments_list_declared(o, lexicals, &end);
            if (!declared)
                break;
        } else if (o->type == OP_GV && (shifted || !declared)) {
            const PADOFFSET pad = S_argument_shifted(o, &end);
            if (!pad || declared == ONE_OPERATOR_ARG_LIMIT)
                break;
            lexicals[declared++] = pad;
            shifted = true;
        } else {
            break;
        }
        const OP* const next = end->next;
        if (!next || next->type != OP_NEXTSTATE ||
            (next->ppaddr != Vesk_pp_nextstate && next->ppaddr != Vesk_pp_fused_shift_my_state))
            return;
        last_state = next;
        o = next->next;
    }
    if (o != last_state->next)
        return;
    /* the statement of the operator, returned (after its mark) or the
     * sub's last */
    const bool returned = S_is_return_mark(o);
    const OP* const left = returned ? o->next : o;
    const OP* const right = left ? left->next : nullptr;
    const OP* const op = right ? right->next : nullptr;
    if (!op || (op->ppaddr != Vesk_pp_add && op->ppaddr != Vesk_pp_subtract &&
                op->ppaddr != Vesk_pp_multiply) ||
        (op->flags & OPf_STACKED))
        return;
    const OP* after = op->next;
    if (returned) {
        if (!after || after->type != OP_RETURN || after->ppaddr != Vesk_pp_return)
            return;
        after = after->next;
    }
    if (after != CvROOT(cv) || after->next)
        return;
    const int shifts = shifted ? declared : 0;
    const int li = S_operand_argument(left, lexicals, declared, shifts);
    const int ri = S_operand_argument(right, lexicals, declared, shifts);
    if (li < 0 || ri < 0)
        return;
    int steps = 0;
    for (const OP* p = st; p != op; p = p->next)
        if (++steps > ONE_OPERATOR_MAX_STEPS)
            return;
    st->targ = (PADOFFSET)li | (PADOFFSET)ri << 4 | (PADOFFSET)steps << 8;
    st->ppaddr = Vesk_pp_fused_one_operator_state;
}

/* The compiler of compact subs (see compact_sub.h): the body's statements
 * are read from the tree, each op's operands resolved to where a call
 * finds them, and the steps written in the order the ops run. Anything
 * outside the small language the steps speak leaves the sub as it is. */
struct compact_builder {
    CV* cv;
    compact_program* p;
    const COP* cop;         /* the statement being compiled */
    PADOFFSET own[COMPACT_MAX_CLEARS];
    compact_operand own_value[COMPACT_MAX_CLEARS]; /* where each own lexical's value is */
    bool own_numeric[COMPACT_MAX_CLEARS];          /* whether that value is a plain number */
    int owns;
    PADOFFSET targs[COMPACT_MAX_STEPS]; /* the op targets the steps write */
    int ntargs;
    int shifts;             /* arguments shifted off so far */
    bool entry_done;        /* a statement other than an argument's entry seen */
    bool outside_written;   /* a step writes something not the sub's own */
    U32 slots;
};

/* A jump's steps still to be given their target. */
struct compact_fixups {
    U32 step[COMPACT_MAX_STEPS];
    int n = 0;
};

static compact_step* S_compact_emit(compact_builder* b, U8 code, const OP* op) {
    if (b->p->steps == COMPACT_MAX_STEPS)
        return nullptr;
    compact_step* const s = &b->p->step[b->p->steps++];
    *s = compact_step{};
    s->code = code;
    s->op = (OP*)op;
    s->cop = b->cop;
    return s;
}

static void S_compact_patch(compact_builder* b, const compact_fixups& f) {
    for (int i = 0; i < f.n; i++)
        b->p->step[f.step[i]].to = b->p->steps;
}

static bool S_compact_jump_from(compact_builder* b, compact_fixups* f) {
    if (f->n == COMPACT_MAX_STEPS)
        return false;
    f->step[f->n++] = b->p->steps - 1;
    return true;
}

static bool S_compact_slot(compact_builder* b, U32* slot) {
    if (b->slots == COMPACT_MAX_SLOTS)
        return false;
    *slot = b->slots++;
    return true;
}

static compact_operand S_compact_in_slot(U32 slot) { return {nullptr, slot, CW_SLOT}; }

static bool S_compact_same(const compact_operand& x, const compact_operand& y) {
    return x.where == y.where && x.index == y.index && x.sv == y.sv;
}

/* A check on `v` made once per call at the entry (not twice). */
static bool S_compact_check(compact_builder* b, const compact_operand& v, U8 kind) {
    compact_program* const p = b->p;
    for (U32 i = 0; i < p->checks; i++)
        if (S_compact_same(p->check[i].v, v) && p->check[i].kind == kind)
            return true;
    if (p->checks == COMPACT_MAX_CHECKS)
        return false;
    p->check[p->checks++] = {v, kind};
    return true;
}

/* The value of an outside source read: checked at the entry. */
static bool S_compact_outside_read(compact_builder* b, const compact_operand& v) {
    if (v.where != CW_ARG)
        return S_compact_check(b, v, CK_NUMBER);
    if (v.index >= COMPACT_MAX_ARGS)
        return false;
    if (v.index + 1 > b->p->min_args)
        b->p->min_args = v.index + 1;
    b->p->number_args |= 1u << v.index;
    return true;
}

static int S_compact_own_index(const compact_builder* b, PADOFFSET targ) {
    for (int i = 0; i < b->owns; i++)
        if (b->own[i] == targ)
            return i;
    return -1;
}

/* Whether the pad slot `targ` is a lexical the sub captures from outside. */
static bool S_compact_captured(const compact_builder* b, PADOFFSET targ) {
    AV* const names = PADLIST_NAMES(CvPADLIST(b->cv));
    if (!names || targ > (PADOFFSET)AvFILLp(names))
        return false;
    SV* const name = AvARRAY(names)[targ];
    return name && name != &VK_sv_undef && SvFAKE(name) && !SvPAD_STATE(name) &&
           !SvPAD_OUR(name);
}

/* A plain lexical read or assigned, `$x` (no declaration, dereference or
 * `state`). */
static bool S_compact_plain_padsv(const OP* o) {
    return o->type == OP_PADSV && !(o->private_ & (OPpLVAL_INTRO | OPpDEREF | OPpPAD_STATE));
}

/* The sub's own lexical `own` made to hold its value in its own scalar,
 * from where it was read until now: the program writes it, and its
 * scope's exit clears it. */
static bool S_compact_own_written(compact_builder* b, int own) {
    const compact_operand pad = {nullptr, (U32)b->own[own], CW_PAD};
    compact_program* const p = b->p;
    bool listed = false;
    for (U32 i = 0; i < p->clears; i++)
        listed |= p->clear[i] == b->own[own];
    if (!listed) {
        if (p->clears == COMPACT_MAX_CLEARS)
            return false;
        p->clear[p->clears++] = b->own[own];
    }
    return S_compact_check(b, pad, CK_OWN);
}

/* The own lexical `own` given a copy of `from` in its own scalar, by a
 * step of `op`, and read there from now on. */
static bool S_compact_own_copy(compact_builder* b, int own, const compact_operand& from,
                               const OP* op) {
    compact_step* const s =
        S_compact_own_written(b, own) ? S_compact_emit(b, CC_ASSIGN, op) : nullptr;
    if (!s)
        return false;
    s->a = from;
    s->b = {nullptr, (U32)b->own[own], CW_PAD};
    b->own_value[own] = s->b;
    return true;
}

/* Before a write outside the sub: every own lexical whose value is read
 * where it came from outside (an argument, a captured lexical, a package
 * scalar, which the write may be, or a slot that may hold one) gets its
 * copy now. */
static bool S_compact_before_outside_write(compact_builder* b, const OP* op) {
    for (int i = 0; i < b->owns; i++) {
        const compact_operand v = b->own_value[i];
        if (v.where == CW_CONST || (v.where == CW_PAD && v.index == b->own[i]))
            continue;
        if (!S_compact_own_copy(b, i, v, op))
            return false;
    }
    return true;
}

/* A target `targ` a step writes, each op's its own. */
static bool S_compact_target(compact_builder* b, PADOFFSET targ) {
    for (int i = 0; i < b->ntargs; i++)
        if (b->targs[i] == targ)
            return false;
    if (b->ntargs == COMPACT_MAX_STEPS || S_compact_own_index(b, targ) >= 0)
        return false;
    b->targs[b->ntargs++] = targ;
    return true;
}

static bool S_compact_expr(compact_builder* b, const OP* o, compact_operand* out, bool* numeric);
static bool S_compact_cond(compact_builder* b, const OP* o, bool sense, compact_fixups* f);

/* `o` past the null ops that wrap one kid. */
static const OP* S_compact_unwrapped(const OP* o) {
    while (o && o->type == OP_NULL && (o->flags & OPf_KIDS) && !cUNOPx(o)->first->sibling &&
           o->targ != OP_AELEM)
        o = cUNOPx(o)->first;
    return o;
}

/* The argument `$_[N]` reads, N counted from the entry, or -1. */
static int S_compact_arg_element(const compact_builder* b, const OP* o) {
    if (o->type == OP_NULL && o->targ == OP_AELEM && (o->flags & OPf_KIDS))
        o = S_compact_unwrapped(cUNOPx(o)->first);
    /* by the op's fields: the peephole optimiser may have given it any of
     * several fused bodies */
    if (!o || o->type != OP_AELEMFAST || (o->flags & (OPf_SPECIAL | OPf_MOD)) ||
        cSVOPx_sv(o) != (SV*)VK_defgv || (I8)o->private_ < 0)
        return -1;
    return (int)(U8)o->private_ + b->shifts;
}

/* An operand read as a number: a step's result that is one, a plain
 * numeric constant, or an outside value (which the entry checks). */
static bool S_compact_number(compact_builder* b, const OP* o, compact_operand* out) {
    bool numeric = false;
    return S_compact_expr(b, o, out, &numeric) && numeric;
}

static U8 S_compact_arith_code(const OP* o) {
    switch (o->type) {
    case OP_ADD: return CC_ADD;
    case OP_SUBTRACT: return CC_SUBTRACT;
    case OP_MULTIPLY: return CC_MULTIPLY;
    case OP_DIVIDE: return CC_DIVIDE;
    case OP_MODULO: return CC_MODULO;
    default: return CC_RETURN;
    }
}

/* The results that make the comparison `o` true. */
static U8 S_compact_accept(const OP* o) {
    switch (o->type) {
    case OP_LT: return COMPACT_CMP_LT;
    case OP_GT: return COMPACT_CMP_GT;
    case OP_LE: return COMPACT_CMP_LT | COMPACT_CMP_EQ;
    case OP_GE: return COMPACT_CMP_GT | COMPACT_CMP_EQ;
    case OP_EQ: return COMPACT_CMP_EQ;
    default: return COMPACT_CMP_LT | COMPACT_CMP_GT | COMPACT_CMP_NAN;
    }
}

static bool S_compact_comparison(const OP* o) {
    switch (o->type) {
    case OP_LT: case OP_GT: case OP_LE: case OP_GE: case OP_EQ: case OP_NE:
        return (o->flags & OPf_KIDS) && !(o->flags & OPf_STACKED);
    default:
        return false;
    }
}

/* The arithmetic op `o` (its target in its pad slot, the lexical its
 * assignment was folded into, or with OPf_STACKED its left operand
 * `target`) into a step; its result in a slot. */
static bool S_compact_arith(compact_builder* b, const OP* o, const compact_operand* target,
                            compact_operand* out) {
    const U8 code = S_compact_arith_code(o);
    const OP* const left = cBINOPx(o)->first;
    const OP* const right = left ? left->sibling : nullptr;
    if (code == CC_RETURN || !right || right->sibling || !o->targ ||
        (!target && !(o->private_ & OPpTARGET_MY) && !S_compact_target(b, o->targ)))
        return false;
    compact_operand l, r;
    if (target)
        l = *target;
    else if (!S_compact_number(b, left, &l))
        return false;
    if (!S_compact_number(b, right, &r))
        return false;
    bool tested = false;
    if (code == CC_DIVIDE || code == CC_MODULO) {
        if (r.where == CW_CONST) {
            if (compact_divisor_dies(r.sv, code == CC_MODULO))
                return false;
        } else if (b->outside_written) {
            /* a zero found after a write outside could not go back */
            return false;
        } else {
            tested = true;
        }
    }
    U32 slot;
    compact_step* const s = S_compact_slot(b, &slot) ? S_compact_emit(b, code, o) : nullptr;
    if (!s)
        return false;
    s->a = l;
    s->b = r;
    s->to = slot;
    s->divisor_tested = tested;
    s->stacked = target != nullptr;
    *out = S_compact_in_slot(slot);
    return true;
}

/* An own lexical's or outside scalar's operand for `o`, a plain `$x` or
 * `$pkg`: false for anything else. `own` the own lexical's index, or -1. */
static bool S_compact_scalar(compact_builder* b, const OP* o, compact_operand* v, int* own) {
    *own = -1;
    if (S_compact_plain_padsv(o)) {
        *own = S_compact_own_index(b, o->targ);
        if (*own >= 0) {
            *v = b->own_value[*own];
            return true;
        }
        if (!S_compact_captured(b, o->targ))
            return false;
        *v = {nullptr, (U32)o->targ, CW_PAD};
        return true;
    }
    if (o->type == OP_GVSV && !(o->private_ & OPpLVAL_INTRO) && !(o->flags & OPf_SPECIAL)) {
        GV* const gv = (GV*)cSVOPx_sv(o);
        compact_program* const p = b->p;
        if (!gv)
            return false;
        for (U32 i = 0; i < p->globals; i++)
            if (p->global[i].gv == gv) {
                *v = S_compact_in_slot(p->global[i].slot);
                return true;
            }
        U32 slot;
        if (p->globals == COMPACT_MAX_GLOBALS || !S_compact_slot(b, &slot))
            return false;
        p->global[p->globals++] = {gv, slot};
        *v = S_compact_in_slot(slot);
        return true;
    }
    return false;
}

/* The value of the expression `o` into `out`; `numeric` whether it is
 * certainly a plain number. */
static bool S_compact_expr(compact_builder* b, const OP* o, compact_operand* out, bool* numeric) {
    o = S_compact_unwrapped(o);
    if (!o)
        return false;
    *numeric = false;
    const int arg = S_compact_arg_element(b, o);
    if (arg >= 0) {
        *out = {nullptr, (U32)arg, CW_ARG};
        *numeric = true;
        return S_compact_outside_read(b, *out);
    }
    switch (o->type) {
    case OP_CONST: {
        SV* const sv = cSVOPx_sv(o);
        compact_program* const p = b->p;
        if (!sv || (SvFLAGS(sv) & (SVs_MAGICAL | SVf_ROK)) || !SvOK(sv) ||
            SvTYPE(sv) > SVt_PVMG || p->consts == COMPACT_MAX_CONSTS)
            return false;
        p->constant[p->consts] = sv;
        *out = {sv, p->consts++, CW_CONST};
        *numeric = (SvFLAGS(sv) & (SVf_IOK | SVf_NOK)) != 0;
        return true;
    }
    case OP_PADSV:
    case OP_GVSV: {
        if (o->flags & (OPf_MOD | OPf_REF))
            return false;
        int own;
        if (!S_compact_scalar(b, o, out, &own))
            return false;
        if (own >= 0) {
            *numeric = b->own_numeric[own];
            return true;
        }
        *numeric = true;
        return S_compact_outside_read(b, *out);
    }
    case OP_ADD: case OP_SUBTRACT: case OP_MULTIPLY: case OP_DIVIDE: case OP_MODULO:
        if (o->flags & OPf_STACKED || (o->private_ & OPpTARGET_MY))
            return false;
        *numeric = true;
        return S_compact_arith(b, o, nullptr, out);
    case OP_NEGATE: case OP_INT: case OP_ABS: {
        const OP* const kid = (o->flags & OPf_KIDS) ? cUNOPx(o)->first : nullptr;
        compact_operand a;
        U32 slot;
        if (!kid || kid->sibling || !o->targ || (o->private_ & OPpTARGET_MY) ||
            !S_compact_target(b, o->targ) || !S_compact_number(b, kid, &a) ||
            !S_compact_slot(b, &slot))
            return false;
        compact_step* const s = S_compact_emit(b, CC_BODY1, o);
        if (!s)
            return false;
        s->a = a;
        s->to = slot;
        *out = S_compact_in_slot(slot);
        *numeric = true;
        return true;
    }
    case OP_LT: case OP_GT: case OP_LE: case OP_GE: case OP_EQ: case OP_NE: {
        compact_operand l, r;
        U32 slot;
        if (!S_compact_comparison(o) || !S_compact_number(b, cBINOPx(o)->first, &l) ||
            !S_compact_number(b, cBINOPx(o)->first->sibling, &r) || !S_compact_slot(b, &slot))
            return false;
        compact_step* const s = S_compact_emit(b, CC_TEST_SET, o);
        if (!s)
            return false;
        s->accept = S_compact_accept(o);
        s->a = l;
        s->b = r;
        s->to = slot;
        *out = S_compact_in_slot(slot);
        return true;
    }
    case OP_NOT: {
        const OP* const kid = (o->flags & OPf_KIDS) ? cUNOPx(o)->first : nullptr;
        compact_operand a;
        bool n;
        U32 slot;
        if (!kid || kid->sibling || !S_compact_expr(b, kid, &a, &n) || !S_compact_slot(b, &slot))
            return false;
        compact_step* const s = S_compact_emit(b, CC_TRUTH_SET, o);
        if (!s)
            return false;
        s->a = a;
        s->sense = false;
        s->to = slot;
        *out = S_compact_in_slot(slot);
        return true;
    }
    case OP_COND_EXPR: {
        const OP* const cond = (o->flags & OPf_KIDS) ? cLOGOPx(o)->first : nullptr;
        const OP* const yes = cond ? cond->sibling : nullptr;
        const OP* const no = yes ? yes->sibling : nullptr;
        compact_fixups to_no, to_end;
        compact_operand x, y;
        bool nx, ny;
        U32 slot;
        if (!no || no->sibling || !S_compact_slot(b, &slot) ||
            !S_compact_cond(b, cond, false, &to_no) || !S_compact_expr(b, yes, &x, &nx))
            return false;
        compact_step* s = S_compact_emit(b, CC_SET, o);
        if (!s)
            return false;
        s->a = x;
        s->to = slot;
        if (!S_compact_emit(b, CC_JUMP, o) || !S_compact_jump_from(b, &to_end))
            return false;
        S_compact_patch(b, to_no);
        if (!S_compact_expr(b, no, &y, &ny) || !(s = S_compact_emit(b, CC_SET, o)))
            return false;
        s->a = y;
        s->to = slot;
        S_compact_patch(b, to_end);
        *out = S_compact_in_slot(slot);
        *numeric = nx && ny;
        return true;
    }
    default:
        return false;
    }
}

/* The test `o` into steps that go to the steps `f` collects when its
 * truth is `sense`, and on otherwise. */
static bool S_compact_cond(compact_builder* b, const OP* o, bool sense, compact_fixups* f) {
    o = S_compact_unwrapped(o);
    if (!o)
        return false;
    if (o->type == OP_NOT && (o->flags & OPf_KIDS) && !cUNOPx(o)->first->sibling)
        return S_compact_cond(b, cUNOPx(o)->first, !sense, f);
    if ((o->type == OP_AND || o->type == OP_OR) && (o->flags & OPf_KIDS)) {
        const OP* const first = cLOGOPx(o)->first;
        const OP* const second = first->sibling;
        if (!second || second->sibling)
            return false;
        /* `A && B` is false when A is, `A || B` true when A is */
        const bool decided_by_first = o->type == OP_OR;
        if (sense == decided_by_first)
            return S_compact_cond(b, first, sense, f) && S_compact_cond(b, second, sense, f);
        compact_fixups past;
        if (!S_compact_cond(b, first, decided_by_first, &past) ||
            !S_compact_cond(b, second, sense, f))
            return false;
        S_compact_patch(b, past);
        return true;
    }
    compact_operand l, r;
    compact_step* s;
    if (S_compact_comparison(o)) {
        if (!S_compact_number(b, cBINOPx(o)->first, &l) ||
            !S_compact_number(b, cBINOPx(o)->first->sibling, &r) ||
            !(s = S_compact_emit(b, CC_TEST, o)))
            return false;
        s->accept = S_compact_accept(o);
        s->b = r;
        if (r.where == CW_CONST &&
            (SvFLAGS(r.sv) & (SVf_NOK | SVf_IOK | SVs_GMG | SVf_ROK)) == SVf_NOK) {
            /* a threshold (`$r < 0.27`): compared as a double at once
             * against a value that is one */
            s->code = CC_TEST_NV;
            s->nv = SvNVX(r.sv);
        }
    } else {
        bool numeric;
        if (!S_compact_expr(b, o, &l, &numeric) || !(s = S_compact_emit(b, CC_TRUTH, o)))
            return false;
    }
    s->a = l;
    s->sense = sense;
    return S_compact_jump_from(b, f);
}

/* `return EXPR` (one value) into its steps. */
static bool S_compact_return(compact_builder* b, const OP* ret) {
    const OP* const mark = (ret->flags & OPf_KIDS) ? cUNOPx(ret)->first : nullptr;
    const OP* const value = mark ? mark->sibling : nullptr;
    compact_operand v;
    bool numeric;
    if (ret->type != OP_RETURN || !mark || mark->type != OP_PUSHMARK || !value || value->sibling ||
        !S_compact_expr(b, value, &v, &numeric))
        return false;
    compact_step* const s = S_compact_emit(b, CC_RETURN, ret);
    if (!s)
        return false;
    s->a = v;
    return true;
}

/* The assignment of `v` to the scalar `target` (a lexical, own or
 * captured, or a package scalar) by the op `op`; `result` where the
 * scalar's value is found afterwards. */
static bool S_compact_assign(compact_builder* b, const OP* op, const OP* target,
                             const compact_operand& v, bool numeric, compact_operand* result) {
    target = S_compact_unwrapped(target);
    if (target->type == OP_PADSV && (target->private_ & OPpLVAL_INTRO)) {
        /* `my $x = EXPR`: read where it was made */
        if ((target->private_ & (OPpDEREF | OPpPAD_STATE)) || b->owns == COMPACT_MAX_CLEARS ||
            S_compact_own_index(b, target->targ) >= 0)
            return false;
        b->own[b->owns] = target->targ;
        b->own_numeric[b->owns] = numeric;
        b->own_value[b->owns++] = v;
        *result = v;
        if (v.where == CW_PAD && S_compact_own_index(b, v.index) >= 0) {
            /* the value of another own lexical, which may change: a copy */
            if (!S_compact_own_copy(b, b->owns - 1, v, op))
                return false;
            *result = b->own_value[b->owns - 1];
        }
        return true;
    }
    if (target->flags & OPf_REF)
        return false;
    compact_operand t;
    int own;
    if (!S_compact_scalar(b, target, &t, &own))
        return false;
    if (own >= 0) {
        /* an own lexical takes the new value where it is, unless it has
         * a scalar of its own already */
        if (!(t.where == CW_PAD && t.index == b->own[own])) {
            if (v.where == CW_PAD && S_compact_own_index(b, v.index) >= 0 && v.index != b->own[own])
                return false;
            b->own_value[own] = v;
            b->own_numeric[own] = numeric;
            *result = v;
            return true;
        }
        b->own_numeric[own] = numeric;
    } else if (!S_compact_before_outside_write(b, op) || !S_compact_check(b, t, CK_WRITABLE)) {
        return false;
    }
    compact_step* const s = S_compact_emit(b, CC_ASSIGN, op);
    if (!s)
        return false;
    s->a = v;
    s->b = t;
    *result = t;
    if (own < 0)
        b->outside_written = true;
    return true;
}

/* One statement into its steps: `last` for the body's last, whose value
 * is the call's result. */
static bool S_compact_statement(compact_builder* b, const OP* o, bool last) {
    o = S_compact_unwrapped(o);
    if (!o)
        return false;
    compact_operand result;
    bool numeric;
    if (o->type == OP_AASSIGN) {
        /* `my (...) = @_;` as the body's first statement */
        const OP* const right = cBINOPx(o)->first;
        const OP* const left = right ? right->sibling : nullptr;
        if (b->entry_done || b->shifts || b->owns || last || !left || left->sibling ||
            (o->flags & OPf_WANT) != OPf_WANT_VOID || right->type != OP_NULL ||
            left->type != OP_NULL || !(right->flags & OPf_KIDS) || !(left->flags & OPf_KIDS))
            return false;
        const OP* const rmark = cUNOPx(right)->first;
        const OP* const av = rmark->sibling;
        if (rmark->type != OP_PUSHMARK || !av || av->sibling || av->type != OP_RV2AV ||
            !(av->flags & OPf_KIDS) || cUNOPx(av)->first->type != OP_GV ||
            cSVOPx_sv(cUNOPx(av)->first) != (SV*)VK_defgv)
            return false;
        const OP* const lmark = cUNOPx(left)->first;
        if (lmark->type != OP_PUSHMARK)
            return false;
        for (const OP* pad = lmark->sibling; pad; pad = pad->sibling) {
            if (pad->type != OP_PADSV ||
                (pad->private_ & (OPpLVAL_INTRO | OPpDEREF | OPpPAD_STATE)) != OPpLVAL_INTRO ||
                b->owns == COMPACT_MAX_CLEARS || S_compact_own_index(b, pad->targ) >= 0)
                return false;
            const compact_operand a = {nullptr, (U32)b->owns, CW_ARG};
            if (!S_compact_outside_read(b, a))
                return false;
            b->own[b->owns] = pad->targ;
            b->own_numeric[b->owns] = true;
            b->own_value[b->owns++] = a;
        }
        return true;
    }
    if (o->type == OP_SASSIGN && (o->flags & OPf_KIDS)) {
        const OP* const value = cBINOPx(o)->first;
        const OP* const target = value ? value->sibling : nullptr;
        if (!target || target->sibling ||
            (o->private_ & (OPpASSIGN_BACKWARDS | OPpASSIGN_CV_TO_GV)))
            return false;
        const OP* const shift = S_compact_unwrapped(value);
        if (shift->type == OP_SHIFT) {
            /* `my $x = shift;` among the argument entries */
            const OP* const av = (shift->flags & OPf_KIDS) ? cUNOPx(shift)->first : nullptr;
            if (b->entry_done || last || !av || av->type != OP_RV2AV || !(av->flags & OPf_KIDS) ||
                cUNOPx(av)->first->type != OP_GV ||
                cSVOPx_sv(cUNOPx(av)->first) != (SV*)VK_defgv || target->type != OP_PADSV ||
                !(target->private_ & OPpLVAL_INTRO))
                return false;
            const compact_operand a = {nullptr, (U32)b->shifts++, CW_ARG};
            return S_compact_outside_read(b, a) &&
                   S_compact_assign(b, o, target, a, true, &result);
        }
        b->entry_done = true;
        compact_operand v;
        if (!S_compact_expr(b, value, &v, &numeric) ||
            !S_compact_assign(b, o, target, v, numeric, &result))
            return false;
    } else if (S_compact_arith_code(o) != CC_RETURN && (o->flags & OPf_STACKED)) {
        /* `$x OP= EXPR` */
        b->entry_done = true;
        const OP* const target = S_compact_unwrapped(cBINOPx(o)->first);
        compact_operand t;
        int own;
        if (!target || !S_compact_scalar(b, target, &t, &own))
            return false;
        if (own >= 0) {
            if (!(t.where == CW_PAD && t.index == b->own[own])) {
                /* the lexical gets its own scalar, holding the value so far */
                if (!S_compact_own_copy(b, own, t, o))
                    return false;
                t = b->own_value[own];
            }
            b->own_numeric[own] = true;
        } else if (!S_compact_outside_read(b, t) || !S_compact_before_outside_write(b, o) ||
                   !S_compact_check(b, t, CK_WRITABLE)) {
            return false;
        }
        compact_operand slot;
        if (!S_compact_arith(b, o, &t, &slot))
            return false;
        if (own < 0)
            b->outside_written = true;
        result = t;
    } else if (S_compact_arith_code(o) != CC_RETURN && (o->private_ & OPpTARGET_MY)) {
        /* `$x = a OP b`, the assignment folded into the op, whose target
         * is the lexical */
        b->entry_done = true;
        const int own = S_compact_own_index(b, o->targ);
        const compact_operand pad = {nullptr, (U32)o->targ, CW_PAD};
        if (own >= 0) {
            if (!S_compact_own_written(b, own))
                return false;
        } else if (!S_compact_captured(b, o->targ) || !S_compact_before_outside_write(b, o) ||
                   !S_compact_check(b, pad, CK_WRITABLE)) {
            return false;
        }
        compact_operand slot;
        if (!S_compact_arith(b, o, nullptr, &slot))
            return false;
        if (own >= 0) {
            b->own_value[own] = pad;
            b->own_numeric[own] = true;
        } else {
            b->outside_written = true;
        }
        result = pad;
    } else if (o->type == OP_AND || o->type == OP_OR) {
        /* `return EXPR if COND;`, `... unless COND;`, `COND and return EXPR;` */
        b->entry_done = true;
        const OP* const cond = (o->flags & OPf_KIDS) ? cLOGOPx(o)->first : nullptr;
        const OP* const ret = cond ? cond->sibling : nullptr;
        compact_fixups past;
        if (last || !ret || ret->sibling || ret->type != OP_RETURN ||
            !S_compact_cond(b, cond, o->type == OP_OR, &past) || !S_compact_return(b, ret))
            return false;
        S_compact_patch(b, past);
        return true;
    } else if (o->type == OP_RETURN) {
        b->entry_done = true;
        return last && S_compact_return(b, o);
    } else {
        b->entry_done = true;
        if (!last || !S_compact_expr(b, o, &result, &numeric))
            return false;
    }
    if (!last)
        return true;
    compact_step* const s = S_compact_emit(b, CC_RETURN, o);
    if (!s)
        return false;
    s->a = result;
    return true;
}

/* A sub whose body the steps of compact_sub.h can do (see there): its
 * first nextstate gets the program. The one-operator mark wins where
 * both apply, its call being cheaper still. */
static void S_mark_compact_sub(CV* cv) {
    OP* const st = CvSTART(cv);
    OP* const root = CvROOT(cv);
    if (!root || root->ppaddr != Vesk_pp_leavesub || !(root->flags & OPf_KIDS) || !st ||
        st->type != OP_NEXTSTATE ||
        (st->ppaddr != Vesk_pp_nextstate && st->ppaddr != Vesk_pp_fused_shift_my_state) ||
        (CvFLAGS(cv) & (CVf_LVALUE | CVf_CONST)) || VK_debug)
        return;
    const OP* seq = cUNOPx(root)->first;
    if (!seq || seq->type != OP_LINESEQ || !(seq->flags & OPf_KIDS))
        return;
    /* built at full size (its rows left as they are until used), kept at
     * its own */
    compact_program built;
    std::memset((void*)&built, 0, offsetof(compact_program, check));
    compact_builder b{};
    b.cv = cv;
    b.p = &built;
    const OP* last = cUNOPx(seq)->first;
    while (last->sibling)
        last = last->sibling;
    bool ok = cUNOPx(seq)->first == st && last->type != OP_NEXTSTATE;
    for (const OP* o = cUNOPx(seq)->first; ok && o; o = o->sibling) {
        if (o->type == OP_NEXTSTATE)
            b.cop = (const COP*)o;
        else
            ok = S_compact_statement(&b, o, o == last);
    }
    if (!ok || !b.p->steps || b.p->step[b.p->steps - 1].code != CC_RETURN)
        return;
    b.p->shift_entry = st->ppaddr == Vesk_pp_fused_shift_my_state;
    const size_t size = compact_program_size(b.p->steps);
    void* const kept = ::operator new(size);
    std::memcpy(kept, b.p, size);
    st->targ = (PADOFFSET)kept;
    st->ppaddr = Vesk_pp_fused_compact_state;
}

/* Whether an op of the tree under `o` other than `state` goes on to
 * `mark` (by its next op or a branch), or takes a branch to `ret`: what
 * leaves a tail return (see S_mark_tail_return) alone. */
static bool S_tail_return_reached_otherwise(const OP* o, const OP* state, const OP* mark,
                                            const OP* ret) {
    for (; o; o = o->sibling) {
        if (o != state && o->next == mark)
            return true;
        const OP* branches[3] = {};
        switch (Vesk_op_class(o)) {
        case OPc_LOGOP:
            branches[0] = cLOGOPx(o)->other;
            break;
        case OPc_LOOP:
            branches[0] = cLOOPx(o)->redoop;
            branches[1] = cLOOPx(o)->nextop;
            branches[2] = cLOOPx(o)->lastop;
            break;
        case OPc_PMOP:
            if (o->type == OP_SUBST)
                branches[0] = cPMOPx(o)->pmreplstart;
            break;
        default:
            break;
        }
        for (const OP* b : branches)
            if (b && (b == ret || b == mark))
                return true;
        if ((o->flags & OPf_KIDS) &&
            S_tail_return_reached_otherwise(cUNOPx(o)->first, state, mark, ret))
            return true;
    }
    return false;
}

/* Every op of the tree under `o` that goes on to `ret` goes on to `to`. */
static void S_tail_return_skipped(OP* o, const OP* ret, OP* to) {
    for (; o; o = o->sibling) {
        if (o->next == ret)
            o->next = to;
        if (o->flags & OPf_KIDS)
            S_tail_return_skipped(cUNOPx(o)->first, ret, to);
    }
}

/* A sub whose last statement is `return EXPR` (the return straight after
 * its statement's nextstate, at the body's top level): the only way to
 * the sub's leave op is that return, so the leave op gets the body that
 * does the return's work, and EXPR goes straight on to it, past the
 * return and its mark. The values EXPR leaves start at the frame's base,
 * where the mark would have been. Where a branch could reach the return
 * or its mark some other way, the ops stay as they are. */
static void S_mark_tail_return(CV* cv) {
    OP* const root = CvROOT(cv);
    if (!root || root->ppaddr != Vesk_pp_leavesub || !(root->flags & OPf_KIDS) ||
        (CvSTART(cv) && CvSTART(cv)->ppaddr == Vesk_pp_fused_one_operator_state))
        return;
    OP* const seq = cUNOPx(root)->first;
    if (!seq || seq->type != OP_LINESEQ || !(seq->flags & OPf_KIDS))
        return;
    OP* state = nullptr;
    OP* ret = cUNOPx(seq)->first;
    while (ret->sibling) {
        state = ret;
        ret = ret->sibling;
    }
    if (!state || state->type != OP_NEXTSTATE || ret->type != OP_RETURN ||
        ret->ppaddr != Vesk_pp_return || ret->next != root || !(ret->flags & OPf_KIDS))
        return;
    OP* const mark = cUNOPx(ret)->first;
    if (!S_is_return_mark(mark) || state->next != mark ||
        !mark->next || mark->next == ret)
        return;
    if (S_tail_return_reached_otherwise(cUNOPx(root)->first, state, mark, ret))
        return;
    S_tail_return_skipped(cUNOPx(ret)->first, ret, root);
    state->next = mark->next;
    root->ppaddr = Vesk_pp_leavesub_returned;
}

/* `my $x = shift;` of `@_` (the glob's push `glob` run[3], with the
 * fused body) right after its statement's nextstate run[4]: the nextstate
 * gets the body that says so, which a call entering a sub that starts so
 * checks in place of the shape (see S_enter_shift_my). */
static void S_mark_shift_my_state(const OP* glob, OP* const run[RUN_WINDOW]) {
    OP* const state = run[4];
    if (run[3] != glob || !state || state->next != glob || state->type != OP_NEXTSTATE ||
        state->ppaddr != Vesk_pp_nextstate || cSVOPx_sv(glob) != (SV*)VK_defgv)
        return;
    state->ppaddr = Vesk_pp_fused_shift_my_state;
}

/* A sub whose first statement is `my (LIST) = @_;` of one, two or three
 * lexicals (the right side's mark with the counted body): its nextstate
 * gets the body of a sub that starts taking its arguments, as for
 * `my $x = shift;`, which a call entering it checks in place of the shape
 * (see S_enter_args_list). */
static void S_mark_args_list_entry(CV* cv) {
    OP* const state = CvSTART(cv);
    if (!CvROOT(cv) || !state || state->type != OP_NEXTSTATE || state->ppaddr != Vesk_pp_nextstate)
        return;
    const OP* const mark = state->next;
    if (!mark ||
        (mark->ppaddr != Vesk_pp_fused_args_my1 && mark->ppaddr != Vesk_pp_fused_args_my2 &&
         mark->ppaddr != Vesk_pp_fused_args_my3) ||
        cSVOPx_sv(mark->next) != (SV*)VK_defgv)
        return;
    state->ppaddr = Vesk_pp_fused_shift_my_state;
}

/* `$i++ while $i < $n && $x >= $a[$i]`, found from the step `step` (a
 * lexical's push given the body that also ends the pass) once its ops and
 * the condition's have their fused bodies, which either may get last: a
 * condition of two comparisons, each tested by a plain `and`, the first
 * of the counter and a lexical, the second of a lexical and the element
 * of a lexical array the counter indexes, the second `and` taking the
 * step. The condition's first push gets the body that runs the whole
 * loop (see Vesk_pp_fused_step_while). */
static void S_fuse_step_while(const OP* step) {
    static constexpr Vesk_ppaddr_t pad_pad[] = {
        Vesk_pp_fused_pad_pad_lt_and, Vesk_pp_fused_pad_pad_gt_and, Vesk_pp_fused_pad_pad_le_and,
        Vesk_pp_fused_pad_pad_ge_and, Vesk_pp_fused_pad_pad_eq_and, Vesk_pp_fused_pad_pad_ne_and};
    static constexpr Vesk_ppaddr_t pad_elem[] = {
        Vesk_pp_fused_pad_elem_lt_and, Vesk_pp_fused_pad_elem_gt_and, Vesk_pp_fused_pad_elem_le_and,
        Vesk_pp_fused_pad_elem_ge_and, Vesk_pp_fused_pad_elem_eq_and, Vesk_pp_fused_pad_elem_ne_and};
    const auto one_of = [](const OP* o, const auto& bodies) {
        for (const Vesk_ppaddr_t body : bodies)
            if (o && o->ppaddr == body)
                return true;
        return false;
    };
    if (!step || step->ppaddr != Vesk_pp_fused_pad_preinc_unstack)
        return;
    OP* const top = step->next->next->next;
    if (!one_of(top, pad_pad))
        return;
    const OP* const andop = top->next->next->next;
    if (andop->type != OP_AND || andop->ppaddr != Vesk_pp_and)
        return;
    const OP* const test = cLOGOPx(andop)->other;
    if (!one_of(test, pad_elem) || test->next->ppaddr != Vesk_pp_fused_padav_pad_elem)
        return;
    const OP* const elem_and = test->next->next->next->next->next;
    if (elem_and->type != OP_AND || elem_and->ppaddr != Vesk_pp_and ||
        cLOGOPx(elem_and)->other != step || top->targ != step->targ ||
        test->next->next->targ != step->targ)
        return;
    top->ppaddr = Vesk_pp_fused_step_while;
    /* the block without a frame that holds just the loop, ended at its
     * leave by the `and`s: its enter can run the loop too */
    OP* const leave = elem_and->next;
    if (andop->next != elem_and || !leave || leave->ppaddr != Vesk_pp_leave_frameless)
        return;
    OP* const enter = cLISTOPx(leave)->first;
    if (enter->ppaddr == Vesk_pp_enter_frameless && enter->next == top)
        enter->ppaddr = Vesk_pp_fused_enter_step_while;
}

/* `$h{$key}` and `$h{KEY}` (run[0] the key's push, run[1] the hash's): the
 * hash's push pushes the key too. */
static void S_fuse_padhv_key(OP* const run[RUN_WINDOW], const OP* elem) {
    OP* const key = run[0];
    OP* const hv = run[1];
    if (!key || !hv || key->next != elem || hv->next != key || !S_pushes_only(key) ||
        hv->type != OP_PADHV || hv->ppaddr != Vesk_pp_padhv || !(hv->flags & OPf_REF) ||
        (hv->private_ & OPpLVAL_INTRO))
        return;
    hv->ppaddr = key->type == OP_CONST ? Vesk_pp_fused_padhv_const_key : Vesk_pp_fused_padhv_pad_key;
}

/* `$h{"text$variable"}`: the hash's push just before the joined key's
 * constant makes the key itself. */
static void S_fuse_padhv_text_key(OP* hv, const OP* text, Vesk_ppaddr_t body) {
    if (hv && hv->next == text && hv->type == OP_PADHV && hv->ppaddr == Vesk_pp_padhv &&
        (hv->flags & OPf_REF) && !(hv->private_ & OPpLVAL_INTRO))
        hv->ppaddr = body;
}

/* An argument of a call pushed alone by its standard body: a lexical not
 * being declared or dereferenced, a constant, or a package scalar not
 * being localised. */
static bool S_pushed_argument(const OP* o) {
    if (o->type == OP_GVSV)
        return o->ppaddr == Vesk_pp_gvsv && !(o->private_ & OPpLVAL_INTRO);
    return S_pushes_only(o);
}

/* Whether a call's result is assigned to a plain lexical, `$x = name(...)`,
 * by the standard bodies of the lexical's push and the assignment. */
static bool S_result_to_lexical(const OP* call) {
    const OP* const pad = call->next;
    const OP* const assign = pad ? pad->next : nullptr;
    return (call->flags & OPf_WANT) == OPf_WANT_SCALAR && pad && pad->type == OP_PADSV &&
           S_pushes_only(pad) && assign && assign->type == OP_SASSIGN &&
           assign->ppaddr == Vesk_pp_sassign &&
           !(assign->private_ & (OPpASSIGN_BACKWARDS | OPpASSIGN_CV_TO_GV));
}

/* `name(ARGS)`, the call `call` after the glob's push run[0]: where every
 * argument is pushed alone and the glob's sub is, as the call is
 * compiled, one operator on its arguments (see S_mark_one_operator_sub),
 * the call's mark gets the body that does such a call's work without the
 * pushes (it looks at the sub again at each call). At most the window's
 * ops between the mark and the glob, as that body expects. */
static void S_fuse_one_operator_call(const OP* call, OP* const run[RUN_WINDOW]) {
    SV* const gv = cSVOPx_sv(run[0]);
    if (!(call->flags & OPf_STACKED) || !gv || !isGV_with_GP(gv) || !GvGP((GV*)gv) ||
        GvCVGEN((GV*)gv))
        return;
    const CV* const cv = GvCV((GV*)gv);
    if (!cv || CvISXSUB(cv) || !CvROOT(cv) || !CvSTART(cv) ||
        CvSTART(cv)->ppaddr != Vesk_pp_fused_one_operator_state)
        return;
    for (int i = 1; i < RUN_WINDOW && run[i] && run[i]->next == run[i - 1]; i++) {
        OP* const o = run[i];
        if (o->type == OP_PUSHMARK) {
            if (i > 1 && o->ppaddr == Vesk_pp_pushmark)
                o->ppaddr = S_result_to_lexical(call) ? Vesk_pp_fused_one_operator_assign
                                                      : Vesk_pp_fused_one_operator_call;
            return;
        }
        if (!S_pushed_argument(o))
            return;
    }
}

/* `INVOCANT->name(ARGS)`, the method's push run[0] given the body that
 * makes the call: where the invocant and every argument are pushed alone
 * (at most the window's ops between the mark and the method's push), the
 * call's mark gets the body, one for each count of them, that does the
 * pushes and the call at once. */
/* `Class->name(...)`: the call's own invocant, a constant string, is
 * given to the method's site `site`, whose class-name answer is then kept
 * for that constant however the arguments are pushed. */
static void S_seed_method_class_site(const OP* entersub, METHOP* site) {
    const OP* kid = cUNOPx(entersub)->first;
    if (kid && kid->type == OP_NULL && (kid->flags & OPf_KIDS))
        kid = cUNOPx(kid)->first;
    const OP* const inv = kid && kid->type == OP_PUSHMARK ? kid->sibling : nullptr;
    if (!inv || inv->type != OP_CONST || kid->next != inv || site->stamp)
        return;
    SV* const sv = cSVOPx_sv(inv);
    if (sv && (SvFLAGS(sv) & (SVf_READONLY | SVf_POK | SVf_ROK | SVs_GMG)) ==
                  (SVf_READONLY | SVf_POK))
        site->invocant = sv;
}

static void S_fuse_method_mark(OP* const run[RUN_WINDOW]) {
    static constexpr Vesk_ppaddr_t bodies[RUN_WINDOW - 2] = {
        Vesk_pp_fused_mark_method_call1, Vesk_pp_fused_mark_method_call2,
        Vesk_pp_fused_mark_method_call3, Vesk_pp_fused_mark_method_call4,
        Vesk_pp_fused_mark_method_call5, Vesk_pp_fused_mark_method_call6};
    for (int i = 1; i < RUN_WINDOW && run[i] && run[i]->next == run[i - 1]; i++) {
        OP* const o = run[i];
        if (o->type == OP_PUSHMARK) {
            if (i > 1 && o->ppaddr == Vesk_pp_pushmark)
                o->ppaddr = bodies[i - 2];
            return;
        }
        if (!S_pushed_argument(o))
            return;
    }
}

/* `X OP $_[N]`, `X OP $lexical[N]`: the element's push `elem`, just
 * before the operator `binop` (an addition, subtraction or multiplication
 * with its standard body), gets the body that does the operator's work
 * too. */
static bool S_fuse_elemfast_operand(const OP* binop, OP* elem) {
    static constexpr struct { I32 type; Vesk_ppaddr_t plain, fused; } bodies[] = {
        {OP_ADD, Vesk_pp_add, Vesk_pp_fused_elemfast_add},
        {OP_SUBTRACT, Vesk_pp_subtract, Vesk_pp_fused_elemfast_subtract},
        {OP_MULTIPLY, Vesk_pp_multiply, Vesk_pp_fused_elemfast_multiply},
    };
    if (elem->type != OP_AELEMFAST || elem->ppaddr != Vesk_pp_aelemfast ||
        (elem->flags & OPf_MOD))
        return false;
    for (const auto& b : bodies)
        if (binop->type == b.type && binop->ppaddr == b.plain) {
            elem->ppaddr = b.fused;
            return true;
        }
    return false;
}

/* The array whose size the ops of `run` ending at `run[*at]` push, as
 * scalar(@a) or (`*last_index`) $#a, `*at` moved to the array's push;
 * null for any other ops. */
static const OP* S_size_run(OP* const run[RUN_WINDOW], int* at, bool* last_index) {
    const OP* array = run[*at];
    *last_index = false;
    if (array && array->type == OP_AV2ARYLEN) {
        if (array->ppaddr != Vesk_pp_av2arylen || (array->flags & OPf_MOD) ||
            (array->private_ & OPpMAYBE_LVSUB) || *at + 1 >= RUN_WINDOW)
            return nullptr;
        const OP* const arylen = array;
        array = run[++*at];
        if (!array || array->next != arylen || !(array->flags & OPf_REF))
            return nullptr;
        *last_index = true;
    } else if (!array || (array->flags & (OPf_WANT | OPf_REF)) != OPf_WANT_SCALAR) {
        return nullptr;
    }
    if (array->type != OP_PADAV || array->ppaddr != Vesk_pp_padav ||
        (array->private_ & (OPpLVAL_INTRO | OPpMAYBE_LVSUB)))
        return nullptr;
    return array;
}

/* A comparison `cmp` just given the body that takes the branch of the
 * `and` testing it, of a lexical with the size of a lexical array
 * (`$i < @a`, `$i <= $#a`, `@a > $i`): the first push gets the body that
 * compares them (see S_pad_size_compare_and). */
static void S_fuse_compare_size(const OP* cmp, OP* const run[RUN_WINDOW]) {
    /* run[0] is the comparison, run[1] the op before it */
    if (!run[1] || run[1]->next != cmp)
        return;
    bool last_index;
    int at = 1;
    if (const OP* const array = S_size_run(run, &at, &last_index)) {
        OP* const first = at + 1 < RUN_WINDOW ? run[at + 1] : nullptr;
        if (!first || first->next != array || first->type != OP_PADSV || !S_pushes_only(first))
            return;
        first->ppaddr = last_index ? Vesk_pp_fused_pad_last_index_compare_and
                                   : Vesk_pp_fused_pad_count_compare_and;
        return;
    }
    /* the lexical's push may have the body of a push into an operator */
    OP* const pad = run[1];
    if (pad->type != OP_PADSV ||
        (pad->ppaddr != Vesk_pp_padsv && pad->ppaddr != VK_push_only_bodies[PAD_THEN]) ||
        ((pad->flags & OPf_MOD) && (pad->private_ & (OPpLVAL_INTRO | OPpDEREF))))
        return;
    at = 2;
    const OP* const array = S_size_run(run, &at, &last_index);
    const OP* const size_end = run[2];
    if (!array || size_end->next != pad)
        return;
    run[at]->ppaddr = last_index ? Vesk_pp_fused_last_index_pad_compare_and
                                 : Vesk_pp_fused_count_pad_compare_and;
}

/* `$x = name(ARGS) for A .. B;`: the loop's pass, ended by `unstack`, is
 * just such a call whose mark has the body for a result assigned to a
 * lexical (its statement's nextstate before it in a block); the step,
 * with its `and`'s body, gets the body that runs such passes (see
 * Vesk_pp_fused_iter_one_operator). */
static void S_fuse_iter_one_operator(const OP* unstack) {
    OP* const iter = unstack->next;
    if (!iter || iter->type != OP_ITER || iter->ppaddr != Vesk_pp_fused_iter_and)
        return;
    const OP* mark = cLOGOPx(iter->next)->other;
    if (mark && mark->type == OP_NEXTSTATE && mark->ppaddr == Vesk_pp_nextstate)
        mark = mark->next;
    if (!mark || mark->ppaddr != Vesk_pp_fused_one_operator_assign)
        return;
    const OP* glob = mark->next;
    while (glob->ppaddr != Vesk_pp_fused_gv_entersub)
        glob = glob->next;
    /* the glob, the call, the lexical's push and the assignment */
    if (glob->next->next->next->next == unstack)
        iter->ppaddr = Vesk_pp_fused_iter_one_operator;
}

/* `$_[I]{KEY} OP= $_[J]`: the element's push run[0] just given the body
 * that does the operator `binop`'s work, after the helem's run whose
 * glob's push (run[7]) does that run: where both elements are of the same
 * array, the glob's push gets the body that does the operator's work too. */
static void S_fuse_helem_elemfast_operand(const OP* binop, OP* const run[RUN_WINDOW]) {
    static constexpr struct { Vesk_ppaddr_t elem, helem; } bodies[] = {
        {Vesk_pp_fused_elemfast_add, Vesk_pp_fused_gv_deref_helem_add},
        {Vesk_pp_fused_elemfast_subtract, Vesk_pp_fused_gv_deref_helem_subtract},
        {Vesk_pp_fused_elemfast_multiply, Vesk_pp_fused_gv_deref_helem_multiply},
    };
    for (int i = 1; i < RUN_WINDOW; i++)
        if (!run[i] || run[i]->next != run[i - 1])
            return;
    const OP* const elem = run[0];
    OP* const glob = run[7];
    if (!(binop->flags & OPf_STACKED) || glob->ppaddr != Vesk_pp_fused_gv_deref_helem_lvalue ||
        (elem->flags & OPf_SPECIAL) || cSVOPx_sv(elem) != cSVOPx_sv(glob))
        return;
    for (const auto& b : bodies)
        if (elem->ppaddr == b.elem)
            glob->ppaddr = b.helem;
}

/* Whether the ops from after `mark` up to `list` are only the steps of
 * lexicals (`$i++, $j--`), each push with its fused body before its
 * increment or decrement. */
static bool S_void_steps_only(const OP* mark, const OP* list) {
    const OP* o = mark->next;
    if (o == list)
        return false;
    for (; o != list; o = o->next->next) {
        const OP* const step = o ? o->next : nullptr;
        if (!step || o->type != OP_PADSV ||
            !((o->ppaddr == Vesk_pp_fused_pad_preinc && step->type == OP_PREINC &&
               step->ppaddr == Vesk_pp_preinc) ||
              (o->ppaddr == Vesk_pp_fused_pad_predec && step->type == OP_PREDEC &&
               step->ppaddr == Vesk_pp_predec)))
            return false;
    }
    return true;
}

/* The bodies of the fused element pushes (of a lexical array, or through a
 * reference in a lexical, by a lexical or constant index) and those that
 * take in the op the element goes to as well. */
struct elem_push_bodies {
    Vesk_ppaddr_t push, taken;
};
static constexpr elem_push_bodies VK_elem_assign_bodies[] = {
    {Vesk_pp_fused_padav_pad_elem, Vesk_pp_fused_padav_pad_elem_assign},
    {Vesk_pp_fused_padav_const_elem, Vesk_pp_fused_padav_const_elem_assign},
    {Vesk_pp_fused_deref_pad_elem, Vesk_pp_fused_deref_pad_elem_assign},
    {Vesk_pp_fused_deref_const_elem, Vesk_pp_fused_deref_const_elem_assign},
};
static constexpr elem_push_bodies VK_elem_my_bodies[] = {
    {Vesk_pp_fused_padav_pad_elem, Vesk_pp_fused_padav_pad_elem_my},
    {Vesk_pp_fused_padav_const_elem, Vesk_pp_fused_padav_const_elem_my},
    {Vesk_pp_fused_deref_pad_elem, Vesk_pp_fused_deref_pad_elem_my},
    {Vesk_pp_fused_deref_const_elem, Vesk_pp_fused_deref_const_elem_my},
};

/* The element push that ends in the aelem `run[0]` (its index `run[1]`,
 * then the array's push or the dereference), given the body of `bodies`
 * that takes in the op after the aelem too. */
template <size_t N>
static void S_fuse_elem_push(OP* const* run, const elem_push_bodies (&bodies)[N]) {
    OP* const aelem = run[0];
    OP* const index = run[1];
    OP* const array = run[2];
    OP* const ref = run[3];
    if (!aelem || !index || !array || index->next != aelem || array->next != index)
        return;
    for (const auto& body : bodies) {
        if (array->ppaddr == body.push)
            array->ppaddr = body.taken;
        else if (ref && ref->next == array && ref->ppaddr == body.push)
            ref->ppaddr = body.taken;
    }
}

static void S_peep_fuse(OP* o, OP* const run[RUN_WINDOW]) {
    if (o->type == OP_LEAVESUB)
        return;
    OP* const a = run[0];
    OP* b = run[1];
    if (o->type == OP_HELEM && o->ppaddr == Vesk_pp_helem && (o->flags & OPf_MOD) &&
        !(o->private_ & (OPpLVAL_INTRO | OPpLVAL_DEFER | OPpDEREF))) {
        /* a hash element for modification, and `$h{$key}++` */
        const OP* const next = o->next;
        o->ppaddr = next && next->type == OP_PREINC && next->ppaddr == Vesk_pp_preinc
                        ? Vesk_pp_fused_helem_preinc
                        : Vesk_pp_fused_helem_lvalue;
        if (o->ppaddr == Vesk_pp_fused_helem_lvalue && S_deref_const_key_run(run)) {
            run[1]->ppaddr = Vesk_pp_fused_deref_helem_lvalue;
            S_fuse_gv_deref_helem(run, Vesk_pp_fused_gv_deref_helem_lvalue);
            S_fuse_pad_deref_helem(run, Vesk_pp_fused_pad_deref_helem_lvalue);
            S_fuse_gv_sv_deref_helem(run, Vesk_pp_fused_gv_sv_deref_helem_lvalue);
        } else if (S_deref_const_key_run(run)) {
            /* `$ref->{KEY}++` */
            run[1]->ppaddr = Vesk_pp_fused_deref_helem_preinc;
            S_fuse_pad_deref_helem(run, Vesk_pp_fused_pad_deref_helem_preinc);
        }
        S_fuse_padhv_key(run, o);
        return;
    }
    if (o->type == OP_HELEM && o->ppaddr == Vesk_pp_helem && (o->flags & OPf_MOD) &&
        !(o->private_ & (OPpLVAL_INTRO | OPpLVAL_DEFER)) && S_deref_const_key_run(run)) {
        /* `$r->{KEY}[0]`, the element vivified when undefined */
        run[1]->ppaddr = Vesk_pp_fused_deref_helem_deref;
        S_fuse_pad_deref_helem(run, Vesk_pp_fused_pad_deref_helem_deref);
        S_fuse_gv_sv_deref_helem(run, Vesk_pp_fused_gv_sv_deref_helem_deref);
        return;
    }
    if (o->type == OP_HELEM && o->ppaddr == Vesk_pp_helem && !(o->flags & OPf_MOD) &&
        !(o->private_ & (OPpLVAL_INTRO | OPpLVAL_DEFER | OPpDEREF | OPpMAYBE_LVSUB))) {
        o->ppaddr = Vesk_pp_fused_helem_rvalue;
        if (S_deref_const_key_run(run)) {
            run[1]->ppaddr = Vesk_pp_fused_deref_helem_rvalue;
            S_fuse_gv_deref_helem(run, Vesk_pp_fused_gv_deref_helem_rvalue);
            S_fuse_pad_deref_helem(run, Vesk_pp_fused_pad_deref_helem_rvalue);
            S_fuse_gv_sv_deref_helem(run, Vesk_pp_fused_gv_sv_deref_helem_rvalue);
        }
        S_fuse_padhv_key(run, o);
        return;
    }
    if (o->type == OP_EXISTS && o->ppaddr == Vesk_pp_exists &&
        !(o->private_ & OPpEXISTS_SUB) && !(o->flags & OPf_SPECIAL) && a && a->next == o &&
        S_deref_const_key_run(run)) {
        /* `exists $ref->{KEY}` */
        const OP* const elem = cUNOPx(o)->first;
        if (elem && elem->type == OP_NULL && elem->targ == OP_HELEM &&
            cBINOPx(elem)->first == run[1] && cBINOPx(elem)->last == a) {
            run[1]->ppaddr = Vesk_pp_fused_deref_exists;
            S_fuse_pad_deref_helem(run, Vesk_pp_fused_pad_deref_exists);
        }
        return;
    }
    if (o->type == OP_ENTER && a && a->next == o && S_block_needs_no_frame(o, a)) {
        o->ppaddr = Vesk_pp_enter_frameless;
        a->sibling->ppaddr = Vesk_pp_leave_frameless;
        return;
    }
    if (o->type == OP_SASSIGN && o->ppaddr == Vesk_pp_sassign && a && a->next == o &&
        !(o->private_ & (OPpASSIGN_BACKWARDS | OPpASSIGN_CV_TO_GV)) && a->type == OP_PADSV &&
        a->ppaddr == Vesk_pp_padsv && (a->flags & OPf_MOD) &&
        (a->private_ & (OPpLVAL_INTRO | OPpPAD_STATE | OPpDEREF)) == OPpLVAL_INTRO) {
        a->ppaddr = Vesk_pp_fused_my_assign;
        /* the value: a constant, an operator's result, or a shift */
        if (b && b->next == a) {
            if (b->type == OP_CONST && b->ppaddr == Vesk_pp_const)
                b->ppaddr = Vesk_pp_fused_const_my_assign;
            else if (b->type == OP_AELEMFAST && b->ppaddr == Vesk_pp_aelemfast &&
                     !(b->flags & OPf_MOD))
                b->ppaddr = (b->flags & OPf_SPECIAL) ? Vesk_pp_fused_elemfast_my
                                                     : Vesk_pp_fused_glob_elemfast_my;
            else if (b->type == OP_AELEM && b->ppaddr == Vesk_pp_aelem && !(b->flags & OPf_MOD))
                S_fuse_elem_push(run + 1, VK_elem_my_bodies);
            else if (const Vesk_ppaddr_t fused = S_arith_my_body(b)) {
                S_declare_pushes(b, run[3], run[2]);
                b->ppaddr = fused;
            } else if (OP* const glob = S_shifted_glob(b)) {
                glob->ppaddr = Vesk_pp_fused_shift_my;
                S_mark_shift_my_state(glob, run);
            }
        }
        return;
    }
    if (o->type == OP_SASSIGN && o->ppaddr == Vesk_pp_sassign && a && a->next == o &&
        !(o->private_ & (OPpASSIGN_BACKWARDS | OPpASSIGN_CV_TO_GV)) && a->type == OP_AELEM &&
        a->ppaddr == Vesk_pp_aelem && (a->flags & OPf_MOD) &&
        !(a->private_ & (OPpLVAL_INTRO | OPpLVAL_DEFER | OPpDEREF))) {
        /* `$a[$i] = VALUE`, its element's push fused already */
        S_fuse_elem_push(run, VK_elem_assign_bodies);
        return;
    }
    if (o->type == OP_SASSIGN && o->ppaddr == Vesk_pp_sassign && a && a->next == o && b &&
        b->next == a && !(o->private_ & (OPpASSIGN_BACKWARDS | OPpASSIGN_CV_TO_GV)) &&
        a->type == OP_PADSV && a->ppaddr == Vesk_pp_padsv && (a->flags & OPf_MOD) &&
        !(a->private_ & (OPpLVAL_INTRO | OPpPAD_STATE | OPpDEREF))) {
        if (b->type == OP_AELEMFAST && b->ppaddr == Vesk_pp_aelemfast &&
            (b->flags & (OPf_SPECIAL | OPf_MOD)) == OPf_SPECIAL) {
            /* `$x = $lexical_array[0]` */
            b->ppaddr = Vesk_pp_fused_elemfast_to_pad;
            return;
        }
        if (b->type == OP_PADSV && b->ppaddr == Vesk_pp_padsv && !(b->flags & OPf_MOD) &&
            !(b->private_ & (OPpLVAL_INTRO | OPpPAD_STATE | OPpDEREF))) {
            /* `$x = $y` */
            b->ppaddr = Vesk_pp_fused_pad_to_pad;
            return;
        }
    }
    if (o->type == OP_AASSIGN && o->ppaddr == Vesk_pp_aassign) {
        if (OP* const mark = S_array_declare_mark(o)) {
            mark->ppaddr = S_args_my_body(mark);
            return;
        }
        if (OP* const mark = S_array_copy_mark(o)) {
            mark->ppaddr = Vesk_pp_fused_my_array_copy;
            return;
        }
        if (OP* const mark = S_values_declare_mark(o)) {
            /* two values: pushes, the targets' mark, two targets */
            mark->ppaddr = mark->next->next->next->next->next->next == o
                               ? Vesk_pp_fused_my_two_values
                               : Vesk_pp_fused_my_values;
            return;
        }
        if (OP* const lmark = S_results_declare_mark(o)) {
            lmark->ppaddr = Vesk_pp_fused_my_results;
            return;
        }
        if (OP* const mark = S_element_swap_mark(o)) {
            mark->ppaddr = Vesk_pp_fused_element_swap;
            return;
        }
    }
    if (o->type == OP_RV2AV && o->ppaddr == Vesk_pp_rv2av &&
        (o->flags & (OPf_WANT | OPf_REF)) == OPf_WANT_SCALAR &&
        !(o->private_ & (OPpLVAL_INTRO | OPpMAYBE_LVSUB)) && o->next &&
        o->next->type == OP_COND_EXPR && a && a->next == o && a->type == OP_PADSV &&
        a->ppaddr == Vesk_pp_padsv && !(a->flags & OPf_MOD) && cUNOPx(o)->first == a) {
        /* `@$t ? ... : ...` */
        a->ppaddr = Vesk_pp_fused_pad_array_truth;
        return;
    }
    if (o->type == OP_COND_EXPR && o->ppaddr == Vesk_pp_cond_expr && a && a->next == o &&
        a->type == OP_PADSV && a->ppaddr == Vesk_pp_padsv && !(a->flags & OPf_MOD) &&
        cLOGOPx(o)->first == a) {
        /* `$lexical ? ... : ...` */
        a->ppaddr = Vesk_pp_fused_pad_cond;
        return;
    }
    if (o->type == OP_RETURN && o->ppaddr == Vesk_pp_return && a && b && a->next == o &&
        b->next == a && b->type == OP_PUSHMARK && b->ppaddr == Vesk_pp_pushmark &&
        cLISTOPx(o)->first == b && !(a->flags & OPf_MOD) &&
        !(a->private_ & (OPpLVAL_INTRO | OPpDEREF)) && S_pushes_only(a)) {
        /* `return CONSTANT`, `return $lexical`: its mark, then the push */
        b->ppaddr = Vesk_pp_fused_mark_return;
        return;
    }
    if (o->type == OP_PRINT && o->ppaddr == Vesk_pp_print) {
        if (o->flags & OPf_STACKED) {
            o->ppaddr = Vesk_pp_fused_print_handle;
            return;
        }
        o->ppaddr = Vesk_pp_fused_print_default;
        /* `print $lexical;`, `print "text";`: its mark, then the push */
        if (a && b && a->next == o && b->next == a && b->type == OP_PUSHMARK &&
            b->ppaddr == Vesk_pp_pushmark && cLISTOPx(o)->first == b && !(a->flags & OPf_MOD) &&
            !(a->private_ & (OPpLVAL_INTRO | OPpDEREF)) && S_pushes_only(a))
            b->ppaddr = a->type == OP_CONST ? Vesk_pp_fused_print_const : Vesk_pp_fused_print_pad;
        return;
    }
    if (((o->type == OP_ANONLIST && o->ppaddr == Vesk_pp_anonlist) ||
         (o->type == OP_ANONHASH && o->ppaddr == Vesk_pp_anonhash)) &&
        (o->flags & OPf_SPECIAL) && a && a->next == o && a->type == OP_PUSHMARK &&
        a->ppaddr == Vesk_pp_pushmark && cLISTOPx(o)->first == a && !a->sibling) {
        /* `[]`, `{}` */
        a->ppaddr = o->type == OP_ANONLIST ? Vesk_pp_fused_empty_anonlist
                                           : Vesk_pp_fused_empty_anonhash;
        return;
    }
    if (o->type == OP_ENTERSUB && o->ppaddr == Vesk_pp_entersub && a && a->next == o &&
        a->type == OP_METHOD_NAMED && a->ppaddr == Vesk_pp_method_named) {
        /* `INVOCANT->name(...)`, the name a shared key not UTF-8, the call
         * not compiled for the debugger */
        SV* const meth = cSVOPx_sv(a);
        if (meth && Vesk_is_shared_key_sv(meth) && SvPOK(meth) && !SvUTF8(meth) &&
            !(o->private_ & OPpENTERSUB_DB)) {
            a->ppaddr = Vesk_pp_fused_method_named_call;
            S_fuse_method_mark(run);
            S_seed_method_class_site(o, (METHOP*)a);
        }
        return;
    }
    if (o->type == OP_ENTERSUB && o->ppaddr == Vesk_pp_entersub && a && a->next == o &&
        a->type == OP_PADSV && a->ppaddr == Vesk_pp_padsv && !(a->flags & OPf_MOD) &&
        !(a->private_ & (OPpLVAL_INTRO | OPpDEREF))) {
        /* `$code->(...)`, the code a lexical */
        a->ppaddr = Vesk_pp_fused_pad_entersub;
        return;
    }
    if (o->type == OP_ENTERSUB && o->ppaddr == Vesk_pp_entersub && a && a->next == o &&
        a->type == OP_METHOD && a->ppaddr == Vesk_pp_method && b && b->next == a &&
        b->type == OP_CONST && cUNOPx(a)->first == b) {
        /* `INVOCANT->Class::name(...)`, the name a constant */
        a->ppaddr = Vesk_pp_fused_method_const;
        return;
    }
    if (o->type == OP_ENTERSUB && o->ppaddr == Vesk_pp_entersub && a && a->next == o &&
        a->type == OP_GV && a->ppaddr == Vesk_pp_gv) {
        a->ppaddr = Vesk_pp_fused_gv_entersub;
        S_fuse_one_operator_call(o, run);
        return;
    }
    if (o->type == OP_PREINC && o->ppaddr == Vesk_pp_preinc && a && a->next == o &&
        a->type == OP_HELEM && a->ppaddr == Vesk_pp_fused_helem_preinc && b && b->next == a &&
        b->type == OP_SUBSTR && b->ppaddr == Vesk_pp_substr &&
        !(b->flags & OPf_MOD) && !(b->private_ & OPpMAYBE_LVSUB)) {
        b->ppaddr = Vesk_pp_fused_substr_helem_preinc;
        S_fuse_substr_count_run(run);
        return;
    }
    if (o->type == OP_PREINC && o->ppaddr == Vesk_pp_preinc && a && a->next == o &&
        a->type == OP_PADSV && a->ppaddr == Vesk_pp_padsv &&
        !(a->private_ & (OPpLVAL_INTRO | OPpDEREF))) {
        a->ppaddr = Vesk_pp_fused_pad_preinc;
        return;
    }
    if (o->type == OP_PREDEC && o->ppaddr == Vesk_pp_predec && a && a->next == o &&
        a->type == OP_PADSV && a->ppaddr == Vesk_pp_padsv &&
        !(a->private_ & (OPpLVAL_INTRO | OPpDEREF))) {
        a->ppaddr = Vesk_pp_fused_pad_predec;
        return;
    }
    if (o->type == OP_LIST && o->ppaddr == Vesk_pp_list && (o->flags & OPf_WANT) == OPf_WANT_VOID &&
        (o->flags & OPf_KIDS) && o->next &&
        (o->next->type == OP_UNSTACK || o->next->type == OP_NEXTSTATE)) {
        /* `$i++, $j--` as a statement or a loop's step: what the list
         * leaves is dropped by the stack reset after it at once, so its
         * mark need not be kept */
        OP* const mark = cLISTOPx(o)->first;
        if (mark && mark->type == OP_PUSHMARK && mark->ppaddr == Vesk_pp_pushmark) {
            mark->ppaddr = S_void_steps_only(mark, o) ? Vesk_pp_fused_void_steps
                                                      : Vesk_pp_fused_void_list_mark;
            o->ppaddr = Vesk_pp_fused_void_list;
        }
        return;
    }
    if (o->type == OP_AND && o->ppaddr == Vesk_pp_and && a && a->next == o) {
        if (const Vesk_ppaddr_t fused = S_compare_and_body(a)) {
            a->ppaddr = fused;
            S_fuse_compare_size(a, run);
            S_fuse_compare_pushes(a, run[2], run[1]);
            S_fuse_elemfast_my_compare(run);
            S_fuse_compare_element(a, run);
            S_fuse_step_while(cLOGOPx(o)->other);
        } else if (a->type == OP_ITER && a->ppaddr == Vesk_pp_iter)
            a->ppaddr = Vesk_pp_fused_iter_and;
        else
            S_fuse_remainder_test(o, run);
        return;
    }
    if (o->type == OP_OR && o->ppaddr == Vesk_pp_or) {
        if (a && a->next == o)
            S_fuse_compare_or(a, run[2], run[1]);
        S_fuse_remainder_test(o, run);
        return;
    }
    if (o->type == OP_UNSTACK && o->ppaddr == Vesk_pp_unstack)
        S_fuse_iter_one_operator(o);
    if (!a || a->next != o)
        return;
    if (b && b->next != a)
        b = nullptr;
    if (o->type == OP_UNSTACK && o->ppaddr == Vesk_pp_unstack && a->type == OP_PREINC &&
        b && b->ppaddr == Vesk_pp_fused_pad_preinc) {
        /* `$i++` ending a loop pass */
        b->ppaddr = Vesk_pp_fused_pad_preinc_unstack;
        S_fuse_step_while(b);
        return;
    }
    if (o->type == OP_UNSTACK && o->ppaddr == Vesk_pp_unstack && a->type == OP_PREDEC &&
        b && b->ppaddr == Vesk_pp_fused_pad_predec) {
        /* `$i--` ending a loop pass */
        b->ppaddr = Vesk_pp_fused_pad_predec_unstack;
        return;
    }
    if (o->type == OP_AELEM && o->ppaddr == Vesk_pp_aelem && b &&
        (o->private_ & (OPpLVAL_INTRO | OPpLVAL_DEFER | OPpMAYBE_LVSUB)) == 0 &&
        (o->private_ & OPpDEREF)) {
        /* `$_[INDEX]{...}`: the element of a glob's array, dereferenced,
         * by a non-negative integer */
        OP* const c = run[2];
        if (a->type == OP_CONST && a->ppaddr == Vesk_pp_const &&
            (SvFLAGS(cSVOPx_sv(a)) & (SVf_IOK | SVf_IVisUV | SVs_GMG)) == SVf_IOK &&
            SvIVX(cSVOPx_sv(a)) >= 0 && b->type == OP_RV2AV &&
            b->ppaddr == Vesk_pp_rv2av && (b->flags & OPf_REF) &&
            !(b->private_ & OPpLVAL_INTRO) && c && c->next == b && c->type == OP_GV &&
            c->ppaddr == Vesk_pp_gv)
            c->ppaddr = Vesk_pp_fused_gv_deref_elem;
        return;
    }
    if (o->type == OP_AELEM && S_fuse_arith_index_elem(o, run))
        return;
    if (o->type == OP_AELEM) {
        /* the index: a lexical, a constant or a package scalar */
        const bool glob_index = a->type == OP_GVSV && a->ppaddr == Vesk_pp_gvsv &&
                                !(a->private_ & OPpLVAL_INTRO);
        if (!b || o->ppaddr != Vesk_pp_aelem || (o->private_ & (OPpLVAL_INTRO | OPpDEREF)) ||
            !(glob_index || S_pushes_only(a)))
            return;
        const int kind = glob_index ? 2 : a->type == OP_CONST ? 1 : 0;
        static constexpr Vesk_ppaddr_t of_lexical[] = {Vesk_pp_fused_padav_pad_elem,
                                                       Vesk_pp_fused_padav_const_elem,
                                                       Vesk_pp_fused_padav_glob_elem};
        static constexpr Vesk_ppaddr_t through_ref[] = {Vesk_pp_fused_deref_pad_elem,
                                                        Vesk_pp_fused_deref_const_elem,
                                                        Vesk_pp_fused_deref_glob_elem};
        if (b->type == OP_PADAV && b->ppaddr == Vesk_pp_padav && (b->flags & OPf_REF) &&
            !(b->private_ & OPpLVAL_INTRO)) {
            b->ppaddr = of_lexical[kind];
            /* a push just before it (the left operand of `$x < $a[$i]`) */
            OP* const c = run[2];
            if (c && c->next == b && S_pushes_only(c))
                c->ppaddr = c->type == OP_PADSV ? Vesk_pp_fused_pad_then : Vesk_pp_fused_const_then;
            return;
        }
        OP* const c = run[2];
        if (b->type != OP_RV2AV || b->ppaddr != Vesk_pp_rv2av || !(b->flags & OPf_REF))
            return;
        if (c && c->next == b && c->type == OP_PADSV && c->ppaddr == Vesk_pp_padsv &&
            (c->private_ & (OPpLVAL_INTRO | OPpDEREF)) == OPpDEREF_AV)
            c->ppaddr = through_ref[kind];
        else if (a->type == OP_CONST && a->ppaddr == Vesk_pp_const &&
                 !(b->private_ & OPpLVAL_INTRO)) {
            b->ppaddr = Vesk_pp_fused_rv2av_const_elem;
            /* `$_[I][J]`: the run of the element before it too */
            OP* const glob = run[5];
            if (c && c->next == b && c->type == OP_AELEM && glob &&
                glob->ppaddr == Vesk_pp_fused_gv_deref_elem && glob->next->next->next == c)
                glob->ppaddr = Vesk_pp_fused_gv_deref_elem_elem;
        } else if (a->type == OP_PADSV && a->ppaddr == Vesk_pp_padsv &&
                   !(a->private_ & (OPpLVAL_INTRO | OPpDEREF)) &&
                   !(b->private_ & OPpLVAL_INTRO)) {
            b->ppaddr = Vesk_pp_fused_rv2av_pad_elem;
        }
        return;
    }
    if (o->type == OP_CONCAT && o->ppaddr == Vesk_pp_concat && !(o->flags & OPf_STACKED) && a &&
        b && a->next == o && b->next == a && b->type == OP_CONST && b->ppaddr == Vesk_pp_const) {
        /* `"text$global"` and `"text$lexical"` */
        if (a->type == OP_GVSV && a->ppaddr == Vesk_pp_gvsv && !(a->private_ & OPpLVAL_INTRO)) {
            b->ppaddr = Vesk_pp_fused_const_gvsv_concat;
            S_fuse_padhv_text_key(run[2], b, Vesk_pp_fused_padhv_text_glob_key);
            return;
        }
        if (a->type == OP_PADSV && S_pushes_only(a)) {
            b->ppaddr = Vesk_pp_fused_const_padsv_concat;
            S_fuse_padhv_text_key(run[2], b, Vesk_pp_fused_padhv_text_pad_key);
            return;
        }
    }
    if (o->type == OP_CONCAT && o->ppaddr == Vesk_pp_concat && (o->flags & OPf_STACKED) &&
        !(o->private_ & OPpTARGET_MY) && a->type == OP_AELEM) {
        /* `$lexical .= $lexical_array[INDEX]`, its element fused already */
        OP* const array = run[2];
        OP* const target = run[3];
        if (b && array && target && array->next == b && target->next == array &&
            target->ppaddr == Vesk_pp_fused_pad_then &&
            (array->ppaddr == Vesk_pp_fused_padav_pad_elem ||
             array->ppaddr == Vesk_pp_fused_padav_const_elem ||
             array->ppaddr == Vesk_pp_fused_padav_glob_elem))
            target->ppaddr = Vesk_pp_fused_pad_append_elem;
        return;
    }
    if (!S_takes_two(o))
        return;
    S_fuse_elem_operands(o, run);
    S_fuse_elem_assign_product(o, a);
    S_fuse_product_operand(o, a);
    if (S_fuse_elemfast_operand(o, a)) {
        S_fuse_helem_elemfast_operand(o, run);
        return;
    }
    if (!S_pushes_only(a))
        return;
    if (b && S_pushes_only(b) && (b->type == OP_PADSV || a->type == OP_PADSV)) {
        b->ppaddr = S_divisor_run_body(S_push_run(b, a), o, a);
        return;
    }
    /* the left operand is on the stack already */
    a->ppaddr = S_divisor_run_body(S_push_run(a, nullptr), o, a);
}

void Vesk_peep(OP* start) {
    if (!start || start->opt)
        return;
    Vesk_push_scope();
    Vesk_save_vptr(&VK_op);
    Vesk_save_vptr(&VK_curcop);
    struct pending { OP** where; COP* cop; };
    vk_stack<pending> work;   /* out of memory here exits as everywhere else */
    vk_stack<OP*> spliced;
    vk_stack<OP*> ranges;   /* settled once every chain is linked */
    vk_stack<OP*> loops;    /* the same */
    OP* first_chain = start;
    COP* chain_cop = VK_curcop;
    OP** slot = nullptr;
    for (;;) {
        OP* o = slot ? *slot : first_chain;
        VK_curcop = chain_cop;
        OP* prev = nullptr;
        /* The ops spliced out since the last kept one: they are passed
         * over again by any other path that reaches them, so each is
         * pointed past the whole run once it ends (the joins of a long
         * elsif chain are such a run). */
        spliced.clear();
        OP* run[RUN_WINDOW] = {};   /* the kept ops before o */
        for (; o && !o->opt; o = o->next) {
            o->opt = 1;
            VK_op = o;
            bool splice = false;
            auto later = [&](OP** where) {
                while (*where && (*where)->type == OP_NULL)
                    *where = (*where)->next;
                if (*where && !(*where)->opt)
                    work.push_back({where, VK_curcop});
            };
            switch (o->type) {
            case OP_NEXTSTATE:
            case OP_DBSTATE:
                VK_curcop = (COP*)o;
                break;
            case OP_CONST:
                if (o->private_ & OPpCONST_STRICT)
                    Vesk_no_bareword_allowed(o);
                break;
            case OP_CONCAT:
                if (o->next && o->next->type == OP_STRINGIFY) {
                    OP* const str = o->next;
                    if (str->private_ & OPpTARGET_MY) {
                        if (o->flags & OPf_STACKED)
                            break;
                        o->targ = str->targ;
                        str->targ = 0;
                        o->private_ |= OPpTARGET_MY;
                    }
                    Vesk_op_null(str);
                }
                break;
            case OP_STUB:
                splice = (o->flags & OPf_WANT) == OPf_WANT_LIST;
                break;
            case OP_NULL:
                if (o->targ == OP_NEXTSTATE || o->targ == OP_DBSTATE)
                    VK_curcop = (COP*)o;
                splice = true;
                break;
            case OP_SCALAR:
            case OP_LINESEQ:
            case OP_SCOPE:
                splice = true;
                break;
            case OP_PADAV:
            case OP_GV:
                S_peep_padav_gv(o);
                break;
            case OP_NOT:
                S_peep_hash_truth(o);
                break;
            case OP_AND: case OP_OR: case OP_DOR:
                later(&cLOGOPx(o)->other);
                S_peep_hash_truth(o);
                break;
            case OP_RANGE:
                ranges.push_back(o);
                later(&cLOGOPx(o)->other);
                break;
            case OP_GREPWHILE: case OP_MAPWHILE:
            case OP_COND_EXPR: case OP_ANDASSIGN: case OP_ORASSIGN:
            case OP_DORASSIGN: case OP_ONCE:
                later(&cLOGOPx(o)->other);
                break;
            case OP_ENTERLOOP:
            case OP_ENTERITER:
                S_peep_loop_body(o);
                if (S_loop_needs_no_frame(o, prev)) {
                    o->ppaddr = Vesk_pp_enterloop_frameless;
                    cLOOPx(o)->lastop->ppaddr = Vesk_pp_leaveloop_frameless;
                    loops.push_back(o);
                }
                later(&cLOOPx(o)->redoop);
                later(&cLOOPx(o)->nextop);
                later(&cLOOPx(o)->lastop);
                break;
            case OP_SUBST:
                later(&cPMOPx(o)->pmreplstart);
                break;
            case OP_SORT:
                S_peep_sort(o);   /* reversed and in-place sorts */
                break;
            case OP_REVERSE:
                S_peep_reverse(o);   /* in-place and reversed iteration */
                break;
            case OP_SASSIGN:
                S_peep_sassign(o);
                break;
            case OP_EXEC:
                S_peep_exec(o);
                break;
            case OP_HELEM:
            case OP_HSLICE:
                S_peep_fields(o);
                break;
            case OP_ANONHASH:
                S_share_anonhash_keys(o);
                break;
            case OP_EXISTS:
                S_share_exists_key(o);
                break;
            default:
                break;
            }
            if (splice && prev && o->next) {
                prev->next = o->next;
                o->opt = 0;
                spliced.push_back(o);
                continue;
            }
            if (splice)
                o->opt = o->type == OP_NULL ? 0 : o->opt;
            for (OP* n : spliced)
                n->next = o;
            spliced.clear();
            prev = o;
            if (o->type != OP_NULL) {
                S_peep_fuse(o, run);
                std::copy_backward(run, run + RUN_WINDOW - 1, run + RUN_WINDOW);
                run[0] = o;
            }
        }
        /* A run may end at an op another path reached first. */
        if (o && o->type != OP_NULL)
            S_peep_fuse(o, run);
        for (OP* n : spliced)
            n->next = o;
        if (work.empty())
            break;
        const pending p = work.back();
        work.pop_back();
        slot = p.where;
        chain_cop = p.cop;
    }
    for (OP* r : ranges)
        Vesk_range_settle(r);
    for (OP* l : loops)
        S_settle_counting_loop(l);
    Vesk_pop_scope();
}

/* ====================================================================== */
/* Stand-ins for grammar builders of other units                          */
/* ====================================================================== */
/* Error counting belongs to the parser; until it is linked this weak
 * stand-in keeps the count. */
VESK_EXTERN_C_BEGIN
/* Each queued compile error counts in the parser state: the context and
 * lvalue routines stop descending once the unit has an error, and the
 * parser ends the unit at its error limit. */
void Vesk_parser_count_error(void) {
    if (VK_parser && VK_parser->error_total < 0xFF)
        VK_parser->error_total++;
}
VESK_EXTERN_C_END

/* ====================================================================== */
/* Packages                                                               */
/* ====================================================================== */
/* `package NAME;` changes the package until the enclosing block ends: the
 * old package and its name go on the save stack. VK_curstname owns one
 * share of its name. */

/* Scope exit: give back the block's package name and put the old one
 * (whose share the save stack held) back. */
static void S_restore_curstname(void* old) {
    if (VK_curstname)
        Vesk_unshare_hek(VK_curstname);
    VK_curstname = (HEK*)old;
}

VESK_EXTERN_C_BEGIN
void Vesk_package(OP* o) {
    SV* const name = cSVOPx_sv(o);
    Vesk_save_hptr(&VK_curstash);
    Vesk_save_destructor_x(S_restore_curstname, VK_curstname);
    STRLEN len = 0;
    const char* const pv = SvPV_const(name, len);
    VK_curstash = Vesk_gv_stashsv(name, GVFETCH_ADD);
    VK_curstname = Vesk_share_hek(pv, SvUTF8(name) ? -(I32)len : (I32)len, VESK_HASH(pv, len));
    VK_hints |= HINT_BLOCK_SCOPE_BIT;
    if (VK_parser) {
        VK_parser->pending_line = (U32)-1;
        VK_parser->expectation = EXPECT_STATEMENT;
    }
    Vesk_op_free(o);
}

/* Hint: strict variables. $VERSION is set even under them. */
static constexpr U32 HINT_STRICT_VARS_BIT = 0x400;

void Vesk_package_version(OP* v) {
    const U32 saved_hints = VK_hints;
    VK_hints &= ~HINT_STRICT_VARS_BIT;
    GV* const gv = Vesk_gv_fetchpv("VERSION", GVFETCH_ADDMULTI, SVt_PV);
    Vesk_sv_setsv_mg(GvSVn(gv), cSVOPx_sv(v));
    VK_hints = saved_hints;
    Vesk_op_free(v);
}
VESK_EXTERN_C_END

/* ====================================================================== */
/* Assignment                                                             */
/* ====================================================================== */
/* Scalar assignment keeps the value first and the target second, so the
 * value is computed before the target is fetched; logical assignments
 * (&&=, ||=, //=) wrap a one-kid sassign whose operands are swapped. A list
 * assignment whose two sides may hold the same variable is marked
 * OPpASSIGN_COMMON, and its run-time body then copies the right side
 * before storing. */

static inline bool S_is_lexical_type(unsigned type) {
    return type == OP_PADSV || type == OP_PADAV || type == OP_PADHV || type == OP_PADANY;
}

static bool S_is_state_pad(const OP* o) {
    return (o->private_ & OPpPAD_STATE) != 0;
}

static bool S_is_list_assignment(const OP* o) {
    if (!o)
        return true;
    if (o->type == OP_NULL && (o->flags & OPf_KIDS))
        o = cUNOPx(o)->first;
    if (o->type == OP_COND_EXPR) {
        const bool t = S_is_list_assignment(cLOGOPx(o)->first->sibling);
        const bool f = S_is_list_assignment(cLOGOPx(o)->first->sibling->sibling);
        if (t && f)
            return true;
        if (t || f)
            S_report("Assignment to both a list and a scalar");
        return false;
    }
    if (o->type == OP_LIST && (o->flags & OPf_WANT) == OPf_WANT_SCALAR &&
        (o->private_ & OPpLVAL_INTRO))
        return false;
    if (o->type == OP_LIST || (o->flags & OPf_PARENS))
        return true;
    switch (o->type) {
    case OP_PADAV: case OP_PADHV: case OP_RV2AV: case OP_RV2HV: case OP_ASLICE: case OP_HSLICE:
        return true;
    default:
        return false;
    }
}

/* Whether the two sides of a list assignment may share a variable, judged
 * from the left side alone: only fresh lexicals cannot be on the right. */
static bool S_aassign_maybe_common(OP* left) {
    static const char state_msg[] =
        "Initialization of state variables in list context currently forbidden";
    const bool is_list = left->type == OP_LIST ||
                         (left->type == OP_NULL && left->targ == OP_LIST);
    if (is_list) {
        bool maybe_common = false;
        for (OP* k = S_first(left); k; k = k->sibling) {
            if (S_is_lexical_type(k->type)) {
                if (!(k->private_ & OPpLVAL_INTRO))
                    maybe_common = true;
                else if (S_is_state_pad(k))
                    S_report(state_msg);
            } else if (k->type != OP_UNDEF && k->type != OP_PUSHMARK) {
                maybe_common = true;
            }
        }
        return maybe_common;
    }
    if ((left->private_ & OPpLVAL_INTRO) && S_is_lexical_type(left->type)) {
        if (S_is_state_pad(left))
            S_report(state_msg);
        return left->type != OP_PADSV;
    }
    return true;
}

/* Walks the assignment in execution order. Each glob and each pad slot may
 * be seen once; a second sighting, or any dangerous op that is not a plain
 * named variable, means the sides may share a value. The marks live in
 * this walk's own tables, not in the globs, so that no other unit's
 * record gains a field. */
static bool S_aassign_common_vars(OP* assign) {
    std::vector<const void*> seen_globs;
    std::vector<PADOFFSET> seen_pads;
    const auto mark = [](auto& seen, auto key) {
        for (const auto& k : seen)
            if (k == key)
                return false;
        seen.push_back(key);
        return true;
    };
    OP* prev = nullptr;
    for (OP* o = Vesk_linklist(assign); o && o != assign; prev = o, o = o->next) {
        if (!(VK_opargs[o->type] & OA_DANGEROUS))
            continue;
        switch (o->type) {
        case OP_GV: {
            GV* const gv = (GV*)cSVOPx_sv(o);
            if (gv == VK_defgv || !mark(seen_globs, (const void*)gv))
                return true;
            break;
        }
        case OP_PADSV: case OP_PADAV: case OP_PADHV: case OP_PADANY:
            if (!mark(seen_pads, o->targ))
                return true;
            break;
        case OP_RV2SV: case OP_RV2AV: case OP_RV2HV: case OP_RV2GV:
            if (!prev || prev->type != OP_GV)
                return true;
            break;
        case OP_PUSHRE: {
            GV* const gv = cPMOPx(o)->pmtargetgv;
            if (gv && (gv == VK_defgv || !mark(seen_globs, (const void*)gv)))
                return true;
            break;
        }
        default:
            return true;
        }
    }
    return false;
}

/* split into a package array fills the array itself: the glob moves from
 * the array's gv op into the pushre, and the split alone remains. */
static OP* S_aassign_split(OP* assign, OP* left, OP* right) {
    OP* const pushre = cLISTOPx(right)->first;
    if (left->type == OP_RV2AV && !(left->private_ & OPpLVAL_INTRO) &&
        !(assign->private_ & OPpASSIGN_COMMON)) {
        OP* const gvop = cUNOPx(left)->first;
        if (gvop->type == OP_GV && !cPMOPx(pushre)->pmtargetgv) {
            cPMOPx(pushre)->pmtargetgv = (GV*)cSVOPx_sv(gvop);
            cSVOPx(gvop)->sv = nullptr;
            cPMOPx(pushre)->pmflags |= PMf_ONCE;
            /* the assignment's right kid is a nulled list: pushmark, split */
            OP* const rlist = cBINOPx(assign)->first;
            OP* const pm = cLISTOPx(rlist)->first;
            OP* const split = pm->sibling;
            pm->sibling = nullptr;
            cLISTOPx(rlist)->last = pm;
            split->sibling = nullptr;
            split->next = pm->next;
            Vesk_op_free(assign);
            split->flags &= ~OPf_WANT;
            return split;
        }
        return assign;
    }
    if (VK_modcount < MODCOUNT_UNLIMITED) {
        OP* const limit = cLISTOPx(right)->last;
        if (limit->type == OP_CONST) {
            SV* const sv = cSVOPx_sv(limit);
            if (sv && SvIOK(sv) && SvIVX(sv) == 0)
                Vesk_sv_setiv(sv, VK_modcount + 1);
        }
    }
    return assign;
}

static OP* S_list_assign(I32 flags, OP* left, OP* right) {
    VK_modcount = 0;
    const bool left_const = left && left->type == OP_CONST;
    VK_eval_start = left_const ? right : nullptr;
    left = Vesk_mod(left, OP_AASSIGN);
    if (VK_eval_start) {
        VK_eval_start = nullptr;
    } else if (left_const) {
        /* the assignment to $[ went into the hints */
        Vesk_op_free(left);
        Vesk_op_free(right);
        return Vesk_newSVOP(OP_CONST, 0, Vesk_newSViv(1));
    }
    OP* const value = Vesk_list(Vesk_force_list(right));
    OP* const targets = Vesk_list(Vesk_force_list(left));
    OP* const o = Vesk_newBINOP(OP_AASSIGN, flags, value, targets);
    o->private_ = (U8)(flags >> 8);
    if (o->type != OP_AASSIGN)
        return o;
    if ((!left || S_aassign_maybe_common(left)) && S_aassign_common_vars(o))
        o->private_ |= OPpASSIGN_COMMON;
    if (right && right->type == OP_SPLIT && (right->flags & OPf_KIDS) &&
        cLISTOPx(right)->first->type == OP_PUSHRE)
        return S_aassign_split(o, left, right);
    return o;
}

VESK_EXTERN_C_BEGIN
OP* Vesk_newASSIGNOP(I32 flags, OP* left, I32 optype, OP* right) {
    /* The target is marked before the value, so that errors come in the
     * order of the source text. */
    if (optype) {
        OP* const target = Vesk_mod(Vesk_scalar(left), optype);
        if (optype == OP_ANDASSIGN || optype == OP_ORASSIGN || optype == OP_DORASSIGN)
            return Vesk_newLOGOP(optype, 0, target,
                                 Vesk_newUNOP(OP_SASSIGN, 0, Vesk_scalar(right)));
        return Vesk_newBINOP(optype, OPf_STACKED, target, Vesk_scalar(right));
    }
    if (S_is_list_assignment(left))
        return S_list_assign(flags, left, right);
    if (!right)
        right = Vesk_newOP(OP_UNDEF, 0);
    if (right->type == OP_READLINE) {
        right->flags |= OPf_STACKED;
        OP* const target = Vesk_mod(Vesk_scalar(left), OP_SASSIGN);
        return Vesk_newBINOP(OP_NULL, flags, target, Vesk_scalar(right));
    }
    VK_eval_start = right;
    OP* const target = Vesk_mod(Vesk_scalar(left), OP_SASSIGN);
    OP* const o = Vesk_newBINOP(OP_SASSIGN, flags, Vesk_scalar(right), target);
    if (VK_eval_start) {
        VK_eval_start = nullptr;
        return o;
    }
    Vesk_ck_warner_d(WARN_DEPRECATED_CAT, "Use of assignment to $[ is deprecated");
    Vesk_op_free(o);
    OP* const k = Vesk_newSVOP(OP_CONST, 0, Vesk_newSViv(Vesk_cop_arybase_get(&VK_compiling)));
    k->private_ |= OPpCONST_ARYBASE;
    return k;
}
VESK_EXTERN_C_END

/* ====================================================================== */
/* Finishing operators (constant folding)                                 */
/* ====================================================================== */
/* Hints: integer arithmetic; locale. */
static constexpr U32 HINT_INTEGER_BIT = 0x1;
static constexpr U32 HINT_LOCALE_BIT = 0x4;

/* A fold attempt ends here when the op dies or warns: back to the catch
 * frame of the attempt, which abandons the fold. */
static void S_fold_died(const char* msg, STRLEN len, bool utf8) {
    (void)msg;
    (void)len;
    (void)utf8;
    Vesk_jmpenv_jump(JMPENV_CAUGHT);
}

/* Whether every operand below `o` is a constant. */
static bool S_operands_constant(OP* o) {
    for (OP* k = LINKLIST(o); k && k != o; k = k->next) {
        switch (k->type) {
        case OP_CONST:
            if (k->private_ & OPpCONST_BARE)
                return false;
            break;
        case OP_LIST:
        case OP_SCALAR:
        case OP_NULL:
        case OP_PUSHMARK:
            break;
        default:
            return false;
        }
    }
    return true;
}

/* Run a foldable op over constant operands once, under a private catch
 * frame with every warning fatal; its value replaces it. Whatever dies or
 * warns leaves the op in the tree, to die or warn again when it runs. */
static OP* S_fold_run(OP* o) {
    if (!VK_runops || !VK_stack_base || !S_operands_constant(o))
        return o;
    OP* const start = LINKLIST(o);
    OP* const oldnext = o->next;
    o->next = nullptr;
    OP* const oldop = VK_op;
    COP* const oldcop = VK_curcop;
    SV* const oldwarnhook = VK_warnhook;
    SV* const olddiehook = VK_diehook;
    auto const olddie = VK_mess_seams.die_where;
    const SSize_t oldsp = VK_stack_sp - VK_stack_base;
    const SSize_t oldmark = VK_markstack_ptr - VK_markstack;
    const I32 oldscope = VK_scopestack_ix;
    const I32 oldsave = VK_savestack_ix;
    COP cop = VK_compiling;
    VK_curcop = &cop;
    VK_warnhook = VK_warnhook_fatal;
    VK_diehook = nullptr;
    VK_mess_seams.die_where = S_fold_died;
    SV* sv = nullptr;
    int ret;
    JMPENV_PUSH(env, ret);
    if (ret == JMPENV_FIRST_PASS) {
        VK_op = start;
        VK_runops();
        if (VK_stack_sp > VK_stack_base + oldsp)
            sv = *VK_stack_sp--;
    }
    JMPENV_CATCH(env, ret);
    JMPENV_POP(env);
    VK_mess_seams.die_where = olddie;
    VK_warnhook = oldwarnhook;
    VK_diehook = olddiehook;
    VK_curcop = &VK_compiling;
    (void)oldcop;
    /* An exit while folding (out of memory) has unwound every stack
     * already: it goes on to the frame that waits for it. */
    if (ret == JMPENV_EXIT)
        JMPENV_JUMP(JMPENV_EXIT);
    VK_op = oldop;
    VK_stack_sp = VK_stack_base + oldsp;
    VK_markstack_ptr = VK_markstack + oldmark;
    if (VK_savestack_ix > oldsave)
        Vesk_leave_scope(oldsave);
    VK_scopestack_ix = oldscope;
    if (ret != JMPENV_FIRST_PASS || !sv) {
        o->next = oldnext;
        return o;
    }
    if (o->targ && sv == PAD_SV(o->targ)) {
        Vesk_pad_swipe(o->targ, false);
    } else {
        SvREFCNT_inc(sv);
        SvFLAGS(sv) &= ~SVs_TEMP;
    }
    Vesk_op_free(o);
    return Vesk_newSVOP(OP_CONST, 0, sv);
}

/* Every operator a constructor builds ends here: scalar context, a pad
 * target, the integer twin under `use integer`. Running a foldable op at
 * compile time needs a private eval frame to catch what it dies of; until
 * the eval machinery is linked the op is finished but left unfolded, so it
 * computes the same value at run time. */
OP* Vesk_fold_constants(OP* o) {
    I32 type = o->type;
    if (VK_opargs[type] & OA_RETSCALAR)
        Vesk_scalar(o);
    if ((VK_opargs[type] & OA_TARGET) && !o->targ)
        o->targ = Vesk_pad_alloc(type, SVs_PADTMP);
    if ((VK_opargs[type] & OA_OTHERINT) && (VK_hints & HINT_INTEGER_BIT) &&
        !(type == OP_NEGATE && (o->flags & OPf_KIDS) && cUNOPx(o)->first->type == OP_CONST &&
          (cUNOPx(o)->first->private_ & OPpCONST_BARE))) {
        type++;
        o->type = (U16)type;
        o->ppaddr = VK_ppaddr[type];
    }
    if (!(VK_opargs[type] & OA_FOLDCONST))
        return o;
    switch (type) {
    case OP_NEGATE:
        if (o->flags & OPf_KIDS)
            cUNOPx(o)->first->private_ &= (U8)~OPpCONST_STRICT;
        break;
    case OP_SLT: case OP_SGT: case OP_SLE: case OP_SGE: case OP_SCMP:
    case OP_UCFIRST: case OP_LCFIRST: case OP_UC: case OP_LC:
        if (VK_hints & HINT_LOCALE_BIT)
            return o;
        break;
    default:
        break;
    }
    if (S_parse_failed())
        return o;
    return S_fold_run(o);
}

/* ====================================================================== */
/* Pattern ops                                                            */
/* ====================================================================== */
/* A pattern op is compiled here when its pattern is a constant; otherwise
 * a `regcomp` op (a kid of the pattern op, with the pattern expression as
 * its own kid) compiles it each time it runs, before the pattern op. A
 * substitution's replacement is either a constant kid (PMf_CONST: its
 * value is on the stack when `subst` runs) or a `substcont` chain reached
 * through pmreplroot/pmreplstart, which `subst` runs once per match. */
VESK_EXTERN_C_BEGIN
/* The transliteration tables belong to their own section; until it is
 * linked a `tr` op dies naming it. */
VK_EXPORT OP* Vesk_pmtrans(OP* o, OP* expr, OP* repl);
VESK_EXTERN_C_END

/* Hints: pattern results taint; patterns may contain code blocks. */
static constexpr U32 HINT_RE_TAINT_BIT = 0x100000;
static constexpr U32 HINT_RE_EVAL_BIT = 0x200000;
/* Warning category of pattern modifiers. */
static constexpr U32 WARN_REGEXP_CAT = 20;
/* The magic that lists a package's match-once ops (for `reset`). */
static constexpr int MAGIC_MATCH_ONCE_LIST = ':';

/* A match-once (?PATTERN?) op joins the list of its package, which
 * `reset` re-arms; the op records the package so that freeing it can
 * leave the list again. */
static void S_register_match_once(PMOP* pm) {
    HV* const stash = VK_curstash;
    if (!stash)
        return;
    MAGIC* mg = SvMAGICAL(stash) ? Vesk_mg_find((SV*)stash, MAGIC_MATCH_ONCE_LIST) : nullptr;
    if (!mg)
        mg = Vesk_sv_magicext((SV*)stash, nullptr, MAGIC_MATCH_ONCE_LIST, nullptr, nullptr, 0);
    const size_t have = mg->mg_ptr ? (size_t)mg->mg_len : 0;
    if (have > (size_t)I32_MAX - sizeof(PMOP*))
        Vesk_croak("%s", "panic: memory wrap");
    PMOP** list = (PMOP**)Vesk_safesysrealloc(mg->mg_ptr, have + sizeof(PMOP*));
    list[have / sizeof(PMOP*)] = pm;
    mg->mg_ptr = (char*)list;
    mg->mg_len = (I32)(have + sizeof(PMOP*));
    pm->pmstash = stash;
}

OP* Vesk_newPMOP(I32 type, I32 flags) {
    PMOP* pm = S_alloc_op<PMOP>(type);
    pm->flags = (U8)flags;
    pm->private_ = (U8)(flags >> 8);
    if (VK_hints & HINT_RE_TAINT_BIT)
        pm->pmflags |= PMf_RETAINT;
    if (VK_hints & HINT_LOCALE_BIT)
        pm->pmflags |= PMf_LOCALE;
    return S_mask_and_check((OP*)pm);
}

/* Whether a replacement expression gives the same value for every match:
 * it reads no match variable and calls nothing. Sets *has_vars when it
 * reads any variable at all. */
static bool S_repl_is_constant(OP* repl, bool* has_vars) {
    /* The walk takes in the root itself: a lone variable is a variable. */
    OP* lastop = nullptr;
    for (OP* curop = LINKLIST(repl);; curop = LINKLIST(curop)) {
        const unsigned t = curop->type;
        if (t == OP_SCOPE || t == OP_LEAVE || (VK_opargs[t] & OA_DANGEROUS)) {
            if (t == OP_GV) {
                *has_vars = true;
                GV* const gv = (GV*)cSVOPx(curop)->sv;
                const char c = GvNAMELEN(gv) ? GvNAME(gv)[0] : '\0';
                if (c && strchr("&`'123456789+-\016\022", c))
                    return false;
            } else if (t == OP_RV2CV) {
                return false;
            } else if (t == OP_RV2SV || t == OP_RV2AV || t == OP_RV2HV || t == OP_RV2GV) {
                if (lastop && lastop->type != OP_GV)
                    return false;
            } else if (t == OP_PADSV || t == OP_PADAV || t == OP_PADHV || t == OP_PADANY) {
                *has_vars = true;
            } else if (t != OP_PUSHRE) {
                return false;
            }
        }
        if (curop == repl)
            return true;
        lastop = curop;
    }
}

/* The run-time compile chain: `regcomp` over the pattern expression,
 * wrapped in `regcreset` (or `regcmaybe`) so that the state of code
 * blocks and taint is reset before the parts are evaluated. */
static void S_runtime_pattern(PMOP* pm, OP* expr, bool is_list) {
    const bool re_eval = (VK_hints & HINT_RE_EVAL_BIT) != 0;
    const bool wrapped = (pm->pmflags & PMf_KEEP) || !re_eval;
    if (wrapped)
        expr = Vesk_newUNOP(re_eval ? OP_REGCMAYBE : OP_REGCRESET, 0, expr);
    LOGOP* rcop = S_alloc_op<LOGOP>(OP_REGCOMP);
    rcop->first = Vesk_scalar(expr);
    rcop->flags = (U8)(OPf_KIDS | (re_eval ? OPf_SPECIAL : 0) | (is_list ? OPf_STACKED : 0));
    rcop->private_ = 1;
    rcop->other = (OP*)pm;
    if (is_list) {
        rcop->targ = Vesk_pad_alloc(OP_REGCOMP, SVs_PADTMP);
    }
    /* An interpolated value may be a compiled pattern holding code. */
    VK_cv_has_eval = true;
    if (wrapped) {
        /* The wrapper runs first, then the expression, then regcomp. */
        LINKLIST(expr);
        rcop->next = expr;
        cUNOPx(expr)->first->next = (OP*)rcop;
    } else {
        rcop->next = LINKLIST(expr);
        expr->next = (OP*)rcop;
    }
    Vesk_prepend_elem(pm->type, Vesk_scalar((OP*)rcop), (OP*)pm);
}

/* A constant pattern is compiled once, now. */
/* The ops of a pattern construct whose compilation may die. */
struct failed_pattern_ops {
    OP* pattern_op;
    OP* expr;
    OP* repl;
};

static void S_free_failed_pattern_ops(void* p) {
    failed_pattern_ops* const ops = (failed_pattern_ops*)p;
    Vesk_op_free(ops->repl);
    Vesk_op_free(ops->expr);
    Vesk_op_free(ops->pattern_op);
}

static void S_constant_pattern(PMOP* pm, OP* expr) {
    U32 flags = pm->pmflags & RXf_PMf_COMPILETIME;
    if (pm->flags & OPf_SPECIAL)
        flags |= RXf_SPLIT;
    SV* pat = cSVOPx(expr)->sv;
    if (SvUTF8(pat) && IN_BYTES) {
        STRLEN len;
        const char* const p = SvPV(pat, len);
        pat = Vesk_sv_2mortal(Vesk_newSVpvn(p, len));
    }
    /* The op keeps no pattern until compiling succeeded: an error leaves
     * nothing half built behind. */
    pm->pmregexp = Vesk_pregcomp(pat, flags);
    Vesk_op_free(expr);
}

OP* Vesk_pmruntime(OP* o, OP* expr, bool isreg) {
    PMOP* const pm = cPMOPx(o);
    OP* repl = nullptr;
    if ((o->type == OP_SUBST || o->type == OP_TRANS) && expr && (expr->flags & OPf_KIDS)) {
        /* The replacement is the last element of the list. */
        repl = cLISTOPx(expr)->last;
        OP* kid = cLISTOPx(expr)->first;
        while (kid->sibling != repl)
            kid = kid->sibling;
        kid->sibling = nullptr;
        cLISTOPx(expr)->last = kid;
    }
    if (isreg && expr->type == OP_LIST && cLISTOPx(expr)->first->sibling &&
        cLISTOPx(expr)->first->sibling == cLISTOPx(expr)->last) {
        OP* const list = expr;
        expr = cLISTOPx(list)->first->sibling;
        cLISTOPx(list)->first->sibling = nullptr;
        cLISTOPx(list)->last = cLISTOPx(list)->first;
        Vesk_op_free(list);
    }
    if (o->type == OP_TRANS) {
        return Vesk_pmtrans(o, expr, repl);
    }
    bool is_list = false;
    if (isreg && expr->type == OP_LIST) {
        Vesk_op_null(expr);
        is_list = true;
    }
    VK_hints |= HINT_BLOCK_SCOPE_BIT;
    if (expr->type == OP_CONST) {
        /* A constant pattern that does not compile ends the compilation:
         * the construct's ops, which the parser has handed over to this
         * call, are freed on the way out. */
        failed_pattern_ops pending = {o, expr, repl};
        ENTER;
        Vesk_save_destructor_x(S_free_failed_pattern_ops, &pending);
        S_constant_pattern(pm, expr);
        pending = {};
        LEAVE;
    } else {
        S_runtime_pattern(pm, expr, is_list);
    }
    /* Registered once the pattern exists, so that `reset` never meets the
     * op of a pattern that failed. */
    if (pm->pmflags & PMf_ONCE)
        S_register_match_once(pm);

    if (repl) {
        bool konst = false;
        bool has_vars = false;
        if (pm->pmflags & PMf_EVAL) {
            /* Code in the replacement reports the construct's last line. */
            if (VK_parser && CopLINE(VK_curcop) < (U32)VK_parser->string_end_line)
                CopLINE_set(VK_curcop, (U32)VK_parser->string_end_line);
        } else if (repl->type == OP_CONST) {
            konst = true;
        } else {
            konst = S_repl_is_constant(repl, &has_vars);
        }
        if (konst && !(has_vars && (!pm->pmregexp ||
                                    (RX_BODY(pm->pmregexp)->extflags & RXf_EVAL_SEEN)))) {
            pm->pmflags |= PMf_CONST;
            Vesk_prepend_elem(o->type, Vesk_scalar(repl), o);
        } else {
            if (konst && !pm->pmregexp)
                pm->pmflags |= PMf_MAYBE_CONST;
            LOGOP* rcop = S_alloc_op<LOGOP>(OP_SUBSTCONT);
            rcop->first = Vesk_scalar(repl);
            rcop->flags = OPf_KIDS;
            rcop->private_ = 1;
            rcop->other = o;
            rcop->next = LINKLIST(repl);
            repl->next = (OP*)rcop;
            pm->pmreplroot = Vesk_scalar((OP*)rcop);
            pm->pmreplstart = LINKLIST((OP*)rcop);
            rcop->next = nullptr;
        }
    }
    return o;
}

OP* Vesk_ck_match(OP* o) {
    if (o->type != OP_QR && VK_compcv) {
        const PADOFFSET off = Vesk_pad_findmy("$_", 2, 0);
        if (off != NOT_IN_PAD && !SvPAD_OUR(AvARRAY(VK_comppad_name)[off])) {
            o->targ = off;
            o->private_ |= OPpTARGET_MY;
        }
    }
    if (o->type == OP_MATCH || o->type == OP_QR)
        o->private_ |= OPpRUNTIME;
    return o;
}

/* split PATTERN, STRING, LIMIT: the pattern becomes a `pushre` op, the
 * string defaults to $_ and the limit to 0. */
OP* Vesk_ck_split(OP* o) {
    if (o->flags & OPf_STACKED)
        return S_no_fh_allowed(o);
    OP* kid = cLISTOPx(o)->first;
    if (kid->type != OP_NULL)
        Vesk_croak("panic: ck_split");
    kid = kid->sibling;
    Vesk_op_free(cLISTOPx(o)->first);
    cLISTOPx(o)->first = kid;
    if (!kid) {
        kid = Vesk_newSVOP(OP_CONST, 0, Vesk_newSVpvn(" ", 1));
        cLISTOPx(o)->first = cLISTOPx(o)->last = kid;
    }
    if (kid->type != OP_MATCH || (kid->flags & OPf_STACKED)) {
        OP* const sibl = kid->sibling;
        const bool only = cLISTOPx(o)->last == kid;
        /* The split op lets go of the pattern while it compiles: one that
         * does not compile is freed with its ops. */
        kid->sibling = nullptr;
        cLISTOPx(o)->first = sibl;
        if (only)
            cLISTOPx(o)->last = sibl;
        kid = Vesk_pmruntime(Vesk_newPMOP(OP_MATCH, OPf_SPECIAL), kid, false);
        if (only)
            cLISTOPx(o)->last = kid;
        kid->sibling = sibl;
        cLISTOPx(o)->first = kid;
    }
    kid->type = OP_PUSHRE;
    kid->ppaddr = VK_ppaddr[OP_PUSHRE];
    Vesk_scalar(kid);
    if ((cPMOPx(kid)->pmflags & PMf_GLOBAL) && Vesk_ckwarn(WARN_REGEXP_CAT))
        Vesk_warner(WARN_REGEXP_CAT, "Use of /g modifier is meaningless in split");
    if (!kid->sibling)
        Vesk_append_elem(OP_SPLIT, o, Vesk_newDEFSVOP());
    kid = kid->sibling;
    Vesk_scalar(kid);
    if (!kid->sibling)
        Vesk_append_elem(OP_SPLIT, o, Vesk_newSVOP(OP_CONST, 0, Vesk_newSViv(0)));
    kid = kid->sibling;
    Vesk_scalar(kid);
    if (kid->sibling)
        return S_too_many_arguments(o, OP_DESC(o));
    return o;
}



/* ====================================================================== */
/* Transliteration tables                                                 */
/* ====================================================================== */
/* A transliteration op carries its table: without UTF-8 lists a byte
 * table of 16-bit entries in the op's `pv` (the replacement, -1 for a byte
 * not searched, -2 for a deleted byte; a complement without /d keeps the
 * replacements left over for characters above 255 after entry 256); with a
 * UTF-8 list a character map (swash) in the op's `sv`, whose results below
 * NONE are replacements, NONE means "not searched" and NONE+1 "searched,
 * no replacement of its own" (deleted, or FINAL). Both lists arrive with a
 * range a-z written as a, the byte 0xFF, z: in the byte form the lexer has
 * already expanded them. */
static constexpr U32 TR_WARN_UTF8_CAT = 44;
/* The marker between the ends of a range in a UTF-8 list: never a lead
 * byte of a character a list can hold. */
static constexpr U8 TR_RANGE_MARK = 0xFF;
/* A complemented list reaches the top of the extended character space. */
static constexpr UV TR_TOP_CHAR = 0x7FFFFFFF;
/* The replacement position once the replacement list has run out. */
static constexpr UV TR_R_DONE = 0xFFFFFFFF;
/* The extra byte-table entries: the count, then the leftovers. */
static constexpr size_t TR_EXTRA_COUNT = 256;
static constexpr size_t TR_EXTRA_FIRST = 257;
static constexpr short TR_ENTRY_NONE = -1;
static constexpr short TR_ENTRY_DELETE = -2;
static constexpr U32 TR_UTF8_LENIENT = UTF8_OK_ANY;
/* Entries of the byte table, one per byte value. */
static constexpr unsigned TRANS_TABLE_ENTRIES = 256;

/* The string of one list's const op; the op may be missing or not be a
 * constant after an earlier syntax error, and then the list is empty. */
static const U8* S_trans_list(OP* k, STRLEN* len, bool* utf8) {
    if (k && k->type == OP_CONST && cSVOPx(k)->sv) {
        SV* const sv = cSVOPx(k)->sv;
        const char* const pv = SvPV(sv, *len);
        *utf8 = SvUTF8(sv) != 0;
        return (const U8*)pv;
    }
    *len = 0;
    *utf8 = false;
    return (const U8*)"";
}

/* One range of a UTF-8 list: its first character and, after a range
 * mark, its last. */
static const U8* S_trans_range(const U8* s, const U8* e, U32 flags, UV* first, UV* last) {
    STRLEN ulen = 0;
    *first = Vesk_utf8n_to_uvuni(s, (STRLEN)(e - s), &ulen, flags);
    s += ulen ? ulen : 1;
    if (s < e && *s == TR_RANGE_MARK) {
        s++;
        *last = Vesk_utf8n_to_uvuni(s, (STRLEN)(e - s), &ulen, flags);
        s += ulen ? ulen : 1;
    } else {
        *last = *first;
    }
    return s;
}

/* Orders (first, last) pairs of code points: by first, then by last. */
static int S_uvcompare(const void* a, const void* b) {
    const UV* const x = (const UV*)a;
    const UV* const y = (const UV*)b;
    if (x[0] != y[0])
        return x[0] < y[0] ? -1 : 1;
    if (x[1] != y[1])
        return x[1] < y[1] ? -1 : 1;
    return 0;
}

/* The gaps of a list: every character from 0 to the top that the list
 * does not name, as a new UTF-8 list of ranges. */
static SV* S_trans_complement(const U8* t, const U8* tend, U32 flags) {
    std::vector<UV> cp;
    cp.reserve(2 * (size_t)(tend - t));
    while (t < tend) {
        UV first, last;
        t = S_trans_range(t, tend, flags, &first, &last);
        cp.push_back(first);
        cp.push_back(last);
    }
    const size_t n = cp.size() / 2;
    if (n)
        std::qsort(cp.data(), n, 2 * sizeof(UV), S_uvcompare);
    SV* const out = Vesk_newSVpvs("");
    U8 buf[UTF8_MAXBYTES + 1];
    UV nextmin = 0;
    for (size_t j = 0; j < n; j++) {
        const UV val = cp[2 * j];
        if (val > nextmin) {
            U8* d = Vesk_uvuni_to_utf8_flags(buf, nextmin, 0);
            Vesk_sv_catpvn_nomg(out, (const char*)buf, (STRLEN)(d - buf));
            if (val - nextmin > 1) {
                const char mark = (char)TR_RANGE_MARK;
                Vesk_sv_catpvn_nomg(out, &mark, 1);
                d = Vesk_uvuni_to_utf8_flags(buf, val - 1, 0);
                Vesk_sv_catpvn_nomg(out, (const char*)buf, (STRLEN)(d - buf));
            }
        }
        if (cp[2 * j + 1] >= nextmin)
            nextmin = cp[2 * j + 1] + 1;
    }
    U8* d = Vesk_uvuni_to_utf8_flags(buf, nextmin, 0);
    Vesk_sv_catpvn_nomg(out, (const char*)buf, (STRLEN)(d - buf));
    const char mark = (char)TR_RANGE_MARK;
    Vesk_sv_catpvn_nomg(out, &mark, 1);
    d = Vesk_uvuni_to_utf8_flags(buf, TR_TOP_CHAR, UNI_OK_SUPER);
    Vesk_sv_catpvn_nomg(out, (const char*)buf, (STRLEN)(d - buf));
    return out;
}

/* One line of the map: search characters first..last go to repl upwards,
 * or have no replacement of their own (has_repl false). */
namespace {
struct trans_line {
    UV first, last, repl;
    bool has_repl;
};
}  // namespace

/* Orders disjoint map lines by their first character. */
static int S_trans_line_cmp(const void* a, const void* b) {
    const UV x = ((const trans_line*)a)->first, y = ((const trans_line*)b)->first;
    return x < y ? -1 : x > y ? 1 : 0;
}

/* The map's lines as the swash loader reads them: in ascending order of
 * their first character (the loader stops at the first line past the
 * block it fills), a character claimed by an earlier line keeps that
 * line's replacement (the first occurrence in the search list wins), and
 * a line without replacement maps to NONE+1. */
static SV* S_trans_maptext(const std::vector<trans_line>& lines, UV none) {
    std::vector<trans_line> kept;
    std::vector<trans_line> claimed; /* ascending, disjoint, not adjacent */
    for (const trans_line& l : lines) {
        auto emit = [&](UV lo, UV hi) {
            kept.push_back({lo, hi, l.has_repl ? l.repl + (lo - l.first) : 0, l.has_repl});
        };
        UV lo = l.first;
        bool covered = false;
        for (const trans_line& c : claimed) {
            if (c.last < lo)
                continue;
            if (c.first > l.last)
                break;
            if (c.first > lo)
                emit(lo, c.first - 1);
            if (c.last >= l.last) {
                covered = true;
                break;
            }
            lo = c.last + 1;
        }
        if (!covered)
            emit(lo, l.last);
        /* claim the line, merging the claims it touches */
        std::vector<trans_line> merged;
        trans_line span = {l.first, l.last, 0, false};
        bool placed = false;
        for (const trans_line& c : claimed) {
            if (c.last + 1 < span.first) {
                merged.push_back(c);
            } else if (c.first > span.last + 1) {
                if (!placed)
                    merged.push_back(span);
                placed = true;
                merged.push_back(c);
            } else {
                span.first = c.first < span.first ? c.first : span.first;
                span.last = c.last > span.last ? c.last : span.last;
            }
        }
        if (!placed)
            merged.push_back(span);
        claimed.swap(merged);
    }
    if (!kept.empty())
        std::qsort(kept.data(), kept.size(), sizeof(trans_line), S_trans_line_cmp);
    SV* const text = Vesk_newSVpvs("# comment\n");
    for (const trans_line& l : kept) {
        const UV to = l.has_repl ? l.repl : none + 1;
        if (l.last > l.first)
            Vesk_sv_catpvf(text, "%04lx\t%04lx\t%04lx\n", (unsigned long)l.first,
                           (unsigned long)l.last, (unsigned long)to);
        else
            Vesk_sv_catpvf(text, "%04lx\t\t%04lx\n", (unsigned long)l.first, (unsigned long)to);
    }
    return text;
}

/* The character map of a transliteration with a UTF-8 list. */
static void S_pmtrans_utf8(OP* o, const U8* t, STRLEN tlen, bool tutf, const U8* r, STRLEN rlen,
                           bool rutf) {
    const bool complement = o->private_ & OPpTRANS_COMPLEMENT;
    const bool squash = o->private_ & OPpTRANS_SQUASH;
    const bool del = o->private_ & OPpTRANS_DELETE;
    const U32 flags = Vesk_ckwarn(TR_WARN_UTF8_CAT) ? 0 : TR_UTF8_LENIENT;
    U8* tconv = nullptr;
    U8* rconv = nullptr;
    if (!tutf) {
        tconv = Vesk_bytes_to_utf8(t, &tlen);
        t = tconv;
    }
    if (!rutf && rlen) {
        rconv = Vesk_bytes_to_utf8(r, &rlen);
        r = rconv;
    }
    SV* transv = nullptr;
    if (complement) {
        transv = S_trans_complement(t, t + tlen, flags);
        t = (const U8*)SvPVX(transv);
        tlen = SvCUR(transv);
    } else if (!rlen && !del) {
        r = t;
        rlen = tlen;
    }
    if (!squash && ((!rlen && !del) || t == r || (tlen == rlen && memcmp(t, r, tlen) == 0)))
        o->private_ |= OPpTRANS_IDENTICAL;

    const U8* const tend = t + tlen;
    const U8* const rend = r + rlen;
    std::vector<trans_line> lines;
    UV tfirst = 1, tlast = 0, rfirst = 1, rlast = 0;
    UV max = 0, final = 0;
    bool havefinal = false, grows = false;
    while (t < tend || tfirst <= tlast) {
        if (tfirst > tlast)
            t = S_trans_range(t, tend, flags, &tfirst, &tlast);
        if (rfirst > rlast) {
            if (r < rend) {
                r = S_trans_range(r, rend, flags, &rfirst, &rlast);
            } else {
                if (!havefinal) {
                    havefinal = true;
                    final = rlast;
                }
                rfirst = rlast = TR_R_DONE;
            }
        }
        const UV tdiff = tlast - tfirst;
        UV diff;
        if (rfirst == TR_R_DONE) {
            diff = tdiff;
            lines.push_back({tfirst, tlast, 0, false});
            /* these characters take FINAL, which may be longer than the
             * shortest of them */
            if (!grows && !del && rlen)
                grows = UNISKIP(tfirst) < UNISKIP(final);
        } else {
            const UV rdiff = rlast - rfirst;
            diff = tdiff <= rdiff ? tdiff : rdiff;
            lines.push_back({tfirst, tfirst + diff, rfirst, true});
            if (rfirst + diff > max)
                max = rfirst + diff;
            if (!grows)
                grows = tfirst < rfirst && UNISKIP(tfirst) < UNISKIP(rfirst + diff);
            rfirst += diff + 1;
        }
        if (tlast == UV_MAX && diff == tdiff)
            break; /* the last range reached the top: nothing follows it */
        tfirst += diff + 1;
    }
    const UV none = max + 1;
    const UV largest = del ? max + 2 : max + 1;
    const I32 bits = largest > 0xFFFF ? 32 : largest > 0xFF ? 16 : 8;
    SV* const listsv = S_trans_maptext(lines, none);
    Vesk_safesysfree(cPVOPx(o)->pv);
    cPVOPx(o)->pv = nullptr;
    SV* const swash = Vesk_swash_init("utf8", "", listsv, bits, (I32)none);
    cSVOPx(o)->sv = swash;
    SvREFCNT_dec(listsv);
    SvREFCNT_dec(transv);
    if (!del && havefinal && rlen)
        (void)hv_store((HV*)SvRV(swash), "FINAL", 5, Vesk_newSVuv(final), 0);
    if (grows)
        o->private_ |= OPpTRANS_GROWS;
    Safefree(tconv);
    Safefree(rconv);
}

/* The byte table of a transliteration whose lists are bytes. */
static void S_pmtrans_bytes(OP* o, const U8* t, STRLEN tlen, const U8* r, STRLEN rlen) {
    const bool complement = o->private_ & OPpTRANS_COMPLEMENT;
    const bool squash = o->private_ & OPpTRANS_SQUASH;
    const bool del = o->private_ & OPpTRANS_DELETE;
    short* tbl = (short*)cPVOPx(o)->pv;
    bool grows = false;
    if (complement) {
        memset(tbl, 0, TRANS_TABLE_ENTRIES * sizeof(short));
        for (STRLEN i = 0; i < tlen; i++)
            tbl[t[i]] = TR_ENTRY_NONE;
        STRLEN j = 0;
        for (unsigned i = 0; i < TRANS_TABLE_ENTRIES; i++) {
            if (tbl[i])
                continue;
            if (j >= rlen) {
                tbl[i] = del ? TR_ENTRY_DELETE : rlen ? (short)r[rlen - 1] : (short)i;
            } else {
                if (i < 128 && r[j] >= 128)
                    grows = true;
                tbl[i] = (short)r[j++];
            }
        }
        if (!del) {
            if (!rlen) {
                j = 0;
                if (!squash)
                    o->private_ |= OPpTRANS_IDENTICAL;
            } else if (j >= rlen) {
                j = rlen - 1;
            } else {
                tbl = (short*)Vesk_safesysrealloc(
                    tbl, Vesk_mem_size(TR_EXTRA_FIRST + rlen - j, sizeof(short)));
                cPVOPx(o)->pv = (char*)tbl;
            }
            tbl[TR_EXTRA_COUNT] = (short)(rlen - j);
            for (STRLEN i = 0; i < rlen - j; i++)
                tbl[TR_EXTRA_FIRST + i] = (short)r[j + i];
        }
    } else {
        if (!rlen && !del) {
            r = t;
            rlen = tlen;
            if (!squash)
                o->private_ |= OPpTRANS_IDENTICAL;
        } else if (!squash && rlen == tlen && memcmp(t, r, tlen) == 0) {
            o->private_ |= OPpTRANS_IDENTICAL;
        }
        for (unsigned i = 0; i < TRANS_TABLE_ENTRIES; i++)
            tbl[i] = TR_ENTRY_NONE;
        for (STRLEN i = 0, j = 0; i < tlen; i++, j++) {
            if (j >= rlen) {
                if (del) {
                    if (tbl[t[i]] == TR_ENTRY_NONE)
                        tbl[t[i]] = TR_ENTRY_DELETE;
                    continue;
                }
                j = rlen - 1;
            }
            if (tbl[t[i]] == TR_ENTRY_NONE) {
                if (t[i] < 128 && r[j] >= 128)
                    grows = true;
                tbl[t[i]] = (short)r[j];
            }
        }
    }
    if (del && rlen == tlen)
        Vesk_ck_warner(WARN_MISC_CAT, "Useless use of /d modifier in transliteration operator");
    else if (rlen > tlen)
        Vesk_ck_warner(WARN_MISC_CAT, "Replacement list is longer than search list");
    if (grows)
        o->private_ |= OPpTRANS_GROWS;
}

VESK_EXTERN_C_BEGIN
/* Builds the table of a transliteration op from its search list `expr`
 * and replacement list `repl` (both const ops, freed here); the op's
 * private byte already holds the c, d and s modifiers. */
OP* Vesk_pmtrans(OP* o, OP* expr, OP* repl) {
    STRLEN tlen, rlen;
    bool tutf, rutf;
    const U8* const t = S_trans_list(expr, &tlen, &tutf);
    const U8* const r = S_trans_list(repl, &rlen, &rutf);
    VK_hints |= HINT_BLOCK_SCOPE_BIT;
    if (tutf)
        o->private_ |= OPpTRANS_FROM_UTF;
    if (rutf)
        o->private_ |= OPpTRANS_TO_UTF;
    if (o->private_ & (OPpTRANS_FROM_UTF | OPpTRANS_TO_UTF))
        S_pmtrans_utf8(o, t, tlen, tutf, r, rlen, rutf);
    else
        S_pmtrans_bytes(o, t, tlen, r, rlen);
    if (expr)
        Vesk_op_free(expr);
    if (repl)
        Vesk_op_free(repl);
    return o;
}
VESK_EXTERN_C_END


/* ====================================================================== */
/* Check routines of line input and loops                                 */
/* ====================================================================== */
/* `<>` with no handle reads ARGV; `eof()` with empty parentheses tests
 * the ARGV walk and is marked OPf_SPECIAL. */
OP* Vesk_ck_readline(OP* o) {
    if (o->flags & OPf_KIDS)
        return o;
    OP* const newop = Vesk_newUNOP(OP_READLINE, 0, Vesk_newGVOP(OP_GV, 0, VK_argvgv));
    Vesk_op_free(o);
    return newop;
}

OP* Vesk_ck_eof(OP* o) {
    if (!(o->flags & OPf_KIDS))
        return o;
    if (cUNOPx(o)->first->type == OP_STUB) {
        const I32 type = o->type;
        Vesk_op_free(o);
        o = Vesk_newUNOP(type, OPf_SPECIAL, Vesk_newGVOP(OP_GV, 0, VK_argvgv));
    }
    return Vesk_ck_fun(o);
}

OP* Vesk_ck_exit(OP* o) {
    return Vesk_ck_fun(o);
}

/* ====================================================================== */
/* Check routines of variables, arithmetic and elements                   */
/* ====================================================================== */
/* Check routines of the reference, definedness and element ops: they run
 * as each op is built and may replace it (a reference to one scalar
 * becomes `srefgen`), mark its operands, or reject an operand that the op
 * cannot work on. Each takes the op it is given and returns the op that
 * stands in its place. */
VESK_EXTERN_C_BEGIN

/* Warning categories: deprecated constructs; syntax oddities. */
static constexpr U32 WARN_CK_DEPRECATED = 2;
static constexpr U32 WARN_CK_SYNTAX = 28;
/* Private bits of delete and exists. */
static constexpr U8 OPpSLICE_BIT = 64;
static constexpr U8 OPpEXISTS_SUB_BIT = 64;

OP* Vesk_ck_spair(OP* o) {
    if (o->flags & OPf_KIDS) {
        I32 type = o->type;
        o = Vesk_ck_fun(o);
        for (OP* k = cLISTOPx(o)->first; k; k = k->sibling)
            Vesk_mod(k, type);
        OP* const list = cUNOPx(o)->first;
        OP* const pushmark = cLISTOPx(list)->first;
        OP* const operand = pushmark ? pushmark->sibling : nullptr;
        if (operand) {
            if (operand->sibling || !S_one_value_op(operand))
                return o;
        }
        /* One scalar operand: the single-operand twin takes it directly. */
        pushmark->sibling = nullptr;
        if (cLISTOPx(list)->last == pushmark)
            cLISTOPx(list)->last = operand;
        cLISTOPx(list)->first = operand;
        Vesk_op_free(pushmark);
    }
    /* No operand or one scalar: the single-operand twin (of $_ when none). */
    o->type = (U16)(o->type + 1);
    o->ppaddr = VK_ppaddr[o->type];
    return Vesk_ck_fun(o);
}

OP* Vesk_ck_rfun(OP* o) {
    const I32 type = o->type;
    o = Vesk_ck_fun(o);
    if (o->flags & OPf_KIDS)
        for (OP* k = cLISTOPx(o)->first; k; k = k->sibling)
            Vesk_doref(k, type, true);
    return o;
}

OP* Vesk_ck_defined(OP* o) {
    if (o->flags & OPf_KIDS) {
        switch (cUNOPx(o)->first->type) {
        case OP_PADAV:
        case OP_AASSIGN:
            Vesk_ck_warner_d(WARN_CK_DEPRECATED, "defined(@array) is deprecated");
            Vesk_ck_warner_d(WARN_CK_DEPRECATED, "\t(Maybe you should just omit the defined()?)\n");
            break;
        case OP_RV2HV:
        case OP_PADHV:
            Vesk_ck_warner_d(WARN_CK_DEPRECATED, "defined(%%hash) is deprecated");
            Vesk_ck_warner_d(WARN_CK_DEPRECATED, "\t(Maybe you should just omit the defined()?)\n");
            break;
        default:
            break;
        }
    }
    return Vesk_ck_rfun(o);
}

OP* Vesk_ck_join(OP* o) {
    OP* const kid = (o->flags & OPf_KIDS) ? cLISTOPx(o)->first->sibling : nullptr;
    if (kid && kid->type == OP_MATCH && Vesk_ckwarn(WARN_CK_SYNTAX)) {
        REGEXP* const re = cPMOPx(kid)->pmregexp;
        STRLEN len = 6;
        const char* pat = "STRING";
        if (re && SvPOK((SV*)re)) {
            /* The pattern's own text sits inside its "(?^...:" wrapping. */
            const STRLEN prefix = RX_BODY(re)->prefix_len;
            if (SvCUR((SV*)re) > prefix) {
                pat = SvPVX((SV*)re) + prefix;
                len = SvCUR((SV*)re) - prefix - 1;
            }
        }
        Vesk_warner(WARN_CK_SYNTAX, "/%.*s/ should probably be written as \"%.*s\"", (int)len, pat,
                    (int)len, pat);
    }
    return Vesk_ck_fun(o);
}

OP* Vesk_ck_delete(OP* o) {
    o = Vesk_ck_fun(o);
    o->private_ = 0;
    if (o->flags & OPf_KIDS) {
        OP* const kid = cUNOPx(o)->first;
        switch (kid->type) {
        case OP_ASLICE:
            o->flags |= OPf_SPECIAL;
            o->private_ |= OPpSLICE_BIT;
            break;
        case OP_HSLICE:
            o->private_ |= OPpSLICE_BIT;
            break;
        case OP_AELEM:
            o->flags |= OPf_SPECIAL;
            break;
        case OP_HELEM:
            break;
        default:
            Vesk_croak("%s argument is not a HASH or ARRAY element or slice", OP_DESC(o));
        }
        if (kid->private_ & OPpLVAL_INTRO)
            o->private_ |= OPpLVAL_INTRO;
        Vesk_op_null(kid);
    }
    return o;
}

OP* Vesk_ck_repeat(OP* o) {
    OP* const left = cBINOPx(o)->first;
    if (left->flags & OPf_PARENS) {
        /* `(LIST) x N` repeats the list; the right operand stays the
         * sibling of whatever now stands first. */
        o->private_ |= OPpREPEAT_DOLIST;
        OP* const right = left->sibling;
        left->sibling = nullptr;
        OP* const list = Vesk_force_list(left);
        list->sibling = right;
        cBINOPx(o)->first = list;
    } else {
        Vesk_scalar(o);
    }
    return o;
}

/* Warning category of a comparison that binds to a bitwise operator. */
static constexpr U32 WARN_CK_PRECEDENCE = 33;
/* Hint bit of integer arithmetic, copied into the op. */
static constexpr U32 HINT_CK_INTEGER = 1;

static bool S_is_numeric_comparison(unsigned type) {
    switch (type) {
    case OP_LT: case OP_GT: case OP_LE: case OP_GE: case OP_EQ: case OP_NE: case OP_NCMP:
    case OP_I_LT: case OP_I_GT: case OP_I_LE: case OP_I_GE: case OP_I_EQ: case OP_I_NE: case OP_I_NCMP:
        return true;
    default:
        return false;
    }
}

OP* Vesk_ck_bitop(OP* o) {
    o->private_ = (U8)(VK_hints & HINT_CK_INTEGER);
    const unsigned type = o->type;
    if ((type == OP_BIT_OR || type == OP_BIT_AND || type == OP_BIT_XOR) && !(o->flags & OPf_STACKED)) {
        const OP* const left = cBINOPx(o)->first;
        const OP* const right = left ? left->sibling : nullptr;
        if ((left && !(left->flags & OPf_PARENS) && S_is_numeric_comparison(left->type)) ||
            (right && !(right->flags & OPf_PARENS) && S_is_numeric_comparison(right->type)))
            Vesk_ck_warner(WARN_CK_PRECEDENCE, "Possible precedence problem on bitwise %c operator",
                           type == OP_BIT_OR ? '|' : type == OP_BIT_AND ? '&' : '^');
    }
    return o;
}

OP* Vesk_ck_index(OP* o) {
    if (o->flags & OPf_KIDS) {
        OP* kid = cLISTOPx(o)->first;
        if (kid && (kid->type == OP_PUSHMARK || kid->type == OP_NULL))
            kid = kid->sibling;
        OP* const needle = kid ? kid->sibling : nullptr;
        /* A constant needle gets its search table once, here. */
        if (needle && needle->type == OP_CONST)
            Vesk_fbm_compile(cSVOPx_sv(needle), 0);
    }
    return Vesk_ck_fun(o);
}

/* Operand count of substr with a replacement. */
static constexpr U8 SUBSTR_REPLACING_ARGS = 4;

OP* Vesk_ck_substr(OP* o) {
    o = Vesk_ck_fun(o);
    if ((o->flags & OPf_KIDS) && o->private_ == SUBSTR_REPLACING_ARGS) {
        /* The string is changed by the replacement. */
        OP* kid = cLISTOPx(o)->first;
        while (kid && (kid->type == OP_NULL || kid->type == OP_PUSHMARK))
            kid = kid->sibling;
        if (kid)
            kid->flags |= OPf_MOD;
    }
    return o;
}

OP* Vesk_ck_each(OP* o) {
    OP* const kid = (o->flags & OPf_KIDS) ? cUNOPx(o)->first : nullptr;
    if (kid) {
        if (kid->type == OP_PADAV || kid->type == OP_RV2AV) {
            const unsigned t = o->type == OP_EACH ? OP_AEACH : o->type == OP_KEYS ? OP_AKEYS : OP_AVALUES;
            o->type = (U16)t;
            o->ppaddr = VK_ppaddr[t];
        } else if (!(kid->type == OP_PADHV || kid->type == OP_RV2HV ||
                     (kid->type == OP_CONST && (kid->private_ & OPpCONST_BARE)))) {
            S_bad_type(1, "hash or array", OP_DESC(o), kid);
            return o;
        }
    }
    return Vesk_ck_fun(o);
}

OP* Vesk_ck_exists(OP* o) {
    o = Vesk_ck_fun(o);
    if (o->flags & OPf_KIDS) {
        OP* kid = cUNOPx(o)->first;
        if (kid->type == OP_ENTERSUB) {
            (void)Vesk_doref(kid, o->type, true);
            if (kid->type != OP_RV2CV && !S_parse_failed())
                Vesk_croak("%s argument is not a subroutine name", OP_DESC(o));
            o->private_ |= OPpEXISTS_SUB_BIT;
        } else if (kid->type == OP_AELEM) {
            o->flags |= OPf_SPECIAL;
        } else if (kid->type != OP_HELEM) {
            Vesk_croak("%s argument is not a HASH or ARRAY element or a subroutine", OP_DESC(o));
        }
        Vesk_op_null(kid);
    }
    return o;
}

VESK_EXTERN_C_END


/* ====================================================================== */
/* Check routines of sub calls                                            */
/* ====================================================================== */
/* A call's arguments are checked against the called sub's prototype when
 * the sub is known while the call compiles; otherwise (and for calls with
 * "&" and method calls) every argument is in list context. Count and type
 * errors are queued so that several are reported together; a malformed
 * prototype is fatal at once, since no sensible call can be built. */


/* The name a call's messages use: the glob's full name, "main::" kept. */
static const char* S_gv_ename(GV* gv) {
    SV* const name = Vesk_sv_2mortal(Vesk_newSV(0));
    if (gv)
        Vesk_gv_efullname4(name, gv, nullptr, true);
    return SvPV_nolen(name);
}

/* Wraps the argument `arg` (after `prev`) in a reference constructor. */
static OP* S_wrap_in_refgen(OP* prev, OP* arg) {
    OP* const sib = arg->sibling;
    arg->sibling = nullptr;
    OP* const ref = Vesk_newUNOP(OP_REFGEN, 0, arg);
    ref->sibling = sib;
    prev->sibling = ref;
    return ref;
}

/* Whether `arg` is of the kind a "\X" prototype character asks for. */
static bool S_is_ref_kind(char c, const OP* arg) {
    switch (c) {
    case '$':
        return arg->type == OP_RV2SV || arg->type == OP_PADSV || arg->type == OP_HELEM ||
               arg->type == OP_AELEM;
    case '@': return arg->type == OP_RV2AV || arg->type == OP_PADAV;
    case '%': return arg->type == OP_RV2HV || arg->type == OP_PADHV;
    case '&': return arg->type == OP_ENTERSUB;
    case '*': return arg->type == OP_RV2GV;
    default:  return false;
    }
}

static const char* S_ref_kind_name(char c) {
    switch (c) {
    case '$': return "scalar";
    case '@': return "array";
    case '%': return "hash";
    case '&': return "subroutine entry";
    default:  return "symbol";
    }
}

/* A bareword that compiled as a call without parentheses of a sub of the
 * same name (`f(FOO)` with "*" and a sub FOO): the glob op under it, or
 * null when the argument is anything else. */
static OP* S_noparen_call_gv(OP* arg) {
    OP* kid = cUNOPx(arg)->first;
    if (!kid || kid->type != OP_NULL || !(kid->flags & OPf_KIDS))
        return nullptr;
    kid = cUNOPx(kid)->first;
    if (!kid)
        return nullptr;
    while (kid->sibling)
        kid = kid->sibling;
    if (!(kid->private_ & OPpENTERSUB_NOPAREN) || !(kid->flags & OPf_KIDS))
        return nullptr;
    OP* const gvop = cUNOPx(kid)->first;
    return gvop && gvop->type == OP_GV ? gvop : nullptr;
}

VK_NORETURN static void S_malformed_proto(GV* namegv, CV* cv) {
    Vesk_croak("Malformed prototype for %s: %-p", S_gv_ename(namegv), (void*)cv);
}

OP* Vesk_ck_subr(OP* o) {
    OP* prev = cUNOPx(o)->first->sibling ? cUNOPx(o)->first
                                         : cUNOPx(cUNOPx(o)->first)->first;
    OP* arg = prev->sibling;
    OP* cvop = arg;
    while (cvop->sibling)
        cvop = cvop->sibling;

    CV* cv = nullptr;
    GV* namegv = nullptr;
    const char* proto = nullptr;
    const char* proto_end = nullptr;
    o->private_ |= OPpENTERSUB_HASTARG;

    if (cvop->type == OP_RV2CV) {
        o->private_ |= (U8)(cvop->private_ & OPpENTERSUB_AMPER);
        Vesk_op_null(cvop);
        OP* const target = cUNOPx(cvop)->first;
        if (!(o->private_ & OPpENTERSUB_AMPER) && target) {
            GV* gv = nullptr;
            if (target->type == OP_GV) {
                gv = (GV*)cSVOPx_sv(target);
                cv = GvGP(gv) && !GvCVGEN(gv) ? GvCV(gv) : nullptr;
                if (!cv)
                    target->private_ |= OPpEARLY_CV;
            } else if (target->type == OP_CONST && cSVOPx_sv(target) &&
                       SvROK(cSVOPx_sv(target)) &&
                       SvTYPE(SvRV(cSVOPx_sv(target))) == SVt_PVCV) {
                cv = (CV*)SvRV(cSVOPx_sv(target));
            }
            if (cv && SvPOK(cv)) {
                namegv = CvANON(cv) && gv ? gv : CvGV(cv);
                proto = SvPVX(cv);
                proto_end = proto + SvCUR(cv);
            }
        }
    } else if (cvop->type == OP_METHOD || cvop->type == OP_METHOD_NAMED) {
        /* a bareword class name is allowed under strict subs */
        if (arg->type == OP_CONST) {
            arg->private_ &= (U8)~OPpCONST_STRICT;
        } else if (arg->type == OP_LIST) {
            OP* const sib = cLISTOPx(arg)->first->sibling;
            if (sib && sib->type == OP_CONST)
                sib->private_ &= (U8)~OPpCONST_STRICT;
        }
    }
    o->private_ |= (U8)(VK_hints & OPpSTRICT_REFS);
    if ((VK_veskdb & VESKDB_SUB) && VK_curstash != VK_debstash)
        o->private_ |= OPpENTERSUB_DB;

    bool optional = false;
    I32 argno = 0;
    while (arg != cvop) {
        if (!proto) {
            Vesk_list(arg);
        } else {
            if (proto >= proto_end)
                return S_too_many_arguments(o, S_gv_ename(namegv));
            bool next_char = false;   /* the same argument meets the next character */
            switch (*proto) {
            case ';':
                optional = true;
                proto++;
                next_char = true;
                break;
            case ' ':
                proto++;
                next_char = true;
                break;
            case '_':
                if (proto + 1 < proto_end && proto[1] != ';')
                    S_malformed_proto(namegv, cv);
                [[fallthrough]];
            case '$':
                proto++;
                argno++;
                Vesk_scalar(arg);
                break;
            case '@':
            case '%':
                argno++;
                Vesk_list(arg);
                break;
            case '&':
                proto++;
                argno++;
                if (arg->type != OP_REFGEN && arg->type != OP_UNDEF)
                    S_bad_type(argno, argno == 1 ? "block or sub {}" : "sub {}",
                               S_gv_ename(namegv), arg);
                break;
            case '*':
                proto++;
                argno++;
                if (arg->type == OP_RV2GV) {
                    arg = S_wrap_in_refgen(prev, arg);
                } else if (arg->type == OP_CONST) {
                    arg->private_ &= (U8)~OPpCONST_STRICT;
                } else if (arg->type == OP_ENTERSUB) {
                    if (OP* const gvop = S_noparen_call_gv(arg)) {
                        SV* const n = Vesk_newSVpvs("");
                        Vesk_gv_fullname4(n, (GV*)cSVOPx_sv(gvop), "", false);
                        OP* const sib = arg->sibling;
                        Vesk_op_free(arg);
                        arg = Vesk_newSVOP(OP_CONST, 0, n);
                        prev->sibling = arg;
                        arg->sibling = sib;
                    }
                }
                Vesk_scalar(arg);
                break;
            case '\\': {
                proto++;
                argno++;
                if (proto >= proto_end)
                    S_malformed_proto(namegv, cv);
                if (*proto == '[') {
                    const char* const group = proto;
                    const char* const close =
                        static_cast<const char*>(std::memchr(group, ']', proto_end - group));
                    if (!close || close == group + 1)
                        S_malformed_proto(namegv, cv);
                    bool matched = false;
                    for (const char* p = group + 1; p < close; p++) {
                        if (*p == '[' || !std::strchr("$@%&*", *p))
                            S_malformed_proto(namegv, cv);
                        if (!matched && S_is_ref_kind(*p, arg)) {
                            arg = S_wrap_in_refgen(prev, arg);
                            matched = true;
                        }
                    }
                    if (!matched)
                        S_bad_type(argno,
                                   Vesk_form("one of %.*s", (int)(close - group + 1), group),
                                   S_gv_ename(namegv), arg);
                    proto = close + 1;
                } else {
                    const char c = *proto++;
                    if (!std::strchr("$@%&*", c))
                        S_malformed_proto(namegv, cv);
                    if (S_is_ref_kind(c, arg))
                        arg = S_wrap_in_refgen(prev, arg);
                    else
                        S_bad_type(argno, S_ref_kind_name(c), S_gv_ename(namegv), arg);
                }
                break;
            }
            default:
                S_malformed_proto(namegv, cv);
            }
            if (next_char)
                continue;
        }
        Vesk_mod(arg, OP_ENTERSUB);
        prev = arg;
        arg = arg->sibling;
    }
    if (proto && proto < proto_end && *proto == '_') {
        OP* const defsv = Vesk_newDEFSVOP();
        defsv->sibling = prev->sibling;
        prev->sibling = defsv;
    }
    if (proto && !optional && proto < proto_end && *proto != '@' && *proto != '%' &&
        *proto != ';' && *proto != '_')
        return S_too_few_arguments(o, S_gv_ename(namegv));
    return o;
}

/* `return` in an lvalue sub hands back lvalues; elsewhere a `do` block
 * operand takes the caller's context through its enter op. */
OP* Vesk_ck_return(OP* o) {
    if (!(o->flags & OPf_KIDS))
        return o;
    const bool lvalue = VK_compcv && (CvFLAGS(VK_compcv) & CVf_LVALUE);
    for (OP* kid = cLISTOPx(o)->first->sibling; kid; kid = kid->sibling) {
        if (lvalue) {
            Vesk_mod(kid, OP_LEAVESUBLV);
        } else if (kid->type == OP_NULL && (kid->flags & (OPf_SPECIAL | OPf_KIDS)) ==
                                                (OPf_SPECIAL | OPf_KIDS)) {
            OP* const leave = cUNOPx(kid)->first;
            if (leave && leave->type == OP_LEAVE && (leave->flags & OPf_KIDS))
                cLISTOPx(leave)->first->flags |= OPf_SPECIAL;
        }
    }
    return o;
}

/* The sub prototype of an anonymous sub lives in the pad of the code
 * that contains it; the op finds it there through its target. */
OP* Vesk_ck_anoncode(OP* o) {
    o->targ = Vesk_pad_add_anon(cSVOPx_sv(o), o->type);
    cSVOPx_sv(o) = nullptr;
    return o;
}

/* A method named by a plain constant is looked up through a shared key
 * whose hash is computed once; a qualified name stays a run-time lookup. */
OP* Vesk_ck_method(OP* o) {
    OP* const kid = cUNOPx(o)->first;
    if (!kid || kid->type != OP_CONST)
        return o;
    SV* const sv = cSVOPx_sv(kid);
    STRLEN len;
    const char* const name = SvPV(sv, len);
    if (std::memchr(name, ':', len) || std::memchr(name, '\'', len))
        return o;
    SV* shared;
    if (SvREADONLY(sv) && SvFAKE(sv)) {
        shared = sv;
        cSVOPx_sv(kid) = nullptr;
    } else if (SvUTF8(sv) && !Vesk_is_ascii_string((const U8*)name, len)) {
        /* Symbol tables hold names as their UTF-8 bytes, and a shared key
         * would keep this one in Latin-1: look it up by its bytes. */
        shared = Vesk_newSVpvn(name, len);
        SvUTF8_on(shared);
        SvREADONLY_on(shared);
    } else {
        shared = Vesk_newSVpvn_share(name, SvUTF8(sv) ? -(I32)len : (I32)len, 0);
    }
    Vesk_op_free(o);
    return Vesk_newSVOP(OP_METHOD_NAMED, 0, shared);
}


/* ====================================================================== */
/* Check routines of list construction and array modification             */
/* ====================================================================== */
/* `shift` and `pop` without an operand work on `@_` inside a sub and on
 * `@ARGV` in the main program and in eval units. */
OP* Vesk_ck_shift(OP* o) {
    const I32 type = o->type;
    if (!(o->flags & OPf_KIDS)) {
        Vesk_op_free(o);
        GV* const gv = (VK_compcv && (CvFLAGS(VK_compcv) & CVf_UNIQUE)) ? VK_argvgv : VK_defgv;
        OP* const argop = Vesk_newUNOP(OP_RV2AV, 0, Vesk_scalar(Vesk_newGVOP(OP_GV, 0, gv)));
        return Vesk_newUNOP(type, 0, Vesk_scalar(argop));
    }
    o = Vesk_ck_fun(o);
    if (o->flags & OPf_KIDS)
        for (OP* k = cUNOPx(o)->first; k; k = k->sibling)
            Vesk_mod(k, type);
    return Vesk_scalar(o);
}


/* ====================================================================== */
/* Check routines of grep and map                                         */
/* ====================================================================== */
/* `grep`/`map` become a start op (the list operator itself, run by the
 * grepstart body) under a loop op (`grepwhile`/`mapwhile`) whose other
 * branch is the block or expression. The block is linked here and ends in
 * the loop op, which runs it again for each item. */

/* A grep or map block is linked where it stands: its own exit op is cut
 * off, so the block runs straight on into the loop op. The sort check
 * routine does the same for comparison blocks, with its own rules. */
static void S_grep_link_block(OP* o) {
    OP* const first = cLISTOPx(o)->first->sibling;
    OP* const block = cUNOPx(first)->first;
    if (!block || (block->type != OP_SCOPE && block->type != OP_LEAVE))
        return;
    Vesk_linklist(block);
    OP* start;
    if (block->type == OP_SCOPE) {
        start = block->next;
        block->next = nullptr;
    } else {
        block->next = nullptr;
        start = cLISTOPx(block)->first;
    }
    if (VK_peepp)
        VK_peepp(start);
    first->next = start;
    o->flags |= OPf_SPECIAL;
}

OP* Vesk_ck_grep(OP* o) {
    const I32 looptype = o->type == OP_GREPSTART ? OP_GREPWHILE : OP_MAPWHILE;
    o->ppaddr = VK_ppaddr[OP_GREPSTART];
    LOGOP* loop = nullptr;
    if (o->flags & OPf_STACKED) {
        S_grep_link_block(o);
        OP* const wrap = cLISTOPx(o)->first->sibling;
        OP* const block = cUNOPx(wrap)->first;
        if (!block || (block->type != OP_SCOPE && block->type != OP_LEAVE))
            return S_no_fh_allowed(o);
        if (!wrap->next)
            Vesk_croak("panic: ck_grep");
        /* the block's exit was cut off: it is the end of the chain */
        OP* last = block;
        while (last->next)
            last = last->next;
        loop = S_alloc_op_block<LOGOP>();
        last->next = (OP*)loop;
        o->flags &= ~OPf_STACKED;
    }
    OP* kid = cLISTOPx(o)->first->sibling;
    if (looptype == OP_MAPWHILE)
        Vesk_list(kid);
    else
        Vesk_scalar(kid);
    o = Vesk_ck_fun(o);
    if (S_parse_failed()) {
        if (loop)
            S_op_free_storage((OP*)loop);
        return o;
    }
    kid = cLISTOPx(o)->first->sibling;
    if (kid->type != OP_NULL)
        Vesk_croak("panic: ck_grep");
    OP* const expr = cUNOPx(kid)->first;
    if (!loop)
        loop = S_alloc_op_block<LOGOP>();
    loop->type = (U16)looptype;
    loop->ppaddr = VK_ppaddr[looptype];
    for (OP* k = cLISTOPx(o)->first; k; k = k->sibling)
        Vesk_list(k);
    loop->first = o;
    loop->flags |= OPf_KIDS;
    loop->other = LINKLIST(expr);
    expr->next = (OP*)loop;
    const PADOFFSET lex = Vesk_pad_findmy("$_", 2, 0);
    if (lex == NOT_IN_PAD || SvPAD_OUR(AvARRAY(VK_comppad_name)[lex])) {
        o->private_ = loop->private_ = 0;
        loop->targ = Vesk_pad_alloc(looptype, SVs_PADTMP);
    } else {
        o->private_ = loop->private_ = OPpGREP_LEX;
        loop->targ = o->targ = lex;
    }
    kid = cLISTOPx(o)->first->sibling;
    if (!kid || !kid->sibling)
        return S_too_few_arguments(o, OP_DESC(o));
    for (kid = kid->sibling; kid; kid = kid->sibling)
        Vesk_mod(kid, OP_GREPSTART);
    return (OP*)loop;
}

/* ====================================================================== */
/* use, no and module loading                                             */
/* ====================================================================== */
/* `use` and `no` compile into a BEGIN block of three statements: require
 * the module, call its VERSION method when a version was given, and call
 * import (or unimport). The block runs as soon as it is compiled, in the
 * middle of the enclosing parse. The name constant is copied for the
 * method calls before the require's check routine turns it into a file
 * name in place. */

extern "C" I32 Vesk_start_subparse(I32 is_format, U32 flags);

/* The block of a use statement needs a real scope. */
static constexpr U32 HINT_BLOCK_SCOPE_USE = 0x100;

static OP* S_method_call(OP* pack, OP* args, const char* method) {
    SV* const meth = Vesk_newSVpvn_share(method, (I32)strlen(method), 0);
    return Vesk_convert(OP_ENTERSUB, OPf_STACKED | OPf_SPECIAL,
                        Vesk_append_elem(OP_LIST, Vesk_prepend_elem(OP_LIST, pack, args),
                                         Vesk_newSVOP(OP_METHOD_NAMED, 0, meth)));
}

/* The operands of a use statement belong to Vesk_utilize from the call on
 * (the grammar's action and Vesk_vload_module hand them over): refusing
 * them frees them. */
static VK_NORETURN void S_utilize_refuse(OP* version, OP* idop, OP* arg, const char* msg) {
    Vesk_op_free(idop);
    if (version)
        Vesk_op_free(version);
    if (arg && arg != version)
        Vesk_op_free(arg);
    Vesk_croak("%s", msg);
}

void Vesk_utilize(int aver, I32 floor, OP* version, OP* idop, OP* arg) {
    if (idop->type != OP_CONST)
        S_utilize_refuse(version, idop, arg, "Module name must be constant");
    SV* const name = cSVOPx(idop)->sv;
    OP* veop = nullptr;
    if (version) {
        SV* const vesv = version->type == OP_CONST ? cSVOPx(version)->sv : nullptr;
        if (!arg && vesv && !SvNIOKp(vesv) && !SvNIOK(vesv)) {
            arg = version;
        } else {
            if (!vesv || !(SvNIOKp(vesv) || SvNIOK(vesv)))
                S_utilize_refuse(version, idop, arg, "Version number must be a constant number");
            OP* const pack = Vesk_newSVOP(OP_CONST, 0, Vesk_newSVsv(name));
            veop = S_method_call(pack, Vesk_list(version), "VERSION");
        }
    }
    OP* imop = nullptr;
    if (arg && arg->type == OP_STUB) {
        imop = arg;
    } else if (SvNIOKp(name) || SvNIOK(name)) {
        if (arg)
            Vesk_op_free(arg);
        if (!aver)
            idop->private_ |= OPpCONST_NOVER;
    } else {
        OP* const pack = Vesk_newSVOP(OP_CONST, 0, Vesk_newSVsv(name));
        imop = S_method_call(pack, arg ? Vesk_list(arg) : nullptr, aver ? "import" : "unimport");
    }
    OP* body = Vesk_newSTATEOP(0, nullptr, Vesk_newUNOP(OP_REQUIRE, 0, idop));
    body = Vesk_append_elem(OP_LINESEQ, body, Vesk_newSTATEOP(0, nullptr, veop));
    body = Vesk_append_elem(OP_LINESEQ, body, Vesk_newSTATEOP(0, nullptr, imop));
    (void)Vesk_newATTRSUB(floor, Vesk_newSVOP(OP_CONST, 0, Vesk_newSVpvn_share("BEGIN", 5, 0)),
                          nullptr, nullptr, body);
    VK_hints |= HINT_BLOCK_SCOPE_USE;
    if (VK_parser) {
        VK_parser->pending_line = (U32)-1;
        VK_parser->expectation = EXPECT_STATEMENT;
    }
    VK_cop_seqmax++;
}

void Vesk_vload_module(U32 flags, SV* name, SV* ver, va_list* args) {
    OP* const modname = Vesk_newSVOP(OP_CONST, 0, name);
    modname->private_ |= OPpCONST_BARE;
    OP* const veop = ver ? Vesk_newSVOP(OP_CONST, 0, ver) : nullptr;
    OP* imop = nullptr;
    if (flags & VESK_LOADMOD_NOIMPORT) {
        imop = Vesk_sawparens(Vesk_newNULLLIST());
    } else if (flags & VESK_LOADMOD_IMPORT_OPS) {
        imop = va_arg(*args, OP*);
    } else {
        for (SV* sv = va_arg(*args, SV*); sv; sv = va_arg(*args, SV*))
            imop = Vesk_append_elem(OP_LIST, imop, Vesk_newSVOP(OP_CONST, 0, sv));
    }
    ENTER;
    Vesk_save_vptr(&VK_curcop);
    /* A parser of its own: the BEGIN machinery must not disturb a parse
     * that may be in progress. */
    Vesk_lex_start(nullptr, nullptr, false);
    Vesk_utilize(!(flags & VESK_LOADMOD_DENY), Vesk_start_subparse(0, 0), veop, modname, imop);
    LEAVE;
}

void Vesk_load_module(U32 flags, SV* name, SV* ver, ...) {
    va_list args;
    va_start(args, ver);
    Vesk_vload_module(flags, name, ver, &args);
    va_end(args);
}

/* A glob carries an override of a built-in when its sub is current (not
 * a stale method-cache entry) and was imported. */
static bool S_has_imported_sub(GV* gv) {
    return gv && isGV_with_GP((SV*)gv) && GvCV(gv) && !GvCVGEN(gv) &&
           (GvFLAGS(gv) & GVf_IMPORTED_CV);
}

/* The override of a built-in: the name in the current package, else in
 * CORE::GLOBAL. */
static GV* S_builtin_override(const char* name) {
    GV* gv = Vesk_gv_fetchpvn_flags(name, strlen(name), GVFETCH_NOTQUAL, SVt_PVCV);
    if (S_has_imported_sub(gv))
        return gv;
    if (VK_globalstash) {
        SV** const svp = hv_fetch(VK_globalstash, name, (I32)strlen(name), 0);
        gv = svp ? (GV*)*svp : nullptr;
        if (gv && SvTYPE((SV*)gv) == SVt_PVGV && S_has_imported_sub(gv))
            return gv;
    }
    return nullptr;
}

/* A call of the override with `args` followed by the override's sub. */
static OP* S_override_call(OP* args, GV* gv) {
    OP* o = Vesk_newUNOP(OP_ENTERSUB, OPf_STACKED,
                         Vesk_append_elem(OP_LIST, args,
                                          Vesk_scalar(Vesk_newUNOP(OP_RV2CV, 0,
                                                                   Vesk_newGVOP(OP_GV, 0, gv)))));
    return Vesk_ck_subr(o);
}

OP* Vesk_dofile(OP* term, I32 force_builtin) {
    if (!force_builtin) {
        if (GV* const gv = S_builtin_override("do"))
            return S_override_call(term, gv);
    }
    return Vesk_newUNOP(OP_DOFILE, 0, Vesk_scalar(term));
}


/* ====================================================================== */
/* Check routines of eval, die and require                                */
/* ====================================================================== */

OP* Vesk_ck_die(OP* o) {
    VK_hints |= HINT_BLOCK_SCOPE_USE;
    return Vesk_ck_fun(o);
}

/* eval BLOCK becomes entertry ... leavetry around the block; eval EXPR
 * keeps its operand in scalar context and is compiled at run time with
 * the hints in force here (kept in targ). */
OP* Vesk_ck_eval(OP* o) {
    VK_hints |= HINT_BLOCK_SCOPE_USE;
    if (o->flags & OPf_KIDS) {
        OP* const kid = cUNOPx(o)->first;
        if (!kid) {
            o->flags &= (U8)~OPf_KIDS;
            Vesk_op_null(o);
        } else if (kid->type == OP_LINESEQ || kid->type == OP_STUB) {
            cUNOPx(o)->first = nullptr;
            o->flags &= (U8)~OPf_KIDS;
            Vesk_op_free(o);
            LOGOP* const enter = S_alloc_op_block<LOGOP>();
            enter->type = OP_ENTERTRY;
            enter->ppaddr = VK_ppaddr[OP_ENTERTRY];
            enter->private_ = 0;
            enter->next = (OP*)enter;
            OP* const seq = Vesk_prepend_elem(OP_LINESEQ, (OP*)enter, kid);
            seq->type = OP_LEAVETRY;
            seq->ppaddr = VK_ppaddr[OP_LEAVETRY];
            enter->other = seq;
            return seq;
        } else {
            (void)Vesk_scalar(kid);
            VK_cv_has_eval = true;
        }
    } else {
        Vesk_op_free(o);
        o = Vesk_newUNOP(OP_ENTEREVAL, 0, Vesk_newDEFSVOP());
    }
    o->targ = (PADOFFSET)VK_hints;
    if ((VK_hints & HINTf_LOCALIZE_HINTHASH) && VK_hintgv && GvHV(VK_hintgv) &&
        (o->flags & OPf_KIDS)) {
        OP* const hhop = Vesk_newSVOP(OP_HINTSEVAL, 0, (SV*)Vesk_hv_copy_hints_hv(GvHV(VK_hintgv)));
        OP* const first = cUNOPx(o)->first;
        hhop->sibling = first->sibling;
        first->sibling = hhop;
        o->private_ |= OPpEVAL_HAS_HH;
    }
    return o;
}

/* require Foo::Bar reads the file Foo/Bar.vkm: the bareword's text has
 * each "::" turned into "/" and the suffix appended. A trailing "::"
 * (require Foo::) only says the word is a package name: Foo.vkm. */
OP* Vesk_ck_require(OP* o) {
    if (o->flags & OPf_KIDS) {
        OP* const kid = cUNOPx(o)->first;
        if (kid && kid->type == OP_CONST && (kid->private_ & OPpCONST_BARE)) {
            SV* const sv = cSVOPx(kid)->sv;
            STRLEN len;
            const char* const pv = SvPV_const(sv, len);
            if (len > 2 && pv[len - 1] == ':' && pv[len - 2] == ':')
                len -= 2;
            std::string path;
            path.reserve(len + 4);
            for (STRLEN i = 0; i < len; i++) {
                if (pv[i] == ':' && i + 1 < len && pv[i + 1] == ':') {
                    path += '/';
                    i++;
                } else {
                    path += pv[i];
                }
            }
            path += ".vkm";
            SV* const file = Vesk_newSVpvn(path.data(), path.size());
            if (SvUTF8(sv))
                SvUTF8_on(file);
            SvREADONLY_on(file);
            SvREFCNT_dec(sv);
            cSVOPx(kid)->sv = file;
        }
    }
    if (!(o->flags & OPf_SPECIAL)) {
        if (GV* const gv = S_builtin_override("require")) {
            OP* kid = nullptr;
            if (o->flags & OPf_KIDS) {
                kid = cUNOPx(o)->first;
                cUNOPx(o)->first = nullptr;
                o->flags &= (U8)~OPf_KIDS;
            }
            Vesk_op_free(o);
            return S_override_call(kid, gv);
        }
    }
    return Vesk_scalar(Vesk_ck_fun(o));
}


/* ====================================================================== */
/* Check routines of sort, grep and map                                   */
/* ====================================================================== */
/* Hints-hash bits of the sort pragma. */
static constexpr IV SORT_HINT_QUICKSORT = 0x1;
static constexpr IV SORT_HINT_STABLE = 0x100;
/* Hint bit: %^H is in use for this unit. */
static constexpr U32 SORT_HINT_HASH_IN_USE = 0x20000;

/* "a" or "b" when `o` is rv2sv over a gv op of a one-letter glob of the
 * package being compiled; 0 otherwise. */
static char S_sort_var_letter(OP* o) {
    if (o->type != OP_RV2SV || !(o->flags & OPf_KIDS))
        return 0;
    OP* const k = cUNOPx(o)->first;
    if (k->type != OP_GV)
        return 0;
    GV* const gv = (GV*)cSVOPx_sv(k);
    if (GvSTASH(gv) != VK_curstash || GvNAMELEN(gv) != 1)
        return 0;
    const char c = GvNAME(gv)[0];
    return c == 'a' || c == 'b' ? c : 0;
}

/* The four standard comparison blocks become flags: the sort then runs
 * without calling back into script code. */
static void S_simplify_sort(OP* o) {
    GvMULTI_on(Vesk_gv_fetchpvn_flags("a", 1, GVFETCH_ADD | GVFETCH_NOTQUAL, SVt_PV));
    GvMULTI_on(Vesk_gv_fetchpvn_flags("b", 1, GVFETCH_ADD | GVFETCH_NOTQUAL, SVt_PV));
    OP* const wrap = cLISTOPx(o)->first->sibling;
    OP* const blk = cUNOPx(wrap)->first;
    if (!blk || blk->type != OP_SCOPE)
        return;
    OP* const cmp = cLISTOPx(blk)->last;
    if (!cmp || (cmp->type != OP_NCMP && cmp->type != OP_I_NCMP && cmp->type != OP_SCMP))
        return;
    OP* const left = cUNOPx(cmp)->first;
    OP* const right = left ? left->sibling : nullptr;
    if (!right || right->sibling)
        return;
    const char l = S_sort_var_letter(left);
    const char r = S_sort_var_letter(right);
    if (!l || !r || l == r)
        return;
    o->flags &= (U8)~(OPf_STACKED | OPf_SPECIAL);
    if (l == 'b')
        o->private_ |= OPpSORT_DESCEND;
    if (cmp->type == OP_NCMP)
        o->private_ |= OPpSORT_NUMERIC;
    else if (cmp->type == OP_I_NCMP)
        o->private_ |= OPpSORT_NUMERIC | OPpSORT_INTEGER;
    cLISTOPx(o)->first->sibling = wrap->sibling;
    if (cLISTOPx(o)->last == wrap)
        cLISTOPx(o)->last = cLISTOPx(o)->first;
    wrap->sibling = nullptr;
    Vesk_op_free(wrap);
}

OP* Vesk_ck_sort(OP* o) {
    if (o->type == OP_SORT && (VK_hints & SORT_HINT_HASH_IN_USE) && VK_hintgv &&
        GvHV(VK_hintgv)) {
        SV** const svp = hv_fetch(GvHV(VK_hintgv), "sort", 4, 0);
        if (svp) {
            const IV bits = SvIV(*svp);
            if (bits & SORT_HINT_QUICKSORT)
                o->private_ |= OPpSORT_QSORT;
            if (bits & SORT_HINT_STABLE)
                o->private_ |= OPpSORT_STABLE;
        }
    }
    if (o->type == OP_SORT && (o->flags & OPf_STACKED))
        S_simplify_sort(o);
    OP* firstkid = cLISTOPx(o)->first->sibling;
    if ((o->flags & OPf_STACKED) && firstkid) {
        OP* const kid = cUNOPx(firstkid)->first;
        if (kid->type == OP_SCOPE || kid->type == OP_LEAVE) {
            Vesk_linklist(kid);
            OP* k;
            if (kid->type == OP_SCOPE) {
                k = kid->next;
                kid->next = nullptr;
            } else if (o->type == OP_SORT) {
                /* The block ends where its ops would reach the leave;
                 * loops inside are stepped over, not entered. */
                Vesk_op_null(kid);
                kid->next = kid;
                for (k = cLISTOPx(kid)->first->next; k; k = k->next) {
                    if (k->next == kid)
                        k->next = nullptr;
                    else if (k->type == OP_ENTERLOOP || k->type == OP_ENTERITER)
                        k = cLOOPx(k)->lastop;
                }
                k = cLISTOPx(kid)->first;
            } else {
                kid->next = nullptr;
                k = cLISTOPx(kid)->first;
            }
            if (VK_peepp)
                VK_peepp(k);
            if (o->type == OP_SORT) {
                firstkid = Vesk_scalar(firstkid);
                firstkid->next = firstkid;
            } else {
                firstkid->next = k;
            }
            o->flags |= OPf_SPECIAL;
        }
        firstkid = firstkid->sibling;
    }
    if (o->type == OP_SORT && firstkid)
        Vesk_list(firstkid);
    return o;
}

/* The left-hand array when the statement of sort (or reverse) `o` assigns
 * its result straight back to the array it reads, `@a = sort @a`, so that
 * the op can work in place; else null. */
static OP* S_is_inplace_av(OP* o, OP* operand) {
    if (!operand || (operand->type != OP_RV2AV && operand->type != OP_PADAV) ||
        (operand->private_ & OPpLVAL_INTRO) || operand->next != o)
        return nullptr;
    OP* p = o->next;
    if (!p || p->type != OP_NULL)
        return nullptr;
    p = p->next;
    if (!p || p->type != OP_PUSHMARK)
        return nullptr;
    p = p->next;
    if (p && p->type == OP_GV)
        p = p->next;
    if (!p || (p->type != OP_PADAV && p->type != OP_RV2AV) || (p->private_ & OPpLVAL_INTRO))
        return nullptr;
    OP* const left = p;
    p = p->next;
    if (!p || p->type != OP_NULL)
        return nullptr;
    p = p->next;
    if (!p || p->type != OP_AASSIGN || (p->flags & OPf_WANT) != OPf_WANT_VOID)
        return nullptr;
    OP* const rhs = cBINOPx(p)->first;
    if (!rhs || rhs->type != OP_NULL || !(rhs->flags & OPf_KIDS))
        return nullptr;
    OP* const mark = cUNOPx(rhs)->first;
    if (!mark || mark->type != OP_PUSHMARK || mark->sibling != o)
        return nullptr;
    if (left->type == OP_RV2AV) {
        if (operand->type != OP_RV2AV)
            return nullptr;
        OP* const lk = cUNOPx(left)->first;
        OP* const rk = cUNOPx(operand)->first;
        if (!lk || !rk || lk->type != OP_GV || rk->type != OP_GV || cSVOPx_sv(lk) != cSVOPx_sv(rk))
            return nullptr;
    } else if (operand->type != OP_PADAV || operand->targ != left->targ) {
        return nullptr;
    }
    return left;
}

static void S_excise_inplace_assign(OP* o);

/* Peephole rewrites of sort: `reverse sort` becomes one reversed sort,
 * and `@a = sort @a` sorts the array in its own storage. */
static void S_peep_sort(OP* o) {
    OP* const mark = cLISTOPx(o)->first;
    if (!mark || mark->type != OP_PUSHMARK)
        return;
    OP* const rev = o->next;
    if (!o->sibling && rev && rev->type == OP_REVERSE &&
        (rev->flags & OPf_WANT) == OPf_WANT_LIST && cLISTOPx(rev)->first &&
        cLISTOPx(rev)->first->type == OP_PUSHMARK && cLISTOPx(rev)->first->sibling == o) {
        o->private_ |= OPpSORT_REVERSE;
        Vesk_op_null(rev);
        cLISTOPx(rev)->first->next = mark->next;
        Vesk_op_null(mark);
    }
    OP* operand = mark->sibling;
    if (operand && operand->type == OP_NULL && operand->sibling)
        operand = operand->sibling;
    if (OP* const left = S_is_inplace_av(o, operand)) {
        operand->flags = left->flags;
        o->private_ |= OPpSORT_INPLACE;
        S_excise_inplace_assign(o);
    }
}

/* Takes the assignment of an in-place sort or reverse `o` out of the
 * chain: the op itself writes the array. */
static void S_excise_inplace_assign(OP* o) {
    OP* p = o->next;            /* the left list's null */
    p = p->next;                /* its pushmark */
    Vesk_op_null(p);
    p = p->next;
    if (p->type == OP_GV) {
        Vesk_op_null(p);
        p = p->next;
    }
    Vesk_op_null(p);            /* the left array */
    OP* const aassign = p->next->next;
    Vesk_op_null(aassign);
    o->next = aassign->next;
}

/* Peephole rewrites of reverse: `@a = reverse @a` turns the array round
 * in place, and `for (reverse LIST)` walks the list from its end instead
 * of building the reversed copy (`for (reverse @a)` walks the array
 * itself). */
static void S_peep_reverse(OP* o) {
    OP* const ourmark = cLISTOPx(o)->first;
    if (!ourmark || ourmark->type != OP_PUSHMARK)
        return;
    if (OP* const left = S_is_inplace_av(o, ourmark->sibling)) {
        ourmark->sibling->flags = left->flags;
        o->private_ |= OPpREVERSE_INPLACE;
        S_excise_inplace_assign(o);
        return;
    }
    OP* enter = o->next;
    if (enter && enter->type == OP_NULL)
        enter = enter->next;
    OP* gvop = nullptr;
    if (enter && enter->type == OP_GV) {   /* a package loop variable */
        gvop = enter;
        enter = enter->next;
        if (enter && enter->type == OP_RV2GV)
            enter = enter->next;
    }
    if (!enter || enter->type != OP_ENTERITER)
        return;
    OP* const iter = enter->next;
    if (!iter || iter->type != OP_ITER)
        return;
    OP* const expushmark = cLISTOPx(enter)->first;
    if (!expushmark || expushmark->type != OP_NULL || expushmark->targ != OP_PUSHMARK)
        return;
    OP* const exlist = expushmark->sibling;
    if (!exlist || exlist->type != OP_NULL || exlist->targ != OP_LIST ||
        cLISTOPx(exlist)->last != o)
        return;
    OP* const theirmark = cLISTOPx(exlist)->first;
    if (!theirmark || theirmark->type != OP_PUSHMARK || theirmark->sibling != o)
        return;
    OP* const ourlast = cLISTOPx(o)->last;
    if (!ourlast || ourlast->next != o)
        return;
    OP* const rv2av = ourmark->sibling;
    if (rv2av && rv2av->type == OP_RV2AV && !rv2av->sibling &&
        rv2av->flags == (OPf_WANT_LIST | OPf_KIDS) && enter->flags == (OPf_WANT_LIST | OPf_KIDS)) {
        /* one array: the loop walks it without copying */
        rv2av->flags = OPf_WANT_SCALAR | OPf_KIDS | OPf_REF;
        enter->flags |= OPf_STACKED;
    }
    theirmark->next = ourmark->next;
    theirmark->flags = ourmark->flags;
    ourlast->next = gvop ? gvop : enter;
    Vesk_op_null(ourmark);
    Vesk_op_null(o);
    enter->private_ |= OPpITER_REVERSED;
    iter->private_ |= OPpITER_REVERSED;
}


/* ====================================================================== */
/* Check routines of string ops                                           */
/* ====================================================================== */
/* unpack with only a template reads $_. */
OP* Vesk_ck_unpack(OP* o) {
    if (o->flags & OPf_KIDS) {
        OP* kid = cLISTOPx(o)->first;
        if (kid && (kid->type == OP_PUSHMARK || kid->type == OP_NULL) && kid->sibling)
            kid = kid->sibling;
        if (kid && !kid->sibling) {
            kid->sibling = Vesk_newDEFSVOP();
            cLISTOPx(o)->last = kid->sibling;
        }
    }
    return Vesk_ck_fun(o);
}


/* ====================================================================== */
/* Check routines of handle ops                                           */
/* ====================================================================== */
/* open lets a bareword handle name stand as the source of a duplicating
 * three-argument open under strict subs; select with more than one operand
 * is the four-argument system call; truncate on a bareword truncates the
 * handle of that name, not a file. */

OP* Vesk_ck_open(OP* o) {
    if (o->type == OP_BACKTICK) {
        if (o->flags & OPf_KIDS)
            return o;
        Vesk_op_free(o);
        return Vesk_newUNOP(OP_BACKTICK, 0, Vesk_newDEFSVOP());
    }
    if (o->flags & OPf_KIDS) {
        OP* first = cLISTOPx(o)->first;
        if (first && (first->type == OP_PUSHMARK || first->type == OP_NULL))
            first = first->sibling;
        OP* const mode = first ? first->sibling : nullptr;
        OP* const last = cLISTOPx(o)->last;
        if (mode && mode->type == OP_CONST && mode->sibling == last && last &&
            last->type == OP_CONST && (last->private_ & OPpCONST_BARE) &&
            (last->private_ & OPpCONST_STRICT)) {
            STRLEN len;
            const char* const m = SvPOK(cSVOPx_sv(mode)) ? SvPV(cSVOPx_sv(mode), len) : nullptr;
            if (m && len >= 2 && m[0] == '>' && m[1] == '&')
                last->private_ &= (U8)~OPpCONST_STRICT;
        }
    }
    return Vesk_ck_fun(o);
}

OP* Vesk_ck_select(OP* o) {
    if (o->flags & OPf_KIDS) {
        OP* kid = cLISTOPx(o)->first;
        if (kid && (kid->type == OP_PUSHMARK || kid->type == OP_NULL))
            kid = kid->sibling;
        if (kid && kid->sibling) {
            o->type = OP_SSELECT;
            o->ppaddr = VK_ppaddr[OP_SSELECT];
            o = Vesk_ck_fun(o);
            return S_fold(o);
        }
    }
    o = Vesk_ck_fun(o);
    if (o->flags & OPf_KIDS) {
        OP* kid = cLISTOPx(o)->first;
        if (kid && (kid->type == OP_PUSHMARK || kid->type == OP_NULL))
            kid = kid->sibling;
        if (kid && kid->type == OP_RV2GV)
            kid->private_ &= (U8)~OPpSTRICT_REFS;
    }
    return o;
}

OP* Vesk_ck_trunc(OP* o) {
    if (o->flags & OPf_KIDS) {
        OP* kid = cUNOPx(o)->first;
        if (kid && kid->type == OP_NULL && (kid->flags & OPf_KIDS))
            kid = cUNOPx(kid)->first;
        if (kid && kid->type == OP_PUSHMARK)
            kid = kid->sibling;
        if (kid && kid->type == OP_CONST && (kid->private_ & OPpCONST_BARE)) {
            o->flags |= OPf_SPECIAL;
            kid->private_ &= (U8)~OPpCONST_STRICT;
        }
    }
    return Vesk_ck_fun(o);
}


/* ====================================================================== */
/* Check routines of system ops                                           */
/* ====================================================================== */
/* A file test on a bareword tests that handle (the op holds its glob); a
 * test on another test stacks on its stat, so `-f -w $file` stats once.
 * Without an operand the tests read `$_`, except -t, which tests STDIN. */
VESK_EXTERN_C_BEGIN

/* Hint bit of `use filetest 'access'`: the permission tests ask access(2). */
static constexpr U32 HINT_FILETEST_ACCESS_BIT = 0x400000;

static bool S_is_permission_test(I32 type) {
    return type == OP_FTRREAD || type == OP_FTRWRITE || type == OP_FTREXEC ||
           type == OP_FTEREAD || type == OP_FTEWRITE || type == OP_FTEEXEC;
}

OP* Vesk_ck_ftst(OP* o) {
    const I32 type = o->type;
    if (o->flags & OPf_REF)
        return o;
    if ((o->flags & OPf_KIDS) && cUNOPx(o)->first->type != OP_STUB) {
        OP* kid = cUNOPx(o)->first;
        if (kid->type == OP_CONST && (kid->private_ & OPpCONST_BARE)) {
            GV* gv = Vesk_gv_fetchsv(cSVOPx_sv(kid), GVFETCH_ADD, SVt_PVIO);
            OP* newop = Vesk_newGVOP(type, OPf_REF, gv);
            Vesk_op_free(o);
            return newop;
        }
        if ((VK_hints & HINT_FILETEST_ACCESS_BIT) && S_is_permission_test(type))
            o->private_ |= OPpFT_ACCESS;
        if (VK_check[kid->type] == Vesk_ck_ftst && kid->type != OP_STAT && kid->type != OP_LSTAT)
            o->private_ |= OPpFT_STACKED;
        return o;
    }
    Vesk_op_free(o);
    if (type == OP_FTTTY)
        return Vesk_newGVOP(type, OPf_REF, VK_stdingv);
    return Vesk_newUNOP(type, 0, Vesk_newDEFSVOP());
}

/* `exec {PROG} LIST` runs PROG with LIST as its arguments: the block's
 * value is the program, not a handle. */
OP* Vesk_ck_exec(OP* o) {
    if (o->flags & OPf_STACKED) {
        o = Vesk_ck_fun(o);
        OP* kid = cLISTOPx(o)->first->sibling;
        if (kid && kid->type == OP_RV2GV)
            Vesk_op_null(kid);
        return o;
    }
    for (OP* kid = cLISTOPx(o)->first; kid; kid = kid->sibling)
        Vesk_list(kid);
    return o;
}

/* `chdir HANDLE` changes to the directory of an open handle. */
OP* Vesk_ck_chdir(OP* o) {
    if (o->flags & OPf_KIDS) {
        OP* kid = cUNOPx(o)->first;
        if (kid->type == OP_CONST && (kid->private_ & OPpCONST_BARE)) {
            o->flags |= OPf_SPECIAL;
            kid->private_ &= ~OPpCONST_STRICT;
        }
    }
    return Vesk_ck_fun(o);
}

/* ====================================================================== */
/* Check routines of given, when and glob                                 */
/* ====================================================================== */
/* A smart match of arrays and hashes works on references to them, and a
 * bare pattern operand stands for the pattern itself, not for a match
 * against $_. `glob` goes to a script-level override when there is one
 * (File::Glob's csh_glob is installed as one on first use); else it keeps
 * the built-in op, which reads the names of an external glob. */

/* The number of the next `glob` call site that goes to an override: the
 * override keeps one iteration per site. */
VK_EXPORT IV VK_glob_index = 0;

OP* Vesk_ck_smartmatch(OP* o) {
    if (!(o->flags & OPf_SPECIAL)) {
        OP* first = cBINOPx(o)->first;
        OP* second = first->sibling;
        first->sibling = nullptr;
        first = S_ref_array_or_hash(first);
        second = S_ref_array_or_hash(second);
        first->sibling = second;
        cBINOPx(o)->first = first;
        cBINOPx(o)->last = second;
        for (OP* kid = first; kid; kid = kid->sibling) {
            if (kid->type == OP_MATCH) {
                kid->type = OP_QR;
                kid->ppaddr = VK_ppaddr[OP_QR];
            }
        }
    }
    return o;
}

/* Installs File::Glob's csh_glob as the override of `glob` when loading
 * the module defines it; gives the override glob or null. */
static GV* S_install_csh_glob(void) {
    ENTER;
    Vesk_load_module(VESK_LOADMOD_NOIMPORT, Vesk_newSVpvs("File::Glob"), nullptr);
    GV* result = nullptr;
    GV* const csh = Vesk_gv_fetchpv("File::Glob::csh_glob", 0, SVt_PVCV);
    if (csh && isGV_with_GP((SV*)csh) && GvCV(csh)) {
        result = Vesk_gv_fetchpv("CORE::GLOBAL::glob", GVFETCH_ADD, SVt_PVCV);
        if (GvCV(result))
            SvREFCNT_dec((SV*)GvCV(result));
        GvCV(result) = (CV*)SvREFCNT_inc((SV*)GvCV(csh));
        GvFLAGS(result) |= GVf_IMPORTED_CV;
    }
    LEAVE;
    return result;
}

OP* Vesk_ck_glob(OP* o) {
    o = Vesk_ck_fun(o);
    if ((o->flags & OPf_KIDS) && !cLISTOPx(o)->first->sibling)
        (void)Vesk_append_elem(OP_GLOB, o, Vesk_newDEFSVOP());
    GV* gv = S_builtin_override("glob");
    if (!gv)
        gv = S_install_csh_glob();
    if (gv) {
        /* glob(PAT) becomes csh_glob(PAT, SITE) */
        (void)Vesk_append_elem(OP_GLOB, o, Vesk_newSVOP(OP_CONST, 0, Vesk_newSViv(VK_glob_index++)));
        o->type = OP_LIST;
        o->ppaddr = VK_ppaddr[OP_LIST];
        OP* const mark = cLISTOPx(o)->first;
        mark->type = OP_PUSHMARK;
        mark->ppaddr = VK_ppaddr[OP_PUSHMARK];
        mark->targ = 0;
        o = Vesk_newUNOP(OP_ENTERSUB, OPf_STACKED,
                         Vesk_append_elem(OP_LIST, o,
                                          Vesk_scalar(Vesk_newUNOP(OP_RV2CV, 0,
                                                                   Vesk_newGVOP(OP_GV, 0, gv)))));
        o = Vesk_newUNOP(OP_NULL, 0, Vesk_ck_subr(o));
        o->targ = OP_GLOB;
        return o;
    }
    GV* const handle = Vesk_newGVgen("main");
    (void)Vesk_gv_add_by_type(handle, SVt_PVIO);
    (void)Vesk_append_elem(OP_GLOB, o, Vesk_newGVOP(OP_GV, 0, handle));
    S_scalarkids(o);
    return o;
}

VESK_EXTERN_C_END
