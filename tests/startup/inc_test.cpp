/* Start-up run inside the test process: the module search path, the
 * argument and environment variables, and the switches' effect on the
 * interpreter state, read straight from the globals. */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "vesk.h"

namespace {

/* A constructed interpreter that start-up has run in; torn down fully. */
class Startup : public ::testing::Test {
protected:
    /* The interpreter is built in parse(), after the test has set the
     * environment: construction takes the process environment as it is. */
    void SetUp() override {
        setenv("VESK_BADLANG", "0", 1);
        // Values inherited from the shell would change the search path and switches that the tests
        // compare exactly.
        for (const char* v : {"VESK5LIB", "VESKLIB", "VESK5OPT"})
            unsetenv(v);
    }
    // Can run more than once for one test: constructed_ guards the interpreter, so a second call,
    // or one before parse(), destroys nothing.
    void TearDown() override {
        if (constructed_) {
            VK_vesk_destruct_level = 1;
            VK_exit_flags = 0;
            vesk_destruct(nullptr);
            constructed_ = false;
        }
        for (const char* v : {"VESK5LIB", "VESKLIB", "VESK5OPT"})
            unsetenv(v);
    }
    // Builds a new interpreter on each call, so a test that wants another one must go through
    // TearDown first.
    int parse(std::vector<std::string> args) {
        vesk_construct(nullptr);
        // Set before start-up runs, so an interpreter whose parse fails is still torn down.
        constructed_ = true;
        args_ = std::move(args);
        args_.insert(args_.begin(), "vesk");
        argv_.clear();
        // The pointers are taken only after the insert above, which moves the strings. Both
        // vectors are members, so the argument text outlives this call.
        for (auto& a : args_)
            argv_.push_back(a.data());
        argv_.push_back(nullptr);
        // The count leaves out the closing null: {"-e", ";"} gives 3 with the program name.
        return vesk_parse(nullptr, nullptr, (int)args_.size(), argv_.data(), nullptr);
    }
    static std::vector<std::string> strings(AV* av) {
        std::vector<std::string> v;
        // AvFILL is the last index, not a length, so an empty array gives -1 and the loop does not
        // run. A null array also yields an empty list.
        for (SSize_t i = 0; av && i <= AvFILL(av); i++) {
            SV** e = Vesk_av_fetch(av, i, false);
            v.emplace_back(e ? SvPV_nolen(*e) : "<null>");
        }
        return v;
    }
    static std::vector<std::string> inc() { return strings(GvAVn(VK_incgv)); }
    std::vector<std::string> args_;
    std::vector<char*> argv_;
    bool constructed_ = false;
};

// Order matters, as the tests compare whole lists. The site stem and "." are not in here because
// other entries can come between, and "." is missing under taint checks.
const std::vector<std::string> kCompiledIn = {
    "/usr/local/lib/vesk5/site_vesk/5.12.3/x86_64-linux",
    "/usr/local/lib/vesk5/site_vesk/5.12.3",
    VESK_BUILD_DIR "/lib",
    VESK_PRIVLIB,
};

/* A scratch tree: a/ has every sub-directory, b/ none, c/5.12.3 is a
 * plain file (so it is not a directory to search). */
struct scratch_tree {
    std::string root;
    scratch_tree() {
        char tmpl[] = "/tmp/vesk_inc_XXXXXX";
        root = mkdtemp(tmpl);
        // mkdir makes one level at a time, so parents are listed before their children.
        for (const char* d : {"/a", "/a/5.12.3", "/a/5.12.3/x86_64-linux", "/a/x86_64-linux",
                              "/a/5.6.0", "/b", "/c"})
            mkdir((root + d).c_str(), 0755);
        FILE* f = fopen((root + "/c/5.12.3").c_str(), "w");
        if (f)
            fclose(f);
    }
    // rmdir removes only empty directories: the plain file goes first, then children before
    // parents. Anything added to the constructor needs an entry here too.
    ~scratch_tree() {
        for (const char* p : {"/c/5.12.3"})
            unlink((root + p).c_str());
        for (const char* d : {"/a/5.12.3/x86_64-linux", "/a/5.12.3", "/a/x86_64-linux", "/a/5.6.0",
                              "/a", "/b", "/c"})
            rmdir((root + d).c_str());
        rmdir(root.c_str());
    }
    std::string operator()(const char* p) const { return root + p; }
};

TEST_F(Startup, DefaultSearchPathIsCompiledInThenSiteStemThenDot) {
    ASSERT_EQ(parse({"-e", ";"}), 0);
    std::vector<std::string> want = kCompiledIn;
    want.push_back("/usr/local/lib/vesk5/site_vesk");
    want.push_back(".");
    EXPECT_EQ(inc(), want);
}

TEST_F(Startup, SearchPathOrderWithIncludeSwitchesAndVesk5lib) {
    scratch_tree t;
    /* Empty pieces of the list are skipped. */
    setenv("VESK5LIB", (":" + t("/a") + "::" + t("/b") + ":").c_str(), 1);
    setenv("VESK5OPT", ("-I" + t("/c")).c_str(), 1);
    ASSERT_EQ(parse({"-I" + t("/b"), "-I", t("/a"), "-e", ";"}), 0);
    // After c come the command line's -I directories in the order given, b then a, and then the
    // VESK5LIB list, a then b. Each directory follows its own version and architecture
    // sub-directories; b has none and stands alone.
    std::vector<std::string> want = {
        t("/c"),  /* VESK5OPT -I goes to the front; c/5.12.3 is a file */
        t("/b"),
        t("/a/5.12.3/x86_64-linux"), t("/a/5.12.3"), t("/a/5.6.0"), t("/a/x86_64-linux"), t("/a"),
        t("/a/5.12.3/x86_64-linux"), t("/a/5.12.3"), t("/a/x86_64-linux"), t("/a"),
        t("/b"),
    };
    want.insert(want.end(), kCompiledIn.begin(), kCompiledIn.end());
    // For a VESK5LIB entry the older version's directory is held back until after the compiled-in
    // paths, while the -I entry for a has it right beside the others.
    want.push_back(t("/a/5.6.0"));
    want.push_back("/usr/local/lib/vesk5/site_vesk");
    want.push_back(".");
    EXPECT_EQ(inc(), want);
}

TEST_F(Startup, VeskLibAddsOnlyTheDirectoriesThemselves) {
    scratch_tree t;
    setenv("VESKLIB", (t("/a") + ":" + t("/b")).c_str(), 1);
    ASSERT_EQ(parse({"-e", ";"}), 0);
    auto got = inc();
    ASSERT_GE(got.size(), 2u);
    EXPECT_EQ(got[0], t("/a"));
    EXPECT_EQ(got[1], t("/b"));
    // A compiled-in path directly after b shows that the sub-directories of a, which do exist,
    // were not added.
    EXPECT_EQ(got[2], kCompiledIn[0]);
}

TEST_F(Startup, TaintChecksReadNoLibraryVariableAndLeaveOutDot) {
    scratch_tree t;
    setenv("VESK5LIB", t("/a").c_str(), 1);
    // The -I directory still counts under -T; only the one from the environment is dropped.
    ASSERT_EQ(parse({"-T", "-I" + t("/b"), "-e", ";"}), 0);
    std::vector<std::string> want = {t("/b")};
    want.insert(want.end(), kCompiledIn.begin(), kCompiledIn.end());
    want.push_back("/usr/local/lib/vesk5/site_vesk");
    EXPECT_EQ(inc(), want);
}

TEST_F(Startup, ArgumentsAfterAnEProgramReachArgvAndDollarZeroIsDashE) {
    ASSERT_EQ(parse({"-e", ";", "one", "-two"}), 0);
    // "-two" comes after the first plain argument, so it is passed on and not read as a switch.
    EXPECT_EQ(strings(GvAVn(VK_argvgv)), (std::vector<std::string>{"one", "-two"}));
    EXPECT_STREQ(SvPV_nolen(Vesk_get_sv("0", 0)), "-e");
    // "\030" is the single character Control-X, the name of the variable that holds the program's
    // own name.
    EXPECT_STREQ(SvPV_nolen(Vesk_get_sv("\030", 0)), "vesk");
}

TEST_F(Startup, DashSSetsVariablesFromLeadingSwitchArguments) {
    /* With -e the script arguments follow a "--" of their own. */
    ASSERT_EQ(parse({"-s", "-e", ";", "--", "-foo", "-bar=baz=1", "--", "-x"}), 0);
    // The first "--" ends vesk's own switches. Then -foo becomes 1, -bar=baz=1 is split at its
    // first "=" only, and the second "--" ends the variables and is dropped, leaving "-x" as an
    // ordinary argument.
    EXPECT_EQ(SvIV(Vesk_get_sv("main::foo", 0)), 1);
    EXPECT_STREQ(SvPV_nolen(Vesk_get_sv("main::bar", 0)), "baz=1");
    EXPECT_EQ(Vesk_get_sv("main::x", 0), nullptr);
    EXPECT_EQ(strings(GvAVn(VK_argvgv)), (std::vector<std::string>{"-x"}));
}

TEST_F(Startup, EnvironmentHashHoldsTheProcessEnvironment) {
    setenv("VESK_STARTUP_PROBE", "a=b", 1);
    ASSERT_EQ(parse({"-e", ";"}), 0);
    // 18 is the length of the key without its terminator and must change with the name.
    SV** v = hv_fetch(GvHVn(VK_envgv), "VESK_STARTUP_PROBE", 18, false);
    ASSERT_NE(v, nullptr);
    // The value keeps its "=", so an entry is split at the first one only.
    EXPECT_STREQ(SvPV_nolen(*v), "a=b");
    unsetenv("VESK_STARTUP_PROBE");
}

TEST_F(Startup, StandardHandlesAndTheirLowerCaseAliasesShareTheirIo) {
    ASSERT_EQ(parse({"-e", ";"}), 0);
    // The first element spells out std::pair because the list's type cannot be deduced from bare
    // braces.
    for (auto [upper, lower] : {std::pair{"STDIN", "stdin"}, {"STDOUT", "stdout"},
                                {"STDERR", "stderr"}}) {
        GV* a = Vesk_gv_fetchpv(upper, 0, SVt_PVIO);
        GV* b = Vesk_gv_fetchpv(lower, 0, SVt_PVIO);
        ASSERT_TRUE(a && b) << upper;
        EXPECT_EQ(GvIOp(a), GvIOp(b)) << upper;
    }
    EXPECT_EQ(VK_defoutgv, Vesk_gv_fetchpv("STDOUT", 0, SVt_PVIO));
    EXPECT_EQ(strings(Vesk_get_av("IO::File::ISA", 0)),
              (std::vector<std::string>{"IO::Handle", "IO::Seekable", "Exporter"}));
}

/* -0 and -l: the record separators they leave. */
TEST_F(Startup, RecordSeparatorSwitches) {
    // One command line and the separators expected after it. The digits are octal, so -012 is a
    // newline and -l015 a carriage return, while 0x takes a code point stored as UTF-8. A bare -l
    // copies the input separator of that moment: after -00 that is "\n\n", but before it still
    // "\n".
    struct sep_case {
        std::vector<std::string> args;
        bool defined;
        std::string rs;
        std::string ors;  /* empty: -l not given */
    } cases[] = {
        {{"-00"}, true, "", ""},
        {{"-0777"}, false, "", ""},
        {{"-0"}, true, std::string("\0", 1), ""},
        {{"-012"}, true, "\n", ""},
        {{"-0x1F600"}, true, "\xF0\x9F\x98\x80", ""},
        {{"-00", "-l"}, true, "", "\n\n"},
        {{"-l", "-00"}, true, "", "\n"},
        {{"-l015"}, true, "\n", "\r"},
    };
    for (auto& c : cases) {
        // Each row needs an untouched interpreter. On the first pass there is nothing to destroy,
        // and the last one is left to the fixture.
        TearDown();
        SetUp();
        auto args = c.args;
        args.insert(args.end(), {"-e", ";"});
        ASSERT_EQ(parse(args), 0) << c.args[0];
        SV* rs = Vesk_get_sv("/", 0);
        EXPECT_EQ(SvOK(rs) != 0, c.defined) << c.args[0];
        if (c.defined) {
            STRLEN len;
            // Compared by length, since for -0 the separator is one NUL byte, which a C string
            // comparison would take for empty.
            const char* p = SvPV(rs, len);
            EXPECT_EQ(std::string(p, len), c.rs) << c.args[0];
        }
        if (!c.ors.empty()) {
            STRLEN len;
            const char* p = SvPV(VK_ors_sv, len);
            EXPECT_EQ(std::string(p, len), c.ors) << c.args[0];
        }
    }
}

/* -M and -m build source lines for the lexer to compile first. */
TEST_F(Startup, ModuleSwitchesBuildTheirUseLines) {
    ASSERT_EQ(parse({"-e", ";"}), 0);
    // The import list is quoted with NUL bytes as delimiters, so the expected line needs its
    // length, 29, spelled out; without it the string would end at the first NUL.
    struct { const char* sw; std::string line; } cases[] = {
        {"MFoo=bar,baz", std::string("use Foo split(/,/,q\0bar,baz\0)", 29)},
        {"M-Foo", " no Foo"},
        {"MFoo::Bar qw(x)", "use Foo::Bar qw(x)"},
        {"mFoo", "use Foo ()"},
        {"mFoo::", "use Foo:: ()"},
    };
    for (auto& c : cases) {
        // Starting without an array makes element 0 the line of this row and not of an earlier
        // one.
        SvREFCNT_dec((SV*)VK_preambleav);
        VK_preambleav = nullptr;
        const char* next = Vesk_moreswitches(c.sw);
        ASSERT_NE(next, nullptr);
        // The module switches use up their whole argument, so no letters remain to be read as
        // further switches.
        EXPECT_EQ(*next, '\0') << c.sw;
        ASSERT_NE(VK_preambleav, nullptr);
        STRLEN len;
        const char* p = SvPV(AvARRAY(VK_preambleav)[0], len);
        EXPECT_EQ(std::string(p, len), c.line) << c.sw;
    }
    SvREFCNT_dec((SV*)VK_preambleav);
    VK_preambleav = nullptr;
}

TEST_F(Startup, SwitchClustersGoOnAfterEachLetter) {
    ASSERT_EQ(parse({"-e", ";"}), 0);
    const char* s = "wnal";
    // Each call handles one letter and returns where the next begins, so "wnal" takes four rounds.
    while (s && *s)
        s = Vesk_moreswitches(s);
    EXPECT_TRUE(VK_minus_n && VK_minus_a && VK_minus_l);
    EXPECT_TRUE(VK_dowarn & 1);
    EXPECT_STREQ(Vesk_moreswitches("X-w"), "-w");
    // -X replaces the value and does not add to it: the bit that "w" set above is gone.
    EXPECT_EQ(VK_dowarn, 4);
    /* -w does not turn warnings back on after -X. */
    (void)Vesk_moreswitches("w");
    EXPECT_EQ(VK_dowarn, 4);
    VK_minus_n = VK_minus_a = VK_minus_l = false;
}

TEST_F(Startup, VeskOptSwitchesAddToTheCommandLine) {
    // The blanks before, between and after the switches are deliberate: they have to be skipped.
    setenv("VESK5OPT", "  -w   -C7 ", 1);
    ASSERT_EQ(parse({"-e", ";"}), 0);
    EXPECT_TRUE(VK_dowarn & 1);
    EXPECT_EQ(VK_unicode, 7u);
}

TEST_F(Startup, VeskOptStartingWithTaintTurnsOnTaintChecksAndIgnoresTheRest) {
    // -e is normally refused in this variable, so a parse that returns 0 shows the text after -T
    // was not looked at.
    setenv("VESK5OPT", "-T -e 1", 1);
    ASSERT_EQ(parse({"-e", ";"}), 0);
    EXPECT_TRUE(VK_tainting);
    EXPECT_FALSE(VK_taint_warn);
    EXPECT_NE(inc().back(), ".");
}

// A plain TEST without the fixture, as the answer is worked out from the arguments before any
// interpreter exists.
TEST(DoingTaint, SetIdOrALeadingTaintSwitchMeansTaintChecks) {
    struct { std::vector<const char*> argv; bool want; } cases[] = {
        {{"vesk", "-T", "x"}, true},
        {{"vesk", "-tw"}, true},
        {{"vesk", "-wT"}, false},  /* only the first argument is looked at */
        {{"vesk"}, false},
    };
    for (auto& c : cases) {
        std::vector<char*> argv;
        for (const char* a : c.argv)
            argv.push_back(const_cast<char*>(a));
        // The null is for the array only; the count passed below is that of c.argv, which does not
        // include it.
        argv.push_back(nullptr);
        /* The test does not run set-id, so only the switch decides. */
        EXPECT_EQ(Vesk_doing_taint((int)c.argv.size(), argv.data(), nullptr), c.want)
            << (c.argv.size() > 1 ? c.argv[1] : "(none)");
    }
}

}  // namespace
