/* sha_engine.h: the SHA-1, SHA-224, SHA-256, SHA-384 and SHA-512 engine,
 * its HMAC, and the saved-state text, free of the interpreter except for
 * its allocation wrappers.
 *
 * A sha_state takes its message as a bit string: a write may add any
 * number of bits, the most significant bit of each byte first, and the
 * state keeps the partial block and a 128-bit count of the bits written.
 * Calling order: shaopen (or shadup, or sha_load_text), shawrite any
 * number of times, shafinish once, then the digest forms; sharewind
 * starts the next message and shaclose releases the state. */
#pragma once
#include <cstddef>
#include <cstdint>

#include "vesk.h"

struct sha_state;
typedef void (*sha_transform)(sha_state* s, const unsigned char* block);

constexpr int SHA_MAX_BLOCK_BYTES = 128;
constexpr int SHA_MAX_DIGEST_BYTES = 64;

struct sha_state {
    int alg;                     /* 1, 224, 256, 384 or 512 */
    sha_transform transform;     /* compresses one block into H */
    union {
        uint32_t h32[8];         /* SHA-1 (five words), SHA-224, SHA-256 */
        uint64_t h64[8];         /* SHA-384, SHA-512 */
    } H;
    unsigned char block[SHA_MAX_BLOCK_BYTES];
    uint32_t blockcnt;           /* bits of block filled */
    uint32_t blocksize;          /* 512 or 1024 bits */
    uint32_t lenhh, lenhl, lenlh, lenll;  /* bits written, most significant word first */
    unsigned char digest[SHA_MAX_DIGEST_BYTES];
    int digestlen;
    char hex[2 * SHA_MAX_DIGEST_BYTES + 1];
    char base64[87];
};

VESK_EXTERN_C_BEGIN
VK_EXPORT sha_state* shaopen(int alg);
VK_EXPORT sha_state* sharewind(sha_state* s);
VK_EXPORT UV shawrite(const unsigned char* bitstr, UV bitcnt, sha_state* s);
VK_EXPORT void shafinish(sha_state* s);
VK_EXPORT unsigned char* shadigest(sha_state* s);
VK_EXPORT char* shahex(sha_state* s);
VK_EXPORT char* shabase64(sha_state* s);
VK_EXPORT int shadsize(sha_state* s);
VK_EXPORT sha_state* shadup(sha_state* s);
VK_EXPORT int shaclose(sha_state* s);
/* The saved-state text in a file, through the interpreter's I/O layer
 * (defined with the script functions, in SHA.cpp): a null or empty name is
 * the standard output or input handle, which stays open. shadump gives 1
 * once the file is open (0 when it cannot be), shaload a new state or
 * null. */
VK_EXPORT int shadump(const char* file, sha_state* s);
VK_EXPORT sha_state* shaload(const char* file);

/* HMAC (RFC 2104) over the engine. */
struct hmac_state {
    sha_state* ksha;   /* hashes an over-long key, only during hmacopen */
    sha_state* isha;   /* inner hash; released by hmacfinish */
    sha_state* osha;   /* outer hash; the digest forms read it */
    unsigned char key[SHA_MAX_BLOCK_BYTES];
};
VK_EXPORT hmac_state* hmacopen(int alg, const unsigned char* key, size_t keylen);
VK_EXPORT UV hmacwrite(const unsigned char* bitstr, UV bitcnt, hmac_state* h);
VK_EXPORT void hmacfinish(hmac_state* h);
VK_EXPORT unsigned char* hmacdigest(hmac_state* h);
VK_EXPORT char* hmachex(hmac_state* h);
VK_EXPORT char* hmacbase64(hmac_state* h);
VK_EXPORT int hmacclose(hmac_state* h);
VESK_EXTERN_C_END

/* The saved-state text: eight tagged lines. The writer hands each piece
 * to `put`; the reader takes bytes from `get` (-1 at the end) and gives a
 * new state, or null when the text is not a state. */
typedef void (*sha_text_put)(void* ctx, const char* text, size_t len);
typedef int (*sha_text_get)(void* ctx);
void sha_dump_text(sha_state* s, sha_text_put put, void* ctx);
sha_state* sha_load_text(sha_text_get get, void* ctx);
