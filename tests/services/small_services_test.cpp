/* The small services extensions call: calendar normalisation against
 * glibc's timegm, strftime into a new buffer against strftime, bounded
 * copies and formatting, the current directory, the environment, and the
 * accessors of the interpreter's tables. */
#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <random>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/interp_fixture.h"

namespace {

/* ---- Calendar normalisation ------------------------------------------ */

struct tm fields(int year, int mon, int mday, int hour, int min, int sec) {
    // Takes the year as written, while the month counts from 0 and may, like the other fields, be
    // out of range.
    struct tm t = {};
    t.tm_year = year - 1900;
    t.tm_mon = mon;
    t.tm_mday = mday;
    t.tm_hour = hour;
    t.tm_min = min;
    t.tm_sec = sec;
    t.tm_yday = -1;  /* no day of the year given */
    t.tm_wday = -1;  /* no weekday given: it is computed */
    return t;
}

std::string show(const struct tm& t) {
    char buf[96];
    // Includes the computed yday and wday, so that comparing two strings also compares those; the
    // daylight flag is left out.
    snprintf(buf, sizeof buf, "%d-%02d-%02d %02d:%02d:%02d yday %d wday %d", t.tm_year + 1900,
             t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, t.tm_yday, t.tm_wday);
    return buf;
}

/* What glibc makes of the same fields: the time they denote in UTC. */
std::string by_timegm(struct tm t) {
    // timegm ignores the given weekday and day of the year, and gmtime_r fills in both, so the -1
    // that fields() sets does not matter here.
    const time_t secs = timegm(&t);
    struct tm out;
    gmtime_r(&secs, &out);
    return show(out);
}

std::string by_mini_mktime(struct tm t) {
    // t is a by-value copy, so the caller's fields stay as they were for the second computation.
    Vesk_mini_mktime(&t);
    return show(t);
}

TEST(MiniMktime, NormalisesLikeTimegm) {
    // Each row crosses one boundary or more. For example, -1441 minutes from 1 January 1970 is one
    // day and one minute back, 1969-12-30 23:59, and month -25 of 2012 is December 2009.
    const struct { const char* what; struct tm t; } cases[] = {
        {"plain date", fields(2011, 5, 15, 12, 30, 45)},
        {"31 January, day 32", fields(2011, 0, 32, 0, 0, 0)},
        {"leap day of 2000", fields(2000, 1, 29, 0, 0, 0)},
        {"29 February 1900 is 1 March", fields(1900, 1, 29, 0, 0, 0)},
        {"29 February 2100 is 1 March", fields(2100, 1, 29, 0, 0, 0)},
        {"day 366 of a leap year", fields(2004, 0, 366, 0, 0, 0)},
        {"one second before midnight", fields(2012, 2, 1, 0, 0, -1)},
        {"day 0: last of the month before", fields(2012, 2, 0, 0, 0, 0)},
        {"day -1 of March in a leap year", fields(2012, 2, -1, 10, 0, 0)},
        {"month -1: December before", fields(2012, -1, 10, 0, 0, 0)},
        {"month 14: March after", fields(2012, 14, 1, 0, 0, 0)},
        {"month -25", fields(2012, -25, 31, 0, 0, 0)},
        {"hours past a week", fields(1999, 11, 31, 200, 0, 0)},
        {"negative minutes", fields(1970, 0, 1, 0, -1441, 0)},
        {"seconds of many years", fields(1970, 0, 1, 0, 0, INT_MAX)},
        {"negative seconds of many years", fields(2038, 0, 19, 3, 14, INT_MIN + 1)},
        {"400-year boundary", fields(2000, 11, 31, 23, 59, 61)},
        {"last day of 1600", fields(1600, 11, 31, 0, 0, 0)},
    };
    for (const auto& c : cases)
        EXPECT_EQ(by_mini_mktime(c.t), by_timegm(c.t)) << c.what;
}

TEST(MiniMktime, AgreesWithTimegmOnRandomOutOfRangeFields) {
    std::mt19937 gen(3124);
    for (int n = 0; n < 100000; n++) {
        // Years run from 1601 to 9600; the other fields go far out of range on both sides, so
        // carries and borrows pass through several fields at once.
        struct tm t = fields(1601 + (int)(gen() % 8000), (int)(gen() % 400) - 200,
                             (int)(gen() % 2000) - 1000, (int)(gen() % 400) - 200,
                             (int)(gen() % 40000) - 20000, (int)(gen() % 4000000) - 2000000);
        if (t.tm_sec == 60)
            continue;  /* a leap second stays: timegm rolls it over */
        ASSERT_EQ(by_mini_mktime(t), by_timegm(t)) << "from " << show(t);
    }
}

TEST(MiniMktime, KeepsALeapSecondAndAGivenWeekday) {
    struct tm t = fields(2016, 11, 31, 23, 59, 60);
    Vesk_mini_mktime(&t);
    // Second 60 is kept and not carried into the next year. 2016 is a leap year, so the yday of
    // its last day is 365.
    EXPECT_EQ(show(t), "2016-12-31 23:59:60 yday 365 wday 6");
    t = fields(2016, 11, 31, 0, 0, 0);
    t.tm_wday = 2;  /* wrong, but in range: left as it is */
    Vesk_mini_mktime(&t);
    EXPECT_EQ(t.tm_wday, 2);
    // 7 lies outside 0 to 6, so it counts as not given and the true weekday, 6, is computed.
    t.tm_wday = 7;
    Vesk_mini_mktime(&t);
    EXPECT_EQ(t.tm_wday, 6);
}

TEST(MiniMktime, ADayOfTheYearDecidesWhenMonthAndDayAreNotGiven) {
    // Month 0 with day 0 is what marks them as not given, so tm_yday is used. It counts from 0:
    // January and 28 days of February make 59, so yday 59 is 29 February in 2012 and 1 March in
    // 2011.
    struct tm t = fields(2012, 0, 0, 0, 0, 0);
    t.tm_yday = 59;
    Vesk_mini_mktime(&t);
    EXPECT_EQ(show(t), "2012-02-29 00:00:00 yday 59 wday 3");
    t = fields(2011, 0, 0, 0, 0, 0);
    t.tm_yday = 59;
    Vesk_mini_mktime(&t);
    EXPECT_EQ(show(t), "2011-03-01 00:00:00 yday 59 wday 2");
    /* with a day given, the day of the year is only an output */
    t = fields(2011, 0, 5, 0, 0, 0);
    t.tm_yday = 200;
    Vesk_mini_mktime(&t);
    EXPECT_EQ(show(t), "2011-01-05 00:00:00 yday 4 wday 3");
}

/* ---- strftime into a new buffer ------------------------------------- */

/* Runs the test body with TZ set, and puts the zone back afterwards. */
class Zone {
public:
    explicit Zone(const char* tz) {
        // The old value is copied into old_, because the string getenv returns may change once
        // setenv is called.
        const char* old = getenv("TZ");
        had_ = old != nullptr;
        if (had_)
            old_ = old;
        setenv("TZ", tz, 1);
        // The C library reads TZ again on tzset; the destructor calls it too, after putting the
        // variable back.
        tzset();
    }
    ~Zone() {
        // A variable that was not set is removed again instead of being left empty.
        if (had_)
            setenv("TZ", old_.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
private:
    bool had_ = false;
    std::string old_;
};

std::string formatted(const char* fmt, const struct tm& t) {
    // The service takes the fields one by one, seconds first, and returns a buffer that the caller
    // owns: it is copied and then released with Safefree. Null becomes "<null>", to differ from an
    // empty result.
    char* s = Vesk_my_strftime(fmt, t.tm_sec, t.tm_min, t.tm_hour, t.tm_mday, t.tm_mon, t.tm_year,
                               t.tm_wday, t.tm_yday, t.tm_isdst);
    if (!s)
        return "<null>";
    std::string out = s;
    Safefree(s);
    return out;
}

std::string by_strftime(const char* fmt, struct tm t) {
    const time_t secs = timegm(&t);
    struct tm out;
    gmtime_r(&secs, &out);
    std::string buf(4096, '\0');
    // strftime returns the number of bytes written, which cuts the buffer down to the text.
    buf.resize(strftime(buf.data(), buf.size(), fmt, &out));
    return buf;
}

TEST(MyStrftime, FormatsTheNormalisedFieldsLikeStrftime) {
    // The reference goes through gmtime_r, so the local zone must be UTC for conversions such as
    // %z to agree.
    Zone utc("UTC");
    std::string long_fmt;
    for (int i = 0; i < 12; i++)
        long_fmt += "%Y-%m-%d %H:%M:%S|";
    const char* formats[] = {"%Y-%m-%d %H:%M:%S", "%a %A %b %B %e %j %U %W %u %w %C %y",
                             "%%literal%%", "%z", "x", long_fmt.c_str()};
    const struct tm dates[] = {fields(2011, 0, 32, 25, 61, 61), fields(2000, 1, 29, 0, 0, 0),
                               fields(1969, 11, 31, 23, 59, 59), fields(2012, 14, -3, -5, 0, 0)};
    for (const char* fmt : formats)
        for (const struct tm& d : dates)
            EXPECT_EQ(formatted(fmt, d), by_strftime(fmt, d)) << fmt << " on " << show(d);
    // One repeat gives 20 bytes, such as "2011-02-02 02:02:01|", so twelve give 240.
    EXPECT_EQ(formatted(long_fmt.c_str(), dates[0]).size(), 12 * 20u) << "longer than 63 bytes";
    // strftime returns 0 both for an empty result and for a buffer that is too small, so the empty
    // format has to be told apart from a failure.
    EXPECT_EQ(formatted("", dates[0]), "") << "an empty format gives an empty string";
}

TEST(MyStrftime, TheZoneFollowsTheDateInTheLocalZone) {
    Zone eastern("EST5EDT");
    struct tm winter = fields(2011, 0, 15, 12, 0, 0);
    struct tm summer = fields(2011, 6, 15, 12, 0, 0);
    // The daylight flag is passed on with the fields, and it selects between the two names and
    // offsets of the zone.
    winter.tm_isdst = 0;
    summer.tm_isdst = 1;
    EXPECT_EQ(formatted("%Z %z", winter), "EST -0500");
    EXPECT_EQ(formatted("%Z %z", summer), "EDT -0400");
    /* an unknown daylight flag still names the zone; the offset needs the flag */
    summer.tm_isdst = -1;
    EXPECT_EQ(formatted("%Z", summer), "EDT");
}

TEST(MyStrftime, GivesUpPastAHundredTimesTheFormatsLength) {
    Zone utc("UTC");
    const struct tm day = fields(2011, 0, 1, 0, 0, 0);
    /* 500 bytes from a 5-byte format fit in the last buffer tried */
    EXPECT_EQ(formatted("%500Y", day), by_strftime("%500Y", day));
    EXPECT_EQ(formatted("%500Y", day).size(), 500u);
    // A hundred times this 6-byte format is 600 bytes, far below the 9999 needed, so the result is
    // null and not a cut-off text.
    EXPECT_EQ(formatted("%9999Y", day), "<null>");
}

/* ---- Bounded copies and formatting ---------------------------------- */

TEST(BoundedStrings, CopyAndAppendTruncateAndReportTheFullLength) {
    const struct { size_t size; const char* copied; } copies[] = {
        {0, "untouched"}, {1, ""}, {4, "abc"}, {6, "abcde"}, {7, "abcdef"}, {100, "abcdef"},
    };
    for (const auto& c : copies) {
        char buf[16] = "untouched";
        // The result is the length of the source whatever the size, so a result of at least the
        // size tells the caller that the text was cut.
        EXPECT_EQ(Vesk_my_strlcpy(buf, "abcdef", c.size), 6u) << c.size;
        // A size of 4 holds three characters and the terminator; 7 is the first that holds all
        // six. Size 0 writes nothing, not even a terminator.
        EXPECT_STREQ(buf, c.copied) << "strlcpy size " << c.size;
    }
    const struct { size_t size; const char* result; size_t full; } appends[] = {
        {0, "ab", 5}, {2, "ab", 5}, {3, "ab", 5}, {4, "abc", 5}, {5, "abcd", 5}, {6, "abcde", 5},
        {16, "abcde", 5},
    };
    for (const auto& a : appends) {
        char buf[16] = "ab";
        // The size is that of the whole buffer, not of the room left: at 3 "ab" and its terminator
        // fill it, at 4 one character is added. The result is 2 + 3 = 5 in each row, even when the
        // size is smaller than the text already there.
        EXPECT_EQ(Vesk_my_strlcat(buf, "cde", a.size), a.full) << a.size;
        EXPECT_STREQ(buf, a.result) << "strlcat size " << a.size;
    }
}

/* ---- Directories, descriptors, the environment ---------------------- */

class Services : public skel_test::Interp {};

TEST_F(Services, BoundedFormattingDiesRatherThanTruncate) {
    char buf[8];
    EXPECT_EQ(Vesk_my_snprintf(buf, sizeof buf, "%d-%s", 12, "ab"), 5);
    EXPECT_STREQ(buf, "12-ab");
    EXPECT_EQ(Vesk_my_snprintf(nullptr, 0, "%s", "measured"), 8) << "size 0 only measures";
    // Eight characters need nine bytes with the terminator, so this dies in an 8-byte buffer;
    // catching() turns the exit into a return value.
    EXPECT_EQ(skel_test::catching([&] { Vesk_my_snprintf(buf, sizeof buf, "%s", "12345678"); }),
              JMPENV_CAUGHT);
    // rfind with position 0 can match only at the start, so this tests for a prefix.
    EXPECT_EQ(skel_test::last_error().rfind("panic: my_snprintf buffer overflow", 0), 0u);
    va_list none;
    // Vesk_my_vsnprintf takes a va_list, which only a function with variable arguments can make,
    // hence the wrapper.
    auto vformat = [&](size_t size, const char* fmt, ...) {
        va_start(none, fmt);
        const int n = Vesk_my_vsnprintf(buf, size, fmt, none);
        va_end(none);
        return n;
    };
    // Seven characters and the terminator fill the buffer exactly, which is still allowed.
    EXPECT_EQ(vformat(sizeof buf, "%s", "1234567"), 7);
    EXPECT_EQ(skel_test::catching([&] { vformat(4, "%s", "1234"); }), JMPENV_CAUGHT);
    EXPECT_EQ(skel_test::last_error().rfind("panic: my_vsnprintf buffer overflow", 0), 0u);
}

TEST_F(Services, CurrentDirectoryOrUndef) {
    // The test changes the directory of the whole process, so the old path is kept to go back to.
    char* const home = getcwd(nullptr, 0);
    char dir[] = "/tmp/vesk-cwd-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    ASSERT_EQ(chdir(dir), 0);
    // /tmp may be a symbolic link, so the expected name is the resolved path.
    char* const real = realpath(dir, nullptr);
    SV* sv = Vesk_newSV(0);
    EXPECT_EQ(Vesk_getcwd_sv(sv), 1);
    EXPECT_STREQ(SvPV_nolen(sv), real);
    EXPECT_FALSE(Vesk_sv_tainted(sv));
    /* a directory removed under the process has no name */
    ASSERT_EQ(rmdir(dir), 0);
    // The failure is seen in two ways: the result is 0 and the scalar, which held the old path, is
    // now undefined.
    EXPECT_EQ(Vesk_getcwd_sv(sv), 0);
    EXPECT_FALSE(SvOK(sv));
    // The process must stand in an existing directory again before the taint case, which expects
    // success.
    ASSERT_EQ(chdir(home), 0);
    VK_tainting = true;
    EXPECT_EQ(Vesk_getcwd_sv(sv), 1);
    EXPECT_TRUE(Vesk_sv_tainted(sv)) << "under taint checks the directory is tainted";
    VK_tainting = false;
    SvREFCNT_dec(sv);
    // realpath and getcwd with a null buffer allocate with malloc, so these strings go to free and
    // not to the interpreter's allocator.
    free(real);
    free(home);
}

TEST_F(Services, DescriptorsOfDirectoriesAndSocketPairs) {
    DIR* d = opendir(".");
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(Vesk_my_dirfd(d), dirfd(d));
    closedir(d);
    EXPECT_EQ(Vesk_my_dirfd(nullptr), -1);
    int fd[2];
    ASSERT_EQ(Vesk_my_socketpair(AF_UNIX, SOCK_STREAM, 0, fd), 0);
    // The two ends are connected: bytes written to fd[0] are read from fd[1].
    ASSERT_EQ(write(fd[0], "hi", 2), 2);
    char got[2];
    ASSERT_EQ(read(fd[1], got, 2), 2);
    EXPECT_EQ(std::string(got, 2), "hi");
    close(fd[0]);
    close(fd[1]);
}

TEST_F(Services, EnvironmentLengthOnlyForAVariableThatExists) {
    /* the interpreter's own setter: the environment it frees at teardown
     * must be the one it made */
    Vesk_my_setenv("VESK_TEST_LEN", "four");
    // 99 is a marker: a variable that exists replaces it with its length, and one that does not
    // leaves it alone.
    STRLEN len = 99;
    EXPECT_STREQ(Vesk_getenv_len("VESK_TEST_LEN", &len), "four");
    EXPECT_EQ(len, 4u);
    len = 99;
    EXPECT_EQ(Vesk_getenv_len("VESK_TEST_NOT_SET_ANYWHERE", &len), nullptr);
    EXPECT_EQ(len, 99u);
    // A null value removes the variable, so later tests do not see it.
    Vesk_my_setenv("VESK_TEST_LEN", nullptr);
}

TEST_F(Services, ClearingTheEnvironmentLeavesNoVariable) {
    /* In a child: the test process keeps its environment. */
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Makes the present array count as the one the process started with, so the next setenv
        // call has to move to a private copy.
        VK_origenviron = environ;
        Vesk_my_setenv("VESK_PRIVATE", "1");  /* the environment is now a private copy */
        // The child gathers its results in ok and reports them through its exit status, since test
        // failures recorded in the child would not reach the parent.
        bool ok = environ != VK_origenviron && getenv("VESK_PRIVATE");
        Vesk_my_clearenv();
        // The cleared environment is an array that holds just the closing null, not a null
        // pointer.
        ok = ok && environ[0] == nullptr && !getenv("PATH") && !getenv("VESK_PRIVATE");
        Vesk_my_setenv("AFTER", "yes");
        // The null in environ[1] shows that the new variable is the sole entry.
        ok = ok && getenv("AFTER") && strcmp(getenv("AFTER"), "yes") == 0 && !environ[1];
        /* the array the process started with is replaced, not freed */
        char** const start = VK_origenviron;
        environ = start;
        Vesk_my_clearenv();
        // start[0] is still set, so clearing did not write into the original array either.
        ok = ok && environ != start && environ[0] == nullptr && start[0] != nullptr;
        // _exit leaves the child without running exit handlers or flushing stdio buffers inherited
        // from the parent.
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

/* A library's own setenv replaces environ with an array of the C
 * library's; the interpreter then neither changes that array in place nor
 * frees strings in it, and its own copy is freed only while in use. */
TEST_F(Services, EnvironmentReplacedByTheCLibraryIsLeftToIt) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        /* This child starts as a process does: with an environment that is
         * neither the interpreter's nor the C library's. */
        static char path[] = "PATH=/bin";
        // Static storage, because environ points to this array while the child goes on calling
        // setenv functions.
        static char* fresh[] = {path, nullptr};
        environ = VK_origenviron = fresh;
        VK_own_environ = nullptr;
        Vesk_my_setenv("VESK_MINE", "1");
        // The first change copies the starting array and makes the copy current; environ equal to
        // VK_own_environ is how the test sees that the interpreter's copy is in use.
        bool ok = environ == VK_own_environ;
        setenv("VESK_LIBC", "2", 1);
        // The array in use is not one the C library made, so its setenv allocates a new array and
        // points environ there.
        ok = ok && environ != VK_own_environ;
        Vesk_my_setenv("VESK_AFTER", "3");
        // The interpreter's next change makes a copy again, and that copy carries over both the
        // variable set before and the C library's.
        ok = ok && environ == VK_own_environ && getenv("VESK_MINE") && getenv("VESK_LIBC") &&
             getenv("VESK_AFTER") && strcmp(getenv("VESK_LIBC"), "2") == 0;
        Vesk_free_own_environ();
        // Freeing the copy while it is in use puts the starting array back, so variables set since
        // then are gone.
        ok = ok && environ == VK_origenviron && !VK_own_environ && !getenv("VESK_AFTER");
        /* After a library's setenv the copy is not the interpreter's to free. */
        Vesk_my_setenv("VESK_AGAIN", "4");
        setenv("VESK_LIBC2", "5", 1);
        char** const libc_array = environ;
        Vesk_free_own_environ();
        // Here environ is the C library's array, so the call must leave it in place. VESK_AGAIN
        // stays readable, since that array still refers to its string.
        ok = ok && environ == libc_array && getenv("VESK_AGAIN") && getenv("VESK_LIBC2");
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

/* ---- The interpreter's tables ---------------------------------------- */

TEST_F(Services, AccessorsHandOutTheInterpretersTables) {
    EXPECT_EQ(Vesk_get_context(), nullptr);
    Vesk_set_context(nullptr);
    // The pointers are compared, so the accessors must return the interpreter's own tables and not
    // copies.
    EXPECT_EQ(Vesk_get_op_names(), VK_op_name);
    EXPECT_EQ(Vesk_get_op_descs(), VK_op_desc);
    EXPECT_EQ(Vesk_get_opargs(), VK_opargs);
    EXPECT_EQ(Vesk_get_ppaddr(), VK_ppaddr);
    EXPECT_STREQ(Vesk_get_op_names()[OP_PRINT], "print");
    EXPECT_STREQ(Vesk_get_no_modify(), "Modification of a read-only value attempted");
}

TEST_F(Services, HookTablesByNumber) {
    // Number 11 lies inside the range but has no table, and -1 and 30 lie just outside it; all
    // three give null.
    const struct { int id; const MGVTBL* vtbl; } known[] = {
        {0, &VK_vtbl_sv},         {1, &VK_vtbl_env},        {2, &VK_vtbl_envelem},
        {3, &VK_vtbl_sig},        {4, &VK_vtbl_sigelem},    {5, &VK_vtbl_pack},
        {6, &VK_vtbl_packelem},   {7, &VK_vtbl_dbline},     {8, &VK_vtbl_isa},
        {9, &VK_vtbl_isaelem},    {10, &VK_vtbl_arylen},    {11, nullptr},
        {12, &VK_vtbl_mglob},     {14, &VK_vtbl_taint},     {15, &VK_vtbl_substr},
        {16, &VK_vtbl_vec},       {17, &VK_vtbl_pos},       {18, &VK_vtbl_bm},
        {19, &VK_vtbl_fm},        {20, &VK_vtbl_uvar},      {21, &VK_vtbl_defelem},
        {22, &VK_vtbl_regexp},    {23, &VK_vtbl_collxfrm},  {24, &VK_vtbl_amagic},
        {25, &VK_vtbl_amagicelem}, {26, &VK_vtbl_regdata},  {27, &VK_vtbl_regdatum},
        {28, &VK_vtbl_backref},   {29, &VK_vtbl_utf8},      {-1, nullptr},
        {30, nullptr},
    };
    for (const auto& k : known)
        EXPECT_EQ(Vesk_get_vtbl(k.id), k.vtbl) << k.id;
}

TEST_F(Services, PatternArgumentBehindAReferenceOrItself) {
    REGEXP* rx = Vesk_re_compile_pvn("a+", 2, 0);
    ASSERT_NE(rx, nullptr);
    // The test holds one count on each of the four values and gives each back at the end, the
    // outer references before what they refer to.
    SV* ref = Vesk_newRV((SV*)rx);
    EXPECT_EQ(Vesk_get_re_arg((SV*)rx), rx);
    EXPECT_EQ(Vesk_get_re_arg(ref), rx);
    SV* refref = Vesk_newRV(ref);
    EXPECT_EQ(Vesk_get_re_arg(refref), nullptr) << "only one reference is followed";
    SV* text = Vesk_newSVpvs("a+");
    EXPECT_EQ(Vesk_get_re_arg(text), nullptr);
    EXPECT_EQ(Vesk_get_re_arg(nullptr), nullptr);
    SvREFCNT_dec(refref);
    SvREFCNT_dec(ref);
    SvREFCNT_dec(text);
    SvREFCNT_dec((SV*)rx);
}

/* ---- The debugger's sub variable and stack listing ------------------ */

void S_nothing(CV*) {}

// Runs on an interpreter with a main package. VK_DBsub is cleared before and after each test, and
// VK_veskdb is saved, because tests set the debugger's flags directly.
class Debugger : public skel_test::Interp {
protected:
    void SetUp() override {
        Interp::SetUp();
        skel_test::set_up_main_package();
        VK_DBsub = nullptr;
        saved_veskdb_ = VK_veskdb;
    }
    void TearDown() override {
        // Put back before the interpreter is torn down, so teardown runs with the flags it would
        // otherwise have.
        VK_veskdb = saved_veskdb_;
        VK_DBsub = nullptr;
        Interp::TearDown();
    }
    U32 saved_veskdb_ = 0;
};

TEST_F(Debugger, DbSubNamesTheSubAndIsRestoredAtScopeExit) {
    CV* cv = Vesk_newXS("main::traced", S_nothing, __FILE__);
    // The scope is part of the test: Vesk_get_db_sub localises the debugger's scalar, and LEAVE
    // brings the old value back.
    ENTER;
    Vesk_get_db_sub(nullptr, cv);
    ASSERT_NE(VK_DBsub, nullptr);
    EXPECT_STREQ(SvPV_nolen(GvSV(VK_DBsub)), "main::traced");
    LEAVE;
    EXPECT_FALSE(SvOK(GvSV(VK_DBsub))) << "localised";

    ENTER;
    VK_veskdb = 0x40;  /* addresses only */
    Vesk_get_db_sub(nullptr, cv);
    EXPECT_TRUE(SvIOK(GvSV(VK_DBsub)));
    // In this mode the scalar holds the address of the sub as an integer instead of a name.
    EXPECT_EQ(SvIVX(GvSV(VK_DBsub)), (IV)(intptr_t)cv);
    LEAVE;
    VK_veskdb = 0;

    /* called through a glob that does not hold the sub: a reference */
    GV* other = Vesk_gv_fetchpv("main::other", GVFETCH_ADD, SVt_PVCV);
    // The function takes the address of an SV pointer, so the glob is first put in a variable of
    // that type.
    SV* slot = (SV*)other;
    ENTER;
    Vesk_get_db_sub(&slot, cv);
    EXPECT_STREQ(SvPV_nolen(GvSV(VK_DBsub)), "main::traced") << "its own glob still holds it";
    // With its own glob emptied, the name "main::traced" no longer leads to the sub, and neither
    // does the glob called through, so a reference is the one way left to call it.
    GvCV(CvGV(cv)) = nullptr;
    Vesk_get_db_sub(&slot, cv);
    ASSERT_TRUE(SvROK(GvSV(VK_DBsub)));
    EXPECT_EQ(SvRV(GvSV(VK_DBsub)), (SV*)cv);
    GvCV(other) = cv;
    Vesk_get_db_sub(&slot, cv);
    EXPECT_STREQ(SvPV_nolen(GvSV(VK_DBsub)), "main::traced") << "the glob called through holds it";
    // These direct assignments to the code slots adjust no reference count, so the borrowed slot
    // is emptied and the sub goes back to its own glob before teardown.
    GvCV(other) = nullptr;
    LEAVE;
    GvCV(CvGV(cv)) = cv;

    /* an anonymous sub has no name to call it by, with or without a slot */
    CvFLAGS(cv) |= CVf_ANON;
    ENTER;
    Vesk_get_db_sub(nullptr, cv);
    ASSERT_TRUE(SvROK(GvSV(VK_DBsub)));
    EXPECT_EQ(SvRV(GvSV(VK_DBsub)), (SV*)cv);
    LEAVE;
    CvFLAGS(cv) &= ~CVf_ANON;
}

/* What `f` writes to the standard error handle. */
template <class F> std::string stderr_of(F f) {
    char path[] = "/tmp/vesk-stderr-XXXXXX";
    const int fd = mkstemp(path);
    const int saved = dup(2);
    // Text still waiting in the handle goes to the real standard error first, so it does not count
    // as output of f.
    Vesk_VeskIO_flush(Vesk_VeskIO_stderr());
    dup2(fd, 2);
    f();
    Vesk_VeskIO_flush(Vesk_VeskIO_stderr());
    dup2(saved, 2);
    close(saved);
    // At most 64 bytes are read back, enough for the outputs compared here; longer output would
    // come back cut short.
    std::string out(64, '\0');
    // pread at offset 0 needs no rewind, though writing through descriptor 2 has moved the shared
    // offset.
    out.resize((size_t)pread(fd, out.data(), out.size(), 0));
    close(fd);
    unlink(path);
    return out;
}

TEST_F(Debugger, StackListingIsEmptyAndQuietInsideTheDebugger) {
    // A copy, so that its package can be changed without touching VK_compiling.
    COP cop = VK_compiling;
    COP* const saved = VK_curcop;
    VK_curcop = &cop;
    cop.stash = VK_defstash;
    EXPECT_EQ(stderr_of([] { EXPECT_EQ(Vesk_debstack(), 0); }), "    =>  ");
    VK_debstash = Vesk_gv_stashpv("DB", GVFETCH_ADD);
    // With the current statement in the debugger's own package, the listing and message functions
    // print nothing.
    cop.stash = VK_debstash;
    EXPECT_EQ(stderr_of([] { Vesk_debstack(); }), "");
    EXPECT_EQ(stderr_of([] {
                  Vesk_deb("%s", "nothing");
                  Vesk_deb_stack_all();
                  (void)Vesk_debstackptrs();
              }),
              "");
    // cop is a local variable, so VK_curcop must stop pointing to it before the test returns.
    VK_curcop = saved;
    VK_debstash = nullptr;
}

}  // namespace
