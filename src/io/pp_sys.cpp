/* pp_sys.cpp: op bodies of handles and of the system interface.
 *
 * Every body follows the op-body contract: operands come from the argument
 * stack, results go in their place, and the next op is returned. A handle
 * reaches these bodies as a glob; its I/O value holds the streams. A tied
 * handle (tied-scalar magic on the I/O value) gets the method of the op's
 * name called on its tie object instead, and nothing else of the op runs.
 * An unusable handle warns through Vesk_report_evil_fh, sets EBADF and
 * gives the op's failure value.
 *
 * File tests, stat, file-system and directory ops, time, processes and
 * program execution, sockets, System V IPC and the system's databases.
 * Every stat made here lands in one process-wide cache (VK_statcache with
 * VK_laststatval, VK_laststype, VK_statgv and VK_statname), and the special
 * handle `_` answers from that cache without another system call: the
 * cache must describe the last stat, lstat or fstat made by these bodies,
 * successful or not. System-call failures are results (false, undef, a
 * short count) with errno in $!; only misuse dies.
 */
#include "vesk.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <csignal>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <netdb.h>
#include <netinet/in.h>
#include <pwd.h>
#include <shadow.h>
#include <string>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/times.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>

/* ====================================================================== */
/* warn and die                                                           */
/* ====================================================================== */
/* The ops build the message; delivery (hooks, $@, unwinding to the
 * innermost eval) is the message layer's and the eval unit's. */
/* The message of die or warn: the single argument, or all of them joined
 * into the op's target. A reference given alone has no message text. */
static SV* S_exception_message(SV** mark, SV** sp, bool* lone_ref) {
    *lone_ref = false;
    if (sp - mark == 1) {
        SV* const only = *sp;
        if (SvROK(only))
            *lone_ref = true;
        return only;
    }
    SV* const targ = PAD_SV(VK_op->targ);
    (void)Vesk_do_join(targ, &VK_sv_no, mark, sp);
    return targ;
}

static bool S_empty_message(SV* msg, bool lone_ref) {
    if (lone_ref || !msg || !SvOK(msg))
        return true;
    STRLEN len;
    (void)SvPV_const(msg, len);
    return len == 0;
}

OP* Vesk_pp_warn(void) {
    dSP;
    SV** const mark = VK_stack_base + POPMARK;
    SV* msg;
    if (sp - mark > 1) {
        SV* const targ = PAD_SV(VK_op->targ);
        PUTBACK;
        msg = Vesk_do_join(targ, &VK_sv_no, mark, sp);
        SPAGAIN;
    } else {
        msg = sp == mark ? &VK_sv_no : *sp;
    }
    if (S_empty_message(msg, false) && VK_errgv) {
        SV* const err = GvSVn(VK_errgv);
        SvUPGRADE(err, SVt_PV);
        if (SvPOK(err) && SvCUR(err))
            Vesk_sv_catpvs(err, "\t...caught");
        msg = err;
    }
    if (S_empty_message(msg, false))
        msg = Vesk_sv_2mortal(Vesk_newSVpvs("Warning: something's wrong"));
    PUTBACK;
    Vesk_warn("%-p", (void*)msg);
    sp = mark;
    XPUSHs(&VK_sv_yes);
    RETURN;
}

/* die with no message text and a blessed error: its PROPAGATE method
 * gives the error to raise again. */
static void S_propagate_object(SV* err) {
    if (!SvROK(err) || !SvOBJECT(SvRV(err)))
        return;
    HV* const stash = SvSTASH(SvRV(err));
    GV* const gv = Vesk_gv_fetchmethod_autoload(stash, "PROPAGATE", false);
    if (!gv || !GvCV(gv))
        return;
    dSP;
    ENTER;
    PUSHMARK(sp);
    XPUSHs(err);
    const char* const file = CopFILE(VK_curcop);
    XPUSHs(file ? Vesk_sv_2mortal(Vesk_newSVpv(file, 0)) : &VK_sv_undef);
    XPUSHs(Vesk_sv_2mortal(Vesk_newSVuv((UV)CopLINE(VK_curcop))));
    PUTBACK;
    (void)Vesk_call_sv((SV*)GvCV(gv), G_SCALAR | G_EVAL | G_KEEPERR);
    SPAGAIN;
    SV* const result = Vesk_newSVsv(POPs);
    PUTBACK;
    LEAVE;
    Vesk_sv_setsv_flags(err, result, SV_OPT_GMAGIC);
    SvREFCNT_dec(result);
}

OP* Vesk_pp_die(void) {
    dSP;
    SV** const mark = VK_stack_base + POPMARK;
    bool lone_ref = false;
    PUTBACK;
    SV* msg = S_exception_message(mark, sp, &lone_ref);
    if (S_empty_message(msg, lone_ref)) {
        SV* const err = GvSVn(VK_errgv);
        SvUPGRADE(err, SVt_PV);
        if (lone_ref || SvROK(err)) {
            if (lone_ref)
                Vesk_sv_setsv_flags(err, msg, SV_OPT_GMAGIC);
            else
                S_propagate_object(err);
            Vesk_die(nullptr);
        }
        if (SvPOK(err) && SvCUR(err))
            Vesk_sv_catpvs(err, "\t...propagated");
        msg = err;
    }
    if (S_empty_message(msg, false))
        msg = Vesk_sv_2mortal(Vesk_newSVpvs("Died"));
    Vesk_die("%-p", (void*)msg);
    return NORMAL;
}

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
SV* Vesk_tied_handle_object(IO* io) {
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

static inline void S_taint(const char* what) {
    if (VK_tainting)
        Vesk_taint_proper(nullptr, what);
}

static inline OP* S_push_targ_iv(IV v) {
    dSP;
    SV* targ = PAD_SV(VK_op->targ);
    Vesk_sv_setiv(targ, v);
    SvSETMAGIC(targ);
    XPUSHs(targ);
    RETURN;
}

/* Descriptors above the system ones are closed when a program is run. */
static inline void S_set_cloexec(int fd) {
    (void)fcntl(fd, F_SETFD, fd > VK_maxsysfd ? FD_CLOEXEC : 0);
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
        if (SV* const obj = Vesk_tied_handle_object(io))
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
        S_set_cloexec(fd);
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
    if (SV* const obj = Vesk_tied_handle_object(io))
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
    if (SV* const obj = Vesk_tied_handle_object(io)) {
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
    if (SV* const obj = Vesk_tied_handle_object(io)) {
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
    if (ch == -1) {
        /* the end-of-file test saw a byte, but script code it ran (a
         * layer's method) closed or emptied the handle meanwhile */
        SPAGAIN;
        XPUSHs(&VK_sv_undef);
        RETURN;
    }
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
    if (SV* const obj = Vesk_tied_handle_object(io)) {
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
    if (SV* const obj = Vesk_tied_handle_object(io))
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
    if (SV* const obj = Vesk_tied_handle_object(io)) {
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

/* A read through the layers, which may run script code (a via method, a
 * tied value's FETCH) that assigns to the buffer's value or frees it: the
 * value is held, and its string is taken from it for the call (the value
 * reads as undefined meanwhile) and given back afterwards, in place of
 * whatever that code stored. */
static SSize_t S_layer_read(SV* buf, VeskIO* fp, char* p, STRLEN off, STRLEN len) {
    (void)Vesk_sv_2mortal(SvREFCNT_inc_simple_NN(buf));
    const STRLEN size = SvLEN(buf);
    const STRLEN cur = SvCUR(buf);
    const U32 utf8 = SvUTF8(buf);
    SvPV_set(buf, nullptr);
    SvLEN_set(buf, 0);
    SvCUR_set(buf, 0);
    SvFLAGS(buf) &= ~(SVf_OK | SVf_IVisUV | SVf_UTF8);
    SSize_t count = Vesk_VeskIO_read(fp, p + off, len);
    if (count == 0 && Vesk_VeskIO_error(fp))
        count = -1;
    if (SvROK(buf) || SvPVX(buf) || SvOK(buf)) {
        Vesk_sv_setsv_flags(buf, &VK_sv_undef, 0);
        if (SvPVX(buf) && SvLEN(buf))
            Vesk_safesysfree(SvPVX(buf));
    }
    SvPV_set(buf, p);
    SvLEN_set(buf, size);
    SvCUR_set(buf, cur);
    SvPOK_only(buf);
    if (utf8)
        SvUTF8_on(buf);
    return count;
}

/* One read step: `len` bytes at byte `off` of the buffer through the layers
 * (read) or the system (sysread); -1 on failure. */
static SSize_t S_read_step(SV* buf, VeskIO* fp, bool sys, STRLEN off, STRLEN len) {
    char* const p = Vesk_sv_grow(buf, off + len + 1);
    if (off > SvCUR(buf))
        memset(p + SvCUR(buf), 0, off - SvCUR(buf));
    SSize_t count;
    if (sys)
        count = ::read(Vesk_VeskIO_fileno(fp), p + off, len);
    else
        count = S_layer_read(buf, fp, p, off, len);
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
    if (SV* const obj = Vesk_tied_handle_object(io); obj && VK_op->type != OP_RECV)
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
        if (!(IoFLAGS(io) & IOf_TRUSTED) && VK_tainting)
            Vesk_sv_magic(bufsv, nullptr, VESK_MAGIC_taint, nullptr, 0);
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
    if (buf_utf8) {
        if (boff >= blen)
            boff = SvCUR(bufsv) + (boff - blen);
        else
            boff = (STRLEN)(Vesk_utf8_hop((const U8*)SvPVX(bufsv), (I32)offset) -
                            (const U8*)SvPVX(bufsv));
    }
    if (tmp) {
        /* The UTF-8 buffer ends where the bytes go (a gap up to there is
         * NUL-filled); they are read apart and appended, upgraded. */
        char* const p = Vesk_sv_grow(bufsv, boff + 1);
        if (boff > SvCUR(bufsv))
            memset(p + SvCUR(bufsv), 0, boff - SvCUR(bufsv));
        SvCUR_set(bufsv, boff);
        p[boff] = '\0';
        boff = 0;
    }
    SSize_t count = S_read_step(buf, fp, sys, boff, (STRLEN)length);
    if (count < 0) {
        if (IoTYPE(io) == '>')
            Vesk_report_evil_fh(gv, io, REPORT_OUT_ONLY);
        SPAGAIN;
        XPUSHs(&VK_sv_undef);
        RETURN;
    }
    if (utf8_handle) {
        /* Complete the last character, then, while the last read gave all
         * it was asked for, ask again for the characters still missing. */
        STRLEN asked = (STRLEN)length;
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
                asked = (STRLEN)(s + UTF8SKIP(s) - end);
                count = S_read_step(buf, fp, sys, SvCUR(buf), asked);
                if (count > 0)
                    continue;
            } else if (chars < (STRLEN)length && count > 0 && (STRLEN)count == asked) {
                asked = (STRLEN)length - chars;
                count = S_read_step(buf, fp, sys, SvCUR(buf), asked);
                if (count > 0)
                    continue;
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
    if (SV* const obj = Vesk_tied_handle_object(io); obj && !is_send) {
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
    /* The buffer form: the call may write up to the buffer's length. The
     * guard byte after it only tells afterwards that a call wrote more, when
     * the memory beyond is already overwritten; the call's real argument
     * size is not known here, so a buffer of at least 256 bytes is the only
     * protection a script gets. */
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

/* ====================================================================== */
/* Sockets                                                                */
/* ====================================================================== */
/* A socket lives in a glob's I/O value like any handle: its descriptor is
 * wrapped in two handles, one to read and one to write (kind 's'), so the
 * ordinary read, print and close ops work on it, and the descriptor stays
 * open until both are closed. The socket ops act on the descriptor of the
 * reading handle. Addresses and option values are the system's own packed
 * bytes, passed through unchanged. */

/* Room of the peer address accept receives. */
static constexpr socklen_t ACCEPT_ADDR_ROOM = 1024;
/* Room offered for an option value or a socket's own or peer address. */
static constexpr socklen_t SOCK_RESULT_ROOM = 256;

static inline int S_int_of(SV* sv) { return (int)SvIV(sv); }

static inline GV* S_glob_or_null(SV* sv) { return S_is_glob(sv) ? (GV*)sv : nullptr; }

/* The exit of a socket op whose handle has no open stream. */
static OP* S_sock_nope(SV** sp, GV* gv, IO* io) {
    if (Vesk_ckwarn(WARN_CLOSED_FH))
        Vesk_report_evil_fh(gv, io, (I32)VK_op->type);
    errno = EBADF;
    XPUSHs(&VK_sv_undef);
    RETURN;
}

/* The open socket descriptor of a glob operand, or -1. */
static int S_sock_fd(GV* gv, IO** iop) {
    IO* const io = gv ? GvIOn(gv) : nullptr;
    *iop = io;
    return io && IoIFP(io) ? Vesk_VeskIO_fileno(IoIFP(io)) : -1;
}

/* Wraps a new descriptor in the two streams of a socket handle. When
 * either cannot be made the handle ends closed and so does the
 * descriptor. */
static bool S_sock_streams(IO* io, int fd) {
    IoIFP(io) = VeskIO_fdopen(fd, "r");
    IoOFP(io) = VeskIO_fdopen(fd, "w");
    IoTYPE(io) = 's';
    if (IoIFP(io) && IoOFP(io))
        return true;
    if (IoIFP(io))
        (void)Vesk_VeskIO_close(IoIFP(io));
    else if (IoOFP(io))
        (void)Vesk_VeskIO_close(IoOFP(io));
    else
        close(fd);
    IoIFP(io) = IoOFP(io) = nullptr;
    IoTYPE(io) = ' ';
    return false;
}

OP* Vesk_pp_socket(void) {
    dSP;
    const int protocol = S_int_of(POPs);
    const int type = S_int_of(POPs);
    const int domain = S_int_of(POPs);
    GV* const gv = S_glob_or_null(POPs);
    IO* const io = gv ? GvIOn(gv) : nullptr;
    if (!io) {
        S_warn_unusable(gv, io);
        XPUSHs(&VK_sv_undef);
        RETURN;
    }
    PUTBACK;
    if (IoIFP(io))
        (void)Vesk_do_close(gv, false);
    S_taint("socket");
    const int fd = ::socket(domain, type, protocol);
    SPAGAIN;
    if (fd < 0 || !S_sock_streams(io, fd)) {
        XPUSHs(&VK_sv_undef);
        RETURN;
    }
    S_set_cloexec(fd);
    XPUSHs(&VK_sv_yes);
    RETURN;
}

OP* Vesk_pp_sockpair(void) {
    dSP;
    const int protocol = S_int_of(POPs);
    const int type = S_int_of(POPs);
    const int domain = S_int_of(POPs);
    GV* const gv2 = S_glob_or_null(POPs);
    GV* const gv1 = S_glob_or_null(POPs);
    IO* const io1 = gv1 ? GvIOn(gv1) : nullptr;
    IO* const io2 = gv2 ? GvIOn(gv2) : nullptr;
    PUTBACK;
    if (!io1 || !io2) {
        if (Vesk_ckwarn(WARN_CLOSED_OR_UNOPENED)) {
            if (!io1)
                Vesk_report_evil_fh(gv1, io1, (I32)VK_op->type);
            if (!io2)
                Vesk_report_evil_fh(gv2, io2, (I32)VK_op->type);
        }
        if (io1 && IoIFP(io1))
            (void)Vesk_do_close(gv1, false);
        if (io2 && IoIFP(io2))
            (void)Vesk_do_close(gv2, false);
        SPAGAIN;
        XPUSHs(&VK_sv_undef);
        RETURN;
    }
    if (IoIFP(io1))
        (void)Vesk_do_close(gv1, false);
    if (IoIFP(io2))
        (void)Vesk_do_close(gv2, false);
    S_taint("socketpair");
    int fds[2];
    const int r = ::socketpair(domain, type, protocol, fds);
    SPAGAIN;
    if (r < 0) {
        XPUSHs(&VK_sv_undef);
        RETURN;
    }
    const bool ok1 = S_sock_streams(io1, fds[0]);
    const bool ok2 = S_sock_streams(io2, fds[1]);
    if (!ok1 || !ok2) {
        if (ok1)
            (void)Vesk_do_close(gv1, false);
        if (ok2)
            (void)Vesk_do_close(gv2, false);
        XPUSHs(&VK_sv_undef);
        RETURN;
    }
    S_set_cloexec(fds[0]);
    S_set_cloexec(fds[1]);
    XPUSHs(&VK_sv_yes);
    RETURN;
}

/* bind and connect: the address is the system's packed bytes. */
OP* Vesk_pp_bind(void) {
    dSP;
    SV* const addrsv = POPs;
    GV* const gv = S_glob_or_null(POPs);
    IO* io;
    const int fd = S_sock_fd(gv, &io);
    if (fd < 0)
        return S_sock_nope(sp, gv, io);
    STRLEN len;
    const char* const addr = SvPV_const(addrsv, len);
    const bool is_bind = VK_op->type == OP_BIND;
    PUTBACK;
    S_taint(is_bind ? "bind" : "connect");
    const int r = is_bind ? ::bind(fd, (const struct sockaddr*)addr, (socklen_t)len)
                          : ::connect(fd, (const struct sockaddr*)addr, (socklen_t)len);
    SPAGAIN;
    XPUSHs(r >= 0 ? &VK_sv_yes : &VK_sv_undef);
    RETURN;
}

OP* Vesk_pp_connect(void) { return Vesk_pp_bind(); }

OP* Vesk_pp_listen(void) {
    dSP;
    const int backlog = S_int_of(POPs);
    GV* const gv = S_glob_or_null(POPs);
    IO* io;
    const int fd = S_sock_fd(gv, &io);
    if (fd < 0)
        return S_sock_nope(sp, gv, io);
    XPUSHs(::listen(fd, backlog) >= 0 ? &VK_sv_yes : &VK_sv_undef);
    RETURN;
}

/* The listening handle is on top, the handle to receive the connection
 * below it. A failed accept leaves the new handle as it was. */
OP* Vesk_pp_accept(void) {
    dSP;
    GV* const ggv = S_glob_or_null(POPs);
    GV* const ngv = S_glob_or_null(POPs);
    if (!ngv) {
        XPUSHs(&VK_sv_undef);
        RETURN;
    }
    IO* const gio = ggv ? GvIO(ggv) : nullptr;
    if (!gio || !IoIFP(gio))
        return S_sock_nope(sp, ggv, gio);
    IO* const nio = GvIOn(ngv);
    char addr[ACCEPT_ADDR_ROOM];
    socklen_t len = sizeof addr;
    const int fd = ::accept(Vesk_VeskIO_fileno(IoIFP(gio)), (struct sockaddr*)addr, &len);
    if (fd < 0) {
        XPUSHs(&VK_sv_undef);
        RETURN;
    }
    PUTBACK;
    if (IoIFP(nio))
        (void)Vesk_do_close(ngv, false);
    const bool ok = S_sock_streams(nio, fd);
    SPAGAIN;
    if (!ok) {
        XPUSHs(&VK_sv_undef);
        RETURN;
    }
    S_set_cloexec(fd);
    /* a longer address than the room was cut to the room */
    if (len > sizeof addr)
        len = sizeof addr;
    SV* const targ = PAD_SV(VK_op->targ);
    Vesk_sv_setpvn(targ, addr, (STRLEN)len);
    SvSETMAGIC(targ);
    XPUSHs(targ);
    RETURN;
}

OP* Vesk_pp_shutdown(void) {
    dSP;
    const int how = S_int_of(POPs);
    GV* const gv = S_glob_or_null(POPs);
    IO* io;
    const int fd = S_sock_fd(gv, &io);
    if (fd < 0)
        return S_sock_nope(sp, gv, io);
    PUTBACK;
    return S_push_targ_iv(::shutdown(fd, how) >= 0 ? 1 : 0);
}

/* A fresh mortal string of SOCK_RESULT_ROOM bytes for the system to fill. */
static SV* S_sock_result_sv(void) {
    SV* const sv = Vesk_sv_2mortal(Vesk_newSV(SOCK_RESULT_ROOM + 1));
    SvPOK_only(sv);
    SvCUR_set(sv, SOCK_RESULT_ROOM);
    *SvEND(sv) = '\0';
    return sv;
}

/* Gives the filled result its length, or undef when the call failed. */
static OP* S_sock_result(SV** sp, SV* sv, int r, socklen_t len) {
    if (r < 0) {
        XPUSHs(&VK_sv_undef);
        RETURN;
    }
    SvCUR_set(sv, len < SOCK_RESULT_ROOM ? (STRLEN)len : (STRLEN)SOCK_RESULT_ROOM);
    *SvEND(sv) = '\0';
    XPUSHs(sv);
    RETURN;
}

/* getsockopt returns the option's packed bytes; setsockopt passes a
 * string's bytes, or a number as a native int. */
OP* Vesk_pp_ssockopt(void) {
    dSP;
    const bool get = VK_op->type == OP_GSOCKOPT;
    SV* const sv = get ? nullptr : POPs;
    const int optname = S_int_of(POPs);
    const int level = S_int_of(POPs);
    GV* const gv = S_glob_or_null(POPs);
    IO* io;
    const int fd = S_sock_fd(gv, &io);
    if (fd < 0)
        return S_sock_nope(sp, gv, io);
    if (get) {
        SV* const res = S_sock_result_sv();
        socklen_t len = SOCK_RESULT_ROOM;
        const int r = ::getsockopt(fd, level, optname, SvPVX(res), &len);
        return S_sock_result(sp, res, r, len);
    }
    int number;
    const void* buf;
    socklen_t len;
    if (SvPOKp(sv)) {
        STRLEN l;
        buf = SvPV_const(sv, l);
        len = (socklen_t)l;
    } else {
        number = (int)SvIV(sv);
        buf = &number;
        len = sizeof number;
    }
    XPUSHs(::setsockopt(fd, level, optname, buf, len) >= 0 ? &VK_sv_yes : &VK_sv_undef);
    RETURN;
}

/* getsockname and getpeername: the packed local or peer address. */
OP* Vesk_pp_getpeername(void) {
    dSP;
    GV* const gv = S_glob_or_null(POPs);
    IO* io;
    const int fd = S_sock_fd(gv, &io);
    if (fd < 0)
        return S_sock_nope(sp, gv, io);
    SV* const res = S_sock_result_sv();
    socklen_t len = SOCK_RESULT_ROOM;
    struct sockaddr* const addr = (struct sockaddr*)SvPVX(res);
    const int r = VK_op->type == OP_GETSOCKNAME ? ::getsockname(fd, addr, &len)
                                                : ::getpeername(fd, addr, &len);
    return S_sock_result(sp, res, r, len);
}



/* Warning categories used here. */
static constexpr U32 WARN_DEPRECATED = 2;
static constexpr U32 WARN_IO = 5;
static constexpr U32 WARN_CLOSED = 6;
static constexpr U32 WARN_NEWLINE = 9;
static constexpr U32 WARN_UNOPENED = 11;
static constexpr U32 WARN_OVERFLOW = 15;
static constexpr U32 S_cats2(U32 a, U32 b) { return a | (b << 8); }
/* The handle's input is trusted: names read from it stay untainted. */
static constexpr U8 IOFLAG_TRUSTED_BIT = 0x10;
/* Statement hint bit of the locale pragma. */
static constexpr U32 HINT_LOCALE_BIT = 4;

/* ====================================================================== */
/* File tests and stat                                                    */
/* ====================================================================== */
VESK_EXTERN_C_BEGIN
struct stat VK_statcache;
GV* VK_statgv = nullptr;
VESK_EXTERN_C_END

/* The directory stream of an I/O value. */
static inline DIR* S_dirp(IO* io) { return (DIR*)IoDIRP(io); }

static const char S_warn_nl[] = "Unsuccessful %s on filename containing newline";

/* The glob of a value that is a real handle glob, or of a reference to
 * one; null for anything else. */
static GV* S_handle_gv(SV* sv) {
    if (SvTYPE(sv) == SVt_PVGV && isGV_with_GP(sv))
        return (GV*)sv;
    if (SvROK(sv)) {
        SV* rv = SvRV(sv);
        if (SvTYPE(rv) == SVt_PVGV && isGV_with_GP(rv))
            return (GV*)rv;
    }
    return nullptr;
}

static IO* S_ref_io(SV* sv) {
    if (SvROK(sv) && SvTYPE(SvRV(sv)) == SVt_PVIO)
        return (IO*)SvRV(sv);
    return nullptr;
}

static const char* S_gv_name(GV* gv) {
    GV* egv = GvGP(gv) && GvEGV(gv) ? GvEGV(gv) : gv;
    return GvNAME(egv);
}

static void S_stat_name_failed(const char* name, const char* what) {
    if (Vesk_ckwarn(WARN_NEWLINE) && strchr(name, '\n'))
        Vesk_ck_warner(WARN_NEWLINE, S_warn_nl, what);
}

/* fstat of a handle's input stream, else of its directory stream. */
static I32 S_stat_io(GV* gv, IO* io, bool report) {
    VK_laststype = OP_STAT;
    VK_statgv = gv;
    Vesk_sv_setpvs(VK_statname, "");
    if (io && IoIFP(io)) {
        VK_laststatval = fstat(Vesk_VeskIO_fileno(IoIFP(io)), &VK_statcache);
        return VK_laststatval;
    }
    if (io && S_dirp(io)) {
        VK_laststatval = fstat(dirfd(S_dirp(io)), &VK_statcache);
        return VK_laststatval;
    }
    if (report && (Vesk_ckwarn(WARN_UNOPENED) || Vesk_ckwarn(WARN_CLOSED)))
        Vesk_report_evil_fh(gv, io, VK_op->type);
    VK_laststatval = -1;
    return -1;
}

static I32 S_stat_name(SV* sv, I32 type) {
    VK_statgv = nullptr;
    STRLEN len;
    const char* s = SvPV(sv, len);
    Vesk_sv_setpvn(VK_statname, s, len);
    VK_laststype = type;
    const char* name = SvPV_nolen(VK_statname);
    VK_laststatval = type == OP_LSTAT ? lstat(name, &VK_statcache) : stat(name, &VK_statcache);
    if (VK_laststatval < 0)
        S_stat_name_failed(name, "stat");
    return VK_laststatval;
}

VESK_EXTERN_C_BEGIN
I32 Vesk_my_stat(void) {
    GV* gv;
    if (VK_op->flags & OPf_REF) {
        EXTEND(VK_stack_sp, 1);
        gv = (GV*)cSVOP_sv;
    } else {
        if (VK_op->private_ & OPpFT_STACKED)
            return VK_laststatval;
        SV* sv = *VK_stack_sp--;
        gv = S_handle_gv(sv);
        if (!gv) {
            if (IO* io = S_ref_io(sv))
                return S_stat_io(nullptr, io, true);
            return S_stat_name(sv, OP_STAT);
        }
    }
    if (gv == VK_defgv)
        return VK_laststatval;
    return S_stat_io(gv, GvIO(gv), true);
}

I32 Vesk_my_lstat(void) {
    if (VK_op->flags & OPf_REF) {
        GV* gv = (GV*)cSVOP_sv;
        EXTEND(VK_stack_sp, 1);
        if (gv == VK_defgv) {
            if (VK_laststype != OP_LSTAT)
                Vesk_croak("The stat preceding -l _ wasn't an lstat");
            return VK_laststatval;
        }
        if (Vesk_ckwarn(WARN_IO))
            Vesk_ck_warner(WARN_IO, "Use of -l on filehandle %s", S_gv_name(gv));
        VK_laststatval = -1;
        return -1;
    }
    if ((VK_op->private_ & OPpFT_STACKED) && VK_laststype != OP_LSTAT && Vesk_ckwarn(WARN_IO))
        Vesk_croak("The stat preceding -l _ wasn't an lstat");
    VK_laststype = OP_LSTAT;
    VK_statgv = nullptr;
    SV* sv = *VK_stack_sp--;
    if (SvROK(sv) && S_handle_gv(sv)) {
        if (Vesk_ckwarn(WARN_IO))
            Vesk_ck_warner(WARN_IO, "Use of -l on filehandle %s", S_gv_name(S_handle_gv(sv)));
        VK_laststatval = -1;
        return -1;
    }
    STRLEN len;
    const char* s = SvPV(sv, len);
    Vesk_sv_setpvn(VK_statname, s, len);
    const char* name = SvPV_nolen(VK_statname);
    VK_laststatval = lstat(name, &VK_statcache);
    if (VK_laststatval < 0)
        S_stat_name_failed(name, "lstat");
    return VK_laststatval;
}

/* Membership of gid among the process's real or effective and
 * supplementary groups. */
static bool S_ingroup(gid_t gid, bool effective) {
    if (gid == (gid_t)(effective ? VK_egid : VK_gid))
        return true;
    int n = getgroups(0, nullptr);
    if (n <= 0)
        return false;
    if ((size_t)n > SIZE_MAX / sizeof(gid_t))
        Vesk_croak("panic: memory wrap");
    gid_t* groups = (gid_t*)Vesk_safesysmalloc((size_t)n * sizeof(gid_t));
    n = getgroups(n, groups);
    bool found = false;
    while (!found && --n >= 0)
        found = groups[n] == gid;
    Vesk_safesysfree(groups);
    return found;
}

bool Vesk_cando(U32 mode, bool effective, const struct stat* st) {
    const I32 id = effective ? VK_euid : VK_uid;
    if (id == 0) {
        if (mode == S_IXUSR)
            return (st->st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) || S_ISDIR(st->st_mode);
        return true;
    }
    if (st->st_uid == (uid_t)id)
        return (st->st_mode & mode) != 0;
    if (S_ingroup(st->st_gid, effective))
        return (st->st_mode & (mode >> 3)) != 0;
    return (st->st_mode & (mode >> 6)) != 0;
}
VESK_EXTERN_C_END

/* A stacked test whose inner test failed answers with that result; a
 * true inner result is popped and the cache is tested. */
static inline bool S_stacked_false(SV*** spp) {
    if (!(VK_op->private_ & OPpFT_STACKED))
        return false;
    SV* top = **spp;
    if (!top || !SvTRUE(top))
        return true;
    (*spp)--;
    return false;
}

#define FT_PROLOGUE                              \
    do {                                         \
        SV** psp = VK_stack_sp;                  \
        if (S_stacked_false(&psp))               \
            return NORMAL;                       \
        VK_stack_sp = psp;                       \
    } while (0)

static inline OP* S_ft_push(SV* sv) {
    dSP;
    XPUSHs(sv);
    RETURN;
}

OP* Vesk_pp_stat(void) {
    dSP;
    const bool is_lstat = VK_op->type == OP_LSTAT;
    GV* gv = nullptr;
    IO* io = nullptr;
    bool handle = false;
    if (VK_op->flags & OPf_REF) {
        gv = (GV*)cSVOP_sv;
        if (is_lstat) {
            if (gv == VK_defgv) {
                if (VK_laststype != OP_LSTAT)
                    Vesk_croak("The stat preceding lstat() wasn't an lstat");
            } else {
                Vesk_ck_warner(WARN_IO, "lstat() on filehandle %s", S_gv_name(gv));
            }
        }
        handle = true;
    } else {
        SV* sv = POPs;
        if (SvTYPE(sv) == SVt_PVGV && isGV_with_GP(sv)) {
            gv = (GV*)sv;
            handle = true;
        } else if ((gv = S_handle_gv(sv)) || (io = S_ref_io(sv))) {
            if (is_lstat)
                Vesk_ck_warner(WARN_IO, "lstat() on filehandle %s", gv ? S_gv_name(gv) : "");
            handle = true;
        } else {
            PUTBACK;
            S_stat_name(sv, VK_op->type);
            SPAGAIN;
        }
    }
    if (handle) {
        if (gv != VK_defgv)
            S_stat_io(gv, gv ? GvIO(gv) : io, false);
        if (VK_laststatval < 0 && (Vesk_ckwarn(WARN_UNOPENED) || Vesk_ckwarn(WARN_CLOSED)))
            Vesk_report_evil_fh(gv, gv ? GvIO(gv) : io, VK_op->type);
    }
    const I32 gimme = OP_GIMME(VK_op, Vesk_block_gimme());
    if (gimme == G_ARRAY) {
        if (VK_laststatval >= 0) {
            const struct stat& st = VK_statcache;
            EXTEND(sp, 13);
            PUSHs(Vesk_sv_2mortal(Vesk_newSViv((IV)st.st_dev)));
            PUSHs(Vesk_sv_2mortal(Vesk_newSViv((IV)st.st_ino)));
            PUSHs(Vesk_sv_2mortal(Vesk_newSVuv((U32)st.st_mode)));
            PUSHs(Vesk_sv_2mortal(Vesk_newSVuv((U32)st.st_nlink)));
            PUSHs(Vesk_sv_2mortal(Vesk_newSViv((I32)st.st_uid)));
            PUSHs(Vesk_sv_2mortal(Vesk_newSViv((I32)st.st_gid)));
            PUSHs(Vesk_sv_2mortal(Vesk_newSViv((IV)st.st_rdev)));
            PUSHs(Vesk_sv_2mortal(Vesk_newSViv((IV)st.st_size)));
            PUSHs(Vesk_sv_2mortal(Vesk_newSViv((IV)st.st_atime)));
            PUSHs(Vesk_sv_2mortal(Vesk_newSViv((IV)st.st_mtime)));
            PUSHs(Vesk_sv_2mortal(Vesk_newSViv((IV)st.st_ctime)));
            PUSHs(Vesk_sv_2mortal(Vesk_newSVuv((UV)st.st_blksize)));
            PUSHs(Vesk_sv_2mortal(Vesk_newSVuv((UV)st.st_blocks)));
        }
    } else if (gimme == G_SCALAR) {
        XPUSHs(VK_laststatval >= 0 ? &VK_sv_yes : &VK_sv_no);
    }
    RETURN;
}

/* Mode bit, access mode and ids of the six permission tests. */
struct ft_perm {
    mode_t bit;
    int access_mode;
    bool effective;
};

static ft_perm S_perm_of(I32 type) {
    switch (type) {
    case OP_FTRREAD:  return {S_IRUSR, R_OK, false};
    case OP_FTRWRITE: return {S_IWUSR, W_OK, false};
    case OP_FTREXEC:  return {S_IXUSR, X_OK, false};
    case OP_FTEREAD:  return {S_IRUSR, R_OK, true};
    case OP_FTEWRITE: return {S_IWUSR, W_OK, true};
    default:          return {S_IXUSR, X_OK, true};
    }
}

OP* Vesk_pp_ftrread(void) {
    FT_PROLOGUE;
    const ft_perm p = S_perm_of(VK_op->type);
    if (VK_op->private_ & OPpFT_ACCESS) {
        dSP;
        const char* path = SvPV_nolen(TOPs);
        /* The effective ids are asked for directly: no id swapping needed. */
        const int r = p.effective ? faccessat(AT_FDCWD, path, p.access_mode, AT_EACCESS)
                                  : access(path, p.access_mode);
        SETs(r == 0 ? &VK_sv_yes : r < 0 ? &VK_sv_undef : &VK_sv_no);
        RETURN;
    }
    if (Vesk_my_stat() < 0)
        return S_ft_push(&VK_sv_undef);
    return S_ft_push(Vesk_cando(p.bit, p.effective, &VK_statcache) ? &VK_sv_yes : &VK_sv_no);
}

/* Seconds in a day, for the ages of -M, -A and -C. */
static constexpr NV SECONDS_PER_DAY = 86400.0;

OP* Vesk_pp_ftis(void) {
    FT_PROLOGUE;
    const I32 type = VK_op->type;
    if (Vesk_my_stat() < 0)
        return S_ft_push(&VK_sv_undef);
    if (type == OP_FTIS)
        return S_ft_push(&VK_sv_yes);
    SV* targ = PAD_SV(VK_op->targ);
    switch (type) {
    case OP_FTSIZE:  Vesk_sv_setiv(targ, (IV)VK_statcache.st_size); break;
    case OP_FTMTIME: Vesk_sv_setnv(targ, ((NV)VK_basetime - (NV)VK_statcache.st_mtime) / SECONDS_PER_DAY); break;
    case OP_FTATIME: Vesk_sv_setnv(targ, ((NV)VK_basetime - (NV)VK_statcache.st_atime) / SECONDS_PER_DAY); break;
    default:         Vesk_sv_setnv(targ, ((NV)VK_basetime - (NV)VK_statcache.st_ctime) / SECONDS_PER_DAY); break;
    }
    SvSETMAGIC(targ);
    return S_ft_push(targ);
}

OP* Vesk_pp_ftrowned(void) {
    FT_PROLOGUE;
    if (Vesk_my_stat() < 0)
        return S_ft_push(&VK_sv_undef);
    const struct stat& st = VK_statcache;
    bool holds;
    switch (VK_op->type) {
    case OP_FTROWNED: holds = st.st_uid == (uid_t)VK_uid; break;
    case OP_FTEOWNED: holds = st.st_uid == (uid_t)VK_euid; break;
    case OP_FTZERO:   holds = st.st_size == 0; break;
    case OP_FTSOCK:   holds = S_ISSOCK(st.st_mode); break;
    case OP_FTCHR:    holds = S_ISCHR(st.st_mode); break;
    case OP_FTBLK:    holds = S_ISBLK(st.st_mode); break;
    case OP_FTFILE:   holds = S_ISREG(st.st_mode); break;
    case OP_FTDIR:    holds = S_ISDIR(st.st_mode); break;
    case OP_FTPIPE:   holds = S_ISFIFO(st.st_mode); break;
    case OP_FTSUID:   holds = (st.st_mode & S_ISUID) != 0; break;
    case OP_FTSGID:   holds = (st.st_mode & S_ISGID) != 0; break;
    default:          holds = (st.st_mode & S_ISVTX) != 0; break;
    }
    return S_ft_push(holds ? &VK_sv_yes : &VK_sv_no);
}

OP* Vesk_pp_ftlink(void) {
    if (Vesk_my_lstat() < 0)
        return S_ft_push(&VK_sv_undef);
    return S_ft_push(S_ISLNK(VK_statcache.st_mode) ? &VK_sv_yes : &VK_sv_no);
}

OP* Vesk_pp_fttty(void) {
    FT_PROLOGUE;
    dSP;
    GV* gv = nullptr;
    SV* sv = nullptr;
    if (VK_op->flags & OPf_REF) {
        gv = (GV*)cSVOP_sv;
    } else {
        sv = POPs;
        gv = S_handle_gv(sv);
        if (!gv)
            gv = Vesk_gv_fetchsv(sv, 0, SVt_PVIO);
    }
    int fd;
    IO* io = GvIO(gv);
    if (io && IoIFP(io))
        fd = Vesk_VeskIO_fileno(IoIFP(io));
    else if (sv && SvOK(sv) && isdigit((unsigned char)*SvPV_nolen(sv)))
        fd = atoi(SvPV_nolen(sv));
    else {
        XPUSHs(&VK_sv_undef);
        RETURN;
    }
    XPUSHs(isatty(fd) ? &VK_sv_yes : &VK_sv_no);
    RETURN;
}

/* Bytes sampled by -T and -B. */
static constexpr Size_t TEXT_SAMPLE_MAX = 512;
static constexpr unsigned char ESC_BYTE = 27;

/* A sample is binary when odd bytes make up more than a third of it; a
 * NUL byte makes it binary outright. */
static bool S_sample_is_binary(const unsigned char* s, Size_t len) {
    Size_t odd = 0;
    for (Size_t i = 0; i < len; i++) {
        const unsigned char c = s[i];
        if (c == 0) {
            odd += len;
            break;
        }
        if (c & 0x80) {
            if ((VK_curcop->hints & HINT_LOCALE_BIT) && (isupper(c) || islower(c)))
                continue;
            if (c >= 0xC0 && c <= 0xFD) {
                const Size_t skip = VK_utf8skip[c];
                if (skip < len - i) {
                    Size_t j = 1;
                    while (j < skip && (s[i + j] & 0xC0) == 0x80)
                        j++;
                    if (j == skip) {
                        i += skip - 1;
                        continue;
                    }
                }
            }
            odd++;
        } else if (c < 32 && c != '\n' && c != '\r' && c != '\b' && c != '\t' && c != '\f' &&
                   c != ESC_BYTE) {
            odd++;
        }
    }
    return odd * 3 > len;
}

OP* Vesk_pp_fttext(void) {
    FT_PROLOGUE;
    dSP;
    const bool want_binary = VK_op->type == OP_FTBINARY;
    GV* gv = nullptr;
    SV* name = nullptr;
    if (VK_op->flags & OPf_REF)
        gv = (GV*)cSVOP_sv;
    else {
        SV* sv = POPs;
        if (!(gv = S_handle_gv(sv)))
            name = sv;
    }
    if (gv == VK_defgv) {
        if (VK_statgv)
            gv = VK_statgv;
        else {
            gv = nullptr;
            name = VK_statname;
        }
    } else if (gv) {
        VK_statgv = gv;
        VK_laststatval = -1;
        Vesk_sv_setpvs(VK_statname, "");
        VK_laststype = OP_STAT;
    }
    unsigned char buf[TEXT_SAMPLE_MAX];
    const unsigned char* sample;
    Size_t len;
    if (gv) {
        IO* io = GvIO(gv);
        if (!io || !IoIFP(io)) {
            if (Vesk_ckwarn(WARN_UNOPENED) || Vesk_ckwarn(WARN_CLOSED))
                Vesk_report_evil_fh(gv, io, VK_op->type);
            errno = EBADF;
            XPUSHs(&VK_sv_undef);
            RETURN;
        }
        VeskIO* fp = IoIFP(io);
        if (!VeskIO_has_base(fp))
            Vesk_croak("-T and -B not implemented on filehandles");
        VK_laststatval = fstat(Vesk_VeskIO_fileno(fp), &VK_statcache);
        if (VK_laststatval < 0) {
            XPUSHs(&VK_sv_undef);
            RETURN;
        }
        if (S_ISDIR(VK_statcache.st_mode)) {
            XPUSHs(want_binary ? &VK_sv_yes : &VK_sv_no);
            RETURN;
        }
        if (Vesk_VeskIO_get_cnt(fp) <= 0) {
            const int c = VeskIO_getc(fp);
            if (c != EOF)
                VeskIO_ungetc(fp, c);
        }
        if (Vesk_VeskIO_get_cnt(fp) <= 0) {
            XPUSHs(&VK_sv_yes);
            RETURN;
        }
        sample = (const unsigned char*)Vesk_VeskIO_get_base(fp);
        len = (Size_t)Vesk_VeskIO_get_bufsiz(fp);
        if (len > TEXT_SAMPLE_MAX)
            len = TEXT_SAMPLE_MAX;
    } else {
        VK_statgv = nullptr;
        VK_laststype = OP_STAT;
        if (name != VK_statname) {
            STRLEN nlen;
            const char* s = SvPV(name, nlen);
            Vesk_sv_setpvn(VK_statname, s, nlen);
        }
        const char* path = SvPV_nolen(VK_statname);
        PUTBACK;
        VeskIO* fp = VeskIO_open(path, "r");
        SPAGAIN;
        if (!fp) {
            VK_laststatval = -1;
            S_stat_name_failed(path, "open");
            XPUSHs(&VK_sv_undef);
            RETURN;
        }
        VK_laststatval = fstat(Vesk_VeskIO_fileno(fp), &VK_statcache);
        if (VK_laststatval < 0) {
            Vesk_VeskIO_close(fp);
            XPUSHs(&VK_sv_undef);
            RETURN;
        }
        VeskIO_binmode(fp, '<', 0, nullptr);
        const SSize_t got = Vesk_VeskIO_read(fp, buf, sizeof buf);
        Vesk_VeskIO_close(fp);
        if (got <= 0) {
            const bool dir_text = S_ISDIR(VK_statcache.st_mode) && !want_binary;
            XPUSHs(dir_text ? &VK_sv_no : &VK_sv_yes);
            RETURN;
        }
        sample = buf;
        len = (Size_t)got;
    }
    const bool binary = S_sample_is_binary(sample, len);
    XPUSHs(binary == want_binary ? &VK_sv_yes : &VK_sv_no);
    RETURN;
}

/* ====================================================================== */
/* File-system and directory ops                                          */
/* ====================================================================== */

/* Sets the op's target to a truth value and puts it in place of the
 * operands, which start just above `base`. */
static inline OP* S_set_bool(SV** base, bool ok) {
    SV* targ = PAD_SV(VK_op->targ);
    Vesk_sv_setiv(targ, ok ? 1 : 0);
    SvSETMAGIC(targ);
    *++base = targ;
    VK_stack_sp = base;
    return NORMAL;
}

OP* Vesk_pp_chdir(void) {
    dSP;
    SV* sv = nullptr;
    GV* gv = nullptr;
    if (VK_op->flags & OPf_KIDS) {
        sv = POPs;
        if (VK_op->flags & OPf_SPECIAL) {
            /* a bareword naming no glob means no directory at all */
            gv = Vesk_gv_fetchsv(sv, 0, SVt_PVIO);
            sv = nullptr;
        } else if ((gv = S_handle_gv(sv)) == nullptr && !SvOK(sv))
            sv = nullptr;
        else if (!gv && !*SvPV_nolen(sv))
            sv = nullptr;
    }
    const bool had_operand = (VK_op->flags & OPf_KIDS) != 0;
    if (!gv && !sv) {
        HV* env = GvHVn(VK_envgv);
        SV** svp = hv_fetch(env, "HOME", 4, 0);
        if (!svp)
            svp = hv_fetch(env, "LOGDIR", 6, 0);
        if (!svp) {
            PUTBACK;
            S_taint("chdir");
            return S_set_bool(VK_stack_sp, false);
        }
        if (had_operand)
            Vesk_ck_warner_d(WARN_DEPRECATED, "Use of chdir('') or chdir(undef) as chdir() is deprecated");
        sv = *svp;
    }
    PUTBACK;
    S_taint("chdir");
    bool ok;
    if (gv) {
        IO* io = GvIO(gv);
        if (io && S_dirp(io))
            ok = fchdir(dirfd(S_dirp(io))) >= 0;
        else if (io && IoIFP(io))
            ok = fchdir(Vesk_VeskIO_fileno(IoIFP(io))) >= 0;
        else {
            if (Vesk_ckwarn(WARN_UNOPENED) || Vesk_ckwarn(WARN_CLOSED))
                Vesk_report_evil_fh(gv, io, VK_op->type);
            errno = EBADF;
            ok = false;
        }
    } else {
        ok = chdir(SvPV_nolen(sv)) >= 0;
    }
    return S_set_bool(VK_stack_sp, ok);
}

/* The list operators chown, chmod, utime, unlink and kill: the count of
 * operands they changed. */
static I32 S_apply(I32 type, SV** mark, SV** sp) {
    static constexpr const char* names[] = {"chown", "unlink", "chmod", "utime", "kill"};
    const char* what = type == OP_CHOWN ? names[0] : type == OP_UNLINK ? names[1]
                     : type == OP_CHMOD ? names[2] : type == OP_UTIME ? names[3] : names[4];
    if (VK_tainting) {
        for (SV** p = mark + 1; p <= sp; p++)
            if (SvMAGICAL(*p) && Vesk_sv_tainted(*p)) {
                VK_tainted = true;
                break;
            }
    }
    S_taint(what);
    I32 tot = 0;
    switch (type) {
    case OP_CHOWN: {
        if (sp - mark <= 2)
            break;
        const I32 uid = (I32)SvIV(mark[1]);
        const I32 gid = (I32)SvIV(mark[2]);
        mark += 2;
        tot = (I32)(sp - mark);
        S_taint(what);
        while (++mark <= sp) {
            GV* gv = S_handle_gv(*mark);
            if (gv) {
                IO* io = GvIO(gv);
                if (io && IoIFP(io)) {
                    if (fchown(Vesk_VeskIO_fileno(IoIFP(io)), uid, gid))
                        tot--;
                } else
                    tot--;
            } else if (chown(SvPV_nolen(*mark), uid, gid))
                tot--;
        }
        break;
    }
    case OP_CHMOD: {
        if (sp - mark <= 0)
            break;
        const mode_t mode = (mode_t)SvIV(mark[1]);
        mark++;
        tot = (I32)(sp - mark);
        S_taint(what);
        while (++mark <= sp) {
            GV* gv = S_handle_gv(*mark);
            if (gv) {
                IO* io = GvIO(gv);
                if (io && IoIFP(io)) {
                    if (fchmod(Vesk_VeskIO_fileno(IoIFP(io)), mode))
                        tot--;
                } else
                    tot--;
            } else if (chmod(SvPV_nolen(*mark), mode))
                tot--;
        }
        break;
    }
    case OP_UTIME: {
        if (sp - mark <= 2)
            break;
        struct utimbuf times;
        struct utimbuf* tp = nullptr;
        SV* at = mark[1];
        SV* mt = mark[2];
        if (!(at == &VK_sv_undef && mt == &VK_sv_undef)) {
            memset(&times, 0, sizeof times);
            times.actime = SvOK(at) ? (time_t)SvIV(at) : 0;
            times.modtime = SvOK(mt) ? (time_t)SvIV(mt) : 0;
            tp = &times;
        }
        mark += 2;
        tot = (I32)(sp - mark);
        S_taint(what);
        while (++mark <= sp) {
            GV* gv = S_handle_gv(*mark);
            if (gv) {
                IO* io = GvIO(gv);
                if (io && IoIFP(io))
                    Vesk_croak("The %s function is unimplemented", "futimes");
                tot--;
            } else if (utime(SvPV_nolen(*mark), tp))
                tot--;
        }
        break;
    }
    case OP_UNLINK: {
        tot = (I32)(sp - mark);
        while (++mark <= sp) {
            const char* s = SvPV_nolen(*mark);
            S_taint(what);
            if (VK_euid || VK_unsafe) {
                if (unlink(s))
                    tot--;
            } else {
                /* The superuser could unlink a directory and orphan its
                 * contents: refuse unless -U was given. */
                if (lstat(s, &VK_statbuf) < 0 || S_ISDIR(VK_statbuf.st_mode))
                    tot--;
                else if (unlink(s))
                    tot--;
            }
        }
        break;
    }
    default: { /* kill */
        if (sp == mark)
            break;
        SV* sigsv = mark[1];
        const char* s = SvPV_nolen(sigsv);
        I32 sig;
        if (isalpha((unsigned char)*s)) {
            if (strncmp(s, "SIG", 3) == 0)
                s += 3;
            sig = Vesk_whichsig(s);
            if (sig < 0)
                Vesk_croak("Unrecognized signal name \"%s\"", s);
        } else {
            sig = (I32)SvIV(sigsv);
        }
        mark++;
        tot = (I32)(sp - mark);
        S_taint(what);
        while (++mark <= sp) {
            SV* p = *mark;
            if (!(SvIOK(p) || SvNOK(p) || Vesk_looks_like_number(p)))
                Vesk_croak("Can't kill a non-numeric process ID");
            const IV pid = SvIV(p);
            const int r = sig < 0 ? killpg((pid_t)pid, -sig) : kill((pid_t)pid, sig);
            if (r)
                tot--;
        }
        break;
    }
    }
    return tot;
}

/* One body for chown, chmod, utime, unlink and kill. */
OP* Vesk_pp_chown(void) {
    dSP;
    SV** mark = VK_stack_base + POPMARK;
    const I32 value = S_apply(VK_op->type, mark, sp);
    SV* targ = PAD_SV(VK_op->targ);
    Vesk_sv_setiv(targ, value);
    SvSETMAGIC(targ);
    sp = mark;
    XPUSHs(targ);
    RETURN;
}

OP* Vesk_pp_chroot(void) {
    dSP;
    const char* const path = SvPV_nolen(TOPs);
    S_taint("chroot");
    return S_set_bool(sp - 1, chroot(path) >= 0);
}

OP* Vesk_pp_rename(void) {
    dSP;
    const char* to = SvPV_nolen(sp[0]);
    const char* from = SvPV_nolen(sp[-1]);
    S_taint("rename");
    return S_set_bool(sp - 2, rename(from, to) >= 0);
}

OP* Vesk_pp_link(void) {
    dSP;
    const char* to = SvPV_nolen(sp[0]);
    const char* from = SvPV_nolen(sp[-1]);
    const bool hard = VK_op->type == OP_LINK;
    S_taint(hard ? "link" : "symlink");
    const int r = hard ? link(from, to) : symlink(from, to);
    return S_set_bool(sp - 2, r >= 0);
}

/* readlink reads into a buffer of this size, keeping one byte spare. */
static constexpr Size_t READLINK_BUF = 1024;

OP* Vesk_pp_readlink(void) {
    dSP;
    if (VK_tainting)
        VK_tainted = true;   /* a link's target comes from outside */
    const char* path = SvPV_nolen(TOPs);
    char buf[READLINK_BUF];
    const SSize_t len = readlink(path, buf, sizeof buf - 1);
    if (len < 0) {
        SETs(&VK_sv_undef);
        RETURN;
    }
    SV* targ = PAD_SV(VK_op->targ);
    Vesk_sv_setpvn(targ, buf, (STRLEN)len);
    SvSETMAGIC(targ);
    SETs(targ);
    RETURN;
}

/* mkdir and rmdir strip trailing slashes: some systems refuse "dir/". */
static OP* S_dir_op(bool make) {
    dSP;
    mode_t mode = 0777;
    if (make && (VK_op->private_ & 15) > 1) {
        SV* const modesv = POPs;
        mode = (mode_t)SvIV(modesv);
    }
    STRLEN len;
    const char* path = SvPV(TOPs, len);
    std::string copy;
    if (len > 1 && path[len - 1] == '/') {
        while (len > 1 && path[len - 1] == '/')
            len--;
        copy.assign(path, len);
        path = copy.c_str();
    }
    S_taint(make ? "mkdir" : "rmdir");
    const int r = make ? mkdir(path, mode) : rmdir(path);
    return S_set_bool(sp - 1, r >= 0);
}

OP* Vesk_pp_mkdir(void) { return S_dir_op(true); }
OP* Vesk_pp_rmdir(void) { return S_dir_op(false); }

/* The failure exit of the directory ops. */
static OP* S_dir_nope(SV** sp, bool push_undef) {
    if (!errno)
        errno = EBADF;
    if (push_undef)
        XPUSHs(&VK_sv_undef);
    RETURN;
}

static void S_invalid_dirhandle(const char* what, GV* gv) {
    Vesk_ck_warner(WARN_IO, "%s() attempted on invalid dirhandle %s", what, S_gv_name(gv));
}

OP* Vesk_pp_open_dir(void) {
    dSP;
    SV* const namesv = POPs;
    const char* dirname = SvPV_nolen(namesv);
    GV* gv = (GV*)POPs;
    IO* io = GvIOn(gv);
    if (IoIFP(io) || IoOFP(io))
        Vesk_ck_warner_d(S_cats2(WARN_IO, WARN_DEPRECATED), "Opening filehandle %s also as a directory",
                         S_gv_name(gv));
    if (S_dirp(io))
        closedir(S_dirp(io));
    IoDIRP(io) = (void*)opendir(dirname);
    if (!S_dirp(io))
        return S_dir_nope(sp, true);
    XPUSHs(&VK_sv_yes);
    RETURN;
}

OP* Vesk_pp_readdir(void) {
    dSP;
    const bool list = OP_GIMME(VK_op, Vesk_dowantarray()) == G_ARRAY;
    GV* gv = (GV*)POPs;
    IO* io = GvIOn(gv);
    if (!S_dirp(io)) {
        S_invalid_dirhandle("readdir", gv);
        return S_dir_nope(sp, !list);
    }
    const bool taint = VK_tainting && !(IoFLAGS(io) & IOFLAG_TRUSTED_BIT);
    bool got = false;
    while (const struct dirent* dp = readdir(S_dirp(io))) {
        SV* sv = Vesk_newSVpvn(dp->d_name, strlen(dp->d_name));
        if (taint)
            Vesk_sv_magic(sv, nullptr, VESK_MAGIC_taint, nullptr, 0);
        XPUSHs(Vesk_sv_2mortal(sv));
        got = true;
        if (!list)
            break;
    }
    if (list || got)
        RETURN;
    return S_dir_nope(sp, true);
}

OP* Vesk_pp_telldir(void) {
    dSP;
    GV* gv = (GV*)POPs;
    IO* io = GvIOn(gv);
    if (!S_dirp(io)) {
        S_invalid_dirhandle("telldir", gv);
        return S_dir_nope(sp, true);
    }
    SV* targ = PAD_SV(VK_op->targ);
    Vesk_sv_setiv(targ, (IV)telldir(S_dirp(io)));
    SvSETMAGIC(targ);
    XPUSHs(targ);
    RETURN;
}

OP* Vesk_pp_seekdir(void) {
    dSP;
    SV* const possv = POPs;
    const long pos = (long)SvIV(possv);
    GV* gv = (GV*)POPs;
    IO* io = GvIOn(gv);
    if (!S_dirp(io)) {
        S_invalid_dirhandle("seekdir", gv);
        return S_dir_nope(sp, true);
    }
    seekdir(S_dirp(io), pos);
    XPUSHs(&VK_sv_yes);
    RETURN;
}

OP* Vesk_pp_rewinddir(void) {
    dSP;
    GV* gv = (GV*)POPs;
    IO* io = GvIOn(gv);
    if (!S_dirp(io)) {
        S_invalid_dirhandle("rewinddir", gv);
        return S_dir_nope(sp, true);
    }
    rewinddir(S_dirp(io));
    XPUSHs(&VK_sv_yes);
    RETURN;
}

OP* Vesk_pp_closedir(void) {
    dSP;
    GV* gv = (GV*)POPs;
    IO* io = GvIOn(gv);
    if (!S_dirp(io)) {
        S_invalid_dirhandle("closedir", gv);
        return S_dir_nope(sp, true);
    }
    const int r = closedir(S_dirp(io));
    IoDIRP(io) = (void*)nullptr;
    if (r < 0)
        return S_dir_nope(sp, true);
    XPUSHs(&VK_sv_yes);
    RETURN;
}

/* ====================================================================== */
/* Time ops                                                               */
/* ====================================================================== */
/* Calendar fields are computed by this unit's own Gregorian arithmetic
 * with 400-year cycles, on the time as a double, so that every time whose
 * year fits 32 bits converts (the system's gmtime gives up before the
 * lower bound). Local time asks the system; a time the system cannot
 * convert is moved to a year of 2010-2037 with the same calendar, asked
 * there, and moved back. */
static constexpr NV TIME_LOWER_BOUND = -67768100567755200.0;
static constexpr NV TIME_UPPER_BOUND = 67767976233316800.0;

/* The year is 64 bits wide: the earliest times accepted lie in years whose
 * distance from 1900 does not fit 32 bits. */
struct calendar_time {
    I32 tm_sec, tm_min, tm_hour, tm_mday, tm_mon;
    I64 tm_year;
    I32 tm_wday, tm_yday, tm_isdst;
};

static constexpr I32 days_in_month[2][12] = {
    {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31},
    {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31}};
static constexpr I32 julian_days_by_month[2][12] = {
    {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334},
    {0, 31, 60, 91, 121, 152, 182, 213, 244, 274, 305, 335}};
static constexpr I32 length_of_year[2] = {365, 366};
static constexpr I64 years_in_gregorian_cycle = 400;
static constexpr I64 days_in_gregorian_cycle = 146097;
/* Years of 2010-2037 indexed by the calendar they share (leap status and
 * weekday of 1 January) with any other year. */
static constexpr I32 safe_years[28] = {2016, 2017, 2018, 2019, 2020, 2021, 2022, 2023, 2024, 2025,
                                       2026, 2027, 2028, 2029, 2030, 2031, 2032, 2033, 2034, 2035,
                                       2036, 2037, 2010, 2011, 2012, 2013, 2014, 2015};
/* Days from 1970-01-01 to 2008-01-01: a shortcut for present-day times. */
static constexpr I64 DAYS_1970_TO_2008 = 13879;

static inline int S_is_leap(I64 year) {
    return (year % 400 == 0 || (year % 4 == 0 && year % 100 != 0)) ? 1 : 0;
}

static calendar_time* S_gmtime64_r(const NV* timep, calendar_time* p) {
    NV time = *timep;
    p->tm_isdst = 0;
    I32 sec = (I32)Vesk_fmod(time, 60.0);
    time = trunc(time / 60.0);
    I32 min = (I32)Vesk_fmod(time, 60.0);
    time = trunc(time / 60.0);
    I32 hour = (I32)Vesk_fmod(time, 24.0);
    time = trunc(time / 24.0);
    if (sec < 0) {
        min -= 1;
        sec += 60;
    }
    if (min < 0) {
        hour -= 1;
        min += 60;
    }
    if (hour < 0) {
        hour += 24;
        time -= 1;
    }
    I32 wday = (I32)Vesk_fmod(time + 4, 7.0);
    if (wday < 0)
        wday += 7;
    I64 year = 70;
    if (time >= DAYS_1970_TO_2008) {
        year = 108;
        time -= DAYS_1970_TO_2008;
    }
    I32 mon;
    if (time >= 0) {
        const NV cycles = Vesk_floor(time / (NV)days_in_gregorian_cycle);
        year += (I64)cycles * years_in_gregorian_cycle;
        time -= cycles * (NV)days_in_gregorian_cycle;
        while (time >= length_of_year[S_is_leap(year + 1900)]) {
            time -= length_of_year[S_is_leap(year + 1900)];
            year++;
        }
        mon = 0;
        while (time >= days_in_month[S_is_leap(year + 1900)][mon]) {
            time -= days_in_month[S_is_leap(year + 1900)][mon];
            mon++;
        }
    } else {
        year--;
        const NV cycles = trunc(time / (NV)days_in_gregorian_cycle);
        year += (I64)cycles * years_in_gregorian_cycle;
        time -= cycles * (NV)days_in_gregorian_cycle;
        while (time < -length_of_year[S_is_leap(year + 1900)]) {
            time += length_of_year[S_is_leap(year + 1900)];
            year--;
        }
        mon = 11;
        while (time < -days_in_month[S_is_leap(year + 1900)][mon]) {
            time += days_in_month[S_is_leap(year + 1900)][mon];
            mon--;
        }
        time += days_in_month[S_is_leap(year + 1900)][mon];
    }
    p->tm_year = year;
    p->tm_mday = (I32)time + 1;
    p->tm_yday = julian_days_by_month[S_is_leap(year + 1900)][mon] + (I32)time;
    p->tm_mon = mon;
    p->tm_wday = wday;
    p->tm_hour = hour;
    p->tm_min = min;
    p->tm_sec = sec;
    return p;
}

static NV S_timegm64(const calendar_time* date) {
    I64 days = 0;
    const I64 year = date->tm_year;
    if (year > 70) {
        for (I64 y = 70; y < year; y++)
            days += length_of_year[S_is_leap(y + 1900)];
    } else if (year < 70) {
        for (I64 y = 69; y >= year; y--)
            days -= length_of_year[S_is_leap(y + 1900)];
    }
    days += julian_days_by_month[S_is_leap(year + 1900)][date->tm_mon];
    days += date->tm_mday - 1;
    return (NV)days * 60 * 60 * 24 + (NV)date->tm_hour * 3600 + (NV)date->tm_min * 60 + date->tm_sec;
}

static bool S_is_exception_century(I64 year) {
    return year % 100 == 0 && year % 400 != 0;
}

static I64 S_cycle_offset(I64 year) {
    const I64 d = year <= 2000 ? year - 2000 : year - 2001;
    return (d / 100 - d / 400) * 16;
}

static I32 S_safe_year(I64 year) {
    I64 c = year + S_cycle_offset(year);
    if (S_is_exception_century(year))
        c += 11;
    if (S_is_exception_century(year - 1))
        c += 17;
    c %= 28;
    if (c < 0)
        c += 28;
    return safe_years[c];
}

static void S_copy_tm(const struct tm* src, calendar_time* dst) {
    dst->tm_sec = src->tm_sec;
    dst->tm_min = src->tm_min;
    dst->tm_hour = src->tm_hour;
    dst->tm_mday = src->tm_mday;
    dst->tm_mon = src->tm_mon;
    dst->tm_year = src->tm_year;
    dst->tm_wday = src->tm_wday;
    dst->tm_yday = src->tm_yday;
    dst->tm_isdst = src->tm_isdst;
}

static calendar_time* S_localtime64_r(const NV* timep, calendar_time* local) {
    struct tm tm;
    time_t t = (time_t)*timep;
    if (localtime_r(&t, &tm)) {
        S_copy_tm(&tm, local);
        return local;
    }
    calendar_time gm;
    S_gmtime64_r(timep, &gm);
    const I64 orig_year = gm.tm_year;
    const I32 orig_mon = gm.tm_mon;
    if (gm.tm_year < 70 || gm.tm_year > 137)
        gm.tm_year = S_safe_year(gm.tm_year + 1900) - 1900;
    t = (time_t)S_timegm64(&gm);
    if (!localtime_r(&t, &tm))
        return nullptr;
    S_copy_tm(&tm, local);
    I64 year = orig_year;
    if (local->tm_mon - orig_mon == 11)
        year--;
    else if (local->tm_mon - orig_mon == -11)
        year++;
    local->tm_year = year;
    if (!S_is_leap(year + 1900) && local->tm_yday == 365)
        local->tm_yday = 364;
    return local;
}

static const char* const S_day_name[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
static const char* const S_mon_name[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

OP* Vesk_pp_time(void) { return S_push_targ_iv((IV)time(nullptr)); }

OP* Vesk_pp_tms(void) {
    dSP;
    EXTEND(sp, 4);
    struct tms buf;
    (void)times(&buf);
    const NV tick = (NV)VK_clocktick;
    PUSHs(Vesk_sv_2mortal(Vesk_newSVnv((NV)buf.tms_utime / tick)));
    if (OP_GIMME(VK_op, Vesk_dowantarray()) == G_ARRAY) {
        PUSHs(Vesk_sv_2mortal(Vesk_newSVnv((NV)buf.tms_stime / tick)));
        PUSHs(Vesk_sv_2mortal(Vesk_newSVnv((NV)buf.tms_cutime / tick)));
        PUSHs(Vesk_sv_2mortal(Vesk_newSVnv((NV)buf.tms_cstime / tick)));
    }
    RETURN;
}

OP* Vesk_pp_gmtime(void) {
    dSP;
    const bool local = VK_op->type == OP_LOCALTIME;
    const char* opname = local ? "localtime" : "gmtime";
    NV when;
    bool failed = false;
    if (VK_op->private_ & 15) {
        SV* sv = POPs;
        when = Vesk_floor(SvNV(sv));
        if (std::isnan(when)) {
            Vesk_ck_warner(WARN_OVERFLOW, "%s(%.0f) too large", opname, when);
            failed = true;
        }
    } else {
        when = (NV)time(nullptr);
    }
    calendar_time tm;
    memset(&tm, 0, sizeof tm);
    if (!failed) {
        if (when < TIME_LOWER_BOUND) {
            Vesk_ck_warner(WARN_OVERFLOW, "%s(%.0f) too small", opname, when);
            failed = true;
        } else if (when > TIME_UPPER_BOUND) {
            Vesk_ck_warner(WARN_OVERFLOW, "%s(%.0f) too large", opname, when);
            failed = true;
        } else {
            failed = (local ? S_localtime64_r(&when, &tm) : S_gmtime64_r(&when, &tm)) == nullptr;
        }
    }
    if (failed)
        Vesk_ck_warner(WARN_OVERFLOW, "%s(%.0f) failed", opname, when);
    if (OP_GIMME(VK_op, Vesk_dowantarray()) == G_ARRAY) {
        if (!failed) {
            EXTEND(sp, 9);
            PUSHs(Vesk_sv_2mortal(Vesk_newSViv(tm.tm_sec)));
            PUSHs(Vesk_sv_2mortal(Vesk_newSViv(tm.tm_min)));
            PUSHs(Vesk_sv_2mortal(Vesk_newSViv(tm.tm_hour)));
            PUSHs(Vesk_sv_2mortal(Vesk_newSViv(tm.tm_mday)));
            PUSHs(Vesk_sv_2mortal(Vesk_newSViv(tm.tm_mon)));
            PUSHs(Vesk_sv_2mortal(Vesk_newSVnv((NV)tm.tm_year)));
            PUSHs(Vesk_sv_2mortal(Vesk_newSViv(tm.tm_wday)));
            PUSHs(Vesk_sv_2mortal(Vesk_newSViv(tm.tm_yday)));
            PUSHs(Vesk_sv_2mortal(Vesk_newSViv(tm.tm_isdst)));
        }
    } else if (failed) {
        XPUSHs(&VK_sv_undef);
    } else {
        XPUSHs(Vesk_sv_2mortal(Vesk_newSVpvf("%s %s %2d %02d:%02d:%02d %.0f", S_day_name[tm.tm_wday],
                                             S_mon_name[tm.tm_mon], tm.tm_mday, tm.tm_hour,
                                             tm.tm_min, tm.tm_sec, (NV)tm.tm_year + 1900.0)));
    }
    RETURN;
}

OP* Vesk_pp_alarm(void) {
    dSP;
    SV* const secsv = POPs;
    const unsigned secs = (unsigned)SvIV(secsv);
    const int left = (int)alarm(secs);
    PUTBACK;
    if (left < 0) {
        XPUSHs(&VK_sv_undef);
        RETURN;
    }
    return S_push_targ_iv(left);
}

OP* Vesk_pp_sleep(void) {
    dSP;
    const time_t start = time(nullptr);
    if (VK_op->private_ & 15) {
        SV* const secsv = POPs;
        sleep((unsigned)SvIV(secsv));
    } else {
        pause();
    }
    PUTBACK;
    return S_push_targ_iv((IV)(time(nullptr) - start));
}

/* ====================================================================== */
/* Processes and execution                                                */
/* ====================================================================== */

/* $? from a native wait status: the exit code in bits 8-15, or the
 * signal number plus 128 for a core dump; a stopped child gives 0. */
static void S_set_status(int status) {
    VK_statusvalue_posix = status;
    if (status == -1) {
        VK_statusvalue = -1;
        return;
    }
    I32 v = 0;
    if ((status & 0xFF) == 0)
        v = status & 0xFF00;
    else if ((status & 0xFF00) == 0)
        v = (status & 0x7F) | ((status & 0x80) ? 0x80 : 0);
    VK_statusvalue = v;
}

OP* Vesk_pp_fork(void) {
    Vesk_VeskIO_flush(nullptr);
    const IV pid = Vesk_my_fork();
    if (pid < 0)
        return S_ft_push(&VK_sv_undef);
    if (pid == 0) {
        GV* tmpgv = Vesk_gv_fetchpv("$", GVFETCH_ADD, SVt_PV);
        SV* sv = GvSVn(tmpgv);
        SvREADONLY_off(sv);
        Vesk_sv_setiv(sv, (IV)getpid());
        SvREADONLY_on(sv);
    }
    return S_push_targ_iv(pid);
}

/* Bit of VK_signals: unsafe signals, delivered at once by their handler. */
static constexpr U32 SIGNALS_UNSAFE_FLAG = 1;

/* wait and waitpid retry an interrupted wait, running the %SIG handlers of
 * pending signals first, unless signals are delivered unsafely. */
static OP* S_wait_common(IV want, int flags) {
    int status = 0;
    IV pid;
    if (VK_signals & SIGNALS_UNSAFE_FLAG) {
        pid = Vesk_wait4pid(want, &status, flags);
    } else {
        for (;;) {
            pid = Vesk_wait4pid(want, &status, flags);
            if (pid != -1 || errno != EINTR)
                break;
            if (VK_sig_pending)
                Vesk_despatch_signals();
        }
    }
    S_set_status(pid > 0 ? status : -1);
    return S_push_targ_iv(pid);
}

OP* Vesk_pp_wait(void) { return S_wait_common(-1, 0); }

OP* Vesk_pp_waitpid(void) {
    dSP;
    SV* const flagsv = POPs;
    const int flags = (int)SvIV(flagsv);
    SV* const pidsv = POPs;
    const IV want = SvIV(pidsv);
    PUTBACK;
    return S_wait_common(want, flags);
}

OP* Vesk_pp_getpgrp(void) {
    dSP;
    pid_t pid = 0;
    if (VK_op->private_ & 15) {
        SV* const pidsv = POPs;
        pid = (pid_t)SvIV(pidsv);
    }
    PUTBACK;
    return S_push_targ_iv((IV)getpgid(pid));
}

OP* Vesk_pp_setpgrp(void) {
    dSP;
    pid_t pid = 0, group = 0;
    if ((VK_op->private_ & 15) >= 2) {
        SV* const groupsv = POPs;
        group = (pid_t)SvIV(groupsv);
        SV* const pidsv = POPs;
        pid = (pid_t)SvIV(pidsv);
    }
    PUTBACK;
    S_taint("setpgrp");
    return S_push_targ_iv(setpgid(pid, group) >= 0 ? 1 : 0);
}

OP* Vesk_pp_getpriority(void) {
    dSP;
    SV* const whosv = POPs;
    const int who = (int)SvIV(whosv);
    SV* const whichsv = POPs;
    const int which = (int)SvIV(whichsv);
    PUTBACK;
    errno = 0;
    return S_push_targ_iv((IV)getpriority((__priority_which_t)which, (id_t)who));
}

OP* Vesk_pp_setpriority(void) {
    dSP;
    SV* const prisv = POPs;
    const int pri = (int)SvIV(prisv);
    SV* const whosv = POPs;
    const int who = (int)SvIV(whosv);
    SV* const whichsv = POPs;
    const int which = (int)SvIV(whichsv);
    PUTBACK;
    S_taint("setpriority");
    return S_push_targ_iv(setpriority((__priority_which_t)which, (id_t)who, pri) >= 0 ? 1 : 0);
}

/* syscall takes the call number and at most seven arguments. */
static constexpr SSize_t SYSCALL_MAX_ARGS = 8;

/* A number passes as its integer value, undef as 0, and anything else as
 * the address of its string buffer, which the call may read or fill. */
OP* Vesk_pp_syscall(void) {
    dSP;
    SV** mark = VK_stack_base + POPMARK;
    const SSize_t items = sp - mark;
    if (VK_tainting) {
        for (SV** p = mark + 1; p <= sp; p++)
            if (SvMAGICAL(*p) && Vesk_sv_tainted(*p)) {
                VK_tainted = true;
                break;
            }
        Vesk_taint_proper(nullptr, "syscall");
    }
    if (items == 0)
        Vesk_die("Too few args to syscall");
    if (items > SYSCALL_MAX_ARGS)
        Vesk_die("Too many args to syscall");
    long a[SYSCALL_MAX_ARGS] = {};
    for (SSize_t i = 0; i < items; i++) {
        SV* sv = mark[i + 1];
        if (i == 0 || SvNIOK(sv))
            a[i] = (long)SvIV(sv);
        else if (sv == &VK_sv_undef)
            a[i] = 0;
        else
            a[i] = (long)SvPV_force_flags_nolen(sv, SV_OPT_GMAGIC);
    }
    const long r = syscall(a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7]);
    SV* targ = PAD_SV(VK_op->targ);
    Vesk_sv_setiv(targ, (I32)r);
    SvSETMAGIC(targ);
    sp = mark;
    XPUSHs(targ);
    RETURN;
}

OP* Vesk_pp_getppid(void) { return S_push_targ_iv((IV)getppid()); }

/* Under taint checks a tainted operand stops a command before it runs. */
static void S_taint_args(SV** mark, SV** sp, const char* what) {
    if (!VK_tainting)
        return;
    Vesk_taint_env();
    for (SV** p = mark + 1; p <= sp && !VK_tainted; p++)
        (void)SvPV_nolen(*p);
    Vesk_taint_proper(nullptr, what);
}

/* Runs the operands above mark in the current process; returns only when
 * the exec failed. */
static void S_exec_operands(SV** mark, SV** sp, int fd, bool report) {
    if (VK_op->flags & OPf_STACKED)
        (void)Vesk_do_aexec5(mark[1], mark + 1, sp, fd, report);
    else if (sp - mark == 1)
        (void)Vesk_do_exec3(SvPV_nolen(Vesk_sv_mortalcopy(sp[0])), fd, report);
    else
        (void)Vesk_do_aexec5(nullptr, mark, sp, fd, report);
}

/* A fork that fails for lack of processes is retried after a pause, but
 * not forever: a system that stays out of processes gives -1. */
static constexpr int FORK_RETRIES = 5;
static constexpr unsigned FORK_RETRY_PAUSE = 1;

OP* Vesk_pp_system(void) {
    dSP;
    SV** mark = VK_stack_base + POPMARK;
    S_taint_args(mark, sp, "system");
    Vesk_VeskIO_flush(nullptr);
    int pp[2];
    const bool did_pipe = pipe(pp) >= 0;
    IV pid = -1;
    for (int tries = 0;; tries++) {
        pid = Vesk_my_fork();
        if (pid >= 0 || errno != EAGAIN || tries == FORK_RETRIES)
            break;
        sleep(FORK_RETRY_PAUSE);
    }
    SV* targ = PAD_SV(VK_op->targ);
    if (pid < 0) {
        if (did_pipe) {
            close(pp[0]);
            close(pp[1]);
        }
        Vesk_sv_setiv(targ, -1);
        SvSETMAGIC(targ);
        sp = mark;
        XPUSHs(targ);
        RETURN;
    }
    if (pid == 0) {
        if (did_pipe) {
            close(pp[0]);
            fcntl(pp[1], F_SETFD, FD_CLOEXEC);
        }
        S_exec_operands(mark, sp, did_pipe ? pp[1] : 0, did_pipe);
        _exit(-1);
    }
    if (did_pipe)
        close(pp[1]);
    Sigsave_t ihand, qhand;
    Vesk_rsignal_save(SIGINT, SIG_IGN, &ihand);
    Vesk_rsignal_save(SIGQUIT, SIG_IGN, &qhand);
    int status = 0;
    IV result;
    do {
        result = Vesk_wait4pid(pid, &status, 0);
    } while (result == -1 && errno == EINTR);
    Vesk_rsignal_restore(SIGINT, &ihand);
    Vesk_rsignal_restore(SIGQUIT, &qhand);
    S_set_status(result == -1 ? -1 : status);
    Vesk_do_execfree();
    if (did_pipe) {
        int child_errno = 0;
        size_t got = 0;
        while (got < sizeof child_errno) {
            const ssize_t n = read(pp[0], (char*)&child_errno + got, sizeof child_errno - got);
            if (n <= 0)
                break;
            got += (size_t)n;
        }
        close(pp[0]);
        if (got) {
            if (got < sizeof child_errno)
                Vesk_die("panic: kid popen errno read");
            errno = child_errno;
            S_set_status(-1);
        }
    }
    Vesk_sv_setiv(targ, VK_statusvalue);
    SvSETMAGIC(targ);
    sp = mark;
    XPUSHs(targ);
    RETURN;
}

OP* Vesk_pp_exec(void) {
    dSP;
    SV** mark = VK_stack_base + POPMARK;
    S_taint_args(mark, sp, "exec");
    Vesk_VeskIO_flush(nullptr);
    PUTBACK;
    S_exec_operands(mark, sp, 0, false);
    SV* targ = PAD_SV(VK_op->targ);
    Vesk_sv_setiv(targ, 0);
    SvSETMAGIC(targ);
    sp = mark;
    XPUSHs(targ);
    RETURN;
}

/* Bytes read and dropped at a time when a command's output is unwanted. */
static constexpr Size_t DISCARD_CHUNK = 256;
/* Spare bytes a list-context record may keep beyond its length. */
static constexpr STRLEN SPARE_BUFFER_MAX = 20;

OP* Vesk_pp_backtick(void) {
    dSP;
    SV* const cmdsv = POPs;
    const char* cmd = SvPV_nolen(cmdsv);
    const I32 gimme = OP_GIMME(VK_op, Vesk_block_gimme());
    PUTBACK;
    S_taint("``");
    const char* mode = (VK_op->private_ & OPpOPEN_IN_RAW) ? "rb"
                     : (VK_op->private_ & OPpOPEN_IN_CRLF) ? "rt" : "r";
    VeskIO* fp = Vesk_my_popen(cmd, mode);
    SPAGAIN;
    if (!fp) {
        VK_statusvalue_posix = VK_statusvalue = -1;
        if (gimme == G_SCALAR)
            XPUSHs(&VK_sv_undef);
        RETURN;
    }
    const char* layers = Vesk_VeskIO_context_layers(nullptr);
    if (layers && *layers)
        VeskIO_apply_layers(fp, nullptr, layers);
    if (gimme == G_VOID) {
        char buf[DISCARD_CHUNK];
        while (Vesk_VeskIO_read(fp, buf, sizeof buf) > 0) {
        }
    } else if (gimme == G_SCALAR) {
        SV* targ = PAD_SV(VK_op->targ);
        ENTER;
        Vesk_save_sptr(&VK_rs);
        VK_rs = Vesk_sv_2mortal(Vesk_newSV(0));
        Vesk_sv_setpvs(targ, "");
        while (Vesk_sv_gets(targ, fp, (I32)SvCUR(targ)) != nullptr) {
        }
        LEAVE;
        SPAGAIN;
        if (VK_tainting)
            Vesk_sv_magic(targ, nullptr, VESK_MAGIC_taint, nullptr, 0);
        XPUSHs(targ);
    } else {
        for (;;) {
            SV* sv = Vesk_newSV(79);
            if (!Vesk_sv_gets(sv, fp, 0)) {
                SvREFCNT_dec(sv);
                break;
            }
            /* records are short-lived: give back a large spare buffer */
            if (SvLEN(sv) - SvCUR(sv) > SPARE_BUFFER_MAX) {
                SvPV_set(sv, (char*)Vesk_safesysrealloc(SvPVX(sv), SvCUR(sv) + 1));
                SvLEN_set(sv, SvCUR(sv) + 1);
            }
            if (VK_tainting)
                Vesk_sv_magic(sv, nullptr, VESK_MAGIC_taint, nullptr, 0);
            SPAGAIN;
            XPUSHs(Vesk_sv_2mortal(sv));
            PUTBACK;
        }
        SPAGAIN;
    }
    PUTBACK;
    S_set_status(Vesk_my_pclose(fp));
    if (VK_tainting)
        VK_tainted = true;
    SPAGAIN;
    RETURN;
}

/* The glob op reads the names of its external glob through the line
 * reader, one NUL-terminated name per record, on the op's own iterator
 * glob so that each call site keeps its place. */
OP* Vesk_pp_glob(void) {
    if (SV* const pattern = VK_stack_sp[-1]; VK_UNLIKELY(SvAMAGIC(pattern)) &&
                                              Vesk_try_amagic_iter(pattern, VK_stack_sp - 2))
        return VK_op->next;
    ENTER;
    if (VK_tainting) {
        VK_tainted = true;
        Vesk_taint_proper(nullptr, "glob");
    }
    Vesk_save_sptr((SV**)&VK_last_in_gv);
    VK_last_in_gv = (GV*)*VK_stack_sp--;
    Vesk_save_sptr(&VK_rs);
    VK_rs = Vesk_sv_2mortal(Vesk_newSVpvn("", 1));
    OP* const next = Vesk_do_readline();
    LEAVE;
    return next;
}

/* ====================================================================== */
/* System V IPC                                                           */
/* ====================================================================== */
/* Three bodies for the three result styles; the engines do the work. */

/* The get ops: the new or existing id, undef on failure. */
OP* Vesk_pp_semget(void) {
    dSP;
    SV** const mark = VK_stack_base + POPMARK;
    const I32 r = Vesk_do_ipcget((I32)VK_op->type, mark, sp);
    SPAGAIN;
    sp = mark;
    if (r == -1) {
        XPUSHs(&VK_sv_undef);
        RETURN;
    }
    PUTBACK;
    return S_push_targ_iv(r);
}

/* The ctl ops: a result of 0 is still true. */
OP* Vesk_pp_semctl(void) {
    dSP;
    SV** const mark = VK_stack_base + POPMARK;
    const I32 r = Vesk_do_ipcctl((I32)VK_op->type, mark, sp);
    SPAGAIN;
    sp = mark;
    if (r == -1) {
        XPUSHs(&VK_sv_undef);
        RETURN;
    }
    if (r != 0) {
        PUTBACK;
        return S_push_targ_iv(r);
    }
    SV* const targ = PAD_SV(VK_op->targ);
    Vesk_sv_setpvs(targ, "0 but true");
    SvSETMAGIC(targ);
    XPUSHs(targ);
    RETURN;
}

/* The data ops: 1 when the call succeeded, else 0. */
OP* Vesk_pp_shmwrite(void) {
    dSP;
    SV** const mark = VK_stack_base + POPMARK;
    const I32 type = (I32)VK_op->type;
    I32 r;
    switch (type) {
    case OP_MSGSND:
        r = Vesk_do_msgsnd(mark, sp);
        break;
    case OP_MSGRCV:
        r = Vesk_do_msgrcv(mark, sp);
        break;
    case OP_SEMOP:
        r = Vesk_do_semop(mark, sp);
        break;
    default:
        r = Vesk_do_shmio(type, mark, sp);
        break;
    }
    VK_stack_sp = mark;
    return S_push_targ_iv(r >= 0 ? 1 : 0);
}

/* ====================================================================== */
/* User, group, host and network databases                                */
/* ====================================================================== */
/* Each lookup is one library call and a fixed packing of the record it
 * returns: every field in list context, one chosen field in scalar
 * context, nothing (or undef) without an entry. Names are passed as bytes;
 * integer fields come back as signed 32-bit values, the network number as
 * an unsigned one. A failed host or network lookup leaves the resolver's
 * error code in $?; every other lookup leaves $? alone. */

static inline bool S_want_list(void) { return OP_GIMME(VK_op, Vesk_dowantarray()) == G_ARRAY; }

/* A name operand as bytes: characters above 255 die in the downgrade. */
static inline const char* S_byte_name(SV* sv) { return Vesk_sv_2pvbyte(sv, nullptr); }

static inline SV* S_mortal_iv(IV v) { return Vesk_sv_2mortal(Vesk_newSViv(v)); }
static inline SV* S_mortal_pv(const char* s) { return Vesk_sv_2mortal(Vesk_newSVpv(s, 0)); }

static inline SV* S_tainted(SV* sv) {
    if (VK_tainting)
        Vesk_sv_magic(sv, nullptr, VESK_MAGIC_taint, nullptr, 0);
    return sv;
}

/* An alias or member list as one string of names joined by single
 * spaces; an empty list gives the empty string that is also 0. */
static SV* S_space_join_names_mortal(char* const* array) {
    if (!array || !*array)
        return Vesk_sv_mortalcopy(&VK_sv_no);
    SV* const sv = Vesk_sv_2mortal(Vesk_newSVpv(array[0], 0));
    for (char* const* p = array + 1; *p; p++) {
        Vesk_sv_catpvs(sv, " ");
        Vesk_sv_catpv(sv, *p);
    }
    return sv;
}

/* The mask of a resolver error code kept in $?; -1 stays -1. */
static constexpr I32 RESOLVER_STATUS_MASK = 0xFFFF;

static void S_resolver_failed(void) {
    const int code = h_errno;
    VK_statusvalue = code == -1 ? -1 : (code & RESOLVER_STATUS_MASK);
}

/* The scalar result of most lookups: the entry's number for a lookup by
 * name, its name for the others, undef without an entry. */
static OP* S_db_scalar(SV** sp, bool found, bool by_name, IV number, const char* name) {
    SV* const sv = Vesk_sv_newmortal();
    if (found) {
        if (by_name)
            Vesk_sv_setiv(sv, number);
        else
            Vesk_sv_setpv(sv, name);
    }
    PUSHs(sv);
    RETURN;
}

/* Host entries: name, aliases, address type, address length, then each
 * address. Scalar gethostbyname gives the first address's bytes. */
OP* Vesk_pp_ghostent(void) {
    dSP;
    const I32 type = VK_op->type;
    EXTEND(sp, 10);
    struct hostent* hent;
    if (type == OP_GHBYNAME) {
        hent = gethostbyname(S_byte_name(POPs));
    } else if (type == OP_GHBYADDR) {
        const int addrtype = S_int_of(POPs);
        SV* const addrsv = POPs;
        STRLEN alen;
        const char* const addr = Vesk_sv_2pvbyte(addrsv, &alen);
        hent = gethostbyaddr(addr, (socklen_t)alen, addrtype);
    } else {
        hent = gethostent();
    }
    if (!hent)
        S_resolver_failed();
    if (!S_want_list()) {
        SV* const sv = Vesk_sv_newmortal();
        if (hent && type != OP_GHBYNAME)
            Vesk_sv_setpv(sv, hent->h_name);
        else if (hent && hent->h_addr_list && hent->h_addr_list[0])
            Vesk_sv_setpvn(sv, hent->h_addr_list[0], (STRLEN)hent->h_length);
        PUSHs(sv);
        RETURN;
    }
    if (!hent)
        RETURN;
    PUSHs(S_mortal_pv(hent->h_name));
    PUSHs(S_space_join_names_mortal(hent->h_aliases));
    PUSHs(S_mortal_iv((I32)hent->h_addrtype));
    PUSHs(S_mortal_iv((I32)hent->h_length));
    for (char** a = hent->h_addr_list; a && *a; a++)
        XPUSHs(Vesk_sv_2mortal(Vesk_newSVpvn(*a, (STRLEN)hent->h_length)));
    RETURN;
}

/* Network entries: name, aliases, address type, network number. */
OP* Vesk_pp_gnetent(void) {
    dSP;
    const I32 type = VK_op->type;
    struct netent* nent;
    if (type == OP_GNBYNAME) {
        nent = getnetbyname(S_byte_name(POPs));
    } else if (type == OP_GNBYADDR) {
        const int addrtype = S_int_of(POPs);
        SV* const netsv = POPs;
        nent = getnetbyaddr((uint32_t)SvUV(netsv), addrtype);
    } else {
        nent = getnetent();
    }
    if (!nent)
        S_resolver_failed();
    EXTEND(sp, 4);
    if (!S_want_list())
        return S_db_scalar(sp, nent, type == OP_GNBYNAME, nent ? (IV)(U32)nent->n_net : 0,
                           nent ? nent->n_name : nullptr);
    if (!nent)
        RETURN;
    PUSHs(S_mortal_pv(nent->n_name));
    PUSHs(S_space_join_names_mortal(nent->n_aliases));
    PUSHs(S_mortal_iv((I32)nent->n_addrtype));
    PUSHs(Vesk_sv_2mortal(Vesk_newSVuv((UV)(U32)nent->n_net)));
    RETURN;
}

/* Protocol entries: name, aliases, protocol number. */
OP* Vesk_pp_gprotoent(void) {
    dSP;
    const I32 type = VK_op->type;
    struct protoent* pent;
    if (type == OP_GPBYNAME)
        pent = getprotobyname(S_byte_name(POPs));
    else if (type == OP_GPBYNUMBER)
        pent = getprotobynumber(S_int_of(POPs));
    else
        pent = getprotoent();
    EXTEND(sp, 3);
    if (!S_want_list())
        return S_db_scalar(sp, pent, type == OP_GPBYNAME, pent ? (I32)pent->p_proto : 0,
                           pent ? pent->p_name : nullptr);
    if (!pent)
        RETURN;
    PUSHs(S_mortal_pv(pent->p_name));
    PUSHs(S_space_join_names_mortal(pent->p_aliases));
    PUSHs(S_mortal_iv((I32)pent->p_proto));
    RETURN;
}

/* The mask of a port number. */
static constexpr UV PORT_MASK = 0xFFFF;

/* Service entries: name, aliases, port (host order), protocol. An empty
 * protocol operand matches any protocol. */
OP* Vesk_pp_gservent(void) {
    dSP;
    const I32 type = VK_op->type;
    struct servent* sent;
    if (type == OP_GSBYNAME || type == OP_GSBYPORT) {
        const char* proto = S_byte_name(POPs);
        if (!*proto)
            proto = nullptr;
        SV* const key = POPs;
        if (type == OP_GSBYNAME)
            sent = getservbyname(S_byte_name(key), proto);
        else
            sent = getservbyport((int)htons((uint16_t)(SvUV(key) & PORT_MASK)), proto);
    } else {
        sent = getservent();
    }
    EXTEND(sp, 4);
    const I32 port = sent ? (I32)ntohs((uint16_t)sent->s_port) : 0;
    if (!S_want_list())
        return S_db_scalar(sp, sent, type == OP_GSBYNAME, port, sent ? sent->s_name : nullptr);
    if (!sent)
        RETURN;
    PUSHs(S_mortal_pv(sent->s_name));
    PUSHs(S_space_join_names_mortal(sent->s_aliases));
    PUSHs(S_mortal_iv(port));
    PUSHs(S_mortal_pv(sent->s_proto));
    RETURN;
}

/* The passwd entry as a list: name, password, uid, gid, age, comment,
 * gecos, home, shell; age and comment are empty, as this system's records
 * have no such fields. The password is the shadow entry's when the
 * process may read it (only the superuser can), else the ordinary field. */
OP* Vesk_pp_gpwent(void) {
    dSP;
    const I32 type = VK_op->type;
    struct passwd* pw;
    if (type == OP_GPWNAM)
        pw = getpwnam(S_byte_name(POPs));
    else if (type == OP_GPWUID)
        pw = getpwuid((uid_t)S_int_of(POPs));
    else
        pw = getpwent();
    EXTEND(sp, 10);
    if (!S_want_list())
        return S_db_scalar(sp, pw, type == OP_GPWNAM, pw ? (I32)pw->pw_uid : 0,
                           pw ? pw->pw_name : nullptr);
    if (!pw)
        RETURN;
    PUSHs(S_mortal_pv(pw->pw_name));
    SV* const pass = S_mortal_iv(0);
    const int saved_errno = errno;
    const struct spwd* const shadow = getspnam(pw->pw_name);
    errno = saved_errno;
    if (shadow && shadow->sp_pwdp)
        Vesk_sv_setpv(pass, shadow->sp_pwdp);
    if (!SvPOK(pass))
        Vesk_sv_setpv(pass, pw->pw_passwd);
    PUSHs(S_tainted(pass));
    PUSHs(S_mortal_iv((I32)pw->pw_uid));
    PUSHs(S_mortal_iv((I32)pw->pw_gid));
    PUSHs(S_mortal_pv(""));
    PUSHs(S_mortal_pv(""));
    PUSHs(S_tainted(S_mortal_pv(pw->pw_gecos)));
    PUSHs(S_mortal_pv(pw->pw_dir));
    PUSHs(S_tainted(S_mortal_pv(pw->pw_shell)));
    RETURN;
}

/* The group entry as a list: name, password, gid, members. */
OP* Vesk_pp_ggrent(void) {
    dSP;
    const I32 type = VK_op->type;
    struct group* gr;
    if (type == OP_GGRNAM)
        gr = getgrnam(S_byte_name(POPs));
    else if (type == OP_GGRGID)
        gr = getgrgid((gid_t)S_int_of(POPs));
    else
        gr = getgrent();
    EXTEND(sp, 4);
    if (!S_want_list())
        return S_db_scalar(sp, gr, type == OP_GGRNAM, gr ? (I32)gr->gr_gid : 0,
                           gr ? gr->gr_name : nullptr);
    if (!gr)
        RETURN;
    PUSHs(S_mortal_pv(gr->gr_name));
    PUSHs(S_mortal_pv(gr->gr_passwd ? gr->gr_passwd : ""));
    PUSHs(S_mortal_iv((I32)gr->gr_gid));
    PUSHs(S_space_join_names_mortal(gr->gr_mem));
    RETURN;
}

static inline OP* S_push_yes(void) {
    dSP;
    XPUSHs(&VK_sv_yes);
    RETURN;
}

/* The set ops rewind a database; their operand asks to keep it open
 * between lookups. */
static OP* S_db_rewind(void (*rewind)(int)) {
    dSP;
    if (!(VK_op->flags & OPf_KIDS)) {
        rewind(0);
        return S_push_yes();
    }
    rewind(S_int_of(TOPs));
    SETs(&VK_sv_yes);
    RETURN;
}

OP* Vesk_pp_shostent(void) { return S_db_rewind(sethostent); }
OP* Vesk_pp_snetent(void) { return S_db_rewind(setnetent); }
OP* Vesk_pp_sprotoent(void) { return S_db_rewind(setprotoent); }
OP* Vesk_pp_sservent(void) { return S_db_rewind(setservent); }
OP* Vesk_pp_ehostent(void) { endhostent(); return S_push_yes(); }
OP* Vesk_pp_enetent(void) { endnetent(); return S_push_yes(); }
OP* Vesk_pp_eprotoent(void) { endprotoent(); return S_push_yes(); }
OP* Vesk_pp_eservent(void) { endservent(); return S_push_yes(); }
OP* Vesk_pp_spwent(void) { setpwent(); return S_push_yes(); }
OP* Vesk_pp_epwent(void) { endpwent(); return S_push_yes(); }
OP* Vesk_pp_sgrent(void) { setgrent(); return S_push_yes(); }
OP* Vesk_pp_egrent(void) { endgrent(); return S_push_yes(); }

OP* Vesk_pp_getlogin(void) {
    dSP;
    const char* const name = getlogin();
    if (!name) {
        XPUSHs(&VK_sv_undef);
        RETURN;
    }
    SV* const targ = PAD_SV(VK_op->targ);
    Vesk_sv_setpv(targ, name);
    SvSETMAGIC(targ);
    XPUSHs(targ);
    RETURN;
}

/* ====================================================================== */
/* Tie ops                                                                */
/* ====================================================================== */
/* tie, tied, untie and dbmopen create, look up and remove the binding of a
 * variable to a tie object: 'P' magic on an array or hash, 'q' magic on a
 * scalar or on a glob's I/O value. The access methods themselves are called
 * by the tie magic hooks. A scalar or handle tied to itself keeps no object
 * in its magic (no reference cycle); a temporary reference to the variable
 * stands in for it. */

/* Warning category of untie while the tie object is still referenced. */
static constexpr U32 WARN_UNTIE = 43;
/* The open flags dbmopen passes: read-write with create when the mode is
 * non-zero, read-write only when it is 0, read-only as the fallback. */
static constexpr int DBM_FLAGS_CREATE = O_RDWR | O_CREAT;
static constexpr int DBM_FLAGS_RDWR = O_RDWR;
static constexpr int DBM_FLAGS_RDONLY = O_RDONLY;

static inline bool S_is_glob_var(SV* sv) {
    return (SvTYPE(sv) == SVt_PVGV || SvTYPE(sv) == SVt_PVLV) && isGV_with_GP(sv) &&
           GvGP((GV*)sv);
}

/* The magic kind untie and tied look for; a glob stands for its I/O value
 * (*var becomes null when it has none). */
static char S_tie_kind(SV** var) {
    const svtype t = SvTYPE(*var);
    if (t == SVt_PVHV || t == SVt_PVAV)
        return VESK_MAGIC_tied;
    if (S_is_glob_var(*var))
        *var = (SV*)GvIOp((GV*)*var);
    return VESK_MAGIC_tiedscalar;
}

static SV* S_tie_obj_of(SV* var, const MAGIC* mg) {
    return mg->mg_obj ? mg->mg_obj : Vesk_sv_2mortal(Vesk_newRV(var));
}

/* Attaches the binding when the constructor returned an object; any
 * earlier binding of that kind goes first. */
static void S_attach_tie(SV* var, SV* obj, char how) {
    if (!Vesk_sv_isobject(obj))
        return;
    Vesk_sv_unmagic(var, how);
    const svtype t = SvTYPE(var);
    if (SvRV(obj) == var && (t == SVt_PVAV || t == SVt_PVHV))
        Vesk_croak("Self-ties of arrays and hashes are not supported");
    Vesk_sv_magic(var, SvRV(obj) == var ? nullptr : obj, how, nullptr, 0);
}

/* Calls `ctor` with `items` arguments on a stack level of its own and
 * returns its result (a mortal). The first argument is the class or object;
 * `cv` is the constructor, or null for a method call on an object. */
static SV* S_call_constructor(const char* ctor, CV* cv, SV** args, I32 items) {
    Vesk_push_stack_level(VESKSI_MAGIC);
    SV** sp = VK_stack_sp;
    PUSHMARK(sp);
    EXTEND(sp, items);
    for (I32 i = 0; i < items; i++)
        PUSHs(args[i]);
    PUTBACK;
    const I32 count = cv ? Vesk_call_sv((SV*)cv, G_SCALAR) : Vesk_call_method(ctor, G_SCALAR);
    SV* const ret = count > 0 ? SvREFCNT_inc(*VK_stack_sp) : &VK_sv_undef;
    Vesk_pop_stack_level();
    return ret == &VK_sv_undef ? ret : Vesk_sv_2mortal(ret);
}

OP* Vesk_pp_tie(void) {
    dSP;
    SV** const mark = VK_stack_base + POPMARK;
    if (sp - mark < 2)
        Vesk_croak("Not enough arguments for tie");
    SV* var = mark[1];
    const char* ctor;
    char how = VESK_MAGIC_tiedscalar;
    switch (SvTYPE(var)) {
    case SVt_PVHV:
        ctor = "TIEHASH";
        how = VESK_MAGIC_tied;
        Vesk_hv_iterinit((HV*)var);
        break;
    case SVt_PVAV:
        ctor = "TIEARRAY";
        how = VESK_MAGIC_tied;
        break;
    default:
        if (S_is_glob_var(var)) {
            ctor = "TIEHANDLE";
            var = (SV*)GvIOn((GV*)var);
        } else {
            ctor = "TIESCALAR";
        }
        break;
    }
    SV* const klass = mark[2];
    CV* cv = nullptr;
    if (!Vesk_sv_isobject(klass)) {
        HV* const stash = SvOK(klass) ? Vesk_gv_stashsv(klass, 0) : nullptr;
        GV* const gv = stash ? Vesk_gv_fetchmethod_autoload(stash, ctor, 1) : nullptr;
        cv = gv && SvTYPE((SV*)gv) == SVt_PVGV ? GvCV(gv) : nullptr;
        if (!cv)
            Vesk_croak("Can't locate object method \"%s\" via package \"%-p\"", ctor,
                       SvOK(klass) ? (void*)klass : (void*)Vesk_sv_2mortal(Vesk_newSVpvs("")));
    }
    ENTER;
    SV* const ret = S_call_constructor(ctor, cv, mark + 2, (I32)(sp - mark - 1));
    S_attach_tie(var, ret, how);
    LEAVE;
    sp = mark;
    XPUSHs(ret);
    RETURN;
}

OP* Vesk_pp_untie(void) {
    dSP;
    SV* var = TOPs;
    const char how = S_tie_kind(&var);
    if (!var) {
        SETs(&VK_sv_yes);
        RETURN;
    }
    if (MAGIC* const mg = SvRMAGICAL(var) ? Vesk_mg_find(var, how) : nullptr) {
        SV* const obj = S_tie_obj_of(var, mg);
        SV* const referent = SvROK(obj) ? SvRV(obj) : nullptr;
        if (referent) {
            GV* const gv = SvOBJECT(referent)
                               ? Vesk_gv_fetchmethod_autoload(SvSTASH(referent), "UNTIE", 0)
                               : nullptr;
            CV* const cv = gv && SvTYPE((SV*)gv) == SVt_PVGV ? GvCV(gv) : nullptr;
            const UV others = (UV)SvREFCNT(referent) - 1;
            if (cv) {
                SV** const base = sp;
                PUSHMARK(sp);
                EXTEND(sp, 2);
                PUSHs(obj);
                PUSHs(Vesk_sv_2mortal(Vesk_newSVuv(others)));
                PUTBACK;
                ENTER;
                (void)Vesk_call_sv((SV*)cv, G_VOID);
                LEAVE;
                sp = base;
            } else if (others > 0 && Vesk_ckwarn(WARN_UNTIE)) {
                Vesk_warner(WARN_UNTIE, "untie attempted while %lu inner references still exist",
                            (unsigned long)others);
            }
        }
    }
    Vesk_sv_unmagic(var, how);
    SETs(&VK_sv_yes);
    RETURN;
}

OP* Vesk_pp_tied(void) {
    dSP;
    SV* var = TOPs;
    const char how = S_tie_kind(&var);
    MAGIC* const mg = var && SvRMAGICAL(var) ? Vesk_mg_find(var, how) : nullptr;
    SETs(mg ? Vesk_sv_2mortal(Vesk_newSVsv(S_tie_obj_of(var, mg))) : &VK_sv_undef);
    RETURN;
}

/* AnyDBM_File's TIEHASH, loading the module when the class is missing. */
static CV* S_dbm_constructor(void) {
    static constexpr char klass[] = "AnyDBM_File";
    for (int attempt = 0; attempt < 2; attempt++) {
        HV* const stash = Vesk_gv_stashpv(klass, 0);
        GV* const gv = stash ? Vesk_gv_fetchmethod_autoload(stash, "TIEHASH", 1) : nullptr;
        if (gv && SvTYPE((SV*)gv) == SVt_PVGV && GvCV(gv))
            return GvCV(gv);
        if (attempt == 0)
            Vesk_require_pv("AnyDBM_File.vkm");
    }
    Vesk_croak("No dbm on this machine");
}

OP* Vesk_pp_dbmopen(void) {
    dSP;
    SV* const mode = POPs;
    SV* const file = POPs;
    HV* const hv = (HV*)POPs;
    CV* const cv = S_dbm_constructor();
    ENTER;
    SV* args[4] = {Vesk_sv_2mortal(Vesk_newSVpvs("AnyDBM_File")), file,
                   Vesk_sv_2mortal(Vesk_newSViv(SvIV(mode) ? DBM_FLAGS_CREATE : DBM_FLAGS_RDWR)),
                   mode};
    SV* ret = S_call_constructor("TIEHASH", cv, args, 4);
    if (!Vesk_sv_isobject(ret)) {
        args[2] = Vesk_sv_2mortal(Vesk_newSViv(DBM_FLAGS_RDONLY));
        ret = S_call_constructor("TIEHASH", cv, args, 4);
    }
    S_attach_tie((SV*)hv, ret, VESK_MAGIC_tied);
    LEAVE;
    XPUSHs(ret);
    RETURN;
}


/* ====================================================================== */
/* Formats and write                                                      */
/* ====================================================================== */
/* write runs a handle's format in a CXt_FORMAT frame with the handle
 * selected, so $~ $^ $% $= $- refer to it while the body runs; the body's
 * formline ops fill VK_formtarget and its closing leavewrite prints it.
 * Whenever the record does not fit in the lines left on the page,
 * leavewrite first runs the top-of-page format (into VK_toptarget) and
 * comes back to itself for the record. IOf_DIDTOP lives for one write. */
static constexpr U8 IOf_DIDTOP = 8;           /* the top format ran in this write */
static constexpr U8 WRITE_ARGCOUNT_MASK = 15;  /* private bits holding the argument count */
static constexpr U32 WARN_WRITE_IO = 5;
static constexpr U32 WARN_WRITE_CLOSED = 6;
static constexpr I32 WRITE_IN_ONLY = -1;       /* report code "opened only for input" */

/* Starts a format body filling `target`. The accumulator in use is saved in
 * the format's scope, so a format that dies leaves formline filling the
 * accumulator it filled before. */
static OP* S_doform(CV* cv, GV* gv, OP* retop, SV* target) {
    I32 gimme = OP_GIMME(VK_op, 0);
    if (!gimme)
        gimme = Vesk_block_gimme();
    ENTER;
    SAVETMPS;
    Vesk_save_sptr(&VK_formtarget);
    VK_formtarget = target;
    CONTEXT_FRAME* const cx = Vesk_push_frame(CXt_FORMAT, VK_stack_sp, (U8)gimme);
    cx->return_op = retop;
    cx->code = cv;
    cx->format_glob = gv;
    cx->saved_output = (GV*)SvREFCNT_inc((SV*)VK_defoutgv);
    Vesk_save_pushptr(VK_comppad, SAVEt_COMPPAD);
    VK_comppad = PADLIST_PAD(CvPADLIST(cv), 1);
    VK_curpad = AvARRAY(VK_comppad);
    Vesk_setdefout(gv);
    return CvSTART(cv);
}

/* The name a write error shows: the glob's full name without "main::". */
static SV* S_format_name(GV* gv) {
    SV* const name = Vesk_sv_2mortal(Vesk_newSV(0));
    Vesk_gv_efullname4(name, gv, nullptr, false);
    return name;
}

OP* Vesk_pp_enterwrite(void) {
    dSP;
    GV* gv = VK_defoutgv;
    if (VK_op->private_ & WRITE_ARGCOUNT_MASK) {
        GV* const arg = (GV*)POPs;
        if (arg)
            gv = arg;
    }
    PUTBACK;
    IO* const io = GvIO(gv);
    if (!io) {
        XPUSHs(&VK_sv_no);
        RETURN;
    }
    GV* const fgv = IoFMT_GV(io) ? IoFMT_GV(io) : gv;
    CV* cv = GvFORM(fgv);
    if (!cv) {
        SV* const name = S_format_name(fgv);
        if (SvCUR(name))
            Vesk_die("Undefined format \"%-p\" called", (void*)name);
        Vesk_die("Not a format reference");
    }
    if (CvCLONE(cv))
        cv = (CV*)Vesk_sv_2mortal((SV*)Vesk_cv_clone(cv));
    IoFLAGS(io) &= ~IOf_DIDTOP;
    return S_doform(cv, gv, VK_op->next, VK_bodytarget);
}

/* The first `lines` lines of the accumulator, up to its last newline, are
 * printed and removed; true when it had that many. */
static void S_print_page_rest(SV* acc, IV lines, VeskIO* ofp) {
    const char* const s = SvPVX(acc);
    const char* const e = s + SvCUR(acc);
    const char* p = s;
    IV count = lines;
    while (p < e) {
        if (*p++ == '\n' && --count == 0)
            break;
    }
    if (count != 0)
        return;
    SV* const head = Vesk_sv_2mortal(Vesk_newSVpvn(s, (STRLEN)(p - s)));
    Vesk_do_print(head, ofp);
    Vesk_sv_chop(acc, p);
    SvIVX(acc) -= lines;
}

/* Chooses the top-of-page format: "<handle>_TOP" when it exists or no
 * symbol "top" does, else "top". Null when none of that name exists. */
static GV* S_find_top_format(GV* gv, IO* io) {
    if (!IoTOP_NAME(io)) {
        if (!IoFMT_NAME(io))
            IoFMT_NAME(io) = Vesk_savepv(GvNAME(gv));
        SV* const topname = Vesk_sv_2mortal(Vesk_newSVpvf("%s_TOP", GvNAME(gv)));
        GV* const topgv = Vesk_gv_fetchsv(topname, 0, SVt_PVFM);
        if ((topgv && GvFORM(topgv)) || !Vesk_gv_fetchpv("top", GVFETCH_NOTQUAL, SVt_PVFM))
            IoTOP_NAME(io) = Vesk_savepv(SvPVX(topname));
        else
            IoTOP_NAME(io) = Vesk_savepv("top");
    }
    GV* const topgv = Vesk_gv_fetchpv(IoTOP_NAME(io), 0, SVt_PVFM);
    if (!topgv || !GvFORM(topgv))
        return nullptr;
    IoTOP_GV(io) = topgv;
    return topgv;
}

OP* Vesk_pp_leavewrite(void) {
    CONTEXT_FRAME* cx = &cxstack[cxstack_ix];
    GV* const gv = cx->format_glob;
    IO* const io = GvIO(gv);
    VeskIO* const ofp = io ? IoOFP(io) : nullptr;

    if (ofp && IoLINES_LEFT(io) < SvIVX(VK_formtarget) && VK_formtarget != VK_toptarget) {
        GV* topgv = IoTOP_GV(io);
        if (!topgv && !(topgv = S_find_top_format(gv, io))) {
            IoLINES_LEFT(io) = IoPAGE_LEN(io);
            goto forget_top;
        }
        if (IoFLAGS(io) & IOf_DIDTOP) {
            if (IoLINES_LEFT(io) <= 0)
                goto forget_top;
            S_print_page_rest(VK_formtarget, IoLINES_LEFT(io), ofp);
        }
        if (IoLINES_LEFT(io) >= 0 && IoPAGE(io) > 0)
            Vesk_do_print(VK_formfeed, ofp);
        IoLINES_LEFT(io) = IoPAGE_LEN(io);
        IoPAGE(io)++;
        IoFLAGS(io) |= IOf_DIDTOP;
        CV* cv = GvFORM(topgv);
        if (!cv) {
            SV* const name = S_format_name(topgv);
            if (SvCUR(name))
                Vesk_die("Undefined top format \"%-p\" called", (void*)name);
            Vesk_die("Undefined top format called");
        }
        if (CvCLONE(cv))
            cv = (CV*)Vesk_sv_2mortal((SV*)Vesk_cv_clone(cv));
        return S_doform(cv, gv, VK_op, VK_toptarget);
    }

forget_top:
    SV* const acc = VK_formtarget;
    SV** newsp;
    PMOP* newpm;
    U8 gimme;
    cx = Vesk_pop_frame(&newsp, &newpm, &gimme);
    OP* const retop = cx->return_op;
    Vesk_pop_format_frame(cx);
    VK_curpm = newpm;
    LEAVE;
    SV** sp = newsp;
    IO* const io2 = GvIO(gv);
    VeskIO* const fp = io2 ? IoOFP(io2) : nullptr;
    if (!fp) {
        if (io2 && IoIFP(io2) && (Vesk_ckwarn(WARN_WRITE_CLOSED) || Vesk_ckwarn(WARN_WRITE_IO)))
            Vesk_report_evil_fh(gv, io2, WRITE_IN_ONLY);
        else if (Vesk_ckwarn(WARN_WRITE_CLOSED))
            Vesk_report_evil_fh(gv, io2, (I32)VK_op->type);
        XPUSHs(&VK_sv_no);
    } else {
        IoLINES_LEFT(io2) -= SvIVX(acc);
        if (IoLINES_LEFT(io2) < 0)
            Vesk_ck_warner(WARN_WRITE_IO, "page overflow");
        if (!Vesk_do_print(acc, fp)) {
            XPUSHs(&VK_sv_no);
        } else {
            SvIVX(acc) = 0;
            SvCUR_set(acc, 0);
            *SvPVX(acc) = '\0';
            if (IoFLAGS(io2) & IOf_FLUSH)
                (void)Vesk_VeskIO_flush(fp);
            XPUSHs(&VK_sv_yes);
        }
    }
    PUTBACK;
    return retop;
}
