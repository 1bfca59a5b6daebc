// Fuzzes the inflate and scan loops of Compress::Raw::Zlib: any input,
// fed in pieces, must end in a status, never in a crash, an endless loop
// or a read or write outside the buffers.
//
// The first byte picks the window bits (raw, zlib, gzip, either), the
// output limit and the buffer size; the second the piece size; the rest
// is the compressed data. The output grows as the binding's does.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "growing_output.h"

#include "zlib_stream.h"

namespace {

using output = growing_output<unsigned char, uInt>;

const unsigned char DICTIONARY[] = "the quick brown fox jumps over the lazy dog";

void run_inflate(const uint8_t* data, size_t size, int wbits, bool limit, size_t bufsize,
                 size_t piece)
{
    zlib_stream_rec s{};
    if (inflateInit2(&s.stream, wbits) != Z_OK)
        return;
    s.flags = FLAG_CONSUME_INPUT | (limit ? FLAG_LIMIT_OUTPUT : 0);
    s.bufsize = bufsize;
    output o;
    const zlib_output out = {output::grow, &o};
    for (size_t at = 0, calls = 0; at < size && calls < MAX_CALLS; calls++) {
        const size_t n = size - at < piece ? size - at : piece;
        // The input is copied, so a read past it is caught.
        std::vector<unsigned char> in(data + at, data + at + n);
        s.stream.next_in = in.data();
        s.stream.avail_in = (uInt)n;
        const size_t before = o.offered;
        o.step = bufsize;
        s.stream.next_out = nullptr;
        s.stream.avail_out = 0;
        const int err = zlib_inflate_loop(&s, &out, DICTIONARY, sizeof DICTIONARY - 1);
        const size_t used = n - s.stream.avail_in;
        at += used;
        if (err != Z_OK && err != Z_BUF_ERROR)
            break;
        if ((used == 0 && o.offered - s.stream.avail_out == before) || o.spent())
            break;
    }
    inflateEnd(&s.stream);
}

void run_scan(const uint8_t* data, size_t size, int wbits, size_t piece)
{
    zlib_stream_rec s{};
    if (inflateInit2(&s.stream, wbits) != Z_OK)
        return;
    s.flags = FLAG_CRC32 | FLAG_ADLER32;
    s.crc32 = crc32(0, nullptr, 0);
    s.adler32 = adler32(0, nullptr, 0);
    std::vector<unsigned char> window(WINDOW_SIZE);
    s.window = window.data();
    for (size_t at = 0, calls = 0; at < size && calls < MAX_CALLS; calls++) {
        const size_t n = size - at < piece ? size - at : piece;
        std::vector<unsigned char> in(data + at, data + at + n);
        s.stream.next_in = in.data();
        s.stream.avail_in = (uInt)n;
        const int err = zlib_scan_loop(&s, n);
        at += n - s.stream.avail_in;
        if (err == Z_STREAM_END) {
            zlib_scan_end(&s);
            break;
        }
        if (err != Z_OK)
            break;
    }
    inflateEnd(&s.stream);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    static const int wbits[] = {-MAX_WBITS, MAX_WBITS, MAX_WBITS + 16, MAX_WBITS + 32};
    const int wb = wbits[data[0] & 3];
    const bool limit = data[0] & 4;
    const size_t bufsize = (size_t)1 << (data[0] >> 4);  // 1 byte to 32 KB
    const size_t piece = (size_t)data[1] * 37 + 1;
    run_inflate(data + 2, size - 2, wb, limit, bufsize, piece);
    run_scan(data + 2, size - 2, wb, piece);
    return 0;
}
