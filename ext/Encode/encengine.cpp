/* encengine.cpp (Encode): the table walker, the one loop that converts
 * in both directions through any compiled table.
 *
 * One input byte per step: find its entry on the current page, copy the
 * entry's output for that byte, go to the entry's next page. Output is
 * only ever produced by the byte that completes a character, so a stop
 * in the middle of one leaves nothing of it written, and the consumed
 * count always ends at the last complete character. */
#include "encode.h"
#include <cstring>

int do_encode(const encoding_page* root, const U8* src, STRLEN* slen, U8* dst, STRLEN dlen,
              STRLEN* dout, int approx, const U8* term, STRLEN tlen) {
    const U8* s = src;
    const U8* const send = src + *slen;
    const U8* last = src;
    STRLEN d = 0;      /* output position, also when only counting */
    STRLEN dlast = 0;  /* output position after the last complete character */
    const encoding_page* page = root;
    int code = CONVERT_DONE;
    while (s < send) {
        const U8 byte = *s;
        const encoding_page* e = page;
        while (byte > e->last_byte)
            e++;
        const U8 left = e->in_left & ENCODE_IN_LEFT;
        if (byte < e->first_byte || left == 0 || ((e->in_left & ENCODE_APPROX_BIT) && !approx)) {
            code = CONVERT_NO_MAP;
            break;
        }
        if ((STRLEN)(send - s) < left) {
            code = CONVERT_PARTIAL;
            break;
        }
        if (const STRLEN n = e->out_length) {
            if (dst) {
                if (n > dlen - d) {
                    code = CONVERT_DST_FULL;
                    break;
                }
                const U8* const out = e->out_bytes + n * (byte - e->first_byte);
                if (n == 1)
                    dst[d] = *out;
                else
                    memcpy(dst + d, out, n);
            }
            d += n;
        }
        page = e->next_page;
        s++;
        if (left == 1) {
            if (approx && (e->in_left & ENCODE_APPROX_BIT))
                code = CONVERT_APPROX;
            last = s;
            if (term && dst && d - dlast == tlen && memcmp(dst + dlast, term, tlen) == 0) {
                code = CONVERT_TERM_FOUND;
                break;
            }
            dlast = d;
        }
    }
    *slen = (STRLEN)(last - src);
    *dout = d;
    return code;
}
