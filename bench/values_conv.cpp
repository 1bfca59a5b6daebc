/* Integer to string: the value conversion (set an integer, read its string
 * form) next to std::to_chars on the same integers, and the decimal parser
 * next to strtod. */
#include <benchmark/benchmark.h>

#include <charconv>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "vesk.h"

namespace {

/* Integers of every magnitude, signs mixed. */
std::vector<IV> sample_integers() {
    std::mt19937_64 rng(42);
    std::vector<IV> v(1024);
    for (IV& x : v)
        x = IV(rng()) >> (rng() % 64);
    return v;
}

void BM_ValueIntegerToString(benchmark::State& state) {
    const std::vector<IV> ints = sample_integers();
    SV* sv = Vesk_newSV(0);
    size_t i = 0;
    for (auto _ : state) {
        Vesk_sv_setiv(sv, ints[i++ & 1023]);
        STRLEN len;
        const char* s = Vesk_sv_2pv_flags(sv, &len, 0);
        benchmark::DoNotOptimize(s);
        benchmark::DoNotOptimize(len);
    }
    SvREFCNT_dec(sv);
}
BENCHMARK(BM_ValueIntegerToString);

/* The setting half of the loop above, to separate its cost out. */
void BM_ValueSetIntegerOnly(benchmark::State& state) {
    const std::vector<IV> ints = sample_integers();
    SV* sv = Vesk_newSV(0);
    size_t i = 0;
    for (auto _ : state) {
        Vesk_sv_setiv(sv, ints[i++ & 1023]);
        benchmark::DoNotOptimize(sv);
    }
    SvREFCNT_dec(sv);
}
BENCHMARK(BM_ValueSetIntegerOnly);

void BM_ToCharsInteger(benchmark::State& state) {
    const std::vector<IV> ints = sample_integers();
    char buf[32];
    size_t i = 0;
    for (auto _ : state) {
        auto r = std::to_chars(buf, buf + sizeof buf, ints[i++ & 1023]);
        benchmark::DoNotOptimize(buf);
        benchmark::DoNotOptimize(r.ptr);
    }
}
BENCHMARK(BM_ToCharsInteger);

const char* const decimals[] = {"3.14159", "-0.000123", "12345678.9", "6.02e23", "1e-7", "42"};

void BM_DecimalParser(benchmark::State& state) {
    size_t i = 0;
    for (auto _ : state) {
        NV v;
        benchmark::DoNotOptimize(Vesk_my_atof2(decimals[i++ % 6], &v));
        benchmark::DoNotOptimize(v);
    }
}
BENCHMARK(BM_DecimalParser);

void BM_Strtod(benchmark::State& state) {
    size_t i = 0;
    for (auto _ : state) {
        char* end;
        NV v = std::strtod(decimals[i++ % 6], &end);
        benchmark::DoNotOptimize(v);
        benchmark::DoNotOptimize(end);
    }
}
BENCHMARK(BM_Strtod);

} // namespace

BENCHMARK_MAIN();
