/* The file-name pattern engine on its own, over a scratch tree: braces,
 * sets, quoting, ~, marks, case, sort orders, fallbacks and the limit. */
#include "../../ext/File-Glob/bsd_glob.cpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <string>
#include <vector>

namespace {

// Each test runs with a new scratch tree as its working directory, so patterns and expected paths
// are relative to it. The file system must keep case apart, as both `X` and `x` are made.
class Glob : public ::testing::Test {
protected:
    std::string root, old_cwd;
    void SetUp() override {
        // mkdtemp writes the chosen name over the X's, so this has to be a writable array.
        char tmpl[] = "/tmp/vesk_glob_XXXXXX";
        root = mkdtemp(tmpl);
        char cwd[4096];
        old_cwd = getcwd(cwd, sizeof cwd);
        ASSERT_EQ(chdir(root.c_str()), 0);
        // `]`, `-` and `*` are files as well as pattern characters, so a set or a quoted star has
        // a real name to find. `X`, `Y`, `x` and `y` serve the case and sorting tests.
        for (const char* f : {"a1", "a2", "b1", "b2", ".hid", "]", "a", "-", "c", "*", "ab",
                              "X", "Y", "x", "y"})
            touch(f);
        mkdir("sub", 0755);
        mkdir("sub2", 0755);
        touch("sub/in");
        symlink("sub", "link");
    }
    void TearDown() override {
        // The process must leave the tree before it is removed, or the next SetUp would call
        // getcwd in a directory that is gone.
        ASSERT_EQ(chdir(old_cwd.c_str()), 0);
        std::string cmd = "rm -rf '" + root + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
    // The descriptor is closed at once, so the limit test can make 12000 files without running out
    // of them.
    static void touch(const char* name) { close(open(name, O_CREAT | O_WRONLY, 0644)); }
    // Copies the paths into strings before bsd_globfree releases the list. They are copied
    // whatever the return code is, which the limit test needs to see a partial result.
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

// Results are compared in order. `{b,a}?` gives b1, b2 before a1, a2, ab because each brace
// alternative is sorted on its own. `[!a-c]1` leaves out both a1 and b1, so nothing matches and
// GLOB_NOCHECK returns the pattern. `[x` has no closing bracket and counts as plain text, so
// GLOB_NOMAGIC returns it, while `nomatch*` has a real star and gives nothing.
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
        // Unsorted results come in directory order, which differs between file systems.
        if (c.flags & GLOB_NOSORT)
            std::sort(got.begin(), got.end());
        V want = c.want;
        // The table's empty list for this pattern is only a placeholder: without regard to case
        // the range X to Y takes in all four names.
        if (std::string(c.pattern) == "[X-Y]")
            want = {"X", "Y", "x", "y"};
        EXPECT_EQ(got, want) << "pattern " << c.pattern;
    }
}

TEST_F(Glob, HiddenNamesNeedALeadingDot) {
    for (const std::string& name : run("*", 0))
        EXPECT_NE(name[0], '.');
    // The directory's own `.` and `..` entries match too, and come first because `.` sorts before
    // `h`.
    EXPECT_EQ(run(".*", 0), (V{".", "..", ".hid"}));
}

TEST_F(Glob, SortOrders) {
    EXPECT_EQ(run("[xyXY]", 0), (V{"X", "Y", "x", "y"}));
    // Names pair up by letter, with the capital first within a pair, where plain byte order puts
    // both capitals first.
    EXPECT_EQ(run("[xyXY]", GLOB_ALPHASORT), (V{"X", "x", "Y", "y"}));
    /* Bytes above 0x7F read as negative: they sort first without regard to case. */
    touch("\xe9t");
    EXPECT_EQ(run("?t", GLOB_ALPHASORT), (V{"\xe9t"}));
    touch("Zt");
    EXPECT_EQ(run("?t", GLOB_ALPHASORT), (V{"\xe9t", "Zt"}));
    // Without the flag the two names swap: 0xE9 now counts as 233 and follows `Z` at 90, where as
    // a signed byte it was -23.
    EXPECT_EQ(run("?t", 0), (V{"Zt", "\xe9t"}));
}

TEST_F(Glob, TildeUsesHomeFirst) {
    const char* old = getenv("HOME");
    // A copy is kept because setenv may invalidate the pointer getenv returned.
    std::string saved = old ? old : "";
    setenv("HOME", "/home/someone", 1);
    EXPECT_EQ(run("~/x", GLOB_TILDE | GLOB_NOCHECK), (V{"/home/someone/x"}));
    EXPECT_EQ(run("~", GLOB_TILDE | GLOB_NOCHECK), (V{"/home/someone"}));
    EXPECT_EQ(run("~nosuchuser_vesk/x", GLOB_TILDE | GLOB_NOCHECK), (V{"~nosuchuser_vesk/x"}));
    // Only the count is checked, as root's home directory differs between systems.
    EXPECT_EQ(run("~root", GLOB_TILDE | GLOB_NOCHECK).size(), 1u);
    EXPECT_EQ(run("\\~/x", GLOB_TILDE | GLOB_QUOTE | GLOB_NOCHECK), (V{"~/x"}));
    // A HOME that was unset is removed again, not left as an empty string.
    if (old)
        setenv("HOME", saved.c_str(), 1);
    else
        unsetenv("HOME");
}

int stop_always(const char*, int) { return 1; }
int go_on(const char*, int) { return 0; }

TEST_F(Glob, UnopenableDirectories) {
    // Starts at a value the engine is not expected to return, so the check for 0 shows that a code
    // was really stored.
    int code = 99;
    EXPECT_EQ(run("nodir/*", 0, &code), V{});
    EXPECT_EQ(code, 0);
    run("nodir/*", 0, &code, go_on);
    EXPECT_EQ(code, 0);
    // GLOB_ERR aborts although the handler returns 0; in the next call the handler's nonzero
    // answer aborts without the flag.
    run("nodir/*", GLOB_ERR, &code, go_on);
    EXPECT_EQ(code, GLOB_ABEND);
    run("nodir/*", 0, &code, stop_always);
    EXPECT_EQ(code, GLOB_ABEND);
}

TEST_F(Glob, LimitStopsButKeepsWhatWasFound) {
    mkdir("many", 0755);
    const std::string longname(200, 'n');
    // Each path is 206 to 210 bytes, about 2.5 MB in all, while each file name stays below the
    // usual 255-byte limit.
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
    // Counts each path with its NUL, plus an 8-byte pointer per path and one for the list's null
    // end. Ten paths of 210 bytes would give 10 * 211 + 8 * 11 = 2198.
    EXPECT_GE(total + 8 * (got.size() + 1), (size_t)GLOB_LIMIT_BYTES);
    EXPECT_EQ(run("many/*", GLOB_NOSORT, &code).size(), 12000u);
    EXPECT_EQ(code, 0);
}

// An overlong pattern is shortened, not refused: GLOB_NOCHECK hands back the part that was kept,
// 1023 of 3000 characters.
TEST_F(Glob, LongPatternsAreCut) {
    const std::string pat(3000, 'q');
    const V got = run(pat.c_str(), GLOB_NOCHECK);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].size(), 1023u);
}

/* The matcher as first written: each star tries every split of the rest
 * of the name, recursively. Slow (exponential in the stars) but plainly
 * right; the engine's matcher must give the same answer everywhere. */
bool reference_match(const Char* name, const Char* pat, const Char* patend, bool nocase) {
    // The test is `<` and not `!=` because a set cut by the segment's end leaves `pat` beyond
    // `patend`. With set mark, `a`, end mark and `patend` at 1, the set still reads to its end
    // mark and leaves `pat` at 3.
    while (pat < patend) {
        const Char c = *pat++;
        switch (c & M_MASK) {
        case M_ALL:
            if (pat == patend)
                return true;
            // The rest is tried at the end mark too, where the star has taken the whole name. For
            // `*b` on `ab`, `b` fails against `ab`, then matches at the second character.
            do {
                if (reference_match(name, pat, patend, nocase))
                    return true;
            } while (*name++ != EOS);
            return false;
        case M_ONE:
            if (*name++ == EOS)
                return false;
            break;
        case M_SET: {
            bool ok = false;
            const Char k = *name++;
            if (k == EOS)
                return false;
            const bool negate = (*pat & M_MASK) == M_NOT;
            if (negate)
                ++pat;
            Char cc;
            // A hit does not leave the loop, since `pat` must pass the end mark before the next
            // piece is read.
            while (((cc = *pat++) & M_MASK) != M_END) {
                // `cc` is the low end, `pat` is at the range mark and `pat[1]` is the high end.
                // The range A to a covers 65 to 97, so it takes `A` and `a` but not `b` at 98;
                // with nocase it shrinks to `a` alone, in either case.
                if ((*pat & M_MASK) == M_RNG) {
                    if (nocase ? tolower(cc) <= tolower(k) && tolower(k) <= tolower(pat[1])
                               : cc <= k && k <= pat[1])
                        ok = true;
                    pat += 2;
                } else if (fold(cc, nocase) == fold(k, nocase)) {
                    ok = true;
                }
            }
            // Rejects both a plain set without a hit and a negated set with one.
            if (ok == negate)
                return false;
            break;
        }
        default:
            // A name that has run out fails here as well, because its end mark equals no plain
            // pattern character.
            if (fold(*name++, nocase) != fold(c, nocase))
                return false;
            break;
        }
    }
    return *name == EOS;
}

using Chars = std::vector<Char>;

/* Every sequence of up to `max` items drawn from `items`, each sequence
 * the items joined. */
std::vector<Chars> sequences(const std::vector<Chars>& items, size_t max) {
    // Starts with the empty sequence; each round then extends only the sequences the last round
    // added, those from `from` to `to`. Nine items and a maximum of 4 give 1 + 9 + 81 + 729 + 6561
    // = 7381 sequences.
    std::vector<Chars> out{{}};
    for (size_t from = 0, len = 0; len < max; len++) {
        // Fixed before the loop, as `out` grows while it is being extended.
        const size_t to = out.size();
        for (size_t i = from; i < to; i++)
            for (const Chars& item : items) {
                Chars next = out[i];
                next.insert(next.end(), item.begin(), item.end());
                out.push_back(next);
            }
        from = to;
    }
    return out;
}

// Marks are printed in angle brackets, so a failure message tells the star `<*>` from a quoted
// `*`.
std::string shown(const Chars& p) {
    std::string s;
    for (Char c : p) {
        switch (c) {
        case M_ALL: s += "<*>"; break;
        case M_ONE: s += "<?>"; break;
        case M_SET: s += "<[>"; break;
        case M_NOT: s += "<!>"; break;
        case M_RNG: s += "<->"; break;
        case M_END: s += "<]>"; break;
        default: s += (char)c;
        }
    }
    return s;
}

/* Compiled pattern pieces: plain characters (a quoted `*` among them,
 * which is only a character), `?`, `*`, and sets plain, negated, with a
 * range, and holding a quoted `*`; names over a, b, A and `*`. */
const std::vector<Chars> pattern_items = {
    {'a'}, {'B'}, {'*'}, {M_ONE}, {M_ALL},
    {M_SET, 'a', M_END}, {M_SET, M_NOT, 'b', M_END}, {M_SET, 'A', M_RNG, 'a', M_END},
    {M_SET, 'b', '*', M_END},
};
const std::vector<Chars> name_items = {{'a'}, {'b'}, {'A'}, {'*'}};

TEST(GlobMatch, AgreesWithTheRecursiveMatcherOnEveryShortPatternAndName) {
    const std::vector<Chars> patterns = sequences(pattern_items, 4);
    std::vector<Chars> names = sequences(name_items, 4);
    for (Chars& n : names)
        n.push_back(EOS);
    size_t matched = 0;
    for (Chars p : patterns) {
        // The length is taken before the end mark is added, so `patend` points at that mark and
        // not past it.
        const size_t len = p.size();
        p.push_back(EOS);
        for (const Chars& n : names)
            for (bool nocase : {false, true}) {
                const bool want = reference_match(n.data(), p.data(), p.data() + len, nocase);
                matched += want;
                ASSERT_EQ(match(n.data(), p.data(), p.data() + len, nocase), want)
                    << "pattern " << shown(p) << " name " << shown(n) << (nocase ? " nocase" : "");
            }
    }
    /* The cases are not all one answer. */
    EXPECT_GT(matched, 0u);
}

/* A set cut by a `/` ends its segment inside the set: the members run on
 * to the set's end mark, and the segment's end falls behind it. */
TEST(GlobMatch, AgreesWhereTheSegmentEndsInsideASet) {
    std::vector<Chars> names = sequences(name_items, 3);
    for (Chars& n : names)
        n.push_back(EOS);
    for (Chars p : sequences(pattern_items, 3)) {
        const size_t len = p.size();
        p.push_back(EOS);
        // Every cut is tried, from an empty segment to the whole pattern, so some fall between a
        // set's opening mark and its end mark.
        for (size_t cut = 0; cut <= len; cut++)
            for (const Chars& n : names)
                for (bool nocase : {false, true})
                    ASSERT_EQ(match(n.data(), p.data(), p.data() + cut, nocase),
                              reference_match(n.data(), p.data(), p.data() + cut, nocase))
                        << "pattern " << shown(p) << " cut at " << cut << " name " << shown(n);
    }
}

/* Many stars against a long name that almost fits: every split of the
 * name among the stars would be tried by the recursive matcher. */
TEST(GlobMatch, ManyStarsOnALongNameAnswerAtOnce) {
    Chars pat;
    for (int i = 0; i < 12; i++) {
        pat.push_back(M_ALL);
        pat.push_back('a');
    }
    pat.push_back(M_ALL);
    pat.push_back('b');
    const size_t len = pat.size();
    pat.push_back(EOS);
    Chars name(400, 'a');
    name.push_back(EOS);
    EXPECT_FALSE(match(name.data(), pat.data(), pat.data() + len, false));
    // The old end mark becomes `b` and a new one follows, so the name is now 400 a's and a `b`,
    // which the last star and `b` can match.
    name.back() = 'b';
    name.push_back(EOS);
    EXPECT_TRUE(match(name.data(), pat.data(), pat.data() + len, false));
}

// The same kind of pattern taken through a real directory read, with a miss, a match and a match
// without regard to case.
TEST_F(Glob, StarsAgainstALongNameInADirectory) {
    mkdir("d", 0755);
    touch(("d/" + std::string(100, 'a')).c_str());
    EXPECT_EQ(run("d/*a*a*a*a*a*a*b", 0), V{});
    EXPECT_EQ(run("d/*a*a*a*a*a*a*", 0), V{"d/" + std::string(100, 'a')});
    EXPECT_EQ(run("d/*A*A*A*A*A*A*", GLOB_NOCASE), V{"d/" + std::string(100, 'a')});
}

}  // namespace
