/* The value-facing calls: formatting into real values, messages as
 * values, compiled search values. */
#include "fmt_fixture.h"

using namespace fmt_test;

namespace {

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
    Vesk_sv_setpvf(sv, "%05.1f|%-3s|", 2.25, "ab");
    EXPECT_EQ(str(sv), "002.2|ab |");
    Vesk_sv_setpviv(sv, IV_MIN);
    EXPECT_EQ(str(sv), "-9223372036854775808");
    SvREFCNT_dec(sv);
}

TEST_F(ValueFmt, ValueArrayModeReadsRealValues) {
    SV* out = Vesk_newSVpvn("", 0);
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
    EXPECT_EQ(SvUV(n), 4u);
    SvREFCNT_dec(n);
    SvREFCNT_dec(out);
}

TEST_F(ValueFmt, ValueDirectiveInMessages) {
    SV* v = Vesk_newSVpvn("thing", 5);
    cop_.line = 0;
    SV* m = Vesk_mess("<%-p>", v);
    EXPECT_EQ(str(m), "<thing>.\n");
    EXPECT_TRUE(SvTEMP(m));
    EXPECT_STREQ(Vesk_form("%d-%-p", 1, v), "1-thing");
    SvREFCNT_dec(v);
}

TEST_F(ValueFmt, MessagesDuringGlobalDestructionShareOneValue) {
    VK_dirty = true;
    cop_.line = 0;
    SV* a = Vesk_mess("one");
    SV* b = Vesk_mess("two");
    EXPECT_EQ(a, b);
    EXPECT_EQ(a, VK_mess_sv);
    EXPECT_EQ(str(b), "two during global destruction.\n");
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
    const vesk_bm_fields f = Vesk_bm_fields(p);
    EXPECT_EQ(f.rare, (U8)SvPVX(p)[f.previous]);
    EXPECT_EQ((U8)SvPVX(p)[6 + 1 + 'e'], 0);   /* the table follows the NUL */
    EXPECT_EQ((U8)SvPVX(p)[6 + 1 + 'n'], 5);
    std::string hay = "haystack with a needle in it";
    U8* h = (U8*)hay.data();
    EXPECT_EQ(Vesk_fbm_instr(h, h + hay.size(), p, 0), (char*)h + hay.find("needle"));
    SvREFCNT_dec(p);
}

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

TEST_F(ValueFmt, CompilingAnEmptyStringLeavesItPlain) {
    SV* p = Vesk_newSVpvn("", 0);
    Vesk_fbm_compile(p, 0);
    EXPECT_FALSE(SvVALID(p));
    EXPECT_FALSE(SvMAGICAL(p));
    EXPECT_LT(SvTYPE(p), SVt_PVGV);
    SvREFCNT_dec(p);
}

}  // namespace
