/* The "encoding" I/O layer: a buffering layer whose buffer holds text.
 * On input it takes blocks of bytes from the layer below, decodes them
 * with an encoding object into the text buffer, and hands back to the
 * layer below whatever the object did not consume; on output it encodes
 * the text buffer when flushed.
 *
 * Invariants: the buffer start is always the text buffer's string; the
 * bytes not decoded yet live in `pending_bytes`, an owned copy (the
 * object's decode trims it in place, so it must never alias the lower
 * layer's buffer); the encoding object learns what it converted by
 * trimming its source, which the check value (VeskIO::encoding::fallback,
 * nonzero without LEAVE_SRC) makes it do. */
#include "extsupport.h"
#include "veskio.h"
#include "xsub.h"

#include <cerrno>
#include <cstring>

static constexpr const char* XS_VERSION = "0.12";
static constexpr const char* SOURCE_FILE = "encoding";

/* The text buffer's size unless the handle asks for another. */
static constexpr Size_t ENCODE_BUFSIZ = 1024;
/* The encoding object wants to be given whole lines. */
static constexpr U32 WANTS_LINES = 1;
/* Warning category of I/O problems. */
static constexpr U32 WARN_IO = 5;

struct VeskIOEncode {
    VeskIOBuf base;
    SV* text_buffer;
    SV* pending_bytes;
    SV* encoder;
    SV* check_value;
    U32 layer_flags;
    U32 encoding_busy;
};

/* ---- Calls into script code -------------------------------------------- */

/* Calls a sub (or, with `method`, a method of args[0]) in scalar context
 * on an argument stack of its own. Returns the number of results; *result
 * receives the one result (a new reference) when there is exactly one. */
static I32 S_call(const char* name, bool method, SV* const* args, int nargs, I32 flags, SV** result) {
    Vesk_push_stack_level(VESKSI_MAGIC);
    ENTER;
    SAVETMPS;
    SV** sp = VK_stack_sp;
    PUSHMARK(sp);
    EXTEND(sp, nargs);
    for (int i = 0; i < nargs; i++)
        PUSHs(args[i]);
    PUTBACK;
    const I32 count = method ? Vesk_call_method(name, G_SCALAR | flags) : Vesk_call_pv(name, G_SCALAR | flags);
    SPAGAIN;
    SV* r = nullptr;
    if (count == 1) {
        r = POPs;
        SvREFCNT_inc(r);
    }
    PUTBACK;
    FREETMPS;
    LEAVE;
    Vesk_pop_stack_level();
    *result = r;
    return count;
}

static bool S_eval_failed() {
    SV* const err = VK_errgv ? GvSV(VK_errgv) : nullptr;
    return err && SvTRUE(err);
}

/* The encoding object's encode or decode of `src`; dies when it does not
 * give one value. Returns a new reference. */
static SV* S_convert(VeskIOEncode* e, const char* method, SV* src) {
    SV* const args[] = {e->encoder, src, e->check_value ? e->check_value : &VK_sv_undef};
    SV* result;
    if (S_call(method, true, args, 3, 0, &result) != 1) {
        if (result)
            SvREFCNT_dec(result);
        Vesk_croak("panic: %s did not return a value", method);
    }
    return result;
}

/* encode, with the re-entry guard an encode method written in the
 * language needs when it writes to or flushes this same handle. */
static SV* S_encode(VeskIOEncode* e, SV* text) {
    e->encoding_busy = 1;
    SV* const args[] = {e->encoder, text, e->check_value ? e->check_value : &VK_sv_undef};
    SV* result;
    const I32 n = S_call("encode", true, args, 3, 0, &result);
    e->encoding_busy = 0;
    if (n != 1) {
        if (result)
            SvREFCNT_dec(result);
        Vesk_croak("panic: encode did not return a value");
    }
    return result;
}

/* ---- Layer operations --------------------------------------------------- */

static IV VeskIOEncode_pushed(VeskIO* f, const char* mode, SV* arg, VeskIO_layer_tab* tab) {
    VeskIOEncode* const e = VeskIOSelf(f, VeskIOEncode);
    IV code = VeskIOBuf_pushed(f, mode, nullptr, tab);
    SV* const name = arg ? arg : &VK_sv_undef;
    SV* obj;
    if (S_call("Encode::find_encoding", false, &name, 1, 0, &obj) != 1) {
        if (obj)
            SvREFCNT_dec(obj);
        Vesk_croak("Encode::find_encoding did not return a value");
    }
    if (!SvROK(obj) || !SvOBJECT(SvRV(obj))) {
        e->encoder = nullptr;
        if (Vesk_ckwarn_d(WARN_IO))
            Vesk_warner(WARN_IO, "Cannot find encoding \"%-p\"", (void*)name);
        errno = EINVAL;
        code = -1;
    } else {
        SV* renewed;
        const I32 n = S_call("renew", true, &obj, 1, G_EVAL, &renewed);
        if (n != 1 || S_eval_failed()) {
            if (Vesk_ckwarn_d(WARN_IO))
                Vesk_warner(WARN_IO, "\"%-p\" does not support renew method", (void*)name);
            if (renewed)
                SvREFCNT_dec(renewed);
        } else {
            SvREFCNT_dec(obj);
            obj = renewed;
        }
        e->encoder = Vesk_newSVsv(obj);
        SV* lines;
        if (S_call("needs_lines", true, &e->encoder, 1, G_EVAL, &lines) != 1 || S_eval_failed()) {
            if (Vesk_ckwarn_d(WARN_IO))
                Vesk_warner(WARN_IO, "\"%-p\" does not support needs_lines", (void*)name);
        } else if (SvTRUE(lines)) {
            e->layer_flags |= WANTS_LINES;
        }
        if (lines)
            SvREFCNT_dec(lines);
        VeskIOBase(f)->flags |= VESKIO_F_UTF8;
    }
    if (obj)
        SvREFCNT_dec(obj);
    SV* const fallback = Vesk_get_sv("VeskIO::encoding::fallback", 0);
    e->check_value = fallback ? Vesk_newSVsv(fallback) : nullptr;
    e->encoding_busy = 0;
    return code;
}

static void S_release(SV** svp) {
    if (*svp) {
        SvREFCNT_dec(*svp);
        *svp = nullptr;
    }
}

static IV VeskIOEncode_popped(VeskIO* f) {
    VeskIOEncode* const e = VeskIOSelf(f, VeskIOEncode);
    S_release(&e->encoder);
    S_release(&e->text_buffer);
    S_release(&e->pending_bytes);
    S_release(&e->check_value);
    return 0;
}

static SV* VeskIOEncode_getarg(VeskIO* f, void*, int) {
    VeskIOEncode* const e = VeskIOSelf(f, VeskIOEncode);
    if (!e->encoder)
        return Vesk_newSV(0);
    SV* name;
    if (S_call("name", true, &e->encoder, 1, 0, &name) != 1) {
        if (name)
            SvREFCNT_dec(name);
        return Vesk_newSV(0);
    }
    SV* const copy = Vesk_newSVsv(name);
    SvREFCNT_dec(name);
    return copy;
}

static char* VeskIOEncode_get_base(VeskIO* f) {
    VeskIOEncode* const e = VeskIOSelf(f, VeskIOEncode);
    VeskIOBuf* const b = &e->base;
    if (!b->bufsiz)
        b->bufsiz = ENCODE_BUFSIZ;
    if (!e->text_buffer) {
        e->text_buffer = Vesk_newSV(b->bufsiz);
        Vesk_sv_setpvn(e->text_buffer, "", 0);
    }
    b->buf = SvPVX(e->text_buffer);
    if (!b->ptr)
        b->ptr = b->buf;
    if (!b->end)
        b->end = b->buf;
    if (SvLEN(e->text_buffer) < b->bufsiz) {
        const SSize_t poff = b->ptr - b->buf, eoff = b->end - b->buf;
        b->buf = Vesk_sv_grow(e->text_buffer, b->bufsiz);
        b->ptr = b->buf + poff;
        b->end = b->buf + eoff;
    }
    if (b->ptr < b->buf || b->ptr > b->buf + SvLEN(e->text_buffer)) {
        Vesk_warn(" ptr %p(%p)%p", (void*)b->buf, (void*)b->ptr, (void*)(b->buf + SvLEN(e->text_buffer)));
        abort();
    }
    return b->buf;
}

static IV VeskIOEncode_flush(VeskIO* f);

static IV VeskIOEncode_fill(VeskIO* f) {
    VeskIOEncode* const e = VeskIOSelf(f, VeskIOEncode);
    VeskIOBuf* const b = &e->base;
    if (VeskIOEncode_flush(f) != 0)
        return -1;
    VeskIO* const n = VeskIONext(f);
    if (!VeskIO_fast_gets(n)) {
        char mode[8];
        if (!VeskIO_push(n, &VeskIO_veskio, VeskIO_modestr(f, mode), nullptr))
            Vesk_croak("panic: cannot push :veskio for %p", (void*)n);
    }
    SSize_t avail;
    for (;;) {
        avail = Vesk_VeskIO_get_cnt(n);
        if (avail <= 0) {
            avail = Vesk_VeskIO_fill(n);
            if (avail == 0)
                avail = Vesk_VeskIO_get_cnt(n);
            else if (!Vesk_VeskIO_error(n) && Vesk_VeskIO_eof(n))
                avail = 0;
        }
        if (avail <= 0 && !(e->layer_flags & WANTS_LINES))
            break;
        char* const ptr = Vesk_VeskIO_get_ptr(n);
        SSize_t use = avail > 0 ? avail : 0;
        b->ptr = b->end = nullptr;
        VeskIOEncode_get_base(f);
        if (!e->pending_bytes)
            e->pending_bytes = Vesk_newSVpvn("", 0);
        if (!SvPOK(e->pending_bytes))
            Vesk_sv_setpvn(e->pending_bytes, "", 0);
        if (e->layer_flags & WANTS_LINES) {
            const char* nl = ptr + use;
            while (nl > ptr && nl[-1] != '\n')
                nl--;
            if (nl > ptr) {
                use = nl - ptr;
            } else if (avail > 0) {
                Vesk_sv_catpvn_flags(e->pending_bytes, ptr, use, 0);
                Vesk_VeskIO_set_ptrcnt(n, ptr + use, 0);
                continue;
            } else if (!SvCUR(e->pending_bytes)) {
                break;
            }
        }
        const STRLEN have = SvCUR(e->pending_bytes);
        if (have) {
            if ((Size_t)use + have > b->bufsiz) {
                if (e->layer_flags & WANTS_LINES) {
                    b->bufsiz = use + have;
                    VeskIOEncode_get_base(f);
                } else {
                    use = b->bufsiz > have ? b->bufsiz - have : 0;
                }
            }
        } else if ((Size_t)use > b->bufsiz) {
            if (e->layer_flags & WANTS_LINES) {
                b->bufsiz = use;
                VeskIOEncode_get_base(f);
            } else {
                use = b->bufsiz;
            }
        }
        /* Always a copy: decode trims its source in place. */
        Vesk_sv_catpvn_flags(e->pending_bytes, ptr, use, 0);
        SvUTF8_off(e->pending_bytes);
        SV* const text = S_convert(e, "decode", e->pending_bytes);
        STRLEN len = 0;
        const char* s = nullptr;
        if (SvPOK(text) || SvPOKp(text))
            s = Vesk_sv_2pvutf8(text, &len);
        if (len > 0) {
            Vesk_sv_setpvn(e->text_buffer, s, len);
            SvUTF8_on(e->text_buffer);
            SvREFCNT_dec(text);
            b->buf = b->ptr = SvPVX(e->text_buffer);
            b->end = b->buf + len;
            VeskIOBase(f)->flags |= VESKIO_F_RDBUF;
            /* Bytes the object left (beyond what was already pending)
             * go back to the layer below. */
            const STRLEN left = SvCUR(e->pending_bytes);
            const SSize_t back = (SSize_t)left > use ? use : (SSize_t)left;
            Vesk_VeskIO_set_ptrcnt(n, ptr + use - back, avail + back - use);
            SvCUR_set(e->pending_bytes, left - back);
            return 0;
        }
        SvREFCNT_dec(text);
        /* Only part of a character so far: keep it and read on. */
        Vesk_VeskIO_set_ptrcnt(n, ptr + use, avail - use);
        if (avail <= 0)
            break;
    }
    VeskIOBase(f)->flags |= avail == 0 ? VESKIO_F_EOF : VESKIO_F_ERROR;
    return -1;
}

static IV VeskIOEncode_flush(VeskIO* f) {
    VeskIOEncode* const e = VeskIOSelf(f, VeskIOEncode);
    VeskIOBuf* const b = &e->base;
    IV code = 0;
    if (!e->text_buffer)
        return 0;
    VeskIO* const n = VeskIONext(f);
    U32& flags = VeskIOBase(f)->flags;
    if ((flags & VESKIO_F_WRBUF) && b->ptr > b->buf) {
        if (e->encoding_busy)
            return 0;
        SvCUR_set(e->text_buffer, b->ptr - b->buf);
        SvUTF8_on(e->text_buffer);
        SV* const bytes = S_encode(e, e->text_buffer);
        STRLEN len;
        const char* const s = SvPV(bytes, len);
        if (Vesk_VeskIO_write(n, s, len) != (SSize_t)len)
            code = -1;
        SvREFCNT_dec(bytes);
        if (Vesk_VeskIO_flush(n) != 0)
            code = -1;
        /* A partial character stays at the front for the next flush. */
        if (SvCUR(e->text_buffer)) {
            b->buf = SvPVX(e->text_buffer);
            b->ptr = b->buf + SvCUR(e->text_buffer);
            b->end = b->ptr;
            return code;
        }
    } else if (flags & VESKIO_F_RDBUF) {
        if (e->pending_bytes && SvCUR(e->pending_bytes)) {
            const STRLEN len = SvCUR(e->pending_bytes);
            if (Vesk_VeskIO_unread(n, SvPVX(e->pending_bytes), len) != (SSize_t)len)
                code = -1;
            SvCUR_set(e->pending_bytes, 0);
        }
        if (b->ptr < b->end) {
            if (e->encoding_busy)
                return 0;
            SV* const rest = Vesk_sv_2mortal(Vesk_newSVpvn(b->ptr, b->end - b->ptr));
            SvUTF8_on(rest);
            SV* const bytes = S_encode(e, rest);
            STRLEN len;
            const char* const s = SvPV(bytes, len);
            if (Vesk_VeskIO_unread(n, s, len) != (SSize_t)len)
                code = -1;
            SvREFCNT_dec(bytes);
        }
    }
    b->ptr = b->end = b->buf;
    flags &= ~(VESKIO_F_RDBUF | VESKIO_F_WRBUF);
    return code;
}

static SSize_t VeskIOEncode_write(VeskIO* f, const void* vbuf, Size_t count) {
    VeskIOEncode* const e = VeskIOSelf(f, VeskIOEncode);
    if (!(e->layer_flags & WANTS_LINES))
        return VeskIOBuf_write(f, vbuf, count);
    const char* const start = (const char*)vbuf;
    const char* p = start;
    const char* const end = start + count;
    while (p < end) {
        const char* nl = (const char*)memchr(p, '\n', end - p);
        const char* const stop = nl ? nl + 1 : end;
        const SSize_t want = stop - p;
        const SSize_t done = VeskIOBuf_write(f, p, want);
        if (done > 0)
            p += done;
        if (done != want)
            break;
        if (nl && VeskIOEncode_flush(f) != 0)
            break;
    }
    return p - start;
}

static Off_t VeskIOEncode_tell(VeskIO* f) {
    VeskIOBuf* const b = VeskIOSelf(f, VeskIOBuf);
    VeskIOEncode_flush(f);
    if (b->buf && b->ptr > b->buf)
        Vesk_croak("Cannot tell at partial character");
    return Vesk_VeskIO_tell(VeskIONext(f));
}

static IV VeskIOEncode_close(VeskIO* f) {
    VeskIOEncode* const e = VeskIOSelf(f, VeskIOEncode);
    VeskIOBuf* const b = &e->base;
    U32& flags = VeskIOBase(f)->flags;
    if (flags & VESKIO_F_RDBUF) {
        if (e->pending_bytes)
            SvCUR_set(e->pending_bytes, 0);
        b->ptr = b->end = b->buf;
    }
    const IV code = VeskIOBase_close(f);
    /* The handle is closed whatever is left over: a second close (at
     * exit, say) finds nothing to complain of. */
    const bool partial = e->text_buffer && b->buf && b->ptr > b->buf;
    if (e->text_buffer)
        S_release(&e->text_buffer);
    b->buf = b->ptr = b->end = nullptr;
    VeskIOBase(f)->flags &= ~(VESKIO_F_RDBUF | VESKIO_F_WRBUF);
    if (partial)
        Vesk_croak("Close with partial character");
    return code;
}

static VeskIO* VeskIOEncode_dup(VeskIO* f, VeskIO* o, void* param, int flags) {
    VeskIO* const r = VeskIOBase_dup(f, o, param, flags);
    if (r) {
        VeskIOEncode* const fe = VeskIOSelf(f, VeskIOEncode);
        VeskIOEncode* const oe = VeskIOSelf(o, VeskIOEncode);
        if (oe->encoder)
            fe->encoder = VeskIO_sv_dup(oe->encoder);
    }
    return r;
}

static VeskIO_layer_tab VeskIO_encode = {
    sizeof(VeskIO_layer_tab),
    "encoding",
    sizeof(VeskIOEncode),
    VESKIO_KIND_BUFFERED | VESKIO_KIND_DESTRUCT,
    VeskIOEncode_pushed,
    VeskIOEncode_popped,
    VeskIOBuf_open,
    nullptr, /* binmode: binmode and :raw pop the layer */
    VeskIOEncode_getarg,
    VeskIOBase_fileno,
    VeskIOEncode_dup,
    VeskIOBuf_read,
    VeskIOBuf_unread,
    VeskIOEncode_write,
    VeskIOBuf_seek,
    VeskIOEncode_tell,
    VeskIOEncode_close,
    VeskIOEncode_flush,
    VeskIOEncode_fill,
    VeskIOBase_eof,
    VeskIOBase_error,
    VeskIOBase_clearerr,
    VeskIOBase_setlinebuf,
    VeskIOEncode_get_base,
    VeskIOBuf_bufsiz,
    VeskIOBuf_get_ptr,
    VeskIOBuf_get_cnt,
    VeskIOBuf_set_ptrcnt,
};

static const xs_function S_functions[] = {
    {nullptr, nullptr, nullptr},
};

extern "C" VK_EXPORT void boot_VeskIO__encoding(CV* cv) {
    dXSARGS;
    Vesk_xs_version_bootcheck(ax, items, XS_VERSION);
    SV* const fallback = Vesk_get_sv("VeskIO::encoding::fallback", GVFETCH_ADD | GVFETCH_ADDMULTI);
    Vesk_push_stack_level(VESKSI_MAGIC);
    if (!Vesk_get_cv("Encode::VESKQQ", 0))
        Vesk_load_module(VESK_LOADMOD_NOIMPORT, Vesk_newSVpvs("Encode"), nullptr);
    SV* value;
    const I32 n = S_call("Encode::VESKQQ", false, nullptr, 0, 0, &value);
    Vesk_pop_stack_level();
    if (n != 1) {
        if (value)
            SvREFCNT_dec(value);
        Vesk_croak("%s did not return a value", "Encode::VESKQQ");
    }
    Vesk_sv_setsv_flags(fallback, value, SV_OPT_GMAGIC);
    SvREFCNT_dec(value);
    VeskIO_define_layer(&VeskIO_encode);
    Vesk_xs_register(S_functions, SOURCE_FILE);
    Vesk_xs_boot_epilog(ax);
}
