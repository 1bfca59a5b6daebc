/* Path resolution on its own, over a scratch tree of directories and
 * symbolic links. */
#include "../../ext/Cwd/bsd_realpath.cpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

class Realpath : public ::testing::Test {
protected:
    std::string root;
    void SetUp() override {
        // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not
        // a pointer to a literal.
        char tmpl[] = "/tmp/vesk_realpath_XXXXXX";
        char buf[REALPATH_MAX];
        /* The tree's own canonical name: /tmp may be a link. */
        root = bsd_realpath(mkdtemp(tmpl), buf);
        // Parents come before their children because mkdir creates one level at a time.
        for (const char* d : {"/a", "/a/b", "/a/b/c"})
            ASSERT_EQ(mkdir((root + d).c_str(), 0755), 0);
    }
    void TearDown() override {
        std::string cmd = "rm -rf '" + root + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
    // errno is cleared first, so a 0 in err means that the call left no error behind. A null
    // result becomes "<null>", which no resolved path can equal, since those start with a slash.
    static std::string resolve(const std::string& path, int* err = nullptr) {
        char buf[REALPATH_MAX];
        errno = 0;
        const char* r = bsd_realpath(path.c_str(), buf);
        if (err)
            *err = errno;
        return r ? r : "<null>";
    }
    // The target is stored as given, so it may be relative, while the name is placed under the
    // root.
    void link(const std::string& target, const std::string& name) {
        ASSERT_EQ(symlink(target.c_str(), (root + name).c_str()), 0);
    }
};

TEST_F(Realpath, DotsAndSlashesFold) {
    EXPECT_EQ(resolve("/"), "/");
    EXPECT_EQ(resolve("/.."), "/");
    EXPECT_EQ(resolve(root + "/a/./b//c/"), root + "/a/b/c");
    EXPECT_EQ(resolve(root + "/a/b/../b/c/.."), root + "/a/b");
}

TEST_F(Realpath, RelativePathsStartAtTheCurrentDirectory) {
    // The working directory belongs to the whole process, so it is put back for the tests that
    // follow.
    char old[4096];
    ASSERT_TRUE(getcwd(old, sizeof old));
    ASSERT_EQ(chdir((root + "/a").c_str()), 0);
    EXPECT_EQ(resolve("b/c"), root + "/a/b/c");
    EXPECT_EQ(resolve("."), root + "/a");
    ASSERT_EQ(chdir(old), 0);
}

TEST_F(Realpath, AMissingLastComponentIsKept) {
    int err = 0;
    EXPECT_EQ(resolve(root + "/a/nothere", &err), root + "/a/nothere");
    EXPECT_EQ(err, 0);
    // Only the last component may be missing. Here something follows the missing one, so the call
    // fails.
    EXPECT_EQ(resolve(root + "/nothere/b", &err), "<null>");
    EXPECT_EQ(err, ENOENT);
}

TEST_F(Realpath, LinksResolveAgainstTheirDirectory) {
    link("b/c", "/a/rel");
    link(root + "/a/b", "/abs");
    // Read from /a/b, where the link lies, "../.." is the root of the tree, so up/a is /a.
    link("../..", "/a/b/up");
    EXPECT_EQ(resolve(root + "/a/rel"), root + "/a/b/c");
    EXPECT_EQ(resolve(root + "/abs/c"), root + "/a/b/c");
    EXPECT_EQ(resolve(root + "/a/b/up/a"), root + "/a");
}

TEST_F(Realpath, TwentyOneLinksResolveTheTwentySecondLoops) {
    /* l0 -> a, l1 -> l0, ... : resolving lN follows N+1 links. */
    link("a", "/l0");
    for (int i = 1; i <= 21; i++)
        link("l" + std::to_string(i - 1), "/l" + std::to_string(i));
    int err = 0;
    // l20 follows 21 links, the most that is allowed; l21 needs one more.
    EXPECT_EQ(resolve(root + "/l20"), root + "/a");
    EXPECT_EQ(resolve(root + "/l21", &err), "<null>");
    EXPECT_EQ(err, ELOOP);
    link("loop2", "/loop1");
    link("loop1", "/loop2");
    EXPECT_EQ(resolve(root + "/loop1", &err), "<null>");
    EXPECT_EQ(err, ELOOP);
}

TEST_F(Realpath, OverlongPathsFail) {
    int err = 0;
    EXPECT_EQ(resolve("/" + std::string(1100, 'x'), &err), "<null>");
    EXPECT_EQ(err, ENAMETOOLONG);
    EXPECT_EQ(resolve(root + "/" + std::string(1030, 'y') + "/z", &err), "<null>");
    EXPECT_EQ(err, ENAMETOOLONG);
}

}  // namespace
