/* bzip2_stream.cpp: the library loop of bzinflate (see bzip2_stream.h). */
#include "bzip2_stream.h"

// Runs BZ2_bzDecompress until the input is used up, the stream ends or an error comes, growing a
// full output before each pass; LIMIT stops after one pass.
int bzip2_inflate_loop(bzip2_stream_rec* s, const bzip2_output* out)
{
    const bool limit = s->flags & FLAG_LIMIT_OUTPUT;
    int err;
    for (;;) {
        if (s->stream.avail_out == 0)
            s->stream.next_out = out->grow(out->ctx, &s->stream.avail_out);
        err = BZ2_bzDecompress(&s->stream);
        if (err != BZ_OK || limit)
            break;
        if (s->stream.avail_out == 0)
            continue;
        if (s->stream.avail_in == 0)
            break;
    }
    return err;
}
