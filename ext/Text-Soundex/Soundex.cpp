/* Soundex.cpp: Text::Soundex::soundex_xs, the four-character Soundex
 * code (a letter and three digits) of each argument.
 *
 * Letters of one sound group share a digit; vowels and h, w, y are
 * separators, coded '0' and never written; every other byte is no letter
 * at all and is skipped without separating anything. A code equal to the
 * previous one is dropped, so runs of one group count once. */
#include <cctype>
#include "extsupport.h"

static constexpr const char* XS_VERSION = "3.03_01";
static constexpr const char* XS_FILE = "Soundex.c";

/* A code is a letter and this many digits. */
static constexpr int SOUNDEX_DIGITS = 3;
static constexpr int SOUNDEX_LENGTH = 1 + SOUNDEX_DIGITS;

static char sv_soundex_table[256];

static void sv_soundex_initialize(void) {
    static const struct {
        const char* letters;
        char code;
    } groups[] = {
        {"aehiouwy", '0'}, {"bfpv", '1'}, {"cgjkqsxz", '2'}, {"dt", '3'},
        {"l", '4'},        {"mn", '5'},   {"r", '6'},
    };
    memset(sv_soundex_table, 0, sizeof sv_soundex_table);
    for (const auto& g : groups) {
        for (const char* p = g.letters; *p; p++) {
            sv_soundex_table[(U8)*p] = g.code;
            sv_soundex_table[(U8)(*p - 'a' + 'A')] = g.code;
        }
    }
}

static inline char S_code_of(UV c) {
    return c < 256 ? sv_soundex_table[c] : 0;
}

/* The code's value from its first letter and the characters after it. */
template <typename Next>
static SV* S_soundex(Next next) {
    UV c;
    while ((c = next()) != UV_MAX && !S_code_of(c))
        ;
    if (c == UV_MAX) {
        SV* const nocode = Vesk_get_sv("Text::Soundex::nocode", 0);
        return nocode ? Vesk_sv_2mortal(SvREFCNT_inc(nocode)) : &VK_sv_undef;
    }
    char code[SOUNDEX_LENGTH];
    code[0] = (char)toupper((int)c);
    char last = S_code_of(c);
    int n = 1;
    while (n < SOUNDEX_LENGTH && (c = next()) != UV_MAX) {
        const char d = S_code_of(c);
        if (!d || d == last)
            continue;
        last = d;
        if (d != '0')
            code[n++] = d;
    }
    while (n < SOUNDEX_LENGTH)
        code[n++] = '0';
    return Vesk_sv_2mortal(Vesk_newSVpvn(code, SOUNDEX_LENGTH));
}

/* The byte form: one byte a character. */
static SV* sv_soundex(SV* source) {
    STRLEN len;
    const U8* s = (const U8*)SvPV(source, len);
    const U8* const end = s + len;
    return S_soundex([&]() -> UV { return s < end ? *s++ : UV_MAX; });
}

/* The character form: the string decoded as UTF-8. */
static SV* sv_soundex_utf8(SV* source) {
    STRLEN len;
    const U8* s = (const U8*)SvPV(source, len);
    const U8* const end = s + len;
    return S_soundex([&]() -> UV {
        if (s >= end)
            return UV_MAX;
        STRLEN step = 0;
        const UV c = Vesk_utf8n_to_uvuni(s, (STRLEN)(end - s), &step, 0);
        if ((SSize_t)step < 1)
            return UV_MAX;
        s += step;
        return c;
    });
}

XS(XS_Text__Soundex_soundex_xs) {
    dXSARGS;
    sv_soundex_initialize();
    for (I32 i = 0; i < items; i++) {
        SV* const sv = ST(i);
        ST(i) = SvUTF8(sv) && !IN_BYTES ? sv_soundex_utf8(sv) : sv_soundex(sv);
    }
    XSRETURN(items);
}

static const xs_function S_functions[] = {
    {"Text::Soundex::soundex_xs", XS_Text__Soundex_soundex_xs, nullptr},
    {nullptr, nullptr, nullptr},
};

extern "C" VK_EXPORT void boot_Text__Soundex(CV* cv) {
    dXSARGS;
    Vesk_xs_version_bootcheck(ax, items, XS_VERSION);
    Vesk_xs_register(S_functions, XS_FILE);
    Vesk_xs_boot_epilog(ax);
}
