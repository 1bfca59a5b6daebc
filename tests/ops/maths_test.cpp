/* The maths functions the core has without the maths library must give
 * what the library gives, bit for bit; the rest are found by name. */
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "vesk.h"

namespace {

std::vector<double> special_values() {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double tiny = std::numeric_limits<double>::denorm_min();
    const double huge = std::numeric_limits<double>::max();
    return {0.0, -0.0, 1.0, -1.0, 2.5, -2.5, 7.9, 2.9, 60.0, 1e20, -1e20, 1e300, 3e-310,
            tiny, -tiny, huge, -huge, inf, -inf, nan, 9007199254740993.0, 0.1, 1.0 / 3.0};
}

/* Same bits, or both NaN (the library's NaN sign is not part of its contract). */
void expect_same(double got, double want, double x, double y) {
    if (std::isnan(want)) {
        EXPECT_TRUE(std::isnan(got)) << x << ", " << y;
        return;
    }
    EXPECT_EQ(std::bit_cast<uint64_t>(got), std::bit_cast<uint64_t>(want))
        << "(" << x << ", " << y << "): " << got << " against " << want;
}

TEST(Maths, RemainderMatchesTheLibraryOnSpecialValues) {
    for (double x : special_values())
        for (double y : special_values())
            expect_same(Vesk_fmod(x, y), std::fmod(x, y), x, y);
}

TEST(Maths, RemainderMatchesTheLibraryOnRandomDoubles) {
    std::mt19937_64 gen(20261227);
    for (int i = 0; i < 200000; i++) {
        const double x = std::bit_cast<double>(gen());
        /* Half the divisors near the dividend's size, where the quotient is
         * small, half anywhere. */
        const double y = i % 2 ? std::bit_cast<double>(gen())
                               : x / (double)(gen() % 1000 + 1) * 1.0000001;
        expect_same(Vesk_fmod(x, y), std::fmod(x, y), x, y);
    }
}

TEST(Maths, SquareRootMatchesTheLibrary) {
    for (double x : special_values())
        expect_same(Vesk_sqrt(x), std::sqrt(x), x, 0);
    std::mt19937_64 gen(7);
    for (int i = 0; i < 100000; i++) {
        const double x = std::bit_cast<double>(gen() >> 1);  // non-negative
        expect_same(Vesk_sqrt(x), std::sqrt(x), x, 0);
    }
}

TEST(Maths, FloorAndCeilMatchTheLibrary) {
    std::vector<double> xs = special_values();
    /* Both sides of whole numbers, halves, and the edge where every double
     * is whole. */
    for (double k : {0.0, 1.0, 2.0, 3.0, 1e6, 4503599627370495.0, 4503599627370496.0, 9007199254740992.0})
        for (double s : {1.0, -1.0})
            for (double x : {k, std::nextafter(k, 0.0), std::nextafter(k, 1e300), k + 0.5, k - 0.5})
                xs.push_back(s * x);
    std::mt19937_64 gen(11);
    for (int i = 0; i < 100000; i++) {
        xs.push_back(std::bit_cast<double>(gen()));
        xs.push_back((double)(int64_t)(gen() % 2000001 - 1000000) / (double)(gen() % 64 + 1));
    }
    for (double x : xs) {
        expect_same(Vesk_floor(x), std::floor(x), x, 0);
        expect_same(Vesk_ceil(x), std::ceil(x), x, 0);
    }
}

TEST(Maths, OtherFunctionsAreFoundByNameAndCached) {
    double (*pow_fn)(double, double) = nullptr;
    EXPECT_EQ(Vesk_libm(pow_fn, "pow")(2.0, 0.5), std::pow(2.0, 0.5));
    auto* const first = pow_fn;
    EXPECT_EQ(Vesk_libm(pow_fn, "pow")(10.0, 3.0), 1000.0);
    EXPECT_EQ(pow_fn, first);
    double (*atan2_fn)(double, double) = nullptr;
    EXPECT_EQ(Vesk_libm(atan2_fn, "atan2")(1.0, 1.0) * 4, std::atan2(1.0, 1.0) * 4);
}

}  // namespace
