/* Piece.cpp: the compiled helpers of the Time::Piece class: normalising
 * a broken-down time by calendar arithmetic alone (no time zone is
 * consulted), formatting one with the system's strftime, parsing text
 * with the system's strptime, and re-reading the time-zone settings. The
 * class itself is the script half.
 *
 * A broken-down time crosses to the script half as the 11-value list
 * sec, min, hour, mday, mon, year, wday, yday and three zeros (the first
 * in the place of isdst); the weekday is always recomputed. */
#define _GNU_SOURCE 1
#include "extsupport.h"

#include <time.h>

static constexpr const char* XS_VERSION = "1.15_01";
/* strftime's first buffer; longer texts retry in a buffer sized from the
 * format, doubling up to 100 times the format's length. */
static constexpr size_t FIRST_BUFFER = 128;

/* The broken-down time of the epoch in UTC, the start of every parse. */
static struct tm S_epoch_tm(void) {
    const time_t zero = 0;
    struct tm tm;
    gmtime_r(&zero, &tm);
    return tm;
}

/* Normalises the broken-down time, the weekday always recomputed. */
static void S_normalise(struct tm* tm) {
    tm->tm_wday = -1;
    Vesk_mini_mktime(tm);
}

/* Leaves the normalised time as the 11-value list. */
static void S_return_tm(I32 ax, struct tm* tm) {
    S_normalise(tm);
    const int fields[] = {tm->tm_sec, tm->tm_min, tm->tm_hour, tm->tm_mday,
                          tm->tm_mon, tm->tm_year, tm->tm_wday, tm->tm_yday};
    XS_EXTEND(11);
    for (int i = 0; i < 8; i++)
        ST(i) = Vesk_sv_2mortal(Vesk_newSViv(fields[i]));
    for (int i = 8; i < 11; i++)
        ST(i) = Vesk_sv_2mortal(Vesk_newSViv(0));
    VK_stack_sp = VK_stack_base + ax + 10;
}

XS(XS_Time__Piece__strftime) {
    dXSARGS;
    if (items < 7 || items > 10)
        Vesk_croak_xs_usage(cv, "fmt, sec, min, hour, mday, mon, year, wday = -1, yday = -1, "
                                "isdst = -1");
    const char* const fmt = SvPV_nolen(ST(0));
    struct tm tm;
    memset(&tm, 0, sizeof tm);
    int* const fields[] = {&tm.tm_sec, &tm.tm_min, &tm.tm_hour, &tm.tm_mday, &tm.tm_mon,
                           &tm.tm_year, &tm.tm_wday, &tm.tm_yday, &tm.tm_isdst};
    for (I32 i = 0; i < 9; i++)
        *fields[i] = i + 1 < items ? (int)SvIV(ST(i + 1)) : -1;
    S_normalise(&tm);

    char first[FIRST_BUFFER];
    const size_t len = strftime(first, sizeof first, fmt, &tm);
    SV* const result = Vesk_sv_newmortal();
    if ((len > 0 && len < sizeof first) || (len == 0 && *fmt == '\0')) {
        Vesk_sv_setpvn(result, first, len);
    } else {
        /* The text did not fit (or came out empty): retry larger, and
         * after giving up return what the first attempt made, nothing. */
        const size_t fmtlen = strlen(fmt);
        size_t bufsize = fmtlen + FIRST_BUFFER;
        Vesk_sv_setpvs(result, "");
        char* buf = nullptr;
        for (;;) {
            buf = (char*)Vesk_safesysrealloc(buf, bufsize);
            const size_t got = strftime(buf, bufsize, fmt, &tm);
            if (got > 0 && got < bufsize) {
                Vesk_sv_setpvn(result, buf, got);
                break;
            }
            if (bufsize > 100 * fmtlen)
                break;
            bufsize *= 2;
        }
        Safefree(buf);
    }
    ST(0) = result;
    XSRETURN(1);
}

XS(XS_Time__Piece__tzset) {
    dXSARGS;
    if (items != 0)
        Vesk_croak_xs_usage(cv, "");
    tzset();
    XSRETURN_EMPTY;
}

XS(XS_Time__Piece__strptime) {
    dXSARGS;
    if (items != 2)
        Vesk_croak_xs_usage(cv, "string, format");
    const char* const string = SvPV_nolen(ST(0));
    const char* const format = SvPV_nolen(ST(1));
    struct tm tm = S_epoch_tm();
    const char* const rest = strptime(string, format, &tm);
    if (!rest)
        Vesk_croak("Error parsing time");
    if (*rest)
        Vesk_warn("garbage at end of string in strptime: %s", rest);
    S_return_tm(ax, &tm);
}

XS(XS_Time__Piece__mini_mktime) {
    dXSARGS;
    if (items != 6)
        Vesk_croak_xs_usage(cv, "sec, min, hour, mday, mon, year");
    struct tm tm = S_epoch_tm();
    int* const fields[] = {&tm.tm_sec, &tm.tm_min, &tm.tm_hour, &tm.tm_mday, &tm.tm_mon, &tm.tm_year};
    for (int i = 0; i < 6; i++)
        *fields[i] = (int)SvIV(ST(i));
    S_return_tm(ax, &tm);
}

static const xs_function S_functions[] = {
    {"Time::Piece::_strftime", XS_Time__Piece__strftime, "$$$$$$$;$$$"},
    {"Time::Piece::_tzset", XS_Time__Piece__tzset, ""},
    {"Time::Piece::_strptime", XS_Time__Piece__strptime, "$$"},
    {"Time::Piece::_mini_mktime", XS_Time__Piece__mini_mktime, "$$$$$$"},
    {nullptr, nullptr, nullptr},
};

extern "C" VK_EXPORT void boot_Time__Piece(CV* cv) {
    dXSARGS;
    Vesk_xs_version_bootcheck(ax, items, XS_VERSION);
    Vesk_xs_register(S_functions, "Piece.c");
    Vesk_xs_boot_epilog(ax);
}
