/* UTF-8 decoding on arbitrary bytes: the character decoder under every
 * flag word the first byte picks, the validity checks, length and hop,
 * the downgrade, and utf8::decode on a value holding the bytes. A decode
 * never reads past the text, never steps zero bytes, and a text called
 * valid decodes character by character to its end. */
#include "fuzz/interp.h"

#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1)
        return 0;
    fuzz::interp();
    const U32 flags = data[0];
    /* A copy of exactly the input, so a read past it is caught. */
    const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
    const U8* const s = reinterpret_cast<const U8*>(text.data());
    const U8* const e = s + text.size();
    fuzz::catching([&] {
        for (const U8* p = s; p < e;) {
            STRLEN len = 0;
            (void)Vesk_utf8n_to_uvchr(p, STRLEN(e - p), &len, flags);
            if (len > STRLEN(e - p))
                __builtin_trap();
            p += len ? len : 1;
        }
        const bool valid = Vesk_is_utf8_string(s, text.size());
        const U8* ep = nullptr;
        STRLEN chars = 0;
        if (Vesk_is_utf8_string_loclen(s, text.size(), &ep, &chars) != valid)
            __builtin_trap();
        if (valid) {
            if (Vesk_utf8_length(s, e) != chars)
                __builtin_trap();
            const U8* p = s;
            for (STRLEN i = 0; i < chars; i++) {
                STRLEN len = 0;
                (void)Vesk_utf8n_to_uvchr(p, STRLEN(e - p), &len, 0);
                if (len == 0 || len > STRLEN(e - p))
                    __builtin_trap();
                p += len;
            }
            if (p != e || (chars && Vesk_utf8_hop(e, -I32(chars)) != s))
                __builtin_trap();
            std::string copy = text;
            STRLEN n = copy.size();
            (void)Vesk_utf8_to_bytes(reinterpret_cast<U8*>(copy.data()), &n);
        }
        SV* sv = Vesk_sv_2mortal(Vesk_newSVpvn(text.data(), text.size()));
        const bool decoded = Vesk_sv_utf8_decode(sv);
        if (decoded && SvUTF8(sv)) {
            STRLEN n = 0;
            const char* pv = SvPV(sv, n);
            if (!Vesk_is_utf8_string(reinterpret_cast<const U8*>(pv), n))
                __builtin_trap();
            (void)Vesk_sv_utf8_downgrade(sv, true);
        }
        SV* up = Vesk_sv_2mortal(Vesk_newSVpvn(text.data(), text.size()));
        (void)Vesk_sv_utf8_upgrade_flags_grow(up, SV_OPT_GMAGIC, 0);
        (void)Vesk_sv_len_utf8(up);
    });
    return 0;
}
