/* The run phase: running the main program to its end or to an exit, the
 * locale set-up's warnings and collation keys, custom op names. */
#include <clocale>
#include <cstdlib>

#include "support/interp_fixture.h"

namespace {
using namespace skel_test;

// An op body takes no arguments, so the test hands the status to exit_body through this variable
// before it starts the program.
IV g_exit_with = 0;

// There is no return value because Vesk_my_exit does not come back: it unwinds to vesk_run, which
// returns the status.
OP* exit_body(void) {
    Vesk_my_exit((U32)g_exit_with);
}

class Run : public Interp {
protected:
    // Only the root is freed, as the start op belongs to the same tree. Both pointers are cleared
    // before the base class tears down, so that nothing there can reach freed ops.
    void TearDown() override {
        Vesk_op_free(VK_main_root);
        VK_main_root = VK_main_start = nullptr;
        Interp::TearDown();
    }
    /* enter, nextstate, [exit], leave as the main program. */
    void program(bool with_exit) {
        OP* enter = Vesk_newOP(OP_ENTER, 0);
        COP* cop = (COP*)Vesk_safesyscalloc(1, sizeof(COP));
        cop->type = OP_NEXTSTATE;
        cop->ppaddr = VK_ppaddr[OP_NEXTSTATE];
        cop->next = (OP*)cop;
        OP* leave = Vesk_newLISTOP(OP_LEAVE, OPf_WANT_VOID, enter, (OP*)cop);
        if (with_exit) {
            // A null op with its body replaced runs our function without needing a type of its
            // own. It has to be appended before LINKLIST, or it would not be in the execution
            // chain.
            OP* ex = Vesk_newOP(OP_NULL, 0);
            ex->ppaddr = exit_body;
            leave = Vesk_append_elem(OP_LEAVE, leave, ex);
        }
        VK_main_start = LINKLIST(leave);
        // The root is the last op to run, and its null next pointer is what ends the chain.
        leave->next = nullptr;
        VK_main_root = leave;
    }
};

TEST_F(Run, ProgramThatReachesItsEndExitsWithZeroEvenAfterAChildStatus) {
    program(false);
    // 5 << 8 is 1280, the wait status of a child that exited with 5. It must not leak into the
    // program's own result.
    VK_statusvalue = 5 << 8;
    EXPECT_EQ(vesk_run(nullptr), 0);
    EXPECT_EQ(VK_top_env, &VK_start_env);
    Vesk_push_scope();   /* the exit unwound the construction's scope */
}

TEST_F(Run, ExitFromInsideTheProgramGivesItsStatus) {
    program(true);
    g_exit_with = 7;
    EXPECT_EQ(vesk_run(nullptr), 7);
    EXPECT_EQ(cxstack_ix, -1) << "the block frame was unwound";
    EXPECT_EQ(VK_savestack_ix, 0);
    Vesk_push_scope();
}

TEST_F(Run, EndBlocksRunInVeskRunOnlyWhenDestructionWillNot) {
    program(false);
    VK_exit_flags = VESK_EXIT_DESTRUCT_END;
    VK_endav = (AV*)Vesk_newSV_type(SVt_PVAV);
    Vesk_av_push(VK_endav, Vesk_newSViv(1));   /* would fail if called */
    EXPECT_EQ(vesk_run(nullptr), 0);
    // A fill of 0 means that the one entry is still queued, so the block was neither run nor taken
    // off the list.
    EXPECT_EQ(AvFILLp(VK_endav), 0);
    SvREFCNT_dec(VK_endav);
    VK_endav = nullptr;
    Vesk_push_scope();
}

TEST(Locale, BadLocaleWarnsAndFallsBackUnlessSilenced) {
    setenv("LC_ALL", "xx_YY.bogus", 1);
    // A value inherited from the environment could silence the warning that is expected here.
    unsetenv("VESK_BADLANG");
    ::testing::internal::CaptureStderr();
    int r = Vesk_init_i18nl10n(1);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(r, 0);
    // The message is checked in two pieces because the lines between them can depend on the
    // environment.
    EXPECT_NE(err.find("vesk: warning: Setting locale failed.\n"
                       "vesk: warning: Please check that your locale settings:\n"
                       "\tLC_ALL = \"xx_YY.bogus\",\n"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("    are supported and installed on your system.\n"
                       "vesk: warning: Falling back to the standard locale (\"C\").\n"),
              std::string::npos)
        << err;
    setenv("VESK_BADLANG", "0", 1);
    ::testing::internal::CaptureStderr();
    Vesk_init_i18nl10n(1);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    ::testing::internal::CaptureStderr();
    Vesk_init_i18nl10n(2);
    EXPECT_NE(::testing::internal::GetCapturedStderr(), "") << "level 2 always warns";
    // Environment and locale belong to the whole process, so both are reset for the tests that
    // follow.
    unsetenv("LC_ALL");
    setlocale(LC_ALL, "C");
}

TEST(Locale, CollationKeyCarriesTheGenerationAndSkipsEmbeddedNuls) {
    Vesk_new_collate(nullptr);
    Vesk_new_collate("C");
    STRLEN len = 0;
    // The input is three bytes with a NUL in the middle. The key is a four-byte generation number
    // followed by "ab", and len counts only the 2 bytes after the number.
    char* key = Vesk_mem_collxfrm("a\0b", 3, &len);
    ASSERT_NE(key, nullptr);
    U32 gen;
    // The number is copied out because a char buffer may not be read directly as a U32.
    memcpy(&gen, key, sizeof gen);
    EXPECT_EQ(gen, VK_collation_ix);
    EXPECT_EQ(len, 2u);
    EXPECT_EQ(std::string(key + 4, len), "ab");
    Vesk_safesysfree(key);
    key = Vesk_mem_collxfrm("", 0, &len);
    EXPECT_EQ(len, 0u);
    Vesk_safesysfree(key);
    Vesk_new_collate(nullptr);
}

// This body is never run; only its address matters, as the key of the registry.
OP* custom_body(void) { return nullptr; }

TEST_F(Interp, CustomOpIsNamedByItsRegisteredEntry) {
    OP* o = Vesk_newOP(OP_CUSTOM, 0);
    o->ppaddr = custom_body;
    VK_custom_op_names = (HV*)Vesk_newSV_type(SVt_PVHV);
    VK_custom_op_descs = (HV*)Vesk_newSV_type(SVt_PVHV);
    EXPECT_STREQ(OP_NAME(o), "custom") << "an empty registry falls back";
    char key[32];
    // The registry key is the body's address as decimal text: a body at 0x1000 would be found
    // under "4096".
    snprintf(key, sizeof key, "%lu", (unsigned long)(uintptr_t)custom_body);
    hv_store(VK_custom_op_names, key, (I32)strlen(key), Vesk_newSVpvn("myop", 4), 0);
    hv_store(VK_custom_op_descs, key, (I32)strlen(key), Vesk_newSVpvn("my op", 5), 0);
    EXPECT_STREQ(OP_NAME(o), "myop");
    EXPECT_STREQ(OP_DESC(o), "my op");
    SvREFCNT_dec(VK_custom_op_names);
    SvREFCNT_dec(VK_custom_op_descs);
    VK_custom_op_names = VK_custom_op_descs = nullptr;
    Vesk_op_free(o);
}

}  // namespace
