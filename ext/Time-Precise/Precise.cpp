/* Precise.cpp: time finer than whole seconds. Sleeps of microseconds,
 * fractional seconds and nanoseconds; the interval timers; the time of
 * day, the POSIX clocks and the processor clock as seconds with a
 * fraction; and stat with the nanosecond parts of the file times. Two
 * clock functions are left in the module-global hash for native code.
 *
 * Times cross the script interface as doubles (seconds, or micro- and
 * nanoseconds where the name says so); a negative time dies naming the
 * call and its arguments. A sleep that a signal cuts short is not resumed:
 * it returns the time that really passed, and the signal's %SIG handler
 * runs once the call has returned. */
#include "extsupport.h"
#include "Precise_constants.h"

#include <cerrno>
#include <sys/stat.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

static constexpr const char* XS_VERSION = "1.9719";
static constexpr NV USEC_PER_SEC = 1000000.0;
static constexpr NV NSEC_PER_SEC = 1000000000.0;

XS(XS_Time__Precise_constant) {
    ext_lookup_constant_xs(cv, "Time::Precise", precise_lookup);
}

/* Microseconds between two times of day. */
static NV S_elapsed_usec(const struct timeval& start, const struct timeval& end) {
    return (NV)(end.tv_sec - start.tv_sec) * USEC_PER_SEC + (NV)(end.tv_usec - start.tv_usec);
}

XS(XS_Time__Precise_usleep) {
    dXSARGS;
    if (items != 1)
        Vesk_croak_xs_usage(cv, "useconds");
    NV useconds = SvNV(ST(0));
    struct timeval start, end;
    gettimeofday(&start, nullptr);
    if (useconds > USEC_PER_SEC) {
        /* Whole seconds first: the system's usleep may refuse a second or more. */
        const UV seconds = ext_nv_to_uv(useconds / USEC_PER_SEC);
        (void)sleep((unsigned)seconds);
        useconds -= (NV)seconds * USEC_PER_SEC;
    } else if (useconds < 0) {
        Vesk_croak("Time::Precise::usleep(%g): negative time not invented yet", useconds);
    }
    (void)usleep((useconds_t)(U32)ext_nv_to_uv(useconds));
    gettimeofday(&end, nullptr);
    EXT_RETURN_NV(S_elapsed_usec(start, end));
}

XS(XS_Time__Precise_nanosleep) {
    dXSARGS;
    if (items != 1)
        Vesk_croak_xs_usage(cv, "nsec");
    const NV nsec = SvNV(ST(0));
    if (nsec < 0)
        Vesk_croak("Time::Precise::nanosleep(%g): negative time not invented yet", nsec);
    struct timespec request, rest;
    request.tv_sec = (time_t)ext_nv_to_iv(nsec / NSEC_PER_SEC);
    request.tv_nsec = (long)ext_nv_to_iv(nsec - (NV)request.tv_sec * NSEC_PER_SEC);
    if (nanosleep(&request, &rest) == 0)
        EXT_RETURN_NV(nsec);
    /* Refused (a request beyond what the system takes): nothing was slept
     * and the rest was never written. */
    if (errno != EINTR)
        EXT_RETURN_NV(0.0);
    /* Cut short: what was slept is the request less the rest. */
    time_t seconds = request.tv_sec - rest.tv_sec;
    long nanoseconds = request.tv_nsec - rest.tv_nsec;
    if (nanoseconds < 0) {
        seconds--;
        nanoseconds += (long)NSEC_PER_SEC;
    }
    EXT_RETURN_NV((NV)seconds * NSEC_PER_SEC + (NV)nanoseconds);
}

XS(XS_Time__Precise_sleep) {
    dXSARGS;
    struct timeval start, end;
    gettimeofday(&start, nullptr);
    if (items == 0) {
        (void)pause();
    } else {
        const NV seconds = SvNV(ST(0));
        if (!(seconds >= 0))
            Vesk_croak("Time::Precise::sleep(%g): negative time not invented yet", seconds);
        const UV whole = ext_nv_to_uv(seconds);
        const UV micro = ext_nv_to_uv((seconds - (NV)whole) * USEC_PER_SEC);
        if (seconds >= 1)
            (void)sleep((unsigned)whole);
        if ((IV)micro < 0)
            Vesk_croak("Time::Precise::sleep(%g): internal error: useconds < 0 (unsigned %lu signed %ld)",
                       seconds, (unsigned long)micro, (long)micro);
        (void)usleep((useconds_t)micro);
    }
    gettimeofday(&end, nullptr);
    EXT_RETURN_NV(S_elapsed_usec(start, end) / USEC_PER_SEC);
}

/* A count of microseconds as the seconds and microseconds of a timer. */
static struct timeval S_usec_timeval(I64 usec) {
    struct timeval tv;
    tv.tv_sec = (time_t)(usec / 1000000);
    tv.tv_usec = (suseconds_t)(usec % 1000000);
    return tv;
}

/* Arms the real-time timer (SIGALRM) with a first expiry and a reload
 * interval in microseconds; setitimer's result. The counts are 64-bit, so
 * an alarm of any length in seconds fits. */
static int S_set_real_timer(I64 usec, I64 interval_usec) {
    struct itimerval it;
    it.it_value = S_usec_timeval(usec);
    it.it_interval = S_usec_timeval(interval_usec);
    return setitimer(ITIMER_REAL, &it, nullptr);
}

extern "C" VK_EXPORT int hrt_ualarm_itimer(int usec, int interval) {
    return S_set_real_timer(usec, interval);
}

extern "C" VK_EXPORT int hrt_ualarm(int usec, int interval) {
    return hrt_ualarm_itimer(usec, interval);
}

/* ualarm and alarm set the timer without asking for the previous one:
 * they give 0 when it is set and the requested first expiry when not. */
XS(XS_Time__Precise_ualarm) {
    dXSARGS;
    if (items < 1 || items > 2)
        Vesk_croak_xs_usage(cv, "useconds, uinterval=0");
    const int usec = (int)SvIV(ST(0));
    const int interval = items > 1 ? (int)SvIV(ST(1)) : 0;
    if (usec < 0 || interval < 0)
        Vesk_croak("Time::Precise::ualarm(%d, %d): negative time not invented yet", usec, interval);
    EXT_RETURN_IV(hrt_ualarm_itimer(usec, interval) == 0 ? 0 : usec);
}

XS(XS_Time__Precise_alarm) {
    dXSARGS;
    if (items < 1 || items > 2)
        Vesk_croak_xs_usage(cv, "seconds, interval=0");
    const NV seconds = SvNV(ST(0));
    const NV interval = items > 1 ? SvNV(ST(1)) : 0.0;
    if (seconds < 0 || interval < 0)
        Vesk_croak("Time::Precise::alarm(%g, %g): negative time not invented yet", seconds, interval);
    const int result = S_set_real_timer(ext_nv_to_iv(seconds * USEC_PER_SEC),
                                        ext_nv_to_iv(interval * USEC_PER_SEC));
    EXT_RETURN_NV(result == 0 ? 0.0 : seconds);
}

XS(XS_Time__Precise_gettimeofday) {
    dXSARGS;
    if (items != 0)
        Vesk_croak_xs_usage(cv, "");
    struct timeval tv;
    if (gettimeofday(&tv, nullptr) != 0)
        XSRETURN_EMPTY;
    if (!ext_wants_list())
        EXT_RETURN_NV((NV)tv.tv_sec + (NV)tv.tv_usec / USEC_PER_SEC);
    XS_EXTEND(2);
    ST(0) = Vesk_sv_2mortal(Vesk_newSViv((IV)tv.tv_sec));
    ST(1) = Vesk_sv_2mortal(Vesk_newSViv((IV)tv.tv_usec));
    XSRETURN(2);
}

/* The time of day in seconds, -1 when it cannot be read; also published
 * for native code as "Time::NVtime". */
static NV S_nv_time(void) {
    struct timeval tv;
    if (gettimeofday(&tv, nullptr) != 0)
        return -1.0;
    return (NV)tv.tv_sec + (NV)tv.tv_usec / USEC_PER_SEC;
}

/* The time of day as seconds and microseconds; "Time::U2time". */
static int S_u2_time(UV* ret) {
    struct timeval tv;
    const int result = gettimeofday(&tv, nullptr);
    ret[0] = (UV)tv.tv_sec;
    ret[1] = (UV)tv.tv_usec;
    return result;
}

XS(XS_Time__Precise_time) {
    dXSARGS;
    if (items != 0)
        Vesk_croak_xs_usage(cv, "");
    EXT_RETURN_NV(S_nv_time());
}

static void S_set_timeval(struct timeval* tv, NV seconds) {
    tv->tv_sec = (time_t)ext_nv_to_iv(seconds);
    tv->tv_usec = (suseconds_t)ext_nv_to_iv((seconds - (NV)tv->tv_sec) * USEC_PER_SEC);
}

static NV S_timeval_seconds(const struct timeval& tv) {
    return (NV)tv.tv_sec + (NV)tv.tv_usec * 0.000001;
}

/* A timer's time to its next expiry, and in list context its interval. */
static void S_return_timer(I32 ax, const struct itimerval& it) {
    XS_EXTEND(2);
    ST(0) = Vesk_sv_2mortal(Vesk_newSVnv(S_timeval_seconds(it.it_value)));
    if (!ext_wants_list()) {
        VK_stack_sp = VK_stack_base + ax;
        return;
    }
    ST(1) = Vesk_sv_2mortal(Vesk_newSVnv(S_timeval_seconds(it.it_interval)));
    VK_stack_sp = VK_stack_base + ax + 1;
}

XS(XS_Time__Precise_setitimer) {
    dXSARGS;
    if (items < 2 || items > 3)
        Vesk_croak_xs_usage(cv, "which, seconds, interval = 0");
    const int which = (int)SvIV(ST(0));
    const NV seconds = SvNV(ST(1));
    const NV interval = items > 2 ? SvNV(ST(2)) : 0.0;
    if (seconds < 0 || interval < 0)
        Vesk_croak("Time::Precise::setitimer(%ld, %g, %g): negative time not invented yet",
                   (long)which, seconds, interval);
    struct itimerval it, old;
    S_set_timeval(&it.it_value, seconds);
    S_set_timeval(&it.it_interval, interval);
    if (setitimer((__itimer_which_t)which, &it, &old) != 0)
        XSRETURN_EMPTY;
    S_return_timer(ax, old);
}

XS(XS_Time__Precise_getitimer) {
    dXSARGS;
    if (items != 1)
        Vesk_croak_xs_usage(cv, "which");
    struct itimerval it;
    if (getitimer((__itimer_which_t)SvIV(ST(0)), &it) != 0)
        XSRETURN_EMPTY;
    S_return_timer(ax, it);
}

/* clock_gettime (payload 0) and clock_getres (1): seconds, -1 when the
 * system rejects the clock. */
XS(XS_Time__Precise_clock_query) {
    dXSARGS;
    if (items > 1)
        Vesk_croak_xs_usage(cv, "clock_id = CLOCK_REALTIME");
    const clockid_t id = items > 0 ? (clockid_t)SvIV(ST(0)) : CLOCK_REALTIME;
    struct timespec ts;
    const int result = CvXSUBANY(cv).any_i32 ? clock_getres(id, &ts) : clock_gettime(id, &ts);
    EXT_RETURN_NV(result == 0 ? (NV)ts.tv_sec + (NV)ts.tv_nsec / NSEC_PER_SEC : -1.0);
}

XS(XS_Time__Precise_clock_nanosleep) {
    dXSARGS;
    if (items != 0)
        Vesk_croak_xs_usage(cv, "");
    Vesk_croak("Time::Precise::clock_nanosleep(): unimplemented in this platform");
}

XS(XS_Time__Precise_clock) {
    dXSARGS;
    if (items != 0)
        Vesk_croak_xs_usage(cv, "");
    const clock_t ticks = clock();
    EXT_RETURN_NV(ticks == (clock_t)-1 ? -1.0 : (NV)ticks / (NV)CLOCKS_PER_SEC);
}

/* The core stat, run on the one argument (or $_) as if called from an op
 * of its own with this call's context; in list context the access,
 * modification and change times that have a nanosecond part become
 * seconds with a fraction. */
XS(XS_Time__Precise_stat) {
    dXSARGS;
    SV* const arg = Vesk_sv_mortalcopy(items == 1 ? ST(0) : GvSVn(VK_defgv));
    const bool list = ext_wants_list();
    const U8 want = list ? OPf_WANT_LIST : (VK_op->flags & OPf_WANT) ? (VK_op->flags & OPf_WANT)
                                                                     : OPf_WANT_SCALAR;
    XS_EXTEND(1);
    ST(0) = arg;
    VK_stack_sp = VK_stack_base + ax;
    OP op;
    memset(&op, 0, sizeof op);
    op.type = OP_STAT;
    op.flags = want;
    op.ppaddr = VK_ppaddr[OP_STAT];
    ENTER;
    Vesk_save_op();
    VK_op = &op;
    VK_laststatval = -1;
    (void)op.ppaddr();
    LEAVE;
    if (VK_laststatval != 0)
        XSRETURN_EMPTY;
    const I32 count = (I32)(VK_stack_sp - (VK_stack_base + ax - 1));
    if (list && count == 13) {
        const struct timespec* const times[] = {&VK_statcache.st_atim, &VK_statcache.st_mtim,
                                                &VK_statcache.st_ctim};
        for (int i = 0; i < 3; i++) {
            if (times[i]->tv_nsec == 0)
                continue;
            const UV seconds = SvUV(ST(8 + i));
            ST(8 + i) = Vesk_sv_2mortal(
                Vesk_newSVnv((NV)seconds + (NV)times[i]->tv_nsec * 0.000000001));
        }
    }
    XSRETURN(count);
}

static const xs_function S_functions[] = {
    {"Time::Precise::constant", XS_Time__Precise_constant, "$"},
    {"Time::Precise::usleep", XS_Time__Precise_usleep, "$"},
    {"Time::Precise::nanosleep", XS_Time__Precise_nanosleep, "$"},
    {"Time::Precise::sleep", XS_Time__Precise_sleep, ";@"},
    {"Time::Precise::ualarm", XS_Time__Precise_ualarm, "$;$"},
    {"Time::Precise::alarm", XS_Time__Precise_alarm, "$;$"},
    {"Time::Precise::gettimeofday", XS_Time__Precise_gettimeofday, ""},
    {"Time::Precise::time", XS_Time__Precise_time, ""},
    {"Time::Precise::setitimer", XS_Time__Precise_setitimer, "$$;$"},
    {"Time::Precise::getitimer", XS_Time__Precise_getitimer, "$"},
    {"Time::Precise::clock_gettime", XS_Time__Precise_clock_query, ";$"},
    {"Time::Precise::clock_getres", XS_Time__Precise_clock_query, ";$"},
    {"Time::Precise::clock_nanosleep", XS_Time__Precise_clock_nanosleep, ""},
    {"Time::Precise::clock", XS_Time__Precise_clock, ""},
    {"Time::Precise::stat", XS_Time__Precise_stat, ";$"},
    {nullptr, nullptr, nullptr},
};

/* Publishes a native function's address in the module-global hash. */
static void S_publish(const char* key, IV address) {
    (void)hv_store(VK_modglobal, key, (I32)strlen(key), Vesk_newSViv(address), 0);
}

extern "C" VK_EXPORT void boot_Time__Precise(CV* cv) {
    dXSARGS;
    Vesk_xs_version_bootcheck(ax, items, XS_VERSION);
    Vesk_xs_register(S_functions, "Precise.c");
    CvXSUBANY(Vesk_get_cv("Time::Precise::clock_getres", 0)).any_i32 = 1;
    S_publish("Time::NVtime", (IV)S_nv_time);
    S_publish("Time::U2time", (IV)S_u2_time);
    Vesk_xs_boot_epilog(ax);
}
