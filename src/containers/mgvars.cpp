/* mgvars.cpp: the hooks of the special variables ('\0' magic on the
 * scalars of the punctuation globs) and of the match-offset arrays @- and
 * @+ ('D' magic on the array, 'd' on each element proxy).
 *
 * A special variable has no value of its own: reading it recomputes the
 * value from interpreter state, assigning pushes the value into that state.
 * The match variables ($1.., $&, $`, $', ${^MATCH}, ${^PREMATCH},
 * ${^POSTMATCH}, $+, $^N) read the captures of the last successful match,
 * the pattern op VK_curpm, through its pattern's engine table; capture 0
 * is the whole match, -2 the text before it, -1 the text after it. Names
 * this unit does not handle keep the value last stored in them. */
#include "vesk.h"

#include <cstdlib>

extern "C" {
/* The uninitialized-value report with the variable's name. */
void Vesk_report_uninit(SV* sv) __attribute__((weak));
}

/* Warning category of uninitialized values. */
static constexpr U32 WARN_UNINIT_CAT = 41;
/* Capture numbers of the text before and after the match. */
static constexpr I32 CAPTURE_PREMATCH = -2;
static constexpr I32 CAPTURE_POSTMATCH = -1;
/* Not a capture variable. */
static constexpr I32 NOT_A_CAPTURE = I32_MIN;
/* Capture numbers taken from the pattern: the highest set group ($+) and
 * the group that closed last ($^N). */
static constexpr I32 CAPTURE_LASTPAREN = I32_MIN + 1;
static constexpr I32 CAPTURE_LASTCLOSE = I32_MIN + 2;

static inline REGEXP* S_current_rx(void) {
    return VK_curpm ? VK_curpm->pmregexp : nullptr;
}

static inline bool S_rest_is(const MAGIC* mg, const char* rest) {
    const size_t n = strlen(rest);
    return (size_t)mg->mg_len == n + 1 && memcmp(mg->mg_ptr + 1, rest, n) == 0;
}

/* The capture a match variable reads, or NOT_A_CAPTURE. */
static I32 S_capture_of(const MAGIC* mg) {
    const char* const name = mg->mg_ptr;
    if (!name || mg->mg_len <= 0)
        return NOT_A_CAPTURE;
    switch (name[0]) {
    case '1': case '2': case '3': case '4': case '5': case '6': case '7': case '8': case '9': {
        I64 n = 0;
        for (I32 i = 0; i < mg->mg_len; i++) {
            if (name[i] < '0' || name[i] > '9')
                return NOT_A_CAPTURE;
            n = n * 10 + (name[i] - '0');
            if (n > I32_MAX)
                return NOT_A_CAPTURE;
        }
        return (I32)n;
    }
    case '&':
        return mg->mg_len == 1 ? 0 : NOT_A_CAPTURE;
    case '`':
        return mg->mg_len == 1 ? CAPTURE_PREMATCH : NOT_A_CAPTURE;
    case '\'':
        return mg->mg_len == 1 ? CAPTURE_POSTMATCH : NOT_A_CAPTURE;
    case '+':
        return mg->mg_len == 1 ? CAPTURE_LASTPAREN : NOT_A_CAPTURE;
    case 'M' - 64:
        return S_rest_is(mg, "ATCH") ? 0 : NOT_A_CAPTURE;
    case 'N' - 64:
        return mg->mg_len == 1 ? CAPTURE_LASTCLOSE : NOT_A_CAPTURE;
    case 'P' - 64:
        if (S_rest_is(mg, "REMATCH"))
            return CAPTURE_PREMATCH;
        if (S_rest_is(mg, "OSTMATCH"))
            return CAPTURE_POSTMATCH;
        return NOT_A_CAPTURE;
    default:
        return NOT_A_CAPTURE;
    }
}

/* $+ and $^N name a group through the pattern; 0 when there is none. */
static I32 S_resolve_capture(REGEXP* rx, I32 paren) {
    if (paren == CAPTURE_LASTPAREN)
        return rx ? (I32)RX_BODY(rx)->lastparen : 0;
    if (paren == CAPTURE_LASTCLOSE)
        return rx ? (I32)RX_BODY(rx)->lastcloseparen : 0;
    return paren;
}

static inline bool S_is_group_pointer(I32 paren) {
    return paren == CAPTURE_LASTPAREN || paren == CAPTURE_LASTCLOSE;
}

/* ${^WARNING_BITS}: the warnings field of the code being compiled, as
 * twelve bytes of two bits per category (enabled, fatal). */
static constexpr STRLEN WARNING_BITS_SIZE = 12;
static constexpr U8 WARNING_FATAL_BITS = 0xAA;   /* the fatal bit of each pair */
static constexpr U8 WARN_ONCE_ENABLED_BIT = 0x10; /* category 14 in byte 3 */
static constexpr U8 DOWARN_ALL_ON = 2, DOWARN_ALL_OFF = 4, DOWARN_ONCE = 8;

static bool S_is_warning_bits(const MAGIC* mg) {
    return mg->mg_ptr && mg->mg_len == 12 && memcmp(mg->mg_ptr, "\027ARNING_BITS", 12) == 0;
}

static void S_warning_bits_get(SV* sv) {
    static const char none[WARNING_BITS_SIZE] = {};
    static const char all[] = "UUUUUUUUUUUU";
    STRLEN* const w = VK_compiling.warnings;
    if (w == WARNINGS_NONE || (w == WARNINGS_STD && !(VK_dowarn & G_WARN_ON))) {
        Vesk_sv_setpvn(sv, none, WARNING_BITS_SIZE);
    } else if (w == WARNINGS_STD || w == WARNINGS_ALL) {
        HV* const bits = w == WARNINGS_ALL ? Vesk_get_hv("warnings::Bits", 0) : nullptr;
        SV** const svp = bits ? hv_fetch(bits, "all", 3, 0) : nullptr;
        if (svp)
            Vesk_sv_setsv_flags(sv, *svp, SV_OPT_GMAGIC);
        else
            Vesk_sv_setpvn(sv, all, WARNING_BITS_SIZE);
    } else {
        Vesk_sv_setpvn(sv, (const char*)(w + 1), w[0]);
    }
    SvPOK_only(sv);
}

static void S_warning_bits_set(SV* sv) {
    if (VK_dowarn & (DOWARN_ALL_ON | DOWARN_ALL_OFF))
        return;
    STRLEN* const old = VK_compiling.warnings;
    if (!SvPOK(sv) && VK_localizing) {
        if (!isWARNINGS_MARKER(old))
            Vesk_safesysfree(old);
        VK_compiling.warnings = WARNINGS_NONE;
        return;
    }
    STRLEN len;
    const U8* const p = (const U8*)SvPV_const(sv, len);
    bool any = false, fatal = false;
    for (STRLEN i = 0; i < len; i++) {
        any = any || p[i];
        fatal = fatal || (p[i] & WARNING_FATAL_BITS);
    }
    if (!any) {
        if (!isWARNINGS_MARKER(old))
            Vesk_safesysfree(old);
        VK_compiling.warnings = WARNINGS_NONE;
    } else if (len && (p[0] & 1) && !fatal) {
        if (!isWARNINGS_MARKER(old))
            Vesk_safesysfree(old);
        VK_compiling.warnings = WARNINGS_ALL;
        VK_dowarn |= DOWARN_ONCE;
    } else {
        VK_compiling.warnings = Vesk_new_warnings_bitfield(old, (const char*)p, len);
        if (len > 3 && (p[3] & WARN_ONCE_ENABLED_BIT))
            VK_dowarn |= DOWARN_ONCE;
    }
}

int Vesk_magic_get(SV* sv, MAGIC* mg) {
    const I32 capture = S_capture_of(mg);
    if (capture != NOT_A_CAPTURE) {
        REGEXP* const rx = S_current_rx();
        const I32 paren = S_resolve_capture(rx, capture);
        if (!rx || (S_is_group_pointer(capture) && paren == 0))
            Vesk_sv_setsv_flags(sv, &VK_sv_undef, 0);
        else
            RX_BODY(rx)->engine->numbered_buff_fetch(rx, paren, sv);
        return 0;
    }
    if (mg->mg_ptr && mg->mg_len == 1 && mg->mg_ptr[0] == '\\') {
        if (VK_ors_sv)
            Vesk_sv_copypv(sv, VK_ors_sv);
        return 0;
    }
    if (mg->mg_ptr && mg->mg_len == 1 && mg->mg_ptr[0] == '.')
        Vesk_lines_get(sv);
    if (mg->mg_ptr && mg->mg_len == 1 && mg->mg_ptr[0] == '\010')   /* $^H: the hint bits */
        Vesk_sv_setiv(sv, (IV)VK_hints);
    if (S_is_warning_bits(mg))
        S_warning_bits_get(sv);
    return 0;
}

int Vesk_magic_set(SV* sv, MAGIC* mg) {
    const I32 capture = S_capture_of(mg);
    if (capture != NOT_A_CAPTURE) {
        if (S_is_group_pointer(capture))
            return 0;
        REGEXP* const rx = S_current_rx();
        if (rx)
            RX_BODY(rx)->engine->numbered_buff_store(rx, capture, sv);
        else if (!VK_localizing)
            Vesk_croak("%s", VK_no_modify);
        return 0;
    }
    if (S_is_warning_bits(mg)) {
        S_warning_bits_set(sv);
        return 0;
    }
    if (!mg->mg_ptr || mg->mg_len != 1)
        return 0;
    switch (mg->mg_ptr[0]) {
    case '\\':
        SvREFCNT_dec(VK_ors_sv);
        VK_ors_sv = (SvOK(sv) || SvGMAGICAL(sv)) ? Vesk_newSVsv(sv) : nullptr;
        break;
    case '/':
        SvREFCNT_dec(VK_rs);
        VK_rs = Vesk_newSVsv(sv);
        break;
    case '.':
        Vesk_lines_set(sv);
        break;
    case '\010':   /* $^H: the hint bits of the code being compiled */
        VK_hints = (U32)SvIV(sv);
        break;
    default:
        break;
    }
    return 0;
}

U32 Vesk_magic_len(SV* sv, MAGIC* mg) {
    const I32 capture = S_capture_of(mg);
    if (capture != NOT_A_CAPTURE) {
        REGEXP* const rx = S_current_rx();
        const I32 paren = S_resolve_capture(rx, capture);
        if (S_is_group_pointer(capture)) {
            if (!rx || paren == 0)
                return 0;
        } else if (!rx) {
            if (Vesk_ckwarn(WARN_UNINIT_CAT) && Vesk_report_uninit)
                Vesk_report_uninit(sv);
            return 0;
        }
        const I32 len = RX_BODY(rx)->engine->numbered_buff_length(rx, sv, paren);
        if (len < 0)
            Vesk_croak("panic: magic_len: %ld", (long)len);
        return (U32)len;
    }
    Vesk_magic_get(sv, mg);
    if (!SvPOK(sv) && SvNIOK(sv)) {
        STRLEN n;
        (void)SvPV_nomg(sv, n);
    }
    return SvPOK(sv) ? (U32)SvCUR(sv) : 0;
}

/* ---- @- and @+ ------------------------------------------------------------ */

/* The highest index: -1 without a match, so the array is empty. */
U32 Vesk_magic_regdata_cnt(SV* sv, MAGIC* mg) {
    (void)sv;
    REGEXP* const rx = S_current_rx();
    if (!rx)
        return (U32)-1;
    if (mg->mg_obj)
        return RX_BODY(rx)->paren_count;
    const paren_pair* const offs = RX_OFFS(rx);
    I32 paren = (I32)RX_BODY(rx)->lastparen;
    while (paren >= 0 && (offs[paren].start == -1 || offs[paren].end == -1))
        paren--;
    return (U32)paren;
}

/* An element: the start (@-) or end (@+) of its group, in characters
 * when the match was on UTF-8 text. */
int Vesk_magic_regdatum_get(SV* sv, MAGIC* mg) {
    REGEXP* const rx = S_current_rx();
    if (!rx)
        return 0;
    const I32 paren = mg->mg_len;
    if (paren < 0 || (U32)paren > RX_BODY(rx)->paren_count)
        return 0;
    const paren_pair* const offs = RX_OFFS(rx);
    if (offs[paren].start == -1 || offs[paren].end == -1)
        return 0;
    I32 i = mg->mg_obj ? offs[paren].end : offs[paren].start;
    if (i > 0 && (RX_BODY(rx)->extflags & RXf_MATCH_UTF8) && RX_BODY(rx)->subbeg) {
        const U8* const s = (const U8*)RX_BODY(rx)->subbeg;
        i = (I32)Vesk_utf8_length(s, s + i);
    }
    Vesk_sv_setiv(sv, i);
    return 0;
}

int Vesk_magic_regdatum_set(SV* sv, MAGIC* mg) {
    (void)sv;
    (void)mg;
    Vesk_croak("%s", VK_no_modify);
}

/* Hook tables, in the order get, set, len, clear, free, copy, dup, local. */
MGVTBL VK_vtbl_sv = {Vesk_magic_get, Vesk_magic_set, Vesk_magic_len, nullptr, nullptr,
                     nullptr, nullptr, nullptr};
MGVTBL VK_vtbl_regdata = {nullptr, nullptr, Vesk_magic_regdata_cnt, nullptr, nullptr,
                          nullptr, nullptr, nullptr};
MGVTBL VK_vtbl_regdatum = {Vesk_magic_regdatum_get, Vesk_magic_regdatum_set, nullptr, nullptr,
                           nullptr, nullptr, nullptr, nullptr};
