/* bzip2_stream.h: the stream record of Compress::Raw::Bzip2 and the
 * library loop of bzinflate, free of the interpreter (so that it can be
 * fuzzed on its own). */
#pragma once
#include <bzlib.h>

#include <cstdint>

typedef int32_t I32;
typedef uint32_t U32;
typedef uint64_t U64;

enum : I32 {
    FLAG_APPEND = 1,
    FLAG_CONSUME_INPUT = 8,
    FLAG_LIMIT_OUTPUT = 16,
};

/* The first growth step of every output. */
static constexpr U32 BZIP2_BUFSIZE = 16384;

struct bzip2_stream_rec {
    I32 flags;
    bz_stream stream;
    U32 bufsize;
    I32 status;
    U64 inflateCount;
    U64 compressedBytes;
    U64 uncompressedBytes;
};

/* Where a call's output goes: grow returns the new write position and
 * stores the room there. */
struct bzip2_output {
    char* (*grow)(void* ctx, unsigned* room);
    void* ctx;
};

/* One bzinflate call: the library over the input set in the record (one
 * pass under LIMIT). Returns the status. */
int bzip2_inflate_loop(bzip2_stream_rec* s, const bzip2_output* out);
