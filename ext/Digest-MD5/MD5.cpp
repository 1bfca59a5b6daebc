/* MD5.cpp: the compiled half of Digest::MD5: one-call digests and digest
 * objects over the engine of md5_engine.cpp.
 *
 * An object is a blessed reference to a read-only integer holding the
 * address of its md5_ctx. An argument is taken for an object only when
 * the frame knows it for a live context this library made (whatever
 * class it is blessed into) and the context carries the signature;
 * anything else dies with "Not a reference to a Digest::MD5 object", so
 * no address a script made up is ever read. */
#include "extsupport.h"
#include "md5_engine.h"

static constexpr const char* XS_VERSION = "2.39";
static constexpr const char* PACKAGE = "Digest::MD5";
/* addfile's read size: one stack buffer of whole blocks. */
static constexpr size_t ADDFILE_CHUNK = 4096;

/* The output forms, by alias index. */
enum { F_BIN = 0, F_HEX = 1, F_B64 = 2 };

static md5_ctx* S_get_md5_ctx(SV* sv) {
    md5_ctx* const ctx = (md5_ctx*)ext_find_record(sv, PACKAGE);
    if (!ctx || ctx->signature != MD5_SIGNATURE)
        Vesk_croak("Not a reference to a Digest::MD5 object");
    return ctx;
}

/* A new object of the class around a new context (its words unset). */
static SV* S_new_object(const char* klass, md5_ctx** out) {
    md5_ctx* const ctx = (md5_ctx*)Vesk_safesysmalloc(sizeof(md5_ctx));
    ctx->signature = MD5_SIGNATURE;
    SV* const obj = ext_new_object(klass, ctx, PACKAGE);
    SvREADONLY_on(SvRV(obj));
    *out = ctx;
    return obj;
}

static SV* S_digest_sv(const unsigned char* d, int form) {
    static const char hex[] = "0123456789abcdef";
    static const char b64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    char buf[2 * MD5_DIGEST_BYTES];
    size_t len = 0;
    switch (form) {
    case F_BIN:
        return Vesk_newSVpvn_flags((const char*)d, MD5_DIGEST_BYTES, SVs_TEMP);
    case F_HEX:
        for (size_t i = 0; i < MD5_DIGEST_BYTES; i++) {
            buf[len++] = hex[d[i] >> 4];
            buf[len++] = hex[d[i] & 15];
        }
        break;
    default:
        /* Five groups of three bytes, then the last byte alone; no padding. */
        for (size_t i = 0; i < 15; i += 3) {
            const unsigned w = (unsigned)d[i] << 16 | (unsigned)d[i + 1] << 8 | d[i + 2];
            buf[len++] = b64[w >> 18];
            buf[len++] = b64[(w >> 12) & 63];
            buf[len++] = b64[(w >> 6) & 63];
            buf[len++] = b64[w & 63];
        }
        buf[len++] = b64[d[15] >> 2];
        buf[len++] = b64[(d[15] & 3) << 4];
        break;
    }
    return Vesk_newSVpvn_flags(buf, len, SVs_TEMP);
}

static void S_add_bytes(md5_ctx* ctx, SV* sv) {
    STRLEN len;
    const char* const p = Vesk_sv_2pvbyte(sv, &len);
    MD5Update(ctx, (const unsigned char*)p, len);
}

XS(XS_Digest__MD5_new) {
    dXSARGS;
    if (items != 1)
        Vesk_croak_xs_usage(cv, "xclass");
    SV* const xclass = ST(0);
    md5_ctx* ctx;
    if (SvROK(xclass)) {
        ctx = S_get_md5_ctx(xclass);
    } else {
        const char* const klass = SvPV_nolen(xclass);
        ST(0) = S_new_object(klass, &ctx);
    }
    MD5Init(ctx);
    XSRETURN(1);
}

XS(XS_Digest__MD5_clone) {
    dXSARGS;
    if (items != 1)
        Vesk_croak_xs_usage(cv, "self");
    md5_ctx* const from = S_get_md5_ctx(ST(0));
    const char* const klass = Vesk_sv_reftype(SvRV(ST(0)), 1);
    md5_ctx* to;
    ST(0) = S_new_object(klass, &to);
    *to = *from;
    XSRETURN(1);
}

XS(XS_Digest__MD5_DESTROY) {
    dXSARGS;
    if (items != 1)
        Vesk_croak_xs_usage(cv, "context");
    md5_ctx* const ctx = (md5_ctx*)ext_take_record(ST(0), PACKAGE);
    if (ctx)
        Vesk_safesysfree(ctx);
    else if (!ext_find_record(ST(0), PACKAGE))   /* not one in use by a method */
        Vesk_croak("Not a reference to a Digest::MD5 object");
    XSRETURN_EMPTY;
}

XS(XS_Digest__MD5_add) {
    dXSARGS;
    if (items < 1)
        Vesk_croak_xs_usage(cv, "self, ...");
    md5_ctx* const ctx = S_get_md5_ctx(ST(0));
    for (I32 i = 1; i < items; i++)
        S_add_bytes(ctx, ST(i));
    XSRETURN(1);
}

XS(XS_Digest__MD5_addfile) {
    dXSARGS;
    if (items != 2)
        Vesk_croak_xs_usage(cv, "self, fh");
    IO* const io = Vesk_sv_2io(ST(1));
    md5_ctx* const ctx = S_get_md5_ctx(ST(0));
    VeskIO* const fh = IoIFP(io);
    if (!fh)
        Vesk_croak("No filehandle passed");
    unsigned char buffer[ADDFILE_CHUNK];
    const size_t fill = ctx->bytes_low & 0x3f;
    if (fill) {
        /* Complete the buffered block first, so every later read hashes as
         * whole blocks straight from the buffer. */
        const SSize_t n = Vesk_VeskIO_read(fh, buffer, 64 - fill);
        if (n > 0) {
            MD5Update(ctx, buffer, (size_t)n);
        } else {
            if (Vesk_VeskIO_error(fh))
                Vesk_croak("Reading from filehandle failed");
            XSRETURN(1);
        }
    }
    SSize_t n;
    while ((n = Vesk_VeskIO_read(fh, buffer, sizeof buffer)) > 0)
        MD5Update(ctx, buffer, (size_t)n);
    if (Vesk_VeskIO_error(fh))
        Vesk_croak("Reading from filehandle failed");
    XSRETURN(1);
}

XS(XS_Digest__MD5_digest) {
    dXSARGS;
    if (items != 1)
        Vesk_croak_xs_usage(cv, "context");
    md5_ctx* const ctx = S_get_md5_ctx(ST(0));
    unsigned char d[MD5_DIGEST_BYTES];
    MD5Final(d, ctx);
    MD5Init(ctx);
    ST(0) = S_digest_sv(d, ext_alias_index(cv));
    XSRETURN(1);
}

/* The warning of a one-call function that looks called as a method. */
static const char* S_method_call_sign(I32 ax, I32 items) {
    if (items == 1) {
        if (SvROK(ST(0)))
            return Vesk_sv_isa(ST(0), PACKAGE) ? "probably called as method"
                                                : "called with reference argument";
        return nullptr;
    }
    if (items > 1) {
        STRLEN len;
        const char* const first = Vesk_sv_2pvbyte(ST(0), &len);
        if (len == 11 && memcmp(first, PACKAGE, 11) == 0)
            return "probably called as class method";
        if (Vesk_sv_isa(ST(0), PACKAGE))
            return "probably called as method";
    }
    return nullptr;
}

XS(XS_Digest__MD5_md5) {
    dXSARGS;
    static const char* const names[] = {"md5", "md5_hex", "md5_base64"};
    const I32 ix = ext_alias_index(cv);
    md5_ctx ctx;
    MD5Init(&ctx);
    if (VK_dowarn & G_WARN_ON) {
        if (const char* const sign = S_method_call_sign(ax, items))
            Vesk_warn("&Digest::MD5::%s function %s", names[ix], sign);
    }
    for (I32 i = 0; i < items; i++)
        S_add_bytes(&ctx, ST(i));
    unsigned char d[MD5_DIGEST_BYTES];
    MD5Final(d, &ctx);
    XS_EXTEND(1);
    ST(0) = S_digest_sv(d, ix);
    XSRETURN(1);
}

static const xs_alias S_functions[] = {
    {"Digest::MD5::new", XS_Digest__MD5_new, nullptr, 0},
    {"Digest::MD5::clone", XS_Digest__MD5_clone, nullptr, 0},
    {"Digest::MD5::DESTROY", XS_Digest__MD5_DESTROY, nullptr, 0},
    {"Digest::MD5::add", XS_Digest__MD5_add, nullptr, 0},
    {"Digest::MD5::addfile", XS_Digest__MD5_addfile, nullptr, 0},
    {"Digest::MD5::digest", XS_Digest__MD5_digest, nullptr, F_BIN},
    {"Digest::MD5::hexdigest", XS_Digest__MD5_digest, nullptr, F_HEX},
    {"Digest::MD5::b64digest", XS_Digest__MD5_digest, nullptr, F_B64},
    {"Digest::MD5::md5", XS_Digest__MD5_md5, nullptr, F_BIN},
    {"Digest::MD5::md5_hex", XS_Digest__MD5_md5, nullptr, F_HEX},
    {"Digest::MD5::md5_base64", XS_Digest__MD5_md5, nullptr, F_B64},
    {nullptr, nullptr, nullptr, 0},
};

extern "C" VK_EXPORT void boot_Digest__MD5(CV* cv) {
    dXSARGS;
    Vesk_xs_version_bootcheck(ax, items, XS_VERSION);
    ext_register_aliases(S_functions, "MD5");
    Vesk_xs_boot_epilog(ax);
}
