/* Decoding arbitrary bytes through the compiled encoding tables, and
 * encoding arbitrary (often malformed) "UTF-8" through them, the way the
 * conversion loop drives the walker: a small output area that must grow,
 * an unmappable unit skipped, a partial character left at the end. The
 * walker must never read past the input or write past the output area,
 * must consume whole characters only, and a decode must produce
 * well-formed UTF-8. The lenient decode that names an unmappable
 * character must stay inside the input however long its lead byte says
 * the character is. */
#include "vesk.h"
#include "support/core.h"

#include "encode.h"
#include "def_t_tables.h"
#include "Byte_tables.h"
#include "JP_tables.h"
#include "TW_tables.h"
#include "CN_tables.h"

#include <cstdlib>
#include <cstring>
#include <vector>

static const encoding_table* S_pick(U8 which) {
    static std::vector<const encoding_table*> all;
    if (all.empty()) {
        for (auto list : {def_t_tables, Byte_tables, JP_tables, TW_tables, CN_tables})
            for (const encoding_table* const* t = list; *t; t++)
                all.push_back(*t);
    }
    return all[which % all.size()];
}

/* One direction over the whole input, as the conversion loop runs it. */
static void S_convert(const encoding_table* enc, bool encode, const U8* src, STRLEN total,
                      STRLEN cap) {
    const encoding_page* const root = encode ? enc->encode_root : enc->decode_root;
    std::vector<U8> out;
    STRLEN done = 0;
    while (done < total) {
        /* An output area of exactly `cap` bytes, so a write past it shows. */
        U8* const dst = (U8*)malloc(cap);
        STRLEN slen = total - done, produced = 0;
        const int code = do_encode(root, src + done, &slen, dst, cap, &produced, 1, nullptr, 0);
        if (slen > total - done || produced > cap)
            abort();
        if (!encode && produced && !Vesk_is_utf8_string(dst, produced)) /* 0 would mean strlen */
            abort();
        out.insert(out.end(), dst, dst + produced);
        free(dst);
        done += slen;
        if (code == CONVERT_DONE || code == CONVERT_PARTIAL)
            break;
        if (code == CONVERT_DST_FULL) {
            if (slen == 0)
                cap += 4; /* one character did not fit: grow */
            continue;
        }
        if (code != CONVERT_NO_MAP)
            abort();
        STRLEN unit = 1;
        if (encode) {
            const STRLEN avail = total - done;
            unit = VK_utf8skip[src[done]];
            if (unit > avail)
                break;
            STRLEN clen;
            (void)Vesk_utf8n_to_uvuni(src + done, unit, &clen, UTF8_OK_ANY | UTF8_QUIET_CHECK);
        }
        done += unit;
    }
    (void)out;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    vesk_test::ensure_core();
    if (size < 2)
        return 0;
    const encoding_table* const enc = S_pick(data[0]);
    const bool encode = data[1] & 1;
    const STRLEN cap = 1 + (data[1] >> 1) % 16;
    /* A copy of exactly the input, so a read past it is caught. */
    const STRLEN n = size - 2;
    U8* const src = (U8*)malloc(n ? n : 1);
    memcpy(src, data + 2, n);
    S_convert(enc, encode, src, n, cap);
    free(src);
    return 0;
}
