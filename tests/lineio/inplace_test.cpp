// In-place editing through the real vesk: each case runs in a fresh
// temporary directory and checks what is left in it. The child closes
// every inherited descriptor above standard error, so a descriptor limit
// set for it is exact.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Outcome {
    int status = -1;
    std::string out;
    std::string err;
};

std::string slurp(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

void spit(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

class InPlace : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/vesk-inplace-test-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override {
        std::string cmd = "rm -rf '" + dir_ + "'";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
    }

    std::string path(const std::string& name) const { return dir_ + "/" + name; }

    // Runs vesk with `args` in the directory; a non-zero `max_fds` limits
    // the descriptors it may have open, a non-zero `max_file` the size of
    // the files it writes (a write past it fails instead of killing it).
    Outcome vesk(const std::vector<std::string>& args, rlim_t max_fds = 0,
                 rlim_t max_file = 0) const {
        const std::string out = dir_ + "/../" + base() + ".out";
        const std::string err = dir_ + "/../" + base() + ".err";
        const pid_t pid = fork();
        if (pid == 0) {
            if (chdir(dir_.c_str()) != 0)
                _exit(126);
            const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            const int in = open("/dev/null", O_RDONLY);
            if (o < 0 || e < 0 || in < 0)
                _exit(126);
            dup2(in, 0);
            dup2(o, 1);
            dup2(e, 2);
            for (int fd = 3; fd < 1024; fd++)
                close(fd);
            if (max_fds) {
                const rlimit lim{max_fds, max_fds};
                setrlimit(RLIMIT_NOFILE, &lim);
            }
            if (max_file) {
                signal(SIGXFSZ, SIG_IGN);
                const rlimit lim{max_file, max_file};
                setrlimit(RLIMIT_FSIZE, &lim);
            }
            std::vector<char*> argv;
            argv.push_back(const_cast<char*>(VESK_BINARY));
            for (const auto& a : args)
                argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
            setenv("LC_ALL", "C", 1);
            execv(VESK_BINARY, argv.data());
            _exit(127);
        }
        Outcome r;
        int st = 0;
        waitpid(pid, &st, 0);
        r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        r.out = slurp(out);
        r.err = slurp(err);
        unlink(out.c_str());
        unlink(err.c_str());
        return r;
    }

    std::set<std::string> entries() const {
        std::set<std::string> names;
        DIR* d = opendir(dir_.c_str());
        while (dirent* e = readdir(d)) {
            const std::string n = e->d_name;
            if (n != "." && n != "..")
                names.insert(n);
        }
        closedir(d);
        return names;
    }

    std::string base() const { return dir_.substr(dir_.rfind('/') + 1); }

    std::string dir_;
};

TEST_F(InPlace, BackupNamesFollowTheExtension) {
    struct Case {
        const char* ext;
        std::set<std::string> left;
        const char* backup;
    };
    const Case cases[] = {
        {"-i.bak", {"a.txt", "a.txt.bak"}, "a.txt.bak"},
        {"-iorig_*", {"a.txt", "orig_a.txt"}, "orig_a.txt"},
        {"-i*", {"a.txt"}, nullptr},
        {"-i", {"a.txt"}, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ext);
        for (const auto& n : entries())
            unlink(path(n).c_str());
        spit(path("a.txt"), "one\ntwo\n");
        chmod(path("a.txt").c_str(), 0640);
        const Outcome r = vesk({c.ext, "-ne", "print \"new $_\"", "a.txt"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(slurp(path("a.txt")), "new one\nnew two\n");
        EXPECT_EQ(entries(), c.left);
        if (c.backup) {
            EXPECT_EQ(slurp(path(c.backup)), "one\ntwo\n");
        }
        struct stat st;
        ASSERT_EQ(stat(path("a.txt").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0640u);
    }
}

TEST_F(InPlace, EachFileGetsItsOwnCopyAndOutputReturnsAfterwards) {
    spit(path("a.txt"), "a\n");
    spit(path("b.txt"), "b1\nb2\n");
    const Outcome r = vesk({"-i", "-e", "while (<>) { print \"$ARGV:$_\" } print \"done\\n\"",
                        "a.txt", "b.txt"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "done\n");
    EXPECT_EQ(slurp(path("a.txt")), "a.txt:a\n");
    EXPECT_EQ(slurp(path("b.txt")), "b.txt:b1\nb.txt:b2\n");
    EXPECT_EQ(entries(), (std::set<std::string>{"a.txt", "b.txt"}));
}

TEST_F(InPlace, UnusableNamesWarnAndAreSkipped) {
    spit(path("b.txt"), "b\n");
    mkdir(path("sub").c_str(), 0755);
    const Outcome r = vesk({"-i", "-ne", "print \"x$_\"", "sub", "nosuch", "b.txt"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.err.find("Can't do inplace edit: sub is not a regular file"), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("Can't open nosuch: No such file or directory"), std::string::npos)
        << r.err;
    EXPECT_EQ(slurp(path("b.txt")), "xb\n");
}

// Writing may clear the set-id bits; the edited file gets them back.
TEST_F(InPlace, SetIdBitsSurviveTheEdit) {
    spit(path("s.txt"), "x\n");
    chmod(path("s.txt").c_str(), 04750);
    const Outcome r = vesk({"-i", "-ne", "print \"y$_\"", "s.txt"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(slurp(path("s.txt")), "yx\n");
    struct stat st;
    ASSERT_EQ(stat(path("s.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 04750u);
}

// Without a backup the original must survive a copy that cannot be made:
// with room for the input descriptor only, creating the copy fails.
TEST_F(InPlace, OriginalSurvivesWhenTheCopyCannotBeCreated) {
    spit(path("k.txt"), "keep\n");
    const Outcome r = vesk({"-i", "-ne", "print \"new\\n\"", "k.txt"}, 4);
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.err.find("Can't do inplace edit on k.txt: Too many open files"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(slurp(path("k.txt")), "keep\n");
    EXPECT_EQ(entries(), (std::set<std::string>{"k.txt"}));
}

// A copy that could not be written out completely does not replace the
// original: here every file written is limited to a few bytes.
TEST_F(InPlace, OriginalSurvivesACopyThatFailedToWrite) {
    spit(path("w.txt"), "short\n");
    const std::string long_line(200, 'x');
    const Outcome r = vesk({"-i", "-ne", "print \"" + long_line + "\\n\"", "w.txt"}, 0, 64);
    EXPECT_NE(r.err.find("Can't do inplace edit on w.txt: File too large"), std::string::npos)
        << r.err;
    EXPECT_EQ(slurp(path("w.txt")), "short\n");
    EXPECT_EQ(entries(), (std::set<std::string>{"w.txt"}));
    // The same when the run ends in the middle of the file.
    const Outcome early =
        vesk({"-i", "-ne", "print \"" + long_line + "\\n\"; last", "w.txt"}, 0, 64);
    EXPECT_EQ(slurp(path("w.txt")), "short\n");
    EXPECT_EQ(entries(), (std::set<std::string>{"w.txt"}));
}

// A run that stops in the middle of a file keeps what it wrote so far.
TEST_F(InPlace, EarlyEndKeepsWhatWasWritten) {
    spit(path("c.txt"), "one\ntwo\n");
    const Outcome r = vesk({"-i", "-ne", "print \"N$_\"; last", "c.txt"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(slurp(path("c.txt")), "None\n");
    EXPECT_EQ(entries(), (std::set<std::string>{"c.txt"}));
}

}  // namespace
