/* Regex benchmarks: the regex-redux workload (nine counted alternations and
 * five substitutions over a generated 5 MB DNA text) and a literal search
 * for a 20-byte string in 100 MB. bench/regex_redux.py does the same work
 * with Python's re for comparison. */
#include <benchmark/benchmark.h>
#include <cstring>
#include <string>
#include <vector>
#include "vesk.h"

namespace {

/* The fasta generator's linear congruential sequence, so that the Python
 * script produces byte-identical input. */
constexpr U32 LCG_IM = 139968, LCG_IA = 3877, LCG_IC = 29573;
constexpr size_t REDUX_BYTES = 5u << 20;     /* 5 MB of sequence */
constexpr size_t LINE_WIDTH = 60;
constexpr size_t LITERAL_BYTES = 100u << 20; /* 100 MB haystack */
constexpr size_t BLOCK_BYTES = 1u << 20;     /* filler block, repeated */

std::string make_fasta(size_t n) {
    static const char iub[] = "acgtBDHKMNRSVWY";
    static const double prob[] = {0.27, 0.12, 0.12, 0.27, 0.02, 0.02, 0.02, 0.02, 0.02, 0.02, 0.02, 0.02, 0.02, 0.02, 0.02};
    U32 last = 42;
    std::string out = ">THREE Homo sapiens frequency\n";
    out.reserve(n + n / LINE_WIDTH + 64);
    size_t col = 0;
    for (size_t i = 0; i < n; i++) {
        last = (last * LCG_IA + LCG_IC) % LCG_IM;
        double r = double(last) / LCG_IM;
        size_t k = 0;
        double acc = prob[0];
        while (r >= acc && k + 1 < sizeof prob / sizeof prob[0]) acc += prob[++k];
        out.push_back(iub[k]);
        if (++col == LINE_WIDTH) { out.push_back('\n'); col = 0; }
    }
    out.push_back('\n');
    return out;
}

REGEXP* comp(const char* pat, U32 flags = 0) { return Vesk_re_compile_pvn(pat, strlen(pat), flags); }

size_t count_matches(REGEXP* rx, const std::string& s) {
    char* b = const_cast<char*>(s.data());
    char* e = b + s.size();
    char* p = b;
    size_t n = 0;
    while (p <= e && Vesk_regexec_flags(rx, p, e, b, 0, nullptr, nullptr, 0)) {
        n++;
        I32 end = RX_OFFS(rx)[0].end;
        p = b + (end > RX_OFFS(rx)[0].start ? end : end + 1);
    }
    return n;
}

std::string substitute(REGEXP* rx, const std::string& s, const std::string& repl) {
    std::string out;
    out.reserve(s.size());
    char* b = const_cast<char*>(s.data());
    char* e = b + s.size();
    char* p = b;
    while (p <= e && Vesk_regexec_flags(rx, p, e, b, 0, nullptr, nullptr, 0)) {
        I32 st = RX_OFFS(rx)[0].start, en = RX_OFFS(rx)[0].end;
        out.append(p, size_t(b + st - p));
        out += repl;
        if (en == st) {
            if (b + en < e) out.push_back(b[en]);
            p = b + en + 1;
        } else {
            p = b + en;
        }
    }
    if (p < e) out.append(p, size_t(e - p));
    return out;
}

const char* const VARIANTS[] = {
    "agggtaaa|tttaccct",         "[cgt]gggtaaa|tttaccc[acg]", "a[act]ggtaaa|tttacc[agt]t",
    "ag[act]gtaaa|tttac[agt]ct", "agg[act]taaa|ttta[agt]cct", "aggg[acg]aaa|ttt[cgt]ccct",
    "agggt[cgt]aa|tt[acg]accct", "agggta[cgt]a|t[acg]taccct", "agggtaa[cgt]|[acg]ttaccct",
};
const char* const SUBST[][2] = {
    {"tHa[Nt]", "<4>"}, {"aND|caN|Ha[DS]|WaS", "<3>"}, {"a[NSt]|BY", "<2>"}, {"<[^>]*>", "|"}, {"\\|[^|][^|]*\\|", "-"},
};

const std::string& redux_input() {
    static std::string seq = [] {
        std::string in = make_fasta(REDUX_BYTES);
        REGEXP* strip = comp(">.*\n|\n");
        std::string s = substitute(strip, in, "");
        Vesk_pregfree(strip);
        return s;
    }();
    return seq;
}

void BM_ReduxVariants(benchmark::State& state) {
    const std::string& seq = redux_input();
    std::vector<REGEXP*> rxs;
    for (const char* v : VARIANTS) rxs.push_back(comp(v, RXf_PMf_FOLD));
    size_t total = 0;
    for (auto _ : state) {
        total = 0;
        for (REGEXP* rx : rxs) total += count_matches(rx, seq);
        benchmark::DoNotOptimize(total);
    }
    state.counters["matches"] = double(total);
    for (REGEXP* rx : rxs) Vesk_pregfree(rx);
}
BENCHMARK(BM_ReduxVariants)->Unit(benchmark::kMillisecond);

void BM_ReduxSubstitutions(benchmark::State& state) {
    const std::string& seq = redux_input();
    std::vector<REGEXP*> rxs;
    for (auto& sp : SUBST) rxs.push_back(comp(sp[0]));
    size_t len = 0;
    for (auto _ : state) {
        std::string s = seq;
        for (size_t i = 0; i < rxs.size(); i++) s = substitute(rxs[i], s, SUBST[i][1]);
        len = s.size();
        benchmark::DoNotOptimize(len);
    }
    state.counters["length"] = double(len);
    for (REGEXP* rx : rxs) Vesk_pregfree(rx);
}
BENCHMARK(BM_ReduxSubstitutions)->Unit(benchmark::kMillisecond);

void BM_Literal100MB(benchmark::State& state) {
    static std::string hay = [] {
        std::string block(BLOCK_BYTES, 'x');
        U32 last = 42;
        for (size_t i = 0; i < block.size(); i++) {
            last = (last * LCG_IA + LCG_IC) % LCG_IM;
            block[i] = char('a' + last % 26);
        }
        std::string h;
        h.reserve(LITERAL_BYTES);
        while (h.size() < LITERAL_BYTES) h += block;
        memcpy(&h[h.size() - 100], "needle-in-a-haystack", 20);
        return h;
    }();
    REGEXP* rx = comp("needle-in-a-haystack");
    I32 found = -1;
    for (auto _ : state) {
        char* b = hay.data();
        if (Vesk_regexec_flags(rx, b, b + hay.size(), b, 0, nullptr, nullptr, 0)) found = RX_OFFS(rx)[0].start;
        benchmark::DoNotOptimize(found);
    }
    state.counters["offset"] = double(found);
    Vesk_pregfree(rx);
}
BENCHMARK(BM_Literal100MB)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
