/* Short string buffers: which buffers the pool serves, reuse of freed
 * blocks, moves between sizes, front-chopped strings, the memory wrappers
 * on pool blocks, and (under AddressSanitizer) the poisoning of free blocks
 * and of the gap behind each block. */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "vesk.h"

namespace {

// Goes by SvCUR, so a NUL inside the text would not cut the result short, and the closing NUL is
// not checked here.
std::string pv(SV* sv) { return std::string(SvPVX(sv), SvCUR(sv)); }

SV* string_of(const char* text) { return Vesk_newSVpvn(text, std::strlen(text)); }

TEST(SmallBuffers, ShortStringsComeFromThePoolAndLongOnesDoNot)
{
    struct Case {
        const char* text;
        bool pooled;
        STRLEN len;   /* the buffer: the text, its NUL, rounded up to 8 */
    };
    // "eight ch" with its NUL takes 9 bytes, so its buffer has 16. The last two rows sit on the
    // limit: 63 characters fill a 64-byte block exactly, while 64 need 65 bytes and get 72 outside
    // the pool.
    const Case cases[] = {
        {"", true, 8},
        {"seven c", true, 8},
        {"eight ch", true, 16},
        {"exactly thirty-one bytes long..", true, 32},
        {"exactly thirty-two bytes long...", true, 40},
        {"a string of forty-four bytes, in the pool...", true, 48},
        {"sixty-three bytes: the longest text the largest block holds....", true, 64},
        {"sixty-four bytes: one more than the largest pooled block holds..", false, 72},
    };
    for (const Case& c : cases) {
        SV* sv = string_of(c.text);
        EXPECT_EQ(Vesk_pvbuf_owns(SvPVX(sv)), c.pooled) << c.text;
        EXPECT_EQ(SvLEN(sv), c.len) << c.text;
        EXPECT_EQ(pv(sv), c.text);
        SvREFCNT_dec(sv);
    }
}

TEST(SmallBuffers, AFreedBlockIsTheNextOneOfItsSize)
{
    // "first" and "second" take 6 and 7 bytes with their NULs, so both want an 8-byte block. The
    // string made between them needs 25 bytes and must leave the freed block alone.
    SV* a = string_of("first");
    char* const block = SvPVX(a);
    SvREFCNT_dec(a);
    SV* longer = string_of("a string of another size");   /* another list */
    SV* b = string_of("second");
    EXPECT_EQ(SvPVX(b), block);
    EXPECT_EQ(pv(b), "second");
    SvREFCNT_dec(b);
    SvREFCNT_dec(longer);
}

TEST(SmallBuffers, GrowingKeepsTheTextAcrossSizesAndOutOfThePool)
{
    SV* sv = string_of("abc");
    std::string expect = "abc";
    /* 8 -> 16 -> 24 -> 32 -> 48 -> 64 bytes inside the pool, then to the
     * allocator. */
    for (const char* piece : {"defgh", "ijklmnop", "qrstuvwx", "yz0123456789", "ABCDEFGHIJ",
                              "KLMNOPQRSTUVWXY", "the rest, beyond the pool"}) {
        Vesk_sv_catpvn_flags(sv, piece, std::strlen(piece), 0);
        expect += piece;
        EXPECT_EQ(pv(sv), expect);
        EXPECT_EQ(SvPVX(sv)[SvCUR(sv)], '\0');
        EXPECT_EQ(Vesk_pvbuf_owns(SvPVX(sv)), SvLEN(sv) <= VK_PVBUF_MAX) << SvLEN(sv);
    }
    // The check in the loop would also pass for a string that never left the pool; at 86
    // characters this one must have.
    EXPECT_FALSE(Vesk_pvbuf_owns(SvPVX(sv)));
    SvREFCNT_dec(sv);
}

TEST(SmallBuffers, AnIntegerStringifiesIntoAPooledBuffer)
{
    // The smallest IV is written as a subtraction because 9223372036854775808 does not fit a long
    // long literal.
    const struct {
        IV iv;
        const char* text;
    } cases[] = {{0, "0"}, {-7, "-7"}, {1234567, "1234567"},
                 {IV(-9223372036854775807LL - 1), "-9223372036854775808"}};
    for (const auto& c : cases) {
        SV* sv = Vesk_newSViv(c.iv);
        STRLEN len;
        const char* p = SvPV(sv, len);
        EXPECT_EQ(std::string(p, len), c.text);
        EXPECT_EQ(SvTYPE(sv), SVt_PVIV);
        EXPECT_EQ(SvIVX(sv), c.iv);
        EXPECT_TRUE(Vesk_pvbuf_owns(SvPVX(sv)));
        // The same rounding up to 8: "-7" gives (2 + 8) / 8 * 8 = 8, the 20 characters of the
        // smallest IV give 24.
        EXPECT_EQ(SvLEN(sv), (len + 1 + 7) / 8 * 8);
        SvREFCNT_dec(sv);
    }
}

TEST(SmallBuffers, AFrontChoppedStringFreesItsWholeBlock)
{
    // Both texts here have 20 characters and so need a 24-byte block. After the chop SvPVX points
    // 5 bytes into the block, so the release has to find the real start; only then does the next
    // string get the same address.
    SV* sv = string_of("0123456789abcdefghij");
    char* const block = SvPVX(sv);
    Vesk_sv_chop(sv, SvPVX(sv) + 5);
    ASSERT_TRUE(SvOOK(sv));
    EXPECT_EQ(pv(sv), "56789abcdefghij");
    SvREFCNT_dec(sv);
    SV* again = string_of("another twenty bytes");
    EXPECT_EQ(SvPVX(again), block);
    SvREFCNT_dec(again);
}

TEST(SmallBuffers, TheMemoryWrappersReleaseAndResizePoolBlocks)
{
    SV* sv = string_of("wrapped");
    char* buf = SvPVX(sv);
    // Takes the buffer away from the value, so that freeing the value leaves the block alive and
    // the test owns it.
    SvPV_set(sv, nullptr);
    SvLEN_set(sv, 0);
    SvCUR_set(sv, 0);
    SvREFCNT_dec(sv);
    ASSERT_TRUE(Vesk_pvbuf_owns(buf));

    /* Within the block's size the block stays; beyond it the text moves. */
    EXPECT_EQ(Vesk_safesysrealloc(buf, 8), buf);
    // After this call buf must not be used again; the text lives on in bigger.
    char* bigger = (char*)Vesk_safesysrealloc(buf, 20);
    EXPECT_TRUE(Vesk_pvbuf_owns(bigger));
    EXPECT_STREQ(bigger, "wrapped");
    char* outside = (char*)Vesk_safesysrealloc(bigger, 100);
    EXPECT_FALSE(Vesk_pvbuf_owns(outside));
    EXPECT_STREQ(outside, "wrapped");
    Vesk_safesysfree(outside);

    /* A pool block adopted by another value is freed with that value. */
    SV* donor = string_of("donated");
    char* const given = SvPVX(donor);
    SvPV_set(donor, nullptr);
    SvLEN_set(donor, 0);
    SvCUR_set(donor, 0);
    SV* taker = Vesk_newSV(0);
    // The taker now owns the block. The donor was emptied first, or both values would release it.
    // The length 7 leaves out the NUL.
    Vesk_sv_usepvn_flags(taker, given, 7, 0);
    EXPECT_EQ(pv(taker), "donated");
    SvREFCNT_dec(taker);
    SvREFCNT_dec(donor);
}

#if defined(__SANITIZE_ADDRESS__)
TEST(SmallBuffersDeathTest, FreeBlocksAndTheGapsBehindBlocksArePoisoned)
{
    // This style runs the test binary afresh for the child instead of going on from a fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The volatile pointer keeps the compiler from dropping a read whose result is unused.
    EXPECT_DEATH(
        {
            SV* sv = string_of("gone");
            volatile char* p = SvPVX(sv);
            SvREFCNT_dec(sv);
            (void)p[0];
        },
        "use-after-poison");
    // "full" has an 8-byte buffer, so index 8 is the first byte behind it.
    EXPECT_DEATH(
        {
            SV* sv = string_of("full");
            volatile char* p = SvPVX(sv);
            (void)p[SvLEN(sv)];
        },
        "use-after-poison");
}
#endif

}  // namespace
