/* Transliteration engines over 1 MB: a ROT13 byte table changed in place
 * (its own inverse, so every run does the same work) beside a plain C++
 * table loop doing the same, counting with a byte table, and counting
 * wide characters through a character map on mixed UTF-8 text. */
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "vesk.h"

namespace {

constexpr STRLEN BENCH_TEXT_BYTES = 1 << 20;
/* Entries of a byte table, and of one that keeps a complement's extras. */
constexpr size_t BENCH_TABLE = 256;

const std::string& ascii_text() {
    static const std::string text = [] {
        std::string s;
        const char* piece = "The quick brown fox jumps over the lazy dog, 0123456789! ";
        while (s.size() < BENCH_TEXT_BYTES)
            s += piece;
        // The loop can run past the size by part of a piece, so the text is cut to exactly
        // BENCH_TEXT_BYTES. All of it is ASCII, so any cut is valid.
        s.resize(BENCH_TEXT_BYTES);
        return s;
    }();
    return text;
}

const std::string& mixed_text() {
    static const std::string text = [] {
        const char* pieces[] = {"plain ascii words ", "caf\xC3\xA9 ", "\xE2\x98\xBA ",
                                "na\xC3\xAFve ", "\xE4\xB8\xAD\xE6\x96\x87 "};
        std::string s;
        for (size_t i = 0; s.size() < BENCH_TEXT_BYTES; i++)
            s += pieces[i % 5];
        // The benchmark marks this text as UTF-8, so it must be well formed. Pieces are added
        // whole, and the length may end slightly above BENCH_TEXT_BYTES.
        while (!Vesk_is_utf8_string((const U8*)s.data(), s.size()))
            s.pop_back();
        return s;
    }();
    return text;
}

/* An interpreter for the duration of one benchmark, with a trans op built
 * from two lists the way the compiler builds it. */
class TransBench {
public:
    // The interpreter must exist before any op or scalar is made. t is the search list and r the
    // replacement list; tutf and rutf say whether their bytes are UTF-8.
    TransBench(const std::string& t, bool tutf, const std::string& r, bool rutf) {
        vesk_construct(nullptr);
        op_ = (OP*)Vesk_safesyscalloc(1, sizeof(PVOP));
        op_->type = OP_TRANS;
        op_->ppaddr = VK_ppaddr[OP_TRANS];
        // The zeroed table is attached before Vesk_pmtrans is given the op.
        cPVOPx(op_)->pv = (char*)Vesk_safesyscalloc(BENCH_TABLE, sizeof(short));
        op_ = Vesk_pmtrans(op_, konst(t, tutf), konst(r, rutf));
        // Vesk_do_trans is passed only the scalar, so the op to apply is handed over through this
        // global.
        VK_op = op_;
    }
    // Runs in reverse order of construction: the global is cleared before its op is freed, and the
    // op is freed while the interpreter still exists.
    ~TransBench() {
        VK_op = nullptr;
        Vesk_op_free(op_);
        VK_vesk_destruct_level = 1;
        vesk_destruct(nullptr);
    }
    // A copy would free the same op and destroy the global interpreter a second time.
    TransBench(const TransBench&) = delete;
    TransBench& operator=(const TransBench&) = delete;

private:
    // The flag decides how the bytes count: E2 98 BA is one character with it and three without.
    static OP* konst(const std::string& s, bool utf8) {
        SV* sv = Vesk_newSVpvn(s.data(), s.size());
        if (utf8)
            SvUTF8_on(sv);
        return Vesk_newSVOP(OP_CONST, 0, sv);
    }
    OP* op_ = nullptr;
};

// Both ends are included, and lo above hi gives an empty string. hi must be below the largest char
// value for the loop to end.
std::string range(char lo, char hi) {
    std::string s;
    for (char c = lo; c <= hi; c++)
        s += c;
    return s;
}

void BM_TransRot13InPlace(benchmark::State& state) {
    const std::string lower = range('a', 'z'), upper = range('A', 'Z');
    // The two lists pair up by position: the replacement starts at 'n', so 'a' becomes 'n' and 'n'
    // becomes 'a', with upper case treated alike.
    TransBench tb(lower + upper, false,
                  lower.substr(13) + lower.substr(0, 13) + upper.substr(13) + upper.substr(0, 13),
                  false);
    // Created after tb, which sets up the interpreter, and released before tb is destroyed at the
    // end of the scope.
    SV* sv = Vesk_newSVpvn(ascii_text().data(), ascii_text().size());
    for (auto _ : state)
        benchmark::DoNotOptimize(Vesk_do_trans(sv));
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)BENCH_TEXT_BYTES);
    SvREFCNT_dec(sv);
}
BENCHMARK(BM_TransRot13InPlace);

void BM_CxxTableRot13InPlace(benchmark::State& state) {
    unsigned char table[BENCH_TABLE];
    // Bytes map to themselves unless they are letters. For 'n', (13 + 13) % 26 is 0, which gives
    // 'a'.
    for (unsigned i = 0; i < BENCH_TABLE; i++) {
        table[i] = (unsigned char)i;
        if (i >= 'a' && i <= 'z')
            table[i] = (unsigned char)('a' + (i - 'a' + 13) % 26);
        if (i >= 'A' && i <= 'Z')
            table[i] = (unsigned char)('A' + (i - 'A' + 13) % 26);
    }
    std::string s = ascii_text();
    for (auto _ : state) {
        // The cast to unsigned char keeps the index within 0 to 255 even where char is signed.
        for (char& c : s)
            c = (char)table[(unsigned char)c];
        benchmark::DoNotOptimize(s.data());
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)BENCH_TEXT_BYTES);
}
BENCHMARK(BM_CxxTableRot13InPlace);

void BM_TransCountBytes(benchmark::State& state) {
    TransBench tb(range('a', 'z'), false, "", false);
    SV* sv = Vesk_newSVpvn(ascii_text().data(), ascii_text().size());
    for (auto _ : state)
        benchmark::DoNotOptimize(Vesk_do_trans(sv));
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)BENCH_TEXT_BYTES);
    SvREFCNT_dec(sv);
}
BENCHMARK(BM_TransCountBytes);

void BM_TransCountWideThroughMap(benchmark::State& state) {
    TransBench tb("\xE2\x98\xBA", true, "", false);
    SV* sv = Vesk_newSVpvn(mixed_text().data(), mixed_text().size());
    SvUTF8_on(sv);
    for (auto _ : state)
        benchmark::DoNotOptimize(Vesk_do_trans(sv));
    // Uses the real length, since the mixed text is not cut to BENCH_TEXT_BYTES.
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)mixed_text().size());
    SvREFCNT_dec(sv);
}
BENCHMARK(BM_TransCountWideThroughMap);

}  // namespace

int main(int argc, char** argv) {
    // Set before any benchmark runs, because each TransBench constructs its own interpreter.
    setenv("VESK_BADLANG", "0", 1);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
