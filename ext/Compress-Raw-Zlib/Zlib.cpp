/* Zlib.cpp: the compiled half of Compress::Raw::Zlib: deflate, inflate
 * and inflate-scan streams over the system's zlib, the checksums and the
 * constants.
 *
 * Each stream object owns one zlib_stream_rec. The library reads the
 * caller's input buffer in place and writes into the caller's output
 * buffer, which grows by doubling steps from the stream's bufsize
 * (extbuffer.h). Library failures are never errors: every main operation
 * returns its status as a dual value (the code as a number, its message
 * as the string) and keeps it in `status`. */
#include <zlib.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "extbuffer.h"
#include "zlib_stream.h"
#include "Zlib_constants.h"

// Wraps zlib streams as objects of three classes that share one record type, and adds the checksum
// functions. An init function builds a record, and each operation fetches it by class, points zlib
// at the caller's buffers, loops, updates the counts and clears the pointers again. Inflating and
// scanning run their loops in zlib_inflate_loop and zlib_scan_loop; deflating loops here. A
// finished scan stream can seed a deflate stream that carries on from its data, window and
// checksums. DESTROY ends the zlib stream before the record is freed.
static constexpr const char* XS_VERSION = "2.024";
static constexpr const char* DEFLATE_CLASS = "Compress::Raw::Zlib::deflateStream";
static constexpr const char* INFLATE_CLASS = "Compress::Raw::Zlib::inflateStream";
static constexpr const char* SCAN_CLASS = "Compress::Raw::Zlib::inflateScanStream";

/* The growth step of an output value, for the library loops. */
static unsigned char* S_grow_output(void* ctx, uInt* room) {
    return (unsigned char*)ext_output_grow((ext_output*)ctx, room);
}

/* Messages by code: row 2 - code. */
static const char my_z_errmsg[][32] = {
    "need dictionary", "stream end", "", "file error", "stream error",
    "data error", "insufficient memory", "buffer error", "incompatible version", "",
};

static const char* GetErrorString(int code) {
    // Z_ERRNO means a system call failed, so the text comes from errno; the table's "file error"
    // row is not reached through this function.
    if (code == Z_ERRNO)
        return strerror(errno);
    // Z_NEED_DICT is 2 and gives row 0, Z_DATA_ERROR is -3 and gives row 5, Z_VERSION_ERROR is -6
    // and gives row 8. Codes outside -7 to 2 would index past the table.
    return my_z_errmsg[2 - code];
}

static SV* S_status(int code) {
    return ext_dual_status(code, code == Z_OK ? "" : GetErrorString(code));
}

static zlib_stream_rec* InitStream() {
    return (zlib_stream_rec*)Vesk_safesyscalloc(1, sizeof(zlib_stream_rec));
}

// Used both for a new stream and after a successful reset, so it must leave alone what outlives a
// reset: level, strategy, windowBits, dictionary, dict_adler and the scan window. Callers that
// carry values over from another stream have to set them after this call.
static void PostInitStream(zlib_stream_rec* s, I32 flags, U64 bufsize, I32 windowBits) {
    // The size is narrowed to 32 bits on the way; values up to 2147483647 come through unchanged.
    s->bufsize = (U64)(I64)(I32)bufsize;
    s->status = Z_OK;
    s->uncompressedBytes = 0;
    s->compressedBytes = 0;
    s->flags = flags;
    // Negative windowBits is zlib's way of asking for raw deflate data without header or trailer.
    s->zip_mode = windowBits < 0;
    // Called with a null buffer, zlib's checksum functions return their starting values: 0 for
    // CRC-32 and 1 for Adler-32. Without its flag a checksum field is not touched.
    if (flags & FLAG_CRC32)
        s->crc32 = crc32(0L, Z_NULL, 0);
    if (flags & FLAG_ADLER32)
        s->adler32 = adler32(0L, Z_NULL, 0);
}

// Frees what the record owns but does not end the zlib stream, whose state would leak: a caller
// whose init succeeded must call deflateEnd or inflateEnd first. Dictionary and window are null
// where they were not set, as the record starts zeroed.
static void S_free_stream(zlib_stream_rec* s) {
    SvREFCNT_dec(s->dictionary);
    Vesk_safesysfree(s->window);
    Vesk_safesysfree(s);
}

/* Forgets the caller's buffers once an operation is done: they may move
 * or be freed before the next call, which sets them again (the dump would
 * otherwise read freed memory). */
static void S_release_buffers(zlib_stream_rec* s) {
    s->stream.next_in = Z_NULL;
    s->stream.avail_in = 0;
    s->stream.next_out = Z_NULL;
    s->stream.avail_out = 0;
}

static zlib_stream_rec* S_stream(SV* sv, const char* klass, const char* func) {
    return (zlib_stream_rec*)ext_object_record(sv, func, "s", klass);
}

/* Pushes the new object and, in list context, the creation status. */
static void S_return_object(I32 ax, const char* klass, zlib_stream_rec* s, int status) {
    ext_return_object(ax, ext_new_object(klass, s, klass), S_status(status));
}

/* ---------------------------------------------------------------------- */
/* Dump                                                                   */
/* ---------------------------------------------------------------------- */

static void DispStream(zlib_stream_rec* s, const char* message) {
    printf("DispStream 0x%p", (void*)s);
    if (message)
        printf("- %s \n", message);
    printf("\n");
    if (!s) {
        printf("    stream pointer is NULL\n");
        return;
    }
    printf("    stream           0x%p\n", (void*)&s->stream);
    printf("           zalloc    0x%p\n", (void*)s->stream.zalloc);
    printf("           zfree     0x%p\n", (void*)s->stream.zfree);
    printf("           opaque    0x%p\n", s->stream.opaque);
    printf("           msg       %s\n", s->stream.msg ? s->stream.msg : "");
    ext_disp_pointer("next_in   ", s->stream.next_in);
    ext_disp_pointer("next_out  ", s->stream.next_out);
    printf("           avail_in  %lu\n", (unsigned long)s->stream.avail_in);
    printf("           avail_out %lu\n", (unsigned long)s->stream.avail_out);
    printf("           total_in  %ld\n", (long)s->stream.total_in);
    printf("           total_out %ld\n", (long)s->stream.total_out);
    printf("           adler     %ld\n", (long)s->stream.adler);
    printf("    bufsize          %ld\n", (long)s->bufsize);
    printf("    dictionary       0x%p\n", (void*)s->dictionary);
    printf("    dict_adler       0x%ld\n", (long)s->dict_adler);
    printf("    zip_mode         %d\n", s->zip_mode);
    printf("    crc32            0x%x\n", (unsigned)s->crc32);
    printf("    adler32          0x%x\n", (unsigned)s->adler32);
    printf("    flags            0x%x\n", (unsigned)s->flags);
    static const struct { const char* label; I32 bit; } bits[] = {
        {"APPEND   ", FLAG_APPEND}, {"CRC32    ", FLAG_CRC32}, {"ADLER32  ", FLAG_ADLER32},
        {"CONSUME  ", FLAG_CONSUME_INPUT}, {"LIMIT    ", FLAG_LIMIT_OUTPUT},
    };
    for (const auto& b : bits)
        printf("           %s %s\n", b.label, (s->flags & b.bit) ? "Enabled" : "Disabled");
    printf("    window           0x%p\n", (void*)s->window);
    printf("\n");
}

/* DispStream of all three classes (alias index: the class). */
XS(XS_Compress__Raw__Zlib_DispStream) {
    dXSARGS;
    static const char* const classes[] = {DEFLATE_CLASS, INFLATE_CLASS, SCAN_CLASS};
    if (items < 1 || items > 2)
        Vesk_croak_xs_usage(cv, "s, message=NULL");
    char func[96];
    // The alias index picks both the class the object must have and the method name given with it.
    snprintf(func, sizeof func, "%s::DispStream", classes[ext_alias_index(cv)]);
    zlib_stream_rec* const s = S_stream(ST(0), classes[ext_alias_index(cv)], func);
    const char* message = nullptr;
    if (items > 1 && SvOK(ST(1)))
        message = Vesk_sv_2pvbyte(ST(1), nullptr);
    DispStream(s, message);
    XSRETURN_EMPTY;
}

/* DESTROY of all three classes. */
XS(XS_Compress__Raw__Zlib_DESTROY) {
    dXSARGS;
    static const char* const classes[] = {DEFLATE_CLASS, INFLATE_CLASS, SCAN_CLASS};
    if (items != 1)
        Vesk_croak_xs_usage(cv, "s");
    const I32 ix = ext_alias_index(cv);
    char func[96];
    snprintf(func, sizeof func, "%s::DESTROY", classes[ix]);
    zlib_stream_rec* const s = (zlib_stream_rec*)ext_destroy_record(ST(0), func, "s", classes[ix]);
    if (!s)
        XSRETURN_EMPTY;
    // Index 0 is the deflate class; inflate and scan streams were both started by inflateInit2 and
    // so end the same way.
    if (ix == 0)
        deflateEnd(&s->stream);
    else
        inflateEnd(&s->stream);
    S_free_stream(s);
    XSRETURN_EMPTY;
}

/* ---------------------------------------------------------------------- */
/* Accessors: one function, the class and field in the alias index        */
/* ---------------------------------------------------------------------- */

enum field {
    // The position in this list is the field part of the alias index, so the count must stay below
    // the stride of 32.
    FD_LEVEL, FD_STRATEGY, FD_BUFSIZE, FD_STATUS, FD_CRC32, FD_DICT_ADLER, FD_ADLER32,
    FD_COMPRESSED, FD_UNCOMPRESSED, FD_TOTAL_IN, FD_TOTAL_OUT, FD_MSG, FD_INFLATE_COUNT,
    FD_END_OFFSET, FD_LAST_BLOCK_OFFSET, FD_LAST_BUFFER_OFFSET, FD_DUAL_STATUS,
};
/* Alias index = class * ACCESSOR_CLASS_STRIDE + field. */
static constexpr I32 ACCESSOR_CLASS_STRIDE = 32;

XS(XS_Compress__Raw__Zlib_accessor) {
    dXSARGS;
    static const char* const classes[] = {DEFLATE_CLASS, INFLATE_CLASS, SCAN_CLASS};
    if (items != 1)
        Vesk_croak_xs_usage(cv, "s");
    const I32 ix = ext_alias_index(cv);
    // The scan class's status is registered as 2 * 32 + 16 = 80: 80 / 32 gives class 2, and 80 %
    // 32 gives 16, FD_DUAL_STATUS.
    const char* const klass = classes[ix / ACCESSOR_CLASS_STRIDE];
    const GV* const gv = CvGV(cv);
    char func[128];
    // One function serves many method names, so the name is taken from the glob of the function
    // called, or "?" if it has none.
    snprintf(func, sizeof func, "%s::%s", klass, gv ? GvNAME(gv) : "?");
    zlib_stream_rec* const s = S_stream(ST(0), klass, func);
    SV* result;
    switch ((field)(ix % ACCESSOR_CLASS_STRIDE)) {
    case FD_LEVEL: result = Vesk_newSViv(s->level); break;
    case FD_STRATEGY: result = Vesk_newSViv(s->strategy); break;
    case FD_BUFSIZE: result = Vesk_newSVuv(s->bufsize); break;
    case FD_STATUS: result = Vesk_newSViv(s->status); break;
    case FD_CRC32: result = Vesk_newSVuv(s->crc32); break;
    case FD_DICT_ADLER: result = Vesk_newSVuv(s->dict_adler); break;
    case FD_ADLER32: result = Vesk_newSVuv(s->adler32); break;
    case FD_COMPRESSED: result = Vesk_newSVuv(s->compressedBytes); break;
    case FD_UNCOMPRESSED: result = Vesk_newSVuv(s->uncompressedBytes); break;
    case FD_TOTAL_IN: result = Vesk_newSVuv(s->stream.total_in); break;
    case FD_TOTAL_OUT: result = Vesk_newSVuv(s->stream.total_out); break;
    // zlib sets msg only for some errors; without one the result is undef.
    case FD_MSG: result = s->stream.msg ? Vesk_newSVpv(s->stream.msg, 0) : Vesk_newSV(0); break;
    case FD_INFLATE_COUNT: result = Vesk_newSVuv(s->inflateCount); break;
    case FD_END_OFFSET: result = Vesk_newSVuv((UV)s->end_offset); break;
    case FD_LAST_BLOCK_OFFSET:
        // A block that starts inside a byte has that byte already counted, so the offset steps
        // back by one: 120 with last_block_bits 3 gives 119, while 120 with 0 stays 120.
        result = Vesk_newSVuv(s->last_block_offset - (s->last_block_bits ? 1 : 0));
        break;
    case FD_LAST_BUFFER_OFFSET: result = Vesk_newSVuv((UV)s->last_buffer_offset); break;
    default:
        // Only FD_DUAL_STATUS comes here. Scan streams register it as "status", so they give
        // number and message, while the other two classes return the bare code through FD_STATUS.
        ST(0) = S_status(s->status);
        XSRETURN(1);
    }
    ST(0) = Vesk_sv_2mortal(result);
    XSRETURN(1);
}

/* ---------------------------------------------------------------------- */
/* Deflate                                                                */
/* ---------------------------------------------------------------------- */

/* A deflate stream ready for deflate: the library set up, the dictionary
 * (bytes) handed over. Null and the failing status on failure. */
static zlib_stream_rec* S_deflate_stream(I32 level, I32 method, I32 windowBits, I32 memLevel,
                                         I32 strategy, const unsigned char* dict,
                                         size_t dict_len, int* status) {
    // The record comes zeroed, so zalloc, zfree and opaque are null and zlib uses its default
    // allocators. The settings are kept because a later parameter change or reset needs them
    // again.
    zlib_stream_rec* const s = InitStream();
    s->level = level;
    s->method = method;
    s->windowBits = windowBits;
    s->memLevel = memLevel;
    s->strategy = strategy;
    int err = deflateInit2(&s->stream, level, method, windowBits, memLevel, strategy);
    // Tells the two failures apart: after a failed init there is no zlib state to end, but after a
    // refused dictionary there is.
    const bool started = err == Z_OK;
    if (started && dict_len) {
        // zlib copies what it needs from the dictionary, so the caller's bytes need not outlive
        // the call. The adler value it leaves in the stream is saved as dict_adler before
        // compression changes it.
        err = deflateSetDictionary(&s->stream, dict, (uInt)dict_len);
        s->dict_adler = s->stream.adler;
    }
    *status = err;
    if (err != Z_OK) {
        if (started)
            deflateEnd(&s->stream);
        S_free_stream(s);
        return nullptr;
    }
    return s;
}

XS(XS_Compress__Raw__Zlib__deflateInit) {
    dXSARGS;
    if (items != 8)
        Vesk_croak_xs_usage(cv, "flags, level, method, windowBits, memLevel, strategy, bufsize, dictionary");
    const I32 flags = (I32)SvIV(ST(0));
    const I32 windowBits = (I32)SvIV(ST(3));
    const UV bufsize = SvUV(ST(6));
    SV* const dictionary = ST(7);
    const unsigned char* dict = nullptr;
    STRLEN dict_len = 0;
    // An undef or empty dictionary leaves dict_len at 0, which makes S_deflate_stream skip the
    // dictionary step. The wide-character check runs before any record exists, so dying here
    // leaves nothing to free.
    if (SvOK(dictionary) && SvCUR(dictionary)) {
        ext_bytes_or_croak(dictionary,
                           "Wide character in Compress::Raw::Zlib::Deflate::new dicrionary parameter");
        dict = (const unsigned char*)SvPV(dictionary, dict_len);
    }
    int status;
    zlib_stream_rec* const s = S_deflate_stream((I32)SvIV(ST(1)), (I32)SvIV(ST(2)), windowBits,
                                                (I32)SvIV(ST(4)), (I32)SvIV(ST(5)), dict,
                                                dict_len, &status);
    // On failure s is null and the object is still returned through S_return_object, with the code
    // that explains it.
    if (s)
        PostInitStream(s, flags, bufsize, windowBits);
    S_return_object(ax, DEFLATE_CLASS, s, status);
}

/* Delivers a byte a parameter change left, growing an output without room. */
static void S_deliver_held_byte(zlib_stream_rec* s, ext_output* out) {
    // The byte was written by _deflateParams, which has no output value of its own. It precedes
    // everything zlib will write next, so deflate and flush both call this after preparing the
    // output and before their first library call.
    if (!s->held_byte_valid)
        return;
    if (s->stream.avail_out == 0)
        s->stream.next_out = (Bytef*)ext_output_grow(out, &s->stream.avail_out);
    *s->stream.next_out++ = s->held_byte;
    s->stream.avail_out--;
    s->held_byte_valid = false;
}

XS(XS_Compress__Raw__Zlib__deflateStream_deflate) {
    dXSARGS;
    if (items != 3)
        Vesk_croak_xs_usage(cv, "s, buf, output");
    zlib_stream_rec* const s = S_stream(ST(0), DEFLATE_CLASS,
                                        "Compress::Raw::Zlib::deflateStream::deflate");
    SV* const buf = ext_deref(ST(1), "deflate");
    ext_bytes_or_croak(buf, "Wide character in Compress::Raw::Zlib::Deflate::deflate input parameter");
    /* The output is resolved first: its get-magic may change the input. */
    SV* const output = ext_deref_l(ST(2), "deflate");
    STRLEN origlen;
    const char* in = SvPV_nomg(buf, origlen);
    in = ext_input_apart(buf, output, in, origlen);
    s->stream.next_in = (Bytef*)in;
    s->stream.avail_in = (uInt)origlen;
    // The checksums cover the uncompressed data, so they are taken from the input here, before the
    // loop moves next_in.
    if (s->flags & FLAG_CRC32)
        s->crc32 = crc32((uLong)s->crc32, (const Bytef*)in, (uInt)origlen);
    if (s->flags & FLAG_ADLER32)
        s->adler32 = adler32((uLong)s->adler32, (const Bytef*)in, (uInt)origlen);
    ext_output out;
    s->stream.next_out = (Bytef*)ext_output_begin(&out, output, s->flags & FLAG_APPEND,
                                                  (STRLEN)s->bufsize, false, &s->stream.avail_out);
    S_deliver_held_byte(s, &out);
    int err = Z_OK;
    // Ends when zlib has taken all the input, not when all output is written: compressed data may
    // stay inside the library until flush. Empty input leaves err at Z_OK and still finishes the
    // output.
    while (s->stream.avail_in != 0) {
        if (s->stream.avail_out == 0)
            s->stream.next_out = (Bytef*)ext_output_grow(&out, &s->stream.avail_out);
        err = deflate(&s->stream, Z_NO_FLUSH);
        if (err != Z_OK)
            break;
    }
    // Counts all bytes added in this call, a held byte included, since delivering one also lowers
    // avail_out. With filled 50, region 4096, avail_out 4000 and start_length 50 that is 146 - 50
    // = 96.
    s->compressedBytes += out.filled + out.region - s->stream.avail_out - out.start_length;
    s->uncompressedBytes += origlen - s->stream.avail_in;
    s->status = err;
    if (err == Z_OK) {
        ext_output_finish(&out, s->stream.avail_out);
        SvSETMAGIC(output);
    }
    S_release_buffers(s);
    ST(0) = S_status(err);
    XSRETURN(1);
}

XS(XS_Compress__Raw__Zlib__deflateStream_flush) {
    dXSARGS;
    if (items < 2 || items > 3)
        Vesk_croak_xs_usage(cv, "s, output, f=Z_FINISH");
    zlib_stream_rec* const s = S_stream(ST(0), DEFLATE_CLASS,
                                        "Compress::Raw::Zlib::deflateStream::flush");
    // Without a third argument the stream is finished; a caller can pass another zlib flush mode
    // to go on compressing afterwards.
    const int f = items > 2 ? (int)SvIV(ST(2)) : Z_FINISH;
    s->stream.avail_in = 0;
    SV* const output = ext_deref_l(ST(1), "flush");
    ext_output out;
    s->stream.next_out = (Bytef*)ext_output_begin(&out, output, s->flags & FLAG_APPEND,
                                                  (STRLEN)s->bufsize, false, &s->stream.avail_out);
    S_deliver_held_byte(s, &out);
    int err;
    for (;;) {
        if (s->stream.avail_out == 0)
            s->stream.next_out = (Bytef*)ext_output_grow(&out, &s->stream.avail_out);
        err = deflate(&s->stream, f);
        // Room left over means zlib had nothing more to write. If a region of 4096 is filled
        // exactly, avail_out is 0 with Z_OK, more may be waiting, and the loop grows the output
        // and calls again with the same mode. Z_STREAM_END or an error stops it in either case.
        if (s->stream.avail_out != 0 || err != Z_OK)
            break;
    }
    // The end code is the success of Z_FINISH, so callers see Z_OK for each successful mode.
    if (err == Z_STREAM_END)
        err = Z_OK;
    s->status = err;
    s->compressedBytes += out.filled + out.region - s->stream.avail_out - out.start_length;
    if (err == Z_OK) {
        ext_output_finish(&out, s->stream.avail_out);
        SvSETMAGIC(output);
    }
    S_release_buffers(s);
    ST(0) = S_status(err);
    XSRETURN(1);
}

XS(XS_Compress__Raw__Zlib__deflateStream__deflateParams) {
    dXSARGS;
    if (items != 5)
        Vesk_croak_xs_usage(cv, "s, flags, level, strategy, bufsize");
    zlib_stream_rec* const s = S_stream(ST(0), DEFLATE_CLASS,
                                        "Compress::Raw::Zlib::deflateStream::_deflateParams");
    const I32 flags = (I32)SvIV(ST(1));
    // Bit 1 selects the level, 2 the strategy and 4 the buffer size, so 3 changes the first two
    // and keeps the size. Values not selected stay as recorded, and deflateParams below always
    // gets the complete pair.
    if (flags & 1)
        s->level = (I32)SvIV(ST(2));
    if (flags & 2)
        s->strategy = (I32)SvIV(ST(3));
    if (flags & 4)
        s->bufsize = SvUV(ST(4));
    s->stream.avail_in = 0;
    // Changing level or strategy can make zlib write out pending data, and this method takes no
    // output argument. One byte inside the record serves as the output, with no input offered.
    s->stream.next_out = &s->held_byte;
    s->stream.avail_out = 1;
    const int err = deflateParams(&s->stream, s->level, s->strategy);
    // The byte counts as held only if the change succeeded and the single place was used; the next
    // deflate or flush then delivers it first.
    s->held_byte_valid = err == Z_OK && s->stream.avail_out == 0;
    S_release_buffers(s);
    ST(0) = S_status(err);
    XSRETURN(1);
}

XS(XS_Compress__Raw__Zlib__deflateStream_deflateReset) {
    dXSARGS;
    if (items != 1)
        Vesk_croak_xs_usage(cv, "s");
    zlib_stream_rec* const s = S_stream(ST(0), DEFLATE_CLASS,
                                        "Compress::Raw::Zlib::deflateStream::deflateReset");
    const int err = deflateReset(&s->stream);
    // zlib keeps its allocation and settings over a reset, so only the record's counters, status
    // and enabled checksums start again, from the record's own flags and sizes. If the reset fails
    // they keep their old values.
    if (err == Z_OK)
        PostInitStream(s, s->flags, s->bufsize, s->windowBits);
    S_release_buffers(s);
    ST(0) = S_status(err);
    XSRETURN(1);
}

XS(XS_Compress__Raw__Zlib__deflateStream_deflateTune) {
    dXSARGS;
    if (items != 5)
        Vesk_croak_xs_usage(cv, "s, good_length, max_lazy, nice_length, max_chain");
    zlib_stream_rec* const s = S_stream(ST(0), DEFLATE_CLASS,
                                        "Compress::Raw::Zlib::deflateStream::deflateTune");
    const int err = deflateTune(&s->stream, (int)SvIV(ST(1)), (int)SvIV(ST(2)),
                                (int)SvIV(ST(3)), (int)SvIV(ST(4)));
    // The result here is a plain integer, not a dual value, and the record's status is left as it
    // was.
    dXSTARG;
    Vesk_sv_setiv_mg(TARG, err);
    ST(0) = TARG;
    XSRETURN(1);
}

/* ---------------------------------------------------------------------- */
/* Inflate                                                                */
/* ---------------------------------------------------------------------- */

/* _inflateInit (alias 0) and _inflateScanInit (alias 1). */
XS(XS_Compress__Raw__Zlib__inflateInit) {
    dXSARGS;
    if (items != 4)
        Vesk_croak_xs_usage(cv, "flags, windowBits, bufsize, dictionary");
    const bool scan = ext_alias_index(cv) == 1;
    const I32 flags = (I32)SvIV(ST(0));
    const I32 windowBits = (I32)SvIV(ST(1));
    const UV bufsize = SvUV(ST(2));
    SV* const dictionary = ST(3);
    zlib_stream_rec* s = InitStream();
    // Kept for inflateReset, which passes it to PostInitStream again.
    s->windowBits = windowBits;
    int err = inflateInit2(&s->stream, windowBits);
    // After a failed init there is no zlib state, so only the record goes; inflateEnd is needed
    // just for the dictionary failure below.
    if (err != Z_OK) {
        S_free_stream(s);
        s = nullptr;
    } else if (SvOK(dictionary) && SvCUR(dictionary)) {
        if (windowBits < 0) {
            /* Raw data never asks for its dictionary: it is used from the start. */
            STRLEN len;
            const char* const dict = SvPV(dictionary, len);
            err = inflateSetDictionary(&s->stream, (const Bytef*)dict, (uInt)len);
            if (err != Z_OK) {
                inflateEnd(&s->stream);
                S_free_stream(s);
                s = nullptr;
            }
        } else {
            // With a header, zlib asks for the dictionary by Z_NEED_DICT while inflating. The
            // record therefore owns a copy until then, which also protects it from later changes
            // to the caller's value; S_free_stream releases it.
            s->dictionary = Vesk_newSVsv(dictionary);
        }
    }
    if (s) {
        PostInitStream(s, flags, bufsize, windowBits);
        // Only scan streams have a window buffer. It is allocated last, when no failure path
        // remains that would have to undo it.
        if (scan)
            s->window = (unsigned char*)Vesk_safesysmalloc(WINDOW_SIZE);
    }
    S_return_object(ax, scan ? SCAN_CLASS : INFLATE_CLASS, s, err);
}

/* The input of inflate or scan, as a plain byte string changed in place
 * unless it is read-only (then only read). */
static const char* S_inflate_input(SV* buf, STRLEN* len) {
    if (SvREADONLY(buf))
        return SvPV_nomg(buf, *len);
    // Forcing gives the value a string buffer of its own, which ext_consume_input can then
    // shorten. The nomg forms do not run get-magic a second time.
    return SvPV_force_nomg(buf, *len);
}

XS(XS_Compress__Raw__Zlib__inflateStream_inflate) {
    dXSARGS;
    if (items < 3 || items > 4)
        Vesk_croak_xs_usage(cv, "s, buf, output, eof=FALSE");
    zlib_stream_rec* const s = S_stream(ST(0), INFLATE_CLASS,
                                        "Compress::Raw::Zlib::inflateStream::inflate");
    SV* const buf = ext_deref(ST(1), "inflate");
    // Both flags are tested because the script passes them in freely: LIMIT may come without
    // CONSUME, yet either one cuts the input after the call, which a read-only value does not
    // allow.
    if ((s->flags & (FLAG_CONSUME_INPUT | FLAG_LIMIT_OUTPUT)) && SvREADONLY(buf))
        Vesk_croak("Compress::Raw::Zlib::Inflate::inflate input parameter cannot be read-only when ConsumeInput is specified");
    ext_bytes_or_croak(buf, "Wide character in Compress::Raw::Zlib::Inflate::inflate input parameter");
    /* The output is resolved first: its get-magic may change the input.
     * One value as both ends up holding the output alone. */
    SV* const output = ext_deref_l(ST(2), "inflate");
    const bool aliased = buf == output;
    STRLEN origlen;
    const char* in = S_inflate_input(buf, &origlen);
    in = ext_input_apart(buf, output, in, origlen);
    s->stream.next_in = (Bytef*)in;
    s->stream.avail_in = (uInt)origlen;
    const STRLEN step = (STRLEN)s->bufsize;
    const bool limit = s->flags & FLAG_LIMIT_OUTPUT;
    // The output is emptied only now, when the input has been read and set apart, as both may be
    // one value. ext_output_begin can then always append.
    if (!(s->flags & FLAG_APPEND))
        SvCUR_set(output, 0);
    // Makes one full step of room beforehand under LIMIT. With bufsize 4096, SvLEN 1000 and SvCUR
    // 200 the room is 799, so the buffer grows to 4096 + 200 + 1 = 4297, the last byte being for
    // the NUL. An output without a buffer is left to ext_output_begin.
    if (limit && SvLEN(output) && SvLEN(output) - SvCUR(output) - 1 < step)
        Vesk_sv_grow(output, step + SvCUR(output) + 1);
    ext_output out;
    s->stream.next_out = (Bytef*)ext_output_begin(&out, output, true, step, true,
                                                  &s->stream.avail_out);
    s->inflateCount = 0;
    const unsigned char* dict = nullptr;
    STRLEN dict_len = 0;
    // Only streams with a header have a stored dictionary; otherwise the loop gets null and length
    // 0.
    if (s->dictionary)
        dict = (const unsigned char*)SvPV(s->dictionary, dict_len);
    const zlib_output grower = {S_grow_output, &out};
    const int err = zlib_inflate_loop(s, &grower, dict, dict_len);
    s->status = err;
    // Buffer and data errors count as deliverable too: what was inflated before the stop is valid
    // output and reaches the caller along with the error status. Other codes leave the output
    // unfinished, the counters unchanged and the input uncut.
    if (err == Z_OK || err == Z_STREAM_END || err == Z_BUF_ERROR || err == Z_DATA_ERROR) {
        s->inflateCount = ext_output_finish(&out, s->stream.avail_out);
        s->uncompressedBytes += s->inflateCount;
        s->compressedBytes += origlen - s->stream.avail_in;
        /* Checksums and the input's cut come before any set-magic, which
         * may change either buffer. */
        const char* const produced = SvPVX(output) + out.start_length;
        // Covers just the bytes of this call. With APPEND, 100 bytes already there and 50 new
        // ones, the sum runs over positions 100 to 149 and continues the value from earlier calls.
        if (s->flags & FLAG_CRC32)
            s->crc32 = crc32((uLong)s->crc32, (const Bytef*)produced, (uInt)s->inflateCount);
        if (s->flags & FLAG_ADLER32)
            s->adler32 = adler32((uLong)s->adler32, (const Bytef*)produced, (uInt)s->inflateCount);
        // The caller is left with the unread tail, such as data after the end of the stream. When
        // input and output are one value this is skipped, since cutting it would remove output.
        if ((s->flags & (FLAG_CONSUME_INPUT | FLAG_LIMIT_OUTPUT)) && !aliased)
            ext_consume_input(buf, (const char*)s->stream.next_in, s->stream.avail_in);
        SvSETMAGIC(output);
    }
    S_release_buffers(s);
    ST(0) = S_status(err);
    XSRETURN(1);
}

XS(XS_Compress__Raw__Zlib__inflateStream_inflateSync) {
    dXSARGS;
    if (items != 2)
        Vesk_croak_xs_usage(cv, "s, buf");
    zlib_stream_rec* const s = S_stream(ST(0), INFLATE_CLASS,
                                        "Compress::Raw::Zlib::inflateStream::inflateSync");
    SV* const buf = ext_deref(ST(1), "inflateSync");
    if (SvREADONLY(buf))
        Vesk_croak("Compress::Raw::Zlib::Inflate::inflateSync input parameter cannot be read-only");
    ext_bytes_or_croak(buf, "Wide character in Compress::Raw::Zlib::Inflate::inflateSync");
    STRLEN len;
    const char* const in = SvPV_force_nomg(buf, len);
    s->stream.next_in = (Bytef*)in;
    s->stream.avail_in = (uInt)len;
    // inflateSync only searches the input for a flush point and writes nothing, so it needs no
    // output buffer.
    s->stream.avail_out = 0;
    const int err = inflateSync(&s->stream);
    s->status = err;
    // Done whatever the status. If a point is found, the buffer starts there and can go to
    // inflate; if not, the searched bytes are gone and the caller tries again with more data.
    ext_consume_input(buf, (const char*)s->stream.next_in, s->stream.avail_in);
    S_release_buffers(s);
    ST(0) = S_status(err);
    XSRETURN(1);
}

/* inflateReset of inflate (alias 1) and scan (alias 2) streams. */
XS(XS_Compress__Raw__Zlib__inflateStream_inflateReset) {
    dXSARGS;
    if (items != 1)
        Vesk_croak_xs_usage(cv, "s");
    // The alias indexes are 1 and 2, the same numbers the other shared methods use for these
    // classes.
    const bool scan = ext_alias_index(cv) == 2;
    zlib_stream_rec* const s =
        scan ? S_stream(ST(0), SCAN_CLASS, "Compress::Raw::Zlib::inflateScanStream::inflateReset")
             : S_stream(ST(0), INFLATE_CLASS, "Compress::Raw::Zlib::inflateStream::inflateReset");
    const int err = inflateReset(&s->stream);
    if (err == Z_OK)
        PostInitStream(s, s->flags, s->bufsize, s->windowBits);
    S_release_buffers(s);
    ST(0) = S_status(err);
    XSRETURN(1);
}

XS(XS_Compress__Raw__Zlib__inflateStream_set_Append) {
    dXSARGS;
    if (items != 2)
        Vesk_croak_xs_usage(cv, "s, mode");
    zlib_stream_rec* const s = S_stream(ST(0), INFLATE_CLASS,
                                        "Compress::Raw::Zlib::inflateStream::set_Append");
    // Read before the flag changes, because the method returns the previous mode.
    const bool was = s->flags & FLAG_APPEND;
    if (SvTRUE(ST(1)))
        s->flags |= FLAG_APPEND;
    else
        s->flags &= ~FLAG_APPEND;
    ST(0) = was ? &VK_sv_yes : &VK_sv_no;
    XSRETURN(1);
}

/* ---------------------------------------------------------------------- */
/* Inflate scan                                                           */
/* ---------------------------------------------------------------------- */

XS(XS_Compress__Raw__Zlib__inflateScanStream_scan) {
    dXSARGS;
    if (items < 2 || items > 4)
        Vesk_croak_xs_usage(cv, "s, buf, out=NULL, eof=FALSE");
    zlib_stream_rec* const s = S_stream(ST(0), SCAN_CLASS,
                                        "Compress::Raw::Zlib::inflateScanStream::scan");
    SV* const buf = ext_deref(ST(1), "inflateScan");
    ext_bytes_or_croak(buf, "Wide character in Compress::Raw::Zlib::InflateScan::scan input parameter");
    if (SvREADONLY(buf))
        Vesk_croak("Compress::Raw::Zlib::InflateScan::scan input parameter cannot be read-only");
    STRLEN origlen;
    const char* const in = SvPV_force_nomg(buf, origlen);
    s->stream.next_in = (Bytef*)in;
    s->stream.avail_in = (uInt)origlen;
    s->inflateCount = 0;
    // The loop gets the original length as well, because avail_in in the record shrinks as zlib
    // reads.
    const int err = zlib_scan_loop(s, origlen);
    s->status = err;
    // total_in counts over all calls since the start or the last reset, so this is a position in
    // the whole compressed stream, not in the current buffer.
    s->last_buffer_offset = (I64)s->stream.total_in;
    s->compressedBytes += origlen - s->stream.avail_in;
    // The closing work and the cutting of the input happen only at the end of the stream, leaving
    // the buffer with whatever follows it. With other statuses the caller's buffer keeps its full
    // length.
    if (err == Z_STREAM_END) {
        zlib_scan_end(s);
        ext_consume_input(buf, (const char*)s->stream.next_in, s->stream.avail_in);
    }
    S_release_buffers(s);
    ST(0) = S_status(err);
    XSRETURN(1);
}

XS(XS_Compress__Raw__Zlib__inflateScanStream_resetLastBlockByte) {
    dXSARGS;
    if (items != 2)
        Vesk_croak_xs_usage(cv, "s, byte");
    zlib_stream_rec* const s = S_stream(ST(0), SCAN_CLASS,
                                        "Compress::Raw::Zlib::inflateScanStream::resetLastBlockByte");
    SV* const byte = ST(1);
    if (SvOK(byte)) {
        if (SvREADONLY(byte))
            Vesk_croak("%s: buffer parameter is read-only", "resetLastBlockByte");
        STRLEN len;
        char* const p = Vesk_sv_pvbyten_force(byte, &len);
        // A deflate block begins with its "last block" bit, and bits are filled from the low end.
        // With last_block_bits 3 the shift is 5 and the mask 0x20; with 0 the "& 7" turns 8 into 0
        // and the mask is 0x01. The XOR flips the bit, so a second call undoes the first. An empty
        // string has no byte to flip.
        if (len) {
            *p ^= (char)(1 << ((8 - s->last_block_bits) & 7));
            SvSETMAGIC(byte);
        }
    }
    XSRETURN_EMPTY;
}

XS(XS_Compress__Raw__Zlib__inflateScanStream__createDeflateStream) {
    dXSARGS;
    if (items != 8)
        Vesk_croak_xs_usage(cv, "inf_s, flags, level, method, windowBits, memLevel, strategy, bufsize");
    zlib_stream_rec* const inf = (zlib_stream_rec*)ext_object_record(
        ST(0), "Compress::Raw::Zlib::inflateScanStream::_createDeflateStream", "inf_s", SCAN_CLASS);
    const I32 flags = (I32)SvIV(ST(1));
    const I32 windowBits = (I32)SvIV(ST(4));
    int status;
    // The scan stream's window goes in as the dictionary, so new data can refer back to the old as
    // if compression had never stopped. zlib copies it, and inf keeps its own window.
    zlib_stream_rec* s = S_deflate_stream((I32)SvIV(ST(2)), (I32)SvIV(ST(3)), windowBits,
                                          (I32)SvIV(ST(5)), (I32)SvIV(ST(6)), inf->window,
                                          inf->window_fill, &status);
    if (s) {
        PostInitStream(s, flags, SvUV(ST(7)), windowBits);
        // Must follow PostInitStream, which resets enabled checksums. zlib's own running checksum
        // and input total are carried over as well, so both go on from the old data; the
        // uncompressed size is the scan's total_out and becomes the deflater's total_in.
        s->crc32 = inf->crc32;
        s->adler32 = inf->adler32;
        s->stream.adler = inf->stream.adler;
        s->stream.total_in = inf->stream.total_out;
        // If the old data ended inside a byte, its used bits must come first in the new output.
        // With final_block_bits 3, the 5 bits already used are taken from last_input_byte; with 0
        // the data ended on a byte boundary and nothing is primed.
        if (inf->final_block_bits) {
            const int bits = 8 - inf->final_block_bits;
            status = deflatePrime(&s->stream, bits, inf->last_input_byte);
            if (status != Z_OK) {
                // The stream was already running, so the zlib state has to be ended as well as the
                // record freed.
                deflateEnd(&s->stream);
                S_free_stream(s);
                s = nullptr;
            }
        }
    }
    S_return_object(ax, DEFLATE_CLASS, s, status);
}

/* ---------------------------------------------------------------------- */
/* Module functions                                                       */
/* ---------------------------------------------------------------------- */

XS(XS_Compress__Raw__Zlib_constant) {
    ext_lookup_constant_xs(cv, "Zlib", zlib_lookup);
}

XS(XS_Compress__Raw__Zlib_zlib_version) {
    dXSARGS;
    if (items != 0)
        Vesk_croak_xs_usage(cv, "");
    dXSTARG;
    Vesk_sv_setpv_mg(TARG, zlibVersion());
    // Called without arguments, so the stack may have no slot for the result yet.
    XS_EXTEND(1);
    ST(0) = TARG;
    XSRETURN(1);
}

XS(XS_Compress__Raw__Zlib_ZLIB_VERNUM) {
    dXSARGS;
    if (items != 0)
        Vesk_croak_xs_usage(cv, "");
    dXSTARG;
    // This number is fixed by the header at build time, while zlib_version asks the library in use
    // at run time; the two can differ.
    Vesk_sv_setuv_mg(TARG, ZLIB_VERNUM);
    XS_EXTEND(1);
    ST(0) = TARG;
    XSRETURN(1);
}

/* adler32 (alias 0) and crc32 (alias 1) of a buffer, continued from a
 * given value. */
XS(XS_Compress__Raw__Zlib_adler32) {
    dXSARGS;
    const bool crc = ext_alias_index(cv) == 1;
    if (items < 1 || items > 2)
        Vesk_croak_xs_usage(cv, crc ? "buf, crc=crcInitial" : "buf, adler=adlerInitial");
    SV* const buf = ext_deref(ST(0), crc ? "crc32" : "adler32");
    ext_bytes_or_croak(buf, crc ? "Wide character in Compress::Raw::Zlib::crc32"
                                : "Wide character in Compress::Raw::Zlib::adler32");
    STRLEN len;
    const Bytef* const p = (const Bytef*)SvPV_nomg(buf, len);
    // A missing or undef second argument means a fresh sum, starting at 1 for Adler-32 and 0 for
    // CRC-32. Passing the sum of one piece as the start for the next gives the sum of both joined.
    uLong start;
    if (items > 1 && SvOK(ST(1)))
        start = (uLong)SvUV(ST(1));
    else
        start = crc ? crc32(0L, Z_NULL, 0) : adler32(0L, Z_NULL, 0);
    const uLong sum = crc ? crc32(start, p, (uInt)len) : adler32(start, p, (uInt)len);
    dXSTARG;
    Vesk_sv_setuv_mg(TARG, sum);
    ST(0) = TARG;
    XSRETURN(1);
}

/* adler32_combine (alias 0) and crc32_combine (alias 1). */
XS(XS_Compress__Raw__Zlib_adler32_combine) {
    dXSARGS;
    const bool crc = ext_alias_index(cv) == 1;
    if (items != 3)
        Vesk_croak_xs_usage(cv, crc ? "crc1, crc2, len2" : "adler1, adler2, len2");
    // The order counts: a belongs to the first piece, b to the second, and len2 is the byte length
    // of the second. The data itself is not needed.
    const uLong a = (uLong)SvUV(ST(0)), b = (uLong)SvUV(ST(1));
    const z_off_t len2 = (z_off_t)SvUV(ST(2));
    dXSTARG;
    Vesk_sv_setuv_mg(TARG, crc ? crc32_combine(a, b, len2) : adler32_combine(a, b, len2));
    ST(0) = TARG;
    XSRETURN(1);
}

/* Accessor rows: the name of a class's method, its field. */
#define ZLIB_ACCESSOR(klass, k, name, fd) \
    {klass "::" name, XS_Compress__Raw__Zlib_accessor, nullptr, (k) * ACCESSOR_CLASS_STRIDE + (fd)}
#define DEFLATE_PKG "Compress::Raw::Zlib::deflateStream"
#define INFLATE_PKG "Compress::Raw::Zlib::inflateStream"
#define SCAN_PKG "Compress::Raw::Zlib::inflateScanStream"

// The last number is the alias index. For DispStream, DESTROY and inflateReset it is the class
// number, for accessors class and field together, and for the paired functions it picks one of
// two. The null row ends the table.
static const xs_alias S_functions[] = {
    {"Compress::Raw::Zlib::constant", XS_Compress__Raw__Zlib_constant, nullptr, 0},
    {"Compress::Raw::Zlib::zlib_version", XS_Compress__Raw__Zlib_zlib_version, nullptr, 0},
    {"Compress::Raw::Zlib::ZLIB_VERNUM", XS_Compress__Raw__Zlib_ZLIB_VERNUM, nullptr, 0},
    {"Compress::Raw::Zlib::adler32", XS_Compress__Raw__Zlib_adler32, nullptr, 0},
    {"Compress::Raw::Zlib::crc32", XS_Compress__Raw__Zlib_adler32, nullptr, 1},
    {"Compress::Raw::Zlib::adler32_combine", XS_Compress__Raw__Zlib_adler32_combine, nullptr, 0},
    {"Compress::Raw::Zlib::crc32_combine", XS_Compress__Raw__Zlib_adler32_combine, nullptr, 1},
    {"Compress::Raw::Zlib::_deflateInit", XS_Compress__Raw__Zlib__deflateInit, nullptr, 0},
    {"Compress::Raw::Zlib::_inflateScanInit", XS_Compress__Raw__Zlib__inflateInit, nullptr, 1},
    {"Compress::Raw::Zlib::_inflateInit", XS_Compress__Raw__Zlib__inflateInit, nullptr, 0},

    {DEFLATE_PKG "::DispStream", XS_Compress__Raw__Zlib_DispStream, nullptr, 0},
    {DEFLATE_PKG "::deflateReset", XS_Compress__Raw__Zlib__deflateStream_deflateReset, nullptr, 0},
    {DEFLATE_PKG "::deflate", XS_Compress__Raw__Zlib__deflateStream_deflate, nullptr, 0},
    {DEFLATE_PKG "::DESTROY", XS_Compress__Raw__Zlib_DESTROY, nullptr, 0},
    {DEFLATE_PKG "::flush", XS_Compress__Raw__Zlib__deflateStream_flush, nullptr, 0},
    {DEFLATE_PKG "::_deflateParams", XS_Compress__Raw__Zlib__deflateStream__deflateParams, nullptr, 0},
    ZLIB_ACCESSOR(DEFLATE_PKG, 0, "get_Level", FD_LEVEL),
    ZLIB_ACCESSOR(DEFLATE_PKG, 0, "get_Strategy", FD_STRATEGY),
    ZLIB_ACCESSOR(DEFLATE_PKG, 0, "get_Bufsize", FD_BUFSIZE),
    ZLIB_ACCESSOR(DEFLATE_PKG, 0, "status", FD_STATUS),
    ZLIB_ACCESSOR(DEFLATE_PKG, 0, "crc32", FD_CRC32),
    ZLIB_ACCESSOR(DEFLATE_PKG, 0, "dict_adler", FD_DICT_ADLER),
    ZLIB_ACCESSOR(DEFLATE_PKG, 0, "adler32", FD_ADLER32),
    ZLIB_ACCESSOR(DEFLATE_PKG, 0, "compressedBytes", FD_COMPRESSED),
    ZLIB_ACCESSOR(DEFLATE_PKG, 0, "uncompressedBytes", FD_UNCOMPRESSED),
    ZLIB_ACCESSOR(DEFLATE_PKG, 0, "total_in", FD_TOTAL_IN),
    ZLIB_ACCESSOR(DEFLATE_PKG, 0, "total_out", FD_TOTAL_OUT),
    ZLIB_ACCESSOR(DEFLATE_PKG, 0, "msg", FD_MSG),
    {DEFLATE_PKG "::deflateTune", XS_Compress__Raw__Zlib__deflateStream_deflateTune, nullptr, 0},

    {INFLATE_PKG "::DispStream", XS_Compress__Raw__Zlib_DispStream, nullptr, 1},
    {INFLATE_PKG "::inflateReset", XS_Compress__Raw__Zlib__inflateStream_inflateReset, nullptr, 1},
    {INFLATE_PKG "::inflate", XS_Compress__Raw__Zlib__inflateStream_inflate, nullptr, 0},
    ZLIB_ACCESSOR(INFLATE_PKG, 1, "inflateCount", FD_INFLATE_COUNT),
    ZLIB_ACCESSOR(INFLATE_PKG, 1, "compressedBytes", FD_COMPRESSED),
    ZLIB_ACCESSOR(INFLATE_PKG, 1, "uncompressedBytes", FD_UNCOMPRESSED),
    {INFLATE_PKG "::inflateSync", XS_Compress__Raw__Zlib__inflateStream_inflateSync, nullptr, 0},
    {INFLATE_PKG "::DESTROY", XS_Compress__Raw__Zlib_DESTROY, nullptr, 1},
    ZLIB_ACCESSOR(INFLATE_PKG, 1, "status", FD_STATUS),
    ZLIB_ACCESSOR(INFLATE_PKG, 1, "crc32", FD_CRC32),
    ZLIB_ACCESSOR(INFLATE_PKG, 1, "dict_adler", FD_DICT_ADLER),
    ZLIB_ACCESSOR(INFLATE_PKG, 1, "total_in", FD_TOTAL_IN),
    ZLIB_ACCESSOR(INFLATE_PKG, 1, "adler32", FD_ADLER32),
    ZLIB_ACCESSOR(INFLATE_PKG, 1, "total_out", FD_TOTAL_OUT),
    ZLIB_ACCESSOR(INFLATE_PKG, 1, "msg", FD_MSG),
    ZLIB_ACCESSOR(INFLATE_PKG, 1, "get_Bufsize", FD_BUFSIZE),
    {INFLATE_PKG "::set_Append", XS_Compress__Raw__Zlib__inflateStream_set_Append, nullptr, 0},

    {SCAN_PKG "::DESTROY", XS_Compress__Raw__Zlib_DESTROY, nullptr, 2},
    {SCAN_PKG "::DispStream", XS_Compress__Raw__Zlib_DispStream, nullptr, 2},
    {SCAN_PKG "::inflateReset", XS_Compress__Raw__Zlib__inflateStream_inflateReset, nullptr, 2},
    {SCAN_PKG "::scan", XS_Compress__Raw__Zlib__inflateScanStream_scan, nullptr, 0},
    ZLIB_ACCESSOR(SCAN_PKG, 2, "getEndOffset", FD_END_OFFSET),
    ZLIB_ACCESSOR(SCAN_PKG, 2, "inflateCount", FD_INFLATE_COUNT),
    ZLIB_ACCESSOR(SCAN_PKG, 2, "compressedBytes", FD_COMPRESSED),
    ZLIB_ACCESSOR(SCAN_PKG, 2, "uncompressedBytes", FD_UNCOMPRESSED),
    ZLIB_ACCESSOR(SCAN_PKG, 2, "getLastBlockOffset", FD_LAST_BLOCK_OFFSET),
    ZLIB_ACCESSOR(SCAN_PKG, 2, "getLastBufferOffset", FD_LAST_BUFFER_OFFSET),
    {SCAN_PKG "::resetLastBlockByte", XS_Compress__Raw__Zlib__inflateScanStream_resetLastBlockByte, nullptr, 0},
    {SCAN_PKG "::_createDeflateStream", XS_Compress__Raw__Zlib__inflateScanStream__createDeflateStream, nullptr, 0},
    ZLIB_ACCESSOR(SCAN_PKG, 2, "status", FD_DUAL_STATUS),
    ZLIB_ACCESSOR(SCAN_PKG, 2, "crc32", FD_CRC32),
    ZLIB_ACCESSOR(SCAN_PKG, 2, "adler32", FD_ADLER32),
    {nullptr, nullptr, nullptr, 0},
};

extern "C" VK_EXPORT void boot_Compress__Raw__Zlib(CV* cv) {
    dXSARGS;
    Vesk_xs_version_bootcheck(ax, items, XS_VERSION);
    ext_register_aliases(S_functions, "Zlib");
    if (zlibVersion()[0] != '1')
        Vesk_croak("Compress::Raw::Zlib needs zlib version 1.x\n");
    // Stays 0 if the lookup does not find the constant, as its result is ignored; 7 is the length
    // of the name. The package variable is created if missing, so scripts can read it once the
    // module is loaded.
    IV os_code = 0;
    const char* unused;
    (void)zlib_lookup("OS_CODE", 7, &os_code, &unused);
    SV* const gzip_os_code = Vesk_get_sv("Compress::Raw::Zlib::gzip_os_code",
                                         GVFETCH_ADD | GVFETCH_ADDMULTI);
    Vesk_sv_setiv(gzip_os_code, os_code);
    Vesk_xs_boot_epilog(ax);
}
