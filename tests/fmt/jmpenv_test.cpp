/* Non-local exits: frames, codes and the exit statuses. */
#include <gtest/gtest.h>
#include <cerrno>
#include <string>
#include <vector>
#include "vesk.h"

namespace {

// Proves that a jump unwinds C++ frames: the destructor must run for "unwound" to reach the log.
// The log is borrowed and has to outlive the object.
struct Canary {
    std::vector<std::string>* log;
    ~Canary() { log->push_back("unwound"); }
};

/* Runs `body` under a frame and reports the code it landed with. */
template <class F> int run_frame(F&& body, std::vector<int>* codes) {
    int ret;
    JMPENV_PUSH(env, ret);
    // Reached once per landing: first with 0 on entry, then again with the code of a jump, which
    // is why a caught exit leaves {0, 2}.
    codes->push_back(ret);
    // Without this test the body would run again after its own jump landed and jump once more.
    if (ret == 0)
        body();
    JMPENV_CATCH(env, ret);
    // Both the normal and the caught path come through here, so `VK_top_env` names the enclosing
    // frame again before the caller goes on.
    JMPENV_POP(env);
    return ret;
}

TEST(Jmpenv, ExitJumpLandsWithCodeTwoAndReRunsTheSite) {
    std::vector<int> codes;
    JMPENV* before = VK_top_env;
    int ret = run_frame([] { Vesk_my_exit(7); }, &codes);
    EXPECT_EQ(ret, 2);
    EXPECT_EQ(codes, (std::vector<int>{0, 2}));
    EXPECT_EQ(VK_statusvalue, 7);
    EXPECT_EQ(VK_top_env, before);
}

TEST(Jmpenv, JumpDestroysCxxObjectsOnTheWay) {
    std::vector<std::string> log;
    std::vector<int> codes;
    run_frame([&] {
        Canary c{&log};
        JMPENV_JUMP(3);
    }, &codes);
    EXPECT_EQ(log, (std::vector<std::string>{"unwound"}));
    EXPECT_EQ(codes.back(), 3);
}

TEST(Jmpenv, InnerFrameCatchesFirstAndCanPassTheJumpOn) {
    std::vector<int> outer, inner;
    run_frame([&] {
        // The inner frame is already popped when this returns, so the next jump goes to the outer
        // one.
        int r = run_frame([] { JMPENV_JUMP(3); }, &inner);
        EXPECT_EQ(r, 3);
        JMPENV_JUMP(2);  /* pass on outwards, as a call-in site does */
    }, &outer);
    EXPECT_EQ(inner, (std::vector<int>{0, 3}));
    EXPECT_EQ(outer, (std::vector<int>{0, 2}));
    EXPECT_EQ(VK_top_env, &VK_start_env);
}

TEST(Jmpenv, StartEnvIsOutermostAndMustCatch) {
    EXPECT_EQ(VK_start_env.je_prev, nullptr);
    EXPECT_EQ(VK_start_env.je_ret, -1);
    EXPECT_TRUE(VK_start_env.je_mustcatch);
}

TEST(JmpenvDeath, JumpWithNoFrameExitsWithStatusOrPanics) {
    // Each statement runs in a child process, so neither the exit nor the changed status reaches
    // the other tests. Code 2 exits with `VK_statusvalue`; code 3 has no frame to land in and
    // panics with status 1.
    EXPECT_EXIT({ VK_statusvalue = 9; JMPENV_JUMP(2); }, testing::ExitedWithCode(9), "");
    EXPECT_EXIT(JMPENV_JUMP(3), testing::ExitedWithCode(1), "panic: top_env");
}

struct ExitCase { U32 given; I32 status; };

TEST(Jmpenv, MyExitKeepsLow16BitsExceptMinusOne) {
    // 0x12345 keeps its low 16 bits, 0x2345, but 0xFFFFFFFF stays -1 and does not become 65535.
    const ExitCase cases[] = {{0, 0}, {1, 1}, {3, 3}, {0x12345, 0x2345}, {0xFFFFFFFFu, -1}};
    for (const auto& c : cases) {
        std::vector<int> codes;
        run_frame([&] { Vesk_my_exit(c.given); }, &codes);
        EXPECT_EQ(VK_statusvalue, c.status) << c.given;
    }
}

struct FailureCase { int die_errno; I32 child_status; I32 expected; };

TEST(Jmpenv, FailureExitStatusComesFromTheErrorAtHand) {
    // A positive captured errno gives the status; failing that, the child's exit code from the
    // high byte (5 << 8 gives 5); failing that, 255.
    const FailureCase cases[] = {
        {2, 0, 2},          /* die after a failed open */
        {0, 5 << 8, 5},     /* die after a child exited with 5 */
        {0, 0, 255},
        {-1, 0, 255},       /* no error captured */
    };
    for (const auto& c : cases) {
        std::vector<int> codes;
        // Set anew for every case, because the exit below overwrites `VK_statusvalue`.
        VK_statusvalue = c.child_status;
        VK_die_errno = c.die_errno;
        run_frame([] { Vesk_my_failure_exit(); }, &codes);
        EXPECT_EQ(codes.back(), 2);
        EXPECT_EQ(VK_statusvalue, c.expected) << c.die_errno;
    }
}

TEST(Jmpenv, CaughtErrorNoLongerNamesTheFailureStatus) {
    std::vector<int> codes;
    VK_die_errno = 2;   /* captured by an error that an eval then caught */
    // If the captured 2 survived this caught error, the failure exit below would report 2 and not
    // 255.
    run_frame([] { JMPENV_JUMP(3); }, &codes);
    VK_statusvalue = 0;
    run_frame([] { Vesk_my_failure_exit(); }, &codes);
    EXPECT_EQ(VK_statusvalue, 255);
}

TEST(Jmpenv, FailureExitIgnoresAStaleLiveErrno) {
    std::vector<int> codes;
    VK_statusvalue = 0;
    VK_die_errno = 0;
    // ENOENT is 2, so reading the live errno would show up as status 2.
    errno = ENOENT;  /* left over from an unrelated probe */
    run_frame([] { Vesk_my_failure_exit(); }, &codes);
    EXPECT_EQ(VK_statusvalue, 255);
}

}  // namespace
