/* Bzip2.cpp: the compiled half of Compress::Raw::Bzip2: a compressor
 * (Compress::Raw::Bzip2) and a decompressor (Compress::Raw::Bunzip2) over
 * the system's libbzip2, its version and its constants.
 *
 * The buffer rules are those of the zlib binding (extbuffer.h): input
 * read in place, output written in place and grown by doubling steps from
 * 16384 bytes. Every operation returns its status as a dual value and
 * keeps it in `status`; library failures never die. */
#include <bzlib.h>

#include <cstdio>

#include "bzip2_stream.h"
#include "extbuffer.h"
#include "Bzip2_constants.h"

// Wraps libbzip2 streams as blessed objects, one bzip2_stream_rec per object, and registers the
// functions under two class names. A constructor allocates the record and starts the library.
// bzdeflate, bzflush, bzclose and bzinflate find the record again through S_stream, point it at
// the caller's buffers, run the library, and store the status and byte counts. DESTROY ends the
// library stream and frees the record. The buffer pointers in a record hold only within one call.
// Compressed data is complete only after bzclose, which drains what bzdeflate left inside the
// library.
static constexpr const char* XS_VERSION = "2.024";
static constexpr const char* COMPRESS_CLASS = "Compress::Raw::Bzip2";
static constexpr const char* DECOMPRESS_CLASS = "Compress::Raw::Bunzip2";

/* The growth step of an output value, for the library loop. */
static char* S_grow_output(void* ctx, unsigned* room) {
    return ext_output_grow((ext_output*)ctx, room);
}

/* Messages by code: row 4 - code. */
static const char my_z_errmsg[][32] = {
    "End of Stream", "Finish OK", "Flush OK", "Run OK", "", "Sequence Error",
    "Param Error", "Memory Error", "Data Error", "Magic Error", "IO Error",
    "Unexpected EOF", "Output Buffer Full", "Config Error", "",
};

static const char* GetErrorString(int code) {
    // BZ_STREAM_END is 4 and gives row 0, BZ_OK is 0 and gives the empty row 4, BZ_CONFIG_ERROR is
    // -9 and gives row 13. The index is not checked, so a code must lie between -10 and 4.
    return my_z_errmsg[4 - code];
}

static SV* S_status(int code) {
    return ext_dual_status(code, GetErrorString(code));
}

static bzip2_stream_rec* InitStream() {
    // The zeroing matters: null bzalloc, bzfree and opaque make libbzip2 use its default
    // allocators, and the byte counters get their starting 0 here, as PostInitStream does not set
    // them.
    return (bzip2_stream_rec*)Vesk_safesyscalloc(1, sizeof(bzip2_stream_rec));
}

static void PostInitStream(bzip2_stream_rec* s, I32 flags) {
    s->bufsize = BZIP2_BUFSIZE;
    s->status = BZ_OK;
    s->flags = flags;
}

/* libbzip2 built without its standard-I/O layer calls this on an internal
 * inconsistency. */
extern "C" VK_EXPORT void bz_internal_error(int errcode) {
    Vesk_croak("bz_internal_error %d\n", errcode);
}

/* Forgets the caller's buffers once an operation is done: they may move
 * or be freed before the next call, which sets them again (the dump would
 * otherwise read freed memory). */
static void S_release_buffers(bzip2_stream_rec* s) {
    s->stream.next_in = nullptr;
    s->stream.avail_in = 0;
    s->stream.next_out = nullptr;
    s->stream.avail_out = 0;
}

static bzip2_stream_rec* S_stream(SV* sv, const char* klass, const char* func) {
    return (bzip2_stream_rec*)ext_object_record(sv, func, "s", klass);
}

/* Both constructors: the object, blessed into the given class, and in
 * list context the status. Without a class the object is blessed into the
 * constructor's own: an unblessed one would never reach DESTROY, and its
 * library stream would never be freed. */
static void S_return_object(I32 ax, SV* class_sv, const char* own_class, bzip2_stream_rec* s,
                            int status) {
    // A defined first argument wins, so a subclass that inherits new gets objects of its own
    // class.
    const char* const klass = SvOK(class_sv) ? Vesk_sv_2pvbyte(class_sv, nullptr) : own_class;
    ext_return_object(ax, ext_new_object(klass, s, own_class), S_status(status));
}

static int S_int_arg(I32 ax, I32 items, I32 i, int fallback) {
    // Only a missing argument takes the fallback. With two items, index 1 is read from the stack
    // and index 2 falls back; an undef that was passed is read as a number and gives 0.
    return items > i ? (int)SvIV(ST(i)) : fallback;
}

XS(XS_Compress__Raw__Bzip2_new) {
    dXSARGS;
    if (items < 1 || items > 5)
        Vesk_croak_xs_usage(cv, "className, appendOut=1, blockSize100k=1, workfactor=0, verbosity=0");
    const int append = S_int_arg(ax, items, 1, 1);
    const int block_size = S_int_arg(ax, items, 2, 1);
    const int workfactor = S_int_arg(ax, items, 3, 0);
    const int verbosity = S_int_arg(ax, items, 4, 0);
    bzip2_stream_rec* s = InitStream();
    // A failed init leaves nothing in the library to end, so only the record is freed. The null
    // then goes to S_return_object together with the error code, which is how the caller learns
    // the reason.
    const int err = BZ2_bzCompressInit(&s->stream, block_size, verbosity, workfactor);
    if (err != BZ_OK) {
        Vesk_safesysfree(s);
        s = nullptr;
    } else {
        PostInitStream(s, append ? FLAG_APPEND : 0);
    }
    S_return_object(ax, ST(0), COMPRESS_CLASS, s, err);
}

XS(XS_Compress__Raw__Bunzip2_new) {
    dXSARGS;
    if (items < 1 || items > 6)
        Vesk_croak_xs_usage(cv, "className, appendOut=1, consume=1, small=0, verbosity=0, limitOutput=0");
    const int append = S_int_arg(ax, items, 1, 1);
    const int consume = S_int_arg(ax, items, 2, 1);
    const int small = S_int_arg(ax, items, 3, 0);
    const int verbosity = S_int_arg(ax, items, 4, 0);
    const int limit = S_int_arg(ax, items, 5, 0);
    bzip2_stream_rec* s = InitStream();
    const int err = BZ2_bzDecompressInit(&s->stream, verbosity, small);
    if (err != BZ_OK) {
        Vesk_safesysfree(s);
        s = nullptr;
    } else {
        I32 flags = 0;
        if (append)
            flags |= FLAG_APPEND;
        if (consume)
            flags |= FLAG_CONSUME_INPUT;
        // One pass under LIMIT can leave input unread, so LIMIT brings CONSUME with it: the
        // caller's buffer then holds just the rest, ready for the next call.
        if (limit)
            flags |= FLAG_LIMIT_OUTPUT | FLAG_CONSUME_INPUT;
        PostInitStream(s, flags);
    }
    S_return_object(ax, ST(0), DECOMPRESS_CLASS, s, err);
}

XS(XS_Compress__Raw__Bzip2_bzdeflate) {
    dXSARGS;
    if (items != 3)
        Vesk_croak_xs_usage(cv, "s, buf, output");
    bzip2_stream_rec* const s = S_stream(ST(0), COMPRESS_CLASS, "Compress::Raw::Bzip2::bzdeflate");
    SV* const buf = ext_deref(ST(1), "deflate");
    ext_bytes_or_croak(buf, "Wide character in Compress::Raw::Bzip2::bzdeflate input parameter");
    /* The output is resolved first: its get-magic may change the input. */
    SV* const output = ext_deref_l(ST(2), "deflate");
    STRLEN origlen;
    const char* const in = SvPV_nomg(buf, origlen);
    // The input pointer is settled before ext_output_begin touches the output, because the two
    // arguments may be the same value and preparing the output could then disturb the bytes still
    // to be read.
    s->stream.next_in = (char*)ext_input_apart(buf, output, in, origlen);
    s->stream.avail_in = (unsigned)origlen;
    ext_output out;
    s->stream.next_out = ext_output_begin(&out, output, s->flags & FLAG_APPEND, s->bufsize, false,
                                          &s->stream.avail_out);
    int err = BZ_OK;
    // Runs until the library has taken all the input, with fresh room whenever the output is full.
    // Empty input skips the loop, so the status is then BZ_OK and not BZ_RUN_OK.
    while (s->stream.avail_in != 0) {
        if (s->stream.avail_out == 0)
            s->stream.next_out = ext_output_grow(&out, &s->stream.avail_out);
        err = BZ2_bzCompress(&s->stream, BZ_RUN);
        if (err != BZ_RUN_OK)
            break;
    }
    // New bytes are the end position less the starting length. With filled 100, region 16384,
    // avail_out 16000 and start_length 100, the count grows by 484 - 100 = 384.
    s->compressedBytes += out.filled + out.region - s->stream.avail_out - out.start_length;
    s->uncompressedBytes += origlen - s->stream.avail_in;
    s->status = err;
    // BZ_RUN_OK is the success code of BZ_RUN. After another code the output is not finished and
    // its set-magic does not run, but the counters and the status above are already updated.
    if (err == BZ_RUN_OK) {
        ext_output_finish(&out, s->stream.avail_out);
        SvSETMAGIC(output);
    }
    S_release_buffers(s);
    ST(0) = S_status(err);
    XSRETURN(1);
}

/* bzflush (alias 0) and bzclose (alias 1): drain the library until its
 * finishing code. */
XS(XS_Compress__Raw__Bzip2_bzflush) {
    dXSARGS;
    if (items != 2)
        Vesk_croak_xs_usage(cv, "s, output");
    const bool close = ext_alias_index(cv) == 1;
    bzip2_stream_rec* const s = S_stream(ST(0), COMPRESS_CLASS,
                                         close ? "Compress::Raw::Bzip2::bzclose"
                                               : "Compress::Raw::Bzip2::bzflush");
    const int action = close ? BZ_FINISH : BZ_FLUSH;
    // The library reports an unfinished drain with BZ_FLUSH_OK or BZ_FINISH_OK. A completed flush
    // returns to BZ_RUN_OK, so the stream accepts more input; a completed finish gives
    // BZ_STREAM_END.
    const int done = close ? BZ_STREAM_END : BZ_RUN_OK;
    // No input is added here: libbzip2 answers with a sequence error if avail_in changes between
    // the calls of one flush or finish.
    s->stream.avail_in = 0;
    SV* const output = ext_deref_l(ST(1), close ? "close" : "flush");
    ext_output out;
    s->stream.next_out = ext_output_begin(&out, output, s->flags & FLAG_APPEND, s->bufsize, false,
                                          &s->stream.avail_out);
    int err;
    for (;;) {
        if (s->stream.avail_out == 0)
            s->stream.next_out = ext_output_grow(&out, &s->stream.avail_out);
        err = BZ2_bzCompress(&s->stream, action);
        // Negative codes are errors. The positive "more to come" codes go round again, and the
        // test at the top grows the output if that was what stopped the library.
        if (err < 0 || err == done)
            break;
    }
    s->status = err;
    s->compressedBytes += out.filled + out.region - s->stream.avail_out - out.start_length;
    if (err == done) {
        ext_output_finish(&out, s->stream.avail_out);
        SvSETMAGIC(output);
    }
    S_release_buffers(s);
    ST(0) = S_status(err);
    XSRETURN(1);
}

XS(XS_Compress__Raw__Bunzip2_bzinflate) {
    dXSARGS;
    if (items != 3)
        Vesk_croak_xs_usage(cv, "s, buf, output");
    bzip2_stream_rec* const s = S_stream(ST(0), DECOMPRESS_CLASS,
                                         "Compress::Raw::Bunzip2::bzinflate");
    SV* const buf = ext_deref(ST(1), "bzinflate");
    // Testing CONSUME alone covers LIMIT too, since the constructor sets both together.
    if ((s->flags & FLAG_CONSUME_INPUT) && SvREADONLY(buf))
        Vesk_croak("Compress::Raw::Bunzip2::bzinflate input parameter cannot be read-only when ConsumeInput is specified");
    ext_bytes_or_croak(buf, "Wide character in Compress::Raw::Bunzip2::bzinflate input parameter");
    /* The output is resolved first: its get-magic may change the input.
     * One value as both ends up holding the output alone. */
    SV* const output = ext_deref_l(ST(2), "bzinflate");
    const bool aliased = buf == output;
    STRLEN origlen;
    /* Forced to a plain byte string in place, unless read-only (then only read). */
    const char* const in = SvREADONLY(buf) ? SvPV_nomg(buf, origlen) : SvPV_force_nomg(buf, origlen);
    s->stream.next_in = (char*)ext_input_apart(buf, output, in, origlen);
    s->stream.avail_in = (unsigned)origlen;
    const STRLEN step = s->bufsize;
    const bool limit = s->flags & FLAG_LIMIT_OUTPUT;
    // Without APPEND the old contents are dropped here, so ext_output_begin can be told to append
    // in either case. This must follow the reading of the input, which may live in the same value.
    if (!(s->flags & FLAG_APPEND))
        SvCUR_set(output, 0);
    // Under LIMIT there is one pass only, so a full step of room is made beforehand. With SvLEN
    // 100 and SvCUR 40 the room is 59, less than 16384, and the buffer grows to 16384 + 40 + 1 =
    // 16425; the extra byte is for the trailing NUL.
    if (limit && SvLEN(output) && SvLEN(output) - SvCUR(output) - 1 < step)
        Vesk_sv_grow(output, step + SvCUR(output) + 1);
    ext_output out;
    s->stream.next_out = ext_output_begin(&out, output, true, step, true, &s->stream.avail_out);
    s->inflateCount = 0;
    const bzip2_output grower = {S_grow_output, &out};
    const int err = bzip2_inflate_loop(s, &grower);
    s->status = err;
    // BZ_OK means more input is wanted, BZ_STREAM_END that the stream is complete. Any other
    // status leaves inflateCount at 0, both totals unchanged and the caller's input uncut.
    if (err == BZ_OK || err == BZ_STREAM_END) {
        s->inflateCount = ext_output_finish(&out, s->stream.avail_out);
        s->uncompressedBytes += s->inflateCount;
        s->compressedBytes += origlen - s->stream.avail_in;
        /* The input is cut before the output's set-magic, which may
         * change it. */
        if ((s->flags & FLAG_CONSUME_INPUT) && !aliased)
            ext_consume_input(buf, s->stream.next_in, s->stream.avail_in);
        SvSETMAGIC(output);
    }
    S_release_buffers(s);
    ST(0) = S_status(err);
    XSRETURN(1);
}

static void DispStream(bzip2_stream_rec* s, const char* message) {
    printf("DispStream 0x%p", (void*)s);
    if (message)
        printf(" - %s \n", message);
    printf("\n");
    if (!s) {
        printf("    stream pointer is NULL\n");
        return;
    }
    printf("    stream           0x%p\n", (void*)&s->stream);
    printf("           opaque    0x%p\n", s->stream.opaque);
    printf("           state     0x%p\n", s->stream.state);
    // Each operation clears its buffer fields on the way out, so a dump made between operations
    // shows null pointers and zero room here.
    ext_disp_pointer("next_in   ", s->stream.next_in);
    ext_disp_pointer("next_out  ", s->stream.next_out);
    printf("           avail_in  %lu\n", (unsigned long)s->stream.avail_in);
    printf("           avail_out %lu\n", (unsigned long)s->stream.avail_out);
    printf("    bufsize          %lu\n", (unsigned long)s->bufsize);
    printf("      total_in_lo32  %u\n", s->stream.total_in_lo32);
    printf("      total_in_hi32  %u\n", s->stream.total_in_hi32);
    printf("      total_out_lo32 %u\n", s->stream.total_out_lo32);
    printf("      total_out_hi32 %u\n", s->stream.total_out_hi32);
    printf("    flags            0x%x\n", (unsigned)s->flags);
    printf("           APPEND    %s\n", (s->flags & FLAG_APPEND) ? "Enabled" : "Disabled");
    printf("           CONSUME   %s\n", (s->flags & FLAG_CONSUME_INPUT) ? "Enabled" : "Disabled");
    printf("           LIMIT     %s\n", (s->flags & FLAG_LIMIT_OUTPUT) ? "Enabled" : "Disabled");
    printf("\n");
}

// The order is fixed by the alias indexes in S_functions: 0 is the compressor, 1 the decompressor.
// DESTROY also picks the library's end function by this index.
static const char* const S_classes[] = {COMPRESS_CLASS, DECOMPRESS_CLASS};

/* DispStream of both classes (alias index: the class). */
XS(XS_Compress__Raw__Bzip2_DispStream) {
    dXSARGS;
    if (items < 1 || items > 2)
        Vesk_croak_xs_usage(cv, "s, message=NULL");
    const char* const klass = S_classes[ext_alias_index(cv)];
    char func[80];
    snprintf(func, sizeof func, "%s::DispStream", klass);
    bzip2_stream_rec* const s = S_stream(ST(0), klass, func);
    DispStream(s, items > 1 && SvOK(ST(1)) ? Vesk_sv_2pvbyte(ST(1), nullptr) : nullptr);
    XSRETURN_EMPTY;
}

XS(XS_Compress__Raw__Bzip2_DESTROY) {
    dXSARGS;
    if (items != 1)
        Vesk_croak_xs_usage(cv, "s");
    const I32 ix = ext_alias_index(cv);
    char func[64];
    snprintf(func, sizeof func, "%s::DESTROY", S_classes[ix]);
    bzip2_stream_rec* const s =
        (bzip2_stream_rec*)ext_destroy_record(ST(0), func, "s", S_classes[ix]);
    // A null record means there is nothing to end or free.
    if (!s)
        XSRETURN_EMPTY;
    // The end call must come before the record is freed, since the library's state hangs off the
    // bz_stream inside it.
    if (ix == 0)
        BZ2_bzCompressEnd(&s->stream);
    else
        BZ2_bzDecompressEnd(&s->stream);
    Vesk_safesysfree(s);
    XSRETURN_EMPTY;
}

// The values are part of the alias index, so there must be fewer fields than the stride of 8.
// Decompressor status is 1 * 8 + 5 = 13; the accessor gets class 13 / 8 = 1 and field 13 % 8 = 5
// back.
enum field { FD_TOTAL_IN, FD_TOTAL_OUT, FD_COMPRESSED, FD_UNCOMPRESSED, FD_INFLATE_COUNT, FD_STATUS };
/* Alias index = class * ACCESSOR_CLASS_STRIDE + field. */
static constexpr I32 ACCESSOR_CLASS_STRIDE = 8;

XS(XS_Compress__Raw__Bzip2_accessor) {
    dXSARGS;
    if (items != 1)
        Vesk_croak_xs_usage(cv, "s");
    const I32 ix = ext_alias_index(cv);
    const char* const klass = S_classes[ix / ACCESSOR_CLASS_STRIDE];
    char func[96];
    snprintf(func, sizeof func, "%s::%s", klass, CvGV(cv) ? GvNAME(CvGV(cv)) : "?");
    bzip2_stream_rec* const s = S_stream(ST(0), klass, func);
    SV* result;
    switch ((field)(ix % ACCESSOR_CLASS_STRIDE)) {
    // libbzip2 splits its totals into two 32-bit halves; the two total accessors return the low
    // half.
    case FD_TOTAL_IN: result = Vesk_newSVuv(s->stream.total_in_lo32); break;
    case FD_TOTAL_OUT: result = Vesk_newSVuv(s->stream.total_out_lo32); break;
    case FD_COMPRESSED: result = Vesk_newSVuv(s->compressedBytes); break;
    case FD_UNCOMPRESSED: result = Vesk_newSVuv(s->uncompressedBytes); break;
    case FD_INFLATE_COUNT: result = Vesk_newSVuv(s->inflateCount); break;
    // FD_STATUS lands here and gives a plain integer, unlike the dual value the operations return.
    default: result = Vesk_newSViv(s->status); break;
    }
    ST(0) = Vesk_sv_2mortal(result);
    XSRETURN(1);
}

XS(XS_Compress__Raw__Bzip2_constant) {
    ext_lookup_constant_xs(cv, "Bzip2", bzip2_lookup);
}

XS(XS_Compress__Raw__Bzip2_bzlibversion) {
    dXSARGS;
    if (items != 0)
        Vesk_croak_xs_usage(cv, "");
    // The call has no arguments, so a stack slot for the result has to be ensured first.
    XS_EXTEND(1);
    ST(0) = Vesk_sv_2mortal(Vesk_newSVpv(BZ2_bzlibVersion(), 0));
    XSRETURN(1);
}

#define BZIP2_ACCESSOR(pkg, k, name, fd) \
    {pkg "::" name, XS_Compress__Raw__Bzip2_accessor, nullptr, (k) * ACCESSOR_CLASS_STRIDE + (fd)}
#define COMPRESS_PKG "Compress::Raw::Bzip2"
#define DECOMPRESS_PKG "Compress::Raw::Bunzip2"

// The last number of a row is the alias index its function reads to tell the names apart: bzclose
// and bzflush share one function with 1 and 0. The null row ends the table and must stay last.
static const xs_alias S_functions[] = {
    {COMPRESS_PKG "::constant", XS_Compress__Raw__Bzip2_constant, nullptr, 0},
    {COMPRESS_PKG "::bzlibversion", XS_Compress__Raw__Bzip2_bzlibversion, nullptr, 0},
    {COMPRESS_PKG "::new", XS_Compress__Raw__Bzip2_new, nullptr, 0},
    {DECOMPRESS_PKG "::new", XS_Compress__Raw__Bunzip2_new, nullptr, 0},
    {COMPRESS_PKG "::DispStream", XS_Compress__Raw__Bzip2_DispStream, nullptr, 0},
    {COMPRESS_PKG "::bzdeflate", XS_Compress__Raw__Bzip2_bzdeflate, nullptr, 0},
    {COMPRESS_PKG "::DESTROY", XS_Compress__Raw__Bzip2_DESTROY, nullptr, 0},
    {COMPRESS_PKG "::bzclose", XS_Compress__Raw__Bzip2_bzflush, nullptr, 1},
    {COMPRESS_PKG "::bzflush", XS_Compress__Raw__Bzip2_bzflush, nullptr, 0},
    BZIP2_ACCESSOR(COMPRESS_PKG, 0, "total_in_lo32", FD_TOTAL_IN),
    BZIP2_ACCESSOR(COMPRESS_PKG, 0, "total_out_lo32", FD_TOTAL_OUT),
    BZIP2_ACCESSOR(COMPRESS_PKG, 0, "compressedBytes", FD_COMPRESSED),
    BZIP2_ACCESSOR(COMPRESS_PKG, 0, "uncompressedBytes", FD_UNCOMPRESSED),
    {DECOMPRESS_PKG "::DispStream", XS_Compress__Raw__Bzip2_DispStream, nullptr, 1},
    {DECOMPRESS_PKG "::bzinflate", XS_Compress__Raw__Bunzip2_bzinflate, nullptr, 0},
    BZIP2_ACCESSOR(DECOMPRESS_PKG, 1, "inflateCount", FD_INFLATE_COUNT),
    {DECOMPRESS_PKG "::DESTROY", XS_Compress__Raw__Bzip2_DESTROY, nullptr, 1},
    BZIP2_ACCESSOR(DECOMPRESS_PKG, 1, "status", FD_STATUS),
    BZIP2_ACCESSOR(DECOMPRESS_PKG, 1, "total_in_lo32", FD_TOTAL_IN),
    BZIP2_ACCESSOR(DECOMPRESS_PKG, 1, "total_out_lo32", FD_TOTAL_OUT),
    BZIP2_ACCESSOR(DECOMPRESS_PKG, 1, "compressedBytes", FD_COMPRESSED),
    BZIP2_ACCESSOR(DECOMPRESS_PKG, 1, "uncompressedBytes", FD_UNCOMPRESSED),
    {nullptr, nullptr, nullptr, 0},
};

extern "C" VK_EXPORT void boot_Compress__Raw__Bzip2(CV* cv) {
    dXSARGS;
    Vesk_xs_version_bootcheck(ax, items, XS_VERSION);
    ext_register_aliases(S_functions, "Bzip2");
    const char* const version = BZ2_bzlibVersion();
    // Checks the library loaded at run time, by the first character of its version string.
    if (version[0] != '1')
        Vesk_croak("Compress::Raw::Bzip2 needs bzip2 version 1.x, you have %s\n", version);
    Vesk_xs_boot_epilog(ax);
}
