/* Version objects: the grammar check with its exact refusals, parsing
 * into parts, the three text forms, comparison and overflow. */
#include <string>
#include <vector>

#include "support/interp_fixture.h"

namespace {

// SvPV makes the text first if the value holds none, and the length comes with it, so the copy
// does not depend on a NUL.
std::string str(SV* sv) {
    STRLEN len;
    const char* p = SvPV(sv, len);
    return std::string(p, len);
}

// Runs each test with a current cop of its own that has all warnings on, and owns the values the
// test makes, so that a test that stops at a failed assertion still releases them.
class Versions : public skel_test::Interp {
protected:
    void SetUp() override {
        Interp::SetUp();
        /* objects are blessed into packages found from the main one */
        skel_test::set_up_main_package();
        saved_cop_ = VK_curcop;
        // A copy, so turning the warnings on leaves VK_compiling as it was. The overflow and
        // trailing-data tests depend on these warnings being printed.
        runcop_ = VK_compiling;
        runcop_.warnings = WARNINGS_ALL;
        VK_curcop = &runcop_;
    }
    void TearDown() override {
        // VK_curcop must stop pointing at runcop_ before the fixture, which holds it, is
        // destroyed. The values are released while the interpreter is still up.
        VK_curcop = saved_cop_;
        for (SV* sv : made_)
            SvREFCNT_dec(sv);
        Interp::TearDown();
    }
    // Takes over the caller's reference; the caller must not drop it as well.
    SV* keep(SV* sv) {
        made_.push_back(sv);
        return sv;
    }
    /* A version object parsed from `text` (lax, not dotted by default). */
    SV* parse(const char* text, bool qv = false) {
        // Registered before the parse, so the value is released even if the parse dies. A failure
        // is recorded with EXPECT because ASSERT cannot be used in a function that returns a
        // value.
        SV* rv = keep(Vesk_newSV(0));
        int ret = skel_test::catching([&] { Vesk_scan_version(text, rv, qv); });
        EXPECT_EQ(ret, 0) << text << ": " << skel_test::last_error();
        return rv;
    }
    // A version object is a reference to a hash whose "version" entry refers to the array of
    // parts. Vesk_av_len gives the last index, not the count, hence the <= in the loop.
    std::vector<IV> parts(SV* rv) {
        HV* hv = (HV*)SvRV(rv);
        AV* av = (AV*)SvRV(*hv_fetch(hv, "version", 7, 0));
        std::vector<IV> out;
        for (I32 i = 0; i <= Vesk_av_len(av); i++)
            out.push_back(SvIV(*Vesk_av_fetch(av, i, 0)));
        return out;
    }
    // Tells whether the key is there, not whether its value is true; the flags "qv", "alpha" and
    // "vinf" are tested this way.
    bool has(SV* rv, const char* key) {
        return hv_exists((HV*)SvRV(rv), key, (I32)strlen(key));
    }
    std::string numify(SV* rv) { return str(keep(Vesk_vnumify(rv))); }
    std::string normal(SV* rv) { return str(keep(Vesk_vnormal(rv))); }
    std::string stringify(SV* rv) { return str(keep(Vesk_vstringify(rv))); }

    COP runcop_{};
    COP* saved_cop_ = nullptr;
    std::vector<SV*> made_;
};

TEST_F(Versions, GrammarCheckRefusesWithTheReason) {
    // The strict flag decides some texts by itself: "1.2.3", "1." and "1.2_3" are refused when it
    // is set and accepted when it is not.
    struct C {
        const char* text;
        bool strict;
        const char* reason; /* null: accepted */
    } cases[] = {
        {"1.2.3", true, "dotted-decimal versions must begin with 'v'"},
        {"v1.2", true, "dotted-decimal versions require at least three parts"},
        {"v1", true, "dotted-decimal versions require at least three parts"},
        {"vx", false, "dotted-decimal versions require at least three parts"},
        {"01.2", true, "no leading zeros"},
        {"v01.2.3", true, "no leading zeros"},
        {".5", true, "0 before decimal required"},
        {"1.", true, "fractional part required"},
        {"v1.2222.3", true, "maximum 3 digits between decimals"},
        {"1.2_3", true, "no underscores"},
        {"1_2", false, "alpha without decimal"},
        {"1_", false, "misplaced underscore"},
        {"1.2_", false, "misplaced underscore"},
        {"1.2_3_4", false, "multiple underscores"},
        {"v1.2_3.4", false, "underscores before decimal"},
        {"", false, "version required"},
        {"abc", false, "non-numeric data"},
        {"1x", false, "non-numeric data"},
        {"1.5 x", false, "non-numeric data"},
        {"1.", false, nullptr},
        {"1.2.3", false, nullptr},
        {"1.2_3", false, nullptr},
        {"v1.2", false, nullptr},
        {"1.23", true, nullptr},
        {"v1.2.3", true, nullptr},
        {"1.23;", true, nullptr},
        {"1.23 }", true, nullptr},
    };
    for (const C& c : cases) {
        SCOPED_TRACE(c.text);
        const char* err = nullptr;
        const char* end = Vesk_prescan_version(c.text, c.strict, &err, nullptr, nullptr, nullptr,
                                               nullptr);
        if (c.reason) {
            // Stops the test on a null reason, from which no std::string may be built.
            ASSERT_TRUE(err);
            EXPECT_EQ(std::string(err), std::string("Invalid version format (") + c.reason + ")");
            // A refusal hands back the start of the text, so a caller can tell that nothing was
            // consumed.
            EXPECT_EQ(end, c.text);
        } else {
            EXPECT_EQ(err, nullptr) << err;
            EXPECT_NE(end, c.text);
        }
    }
}

TEST_F(Versions, GrammarCheckReportsWhatItSaw) {
    bool qv = false, alpha = false;
    int dots = 0, width = 0;
    const char* err = nullptr;
    const char* text = "1.2_3 ;";
    const char* end = Vesk_prescan_version(text, false, &err, &qv, &dots, &width, &alpha);
    EXPECT_EQ(err, nullptr);
    EXPECT_EQ(*end, ';') << "blanks after the version are skipped";
    EXPECT_FALSE(qv);
    EXPECT_TRUE(alpha);
    EXPECT_EQ(dots, 1);
    EXPECT_EQ(width, 3);

    // Reset so that the true value below can only come from the second scan.
    qv = false;
    Vesk_prescan_version("1.2.3", false, &err, &qv, &dots, &width, &alpha);
    EXPECT_TRUE(qv) << "a second dot makes the version dotted";
}

TEST_F(Versions, ParsingAndTextForms) {
    // Without a second dot or a leading v, the digits after the dot are cut into threes and filled
    // with zeros on the right: "1.5" gives 500. An underscore does not break the groups, so
    // "1.02_03" reads 0203 as 020 and 300. Dotted texts keep each number as it is and get at least
    // three parts, as "v1.2" gives 1, 2, 0.
    struct C {
        const char* text;
        std::vector<IV> parts;
        const char* numify;
        const char* normal;
        const char* stringify;
        bool qv, alpha;
    } cases[] = {
        {"1.2.3", {1, 2, 3}, "1.002003", "v1.2.3", "1.2.3", true, false},
        {"v1.2", {1, 2, 0}, "1.002000", "v1.2.0", "v1.2", true, false},
        {"1.002003", {1, 2, 3}, "1.002003", "v1.2.3", "1.002003", false, false},
        {"1.2_3", {1, 230}, "1._230", "v1_230.0", "1.2_3", false, true},
        {"1.02_03", {1, 20, 300}, "1.020_300", "v1.20_300", "1.02_03", false, true},
        {"1.5", {1, 500}, "1.500", "v1.500.0", "1.5", false, false},
        {"5", {5}, "5.000", "v5.0.0", "5", false, false},
        {"  1.10", {1, 100}, "1.100", "v1.100.0", "1.10", false, false},
        {"v1.2.3.4", {1, 2, 3, 4}, "1.002003004", "v1.2.3.4", "v1.2.3.4", true, false},
        {"undef", {0}, "0.000", "v0.0.0", "0", false, false},
    };
    for (const C& c : cases) {
        SCOPED_TRACE(c.text);
        SV* v = parse(c.text);
        EXPECT_EQ(parts(v), c.parts);
        // Each part after the first is written with three digits, so {1, 2, 3} becomes 1.002003. A
        // lone part still gets a fraction: 5 becomes 5.000.
        EXPECT_EQ(numify(v), c.numify);
        EXPECT_EQ(normal(v), c.normal);
        // Gives back the text as written, "1.10" and not "1.100", but without the leading blanks;
        // "undef" comes back as "0".
        EXPECT_EQ(stringify(v), c.stringify);
        EXPECT_EQ(has(v, "qv"), c.qv);
        EXPECT_EQ(has(v, "alpha"), c.alpha);
        EXPECT_TRUE(Vesk_vverify(v));
        // Checked first, since the next line reads the name through the stash.
        ASSERT_TRUE(SvOBJECT(SvRV(v)) && SvSTASH(SvRV(v)));
        EXPECT_STREQ(HvNAME(SvSTASH(SvRV(v))), "version");
    }
}

TEST_F(Versions, LaxErrorsDieWithTheirMessage) {
    SV* rv = keep(Vesk_newSV(0));
    // Calls the scanner directly because parse() counts a death as a failure.
    EXPECT_EQ(skel_test::catching([&] { Vesk_scan_version("1_2", rv, false); }), JMPENV_CAUGHT);
    EXPECT_NE(skel_test::last_error().find("Invalid version format (alpha without decimal)"),
              std::string::npos)
        << skel_test::last_error();
}

TEST_F(Versions, OverflowGivesTheInfiniteVersion) {
    // Each text has one number above 2147483647, tried as the only part and as the last part of
    // both dotted spellings.
    for (const char* text : {"3000000000", "1.2.99999999999", "v1.2.3000000000"}) {
        SCOPED_TRACE(text);
        testing::internal::CaptureStderr();
        SV* v = parse(text);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("Integer overflow in version"), std::string::npos) << err;
        EXPECT_EQ(stringify(v), "v.Inf");
        EXPECT_TRUE(has(v, "vinf"));
        // The part that overflowed is held at the largest 32-bit signed value.
        EXPECT_EQ(parts(v).back(), 2147483647);
    }
    // The limit itself is still an ordinary version, with no "vinf" key.
    SV* big = parse("2147483647");
    EXPECT_EQ(parts(big), std::vector<IV>{2147483647});
    EXPECT_FALSE(has(big, "vinf"));
}

TEST_F(Versions, NumbersAndVStringsUpgrade) {
    // A number does not remember how it was written: 1.10 comes back as "1.1", though the parts
    // are the same. The last row needs plain decimal notation, since an exponent form such as
    // 1e-06 would not match.
    struct C {
        NV n;
        std::vector<IV> parts;
        const char* original;
    } cases[] = {
        {1.5, {1, 500}, "1.5"},
        {1.10, {1, 100}, "1.1"},
        {2.0, {2}, "2"},
        {0.000001, {0, 0, 1}, "0.000001"},
    };
    for (const C& c : cases) {
        SCOPED_TRACE(c.original);
        SV* v = keep(Vesk_newSVnv(c.n));
        EXPECT_EQ(skel_test::catching([&] { Vesk_upg_version(v, false); }), 0)
            << skel_test::last_error();
        EXPECT_EQ(parts(v), c.parts);
        EXPECT_EQ(stringify(v), c.original);
    }

    /* A v-string keeps its literal text and is dotted. */
    SV* vs = keep(Vesk_newSVpvn("\x01\x02\x03", 3));
    SV* v = nullptr;
    // Stops the test on a death, because v would still be null in the checks below.
    ASSERT_EQ(skel_test::catching([&] {
                  Vesk_sv_magic(vs, nullptr, VESK_MAGIC_vstring, "1.2.3", 5);
                  v = keep(Vesk_new_version(vs));
              }),
              0)
        << skel_test::last_error();
    EXPECT_EQ(parts(v), (std::vector<IV>{1, 2, 3}));
    // The magic was given "1.2.3" without a v, yet the text form has one.
    EXPECT_EQ(stringify(v), "v1.2.3");
    EXPECT_TRUE(has(v, "qv"));

    /* A version object is copied part for part. */
    SV* copy = nullptr;
    // This text has an alpha flag and a leading zero in its fraction, so the copy must carry over
    // the flag and the original text as well as the parts.
    SV* orig = parse("1.02_03");
    ASSERT_EQ(skel_test::catching([&] { copy = keep(Vesk_new_version(orig)); }), 0)
        << skel_test::last_error();
    EXPECT_EQ(parts(copy), (std::vector<IV>{1, 20, 300}));
    EXPECT_TRUE(has(copy, "alpha"));
    EXPECT_EQ(stringify(copy), "1.02_03");
}

TEST_F(Versions, TrailingDataWarns) {
    // The version ends after "1.2" and the rest, blank included, is named in the warning. Unlike
    // "1.5 x" in the grammar table, this does not count as an error.
    SV* v = keep(Vesk_newSVpvs("1.2 3"));
    testing::internal::CaptureStderr();
    EXPECT_EQ(skel_test::catching([&] { Vesk_upg_version(v, false); }), 0)
        << skel_test::last_error();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Version string '1.2 3' contains invalid data; ignoring: ' 3'"),
              std::string::npos)
        << err;
}

TEST_F(Versions, Comparison) {
    struct C {
        const char* l;
        const char* r;
        int want;
    } cases[] = {
        {"1.2.3", "1.2.3", 0},
        {"1.2.3.0", "1.2.3", 0},
        {"1.2.3", "1.2.3.0", 0},
        {"1.2.3", "1.2.4", -1},
        {"1.10", "1.9", -1},
        {"1.2.3.4", "1.2.3", 1},
        {"1.2.3", "1.2.3.1", -1},
        {"v1.2.3_4", "v1.2.3.4", -1},
        {"v1.2.3.4", "v1.2.3_4", 1},
        {"1.002003", "v1.2.3", 0},
    };
    for (const C& c : cases) {
        SCOPED_TRACE(std::string(c.l) + " <=> " + c.r);
        EXPECT_EQ(Vesk_vcmp(parse(c.l), parse(c.r)), c.want);
    }
}

TEST_F(Versions, NonObjectsAreRefused) {
    // The text would parse as a version, but the value is a plain string and not an object, which
    // is what the calls must notice.
    SV* plain = keep(Vesk_newSVpvs("1.2"));
    for (int which = 0; which < 4; which++) {
        // Cleared so that the message of an earlier round cannot satisfy the check in this one.
        skel_test::last_error().clear();
        EXPECT_EQ(skel_test::catching([&] {
                      switch (which) {
                      case 0: keep(Vesk_vnumify(plain)); break;
                      case 1: keep(Vesk_vnormal(plain)); break;
                      case 2: keep(Vesk_vstringify(plain)); break;
                      default: Vesk_vcmp(plain, plain); break;
                      }
                  }),
                  JMPENV_CAUGHT);
        EXPECT_NE(skel_test::last_error().find("Invalid version object"), std::string::npos);
    }
    // The verifier answers false where the other four calls die.
    EXPECT_FALSE(Vesk_vverify(plain));
}

}  // namespace
