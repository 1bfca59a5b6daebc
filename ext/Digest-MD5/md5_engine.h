/* md5_engine.h: the MD5 message digest (RFC 1321), free of the
 * interpreter. A context counts the bytes added as one 64-bit number and
 * keeps the partial block; MD5Final pads, appends the bit count and
 * renders the 16 digest bytes, after which MD5Init starts a new message. */
#pragma once
#include <cstddef>
#include <cstdint>

/* Marks every context this library made, in its first word. */
constexpr uint32_t MD5_SIGNATURE = 200003165;
constexpr size_t MD5_DIGEST_BYTES = 16;

struct md5_ctx {
    uint32_t signature;
    uint32_t chain[4];
    uint32_t bytes_low;    /* bytes added, low and high halves */
    uint32_t bytes_high;
    unsigned char buffer[128];  /* partial block; the second half holds padding */
};

void MD5Init(md5_ctx* ctx);
void MD5Update(md5_ctx* ctx, const unsigned char* buf, size_t len);
void MD5Final(unsigned char digest[MD5_DIGEST_BYTES], md5_ctx* ctx);
/* Hashes `blocks` whole 64-byte blocks into the chain. */
void MD5Transform(md5_ctx* ctx, const unsigned char* buf, size_t blocks);
