/* scope.cpp: the interpreter stacks, the save stack and scope exit, and
 * the context stack.
 *
 * Invariants: every stack may move when it grows, so everything kept
 * across a call is an index from a base; the save stack holds entries
 * whose kind word is on top, popped one word at a time before the restore
 * that uses it runs (a restore may run script code that opens and closes
 * scopes of its own above the entry being undone); stack levels and
 * context frames are never freed before destruction, only reused. */
#include "vesk.h"

#include <climits>
#include <cstdlib>
#include <unistd.h>

/* ====================================================================== */
/* Temporaries stack                                                      */
/* ====================================================================== */
/* Every entry above VK_tmps_floor owns one count of its value; cleanup
 * takes an entry off (slot cleared, index lowered) before releasing it, so
 * a destructor run by the release sees a consistent stack. */

SV** VK_tmps_stack = nullptr;
I32  VK_tmps_ix = -1;
I32  VK_tmps_floor = -1;
I32  VK_tmps_max = 0;

// Grows from the live index rather than the old capacity: the new size is VK_tmps_ix + step + 1,
// which leaves step free slots above the top. With the index at 9 and a step of 1000 it is 1010
// slots, of which 10 to 1009 are free. A request of at least TMPS_GROW_SMALL is taken as it is; a
// smaller one is rounded up to a fixed step, so that single pushes do not reallocate each time.
void Vesk_tmps_grow(I32 n)
{
    const I32 step = n >= TMPS_GROW_SMALL ? n
                   : (VK_tmps_max < TMPS_GROW_BIG_AT ? TMPS_GROW_SMALL : TMPS_GROW_BIG);
    // The sum is made in 64 bits so that the limit test sees the true value before it is narrowed
    // to I32.
    I64 new_max = (I64)VK_tmps_ix + step + 1;
    if (new_max > I32_MAX)
        Vesk_croak_memory_wrap();
    VK_tmps_max = (I32)new_max;
    VK_tmps_stack = (SV**)Vesk_safesysrealloc(VK_tmps_stack,
                                              Vesk_mem_size((MEM_SIZE)VK_tmps_max, sizeof(SV*)));
}

/* Vesk_free_tmps lives with the value's release in sv.cpp. */

/* ====================================================================== */
/* Entry points of subsystems still being built                           */
/* ====================================================================== */
/* Arrays, hashes, globs, magic, the parser and the pattern engine are
 * built by other units. The references below are weak: until the unit
 * that defines one is linked in it is null, and a restore that needs it
 * panics naming what is missing rather than calling nothing. */
#define G_DISCARD_BIT 4
#ifndef HVhek_UTF8
#define HVhek_UTF8  1
#endif
extern "C" {
void  Vesk_mg_localize(SV* sv, SV* nsv, bool setmagic);
void  Vesk_sv_replace(SV* sv, SV* nsv);
void  Vesk_parser_free(void* parser);
void  Vesk_rxres_free(void** rsp);
void  Vesk_pregfree(REGEXP* rx);
void  Vesk_re_state_restore(SAVE_WORD* saved);
void  Vesk_mro_method_changed_in(HV* stash);
void  Vesk_parser_count_error(void);
}

#ifndef GvCVu
// Yields null when the glob's GvCVGEN is nonzero, so the method-change checks below act just on
// code whose generation is zero.
#define GvCVu(gv) (GvCVGEN(gv) ? (CV*)nullptr : GvCV(gv))
#endif
#define S_MAGIC_TIED       'P'
#define S_MAGIC_TIEDELEM   'p'
#define S_MAGIC_HINTS      'H'
// This bit also decides the shape of a SAVEt_HINTS entry: with it set the entry has four words and
// includes the hints table, without it three.
#define HINT_LOCALIZE_HH   0x00020000


/* ====================================================================== */
/* Stack levels and the argument, mark and scope stacks                   */
/* ====================================================================== */
VESK_EXTERN_C_BEGIN
VK_EXPORT STACKINFO* VK_curstackinfo = nullptr;
VK_EXPORT AV*  VK_curstack = nullptr;
VK_EXPORT AV*  VK_mainstack = nullptr;
VK_EXPORT SV** VK_stack_base = nullptr;
VK_EXPORT SV** VK_stack_sp = nullptr;
VK_EXPORT SV** VK_stack_max = nullptr;
// The mark stack holds plain integers. VK_markstack_max is one past its last slot, and context
// frames remember a height in it as an offset, because the block moves when it grows.
VK_EXPORT I32* VK_markstack = nullptr;
VK_EXPORT I32* VK_markstack_ptr = nullptr;
VK_EXPORT I32* VK_markstack_max = nullptr;
VK_EXPORT I32* VK_scopestack = nullptr;
// Index of the next free slot. A slot holds the value VK_savestack_ix had when its scope was
// opened, which is the base to restore down to on leaving.
VK_EXPORT I32  VK_scopestack_ix = 0;
VK_EXPORT I32  VK_scopestack_max = 0;
VK_EXPORT SAVE_WORD* VK_savestack = nullptr;
// Index of the next free word, so the kind of the top entry is at VK_savestack_ix - 1.
VK_EXPORT I32  VK_savestack_ix = 0;
VK_EXPORT I32  VK_savestack_max = 0;
// Set to 1 while Vesk_save_scalar runs get-magic and to 2 while a restore runs set-magic, then
// back to 0, so that magic code can tell these calls from ordinary reads and writes.
VK_EXPORT U8   VK_localizing = 0;
/* The last successful match. */
VK_EXPORT PMOP* VK_curpm = nullptr;
VESK_EXTERN_C_END

/* Byte size of count elements of elsize bytes, or a "memory wrap" panic. */
static size_t S_checked_bytes(size_t count, size_t elsize) {
    // Tested by division before multiplying, since a wrapped product could look like a small valid
    // size. The elsize test keeps a zero out of the divisor.
    if (elsize && count > SIZE_MAX / elsize)
        Vesk_croak("panic: memory wrap");
    return count * elsize;
}

/* New capacity for a x3/2 growth rule, refusing counts that leave I32. */
static I32 S_grow_three_halves(I32 old) {
    // A capacity of 32 becomes 48. The division rounds down, so 0 and 1 come back unchanged, and a
    // stack grown by this rule has to start at 2 or more.
    I64 n = (I64)old * 3 / 2;
    if (n > I32_MAX)
        Vesk_croak("panic: memory wrap");
    return (I32)n;
}

// Builds an unlinked level: the caller sets its kind and its prev and next. The stack array does
// not own counts of what is pushed on it, and slot 0 holds undef as a floor, so an empty stack has
// fill 0 and real items start at index 1.
STACKINFO* Vesk_new_stackinfo(I32 stitems, I32 cxitems) {
    STACKINFO* si = (STACKINFO*)Vesk_safesyscalloc(1, sizeof(STACKINFO));
    AV* av = (AV*)Vesk_newSV_type(SVt_PVAV);
    AvREAL_off(av);
    Vesk_av_extend(av, stitems > 0 ? stitems - 1 : 0);
    AvARRAY(av)[0] = &VK_sv_undef;
    AvFILLp(av) = 0;
    si->stack = av;
    si->frame_ix = -1;
    si->frame_max = cxitems - 1;
    si->si_kind = VESKSI_UNDEF;
    // One frame more than asked for, because the frames pointer is set one past the start of the
    // block. With cxitems 10, eleven frames are allocated, frame_max is 9 and the valid indexes
    // run from -1 to 9.
    size_t bytes = S_checked_bytes((size_t)cxitems + 1, sizeof(CONTEXT_FRAME));
    CONTEXT_FRAME* const frames = (CONTEXT_FRAME*)Vesk_safesysmalloc(bytes);
    // Index -1 is what frame_ix holds when no frame is pushed, so that frame must be readable and
    // zero. The others get a poison byte, which makes a read of an unset field stand out.
    memset(frames, 0, sizeof(CONTEXT_FRAME));   /* the frame below the first */
    memset(frames + 1, FRAME_POISON_BYTE, bytes - sizeof(CONTEXT_FRAME));
    si->frames = frames + 1;
    return si;
}

// Makes room for n more items above p, which may differ from sp. The caller must go on with the
// returned pointer, since the array may have moved and older pointers into it are then stale.
SV** Vesk_stack_grow(SV** sp, SV** p, I32 n) {
    // Stored before the extension, because the new stack pointer is read back from this global
    // afterwards; a position left in the caller's sp would be lost if the array moved.
    VK_stack_sp = sp;
    I64 want = (I64)(p - VK_stack_base) + n + STACK_GROW_SLACK;
    if (want > I32_MAX)
        Vesk_croak("panic: memory wrap");
    Vesk_av_extend(VK_curstack, (SSize_t)want);
    return VK_stack_sp;
}

// Grows the frame array and returns the index for the next frame, but leaves frame_ix alone, so
// the caller has to store it. A frame_max of 9 becomes 13: fifteen frames counting the one at -1,
// with 10 to 13 newly poisoned. Any CONTEXT_FRAME pointer taken earlier may be stale.
I32 Vesk_cxinc(void) {
    STACKINFO* si = VK_curstackinfo;
    I32 old_max = si->frame_max;
    I32 new_max = S_grow_three_halves(old_max);
    size_t bytes = S_checked_bytes((size_t)new_max + 2, sizeof(CONTEXT_FRAME));
    // The allocated block starts one frame below si->frames, so that address goes to realloc and
    // the offset is put back on the result.
    si->frames = (CONTEXT_FRAME*)Vesk_safesysrealloc(si->frames - 1, bytes) + 1;
    memset(si->frames + old_max + 1, FRAME_POISON_BYTE,
           (size_t)(new_max - old_max) * sizeof(CONTEXT_FRAME));
    si->frame_max = new_max;
    return si->frame_ix + 1;
}

// Meant to be called when the stack is full: the pointer is placed at the old capacity, which is
// the first new slot, and not where it stood before. Growing 32 slots to 48 leaves it at index 32.
void Vesk_markstack_grow(void) {
    I32 oldcap = (I32)(VK_markstack_max - VK_markstack);
    I32 newcap = S_grow_three_halves(oldcap);
    VK_markstack = (I32*)Vesk_safesysrealloc(VK_markstack, S_checked_bytes((size_t)newcap, sizeof(I32)));
    VK_markstack_ptr = VK_markstack + oldcap;
    VK_markstack_max = VK_markstack + newcap;
}

void Vesk_push_scope(void) {
    if (VK_UNLIKELY(VK_scopestack_ix == VK_scopestack_max)) {
        VK_scopestack_max = S_grow_three_halves(VK_scopestack_max);
        VK_scopestack = (I32*)Vesk_safesysrealloc(
            VK_scopestack, S_checked_bytes((size_t)VK_scopestack_max, sizeof(I32)));
    }
    // Opening a scope saves nothing by itself; it notes the current height of the save stack, and
    // entries pushed from here on belong to the new scope.
    VK_scopestack[VK_scopestack_ix++] = VK_savestack_ix;
}

void Vesk_pop_scope(void) {
    Vesk_leave_scope_to_mark();
}

// Has to run before any other function here that touches a stack, since the growth rules multiply
// existing capacities and Vesk_push_stack_level follows VK_curstackinfo without a null test.
void Vesk_init_stacks(void) {
    VK_curstackinfo = Vesk_new_stackinfo(MAIN_STACK_SLOTS, MAIN_STACK_FRAMES);
    VK_curstackinfo->si_kind = VESKSI_MAIN;
    VK_curstack = VK_curstackinfo->stack;
    VK_mainstack = VK_curstack;
    VK_stack_base = AvARRAY(VK_curstack);
    // The stack pointer rests on the undef in slot 0, which means empty; a push moves up first and
    // then stores.
    VK_stack_sp = VK_stack_base;
    VK_stack_max = VK_stack_base + AvMAX(VK_curstack);

    VK_tmps_stack = (SV**)Vesk_safesysmalloc(TMPS_STACK_INITIAL * sizeof(SV*));
    VK_tmps_floor = -1;
    VK_tmps_ix = -1;
    VK_tmps_max = TMPS_STACK_INITIAL;

    VK_markstack = (I32*)Vesk_safesysmalloc(MARKSTACK_INITIAL * sizeof(I32));
    VK_markstack_ptr = VK_markstack;
    VK_markstack_max = VK_markstack + MARKSTACK_INITIAL;

    VK_scopestack = (I32*)Vesk_safesysmalloc(SCOPESTACK_INITIAL * sizeof(I32));
    VK_scopestack_ix = 0;
    VK_scopestack_max = SCOPESTACK_INITIAL;

    VK_savestack = (SAVE_WORD*)Vesk_safesysmalloc(SAVESTACK_INITIAL * sizeof(SAVE_WORD));
    VK_savestack_ix = 0;
    VK_savestack_max = SAVESTACK_INITIAL;
}

// While a stack is current its height lives in VK_stack_sp and its own fill field is out of date.
// The height is therefore written back to from before the globals are overwritten, and from must
// be the stack those globals describe. With the pointer 7 slots above the base, its fill becomes
// 7.
void Vesk_switch_stack(AV* from, AV* to) {
    AvFILLp(from) = VK_stack_sp - VK_stack_base;
    VK_stack_base = AvARRAY(to);
    VK_stack_max = VK_stack_base + AvMAX(to);
    VK_stack_sp = VK_stack_base + AvFILLp(to);
    VK_curstack = to;
}

// Reuses the level above if an earlier push left one, and otherwise makes one and links it in. A
// reused level still carries its last kind, frames and fill, so those are reset first.
void Vesk_push_stack_level(I32 kind) {
    STACKINFO* next = VK_curstackinfo->next;
    if (!next) {
        next = Vesk_new_stackinfo(LEVEL_STACK_SLOTS, LEVEL_STACK_FRAMES);
        next->prev = VK_curstackinfo;
        VK_curstackinfo->next = next;
    }
    next->si_kind = kind;
    next->frame_ix = -1;
    next->frame_sp = 0;
    // Must come before the switch, which computes the new stack pointer from this fill.
    AvFILLp(next->stack) = 0;
    Vesk_switch_stack(VK_curstack, next->stack);
    VK_curstackinfo = next;
}

// The level left behind stays linked as prev->next for the next push. Context frames and save
// stack entries are not unwound here; that is up to the caller.
void Vesk_pop_stack_level(void) {
    STACKINFO* prev = VK_curstackinfo->prev;
    if (!prev) {
        /* No error machinery can be trusted here: write and leave. */
        static const char msg[] = "panic: POPSTACK\n";
        ssize_t w = write(2, msg, sizeof msg - 1);
        (void)w;
        Vesk_my_exit(1);
    }
    Vesk_switch_stack(VK_curstack, prev->stack);
    VK_curstackinfo = prev;
}

/* ====================================================================== */
/* Save stack: pushers                                                    */
/* ====================================================================== */
/* Word layout: a 32-bit integer or a byte sits in the low bytes of its
 * word (written through the union), and is read back the same way. */
#define SS_ROOM(n) Vesk_ss_room(n)
#define SS_PTR(p)  Vesk_ss_ptr((const void*)(p))
#define SS_I32(i)  Vesk_ss_i32((I32)(i))
// Stores and steps the index with no capacity test, as do the byte and function forms below, so
// the words must be reserved with SS_ROOM first, the kind word included.
#define SS_I64(i)  (VK_savestack[VK_savestack_ix++].any_i64 = (I64)(i))
// The whole word is cleared first, so the bytes beside the stored one do not keep leftovers of an
// earlier entry.
#define SS_U8(b)   (VK_savestack[VK_savestack_ix].any_i64 = 0, \
                    VK_savestack[VK_savestack_ix++].any_u8 = (U8)(b))
#define SS_DPTR(f) (VK_savestack[VK_savestack_ix++].any_dptr = (f))
#define SS_KIND(k) SS_I32(k)

// The added 4 makes even a capacity of 0 grow, and means one call makes room for any of the
// four-word entries pushed here: 0 becomes 4, and 128 becomes 196.
void Vesk_savestack_grow(void) {
    I64 n = (I64)VK_savestack_max * 3 / 2 + 4;
    if (n > I32_MAX)
        Vesk_croak("panic: memory wrap");
    VK_savestack_max = (I32)n;
    VK_savestack = (SAVE_WORD*)Vesk_safesysrealloc(
        VK_savestack, S_checked_bytes((size_t)VK_savestack_max, sizeof(SAVE_WORD)));
}

// Sets the capacity to exactly index plus need, with no slack and without looking at the old
// capacity. Call it just when the words do not fit: with index 100, capacity 128 and need 10 it
// would shrink the block to 110.
void Vesk_savestack_grow_cnt(I32 need) {
    I64 n = (I64)VK_savestack_ix + need;
    if (need < 0 || n > I32_MAX)
        Vesk_croak("panic: memory wrap");
    VK_savestack_max = (I32)n;
    VK_savestack = (SAVE_WORD*)Vesk_safesysrealloc(
        VK_savestack, S_checked_bytes((size_t)VK_savestack_max, sizeof(SAVE_WORD)));
}

// The type pushed last selects the case that undoes the entry, and that case must pop the words in
// the reverse of the order used here. No count is taken on ptr; whether the entry owns it depends
// on the kind.
void Vesk_save_pushptr(void* ptr, int type) {
    SS_ROOM(2);
    SS_PTR(ptr);
    SS_KIND(type);
}

void Vesk_save_pushptrptr(void* ptr1, void* ptr2, int type) {
    SS_ROOM(3);
    SS_PTR(ptr1);
    SS_PTR(ptr2);
    SS_KIND(type);
}

void Vesk_save_pushi32ptr(I32 i, void* ptr, int type) {
    SS_ROOM(3);
    SS_I32(i);
    SS_PTR(ptr);
    SS_KIND(type);
}

// The order is pointer, integer, pointer, so the restore pops ptr2 first and ptr1 last.
static void S_save_pushptri32ptr(void* ptr1, I32 i, void* ptr2, int type) {
    SS_ROOM(4);
    SS_PTR(ptr1);
    SS_I32(i);
    SS_PTR(ptr2);
    SS_KIND(type);
}

// Kept as an offset, since the argument stack may be reallocated before the scope is left.
void Vesk_save_stack_pos(void) {
    SS_ROOM(2);
    SS_I32((I32)(VK_stack_sp - VK_stack_base));
    SS_KIND(SAVEt_STACK_POS);
}

// This and the three savers after it record the value and then its address, and leave the variable
// as it is. The address is written through at scope exit, so it must stay valid until then.
void Vesk_save_int(int* intp)  { Vesk_save_pushi32ptr(*intp, intp, SAVEt_INT); }
void Vesk_save_I32(I32* intp)  { Vesk_save_pushi32ptr(*intp, intp, SAVEt_I32); }
void Vesk_save_I16(I16* intp)  { Vesk_save_pushi32ptr(*intp, intp, SAVEt_I16); }
void Vesk_save_I8(I8* bytep)   { Vesk_save_pushi32ptr(*bytep, bytep, SAVEt_I8); }

// Makes the top frame's saved stack height the present one until the scope ends. If saved_sp is 3
// and the stack is 8 deep, the frame now says 8 and gets its 3 back later. The frame index goes
// into the entry too, as another frame may be on top by then.
void Vesk_save_stack_cxpos(void) {
    if (cxstack_ix < 0)
        return;
    SS_ROOM(3);
    SS_I32(cxstack[cxstack_ix].saved_sp);
    SS_I32(cxstack_ix);
    SS_KIND(SAVEt_STACK_CXPOS);
    cxstack[cxstack_ix].saved_sp = (I32)(VK_stack_sp - VK_stack_base);
    // The top frame's saved height has just been changed directly, so whatever is kept in step
    // with the top frame is brought up to date; the restore does the same.
    Vesk_cx_top_sync(VK_curstackinfo);
}

void Vesk_save_bool(bool* boolp) {
    SS_ROOM(3);
    SS_U8(*boolp);
    SS_PTR(boolp);
    SS_KIND(SAVEt_BOOL);
}

// For values that need the full word. The restore writes through an I64 pointer, so the variable
// saved must be 64 bits wide.
static void S_save_word_at(I64 value, void* where, int type) {
    SS_ROOM(3);
    SS_I64(value);
    SS_PTR(where);
    SS_KIND(type);
}

void Vesk_save_long(long* longp) { S_save_word_at(*longp, longp, SAVEt_LONG); }
void Vesk_save_iv(IV* ivp)       { S_save_word_at(*ivp, ivp, SAVEt_IV); }
// This and the pointer savers after it keep a bare pointer with no count. Scope exit writes it
// back and does not release what the variable holds by then.
void Vesk_save_sptr(SV** sptr)   { Vesk_save_pushptrptr(*sptr, sptr, SAVEt_SPTR); }
void Vesk_save_aptr(AV** aptr)   { Vesk_save_pushptrptr(*aptr, aptr, SAVEt_APTR); }
void Vesk_save_hptr(HV** hptr)   { Vesk_save_pushptrptr(*hptr, hptr, SAVEt_HPTR); }
void Vesk_save_pptr(char** pptr) { Vesk_save_pushptrptr(*pptr, pptr, SAVEt_PPTR); }
void Vesk_save_vptr(void* ptr)   { Vesk_save_pushptrptr(*(void**)ptr, ptr, SAVEt_VPTR); }

// Takes a second count on the old value. Scope exit drops one count of whatever the slot then
// holds and one of the old value, so the code that fills the slot must give it a value with a
// count of its own and must not release the old one: that goes 1, 2 and back to 1.
void Vesk_save_generic_svref(SV** sptr) {
    Vesk_save_pushptrptr(sptr, SvREFCNT_inc(*sptr), SAVEt_GENERIC_SVREF);
}

// The saved string comes back at scope exit, and a different one found in the variable is freed
// with Vesk_safesysfree, so a replacement must come from the matching allocator.
void Vesk_save_generic_pvref(char** str) {
    Vesk_save_pushptrptr(*str, str, SAVEt_GENERIC_PVREF);
}

// The two words are in the opposite order to the generic form, and the restore releases a
// replacement with plain free.
void Vesk_save_shared_pvref(char** str) {
    Vesk_save_pushptrptr(str, *str, SAVEt_SHARED_PVREF);
}

// Keeps a copy of the value and not the old pointer, so the scalar itself stays where it is and
// references to it still reach it after the restore.
void Vesk_save_item(SV* item) {
    Vesk_save_pushptrptr(item, Vesk_newSVsv(item), SAVEt_ITEM);
}

// What is stored is the state wanted at scope exit, not the present flags. With mask 0x0F and val
// 0x02, flags of 0x35 at exit become 0x32. Bits of val outside mask would be switched on as well.
// No count is taken, so sv must outlive the scope.
void Vesk_save_set_svflags(SV* sv, U32 mask, U32 val) {
    SS_ROOM(4);
    SS_PTR(sv);
    SS_I32((I32)mask);
    SS_I32((I32)val);
    SS_KIND(SAVEt_SET_SVFLAGS);
}

// Registers f to be called with p when the scope is left, in reverse order of registration. Both
// words are off the stack before the call, so f may open scopes of its own.
void Vesk_save_destructor(DESTRUCTORFUNC_t f, void* p) {
    SS_ROOM(3);
    SS_DPTR(f);
    SS_PTR(p);
    SS_KIND(SAVEt_DESTRUCTOR);
}

void Vesk_save_destructor_x(DESTRUCTORFUNC_t f, void* p) {
    SS_ROOM(3);
    SS_DPTR(f);
    SS_PTR(p);
    SS_KIND(SAVEt_DESTRUCTOR_X);
}

// The entry takes over a count the caller already has, as none is added. Scope exit releases it at
// once, while the mortalizing form hands it to the temporaries stack, so that value lives on until
// the temporaries are freed.
void Vesk_save_freesv(SV* sv)       { Vesk_save_pushptr(sv, SAVEt_FREESV); }
void Vesk_save_mortalizesv(SV* sv)  { Vesk_save_pushptr(sv, SAVEt_MORTALIZESV); }
void Vesk_save_freeop(OP* o)        { Vesk_save_pushptr(o, SAVEt_FREEOP); }
void Vesk_save_freepv(char* pv)     { Vesk_save_pushptr(pv, SAVEt_FREEPV); }
void Vesk_save_op(void)             { Vesk_save_pushptr(VK_op, SAVEt_OP); }
void Vesk_save_nogv(GV* gv)         { Vesk_save_pushptr(gv, SAVEt_NOGV); }

/* Copies the private OK bits of a get-magic value onto the public ones. */
static void S_public_from_private(SV* sv) {
    bool tainted = VK_tainted;
    // Works because the private bits sit four places above their public partners: a bit at 0x1000
    // lands on 0x0100.
    SvFLAGS(sv) |= (SvFLAGS(sv) & (SVp_IOK | SVp_NOK | SVp_POK)) >> 4;
    VK_tainted = tainted;
}

// With SAVEf_KEEP the old value stays in the slot; otherwise a new scalar replaces it without a
// release. The caller must therefore have pushed the entry that remembers the old value first, or
// the pointer to it would be lost.
static SV* S_save_scalar_at(SV** sptr, U32 flags) {
    SV* osv = *sptr;
    SV* sv = (flags & SAVEf_KEEP) ? osv : (*sptr = Vesk_newSV(0));
    if (osv && SvTYPE(osv) >= SVt_PVMG && SvMAGIC(osv) && SvTYPE(osv) != SVt_PVGV) {
        if (SvGMAGICAL(osv))
            S_public_from_private(osv);
        if (!(flags & SAVEf_KEEP)) {
            Vesk_mg_localize(osv, sv, (flags & SAVEf_MAGIC) != 0);
        }
    }
    return sv;
}

static void S_get_magic(SV* sv) {
    if (sv && SvGMAGICAL(sv)) {
        Vesk_mg_get(sv);
    }
}

static void S_set_magic(SV* sv) {
    if (sv && SvSMAGICAL(sv)) {
        Vesk_mg_set(sv);
    }
}

SV* Vesk_save_svref(SV** sptr) {
    // Get-magic runs before anything is recorded, so the value put aside is the current one.
    S_get_magic(*sptr);
    Vesk_save_pushptrptr(sptr, SvREFCNT_inc(*sptr), SAVEt_SVREF);
    return S_save_scalar_at(sptr, SAVEf_MAGIC);
}


SV* Vesk_save_scalar(GV* gv) {
    SV** sptr = &GvSVn(gv);
    VK_localizing = 1;
    S_get_magic(*sptr);
    VK_localizing = 0;
    // The glob is counted as well as the value, because the slot to restore is inside the glob and
    // must still exist at scope exit.
    Vesk_save_pushptrptr(SvREFCNT_inc(gv), SvREFCNT_inc(*sptr), SAVEt_SCALAR);
    return S_save_scalar_at(sptr, SAVEf_MAGIC);
}

// Puts a new array in the glob and returns it. No counts are added: the glob's count of the old
// array passes to the save entry and back again on restore. The glob itself is not counted, so it
// must outlive the scope.
AV* Vesk_save_ary(GV* gv) {
    AV* oav = GvAVn(gv);
    // An array that does not yet own its elements is made to own them before it is set aside,
    // since the code that pushed them may release them meanwhile.
    if (!AvREAL(oav) && AvREIFY(oav)) {
        Vesk_av_reify(oav);
    }
    Vesk_save_pushptrptr(gv, oav, SAVEt_ARY);
    // Cleared without a release, as the save entry now holds that count; the next line then finds
    // no array and makes a fresh one.
    GvAV(gv) = nullptr;
    AV* av = GvAVn(gv);
    if (SvMAGIC(oav)) {
        Vesk_mg_localize((SV*)oav, (SV*)av, true);
    }
    return av;
}

// The same exchange as for an array, with no step to take over the elements.
HV* Vesk_save_hash(GV* gv) {
    HV* ohv = GvHVn(gv);
    Vesk_save_pushptrptr(gv, ohv, SAVEt_HASH);
    GvHV(gv) = nullptr;
    HV* hv = GvHVn(gv);
    if (SvMAGIC(ohv)) {
        Vesk_mg_localize((SV*)ohv, (SV*)hv, true);
    }
    return hv;
}

// With empty set the glob gets a new body and the old one moves into the save entry. Otherwise the
// glob keeps its body with one more reference, which the Vesk_gp_free at scope exit gives back.
void Vesk_save_gp(GV* gv, I32 empty) {
    Vesk_save_pushptrptr(SvREFCNT_inc(gv), GvGP(gv), SAVEt_GP);
    if (empty) {
        GP* gp = Vesk_newGP(gv);
        // The glob still has its old body here, so this test and the one for the input handle read
        // what is being put aside. Hiding a method has to be announced, or a cached lookup could
        // still find it.
        if (GvCVu(gv) && GvSTASH(gv))
            Vesk_mro_method_changed_in(GvSTASH(gv));
        if (GvIOp(gv) && (IoFLAGS(GvIOp(gv)) & IOf_ARGV)) {
            gp->gp_io = (IO*)Vesk_newSV_type(SVt_PVIO);
            IoFLAGS(gp->gp_io) |= IOf_ARGV | IOf_START;
        }
        GvGP(gv) = gp;
        if (gv == VK_errgv)
            GvSV(gv) = Vesk_newSV(0);
    } else {
        Vesk_gp_ref(GvGP(gv));
        GvFLAGS(gv) |= GVf_INTRO;
    }
}

// The entry names the element by array and index, not by slot address, because the array may be
// reallocated before the restore. The array is counted so that it is still there.
void Vesk_save_aelem_flags(AV* av, I32 idx, SV** sptr, U32 flags) {
    SV* osv = *sptr;
    S_get_magic(osv);
    SS_ROOM(4);
    SS_PTR(SvREFCNT_inc(av));
    SS_I32(idx);
    SS_PTR(SvREFCNT_inc(osv));
    SS_KIND(SAVEt_AELEM);
    // An array that does not own its elements yet may come to own them, so the value gets one more
    // count. The restore drops it under the same test.
    if (!AvREAL(av) && AvREIFY(av))
        SvREFCNT_inc_void(osv);
    SV* sv = S_save_scalar_at(sptr, flags);
    if (!(flags & SAVEf_KEEP) && SvTYPE(sv) >= SVt_PVMG && SvMAGIC(sv) &&
        Vesk_mg_find(sv, S_MAGIC_TIEDELEM))
        Vesk_sv_2mortal(sv);
}

// Keeps the table, a private copy of the key and the old value, and the restore looks the element
// up afresh. The copy matters because the caller may change or release its key before then.
void Vesk_save_helem_flags(HV* hv, SV* key, SV** sptr, U32 flags) {
    SV* osv = *sptr;
    S_get_magic(osv);
    SS_ROOM(4);
    SS_PTR(SvREFCNT_inc(hv));
    SS_PTR(Vesk_newSVsv(key));
    SS_PTR(SvREFCNT_inc(osv));
    SS_KIND(SAVEt_HELEM);
    SV* sv = S_save_scalar_at(sptr, flags);
    if (!(flags & SAVEf_KEEP) && SvTYPE(sv) >= SVt_PVMG && SvMAGIC(sv) &&
        Vesk_mg_find(sv, S_MAGIC_TIEDELEM))
        Vesk_sv_2mortal(sv);
}

// The extra count taken here becomes the pad's count when the value is put back, and whatever the
// pad holds at that time goes to the temporaries. For an untouched slot the count goes 1, 2 and,
// once the temporaries are freed, 1 again.
void Vesk_save_padsv_and_mortalize(PADOFFSET off) {
    SS_ROOM(4);
    SS_PTR(SvREFCNT_inc(VK_curpad[off]));
    SS_PTR(VK_comppad);
    SS_I64((I64)off);
    SS_KIND(SAVEt_PADSV_AND_MORTALIZE);
}

// The slot is recorded as an offset in the current pad, so svp must point into VK_curpad, and the
// same pad has to be current again when the entry is undone.
void Vesk_save_clearsv(SV** svp) {
    Vesk_ss_clearsv((I64)(svp - VK_curpad), *svp);
}

// Takes over key, which is freed after the deletion, so it must be a heap block that nobody else
// frees. A negative klen marks a UTF-8 key.
void Vesk_save_delete(HV* hv, char* key, I32 klen) {
    SvREFCNT_inc_void(hv);
    S_save_pushptri32ptr(key, klen, hv, SAVEt_DELETE);
}

void Vesk_save_hdelete(HV* hv, SV* keysv) {
    STRLEN len;
    const char* key = SvPV_const(keysv, len);
    // The sign carries the encoding: a UTF-8 key of 3 bytes is stored as -3, and the restore turns
    // that back into length 3 with the UTF-8 flag. The copy below is made with the plain length.
    I32 klen = SvUTF8(keysv) ? -(I32)len : (I32)len;
    Vesk_save_delete(hv, Vesk_savepvn(key, (I32)len), klen);
}

void Vesk_save_adelete(AV* av, I32 key) {
    SvREFCNT_inc_void(av);
    Vesk_save_pushi32ptr(key, av, SAVEt_ADELETE);
}

#define S_HINTS_HV() (VK_hintgv ? GvHV(VK_hintgv) : nullptr)
// Uses VK_hintgv without testing it, unlike the reading form, so it may run only where the hint
// glob is known to exist.
#define S_HINTS_HV_SET(h) (GvHV(VK_hintgv) = (h))

void Vesk_save_hints(void) {
    REFCOUNTED_HE* chain = VK_compiling.hints_hash;
    // The chain is counted because the restore puts this pointer back as one that VK_compiling
    // owns, after freeing the chain the inner scope leaves there.
    if (chain)
        chain->refcounted_he_refcnt++;
    if (VK_hints & HINT_LOCALIZE_HH) {
        HV* hv = S_HINTS_HV();
        SS_ROOM(4);
        // The table goes deepest, so the restore can pop the hints word first and learn from it
        // whether there is a table to pop. No count is added: the saved table leaves the glob and
        // a copy takes its place, which keeps changes made in the scope out of the saved one.
        SS_PTR(hv);
        SS_I32((I32)VK_hints);
        SS_PTR(chain);
        SS_KIND(SAVEt_HINTS);
        S_HINTS_HV_SET(Vesk_hv_copy_hints_hv(hv));
    } else {
        SS_ROOM(3);
        SS_I32((I32)VK_hints);
        SS_PTR(chain);
        SS_KIND(SAVEt_HINTS);
    }
}

/* The reservation never wraps: a zero-byte request still takes one word,
 * and sizes whose word count would leave I32 die instead of reserving a
 * negative or tiny block. */
I32 Vesk_save_alloc(I32 size, I32 pad) {
    I64 bytes = (I64)size + pad;
    if (size < 0 || pad < 0 || bytes > (I64)I32_MAX)
        Vesk_croak("panic: memory wrap");
    // Rounds up to whole words. With eight-byte words, 20 bytes give 1 + 19 / 8 = 3.
    const I64 words = bytes > 0 ? 1 + (bytes - 1) / (I64)sizeof(SAVE_WORD) : 1;
    if ((I64)VK_savestack_ix + words + 2 > (I64)I32_MAX)
        Vesk_croak("panic: memory wrap");
    const I32 n = (I32)words;
    // The extra two words are for the count and the kind that go on top of the block.
    if (VK_savestack_ix + n + 2 > VK_savestack_max)
        Vesk_savestack_grow_cnt(n + 2);
    // A byte offset from the start of the save stack, not an address, as the stack can move. With
    // index 10, pad 4 and eight-byte words it is 84.
    const I32 start = pad + (I32)(VK_savestack_ix * (I64)sizeof(SAVE_WORD));
    VK_savestack_ix += n;
    SS_I32(n);
    SS_KIND(SAVEt_ALLOC);
    return start;
}

/* ====================================================================== */
/* Scope exit                                                             */
/* ====================================================================== */
#define SS_POPPTR   (VK_savestack[--VK_savestack_ix].any_ptr)
// Reading a word also lowers the index, so two pops in one expression would have no defined order;
// keep them in separate statements.
#define SS_POPI32   (VK_savestack[--VK_savestack_ix].any_i32)
#define SS_POPI64   (VK_savestack[--VK_savestack_ix].any_i64)
#define SS_POPU8    (VK_savestack[--VK_savestack_ix].any_u8)
#define SS_POPDPTR  (VK_savestack[--VK_savestack_ix].any_dptr)

/* The put-back of a localised scalar: the saved value goes back into the
 * slot, the local one is dropped, set-magic runs for containers only. */
static void S_put_back(SV** slot, SV* saved, SV* container) {
    SV* local = *slot;
    *slot = saved;
    // The slot already has the saved value at this point, so a destructor run by this release does
    // not find the dying one there.
    SvREFCNT_dec(local);
    VK_localizing = 2;
    S_set_magic(saved);
    VK_localizing = 0;
    // Gives back the count added when the value was saved, which also kept it alive through
    // set-magic. A value held once goes to 2 on saving and is back at 1 here, owned by the slot.
    // The container is released last because the slot lies inside it.
    SvREFCNT_dec(saved);
    SvREFCNT_dec(container);
}

static bool S_is_tied(SV* sv) {
    return SvRMAGICAL(sv) && Vesk_mg_find(sv, S_MAGIC_TIED);
}

/* A `my` variable leaving its scope: cleared in place when nothing else
 * holds it, else replaced in the pad by a fresh one. */
/* What clearing a lexical scalar takes off: its values and caches. */
static constexpr U32 S_CLEARED_FLAGS = VESK_LEXICAL_CLEARED_FLAGS;

/* A lexical holding a shared hash key (the usual `my $k` of a loop over
 * keys) gives the key back without the private copy that making it a
 * plain string would take, since clearing drops the string anyway. */
static void S_drop_shared_key(SV* sv) {
    // The scalar points at the key's characters, which lie HEK_BASESIZE bytes into the shared
    // record, so stepping back gives the record. This has to be worked out before the string
    // pointer is cleared.
    HEK* const hek = (HEK*)(SvPVX(sv) - HEK_BASESIZE);
    SvFLAGS(sv) &= ~(SVf_FAKE | SVf_READONLY);
    SvPV_set(sv, nullptr);
    SvLEN_set(sv, 0);
    SvCUR_set(sv, 0);
    Vesk_unshare_hek(hek);
}

static void S_clear_pad_var(SV** svp) {
    SV* sv = *svp;
    // A blessed value is not reused even when the pad holds the last count, since it must really
    // be released for its destructor to run.
    if (SvREFCNT(sv) <= 1 && !SvOBJECT(sv)) {
        if (SvPADMY(sv) && !SvFAKE(sv))
            SvREADONLY_off(sv);
        // Tried before the general case below, as such a scalar is also marked fake and would
        // otherwise be given a private string just to lose it.
        if (SvIsCOW_shared_hash(sv) && !SvROK(sv))
            S_drop_shared_key(sv);
        else if (SvFLAGS(sv) & (SVf_READONLY | SVf_ROK | SVf_FAKE))
            Vesk_sv_force_normal_flags(sv, SV_OPT_UNREF_NOW);
        if (SvMAGICAL(sv)) {
            Vesk_mg_free(sv);
        }
        switch (SvTYPE(sv)) {
        case SVt_NULL:
            break;
        case SVt_PVAV:
            Vesk_av_clear((AV*)sv);
            break;
        case SVt_PVHV:
            Vesk_hv_clear((HV*)sv);
            break;
        case SVt_PVCV:
            Vesk_croak("panic: leave_scope pad code");
        default:
            SvFLAGS(sv) &= ~S_CLEARED_FLAGS;
            if (SvOOK(sv))
                Vesk_sv_backoff(sv);
            break;
        }
        // Marks the variable as out of scope while its storage waits in the pad for the next entry
        // to the block.
        SvFLAGS(sv) |= SVs_PADSTALE;
    } else {
        // Something else still holds the value, or it is an object, so it cannot be wiped. If a
        // reference to `my @x` was kept, that reference goes on with the old array and the pad
        // gets an empty one of the same type.
        SV* nsv;
        switch (SvTYPE(sv)) {
        case SVt_PVAV: nsv = Vesk_newSV_type(SVt_PVAV); break;
        case SVt_PVHV: nsv = Vesk_newSV_type(SVt_PVHV); break;
        default:       nsv = Vesk_newSV(0); break;
        }
        SvFLAGS(nsv) |= (SvFLAGS(sv) & (SVs_PADMY | SVs_PADTMP)) | SVs_PADSTALE;
        *svp = nsv;
        // Released after the slot has its replacement, because this may run a destructor that
        // looks at the pad.
        SvREFCNT_dec(sv);
    }
}

// Pops in the reverse of Vesk_save_hints. The saved bits decide whether a table follows; the bits
// still in VK_hints decide whether the present table belongs to the scope being left.
static void S_restore_hints(void) {
    REFCOUNTED_HE* chain = (REFCOUNTED_HE*)SS_POPPTR;
    U32 bits = (U32)SS_POPI32;
    HV* saved_hv = (bits & HINT_LOCALIZE_HH) ? (HV*)SS_POPPTR : nullptr;
    if (VK_hints & HINT_LOCALIZE_HH) {
        HV* cur = S_HINTS_HV();
        if (cur) {
            SvREFCNT_dec(cur);
            S_HINTS_HV_SET(nullptr);
        }
    }
    if (VK_compiling.hints_hash) {
        Vesk_refcounted_he_free(VK_compiling.hints_hash);
    }
    VK_compiling.hints_hash = chain;
    VK_hints = bits;
    if (bits & HINT_LOCALIZE_HH) {
        SvREFCNT_dec(S_HINTS_HV());
        S_HINTS_HV_SET(saved_hv);
    } else if (VK_hintgv && !S_HINTS_HV()) {
        // If a hint glob exists it is left with a table, here an empty one with hints magic
        // attached, so later stores have somewhere to go.
        HV* hv = (HV*)Vesk_newSV_type(SVt_PVHV);
        S_HINTS_HV_SET(hv);
        Vesk_sv_magic((SV*)hv, nullptr, S_MAGIC_HINTS, nullptr, 0);
    }
}

// Looks at the hint bit first, so the chain is searched only for code that set a base. An entry
// that is missing, a placeholder or undefined counts as 0.
IV Vesk_cop_arybase_get(const COP* cop) {
    if (!(cop->hints & HINT_ARYBASE))
        return 0;
    SV* const sv = Vesk_refcounted_he_fetch(cop->hints_hash, nullptr, "$[", 2, 0, 0);
    if (!sv || sv == &VK_sv_placeholder || !SvOK(sv))
        return 0;
    return SvIOK(sv) ? SvIVX(sv) : SvIV(sv);
}

void Vesk_cop_arybase_set(COP* cop, I32 base) {
    // A base of 0 needs no record while none has been set, but once the bit is on it must be
    // stored, to hide an earlier nonzero one.
    if (!base && !(cop->hints & HINT_ARYBASE))
        return;
    cop->hints |= HINT_ARYBASE;
    // The statement being compiled keeps its hints in the live table, whose entry is written with
    // set-magic; any other gets a new link at the head of its own chain.
    if (cop == &VK_compiling) {
        SV* key = Vesk_newSVpvn("$[", 2);
        SV* val = Vesk_newSViv(base);
        if (!Vesk_hv_common(S_HINTS_HV(), key, nullptr, 0, 0, HVa_STORE, val, 0))
            SvREFCNT_dec(val);
        S_set_magic(val);
        SvREFCNT_dec(key);
        VK_hints |= HINT_ARYBASE;
    } else {
        SV* key = Vesk_sv_2mortal(Vesk_newSVpvn("$[", 2));
        cop->hints_hash = Vesk_refcounted_he_new(cop->hints_hash, key,
                                                 Vesk_sv_2mortal(Vesk_newSViv(base)));
    }
}

// Does what Vesk_switch_stack does and also points the current level at the array it returns to,
// because here the array changed within one level.
static void S_restore_switchstack(AV* prev, AV* inuse) {
    AvFILLp(inuse) = VK_stack_sp - VK_stack_base;
    VK_stack_base = AvARRAY(prev);
    VK_stack_max = VK_stack_base + AvMAX(prev);
    VK_stack_sp = VK_stack_base + AvFILLp(prev);
    VK_curstack = prev;
    VK_curstackinfo->stack = prev;
}

/* Every restore but the few that every call and block makes, with the
 * entry's kind word already popped. */
[[gnu::noinline]] static void S_restore_entry(I32 kind) {
    // A number outside the range means that entries and index have come apart, for example a data
    // word read as a kind. Popping on from there would write through arbitrary words.
    if (kind < 0 || kind > SAVEt_LAST)
        Vesk_croak("panic: leave_scope inconsistency");
    switch (kind) {
    case SAVEt_ITEM: {
        SV* copy = (SV*)SS_POPPTR;
        SV* item = (SV*)SS_POPPTR;
        Vesk_sv_replace(item, copy);
        VK_localizing = 2;
        S_set_magic(item);
        VK_localizing = 0;
        break;
    }
    case SAVEt_SCALAR: {
        SV* saved = (SV*)SS_POPPTR;
        GV* gv = (GV*)SS_POPPTR;
        S_put_back(&GvSV(gv), saved, (SV*)gv);
        break;
    }
    case SAVEt_ARY:
    case SAVEt_HASH: {
        SV* saved = (SV*)SS_POPPTR;
        GV* gv = (GV*)SS_POPPTR;
        // The count held by the entry returns to the glob, so only the local container is
        // released.
        if (kind == SAVEt_ARY) {
            SvREFCNT_dec(GvAV(gv));
            GvAV(gv) = (AV*)saved;
        } else {
            SvREFCNT_dec(GvHV(gv));
            GvHV(gv) = (HV*)saved;
        }
        if (SvMAGIC(saved)) {
            VK_localizing = 2;
            S_set_magic(saved);
            VK_localizing = 0;
        }
        break;
    }
    case SAVEt_I32: {
        I32* where = (I32*)SS_POPPTR;
        *where = SS_POPI32;
        break;
    }
    case SAVEt_I16: {
        I16* where = (I16*)SS_POPPTR;
        *where = (I16)SS_POPI32;
        break;
    }
    case SAVEt_I8: {
        I8* where = (I8*)SS_POPPTR;
        *where = (I8)SS_POPI32;
        break;
    }
    case SAVEt_BOOL: {
        bool* where = (bool*)SS_POPPTR;
        *where = SS_POPU8 != 0;
        break;
    }
    case SAVEt_LONG:
    case SAVEt_IV: {
        I64* where = (I64*)SS_POPPTR;
        *where = SS_POPI64;
        break;
    }
    case SAVEt_SPTR:
    case SAVEt_APTR:
    case SAVEt_HPTR:
    case SAVEt_PPTR:
    case SAVEt_VPTR: {
        void** where = (void**)SS_POPPTR;
        *where = SS_POPPTR;
        break;
    }
    case SAVEt_NOGV: {
        SV* sv = (SV*)SS_POPPTR;
        Vesk_sv_clear(sv);
        break;
    }
    case SAVEt_SVREF: {
        SV* saved = (SV*)SS_POPPTR;
        SV** slot = (SV**)SS_POPPTR;
        S_put_back(slot, saved, nullptr);
        break;
    }
    case SAVEt_GP: {
        GP* gp = (GP*)SS_POPPTR;
        GV* gv = (GV*)SS_POPPTR;
        // Acts on the body the glob has now, so it must come before the saved one is put back. The
        // method test that follows then sees the restored body.
        Vesk_gp_free(gv);
        GvGP(gv) = gp;
        if (GvCVu(gv) && GvSTASH(gv))
            Vesk_mro_method_changed_in(GvSTASH(gv));
        SvREFCNT_dec(gv);
        break;
    }
    case SAVEt_FREEOP:
        Vesk_op_free((OP*)SS_POPPTR);
        break;
    case SAVEt_FREEPV:
        Vesk_safesysfree(SS_POPPTR);
        break;
    case SAVEt_MORTALIZESV:
        Vesk_sv_2mortal((SV*)SS_POPPTR);
        break;
    case SAVEt_DELETE: {
        HV* hv = (HV*)SS_POPPTR;
        I32 klen = SS_POPI32;
        char* key = (char*)SS_POPPTR;
        Vesk_hv_common(hv, nullptr, key, (STRLEN)(klen < 0 ? -klen : klen),
                       klen < 0 ? HVhek_UTF8 : 0, HVa_DELETE | G_DISCARD_BIT, nullptr, 0);
        SvREFCNT_dec(hv);
        Vesk_safesysfree(key);
        break;
    }
    case SAVEt_ADELETE: {
        AV* av = (AV*)SS_POPPTR;
        I32 idx = SS_POPI32;
        Vesk_av_delete(av, idx, G_DISCARD_BIT);
        SvREFCNT_dec(av);
        break;
    }
    case SAVEt_DESTRUCTOR:
    case SAVEt_DESTRUCTOR_X: {
        void* arg = SS_POPPTR;
        DESTRUCTORFUNC_t f = SS_POPDPTR;
        f(arg);
        break;
    }
    case SAVEt_REGCONTEXT:
    case SAVEt_ALLOC: {
        // The count is the word below the kind. For a block of 3 words the entry takes 5 in all:
        // the kind, the count and the 3 dropped here. The contents need no release.
        I32 n = SS_POPI32;
        VK_savestack_ix -= n;
        break;
    }
    case SAVEt_STACK_POS:
        VK_stack_sp = VK_stack_base + SS_POPI32;
        break;
    case SAVEt_STACK_CXPOS: {
        I32 cxix = SS_POPI32;
        I32 depth = SS_POPI32;
        cxstack[cxix].saved_sp = depth;
        Vesk_cx_top_sync(VK_curstackinfo);
        break;
    }
    case SAVEt_AELEM: {
        SV* saved = (SV*)SS_POPPTR;
        I32 idx = SS_POPI32;
        AV* av = (AV*)SS_POPPTR;
        // Looked up again by index, creating the element if it has gone. If there is still no
        // usable slot, the entry's counts are given back and nothing is restored.
        SV** svp = Vesk_av_fetch(av, idx, 1);
        if (!AvREAL(av) && AvREIFY(av))
            SvREFCNT_dec(saved);
        if (!svp || !*svp || *svp == &VK_sv_undef) {
            SvREFCNT_dec(av);
            SvREFCNT_dec(saved);
            break;
        }
        // A tied container does not own the value it returned, so a count is added for S_put_back
        // to release.
        if (S_is_tied((SV*)av))
            SvREFCNT_inc_void(*svp);
        S_put_back(svp, saved, (SV*)av);
        break;
    }
    case SAVEt_HELEM: {
        SV* saved = (SV*)SS_POPPTR;
        SV* key = (SV*)SS_POPPTR;
        HV* hv = (HV*)SS_POPPTR;
        SV** svp = (SV**)Vesk_hv_common(hv, key, nullptr, 0, 0, HVa_LVALUE | HVa_VALSLOT,
                                        nullptr, 0);
        SvREFCNT_dec(key);
        if (!svp || !*svp || *svp == &VK_sv_undef) {
            SvREFCNT_dec(hv);
            SvREFCNT_dec(saved);
            break;
        }
        if (S_is_tied((SV*)hv))
            SvREFCNT_inc_void(*svp);
        S_put_back(svp, saved, (SV*)hv);
        break;
    }
    case SAVEt_OP:
        VK_op = (OP*)SS_POPPTR;
        break;
    case SAVEt_HINTS:
        S_restore_hints();
        break;
    case SAVEt_GENERIC_SVREF: {
        SV* saved = (SV*)SS_POPPTR;
        SV** slot = (SV**)SS_POPPTR;
        SV* cur = *slot;
        *slot = saved;
        /* a symbol table given back to its glob (`local *{"Class::"}`):
         * class names found meanwhile may lead elsewhere now */
        if (Vesk_is_named_hv(cur) || Vesk_is_named_hv(saved))
            Vesk_mro_lookups_changed(true);
        // One count belonged to the slot for the value just taken out, the other was added when
        // the old value was saved. Both go after the slot is set, since either may run code.
        SvREFCNT_dec(cur);
        SvREFCNT_dec(saved);
        break;
    }
    case SAVEt_GENERIC_PVREF: {
        char** slot = (char**)SS_POPPTR;
        char* old = (char*)SS_POPPTR;
        if (*slot != old) {
            Vesk_safesysfree(*slot);
            *slot = old;
        }
        break;
    }
    case SAVEt_SHARED_PVREF: {
        char* old = (char*)SS_POPPTR;
        char** slot = (char**)SS_POPPTR;
        if (*slot != old) {
            free(*slot);
            *slot = old;
        }
        break;
    }
    case SAVEt_PADSV_AND_MORTALIZE: {
        PADOFFSET off = (PADOFFSET)SS_POPI64;
        AV* pad = (AV*)SS_POPPTR;
        SV* saved = (SV*)SS_POPPTR;
        // Reached through the pad recorded in the entry and not VK_curpad, which may be another
        // pad by now.
        SV** svp = &AvARRAY(pad)[off];
        Vesk_sv_2mortal(*svp);
        *svp = saved;
        break;
    }
    case SAVEt_SET_SVFLAGS: {
        U32 val = (U32)SS_POPI32;
        U32 mask = (U32)SS_POPI32;
        SV* sv = (SV*)SS_POPPTR;
        SvFLAGS(sv) = (SvFLAGS(sv) & ~mask) | val;
        break;
    }
    case SAVEt_SWITCHSTACK: {
        AV* inuse = (AV*)SS_POPPTR;
        AV* prev = (AV*)SS_POPPTR;
        S_restore_switchstack(prev, inuse);
        break;
    }
    case SAVEt_ARYBASE: {
        COP* cop = (COP*)SS_POPPTR;
        I32 abase = SS_POPI32;
        Vesk_cop_arybase_set(cop, abase);
        break;
    }
    case SAVEt_RE_STATE:
        // The block has a fixed size, so there is no count word. The words are already above the
        // index when they are read, so the callee must take what it needs before anything is
        // pushed.
        VK_savestack_ix -= SAVE_RE_STATE_WORDS;
        Vesk_re_state_restore(&VK_savestack[VK_savestack_ix]);
        break;
    case SAVEt_COMPILE_WARNINGS: {
        STRLEN* old = (STRLEN*)SS_POPPTR;
        STRLEN* cur = VK_compiling.warnings;
        // The marker values are not heap blocks, so only a real warnings buffer is freed.
        if (!isWARNINGS_MARKER(cur))
            Vesk_safesysfree(cur);
        VK_compiling.warnings = old;
        break;
    }
    case SAVEt_PARSER:
        Vesk_parser_free(SS_POPPTR);
        break;
    }
}

/* A run of restores that run no code (a saved integer, the pad, a plain
 * lexical cleared in place) at the top of the save stack, down to `base`
 * at most: the index left. */
static inline I32 S_restore_plain_run(I32 base) {
    // The loop works on copies of the stack pointer and index while VK_savestack_ix still shows
    // the old top, so nothing added here may push or pop entries, or run code that does.
    const SAVE_WORD* const ss = VK_savestack;
    I32 ix = VK_savestack_ix;
    while (ix > base) {
        // The kind is read in place. If the entry cannot be handled here, it stays whole for the
        // general loop.
        const I32 k = ss[ix - 1].any_i32;
        if (k == SAVEt_CLEARSV) {
            SV* const sv = VK_curpad[ss[ix - 2].any_i64];
            if (!Vesk_clears_in_place(sv))
                break;
            Vesk_clear_in_place(sv);
            ix -= 2;
        } else if (k == SAVEt_INT) {
            *(int*)ss[ix - 2].any_ptr = ss[ix - 3].any_i32;
            // The entry is value, address, kind. With ix at 10 the kind is in word 9, the address
            // in 8 and the value in 7, and 7 is the new index.
            ix -= 3;
        } else if (k == SAVEt_CALL && Vesk_ss_call_restore(ss + ix)) {
            ix -= 4;
        } else if (k == SAVEt_COMPPAD) {
            AV* const pad = (AV*)ss[ix - 2].any_ptr;
            ix -= 2;
            VK_comppad = pad;
            VK_curpad = pad ? AvARRAY(pad) : nullptr;
        } else {
            break;
        }
    }
    return ix;
}

/* The loop, from an entry at the top that may run code: the entries of
 * a sub call and of a block's lexicals are restored here, the rest by
 * S_restore_entry. */
[[gnu::noinline]] static void S_leave_scope_general(I32 base) {
    const bool was_tainted = VK_tainted;
    for (;;) {
        // Each entry starts untainted, so taint raised by one restore does not leak into the next;
        // the state from before the loop comes back at the end.
        VK_tainted = false;
        const I32 kind = SS_POPI32;
        switch (kind) {
        case SAVEt_FREESV:
            SvREFCNT_dec((SV*)SS_POPPTR);
            break;
        case SAVEt_CLEARSV: {
            const PADOFFSET off = (PADOFFSET)SS_POPI64;
            S_clear_pad_var(&VK_curpad[off]);
            break;
        }
        case SAVEt_CALL: {
            /* the code value's last count: the pad back, the floor left
             * as an entry of its own, then the release, which may run code */
            AV* const pad = (AV*)SS_POPPTR;
            SV* const code = (SV*)SS_POPPTR;
            VK_comppad = pad;
            VK_curpad = pad ? AvARRAY(pad) : nullptr;
            // Three of the entry's four words have been popped, and the saved floor value is now
            // on top. Adding an address and a kind turns it into an ordinary SAVEt_INT entry; as
            // it reuses popped words, no room has to be reserved.
            SAVE_WORD* w = VK_savestack + VK_savestack_ix;
            Vesk_ssw_ptr(w, &VK_tmps_floor);
            Vesk_ssw_i32(w, SAVEt_INT);
            Vesk_ss_done(w);
            SvREFCNT_dec(code);
            break;
        }
        default:
            S_restore_entry(kind);
            break;
        }
        if (VK_savestack_ix <= base)
            break;
        /* A run of restores that run no code works on a local copy of the
         * index, stored back before any restore that may run code. */
        VK_savestack_ix = S_restore_plain_run(base);
        if (VK_savestack_ix <= base)
            break;
    }
    VK_tainted = was_tainted;
}

/* Most scope exits restore only entries that run no code: those take no
 * more than the run. */
void Vesk_leave_scope(I32 base) {
    // A base of -1 is let through, anything lower means the recorded index is damaged.
    if (VK_UNLIKELY(base < -1))
        Vesk_croak("panic: corrupt saved stack index");
    const I32 ix = S_restore_plain_run(base);
    // Stored before the general loop starts, since that loop pops through the global index.
    VK_savestack_ix = ix;
    if (ix > base)
        S_leave_scope_general(base);
}

void Vesk_cx_dump(CONTEXT_FRAME* cx) {
    (void)cx;
}

/* ====================================================================== */
/* Context stack                                                          */
/* ====================================================================== */
CONTEXT_FRAME* Vesk_push_frame(U8 kind, SV** sp, U8 gimme) {
    return Vesk_cx_push(kind, sp, gimme);
}

CONTEXT_FRAME* Vesk_pop_frame(SV*** newsp, PMOP** newpm, U8* gimme) {
    return Vesk_cx_pop(newsp, newpm, gimme);
}

// Sets the stacks back to the heights recorded in the top frame but leaves the frame in place, for
// code that will go on using it. The save stack is not unwound, so localized values stay as they
// are.
CONTEXT_FRAME* Vesk_top_frame(SV*** newsp, PMOP** newpm, U8* gimme) {
    CONTEXT_FRAME* cx = &cxstack[cxstack_ix];
    VK_curcop = cx->saved_cop;
    VK_markstack_ptr = VK_markstack + cx->saved_mark;
    VK_scopestack_ix = cx->saved_scope;
    *newsp = VK_stack_base + cx->saved_sp;
    *newpm = cx->saved_pm;
    *gimme = cx->gimme;
    VK_stack_sp = *newsp;
    VK_curpm = cx->saved_pm;
    return cx;
}

void Vesk_sub_args_renew(CONTEXT_FRAME* cx) {
    AV* const args = cx->args;
    // Read before the release, after which the array may no longer exist.
    const SSize_t fill = AvFILLp(args);
    SvREFCNT_dec(args);
    AV* const fresh = (AV*)Vesk_newSV_type(SVt_PVAV);
    Vesk_av_extend(fresh, fill);
    AvREIFY_only(fresh);
    cx->args = fresh;
    // Slot 0 of the sub's pad refers to the same argument array as the frame, so both must change
    // together.
    AvARRAY(cx->saved_pad)[0] = (SV*)fresh;
}

void Vesk_pop_sub_frame(CONTEXT_FRAME* cx) {
    Vesk_cx_pop_sub(cx);
}

I32 Vesk_pop_eval_frame(CONTEXT_FRAME* cx) {
    // One field packs two values: the low seven bits go back to VK_in_eval and the rest is
    // returned. For 0x85 that is 5 and 1.
    VK_in_eval = cx->cx_private & 0x7F;
    VK_eval_root = cx->saved_eval_root;
    // Handed to the temporaries instead of being released, so the caller can still use the name
    // after the frame is popped.
    if (cx->eval_name)
        Vesk_sv_2mortal(cx->eval_name);
    return cx->cx_private >> 7;
}

void Vesk_pop_loop_frame(CONTEXT_FRAME* cx) {
    // Plain loops and integer ranges hold no counts that need releasing here.
    if (CxTYPE(cx) == CXt_LOOP_LAZYSV) {
        SvREFCNT_dec(cx->lazysv_cur);
        SvREFCNT_dec(cx->lazysv_end);
    } else if (CxTYPE(cx) == CXt_LOOP_FOR) {
        SvREFCNT_dec(cx->iter_array);
    }
}

void Vesk_pop_format_frame(CONTEXT_FRAME* cx) {
    GV* out = cx->saved_output;
    // The saved handle is selected again while the frame's count still keeps it alive.
    Vesk_setdefout(out);
    SvREFCNT_dec(out);
}

void Vesk_pop_subst_frame(CONTEXT_FRAME* cx) {
    // Unlike the other pop functions this one lowers the index itself. Reading cx afterwards still
    // works, because a popped frame's storage is kept.
    cxstack_ix--;
    Vesk_cx_top_sync(VK_curstackinfo);
    if (cx->subst_state) {
        Vesk_rxres_free(&cx->subst_state);
    }
    SvREFCNT_dec((SV*)cx->subst_pattern);
}

/* A sub frame unwound with its scope still to leave: the frame held that
 * scope's base, and the caller of the unwinding leaves the scopes above
 * the frame it unwinds to by the scope stack, so the base goes there, in
 * the entry at the frame's scope level, as if the call had entered a
 * scope of its own. The entries above it, if any, are scopes of the
 * call's body, whose bases are higher and which the same leave covers. */
static void S_unwound_call_scope(const CONTEXT_FRAME* cx) {
    const I32 level = cx->saved_scope;
    // With level 4 and an index of 4 or less, the index is set to 4 and a scope entered, which
    // makes entry 4 exist; its value is then replaced. If the index is already 6, entry 4 is
    // simply overwritten and entry 5 stays.
    if (VK_scopestack_ix <= level) {
        VK_scopestack_ix = level;
        Vesk_enter_scope();
    }
    VK_scopestack[level] = cx->scope_base;
}

// Pops frames from the top until cxix is the top one, so -1 empties this stack level. It releases
// what the frames hold but does not leave their scopes; the caller still has to do that.
void Vesk_dounwind(I32 cxix) {
    while (cxstack_ix > cxix) {
        CONTEXT_FRAME* cx = &cxstack[cxstack_ix];
        switch (CxTYPE(cx)) {
        case CXt_SUBST:
            Vesk_pop_subst_frame(cx);
            continue;   /* it has popped itself */
        case CXt_SUB:
            Vesk_pop_sub_frame(cx);
            if (!CxMULTICALL(cx))
                S_unwound_call_scope(cx);
            break;
        case CXt_EVAL:
            Vesk_pop_eval_frame(cx);
            break;
        case CXt_LOOP_FOR:
        case CXt_LOOP_PLAIN:
        case CXt_LOOP_LAZYSV:
        case CXt_LOOP_LAZYIV:
            Vesk_pop_loop_frame(cx);
            break;
        case CXt_FORMAT:
            Vesk_pop_format_frame(cx);
            break;
        default:
            break;
        }
        cxstack_ix--;
        Vesk_cx_top_sync(VK_curstackinfo);
    }
}

// Takes the frame array as an argument so that levels other than the current one can be searched.
// Gives the index of the nearest sub, format or eval at or below startingblock, or -1.
I32 Vesk_dopoptosub_at(const CONTEXT_FRAME* frames, I32 startingblock) {
    for (I32 i = startingblock; i >= 0; i--) {
        switch (CxTYPE(&frames[i])) {
        case CXt_SUB: case CXt_FORMAT: case CXt_EVAL:
            return i;
        default:
            break;
        }
    }
    return -1;
}

static I32 S_dopopto_kind(I32 start, U8 kind) {
    for (I32 i = start; i >= 0; i--)
        if (CxTYPE(&cxstack[i]) == kind)
            return i;
    return -1;
}

I32 Vesk_dopoptoeval(I32 start) { return S_dopopto_kind(start, CXt_EVAL); }
I32 Vesk_dopoptowhen(I32 start) { return S_dopopto_kind(start, CXt_WHEN); }

I32 Vesk_dopoptogiven(I32 start) {
    for (I32 i = start; i >= 0; i--) {
        const CONTEXT_FRAME* cx = &cxstack[i];
        // A foreach over the default variable sets the topic too, so it counts as an enclosing
        // given.
        if (CxTYPE(cx) == CXt_GIVEN || CxFOREACHDEF(cx))
            return i;
    }
    return -1;
}

/* Names of the frame kinds that loop control may leave, for the warning. */
static const char* const S_context_name[] = {
    "pseudo-block", "", "", "", "", "", "", "", "subroutine", "format", "eval", "substitution",
};
#define WARN_EXITING 3

/* Shared scan of the loop searches: leaving a sub, format, eval or
 * substitution warns; a pseudo-block ends the search. */
static I32 S_dopoptoloop_matching(I32 start, const char* label) {
    for (I32 i = start; i >= 0; i--) {
        const CONTEXT_FRAME* cx = &cxstack[i];
        switch (CxTYPE(cx)) {
        // A kind listed here must have its name in S_context_name at the position of its own
        // number, since the warning indexes the table by kind.
        case CXt_SUBST: case CXt_SUB: case CXt_FORMAT: case CXt_EVAL: case CXt_NULL:
            Vesk_ck_warner(WARN_EXITING, "Exiting %s via %s", S_context_name[CxTYPE(cx)],
                           VK_op ? OP_NAME(VK_op) : "");
            if (CxTYPE(cx) == CXt_NULL)
                return -1;
            break;
        case CXt_LOOP_FOR: case CXt_LOOP_PLAIN: case CXt_LOOP_LAZYSV: case CXt_LOOP_LAZYIV:
            if (!label)
                return i;
            {
                // The label comes from the statement recorded in the frame. A loop without one
                // gives null and is passed over, and the search goes on outward.
                const char* l = Vesk_fetch_cop_label(cx->saved_cop->hints_hash, nullptr, nullptr);
                if (l && strcmp(l, label) == 0)
                    return i;
            }
            break;
        default:
            break;
        }
    }
    return -1;
}

I32 Vesk_dopoptoloop(I32 start) { return S_dopoptoloop_matching(start, nullptr); }
I32 Vesk_dopoptolabel(const char* label) { return S_dopoptoloop_matching(cxstack_ix, label); }

// Reports the context the nearest sub, format or eval was called in. With no such frame the answer
// is void; a stored value other than the three known ones is treated as a corrupt frame.
I32 Vesk_block_gimme(void) {
    const I32 cxix = Vesk_dopoptosub_at(cxstack, cxstack_ix);
    if (cxix < 0)
        return G_VOID;
    switch (cxstack[cxix].gimme) {
    case G_VOID:   return G_VOID;
    case G_SCALAR: return G_SCALAR;
    case G_ARRAY:  return G_ARRAY;
    default:
        Vesk_croak("panic: bad gimme: %d\n", cxstack[cxix].gimme);
    }
}

I32 Vesk_dowantarray(void) {
    const I32 gimme = Vesk_block_gimme();
    // Callers get scalar or list only, so void is reported as scalar, also when no sub is running.
    return gimme == G_VOID ? G_SCALAR : gimme;
}

I32 Vesk_is_lvalue_sub(void) {
    const I32 cxix = Vesk_dopoptosub_at(cxstack, cxstack_ix);
    if (cxix < 0)
        return 0;
    const CONTEXT_FRAME* cx = &cxstack[cxix];
    // The frame found may belong to an eval or a format, so a code value has to be present before
    // its lvalue mark is read.
    if (cx->cx_private && cx->code && CvLVALUE(cx->code))
        return cx->cx_private;
    return 0;
}

// Inside an eval the message is appended to the error variable, otherwise to the pending errors if
// such a buffer exists, and failing both it is issued as a warning. Appending lets several errors
// add up, and an active parser also counts each one.
void Vesk_qerror(SV* err) {
    if (VK_in_eval) {
        Vesk_sv_catsv_flags(GvSVn(VK_errgv), err, SV_OPT_GMAGIC);
    } else if (VK_errors) {
        Vesk_sv_catsv_flags(VK_errors, err, SV_OPT_GMAGIC);
    } else {
        Vesk_warn("%s", SvPV_nolen(err));
    }
    if (VK_parser)
        Vesk_parser_count_error();
}
