/* pp_sys.cpp: op bodies of handles and of the system interface.
 *
 * Every body follows the op-body contract: operands come from the argument
 * stack, results go in their place, and the next op is returned. A handle
 * reaches these bodies as a glob; its I/O value holds the streams. A tied
 * handle (tied-scalar magic on the I/O value) gets the method of the op's
 * name called on its tie object instead, and nothing else of the op runs.
 * An unusable handle warns through Vesk_report_evil_fh, sets EBADF and
 * gives the op's failure value. */
#include "vesk.h"

#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

/* ====================================================================== */
/* Handle ops                                                             */
/* ====================================================================== */

/* Warning categories of the handle ops. */
static constexpr U32 WARN_CLOSED_FH = 6;
static constexpr U32 WARN_IO_DIR = 5;
static constexpr U32 WARN_DEPRECATED_FH = 2;
static constexpr U32 WARN_UNOPENED_FH = 11;
static constexpr U32 WARN_CLOSED_OR_UNOPENED = WARN_UNOPENED_FH | (WARN_CLOSED_FH << 8);
/* Report codes of a handle open in one direction only. */
static constexpr I32 REPORT_IN_ONLY = -1;
static constexpr I32 REPORT_OUT_ONLY = -2;
/* The argument count ck_fun leaves in the low bits of the private byte. */
static constexpr U8 ARGCOUNT_MASK = 15;
/* The mask umask reads the current mask with: any value is put back. */
static constexpr mode_t UMASK_PROBE = 022;
/* Default permissions of a file sysopen creates. */
static constexpr int SYSOPEN_DEFAULT_PERM = 0666;

/* The error of a handle operand that is no handle. */
static constexpr char NO_USYM[] = "Can't use an undefined value as %s reference";

static inline U8 S_maxarg(void) { return VK_op->private_ & ARGCOUNT_MASK; }

static inline bool S_is_glob(SV* sv) {
    return sv && (SvTYPE(sv) == SVt_PVGV || SvTYPE(sv) == SVt_PVLV) && isGV_with_GP(sv) &&
           GvGP((GV*)sv);
}

static inline IO* S_io(GV* gv) { return S_is_glob((SV*)gv) ? GvIOp(gv) : nullptr; }

/* The tie object of a tied handle, or null. */
static SV* S_tie_object(IO* io) {
    if (!io || !SvRMAGICAL((SV*)io))
        return nullptr;
    MAGIC* const mg = Vesk_mg_find((SV*)io, VESK_MAGIC_tiedscalar);
    if (!mg)
        return nullptr;
    return mg->mg_obj ? mg->mg_obj : Vesk_sv_2mortal(Vesk_newRV((SV*)io));
}

/* Calls `method` on the tie object with `n` arguments; the stack below
 * `base` stays, the method's results (scalar context unless `gimme` says
 * otherwise) end up above it. */
static OP* S_tied_call(SV** base, SV* obj, const char* method, SV** args, I32 n, I32 gimme) {
    SV** sp = base;
    PUSHMARK(sp);
    EXTEND(sp, n + 1);
    PUSHs(obj);
    for (I32 i = 0; i < n; i++)
        PUSHs(args[i]);
    PUTBACK;
    ENTER;
    (void)Vesk_call_method(method, gimme);
    LEAVE;
    return NORMAL;
}

static void S_warn_unusable(GV* gv, IO* io) {
    if (Vesk_ckwarn(WARN_CLOSED_OR_UNOPENED))
        Vesk_report_evil_fh(gv, io, (I32)VK_op->type);
    errno = EBADF;
}

OP* Vesk_pp_open(void) {
    dSP;
    SV** const mark = VK_stack_base + POPMARK;
    SV* const targ = PAD_SV(VK_op->targ);
    SV* const first = mark + 1 <= sp ? mark[1] : nullptr;
    if (!S_is_glob(first))
        Vesk_croak(NO_USYM, "filehandle");
    GV* const gv = (GV*)first;
    if (IO* const io = GvIOp(gv)) {
        IoFLAGS(io) &= (U8)~IOf_TRUSTED;
        if (IoDIRP(io)) {
            SV* const name = Vesk_sv_newmortal();
            Vesk_gv_efullname4(name, gv, nullptr, false);
            Vesk_ck_warner_d(WARN_IO_DIR | (WARN_DEPRECATED_FH << 8),
                             "Opening dirhandle %s also as a file", SvPV_nolen(name));
        }
        if (SV* const obj = S_tie_object(io))
            return S_tied_call(mark, obj, "OPEN", mark + 2, (I32)(sp - mark - 1), G_SCALAR);
    }
    SV* modesv;
    if (sp > mark + 1) {
        modesv = mark[2];
    } else {
        modesv = GvSVn(gv);   /* one-argument open: the glob's own scalar */
    }
    STRLEN len;
    const char* const tmps = SvPV(modesv, len);
    const I32 nargs = sp > mark + 2 ? (I32)(sp - mark - 2) : 0;
    PUTBACK;
    const bool ok = Vesk_do_openn(gv, tmps, (I32)len, 0, 0, 0, nullptr, nargs ? mark + 3 : nullptr,
                                  nargs);
    SPAGAIN;
    sp = mark;
    if (ok || VK_forkprocess == 0) {
        Vesk_sv_setiv(targ, ok ? (IV)VK_forkprocess : 0);
        SvSETMAGIC(targ);
        XPUSHs(targ);
    } else {
        XPUSHs(&VK_sv_undef);
    }
    RETURN;
}

OP* Vesk_pp_pipe_op(void) {
    dSP;
    SV* const wsv = POPs;
    SV* const rsv = POPs;
    SV* r = rsv;
    SV* w = wsv;
    if (!r || !w) {
        XPUSHs(&VK_sv_undef);
        RETURN;
    }
    if (!S_is_glob(r) || !S_is_glob(w))
        Vesk_croak(NO_USYM, "filehandle");
    IO* const rio = GvIOn((GV*)r);
    IO* const wio = GvIOn((GV*)w);
    PUTBACK;
    if (IoIFP(rio))
        (void)Vesk_do_close((GV*)r, false);
    if (IoIFP(wio))
        (void)Vesk_do_close((GV*)w, false);
    int fds[2];
    if (pipe(fds) < 0) {
        SPAGAIN;
        XPUSHs(&VK_sv_undef);
        RETURN;
    }
    VeskIO* const rf = VeskIO_fdopen(fds[0], "r");
    VeskIO* const wf = VeskIO_fdopen(fds[1], "w");
    SPAGAIN;
    if (!rf || !wf) {
        if (rf)
            (void)Vesk_VeskIO_close(rf);
        else
            close(fds[0]);
        if (wf)
            (void)Vesk_VeskIO_close(wf);
        else
            close(fds[1]);
        XPUSHs(&VK_sv_undef);
        RETURN;
    }
    IoIFP(rio) = IoOFP(rio) = rf;
    IoTYPE(rio) = '<';
    IoIFP(wio) = IoOFP(wio) = wf;
    IoTYPE(wio) = '>';
    for (int fd : fds)
        (void)fcntl(fd, F_SETFD, fd > VK_maxsysfd ? FD_CLOEXEC : 0);
    XPUSHs(&VK_sv_yes);
    RETURN;
}

OP* Vesk_pp_fileno(void) {
    dSP;
    if (S_maxarg() < 1 && !(VK_op->flags & OPf_KIDS)) {
        XPUSHs(&VK_sv_undef);
        RETURN;
    }
    GV* const gv = (GV*)POPs;
    IO* const io = S_io(gv);
    if (SV* const obj = S_tie_object(io))
        return S_tied_call(sp, obj, "FILENO", nullptr, 0, G_SCALAR);
    if (!io || !IoIFP(io)) {
        XPUSHs(&VK_sv_undef);
        RETURN;
    }
    SV* const targ = PAD_SV(VK_op->targ);
    Vesk_sv_setiv(targ, (IV)Vesk_VeskIO_fileno(IoIFP(io)));
    SvSETMAGIC(targ);
    XPUSHs(targ);
    RETURN;
}

OP* Vesk_pp_umask(void) {
    dSP;
    mode_t old;
    if ((VK_op->flags & OPf_KIDS) && S_maxarg() >= 1) {
        SV* const m = POPs;
        old = umask((mode_t)SvIV(m));
    } else {
        if ((VK_op->flags & OPf_KIDS))
            (void)POPs;
        old = umask(UMASK_PROBE);
        if (old != UMASK_PROBE)
            (void)umask(old);
    }
    if (VK_tainting)
        Vesk_taint_proper(nullptr, "umask");
    SV* const targ = PAD_SV(VK_op->targ);
    Vesk_sv_setiv(targ, (IV)old);
    SvSETMAGIC(targ);
    XPUSHs(targ);
    RETURN;
}

OP* Vesk_pp_binmode(void) {
    dSP;
    SV* discp = nullptr;
    if (S_maxarg() > 1)
        discp = POPs;
    GV* const gv = (GV*)POPs;
    IO* const io = S_io(gv);
    if (SV* const obj = S_tie_object(io)) {
        SV* args[1] = {discp};
        return S_tied_call(sp, obj, "BINMODE", args, discp ? 1 : 0, G_SCALAR);
    }
    if (!io || !IoIFP(io)) {
        S_warn_unusable(gv, io);
        XPUSHs(&VK_sv_undef);
        RETURN;
    }
    STRLEN len = 0;
    const char* d = nullptr;
    if (discp)
        d = SvPV(discp, len);
    PUTBACK;
    const int mode = Vesk_mode_from_discipline(d, len);
    bool ok = VeskIO_binmode(IoIFP(io), IoTYPE(io), mode, d) != 0;
    if (ok && IoOFP(io) && IoOFP(io) != IoIFP(io))
        ok = VeskIO_binmode(IoOFP(io), IoTYPE(io), mode, d) != 0;
    SPAGAIN;
    XPUSHs(ok ? &VK_sv_yes : &VK_sv_undef);
    RETURN;
}

OP* Vesk_pp_select(void) {
    dSP;
    GV* const newdef = (VK_op->private_ & ARGCOUNT_MASK) ? (GV*)POPs : nullptr;
    SV* const targ = PAD_SV(VK_op->targ);
    GV* const cur = VK_defoutgv;
    GV* const egv = cur && GvGP(cur) && GvEGV(cur) ? GvEGV(cur) : cur;
    HV* const stash = egv ? GvSTASH(egv) : nullptr;
    if (!stash) {
        XPUSHs(&VK_sv_undef);
    } else {
        SV** const entry = hv_fetch(stash, GvNAME(egv), (I32)GvNAMELEN(egv), 0);
        if (entry && *entry == (SV*)egv) {
            Vesk_gv_efullname4(targ, cur, nullptr, true);
            SvSETMAGIC(targ);
            XPUSHs(targ);
        } else {
            XPUSHs(Vesk_sv_2mortal(Vesk_newRV((SV*)egv)));
        }
    }
    if (newdef && S_is_glob((SV*)newdef)) {
        (void)GvIOn(newdef);
        PUTBACK;
        (void)Vesk_setdefout(newdef);
        SPAGAIN;
    }
    RETURN;
}

OP* Vesk_pp_getc(void) {
    dSP;
    GV* const gv = (VK_op->flags & OPf_KIDS) ? (GV*)POPs : VK_stdingv;
    IO* const io = S_io(gv);
    SV* const targ = PAD_SV(VK_op->targ);
    if (SV* const obj = S_tie_object(io)) {
        I32 gimme = VK_op->flags & G_WANT;
        if (!gimme)
            gimme = Vesk_block_gimme();
        SV** const base = sp;
        (void)S_tied_call(base, obj, "GETC", nullptr, 0, gimme);
        if (gimme == G_SCALAR) {
            SPAGAIN;
            if (sp > base && *sp != targ) {
                Vesk_sv_setsv_flags(targ, *sp, SV_OPT_GMAGIC);
                SvSETMAGIC(targ);
                *sp = targ;
            }
            PUTBACK;
        }
        return NORMAL;
    }
    PUTBACK;
    if (!gv || Vesk_do_eof(gv)) {
        if (!io || (!IoIFP(io) && IoTYPE(io) != '>')) {
            if (Vesk_ckwarn(WARN_CLOSED_OR_UNOPENED))
                Vesk_report_evil_fh(gv, io, (I32)VK_op->type);
        }
        errno = EBADF;
        SPAGAIN;
        XPUSHs(&VK_sv_undef);
        RETURN;
    }
    VeskIO* const fp = IoIFP(io);
    VK_tainted = true;
    const int ch = VeskIO_getc(fp);
    char c = (char)ch;
    Vesk_sv_setpvn(targ, &c, 1);
    if (VeskIO_isutf8(fp) > 0 && UTF8SKIP(&c) > 1) {
        const STRLEN more = (STRLEN)UTF8SKIP(&c) - 1;
        char* const buf = Vesk_sv_grow(targ, more + 2);
        const SSize_t got = Vesk_VeskIO_read(fp, buf + 1, more);
        SvCUR_set(targ, 1 + (got > 0 ? (STRLEN)got : 0));
        buf[SvCUR(targ)] = '\0';
        SvUTF8_on(targ);
    }
    SvSETMAGIC(targ);
    SPAGAIN;
    XPUSHs(targ);
    RETURN;
}

OP* Vesk_pp_prtf(void) {
    dSP;
    SV** mark = VK_stack_base + POPMARK;
    const bool stacked = (VK_op->flags & OPf_STACKED) != 0;
    GV* const gv = stacked ? (GV*)*++mark : VK_defoutgv;
    IO* const io = S_io(gv);
    if (SV* const obj = S_tie_object(io)) {
        /* the tie object takes the handle's slot (made when none was written) */
        if (!stacked) {
            const SSize_t moff = mark - VK_stack_base;
            EXTEND(sp, 1);
            mark = VK_stack_base + moff;
            memmove(mark + 2, mark + 1, sizeof(SV*) * (size_t)(sp - mark));
            sp++;
            mark++;
        }
        *mark = obj;
        PUSHMARK(mark - 1);
        PUTBACK;
        ENTER;
        (void)Vesk_call_method("PRINTF", G_SCALAR);
        LEAVE;
        return NORMAL;
    }
    SV* result = &VK_sv_undef;
    if (!io) {
        S_warn_unusable(gv, io);
    } else if (!IoOFP(io)) {
        if (Vesk_ckwarn(WARN_CLOSED_FH | (WARN_IO_DIR << 8))) {
            if (IoIFP(io))
                Vesk_report_evil_fh(gv, io, REPORT_IN_ONLY);
            else if (Vesk_ckwarn(WARN_CLOSED_FH))
                Vesk_report_evil_fh(gv, io, (I32)VK_op->type);
        }
        errno = EBADF;
    } else {
        if (mark + 1 <= sp && SvMAGICAL(mark[1]) && VK_tainting && VK_tainted)
            Vesk_taint_proper(nullptr, "printf");
        SV* const out = Vesk_newSV(0);
        PUTBACK;
        (void)Vesk_do_sprintf(out, (I32)(sp - mark), mark + 1);
        VeskIO* const fp = IoOFP(io);
        bool ok = Vesk_do_print(out, fp);
        if (ok && (IoFLAGS(io) & IOf_FLUSH) && Vesk_VeskIO_flush(fp) == -1)
            ok = false;
        SvREFCNT_dec(out);
        SPAGAIN;
        if (ok)
            result = &VK_sv_yes;
    }
    sp = stacked ? mark - 1 : mark;
    XPUSHs(result);
    RETURN;
}

OP* Vesk_pp_tell(void) {
    dSP;
    GV* gv;
    if (VK_op->flags & OPf_KIDS)
        gv = VK_last_in_gv = (GV*)POPs;
    else
        gv = VK_last_in_gv;
    IO* const io = S_io(gv);
    if (SV* const obj = S_tie_object(io))
        return S_tied_call(sp, obj, "TELL", nullptr, 0, G_SCALAR);
    SV* const targ = PAD_SV(VK_op->targ);
    Off_t pos = -1;
    if (!gv) {
        if (errno == 0)
            errno = EBADF;
    } else {
        PUTBACK;
        pos = Vesk_do_tell(gv);
        SPAGAIN;
    }
    Vesk_sv_setiv(targ, (IV)pos);
    SvSETMAGIC(targ);
    XPUSHs(targ);
    RETURN;
}

/* seek and sysseek share this body: the buffered seek answers true or
 * false, the system one the new position. */
OP* Vesk_pp_sysseek(void) {
    dSP;
    const int whence = (int)SvIV(*sp);
    sp--;
    const Off_t offset = (Off_t)SvIV(*sp);
    sp--;
    GV* const gv = VK_last_in_gv = (GV*)POPs;
    IO* const io = S_io(gv);
    if (SV* const obj = S_tie_object(io)) {
        SV* args[2] = {Vesk_sv_2mortal(Vesk_newSViv((IV)offset)),
                       Vesk_sv_2mortal(Vesk_newSViv((IV)whence))};
        return S_tied_call(sp, obj, "SEEK", args, 2, G_SCALAR);
    }
    PUTBACK;
    if (VK_op->type == OP_SEEK) {
        const bool ok = Vesk_do_seek(gv, offset, whence);
        SPAGAIN;
        XPUSHs(ok ? &VK_sv_yes : &VK_sv_no);
        RETURN;
    }
    const Off_t pos = Vesk_do_sysseek(gv, offset, whence);
    SPAGAIN;
    if (pos < 0)
        XPUSHs(&VK_sv_undef);
    else if (pos == 0)
        XPUSHs(Vesk_sv_2mortal(Vesk_newSVpvs("0 but true")));
    else
        XPUSHs(Vesk_sv_2mortal(Vesk_newSViv((IV)pos)));
    RETURN;
}

OP* Vesk_pp_truncate(void) {
    dSP;
    const Off_t len = (Off_t)SvIV(*sp);
    sp--;
    SV* const sv = POPs;
    errno = 0;
    bool ok = false;
    IO* io = nullptr;
    bool by_handle = true;
    GV* gv = nullptr;
    if (VK_op->flags & OPf_SPECIAL) {
        STRLEN nl;
        const char* name = SvPV(sv, nl);
        gv = Vesk_gv_fetchpvn_flags(name, nl, 0, SVt_PVIO);
        io = gv && GvGP(gv) ? GvIOp(gv) : nullptr;
    } else if (S_is_glob(sv)) {
        io = GvIOp((GV*)sv);
    } else if (SvROK(sv) && S_is_glob(SvRV(sv))) {
        io = GvIOp((GV*)SvRV(sv));
    } else if (SvROK(sv) && SvTYPE(SvRV(sv)) == SVt_PVIO) {
        io = (IO*)SvRV(sv);
    } else {
        by_handle = false;
    }
    PUTBACK;
    if (by_handle) {
        if (VK_tainting)
            Vesk_taint_proper(nullptr, "truncate");
        if (io && IoIFP(io)) {
            (void)Vesk_VeskIO_flush(IoIFP(io));
            ok = ftruncate(Vesk_VeskIO_fileno(IoIFP(io)), len) >= 0;
        }
    } else {
        const char* const name = SvPV_nolen(sv);
        if (VK_tainting)
            Vesk_taint_proper(nullptr, "truncate");
        ok = truncate(name, len) >= 0;
    }
    if (!ok && errno == 0)
        errno = EBADF;
    SPAGAIN;
    XPUSHs(ok ? &VK_sv_yes : &VK_sv_undef);
    RETURN;
}

/* ====================================================================== */
/* Raw I/O ops                                                            */
/* ====================================================================== */
/* read, sysread, syswrite and sysopen move bytes with explicit lengths and
 * offsets. A buffer is grown in place; an offset beyond its end pads with
 * NUL bytes, a negative one counts from its end. On a UTF-8 handle the
 * counts are in characters, elsewhere in bytes. */

/* Statement hint: the bytes pragma. */
static constexpr U32 HINT_BYTES_BIT = 8;
/* Bits of a flock operation. */
static constexpr int FLOCK_SH = 1;
static constexpr int FLOCK_EX = 2;
static constexpr int FLOCK_NB = 4;
static constexpr int FLOCK_UN = 8;
/* ioctl/fcntl: a string argument is at least this long, and the byte after
 * it must still hold the guard value after the call. */
static constexpr STRLEN IOCTL_MIN_BUF = 256;
static constexpr char IOCTL_GUARD = 17;

static inline bool S_in_bytes(void) { return (VK_curcop->hints & HINT_BYTES_BIT) != 0; }

OP* Vesk_pp_sysopen(void) {
    dSP;
    int perm = SYSOPEN_DEFAULT_PERM;
    if (S_maxarg() > 3) {
        SV* const permsv = POPs;
        perm = (int)SvIV(permsv);
    }
    SV* const modesv = POPs;
    const int mode = (int)SvIV(modesv);
    SV* const sv = POPs;
    GV* const gv = (GV*)POPs;
    STRLEN len;
    const char* const name = SvPV(sv, len);
    PUTBACK;
    const bool ok = S_is_glob((SV*)gv) &&
                    Vesk_do_openn(gv, name, (I32)len, 1, mode, perm, nullptr, nullptr, 0);
    SPAGAIN;
    if (ok) {
        IoLINES(GvIOp(gv)) = 0;
        XPUSHs(&VK_sv_yes);
    } else {
        XPUSHs(&VK_sv_undef);
    }
    RETURN;
}

/* Counts the characters of the UTF-8 bytes [s, e). */
static STRLEN S_count_chars(const U8* s, const U8* e) {
    STRLEN n = 0;
    while (s < e) {
        s += UTF8SKIP(s);
        n++;
    }
    return n;
}

/* One read step: `len` bytes at byte `off` of the buffer through the layers
 * (read) or the system (sysread); -1 on failure. */
static SSize_t S_read_step(SV* buf, VeskIO* fp, bool sys, STRLEN off, STRLEN len) {
    char* const p = Vesk_sv_grow(buf, off + len + 1);
    if (off > SvCUR(buf))
        memset(p + SvCUR(buf), 0, off - SvCUR(buf));
    SSize_t count;
    if (sys) {
        count = ::read(Vesk_VeskIO_fileno(fp), p + off, len);
    } else {
        count = Vesk_VeskIO_read(fp, p + off, len);
        if (count == 0 && Vesk_VeskIO_error(fp))
            count = -1;
    }
    if (count >= 0) {
        SvCUR_set(buf, off + (STRLEN)count);
        p[SvCUR(buf)] = '\0';
        SvPOK_only(buf);
    }
    return count;
}

OP* Vesk_pp_sysread(void) {
    dSP;
    SV** const mark = VK_stack_base + POPMARK;
    SV* const targ = PAD_SV(VK_op->targ);
    const bool sys = VK_op->type == OP_SYSREAD;
    GV* const gv = mark + 1 <= sp ? (GV*)mark[1] : nullptr;
    IO* const io = S_io(gv);
    if (SV* const obj = S_tie_object(io); obj && VK_op->type != OP_RECV)
        return S_tied_call(mark, obj, "READ", mark + 2, (I32)(sp - mark - 1), G_SCALAR);
    if (!gv || sp < mark + 3) {
        sp = mark;
        XPUSHs(&VK_sv_undef);
        RETURN;
    }
    SV* const bufsv = mark[2];
    if (!SvOK(bufsv))
        Vesk_sv_setpvn(bufsv, "", 0);
    const IV length = SvIV(mark[3]);
    errno = 0;
    IV offset = sp >= mark + 4 ? SvIV(mark[4]) : 0;
    sp = mark;
    PUTBACK;
    if (!io || !IoIFP(io)) {
        S_warn_unusable(gv, io);
        SPAGAIN;
        XPUSHs(&VK_sv_undef);
        RETURN;
    }
    VeskIO* const fp = IoIFP(io);
    const bool utf8_handle = VeskIO_isutf8(fp) > 0 && !S_in_bytes();
    SV* buf = bufsv;
    SV* tmp = nullptr;
    if (utf8_handle) {
        STRLEN dummy;
        (void)SvPV_force(bufsv, dummy);
        if (!SvUTF8(bufsv))
            (void)Vesk_sv_utf8_upgrade_flags_grow(bufsv, SV_OPT_GMAGIC, 0);
    } else {
        STRLEN dummy;
        (void)SvPV_force(bufsv, dummy);
        if (SvUTF8(bufsv) && !S_in_bytes()) {
            tmp = Vesk_sv_2mortal(Vesk_newSVpvs(""));
            buf = tmp;
        }
    }
    if (length < 0)
        Vesk_croak("Negative length");
    if (VK_op->type == OP_RECV) {
        char* const p = Vesk_sv_grow(bufsv, (STRLEN)length + 1);
        char addr[1024];
        socklen_t alen = sizeof addr;
        const SSize_t n = recvfrom(Vesk_VeskIO_fileno(fp), p, (size_t)length, (int)offset,
                                   (struct sockaddr*)addr, &alen);
        if (n < 0) {
            XPUSHs(&VK_sv_undef);
            RETURN;
        }
        SvCUR_set(bufsv, (STRLEN)n);
        p[n] = '\0';
        SvPOK_only(bufsv);
        if (VeskIO_isutf8(fp) > 0)
            SvUTF8_on(bufsv);
        SvSETMAGIC(bufsv);
        XPUSHs(Vesk_sv_2mortal(Vesk_newSVpvn(addr, alen)));
        RETURN;
    }
    /* offsets count characters in a UTF-8 buffer */
    const bool buf_utf8 = SvUTF8(bufsv) && !S_in_bytes();
    const STRLEN blen = buf_utf8 ? S_count_chars((const U8*)SvPVX(bufsv),
                                                 (const U8*)SvPVX(bufsv) + SvCUR(bufsv))
                                 : SvCUR(bufsv);
    if (offset < 0) {
        if ((STRLEN)-offset > blen)
            Vesk_croak("Offset outside string");
        offset += (IV)blen;
    }
    STRLEN boff = (STRLEN)offset;
    if (buf_utf8 && buf == bufsv) {
        if (boff >= blen)
            boff = SvCUR(bufsv) + (boff - blen);
        else
            boff = (STRLEN)(Vesk_utf8_hop((const U8*)SvPVX(bufsv), (I32)offset) -
                            (const U8*)SvPVX(bufsv));
    }
    if (tmp)
        boff = 0;
    SSize_t count = S_read_step(buf, fp, sys, boff, (STRLEN)length);
    if (count < 0) {
        if (IoTYPE(io) == '>')
            Vesk_report_evil_fh(gv, io, REPORT_OUT_ONLY);
        SPAGAIN;
        XPUSHs(&VK_sv_undef);
        RETURN;
    }
    if (utf8_handle) {
        /* complete the last character, then ask again for missing ones */
        for (;;) {
            const U8* const start = (const U8*)SvPVX(buf) + boff;
            const U8* const end = (const U8*)SvPVX(buf) + SvCUR(buf);
            const U8* s = start;
            STRLEN chars = 0;
            while (s < end) {
                const U8* const next = s + UTF8SKIP(s);
                if (next > end)
                    break;
                s = next;
                chars++;
            }
            if (s < end) {
                const STRLEN missing = (STRLEN)(s + UTF8SKIP(s) - end);
                if (S_read_step(buf, fp, sys, SvCUR(buf), missing) > 0)
                    continue;
            } else if (chars < (STRLEN)length && count == (SSize_t)length && count > 0) {
                const SSize_t more = S_read_step(buf, fp, sys, SvCUR(buf),
                                                 (STRLEN)length - chars);
                if (more > 0) {
                    count = more;
                    continue;
                }
            }
            count = (SSize_t)S_count_chars(start, (const U8*)SvPVX(buf) + SvCUR(buf));
            break;
        }
        SvUTF8_on(buf);
    }
    if (tmp)
        Vesk_sv_catsv_nomg(bufsv, tmp);
    SvSETMAGIC(bufsv);
    if (!(IoFLAGS(io) & IOf_TRUSTED) && VK_tainting)
        Vesk_sv_magic(bufsv, nullptr, VESK_MAGIC_taint, nullptr, 0);
    SPAGAIN;
    Vesk_sv_setiv(targ, (IV)count);
    SvSETMAGIC(targ);
    XPUSHs(targ);
    RETURN;
}

OP* Vesk_pp_send(void) {
    dSP;
    SV** const mark = VK_stack_base + POPMARK;
    SV* const targ = PAD_SV(VK_op->targ);
    const bool is_send = VK_op->type == OP_SEND;
    GV* const gv = mark + 1 <= sp ? (GV*)mark[1] : nullptr;
    IO* const io = S_io(gv);
    if (SV* const obj = S_tie_object(io); obj && !is_send) {
        SV* args[3] = {sp >= mark + 2 ? mark[2] : &VK_sv_undef, nullptr, nullptr};
        I32 n = (I32)(sp - mark - 1);
        if (n == 1) {
            args[1] = Vesk_sv_2mortal(Vesk_newSViv((IV)Vesk_sv_len(args[0])));
            n = 2;
        } else {
            for (I32 i = 1; i < n && i < 3; i++)
                args[i] = mark[2 + i];
        }
        return S_tied_call(mark, obj, "WRITE", args, n, G_SCALAR);
    }
    const I32 items = (I32)(sp - mark);
    sp = mark;
    if (!gv) {
        XPUSHs(&VK_sv_undef);
        RETURN;
    }
    errno = 0;
    if (!io || !IoIFP(io) || IoTYPE(io) == '<') {
        if (io && IoIFP(io))
            Vesk_report_evil_fh(gv, io, REPORT_IN_ONLY);
        else if (Vesk_ckwarn(WARN_CLOSED_OR_UNOPENED))
            Vesk_report_evil_fh(gv, io, (I32)VK_op->type);
        errno = EBADF;
        XPUSHs(&VK_sv_undef);
        RETURN;
    }
    VeskIO* const fp = IoIFP(io);
    SV* const bufsv = mark[2];
    STRLEN blen;
    const char* buffer = SvPV(bufsv, blen);
    SV* tmp = nullptr;
    bool doing_utf8;
    if (VeskIO_isutf8(fp) > 0) {
        if (!SvUTF8(bufsv)) {
            tmp = Vesk_sv_2mortal(Vesk_newSVpvn(buffer, blen));
            (void)Vesk_sv_utf8_upgrade_flags_grow(tmp, 0, 0);
            buffer = SvPV(tmp, blen);
            doing_utf8 = true;
        } else {
            doing_utf8 = !S_in_bytes();
        }
    } else {
        doing_utf8 = false;
        if (SvUTF8(bufsv) && !S_in_bytes()) {
            tmp = Vesk_sv_2mortal(Vesk_newSVpvn(buffer, blen));
            SvUTF8_on(tmp);
            if (!Vesk_sv_utf8_downgrade(tmp, true))
                Vesk_croak("Wide character in %s", OP_DESC(VK_op));
            buffer = SvPV(tmp, blen);
        }
    }
    SSize_t retval;
    if (is_send) {
        const int flags = items >= 3 ? (int)SvIV(mark[3]) : 0;
        if (items >= 4) {
            STRLEN alen;
            const char* const addr = SvPV(mark[4], alen);
            retval = sendto(Vesk_VeskIO_fileno(fp), buffer, blen, flags,
                            (const struct sockaddr*)addr, (socklen_t)alen);
        } else {
            retval = ::send(Vesk_VeskIO_fileno(fp), buffer, blen, flags);
        }
    } else {
        const STRLEN total = doing_utf8 ? S_count_chars((const U8*)buffer,
                                                        (const U8*)buffer + blen)
                                        : blen;
        STRLEN length = total;
        if (items >= 3) {
            const IV l = SvIV(mark[3]);
            if (l < 0)
                Vesk_croak("Negative length");
            length = (STRLEN)l;
        }
        IV offset = 0;
        if (items >= 4) {
            offset = SvIV(mark[4]);
            if (offset < 0) {
                if ((STRLEN)-offset > total)
                    Vesk_croak("Offset outside string");
                offset += (IV)total;
            } else if ((STRLEN)offset > total) {
                Vesk_croak("Offset outside string");
            }
        }
        if (length > total - (STRLEN)offset)
            length = total - (STRLEN)offset;
        const char* start = buffer;
        STRLEN bytes = length;
        if (doing_utf8) {
            start = (const char*)Vesk_utf8_hop((const U8*)buffer, (I32)offset);
            const char* const stop = (const char*)Vesk_utf8_hop((const U8*)start, (I32)length);
            bytes = (STRLEN)(stop - start);
        } else {
            start = buffer + offset;
        }
        retval = ::write(Vesk_VeskIO_fileno(fp), start, bytes);
        if (retval > 0 && doing_utf8)
            retval = (SSize_t)S_count_chars((const U8*)start, (const U8*)start + retval);
    }
    if (retval < 0) {
        XPUSHs(&VK_sv_undef);
        RETURN;
    }
    Vesk_sv_setiv(targ, (IV)retval);
    SvSETMAGIC(targ);
    XPUSHs(targ);
    RETURN;
}

OP* Vesk_pp_ioctl(void) {
    dSP;
    SV* const argsv = POPs;
    SV* const funcsv = POPs;
    const unsigned long func = (unsigned long)SvUV(funcsv);
    GV* const gv = (GV*)POPs;
    IO* const io = S_is_glob((SV*)gv) ? GvIOn(gv) : nullptr;
    const bool is_fcntl = VK_op->type == OP_FCNTL;
    if (!io || !argsv || !IoIFP(io)) {
        S_warn_unusable(gv, io);
        XPUSHs(&VK_sv_undef);
        RETURN;
    }
    char* s = nullptr;
    IV iarg = 0;
    if (SvPOK(argsv) || !SvNIOK(argsv)) {
        STRLEN len;
        s = SvPV_force(argsv, len);
        if (len < IOCTL_MIN_BUF) {
            s = Vesk_sv_grow(argsv, IOCTL_MIN_BUF + 1);
            SvCUR_set(argsv, IOCTL_MIN_BUF);
        }
        s[SvCUR(argsv)] = IOCTL_GUARD;
    } else {
        iarg = SvIV(argsv);
    }
    if (VK_tainting)
        Vesk_taint_proper(nullptr, OP_DESC(VK_op));
    const int fd = Vesk_VeskIO_fileno(IoIFP(io));
    /* the buffer form: the system call may write up to its length; the guard
     * byte after it tells whether it wrote more */
    const long r = is_fcntl ? fcntl(fd, (int)func, s ? (long)s : (long)iarg)
                            : ioctl(fd, func, s ? (void*)s : (void*)iarg);
    if (s) {
        if (s[SvCUR(argsv)] != IOCTL_GUARD)
            Vesk_croak("Possible memory corruption: %s overflowed 3rd argument", OP_NAME(VK_op));
        s[SvCUR(argsv)] = '\0';
        SvSETMAGIC(argsv);
    }
    if (r == -1) {
        XPUSHs(&VK_sv_undef);
    } else if (r == 0) {
        XPUSHs(Vesk_sv_2mortal(Vesk_newSVpvs("0 but true")));
    } else {
        SV* const targ = PAD_SV(VK_op->targ);
        Vesk_sv_setiv(targ, (IV)r);
        SvSETMAGIC(targ);
        XPUSHs(targ);
    }
    RETURN;
}

/* flock on fcntl record locks over the whole file. */
static int S_fcntl_emulate_flock(int fd, int operation) {
    struct flock fl = {};
    switch (operation & ~FLOCK_NB) {
    case FLOCK_SH: fl.l_type = F_RDLCK; break;
    case FLOCK_EX: fl.l_type = F_WRLCK; break;
    case FLOCK_UN: fl.l_type = F_UNLCK; break;
    default:
        errno = EINVAL;
        return -1;
    }
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 0;
    const int r = fcntl(fd, (operation & FLOCK_NB) ? F_SETLK : F_SETLKW, &fl);
    if (r == -1 && (errno == EAGAIN || errno == EACCES))
        errno = EAGAIN;
    return r;
}

OP* Vesk_pp_flock(void) {
    dSP;
    SV* const opsv = POPs;
    const int operation = (int)SvIV(opsv);
    GV* gv = (GV*)POPs;
    if (!gv)
        gv = VK_last_in_gv;
    IO* const io = S_io(gv);
    SV* const targ = PAD_SV(VK_op->targ);
    IV value = 0;
    if (io && IoIFP(io)) {
        (void)Vesk_VeskIO_flush(IoIFP(io));
        value = S_fcntl_emulate_flock(Vesk_VeskIO_fileno(IoIFP(io)), operation) >= 0;
    } else {
        S_warn_unusable(gv, io);
    }
    Vesk_sv_setiv(targ, value);
    SvSETMAGIC(targ);
    XPUSHs(targ);
    RETURN;
}

/* Four-argument select. A bit vector holds descriptor n at bit n mod 8 of
 * byte n div 8; the system's descriptor sets are 64-bit words, so each
 * 8-byte group is byte-reversed on the way in and out (a no-op order on
 * little-endian machines, kept explicit so the rule stays visible). */

/* Warning category of miscellaneous oddities. */
static constexpr U32 WARN_MISC_SELECT = 12;
/* Bytes in one word of a descriptor set. */
static constexpr STRLEN FDSET_WORD = 8;
static constexpr double USEC_PER_SEC = 1000000.0;

static void S_swap_groups(const char* from, char* to, STRLEN size) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    for (STRLEN g = 0; g < size; g += FDSET_WORD)
        for (STRLEN i = 0; i < FDSET_WORD; i++)
            to[g + i] = from[g + FDSET_WORD - 1 - i];
#else
    memcpy(to, from, size);
#endif
}

OP* Vesk_pp_sselect(void) {
    dSP;
    SV* const targ = PAD_SV(VK_op->targ);
    SV** const args = sp - 3;
    STRLEN maxlen = 0;
    for (int i = 0; i < 3; i++) {
        SV* const v = args[i];
        if (!SvOK(v))
            continue;
        if (SvIsCOW_shared_hash(v))
            Vesk_sv_force_normal_flags(v, 0);
        if (SvREADONLY(v) && !(SvPOK(v) && SvCUR(v) == 0))
            Vesk_croak("%s", VK_no_modify);
        if (!SvPOK(v)) {
            Vesk_ck_warner(WARN_MISC_SELECT, "Non-string passed as bitmask");
            STRLEN l;
            (void)SvPV_force(v, l);
        }
        if (SvCUR(v) > maxlen)
            maxlen = SvCUR(v);
    }
    const STRLEN growsize = maxlen + FDSET_WORD - (maxlen % FDSET_WORD);
    struct timeval tv;
    struct timeval* tvp = nullptr;
    SV* const tsv = args[3];
    if (SvOK(tsv)) {
        double value = SvNV(tsv);
        if (value < 0.0)
            value = 0.0;
        tv.tv_sec = (time_t)value;
        tv.tv_usec = (suseconds_t)((value - (double)tv.tv_sec) * USEC_PER_SEC);
        tvp = &tv;
    }
    fd_set* sets[3] = {nullptr, nullptr, nullptr};
    for (int i = 0; i < 3; i++) {
        SV* const v = args[i];
        if (!SvOK(v) || SvCUR(v) == 0)
            continue;
        char* const s = Vesk_sv_grow(v, growsize);
        memset(s + SvCUR(v), 0, growsize - SvCUR(v));
        const STRLEN size = growsize > sizeof(fd_set) ? growsize : sizeof(fd_set);
        sets[i] = (fd_set*)Vesk_safesyscalloc(1, size);
        S_swap_groups(s, (char*)sets[i], growsize);
    }
    const int nfound = select((int)(maxlen * 8), sets[0], sets[1], sets[2], tvp);
    for (int i = 0; i < 3; i++) {
        if (!sets[i])
            continue;
        S_swap_groups((const char*)sets[i], SvPVX(args[i]), growsize);
        Vesk_safesysfree(sets[i]);
        SvSETMAGIC(args[i]);
    }
    sp = args - 1;
    Vesk_sv_setiv(targ, (IV)nfound);
    SvSETMAGIC(targ);
    XPUSHs(targ);
    const I32 want = (VK_op->flags & OPf_WANT) ? (I32)(VK_op->flags & OPf_WANT) : Vesk_block_gimme();
    if (want == G_ARRAY && tvp) {
        SV* const left = Vesk_sv_2mortal(Vesk_newSVnv((double)tv.tv_sec +
                                                      (double)tv.tv_usec / USEC_PER_SEC));
        XPUSHs(left);
    }
    RETURN;
}
