// The open engine on its own: the kind of handle each mode gives, the error
// number a failed open leaves, and the old stream it keeps on failure.
#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "vesk.h"

namespace {

// Every test gets a freshly built interpreter, an empty directory and one glob that all its opens
// go through.
class OpenEngine : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("VESK_BADLANG", "0", 1);
        vesk_construct(nullptr);
        // The engine runs inside a parsed program, so a one-statement script is given on the
        // command line and no script file is needed.
        char* argv[] = {(char*)"vesk", (char*)"-e", (char*)";", nullptr};
        ASSERT_EQ(vesk_parse(nullptr, nullptr, 3, argv, nullptr), 0);
        char tmpl[] = "/tmp/vesk-open-engine-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        gv = Vesk_gv_fetchpv("main::T", GVFETCH_ADD, SVt_PVIO);
    }
    void TearDown() override {
        (void)Vesk_do_close(gv, false);
        // rmdir removes only an empty directory, so the file goes first. A test that creates
        // another name there has to remove it itself.
        unlink((dir + "/f").c_str());
        rmdir(dir.c_str());
        VK_vesk_destruct_level = 1;
        VK_exit_flags = 0;
        vesk_destruct(nullptr);
    }
    // Mode and file name come in one string, such as ">/tmp/x", and the engine has to split them.
    bool open2(const std::string& spec) {
        return Vesk_do_openn(gv, spec.data(), (I32)spec.size(), 0, 0, 0, nullptr, nullptr, 0);
    }
    // The mode stands alone and the name follows as the single extra argument.
    bool open3(const char* mode, const std::string& name) {
        SV* arg = Vesk_sv_2mortal(Vesk_newSVpvn(name.data(), name.size()));
        return Vesk_do_openn(gv, mode, (I32)strlen(mode), 0, 0, 0, nullptr, &arg, 1);
    }
    IO* io() { return GvIOp(gv); }
    std::string dir;
    GV* gv = nullptr;
};

TEST_F(OpenEngine, EachModeGivesItsHandleKindAndStreams) {
    struct Case {
        const char* mode;
        char type;
        bool output;
    };
    // The order matters: the first case creates the file that "<" and "+<" need. Each open also
    // replaces the stream left by the case before it.
    const Case cases[] = {
        {">", '>', true}, {"<", '<', false}, {">>", 'a', true},
        {"+<", '+', true}, {"+>", '+', true}, {"+>>", 'a', true},
        {"> :raw", '>', true}, {"<:crlf", '<', false},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(open3(c.mode, dir + "/f")) << c.mode;
        // Both append modes give 'a', even "+>>", while "+<" and "+>" give '+'. A layer after the
        // mode leaves the type as it is.
        EXPECT_EQ(IoTYPE(io()), c.type) << c.mode;
        EXPECT_NE(IoIFP(io()), nullptr) << c.mode;
        EXPECT_EQ(IoOFP(io()) != nullptr, c.output) << c.mode;
        if (c.output) {
            EXPECT_EQ(IoOFP(io()), IoIFP(io())) << "a file has one stream: " << c.mode;
        }
        // An open that starts no child leaves 1 here; the pipe test below expects a real process
        // id, which is larger.
        EXPECT_EQ(VK_forkprocess, 1);
    }
}

TEST_F(OpenEngine, FailedOpenLeavesTheSystemErrorAndNoStream) {
    // errno is cleared before each attempt, so an expected value must come from that attempt and
    // not from an earlier one.
    errno = 0;
    EXPECT_FALSE(open3("<", dir + "/missing"));
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(IoIFP(io()), nullptr);
    errno = 0;
    EXPECT_FALSE(open2(">" + dir + "/no/such/dir"));
    EXPECT_EQ(errno, ENOENT);
    errno = 0;
    EXPECT_FALSE(open2("<&NO_SUCH_HANDLE"));
    EXPECT_EQ(errno, EINVAL) << "a duplicate of a handle that does not exist";
}

TEST_F(OpenEngine, PositionOpsOnAClosedHandleGiveBadDescriptor) {
    ASSERT_TRUE(open3(">", dir + "/f"));
    ASSERT_TRUE(Vesk_do_close(gv, true));
    errno = 0;
    EXPECT_EQ(Vesk_do_tell(gv), -1);
    EXPECT_EQ(errno, EBADF);
    errno = 0;
    // errno is reset before this call, so tell and seek must each set EBADF on their own.
    EXPECT_FALSE(Vesk_do_seek(gv, 0, 0));
    EXPECT_EQ(errno, EBADF);
}

TEST_F(OpenEngine, SysopenTakesTheNumericFlags) {
    const std::string name = dir + "/f";
    // The fourth argument, 1, switches to numeric mode: the name is taken whole, and the next two
    // arguments are the open flags and the permissions.
    ASSERT_TRUE(Vesk_do_openn(gv, name.data(), (I32)name.size(), 1, O_RDWR | O_CREAT, 0600,
                              nullptr, nullptr, 0));
    EXPECT_EQ(IoTYPE(io()), '+');
    EXPECT_EQ(IoOFP(io()), IoIFP(io()));
    (void)Vesk_do_close(gv, true);
    errno = 0;
    // The first open created the file, so O_EXCL now has to fail with EEXIST.
    EXPECT_FALSE(Vesk_do_openn(gv, name.data(), (I32)name.size(), 1, O_WRONLY | O_CREAT | O_EXCL,
                               0600, nullptr, nullptr, 0));
    EXPECT_EQ(errno, EEXIST);
    ASSERT_TRUE(Vesk_do_openn(gv, name.data(), (I32)name.size(), 1, O_RDONLY, 0, nullptr,
                              nullptr, 0));
    EXPECT_EQ(IoTYPE(io()), '<');
    // A read-only open sets the input stream alone, unlike the O_RDWR one above, where both are
    // the same.
    EXPECT_EQ(IoOFP(io()), nullptr);
}

TEST_F(OpenEngine, ReadPipeRecordsTheChildAndClosesWithItsStatus) {
    // The '|' at the end makes the string a command whose output is read.
    ASSERT_TRUE(open2("exec sh -c 'exit 2' |"));
    EXPECT_EQ(IoTYPE(io()), '|');
    EXPECT_GT(VK_forkprocess, 1) << "the child's process id";
    // Close waits for the child and answers false because it exited with 2. The wait status keeps
    // the exit code in its high byte: 2 * 256 = 512.
    EXPECT_FALSE(Vesk_do_close(gv, true));
    EXPECT_EQ(VK_statusvalue, 2 * 256);
}

TEST_F(OpenEngine, ReopeningStandardInputOnAFileKeepsDescriptorZero) {
    // a kept system descriptor: reopening STDIN on a file keeps descriptor 0
    GV* in = Vesk_gv_fetchpv("STDIN", GVFETCH_ADD | GVFETCH_NOTQUAL, SVt_PVIO);
    // Keeps the test process's own standard input, which the last lines put back on descriptor 0.
    const int saved = dup(0);
    ASSERT_GE(saved, 0);
    {
        const std::string name = dir + "/f";
        const int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, "line\n", 5), 5);
        close(fd);
    }
    VeskIO* const before = IoIFP(GvIOp(in));
    const std::string spec = "<" + dir + "/f";
    ASSERT_TRUE(Vesk_do_openn(in, spec.data(), (I32)spec.size(), 0, 0, 0, nullptr, nullptr, 0));
    EXPECT_EQ(IoIFP(GvIOp(in)), before) << "the same stream object on descriptor 0";
    EXPECT_EQ(Vesk_VeskIO_fileno(IoIFP(GvIOp(in))), 0);
    char buf[8] = {};
    // Reads the descriptor itself, past the stream, to show that descriptor 0 now refers to the
    // file. The zeroed array ends the five bytes as a string.
    EXPECT_EQ(read(0, buf, 5), 5);
    EXPECT_STREQ(buf, "line\n");
    ASSERT_EQ(dup2(saved, 0), 0);
    close(saved);
}

}  // namespace
