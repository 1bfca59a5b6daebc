/* pad.cpp: lexical pads, name visibility, capture and closures.
 *
 * Every code value with an op tree owns a pad list: one name list shared by
 * all activations and one pad per recursion depth. Names are resolved once,
 * at compile time, to pad offsets by a linear scan from the newest entry
 * down, so the newest visible declaration wins.
 *
 * Invariants a reader must keep in mind:
 * - while compiling, VK_curpad is always the element array of VK_comppad
 *   (refreshed after anything that may grow the pad);
 * - a name never leaves its name list while the pad list lives; visibility
 *   is only ever narrowed by sequence numbers, and VK_cop_seqmax only grows;
 * - a parent and its inner anonymous prototype never count each other
 *   (CVf_WEAKOUTSIDE on the inner one), a clone counts its OUTSIDE. */
#include "vesk.h"

#include <cstring>

/* ====================================================================== */
/* Compile-time state                                                     */
/* ====================================================================== */
VESK_EXTERN_C_BEGIN
AV*  VK_comppad = nullptr;
SV** VK_curpad = nullptr;
AV*  VK_comppad_name = nullptr;
CV*  VK_compcv = nullptr;
// Offset most recently given to a temporary. Vesk_pad_alloc steps past it before looking at a
// slot, so freeing an earlier temporary moves it to one below the freed offset.
I32  VK_padix = 0;
I32  VK_padix_floor = 0;
// Names above this offset are the ones Vesk_pad_leavemy closes. Vesk_intro_my raises it to the
// last name introduced.
I32  VK_comppad_name_fill = 0;
// Highest name offset that existed when the current block began. A larger offset belongs to this
// block, which is how the masking check tells the same scope from an outer one.
I32  VK_comppad_name_floor = 0;
// First offset of the names declared but not yet introduced, with the last one in
// VK_max_intro_pending. Zero means none are pending, which works because slot 0 holds the
// arguments and is not given to a name.
I32  VK_min_intro_pending = 0;
I32  VK_max_intro_pending = 0;
// Sequence number that the next introduction or scope end will use. Name ranges are compared
// against it, so lowering it would bring closed names back into view.
U32  VK_cop_seqmax = 0;
bool VK_pad_reset_pending = false;
// Set when the code being compiled contains an eval. Vesk_pad_tidy then makes the enclosing
// anonymous subs cloneable, whatever they were seen to capture.
bool VK_cv_has_eval = false;

/* Neighbours used when linked: the running code value, and the constant
 * sub maker for clones of constant candidates. */
VK_EXPORT CV* Vesk_find_runcv(U32* db_seqp);
VK_EXPORT SV* Vesk_op_const_sv(const OP* o, CV* cv);
VK_EXPORT CV* Vesk_newCONSTSUB(HV* stash, const char* name, SV* sv);
VESK_EXTERN_C_END

/* Warning categories used by the pads. */
static constexpr U32 WARN_CLOSURE = 1;   /* capture of outer variables */
static constexpr U32 WARN_MISC = 12;     /* masking and redeclaration */
static constexpr U32 WARN_INTERNAL = 24; /* names never introduced */
/* Keyword number of `my` in the parser's declarator field. */
static constexpr U16 KEYWORD_MY = 131;

/* ====================================================================== */
/* Small helpers                                                          */
/* ====================================================================== */
static inline bool S_is_name(const SV* sv) { return sv && sv != &VK_sv_undef; }

// Fake entries are left out because they stand for a variable declared further out and have no
// visibility range of their own to test.
static inline bool S_is_real_name(const SV* sv) { return S_is_name(sv) && !SvFAKE(sv); }

// These values are shared by the whole interpreter, so code that drops counts or sets pad flags on
// slot contents has to step around them.
static inline bool S_is_immortal(const SV* sv) {
    return sv == &VK_sv_undef || sv == &VK_sv_yes || sv == &VK_sv_no ||
           sv == &VK_sv_placeholder;
}

static inline bool S_name_is(const SV* sv, const char* name, STRLEN len) {
    return SvCUR(sv) == len && std::memcmp(SvPVX(sv), name, len) == 0;
}

// Anonymous subs and formats capture when they are cloned or run, not when compiled. For them a
// lookup records the outer offset; a named sub takes the value at once.
static inline bool S_cv_is_late(const CV* cv) {
    return (CvFLAGS(cv) & CVf_ANON) || SvTYPE(cv) == SVt_PVFM;
}

// True for a prototype that has to be cloned before use: CVf_CLONE is set and CVf_CLONED is not.
// Its pad holds no captured values of its own.
static inline bool S_cv_uncloned_anon(const CV* cv) {
    return (CvFLAGS(cv) & (CVf_ANON | CVf_CLONE | CVf_CLONED)) == (CVf_ANON | CVf_CLONE);
}

/* A new value for a lexical by its sigil. */
static SV* S_new_by_sigil(char sigil) {
    if (sigil == '@')
        return (SV*)Vesk_newAV();
    if (sigil == '%')
        return (SV*)Vesk_newHV();
    // Every other sigil gets an empty scalar, the '&' of an anonymous sub entry included.
    return Vesk_newSV(0);
}

/* The argument array of a sub's pad: borrowing, room for one element. */
static AV* S_new_args_av(void) {
    AV* const av = Vesk_newAV();
    Vesk_av_extend(av, 0);
    AvREIFY_only(av);
    return av;
}

/* ====================================================================== */
/* Pad lists and slots                                                    */
/* ====================================================================== */
PADLIST* Vesk_pad_new(int flags) {
    // These saves go on the caller's open scope, so the previous pad comes back when that scope is
    // popped. A clone is made while code runs and leaves the compile counters alone, so it has
    // nothing more to save.
    if (flags & PADNEW_SAVE) {
        Vesk_save_pushptr(VK_comppad, SAVEt_COMPPAD);
        Vesk_save_aptr(&VK_comppad_name);
        if (!(flags & PADNEW_CLONE)) {
            Vesk_save_I32(&VK_padix);
            Vesk_save_I32(&VK_comppad_name_fill);
            Vesk_save_I32(&VK_min_intro_pending);
            Vesk_save_I32(&VK_max_intro_pending);
            Vesk_save_bool(&VK_cv_has_eval);
            if (flags & PADNEW_SAVESUB)
                Vesk_save_bool(&VK_pad_reset_pending);
        }
    }
    AV* const padlist = Vesk_newAV();
    AV* const names = Vesk_newAV();
    AV* const pad = Vesk_newAV();
    // Slot 0 is the argument array. A clone is about to run and needs it now; a pad being compiled
    // gets a filler that Vesk_pad_tidy replaces for subs.
    if (flags & PADNEW_CLONE)
        Vesk_av_store(pad, 0, (SV*)S_new_args_av());
    else
        Vesk_av_store(pad, 0, &VK_sv_undef);
    // The list does not release its elements when it is freed. Vesk_pad_undef therefore drops the
    // name list and the pads one by one before the list itself.
    AvREAL_off(padlist);
    Vesk_av_store(padlist, 0, (SV*)names);
    Vesk_av_store(padlist, 1, (SV*)pad);
    VK_comppad_name = names;
    VK_comppad = pad;
    VK_curpad = AvARRAY(pad);
    if (!(flags & PADNEW_CLONE)) {
        VK_comppad_name_fill = 0;
        VK_min_intro_pending = 0;
        VK_padix = 0;
        VK_cv_has_eval = false;
    }
    return (PADLIST*)padlist;
}

/* Temporaries are reused only after Vesk_pad_free or Vesk_pad_swipe, so a
 * pending reset has nothing left to do but clear its flag. */
static void S_pad_reset(void) { VK_pad_reset_pending = false; }

PADOFFSET Vesk_pad_alloc(I32 optype, U32 tmptype) {
    (void)optype;
    // A VK_curpad that no longer matches means some earlier step grew the pad without refreshing
    // the pointer. Going on would write through a stale array.
    if (!VK_comppad || VK_curpad != AvARRAY(VK_comppad))
        Vesk_croak("panic: pad_alloc");
    if (VK_pad_reset_pending)
        S_pad_reset();
    SV* sv;
    PADOFFSET off;
    // Lexicals are appended at the end and do not reuse a slot, since names are tied to offsets
    // for the life of the pad. With the pad filled to 4 the new lexical gets 5.
    if (tmptype & SVs_PADMY) {
        off = (PADOFFSET)(AvFILLp(VK_comppad) + 1);
        sv = *Vesk_av_fetch(VK_comppad, (I32)off, 1);
    } else {
        // Search for a reusable temporary slot above VK_padix, skipping named slots and values
        // still marked as in use. With VK_padix at 2, slot 3 named and slot 4 marked SVs_PADTMP,
        // the result is 5. The fetch creates the slot when the search runs past the end.
        for (;;) {
            ++VK_padix;
            if (VK_padix <= AvFILLp(VK_comppad_name) &&
                S_is_name(AvARRAY(VK_comppad_name)[VK_padix]))
                continue;
            sv = *Vesk_av_fetch(VK_comppad, VK_padix, 1);
            if (!(SvFLAGS(sv) & (SVs_PADTMP | SVs_PADMY)))
                break;
        }
        off = (PADOFFSET)VK_padix;
    }
    SvFLAGS(sv) |= tmptype;
    // The fetch may have moved the element array while growing it.
    VK_curpad = AvARRAY(VK_comppad);
    return off;
}

/* Store a name value at a new named slot of the current pad. */
static PADOFFSET S_pad_add_name_sv(SV* namesv, U32 flags, HV* typestash, HV* ourstash) {
    // The slot comes first because its offset decides where the name goes. Names and values sit at
    // equal offsets in their two arrays, and the name array may lag behind when temporaries were
    // added last.
    const PADOFFSET off = Vesk_pad_alloc(OP_PADSV, SVs_PADMY);
    if (typestash) {
        SvFLAGS(namesv) |= SVpad_NAMEMARK | SVpad_TYPED;
        // The name holds its own count on the package, so the package outlives the caller's
        // reference to it.
        SvSTASH_set(namesv, (HV*)SvREFCNT_inc(typestash));
    }
    // A package given here takes precedence over the state flag, so an entry is marked as `our` or
    // as `state`, not both.
    if (ourstash) {
        SvFLAGS(namesv) |= SVpad_NAMEMARK | SVpad_OUR;
        SvOURSTASH(namesv) = (HV*)SvREFCNT_inc(ourstash);
    } else if (flags & PADADD_STATE) {
        SvFLAGS(namesv) |= SVpad_NAMEMARK | SVpad_STATE;
    }
    Vesk_av_store(VK_comppad_name, (I32)off, namesv);
    return off;
}

/* Warn when a declaration masks one of the current block or statement,
 * or redeclares an `our` of the same package. */
static void S_pad_check_dup(SV* namesv, bool is_our, HV* ourstash) {
    if (!VK_comppad_name || AvFILLp(VK_comppad_name) < 0 || !Vesk_ckwarn(WARN_MISC))
        return;
    SV** const names = AvARRAY(VK_comppad_name);
    I32 off = (I32)AvFILLp(VK_comppad_name);
    // First pass: only names of the current block, which lie above the floor. The new name is not
    // stored yet, so it cannot match itself.
    for (; off > VK_comppad_name_floor; off--) {
        SV* const sv = names[off];
        if (!S_is_real_name(sv))
            continue;
        const U32 high = COP_SEQ_RANGE_HIGH(sv);
        // PAD_SEQ_MAX means introduced and still in scope; 0 means declared earlier in this same
        // statement. Another value is the number at which the scope ended, so masking that name is
        // harmless.
        if (high != PAD_SEQ_MAX && high != 0)
            continue;
        if (!Vesk_sv_eq(namesv, sv))
            continue;
        if (is_our && SvPAD_OUR(sv))
            break;   /* "our" may repeat an "our" unwarned; the check below decides */
        const char* const declarator = is_our ? "our"
                                       : (VK_parser && VK_parser->decl_keyword == KEYWORD_MY) ? "my"
                                                                                  : "state";
        Vesk_warner(WARN_MISC, "\"%s\" variable %-p masks earlier declaration in same %s",
                    declarator, (void*)sv, high == PAD_SEQ_MAX ? "scope" : "statement");
        // Step past the entry just reported, so that the second pass does not warn about it again.
        // The break for a repeated `our` leaves the offset where it is, and the second pass then
        // looks at that entry first.
        --off;
        break;
    }
    if (!is_our)
        return;
    // Second pass, for `our` only: it carries on from where the first stopped, down through the
    // enclosing blocks, and matches only an `our` bound to the same package.
    for (; off >= 0; off--) {
        SV* const sv = names[off];
        if (!S_is_real_name(sv))
            continue;
        const U32 high = COP_SEQ_RANGE_HIGH(sv);
        if ((high == PAD_SEQ_MAX || high == 0) && SvPAD_OUR(sv) && SvOURSTASH(sv) == ourstash &&
            Vesk_sv_eq(namesv, sv)) {
            Vesk_warner(WARN_MISC, "\"our\" variable %-p redeclared", (void*)sv);
            // The hint is given only when the earlier `our` lies in an enclosing block, where a
            // new declaration may have been meant to give a temporary value.
            if (off <= VK_comppad_name_floor)
                Vesk_warner(WARN_MISC, "\t(Did you mean \"local\" instead of \"our\"?)\n");
            break;
        }
    }
}

PADOFFSET Vesk_pad_add_name(const char* name, STRLEN len, U32 flags, HV* typestash,
                            HV* ourstash) {
    if (flags & ~(U32)(PADADD_OUR | PADADD_STATE | PADADD_NO_DUP_CHECK))
        Vesk_croak("panic: pad_add_name illegal flag bits 0x%lx", (unsigned long)flags);
    // The larger body is needed when the name has to carry a package as well as its sequence
    // range.
    SV* const namesv = Vesk_newSV_type((typestash || ourstash) ? SVt_PVMG : SVt_PVNV);
    Vesk_sv_setpvn(namesv, name, len);
    if (!(flags & PADADD_NO_DUP_CHECK))
        S_pad_check_dup(namesv, (flags & PADADD_OUR) != 0, ourstash);
    const PADOFFSET off = S_pad_add_name_sv(namesv, flags, typestash, ourstash);
    // This pair marks a name as declared but not introduced. No sequence number lies above
    // PAD_SEQ_MAX and at or below 0, so in `my $x = $x` the right side still finds the outer
    // variable.
    COP_SEQ_RANGE_LOW(namesv) = PAD_SEQ_MAX;
    COP_SEQ_RANGE_HIGH(namesv) = 0;
    if (!VK_min_intro_pending)
        VK_min_intro_pending = (I32)off;
    VK_max_intro_pending = (I32)off;
    // Vesk_pad_alloc left a scalar in the slot, which suits only '$' names. Arrays and hashes
    // replace it here, and the new value needs the SVs_PADMY flag set again below.
    if (name[0] == '@' || name[0] == '%') {
        Vesk_av_store(VK_comppad, (I32)off, S_new_by_sigil(name[0]));
        VK_curpad = AvARRAY(VK_comppad);
    }
    SvFLAGS(VK_curpad[off]) |= SVs_PADMY;
    return off;
}

// The pad takes over the caller's count on sv. The entry is named by the bare sigil, which
// Vesk_pad_findmy cannot ask for because it refuses names shorter than two bytes.
PADOFFSET Vesk_pad_add_anon(SV* sv, I32 op_type) {
    SV* const name = Vesk_newSV_type(SVt_PVNV);
    Vesk_sv_setpvs(name, "&");
    COP_SEQ_RANGE_LOW(name) = PAD_ANON_SEQ_LOW;
    COP_SEQ_RANGE_HIGH(name) = PAD_ANON_SEQ_HIGH;
    const PADOFFSET off = Vesk_pad_alloc(op_type, SVs_PADMY);
    Vesk_av_store(VK_comppad_name, (I32)off, name);
    Vesk_av_store(VK_comppad, (I32)off, sv);
    VK_curpad = AvARRAY(VK_comppad);
    SvFLAGS(sv) |= SVs_PADMY;
    // The outer pad now owns the inner code value. If the inner one also counted its outside, the
    // two would keep each other alive, so that count is given up and the flag records it.
    if (SvTYPE(sv) >= SVt_PVCV && CvOUTSIDE((CV*)sv)) {
        CvFLAGS((CV*)sv) |= CVf_WEAKOUTSIDE;
        SvREFCNT_dec(CvOUTSIDE((CV*)sv));
    }
    return off;
}

/* ====================================================================== */
/* Introduction and scope ends                                            */
/* ====================================================================== */
U32 Vesk_intro_my(void) {
    // With nothing to introduce the number is returned without being advanced, so consecutive
    // statements may share a sequence number.
    if (!VK_min_intro_pending)
        return VK_cop_seqmax;
    SV** const names = AvARRAY(VK_comppad_name);
    for (I32 i = VK_min_intro_pending; i <= VK_max_intro_pending; i++) {
        SV* const sv = i <= AvFILLp(VK_comppad_name) ? names[i] : nullptr;
        // An upper bound of 0 picks out names still waiting; entries between them that are fake or
        // already introduced are left alone.
        if (S_is_real_name(sv) && !COP_SEQ_RANGE_HIGH(sv)) {
            COP_SEQ_RANGE_HIGH(sv) = PAD_SEQ_MAX;
            COP_SEQ_RANGE_LOW(sv) = VK_cop_seqmax;
        }
    }
    VK_min_intro_pending = 0;
    VK_comppad_name_fill = VK_max_intro_pending;
    // The statement gets the old number and later code the next one. With the counter at 7, a new
    // name gets the range 7 to PAD_SEQ_MAX: a lookup at 7 fails because the lower bound is
    // exclusive, and one at 8 succeeds.
    return VK_cop_seqmax++;
}

void Vesk_pad_block_start(int full) {
    Vesk_save_I32(&VK_comppad_name_floor);
    VK_comppad_name_floor = (I32)AvFILLp(VK_comppad_name);
    // This happens before the fill is saved below, so unwinding the block brings back this floor,
    // not the older fill. Names the block added then lie above it and can be closed.
    if (full)
        VK_comppad_name_fill = VK_comppad_name_floor;
    if (VK_comppad_name_floor < 0)
        VK_comppad_name_floor = 0;
    Vesk_save_I32(&VK_min_intro_pending);
    Vesk_save_I32(&VK_max_intro_pending);
    VK_min_intro_pending = 0;
    Vesk_save_I32(&VK_comppad_name_fill);
    Vesk_save_I32(&VK_padix_floor);
    VK_padix_floor = VK_padix;
    VK_pad_reset_pending = false;
}

void Vesk_pad_leavemy(void) {
    VK_pad_reset_pending = false;
    SV** const names = AvARRAY(VK_comppad_name);
    const I32 fill = (I32)AvFILLp(VK_comppad_name);
    // Names still pending above the fill were declared but no statement introduced them. They are
    // reported and keep their empty range, so they stay invisible.
    if (VK_min_intro_pending && VK_comppad_name_fill < VK_min_intro_pending) {
        for (I32 i = VK_max_intro_pending; i >= VK_min_intro_pending; i--) {
            SV* const sv = i <= fill ? names[i] : nullptr;
            if (S_is_real_name(sv))
                Vesk_ck_warner_d(WARN_INTERNAL, "%-p never introduced", (void*)sv);
        }
    }
    for (I32 i = fill; i > VK_comppad_name_fill; i--) {
        SV* const sv = names[i];
        // Close the names still open. With the counter at 12 the upper bound becomes 12 and the
        // counter then moves to 13, so code numbered 12 still sees the name and code after the
        // block does not.
        if (S_is_real_name(sv) && COP_SEQ_RANGE_HIGH(sv) == PAD_SEQ_MAX)
            COP_SEQ_RANGE_HIGH(sv) = VK_cop_seqmax;
    }
    VK_cop_seqmax++;
}

/* ====================================================================== */
/* Temporaries                                                            */
/* ====================================================================== */
void Vesk_pad_free(PADOFFSET po) {
    if (!VK_curpad)
        return;
    if (!VK_comppad || VK_curpad != AvARRAY(VK_comppad))
        Vesk_croak("panic: pad_free curpad");
    if (!po)
        Vesk_croak("panic: pad_free po");
    SV* const sv = VK_curpad[po];
    // Clearing the mark is what lets Vesk_pad_alloc choose the slot again. The value stays in
    // place and is reused with it.
    if (sv && sv != &VK_sv_undef)
        SvFLAGS(sv) &= ~SVs_PADTMP;
    // Move back to just below the freed slot so that the next search tries it first. Freeing 4
    // while VK_padix is 9 sets it to 3, and the next step lands on 4.
    if ((I32)po < VK_padix)
        VK_padix = (I32)po - 1;
}

// Unlike Vesk_pad_free this takes the value out of the slot. With refadjust the pad's count is
// dropped; without it the count passes to whoever now holds the value.
void Vesk_pad_swipe(PADOFFSET po, bool refadjust) {
    if (!VK_curpad)
        return;
    if (!VK_comppad || VK_curpad != AvARRAY(VK_comppad))
        Vesk_croak("panic: pad_swipe curpad");
    if (!po)
        Vesk_croak("panic: pad_swipe po");
    SV* const sv = VK_curpad[po];
    if (sv) {
        SvFLAGS(sv) &= ~SVs_PADTMP;
        if (refadjust)
            SvREFCNT_dec(sv);
    }
    VK_curpad[po] = &VK_sv_undef;
    if ((I32)po < VK_padix)
        VK_padix = (I32)po - 1;
}

/* ====================================================================== */
/* Lookup and capture                                                     */
/* ====================================================================== */
/* Find `name` visible in cv at sequence number seq, or further out; when
 * `out_capture` is given, also the value a closure or a named sub would
 * capture. Adds a fake entry to every code value on the way that is still
 * being compiled. */
static PADOFFSET S_pad_findlex(const char* name, STRLEN len, const CV* cv, U32 seq, int warn,
                               SV** out_capture, SV** out_name, U32* out_flags) {
    *out_flags = 0;
    const char* const pname = name;   /* messages show the name as written */
    if (CvPADLIST(cv)) {
        AV* const names = PADLIST_NAMES(CvPADLIST(cv));
        SV** const name_svp = AvARRAY(names);
        // Both offsets use 0 for not found, which is unambiguous because the scan stops above slot
        // 0.
        PADOFFSET fake_off = 0;
        PADOFFSET offset = 0;
        for (I32 off = (I32)AvFILLp(names); off > 0; off--) {
            SV* const sv = name_svp[off];
            if (!S_is_name(sv) || !S_name_is(sv, name, len))
                continue;
            // A fake entry is only a fallback. The scan goes on, since a real declaration visible
            // at seq wins even when it sits at a lower offset.
            if (SvFAKE(sv)) {
                fake_off = (PADOFFSET)off;
                continue;
            }
            // The lower bound is exclusive and the upper inclusive: a range of 5 to 9 is visible
            // to code numbered 6 through 9.
            if (COP_SEQ_RANGE_LOW(sv) < seq && seq <= COP_SEQ_RANGE_HIGH(sv)) {
                offset = (PADOFFSET)off;
                break;
            }
        }
        if (offset || fake_off) {
            if (offset) {
                *out_name = name_svp[offset];
                // The flags describe the declaring code value: an anonymous sub may have many
                // instances, and a named sub still being compiled may later run more than once.
                // Fake entries copy these flags inward, so a lookup that stops at a fake entry
                // still knows them.
                if (CvFLAGS(cv) & CVf_ANON)
                    *out_flags = PAD_FAKELEX_ANON;
                else if (!(CvFLAGS(cv) & CVf_UNIQUE) && !CvROOT(cv))
                    *out_flags = PAD_FAKELEX_MULTI;
            } else {
                offset = fake_off;
                *out_name = name_svp[offset];
                *out_flags = PARENT_FAKELEX_FLAGS(*out_name);
            }
            if (!out_capture)
                return offset;
            // An `our` variable lives in its package and has no pad value to capture, so this is
            // the one found case where the capture stays null.
            if (SvPAD_OUR(*out_name)) {
                *out_capture = nullptr;
                return offset;
            }
            // A compiled prototype that was not cloned has no live variables, and neither has an
            // anonymous sub still being compiled. There is no real value to hand out in either
            // case.
            const bool from_prototype = CvROOT(cv) ? S_cv_uncloned_anon(cv)
                                                   : (*out_flags & PAD_FAKELEX_ANON) != 0;
            if (from_prototype) {
                if (warn)
                    Vesk_ck_warner(WARN_CLOSURE, "Variable \"%s\" is not available", pname);
                *out_capture = nullptr;
            } else {
                int newwarn = warn;
                if (!CvROOT(cv) && (*out_flags & PAD_FAKELEX_MULTI) && !SvPAD_STATE(*out_name) &&
                    warn && Vesk_ckwarn(WARN_CLOSURE)) {
                    // Silence the search further out, so that one capture does not draw two
                    // messages.
                    newwarn = 0;
                    Vesk_warner(WARN_CLOSURE, "Variable \"%s\" will not stay shared", pname);
                }
                // The entry here is a late capture whose slot was left empty for Vesk_cv_clone.
                // The value has to come from further out, while the name and offset reported
                // remain those of this code value.
                if (fake_off && offset == fake_off && S_cv_uncloned_anon(cv)) {
                    SV* const here = *out_name;
                    (void)S_pad_findlex(name, len, CvOUTSIDE(cv), CvOUTSIDE_SEQ(cv), newwarn,
                                        out_capture, out_name, out_flags);
                    *out_name = here;
                    return offset;
                }
                // A depth of 0 means the code value is not running; its first pad then supplies
                // the value.
                const I32 depth = CvDEPTH(cv) ? CvDEPTH(cv) : 1;
                AV* const pad = PADLIST_PAD(CvPADLIST(cv), depth);
                *out_capture = AvARRAY(pad)[offset];
                // A stale value belongs to a variable whose scope is not active now, so sharing it
                // would tie the closure to the wrong instance. State variables persist between
                // calls and are exempt.
                if (*out_capture && SvPADSTALE(*out_capture) && !SvPAD_STATE(*out_name)) {
                    Vesk_ck_warner(WARN_CLOSURE, "Variable \"%s\" is not available", pname);
                    *out_capture = nullptr;
                }
            }
            // A failed capture still yields an empty value of the right kind, so the caller need
            // not test for null. It is mortal, and a caller that keeps it must take its own count.
            if (!*out_capture)
                *out_capture = Vesk_sv_2mortal(S_new_by_sigil(name[0]));
            return offset;
        }
    }

    /* Not here: look further out. */
    if (!CvOUTSIDE(cv))
        return NOT_IN_PAD;
    // A named sub needs the value now, so it supplies its own place for it. A late one passes null
    // unless its own caller asked for a capture, and then only names and offsets are resolved.
    SV* local_capture = nullptr;
    SV** const new_capturep =
        out_capture ? out_capture : S_cv_is_late(cv) ? nullptr : &local_capture;
    const PADOFFSET outer = S_pad_findlex(name, len, CvOUTSIDE(cv), CvOUTSIDE_SEQ(cv), 1,
                                          new_capturep, out_name, out_flags);
    if (outer == NOT_IN_PAD)
        return NOT_IN_PAD;
    // Finished code cannot gain pad entries. The result 0 says the name exists further out but has
    // no slot here, which differs from NOT_IN_PAD; a requested capture has already been filled in.
    if (CvROOT(cv) || !CvPADLIST(cv))
        return 0;

    /* Add a fake entry to cv, pointing at the outer value. */
    SV* const new_namesv = Vesk_newSVsv(*out_name);
    // Allocation works on the global pad pointers, so they are turned to cv's pad for the time of
    // the insertion and put back before returning.
    AV* const ocomppad_name = VK_comppad_name;
    AV* const ocomppad = VK_comppad;
    VK_comppad_name = PADLIST_NAMES(CvPADLIST(cv));
    VK_comppad = PADLIST_PAD(CvPADLIST(cv), 1);
    VK_curpad = AvARRAY(VK_comppad);
    const PADOFFSET new_off = S_pad_add_name_sv(
        new_namesv, SvPAD_STATE(*out_name) ? PADADD_STATE : 0,
        SvPAD_TYPED(*out_name) ? SvSTASH(*out_name) : nullptr,
        SvPAD_OUR(*out_name) ? SvOURSTASH(*out_name) : nullptr);
    SvFAKE_on(new_namesv);
    PARENT_FAKELEX_FLAGS(new_namesv) = *out_flags;
    PARENT_PAD_INDEX(new_namesv) = 0;
    if (!SvPAD_OUR(new_namesv)) {
        if (S_cv_is_late(cv)) {
            // Remember where the outer variable sits, so that Vesk_cv_clone can fetch it from the
            // pad active at that moment. The clone flag makes each evaluation build a new closure.
            PARENT_PAD_INDEX(new_namesv) = (U32)outer;
            CvFLAGS(cv) |= CVf_CLONE;
        } else {
            // A named sub binds here, once, to the instance the outer code has at this moment.
            // Later calls of the outer sub get other variables, which is what the "will not stay
            // shared" warning is about.
            Vesk_av_store(VK_comppad, (I32)new_off, SvREFCNT_inc(*new_capturep));
        }
    }
    *out_name = new_namesv;
    *out_flags = PARENT_FAKELEX_FLAGS(new_namesv);
    VK_comppad_name = ocomppad_name;
    VK_comppad = ocomppad;
    // Read the array again instead of restoring a saved pointer: cv may be the code value being
    // compiled, and its pad has just grown.
    VK_curpad = ocomppad ? AvARRAY(ocomppad) : nullptr;
    return new_off;
}

PADOFFSET Vesk_pad_findmy(const char* name, STRLEN len, U32 flags) {
    if (flags)
        Vesk_croak("panic: pad_findmy illegal flag bits 0x%lx", (unsigned long)flags);
    if (len < 2 || !VK_compcv)
        return NOT_IN_PAD;
    SV* out_sv = nullptr;
    U32 out_flags = 0;
    const PADOFFSET off =
        S_pad_findlex(name, len, VK_compcv, VK_cop_seqmax, 1, nullptr, &out_sv, &out_flags);
    if (off != NOT_IN_PAD)
        return off;
    /* An `our` declared earlier in this statement is seen already. */
    if (!VK_comppad_name)
        return NOT_IN_PAD;
    SV** const names = AvARRAY(VK_comppad_name);
    // A pending name still has PAD_SEQ_MAX as its lower bound, so the normal scan passed over it.
    // Only `our` names are accepted here; a pending `my` must stay hidden until it is introduced.
    for (I32 i = (I32)AvFILLp(VK_comppad_name); i > 0; i--) {
        SV* const sv = names[i];
        if (S_is_real_name(sv) && SvPAD_OUR(sv) && COP_SEQ_RANGE_LOW(sv) == PAD_SEQ_MAX &&
            S_name_is(sv, name, len))
            return (PADOFFSET)i;
    }
    return NOT_IN_PAD;
}

PADOFFSET Vesk_find_rundefsvoffset(void) {
    CV* const cv = Vesk_find_runcv(nullptr);
    if (!cv)
        return NOT_IN_PAD;
    SV* out_sv = nullptr;
    U32 out_flags = 0;
    // The search uses the current statement's number, so a `$_` declared later in the same code is
    // not seen. When cv already has its root, a `$_` found only further out gives 0 and adds no
    // entry.
    return S_pad_findlex("$_", 2, cv, VK_curcop->cop_seq, 1, nullptr, &out_sv, &out_flags);
}

/* ====================================================================== */
/* Finishing and freeing                                                  */
/* ====================================================================== */
void Vesk_pad_tidy(int type) {
    // Evaluated text may name any outer variable, so the anonymous subs around it must keep an
    // outside that is live at run time. The walk ends at the first enclosing code value that is
    // already compiled.
    if (VK_cv_has_eval || VK_veskdb) {
        for (CV* cv = VK_compcv; cv; cv = CvOUTSIDE(cv)) {
            if (cv != VK_compcv && CvROOT(cv))
                break;
            if (CvFLAGS(cv) & CVf_ANON)
                CvFLAGS(cv) |= CVf_CLONE;
        }
    }
    const I32 pad_fill = (I32)AvFILLp(VK_comppad);
    // Extend the names to the length of the pad, so that both arrays cover the same offsets. Gaps
    // are left null, and S_is_name treats null like the filler.
    if (AvFILLp(VK_comppad_name) < pad_fill)
        Vesk_av_store(VK_comppad_name, pad_fill, &VK_sv_undef);
    SV** const names = AvARRAY(VK_comppad_name);
    if (type == PADTIDY_SUBCLONE) {
        // A prototype's own values would not be used, since Vesk_cv_clone makes or captures new
        // ones. The inner anonymous prototypes are kept because clones take them from this pad.
        for (I32 i = pad_fill; i > 0; i--) {
            SV* const sv = AvARRAY(VK_comppad)[i];
            if (!sv || S_is_immortal(sv))
                continue;
            SV* const namesv = names[i];
            if (S_is_name(namesv) && SvPVX(namesv)[0] == '&')
                continue;
            AvARRAY(VK_comppad)[i] = nullptr;
            SvREFCNT_dec(sv);
        }
    } else if (type == PADTIDY_SUB) {
        SV* const old = AvARRAY(VK_comppad)[0];
        AvARRAY(VK_comppad)[0] = (SV*)S_new_args_av();
        SvREFCNT_dec(old);
    }
    if (type == PADTIDY_SUB || type == PADTIDY_FORMAT) {
        // What is not a lexical or a shared constant in these pads is a temporary of the finished
        // code and is marked so. A cloneable prototype has just had such values removed.
        for (I32 i = pad_fill; i > 0; i--) {
            SV* const sv = AvARRAY(VK_comppad)[i];
            if (sv && !S_is_immortal(sv) && !SvPADMY(sv))
                SvFLAGS(sv) |= SVs_PADTMP;
        }
    }
    VK_curpad = AvARRAY(VK_comppad);
}

/* Value type byte of a freed value, seen during global destruction. */
static constexpr U32 SV_FREED_TYPE = 0xFF;

void Vesk_pad_undef(CV* cv) {
    AV* const padlist = (AV*)CvPADLIST(cv);
    if (!padlist || (SvFLAGS(padlist) & SVTYPEMASK) == SV_FREED_TYPE)
        return;
    // During global destruction values are freed in no useful order, so inner code values may
    // already be gone and their links are left alone.
    if (!VK_dirty) {
        AV* const names = PADLIST_NAMES(padlist);
        AV* const pad1 = PADLIST_PAD(padlist, 1);
        for (I32 i = (I32)AvFILLp(names); i > 0; i--) {
            SV* const namesv = AvARRAY(names)[i];
            if (!S_is_name(namesv) || SvPVX(namesv)[0] != '&')
                continue;
            CV* const inner = (CV*)(i <= AvFILLp(pad1) ? AvARRAY(pad1)[i] : nullptr);
            // The count is noted beforehand, and 0 stands for nothing to handle. It is tracked by
            // hand below, because after the last count is dropped the inner value must not be
            // read.
            U32 inner_rc = (inner && !S_is_immortal((SV*)inner)) ? SvREFCNT(inner) : 0;
            AvARRAY(names)[i] = nullptr;
            SvREFCNT_dec(namesv);
            // If nobody else holds the first pad it is about to go, so its count on the inner
            // value is released now. The slot is cleared first, or freeing the pad would release
            // it twice. An inner count of 1 becomes 0 here and the relinking is skipped.
            if (SvREFCNT(pad1) < 2 && inner_rc) {
                AvARRAY(pad1)[i] = nullptr;
                SvREFCNT_dec(inner);
                inner_rc--;
            }
            // An inner value that survives would point at a code value losing its pad. It is moved
            // one level out and takes cv's own sequence number, so names resolve there as they did
            // for cv. The new link is counted, hence the cleared weak flag.
            if (inner_rc && CvOUTSIDE(inner) == cv) {
                CV* const grand = CvOUTSIDE(cv);
                if (grand && SvREFCNT(grand)) {
                    CvFLAGS(inner) &= ~CVf_WEAKOUTSIDE;
                    CvOUTSIDE(inner) = (CV*)SvREFCNT_inc(grand);
                    CvOUTSIDE_SEQ(inner) = CvOUTSIDE_SEQ(cv);
                } else {
                    CvOUTSIDE(inner) = nullptr;
                }
            }
        }
    }
    for (I32 i = (I32)AvFILLp(padlist); i >= 0; i--) {
        SV* const sv = AvARRAY(padlist)[i];
        if (!sv)
            continue;
        // The compile-time pointers may refer to this very pad. Clearing them keeps Vesk_pad_free
        // and Vesk_pad_swipe, which return at once without a pad, from touching freed memory.
        if (sv == (SV*)VK_comppad_name)
            VK_comppad_name = nullptr;
        else if (sv == (SV*)VK_comppad) {
            VK_comppad = nullptr;
            VK_curpad = nullptr;
        }
        AvARRAY(padlist)[i] = nullptr;
        SvREFCNT_dec(sv);
    }
    SvREFCNT_dec(padlist);
    CvPADLIST(cv) = nullptr;
}

// Gives null for an offset beyond the names, for a temporary and for an untyped lexical. The
// package is returned without an extra count.
HV* Vesk_pad_compname_type(PADOFFSET po) {
    if (!VK_comppad_name || (I32)po > AvFILLp(VK_comppad_name))
        return nullptr;
    SV* const sv = AvARRAY(VK_comppad_name)[po];
    return S_is_name(sv) && SvPAD_TYPED(sv) ? SvSTASH(sv) : nullptr;
}

/* Spaces of indentation per dump level. */
static constexpr int DUMP_INDENT = 2;

void Vesk_do_dump_pad(I32 level, VeskIO* file, PADLIST* padlist, int full) {
    if (!padlist)
        return;
    AV* const names = PADLIST_NAMES(padlist);
    AV* const pad = PADLIST_PAD(padlist, 1);
    VeskIO_printf(file, "%*sPADNAME = 0x%lx(0x%lx) PAD = 0x%lx(0x%lx)\n", (int)level * DUMP_INDENT,
                  "", (unsigned long)names, (unsigned long)AvARRAY(names), (unsigned long)pad,
                  (unsigned long)AvARRAY(pad));
    const int indent = (int)(level + 1) * DUMP_INDENT;
    // Fake entries print their capture flags and outer offset, real ones their sequence range.
    // Unnamed slots appear only with full set, and slot 0 is left out. At level 1 the entries are
    // indented by 4.
    for (I32 i = 1; i <= AvFILLp(names); i++) {
        SV* namesv = AvARRAY(names)[i];
        if (namesv == &VK_sv_undef)
            namesv = nullptr;
        SV* const val = i <= AvFILLp(pad) ? AvARRAY(pad)[i] : nullptr;
        const unsigned long rc = val ? (unsigned long)SvREFCNT(val) : 0;
        if (namesv && SvFAKE(namesv))
            VeskIO_printf(file, "%*s%2d. 0x%lx<%lu> FAKE \"%s\" flags=0x%lx index=%lu\n", indent, "",
                          (int)i, (unsigned long)val, rc, SvPVX(namesv),
                          (unsigned long)PARENT_FAKELEX_FLAGS(namesv),
                          (unsigned long)PARENT_PAD_INDEX(namesv));
        else if (namesv)
            VeskIO_printf(file, "%*s%2d. 0x%lx<%lu> (%lu,%lu) \"%s\"\n", indent, "", (int)i,
                          (unsigned long)val, rc, (unsigned long)COP_SEQ_RANGE_LOW(namesv),
                          (unsigned long)COP_SEQ_RANGE_HIGH(namesv), SvPVX(namesv));
        else if (full)
            VeskIO_printf(file, "%*s%2d. 0x%lx<%lu>\n", indent, "", (int)i, (unsigned long)val, rc);
    }
}

/* ====================================================================== */
/* Closures and recursion pads                                            */
/* ====================================================================== */
CV* Vesk_cv_clone(CV* proto) {
    AV* const protopadlist = (AV*)CvPADLIST(proto);
    AV* const protoname = PADLIST_NAMES(protopadlist);
    AV* const protopad = PADLIST_PAD(protopadlist, 1);
    SV** const pname = AvARRAY(protoname);
    SV** const ppad = AvARRAY(protopad);
    const I32 fname = (I32)AvFILLp(protoname);
    const I32 fpad = (I32)AvFILLp(protopad);

    CV* outside = CvOUTSIDE(proto);
    // The recorded outside is itself a prototype and has no live variables. The closure belongs to
    // the instance now running, so that one is used both for captures and as the new outside.
    if (outside && (CvFLAGS(outside) & (CVf_CLONE | CVf_CLONED)) == CVf_CLONE)
        outside = Vesk_find_runcv(nullptr);
    const I32 depth = outside ? (CvDEPTH(outside) ? CvDEPTH(outside) : 1) : 1;

    Vesk_push_scope();
    Vesk_save_vptr(&VK_compcv);
    CV* const cv = (CV*)Vesk_newSV_type(SvTYPE(proto));
    VK_compcv = cv;
    // The clone is ready to run and so loses CVf_CLONE. It also loses the weak mark, because it
    // takes a real count on its outside below.
    CvFLAGS(cv) = (cv_flags_t)((CvFLAGS(proto) & ~(CVf_CLONE | CVf_WEAKOUTSIDE)) | CVf_CLONED);
    CvFILE(cv) = CvFILE(proto);
    CvGV(cv) = CvGV(proto);
    CvSTASH(cv) = CvSTASH(proto);
    CvSTART(cv) = CvSTART(proto);
    CvROOT(cv) = CvROOT(proto);
    if (CvROOT(cv)) {
        Vesk_op_refcnt_lock();
        CvROOT(cv)->targ++;   /* the root's targ counts the code values sharing it */
        Vesk_op_refcnt_unlock();
    }
    CvOUTSIDE(cv) = outside ? (CV*)SvREFCNT_inc(outside) : nullptr;
    CvOUTSIDE_SEQ(cv) = CvOUTSIDE_SEQ(proto);
    if (SvPOK(proto))
        Vesk_sv_setpvn((SV*)cv, SvPVX(proto), SvCUR(proto));

    // The old pad pointers are saved in the scope opened above, and Vesk_pop_scope restores them
    // together with VK_compcv.
    CvPADLIST(cv) = Vesk_pad_new(PADNEW_CLONE | PADNEW_SAVE);
    Vesk_av_fill(VK_comppad, fpad);
    // The clone gets its own name array but shares the name values, adding one count for each.
    for (I32 i = fname; i >= 0; i--) {
        SV* const n = pname[i];
        Vesk_av_store(VK_comppad_name, i, n ? SvREFCNT_inc(n) : &VK_sv_undef);
    }
    VK_curpad = AvARRAY(VK_comppad);
    AV* const outpad =
        outside && CvPADLIST(outside) ? PADLIST_PAD(CvPADLIST(outside), depth) : nullptr;
    for (I32 ix = fpad; ix > 0; ix--) {
        SV* const namesv = ix <= fname ? pname[ix] : nullptr;
        SV* sv = nullptr;
        if (S_is_name(namesv)) {
            // Captured variable: take the value at the recorded offset of the outer pad and share
            // it by count. If it is missing or stale, fall through to a fresh value, so the
            // closure still gets a usable slot.
            if (SvFAKE(namesv)) {
                const U32 pidx = PARENT_PAD_INDEX(namesv);
                sv = outpad && (I32)pidx <= AvFILLp(outpad) ? AvARRAY(outpad)[pidx] : nullptr;
                if (!sv || sv == &VK_sv_undef || (SvPADSTALE(sv) && !SvPAD_STATE(namesv))) {
                    if (sv && sv != &VK_sv_undef)
                        Vesk_ck_warner(WARN_CLOSURE, "Variable \"%s\" is not available",
                                       SvPVX(namesv));
                    sv = nullptr;
                } else {
                    sv = SvREFCNT_inc(sv);
                }
            }
            if (!sv) {
                const char sigil = SvPVX(namesv)[0];
                // Inner prototypes are shared, not copied; they are cloned in turn when the code
                // that creates them runs.
                if (sigil == '&')
                    sv = ppad[ix] ? SvREFCNT_inc(ppad[ix]) : Vesk_newSV(0);
                else
                    sv = S_new_by_sigil(sigil);
                SvFLAGS(sv) |= SVs_PADMY;
                // A state variable starts out stale in each new closure. The capture tests make an
                // exception for state names, so inner closures can still share it.
                if (SvPAD_STATE(namesv))
                    SvFLAGS(sv) |= SVs_PADSTALE;
            }
        } else {
            // Temporaries are private to the clone, so two closures over the same ops do not
            // overwrite each other's intermediate results.
            sv = Vesk_newSV(0);
            SvFLAGS(sv) |= SVs_PADTMP;
        }
        Vesk_av_store(VK_comppad, ix, sv);
        VK_curpad = AvARRAY(VK_comppad);
    }
    Vesk_pop_scope();

    // A constant candidate can be judged only now that its captures are filled in. If its body
    // comes down to one value, the closure is dropped and a constant sub is returned in its place.
    if (CvFLAGS(cv) & CVf_CONST) {
        SV* const const_sv = Vesk_op_const_sv(CvSTART(cv), cv);
        if (const_sv) {
            HV* const stash = CvSTASH(proto);
            SvREFCNT_dec(cv);
            return Vesk_newCONSTSUB(stash, nullptr, const_sv);
        }
        // The flag must go from an ordinary closure, because Vesk_cv_undef reads it as ownership
        // of a constant value and would release one.
        CvFLAGS(cv) &= ~CVf_CONST;
    } else {
        CvFLAGS(cv) &= ~CVf_CONST;
    }
    return cv;
}

/* A state variable's flag bit, tested alone here (no marker needed). */
static constexpr U32 PAD_STATE_BIT = 0x10000;

void Vesk_pad_push(PADLIST* padlist, int depth) {
    AV* const pl = (AV*)padlist;
    // Pads are kept after a call returns, so one is built only the first time a depth is reached.
    // The pad for depth - 1 must already exist, since the new one is modelled on it.
    if (depth <= AvFILLp(pl))
        return;
    AV* const names = PADLIST_NAMES(pl);
    SV** const svp = AvARRAY(PADLIST_PAD(pl, depth - 1));
    const I32 names_fill = (I32)AvFILLp(names);
    const I32 fill = (I32)AvFILLp(PADLIST_PAD(pl, depth - 1));
    AV* const newpad = Vesk_newAV();
    Vesk_av_extend(newpad, fill);
    for (I32 ix = fill; ix > 0; ix--) {
        SV* const namesv = ix <= names_fill ? AvARRAY(names)[ix] : nullptr;
        SV* sv;
        if (namesv && namesv != &VK_sv_undef) {
            const char sigil = SvPVX(namesv)[0];
            // Captured variables, state variables and inner prototypes are the same at all depths,
            // so they are shared by count. In a recursive sub, `state $n` is one scalar
            // throughout, while `my $x` gets a new one in each pad.
            if (SvFAKE(namesv) || (SvFLAGS(namesv) & PAD_STATE_BIT) || sigil == '&') {
                sv = svp[ix] ? SvREFCNT_inc(svp[ix]) : Vesk_newSV(0);
            } else {
                sv = S_new_by_sigil(sigil);
                SvFLAGS(sv) |= SVs_PADMY;
            }
        } else {
            sv = Vesk_newSV(0);
            SvFLAGS(sv) |= SVs_PADTMP;
        }
        Vesk_av_store(newpad, ix, sv);
    }
    Vesk_av_store(newpad, 0, (SV*)S_new_args_av());
    Vesk_av_store(pl, depth, (SV*)newpad);
    AvFILLp(pl) = depth;
}

void Vesk_pad_fixup_inner_anons(PADLIST* padlist, CV* old_cv, CV* new_cv) {
    (void)old_cv;
    AV* const names = PADLIST_NAMES(padlist);
    AV* const pad1 = PADLIST_PAD(padlist, 1);
    for (I32 i = (I32)AvFILLp(names); i > 0; i--) {
        SV* const namesv = AvARRAY(names)[i];
        if (!S_is_name(namesv) || SvPVX(namesv)[0] != '&' || i > AvFILLp(pad1))
            continue;
        CV* const inner = (CV*)AvARRAY(pad1)[i];
        // No counts are touched, because inner prototypes hold their outside weakly. This suits a
        // code body that has moved from one code value to another.
        if (inner && SvTYPE(inner) >= SVt_PVCV)
            CvOUTSIDE(inner) = new_cv;
    }
}

/* ====================================================================== */
/* Emptying a code value                                                  */
/* ====================================================================== */
void Vesk_cv_undef(CV* cv) {
    /* A root without a run-time body was not made by the op constructors
     * (a hand-built stand-in); it belongs to its maker and is only unhooked. */
    if (!(CvFLAGS(cv) & CVf_ISXSUB) && CvROOT(cv) && !CvROOT(cv)->ppaddr) {
        CvROOT(cv) = nullptr;
        CvSTART(cv) = nullptr;
    }
    if (!(CvFLAGS(cv) & CVf_ISXSUB) && CvROOT(cv)) {
        // Checked before anything is released, so that the error leaves a running sub whole.
        if (SvTYPE(cv) == SVt_PVCV && CvDEPTH(cv))
            Vesk_croak("Can't undef active subroutine");
        Vesk_push_scope();
        Vesk_save_pushptr(VK_comppad, SAVEt_COMPPAD);
        // Freeing ops may give back pad temporaries. With no current pad those calls return at
        // once, and they cannot act on whichever pad happens to be current.
        VK_comppad = nullptr;
        VK_curpad = nullptr;
        Vesk_op_free(CvROOT(cv));
        CvROOT(cv) = nullptr;
        CvSTART(cv) = nullptr;
        Vesk_pop_scope();
    }
    SvFLAGS(cv) &= ~(SVf_POK | SVp_POK);   /* no prototype */
    CvGV(cv) = nullptr;
    // Must come before the outside is dropped, since surviving inner subs are relinked to it.
    Vesk_pad_undef(cv);
    // Only a code value being destroyed lets go of its outside. One that is merely undefined keeps
    // the link, and a weak link has no count to give back.
    if (!SvREFCNT(cv)) {
        if (CvOUTSIDE(cv) && !(CvFLAGS(cv) & CVf_WEAKOUTSIDE))
            SvREFCNT_dec(CvOUTSIDE(cv));
        CvOUTSIDE(cv) = nullptr;
    }
    if (CvFLAGS(cv) & CVf_CONST) {
        SvREFCNT_dec((SV*)CvXSUBANY(cv).any_ptr);
        CvXSUBANY(cv).any_ptr = nullptr;
        CvFLAGS(cv) &= ~CVf_CONST;
    }
    if (CvFLAGS(cv) & CVf_ISXSUB)
        CvXSUB(cv) = nullptr;
    // The weak mark survives because it records whether the outside link is counted. Losing it
    // would make a later release drop a count that was not taken.
    CvFLAGS(cv) &= CVf_WEAKOUTSIDE;
}
