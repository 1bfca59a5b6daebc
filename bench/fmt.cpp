/* The formatting engine against glibc's snprintf on "%d %s %.3f". */
#include <benchmark/benchmark.h>
#include <cstdio>
#include <string>
#include "vesk.h"

namespace {

/* A fixed buffer target: the cost measured is the engine's, not growth. */
struct Fixed {
    char buf[256];
    vesk_fmt_target t{};
    Fixed() {
        t.pv = buf;
        t.len = sizeof buf;
        t.grow = [](vesk_fmt_target*, STRLEN) {};
        t.commit = [](vesk_fmt_target*) {};
    }
};

void fmt_into(vesk_fmt_target* t, const char* pat, ...) {
    va_list ap;
    va_start(ap, pat);
    Vesk_fmt_vcatpvfn(t, pat, strlen(pat), &ap, nullptr, 0, nullptr);
    va_end(ap);
}

void BM_EngineListMode(benchmark::State& state) {
    Fixed f;
    int i = 0;
    for (auto _ : state) {
        f.t.cur = 0;
        fmt_into(&f.t, "%d %s %.3f", i++, "word", 3.14159);
        benchmark::DoNotOptimize(f.buf);
    }
}
BENCHMARK(BM_EngineListMode);

void BM_GlibcSnprintf(benchmark::State& state) {
    char buf[256];
    int i = 0;
    for (auto _ : state) {
        snprintf(buf, sizeof buf, "%d %s %.3f", i++, "word", 3.14159);
        benchmark::DoNotOptimize(buf);
    }
}
BENCHMARK(BM_GlibcSnprintf);

}  // namespace

BENCHMARK_MAIN();
