/* RealCompatKit.cpp: the main unit of Dazav::CompatKit, a test-only
 * library whose functions each exercise one macro, entry point or
 * variable of the interface that extensions use, and return what the
 * script tests compare with fixed answers.
 *
 * Conventions every function keeps: the argument count is checked first
 * (dXSTARG and dAXMARK excepted); one number or string goes back in the
 * calling op's target (or a new temporary) with its set magic run; a
 * new value goes back made mortal; lists are pushed from the first
 * argument slot on. Its parser accessor falls back silently to the unit's
 * dummy record. */
#define DCK_UNIT 1
#define DCK_UNIT_FILE "RealCompatKit.cpp"
// Set ahead of the include below, because a header sees only the macros defined above it.
#define DCK_PARSER_MODE DCK_PARSER_SILENT
#include "dck_unit.h"

#include "dump.h"

#include <cstdio>
#include <functional>

// Handed to the version check in the boot function at the end of the unit, which runs before any
// function is registered.
static constexpr const char* XS_VERSION = "3.19";
/* The string most string-access tests compare what they fetched with. */
static const char TEST_STRING[] = "wuk";
/* The warning category of the warner tests. */
static constexpr U32 DCK_WARN_CATEGORY = 12;

/* The context record: one integer per process (no interpreter threads). */
static I32 my_cxt;

// This unit's share of two trios. call_newCONSTSUB_1 to call_newCONSTSUB_3 each run one
// newCONSTSUB routine, and compare_VK_signals wants the same answer from all three signals
// routines, so the _1, _2 and _3 names must stay in step.
void dck_newCONSTSUB_1(void) { S_newCONSTSUB(); }
I32 dck_signals_1(void) { return S_signals(); }

// The name is pasted, not expanded, so a test may carry the name of the macro it exercises:
// DCK_XS(boolSV) defines XS_Dazav__CompatKit_boolSV. DCK_ROW pastes the same prefix, so the two
// macros must change together.
#define DCK_XS(name) XS(XS_Dazav__CompatKit_##name)
// Reads the locals `items` and `cv`, so it has to stand after dXSARGS in a function that has a
// `cv`. The do/while wrapper makes it one statement, usable under an `if` without braces.
#define DCK_USAGE(n, params) do { if (items != (n)) Vesk_croak_xs_usage(cv, params); } while (0)
// Sets a lower bound only; a function that also has an upper limit, as call_argv has, must test
// `items` itself.
#define DCK_USAGE_MIN(n, params) do { if (items < (n)) Vesk_croak_xs_usage(cv, params); } while (0)
/* Leaves the pushed list: the results end at the local `sp`. */
#define DCK_PUTBACK_RETURN do { VK_stack_sp = sp; return; } while (0)

// Narrows to 32 bits, so a larger script number loses its upper half: 4294967297 arrives as 1.
// Reading the value can run its get-magic, and callers therefore do it before they reuse the stack
// slot.
static I32 S_i32(SV* sv) { return (I32)SvIV(sv); }

/* The tests that reach into a value's body take any value a script
 * passes; one of the wrong type is refused, naming the function, the
 * parameter and what it must be. */
[[noreturn]] static void S_refuse(CV* cv, const char* param, const char* wanted) {
    // Mortal, because the croak below leaves this function without coming back, and the temporary
    // still has to be released. A CV without a glob leaves the name unset, and the message then
    // starts at the colon.
    SV* const name = Vesk_sv_newmortal();
    if (CvGV(cv))
        Vesk_gv_efullname4(name, CvGV(cv), nullptr, true);
    // A too small buffer size in SvPV_renew, for instance, ends in "nlen is not at least the
    // length of insv plus one", so `wanted` must be worded to follow "is not".
    Vesk_croak("%s: %s is not %s", SvPV_nolen(name), param, wanted);
}

/* A value whose body has the integer slot, writable: a bodyless integer
 * (not a reference, which keeps its referent there) or a body of the
 * integer, double or magic types. */
static bool S_has_iv_slot(const SV* sv) {
    // Types outside this list, a plain SVt_PV string among them, have no integer slot, and writing
    // one there would hit memory that belongs to something else. New types must be added here
    // before TestSvUV_set accepts them.
    switch (SvTYPE(sv)) {
    case SVt_IV:
    case SVt_PVIV:
    case SVt_PVNV:
    case SVt_PVMG:
    case SVt_PVLV:
        return !SvROK(sv) && !SvREADONLY(sv);
    default:
        return false;
    }
}

/* A string value whose buffer is its own to reallocate. */
static bool S_owns_string(const SV* sv) {
    // The range test relies on the order of the svtype values. SvLEN of zero marks a buffer the
    // value did not allocate itself, and SvFAKE one that may be shared; handing either to the
    // reallocator would corrupt its real owner, so both are turned down.
    const svtype t = SvTYPE(sv);
    return t >= SVt_PV && t <= SVt_PVMG && SvPOKp(sv) && !SvROK(sv) && !SvREADONLY(sv) &&
           !SvFAKE(sv) && SvLEN(sv) > 0;
}

/* ====================================================================== */
/* Call-in, errors, warnings and stack conventions                        */
/* ====================================================================== */
DCK_XS(G_SCALAR)  { dXSARGS; DCK_USAGE(0, ""); EXT_RETURN_IV(G_SCALAR); }
DCK_XS(G_ARRAY)   { dXSARGS; DCK_USAGE(0, ""); EXT_RETURN_IV(G_ARRAY); }
DCK_XS(G_DISCARD) { dXSARGS; DCK_USAGE(0, ""); EXT_RETURN_IV(G_DISCARD); }

/* Pushes the count a call-in function returned after its results. */
static void S_push_count(I32 count) {
    // Loaded afresh from the interpreter, because the call that has just returned may have moved
    // the stack to a new block; a pointer kept from before the call could aim at the old one. Two
    // results a and b leave a, b, 2 on the stack.
    SV** sp = VK_stack_sp;
    mXPUSHi(count);
    VK_stack_sp = sp;
}

DCK_XS(eval_sv) {
    dXSARGS;
    DCK_USAGE(2, "sv, flags");
    SV* const sv = ST(0);
    const I32 flags = S_i32(ST(1));
    // Drops both arguments, so that the results start at the first argument slot. `sv` and `flags`
    // are read before this line because the evaluation may overwrite their slots.
    VK_stack_sp = mark;
    S_push_count(Vesk_eval_sv(sv, flags));
}

DCK_XS(eval_pv) {
    dXSARGS;
    DCK_USAGE(2, "p, croak_on_error");
    const char* const p = SvPV_nolen(ST(0));
    const I32 croak_on_error = S_i32(ST(1));
    // From here on the argument slots are free for the evaluated code, hence the two reads above.
    VK_stack_sp = mark;
    SV* const result = Vesk_eval_pv(p, croak_on_error);
    // The evaluation can reallocate the stack, so the local `sp` is reloaded before anything is
    // pushed through it.
    sp = VK_stack_sp;
    XPUSHs(result);
    DCK_PUTBACK_RETURN;
}

/* The call-in tests with arguments after the first two: those move down
 * to the first argument slot with a mark below them, `call` runs on the
 * flags (with `extra_flags` added), and its count follows its results. */
template <typename Call>
static void S_call_extra_args(I32 ax, I32 items, I32 extra_flags, Call call) {
    // Read before the loop, which overwrites ST(1) as soon as there are four arguments.
    const I32 flags = S_i32(ST(1)) | extra_flags;
    // Copying upward works in place because the source lies two slots above its target and is read
    // before the loop gets to overwrite it. With (sv, flags, x, y) the slots become (x, y, x, y),
    // and only the first two count afterwards. With two arguments the loop does nothing.
    for (I32 i = 0; i < items - 2; i++)
        ST(i) = ST(i + 2);
    // `ax` indexes the first argument, so this is the slot just below it. The mark goes there and
    // the stack pointer `items - 2` slots above: two for the example above, and equal to the mark,
    // an empty list, when the script passed no extra arguments.
    SV** const base = VK_stack_base + ax - 1;
    PUSHMARK(base);
    VK_stack_sp = base + (items - 2);
    S_push_count(call(flags));
}

DCK_XS(call_sv) {
    dXSARGS;
    DCK_USAGE_MIN(2, "sv, flags, ...");
    SV* const sv = ST(0);
    // The lambda holds its own copy of the pointer, since ST(0) no longer names `sv` once the
    // arguments have moved down.
    S_call_extra_args(ax, items, 0, [sv](I32 flags) { return Vesk_call_sv(sv, flags); });
}

DCK_XS(call_pv) {
    dXSARGS;
    DCK_USAGE_MIN(2, "subname, flags, ...");
    // Fetched before the shift, for the same reason as in call_sv: afterwards ST(0) is the first
    // argument of the called function.
    const char* const subname = SvPV_nolen(ST(0));
    S_call_extra_args(ax, items, 0, [subname](I32 flags) { return Vesk_call_pv(subname, flags); });
}

DCK_XS(call_method) {
    dXSARGS;
    DCK_USAGE_MIN(2, "methname, flags, ...");
    const char* const meth = SvPV_nolen(ST(0));
    // The invocant is the script's third argument; the shift makes it the first one on the stack,
    // where a method call looks for its object or class.
    S_call_extra_args(ax, items, 0, [meth](I32 flags) { return Vesk_call_method(meth, flags); });
}

DCK_XS(call_sv_G_METHOD) {
    dXSARGS;
    DCK_USAGE_MIN(2, "sv, flags, ...");
    SV* const sv = ST(0);
    // G_METHOD is added here and need not be in the script's flags; it makes `sv` count as a
    // method name, to be looked up on the first of the remaining arguments.
    S_call_extra_args(ax, items, G_METHOD, [sv](I32 flags) { return Vesk_call_sv(sv, flags); });
}

/* The most arguments call_argv takes: the name, the flags and six strings. */
static constexpr I32 CALL_ARGV_MAX_ITEMS = 8;

DCK_XS(call_argv) {
    dXSARGS;
    DCK_USAGE_MIN(2, "subname, flags, ...");
    // Too many arguments give undef and not a usage error. The test also bounds the loop below,
    // which would otherwise run past the end of `args`.
    if (items > CALL_ARGV_MAX_ITEMS)
        XSRETURN_UNDEF;
    // Eight items less the name and the flags leave six strings, plus one entry for the closing
    // null pointer: seven in all.
    char* args[CALL_ARGV_MAX_ITEMS - 2 + 1];
    I32 n = 0;
    for (I32 i = 2; i < items; i++)
        args[n++] = SvPV_nolen(ST(i));
    // The callee gets no count, so the null pointer is what ends the list. With only a name and
    // flags it is the first entry and the list is empty.
    args[n] = nullptr;
    const char* const subname = SvPV_nolen(ST(0));
    const I32 flags = S_i32(ST(1));
    // Comes after the last use of ST(), as the call is free to overwrite the argument slots from
    // here on. The strings themselves sit in the buffers of the argument values, not on the stack.
    VK_stack_sp = mark;
    S_push_count(Vesk_call_argv(subname, flags, args));
}

DCK_XS(load_module) {
    dXSARGS;
    DCK_USAGE_MIN(3, "flags, name, version, ...");
    const U32 flags = (U32)SvUV(ST(0));
    SV* const name = ST(1);
    SV* const version = ST(2);
    /* Vesk_load_module takes both values over. */
    SvREFCNT_inc_simple_void_NN(name);
    SvREFCNT_inc_simple_void_NN(version);
    // The null pointer ends the import list at once, so the module is loaded without import
    // arguments.
    Vesk_load_module(flags, name, version, (SV*)nullptr);
    XSRETURN_EMPTY;
}

DCK_XS(exception) {
    dXSARGS;
    DCK_USAGE(1, "throw_e");
    EXT_RETURN_IV(dck_exception(S_i32(ST(0))));
}

DCK_XS(croak_NVgf) {
    dXSARGS;
    DCK_USAGE(1, "num");
    // Twenty significant digits show more than a double can hold exactly, so 0.1 reads
    // 0.10000000000000000555. The newline at the end keeps the interpreter from adding the file
    // and line to the message.
    Vesk_croak("%.20g\n", SvNV(ST(0)));
}

DCK_XS(with_THX_arg) {
    dXSARGS;
    DCK_USAGE(1, "error");
    // The text goes through "%s" and is not itself the format, so a percent sign in it is printed
    // as it stands.
    Vesk_croak("%s", SvPV_nolen(ST(0)));
}

DCK_XS(no_THX_arg) {
    dXSARGS;
    DCK_USAGE(1, "sv");
    EXT_RETURN_IV(Vesk_sv_2iv_flags(ST(0), SV_OPT_GMAGIC) + 1);
}

DCK_XS(warner) {
    dXSARGS;
    DCK_USAGE(0, "");
    // Issued without asking first whether the category is enabled; ckWARN below is the test that
    // asks. The three warner tests call the same function, and only the first word of the message
    // tells which one ran.
    Vesk_warner(DCK_WARN_CATEGORY, "warner %s:%d", "bar", 42);
    XSRETURN_EMPTY;
}

DCK_XS(Vesk_warner) {
    dXSARGS;
    DCK_USAGE(0, "");
    Vesk_warner(DCK_WARN_CATEGORY, "Vesk_warner %s:%d", "bar", 42);
    XSRETURN_EMPTY;
}

DCK_XS(Vesk_warner_nocontext) {
    dXSARGS;
    DCK_USAGE(0, "");
    Vesk_warner(DCK_WARN_CATEGORY, "Vesk_warner_nocontext %s:%d", "bar", 42);
    XSRETURN_EMPTY;
}

DCK_XS(ckWARN) {
    dXSARGS;
    DCK_USAGE(0, "");
    // The only test of the four that can stay silent: with the category disabled the message is
    // not even formatted.
    if (Vesk_ckwarn(DCK_WARN_CATEGORY))
        Vesk_warner(DCK_WARN_CATEGORY, "ckWARN %s:%d", "bar", 42);
    XSRETURN_EMPTY;
}

DCK_XS(dXSTARG) {
    dXSARGS;
    dXSTARG;
    // Read before TARG is written, so 41 gives 42 even if the argument and the target are the same
    // value.
    const IV iv = SvIV(ST(0));
    Vesk_sv_setiv(TARG, iv + 1);
    SvSETMAGIC(TARG);
    ST(0) = TARG;
    XSRETURN(1);
}

DCK_XS(dAXMARK) {
    // Takes the place of dXSARGS and supplies the `ax` that ST() and XSRETURN need.
    dAXMARK;
    const IV iv = SvIV(ST(0));
    // The slot gets a new value and the argument itself is left as it was: passing 43 returns 42.
    ST(0) = Vesk_sv_2mortal(Vesk_newSViv(iv - 1));
    XSRETURN(1);
}

DCK_XS(xsreturn) {
    dXSARGS;
    DCK_USAGE(1, "two");
    const I32 two = S_i32(ST(0));
    // One argument guarantees only one slot, while two results may follow, so room is made before
    // ST(1) is written. `two` has been read by then, since the next line replaces ST(0).
    XS_EXTEND(2);
    ST(0) = Vesk_sv_2mortal(Vesk_newSVpv("test1", 0));
    if (two)
        ST(1) = Vesk_sv_2mortal(Vesk_newSVpv("test2", 0));
    XSRETURN(two ? 2 : 1);
}

DCK_XS(boolSV) {
    dXSARGS;
    DCK_USAGE(1, "value");
    // boolSV yields one of the interpreter's shared constants; the copy gives the caller a value
    // of its own and leaves the constant out of the mortal bookkeeping.
    ST(0) = Vesk_sv_2mortal(Vesk_newSVsv(boolSV(S_i32(ST(0)))));
    XSRETURN(1);
}

DCK_XS(prepush) { dXSARGS; DCK_USAGE(0, ""); EXT_RETURN_IV(42); }

DCK_XS(mPUSHs) {
    dXSARGS;
    DCK_USAGE(0, "");
    // Rewinds to just below the first argument slot, so that the pushes start there. The plain
    // PUSH forms do not check for room, which is why EXTEND has to reserve all three slots first.
    sp = mark;
    EXTEND(sp, 3);
    mPUSHs(Vesk_newSVpv("foo", 0));
    // The length cuts the literal short: three characters of "bar13" give "bar".
    mPUSHs(Vesk_newSVpvn("bar13", 3));
    mPUSHs(Vesk_newSViv(42));
    DCK_PUTBACK_RETURN;
}

DCK_XS(mPUSHp) {
    dXSARGS;
    DCK_USAGE(0, "");
    sp = mark;
    EXTEND(sp, 3);
    mPUSHp("one", 3);
    mPUSHp("two", 3);
    mPUSHp("three", 5);
    DCK_PUTBACK_RETURN;
}

DCK_XS(mPUSHn) {
    dXSARGS;
    DCK_USAGE(0, "");
    sp = mark;
    EXTEND(sp, 3);
    // The three fractions are powers of two, so a double holds them exactly and a comparison with
    // fixed answers needs no tolerance.
    mPUSHn(0.5);
    mPUSHn(-0.25);
    mPUSHn(0.125);
    DCK_PUTBACK_RETURN;
}

DCK_XS(mPUSHi) {
    dXSARGS;
    DCK_USAGE(0, "");
    sp = mark;
    EXTEND(sp, 3);
    mPUSHi(-1);
    mPUSHi(2);
    mPUSHi(-3);
    DCK_PUTBACK_RETURN;
}

DCK_XS(mPUSHu) {
    dXSARGS;
    DCK_USAGE(0, "");
    sp = mark;
    EXTEND(sp, 3);
    mPUSHu(1);
    mPUSHu(2);
    mPUSHu(3);
    DCK_PUTBACK_RETURN;
}

DCK_XS(mXPUSHs) {
    dXSARGS;
    DCK_USAGE(0, "");
    sp = mark;
    // No EXTEND here: the X forms make room for themselves, one value at a time. This is the
    // difference between this group and the mPUSH group above, whose values are the same.
    mXPUSHs(Vesk_newSVpv("foo", 0));
    mXPUSHs(Vesk_newSVpvn("bar13", 3));
    mXPUSHs(Vesk_newSViv(42));
    DCK_PUTBACK_RETURN;
}

DCK_XS(mXPUSHp) {
    dXSARGS;
    DCK_USAGE(0, "");
    sp = mark;
    mXPUSHp("one", 3);
    mXPUSHp("two", 3);
    mXPUSHp("three", 5);
    DCK_PUTBACK_RETURN;
}

DCK_XS(mXPUSHn) {
    dXSARGS;
    DCK_USAGE(0, "");
    sp = mark;
    mXPUSHn(0.5);
    mXPUSHn(-0.25);
    mXPUSHn(0.125);
    DCK_PUTBACK_RETURN;
}

DCK_XS(mXPUSHi) {
    dXSARGS;
    DCK_USAGE(0, "");
    sp = mark;
    mXPUSHi(-1);
    mXPUSHi(2);
    mXPUSHi(-3);
    DCK_PUTBACK_RETURN;
}

DCK_XS(mXPUSHu) {
    dXSARGS;
    DCK_USAGE(0, "");
    sp = mark;
    mXPUSHu(1);
    mXPUSHu(2);
    mXPUSHu(3);
    DCK_PUTBACK_RETURN;
}

DCK_XS(PUSHu) {
    dXSARGS;
    DCK_USAGE(0, "");
    // PUSHu stores into a variable of the name `targ` and does not create one, so a fresh mortal
    // under that name stands in for an op's target. XPUSHu below needs the same.
    SV* const targ = Vesk_sv_newmortal();
    sp = mark;
    EXTEND(sp, 1);
    PUSHu(42);
    DCK_PUTBACK_RETURN;
}

DCK_XS(XPUSHu) {
    dXSARGS;
    DCK_USAGE(0, "");
    SV* const targ = Vesk_sv_newmortal();
    sp = mark;
    XPUSHu(43);
    DCK_PUTBACK_RETURN;
}

DCK_XS(XSRETURN_UV) { dXSARGS; DCK_USAGE(0, ""); XSRETURN_UV(42); }

DCK_XS(MY_CXT_1) {
    dXSARGS;
    DCK_USAGE(0, "");
    // Boot leaves the record at 42, so the first call returns 1 and moves it to 43. A second call
    // finds 43 and returns 0.
    const bool fresh = my_cxt == 42;
    my_cxt++;
    EXT_RETURN_IV(fresh);
}

// True only after exactly one call of MY_CXT_1 since boot. It changes nothing, so it can be
// repeated.
DCK_XS(MY_CXT_2) { dXSARGS; DCK_USAGE(0, ""); EXT_RETURN_IV(my_cxt == 43); }
/* Nothing to clone without interpreter threads. */
DCK_XS(MY_CXT_CLONE) { dXSARGS; DCK_USAGE(0, ""); EXT_RETURN_IV(42); }

DCK_XS(DEFSV) {
    dXSARGS;
    DCK_USAGE(0, "");
    ST(0) = Vesk_sv_2mortal(Vesk_newSVsv(DEFSV));
    XSRETURN(1);
}

DCK_XS(DEFSV_modify) {
    dXSARGS;
    DCK_USAGE(0, "");
    sp = mark;
    // The results are three copies of $_: before the change, inside the scope, where it is
    // "DEFSV", and after the scope. Copies are needed because the variable behind DEFSV is swapped
    // between the pushes.
    XPUSHs(Vesk_sv_mortalcopy(DEFSV));
    ENTER;
    // Records the address of the slot and the pointer in it, and LEAVE puts that pointer back. It
    // must come before the assignment, or the new value would be the one restored.
    Vesk_save_sptr(&GvSV(VK_defgv));
    /* Mortal: once the scope has put the old $_ back nothing owns it. */
    GvSV(VK_defgv) = Vesk_sv_2mortal(Vesk_newSVpvn("DEFSV", 5));
    XPUSHs(Vesk_sv_mortalcopy(DEFSV));
    LEAVE;
    XPUSHs(Vesk_sv_mortalcopy(DEFSV));
    DCK_PUTBACK_RETURN;
}

DCK_XS(ERRSV) { dXSARGS; DCK_USAGE(0, ""); EXT_RETURN_IV(SvTRUE(ERRSV)); }

DCK_XS(UNDERBAR) {
    dXSARGS;
    DCK_USAGE(0, "");
    ST(0) = Vesk_sv_2mortal(Vesk_newSVsv(UNDERBAR));
    XSRETURN(1);
}

/* ====================================================================== */
/* Values: construction, magic, reference counts, memory                  */
/* ====================================================================== */
static_assert(sizeof(IV) == 8 && sizeof(UV) == 8, "IV and UV are 64-bit");
static_assert((IV)-1 < 0 && (UV)-1 > 0, "IV is signed, UV unsigned");
// The assertions above settle the two size questions at compile time, so a unit that builds
// answers 1. iv_type and uv_type compare sizes only, not the identity of the types.
DCK_XS(iv_size) { dXSARGS; DCK_USAGE(0, ""); EXT_RETURN_IV(sizeof(IV) == 8); }
DCK_XS(uv_size) { dXSARGS; DCK_USAGE(0, ""); EXT_RETURN_IV(sizeof(UV) == 8); }
DCK_XS(iv_type) { dXSARGS; DCK_USAGE(0, ""); EXT_RETURN_IV(sizeof(IV) == sizeof(I64)); }
DCK_XS(uv_type) { dXSARGS; DCK_USAGE(0, ""); EXT_RETURN_IV(sizeof(UV) == sizeof(U64)); }

DCK_XS(VESK_ABS) {
    dXSARGS;
    DCK_USAGE(1, "a");
    /* Widened first, so that the most negative 32-bit number wraps back
     * to itself instead of overflowing. */
    const I32 a = S_i32(ST(0));
    EXT_RETURN_IV((I32)VESK_ABS((I64)a));
}

DCK_XS(sv_catpv_mg) {
    dXSARGS;
    DCK_USAGE(2, "sv, string");
    // The text is taken as a C string and ends at its first NUL byte: "a\0b" appends just "a".
    // sv_catpvn_mg passes the length along and appends all three bytes.
    Vesk_sv_catpv_mg(ST(0), SvPV_nolen(ST(1)));
    XSRETURN_EMPTY;
}

DCK_XS(sv_catpvn_mg) {
    dXSARGS;
    DCK_USAGE(2, "sv, sv2");
    STRLEN len;
    const char* const str = SvPV(ST(1), len);
    // The flags ask for get-magic on the target before the append and set-magic after it, so a
    // tied or otherwise magical variable takes part in both directions.
    Vesk_sv_catpvn_flags(ST(0), str, len, SV_OPT_GMAGIC | SV_OPT_SMAGIC);
    XSRETURN_EMPTY;
}

DCK_XS(sv_catsv_mg) {
    dXSARGS;
    DCK_USAGE(2, "sv, sv2");
    Vesk_sv_catsv_flags(ST(0), ST(1), SV_OPT_GMAGIC | SV_OPT_SMAGIC);
    XSRETURN_EMPTY;
}

DCK_XS(sv_setiv_mg) {
    dXSARGS;
    DCK_USAGE(2, "sv, iv");
    Vesk_sv_setiv_mg(ST(0), SvIV(ST(1)));
    XSRETURN_EMPTY;
}

DCK_XS(sv_setnv_mg) {
    dXSARGS;
    DCK_USAGE(2, "sv, nv");
    Vesk_sv_setnv_mg(ST(0), SvNV(ST(1)));
    XSRETURN_EMPTY;
}

DCK_XS(sv_setpv_mg) {
    dXSARGS;
    DCK_USAGE(2, "sv, pv");
    Vesk_sv_setpv_mg(ST(0), SvPV_nolen(ST(1)));
    XSRETURN_EMPTY;
}

DCK_XS(sv_setpvn_mg) {
    dXSARGS;
    DCK_USAGE(2, "sv, sv2");
    STRLEN len;
    const char* const str = SvPV(ST(1), len);
    Vesk_sv_setpvn_mg(ST(0), str, len);
    XSRETURN_EMPTY;
}

DCK_XS(sv_setsv_mg) {
    dXSARGS;
    DCK_USAGE(2, "sv, sv2");
    Vesk_sv_setsv_mg(ST(0), ST(1));
    XSRETURN_EMPTY;
}

DCK_XS(sv_setuv_mg) {
    dXSARGS;
    DCK_USAGE(2, "sv, uv");
    Vesk_sv_setuv_mg(ST(0), SvUV(ST(1)));
    XSRETURN_EMPTY;
}

DCK_XS(sv_usepvn_mg) {
    dXSARGS;
    DCK_USAGE(2, "sv, sv2");
    STRLEN len;
    const char* const str = SvPV(ST(1), len);
    // Vesk_sv_usepvn_flags takes the buffer over instead of copying it. It must therefore come
    // from the interpreter's allocator, must not be freed here, and cannot be the buffer of ST(1),
    // which still has its owner. The extra byte carries the closing NUL.
    char* const copy = (char*)Vesk_safesysmalloc(len + 1);
    std::memcpy(copy, str, len + 1);
    Vesk_sv_usepvn_flags(ST(0), copy, len, SV_OPT_SMAGIC);
    XSRETURN_EMPTY;
}

DCK_XS(SvVSTRING_mg) {
    dXSARGS;
    DCK_USAGE(1, "sv");
    EXT_RETURN_IV(SvVSTRING_mg(ST(0)) != nullptr);
}

DCK_XS(sv_magic_portable) {
    dXSARGS;
    DCK_USAGE(1, "sv");
    static const char foo[] = "foo";
    SV* const sv = ST(0);
    // A length of 0 makes the magic keep the pointer itself and not a copy of the text. That is
    // what the address comparison below relies on, and why `foo` is static.
    Vesk_sv_magic(sv, nullptr, '~', foo, 0);
    const MAGIC* const mg = Vesk_mg_find(sv, '~');
    // Compared before the magic is removed, because `mg` points into a record that Vesk_sv_unmagic
    // frees.
    const bool same = mg && mg->mg_ptr == foo;
    Vesk_sv_unmagic(sv, '~');
    EXT_RETURN_IV(same);
}

DCK_XS(checkmem) {
    dXSARGS;
    DCK_USAGE(0, "");
    static const char zeros[6] = {0};
    // Counts four checks: the copied text, the cleared block, the block filled with 0xEF, which
    // must differ from zeros, and the block Newxz hands out already cleared. The U16 block is only
    // allocated and freed and adds nothing.
    IV passed = 0;
    char* p = (char*)Vesk_safesysmalloc(6);
    std::memcpy(p, "Hello", 6);
    passed += std::memcmp(p, "Hello", 6) == 0;
    std::memset(p, 0, 6);
    passed += std::memcmp(p, zeros, 6) == 0;
    std::memset(p, 0xEF, 6);
    passed += std::memcmp(p, zeros, 6) != 0;
    Safefree(p);
    Newxz(p, 6, char);
    passed += std::memcmp(p, zeros, 6) == 0;
    Safefree(p);
    U16* units;
    Newx(units, 3, U16);
    Safefree(units);
    EXT_RETURN_IV(passed);
}

DCK_XS(ptrtests) {
    dXSARGS;
    DCK_USAGE(0, "");
    int local = 0;
    int* const p = &local;
    // Each conversion that keeps the pointer non-null sets a bit of its own, so full success is 1
    // + 2 + 4 + 8 + 16 + 32 = 63 and a lower sum tells which one failed: 47 lacks the 16 of the NV
    // cast.
    IV sum = 0;
    sum += (uintptr_t)p != 0 ? 1 : 0;
    sum += (unsigned long)p != 0 ? 2 : 0;
    sum += (UV)(uintptr_t)p != 0 ? 4 : 0;
    sum += (IV)(intptr_t)p != 0 ? 8 : 0;
    sum += (NV)(uintptr_t)p != 0.0 ? 16 : 0;
    // std::greater gives a total order over pointers, which the built-in operator does not promise
    // for unrelated ones.
    sum += std::greater<const void*>()(p, nullptr) ? 32 : 0;
    EXT_RETURN_IV(sum);
}

DCK_XS(newRV_inc_REFCNT) {
    dXSARGS;
    DCK_USAGE(0, "");
    SV* const sv = Vesk_newSViv(42);
    SV* const rv = Vesk_newRV(sv);
    // Vesk_newRV has raised the count to 2. Dropping the reference held here leaves the one owned
    // by `rv`, so the answer is 1, and releasing `rv` later frees the integer too.
    SvREFCNT_dec(sv);
    const U32 count = SvREFCNT(sv);
    Vesk_sv_2mortal(rv);
    EXT_RETURN_UV(count);
}

DCK_XS(newRV_noinc_REFCNT) {
    dXSARGS;
    DCK_USAGE(0, "");
    SV* const sv = Vesk_newSViv(42);
    // Takes over the creator's reference instead of adding one, so the count is 1 without a
    // decrement. A decrement here would free the value while `rv` still points to it.
    SV* const rv = Vesk_newRV_noinc(sv);
    const U32 count = SvREFCNT(sv);
    Vesk_sv_2mortal(rv);
    EXT_RETURN_UV(count);
}

DCK_XS(newSV_type) {
    dXSARGS;
    DCK_USAGE(0, "");
    static const svtype types[] = { SVt_NULL, SVt_PVIV, SVt_PVHV, SVt_PVAV };
    IV same = 0;
    // Each of the four types that comes back as asked adds one, so the expected answer is 4.
    for (svtype t : types) {
        SV* const sv = Vesk_newSV_type(t);
        same += SvTYPE(sv) == t;
        SvREFCNT_dec(sv);
    }
    EXT_RETURN_IV(same);
}

/* The five strings of the newSVpvn tests, null pointers among them. */
struct pvn_case { const char* pv; STRLEN len; };
// In order these give "test", "te", an empty string and two undefined values: a null pointer means
// undef whatever length stands beside it, while a real pointer with length 0 gives a defined empty
// string.
static const pvn_case S_pvn_cases[] = {
    { "test", 4 }, { "test", 2 }, { "test", 0 }, { nullptr, 2 }, { nullptr, 0 },
};

DCK_XS(newSVpvn) {
    dXSARGS;
    DCK_USAGE(0, "");
    sp = mark;
    for (const pvn_case& c : S_pvn_cases)
        mXPUSHs(Vesk_newSVpvn(c.pv, c.len));
    DCK_PUTBACK_RETURN;
}

DCK_XS(newSVpvn_flags) {
    dXSARGS;
    DCK_USAGE(0, "");
    sp = mark;
    // SVs_TEMP makes the new value mortal already, so the plain XPUSHs is used. The m form would
    // mark it a second time, and it would be released twice.
    for (const pvn_case& c : S_pvn_cases)
        XPUSHs(Vesk_newSVpvn_flags(c.pv, c.len, SVs_TEMP));
    DCK_PUTBACK_RETURN;
}

DCK_XS(newSVpvn_utf8) {
    dXSARGS;
    DCK_USAGE(0, "");
    ST(0) = Vesk_newSVpvn_flags("test", 4, SVs_TEMP | SVf_UTF8);
    XSRETURN(1);
}

DCK_XS(newSVpvs) {
    dXSARGS;
    DCK_USAGE(0, "");
    ST(0) = Vesk_sv_2mortal(newSVpvs("newSVpvs"));
    XSRETURN(1);
}

DCK_XS(newSVpvs_flags) {
    dXSARGS;
    DCK_USAGE(0, "");
    ST(0) = newSVpvs_flags("newSVpvs_flags", SVs_TEMP);
    XSRETURN(1);
}

DCK_XS(sv_catpvs) {
    dXSARGS;
    DCK_USAGE(1, "sv");
    sv_catpvs(ST(0), "sv_catpvs");
    XSRETURN_EMPTY;
}

DCK_XS(sv_setpvs) {
    dXSARGS;
    DCK_USAGE(1, "sv");
    sv_setpvs(ST(0), "sv_setpvs");
    XSRETURN_EMPTY;
}

/* The interpreter's seeded one-at-a-time hash, computed here on its own
 * (not through the interpreter's) so that the check means something. */
static U32 S_oaat_hash(const char* s, STRLEN len) {
    // The seed is cut to 32 bits, and the sums and shifts wrap at 32 bits as unsigned arithmetic
    // does. The steps have to match the interpreter's one for one, or the hash comparisons in
    // S_shared_checks fail.
    U32 h = (U32)VK_hash_seed;
    for (STRLEN i = 0; i < len; i++) {
        // The cast makes a byte above 0x7F add 128 to 255; where plain char is signed it would
        // otherwise add a negative number and change the hash.
        h += (U8)s[i];
        h += h << 10;
        h ^= h >> 6;
    }
    h += h << 3;
    h ^= h >> 11;
    h += h << 15;
    return h;
}

/* The checks on one shared-key value: its text, its length and the hash
 * kept in the key record its buffer belongs to. */
static IV S_shared_checks(SV* sv, const char* want, STRLEN len, U32 hash) {
    const char* const pv = SvPOK(sv) ? SvPVX(sv) : Vesk_sv_2pv_flags(sv, nullptr, SV_OPT_FETCH);
    // The text of a shared key lies inside its key record, HEK_BASESIZE bytes from the start, so
    // stepping back that far finds the record. This holds only for values made by
    // Vesk_newSVpvn_share; any other buffer has no such header.
    const HEK* const hek = (const HEK*)(SvPVX_const(sv) - HEK_BASESIZE);
    IV passed = std::strcmp(pv, want) == 0;
    passed += SvCUR(sv) == len;
    passed += HEK_HASH(hek) == hash;
    // The function uses up the reference it is given, so callers can pass a new value straight in.
    // The record is read above, while the value still keeps it alive.
    SvREFCNT_dec(sv);
    return passed;
}

DCK_XS(newSVpvn_share) {
    dXSARGS;
    DCK_USAGE(0, "");
    // Hash 0 asks the interpreter to compute the hash itself, which is then compared with
    // S_oaat_hash.
    IV passed = S_shared_checks(Vesk_newSVpvn_share("wuk", 3, 0), "wuk", 3, S_oaat_hash("wuk", 3));
    const U32 hash = S_oaat_hash("foobar", 6);
    // A negative length marks the key as UTF-8, and its size counts as the length, here 6. This
    // time the hash is supplied, and the record must keep it. Three checks for each value make 6
    // the full answer.
    passed += S_shared_checks(Vesk_newSVpvn_share("foobar", -6, hash), "foobar", 6, hash);
    EXT_RETURN_IV(passed);
}

DCK_XS(TestSvUV_set) {
    dXSARGS;
    DCK_USAGE(2, "sv, val");
    SV* const sv = ST(0);
    const UV val = SvUV(ST(1));
    // Tested after `val` has been read, since reading it can run get-magic that alters `sv`.
    if (!S_has_iv_slot(sv))
        S_refuse(cv, "sv", "a modifiable value with an integer slot");
    // Stores into the slot alone and leaves the value's flags as they are.
    SvUV_set(sv, val);
    EXT_RETURN_IV(SvUVX(sv) == val ? 42 : -1);
}

DCK_XS(SvREFCNT) {
    dXSARGS;
    DCK_USAGE(0, "");
    SV* const sv = Vesk_newSV(0);
    // Fourteen answers follow, 1 where the check holds. The count climbs from 1 to 9 through eight
    // increments. The forms that return the value are also checked for returning the same pointer;
    // the void forms can be checked by the count only.
    sp = mark;
    mXPUSHi(SvREFCNT(sv) == 1);
    mXPUSHi(SvREFCNT_inc(sv) == sv);
    mXPUSHi(SvREFCNT(sv) == 2);
    mXPUSHi(SvREFCNT_inc_simple(sv) == sv);
    mXPUSHi(SvREFCNT(sv) == 3);
    mXPUSHi(SvREFCNT_inc_NN(sv) == sv);
    mXPUSHi(SvREFCNT(sv) == 4);
    mXPUSHi(SvREFCNT_inc_simple_NN(sv) == sv);
    mXPUSHi(SvREFCNT(sv) == 5);
    SvREFCNT_inc_void(sv);
    mXPUSHi(SvREFCNT(sv) == 6);
    SvREFCNT_inc_simple_void(sv);
    mXPUSHi(SvREFCNT(sv) == 7);
    SvREFCNT_inc_void_NN(sv);
    mXPUSHi(SvREFCNT(sv) == 8);
    SvREFCNT_inc_simple_void_NN(sv);
    mXPUSHi(SvREFCNT(sv) == 9);
    // Stops at 1 so that the value is still alive for the check that follows; the decrement after
    // that check frees it.
    while (SvREFCNT(sv) > 1)
        SvREFCNT_dec(sv);
    mXPUSHi(SvREFCNT(sv) == 1);
    SvREFCNT_dec(sv);
    DCK_PUTBACK_RETURN;
}

DCK_XS(sv_setuv) {
    dXSARGS;
    DCK_USAGE(1, "uv");
    // Starts out as the signed integer 1, so the test shows that Vesk_sv_setuv replaces an
    // existing number.
    SV* const sv = Vesk_newSViv(1);
    Vesk_sv_setuv(sv, SvUV(ST(0)));
    ST(0) = Vesk_sv_2mortal(sv);
    XSRETURN(1);
}

DCK_XS(newSVuv) {
    dXSARGS;
    DCK_USAGE(1, "uv");
    ST(0) = Vesk_sv_2mortal(Vesk_newSVuv(SvUV(ST(0))));
    XSRETURN(1);
}

DCK_XS(sv_2uv) {
    dXSARGS;
    DCK_USAGE(1, "sv");
    EXT_RETURN_UV(Vesk_sv_2uv_flags(ST(0), SV_OPT_GMAGIC));
}

DCK_XS(SvUVx) {
    dXSARGS;
    DCK_USAGE(1, "sv");
    EXT_RETURN_UV(SvUVx(ST(0)));
}

/* ====================================================================== */
/* String access and formatting                                           */
/* ====================================================================== */
DCK_XS(TestSvPVX_const) {
    dXSARGS;
    DCK_USAGE(1, "sv");
    // SvPVX_const reads the buffer pointer without converting anything, so a value that holds no
    // string, such as a plain integer, has to be refused before the comparison.
    if (!SvPOKp(ST(0)))
        S_refuse(cv, "sv", "a string");
    EXT_RETURN_IV(std::strcmp(SvPVX_const(ST(0)), TEST_STRING) == 0 ? 43 : -1);
}

DCK_XS(TestSvPVX_mutable) {
    dXSARGS;
    DCK_USAGE(1, "sv");
    if (!SvPOKp(ST(0)))
        S_refuse(cv, "sv", "a string");
    EXT_RETURN_IV(std::strcmp(SvPVX_mutable(ST(0)), TEST_STRING) == 0 ? 44 : -1);
}

DCK_XS(SvPVbyte) {
    dXSARGS;
    DCK_USAGE(1, "sv");
    STRLEN len;
    const char* const pv = SvPVbyte(ST(0), len);
    // The length, 3 for the test string, is compared first, so memcmp is not asked to look at more
    // bytes than either string has. The answer is 3 on a match and -1 otherwise.
    const bool same = len == sizeof TEST_STRING - 1 && std::memcmp(pv, TEST_STRING, len) == 0;
    EXT_RETURN_IV(same ? (IV)len : -1);
}

/* The answers of the string-fetch family: the length plus k (or k alone,
 * for the forms without a length) when the string is the test string. */
static IV S_fetched(const char* pv, STRLEN len, IV k) {
    // With k = 40, "wuk" gives 3 + 40 = 43, while "hello" gives just its length, 5.
    return (IV)len + (std::strcmp(pv, TEST_STRING) == 0 ? k : 0);
}
static IV S_fetched_nolen(const char* pv, IV k) {
    return std::strcmp(pv, TEST_STRING) == 0 ? k : 0;
}
// The string is fetched in a statement of its own so that `len` is set before S_fetched receives
// it. The variadic part carries its own leading comma: the empty argument in `42, , SV_OPT_GMAGIC`
// turns the call into name(sv, len, SV_OPT_GMAGIC), and without it the call ends at `len`.
#define DCK_FETCH(name, k, ...) DCK_XS(name) {                             \
        dXSARGS;                                                           \
        DCK_USAGE(1, "sv");                                                \
        SV* const sv = ST(0);                                              \
        STRLEN len;                                                        \
        const char* const pv = name(sv, len __VA_ARGS__);                  \
        EXT_RETURN_IV(S_fetched(pv, len, k));                              \
    }
#define DCK_FETCH_NOLEN(name, k, ...) DCK_XS(name) {                       \
        dXSARGS;                                                           \
        DCK_USAGE(1, "sv");                                                \
        SV* const sv = ST(0);                                              \
        EXT_RETURN_IV(S_fetched_nolen(name(sv __VA_ARGS__), k));           \
    }
// The k values are chosen so that the test string gives 42 to 60 from top to bottom, a different
// answer for each form: SvPV_nolen 42, SvPV_const 40 + 3 = 43, down to SvPV_nomg_const_nolen at
// 60. A form with a length needs a k three below its answer.
DCK_FETCH_NOLEN(SvPV_nolen, 42)
DCK_FETCH(SvPV_const, 40)
DCK_FETCH(SvPV_mutable, 41)
DCK_FETCH(SvPV_flags, 42, , SV_OPT_GMAGIC)
DCK_FETCH(SvPV_flags_const, 43, , SV_OPT_GMAGIC)
DCK_FETCH_NOLEN(SvPV_flags_const_nolen, 47, , SV_OPT_GMAGIC)
DCK_FETCH(SvPV_flags_mutable, 45, , SV_OPT_GMAGIC)
DCK_FETCH(SvPV_force, 46)
DCK_FETCH_NOLEN(SvPV_force_nolen, 50)
DCK_FETCH(SvPV_force_mutable, 48)
DCK_FETCH(SvPV_force_nomg, 49)
DCK_FETCH_NOLEN(SvPV_force_nomg_nolen, 53)
DCK_FETCH(SvPV_force_flags, 51, , SV_OPT_GMAGIC)
DCK_FETCH_NOLEN(SvPV_force_flags_nolen, 55, , SV_OPT_GMAGIC)
DCK_FETCH(SvPV_force_flags_mutable, 53, , SV_OPT_GMAGIC)
DCK_FETCH_NOLEN(SvPV_nolen_const, 57)
DCK_FETCH(SvPV_nomg, 55)
DCK_FETCH(SvPV_nomg_const, 56)
DCK_FETCH_NOLEN(SvPV_nomg_const_nolen, 60)

DCK_XS(SvPV_renew) {
    dXSARGS;
    DCK_USAGE(3, "sv, nlen, insv");
    SV* const sv = ST(0);
    const IV nlen = SvIV(ST(1));
    STRLEN len;
    /* a copy: insv may be sv itself, whose buffer moves */
    SV* const in = Vesk_sv_2mortal(Vesk_newSVsv(ST(2)));
    const char* const str = SvPV_const(in, len);
    if (!S_owns_string(sv))
        S_refuse(cv, "sv", "a modifiable string with a buffer of its own");
    // The sign is tested first, because a negative number cast to STRLEN becomes huge and would
    // pass the second test. For "wuk" the least accepted size is 4, which leaves room for the
    // closing NUL.
    if (nlen < 0 || (STRLEN)nlen < len + 1)
        S_refuse(cv, "nlen", "at least the length of insv plus one");
    // The arguments are no longer needed in their slots. The results are `sv` itself, its
    // allocated size before the change and its allocated size after it.
    sp = mark;
    XPUSHs(sv);
    mXPUSHi((IV)SvLEN(sv));
    SvPV_renew(sv, (STRLEN)nlen);
    // Copies the closing NUL as well. The pointer is fetched anew through SvPVX because the
    // reallocation may have moved the buffer.
    std::memcpy(SvPVX(sv), str, len + 1);
    // The reallocation changes only the room, so the string length has to be set by hand;
    // otherwise the old one would go on describing the new text.
    SvCUR_set(sv, len);
    mXPUSHi((IV)SvLEN(sv));
    DCK_PUTBACK_RETURN;
}

/* The va_list forms, reached through variadic routines of this unit. */
static SV* S_test_vnewSVpvf(const char* pat, ...) {
    // The caller receives the only reference to the new value and has to release it or make it
    // mortal, as vnewSVpvf does.
    va_list args;
    va_start(args, pat);
    SV* const sv = Vesk_vnewSVpvf(pat, &args);
    va_end(args);
    return sv;
}

static void S_test_sv_vcatpvf(SV* sv, const char* pat, ...) {
    va_list args;
    va_start(args, pat);
    Vesk_sv_vcatpvf(sv, pat, &args);
    va_end(args);
}

static void S_test_sv_vsetpvf(SV* sv, const char* pat, ...) {
    va_list args;
    va_start(args, pat);
    Vesk_sv_vsetpvf(sv, pat, &args);
    va_end(args);
}

DCK_XS(vnewSVpvf) {
    dXSARGS;
    DCK_USAGE(0, "");
    ST(0) = Vesk_sv_2mortal(S_test_vnewSVpvf("%s-%d", "Vesk", 42));
    XSRETURN(1);
}

DCK_XS(sv_vcatpvf) {
    dXSARGS;
    DCK_USAGE(1, "sv");
    // Works on a copy, so the script's variable stays as it was: "foo" comes back as "fooVesk-42".
    // sv_vsetpvf below replaces the text and returns "Vesk-42".
    SV* const sv = Vesk_sv_2mortal(Vesk_newSVsv(ST(0)));
    S_test_sv_vcatpvf(sv, "%s-%d", "Vesk", 42);
    ST(0) = sv;
    XSRETURN(1);
}

DCK_XS(sv_vsetpvf) {
    dXSARGS;
    DCK_USAGE(1, "sv");
    SV* const sv = Vesk_sv_2mortal(Vesk_newSVsv(ST(0)));
    S_test_sv_vsetpvf(sv, "%s-%d", "Vesk", 42);
    ST(0) = sv;
    XSRETURN(1);
}

// Unlike the two tests above, this changes the script's own value and returns nothing, so the
// effect is seen in the variable and through its set-magic.
#define DCK_PVF_MG(name, fn, text, n) DCK_XS(name) {                       \
        dXSARGS;                                                           \
        DCK_USAGE(1, "sv");                                                \
        fn(ST(0), "%s-%d", text, n);                                       \
        XSRETURN_EMPTY;                                                    \
    }
// One empty variable passed through the three appending forms in this order ends as
// "Vesk-42-Vesk-43-Vesk-44". The setting forms replace the text each time, with "wuk-42", "foo-43"
// and "bar-44".
DCK_PVF_MG(sv_catpvf_mg, Vesk_sv_catpvf_mg, "Vesk", 42)
DCK_PVF_MG(Vesk_sv_catpvf_mg, Vesk_sv_catpvf_mg, "-Vesk", 43)
DCK_PVF_MG(sv_catpvf_mg_nocontext, Vesk_sv_catpvf_mg, "-Vesk", 44)
DCK_PVF_MG(sv_setpvf_mg, Vesk_sv_setpvf_mg, "wuk", 42)
DCK_PVF_MG(Vesk_sv_setpvf_mg, Vesk_sv_setpvf_mg, "foo", 43)
DCK_PVF_MG(sv_setpvf_mg_nocontext, Vesk_sv_setpvf_mg, "bar", 44)

DCK_XS(SVf) {
    dXSARGS;
    DCK_USAGE(1, "x");
    ST(0) = Vesk_sv_2mortal(Vesk_newSVpvf("[%" SVf "]", (void*)ST(0)));
    XSRETURN(1);
}

/* The buffer of the bounded formatting tests. */
static constexpr size_t FORMAT_BUFFER_SIZE = 128;

DCK_XS(my_snprintf) {
    dXSARGS;
    DCK_USAGE(0, "");
    char buf[FORMAT_BUFFER_SIZE];
    // Yields "foobar42" and the length 8, which does not count the closing NUL.
    const int len = Vesk_my_snprintf(buf, sizeof buf, "foo%s%d", "bar", 42);
    sp = mark;
    EXTEND(sp, 2);
    mPUSHi(len);
    mPUSHs(Vesk_newSVpv(buf, 0));
    DCK_PUTBACK_RETURN;
}

DCK_XS(my_sprintf) {
    dXSARGS;
    DCK_USAGE(0, "");
    char buf[FORMAT_BUFFER_SIZE];
    const int len = std::sprintf(buf, "foo%s%d", "bar", 42);
    sp = mark;
    EXTEND(sp, 2);
    mPUSHi(len);
    mPUSHs(Vesk_newSVpv(buf, 0));
    DCK_PUTBACK_RETURN;
}

DCK_XS(my_strlfunc) {
    dXSARGS;
    DCK_USAGE(0, "");
    // Room for seven characters and the NUL, small enough that three of the six steps are cut
    // short.
    char buf[8];
    sp = mark;
    // Captures by reference, since the pushes must move the function's own `sp` and the text must
    // be read after each call has changed `buf`.
    const auto step = [&](size_t result) {
        mXPUSHi((IV)result);
        mXPUSHs(Vesk_newSVpv(buf, 0));
    };
    // The routines return the length they tried to make, not the one they stored. The pairs are 3
    // "foo", 6 "foobar", 9 "foobarb", 10 "1234567", 4 "1234" and 4 + 12 = 16 "1234567".
    step(Vesk_my_strlcpy(buf, "foo", sizeof buf));
    step(Vesk_my_strlcat(buf, "bar", sizeof buf));
    step(Vesk_my_strlcat(buf, "baz", sizeof buf));
    step(Vesk_my_strlcpy(buf, "1234567890", sizeof buf));
    step(Vesk_my_strlcpy(buf, "1234", sizeof buf));
    step(Vesk_my_strlcat(buf, "567890123456", sizeof buf));
    DCK_PUTBACK_RETURN;
}

DCK_XS(pv_escape_can_unicode) {
    dXSARGS;
    DCK_USAGE(0, "");
    XSRETURN_YES;
}

/* Options of the escape routines. */
static constexpr U32 PV_PRETTY_ELLIPSES = 0x002;
static constexpr U32 PV_PRETTY_LTGT = 0x004;
static constexpr U32 PV_ESCAPE_UNI_DETECT = 0x200;

// `count` is the number of bytes to read from `str` and `max` the limit on the output; null
// `start` and `end` mean that no extra text is wrapped around the result.
struct pretty_case {
    const char* str; STRLEN count; STRLEN max;
    const char* start; const char* end; U32 flags;
};
// Counts are in bytes: the third string has 10 characters but two of them take two bytes, hence
// 12. A changed literal needs its count changed too.
static const pretty_case S_pretty_cases[] = {
    { "foobarbaz", 9, 40, nullptr, nullptr, 0 },
    { "pv_p\retty\n", 10, 40, "left", "right", PV_PRETTY_LTGT },
    { "N\xc3\xbd Batter\xc3\xad", 12, 20, nullptr, nullptr, PV_ESCAPE_UNI_DETECT },
    { "\xc3\x81g\xc3\xa6tis Byrjun", 15, 18, nullptr, nullptr,
      PV_ESCAPE_UNI_DETECT | PV_PRETTY_ELLIPSES },
};

DCK_XS(pv_pretty) {
    dXSARGS;
    DCK_USAGE(0, "");
    // Two results for each of the four cases. Both this 8 and the one in XSRETURN have to follow
    // the size of the table.
    XS_EXTEND(8);
    I32 i = 0;
    for (const pretty_case& c : S_pretty_cases) {
        SV* const dsv = ST(i) = Vesk_sv_newmortal();
        const char* const text = Vesk_pv_pretty(dsv, c.str, c.count, c.max, c.start, c.end, c.flags);
        // The routine fills `dsv` and also returns a text pointer; returning both lets the script
        // see that they agree.
        ST(i + 1) = Vesk_sv_2mortal(Vesk_newSVpv(text, 0));
        i += 2;
    }
    XSRETURN(8);
}

DCK_XS(pv_display) {
    dXSARGS;
    DCK_USAGE(0, "");
    XS_EXTEND(4);
    ST(0) = Vesk_sv_newmortal();
    // Needs ST(0) to be filled by the line above, as the routine writes into it. The numbers are
    // the string length, 9 with the embedded NUL, the buffer size, 10 with the closing one, and
    // the display limit.
    ST(1) = Vesk_sv_2mortal(Vesk_newSVpv(Vesk_pv_display(ST(0), "foob\0rbaz", 9, 10, 20), 0));
    ST(2) = Vesk_sv_newmortal();
    ST(3) = Vesk_sv_2mortal(Vesk_newSVpv(Vesk_pv_display(ST(2), "pv_display", 10, 11, 5), 0));
    XSRETURN(4);
}

/* ====================================================================== */
/* Symbol tables, numeric parsing, interpreter variables                  */
/* ====================================================================== */
DCK_XS(CopSTASHPV) { dXSARGS; DCK_USAGE(0, ""); EXT_RETURN_PV(CopSTASHPV(VK_curcop)); }
DCK_XS(CopFILE)    { dXSARGS; DCK_USAGE(0, ""); EXT_RETURN_PV(CopFILE(VK_curcop)); }

DCK_XS(grok_number) {
    dXSARGS;
    DCK_USAGE(1, "string");
    STRLEN len;
    const char* const pv = SvPV(ST(0), len);
    UV value = 0;
    // Zero means that the text is not a number, and the script gets undef. The return value also
    // carries the sign, which is not used here, so "-42" answers 42.
    if (!Vesk_grok_number(pv, len, &value))
        XSRETURN_UNDEF;
    EXT_RETURN_UV(value);
}

typedef UV (*grok_base_fn)(const char* start, STRLEN* len_p, I32* flags, NV* result);
/* A base-2, -8 or -16 parse with no options asked for. */
static UV S_grok_base(SV* sv, grok_base_fn grok) {
    STRLEN len;
    const char* const pv = SvPV(sv, len);
    I32 flags = 0;
    // `len` and `flags` are passed by address because the parser reports back through them; both
    // reports are dropped, and only the number is returned.
    return grok(pv, &len, &flags, nullptr);
}
// The text "10" gives 2 through grok_bin, 16 through grok_hex and 8 through grok_oct.
#define DCK_GROK(name, fn) DCK_XS(name) {                                  \
        dXSARGS;                                                           \
        DCK_USAGE(1, "string");                                            \
        EXT_RETURN_UV(S_grok_base(ST(0), fn));                             \
    }
DCK_GROK(grok_bin, Vesk_grok_bin)
DCK_GROK(grok_hex, Vesk_grok_hex)
DCK_GROK(grok_oct, Vesk_grok_oct)
DCK_GROK(Vesk_grok_bin, Vesk_grok_bin)
DCK_GROK(Vesk_grok_hex, Vesk_grok_hex)
DCK_GROK(Vesk_grok_oct, Vesk_grok_oct)

DCK_XS(Vesk_grok_number) {
    // Forwards before touching the stack: the called function's dXSARGS takes the mark off, and
    // that may happen only once for a call.
    XS_Dazav__CompatKit_grok_number(cv);
}

static GV* S_gv_test(void) {
    static const char name[] = "Dazav::CompatKit::GvTest";
    // GVFETCH_ADDMULTI creates the glob on first use, so the tests that call this need no
    // preparation in the script. The length leaves out the closing NUL.
    return Vesk_gv_fetchpvn_flags(name, sizeof name - 1, GVFETCH_ADDMULTI, SVt_PVGV);
}

DCK_XS(GvSVn) {
    dXSARGS;
    DCK_USAGE(0, "");
    GV* const gv = S_gv_test();
    EXT_RETURN_IV(GvSVn(gv) != nullptr);
}

DCK_XS(isGV_with_GP) {
    dXSARGS;
    DCK_USAGE(0, "");
    GV* const gv = S_gv_test();
    // Answers 2 when both halves hold: the glob has a body, and the undef constant is not a glob.
    EXT_RETURN_IV((isGV_with_GP(gv) ? 1 : 0) + (SvTYPE(&VK_sv_undef) != SVt_PVGV ? 1 : 0));
}

static HV* S_hash_arg(CV* cv, SV* sv) {
    // SvROK goes first because SvRV means something only for a reference. The hash returned is
    // borrowed from the argument, with no count added for the caller.
    if (!SvROK(sv) || SvTYPE(SvRV(sv)) != SVt_PVHV)
        S_refuse(cv, "hv", "a hash reference");
    return (HV*)SvRV(sv);
}

DCK_XS(HvNAME_get) {
    dXSARGS;
    DCK_USAGE(1, "hv");
    EXT_RETURN_PV(HvNAME_get(S_hash_arg(cv, ST(0))));
}

DCK_XS(HvNAMELEN_get) {
    dXSARGS;
    DCK_USAGE(1, "hv");
    EXT_RETURN_IV(HvNAMELEN_get(S_hash_arg(cv, ST(0))));
}

DCK_XS(gv_stashpvn) {
    dXSARGS;
    DCK_USAGE(2, "name, create");
    const char* const name = SvPV_nolen(ST(0));
    // With `create` 0 this only looks, so an unknown package answers 0. A nonzero value can bring
    // the package into being as a side effect.
    EXT_RETURN_IV(Vesk_gv_stashpvn(name, (U32)std::strlen(name), S_i32(ST(1))) != nullptr);
}

#define DCK_GET(name, fn) DCK_XS(name) {                                   \
        dXSARGS;                                                           \
        DCK_USAGE(2, "name, create");                                      \
        EXT_RETURN_IV(fn(SvPV_nolen(ST(0)), S_i32(ST(1))) != nullptr);     \
    }
DCK_GET(get_sv, Vesk_get_sv)
DCK_GET(get_av, Vesk_get_av)
DCK_GET(get_hv, Vesk_get_hv)
DCK_GET(get_cv, Vesk_get_cv)

/* A new mortal reference to a glob or stash; undef when there is none. */
static SV* S_ref_or_undef(SV* sv) {
    // Vesk_newRV adds a count of its own, so the symbol table keeps its reference when the mortal
    // is released. The undef constant is shared and is not made mortal.
    return sv ? Vesk_sv_2mortal(Vesk_newRV(sv)) : &VK_sv_undef;
}

DCK_XS(gv_fetchpvn_flags) {
    dXSARGS;
    DCK_USAGE(0, "");
    static const char name[] = "Dazav::CompatKit::VERSION";
    ST(0) = S_ref_or_undef((SV*)Vesk_gv_fetchpvn_flags(name, sizeof name - 1, 0, SVt_PV));
    XSRETURN(1);
}

DCK_XS(gv_fetchpvs) {
    dXSARGS;
    DCK_USAGE(0, "");
    ST(0) = S_ref_or_undef((SV*)gv_fetchpvs("Dazav::CompatKit::VERSION", 0, SVt_PV));
    XSRETURN(1);
}

DCK_XS(gv_stashpvs) {
    dXSARGS;
    DCK_USAGE(0, "");
    ST(0) = S_ref_or_undef((SV*)gv_stashpvs("Dazav::CompatKit", 0));
    XSRETURN(1);
}

DCK_XS(call_newCONSTSUB_1) { dXSARGS; DCK_USAGE(0, ""); dck_newCONSTSUB_1(); XSRETURN_EMPTY; }
DCK_XS(call_newCONSTSUB_2) { dXSARGS; DCK_USAGE(0, ""); dck_newCONSTSUB_2(); XSRETURN_EMPTY; }
DCK_XS(call_newCONSTSUB_3) { dXSARGS; DCK_USAGE(0, ""); dck_newCONSTSUB_3(); XSRETURN_EMPTY; }

DCK_XS(hv_fetchs) {
    dXSARGS;
    DCK_USAGE(1, "hv");
    // The 0 asks for a plain fetch: a missing key gives a null pointer and is not added to the
    // hash.
    SV** const slot = hv_fetchs(S_hash_arg(cv, ST(0)), "hv_fetchs", 0);
    XS_EXTEND(1);
    ST(0) = Vesk_sv_mortalcopy(slot ? *slot : &VK_sv_undef);
    XSRETURN(1);
}

DCK_XS(hv_stores) {
    dXSARGS;
    DCK_USAGE(2, "hv, sv");
    HV* const hv = S_hash_arg(cv, ST(0));
    SV* const sv = ST(1);
    // The hash takes over one reference, so one is added for it. It then holds the argument itself
    // and not a copy, and a later change to the script's variable shows in the hash.
    SvREFCNT_inc_simple_void_NN(sv);
    (void)hv_stores(hv, "hv_stores", sv);
    XSRETURN_EMPTY;
}

DCK_XS(TestSvSTASH_set) {
    dXSARGS;
    DCK_USAGE(2, "sv, name");
    /* the name first: its get-magic may run script code */
    const char* const name = SvPV_nolen(ST(1));
    if (!SvROK(ST(0)) || !SvOBJECT(SvRV(ST(0))))
        S_refuse(cv, "sv", "a reference to an object");
    SV* const obj = SvRV(ST(0));
    SvREFCNT_dec(SvSTASH(obj));
    // The lookup does not create packages, so an unknown name gives null and the object is left
    // without a stash. VK_Sv serves as a scratch variable, and whatever it held is overwritten.
    VK_Sv = (SV*)Vesk_gv_stashpv(name, 0);
    // An object owns a count on its stash. The old stash gave its count up above, and the new one
    // gains one here, so the totals stay balanced.
    SvSTASH_set(obj, (HV*)(VK_Sv ? SvREFCNT_inc(VK_Sv) : nullptr));
    XSRETURN_EMPTY;
}

DCK_XS(compare_VK_signals) {
    dXSARGS;
    DCK_USAGE(0, "");
    const I32 first = dck_signals_1();
    EXT_RETURN_IV(first == dck_signals_2() && first == dck_signals_3());
}

#define DCK_IMMORTAL(name) DCK_XS(name) {                                  \
        dXSARGS;                                                           \
        DCK_USAGE(0, "");                                                  \
        ST(0) = Vesk_sv_2mortal(Vesk_newSVsv(&name));                      \
        XSRETURN(1);                                                       \
    }
DCK_IMMORTAL(VK_sv_undef)
DCK_IMMORTAL(VK_sv_yes)
DCK_IMMORTAL(VK_sv_no)

DCK_XS(VK_na) {
    dXSARGS;
    DCK_USAGE(1, "string");
    // Assigned after the string has been fetched, so the length counted here is the one that
    // stays. It ends at the first NUL byte.
    VK_na = std::strlen(SvPV_nolen(ST(0)));
    EXT_RETURN_IV((I32)VK_na);
}

DCK_XS(VK_Sv) {
    dXSARGS;
    DCK_USAGE(0, "");
    VK_Sv = Vesk_newSVpv(TEST_STRING, 0);
    ST(0) = Vesk_sv_2mortal(VK_Sv);
    XSRETURN(1);
}

/* A new temporary, as the interpreter-variable tests return. */
static void S_return_new(I32 ax, SV* sv) {
    // ST() refers to a variable with the name `ax`, which is why the parameter has to be called
    // that.
    ST(0) = Vesk_sv_2mortal(sv);
    // Points at the one result just stored, as XSRETURN(1) would do in the calling function.
    VK_stack_sp = VK_stack_base + ax;
}

DCK_XS(VK_tokenbuf) {
    dXSARGS;
    DCK_USAGE(0, "");
    // The signed cast gives the same number for a byte above 0x7F whether plain char is signed or
    // not.
    S_return_new(ax, Vesk_newSViv((I8)DCK_PARSER(tokenbuf)[0]));
}

DCK_XS(VK_parser) {
    dXSARGS;
    DCK_USAGE(0, "");
    S_return_new(ax, Vesk_newSViv(VK_parser ? 1 : 0));
}

DCK_XS(VK_hexdigit) {
    dXSARGS;
    DCK_USAGE(0, "");
    S_return_new(ax, Vesk_newSVpv(VK_hexdigit, 0));
}

DCK_XS(VK_hints) {
    dXSARGS;
    DCK_USAGE(0, "");
    S_return_new(ax, Vesk_newSViv((IV)(U32)VK_hints));
}

/* Runs an op body on one string, as the op itself would: the operand on
 * the stack above a mark, the result left in its slot. */
static void S_call_op_body(CV* cv, Vesk_ppaddr_t body) {
    // Takes the mark of the calling XS function, so VK_ppaddr and Vesk_ppaddr_t must not use
    // dXSARGS themselves.
    dXSARGS;
    if (items != 1)
        Vesk_croak_xs_usage(cv, "string");
    SV* const arg = ST(0);
    const char* const str = SvPV_nolen(arg);
    sp = mark;
    PUSHMARK(sp);
    /* The copy keeps the argument's UTF-8 flag: a character string stays
     * one, so that the body changes its characters and not its bytes. */
    XPUSHs(Vesk_newSVpvn_flags(str, std::strlen(str), SVs_TEMP | (SvUTF8(arg) ? SVf_UTF8 : 0)));
    // The op body finds its operand through the interpreter's stack pointer, so the local `sp` has
    // to be written back before the call.
    VK_stack_sp = sp;
    ENTER;
    (void)body();
    LEAVE;
    /* A unary op leaves its mark alone; taking it off again keeps the
     * marks of the enclosing list operators where they were. */
    (void)POPMARK;
    XSRETURN(1);
}

DCK_XS(VK_ppaddr) {
    S_call_op_body(cv, VK_ppaddr[OP_UC]);
}

DCK_XS(Vesk_ppaddr_t) {
    // Goes through a variable of the pointer type under test; "WUK" comes back as "wuk", where
    // VK_ppaddr does the reverse.
    const Vesk_ppaddr_t lc = VK_ppaddr[OP_LC];
    S_call_op_body(cv, lc);
}

/* Reads a parser field, takes its address, writes the value back both
 * ways, and reports whether the address was real. */
#define DCK_TOUCH_FIELD(field) do {                                        \
        auto value = DCK_PARSER(field);                                    \
        auto* where = &DCK_PARSER(field);                                  \
        DCK_PARSER(field) = value;                                         \
        DCK_PARSER(field) = *where;                                        \
        mXPUSHi(S_nonnull(&DCK_PARSER(field)));                            \
    } while (0)

DCK_XS(other_variables) {
    dXSARGS;
    DCK_USAGE(0, "");
    // Only the addresses are taken, so none of these variables is read or changed.
    const void* const variables[] = {
        &VK_defgv, &VK_errgv, &VK_curcop, &VK_curpad, &VK_stack_base, &VK_stack_sp,
        &VK_stack_max, &VK_markstack, &VK_markstack_ptr, &VK_markstack_max, &VK_op,
        &VK_sv_undef, &VK_sv_yes, &VK_sv_no, &VK_hints, &VK_signals, &VK_parser,
        &VK_ppaddr, &VK_hexdigit, &VK_na, &VK_Sv, &VK_top_env, &VK_statusvalue,
        &VK_hash_seed,
    };
    static_assert(sizeof variables / sizeof variables[0] == 24, "twenty-four variables");
    sp = mark;
    // Twenty-four answers for the variables, then one for each of the twelve parser fields below:
    // 36 in all.
    for (const void* v : variables)
        mXPUSHi(v != nullptr);
    DCK_TOUCH_FIELD(expectation);
    DCK_TOUCH_FIELD(pending_line);
    DCK_TOUCH_FIELD(src_handle);
    DCK_TOUCH_FIELD(src_filters);
    DCK_TOUCH_FIELD(src_text);
    DCK_TOUCH_FIELD(bufptr);
    DCK_TOUCH_FIELD(src_end);
    DCK_TOUCH_FIELD(lex_mode);
    DCK_TOUCH_FIELD(quote_text);
    DCK_TOUCH_FIELD(error_total);
    DCK_TOUCH_FIELD(decl_keyword);
    DCK_TOUCH_FIELD(decl_stash);
    DCK_PUTBACK_RETURN;
}

DCK_XS(no_dummy_parser_vars) {
    dXSARGS;
    DCK_USAGE(1, "check");
    EXT_RETURN_IV(dck_no_dummy_parser_vars(S_i32(ST(0))));
}

DCK_XS(dummy_parser_warning) {
    dXSARGS;
    DCK_USAGE(0, "");
    EXT_RETURN_IV(dck_dummy_parser_warning());
}

/* ====================================================================== */
/* Boot                                                                   */
/* ====================================================================== */
#define DCK_ROW(name) { "Dazav::CompatKit::" #name, XS_Dazav__CompatKit_##name, nullptr }

// The script can call only what has a row here. The row of null pointers closes the table and has
// to stay last, because no count is passed to the registration.
static const struct xs_function S_functions[] = {
    DCK_ROW(G_SCALAR), DCK_ROW(G_ARRAY), DCK_ROW(G_DISCARD), DCK_ROW(eval_sv),
    DCK_ROW(eval_pv), DCK_ROW(call_sv), DCK_ROW(call_pv), DCK_ROW(call_argv),
    DCK_ROW(call_method), DCK_ROW(call_sv_G_METHOD), DCK_ROW(load_module),
    DCK_ROW(CopSTASHPV), DCK_ROW(CopFILE),
    DCK_ROW(exception), DCK_ROW(croak_NVgf),
    DCK_ROW(grok_number), DCK_ROW(grok_bin), DCK_ROW(grok_hex), DCK_ROW(grok_oct),
    DCK_ROW(Vesk_grok_number), DCK_ROW(Vesk_grok_bin), DCK_ROW(Vesk_grok_hex),
    DCK_ROW(Vesk_grok_oct), DCK_ROW(GvSVn), DCK_ROW(isGV_with_GP), DCK_ROW(HvNAME_get),
    DCK_ROW(HvNAMELEN_get),
    DCK_ROW(iv_size), DCK_ROW(uv_size), DCK_ROW(iv_type), DCK_ROW(uv_type),
    DCK_ROW(sv_catpv_mg), DCK_ROW(sv_catpvn_mg), DCK_ROW(sv_catsv_mg), DCK_ROW(sv_setiv_mg),
    DCK_ROW(sv_setnv_mg), DCK_ROW(sv_setpv_mg), DCK_ROW(sv_setpvn_mg), DCK_ROW(sv_setsv_mg),
    DCK_ROW(sv_setuv_mg), DCK_ROW(sv_usepvn_mg), DCK_ROW(SvVSTRING_mg),
    DCK_ROW(sv_magic_portable), DCK_ROW(checkmem), DCK_ROW(ptrtests),
    DCK_ROW(gv_stashpvn), DCK_ROW(get_sv), DCK_ROW(get_av), DCK_ROW(get_hv), DCK_ROW(get_cv),
    DCK_ROW(xsreturn), DCK_ROW(boolSV), DCK_ROW(DEFSV), DCK_ROW(DEFSV_modify), DCK_ROW(ERRSV),
    DCK_ROW(UNDERBAR), DCK_ROW(prepush),
    DCK_ROW(VESK_ABS),
    DCK_ROW(SVf),
    DCK_ROW(Vesk_ppaddr_t),
    DCK_ROW(mPUSHs), DCK_ROW(mPUSHp), DCK_ROW(mPUSHn), DCK_ROW(mPUSHi), DCK_ROW(mPUSHu),
    DCK_ROW(mXPUSHs), DCK_ROW(mXPUSHp), DCK_ROW(mXPUSHn), DCK_ROW(mXPUSHi), DCK_ROW(mXPUSHu),
    DCK_ROW(MY_CXT_1), DCK_ROW(MY_CXT_2), DCK_ROW(MY_CXT_CLONE),
    DCK_ROW(call_newCONSTSUB_1), DCK_ROW(call_newCONSTSUB_2), DCK_ROW(call_newCONSTSUB_3),
    DCK_ROW(newRV_inc_REFCNT), DCK_ROW(newRV_noinc_REFCNT), DCK_ROW(newSV_type),
    DCK_ROW(newSVpvn), DCK_ROW(newSVpvn_flags), DCK_ROW(newSVpvn_utf8),
    DCK_ROW(pv_escape_can_unicode), DCK_ROW(pv_pretty), DCK_ROW(pv_display),
    DCK_ROW(newSVpvs), DCK_ROW(newSVpvs_flags), DCK_ROW(sv_catpvs), DCK_ROW(sv_setpvs),
    DCK_ROW(hv_fetchs), DCK_ROW(hv_stores), DCK_ROW(gv_fetchpvn_flags), DCK_ROW(gv_fetchpvs),
    DCK_ROW(gv_stashpvs),
    DCK_ROW(newSVpvn_share),
    DCK_ROW(my_snprintf), DCK_ROW(my_sprintf), DCK_ROW(my_strlfunc),
    DCK_ROW(TestSvUV_set),
    DCK_ROW(TestSvPVX_const), DCK_ROW(TestSvPVX_mutable),
    DCK_ROW(TestSvSTASH_set),
    DCK_ROW(vnewSVpvf), DCK_ROW(sv_vcatpvf), DCK_ROW(sv_vsetpvf), DCK_ROW(sv_catpvf_mg),
    DCK_ROW(Vesk_sv_catpvf_mg), DCK_ROW(sv_catpvf_mg_nocontext), DCK_ROW(sv_setpvf_mg),
    DCK_ROW(Vesk_sv_setpvf_mg), DCK_ROW(sv_setpvf_mg_nocontext), DCK_ROW(SvPVbyte),
    DCK_ROW(SvPV_nolen), DCK_ROW(SvPV_const), DCK_ROW(SvPV_mutable), DCK_ROW(SvPV_flags),
    DCK_ROW(SvPV_flags_const), DCK_ROW(SvPV_flags_const_nolen), DCK_ROW(SvPV_flags_mutable),
    DCK_ROW(SvPV_force), DCK_ROW(SvPV_force_nolen), DCK_ROW(SvPV_force_mutable),
    DCK_ROW(SvPV_force_nomg), DCK_ROW(SvPV_force_nomg_nolen), DCK_ROW(SvPV_force_flags),
    DCK_ROW(SvPV_force_flags_nolen), DCK_ROW(SvPV_force_flags_mutable),
    DCK_ROW(SvPV_nolen_const), DCK_ROW(SvPV_nomg), DCK_ROW(SvPV_nomg_const),
    DCK_ROW(SvPV_nomg_const_nolen), DCK_ROW(SvPV_renew),
    DCK_ROW(SvREFCNT),
    DCK_ROW(no_THX_arg), DCK_ROW(with_THX_arg),
    DCK_ROW(sv_setuv), DCK_ROW(newSVuv), DCK_ROW(sv_2uv), DCK_ROW(SvUVx),
    DCK_ROW(XSRETURN_UV), DCK_ROW(PUSHu), DCK_ROW(XPUSHu),
    DCK_ROW(compare_VK_signals), DCK_ROW(VK_sv_undef), DCK_ROW(VK_sv_yes), DCK_ROW(VK_sv_no),
    DCK_ROW(VK_na), DCK_ROW(VK_Sv), DCK_ROW(VK_tokenbuf), DCK_ROW(VK_parser),
    DCK_ROW(VK_hexdigit), DCK_ROW(VK_hints), DCK_ROW(VK_ppaddr), DCK_ROW(other_variables),
    DCK_ROW(no_dummy_parser_vars), DCK_ROW(dummy_parser_warning),
    DCK_ROW(warner), DCK_ROW(Vesk_warner), DCK_ROW(Vesk_warner_nocontext), DCK_ROW(ckWARN),
    DCK_ROW(dXSTARG), DCK_ROW(dAXMARK),
    { nullptr, nullptr, nullptr },
};
// The extra one is the closing row. Adding or removing a test means changing this number as well.
static_assert(sizeof S_functions / sizeof S_functions[0] == 162 + 1, "162 functions");

XS(boot_Dazav__CompatKit) {
    dXSARGS;
    // Runs first, so that a version mismatch stops the load before any function is registered.
    Vesk_xs_version_bootcheck(ax, items, XS_VERSION);
    Vesk_xs_register(S_functions, "RealCompatKit.cpp");
    // The starting value that MY_CXT_1 expects and counts up from.
    my_cxt = 42;
    Vesk_xs_boot_epilog(ax);
}
