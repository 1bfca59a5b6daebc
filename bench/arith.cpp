/* Tight arithmetic loops run as scripts: `$s += $i; $i++` under a while
 * condition, and a foreach over a range with a multiply and a subtract.
 * Each iteration of the benchmark compiles and runs the program once; the
 * loops are long enough that compiling is noise. */
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "vesk.h"

namespace {

constexpr long LOOP_COUNT = 1'000'000;

/* Compiles and runs one -e program in a fresh interpreter. */
void run_program(const char* code) {
    char arg0[] = "vesk";
    char arg1[] = "-e";
    char* argv[] = {arg0, arg1, const_cast<char*>(code), nullptr};
    vesk_construct(nullptr);
    if (vesk_parse(nullptr, nullptr, 3, argv, nullptr) == 0)
        vesk_run(nullptr);
    VK_vesk_destruct_level = 1;
    vesk_destruct(nullptr);
}

void BM_WhileAddAssignAndIncrement(benchmark::State& state) {
    for (auto _ : state)
        run_program("my $s = 0; my $i = 0; while ($i < 1000000) { $s += $i; $i++ }");
    state.SetItemsProcessed(state.iterations() * LOOP_COUNT);
}

void BM_ForeachMultiplySubtract(benchmark::State& state) {
    for (auto _ : state)
        run_program("my $s = 0; for my $i (1 .. 1000000) { $s += $i * 2 - 1 }");
    state.SetItemsProcessed(state.iterations() * LOOP_COUNT);
}

}  // namespace

BENCHMARK(BM_WhileAddAssignAndIncrement)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ForeachMultiplySubtract)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    setenv("VESK_BADLANG", "0", 1);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
