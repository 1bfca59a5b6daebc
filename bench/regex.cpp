/* Regex benchmarks: the regex-redux workload (nine counted alternations and
 * five substitutions over a generated 5 MB DNA text, also each substitution
 * alone) and a literal search for a 20-byte string in 100 MB.
 * bench/regex_redux.py does the same work with Python's re for comparison.
 * Then tries: an alternation of many words over a 5 MB text of bytes and
 * over the same text as UTF-8 with some wide characters, and repeats of
 * fixed-length groups. */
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
// Exactly 100 filler blocks, so the haystack loop ends on this size without overshooting.
constexpr size_t LITERAL_BYTES = 100u << 20; /* 100 MB haystack */
constexpr size_t BLOCK_BYTES = 1u << 20;     /* filler block, repeated */

// Produces one header line and then n letters in lines of LINE_WIDTH, drawn by weight from iub.
// The seed is fixed, so each run searches the same text.
std::string make_fasta(size_t n) {
    static const char iub[] = "acgtBDHKMNRSVWY";
    static const double prob[] = {0.27, 0.12, 0.12, 0.27, 0.02, 0.02, 0.02, 0.02, 0.02, 0.02, 0.02, 0.02, 0.02, 0.02, 0.02};
    U32 last = 42;
    std::string out = ">THREE Homo sapiens frequency\n";
    out.reserve(n + n / LINE_WIDTH + 64);
    size_t col = 0;
    for (size_t i = 0; i < n; i++) {
        // The largest product, 139967 * 3877 plus 29573, is about 543 million and fits U32, so the
        // sequence never wraps.
        last = (last * LCG_IA + LCG_IC) % LCG_IM;
        double r = double(last) / LCG_IM;
        size_t k = 0;
        // Walks the cumulative weights until they pass r. The first step gives last = 52439 and r
        // = 0.37, which lies between 0.27 and 0.39 and so picks 'c'. The bound on k keeps the last
        // letter as the fallback if rounding leaves the sum just under 1.
        double acc = prob[0];
        while (r >= acc && k + 1 < sizeof prob / sizeof prob[0]) acc += prob[++k];
        out.push_back(iub[k]);
        if (++col == LINE_WIDTH) { out.push_back('\n'); col = 0; }
    }
    out.push_back('\n');
    return out;
}

// The caller owns the result and releases it with Vesk_pregfree. The length comes from strlen, so
// a pattern cannot contain a NUL byte.
REGEXP* comp(const char* pat, U32 flags = 0) { return Vesk_re_compile_pvn(pat, strlen(pat), flags); }

// Counts non-overlapping matches from left to right. Each search starts at p but still passes b as
// the start of the string, and the offsets are read relative to b.
size_t count_matches(REGEXP* rx, const std::string& s, U32 flags = 0) {
    char* b = const_cast<char*>(s.data());
    char* e = b + s.size();
    char* p = b;
    size_t n = 0;
    while (p <= e && Vesk_regexec_flags(rx, p, e, b, 0, nullptr, nullptr, flags)) {
        n++;
        I32 end = RX_OFFS(rx)[0].end;
        // An empty match moves on by one byte, or the same position would match for ever. A match
        // at 5..9 resumes at 9, an empty one at 5 resumes at 6. Since p may equal e, an empty
        // match at the very end is counted too.
        p = b + (end > RX_OFFS(rx)[0].start ? end : end + 1);
    }
    return n;
}

// Replaces every match with repl, taken literally, by copying the gap before the match and then
// repl. The input is left alone and a new string is returned.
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
        // After an empty match the next byte is copied by hand, because the search skips over it.
        // A pattern that matches empty everywhere turns "ab" with repl "-" into "-a-b-".
        if (en == st) {
            if (b + en < e) out.push_back(b[en]);
            p = b + en + 1;
        } else {
            p = b + en;
        }
    }
    // Copies what follows the last match. After an empty match at the end p is e + 1, and there is
    // nothing left to copy.
    if (p < e) out.append(p, size_t(e - p));
    return out;
}

// Each entry is an eight-base word and its reverse complement, so both strands are counted; all
// but the first allow other bases at one position.
const char* const VARIANTS[] = {
    "agggtaaa|tttaccct",         "[cgt]gggtaaa|tttaccc[acg]", "a[act]ggtaaa|tttacc[agt]t",
    "ag[act]gtaaa|tttac[agt]ct", "agg[act]taaa|ttta[agt]cct", "aggg[acg]aaa|ttt[cgt]ccct",
    "agggt[cgt]aa|tt[acg]accct", "agggta[cgt]a|t[acg]taccct", "agggtaa[cgt]|[acg]ttaccct",
};
// The order matters when the pairs run in sequence: the fourth pattern consumes the <4>, <3> and
// <2> written by the first three, and the fifth consumes the bars written by the fourth.
const char* const SUBST[][2] = {
    {"tHa[Nt]", "<4>"}, {"aND|caN|Ha[DS]|WaS", "<3>"}, {"a[NSt]|BY", "<2>"}, {"<[^>]*>", "|"}, {"\\|[^|][^|]*\\|", "-"},
};

// One pass removes the header line and all newlines, leaving REDUX_BYTES letters. The result is
// built once and shared by the benchmarks that use DNA text.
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
    // The text has a, c, g and t in lower case only, so folding affects the matcher's work but not
    // the number of matches.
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
        // The copy is part of the measured time; each iteration has to start again from the
        // unsubstituted sequence.
        std::string s = seq;
        for (size_t i = 0; i < rxs.size(); i++) s = substitute(rxs[i], s, SUBST[i][1]);
        len = s.size();
        benchmark::DoNotOptimize(len);
    }
    state.counters["length"] = double(len);
    for (REGEXP* rx : rxs) Vesk_pregfree(rx);
}
BENCHMARK(BM_ReduxSubstitutions)->Unit(benchmark::kMillisecond);

void BM_ReduxSubstitutionEach(benchmark::State& state) {
    const std::string& seq = redux_input();
    size_t i = size_t(state.range(0));
    REGEXP* rx = comp(SUBST[i][0]);
    size_t len = 0;
    for (auto _ : state) {
        len = substitute(rx, seq, SUBST[i][1]).size();
        benchmark::DoNotOptimize(len);
    }
    state.counters["length"] = double(len);
    Vesk_pregfree(rx);
}
// The argument indexes SUBST directly, so the range must follow its five entries. Run alone on the
// raw sequence, patterns 3 and 4 find no '<' or '|' and measure a scan without replacements.
BENCHMARK(BM_ReduxSubstitutionEach)->DenseRange(0, 4)->Unit(benchmark::kMillisecond);

/* Words of the trie benchmarks, and a text that holds some of them. */
constexpr size_t TRIE_WORDS = 64;
constexpr size_t TRIE_WORD_LEN = 6;
constexpr size_t TRIE_TEXT_BYTES = 5u << 20;

// The fixed seed makes every call return the same list, which is why the words planted by
// trie_text are the ones trie_pattern looks for.
std::vector<std::string> trie_words() {
    std::vector<std::string> w;
    U32 last = 7;
    for (size_t i = 0; i < TRIE_WORDS; i++) {
        std::string s;
        for (size_t j = 0; j < TRIE_WORD_LEN; j++) {
            last = (last * LCG_IA + LCG_IC) % LCG_IM;
            s.push_back(char('a' + last % 26));
        }
        w.push_back(s);
    }
    return w;
}

/* Lower-case letters and spaces with a word of the list every ~4 KB; with
 * wide, every 64th letter is replaced by U+03B1 (two bytes). */
std::string trie_text(bool wide) {
    std::vector<std::string> words = trie_words();
    std::string t;
    t.reserve(TRIE_TEXT_BYTES + 64);
    U32 last = 99;
    size_t k = 0;
    while (t.size() < TRIE_TEXT_BYTES) {
        last = (last * LCG_IA + LCG_IC) % LCG_IM;
        // Tested before the wide case because 4096 is a multiple of 64; in the other order a wide
        // text would never receive a word.
        if (++k % 4096 == 0) { t += words[last % TRIE_WORDS]; continue; }
        if (wide && k % 64 == 0) { t += "\xCE\xB1"; continue; }
        t.push_back(last % 7 == 0 ? ' ' : char('a' + last % 26));
    }
    return t;
}

std::string trie_pattern(bool wide) {
    std::string pat;
    for (const std::string& w : trie_words()) {
        // No bar goes before the first word, since an empty alternative would match at every
        // position.
        if (!pat.empty()) pat += "|";
        pat += w;
    }
    // The text holds U+03B1 only singly, between other characters, so this branch can begin to
    // match there but never completes.
    if (wide) pat += "|\xCE\xB1\xCE\xB2\xCE\xB3";   /* a word of wide characters */
    return pat;
}

void BM_TrieManyWords(benchmark::State& state) {
    static const std::string text = trie_text(false);
    std::string pat = trie_pattern(false);
    REGEXP* rx = Vesk_re_compile_pvn(pat.data(), pat.size(), 0);
    size_t n = 0;
    for (auto _ : state) {
        n = count_matches(rx, text);
        benchmark::DoNotOptimize(n);
    }
    state.counters["matches"] = double(n);
    Vesk_pregfree(rx);
}
BENCHMARK(BM_TrieManyWords)->Unit(benchmark::kMillisecond);

void BM_TrieManyWordsUtf8(benchmark::State& state) {
    static const std::string text = trie_text(true);
    std::string pat = trie_pattern(true);
    // The pattern and the subject are each declared UTF-8 separately, here and by the flag passed
    // to count_matches.
    REGEXP* rx = Vesk_re_compile_pvn(pat.data(), pat.size(), VESK_RE_UTF8);
    size_t n = 0;
    for (auto _ : state) {
        n = count_matches(rx, text, EXEC_SUBJECT_UTF8);
        benchmark::DoNotOptimize(n);
    }
    state.counters["matches"] = double(n);
    Vesk_pregfree(rx);
}
BENCHMARK(BM_TrieManyWordsUtf8)->Unit(benchmark::kMillisecond);

/* Repeats of fixed-length groups over the DNA text, one pattern each. */
const char* const FIXED_REPEATS[] = {"(?:ag){3,}", "(ac|gt){2,}t", "(?:[acgt]{3}){4}aaa"};

void BM_FixedLengthRepeats(benchmark::State& state) {
    const std::string& seq = redux_input();
    REGEXP* rx = comp(FIXED_REPEATS[state.range(0)]);
    size_t n = 0;
    for (auto _ : state) {
        n = count_matches(rx, seq);
        benchmark::DoNotOptimize(n);
    }
    state.counters["matches"] = double(n);
    Vesk_pregfree(rx);
}
// The argument indexes FIXED_REPEATS, so the upper bound must follow the length of that array.
BENCHMARK(BM_FixedLengthRepeats)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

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
        // The filler is lower-case letters only, so the hyphenated needle occurs once. It starts
        // 100 bytes before the end, at offset 104857500, and nearly the whole haystack is scanned
        // first.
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
