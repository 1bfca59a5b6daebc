/* The vector kernels of the UTF-16/32 codec against plain loops: what a
 * kernel takes it converts exactly, it stops only where a unit-at-a-time
 * loop has something to decide, and its SSE4.1 and AVX2 forms agree, so
 * that a machine without AVX2 runs code these tests have seen. */
#include "encode.h"
#include "unicode_vector.h"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#if VESK_UNICODE_VECTOR
namespace {

using Units = std::vector<uint32_t>;

// Values sit on both sides of each limit the kernels must respect: 0x7F/0x80 and 0x7FF/0x800 where
// the UTF-8 length grows, 0xD7FF to 0xE000 around the surrogates, 0xFDCF to 0xFDF0 around the
// non-characters, and 0x110000 just past the last code point.
const uint32_t kEdges[] = {0x41,   0x7F,   0x80,   0xE9,   0x7FF,  0x800,  0x20AC, 0xD7FF, 0xD800,
                           0xDBFF, 0xDC00, 0xDFFF, 0xE000, 0xFDCF, 0xFDD0, 0xFDEF, 0xFDF0, 0xFFFD,
                           0xFFFE, 0xFFFF, 0x10000, 0x10FFFF, 0x110000, 0};

/* Runs of one kind of character, with an edge now and then. */
Units random_units(std::mt19937& rng, size_t n, bool wide_values) {
    const uint32_t plain[] = {0x41, 0x20, 0xE9, 0x3B1, 0x20AC, 0x4E2D, 0xFFFD};
    Units u;
    while (u.size() < n) {
        const uint32_t c = plain[rng() % 7];
        for (size_t run = 1 + rng() % 20; run && u.size() < n; run--)
            u.push_back(rng() % 8 ? c : plain[rng() % 7]);
    }
    // Plants up to two edges at random places. The test of n keeps the modulo below from dividing
    // by zero when the text is empty.
    for (size_t k = rng() % 3; k && n; k--) {
        uint32_t e = kEdges[rng() % (sizeof kEdges / sizeof kEdges[0])];
        // Sixteen-bit text cannot hold these values: bytes_of would keep only the low half,
        // turning 0x10000 into 0, and the expected text would no longer describe the input.
        if (!wide_values && e > 0xFFFF)
            e = 0xFFFD;
        u[rng() % n] = e;
    }
    return u;
}

// The units a decoding kernel may leave to the scalar loop: surrogates, 0xFDD0 to 0xFDEF, and
// everything from 0xFFFE up, which takes in all characters of four UTF-8 bytes.
bool unusual(uint32_t u) {
    return (u >= 0xD800 && u <= 0xDFFF) || (u >= 0xFDD0 && u <= 0xFDEF) || u >= 0xFFFE;
}

// Scalar reference for units from..to, with forms of one to three bytes only, since a kernel is
// not expected to take anything longer. 0x20AC gives E2 82 AC.
std::string utf8_of(const Units& u, size_t from, size_t to) {
    std::string out;
    for (size_t i = from; i < to; i++) {
        const uint32_t c = u[i];
        if (c < 0x80) {
            out += (char)c;
        } else if (c < 0x800) {
            out += (char)(0xC0 | c >> 6);
            out += (char)(0x80 | (c & 0x3F));
        } else {
            out += (char)(0xE0 | c >> 12);
            out += (char)(0x80 | (c >> 6 & 0x3F));
            out += (char)(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// Lays each unit out byte by byte, so the result does not depend on the host's byte order: 0x20AC
// with SIZE 2 becomes 20 AC when BIG and AC 20 otherwise.
template <STRLEN SIZE, bool BIG>
std::vector<U8> bytes_of(const Units& u) {
    std::vector<U8> b;
    for (uint32_t c : u)
        for (STRLEN i = 0; i < SIZE; i++)
            b.push_back((U8)(c >> (8 * (BIG ? SIZE - 1 - i : i))));
    return b;
}

/* Decodes with the AVX2 kernel (when wide) and then the SSE4.1 one, as
 * the codec does, and checks what they took. */
template <STRLEN SIZE, bool BIG>
void check_decode(const Units& u, bool wide) {
    const std::vector<U8> in = bytes_of<SIZE, BIG>(u);
    // Three bytes is the longest form of a unit the kernels take, and the slack keeps room from
    // running out: the last check below blames every early stop on the input.
    std::vector<U8> out(u.size() * 3 + 64);
    const U8* s = in.data();
    const U8* const e = s + in.size();
    U8* d = out.data();
    const U8* const d_end = out.data() + out.size();
    if (wide)
        d = S_wide_vector_decode<SIZE, BIG>(s, e, d, d_end);
    // The kernels advance s themselves and return the new end of output, so this call resumes
    // exactly where the wide one left off, or starts from the beginning when wide is false.
    d = S_vector_decode<SIZE, BIG>(s, e, d, d_end);
    const size_t taken = (size_t)(s - in.data()) / SIZE;
    ASSERT_EQ((size_t)(s - in.data()) % SIZE, 0u);
    ASSERT_EQ(std::string((const char*)out.data(), (size_t)(d - out.data())), utf8_of(u, 0, taken))
        << "taken " << taken << " of " << u.size();
    // A tail shorter than eight units may be left for any reason. With eight or more left, one of
    // the next eight must be unusual, otherwise the kernel gave up on text it should have
    // converted.
    if (u.size() - taken >= 8) {
        bool stops = false;
        for (size_t i = taken; i < taken + 8; i++)
            stops |= unusual(u[i]);
        EXPECT_TRUE(stops) << "stopped at " << taken << " of " << u.size() << " before plain units";
    }
}

TEST(UnicodeVector, DecodingTakesPlainUnitsExactlyAndStopsAtTheRest) {
    std::mt19937 rng(7);
    for (bool wide : {false, true}) {
        // Skips only the wide pass, so the SSE4.1 pass has already run on a machine without AVX2.
        if (wide && !S_have_wide_vector())
            continue;
        // Going through every length up to 200 covers each possible remainder after the last full
        // vector, where the hand-over between kernels and the tail takes place.
        for (size_t n = 0; n <= 200; n++) {
            for (int rep = 0; rep < 4; rep++) {
                const Units u16 = random_units(rng, n, false);
                check_decode<2, false>(u16, wide);
                check_decode<2, true>(u16, wide);
                const Units u32 = random_units(rng, n, true);
                check_decode<4, false>(u32, wide);
                check_decode<4, true>(u32, wide);
            }
        }
    }
}

/* Random UTF-8: characters of every length and bytes that begin none,
 * or (plain) only characters a kernel takes. */
std::vector<U8> random_utf8(std::mt19937& rng, size_t n, bool plain = false) {
    // The order matters, because random_utf8 picks by index. The first 14 entries have the shape
    // of one to three byte characters, though 9, 11 and 13 encode 0xD800, 0xFDD0 and 0xFFFE. From
    // 14 on come a four-byte character, stray continuation bytes, overlong forms, cut characters
    // and bytes that begin nothing. No piece may hold a zero byte, since strlen measures it.
    static const char* const pieces[] = {
        "a", " ", "\x7F", "\xC2\x80", "\xC3\xA9", "\xDF\xBF", "\xE0\xA0\x80", "\xE2\x82\xAC",
        "\xED\x9F\xBF", "\xED\xA0\x80", "\xEE\x80\x80", "\xEF\xB7\x90", "\xEF\xBF\xBD", "\xEF\xBF\xBE",
        "\xF0\x90\x80\x80", "\x80", "\xBF", "\xC0\x80", "\xC1\xBF", "\xE0\x80\x80", "\xE0\x9F\xBF",
        "\xE2\x82", "\xC3", "\xF8\x88\x80\x80\x80", "\xFF"};
    std::vector<U8> out;
    while (out.size() < n) {
        // Indexes into pieces that leave out 9, 11 and 13; they need updating if an entry is
        // inserted before them.
        static const int plain_pieces[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 10, 12};
        const char* p = plain        ? pieces[plain_pieces[rng() % 11]]
                        : rng() % 4 ? pieces[rng() % 14]
                                     : pieces[rng() % (sizeof pieces / sizeof pieces[0])];
        for (size_t run = 1 + rng() % 6; run; run--)
            out.insert(out.end(), p, p + strlen(p));
    }
    // The last run can overshoot n, so this may cut the final character in the middle, even in
    // plain text.
    out.resize(n);
    return out;
}

TEST(UnicodeVector, BothFormsFindTheSameCharacterBits) {
    if (!S_have_wide_vector())
        GTEST_SKIP() << "no AVX2";
    std::mt19937 rng(11);
    // The masks are compared field by field on the same 64 bytes, malformed ones included, so the
    // two forms have to agree on bad input as well as good.
    for (int rep = 0; rep < 20000; rep++) {
        const std::vector<U8> in = random_utf8(rng, 64);
        const utf8_bits a = S_utf8_bits(in.data());
        const utf8_bits b = S_wide_utf8_bits(in.data());
        ASSERT_EQ(a.high, b.high);
        ASSERT_EQ(a.cont, b.cont);
        ASSERT_EQ(a.wrong, b.wrong);
    }
}

/* What S_vector_encode takes is well-formed UTF-8 of characters of one to
 * three bytes, none a surrogate or non-character, written as units. */
TEST(UnicodeVector, EncodingTakesOnlyWellFormedCharactersAndWritesTheirUnits) {
    std::mt19937 rng(13);
    for (size_t n = 0; n <= 400; n++) {
        for (int rep = 0; rep < 6; rep++) {
            const std::vector<U8> in = random_utf8(rng, n);
            std::vector<U8> out(4 * n + 512);
            const U8* s = in.data();
            U8* d = S_vector_encode<2, false>(s, in.data() + in.size(), out.data(), out.data() + out.size());
            /* The taken text, decoded by hand. */
            std::vector<uint16_t> want;
            // Walks only the bytes the kernel consumed, up to s. E2 82 AC starts as 2, becomes
            // 0x82 and then 0x20AC.
            for (const U8* p = in.data(); p < s;) {
                const U8 c = *p;
                uint32_t v;
                size_t len;
                if (c < 0x80) {
                    // The lead ranges start at 0xC2, so C0 and C1, which could only begin overlong
                    // forms, fall through to the failure along with stray continuation bytes and
                    // leads from 0xF0 up.
                    v = c, len = 1;
                } else if (c >= 0xC2 && c < 0xE0) {
                    v = c & 0x1F, len = 2;
                } else if (c >= 0xE0 && c < 0xF0) {
                    v = c & 0x0F, len = 3;
                } else {
                    FAIL() << "taken text has lead " << (int)c << " at " << (p - in.data());
                }
                // Proves that the kernel stopped between characters; it also keeps the loop below
                // from reading beyond the taken text.
                ASSERT_LE(p + len, s);
                for (size_t i = 1; i < len; i++) {
                    ASSERT_EQ(p[i] & 0xC0, 0x80) << "at " << (p - in.data());
                    v = v << 6 | (p[i] & 0x3F);
                }
                // Rejects overlong three-byte forms: E0 9F BF has the right shape but decodes to
                // 0x7FF, which fits in two bytes.
                ASSERT_TRUE(len < 3 || v >= 0x800);
                ASSERT_FALSE(unusual(v)) << std::hex << v;
                want.push_back((uint16_t)v);
                p += len;
            }
            // Copying the bytes straight into uint16_t matches the little-endian output asked for
            // above, because SSE4.1 and AVX2 machines are little-endian.
            std::vector<uint16_t> got((size_t)(d - out.data()) / 2);
            // An empty vector may hand out a null pointer, which memcpy must not be given even for
            // zero bytes.
            if (!got.empty())
                memcpy(got.data(), out.data(), 2 * got.size());
            ASSERT_EQ((size_t)(d - out.data()) % 2, 0u);
            ASSERT_EQ(got, want);
        }
    }
}

TEST(UnicodeVector, WideRoomCountsAsTheLoop) {
    if (!S_have_wide_vector())
        GTEST_SKIP() << "no AVX2";
    std::mt19937 rng(17);
    for (size_t n = 0; n <= 300; n += 7) {
        const Units u = random_units(rng, n, true);
        const std::vector<U8> in = bytes_of<4, true>(u);
        const U8* s = in.data();
        STRLEN got = S_wide_utf8_room<4, true>(s, in.data() + in.size());
        STRLEN want = 0;
        // Only the units the kernel moved s past are counted, so it may leave a tail. Each limit
        // reached adds a byte: 0x20AC gives 3 and 0x10000 gives 4.
        for (size_t i = 0; i < (size_t)(s - in.data()) / 4; i++)
            want += 1 + (u[i] >= 0x80) + (u[i] >= 0x800) + (u[i] >= 0x10000);
        EXPECT_EQ(got, want);
        const Units v = random_units(rng, n, false);
        const std::vector<U8> in16 = bytes_of<2, false>(v);
        s = in16.data();
        got = S_wide_utf8_room<2, false>(s, in16.data() + in16.size());
        want = 0;
        // Each surrogate half counts as 2 instead of 3, so a pair adds up to the 4 bytes of the
        // character it stands for.
        for (size_t i = 0; i < (size_t)(s - in16.data()) / 2; i++)
            want += 1 + (v[i] >= 0x80) + (v[i] >= 0x800) - (v[i] >= 0xD800 && v[i] <= 0xDFFF);
        EXPECT_EQ(got, want);
    }
}

TEST(UnicodeVector, WideUnitRoomCountsAsTheLoop) {
    if (!S_have_wide_vector())
        GTEST_SKIP() << "no AVX2";
    std::mt19937 rng(19);
    // The step grows with n (0, 1, 2, 3, 5, 7, 10, 14 and so on), which covers short lengths
    // closely and still reaches thousands of bytes in few rounds.
    for (size_t n = 0; n <= 10000; n += 1 + n / 3) {
        const std::vector<U8> in = random_utf8(rng, n);
        for (int size : {2, 4}) {
            const U8* s = in.data();
            const STRLEN got = size == 2 ? S_wide_units_room<2>(s, in.data() + in.size())
                                         : S_wide_units_room<4>(s, in.data() + in.size());
            STRLEN want = 0;
            // One unit per byte that is not a continuation, and a second for leads from 0xF0 up in
            // UTF-16, where they need a surrogate pair: F0 90 80 80 counts 2 for size 2 and 1 for
            // size 4. The rule looks at single bytes, so it is defined for malformed text too.
            for (const U8* p = in.data(); p < s; p++)
                want += ((*p & 0xC0) != 0x80) + (size == 2 && *p >= 0xF0);
            EXPECT_EQ(got, want) << n;
        }
    }
}

/* Input ending where an unreadable page begins: a kernel reading past
 * its end faults. */
class GuardedInput {
public:
    // Maps two pages and closes the second. A constructor cannot return a failure, so ok() has to
    // be checked before put() is used.
    GuardedInput() {
        const long page = sysconf(_SC_PAGESIZE);
        size_ = (size_t)page;
        base_ = (U8*)mmap(nullptr, 2 * size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (base_ != MAP_FAILED)
            mprotect(base_ + size_, size_, PROT_NONE);
    }
    ~GuardedInput() {
        if (base_ != MAP_FAILED)
            munmap(base_, 2 * size_);
    }
    bool ok() const { return base_ != MAP_FAILED; }
    // Places the input so that its last byte touches the closed page; it must fit in one page.
    // Empty input yields the address of the closed page itself, where any read faults. The next
    // call overwrites the bytes.
    const U8* put(const std::vector<U8>& in) {
        U8* const at = base_ + size_ - in.size();
        if (!in.empty())
            memcpy(at, in.data(), in.size());
        return at;
    }

private:
    U8* base_;
    size_t size_;
};

// Results are ignored here: the test fails by faulting.
TEST(UnicodeVector, KernelsReadNothingPastTheInput) {
    GuardedInput guard;
    ASSERT_TRUE(guard.ok());
    std::mt19937 rng(23);
    std::vector<U8> out(4096);
    U8* const o = out.data();
    const U8* const o_end = o + out.size();
    for (size_t n = 0; n <= 300; n++) {
        for (int rep = 0; rep < 4; rep++) {
            /* A character of two bytes, then ASCII: the encoder's windows
             * and runs of eight then end one byte past each multiple of
             * eight. */
            std::vector<U8> text = rep < 3 ? random_utf8(rng, n, rep > 0) : std::vector<U8>(n, 'a');
            if (rep == 3 && n >= 2)
                text[0] = 0xC3, text[1] = 0xA9;
            const U8* const at = guard.put(text);
            const U8* const end = at + n;
            const U8* s = at;
            S_vector_encode<2, false>(s, end, o, o_end);
            // Each kernel moves s, so it is set back before every call; otherwise the next one
            // would see only what the last left over.
            s = at;
            S_vector_encode<4, true>(s, end, o, o_end);
            s = at;
            // The decoders get the same bytes as raw units, so lengths that are no multiple of the
            // unit size also try a partial unit right before the closed page.
            S_vector_decode<2, true>(s, end, o, o_end);
            s = at;
            S_vector_decode<4, false>(s, end, o, o_end);
            if (S_have_wide_vector()) {
                s = at;
                S_wide_units_room<2>(s, end);
                s = at;
                S_wide_utf8_room<4, true>(s, end);
                s = at;
                S_wide_vector_decode<2, false>(s, end, o, o_end);
                s = at;
                S_wide_vector_decode<4, true>(s, end, o, o_end);
            }
        }
    }
}

}  // namespace
#endif
