/* The value-facing calls: formatting into real values, messages as
 * values, compiled search values. */
#include <cmath>
#include <random>
#include "fmt_fixture.h"

using namespace fmt_test;

// Element 0 of the array is the format and the rest are its arguments, and the count covers both.
// A format with one argument is therefore passed with a count of 2.
extern "C" SV* Vesk_do_sprintf(SV* sv, I32 count, SV** args);

namespace {

// Tests here format through real values. SetUp points VK_fmt_value_ops at the value operations
// after the base has run, so the choice made here is the one that stands. TearDown frees
// temporaries before the base teardown, which is what releases the mortals these tests create and
// don't decrement themselves.
class ValueFmt : public FmtEnv {
protected:
    void SetUp() override {
        FmtEnv::SetUp();
        VK_fmt_value_ops = &VK_sv_fmt_argops;
    }
    void TearDown() override {
        FREETMPS;
        FmtEnv::TearDown();
    }
    // Builds the string from the reported length, not from the first NUL, so a wrong length or an
    // embedded NUL shows up in a comparison.
    static std::string str(SV* sv) {
        STRLEN len;
        const char* pv = SvPV_flags_const(sv, len, 0);
        return std::string(pv, len);
    }
};

TEST_F(ValueFmt, SetAndCatFormatIntoTheValue) {
    SV* sv = Vesk_newSViv(42);
    Vesk_sv_catpvf(sv, "-%s-%d", "x", 7);
    EXPECT_EQ(str(sv), "42-x-7");
    EXPECT_FALSE(SvIOK(sv));   /* the integer no longer describes the string */
    // 2.25 is exact in binary and lies halfway between 2.2 and 2.3; the tie goes to the even
    // digit, giving 2.2. Zero padding to width 5 makes it 002.2. The old text is replaced, not
    // appended to.
    Vesk_sv_setpvf(sv, "%05.1f|%-3s|", 2.25, "ab");
    EXPECT_EQ(str(sv), "002.2|ab |");
    // The most negative integer has no positive counterpart in IV, so a conversion that simply
    // negates it before taking digits would overflow.
    Vesk_sv_setpviv(sv, IV_MIN);
    EXPECT_EQ(str(sv), "-9223372036854775808");
    SvREFCNT_dec(sv);
}

TEST_F(ValueFmt, FormattingIntoANewEmptyValue) {
    SV* sv = Vesk_sv_newmortal();
    Vesk_sv_setpvf(sv, "%ld/%ld", 3L, 8L);
    EXPECT_EQ(str(sv), "3/8");
    SV* key = Vesk_newSVpvn("nokey", 5);
    SV* out = Vesk_newSV(0);
    // The %-p directive takes a value pointer from the C argument list and inserts that value's
    // text.
    Vesk_sv_setpvf(out, "key '%-p'", key);
    EXPECT_EQ(str(out), "key 'nokey'");
    SvREFCNT_dec(key);
    SvREFCNT_dec(out);
}

TEST_F(ValueFmt, ValueArrayModeReadsRealValues) {
    SV* out = Vesk_newSVpvn("", 0);
    // Each argument needs its own conversion: -3 fills five columns as -0003, sign included, and
    // the string 2.5 is read as a number and rounds to the even 2. The second holds one two-byte
    // character, and its UTF-8 flag must carry over to the whole result.
    SV* args[] = {Vesk_newSViv(-3), Vesk_newSVpvn("\xC4\x80", 2), Vesk_newSVpvn("2.5", 3)};
    SvUTF8_on(args[1]);
    Vesk_sv_vsetpvfn(out, "%05d|%s|%.0f|%vd", 15, nullptr, args, 3, nullptr);
    /* the last directive has no argument left: the missing one is the empty string */
    EXPECT_EQ(str(out), "-0003|\xC4\x80|2|");
    EXPECT_TRUE(SvUTF8(out));
    for (SV* a : args)
        SvREFCNT_dec(a);
    SvREFCNT_dec(out);
}

TEST_F(ValueFmt, PercentNSetsTheArgument) {
    SV* out = Vesk_newSVpvn("pre", 3);
    SV* n = Vesk_newSViv(0);
    SV* args[] = {n};
    Vesk_sv_vcatpvfn(out, "abcd%n", 6, nullptr, args, 1, nullptr);
    // The count covers only what this call has produced so far: 4 for abcd, not 7 with the
    // existing prefix.
    EXPECT_EQ(SvUV(n), 4u);
    SvREFCNT_dec(n);
    SvREFCNT_dec(out);
}

TEST_F(ValueFmt, ValueDirectiveInMessages) {
    SV* v = Vesk_newSVpvn("thing", 5);
    cop_.line = 0;
    SV* m = Vesk_mess("<%-p>", v);
    EXPECT_EQ(str(m), "<thing>.\n");
    // The message is a temporary, left to FREETMPS in TearDown; an explicit decrement here would
    // release it twice.
    EXPECT_TRUE(SvTEMP(m));
    EXPECT_STREQ(Vesk_form("%d-%-p", 1, v), "1-thing");
    SvREFCNT_dec(v);
}

TEST_F(ValueFmt, MessagesDuringGlobalDestructionShareOneValue) {
    VK_dirty = true;
    cop_.line = 0;
    SV* a = Vesk_mess("one");
    SV* b = Vesk_mess("two");
    // Both calls return the same value, so the second message overwrites the first. A caller can't
    // keep an earlier message by holding its pointer.
    EXPECT_EQ(a, b);
    EXPECT_EQ(a, VK_mess_sv);
    EXPECT_EQ(str(b), "two during global destruction.\n");
    // The count is set so high that ordinary decrements by callers can't bring it to zero and free
    // the shared value.
    EXPECT_GE(SvREFCNT(a), 1u << 30);
}

TEST_F(ValueFmt, CompiledValueSearchesWithItsTable) {
    SV* p = Vesk_newSVpvn("needle", 6);
    Vesk_fbm_compile(p, 0);
    EXPECT_TRUE(SvVALID(p));
    EXPECT_FALSE(SvTAIL(p));
    EXPECT_EQ(SvTYPE(p), SVt_PVGV);
    EXPECT_NE(Vesk_mg_find(p, VESK_MAGIC_bm), nullptr);
    EXPECT_EQ(BmUSEFUL(p), 100);
    // The previous field is an offset into the string and rare is the byte found there, so the two
    // must agree.
    const vesk_bm_fields f = Vesk_bm_fields(p);
    EXPECT_EQ(f.rare, (U8)SvPVX(p)[f.previous]);
    EXPECT_EQ((U8)SvPVX(p)[6 + 1 + 'e'], 0);   /* the table follows the NUL */
    // An entry is the distance from the byte's last occurrence to the end of the string. In
    // needle, n sits at index 0 of 6, giving 5, while e is the final byte, giving 0.
    EXPECT_EQ((U8)SvPVX(p)[6 + 1 + 'n'], 5);
    std::string hay = "haystack with a needle in it";
    U8* h = (U8*)hay.data();
    EXPECT_EQ(Vesk_fbm_instr(h, h + hay.size(), p, 0), (char*)h + hay.find("needle"));
    SvREFCNT_dec(p);
}

// Compiling with the tail flag appends a newline to the value itself. The match must then lie at
// the very end of the text or just before a final newline, so both inputs hit at offset 2.
TEST_F(ValueFmt, CompiledTailMatchesAtTheEnd) {
    SV* p = Vesk_newSVpvn("ab", 2);
    Vesk_fbm_compile(p, 1);
    EXPECT_TRUE(SvTAIL(p));
    EXPECT_EQ(str(p), "ab\n");
    std::string h1 = "xxab", h2 = "xxab\n";
    EXPECT_EQ(Vesk_fbm_instr((U8*)h1.data(), (U8*)h1.data() + 4, p, 0), h1.data() + 2);
    EXPECT_EQ(Vesk_fbm_instr((U8*)h2.data(), (U8*)h2.data() + 5, p, 0), h2.data() + 2);
    SvREFCNT_dec(p);
}

// With no last byte to build a table around, compilation must return without upgrading the value
// or attaching magic.
TEST_F(ValueFmt, CompilingAnEmptyStringLeavesItPlain) {
    SV* p = Vesk_newSVpvn("", 0);
    Vesk_fbm_compile(p, 0);
    EXPECT_FALSE(SvVALID(p));
    EXPECT_FALSE(SvMAGICAL(p));
    EXPECT_LT(SvTYPE(p), SVt_PVGV);
    SvREFCNT_dec(p);
}

}  // namespace

namespace {

// Unlike ValueFmt, this fixture leaves VK_fmt_value_ops as the base set it. It still frees
// temporaries before the base teardown.
class ValueMessages : public FmtEnv {
protected:
    void TearDown() override {
        FREETMPS;
        FmtEnv::TearDown();
    }
};

TEST_F(ValueMessages, QueuedCompilationErrorsGoInFront) {
    cop_.line = 0;
    VK_errors = Vesk_newSVpvn("first error\n", 12);
    EXPECT_EQ(catching([] { Vesk_croak("second"); }), 3);
    EXPECT_EQ(last_error(), "first error\nsecond.\n");
    // The queue is emptied but the value stays allocated, which lets the test refill it below.
    EXPECT_EQ(SvCUR(VK_errors), 0u);
    /* a fatal warning is not queued behind them */
    Vesk_sv_setpvn(VK_errors, "queued\n", 7);
    VK_warnhook = VK_warnhook_fatal;
    catching([] { Vesk_warner(12, "warned"); });
    EXPECT_EQ(last_error(), "warned.\n");
    // The test created this value, so it drops it and clears the global, leaving no dangling
    // pointer for teardown or a later test.
    SvREFCNT_dec(VK_errors);
    VK_errors = nullptr;
}

TEST_F(ValueMessages, WriteToStderrWritesTheValue) {
    SV* m = Vesk_newSVpvn("to stderr\n", 10);
    std::string err = stderr_of([&] { Vesk_write_to_stderr(m); });
    EXPECT_EQ(err, "to stderr\n");
    /* once the layer system is up the message goes through its handle,
     * flushed at once */
    ASSERT_NE(Vesk_VeskIO_stderr(), nullptr);
    err = stderr_of([&] { Vesk_write_to_stderr(m); Vesk_warn("%s", "warned"); });
    EXPECT_EQ(err, "to stderr\nwarned.\n");
    SvREFCNT_dec(m);
}

}  // namespace

namespace {

/* Index a string the way `study` does. */
struct Studied {
    // One slot per byte value, holding the position of its first occurrence, or -1 if the byte is
    // absent.
    std::vector<I32> first = std::vector<I32>(256, -1);
    // Holds the distance to the next occurrence of the same byte, not its position; 0 ends the
    // chain. For abXabYab, a starts at 0 and its entries at 0, 3 and 6 are 3, 3 and 0.
    std::vector<I32> next;
    explicit Studied(const std::string& s) : next(s.size() + 1, 0) {
        // Going backwards means first[c] already holds the nearest later occurrence when position
        // i is linked, and ends up holding the earliest one.
        for (I32 i = (I32)s.size() - 1; i >= 0; --i) {
            const U8 c = (U8)s[i];
            if (first[c] >= 0)
                next[i] = first[c] - i;
            first[c] = i;
        }
        // The globals borrow this object's storage, so it must stay alive during the search, and
        // only one index can be in force at a time.
        VK_screamfirst = first.data();
        VK_screamnext = next.data();
    }
    ~Studied() {
        VK_screamfirst = nullptr;
        VK_screamnext = nullptr;
    }
};

class Scream : public FmtEnv {};

TEST_F(Scream, StudiedSearchAgreesWithNaiveSearch) {
    std::mt19937 rng(5);
    for (int round = 0; round < 300; ++round) {
        std::string hay(1 + rng() % 80, 'a'), needle(1 + rng() % 5, 'a');
        // Three letters make repeats and near misses frequent, and the needle may be longer than
        // the text, so failed searches are covered too.
        for (char& c : hay) c = (char)('a' + rng() % 3);
        for (char& c : needle) c = (char)('a' + rng() % 3);
        SV* big = Vesk_newSVpvn(hay.data(), hay.size());
        SV* p = Vesk_newSVpvn(needle.data(), needle.size());
        Vesk_fbm_compile(p, 0);
        Studied st(hay);
        I32 pos = -1;
        char* hit = Vesk_screaminstr(big, p, 0, 0, &pos, 0);
        const size_t want = hay.find(needle);
        EXPECT_EQ(hit ? (size_t)(hit - SvPVX(big)) : std::string::npos, want) << needle << " in " << hay;
        // The search keeps its place in pos, so it goes back to -1 before the second search, whose
        // final argument of 1 asks for the last match, as rfind does.
        pos = -1;
        hit = Vesk_screaminstr(big, p, 0, 0, &pos, 1);
        const size_t want_last = hay.rfind(needle);
        EXPECT_EQ(hit ? (size_t)(hit - SvPVX(big)) : std::string::npos, want_last) << needle << " in " << hay;
        SvREFCNT_dec(big);
        SvREFCNT_dec(p);
    }
}

TEST_F(Scream, PositionResumesAfterTheLastMatch) {
    const std::string hay = "abXabYab";
    SV* big = Vesk_newSVpvn(hay.data(), hay.size());
    SV* p = Vesk_newSVpvn("ab", 2);
    Vesk_fbm_compile(p, 0);
    Studied st(hay);
    I32 pos = -1;
    std::vector<long> hits;
    // pos is deliberately not reset between calls: each call continues after the previous hit, and
    // null ends the loop.
    while (char* hit = Vesk_screaminstr(big, p, 0, 0, &pos, 0))
        hits.push_back(hit - SvPVX(big));
    EXPECT_EQ(hits, (std::vector<long>{0, 3, 6}));
    SvREFCNT_dec(big);
    SvREFCNT_dec(p);
}


/* sprintf's plain way against the general engine and against glibc: the
 * same text, length, buffer size and flags in the target, and the same
 * forms cached in the arguments, over generated formats and values. */
struct Kind {
    U32 flags;
    std::string pv;
    IV iv;
    NV nv;
};

/* What a value shows: its type and flags, its string when it has one. */
Kind kind(SV* sv) {
    // Fields the flags don't announce stay empty or zero, so a slot with no valid content is never
    // read.
    Kind k{SvFLAGS(sv), "", 0, 0};
    if (SvPOK(sv))
        k.pv.assign(SvPVX(sv), SvCUR(sv));
    if (SvIOK(sv))
        k.iv = SvIVX(sv);
    if (SvNOK(sv))
        k.nv = SvNVX(sv);
    return k;
}

// The result depends only on the generator's state, so two generators with the same seed yield
// separate but equal values.
SV* make_value(std::mt19937_64& rng) {
    switch (rng() % 6) {
    case 0: return Vesk_newSViv((IV)(rng() % 2001) - 1000);
    case 1: return Vesk_newSViv((IV)rng());
    case 2: return Vesk_newSVnv(std::ldexp((double)((I64)(rng() % 2000001) - 1000000), (int)(rng() % 40) - 30));
    case 3: {
        // Covers signed zero, halfway cases such as 0.5 and 2.5, large magnitudes, infinity and
        // NaN.
        const double specials[] = {0.0, -0.0, 0.5, 2.5, -2.675, 1e15, 1e16, 1e21, 1e300, HUGE_VAL, NAN};
        return Vesk_newSVnv(specials[rng() % (sizeof specials / sizeof *specials)]);
    }
    case 4: {
        const char* words[] = {"", "a", "word", "with space", "0123456789abcdefghij"};
        const char* w = words[rng() % 5];
        return Vesk_newSVpvn(w, strlen(w));
    }
    default: {
        /* an integer already read as a string */
        SV* sv = Vesk_newSViv((IV)(rng() % 100000));
        STRLEN len;
        (void)SvPV(sv, len);
        return sv;
    }
    }
}

std::string directive(std::mt19937_64& rng, char conv) {
    std::string d = "%";
    const char* flags = "-0+ ";
    if (rng() % 3 == 0) {
        d += std::to_string(rng() % 12 + 1);   /* a leading width takes no flags */
    } else {
        for (const char* f = flags; *f; ++f)
            if (rng() % 4 == 0)
                d += *f;
        // A width of 0 here reads as one more zero flag, not as a width.
        if (rng() % 2)
            d += std::to_string(rng() % 12);
    }
    if (rng() % 2) {
        // One time in four no digits follow, which tests a bare dot as the precision.
        d += '.';
        if (rng() % 4)
            d += std::to_string(rng() % 12);
    }
    return d + conv;
}

TEST_F(ValueFmt, PlainFormatsLeaveWhatTheGeneralEngineLeaves) {
    std::mt19937_64 rng(4242);
    const char convs[] = "diuxXosfF%";
    const char* literals[] = {"", ":", "ab", " = ", "literal text longer than sixteen"};
    for (int n = 0; n < 3000; ++n) {
        std::string pat;
        const int pieces = 1 + (int)(rng() % 4);
        for (int i = 0; i < pieces; ++i) {
            pat += literals[rng() % 5];
            pat += directive(rng, convs[rng() % (sizeof convs - 1)]);
        }
        pat += literals[rng() % 5];
        // Both lists share the format value, so it is released once after the loop, while the
        // arguments are released in pairs.
        std::vector<SV*> ours{Vesk_newSVpvn(pat.data(), pat.size())};
        std::vector<SV*> theirs{ours[0]};
        for (int i = 0; i < pieces; ++i) {
            const U64 seed = rng();
            // Formatting can cache converted forms in its arguments, so each engine needs its own
            // copy; sharing them would hide a difference in what is cached.
            std::mt19937_64 a(seed), b(seed);
            ours.push_back(make_value(a));
            theirs.push_back(make_value(b));
        }
        /* targets with room for the text, or with too little */
        const STRLEN room = rng() % 2 ? 600 : 8 + rng() % 24;
        // Equal starting room makes the final buffer sizes comparable, and the old text shows
        // whether the target is really replaced.
        SV* fast = Vesk_newSV(room);
        SV* general = Vesk_newSV(room);
        Vesk_sv_setpvn(fast, "old", 3);
        Vesk_sv_setpvn(general, "old", 3);
        Vesk_do_sprintf(fast, (I32)ours.size(), ours.data());
        Vesk_sv_vsetpvfn(general, pat.data(), pat.size(), nullptr, theirs.data() + 1,
                         (I32)theirs.size() - 1, nullptr);
        ASSERT_EQ(std::string(SvPVX(fast), SvCUR(fast)), std::string(SvPVX(general), SvCUR(general)))
            << "pattern " << pat;
        EXPECT_EQ(SvLEN(fast), SvLEN(general)) << "pattern " << pat;
        EXPECT_EQ(SvFLAGS(fast), SvFLAGS(general)) << "pattern " << pat;
        EXPECT_EQ(SvPVX(fast)[SvCUR(fast)], '\0');
        for (size_t i = 1; i < ours.size(); ++i) {
            const Kind x = kind(ours[i]), y = kind(theirs[i]);
            EXPECT_EQ(x.flags, y.flags) << "argument " << i << " of " << pat;
            EXPECT_EQ(x.pv, y.pv) << "argument " << i << " of " << pat;
            EXPECT_EQ(x.iv, y.iv) << "argument " << i << " of " << pat;
            SvREFCNT_dec(ours[i]);
            SvREFCNT_dec(theirs[i]);
        }
        SvREFCNT_dec(ours[0]);
        SvREFCNT_dec(fast);
        SvREFCNT_dec(general);
        // Stops at the first failing round, after its values are freed, so one bad pattern doesn't
        // flood the log.
        if (HasFailure())
            break;
    }
}

/* Integers and strings through the plain way agree with glibc's snprintf
 * for the flags C defines for each conversion. */
TEST_F(ValueFmt, PlainDirectivesMatchSnprintf) {
    std::mt19937_64 rng(77);
    for (int n = 0; n < 4000; ++n) {
        const char convs[] = "dxXos";
        const char conv = convs[rng() % 5];
        std::string pat = "%";
        const char* flags = conv == 'd' ? "-+ 0" : conv == 's' ? "-" : "-0";
        for (const char* f = flags; *f; ++f)
            if (rng() % 3 == 0)
                pat += *f;
        if (rng() % 2)
            pat += std::to_string(rng() % 20 + 1);
        if (rng() % 2)
            pat += "." + std::to_string(rng() % 15);
        pat += conv;
        // Ample: width is at most 20, and the longest number, a 64-bit octal, has 22 digits.
        char want[256];
        SV* arg;
        if (conv == 's') {
            const char* words[] = {"", "x", "hello", "a longer word"};
            const char* w = words[rng() % 4];
            snprintf(want, sizeof want, pat.c_str(), w);
            arg = Vesk_newSVpvn(w, strlen(w));
        } else {
            // The random shift varies the magnitude from full 64-bit values down to 0 or -1, so
            // short numbers turn up as well as long ones.
            const long v = (long)rng() >> (rng() % 64);
            // C needs the l modifier for a long, so %-5.3d becomes %-5.3ld for snprintf only; the
            // tested call gets the pattern without it.
            const std::string cpat = pat.substr(0, pat.size() - 1) + 'l' + conv;
            snprintf(want, sizeof want, cpat.c_str(), v);
            arg = Vesk_newSViv((IV)v);
        }
        SV* args[] = {Vesk_newSVpvn(pat.data(), pat.size()), arg};
        SV* out = Vesk_newSV(300);
        Vesk_sv_setpvn(out, "", 0);
        Vesk_do_sprintf(out, 2, args);
        EXPECT_EQ(std::string(SvPVX(out), SvCUR(out)), std::string(want)) << "pattern " << pat;
        SvREFCNT_dec(args[0]);
        SvREFCNT_dec(args[1]);
        SvREFCNT_dec(out);
        if (HasFailure())
            break;
    }
}

}  // namespace
