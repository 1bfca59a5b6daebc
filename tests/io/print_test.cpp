// Printing values to handles and closing I/O values: integer forms, the
// wide-character rule, UTF-8 handles, and the child status of a pipe.
#include <gtest/gtest.h>

#include "vesk.h"
#include "support/drain.h"

#include <fcntl.h>
#include <unistd.h>

#include <string>

namespace {

// Checks printed bytes and child statuses through real pipes. The fixture gives each print test a
// new pipe as its output handle and swaps descriptor 2 for a second pipe, so output and warnings
// are read back separately. Both read helpers flush first, because bytes still held in a handle's
// buffer would not have reached the pipe. The pipe-close tests run small shell commands instead
// and preset the global child status, so that a change, or the lack of one, is visible.
std::string g_warnings;

class Print : public ::testing::Test {
protected:
    void SetUp() override {
        VeskIO_stdstreams();
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        rd = fds[0];
        // The write end stays open while the test reads, so a blocking read on an empty pipe would
        // wait without end instead of reporting that nothing is there.
        fcntl(rd, F_SETFL, O_NONBLOCK);
        f = VeskIO_fdopen(fds[1], "w");
        ASSERT_NE(f, nullptr);
        g_warnings.clear();
        saved_stderr = dup(2);
        int wfds[2];
        ASSERT_EQ(pipe(wfds), 0);
        warn_rd = wfds[0];
        fcntl(warn_rd, F_SETFL, O_NONBLOCK);
        // Descriptor 2 now refers to the warning pipe, so the extra write descriptor can go. The
        // real stderr was duplicated before this and comes back in TearDown.
        dup2(wfds[1], 2);
        close(wfds[1]);
    }
    void TearDown() override {
        Vesk_VeskIO_close(f);
        close(rd);
        dup2(saved_stderr, 2);
        close(saved_stderr);
        close(warn_rd);
    }
    std::string out() {
        Vesk_VeskIO_flush(f);
        return drain(rd);
    }
    std::string warnings() {
        Vesk_VeskIO_flush(Vesk_VeskIO_stderr());
        return drain(warn_rd);
    }
    int rd = -1, warn_rd = -1, saved_stderr = -1;
    VeskIO* f = nullptr;
};

TEST_F(Print, IntegersAndStrings) {
    SV* neg = Vesk_newSViv(-5);
    // 2^63 + 5 is 9223372036854775813, above the largest signed 64-bit value, so a signed
    // conversion would print a negative number.
    SV* big = Vesk_newSVuv(((UV)1 << 63) + 5);
    SV* str = Vesk_newSVpvn("abc", 3);
    SV* empty = Vesk_newSVpvn("", 0);
    EXPECT_TRUE(Vesk_do_print(neg, f));
    EXPECT_TRUE(Vesk_do_print(big, f));
    EXPECT_TRUE(Vesk_do_print(str, f));
    EXPECT_TRUE(Vesk_do_print(empty, f)) << "an empty string writes nothing and succeeds";
    EXPECT_TRUE(Vesk_do_print(nullptr, f));
    // The outputs run together: "-5", then "9223372036854775813", then "abc". The empty and null
    // values add nothing.
    EXPECT_EQ(out(), "-59223372036854775813abc");
    for (SV* sv : {neg, big, str, empty})
        SvREFCNT_dec(sv);
}

TEST_F(Print, WideCharactersOnByteAndUtf8Handles) {
    // U+263A stays UTF-8 on a byte handle, with the warning
    SV* smiley = Vesk_newSVpvn("\xe2\x98\xba", 3);
    SvUTF8_on(smiley);
    EXPECT_TRUE(Vesk_do_print(smiley, f));
    EXPECT_EQ(out(), "\xe2\x98\xba");
    EXPECT_NE(warnings().find("Wide character in print"), std::string::npos);

    // U+00E9 stored as UTF-8 goes out as the one byte 0xE9
    SV* e_acute = Vesk_newSVpvn("\xc3\xa9", 2);
    SvUTF8_on(e_acute);
    EXPECT_TRUE(Vesk_do_print(e_acute, f));
    EXPECT_EQ(out(), "\xe9");
    // The earlier warnings() call drained the smiley's warning, so an empty result here concerns
    // this print alone.
    EXPECT_EQ(warnings(), "");

    // on a :utf8 handle the byte 0xE9 goes out as two bytes
    ASSERT_EQ(VeskIO_binmode(f, '>', 0, ":utf8"), 1);
    SV* byte = Vesk_newSVpvn("\xe9", 1);
    EXPECT_TRUE(Vesk_do_print(byte, f));
    EXPECT_EQ(out(), "\xc3\xa9");
    for (SV* sv : {smiley, e_acute, byte})
        SvREFCNT_dec(sv);
}

// A glob-less I/O value around a pipe opened to a shell command.
IO* pipe_io(const char* cmd) {
    IO* io = (IO*)Vesk_newSV_type(SVt_PVIO);
    VeskIO* fp = Vesk_my_popen(cmd, "r");
    EXPECT_NE(fp, nullptr) << cmd;
    IoIFP(io) = fp;
    IoTYPE(io) = '|';
    return io;
}

TEST(PipeClose, ExplicitCloseSetsTheChildStatus) {
    VeskIO_stdstreams();
    struct Case { const char* cmd; I32 status; bool result; };
    // Statuses have the form that wait gives: an exit code sits in the second byte, so exit 3 is 3
    // * 256 = 768, while death by signal 9 gives plain 9. The result is true just for status 0.
    const Case cases[] = {
        {"exit 0;", 0, true},
        {"exit 3;", 768, false},
        {"kill -9 $$", 9, false},
    };
    for (const Case& c : cases) {
        IO* io = pipe_io(c.cmd);
        // A value that none of the cases expects, so a close that leaves the status untouched
        // fails even for "exit 0".
        VK_statusvalue = 12345;
        EXPECT_EQ(Vesk_io_close(io, true), c.result) << c.cmd;
        EXPECT_EQ(VK_statusvalue, c.status) << c.cmd;
        EXPECT_EQ(IoIFP(io), nullptr);
        SvREFCNT_dec((SV*)io);
    }
}

TEST(PipeClose, ImplicitCloseLeavesTheStatusAlone) {
    VeskIO_stdstreams();
    IO* io = pipe_io("exit 3;");
    VK_statusvalue = 42;
    EXPECT_TRUE(Vesk_io_close(io, false));
    EXPECT_EQ(VK_statusvalue, 42);
    SvREFCNT_dec((SV*)io);
}

TEST(PipeClose, ReadsTheChildOutput) {
    VeskIO_stdstreams();
    VeskIO* fp = Vesk_my_popen("echo hello; echo world", "r");
    ASSERT_NE(fp, nullptr);
    std::string got;
    char buf[64];
    SSize_t n;
    // A pipe may deliver the 12 bytes in several reads, so they are gathered until a read returns
    // 0 or an error.
    while ((n = Vesk_VeskIO_read(fp, buf, sizeof buf)) > 0)
        got.append(buf, (size_t)n);
    EXPECT_EQ(got, "hello\nworld\n");
    EXPECT_EQ(Vesk_my_pclose(fp), 0);
}

TEST(PipeClose, MissingProgramFailsWithTheExecErrno) {
    VeskIO_stdstreams();
    // Cleared first, so the ENOENT below cannot be left over from an earlier call.
    errno = 0;
    VeskIO* fp = Vesk_my_popen("/nonexistent/program-xyz", "r");
    EXPECT_EQ(fp, nullptr);
    EXPECT_EQ(errno, ENOENT);
}

TEST(Exec, EmptyListRunsNothing) {
    SV* mark[1] = {nullptr};
    EXPECT_FALSE(Vesk_do_aexec5(nullptr, mark, mark, 0, false));
}

}  // namespace
