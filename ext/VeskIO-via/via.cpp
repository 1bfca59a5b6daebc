/* via.cpp (VeskIO::via): the layer "via", whose operations are carried
 * out by the methods of a class written in the language.
 *
 * Each instance holds the invocant (the class name, then the object that
 * PUSHED or OPEN returned), a cache of the class's methods looked up once
 * each, the bytes the last FILL returned (the layer's read buffer, of
 * which `cnt` bytes at its end are unread), and a glob of its own whose
 * I/O record reads and writes the layers below, handed to every method.
 * Methods run on a stack level of their own, so they may do any I/O,
 * including popping or closing this very layer: every operation holds
 * its instance (VeskIO_layer_hold) and works on that instance, not on
 * whatever tops the handle after the call; a method that took the layer
 * away ends the operation with EBADF. A call holds the sub, the invocant
 * and the handle below it counts, since the pop releases the layer's.
 * Counts a method returns are bounded by the buffers they describe: a
 * method can get nothing outside them read or written. */
#include "extsupport.h"

#include <cerrno>
#include <initializer_list>

static constexpr const char* XS_VERSION = "0.09";
/* Warning category of layer problems. */
static constexpr U32 WARN_LAYER = 8;

enum via_method {
    M_PUSHED, M_POPPED, M_OPEN, M_FDOPEN, M_SYSOPEN, M_GETARG, M_FILENO, M_READ, M_WRITE,
    M_FILL, M_CLOSE, M_SEEK, M_TELL, M_UNREAD, M_FLUSH, M_SETLINEBUF, M_CLEARERR, M_ERROR,
    M_EOF, M_BINMODE, M_UTF8, METHOD_COUNT
};

static const char* const S_method_names[METHOD_COUNT] = {
    "PUSHED", "POPPED", "OPEN", "FDOPEN", "SYSOPEN", "GETARG", "FILENO", "READ", "WRITE",
    "FILL", "CLOSE", "SEEK", "TELL", "UNREAD", "FLUSH", "SETLINEBUF", "CLEARERR", "ERROR",
    "EOF", "BINMODE", "UTF8",
};

/* A cache slot of a method the class does not have. */
static char S_missing_marker;
#define METHOD_MISSING ((CV*)&S_missing_marker)

struct VeskIOVia {
    VeskIOl base;
    HV*     stash;                   /* the class */
    SV*     obj;                     /* the invocant; owned */
    SV*     var;                     /* what FILL last returned; owned */
    SSize_t cnt;                     /* unread bytes at the end of var */
    IO*     io;                      /* the I/O record of the glob below */
    SV*     fh;                      /* reference to that glob; owned */
    CV*     methods[METHOD_COUNT];   /* counted, or METHOD_MISSING */
    bool    closing;                 /* a close has begun: a close its
                                      * methods start runs none again */
    U32     running;                 /* bit per method now running */
};
static_assert(METHOD_COUNT <= 32, "one bit per method");

static inline VeskIOVia* S_self(VeskIO* f) { return VeskIOSelf(f, VeskIOVia); }

/* The operation on a layer the method took away. */
static inline bool S_gone(const VeskIO_layer_hold& hold) {
    if (hold.live())
        return false;
    errno = EBADF;
    return true;
}

static CV* S_fetchmethod(VeskIOVia* s, via_method m) {
    CV*& slot = s->methods[m];
    if (!slot) {
        const char* const name = S_method_names[m];
        GV* const gv = s->stash ? Vesk_gv_fetchmeth(s->stash, name, strlen(name), 0) : nullptr;
        slot = gv && GvCV(gv) ? (CV*)SvREFCNT_inc((SV*)GvCV(gv)) : METHOD_MISSING;
    }
    return slot == METHOD_MISSING ? nullptr : slot;
}

/* The glob that stands for the layers below, made on first use in the
 * class's package and then taken out of it, so only the layer holds it. */
static void S_make_below_handle(VeskIOVia* s) {
    GV* const gv = Vesk_newGVgen(HvNAME(s->stash));
    s->io = GvIOn(gv);
    s->fh = Vesk_newRV((SV*)gv);
    (void)hv_delete(s->stash, GvNAME(gv), GvNAMELEN(gv), G_DISCARD);
}

/* Calls a method of the held instance `s` with the invocant, the
 * arguments and the handle below. Null when the class has no such method
 * (or the layer was popped before); else the result, a temporary of the
 * caller's, or undef when the method returned nothing. The caller checks
 * its hold before it touches `s` again. */
static SV* S_call(VeskIOVia* s, via_method m, I32 flags, std::initializer_list<SV*> args = {}) {
    if (!s->obj)
        return nullptr;
    /* What a method does to its own handle (a flush from FLUSH, a read
     * from FILL) takes the default instead of calling it again, which
     * would never end. */
    const U32 bit = U32(1) << m;
    if (s->running & bit)
        return nullptr;
    CV* const cv = S_fetchmethod(s, m);
    if (!cv)
        return nullptr;
    struct running_mark {
        VeskIOVia* s;
        U32 bit;
        ~running_mark() { s->running &= ~bit; }
    } mark{s, bit};
    s->running |= bit;
    VeskIO* const below = &s->base.next;
    Vesk_push_stack_level(VESKSI_MAGIC);
    ENTER;
    SAVEFREESV(SvREFCNT_inc((SV*)cv));
    SAVEFREESV(SvREFCNT_inc(s->obj));
    dSP;
    PUSHMARK(sp);
    XPUSHs(s->obj);
    for (SV* a : args)
        XPUSHs(a);
    if (*below) {
        if (!s->fh)
            S_make_below_handle(s);
        SAVEFREESV(SvREFCNT_inc(s->fh));
        IoIFP(s->io) = below;
        IoOFP(s->io) = below;
        XPUSHs(s->fh);
    } else {
        VeskIO_debug("No next\n");
    }
    PUTBACK;
    const I32 count = Vesk_call_sv((SV*)cv, flags);
    SV* result = &VK_sv_undef;
    if (count > 0) {
        SPAGAIN;
        /* the invocant the method may return dies with the scope */
        result = Vesk_sv_2mortal(SvREFCNT_inc(POPs));
        PUTBACK;
    }
    LEAVE;
    Vesk_pop_stack_level();
    return result;
}

static IV VeskIOVia_pushed(VeskIO* f, const char* mode, SV* arg, VeskIO_layer_tab* tab) {
    const IV code = VeskIOBase_pushed(f, mode, nullptr, tab);
    if (code)
        return code;
    VeskIOVia* const s = S_self(f);
    if (!arg || !SvOK(arg)) {
        Vesk_ck_warner(WARN_LAYER, "No package specified");
        errno = EINVAL;
        return -1;
    }
    STRLEN len;
    const char* const pkg = SvPV(arg, len);
    s->obj = Vesk_newSVpvn("VeskIO::via::", 13);
    Vesk_sv_catpvn_flags(s->obj, pkg, len, 0);
    s->stash = Vesk_gv_stashpvn(SvPVX(s->obj), (U32)SvCUR(s->obj), 0);
    if (!s->stash) {
        SvREFCNT_dec(s->obj);
        s->obj = SvREFCNT_inc(arg);
        s->stash = Vesk_gv_stashpvn(pkg, (U32)len, 0);
    }
    if (!s->stash) {
        Vesk_ck_warner(WARN_LAYER, "Cannot find package '%.*s'", (int)len, pkg);
        errno = ENOSYS;
        return -1;
    }
    char lmode[8];
    if (!mode)
        mode = VeskIO_modestr(f, lmode);
    VeskIO_layer_hold hold(&s->base);
    SV* const result = S_call(s, M_PUSHED, G_SCALAR, {Vesk_newSVpvn_flags(mode, strlen(mode), SVs_TEMP)});
    if (S_gone(hold))
        return -1;
    if (!result) {
        errno = ENOSYS;
        return -1;
    }
    if (Vesk_sv_isobject(result)) {
        SV* const old = s->obj;
        s->obj = SvREFCNT_inc(result);
        SvREFCNT_dec(old);
        if (S_gone(hold))  /* the old invocant's destructor took it away */
            return -1;
    } else if (const IV refused = SvIV(result)) {
        return refused;
    }
    SV* const utf8 = S_call(s, M_UTF8, G_SCALAR,
                            {(s->base.flags & VESKIO_F_UTF8) ? &VK_sv_yes : &VK_sv_no});
    const bool on = utf8 && SvTRUE(utf8);
    if (S_gone(hold))
        return -1;
    if (on)
        s->base.flags |= VESKIO_F_UTF8;
    else
        s->base.flags &= ~VESKIO_F_UTF8;
    if (S_fetchmethod(s, M_FILL))
        s->base.flags |= VESKIO_F_FASTGETS;
    else
        s->base.flags &= ~VESKIO_F_FASTGETS;
    return 0;
}

/* Releases what the layer owns. Runs once per instance, from the pop that
 * holds it, even when POPPED's own script code popped the layer again. */
static IV VeskIOVia_popped(VeskIO* f) {
    VeskIOVia* const s = S_self(f);
    if (s->stash)
        (void)S_call(s, M_POPPED, G_VOID);
    if (s->var) {
        SvREFCNT_dec(s->var);
        s->var = nullptr;
    }
    if (s->io) {
        IoIFP(s->io) = nullptr;
        IoOFP(s->io) = nullptr;
        s->io = nullptr;
    }
    s->cnt = 0;
    s->stash = nullptr;
    SV* const fh = s->fh;
    SV* const obj = s->obj;
    s->fh = nullptr;
    s->obj = nullptr;
    for (CV*& slot : s->methods) {
        if (slot && slot != METHOD_MISSING)
            SvREFCNT_dec((SV*)slot);
        slot = nullptr;
    }
    /* last: a destructor may run script code that uses the layer again */
    SvREFCNT_dec(fh);
    SvREFCNT_dec(obj);
    return 0;
}

/* Opens through the first layer below this one in the list that can. */
static VeskIO* S_open_below(VeskIOVia* s, VeskIO_list* layers, IV n, const char* mode, int fd,
                            int imode, int perm, int narg, SV** args) {
    VeskIO_layer_hold hold(&s->base);
    VeskIO* const below = &s->base.next;
    for (IV m = n - 1; m >= 0; m--) {
        VeskIO_layer_tab* const t = VeskIO_layer_fetch(layers, m, nullptr);
        if (!t || !t->open)
            continue;
        const bool ok = t->open(t, layers, m, mode, fd, imode, perm, below, narg, args) != nullptr;
        if (S_gone(hold))
            return nullptr;
        if (!ok) {
            VeskIO_debug("Open fail %s => %p->%p\n", t->name, (void*)below, (void*)*below);
            return nullptr;
        }
        VeskIO_debug("Opened with %s => %p->%p\n", t->name, (void*)below, (void*)*below);
        if (m + 1 < n) {
            const bool failed = VeskIO_apply_layera(below, mode, layers, m + 1, n) != 0;
            if (S_gone(hold))
                return nullptr;
            if (failed) {
                Vesk_VeskIO_close(below);
                return nullptr;
            }
        }
        return below;
    }
    VeskIO_debug("Nothing to open with");
    return nullptr;
}

static VeskIO* VeskIOVia_open(VeskIO_layer_tab* tab, VeskIO_list* layers, IV n, const char* mode,
                              int fd, int imode, int perm, VeskIO* f, int narg, SV** args) {
    if (!f)
        f = VeskIO_allocate();
    if (!f || !VeskIO_push(f, tab, mode, VeskIO_arg_fetch(layers, n)))
        return nullptr;
    VeskIOVia* const s = S_self(f);
    VeskIO_layer_hold hold(&s->base);
    SV* result = nullptr;
    if (fd >= 0)
        result = S_call(s, M_FDOPEN, G_SCALAR, {Vesk_sv_2mortal(Vesk_newSViv(fd))});
    else if (narg > 0 && *mode == '#')
        result = S_call(s, M_SYSOPEN, G_SCALAR,
                        {args[0], Vesk_sv_2mortal(Vesk_newSViv(imode)),
                         Vesk_sv_2mortal(Vesk_newSViv(perm))});
    else if (narg > 0)
        result = S_call(s, M_OPEN, G_SCALAR, {args[0]});
    if (S_gone(hold))
        return nullptr;
    bool opened = false;
    if (result) {
        if (Vesk_sv_isobject(result)) {
            SV* const old = s->obj;
            s->obj = SvREFCNT_inc(result);
            SvREFCNT_dec(old);
            opened = true;
        } else {
            opened = SvTRUE(result);
        }
    } else {
        opened = S_open_below(s, layers, n, mode, fd, imode, perm, narg, args) != nullptr;
    }
    if (S_gone(hold))
        return nullptr;
    if (opened)
        return f;
    /* the instance may have moved down the stack meanwhile */
    VeskIO* p = f;
    while (*p && *p != &s->base)
        p = VeskIONext(p);
    if (*p)
        VeskIO_pop(p);
    return nullptr;
}

static IV VeskIOVia_binmode(VeskIO* f) {
    VeskIOVia* const s = S_self(f);
    VeskIO_layer_hold hold(&s->base);
    SV* const result = S_call(s, M_BINMODE, G_SCALAR);
    if (S_gone(hold))
        return -1;
    if (!result || !SvOK(result)) {
        VeskIO* p = f;
        while (*p && *p != &s->base)
            p = VeskIONext(p);
        if (*p)
            VeskIO_pop(p);
        return 0;
    }
    return SvIV(result);
}

static SV* VeskIOVia_getarg(VeskIO* f, void* param, int flags) {
    (void)param, (void)flags;
    VeskIOVia* const s = S_self(f);
    VeskIO_layer_hold hold(&s->base);
    SV* const result = S_call(s, M_GETARG, G_SCALAR);
    return result ? Vesk_newSVsv(result) : nullptr;
}

static IV VeskIOVia_fileno(VeskIO* f) {
    VeskIOVia* const s = S_self(f);
    VeskIO_layer_hold hold(&s->base);
    SV* const result = S_call(s, M_FILENO, G_SCALAR);
    if (S_gone(hold))
        return -1;
    return result ? SvIV(result) : Vesk_VeskIO_fileno(&s->base.next);
}

static SSize_t VeskIOVia_read(VeskIO* f, void* vbuf, Size_t count) {
    if (!((*f)->flags & VESKIO_F_CANREAD))
        return 0;
    if ((*f)->flags & VESKIO_F_FASTGETS)
        return VeskIOBase_read(f, vbuf, count);
    VeskIOVia* const s = S_self(f);
    VeskIO_layer_hold hold(&s->base);
    SV* const buffer = Vesk_sv_2mortal(Vesk_newSV(count));
    SV* const result = S_call(s, M_READ, G_SCALAR,
                              {buffer, Vesk_sv_2mortal(Vesk_newSViv((IV)count))});
    if (S_gone(hold))
        return -1;
    if (!result)
        return 0;
    const IV claimed = SvIV(result);
    if (claimed < 0)
        return -1;
    /* the count the method claims, held to what was asked for and to
     * what it really left in the buffer */
    STRLEN have = 0;
    const char* const data = SvOK(buffer) ? SvPV(buffer, have) : "";
    Size_t got = (Size_t)claimed;
    if (got > count)
        got = count;
    if (got > have)
        got = have;
    memcpy(vbuf, data, got);
    return (SSize_t)got;
}

static SSize_t VeskIOVia_unread(VeskIO* f, const void* vbuf, Size_t count) {
    VeskIOVia* const s = S_self(f);
    VeskIO_layer_hold hold(&s->base);
    SV* const result = S_call(s, M_UNREAD, G_SCALAR,
                              {Vesk_newSVpvn_flags((const char*)vbuf, count, SVs_TEMP)});
    if (S_gone(hold))
        return -1;
    if (result)
        return (SSize_t)SvIV(result);
    /* the default pushes a pending layer above this one */
    VeskIO* p = f;
    while (*p && *p != &s->base)
        p = VeskIONext(p);
    return *p ? VeskIOBase_unread(p, vbuf, count) : -1;
}

static SSize_t VeskIOVia_write(VeskIO* f, const void* vbuf, Size_t count) {
    if (!((*f)->flags & VESKIO_F_CANWRITE))
        return 0;
    VeskIOVia* const s = S_self(f);
    VeskIO_layer_hold hold(&s->base);
    SV* const bytes = Vesk_sv_2mortal(Vesk_newSVpvn((const char*)vbuf, count));
    SV* const result = S_call(s, M_WRITE, G_SCALAR, {bytes});
    if (S_gone(hold))
        return -1;
    if (!result)
        return -1;
    const IV taken = SvIV(result);
    /* more than it was given would send the caller past its buffer */
    return taken > (IV)count ? (SSize_t)count : (SSize_t)taken;
}

static IV VeskIOVia_seek(VeskIO* f, Off_t offset, int whence) {
    VeskIOVia* const s = S_self(f);
    VeskIO_layer_hold hold(&s->base);
    SV* const result = S_call(s, M_SEEK, G_SCALAR,
                              {Vesk_sv_2mortal(Vesk_newSViv((IV)offset)),
                               Vesk_sv_2mortal(Vesk_newSViv(whence))});
    if (S_gone(hold))
        return -1;
    return result ? SvIV(result) : -1;
}

static Off_t VeskIOVia_tell(VeskIO* f) {
    VeskIOVia* const s = S_self(f);
    VeskIO_layer_hold hold(&s->base);
    SV* const result = S_call(s, M_TELL, G_SCALAR);
    if (S_gone(hold) || !result)
        return (Off_t)-1;
    return SvNOK(result) ? (Off_t)SvNV(result) : (Off_t)SvIV(result);
}

static IV VeskIOVia_close(VeskIO* f) {
    VeskIOVia* const s = S_self(f);
    if (s->closing)
        return 0;
    s->closing = true;
    VeskIO_layer_hold hold(&s->base);
    IV code = VeskIOBase_close(f);
    if (S_gone(hold))
        return -1;
    SV* const result = S_call(s, M_CLOSE, G_SCALAR);
    if (S_gone(hold))
        return -1;
    if (result && SvIV(result) != 0)
        code = SvIV(result);
    s->base.flags &= ~(VESKIO_F_RDBUF | VESKIO_F_WRBUF);
    return code;
}

static IV VeskIOVia_flush(VeskIO* f) {
    VeskIOVia* const s = S_self(f);
    VeskIO_layer_hold hold(&s->base);
    SV* const result = S_call(s, M_FLUSH, G_SCALAR);
    const IV code = result ? SvIV(result) : 0;
    if (S_gone(hold))
        return -1;
    if (s->var && s->cnt > 0) {
        SvREFCNT_dec(s->var);
        s->var = nullptr;
        s->cnt = 0;
    }
    return code;
}

static IV VeskIOVia_fill(VeskIO* f) {
    if (!((*f)->flags & VESKIO_F_CANREAD))
        return -1;
    VeskIOVia* const s = S_self(f);
    VeskIO_layer_hold hold(&s->base);
    SV* const result = S_call(s, M_FILL, G_SCALAR);
    /* the string first: taking it may run an overload */
    STRLEN len = 0;
    const char* const bytes = result && SvOK(result) ? SvPV(result, len) : nullptr;
    if (S_gone(hold))
        return -1;
    if (s->var) {
        SvREFCNT_dec(s->var);
        s->var = nullptr;
    }
    s->cnt = 0;
    if (!bytes) {
        s->base.flags |= VESKIO_F_EOF;
        return -1;
    }
    s->var = Vesk_newSVpvn(bytes, len);
    s->cnt = (SSize_t)len;
    return 0;
}

static IV VeskIOVia_eof(VeskIO* f) {
    VeskIOVia* const s = S_self(f);
    VeskIO_layer_hold hold(&s->base);
    SV* const result = S_call(s, M_EOF, G_SCALAR);
    const IV code = result ? SvIV(result) : 0;
    if (S_gone(hold))
        return 1;
    VeskIOl* self = &s->base;
    return result ? code : VeskIOBase_eof(&self);
}

static IV VeskIOVia_error(VeskIO* f) {
    VeskIOVia* const s = S_self(f);
    VeskIO_layer_hold hold(&s->base);
    SV* const result = S_call(s, M_ERROR, G_SCALAR);
    const IV code = result ? SvIV(result) : 0;
    if (S_gone(hold))
        return 1;
    VeskIOl* self = &s->base;
    return result ? code : VeskIOBase_error(&self);
}

static void VeskIOVia_clearerr(VeskIO* f) {
    VeskIOVia* const s = S_self(f);
    VeskIO_layer_hold hold(&s->base);
    (void)S_call(s, M_CLEARERR, G_VOID);
    VeskIOl* self = &s->base;
    if (hold.live())
        VeskIOBase_clearerr(&self);
}

static void VeskIOVia_setlinebuf(VeskIO* f) {
    VeskIOVia* const s = S_self(f);
    VeskIO_layer_hold hold(&s->base);
    (void)S_call(s, M_SETLINEBUF, G_VOID);
    if (hold.live())
        s->base.flags |= VESKIO_F_LINEBUF;
}
/* The read buffer, when the handle reads and FILL gave one. */
static SV* S_fill_buffer(VeskIO* f) {
    return ((*f)->flags & VESKIO_F_CANREAD) ? S_self(f)->var : nullptr;
}

static char* VeskIOVia_get_base(VeskIO* f) {
    SV* const var = S_fill_buffer(f);
    return var ? SvPVX(var) : nullptr;
}

static char* VeskIOVia_get_ptr(VeskIO* f) {
    SV* const var = S_fill_buffer(f);
    return var ? SvPVX(var) + SvCUR(var) - S_self(f)->cnt : nullptr;
}

static SSize_t VeskIOVia_get_cnt(VeskIO* f) {
    return S_fill_buffer(f) ? S_self(f)->cnt : 0;
}

static SSize_t VeskIOVia_bufsiz(VeskIO* f) {
    SV* const var = S_fill_buffer(f);
    return var ? (SSize_t)SvCUR(var) : 0;
}

static void VeskIOVia_set_ptrcnt(VeskIO* f, char* ptr, SSize_t cnt) {
    (void)ptr;
    VeskIOVia* const s = S_self(f);
    const SSize_t size = s->var ? (SSize_t)SvCUR(s->var) : 0;
    s->cnt = cnt < 0 ? 0 : cnt > size ? size : cnt;
}

static VeskIO* VeskIOVia_dup(VeskIO* f, VeskIO* o, void* param, int flags) {
    return VeskIOBase_dup(f, o, param, flags);
}

static VeskIO_layer_tab VeskIO_object = {
    sizeof(VeskIO_layer_tab),
    "via",
    sizeof(VeskIOVia),
    VESKIO_KIND_BUFFERED | VESKIO_KIND_DESTRUCT,
    VeskIOVia_pushed,
    VeskIOVia_popped,
    VeskIOVia_open,
    VeskIOVia_binmode,
    VeskIOVia_getarg,
    VeskIOVia_fileno,
    VeskIOVia_dup,
    VeskIOVia_read,
    VeskIOVia_unread,
    VeskIOVia_write,
    VeskIOVia_seek,
    VeskIOVia_tell,
    VeskIOVia_close,
    VeskIOVia_flush,
    VeskIOVia_fill,
    VeskIOVia_eof,
    VeskIOVia_error,
    VeskIOVia_clearerr,
    VeskIOVia_setlinebuf,
    VeskIOVia_get_base,
    VeskIOVia_bufsiz,
    VeskIOVia_get_ptr,
    VeskIOVia_get_cnt,
    VeskIOVia_set_ptrcnt,
};

extern "C" VK_EXPORT void boot_VeskIO__via(CV* cv) {
    dXSARGS;
    Vesk_xs_version_bootcheck(ax, items, XS_VERSION);
    VeskIO_define_layer(&VeskIO_object);
    Vesk_xs_boot_epilog(ax);
}
