/* via.cpp (VeskIO::via): the layer "via", whose operations are carried
 * out by the methods of a class written in the language.
 *
 * Each instance holds the invocant (the class name, then the object that
 * PUSHED or OPEN returned), a cache of the class's methods looked up once
 * each, the bytes the last FILL returned (the layer's read buffer, of
 * which `cnt` bytes at its end are unread), and a glob of its own whose
 * I/O record reads and writes the layers below, handed to every method.
 * Methods run on a stack level of their own, so they may do any I/O.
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
};

static inline VeskIOVia* S_self(VeskIO* f) { return VeskIOSelf(f, VeskIOVia); }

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

/* Calls a method with the invocant, the arguments and the handle below.
 * Null when the class has no such method; else the result (a temporary,
 * or undef when the method returned nothing). */
static SV* S_call(VeskIO* f, via_method m, I32 flags, std::initializer_list<SV*> args = {}) {
    VeskIOVia* const s = S_self(f);
    CV* const cv = S_fetchmethod(s, m);
    if (!cv)
        return nullptr;
    Vesk_push_stack_level(VESKSI_MAGIC);
    ENTER;
    dSP;
    PUSHMARK(sp);
    XPUSHs(s->obj);
    for (SV* a : args)
        XPUSHs(a);
    if (*VeskIONext(f)) {
        if (!s->fh)
            S_make_below_handle(s);
        IoIFP(s->io) = VeskIONext(f);
        IoOFP(s->io) = VeskIONext(f);
        XPUSHs(s->fh);
    } else {
        VeskIO_debug("No next\n");
    }
    PUTBACK;
    const I32 count = Vesk_call_sv((SV*)cv, flags);
    SV* result = &VK_sv_undef;
    if (count > 0) {
        SPAGAIN;
        result = POPs;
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
    SV* const result = S_call(f, M_PUSHED, G_SCALAR, {Vesk_newSVpvn_flags(mode, strlen(mode), SVs_TEMP)});
    if (!result) {
        errno = ENOSYS;
        return -1;
    }
    if (Vesk_sv_isobject(result)) {
        SvREFCNT_dec(s->obj);
        s->obj = SvREFCNT_inc(result);
    } else if (const IV refused = SvIV(result)) {
        return refused;
    }
    SV* const utf8 = S_call(f, M_UTF8, G_SCALAR,
                            {((*f)->flags & VESKIO_F_UTF8) ? &VK_sv_yes : &VK_sv_no});
    if (utf8 && SvTRUE(utf8))
        (*f)->flags |= VESKIO_F_UTF8;
    else
        (*f)->flags &= ~VESKIO_F_UTF8;
    if (S_fetchmethod(s, M_FILL))
        (*f)->flags |= VESKIO_F_FASTGETS;
    else
        (*f)->flags &= ~VESKIO_F_FASTGETS;
    return 0;
}

static IV VeskIOVia_popped(VeskIO* f) {
    VeskIOVia* const s = S_self(f);
    if (s->stash)
        (void)S_call(f, M_POPPED, G_VOID);
    if (s->var) {
        SvREFCNT_dec(s->var);
        s->var = nullptr;
    }
    if (s->io) {
        IoIFP(s->io) = nullptr;
        IoOFP(s->io) = nullptr;
        s->io = nullptr;
    }
    if (s->fh) {
        SvREFCNT_dec(s->fh);
        s->fh = nullptr;
    }
    if (s->obj) {
        SvREFCNT_dec(s->obj);
        s->obj = nullptr;
    }
    for (CV*& slot : s->methods) {
        if (slot && slot != METHOD_MISSING)
            SvREFCNT_dec((SV*)slot);
        slot = nullptr;
    }
    return 0;
}

/* Opens through the first layer below this one in the list that can. */
static VeskIO* S_open_below(VeskIO* f, VeskIO_list* layers, IV n, const char* mode, int fd,
                            int imode, int perm, int narg, SV** args) {
    for (IV m = n - 1; m >= 0; m--) {
        VeskIO_layer_tab* const t = VeskIO_layer_fetch(layers, m, nullptr);
        if (!t || !t->open)
            continue;
        VeskIO* const below = VeskIONext(f);
        if (!t->open(t, layers, m, mode, fd, imode, perm, below, narg, args)) {
            VeskIO_debug("Open fail %s => %p->%p\n", t->name, (void*)below, (void*)*below);
            return nullptr;
        }
        VeskIO_debug("Opened with %s => %p->%p\n", t->name, (void*)below, (void*)*below);
        if (m + 1 < n && VeskIO_apply_layera(below, mode, layers, m + 1, n) != 0) {
            Vesk_VeskIO_close(below);
            return nullptr;
        }
        return f;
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
    SV* result = nullptr;
    if (fd >= 0)
        result = S_call(f, M_FDOPEN, G_SCALAR, {Vesk_sv_2mortal(Vesk_newSViv(fd))});
    else if (narg > 0 && *mode == '#')
        result = S_call(f, M_SYSOPEN, G_SCALAR,
                        {args[0], Vesk_sv_2mortal(Vesk_newSViv(imode)),
                         Vesk_sv_2mortal(Vesk_newSViv(perm))});
    else if (narg > 0)
        result = S_call(f, M_OPEN, G_SCALAR, {args[0]});
    VeskIO* opened = nullptr;
    if (result) {
        if (Vesk_sv_isobject(result)) {
            SvREFCNT_dec(s->obj);
            s->obj = SvREFCNT_inc(result);
            opened = f;
        } else if (SvTRUE(result)) {
            opened = f;
        }
    } else {
        opened = S_open_below(f, layers, n, mode, fd, imode, perm, narg, args);
    }
    if (!opened)
        VeskIO_pop(f);
    return opened;
}

static IV VeskIOVia_binmode(VeskIO* f) {
    SV* const result = S_call(f, M_BINMODE, G_SCALAR);
    if (!result || !SvOK(result)) {
        VeskIO_pop(f);
        return 0;
    }
    return SvIV(result);
}

static SV* VeskIOVia_getarg(VeskIO* f, void* param, int flags) {
    (void)param, (void)flags;
    SV* const result = S_call(f, M_GETARG, G_SCALAR);
    return result ? Vesk_newSVsv(result) : nullptr;
}

static IV VeskIOVia_fileno(VeskIO* f) {
    SV* const result = S_call(f, M_FILENO, G_SCALAR);
    return result ? SvIV(result) : Vesk_VeskIO_fileno(VeskIONext(f));
}

static SSize_t VeskIOVia_read(VeskIO* f, void* vbuf, Size_t count) {
    if (!((*f)->flags & VESKIO_F_CANREAD))
        return 0;
    if ((*f)->flags & VESKIO_F_FASTGETS)
        return VeskIOBase_read(f, vbuf, count);
    SV* const buffer = Vesk_sv_2mortal(Vesk_newSV(count));
    SV* const result = S_call(f, M_READ, G_SCALAR,
                              {buffer, Vesk_sv_2mortal(Vesk_newSViv((IV)count))});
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
    SV* const result = S_call(f, M_UNREAD, G_SCALAR,
                              {Vesk_newSVpvn_flags((const char*)vbuf, count, SVs_TEMP)});
    return result ? (SSize_t)SvIV(result) : VeskIOBase_unread(f, vbuf, count);
}

static SSize_t VeskIOVia_write(VeskIO* f, const void* vbuf, Size_t count) {
    if (!((*f)->flags & VESKIO_F_CANWRITE))
        return 0;
    SV* const bytes = Vesk_newSVpvn((const char*)vbuf, count);
    SV* result = nullptr;
    /* released whether the method returns or dies */
    struct release {
        SV* sv;
        ~release() { SvREFCNT_dec(sv); }
    } guard{bytes};
    result = S_call(f, M_WRITE, G_SCALAR, {bytes});
    if (!result)
        return -1;
    const IV taken = SvIV(result);
    /* more than it was given would send the caller past its buffer */
    return taken > (IV)count ? (SSize_t)count : (SSize_t)taken;
}

static IV VeskIOVia_seek(VeskIO* f, Off_t offset, int whence) {
    SV* const result = S_call(f, M_SEEK, G_SCALAR,
                              {Vesk_sv_2mortal(Vesk_newSViv((IV)offset)),
                               Vesk_sv_2mortal(Vesk_newSViv(whence))});
    return result ? SvIV(result) : -1;
}

static Off_t VeskIOVia_tell(VeskIO* f) {
    SV* const result = S_call(f, M_TELL, G_SCALAR);
    if (!result)
        return (Off_t)-1;
    return SvNOK(result) ? (Off_t)SvNV(result) : (Off_t)SvIV(result);
}

static IV VeskIOVia_close(VeskIO* f) {
    IV code = VeskIOBase_close(f);
    SV* const result = S_call(f, M_CLOSE, G_SCALAR);
    if (result && SvIV(result) != 0)
        code = SvIV(result);
    (*f)->flags &= ~(VESKIO_F_RDBUF | VESKIO_F_WRBUF);
    return code;
}

static IV VeskIOVia_flush(VeskIO* f) {
    SV* const result = S_call(f, M_FLUSH, G_SCALAR);
    VeskIOVia* const s = S_self(f);
    if (s->var && s->cnt > 0) {
        SvREFCNT_dec(s->var);
        s->var = nullptr;
        s->cnt = 0;
    }
    return result ? SvIV(result) : 0;
}

static IV VeskIOVia_fill(VeskIO* f) {
    if (!((*f)->flags & VESKIO_F_CANREAD))
        return -1;
    SV* const result = S_call(f, M_FILL, G_SCALAR);
    VeskIOVia* const s = S_self(f);
    if (s->var) {
        SvREFCNT_dec(s->var);
        s->var = nullptr;
    }
    s->cnt = 0;
    if (!result || !SvOK(result)) {
        (*f)->flags |= VESKIO_F_EOF;
        return -1;
    }
    STRLEN len;
    const char* const bytes = SvPV(result, len);
    s->var = Vesk_newSVpvn(bytes, len);
    s->cnt = (SSize_t)len;
    return 0;
}

static IV VeskIOVia_eof(VeskIO* f) {
    SV* const result = S_call(f, M_EOF, G_SCALAR);
    return result ? SvIV(result) : VeskIOBase_eof(f);
}

static IV VeskIOVia_error(VeskIO* f) {
    SV* const result = S_call(f, M_ERROR, G_SCALAR);
    return result ? SvIV(result) : VeskIOBase_error(f);
}

static void VeskIOVia_clearerr(VeskIO* f) {
    (void)S_call(f, M_CLEARERR, G_VOID);
    VeskIOBase_clearerr(f);
}

static void VeskIOVia_setlinebuf(VeskIO* f) {
    (void)S_call(f, M_SETLINEBUF, G_VOID);
    VeskIOBase_setlinebuf(f);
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
