// Record reader: lines, multi-byte separators, paragraphs, fixed records
// and slurping, through the buffered path and the byte path.
#include <gtest/gtest.h>

#include "vesk.h"

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

// The file exists as long as the object does. Its descriptor is closed straight after the write,
// so a reader opens the content by path.
struct Source {
    std::string path;
    explicit Source(const std::string& content) {
        char name[] = "/tmp/vesk_gets_XXXXXX";
        int fd = mkstemp(name);
        EXPECT_EQ(write(fd, content.data(), content.size()), (ssize_t)content.size());
        close(fd);
        // mkstemp writes the final name over the X's in place, so the path is copied only after
        // that call.
        path = name;
    }
    ~Source() { unlink(path.c_str()); }
};

// Every record of the file, read with $/ set by `set_rs`, through a stack
// given by `layers` (":unix" has no buffer: the byte path).
std::vector<std::string> records(const std::string& content, SV* rs, const char* layers) {
    Source src(content);
    VeskIO_stdstreams();
    SV* path = Vesk_newSVpv(src.path.c_str(), 0);
    VeskIO* f = VeskIO_openn(layers, "r", -1, 0, 0, nullptr, 1, &path);
    SvREFCNT_dec(path);
    EXPECT_NE(f, nullptr);
    // $/ and the current statement are globals. Both are put back before returning, and `rs` stays
    // the caller's to release.
    SV* saved = VK_rs;
    VK_rs = rs;
    COP* saved_cop = VK_curcop;
    COP running{};  // a statement at run time: $/ is honoured
    VK_curcop = &running;
    std::vector<std::string> out;
    SV* line = Vesk_newSV(0);
    // Offset 0 makes each call start the line afresh, and a null return ends the loop.
    while (Vesk_sv_gets(line, f, 0))
        out.emplace_back(SvPVX(line), SvCUR(line));
    VK_rs = saved;
    VK_curcop = saved_cop;
    SvREFCNT_dec(line);
    Vesk_VeskIO_close(f);
    return out;
}

using Recs = std::vector<std::string>;

// The parameter is the layer string for records(), so each TEST_P body runs once per reading path.
class Gets : public ::testing::TestWithParam<const char*> {};

TEST_P(Gets, LinesAndTheLastOneWithoutNewline) {
    SV* rs = Vesk_newSVpvn("\n", 1);
    EXPECT_EQ(records("a\nb", rs, GetParam()), (Recs{"a\n", "b"}));
    // 10000 bytes do not fit one 4096-byte buffer, so the buffered path has to join this record
    // from several fills.
    std::string longline(10000, 'x');
    EXPECT_EQ(records(longline + "\nz\n", rs, GetParam()), (Recs{longline + "\n", "z\n"}));
    SvREFCNT_dec(rs);
}

TEST_P(Gets, MultiByteSeparatorComparedWhenItsLastByteIsSeen) {
    SV* rs = Vesk_newSVpvn("ab", 2);
    // The first 'b' follows 'x', so it ends nothing. The second follows 'a' and closes "xbab",
    // leaving "c" as an unterminated last record.
    EXPECT_EQ(records("xbabc", rs, GetParam()), (Recs{"xbab", "c"}));
    SvREFCNT_dec(rs);
}

TEST_P(Gets, ParagraphModeDropsExtraNewlines) {
    SV* rs = Vesk_newSVpvn("", 0);
    // The two leading newlines vanish, the single one after 'x' stays inside the record, and of
    // the three after 'y' two are kept.
    EXPECT_EQ(records("\n\nx\ny\n\n\nz", rs, GetParam()), (Recs{"x\ny\n\n", "z"}));
    SvREFCNT_dec(rs);
}

TEST_P(Gets, FixedRecordsFromAReferenceToACount) {
    SV* three = Vesk_newSViv(3);
    SV* rs = Vesk_newRV(three);
    // Seven bytes in records of three give 3 + 3 + 1; the short rest is still returned.
    EXPECT_EQ(records("abcdefg", rs, GetParam()), (Recs{"abc", "def", "g"}));
    SvREFCNT_dec(rs);
    SvREFCNT_dec(three);
}

TEST_P(Gets, UndefinedSeparatorSlurps) {
    std::string big(20000, 'q');
    big += "\nend\n";
    EXPECT_EQ(records(big, nullptr, GetParam()), (Recs{big}));
}

TEST(GetsCompiling, SourceLinesIgnoreTheSeparator) {
    SV* rs = Vesk_newSVpvn("", 0);
    COP* saved_cop = VK_curcop;
    // With this statement current, the empty $/ must not select paragraph mode, so the blank line
    // comes back as its own record.
    VK_curcop = &VK_compiling;
    // records() switches to a run-time statement, so read here directly
    Source src("a\n\nb\n");
    VeskIO_stdstreams();
    VeskIO* f = VeskIO_open(src.path.c_str(), "r");
    SV* saved = VK_rs;
    VK_rs = rs;
    SV* line = Vesk_newSV(0);
    Recs out;
    while (Vesk_sv_gets(line, f, 0))
        out.emplace_back(SvPVX(line), SvCUR(line));
    EXPECT_EQ(out, (Recs{"a\n", "\n", "b\n"}));
    VK_rs = saved;
    VK_curcop = saved_cop;
    SvREFCNT_dec(line);
    SvREFCNT_dec(rs);
    Vesk_VeskIO_close(f);
}

INSTANTIATE_TEST_SUITE_P(BufferedAndBytePaths, Gets, ::testing::Values(":veskio", ":unix"));

TEST(GetsAppend, AppendKeepsThePrefix) {
    Source src("tail\n");
    VeskIO_stdstreams();
    VeskIO* f = VeskIO_open(src.path.c_str(), "r");
    SV* rs = Vesk_newSVpvn("\n", 1);
    SV* saved = VK_rs;
    VK_rs = rs;
    SV* sv = Vesk_newSVpvn("head:", 5);
    // The offset 5 is the length of "head:", so the record is stored right behind it.
    EXPECT_NE(Vesk_sv_gets(sv, f, 5), nullptr);
    EXPECT_EQ(std::string(SvPVX(sv), SvCUR(sv)), "head:tail\n");
    EXPECT_EQ(Vesk_sv_gets(sv, f, (I32)SvCUR(sv)), nullptr) << "nothing more to read";
    VK_rs = saved;
    SvREFCNT_dec(sv);
    SvREFCNT_dec(rs);
    Vesk_VeskIO_close(f);
}

}  // namespace
