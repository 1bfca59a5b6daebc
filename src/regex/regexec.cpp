/* regexec.cpp: the regex match driver and the backtracking matcher.
 *
 * The matcher never recurses in C: every alternative, repeat, lookaround,
 * atomic group and sub-pattern call runs in one loop. Two stacks carry the
 * state. The choice stack holds the points to resume on failure; each
 * records the height of the capture undo log, so resuming it first puts
 * back every capture written since. Frames (loop counters, lookaround and
 * call contexts) are immutable records in a per-match arena: a choice
 * point keeps the frame pointer it was made under, so backtracking into a
 * loop body or a called group sees exactly the counters of that moment.
 * A lookaround or atomic group that succeeds cuts the choice stack back to
 * its own entry, which is what makes it atomic; a repetition of a CURLYM
 * item does the same (every way through a fixed-length item without
 * captures ends at the same place), so the whole repeat keeps one choice
 * point that gives back a repetition at a time. Pattern and subject are
 * compared in one encoding: a byte pattern with Latin-1 literals meets a
 * UTF-8 subject through its UTF-8 twin, and a UTF-8 pattern meets a byte
 * subject holding bytes above 0x7F through an upgraded copy.
 *
 * Code blocks run the interpreter from inside the loop. A pattern one
 * returns runs in the same loop, in a context of its own (program and
 * captures) that choice points and capture changes name, so backtracking
 * across the call restores the right one. What blocks leave on the save
 * stack (their my and local) is unwound with the choice point it came
 * after. */
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <malloc.h>
#include <string>
#include <vector>

#include "regcomp.h"

/* ====================================================================== */
/* Engine table                                                           */
/* ====================================================================== */

/* The check literal's value: its byte form when set, else its UTF-8 form. */
/* Match trace lines: under any match switch, or under the optimiser's
 * detailed switches. */
#define RE_EXEC(...) RE_TRACE(re_trace_exec(0, RE_DEBUG_EXECUTE_MASK, __VA_ARGS__))
#define RE_EXEC_MORE(...) RE_TRACE(re_trace_exec(RE_DEBUG_OPTIMISE_MORE, 0, __VA_ARGS__))

static SV* S_checkstr(REGEXP* rx) {
    check_substr_set* cs = RX_CHECK(rx);
    if (!cs) return nullptr;
    return cs->check.bytes ? cs->check.bytes : cs->check.utf8;
}

SV* Vesk_re_intuit_string(REGEXP* rx) { return S_checkstr(rx); }

#ifndef VESK_RE_TRACING
extern "C" const regexp_engine VK_core_reg_engine = {
    Vesk_re_compile, Vesk_regexec_flags, Vesk_re_intuit_start, Vesk_re_intuit_string, Vesk_regfree_internal,
    Vesk_reg_numbered_buff_fetch, Vesk_reg_numbered_buff_store, Vesk_reg_numbered_buff_length,
    Vesk_reg_named_buff, Vesk_reg_named_buff_iter, Vesk_reg_qr_package,
};
#endif

/* ====================================================================== */
/* Match state                                                            */
/* ====================================================================== */

#ifndef VESK_RE_TRACING
struct reg_state VK_reg_state = {};
#endif
static_assert(sizeof(reg_state) == SAVE_RE_STATE_WORDS * sizeof(SAVE_WORD), "the match state is 19 save words");

/* Room for "%lu" of any group number, with its NUL. */
constexpr size_t GROUP_NAME_BUF = 22;

/* The inner code may match and so rewrite $1, $2, ...: localise each of
 * the outer match's group variables that exists, so scope exit brings the
 * outer values back. Only existing globs are touched: looking a name up
 * must not create it. */
static void S_localise_group_vars() {
    if (!VK_curpm || !VK_defstash) return;
    REGEXP* rx = VK_curpm->pmregexp;
    if (!rx) return;
    U32 n = RX_BODY(rx)->paren_count;
    for (U32 i = 1; i <= n; i++) {
        char name[GROUP_NAME_BUF];
        int len = snprintf(name, sizeof name, "%lu", static_cast<unsigned long>(i));
        SV** gvp = hv_fetch(VK_defstash, name, len, 0);
        if (!gvp || !*gvp || SvTYPE(*gvp) != SVt_PVGV) continue;
        GV* gv = reinterpret_cast<GV*>(*gvp);
        if (GvGP(gv) && GvSV(gv)) Vesk_save_scalar(gv);
    }
}

void Vesk_save_re_context(void) {
    Vesk_save_vptr(&VK_curcop);
    if (VK_savestack_ix + SAVE_RE_STATE_WORDS + 1 > VK_savestack_max) Vesk_savestack_grow_cnt(SAVE_RE_STATE_WORDS + 1);
    memcpy(&VK_savestack[VK_savestack_ix], &VK_reg_state, sizeof VK_reg_state);
    VK_savestack_ix += SAVE_RE_STATE_WORDS;
    VK_savestack[VK_savestack_ix++].any_i64 = SAVEt_RE_STATE;
    /* The inner match makes its own buffers. */
    VK_reg_state.open_starts = nullptr;
    VK_reg_state.open_starts_size = 0;
    VK_reg_state.saved_copy = nullptr;
    VK_reg_state.saved_copy_len = 0;
    VK_reg_state.cache_max_iter = 0;
    VK_reg_state.cache_left_iter = 0;
    VK_reg_state.cache = nullptr;
    VK_reg_state.cache_size = 0;
    S_localise_group_vars();
}

/* The scope exit of a saved match state: the inner match's buffers go,
 * the outer record comes back. */
extern "C" void Vesk_re_state_restore(SAVE_WORD* saved) {
    reg_state old;
    memcpy(&old, saved, sizeof old);
    if (VK_reg_state.open_starts && VK_reg_state.open_starts != old.open_starts) S_re_free(VK_reg_state.open_starts);
    if (VK_reg_state.cache && VK_reg_state.cache != old.cache) S_re_free(VK_reg_state.cache);
    VK_reg_state = old;
}

/* ====================================================================== */
/* Match records                                                          */
/* ====================================================================== */

enum frame_kind : U8 { F_LOOP, F_LOOK, F_CALL, F_CURLYM, F_EVAL };

/* The pattern being run and its captures: the match's own, or those of a
 * pattern that a code block returned, which is matched in place with
 * captures of its own. Capture changes and choice points name the
 * context they belong to, so backtracking across a call restores the
 * right one. */
struct prog_ctx {
    REGEXP* rx;
    regexp_program* prog;
    U32 npar;
    I32* offs;          /* 2 * (npar + 1): start, end per group */
    I32* open_start;    /* npar + 1 */
    U32 lastparen, lastcloseparen;
};

struct frame {
    frame* parent;
    frame_kind kind;
    U8 look_kind;        /* F_LOOK: IFMATCH, UNLESSM or SUSPEND */
    U8 logical;          /* F_LOOK: the assertion is a condition */
    bool minmod;         /* F_LOOP: non-greedy */
    I32 count;           /* F_LOOP: iterations done; F_CALL: group called */
    regnode* node;       /* the CURLYX, lookaround or return node */
    const U8* pos;       /* F_LOOP: last iteration start; else entry position */
    size_t height;       /* F_LOOK: choice-stack height at entry; F_CURLYM: index of
                          * the repetition's BT_CURLYM_BODY entry */
    I32* saved;          /* F_CALL: captures at the call */
    prog_ctx* caller;    /* F_EVAL: the pattern that called the returned one */
};

enum bt_kind : U8 {
    BT_BRANCH, BT_CURLY_GREEDY, BT_CURLY_LAZY, BT_WHILEM_EXIT, BT_WHILEM_BODY, BT_CACHE_MARK,
    BT_LOOK, BT_PRUNE, BT_COMMIT, BT_SKIP, BT_MARK, BT_THEN, BT_TRIE,
    /* CURLYM: a repetition of the item is being tried (n repetitions done,
     * pos where this one started), or the continuation after n. */
    BT_CURLYM_BODY, BT_CURLYM_AFTER,
    /* A lazy general loop at its repeat limit: if the continuation fails,
     * the limit is what stopped the match. */
    BT_LOOP_LIMIT,
};

struct bt_entry {
    bt_kind kind;
    prog_ctx* ctx;
    I32 saves;           /* save-stack height: code blocks' changes since are undone */
    U8 aux8;
    I32 n, lim;
    regnode* node;
    regnode* item;
    const U8* pos;
    const U8* p2;
    frame* fr;
    size_t undo;
    int c1, c2;
    const char* name;
};

struct undo_entry {
    prog_ctx* ctx;
    I32 what;      /* >= 0: group offsets; -1 - n: open start of group n; -1000000: last parens */
    I32 a, b;
};
constexpr I32 UNDO_LASTPAREN = -1000000;
/* a: the $^R value before (an index into the kept values, -1 none). */
constexpr I32 UNDO_REPL = -1000001;

/* A sub-pattern call at the same position as one it is already inside
 * would never end; this many nested calls without progress are refused. */
constexpr int REG_MAX_NOCHANGE_DEPTH = 1000;
/* Frame arena chunk size in bytes. */
constexpr size_t REG_ARENA_CHUNK = 64 * 1024;
/* Room beyond twice its text that a pattern's saved subject may keep for
 * the next match's text to go over it. */
constexpr size_t REG_COPY_SLACK = 256;
/* The repeat cache is set up after this many WHILEM visits per subject
 * byte and loop: cheap loops never pay for it. */
constexpr I32 REG_CACHE_VISITS_PER_BYTE = 1;

template <typename T>
struct grow_array {
    T* v = nullptr;
    size_t n = 0, cap = 0;
    void push(const T& x) {
        if (n == cap) {
            cap = cap ? cap * 2 : FIRST_CAP;
            v = static_cast<T*>(S_re_realloc(v, sizeof(T) * cap));
        }
        v[n++] = x;
    }
    void release() { S_re_free(v); v = nullptr; n = cap = 0; }
    /* Starts on room an earlier match left (see spare_room). */
    void take(void*& room) { v = static_cast<T*>(room); cap = v ? FIRST_CAP : 0; room = nullptr; }
    /* Leaves room of the first size for the next match; frees the rest. */
    void leave(void*& room) {
        if (!room && cap == FIRST_CAP) { room = v; v = nullptr; n = cap = 0; }
        else release();
    }
    static constexpr size_t FIRST_CAP = 256;
};

struct arena {
    struct chunk { chunk* next; size_t used; alignas(16) char data[REG_ARENA_CHUNK]; };
    chunk* head = nullptr;
    void* alloc(size_t sz) {
        sz = (sz + 15) & ~size_t(15);
        if (!head || head->used + sz > REG_ARENA_CHUNK) {
            if (sz > REG_ARENA_CHUNK) S_re_die("panic: regex frame too large");
            chunk* c = static_cast<chunk*>(S_re_malloc(sizeof(chunk)));
            c->next = head;
            c->used = 0;
            head = c;
        }
        void* p = head->data + head->used;
        head->used += sz;
        return p;
    }
    void release() {
        while (head) { chunk* n = head->next; S_re_free(head); head = n; }
    }
    void take(chunk*& room) { head = room; room = nullptr; }
    /* Leaves one chunk for the next match; frees the rest. */
    void leave(chunk*& room) {
        if (!room && head) {
            chunk* const keep = head;
            head = head->next;
            keep->next = nullptr;
            keep->used = 0;
            room = keep;
        }
        release();
    }
};

/* Room one match leaves for the next: the first blocks of the backtrack
 * and undo stacks and one frame chunk, which most matches need and whose
 * sizes take the allocator's slow path each time. A match run inside a
 * match (by a code block) finds the room taken and allocates its own. */
struct spare_room {
    void* bt = nullptr;
    void* undo = nullptr;
    arena::chunk* frames = nullptr;
};
static spare_room S_spare;

enum cut_kind { CUT_NONE, CUT_PRUNE, CUT_COMMIT, CUT_SKIP };

/* Groups whose offsets a match keeps in its context rather than on the heap. */
constexpr U32 TOP_ROOM_GROUPS = 9;

struct match_ctx {
    /* The current context's fields, copied out of *cur by S_enter. */
    REGEXP* rx;
    regexp_program* prog;
    U32 npar;
    I32* offs;
    I32* open_start;
    prog_ctx* cur;
    prog_ctx top;       /* the pattern being matched */
    const U8* bol;
    const U8* eol;
    const U8* till;
    const U8* gpos;
    bool utf8;
    grow_array<bt_entry> bt;
    grow_array<undo_entry> undo;
    arena frames;
    U8* cache;
    size_t cache_bytes;
    I64 cache_countdown;
    cut_kind cut;
    const U8* cut_point;
    /* The names $REGMARK and $REGERROR report for this attempt: the
     * latest named verb reached, and the name the failure is blamed on. */
    const char* mark_name;
    const char* error_name;
    /* Code blocks: the match-wide set-up (null until the first block
     * runs), the current $^R value on the path (an index into the set-up's
     * kept values, -1 none), and the patterns blocks returned. */
    struct code_setup* code;
    I32 repl_ix;
    grow_array<struct returned_pattern> returned;
    /* The top context's offsets and open starts when its groups fit. */
    I32 top_offs_room[2 * (TOP_ROOM_GROUPS + 1)];
    I32 top_open_room[TOP_ROOM_GROUPS + 1];
};

/* What the first code block of a match sets up, and what the match's end
 * (or an error unwinding through it) puts back: $_ is the subject, pos()
 * follows the matcher, the capture variables read the pattern being run,
 * and the pattern's own results of an earlier match are kept aside. */
struct code_setup {
    bool on;
    SV* subject;
    MAGIC* pos_mg;
    I32 saved_pos;
    PMOP* saved_curpm;
    SV* outer_repl;            /* $^R before the match: gets the final value */
    AV* kept;                  /* every value $^R took (mortal, below the floor) */
    REGEXP* rx;                /* the matched pattern (the twin for a UTF-8 subject) */
    paren_pair* saved_offs;
    U32 saved_lastparen, saved_lastcloseparen;
    char* saved_subbeg;
    I32 saved_sublen;
    I32 saved_suboffset;
    I32 saved_subcoffset;
    bool saved_sub_span;
    bool saved_copy_done;
};

/* A pattern a code block returned, compiled from text, kept for the rest
 * of the match (the same text is compiled once). */
struct returned_pattern {
    char* text;
    STRLEN len;
    bool utf8;
    REGEXP* rx;
};

static bool VK_reg_cache_enabled = true;
void Vesk_reg_set_cache_enabled(bool on) { VK_reg_cache_enabled = on; }
static bool VK_reg_start_optimised = true;
void Vesk_reg_set_start_optimised(bool on) { VK_reg_start_optimised = on; }

static char VK_reg_mark_buf[256];
static char VK_reg_error_buf[256];
static const char* VK_reg_mark = nullptr;
static const char* VK_reg_error = nullptr;
const char* Vesk_reg_last_mark(void) { return VK_reg_mark; }
const char* Vesk_reg_last_error(void) { return VK_reg_error; }

/* ====================================================================== */
/* Captures and the undo log                                              */
/* ====================================================================== */

static inline void S_enter(match_ctx* m, prog_ctx* c) {
    m->cur = c;
    m->rx = c->rx;
    m->prog = c->prog;
    m->npar = c->npar;
    m->offs = c->offs;
    m->open_start = c->open_start;
}

#ifdef VESK_RE_TRACING
/* The names the trace gives this matcher's choice points: those of the
 * backtracking states they stand for. */
static const char* S_bt_name(bt_kind k) {
    static const char* const names[] = {
        "BRANCH_next", "CURLY_B_max", "CURLY_B_min", "WHILEM_A_max", "WHILEM_A_min", "WHILEM_cache",
        "IFMATCH_A", "PRUNE", "COMMIT", "SKIP", "MARKPOINT", "CUTGROUP", "TRIE_next",
        "CURLYM_A", "CURLYM_B", "WHILEM_limit",
    };
    return k < sizeof names / sizeof names[0] ? names[k] : "?";
}

/* The whole stack of choice points, the one just pushed first. */
static void S_trace_stack(const grow_array<bt_entry>& bt) {
    if (!(re_trace_mask() & RE_DEBUG_EXTRA_STACK)) return;
    const int depth = int(bt.n) - 1;
    for (size_t i = bt.n; i-- > 0;)
        re_trace_exec(0, 0, "%*s#%-3d %-10s %s\n", 34 + 2 * depth, "", int(i), S_bt_name(bt.v[i].kind), "");
}
#endif

static inline void S_bt_push(match_ctx* m, bt_entry& e) {
    e.ctx = m->cur;
    e.saves = VK_savestack_ix;
    m->bt.push(e);
    RE_TRACE(S_trace_stack(m->bt));
}

static inline void S_set_group(match_ctx* m, U32 n, I32 s, I32 e) {
    RE_TRACE(re_trace_exec(RE_DEBUG_EXTRA_BUFFERS, 0, "     saving \\%lu %ld(%ld)..%ld\n", (unsigned long)n,
                           long(m->offs[2 * n]), long(m->open_start[n]), long(m->offs[2 * n + 1])));
    m->undo.push({m->cur, I32(n), m->offs[2 * n], m->offs[2 * n + 1]});
    m->offs[2 * n] = s;
    m->offs[2 * n + 1] = e;
}

static inline void S_set_open(match_ctx* m, U32 n, I32 s) {
    m->undo.push({m->cur, -1 - I32(n), m->open_start[n], 0});
    m->open_start[n] = s;
}

static inline void S_set_lastparen(match_ctx* m, U32 lp, U32 lcp) {
    m->undo.push({m->cur, UNDO_LASTPAREN, I32(m->cur->lastparen), I32(m->cur->lastcloseparen)});
    m->cur->lastparen = lp;
    m->cur->lastcloseparen = lcp;
}

/* A counted repeat of a one-character group that took at least one
 * character: the group holds the last character, ending at p. */
static void S_curlyn_group(match_ctx* m, U32 n, const U8* p);

static void S_undo_to(match_ctx* m, size_t h) {
    while (m->undo.n > h) {
        undo_entry& u = m->undo.v[--m->undo.n];
        prog_ctx* c = u.ctx;
        if (u.what >= 0) {
            c->offs[2 * u.what] = u.a;
            c->offs[2 * u.what + 1] = u.b;
            RE_TRACE(re_trace_exec(RE_DEBUG_EXTRA_BUFFERS, 0, "     restoring \\%lu to %ld(%ld)..%ld%s\n",
                                   (unsigned long)u.what, long(u.a), long(c->open_start[u.what]), long(u.b), ""));
        }
        else if (u.what == UNDO_LASTPAREN) { c->lastparen = U32(u.a); c->lastcloseparen = U32(u.b); }
        else if (u.what == UNDO_REPL) m->repl_ix = u.a;
        else c->open_start[-1 - u.what] = u.a;
    }
}

/* ====================================================================== */
/* Character helpers                                                      */
/* ====================================================================== */

static inline U32 S_char_at(match_ctx* m, const U8* p, int* len) {
    U8 c = *p;
    if (!m->utf8 || c < 0x80) { *len = 1; return c; }
    int n = c < 0xC0 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : c < 0xF8 ? 4 : c < 0xFC ? 5 : 6;
    if (n == 1 || p + n > m->eol) { *len = 1; return c; }
    U32 cp = c & (0x7F >> n);
    for (int i = 1; i < n; i++) {
        if ((p[i] & 0xC0) != 0x80) { *len = 1; return c; }
        cp = (cp << 6) | (p[i] & 0x3F);
    }
    *len = n;
    return cp;
}

static inline const U8* S_hop_back(match_ctx* m, const U8* p) {
    if (p <= m->bol) return p;
    p--;
    if (m->utf8) while (p > m->bol && (*p & 0xC0) == 0x80) p--;
    return p;
}

static void S_curlyn_group(match_ctx* m, U32 n, const U8* p) {
    const U8* start = m->utf8 ? S_hop_back(m, p) : p - 1;
    S_set_group(m, n, I32(start - m->bol), I32(p - m->bol));
    S_set_lastparen(m, n > m->cur->lastparen ? n : m->cur->lastparen, n);
}

/* Above ASCII only UTF-8 subjects have word, space and digit characters
 * (a byte subject is ASCII-only outside the locale pragma). */
static inline bool S_is_space(bool u, U32 c) {
    return c < 128 ? (c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r') : u && Vesk_is_uni_space(c);
}
static inline bool S_is_digit(bool u, U32 c) { return c < 128 ? (c >= '0' && c <= '9') : u && Vesk_is_uni_digit(c); }
static inline bool S_is_word(bool u, U32 c) { return c < 128 ? (isalnum(int(c)) || c == '_') : u && Vesk_is_uni_alnum(c); }
static inline bool S_is_vertws(U32 c) { return (c >= 10 && c <= 13) || c == 0x85 || c == 0x2028 || c == 0x2029; }
static inline bool S_is_horizws(U32 c) {
    return c == 9 || c == ' ' || c == 0xA0 || c == 0x1680 || c == 0x180E || (c >= 0x2000 && c <= 0x200A) ||
           c == 0x202F || c == 0x205F || c == 0x3000;
}

/* A step decided by the current locale: the match result depends on
 * outside state, so the driver marks the pattern RXf_TAINTED_SEEN. */
static inline void S_taint_locale() { VK_reg_state.flags |= RE_STATE_TAINTED; }

/* Does the simple item at node n of prog match the character c (of a
 * UTF-8 subject when utf8)? */
static inline bool S_node_accepts(regexp_program* prog, bool utf8, regnode* n, U32 c) {
    switch (n->type) {
    case REG_ANY: return c != '\n';
    case SANY: case CANY: return true;
    case ANYOF:
        if (c < 256 && !(n->flags & (CLASS_RUNTIME | CLASS_UNICODE))) return ANYOF_TEST(n, c);
        return S_reg_class_match(prog, n, c);
    case ALNUM: return S_is_word(utf8, c);
    case ALNUML: S_taint_locale(); return c < 256 && (isalnum(int(c)) || c == '_');
    case NALNUM: return !S_is_word(utf8, c);
    case NALNUML: S_taint_locale(); return !(c < 256 && (isalnum(int(c)) || c == '_'));
    case SPACE: return S_is_space(utf8, c);
    case SPACEL: S_taint_locale(); return c < 256 && isspace(int(c));
    case NSPACE: return !S_is_space(utf8, c);
    case NSPACEL: S_taint_locale(); return !(c < 256 && isspace(int(c)));
    case DIGIT: return S_is_digit(utf8, c);
    case DIGITL: S_taint_locale(); return S_is_digit(utf8, c);
    case NDIGIT: return !S_is_digit(utf8, c);
    case NDIGITL: S_taint_locale(); return !S_is_digit(utf8, c);
    case VERTWS: return S_is_vertws(c);
    case NVERTWS: return !S_is_vertws(c);
    case HORIZWS: return S_is_horizws(c);
    case NHORIZWS: return !S_is_horizws(c);
    case EXACT: return c == U8(STRING(n)[0]);
    case EXACTF: { U8 p = U8(STRING(n)[0]); return c == p || (c < 256 && VK_fold_ascii[c] == p); }
    case EXACTFL: S_taint_locale(); return c < 256 && tolower(int(c)) == tolower(U8(STRING(n)[0]));
    default: return false;
    }
}
static inline bool S_simple_match(match_ctx* m, regnode* n, U32 c) { return S_node_accepts(m->prog, m->utf8, n, c); }

/* Count up to max repeats of a one-character item from *pp; moves *pp. */
static I32 S_regrepeat(match_ctx* m, regnode* item, const U8** pp, I32 max) {
    const U8* p = *pp;
    const U8* e = m->eol;
    I32 n = 0;
    if (!m->utf8 || item->type == CANY) {
        I64 avail = e - p;
        if (max != REG_INFTY && max < avail) e = p + max;
        switch (item->type) {
        case REG_ANY: {
            const U8* nl = static_cast<const U8*>(memchr(p, '\n', size_t(e - p)));
            n = I32((nl ? nl : e) - p);
            *pp = p + n;
            return n;
        }
        case SANY: case CANY:
            n = I32(e - p);
            *pp = e;
            return n;
        case EXACT: {
            U8 c = U8(STRING(item)[0]);
            while (p < e && *p == c) p++;
            break;
        }
        case ANYOF:
            if (!(item->flags & (CLASS_RUNTIME | CLASS_UNICODE))) {
                while (p < e && ANYOF_TEST(item, *p)) p++;
                break;
            }
            while (p < e && S_simple_match(m, item, *p)) p++;
            break;
        /* The byte tests of S_node_accepts, one loop per class. */
        case SPACE: while (p < e && S_is_space(false, *p)) p++; break;
        case NSPACE: while (p < e && !S_is_space(false, *p)) p++; break;
        case DIGIT: while (p < e && S_is_digit(false, *p)) p++; break;
        case NDIGIT: while (p < e && !S_is_digit(false, *p)) p++; break;
        case ALNUM: while (p < e && S_is_word(false, *p)) p++; break;
        case NALNUM: while (p < e && !S_is_word(false, *p)) p++; break;
        default:
            while (p < e && S_simple_match(m, item, *p)) p++;
            break;
        }
        n = I32(p - *pp);
        *pp = p;
        return n;
    }
    while (p < e && (max == REG_INFTY || n < max)) {
        int l;
        U32 c = S_char_at(m, p, &l);
        if (!S_simple_match(m, item, c)) break;
        p += l;
        n++;
    }
    *pp = p;
    return n;
}

static bool S_fold_eq(const U8* a, const U8* b, size_t n) {
    for (size_t i = 0; i < n; i++) if (a[i] != b[i] && VK_fold_ascii[a[i]] != b[i]) return false;
    return true;
}
/* ASCII text a, lower-cased, equals b. */
static bool S_lower_eq(const U8* a, const U8* b, size_t n) {
    for (size_t i = 0; i < n; i++) if (S_ascii_lower(a[i]) != b[i]) return false;
    return true;
}
static bool S_fold_eq_locale(const U8* a, const U8* b, size_t n) {
    for (size_t i = 0; i < n; i++) if (tolower(a[i]) != tolower(b[i])) return false;
    return true;
}

/* The end of the extended grapheme cluster at p (before the subject's
 * end) of a UTF-8 subject: prepended characters, a base (a Hangul
 * syllable of its jamo parts, or any other character) and the extending
 * marks after it. Something that cannot begin a cluster is one alone. */
static const U8* S_clump_end(match_ctx* m, const U8* p) {
    const U8* const e = m->eol;
    auto step = [e](const U8* q) { return e - q > UTF8SKIP(q) ? q + UTF8SKIP(q) : e; };
    const U8* const start = p;
    const U8* last_prepend = nullptr;
    while (p < e && Vesk_is_utf8_X_prepend(p)) { last_prepend = p; p = step(p); }
    /* A prepended character before nothing that begins a cluster is the
     * base itself. */
    if (last_prepend && (p >= e || !Vesk_is_utf8_X_begin(p))) p = last_prepend;
    if (!Vesk_is_utf8_X_begin(p)) return step(start);
    if (Vesk_is_utf8_X_non_hangul(p)) {
        p = step(p);
    } else if (Vesk_is_utf8_X_T(p)) {
        while (p < e && Vesk_is_utf8_X_T(p)) p = step(p);
    } else {
        while (p < e && Vesk_is_utf8_X_L(p)) p = step(p);
        if (p < e && Vesk_is_utf8_X_LV_LVT_V(p)) {
            const bool lvt = Vesk_is_utf8_X_LVT(p);
            p = step(p);
            if (!lvt) while (p < e && Vesk_is_utf8_X_V(p)) p = step(p);
            while (p < e && Vesk_is_utf8_X_T(p)) p = step(p);
        }
    }
    while (p < e && Vesk_is_utf8_X_extend(p)) p = step(p);
    return p;
}

/* A case-insensitive backreference on a UTF-8 subject: the group's text
 * g..ge and the subject from p agree character by character once each
 * character is lower-cased. The end of the subject's part, or null. */
static const U8* S_ref_fold_utf8(match_ctx* m, const U8* g, const U8* ge, const U8* p) {
    while (g < ge) {
        if (p >= m->eol) return nullptr;
        int gl, pl;
        U32 gc = S_char_at(m, g, &gl);
        U32 pc = S_char_at(m, p, &pl);
        if (gc != pc) {
            U8 gb[UTF8_MAXBYTES_CASE + 1], pb[UTF8_MAXBYTES_CASE + 1];
            STRLEN gn, pn;
            Vesk_to_uni_lower(gc, gb, &gn);
            Vesk_to_uni_lower(pc, pb, &pn);
            if (gn != pn || memcmp(gb, pb, gn) != 0) return nullptr;
        }
        g += gl;
        p += pl;
    }
    return p;
}

/* The byte the continuation must start with, for skipping hopeless
 * repeat counts: -1 when unknown. */
static void S_next_char_hint(match_ctx* m, regnode* next, int* c1, int* c2) {
    *c1 = *c2 = -1;
    /* A CLOSE may return from a called group: skip it only without calls. */
    while (next && !m->prog->has_gosub && (next->type == CLOSE || next->type == NOTHING || next->type == TAIL)) next = Vesk_regnext(next);
    if (!next || next->flags == 0) return;
    if (next->type == EXACT) { *c1 = *c2 = U8(STRING(next)[0]); }
    else if (next->type == EXACTF && !m->utf8) { *c1 = U8(STRING(next)[0]); *c2 = VK_fold_ascii[*c1]; }
}

/* ====================================================================== */
/* The matcher                                                            */
/* ====================================================================== */

/* A general loop stopped by its repeat limit rather than by its body:
 * the match may be wrong, say so once per match. */
static void S_warn_loop_limit() {
    if (VK_reg_state.flags & RE_STATE_LOOP_WARNED) return;
    VK_reg_state.flags |= RE_STATE_LOOP_WARNED;
    char msg[80];
    snprintf(msg, sizeof msg, "%s limit (%d) exceeded", "Complex regular subexpression recursion", REG_INFTY - 1);
    S_re_warn(WARN_REGEXP, msg);
}

static frame* S_new_frame(match_ctx* m) { return static_cast<frame*>(m->frames.alloc(sizeof(frame))); }

static frame* S_call_frame(match_ctx* m, frame* fr) {
    for (; fr && fr->kind != F_EVAL; fr = fr->parent) if (fr->kind == F_CALL) return fr;
    return nullptr;
}

static inline void S_push(match_ctx* m, bt_kind k, regnode* node, const U8* pos, frame* fr) {
    bt_entry e;
    e.name = nullptr;
    e.kind = k;
    e.node = node;
    e.pos = pos;
    e.fr = fr;
    e.undo = m->undo.n;
    S_bt_push(m, e);
}

/* Return from a called group: captures go back to their values at the
 * call (the called group's own captures do not leak out). */
static void S_call_return(match_ctx* m, frame* call) {
    I32* s = call->saved;
    for (U32 n = 0; n <= m->npar; n++) {
        if (m->offs[2 * n] != s[2 * n] || m->offs[2 * n + 1] != s[2 * n + 1]) S_set_group(m, n, s[2 * n], s[2 * n + 1]);
        if (m->open_start[n] != s[2 * (m->npar + 1) + n]) S_set_open(m, n, s[2 * (m->npar + 1) + n]);
    }
}

static bool S_cache_test(match_ctx* m, U32 idx, const U8* pos) {
    if (!m->cache) return false;
    size_t bit = size_t(idx - 1) * size_t(m->eol - m->bol + 1) + size_t(pos - m->bol);
    return m->cache[bit >> 3] & (1u << (bit & 7));
}
static void S_cache_set(match_ctx* m, U32 idx, const U8* pos) {
    if (!m->cache) return;
    size_t bit = size_t(idx - 1) * size_t(m->eol - m->bol + 1) + size_t(pos - m->bol);
    m->cache[bit >> 3] |= U8(1u << (bit & 7));
}

static const char* S_verb_name(match_ctx* m, regnode* scan) {
    if (scan->flags) return nullptr;
    program_data* d = m->prog->data;
    if (!d || ARG(scan) >= d->count || d->kinds[ARG(scan)] != 'S') return nullptr;
    return static_cast<const char*>(d->slots[ARG(scan)]);
}

/* A CURLYM in progress: the fields its two choice-point kinds carry. */
struct curlym_run {
    regnode* node;      /* the CURLYM */
    const U8* pos;      /* the end of the repetitions done */
    frame* fr;          /* the frame around the CURLYM */
    I32 count;          /* repetitions done */
    I32 blen;           /* characters of one repetition, known after the first */
    int c1, c2;         /* first byte of the continuation, CURLYM_HINT_UNSET before it is looked up */
    bool minimal;
};
constexpr int CURLYM_HINT_UNSET = -2;

static inline void S_curlym_load(curlym_run* c, const bt_entry& b) {
    c->node = b.node; c->pos = b.pos; c->fr = b.fr; c->count = b.n; c->blen = b.lim;
    c->c1 = b.c1; c->c2 = b.c2; c->minimal = b.aux8;
}
static inline void S_curlym_push(match_ctx* m, bt_kind k, const curlym_run* c) {
    bt_entry e;
    memset(&e, 0, sizeof e);
    e.kind = k; e.node = c->node; e.pos = c->pos; e.fr = c->fr; e.undo = m->undo.n;
    e.n = c->count; e.lim = c->blen; e.c1 = c->c1; e.c2 = c->c2; e.aux8 = c->minimal;
    S_bt_push(m, e);
}
/* Characters from a to b of the subject. */
static inline I32 S_chars_between(match_ctx* m, const U8* a, const U8* b) {
    if (!m->utf8) return I32(b - a);
    I32 n = 0;
    for (; a < b; a++) if ((*a & 0xC0) != 0x80) n++;
    return n;
}
static inline const U8* S_hop_back_n(match_ctx* m, const U8* p, I32 n) {
    if (!m->utf8) return p - n;
    while (n-- > 0) p = S_hop_back(m, p);
    return p;
}

/* One repetition of a CURLYM item made only of literals, one-character
 * tests and tries of equal-length words, matched in place from p: its end,
 * or null when it does not match. NOT_SIMPLE when the item has anything
 * else (then the main loop runs it). */
static const U8* const NOT_SIMPLE = reinterpret_cast<const U8*>(1);
static const U8* S_match_fixed(match_ctx* m, regnode* n, const U8* p) {
    for (; n && n->type != SUCCEED; n = Vesk_regnext(n)) {
        switch (n->type) {
        case EXACT: {
            size_t len = n->flags;
            if (m->utf8 && !SvUTF8(m->rx))
                for (size_t i = 0; i < len; i++) if (U8(STRING(n)[i]) >= 0x80) return NOT_SIMPLE;
            if (size_t(m->eol - p) < len || memcmp(p, STRING(n), len) != 0) return nullptr;
            p += len;
            break;
        }
        case REG_ANY: case SANY: case ANYOF: case ALNUM: case NALNUM: case SPACE: case NSPACE: case DIGIT: case NDIGIT:
        case VERTWS: case NVERTWS: case HORIZWS: case NHORIZWS: {
            if (p >= m->eol) return nullptr;
            int l;
            U32 c = S_char_at(m, p, &l);
            if (!S_simple_match(m, n, c)) return nullptr;
            p += l;
            break;
        }
        case TRIE: case TRIEC: {
            const auto* t = static_cast<const reg_trie_data*>(m->prog->data->slots[ARG(n)]);
            if (t->jump || t->minlen != t->maxlen || (n->flags == EXACTF && SvUTF8(m->rx))) return NOT_SIMPLE;
            HV* widemap = static_cast<HV*>(m->prog->data->slots[ARG(n) + 1]);
            U32 state = t->startstate;
            for (U64 i = 0; i < t->maxlen; i++) {
                if (p >= m->eol) return nullptr;
                int len = 1;
                U32 col = (m->utf8 && *p >= 0x80) ? S_trie_column(t, widemap, S_char_at(m, p, &len)) : t->charmap[*p];
                if (!(state = S_trie_next(t, state, col))) return nullptr;
                p += len;
            }
            if (!t->states[state].wordnum) return nullptr;
            break;
        }
        case CURLY:
            /* {n} of a one-character item (an item of fixed length has no
             * other counted repeat). */
            if (ARG1(n) != ARG2(n) || ARG2(n) == REG_INFTY) return NOT_SIMPLE;
            if (S_regrepeat(m, NODE_OPERAND(n), &p, ARG2(n)) != ARG2(n)) return nullptr;
            break;
        case NOTHING: case TAIL: case OPTIMIZED:
            break;
        default:
            return NOT_SIMPLE;
        }
    }
    return n ? p : NOT_SIMPLE;
}

/* A quick test on the first node of an alternative: true when it surely
 * cannot match at pos. */
static inline bool S_cannot_start(match_ctx* m, regnode* n, const U8* pos) {
    switch (n->type) {
    case EXACT:
        return n->flags && (pos >= m->eol || *pos != U8(STRING(n)[0]));
    case EXACTF:
        if (m->utf8 && pos < m->eol && *pos >= 0x80) return false;
        return n->flags && (pos >= m->eol || (*pos != U8(STRING(n)[0]) && VK_fold_ascii[*pos] != U8(STRING(n)[0])));
    case ANYOF:
        if (pos >= m->eol) return true;
        if (m->utf8 && *pos >= 0x80) return false;
        if (!(n->flags & (CLASS_RUNTIME | CLASS_UNICODE))) return !ANYOF_TEST(n, *pos);
        if (n->flags & CLASS_FOLD) return false;   /* a member may match its fold of several characters */
        return !S_reg_class_match(m->prog, n, *pos);
    default:
        return false;
    }
}


/* ====================================================================== */
/* Code blocks                                                            */
/* ====================================================================== */

static REGEXP* S_utf8_twin(REGEXP* rx, regexp_program* prog);

/* $REGMARK or $REGERROR: a verb's name, else the true or the false value. */
static void S_set_verb_var(const char* var, const char* name, bool fallback) {
    SV* sv = Vesk_get_sv(var, GVFETCH_ADD);
    if (!sv) return;
    if (name) Vesk_sv_setpv(sv, name);
    else Vesk_sv_setsv_flags(sv, fallback ? &VK_sv_yes : &VK_sv_no, 0);
}

/* Save-stack words of one pad switch (Vesk_save_pushptr). */
constexpr I32 SAVE_COMPPAD_WORDS = 2;

/* The pattern op the capture variables read while a code block runs. */
static PMOP VK_reg_code_curpm;

/* Exec flag of the driver's own inner runs: the caller saves the subject. */
static constexpr U32 EXEC_KEEP_SAVED = 0x200;

/* Points the results at a buffer the pattern does not own (code blocks
 * read the live subject while the match runs). */
static void S_borrow_subject(XREGEXP* b, const char* strbeg, const char* strend) {
    b->subbeg = const_cast<char*>(strbeg);
    b->sublen = I32(strend - strbeg);
    b->suboffset = b->subcoffset = 0;
    b->sub_span = 0;
}

/* For a match run on an upgraded copy of a byte subject: the subject's
 * byte offset of each offset into the copy (pos() counts the subject's). */
static const I32* VK_reg_copy_offsets = nullptr;

static void S_code_setup(match_ctx* m) {
    code_setup* const cs = m->code;
    cs->on = true;
    /* Kept values go below the floor raised next: a statement inside a
     * block frees the temporaries above it. */
    cs->kept = reinterpret_cast<AV*>(Vesk_sv_2mortal(reinterpret_cast<SV*>(Vesk_newAV())));
    Vesk_save_stack_cxpos();
    SAVETMPS;
    if (SV* const sv = cs->subject) {
        if (GvSVn(VK_defgv) != sv) {
            Vesk_save_sptr(&GvSV(VK_defgv));
            GvSV(VK_defgv) = sv;
        }
        MAGIC* mg = SvTYPE(sv) >= SVt_PVMG && SvMAGIC(sv) ? Vesk_mg_find(sv, VESK_MAGIC_regex_global) : nullptr;
        if (!mg) {
            mg = Vesk_sv_magicext(sv, nullptr, VESK_MAGIC_regex_global, &VK_vtbl_mglob, nullptr, 0);
            mg->mg_len = -1;
        }
        cs->pos_mg = mg;
        cs->saved_pos = mg->mg_len;
    }
    cs->saved_curpm = VK_curpm;
    cs->outer_repl = GvSVn(VK_replgv);
    Vesk_save_scalar(VK_replgv);
    /* The pattern's results of an earlier match stay intact if this one
     * fails; meanwhile it points at the live subject. */
    XREGEXP* const body = RX_BODY(cs->rx);
    const size_t n = size_t(body->paren_count) + 1;
    cs->saved_offs = static_cast<paren_pair*>(S_re_malloc(sizeof(paren_pair) * n));
    memcpy(cs->saved_offs, RX_OFFS(cs->rx), sizeof(paren_pair) * n);
    cs->saved_lastparen = body->lastparen;
    cs->saved_lastcloseparen = body->lastcloseparen;
    cs->saved_subbeg = body->subbeg;
    cs->saved_sublen = body->sublen;
    cs->saved_suboffset = body->suboffset;
    cs->saved_subcoffset = body->subcoffset;
    cs->saved_sub_span = body->sub_span;
    cs->saved_copy_done = body->extflags & RXf_COPY_DONE;
    body->extflags &= ~RXf_COPY_DONE;
}

/* Puts back what S_code_setup changed; after a success the final $^R
 * value becomes the one the match leaves. Safe to call twice. */
static void S_code_restore(match_ctx* m, bool matched) {
    code_setup* const cs = m->code;
    if (!cs || !cs->on) return;
    cs->on = false;
    if (cs->pos_mg) cs->pos_mg->mg_len = cs->saved_pos;
    VK_curpm = cs->saved_curpm;
    XREGEXP* const body = RX_BODY(cs->rx);
    body->subbeg = cs->saved_subbeg;
    body->sublen = cs->saved_sublen;
    body->suboffset = cs->saved_suboffset;
    body->subcoffset = cs->saved_subcoffset;
    body->sub_span = cs->saved_sub_span;
    if (cs->saved_copy_done) body->extflags |= RXf_COPY_DONE;
    if (!matched) {
        memcpy(RX_OFFS(cs->rx), cs->saved_offs, sizeof(paren_pair) * (size_t(body->paren_count) + 1));
        body->lastparen = cs->saved_lastparen;
        body->lastcloseparen = cs->saved_lastcloseparen;
    } else if (m->repl_ix >= 0) {
        SV* const v = AvARRAY(cs->kept)[m->repl_ix];
        Vesk_sv_setsv_flags(cs->outer_repl, v, SV_OPT_GMAGIC);
        Vesk_sv_setsv_flags(GvSVn(VK_replgv), v, SV_OPT_GMAGIC);
    }
    S_re_free(cs->saved_offs);
    cs->saved_offs = nullptr;
}

/* What a running block changes that the matcher's caller relies on. The
 * save-stack entries a block leaves (its my and local) are unwound later,
 * on backtracking or at the caller's scope exit, and must find the
 * block's pad: they are bracketed by entries that switch to the block's
 * pad and back. */
struct code_run_guard {
    OP* op;
    COP* cop;
    AV* comppad;
    SV** curpad;
    AV* block_pad;
    I32 sp;
    I32 saves;          /* save-stack height before the bracket's first entry */
    reg_state state;
    explicit code_run_guard(AV* pad)
        : op(VK_op), cop(VK_curcop), comppad(VK_comppad), curpad(VK_curpad), block_pad(pad),
          sp(I32(VK_stack_sp - VK_stack_base)), saves(VK_savestack_ix), state(VK_reg_state) {
        Vesk_save_pushptr(comppad, SAVEt_COMPPAD);
    }
    ~code_run_guard() {
        VK_op = op;
        VK_curcop = cop;
        VK_comppad = comppad;
        VK_curpad = curpad;
        VK_stack_sp = VK_stack_base + sp;
        VK_reg_state = state;
        /* A die has already unwound the save stack below the bracket. */
        if (VK_savestack_ix > saves + SAVE_COMPPAD_WORDS) Vesk_save_pushptr(block_pad, SAVEt_COMPPAD);
        else if (VK_savestack_ix == saves + SAVE_COMPPAD_WORDS) VK_savestack_ix = saves;   /* nothing to bracket */
    }
};

/* Runs the code block of an EVAL node at pos in scalar context, the
 * capture variables, pos() and $^R showing the match so far: its result,
 * or undef when it left none. */
static SV* S_run_code_block(match_ctx* m, regnode* scan, const U8* pos) {
    if (!m->code->on) S_code_setup(m);
    program_data* const d = m->prog->data;
    OP* const start = static_cast<OP*>(d->slots[ARG(scan)]);
    AV* const pad = static_cast<AV*>(d->slots[ARG(scan) + 2]);
    RE_TRACE(re_trace_exec(RE_DEBUG_EXTRA_STATE, 0, "  re_eval 0x%lx\n", (unsigned long)(uintptr_t)start));
    REGEXP* const rx = m->rx;
    XREGEXP* const body = RX_BODY(rx);
    paren_pair* const offs = RX_OFFS(rx);
    offs[0].start = m->offs[0];
    offs[0].end = I32(pos - m->bol);
    for (U32 i = 1; i <= m->npar; i++) {
        offs[i].end = m->offs[2 * i + 1];
        offs[i].start = offs[i].end < 0 ? -1 : m->offs[2 * i];
    }
    body->lastparen = m->cur->lastparen;
    body->lastcloseparen = m->cur->lastcloseparen;
    if (rx != m->code->rx && (body->extflags & RXf_COPY_DONE)) {
        S_re_free(body->subbeg);
        body->extflags &= ~RXf_COPY_DONE;
    }
    S_borrow_subject(body, reinterpret_cast<const char*>(m->bol), reinterpret_cast<const char*>(m->eol));
    if (m->utf8) body->extflags |= RXf_MATCH_UTF8;
    else body->extflags &= ~RXf_MATCH_UTF8;
    VK_reg_code_curpm.pmregexp = rx;
    VK_curpm = &VK_reg_code_curpm;
    if (m->code->pos_mg) {
        const I32 off = I32(pos - m->bol);
        m->code->pos_mg->mg_len = VK_reg_copy_offsets ? VK_reg_copy_offsets[off] : off;
    }
    if (m->mark_name) S_set_verb_var("REGMARK", m->mark_name, true);
    SV* const repl = GvSVn(VK_replgv);
    Vesk_sv_setsv_flags(repl, m->repl_ix >= 0 ? AvARRAY(m->code->kept)[m->repl_ix] : &VK_sv_undef, 0);

    code_run_guard guard(pad);
    VK_op = start;
    VK_comppad = pad;
    VK_curpad = AvARRAY(pad);
    VK_runops();
    /* The code may have grown (and so moved) the stack. */
    return VK_stack_sp > VK_stack_base + guard.sp ? *VK_stack_sp : &VK_sv_undef;
}

/* The pattern a postponed code block's result stands for: a compiled
 * pattern (or a value holding one as qr magic) as it is, anything else
 * compiled from its text. A variable keeps the pattern compiled from it
 * until it changes; within the match each text is compiled once. A byte
 * pattern with Latin-1 literals meets a UTF-8 subject through its twin. */
static REGEXP* S_returned_pattern(match_ctx* m, SV* result) {
    REGEXP* re = nullptr;
    SV* const target = SvROK(result) ? SvRV(result) : result;
    if (SvTYPE(target) == SVt_REGEXP) re = reinterpret_cast<REGEXP*>(target);
    else if (SvTYPE(target) >= SVt_PVMG && SvMAGIC(target) && (SvROK(result) || !SvGMAGICAL(result))) {
        if (MAGIC* mg = Vesk_mg_find(target, VESK_MAGIC_qr)) re = reinterpret_cast<REGEXP*>(mg->mg_obj);
    }
    if (!re) {
        if (SvGMAGICAL(result) && SvTYPE(result) >= SVt_PVMG) Vesk_sv_unmagic(result, VESK_MAGIC_qr);
        STRLEN len;
        const char* text = SvPV(result, len);
        const bool utf8 = SvUTF8(result) && !(VK_curcop && IN_BYTES);
        for (size_t i = 0; i < m->returned.n && !re; i++) {
            const returned_pattern& r = m->returned.v[i];
            if (r.text && r.len == len && r.utf8 == utf8 && memcmp(r.text, text, len) == 0) re = r.rx;
        }
        if (!re) {
            SV* const src = Vesk_newSVpvn(text, len);
            if (utf8) SvUTF8_on(src);
            const U32 open = VK_reg_state.open_count;
            REGEXP* compiled;
            try {
                compiled = Vesk_pregcomp(src, 0);
            } catch (...) {
                SvREFCNT_dec(src);
                throw;
            }
            SvREFCNT_dec(src);
            VK_reg_state.open_count = open;
            char* copy = static_cast<char*>(S_re_malloc(len + 1));
            memcpy(copy, text, len);
            m->returned.push({copy, len, utf8, compiled});
            re = compiled;
            if (!SvTEMP(result) && !(SvFLAGS(result) & SVs_PADTMP) && !SvREADONLY(result) && !SvGMAGICAL(result))
                Vesk_sv_magic(result, reinterpret_cast<SV*>(compiled), VESK_MAGIC_qr, nullptr, 0);
        }
    } else {
        /* The code's value may go with the next statement's temporaries. */
        m->returned.push({nullptr, 0, false, reinterpret_cast<REGEXP*>(SvREFCNT_inc(reinterpret_cast<SV*>(re)))});
    }
    if (m->utf8 && !SvUTF8(re) && RX_PROG(re)->wants_utf8_twin) re = S_utf8_twin(re, RX_PROG(re));
    return re;
}

static bool S_regmatch(match_ctx* m, regnode* start, const U8* startpos, const U8** endp) {
    regnode* scan = start;
    const U8* pos = startpos;
    frame* fr = nullptr;
    bool sw = false;
    bool minmod = false;
    curlym_run cm;
    memset(&cm, 0, sizeof cm);
    U8 logical = 0;
    const size_t bt_base = m->bt.n;

    for (;;) {
        if (!scan) S_re_die("corrupted regexp pointers");
        regnode* next = Vesk_regnext(scan);
        RE_TRACE(re_trace_node(m->prog, scan, pos, m->bol, m->eol, m->utf8, I32(m->bt.n - bt_base)));
        switch (scan->type) {
        case BOL: case SBOL:
            if (pos != m->bol) goto fail;
            break;
        case MBOL:
            if (!(pos == m->bol || (pos < m->eol && pos[-1] == '\n'))) goto fail;
            break;
        case EOL: case SEOL:
            if (!(pos == m->eol || (pos + 1 == m->eol && *pos == '\n'))) goto fail;
            break;
        case MEOL:
            if (!(pos == m->eol || *pos == '\n')) goto fail;
            break;
        case EOS:
            if (pos != m->eol) goto fail;
            break;
        case GPOS:
            if (pos != m->gpos) goto fail;
            break;
        case KEEPS:
            S_set_group(m, 0, I32(pos - m->bol), m->offs[1]);
            break;
        case BOUND: case NBOUND: case BOUNDL: case NBOUNDL: {
            bool loc = scan->type == BOUNDL || scan->type == NBOUNDL;
            if (loc) S_taint_locale();
            bool a = false, b = false;
            if (pos > m->bol) {
                const U8* pp = S_hop_back(m, pos);
                int l;
                U32 c = S_char_at(m, pp, &l);
                a = loc ? (c < 256 && (isalnum(int(c)) || c == '_')) : S_is_word(m->utf8, c);
            }
            if (pos < m->eol) {
                int l;
                U32 c = S_char_at(m, pos, &l);
                b = loc ? (c < 256 && (isalnum(int(c)) || c == '_')) : S_is_word(m->utf8, c);
            }
            bool is_bound = scan->type == BOUND || scan->type == BOUNDL;
            if ((a != b) != is_bound) goto fail;
            break;
        }
        case CANY:
            if (pos >= m->eol) goto fail;
            pos++;
            break;
        case REG_ANY: case SANY: case ANYOF: case ALNUM: case ALNUML: case NALNUM: case NALNUML:
        case SPACE: case SPACEL: case NSPACE: case NSPACEL: case DIGIT: case DIGITL: case NDIGIT: case NDIGITL:
        case VERTWS: case NVERTWS: case HORIZWS: case NHORIZWS: {
            if (pos >= m->eol) goto fail;
            int l;
            U32 c = S_char_at(m, pos, &l);
            if (!S_simple_match(m, scan, c)) {
                /* Not a member itself: a class member folding to several
                 * characters may match them all. */
                if (scan->type != ANYOF || !(scan->flags & CLASS_FOLD)) goto fail;
                size_t fl = S_reg_class_fold_len(m->prog, scan, pos, m->eol, m->utf8);
                if (!fl) goto fail;
                l = int(fl);
            }
            pos += l;
            break;
        }
        case LNBREAK: {
            if (pos >= m->eol) goto fail;
            if (*pos == '\r' && pos + 1 < m->eol && pos[1] == '\n') { pos += 2; break; }
            int l;
            U32 c = S_char_at(m, pos, &l);
            if (!S_is_vertws(c)) goto fail;
            pos += l;
            break;
        }
        case CLUMP:
            if (pos >= m->eol) goto fail;
            if (*pos == '\r' && pos + 1 < m->eol && pos[1] == '\n') { pos += 2; break; }
            pos = m->utf8 ? S_clump_end(m, pos) : pos + 1;
            break;
        case EXACT: {
            size_t len = scan->flags;
            if (size_t(m->eol - pos) < len || memcmp(pos, STRING(scan), len) != 0) goto fail;
            pos += len;
            break;
        }
        case EXACTF: case EXACTFL: {
            size_t len = scan->flags;
            if (scan->type == EXACTFL) S_taint_locale();
            if (m->utf8 && scan->type == EXACTF) {
                /* Fold the subject character by character against the
                 * literal's full fold: a UTF-8 pattern stores its folds; a
                 * byte pattern's literal is ASCII here (one with Latin-1
                 * bytes runs as its UTF-8 twin) and folds to lower case,
                 * so that KELVIN SIGN matches k and SHARP S matches ss. */
                const bool stored_folds = SvUTF8(m->rx);
                const U8* f = reinterpret_cast<const U8*>(STRING(scan));
                size_t fi = 0;
                const U8* p = pos;
                while (fi < len) {
                    if (p >= m->eol) goto fail;
                    int l;
                    U32 c = S_char_at(m, p, &l);
                    U8 fb[UTF8_MAXBYTES_CASE + 1];
                    STRLEN fl;
                    if (c < 128) { fb[0] = S_ascii_lower(U8(c)); fl = 1; }
                    else Vesk_to_uni_fold(c, fb, &fl);
                    if (fi + fl > len) goto fail;
                    if (stored_folds ? memcmp(f + fi, fb, fl) != 0 : !S_lower_eq(f + fi, fb, fl)) goto fail;
                    fi += fl;
                    p += l;
                }
                pos = p;
                break;
            }
            if (size_t(m->eol - pos) < len) goto fail;
            if (scan->type == EXACTF ? !S_fold_eq(pos, reinterpret_cast<const U8*>(STRING(scan)), len)
                                     : !S_fold_eq_locale(pos, reinterpret_cast<const U8*>(STRING(scan)), len))
                goto fail;
            pos += len;
            break;
        }
        case FOLDCHAR: {
            U32 cp = ARG(scan);
            if (pos >= m->eol) goto fail;
            int l;
            U32 c = S_char_at(m, pos, &l);
            if (c == cp) { pos += l; break; }
            if (m->utf8 && cp == 0xDF && m->eol - pos >= 2 && tolower(pos[0]) == 's' && tolower(pos[1]) == 's') {
                pos += 2;
                break;
            }
            goto fail;
        }
        case NOTHING: case TAIL: case OPTIMIZED: case LONGJMP:
            break;
        case MINMOD:
            minmod = true;
            break;
        case LOGICAL:
            logical = scan->flags;
            break;
        case BRANCH: case BRANCHJ: {
            U8 k = scan->type;
            regnode* body = k == BRANCH ? NEXTOPER(scan) : NEXTOPER(NEXTOPER(scan));
            if (!next || next->type != k) { next = body; break; }
            /* Skip alternatives whose first character cannot match here. */
            while (S_cannot_start(m, body, pos)) {
                scan = next;
                next = Vesk_regnext(scan);
                body = k == BRANCH ? NEXTOPER(scan) : NEXTOPER(NEXTOPER(scan));
                if (!next || next->type != k) {
                    if (S_cannot_start(m, body, pos)) goto fail;
                    break;
                }
            }
            if (next && next->type == k) {
                S_push(m, BT_BRANCH, next, pos, fr);
                m->bt.v[m->bt.n - 1].item = scan;   /* the alternative being entered */
            }
            next = body;
            break;
        }
        case STAR: case PLUS: case CURLY: case CURLYN: {
            regnode* item = NODE_OPERAND(scan);
            U8 paren = 0;
            if (scan->type == CURLYN) {
                paren = scan->flags;
                item = Vesk_regnext(item);   /* past the group's former OPEN */
            }
            I32 lo = scan->type == STAR ? 0 : scan->type == PLUS ? 1 : ARG1(scan);
            I32 hi = (scan->type == CURLY || scan->type == CURLYN) ? ARG2(scan) : REG_INFTY;
            int c1, c2;
            S_next_char_hint(m, next, &c1, &c2);
            if (minmod) {
                minmod = false;
                const U8* p = pos;
                I32 n = lo ? S_regrepeat(m, item, &p, lo) : 0;
                if (n < lo) goto fail;
                /* Lazy: take the continuation first, one more item on failure. */
                bt_entry e;
                memset(&e, 0, sizeof e);
                e.kind = BT_CURLY_LAZY; e.node = next; e.item = item; e.pos = p; e.fr = fr; e.undo = m->undo.n;
                e.n = n; e.lim = hi; e.c1 = c1; e.c2 = c2; e.aux8 = paren;
                if (c1 >= 0 && (p >= m->eol || (*p != c1 && *p != c2))) {
                    S_bt_push(m, e);
                    goto fail;   /* the continuation cannot start here */
                }
                S_bt_push(m, e);
                if (paren && n) S_curlyn_group(m, paren, p);
                pos = p;
                break;
            }
            const U8* p = pos;
            I32 n = S_regrepeat(m, item, &p, hi);
            RE_TRACE(re_trace_repeat(m->prog, item, n, hi, I32(m->bt.n - bt_base)));
            if (n < lo) goto fail;
            if (c1 >= 0) {
                while (n >= lo && !(p < m->eol && (*p == c1 || *p == c2))) {
                    if (n == lo) goto fail;
                    n--;
                    p = m->utf8 ? S_hop_back(m, p) : p - 1;
                }
            }
            if (n > lo) {
                bt_entry e;
                memset(&e, 0, sizeof e);
                e.kind = BT_CURLY_GREEDY; e.node = next; e.pos = p; e.fr = fr; e.undo = m->undo.n;
                e.n = n; e.lim = lo; e.c1 = c1; e.c2 = c2; e.aux8 = paren;
                S_bt_push(m, e);
            }
            if (paren && n) S_curlyn_group(m, paren, p);
            pos = p;
            break;
        }
        case TRIE: case TRIEC: {
            auto* t = static_cast<reg_trie_data*>(m->prog->data->slots[ARG(scan)]);
            /* Unless there is an empty word, every word needs a character:
             * a byte outside the first-byte set fails at once. */
            const U8* bits = scan->type == TRIEC ? TRIEC_BITMAP(scan) : t->bitmap;
            if (bits && !t->states[t->startstate].wordnum) {
                if (pos >= m->eol || !(bits[*pos >> 3] & (1u << (*pos & 7)))) {
                    RE_EXEC("%*s  %sfailed to match trie start class...%s\n", int(32 + 2 * (m->bt.n - bt_base)), "",
                            re_trace_colour(4), re_trace_colour(5));
                    goto fail;
                }
            }
            RE_TRACE(t->states[t->startstate].wordnum
                         ? re_trace_exec(0, RE_DEBUG_EXECUTE_MASK, "%*s  %smatched empty string...%s\n",
                                         int(32 + 2 * (m->bt.n - bt_base)), "", re_trace_colour(4), re_trace_colour(5))
                         : void());
            HV* widemap = static_cast<HV*>(m->prog->data->slots[ARG(scan) + 1]);
            const bool ufold = scan->flags == EXACTF && SvUTF8(m->rx);
            /* Walk the trie once, noting every word that ends on the way;
             * then try them in alternation order. */
            constexpr int LOCAL_WORDS = 16;
            U16 wbuf[LOCAL_WORDS];
            const U8* ebuf[LOCAL_WORDS];
            U16* words = wbuf;
            const U8** ends = ebuf;
            int cap = LOCAL_WORDS, count = 0;
            U32 state = t->startstate;
            const U8* p = pos;
            for (;;) {
                /* The words ending here, duplicates included. */
                for (U16 w = t->states[state].wordnum; w; w = t->nextword ? t->nextword[w] : 0) {
                    if (count == cap) {
                        U16* nw = static_cast<U16*>(m->frames.alloc(sizeof(U16) * size_t(cap) * 2));
                        const U8** ne = static_cast<const U8**>(m->frames.alloc(sizeof(U8*) * size_t(cap) * 2));
                        memcpy(nw, words, sizeof(U16) * size_t(cap));
                        memcpy(ne, ends, sizeof(U8*) * size_t(cap));
                        words = nw; ends = ne; cap *= 2;
                    }
                    words[count] = w;
                    ends[count++] = p;
                }
                if (p >= m->eol || !t->states[state].base) break;
                int len = 1;
                U32 to;
                if (ufold) {
                    /* Words of full folds: the subject character's fold is
                     * fed a character at a time, and a word ends only where
                     * a whole subject character does. */
                    U32 c = S_char_at(m, p, &len);
                    U8 fb[UTF8_MAXBYTES_CASE + 1];
                    STRLEN fl = 1;
                    if (c < 0x80) fb[0] = S_ascii_lower(U8(c));
                    else Vesk_to_uni_fold(c, fb, &fl);
                    to = state;
                    for (const U8 *f = fb, *fe = fb + fl; f < fe && to;) {
                        int l2;
                        U32 u = S_utf8_decode(f, fe, &l2);
                        to = S_trie_next(t, to, S_trie_column(t, widemap, u));
                        f += l2;
                    }
                } else {
                    U32 col = (m->utf8 && *p >= 0x80) ? S_trie_column(t, widemap, S_char_at(m, p, &len)) : t->charmap[*p];
                    to = S_trie_next(t, state, col);
#ifdef VESK_RE_TRACING
                    if (re_trace_mask() & RE_DEBUG_EXECUTE_TRIE) {
                        int l2;
                        const U32 cp = m->utf8 ? S_char_at(m, p, &l2) : *p;
                        re_trace_pos(scan, p, m->bol, m->eol, m->utf8);
                        re_trace_exec(0, 0, "%*s  %sState: %4lx Accepted: %4lx ", int(2 + 2 * (m->bt.n - bt_base)), "",
                                      re_trace_colour(4), (unsigned long)state, (unsigned long)count);
                        re_trace_exec(0, 0, "Charid:%3x CP:%4lx After State: %4lx%s\n", unsigned(col),
                                      (unsigned long)cp, (unsigned long)to, re_trace_colour(5));
                    }
#endif
                }
                if (!to) break;
                state = to;
                p += len;
            }
            RE_TRACE(re_trace_trie_words(t, widemap, words, count, I32(m->bt.n - bt_base)));
            if (!count) goto fail;
#ifdef VESK_RE_TRACING
            for (int i = 1, best = 0; i < count; i++) {
                re_trace_exec(RE_DEBUG_EXECUTE_TRIE, 0, "%*s  %sgot %ld (%d) as best, looking at %ld (%d)%s\n",
                              int(32 + 2 * (m->bt.n - bt_base)), "", re_trace_colour(4), long(best), int(words[best]),
                              long(i), int(words[i]), re_trace_colour(5));
                if (words[i] < words[best]) best = i;
            }
#endif
            for (int i = 1; i < count; i++) {
                U16 w = words[i];
                const U8* e = ends[i];
                int j = i - 1;
                while (j >= 0 && words[j] > w) { words[j + 1] = words[j]; ends[j + 1] = ends[j]; j--; }
                words[j + 1] = w;
                ends[j + 1] = e;
            }
            /* Told at the trie's own depth, before its choice point. */
            RE_TRACE(count > 1 ? re_trace_alternation(m->prog, scan, t, words[0], I32(m->bt.n - bt_base)) : void());
            /* A (*THEN) in a word's continuation cuts back to this trie, so
             * a pattern with one keeps the choice point even for one word. */
            if (count > 1 || (RX_BODY(m->rx)->engine_flags & ENG_CUTGROUP_SEEN)) {
                /* The ends, then (for a trie with a jump table) the words. */
                const U8** keep = ends;
                if (ends == ebuf || t->jump) {
                    keep = static_cast<const U8**>(m->frames.alloc(sizeof(U8*) * size_t(count) + sizeof(U16) * size_t(count)));
                    memcpy(keep, ends, sizeof(U8*) * size_t(count));
                    memcpy(keep + count, words, sizeof(U16) * size_t(count));
                }
                bt_entry e;
                memset(&e, 0, sizeof e);
                e.kind = BT_TRIE; e.node = next; e.item = scan; e.fr = fr; e.undo = m->undo.n;
                e.n = 1; e.lim = count;
                e.p2 = reinterpret_cast<const U8*>(keep);
                S_bt_push(m, e);
            }
            pos = ends[0];
            if (t->jump && t->jump[words[0]]) next = scan + t->jump[words[0]];
            break;
        }
        case CURLYM:
            cm.node = scan;
            cm.pos = pos;
            cm.fr = fr;
            cm.count = 0;
            cm.blen = 0;
            cm.c1 = cm.c2 = CURLYM_HINT_UNSET;
            cm.minimal = minmod;
            minmod = false;
            if (scan->flags && scan->flags > m->cur->lastparen) S_set_lastparen(m, scan->flags, m->cur->lastcloseparen);
            {
                /* An item of simple nodes repeats in place, with no choice
                 * point per repetition. */
                I32 limit = cm.minimal ? ARG1(scan) : ARG2(scan);
                regnode* body = NODE_OPERAND(scan);
                if (scan->flags) body = Vesk_regnext(body);
                const U8* q = limit ? S_match_fixed(m, body, pos) : nullptr;
                if (q != NOT_SIMPLE) {
                    while (q) {
                        cm.count++;
                        if (cm.count == 1) cm.blen = S_chars_between(m, cm.pos, q);
                        cm.pos = q;
                        RE_EXEC("%*s  CURLYM now matched %ld times, len=%ld...\n", int(32 + 2 * (m->bt.n - bt_base)), "",
                                long(cm.count), long(cm.blen));
                        if (limit != REG_INFTY && cm.count >= limit) break;
                        q = S_match_fixed(m, body, q);
                    }
                    if (cm.count < ARG1(scan)) goto fail;
                    goto curlym_after;
                }
            }
            if ((cm.minimal ? ARG1(scan) : ARG2(scan)) == 0) goto curlym_after;
            goto curlym_body;
        case CURLYX: {
            frame* L = S_new_frame(m);
            L->parent = fr;
            L->kind = F_LOOP;
            L->minmod = minmod;
            minmod = false;
            L->count = -1;
            L->node = scan;
            L->pos = nullptr;
            fr = L;
            next = next - 1;   /* the WHILEM ending the body */
            if (next->type != WHILEM) S_re_die("corrupted regexp pointers");
            break;
        }
        case WHILEM: {
            frame* L = fr;
            if (!L || L->kind != F_LOOP) S_re_die("corrupted regexp pointers");
            regnode* cx = L->node;
            I32 lo = ARG1(cx), hi = ARG2(cx);
            I32 n = L->count + 1;
            regnode* body = NODE_OPERAND(cx);
            regnode* exit = Vesk_regnext(cx);
            frame* NL = S_new_frame(m);
            *NL = *L;
            NL->count = n;
            NL->pos = pos;
            RE_EXEC("%*s  whilem: matched %ld out of %ld..%ld\n", int(32 + 2 * (m->bt.n - bt_base)), "", long(n),
                    long(lo), long(hi));
            if (n < lo) { fr = NL; next = body; break; }
            if (pos == L->pos) {
                RE_EXEC("%*s  whilem: empty match detected, trying continuation...\n", int(32 + 2 * (m->bt.n - bt_base)),
                        "");
                fr = L->parent;
                next = exit;
                break;
            }
            bool caching = false;
            U32 idx = scan->flags;
            if (idx && m->prog->cache_ok && !L->parent && hi == REG_INFTY && VK_reg_cache_enabled && m->cur == &m->top) {
                if (!m->cache && --m->cache_countdown <= 0) {
                    size_t bits = size_t(m->prog->whilem_count) * size_t(m->eol - m->bol + 1);
                    m->cache_bytes = (bits + 7) / 8;
                    m->cache = static_cast<U8*>(S_re_calloc(1, m->cache_bytes));
                    RE_EXEC("%swhilem: Detected a super-linear match, switching on caching%s...\n", re_trace_colour(4),
                            re_trace_colour(5));
                }
                if (m->cache) {
                    if (S_cache_test(m, idx, pos)) {
                        RE_EXEC("%*s  whilem: (cache) already tried at this position...\n",
                                int(32 + 2 * (m->bt.n - bt_base)), "");
                        goto fail;
                    }
                    caching = true;
                }
            }
            if (caching) {
                bt_entry e;
                memset(&e, 0, sizeof e);
                e.kind = BT_CACHE_MARK; e.pos = pos; e.n = I32(idx); e.undo = m->undo.n;
                S_bt_push(m, e);
            }
            if (L->minmod) {
                if (n < hi) {
                    bt_entry e;
                    memset(&e, 0, sizeof e);
                    e.kind = BT_WHILEM_BODY; e.node = body; e.pos = pos; e.fr = NL; e.undo = m->undo.n;
                    S_bt_push(m, e);
                } else if (n >= REG_INFTY) {
                    S_push(m, BT_LOOP_LIMIT, nullptr, pos, fr);
                }
                fr = L->parent;
                next = exit;
                break;
            }
            if (n < hi) {
                S_push(m, BT_WHILEM_EXIT, exit, pos, L->parent);
                fr = NL;
                next = body;
                break;
            }
            if (n >= REG_INFTY) S_warn_loop_limit();
            fr = L->parent;
            next = exit;
            break;
        }
        case OPEN:
            S_set_open(m, ARG(scan), I32(pos - m->bol));
            break;
        case CLOSE: {
            U32 n = ARG(scan);
            S_set_group(m, n, m->open_start[n], I32(pos - m->bol));
            S_set_lastparen(m, n > m->cur->lastparen ? n : m->cur->lastparen, n);
            if (fr && fr->kind == F_CALL && fr->count == I32(n)) {
                frame* call = fr;
                S_call_return(m, call);
                fr = call->parent;
                next = call->node;
            }
            break;
        }
        case REF: case REFF: case REFFL: case NREF: case NREFF: case NREFFL: {
            U32 n;
            if (scan->type == REFFL || scan->type == NREFFL) S_taint_locale();
            if (scan->type >= NREF) {
                program_data* d = m->prog->data;
                reg_name* e = static_cast<reg_name*>(d->slots[ARG(scan)]);
                n = 0;
                for (I32 i = 0; i < e->count; i++) {
                    U32 g = U32(e->nums[i]);
                    if (g <= m->npar && m->offs[2 * g + 1] >= 0) { n = g; break; }
                }
                if (!n) goto fail;
            } else {
                n = ARG(scan);
            }
            if (n > m->npar || m->offs[2 * n] < 0 || m->offs[2 * n + 1] < 0) goto fail;
            const U8* s = m->bol + m->offs[2 * n];
            size_t len = size_t(m->offs[2 * n + 1] - m->offs[2 * n]);
            if (m->utf8 && (scan->type == REFF || scan->type == NREFF)) {
                const U8* e = S_ref_fold_utf8(m, s, s + len, pos);
                if (!e) goto fail;
                pos = e;
                break;
            }
            if (size_t(m->eol - pos) < len) goto fail;
            bool ok = (scan->type == REF || scan->type == NREF) ? memcmp(pos, s, len) == 0
                    : (scan->type == REFF || scan->type == NREFF) ? S_fold_eq(pos, s, len) : S_fold_eq_locale(pos, s, len);
            if (!ok) goto fail;
            pos += len;
            break;
        }
        case IFMATCH: case UNLESSM: case SUSPEND: {
            const U8* s = pos;
            if (scan->type != SUSPEND && scan->flags) {
                for (int i = 0; i < scan->flags; i++) {
                    if (s <= m->bol) { s = nullptr; break; }
                    s = S_hop_back(m, s);
                }
                if (!s) {
                    /* Not enough text behind: the body cannot match. */
                    if (scan->type == IFMATCH) {
                        if (logical) { sw = false; logical = 0; break; }
                        goto fail;
                    }
                    if (logical) { sw = true; logical = 0; }
                    break;
                }
            }
            bt_entry e;
            memset(&e, 0, sizeof e);
            e.kind = BT_LOOK; e.node = scan; e.pos = pos; e.fr = fr; e.undo = m->undo.n; e.aux8 = logical;
            S_bt_push(m, e);
            frame* F = S_new_frame(m);
            F->parent = fr;
            F->kind = F_LOOK;
            F->look_kind = scan->type;
            F->logical = logical;
            F->node = scan;
            F->pos = pos;
            F->height = m->bt.n - 1;
            fr = F;
            logical = 0;
            pos = s;
            next = NEXTOPER(NEXTOPER(scan));
            break;
        }
        case SUCCEED:
            if (fr && fr->kind == F_CURLYM) {
                /* One repetition of a CURLYM item matched: its own choice
                 * points go (every way through a fixed-length item without
                 * captures ends at the same place). */
                frame* F = fr;
                S_curlym_load(&cm, m->bt.v[F->height]);
                m->bt.n = F->height;
                fr = cm.fr;
                cm.count++;
                if (cm.count == 1) cm.blen = S_chars_between(m, cm.pos, pos);
                cm.pos = pos;
                RE_EXEC("%*s  CURLYM now matched %ld times, len=%ld...\n", int(32 + 2 * (m->bt.n - bt_base)), "",
                        long(cm.count), long(cm.blen));
                I32 limit = cm.minimal ? ARG1(cm.node) : ARG2(cm.node);
                /* An item that matched empty would match empty forever. */
                if (cm.blen == 0) goto curlym_after;
                if (limit == REG_INFTY || cm.count < limit) goto curlym_body;
                goto curlym_after;
            }
            if (fr && fr->kind == F_LOOK) {
            look_success:;
                RE_EXEC("%*s  %ssubpattern success...%s\n", int(32 + 2 * (m->bt.n - bt_base)), "", re_trace_colour(4),
                        re_trace_colour(5));
                frame* F = fr;
                m->bt.n = F->height;
                fr = F->parent;
                next = Vesk_regnext(F->node);
                if (F->look_kind == SUSPEND) break;
                pos = F->pos;
                if (F->look_kind == IFMATCH) {
                    if (F->logical) sw = true;
                    break;
                }
                if (F->logical) { sw = false; break; }
                goto fail;
            }
            goto do_end;
        case GROUPP: {
            U32 n = ARG(scan);
            sw = n <= m->npar && m->offs[2 * n + 1] >= 0;
            break;
        }
        case NGROUPP: {
            reg_name* e = static_cast<reg_name*>(m->prog->data->slots[ARG(scan)]);
            sw = false;
            for (I32 i = 0; i < e->count; i++) {
                U32 g = U32(e->nums[i]);
                if (g <= m->npar && m->offs[2 * g + 1] >= 0) { sw = true; break; }
            }
            break;
        }
        case INSUBP: {
            frame* call = S_call_frame(m, fr);
            sw = call && (ARG(scan) == 0 || call->count == I32(ARG(scan)));
            break;
        }
        case DEFINEP:
            sw = false;
            break;
        case IFTHEN:
            if (sw) next = NEXTOPER(NEXTOPER(scan));
            else {
                regnode* n2 = scan + ARG(scan);
                next = n2->type == IFTHEN ? NEXTOPER(NEXTOPER(n2)) : n2;
            }
            break;
        case GOSUB: case GOSTART: {
            I32 n = scan->type == GOSUB ? I32(ARG(scan)) : 0;
            regnode* target = scan->type == GOSUB ? scan + ARG2L(scan) : m->prog->program + 1;
            int nochange = 0;
            bool other_pattern = false;   /* beyond a returned pattern's call */
            for (frame* f = fr; f; f = f->parent) {
                if (f->kind == F_EVAL) other_pattern = true;
                if (f->kind != F_CALL && f->kind != F_EVAL) continue;
                if (f->pos == pos) {
                    if (f->kind == F_CALL && f->count == n && !other_pattern) S_re_die("Infinite recursion in regex");
                    if (++nochange > REG_MAX_NOCHANGE_DEPTH)
                        S_re_die("Pattern subroutine nesting without pos change exceeded limit in regex");
                }
            }
            frame* C = S_new_frame(m);
            C->parent = fr;
            C->kind = F_CALL;
            C->count = n;
            C->node = next;
            C->pos = pos;
            C->saved = static_cast<I32*>(m->frames.alloc(sizeof(I32) * 3 * (m->npar + 1)));
            memcpy(C->saved, m->offs, sizeof(I32) * 2 * (m->npar + 1));
            memcpy(C->saved + 2 * (m->npar + 1), m->open_start, sizeof(I32) * (m->npar + 1));
            fr = C;
            next = target;
            break;
        }
        case EVAL: {
            SV* const result = S_run_code_block(m, scan, pos);
            if (logical == 0) {
                /* $^R, undone with the path that set it. */
                SV* const v = Vesk_newSVsv(result);
                Vesk_av_push(m->code->kept, v);
                m->undo.push({m->cur, UNDO_REPL, m->repl_ix, 0});
                m->repl_ix = I32(AvFILLp(m->code->kept));
                break;
            }
            if (logical == 1) {
                sw = SvTRUE(result);
                logical = 0;
                break;
            }
            /* A returned pattern is matched here with captures of its
             * own; its END returns to the node after this one. */
            logical = 0;
            REGEXP* const inner = S_returned_pattern(m, result);
            int nochange = 0;
            for (frame* f = fr; f; f = f->parent)
                if ((f->kind == F_EVAL || f->kind == F_CALL) && f->pos == pos && ++nochange > REG_MAX_NOCHANGE_DEPTH)
                    S_re_die("EVAL without pos change exceeded limit in regex");
            prog_ctx* const c = static_cast<prog_ctx*>(m->frames.alloc(sizeof(prog_ctx)));
            c->rx = inner;
            c->prog = RX_PROG(inner);
            c->npar = RX_BODY(inner)->paren_count;
            c->offs = static_cast<I32*>(m->frames.alloc(sizeof(I32) * 2 * (c->npar + 1)));
            c->open_start = static_cast<I32*>(m->frames.alloc(sizeof(I32) * (c->npar + 1)));
            for (U32 i = 0; i <= c->npar; i++) c->offs[2 * i] = c->offs[2 * i + 1] = c->open_start[i] = -1;
            c->offs[0] = I32(pos - m->bol);
            c->lastparen = c->lastcloseparen = 0;
            frame* const F = S_new_frame(m);
            F->parent = fr;
            F->kind = F_EVAL;
            F->node = next;
            F->pos = pos;
            F->caller = m->cur;
            fr = F;
            S_enter(m, c);
            next = c->prog->program + 1;
            RE_TRACE((re_trace_mask() & RE_DEBUG_EXECUTE_MASK)
                         ? re_trace_start_match(inner, m->utf8, reinterpret_cast<const char*>(pos),
                                                reinterpret_cast<const char*>(m->eol), "Matching embedded")
                         : void());
            break;
        }
        case OPFAIL:
            goto fail;
        case ACCEPT: {
            for (regnode* c = scan; c && c->type != END; c = Vesk_regnext(c)) {
                if (c->type == CLOSE) {
                    U32 n = ARG(c);
                    if (m->open_start[n] >= 0) {
                        S_set_group(m, n, m->open_start[n], I32(pos - m->bol));
                        S_set_lastparen(m, n > m->cur->lastparen ? n : m->cur->lastparen, n);
                    }
                }
            }
            frame* f = fr;
            while (f && (f->kind == F_LOOP || f->kind == F_CURLYM)) f = f->parent;
            if (f && f->kind == F_LOOK) { fr = f; goto look_success; }
            if (f && f->kind == F_EVAL) {
                fr = f->parent;
                S_enter(m, f->caller);
                next = f->node;
                break;
            }
            if (f && f->kind == F_CALL) {
                S_call_return(m, f);
                fr = f->parent;
                next = f->node;
                break;
            }
            *endp = pos;
            m->bt.n = bt_base;
            return true;
        }
        case PRUNE: case COMMIT: case SKIP: case MARKPOINT: case CUTGROUP: {
            bt_kind k = scan->type == PRUNE ? BT_PRUNE : scan->type == COMMIT ? BT_COMMIT : scan->type == SKIP ? BT_SKIP
                      : scan->type == MARKPOINT ? BT_MARK : BT_THEN;
            S_push(m, k, scan, pos, fr);
            const char* name = S_verb_name(m, scan);
            m->bt.v[m->bt.n - 1].name = name;
            if (name && k != BT_SKIP) {
                m->mark_name = name;
                if (k != BT_THEN) m->error_name = name;
            }
            break;
        }
        case END:
        do_end: {
            if (fr) {
                frame* call = S_call_frame(m, fr);
                if (call && call == fr && call->count == 0) {
                    S_call_return(m, call);
                    fr = call->parent;
                    next = call->node;
                    break;
                }
                if (fr->kind == F_EVAL) {
                    /* A returned pattern matched: the caller goes on. */
                    frame* F = fr;
                    fr = F->parent;
#ifdef VESK_RE_TRACING
                    {
                        frame* outer = fr;
                        while (outer && outer->kind != F_EVAL) outer = outer->parent;
                        RE_EXEC("%*s  EVAL trying tail ... %lx\n", int(32 + 2 * (m->bt.n - bt_base)), "",
                                (unsigned long)(uintptr_t)outer);
                    }
#endif
                    S_enter(m, F->caller);
                    next = F->node;
                    break;
                }
            }
            if (pos < m->till) {
                RE_TRACE(re_trace_too_short(pos, m->till));
                goto fail;
            }
            RE_TRACE(re_trace_success());
            *endp = pos;
            m->bt.n = bt_base;
            return true;
        }
        default:
            fprintf(stderr, "%lx %d\n", (unsigned long)(uintptr_t)scan, scan->type);
            S_re_die("regexp memory corruption");
        }
        scan = next;
        continue;

    fail:
        RE_TRACE(re_trace_fail(I32(m->bt.n - bt_base)));
        for (;;) {
            if (m->bt.n <= bt_base) return false;
            bt_entry& b = m->bt.v[--m->bt.n];
#ifdef VESK_RE_TRACING
            if ((re_trace_mask() & RE_DEBUG_EXTRA_STATE) && b.kind != BT_CACHE_MARK && b.kind != BT_LOOP_LIMIT) {
                re_trace_pos(b.node ? b.node : scan, b.pos ? b.pos : pos, m->bol, m->eol, m->utf8);
                re_trace_exec(0, 0, "    %*spop %s%s%s%s%s\n", int(2 * (m->bt.n - bt_base)), "", S_bt_name(b.kind),
                              "", "", "", "");
            }
#endif
            S_undo_to(m, b.undo);
            if (b.ctx != m->cur) S_enter(m, b.ctx);
            /* What code blocks localised on the abandoned path goes. */
            if (VK_savestack_ix > b.saves) {
                RE_TRACE(re_trace_exec(RE_DEBUG_EXTRA_STATE, 0, "  Clearing an EVAL scope, savestack=%ld..%ld\n",
                                       long(VK_savestack_ix), long(b.saves)));
                Vesk_leave_scope(b.saves);
            }
            minmod = false;
            logical = 0;
            switch (b.kind) {
            case BT_BRANCH:
                pos = b.pos; fr = b.fr; scan = b.node;
                goto resume;
            case BT_CURLY_GREEDY: {
                I32 n = b.n;
                const U8* p = b.pos;
                for (;;) {
                    if (n <= b.lim) goto next_bt;
                    n--;
                    p = m->utf8 ? S_hop_back(m, p) : p - 1;
                    if (b.c1 < 0 || (p < m->eol && (*p == b.c1 || *p == b.c2))) break;
                }
                if (n > b.lim) {
                    b.n = n;
                    b.pos = p;
                    m->bt.n++;   /* keep the entry for the next count */
                }
                if (b.aux8 && n) S_curlyn_group(m, b.aux8, p);
                pos = p; fr = b.fr; scan = b.node;
                goto resume;
            }
            case BT_CURLY_LAZY: {
                const U8* p = b.pos;
                I32 n = b.n;
                for (;;) {
                    if (b.lim != REG_INFTY && n >= b.lim) goto next_bt;
                    if (p >= m->eol) goto next_bt;
                    int l;
                    U32 c = S_char_at(m, p, &l);
                    if (!S_simple_match(m, b.item, c)) goto next_bt;
                    p += l;
                    n++;
                    if (b.c1 < 0 || (p < m->eol && (*p == b.c1 || *p == b.c2))) break;
                }
                b.n = n;
                b.pos = p;
                m->bt.n++;
                if (b.aux8) S_curlyn_group(m, b.aux8, p);
                pos = p; fr = b.fr; scan = b.node;
                goto resume;
            }
            case BT_WHILEM_EXIT:
            case BT_WHILEM_BODY:
                RE_EXEC(b.kind == BT_WHILEM_EXIT ? "%*s  whilem: failed, trying continuation...\n" : "%*s  trying longer...\n",
                        int(32 + 2 * (m->bt.n - bt_base)), "");
                pos = b.pos; fr = b.fr; scan = b.node;
                goto resume;
            case BT_TRIE: {
                const U8* const* ends = reinterpret_cast<const U8* const*>(b.p2);
                if (b.n >= b.lim) goto next_bt;   /* no word left */
                const auto* t = static_cast<const reg_trie_data*>(m->prog->data->slots[ARG(b.item)]);
                I32 i = b.n;
                pos = ends[i];
                fr = b.fr; scan = b.node;
                if (t->jump) {
                    U16 w = reinterpret_cast<const U16*>(ends + b.lim)[i];
                    if (t->jump[w]) scan = b.item + t->jump[w];
                    RE_TRACE(re_trace_alternation(m->prog, b.item, t, w, I32(m->bt.n - bt_base)));
                }
                b.n++;
                if (b.n < b.lim) m->bt.n++;
                goto resume;
            }
            case BT_CACHE_MARK:
                S_cache_set(m, U32(b.n), b.pos);
                break;
            case BT_LOOP_LIMIT:
                S_warn_loop_limit();
                break;
            case BT_CURLYM_BODY:
                /* Repetition count + 1 failed: a lazy repeat has run out;
                 * a greedy one tries the continuation after count. */
                S_curlym_load(&cm, b);
                fr = cm.fr;
                if (cm.minimal || cm.count < ARG1(cm.node)) break;
                goto curlym_after;
            case BT_CURLYM_AFTER:
                S_curlym_load(&cm, b);
                fr = cm.fr;
                goto curlym_next_count;
            case BT_LOOK: {
                pos = b.pos; fr = b.fr;
                regnode* node = b.node;
                scan = Vesk_regnext(node);
                if (node->type == IFMATCH) {
                    if (b.aux8) { sw = false; goto resume; }
                    break;
                }
                if (node->type == UNLESSM) {
                    if (b.aux8) sw = true;
                    goto resume;
                }
                break;   /* SUSPEND: the atomic body failed */
            }
            case BT_PRUNE:
                m->cut = CUT_PRUNE;
                m->error_name = b.name ? b.name : m->error_name;
                m->bt.n = bt_base;
                return false;
            case BT_COMMIT:
                m->cut = CUT_COMMIT;
                m->error_name = b.name ? b.name : m->error_name;
                m->bt.n = bt_base;
                return false;
            case BT_SKIP: {
                const U8* target = b.pos;
                if (b.name) {
                    target = nullptr;
                    for (size_t i = m->bt.n; i-- > bt_base;) {
                        bt_entry& mk = m->bt.v[i];
                        if (mk.kind == BT_MARK && mk.name && strcmp(mk.name, b.name) == 0) { target = mk.pos; break; }
                    }
                    if (!target) break;   /* no such mark: the skip does nothing */
                    RE_EXEC("%*s  %ssetting cutpoint to mark:%s...%s\n", int(32 + 2 * (m->bt.n - bt_base)), "",
                            re_trace_colour(4), b.name, re_trace_colour(5));
                }
                m->cut = CUT_SKIP;
                m->cut_point = target;
                m->error_name = b.name ? b.name : m->error_name;
                m->bt.n = bt_base;
                return false;
            }
            case BT_MARK:
                /* Backtracking past a mark: the match goes on named by the
                 * mark before it. */
                m->mark_name = nullptr;
                for (size_t i = m->bt.n; i-- > bt_base;)
                    if (m->bt.v[i].kind == BT_MARK) { m->mark_name = m->bt.v[i].name; break; }
                break;
            case BT_THEN: {
                /* Cut back to the next alternative of the innermost
                 * alternation enclosing the verb (the alternative being
                 * run spans from its BRANCH to the next one); without one
                 * the attempt fails. */
                regnode* verb = b.node;
                if (b.name) m->error_name = b.name;
                for (;;) {
                    if (m->bt.n <= bt_base) {
                        m->cut = CUT_PRUNE;
                        return false;
                    }
                    bt_entry& c = m->bt.v[m->bt.n - 1];
                    if ((c.kind == BT_BRANCH || c.kind == BT_TRIE) && c.ctx == b.ctx && c.item < verb && verb < c.node) break;
                    m->bt.n--;
                }
                break;
            }
            }
        next_bt:
            continue;
        }
    resume:
        continue;

    curlym_body: {
        /* Try one more repetition of the item from cm.pos. */
        S_curlym_push(m, BT_CURLYM_BODY, &cm);
        frame* F = S_new_frame(m);
        F->parent = cm.fr;
        F->kind = F_CURLYM;
        F->node = cm.node;
        F->height = m->bt.n - 1;
        fr = F;
        pos = cm.pos;
        scan = NODE_OPERAND(cm.node);
        if (cm.node->flags) scan = Vesk_regnext(scan);   /* past the group's former OPEN */
        continue;
    }
    curlym_after:
        /* Try the continuation after cm.count repetitions; on failure
         * (or when its first byte cannot match) move to the next count. */
        for (;;) {
            if (cm.c1 == CURLYM_HINT_UNSET) S_next_char_hint(m, Vesk_regnext(cm.node), &cm.c1, &cm.c2);
            if (cm.c1 < 0 || (cm.pos < m->eol && (*cm.pos == cm.c1 || *cm.pos == cm.c2))) {
                RE_EXEC("%*s  CURLYM trying tail with matches=%ld...\n", int(32 + 2 * (m->bt.n - bt_base)), "",
                        long(cm.count));
                S_curlym_push(m, BT_CURLYM_AFTER, &cm);
                /* The group holds the last repetition. After none it keeps
                 * what it held before the repeat, as the general loop
                 * leaves it: which form the optimiser chose must not show. */
                if (U32 g = cm.node->flags; g && cm.count > 0) {
                    const U8* from = S_hop_back_n(m, cm.pos, cm.blen);
                    S_set_group(m, g, I32(from - m->bol), I32(cm.pos - m->bol));
                    S_set_lastparen(m, g > m->cur->lastparen ? g : m->cur->lastparen, g);
                }
                fr = cm.fr;
                pos = cm.pos;
                scan = Vesk_regnext(cm.node);
                goto resume;
            }
            RE_TRACE(re_trace_exec(RE_DEBUG_COMPILE_OPTIMISE, 0, "%*s  CURLYM Fast bail c1=%ld c2=%ld\n",
                                   int(32 + 2 * (m->bt.n - bt_base)), "", long(cm.c1), long(cm.c2)));
        curlym_next_count:
            if (cm.minimal) {
                if (ARG2(cm.node) != REG_INFTY && cm.count >= ARG2(cm.node)) goto fail;
                regnode* body = NODE_OPERAND(cm.node);
                if (cm.node->flags) body = Vesk_regnext(body);
                const U8* q = S_match_fixed(m, body, cm.pos);
                if (q == NOT_SIMPLE) goto curlym_body;
                if (!q) goto fail;
                cm.count++;
                if (cm.count == 1) cm.blen = S_chars_between(m, cm.pos, q);
                cm.pos = q;
                continue;
            }
            if (cm.count <= ARG1(cm.node)) goto fail;
            cm.count--;
            cm.pos = S_hop_back_n(m, cm.pos, cm.blen);
        }
    }
}

/* ====================================================================== */
/* Match driver                                                           */
/* ====================================================================== */

struct ctx_guard {
    match_ctx* m;
    ~ctx_guard() {
        S_code_restore(m, false);
        for (size_t i = 0; i < m->returned.n; i++) {
            S_re_free(m->returned.v[i].text);
            SvREFCNT_dec(reinterpret_cast<SV*>(m->returned.v[i].rx));
        }
        m->returned.release();
        m->bt.leave(S_spare.bt);
        m->undo.leave(S_spare.undo);
        m->frames.leave(S_spare.frames);
        S_re_free(m->cache);
        if (m->top.offs != m->top_offs_room) {
            S_re_free(m->top.offs);
            S_re_free(m->top.open_start);
        }
    }
};

static bool S_regtry(match_ctx* m, const U8* s, const U8** endp) {
    S_enter(m, &m->top);
    for (U32 i = 0; i <= m->npar; i++) { m->offs[2 * i] = m->offs[2 * i + 1] = -1; m->open_start[i] = -1; }
    m->offs[0] = I32(s - m->bol);
    m->cur->lastparen = m->cur->lastcloseparen = 0;
    m->undo.n = 0;
    m->bt.n = 0;
    m->cut = CUT_NONE;
    m->cut_point = nullptr;
    m->mark_name = m->error_name = nullptr;
    m->repl_ix = -1;
    const I32 saves = VK_savestack_ix;
    RE_TRACE(re_trace_exec(RE_DEBUG_EXTRA_STATE, 0, "  Setting an EVAL scope, savestack=%ld\n", long(saves)));
    RE_TRACE(re_trace_regmatch_start());
    bool ok = S_regmatch(m, m->prog->program + 1, s, endp);
    if (!ok && VK_savestack_ix > saves) {
        RE_TRACE(re_trace_exec(RE_DEBUG_EXTRA_STATE, 0, "  Clearing an EVAL scope, savestack=%ld..%ld\n",
                               long(VK_savestack_ix), long(saves)));
        Vesk_leave_scope(saves);
    }
    if (m->frames.head && m->frames.head->next) {
        /* Keep one chunk between attempts; drop the rest. */
        arena::chunk* keep = m->frames.head;
        arena::chunk* c = keep->next;
        while (c) { arena::chunk* n = c->next; S_re_free(c); c = n; }
        keep->next = nullptr;
    }
    if (m->frames.head) m->frames.head->used = 0;
    return ok;
}

/* A pattern with a verb that can carry a name reports the last attempt's
 * names: after a match $REGMARK holds the latest name reached (true
 * without one) and $REGERROR is false; after a failure $REGERROR holds the
 * name the failure is blamed on (true without one) and $REGMARK is
 * false. */
static void S_set_subject_names(match_ctx* m, bool matched) {
    if (!(RX_BODY(m->rx)->engine_flags & ENG_VERB_ARG_SEEN)) return;
    auto copy = [](char* buf, const char* s) -> const char* {
        if (!s) return nullptr;
        snprintf(buf, 256, "%s", s);
        return buf;
    };
    if (matched) { VK_reg_mark = copy(VK_reg_mark_buf, m->mark_name); VK_reg_error = nullptr; }
    else { VK_reg_mark = nullptr; VK_reg_error = copy(VK_reg_error_buf, m->error_name); }
    /* Without an interpreter (the engine driven on its own) there are no
     * package variables. */
    if (!VK_defstash) return;
    S_set_verb_var("REGMARK", matched ? m->mark_name : nullptr, matched);
    S_set_verb_var("REGERROR", matched ? nullptr : m->error_name, !matched);
}

/* The next position before lim whose two bytes are a listed pair. */
/* The earliest start at or after s of a word of the leading trie, or
 * null. A word found first may not be the leftmost: a longer one can end
 * later yet start earlier, so the scan goes on until no word ending
 * further on could start before the best start seen. Every reported
 * start is at or after s, since a state's words are no longer than the
 * bytes read to reach it. */
static const U8* S_aho_next(const reg_aho* a, const U8* s, const U8* eol, [[maybe_unused]] regexp_program* prog,
                            [[maybe_unused]] const U8* bol) {
    const U16* delta = a->delta;
    const U16* out = a->out_len;
    const U8* leftmost = nullptr;
    U32 state = 1;
#ifdef VESK_RE_TRACING
    const bool traced = re_trace_mask() & RE_DEBUG_EXECUTE_TRIE;
#endif
    for (const U8* p = s; p < eol; p++) {
#ifdef VESK_RE_TRACING
        if (traced) re_trace_aho_step(prog, a, p, bol, eol, state, delta[state * 256 + *p]);
#endif
        state = delta[state * 256 + *p];
        if (U16 len = out[state]) {
            const U8* st = p + 1 - len;
            if (!leftmost || st < leftmost) leftmost = st;
        }
        if (leftmost && U32(p + 1 - leftmost) >= a->maxlen) break;
    }
    return leftmost;
}

/* The same a character at a time through the failure links, for tries
 * over characters and tries too large for the byte table. ring holds the
 * positions of the last characters read (at least the longest word's
 * length + 1), so that a word's length in characters gives its start.
 * In the root, bytes outside the first-byte set are skipped whole. */
static const U8* S_aho_next_chars(match_ctx* m, const reg_aho* a, const U8* s, const U8* eol,
                                  std::vector<const U8*>& ring) {
    program_data* d = m->prog->data;
    const auto* t = static_cast<const reg_trie_data*>(d->slots[a->trie]);
    HV* widemap = static_cast<HV*>(d->slots[a->trie + 1]);
    const U8* bits = a->node->type == AHOCORASICKC ? TRIEC_BITMAP(a->node) : t->bitmap;
    const size_t R = ring.size();
    const U8* leftmost = nullptr;
    U64 leftmost_at = 0, count = 0;
    U32 state = 1;
    const U8* p = s;
#ifdef VESK_RE_TRACING
    const bool traced = re_trace_mask() & RE_DEBUG_EXECUTE_TRIE;
#endif
    for (;;) {
        if (state == 1) {
            if (leftmost) break;   /* nothing alive could start before it */
            if (bits) {
#ifdef VESK_RE_TRACING
                if (traced && p < eol && !(bits[*p >> 3] & (1u << (*p & 7)))) {
                    re_trace_pos(a->node, p, m->bol, m->eol, m->utf8);
                    re_trace_exec(0, 0, " Scanning for legal start char...\n");
                }
#endif
                while (p < eol && (!(bits[*p >> 3] & (1u << (*p & 7))) || (m->utf8 && (*p & 0xC0) == 0x80))) p++;
            }
            count = 0;
        }
        if (U16 len = a->out_len[state]) {
            U64 at = count - len;
            if (!leftmost || at < leftmost_at) { leftmost_at = at; leftmost = ring[at % R]; }
        }
        if (leftmost && count - leftmost_at >= a->maxlen) break;
        if (p >= eol) break;
        ring[count % R] = p;
        count++;
        int clen = 1;
        U32 col = (m->utf8 && *p >= 0x80) ? S_trie_column(t, widemap, S_char_at(m, p, &clen)) : t->charmap[*p];
        U32 to = 0;
        for (U32 f = state; f && !(to = S_trie_next(t, f, col));) f = a->fail[f];
#ifdef VESK_RE_TRACING
        if (traced) {
            const bool legal = S_trie_next(t, state, col) != 0;
            const U32 next = to ? to : 1;
            int l2 = 1;
            const U32 cp = m->utf8 ? S_char_at(m, p, &l2) : *p;
            re_trace_pos(a->node, p, m->bol, m->eol, m->utf8);
            re_trace_exec(0, 0, " Charid:%3u CP:%4lx %sState: %4lx, word=%lx%s\n", unsigned(col), (unsigned long)cp,
                          !legal && next != 1 ? " Fail transition to " : "", (unsigned long)next,
                          (unsigned long)a->states[next].wordnum,
                          a->states[next].wordnum ? " - accepting" : legal ? " - legal" : " - fail");
        }
#endif
        state = to ? to : 1;
        p += clen;
    }
    return leftmost;
}

static inline const U8* S_next_pair(const U8* p, const U8* lim, const U8* bigram) {
    while (p < lim) {
        unsigned i = (unsigned(p[0]) << 8) | p[1];
        if (bigram[i >> 3] & (1u << (i & 7))) return p;
        p++;
    }
    return lim;
}

static bool S_in_first(match_ctx* m, U8 c) {
    if (m->utf8 && c >= 0x80) return true;
    return m->prog->first_bytes[c >> 3] & (1u << (c & 7));
}

static I32 S_regexec_core(REGEXP* rx, char* stringarg, char* strend, char* strbeg, I32 minend, SV* sv,
                          void* data, U32 flags);
static const U8* S_intuit(REGEXP* rx, SV* sv, const U8* strbeg, const U8* strpos, const U8* strend, bool utf8,
                          U32 flags, scream_record* scream);
static const U8* S_reghop3(const U8* p, I32 n, const U8* lim);
static const U8* S_reghopmaybe3(const U8* p, I32 n, const U8* lim);

/* The UTF-8 twin of a byte pattern: its own text compiled as UTF-8. */
static REGEXP* S_utf8_twin(REGEXP* rx, regexp_program* prog) {
    if (!prog->utf8_twin) {
        const char* text = SvPVX(rx) + RX_BODY(rx)->prefix_len;
        STRLEN len = SvCUR(rx) - RX_BODY(rx)->prefix_len - 1;
        std::string up;
        for (STRLEN i = 0; i < len; i++) {
            U8 c = U8(text[i]);
            if (c < 0x80) up.push_back(char(c));
            else { up.push_back(char(0xC0 | (c >> 6))); up.push_back(char(0x80 | (c & 0x3F))); }
        }
        prog->utf8_twin = S_compile_twin(up.data(), up.size(), (RX_BODY(rx)->extflags & RXf_PMf_COMPILETIME) | VESK_RE_UTF8, prog);
    }
    return prog->utf8_twin;
}

/* What the results of a match read lives in memory the pattern owns: the
 * subject may be changed or freed before $1 or @- is read. The prematch
 * and postmatch texts need the whole subject; everything else lies within
 * the span of the offsets, so only that is copied, and a //g loop over a
 * long string copies each match rather than the string. */
/* Characters in the first lo bytes of a UTF-8 subject. A //g loop over a
 * value's own string goes on counting from the previous match's span, so
 * each stretch is counted once rather than from the start every match:
 * the previous count holds while the same run goes on (continuing) or
 * the value's pos() still lies at or after it. */
static I32 S_chars_before(REGEXP* rx, SV* sv, const char* strbeg, I32 lo, bool continuing) {
    regexp_program* const prog = RX_PROG(rx);
    const U8* const b = reinterpret_cast<const U8*>(strbeg);
    const bool own = sv && SvPOK(sv) && SvPVX(sv) == strbeg;
    I32 from = 0, chars = 0;
    if (own && prog->counted_sv == sv && prog->counted_buf == strbeg && prog->counted_len == SvCUR(sv) &&
        prog->counted_bytes <= lo && !continuing && SvTYPE(sv) >= SVt_PVMG && SvMAGIC(sv)) {
        const MAGIC* const mg = Vesk_mg_find(sv, VESK_MAGIC_regex_global);
        continuing = mg && mg->mg_len >= prog->counted_bytes;
    }
    if (own && continuing && prog->counted_sv == sv && prog->counted_buf == strbeg &&
        prog->counted_len == SvCUR(sv) && prog->counted_bytes <= lo) {
        from = prog->counted_bytes;
        chars = prog->counted_chars;
    }
    chars += I32(Vesk_utf8_length(b + from, b + lo));
    if (own) {
        prog->counted_sv = sv;
        prog->counted_buf = strbeg;
        prog->counted_len = SvCUR(sv);
        prog->counted_bytes = lo;
        prog->counted_chars = chars;
    } else {
        prog->counted_sv = nullptr;
    }
    return chars;
}

/* Whether the copy the pattern owns can take `n` bytes from `from` in
 * place: room for them and the NUL, not so much more that a long subject
 * once matched stays held, and the text not inside it. */
static bool S_copy_fits(const XREGEXP* b, const char* from, size_t n) {
    if (!(b->extflags & RXf_COPY_DONE) || !b->subbeg) return false;
    const size_t room = malloc_usable_size(b->subbeg);
    return room > n && room <= 2 * n + REG_COPY_SLACK && (from + n <= b->subbeg || from >= b->subbeg + room);
}

void Vesk_reg_save_subject(REGEXP* rx, SV* sv, const char* strbeg, const char* strend, bool whole,
                           bool continuing) {
    XREGEXP* const b = RX_BODY(rx);
    const I32 size = I32(strend - strbeg);
    if (RX_WHOLE_COPY(rx) && b->subbeg == strbeg) {
        /* The subject is the pattern's own saved copy (a substitution goes
         * on matching in it): it stays the saved subject. */
        b->sublen = size;
        return;
    }
    I32 lo = 0, hi = size;
    if (!whole) {
        const paren_pair* const offs = RX_OFFS(rx);
        lo = size;
        hi = 0;
        for (U32 i = 0; i <= b->paren_count; i++) {
            if (offs[i].start < 0 || offs[i].end < 0) continue;
            lo = std::min(lo, std::min(offs[i].start, offs[i].end));
            hi = std::max(hi, std::max(offs[i].start, offs[i].end));
        }
        lo = std::max(lo, 0);
        hi = std::min(hi, size);
        if (lo > hi) lo = hi;
    }
    const size_t n = size_t(hi - lo);
    char* copy;
    if (S_copy_fits(b, strbeg + lo, n)) {
        /* The pattern's own copy has room: the text goes over it. */
        copy = b->subbeg;
        memcpy(copy, strbeg + lo, n);
    } else {
        /* Copied before the old copy goes: the subject may lie in it. */
        copy = static_cast<char*>(S_re_malloc(n + 1));
        memcpy(copy, strbeg + lo, n);
        if (b->extflags & RXf_COPY_DONE) S_re_free(b->subbeg);
    }
    copy[n] = 0;
    b->subbeg = copy;
    b->sublen = I32(n);
    b->suboffset = lo;
    b->subcoffset = (lo && (b->extflags & RXf_MATCH_UTF8)) ? S_chars_before(rx, sv, strbeg, lo, continuing) : lo;
    b->sub_span = !whole;
    b->extflags |= RXf_COPY_DONE;
}

/* Offsets outside the saved text (only a pos() moved by hand puts group 0
 * there after a failed //g match) count its missing bytes as characters. */
I32 Vesk_reg_char_offset(REGEXP* rx, I32 offset) {
    const XREGEXP* const b = RX_BODY(rx);
    if (!(b->extflags & RXf_MATCH_UTF8) || !b->subbeg) return offset;
    if (offset <= b->suboffset) return std::max(0, b->subcoffset - (b->suboffset - offset));
    const I32 rel = std::min(offset - b->suboffset, b->sublen);
    const U8* const p = reinterpret_cast<const U8*>(b->subbeg);
    return b->subcoffset + I32(Vesk_utf8_length(p, p + rel)) + (offset - b->suboffset - rel);
}

/* Moves a twin's (or a converted run's) results into the pattern. */
static void S_take_results(REGEXP* rx, REGEXP* from) {
    memcpy(RX_OFFS(rx), RX_OFFS(from), sizeof(paren_pair) * (RX_BODY(rx)->paren_count + 1));
    RX_BODY(rx)->lastparen = RX_BODY(from)->lastparen;
    RX_BODY(rx)->lastcloseparen = RX_BODY(from)->lastcloseparen;
    if (RX_BODY(rx)->extflags & RXf_COPY_DONE) { S_re_free(RX_BODY(rx)->subbeg); RX_BODY(rx)->extflags &= ~RXf_COPY_DONE; }
    RX_BODY(rx)->subbeg = RX_BODY(from)->subbeg;
    RX_BODY(rx)->sublen = RX_BODY(from)->sublen;
    RX_BODY(rx)->suboffset = RX_BODY(from)->suboffset;
    RX_BODY(rx)->subcoffset = RX_BODY(from)->subcoffset;
    RX_BODY(rx)->sub_span = RX_BODY(from)->sub_span;
    if (RX_BODY(from)->extflags & RXf_COPY_DONE) {
        RX_BODY(rx)->extflags |= RXf_COPY_DONE;
        RX_BODY(from)->extflags &= ~RXf_COPY_DONE;
        RX_BODY(from)->subbeg = nullptr;
    }
}

I32 Vesk_regexec_flags(REGEXP* rx, char* stringarg, char* strend, char* strbeg, I32 minend, SV* sv,
                       void* data, U32 flags) {
    if (!rx || !stringarg) S_re_die("NULL regexp parameter");
    regexp_program* prog = RX_PROG(rx);
    if (prog->program[0].flags != REG_MAGIC) S_re_die("corrupted regexp program");
    /* The subject value, when there is one, says whether it is UTF-8
     * (not under the bytes pragma) and where \G is: its pos(). */
    if (sv) {
        if (SvUTF8(sv) && !(VK_curcop && (VK_curcop->hints & HINT_BYTES))) flags |= EXEC_SUBJECT_UTF8;
        else flags &= ~EXEC_SUBJECT_UTF8;
        if ((RX_BODY(rx)->extflags & RXf_GPOS_SEEN) && !(flags & EXEC_IGNORE_POS) && SvTYPE(sv) >= SVt_PVMG &&
            SvMAGIC(sv)) {
            MAGIC* mg = Vesk_mg_find(sv, VESK_MAGIC_regex_global);
            if (mg && mg->mg_len >= 0) data = reinterpret_cast<void*>(uintptr_t(mg->mg_len));
        }
    }
    bool subject_utf8 = flags & EXEC_SUBJECT_UTF8;
    if (subject_utf8 && !SvUTF8(rx) && prog->wants_utf8_twin) {
        REGEXP* twin = S_utf8_twin(rx, prog);
        I32 r = S_regexec_core(twin, stringarg, strend, strbeg, minend, sv, data, flags);
        if (r) S_take_results(rx, twin);
        RX_BODY(rx)->extflags |= RXf_MATCH_UTF8;
        return r;
    }
    if (!subject_utf8 && SvUTF8(rx)) {
        /* A UTF-8 pattern against bytes: bytes above 0x7F are characters
         * that need their UTF-8 form; match an upgraded copy and count the
         * offsets back in characters. */
        const U8* b = reinterpret_cast<const U8*>(strbeg);
        const U8* e = reinterpret_cast<const U8*>(strend);
        bool high = false;
        for (const U8* p = b; p < e && !high; p++) high = *p >= 0x80;
        if (high) {
            size_t n = size_t(e - b);
            std::string up;
            up.reserve(n * 2);
            std::vector<I32> back(2 * n + 1, 0);   /* upgraded offset -> byte offset */
            for (size_t i = 0; i < n; i++) {
                U8 c = b[i];
                back[up.size()] = I32(i);
                if (c < 0x80) up.push_back(char(c));
                else { up.push_back(char(0xC0 | (c >> 6))); back[up.size()] = I32(i); up.push_back(char(0x80 | (c & 0x3F))); }
            }
            back[up.size()] = I32(n);
            auto fwd = [&](size_t off) {   /* byte offset -> upgraded offset */
                size_t o = 0;
                for (size_t i = 0; i < off; i++) o += b[i] < 0x80 ? 1 : 2;
                return o;
            };
            char* ub = up.data();
            size_t start_off = fwd(size_t(stringarg - strbeg));
            I32 umin = I32(fwd(size_t(stringarg - strbeg) + size_t(minend)) - start_off);
            void* udata = data ? reinterpret_cast<void*>(uintptr_t(fwd(reinterpret_cast<uintptr_t>(data)))) : nullptr;
            /* The inner match leaves the saved subject alone: it is saved
             * from the caller's bytes below (and may be the subject). */
            I32 r;
            {
                struct offsets_guard {
                    const I32* old = VK_reg_copy_offsets;
                    ~offsets_guard() { VK_reg_copy_offsets = old; }
                } offsets_guard;
                VK_reg_copy_offsets = back.data();
                r = S_regexec_core(rx, ub + start_off, ub + up.size(), ub, umin, sv, udata,
                                   (flags & ~EXEC_COPY_SUBJECT) | EXEC_SUBJECT_UTF8 | EXEC_KEEP_SAVED);
            }
            if (r) {
                paren_pair* offs = RX_OFFS(rx);
                for (U32 i = 0; i <= RX_BODY(rx)->paren_count; i++) {
                    if (offs[i].start >= 0) offs[i].start = back[size_t(offs[i].start)];
                    if (offs[i].end >= 0) offs[i].end = back[size_t(offs[i].end)];
                }
                RX_BODY(rx)->extflags &= ~RXf_MATCH_UTF8;
                if (!(flags & EXEC_NOT_FIRST) || !RX_WHOLE_COPY(rx))
                    Vesk_reg_save_subject(rx, nullptr, strbeg, strend, flags & EXEC_COPY_SUBJECT, false);
            }
            return r;
        }
    }
    return S_regexec_core(rx, stringarg, strend, strbeg, minend, sv, data, flags);
}

static I32 S_regexec_core(REGEXP* rx, char* stringarg, char* strend, char* strbeg, I32 minend, SV* sv,
                          void* data, U32 flags) {
    regexp_program* prog = RX_PROG(rx);
    if (prog->program[0].flags != REG_MAGIC) S_re_die("corrupted regexp program");
    const U8* s = reinterpret_cast<const U8*>(stringarg);
    const U8* bol = reinterpret_cast<const U8*>(strbeg);
    const U8* eol = reinterpret_cast<const U8*>(strend);
    bool utf8 = flags & EXEC_SUBJECT_UTF8;
    if (utf8) RX_BODY(rx)->extflags |= RXf_MATCH_UTF8;
    else RX_BODY(rx)->extflags &= ~RXf_MATCH_UTF8;
    if (VK_reg_start_optimised && eol - s < RX_BODY(rx)->minlen) {
        RE_EXEC("String too short [regexec_flags]...\n");
        return 0;
    }

    VK_reg_state.flags = SvUTF8(rx) ? RE_STATE_PATTERN_UTF8 : 0;
    VK_reg_state.eval_setup = 0;
    VK_reg_state.cache_max_iter = 0;
    VK_reg_state.match_utf8 = utf8;
    VK_reg_state.subject_start = strbeg;
    VK_reg_state.subject_end = strend;
    VK_reg_state.open_count = 0;

    match_ctx mc;
    memset(static_cast<void*>(&mc), 0, sizeof mc);
    match_ctx* m = &mc;
    /* Declared before the guard, whose clean-up reads it. */
    code_setup code;
    memset(static_cast<void*>(&code), 0, sizeof code);
    ctx_guard guard{m};
    m->top.rx = rx;
    m->top.prog = prog;
    m->top.npar = RX_BODY(rx)->paren_count;
    if (m->top.npar <= TOP_ROOM_GROUPS) {
        m->top.offs = m->top_offs_room;
        m->top.open_start = m->top_open_room;
    } else {
        m->top.offs = static_cast<I32*>(S_re_calloc(2 * (m->top.npar + 1), sizeof(I32)));
        m->top.open_start = static_cast<I32*>(S_re_calloc(m->top.npar + 1, sizeof(I32)));
    }
    m->bt.take(S_spare.bt);
    m->undo.take(S_spare.undo);
    m->frames.take(S_spare.frames);
    S_enter(m, &m->top);
    code.subject = sv;
    code.rx = rx;
    m->code = &code;
    /* Before any choice point: backtracking unwinds the save stack to
     * heights taken after the set-up. */
    if (RX_BODY(rx)->extflags & RXf_EVAL_SEEN) S_code_setup(m);
    m->bol = bol;
    m->eol = eol;
    m->till = s + minend;
    m->utf8 = utf8;
    m->cache_countdown = I64(eol - bol + 1) * REG_CACHE_VISITS_PER_BYTE * (prog->whilem_count ? prog->whilem_count : 1);
    if (RX_BODY(rx)->extflags & RXf_GPOS_SEEN) {
        if (flags & EXEC_IGNORE_POS) {
            m->gpos = s + RX_BODY(rx)->gpos_offset;
            RE_TRACE(re_trace_exec(RE_DEBUG_EXTRA_GPOS, 0, "GPOS IGNOREPOS: reginfo.ganch = startpos + %lx\n",
                                   (unsigned long)RX_BODY(rx)->gpos_offset));
        } else {
            m->gpos = bol + reinterpret_cast<uintptr_t>(data);
            RE_TRACE(re_trace_exec(RE_DEBUG_EXTRA_GPOS, 0, "GPOS MAGIC: reginfo.ganch = strbeg + %ld\n",
                                   long(reinterpret_cast<uintptr_t>(data))));
            /* Only a \G taken from pos() moves the start back from it; a
             * caller that ignores pos() has already placed the start. */
            if (RX_BODY(rx)->extflags & RXf_ANCH_GPOS)
                RE_TRACE(re_trace_exec(RE_DEBUG_EXTRA_GPOS, 0, "GPOS ANCH_GPOS: s = ganch - %lx\n",
                                       (unsigned long)RX_BODY(rx)->gpos_offset));
        }
    }
    const U8* end = nullptr;
    const U8* start = nullptr;
    U32 ext = RX_BODY(rx)->extflags;
    check_substr_set* cs = RX_CHECK(rx);
    check_substr* chk = (cs && cs->check.lit) ? &cs->check : nullptr;
    if (!VK_reg_start_optimised) { cs = nullptr; chk = nullptr; }
    bool multiline = ext & RXf_PMf_MULTILINE;

    auto attempt = [&](const U8* at) -> bool {
        VK_reg_state.try_start = reinterpret_cast<char*>(const_cast<U8*>(at));
        if (S_regtry(m, at, &end)) {
            start = at;
            VK_reg_state.input = reinterpret_cast<char*>(const_cast<U8*>(end));
            return true;
        }
        return false;
    };

    bool matched = false;
    /* The prefilter: the first start its literals and start class allow.
     * A \G anchor fixes the start itself: one attempt decides. */
    char* studied_at = nullptr;
    I32 scan_pos = -1;
    scream_record scream{&studied_at, &scan_pos};
    if (chk && !(flags & EXEC_CHECKED) && !(ext & RXf_ANCH_GPOS)) {
        s = S_intuit(rx, sv, bol, s, eol, utf8, flags, &scream);
        if (!s) {
            RE_EXEC("Not present...\n");
            goto done;
        }
        chk = cs->check.lit ? &cs->check : nullptr;
        ext = RX_BODY(rx)->extflags;
    }
    if (ext & (RXf_ANCH_BOL | RXf_ANCH_MBOL | RXf_ANCH_SBOL)) {
        if (attempt(s)) { matched = true; goto done; }
        if (m->cut == CUT_COMMIT) goto done;
        if (!(multiline || (ext & RXf_ANCH_MBOL))) goto done;
        const I32 ml = RX_BODY(rx)->minlen;
        const U8* limit = utf8 ? S_reghop3(eol, -(ml > 0 ? ml - 1 : 0), bol) : eol - (ml > 0 ? ml - 1 : 0);
        if (chk && (ext & RXf_USE_INTUIT)) {
            /* Each later line start the prefilter allows. */
            while (s < limit) {
                s = S_intuit(rx, sv, bol, utf8 ? std::min(s + UTF8SKIP(s), eol) : s + 1, eol, utf8, flags, nullptr);
                if (!s) goto done;
                if (attempt(s)) { matched = true; goto done; }
                if (m->cut == CUT_COMMIT) goto done;
                if (!(RX_BODY(rx)->extflags & RXf_USE_INTUIT)) break;
            }
            if (s >= limit) goto done;
        }
        for (const U8* p = s; p < limit;) {
            const U8* nl = static_cast<const U8*>(memchr(p, '\n', size_t(limit - p)));
            if (!nl) break;
            p = nl + 1;
            if (attempt(p)) { matched = true; goto done; }
            if (m->cut == CUT_COMMIT) goto done;
        }
        goto done;
    }
    if ((ext & RXf_GPOS_SEEN) && (ext & RXf_ANCH_GPOS)) {
        /* The start lies that many characters before \G. */
        const I32 gofs = I32(RX_BODY(rx)->gpos_offset);
        const U8* t = utf8 ? S_reghopmaybe3(m->gpos, -gofs, bol) : (m->gpos - bol >= gofs ? m->gpos - gofs : nullptr);
        if (!t) goto done;
        if (t >= bol && t <= eol && attempt(t)) matched = true;
        goto done;
    }
    if (!utf8 && cs && cs->anchored.lit && (!chk || chk == &cs->check) && cs->anchored.lit_len >= cs->floating.lit_len) {
        /* Candidates sit at a fixed distance before each occurrence. */
        I32 k = cs->anchored.min_offset;
        const char* lit = cs->anchored.lit;
        size_t ll = size_t(cs->anchored.lit_len);
        /* The first occurrence is the match, unless the literal must also
         * end the subject (or a line). */
        if ((ext & RXf_CHECK_ALL) && !cs->anchored.lit_tail) {
            const U8* occ = static_cast<const U8*>(memmem(s, size_t(eol - s), lit, ll));
            if (occ && occ + ll >= m->till) {
                for (U32 i = 0; i <= m->npar; i++) m->offs[2 * i] = m->offs[2 * i + 1] = -1;
                m->offs[0] = I32(occ - bol);
                start = occ;
                end = occ + ll;
                m->cur->lastparen = m->cur->lastcloseparen = 0;
                matched = true;
                goto done;
            }
            if (!occ) goto done;
        }
        if (eol - s < k) goto done;
        const U8* from = s + k;
#ifdef VESK_RE_TRACING
        bool seen = false;   /* an occurrence was found on an earlier pass */
#endif
        while (from <= eol) {
            const U8* occ = static_cast<const U8*>(memmem(from, size_t(eol - from), lit, ll));
#ifdef VESK_RE_TRACING
            if (!occ && !seen) {
                SV* const v = cs->anchored.bytes ? cs->anchored.bytes : cs->anchored.utf8;
                RE_EXEC("Did not find %s substr %s%s...\n", "anchored", re_trace_substr(v, 0), SvTAIL(v) ? "$" : "");
            }
            seen = true;
#endif
            if (!occ) break;
            const U8* cand = occ - k;
            if (attempt(cand)) { matched = true; goto done; }
            if (m->cut == CUT_COMMIT) goto done;
            from = occ + 1;
            if (m->cut == CUT_SKIP && m->cut_point && m->cut_point + k > from) from = m->cut_point + k;
        }
        goto done;
    }
    {
        const U8* last_start = VK_reg_start_optimised ? eol - (RX_BODY(rx)->minlen > 0 ? RX_BODY(rx)->minlen : 0) : eol;
        if (!utf8 && chk && chk == &cs->check && cs->floating.lit && cs->floating.max_offset != REG_INFTY_LEN &&
            cs->check.lit == cs->floating.lit) {
            /* Every start lies within max_offset before an occurrence. */
            const U8* from = (eol - s > cs->floating.min_offset) ? s + cs->floating.min_offset : eol;
            const U8* occ = static_cast<const U8*>(memmem(from, size_t(eol - from), cs->floating.lit,
                                                          size_t(cs->floating.lit_len)));
            if (occ && occ - cs->floating.max_offset > s) s = occ - cs->floating.max_offset;
        }
        bool use_first = prog->first_bytes_ok && VK_reg_start_optimised;
        if (prog->start_class && (prog->start_class->type == AHOCORASICK || prog->start_class->type == AHOCORASICKC) &&
            VK_reg_start_optimised) {
            const auto* aho = static_cast<const reg_aho*>(prog->data->slots[ARG(prog->start_class)]);
            std::vector<const U8*> ring;
            if (!aho->delta) ring.resize(size_t(aho->maxlen) + 1);
            RE_TRACE(re_trace_stclass(prog, prog->start_class, s, eol, utf8));
            for (const U8* p = s; p < eol;) {
                const U8* c = aho->delta ? S_aho_next(aho, p, eol, prog, bol) : S_aho_next_chars(m, aho, p, eol, ring);
                if (!c) {
                    RE_TRACE(re_trace_exec(RE_DEBUG_EXECUTE_TRIE, 0, "No match.\n"));
                    break;
                }
                RE_TRACE(re_trace_aho_candidate(prog, aho, c, bol, eol, utf8));
                if (attempt(c)) { matched = true; goto done; }
                RE_TRACE(re_trace_exec(RE_DEBUG_EXECUTE_TRIE, 0, "Pattern failed. Looking for new start point...\n"));
                if (m->cut == CUT_COMMIT) goto done;
                if (m->cut == CUT_SKIP && m->cut_point && m->cut_point > c) { p = m->cut_point; continue; }
                int l = 1;
                if (utf8) S_char_at(m, c, &l);
                p = c + l;
            }
            goto done;
        }
        const U8* bigram = (utf8 || !VK_reg_start_optimised) ? nullptr : prog->bigram;
        if (bigram) {
            /* Two bytes at a time: every match starts with a listed pair. */
            const U8* lim = last_start + 1 < eol ? last_start + 1 : eol - 1;
            for (const U8* p = s; p < lim;) {
                p = S_next_pair(p, lim, bigram);
                if (p >= lim) break;
                if (attempt(p)) { matched = true; goto done; }
                if (m->cut == CUT_COMMIT) goto done;
                if (m->cut == CUT_SKIP && m->cut_point && m->cut_point > p) { p = m->cut_point; continue; }
                p++;
            }
            goto done;
        }
        /* ENG_SKIP: the byte whose runs need one attempt each. */
        int skip_run = (RX_BODY(rx)->engine_flags & ENG_SKIP) && VK_reg_start_optimised
                     ? U8(STRING(NODE_OPERAND(prog->program + 1))[0]) : -1;
        /* ENG_SKIP_CLASS: the class whose runs need one attempt each (bytes
         * only; a trace shows every attempt). */
#ifdef VESK_RE_TRACING
        regnode* const skip_class = nullptr;
#else
        regnode* const skip_class = (RX_BODY(rx)->engine_flags & ENG_SKIP_CLASS) && VK_reg_start_optimised && !utf8
                                  ? NODE_OPERAND(prog->program + 1) : nullptr;
#endif
#ifdef VESK_RE_TRACING
        const bool by_class = use_first && prog->start_class;
        if (by_class) re_trace_stclass(prog, prog->start_class, s, eol, utf8);
#endif
        for (const U8* p = s; p <= last_start;) {
            if (use_first) {
                if (!m->utf8) {
                    /* the byte test of S_in_first, its set read once */
                    const U8* const first_bytes = m->prog->first_bytes;
                    while (p < last_start && !(first_bytes[*p >> 3] & (1u << (*p & 7)))) p++;
                } else {
                    while (p < last_start && !S_in_first(m, *p)) p++;
                }
                if (p >= eol || !S_in_first(m, *p)) {
                    RE_TRACE(by_class ? re_trace_exec(0, RE_DEBUG_EXECUTE_MASK, "Contradicts stclass... [regexec_flags]\n")
                                      : void());
                    break;
                }
            }
            if (attempt(p)) { matched = true; goto done; }
            if (m->cut == CUT_COMMIT) goto done;
            if (m->cut == CUT_SKIP && m->cut_point && m->cut_point > p) { p = m->cut_point; continue; }
            if (p >= eol) break;
            if (skip_run >= 0 && *p == skip_run) {
                while (p < eol && *p == skip_run) p++;
                continue;
            }
            if (skip_class && S_node_accepts(prog, false, skip_class, *p)) {
                do p++; while (p < eol && S_node_accepts(prog, false, skip_class, *p));
                continue;
            }
            if (utf8) { int l; S_char_at(m, p, &l); p += l; }
            else p++;
        }
    }
done:
    S_code_restore(m, matched);
    S_set_subject_names(m, matched);
    if (!matched) return 0;
    RX_OFFS(rx)[0].start = m->offs[0];
    RX_OFFS(rx)[0].end = I32(end - bol);
    for (U32 i = 1; i <= m->npar; i++) { RX_OFFS(rx)[i].start = m->offs[2 * i]; RX_OFFS(rx)[i].end = m->offs[2 * i + 1]; }
    for (U32 i = 1; i <= m->npar; i++) if (RX_OFFS(rx)[i].end < 0) RX_OFFS(rx)[i].start = -1;
    RX_BODY(rx)->lastparen = m->cur->lastparen;
    RX_BODY(rx)->lastcloseparen = m->cur->lastcloseparen;
    /* $1 and friends read from this match carry its locale dependence. */
    if (VK_reg_state.flags & RE_STATE_TAINTED) RX_BODY(rx)->extflags |= RXf_TAINTED_SEEN;
    else RX_BODY(rx)->extflags &= ~RXf_TAINTED_SEEN;
    /* A later match of a //g run keeps a whole copy made by the first. */
    if (!(flags & EXEC_KEEP_SAVED) && (!(flags & EXEC_NOT_FIRST) || !RX_WHOLE_COPY(rx)))
        Vesk_reg_save_subject(rx, sv, strbeg, strend, flags & EXEC_COPY_SUBJECT,
                              flags & EXEC_NOT_FIRST);
    (void)start;
    return 1;
}

I32 Vesk_pregexec(REGEXP* rx, char* stringarg, char* strend, char* strbeg, I32 minend, SV* sv, U32 nosave) {
    return Vesk_regexec_flags(rx, stringarg, strend, strbeg, minend, sv, nullptr, nosave ? 0 : EXEC_COPY_SUBJECT);
}

/* ====================================================================== */
/* Check-substring prefilter                                              */
/* ====================================================================== */

/* Moves p by n characters of a UTF-8 subject: forward while before lim,
 * back while after it. A forward step never ends past lim, whatever the
 * lead byte announces. */
static const U8* S_reghop3(const U8* p, I32 n, const U8* lim) {
    if (n > 0) {
        while (n-- > 0 && p < lim) p += UTF8SKIP(p);
        return p > lim ? lim : p;
    }
    while (n++ < 0 && p > lim) {
        p--;
        if (*p & 0x80)
            while (p > lim && (*p & 0xC0) == 0x80) p--;
    }
    return p;
}

/* The same, or null when the whole count cannot be moved within lim. */
static const U8* S_reghopmaybe3(const U8* p, I32 n, const U8* lim) {
    if (n > 0) {
        while (n > 0 && p < lim) { p += UTF8SKIP(p); n--; }
        return n || p > lim ? nullptr : p;
    }
    while (n < 0 && p > lim) {
        p--;
        if (*p & 0x80)
            while (p > lim && (*p & 0xC0) == 0x80) p--;
        n++;
    }
    return n ? nullptr : p;
}

/* Moves by characters in UTF-8 mode, else by bytes, never beyond lim. */
static inline const U8* S_hop(bool utf8, const U8* p, I32 n, const U8* lim) {
    if (n == 0) return p;
    if (utf8) return S_reghop3(p, n, lim);
    if (n > 0) return lim - p > n ? p + n : lim;
    return p - lim > -I64(n) ? p + n : lim;
}

/* A copy of a compiled literal value in the other encoding, compiled the
 * same way: an end-anchored literal's trailing "\n" is dropped before the
 * conversion and put back by the compile. */
static SV* S_convert_substr(SV* from, bool to_utf8) {
    SV* v = Vesk_newSVpvn(SvPVX(from), SvCUR(from));
    if (SvUTF8(from)) SvUTF8_on(v);
    const bool tail = SvTAIL(from);
    if (tail) SvCUR_set(v, SvCUR(v) - 1);
    if (to_utf8) {
        Vesk_sv_utf8_upgrade_flags_grow(v, 0, 0);
    } else if (!Vesk_sv_utf8_downgrade(v, true)) {
        SvREFCNT_dec(v);
        return &VK_sv_undef;
    }
    Vesk_fbm_compile(v, tail ? FBMcf_TAIL_mask : 0);
    return v;
}

/* Gives each literal that has only its byte form a UTF-8 form (floating
 * first, then anchored); the check entry follows the one it shares. */
static void S_to_utf8_substr(check_substr_set* cs) {
    for (check_substr* e : {&cs->floating, &cs->anchored}) {
        if (!e->bytes || e->utf8) continue;
        e->utf8 = S_convert_substr(e->bytes, true);
        if (cs->check.bytes == e->bytes) cs->check.utf8 = e->utf8;
    }
}

/* The mirror image: a byte form for each literal that has only its UTF-8
 * form; one holding a character above 0xFF gets undef, as it can never
 * occur in a byte subject. */
static void S_to_byte_substr(check_substr_set* cs) {
    for (check_substr* e : {&cs->floating, &cs->anchored}) {
        if (!e->utf8 || e->bytes) continue;
        e->bytes = S_convert_substr(e->utf8, false);
        if (cs->check.utf8 == e->utf8) cs->check.bytes = e->bytes;
    }
}

/* A floating check literal that keeps being found right at the start
 * position only costs a search: the pattern goes on without it, and the
 * match operators stop asking for the pre-search. */
static void S_drop_floating_check(REGEXP* rx, check_substr_set* cs) {
    for (SV* v : {cs->floating.bytes, cs->floating.utf8})
        if (v && v != &VK_sv_undef) SvREFCNT_dec(v);
    S_re_free(cs->floating.lit);
    memset(&cs->floating, 0, sizeof cs->floating);
    memset(&cs->check, 0, sizeof cs->check);
    RX_BODY(rx)->extflags &= ~RXf_USE_INTUIT;
}

/* The first position in [s, end) where the start class n can match, or
 * null: a locator that errs towards too many positions, never too few.
 * In UTF-8 mode a position counts only when its whole character lies
 * before end. The subject runs from strbeg to strend; a boundary class
 * also accepts end itself when the match may be empty (empty_ok). */
static const U8* S_find_byclass(regexp_program* prog, regnode* n, const U8* s, const U8* end, const U8* strbeg,
                                const U8* strend, bool utf8, bool empty_ok) {
    const U8 k = n->type;
    auto char_at = [&](const U8* p, int* len) -> U32 {
        if (!utf8 || *p < 0x80) { *len = 1; return *p; }
        return S_utf8_decode(p, strend, len);
    };
    switch (k) {
    case BOUND: case BOUNDL: case NBOUND: case NBOUNDL: {
        const bool locale = k == BOUNDL || k == NBOUNDL;
        const bool boundary = k == BOUND || k == BOUNDL;
        if (locale) S_taint_locale();
        auto word = [&](U32 c) { return locale ? c < 256 && (isalnum(int(c)) || c == '_') : S_is_word(utf8, c); };
        bool prev = false;   /* a newline is taken to precede the subject */
        if (s > strbeg) {
            const U8* b = utf8 ? S_reghop3(s, -1, strbeg) : s - 1;
            int l;
            prev = word(char_at(b, &l));
        }
        while (s < end) {
            int l;
            const bool cur = word(char_at(s, &l));
            if (utf8 && s + l > end) break;
            if ((cur != prev) == boundary) return s;
            prev = cur;
            s += l;
        }
        /* At the end of the stretch the next character is unknown: a
         * boundary may lie there. */
        if (s == end && empty_ok && prev == boundary) return s;
        return nullptr;
    }
    case EXACTF: case EXACTFL: {
        /* The first character, folded; above ASCII any character may fold
         * to it (or to a sequence starting with it). */
        const U8 c1 = U8(STRING(n)[0]);
        if (k == EXACTFL) S_taint_locale();
        for (; s < end; s += utf8 ? UTF8SKIP(s) : 1) {
            const U8 c = *s;
            if (c >= 0x80) return s;
            if (c == c1 || (k == EXACTF ? c == VK_fold_ascii[c1] : tolower(c) == tolower(c1))) return s;
        }
        return nullptr;
    }
    case CANY:
        return s < end ? s : nullptr;
    default:
        while (s < end) {
            int l;
            const U32 c = char_at(s, &l);
            if (utf8 && s + l > end) break;
            if (S_node_accepts(prog, utf8, n, c)) return s;
            s += l;
        }
        return nullptr;
    }
}

/* The first occurrence of the compiled literal value v in [from, to), as
 * Vesk_fbm_instr finds it. Without the end-anchored variant that is a
 * plain substring search, which the C library does faster than the skip
 * table over long stretches. */
static const U8* S_find_literal(const U8* from, const U8* to, SV* v, U32 fbm_flags) {
    if (to < from) return nullptr;
    if (!SvTAIL(v)) {
        const STRLEN n = SvCUR(v);
        if (STRLEN(to - from) < n) return nullptr;
        if (n == 1) return static_cast<const U8*>(memchr(from, U8(*SvPVX(v)), size_t(to - from)));
        return static_cast<const U8*>(memmem(from, size_t(to - from), SvPVX(v), n));
    }
    return reinterpret_cast<const U8*>(Vesk_fbm_instr(const_cast<U8*>(from), const_cast<U8*>(to), v, fbm_flags));
}

/* The earliest position at or after strpos where a match may start, or
 * null when there is none. Every match holds the check literal between
 * min_offset and max_offset characters after its start, followed by at
 * least end_shift more characters; when the pattern has a second literal
 * (anchored at a fixed offset, or floating within a range) a candidate
 * must fit that one too, and a start class must match at the candidate.
 * Each contradiction moves the search on and starts it again. On a UTF-8
 * subject every move counts characters, so a candidate is always a
 * character boundary. A false candidate costs one failed attempt; a
 * missed one would lose a match, so every bound errs towards the
 * subject's start.
 *
 * The search pays its way or stops: a miss credits the check literal's
 * value (BmUSEFUL), a start moved by the search credits it, and finding
 * the literal right at the start position debits it; a floating literal
 * whose credit runs out is dropped. */
#ifdef VESK_RE_TRACING
/* The form of a literal the trace shows: the one searched, or, when the
 * literal cannot occur in the subject's form, the other. */
static SV* S_shown_literal(const check_substr& e, SV* searched) {
    if (searched && searched != &VK_sv_undef) return searched;
    if (e.bytes && e.bytes != &VK_sv_undef) return e.bytes;
    return e.utf8 ? e.utf8 : &VK_sv_undef;
}
#endif

static const U8* S_intuit(REGEXP* rx, SV* sv, const U8* strbeg, const U8* strpos, const U8* strend, bool utf8,
                          U32 flags, scream_record* scream) {
    XREGEXP* const body = RX_BODY(rx);
    regexp_program* const prog = RX_PROG(rx);
    if (utf8) body->extflags |= RXf_MATCH_UTF8;
    else body->extflags &= ~RXf_MATCH_UTF8;
    VK_reg_state.match_utf8 = utf8;
    if (SvUTF8(rx)) VK_reg_state.flags |= RE_STATE_PATTERN_UTF8;
    if (strend - strpos < body->minlen) {
        RE_EXEC("String too short... [re_intuit_start]\n");
        return nullptr;
    }
    VK_reg_state.subject_end = reinterpret_cast<char*>(const_cast<U8*>(strend));
    check_substr_set* const cs = RX_CHECK(rx);
    if (!cs || !cs->check.lit) return strpos;

    if (utf8 && !cs->check.utf8) S_to_utf8_substr(cs);
    if (!utf8 && !cs->check.bytes) S_to_byte_substr(cs);
    SV* check = utf8 ? cs->check.utf8 : cs->check.bytes;
    if (!check || check == &VK_sv_undef) {
        RE_EXEC("Non-utf8 string cannot match utf8 check string\n");
        return nullptr;
    }

    const U32 ext = body->extflags;
    const bool multiline = ext & RXf_PMf_MULTILINE;
    const bool implicit = body->engine_flags & ENG_IMPLICIT;
    const U32 fbm_flags = multiline ? FBMrf_MULTILINE : 0;
    const I32 minlen = body->minlen;
    /* \C steps one byte of a UTF-8 subject: the check's shifts count bytes. */
    const bool shift_utf8 = utf8 && !(ext & RXf_CANY_SEEN);
    auto hop = [&](const U8* p, I64 n, const U8* lim) -> const U8* {
        if (n > I64(REG_INFTY_LEN)) n = REG_INFTY_LEN;
        if (n < -I64(REG_INFTY_LEN)) n = -I64(REG_INFTY_LEN);
        return S_hop(utf8, p, I32(n), lim);
    };
    auto step = [&](const U8* p) { return p < strend ? (utf8 ? std::min(p + UTF8SKIP(p), strend) : p + 1) : p; };
    auto str = [](SV* v) { return reinterpret_cast<const U8*>(SvPVX(v)); };
    /* The other literal in the subject's form (undef: it cannot occur). */
    SV* const anchored = utf8 ? cs->anchored.utf8 : cs->anchored.bytes;
    SV* floating = utf8 ? cs->floating.utf8 : cs->floating.bytes;
    const bool both = anchored && floating;
    const bool check_floating = check == floating;
    const I32 max_offset = cs->check.max_offset;
    auto fail_finish = [&]() -> const U8* {
        if (check) BmUSEFUL(check) += REG_CHECK_MISS;
        return nullptr;
    };

    bool ml_anch = false;
#ifdef VESK_RE_TRACING
    bool searched = false;   /* a search ran already: the next is a retry */
#endif
    I32 start_shift = 0, end_shift = 0;
    const U8* s = strpos;
    const U8* t = nullptr;
    const U8* check_at = nullptr;
    const U8* other_last = strpos;
    const U8* found = nullptr;

    if (ext & RXf_ANCH) {
        ml_anch = !((ext & RXf_ANCH_SINGLE) || ((ext & RXf_ANCH_BOL) && !multiline));
        if (!ml_anch) {
            if (!(ext & RXf_ANCH_GPOS) && !implicit && sv && !SvROK(sv) && strpos != strbeg) {
                RE_EXEC("Not at start...\n");
                return nullptr;
            }
            if (cs->check.min_offset == max_offset && !(ext & RXf_CANY_SEEN)) {
                /* The literal has one place: one comparison decides. */
                s = hop(strpos, cs->check.min_offset, strend);
                STRLEN slen = SvCUR(check);
                if (SvTAIL(check)) {
                    /* It ends the subject, or stands before a final
                     * newline; under /m any newline may follow it. */
                    const STRLEN rest = STRLEN(strend - s);
                    if (!multiline && (rest > slen || rest + 1 < slen || (rest == slen && strend[-1] != '\n'))) {
                        RE_EXEC("String too long...\n");
                        return fail_finish();
                    }
                    slen--;
                }
                if (STRLEN(strend - s) < slen || (slen && (*str(check) != *s || memcmp(str(check), s, slen) != 0))) {
                    RE_EXEC("String not equal...\n");
                    return fail_finish();
                }
                check_at = s;
                s = strpos;
                goto try_at_start;
            }
        }
        start_shift = cs->check.min_offset;
        end_shift = cs->check.end_shift;
        if (!ml_anch) {
            /* Every match starts at strpos: the literal lies within its
             * maximum offset of it. */
            const I64 reach = I64(max_offset) + I64(shift_utf8 ? Vesk_utf8_length(str(check), str(check) + SvCUR(check))
                                                               : SvCUR(check)) - (SvTAIL(check) ? 1 : 0);
            const I64 chars = shift_utf8 ? I64(Vesk_utf8_length(s, strend)) : I64(strend - s);
            if (chars - reach > end_shift) end_shift = I32(chars - reach);
        }
    } else {
        start_shift = cs->check.min_offset;
        end_shift = cs->check.end_shift;
    }

restart: {
#ifdef VESK_RE_TRACING
        if (searched)
            RE_EXEC("Looking for %s substr starting at offset %ld...\n", check_floating ? "floating" : "anchored",
                    long(s - strbeg));
        searched = true;
        RE_EXEC_MORE("Check offset min: %ld Start shift: %ld End shift %ld Real End Shift: %ld\n",
                     long(cs->check.min_offset), long(start_shift), long(end_shift), long(cs->check.end_shift));
#endif
        /* Search the check literal where a match starting at s or later
         * can hold it. */
        I64 sshift = start_shift, eshift = end_shift;
        if (sshift < 0 && strbeg - s > sshift) {
            eshift -= (strbeg - s) - sshift;
            sshift = strbeg - s;
        }
        if (eshift < 0) eshift = 0;
        /* The study tables describe the value's own string: they serve
         * only a search in that very buffer, still as it was studied. */
        const bool studied = (flags & EXEC_STUDIED) && sv && sv == VK_lastscream && (SvFLAGS(sv) & SVp_SCREAM) &&
                             SvPOK(sv) && !utf8 && str(sv) == strbeg && SvCUR(sv) == STRLEN(strend - strbeg) &&
                             VK_screamfirst;
        if (studied) {
            I32 local_pos = -1;
            I32* pp = scream && scream->scan_pos ? scream->scan_pos : &local_pos;
            const vesk_bm_fields f = Vesk_bm_fields(check);
            if (VK_screamfirst[f.rare] < 0 && !(SvTAIL(check) && f.rare == '\n' && f.previous == SvCUR(check) - 1))
                return fail_finish();
            char* r = Vesk_screaminstr(sv, check, I32(sshift + (s - strbeg)), I32(eshift), pp, 0);
            found = reinterpret_cast<const U8*>(r);
            if (scream && scream->found_at) *scream->found_at = const_cast<char*>(reinterpret_cast<const char*>(found));
        } else {
            const bool su = shift_utf8;
            const U8* from = su ? hop(s, sshift, sshift < 0 ? strbeg : strend)
                                : (sshift < 0 ? std::max(s + sshift, strbeg) : s + std::min<I64>(sshift, strend - s));
            const U8* to = su ? hop(strend, -eshift, strbeg) : strend - std::min<I64>(eshift, strend - strbeg);
            RE_EXEC_MORE("fbm_instr len=%d str=<%.*s>\n", int(to > from ? to - from : 0),
                         int(to > from ? std::min<I64>(20, to - from) : 0), reinterpret_cast<const char*>(from));
            found = S_find_literal(from, to, check, fbm_flags);
        }
    }
#ifdef VESK_RE_TRACING
    RE_EXEC("%s %s substr %s%s%s", found ? "Found" : "Did not find", check_floating ? "floating" : "anchored",
            re_trace_substr(check, 0), SvTAIL(check) ? "$" : "", found ? " at offset " : "...\n");
    if (found) RE_EXEC("%ld...\n", long(found - strbeg));
#endif
    if (!found) return fail_finish();
    s = check_at = found;
    RE_EXEC_MORE("Check offset min:%ld max:%ld S:%ld t:%ld D:%ld end:%ld\n", long(cs->check.min_offset),
                 long(max_offset), long(s - strpos), long(hop(s, -I64(cs->check.min_offset), strbeg) - strpos),
                 long(hop(s, -I64(cs->check.min_offset), strbeg) - s), long(strend - strpos));

    if (both) {
        if (check_floating) {
        do_other_anchored: {
                /* The anchored literal must sit at its offset from a start
                 * that fits the floating occurrence. */
                const U8* const last = hop(s, -I64(start_shift), strbeg);
                const U8* const saved_s = s;
                t = strpos;
                if (s - strpos > max_offset) {
                    const U8* b = utf8 ? S_reghopmaybe3(s, -max_offset, strpos) : s - max_offset;
                    if (b && b > strpos) t = b;
                }
                t = hop(t, cs->anchored.min_offset, strend);
                if (t < other_last) t = other_last;
                const U8* const last2 = hop(strend, -I64(minlen), strbeg);
                const U8* last1 = last2;
                if (last < last1) last1 = last;
                const U8* p = nullptr;
                if (anchored != &VK_sv_undef) {
                    const U8* e = hop(last1, cs->anchored.min_offset, strend);
                    const STRLEN want = SvCUR(anchored) - (SvTAIL(anchored) ? 1 : 0);
                    e = STRLEN(strend - e) > want ? e + want : strend;
                    p = S_find_literal(t, e, anchored, fbm_flags);
                }
                if (!p) {
                    if (last1 >= last2) {
                        RE_EXEC("%s anchored substr %s%s, giving up...\n", "Contradicts",
                                re_trace_substr(S_shown_literal(cs->anchored, anchored), 1),
                                SvTAIL(S_shown_literal(cs->anchored, anchored)) ? "$" : "");
                        return fail_finish();
                    }
                    other_last = hop(last1, I64(cs->anchored.min_offset) + 1, strend);
                    s = hop(last, 1, strend);
                    RE_EXEC("%s anchored substr %s%s, trying floating at offset %ld...\n", "Contradicts",
                            re_trace_substr(S_shown_literal(cs->anchored, anchored), 1),
                            SvTAIL(S_shown_literal(cs->anchored, anchored)) ? "$" : "", long(s - strbeg));
                    goto restart;
                }
                RE_EXEC("%s anchored substr %s%s at offset %ld...\n", "Found", re_trace_substr(anchored, 1),
                        SvTAIL(anchored) ? "$" : "", long(p - strbeg));
                t = hop(p, -I64(cs->anchored.min_offset), strbeg);
                other_last = step(p);
                s = saved_s;
                if (t == strpos) goto try_at_start;
                goto try_at_offset;
            }
        } else {
            /* The floating literal must lie within its range after the
             * start the anchored occurrence gives. */
            const U8* const saved_s = s;
            t = hop(s, -I64(start_shift), strbeg);
            const U8* const last1 = hop(strend, -std::max<I64>(0, I64(minlen) - cs->floating.min_offset), strbeg);
            const U8* last = last1;
            if (cs->floating.max_offset != REG_INFTY_LEN) {
                const U8* lim = hop(t, cs->floating.max_offset, strend);
                if (lim < last) last = lim;
            }
            const U8* from = hop(t, cs->floating.min_offset, strend);
            if (from < other_last) from = other_last;
            const U8* p = nullptr;
            if (floating != &VK_sv_undef) {
                const STRLEN want = SvCUR(floating) - (SvTAIL(floating) ? 1 : 0);
                const U8* e = STRLEN(strend - last) > want ? last + want : strend;
                p = S_find_literal(from, e, floating, fbm_flags);
            }
            if (!p) {
#ifdef VESK_RE_TRACING
                SV* const shown = S_shown_literal(cs->floating, floating);
#endif
                if (last1 == last) {
                    RE_EXEC("%s floating substr %s%s, giving up...\n", "Contradicts", re_trace_substr(shown, 1),
                            SvTAIL(shown) ? "$" : "");
                    return fail_finish();
                }
                other_last = last;
                s = hop(t, 1, strend);
                RE_EXEC("%s floating substr %s%s, trying anchored starting at offset %ld...\n", "Contradicts",
                        re_trace_substr(shown, 1), SvTAIL(shown) ? "$" : "", long(s - strbeg));
                goto restart;
            }
            RE_EXEC("%s floating substr %s%s at offset %ld...\n", "Found", re_trace_substr(floating, 1),
                    SvTAIL(floating) ? "$" : "", long(p - strbeg));
            other_last = p;
            s = saved_s;
            if (t == strpos) goto try_at_start;
            goto try_at_offset;
        }
    } else {
        t = strpos;
        if (max_offset != REG_INFTY_LEN && s - strpos > max_offset) {
            const U8* b = utf8 ? S_reghopmaybe3(s, -max_offset, strpos) : s - max_offset;
            if (b && b > strpos) {
                t = b;
                goto try_at_offset;
            }
        }
        goto try_at_start;
    }

try_at_offset:
    if (ml_anch && t > strbeg && t[-1] != '\n') {
    find_anchor:
        RE_EXEC("Looking for /%s^%s/m starting at offset %ld...\n", re_trace_colour(0), re_trace_colour(1),
                long(t - strbeg));
        /* Every start is at a line start: the next one. */
        while (t < strend - minlen) {
            if (*t == '\n') {
                if (t < hop(check_at, -I64(cs->check.min_offset), strbeg)) {
                    if (anchored) {
                        strpos = t + 1;
                        RE_EXEC("Found /%s^%s/m at offset %ld, rescanning for anchored from offset %ld...\n",
                                re_trace_colour(0), re_trace_colour(1), long(t + 1 - strbeg), long(strpos - strbeg));
                        goto do_other_anchored;
                    }
                    s = t + 1;
                    RE_EXEC("Found /%s^%s/m at offset %ld...\n", re_trace_colour(0), re_trace_colour(1),
                            long(s - strbeg));
                    goto set_useful;
                }
                other_last = strpos = s = t + 1;
                RE_EXEC("Found /%s^%s/m, restarting lookup for check-string at offset %ld...\n", re_trace_colour(0),
                        re_trace_colour(1), long(s - strbeg));
                goto restart;
            }
            t++;
        }
        RE_EXEC("Did not find /%s^%s/m...\n", re_trace_colour(0), re_trace_colour(1));
        return fail_finish();
    }
    if (ml_anch)
        RE_EXEC("Position at offset %ld does not contradict /%s^%s/m...\n", long(t - strbeg), re_trace_colour(0),
                re_trace_colour(1));
    s = t;
set_useful:
    if (check) BmUSEFUL(check)++;
    goto stclass;

try_at_start:
    if (ml_anch && sv && !SvROK(sv) && strpos != strbeg && strpos[-1] != '\n' && !implicit) {
        t = strpos;
        goto find_anchor;
    }
    if (ml_anch) RE_EXEC("Starting position does not contradict /%s^%s/m...\n", re_trace_colour(0), re_trace_colour(1));
    s = strpos;
    if (!(body->engine_flags & ENG_EXPENSIVE) && check && --BmUSEFUL(check) < 0 && check_floating &&
        !(ext & RXf_CHECK_ALL)) {
        RE_EXEC("... Disabling check substring...\n");
        S_drop_floating_check(rx, cs);
        check = nullptr;
        floating = nullptr;
    }

stclass:
    if (prog->start_class && VK_regkind[prog->start_class->type] != TRIE) {
        regnode* const cl = prog->start_class;
        I32 cl_l = 1;
        if (VK_regkind[cl->type] == EXACT)
            cl_l = utf8 ? I32(Vesk_utf8_length(reinterpret_cast<U8*>(STRING(cl)),
                                               reinterpret_cast<U8*>(STRING(cl)) + STR_LEN(cl)))
                        : STR_LEN(cl);
        const U8* endpos;
        if (anchored || ml_anch) endpos = hop(s, minlen ? cl_l : 0, strend);
        else if (floating) endpos = hop(hop(check_at, -I64(start_shift), strbeg), cl_l, strend);
        else endpos = strend;
        t = s;
        RE_EXEC("start_shift: %ld check_at: %ld s: %ld endpos: %ld\n", long(start_shift),
                long(check_at ? check_at - strbeg : -1), long(s - strbeg), long(endpos - strbeg));
        if (const U8* r = S_find_byclass(prog, cl, s, endpos, strbeg, strend, utf8, minlen == 0)) {
#ifdef VESK_RE_TRACING
            if (r == s) RE_EXEC("Does not contradict STCLASS...\n");
            else RE_EXEC("By STCLASS: moving %ld --> %ld\n", long(s - strbeg), long(r - strbeg));
#endif
            return r;
        }
        if (endpos == strend || ((ext & RXf_ANCH) && !ml_anch)) {
            RE_EXEC("Could not match STCLASS...\n");
            return nullptr;
        }
        RE_EXEC("This position contradicts STCLASS...\n");
        if (anchored) {
            if (anchored == check) {
            hop_and_restart:
                s = step(t);
                if ((s - strbeg) + I64(start_shift) + end_shift > strend - strbeg) return nullptr;
                if (!check) return s;
                goto restart;
            }
            if ((t - strbeg) + I64(start_shift) >= check_at - strbeg) goto retry_floating_check;
            s = check_at;
            if (!check) return s;
            goto do_other_anchored;
        }
        if (ml_anch) {
            s = t = t + 1;
            if (!check) return s;
            goto try_at_offset;
        }
        if (!floating) return nullptr;
    retry_floating_check:
        t = hop(check_at, -I64(start_shift), strbeg);
        goto hop_and_restart;
    }
    return s;
}

char* Vesk_re_intuit_start(REGEXP* rx, SV* sv, char* strpos, char* strend, U32 flags, void* data) {
    /* The same mode as the matcher: the bytes pragma reads UTF-8 text as
     * its bytes. */
    const bool utf8 = sv && SvUTF8(sv) && !(VK_curcop && IN_BYTES);
    /* The literals of a pattern matched through its twin are the twin's. */
    if (utf8 && !SvUTF8(rx) && RX_PROG(rx)->wants_utf8_twin) rx = S_utf8_twin(rx, RX_PROG(rx));
    const char* strbeg = strpos;
    if (sv && SvPOK(sv) && SvPVX(sv) <= strpos && strpos <= SvPVX(sv) + SvCUR(sv)) strbeg = SvPVX(sv);
    const U8* r = S_intuit(rx, sv, reinterpret_cast<const U8*>(strbeg), reinterpret_cast<U8*>(strpos),
                           reinterpret_cast<U8*>(strend), utf8, flags, static_cast<scream_record*>(data));
    return reinterpret_cast<char*>(const_cast<U8*>(r));
}

/* ====================================================================== */
/* Capture access                                                         */
/* ====================================================================== */

bool Vesk_reg_group_span(REGEXP* rx, I32 n, I32* start, I32* end) {
    if (n < 0 || U32(n) > RX_BODY(rx)->paren_count || !RX_BODY(rx)->offs) return false;
    if (RX_OFFS(rx)[n].start < 0 || RX_OFFS(rx)[n].end < 0) return false;
    *start = RX_OFFS(rx)[n].start;
    *end = RX_OFFS(rx)[n].end;
    return true;
}

I32 Vesk_reg_named_groups(REGEXP* rx, const char* name, STRLEN len, const I32** nums) {
    regexp_program* prog = RX_PROG(RX_BODY(rx)->parent_re ? RX_BODY(rx)->parent_re : rx);
    for (I32 i = 0; i < prog->name_count; i++) {
        reg_name& e = prog->names[i];
        if (STRLEN(e.len) == len && memcmp(e.name, name, len) == 0) {
            if (nums) *nums = e.nums;
            return e.count;
        }
    }
    return 0;
}

I32 Vesk_reg_named_first_set(REGEXP* rx, const char* name, STRLEN len) {
    const I32* nums;
    I32 n = Vesk_reg_named_groups(rx, name, len, &nums);
    for (I32 i = 0; i < n; i++) {
        I32 s, e;
        if (Vesk_reg_group_span(rx, nums[i], &s, &e)) return nums[i];
    }
    return -1;
}

/* The span of a capture index (groups, -2 prematch, -1 postmatch) in the
 * saved subject: from is relative to subbeg. The prematch and postmatch
 * texts exist only when the whole subject was saved. */
static bool S_buff_span(REGEXP* rx, I32 paren, I32* from, I32* len) {
    XREGEXP* b = RX_BODY(rx);
    paren_pair* offs = RX_OFFS(rx);
    if (!b->subbeg || !offs) return false;
    I32 s, e;
    if (paren == RX_BUFF_IDX_PREMATCH && offs[0].start != -1) {
        if (b->sub_span) return false;
        s = 0;
        e = offs[0].start;
    } else if (paren == RX_BUFF_IDX_POSTMATCH && offs[0].end != -1) {
        if (b->sub_span) return false;
        s = offs[0].end;
        e = b->suboffset + b->sublen;
    } else if (paren >= 0 && U32(paren) <= b->paren_count && offs[paren].start != -1 && offs[paren].end != -1) {
        s = offs[paren].start;
        e = offs[paren].end;
    } else return false;
    if (e < s || s < b->suboffset || e > b->suboffset + b->sublen) return false;
    *from = s - b->suboffset;
    *len = e - s;
    return true;
}

void Vesk_reg_numbered_buff_fetch(REGEXP* rx, I32 paren, SV* sv) {
    I32 from, len;
    if (!S_buff_span(rx, paren, &from, &len)) {
        Vesk_sv_setsv_flags(sv, &VK_sv_undef, 0);
        return;
    }
    const bool was_tainted = VK_tainted;
    VK_tainted = false;
    Vesk_sv_setpvn(sv, RX_BODY(rx)->subbeg + from, STRLEN(len));
    VK_tainted = was_tainted;
    bool utf8 = RX_BODY(rx)->extflags & RXf_MATCH_UTF8;
    if (utf8 && (RX_BODY(rx)->extflags & RXf_CANY_SEEN))
        utf8 = len == 0 || Vesk_is_utf8_string(reinterpret_cast<const U8*>(RX_BODY(rx)->subbeg + from), STRLEN(len));
    if (utf8) SvUTF8_on(sv);
    else SvFLAGS(sv) &= ~SVf_UTF8;
}

void Vesk_reg_numbered_buff_store(REGEXP*, I32, SV*) {
    /* Capture variables are read-only except while local() sets them up. */
    if (!VK_localizing) Vesk_croak("%s", VK_no_modify);
}

I32 Vesk_reg_numbered_buff_length(REGEXP* rx, SV* sv, I32 paren) {
    (void)sv;
    I32 from, len;
    if (!S_buff_span(rx, paren, &from, &len)) return 0;
    if (len > 0 && (RX_BODY(rx)->extflags & RXf_MATCH_UTF8)) {
        const U8* p = reinterpret_cast<const U8*>(RX_BODY(rx)->subbeg + from);
        STRLEN chars;
        if (Vesk_is_utf8_string_loclen(p, STRLEN(len), nullptr, &chars)) return I32(chars);
    }
    return len;
}

static SV** S_name_entry(REGEXP* rx, SV* key) {
    HV* names = RX_BODY(rx)->xrx_mg.xiv_u.xivu_paren_names;
    if (!names || !key) return nullptr;
    STRLEN klen;
    const char* k = SvPOK(key) ? SvPVX(key) : Vesk_sv_2pv_flags(key, &klen, 0);
    if (SvPOK(key)) klen = SvCUR(key);
    return hv_fetch(names, k, SvUTF8(key) ? -I32(klen) : I32(klen), 0);
}

static SV* S_named_fetch(REGEXP* rx, SV* key, U32 flags) {
    SV** e = S_name_entry(rx, key);
    AV* all = (flags & NAMED_ALL) ? Vesk_newAV() : nullptr;
    if (!e || !*e) {
        if (all) SvREFCNT_dec(reinterpret_cast<SV*>(all));
        return nullptr;
    }
    const I32* nums = reinterpret_cast<const I32*>(SvPVX(*e));
    I32 n = I32(SvIVX(*e));
    for (I32 i = 0; i < n; i++) {
        I32 g = nums[i];
        I32 from, len;
        bool took_part = U32(g) <= RX_BODY(rx)->paren_count && S_buff_span(rx, g, &from, &len);
        if (took_part) {
            SV* v = Vesk_newSV(0);
            RX_BODY(rx)->engine->numbered_buff_fetch(rx, g, v);
            if (!all) return v;
            Vesk_av_push(all, v);
        } else if (all) {
            Vesk_av_push(all, Vesk_newSV(0));
        }
    }
    return all ? Vesk_newRV_noinc(reinterpret_cast<SV*>(all)) : nullptr;
}

SV* Vesk_reg_named_buff(REGEXP* rx, SV* key, SV* value, U32 flags) {
    (void)value;
    HV* names = RX_BODY(rx)->xrx_mg.xiv_u.xivu_paren_names;
    if (flags & NAMED_FETCH) return S_named_fetch(rx, key, flags);
    if (flags & (NAMED_STORE | NAMED_DELETE | NAMED_CLEAR)) Vesk_croak("%s", VK_no_modify);
    if (flags & NAMED_EXISTS) {
        if (!names) return &VK_sv_no;
        if (flags & NAMED_ALL) return S_name_entry(rx, key) ? &VK_sv_yes : &VK_sv_no;
        SV* v = S_named_fetch(rx, key, flags | NAMED_FETCH);
        if (!v) return &VK_sv_no;
        SvREFCNT_dec(v);
        return &VK_sv_yes;
    }
    if (flags & NAMED_REGNAMES) {
        /* The names as the iteration gives them, in one array. */
        AV* const list = Vesk_newAV();
        const U32 which = flags & NAMED_ALL;
        for (SV* k = Vesk_reg_named_buff_iter(rx, nullptr, which | NAMED_FIRSTKEY); k;) {
            Vesk_av_push(list, k);
            k = Vesk_reg_named_buff_iter(rx, k, which | NAMED_NEXTKEY);
        }
        return Vesk_newRV_noinc(reinterpret_cast<SV*>(list));
    }
    if (flags & (NAMED_SCALAR | NAMED_REGNAMES_COUNT)) {
        if (!names) return &VK_sv_undef;
        if (flags & (NAMED_ALL | NAMED_REGNAMES_COUNT)) return Vesk_newSViv(IV(HvUSEDKEYS(names)));
        /* %+ in scalar context: the names with a group that took part. */
        regexp_program* prog = RX_PROG(RX_BODY(rx)->parent_re ? RX_BODY(rx)->parent_re : rx);
        IV count = 0;
        for (I32 i = 0; i < prog->name_count; i++) {
            for (I32 j = 0; j < prog->names[i].count; j++) {
                I32 from, len;
                I32 g = prog->names[i].nums[j];
                if (U32(g) <= RX_BODY(rx)->lastparen && S_buff_span(rx, g, &from, &len)) { count++; break; }
            }
        }
        return Vesk_newSViv(count);
    }
    Vesk_croak("panic: Unknown flags %d in named_buff", int(flags));
}

SV* Vesk_reg_named_buff_iter(REGEXP* rx, SV* lastkey, U32 flags) {
    /* Iteration follows the pattern's name table, in the order the names
     * first appear, continuing after the last key given. */
    if (!(flags & (NAMED_FIRSTKEY | NAMED_NEXTKEY))) Vesk_croak("panic: Unknown flags %d in named_buff_iter", int(flags));
    if (!RX_BODY(rx)->xrx_mg.xiv_u.xivu_paren_names) return nullptr;
    regexp_program* prog = RX_PROG(RX_BODY(rx)->parent_re ? RX_BODY(rx)->parent_re : rx);
    I32 i = 0;
    if ((flags & NAMED_NEXTKEY) && lastkey) {
        STRLEN kl = SvCUR(lastkey);
        for (; i < prog->name_count; i++)
            if (STRLEN(prog->names[i].len) == kl && memcmp(prog->names[i].name, SvPVX(lastkey), kl) == 0) { i++; break; }
    }
    for (; i < prog->name_count; i++) {
        bool ok = flags & NAMED_ALL;
        for (I32 j = 0; !ok && j < prog->names[i].count; j++) {
            I32 from, len;
            I32 g = prog->names[i].nums[j];
            ok = U32(g) <= RX_BODY(rx)->lastparen && S_buff_span(rx, g, &from, &len);
        }
        if (ok) {
            SV* k = Vesk_newSVpvn(prog->names[i].name, STRLEN(prog->names[i].len));
            if (SvUTF8(rx)) SvUTF8_on(k);
            return k;
        }
    }
    return nullptr;
}

SV* Vesk_reg_qr_package(REGEXP*) { return Vesk_newSVpvn("Regexp", 6); }
