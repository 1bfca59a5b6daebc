/* SHA.cpp: the compiled half of Digest::SHA over the engine of
 * sha_engine.cpp: state handles, one-call digests and HMACs, and the
 * functions the script half's objects call.
 *
 * A state handle is a reference, blessed into "SHAPtr", to an integer
 * holding a state's address; an object is a reference to a scalar holding
 * a handle. A handle counts only while the frame knows its state for a
 * live one (from shaopen, shadup or a load until shaclose), so a closed
 * handle, a copy of a handle's integer or an integer a script made up is
 * refused with the type message instead of being followed. */
#include "extsupport.h"
#include "sha_engine.h"

static constexpr const char* XS_VERSION = "5.47";
// This name is passed to ext_new_object, tested in S_self_state and used again in ext_find_record
// and ext_take_record, so all of them have to agree on it.
static constexpr const char* HANDLE_CLASS = "SHAPtr";
static constexpr const char* OBJECT_CLASS = "Digest::SHA";

/* The algorithm of each alias index of the one-call functions; the output
 * form is the index mod 3. */
static const int ix2alg[15] = {1, 1, 1, 224, 224, 224, 256, 256, 256,
                               384, 384, 384, 512, 512, 512};
// The values double as alias indexes: ix % 3 in the one-call functions and the plain index in
// XS_Digest__SHA_digest. The rows of S_functions therefore keep the order binary, hex, base64
// within each algorithm.
enum { F_BIN = 0, F_HEX = 1, F_B64 = 2 };

// Takes the handle itself, one reference level less than S_self_state. The function name and "s"
// are passed along to identify the call and the argument.
static sha_state* S_handle_state(SV* s, const char* func) {
    return (sha_state*)ext_object_record(s, func, "s", HANDLE_CLASS);
}

/* The state behind an object: a reference to a scalar holding a live
 * handle. */
static sha_state* S_self_state(SV* self, const char* func) {
    // Two levels are followed: self must be a reference, and the scalar it points to must itself
    // be a reference of the handle class. SvRV is applied after SvROK has succeeded, so a plain
    // number or string as self drops to the croak below.
    if (SvROK(self)) {
        SV* const handle = SvRV(self);
        if (SvROK(handle) && Vesk_sv_derived_from(handle, HANDLE_CLASS)) {
            sha_state* const state = (sha_state*)ext_find_record(handle, HANDLE_CLASS);
            if (state)
                return state;
        }
    }
    // Each failed check above falls through to this point. The croak leaves the function by a
    // non-local exit, which is why no return value follows.
    Vesk_croak("%s: %s is not of type %s", func, "self", OBJECT_CLASS);
}

static SV* S_new_handle(sha_state* state) {
    return ext_new_object(HANDLE_CLASS, state, HANDLE_CLASS);
}

// The engine counts in bits, so the byte length is widened to UV before it is multiplied by 8. An
// empty string gives a count of 0, which shawrite returns from without touching the state.
static void S_write_bytes(sha_state* state, SV* sv) {
    STRLEN len;
    const char* const p = SvPV(sv, len);
    shawrite((const unsigned char*)p, (UV)len * 8, state);
}

/* A finished state's digest in an output form, as a new mortal. */
static SV* S_digest_sv(sha_state* state, int form) {
    // A binary digest may contain zero bytes, so its length comes from shadsize. The hex and
    // base64 forms end in a NUL written by the engine and are passed with length 0. All three
    // pointers lead into the state, so the scalar has to be made before the state is rewound or
    // closed.
    switch (form) {
    case F_BIN:
        return Vesk_newSVpvn_flags((const char*)shadigest(state), (STRLEN)shadsize(state),
                                   SVs_TEMP);
    case F_HEX:
        return Vesk_sv_2mortal(Vesk_newSVpv(shahex(state), 0));
    default:
        return Vesk_sv_2mortal(Vesk_newSVpv(shabase64(state), 0));
    }
}

/* A file argument: undef is the empty name, the standard handles. */
static const char* S_file_name(SV* sv) {
    return SvOK(sv) ? SvPV_nolen(sv) : "";
}

// ST(0) is both the argument and the result slot; the algorithm number is read from it before the
// handle replaces it. For a number without a row in ALGS, shaopen returns null and that null is
// what S_new_handle receives.
XS(XS_Digest__SHA_shaopen) {
    dXSARGS;
    if (items != 1)
        Vesk_croak_xs_usage(cv, "alg");
    ST(0) = S_new_handle(shaopen((int)SvIV(ST(0))));
    XSRETURN(1);
}

// Drops whatever has been written and starts a new message with the same algorithm. The handle
// stays valid because the state keeps its address.
XS(XS_Digest__SHA_sharewind) {
    dXSARGS;
    if (items != 1)
        Vesk_croak_xs_usage(cv, "s");
    sharewind(S_handle_state(ST(0), "Digest::SHA::sharewind"));
    XSRETURN_EMPTY;
}

// Adds a string of bits and returns how many were taken. With "abc" and a count of 100, the limit
// is 3 * 8 = 24, so 24 bits are hashed and 24 is returned; a count of 5 would take the top five
// bits of the first byte.
XS(XS_Digest__SHA_shawrite) {
    dXSARGS;
    if (items != 3)
        Vesk_croak_xs_usage(cv, "bitstr, bitcnt, s");
    STRLEN len;
    const unsigned char* const bitstr = (const unsigned char*)SvPV(ST(0), len);
    UV bitcnt = SvUV(ST(1));
    sha_state* const state = S_handle_state(ST(2), "Digest::SHA::shawrite");
    /* Never read past the string: a count beyond its bits takes them all. */
    if (bitcnt > (UV)len * 8)
        bitcnt = (UV)len * 8;
    dXSTARG;
    Vesk_sv_setuv_mg(TARG, shawrite(bitstr, bitcnt, state));
    ST(0) = TARG;
    XSRETURN(1);
}

// The new handle owns a separate state, so writing to, finishing or closing one of the two leaves
// the other as it was.
XS(XS_Digest__SHA_shadup) {
    dXSARGS;
    if (items != 1)
        Vesk_croak_xs_usage(cv, "s");
    ST(0) = S_new_handle(shadup(S_handle_state(ST(0), "Digest::SHA::shadup")));
    XSRETURN(1);
}

// Adapts the stream to the reader's callback type. S_fgetstr takes a negative result as the end of
// the text.
static int S_io_getc(void* ctx) {
    return VeskIO_getc((VeskIO*)ctx);
}

static void S_io_put(void* ctx, const char* text, size_t len) {
    (void)Vesk_VeskIO_write((VeskIO*)ctx, text, len);
}

// Returns null both when the file cannot be opened and when sha_load_text rejects its text.
// Standard input is shared with the rest of the process, so it is read but not closed here.
sha_state* shaload(const char* file) {
    const bool standard = !file || !*file;
    VeskIO* const f = standard ? Vesk_VeskIO_stdin() : VeskIO_open(file, "r");
    if (!f)
        return nullptr;
    sha_state* const state = sha_load_text(S_io_getc, f);
    if (!standard)
        (void)Vesk_VeskIO_close(f);
    return state;
}

// Returns 0 when the file cannot be opened and 1 otherwise. As in shaload, a null or empty name
// selects the standard stream, which stays open afterwards.
int shadump(const char* file, sha_state* s) {
    const bool standard = !file || !*file;
    VeskIO* const f = standard ? Vesk_VeskIO_stdout() : VeskIO_open(file, "w");
    if (!f)
        return 0;
    sha_dump_text(s, S_io_put, f);
    if (!standard)
        (void)Vesk_VeskIO_close(f);
    return 1;
}

XS(XS_Digest__SHA_shaload) {
    dXSARGS;
    if (items != 1)
        Vesk_croak_xs_usage(cv, "file");
    ST(0) = S_new_handle(shaload(S_file_name(ST(0))));
    XSRETURN(1);
}

XS(XS_Digest__SHA_shadump) {
    dXSARGS;
    if (items != 2)
        Vesk_croak_xs_usage(cv, "file, s");
    const char* const file = S_file_name(ST(0));
    sha_state* const state = S_handle_state(ST(1), "Digest::SHA::shadump");
    dXSTARG;
    Vesk_sv_setiv_mg(TARG, shadump(file, state));
    ST(0) = TARG;
    XSRETURN(1);
}

XS(XS_Digest__SHA_shaclose) {
    dXSARGS;
    if (items != 1)
        Vesk_croak_xs_usage(cv, "s");
    // The pointer is fetched while the record still exists, because ext_take_record gives up the
    // entry through which the handle is resolved.
    sha_state* const state = S_handle_state(ST(0), "Digest::SHA::shaclose");
    /* A state a running call on it still uses stays open. */
    const int result = ext_take_record(ST(0), HANDLE_CLASS) ? shaclose(state) : 0;
    dXSTARG;
    Vesk_sv_setiv_mg(TARG, result);
    ST(0) = TARG;
    XSRETURN(1);
}

/* The state text in a string, for getstate and putstate. */
static void S_string_put(void* ctx, const char* text, size_t len) {
    Vesk_sv_catpvn_flags((SV*)ctx, text, len, 0);
}

// A read position over bytes owned by someone else: p moves up to end and nothing is copied, so
// the string must outlive the reading.
struct string_source {
    const char* p;
    const char* end;
};

// The cast to unsigned char keeps a byte such as 0xff at 255; as a negative char it would be
// mistaken for the -1 that marks the end.
static int S_string_getc(void* ctx) {
    string_source* const src = (string_source*)ctx;
    return src->p < src->end ? (unsigned char)*src->p++ : -1;
}

XS(XS_Digest__SHA__getstate) {
    dXSARGS;
    if (items != 1)
        Vesk_croak_xs_usage(cv, "s");
    sha_state* const state = S_handle_state(ST(0), "Digest::SHA::_getstate");
    // The scalar is mortal from the start and collects the text piece by piece, as sha_dump_text
    // calls S_string_put for each fragment. The state can go on being written to afterwards.
    SV* const text = Vesk_sv_2mortal(Vesk_newSVpvn("", 0));
    sha_dump_text(state, S_string_put, text);
    ST(0) = text;
    XSRETURN(1);
}

XS(XS_Digest__SHA__putstate) {
    dXSARGS;
    if (items != 1)
        Vesk_croak_xs_usage(cv, "text");
    STRLEN len;
    const char* const text = SvPV(ST(0), len);
    // The source points into the argument's own buffer. The whole text is parsed before ST(0) is
    // overwritten with the new handle, so the buffer is still in place while it is read.
    string_source src = {text, text + len};
    ST(0) = S_new_handle(sha_load_text(S_string_getc, &src));
    XSRETURN(1);
}

// Serves fifteen script functions through the alias index. For sha256_hex the index is 7:
// ix2alg[7] gives 256 and 7 % 3 gives 1, which is F_HEX. The arguments are hashed one after
// another as a single message, so ("ab", "c") gives the digest of "abc".
XS(XS_Digest__SHA_sha1) {
    dXSARGS;
    const I32 ix = ext_alias_index(cv);
    // Needs no null test, since every entry of ix2alg has a row in the engine's ALGS table.
    sha_state* const state = shaopen(ix2alg[ix]);
    for (I32 i = 0; i < items; i++)
        S_write_bytes(state, ST(i));
    shafinish(state);
    // A call without arguments has no stack slot to reuse, so room for the result is made first.
    // ST(0) is stored after the loop because until then it still holds the first argument.
    XS_EXTEND(1);
    ST(0) = S_digest_sv(state, ix % 3);
    shaclose(state);
    XSRETURN(1);
}

XS(XS_Digest__SHA_hmac_sha1) {
    dXSARGS;
    const I32 ix = ext_alias_index(cv);
    STRLEN keylen = 0;
    // The key is the last argument and the ones before it are the message. Without arguments both
    // are empty, and items - 1 is then -1, so the loop below does not run.
    const char* const key = items ? SvPV(ST(items - 1), keylen) : "";
    hmac_state* const h = hmacopen(ix2alg[ix], (const unsigned char*)key, keylen);
    XS_EXTEND(1);
    if (!h)
        XSRETURN_UNDEF;
    for (I32 i = 0; i < items - 1; i++) {
        STRLEN len;
        const char* const p = SvPV(ST(i), len);
        hmacwrite((const unsigned char*)p, (UV)len * 8, h);
    }
    hmacfinish(h);
    // hmacfinish has fed the inner digest to the outer state, so osha holds the finished HMAC. It
    // has to be read before hmacclose frees it.
    ST(0) = S_digest_sv(h->osha, ix % 3);
    hmacclose(h);
    XSRETURN(1);
}

XS(XS_Digest__SHA_hashsize) {
    dXSARGS;
    if (items != 1)
        Vesk_croak_xs_usage(cv, "self");
    const int bits = shadsize(S_self_state(ST(0), "Digest::SHA::hashsize")) * 8;
    dXSTARG;
    // Alias 1 is algorithm, which names SHA-1 by 1 and not by its size: 20 bytes give 160 bits,
    // reported as 160 by hashsize and as 1 by algorithm. For the other algorithms the two answers
    // are equal.
    Vesk_sv_setiv_mg(TARG, ext_alias_index(cv) == 1 && bits == 160 ? 1 : bits);
    ST(0) = TARG;
    XSRETURN(1);
}

XS(XS_Digest__SHA_add) {
    dXSARGS;
    if (items < 1)
        Vesk_croak_xs_usage(cv, "self, ...");
    sha_state* const state = S_self_state(ST(0), "Digest::SHA::add");
    for (I32 i = 1; i < items; i++)
        S_write_bytes(state, ST(i));
    // ST(0) still holds self, so the object is returned and calls can be chained.
    XSRETURN(1);
}

XS(XS_Digest__SHA_digest) {
    dXSARGS;
    if (items != 1)
        Vesk_croak_xs_usage(cv, "self");
    sha_state* const state = S_self_state(ST(0), "Digest::SHA::digest");
    // The order matters: shafinish pads and hashes the last block, S_digest_sv reads the result,
    // and sharewind then wipes it and readies the object for a new message. A second digest call
    // therefore gives the digest of the empty message.
    shafinish(state);
    ST(0) = S_digest_sv(state, ext_alias_index(cv));
    sharewind(state);
    XSRETURN(1);
}

// Each row gives the script name, the function, its prototype and the alias index the function
// reads back. For the one-call digests and HMACs the index must match ix2alg and ix % 3, so a new
// algorithm needs three rows in order and three more entries in ix2alg. The row of nulls ends the
// table.
static const xs_alias S_functions[] = {
    {"Digest::SHA::shaopen", XS_Digest__SHA_shaopen, "$", 0},
    {"Digest::SHA::sharewind", XS_Digest__SHA_sharewind, "$", 0},
    {"Digest::SHA::shawrite", XS_Digest__SHA_shawrite, "$$$", 0},
    {"Digest::SHA::shadup", XS_Digest__SHA_shadup, "$", 0},
    {"Digest::SHA::shaload", XS_Digest__SHA_shaload, "$", 0},
    {"Digest::SHA::shadump", XS_Digest__SHA_shadump, "$$", 0},
    {"Digest::SHA::shaclose", XS_Digest__SHA_shaclose, "$", 0},
    {"Digest::SHA::sha1", XS_Digest__SHA_sha1, ";@", 0},
    {"Digest::SHA::sha1_hex", XS_Digest__SHA_sha1, ";@", 1},
    {"Digest::SHA::sha1_base64", XS_Digest__SHA_sha1, ";@", 2},
    {"Digest::SHA::sha224", XS_Digest__SHA_sha1, ";@", 3},
    {"Digest::SHA::sha224_hex", XS_Digest__SHA_sha1, ";@", 4},
    {"Digest::SHA::sha224_base64", XS_Digest__SHA_sha1, ";@", 5},
    {"Digest::SHA::sha256", XS_Digest__SHA_sha1, ";@", 6},
    {"Digest::SHA::sha256_hex", XS_Digest__SHA_sha1, ";@", 7},
    {"Digest::SHA::sha256_base64", XS_Digest__SHA_sha1, ";@", 8},
    {"Digest::SHA::sha384", XS_Digest__SHA_sha1, ";@", 9},
    {"Digest::SHA::sha384_hex", XS_Digest__SHA_sha1, ";@", 10},
    {"Digest::SHA::sha384_base64", XS_Digest__SHA_sha1, ";@", 11},
    {"Digest::SHA::sha512", XS_Digest__SHA_sha1, ";@", 12},
    {"Digest::SHA::sha512_hex", XS_Digest__SHA_sha1, ";@", 13},
    {"Digest::SHA::sha512_base64", XS_Digest__SHA_sha1, ";@", 14},
    {"Digest::SHA::hmac_sha1", XS_Digest__SHA_hmac_sha1, ";@", 0},
    {"Digest::SHA::hmac_sha1_hex", XS_Digest__SHA_hmac_sha1, ";@", 1},
    {"Digest::SHA::hmac_sha1_base64", XS_Digest__SHA_hmac_sha1, ";@", 2},
    {"Digest::SHA::hmac_sha224", XS_Digest__SHA_hmac_sha1, ";@", 3},
    {"Digest::SHA::hmac_sha224_hex", XS_Digest__SHA_hmac_sha1, ";@", 4},
    {"Digest::SHA::hmac_sha224_base64", XS_Digest__SHA_hmac_sha1, ";@", 5},
    {"Digest::SHA::hmac_sha256", XS_Digest__SHA_hmac_sha1, ";@", 6},
    {"Digest::SHA::hmac_sha256_hex", XS_Digest__SHA_hmac_sha1, ";@", 7},
    {"Digest::SHA::hmac_sha256_base64", XS_Digest__SHA_hmac_sha1, ";@", 8},
    {"Digest::SHA::hmac_sha384", XS_Digest__SHA_hmac_sha1, ";@", 9},
    {"Digest::SHA::hmac_sha384_hex", XS_Digest__SHA_hmac_sha1, ";@", 10},
    {"Digest::SHA::hmac_sha384_base64", XS_Digest__SHA_hmac_sha1, ";@", 11},
    {"Digest::SHA::hmac_sha512", XS_Digest__SHA_hmac_sha1, ";@", 12},
    {"Digest::SHA::hmac_sha512_hex", XS_Digest__SHA_hmac_sha1, ";@", 13},
    {"Digest::SHA::hmac_sha512_base64", XS_Digest__SHA_hmac_sha1, ";@", 14},
    {"Digest::SHA::hashsize", XS_Digest__SHA_hashsize, "$", 0},
    {"Digest::SHA::algorithm", XS_Digest__SHA_hashsize, "$", 1},
    {"Digest::SHA::add", XS_Digest__SHA_add, "$;@", 0},
    {"Digest::SHA::digest", XS_Digest__SHA_digest, "$", F_BIN},
    {"Digest::SHA::Hexdigest", XS_Digest__SHA_digest, "$", F_HEX},
    {"Digest::SHA::B64digest", XS_Digest__SHA_digest, "$", F_B64},
    /* The saved-state text as a string, behind getstate and putstate. */
    {"Digest::SHA::_getstate", XS_Digest__SHA__getstate, "$", 0},
    {"Digest::SHA::_putstate", XS_Digest__SHA__putstate, "$", 0},
    {nullptr, nullptr, nullptr, 0},
};

// The version check comes before registration, so the script functions are registered after
// XS_VERSION has been checked.
extern "C" VK_EXPORT void boot_Digest__SHA(CV* cv) {
    dXSARGS;
    Vesk_xs_version_bootcheck(ax, items, XS_VERSION);
    ext_register_aliases(S_functions, "SHA");
    Vesk_xs_boot_epilog(ax);
}
