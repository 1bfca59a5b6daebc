/* Messages: location tails, warning bit fields, fatal warnings, hooks,
 * errors caught by a frame. */
#include "fmt_fixture.h"

using namespace fmt_test;

namespace {

// What the `last_read` seam reports to the message code. A null name means no handle, an empty one
// prints as "<>", and `by_line` chooses between the words "line" and "chunk".
struct LastRead {
    const char* name = nullptr;
    IV lines = 0;
    bool by_line = true;
};
// Kept at namespace scope because the seam's lambda captures nothing; SetUp() resets it so that no
// test sees another's handle.
LastRead g_last_read;

class Messages : public FmtEnv {
protected:
    void SetUp() override {
        FmtEnv::SetUp();
        g_last_read = LastRead{};
        VK_mess_seams.cop_file = [](const COP* c) -> const char* {
            return c->filegv ? "t.vk" : nullptr;
        };
        VK_mess_seams.last_read = [](const char** name, IV* lines, bool* by_line) {
            // The out parameters stay untouched when there is no handle, so the caller must look
            // at the result first.
            if (!g_last_read.name)
                return false;
            *name = g_last_read.name;
            *lines = g_last_read.lines;
            *by_line = g_last_read.by_line;
            return true;
        };
        // The `cop_file` seam above just compares this pointer with null, so the cast never has to
        // yield a real glob there.
        cop_.filegv = reinterpret_cast<GV*>(&cop_);   /* any non-null glob */
        cop_.line = 3;
    }
    std::string warned(const char* pat, const char* arg) {
        return stderr_of([&] { Vesk_warn(pat, arg); });
    }
};

TEST_F(Messages, TailNamesFileAndLine) {
    // The tail is added when the message does not end in a newline. An empty message gets it too,
    // which is why that text starts with a space.
    EXPECT_EQ(warned("%s", "x"), "x at t.vk line 3.\n");
    EXPECT_EQ(warned("%s", "x\n"), "x\n");
    EXPECT_EQ(warned("%s", ""), " at t.vk line 3.\n");
}

TEST_F(Messages, TailNamesAStatementOptimisedAwayBeforeTheRunningOp) {
    /* cop_ -> list { null (was nextstate, line 7), running op } */
    COP gone{};
    gone.type = OP_NULL;
    gone.targ = OP_NEXTSTATE;
    gone.line = 7;
    gone.filegv = cop_.filegv;
    OP running{};
    LISTOP list{};
    list.flags = OPf_KIDS;
    list.first = reinterpret_cast<OP*>(&gone);
    // The search starts at the sibling of `cop_`, goes down into the list and meets `gone` before
    // `running`; this link fixes that order.
    gone.sibling = &running;
    cop_.sibling = reinterpret_cast<OP*>(&list);
    OP* const saved_op = VK_op;
    VK_op = &running;
    EXPECT_EQ(warned("%s", "x"), "x at t.vk line 7.\n");
    VK_op = nullptr;   /* the running op is not in the tree: the current statement */
    EXPECT_EQ(warned("%s", "x"), "x at t.vk line 3.\n");
    VK_op = saved_op;
    // `cop_` belongs to the fixture and outlives the local ops, so a link left here would dangle.
    cop_.sibling = nullptr;
}

TEST_F(Messages, LineZeroHasNoLocation) {
    cop_.line = 0;
    EXPECT_EQ(warned("%s", "x"), "x.\n");
}

TEST_F(Messages, StatementWithoutFileShowsNull) {
    cop_.filegv = nullptr;
    EXPECT_EQ(warned("%s", "x"), "x at (null) line 3.\n");
}

TEST_F(Messages, TailNamesTheLastReadHandle) {
    g_last_read = {"FH", 2, true};
    EXPECT_EQ(warned("%s", "x"), "x at t.vk line 3, <FH> line 2.\n");
    g_last_read = {"FH", 2, false};
    EXPECT_EQ(warned("%s", "x"), "x at t.vk line 3, <FH> chunk 2.\n");
    g_last_read = {"", 5, true};   /* ARGV */
    EXPECT_EQ(warned("%s", "x"), "x at t.vk line 3, <> line 5.\n");
    g_last_read = {"FH", 0, true};   /* nothing read yet */
    EXPECT_EQ(warned("%s", "x"), "x at t.vk line 3.\n");
}

TEST_F(Messages, GlobalDestructionIsNamedBeforeTheFullStop) {
    VK_dirty = true;
    EXPECT_EQ(warned("%s", "x"), "x at t.vk line 3 during global destruction.\n");
    cop_.line = 0;
    EXPECT_EQ(warned("%s", "x"), "x during global destruction.\n");
}

TEST_F(Messages, MessagesEmbedValues) {
    EXPECT_EQ(stderr_of([] { Vesk_warn("<%-p>", as_sv(S("v"))); }), "<v> at t.vk line 3.\n");
}

TEST_F(Messages, CroakIsCaughtByAFrameWithCodeThree) {
    int code = catching([] { Vesk_croak("bad %d", 7); });
    EXPECT_EQ(code, 3);
    EXPECT_EQ(last_error(), "bad 7 at t.vk line 3.\n");
    EXPECT_EQ(VK_top_env, &VK_start_env);
    code = catching([] { Vesk_die("%s", "gone\n"); });
    EXPECT_EQ(code, 3);
    EXPECT_EQ(last_error(), "gone\n");
    // A null pattern means rethrow: nothing is formatted and no location tail is added.
    catching([] { Vesk_croak(nullptr); });
    EXPECT_EQ(last_error(), "<rethrow>");
}

TEST_F(Messages, CroakCapturesErrnoBeforeAnythingChangesIt) {
    // Clears errno before taking the failure exit, so a status of 2 can come just from the copy
    // that the croak took at its start. The exit jumps with code 2, which replaces the usual 3.
    VK_mess_seams.die_where = [](const char*, STRLEN, bool) {
        errno = 0;   /* output and unwinding may clobber it */
        Vesk_my_failure_exit();
    };
    errno = 2;
    int code = catching([] { Vesk_croak("open failed"); });
    EXPECT_EQ(code, 2);
    EXPECT_EQ(VK_statusvalue, 2);
}

TEST_F(Messages, UncaughtErrorWritesItAndTakesTheFailureExit) {
    // Puts the saved seams back in place of the fixture's, so that the error takes the uncaught
    // route and ends the process.
    VK_mess_seams = saved_seams_;
    cop_.line = 0;
    EXPECT_EXIT({ errno = 0; VK_statusvalue = 0; Vesk_croak("fatal"); }, testing::ExitedWithCode(255),
                "^fatal\\.\n$");
}

/* The enabled / fatal bits of every category, from the packed word. */
STRLEN* field(std::initializer_list<std::pair<unsigned, bool>> cats) {
    // Two bits per category, low for enabled and high for fatal: {12, false} sets byte 3 to 0x01,
    // {0, true} sets byte 0 to 0x03.
    char bits[WARNsize] = {};
    for (auto [c, fatal] : cats)
        bits[c / 4] |= (char)((1 | (fatal ? 2 : 0)) << (2 * (c % 4)));
    return Vesk_new_warnings_bitfield(WARNINGS_STD, bits, WARNsize);
}

TEST_F(Messages, BitFieldEnablesAndMakesFatalPerCategory) {
    // This string turns on the enabled bit of every category without the fatal bit of 34, so the
    // warner below prints and does not jump.
    cop_.warnings = Vesk_new_warnings_bitfield(WARNINGS_STD, WARN_ALLstring, WARNsize);
    for (unsigned c = 0; c < WARN_CATEGORY_COUNT; ++c)
        EXPECT_TRUE(Vesk_ckwarn(c)) << c;
    EXPECT_EQ(stderr_of([] { Vesk_warner(34, "w"); }), "w at t.vk line 3.\n");   /* never fatal */

    char bits[WARNsize] = {};
    bits[3] = (char)0xFF;   /* categories 12 to 15 enabled and fatal */
    // The previous buffer goes in and the result takes its place. The bytes left at zero switch
    // off the categories that were on a moment ago.
    cop_.warnings = Vesk_new_warnings_bitfield(cop_.warnings, bits, WARNsize);
    for (unsigned c = 0; c < WARN_CATEGORY_COUNT; ++c)
        EXPECT_EQ(Vesk_ckwarn(c), c >= 12 && c <= 15) << c;
    // A packed word counts as enabled when one of its categories is: 13 is on, so 3 with 13
    // passes, while 3 and 16 are both off.
    EXPECT_TRUE(Vesk_ckwarn(packWARN2(3, 13)));
    EXPECT_FALSE(Vesk_ckwarn(packWARN2(3, 16)));
    EXPECT_EQ(catching([] { Vesk_warner(13, "w"); }), 3);
    EXPECT_EQ(last_error(), "w at t.vk line 3.\n");
    // One fatal category is enough for the whole word: 20 is not fatal, but 14 is.
    EXPECT_EQ(catching([] { Vesk_warner(packWARN2(20, 14), "w"); }), 3);
    // Vesk_warner() does not test the enabled bit. Category 20 is off and still prints, so callers
    // check first or use the Vesk_ck_ forms.
    EXPECT_EQ(stderr_of([] { Vesk_warner(20, "w"); }), "w at t.vk line 3.\n");
}

TEST_F(Messages, FatalAllMakesEveryCategoryFatal) {
    // Category 0 speaks for all of them: 41 has no bits of its own set here, yet it raises an
    // error.
    cop_.warnings = field({{0, true}});
    EXPECT_EQ(catching([] { Vesk_warner(41, "w"); }), 3);
}

TEST_F(Messages, MarkersDecideWithoutABuffer) {
    cop_.warnings = WARNINGS_STD;
    VK_dowarn = 0;
    EXPECT_FALSE(Vesk_ckwarn(12));
    // The _d form is for categories that are on by default: under WARNINGS_STD it says yes even
    // while `VK_dowarn` is 0.
    EXPECT_TRUE(Vesk_ckwarn_d(12));
    VK_dowarn = G_WARN_ON;
    EXPECT_TRUE(Vesk_ckwarn(12));
    cop_.warnings = WARNINGS_ALL;
    EXPECT_TRUE(Vesk_ckwarn(12));
    EXPECT_TRUE(Vesk_ckwarn_d(12));
    // `VK_dowarn` is still on, so this shows that WARNINGS_NONE silences both forms regardless.
    cop_.warnings = WARNINGS_NONE;
    EXPECT_FALSE(Vesk_ckwarn(12));
    EXPECT_FALSE(Vesk_ckwarn_d(12));
}

TEST_F(Messages, CheckedWarnersTestTheEnabledBits) {
    cop_.warnings = field({{12, false}});
    EXPECT_EQ(stderr_of([] { Vesk_ck_warner(13, "no"); Vesk_ck_warner(12, "yes"); }),
              "yes at t.vk line 3.\n");
    // The next line overwrites the pointer, so the buffer has to be freed here.
    free(cop_.warnings);
    cop_.warnings = WARNINGS_STD;
    VK_dowarn = 0;
    EXPECT_EQ(stderr_of([] { Vesk_ck_warner(12, "no"); Vesk_ck_warner_d(24, "default"); }),
              "default at t.vk line 3.\n");
}

TEST_F(Messages, NewBitFieldCopiesTheBytesAfterALengthWord) {
    // The old value is a marker and not a buffer, so there is no earlier block to reuse. Word 0 of
    // the result holds the byte count and the bytes start at `w + 1`.
    STRLEN* w = Vesk_new_warnings_bitfield(WARNINGS_ALL, "\x01\x02", 2);
    EXPECT_EQ(w[0], 2u);
    EXPECT_EQ(memcmp(w + 1, "\x01\x02", 2), 0);
    w = Vesk_new_warnings_bitfield(w, WARN_ALLstring, WARNsize);
    EXPECT_EQ(w[0], (STRLEN)WARNsize);
    cop_.warnings = w;
}

TEST_F(Messages, FatalMarkerInTheWarnHookMakesWarningsErrors) {
    // A marker in the hook slot, not a hook to call: the warning becomes an error with code 3 and
    // its text goes to last_error().
    VK_warnhook = VK_warnhook_fatal;
    EXPECT_EQ(catching([] { Vesk_warner(44, "Malformed"); }), 3);
    EXPECT_EQ(last_error(), "Malformed at t.vk line 3.\n");
}

struct HookLog {
    std::vector<std::string> calls;
};
// Written by hook lambdas that capture nothing; each hook test empties it first.
HookLog g_hooks;

TEST_F(Messages, WarnHookTakesTheMessageAndDoesNotRecurse) {
    g_hooks = {};
    SV* const hook = as_sv(S("hook"));
    VK_warnhook = hook;
    // Returning true tells the caller that the message was dealt with, so "outer" never reaches
    // STDERR. The slot has to be empty while the hook runs, or the inner warning would call it
    // again without end.
    VK_mess_seams.run_hook = [](SV*, const char* msg, STRLEN len, bool, bool warn) {
        g_hooks.calls.push_back((warn ? "W:" : "D:") + std::string(msg, len));
        Vesk_warn("inner");   /* a warning inside the hook goes to STDERR */
        return true;
    };
    std::string err = stderr_of([] { Vesk_warn("outer"); });
    EXPECT_EQ(g_hooks.calls, (std::vector<std::string>{"W:outer at t.vk line 3.\n"}));
    EXPECT_EQ(err, "inner at t.vk line 3.\n");
    EXPECT_EQ(VK_warnhook, hook);   /* restored after the call */
}

TEST_F(Messages, DieHookRunsBeforeTheErrorAndIsNotReEntered) {
    g_hooks = {};
    VK_diehook = as_sv(S("hook"));
    VK_mess_seams.run_hook = [](SV*, const char* msg, STRLEN len, bool, bool warn) {
        g_hooks.calls.push_back((warn ? "W:" : "D:") + std::string(msg, len));
        // This jumps out of the hook, so the return below is not reached and "from hook" takes the
        // place of "first" as the error.
        Vesk_croak("from hook");   /* raises its own error; no second hook call */
        return true;
    };
    EXPECT_EQ(catching([] { Vesk_croak("first"); }), 3);
    EXPECT_EQ(g_hooks.calls, (std::vector<std::string>{"D:first at t.vk line 3.\n"}));
    EXPECT_EQ(last_error(), "from hook at t.vk line 3.\n");
    /* the hook is free to run again for the next error */
    catching([] { Vesk_croak("second"); });
    // The first call left the hook by a jump and not by returning, so the count of 2 proves that
    // its guard is lifted on that path as well.
    EXPECT_EQ(g_hooks.calls.size(), 2u);
}

TEST_F(Messages, WarningLeavesErrnoAsItFoundIt) {
    // Writing to STDERR can change errno, so the warning must put it back; the check spans
    // stderr_of() too.
    errno = 5;
    stderr_of([] { Vesk_warn("x"); });
    EXPECT_EQ(errno, 5);
}

}  // namespace
