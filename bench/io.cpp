// Throughput of the default layer stack (unix + buffering): writing a
// file in 80-byte lines and reading it back one line at a time. Compare
// with `dd bs=4096` and `cat` on the same file (see the README's benchmark
// notes); the figures are bytes per second.
#include <benchmark/benchmark.h>

#include "vesk.h"

#include <unistd.h>

#include <string>

namespace {

constexpr size_t kLine = 80;
constexpr size_t kTotal = 100u << 20;  // 100 MB

std::string bench_path() {
    const char* t = getenv("TMPDIR");
    return std::string(t && *t ? t : "/tmp") + "/vesk_bench_io.dat";
}

void WriteLines(benchmark::State& state) {
    VeskIO_stdstreams();
    std::string line(kLine - 1, 'x');
    line += '\n';
    const std::string path = bench_path();
    for (auto _ : state) {
        VeskIO* f = VeskIO_open(path.c_str(), "w");
        for (size_t done = 0; done < kTotal; done += kLine)
            Vesk_VeskIO_write(f, line.data(), kLine);
        Vesk_VeskIO_close(f);
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)kTotal);
}
BENCHMARK(WriteLines)->Unit(benchmark::kMillisecond);

void ReadLines(benchmark::State& state) {
    VeskIO_stdstreams();
    const std::string path = bench_path();
    {
        VeskIO* f = VeskIO_open(path.c_str(), "w");
        std::string line(kLine - 1, 'x');
        line += '\n';
        for (size_t done = 0; done < kTotal; done += kLine)
            Vesk_VeskIO_write(f, line.data(), kLine);
        Vesk_VeskIO_close(f);
    }
    SV* line = Vesk_newSV(0);
    SV* rs = Vesk_newSVpvn("\n", 1);
    SV* saved = VK_rs;
    VK_rs = rs;
    COP running{};
    COP* saved_cop = VK_curcop;
    VK_curcop = &running;
    size_t bytes = 0;
    for (auto _ : state) {
        VeskIO* f = VeskIO_open(path.c_str(), "r");
        while (Vesk_sv_gets(line, f, 0))
            bytes += SvCUR(line);
        Vesk_VeskIO_close(f);
    }
    VK_curcop = saved_cop;
    VK_rs = saved;
    SvREFCNT_dec(rs);
    SvREFCNT_dec(line);
    state.SetBytesProcessed((int64_t)bytes);
    unlink(path.c_str());
}
BENCHMARK(ReadLines)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
