/* The sprintf engine: the input is a format, then arguments, each after a
 * NUL. An argument's first byte picks what it becomes: a string, a
 * character string, an integer or a double made of its bytes, or a
 * reference. The first byte of the input marks the format as characters.
 * Any format and any argument list formats or croaks, within bounds. */
#include "fuzz/interp.h"

#include <cstring>
#include <string>
#include <vector>

namespace {

/* More than any format needs, so explicit indexes reach both ends. */
constexpr size_t MAX_ARGS = 16;

SV* S_arg(const char* p, size_t len) {
    if (len == 0)
        return Vesk_newSVpvn("", 0);
    const U8 kind = U8(p[0]) % 5;
    p++, len--;
    switch (kind) {
    case 1: {
        IV iv = 0;
        memcpy(&iv, p, len < sizeof iv ? len : sizeof iv);
        return Vesk_newSViv(iv);
    }
    case 2: {
        NV nv = 0;
        memcpy(&nv, p, len < sizeof nv ? len : sizeof nv);
        return Vesk_newSVnv(nv);
    }
    case 3: {
        SV* sv = Vesk_newSVpvn(p, len);
        if (Vesk_is_utf8_string(reinterpret_cast<const U8*>(p), len))
            SvUTF8_on(sv);
        return sv;
    }
    case 4:
        return Vesk_newRV_noinc(Vesk_newSVpvn(p, len));
    default:
        return Vesk_newSVpvn(p, len);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1)
        return 0;
    fuzz::interp();
    const bool utf8_format = data[0] & 1;
    const char* p = reinterpret_cast<const char*>(data) + 1;
    const char* const end = reinterpret_cast<const char*>(data) + size;
    std::vector<std::string> parts;
    while (parts.size() <= MAX_ARGS) {
        const char* nul = static_cast<const char*>(memchr(p, 0, size_t(end - p)));
        parts.emplace_back(p, nul ? nul : end);
        if (!nul)
            break;
        p = nul + 1;
    }
    std::string& format = parts[0];
    fuzz::catching([&] {
        std::vector<SV*> args;
        for (size_t i = 1; i < parts.size(); i++)
            args.push_back(Vesk_sv_2mortal(S_arg(parts[i].data(), parts[i].size())));
        SV* out = Vesk_sv_2mortal(Vesk_newSVpvn("", 0));
        if (utf8_format && Vesk_is_utf8_string(reinterpret_cast<const U8*>(format.data()), format.size()))
            SvUTF8_on(out);
        Vesk_sv_vcatpvfn(out, format.data(), format.size(), nullptr, args.data(), I32(args.size()), nullptr);
    });
    return 0;
}
