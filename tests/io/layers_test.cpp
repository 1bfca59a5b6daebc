// Layer system: buffering, line and unbuffered modes, CRLF translation,
// mmap reads, unread through pending layers, layer specifications and the
// standard handles, all through real descriptors (files, pipes, a pty).
#include <gtest/gtest.h>

#include "vesk.h"
#include "support/drain.h"

#include <fcntl.h>
#include <pty.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

namespace {

// An empty TMPDIR counts as unset, which keeps the template from landing in the root directory.
std::string tmpdir() {
    const char* t = getenv("TMPDIR");
    return t && *t ? t : "/tmp";
}

struct TempFile {
    std::string path;
    explicit TempFile(const std::string& content = "") {
        path = tmpdir() + "/vesk_io_test_XXXXXX";
        // mkstemp edits its argument in place and needs the closing NUL, hence the writable copy
        // of the template.
        std::vector<char> buf(path.begin(), path.end());
        buf.push_back('\0');
        int fd = mkstemp(buf.data());
        path = buf.data();
        EXPECT_EQ(write(fd, content.data(), content.size()), (ssize_t)content.size());
        close(fd);
    }
    ~TempFile() { unlink(path.c_str()); }
    // Reads with plain system calls, past the layers, so it shows only bytes that have really
    // reached the file.
    std::string read_all() const {
        std::string out;
        int fd = open(path.c_str(), O_RDONLY);
        char buf[8192];
        ssize_t n;
        while ((n = read(fd, buf, sizeof buf)) > 0)
            out.append(buf, (size_t)n);
        close(fd);
        return out;
    }
};

// Stops at 0 or at a negative count, so a read error looks like end of file here and shows up only
// as missing bytes in the caller's comparison.
std::string read_handle(VeskIO* f) {
    std::string out;
    char buf[777];  // odd size: reads cross buffer boundaries
    SSize_t n;
    while ((n = Vesk_VeskIO_read(f, buf, sizeof buf)) > 0)
        out.append(buf, (size_t)n);
    return out;
}

// Owns both ends. The read end does not block, so draining an empty pipe returns instead of
// waiting for a writer.
struct Pipe {
    int rd = -1, wr = -1;
    Pipe() {
        int fds[2];
        EXPECT_EQ(pipe(fds), 0);
        rd = fds[0];
        wr = fds[1];
        fcntl(rd, F_SETFL, O_NONBLOCK);
    }
    ~Pipe() {
        if (rd >= 0) close(rd);
        if (wr >= 0) close(wr);
    }
};

class Layers : public ::testing::Test {
protected:
    void SetUp() override { VeskIO_stdstreams(); }
};

TEST_F(Layers, PipeOutputWaitsForAFullBufferOrFlush) {
    Pipe p;
    // The handle gets a duplicate because closing it closes its descriptor, while `p.wr` is closed
    // again by the Pipe destructor.
    VeskIO* f = VeskIO_fdopen(dup(p.wr), "w");
    ASSERT_NE(f, nullptr);
    std::string line(80, 'x');
    line.back() = '\n';
    for (int i = 0; i < 51; i++)  // 4080 bytes: still below the 4096 buffer
        ASSERT_EQ(Vesk_VeskIO_write(f, line.data(), line.size()), (SSize_t)line.size());
    EXPECT_EQ(drain(p.rd), "");
    // The 52nd line brings the total to 4160 bytes: one full buffer of 4096 goes out and 64 bytes
    // wait for the flush.
    Vesk_VeskIO_write(f, line.data(), line.size());  // crosses 4096
    EXPECT_EQ(drain(p.rd).size(), 4096u);
    EXPECT_EQ(Vesk_VeskIO_flush(f), 0);
    EXPECT_EQ(drain(p.rd).size(), 52u * 80 - 4096);
    EXPECT_EQ(Vesk_VeskIO_close(f), 0);
}

TEST_F(Layers, TenThousandBytesLeaveTheRemainderBuffered) {
    Pipe p;
    VeskIO* f = VeskIO_fdopen(dup(p.wr), "w");
    std::string big(10000, 'b');
    EXPECT_EQ(Vesk_VeskIO_write(f, big.data(), big.size()), 10000);
    // 10000 is two full buffers of 4096 plus 1808 bytes, which stay in the handle until it is
    // closed.
    EXPECT_EQ(drain(p.rd).size(), 8192u);
    Vesk_VeskIO_close(f);
    EXPECT_EQ(drain(p.rd).size(), 1808u);
}

TEST_F(Layers, TerminalGetsEachLineAtOnce) {
    int master, slave;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    // The test reads the master side, which must not block when no output has arrived yet.
    fcntl(master, F_SETFL, O_NONBLOCK);
    // The handle takes over `slave` and closes it, so only `master` is closed by hand at the end.
    VeskIO* f = VeskIO_fdopen(slave, "w");
    ASSERT_NE(f, nullptr);
    EXPECT_TRUE((*f)->flags & VESKIO_F_LINEBUF);
    Vesk_VeskIO_write(f, "abc\ndef", 7);
    // Gives the terminal a moment to pass the line on, since the read that follows does not wait.
    usleep(20000);
    std::string got = drain(master);
    // the terminal may turn \n into \r\n; what matters is that "def" waits
    EXPECT_NE(got.find("abc"), std::string::npos);
    // The write is split after its newline: "abc\n" goes out at once, and "def" stays buffered
    // until the next newline arrives.
    EXPECT_EQ(got.find("def"), std::string::npos);
    Vesk_VeskIO_write(f, "\n", 1);
    usleep(20000);
    EXPECT_NE(drain(master).find("def"), std::string::npos);
    Vesk_VeskIO_close(f);
    close(master);
}

TEST_F(Layers, StandardErrorModeIsUnbuffered) {
    Pipe p;
    // Descriptor 2 is pointed at the pipe for this test. The saved duplicate is what later gives
    // the process its real standard error back.
    int saved = dup(2);
    dup2(p.wr, 2);
    VeskIO* f = VeskIO_fdopen(2, "Iw");
    ASSERT_NE(f, nullptr);
    EXPECT_TRUE((*f)->flags & VESKIO_F_UNBUF);
    Vesk_VeskIO_write(f, "no newline", 10);
    // There is neither a newline nor a flush here, so the bytes can be in the pipe only if the
    // write itself sent them.
    EXPECT_EQ(drain(p.rd), "no newline");
    Vesk_VeskIO_close(f);  // closes descriptor 2: restore it
    dup2(saved, 2);
    close(saved);
}

TEST_F(Layers, FlushThatMeetsEagainKeepsTheOutput) {
    Pipe p;
    int wfd = dup(p.wr);
    // Status flags belong to the open file description, so this makes `p.wr` non-blocking as well.
    fcntl(wfd, F_SETFL, O_NONBLOCK);
    VeskIO* f = VeskIO_fdopen(wfd, "w");
    ASSERT_NE(f, nullptr);
    std::string sent;
    // A fixed seed gives the same bytes on every run, and random letters make a lost or swapped
    // block visible in the final comparison.
    std::mt19937 rng(7);
    std::string chunk(1000, ' ');
    // Fill the pipe until the layer below refuses (EAGAIN).
    for (int i = 0; i < 200; i++) {
        for (auto& c : chunk)
            c = (char)('a' + rng() % 26);
        SSize_t n = Vesk_VeskIO_write(f, chunk.data(), chunk.size());
        // Only the count the handle accepted is recorded. A short write therefore adds just its
        // accepted part, and a failed one adds nothing.
        sent.append(chunk, 0, (size_t)(n > 0 ? n : 0));
        if (n < (SSize_t)chunk.size())
            break;
    }
    // The pipe is still full because nobody has read from it, so the flush has to fail while the
    // buffered bytes stay in the handle.
    int r = Vesk_VeskIO_flush(f);
    EXPECT_EQ(r, -1);
    EXPECT_EQ(errno, EAGAIN);
    EXPECT_FALSE(Vesk_VeskIO_error(f)) << "EAGAIN is no I/O error";
    std::string got;
    // Reading makes room and flushing fills it again, until the buffer is empty. The limit turns a
    // flush that never succeeds into a failed test instead of a hang.
    for (int tries = 0; tries < 1000; tries++) {
        got += drain(p.rd);
        if (Vesk_VeskIO_flush(f) == 0)
            break;
    }
    // The flush that ended the loop may have put its last bytes into the pipe after the drain
    // before it.
    got += drain(p.rd);
    EXPECT_EQ(got.size(), sent.size());
    // Comparing inside EXPECT_TRUE keeps the long random strings out of a failure message.
    EXPECT_TRUE(got == sent) << "bytes lost or reordered";
    Vesk_VeskIO_close(f);
}

// The CR before 'd' has no LF after it, and the last CR meets the end of the file; both must come
// through unchanged rather than be held back.
TEST_F(Layers, CrlfReadTranslatesPairsAndKeepsLoneCR) {
    TempFile t("a\r\nb\r\nc\rd\r");
    SV* path = Vesk_sv_2mortal(Vesk_newSVpv(t.path.c_str(), 0));
    VeskIO* f = VeskIO_openn(":crlf", "r", -1, 0, 0, nullptr, 1, &path);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(read_handle(f), "a\nb\nc\rd\r");
    Vesk_VeskIO_close(f);
}

TEST_F(Layers, CrlfPairSplitAcrossBufferBoundaryReadsAsOneLF) {
    // Lead 4095 puts the CR in the last byte of the first 4096-byte buffer and the LF in the first
    // byte of the next. 8191 does the same one buffer later, 4094 ends the pair exactly at the
    // edge, and 4096 starts it there.
    for (size_t lead : {4095u, 4094u, 4096u, 8191u}) {
        std::string content(lead, 'x');
        content += "\r\ny\r\n";
        TempFile t(content);
        SV* path = Vesk_sv_2mortal(Vesk_newSVpv(t.path.c_str(), 0));
        VeskIO* f = VeskIO_openn(":crlf", "r", -1, 0, 0, nullptr, 1, &path);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(read_handle(f), std::string(lead, 'x') + "\ny\n") << "lead " << lead;
        Vesk_VeskIO_close(f);
    }
}

TEST_F(Layers, CrlfWriteAndUnread) {
    TempFile t;
    SV* path = Vesk_sv_2mortal(Vesk_newSVpv(t.path.c_str(), 0));
    VeskIO* f = VeskIO_openn(":crlf", "w", -1, 0, 0, nullptr, 1, &path);
    ASSERT_NE(f, nullptr);
    // More than one buffer of plain text between the two newlines checks that translation goes on
    // correctly after the buffer has been written out.
    std::string big(5000, 'q');
    Vesk_VeskIO_write(f, "x\ny", 3);
    Vesk_VeskIO_write(f, big.data(), big.size());
    Vesk_VeskIO_write(f, "\n", 1);
    Vesk_VeskIO_close(f);
    EXPECT_EQ(t.read_all(), "x\r\ny" + big + "\r\n");

    TempFile r("abc\r\ndef");
    path = Vesk_sv_2mortal(Vesk_newSVpv(r.path.c_str(), 0));
    f = VeskIO_openn(":crlf", "r", -1, 0, 0, nullptr, 1, &path);
    char buf[4];
    // Four translated bytes use up five bytes of the file, since the CR LF pair counts as one.
    ASSERT_EQ(Vesk_VeskIO_read(f, buf, 4), 4);
    EXPECT_EQ(std::string(buf, 4), "abc\n");
    // The newline handed back is the translated one, so the next read must give a single LF and
    // then "def", with no stray CR.
    EXPECT_EQ(Vesk_VeskIO_unread(f, "\n", 1), 1);
    EXPECT_EQ(read_handle(f), "\ndef");
    Vesk_VeskIO_close(f);
}

TEST_F(Layers, MmapReadsEqualBufferedReads) {
    std::mt19937 rng(42);
    // 70000 bytes are 17 pages of 4096 and 368 bytes more, so the last page is only partly filled.
    std::string content(70000, '\0');
    for (auto& c : content)
        c = (char)(rng() & 0xff);
    TempFile t(content);
    SV* path = Vesk_sv_2mortal(Vesk_newSVpv(t.path.c_str(), 0));
    VeskIO* m = VeskIO_openn(":mmap", "r", -1, 0, 0, nullptr, 1, &path);
    // A null layer string selects the default stack, which serves as the reference for the mapped
    // handle.
    VeskIO* b = VeskIO_openn(nullptr, "r", -1, 0, 0, nullptr, 1, &path);
    ASSERT_NE(m, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_STREQ((*m)->table->name, "mmap");
    EXPECT_TRUE(read_handle(m) == content);
    // seek into the middle of a page, then read both ways again
    for (Off_t pos : {(Off_t)5000, (Off_t)4096, (Off_t)69999, (Off_t)70000}) {
        ASSERT_EQ(Vesk_VeskIO_seek(m, pos, SEEK_SET), 0);
        ASSERT_EQ(Vesk_VeskIO_seek(b, pos, SEEK_SET), 0);
        EXPECT_TRUE(read_handle(m) == read_handle(b)) << "at " << pos;
    }
    // unreading what was just read only moves back
    Vesk_VeskIO_seek(m, 100, SEEK_SET);
    char buf[10];
    Vesk_VeskIO_read(m, buf, 10);
    EXPECT_EQ(Vesk_VeskIO_unread(m, buf, 10), 10);
    // The read moved the position to 110, and giving back the same ten bytes returns it to 100.
    EXPECT_EQ(Vesk_VeskIO_tell(m), 100);
    // getc returns 0 to 255, so the expected byte goes through unsigned char; a plain char of 0x80
    // or more could be negative and never match.
    EXPECT_EQ(VeskIO_getc(m), (unsigned char)content[100]);
    Vesk_VeskIO_close(m);
    Vesk_VeskIO_close(b);
}

TEST_F(Layers, UnreadBeyondTheBufferComesBackInOrderBeforeTheFile) {
    TempFile t("TAIL");
    SV* path = Vesk_sv_2mortal(Vesk_newSVpv(t.path.c_str(), 0));
    VeskIO* f = VeskIO_openn(":unix", "r", -1, 0, 0, nullptr, 1, &path);
    ASSERT_NE(f, nullptr);
    EXPECT_STREQ((*f)->table->name, "unix");
    std::string back;
    // The letters repeat every 23 bytes, which does not divide 4096, so a block shifted by one
    // buffer length would not match.
    for (int i = 0; i < 5000; i++)
        back += (char)('A' + i % 23);
    // The unix layer has no buffer to take bytes back, so a pending layer is pushed on top to hold
    // them. Reads empty it first and then go on with the file.
    EXPECT_EQ(Vesk_VeskIO_unread(f, back.data(), back.size()), 5000);
    EXPECT_STREQ((*f)->table->name, "pending");
    EXPECT_EQ(read_handle(f), back + "TAIL");
    EXPECT_STREQ((*f)->table->name, "unix") << "pending layers remove themselves";
    Vesk_VeskIO_close(f);
}

TEST_F(Layers, UnreadIntoTheReadBuffer) {
    TempFile t("0123456789abcdefghij");
    SV* path = Vesk_sv_2mortal(Vesk_newSVpv(t.path.c_str(), 0));
    VeskIO* f = VeskIO_openn(nullptr, "r", -1, 0, 0, nullptr, 1, &path);
    char buf[10];
    Vesk_VeskIO_read(f, buf, 10);
    // The bytes handed back differ from the "789" just read, so the buffer must really store them
    // and not merely step back. There is room for three, hence no pending layer.
    EXPECT_EQ(Vesk_VeskIO_unread(f, "XYZ", 3), 3);
    EXPECT_STREQ((*f)->table->name, "veskio");
    EXPECT_EQ(read_handle(f), "XYZabcdefghij");
    Vesk_VeskIO_close(f);
}

TEST_F(Layers, WriteAfterReadLandsAtTheReadPosition) {
    std::string content(100, '.');
    TempFile t(content);
    SV* path = Vesk_sv_2mortal(Vesk_newSVpv(t.path.c_str(), 0));
    VeskIO* f = VeskIO_openn(nullptr, "r+", -1, 0, 0, nullptr, 1, &path);
    char buf[10];
    ASSERT_EQ(Vesk_VeskIO_read(f, buf, 10), 10);
    // The buffer has read ahead of the ten bytes taken, so the descriptor stands further on than
    // the handle's own position. The write must still land at offset 10.
    Vesk_VeskIO_write(f, "WW", 2);
    Vesk_VeskIO_close(f);
    content.replace(10, 2, "WW");
    EXPECT_EQ(t.read_all(), content);
}

TEST_F(Layers, ModesAndModeStrings) {
    // A 'b' may follow the '+' but not come before it, and a second mode letter is refused. A
    // leading 'I' changes nothing in the flags: "Iw+" opens like "w+".
    EXPECT_EQ(VeskIOUnix_oflags("rb+"), -1);
    EXPECT_EQ(VeskIOUnix_oflags("rw"), -1);
    EXPECT_EQ(VeskIOUnix_oflags("r+b"), O_RDWR);
    EXPECT_EQ(VeskIOUnix_oflags("a"), O_WRONLY | O_CREAT | O_APPEND);
    EXPECT_EQ(VeskIOUnix_oflags("Iw+"), O_RDWR | O_CREAT | O_TRUNC);

    TempFile t("abc");
    SV* path = Vesk_sv_2mortal(Vesk_newSVpv(t.path.c_str(), 0));
    char buf[4];
    VeskIO* f = VeskIO_openn(nullptr, "r+", -1, 0, 0, nullptr, 1, &path);
    EXPECT_STREQ(VeskIO_modestr(f, buf), "r+");
    Vesk_VeskIO_close(f);
    // `f` points to a table slot that closing has emptied, so the call finds no layer and gives an
    // empty string.
    EXPECT_STREQ(VeskIO_modestr(f, buf), "");
    f = VeskIO_openn(nullptr, "a", -1, 0, 0, nullptr, 1, &path);
    EXPECT_STREQ(VeskIO_modestr(f, buf), "a");
    EXPECT_EQ(Vesk_VeskIO_tell(f), 3) << "append mode starts at the end";
    Vesk_VeskIO_write(f, "de", 2);
    // The two new bytes count at once, 3 + 2, whether or not they have left the buffer.
    EXPECT_EQ(Vesk_VeskIO_tell(f), 5);
    Vesk_VeskIO_close(f);
    EXPECT_EQ(t.read_all(), "abcde");

    // a bad mode character undoes the push
    errno = 0;
    EXPECT_EQ(VeskIO_openn(nullptr, "rx", -1, 0, 0, nullptr, 1, &path), nullptr);
    EXPECT_EQ(errno, EINVAL);
}

TEST_F(Layers, ClosedHandlesAnswerEbadf) {
    TempFile t("x");
    VeskIO* f = VeskIO_open(t.path.c_str(), "r");
    ASSERT_NE(f, nullptr);
    // Closing empties the slot `f` points to but leaves the pointer usable, so later calls can
    // answer with an error instead of touching a freed layer.
    Vesk_VeskIO_close(f);
    errno = 0;
    EXPECT_EQ(Vesk_VeskIO_write(f, "x", 1), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(Vesk_VeskIO_tell(f), -1);
    EXPECT_EQ(VeskIO_isutf8(f), -1);
    // the freed slot is handed out again
    EXPECT_EQ(VeskIO_allocate(), f);
}

TEST_F(Layers, StandardHandlesTakeTheFirstThreeSlots) {
    VeskIO* in = Vesk_VeskIO_stdin();
    VeskIO* out = Vesk_VeskIO_stdout();
    VeskIO* err = Vesk_VeskIO_stderr();
    // The handles are neighbouring slots of one table, which is why plain pointer arithmetic finds
    // them.
    EXPECT_EQ(out, in + 1);
    EXPECT_EQ(err, in + 2);
    EXPECT_EQ(Vesk_VeskIO_fileno(out), 1);
    EXPECT_TRUE((*err)->flags & VESKIO_F_UNBUF);
    EXPECT_FALSE((*out)->flags & VESKIO_F_UNBUF);
}

TEST_F(Layers, LayerListsGrowByEight) {
    VeskIO_list* l = VeskIO_list_alloc();
    // Eight entries exactly fill the first allocation; the ninth makes it grow to 16.
    for (int i = 0; i < 8; i++)
        VeskIO_list_push(l, &VeskIO_unix, &VK_sv_undef);
    EXPECT_EQ(l->allocated, 8);
    VeskIO_list_push(l, &VeskIO_unix, &VK_sv_undef);
    EXPECT_EQ(l->allocated, 16);
    VeskIO_list_free(l);
}

TEST_F(Layers, SpecificationArgumentsAndLookups) {
    VeskIO_list* l = VeskIO_list_alloc();
    EXPECT_EQ(VeskIO_parse_layers(l, " :raw:crlf (a(b)c) :utf8(x\\)y)"), -1)
        << "a name must not follow a blank and then a parenthesis";
    VeskIO_list_free(l);

    l = VeskIO_list_alloc();
    // Blank, tab and colon may all separate layers. Inner parentheses are balanced, so the first
    // argument is "a(b)c". A backslash keeps the next ')' from ending the argument and stays in
    // the result.
    ASSERT_EQ(VeskIO_parse_layers(l, ":raw :crlf(a(b)c)\t:utf8(x\\)y)"), 0);
    ASSERT_EQ(l->count, 3);
    EXPECT_STREQ(l->entries[0].table->name, "raw");
    // A layer written without parentheses gets an undefined argument, not an empty string.
    EXPECT_FALSE(SvOK(l->entries[0].arg));
    EXPECT_STREQ(SvPV_nolen(l->entries[1].arg), "a(b)c");
    EXPECT_STREQ(SvPV_nolen(l->entries[2].arg), "x\\)y");
    VeskIO_list_free(l);

    EXPECT_NE(VeskIO_find_layer("crlf", 4, 0), nullptr);
    // A shortened name must not match as a prefix.
    EXPECT_EQ(VeskIO_find_layer("crl", 3, 0), nullptr);
    EXPECT_EQ(VeskIO_find_layer("crlf", 0, 0), &VeskIO_crlf) << "length 0 means NUL-terminated";
}

TEST_F(Layers, BinmodeRawPopsTranslationAndClearsUtf8) {
    TempFile t("a\r\n");
    SV* path = Vesk_sv_2mortal(Vesk_newSVpv(t.path.c_str(), 0));
    VeskIO* f = VeskIO_openn(":crlf:utf8", "r", -1, 0, 0, nullptr, 1, &path);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(VeskIO_isutf8(f), 1);
    // Raw mode removes the crlf layer, so the buffer layer below becomes the top and the CR in the
    // file is seen again.
    EXPECT_EQ(VeskIO_binmode(f, '<', 0, nullptr), 1);
    EXPECT_STREQ((*f)->table->name, "veskio");
    EXPECT_EQ(VeskIO_isutf8(f), 0);
    EXPECT_EQ(read_handle(f), "a\r\n");
    // pushing crlf twice leaves one instance
    EXPECT_EQ(VeskIO_apply_layers(f, nullptr, ":crlf:crlf"), 0);
    int crlfs = 0;
    // Walks from the top layer downwards until the link is null, counting crlf instances on the
    // way.
    for (VeskIO* l = f; *l; l = VeskIONext(l))
        crlfs += (*l)->table == &VeskIO_crlf;
    EXPECT_EQ(crlfs, 1);
    Vesk_VeskIO_close(f);
}

TEST_F(Layers, TemporaryFileLeavesNoName) {
    // A directory that does not exist forces the fallback, so the file's name must start in /tmp.
    setenv("TMPDIR", "/nonexistent/dir", 1);
    VeskIO* f = VeskIO_tmpfile();
    unsetenv("TMPDIR");
    ASSERT_NE(f, nullptr);
    EXPECT_TRUE((*f)->flags & VESKIO_F_TEMP);
    char link[64], target[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", Vesk_VeskIO_fileno(f));
    // readlink adds no terminating NUL, so one byte of the array is kept free for it.
    ssize_t n = readlink(link, target, sizeof target - 1);
    ASSERT_GT(n, 0);
    target[n] = '\0';
    EXPECT_EQ(std::string(target).rfind("/tmp/VeskIO_", 0), 0u) << target;
    // Linux appends "(deleted)" to the link of an open file whose name has been removed.
    EXPECT_NE(std::string(target).find("(deleted)"), std::string::npos) << target;
    Vesk_VeskIO_write(f, "hello", 5);
    // The five bytes may still be in the buffer, so rewinding has to bring them out before the
    // same handle can read them back.
    VeskIO_rewind(f);
    EXPECT_EQ(read_handle(f), "hello");
    Vesk_VeskIO_close(f);
}

TEST_F(Layers, StdioStylePositionsAndBytes) {
    // The pieces are joined at run time because in "\xffbc" the hex escape would swallow the
    // letters 'b' and 'c' too.
    TempFile t(std::string("\xff") + "bc");
    VeskIO* f = VeskIO_open(t.path.c_str(), "r");
    // Byte 0xff must come back as 255 and not as -1, which is the end-of-file answer.
    EXPECT_EQ(VeskIO_getc(f), 255);
    SV* pos = Vesk_newSV(0);
    EXPECT_EQ(VeskIO_getpos(f, pos), 0);
    EXPECT_EQ(VeskIO_getc(f), 'b');
    EXPECT_EQ(VeskIO_setpos(f, pos), 0);
    EXPECT_EQ(VeskIO_getc(f), 'b');
    EXPECT_EQ(VeskIO_ungetc(f, -1), -1);
    // Four arbitrary bytes are no saved position. The call must refuse them and leave the handle
    // where it was, so the next byte is still 'c'.
    Vesk_sv_setpvn(pos, "abcd", 4);
    errno = 0;
    EXPECT_EQ(VeskIO_setpos(f, pos), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(VeskIO_getc(f), 'c');
    EXPECT_EQ(VeskIO_getc(f), -1);
    VeskIO_rewind(f);
    EXPECT_EQ(VeskIO_getc(f), 255);
    SvREFCNT_dec(pos);
    Vesk_VeskIO_close(f);
}

TEST_F(Layers, DescriptorsSharedByTwoHandlesCloseWithTheLast) {
    TempFile t("shared");
    VeskIO* a = VeskIO_open(t.path.c_str(), "r");
    int fd = Vesk_VeskIO_fileno(a);
    VeskIO* b = VeskIO_fdupopen(a, nullptr, 0);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(Vesk_VeskIO_fileno(b), fd);
    // Both handles use the same descriptor number, and the count per descriptor decides which
    // close really closes it.
    EXPECT_EQ(VK_veskio_fd_refcnt[fd], 2);
    Vesk_VeskIO_close(a);
    EXPECT_NE(fcntl(fd, F_GETFD), -1) << "still open for the second handle";
    // Nothing was read through the first handle, so the shared file offset is still 0 and the
    // second one sees the whole text.
    EXPECT_EQ(read_handle(b), "shared");
    Vesk_VeskIO_close(b);
    // F_GETFD fails on a closed descriptor, so this shows that the last handle gave it up.
    EXPECT_EQ(fcntl(fd, F_GETFD), -1);
}

}  // namespace
