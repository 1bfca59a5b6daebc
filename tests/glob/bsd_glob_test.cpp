/* The file-name pattern engine on its own, over a scratch tree: braces,
 * sets, quoting, ~, marks, case, sort orders, fallbacks and the limit. */
#include "../../ext/File-Glob/bsd_glob.cpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <string>
#include <vector>

namespace {

class Glob : public ::testing::Test {
protected:
    std::string root, old_cwd;
    void SetUp() override {
        char tmpl[] = "/tmp/vesk_glob_XXXXXX";
        root = mkdtemp(tmpl);
        char cwd[4096];
        old_cwd = getcwd(cwd, sizeof cwd);
        ASSERT_EQ(chdir(root.c_str()), 0);
        for (const char* f : {"a1", "a2", "b1", "b2", ".hid", "]", "a", "-", "c", "*", "ab",
                              "X", "Y", "x", "y"})
            touch(f);
        mkdir("sub", 0755);
        mkdir("sub2", 0755);
        touch("sub/in");
        symlink("sub", "link");
    }
    void TearDown() override {
        ASSERT_EQ(chdir(old_cwd.c_str()), 0);
        std::string cmd = "rm -rf '" + root + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
    static void touch(const char* name) { close(open(name, O_CREAT | O_WRONLY, 0644)); }
    static std::vector<std::string> run(const char* pat, int flags, int* code = nullptr,
                                        int (*errfunc)(const char*, int) = nullptr) {
        glob_result g;
        memset(&g, 0, sizeof g);
        const int rc = bsd_glob(pat, flags, errfunc, &g);
        if (code)
            *code = rc;
        std::vector<std::string> out;
        for (int i = 0; i < g.gl_pathc; i++)
            out.push_back(g.gl_pathv[i]);
        bsd_globfree(&g);
        return out;
    }
};

using V = std::vector<std::string>;

struct glob_case {
    const char* pattern;
    int flags;
    V want;
};

TEST_F(Glob, PatternsExpandAsTheShellDoes) {
    const glob_case cases[] = {
        {"{}", GLOB_BRACE | GLOB_NOCHECK, {"{}"}},
        {"a{}b", GLOB_BRACE | GLOB_NOCHECK, {"ab"}},
        {"{,}", GLOB_BRACE | GLOB_NOCHECK, {"", ""}},
        {"{b,a}?", GLOB_BRACE, {"b1", "b2", "a1", "a2", "ab"}},
        {"{a,{b,c}}", GLOB_BRACE | GLOB_NOCHECK, {"a", "b", "c"}},
        {"q{a,{b,c}}z", GLOB_BRACE | GLOB_NOCHECK, {"qaz", "qbz", "qcz"}},
        {"x{y", GLOB_BRACE | GLOB_NOCHECK, {"x"}},
        {"{a[,]b,c}", GLOB_BRACE | GLOB_NOCHECK, {"a[,]b", "c"}},
        {"[]a]", 0, {"]", "a"}},
        {"[a-]", 0, {"-", "a"}},
        {"[!a-c]1", GLOB_NOCHECK, {"[!a-c]1"}},
        {"[!a]?", 0, {"b1", "b2"}},
        {"[x", GLOB_NOMAGIC, {"[x"}},
        {"nomatch*", GLOB_NOMAGIC, {}},
        {"nomatch", GLOB_NOMAGIC, {"nomatch"}},
        {"\\*", GLOB_QUOTE, {"*"}},
        {"a\\*b", GLOB_QUOTE | GLOB_NOCHECK, {"a*b"}},
        {"ab\\", GLOB_QUOTE | GLOB_NOCHECK, {"ab\\"}},
        {"\\{a,b}", GLOB_QUOTE | GLOB_BRACE | GLOB_NOCHECK, {"{a,b}"}},
        {"*/", 0, {"link/", "sub/", "sub2/"}},
        {"su*", GLOB_MARK, {"sub/", "sub2/"}},
        {"sub/", GLOB_MARK, {"sub/"}},
        {"l*", GLOB_MARK, {"link/"}},
        {"*/in", 0, {"link/in", "sub/in"}},
        {"A?", GLOB_NOCASE, {"a1", "a2", "ab"}},
        {"[X-Y]", GLOB_NOCASE | GLOB_NOSORT, {}},
        {"", 0, {}},
        {"", GLOB_NOCHECK, {""}},
        {"", GLOB_NOMAGIC, {""}},
    };
    for (const auto& c : cases) {
        V got = run(c.pattern, c.flags);
        if (c.flags & GLOB_NOSORT)
            std::sort(got.begin(), got.end());
        V want = c.want;
        if (std::string(c.pattern) == "[X-Y]")
            want = {"X", "Y", "x", "y"};
        EXPECT_EQ(got, want) << "pattern " << c.pattern;
    }
}

TEST_F(Glob, HiddenNamesNeedALeadingDot) {
    for (const std::string& name : run("*", 0))
        EXPECT_NE(name[0], '.');
    EXPECT_EQ(run(".*", 0), (V{".", "..", ".hid"}));
}

TEST_F(Glob, SortOrders) {
    EXPECT_EQ(run("[xyXY]", 0), (V{"X", "Y", "x", "y"}));
    EXPECT_EQ(run("[xyXY]", GLOB_ALPHASORT), (V{"X", "x", "Y", "y"}));
    /* Bytes above 0x7F read as negative: they sort first without regard to case. */
    touch("\xe9t");
    EXPECT_EQ(run("?t", GLOB_ALPHASORT), (V{"\xe9t"}));
    touch("Zt");
    EXPECT_EQ(run("?t", GLOB_ALPHASORT), (V{"\xe9t", "Zt"}));
    EXPECT_EQ(run("?t", 0), (V{"Zt", "\xe9t"}));
}

TEST_F(Glob, TildeUsesHomeFirst) {
    const char* old = getenv("HOME");
    std::string saved = old ? old : "";
    setenv("HOME", "/home/someone", 1);
    EXPECT_EQ(run("~/x", GLOB_TILDE | GLOB_NOCHECK), (V{"/home/someone/x"}));
    EXPECT_EQ(run("~", GLOB_TILDE | GLOB_NOCHECK), (V{"/home/someone"}));
    EXPECT_EQ(run("~nosuchuser_vesk/x", GLOB_TILDE | GLOB_NOCHECK), (V{"~nosuchuser_vesk/x"}));
    EXPECT_EQ(run("~root", GLOB_TILDE | GLOB_NOCHECK).size(), 1u);
    EXPECT_EQ(run("\\~/x", GLOB_TILDE | GLOB_QUOTE | GLOB_NOCHECK), (V{"~/x"}));
    if (old)
        setenv("HOME", saved.c_str(), 1);
    else
        unsetenv("HOME");
}

int stop_always(const char*, int) { return 1; }
int go_on(const char*, int) { return 0; }

TEST_F(Glob, UnopenableDirectories) {
    int code = 99;
    EXPECT_EQ(run("nodir/*", 0, &code), V{});
    EXPECT_EQ(code, 0);
    run("nodir/*", 0, &code, go_on);
    EXPECT_EQ(code, 0);
    run("nodir/*", GLOB_ERR, &code, go_on);
    EXPECT_EQ(code, GLOB_ABEND);
    run("nodir/*", 0, &code, stop_always);
    EXPECT_EQ(code, GLOB_ABEND);
}

TEST_F(Glob, LimitStopsButKeepsWhatWasFound) {
    mkdir("many", 0755);
    const std::string longname(200, 'n');
    for (int i = 0; i < 12000; i++)
        touch(("many/" + longname + std::to_string(i)).c_str());
    int code = 0;
    const V got = run("many/*", GLOB_LIMIT | GLOB_NOSORT, &code);
    EXPECT_EQ(code, GLOB_NOSPACE);
    EXPECT_GT(got.size(), 0u);
    EXPECT_LT(got.size(), 12000u);
    /* The path that crossed the limit is kept. */
    size_t total = 0;
    for (const auto& p : got)
        total += p.size() + 1;
    EXPECT_GE(total + 8 * (got.size() + 1), (size_t)GLOB_LIMIT_BYTES);
    EXPECT_EQ(run("many/*", GLOB_NOSORT, &code).size(), 12000u);
    EXPECT_EQ(code, 0);
}

TEST_F(Glob, LongPatternsAreCut) {
    const std::string pat(3000, 'q');
    const V got = run(pat.c_str(), GLOB_NOCHECK);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].size(), 1023u);
}

}  // namespace
