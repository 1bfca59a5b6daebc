/* The debugging run loop: the watched word, the op profile, the skipped
 * debugger statements and the null start, on programs run through it by
 * string evals (each eval starts a loop through VK_runops). */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <unistd.h>

#include "vesk.h"
#include "dump.h"

namespace {

// Each test gets a newly constructed interpreter that has parsed the one-statement program ";" and
// has the debugging loop installed as VK_runops. Code given to run() is evalled, so its ops go
// through that loop, and capture() collects what is printed meanwhile.
class DebugLoop : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("VESK_BADLANG", "0", 1);
        vesk_construct(nullptr);
        char* argv[] = {(char*)"vesk", (char*)"-e", (char*)";", nullptr};
        ASSERT_EQ(vesk_parse(nullptr, nullptr, 3, argv, nullptr), 0);
        VK_runops = Vesk_runops_debug;
    }
    void TearDown() override {
        // The standard loop and clear debug bits are set before vesk_destruct, so code that runs
        // during destruction is neither traced nor counted.
        VK_runops = Vesk_runops_standard;
        VK_debug = 0;
        VK_watchaddr = nullptr;
        // The tests compare exact counts, so a table that exists is zeroed; the pointer can still
        // be null when no test has profiled.
        if (VK_profiledata)
            memset(VK_profiledata, 0, VK_MAXO * sizeof(U32));
        VK_vesk_destruct_level = 1;
        VK_exit_flags = 0;
        vesk_destruct(nullptr);
    }
    /* What f writes to standard error. */
    template <class F> static std::string capture(F&& f) {
        fflush(stderr);
        FILE* const tmp = tmpfile();
        const int saved = dup(2);
        dup2(fileno(tmp), 2);
        f();
        // The interpreter buffers its own error handle, so it is flushed while descriptor 2 still
        // means the temporary file; later the text would go to the real standard error.
        Vesk_VeskIO_flush(Vesk_VeskIO_stderr());
        dup2(saved, 2);
        close(saved);
        std::string text;
        // The duplicated descriptor shares its file offset with tmp, which therefore stands at the
        // end of what was written.
        rewind(tmp);
        for (int c; (c = fgetc(tmp)) != EOF;)
            text += (char)c;
        fclose(tmp);
        return text;
    }
    /* Runs code, giving what it wrote to standard error. */
    static std::string run(const char* code) {
        const std::string text = capture([&] { (void)Vesk_eval_pv(code, false); });
        // A snippet that failed to compile would also print nothing, so the error variable is
        // checked to be empty.
        EXPECT_EQ(std::string(SvPV_nolen(GvSVn(VK_errgv))), "") << code;
        return text;
    }
    static size_t count(const std::string& text, const std::string& what) {
        size_t n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
            n++;
        return n;
    }
};

TEST_F(DebugLoop, WithNoSwitchesTheProgramRunsAsUnderTheStandardLoop) {
    EXPECT_EQ(run("our $r = join ',', map { $_ * 2 } 1 .. 3;"), "");
    EXPECT_STREQ(SvPV_nolen(Vesk_get_sv("main::r", 0)), "2,4,6");
    EXPECT_EQ(VK_tainted, false);
}

TEST_F(DebugLoop, ProfileCountsEveryOpOfALoopBodyOncePerIteration) {
    // One multiply and one add for each of ten passes give exactly 10 each; the last statement
    // switches counting off again.
    run("$^D = 0x40; our $x = 0; for my $i (1 .. 10) { $x = $x * 3 + $i } $^D = 0;");
    ASSERT_NE(VK_profiledata, nullptr);
    EXPECT_EQ(VK_profiledata[OP_MULTIPLY], 10u);
    EXPECT_EQ(VK_profiledata[OP_ADD], 10u);
    EXPECT_EQ(VK_profiledata[OP_SUBTRACT], 0u) << "an op never run is not counted";
    const std::string text = capture(Vesk_debprofdump);
    EXPECT_NE(text.find("   10 multiply\n"), std::string::npos) << text;
    EXPECT_EQ(text.find(" subtract\n"), std::string::npos) << text;
}

TEST_F(DebugLoop, TheDebuggersOwnStatementsAreCountedOnlyWhenAskedFor) {
    run("$^D = 0x40; { package DB; my $y = 1; $y = $y ** 2 for 1 .. 5; } $^D = 0;");
    // Either a missing table or a zero entry means that the five powers were not counted.
    EXPECT_EQ(VK_profiledata ? VK_profiledata[OP_POW] : 0u, 0u);
    run("$^D = 0x80040; { package DB; my $y = 1; $y = $y ** 2 for 1 .. 5; } $^D = 0;");
    ASSERT_NE(VK_profiledata, nullptr);
    EXPECT_EQ(VK_profiledata[OP_POW], 5u);
}

TEST_F(DebugLoop, AChangedWatchedWordIsReportedBeforeEveryLaterOp) {
    SV* const w = Vesk_get_sv("main::w", GVFETCH_ADD);
    Vesk_sv_setiv(w, 1);
    // The watched word is the integer inside the scalar, so $w is given an integer first and the
    // word reads 1 when armed.
    const std::string armed = capture([&] { Vesk_watch((U64*)&SvIVX(w)); });
    EXPECT_NE(armed.find("WATCHING, "), std::string::npos);
    EXPECT_NE(armed.find(" is currently 1\n"), std::string::npos);
    /* Only while VK_debug is non-zero: $^D = 0 leaves the mark bit. */
    const std::string text = run("$^D = 0; $w = 2; my $a = 1; my $b = 2;");
    // Equal counts mean that each warning names the same change, 1 to 2: the old value in the
    // report stays the one seen when the watch was set.
    EXPECT_EQ(count(text, " changed from 1 to 2\n"), count(text, "WARNING: "));
    EXPECT_GE(count(text, "WARNING: "), 3u) << text;
    EXPECT_EQ(VK_debug, DEBUG_TOP_FLAG);
}

TEST_F(DebugLoop, ANullStartWarnsAndRunsNothing) {
    OP* const old = VK_op;
    VK_op = nullptr;
    // Starts at -1 so that the 0 checked below must come from the loop.
    int result = -1;
    const std::string text = capture([&] { result = Vesk_runops_debug(); });
    VK_op = old;
    EXPECT_EQ(result, 0);
    EXPECT_NE(text.find("NULL OP IN RUN"), std::string::npos) << text;
}

}  // namespace
