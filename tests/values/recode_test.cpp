// The decoding hooks of the encoding pragma: what they leave alone without
// calling the encoding object, and the arguments cat_decode refuses.
#include "vesk.h"
#include "support/core.h"

#include <gtest/gtest.h>

using vesk_test::croak_of;

namespace {

// The function-local static builds the reference on the first call and keeps it for the whole run.
// Every test shares that one object, so none of them may drop its count, and the cleanup loops
// leave it out.
SV* Fake_encoding() {
    static SV* obj = Vesk_newRV_noinc(Vesk_newSViv(0));
    return obj;
}

// Three ways out without recoding: text already marked UTF-8 keeps its two bytes, a non-reference
// encoding leaves the bytes unflagged, and a number with no string form yields null.
TEST(DecodingHooks, RecodeLeavesTextThatCannotBeRecoded) {
    vesk_test::ensure_core();
    SV* const utf8 = Vesk_newSVpvs("\xC3\xA9");
    SvUTF8_on(utf8);
    EXPECT_EQ(Vesk_sv_recode_to_utf8(utf8, Fake_encoding()), SvPVX(utf8));
    EXPECT_EQ(SvCUR(utf8), 2u);
    SV* const bytes = Vesk_newSVpvs("\xE9");
    SV* const not_ref = Vesk_newSViv(1);
    EXPECT_EQ(Vesk_sv_recode_to_utf8(bytes, not_ref), SvPVX(bytes));
    EXPECT_FALSE(SvUTF8(bytes));
    SV* const number = Vesk_newSViv(42);
    EXPECT_EQ(Vesk_sv_recode_to_utf8(number, Fake_encoding()), nullptr);
    for (SV* sv : {utf8, bytes, not_ref, number})
        SvREFCNT_dec(sv);
}

TEST(DecodingHooks, CatDecodeRefusesBadArguments) {
    vesk_test::ensure_core();
    SV* const dst = Vesk_newSVpvs("");
    SV* const src = Vesk_newSVpvs("ab\ncd");
    SV* const number = Vesk_newSViv(3);
    int offset = 0;
    char nl[] = "\n";
    const std::string want = "Invalid argument to sv_cat_decode.\n";
    // Each call spoils one argument and keeps the others good: first the offset pointer, then the
    // encoding, the destination and the source.
    EXPECT_EQ(croak_of([&] { Vesk_sv_cat_decode(dst, Fake_encoding(), src, nullptr, nl, 1); }), want);
    EXPECT_EQ(croak_of([&] { Vesk_sv_cat_decode(dst, number, src, &offset, nl, 1); }), want);
    EXPECT_EQ(croak_of([&] { Vesk_sv_cat_decode(number, Fake_encoding(), src, &offset, nl, 1); }), want);
    EXPECT_EQ(croak_of([&] { Vesk_sv_cat_decode(dst, Fake_encoding(), number, &offset, nl, 1); }), want);
    for (SV* sv : {dst, src, number})
        SvREFCNT_dec(sv);
}

}  // namespace
