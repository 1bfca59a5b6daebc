/* Encode.cpp (Encode): the compiled half of the encoding framework: the
 * conversion loop over compiled tables, the Encode::XS methods, the UTF-8
 * codec, the check constants and the string-flag helpers.
 *
 * A conversion takes its source as an in/out value: with a check value
 * that has bits but not LEAVE_SRC, the source is cut down to the part
 * that was not converted, which is how callers (and the encoding layer)
 * carry a partial character over to the next buffer. An Encode::XS
 * object is trusted only when it carries the mark of a registered table
 * (encode.h): its integer is the table's address, used as it stands. */
#include "encode.h"
#include "def_t_tables.h"
#include <cstring>

static constexpr const char* XS_VERSION = "2.39";
static constexpr const char* SOURCE_FILE = "Encode";

/* Bits of the check value. */
static constexpr IV ENCODE_DIE_ON_ERR = 0x0001;
static constexpr IV ENCODE_WARN_ON_ERR = 0x0002;
static constexpr IV ENCODE_RETURN_ON_ERR = 0x0004;
static constexpr IV ENCODE_LEAVE_SRC = 0x0008;
static constexpr IV ENCODE_VESKQQ = 0x0100;
static constexpr IV ENCODE_HTMLCREF = 0x0200;
static constexpr IV ENCODE_XMLCREF = 0x0400;
static constexpr IV ENCODE_STOP_AT_PARTIAL = 0x0800;
static constexpr IV ENCODE_FB_DEFAULT = 0;
static constexpr IV ENCODE_FB_CROAK = ENCODE_DIE_ON_ERR;
static constexpr IV ENCODE_FB_QUIET = ENCODE_RETURN_ON_ERR;
static constexpr IV ENCODE_FB_WARN = ENCODE_RETURN_ON_ERR | ENCODE_WARN_ON_ERR;
static constexpr IV ENCODE_FB_VESKQQ = ENCODE_VESKQQ | ENCODE_LEAVE_SRC;
static constexpr IV ENCODE_FB_HTMLCREF = ENCODE_HTMLCREF | ENCODE_LEAVE_SRC;
static constexpr IV ENCODE_FB_XMLCREF = ENCODE_XMLCREF | ENCODE_LEAVE_SRC;
static constexpr IV ENCODE_ESCAPES = ENCODE_VESKQQ | ENCODE_HTMLCREF | ENCODE_XMLCREF;

/* Warning category of unmappable characters: UTF-8. */
static constexpr U32 WARN_UTF8 = 44;
/* Room the output grows by beyond the estimate, so that a conversion
 * whose estimate is 0 still makes progress. */
static constexpr STRLEN GROWTH_SLACK = 13;
/* U+FFFD, written for a byte that does not decode. */
static constexpr char FFFD_UTF8[] = "\xEF\xBF\xBD";

/* ---- Objects and check values ----------------------------------------- */

/* The table of an Encode::XS object, or a croak naming the method. */
static const encoding_table* S_table(SV* obj, const char* method) {
    if (SvROK(obj)) {
        SV* const iv = SvRV(obj);
        if (SvTYPE(iv) >= SVt_PVMG && SvIOK(iv)) {
            for (MAGIC* mg = SvMAGIC(iv); mg; mg = mg->mg_moremagic) {
                if (mg->mg_type == '~' && mg->mg_private == ENCODE_XS_MAGIC_TAG &&
                    mg->mg_ptr == (char*)SvIVX(iv))
                    return (const encoding_table*)mg->mg_ptr;
            }
        }
    }
    Vesk_croak("Encode::XS::%s: %s is not of type %s", method, "obj", "Encode::XS");
}

/* A code reference is a fallback sub, with the escape mode and the source
 * kept; anything else is the check value itself (undef: 0). */
static IV S_check(SV* check_sv, SV** fallback) {
    *fallback = &VK_sv_undef;
    if (!check_sv)
        return 0;
    if (SvROK(check_sv)) {
        /* A copy of the reference keeps the sub alive through its own
         * calls, whatever it does to the variable it came from. */
        *fallback = Vesk_sv_mortalcopy(check_sv);
        return ENCODE_VESKQQ | ENCODE_LEAVE_SRC;
    }
    return SvOK(check_sv) ? SvIV(check_sv) : 0;
}

/* The fallback sub's text for a code point or byte, as a new value. */
static SV* S_fallback(SV* cb, UV value) {
    dSP;
    ENTER;
    SAVETMPS;
    PUSHMARK(sp);
    XPUSHs(Vesk_sv_2mortal(Vesk_newSVnv((NV)value)));
    PUTBACK;
    const I32 n = Vesk_call_sv(cb, G_SCALAR);
    SPAGAIN;
    if (n != 1)
        Vesk_croak("fallback sub must return scalar!");
    SV* const text = Vesk_newSVpvs("");
    Vesk_sv_catsv_flags(text, POPs, SV_OPT_GMAGIC);
    PUTBACK;
    FREETMPS;
    LEAVE;
    return text;
}

/* The substitution text for an unmappable unit under the escape bits:
 * the fallback sub's, else \x{....} (encoding) or \xHH (decoding), else a
 * character reference. */
static SV* S_escape(IV check, SV* cb, UV value, const char* qq_form) {
    if (SvOK(cb))
        return S_fallback(cb, value);
    if (check & ENCODE_VESKQQ)
        return Vesk_newSVpvf(qq_form, (unsigned long)value);
    if (check & ENCODE_HTMLCREF)
        return Vesk_newSVpvf("&#%lu;", (unsigned long)value);
    return Vesk_newSVpvf("&#x%lx;", (unsigned long)value);
}

/* Whether handling an unmappable unit may run script code (a fallback sub,
 * or a warning handler), which may change or free the source. */
static inline bool S_calls_back(IV check, SV* fallback) {
    return SvOK(fallback) || (check & ENCODE_WARN_ON_ERR);
}

/* A private copy of bytes a conversion reads across such calls. */
static const U8* S_private_bytes(const U8* s, STRLEN len) {
    return (const U8*)SvPVX(Vesk_sv_2mortal(Vesk_newSVpvn((const char*)s, len)));
}

/* ---- The conversion loop ---------------------------------------------- */

/* Appends `len` bytes to the output, whose length is first set to `cur`;
 * returns the new length. */
static STRLEN S_append(SV* dst, STRLEN cur, const char* bytes, STRLEN len) {
    SvCUR_set(dst, cur);
    Vesk_sv_catpvn_flags(dst, bytes, len, 0);
    return SvCUR(dst);
}

/* Converts src through one direction of a table, handling unmappable
 * characters by the check value. offset (bytes into src, in/out),
 * term (stop after the character whose output equals it) and retcode
 * (out) are optional. Returns a new temporary byte string. */
static SV* S_encode_method(const encoding_table* enc, const encoding_page* dir, SV* src,
                           IV check, STRLEN* offset, SV* term, int* retcode, SV* fallback) {
    STRLEN tlen = 0, total;
    const U8* trm = term ? (const U8*)SvPV(term, tlen) : nullptr;
    const U8* sbeg = (const U8*)SvPV(src, total);
    STRLEN room = total + 1;
    if (offset) {
        sbeg += *offset;
        total = *offset < total ? total - *offset : 0;
    }
    /* Sized once, before anything is allocated, when the table says how
     * long the output will be. */
    if (total && dir == enc->decode_root) {
        const STRLEN need = do_convert_size(dir, sbeg, total);
        if (need >= room)
            room = need + 1;
    }
    SV* const dst = Vesk_sv_2mortal(Vesk_newSV(room));
    SvPOK_only(dst);
    SvCUR_set(dst, 0);
    if (total == 0) {
        *SvPVX(dst) = '\0';
        if (retcode)
            *retcode = CONVERT_DONE;
        return dst;
    }
    const bool src_utf8 = SvUTF8(src);
    if (S_calls_back(check, fallback)) {
        sbeg = S_private_bytes(sbeg, total);
        if (trm)
            trm = S_private_bytes(trm, tlen);
    }
    const bool encoding = dir == enc->encode_root;
    STRLEN done = 0, written = 0, slen, produced;
    int code;
    for (;;) {
        slen = total - done;
        code = do_convert(dir, sbeg + done, &slen, (U8*)SvPVX(dst) + written,
                         SvLEN(dst) - written - 1, &produced, check == 0, trm, tlen);
        if (code == CONVERT_DONE)
            break;
        SvCUR_set(dst, written + produced);
        if (code == CONVERT_PARTIAL || code == CONVERT_APPROX || code == CONVERT_TERM_FOUND)
            break;
        if (code == CONVERT_DST_FULL) {
            done += slen;
            const STRLEN remaining = total - done;
            STRLEN growth = done ? (STRLEN)((double)(SvLEN(dst) + 1) / (double)done * (double)remaining) : 0;
            growth += GROWTH_SLACK;
            if (SvLEN(dst) + growth > SvLEN(dst))
                Vesk_sv_grow(dst, SvLEN(dst) + growth);
            written += produced;
            if (written >= SvLEN(dst))
                Vesk_croak("Destination couldn't be grown.");
            continue;
        }
        if (code != CONVERT_NO_MAP)
            Vesk_croak("Unexpected code %d converting %s %s", code, encoding ? "to" : "from",
                       enc->names[0]);
        /* No mapping at P: one unmappable character (encoding) or byte
         * (decoding), handled by the check value. */
        const U8* const p = sbeg + done + slen;
        const STRLEN avail = total - done - slen;
        STRLEN unit = 1;
        UV value = *p;
        if (encoding) {
            /* The lead byte says how long the character is; one cut off by
             * the end of the source is left unconverted, and nothing past
             * the end is ever read, however malformed the text. */
            unit = VK_utf8skip[*p];
            if (unit > avail) {
                code = CONVERT_DONE;
                break;
            }
            STRLEN clen;
            value = Vesk_utf8n_to_uvuni(p, unit, &clen, UTF8_OK_ANY | UTF8_QUIET_CHECK);
        }
        if (check & ENCODE_DIE_ON_ERR) {
            if (encoding)
                Vesk_croak("\"\\x{%04lx}\" does not map to %s", (unsigned long)value, enc->names[0]);
            Vesk_croak("%s \"\\x%02lX\" does not map to Unicode", enc->names[0], (unsigned long)value);
        }
        if (check & ENCODE_WARN_ON_ERR) {
            if (encoding)
                Vesk_warner(WARN_UTF8, "\"\\x{%04lx}\" does not map to %s", (unsigned long)value,
                            enc->names[0]);
            else
                Vesk_warner(WARN_UTF8, "%s \"\\x%02lX\" does not map to Unicode", enc->names[0],
                            (unsigned long)value);
        }
        if (check & ENCODE_RETURN_ON_ERR) {
            done += slen;
            slen = 0;
            written += produced;
            produced = 0;
            break;
        }
        STRLEN cur = written + produced;
        if (check & ENCODE_ESCAPES) {
            SV* const sub = S_escape(check, fallback, value, encoding ? "\\x{%04lx}" : "\\x%02lX");
            STRLEN sublen;
            const char* const bytes = SvPV(sub, sublen);
            cur = S_append(dst, cur, bytes, sublen);
            SvREFCNT_dec(sub);
        } else if (encoding) {
            cur = S_append(dst, cur, (const char*)enc->rep_bytes, (STRLEN)enc->rep_length);
        } else {
            cur = S_append(dst, cur, FFFD_UTF8, sizeof FFFD_UTF8 - 1);
        }
        written = cur;
        done += slen + unit;
        if (done >= total) {
            slen = 0;
            produced = 0;
            code = CONVERT_DONE;
            break;
        }
    }
    done += slen;
    if (check && !(check & ENCODE_LEAVE_SRC)) {
        /* The rest keeps the form the conversion read, whatever a handler
         * left in the variable. */
        Encode_keep_rest(src, sbeg + done, total - done);
        if (src_utf8)
            SvUTF8_on(src);
        else
            SvUTF8_off(src);
    }
    SvCUR_set(dst, written + produced);
    SvPOK_only(dst);
    if (offset)
        *offset += done;
    *SvEND(dst) = '\0';
    if (retcode)
        *retcode = code;
    return dst;
}

/* ---- Encode::XS -------------------------------------------------------- */

XS(XS_Encode__XS_renew) {
    dXSARGS;
    if (items != 1)
        Vesk_croak_xs_usage(cv, "obj");
    (void)S_table(ST(0), "renew");
    XSRETURN(1);
}

XS(XS_Encode__XS_renewed) {
    dXSARGS;
    if (items != 1)
        Vesk_croak_xs_usage(cv, "obj");
    (void)S_table(ST(0), "renewed");
    ST(0) = ext_target_iv(0);
    XSRETURN(1);
}

XS(XS_Encode__XS_name) {
    dXSARGS;
    if (items != 1)
        Vesk_croak_xs_usage(cv, "obj");
    const encoding_table* const enc = S_table(ST(0), "name");
    ST(0) = Vesk_sv_2mortal(Vesk_newSVpv(enc->names[0], 0));
    XSRETURN(1);
}

XS(XS_Encode__XS_cat_decode) {
    dXSARGS;
    if (items < 5 || items > 6)
        Vesk_croak_xs_usage(cv, "obj, dst, src, off, term, check_sv = &VK_sv_no");
    const encoding_table* const enc = S_table(ST(0), "cat_decode");
    SV* const dst = ST(1);
    SV* const src = ST(2);
    SV* const off = ST(3);
    SV* const term = ST(4);
    SV* fallback;
    const IV check = S_check(items > 5 ? ST(5) : nullptr, &fallback);
    if (SvUTF8(src))
        (void)Vesk_sv_utf8_downgrade(src, false);
    const IV at = SvIV(off);
    STRLEN offset = at > 0 ? (STRLEN)at : 0;
    int code = CONVERT_DONE;
    SV* const out = S_encode_method(enc, enc->decode_root, src, check, &offset, term, &code, fallback);
    Vesk_sv_catsv_flags(dst, out, SV_OPT_GMAGIC);
    Vesk_sv_setiv_mg(off, (IV)offset);
    ST(0) = code == CONVERT_TERM_FOUND ? &VK_sv_yes : &VK_sv_no;
    XSRETURN(1);
}

XS(XS_Encode__XS_decode) {
    dXSARGS;
    if (items < 2 || items > 3)
        Vesk_croak_xs_usage(cv, "obj, src, check_sv = &VK_sv_no");
    const encoding_table* const enc = S_table(ST(0), "decode");
    SV* const src = ST(1);
    SV* fallback;
    const IV check = S_check(items > 2 ? ST(2) : nullptr, &fallback);
    if (SvUTF8(src))
        (void)Vesk_sv_utf8_downgrade(src, false);
    SV* const out = S_encode_method(enc, enc->decode_root, src, check, nullptr, nullptr, nullptr, fallback);
    SvUTF8_on(out);
    ST(0) = out;
    XSRETURN(1);
}

XS(XS_Encode__XS_encode) {
    dXSARGS;
    if (items < 2 || items > 3)
        Vesk_croak_xs_usage(cv, "obj, src, check_sv = &VK_sv_no");
    const encoding_table* const enc = S_table(ST(0), "encode");
    SV* const src = ST(1);
    SV* fallback;
    const IV check = S_check(items > 2 ? ST(2) : nullptr, &fallback);
    (void)Vesk_sv_utf8_upgrade_flags_grow(src, SV_OPT_GMAGIC, 0);
    SV* const out = S_encode_method(enc, enc->encode_root, src, check, nullptr, nullptr, nullptr, fallback);
    ST(0) = out;
    XSRETURN(1);
}

XS(XS_Encode__XS_needs_lines) {
    dXSARGS;
    if (items != 1)
        Vesk_croak_xs_usage(cv, "obj");
    (void)S_table(ST(0), "needs_lines");
    XSRETURN_NO;
}

/* True when the eval error variable exists and is true. */
static bool S_eval_failed() {
    SV* const err = VK_errgv ? GvSV(VK_errgv) : nullptr;
    return err && SvTRUE(err);
}

XS(XS_Encode__XS_veskio_ok) {
    dXSARGS;
    if (items != 1)
        Vesk_croak_xs_usage(cv, "obj");
    (void)S_table(ST(0), "veskio_ok");
    (void)Vesk_eval_pv("require VeskIO::encoding", 0);
    if (S_eval_failed())
        XSRETURN_NO;
    XSRETURN_YES;
}

XS(XS_Encode__XS_mime_name) {
    dXSARGS;
    if (items != 1)
        Vesk_croak_xs_usage(cv, "obj");
    const encoding_table* const enc = S_table(ST(0), "mime_name");
    (void)Vesk_eval_pv("require Encode::MIME::Name", 0);
    if (S_eval_failed())
        XSRETURN_UNDEF;
    SV* result;
    {
        dSP;
        ENTER;
        SAVETMPS;
        PUSHMARK(sp);
        XPUSHs(Vesk_sv_2mortal(Vesk_newSVpv(enc->names[0], 0)));
        PUTBACK;
        const I32 n = Vesk_call_pv("Encode::MIME::Name::get_mime_name", G_SCALAR);
        SPAGAIN;
        result = n > 0 ? Vesk_newSVsv(POPs) : Vesk_newSV(0);
        PUTBACK;
        FREETMPS;
        LEAVE;
    }
    ST(0) = Vesk_sv_2mortal(result);
    XSRETURN(1);
}

/* ---- The UTF-8 codec --------------------------------------------------- */

/* Options a lax UTF-8 check accepts beyond well-formed characters. */
static constexpr U32 UTF8_LAX = UTF8_OK_EMPTY | UTF8_OK_FE_FF | UTF8_OK_SHORT |
                                UTF8_OK_SURROGATE | UTF8_OK_FFFF;
/* The highest code point strict UTF-8 allows. */
static constexpr UV UNICODE_LAST = 0x10FFFF;

/* Bytes of text passed before ASCII is tried a word at a time again, after
 * a word that was not all ASCII: mixed text then costs a compare a byte. */
static constexpr STRLEN WORD_RETRY = 16;

/* The end of the ASCII from s on, found a word at a time (at least to the
 * last word that is all ASCII). */
static inline U8* S_ascii_run(U8* s, const U8* e) {
    while (e - s >= 8) {
        U64 w;
        memcpy(&w, s, 8);
        if (w & 0x8080808080808080ull)
            break;
        s += 8;
    }
    return s;
}

/* The length of the character at s when it is one every check accepts:
 * ASCII, or a well-formed, shortest two- to four-byte form of a code
 * point up to U+10FFFF that is no surrogate and no U+FFFE or U+FFFF.
 * 0 for anything else, which the full decoder then judges. */
static inline STRLEN S_plain_char(const U8* s, const U8* e) {
    const U8 c = s[0];
    if (c < 0x80)
        return 1;
    const auto cont = [](U8 b) { return (b & 0xC0) == 0x80; };
    if (c >= 0xC2 && c < 0xE0)
        return e - s >= 2 && cont(s[1]) ? 2 : 0;
    if (c >= 0xE0 && c < 0xF0) {
        if (e - s < 3 || !cont(s[1]) || !cont(s[2]))
            return 0;
        const U32 v = (U32)(c & 0x0F) << 12 | (U32)(s[1] & 0x3F) << 6 | (s[2] & 0x3F);
        return v >= 0x800 && (v < 0xD800 || v > 0xDFFF) && v < 0xFFFE ? 3 : 0;
    }
    if (c >= 0xF0 && c < 0xF5) {
        if (e - s < 4 || !cont(s[1]) || !cont(s[2]) || !cont(s[3]))
            return 0;
        const U32 v = (U32)(c & 0x07) << 18 | (U32)(s[1] & 0x3F) << 12 | (U32)(s[2] & 0x3F) << 6 |
                      (s[3] & 0x3F);
        return v >= 0x10000 && v <= 0x10FFFF && (v & 0xFFFE) != 0xFFFE ? 4 : 0;
    }
    return 0;
}

/* Validates UTF-8 from s to e while copying it to dst, handling bad units
 * by the check argument. Returns where it stopped. */
static U8* S_process_utf8(SV* dst, U8* s, U8* e, SV* check_sv, bool encode, bool strict,
                          bool stop_at_partial) {
    SV* fallback;
    const IV check = S_check(check_sv, &fallback);
    SvPOK_only(dst);
    SvCUR_set(dst, 0);
    const char* const name = "utf8";
    while (s < e) {
        /* Runs of good bytes are copied at once. */
        U8* const run = s;
        const U8* words_at = s;
        while (s < e) {
            if (s >= words_at) {
                s = S_ascii_run(s, e);
                words_at = s + WORD_RETRY;
                if (s == e)
                    break;
            }
            if (const STRLEN k = S_plain_char(s, e)) {
                s += k;
                continue;
            }
            if (UTF8_IS_INVARIANT(*s)) {
                s++;
                continue;
            }
            if (UTF8_IS_CONTINUATION(*s) || *s >= 0xFE)
                break;
            const STRLEN k = UTF8SKIP(s);
            if ((STRLEN)(e - s) < k)
                break;
            STRLEN len;
            const UV uv = Vesk_utf8n_to_uvuni(s, k, &len,
                                              UTF8_QUIET_CHECK | (strict ? 0 : UTF8_LAX));
            if (len == (STRLEN)-1 || len != k || (strict && uv > UNICODE_LAST))
                break;
            s += k;
        }
        if (s > run)
            Vesk_sv_catpvn_flags(dst, (const char*)run, (STRLEN)(s - run), 0);
        if (s >= e)
            break;
        /* A bad unit: a byte, or under strict rules a whole character that
         * is well-formed only by the lax ones. */
        UV value = *s;
        STRLEN unit = 1;
        bool character = false;
        if (!(UTF8_IS_CONTINUATION(*s) || *s >= 0xFE)) {
            const STRLEN k = UTF8SKIP(s);
            if ((STRLEN)(e - s) < k) {
                if (stop_at_partial || (check & ENCODE_STOP_AT_PARTIAL))
                    break;
            } else if (strict) {
                STRLEN len;
                const UV uv = Vesk_utf8n_to_uvuni(s, k, &len, UTF8_QUIET_CHECK | UTF8_LAX);
                if (len != (STRLEN)-1 && len == k) {
                    value = uv;
                    unit = k;
                    character = true;
                }
            }
        }
        if (check & ENCODE_DIE_ON_ERR) {
            if (encode)
                Vesk_croak("\"\\x{%04lx}\" does not map to %s", (unsigned long)value, name);
            Vesk_croak("%s \"\\x%02lX\" does not map to Unicode", name, (unsigned long)value);
        }
        if (check & ENCODE_WARN_ON_ERR) {
            if (encode)
                Vesk_warner(WARN_UTF8, "\"\\x{%04lx}\" does not map to %s", (unsigned long)value, name);
            else
                Vesk_warner(WARN_UTF8, "%s \"\\x%02lX\" does not map to Unicode", name,
                            (unsigned long)value);
        }
        if (check & ENCODE_RETURN_ON_ERR)
            break;
        if (check & ENCODE_ESCAPES) {
            SV* const sub = S_escape(check, fallback, value, character ? "\\x{%04lX}" : "\\x%02lX");
            if (encode)
                SvUTF8_off(sub);
            STRLEN sublen;
            const char* const bytes = SvPV(sub, sublen);
            Vesk_sv_catpvn_flags(dst, bytes, sublen, 0);
            SvREFCNT_dec(sub);
        } else {
            Vesk_sv_catpvn_flags(dst, FFFD_UTF8, sizeof FFFD_UTF8 - 1, 0);
        }
        s += unit;
    }
    *SvEND(dst) = '\0';
    return s;
}

/* Strict UTF-8 when the object is a hash whose "strict_utf8" is true. */
static bool S_strict_utf8(SV* obj) {
    if (!SvROK(obj) || SvTYPE(SvRV(obj)) != SVt_PVHV)
        return false;
    SV** const svp = hv_fetch((HV*)SvRV(obj), "strict_utf8", 11, 0);
    return svp && SvTRUE(*svp);
}

/* The arguments of the UTF-8 codec: undef as the source is an empty
 * string; the output has room for the source's length. */
struct utf8_call {
    SV* obj;
    SV* src;
    SV* check_sv;
    IV check;
    U8* s;
    STRLEN slen;
    SV* dst;
    bool src_utf8; /* the form of the bytes at s */
};

static utf8_call S_utf8_call(CV* cv, I32 ax, I32 items) {
    if (items < 2 || items > 3)
        Vesk_croak_xs_usage(cv, "obj, src, check_sv = &VK_sv_no");
    utf8_call c;
    c.obj = ST(0);
    c.src = ST(1) == &VK_sv_undef ? Vesk_sv_2mortal(Vesk_newSVpvs("")) : ST(1);
    c.check_sv = items > 2 ? ST(2) : &VK_sv_no;
    SV* fallback;
    c.check = S_check(c.check_sv, &fallback);
    c.s = (U8*)SvPV(c.src, c.slen);
    c.src_utf8 = SvUTF8(c.src);
    c.dst = Vesk_sv_2mortal(Vesk_newSV(c.slen ? c.slen : 1));
    return c;
}

/* Points the conversion at a private copy of its source when handling a
 * bad unit may run script code; the source is then trimmed from it. */
static void S_utf8_guard_source(utf8_call& c) {
    SV* fallback;
    const IV check = S_check(c.check_sv, &fallback);
    c.src_utf8 = SvUTF8(c.src);
    if (S_calls_back(check, fallback))
        c.s = (U8*)S_private_bytes(c.s, c.slen);
}

/* The end of a UTF-8 conversion: the source trimmed to what is left
 * from `stop` when the check value asks for it. */
static void S_utf8_trim(const utf8_call& c, const U8* stop) {
    if (c.check && !(c.check & ENCODE_LEAVE_SRC)) {
        Encode_keep_rest(c.src, stop, (STRLEN)(c.s + c.slen - stop));
        if (c.src_utf8)
            SvUTF8_on(c.src);
        else
            SvUTF8_off(c.src);
    }
}

XS(XS_Encode__utf8_decode_xs) {
    dXSARGS;
    utf8_call c = S_utf8_call(cv, ax, items);
    SV* const obj = c.obj;
    bool renewed = false;
    {
        dSP;
        ENTER;
        SAVETMPS;
        PUSHMARK(sp);
        XPUSHs(obj);
        PUTBACK;
        if (Vesk_call_method("renewed", G_SCALAR) == 1) {
            SPAGAIN;
            SV* const result = POPs; /* SvIV reads its argument twice */
            renewed = SvIV(result) != 0;
            PUTBACK;
        }
        FREETMPS;
        LEAVE;
    }
    /* "renewed" is a method a subclass may define: the source is read
     * again after it. */
    c.s = (U8*)SvPV_nomg(c.src, c.slen);
    if (SvUTF8(c.src)) {
        c.s = (U8*)SvPV_force_nomg(c.src, c.slen);
        if (!Vesk_utf8_to_bytes(c.s, &c.slen))
            Vesk_croak("Cannot decode string with wide characters");
        SvCUR_set(c.src, c.slen);
        SvUTF8_off(c.src);
    }
    S_utf8_guard_source(c);
    U8* const stop = S_process_utf8(c.dst, c.s, c.s + c.slen, c.check_sv, false,
                                    S_strict_utf8(obj), renewed);
    S_utf8_trim(c, stop);
    SvUTF8_on(c.dst);
    ST(0) = c.dst;
    XSRETURN(1);
}

XS(XS_Encode__utf8_encode_xs) {
    dXSARGS;
    utf8_call c = S_utf8_call(cv, ax, items);
    U8* stop = c.s + c.slen;
    if (SvUTF8(c.src)) {
        if (S_strict_utf8(c.obj)) {
            S_utf8_guard_source(c);
            stop = S_process_utf8(c.dst, c.s, c.s + c.slen, c.check_sv, true, true, false);
        } else {
            Vesk_sv_setpvn(c.dst, (const char*)c.s, c.slen);
        }
    } else {
        /* Bytes: each of 0x80-0xFF becomes two. */
        U8* d = (U8*)Vesk_sv_grow(c.dst, 2 * c.slen + 1);
        for (STRLEN i = 0; i < c.slen; i++) {
            const U8 b = c.s[i];
            if (UTF8_IS_INVARIANT(b)) {
                *d++ = b;
            } else {
                *d++ = (U8)(0xC0 | (b >> 6));
                *d++ = (U8)(0x80 | (b & 0x3F));
            }
        }
        SvCUR_set(c.dst, (STRLEN)(d - (U8*)SvPVX(c.dst)));
        *d = '\0';
    }
    S_utf8_trim(c, stop);
    SvPOK_only(c.dst);
    ST(0) = c.dst;
    XSRETURN(1);
}

/* ---- Encode::encode and Encode::decode --------------------------------- */

/* Whether Encode::encode (utf8 true) or Encode::decode may hand its
 * source to the conversion as it is, instead of a copy: nothing reading
 * the name, source or check value can run script code (no magic, no
 * reference, so no fallback sub), and the source is a string already in
 * the form the conversion reads, so it is not upgraded or downgraded in
 * place. A true check value may trim it: then it must be writable, and
 * the trimmed rest is what the copy's rest written back would be, when no
 * warning handler runs in between. */
static bool S_trims_quietly(SV* check, SV* src) {
    if (!SvTRUE(check))
        return true;
    /* An integer (the constants are), read without a warning, that asks
     * for no warning, whose handler could change the source meanwhile. */
    return SvIOK(check) && !(SvIVX(check) & ENCODE_WARN_ON_ERR) && !SvREADONLY(src);
}

XS(XS_Encode__source_as_is) {
    dXSARGS;
    if (items != 4)
        Vesk_croak_xs_usage(cv, "name, src, check, utf8");
    SV* const name = ST(0);
    SV* const src = ST(1);
    SV* const check = ST(2);
    const bool as_is = !SvMAGICAL(name) && !SvMAGICAL(check) && !SvROK(check) &&
                       SvTYPE(src) <= SVt_PVMG && !SvMAGICAL(src) && !SvROK(src) && SvPOK(src) &&
                       (bool)SvUTF8(src) == SvTRUE(ST(3)) && S_trims_quietly(check, src);
    ST(0) = as_is ? &VK_sv_yes : &VK_sv_no;
    XSRETURN(1);
}

/* ---- String-flag helpers ----------------------------------------------- */

XS(XS_Encode__bytes_to_utf8) {
    dXSARGS;
    if (items < 1)
        Vesk_croak_xs_usage(cv, "sv, ...");
    if (items > 1)
        Vesk_croak("panic_unimplemented");
    SV* const sv = ST(0);
    STRLEN len;
    const U8* const s = (const U8*)SvPV(sv, len);
    U8* const converted = Vesk_bytes_to_utf8(s, &len);
    Vesk_sv_usepvn_flags(sv, (char*)converted, len, 0);
    SvUTF8_on(sv);
    ST(0) = ext_target_iv((IV)len);
    XSRETURN(1);
}

/* Rewrites UTF-8 byte by byte, keeping the low 8 bits of each character
 * and any stray byte as it is. */
static STRLEN S_utf8_to_bytes_lenient(SV* sv) {
    STRLEN len;
    const U8* s = (const U8*)SvPV(sv, len);
    const U8* const e = s + len;
    char* const buf = (char*)Vesk_safesysmalloc(len + 1);
    U8* d = (U8*)buf;
    while (s < e) {
        const U8 c = *s++;
        if (c < 0xC0) {
            *d++ = c;
            continue;
        }
        STRLEN more = VK_utf8skip[c] - 1;
        UV v = c & (0x3F >> more);
        while (more-- && s < e && UTF8_IS_CONTINUATION(*s))
            v = (v << 6) | (*s++ & 0x3F);
        *d++ = (U8)(v & 0xFF);
    }
    const STRLEN n = (STRLEN)(d - (U8*)buf);
    *d = '\0';
    Vesk_sv_usepvn_flags(sv, buf, n, SV_OPT_HAS_NUL);
    SvUTF8_off(sv);
    return n;
}

XS(XS_Encode__utf8_to_bytes) {
    dXSARGS;
    if (items < 1)
        Vesk_croak_xs_usage(cv, "sv, ...");
    if (items > 1 && SvOK(ST(1)))
        Vesk_croak("panic_unimplemented");
    SV* const sv = ST(0);
    if (items > 2 && SvTRUE(ST(2))) {
        ST(0) = ext_target_iv((IV)S_utf8_to_bytes_lenient(sv));
        XSRETURN(1);
    }
    STRLEN len;
    U8* const s = (U8*)SvPV_force(sv, len);
    if (!Vesk_utf8_to_bytes(s, &len)) {
        ST(0) = ext_target_iv(0);
        XSRETURN(1);
    }
    SvCUR_set(sv, len);
    SvUTF8_off(sv);
    ST(0) = ext_target_iv((IV)len);
    XSRETURN(1);
}

XS(XS_Encode_is_utf8) {
    dXSARGS;
    if (items < 1 || items > 2)
        Vesk_croak_xs_usage(cv, "sv, check = 0");
    SV* sv = ST(0);
    const IV check = items > 1 ? SvIV(ST(1)) : 0;
    if (SvGMAGICAL(sv))
        sv = Vesk_sv_2mortal(Vesk_newSVsv(sv));
    bool ok = SvUTF8(sv);
    if (ok && check) {
        STRLEN len;
        const U8* const s = (const U8*)SvPV_nomg(sv, len);
        ok = Vesk_is_utf8_string(s, len);
    }
    ST(0) = ok ? &VK_sv_yes : &VK_sv_no;
    XSRETURN(1);
}

/* _utf8_on and _utf8_off: the previous flag as its bit value. */
static void S_set_utf8_flag(CV* cv, bool on) {
    dXSARGS;
    if (items != 1)
        Vesk_croak_xs_usage(cv, "sv");
    SV* const sv = ST(0);
    if (!SvPOK(sv))
        XSRETURN_UNDEF;
    SV* const was = Vesk_sv_2mortal(Vesk_newSViv((IV)SvUTF8(sv)));
    if (on)
        SvUTF8_on(sv);
    else
        SvUTF8_off(sv);
    ST(0) = was;
    XSRETURN(1);
}

XS(XS_Encode__utf8_on) { S_set_utf8_flag(cv, true); }
XS(XS_Encode__utf8_off) { S_set_utf8_flag(cv, false); }

/* ---- Constants -------------------------------------------------------- */

#define ENCODE_CONSTANTS(X)                                              \
    X(DIE_ON_ERR) X(WARN_ON_ERR) X(LEAVE_SRC) X(RETURN_ON_ERR) X(VESKQQ) \
    X(HTMLCREF) X(XMLCREF) X(STOP_AT_PARTIAL) X(FB_DEFAULT) X(FB_CROAK)  \
    X(FB_QUIET) X(FB_WARN) X(FB_VESKQQ) X(FB_HTMLCREF) X(FB_XMLCREF)

#define ENCODE_CONSTANT_XS(name)                   \
    XS(XS_Encode_##name) {                         \
        dXSARGS;                                   \
        if (items != 0)                            \
            Vesk_croak_xs_usage(cv, "");           \
        ST(0) = ext_target_iv(ENCODE_##name);      \
        XSRETURN(1);                               \
    }
ENCODE_CONSTANTS(ENCODE_CONSTANT_XS)
#undef ENCODE_CONSTANT_XS

#define ENCODE_CONSTANT_ROW(name) {"Encode::" #name, XS_Encode_##name, ""},

static const xs_function S_functions[] = {
    {"Encode::utf8::decode_xs", XS_Encode__utf8_decode_xs, nullptr},
    {"Encode::utf8::encode_xs", XS_Encode__utf8_encode_xs, nullptr},
    {"Encode::XS::renew", XS_Encode__XS_renew, "$"},
    {"Encode::XS::renewed", XS_Encode__XS_renewed, "$"},
    {"Encode::XS::name", XS_Encode__XS_name, "$"},
    {"Encode::XS::cat_decode", XS_Encode__XS_cat_decode, "$$$$$;$"},
    {"Encode::XS::decode", XS_Encode__XS_decode, "$$;$"},
    {"Encode::XS::encode", XS_Encode__XS_encode, "$$;$"},
    {"Encode::XS::needs_lines", XS_Encode__XS_needs_lines, "$"},
    {"Encode::XS::veskio_ok", XS_Encode__XS_veskio_ok, "$"},
    {"Encode::XS::mime_name", XS_Encode__XS_mime_name, "$"},
    {"Encode::_bytes_to_utf8", XS_Encode__bytes_to_utf8, "$;@"},
    {"Encode::_utf8_to_bytes", XS_Encode__utf8_to_bytes, "$;@"},
    {"Encode::is_utf8", XS_Encode_is_utf8, "$;$"},
    {"Encode::_source_as_is", XS_Encode__source_as_is, "$$$$"},
    {"Encode::_utf8_on", XS_Encode__utf8_on, "$"},
    {"Encode::_utf8_off", XS_Encode__utf8_off, "$"},
    ENCODE_CONSTANTS(ENCODE_CONSTANT_ROW)
    {nullptr, nullptr, nullptr},
};
#undef ENCODE_CONSTANT_ROW

extern "C" VK_EXPORT void boot_Encode(CV* cv) {
    dXSARGS;
    Vesk_xs_version_bootcheck(ax, items, XS_VERSION);
    Vesk_xs_register(S_functions, SOURCE_FILE);
    for (const encoding_table* const* t = def_t_tables; *t; t++)
        Encode_XSEncoding(*t);
    Vesk_xs_boot_epilog(ax);
}
