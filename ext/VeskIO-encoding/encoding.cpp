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
 * nonzero without LEAVE_SRC) makes it do.
 *
 * The object's methods (and a check sub they call) are script code that
 * may read, write, binmode, pop or close this very handle. Every operation
 * that calls one holds its instance (VeskIO_layer_hold) and works on that
 * instance, not on whatever tops the handle after the call; a call holds
 * the object, its source and the check value, which a pop would free;
 * the operation reads the lower layer's pointers again after any call and
 * ends with EBADF when the call took the layer away. While decode runs,
 * a read of the handle finds nothing more; while encode runs, the text it
 * encodes is out of the layer, and what is printed meanwhile is kept for
 * the next flush. */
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
/* The check value leaves the source as it was (a fallback sub, zero, or
 * LEAVE_SRC): the object converts all it is given, and the layer takes it
 * all as converted. */
static constexpr U32 KEEPS_SOURCE = 2;
/* The check value's bit for leaving the source as it was. */
static constexpr IV CHECK_LEAVE_SRC = 0x0008;
/* The check value the layer is pushed with by default: it trims. */
static constexpr IV CHECK_VESKQQ = 0x0100;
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
    U32 decoding_busy;
};

/* The operation on a layer its script code took away. */
static inline bool S_gone(const VeskIO_layer_hold& hold) {
    if (hold.live())
        return false;
    errno = EBADF;
    return true;
}

/* Whether a conversion under this check value leaves its source as it
 * was, so that what is left tells nothing about what was converted. */
static bool S_check_keeps_source(SV* check) {
    if (!check || SvROK(check) || !SvOK(check))
        return true;
    const IV bits = SvIOK(check) ? SvIVX(check) : SvNOK(check) ? (IV)SvNVX(check) : Vesk_looks_like_number(check) ? SvIV_nomg(check) : 0;
    return bits == 0 || (bits & CHECK_LEAVE_SRC);
}

/* A value kept counted for one scope: a method may drop the layer's own
 * reference to it. */
struct S_counted {
    explicit S_counted(SV* sv) : sv_(SvREFCNT_inc(sv)) {}
    /* takes over a reference the caller made */
    static constexpr struct adopt_t {} adopt{};
    S_counted(SV* sv, adopt_t) : sv_(sv) {}
    ~S_counted() { SvREFCNT_dec(sv_); }
    S_counted(const S_counted&) = delete;
    S_counted& operator=(const S_counted&) = delete;

private:
    SV* sv_;
};

/* Sets a busy mark for one scope, cleared however the scope is left. */
struct S_busy {
    explicit S_busy(U32& mark) : mark_(mark) { mark_ = 1; }
    ~S_busy() { mark_ = 0; }
    S_busy(const S_busy&) = delete;
    S_busy& operator=(const S_busy&) = delete;

private:
    U32& mark_;
};

/* ---- Calls into script code -------------------------------------------- */

/* Calls a sub (or, with `method`, a method of args[0]) in scalar context
 * on an argument stack of its own. Returns the number of results; *result
 * receives the one result (a new reference) when there is exactly one. */
static I32 S_call(const char* name, bool method, SV* const* args, int nargs, I32 flags, SV** result) {
    Vesk_push_stack_level(VESKSI_MAGIC);
    ENTER;
    SAVETMPS;
    /* the stack does not own its values: a pop the sub makes would free
     * the object, its source or the check value under it */
    for (int i = 0; i < nargs; i++)
        SAVEFREESV(SvREFCNT_inc(args[i]));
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

/* The encoding object's `method` of `src` under `check`; dies when it
 * does not give one value. Returns a new reference. */
static SV* S_call_object(VeskIOEncode* e, const char* method, SV* src, SV* check) {
    SV* const args[] = {e->encoder, src, check ? check : &VK_sv_undef};
    SV* result;
    if (S_call(method, true, args, 3, 0, &result) != 1) {
        if (result)
            SvREFCNT_dec(result);
        Vesk_croak("panic: %s did not return a value", method);
    }
    return result;
}

/* The object's decode of `src`, which ends as the bytes not converted.
 * Under a check value that keeps the source, the object is first asked,
 * on a copy and under the layer's usual check, where the whole characters
 * end; only those are then decoded under the layer's own check value, so
 * a character cut by a block boundary waits for the next block. */
static SV* S_decode(VeskIOEncode* e, SV* src) {
    if (!(e->layer_flags & KEEPS_SOURCE))
        return S_call_object(e, "decode", src, e->check_value);
    const S_counted keep_src(src);
    SV* const check = e->check_value;
    const S_counted keep_check(check ? check : &VK_sv_undef);
    STRLEN whole = SvPOK(src) ? SvCUR(src) : 0;
    {
        SV* const probe = Vesk_newSVpvn(SvPOK(src) ? SvPVX(src) : "", whole);
        SV* const trims = Vesk_newSViv(CHECK_VESKQQ);
        const S_counted hold_probe(probe, S_counted::adopt), hold_trims(trims, S_counted::adopt);
        SvREFCNT_dec(S_call_object(e, "decode", probe, trims));
        if (SvPOK(probe) && SvCUR(probe) <= whole)
            whole -= SvCUR(probe);
    }
    /* the probe ran script code: the source is read again */
    if (!SvPOK(src) || SvCUR(src) < whole)
        whole = SvPOK(src) ? SvCUR(src) : 0;
    SV* const head = Vesk_newSVpvn(SvPOK(src) ? SvPVX(src) : "", whole);
    const S_counted hold_head(head, S_counted::adopt);
    SV* const result = S_call_object(e, "decode", head, check);
    if (SvPOK(src) && SvCUR(src) >= whole) {
        char* const p = SvPVX(src);
        const STRLEN rest = SvCUR(src) - whole;
        memmove(p, p + whole, rest);
        SvCUR_set(src, rest);
        p[rest] = '\0';
    }
    return result;
}

/* How many bytes at the end of `s` begin a UTF-8 character they do not
 * complete. */
static STRLEN S_partial_tail(const U8* s, STRLEN len) {
    for (STRLEN back = 1; back <= 4 && back <= len; back++) {
        const U8 c = s[len - back];
        if ((c & 0xC0) == 0x80)
            continue;
        const STRLEN need = c < 0xC0 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        return need > back ? back : 0;
    }
    return 0;
}

/* encode, with the re-entry guard an encode method written in the
 * language needs when it writes to or flushes this same handle. The text
 * buffer fills up without regard to characters, so the object gets the
 * whole characters only: a codec that does not stop at a cut character by
 * itself would write it as an error. `text` ends as what the object left
 * (nothing, under a check value that keeps the source) followed by the
 * cut character. */
static SV* S_encode(VeskIOEncode* e, SV* text) {
    const U32 keeps = e->layer_flags & KEEPS_SOURCE;
    const S_counted keep(text);
    char tail[4];
    STRLEN tail_len = 0;
    if (SvPOK(text)) {
        tail_len = S_partial_tail((const U8*)SvPVX(text), SvCUR(text));
        memcpy(tail, SvPVX(text) + SvCUR(text) - tail_len, tail_len);
        SvCUR_set(text, SvCUR(text) - tail_len);
        *SvEND(text) = '\0';
    }
    SV* result;
    {
        S_busy busy(e->encoding_busy);
        result = S_call_object(e, "encode", text, e->check_value);
    }
    if (keeps || (tail_len && !SvPOK(text))) {
        Vesk_sv_setpvn(text, tail, tail_len);
        SvUTF8_on(text);
    } else if (tail_len) {
        if (!SvUTF8(text))
            Vesk_sv_utf8_upgrade_flags_grow(text, 0, tail_len);
        Vesk_sv_catpvn_flags(text, tail, tail_len, 0);
    }
    return result;
}

/* ---- Layer operations --------------------------------------------------- */

static IV VeskIOEncode_pushed(VeskIO* f, const char* mode, SV* arg, VeskIO_layer_tab* tab) {
    VeskIOEncode* const e = VeskIOSelf(f, VeskIOEncode);
    VeskIOl* const self = *f;
    VeskIO_layer_hold hold(self);
    IV code = VeskIOBuf_pushed(f, mode, nullptr, tab);
    if (S_gone(hold))
        return -1;
    SV* const name = arg ? arg : &VK_sv_undef;
    SV* obj;
    if (S_call("Encode::find_encoding", false, &name, 1, 0, &obj) != 1) {
        if (obj)
            SvREFCNT_dec(obj);
        Vesk_croak("Encode::find_encoding did not return a value");
    }
    if (S_gone(hold)) {
        if (obj)
            SvREFCNT_dec(obj);
        return -1;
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
        if (S_gone(hold)) {
            SvREFCNT_dec(obj);
            return -1;
        }
        e->encoder = Vesk_newSVsv(obj);
        SV* lines;
        const bool asked = S_call("needs_lines", true, &e->encoder, 1, G_EVAL, &lines) == 1 && !S_eval_failed();
        if (S_gone(hold)) {
            /* the pop released the encoder */
            if (lines)
                SvREFCNT_dec(lines);
            SvREFCNT_dec(obj);
            return -1;
        }
        if (!asked) {
            if (Vesk_ckwarn_d(WARN_IO))
                Vesk_warner(WARN_IO, "\"%-p\" does not support needs_lines", (void*)name);
        } else if (SvTRUE(lines)) {
            e->layer_flags |= WANTS_LINES;
        }
        if (lines)
            SvREFCNT_dec(lines);
        self->flags |= VESKIO_F_UTF8;
    }
    if (obj)
        SvREFCNT_dec(obj);
    if (S_gone(hold))
        return -1;
    SV* const fallback = Vesk_get_sv("VeskIO::encoding::fallback", 0);
    e->check_value = fallback ? Vesk_newSVsv(fallback) : nullptr;
    if (S_check_keeps_source(e->check_value))
        e->layer_flags |= KEEPS_SOURCE;
    else
        e->layer_flags &= ~KEEPS_SOURCE;
    e->encoding_busy = 0;
    e->decoding_busy = 0;
    return code;
}

/* Null first: the value's destructor may run script code that uses the
 * layer again. */
static void S_release(SV** svp) {
    SV* const sv = *svp;
    *svp = nullptr;
    if (sv)
        SvREFCNT_dec(sv);
}

static IV VeskIOEncode_popped(VeskIO* f) {
    VeskIOEncode* const e = VeskIOSelf(f, VeskIOEncode);
    /* all out of the layer before any goes: the object's destructor may
     * read from, print to or close the handle it is leaving */
    SV* const held[] = {e->encoder, e->text_buffer, e->pending_bytes, e->check_value};
    e->encoder = e->text_buffer = e->pending_bytes = e->check_value = nullptr;
    VeskIOBuf* const b = &e->base;
    b->buf = b->ptr = b->end = nullptr;
    for (SV* sv : held)
        if (sv)
            SvREFCNT_dec(sv);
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
    /* from here on `f` is this instance, wherever script code moves it */
    VeskIOl* self = *f;
    f = &self;
    VeskIO_layer_hold hold(self);
    /* a read the decode method makes of its own handle: the bytes below
     * are the method's source already */
    if (e->decoding_busy)
        return -1;
    if (VeskIOEncode_flush(f) != 0 || S_gone(hold))
        return -1;
    /* a layer whose pop is under way has no object left */
    if (!e->encoder) {
        errno = EBADF;
        return -1;
    }
    VeskIO* const n = VeskIONext(f);
    if (!*n) {
        self->flags |= VESKIO_F_EOF;
        return -1;
    }
    if (!VeskIO_fast_gets(n)) {
        char mode[8];
        if (!VeskIO_push(n, &VeskIO_veskio, VeskIO_modestr(f, mode), nullptr)) {
            if (S_gone(hold))
                return -1;
            Vesk_croak("panic: cannot push :veskio for %p", (void*)n);
        }
        if (S_gone(hold))
            return -1;
    }
    SSize_t avail;
    for (;;) {
        /* the layer below may run script code of its own */
        const VeskIOl* below = *n;
        avail = Vesk_VeskIO_get_cnt(n);
        if (S_gone(hold))
            return -1;
        if (avail <= 0) {
            avail = Vesk_VeskIO_fill(n);
            if (S_gone(hold))
                return -1;
            if (avail == 0) {
                below = *n;
                avail = Vesk_VeskIO_get_cnt(n);
            } else if (!Vesk_VeskIO_error(n) && !S_gone(hold) && Vesk_VeskIO_eof(n)) {
                avail = 0;
            }
            if (S_gone(hold))
                return -1;
        }
        /* the count belongs to the layer that gave it */
        if (*n != below)
            avail = -1;
        if (avail <= 0 && !(e->layer_flags & WANTS_LINES))
            break;
        char* const ptr = avail > 0 ? Vesk_VeskIO_get_ptr(n) : nullptr;
        if (S_gone(hold))
            return -1;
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
                if (S_gone(hold))
                    return -1;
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
        if (use > 0)
            Vesk_sv_catpvn_flags(e->pending_bytes, ptr, use, 0);
        SvUTF8_off(e->pending_bytes);
        if (!e->encoder) {
            errno = EBADF;
            return -1;
        }
        SV* text;
        {
            S_busy busy(e->decoding_busy);
            text = S_decode(e, e->pending_bytes);
        }
        if (S_gone(hold)) {
            SvREFCNT_dec(text);
            return -1;
        }
        /* The bytes are taken from the layer below only now, and only
         * when the call left that layer's buffer as it was; else (the
         * method moved it) what the object left stays pending. */
        bool below_kept = false;
        if (use > 0) {
            below_kept = *n == below && Vesk_VeskIO_get_ptr(n) == ptr;
            if (S_gone(hold)) {
                SvREFCNT_dec(text);
                return -1;
            }
            below_kept = below_kept && Vesk_VeskIO_get_cnt(n) == avail;
            if (S_gone(hold)) {
                SvREFCNT_dec(text);
                return -1;
            }
        }
        STRLEN len = 0;
        const char* s = nullptr;
        if (SvPOK(text) || SvPOKp(text))
            s = Vesk_sv_2pvutf8(text, &len);
        if (S_gone(hold)) {
            SvREFCNT_dec(text);
            return -1;
        }
        if (len > 0) {
            VeskIOEncode_get_base(f);
            Vesk_sv_setpvn(e->text_buffer, s, len);
            SvUTF8_on(e->text_buffer);
            SvREFCNT_dec(text);
            b->buf = b->ptr = SvPVX(e->text_buffer);
            b->end = b->buf + len;
            self->flags |= VESKIO_F_RDBUF;
            /* Bytes the object left (beyond what was already pending)
             * go back to the layer below. */
            if (below_kept) {
                const STRLEN left = SvCUR(e->pending_bytes);
                const SSize_t back = (SSize_t)left > use ? use : (SSize_t)left;
                SvCUR_set(e->pending_bytes, left - back);
                Vesk_VeskIO_set_ptrcnt(n, ptr + use - back, avail + back - use);
            }
            return 0;
        }
        SvREFCNT_dec(text);
        /* Only part of a character so far: keep it and read on. */
        if (below_kept) {
            Vesk_VeskIO_set_ptrcnt(n, ptr + use, avail - use);
            if (S_gone(hold))
                return -1;
        }
        if (avail <= 0)
            break;
    }
    self->flags |= avail == 0 ? VESKIO_F_EOF : VESKIO_F_ERROR;
    return -1;
}

/* The text a flush hands to encode, taken out of the layer for the call:
 * what the method prints to this handle meanwhile goes to a buffer of its
 * own, put after what the object left when the text comes back. */
class S_text_loan {
public:
    S_text_loan(VeskIOEncode* e, VeskIO_layer_hold& hold) : e_(e), hold_(hold), text_(e->text_buffer) {
        VeskIOBuf* const b = &e_->base;
        e_->text_buffer = nullptr;
        b->buf = b->ptr = b->end = nullptr;
        e_->base.base.flags &= ~VESKIO_F_WRBUF;
    }
    ~S_text_loan() { give_back(); }
    S_text_loan(const S_text_loan&) = delete;
    S_text_loan& operator=(const S_text_loan&) = delete;
    SV* text() const { return text_; }
    /* whether the method printed to the handle while it had the text */
    bool printed() const { return printed_; }

    /* Puts the text back (unless the layer went away) and says whether
     * it still holds a partial character. */
    bool give_back() {
        SV* const text = text_;
        if (!text)
            return false;
        text_ = nullptr;
        if (!hold_.live()) {
            SvREFCNT_dec(text);
            return false;
        }
        VeskIOBuf* const b = &e_->base;
        U32& flags = e_->base.base.flags;
        SV* const printed = e_->text_buffer;
        if (printed) {
            if ((flags & VESKIO_F_WRBUF) && b->buf == SvPVX(printed) && b->ptr > b->buf) {
                Vesk_sv_catpvn_flags(text, b->buf, b->ptr - b->buf, 0);
                printed_ = true;
            }
            e_->text_buffer = nullptr;
            SvREFCNT_dec(printed);
        }
        e_->text_buffer = text;
        const STRLEN left = SvCUR(text);
        b->buf = SvPVX(text);
        b->ptr = b->end = b->buf + left;
        flags &= ~VESKIO_F_RDBUF;
        if (left)
            flags |= VESKIO_F_WRBUF;
        else
            flags &= ~VESKIO_F_WRBUF;
        VeskIOl* self = &e_->base.base;
        VeskIOEncode_get_base(&self);
        return left > 0 && !printed_;
    }

private:
    VeskIOEncode* e_;
    VeskIO_layer_hold& hold_;
    SV* text_;
    bool printed_ = false;
};

static IV VeskIOEncode_flush(VeskIO* f) {
    VeskIOEncode* const e = VeskIOSelf(f, VeskIOEncode);
    VeskIOBuf* const b = &e->base;
    IV code = 0;
    if (!e->text_buffer)
        return 0;
    VeskIOl* self = *f;
    f = &self;
    VeskIO_layer_hold hold(self);
    VeskIO* const n = VeskIONext(f);
    U32& flags = self->flags;
    /* a second pass writes what encode printed to this handle */
    bool wrote = false;
    for (int pass = 0; pass < 2 && (flags & VESKIO_F_WRBUF) && b->ptr > b->buf; pass++) {
        if (e->encoding_busy)
            return 0;
        if (!e->encoder) {
            errno = EBADF;
            return -1;
        }
        wrote = true;
        SvCUR_set(e->text_buffer, b->ptr - b->buf);
        SvUTF8_on(e->text_buffer);
        S_text_loan loan(e, hold);
        SV* const bytes = S_encode(e, loan.text());
        /* the text must be back before the layers below run script code */
        const bool partial = loan.give_back();
        if (S_gone(hold)) {
            SvREFCNT_dec(bytes);
            return -1;
        }
        STRLEN len;
        const char* const s = SvPV(bytes, len);
        if (S_gone(hold) || !*n) {
            SvREFCNT_dec(bytes);
            return -1;
        }
        if (Vesk_VeskIO_write(n, s, len) != (SSize_t)len)
            code = -1;
        SvREFCNT_dec(bytes);
        if (S_gone(hold))
            return -1;
        if (Vesk_VeskIO_flush(n) != 0)
            code = -1;
        if (S_gone(hold))
            return -1;
        /* A partial character stays at the front for the next flush. */
        if (partial || (pass == 1 && loan.printed()))
            return code;
        if (!loan.printed())
            break;
    }
    if (!wrote && (flags & VESKIO_F_RDBUF)) {
        if (e->pending_bytes && SvCUR(e->pending_bytes) && *n) {
            SV* const pending = SvREFCNT_inc(e->pending_bytes);
            const STRLEN len = SvCUR(pending);
            if (Vesk_VeskIO_unread(n, SvPVX(pending), len) != (SSize_t)len)
                code = -1;
            if (hold.live())
                SvCUR_set(pending, 0);
            SvREFCNT_dec(pending);
            if (S_gone(hold))
                return -1;
        }
        if (b->ptr < b->end) {
            if (e->encoding_busy)
                return 0;
            if (!e->encoder) {
                errno = EBADF;
                return -1;
            }
            SV* const rest = Vesk_sv_2mortal(Vesk_newSVpvn(b->ptr, b->end - b->ptr));
            SvUTF8_on(rest);
            SV* const bytes = S_encode(e, rest);
            if (S_gone(hold) || !*n) {
                SvREFCNT_dec(bytes);
                return -1;
            }
            STRLEN len;
            const char* const s = SvPV(bytes, len);
            if (!S_gone(hold) && Vesk_VeskIO_unread(n, s, len) != (SSize_t)len)
                code = -1;
            SvREFCNT_dec(bytes);
            if (S_gone(hold))
                return -1;
        }
    }
    if (e->text_buffer)
        b->ptr = b->end = b->buf;
    flags &= ~(VESKIO_F_RDBUF | VESKIO_F_WRBUF);
    return code;
}

static SSize_t VeskIOEncode_write(VeskIO* f, const void* vbuf, Size_t count) {
    VeskIOEncode* const e = VeskIOSelf(f, VeskIOEncode);
    if (!(e->layer_flags & WANTS_LINES))
        return VeskIOBuf_write(f, vbuf, count);
    VeskIOl* self = *f;
    f = &self;
    VeskIO_layer_hold hold(self);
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
        /* a layer its own flush took away lost the text it held */
        if (S_gone(hold))
            return -1;
        if (done != want)
            break;
        const bool failed = nl && VeskIOEncode_flush(f) != 0;
        if (S_gone(hold))
            return -1;
        if (failed)
            break;
    }
    return p - start;
}

static Off_t VeskIOEncode_tell(VeskIO* f) {
    VeskIOBuf* const b = VeskIOSelf(f, VeskIOBuf);
    VeskIOl* self = *f;
    f = &self;
    VeskIO_layer_hold hold(self);
    VeskIOEncode_flush(f);
    if (S_gone(hold))
        return (Off_t)-1;
    if (b->buf && b->ptr > b->buf)
        Vesk_croak("Cannot tell at partial character");
    return Vesk_VeskIO_tell(VeskIONext(f));
}

static IV VeskIOEncode_close(VeskIO* f) {
    VeskIOEncode* const e = VeskIOSelf(f, VeskIOEncode);
    VeskIOBuf* const b = &e->base;
    VeskIOl* self = *f;
    f = &self;
    VeskIO_layer_hold hold(self);
    U32& flags = self->flags;
    if (flags & VESKIO_F_RDBUF) {
        if (e->pending_bytes)
            SvCUR_set(e->pending_bytes, 0);
        b->ptr = b->end = b->buf;
    }
    const IV code = VeskIOBase_close(f);
    /* a method the flush ran closed or popped the handle: its own close
     * or the pop has dealt with the layer */
    if (!hold.live())
        return code;
    /* The handle is closed whatever is left over: a second close (at
     * exit, say) finds nothing to complain of. */
    const bool partial = e->text_buffer && b->buf && b->ptr > b->buf;
    if (e->text_buffer)
        S_release(&e->text_buffer);
    b->buf = b->ptr = b->end = nullptr;
    flags &= ~(VESKIO_F_RDBUF | VESKIO_F_WRBUF);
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
