/* re_trace.h: what the tracing build of the regex units calls (through
 * RE_TRACE in regcomp.h) and what the re extension's engine table is
 * made of. Included by regcomp.h in that build only. */
#pragma once
#include <utility>
#include <vector>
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
constexpr U32 RE_DEBUG_EXTRA_TRIE = 0x010000;
constexpr U32 RE_DEBUG_EXTRA_OFFSETS = 0x020000;
constexpr U32 RE_DEBUG_EXTRA_OFFSET_WARN = 0x040000;
constexpr U32 RE_DEBUG_EXTRA_OPTIMISE = 0x100000;
U32 re_trace_mask();

/* The match trace's switch sets. */
constexpr U32 RE_DEBUG_EXECUTE_TRIE = 0x000400;
constexpr U32 RE_DEBUG_EXTRA_STATE = 0x080000;
constexpr U32 RE_DEBUG_EXTRA_STACK = 0x280000;
constexpr U32 RE_DEBUG_EXTRA_BUFFERS = 0x400000;
constexpr U32 RE_DEBUG_EXTRA_GPOS = 0x800000;
constexpr U32 RE_DEBUG_OPTIMISE_MORE = RE_DEBUG_COMPILE_OPTIMISE | RE_DEBUG_EXTRA_OPTIMISE;

/* A trace line, written when the mask has every bit of all and, unless
 * any is 0, one of any. */
void re_trace_exec(U32 all, U32 any, const char* fmt, ...) VK_PRINTF(3, 4);
/* The position column alone, for the attempt that started at VK_reg_state. */
void re_trace_pos(const regnode* node, const U8* pos, const U8* bol, const U8* eol, bool utf8);
/* A check substring as the match trace shows it: at most 30 characters,
 * the newline of one tied to the end left out. */
const char* re_trace_substr(SV* v, int pad);

/* The start-position scan by a start class, and a candidate start the
 * automaton of a leading trie found. */
void re_trace_stclass(regexp_program* prog, regnode* cl, const U8* s, const U8* end, bool utf8);
void re_trace_aho_step(regexp_program* prog, const reg_aho* aho, const U8* at, const U8* bol, const U8* end,
                       U32 from, U32 to);
void re_trace_aho_candidate(regexp_program* prog, const reg_aho* aho, const U8* at, const U8* bol, const U8* end,
                            bool utf8);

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
void re_trace_trie_words(const reg_trie_data* t, HV* widemap, const U16* words, int count, I32 depth);
void re_trace_too_short(const U8* pos, const U8* till);
/* The word of a trie the matcher tries next, with where it goes on. */
void re_trace_alternation(regexp_program* prog, regnode* trie, const reg_trie_data* t, U16 word, I32 depth);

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
/* Trie construction: the scan of an alternation for runs of literal
 * alternatives (the header when cur is null, the end when cur is the
 * tail), a run turned into a trie, the trie's head line, its states as
 * transition lists (entries: column - 1, target), the packing, the
 * prefix its words share and where it then starts, the text the trie
 * node stands for, and an automaton's failure links. */
void re_trace_trie_scan(regexp_program* prog, regnode* tail, regnode* cur, regnode* first, regnode* last);
void re_trace_make_trie(regexp_program* prog, regnode* start, regnode* first, regnode* last, regnode* tail);
void re_trace_trie_head(const reg_trie_data* t, bool wide);
void re_trace_trie_lists(const reg_trie_data* t, bool wide, const std::vector<std::vector<std::pair<U32, U32>>>& lists,
                         const std::vector<U16>& wordnum, const std::vector<U32>& column_char);
void re_trace_trie_packed(const reg_trie_data* t);
void re_trace_trie_prefix(U32 state, U32 index, const U8* ch, int len, bool utf8);
void re_trace_trie_start(const reg_trie_data* t, HV* widemap);
void re_trace_trie_source(U32 offset, U32 length);
void re_trace_failtable(const U32* fail, U32 states);
/* A capture group's OPEN or CLOSE placed; a recursion numbered. */
void re_trace_paren(const char* which, I32 num, long node);
void re_trace_recurse(I32 num, I32 index);
/* A leading node stepped over on the way to the first significant one,
 * or (last) that node. */
void re_trace_first(regexp_program* prog, regnode* node, bool last);
/* The start class the optimiser made. */
void re_trace_synthetic(regexp_program* prog, regnode* cl);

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
