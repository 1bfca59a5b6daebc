/* zlib_stream.h: the stream record of Compress::Raw::Zlib and the
 * library loops of inflate and scan, free of the interpreter (so that
 * they can be fuzzed on their own).
 *
 * A loop runs the library over the input and output set in the record's
 * z_stream; when the library has no output room left it asks the
 * caller's grower for more. */
#pragma once
#include <zlib.h>

#include <cstddef>
#include <cstdint>

typedef int32_t I32;
typedef uint32_t U32;
typedef int64_t I64;
typedef uint64_t U64;
struct sv;

/* Option bits of a stream's flags. */
enum : I32 {
    FLAG_APPEND = 1,
    FLAG_CRC32 = 2,
    FLAG_ADLER32 = 4,
    FLAG_CONSUME_INPUT = 8,
    FLAG_LIMIT_OUTPUT = 16,
};

/* The scan window: the most a deflate dictionary can use. */
static constexpr uInt WINDOW_SIZE = 32768;

struct zlib_stream_rec {
    I32 flags;
    U64 crc32;
    U64 adler32;
    z_stream stream;
    U64 bufsize;
    struct sv* dictionary;     /* kept by an inflate stream for a need-dictionary status */
    U64 dict_adler;
    I32 status;
    bool zip_mode;             /* raw deflate data (negative windowBits) */
    bool held_byte_valid;      /* a byte from a parameter change waits */
    unsigned char held_byte;
    I32 level, method, windowBits, memLevel, strategy;
    U64 inflateCount;
    U64 compressedBytes;
    U64 uncompressedBytes;
    unsigned char* window;     /* scan streams: the last 32 KB of output */
    I32 last_block_bits;
    I32 final_block_bits;
    I32 window_wrapped;
    U32 window_fill;
    I64 last_buffer_offset;
    I64 end_offset;
    U64 last_block_offset;
    unsigned char last_input_byte;
};

/* Where a call's output goes: grow returns the new write position and
 * stores the room there. */
struct zlib_output {
    unsigned char* (*grow)(void* ctx, uInt* room);
    void* ctx;
};

/* One inflate call: the library over all the input (one pass under
 * LIMIT), with the kept dictionary (null when none) supplied when the data
 * asks for it. Returns the status. */
int zlib_inflate_loop(zlib_stream_rec* s, const zlib_output* out, const unsigned char* dict,
                      size_t dict_len);
/* One scan call over `origlen` bytes of input: decompresses into the
 * window, keeps the checksums, counters and block positions. */
int zlib_scan_loop(zlib_stream_rec* s, size_t origlen);
/* At the end of scanned data: the end offset, the window put in order. */
void zlib_scan_end(zlib_stream_rec* s);
size_t gcd(size_t a, size_t b);
void rotate(unsigned char* list, size_t n, size_t r);
