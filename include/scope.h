/* scope.h: the interpreter stacks, the save stack and the context stack.
 *
 * Operands and results live on the argument stack of the current stack
 * level (`stackinfo`); a new level is pushed whenever interpreter code is
 * re-entered from native code, so the re-entered code cannot disturb the
 * interrupted code's operands and frames. The mark, scope, save and
 * temporaries stacks are shared by all levels. Every stack may move when
 * it grows, so depths kept in frames and on the mark and scope stacks are
 * indexes from the base, never addresses, and code holding a raw slot
 * address across a call that may run script code re-reads it. */
#pragma once

/* ====================================================================== */
/* Temporaries stack                                                      */
/* ====================================================================== */
/* Mortals: values whose one owning reference sits on the temporaries
 * stack, flagged SVs_TEMP, released by the next cleanup above the floor. */
#define TMPS_STACK_INITIAL 128  /* entries made at start */
#define TMPS_GROW_SMALL    128  /* growth step while the stack is below TMPS_GROW_BIG_AT */
#define TMPS_GROW_BIG      512  /* growth step once the stack has reached TMPS_GROW_BIG_AT */
#define TMPS_GROW_BIG_AT   512

VESK_EXTERN_C_BEGIN
VK_EXPORT extern SV** VK_tmps_stack;   /* the entries */
VK_EXPORT extern I32  VK_tmps_ix;      /* index of the last entry, -1 when empty */
VK_EXPORT extern I32  VK_tmps_floor;   /* entries at or below it survive cleanup */
VK_EXPORT extern I32  VK_tmps_max;     /* capacity */
VK_EXPORT void Vesk_tmps_grow(I32 n);
VK_EXPORT void Vesk_free_tmps(void);
VESK_EXTERN_C_END

/* Cleanup of the temporaries made since the floor was set. */
#define FREETMPS do { if (VK_tmps_ix > VK_tmps_floor) Vesk_free_tmps(); } while (0)
/* Pushes one value on the temporaries stack (the caller owns one count). */
#define VK_TMPS_PUSH(sv) do { \
        if (VK_tmps_ix + 1 >= VK_tmps_max) Vesk_tmps_grow(1); \
        VK_tmps_stack[++VK_tmps_ix] = (sv); } while (0)

/* ====================================================================== */
/* Call context                                                           */
/* ====================================================================== */
#define G_VOID   1
#define G_SCALAR 2
#define G_ARRAY  3
#define G_WANT   3

/* ====================================================================== */
/* Stack levels and the argument, mark and scope stacks                   */
/* ====================================================================== */
typedef struct context_frame CONTEXT_FRAME;
typedef struct stackinfo STACKINFO;

/* Why a stack level exists. */
#define VESKSI_UNDEF     0
#define VESKSI_MAIN      1
#define VESKSI_MAGIC     2
#define VESKSI_SORT      3
#define VESKSI_SIGNAL    4
#define VESKSI_OVERLOAD  5
#define VESKSI_DESTROY   6
#define VESKSI_WARNHOOK  7
#define VESKSI_DIEHOOK   8
#define VESKSI_REQUIRE   9

struct stackinfo {
    AV*            stack;      /* argument stack; does not own its elements */
    CONTEXT_FRAME* frames;     /* context array */
    STACKINFO*     prev;       /* enclosing level; null for the main level */
    STACKINFO*     next;       /* deeper level kept for reuse */
    I32            frame_ix;   /* innermost frame, -1 for none */
    I32            frame_max;  /* last allocated index of frames */
    I32            si_kind;    /* VESKSI_* */
    I32            frame_sp;   /* saved_sp of the innermost frame, 0 for none */
};

/* Sizes made at construction and for every deeper level. */
#define MAIN_STACK_SLOTS   128
#define MAIN_STACK_FRAMES  101
#define LEVEL_STACK_SLOTS  32
#define LEVEL_STACK_FRAMES 24
#define MARKSTACK_INITIAL  32
#define SCOPESTACK_INITIAL 32
#define SAVESTACK_INITIAL  128
/* An extended argument stack gets this many spare slots beyond the need,
 * so most op bodies can push without checking again. */
#define STACK_GROW_SLACK   128
/* Fresh (never pushed) frames are filled with this byte. */
#define FRAME_POISON_BYTE  0xAB

VESK_EXTERN_C_BEGIN
VK_EXPORT extern STACKINFO* VK_curstackinfo;
VK_EXPORT extern AV*  VK_curstack;
VK_EXPORT extern AV*  VK_mainstack;
VK_EXPORT extern SV** VK_stack_base;
VK_EXPORT extern SV** VK_stack_sp;
VK_EXPORT extern SV** VK_stack_max;
VK_EXPORT extern I32* VK_markstack;
VK_EXPORT extern I32* VK_markstack_ptr;
VK_EXPORT extern I32* VK_markstack_max;
VK_EXPORT extern I32* VK_scopestack;
VK_EXPORT extern I32  VK_scopestack_ix;
VK_EXPORT extern I32  VK_scopestack_max;

VK_EXPORT STACKINFO* Vesk_new_stackinfo(I32 stitems, I32 cxitems);
VK_EXPORT SV**  Vesk_stack_grow(SV** sp, SV** p, I32 n);
VK_EXPORT I32   Vesk_cxinc(void);
VK_EXPORT void  Vesk_push_scope(void);
VK_EXPORT void  Vesk_pop_scope(void);
VK_EXPORT void  Vesk_markstack_grow(void);
VK_EXPORT void  Vesk_init_stacks(void);
VK_EXPORT void  Vesk_push_stack_level(I32 kind);
VK_EXPORT void  Vesk_pop_stack_level(void);
VK_EXPORT void  Vesk_switch_stack(AV* from, AV* to);
VESK_EXTERN_C_END

/* Room for n more slots above sp; the caller continues with the result. */
static inline SV** Vesk_extend_stack(SV** sp, I32 n) {
    if (VK_UNLIKELY(VK_stack_max - sp < n))
        sp = Vesk_stack_grow(sp, sp, n);
    return sp;
}
static inline void Vesk_push_mark(SV** sp) {
    if (VK_UNLIKELY(++VK_markstack_ptr == VK_markstack_max))
        Vesk_markstack_grow();
    *VK_markstack_ptr = (I32)(sp - VK_stack_base);
}
#define POPMARK   (*VK_markstack_ptr--)
#define TOPMARK   (*VK_markstack_ptr)
#define PUSHMARK(sp) Vesk_push_mark(sp)
#define EXTEND(sp, n) ((sp) = Vesk_extend_stack((sp), (n)))
/* Scope brackets, in line: the exported functions are their slow paths
 * (and the same operations for callers that want a call). */
#define ENTER     Vesk_enter_scope()
#define LEAVE     Vesk_leave_scope_to_mark()
#define SAVETMPS  Vesk_save_tmps_floor()

/* The op-body stack discipline: a local copy of the stack pointer. */
#define dSP       SV** sp = VK_stack_sp
#define PUTBACK   (VK_stack_sp = sp)
#define SPAGAIN   (sp = VK_stack_sp)
#define RETURN    return (PUTBACK, VK_op->next)
#define NORMAL    VK_op->next
#define PUSHs(s)  (*++sp = (s))
#define XPUSHs(s) (EXTEND(sp, 1), *++sp = (s))
#define POPs      (*sp--)
#define TOPs      (*sp)
#define SETs(s)   (*sp = (s))
/* Pushing a new temporary: the m forms take over a fresh value (or make
 * one from a string, number or unsigned number); the X forms first make
 * room for it. */
#define mPUSHs(s)    PUSHs(Vesk_sv_2mortal(s))
#define mPUSHp(p, l) PUSHs(Vesk_newSVpvn_flags((p), (l), SVs_TEMP))
#define mPUSHn(n)    PUSHs(Vesk_sv_2mortal(Vesk_newSVnv((NV)(n))))
#define mPUSHi(i)    PUSHs(Vesk_sv_2mortal(Vesk_newSViv((IV)(i))))
#define mPUSHu(u)    PUSHs(Vesk_sv_2mortal(Vesk_newSVuv((UV)(u))))
#define mXPUSHs(s)    do { EXTEND(sp, 1); mPUSHs(s); } while (0)
#define mXPUSHp(p, l) do { EXTEND(sp, 1); mPUSHp(p, l); } while (0)
#define mXPUSHn(n)    do { EXTEND(sp, 1); mPUSHn(n); } while (0)
#define mXPUSHi(i)    do { EXTEND(sp, 1); mPUSHi(i); } while (0)
#define mXPUSHu(u)    do { EXTEND(sp, 1); mPUSHu(u); } while (0)
/* Pushing the target value `TARG` set to an unsigned number. */
#define PUSHu(u)  do { Vesk_sv_setuv(TARG, (UV)(u)); SvSETMAGIC(TARG); PUSHs(TARG); } while (0)
#define XPUSHu(u) do { Vesk_sv_setuv(TARG, (UV)(u)); SvSETMAGIC(TARG); XPUSHs(TARG); } while (0)

/* ====================================================================== */
/* Save stack                                                             */
/* ====================================================================== */
/* One 8-byte word per item; an entry is its data words then its kind. */
typedef union save_word {
    void* any_ptr;
    I64   any_i64;
    I32   any_i32;
    U8    any_u8;
    void (*any_dptr)(void*);
} SAVE_WORD;
static_assert(sizeof(SAVE_WORD) == 8, "save-stack words are 8 bytes");

#define SAVEt_ITEM                 0
#define SAVEt_SCALAR               1
#define SAVEt_ARY                  2
#define SAVEt_HASH                 3
#define SAVEt_INT                  4
#define SAVEt_LONG                 5
#define SAVEt_I32                  6
#define SAVEt_IV                   7
#define SAVEt_SPTR                 8
#define SAVEt_APTR                 9
#define SAVEt_HPTR                 10
#define SAVEt_PPTR                 11
#define SAVEt_NOGV                 12
#define SAVEt_SVREF                13
#define SAVEt_GP                   14
#define SAVEt_FREESV               15
#define SAVEt_FREEOP               16
#define SAVEt_FREEPV               17
#define SAVEt_CLEARSV              18
#define SAVEt_DELETE               19
#define SAVEt_DESTRUCTOR           20
#define SAVEt_REGCONTEXT           21
#define SAVEt_STACK_POS            22
#define SAVEt_I16                  23
#define SAVEt_AELEM                24
#define SAVEt_HELEM                25
#define SAVEt_OP                   26
#define SAVEt_HINTS                27
#define SAVEt_ALLOC                28
#define SAVEt_GENERIC_SVREF        29
#define SAVEt_DESTRUCTOR_X         30
#define SAVEt_VPTR                 31
#define SAVEt_I8                   32
#define SAVEt_COMPPAD              33
#define SAVEt_GENERIC_PVREF        34
#define SAVEt_PADSV_AND_MORTALIZE  35
#define SAVEt_MORTALIZESV          36
#define SAVEt_SHARED_PVREF         37
#define SAVEt_BOOL                 38
#define SAVEt_SET_SVFLAGS          39
#define SAVEt_SWITCHSTACK          40
#define SAVEt_ARYBASE              41
#define SAVEt_RE_STATE             42
#define SAVEt_COMPILE_WARNINGS     43
#define SAVEt_STACK_CXPOS          44
#define SAVEt_PARSER               45
#define SAVEt_ADELETE              46
#define SAVEt_LAST                 SAVEt_ADELETE
/* The scope of a sub call, in one entry: the temporaries floor, the code
 * value whose count the scope gives back (null above depth 1), the
 * caller's pad. It restores as SAVEt_COMPPAD, SAVEt_FREESV and the
 * floor's SAVEt_INT would, in that order. Only the call op makes it; its
 * kind stands apart from the numbered kinds above. */
#define SAVEt_CALL                 64

/* Words of the regex engine state copied by SAVEt_RE_STATE. */
#define SAVE_RE_STATE_WORDS 19

#define SAVEf_MAGIC 1   /* the new local value gets the old one's container magic */
#define SAVEf_KEEP  2   /* keep the old value in place */

typedef void (*DESTRUCTORFUNC_t)(void*);

VESK_EXTERN_C_BEGIN
VK_EXPORT extern SAVE_WORD* VK_savestack;
VK_EXPORT extern I32 VK_savestack_ix;
VK_EXPORT extern I32 VK_savestack_max;
VK_EXPORT extern U8  VK_localizing;
VK_EXPORT extern bool VK_tainted;

VK_EXPORT void Vesk_savestack_grow(void);
VK_EXPORT void Vesk_savestack_grow_cnt(I32 need);
VK_EXPORT void Vesk_save_pushptr(void* ptr, int type);
VK_EXPORT void Vesk_save_pushptrptr(void* ptr1, void* ptr2, int type);
VK_EXPORT void Vesk_save_pushi32ptr(I32 i, void* ptr, int type);
/* A statement's array base `$[`: 0 unless its hints carry one. Setting a
 * base other than 0 (or any base once one is in force) records it in the
 * statement's hints; for the statement being compiled, in %^H. */
VK_EXPORT IV   Vesk_cop_arybase_get(const COP* cop);
VK_EXPORT void Vesk_cop_arybase_set(COP* cop, I32 base);
/* The argument stack's depth, restored at scope exit. */
VK_EXPORT void Vesk_save_stack_pos(void);
VK_EXPORT void Vesk_save_int(int* intp);
VK_EXPORT void Vesk_save_I32(I32* intp);
VK_EXPORT void Vesk_save_I16(I16* intp);
VK_EXPORT void Vesk_save_I8(I8* bytep);
VK_EXPORT void Vesk_save_bool(bool* boolp);
VK_EXPORT void Vesk_save_long(long* longp);
VK_EXPORT void Vesk_save_iv(IV* ivp);
VK_EXPORT void Vesk_save_sptr(SV** sptr);
/* The current frame's base of the argument stack becomes its present
 * top until scope exit: statements run from inside an op (code blocks of
 * a pattern) then leave the caller's stack items alone. */
VK_EXPORT void Vesk_save_stack_cxpos(void);
VK_EXPORT void Vesk_save_aptr(AV** aptr);
VK_EXPORT void Vesk_save_hptr(HV** hptr);
VK_EXPORT void Vesk_save_pptr(char** pptr);
VK_EXPORT void Vesk_save_vptr(void* ptr);
VK_EXPORT void Vesk_save_generic_svref(SV** sptr);
VK_EXPORT void Vesk_save_generic_pvref(char** str);
VK_EXPORT void Vesk_save_shared_pvref(char** str);
VK_EXPORT void Vesk_save_item(SV* item);
VK_EXPORT void Vesk_save_set_svflags(SV* sv, U32 mask, U32 val);
VK_EXPORT void Vesk_save_destructor(DESTRUCTORFUNC_t f, void* p);
VK_EXPORT void Vesk_save_destructor_x(DESTRUCTORFUNC_t f, void* p);
VK_EXPORT void Vesk_save_freesv(SV* sv);
VK_EXPORT void Vesk_save_mortalizesv(SV* sv);
VK_EXPORT void Vesk_save_freeop(OP* o);
VK_EXPORT void Vesk_save_freepv(char* pv);
VK_EXPORT void Vesk_save_op(void);
VK_EXPORT void Vesk_save_nogv(GV* gv);
VK_EXPORT SV*  Vesk_save_scalar(GV* gv);
VK_EXPORT SV*  Vesk_save_svref(SV** sptr);
VK_EXPORT AV*  Vesk_save_ary(GV* gv);
VK_EXPORT HV*  Vesk_save_hash(GV* gv);
VK_EXPORT void Vesk_save_gp(GV* gv, I32 empty);
VK_EXPORT void Vesk_save_aelem_flags(AV* av, I32 idx, SV** sptr, U32 flags);
VK_EXPORT void Vesk_save_helem_flags(HV* hv, SV* key, SV** sptr, U32 flags);
VK_EXPORT void Vesk_save_padsv_and_mortalize(PADOFFSET off);
VK_EXPORT void Vesk_save_clearsv(SV** svp);
VK_EXPORT void Vesk_save_delete(HV* hv, char* key, I32 klen);
VK_EXPORT void Vesk_save_hdelete(HV* hv, SV* keysv);
VK_EXPORT void Vesk_save_adelete(AV* av, I32 key);
VK_EXPORT void Vesk_save_hints(void);
VK_EXPORT I32  Vesk_save_alloc(I32 size, I32 pad);
VK_EXPORT void Vesk_leave_scope(I32 base);
/* Restores of state owned by other units, called by scope exit: the
 * pattern engine's state from its saved words (SAVEt_RE_STATE), a parser
 * state (SAVEt_PARSER), a substitution's match state. */
VK_EXPORT void Vesk_re_state_restore(SAVE_WORD* saved);
VK_EXPORT void Vesk_parser_free(void* parser);
VK_EXPORT void Vesk_rxres_free(void** rsp);
/* The parser counts a queued compile error. */
VK_EXPORT void Vesk_parser_count_error(void);
VK_EXPORT void Vesk_cx_dump(CONTEXT_FRAME* cx);
VESK_EXTERN_C_END

/* Save-stack words written in line. A run of entries takes one room test
 * for all its words (kind words included); each entry is its data words,
 * then its kind. One growth step always adds more than SS_INLINE_MAX. */
#define SS_INLINE_MAX 16
[[gnu::always_inline]] static inline void Vesk_ss_room(I32 words) {
    if (VK_UNLIKELY(VK_savestack_ix + words > VK_savestack_max))
        Vesk_savestack_grow();
}
/* Words of a run written through a local pointer (a store through it
 * cannot make the compiler read the save-stack globals again); the index
 * is stored once, at the end. */
static inline SAVE_WORD* Vesk_ss_words(I32 words) {
    Vesk_ss_room(words);
    return VK_savestack + VK_savestack_ix;
}
static inline void Vesk_ss_done(const SAVE_WORD* end) {
    VK_savestack_ix = (I32)(end - VK_savestack);
}
static inline void Vesk_ssw_ptr(SAVE_WORD*& w, const void* p) {
    (w++)->any_ptr = const_cast<void*>(p);
}
static inline void Vesk_ssw_i32(SAVE_WORD*& w, I32 i) {
    w->any_i64 = 0;
    (w++)->any_i32 = i;
}
static inline void Vesk_ss_ptr(const void* p) {
    SAVE_WORD* w = VK_savestack + VK_savestack_ix;
    Vesk_ssw_ptr(w, p);
    Vesk_ss_done(w);
}
static inline void Vesk_ss_i32(I32 i) {
    SAVE_WORD* w = VK_savestack + VK_savestack_ix;
    Vesk_ssw_i32(w, i);
    Vesk_ss_done(w);
}
/* save_tmps_floor: the floor comes back at scope exit (a SAVEt_INT). */
static inline void Vesk_save_tmps_floor(void) {
    SAVE_WORD* w = Vesk_ss_words(3);
    Vesk_ssw_i32(w, VK_tmps_floor);
    Vesk_ssw_ptr(w, &VK_tmps_floor);
    Vesk_ssw_i32(w, SAVEt_INT);
    Vesk_ss_done(w);
    VK_tmps_floor = VK_tmps_ix;
}
/* The entry of a call's scope (a SAVEt_CALL), the first of that scope:
 * the save-stack index below it, the scope's base. The caller sets the
 * new floor. `room` words are made room for, the entry's four at least. */
static inline I32 Vesk_ss_call(I32 floor, const void* code, const void* pad, I32 room = 4) {
    Vesk_ss_room(room);
    /* the index kept in hand: the words' end is known without reading
     * the stack's base again */
    const I32 ix = VK_savestack_ix;
    SAVE_WORD* const w = VK_savestack + ix;
    /* the floor's word whole, as Vesk_ssw_i32 leaves it, in one store */
    static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "a word's I32 is its low half");
    w[0].any_i64 = (I64)(U32)floor;
    w[1].any_ptr = const_cast<void*>(code);
    w[2].any_ptr = const_cast<void*>(pad);
    w[3].any_i64 = SAVEt_CALL;
    VK_savestack_ix = ix + 4;
    return ix;
}
/* The pad and the floor a SAVEt_CALL whose words end at `top` saved,
 * back; its count on the code value is left to the caller. */
static inline void Vesk_ss_call_restore_kept(const SAVE_WORD* top) {
    AV* const pad = (AV*)top[-2].any_ptr;
    VK_comppad = pad;
    VK_curpad = pad ? AvARRAY(pad) : nullptr;
    VK_tmps_floor = top[-4].any_i32;
}
/* The restore of a SAVEt_CALL whose words end at `top`, when it runs no
 * code (no code value, or one that lives on): true when it was done. */
static inline bool Vesk_ss_call_restore(const SAVE_WORD* top) {
    SV* const code = (SV*)top[-3].any_ptr;
    if (code && SvREFCNT(code) <= 1)
        return false;
    Vesk_ss_call_restore_kept(top);
    if (code)
        --SvREFCNT(code);
    return true;
}
/* save_tmps_floor for a block that has just been entered (its own scope
 * opened): a floor already at the top of the temporaries stack is the
 * floor the block would set, and every other change of the floor comes
 * with its own saved entry, restored (last first) before the block's
 * would be; so the block's entry would only ever put back the value the
 * floor has by then, and need not be made. */
static inline void Vesk_save_tmps_floor_in_block(void) {
    if (VK_tmps_ix != VK_tmps_floor)
        Vesk_save_tmps_floor();
}
/* Vesk_ss_clearsv where the room for its two words is made already. */
[[gnu::always_inline]] static inline void Vesk_ss_clearsv_placed(I64 off, SV* sv) {
    /* the index kept in hand, as in Vesk_ss_call */
    const I32 ix = VK_savestack_ix;
    SAVE_WORD* const w = VK_savestack + ix;
    w[0].any_i64 = off;
    w[1].any_i64 = SAVEt_CLEARSV;
    VK_savestack_ix = ix + 2;
    SvFLAGS(sv) &= ~SVs_PADSTALE;
}
/* save_clearsv of the lexical `sv` at pad offset `off`: cleared at scope
 * exit (a SAVEt_CLEARSV), in scope from now on. */
[[gnu::always_inline]] static inline void Vesk_ss_clearsv(I64 off, SV* sv) {
    Vesk_ss_room(2);   /* the words taken in line, as GCC may leave Vesk_ss_words a call */
    Vesk_ss_clearsv_placed(off, sv);
}
static inline void Vesk_enter_scope(void) {
    if (VK_UNLIKELY(VK_scopestack_ix == VK_scopestack_max))
        Vesk_push_scope();
    else
        VK_scopestack[VK_scopestack_ix++] = VK_savestack_ix;
}
static inline void Vesk_leave_scope_to_mark(void) {
    const I32 oldsave = VK_scopestack[--VK_scopestack_ix];
    if (VK_savestack_ix > oldsave)
        Vesk_leave_scope(oldsave);
}

/* What clearing a lexical scalar takes off: its values and caches. */
#define VESK_LEXICAL_CLEARED_FLAGS (0xFF00u | SVf_UTF8 | SVf_IVisUV)

/* A lexical that scope exit would clear in place by its flags alone: a
 * plain scalar (no object, magic, read-only or shared state, no string
 * offset) that nothing else refers to, holding no reference or a strong
 * one to a value that lives on. Clearing it runs no code. */
static inline bool Vesk_clears_in_place(const SV* sv) {
    static_assert(SVt_IV == 2 && SVt_PVMG == 7, "the scalar types are those of 2 to 7");
    const U32 f = SvFLAGS(sv);
    /* a type below 8 (no high type bits) that is not 0 or 1 */
    if (SvREFCNT(sv) > 1 ||
        (f & (SVs_OBJECT | SVs_MAGICAL | SVf_READONLY | SVf_FAKE | SVf_OOK | (SVTYPEMASK & ~7u))) ||
        !(f & 6))
        return false;
    return !(f & SVf_ROK) || (!(f & SVf_WEAKREF) && SvREFCNT(SvRV(sv)) > 1);
}

/* The clearing of such a lexical: a reference let go, the values off. */
static inline void Vesk_clear_in_place(SV* sv) {
    if (SvROK(sv)) {
        SV* const referent = SvRV(sv);
        SvRV_set(sv, nullptr);
        --SvREFCNT(referent);
    }
    SvFLAGS(sv) = (SvFLAGS(sv) & ~VESK_LEXICAL_CLEARED_FLAGS) | SVs_PADSTALE;
}

/* The plain lexicals on top of the save stack, down to `base` at most,
 * cleared as the scope exit would clear them: the index left, for the
 * caller to store. */
[[gnu::always_inline]] static inline I32 Vesk_ss_clear_plain_lexicals(I32 base) {
    const SAVE_WORD* const ss = VK_savestack;
    SV** const pad = VK_curpad;
    I32 ix = VK_savestack_ix;
    while (ix > base && ss[ix - 1].any_i32 == SAVEt_CLEARSV) {
        SV* const sv = pad[ss[ix - 2].any_i64];
        if (!Vesk_clears_in_place(sv))
            break;
        Vesk_clear_in_place(sv);
        ix -= 2;
    }
    return ix;
}

/* The in-line half of Vesk_leave_call_scope: true when the scope held
 * only the body's plain lexicals on the call's own entry, all restored
 * (the entry's count on the code value left to the frame's pop). False,
 * with the plain lexicals on top cleared and the save stack's index left
 * above the rest, when what remains needs Vesk_leave_scope, which may
 * run code. */
[[gnu::always_inline]] static inline bool Vesk_leave_call_scope_in_line(I32 base) {
    const SAVE_WORD* const ss = VK_savestack;
    const I32 ix = Vesk_ss_clear_plain_lexicals(base + 4);
    if (VK_LIKELY(ix == base + 4 && ss[ix - 1].any_i32 == SAVEt_CALL)) {
        Vesk_ss_call_restore_kept(ss + ix);
        VK_savestack_ix = base;
        return true;
    }
    VK_savestack_ix = ix;
    return false;
}

/* The scope of a call left back to `base`, its frame's scope_base, just
 * before the frame's pop: the body's plain lexicals on top and then the
 * call's own entry are restored in line while they run no code; whatever
 * else there is goes through Vesk_leave_scope, in the same order. The
 * counts on the code value the frame's pop drops: the in-line restore
 * leaves the entry's count (at the first depth) to it, as the frame's
 * own count keeps the code value alive until then anyway. */
static inline U32 Vesk_leave_call_scope(I32 base) {
    if (VK_LIKELY(Vesk_leave_call_scope_in_line(base)))
        return 2;
    if (VK_savestack_ix > base)
        Vesk_leave_scope(base);
    return 1;
}

/* Vesk_leave_call_scope when it restores everything in line, running no
 * code and freeing nothing (a reference the body's lexicals hold lets go
 * of a value that lives on), and the code value stays held by more than
 * `code_refs`: true when done, the entry's count on the code value left
 * to the frame's pop as Vesk_leave_call_scope leaves it. False in every
 * other case, where the plain lexicals on top have been cleared (as
 * Vesk_leave_call_scope would clear them first in any case, running
 * nothing) and the rest is left for it. */
static inline bool Vesk_leave_call_scope_quietly(I32 base, U32 code_refs) {
    const SAVE_WORD* const ss = VK_savestack;
    const I32 ix = Vesk_ss_clear_plain_lexicals(base + 4);
    VK_savestack_ix = ix;
    if (ix != base + 4 || ss[ix - 1].any_i32 != SAVEt_CALL)
        return false;
    const SV* const code = (const SV*)ss[ix - 3].any_ptr;
    if (code && SvREFCNT(code) <= code_refs)
        return false;
    Vesk_ss_call_restore_kept(ss + ix);
    VK_savestack_ix = base;
    return true;
}

#define SAVEFREESV(sv)   Vesk_save_freesv((SV*)(sv))
#define SAVEFREEOP(o)    Vesk_save_freeop((OP*)(o))
#define SAVEFREEPV(p)    Vesk_save_freepv((char*)(p))
#define SAVEMORTALIZESV(sv) Vesk_save_mortalizesv((SV*)(sv))

/* ====================================================================== */
/* Context stack                                                          */
/* ====================================================================== */
#define CXt_NULL        0
#define CXt_WHEN        1
#define CXt_BLOCK       2
#define CXt_GIVEN       3
#define CXt_LOOP_FOR    4
#define CXt_LOOP_PLAIN  5
#define CXt_LOOP_LAZYSV 6
#define CXt_LOOP_LAZYIV 7
#define CXt_SUB         8
#define CXt_FORMAT      9
#define CXt_EVAL        10
#define CXt_SUBST       11
#define CXTYPEMASK      0xf

#define CXp_MULTICALL   0x10
#define CXp_HASARGS     0x20
#define CXp_REAL        0x20
#define CXp_TRYBLOCK    0x40
/* a sub frame that `return` is leaving: code its scope's exit runs sees
 * the frames with it gone, as a return out of inner frames leaves them */
#define CXp_SUB_RETURNING 0x40
#define CXp_FOR_DEF     0x10
#define CXp_ONCE        0x10

struct context_frame {
    union {
        struct {
            U8     cx_kind;      /* CXt_* in the low nibble, CXp_* above */
            U8     gimme;        /* G_VOID, G_SCALAR, G_ARRAY */
            U16    cx_private;   /* sub: lvalue bits; eval: old in_eval, op type */
            I32    saved_sp;     /* argument-stack depth below the values */
            COP*   saved_cop;
            I32    saved_mark;
            I32    saved_scope;
            PMOP*  saved_pm;
            union {
                struct {   /* CXt_SUB, CXt_FORMAT, CXt_EVAL */
                    OP* return_op;
                    union {
                        struct {   /* CXt_SUB, CXt_FORMAT */
                            CV* code;
                            union {
                                struct {   /* CXt_SUB */
                                    AV* saved_args;
                                    AV* args;
                                    I32 saved_depth;
                                    /* the save-stack index the call's
                                     * scope goes back to: a sub frame
                                     * keeps its scope's base itself, with
                                     * no scope-stack entry of its own */
                                    I32 scope_base;
                                    AV* saved_pad;
                                };
                                struct {   /* CXt_FORMAT */
                                    GV* format_glob;
                                    GV* saved_output;   /* counted */
                                };
                            };
                        };
                        struct {   /* CXt_EVAL */
                            SV*     eval_name;      /* counted, or null */
                            OP*     saved_eval_root;
                            SV*     source_text;
                            CV*     eval_code;
                            JMPENV* saved_top_env;
                        };
                    };
                };
                struct {   /* loop kinds */
                    I32   reset_sp;
                    LOOP* loop_op;
                    OP*   next_op;
                    SV**  iter_var;
                    union {
                        struct { AV* iter_array; IV iter_index; };  /* CXt_LOOP_FOR */
                        /* CXt_LOOP_PLAIN whose body block has no frame of
                         * its own: what that frame would keep, the
                         * statement null while the body is not entered */
                        struct { COP* body_cop; PMOP* body_pm; };
                        struct { IV lazyiv_cur; IV lazyiv_end; };   /* CXt_LOOP_LAZYIV */
                        struct { SV* lazysv_cur; SV* lazysv_end; }; /* CXt_LOOP_LAZYSV */
                    };
                };
                struct {   /* CXt_GIVEN, CXt_WHEN */
                    OP* leave_op;
                };
            };
        };
        struct {   /* CXt_SUBST */
            U8     subst_kind;
            U8     subst_flags;
            U16    subst_taint;
            I32    subst_iters;
            I32    subst_max_iters;
            I32    subst_save_ix;
            char*  subst_orig;
            SV*    subst_dest;
            SV*    subst_target;
            char*  subst_pos;
            char*  subst_match;
            char*  subst_end;
            void*  subst_state;     /* owned */
            REGEXP* subst_pattern;  /* counted */
        };
    };
};

#define CxTYPE(cx)       ((cx)->cx_kind & CXTYPEMASK)
#define CxTYPE_is_LOOP(cx) (((cx)->cx_kind & 0xC) == 0x4)
#define CxMULTICALL(cx)  ((cx)->cx_kind & CXp_MULTICALL)
#define CxHASARGS(cx)    ((cx)->cx_kind & CXp_HASARGS)
#define CxREALEVAL(cx)   (((cx)->cx_kind & (CXTYPEMASK | CXp_REAL)) == (CXt_EVAL | CXp_REAL))
#define CxTRYBLOCK(cx)   (((cx)->cx_kind & (CXTYPEMASK | CXp_TRYBLOCK)) == (CXt_EVAL | CXp_TRYBLOCK))
#define CxFOREACHDEF(cx) (CxTYPE_is_LOOP(cx) && CxTYPE(cx) != CXt_LOOP_PLAIN && \
                          ((cx)->cx_kind & CXp_FOR_DEF))

VESK_EXTERN_C_BEGIN
VK_EXPORT extern PMOP* VK_curpm;
VK_EXPORT void Vesk_dounwind(I32 cxix);
VK_EXPORT I32  Vesk_block_gimme(void);
VK_EXPORT I32  Vesk_dowantarray(void);
VK_EXPORT I32  Vesk_is_lvalue_sub(void);
VK_EXPORT void Vesk_qerror(SV* err);
VK_EXPORT CONTEXT_FRAME* Vesk_push_frame(U8 kind, SV** sp, U8 gimme);
VK_EXPORT CONTEXT_FRAME* Vesk_pop_frame(SV*** newsp, PMOP** newpm, U8* gimme);
VK_EXPORT CONTEXT_FRAME* Vesk_top_frame(SV*** newsp, PMOP** newpm, U8* gimme);
VK_EXPORT void Vesk_pop_sub_frame(CONTEXT_FRAME* cx);
/* A sub frame's argument array that was reified: replaced by a fresh
 * borrowing one in the frame and in its pad (the rare part of pop_sub_frame). */
VK_EXPORT void Vesk_sub_args_renew(CONTEXT_FRAME* cx);
VK_EXPORT I32  Vesk_pop_eval_frame(CONTEXT_FRAME* cx);
VK_EXPORT void Vesk_pop_loop_frame(CONTEXT_FRAME* cx);
VK_EXPORT void Vesk_pop_format_frame(CONTEXT_FRAME* cx);
VK_EXPORT void Vesk_pop_subst_frame(CONTEXT_FRAME* cx);
VK_EXPORT I32  Vesk_dopoptosub_at(const CONTEXT_FRAME* frames, I32 startingblock);
VK_EXPORT I32  Vesk_dopoptoeval(I32 startingblock);
VK_EXPORT I32  Vesk_dopoptowhen(I32 startingblock);
VK_EXPORT I32  Vesk_dopoptogiven(I32 startingblock);
VK_EXPORT I32  Vesk_dopoptoloop(I32 startingblock);
VK_EXPORT I32  Vesk_dopoptolabel(const char* label);
VESK_EXTERN_C_END

#define cxstack     (VK_curstackinfo->frames)
#define cxstack_ix  (VK_curstackinfo->frame_ix)
#define cxstack_max (VK_curstackinfo->frame_max)

/* The frame_sp of a level, after its innermost frame or that frame's
 * saved_sp changed. frames[-1] is a frame of no kind kept below the first,
 * whose saved_sp is 0: the depth with no frame open. */
static inline void Vesk_cx_top_sync(STACKINFO* si) {
    si->frame_sp = si->frames[si->frame_ix].saved_sp;
}

/* push_frame and pop_frame, in line (the exported functions do the same). */
/* Vesk_cx_push with the stack's depth below the values given by `sp_ix`,
 * called where the push stores it, past the frames' growth: a depth
 * worked out before that would have to be kept across the call. */
template <typename SpIx>
[[gnu::always_inline]] static inline CONTEXT_FRAME* Vesk_cx_push_with(U8 kind, SpIx sp_ix, U8 gimme,
                                                                      U16 cx_private) {
    STACKINFO* const si = VK_curstackinfo;
    if (VK_LIKELY(si->frame_ix < si->frame_max))
        si->frame_ix++;
    else
        si->frame_ix = Vesk_cxinc();
    CONTEXT_FRAME* const cx = &si->frames[si->frame_ix];
    cx->cx_kind = kind;
    cx->gimme = gimme;
    cx->cx_private = cx_private;
    cx->saved_sp = si->frame_sp = sp_ix();
    cx->saved_cop = VK_curcop;
    cx->saved_mark = (I32)(VK_markstack_ptr - VK_markstack);
    cx->saved_scope = VK_scopestack_ix;
    cx->saved_pm = VK_curpm;
    return cx;
}
static inline CONTEXT_FRAME* Vesk_cx_push(U8 kind, SV** sp, U8 gimme, U16 cx_private = 0) {
    return Vesk_cx_push_with(kind, [sp] { return (I32)(sp - VK_stack_base); }, gimme, cx_private);
}
/* Vesk_cx_push with that depth, `sp_ix`, in hand. */
static inline CONTEXT_FRAME* Vesk_cx_push_at(U8 kind, I32 sp_ix, U8 gimme, U16 cx_private = 0) {
    return Vesk_cx_push_with(kind, [sp_ix] { return sp_ix; }, gimme, cx_private);
}
static inline CONTEXT_FRAME* Vesk_cx_pop(SV*** newsp, PMOP** newpm, U8* gimme) {
    STACKINFO* const si = VK_curstackinfo;
    CONTEXT_FRAME* const cx = &si->frames[si->frame_ix--];
    si->frame_sp = cx[-1].saved_sp;
    VK_curcop = cx->saved_cop;
    VK_markstack_ptr = VK_markstack + cx->saved_mark;
    VK_scopestack_ix = cx->saved_scope;
    *newsp = VK_stack_base + cx->saved_sp;
    *newpm = cx->saved_pm;
    *gimme = cx->gimme;
    return cx;
}
/* A sub frame pushed inside the scope entered for its call (one that
 * saved entries before the frame was made) takes that scope over as its
 * own: the scope-stack entry becomes the frame's scope_base. */
static inline void Vesk_cx_adopt_scope(CONTEXT_FRAME* cx) {
    cx->scope_base = VK_scopestack[--VK_scopestack_ix];
    cx->saved_scope = VK_scopestack_ix;
}
VESK_EXTERN_C_BEGIN
VK_EXPORT extern GV* VK_defgv;   /* the glob of `_` (the interpreter's) */
VESK_EXTERN_C_END

/* pop_sub_frame, in line: `@_` back, the call's argument array emptied in
 * place (its shifted-off space given back), DEPTH back, and the call's
 * `code_counts` references on the code value (its own, and the scope
 * entry's when Vesk_leave_call_scope left that) dropped when the depth
 * returns to 0. */
static inline void Vesk_cx_pop_sub(CONTEXT_FRAME* cx, U32 code_counts = 1) {
    if (CxHASARGS(cx)) {
        SvREFCNT_dec(GvAV(VK_defgv));
        GvAV(VK_defgv) = cx->saved_args;
        AV* const args = cx->args;
        if (VK_UNLIKELY(AvREAL(args))) {
            Vesk_sub_args_renew(cx);
        } else {
            AvMAX(args) += AvARRAY(args) - AvALLOC(args);
            AvARRAY(args) = AvALLOC(args);
            AvFILLp(args) = -1;
        }
    }
    CV* const cv = cx->code;
    CvDEPTH(cv) = cx->saved_depth;
    if (!cx->saved_depth) {
        if (VK_LIKELY(SvREFCNT(cv) > code_counts)) {
            SvREFCNT(cv) -= code_counts;
        } else {
            /* the last counts: the release of the last one frees it */
            SvREFCNT(cv) = 1;
            SvREFCNT_dec(cv);
        }
    }
}
