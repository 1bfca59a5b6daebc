/* Sub and method calls run as scripts: a plain call with two arguments,
 * a recursive call chain, a closure call and a named method call on an
 * object. Each iteration of the benchmark compiles and runs the program
 * once; the loops are long enough that compiling is noise. */
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "vesk.h"

namespace {

constexpr long CALL_COUNT = 200'000;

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

void BM_PlainCallTwoArguments(benchmark::State& state) {
    for (auto _ : state)
        run_program("sub add { my ($a, $b) = @_; return $a + $b } my $s = 0;"
                    "for my $i (1 .. 200000) { $s = add($s, $i) }");
    state.SetItemsProcessed(state.iterations() * CALL_COUNT);
}

void BM_RecursionDepth1000(benchmark::State& state) {
    for (auto _ : state)
        run_program("sub down { my ($n) = @_; return $n ? down($n - 1) : 0 }"
                    "for my $i (1 .. 200) { down(1000) }");
    state.SetItemsProcessed(state.iterations() * CALL_COUNT);
}

void BM_ClosureCall(benchmark::State& state) {
    for (auto _ : state)
        run_program("my $n = 0; my $inc = sub { $n++ }; for my $i (1 .. 200000) { $inc->() }");
    state.SetItemsProcessed(state.iterations() * CALL_COUNT);
}

void BM_NamedMethodCall(benchmark::State& state) {
    for (auto _ : state)
        run_program("package C; sub get { $_[0]->{v} } package main; my $o = bless { v => 1 }, 'C';"
                    "my $s = 0; for my $i (1 .. 200000) { $s += $o->get }");
    state.SetItemsProcessed(state.iterations() * CALL_COUNT);
}

}  // namespace

BENCHMARK(BM_PlainCallTwoArguments)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RecursionDepth1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ClosureCall)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NamedMethodCall)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    setenv("VESK_BADLANG", "0", 1);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
