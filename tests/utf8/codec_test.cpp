/* The extended UTF-8 codec: encoding, validity, decoding with its
 * malformation reports, counting, byte conversions and UTF-16. */
#include "utf8_test.h"

#include <cstdio>
#include <memory>

namespace {

// The encoder returns the position after the last byte it wrote, and the length comes from that,
// so code point 0 gives one zero byte and not an empty result. With flags 0, surrogates and
// non-characters are reported while warnings are on.
std::vector<U8> encode(UV uv, UV flags = 0) {
    U8 buf[UTF8_MAXBYTES + 1];
    U8* e = Vesk_uvuni_to_utf8_flags(buf, uv, flags);
    return std::vector<U8>(buf, e);
}

/* A heap copy of exactly these bytes, with no NUL or slack after them, so
 * that AddressSanitizer reports any read past the end. */
std::unique_ptr<U8[]> exact(const std::vector<U8>& v) {
    // As nothing follows the bytes, a function that runs up to a NUL may be given such a buffer
    // only when the NUL is among the bytes listed.
    std::unique_ptr<U8[]> p(new U8[v.size()]);
    memcpy(p.get(), v.data(), v.size());
    return p;
}

struct EncodeCase {
    UV cp;
    std::vector<U8> bytes;
};

}  // namespace

TEST_F(Utf8Test, EncodingWritesEveryLengthOfTheExtendedForm) {
    // Most rows come in pairs, the last value of one length and the first of the next. 0x80 splits
    // into 2 and 0, giving C2 80. The seven-byte form carries 36 bits, so 1 << 36 is the first
    // value to need thirteen bytes. There twelve continuation bytes offer 72 bits, and UV_MAX
    // fills only the low 64: four in 0x8F and sixty in the ten 0xBF bytes.
    const EncodeCase cases[] = {
        {0x00, {0x00}},
        {0x7F, {0x7F}},
        {0x80, {0xC2, 0x80}},
        {0x7FF, {0xDF, 0xBF}},
        {0x800, {0xE0, 0xA0, 0x80}},
        {0xFFFD, {0xEF, 0xBF, 0xBD}},
        {0x10000, {0xF0, 0x90, 0x80, 0x80}},
        {0x10FFFF, {0xF4, 0x8F, 0xBF, 0xBF}},
        {0x110000, {0xF4, 0x90, 0x80, 0x80}},
        {0x1FFFFF, {0xF7, 0xBF, 0xBF, 0xBF}},
        {0x200000, {0xF8, 0x88, 0x80, 0x80, 0x80}},
        {0x3FFFFFF, {0xFB, 0xBF, 0xBF, 0xBF, 0xBF}},
        {0x4000000, {0xFC, 0x84, 0x80, 0x80, 0x80, 0x80}},
        {0x7FFFFFFF, {0xFD, 0xBF, 0xBF, 0xBF, 0xBF, 0xBF}},
        {0x80000000, {0xFE, 0x82, 0x80, 0x80, 0x80, 0x80, 0x80}},
        {0xFFFFFFFFFULL, {0xFE, 0xBF, 0xBF, 0xBF, 0xBF, 0xBF, 0xBF}},
        {1ULL << 36, {0xFF, 0x80, 0x80, 0x80, 0x80, 0x80, 0x81, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80}},
        {UV_MAX, {0xFF, 0x80, 0x8F, 0xBF, 0xBF, 0xBF, 0xBF, 0xBF, 0xBF, 0xBF, 0xBF, 0xBF, 0xBF}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cp);
        // Several values end in FFFF, which counts as a non-character; the flag keeps the encoder
        // silent about them, so that the check after the loop can demand no warnings at all.
        EXPECT_EQ(encode(c.cp, UNI_OK_FFFE), c.bytes);
        EXPECT_EQ((STRLEN)UNISKIP(c.cp), c.bytes.size());
        /* and it reads back, with the seven- and thirteen-byte leads allowed */
        STRLEN len = 0;
        EXPECT_EQ(Vesk_utf8n_to_uvuni(c.bytes.data(), c.bytes.size(), &len, UTF8_OK_FE_FF), c.cp);
        EXPECT_EQ(len, c.bytes.size());
        EXPECT_EQ(VK_utf8skip[c.bytes[0]], c.bytes.size());
    }
    EXPECT_TRUE(g_warnings.empty());
}

TEST_F(Utf8Test, SkipTableGivesSequenceLengthByFirstByte) {
    // Each pair of entries brackets one range of first bytes. A continuation byte, 0x80 to 0xBF,
    // has length 1, so a walk that lands on one still moves forward.
    const std::pair<int, int> edges[] = {{0x00, 1}, {0x7F, 1}, {0x80, 1}, {0xBF, 1}, {0xC0, 2},
                                         {0xDF, 2}, {0xE0, 3}, {0xEF, 3}, {0xF0, 4}, {0xF7, 4},
                                         {0xF8, 5}, {0xFB, 5}, {0xFC, 6}, {0xFD, 6}, {0xFE, 7},
                                         {0xFF, 13}};
    for (auto [b, n] : edges)
        EXPECT_EQ(VK_utf8skip[b], n) << std::hex << b;
}

TEST_F(Utf8Test, EncoderWarnsAboutSurrogatesAndNonCharactersUnlessAllowed) {
    // Each flag silences its own group only: UNI_OK_FFFE does not cover 0xFDEF, which lies in the
    // separate range from 0xFDD0. For 0x11FFFF, above the Unicode limit, UNI_OK_SUPER is enough.
    struct Case {
        UV cp;
        UV flags;
        const char* warning;  /* null: silent */
    } cases[] = {
        {0xD800, 0, "UTF-16 surrogate 0xd800"},
        {0xDFFF, UNI_OK_SURROGATE, nullptr},
        {0x1FFFE, 0, "Unicode non-character 0x1fffe is illegal for interchange"},
        {0xFFFF, 0, "Unicode non-character 0xffff is illegal for interchange"},
        {0xFFFE, UNI_OK_FFFE, nullptr},
        {0xFDD0, 0, "Unicode non-character 0xfdd0 is illegal for interchange"},
        {0xFDD0, UNI_OK_FDD0, nullptr},
        {0xFDEF, UNI_OK_FFFE, "Unicode non-character 0xfdef is illegal for interchange"},
        {0x11FFFF, 0, "Unicode non-character 0x11ffff is illegal for interchange"},
        {0x11FFFF, UNI_OK_SUPER, nullptr},
        {0xFFFD, 0, nullptr},
    };
    for (const auto& c : cases) {
        // Warnings pile up in g_warnings, so it is emptied for each case; the comparison below
        // asks for exactly one message.
        g_warnings.clear();
        encode(c.cp, c.flags);
        if (c.warning)
            EXPECT_EQ(g_warnings, std::vector<std::string>{c.warning}) << std::hex << c.cp;
        else
            EXPECT_TRUE(g_warnings.empty()) << std::hex << c.cp;
    }
    // Turning warnings off changes the reports and not the bytes: the surrogate 0xD800 is still
    // written, as its bits 1101, 100000 and 000000.
    warnings_off();
    g_warnings.clear();
    EXPECT_EQ(encode(0xD800), bytes({0xED, 0xA0, 0x80}));
    EXPECT_TRUE(g_warnings.empty());
}

TEST_F(Utf8Test, StringValidityAcceptsTheExtendedFormAndRejectsOverlongOnes) {
    const std::vector<U8> good[] = {
        {'a', 'b'},
        {0xED, 0xA0, 0x80},                    /* a surrogate is representable */
        {0xF4, 0x90, 0x80, 0x80},
        {0xF7, 0xBF, 0xBF, 0xBF},
        {0xF8, 0x88, 0x80, 0x80, 0x80},
        {0xFD, 0xBF, 0xBF, 0xBF, 0xBF, 0xBF},
        {0xC3, 0xA9, 'x', 0xE2, 0x98, 0xBA},
    };
    // 0xC1 0xBF is refused because it spells 0x7F, which fits in one byte. The 0xFE and 0xFF
    // entries are what the encoder writes for large values, yet the validity test refuses them: it
    // goes up to the six-byte form only.
    const std::vector<U8> bad[] = {
        {0xC0, 0x80}, {0xC1, 0xBF}, {0xE0, 0x80, 0x80}, {0xF0, 0x80, 0x80, 0x80},
        {0x80}, {'a', 0xBF}, {0xFE, 0x82, 0x80, 0x80, 0x80, 0x80, 0x80},
        {0xFF, 0x80, 0x80, 0x80, 0x80, 0x80, 0x81, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80},
        {0xF8, 0x80, 0x80, 0x80, 0x80},        /* overlong five-byte form */
        {0xFC, 0x80, 0x80, 0x80, 0x80, 0x80},  /* overlong six-byte form */
        {0xE2, 0x28, 0xA1},
    };
    for (const auto& v : good) {
        auto p = exact(v);
        EXPECT_TRUE(Vesk_is_utf8_string(p.get(), v.size())) << testing::PrintToString(v);
    }
    for (const auto& v : bad) {
        auto p = exact(v);
        EXPECT_FALSE(Vesk_is_utf8_string(p.get(), v.size())) << testing::PrintToString(v);
    }
    EXPECT_TRUE(Vesk_is_utf8_string((const U8*)"plain\xC3\xA9", 0));  /* up to the NUL */
    // The result is the character's length in bytes, and 0 means that there is no valid character.
    EXPECT_EQ(Vesk_is_utf8_char((const U8*)"\xFD\xBF\xBF\xBF\xBF\xBF"), 6u);
    EXPECT_EQ(Vesk_is_utf8_char((const U8*)"\xE2\x98"), 0u);  /* stops at the NUL */
}

TEST_F(Utf8Test, StringCheckStopsAtACharacterCutShortByTheLength) {
    // Two whole characters take offsets 0 to 2, and the third starts at 3 with one of its bytes
    // missing.
    const std::vector<U8> v = {'a', 0xC3, 0xA9, 0xE2, 0x98};
    auto p = exact(v);
    const U8* ep = nullptr;
    // A start value other than the answer shows that the count is written even when the check
    // fails.
    STRLEN count = 99;
    EXPECT_FALSE(Vesk_is_utf8_string_loclen(p.get(), v.size(), &ep, &count));
    // The pointer is left at the start of the character that failed, not at the place inside it
    // where the bytes ran out.
    EXPECT_EQ(ep, p.get() + 3);
    EXPECT_EQ(count, 2u);
    /* a thirteen-byte lead as the very last byte */
    const std::vector<U8> w = {'a', 0xFD};
    auto q = exact(w);
    // 0xFD calls for six bytes and is the last one here, so the length has to be compared before
    // the next byte is read.
    EXPECT_FALSE(Vesk_is_utf8_string(q.get(), w.size()));
    EXPECT_TRUE(Vesk_is_ascii_string(p.get(), 1));
    EXPECT_FALSE(Vesk_is_ascii_string(p.get(), v.size()));
}

namespace {
// Two values of curlen are special: 0 stands for the whole input, and (STRLEN)-2 stands for a real
// length of zero. The expected retlen is (STRLEN)-1 where UTF8_QUIET_CHECK makes the decoder
// refuse silently.
struct DecodeCase {
    const char* what;
    std::vector<U8> in;
    STRLEN curlen;       /* 0 in the table means: the whole input */
    U32 flags;
    UV result;
    STRLEN retlen;
    const char* warning;  /* null: silent */
};
}  // namespace

TEST_F(Utf8Test, DecoderReportsEachMalformationWithItsText) {
    // The returned length says how far to move on. A wrong byte right after the lead gives 1, so
    // that byte is read again on its own; one further on gives the whole expected length, and a
    // short input gives the bytes present. In the overflow row ten 0xBF bytes fill 60 bits, the
    // value shown in the message, and the eleventh would need 66.
    const DecodeCase cases[] = {
        {"ascii", {'A'}, 0, 0, 'A', 1, nullptr},
        {"two bytes", {0xC3, 0xA9}, 0, 0, 0xE9, 2, nullptr},
        {"empty", {'x'}, (STRLEN)-2, 0, 0, 1, "Malformed UTF-8 character (empty string)"},
        {"continuation", {0x80}, 0, 0, 0, 1,
         "Malformed UTF-8 character (unexpected continuation byte 0x80, with no preceding start byte)"},
        {"non-continuation at second", {0xE2, 0x28, 0xA1}, 0, 0, 0, 1,
         "Malformed UTF-8 character (unexpected non-continuation byte 0x28, immediately after start byte 0xe2)"},
        {"non-continuation further on", {0xF0, 0x90, 0x28, 0x80}, 4, 0, 0, 4,
         "Malformed UTF-8 character (unexpected non-continuation byte 0x28, 1 byte after start byte 0xf0, expected 4 bytes)"},
        {"non-continuation two on", {0xF0, 0x90, 0x80, 0x28}, 4, 0, 0, 4,
         "Malformed UTF-8 character (unexpected non-continuation byte 0x28, 2 bytes after start byte 0xf0, expected 4 bytes)"},
        {"fe lead", {0xFE, 0x82, 0x80, 0x80, 0x80, 0x80, 0x80}, 0, 0, 0, 1,
         "Malformed UTF-8 character (byte 0xfe)"},
        {"ff lead", {0xFF, 0x80}, 0, 0, 0, 1, "Malformed UTF-8 character (byte 0xff)"},
        {"short", {0xE2, 0x82}, 2, 0, 0, 2,
         "Malformed UTF-8 character (2 bytes, need 3, after start byte 0xe2)"},
        {"short one byte", {0xE2}, 1, 0, 0, 1,
         "Malformed UTF-8 character (1 byte, need 3, after start byte 0xe2)"},
        {"surrogate", {0xED, 0xA0, 0x80}, 0, 0, 0, 3,
         "Malformed UTF-8 character (UTF-16 surrogate 0xd800)"},
        {"surrogate allowed", {0xED, 0xA0, 0x80}, 0, UTF8_OK_SURROGATE, 0xD800, 3, nullptr},
        {"overlong C0 80", {0xC0, 0x80}, 0, 0, 0, 2,
         "Malformed UTF-8 character (2 bytes, need 1, after start byte 0xc0)"},
        {"overlong E0 80 80", {0xE0, 0x80, 0x80}, 0, 0, 0, 3,
         "Malformed UTF-8 character (3 bytes, need 1, after start byte 0xe0)"},
        {"overlong C1 BF", {0xC1, 0xBF}, 0, 0, 0, 2,
         "Malformed UTF-8 character (2 bytes, need 1, after start byte 0xc1)"},
        {"overlong allowed", {0xC1, 0xBF}, 0, UTF8_OK_LONG, 0x7F, 2, nullptr},
        {"ffff", {0xEF, 0xBF, 0xBF}, 0, 0, 0, 3,
         "Unicode non-character 0xffff is illegal for interchange"},
        {"fffe passes", {0xEF, 0xBF, 0xBE}, 0, 0, 0xFFFE, 3, nullptr},
        {"ffff allowed", {0xEF, 0xBF, 0xBF}, 0, UTF8_OK_FFFF, 0xFFFF, 3, nullptr},
        {"overflow", {0xFF, 0x80, 0xBF, 0xBF, 0xBF, 0xBF, 0xBF, 0xBF, 0xBF, 0xBF, 0xBF, 0xBF, 0xBF},
         0, UTF8_OK_FE_FF, 0, 13,
         "Malformed UTF-8 character (overflow at 0xfffffffffffffff, byte 0xbf, after start byte 0xff)"},
        {"quiet", {0xE2, 0x82}, 2, UTF8_QUIET_CHECK, 0, (STRLEN)-1, nullptr},
        {"quiet overlong", {0xC0, 0x80}, 0, UTF8_QUIET_CHECK, 0, (STRLEN)-1, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        g_warnings.clear();
        auto p = exact(c.in);
        STRLEN curlen = c.curlen == 0 ? c.in.size() : c.curlen == (STRLEN)-2 ? 0 : c.curlen;
        // No case expects 12345, so a decoder that left len unset would be noticed.
        STRLEN len = 12345;
        EXPECT_EQ(Vesk_utf8n_to_uvuni(p.get(), curlen, &len, c.flags), c.result);
        EXPECT_EQ(len, c.retlen);
        if (c.warning)
            EXPECT_EQ(g_warnings, std::vector<std::string>{c.warning});
        else
            EXPECT_TRUE(g_warnings.empty()) << testing::PrintToString(g_warnings);
    }
}

TEST_F(Utf8Test, DecoderIsSilentWhenUtf8WarningsAreOff) {
    warnings_off();
    STRLEN len = 0;
    // The value 0 is also what a NUL decodes to, so the result alone does not tell a malformed
    // character from a real zero; here the length is 2, where a NUL would give 1.
    EXPECT_EQ(Vesk_utf8n_to_uvuni((const U8*)"\xC0\x80", 2, &len, 0), 0u);
    EXPECT_EQ(len, 2u);
    /* and the curlen-less form then accepts anything */
    EXPECT_EQ(Vesk_utf8_to_uvchr((const U8*)"\xC1\xBF", &len), 0x7Fu);
    EXPECT_TRUE(g_warnings.empty());
}

TEST_F(Utf8Test, AcceptingShortSequencesNeverReadsPastTheGivenLength) {
    /* Each buffer ends inside a character; AddressSanitizer fails the test
     * on any read of the byte after it. */
    const std::vector<U8> inputs[] = {
        {0xE2, 0x82}, {0xE2}, {0xF0, 0x9F, 0x98}, {0xFD, 0xBF, 0xBF},
        {0xFE, 0x82}, {0xFF, 0x80, 0x80}, {0xBF},
    };
    // The first set grants only what these inputs need: short sequences, a lone continuation byte
    // and the 0xFE and 0xFF leads. The second accepts anything. Under both, the length must be
    // exactly the bytes given, not what the lead calls for.
    for (const U32 flags : {(U32)UTF8_OK_SHORT | UTF8_OK_CONTINUATION | UTF8_OK_FE_FF,
                            (U32)UTF8_OK_ANY}) {
        for (const auto& v : inputs) {
            SCOPED_TRACE(testing::PrintToString(v));
            auto p = exact(v);
            STRLEN len = 0;
            Vesk_utf8n_to_uvuni(p.get(), v.size(), &len, flags);
            EXPECT_EQ(len, v.size());
        }
    }
    auto p = exact({0xE2, 0x82});
    STRLEN len = 0;
    // The lead gives 2 and the one continuation byte gives 2, so the result is 0x82. The bits of
    // the absent third byte are not made up by a further shift.
    EXPECT_EQ(Vesk_utf8n_to_uvuni(p.get(), 2, &len, UTF8_OK_SHORT), (UV)((0x02 << 6) | 0x02));
    EXPECT_TRUE(g_warnings.empty());
    /* A malformation inside the accepted short sequence (a non-continuation
     * byte, an overlong form) claims no more than the bytes given. */
    const std::vector<U8> broken[] = {{0xFE, 0xFF, 0x00}, {0xF8, 0x80, 0x80}, {0xE0, 0x80}};
    for (const auto& v : broken) {
        SCOPED_TRACE(testing::PrintToString(v));
        auto q = exact(v);
        len = 0;
        EXPECT_EQ(Vesk_utf8n_to_uvuni(q.get(), v.size(), &len, UTF8_OK_SHORT | UTF8_OK_FE_FF), 0u);
        // The leads call for seven, five and three bytes, while the buffers hold three, three and
        // two. A caller that adds len to its position must not end up past its data.
        EXPECT_LE(len, v.size());
    }
}

TEST_F(Utf8Test, AcceptedNonContinuationByteEndsTheSequence) {
    /* Without a length (warnings off, so anything is accepted) the NUL
     * that ends a string stops the read. */
    warnings_off();
    auto p = exact({0xE2, 0x00});
    STRLEN len = 0;
    // Only the payload bits of the lead are left, 0xE2 giving 2, and the NUL is not counted, so a
    // caller moving on by len still finds the end of the string.
    EXPECT_EQ(Vesk_utf8_to_uvchr(p.get(), &len), 0x02u);
    EXPECT_EQ(len, 1u);
    auto q = exact({0xFF, 0x80, 0x81, 0x00});
    // The lead calls for thirteen bytes, but the NUL at offset 3 ends the read after three.
    Vesk_utf8_to_uvchr(q.get(), &len);
    EXPECT_EQ(len, 3u);
    auto r = exact({0xF0, 0x9F, 'x'});
    // Here a length is given and the byte that ends the sequence is no NUL. The "x" is likewise
    // left over, to be read as the next character.
    Vesk_utf8n_to_uvuni(r.get(), 3, &len, UTF8_OK_NON_CONTINUATION | UTF8_OK_SHORT);
    EXPECT_EQ(len, 2u);
}

TEST_F(Utf8Test, RoundTripMatchesPythonCodec) {
    /* Python encodes a sample of the code space (surrogates passed
     * through); every sequence must be ours and decode back. */
    const char* cmd =
        "python3 -c \"import sys\n"
        "cps = list(range(0, 0x800, 7)) + list(range(0x800, 0x10000, 61)) + "
        "list(range(0x10000, 0x110000, 997)) + [0x7F, 0x80, 0x7FF, 0x800, 0xD7FF, 0xD800, 0xDFFF, "
        "0xE000, 0xFFFD, 0xFFFF, 0x10000, 0x10FFFF]\n"
        "for c in cps: print('%x %s' % (c, chr(c).encode('utf-8', 'surrogatepass').hex()))\"";
    // This needs python3 on the path. popen succeeds if just the shell starts, so a missing
    // interpreter shows up later, in the exit status from pclose.
    FILE* f = popen(cmd, "r");
    ASSERT_NE(f, nullptr);
    char line[128];
    int n = 0;
    while (fgets(line, sizeof line, f)) {
        unsigned long cp;
        char hex[64];
        // The width 63 leaves room for the NUL in hex; both fields must be read before either is
        // used.
        ASSERT_EQ(sscanf(line, "%lx %63s", &cp, hex), 2);
        std::vector<U8> want;
        // Takes two digits for each byte, so "c3a9" gives 0xC3 and 0xA9; testing both digits keeps
        // the step of two from passing the end of the text.
        for (const char* h = hex; h[0] && h[1]; h += 2)
            want.push_back((U8)std::stoul(std::string(h, 2), nullptr, 16));
        g_warnings.clear();
        ASSERT_EQ(encode(cp, UNI_OK_SURROGATE | UNI_OK_FFFE | UNI_OK_FDD0), want) << std::hex << cp;
        auto p = exact(want);
        STRLEN len = 0;
        // The sample contains surrogates and 0xFFFF, for which the decoder would return 0 without
        // these two flags.
        ASSERT_EQ(Vesk_utf8n_to_uvuni(p.get(), want.size(), &len,
                                      UTF8_OK_SURROGATE | UTF8_OK_FFFF), cp);
        ASSERT_EQ(len, want.size());
        ASSERT_TRUE(Vesk_is_utf8_string(p.get(), want.size()));
        n++;
    }
    ASSERT_EQ(pclose(f), 0);
    // The sample holds about 2400 code points; this bound keeps the test from passing when the
    // loop saw little or no output.
    EXPECT_GT(n, 1000);
}

TEST_F(Utf8Test, LengthCountsCharactersAndWarnsAboutACutLastOne) {
    // The characters start at offsets 0, 1, 3 and 6 and the text ends at 10; the expected pointers
    // below follow from these.
    const U8 s[] = "a\xC3\xA9\xE2\x98\xBA\xF0\x9F\x98\x80";
    const U8* e = s + sizeof s - 1;
    EXPECT_EQ(Vesk_utf8_length(s, e), 4u);
    EXPECT_TRUE(g_warnings.empty());
    // The distance is counted in characters, first argument minus second, so swapping the two
    // changes the sign.
    EXPECT_EQ(Vesk_utf8_distance(e, s), 4);
    EXPECT_EQ(Vesk_utf8_distance(s, e), -4);
    EXPECT_EQ(Vesk_utf8_hop(s, 2), s + 3);
    // Going back means stepping over continuation bytes until a lead is met: from 10 to 6 for one
    // character, and on through 3 to 1 for three.
    EXPECT_EQ(Vesk_utf8_hop(e, -1), s + 6);
    EXPECT_EQ(Vesk_utf8_hop(e, -3), s + 1);

    auto p = exact({'a', 'b', 0xE2});
    // The cut character is not counted: the result is 2, and the warning is the only sign of the
    // extra byte.
    EXPECT_EQ(Vesk_utf8_length(p.get(), p.get() + 3), 2u);
    EXPECT_EQ(g_warnings, std::vector<std::string>{
                              "Malformed UTF-8 character (unexpected end of string)"});
    g_warnings.clear();
    // With the end before the start there is nothing to count, but that too is reported once.
    EXPECT_EQ(Vesk_utf8_length(s + 2, s), 0u);
    EXPECT_EQ(g_warnings.size(), 1u);
}

TEST_F(Utf8Test, ByteConversionsGoBothWaysAndRefuseWideCharacters) {
    U8 ok[] = "caf\xC3\xA9!";
    STRLEN len = 6;
    // The conversion is done in place and returns its argument. Six bytes become five, and a new
    // NUL has to be written after them, or the string read below would keep an old byte at its
    // end.
    EXPECT_EQ(Vesk_utf8_to_bytes(ok, &len), ok);
    EXPECT_EQ(len, 5u);
    EXPECT_EQ(std::string((char*)ok), "caf\xE9!");

    U8 wide[] = "\xC4\x80";
    len = 2;
    // 0x100 has no single-byte form. Failure is a null result and a length of -1 with the text
    // unchanged, so the caller can go on using the original.
    EXPECT_EQ(Vesk_utf8_to_bytes(wide, &len), nullptr);
    EXPECT_EQ(len, (STRLEN)-1);
    EXPECT_EQ(std::string((char*)wide), "\xC4\x80");

    const U8 src[] = "x\xC3\xA9\xC2\xA0";
    len = 5;
    bool is_utf8 = true;
    // Success gives a new buffer, which the caller frees, and clears the flag. When the text
    // cannot be converted, as with wide2 below, the source pointer itself comes back and the flag
    // stays set, so compare pointers before freeing.
    U8* down = Vesk_bytes_from_utf8(src, &len, &is_utf8);
    ASSERT_NE(down, src);
    EXPECT_FALSE(is_utf8);
    EXPECT_EQ(len, 3u);
    EXPECT_EQ(std::string((char*)down), "x\xE9\xA0");

    // len goes in as the byte count, 3, and comes out as the UTF-8 length, 5, since the two high
    // characters take two bytes each.
    U8* up = Vesk_bytes_to_utf8(down, &len);
    EXPECT_EQ(len, 5u);
    EXPECT_EQ(std::string((char*)up), (const char*)src);
    Vesk_safesysfree(down);
    Vesk_safesysfree(up);

    len = 2;
    is_utf8 = true;
    const U8 wide2[] = "\xC4\x80";
    EXPECT_EQ(Vesk_bytes_from_utf8(wide2, &len, &is_utf8), wide2);
    EXPECT_TRUE(is_utf8);
    /* a lead as the last byte is not a character below 256 */
    auto cut = exact({'a', 0xC3});
    len = 2;
    EXPECT_EQ(Vesk_utf8_to_bytes(cut.get(), &len), nullptr);
}

TEST_F(Utf8Test, Utf16ConvertsPairsAndDiesOnBrokenSurrogates) {
    // The last two units are a pair: 0xD83D gives 0x3D, shifted by ten bits to 0xF400; 0xDE00 adds
    // 0x200 and the base adds 0x10000, which makes 0x1F600.
    U8 in[] = {0x00, 0x41, 0x00, 0xE9, 0x26, 0x3A, 0xD8, 0x3D, 0xDE, 0x00};
    // The worst case is a single unit, two bytes that become three; a pair turns four bytes into
    // four. Ten input bytes therefore need at most fifteen.
    U8 out[3 * sizeof in / 2 + 1];
    I32 newlen = 0;
    U8* e = Vesk_utf16_to_utf8(in, out, sizeof in, &newlen);
    EXPECT_EQ(std::vector<U8>(out, e),
              bytes({0x41, 0xC3, 0xA9, 0xE2, 0x98, 0xBA, 0xF0, 0x9F, 0x98, 0x80}));
    EXPECT_EQ(newlen, 10);

    U8 le[] = {0x3D, 0xD8, 0x00, 0xDE, 0x41, 0x00};
    e = Vesk_utf16_to_utf8_reversed(le, out, sizeof le, &newlen);
    EXPECT_EQ(std::vector<U8>(out, e), bytes({0xF0, 0x9F, 0x98, 0x80, 0x41}));
    EXPECT_EQ(le[0], 0xD8);  /* the input was swapped in place */

    // The surrogate cases are a low half alone, a high half at the end of the input, and a high
    // half followed by an ordinary unit.
    struct Bad {
        std::vector<U8> in;
        const char* message;
    } bad[] = {
        {{0xDC, 0x00}, "Malformed UTF-16 surrogate"},
        {{0xD8, 0x3D}, "Malformed UTF-16 surrogate"},
        {{0xD8, 0x3D, 0x00, 0x41}, "Malformed UTF-16 surrogate"},
        {{0x00, 0x41, 0x00}, "panic: utf16_to_utf8: odd bytelen 3"},
    };
    for (auto& b : bad) {
        // The value -7 is no possible length, so finding it unchanged afterwards shows that newlen
        // is written only on success.
        newlen = -7;
        try {
            Vesk_utf16_to_utf8(b.in.data(), out, (I32)b.in.size(), &newlen);
            // Reached only when the call returns; an error leaves through the catch instead.
            ADD_FAILURE() << "no croak for " << b.message;
        } catch (const croaked& c) {
            EXPECT_EQ(c.message, b.message);
        }
        EXPECT_EQ(newlen, -7);
    }
    try {
        // The message carries the name of the reversed function, so the odd length is caught there
        // and not in the plain conversion.
        Vesk_utf16_to_utf8_reversed(in, out, 5, &newlen);
        ADD_FAILURE();
    } catch (const croaked& c) {
        EXPECT_EQ(c.message, "panic: utf16_to_utf8_reversed: odd bytelen 5");
    }
}

TEST_F(Utf8Test, MalformationWarningsNameTheRunningOp) {
    static const vesk_curop_names op = {"unpack", "unpack", 0};
    // While this pointer is set, " in unpack" is added to the messages. It is global, so it goes
    // back to null before the check, and later tests see messages without a name.
    VK_curop_names = &op;
    STRLEN len;
    Vesk_utf8n_to_uvuni((const U8*)"\xC0\x80", 2, &len, 0);
    // Counting has a warning path of its own, apart from the decoder, and must name the op as
    // well.
    auto p = exact({'a', 0xE2});
    Vesk_utf8_length(p.get(), p.get() + 2);
    VK_curop_names = nullptr;
    EXPECT_EQ(g_warnings,
              (std::vector<std::string>{
                  "Malformed UTF-8 character (2 bytes, need 1, after start byte 0xc0) in unpack",
                  "Malformed UTF-8 character (unexpected end of string) in unpack"}));
}

TEST_F(Utf8Test, ValidityDecodingAndEncodingAgreeOnRandomBytes) {
    /* Bytes drawn mostly from lead and continuation ranges: wherever the
     * validity test accepts a character, the decoder reads the same
     * length silently and re-encoding gives the same bytes; wherever it
     * refuses one, the quiet decoder refuses it too. */
    const U8 pool[] = {0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xC1, 0xC2,
                       0xDF, 0xE0, 0xE1, 0xED, 0xEF, 0xF0, 0xF4, 0xF7, 0xF8, 0xFB, 0xFC, 0xFD,
                       0xFE, 0xFF};
    // The fixed seed makes each run draw the same bytes, so a failure can be repeated. It must not
    // be 0, since shifting and xoring would then give 0 for ever.
    U64 seed = 0x9E3779B97F4A7C15ULL;
    auto next = [&] {
        seed ^= seed << 13;
        seed ^= seed >> 7;
        seed ^= seed << 17;
        return seed;
    };
    // The validity test accepts surrogates and 0xFFFF, so the decoder has to be allowed them too,
    // or the two would differ on those characters.
    const U32 accept = UTF8_OK_SURROGATE | UTF8_OK_FFFF;
    for (int round = 0; round < 20000; round++) {
        // Lengths run from 1 to 8, so a seven-byte 0xFE form can fit but a thirteen-byte 0xFF form
        // cannot; both sides must refuse either one.
        std::vector<U8> v(1 + next() % 8);
        for (U8& b : v)
            b = pool[next() % sizeof pool];
        auto p = exact(v);
        /* the first character alone, when it fits */
        const STRLEN skip = UTF8SKIP(p.get());
        // The size is compared first, so the validity test does not look past the buffer. A
        // character that does not fit gives 0, just like an invalid one.
        const STRLEN n = skip <= v.size() && Vesk_is_utf8_string(p.get(), skip) ? skip : 0;
        STRLEN len = 0;
        const UV uv = Vesk_utf8n_to_uvuni(p.get(), v.size(), &len, accept | UTF8_QUIET_CHECK);
        if (n) {
            // The length is compared and not the value, because a leading NUL is a valid character
            // that decodes to 0, the same value a refusal gives.
            ASSERT_EQ(len, n) << testing::PrintToString(v);
            U8 back[UTF8_MAXBYTES + 1];
            // All four permissions are given because an accepted value may be a surrogate, a
            // non-character or above 0x10FFFF, and the check at the end allows no warning.
            U8* e = Vesk_uvuni_to_utf8_flags(back, uv, UNI_OK_SURROGATE | UNI_OK_FFFE |
                                                           UNI_OK_FDD0 | UNI_OK_SUPER);
            ASSERT_EQ(std::vector<U8>(back, e), std::vector<U8>(v.begin(), v.begin() + n));
        } else {
            ASSERT_EQ(len, (STRLEN)-1) << testing::PrintToString(v);
        }
    }
    EXPECT_TRUE(g_warnings.empty());
}
