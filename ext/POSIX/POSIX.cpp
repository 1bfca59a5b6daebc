/* POSIX.cpp: the system's POSIX interface as functions of package POSIX,
 * with the signal-set (POSIX::SigSet) and terminal-attribute
 * (POSIX::Termios) classes and some 330 proxy constants.
 *
 * Every function follows one set of conventions: a wrong argument count
 * dies with the usage message naming its parameters; integers, sizes,
 * doubles and strings are read from the matching form of the argument,
 * and ids, modes, times and offsets from the double form; a system call's
 * result r becomes undef for -1, "0 but true" for 0 and r otherwise; a
 * single computed result goes into the calling op's target. Objects are
 * references to an integer holding the address of a record this library
 * allocated (a sigset_t, a struct termios), freed by DESTROY.
 *
 * Families of functions that differ only in the library call they make
 * (the maths functions of one argument, the character classes, the
 * terminal flag words, the wait-status tests, the descriptor calls of one
 * or two integers) share one compiled body;
 * each registered name carries its row of the family's table in the code
 * value's payload. */
#define _GNU_SOURCE 1
#include "extsupport.h"
#include "POSIX_constants.h"

#include <cerrno>
#include <clocale>
#include <cmath>
#include <cctype>
#include <cwchar>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/times.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

static constexpr const char* PACKAGE = "POSIX";
// Boot compares this with the version the loading module passes in, so it has to change together
// with the Perl side of the module.
static constexpr const char* XS_VERSION = "1.19";
// Serves both as the package new objects are made in and as the name arguments are checked
// against; the same string has to be used for creating, finding and destroying a record.
static constexpr const char* SIGSET_CLASS = "POSIX::SigSet";
static constexpr const char* TERMIOS_CLASS = "POSIX::Termios";
/* Warning category of signal problems. */
static constexpr U32 WARN_SIGNAL_CAT = 26;
/* The string a system-call result of 0 reads as. */
static constexpr char ZERO_BUT_TRUE[] = "0 but true";

/* ====================================================================== */
/* Signal sets and signal actions                                         */
/* ====================================================================== */

static sigset_t* S_sigset(SV* arg, const char* func, const char* param) {
    // The function and parameter names are passed in because this helper serves many callers.
    // Callers use the result unchecked, unlike that of S_exact_sigset, which reports a mismatch as
    // null.
    return (sigset_t*)ext_object_record(arg, func, param, SIGSET_CLASS);
}

/* The set of a value that is a live POSIX::SigSet object of exactly that
 * class, else null. */
static sigset_t* S_exact_sigset(SV* sv) {
    // The class test comes first, so the record lookup is made just for values that passed it.
    // Callers decide what null means: sigaction falls back to an empty or new set, S_mask_arg
    // dies.
    return Vesk_sv_isa(sv, SIGSET_CLASS) ? (sigset_t*)ext_find_record(sv, SIGSET_CLASS) : nullptr;
}

// Newx leaves the memory uninitialised, and POSIX requires sigemptyset or sigfillset before a set
// is used in other calls, so the set is emptied here. The caller owns the record until an object
// takes it over; DESTROY then frees it.
static sigset_t* S_new_sigset(void) {
    sigset_t* set;
    Newx(set, 1, sigset_t);
    sigemptyset(set);
    return set;
}

// Builds a set from the signal numbers after the class name. With (class, 2, 15) items is 3, so
// the loop adds the signals at positions 1 and 2; with the class name alone the set stays empty.
XS(XS_POSIX__SigSet_new) {
    dXSARGS;
    if (items > 0)
        (void)SvPV_nolen(ST(0));
    sigset_t* const set = S_new_sigset();
    // Starts at 1 because ST(0) is the class name. The result of sigaddset is dropped, so a number
    // that is no valid signal is skipped and the object is still returned.
    for (I32 i = 1; i < items; i++)
        (void)sigaddset(set, (int)SvIV(ST(i)));
    XS_EXTEND(1);
    // ST(0) is overwritten only now, after the class name and the signals have been read from the
    // stack. The new object owns the set from here on.
    ST(0) = ext_new_object(SIGSET_CLASS, set, SIGSET_CLASS);
    XSRETURN(1);
}

XS(XS_POSIX__SigSet_DESTROY) {
    dXSARGS;
    if (items != 1)
        Vesk_croak_xs_usage(cv, "sigset");
    // ext_destroy_record yields the record's address and Safefree releases it, which matches the
    // Newx in S_new_sigset. A record allocated in some other way could not be freed here.
    Safefree(ext_destroy_record(ST(0), "POSIX::SigSet::DESTROY", "sigset", SIGSET_CLASS));
    XSRETURN_EMPTY;
}

XS(XS_POSIX__SigSet_addset) {
    dXSARGS;
    if (items != 2)
        Vesk_croak_xs_usage(cv, "sigset, sig");
    sigset_t* const set = S_sigset(ST(0), "POSIX::SigSet::addset", "sigset");
    // A successful sigaddset returns 0, which the script sees as the true string "0 but true"; an
    // invalid signal number gives -1 and so undef.
    EXT_RETURN_SYSCALL(sigaddset(set, (int)SvIV(ST(1))));
}

XS(XS_POSIX__SigSet_delset) {
    dXSARGS;
    if (items != 2)
        Vesk_croak_xs_usage(cv, "sigset, sig");
    sigset_t* const set = S_sigset(ST(0), "POSIX::SigSet::delset", "sigset");
    EXT_RETURN_SYSCALL(sigdelset(set, (int)SvIV(ST(1))));
}

XS(XS_POSIX__SigSet_emptyset) {
    dXSARGS;
    if (items != 1)
        Vesk_croak_xs_usage(cv, "sigset");
    EXT_RETURN_SYSCALL(sigemptyset(S_sigset(ST(0), "POSIX::SigSet::emptyset", "sigset")));
}

XS(XS_POSIX__SigSet_fillset) {
    dXSARGS;
    if (items != 1)
        Vesk_croak_xs_usage(cv, "sigset");
    EXT_RETURN_SYSCALL(sigfillset(S_sigset(ST(0), "POSIX::SigSet::fillset", "sigset")));
}

XS(XS_POSIX__SigSet_ismember) {
    dXSARGS;
    if (items != 2)
        Vesk_croak_xs_usage(cv, "sigset, sig");
    sigset_t* const set = S_sigset(ST(0), "POSIX::SigSet::ismember", "sigset");
    // Returned as a plain integer, not as a system-call result: "0 but true" would make a signal
    // that is not in the set test as true. An invalid signal number comes back as -1, which is
    // also true, so callers that care must compare with 1.
    EXT_RETURN_IV(sigismember(set, (int)SvIV(ST(1))));
}

/* Scope-exit callback of sigaction: puts back the mask saved in the
 * string value, whatever way the call is left. */
static void S_restore_sigmask(void* saved) {
    (void)sigprocmask(SIG_SETMASK, (const sigset_t*)SvPVX((SV*)saved), nullptr);
}

/* Resolves a signal given by name ("INT" or "SIGINT"); -1 after the
 * warning when it names none. */
static int S_signal_by_name(const char* name) {
    // The name is tried as given before any prefix is removed: "INT" is found at once, while
    // "SIGINT" fails the first lookup and is found as "INT" after skipping three characters.
    int sig = Vesk_whichsig(name);
    if (sig < 0 && strncmp(name, "SIG", 3) == 0)
        sig = Vesk_whichsig(name + 3);
    if (sig < 0 && Vesk_ckwarn(packWARN(WARN_SIGNAL_CAT)))
        Vesk_warner(packWARN(WARN_SIGNAL_CAT), "No such signal: SIG%s", name);
    return sig;
}

/* Fills an old-action record from the signal's current disposition; the
 * sigaction result, -1 on failure. */
static int S_fill_oldaction(int sig, HV* oldaction, SV* sigsv) {
    // The last argument makes hv_fetch create the element when it is absent, so the caller may
    // pass an empty hash and find it filled in. The same holds for the other three keys.
    SV** svp = hv_fetch(oldaction, "HANDLER", 7, true);
    if (!svp)
        Vesk_croak("Can't supply an oldaction without a HANDLER");
    // The handler comes from the %SIG element, not from the kernel, because the kernel only knows
    // the interpreter's C entry point and not the Perl function behind it. An unset or false
    // element reads as "DEFAULT".
    if (sigsv && SvTRUE(sigsv))
        Vesk_sv_setsv_flags(*svp, sigsv, SV_OPT_ASSIGN);
    else
        Vesk_sv_setpvs(*svp, "DEFAULT");
    struct sigaction oact;
    // A null new action makes sigaction a pure query, so the disposition is unchanged. If it
    // fails, HANDLER has already been written, but MASK, FLAGS and SAFE are left as they were.
    const int result = sigaction(sig, nullptr, &oact);
    if (result == -1)
        return -1;
    svp = hv_fetch(oldaction, "MASK", 4, true);
    if (svp) {
        // A SigSet object already stored under MASK is overwritten in place, so other references
        // to that object see the new mask too. Anything else there is replaced by a new object
        // that owns a new set.
        sigset_t* set = S_exact_sigset(*svp);
        if (!set) {
            set = S_new_sigset();
            (void)ext_set_object(*svp, SIGSET_CLASS, set, SIGSET_CLASS);
        }
        *set = oact.sa_mask;
    }
    svp = hv_fetch(oldaction, "FLAGS", 5, true);
    if (svp)
        Vesk_sv_setiv(*svp, (IV)oact.sa_flags);
    // SAFE reads as 1 when the installed C handler is the deferring one and 0 otherwise, which
    // mirrors the choice S_install_action makes from the same key.
    svp = hv_fetch(oldaction, "SAFE", 4, true);
    if (svp)
        Vesk_sv_setiv(*svp, oact.sa_handler == VK_csighandlerp);
    return result;
}

/* Installs a new action: the %SIG element takes the handler (so the
 * interpreter records it), then the platform gets the disposition with
 * the deferring or the immediate handler. The sigaction result. */
static int S_install_action(int sig, HV* action, SV* sigsv) {
    struct sigaction act;
    // Zeroing covers the platform-specific members of the struct that are not assigned below.
    memset(&act, 0, sizeof act);
    SV** svp = hv_fetch(action, "SAFE", 4, false);
    // A missing or false SAFE selects the immediate handler. This is only the starting choice: the
    // strings "IGNORE" and "DEFAULT" replace it further down.
    act.sa_handler = svp && SvTRUE(*svp) ? VK_csighandlerp : (Sighandler_t)(void*)VK_sighandlerp;
    svp = hv_fetch(action, "HANDLER", 7, false);
    if (!svp)
        Vesk_croak("Can't supply an action without a HANDLER");
    // The assignment stores the handler in the %SIG element and Vesk_mg_set then runs the
    // element's set magic, which is how the interpreter learns of it. The platform's sigaction has
    // to come after this step, so that the mask and flags asked for here are the ones that stay in
    // force.
    Vesk_sv_setsv_flags(sigsv, *svp, SV_OPT_ASSIGN);
    Vesk_mg_set(sigsv);
    // Only a string can name the two special dispositions, and the match is exact and
    // case-sensitive. A code reference or a function name keeps the interpreter's C handler chosen
    // above.
    if (SvPOK(*svp)) {
        const char* const name = SvPVX(*svp);
        if (strcmp(name, "IGNORE") == 0)
            act.sa_handler = SIG_IGN;
        else if (strcmp(name, "DEFAULT") == 0)
            act.sa_handler = SIG_DFL;
    }
    // A missing MASK, or one that is not exactly a POSIX::SigSet, means that no extra signals are
    // blocked while the handler runs; no error is raised for a value of the wrong kind.
    svp = hv_fetch(action, "MASK", 4, false);
    const sigset_t* const mask = svp ? S_exact_sigset(*svp) : nullptr;
    if (mask)
        act.sa_mask = *mask;
    else
        sigemptyset(&act.sa_mask);
    svp = hv_fetch(action, "FLAGS", 5, false);
    act.sa_flags = svp ? (int)SvIV(*svp) : 0;
    return sigaction(sig, &act, nullptr);
}

// Checks the arguments first, then blocks signals, records the old action, and installs the new
// one. The old action must be read before the new one is installed, since both steps work on the
// same %SIG element and the same kernel entry.
XS(XS_POSIX_sigaction) {
    dXSARGS;
    if (items < 2 || items > 3)
        Vesk_croak_xs_usage(cv, "sig, optaction, oldaction = 0");
    int sig = (int)SvIV(ST(0));
    HV* oldaction = nullptr;
    if (items > 2) {
        // Tested before anything is changed, so a bad third argument dies with the signal mask and
        // %SIG untouched.
        if (!SvROK(ST(2)) || SvTYPE(SvRV(ST(2))) != SVt_PVHV)
            Vesk_croak("%s: %s is not a hash reference", "POSIX::sigaction", "oldaction");
        oldaction = (HV*)SvRV(ST(2));
    }
    GV* const siggv = Vesk_gv_fetchpvn_flags("SIG", 3, GVFETCH_ADD, SVt_PVHV);
    if (sig < 0)
        Vesk_croak("Negative signals are not allowed");
    // A name such as "INT" has the integer value 0, so a zero that is also a string is looked up
    // by name. The string "9" already gives 9 and skips the lookup, and a plain number 0 goes on
    // as signal 0.
    if (sig == 0 && SvPOK(ST(0))) {
        sig = S_signal_by_name(SvPVX(ST(0)));
        if (sig < 0)
            XSRETURN_UNDEF;
    }
    /* NSIG is one more than the highest signal number. */
    if (sig >= NSIG) {
        Vesk_warner(packWARN(WARN_SIGNAL_CAT), "No such signal: %d", sig);
        XSRETURN_UNDEF;
    }
    // The range checks above must stay ahead of this line: sig indexes the name table directly, so
    // it has to lie between 0 and NSIG - 1.
    const char* const signame = VK_sig_name[sig];
    // The element is created if absent, so that a handler can be assigned to it later through the
    // same pointer.
    SV** const sigsvp = hv_fetch(GvHVn(siggv), signame, (I32)strlen(signame), true);
    HV* action = nullptr;
    // A false second argument, such as undef, means that no new action is to be installed; a true
    // one must be a POSIX::SigAction, whose hash then supplies the settings.
    if (SvTRUE(ST(1))) {
        if (!Vesk_sv_isa(ST(1), "POSIX::SigAction"))
            Vesk_croak("action is not of type POSIX::SigAction");
        action = (HV*)SvRV(ST(1));
    }

    /* Every signal stays blocked while the disposition changes, so that a
     * handler sees the old one or the new one, never a mixture. */
    sigset_t full, saved;
    // The previous mask goes to saved in the same call that blocks everything, so no signal can
    // slip in between reading the mask and changing it. This happens before ENTER, so on failure
    // there is no scope to leave.
    sigfillset(&full);
    if (sigprocmask(SIG_BLOCK, &full, &saved) < 0)
        XSRETURN_UNDEF;
    ENTER;
    // The mask is copied into a string value because the callback may run while an exception
    // unwinds, after this function's own stack frame, and saved with it, is gone.
    // S_restore_sigmask reads the bytes back as a sigset_t.
    SV* const savedsv = Vesk_newSVpvn((const char*)&saved, sizeof saved);
    SAVEFREESV(savedsv);
    // The order of the two registrations matters: a scope is unwound last in, first out, so the
    // mask is restored while savedsv still exists, and the value is freed afterwards. Swapped, the
    // callback would read freed memory.
    Vesk_save_destructor_x(S_restore_sigmask, savedsv);

    // Starts as failure, so a call that neither fills an old action nor installs a new one returns
    // undef. Otherwise result holds the outcome of the last step that ran.
    int result = -1;
    SV* const sigsv = sigsvp ? *sigsvp : nullptr;
    if (oldaction && (result = S_fill_oldaction(sig, oldaction, sigsv)) == -1) {
        // Every return after ENTER needs its own LEAVE, because that is what restores the signal
        // mask; returning without it would leave signals blocked in the caller.
        LEAVE;
        XSRETURN_UNDEF;
    }
    if (action && sigsv && (result = S_install_action(sig, action, sigsv)) == -1) {
        LEAVE;
        XSRETURN_UNDEF;
    }
    // The mask is restored before the result is returned, so signals that arrived during the
    // change are delivered under the new disposition.
    LEAVE;
    EXT_RETURN_SYSCALL(result);
}

XS(XS_POSIX_sigpending) {
    dXSARGS;
    if (items != 1)
        Vesk_croak_xs_usage(cv, "sigset");
    EXT_RETURN_SYSCALL(sigpending(S_sigset(ST(0), "POSIX::sigpending", "sigset")));
}

/* A sigprocmask set: undef for none, else an object of exactly the class. */
static sigset_t* S_mask_arg(SV* sv, const char* param) {
    // A null set makes sigprocmask leave the mask alone, so undef as the second argument turns the
    // call into a query; undef or nothing as the third means the old mask is not stored.
    if (!SvOK(sv))
        return nullptr;
    sigset_t* const set = S_exact_sigset(sv);
    if (!set)
        Vesk_croak("%s is not of type %s", param, SIGSET_CLASS);
    return set;
}

XS(XS_POSIX_sigprocmask) {
    dXSARGS;
    if (items < 2 || items > 3)
        Vesk_croak_xs_usage(cv, "how, sigset, oldsigset = 0");
    const int how = (int)SvIV(ST(0));
    // Both set arguments are checked before the system call, so a value of the wrong class dies
    // with the mask unchanged.
    sigset_t* const set = S_mask_arg(ST(1), "sigset");
    sigset_t* const oldset = items > 2 ? S_mask_arg(ST(2), "oldsigset") : nullptr;
    EXT_RETURN_SYSCALL(sigprocmask(how, set, oldset));
}

XS(XS_POSIX_sigsuspend) {
    dXSARGS;
    if (items != 1)
        Vesk_croak_xs_usage(cv, "signal_mask");
    // Returns only after a signal handler has run, and then with -1, so the script sees undef with
    // errno set to EINTR even when everything went as planned.
    EXT_RETURN_SYSCALL(sigsuspend(S_sigset(ST(0), "POSIX::sigsuspend", "signal_mask")));
}

/* ====================================================================== */
/* Terminal interface                                                     */
/* ====================================================================== */

static struct termios* S_termios(SV* arg, const char* func) {
    return (struct termios*)ext_object_record(arg, func, "termios_ref", TERMIOS_CLASS);
}

XS(XS_POSIX__Termios_new) {
    dXSARGS;
    struct termios* t;
    // Zero-filled, so the flag words and control characters read as 0 until getattr or the setters
    // fill them. The object describes no terminal until getattr has been called.
    Newxz(t, 1, struct termios);
    XS_EXTEND(1);
    ST(0) = ext_new_object(TERMIOS_CLASS, t, TERMIOS_CLASS);
    XSRETURN(1);
}

XS(XS_POSIX__Termios_DESTROY) {
    dXSARGS;
    if (items != 1)
        Vesk_croak_xs_usage(cv, "termios_ref");
    Safefree(ext_destroy_record(ST(0), "POSIX::Termios::DESTROY", "termios_ref", TERMIOS_CLASS));
    XSRETURN_EMPTY;
}

XS(XS_POSIX__Termios_getattr) {
    dXSARGS;
    if (items < 1 || items > 2)
        Vesk_croak_xs_usage(cv, "termios_ref, fd = 0");
    struct termios* const t = S_termios(ST(0), "POSIX::Termios::getattr");
    const int fd = items > 1 ? (int)SvIV(ST(1)) : 0;
    // Fills the record from the terminal, standard input by default. Scripts normally do this
    // first, change single fields with the setters, and write the whole record back with setattr.
    EXT_RETURN_SYSCALL(tcgetattr(fd, t));
}

XS(XS_POSIX__Termios_setattr) {
    dXSARGS;
    if (items < 1 || items > 3)
        Vesk_croak_xs_usage(cv, "termios_ref, fd = 0, optional_actions = 0");
    struct termios* const t = S_termios(ST(0), "POSIX::Termios::setattr");
    const int fd = items > 1 ? (int)SvIV(ST(1)) : 0;
    const int actions = items > 2 ? (int)SvIV(ST(2)) : 0;
    // This is the step that makes changes from the other setters reach the terminal. tcsetattr
    // reports success when it could carry out even one of the requested changes, so a caller who
    // needs certainty has to read the attributes back with getattr.
    EXT_RETURN_SYSCALL(tcsetattr(fd, actions, t));
}

/* The speed accessors: index 0 and 1 read the input and output speed,
 * 2 and 3 set them. */
XS(XS_POSIX__Termios_speed) {
    dXSARGS;
    const I32 ix = CvXSUBANY(cv).any_i32;
    // Indexed by the same payload as the switch, so the order here must match the four speed rows
    // of S_aliases.
    static const char* const names[] = {"POSIX::Termios::getispeed", "POSIX::Termios::getospeed",
                                        "POSIX::Termios::setispeed", "POSIX::Termios::setospeed"};
    // The readers take the object alone and the writers also a speed, hence one argument for
    // indexes 0 and 1 and two for 2 and 3.
    if (items != (ix < 2 ? 1 : 2))
        Vesk_croak_xs_usage(cv, ix < 2 ? "termios_ref" : "termios_ref, speed");
    struct termios* const t = S_termios(ST(0), names[ix]);
    // No case needs a break, since each return macro leaves the function. The readers return the
    // speed code as a plain number, so a code of 0 stays 0; the writers return a system-call
    // result. The codes are the platform's B constants, not always the baud rate itself.
    switch (ix) {
    case 0: EXT_RETURN_IV(cfgetispeed(t));
    case 1: EXT_RETURN_IV(cfgetospeed(t));
    case 2: EXT_RETURN_SYSCALL(cfsetispeed(t, (speed_t)SvIV(ST(1))));
    default: EXT_RETURN_SYSCALL(cfsetospeed(t, (speed_t)SvIV(ST(1))));
    }
}

/* The four flag words, each with a reader and a writer. */
struct termios_flag {
    // The two names are handed to S_termios to identify the calling function, and set_params is
    // the usage text of the writer. The reader's usage text is the same for all rows and is kept
    // in XS_POSIX__Termios_getflag.
    const char* get_name;
    const char* set_name;
    const char* set_params;
    // Byte offset of the flag word inside struct termios, which lets one body reach any of the
    // four words.
    size_t offset;
};
// Row order is fixed by S_aliases: getcflag and setcflag both carry 2 and so must find c_cflag in
// the third row. Moving a row without changing the aliases would read or write the wrong word.
static const termios_flag S_termios_flags[] = {
    {"POSIX::Termios::getiflag", "POSIX::Termios::setiflag", "termios_ref, iflag",
     offsetof(struct termios, c_iflag)},
    {"POSIX::Termios::getoflag", "POSIX::Termios::setoflag", "termios_ref, oflag",
     offsetof(struct termios, c_oflag)},
    {"POSIX::Termios::getcflag", "POSIX::Termios::setcflag", "termios_ref, cflag",
     offsetof(struct termios, c_cflag)},
    {"POSIX::Termios::getlflag", "POSIX::Termios::setlflag", "termios_ref, lflag",
     offsetof(struct termios, c_lflag)},
};

static tcflag_t* S_flag_word(struct termios* t, const termios_flag& row) {
    // The cast to char* makes the offset count bytes; added to a struct termios pointer it would
    // count whole records. The four members are of type tcflag_t, so the final cast matches what
    // is stored there.
    return (tcflag_t*)((char*)t + row.offset);
}

XS(XS_POSIX__Termios_getflag) {
    dXSARGS;
    const termios_flag& row = S_termios_flags[CvXSUBANY(cv).any_i32];
    if (items != 1)
        Vesk_croak_xs_usage(cv, "termios_ref");
    // Returned as a plain integer, so a word with no flags set reads as 0 and tests as false.
    EXT_RETURN_IV(*S_flag_word(S_termios(ST(0), row.get_name), row));
}

// Replaces the whole word in the record, so to change one flag a script has to read the word,
// change the bit and write it back. The terminal sees nothing of it until setattr.
XS(XS_POSIX__Termios_setflag) {
    dXSARGS;
    const termios_flag& row = S_termios_flags[CvXSUBANY(cv).any_i32];
    if (items != 2)
        Vesk_croak_xs_usage(cv, row.set_params);
    *S_flag_word(S_termios(ST(0), row.set_name), row) = (tcflag_t)SvIV(ST(1));
    XSRETURN_EMPTY;
}

XS(XS_POSIX__Termios_getcc) {
    dXSARGS;
    if (items != 2)
        Vesk_croak_xs_usage(cv, "termios_ref, ccix");
    struct termios* const t = S_termios(ST(0), "POSIX::Termios::getcc");
    // Read as unsigned so that one comparison covers both ends: a subscript of -1 becomes a huge
    // value and is refused along with NCCS and above.
    const UV ccix = SvUV(ST(1));
    if (ccix >= NCCS)
        Vesk_croak("Bad getcc subscript");
    EXT_RETURN_IV(t->c_cc[ccix]);
}

XS(XS_POSIX__Termios_setcc) {
    dXSARGS;
    if (items != 3)
        Vesk_croak_xs_usage(cv, "termios_ref, ccix, cc");
    struct termios* const t = S_termios(ST(0), "POSIX::Termios::setcc");
    const UV ccix = SvUV(ST(1));
    // The bound has to be tested before the store below, which writes straight into the fixed
    // array c_cc of NCCS elements.
    if (ccix >= NCCS)
        Vesk_croak("Bad setcc subscript");
    // Changes the record only, as the flag writers do; the cast narrows the number to the
    // platform's control-character type.
    t->c_cc[ccix] = (cc_t)SvIV(ST(2));
    XSRETURN_EMPTY;
}

/* System calls of one integer (a descriptor) and of two. */
struct int1_call {
    // Usage text for the call, kept per row so that the shared body can still name the right
    // parameters.
    const char* params;
    int (*fn)(int);
};
// S_aliases gives close 0, dup 1 and tcdrain 2, so a new call belongs at the end, together with an
// alias and a row in S_functions.
static const int1_call S_int1_calls[] = {
    {"fd", close},
    {"fd", dup},
    {"fd", tcdrain},
};

XS(XS_POSIX_int1_call) {
    dXSARGS;
    const int1_call& row = S_int1_calls[CvXSUBANY(cv).any_i32];
    if (items != 1)
        Vesk_croak_xs_usage(cv, row.params);
    // The result passes through the system-call convention, which suits both kinds of call here:
    // close and tcdrain return 0 for success, and dup returns a new descriptor, where descriptor 0
    // reads as "0 but true" and still counts as 0.
    EXT_RETURN_SYSCALL(row.fn((int)SvIV(ST(0))));
}

struct int2_call {
    const char* params;
    int (*fn)(int, int);
};
// The order follows S_aliases: dup2 0, tcflow 1, tcflush 2, tcsendbreak 3.
static const int2_call S_int2_calls[] = {
    {"fd1, fd2", dup2},
    {"fd, action", tcflow},
    {"fd, queue_selector", tcflush},
    {"fd, duration", tcsendbreak},
};

XS(XS_POSIX_int2_call) {
    dXSARGS;
    const int2_call& row = S_int2_calls[CvXSUBANY(cv).any_i32];
    if (items != 2)
        Vesk_croak_xs_usage(cv, row.params);
    // Read into a variable first so that the arguments are converted from left to right; C++ does
    // not fix the order in which the arguments of one call are evaluated, and a conversion can run
    // script code.
    const int a = (int)SvIV(ST(0));
    EXT_RETURN_SYSCALL(row.fn(a, (int)SvIV(ST(1))));
}

XS(XS_POSIX_tcgetpgrp) {
    dXSARGS;
    if (items != 1)
        Vesk_croak_xs_usage(cv, "fd");
    // The group id goes back as a plain number, so a failure reads as -1 here and not as undef.
    EXT_RETURN_NV(tcgetpgrp((int)SvIV(ST(0))));
}

XS(XS_POSIX_tcsetpgrp) {
    dXSARGS;
    if (items != 2)
        Vesk_croak_xs_usage(cv, "fd, pgrp_id");
    EXT_RETURN_SYSCALL(tcsetpgrp((int)SvIV(ST(0)), (pid_t)ext_nv_to_iv(SvNV(ST(1)))));
}

/* ====================================================================== */
/* Locale, character classes and string conversion                        */
/* ====================================================================== */

XS(XS_POSIX_setlocale) {
    dXSARGS;
    if (items < 1 || items > 2)
        Vesk_croak_xs_usage(cv, "category, locale = 0");
    const int category = (int)SvIV(ST(0));
    // Leaving the argument out passes null, which makes setlocale report the current locale
    // without changing it.
    const char* const locale = items > 1 ? SvPV_nolen(ST(1)) : nullptr;
    const char* const answer = setlocale(category, locale);
    dXSTARG;
    // The answer is copied at once because setlocale may reuse its buffer on the next call, and
    // the LC_ALL branches below do call it again. The copy also gives name a stable string to
    // point to.
    Vesk_sv_setpv(TARG, answer);
    if (answer) {
        /* The interpreter's case-folding, collation and number handling
         * follow the categories just changed (or queried). */
        const char* const name = SvPVX(TARG);
        // For LC_ALL the answer can be a combined string listing several categories, which is no
        // usable name for one of them, so the category's own name is queried. For a single
        // category the copied answer is already that name.
        if (category == LC_CTYPE || category == LC_ALL)
            Vesk_new_ctype(category == LC_ALL ? setlocale(LC_CTYPE, nullptr) : name);
        if (category == LC_COLLATE || category == LC_ALL)
            Vesk_new_collate(category == LC_ALL ? setlocale(LC_COLLATE, nullptr) : name);
        if (category == LC_NUMERIC || category == LC_ALL)
            Vesk_new_numeric(category == LC_ALL ? setlocale(LC_NUMERIC, nullptr) : name);
    }
    SvSETMAGIC(TARG);
    ST(0) = TARG;
    XSRETURN(1);
}

XS(XS_POSIX_localeconv) {
    dXSARGS;
    if (items != 0)
        Vesk_croak_xs_usage(cv, "");
    // Made temporary at once, so that the hash is freed if filling it dies. The reference created
    // at the end holds its own count, which keeps the hash alive after the temporary is released.
    HV* const hv = (HV*)Vesk_sv_2mortal((SV*)Vesk_newHV());
    // Empty strings and unset numbers are left out, so a missing key means the locale does not
    // define the field. In the "C" locale only decimal_point, ".", is set, so the result is a hash
    // with that one key.
    if (const struct lconv* const lc = localeconv()) {
        // Pairs each key with its value so that one loop can apply the same test to all the text
        // fields. The pointers belong to localeconv's static record; the loop copies the strings
        // before anything can change it.
        const struct { const char* key; const char* value; } strings[] = {
            {"decimal_point", lc->decimal_point},     {"thousands_sep", lc->thousands_sep},
            {"grouping", lc->grouping},               {"int_curr_symbol", lc->int_curr_symbol},
            {"currency_symbol", lc->currency_symbol}, {"mon_decimal_point", lc->mon_decimal_point},
            {"mon_thousands_sep", lc->mon_thousands_sep}, {"mon_grouping", lc->mon_grouping},
            {"positive_sign", lc->positive_sign},     {"negative_sign", lc->negative_sign},
        };
        for (const auto& s : strings)
            if (s.value && *s.value)
                (void)hv_store(hv, s.key, (I32)strlen(s.key), Vesk_newSVpv(s.value, 0), 0);
        /* CHAR_MAX marks a numeric field the locale leaves unset. */
        const struct { const char* key; char value; } numbers[] = {
            {"int_frac_digits", lc->int_frac_digits}, {"frac_digits", lc->frac_digits},
            {"p_cs_precedes", lc->p_cs_precedes},     {"p_sep_by_space", lc->p_sep_by_space},
            {"n_cs_precedes", lc->n_cs_precedes},     {"n_sep_by_space", lc->n_sep_by_space},
            {"p_sign_posn", lc->p_sign_posn},         {"n_sign_posn", lc->n_sign_posn},
        };
        // Zero is a real value here, such as no fraction digits, and is stored; only CHAR_MAX is
        // skipped.
        for (const auto& n : numbers)
            if (n.value != CHAR_MAX)
                (void)hv_store(hv, n.key, (I32)strlen(n.key), Vesk_newSViv(n.value), 0);
    }
    XS_EXTEND(1);
    ST(0) = Vesk_sv_2mortal(Vesk_newRV((SV*)hv));
    XSRETURN(1);
}

/* The character-class tests, in registration order. */
static int (*const S_ctype_tests[])(int) = {
    isalnum, isalpha, iscntrl, isdigit, isgraph, islower,
    isprint, ispunct, isspace, isupper, isxdigit,
};

/* 1 when every byte of the string is in the class (so also for the
 * empty string), else 0. */
XS(XS_POSIX_ctype) {
    dXSARGS;
    if (items != 1)
        Vesk_croak_xs_usage(cv, "charstring");
    // The payload picks the test, so the table order must agree with the aliases isalnum 0 to
    // isxdigit 10.
    int (*const test)(int) = S_ctype_tests[CvXSUBANY(cv).any_i32];
    STRLEN len;
    // The bytes are read as unsigned because the ctype functions accept only 0 to 255 and EOF; a
    // plain char above 127 could arrive as a negative number, for which their behaviour is
    // undefined. A character stored as several bytes is tested byte by byte.
    const U8* s = (const U8*)SvPV(ST(0), len);
    const U8* const end = s + len;
    int result = 1;
    // Runs by length and not to a NUL, so embedded zero bytes are tested as well. For isdigit,
    // "12" passes both bytes and gives 1, while "12a" stops at the third byte and gives 0.
    for (; s < end; s++)
        if (!test(*s)) {
            result = 0;
            break;
        }
    EXT_RETURN_IV(result);
}

/* The string buffer a multibyte function reads wide characters from and
 * the bytes it holds: its own allocation (none for a value without an
 * owned string buffer, or for a reference). */
static const char* S_in_buffer(SV* sv, STRLEN* room) {
    // The type range admits ordinary scalars that can hold a string and excludes arrays, hashes,
    // code and globs. A zero SvLEN marks a buffer the value does not own, such as a shared one,
    // which must not be written to.
    if (SvTYPE(sv) >= SVt_PV && SvTYPE(sv) <= SVt_PVMG && !SvROK(sv) && SvPVX(sv) && SvLEN(sv)) {
        *room = SvLEN(sv);
        // The size reported is the allocated one, not the length of the current string, so it is
        // the upper bound for writes that do not grow the buffer.
        return SvPVX(sv);
    }
    *room = 0;
    return nullptr;
}

/* The buffer of an output argument of the multibyte functions and the
 * bytes it may take. They write there without growing it: a read-only
 * value with a buffer is refused rather than changed (one without, such
 * as undef, only asks for the count). */
static char* S_out_buffer(SV* sv, STRLEN* room) {
    const char* buf = S_in_buffer(sv, room);
    // A value whose string is shared has no buffer of its own, so S_in_buffer gives null for it
    // and it has to be recognised separately. After ext_writable_arg the buffer is looked up
    // again, because the earlier pointer and size may no longer hold.
    if (SvREADONLY(sv) && (buf || SvIsCOW_shared_hash(sv))) {
        ext_writable_arg(sv);
        buf = S_in_buffer(sv, room);
    }
    return (char*)buf;
}

/* The bytes a multibyte call may read from a string argument: its length
 * and the NUL after it. */
static const char* S_in_bytes(SV* sv, size_t* n) {
    STRLEN len;
    const char* const s = SvPV(sv, len);
    // Caps the caller's count at the string plus its NUL. For "abc" a count of 10 becomes 4, while
    // 2 stays 2. Counting the NUL lets the multibyte functions recognise the end of the string.
    if (*n > len + 1)
        *n = len + 1;
    return s;
}

XS(XS_POSIX_mblen) {
    dXSARGS;
    if (items != 2)
        Vesk_croak_xs_usage(cv, "s, n");
    size_t n = SvUV(ST(1));
    const char* const s = S_in_bytes(ST(0), &n);
    // A plain integer, so the three answers stay distinct: the byte length of the first character,
    // 0 for a NUL and -1 for bytes that form no valid character.
    EXT_RETURN_IV(mblen(s, n));
}

XS(XS_POSIX_mbtowc) {
    dXSARGS;
    if (items != 3)
        Vesk_croak_xs_usage(cv, "pwc, s, n");
    STRLEN room;
    // Null when the argument has no buffer of its own. The conversion is then still made and its
    // length returned, but the wide character is not stored.
    char* const out = S_out_buffer(ST(0), &room);
    size_t n = SvUV(ST(2));
    const char* const s = S_in_bytes(ST(1), &n);
    // The character is converted into a local variable and then copied bytewise, because the
    // target buffer may be smaller than a wchar_t. On -1 nothing is copied, since wc was not set.
    wchar_t wc;
    const int result = mbtowc(&wc, s, n);
    if (out && result >= 0)
        memcpy(out, &wc, room < sizeof wc ? room : sizeof wc);
    // Only bytes inside the existing buffer change; the value's string length stays what it was,
    // so a script has to supply a buffer that is long enough beforehand.
    EXT_RETURN_IV(result);
}

XS(XS_POSIX_mbstowcs) {
    dXSARGS;
    if (items != 3)
        Vesk_croak_xs_usage(cv, "s, pwcs, n");
    STRLEN room;
    char* const out = S_out_buffer(ST(0), &room);
    const char* const pwcs = SvPV_nolen(ST(1));
    size_t n = SvUV(ST(2));
    // Turns the room from bytes into whole wide characters: with a 4-byte wchar_t a buffer of 16
    // bytes takes at most 4. When the limit is reached, no terminating zero is written.
    if (n > room / sizeof(wchar_t))
        n = room / sizeof(wchar_t);
    // With a null destination mbstowcs stores nothing and returns how many wide characters the
    // string needs, which lets a script ask for the count first.
    EXT_RETURN_UV(mbstowcs(out ? (wchar_t*)out : nullptr, pwcs, out ? n : 0));
}

XS(XS_POSIX_wcstombs) {
    dXSARGS;
    if (items != 3)
        Vesk_croak_xs_usage(cv, "s, pwcs, n");
    STRLEN room;
    char* const out = S_out_buffer(ST(0), &room);
    size_t n = SvUV(ST(2));
    // Here the count is in bytes already, so it is limited by the room directly and not divided as
    // in mbstowcs.
    if (n > room)
        n = room;
    /* The wide string is the wide characters of pwcs's buffer up to the
     * first zero one; a copy ends it where the buffer does not. */
    STRLEN inroom;
    const char* const in = S_in_buffer(ST(1), &inroom);
    // Whole wide characters only: with a 4-byte wchar_t, 18 bytes of buffer give 4 characters and
    // the last 2 bytes are ignored. A value without a buffer gives 0, which leads to an empty wide
    // string.
    const size_t count = inroom / sizeof(wchar_t);
    wchar_t* wide;
    // One element more than count, to hold the terminating zero. The copy also gives wcstombs
    // properly aligned characters, which a string buffer does not promise.
    Newx(wide, count + 1, wchar_t);
    if (count)
        memcpy(wide, in, count * sizeof(wchar_t));
    wide[count] = 0;
    const size_t result = wcstombs(out, wide, out ? n : 0);
    // Freed before the return macro, which leaves the function.
    Safefree(wide);
    // The cast turns wcstombs's failure value, (size_t)-1, into -1, so that the script sees a
    // negative number and not a huge one.
    EXT_RETURN_IV((I32)result);
}

XS(XS_POSIX_wctomb) {
    dXSARGS;
    if (items != 2)
        Vesk_croak_xs_usage(cv, "s, wchar");
    STRLEN room;
    char* const out = S_out_buffer(ST(0), &room);
    // MB_LEN_MAX bytes are enough for one character in any supported locale, so wctomb cannot
    // overrun this array whatever the size of the script's buffer. Only as much as fits is copied
    // on.
    char bytes[MB_LEN_MAX];
    const int result = wctomb(bytes, (wchar_t)SvIV(ST(1)));
    if (out && result > 0)
        memcpy(out, bytes, room < (STRLEN)result ? room : (STRLEN)result);
    EXT_RETURN_IV(result);
}

XS(XS_POSIX_strcoll) {
    dXSARGS;
    if (items != 2)
        Vesk_croak_xs_usage(cv, "s1, s2");
    // Converted in its own statement so that the first argument is read before the second.
    const char* const s1 = SvPV_nolen(ST(0));
    // The sign carries the ordering, and 0 means equal in the current collation, so the result is
    // returned as a plain integer. The comparison stops at the first NUL in either string.
    EXT_RETURN_IV(strcoll(s1, SvPV_nolen(ST(1))));
}

XS(XS_POSIX_strxfrm) {
    dXSARGS;
    if (items != 1)
        Vesk_croak_xs_usage(cv, "src");
    STRLEN len;
    const char* const src = SvPV(ST(0), len);
    // The first try offers strxfrm the source length plus one, although four times that is
    // allocated, so a moderately longer result fits on the second try without a new allocation.
    STRLEN offered = len + 1;
    SV* const sv = Vesk_sv_2mortal(Vesk_newSV(4 * offered + 1));
    size_t xlen = strxfrm(SvPVX(sv), src, offered);
    // A result as long as the offer or longer means that it did not fit and the buffer contents
    // cannot be used. For "abc" the offer is 4 in a buffer of 17; if strxfrm asks for 10 bytes,
    // the second call offers 11, which the buffer already holds.
    if (xlen >= offered) {
        offered = xlen + 1;
        SvGROW(sv, offered);
        xlen = strxfrm(SvPVX(sv), src, offered);
    }
    // xlen does not count the NUL, which is what the length of a string value should be.
    SvCUR_set(sv, xlen);
    SvPOK_only(sv);
    ST(0) = sv;
    XSRETURN(1);
}

/* The number a parser read, and in list context the count of bytes it
 * left unread (undef without a stop position). */
static void S_return_parsed(I32 ax, SV* number, const char* str, STRLEN len, const char* stop) {
    // Replaces the string argument on the stack, which is possible because str has been parsed by
    // now; stop is used below only to compute a distance.
    ST(0) = Vesk_sv_2mortal(number);
    if (!ext_wants_list()) {
        // Sets the stack top to ST(0), which means one result. The two-result case below sets it
        // one higher. The ax parameter is also what the ST macro uses in this helper.
        VK_stack_sp = VK_stack_base + ax;
        return;
    }
    XS_EXTEND(2);
    // For "12abc" read in base 10, stop is 2 bytes in and the length is 5, so 3 bytes are unread.
    // A fully read string gives 0, and one that does not start with a number gives its whole
    // length.
    ST(1) = stop ? Vesk_sv_2mortal(Vesk_newSViv((IV)(len - (STRLEN)(stop - str))))
                 : &VK_sv_undef;
    VK_stack_sp = VK_stack_base + ax + 1;
}

XS(XS_POSIX_strtod) {
    dXSARGS;
    if (items != 1)
        Vesk_croak_xs_usage(cv, "str");
    // strtod takes the decimal point from the current numeric locale, so the interpreter is
    // switched to its local setting before parsing. In a locale with a decimal comma, "1,5" then
    // reads as 1.5.
    Vesk_set_numeric_local();
    STRLEN len;
    const char* const str = SvPV(ST(0), len);
    char* stop = nullptr;
    const double value = strtod(str, &stop);
    S_return_parsed(ax, Vesk_newSVnv(value), str, len, stop);
}

XS(XS_POSIX_strtol) {
    dXSARGS;
    if (items < 1 || items > 2)
        Vesk_croak_xs_usage(cv, "str, base = 0");
    STRLEN len;
    const char* const str = SvPV(ST(0), len);
    // Base 0 lets the prefix decide: "0x1F" gives 31, "017" gives 15 and "17" gives 17.
    const int base = items > 1 ? (int)SvIV(ST(1)) : 0;
    // Starts as null so that a strtol that gives up without setting it, as some libraries do for
    // an invalid base, yields undef for the unread count.
    char* stop = nullptr;
    const long value = strtol(str, &stop, base);
    S_return_parsed(ax, Vesk_newSViv(value), str, len, stop);
}

XS(XS_POSIX_strtoul) {
    dXSARGS;
    if (items < 1 || items > 2)
        Vesk_croak_xs_usage(cv, "str, base = 0");
    STRLEN len;
    const char* const str = SvPV(ST(0), len);
    const int base = items > 1 ? (int)SvIV(ST(1)) : 0;
    char* stop = nullptr;
    const unsigned long value = strtoul(str, &stop, base);
    // Values up to IV_MAX stay exact integers; larger ones become doubles. With 64-bit integers
    // that means numbers from 2 to the power 63 on keep only about 53 significant bits.
    S_return_parsed(ax, value <= (unsigned long)IV_MAX ? Vesk_newSViv((IV)value)
                                                       : Vesk_newSVnv((NV)value),
                    str, len, stop);
}

/* ====================================================================== */
/* Maths                                                                  */
/* ====================================================================== */

/* The functions of one double, in registration order. */
static double (*const S_math1[])(double) = {
    acos, asin, atan, ceil, cosh, floor, log10, sinh, tan, tanh,
};

XS(XS_POSIX_math1) {
    dXSARGS;
    if (items != 1)
        Vesk_croak_xs_usage(cv, "x");
    // The payload chooses the row, acos 0 to tanh 9, so the table and S_aliases have to keep the
    // same order. An argument outside the function's domain, such as acos of 2, comes back as NaN
    // and raises no exception.
    EXT_RETURN_NV(S_math1[CvXSUBANY(cv).any_i32](SvNV(ST(0))));
}

XS(XS_POSIX_fmod) {
    dXSARGS;
    if (items != 2)
        Vesk_croak_xs_usage(cv, "x, y");
    const NV x = SvNV(ST(0));
    // The result takes the sign of x, so fmod(-7, 3) gives -1, whereas the language's % operator
    // gives 2.
    EXT_RETURN_NV(fmod(x, SvNV(ST(1))));
}

XS(XS_POSIX_ldexp) {
    dXSARGS;
    if (items != 2)
        Vesk_croak_xs_usage(cv, "x, exp");
    const NV x = SvNV(ST(0));
    // Computes x times 2 to the power exp: ldexp(0.75, 4) gives 12. It reverses frexp.
    EXT_RETURN_NV(ldexp(x, (int)SvIV(ST(1))));
}

XS(XS_POSIX_frexp) {
    dXSARGS;
    if (items != 1)
        Vesk_croak_xs_usage(cv, "x");
    int exponent = 0;
    // Splits x into a fraction from 0.5 up to but not including 1 in size, and a power of two: 12
    // gives 0.75 and 4. Zero gives 0 and 0.
    const NV fraction = frexp(SvNV(ST(0)), &exponent);
    // There is one argument but there are two results, so the stack has to be extended before
    // ST(1) is written.
    XS_EXTEND(2);
    ST(0) = Vesk_sv_2mortal(Vesk_newSVnv(fraction));
    ST(1) = Vesk_sv_2mortal(Vesk_newSViv(exponent));
    XSRETURN(2);
}

XS(XS_POSIX_modf) {
    dXSARGS;
    if (items != 1)
        Vesk_croak_xs_usage(cv, "x");
    NV integral = 0;
    // Both parts keep the sign of x: -3.25 gives -0.25 and -3. The fraction is returned first,
    // then the whole part.
    const NV fraction = modf(SvNV(ST(0)), &integral);
    XS_EXTEND(2);
    ST(0) = Vesk_sv_2mortal(Vesk_newSVnv(fraction));
    ST(1) = Vesk_sv_2mortal(Vesk_newSVnv(integral));
    XSRETURN(2);
}

/* ====================================================================== */
/* Descriptors, files and processes                                       */
/* ====================================================================== */

/* The six wait-status tests share this body; the payload is the index:
 * WEXITSTATUS 0, WIFEXITED 1, WIFSIGNALED 2, WIFSTOPPED 3, WSTOPSIG 4,
 * WTERMSIG 5. */
XS(XS_POSIX_wait_status) {
    dXSARGS;
    const I32 ix = CvXSUBANY(cv).any_i32;
    if (items != 1)
        Vesk_croak_xs_usage(cv, "status");
    // The raw status as wait reports it. With the usual layout, status 256 is a normal exit with
    // code 1: WIFEXITED gives 1 and WEXITSTATUS gives 1.
    const int status = (int)SvIV(ST(0));
    int result;
    switch (ix) {
    case 0: result = WEXITSTATUS(status); break;
    // The W tests promise only a non-zero value for true, so the comparison turns it into exactly
    // 1 or 0. The value macros, such as WEXITSTATUS, mean something only when their matching test
    // is true.
    case 1: result = WIFEXITED(status) != 0; break;
    case 2: result = WIFSIGNALED(status) != 0; break;
    case 3: result = WIFSTOPPED(status) != 0; break;
    case 4: result = WSTOPSIG(status); break;
    case 5: result = WTERMSIG(status); break;
    // Reached only if a registered name carries a payload outside 0 to 5, which means that
    // S_aliases and this switch no longer agree.
    default: Vesk_croak("Illegal alias %d for POSIX::W*", (int)ix);
    }
    EXT_RETURN_IV(result);
}

/* Ids, modes, times and offsets come from the argument's double form. */
static I32 S_id_arg(SV* sv) {
    // Goes through a signed integer, so -1 survives the conversion; lchown relies on that.
    return (I32)ext_nv_to_iv(SvNV(sv));
}

static mode_t S_mode_arg(SV* sv) {
    // Goes through the unsigned conversion, since a mode is a set of bits.
    return (mode_t)(U32)ext_nv_to_uv(SvNV(sv));
}

XS(XS_POSIX_open) {
    dXSARGS;
    if (items < 1 || items > 3)
        Vesk_croak_xs_usage(cv, "filename, flags = O_RDONLY, mode = 0666");
    const char* const filename = SvPV_nolen(ST(0));
    const int flags = items > 1 ? (int)SvIV(ST(1)) : O_RDONLY;
    const mode_t mode = items > 2 ? S_mode_arg(ST(2)) : 0666;
    // The check applies when one of the flags that can write, create or truncate is set; a plain
    // read-only open passes without it. It has to precede the call, so that a refused open leaves
    // no file behind.
    if (VK_tainting && (flags & (O_WRONLY | O_RDWR | O_APPEND | O_CREAT | O_TRUNC | O_EXCL)))
        Vesk_taint_proper(nullptr, "open");
    // The process umask still applies to the mode, and the mode counts only when the call creates
    // the file. Descriptor 0 comes back as "0 but true".
    EXT_RETURN_SYSCALL(open(filename, flags, mode));
}

XS(XS_POSIX_lseek) {
    dXSARGS;
    if (items != 3)
        Vesk_croak_xs_usage(cv, "fd, offset, whence");
    const int fd = (int)SvIV(ST(0));
    const off_t offset = (off_t)ext_nv_to_iv(SvNV(ST(1)));
    // The position is returned as a plain integer, so the start of the file reads as 0 and a
    // failure as -1, unlike the undef of most calls here.
    EXT_RETURN_IV(lseek(fd, offset, (int)SvIV(ST(2))));
}

/* Marks a value holding data from outside as tainted under taint checks;
 * the statement's computation is tainted too, so that set magic run on
 * the value keeps the mark. */
static void S_taint_outside_data(SV* sv) {
    // Without taint checks the value is left alone, so callers can use this helper
    // unconditionally.
    if (!VK_tainting)
        return;
    VK_tainted = true;
    Vesk_sv_magic(sv, nullptr, VESK_MAGIC_taint, nullptr, 0);
}

XS(XS_POSIX_read) {
    dXSARGS;
    if (items != 3)
        Vesk_croak_xs_usage(cv, "fd, buffer, nbytes");
    const int fd = (int)SvIV(ST(0));
    // The buffer may be passed directly or as a reference to it; one level of reference is
    // followed, so that the bytes land in the caller's variable.
    SV* const target = SvROK(ST(1)) ? SvRV(ST(1)) : ST(1);
    const size_t nbytes = SvUV(ST(2));
    /* The bytes go straight into the target's own buffer: a read-only
     * value has none to give, and anything but a plain string is made one
     * first (which refuses arrays, hashes, code and globs). */
    if (SvREADONLY(target))
        Vesk_croak("%s", VK_no_modify);
    // An undefined plain scalar skips this step, since the upgrade and the grow below are enough
    // to give it a buffer.
    if (SvOK(target) || SvTYPE(target) > SVt_PVMG)
        (void)Vesk_sv_pvn_force_flags(target, nullptr, 0);
    SvUPGRADE(target, SVt_PV);
    // One byte more than requested, for the NUL stored after the data. The pointer must be taken
    // after the upgrade and the grow, since either can replace the buffer.
    char* const buffer = Vesk_sv_grow(target, nbytes + 1);
    const ssize_t count = read(fd, buffer, nbytes);
    // On failure the target's length is not updated and no tainting or set magic takes place. At
    // end of file the count is 0, so the target becomes the empty string and the script gets "0
    // but true", which tells it apart from an error.
    if (count >= 0) {
        // The length is set before the NUL is stored, because SvEND finds its place from the
        // length.
        SvCUR_set(target, (STRLEN)count);
        SvPOK_only(target);
        *SvEND(target) = '\0';
        S_taint_outside_data(target);
        // Set magic runs last, when the length, the terminator and the taint mark are in place, so
        // that code attached to the variable sees the finished value.
        SvSETMAGIC(target);
    }
    EXT_RETURN_SYSCALL(count);
}

XS(XS_POSIX_write) {
    dXSARGS;
    if (items != 3)
        Vesk_croak_xs_usage(cv, "fd, buffer, nbytes");
    const int fd = (int)SvIV(ST(0));
    STRLEN len;
    const char* const buffer = SvPV(ST(1), len);
    size_t nbytes = SvUV(ST(2));
    /* The string's length is the limit of what can be written. */
    if (nbytes > len)
        nbytes = len;
    // A request for 10 bytes of a 5-byte string writes at most 5. The count returned may be
    // smaller still, since write can stop early on pipes and terminals, and the caller has to send
    // the rest itself.
    EXT_RETURN_SYSCALL(write(fd, buffer, nbytes));
}

/* Two results pushed as new temporaries, or the empty list. */
static void S_return_pair(I32 ax, bool ok, IV first, IV second) {
    if (!ok) {
        // One below ST(0) means no results, so a list assignment in the caller receives nothing
        // and tests as false.
        VK_stack_sp = VK_stack_base + ax - 1;
        return;
    }
    XS_EXTEND(2);
    ST(0) = Vesk_sv_2mortal(Vesk_newSViv(first));
    ST(1) = Vesk_sv_2mortal(Vesk_newSViv(second));
    VK_stack_sp = VK_stack_base + ax + 1;
}

XS(XS_POSIX_pipe) {
    dXSARGS;
    if (items != 0)
        Vesk_croak_xs_usage(cv, "");
    int fds[2];
    const bool ok = pipe(fds) == 0;
    // The descriptors are read only on success, because a failed pipe leaves the array unset. The
    // read end comes first, then the write end.
    S_return_pair(ax, ok, ok ? fds[0] : 0, ok ? fds[1] : 0);
}

XS(XS_POSIX_mkfifo) {
    dXSARGS;
    if (items != 2)
        Vesk_croak_xs_usage(cv, "filename, mode");
    const char* const filename = SvPV_nolen(ST(0));
    const mode_t mode = S_mode_arg(ST(1));
    // Checked on each call, since mkfifo always changes the file system; open has to look at its
    // flags to decide.
    if (VK_tainting)
        Vesk_taint_proper(nullptr, "mkfifo");
    EXT_RETURN_SYSCALL(mkfifo(filename, mode));
}

XS(XS_POSIX_access) {
    dXSARGS;
    if (items != 2)
        Vesk_croak_xs_usage(cv, "filename, mode");
    const char* const filename = SvPV_nolen(ST(0));
    // access tests with the real user and group ids, not the effective ones, so in a set-id
    // program the answer can differ from what open would do.
    EXT_RETURN_SYSCALL(access(filename, (int)S_mode_arg(ST(1))));
}

XS(XS_POSIX_ttyname) {
    dXSARGS;
    if (items != 1)
        Vesk_croak_xs_usage(cv, "fd");
    // Null when the descriptor is not a terminal, which the script sees as undef.
    EXT_RETURN_PV(ttyname((int)SvIV(ST(0))));
}

/* ctermid and cuserid: the name in the library's own buffer; the
 * argument, when given, is ignored. */
static char* (*const S_name_calls[])(char*) = {ctermid, cuserid};

XS(XS_POSIX_name_call) {
    dXSARGS;
    if (items > 1)
        Vesk_croak_xs_usage(cv, "s = 0");
    // Null tells both calls to use their own static buffer, so the script's argument is not
    // written to.
    EXT_RETURN_PV(S_name_calls[CvXSUBANY(cv).any_i32](nullptr));
}

/* The current directory into sv (tainted under taint checks); false with
 * sv undefined when it cannot be read. The buffer grows with the path,
 * so a directory deeper than PATH_MAX can still be named. */
static bool S_getcwd_sv(SV* sv) {
    // Starting size only. A path of 600 characters fails at 256 and 512 bytes and fits at 1024.
    STRLEN size = 256;
    for (;;) {
        // Taken afresh on each pass, because growing the value can move its buffer.
        char* const buf = Vesk_sv_grow(sv, size);
        if (getcwd(buf, size)) {
            SvCUR_set(sv, strlen(buf));
            SvPOK_only(sv);
            S_taint_outside_data(sv);
            return true;
        }
        // ERANGE says just that the buffer was too small; any other error, such as a removed
        // directory, would repeat at every size, so the loop has to end here.
        if (errno != ERANGE) {
            Vesk_sv_setsv_flags(sv, &VK_sv_undef, 0);
            return false;
        }
        size *= 2;
    }
}

XS(XS_POSIX_getcwd) {
    dXSARGS;
    if (items != 0)
        Vesk_croak_xs_usage(cv, "");
    dXSTARG;
    (void)S_getcwd_sv(TARG);
    // Set magic runs after both outcomes, since TARG is changed in either case: to the path or to
    // undef.
    SvSETMAGIC(TARG);
    ST(0) = TARG;
    XSRETURN(1);
}

XS(XS_POSIX_lchown) {
    dXSARGS;
    if (items != 3)
        Vesk_croak_xs_usage(cv, "uid, gid, path");
    // An id of -1 tells lchown to leave that owner or group unchanged, and it survives the trip
    // through the signed form. A symbolic link is itself changed, not the file it points to.
    const uid_t uid = (uid_t)S_id_arg(ST(0));
    const gid_t gid = (gid_t)S_id_arg(ST(1));
    EXT_RETURN_SYSCALL(lchown(SvPV_nolen(ST(2)), uid, gid));
}

XS(XS_POSIX_fpathconf) {
    dXSARGS;
    if (items != 2)
        Vesk_croak_xs_usage(cv, "fd, name");
    const int fd = (int)SvIV(ST(0));
    // The library returns -1 both for an error and for a limit that does not exist, so undef
    // covers both. Only errno tells them apart, and the caller has to clear it beforehand;
    // pathconf and sysconf behave the same way.
    EXT_RETURN_SYSCALL(fpathconf(fd, (int)SvIV(ST(1))));
}

XS(XS_POSIX_pathconf) {
    dXSARGS;
    if (items != 2)
        Vesk_croak_xs_usage(cv, "filename, name");
    const char* const filename = SvPV_nolen(ST(0));
    EXT_RETURN_SYSCALL(pathconf(filename, (int)SvIV(ST(1))));
}

XS(XS_POSIX_sysconf) {
    dXSARGS;
    if (items != 1)
        Vesk_croak_xs_usage(cv, "name");
    EXT_RETURN_SYSCALL(sysconf((int)SvIV(ST(0))));
}

XS(XS_POSIX_uname) {
    dXSARGS;
    if (items != 0)
        Vesk_croak_xs_usage(cv, "");
    struct utsname u;
    if (uname(&u) < 0)
        XSRETURN_EMPTY;
    // These point into the local record, which is fine because Vesk_newSVpv copies each string
    // before the function returns. The order is the one scripts unpack: system, node, release,
    // version, machine.
    const char* const fields[] = {u.sysname, u.nodename, u.release, u.version, u.machine};
    XS_EXTEND(5);
    for (int i = 0; i < 5; i++)
        ST(i) = Vesk_sv_2mortal(Vesk_newSVpv(fields[i], 0));
    XSRETURN(5);
}

/* A name for a temporary file that does not exist yet. The file is made
 * exclusively under a random name and removed at once, so the name was
 * free when it was handed out; as with every such name, another process
 * may take it before the caller does. Undef when no file can be made. */
XS(XS_POSIX_tmpnam) {
    dXSARGS;
    if (items != 0)
        Vesk_croak_xs_usage(cv, "");
    // A writable array and not a pointer to a literal, because mkstemp replaces the six X
    // characters in place and they must be the last ones of the name.
    char name[] = P_tmpdir "/vkXXXXXX";
    static_assert(sizeof name <= L_tmpnam, "the name fits the platform's tmpnam buffer");
    const int fd = mkstemp(name);
    if (fd < 0)
        EXT_RETURN_PV(nullptr);
    (void)close(fd);
    (void)unlink(name);
    EXT_RETURN_PV(name);
}

XS(XS_POSIX_nice) {
    dXSARGS;
    if (items != 1)
        Vesk_croak_xs_usage(cv, "incr");
    // -1 is also a valid new priority: a process at 0 that asks for -1 and is allowed gets -1
    // back. Clearing errno first is what lets the test below tell that from a failure.
    errno = 0;
    const int result = nice((int)SvIV(ST(0)));
    if (result == -1 && errno != 0)
        XSRETURN_EMPTY;
    // Written out here because the usual system-call conversion would turn a valid -1 into undef.
    // A real failure has already returned the empty list.
    ST(0) = result == 0 ? Vesk_sv_2mortal(Vesk_newSVpvn(ZERO_BUT_TRUE, sizeof ZERO_BUT_TRUE - 1))
                        : Vesk_sv_2mortal(Vesk_newSViv(result));
    XSRETURN(1);
}

XS(XS_POSIX_pause) {
    dXSARGS;
    if (items != 0)
        Vesk_croak_xs_usage(cv, "");
    // Comes back only after a signal handler has returned, and then with -1, so the script sees
    // undef on the normal path.
    EXT_RETURN_SYSCALL(pause());
}

XS(XS_POSIX_setpgid) {
    dXSARGS;
    if (items != 2)
        Vesk_croak_xs_usage(cv, "pid, pgid");
    // A pid of 0 means the calling process, and a group of 0 means a group named after the process
    // itself.
    const pid_t pid = (pid_t)S_id_arg(ST(0));
    EXT_RETURN_SYSCALL(setpgid(pid, (pid_t)S_id_arg(ST(1))));
}

XS(XS_POSIX_setsid) {
    dXSARGS;
    if (items != 0)
        Vesk_croak_xs_usage(cv, "");
    // Returned as a number without the system-call conversion, so failure, for instance when the
    // caller already leads a process group, reads as -1.
    EXT_RETURN_NV(setsid());
}

/* setuid (payload 0) and setgid (1); a success refreshes the cached ids
 * that $<, $>, $( and $) read. */
XS(XS_POSIX_set_id) {
    dXSARGS;
    const bool group = CvXSUBANY(cv).any_i32 != 0;
    if (items != 1)
        Vesk_croak_xs_usage(cv, group ? "gid" : "uid");
    const I32 id = S_id_arg(ST(0));
    const int result = group ? setgid((gid_t)id) : setuid((uid_t)id);
    if (result >= 0 && group) {
        // Both ids are asked for again and not set to id, because the call may change only the
        // effective one, depending on the privileges of the process.
        VK_gid = (I32)getgid();
        VK_egid = (I32)getegid();
    } else if (result >= 0) {
        VK_uid = (I32)getuid();
        VK_euid = (I32)geteuid();
    }
    EXT_RETURN_SYSCALL(result);
}

XS(XS_POSIX__exit) {
    dXSARGS;
    if (items != 1)
        Vesk_croak_xs_usage(cv, "status");
    // Ends the process without returning through the interpreter: exit handlers do not run and
    // buffered stdio output is not flushed.
    _exit((int)SvIV(ST(0)));
}

XS(XS_POSIX_abort) {
    dXSARGS;
    if (items != 0)
        Vesk_croak_xs_usage(cv, "");
    // Raises SIGABRT and does not return; unlike _exit, this usually leaves a core dump where
    // those are enabled.
    abort();
}

/* ====================================================================== */
/* Time                                                                   */
/* ====================================================================== */

/* A broken-down time from the arguments from ST(first) on: the six
 * required fields, then weekday, day of the year and daylight flag or
 * their defaults. The record is zero-filled first, which is all the
 * preparation its platform-specific fields need. */
static void S_tm_args(I32 ax, I32 items, I32 first, int dflt_day, struct tm* tm) {
    // The record would otherwise hold stack garbage in members that the nine assignments below do
    // not reach.
    memset(tm, 0, sizeof *tm);
    // The order is that of the script's arguments, and index 8 must remain tm_isdst, since the
    // loop gives that one its own default.
    int* const fields[] = {&tm->tm_sec, &tm->tm_min, &tm->tm_hour, &tm->tm_mday, &tm->tm_mon,
                           &tm->tm_year, &tm->tm_wday, &tm->tm_yday, &tm->tm_isdst};
    // Called by strftime with first 1 and seven arguments, this reads fields 0 to 5 from ST(1) to
    // ST(6), sets weekday and day of the year to the default -1, and the daylight flag to -1,
    // which leaves the library to work out daylight saving time.
    for (int i = 0; i < 9; i++) {
        const I32 arg = first + i;
        *fields[i] = arg < items ? (int)SvIV(ST(arg)) : (i == 8 ? -1 : dflt_day);
    }
}

XS(XS_POSIX_strftime) {
    dXSARGS;
    if (items < 7 || items > 10)
        Vesk_croak_xs_usage(cv, "fmt, sec, min, hour, mday, mon, year, wday = -1, yday = -1, "
                                "isdst = -1");
    SV* const fmt = ST(0);
    struct tm tm;
    // Starts at 1 because the format comes first. Months count from 0 and years from 1900, as in
    // struct tm.
    S_tm_args(ax, items, 1, -1, &tm);
    char* const text = Vesk_my_strftime(SvPV_nolen(fmt), tm.tm_sec, tm.tm_min, tm.tm_hour,
                                        tm.tm_mday, tm.tm_mon, tm.tm_year, tm.tm_wday,
                                        tm.tm_yday, tm.tm_isdst);
    if (text) {
        SV* const sv = Vesk_sv_newmortal();
        // The value takes over the buffer text points to instead of copying it, so it must not be
        // freed here. The flag states that a NUL already follows the text.
        Vesk_sv_usepvn_flags(sv, text, strlen(text), SV_OPT_HAS_NUL);
        // The result carries the format's UTF-8 mark, since literal text from the format is copied
        // into it.
        if (SvUTF8(fmt))
            SvUTF8_on(sv);
        ST(0) = sv;
    }
    XSRETURN(1);
}

XS(XS_POSIX_asctime) {
    dXSARGS;
    if (items < 6 || items > 9)
        Vesk_croak_xs_usage(cv, "sec, min, hour, mday, mon, year, wday = 0, yday = 0, isdst = -1");
    struct tm tm;
    S_tm_args(ax, items, 0, 0, &tm);
    // asctime prints the fields as given and works nothing out, so a weekday left at its default
    // of 0 appears as "Sun" whatever the date. The text ends in a newline.
    EXT_RETURN_PV(asctime(&tm));
}

XS(XS_POSIX_mktime) {
    dXSARGS;
    if (items < 6 || items > 9)
        Vesk_croak_xs_usage(cv, "sec, min, hour, mday, mon, year, wday = 0, yday = 0, isdst = -1");
    struct tm tm;
    S_tm_args(ax, items, 0, 0, &tm);
    // mktime ignores the weekday and day of the year and brings other fields into range, so month
    // 12 becomes January of the next year. The time is taken as local, and the epoch itself
    // returns "0 but true".
    EXT_RETURN_SYSCALL(mktime(&tm));
}

XS(XS_POSIX_ctime) {
    dXSARGS;
    if (items != 1)
        Vesk_croak_xs_usage(cv, "time");
    // Kept in a variable because ctime takes the address of the time.
    const time_t t = (time_t)ext_nv_to_iv(SvNV(ST(0)));
    EXT_RETURN_PV(ctime(&t));
}

XS(XS_POSIX_difftime) {
    dXSARGS;
    if (items != 2)
        Vesk_croak_xs_usage(cv, "time1, time2");
    const time_t t1 = (time_t)ext_nv_to_iv(SvNV(ST(0)));
    const time_t t2 = (time_t)ext_nv_to_iv(SvNV(ST(1)));
    EXT_RETURN_NV(difftime(t1, t2));
}

XS(XS_POSIX_clock) {
    dXSARGS;
    if (items != 0)
        Vesk_croak_xs_usage(cv, "");
    // Processor time used by the process, in units of CLOCKS_PER_SEC, not elapsed time.
    EXT_RETURN_IV(clock());
}

XS(XS_POSIX_times) {
    dXSARGS;
    if (items != 0)
        Vesk_croak_xs_usage(cv, "");
    struct tms t;
    // The five values are in clock ticks, so scripts divide them by CLK_TCK: 250 ticks at 100 per
    // second are 2.5 seconds. The first counts from an arbitrary point, so only differences
    // between two calls mean anything.
    const clock_t elapsed = times(&t);
    const IV values[] = {(IV)elapsed, (IV)t.tms_utime, (IV)t.tms_stime, (IV)t.tms_cutime,
                         (IV)t.tms_cstime};
    XS_EXTEND(5);
    for (int i = 0; i < 5; i++)
        ST(i) = Vesk_sv_2mortal(Vesk_newSViv(values[i]));
    XSRETURN(5);
}

XS(XS_POSIX_tzset) {
    dXSARGS;
    if (items != 0)
        Vesk_croak_xs_usage(cv, "");
    // Makes the library read the TZ variable again, so a script that changes TZ should call this
    // before asking for tzname.
    tzset();
    XSRETURN_EMPTY;
}

XS(XS_POSIX_tzname) {
    dXSARGS;
    if (items != 0)
        Vesk_croak_xs_usage(cv, "");
    XS_EXTEND(2);
    // The standard-time name comes first, then the daylight-saving one. Both are whatever the last
    // tzset, or a call that implies it, stored.
    ST(0) = Vesk_sv_2mortal(Vesk_newSVpv(tzname[0], 0));
    ST(1) = Vesk_sv_2mortal(Vesk_newSVpv(tzname[1], 0));
    XSRETURN(2);
}

XS(XS_POSIX_constant) {
    ext_proxy_constant_xs(cv, PACKAGE);
}

/* ====================================================================== */
/* Registration                                                           */
/* ====================================================================== */

static const xs_function S_functions[] = {
    {"POSIX::SigSet::new", XS_POSIX__SigSet_new, nullptr},
    {"POSIX::SigSet::DESTROY", XS_POSIX__SigSet_DESTROY, nullptr},
    {"POSIX::SigSet::addset", XS_POSIX__SigSet_addset, nullptr},
    {"POSIX::SigSet::delset", XS_POSIX__SigSet_delset, nullptr},
    {"POSIX::SigSet::emptyset", XS_POSIX__SigSet_emptyset, nullptr},
    {"POSIX::SigSet::fillset", XS_POSIX__SigSet_fillset, nullptr},
    {"POSIX::SigSet::ismember", XS_POSIX__SigSet_ismember, nullptr},
    {"POSIX::Termios::new", XS_POSIX__Termios_new, nullptr},
    {"POSIX::Termios::DESTROY", XS_POSIX__Termios_DESTROY, nullptr},
    {"POSIX::Termios::getattr", XS_POSIX__Termios_getattr, nullptr},
    {"POSIX::Termios::setattr", XS_POSIX__Termios_setattr, nullptr},
    {"POSIX::Termios::getispeed", XS_POSIX__Termios_speed, nullptr},
    {"POSIX::Termios::getospeed", XS_POSIX__Termios_speed, nullptr},
    {"POSIX::Termios::getiflag", XS_POSIX__Termios_getflag, nullptr},
    {"POSIX::Termios::getoflag", XS_POSIX__Termios_getflag, nullptr},
    {"POSIX::Termios::getcflag", XS_POSIX__Termios_getflag, nullptr},
    {"POSIX::Termios::getlflag", XS_POSIX__Termios_getflag, nullptr},
    {"POSIX::Termios::getcc", XS_POSIX__Termios_getcc, nullptr},
    {"POSIX::Termios::setispeed", XS_POSIX__Termios_speed, nullptr},
    {"POSIX::Termios::setospeed", XS_POSIX__Termios_speed, nullptr},
    {"POSIX::Termios::setiflag", XS_POSIX__Termios_setflag, nullptr},
    {"POSIX::Termios::setoflag", XS_POSIX__Termios_setflag, nullptr},
    {"POSIX::Termios::setcflag", XS_POSIX__Termios_setflag, nullptr},
    {"POSIX::Termios::setlflag", XS_POSIX__Termios_setflag, nullptr},
    {"POSIX::Termios::setcc", XS_POSIX__Termios_setcc, nullptr},
    {"POSIX::constant", XS_POSIX_constant, nullptr},
    {"POSIX::WIFSIGNALED", XS_POSIX_wait_status, nullptr},
    {"POSIX::WIFSTOPPED", XS_POSIX_wait_status, nullptr},
    {"POSIX::WIFEXITED", XS_POSIX_wait_status, nullptr},
    {"POSIX::WEXITSTATUS", XS_POSIX_wait_status, nullptr},
    {"POSIX::WTERMSIG", XS_POSIX_wait_status, nullptr},
    {"POSIX::WSTOPSIG", XS_POSIX_wait_status, nullptr},
    {"POSIX::isalnum", XS_POSIX_ctype, nullptr},
    {"POSIX::isalpha", XS_POSIX_ctype, nullptr},
    {"POSIX::iscntrl", XS_POSIX_ctype, nullptr},
    {"POSIX::isdigit", XS_POSIX_ctype, nullptr},
    {"POSIX::isgraph", XS_POSIX_ctype, nullptr},
    {"POSIX::islower", XS_POSIX_ctype, nullptr},
    {"POSIX::isprint", XS_POSIX_ctype, nullptr},
    {"POSIX::ispunct", XS_POSIX_ctype, nullptr},
    {"POSIX::isspace", XS_POSIX_ctype, nullptr},
    {"POSIX::isupper", XS_POSIX_ctype, nullptr},
    {"POSIX::isxdigit", XS_POSIX_ctype, nullptr},
    {"POSIX::open", XS_POSIX_open, nullptr},
    {"POSIX::localeconv", XS_POSIX_localeconv, nullptr},
    {"POSIX::setlocale", XS_POSIX_setlocale, nullptr},
    {"POSIX::acos", XS_POSIX_math1, nullptr},
    {"POSIX::asin", XS_POSIX_math1, nullptr},
    {"POSIX::atan", XS_POSIX_math1, nullptr},
    {"POSIX::ceil", XS_POSIX_math1, nullptr},
    {"POSIX::cosh", XS_POSIX_math1, nullptr},
    {"POSIX::floor", XS_POSIX_math1, nullptr},
    {"POSIX::fmod", XS_POSIX_fmod, nullptr},
    {"POSIX::frexp", XS_POSIX_frexp, nullptr},
    {"POSIX::ldexp", XS_POSIX_ldexp, nullptr},
    {"POSIX::log10", XS_POSIX_math1, nullptr},
    {"POSIX::modf", XS_POSIX_modf, nullptr},
    {"POSIX::sinh", XS_POSIX_math1, nullptr},
    {"POSIX::tan", XS_POSIX_math1, nullptr},
    {"POSIX::tanh", XS_POSIX_math1, nullptr},
    {"POSIX::sigaction", XS_POSIX_sigaction, nullptr},
    {"POSIX::sigpending", XS_POSIX_sigpending, nullptr},
    {"POSIX::sigprocmask", XS_POSIX_sigprocmask, nullptr},
    {"POSIX::sigsuspend", XS_POSIX_sigsuspend, nullptr},
    {"POSIX::_exit", XS_POSIX__exit, nullptr},
    {"POSIX::close", XS_POSIX_int1_call, nullptr},
    {"POSIX::dup", XS_POSIX_int1_call, nullptr},
    {"POSIX::dup2", XS_POSIX_int2_call, nullptr},
    {"POSIX::lseek", XS_POSIX_lseek, nullptr},
    {"POSIX::nice", XS_POSIX_nice, nullptr},
    {"POSIX::pipe", XS_POSIX_pipe, nullptr},
    {"POSIX::read", XS_POSIX_read, nullptr},
    {"POSIX::setpgid", XS_POSIX_setpgid, nullptr},
    {"POSIX::setsid", XS_POSIX_setsid, nullptr},
    {"POSIX::tcgetpgrp", XS_POSIX_tcgetpgrp, nullptr},
    {"POSIX::tcsetpgrp", XS_POSIX_tcsetpgrp, nullptr},
    {"POSIX::uname", XS_POSIX_uname, nullptr},
    {"POSIX::write", XS_POSIX_write, nullptr},
    {"POSIX::tmpnam", XS_POSIX_tmpnam, nullptr},
    {"POSIX::abort", XS_POSIX_abort, nullptr},
    {"POSIX::mblen", XS_POSIX_mblen, nullptr},
    {"POSIX::mbstowcs", XS_POSIX_mbstowcs, nullptr},
    {"POSIX::mbtowc", XS_POSIX_mbtowc, nullptr},
    {"POSIX::wcstombs", XS_POSIX_wcstombs, nullptr},
    {"POSIX::wctomb", XS_POSIX_wctomb, nullptr},
    {"POSIX::strcoll", XS_POSIX_strcoll, nullptr},
    {"POSIX::strtod", XS_POSIX_strtod, nullptr},
    {"POSIX::strtol", XS_POSIX_strtol, nullptr},
    {"POSIX::strtoul", XS_POSIX_strtoul, nullptr},
    {"POSIX::strxfrm", XS_POSIX_strxfrm, nullptr},
    {"POSIX::mkfifo", XS_POSIX_mkfifo, nullptr},
    {"POSIX::tcdrain", XS_POSIX_int1_call, nullptr},
    {"POSIX::tcflow", XS_POSIX_int2_call, nullptr},
    {"POSIX::tcflush", XS_POSIX_int2_call, nullptr},
    {"POSIX::tcsendbreak", XS_POSIX_int2_call, nullptr},
    {"POSIX::asctime", XS_POSIX_asctime, nullptr},
    {"POSIX::clock", XS_POSIX_clock, nullptr},
    {"POSIX::ctime", XS_POSIX_ctime, nullptr},
    {"POSIX::times", XS_POSIX_times, nullptr},
    {"POSIX::difftime", XS_POSIX_difftime, nullptr},
    {"POSIX::mktime", XS_POSIX_mktime, nullptr},
    {"POSIX::strftime", XS_POSIX_strftime, nullptr},
    {"POSIX::tzset", XS_POSIX_tzset, nullptr},
    {"POSIX::tzname", XS_POSIX_tzname, nullptr},
    {"POSIX::access", XS_POSIX_access, nullptr},
    {"POSIX::ctermid", XS_POSIX_name_call, nullptr},
    {"POSIX::cuserid", XS_POSIX_name_call, nullptr},
    {"POSIX::fpathconf", XS_POSIX_fpathconf, nullptr},
    {"POSIX::pathconf", XS_POSIX_pathconf, nullptr},
    {"POSIX::pause", XS_POSIX_pause, nullptr},
    {"POSIX::setgid", XS_POSIX_set_id, nullptr},
    {"POSIX::setuid", XS_POSIX_set_id, nullptr},
    {"POSIX::sysconf", XS_POSIX_sysconf, nullptr},
    {"POSIX::ttyname", XS_POSIX_ttyname, nullptr},
    {"POSIX::getcwd", XS_POSIX_getcwd, nullptr},
    {"POSIX::lchown", XS_POSIX_lchown, nullptr},
    {nullptr, nullptr, nullptr},
};

/* The payload of each name that shares a body: its row in the body's
 * table (the wait-status index for the W* names). */
static const struct { const char* name; I32 index; } S_aliases[] = {
    {"POSIX::WIFSIGNALED", 2}, {"POSIX::WIFSTOPPED", 3}, {"POSIX::WIFEXITED", 1},
    {"POSIX::WEXITSTATUS", 0}, {"POSIX::WTERMSIG", 5},   {"POSIX::WSTOPSIG", 4},
    {"POSIX::isalnum", 0},  {"POSIX::isalpha", 1},  {"POSIX::iscntrl", 2},
    {"POSIX::isdigit", 3},  {"POSIX::isgraph", 4},  {"POSIX::islower", 5},
    {"POSIX::isprint", 6},  {"POSIX::ispunct", 7},  {"POSIX::isspace", 8},
    {"POSIX::isupper", 9},  {"POSIX::isxdigit", 10},
    {"POSIX::acos", 0}, {"POSIX::asin", 1}, {"POSIX::atan", 2}, {"POSIX::ceil", 3},
    {"POSIX::cosh", 4}, {"POSIX::floor", 5}, {"POSIX::log10", 6}, {"POSIX::sinh", 7},
    {"POSIX::tan", 8}, {"POSIX::tanh", 9},
    {"POSIX::Termios::getispeed", 0}, {"POSIX::Termios::getospeed", 1},
    {"POSIX::Termios::setispeed", 2}, {"POSIX::Termios::setospeed", 3},
    {"POSIX::Termios::getiflag", 0}, {"POSIX::Termios::getoflag", 1},
    {"POSIX::Termios::getcflag", 2}, {"POSIX::Termios::getlflag", 3},
    {"POSIX::Termios::setiflag", 0}, {"POSIX::Termios::setoflag", 1},
    {"POSIX::Termios::setcflag", 2}, {"POSIX::Termios::setlflag", 3},
    {"POSIX::close", 0}, {"POSIX::dup", 1}, {"POSIX::tcdrain", 2},
    {"POSIX::dup2", 0}, {"POSIX::tcflow", 1}, {"POSIX::tcflush", 2}, {"POSIX::tcsendbreak", 3},
    {"POSIX::ctermid", 0}, {"POSIX::cuserid", 1},
    {"POSIX::setuid", 0}, {"POSIX::setgid", 1},
};

/* The constants whose values are computed while the library boots. */
static void S_install_computed_constants(void) {
    // The trailing colons name the package's symbol table, which is created if it does not exist
    // yet.
    HV* const stash = Vesk_get_hv("POSIX::", GVFETCH_ADD);
    // These need a run-time call or a conversion to a number, so each value is made when the
    // library loads. MB_CUR_MAX is therefore the value for the locale in force at boot and does
    // not follow a later setlocale.
    const struct { const char* name; SV* value; } rows[] = {
        {"CLK_TCK", Vesk_newSViv(sysconf(_SC_CLK_TCK))},
        {"MB_CUR_MAX", Vesk_newSViv((IV)MB_CUR_MAX)},
        {"NULL", Vesk_newSViv(0)},
        {"SIG_DFL", Vesk_newSViv((IV)(intptr_t)SIG_DFL)},
        {"SIG_ERR", Vesk_newSViv((IV)(intptr_t)SIG_ERR)},
        {"SIG_IGN", Vesk_newSViv((IV)(intptr_t)SIG_IGN)},
        {"FLT_ROUNDS", Vesk_newSVnv((NV)FLT_ROUNDS)},
        {"HUGE_VAL", Vesk_newSVnv(HUGE_VAL)},
        {"DBL_MAX", Vesk_newSVnv(DBL_MAX)},
        {"FLT_MAX", Vesk_newSVnv(FLT_MAX)},
        {"DBL_EPSILON", Vesk_newSVnv(DBL_EPSILON)},
        {"DBL_MIN", Vesk_newSVnv(DBL_MIN)},
        {"FLT_EPSILON", Vesk_newSVnv(FLT_EPSILON)},
        {"FLT_MIN", Vesk_newSVnv(FLT_MIN)},
        {"SIGRTMAX", Vesk_newSViv((I32)SIGRTMAX)},
        {"SIGRTMIN", Vesk_newSViv((I32)SIGRTMIN)},
    };
    for (const auto& row : rows)
        ext_constant_add_symbol(PACKAGE, stash, row.name, (I32)strlen(row.name), row.value);
}

// The order matters: the version check comes before anything is installed, and the names must be
// registered before the aliases can be attached to them. The constants follow once the functions
// exist.
extern "C" VK_EXPORT void boot_POSIX(CV* cv) {
    dXSARGS;
    Vesk_xs_version_bootcheck(ax, items, XS_VERSION);
    Vesk_xs_register(S_functions, "POSIX.c");
    // The lookup does not create a missing function and its result is used directly, so each name
    // in S_aliases must also appear in S_functions. Names that share a body but get no payload
    // here would not select their own row.
    for (const auto& alias : S_aliases)
        CvXSUBANY(Vesk_get_cv(alias.name, 0)).any_i32 = alias.index;
    ext_install_proxy_constants(PACKAGE, &posix_tables);
    S_install_computed_constants();
    // Raised after the new functions are in place, so that method lookups cached before this point
    // are not used any more.
    VK_sub_generation++;
    Vesk_xs_boot_epilog(ax);
}
