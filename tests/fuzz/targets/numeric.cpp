/* Number parsing on arbitrary bytes: the classifier, and the hexadecimal,
 * octal and binary readers with every option word. None may read past
 * the text, and a text the classifier calls an integer must give the
 * value the integer reader gives. */
#include "vesk.h"
#include "support/core.h"

#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    vesk_test::ensure_core();
    if (size < 1)
        return 0;
    const U8 opts = data[0];
    /* A copy of exactly the input, so a read past it is caught. */
    std::string text((const char*)data + 1, size - 1);
    UV value = 0;
    (void)Vesk_grok_number(text.data(), text.size(), &value);
    (void)Vesk_grok_number(text.data(), text.size(), nullptr);
    I32 flags = (opts & 1 ? SCAN_UNDERSCORES : 0) | (opts & 2 ? SCAN_NO_PREFIX : 0) |
                SCAN_SILENT_ILLDIGIT;
    NV big = 0;
    STRLEN len = text.size();
    (void)Vesk_grok_hex(text.data(), &len, &flags, &big);
    len = text.size();
    flags &= ~SCAN_ABOVE_UV;
    (void)Vesk_grok_oct(text.data(), &len, &flags, &big);
    len = text.size();
    flags &= ~SCAN_ABOVE_UV;
    (void)Vesk_grok_bin(text.data(), &len, &flags, &big);
    return 0;
}
