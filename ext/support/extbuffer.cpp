/* extbuffer.cpp: input and output buffers of the compression bindings
 * (see extbuffer.h). */
#include "extbuffer.h"

#include <cstdio>

/* The largest room offered in one growth step: counts handed to the
 * libraries are 32-bit. */
static constexpr STRLEN S_MAX_STEP = (STRLEN)1 << 30;

/* Follows one reference to a scalar, with the two refusals. */
static SV* S_follow(SV* sv, const char* name) {
    sv = SvRV(sv);
    // Magic runs first, so that the type and definedness tested here and by the callers are
    // current.
    SvGETMAGIC(sv);
    switch (SvTYPE(sv)) {
    case SVt_PVAV:
    case SVt_PVHV:
    case SVt_PVCV:
        Vesk_croak("%s: buffer parameter is not a SCALAR reference", name);
    default:
        break;
    }
    if (SvROK(sv))
        Vesk_croak("%s: buffer parameter is a reference to a reference", name);
    return sv;
}

SV* ext_deref(SV* sv, const char* name) {
    SvGETMAGIC(sv);
    if (SvROK(sv))
        sv = S_follow(sv, name);
    if (!SvOK(sv))
        sv = Vesk_sv_2mortal(Vesk_newSVpvn("", 0));
    return sv;
}

SV* ext_deref_l(SV* sv, const char* name) {
    SvGETMAGIC(sv);
    // Noted before the buffer is touched: SvPOK_only would otherwise turn stale bytes of an
    // undefined value into output. A reference is itself defined, so its target is tested again.
    bool wipe = !SvOK(sv);
    if (SvROK(sv)) {
        sv = S_follow(sv, name);
        wipe = !SvOK(sv);
    }
    if (SvREADONLY(sv) && VK_curcop != &VK_compiling)
        Vesk_croak("%s: buffer parameter is read-only", name);
    SvUPGRADE(sv, SVt_PV);
    // A shared hash key or a buffer of zero allocated length is not this value's to write, so it
    // gets one of its own first.
    if (SvIsCOW_shared_hash(sv) || (SvPVX(sv) && !SvLEN(sv)))
        Vesk_sv_force_normal_flags(sv, 0);
    if (wipe || !SvPVX(sv)) {
        Vesk_sv_grow(sv, 1);
        SvCUR_set(sv, 0);
        SvPVX(sv)[0] = '\0';
    }
    SvOOK_off(sv);
    SvPOK_only(sv);
    return sv;
}

void ext_bytes_or_croak(SV* sv, const char* message) {
    if (SvUTF8(sv) && !IN_BYTES && !Vesk_sv_utf8_downgrade(sv, true))
        Vesk_croak("%s", message);
}

const char* ext_input_apart(SV* buf, SV* output, const char* in, STRLEN len) {
    if (buf != output)
        return in;
    return SvPVX(Vesk_sv_2mortal(Vesk_newSVpvn(in, len)));
}

SV* ext_dual_status(int code, const char* text) {
    SV* const sv = Vesk_sv_newmortal();
    Vesk_sv_setpv(sv, text);
    // Setting only the number slot and its flag keeps the string valid beside it.
    SvUPGRADE(sv, SVt_PVNV);
    SvNV_set(sv, (NV)code);
    SvNOK_on(sv);
    return sv;
}

void ext_consume_input(SV* buf, const char* next_in, size_t left) {
    char* const start = SvPVX(buf);
    // The two ranges may overlap. With 3 of 10 bytes left, bytes 7 to 9 move to the front and the
    // length becomes 3.
    if (left && next_in != start)
        memmove(start, next_in, left);
    SvCUR_set(buf, left);
    start[left] = '\0';
    SvSETMAGIC(buf);
}

void ext_disp_hex(const void* p, size_t n) {
    const unsigned char* const b = (const unsigned char*)p;
    for (size_t i = 0; i < n; i++)
        printf(" %02x", b[i]);
}

void ext_disp_pointer(const char* label, const void* p) {
    printf("           %s0x%p", label, p);
    if (p) {
        printf(" =>");
        ext_disp_hex(p, 4);
    }
    printf("\n");
}

void ext_return_object(I32 ax, SV* object, SV* status) {
    XS_EXTEND(2);
    ST(0) = object;
    if (ext_wants_list()) {
        ST(1) = status;
        XSRETURN(2);
    }
    XSRETURN(1);
}

char* ext_output_begin(ext_output* o, SV* sv, bool append, STRLEN step, bool decompress,
                       unsigned* room) {
    o->sv = sv;
    o->decompress = decompress;
    o->step = step ? (step < S_MAX_STEP ? step : S_MAX_STEP) : 1;
    if (!append)
        SvCUR_set(sv, 0);
    o->start_length = o->filled = SvCUR(sv);
    const STRLEN len = SvLEN(sv);
    const STRLEN spare = decompress ? 1 : 0;
    // Compared before subtracting, as the unsigned difference would wrap. A decompressing output
    // with 100 bytes allocated and 40 filled offers 100 - 40 - 1 = 59.
    o->region = len > o->filled + spare ? len - o->filled - spare : 0;
    if (o->region > S_MAX_STEP)
        o->region = S_MAX_STEP;
    *room = (unsigned)o->region;
    return SvPVX(sv) + o->filled;
}

char* ext_output_grow(ext_output* o, unsigned* room) {
    // Counts the whole region as written, so call this only when the library left no room: from 40
    // filled and 59 offered, filled becomes 99. The buffer may move, which makes earlier write
    // positions stale.
    o->filled += o->region;
    Vesk_sv_grow(o->sv, o->filled + o->step + 1);
    o->region = o->step;
    if (o->step < S_MAX_STEP)
        o->step *= 2;
    *room = (unsigned)o->region;
    return SvPVX(o->sv) + o->filled;
}

STRLEN ext_output_finish(ext_output* o, unsigned room_left) {
    // Continuing with a 4096-byte region and 96 left, len is 99 + 4096 - 96 = 4099, and 4099 - 40
    // = 4059 bytes are reported.
    const STRLEN len = o->filled + o->region - room_left;
    SvCUR_set(o->sv, len);
    if (o->decompress)
        SvPVX(o->sv)[len] = '\0';
    return len - o->start_length;
}
