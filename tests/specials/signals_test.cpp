/* Signal delivery and the process environment, driven from inside the
 * interpreter: a script installs %SIG handlers and raises signals at
 * itself through a small compiled sub, so the run loop's own delivery
 * between ops is what is tested. */
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <string>

#include "vesk.h"

namespace {

/* raise_sig(NAME, COUNT): sends NAME to this process COUNT times (1 when
 * omitted) without giving the run loop a chance to deliver in between. */
void xs_raise_sig(CV*) {
    SV** sp = VK_stack_sp;
    SV** const mark = VK_stack_base + POPMARK;
    const I32 argc = (I32)(sp - mark);
    const int sig = Vesk_whichsig(SvPV_nolen(mark[1]));
    const IV count = argc > 1 ? SvIV(mark[2]) : 1;
    for (IV i = 0; i < count; i++)
        raise(sig);
    VK_stack_sp = mark;
}

/* pending(): the count of caught signals not delivered yet. */
void xs_pending(CV*) {
    SV** sp = VK_stack_base + POPMARK;
    XPUSHs(Vesk_sv_2mortal(Vesk_newSViv(VK_sig_pending)));
    VK_stack_sp = sp;
}

class Signals : public ::testing::Test {
protected:
    void TearDown() override {
        VK_vesk_destruct_level = 1;
        VK_exit_flags = 0;
        vesk_destruct(nullptr);
        signal(SIGUSR1, SIG_DFL);
        signal(SIGUSR2, SIG_DFL);
    }
    /* Compiles and runs the code; its result is what it left in $out. */
    std::string run(const char* code) {
        setenv("VESK_BADLANG", "0", 1);
        vesk_construct(nullptr);
        char* argv[] = {(char*)"vesk", (char*)"-e", (char*)code, nullptr};
        EXPECT_EQ(vesk_parse(nullptr, nullptr, 3, argv, nullptr), 0);
        Vesk_newXS("main::raise_sig", xs_raise_sig, __FILE__);
        Vesk_newXS("main::pending", xs_pending, __FILE__);
        status = vesk_run(nullptr);
        SV* const out = Vesk_get_sv("main::out", 0);
        return out && SvOK(out) ? SvPV_nolen(out) : "";
    }
    int status = -1;
};

TEST_F(Signals, HandlerRunsAtTheNextStatementWithTheSignalName) {
    EXPECT_EQ(run("$SIG{USR1} = sub { $out .= \"[$_[0]]\" };"
                  "raise_sig('USR1'); $out .= 'after';"),
              "[USR1]after");
}

TEST_F(Signals, RepeatedArrivalsBeforeDeliveryRunTheHandlerOnce) {
    EXPECT_EQ(run("$SIG{USR1} = sub { $out .= 'h' };"
                  "raise_sig('USR1', 3); $out .= 'x'; raise_sig('USR1'); $out .= 'y';"),
              "hxhy");
}

TEST_F(Signals, HandlerNamedByStringIsQualifiedIntoMain) {
    EXPECT_EQ(run("sub h { $out .= \"h:$_[0];\" } $SIG{USR2} = 'h';"
                  "$out .= \"$SIG{USR2};\"; raise_sig('USR2'); $out .= 'end';"),
              "main::h;h:USR2;end");
}

TEST_F(Signals, HandlerThatDiesInterruptsTheProgramIntoTheEnclosingEval) {
    EXPECT_EQ(run("$SIG{USR1} = sub { die \"in handler\\n\" };"
                  "eval { raise_sig('USR1'); $out .= 'not reached'; 1 };"
                  "$out .= \"caught: $@\";"),
              "caught: in handler\n");
}

TEST_F(Signals, IgnoredSignalIsNotCounted) {
    EXPECT_EQ(run("$SIG{USR1} = 'IGNORE'; raise_sig('USR1'); $out = \"$SIG{USR1} \" . pending();"),
              "IGNORE 0");
}

TEST_F(Signals, TooManyPendingSignalsDie) {
    EXPECT_EQ(run("$SIG{USR1} = sub { $out .= 'h' };"
                  "eval { raise_sig('USR1', 125); 1 }; $out .= $@;"),
              "Maximal count of pending signals (120) exceeded at -e line 1.\n");
}

TEST_F(Signals, EnvironmentFollowsAssignmentAndDelete) {
    unsetenv("VESK_SIGTEST_A");
    setenv("VESK_SIGTEST_B", "old", 1);
    run("$ENV{VESK_SIGTEST_A} = 'set'; $ENV{VESK_SIGTEST_U} = undef; delete $ENV{VESK_SIGTEST_B};");
    ASSERT_NE(getenv("VESK_SIGTEST_A"), nullptr);
    EXPECT_STREQ(getenv("VESK_SIGTEST_A"), "set");
    ASSERT_NE(getenv("VESK_SIGTEST_U"), nullptr) << "undef keeps the variable, empty";
    EXPECT_STREQ(getenv("VESK_SIGTEST_U"), "");
    EXPECT_EQ(getenv("VESK_SIGTEST_B"), nullptr);
    /* The interpreter owns these strings: it removes them itself. */
    Vesk_my_setenv("VESK_SIGTEST_A", nullptr);
    Vesk_my_setenv("VESK_SIGTEST_U", nullptr);
}

TEST_F(Signals, SignalNamesFollowThePlatform) {
    const struct { const char* name; int num; } cases[] = {
        {"HUP", SIGHUP}, {"USR1", SIGUSR1}, {"CHLD", SIGCHLD}, {"CLD", SIGCHLD},
        {"IOT", SIGABRT}, {"SYS", SIGSYS}, {"RTMAX", 64}, {"NOPE", -1}, {"SIGINT", -1}};
    for (const auto& c : cases)
        EXPECT_EQ(Vesk_whichsig(c.name), c.num) << c.name;
    vesk_construct(nullptr);   /* the fixture tears an interpreter down */
    char* argv[] = {(char*)"vesk", (char*)"-e", (char*)";", nullptr};
    ASSERT_EQ(vesk_parse(nullptr, nullptr, 3, argv, nullptr), 0);
}

} // namespace

namespace {

/* $0 writes over the argument strings the process started with; here
 * they are a writable block laid out the way the system lays them out. */
class ProgramName : public ::testing::Test {
protected:
    static constexpr size_t AREA = 64;
    char block[AREA] = {};
    char* argv[4] = {};

    void TearDown() override {
        VK_vesk_destruct_level = 1;
        VK_exit_flags = 0;
        vesk_destruct(nullptr);
    }
    /* The arguments "vesk", "-e" and the code, one after the other. */
    void run(const std::string& code) {
        const std::string parts[] = {"vesk", "-e", code};
        size_t at = 0;
        for (int i = 0; i < 3; i++) {
            ASSERT_LT(at + parts[i].size() + 1, AREA);
            memcpy(block + at, parts[i].c_str(), parts[i].size() + 1);
            argv[i] = block + at;
            at += parts[i].size() + 1;
        }
        used = at;
        /* Start-up measures the area only for the first interpreter of
         * a process; each test here stands for a fresh process. */
        VK_origalen = 0;
        setenv("VESK_BADLANG", "0", 1);
        vesk_construct(nullptr);
        ASSERT_EQ(vesk_parse(nullptr, nullptr, 3, argv, nullptr), 0);
        vesk_run(nullptr);
    }
    size_t used = 0;
};

TEST_F(ProgramName, ShortNameIsPaddedWithSpacesOverTheArguments) {
    run("$0 = 'ab'");
    EXPECT_STREQ(block, "ab");
    EXPECT_EQ(std::string(block + 3, used - 4), std::string(used - 4, ' '));
    EXPECT_EQ(block[used - 1], '\0');
    EXPECT_EQ(argv[1], nullptr) << "the other arguments no longer show";
}

TEST_F(ProgramName, LongNameIsCutToTheAreaLessOneByte) {
    run("$0 = 'z' x 200");
    EXPECT_EQ(std::string(block), std::string(used - 1, 'z'));
    EXPECT_EQ(block[used], '\0') << "nothing written past the area";
}

} // namespace
