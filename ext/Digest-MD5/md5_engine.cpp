/* md5_engine.cpp: the MD5 compression function and the message framing.
 *
 * Whole blocks are hashed straight from the caller's bytes; only a
 * partial block is copied into the context. Each block's sixteen words
 * are read little-endian whatever their alignment, and the 64 steps are
 * written out, so the hot loop has no table walk and no call. */
#include "md5_engine.h"

#include <bit>
#include <cstring>

namespace {

const unsigned char PADDING[64] = {0x80};

inline uint32_t S_load_le32(const unsigned char* p)
{
    uint32_t w;
    memcpy(&w, p, 4);
    if constexpr (std::endian::native == std::endian::big)
        w = __builtin_bswap32(w);
    return w;
}

inline void S_store_le32(unsigned char* p, uint32_t w)
{
    if constexpr (std::endian::native == std::endian::big)
        w = __builtin_bswap32(w);
    memcpy(p, &w, 4);
}

inline uint32_t S_rotl(uint32_t x, int n)
{
    return (x << n) | (x >> (32 - n));
}

} // namespace

/* The four auxiliary functions, F and G in their cheaper equivalent forms. */
#define MD5_F(x, y, z) ((z) ^ ((x) & ((y) ^ (z))))
#define MD5_G(x, y, z) ((y) ^ ((z) & ((x) ^ (y))))
#define MD5_H(x, y, z) ((x) ^ (y) ^ (z))
#define MD5_I(x, y, z) ((y) ^ ((x) | ~(z)))
#define MD5_STEP(f, a, b, c, d, x, s, ac) \
    (a) = S_rotl((a) + f((b), (c), (d)) + (x) + (uint32_t)(ac), (s)) + (b)

void MD5Init(md5_ctx* ctx)
{
    ctx->chain[0] = 0x67452301;
    ctx->chain[1] = 0xefcdab89;
    ctx->chain[2] = 0x98badcfe;
    ctx->chain[3] = 0x10325476;
    ctx->bytes_low = 0;
    ctx->bytes_high = 0;
}

void MD5Transform(md5_ctx* ctx, const unsigned char* buf, size_t blocks)
{
    uint32_t A = ctx->chain[0], B = ctx->chain[1], C = ctx->chain[2], D = ctx->chain[3];
    for (; blocks; blocks--, buf += 64) {
        uint32_t X[16];
        for (int i = 0; i < 16; i++)
            X[i] = S_load_le32(buf + 4 * i);
        const uint32_t a = A, b = B, c = C, d = D;

        MD5_STEP(MD5_F, A, B, C, D, X[0], 7, 0xd76aa478);
        MD5_STEP(MD5_F, D, A, B, C, X[1], 12, 0xe8c7b756);
        MD5_STEP(MD5_F, C, D, A, B, X[2], 17, 0x242070db);
        MD5_STEP(MD5_F, B, C, D, A, X[3], 22, 0xc1bdceee);
        MD5_STEP(MD5_F, A, B, C, D, X[4], 7, 0xf57c0faf);
        MD5_STEP(MD5_F, D, A, B, C, X[5], 12, 0x4787c62a);
        MD5_STEP(MD5_F, C, D, A, B, X[6], 17, 0xa8304613);
        MD5_STEP(MD5_F, B, C, D, A, X[7], 22, 0xfd469501);
        MD5_STEP(MD5_F, A, B, C, D, X[8], 7, 0x698098d8);
        MD5_STEP(MD5_F, D, A, B, C, X[9], 12, 0x8b44f7af);
        MD5_STEP(MD5_F, C, D, A, B, X[10], 17, 0xffff5bb1);
        MD5_STEP(MD5_F, B, C, D, A, X[11], 22, 0x895cd7be);
        MD5_STEP(MD5_F, A, B, C, D, X[12], 7, 0x6b901122);
        MD5_STEP(MD5_F, D, A, B, C, X[13], 12, 0xfd987193);
        MD5_STEP(MD5_F, C, D, A, B, X[14], 17, 0xa679438e);
        MD5_STEP(MD5_F, B, C, D, A, X[15], 22, 0x49b40821);

        MD5_STEP(MD5_G, A, B, C, D, X[1], 5, 0xf61e2562);
        MD5_STEP(MD5_G, D, A, B, C, X[6], 9, 0xc040b340);
        MD5_STEP(MD5_G, C, D, A, B, X[11], 14, 0x265e5a51);
        MD5_STEP(MD5_G, B, C, D, A, X[0], 20, 0xe9b6c7aa);
        MD5_STEP(MD5_G, A, B, C, D, X[5], 5, 0xd62f105d);
        MD5_STEP(MD5_G, D, A, B, C, X[10], 9, 0x02441453);
        MD5_STEP(MD5_G, C, D, A, B, X[15], 14, 0xd8a1e681);
        MD5_STEP(MD5_G, B, C, D, A, X[4], 20, 0xe7d3fbc8);
        MD5_STEP(MD5_G, A, B, C, D, X[9], 5, 0x21e1cde6);
        MD5_STEP(MD5_G, D, A, B, C, X[14], 9, 0xc33707d6);
        MD5_STEP(MD5_G, C, D, A, B, X[3], 14, 0xf4d50d87);
        MD5_STEP(MD5_G, B, C, D, A, X[8], 20, 0x455a14ed);
        MD5_STEP(MD5_G, A, B, C, D, X[13], 5, 0xa9e3e905);
        MD5_STEP(MD5_G, D, A, B, C, X[2], 9, 0xfcefa3f8);
        MD5_STEP(MD5_G, C, D, A, B, X[7], 14, 0x676f02d9);
        MD5_STEP(MD5_G, B, C, D, A, X[12], 20, 0x8d2a4c8a);

        MD5_STEP(MD5_H, A, B, C, D, X[5], 4, 0xfffa3942);
        MD5_STEP(MD5_H, D, A, B, C, X[8], 11, 0x8771f681);
        MD5_STEP(MD5_H, C, D, A, B, X[11], 16, 0x6d9d6122);
        MD5_STEP(MD5_H, B, C, D, A, X[14], 23, 0xfde5380c);
        MD5_STEP(MD5_H, A, B, C, D, X[1], 4, 0xa4beea44);
        MD5_STEP(MD5_H, D, A, B, C, X[4], 11, 0x4bdecfa9);
        MD5_STEP(MD5_H, C, D, A, B, X[7], 16, 0xf6bb4b60);
        MD5_STEP(MD5_H, B, C, D, A, X[10], 23, 0xbebfbc70);
        MD5_STEP(MD5_H, A, B, C, D, X[13], 4, 0x289b7ec6);
        MD5_STEP(MD5_H, D, A, B, C, X[0], 11, 0xeaa127fa);
        MD5_STEP(MD5_H, C, D, A, B, X[3], 16, 0xd4ef3085);
        MD5_STEP(MD5_H, B, C, D, A, X[6], 23, 0x04881d05);
        MD5_STEP(MD5_H, A, B, C, D, X[9], 4, 0xd9d4d039);
        MD5_STEP(MD5_H, D, A, B, C, X[12], 11, 0xe6db99e5);
        MD5_STEP(MD5_H, C, D, A, B, X[15], 16, 0x1fa27cf8);
        MD5_STEP(MD5_H, B, C, D, A, X[2], 23, 0xc4ac5665);

        MD5_STEP(MD5_I, A, B, C, D, X[0], 6, 0xf4292244);
        MD5_STEP(MD5_I, D, A, B, C, X[7], 10, 0x432aff97);
        MD5_STEP(MD5_I, C, D, A, B, X[14], 15, 0xab9423a7);
        MD5_STEP(MD5_I, B, C, D, A, X[5], 21, 0xfc93a039);
        MD5_STEP(MD5_I, A, B, C, D, X[12], 6, 0x655b59c3);
        MD5_STEP(MD5_I, D, A, B, C, X[3], 10, 0x8f0ccc92);
        MD5_STEP(MD5_I, C, D, A, B, X[10], 15, 0xffeff47d);
        MD5_STEP(MD5_I, B, C, D, A, X[1], 21, 0x85845dd1);
        MD5_STEP(MD5_I, A, B, C, D, X[8], 6, 0x6fa87e4f);
        MD5_STEP(MD5_I, D, A, B, C, X[15], 10, 0xfe2ce6e0);
        MD5_STEP(MD5_I, C, D, A, B, X[6], 15, 0xa3014314);
        MD5_STEP(MD5_I, B, C, D, A, X[13], 21, 0x4e0811a1);
        MD5_STEP(MD5_I, A, B, C, D, X[4], 6, 0xf7537e82);
        MD5_STEP(MD5_I, D, A, B, C, X[11], 10, 0xbd3af235);
        MD5_STEP(MD5_I, C, D, A, B, X[2], 15, 0x2ad7d2bb);
        MD5_STEP(MD5_I, B, C, D, A, X[9], 21, 0xeb86d391);

        A += a;
        B += b;
        C += c;
        D += d;
    }
    ctx->chain[0] = A;
    ctx->chain[1] = B;
    ctx->chain[2] = C;
    ctx->chain[3] = D;
}

void MD5Update(md5_ctx* ctx, const unsigned char* buf, size_t len)
{
    const size_t fill = ctx->bytes_low & 0x3f;
    const uint64_t total = ((uint64_t)ctx->bytes_high << 32 | ctx->bytes_low) + len;
    ctx->bytes_low = (uint32_t)total;
    ctx->bytes_high = (uint32_t)(total >> 32);
    if (fill) {
        const size_t missing = 64 - fill;
        if (len < missing) {
            memcpy(ctx->buffer + fill, buf, len);
            return;
        }
        memcpy(ctx->buffer + fill, buf, missing);
        MD5Transform(ctx, ctx->buffer, 1);
        buf += missing;
        len -= missing;
    }
    MD5Transform(ctx, buf, len / 64);
    buf += len & ~(size_t)0x3f;
    len &= 0x3f;
    if (len)
        memcpy(ctx->buffer, buf, len);
}

void MD5Final(unsigned char digest[MD5_DIGEST_BYTES], md5_ctx* ctx)
{
    const size_t fill = ctx->bytes_low & 0x3f;
    const size_t padlen = fill < 56 ? 56 - fill : 120 - fill;
    memcpy(ctx->buffer + fill, PADDING, padlen);
    unsigned char* const count = ctx->buffer + fill + padlen;
    S_store_le32(count, ctx->bytes_low << 3);
    S_store_le32(count + 4, (ctx->bytes_high << 3) | (ctx->bytes_low >> 29));
    MD5Transform(ctx, ctx->buffer, (fill + padlen + 8) / 64);
    for (int i = 0; i < 4; i++)
        S_store_le32(digest + 4 * i, ctx->chain[i]);
}
