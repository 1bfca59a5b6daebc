/* IO.cpp: the compiled methods behind IO::Handle, IO::Seekable, IO::File,
 * IO::Poll and IO::Socket: stream positions, anonymous temporary files,
 * poll, blocking mode, push-back, the error flag, taint exemption,
 * flushing, syncing and the socket mark. Every method works on the
 * interpreter's handles through the layered I/O API; results of system
 * calls follow the convention undef / "0 but true" / the number. */
#include "extsupport.h"
#include "io_poll.h"
#include "IO_constants.h"
#include "Poll_constants.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

// Wraps stream and descriptor calls as script-callable subs that share one shape: check the
// argument count, resolve the handle in ST(0) to its input or output stream, make the call, and
// overwrite ST(0) with the result. A handle without a stream is reported through errno and a
// failure value rather than a croak. Methods that return a plain integer give -1 on failure, while
// those going through S_syscall_result pass -1 on to be turned into undef. No state is kept here
// between calls. The boot function must run first, since it registers the subs and installs the
// constants of IO::Poll and IO::Handle.
static constexpr const char* XS_VERSION = "1.25_02";
/* The handle-value flag that exempts a handle's input from tainting. */
static constexpr U8 IOf_UNTAINT = 0x10;
/* A stream position crosses into script code as the 8-byte offset. */
static constexpr STRLEN POSITION_SIZE = 8;

// Gives null both when the value has no IO and when the IO has no input stream, so callers need a
// single null test.
static VeskIO* S_input(SV* sv) {
    IO* const io = Vesk_sv_2io(sv);
    return io ? IoIFP(io) : nullptr;
}

static VeskIO* S_output(SV* sv) {
    IO* const io = Vesk_sv_2io(sv);
    return io ? IoOFP(io) : nullptr;
}

/* The stream a method works on; a missing one is EINVAL. */
static VeskIO* S_need(VeskIO* f) {
    // errno is touched only for a null stream, and the pointer passes through unchanged, so the
    // call can wrap S_input or S_output directly.
    if (!f)
        errno = EINVAL;
    return f;
}

/* The result value for a system-call wrapper. */
static SV* S_syscall_result(IV result) {
    // The result is mortal, so a caller can put it in ST(0) without releasing it.
    SV* const sv = Vesk_sv_newmortal();
    ext_set_syscall_result(sv, result);
    return sv;
}

XS(XS_IO__Seekable_getpos) {
    dXSARGS;
    if (items != 1)
        Vesk_croak_xs_usage(cv, "handle");
    VeskIO* const f = S_need(S_input(ST(0)));
    if (!f)
        XSRETURN_UNDEF;
    SV* const pos = Vesk_sv_newmortal();
    // A nonzero return from VeskIO_getpos means failure and the filled-in value is dropped in
    // favour of undef.
    ST(0) = VeskIO_getpos(f, pos) ? &VK_sv_undef : pos;
    XSRETURN(1);
}

XS(XS_IO__Seekable_setpos) {
    dXSARGS;
    if (items != 2)
        Vesk_croak_xs_usage(cv, "handle, pos");
    VeskIO* const f = S_input(ST(0));
    SV* const pos = ST(1);
    IV result;
    // The position must be a string of exactly 8 bytes: a number, undef or a 7-byte string never
    // reaches VeskIO_setpos. A missing stream fails the same test, which is why S_need is not used
    // here.
    if (f && SvOK(pos) && SvPOK(pos) && SvCUR(pos) == POSITION_SIZE) {
        result = VeskIO_setpos(f, pos);
    } else {
        errno = EINVAL;
        result = -1;
    }
    ST(0) = S_syscall_result(result);
    XSRETURN(1);
}

XS(XS_IO__File_new_tmpfile) {
    dXSARGS;
    if (items > 1)
        Vesk_croak_xs_usage(cv, "packname = \"IO::File\"");
    const char* const packname = items ? SvPV_nolen(ST(0)) : "IO::File";
    VeskIO* const fp = VeskIO_tmpfile();
    GV* const gv = Vesk_newGVgen(packname);
    // This extra reference keeps the glob alive when its stash entry, deleted next, gives up its
    // own.
    SV* const hold = Vesk_newRV((SV*)gv);
    /* The glob has no name: its stash entry goes. */
    if (gv && GvSTASH(gv))
        (void)hv_delete(GvSTASH(gv), GvNAME(gv), GvNAMELEN(gv), G_DISCARD);
    // The mode string has length 3, and fp is handed over as the already open stream, so no file
    // name is involved.
    if (fp && gv && Vesk_do_openn(gv, "+>&", 3, 0, 0, 0, fp, nullptr, 0)) {
        ST(0) = Vesk_sv_2mortal(Vesk_newRV((SV*)gv));
        Vesk_sv_bless(ST(0), Vesk_gv_stashpv(packname, GVFETCH_ADD));
    } else {
        ST(0) = &VK_sv_undef;
    }
    // On success the reference in ST(0) now keeps the glob; on failure this drops the last hold on
    // it.
    SvREFCNT_dec(hold);
    XSRETURN(1);
}

XS(XS_IO__Poll__poll) {
    dXSARGS;
    if (items < 1)
        Vesk_croak_xs_usage(cv, "timeout, ...");
    const int timeout = (int)SvIV(ST(0));
    // After the timeout come pairs of descriptor and event mask. With 5 items nfd is 2 and the
    // pairs sit at ST(1), ST(2) and ST(3), ST(4); with 4 items nfd is 1 and the unpaired last
    // argument is ignored.
    const size_t nfd = (size_t)(items - 1) / 2;
    /* Every pair gets its results written back: refuse a constant before
     * anything is polled or written. */
    for (size_t i = 0; i < 2 * nfd; i++)
        ext_writable_arg(ST(1 + i));
    int* fds = nullptr;
    short* events = nullptr;
    short* revents = nullptr;
    // Allocation waits until the writable check is over, so a croak there leaves no buffers
    // behind. With no pairs the three pointers stay null.
    if (nfd) {
        Newx(fds, nfd, int);
        Newx(events, nfd, short);
        Newx(revents, nfd, short);
    }
    for (size_t i = 0; i < nfd; i++) {
        fds[i] = (int)SvIV(ST(1 + 2 * i));
        events[i] = (short)SvIV(ST(2 + 2 * i));
    }
    const int ret = io_poll_descriptors(fds, events, revents, nfd, timeout);
    // A negative result leaves the caller's arguments as they were. A timeout, result 0, still
    // writes back, replacing each requested mask with the returned one.
    if (ret >= 0) {
        for (size_t i = 0; i < nfd; i++) {
            Vesk_sv_setiv(ST(1 + 2 * i), fds[i]);
            SvSETMAGIC(ST(1 + 2 * i));
            Vesk_sv_setiv(ST(2 + 2 * i), revents[i]);
            SvSETMAGIC(ST(2 + 2 * i));
        }
    }
    Safefree(fds);
    Safefree(events);
    Safefree(revents);
    dXSTARG;
    Vesk_sv_setiv(TARG, ret);
    SvSETMAGIC(TARG);
    ST(0) = TARG;
    XSRETURN(1);
}

/* The previous mode (1 blocking, 0 not), or -1 on failure; block is -1
 * (only report), 0 or 1. */
static int S_io_blocking(VeskIO* f, int block) {
    if (!f) {
        errno = EBADF;
        return -1;
    }
    const int fd = Vesk_VeskIO_fileno(f);
    const int mode = fcntl(fd, F_GETFL, 0);
    if (mode < 0)
        return -1;
    // Either flag counts as non-blocking. For a descriptor in O_RDWR | O_NONBLOCK, was is 0; with
    // block 1 newmode becomes O_RDWR, and 0 is still returned as the earlier mode.
    const int was = (mode & (O_NONBLOCK | O_NDELAY)) ? 0 : 1;
    int newmode = mode;
    if (block == 0)
        newmode = (mode & ~O_NDELAY) | O_NONBLOCK;
    else if (block > 0)
        newmode = mode & ~(O_NDELAY | O_NONBLOCK);
    // With block -1 newmode equals mode, so a pure query, like a request for the mode already in
    // force, never calls F_SETFL.
    if (newmode != mode && fcntl(fd, F_SETFL, newmode) < 0)
        return -1;
    return was;
}

XS(XS_IO__Handle_blocking) {
    dXSARGS;
    if (items < 1 || items > 2)
        Vesk_croak_xs_usage(cv, "handle, blk=-1");
    // Any true argument becomes 1, even -1, so a script gets the report-only mode only by leaving
    // the argument out.
    const int block = items < 2 ? -1 : (SvTRUE(ST(1)) ? 1 : 0);
    const int was = S_io_blocking(S_input(ST(0)), block);
    if (was < 0)
        XSRETURN_UNDEF;
    dXSTARG;
    Vesk_sv_setiv(TARG, was);
    SvSETMAGIC(TARG);
    ST(0) = TARG;
    XSRETURN(1);
}

/* Leaves one integer result. */
#define XS_RETURN_IV(value) do {                                           \
        dXSTARG;                                                           \
        Vesk_sv_setiv(TARG, (value));                                      \
        SvSETMAGIC(TARG);                                                  \
        ST(0) = TARG;                                                      \
        XSRETURN(1);                                                       \
    } while (0)

XS(XS_IO__Handle_ungetc) {
    dXSARGS;
    if (items != 2)
        Vesk_croak_xs_usage(cv, "handle, c");
    VeskIO* const f = S_need(S_input(ST(0)));
    const int c = (int)SvIV(ST(1));
    // Both arguments are read before this point because the macro overwrites ST(0) and returns
    // from the sub.
    XS_RETURN_IV(f ? VeskIO_ungetc(f, c) : -1);
}

XS(XS_IO__Handle_error) {
    dXSARGS;
    if (items != 1)
        Vesk_croak_xs_usage(cv, "handle");
    VeskIO* const f = S_need(S_input(ST(0)));
    XS_RETURN_IV(f ? Vesk_VeskIO_error(f) : -1);
}

XS(XS_IO__Handle_clearerr) {
    dXSARGS;
    if (items != 1)
        Vesk_croak_xs_usage(cv, "handle");
    VeskIO* const f = S_need(S_input(ST(0)));
    if (f)
        Vesk_VeskIO_clearerr(f);
    XS_RETURN_IV(f ? 0 : -1);
}

XS(XS_IO__Handle_untaint) {
    dXSARGS;
    if (items != 1)
        Vesk_croak_xs_usage(cv, "handle");
    IO* const io = Vesk_sv_2io(ST(0));
    int result = 0;
    if (io) {
        // The flag belongs to the IO and not to a stream, so this succeeds even when the handle
        // has no open stream.
        IoFLAGS(io) |= IOf_UNTAINT;
    } else {
        errno = EINVAL;
        result = -1;
    }
    XS_RETURN_IV(result);
}

XS(XS_IO__Handle_flush) {
    dXSARGS;
    if (items != 1)
        Vesk_croak_xs_usage(cv, "handle");
    VeskIO* const f = S_need(S_output(ST(0)));
    ST(0) = S_syscall_result(f ? Vesk_VeskIO_flush(f) : -1);
    XSRETURN(1);
}

XS(XS_IO__Handle_setbuf) {
    dXSARGS;
    if (items < 1)
        Vesk_croak_xs_usage(cv, "handle, ...");
    // Only a handle with an output stream croaks; otherwise the call returns an empty list.
    if (S_output(ST(0)))
        Vesk_croak("%s not implemented on this architecture", "IO::Handle::setbuf");
    XSRETURN_EMPTY;
}

XS(XS_IO__Handle_setvbuf) {
    dXSARGS;
    if (items != 4)
        Vesk_croak("Usage: IO::Handle::setvbuf(handle, buf, type, size)");
    Vesk_croak("%s not implemented on this architecture", "IO::Handle::setvbuf");
}

XS(XS_IO__Handle_sync) {
    dXSARGS;
    if (items != 1)
        Vesk_croak_xs_usage(cv, "handle");
    VeskIO* const f = S_need(S_output(ST(0)));
    // fsync works on the descriptor, so bytes still in the stream's own buffer must be flushed
    // beforehand to be covered.
    ST(0) = S_syscall_result(f ? fsync(Vesk_VeskIO_fileno(f)) : -1);
    XSRETURN(1);
}

XS(XS_IO__Socket_sockatmark) {
    dXSARGS;
    if (items != 1)
        Vesk_croak_xs_usage(cv, "sock");
    VeskIO* const f = S_input(ST(0));
    // A missing stream becomes descriptor -1, on which ioctl fails with EBADF, so it ends in the
    // same undef as a handle that is not a socket.
    const int fd = f ? Vesk_VeskIO_fileno(f) : -1;
    int flag = 0;
    if (ioctl(fd, SIOCATMARK, &flag) != 0)
        XSRETURN_UNDEF;
    // Not being at the mark gives flag 0, returned as "0 but true": numerically 0, yet true as a
    // condition and distinct from the undef of a failure.
    ST(0) = S_syscall_result(flag);
    XSRETURN(1);
}

// The all-null row ends the table, which is registered without a count, so new rows go above it.
static const xs_function S_functions[] = {
    {"IO::Seekable::getpos", XS_IO__Seekable_getpos, nullptr},
    {"IO::Seekable::setpos", XS_IO__Seekable_setpos, nullptr},
    {"IO::File::new_tmpfile", XS_IO__File_new_tmpfile, nullptr},
    {"IO::Poll::_poll", XS_IO__Poll__poll, nullptr},
    {"IO::Handle::blocking", XS_IO__Handle_blocking, "$;$"},
    {"IO::Handle::ungetc", XS_IO__Handle_ungetc, nullptr},
    {"IO::Handle::error", XS_IO__Handle_error, nullptr},
    {"IO::Handle::clearerr", XS_IO__Handle_clearerr, nullptr},
    {"IO::Handle::untaint", XS_IO__Handle_untaint, nullptr},
    {"IO::Handle::flush", XS_IO__Handle_flush, nullptr},
    {"IO::Handle::setbuf", XS_IO__Handle_setbuf, nullptr},
    {"IO::Handle::setvbuf", XS_IO__Handle_setvbuf, nullptr},
    {"IO::Handle::sync", XS_IO__Handle_sync, nullptr},
    {"IO::Socket::sockatmark", XS_IO__Socket_sockatmark, "$"},
    {nullptr, nullptr, nullptr},
};

/* The constants of one package, as constant subs. */
static void S_install_constants(const char* package, const proxy_constant_iv* rows) {
    // The package's stash is created if it does not exist yet. The rows end at the first null
    // name.
    HV* const stash = Vesk_gv_stashpv(package, GVFETCH_ADD);
    for (const proxy_constant_iv* r = rows; r->name; r++)
        (void)ext_new_constant_sub(stash, r->name, Vesk_newSViv(r->value));
}

extern "C" VK_EXPORT void boot_IO(CV* cv) {
    dXSARGS;
    // The version check precedes registration and the constants, and the epilog comes last.
    Vesk_xs_version_bootcheck(ax, items, XS_VERSION);
    Vesk_xs_register(S_functions, "IO.c");
    S_install_constants("IO::Poll", io_poll_iv);
    S_install_constants("IO::Handle", io_handle_iv);
    Vesk_xs_boot_epilog(ax);
}
