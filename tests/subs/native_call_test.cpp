/* Calls of compiled functions through the sub-call op: what a script
 * cannot arrange, a native function that leaves the wrong number of
 * values in scalar context, and the caller's @_ handed to a native
 * function called without arguments of its own. */
#include <string>
#include <vector>

#include "support/interp_fixture.h"
#include "xsub.h"

namespace {
using namespace skel_test;

/* What the native functions below leave: this many values "v1".."vN". */
int g_leave = 0;
/* The arguments the last call saw. */
std::vector<std::string> g_seen;

void leave_n(CV*) {
    const I32 ax = POPMARK + 1;
    g_seen.clear();
    for (SV** p = VK_stack_base + ax; p <= VK_stack_sp; p++)
        g_seen.emplace_back(SvPV_nolen(*p));
    SV** sp = VK_stack_base + ax - 1;
    EXTEND(sp, g_leave);
    for (int i = 1; i <= g_leave; i++)
        *++sp = Vesk_sv_2mortal(Vesk_newSVpvf("v%d", i));
    PUTBACK;
}

/* A result made by a call that moves the argument stack, as script code
 * run from a compiled function may: grown far past its size, so that it
 * is reallocated. */
SV* moved_stack_result() {
    SV** const sp = VK_stack_sp;
    const SV* const* const before = VK_stack_base;
    (void)Vesk_stack_grow(sp, sp, (I32)(VK_stack_max - VK_stack_base) * 4 + 4096);
    EXPECT_NE(before, VK_stack_base) << "the stack was not moved";
    return Vesk_sv_2mortal(Vesk_newSVpvs("after the move"));
}

void result_from_moving_call(CV*) {
    dXSARGS;
    ST(0) = moved_stack_result();
    XSRETURN(1);
}

class NativeCall : public Interp {
protected:
    void SetUp() override {
        Interp::SetUp();
        VK_defstash = (HV*)Vesk_newSV_type(SVt_PVHV);
        Vesk_hv_name_set(VK_defstash, "main", 4, 0);
        GV* const maingv = Vesk_gv_fetchpv("main::", GVFETCH_ADD, SVt_PVHV);
        SvREFCNT_dec((SV*)GvHV(maingv));
        GvHV(maingv) = (HV*)SvREFCNT_inc((SV*)VK_defstash);
        VK_curstash = VK_defstash;
        VK_defgv = (GV*)SvREFCNT_inc(Vesk_gv_fetchpv("_", GVFETCH_ADD | GVFETCH_NOTQUAL, SVt_PVAV));
        cv_ = Vesk_newXS("main::leave_n", leave_n, "native_call_test");
        moving_ = Vesk_newXS("main::moving", result_from_moving_call, "native_call_test");
    }
    /* Calls the function with `args` in the given context; the values it
     * returned, as strings ("undef" for undef). */
    std::vector<std::string> call(std::vector<const char*> args, I32 flags) {
        return call(cv_, args, flags);
    }
    std::vector<std::string> call(CV* cv, std::vector<const char*> args, I32 flags) {
        ENTER;
        SAVETMPS;
        dSP;
        PUSHMARK(sp);
        for (const char* a : args)
            XPUSHs(Vesk_sv_2mortal(Vesk_newSVpv(a, 0)));
        PUTBACK;
        const I32 n = Vesk_call_sv((SV*)cv, flags);
        SPAGAIN;
        std::vector<std::string> out;
        for (I32 i = n - 1; i >= 0; i--)
            out.emplace_back(SvOK(sp[-i]) ? SvPV_nolen(sp[-i]) : "undef");
        sp -= n;
        PUTBACK;
        FREETMPS;
        LEAVE;
        return out;
    }
    CV* cv_ = nullptr;
    CV* moving_ = nullptr;
};

TEST_F(NativeCall, ScalarContextKeepsExactlyOneValue) {
    struct Case {
        int leaves;
        std::vector<std::string> want;
    };
    const Case cases[] = {
        {0, {"undef"}},   /* none left: undef stands in */
        {1, {"v1"}},
        {3, {"v3"}},      /* several left: the last one */
    };
    for (const Case& c : cases) {
        g_leave = c.leaves;
        EXPECT_EQ(call({"a"}, G_SCALAR), c.want) << c.leaves << " values left";
    }
}

TEST_F(NativeCall, ListContextKeepsEveryValue) {
    g_leave = 3;
    EXPECT_EQ(call({}, G_ARRAY), (std::vector<std::string>{"v1", "v2", "v3"}));
    g_leave = 0;
    EXPECT_TRUE(call({}, G_ARRAY).empty());
}

TEST_F(NativeCall, CallWithoutArgumentsSeesTheCallersArgumentArray) {
    AV* const args = GvAVn(VK_defgv);
    Vesk_av_push(args, Vesk_newSVpvs("from"));
    Vesk_av_push(args, Vesk_newSVpvs("caller"));
    g_leave = 0;
    (void)call({}, G_ARRAY | G_NOARGS);
    EXPECT_EQ(g_seen, (std::vector<std::string>{"from", "caller"}));
    (void)call({"own"}, G_ARRAY);
    EXPECT_EQ(g_seen, (std::vector<std::string>{"own"}));
}

TEST_F(NativeCall, ResultSlotIsTakenAfterACallThatMovesTheStack) {
    EXPECT_EQ(call(moving_, {"arg"}, G_SCALAR), (std::vector<std::string>{"after the move"}));
}

}  // namespace
