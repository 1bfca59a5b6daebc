/* The sort engines over one million values, next to std::stable_sort with
 * the same comparison: integers (compared by their integer slot) and
 * strings (the interpreter's string comparison). Each iteration sorts a
 * fresh copy of the same shuffled pointer array. */
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <vector>

#include "vesk.h"

namespace {

constexpr size_t VALUE_COUNT = 1'000'000;

// Both scalars must already hold an integer. Comparing instead of subtracting avoids squeezing an
// IV difference into the I32 result.
I32 int_cmp(SV* a, SV* b) {
    const IV x = SvIVX(a), y = SvIVX(b);
    return x < y ? -1 : x > y ? 1 : 0;
}

// The interpreter is constructed first because the scalars are created in it. The fixed seed gives
// every run the same values.
struct values {
    std::vector<SV*> ints, strings;
    values() {
        vesk_construct(nullptr);
        std::mt19937_64 gen(42);
        char buf[32];
        for (size_t i = 0; i < VALUE_COUNT; i++) {
            // A million draws from ten million values include many repeats, so the engines also
            // meet equal elements.
            const IV v = (IV)(gen() % 10'000'000);
            ints.push_back(Vesk_newSViv(v));
            // The string is made from the same v as the integer, but sorts differently: k10 comes
            // before k9.
            const int len = std::snprintf(buf, sizeof buf, "k%lld", (long long)v);
            strings.push_back(Vesk_newSVpvn(buf, (STRLEN)len));
        }
    }
};

// Built on first use and shared by all the benchmarks here. It is evaluated as an argument, so the
// building falls outside the timed loops.
values& data() {
    static values v;
    return v;
}

void run_engine(benchmark::State& state, const std::vector<SV*>& src, sortcmp_fn cmp, U32 flags) {
    std::vector<SV*> work;
    for (auto _ : state) {
        state.PauseTiming();
        // Restores the shuffled order; without it every iteration after the first would sort
        // sorted input. Only pointers are copied, and the copy is not timed.
        work = src;
        state.ResumeTiming();
        Vesk_sortsv_flags(work.data(), work.size(), cmp, flags);
        benchmark::DoNotOptimize(work.data());
    }
    state.SetItemsProcessed(state.iterations() * (int64_t)src.size());
}

void run_std(benchmark::State& state, const std::vector<SV*>& src, sortcmp_fn cmp) {
    std::vector<SV*> work;
    for (auto _ : state) {
        state.PauseTiming();
        work = src;
        state.ResumeTiming();
        // stable_sort needs a strict "less than", so the three-way result is tested with < 0;
        // equal elements must give false both ways.
        std::stable_sort(work.begin(), work.end(), [cmp](SV* a, SV* b) { return cmp(a, b) < 0; });
        benchmark::DoNotOptimize(work.data());
    }
    state.SetItemsProcessed(state.iterations() * (int64_t)src.size());
}

void BM_MergeSortIntegers(benchmark::State& s) { run_engine(s, data().ints, int_cmp, 0); }
void BM_QuickSortIntegers(benchmark::State& s) { run_engine(s, data().ints, int_cmp, SORTSV_QUICKSORT); }
void BM_StdStableSortIntegers(benchmark::State& s) { run_std(s, data().ints, int_cmp); }
void BM_MergeSortStrings(benchmark::State& s) { run_engine(s, data().strings, Vesk_sv_cmp, 0); }
void BM_QuickSortStrings(benchmark::State& s) { run_engine(s, data().strings, Vesk_sv_cmp, SORTSV_QUICKSORT); }
void BM_StdStableSortStrings(benchmark::State& s) { run_std(s, data().strings, Vesk_sv_cmp); }

BENCHMARK(BM_MergeSortIntegers)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QuickSortIntegers)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StdStableSortIntegers)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MergeSortStrings)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QuickSortStrings)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StdStableSortStrings)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
