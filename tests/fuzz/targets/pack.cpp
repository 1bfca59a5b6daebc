/* pack and unpack templates. The input is a template, a NUL, then data.
 * The data is unpacked by the template; what that gives is packed again by
 * the same template; and the data, cut at each NUL into items, is packed
 * by it too. Each step either gives a value or croaks with a message. */
#include "fuzz/interp.h"

#include <cstring>
#include <string>
#include <vector>

namespace {

/* Items cut from the data for the packing step. */
constexpr size_t MAX_ITEMS = 32;
/* A repeat count written in the template with more digits than this asks
 * for that much work (a group packed 30 million times), which is what the
 * language does, not a fault: such inputs are skipped, so that a run is
 * never cut short by a timeout. */
constexpr size_t MAX_COUNT_DIGITS = 5;

bool S_has_huge_count(const std::string& templ) {
    size_t run = 0;
    for (const char c : templ) {
        run = (c >= '0' && c <= '9') ? run + 1 : 0;
        if (run > MAX_COUNT_DIGITS)
            return true;
    }
    return false;
}

/* A group whose count is read from the data (`N/(...)`) runs that many
 * times, up to four billion, long after the data has run out: the same
 * work as a huge written count, and skipped for the same reason. A count
 * from the data for a single item is bounded by the data's length. */
bool S_has_data_counted_group(const std::string& templ) {
    for (size_t i = 0; i < templ.size(); i++) {
        if (templ[i] != '/')
            continue;
        size_t j = i + 1;
        while (j < templ.size() && (templ[j] == ' ' || (templ[j] >= '\t' && templ[j] <= '\r')))
            j++;
        if (j < templ.size() && templ[j] == '(')
            return true;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::interp();
    const char* const b = reinterpret_cast<const char*>(data);
    const char* const e = b + size;
    const char* nul = static_cast<const char*>(memchr(b, 0, size));
    const std::string templ(b, nul ? nul : e);
    if (S_has_huge_count(templ) || S_has_data_counted_group(templ))
        return 0;
    const std::string bytes = nul ? std::string(nul + 1, e) : std::string();
    const char* const pat = templ.data();
    const char* const patend = pat + templ.size();
    fuzz::catching([&] {
        /* The stack may move as it grows: keep an offset. */
        const SSize_t base = VK_stack_sp - VK_stack_base;
        const I32 n = Vesk_unpackstring(pat, patend, bytes.data(), bytes.data() + bytes.size(), 0);
        if (n < 0 || VK_stack_sp - VK_stack_base - base != n)
            __builtin_trap();
        SV* cat = Vesk_sv_2mortal(Vesk_newSVpvn("", 0));
        Vesk_packlist(cat, pat, patend, VK_stack_base + base + 1, VK_stack_sp + 1);
    });
    fuzz::catching([&] {
        std::vector<SV*> items;
        const char* p = bytes.data();
        const char* const end = p + bytes.size();
        while (p < end && items.size() < MAX_ITEMS) {
            const char* cut = static_cast<const char*>(memchr(p, 0, size_t(end - p)));
            if (!cut)
                cut = end;
            items.push_back(Vesk_sv_2mortal(Vesk_newSVpvn(p, STRLEN(cut - p))));
            p = cut + 1;
        }
        SV* cat = Vesk_sv_2mortal(Vesk_newSVpvn("", 0));
        Vesk_packlist(cat, pat, patend, items.data(), items.data() + items.size());
    });
    return 0;
}
