// Fuzzes the bunzip loop of Compress::Raw::Bzip2: any input, fed in
// pieces, must end in a status, never in a crash, an endless loop or a
// read or write outside the buffers.
//
// The first byte picks the small-memory mode, the output limit and the
// buffer size; the second the piece size; the rest is the compressed data.
#include <cstdlib>
#include <vector>

#include "growing_output.h"

#include "bzip2_stream.h"

namespace {

using output = growing_output<char, unsigned>;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    const bool small = data[0] & 1;
    const bool limit = data[0] & 2;
    const size_t bufsize = (size_t)1 << (data[0] >> 4);
    const size_t piece = (size_t)data[1] * 53 + 1;
    data += 2;
    size -= 2;
    bzip2_stream_rec s{};
    if (BZ2_bzDecompressInit(&s.stream, 0, small) != BZ_OK)
        return 0;
    s.flags = FLAG_CONSUME_INPUT | (limit ? FLAG_LIMIT_OUTPUT : 0);
    s.bufsize = (U32)bufsize;
    output o;
    const bzip2_output out = {output::grow, &o};
    for (size_t at = 0, calls = 0; at < size && calls < MAX_CALLS; calls++) {
        const size_t n = size - at < piece ? size - at : piece;
        std::vector<char> in(data + at, data + at + n);
        s.stream.next_in = in.data();
        s.stream.avail_in = (unsigned)n;
        const size_t before = o.offered;
        o.step = bufsize;
        s.stream.next_out = nullptr;
        s.stream.avail_out = 0;
        const int err = bzip2_inflate_loop(&s, &out);
        const size_t used = n - s.stream.avail_in;
        at += used;
        if (err != BZ_OK)
            break;
        if ((used == 0 && o.offered - s.stream.avail_out == before) || o.spent())
            break;
    }
    BZ2_bzDecompressEnd(&s.stream);
    return 0;
}
