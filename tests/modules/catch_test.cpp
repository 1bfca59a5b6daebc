/* Errors raised inside code that native code runs: the catch loop that
 * an eval gets when the innermost catch frame must catch, the native
 * traps (G_EVAL calls, eval_sv), and $@ as each of them leaves it. */
#include <gtest/gtest.h>

#include <string>

#include "vesk.h"

namespace {

// Gives each test its own interpreter, parsed from an empty statement, and destroys it afterwards.
// Tests define subs from source with define(), enter them as native code would with call(), and
// then read $@ through errsv(). Since nothing else traps errors around them, the flags passed to
// call() decide who catches.
class Catch : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("VESK_BADLANG", "0", 1);
        vesk_construct(nullptr);
        char* argv[] = {(char*)"vesk", (char*)"-e", (char*)";", nullptr};
        ASSERT_EQ(vesk_parse(nullptr, nullptr, 3, argv, nullptr), 0);
    }
    void TearDown() override {
        VK_vesk_destruct_level = 1;
        VK_exit_flags = 0;
        vesk_destruct(nullptr);
    }
    // Returns a copy, so the text stays valid when a later eval rewrites $@.
    static std::string errsv() { return SvPV_nolen(GvSVn(VK_errgv)); }
    /* Compiles definitions; fails the test when they do not compile. */
    static void define(const char* code) {
        (void)Vesk_eval_pv(code, false);
        // A fatal assertion leaves only this function; the calling test carries on with the sub
        // undefined.
        ASSERT_EQ(errsv(), "") << code;
    }
    /* Calls a sub by name with no arguments in scalar context. */
    static std::string call(const char* name, I32 flags) {
        // sp is a local copy of the stack pointer: PUTBACK publishes it before the call, and
        // SPAGAIN reloads it afterwards because the callee may have moved the stack.
        dSP;
        PUSHMARK(sp);
        PUTBACK;
        const I32 n = Vesk_call_pv(name, G_SCALAR | flags);
        SPAGAIN;
        std::string result = n ? std::string(SvPV_nolen(*sp)) : std::string("<none>");
        VK_stack_sp = sp - n;
        return result;
    }
};

TEST_F(Catch, EvalBlockInASubCalledFromNativeCodeResumesInItsOwnCatchLoop) {
    define("sub inner_eval { my $r = eval { die qq{caught inside\\n}; 1 }; "
           "return $r ? q{no error} : qq{after eval: $@} }");
    /* Without G_EVAL the call's frame must catch, so the eval runs its
     * body under a catch loop of its own. */
    EXPECT_EQ(call("inner_eval", 0), "after eval: caught inside\n");
    EXPECT_EQ(call("inner_eval", G_EVAL), "after eval: caught inside\n");
    EXPECT_EQ(errsv(), "") << "a G_EVAL call that returns normally clears $@";
}

TEST_F(Catch, ErrorForAnOuterTrapPassesThroughTheInnerCatchLoop) {
    define("sub outer_error { eval { 1 }; die qq{for the caller\\n} }");
    EXPECT_EQ(call("outer_error", G_EVAL), "");
    EXPECT_EQ(errsv(), "for the caller\n");
}

TEST_F(Catch, EvalSvReportsCompileAndRunTimeErrorsInErrsv) {
    SV* r = Vesk_eval_pv("1 +", false);
    EXPECT_FALSE(SvOK(r));
    EXPECT_NE(errsv().find("syntax error at (eval "), std::string::npos) << errsv();
    r = Vesk_eval_pv("die qq{at run time\\n}", false);
    EXPECT_FALSE(SvOK(r));
    EXPECT_EQ(errsv(), "at run time\n");
    // Success has to wipe the error left by the failure just before it.
    r = Vesk_eval_pv("40 + 2", false);
    EXPECT_EQ(SvIV(r), 42);
    EXPECT_EQ(errsv(), "");
}

TEST_F(Catch, NativeTrapClearsErrsvUnlessItKeepsTheError) {
    Vesk_sv_setpvs(GvSVn(VK_errgv), "earlier");
    // With G_KEEPERR, entering the trap leaves $@ alone and records both flags; the plain scope
    // below clears $@ on entry.
    Vesk_create_eval_scope(G_KEEPERR);
    EXPECT_EQ(errsv(), "earlier");
    EXPECT_EQ(VK_in_eval & (EVAL_INEVAL | EVAL_KEEPERR), EVAL_INEVAL | EVAL_KEEPERR);
    Vesk_delete_eval_scope();
    EXPECT_EQ(VK_in_eval, 0);
    Vesk_create_eval_scope(0);
    EXPECT_EQ(errsv(), "");
    Vesk_delete_eval_scope();
}

TEST_F(Catch, ReadOnlyErrsvIsReplacedRatherThanWritten) {
    SV* const old = GvSVn(VK_errgv);
    Vesk_sv_setpvs(old, "kept");
    // The extra reference keeps the old value alive after the glob drops it, so its text can still
    // be checked.
    SvREFCNT_inc(old);
    SvREADONLY_on(old);
    Vesk_clear_errsv();
    EXPECT_NE(GvSV(VK_errgv), old);
    EXPECT_EQ(errsv(), "");
    EXPECT_STREQ(SvPV_nolen(old), "kept");
    // The flag is lifted before the test gives up its reference, undoing what it set above.
    SvREADONLY_off(old);
    SvREFCNT_dec(old);
}

TEST_F(Catch, KeptErrorIsAppendedOnceAfterTheCleanupPrefix) {
    define("sub cleanup_dies { die qq{in cleanup\\n} }");
    Vesk_sv_setpvs(GvSVn(VK_errgv), "first\n");
    // The same cleanup error is raised twice, yet the expected text holds it once: a repeat of the
    // message already at the end is not appended again.
    for (int i = 0; i < 2; i++) {
        dSP;
        PUSHMARK(sp);
        PUTBACK;
        (void)Vesk_call_pv("cleanup_dies", G_VOID | G_DISCARD | G_EVAL | G_KEEPERR);
    }
    EXPECT_EQ(errsv(), "first\n\t(in cleanup) in cleanup\n");
}

TEST_F(Catch, EvalUnitsAreNumberedInOrder) {
    // Read before the eval, which takes the next number: if this is 4, the message names (eval 5).
    const U32 before = VK_evalseq;
    (void)Vesk_eval_pv("die q{where}", false);
    EXPECT_EQ(errsv(), "where at (eval " + std::to_string(before + 1) + ") line 1.\n");
}

}  // namespace

namespace {

class CompileToOps : public Catch {};

TEST_F(CompileToOps, CodeBlockCompilesIntoADetachedTreeNamedAfterItsId) {
    SV* const src = Vesk_sv_2mortal(Vesk_newSVpvs("1 + 2"));
    OP* root = nullptr;
    AV* pad = nullptr;
    const U32 before = VK_evalseq;
    // Three results come back: the start op as return value, the root and the pad through
    // pointers. The test owns the last two and frees them at the end.
    OP* const start = Vesk_sv_compile_2op(src, &root, "re", &pad);
    ASSERT_NE(root, nullptr);
    EXPECT_NE(start, nullptr);
    EXPECT_EQ(root->type, OP_NULL) << "the caller owns a root that does not leave an eval";
    EXPECT_EQ(VK_evalseq, before + 1);
    EXPECT_NE(pad, nullptr);
    Vesk_op_free(root);
    SvREFCNT_dec((SV*)pad);
}

TEST_F(CompileToOps, CodeBlockThatDoesNotCompileRaisesTheRegexpMessage) {
    SV* const src = Vesk_sv_2mortal(Vesk_newSVpvs("1 +"));
    OP* root = nullptr;
    AV* pad = nullptr;
    // Provides the trap that the compile error unwinds to. It is counted in frames below, and the
    // error itself pops it, so there is no matching delete call.
    Vesk_create_eval_scope(0);
    const I32 frames = cxstack_ix;
    int ret = 0;
    JMPENV_PUSH(env, ret);
    // Control comes back to this point with another value of ret after an error, so the test keeps
    // the compilation from running a second time.
    if (ret == JMPENV_FIRST_PASS)
        (void)Vesk_sv_compile_2op(src, &root, "re", &pad);
    JMPENV_CATCH(env, ret);
    JMPENV_POP(env);
    EXPECT_EQ(ret, JMPENV_CAUGHT);
    EXPECT_EQ(cxstack_ix, frames - 1) << "the error popped the trap";
    EXPECT_NE(errsv().find("Compilation failed in regexp"), std::string::npos) << errsv();
    EXPECT_EQ(root, nullptr);
}

}  // namespace

namespace {

class Hooks : public Catch {
protected:
    // The hooks are released and nulled while the interpreter still exists; the base TearDown then
    // destroys it.
    void TearDown() override {
        SvREFCNT_dec(VK_diehook);
        VK_diehook = nullptr;
        SvREFCNT_dec(VK_warnhook);
        VK_warnhook = nullptr;
        Catch::TearDown();
    }
    // The sub has to be defined before this is called. The new reference passes to the hook
    // variable and is dropped in TearDown.
    static SV* hook(const char* name) { return Vesk_newRV((SV*)Vesk_get_cv(name, 0)); }
    // The variable is created if missing, so a hook that did not run shows up as an empty string
    // in the comparison.
    static std::string var(const char* name) { return SvPV_nolen(Vesk_get_sv(name, GVFETCH_ADD)); }
};

TEST_F(Hooks, DieHookSeesTheMessageBeforeTheEvalCatchesIt) {
    define("sub on_die { $main::seen = qq{hook: $_[0]} }");
    VK_diehook = hook("on_die");
    (void)Vesk_eval_pv("die qq{trouble\\n}", false);
    // The hook returns normally, so the original error goes on to the eval and $@ holds it without
    // the hook's prefix.
    EXPECT_EQ(var("main::seen"), "hook: trouble\n");
    EXPECT_EQ(errsv(), "trouble\n");
}

TEST_F(Hooks, DieHookThatDiesReplacesTheError) {
    define("sub rethrow { die qq{replaced\\n} }");
    VK_diehook = hook("rethrow");
    (void)Vesk_eval_pv("die qq{original\\n}", false);
    EXPECT_EQ(errsv(), "replaced\n");
}

TEST_F(Hooks, WarnHookTakesTheWarningInsteadOfStandardError) {
    define("sub on_warn { $main::warned = $_[0] }");
    VK_warnhook = hook("on_warn");
    (void)Vesk_eval_pv("warn qq{careful\\n}; 1", false);
    EXPECT_EQ(var("main::warned"), "careful\n");
    // A warning is not an error: the eval completes and leaves $@ empty.
    EXPECT_EQ(errsv(), "");
}

}  // namespace

namespace {

class RequireFromNative : public Catch {};

TEST_F(RequireFromNative, RequirePvLoadsOnceAndReportsFailuresInErrsv) {
    const std::string lib = std::string(VESK_SOURCE_DIR) + "/t/require/lib";
    Vesk_av_unshift(GvAVn(VK_incgv), 1);
    // Unshifting opened slot 0, and this fills it, so the test library is searched before the
    // other directories.
    Vesk_av_store(GvAVn(VK_incgv), 0, Vesk_newSVpvn(lib.data(), lib.size()));
    Vesk_require_pv("Cycle/A.vkm");
    EXPECT_EQ(errsv(), "");
    // Only A is required here, so an entry for B proves that the nested require ran. 11 is the
    // length of the key.
    SV** const entry = hv_fetch(GvHVn(VK_incgv), "Cycle/B.vkm", 11, 0);
    ASSERT_NE(entry, nullptr) << "the nested require recorded its file";
    EXPECT_EQ(std::string(SvPV_nolen(*entry)), lib + "/Cycle/B.vkm");
    Vesk_require_pv("No/Such.vkm");
    // Searching backwards from position 0 makes this a prefix test; the remaining @INC directories
    // may follow freely.
    EXPECT_EQ(errsv().rfind("Can't locate No/Such.vkm in @INC (@INC contains: " + lib + " ", 0), 0u)
        << errsv();
    EXPECT_EQ(VK_curstackinfo->prev, nullptr) << "the require's stack level is gone";
}

/* A compilation that fails, by its error count or by dying on the way
 * (an unterminated string, a BEGIN block, a pattern or version that does
 * not parse), leaves no value behind: a program that evals broken code in
 * a loop does not grow. */
TEST_F(Catch, FailedCompilationsLeaveNoValuesBehind) {
    // The source reaches the loop through a variable set from native code, so its quotes and
    // backslashes need no escaping inside the loop text.
    SV* const code = GvSVn(Vesk_gv_fetchpv("main::broken", GVFETCH_ADD, SVt_PV));
    SV* const err = GvSVn(Vesk_gv_fetchpv("main::err", GVFETCH_ADD, SVt_PV));
    auto evals = [](int n) {
        // $@ is copied on each pass because the surrounding eval succeeds and clears it before the
        // test can look.
        const std::string loop =
            "for (1.." + std::to_string(n) + ") { eval $main::broken; $main::err = $@ } 1";
        (void)Vesk_eval_pv(loop.c_str(), false);
        // Temporaries still waiting to be freed would otherwise be counted as leaked values.
        FREETMPS;
    };
    /* File globs of eval units; the unit asking sees its own. */
    auto unit_globs = [] {
        SV* const n = Vesk_eval_pv("scalar grep { /^_<\\(eval/ } keys %main::", false);
        return SvIV(n);
    };
    // Both counts include the glob of the unit that does the counting, so it cancels out in the
    // final comparison.
    const IV globs = unit_globs();
    for (const char* broken : {"1 +;", "\"abc", "BEGIN { die 1 }", "\"x\" =~ /a{2,1}/",
                               "s/a{2,1}/b/", "split /a{2,1}/, 1", "package Foo 1.2.3;"}) {
        Vesk_sv_setpv(code, broken);
        evals(2);  /* the first failure may fill caches */
        const IV before = VK_sv_count;
        // A single value lost per failure would raise the count by 20 here.
        evals(20);
        EXPECT_EQ(VK_sv_count, before) << broken;
        // Guards against a snippet that compiles after all, which would make the count check
        // meaningless.
        EXPECT_NE(std::string(SvPV_nolen(err)), "") << broken << " does fail";
    }
    EXPECT_EQ(unit_globs(), globs) << "no file glob of a failed unit stays";
}

}  // namespace
