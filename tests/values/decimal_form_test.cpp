/* The decimal digits of integers written with their count known: every
 * value the fixed-point scales serve, and the wider ones they hand on. */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "vesk.h"
#include "../src/values/decimal_form.h"

namespace {

/* Each value below 10^8 against a decimal counter stepped alongside it,
 * with its digit count and as eight digits with leading zeros (the low
 * part of every wider value): a scale too small shows up only at
 * scattered values, so none is skipped. */
TEST(DecimalForm, KnownCountWritesEveryValueBelowTenToTheEight) {
    char want[16] = "0";
    unsigned len = 1;
    char got[16];
    char eight[9] = {};
    for (UV v = 0; v < VK_TEN_TO_THE_8; v++) {
        ASSERT_EQ(Vesk_decimal_digits(v), len) << v;
        std::memset(got, 'x', sizeof got);
        Vesk_digits_known(got, v, len);
        ASSERT_EQ(std::memcmp(got, want, len), 0) << v;
        ASSERT_EQ(got[len], 'x') << v;
        Vesk_eight_digits(eight, U32(v));
        ASSERT_EQ(std::memcmp(eight + 8 - len, want, len), 0) << v;
        for (unsigned i = 0; i < 8 - len; i++)
            ASSERT_EQ(eight[i], '0') << v;
        /* the next value's digits */
        int i = int(len) - 1;
        while (i >= 0 && want[i] == '9')
            want[i--] = '0';
        if (i >= 0) {
            want[i]++;
        } else {
            std::memmove(want + 1, want, len);
            want[0] = '1';
            len++;
        }
    }
}

TEST(DecimalForm, KnownCountWritesWideValues) {
    for (UV p = VK_TEN_TO_THE_8; p <= UV(1e19); p *= 10) {
        for (UV u : {p - 1, p, p + 1, p * 7 + 3}) {
            if (u < p / 10)
                continue;
            const std::string want = std::to_string(u);
            char got[24] = {};
            Vesk_digits_known(got, u, Vesk_decimal_digits(u));
            EXPECT_EQ(std::string(got), want);
        }
        if (p > UV_MAX / 10)
            break;
    }
    for (UV u : {UV(UINT32_MAX), UV(UINT32_MAX) + 1, UV(4000000000u), UV(1999999999u), UV_MAX}) {
        char got[24] = {};
        Vesk_digits_known(got, u, Vesk_decimal_digits(u));
        EXPECT_EQ(std::string(got), std::to_string(u));
    }
}

}  // namespace
