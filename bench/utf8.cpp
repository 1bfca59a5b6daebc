/* UTF-8 walking speed: character count and validity of a 1 MB string of
 * mixed ASCII and two-, three- and four-byte characters, and a class test
 * on every character of it (swash lookups, mostly one-entry cache hits). */
#include <benchmark/benchmark.h>

#include <string>

#include "vesk.h"

namespace {

/* The shared key table's size at interpreter construction. */
constexpr IV BENCH_STRTAB_SIZE = 512;

/* The text walked: 1 MB, about half its characters ASCII. */
constexpr STRLEN BENCH_TEXT_BYTES = 1 << 20;

const std::string& mixed_text() {
    static const std::string text = [] {
        const char* pieces[] = {"plain ascii words ", "caf\xC3\xA9 ", "\xE2\x98\xBA ",
                                "\xF0\x9F\x98\x80 ", "na\xC3\xAFve ", "\xE4\xB8\xAD\xE6\x96\x87 "};
        std::string s;
        for (size_t i = 0; s.size() < BENCH_TEXT_BYTES; i++)
            s += pieces[i % 6];
        /* end on a character boundary at or below the size */
        while (s.size() > BENCH_TEXT_BYTES)
            s.pop_back();
        while (!Vesk_is_utf8_string((const U8*)s.data(), s.size()))
            s.pop_back();
        return s;
    }();
    return text;
}

void BM_utf8_length(benchmark::State& state) {
    const std::string& s = mixed_text();
    const U8* b = (const U8*)s.data();
    for (auto _ : state)
        benchmark::DoNotOptimize(Vesk_utf8_length(b, b + s.size()));
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)s.size());
}
BENCHMARK(BM_utf8_length);

void BM_is_utf8_string(benchmark::State& state) {
    const std::string& s = mixed_text();
    for (auto _ : state)
        benchmark::DoNotOptimize(Vesk_is_utf8_string((const U8*)s.data(), s.size()));
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)s.size());
}
BENCHMARK(BM_is_utf8_string);

void BM_is_utf8_alpha_walk(benchmark::State& state) {
    /* Swashes are hashes: give them the shared key table that interpreter
     * construction would make. */
    VK_strtab = (HV*)Vesk_newSV_type(SVt_PVHV);
    SvFLAGS(VK_strtab) &= ~SVf_SHAREKEYS;
    Vesk_hv_ksplit(VK_strtab, BENCH_STRTAB_SIZE);
    const std::string& s = mixed_text();
    const U8* const b = (const U8*)s.data();
    const U8* const e = b + s.size();
    for (auto _ : state) {
        STRLEN alpha = 0;
        for (const U8* p = b; p < e; p += UTF8SKIP(p))
            alpha += Vesk_is_utf8_alpha(p);
        benchmark::DoNotOptimize(alpha);
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)s.size());
    Vesk_utf8_free_swashes();
}
BENCHMARK(BM_is_utf8_alpha_walk);

}  // namespace

BENCHMARK_MAIN();
