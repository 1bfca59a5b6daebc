/* Construction and destruction of the interpreter, and the stacks it
 * makes. */
#include <sys/wait.h>
#include <unistd.h>

#include "support/interp_fixture.h"

namespace {
using namespace skel_test;

TEST(Lifecycle, ConstructsAndDestructsAtLevelOneTwiceInOneProcess) {
    for (int round = 0; round < 2; round++) {
        setenv("VESK_BADLANG", "0", 1);
        vesk_construct(nullptr);
        EXPECT_EQ(SvREFCNT(&VK_sv_undef), 2147483647u);
        EXPECT_TRUE(SvREADONLY(&VK_sv_yes));
        EXPECT_STREQ(SvPVX(&VK_sv_yes), "1");
        EXPECT_EQ(SvIVX(&VK_sv_yes), 1);
        EXPECT_EQ(SvCUR(&VK_sv_no), 0u);
        EXPECT_STREQ(SvPVX(VK_rs), "\n");
        EXPECT_EQ(VK_top_env, &VK_start_env);
        EXPECT_EQ(VK_scopestack_ix, 1) << "construction leaves one scope open";
        /* Defaults hold from load and again after a full teardown. */
        EXPECT_STREQ(VK_chopset, " \n-");
        EXPECT_STREQ(VK_splitstr, " ");
        EXPECT_EQ(VK_generation, 100u);
        EXPECT_EQ(VK_sub_generation, 1u);
        EXPECT_EQ(VK_laststype, 250);
        EXPECT_EQ(VK_laststatval, -1);
        EXPECT_EQ(VK_dumpindent, 4);
        EXPECT_EQ(VK_maxsysfd, 2);
        EXPECT_EQ(VK_runops, Vesk_runops_standard);
        VK_generation = 123;
        VK_vesk_destruct_level = 1;
        EXPECT_EQ(vesk_destruct(nullptr), 0);
        EXPECT_EQ(VK_curstackinfo, nullptr);
        EXPECT_EQ(VK_sv_count, 0);
    }
}

TEST(Lifecycle, DestructionAtLevelZeroExitsCleanly) {
    /* Level 0 leaves the values in place for the process exit; run it in
     * a child so the leak checker judges that child's exit alone. */
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        setenv("VESK_BADLANG", "0", 1);
        vesk_construct(nullptr);
        VK_vesk_destruct_level = 0;
        int status = vesk_destruct(nullptr);
        _exit(status == 0 ? 0 : 10);
    }
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 0);
}

TEST_F(Interp, StacksHaveTheirStartSizes) {
    EXPECT_EQ(VK_curstackinfo->si_kind, VESKSI_MAIN);
    EXPECT_EQ(VK_curstackinfo->frame_max, 100);
    EXPECT_EQ(VK_curstackinfo->frame_ix, -1);
    EXPECT_EQ(VK_mainstack, VK_curstack);
    EXPECT_GE(AvMAX(VK_curstack), 127);
    EXPECT_EQ(VK_stack_sp, VK_stack_base);
    EXPECT_EQ(VK_stack_base[0], &VK_sv_undef);
    EXPECT_EQ(VK_tmps_max, 128);
    EXPECT_EQ(VK_tmps_ix, -1);
    EXPECT_EQ(VK_tmps_floor, -1);
    EXPECT_EQ(VK_markstack_max - VK_markstack, 32);
    EXPECT_EQ(VK_markstack_ptr, VK_markstack);
    EXPECT_EQ(VK_scopestack_max, 32);
    EXPECT_EQ(VK_savestack_max, 128);
}

TEST_F(Interp, ExitCallbacksRunNewestFirstWithTheirPointers) {
    static std::string order;
    order.clear();
    static int a = 1, b = 2;
    Vesk_call_atexit([](void* p) { order += std::to_string(*(int*)p); }, &a);
    Vesk_call_atexit([](void* p) { order += std::to_string(*(int*)p); }, &b);
    VK_vesk_destruct_level = 1;
    vesk_destruct(nullptr);
    EXPECT_EQ(order, "21");
    /* TearDown destructs again: give it an interpreter. */
    vesk_construct(nullptr);
}

}  // namespace

namespace {
using namespace skel_test;

TEST(Lifecycle, ChangedEnvironmentIsFreedAndTheOriginalPutBack) {
    setenv("VESK_BADLANG", "0", 1);
    vesk_construct(nullptr);
    char** original = environ;
    const bool safe = VK_use_safe_putenv;
    VK_use_safe_putenv = false;
    Vesk_my_setenv("VESK_TEST_ENV", "1");
    EXPECT_NE(environ, original) << "changing the environment copies it";
    VK_vesk_destruct_level = 1;
    vesk_destruct(nullptr);
    EXPECT_EQ(environ, original);
    VK_use_safe_putenv = safe;
}

TEST(Lifecycle, LevelTwoReportsUnbalancedScopes) {
    setenv("VESK_BADLANG", "0", 1);
    vesk_construct(nullptr);
    Vesk_push_scope();    /* one more ENTER than LEAVE, left by an embedder */
    VK_vesk_destruct_level = 2;
    ::testing::internal::CaptureStderr();
    vesk_destruct(nullptr);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Unbalanced scopes: 1 more ENTERs than LEAVEs"), std::string::npos) << err;
    VK_vesk_destruct_level = 0;
}

}  // namespace
