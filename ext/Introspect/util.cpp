/* util.cpp: the plain functions that code generators and deparsers built
 * on the library need: op names and numbers, the interpreter's string
 * hash, truncation to 32 bits, quoting as a C or script literal, and the
 * two switches (compile only; keep BEGIN blocks). */
#include "introspect.h"

#include <cstdio>
#include <cstring>

/* Bits of the printable rendering of a UTF-8 string: printable
 * characters as they are, the usual escapes with a backslash. */
static constexpr UV UNI_DISPLAY_ISPRINT = 1;
static constexpr UV UNI_DISPLAY_BACKSLASH = 2;

XS(XS_Introspect_opnumber) {
    dXSARGS;
    if (items != 1)
        Vesk_croak_xs_usage(cv, "name");
    // The prefix is optional, so "pp_add" and "add" find the same op. Names are compared exactly,
    // one after the other, and a name that matches none gives -1.
    const char* name = SvPV_nolen(ST(0));
    if (std::strncmp(name, "pp_", 3) == 0)
        name += 3;
    IV result = -1;
    for (int type = 0; type < VK_maxo; type++) {
        if (std::strcmp(name, VK_op_name[type]) == 0) {
            result = type;
            break;
        }
    }
    intro_return_sv(ax, Vesk_sv_2mortal(Vesk_newSViv(result)));
}

XS(XS_Introspect_ppname) {
    dXSARGS;
    if (items != 1)
        Vesk_croak_xs_usage(cv, "opnum");
    // The inverse of opnumber, with the prefix always added. The range is checked before the name
    // table is indexed; a number outside it, such as the -1 of a failed lookup, gives undef.
    const I32 type = (I32)SvIV(ST(0));
    SV* const result = Vesk_sv_newmortal();
    if (type >= 0 && type < VK_maxo) {
        Vesk_sv_setpvs(result, "pp_");
        Vesk_sv_catpv(result, VK_op_name[type]);
    }
    intro_return_sv(ax, result);
}

XS(XS_Introspect_hash) {
    dXSARGS;
    if (items != 1)
        Vesk_croak_xs_usage(cv, "sv");
    STRLEN len;
    const char* const s = SvPV(ST(0), len);
    // The interpreter's own seed goes into the hash, so a result is only comparable with others
    // made under the same seed. It is returned as text in hex without padding: a hash of 255 reads
    // "0xff".
    const U32 h = Vesk_hash_oaat((U32)VK_hash_seed, s, len);
    intro_return_sv(ax, Vesk_sv_2mortal(Vesk_newSVpvf("0x%lx", (unsigned long)h)));
}

XS(XS_Introspect_cast_I32) {
    dXSARGS;
    if (items != 1)
        Vesk_croak_xs_usage(cv, "i");
    // The step through U32 drops the high bits, and the last cast reads bit 31 as the sign:
    // 4294967295 becomes -1 and 4294967301 becomes 5.
    ext_return_iv(ax, (I32)(U32)(UV)SvIV(ST(0)));
}

XS(XS_Introspect_minus_c) {
    dXSARGS;
    if (items != 0)
        Vesk_croak_xs_usage(cv, "");
    // This sets interpreter-wide state, and the function offers no way to switch it off again.
    VK_minus_c = true;
    XSRETURN_EMPTY;
}

XS(XS_Introspect_save_BEGINs) {
    dXSARGS;
    if (items != 0)
        Vesk_croak_xs_usage(cv, "");
    VK_savebegin = true;
    XSRETURN_EMPTY;
}

XS(XS_Introspect_threadsv_names) {
    dXSARGS;
    if (items != 0)
        Vesk_croak_xs_usage(cv, "");
    // Always an empty list; only the argument count is checked.
    XSRETURN_EMPTY;
}

/* ---- Quoting ------------------------------------------------------------ */
enum quote_style { QUOTE_C, QUOTE_SCRIPT };

/* The escape letter of a control byte, or 0: C style knows vertical tab
 * too, the script style writes it in octal. */
static char S_escape_letter(U8 c, quote_style style) {
    switch (c) {
    case '\n': return 'n';
    case '\r': return 'r';
    case '\t': return 't';
    case '\a': return 'a';
    case '\b': return 'b';
    case '\f': return 'f';
    case '\v': return style == QUOTE_C ? 'v' : 0;
    default: return 0;
    }
}

// Always three digits, so that a digit which follows in the text cannot be taken into the escape:
// byte 1 and then the character 2 give \0012, which reads back as \001 and 2. The longest result
// is four characters, well within the buffer.
static void S_cat_octal(SV* out, U8 c) {
    char buf[8];
    const int n = std::snprintf(buf, sizeof buf, "\\%03o", (unsigned)c);
    Vesk_sv_catpvn_nomg(out, buf, (STRLEN)n);
}

/* A UTF-8 string in script style: its printable rendering, with the
 * characters that would interpolate or end the literal escaped and the
 * rendering's own escapes kept. */
static void S_cat_utf8_script(SV* out, SV* sv) {
    SV* const shown = Vesk_sv_newmortal();
    // The third argument limits the length of the rendering, which is longer than the input: a
    // control byte such as 0x1f can take six characters, \x{1f}. Eight per input byte leaves room
    // for that, so the text is not cut short.
    Vesk_sv_uni_display(shown, sv, 8 * SvCUR(sv), UNI_DISPLAY_ISPRINT | UNI_DISPLAY_BACKSLASH);
    STRLEN len;
    const char* const s = SvPV(shown, len);
    for (STRLEN i = 0; i < len; i++) {
        const char c = s[i];
        if (c == '"' || c == '$' || c == '@') {
            const char esc[2] = {'\\', c};
            Vesk_sv_catpvn_nomg(out, esc, 2);
        } else if (c == '\\') {
            // The backslash and its letter are copied as a pair and both skipped. Otherwise the
            // second half of an escaped backslash would be taken for the start of a new escape. Of
            // \x{263a} the pair is \x, and the braces follow as plain characters. The extra test
            // of s[i + 1] is needed because strchr also finds the terminating NUL.
            if (i + 1 < len && std::strchr("nrftax\\", s[i + 1]) && s[i + 1]) {
                Vesk_sv_catpvn_nomg(out, s + i, 2);
                i++;
            } else {
                Vesk_sv_catpvs(out, "\\\\");
            }
        } else {
            Vesk_sv_catpvn_nomg(out, &c, 1);
        }
    }
}

static void S_cat_bytes(SV* out, const U8* s, STRLEN len, quote_style style) {
    for (STRLEN i = 0; i < len; i++) {
        const U8 c = s[i];
        if (c == '"') {
            Vesk_sv_catpvs(out, "\\\"");
        } else if (c == '\\') {
            Vesk_sv_catpvs(out, "\\\\");
        } else if (style == QUOTE_C && c == '?' && len - i >= 3 && s[i + 1] == '?') {
            Vesk_sv_catpvs(out, "\\077");   /* no trigraph can form */
        } else if (style == QUOTE_SCRIPT && (c == '$' || c == '@')) {
            const char esc[2] = {'\\', (char)c};
            Vesk_sv_catpvn_nomg(out, esc, 2);
        } else if (c >= 0x20 && c <= 0x7E) {
            Vesk_sv_catpvn_nomg(out, (const char*)&c, 1);
        } else if (const char letter = S_escape_letter(c, style)) {
            const char esc[2] = {'\\', letter};
            Vesk_sv_catpvn_nomg(out, esc, 2);
        } else {
            S_cat_octal(out, c);
        }
    }
}

static SV* S_cstring(SV* sv, quote_style style) {
    SV* const out = Vesk_sv_newmortal();
    // An undefined value becomes a bare 0 without quotes, which keeps it apart from the empty
    // string, written as a pair of quotes.
    if (!SvOK(sv)) {
        Vesk_sv_setpvs(out, "0");
        return out;
    }
    Vesk_sv_setpvs(out, "\"");
    // Only the script style works by characters. In C style a UTF-8 string is written byte by
    // byte, so U+00E9 comes out as \303\251.
    if (style == QUOTE_SCRIPT && SvUTF8(sv)) {
        S_cat_utf8_script(out, sv);
    } else {
        STRLEN len;
        const char* const s = SvPV(sv, len);
        S_cat_bytes(out, (const U8*)s, len, style);
    }
    Vesk_sv_catpvs(out, "\"");
    return out;
}

XS(XS_Introspect_cstring) {
    dXSARGS;
    if (items != 1)
        Vesk_croak_xs_usage(cv, "sv");
    intro_return_sv(ax, S_cstring(ST(0), QUOTE_C));
}

XS(XS_Introspect_veskstring) {
    dXSARGS;
    if (items != 1)
        Vesk_croak_xs_usage(cv, "sv");
    intro_return_sv(ax, S_cstring(ST(0), QUOTE_SCRIPT));
}

XS(XS_Introspect_cchar) {
    dXSARGS;
    if (items != 1)
        Vesk_croak_xs_usage(cv, "sv");
    /* an empty string shows its terminating NUL */
    const U8 c = (U8)*SvPV_nolen(ST(0));
    SV* const out = Vesk_sv_newmortal();
    Vesk_sv_setpvs(out, "'");
    // Here the single quote needs the escape and the double quote does not, the reverse of
    // S_cat_bytes. Only the first byte is shown, even of a multi-byte character, and an empty
    // string gives '\000'.
    if (c == '\'')
        Vesk_sv_catpvs(out, "\\'");
    else if (c == '\\')
        Vesk_sv_catpvs(out, "\\\\");
    else if (c >= 0x20 && c <= 0x7E)
        Vesk_sv_catpvn_nomg(out, (const char*)&c, 1);
    else if (const char letter = S_escape_letter(c, QUOTE_C)) {
        const char esc[2] = {'\\', letter};
        Vesk_sv_catpvn_nomg(out, esc, 2);
    } else
        S_cat_octal(out, c);
    Vesk_sv_catpvs(out, "'");
    intro_return_sv(ax, out);
}

void intro_boot_util(void) {
    static const xs_function functions[] = {
        {"Introspect::opnumber", XS_Introspect_opnumber, nullptr},
        {"Introspect::ppname", XS_Introspect_ppname, nullptr},
        {"Introspect::hash", XS_Introspect_hash, nullptr},
        {"Introspect::cast_I32", XS_Introspect_cast_I32, nullptr},
        {"Introspect::minus_c", XS_Introspect_minus_c, nullptr},
        {"Introspect::save_BEGINs", XS_Introspect_save_BEGINs, nullptr},
        {"Introspect::cstring", XS_Introspect_cstring, nullptr},
        {"Introspect::veskstring", XS_Introspect_veskstring, nullptr},
        {"Introspect::cchar", XS_Introspect_cchar, nullptr},
        {"Introspect::threadsv_names", XS_Introspect_threadsv_names, nullptr},
        {nullptr, nullptr, nullptr},
    };
    Vesk_xs_register(functions, INTRO_FILE);
}
