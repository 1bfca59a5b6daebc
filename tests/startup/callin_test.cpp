/* The call-in API: calls into compiled subs with each context and flag,
 * error trapping into $@, and the name lookups. */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vesk.h"

namespace {

// Calls small compiled subs through the interpreter's call-in functions and checks what is left
// behind. Each test runs on an interpreter that SetUp has built and taken through a tiny program.
// The usual path is to save the stack pointer, push a mark and arguments with push_args, call,
// then compare the stacks with the saved values. The subs pop the mark themselves, so Vesk_call_sv
// and Vesk_call_pv need a push_args first even with no arguments.
int g_calls = 0;

/* Returns its arguments in reverse order, plus their count. */
void xs_reverse(CV*) {
    g_calls++;
    SV** sp = VK_stack_sp;
    SV** const mark = VK_stack_base + POPMARK;
    // Copied out first because the results go into the same slots: writing "c" over "a" in place
    // would lose an argument not yet read.
    std::vector<SV*> args(mark + 1, sp + 1);
    sp = mark;
    for (auto it = args.rbegin(); it != args.rend(); ++it)
        *++sp = *it;
    *++sp = Vesk_sv_2mortal(Vesk_newSViv((IV)args.size()));
    // The results become visible to the caller only here; until then they lie above the global
    // pointer.
    VK_stack_sp = sp;
}

void xs_die(CV*) {
    (void)POPMARK;
    Vesk_croak("boom");
}

void xs_exit(CV*) {
    (void)POPMARK;
    Vesk_my_exit(7);
}

// The glob takes over the reference made at creation, so the returned pointer is borrowed and must
// not be released by the test.
CV* make_xsub(XSUBADDR_t fn, const char* name) {
    CV* cv = (CV*)Vesk_newSV_type(SVt_PVCV);
    CvFLAGS(cv) |= CVf_ISXSUB;
    CvXSUB(cv) = fn;
    GV* gv = Vesk_gv_fetchpv(name, GVFETCH_ADD, SVt_PVCV);
    GvCV(gv) = cv;
    return cv;
}

class CallIn : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("VESK_BADLANG", "0", 1);
        vesk_construct(nullptr);
        char* argv[] = {(char*)"vesk", (char*)"-e", (char*)";", nullptr};
        ASSERT_EQ(vesk_parse(nullptr, nullptr, 3, argv, nullptr), 0);
        g_calls = 0;
    }
    void TearDown() override {
        VK_vesk_destruct_level = 1;
        VK_exit_flags = 0;
        vesk_destruct(nullptr);
    }
    /* Pushes a mark and the strings, as a caller of the API does. */
    static void push_args(std::initializer_list<const char*> args) {
        // XPUSHs is given no stack pointer and relies on the local named sp, so the name must stay
        // and the value must be stored back before the call.
        SV** sp = VK_stack_sp;
        PUSHMARK(sp);
        for (const char* a : args)
            XPUSHs(Vesk_sv_2mortal(Vesk_newSVpv(a, 0)));
        VK_stack_sp = sp;
    }
    static std::string errsv() { return SvPV_nolen(GvSVn(VK_errgv)); }
};

TEST_F(CallIn, ListCallLeavesEveryResultAboveTheMarkInOrder) {
    CV* cv = make_xsub(xs_reverse, "main::rev");
    SV** const before = VK_stack_sp;
    push_args({"a", "b", "c"});
    const I32 n = Vesk_call_sv((SV*)cv, G_ARRAY);
    // Three reversed arguments plus the count: c, b, a, 3.
    ASSERT_EQ(n, 4);
    EXPECT_EQ(VK_stack_sp, before + 4);
    EXPECT_STREQ(SvPV_nolen(before[1]), "c");
    EXPECT_STREQ(SvPV_nolen(before[3]), "a");
    EXPECT_EQ(SvIV(before[4]), 3);
    // Without G_DISCARD the results stay on the stack until the caller drops them.
    VK_stack_sp = before;
    EXPECT_EQ(VK_op, nullptr) << "the current op is given back";
}

TEST_F(CallIn, DiscardReturnsZeroAndLeavesTheStackAsBeforeTheMark) {
    CV* cv = make_xsub(xs_reverse, "main::rev");
    SV** const before = VK_stack_sp;
    I32* const marks = VK_markstack_ptr;
    const I32 scopes = VK_scopestack_ix;
    push_args({"x", "y"});
    EXPECT_EQ(Vesk_call_sv((SV*)cv, G_ARRAY | G_DISCARD), 0);
    EXPECT_EQ(VK_stack_sp, before);
    EXPECT_EQ(VK_markstack_ptr, marks);
    EXPECT_EQ(VK_scopestack_ix, scopes);
    EXPECT_EQ(g_calls, 1);
}

TEST_F(CallIn, CallByNameReferenceAndGlobReachTheSameSub) {
    CV* cv = make_xsub(xs_reverse, "main::rev");
    SV** const before = VK_stack_sp;
    push_args({});
    EXPECT_EQ(Vesk_call_pv("rev", G_SCALAR | G_DISCARD), 0);
    push_args({});
    SV* ref = Vesk_sv_2mortal(Vesk_newRV((SV*)cv));
    Vesk_call_sv(ref, G_DISCARD);
    push_args({});
    Vesk_call_sv((SV*)Vesk_gv_fetchpv("main::rev", 0, SVt_PVCV), G_DISCARD);
    // The arguments come as a null-terminated array here, so no push_args precedes this fourth
    // call.
    char* argv[] = {(char*)"1", (char*)"2", nullptr};
    EXPECT_EQ(Vesk_call_argv("rev", G_DISCARD, argv), 0);
    EXPECT_EQ(g_calls, 4);
    EXPECT_EQ(VK_stack_sp, before);
}

TEST_F(CallIn, EvalCallTrapsTheErrorIntoDollarAt) {
    CV* cv = make_xsub(xs_die, "main::dies");
    SV** const before = VK_stack_sp;
    push_args({});
    EXPECT_EQ(Vesk_call_sv((SV*)cv, G_SCALAR | G_EVAL), 1);
    EXPECT_EQ(VK_stack_sp, before + 1);
    EXPECT_FALSE(SvOK(*VK_stack_sp)) << "the one result is undef";
    VK_stack_sp = before;
    // rfind from position 0 matches only at the start, which leaves room for text after "boom".
    EXPECT_EQ(errsv().rfind("boom", 0), 0u) << errsv();
    push_args({});
    // In list context a trapped error gives no result at all, not one undef.
    EXPECT_EQ(Vesk_call_sv((SV*)cv, G_ARRAY | G_EVAL), 0);
    EXPECT_EQ(VK_stack_sp, before);
}

TEST_F(CallIn, SuccessfulEvalCallClearsDollarAtUnlessKeepErr) {
    CV* cv = make_xsub(xs_reverse, "main::rev");
    // A stale message makes keeping and clearing distinguishable; the G_KEEPERR call has to come
    // first, since the second call wipes it.
    Vesk_sv_setpv(GvSVn(VK_errgv), "old");
    push_args({});
    Vesk_call_sv((SV*)cv, G_EVAL | G_KEEPERR | G_DISCARD);
    EXPECT_EQ(errsv(), "old");
    push_args({});
    Vesk_call_sv((SV*)cv, G_EVAL | G_DISCARD);
    EXPECT_EQ(errsv(), "");
}

TEST_F(CallIn, ExitInsideAnEvalCallIsNotTrapped) {
    CV* cv = make_xsub(xs_exit, "main::leaves");
    int ret = 0;
    // The test sets up its own jump level so that the exit has somewhere to land once it has
    // passed through the G_EVAL call.
    JMPENV_PUSH(env, ret);
    if (ret == JMPENV_FIRST_PASS) {
        push_args({});
        Vesk_call_sv((SV*)cv, G_EVAL | G_DISCARD);
    }
    JMPENV_CATCH(env, ret);
    JMPENV_POP(env);
    EXPECT_EQ(ret, JMPENV_EXIT);
    EXPECT_EQ(VK_statusvalue, 7);
}

TEST_F(CallIn, NameLookupsCreateOnlyWhenAsked) {
    EXPECT_EQ(Vesk_get_sv("main::nothing_here", 0), nullptr);
    SV* sv = Vesk_get_sv("Some::Pkg::var", GVFETCH_ADD);
    ASSERT_NE(sv, nullptr);
    EXPECT_EQ(Vesk_get_sv("Some::Pkg::var", 0), sv);
    EXPECT_EQ(Vesk_get_av("main::no_array", 0), nullptr);
    AV* av = Vesk_get_av("main::an_array", GVFETCH_ADD);
    EXPECT_EQ(Vesk_get_av("main::an_array", 0), av);
    EXPECT_EQ(Vesk_get_hv("ENV", 0), GvHV(VK_envgv));
    EXPECT_EQ(Vesk_get_cv("main::no_sub", 0), nullptr);
    CV* cv = make_xsub(xs_reverse, "main::rev");
    EXPECT_EQ(Vesk_get_cv("rev", 0), cv);
}

TEST_F(CallIn, CachedInheritedMethodIsNotTheGlobsOwnSub) {
    CV* cv = make_xsub(xs_reverse, "main::rev");
    GV* gv = Vesk_gv_fetchpv("Kid::rev", GVFETCH_ADD, SVt_PVCV);
    // A second glob now holds the sub, so it needs a reference of its own.
    GvCV(gv) = (CV*)SvREFCNT_inc(cv);
    // A nonzero generation marks the slot as a method cache entry, which Vesk_get_cv must not
    // report.
    GvCVGEN(gv) = 1;
    EXPECT_EQ(Vesk_get_cv("Kid::rev", 0), nullptr);
}

}  // namespace
