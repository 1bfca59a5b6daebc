/* scalar.cpp (VeskIO::scalar): the layer "scalar", a file whose contents
 * are the string of a value.
 *
 * The layer is its own buffer: the line reader and the buffered-read
 * defaults read the value's string in place through get_ptr/get_cnt, so
 * no copying layer sits above it. The value belongs to the program, which
 * may change it while the handle is open, so every operation measures the
 * string afresh. Invariants:
 * - `offset` is never negative (a seek that would make it so fails and
 *   leaves it alone), but may lie beyond the string's end;
 * - bytes [length, offset) are not part of the file until a write covers
 *   them, and a write fills them with zeros first;
 * - nothing reads or writes outside [0, length) of the string, except a
 *   write, which grows the buffer first;
 * - a round of buffer access starts with get_cnt (or a read, write or
 *   seek), the only operations that run the value's get-magic and make
 *   its text; get_ptr, get_base, bufsiz and set_ptrcnt then read that
 *   text without running anything, so the count a reader was given
 *   stays true for the pointer it asks for next;
 * - script code that runs (FETCH, STORE, an overload) may close the
 *   handle or free the value: the operation holds both across it, and
 *   ends with EBADF when the layer is gone afterwards. */
#include "extsupport.h"

#include <cerrno>

static constexpr const char* XS_VERSION = "0.08";
/* Warning category of layer problems. */
static constexpr U32 WARN_LAYER = 8;
/* Clone flag of a layer's getarg: duplicate for another interpreter. */
static constexpr int DUP_CLONE = 1;

struct VeskIOScalar {
    VeskIOl base;
    SV*     var;     /* the value whose string is the file; counted */
    Off_t   offset;  /* the current byte position */
    SV*     shown;   /* the text of a value that keeps no string of its own
                      * (a reference), as of the last round; owned */
};

static inline VeskIOScalar* S_self(VeskIO* f) { return VeskIOSelf(f, VeskIOScalar); }

static inline bool S_readable(VeskIO* f) {
    return ((*f)->flags & VESKIO_F_CANREAD) != 0;
}

/* The text the current round reads: the value's string, the copy made
 * for a value that keeps none, or nothing for an undefined value. Runs no
 * script code. */
static const char* S_text(VeskIOScalar* s, STRLEN* len) {
    SV* const sv = s->var;
    if (SvPOKp(sv)) {
        *len = SvCUR(sv);
        return SvPVX(sv);
    }
    if (SvOK(sv) && s->shown) {
        *len = SvCUR(s->shown);
        return SvPVX(s->shown);
    }
    *len = 0;
    return SvPVX(sv) ? SvPVX(sv) : "";
}

/* Whether reading the value can run script code (get-magic, or the
 * overloaded string form of a reference). */
static inline bool S_may_call(SV* sv) { return SvGMAGICAL(sv) || SvROK(sv); }

/* Starts a round: runs get-magic and makes the value's text. Returns the
 * text, or null (errno EBADF) when script code that ran took the layer
 * away. */
/* Runs the value's get-magic where it has any, the value held: a close
 * from FETCH releases the layer's count on it. False (errno EBADF) when
 * the script code took the layer away. */
static bool S_get_magic_held(SV* sv, const VeskIO_layer_hold& hold) {
    if (S_may_call(sv)) {
        (void)Vesk_sv_2mortal(SvREFCNT_inc(sv));
        SvGETMAGIC(sv);
        if (!hold.live()) {
            errno = EBADF;
            return false;
        }
    }
    return true;
}

static const char* S_refresh(VeskIOScalar* s, STRLEN* len) {
    SV* const sv = s->var;
    VeskIO_layer_hold hold(&s->base);
    if (!S_get_magic_held(sv, hold))
        return nullptr;
    if (SvOK(sv) && !SvPOKp(sv)) {
        STRLEN n;
        const char* const p = SvPV_nomg(sv, n);
        if (!hold.live()) {
            errno = EBADF;
            return nullptr;
        }
        if (!SvPOKp(sv)) {
            if (!s->shown)
                s->shown = Vesk_newSVpvn(p, n);
            else
                Vesk_sv_setpvn(s->shown, p, n);
        }
    }
    return S_text(s, len);
}

/* The value made a modifiable string of its own, for a write or a seek. */
static char* S_force_string(SV* sv, STRLEN* len) {
    if (!SvOK(sv))
        Vesk_sv_setpvn(sv, "", 0);
    return SvPV_force_nomg(sv, *len);
}

static IV VeskIOScalar_pushed(VeskIO* f, const char* mode, SV* arg, VeskIO_layer_tab* tab) {
    VeskIOScalar* const s = S_self(f);
    if (arg && SvROK(arg)) {
        SV* const target = SvRV(arg);
        if (SvREADONLY(target) && mode && *mode != 'r') {
            Vesk_ck_warner(WARN_LAYER, "%s", VK_no_modify);
            errno = EINVAL;
            return -1;
        }
        s->var = SvREFCNT_inc(target);
        STRLEN len;
        if (!S_refresh(s, &len))
            return -1;
    } else if (arg && SvOK(arg)) {
        s->var = SvREFCNT_inc(Vesk_get_sv(SvPV_nolen(arg), GVFETCH_ADD));
    } else {
        s->var = Vesk_newSVpvn("", 0);
    }
    SvUPGRADE(s->var, SVt_PV);
    const IV code = VeskIOBase_pushed(f, mode, arg, tab);
    if (!SvOK(s->var) || ((*f)->flags & VESKIO_F_TRUNCATE))
        SvCUR_set(s->var, 0);
    s->offset = ((*f)->flags & VESKIO_F_APPEND) ? (Off_t)SvCUR(s->var) : 0;
    SvSETMAGIC(s->var);
    return code;
}

static IV VeskIOScalar_popped(VeskIO* f) {
    VeskIOScalar* const s = S_self(f);
    SV* const var = s->var;
    SV* const shown = s->shown;
    s->var = nullptr;
    s->shown = nullptr;
    SvREFCNT_dec(shown);
    SvREFCNT_dec(var);
    return 0;
}

static VeskIO* VeskIOScalar_open(VeskIO_layer_tab* tab, VeskIO_list* layers, IV n,
                                 const char* mode, int fd, int imode, int perm, VeskIO* f,
                                 int narg, SV** args) {
    (void)fd, (void)imode, (void)perm;
    SV* const arg = narg > 0 ? args[0] : VeskIO_arg_fetch(layers, n);
    if (!arg || !(SvROK(arg) || SvPOK(arg)))
        return nullptr;
    if (!f)
        f = VeskIO_allocate();
    if (!f || !VeskIO_push(f, tab, mode, arg))
        return nullptr;
    (*f)->flags |= VESKIO_F_OPEN;
    return f;
}

static IV VeskIOScalar_fileno(VeskIO* f) {
    (void)f;
    return -1;
}

static SSize_t VeskIOScalar_read(VeskIO* f, void* vbuf, Size_t count) {
    if (!f)
        return 0;
    if (!S_readable(f)) {
        (*f)->flags |= VESKIO_F_ERROR;
        errno = EBADF;
        return 0;
    }
    VeskIOScalar* const s = S_self(f);
    STRLEN len;
    const char* const p = S_refresh(s, &len);
    if (!p)
        return -1;
    if (s->offset >= (Off_t)len)
        return 0;
    Size_t got = len - (STRLEN)s->offset;
    if (got > count)
        got = count;
    memcpy(vbuf, p + s->offset, got);
    s->offset += (Off_t)got;
    return (SSize_t)got;
}

static SSize_t VeskIOScalar_write(VeskIO* f, const void* vbuf, Size_t count) {
    if (!((*f)->flags & VESKIO_F_CANWRITE))
        return 0;
    VeskIOScalar* const s = S_self(f);
    SV* const sv = s->var;
    VeskIO_layer_hold hold(&s->base);
    if (!S_get_magic_held(sv, hold))
        return -1;
    STRLEN len;
    (void)S_force_string(sv, &len);
    if (!hold.live()) {
        errno = EBADF;
        return -1;
    }
    if (s->base.flags & VESKIO_F_APPEND)
        s->offset = (Off_t)len;
    const STRLEN at = (STRLEN)s->offset;
    if (count > (STRLEN)-2 - at)
        Vesk_croak("%s", "panic: memory wrap");
    char* const buf = SvGROW(sv, at + count + 1);
    /* the gap a seek left, which the program may have reused meanwhile */
    if (at > len)
        memset(buf + len, 0, at - len);
    memcpy(buf + at, vbuf, count);
    s->offset += (Off_t)count;
    if ((STRLEN)s->offset > len) {
        SvCUR_set(sv, (STRLEN)s->offset);
        buf[SvCUR(sv)] = '\0';
    }
    SvPOK_only_UTF8(sv);
    SvSETMAGIC(sv);
    return (SSize_t)count;
}

static IV VeskIOScalar_seek(VeskIO* f, Off_t offset, int whence) {
    VeskIOScalar* const s = S_self(f);
    SV* const sv = s->var;
    STRLEN cur_len;
    if (!S_refresh(s, &cur_len))
        return -1;
    const Off_t len = (Off_t)cur_len;
    Off_t target = s->offset;
    switch (whence) {
    case SEEK_SET:
        target = offset;
        break;
    case SEEK_CUR:
        target = __builtin_add_overflow(s->offset, offset, &target) ? -1 : target;
        break;
    case SEEK_END:
        target = __builtin_add_overflow(len, offset, &target) ? -1 : target;
        break;
    default:
        break;
    }
    /* refused before it is stored: a negative position would send later
     * reads and writes before the string */
    if (target < 0) {
        Vesk_ck_warner(WARN_LAYER, "%s", "Offset outside string");
        errno = EINVAL;
        return -1;
    }
    s->offset = target;
    /* Only a plain string gets the zeros now; a write zero-fills any gap
     * itself, so a read-only or referencing value is left untouched. */
    if (!SvTHINKFIRST(sv) && (SvPOK(sv) || !SvOK(sv))) {
        const STRLEN cur = SvPOK(sv) ? SvCUR(sv) : 0;
        if ((uint64_t)target > (uint64_t)cur) {
            if ((uint64_t)target > (uint64_t)((STRLEN)-2))
                Vesk_croak("%s", "panic: memory wrap");
            char* const buf = SvGROW(sv, (STRLEN)target + 1);
            memset(buf + cur, 0, (STRLEN)target - cur);
        } else if (!SvPVX(sv)) {
            (void)SvGROW(sv, 1);
        }
        if (!SvPOK(sv)) {
            SvCUR_set(sv, 0);
            SvPVX(sv)[0] = '\0';
        }
        SvPOK_on(sv);
    }
    return 0;
}

static Off_t VeskIOScalar_tell(VeskIO* f) { return S_self(f)->offset; }

static IV VeskIOScalar_fill(VeskIO* f) {
    (void)f;
    return -1;
}

static IV VeskIOScalar_flush(VeskIO* f) {
    (void)f;
    return 0;
}

static IV VeskIOScalar_close(VeskIO* f) {
    VeskIOl* const l = *f;
    VeskIO_layer_hold hold(l);
    const IV code = VeskIOBase_close(f);
    if (hold.live())
        l->flags &= ~(VESKIO_F_RDBUF | VESKIO_F_WRBUF);
    return code;
}

static char* VeskIOScalar_get_base(VeskIO* f) {
    if (!S_readable(f))
        return nullptr;
    STRLEN len;
    return (char*)S_text(S_self(f), &len);
}

static char* VeskIOScalar_get_ptr(VeskIO* f) {
    if (!S_readable(f))
        return nullptr;
    VeskIOScalar* const s = S_self(f);
    STRLEN len;
    char* const base = (char*)S_text(s, &len);
    /* never a pointer past the string: the count beside it is then 0 */
    return base + (s->offset < (Off_t)len ? (STRLEN)s->offset : len);
}

static SSize_t VeskIOScalar_get_cnt(VeskIO* f) {
    if (!S_readable(f))
        return 0;
    VeskIOScalar* const s = S_self(f);
    STRLEN len;
    if (!S_refresh(s, &len))
        return 0;
    return s->offset < (Off_t)len ? (SSize_t)(len - (STRLEN)s->offset) : 0;
}

static SSize_t VeskIOScalar_bufsiz(VeskIO* f) {
    if (!S_readable(f))
        return 0;
    STRLEN len;
    (void)S_text(S_self(f), &len);
    return (SSize_t)len;
}

static void VeskIOScalar_set_ptrcnt(VeskIO* f, char* ptr, SSize_t cnt) {
    (void)ptr;
    VeskIOScalar* const s = S_self(f);
    STRLEN len;
    (void)S_text(s, &len);
    if (cnt < 0)
        cnt = 0;
    s->offset = (SSize_t)len > cnt ? (Off_t)(len - (STRLEN)cnt) : 0;
}

static SV* VeskIOScalar_arg(VeskIO* f, void* param, int flags) {
    (void)param;
    SV* var = S_self(f)->var;
    if (flags & DUP_CLONE)
        var = VeskIO_sv_dup(var);
    else if (flags & VESKIO_DUP_FD)
        var = Vesk_newSVsv(var);
    else
        var = SvREFCNT_inc(var);
    return Vesk_newRV_noinc(var);
}

static VeskIO* VeskIOScalar_dup(VeskIO* f, VeskIO* o, void* param, int flags) {
    VeskIOScalar* const os = S_self(o);
    VeskIO_layer_hold hold(&os->base);
    f = VeskIOBase_dup(f, o, param, flags);
    if (f && hold.live() && *f && (*f)->table == os->base.table)
        S_self(f)->offset = os->offset;
    return f;
}

static VeskIO_layer_tab VeskIO_scalar = {
    sizeof(VeskIO_layer_tab),
    "scalar",
    sizeof(VeskIOScalar),
    VESKIO_KIND_RAW | VESKIO_KIND_BUFFERED,
    VeskIOScalar_pushed,
    VeskIOScalar_popped,
    VeskIOScalar_open,
    VeskIOBase_binmode,
    VeskIOScalar_arg,
    VeskIOScalar_fileno,
    VeskIOScalar_dup,
    VeskIOScalar_read,
    nullptr,
    VeskIOScalar_write,
    VeskIOScalar_seek,
    VeskIOScalar_tell,
    VeskIOScalar_close,
    VeskIOScalar_flush,
    VeskIOScalar_fill,
    VeskIOBase_eof,
    VeskIOBase_error,
    VeskIOBase_clearerr,
    VeskIOBase_setlinebuf,
    VeskIOScalar_get_base,
    VeskIOScalar_bufsiz,
    VeskIOScalar_get_ptr,
    VeskIOScalar_get_cnt,
    VeskIOScalar_set_ptrcnt,
};

extern "C" VK_EXPORT void boot_VeskIO__scalar(CV* cv) {
    dXSARGS;
    Vesk_xs_version_bootcheck(ax, items, XS_VERSION);
    VeskIO_define_layer(&VeskIO_scalar);
    Vesk_xs_boot_epilog(ax);
}
