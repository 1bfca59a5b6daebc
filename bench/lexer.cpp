// Tokenizer throughput: a generated 10 MB source (statements with
// variables, numbers, strings with interpolation and escapes, hash
// subscripts, calls and blocks) is lexed to its end as a string unit and
// as a file read line by line. The figures are tokens and bytes per second.
#include <benchmark/benchmark.h>

#include "vesk.h"

#include <unistd.h>

#include <cstdio>
#include <string>

namespace {

constexpr size_t kSourceBytes = 10u << 20;  // 10 MB

// One block of typical code; repeated until the source is large enough.
const char kBlock[] =
    "$total += $count * 2 + 0x1f - 1_000;\n"
    "print \"item $name: $h{key} of @list\\n\";\n"
    "if ($x <= 10 && $y ne 'abc') { $z = [1, 2, 3]; }\n"
    "foo($a, $b) unless $c // 0;\n"
    "$s = 'single quoted text' . \"\\x41\\t\\U$v\\E\";\n"
    "{ local $_ = $h{-name}; $n++ }\n"
    "# a comment line that the tokenizer skips\n";

const std::string& source() {
    static std::string text;
    if (text.empty()) {
        while (text.size() < kSourceBytes)
            text += kBlock;
    }
    return text;
}

void init_once() {
    static bool done = false;
    if (done)
        return;
    Vesk_init_stacks();
    VK_strtab = (HV*)Vesk_newSV_type(SVt_PVHV);
    SvFLAGS(VK_strtab) &= ~SVf_SHAREKEYS;
    Vesk_hv_ksplit(VK_strtab, 512);
    VK_defstash = (HV*)Vesk_newSV_type(SVt_PVHV);
    Vesk_hv_name_set(VK_defstash, "main", 4, 0);
    VK_curstash = VK_defstash;
    VK_compiling.line = 1;
    VK_curcop = &VK_compiling;
    VeskIO_stdstreams();
    done = true;
}

// Lexes the current unit to its end, freeing every value; returns tokens.
int64_t drain() {
    int64_t n = 0;
    for (;;) {
        const I32 t = Vesk_yylex();
        n++;
        if (t == 0)
            break;
        if (t >= VESK_TOKEN_FIRST_NAMED && t <= VESK_TOKEN_LAST_NAMED) {
            const int kind = VK_token_kind[t - VESK_TOKEN_FIRST_NAMED];
            if (kind == 2 && VK_parser->lookahead_value.opval)
                Vesk_op_free(VK_parser->lookahead_value.opval);
            else if (kind == 3)
                Vesk_safesysfree(VK_parser->lookahead_value.pval);
        }
        // What the grammar's statement rules would do after a statement.
        if ((t == ';' || t == '}') && VK_parser->lex_mode == LM_NORMAL)
            VK_parser->expectation = EXPECT_STATEMENT;
    }
    return n;
}

void LexString(benchmark::State& state) {
    init_once();
    const std::string& text = source();
    int64_t tokens = 0;
    VK_in_eval = 1;  // a string unit, like the text of an eval
    for (auto _ : state) {
        Vesk_push_scope();
        Vesk_lex_start(Vesk_sv_2mortal(Vesk_newSVpvn(text.data(), text.size())), nullptr, true);
        tokens += drain();
        Vesk_pop_scope();
        Vesk_free_tmps();
    }
    VK_in_eval = 0;
    state.counters["tokens/s"] = benchmark::Counter((double)tokens, benchmark::Counter::kIsRate);
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)text.size());
}
BENCHMARK(LexString)->Unit(benchmark::kMillisecond);

void LexFile(benchmark::State& state) {
    init_once();
    const std::string& text = source();
    const char* t = getenv("TMPDIR");
    const std::string path = std::string(t && *t ? t : "/tmp") + "/vesk_bench_lexer.vk";
    if (FILE* f = fopen(path.c_str(), "w")) {
        fwrite(text.data(), 1, text.size(), f);
        fclose(f);
    }
    int64_t tokens = 0;
    for (auto _ : state) {
        Vesk_push_scope();
        Vesk_lex_start(nullptr, VeskIO_open(path.c_str(), "r"), true);
        tokens += drain();
        Vesk_pop_scope();
        Vesk_free_tmps();
    }
    unlink(path.c_str());
    state.counters["tokens/s"] = benchmark::Counter((double)tokens, benchmark::Counter::kIsRate);
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)text.size());
}
BENCHMARK(LexFile)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
