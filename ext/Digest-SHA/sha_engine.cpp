/* sha_engine.cpp: the SHA engine, its HMAC and the saved-state text.
 *
 * A write takes one of three paths by the fill of the block: an empty
 * block lets whole blocks be hashed straight from the caller's bytes, a
 * block ending on a byte boundary takes bytes by copying, and a block
 * ending inside a byte realigns the input through a 512-byte scratch
 * buffer. Bits past blockcnt in the block's last byte may hold stray
 * input; the bit path and the padding clear them before they count.
 * Where the processor has the SHA instructions, SHA-1 and SHA-256 blocks
 * are compressed with them; the portable rounds give the same words. */
#include "sha_engine.h"

#include <cpuid.h>
#include <immintrin.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

/* Initial hash values, as big-endian bytes. */
const unsigned char H01[20] = {
    0x67, 0x45, 0x23, 0x01, 0xef, 0xcd, 0xab, 0x89, 0x98, 0xba, 0xdc, 0xfe,
    0x10, 0x32, 0x54, 0x76, 0xc3, 0xd2, 0xe1, 0xf0};
// All eight words take part in the compression although a SHA-224 digest shows the first seven.
const unsigned char H0224[32] = {
    0xc1, 0x05, 0x9e, 0xd8, 0x36, 0x7c, 0xd5, 0x07, 0x30, 0x70, 0xdd, 0x17,
    0xf7, 0x0e, 0x59, 0x39, 0xff, 0xc0, 0x0b, 0x31, 0x68, 0x58, 0x15, 0x11,
    0x64, 0xf9, 0x8f, 0xa7, 0xbe, 0xfa, 0x4f, 0xa4};
const unsigned char H0256[32] = {
    0x6a, 0x09, 0xe6, 0x67, 0xbb, 0x67, 0xae, 0x85, 0x3c, 0x6e, 0xf3, 0x72,
    0xa5, 0x4f, 0xf5, 0x3a, 0x51, 0x0e, 0x52, 0x7f, 0x9b, 0x05, 0x68, 0x8c,
    0x1f, 0x83, 0xd9, 0xab, 0x5b, 0xe0, 0xcd, 0x19};
// Eight 64-bit words; a SHA-384 digest is the first six of them after the last block, 48 bytes.
const unsigned char H0384[64] = {
    0xcb, 0xbb, 0x9d, 0x5d, 0xc1, 0x05, 0x9e, 0xd8, 0x62, 0x9a, 0x29, 0x2a,
    0x36, 0x7c, 0xd5, 0x07, 0x91, 0x59, 0x01, 0x5a, 0x30, 0x70, 0xdd, 0x17,
    0x15, 0x2f, 0xec, 0xd8, 0xf7, 0x0e, 0x59, 0x39, 0x67, 0x33, 0x26, 0x67,
    0xff, 0xc0, 0x0b, 0x31, 0x8e, 0xb4, 0x4a, 0x87, 0x68, 0x58, 0x15, 0x11,
    0xdb, 0x0c, 0x2e, 0x0d, 0x64, 0xf9, 0x8f, 0xa7, 0x47, 0xb5, 0x48, 0x1d,
    0xbe, 0xfa, 0x4f, 0xa4};
const unsigned char H0512[64] = {
    0x6a, 0x09, 0xe6, 0x67, 0xf3, 0xbc, 0xc9, 0x08, 0xbb, 0x67, 0xae, 0x85,
    0x84, 0xca, 0xa7, 0x3b, 0x3c, 0x6e, 0xf3, 0x72, 0xfe, 0x94, 0xf8, 0x2b,
    0xa5, 0x4f, 0xf5, 0x3a, 0x5f, 0x1d, 0x36, 0xf1, 0x51, 0x0e, 0x52, 0x7f,
    0xad, 0xe6, 0x82, 0xd1, 0x9b, 0x05, 0x68, 0x8c, 0x2b, 0x3e, 0x6c, 0x1f,
    0x1f, 0x83, 0xd9, 0xab, 0xfb, 0x41, 0xbd, 0x6b, 0x5b, 0xe0, 0xcd, 0x19,
    0x13, 0x7e, 0x21, 0x79};

// The alignment is required, not a tuning choice: S_sha256_shani reads four constants at a time
// with _mm_load_si128, which faults on an address that is not a multiple of 16.
alignas(16) const uint32_t K256[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// One constant for each of the 80 rounds. The upper halves of the first 64 are the values of K256,
// which helps when checking either table.
const uint64_t K512[80] = {
    0x428a2f98d728ae22ULL, 0x7137449123ef65cdULL, 0xb5c0fbcfec4d3b2fULL, 0xe9b5dba58189dbbcULL,
    0x3956c25bf348b538ULL, 0x59f111f1b605d019ULL, 0x923f82a4af194f9bULL, 0xab1c5ed5da6d8118ULL,
    0xd807aa98a3030242ULL, 0x12835b0145706fbeULL, 0x243185be4ee4b28cULL, 0x550c7dc3d5ffb4e2ULL,
    0x72be5d74f27b896fULL, 0x80deb1fe3b1696b1ULL, 0x9bdc06a725c71235ULL, 0xc19bf174cf692694ULL,
    0xe49b69c19ef14ad2ULL, 0xefbe4786384f25e3ULL, 0x0fc19dc68b8cd5b5ULL, 0x240ca1cc77ac9c65ULL,
    0x2de92c6f592b0275ULL, 0x4a7484aa6ea6e483ULL, 0x5cb0a9dcbd41fbd4ULL, 0x76f988da831153b5ULL,
    0x983e5152ee66dfabULL, 0xa831c66d2db43210ULL, 0xb00327c898fb213fULL, 0xbf597fc7beef0ee4ULL,
    0xc6e00bf33da88fc2ULL, 0xd5a79147930aa725ULL, 0x06ca6351e003826fULL, 0x142929670a0e6e70ULL,
    0x27b70a8546d22ffcULL, 0x2e1b21385c26c926ULL, 0x4d2c6dfc5ac42aedULL, 0x53380d139d95b3dfULL,
    0x650a73548baf63deULL, 0x766a0abb3c77b2a8ULL, 0x81c2c92e47edaee6ULL, 0x92722c851482353bULL,
    0xa2bfe8a14cf10364ULL, 0xa81a664bbc423001ULL, 0xc24b8b70d0f89791ULL, 0xc76c51a30654be30ULL,
    0xd192e819d6ef5218ULL, 0xd69906245565a910ULL, 0xf40e35855771202aULL, 0x106aa07032bbd1b8ULL,
    0x19a4c116b8d2d0c8ULL, 0x1e376c085141ab53ULL, 0x2748774cdf8eeb99ULL, 0x34b0bcb5e19b48a8ULL,
    0x391c0cb3c5c95a63ULL, 0x4ed8aa4ae3418acbULL, 0x5b9cca4f7763e373ULL, 0x682e6ff3d6b2b8a3ULL,
    0x748f82ee5defb2fcULL, 0x78a5636f43172f60ULL, 0x84c87814a1f0ab72ULL, 0x8cc702081a6439ecULL,
    0x90befffa23631e28ULL, 0xa4506cebde82bde9ULL, 0xbef9a3f7b2c67915ULL, 0xc67178f2e372532bULL,
    0xca273eceea26619cULL, 0xd186b8c721c0c207ULL, 0xeada7dd6cde0eb1eULL, 0xf57d4f7fee6ed178ULL,
    0x06f067aa72176fbaULL, 0x0a637dc5a2c898a6ULL, 0x113f9804bef90daeULL, 0x1b710b35131c471bULL,
    0x28db77f523047d84ULL, 0x32caab7b40c72493ULL, 0x3c9ebe0a15c9bebcULL, 0x431d67c49c100d4cULL,
    0x4cc5d4becb3e42b6ULL, 0x597f299cfc657e2aULL, 0x5fcb6fab3ad6faecULL, 0x6c44198c4a475817ULL};

// Indexed by six-bit values, 0 to 63. There is no '=' because S_encbase64 writes no padding.
constexpr char BASE64_MAP[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
/* The realignment buffer of the bit path, and the bits one pass of it carries. */
constexpr size_t ALIGN_BYTES = 512;
// 4096 bits, typed as UV so that it compares with the remaining bit count without a conversion.
constexpr UV ALIGN_BITS = 8 * ALIGN_BYTES;
/* HMAC pads (RFC 2104); the inner pad is applied over the outer one. */
constexpr unsigned char HMAC_OPAD = 0x5c;
// XORing 0x5c ^ 0x36 = 0x6a over a byte that already carries 0x5c cancels the outer pad and leaves
// the inner one, so hmacopen needs no second copy of the key.
constexpr unsigned char HMAC_IPAD_OVER_OPAD = 0x5c ^ 0x36;
/* Longest line the state reader takes at once; a longer one continues. */
constexpr size_t STATE_LINE_MAX = 511;

// Rounds up, so a partly used last byte is counted: 0 bits need 0 bytes, 8 need 1 and 9 need 2.
inline UV S_nbytes(UV bits)
{
    return (bits + 7) / 8;
}

// Input may start at any address, so the word is read through memcpy and not through a cast
// pointer. The byte swap turns the big-endian input into the processor's little-endian order.
inline uint32_t S_load_be32(const unsigned char* p)
{
    uint32_t w;
    memcpy(&w, p, 4);
    return __builtin_bswap32(w);
}

inline uint64_t S_load_be64(const unsigned char* p)
{
    uint64_t w;
    memcpy(&w, p, 8);
    return __builtin_bswap64(w);
}

inline void S_store_be32(unsigned char* p, uint32_t w)
{
    w = __builtin_bswap32(w);
    memcpy(p, &w, 4);
}

// The count must lie between 1 and 31: for 0 the second shift would be by 32, which is undefined.
// The same holds for S_ror, and S_ror64 needs 1 to 63.
inline uint32_t S_rol(uint32_t x, int n)
{
    return (x << n) | (x >> (32 - n));
}

inline uint32_t S_ror(uint32_t x, int n)
{
    return (x >> n) | (x << (32 - n));
}

inline uint64_t S_ror64(uint64_t x, int n)
{
    return (x >> n) | (x << (64 - n));
}

// W is a ring holding the last sixteen schedule words; modulo 16, i + 13, i + 8 and i + 2 are i -
// 3, i - 8 and i - 14. For i = 16 it combines W[13], W[8], W[2] and W[0] and stores the result
// over W[0]. As it overwrites the ring, each i must be expanded once and in ascending order.
#define SHA1_BLK(i) (W[(i) & 15] = S_rol(W[((i) + 13) & 15] ^ W[((i) + 8) & 15] ^ \
                                         W[((i) + 2) & 15] ^ W[(i) & 15], 1))
// One round on renamed variables: z collects the new value and w is rotated in place, while v, x
// and y stay. The expression on w, x and y picks bits of x where w is 1 and bits of y where it is
// 0. It expands to two statements, so it cannot be the body of an if without braces.
#define SHA1_R0(v, w, x, y, z, i) \
    z += ((w & (x ^ y)) ^ y) + W[i] + 0x5a827999 + S_rol(v, 5); w = S_rol(w, 30)
// The same round as SHA1_R0, but from round 16 on the word has to be derived from the ring instead
// of being read as loaded.
#define SHA1_R1(v, w, x, y, z, i) \
    z += ((w & (x ^ y)) ^ y) + SHA1_BLK(i) + 0x5a827999 + S_rol(v, 5); w = S_rol(w, 30)
#define SHA1_R2(v, w, x, y, z, i) \
    z += (w ^ x ^ y) + SHA1_BLK(i) + 0x6ed9eba1 + S_rol(v, 5); w = S_rol(w, 30)
// The middle rounds use the majority of w, x and y: a result bit is 1 where at least two of them
// are 1.
#define SHA1_R3(v, w, x, y, z, i) \
    z += (((w | x) & y) | (w & x)) + SHA1_BLK(i) + 0x8f1bbcdc + S_rol(v, 5); w = S_rol(w, 30)
#define SHA1_R4(v, w, x, y, z, i) \
    z += (w ^ x ^ y) + SHA1_BLK(i) + 0xca62c1d6 + S_rol(v, 5); w = S_rol(w, 30)

// Compresses one 64-byte block into the first five chain words. It reads no counters, so the
// callers do all the accounting of bits.
void S_sha1(sha_state* s, const unsigned char* block)
{
    uint32_t W[16];
    for (int i = 0; i < 16; i++)
        W[i] = S_load_be32(block + 4 * i);
    uint32_t* const H = s->H.h32;
    uint32_t a = H[0], b = H[1], c = H[2], d = H[3], e = H[4];
        // Each line shifts the argument names by one place instead of moving five values. After
        // round 0 the variable e holds what the algorithm calls a, so round 1 passes e first.
        SHA1_R0(a, b, c, d, e, 0);
        SHA1_R0(e, a, b, c, d, 1);
        SHA1_R0(d, e, a, b, c, 2);
        SHA1_R0(c, d, e, a, b, 3);
        SHA1_R0(b, c, d, e, a, 4);
        SHA1_R0(a, b, c, d, e, 5);
        SHA1_R0(e, a, b, c, d, 6);
        SHA1_R0(d, e, a, b, c, 7);
        SHA1_R0(c, d, e, a, b, 8);
        SHA1_R0(b, c, d, e, a, 9);
        SHA1_R0(a, b, c, d, e, 10);
        SHA1_R0(e, a, b, c, d, 11);
        SHA1_R0(d, e, a, b, c, 12);
        SHA1_R0(c, d, e, a, b, 13);
        SHA1_R0(b, c, d, e, a, 14);
        SHA1_R0(a, b, c, d, e, 15);
        // The sixteen loaded words are used up, so from here on each round also computes its own
        // schedule word.
        SHA1_R1(e, a, b, c, d, 16);
        SHA1_R1(d, e, a, b, c, 17);
        SHA1_R1(c, d, e, a, b, 18);
        SHA1_R1(b, c, d, e, a, 19);
        SHA1_R2(a, b, c, d, e, 20);
        SHA1_R2(e, a, b, c, d, 21);
        SHA1_R2(d, e, a, b, c, 22);
        SHA1_R2(c, d, e, a, b, 23);
        SHA1_R2(b, c, d, e, a, 24);
        SHA1_R2(a, b, c, d, e, 25);
        SHA1_R2(e, a, b, c, d, 26);
        SHA1_R2(d, e, a, b, c, 27);
        SHA1_R2(c, d, e, a, b, 28);
        SHA1_R2(b, c, d, e, a, 29);
        SHA1_R2(a, b, c, d, e, 30);
        SHA1_R2(e, a, b, c, d, 31);
        SHA1_R2(d, e, a, b, c, 32);
        SHA1_R2(c, d, e, a, b, 33);
        SHA1_R2(b, c, d, e, a, 34);
        SHA1_R2(a, b, c, d, e, 35);
        SHA1_R2(e, a, b, c, d, 36);
        SHA1_R2(d, e, a, b, c, 37);
        SHA1_R2(c, d, e, a, b, 38);
        SHA1_R2(b, c, d, e, a, 39);
        SHA1_R3(a, b, c, d, e, 40);
        SHA1_R3(e, a, b, c, d, 41);
        SHA1_R3(d, e, a, b, c, 42);
        SHA1_R3(c, d, e, a, b, 43);
        SHA1_R3(b, c, d, e, a, 44);
        SHA1_R3(a, b, c, d, e, 45);
        SHA1_R3(e, a, b, c, d, 46);
        SHA1_R3(d, e, a, b, c, 47);
        SHA1_R3(c, d, e, a, b, 48);
        SHA1_R3(b, c, d, e, a, 49);
        SHA1_R3(a, b, c, d, e, 50);
        SHA1_R3(e, a, b, c, d, 51);
        SHA1_R3(d, e, a, b, c, 52);
        SHA1_R3(c, d, e, a, b, 53);
        SHA1_R3(b, c, d, e, a, 54);
        SHA1_R3(a, b, c, d, e, 55);
        SHA1_R3(e, a, b, c, d, 56);
        SHA1_R3(d, e, a, b, c, 57);
        SHA1_R3(c, d, e, a, b, 58);
        SHA1_R3(b, c, d, e, a, 59);
        SHA1_R4(a, b, c, d, e, 60);
        SHA1_R4(e, a, b, c, d, 61);
        SHA1_R4(d, e, a, b, c, 62);
        SHA1_R4(c, d, e, a, b, 63);
        SHA1_R4(b, c, d, e, a, 64);
        SHA1_R4(a, b, c, d, e, 65);
        SHA1_R4(e, a, b, c, d, 66);
        SHA1_R4(d, e, a, b, c, 67);
        SHA1_R4(c, d, e, a, b, 68);
        SHA1_R4(b, c, d, e, a, 69);
        SHA1_R4(a, b, c, d, e, 70);
        SHA1_R4(e, a, b, c, d, 71);
        SHA1_R4(d, e, a, b, c, 72);
        SHA1_R4(c, d, e, a, b, 73);
        SHA1_R4(b, c, d, e, a, 74);
        SHA1_R4(a, b, c, d, e, 75);
        SHA1_R4(e, a, b, c, d, 76);
        SHA1_R4(d, e, a, b, c, 77);
        SHA1_R4(c, d, e, a, b, 78);
        SHA1_R4(b, c, d, e, a, 79);
    // Eighty rounds are a multiple of five, so the names are back in their first places and can be
    // added in order. Adding to the old chain is what links this block to the ones before it.
    H[0] += a;
    H[1] += b;
    H[2] += c;
    H[3] += d;
    H[4] += e;
}

#define SHA256_S0(x) (S_ror(x, 2) ^ S_ror(x, 13) ^ S_ror(x, 22))
#define SHA256_S1(x) (S_ror(x, 6) ^ S_ror(x, 11) ^ S_ror(x, 25))
#define SHA256_s0(x) (S_ror(x, 7) ^ S_ror(x, 18) ^ ((x) >> 3))
#define SHA256_s1(x) (S_ror(x, 17) ^ S_ror(x, 19) ^ ((x) >> 10))
// The slot still holds the word from sixteen steps back, so += supplies that term. For i = 16 it
// adds s1(W[14]), W[9] and s0(W[1]) to W[0]. Like SHA1_BLK it has a side effect and must be
// expanded once for each round, in order.
#define SHA256_W(i) (W[(i) & 15] += SHA256_s1(W[((i) - 2) & 15]) + W[((i) - 7) & 15] + \
                                    SHA256_s0(W[((i) - 15) & 15]))
// Only d and h change; the other six values move by renaming at the call. The argument w appears
// once in the body, which matters because SHA256_W alters the ring each time it is evaluated.
#define SHA256_R(a, b, c, d, e, f, g, h, i, w) do {                                   \
        const uint32_t t1 = h + SHA256_S1(e) + (g ^ (e & (f ^ g))) + K256[i] + (w);   \
        d += t1;                                                                      \
        h = t1 + SHA256_S0(a) + ((a & b) | (c & (a | b)));                            \
    } while (0)

// Serves both SHA-224 and SHA-256, which differ in their starting words and in how much of the
// chain is shown as the digest.
void S_sha256(sha_state* s, const unsigned char* block)
{
    uint32_t W[16];
    for (int i = 0; i < 16; i++)
        W[i] = S_load_be32(block + 4 * i);
    uint32_t* const H = s->H.h32;
    uint32_t a = H[0], b = H[1], c = H[2], d = H[3], e = H[4], f = H[5], g = H[6], h = H[7];
        // The names rotate by one place per round: h receives the new first value in round 0 and
        // is passed first in round 1. After eight lines the order repeats.
        SHA256_R(a, b, c, d, e, f, g, h, 0, W[0]);
        SHA256_R(h, a, b, c, d, e, f, g, 1, W[1]);
        SHA256_R(g, h, a, b, c, d, e, f, 2, W[2]);
        SHA256_R(f, g, h, a, b, c, d, e, 3, W[3]);
        SHA256_R(e, f, g, h, a, b, c, d, 4, W[4]);
        SHA256_R(d, e, f, g, h, a, b, c, 5, W[5]);
        SHA256_R(c, d, e, f, g, h, a, b, 6, W[6]);
        SHA256_R(b, c, d, e, f, g, h, a, 7, W[7]);
        SHA256_R(a, b, c, d, e, f, g, h, 8, W[8]);
        SHA256_R(h, a, b, c, d, e, f, g, 9, W[9]);
        SHA256_R(g, h, a, b, c, d, e, f, 10, W[10]);
        SHA256_R(f, g, h, a, b, c, d, e, 11, W[11]);
        SHA256_R(e, f, g, h, a, b, c, d, 12, W[12]);
        SHA256_R(d, e, f, g, h, a, b, c, 13, W[13]);
        SHA256_R(c, d, e, f, g, h, a, b, 14, W[14]);
        SHA256_R(b, c, d, e, f, g, h, a, 15, W[15]);
        // From round 16 on the word argument is the schedule update itself, computed as part of
        // the round.
        SHA256_R(a, b, c, d, e, f, g, h, 16, SHA256_W(16));
        SHA256_R(h, a, b, c, d, e, f, g, 17, SHA256_W(17));
        SHA256_R(g, h, a, b, c, d, e, f, 18, SHA256_W(18));
        SHA256_R(f, g, h, a, b, c, d, e, 19, SHA256_W(19));
        SHA256_R(e, f, g, h, a, b, c, d, 20, SHA256_W(20));
        SHA256_R(d, e, f, g, h, a, b, c, 21, SHA256_W(21));
        SHA256_R(c, d, e, f, g, h, a, b, 22, SHA256_W(22));
        SHA256_R(b, c, d, e, f, g, h, a, 23, SHA256_W(23));
        SHA256_R(a, b, c, d, e, f, g, h, 24, SHA256_W(24));
        SHA256_R(h, a, b, c, d, e, f, g, 25, SHA256_W(25));
        SHA256_R(g, h, a, b, c, d, e, f, 26, SHA256_W(26));
        SHA256_R(f, g, h, a, b, c, d, e, 27, SHA256_W(27));
        SHA256_R(e, f, g, h, a, b, c, d, 28, SHA256_W(28));
        SHA256_R(d, e, f, g, h, a, b, c, 29, SHA256_W(29));
        SHA256_R(c, d, e, f, g, h, a, b, 30, SHA256_W(30));
        SHA256_R(b, c, d, e, f, g, h, a, 31, SHA256_W(31));
        SHA256_R(a, b, c, d, e, f, g, h, 32, SHA256_W(32));
        SHA256_R(h, a, b, c, d, e, f, g, 33, SHA256_W(33));
        SHA256_R(g, h, a, b, c, d, e, f, 34, SHA256_W(34));
        SHA256_R(f, g, h, a, b, c, d, e, 35, SHA256_W(35));
        SHA256_R(e, f, g, h, a, b, c, d, 36, SHA256_W(36));
        SHA256_R(d, e, f, g, h, a, b, c, 37, SHA256_W(37));
        SHA256_R(c, d, e, f, g, h, a, b, 38, SHA256_W(38));
        SHA256_R(b, c, d, e, f, g, h, a, 39, SHA256_W(39));
        SHA256_R(a, b, c, d, e, f, g, h, 40, SHA256_W(40));
        SHA256_R(h, a, b, c, d, e, f, g, 41, SHA256_W(41));
        SHA256_R(g, h, a, b, c, d, e, f, 42, SHA256_W(42));
        SHA256_R(f, g, h, a, b, c, d, e, 43, SHA256_W(43));
        SHA256_R(e, f, g, h, a, b, c, d, 44, SHA256_W(44));
        SHA256_R(d, e, f, g, h, a, b, c, 45, SHA256_W(45));
        SHA256_R(c, d, e, f, g, h, a, b, 46, SHA256_W(46));
        SHA256_R(b, c, d, e, f, g, h, a, 47, SHA256_W(47));
        SHA256_R(a, b, c, d, e, f, g, h, 48, SHA256_W(48));
        SHA256_R(h, a, b, c, d, e, f, g, 49, SHA256_W(49));
        SHA256_R(g, h, a, b, c, d, e, f, 50, SHA256_W(50));
        SHA256_R(f, g, h, a, b, c, d, e, 51, SHA256_W(51));
        SHA256_R(e, f, g, h, a, b, c, d, 52, SHA256_W(52));
        SHA256_R(d, e, f, g, h, a, b, c, 53, SHA256_W(53));
        SHA256_R(c, d, e, f, g, h, a, b, 54, SHA256_W(54));
        SHA256_R(b, c, d, e, f, g, h, a, 55, SHA256_W(55));
        SHA256_R(a, b, c, d, e, f, g, h, 56, SHA256_W(56));
        SHA256_R(h, a, b, c, d, e, f, g, 57, SHA256_W(57));
        SHA256_R(g, h, a, b, c, d, e, f, 58, SHA256_W(58));
        SHA256_R(f, g, h, a, b, c, d, e, 59, SHA256_W(59));
        SHA256_R(e, f, g, h, a, b, c, d, 60, SHA256_W(60));
        SHA256_R(d, e, f, g, h, a, b, c, 61, SHA256_W(61));
        SHA256_R(c, d, e, f, g, h, a, b, 62, SHA256_W(62));
        SHA256_R(b, c, d, e, f, g, h, a, 63, SHA256_W(63));
    // 64 rounds are a multiple of eight, so each variable again matches its chain word.
    H[0] += a;
    H[1] += b;
    H[2] += c;
    H[3] += d;
    H[4] += e;
    H[5] += f;
    H[6] += g;
    H[7] += h;
}

// Works on 128-byte blocks of sixteen 64-bit words, for SHA-384 and SHA-512. Unlike the 32-bit
// functions it lays out the whole schedule before the rounds, so W is indexed directly and needs
// no ring.
void S_sha512(sha_state* s, const unsigned char* block)
{
    uint64_t W[80];
    for (int i = 0; i < 16; i++)
        W[i] = S_load_be64(block + 8 * i);
    // Each word depends on those 2, 7, 15 and 16 places back, so the loop has to run upward from
    // 16.
    for (int i = 16; i < 80; i++) {
        const uint64_t s0 = S_ror64(W[i - 15], 1) ^ S_ror64(W[i - 15], 8) ^ (W[i - 15] >> 7);
        const uint64_t s1 = S_ror64(W[i - 2], 19) ^ S_ror64(W[i - 2], 61) ^ (W[i - 2] >> 6);
        W[i] = W[i - 16] + s0 + W[i - 7] + s1;
    }
    uint64_t* const H = s->H.h64;
    uint64_t a = H[0], b = H[1], c = H[2], d = H[3], e = H[4], f = H[5], g = H[6], h = H[7];
    /* Eight rounds per pass with the variables renamed in place of moved. */
#define SHA512_R(a, b, c, d, e, f, g, h, i) do {                                            \
        const uint64_t t1 = h + (S_ror64(e, 14) ^ S_ror64(e, 18) ^ S_ror64(e, 41))           \
                            + (g ^ (e & (f ^ g))) + K512[i] + W[i];                          \
        d += t1;                                                                             \
        h = t1 + (S_ror64(a, 28) ^ S_ror64(a, 34) ^ S_ror64(a, 39)) + ((a & b) | (c & (a | b))); \
    } while (0)
    // Ten passes of eight rounds make up the 80. Eight renamings bring the names back to their
    // starting order, so the same eight lines fit each pass.
    for (int i = 0; i < 80; i += 8) {
        SHA512_R(a, b, c, d, e, f, g, h, i);
        SHA512_R(h, a, b, c, d, e, f, g, i + 1);
        SHA512_R(g, h, a, b, c, d, e, f, i + 2);
        SHA512_R(f, g, h, a, b, c, d, e, i + 3);
        SHA512_R(e, f, g, h, a, b, c, d, i + 4);
        SHA512_R(d, e, f, g, h, a, b, c, i + 5);
        SHA512_R(c, d, e, f, g, h, a, b, i + 6);
        SHA512_R(b, c, d, e, f, g, h, a, i + 7);
    }
#undef SHA512_R
    H[0] += a;
    H[1] += b;
    H[2] += c;
    H[3] += d;
    H[4] += e;
    H[5] += f;
    H[6] += g;
    H[7] += h;
}

/* The SHA instructions: four rounds per instruction, the message schedule
 * in four-word vectors. */
__attribute__((target("sha,sse4.1"))) void S_sha1_shani(sha_state* s, const unsigned char* block)
{
    // Reverses all sixteen bytes of a vector. That decodes the big-endian words and also puts the
    // first word in the top lane, where the SHA-1 instructions expect the earliest one.
    const __m128i mask = _mm_set_epi64x(0x0001020304050607ULL, 0x08090a0b0c0d0e0fULL);
    uint32_t* const H = s->H.h32;
    // The shuffle 0x1b reverses the four lanes, so a, stored first in memory, moves to the top
    // lane. The fifth chain word is likewise placed in the top lane of e0.
    __m128i abcd = _mm_shuffle_epi32(_mm_loadu_si128((const __m128i*)H), 0x1b);
    __m128i e0 = _mm_set_epi32((int)H[4], 0, 0, 0);
    const __m128i abcd_save = abcd, e0_save = e0;
    __m128i m[4], e1;
    for (int i = 0; i < 4; i++)
        m[i] = _mm_shuffle_epi8(_mm_loadu_si128((const __m128i*)(block + 16 * i)), mask);
// Runs the four rounds of group g. From group 4 on it first replaces the oldest message vector by
// the next four schedule words. e0 and e1 alternate because sha1nexte derives the next e from the
// abcd of the group before; group 0 adds the initial e as it stands, without that rotation. f
// chooses the round function and constant and must be a compile-time constant, hence a macro.
#define SHA1_NI_GROUP(g, f) do {                                                           \
        if ((g) >= 4)                                                                      \
            m[(g) & 3] = _mm_sha1msg2_epu32(                                               \
                _mm_xor_si128(_mm_sha1msg1_epu32(m[(g) & 3], m[((g) + 1) & 3]),            \
                              m[((g) + 2) & 3]), m[((g) + 3) & 3]);                        \
        if ((g) == 0) {                                                                    \
            e0 = _mm_add_epi32(e0, m[0]);                                                  \
            e1 = abcd;                                                                     \
            abcd = _mm_sha1rnds4_epu32(abcd, e0, f);                                       \
        } else if ((g) & 1) {                                                              \
            e1 = _mm_sha1nexte_epu32(e1, m[(g) & 3]);                                      \
            e0 = abcd;                                                                     \
            abcd = _mm_sha1rnds4_epu32(abcd, e1, f);                                       \
        } else {                                                                           \
            e0 = _mm_sha1nexte_epu32(e0, m[(g) & 3]);                                      \
            e1 = abcd;                                                                     \
            abcd = _mm_sha1rnds4_epu32(abcd, e0, f);                                       \
        }                                                                                  \
    } while (0)
    // Five groups, or twenty rounds, belong to each value of f. The change from 0 to 1 therefore
    // falls after group 4, in the middle of a row.
    SHA1_NI_GROUP(0, 0); SHA1_NI_GROUP(1, 0); SHA1_NI_GROUP(2, 0); SHA1_NI_GROUP(3, 0);
    SHA1_NI_GROUP(4, 0); SHA1_NI_GROUP(5, 1); SHA1_NI_GROUP(6, 1); SHA1_NI_GROUP(7, 1);
    SHA1_NI_GROUP(8, 1); SHA1_NI_GROUP(9, 1); SHA1_NI_GROUP(10, 2); SHA1_NI_GROUP(11, 2);
    SHA1_NI_GROUP(12, 2); SHA1_NI_GROUP(13, 2); SHA1_NI_GROUP(14, 2); SHA1_NI_GROUP(15, 3);
    SHA1_NI_GROUP(16, 3); SHA1_NI_GROUP(17, 3); SHA1_NI_GROUP(18, 3); SHA1_NI_GROUP(19, 3);
#undef SHA1_NI_GROUP
    // Group 19 is odd and left the previous abcd in e0. Its top word still needs the rotation that
    // turns it into the final e, and sha1nexte does that and adds the saved e in one step.
    e0 = _mm_sha1nexte_epu32(e0, e0_save);
    abcd = _mm_add_epi32(abcd, abcd_save);
    _mm_storeu_si128((__m128i*)H, _mm_shuffle_epi32(abcd, 0x1b));
    H[4] = (uint32_t)_mm_extract_epi32(e0, 3);
}

// Gives the same chain as S_sha256. The target attribute allows these instructions in this
// function while the rest may be built for a plainer processor, so it must be reached through the
// choice sharewind makes after S_have_sha_instructions.
__attribute__((target("sha,sse4.1"))) void S_sha256_shani(sha_state* s,
                                                          const unsigned char* block)
{
    // Reverses the bytes within each 32-bit lane but keeps the lanes in order, so here the first
    // word stays in the lowest lane, unlike in S_sha1_shani.
    const __m128i mask = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
    uint32_t* const H = s->H.h32;
    // The round instruction wants the eight words split as ABEF and CDGH, not in memory order. The
    // notes on these lines name the lanes from the top down.
    __m128i tmp = _mm_shuffle_epi32(_mm_loadu_si128((const __m128i*)H), 0xb1);  /* CDAB */
    __m128i state1 = _mm_shuffle_epi32(_mm_loadu_si128((const __m128i*)(H + 4)), 0x1b);  /* EFGH */
    __m128i state0 = _mm_alignr_epi8(tmp, state1, 8);                      /* ABEF */
    state1 = _mm_blend_epi16(state1, tmp, 0xf0);                           /* CDGH */
    const __m128i abef_save = state0, cdgh_save = state1;
    __m128i m[4];
    for (int i = 0; i < 4; i++)
        m[i] = _mm_shuffle_epi8(_mm_loadu_si128((const __m128i*)(block + 16 * i)), mask);
#pragma GCC unroll 16
    // Each pass performs four rounds, two per instruction, with the constants already added to the
    // message words.
    for (int g = 0; g < 16; g++) {
        __m128i msg = _mm_add_epi32(m[g & 3], _mm_load_si128((const __m128i*)(K256 + 4 * g)));
        // sha256rnds2 returns the new ABEF, and the old ABEF serves as the new CDGH. So state1
        // briefly holds ABEF, and the second call, with the roles swapped, puts both back in
        // place.
        state1 = _mm_sha256rnds2_epu32(state1, state0, msg);
        // The instruction reads the two low lanes of msg, so the upper pair is moved down for
        // rounds three and four.
        msg = _mm_shuffle_epi32(msg, 0x0e);
        state0 = _mm_sha256rnds2_epu32(state0, state1, msg);
        // Prepares the vector needed four groups later: pass 0 makes words 16 to 19 and pass 11
        // makes 60 to 63, after which none are needed. The alignr supplies the words seven places
        // back, in pass 0 words 9 to 12.
        if (g < 12)
            m[g & 3] = _mm_sha256msg2_epu32(
                _mm_add_epi32(_mm_sha256msg1_epu32(m[g & 3], m[(g + 1) & 3]),
                              _mm_alignr_epi8(m[(g + 3) & 3], m[(g + 2) & 3], 4)),
                m[(g + 3) & 3]);
    }
    // Adds the chain saved at the start while both halves are still in instruction order; the
    // shuffles below then undo the split for storing.
    state0 = _mm_add_epi32(state0, abef_save);
    state1 = _mm_add_epi32(state1, cdgh_save);
    tmp = _mm_shuffle_epi32(state0, 0x1b);                                 /* FEBA */
    state1 = _mm_shuffle_epi32(state1, 0xb1);                              /* DCHG */
    state0 = _mm_blend_epi16(tmp, state1, 0xf0);                           /* DCBA */
    state1 = _mm_alignr_epi8(state1, tmp, 8);                              /* HGFE */
    _mm_storeu_si128((__m128i*)H, state0);
    _mm_storeu_si128((__m128i*)(H + 4), state1);
}

// The test runs on the first call and its answer is kept in a function-local static, whose
// initialization C++ makes thread-safe.
bool S_have_sha_instructions()
{
    static const bool have = [] {
        // Leaf 7 reports the SHA instructions. SSSE3 and SSE4.1 are asked for separately from leaf
        // 1, because the accelerated functions also use byte shuffles, alignment and blends.
        unsigned a, b, c, d;
        if (!__get_cpuid_count(7, 0, &a, &b, &c, &d) || !(b & bit_SHA))
            return false;
        return __get_cpuid(1, &a, &b, &c, &d) && (c & bit_SSE4_1) && (c & bit_SSSE3);
    }();
    return have;
}

/* The settings sharewind gives each algorithm. */
struct alg_row {
    int alg;
    sha_transform portable;
    // Null where there is no such version, as for the two 1024-bit algorithms; sharewind then
    // takes the portable one.
    sha_transform accelerated;
    const unsigned char* h0;
    size_t h0_len;
    // Counted in bits, while h0_len and digestlen are in bytes.
    uint32_t blocksize;
    int digestlen;
};
const alg_row ALGS[] = {
    {1, S_sha1, S_sha1_shani, H01, sizeof H01, 512, 20},
    {224, S_sha256, S_sha256_shani, H0224, sizeof H0224, 512, 28},
    {256, S_sha256, S_sha256_shani, H0256, sizeof H0256, 512, 32},
    {384, S_sha512, nullptr, H0384, sizeof H0384, 1024, 48},
    {512, S_sha512, nullptr, H0512, sizeof H0512, 1024, 64},
};

// Returns null for an unknown number. shaopen and sharewind both rely on this to refuse an
// algorithm.
const alg_row* S_alg(int alg)
{
    for (const alg_row& r : ALGS)
        if (r.alg == alg)
            return &r;
    return nullptr;
}

// Expects an empty block. Whole blocks are hashed where they lie, and the rest is copied to the
// front of the block. With 1100 bits and a 512-bit block, two blocks are hashed and 76 bits
// remain, copied as 10 bytes.
void S_shadirect(const unsigned char* bitstr, UV bitcnt, sha_state* s)
{
    while (bitcnt >= s->blocksize) {
        s->transform(s, bitstr);
        bitstr += s->blocksize / 8;
        bitcnt -= s->blocksize;
    }
    if (bitcnt > 0) {
        memcpy(s->block, bitstr, S_nbytes(bitcnt));
        s->blockcnt = (uint32_t)bitcnt;
    }
}

// Expects blockcnt to be a multiple of 8, so that the copy starts on a byte boundary.
void S_shabytes(const unsigned char* bitstr, UV bitcnt, sha_state* s)
{
    // The comparison is strict: input that exactly fills the block goes on to be hashed, which
    // keeps blockcnt below blocksize between writes.
    if (s->blockcnt + bitcnt < s->blocksize) {
        memcpy(s->block + s->blockcnt / 8, bitstr, S_nbytes(bitcnt));
        s->blockcnt += (uint32_t)bitcnt;
        return;
    }
    // A multiple of 8, since both terms are. With blockcnt 440 and 100 new bits the gap is 72:
    // nine bytes complete the block, it is hashed, and the other 28 bits start the next one.
    const uint32_t gap = s->blocksize - s->blockcnt;
    memcpy(s->block + s->blockcnt / 8, bitstr, gap / 8);
    s->transform(s, s->block);
    // Must be cleared before S_shadirect, which sets the count when bits are left over and
    // otherwise leaves it alone.
    s->blockcnt = 0;
    S_shadirect(bitstr + gap / 8, bitcnt - gap, s);
}

void S_shabits(const unsigned char* bitstr, UV bitcnt, sha_state* s)
{
    // The number of free bits in the last byte, from 1 to 7, because shawrite sends byte-aligned
    // states elsewhere. With blockcnt 13 the gap is 3: the mask 0xff << 3 keeps the five used bits
    // and the top three bits of the input fill the rest.
    const unsigned gap = 8 - s->blockcnt % 8;
    unsigned char* const last = s->block + s->blockcnt / 8;
    *last = (unsigned char)((*last & (0xff << gap)) | (bitstr[0] >> (8 - gap)));
    // The input ends inside this byte. Bits merged beyond the count do no harm, as the next write
    // or the padding masks them off.
    if (bitcnt < gap) {
        s->blockcnt += (uint32_t)bitcnt;
        return;
    }
    // The block now ends on a byte boundary, which S_shabytes needs. If this byte completed the
    // block, the block is hashed at once so that the count stays below blocksize.
    s->blockcnt += gap;
    if (s->blockcnt == s->blocksize) {
        s->transform(s, s->block);
        s->blockcnt = 0;
    }
    const UV n = S_nbytes(bitcnt);
    UV left_bits = bitcnt - gap;
    unsigned char buf[ALIGN_BYTES];
    // Shifts the remaining input left by gap bits, one buffer at a time. A full pass carries 4096
    // bits, so the block stays byte-aligned between passes. The loop does not run when the gap
    // took the whole input.
    for (UV pos = 0; left_bits;) {
        const UV left = n - pos;
        // More than a buffer's worth is left, so bitstr[pos + i + 1] exists even for the last i.
        if (left > ALIGN_BYTES) {
            for (size_t i = 0; i < ALIGN_BYTES; i++)
                buf[i] = (unsigned char)(bitstr[pos + i] << gap | bitstr[pos + i + 1] >> (8 - gap));
            // The minimum is needed even here: 4097 bits with a gap of 7 span 513 bytes, but 4090
            // bits are left, fewer than a full pass.
            const UV bits = left_bits < ALIGN_BITS ? left_bits : ALIGN_BITS;
            S_shabytes(buf, bits, s);
            left_bits -= bits;
            pos += ALIGN_BYTES;
        } else {
            for (UV i = 0; i + 1 < left; i++)
                buf[i] = (unsigned char)(bitstr[pos + i] << gap | bitstr[pos + i + 1] >> (8 - gap));
            // The final input byte has no successor to borrow from, so its low bits are filled
            // with zeros; left_bits tells S_shabytes how many of them count.
            buf[left - 1] = (unsigned char)(bitstr[pos + left - 1] << gap);
            S_shabytes(buf, left_bits, s);
            left_bits = 0;
        }
    }
}

void S_digcpy(sha_state* s)
{
    // Writes all eight chain words, even where the digest is shorter, because sha_dump_text needs
    // the whole chain. The chain itself is not changed, so this may be repeated or run in the
    // middle of a message.
    if (s->alg <= 256) {
        for (int i = 0; i < 8; i++)
            S_store_be32(s->digest + 4 * i, s->H.h32[i]);
    } else {
        for (int i = 0; i < 8; i++) {
            S_store_be32(s->digest + 8 * i, (uint32_t)(s->H.h64[i] >> 32));
            S_store_be32(s->digest + 8 * i + 4, (uint32_t)s->H.h64[i]);
        }
    }
}

/* Up to three bytes as their first n + 1 base64 characters. */
void S_encbase64(const unsigned char* in, int n, char* out)
{
    // Missing input bytes count as zero, so a short group still yields defined characters. One
    // byte gives two characters, two give three and three give four.
    unsigned char b[3] = {0, 0, 0};
    memcpy(b, in, (size_t)n);
    const char chars[4] = {BASE64_MAP[b[0] >> 2], BASE64_MAP[((b[0] & 3) << 4) | (b[1] >> 4)],
                           BASE64_MAP[((b[1] & 15) << 2) | (b[2] >> 6)], BASE64_MAP[b[2] & 63]};
    memcpy(out, chars, (size_t)n + 1);
    out[n + 1] = '\0';
}

} // namespace

sha_state* sharewind(sha_state* s)
{
    // Looked up before the memset, which clears the algorithm number along with everything else.
    // An unknown number leaves the state untouched.
    const alg_row* const row = S_alg(s->alg);
    if (!row)
        return s;
    memset(s, 0, sizeof *s);
    s->alg = row->alg;
    s->transform = row->accelerated && S_have_sha_instructions() ? row->accelerated
                                                                 : row->portable;
    // The block size tells the word width: 512-bit blocks go with 32-bit chain words, 1024-bit
    // blocks with 64-bit ones. SHA-1 supplies five words, and the other three stay zero from the
    // memset.
    if (row->blocksize == 512) {
        for (size_t i = 0; i < row->h0_len / 4; i++)
            s->H.h32[i] = S_load_be32(row->h0 + 4 * i);
    } else {
        for (size_t i = 0; i < row->h0_len / 8; i++)
            s->H.h64[i] = S_load_be64(row->h0 + 8 * i);
    }
    s->blocksize = row->blocksize;
    s->digestlen = row->digestlen;
    return s;
}

// Returns null for an unknown algorithm, before anything is allocated. The caller owns the state
// and releases it with shaclose.
sha_state* shaopen(int alg)
{
    if (!S_alg(alg))
        return nullptr;
    sha_state* const s = (sha_state*)Vesk_safesyscalloc(1, sizeof(sha_state));
    // Has to be set first, since sharewind reads the algorithm from the state.
    s->alg = alg;
    return sharewind(s);
}

UV shawrite(const unsigned char* bitstr, UV bitcnt, sha_state* s)
{
    // Leaving here also means that the three paths below can count on at least one bit, and
    // S_shabits reads bitstr[0] without a test.
    if (bitcnt == 0)
        return 0;
    // The message length is one 128-bit number kept in four 32-bit words. A sum smaller than what
    // was added shows that the low 64 bits wrapped, and then exactly 1 is carried into the high
    // half.
    const uint64_t low = ((uint64_t)s->lenlh << 32 | s->lenll) + bitcnt;
    if (low < bitcnt) {
        const uint64_t high = ((uint64_t)s->lenhh << 32 | s->lenhl) + 1;
        s->lenhh = (uint32_t)(high >> 32);
        s->lenhl = (uint32_t)high;
    }
    s->lenlh = (uint32_t)(low >> 32);
    s->lenll = (uint32_t)low;
    if (s->blockcnt == 0)
        S_shadirect(bitstr, bitcnt, s);
    else if (s->blockcnt % 8 == 0)
        S_shabytes(bitstr, bitcnt, s);
    else
        S_shabits(bitstr, bitcnt, s);
    return bitcnt;
}

// Pads and hashes what is left, and must run once before the digest is read. The state then needs
// sharewind before a new message, because the chain already includes the padding. With "abc",
// blockcnt is 24: byte 3 becomes 0x80, bytes 4 to 55 become zero and the length fills bytes 56 to
// 63.
void shafinish(sha_state* s)
{
    // The bit position of the length field: 512 - 64 for the smaller block and 1024 - 128 for the
    // larger.
    const uint32_t lenpos = s->blocksize == 512 ? 448 : 896;
    /* The 1 bit, then zero bits up to the length position (in the next
     * block when this one has no room for the length). */
    unsigned char* const at = s->block + s->blockcnt / 8;
    *at = (unsigned char)((*at & (0xff << (8 - s->blockcnt % 8))) | (0x80 >> (s->blockcnt % 8)));
    // Bytes occupied once the 1 bit is in. For blockcnt 5 the byte keeps its top five bits, gains
    // 0x80 >> 5 = 0x04, and used is 1.
    const uint32_t used = s->blockcnt / 8 + 1;
    // With 447 bits the 1 bit takes the last place before the length and one block is enough. With
    // 448 it does not fit, so this block is filled with zeros and hashed, and the length goes into
    // a second one.
    if (s->blockcnt + 1 > lenpos) {
        memset(s->block + used, 0, s->blocksize / 8 - used);
        s->transform(s, s->block);
        memset(s->block, 0, lenpos / 8);
    } else {
        memset(s->block + used, 0, lenpos / 8 - used);
    }
    s->blockcnt = lenpos;
    unsigned char* const len = s->block + lenpos / 8;
    // The 1024-bit block stores all 128 bits of the length, the other one the low 64. In both the
    // most significant word comes first.
    if (s->blocksize == 1024) {
        S_store_be32(len, s->lenhh);
        S_store_be32(len + 4, s->lenhl);
        S_store_be32(len + 8, s->lenlh);
        S_store_be32(len + 12, s->lenll);
    } else {
        S_store_be32(len, s->lenlh);
        S_store_be32(len + 4, s->lenll);
    }
    s->transform(s, s->block);
}

// The pointer leads into the state, so the bytes must be used before the state is rewound or
// closed. Before shafinish it gives the chain so far, which is what sha_dump_text wants.
unsigned char* shadigest(sha_state* s)
{
    S_digcpy(s);
    return s->digest;
}

// Two characters per byte, high half first, so 0xa9 becomes "a9". digestlen limits the output
// although S_digcpy has filled more.
char* shahex(sha_state* s)
{
    static const char digits[] = "0123456789abcdef";
    S_digcpy(s);
    for (int i = 0; i < s->digestlen; i++) {
        s->hex[2 * i] = digits[s->digest[i] >> 4];
        s->hex[2 * i + 1] = digits[s->digest[i] & 15];
    }
    s->hex[2 * s->digestlen] = '\0';
    return s->hex;
}

char* shabase64(sha_state* s)
{
    S_digcpy(s);
    char* out = s->base64;
    const unsigned char* in = s->digest;
    int n = s->digestlen;
    // Stops with one to three bytes in hand, never zero, so the final call always has a group to
    // encode and writes the closing NUL. For 20 bytes, six groups give 24 characters and the last
    // two bytes give 3, 27 in all.
    for (; n > 3; n -= 3, in += 3, out += 4)
        S_encbase64(in, 3, out);
    S_encbase64(in, n, out);
    return s->base64;
}

int shadsize(sha_state* s)
{
    return s->digestlen;
}

// Copies everything, including a partly filled block and the chosen transform, so both states can
// continue from the same point. Since the copy overwrites all of the memory, it need not be
// cleared first.
sha_state* shadup(sha_state* s)
{
    sha_state* const copy = (sha_state*)Vesk_safesysmalloc(sizeof(sha_state));
    memcpy(copy, s, sizeof *s);
    return copy;
}

// Accepts null, which hmacopen relies on when its inner state could not be opened. The contents
// are wiped before the memory is given back.
int shaclose(sha_state* s)
{
    if (s) {
        memset(s, 0, sizeof *s);
        Vesk_safesysfree(s);
    }
    return 0;
}

// Sets up H(K ^ opad, H(K ^ ipad, message)): both states have absorbed their padded key on return,
// so the message can go straight to isha. Returns null for an unknown algorithm, with everything
// allocated so far released.
hmac_state* hmacopen(int alg, const unsigned char* key, size_t keylen)
{
    hmac_state* const h = (hmac_state*)Vesk_safesyscalloc(1, sizeof(hmac_state));
    h->isha = shaopen(alg);
    h->osha = h->isha ? shaopen(alg) : nullptr;
    if (!h->osha) {
        shaclose(h->isha);
        Vesk_safesysfree(h);
        return nullptr;
    }
    // The block length in bytes, 64 or 128, which is also the length the key is brought to.
    const uint32_t b = h->osha->blocksize / 8;
    // A key longer than a block is replaced by its digest; one of exactly a block is used as it
    // is. A shorter key or digest is followed by the zeros calloc left in h->key.
    if (keylen > b) {
        h->ksha = shaopen(alg);
        shawrite(key, (UV)keylen * 8, h->ksha);
        shafinish(h->ksha);
        // The digest lies inside ksha, so it is copied out before that state is closed.
        memcpy(h->key, shadigest(h->ksha), (size_t)shadsize(h->ksha));
        shaclose(h->ksha);
        h->ksha = nullptr;
    } else {
        memcpy(h->key, key, keylen);
    }
    // Traced for a key byte of 0x0b: the outer pad makes it 0x57, and the next loop's 0x6a turns
    // that into 0x3d, which is 0x0b ^ 0x36.
    for (uint32_t i = 0; i < b; i++)
        h->key[i] ^= HMAC_OPAD;
    shawrite(h->key, (UV)b * 8, h->osha);
    for (uint32_t i = 0; i < b; i++)
        h->key[i] ^= HMAC_IPAD_OVER_OPAD;
    shawrite(h->key, (UV)b * 8, h->isha);
    // The states no longer need the key: each was given a whole block, which was hashed directly
    // and left nothing buffered.
    memset(h->key, 0, sizeof h->key);
    return h;
}

UV hmacwrite(const unsigned char* bitstr, UV bitcnt, hmac_state* h)
{
    return shawrite(bitstr, bitcnt, h->isha);
}

// Ends the inner hash and passes its digest to the outer one. isha is freed here, so message data
// must be written before this call, and the digest functions below give the HMAC after it.
void hmacfinish(hmac_state* h)
{
    shafinish(h->isha);
    shawrite(shadigest(h->isha), (UV)shadsize(h->isha) * 8, h->osha);
    // Done after the write above, which reads the digest from inside isha.
    shaclose(h->isha);
    h->isha = nullptr;
    shafinish(h->osha);
}

unsigned char* hmacdigest(hmac_state* h)
{
    return shadigest(h->osha);
}

char* hmachex(hmac_state* h)
{
    return shahex(h->osha);
}

char* hmacbase64(hmac_state* h)
{
    return shabase64(h->osha);
}

// Releases the outer state and the record; the inner state is released by hmacfinish, which is
// expected to have run. Null is accepted.
int hmacclose(hmac_state* h)
{
    if (h) {
        shaclose(h->osha);
        memset(h, 0, sizeof *h);
        Vesk_safesysfree(h);
    }
    return 0;
}

/* ---------------------------------------------------------------------- */
/* The saved-state text                                                   */
/* ---------------------------------------------------------------------- */

void sha_dump_text(sha_state* s, sha_text_put put, void* ctx)
{
    char buf[64];
    int n;
    // Called for its side effect: it writes the chain into s->digest as big-endian bytes. Nothing
    // is padded, so the message can continue after the dump.
    shadigest(s);
    n = snprintf(buf, sizeof buf, "alg:%d\nH", s->alg);
    put(ctx, buf, (size_t)n);
    // Bytes per chain word, which sets where the colons go. Eight words are written for each
    // algorithm, so a fresh SHA-1 line starts H:67452301:efcdab89 and ends with three zero words.
    const int word = s->alg <= 256 ? 4 : 8;
    for (int i = 0; i < 8 * word; i++) {
        n = snprintf(buf, sizeof buf, "%s%02x", i % word == 0 ? ":" : "", s->digest[i]);
        put(ctx, buf, (size_t)n);
    }
    put(ctx, "\nblock", 6);
    // The whole block is written, including bytes past blockcnt, so this entry has 64 or 128
    // values according to the algorithm.
    for (uint32_t i = 0; i < s->blocksize / 8; i++) {
        n = snprintf(buf, sizeof buf, ":%02x", s->block[i]);
        put(ctx, buf, (size_t)n);
    }
    n = snprintf(buf, sizeof buf, "\nblockcnt:%u\n", s->blockcnt);
    put(ctx, buf, (size_t)n);
    n = snprintf(buf, sizeof buf, "lenhh:%u\nlenhl:%u\nlenlh:%u\nlenll:%u\n", s->lenhh, s->lenhl,
                 s->lenlh, s->lenll);
    put(ctx, buf, (size_t)n);
}

namespace {

/* How the reader stores the values of one entry. */
enum value_kind { V_DEC32, V_HEX32, V_HEX64, V_HEX8 };

// Carries the source and the current line between calls of S_ldvals. at_end stays set once the
// source has reported its end, so get is not called again after that.
struct state_reader {
    sha_text_get get;
    void* ctx;
    bool at_end;
    char line[STATE_LINE_MAX + 1];
};

/* One line of at most STATE_LINE_MAX bytes, its newline included; false
 * when the text has ended before any byte. */
bool S_fgetstr(state_reader* r)
{
    size_t n = 0;
    while (n < STATE_LINE_MAX) {
        // A last line without a newline is still returned, since n is then above 0; the call after
        // it reports the end. The longest line sha_dump_text writes, a block of 128 values, is 5 +
        // 3 * 128 characters and its newline, so it fits in one piece.
        const int c = r->at_end ? -1 : r->get(r->ctx);
        if (c < 0) {
            r->at_end = true;
            break;
        }
        r->line[n++] = (char)c;
        if (c == '\n')
            break;
    }
    r->line[n] = '\0';
    return n > 0;
}

// A colon and white space count alike, so "alg:256" and "alg 256" read the same.
bool S_is_separator(char c)
{
    return c == ':' || c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// A comment needs its '#' in the first column. A line of nothing but colons is not blank here, and
// S_ldvals then rejects it for lacking a tag.
bool S_blank_or_comment(const char* line)
{
    if (line[0] == '#')
        return true;
    for (const char* p = line; *p; p++)
        if (!(*p == ' ' || *p == '\t' || *p == '\n' || *p == '\v' || *p == '\f' || *p == '\r'))
            return false;
    return true;
}

/* The next token of the line at *pos, NUL-terminated in place; null when
 * the line has no more. */
char* S_getval(char* line, size_t* pos)
{
    // Runs of separators are skipped as one, so empty fields do not appear. In "blockcnt:24\n" the
    // first call returns "blockcnt" and the second "24". When nothing is left, *pos is not moved.
    size_t i = *pos;
    while (line[i] && S_is_separator(line[i]))
        i++;
    if (!line[i])
        return nullptr;
    char* const token = line + i;
    while (line[i] && !S_is_separator(line[i]))
        i++;
    // Steps past the separator it overwrites. At the end of the line the NUL is already there and
    // i stays on it, so the next call finds nothing instead of running beyond the line.
    if (line[i])
        line[i++] = '\0';
    *pos = i;
    return token;
}

/* The leading hexadecimal digits of a token, four bits at a time. */
uint64_t S_strto64(const char* p)
{
    // Stops at the first character that is not a hexadecimal digit, so a token starting with one
    // gives 0. Beyond sixteen digits the earliest ones are shifted out.
    uint64_t v = 0;
    for (;; p++) {
        int d;
        if (*p >= '0' && *p <= '9')
            d = *p - '0';
        else if (*p >= 'a' && *p <= 'f')
            d = *p - 'a' + 10;
        else if (*p >= 'A' && *p <= 'F')
            d = *p - 'A' + 10;
        else
            return v;
        v = v << 4 | (uint64_t)d;
    }
}

/* Reads entry `tag` into `count` values of `kind` at `dest`; *got tells
 * how many the line carried. */
bool S_ldvals(state_reader* r, const char* tag, value_kind kind, void* dest, size_t count,
              size_t* got = nullptr)
{
    // Blank lines and comments may stand between entries, but the next other line must carry the
    // expected tag, so the order of entries is fixed.
    do {
        if (!S_fgetstr(r))
            return false;
    } while (S_blank_or_comment(r->line));
    size_t pos = 0;
    const char* const first = S_getval(r->line, &pos);
    if (!first || strcmp(first, tag) != 0)
        return false;
    size_t i = 0;
    // Values beyond count are ignored, and a line with fewer leaves the rest of dest as it was.
    // The index is tested before S_getval is called, so no element past count is written.
    for (const char* v; i < count && (v = S_getval(r->line, &pos)); i++) {
        switch (kind) {
        case V_DEC32:
            ((uint32_t*)dest)[i] = (uint32_t)strtoul(v, nullptr, 10);
            break;
        case V_HEX32:
            ((uint32_t*)dest)[i] = (uint32_t)strtoul(v, nullptr, 16);
            break;
        case V_HEX64:
            ((uint64_t*)dest)[i] = S_strto64(v);
            break;
        case V_HEX8:
            ((unsigned char*)dest)[i] = (unsigned char)strtoul(v, nullptr, 16);
            break;
        }
    }
    if (got)
        *got = i;
    return true;
}

} // namespace

// Rebuilds a state from text such as sha_dump_text writes. The caller owns the result; null means
// the text was refused. Reading ends with the lenll entry, and anything after it is left unparsed.
sha_state* sha_load_text(sha_text_get get, void* ctx)
{
    state_reader r = {get, ctx, false, {}};
    uint32_t alg = 0;
    size_t got = 0;
    // got is checked because S_ldvals also succeeds on a bare tag, and an alg line without a
    // number names no algorithm.
    if (!S_ldvals(&r, "alg", V_DEC32, &alg, 1, &got) || got == 0)
        return nullptr;
    // Opening a fresh state supplies what the text does not hold: the transform for this
    // processor, the block size and the digest length. An algorithm without a row in ALGS ends the
    // load here.
    sha_state* const s = shaopen((int)alg);
    if (!s)
        return nullptr;
    // The && chain reads the entries in the order they were written and stops at the first
    // mismatch. blockcnt must be below blocksize because later writes use it as an offset into the
    // block and subtract it from blocksize; for a 512-bit block, 511 is accepted and 512 is not.
    const bool ok =
        (alg <= 256 ? S_ldvals(&r, "H", V_HEX32, s->H.h32, 8)
                    : S_ldvals(&r, "H", V_HEX64, s->H.h64, 8))
        && S_ldvals(&r, "block", V_HEX8, s->block, s->blocksize / 8)
        && S_ldvals(&r, "blockcnt", V_DEC32, &s->blockcnt, 1)
        && s->blockcnt < s->blocksize
        && S_ldvals(&r, "lenhh", V_DEC32, &s->lenhh, 1)
        && S_ldvals(&r, "lenhl", V_DEC32, &s->lenhl, 1)
        && S_ldvals(&r, "lenlh", V_DEC32, &s->lenlh, 1)
        && S_ldvals(&r, "lenll", V_DEC32, &s->lenll, 1);
    // A half-filled state is not handed out; it is closed and the caller sees null.
    if (!ok) {
        shaclose(s);
        return nullptr;
    }
    return s;
}
