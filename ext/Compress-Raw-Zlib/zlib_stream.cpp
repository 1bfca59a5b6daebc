/* zlib_stream.cpp: the library loops of inflate and scan (see
 * zlib_stream.h). */
#include "zlib_stream.h"

#include <cstring>

// Drives zlib's inflate over the input set in a stream record, writing either to room from the
// caller's grow function or into the record's 32 KB window. The scan loop keeps its fill position,
// checksums and block positions in the record, so a scan can span several calls. zlib_scan_end
// comes after the last one, since it marks a wrapped window full and so leaves no output room;
// rotate puts that window in oldest-first order, with gcd giving its cycle count.
int zlib_inflate_loop(zlib_stream_rec* s, const zlib_output* out, const unsigned char* dict,
                      size_t dict_len)
{
    const bool limit = s->flags & FLAG_LIMIT_OUTPUT;
    int err;
    for (;;) {
        if (s->stream.avail_out == 0)
            s->stream.next_out = out->grow(out->ctx, &s->stream.avail_out);
        err = inflate(&s->stream, Z_SYNC_FLUSH);
        if (err == Z_NEED_DICT && dict) {
            // Here stream.adler identifies the wanted dictionary; inflate starts the field over
            // once the dictionary is set, so it is saved first.
            s->dict_adler = s->stream.adler;
            err = inflateSetDictionary(&s->stream, dict, (uInt)dict_len);
            if (err == Z_OK)
                continue;
        }
        if (limit && (err == Z_OK || err == Z_BUF_ERROR))
            break;
        if (err == Z_STREAM_ERROR || err == Z_MEM_ERROR || err == Z_DATA_ERROR
            || err == Z_STREAM_END)
            break;
        if (err == Z_BUF_ERROR) {
            // After Z_OK the loop always tries another pass, so running out of input ends here:
            // with output room to spare it is no error.
            if (s->stream.avail_out > 0 && s->stream.avail_in == 0)
                err = Z_OK;
            break;
        }
        if (err != Z_OK)
            break;
    }
    return err;
}

int zlib_scan_loop(zlib_stream_rec* s, size_t origlen)
{
    int err = Z_OK;
    /* With input used up at a block boundary the library has not yet seen
     * the end of a stream that ends there: one more pass without input
     * lets it finish (or report that it needs more, which is no error). */
    bool drained = false;
    const Bytef* const start = s->stream.next_in;
    while (s->stream.avail_in > 0 || (!drained && origlen > 0 && err == Z_OK)) {
        drained = s->stream.avail_in == 0;
        s->stream.next_out = s->window + s->window_fill;
        s->stream.avail_out = WINDOW_SIZE - s->window_fill;
        err = inflate(&s->stream, Z_BLOCK);
        if (drained && err == Z_BUF_ERROR) {
            err = Z_OK;
            break;
        }
        if (origlen > 1 && s->stream.next_in > start)
            s->last_input_byte = s->stream.next_in[-1];
        if (err == Z_STREAM_ERROR || err == Z_MEM_ERROR || err == Z_DATA_ERROR
            || err == Z_NEED_DICT)
            break;
        const uInt produced = WINDOW_SIZE - s->stream.avail_out - s->window_fill;
        if (s->flags & FLAG_CRC32)
            s->crc32 = crc32((uLong)s->crc32, s->window + s->window_fill, produced);
        if (s->flags & FLAG_ADLER32)
            s->adler32 = adler32((uLong)s->adler32, s->window + s->window_fill, produced);
        s->inflateCount += produced;
        s->uncompressedBytes = s->inflateCount;
        // An exactly full window starts over at 0, so the next pass always has room.
        if (s->stream.avail_out) {
            s->window_fill = WINDOW_SIZE - s->stream.avail_out;
        } else {
            s->window_fill = 0;
            s->window_wrapped = 1;
        }
        // zlib adds 128 at a block boundary and 64 in the last block; the low bits count unused
        // bits of the last byte taken. So 195 sets final_block_bits to 3, and 131 sets
        // last_block_bits to 3.
        if (s->stream.data_type & 128) {
            if (s->stream.data_type & 64) {
                s->final_block_bits = s->stream.data_type & 31;
            } else {
                s->last_block_bits = s->stream.data_type & 31;
                s->last_block_offset = s->stream.total_in;
            }
        }
        if (err == Z_STREAM_END)
            break;
    }
    if (s->stream.avail_in == 0 && err != Z_STREAM_END && err != Z_STREAM_ERROR
        && err != Z_MEM_ERROR && err != Z_DATA_ERROR && err != Z_NEED_DICT)
        err = Z_OK;
    return err;
}

void zlib_scan_end(zlib_stream_rec* s)
{
    // A partly used last byte is already in total_in, so 100 bytes taken with 3 bits left give
    // offset 99.
    s->end_offset = (I64)s->stream.total_in - (s->final_block_bits ? 1 : 0);
    if (s->window_wrapped) {
        rotate(s->window, WINDOW_SIZE, s->window_fill);
        s->window_fill = WINDOW_SIZE;
    }
}

/* The greatest common divisor by subtracting the largest doubling. */
size_t gcd(size_t a, size_t b) {
    size_t sum = 0;
    while (a && b) {
        size_t& big = a > b ? a : b;
        const size_t small = a > b ? b : a;
        size_t d = small;
        // Comparing with big - d avoids overflow in the doubling. For 12 and 5, d reaches 10 and
        // leaves 2.
        while (d <= big - d)
            d *= 2;
        big -= d;
    }
    sum = a + b;
    return sum;
}

/* Rotates n bytes left by r positions in place, cycle by cycle. */
void rotate(unsigned char* list, size_t n, size_t r) {
    if (n < 2)
        return;
    r = (n & (n - 1)) == 0 ? r & (n - 1) : r % n;
    if (r == 0)
        return;
    if (r == 1) {
        const unsigned char first = list[0];
        memmove(list, list + 1, n - 1);
        list[n - 1] = first;
        return;
    }
    if (r == n - 1) {
        const unsigned char last = list[n - 1];
        memmove(list + 1, list, n - 1);
        list[0] = last;
        return;
    }
    // Stepping by r returns to its start after n / gcd bytes, so each cycle needs its own start.
    // With n = 6 and r = 4 there are two: 0, 4, 2 and 1, 5, 3.
    const size_t cycles = gcd(n, r);
    for (size_t start = 0; start < cycles; start++) {
        const unsigned char saved = list[start];
        size_t to = start;
        for (;;) {
            size_t from = to + r;
            if (from >= n)
                from -= n;
            if (from == start)
                break;
            list[to] = list[from];
            to = from;
        }
        list[to] = saved;
    }
}

