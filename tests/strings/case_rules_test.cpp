/* The case ops under the statement hints scripts cannot set yet: Latin-1
 * rules (0x800), the locale pragma (4) and the bytes pragma (8); and the
 * in-place path on a mortal pad temporary. */
#include <string>

#include "ops/op_fixture.h"

namespace {
using namespace skel_test;
using namespace ops_test;

constexpr U32 HINT_LOCALE = 0x4;
constexpr U32 HINT_LATIN1 = 0x800;

class CaseOp : public OneOp<UNOP> {
protected:
    /* The case swashes load on first use and outlive the interpreter's
     * values; drop them with the interpreter that made them. */
    void TearDown() override {
        Vesk_utf8_free_swashes();
        OneOp<UNOP>::TearDown();
    }
    /* Runs `type` on `operand` under `hints`; the result value. */
    SV* run(unsigned type, SV* operand, U32 hints) {
        make(type);
        runcop_.hints = hints;
        VK_stack_sp = VK_stack_base;
        *++VK_stack_sp = operand;
        VK_op = (OP*)op_;
        SV* result = nullptr;
        const int code = catching([&] {
            VK_op->ppaddr();
            EXPECT_EQ(VK_stack_sp, VK_stack_base + 1) << "the result replaces the operand";
            result = *VK_stack_sp;
        });
        VK_op = nullptr;
        EXPECT_EQ(code, 0) << last_error();
        return result;
    }
    SV* bytes(const std::string& s) { return keep(Vesk_newSVpvn(s.data(), s.size())); }
    SV* utf8(const std::string& s) {
        SV* const sv = bytes(s);
        SvUTF8_on(sv);
        return sv;
    }
    static std::string raw(SV* sv) { return std::string(SvPVX(sv), SvCUR(sv)); }
};

struct CaseRow {
    const char* what;
    unsigned type;
    U32 hints;
    std::string in;
    std::string out;
    bool out_utf8;
};

TEST_F(CaseOp, ByteStringsFollowTheRuleSetOfTheirHints) {
    const CaseRow rows[] = {
        {"uc of sharp s is SS", OP_UC, HINT_LATIN1, "\xDF", "SS", false},
        {"ucfirst of sharp s is Ss", OP_UCFIRST, HINT_LATIN1, "\xDF" "a", "Ssa", false},
        {"uc of y with diaeresis turns the result into UTF-8", OP_UC, HINT_LATIN1, "a\xFF",
         "A\xC5\xB8", true},
        {"uc of the micro sign and what follows it", OP_UC, HINT_LATIN1, "\xE9\xB5\xDF\xE0",
         "\xC3\x89\xCE\x9CSS\xC3\x80", true},
        {"ucfirst of y with diaeresis upgrades the rest", OP_UCFIRST, HINT_LATIN1, "\xFF\xE9",
         "\xC5\xB8\xC3\xA9", true},
        {"uc maps Latin-1 letters but not the division sign", OP_UC, HINT_LATIN1, "\xE9\xF7",
         "\xC9\xF7", false},
        {"lc of a Latin-1 capital", OP_LC, HINT_LATIN1, "\xC0\xD7Z", "\xE0\xD7z", false},
        {"lcfirst of a Latin-1 capital", OP_LCFIRST, HINT_LATIN1, "\xC0\xC0", "\xE0\xC0", false},
        {"without the hint high bytes stay", OP_UC, 0, "\xE9\xDF" "a", "\xE9\xDF" "A", false},
        {"the bytes pragma turns Latin-1 rules off", OP_UC, HINT_LATIN1 | HINT_BYTES, "\xE9",
         "\xE9", false},
        {"the locale pragma turns Latin-1 rules off", OP_UC, HINT_LATIN1 | HINT_LOCALE, "ab\xDF",
         "AB\xDF", false},
        {"quotemeta escapes every high byte", OP_QUOTEMETA, HINT_LATIN1, "\xE9-", "\\\xE9\\-",
         false},
    };
    for (const CaseRow& r : rows) {
        SV* const result = run(r.type, bytes(r.in), r.hints);
        ASSERT_NE(result, nullptr) << r.what;
        EXPECT_EQ(raw(result), r.out) << r.what;
        EXPECT_EQ(SvUTF8(result) != 0, r.out_utf8) << r.what;
        EXPECT_EQ(SvPVX(result)[SvCUR(result)], '\0') << r.what << ": terminated";
    }
}

TEST_F(CaseOp, UnderTheBytesPragmaAUtf8StringIsMappedBytewise) {
    /* U+00E9 is the two bytes C3 A9: only ASCII bytes change, so the
     * string stays well-formed and ucfirst keeps its flag. */
    SV* const result = run(OP_UCFIRST, utf8("a\xC3\xA9"), HINT_BYTES);
    EXPECT_EQ(raw(result), "A\xC3\xA9");
    EXPECT_TRUE(SvUTF8(result));
    SV* const upper = run(OP_UC, utf8("\xC3\xA9z"), HINT_BYTES);
    EXPECT_EQ(raw(upper), "\xC3\xA9Z");
}

TEST_F(CaseOp, UnderTheLocalePragmaTheResultIsTainted) {
    const bool saved = VK_tainting;
    VK_tainting = true;
    VK_tainted = false;
    SV* const result = run(OP_UC, bytes("abc"), HINT_LOCALE);
    EXPECT_EQ(raw(result), "ABC");
    EXPECT_TRUE(VK_tainted);
    EXPECT_TRUE(Vesk_sv_tainted(result));
    VK_tainted = false;
    VK_tainting = saved;
}

TEST_F(CaseOp, AMortalPadTemporaryIsChangedInPlaceWhenTheLengthCannotChange) {
    SV* const tmp = bytes("hello");
    SvFLAGS(tmp) |= SVs_PADTMP | SVs_TEMP;
    EXPECT_EQ(run(OP_UC, tmp, 0), tmp);
    EXPECT_EQ(raw(tmp), "HELLO");
    EXPECT_EQ(run(OP_LCFIRST, tmp, 0), tmp);
    EXPECT_EQ(raw(tmp), "hELLO");

    /* Sharp s grows under Latin-1 rules: the result goes to the target
     * and the operand is left alone. */
    SV* const sharp = bytes("\xDF");
    SvFLAGS(sharp) |= SVs_PADTMP | SVs_TEMP;
    EXPECT_EQ(run(OP_UCFIRST, sharp, HINT_LATIN1), targ());
    EXPECT_EQ(raw(sharp), "\xDF");

    /* A read-only temporary is never written. */
    SV* const ro = bytes("abc");
    SvFLAGS(ro) |= SVs_PADTMP | SVs_TEMP | SVf_READONLY;
    EXPECT_EQ(run(OP_UC, ro, 0), targ());
    EXPECT_EQ(raw(ro), "abc");
    EXPECT_EQ(raw(targ()), "ABC");
    SvFLAGS(tmp) &= ~(SVs_PADTMP | SVs_TEMP);
    SvFLAGS(sharp) &= ~(SVs_PADTMP | SVs_TEMP);
    SvFLAGS(ro) &= ~(SVs_PADTMP | SVs_TEMP | SVf_READONLY);
}

TEST_F(CaseOp, TheTargetAsItsOwnOperandIsReadBeforeItIsRewritten) {
    Vesk_sv_setpvn(targ(), "stra\xC3\x9F" "e", 7);
    SvUTF8_on(targ());
    SV* const result = run(OP_UC, targ(), 0);
    EXPECT_EQ(result, targ());
    EXPECT_EQ(raw(result), "STRASSE");
    Vesk_sv_setpvn(targ(), "a.b", 3);
    EXPECT_EQ(raw(run(OP_QUOTEMETA, targ(), 0)), "a\\.b");
}

TEST_F(CaseOp, AUtf8CharacterCutByTheEndOfTheStringIsKept) {
    /* The lead byte of U+263A without its continuation bytes. */
    SV* const result = run(OP_UC, utf8("a\xE2"), 0);
    EXPECT_EQ(raw(result), "A\xE2");
    SV* const quoted = run(OP_QUOTEMETA, utf8(".\xE2"), 0);
    EXPECT_EQ(raw(quoted), "\\.\xE2");
}

}  // namespace
