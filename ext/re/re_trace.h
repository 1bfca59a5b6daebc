/* re_trace.h: what the tracing build of the regex units calls (through
 * RE_TRACE in regcomp.h) and what the re extension's engine table is
 * made of. Included by regcomp.h in that build only. */
#pragma once
#include "dump.h"

/* The tracing engine's table: patterns it compiles keep it. */
extern "C" const regexp_engine my_reg_engine;

/* The trace switches, ${^RE_DEBUG_FLAGS}, read afresh by every caller. */
constexpr U32 RE_DEBUG_COMPILE_PARSE = 0x000001;
constexpr U32 RE_DEBUG_COMPILE_OPTIMISE = 0x000002;
constexpr U32 RE_DEBUG_COMPILE_TRIE = 0x000004;
constexpr U32 RE_DEBUG_COMPILE_DUMP = 0x000008;
constexpr U32 RE_DEBUG_COMPILE_FLAGS = 0x000010;
constexpr U32 RE_DEBUG_COMPILE_MASK = 0x0000FF;
constexpr U32 RE_DEBUG_EXECUTE_MASK = 0x00FF00;
constexpr U32 RE_DEBUG_EXTRA_OFFSETS = 0x020000;
constexpr U32 RE_DEBUG_EXTRA_OFFSET_WARN = 0x040000;
U32 re_trace_mask();

/* Hooks of the matcher: a node about to run, a failure, the count of a
 * simple repeat, an overall success. */
void re_trace_node(regexp_program* prog, regnode* scan, const U8* pos, const U8* bol, const U8* eol,
                   bool utf8, I32 depth);
void re_trace_fail(I32 depth);
void re_trace_repeat(regexp_program* prog, regnode* item, I32 count, I32 max, I32 depth);
void re_trace_success();
/* The matcher's entry, a trie's walk (the words found on it) and an end
 * reached before the least end the caller asked for. */
void re_trace_regmatch_start();
void re_trace_trie_words(const reg_trie_data* t, const U16* words, int count, I32 depth);
void re_trace_too_short(const U8* pos, const U8* till);

/* Hooks of the compiler: the parse trace (a routine entered, a node
 * inserted, a chain of nodes linked on), the passes, the optimiser's
 * steps and results, and each trie built. */
void re_trace_compile_start();
void re_trace_parse(const char* parse, const char* end, long node, int depth, const char* tag);
void re_trace_insert(const char* parse, const char* end, long node, U8 kind);
void re_trace_tail(regexp_program* prog, regnode* p, regnode* val, const char* parse, const char* end, long node);
void re_trace_compile_line(U32 bit, const char* text);
void re_trace_second_pass(I32 size);
void re_trace_peep(regexp_program* prog, regnode* scan, int depth);
void re_trace_minlen(I32 found, I32 stored);
void re_trace_trie(const reg_trie_data* t, bool wide);

/* The descriptions and dumps. */
void my_regprop(regexp_program* prog, SV* sv, regnode* node);
void my_regdump(REGEXP* rx);
/* The table of the nodes' source positions. */
void re_trace_offsets(regexp_program* prog);
/* The "Compiling REx", "Matching REx" and like headers. */
void re_trace_compiling(SV* pattern);
void re_trace_start_match(REGEXP* rx, bool utf8, const char* start, const char* end, const char* blurb);
/* Pattern text pretty-printed into a scratch value: quoted, at most max
 * characters, "%" escapes. */
const char* re_trace_pretty(int pad, const char* s, STRLEN len, STRLEN max, bool utf8, int colour, U32 flags);
const char* re_trace_colour(int i);
