// The shortcut into a plain buffered handle's buffer: whatever it takes
// leaves the handle, and what finally reaches the file, exactly as the
// layer's own write does; whatever it refuses, it leaves untouched. And
// the short copier that string building uses.
#include <gtest/gtest.h>

#include "vesk.h"
#include "support/drain.h"
#include "../../src/io/veskio_fast.h"
#include "../../src/ops/short_copy.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// A handle writing into a pipe, read back without blocking.
struct PipeHandle {
    // -1 and null remain when pipe() fails, so tests check `f` before using the handle.
    int rd = -1;
    VeskIO* f = nullptr;
    PipeHandle() {
        int fds[2];
        if (pipe(fds) != 0)
            return;
        rd = fds[0];
        fcntl(rd, F_SETFL, O_NONBLOCK);
        f = VeskIO_fdopen(fds[1], "w");
    }
    // The handle goes first: closing it may still write pending bytes, and with the read end gone
    // that write would raise SIGPIPE.
    ~PipeHandle() {
        if (f)
            Vesk_VeskIO_close(f);
        if (rd >= 0)
            close(rd);
    }
    // The cast holds only while the top layer is a buffered one, whose record begins with the
    // common layer fields.
    VeskIOBuf* buf() const { return (VeskIOBuf*)*f; }
    std::string flushed() {
        Vesk_VeskIO_flush(f);
        return drain(rd);
    }
};

// A handle's flags and its unwritten bytes, copied out so that a later write cannot change them
// and two handles with separate buffers can be compared.
struct State {
    U32 flags;
    std::string pending;
};

State state_of(const PipeHandle& h) {
    VeskIOBuf* const b = h.buf();
    // Pending bytes run from the start of the buffer to `ptr`; before the first write there is no
    // buffer, which counts as empty.
    return {b->base.flags, b->buf ? std::string(b->buf, (size_t)(b->ptr - b->buf)) : std::string()};
}

// The same writes through the layer and through the shortcut (falling
// back to the layer when it refuses) leave the same handles and output.
void expect_same(const std::vector<std::string>& writes, U32 extra_flags, U32 plain_only) {
    VeskIO_stdstreams();
    // Both handles get the same flags and writes, each into its own pipe, so differences can come
    // only from the shortcut.
    PipeHandle layer, shortcut;
    ASSERT_NE(layer.f, nullptr);
    ASSERT_NE(shortcut.f, nullptr);
    ASSERT_EQ((*layer.f)->table, &VeskIO_veskio) << "the default top layer is the plain buffer";
    (*layer.f)->flags |= extra_flags;
    (*shortcut.f)->flags |= extra_flags;
    // Nothing reads the pipes until the end and their write ends block, so the writes together
    // must fit into a pipe or the test hangs.
    for (const std::string& w : writes) {
        Vesk_VeskIO_write(layer.f, w.data(), w.size());
        const State before = state_of(shortcut);
        // True means the bytes were taken. After a refusal the same write must go to the layer, or
        // the two outputs would drift apart.
        if (!VeskIO_plain_write(shortcut.f, w.data(), w.size(), plain_only)) {
            const State after = state_of(shortcut);
            EXPECT_EQ(after.flags, before.flags) << "refused, yet changed the flags";
            EXPECT_EQ(after.pending, before.pending) << "refused, yet changed the buffer";
            Vesk_VeskIO_write(shortcut.f, w.data(), w.size());
        }
        // Comparing after every write, not just at the end, names the step at which the handles
        // part.
        const State a = state_of(layer), b = state_of(shortcut);
        EXPECT_EQ(a.flags, b.flags) << "after " << w.size() << " bytes";
        EXPECT_EQ(a.pending, b.pending) << "after " << w.size() << " bytes";
        EXPECT_EQ(VeskIO_has_error(layer.f), VeskIO_has_error(shortcut.f));
    }
    EXPECT_EQ(layer.flushed(), shortcut.flushed());
}

TEST(PlainBuffer, WritesUpToAndPastTheBufferEdgeMatchTheLayer) {
    const std::string line(58, 'x');
    std::vector<std::string> writes;
    // These lines are 60 to 62 bytes long, so the buffer edge falls inside a line rather than
    // between two.
    for (int i = 0; i < 200; i++)
        writes.push_back(line + std::to_string(i) + "\n");
    // The sizes sit around the edge: one byte short of a buffer, a single byte, a full buffer,
    // nothing at all, and more than three buffers at once.
    writes.push_back(std::string(VESKIO_BUFSIZ - 1, 'a'));
    writes.push_back("b");
    writes.push_back(std::string(VESKIO_BUFSIZ, 'c'));
    writes.push_back("");
    writes.push_back(std::string(3 * VESKIO_BUFSIZ + 5, 'd'));
    expect_same(writes, 0, 0);
}

TEST(PlainBuffer, ABufferFilledExactlyIsFlushedAsTheLayerFlushesIt) {
    // "x" makes the buffer, the next write brings it to one byte below full, and "b" fills it
    // exactly. "c" then shows what state the flush left. The second run fills the last two bytes
    // with one write.
    expect_same({"x", std::string(VESKIO_BUFSIZ - 2, 'a'), "b", "c"}, 0, 0);
    expect_same({"x", std::string(VESKIO_BUFSIZ - 3, 'a'), "bc", "d"}, 0, 0);
}

TEST(PlainBuffer, LineBufferedHandlesTakeOnlyTextWithoutNewlines) {
    // The writes put a newline at the end, alone and in the middle; after "j\nk" the 'k' should be
    // pending when "lmn" arrives.
    expect_same({"abc", "def\n", "ghi", "\n", "j\nk", "lmn"}, VESKIO_F_LINEBUF, 0);
}

TEST(PlainBuffer, UnbufferedAndUtf8HandlesAreRefused) {
    expect_same({"abc", "def\n"}, VESKIO_F_UNBUF, 0);
    VeskIO_stdstreams();
    PipeHandle h;
    ASSERT_NE(h.f, nullptr);
    (*h.f)->flags |= VESKIO_F_UTF8;
    Vesk_VeskIO_write(h.f, "x", 1);   // makes the buffer
    // The last argument names flags that rule the shortcut out. Without it, the next call takes
    // the same bytes on the same UTF-8 handle.
    EXPECT_FALSE(VeskIO_plain_write(h.f, "abc", 3, VESKIO_F_UTF8));
    EXPECT_TRUE(VeskIO_plain_write(h.f, "abc", 3));
    // "abc" appears once, so the refused call added nothing.
    EXPECT_EQ(h.flushed(), "xabc");
}

TEST(PlainBuffer, NoBufferYetClosedOrReadingHandlesAreRefused) {
    VeskIO_stdstreams();
    PipeHandle h;
    ASSERT_NE(h.f, nullptr);
    // The buffer is made by the first write, not by opening, so a fresh handle has none to copy
    // into.
    EXPECT_EQ(h.buf()->buf, nullptr);
    EXPECT_FALSE(VeskIO_plain_write(h.f, "abc", 3)) << "the layer makes its buffer itself";
    EXPECT_FALSE(VeskIO_plain_write(nullptr, "abc", 3));
    Vesk_VeskIO_write(h.f, "a", 1);
    (*h.f)->flags |= VESKIO_F_RDBUF;
    EXPECT_FALSE(VeskIO_plain_write(h.f, "abc", 3)) << "a reading buffer is flushed first";
    (*h.f)->flags &= ~VESKIO_F_RDBUF;
    EXPECT_EQ(h.flushed(), "a");
}

// The flag is set by hand, so both checks can be compared without a write that really fails, and
// it is cleared again before the handle closes.
TEST(PlainBuffer, ErrorFlagIsTheLayers) {
    VeskIO_stdstreams();
    PipeHandle h;
    ASSERT_NE(h.f, nullptr);
    EXPECT_FALSE(VeskIO_has_error(h.f));
    (*h.f)->flags |= VESKIO_F_ERROR;
    EXPECT_TRUE(VeskIO_has_error(h.f));
    EXPECT_EQ(VeskIO_has_error(h.f), Vesk_VeskIO_error(h.f) != 0);
    (*h.f)->flags &= ~VESKIO_F_ERROR;
}

TEST(ShortCopy, EveryLengthCopiesExactlyItsBytes) {
    char src[64], dst[80];
    for (size_t i = 0; i < sizeof src; i++)
        src[i] = (char)('A' + i % 50);
    // Up to 40 bytes are copied at offset 8 of 80, leaving room on both sides to catch a stray
    // write. The source starts at an odd offset.
    for (size_t n = 0; n <= 40; n++) {
        memset(dst, '.', sizeof dst);
        Vesk_copy_short(dst + 8, src + 3, n);
        for (size_t i = 0; i < sizeof dst; i++) {
            // The source letters never equal '.', so every byte outside the copied range shows if
            // touched. For length 2, dst[8] must be 'D', dst[9] 'E', and the rest '.'.
            const char want = i >= 8 && i < 8 + n ? src[3 + i - 8] : '.';
            ASSERT_EQ(dst[i], want) << "length " << n << ", byte " << i;
        }
    }
}

}  // namespace
