/* Base64.cpp: the compiled half of MIME::Base64 and MIME::QuotedPrint.
 *
 * Four stateless functions from a byte string to a new byte string; the
 * codecs themselves are in mime_codec.cpp. The encoders downgrade a UTF-8
 * argument in place (a character above 0xFF dies), the decoders read its
 * bytes the same way; every result is a new mortal byte string. */
#include "extsupport.h"
#include "mime_codec.h"

static constexpr const char* XS_VERSION = "3.08";

/* A new mortal string value with room for `len` bytes and a NUL. */
static SV* S_new_result(STRLEN len) {
    SV* const sv = len ? Vesk_newSV(len) : Vesk_newSVpvn("", 0);
    SvPOK_only(sv);
    return Vesk_sv_2mortal(sv);
}

static void S_set_result_length(SV* sv, STRLEN len) {
    SvCUR_set(sv, len);
    SvPVX(sv)[len] = '\0';
}

/* The end-of-line argument: present and defined, else "\n". */
static const char* S_eol(I32 ax, I32 items, STRLEN* len) {
    if (items > 1 && SvOK(ST(1)))
        return SvPV(ST(1), *len);
    *len = 1;
    return "\n";
}

XS(XS_MIME__Base64_encode_base64) {
    dXSARGS;
    if (items < 1)
        Vesk_croak_xs_usage(cv, "sv, ...");
    (void)Vesk_sv_utf8_downgrade(ST(0), false);
    STRLEN n;
    const unsigned char* const in = (const unsigned char*)SvPV(ST(0), n);
    STRLEN eol_len;
    const char* const eol = S_eol(ax, items, &eol_len);
    const STRLEN len = mime_base64_encoded_length(n, eol_len);
    SV* const result = S_new_result(len);
    mime_base64_encode(in, n, eol, eol_len, SvPVX(result));
    S_set_result_length(result, len);
    ST(0) = result;
    XSRETURN(1);
}

XS(XS_MIME__Base64_decode_base64) {
    dXSARGS;
    if (items != 1)
        Vesk_croak_xs_usage(cv, "sv");
    STRLEN n;
    const unsigned char* const in = (const unsigned char*)Vesk_sv_2pvbyte(ST(0), &n);
    SV* const result = S_new_result(mime_base64_decode_room(n));
    unsigned warnings;
    const size_t len = mime_base64_decode(in, n, (unsigned char*)SvPVX(result), &warnings);
    S_set_result_length(result, len);
    if (VK_dowarn & G_WARN_ON) {
        if (warnings & MIME_WARN_PREMATURE_END)
            Vesk_warn("Premature end of base64 data");
        if (warnings & MIME_WARN_PREMATURE_PADDING)
            Vesk_warn("Premature padding of base64 data");
    }
    ST(0) = result;
    XSRETURN(1);
}

/* The quoted-printable result grows towards its expected final size: the
 * output so far scaled by the input still to come. */
struct qp_result {
    SV*    sv;
    size_t input_len;
};

static void S_qp_grow(mime_sink* sink, size_t need, size_t consumed) {
    qp_result* const r = (qp_result*)sink->ctx;
    size_t want = need;
    if (sink->cap > 80 && consumed) {
        const size_t expected = (size_t)((double)sink->len * r->input_len / consumed);
        if (expected > want)
            want = expected;
    }
    if (want < sink->cap + sink->cap / 2)
        want = sink->cap + sink->cap / 2;
    SvCUR_set(r->sv, sink->len);
    sink->buf = Vesk_sv_grow(r->sv, want);
    sink->cap = SvLEN(r->sv);
}

XS(XS_MIME__QuotedPrint_encode_qp) {
    dXSARGS;
    if (items < 1)
        Vesk_croak_xs_usage(cv, "sv, ...");
    (void)Vesk_sv_utf8_downgrade(ST(0), false);
    STRLEN n;
    const unsigned char* const in = (const unsigned char*)SvPV(ST(0), n);
    STRLEN eol_len;
    const char* const eol = S_eol(ax, items, &eol_len);
    const bool binary = items > 2 && SvTRUE(ST(2));
    SV* const result = S_new_result(n + 1);
    qp_result r = {result, n};
    mime_sink sink = {SvPVX(result), 0, SvLEN(result), S_qp_grow, &r};
    mime_qp_encode(in, n, eol, eol_len, binary, &sink);
    S_set_result_length(result, sink.len);
    ST(0) = result;
    XSRETURN(1);
}

XS(XS_MIME__QuotedPrint_decode_qp) {
    dXSARGS;
    if (items != 1)
        Vesk_croak_xs_usage(cv, "sv");
    STRLEN n;
    const unsigned char* const in = (const unsigned char*)Vesk_sv_2pvbyte(ST(0), &n);
    SV* const result = S_new_result(n ? n : 1);
    S_set_result_length(result, mime_qp_decode(in, n, (unsigned char*)SvPVX(result)));
    ST(0) = result;
    XSRETURN(1);
}

static const xs_function S_functions[] = {
    {"MIME::Base64::encode_base64", XS_MIME__Base64_encode_base64, "$;$"},
    {"MIME::Base64::decode_base64", XS_MIME__Base64_decode_base64, "$"},
    {"MIME::QuotedPrint::encode_qp", XS_MIME__QuotedPrint_encode_qp, "$;$$"},
    {"MIME::QuotedPrint::decode_qp", XS_MIME__QuotedPrint_decode_qp, "$"},
    {nullptr, nullptr, nullptr},
};

extern "C" VK_EXPORT void boot_MIME__Base64(CV* cv) {
    dXSARGS;
    Vesk_xs_version_bootcheck(ax, items, XS_VERSION);
    Vesk_xs_register(S_functions, "Base64");
    Vesk_xs_boot_epilog(ax);
}
