// The external glob: names come back NUL-separated from a child process,
// and a pattern is only ever expanded, never run as a command.
#include <gtest/gtest.h>

#include "vesk.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

// The destructor removes fixed leaf names only, and rmdir succeeds only on an empty directory. A
// test that creates a file under another name must add it to that list, or the directory stays
// behind.
struct TempDir {
    std::string path;
    TempDir() {
        char name[] = "/tmp/vesk_glob_XXXXXX";
        path = mkdtemp(name);
    }
    void touch(const std::string& leaf) const {
        FILE* f = fopen((path + "/" + leaf).c_str(), "w");
        // A fatal assertion returns from this function alone, which is why it returns void; the
        // calling test carries on.
        ASSERT_NE(f, nullptr);
        fclose(f);
    }
    ~TempDir() {
        for (const char* leaf : {"a.c", "b.c", "x.h", "pwned"})
            unlink((path + "/" + leaf).c_str());
        rmdir(path.c_str());
    }
};

// Every name the external glob gives for `pattern`, in its order.
std::vector<std::string> glob_names(const std::string& pattern) {
    VeskIO_stdstreams();
    IO* io = (IO*)Vesk_newSV_type(SVt_PVIO);
    SV* pat = Vesk_newSVpvn(pattern.data(), pattern.size());
    VeskIO* fp = Vesk_start_glob(pat, io);
    SvREFCNT_dec(pat);
    std::vector<std::string> names;
    EXPECT_NE(fp, nullptr);
    if (!fp)
        return names;
    EXPECT_EQ(IoIFP(io), fp);
    std::string all;
    char buf[256];
    SSize_t n;
    while ((n = Vesk_VeskIO_read(fp, buf, sizeof buf)) > 0)
        all.append(buf, (size_t)n);
    EXPECT_EQ(Vesk_my_pclose(fp), 0);
    // The stream is closed by now, so the IO body must not still point at it when it is released.
    IoIFP(io) = nullptr;
    SvREFCNT_dec((SV*)io);
    // For "a\0b\0" this gives "a" and "b" and leaves start at 4, the size; a last name without its
    // NUL would leave start short of the end.
    size_t start = 0;
    for (size_t i = 0; i < all.size(); i++)
        if (all[i] == '\0') {
            names.push_back(all.substr(start, i - start));
            start = i + 1;
        }
    EXPECT_EQ(start, all.size()) << "every name ends in a NUL byte";
    return names;
}

TEST(StartGlob, WordsExpandInOrderAndUnmatchedWordsStandForThemselves) {
    TempDir d;
    d.touch("a.c");
    d.touch("b.c");
    d.touch("x.h");
    const std::string p = d.path + "/";
    struct Case {
        std::string pattern;
        std::vector<std::string> names;
    } cases[] = {
        {p + "*.c", {p + "a.c", p + "b.c"}},
        {p + "*.h  " + p + "*.c", {p + "x.h", p + "a.c", p + "b.c"}},
        {p + "{b,a}.c", {p + "b.c", p + "a.c"}},
        {p + "*.none", {p + "*.none"}},
        {"", {}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(glob_names(c.pattern), c.names) << c.pattern;
}

TEST(StartGlob, ShellSyntaxInAPatternIsNeverRun) {
    TempDir d;
    const std::string victim = d.path + "/pwned";
    // The third pattern closes a single quote early. Reading to the end and closing the stream
    // come first, so a file made by the child would be there for stat to find.
    for (const std::string& pattern :
         {"$(touch " + victim + ")", "`touch " + victim + "`", "x';touch " + victim + ";'"}) {
        glob_names(pattern);
        struct stat st;
        EXPECT_NE(stat(victim.c_str(), &st), 0) << pattern;
    }
}

}  // namespace
