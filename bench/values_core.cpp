/* The value core's hot paths beside the standard library doing the same
 * work: a new integer value stringified and released, and a string grown
 * to 1 MB in small appends. */
#include <benchmark/benchmark.h>

#include <charconv>
#include <string>

#include "vesk.h"

namespace {

/* Bytes appended per call and the size the string reaches. */
constexpr size_t PIECE = 16;
constexpr size_t TOTAL = 1 << 20;

void BM_ValueNewSetIntStringify(benchmark::State& state)
{
    IV i = 1234567;
    for (auto _ : state) {
        SV* sv = Vesk_newSV(0);
        Vesk_sv_setiv(sv, i++);
        STRLEN len;
        const char* p = SvPV(sv, len);
        benchmark::DoNotOptimize(p);
        benchmark::DoNotOptimize(len);
        SvREFCNT_dec(sv);
    }
}
BENCHMARK(BM_ValueNewSetIntStringify);

void BM_StdToCharsIntoString(benchmark::State& state)
{
    long long i = 1234567;
    for (auto _ : state) {
        char buf[24];
        auto res = std::to_chars(buf, buf + sizeof buf, i++);
        std::string s(buf, res.ptr);
        benchmark::DoNotOptimize(s.data());
    }
}
BENCHMARK(BM_StdToCharsIntoString);

/* The same work with the string itself on the heap, as a value is: one
 * allocation for the object, none for seven digits (short-string buffer). */
void BM_StdNewStringToChars(benchmark::State& state)
{
    long long i = 1234567;
    for (auto _ : state) {
        char buf[24];
        auto res = std::to_chars(buf, buf + sizeof buf, i++);
        auto* s = new std::string(buf, res.ptr);
        benchmark::DoNotOptimize(s->data());
        delete s;
    }
}
BENCHMARK(BM_StdNewStringToChars);

void BM_ValueNewSetIntOnly(benchmark::State& state)
{
    IV i = 1234567;
    for (auto _ : state) {
        SV* sv = Vesk_newSV(0);
        Vesk_sv_setiv(sv, i++);
        benchmark::DoNotOptimize(sv);
        SvREFCNT_dec(sv);
    }
}
BENCHMARK(BM_ValueNewSetIntOnly);

void BM_ValueAppend1MB(benchmark::State& state)
{
    const char piece[PIECE + 1] = "0123456789abcdef";
    for (auto _ : state) {
        SV* sv = Vesk_newSVpvn("", 0);
        for (size_t n = 0; n < TOTAL; n += PIECE)
            Vesk_sv_catpvn_flags(sv, piece, PIECE, SV_OPT_GMAGIC);
        benchmark::DoNotOptimize(SvPVX(sv));
        SvREFCNT_dec(sv);
    }
    state.SetBytesProcessed((int64_t)state.iterations() * TOTAL);
}
BENCHMARK(BM_ValueAppend1MB);

void BM_StdStringAppend1MB(benchmark::State& state)
{
    const char piece[PIECE + 1] = "0123456789abcdef";
    for (auto _ : state) {
        std::string s;
        for (size_t n = 0; n < TOTAL; n += PIECE)
            s.append(piece, PIECE);
        benchmark::DoNotOptimize(s.data());
    }
    state.SetBytesProcessed((int64_t)state.iterations() * TOTAL);
}
BENCHMARK(BM_StdStringAppend1MB);

}  // namespace

BENCHMARK_MAIN();
