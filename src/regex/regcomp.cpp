/* regcomp.cpp: the regex compiler: pattern parser, node emitter, study.
 *
 * The parser runs twice over the pattern text. The sizing pass writes
 * nothing (emit_pos is the dummy unit) and only counts program units; the
 * emitting pass writes exactly that many units. Both passes must take the
 * same decisions, so every choice depends only on the text and on facts
 * the sizing pass recorded (group count, names, seen bits); each warning
 * is issued in one pass only. Errors croak; an error in the emitting pass
 * frees the half-built pattern through the state's guard. Nesting depth is
 * bounded (REG_MAX_NESTING) because the parser recurses per group. After
 * the emitting pass the study rewrites literal alternations into tries,
 * stores lookbehind lengths and numbers the loops' cache slots, then
 * records lengths, required literals, start bytes and anchors; last it
 * turns general repeats of one-character groups and of fixed-length items
 * into CURLYN and CURLYM, which every earlier step knows as CURLYX. */
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <algorithm>
#include <unordered_map>
#include <vector>

#define VESK_REGNODE_NAMES
#include "regcomp.h"

/* ====================================================================== */
/* Services                                                               */
/* ====================================================================== */

/* The message and memory services live in other units that may not be
 * linked into every build yet; weak references let this unit link alone,
 * and each use falls back to the C library when the service is absent. */
#pragma weak Vesk_croak
#pragma weak Vesk_warner
#pragma weak Vesk_ckwarn
#pragma weak Vesk_safesysmalloc
#pragma weak Vesk_safesysrealloc
#pragma weak Vesk_safesysfree

void* S_re_malloc(size_t n) {
    if (Vesk_safesysmalloc) return Vesk_safesysmalloc(n);
    void* p = malloc(n ? n : 1);
    if (!p) { fputs("Out of memory!\n", stderr); abort(); }
    return p;
}
void* S_re_calloc(size_t n, size_t m) {
    if (m && n > SIZE_MAX / m) S_re_die("panic: memory wrap");
    void* p = S_re_malloc(n * m);
    memset(p, 0, n * m);
    return p;
}
void* S_re_realloc(void* p, size_t n) {
    if (Vesk_safesysrealloc) return Vesk_safesysrealloc(p, n);
    void* q = realloc(p, n ? n : 1);
    if (!q) { fputs("Out of memory!\n", stderr); abort(); }
    return q;
}
void S_re_free(void* p) {
    if (Vesk_safesysfree) Vesk_safesysfree(p);
    else free(p);
}

/* Deprecation packed with the regex category (one category per byte). */
constexpr U32 WARN_DEPRECATED_REGEXP = 0x1402;

[[noreturn]] void S_re_die(const char* fmt, ...) {
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    if (Vesk_croak) Vesk_croak("%s", buf);
    fprintf(stderr, "%s\n", buf);
    abort();
}

void S_re_warn(U32 cat, const char* msg) {
    if (Vesk_ckwarn && !Vesk_ckwarn(cat)) return;
    if (Vesk_warner) Vesk_warner(cat, "%s", msg);
}

/* ASCII case partner of each byte: the fold used for byte patterns and
 * byte subjects outside the locale pragma. */
const U8 VK_fold_ascii[256] = {
#define F(c) U8(((c) >= 'A' && (c) <= 'Z') ? (c) + 32 : ((c) >= 'a' && (c) <= 'z') ? (c) - 32 : (c))
#define F8(c) F(c), F(c + 1), F(c + 2), F(c + 3), F(c + 4), F(c + 5), F(c + 6), F(c + 7)
#define F64(c) F8(c), F8(c + 8), F8(c + 16), F8(c + 24), F8(c + 32), F8(c + 40), F8(c + 48), F8(c + 56)
    F64(0), F64(64), F64(128), F64(192)
#undef F64
#undef F8
#undef F
};

bool S_is_word_byte(U8 c) { return isalnum(c) && c < 128 ? true : c == '_'; }

/* ====================================================================== */
/* Compile state                                                          */
/* ====================================================================== */

/* Result flags of the parse levels. */
constexpr I32 MAY_CONSUME = 1;
constexpr I32 SIMPLE_ITEM = 2;
constexpr I32 STAR_START = 4;
constexpr I32 RETRY = 8;
constexpr I32 DEFERRED = 16;

constexpr U32 SEEN_LOOKBEHIND = 0x2;
constexpr U32 SEEN_GPOS = 0x4;
constexpr U32 SEEN_EVAL = 0x8;
constexpr U32 SEEN_CANY = 0x10;
constexpr U32 SEEN_RECURSE = 0x20;
constexpr U32 SEEN_TOP_BRANCHES = 0x40;
constexpr U32 SEEN_VERB_ARG = 0x80;
constexpr U32 SEEN_CUTGROUP = 0x100;
constexpr U32 SEEN_RUN_ON_COMMENT = 0x200;
/* Facts the study needs that the published bits do not carry. */
constexpr U32 SEEN_CONDGROUP = 0x1000;
constexpr U32 SEEN_VERB = 0x2000;
constexpr U32 SEEN_ACCEPT = 0x4000;

/* The parser recurses once per nested group (S_reg -> S_regbranch ->
 * S_regpiece -> S_regatom -> S_reg); deeper patterns are refused with a
 * message instead of overflowing the C stack. */
constexpr int REG_MAX_NESTING = 1000;
/* Stack kept free below the parser: frames are larger in instrumented
 * builds, and a pattern may be compiled from deep inside a program. */
constexpr size_t REG_STACK_RESERVE = 256 * 1024;
/* Programs of this many units need the jump forms for long links. */
constexpr I32 REG_LONG_PROGRAM = 65536;
/* A quantifier above a third of the infinite count on an item that can
 * match empty earns the "matches null string many times" warning. */
constexpr int REG_INFTY_THIRD = REG_INFTY / 3;
/* Lookbehind bodies are at most this long (the length lives in a byte). */
constexpr I32 REG_LOOKBEHIND_MAX = 255;
/* The expense score at which a pattern counts as expensive. */
constexpr I32 REG_EXPENSIVE = 10;
/* WHILEM nodes beyond this count get no repeat-cache slot. */
constexpr I32 REG_WHILEM_CAP = 15;

static regnode VK_regdummy;

struct RExC_state {
    U32 flags;
    const char* pattern;
    const char* text_end;
    const char* parse;
    REGEXP* rx;
    regexp_program* prog;
    regnode* emit_base;
    regnode* emit_limit;
    regnode* emit_pos;
    I32 whilem_count;
    I32 expense;
    I32 saw_backref;
    U32 seen;
    I32 program_size;
    I32 next_paren;
    I32 accept_root;
    I32 jump_extra;
    I32 zero_len_count;
    I32 eval_count;
    regnode** open_nodes;
    regnode** close_nodes;
    regnode* opend;
    bool is_utf8;
    bool was_utf8;
    reg_name* names;
    I32 name_count;
    I32 recurse_count;
    I32 depth_max;
    program_data* data;
    /* Set while a lookbehind body is measured: case-folded literals count
     * the characters they hold, so that the body has one length. */
    bool study_stored_lengths;
};

static inline bool SIZE_ONLY(RExC_state* st) { return st->emit_pos == &VK_regdummy; }

#ifdef VESK_RE_TRACING
/* The node number the parse trace shows: the next node to be emitted. */
static long S_trace_node_number(RExC_state* st) {
    return SIZE_ONLY(st) ? long(st->program_size) + 1 : long(st->emit_pos - st->prog->program);
}
#define RE_TRACE_PARSE(st, depth, tag) \
    RE_TRACE(re_trace_parse((st)->parse, (st)->text_end, S_trace_node_number(st), depth, tag))

/* The places that record a node's text, as the position warnings number
 * them. */
enum node_pos_site : int {
    POS_REG_NODE = 1,
    POS_REGANODE = 2,
    POS_INSERT_MOVE = 3,
    POS_INSERT = 4,
    POS_ATOM = 5,
    POS_PIECE = 6,
    POS_OPEN = 7,
    POS_CLOSE = 8,
};

/* Records the offset (when off >= 0) and the length (when len >= 0) of
 * node's text, in the emitting pass. */
static void S_node_pos(RExC_state* st, regnode* node, int site, I32 off, I32 len) {
    if (SIZE_ONLY(st) || !st->prog->node_offsets || node == &VK_regdummy) return;
    U32* const t = st->prog->node_offsets;
    const long n = long(node - st->prog->program);
    if (n < 0) {
        if (off >= 0) S_re_die("value of node is %d in Offset macro", int(n));
        S_re_die("value of node is %d in Length macro", int(n));
    }
    if (U32(n) > t[0]) return;
    const bool warn = re_trace_mask() & RE_DEBUG_EXTRA_OFFSET_WARN;
    if (off >= 0) {
        if (warn) Vesk_warn("** (%d) offset of node %d is %d.\n", site, int(n), int(off));
        t[2 * n - 1] = U32(off);
    }
    if (len >= 0) {
        if (warn) Vesk_warn("** (%d) size of node %d is %d.\n", site, int(n), int(len));
        t[2 * n] = U32(len);
    }
}

/* A node just emitted by reg_node or reganode: the emission line, then its
 * offset, the parse position. */
static void S_node_pos_emit(RExC_state* st, regnode* node, const char* who, int site) {
    if (SIZE_ONLY(st) || !st->prog->node_offsets) return;
    const U32 count = st->prog->node_offsets[0];
    const unsigned long n = (unsigned long)(node - st->prog->program);
    const unsigned long at = (unsigned long)(st->parse - st->pattern);
    if (re_trace_mask() & RE_DEBUG_EXTRA_OFFSET_WARN)
        Vesk_warn("%s:%d: (op %s) %s %lu (len %lu) (max %lu).\n", who, site, VK_reg_name[node->type],
                  n > count ? "Overwriting end of array!\n" : "OK", n, at, (unsigned long)count);
    S_node_pos(st, node, site, I32(at), -1);
}
#define RE_NODE_POS(st, node, site, off, len) S_node_pos(st, node, site, off, len)
#else
#define RE_TRACE_PARSE(st, depth, tag) ((void)0)
#define RE_NODE_POS(st, node, site, off, len) ((void)0)
#endif

/* ====================================================================== */
/* Error messages                                                         */
/* ====================================================================== */

/* The whole-pattern form: long patterns are cut to 117 bytes and "...". */
constexpr I32 REG_WHOLE_SHOWN_MAX = 127;
constexpr I32 REG_WHOLE_SHOWN_CUT = 117;
/* Formatted compile errors are cut to this buffer (511 characters). */
constexpr int REG_MSG_BUF = 512;

static void S_free_state(RExC_state* st);

[[noreturn]] static void S_fail_whole(RExC_state* st, const char* msg) {
    I32 len = I32(st->text_end - st->pattern);
    const char* ellipsis = "";
    if (len > REG_WHOLE_SHOWN_MAX) { len = REG_WHOLE_SHOWN_CUT; ellipsis = "..."; }
    char buf[REG_MSG_BUF + 128];
    snprintf(buf, sizeof buf, "%s in regex m/%.*s%s/", msg, int(len), st->pattern, ellipsis);
    S_free_state(st);
    S_re_die("%s", buf);
}

/* The marked form: message, then the pattern split at the parse position. */
static void S_marked(RExC_state* st, char* out, const char* fmt, va_list ap) {
    char msg[REG_MSG_BUF];
    vsnprintf(msg, sizeof msg, fmt, ap);
    const char* pos = st->parse;
    if (pos > st->text_end) pos = st->text_end;
    if (pos < st->pattern) pos = st->pattern;
    /* Formatted in full, then cut to the message buffer (511 characters). */
    size_t need = strlen(msg) + size_t(st->text_end - st->pattern) + 64;
    char* full = static_cast<char*>(S_re_malloc(need));
    snprintf(full, need, "%s in regex; marked by <-- HERE in m/%.*s <-- HERE %.*s/", msg,
             int(pos - st->pattern), st->pattern, int(st->text_end - pos), pos);
    size_t len = strlen(full);
    if (len > REG_MSG_BUF - 1) len = REG_MSG_BUF - 1;
    memcpy(out, full, len);
    out[len] = 0;
    S_re_free(full);
}

[[noreturn]] static void VK_PRINTF(2, 3) S_fail(RExC_state* st, const char* fmt, ...) {
    char out[REG_MSG_BUF];
    va_list ap;
    va_start(ap, fmt);
    S_marked(st, out, fmt, ap);
    va_end(ap);
    S_free_state(st);
    S_re_die("%s", out);
}

static void VK_PRINTF(3, 4) S_warn(RExC_state* st, U32 cat, const char* fmt, ...) {
    char out[REG_MSG_BUF];
    va_list ap;
    va_start(ap, fmt);
    S_marked(st, out, fmt, ap);
    va_end(ap);
    S_re_warn(cat, out);
}

/* ====================================================================== */
/* Emitter primitives                                                     */
/* ====================================================================== */

static regnode* S_reg_node(RExC_state* st, U8 kind) {
    if (SIZE_ONLY(st)) { st->program_size += 1; return &VK_regdummy; }
    if (st->emit_pos >= st->emit_limit) S_re_die("panic: reg_node overrun trying to emit %d", kind);
    regnode* p = st->emit_pos;
    p->flags = REG_FLAGS_FRESH; p->type = kind; p->next_off = 0;
    st->emit_pos = p + 1;
    RE_TRACE(S_node_pos_emit(st, p, "reg_node", POS_REG_NODE));
    return p;
}

static regnode* S_reganode(RExC_state* st, U8 kind, U32 arg) {
    if (SIZE_ONLY(st)) { st->program_size += 2; return &VK_regdummy; }
    if (st->emit_pos + 1 >= st->emit_limit) S_re_die("panic: reg_node overrun trying to emit %d", kind);
    regnode* p = st->emit_pos;
    p->flags = REG_FLAGS_FRESH; p->type = kind; p->next_off = 0;
    ARG(p) = arg;
    st->emit_pos = p + 2;
    RE_TRACE(S_node_pos_emit(st, p, "reganode", POS_REGANODE));
    return p;
}

#ifdef VESK_RE_TRACING
/* The positions of the units an insertion moved go with them; the node
 * inserted takes the parse position. */
static void S_node_pos_insert(RExC_state* st, U8 kind, regnode* opnd, regnode* src, int size) {
    U32* const t = st->prog->node_offsets;
    if (!t) return;
    const bool warn = re_trace_mask() & RE_DEBUG_EXTRA_OFFSET_WARN;
    const unsigned long count = t[0];
    for (regnode* from = src; from > opnd;) {
        --from;
        const unsigned long o = (unsigned long)(from - st->prog->program), n = o + unsigned(size);
        if (warn)
            Vesk_warn("%s(%d): (op %s) %s copy %lu -> %lu (max %lu).\n", "reg_insert", POS_INSERT_MOVE,
                      VK_reg_name[kind], n > count ? "Overwriting end of array!\n" : "OK", o, n, count);
        if (n <= count) {
            t[2 * n - 1] = t[2 * o - 1];
            t[2 * n] = t[2 * o];
        }
    }
    const unsigned long n = (unsigned long)(opnd - st->prog->program);
    const unsigned long at = (unsigned long)(st->parse - st->pattern);
    if (warn)
        Vesk_warn("%s(%d): (op %s) %s %lu <- %lu (max %lu).\n", "reginsert", POS_INSERT, VK_reg_name[kind],
                  n > count ? "Overwriting end of array!\n" : "OK", n, at, count);
    S_node_pos(st, opnd, POS_INSERT, I32(at), 0);
}
#endif

static void S_reginsert(RExC_state* st, U8 kind, regnode* opnd) {
    int size = 1 + regarglen[kind];
    RE_TRACE(re_trace_insert(st->parse, st->text_end, S_trace_node_number(st), kind));
    if (SIZE_ONLY(st)) { st->program_size += size; return; }
    regnode* src = st->emit_pos;
    st->emit_pos += size;
    if (st->emit_pos > st->emit_limit) S_re_die("panic: reg_node overrun trying to emit %d", kind);
    if (st->open_nodes) {
        for (I32 n = 0; n < st->next_paren; n++) {
            if (st->open_nodes[n] && st->open_nodes[n] >= opnd) st->open_nodes[n] += size;
            if (st->close_nodes[n] && st->close_nodes[n] >= opnd) st->close_nodes[n] += size;
        }
    }
    memmove(opnd + size, opnd, size_t(src - opnd) * sizeof(regnode));
    opnd->type = kind;
    opnd->next_off = 0;
    for (int i = 1; i < size; i++) { opnd[i].flags = 0; opnd[i].type = 0; opnd[i].next_off = 0; }
    RE_TRACE(S_node_pos_insert(st, kind, opnd, src, size));
}


static void S_regtail(RExC_state* st, regnode* p, regnode* val) {
    if (SIZE_ONLY(st)) return;
    RE_TRACE(re_trace_tail(st->prog, p, val, st->parse, st->text_end, S_trace_node_number(st)));
    regnode* scan = p;
    for (;;) {
        regnode* t = Vesk_regnext(scan);
        if (!t) break;
        scan = t;
    }
    if (reg_off_by_arg[scan->type]) ARG(scan) = U32(val - scan);
    else scan->next_off = U16(val - scan);
}

/* ====================================================================== */
/* Program data slots                                                     */
/* ====================================================================== */

static U32 S_add_data(RExC_state* st, U32 n, const char* kinds) {
    program_data* d = st->data;
    U32 count = d ? d->count : 0;
    if (!d) { d = static_cast<program_data*>(S_re_calloc(1, sizeof *d)); st->data = d; }
    d->slots = static_cast<void**>(S_re_realloc(d->slots, sizeof(void*) * (count + n)));
    d->kinds = static_cast<U8*>(S_re_realloc(d->kinds, count + n));
    memcpy(d->kinds + count, kinds, n);
    for (U32 i = 0; i < n; i++) d->slots[count + i] = nullptr;
    d->count = count + n;
    return count;
}

static void S_free_trie(struct reg_trie_data* t);

static void S_free_data(program_data* d) {
    if (!d) return;
    for (U32 i = d->count; i-- > 0;) {
        switch (d->kinds[i]) {
        case 'S': S_re_free(d->slots[i]); break;          /* verb name text */
        case 's': {
            auto* cd = static_cast<reg_class_data*>(d->slots[i]);
            if (cd) {
                if (cd->swash) SvREFCNT_dec(cd->swash);
                S_re_free(cd->list); S_re_free(cd->ranges); S_re_free(cd->folds); S_re_free(cd);
            }
            break;
        }
        case 'n': break;                                   /* shared: names' lists, a twin's code */
        case 'o': {                                        /* a code block's op tree */
            /* Its ops free their pad entries from the pad in the next
             * slot, which goes after them. */
            AV* const pad = static_cast<AV*>(d->slots[i + 1]);
            AV* const old_pad = VK_comppad;
            SV** const old_curpad = VK_curpad;
            if (pad) { VK_comppad = pad; VK_curpad = AvARRAY(pad); }
            Vesk_op_free(static_cast<OP*>(d->slots[i]));
            VK_comppad = old_pad;
            VK_curpad = old_curpad;
            if (pad) SvREFCNT_dec(reinterpret_cast<SV*>(pad));
            break;
        }
        case 'p': break;                                   /* freed with the op tree before it */
        case 'f': S_re_free(d->slots[i]); break;
        case 't': {
            auto* t = static_cast<reg_trie_data*>(d->slots[i]);
            if (t && --t->refcount == 0) S_free_trie(t);
            break;
        }
        case 'u':                                          /* a trie's wide-character map */
            if (d->slots[i]) SvREFCNT_dec(static_cast<SV*>(d->slots[i]));
            break;
        case 'T': {
            auto* a = static_cast<reg_aho*>(d->slots[i]);
            if (a && --a->refcount == 0) {
                S_re_free(a->fail); S_re_free(a->states); S_re_free(a->out_len); S_re_free(a->delta);
                S_re_free(a->node); S_re_free(a);
            }
            break;
        }
        default: S_re_die("panic: regfree data code '%c'", d->kinds[i]);
        }
    }
    S_re_free(d->kinds);
    S_re_free(d->slots);
    S_re_free(d);
}

static void S_free_names(reg_name* names, I32 count) {
    for (I32 i = 0; i < count; i++) { S_re_free(names[i].name); S_re_free(names[i].nums); }
    S_re_free(names);
}

/* ====================================================================== */
/* Scanners                                                               */
/* ====================================================================== */

static inline bool S_is_white(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

static bool S_reg_skipcomment(RExC_state* st) {
    while (st->parse < st->text_end) {
        if (*st->parse++ == '\n') return true;
    }
    st->seen |= SEEN_RUN_ON_COMMENT;
    return false;
}

/* Skip what the pattern ignores at the current position: (?#...) comments
 * and, under x, white space and # comments. */
static void S_skip_ignorable(RExC_state* st) {
    for (;;) {
        if (st->parse + 2 < st->text_end && st->parse[0] == '(' && st->parse[1] == '?' && st->parse[2] == '#') {
            const char* p = st->parse + 3;
            while (p < st->text_end && *p != ')') p++;
            if (p >= st->text_end) S_fail_whole(st, "Sequence (?#... not terminated");
            st->parse = p + 1;
            continue;
        }
        if (st->flags & RXf_PMf_EXTENDED) {
            if (st->parse < st->text_end && S_is_white(*st->parse)) { st->parse++; continue; }
            if (st->parse < st->text_end && *st->parse == '#') {
                st->parse++;
                if (S_reg_skipcomment(st)) continue;
            }
        }
        return;
    }
}

static const char* S_nextchar(RExC_state* st) {
    const char* ret = st->parse++;
    S_skip_ignorable(st);
    return ret;
}

static const char* S_regwhite(RExC_state* st, const char* p) {
    while (p < st->text_end) {
        if (S_is_white(*p)) p++;
        else if (*p == '#') {
            while (p < st->text_end && *p != '\n') p++;
            if (p >= st->text_end) { st->seen |= SEEN_RUN_ON_COMMENT; break; }
            p++;
        } else break;
    }
    return p;
}

bool Vesk_regcurly(const char* s, const char* e) {
    if (s >= e || *s++ != '{') return false;
    if (s >= e || !isdigit(U8(*s))) return false;
    while (s < e && isdigit(U8(*s))) s++;
    if (s < e && *s == ',') { s++; while (s < e && isdigit(U8(*s))) s++; }
    return s < e && *s == '}';
}

static bool S_regcurly_at(RExC_state* st, const char* p) { return Vesk_regcurly(p, st->text_end); }

static bool S_is_name_start(char c) { return isalpha(U8(c)) || c == '_' || (U8(c) >= 0xC0); }
static bool S_is_name_cont(char c) { return isalnum(U8(c)) || c == '_' || (U8(c) >= 0x80); }

static reg_name* S_find_name(RExC_state* st, const char* name, I32 len) {
    for (I32 i = 0; i < st->name_count; i++)
        if (st->names[i].len == len && memcmp(st->names[i].name, name, size_t(len)) == 0) return &st->names[i];
    return nullptr;
}

/* Scan a group name at the parse position. Mode 0 skips it; mode 2 also
 * resolves it (an unknown name is an error). Returns the name's entry for
 * mode 2, and stores the name's text span. */
static reg_name* S_reg_scan_name(RExC_state* st, int mode, const char** np, I32* nl) {
    const char* start = st->parse;
    if (st->parse < st->text_end && S_is_name_start(*st->parse)) {
        st->parse++;
        while (st->parse < st->text_end && S_is_name_cont(*st->parse)) st->parse++;
    }
    if (np) { *np = start; *nl = I32(st->parse - start); }
    if (mode != 2) return nullptr;
    reg_name* e = S_find_name(st, start, I32(st->parse - start));
    if (!e) S_fail(st, "Reference to nonexistent named group");
    return e;
}

static void S_add_name(RExC_state* st, const char* name, I32 len, I32 num) {
    reg_name* e = S_find_name(st, name, len);
    if (!e) {
        st->names = static_cast<reg_name*>(S_re_realloc(st->names, sizeof(reg_name) * size_t(st->name_count + 1)));
        e = &st->names[st->name_count++];
        e->name = static_cast<char*>(S_re_malloc(size_t(len) + 1));
        memcpy(e->name, name, size_t(len));
        e->name[len] = 0;
        e->len = len;
        e->count = 0;
        e->nums = nullptr;
    }
    for (I32 i = 0; i < e->count; i++) if (e->nums[i] == num) return;
    e->nums = static_cast<I32*>(S_re_realloc(e->nums, sizeof(I32) * size_t(e->count + 1)));
    e->nums[e->count++] = num;
}

/* A name's group-number list as a data slot: the slot points at the list
 * entry, which the pattern's name table owns. */
static U32 S_name_slot(RExC_state* st, reg_name* e) {
    if (SIZE_ONLY(st)) return 0;
    U32 n = S_add_data(st, 1, "n");
    st->data->slots[n] = e;
    return n;
}

/* ====================================================================== */
/* UTF-8 helpers                                                          */
/* ====================================================================== */

static int S_uni_len(U32 cp) {
    if (cp < 0x80) return 1;
    if (cp < 0x800) return 2;
    if (cp < 0x10000) return 3;
    if (cp < 0x200000) return 4;
    if (cp < 0x4000000) return 5;
    return 6;
}

static int S_uni_write(U32 cp, U8* out) {
    if (cp < 0x80) { out[0] = U8(cp); return 1; }
    if (cp < 0x800) { out[0] = U8(0xC0 | (cp >> 6)); out[1] = U8(0x80 | (cp & 0x3F)); return 2; }
    if (cp < 0x10000) {
        out[0] = U8(0xE0 | (cp >> 12)); out[1] = U8(0x80 | ((cp >> 6) & 0x3F)); out[2] = U8(0x80 | (cp & 0x3F));
        return 3;
    }
    if (cp < 0x200000) {
        out[0] = U8(0xF0 | (cp >> 18)); out[1] = U8(0x80 | ((cp >> 12) & 0x3F));
        out[2] = U8(0x80 | ((cp >> 6) & 0x3F)); out[3] = U8(0x80 | (cp & 0x3F));
        return 4;
    }
    if (cp < 0x4000000) {
        out[0] = U8(0xF8 | (cp >> 24)); out[1] = U8(0x80 | ((cp >> 18) & 0x3F));
        out[2] = U8(0x80 | ((cp >> 12) & 0x3F)); out[3] = U8(0x80 | ((cp >> 6) & 0x3F)); out[4] = U8(0x80 | (cp & 0x3F));
        return 5;
    }
    out[0] = U8(0xFC | ((cp >> 30) & 1)); out[1] = U8(0x80 | ((cp >> 24) & 0x3F));
    out[2] = U8(0x80 | ((cp >> 18) & 0x3F)); out[3] = U8(0x80 | ((cp >> 12) & 0x3F));
    out[4] = U8(0x80 | ((cp >> 6) & 0x3F)); out[5] = U8(0x80 | (cp & 0x3F));
    return 6;
}

/* Decode one UTF-8 character (malformed input gives the byte itself). */
U32 S_utf8_decode(const U8* s, const U8* e, int* len) {
    U8 c = s[0];
    int n = c < 0x80 ? 1 : c < 0xC0 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : c < 0xF8 ? 4 : c < 0xFC ? 5 : 6;
    if (n == 1 || s + n > e) { *len = 1; return c; }
    U32 cp = c & (0x7F >> n);
    for (int i = 1; i < n; i++) {
        if ((s[i] & 0xC0) != 0x80) { *len = 1; return c; }
        cp = (cp << 6) | (s[i] & 0x3F);
    }
    *len = n;
    return cp;
}

/* Byte pattern text to UTF-8 (0x80-0xFF become two bytes). */
static char* S_bytes_to_utf8(const char* s, STRLEN len, STRLEN* outlen) {
    char* out = static_cast<char*>(S_re_malloc(len * 2 + 1));
    STRLEN o = 0;
    for (STRLEN i = 0; i < len; i++) o += STRLEN(S_uni_write(U8(s[i]), reinterpret_cast<U8*>(out + o)));
    out[o] = 0;
    *outlen = o;
    return out;
}

/* ====================================================================== */
/* Bracketed classes                                                      */
/* ====================================================================== */

struct named_class {
    const char* name;
    const char* word;
};
/* Class numbers 0-29 in pairs (even: the class, odd: its complement). */
static const named_class VK_named_classes[15] = {
    {"word", "Word"}, {nullptr, "SpaceVesk"}, {"digit", "Digit"}, {"alnum", "Alnum"},
    {"alpha", "Alpha"}, {"ascii", "ASCII"}, {"cntrl", "Cntrl"}, {"graph", "Graph"},
    {"lower", "Lower"}, {"print", "Print"}, {"punct", "Punct"}, {"upper", "Upper"},
    {"xdigit", "XDigit"}, {"space", "Space"}, {"blank", "Blank"},
};
constexpr int CLASS_PROPERTY = 32;
/* Ranges longer than this under /i are not folded member by member. */
constexpr U32 REG_CLASS_FOLD_SPAN = 4096;
constexpr int CLASS_VERTWS = 33;
constexpr int CLASS_HORIZWS = 35;

/* Members 0-255 of a named class outside the locale. */
static bool S_named_class_has(int cls, unsigned c) {
    bool r;
    switch (cls & ~1) {
    case 0: r = (c < 128 && isalnum(int(c))) || c == '_'; break;
    case 2: r = c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; break;
    case 4: r = c >= '0' && c <= '9'; break;
    case 6: r = c < 128 && isalnum(int(c)); break;
    case 8: r = c < 128 && isalpha(int(c)); break;
    case 10: r = c < 128; break;
    case 12: r = c < 32 || c == 127; break;
    case 14: r = c >= 33 && c <= 126; break;
    case 16: r = c >= 'a' && c <= 'z'; break;
    case 18: r = c >= 32 && c <= 126; break;
    case 20: r = (c >= 33 && c <= 47) || (c >= 58 && c <= 64) || (c >= 91 && c <= 96) || (c >= 123 && c <= 126); break;
    case 22: r = c >= 'A' && c <= 'Z'; break;
    case 24: r = c < 128 && isxdigit(int(c)); break;
    case 26: r = c == ' ' || (c >= 9 && c <= 13); break;
    case 28: r = c == ' ' || c == '\t'; break;
    case 32: r = (c >= 10 && c <= 13) || c == 0x85; break;   /* 33 - 1 */
    case 34: r = c == 9 || c == ' ' || c == 0xA0; break;      /* 35 - 1 */
    default: r = false;
    }
    bool negated = (cls < 30) ? (cls & 1) : (cls == 34 || cls == 36);
    return negated ? !r : r;
}

/* Under the locale pragma a class bit is decided at match time. */
bool S_locale_class_has(int cls, unsigned c) {
    bool r;
    switch (cls & ~1) {
    case 0: r = isalnum(int(c)) || c == '_'; break;
    case 2: r = isspace(int(c)); break;
    case 4: r = isdigit(int(c)); break;
    case 6: r = isalnum(int(c)); break;
    case 8: r = isalpha(int(c)); break;
    case 10: r = c < 128; break;
    case 12: r = iscntrl(int(c)); break;
    case 14: r = isgraph(int(c)); break;
    case 16: r = islower(int(c)); break;
    case 18: r = isprint(int(c)); break;
    case 20: r = ispunct(int(c)); break;
    case 22: r = isupper(int(c)); break;
    case 24: r = c < 128 && isxdigit(int(c)); break;
    case 26: r = c == ' ' || (c >= 9 && c <= 13); break;
    case 28: r = c == ' ' || c == '\t'; break;
    default: r = false;
    }
    return (cls & 1) ? !r : r;
}

static int S_regpposixcc(RExC_state* st) {
    const char* p = st->parse;
    if (p + 1 >= st->text_end || *p != '[' || (p[1] != ':' && p[1] != '=' && p[1] != '.')) return -1;
    char c = p[1];
    const char* s = p + 2;
    while (s < st->text_end && *s != c) s++;
    if (s + 1 >= st->text_end || s[1] != ']') return -1;
    const char* name = p + 2;
    I32 nlen = I32(s - name);
    st->parse = s + 2;
    if (c != ':') {
        if (SIZE_ONLY(st)) return -1;
        S_fail(st, "POSIX syntax [%c %c] is reserved for future extensions", c, c);
    }
    bool neg = nlen > 0 && name[0] == '^';
    const char* n = neg ? name + 1 : name;
    I32 l = neg ? nlen - 1 : nlen;
    for (int i = 0; i < 15; i++) {
        const char* w = VK_named_classes[i].name;
        if (w && I32(strlen(w)) == l && memcmp(w, n, size_t(l)) == 0) return 2 * i + (neg ? 1 : 0);
    }
    S_fail(st, "POSIX class [:%.*s:] unknown", int(nlen), name);
}

static void S_checkposixcc(RExC_state* st) {
    const char* p = st->parse;
    char c = *p;
    const char* s = p + 1;
    while (s < st->text_end && S_is_word_byte(U8(*s))) s++;
    if (s + 1 < st->text_end && *s == c && s[1] == ']') {
        const char* save = st->parse;
        st->parse = s + 2;
        S_warn(st, WARN_REGEXP, "POSIX syntax [%c %c] belongs inside character classes", c, c);
        st->parse = save;
        if (c == '=' || c == '.') {
            const char* e = st->parse;
            while (e < st->text_end && *e != ']') e++;
            st->parse = e < st->text_end ? e + 1 : e;
            S_fail(st, "POSIX syntax [%c %c] is reserved for future extensions", c, c);
        }
    }
}

static U32 S_read_char(RExC_state* st) {
    if (st->is_utf8) {
        int len;
        U32 cp = S_utf8_decode(reinterpret_cast<const U8*>(st->parse), reinterpret_cast<const U8*>(st->text_end), &len);
        st->parse += len;
        return cp;
    }
    return U8(*st->parse++);
}

static U32 S_read_hex(const char** pp, const char* e, int maxdigits) {
    U32 v = 0;
    int n = 0;
    const char* p = *pp;
    while (p < e && n < maxdigits) {
        char c = *p;
        if (c == '_' && maxdigits > 2) { p++; continue; }
        if (!isxdigit(U8(c))) break;
        v = v * 16 + U32(isdigit(U8(c)) ? c - '0' : (tolower(U8(c)) - 'a' + 10));
        p++; n++;
    }
    *pp = p;
    return v;
}

static U32 S_read_oct(const char** pp, const char* e) {
    U32 v = 0;
    int n = 0;
    const char* p = *pp;
    while (p < e && n < 3 && *p >= '0' && *p <= '7') { v = v * 8 + U32(*p - '0'); p++; n++; }
    *pp = p;
    return v;
}

static void S_class_add_range(reg_class_data* cd, U32 lo, U32 hi) {
    cd->ranges = static_cast<U32*>(S_re_realloc(cd->ranges, sizeof(U32) * size_t(2 * (cd->nranges + 1))));
    cd->ranges[2 * cd->nranges] = lo;
    cd->ranges[2 * cd->nranges + 1] = hi;
    cd->nranges++;
}

static void S_class_add_fold(reg_class_data* cd, const U8* fold, STRLEN len) {
    cd->folds = static_cast<U8*>(S_re_realloc(cd->folds, cd->folds_len + 1 + len));
    cd->folds[cd->folds_len] = U8(len);   /* a full fold is at most UTF8_MAXBYTES_CASE bytes */
    memcpy(cd->folds + cd->folds_len + 1, fold, len);
    cd->folds_len += U32(1 + len);
}

static void S_class_list_add(reg_class_data* cd, const char* text) {
    STRLEN l = strlen(text);
    cd->list = static_cast<char*>(S_re_realloc(cd->list, cd->list_len + l + 1));
    memcpy(cd->list + cd->list_len, text, l + 1);
    cd->list_len += l;
}

static bool S_class_namedseq(RExC_state* st, U32* value);

static regnode* S_regclass(RExC_state* st) {
    regnode* ret = S_reganode(st, ANYOF, 0);
    bool emit = !SIZE_ONLY(st);
    if (emit) ret->flags = 0;
    if (st->parse < st->text_end && *st->parse == '^') {
        st->parse++;
        st->expense++;
        if (emit) ret->flags |= CLASS_INVERT;
    }
    reg_class_data* cd = nullptr;
    /* Free the class data if a croak unwinds out of the class, from the
     * reserved-syntax check at its start on. */
    struct Guard { reg_class_data*& cd; ~Guard() { if (cd) { S_re_free(cd->list); S_re_free(cd->ranges); S_re_free(cd->folds); S_re_free(cd); } } } guard{cd};
    if (SIZE_ONLY(st)) st->program_size += 9;
    else {
        st->emit_pos += 9;
        if (st->flags & RXf_PMf_FOLD) ret->flags |= CLASS_FOLD;
        if (st->flags & RXf_PMf_LOCALE) ret->flags |= CLASS_LOCALE;
        memset(ANYOF_BITMAP(ret), 0, ANYOF_BITMAP_SIZE);
        cd = static_cast<reg_class_data*>(S_re_calloc(1, sizeof *cd));
        S_class_list_add(cd, "# comment\n");
    }
    if (emit && st->parse < st->text_end && (*st->parse == ':' || *st->parse == '=' || *st->parse == '.'))
        S_checkposixcc(st);

    bool named_seen = false;
    bool range = false;
    U32 rangebegin_val = 0;
    const char* rangebegin = nullptr;
    int stored = 0;
    U32 value = 0, prevvalue = 0;
    bool first = true;
    char tmp[64];

    while (st->parse < st->text_end && (first || *st->parse != ']')) {
        first = false;
        if (!range) rangebegin = st->parse;
        int namedclass = -1;
        const char* charstart = st->parse;
        if (*st->parse == '[' && st->parse + 1 < st->text_end &&
            (st->parse[1] == ':' || st->parse[1] == '=' || st->parse[1] == '.')) {
            namedclass = S_regpposixcc(st);
            if (namedclass < 0 && st->parse == charstart) value = S_read_char(st);
        } else {
            value = S_read_char(st);
        }
        if (namedclass < 0 && value == '\\' && charstart == st->parse - 1) {
            if (st->parse >= st->text_end) break;
            value = S_read_char(st);
            switch (value) {
            case 'w': namedclass = 0; break;
            case 'W': namedclass = 1; break;
            case 's': namedclass = 2; break;
            case 'S': namedclass = 3; break;
            case 'd': namedclass = 4; break;
            case 'D': namedclass = 5; break;
            case 'v': namedclass = 33; break;
            case 'V': namedclass = 34; break;
            case 'h': namedclass = 35; break;
            case 'H': namedclass = 36; break;
            case 'N':
                if (!S_class_namedseq(st, &value)) continue;
                break;
            case 'p': case 'P': {
                char letter = char(value);
                if (st->parse >= st->text_end) S_fail(st, "Empty \\%c{}", letter);
                const char* nm;
                I32 nl;
                if (*st->parse == '{') {
                    const char* e = static_cast<const char*>(memchr(st->parse, '}', size_t(st->text_end - st->parse)));
                    if (!e) { st->parse++; S_fail(st, "Missing right brace on \\%c{}", letter); }
                    nm = st->parse + 1;
                    while (nm < e && S_is_white(*nm)) nm++;
                    const char* ne = e;
                    while (ne > nm && S_is_white(ne[-1])) ne--;
                    nl = I32(ne - nm);
                    st->parse = e + 1;
                    if (nl == 0) S_fail(st, "Empty \\%c{}", letter);
                } else {
                    nm = st->parse;
                    nl = 1;
                    st->parse++;
                }
                namedclass = CLASS_PROPERTY;
                if (emit) {
                    bool neg = letter == 'P';
                    if (nl > 0 && nm[0] == '^') {
                        neg = !neg;
                        nm++;
                        nl--;
                        while (nl > 0 && S_is_white(*nm)) { nm++; nl--; }
                    }
                    char* line = static_cast<char*>(S_re_malloc(size_t(nl) + 16));
                    snprintf(line, size_t(nl) + 16, "%cutf8::%.*s\n", neg ? '!' : '+', int(nl), nm);
                    S_class_list_add(cd, line);
                    S_re_free(line);
                    cd->prop_count++;
                    ret->flags |= CLASS_UNICODE;
                }
                break;
            }
            case 'n': value = '\n'; break;
            case 'r': value = '\r'; break;
            case 't': value = '\t'; break;
            case 'f': value = '\f'; break;
            case 'b': value = '\b'; break;
            case 'e': value = 27; break;
            case 'a': value = 7; break;
            case 'x':
                if (st->parse < st->text_end && *st->parse == '{') {
                    const char* e = static_cast<const char*>(memchr(st->parse, '}', size_t(st->text_end - st->parse)));
                    if (!e) { st->parse++; S_fail(st, "Missing right brace on \\x{}"); }
                    const char* h = st->parse + 1;
                    value = S_read_hex(&h, e, 16);
                    st->parse = e + 1;
                } else {
                    value = S_read_hex(&st->parse, st->text_end, 2);
                }
                break;
            case 'c':
                if (st->parse < st->text_end) {
                    U8 c = U8(*st->parse++);
                    value = U32(toupper(c) ^ 64);
                }
                break;
            case '0': case '1': case '2': case '3': case '4': case '5': case '6': case '7':
                st->parse--;
                value = S_read_oct(&st->parse, st->text_end);
                break;
            default:
                if (emit && value < 128 && isalpha(int(value)))
                    S_warn(st, WARN_REGEXP, "Unrecognized escape \\%c in character class passed through", int(value));
                break;
            }
        }
        if (namedclass > -1) {
            if (emit && !named_seen) memset(ANYOF_CLASSBITS(ret), 0, 4);
            named_seen = true;
            if (range) {
                if (emit) {
                    int w = int(st->parse - rangebegin);
                    S_warn(st, WARN_REGEXP, "False [] range \"%*.*s\"", w, w, rangebegin);
                    if (rangebegin_val < 256) { ANYOF_SET(ret, rangebegin_val); ANYOF_SET(ret, '-'); }
                    else { ret->flags |= CLASS_UNICODE; S_class_add_range(cd, rangebegin_val, rangebegin_val); ANYOF_SET(ret, '-'); }
                }
                range = false;
            }
            if (emit && namedclass == CLASS_PROPERTY) continue;
            if (emit) {
                if (namedclass < 30 && (ret->flags & CLASS_LOCALE)) {
                    ANYOF_CLASSBITS(ret)[namedclass >> 3] |= U8(1u << (namedclass & 7));
                    ret->flags |= CLASS_POSIXL;
                } else {
                    for (unsigned c = 0; c < 256; c++) if (S_named_class_has(namedclass, c)) ANYOF_SET(ret, c);
                }
                if (namedclass >= CLASS_VERTWS) {
                    /* The vertical and horizontal space classes are short
                     * lists: their members above 255 are ranges here. */
                    static const U32 vert[] = {0x2028, 0x2029};
                    static const U32 horiz[] = {0x1680, 0x1680, 0x180E, 0x180E, 0x2000, 0x200A,
                                                0x202F, 0x202F, 0x205F, 0x205F, 0x3000, 0x3000};
                    const U32* r = namedclass < CLASS_HORIZWS ? vert : horiz;
                    int nr = namedclass < CLASS_HORIZWS ? 1 : 6;
                    bool neg = namedclass == 34 || namedclass == 36;
                    ret->flags |= CLASS_UNICODE;
                    if (!neg) {
                        for (int i = 0; i < nr; i++) S_class_add_range(cd, r[2 * i], r[2 * i + 1]);
                    } else {
                        U32 lo = 256;
                        for (int i = 0; i < nr; i++) {
                            if (r[2 * i] > lo) S_class_add_range(cd, lo, r[2 * i] - 1);
                            lo = r[2 * i + 1] + 1;
                        }
                        S_class_add_range(cd, lo, 0x7FFFFFFF);
                    }
                    continue;
                }
                cd->prop_count++;
                snprintf(tmp, sizeof tmp, "%cutf8::Is%s\n",
                         (namedclass < 30 ? !(namedclass & 1) : (namedclass == 33 || namedclass == 35)) ? '+' : '!',
                         namedclass < 30 ? VK_named_classes[namedclass / 2].word
                                         : (namedclass < CLASS_HORIZWS ? "VertSpace" : "HorizSpace"));
                S_class_list_add(cd, tmp);
                continue;
            }
            /* Sizing pass: a "-" after a named class is an ordinary member. */
            if (st->parse + 1 < st->text_end && *st->parse == '-' && st->parse[1] != ']') {
                st->parse++;
                int w = int(st->parse - rangebegin);
                S_warn(st, WARN_REGEXP, "False [] range \"%*.*s\"", w, w, rangebegin);
            }
            continue;
        }
        if (range) {
            if (prevvalue > value) {
                int w = int(st->parse - rangebegin);
                S_fail(st, "Invalid [] range \"%*.*s\"", w, w, rangebegin);
            }
            range = false;
        } else {
            prevvalue = value;
            if (st->parse + 1 < st->text_end && *st->parse == '-' && st->parse[1] != ']') {
                st->parse++;
                range = true;
                rangebegin_val = value;
                continue;
            }
        }
        if (emit) {
            U32 hi = value < 255 ? value : 255;
            for (U32 c = prevvalue; c <= hi && prevvalue < 256; c++) {
                if (!ANYOF_TEST(ret, c)) { ANYOF_SET(ret, c); stored++; }
            }
            if (value > 255 || st->is_utf8) {
                if (value > 255) {
                    ret->flags |= CLASS_UNICODE;
                    S_class_add_range(cd, prevvalue > 255 ? prevvalue : 256, value);
                }
                if ((st->flags & RXf_PMf_FOLD) && value >= 128 && value - prevvalue < REG_CLASS_FOLD_SPAN) {
                    /* Members beyond ASCII bring their folds along; the
                     * subject's characters are folded at match time. */
                    for (U32 cp = prevvalue < 128 ? 128 : prevvalue; cp <= value; cp++) {
                        U8 fb[UTF8_MAXBYTES_CASE + 1];
                        STRLEN fl;
                        U32 f = U32(Vesk_to_uni_fold(cp, fb, &fl));
                        if (f == cp) continue;
                        ret->flags |= CLASS_UNICODE;
                        U8 first[UTF8_MAXBYTES_CASE + 1];
                        if (STRLEN(S_uni_write(f, first)) < fl) {
                            /* A fold of several characters matches as a
                             * whole string, never as its first character. */
                            S_class_add_fold(cd, fb, fl);
                            continue;
                        }
                        if (f < 256) ANYOF_SET(ret, f);
                        else S_class_add_range(cd, f, f);
                    }
                    ret->flags |= CLASS_UNICODE;
                }
                stored += 2;
                if (prevvalue < value) snprintf(tmp, sizeof tmp, "%04lx\t%04lx\n", (unsigned long)prevvalue, (unsigned long)value);
                else snprintf(tmp, sizeof tmp, "%04lx\n", (unsigned long)value);
                S_class_list_add(cd, tmp);
            }
        }
        prevvalue = value;
    }
    /* A pending range at the end: its start and "-" are members. */
    if (range && emit) {
        if (rangebegin_val < 256 && !ANYOF_TEST(ret, rangebegin_val)) { ANYOF_SET(ret, rangebegin_val); stored++; }
        if (!ANYOF_TEST(ret, '-')) { ANYOF_SET(ret, '-'); stored++; }
    }
    if (named_seen) {
        if (SIZE_ONLY(st)) st->program_size += 1;
        else { st->emit_pos += 1; ret->flags |= CLASS_LARGE; }
    }
    if (SIZE_ONLY(st)) return ret;

    /* A folding class that looks beyond the bitmap (a member above 255
     * or a property) takes sharp s as its full fold "ss" whatever the
     * pattern's encoding; a byte pattern's members below 256 bring no
     * folds of their own above. */
    if ((ret->flags & (CLASS_FOLD | CLASS_LOCALE | CLASS_UNICODE)) == (CLASS_FOLD | CLASS_UNICODE) &&
        ANYOF_TEST(ret, 0xDF) && !st->is_utf8)
        S_class_add_fold(cd, reinterpret_cast<const U8*>("ss"), 2);

    /* One member: a literal node holding that byte. */
    if (stored == 1 && !named_seen && (value < 128 || (!st->is_utf8 && value < 256)) &&
        !(ret->flags & ~CLASS_FOLD) && !range) {
        U8 byte = 0;
        for (unsigned c = 0; c < 256; c++) if (ANYOF_TEST(ret, c)) { byte = U8(c); break; }
        bool fold = ret->flags & CLASS_FOLD;
        ret->type = fold ? EXACTF : EXACT;
        ret->flags = 1;
        ret->next_off = 0;
        memset(ret + 1, 0, 4);
        STRING(ret)[0] = char(byte);
        st->emit_pos = ret + 2;
        return ret;
    }
    if ((ret->flags & ~CLASS_INVERT) == CLASS_FOLD) {
        for (unsigned c = 0; c < 256; c++)
            if (ANYOF_TEST(ret, c)) ANYOF_SET(ret, VK_fold_ascii[c]);
        ret->flags &= U8(~CLASS_FOLD);
    }
    if (!named_seen && ret->flags == CLASS_INVERT) {
        for (int i = 0; i < ANYOF_BITMAP_SIZE; i++) ANYOF_BITMAP(ret)[i] = U8(~ANYOF_BITMAP(ret)[i]);
        ret->flags = CLASS_UNICODE_ALL;
        S_re_free(cd->ranges);
        cd->ranges = nullptr;
        cd->nranges = 0;
    }
    U32 slot = S_add_data(st, 1, "s");
    st->data->slots[slot] = cd;
    cd = nullptr;
    ARG(ret) = slot;
    return ret;
}

/* Match-time membership of a code point in a class node. */
/* Whether c is a member of the class node, before inversion. */
static bool S_class_member(regexp_program* prog, regnode* n, U32 c) {
    U8 fl = n->flags;
    if (c < 256) {
        if (ANYOF_TEST(n, c)) return true;
        /* A locale test that decides membership taints the match; the
         * compile-time callers (no program) build tables, not results. */
        if (fl & CLASS_FOLD) {
            if ((fl & CLASS_LOCALE) && prog) VK_reg_state.flags |= RE_STATE_TAINTED;
            U8 partner = (fl & CLASS_LOCALE) ? U8(islower(int(c)) ? toupper(int(c)) : tolower(int(c))) : VK_fold_ascii[c];
            if (partner != c && ANYOF_TEST(n, partner)) return true;
        }
        if (fl & CLASS_POSIXL) {
            if (prog) VK_reg_state.flags |= RE_STATE_TAINTED;
            for (int b = 0; b < 30; b++)
                if ((ANYOF_CLASSBITS(n)[b >> 3] & (1u << (b & 7))) && S_locale_class_has(b, c)) return true;
        }
    } else if (fl & CLASS_UNICODE_ALL) {
        return true;
    }
    /* Beyond the bitmap the class data decides: always above 255 (only
     * UTF-8 subjects have such characters), below only for properties. */
    if ((c < 256 && !(fl & CLASS_UNICODE)) || !prog || !prog->data || ARG(n) >= prog->data->count ||
        prog->data->kinds[ARG(n)] != 's')
        return false;
    auto* cd = static_cast<reg_class_data*>(prog->data->slots[ARG(n)]);
    if (!cd) return false;
    for (I32 i = 0; i < cd->nranges; i++)
        if (c >= cd->ranges[2 * i] && c <= cd->ranges[2 * i + 1]) return true;
    /* Properties (and named classes above 255) come from the swash. */
    if (cd->prop_count) {
        SV* const swash = Vesk_regclass_swash(prog, n, true, nullptr, nullptr);
        U8 buf[16];
        int l = S_uni_write(c, buf);
        buf[l] = 0;
        if (swash && Vesk_swash_fetch(swash, buf, true)) return true;
    }
    return false;
}

SV* Vesk_regclass_swash(const regexp_program* prog, const regnode* node, bool build, SV** listp, SV** foldsp) {
    if (listp) *listp = nullptr;
    if (foldsp) *foldsp = nullptr;
    if (!prog || !prog->data || ARG(const_cast<regnode*>(node)) >= prog->data->count ||
        prog->data->kinds[ARG(const_cast<regnode*>(node))] != 's')
        return nullptr;
    auto* cd = static_cast<reg_class_data*>(prog->data->slots[ARG(const_cast<regnode*>(node))]);
    if (!cd) return nullptr;
    if (!cd->swash && build && cd->list) {
        SV* list = Vesk_newSVpvn(cd->list, cd->list_len);
        cd->swash = Vesk_swash_init("utf8", "", list, 1, 0);
        SvREFCNT_dec(list);
    }
    if (listp && cd->list) *listp = Vesk_sv_2mortal(Vesk_newSVpvn(cd->list, cd->list_len));
    if (foldsp && cd->folds) {
        AV* const folds = Vesk_newAV();
        for (U32 i = 0; i < cd->folds_len; i += 1 + U32(cd->folds[i])) {
            SV* f = Vesk_newSVpvn(reinterpret_cast<const char*>(cd->folds + i + 1), cd->folds[i]);
            SvUTF8_on(f);
            Vesk_av_push(folds, f);
        }
        *foldsp = Vesk_sv_2mortal(Vesk_newRV_noinc(reinterpret_cast<SV*>(folds)));
    }
    return cd->swash;
}

/* ====================================================================== */
/* Trace support                                                          */
/* ====================================================================== */

#ifndef VESK_RE_TRACING
char* VK_colors[REG_COLOR_COUNT] = {};
int VK_colorset = 0;

void Vesk_reginitcolors(void) {
    static char empty[] = "";
    /* The copy the colours point into, replaced when they are read again. */
    static char* copy = nullptr;
    S_re_free(copy);
    const char* env = getenv("VESK_RE_COLORS");
    char* s = copy = env ? Vesk_savepv(env) : nullptr;
    for (int i = 0; i < REG_COLOR_COUNT; i++) {
        if (!s) { VK_colors[i] = empty; continue; }
        VK_colors[i] = s;
        char* tab = strchr(s, '\t');
        if (tab) { *tab = 0; s = tab + 1; }
        else s = nullptr;
    }
    VK_colorset = 1;
}

void Vesk_regdump(const REGEXP*) {}
void Vesk_regprop(const REGEXP*, SV*, const regnode*) {}
#endif

/* The byte length of a multi-character fold of a member that the
 * subject holds at p, or 0. Tried only when the character at p is not a
 * member itself; a byte subject meets only folds made of ASCII. */
size_t S_reg_class_fold_len(regexp_program* prog, regnode* n, const U8* p, const U8* end, bool utf8) {
    if ((n->flags & (CLASS_FOLD | CLASS_INVERT)) != CLASS_FOLD || !prog || !prog->data ||
        ARG(n) >= prog->data->count || prog->data->kinds[ARG(n)] != 's')
        return 0;
    auto* cd = static_cast<reg_class_data*>(prog->data->slots[ARG(n)]);
    if (!cd || !cd->folds) return 0;
    for (U32 i = 0; i < cd->folds_len; i += 1u + cd->folds[i]) {
        size_t len = cd->folds[i];
        const U8* f = cd->folds + i + 1;
        /* Folds are stored folded: the subject's ASCII capitals fold to
         * them too ("SS" is the sharp s's as much as "ss"). */
        if (size_t(end - p) < len) continue;
        size_t k = 0;
        while (k < len && (p[k] == f[k] || (p[k] >= 'A' && p[k] <= 'Z' && U8(p[k] | 0x20) == f[k]))) k++;
        if (k < len) continue;
        bool ascii = true;
        for (size_t k = 0; k < len; k++) ascii = ascii && f[k] < 0x80;
        if (utf8 || ascii) return len;
    }
    return 0;
}

/* Match-time membership of a code point in a class node. */
bool S_reg_class_match(regexp_program* prog, regnode* n, U32 c) {
    bool match = S_class_member(prog, n, c);
    if (!match && (n->flags & CLASS_FOLD) && (n->flags & CLASS_UNICODE) && c >= 128) {
        /* Beyond ASCII a folding class also takes the character's fold. */
        U8 fb[UTF8_MAXBYTES_CASE + 1];
        STRLEN fl;
        U32 f = U32(Vesk_to_uni_fold(c, fb, &fl));
        if (f != c) match = S_class_member(prog, n, f);
    }
    return (n->flags & CLASS_INVERT) ? !match : match;
}

/* ====================================================================== */
/* Atoms                                                                  */
/* ====================================================================== */

static regnode* S_reg(RExC_state* st, int paren, I32* flagp, int depth);

static inline bool S_is_quant(RExC_state* st, const char* p) {
    return p < st->text_end && (*p == '*' || *p == '+' || *p == '?' || (*p == '{' && S_regcurly_at(st, p)));
}

static bool S_tricky_fold(RExC_state* st, const char* p) {
    if (!(st->flags & RXf_PMf_FOLD) || (st->flags & RXf_PMf_LOCALE)) return false;
    if (!st->is_utf8) return U8(*p) == 0xDF;
    if (p + 1 >= st->text_end) return false;
    return (U8(p[0]) == 0xC3 && U8(p[1]) == 0x9F) || (U8(p[0]) == 0xCE && (U8(p[1]) == 0x90 || U8(p[1]) == 0xB0));
}

static U8 S_exact_kind(RExC_state* st) {
    if (!(st->flags & RXf_PMf_FOLD)) return EXACT;
    return (st->flags & RXf_PMf_LOCALE) ? EXACTFL : EXACTF;
}

static U8 S_ref_kind(RExC_state* st, U8 base) {
    if (!(st->flags & RXf_PMf_FOLD)) return base;
    return U8(base + ((st->flags & RXf_PMf_LOCALE) ? 2 : 1));
}

/* A backreference by number; the group must exist once all are known. */
static regnode* S_backref(RExC_state* st, I32 num, I32* flagp) {
    if (!SIZE_ONLY(st) && num > I32(RX_BODY(st->rx)->paren_count)) S_fail(st, "Reference to nonexistent group");
    st->saw_backref = 1;
    regnode* ret = S_reganode(st, S_ref_kind(st, REF), U32(num));
    *flagp |= MAY_CONSUME;
    return ret;
}

static regnode* S_named_backref(RExC_state* st, I32* flagp, char term, const char* start) {
    reg_name* e = S_reg_scan_name(st, SIZE_ONLY(st) ? 0 : 2, nullptr, nullptr);
    if (st->parse >= st->text_end || *st->parse != term) S_fail(st, "Sequence %.3s... not terminated", start);
    U32 slot = S_name_slot(st, e);
    st->saw_backref = 1;
    regnode* ret = S_reganode(st, S_ref_kind(st, NREF), slot);
    *flagp |= MAY_CONSUME;
    return ret;
}

/* \N{...} with st->parse at its "{": the position of its "}", once the
 * text between is known to be empty or in the lexer's "U+hex.hex..."
 * form. */
static const char* S_namedseq_close(RExC_state* st) {
    if (*st->parse != '{') S_fail(st, "Missing braces on \\N{}");
    const char* e = static_cast<const char*>(memchr(st->parse, '}', size_t(st->text_end - st->parse)));
    const char* body = st->parse + 1;
    if (e == body) return e;
    if (!e || e - body < 2 || body[0] != 'U' || body[1] != '+') {
        if (e) st->parse = e;
        S_fail(st, "\\N{NAME} must be resolved by the lexer");
    }
    /* Named characters imply Unicode: a byte pattern restarts as UTF-8. */
    if (!st->was_utf8) st->is_utf8 = true;
    return e;
}

/* One code point of \N{U+...} starting at *qp (before e, the "}"); *qp
 * moves to the "." or "}" after it. */
static U32 S_namedseq_code(RExC_state* st, const char** qp, const char* e) {
    const char* q = *qp;
    const char* cs = q;
    U32 cp = 0;
    bool ok = q < e && *q != '.';
    while (q < e && *q != '.') {
        if (*q == '_') { q++; continue; }
        if (!isxdigit(U8(*q))) { ok = false; break; }
        cp = cp * 16 + U32(isdigit(U8(*q)) ? *q - '0' : tolower(U8(*q)) - 'a' + 10);
        q++;
    }
    if (!ok) {
        st->parse = (q < e) ? q + 1 : (cs < e ? cs + 1 : e);
        S_fail(st, "Invalid hexadecimal number in \\N{U+...}");
    }
    *qp = q;
    return cp;
}

/* \N: any character but newline, or \N{U+hex.hex...} from the lexer. */
static regnode* S_reg_namedseq(RExC_state* st, I32* flagp) {
    const char* p = st->parse;   /* after "N" */
    if (st->flags & RXf_PMf_EXTENDED) p = S_regwhite(st, p);
    if (p >= st->text_end || *p != '{' || S_regcurly_at(st, p)) {
        st->parse = p;
        st->expense++;
        *flagp |= MAY_CONSUME | SIMPLE_ITEM;
        return S_reg_node(st, REG_ANY);
    }
    const char* e = S_namedseq_close(st);
    if (e == st->parse + 1) {
        st->parse = e + 1;
        S_skip_ignorable(st);
        return S_reg_node(st, NOTHING);
    }
    U8 buf[256];
    int len = 0;
    const char* q = st->parse + 3;   /* after "{U+" */
    while (q <= e) {
        const char* cs = q;
        U32 cp = S_namedseq_code(st, &q, e);
        if ((st->flags & RXf_PMf_FOLD) && cp < 128) cp = U32(tolower(int(cp)));
        int cl = S_uni_len(cp);
        if (len + cl > 255) {
            if (SIZE_ONLY(st)) {
                st->parse = cs;
                S_warn(st, WARN_REGEXP, "Using just the first characters returned by \\N{}");
            }
            break;
        }
        len += S_uni_write(cp, buf + len);
        if (q >= e) break;
        q++;  /* the "." */
    }
    regnode* ret = S_reg_node(st, S_exact_kind(st));
    if (SIZE_ONLY(st)) st->program_size += STR_UNITS(len);
    else {
        ret->flags = U8(len);
        memcpy(STRING(ret), buf, size_t(len));
        st->emit_pos += STR_UNITS(len);
    }
    st->parse = e + 1;
    S_skip_ignorable(st);
    *flagp |= MAY_CONSUME;
    return ret;
}

/* \N inside a bracketed class, st->parse just after the "N": only the
 * named-character form, of which the first code point is the member.
 * False for \N{}, which adds nothing. */
static bool S_class_namedseq(RExC_state* st, U32* value) {
    const char* p = st->parse;
    if (st->flags & RXf_PMf_EXTENDED) p = S_regwhite(st, p);
    if (p >= st->text_end || *p != '{' || S_regcurly_at(st, p))
        S_fail(st, "\\N in a character class must be a named character: \\N{...}");
    const char* e = S_namedseq_close(st);
    if (e == st->parse + 1) {
        if (SIZE_ONLY(st)) S_warn(st, WARN_REGEXP, "Ignoring zero length \\N{} in character class");
        st->parse = e + 1;
        return false;
    }
    const char* q = st->parse + 3;   /* after "{U+" */
    *value = S_namedseq_code(st, &q, e);
    if (q < e && SIZE_ONLY(st)) {
        st->parse = q;
        S_warn(st, WARN_REGEXP, "Using just the first character returned by \\N{} in character class");
    }
    st->parse = e + 1;
    return true;
}

static regnode* S_regatom_parse(RExC_state* st, I32* flagp, int depth);

/* An atom's node spans the atom's text; a group's nodes record their own. */
static regnode* S_regatom(RExC_state* st, I32* flagp, int depth) {
#ifdef VESK_RE_TRACING
    const char* const from = st->parse;
    regnode* const ret = S_regatom_parse(st, flagp, depth);
    if (ret && from < st->text_end && *from != '(')
        RE_NODE_POS(st, ret, POS_ATOM, I32(from - st->pattern), I32(st->parse - from));
    return ret;
#else
    return S_regatom_parse(st, flagp, depth);
#endif
}

static regnode* S_regatom_parse(RExC_state* st, I32* flagp, int depth) {
    RE_TRACE_PARSE(st, depth, "atom");
    *flagp = 0;
tryagain:
    if (st->parse >= st->text_end) {
        /* Only reached after a comment or modifier group at the very end. */
        *flagp |= RETRY;
        return nullptr;
    }
    switch (*st->parse) {
    case '^': {
        S_nextchar(st);
        st->zero_len_count++;
        U8 k = (st->flags & RXf_PMf_MULTILINE) ? MBOL : (st->flags & RXf_PMf_SINGLELINE) ? SBOL : BOL;
        return S_reg_node(st, k);
    }
    case '$': {
        S_nextchar(st);
        if (st->parse < st->text_end) st->zero_len_count++;
        U8 k = (st->flags & RXf_PMf_MULTILINE) ? MEOL : (st->flags & RXf_PMf_SINGLELINE) ? SEOL : EOL;
        return S_reg_node(st, k);
    }
    case '.':
        S_nextchar(st);
        *flagp |= MAY_CONSUME | SIMPLE_ITEM;
        st->expense++;
        return S_reg_node(st, (st->flags & RXf_PMf_SINGLELINE) ? SANY : REG_ANY);
    case '[': {
        const char* oregcomp_parse = ++st->parse;
        RE_TRACE_PARSE(st, depth, "clas");
        regnode* ret = S_regclass(st);
        if (st->parse >= st->text_end || *st->parse != ']') {
            st->parse = oregcomp_parse;
            S_fail(st, "Unmatched [");
        }
        S_nextchar(st);
        *flagp |= MAY_CONSUME | SIMPLE_ITEM;
        return ret;
    }
    case '(': {
        S_nextchar(st);
        I32 flags;
        regnode* ret = S_reg(st, 1, &flags, depth + 1);
        if (!ret) {
            if (flags & RETRY) {
                if (st->parse >= st->text_end) { *flagp |= RETRY; return nullptr; }
                goto tryagain;
            }
            return nullptr;
        }
        *flagp |= flags & (MAY_CONSUME | STAR_START | SIMPLE_ITEM | DEFERRED);
        return ret;
    }
    case '|':
    case ')':
        *flagp |= RETRY;
        return nullptr;
    case '{':
        if (!S_regcurly_at(st, st->parse)) break;
        [[fallthrough]];
    case '?': case '+': case '*':
        st->parse++;
        S_fail(st, "Quantifier follows nothing");
    case '#':
        if (st->flags & RXf_PMf_EXTENDED) {
            st->parse++;
            if (S_reg_skipcomment(st)) goto tryagain;
            *flagp |= RETRY;
            return nullptr;
        }
        break;
    case '\\': {
        if (st->parse + 1 >= st->text_end) S_fail_whole(st, "Trailing \\");
        char c = st->parse[1];
        regnode* ret = nullptr;
        switch (c) {
        case 'A': st->zero_len_count++; *flagp |= SIMPLE_ITEM; ret = S_reg_node(st, SBOL); break;
        case 'G': st->seen |= SEEN_GPOS; *flagp |= SIMPLE_ITEM; ret = S_reg_node(st, GPOS); break;
        case 'K': st->zero_len_count++; st->seen |= SEEN_LOOKBEHIND; *flagp |= SIMPLE_ITEM; ret = S_reg_node(st, KEEPS); break;
        case 'Z': st->zero_len_count++; *flagp |= SIMPLE_ITEM; ret = S_reg_node(st, SEOL); break;
        case 'z': st->zero_len_count++; *flagp |= SIMPLE_ITEM; ret = S_reg_node(st, EOS); break;
        case 'C': st->seen |= SEEN_CANY; *flagp |= MAY_CONSUME | SIMPLE_ITEM; ret = S_reg_node(st, CANY); break;
        case 'X': *flagp |= MAY_CONSUME; ret = S_reg_node(st, CLUMP); break;
        case 'w': case 'W': case 's': case 'S': {
            bool loc = st->flags & RXf_PMf_LOCALE;
            U8 k = c == 'w' ? ALNUM : c == 'W' ? NALNUM : c == 's' ? SPACE : NSPACE;
            *flagp |= MAY_CONSUME | SIMPLE_ITEM;
            ret = S_reg_node(st, U8(k + (loc ? 1 : 0)));
            break;
        }
        case 'b': case 'B': {
            bool loc = st->flags & RXf_PMf_LOCALE;
            st->zero_len_count++;
            st->seen |= SEEN_LOOKBEHIND;
            *flagp |= SIMPLE_ITEM;
            ret = S_reg_node(st, U8((c == 'b' ? BOUND : NBOUND) + (loc ? 1 : 0)));
            break;
        }
        case 'd': *flagp |= MAY_CONSUME | SIMPLE_ITEM; ret = S_reg_node(st, DIGIT); break;
        case 'D': *flagp |= MAY_CONSUME | SIMPLE_ITEM; ret = S_reg_node(st, NDIGIT); break;
        case 'R': *flagp |= MAY_CONSUME | SIMPLE_ITEM; ret = S_reg_node(st, LNBREAK); break;
        case 'h': *flagp |= MAY_CONSUME | SIMPLE_ITEM; ret = S_reg_node(st, HORIZWS); break;
        case 'H': *flagp |= MAY_CONSUME | SIMPLE_ITEM; ret = S_reg_node(st, NHORIZWS); break;
        case 'v': *flagp |= MAY_CONSUME | SIMPLE_ITEM; ret = S_reg_node(st, VERTWS); break;
        case 'V': *flagp |= MAY_CONSUME | SIMPLE_ITEM; ret = S_reg_node(st, NVERTWS); break;
        case 'p': case 'P': {
            /* The class parser on the escape alone, as if in brackets. */
            const char* real_end = st->text_end;
            const char* e;
            if (st->parse + 2 < st->text_end && st->parse[2] == '{') {
                e = static_cast<const char*>(memchr(st->parse + 2, '}', size_t(st->text_end - st->parse - 2)));
                if (!e) { st->parse += 3; S_fail(st, "Missing right brace on \\%c{}", c); }
                e++;
            } else {
                e = st->parse + 3 <= st->text_end ? st->parse + 3 : st->text_end;
            }
            st->text_end = e;
            RE_TRACE_PARSE(st, depth, "clas");
            ret = S_regclass(st);
            st->text_end = real_end;
            st->parse = e;
            S_skip_ignorable(st);
            *flagp |= MAY_CONSUME | SIMPLE_ITEM;
            return ret;
        }
        case 'N':
            st->parse += 2;
            ret = S_reg_namedseq(st, flagp);
            return ret;
        case 'k': case 'g': {
            const char* start = st->parse;
            st->parse += 2;
            char open = st->parse < st->text_end ? *st->parse : 0;
            if (c == 'k' || (open == '{' && st->parse + 1 < st->text_end && !isdigit(U8(st->parse[1])) && st->parse[1] != '-')) {
                if (open != '<' && open != '\'' && open != '{') {
                    st->parse++;
                    S_fail(st, "Sequence %.2s... not terminated", start);
                }
                st->parse++;
                char term = open == '<' ? '>' : open == '{' ? '}' : '\'';
                ret = S_named_backref(st, flagp, term, start);
                S_nextchar(st);
                return ret;
            }
            bool brace = false, neg = false;
            if (open == '{') { brace = true; st->parse++; }
            if (st->parse < st->text_end && *st->parse == '-') { neg = true; st->parse++; }
            if (st->parse >= st->text_end || !isdigit(U8(*st->parse))) S_fail(st, "Unterminated \\g... pattern");
            I32 num = atoi(st->parse);
            while (st->parse < st->text_end && isdigit(U8(*st->parse))) st->parse++;
            if (num == 0) S_fail(st, "Reference to invalid group 0");
            if (neg) {
                num = st->next_paren - num;
                if (num < 1) S_fail(st, "Reference to nonexistent or unclosed group");
            }
            if (brace) {
                if (st->parse >= st->text_end || *st->parse != '}') S_fail(st, "Unterminated \\g{...} pattern");
                st->parse++;
            }
            ret = S_backref(st, num, flagp);
            st->parse--;
            S_nextchar(st);
            return ret;
        }
        case '1': case '2': case '3': case '4': case '5': case '6': case '7': case '8': case '9': {
            I32 num = atoi(st->parse + 1);
            if (num > 9 && num >= st->next_paren) break;   /* octal literal */
            st->parse++;
            while (st->parse < st->text_end && isdigit(U8(*st->parse))) st->parse++;
            ret = S_backref(st, num, flagp);
            st->parse--;
            S_nextchar(st);
            return ret;
        }
        default:
            if (S_tricky_fold(st, st->parse + 1)) { st->parse++; goto tryagain; }
            break;
        }
        if (ret) {
            st->parse++;
            S_nextchar(st);
            return ret;
        }
        break;
    }
    default:
        break;
    }
    if (S_tricky_fold(st, st->parse)) {
        U32 cp;
        if (!st->is_utf8) { cp = 0xDF; st->parse += 1; }
        else { int l; cp = S_utf8_decode(reinterpret_cast<const U8*>(st->parse), reinterpret_cast<const U8*>(st->text_end), &l); st->parse += l; }
        S_skip_ignorable(st);
        *flagp |= MAY_CONSUME;
        return S_reganode(st, FOLDCHAR, cp);
    }

    /* A literal run. */
    regnode* ret = S_reg_node(st, S_exact_kind(st));
    U8 buf[REG_LITERAL_RUN_MAX + UTF8_MAXBYTES_CASE + 16];
    int len = 0;
    U32 last = 0;
    const char* p = st->parse;
    const char* e = st->text_end;
    bool fold = st->flags & RXf_PMf_FOLD;
    for (; len < REG_LITERAL_RUN_MAX && p < e;) {
        const char* oldp = p;
        if (st->flags & RXf_PMf_EXTENDED) p = S_regwhite(st, p);
        if (p >= e) break;
        U32 ender;
        switch (*p) {
        case '^': case '$': case '.': case '[': case '(': case ')': case '|':
            goto loopdone;
        case '\\': {
            if (p + 1 >= e) S_fail_whole(st, "Trailing \\");
            char c = p[1];
            switch (c) {
            case 'A': case 'b': case 'B': case 'C': case 'd': case 'D': case 'g': case 'G': case 'h': case 'H':
            case 'k': case 'K': case 'N': case 'p': case 'P': case 'R': case 's': case 'S': case 'v': case 'V':
            case 'w': case 'W': case 'X': case 'z': case 'Z':
                goto loopdone;
            case 'n': ender = '\n'; p += 2; break;
            case 'r': ender = '\r'; p += 2; break;
            case 't': ender = '\t'; p += 2; break;
            case 'f': ender = '\f'; p += 2; break;
            case 'e': ender = 27; p += 2; break;
            case 'a': ender = 7; p += 2; break;
            case 'x':
                p += 2;
                if (p < e && *p == '{') {
                    const char* q = static_cast<const char*>(memchr(p, '}', size_t(e - p)));
                    if (!q) { st->parse = p + 1; S_fail(st, "Missing right brace on \\x{}"); }
                    const char* h = p + 1;
                    ender = S_read_hex(&h, q, 16);
                    p = q + 1;
                    if (ender > 0xFF && !st->was_utf8) st->is_utf8 = true;
                } else {
                    ender = S_read_hex(&p, e, 2);
                }
                break;
            case 'c':
                p += 2;
                if (p < e) { ender = U32(toupper(U8(*p)) ^ 64); p++; }
                else ender = 'c';
                break;
            case '0': case '1': case '2': case '3': case '4': case '5': case '6': case '7': case '8': case '9': {
                if (c != '0' && (atoi(p + 1) < 10 || atoi(p + 1) < st->next_paren)) goto loopdone;
                const char* q = p + 1;
                ender = S_read_oct(&q, e);
                if (q == p + 1) { ender = U8(c); q++; }   /* \8, \9 */
                if (ender > 0xFF && !st->is_utf8 && SIZE_ONLY(st)) {
                    const char* save = st->parse;
                    st->parse = q;
                    S_warn(st, WARN_DEPRECATED_REGEXP, "Use of octal value above 377 is deprecated");
                    st->parse = save;
                }
                p = q;
                break;
            }
            default:
                if (S_tricky_fold(st, p + 1)) goto loopdone;
                if (!SIZE_ONLY(st) && isalpha(U8(c))) {
                    const char* save = st->parse;
                    st->parse = p + 2;
                    S_warn(st, WARN_REGEXP, "Unrecognized escape \\%c passed through", c);
                    st->parse = save;
                }
                if (st->is_utf8 && U8(c) >= 0x80) {
                    int l;
                    ender = S_utf8_decode(reinterpret_cast<const U8*>(p + 1), reinterpret_cast<const U8*>(e), &l);
                    p += 1 + l;
                } else {
                    ender = U8(c);
                    p += 2;
                }
                break;
            }
            break;
        }
        default:
            if (S_tricky_fold(st, p)) goto loopdone;
            if (st->is_utf8 && U8(*p) >= 0x80) {
                int l;
                ender = S_utf8_decode(reinterpret_cast<const U8*>(p), reinterpret_cast<const U8*>(e), &l);
                p += l;
            } else {
                ender = U8(*p++);
            }
            break;
        }
        if (st->flags & RXf_PMf_EXTENDED) p = S_regwhite(st, p);
        if (st->is_utf8 && fold && ender < 128) ender = U32(tolower(int(ender)));
        {
            /* A UTF-8 pattern under i stores each character's full fold. */
            U8 cbuf[UTF8_MAXBYTES_CASE + 1];
            int clen;
            if (!st->is_utf8) { cbuf[0] = U8(ender); clen = 1; }
            else if (fold && ender >= 128) {
                STRLEN fl;
                Vesk_to_uni_fold(ender, cbuf, &fl);
                clen = int(fl);
            } else clen = S_uni_write(ender, cbuf);
            bool quant = S_is_quant(st, p);
            if (quant && len) { p = oldp; goto loopdone; }
            memcpy(buf + len, cbuf, size_t(clen));
            len += clen;
            last = ender;
            if (quant) break;
        }
    }
loopdone:
    st->parse = p;
    S_skip_ignorable(st);
    if (len < 0 || len > 255) S_re_die("panic: Internal disaster");
    if (len > 0) *flagp |= MAY_CONSUME;
    if (len == 1 && last < 0x80) *flagp |= SIMPLE_ITEM;
    if (SIZE_ONLY(st)) st->program_size += STR_UNITS(len);
    else {
        ret->flags = U8(len);
        memcpy(STRING(ret), buf, size_t(len));
        st->emit_pos += STR_UNITS(len);
    }
    return ret;
}

/* ====================================================================== */
/* Pieces, branches, groups                                               */
/* ====================================================================== */

/* The expense score only needs to reach REG_EXPENSIVE; it grows
 * geometrically with nested repeats, so it saturates. */
static I32 S_expense_add(I32 a, I32 b) {
    I64 s = I64(a) + b;
    return s > (I32_MAX >> 2) ? (I32_MAX >> 2) : I32(s);
}

static regnode* S_regpiece(RExC_state* st, I32* flagp, int depth) {
    RE_TRACE_PARSE(st, depth, "piec");
    const char* origparse = st->parse;
    I32 flags;
    regnode* ret = S_regatom(st, &flags, depth);
    if (!ret) {
        if (flags & RETRY) *flagp |= RETRY;
        return nullptr;
    }
    I32 min = 0, max = REG_INFTY;
    const char* p = st->parse;
    if (p < st->text_end && *p == '{' && S_regcurly_at(st, p)) {
        const char* next = p + 1;
        const char* maxpos = nullptr;
        while (isdigit(U8(*next)) || *next == ',') {
            if (*next == ',') { if (maxpos) break; maxpos = next; }
            next++;
        }
        min = atoi(p + 1);
        if (maxpos) {
            max = (maxpos + 1 < next) ? atoi(maxpos + 1) : REG_INFTY;
            if (maxpos + 1 < next && max >= REG_INFTY) S_fail(st, "Quantifier in {,} bigger than %d", REG_INFTY - 1);
        } else {
            max = min;
            if (max >= REG_INFTY) S_fail(st, "Quantifier in {,} bigger than %d", REG_INFTY - 1);
        }
        if (min >= REG_INFTY) S_fail(st, "Quantifier in {,} bigger than %d", REG_INFTY - 1);
        st->parse = next;
        S_nextchar(st);
        if (max < min) S_fail(st, "Can't do {n,m} with n > m");
        *flagp = max > 0 ? MAY_CONSUME : 0;
    } else {
        if (p >= st->text_end || (*p != '*' && *p != '+' && *p != '?')) {
            *flagp = flags;
            return ret;
        }
        char op = *p;
        S_nextchar(st);
        *flagp = (op != '+') ? (MAY_CONSUME | STAR_START) : MAY_CONSUME;
        if (op == '*' && (flags & SIMPLE_ITEM)) {
            S_reginsert(st, STAR, ret);
            if (!SIZE_ONLY(st)) ret->flags = 0;
            st->expense += 4;
            goto nest_check;
        }
        if (op == '+' && (flags & SIMPLE_ITEM)) {
            S_reginsert(st, PLUS, ret);
            if (!SIZE_ONLY(st)) ret->flags = 0;
            st->expense += 3;
            goto nest_check;
        }
        min = op == '+' ? 1 : 0;
        max = op == '?' ? 1 : REG_INFTY;
    }
    if (flags & SIMPLE_ITEM) {
        st->expense = S_expense_add(st->expense, 2 + st->expense / 2);
        S_reginsert(st, CURLY, ret);
    } else {
        regnode* w = S_reg_node(st, WHILEM);
        if (!SIZE_ONLY(st)) w->flags = 0;
        if (!SIZE_ONLY(st) && st->jump_extra) {
            S_reginsert(st, LONGJMP, ret);
            S_reginsert(st, NOTHING, ret);
            ret->next_off = 3;
        }
        S_regtail(st, ret, w);
        S_reginsert(st, CURLYX, ret);
        if (!SIZE_ONLY(st) && st->jump_extra) ret->next_off = 3;
        S_regtail(st, ret, S_reg_node(st, NOTHING));
        if (SIZE_ONLY(st)) { st->whilem_count++; st->jump_extra += 3; }
        st->expense = S_expense_add(st->expense, 4 + st->expense);
    }
    if (!SIZE_ONLY(st)) {
        ret->flags = 0;
        ARG1(ret) = U16(min);
        ARG2(ret) = U16(max);
    }
nest_check:
    RE_NODE_POS(st, ret, POS_PIECE, I32(p - st->pattern), I32(st->parse - p));
    if (!SIZE_ONLY(st) && !(flags & (MAY_CONSUME | DEFERRED)) && max > REG_INFTY_THIRD) {
        const char* save = st->parse;
        int w = int(st->parse - origparse);
        S_warn(st, WARN_REGEXP, "%.*s matches null string many times", w, origparse);
        st->parse = save;
    }
    if (st->parse < st->text_end && *st->parse == '?') {
        S_nextchar(st);
        S_reginsert(st, MINMOD, ret);
        S_regtail(st, ret, ret + 1);
    } else if (st->parse < st->text_end && *st->parse == '+') {
        S_nextchar(st);
        regnode* ender = S_reg_node(st, SUCCEED);
        S_regtail(st, ret, ender);
        S_reginsert(st, SUSPEND, ret);
        if (!SIZE_ONLY(st)) ret->flags = 0;
        ender = S_reg_node(st, TAIL);
        S_regtail(st, ret, ender);
    }
    if (S_is_quant(st, st->parse)) {
        st->parse++;
        S_fail(st, "Nested quantifiers");
    }
    return ret;
}

static regnode* S_regbranch(RExC_state* st, I32* flagp, bool first, int depth) {
    RE_TRACE_PARSE(st, depth, "brnc");
    regnode* ret = nullptr;
    if (!first) {
        if (!SIZE_ONLY(st) && st->jump_extra) ret = S_reganode(st, BRANCHJ, 0);
        else ret = S_reg_node(st, BRANCH);
        if (SIZE_ONLY(st)) st->jump_extra += 1;
    }
    *flagp = 0;
    S_skip_ignorable(st);
    regnode* chain = nullptr;
    I32 flags = 0;
    int count = 0;
    while (st->parse < st->text_end && *st->parse != '|' && *st->parse != ')') {
        flags &= ~RETRY;
        regnode* latest = S_regpiece(st, &flags, depth);
        if (!latest) {
            if (flags & RETRY) continue;
            return nullptr;
        }
        *flagp |= flags & (MAY_CONSUME | DEFERRED);
        if (!chain) {
            *flagp |= flags & STAR_START;
            if (!ret) ret = latest;
        } else {
            st->expense++;
            S_regtail(st, chain, latest);
        }
        chain = latest;
        count++;
    }
    if (!chain) {
        chain = S_reg_node(st, NOTHING);
        if (!ret) ret = chain;
    }
    if (count == 1) *flagp |= flags & SIMPLE_ITEM;
    return ret;
}

/* The pattern whose code blocks a UTF-8 twin being compiled takes over
 * (null otherwise): the twin runs the very same op trees. */
static regexp_program* VK_code_donor = nullptr;

/* A code block "(?{ ... })" or, with postponed set, "(??{ ... })", with
 * st->parse at its "{". The code runs at match time: its result goes to
 * $^R, decides a condition, or (postponed) is a pattern matched in place.
 * A pattern compiled while a statement runs may hold no more code blocks
 * than its interpolated pieces brought along (VK_reginterp_cnt), unless
 * the re 'eval' hint lifted that limit. */
static regnode* S_reg_code_block(RExC_state* st, bool postponed, I32* flagp) {
    st->zero_len_count++;
    st->seen |= SEEN_EVAL;
    const char* const code = st->parse + 1;
    const char* p = code;
    int braces = 1;
    while (p < st->text_end && braces) {
        if (*p == '\\' && p + 1 < st->text_end) p++;
        else if (*p == '{') braces++;
        else if (*p == '}') braces--;
        p++;
    }
    if (braces || p >= st->text_end || *p != ')') {
        st->parse = code;
        S_fail(st, "Sequence (?{...}) not terminated or not {}-balanced");
    }
    const char* const code_end = p - 1;   /* the closing brace */
    st->parse = p + 1;
    st->eval_count++;
    const bool at_run_time = VK_curcop != &VK_compiling;
    if (SIZE_ONLY(st) && !VK_code_donor) {
        if (at_run_time && VK_reginterp_cnt < st->eval_count)
            S_fail_whole(st, "Eval-group not allowed at runtime, use re 'eval'");
        if (VK_tainting && VK_tainted) S_fail_whole(st, "Eval-group in insecure regular expression");
        if (!at_run_time) VK_cv_has_eval = true;
    }
    U32 slot = 0;
    if (!SIZE_ONLY(st)) {
        slot = S_add_data(st, 3, VK_code_donor ? "nnn" : "nop");
        regexp_program* const donor = VK_code_donor;
        if (donor) {
            const U32 from = donor->code_slots[st->prog->code_count];
            for (U32 i = 0; i < 3; i++) st->data->slots[slot + i] = donor->data->slots[from + i];
        } else {
            SV* const text = Vesk_newSVpvn(code, STRLEN(code_end - code));
            if (st->is_utf8) SvUTF8_on(text);
            OP* root = nullptr;
            AV* pad = nullptr;
            OP* start = nullptr;
            /* A syntax error in the code croaks out of the compiler: the
             * half-built pattern goes first. */
            try {
                ENTER;
                Vesk_save_re_context();
                start = Vesk_sv_compile_2op(text, &root, "re", &pad);
                LEAVE;
            } catch (...) {
                SvREFCNT_dec(text);
                S_free_state(st);
                throw;
            }
            SvREFCNT_dec(text);
            st->data->slots[slot] = start;
            st->data->slots[slot + 1] = root;
            st->data->slots[slot + 2] = pad;
        }
        regexp_program* prog = st->prog;
        prog->code_slots = static_cast<U32*>(S_re_realloc(prog->code_slots, sizeof(U32) * size_t(prog->code_count + 1)));
        prog->code_slots[prog->code_count++] = slot;
    }
    regnode* ret;
    if (postponed) {
        ret = S_reg_node(st, LOGICAL);
        if (!SIZE_ONLY(st)) ret->flags = 2;
        S_regtail(st, ret, S_reganode(st, EVAL, slot));
        *flagp |= DEFERRED;
    } else {
        ret = S_reganode(st, EVAL, slot);
    }
    S_skip_ignorable(st);
    return ret;
}

REGEXP* S_compile_twin(const char* pat, STRLEN len, U32 flags, regexp_program* donor) {
    regexp_program* const outer = VK_code_donor;
    VK_code_donor = donor;
    struct restore { regexp_program* p; ~restore() { VK_code_donor = p; } } restore_donor{outer};
    return Vesk_re_compile_pvn(pat, len, flags);
}

static regnode* S_reg_verb(RExC_state* st, I32* flagp) {
    const char* start_verb = ++st->parse;   /* after "*" */
    const char* start_arg = nullptr;
    const char* p = start_verb;
    while (p < st->text_end && *p != ')' && *p != ':') p++;
    I32 verb_len = I32(p - start_verb);
    I32 arg_len = 0;
    if (p < st->text_end && *p == ':') {
        start_arg = ++p;
        while (p < st->text_end && *p != ')') p++;
        arg_len = I32(p - start_arg);
        if (p >= st->text_end) { st->parse = p; S_fail(st, "Unterminated verb pattern argument"); }
        if (arg_len == 0) start_arg = nullptr;
    } else if (p >= st->text_end) {
        st->parse = p;
        S_fail(st, "Unterminated verb pattern");
    }
    st->parse = p;
    U8 op = 0;
    int argok = 1;   /* 0 none allowed, 1 optional, 2 required */
    auto is = [&](const char* name) { return I32(strlen(name)) == verb_len && memcmp(start_verb, name, size_t(verb_len)) == 0; };
    if (is("ACCEPT")) { op = ACCEPT; argok = 0; st->seen |= SEEN_ACCEPT; }
    else if (is("COMMIT")) op = COMMIT;
    else if (is("F") || is("FAIL")) { op = OPFAIL; argok = 0; }
    else if (is("MARK") || verb_len == 0) { op = MARKPOINT; argok = 2; }
    else if (is("PRUNE")) op = PRUNE;
    else if (is("SKIP")) op = SKIP;
    else if (is("THEN")) { op = CUTGROUP; st->seen |= SEEN_CUTGROUP; }
    else {
        st->parse = start_verb + verb_len + 1;
        if (st->parse > st->text_end) st->parse = st->text_end;
        S_fail(st, "Unknown verb pattern '%.*s'", int(verb_len), start_verb);
    }
    if (argok == 0 && start_arg) S_fail(st, "Verb pattern '%.*s' may not have an argument", int(verb_len), start_verb);
    if (argok == 2 && !start_arg) S_fail(st, "Verb pattern '%.*s' has a mandatory argument", int(verb_len), start_verb);
    if (op != OPFAIL && op != ACCEPT) st->seen |= SEEN_VERB;
    regnode* ret;
    if (op == OPFAIL) ret = S_reg_node(st, OPFAIL);
    else if (op == ACCEPT && st->accept_root) ret = S_reganode(st, ACCEPT, U32(st->accept_root));
    else {
        ret = S_reganode(st, op, 0);
        if (!SIZE_ONLY(st)) {
            if (start_arg) {
                U32 slot = S_add_data(st, 1, "S");
                char* name = static_cast<char*>(S_re_malloc(size_t(arg_len) + 1));
                memcpy(name, start_arg, size_t(arg_len));
                name[arg_len] = 0;
                st->data->slots[slot] = name;
                ARG(ret) = slot;
                ret->flags = 0;
            } else {
                ret->flags = 1;
            }
        }
        st->seen |= SEEN_VERB_ARG;
    }
    S_nextchar(st);
    *flagp = 0;
    return ret;
}

static regnode* S_reg(RExC_state* st, int paren, I32* flagp, int depth) {
    RE_TRACE_PARSE(st, depth, "reg ");
    if (depth > REG_MAX_NESTING || Vesk_stack_low(REG_STACK_RESERVE))
        S_fail(st, "Too many nested open parens (more than %d)", REG_MAX_NESTING);
    if (depth > st->depth_max) st->depth_max = depth;
    *flagp = 0;
    const char* parse_start = st->parse;
    const U32 oregflags = st->flags;
    regnode* ret = nullptr;
    I32 parno = 0;
    char kind = paren ? 1 : 0;     /* 1 capture, ':' etc for the rest */
    bool is_open = false;
    bool have_branch = false;
    I32 after_freeze = 0, freeze_paren = 0;
    bool branch_reset = false;

    if (paren) {
        if (st->parse < st->text_end && *st->parse == '*') return S_reg_verb(st, flagp);
        if (st->parse < st->text_end && *st->parse == '?') {
            const char* seqstart = st->parse;
            st->parse++;
            if (st->parse >= st->text_end) S_fail(st, "Sequence (? incomplete");
            char c = *st->parse++;
            kind = c;
            switch (c) {
            case 'P': {
                char d = st->parse < st->text_end ? *st->parse : 0;
                if (d == '<') { st->parse++; goto named_capture_lt; }
                if (d == '>') { st->parse++; goto named_recurse; }
                if (d == '=') {
                    st->parse++;
                    reg_name* e = S_reg_scan_name(st, SIZE_ONLY(st) ? 0 : 2, nullptr, nullptr);
                    if (st->parse == seqstart + 3 || st->parse >= st->text_end || *st->parse != ')')
                        S_fail(st, "Sequence %.3s... not terminated", seqstart);
                    U32 slot = S_name_slot(st, e);
                    st->saw_backref = 1;
                    ret = S_reganode(st, S_ref_kind(st, NREF), slot);
                    *flagp |= MAY_CONSUME;
                    S_nextchar(st);
                    return ret;
                }
                st->parse++;
                S_fail(st, "Sequence (%.*s...) not recognized", int(st->parse - seqstart), seqstart);
            }
            case '<':
                if (st->parse < st->text_end && (*st->parse == '=' || *st->parse == '!')) {
                    kind = *st->parse == '=' ? '<' : ',';
                    st->parse++;
                    st->seen |= SEEN_LOOKBEHIND;
                    st->zero_len_count++;
                    break;
                }
                goto named_capture_lt;
            case '\'': {
                const char* np;
                I32 nl;
                S_reg_scan_name(st, 0, &np, &nl);
                if (nl == 0) S_fail(st, "Sequence (%.*s...) not recognized", int(st->parse - seqstart), seqstart);
                if (st->parse >= st->text_end || *st->parse != '\'') S_fail(st, "Sequence (?%c... not terminated", '\'');
                st->parse++;
                if (SIZE_ONLY(st)) S_add_name(st, np, nl, st->next_paren);
                kind = 1;
                goto capture;
            }
            named_capture_lt: {
                const char* np;
                I32 nl;
                S_reg_scan_name(st, 0, &np, &nl);
                if (nl == 0) S_fail(st, "Sequence (%.*s...) not recognized", int(st->parse - seqstart), seqstart);
                if (st->parse >= st->text_end || *st->parse != '>') S_fail(st, "Sequence (?%c... not terminated", '<');
                st->parse++;
                if (SIZE_ONLY(st)) S_add_name(st, np, nl, st->next_paren);
                kind = 1;
                goto capture;
            }
            case '=':
            case '!':
                st->zero_len_count++;
                if (c == '!' && st->parse < st->text_end && *st->parse == ')') {
                    S_nextchar(st);
                    return S_reg_node(st, OPFAIL);
                }
                break;
            case '|':
                branch_reset = true;
                kind = ':';
                after_freeze = freeze_paren = st->next_paren;
                break;
            case ':':
            case '>':
                break;
            case '$':
            case '@':
                S_fail(st, "Sequence (?%c...) not implemented", c);
            case '#':
                while (st->parse < st->text_end && *st->parse != ')') st->parse++;
                if (st->parse >= st->text_end) S_fail_whole(st, "Sequence (?#... not terminated");
                S_nextchar(st);
                *flagp = RETRY;
                return nullptr;
            case 'R':
            case '0':
                if (st->parse >= st->text_end || *st->parse != ')') S_fail_whole(st, "Sequence (?R) not terminated");
                st->seen |= SEEN_RECURSE;
                S_nextchar(st);
                *flagp |= DEFERRED;
                return S_reg_node(st, GOSTART);
            case '&':
            named_recurse: {
                reg_name* e = S_reg_scan_name(st, SIZE_ONLY(st) ? 0 : 2, nullptr, nullptr);
                I32 num = e ? e->nums[0] : 0;
                if (st->parse < st->text_end) st->parse++;
                ret = S_reganode(st, GOSUB, U32(num));
                if (!SIZE_ONLY(st)) {
                    RE_TRACE(re_trace_recurse(num, st->recurse_count));
                    ARG2L(ret) = st->recurse_count++;
                    st->emit_pos++;
                }
                else st->program_size++;
                st->seen |= SEEN_RECURSE;
                *flagp |= DEFERRED;
                S_skip_ignorable(st);
                return ret;
            }
            case '+':
                if (st->parse >= st->text_end || !(*st->parse >= '1' && *st->parse <= '9')) {
                    st->parse++;
                    S_fail(st, "Illegal pattern");
                }
                goto parse_recursion;
            case '-':
                if (st->parse >= st->text_end || !(*st->parse >= '1' && *st->parse <= '9')) goto modifiers;
                goto parse_recursion;
            case '1': case '2': case '3': case '4': case '5': case '6': case '7': case '8': case '9':
                st->parse--;
            parse_recursion: {
                I32 num = atoi(st->parse);
                while (st->parse < st->text_end && isdigit(U8(*st->parse))) st->parse++;
                if (st->parse >= st->text_end || *st->parse != ')') S_fail(st, "Expecting close bracket");
                if (c == '-') {
                    num = st->next_paren - num;
                    if (num < 1) { st->parse++; S_fail(st, "Reference to nonexistent group"); }
                } else if (c == '+') {
                    num = st->next_paren + num - 1;
                }
                ret = S_reganode(st, GOSUB, U32(num));
                if (!SIZE_ONLY(st)) {
                    if (num > I32(RX_BODY(st->rx)->paren_count)) { st->parse++; S_fail(st, "Reference to nonexistent group"); }
                    RE_TRACE(re_trace_recurse(num, st->recurse_count));
                    ARG2L(ret) = st->recurse_count++;
                    st->emit_pos++;
                } else {
                    st->program_size++;
                }
                st->seen |= SEEN_RECURSE;
                *flagp |= DEFERRED;
                S_nextchar(st);
                return ret;
            }
            case '?':
                if (st->parse < st->text_end && *st->parse == '{') return S_reg_code_block(st, true, flagp);
                st->parse++;
                S_fail(st, "Sequence (%.*s...) not recognized", int(st->parse - seqstart), seqstart);
            case '{':
                st->parse--;   /* back onto the "{" */
                return S_reg_code_block(st, false, flagp);
            case '(': {
                /* Conditionals. */
                regnode* cond = nullptr;
                bool cond_define = false;
                if (st->parse < st->text_end && *st->parse == '?') {
                    char d = st->parse + 1 < st->text_end ? st->parse[1] : 0;
                    if (d == '=' || d == '!' || d == '<' || d == '{') {
                        ret = S_reg_node(st, LOGICAL);
                        if (!SIZE_ONLY(st)) ret->flags = 1;
                        I32 fl;
                        regnode* sub = S_reg(st, 1, &fl, depth + 1);
                        if (!sub) return nullptr;
                        S_regtail(st, ret, sub);
                        goto insert_if;
                    }
                    st->parse++;
                    S_fail(st, "Sequence (? incomplete");
                }
                if (st->parse < st->text_end && (*st->parse == '<' || *st->parse == '\'')) {
                    char term = *st->parse == '<' ? '>' : '\'';
                    const char* what = *st->parse == '<' ? "(?(<" : "(?('";
                    st->parse++;
                    reg_name* e = S_reg_scan_name(st, SIZE_ONLY(st) ? 0 : 2, nullptr, nullptr);
                    if (st->parse >= st->text_end || *st->parse != term) S_fail(st, "Sequence %.3s... not terminated", what);
                    st->parse++;
                    cond = S_reganode(st, NGROUPP, S_name_slot(st, e));
                    st->seen |= SEEN_CONDGROUP;
                } else if (st->text_end - st->parse >= 6 && memcmp(st->parse, "DEFINE", 6) == 0) {
                    st->parse += 6;
                    cond = S_reganode(st, DEFINEP, 0);
                    cond_define = true;
                } else if (st->parse < st->text_end && *st->parse == 'R') {
                    st->parse++;
                    I32 num = 0;
                    if (st->parse < st->text_end && *st->parse == '&') {
                        st->parse++;
                        reg_name* e = S_reg_scan_name(st, SIZE_ONLY(st) ? 0 : 2, nullptr, nullptr);
                        num = e ? e->nums[0] : 0;
                    } else if (st->parse < st->text_end && *st->parse >= '1' && *st->parse <= '9') {
                        num = atoi(st->parse);
                        while (st->parse < st->text_end && isdigit(U8(*st->parse))) st->parse++;
                    }
                    cond = S_reganode(st, INSUBP, U32(num));
                    st->seen |= SEEN_CONDGROUP;
                } else if (st->parse < st->text_end && *st->parse >= '1' && *st->parse <= '9') {
                    I32 num = atoi(st->parse);
                    while (st->parse < st->text_end && isdigit(U8(*st->parse))) st->parse++;
                    cond = S_reganode(st, GROUPP, U32(num));
                    st->seen |= SEEN_CONDGROUP;
                } else {
                    int avail = int(st->text_end - st->parse);
                    S_fail(st, "Unknown switch condition (?(%.2s", avail >= 2 ? st->parse : "");
                }
                ret = cond;
                S_skip_ignorable(st);
                if (st->parse >= st->text_end || *st->parse != ')') S_fail(st, "Switch condition not recognized");
                S_nextchar(st);
            insert_if: {
                S_regtail(st, ret, S_reganode(st, IFTHEN, 0));
                I32 fl;
                regnode* br = S_regbranch(st, &fl, true, depth + 1);
                if (!br) return nullptr;
                S_regtail(st, br, S_reganode(st, LONGJMP, 0));
                *flagp |= fl & MAY_CONSUME;
                char nc = st->parse < st->text_end ? *st->parse : 0;
                if (st->parse < st->text_end) S_nextchar(st);
                regnode* lastbr = nullptr;
                if (nc == '|') {
                    if (cond_define) S_fail(st, "(?(DEFINE)....) does not allow branches");
                    lastbr = S_reganode(st, IFTHEN, 0);
                    S_regbranch(st, &fl, true, depth + 1);
                    S_regtail(st, ret, lastbr);
                    *flagp |= fl & MAY_CONSUME;
                    nc = st->parse < st->text_end ? *st->parse : 0;
                    if (st->parse < st->text_end) S_nextchar(st);
                }
                if (nc != ')') {
                    if (!nc) { st->parse = parse_start; S_fail(st, "Unmatched ("); }
                    S_fail(st, "Switch (?(condition)... contains too many branches");
                }
                /* Every conditional adds one unit in both passes. */
                st->program_size++;
                regnode* ender = S_reg_node(st, TAIL);
                S_regtail(st, br, ender);
                if (lastbr) {
                    S_regtail(st, lastbr, ender);
                    S_regtail(st, NEXTOPER(NEXTOPER(lastbr)), ender);
                } else {
                    S_regtail(st, ret, ender);
                }
                return ret;
            }
            }
            default:
                st->parse--;
            modifiers: {
                if (c == '-') st->parse--;
                U32 on = 0, off = 0;
                U32* target = &on;
                bool seen_minus = false;
                int warned_o = 0, warned_g = 0, warned_c = 0;
                while (st->parse < st->text_end) {
                    char m = *st->parse;
                    U32 bit = m == 'i' ? RXf_PMf_FOLD : m == 'm' ? RXf_PMf_MULTILINE : m == 's' ? RXf_PMf_SINGLELINE
                            : m == 'x' ? RXf_PMf_EXTENDED : 0;
                    if (bit) { *target |= bit; st->parse++; continue; }
                    if (m == 'p') {
                        if (seen_minus) {
                            if (SIZE_ONLY(st)) S_warn(st, WARN_REGEXP, "Useless use of (?-p)");
                        } else on |= RXf_PMf_KEEPCOPY;
                        st->parse++;
                        continue;
                    }
                    if (m == 'o' || m == 'g') {
                        int& w = m == 'o' ? warned_o : warned_g;
                        if (SIZE_ONLY(st) && !w && !(m == 'g' && warned_c)) {
                            st->parse++;
                            S_warn(st, WARN_REGEXP, "Useless (%s%c) - %suse /%c modifier",
                                   seen_minus ? "?-" : "?", m, seen_minus ? "don't " : "", m);
                            st->parse--;
                            w = 1;
                        }
                        st->parse++;
                        continue;
                    }
                    if (m == 'c') {
                        if (SIZE_ONLY(st) && !warned_c) {
                            st->parse++;
                            S_warn(st, WARN_REGEXP, "Useless (%sc) - %suse /gc modifier",
                                   seen_minus ? "?-" : "?", seen_minus ? "don't " : "");
                            st->parse--;
                            warned_c = 1;
                        }
                        st->parse++;
                        continue;
                    }
                    if (m == '-' && !seen_minus) {
                        seen_minus = true;
                        target = &off;
                        warned_o = warned_g = warned_c = 0;
                        st->parse++;
                        continue;
                    }
                    if (m == ')') {
                        st->flags = (st->flags | on) & ~off;
                        S_nextchar(st);
                        *flagp = RETRY;
                        return nullptr;
                    }
                    if (m == ':') {
                        st->flags = (st->flags | on) & ~off;
                        st->parse++;
                        kind = ':';
                        goto parse_rest;
                    }
                    st->parse++;
                    S_fail(st, "Sequence (%.*s...) not recognized", int(st->parse - seqstart), seqstart);
                }
                st->parse = parse_start;
                S_fail(st, "Unmatched (");
            }
            }
            goto parse_rest;
        }
    capture:
        parno = st->next_paren++;
        ret = S_reganode(st, OPEN, U32(parno));
        RE_NODE_POS(st, ret, POS_OPEN, I32(parse_start - 1 - st->pattern), I32(st->parse - parse_start + 1));
        if (!SIZE_ONLY(st)) RE_TRACE(re_trace_paren("open", parno, ret - st->prog->program));
        if (!SIZE_ONLY(st)) {
            if (!st->accept_root) st->accept_root = parno;
            if ((st->seen & SEEN_RECURSE) && !st->open_nodes[parno - 1]) st->open_nodes[parno - 1] = ret;
        }
        is_open = true;
        kind = 1;
    }
parse_rest:
    S_skip_ignorable(st);
    {
        I32 flags;
        regnode* br = S_regbranch(st, &flags, true, depth);
        if (!br) return nullptr;
        if (st->parse < st->text_end && *st->parse == '|') {
            if (!SIZE_ONLY(st) && st->jump_extra) S_reginsert(st, BRANCHJ, br);
            else S_reginsert(st, BRANCH, br);
            have_branch = true;
            if (SIZE_ONLY(st)) st->jump_extra += 1;
        } else if (kind == ':') {
            *flagp |= flags & SIMPLE_ITEM;
        }
        if (is_open) S_regtail(st, ret, br);
        else ret = br;
        *flagp |= flags & (STAR_START | MAY_CONSUME | DEFERRED);
        regnode* lastbr = br;
        while (st->parse < st->text_end && *st->parse == '|') {
            if (!SIZE_ONLY(st) && st->jump_extra) {
                regnode* ender = S_reganode(st, LONGJMP, 0);
                S_regtail(st, NEXTOPER(NEXTOPER(lastbr)), ender);
            }
            if (SIZE_ONLY(st)) st->jump_extra += 2;
            S_nextchar(st);
            if (branch_reset) {
                if (st->next_paren > after_freeze) after_freeze = st->next_paren;
                st->next_paren = freeze_paren;
            }
            br = S_regbranch(st, &flags, false, depth);
            if (!br) return nullptr;
            S_regtail(st, lastbr, br);
            lastbr = br;
            *flagp |= flags & (STAR_START | MAY_CONSUME | DEFERRED);
        }
        if (have_branch || kind != ':') {
            regnode* ender;
            switch (kind) {
            case ':': ender = S_reg_node(st, TAIL); break;
            case 1:
                ender = S_reganode(st, CLOSE, U32(parno));
                RE_NODE_POS(st, ender, POS_CLOSE, I32(st->parse - st->pattern), 1);
                if (!SIZE_ONLY(st)) RE_TRACE(re_trace_paren("close", parno, ender - st->prog->program));
                if (!SIZE_ONLY(st) && (st->seen & SEEN_RECURSE)) st->close_nodes[parno - 1] = ender;
                if (!SIZE_ONLY(st) && st->accept_root == parno) st->accept_root = 0;
                break;
            case '<': case ',': case '=': case '!':
                *flagp &= ~MAY_CONSUME;
                ender = S_reg_node(st, SUCCEED);
                break;
            case '>': ender = S_reg_node(st, SUCCEED); break;
            case 0:
                ender = S_reg_node(st, END);
                if (!SIZE_ONLY(st)) st->opend = ender;
                break;
            default: ender = S_reg_node(st, TAIL); break;
            }
            S_regtail(st, lastbr, ender);
            if (have_branch && !SIZE_ONLY(st)) {
                if (depth == 1) st->seen |= SEEN_TOP_BRANCHES;
                for (regnode* b = ret; b; b = Vesk_regnext(b)) {
                    U8 k = VK_regkind[b->type];
                    if (b->type == BRANCH) S_regtail(st, NEXTOPER(b), ender);
                    else if (b->type == BRANCHJ && k == BRANCHJ) S_regtail(st, NEXTOPER(NEXTOPER(b)), ender);
                    if (b == ender) break;
                }
            }
        }
        if (kind == '=' || kind == '!' || kind == '<' || kind == ',' || kind == '>') {
            U8 node = kind == '>' ? SUSPEND : (kind == '=' || kind == '<') ? IFMATCH : UNLESSM;
            S_reginsert(st, node, ret);
            if (!SIZE_ONLY(st)) {
                ret->flags = (kind == '<' || kind == ',') ? 1 : 0;
                /* The link after the wrapper comes from the TAIL below. */
            }
            S_regtail(st, ret, S_reg_node(st, TAIL));
        }
    }
    if (paren) {
        st->flags = oregflags;
        if (st->parse >= st->text_end || *st->parse != ')') {
            st->parse = parse_start;
            S_fail(st, "Unmatched (");
        }
        S_nextchar(st);
        if (branch_reset && st->next_paren < after_freeze) st->next_paren = after_freeze;
    } else {
        if (st->parse < st->text_end) {
            if (*st->parse == ')') { st->parse++; S_fail(st, "Unmatched )"); }
            S_fail_whole(st, "Junk on end of regexp");
        }
    }
    return ret;
}

/* ====================================================================== */
/* Study: lengths, literals, start bytes, anchors                         */
/* ====================================================================== */

/* Size in units of the node at p, including its operand data. */
static int S_node_units(regnode* p) {
    switch (p->type) {
    case EXACT: case EXACTF: case EXACTFL: return 1 + STR_UNITS(p->flags);
    case ANYOF: return 1 + ((p->flags & CLASS_LARGE) ? ANYOF_CLASS_SKIP : ANYOF_SKIP);
    default: return 1 + regarglen[p->type];
    }
}

static I32 S_add_len(I32 a, I32 b) {
    if (a == REG_INFTY_LEN || b == REG_INFTY_LEN) return REG_INFTY_LEN;
    I64 s = I64(a) + b;
    return s >= REG_INFTY_LEN ? REG_INFTY_LEN : I32(s);
}
static I32 S_mul_len(I32 a, I32 n) {
    if (a == REG_INFTY_LEN && n) return REG_INFTY_LEN;
    I64 s = I64(a) * n;
    return s >= REG_INFTY_LEN ? REG_INFTY_LEN : I32(s);
}

/* Bytes a gathered literal may hold. */
constexpr I32 REG_RUN_MAX = 255;

/* The literal facts gathered along the mandatory path. */
struct scan_data {
    bool active;              /* on the top-level mandatory path */
    I32 pos_min, pos_delta;   /* offset range of the current position */
    char run[REG_RUN_MAX + 1]; /* the literal being gathered */
    I32 run_len;
    I32 run_min, run_delta;   /* offset range where the run started */
    char best_fixed[REG_RUN_MAX + 1];
    I32 fixed_len, fixed_off;
    char best_float[REG_RUN_MAX + 1];
    I32 float_len, float_min, float_max;
    /* The run, and each best literal, is followed by an end anchor: it
     * stands at the subject's end or before a newline there. */
    bool run_tail, fixed_tail, float_tail;
    /* \G on the path: at a fixed offset from the match start (gpos_min,
     * the largest when there are several) or at a varying one. */
    bool gpos_fixed, gpos_float;
    I32 gpos_min;
    /* Runs opened so far, which tells a run that goes on through a
     * repeat's operand from one the operand opened. */
    U32 run_gen;
    /* Repeat operands being studied: a \G there is passed at more than
     * one distance, so it says nothing of where the match starts. */
    int in_repeat;
    /* At the pattern's end the open run started it and nothing before
     * the end varied in length. */
    bool whole_run;
#ifdef VESK_RE_TRACING
    /* What the study data trace lines show: the walk's position, depth,
     * flags and the last group closed (-1 none). */
    I32 trace_min, trace_delta;
    int trace_depth;
    U32 trace_flags;
    I32 trace_lcp;
#endif
};

#ifdef VESK_RE_TRACING
/* The study flags the data line shows: literals being gathered, an
 * unbounded delta. */
constexpr U32 STUDY_IS_INF = 0x40;
constexpr U32 STUDY_DO_SUBSTR = 0x400;

/* One study data line: the walk's position, its flags, and the literals
 * found so far (the run, the best one at a fixed and at a varying offset,
 * the one the run would compete with marked). */
static void S_trace_study_data(const char* tag, const scan_data* d) {
    const U32 mask = re_trace_mask();
    if (!(mask & RE_DEBUG_COMPILE_OPTIMISE) || !(mask & RE_DEBUG_EXTRA_OPTIMISE)) return;
    VeskIO* const f = Vesk_VeskIO_stderr();
    VeskIO_printf(f, "%*s%sPos:%ld/%ld Flags: 0x%lX Whilem_c: %ld Lcp: %ld %s", 2 * d->trace_depth, "", tag,
                  long(d->trace_min), long(d->trace_delta), (unsigned long)d->trace_flags, 0L, long(d->trace_lcp),
                  d->trace_delta == REG_INFTY_LEN ? "INF " : "");
    if (d->run_len || d->fixed_len || d->float_len) {
        const bool fixed = d->run_delta == 0;
        VeskIO_printf(f, "Last:'%.*s' %ld:%ld/%ld %sFixed:'%.*s' @ %ld %sFloat: '%.*s' @ %ld/%ld", int(d->run_len),
                      d->run, long(S_add_len(d->run_min, d->run_len)), long(d->run_min),
                      long(S_add_len(d->run_min, d->run_delta)), fixed ? "*" : "", int(d->fixed_len), d->best_fixed,
                      long(d->fixed_off), fixed ? "" : "*", int(d->float_len), d->best_float, long(d->float_min),
                      long(d->float_max));
    }
    VeskIO_printf(f, "\n");
}
#endif

static void S_end_run(scan_data* d) {
    if (!d || !d->active || d->run_len == 0) { if (d) { d->run_len = 0; d->run_tail = false; } return; }
    RE_TRACE(S_trace_study_data("commit:", d));
    if (d->run_delta == 0) {
        if (d->run_len > d->fixed_len) {
            memcpy(d->best_fixed, d->run, size_t(d->run_len));
            d->fixed_len = d->run_len;
            d->fixed_off = d->run_min;
            d->fixed_tail = d->run_tail;
        }
    } else if (d->run_len > d->float_len) {
        memcpy(d->best_float, d->run, size_t(d->run_len));
        d->float_len = d->run_len;
        d->float_min = d->run_min;
        d->float_max = S_add_len(d->run_min, d->run_delta);
        d->float_tail = d->run_tail;
    }
    d->run_len = 0;
    d->run_tail = false;
}

static I32 S_exact_chars(regnode* p, bool utf8) {
    if (!utf8) return p->flags;
    I32 n = 0;
    const U8* s = reinterpret_cast<const U8*>(STRING(p));
    for (int i = 0; i < p->flags; i++) if ((s[i] & 0xC0) != 0x80) n++;
    return n;
}

/* A repeat's operand is studied on the mandatory path when it must run
 * at least once: its literal text is in every match. What the run held
 * when the operand was entered tells afterwards the text the operand
 * added (the tail of every repetition, when the run is still open at the
 * operand's end) from the text before it. */
struct repeat_mark {
    I32 run_len;
    U32 run_gen;
    I32 pos_min, pos_delta;   /* the caller's, restored on leaving */
    I32 at_min, at_delta;     /* offset range of the repeat's start */
};

static repeat_mark S_repeat_enter(scan_data* d, I32 min, I32 del) {
    repeat_mark m{d->run_len, d->run_gen, d->pos_min, d->pos_delta, S_add_len(d->pos_min, min),
                  S_add_len(d->pos_delta, del)};
    d->pos_min = m.at_min;
    d->pos_delta = m.at_delta;
    d->in_repeat++;
    return m;
}

static I32 S_utf8_chars(const char* s, I32 len) {
    I32 n = 0;
    for (I32 i = 0; i < len; i++) if ((U8(s[i]) & 0xC0) != 0x80) n++;
    return n;
}

/* After the operand (minnext characters, deltanext more at most) of a
 * repeat {lo,hi}, lo > 0, taking total and total_delta in all: the run
 * goes on with the copies every match holds. When each repetition is the
 * operand's text alone, the lo repetitions are lo copies of it in one
 * piece; otherwise the run is the text the last mandatory repetition
 * ends with. A repeat that may run more times ends the run there, and the
 * last repetition's text starts a new one that ends where the repeat
 * does. Returns whether a run is open past the repeat. */
static bool S_repeat_leave(RExC_state* st, scan_data* d, const repeat_mark& m, I32 minnext, I32 deltanext,
                           I32 lo, I32 hi, I32 total, I32 total_delta) {
    d->pos_min = m.pos_min;
    d->pos_delta = m.pos_delta;
    d->in_repeat--;
    if (!d->active || d->run_len == 0) return false;
    const bool went_on = d->run_gen == m.run_gen && m.run_len > 0;
    const I32 from = went_on ? m.run_len : 0;
    const I32 piece = d->run_len - from;
    const I32 piece_chars = st->is_utf8 ? S_utf8_chars(d->run + from, piece) : piece;
    char text[REG_RUN_MAX + 1];
    memcpy(text, d->run + from, size_t(piece));
    if (deltanext == 0 && piece_chars == minnext) {
        for (I32 i = 1; i < lo; i++) {
            if (d->run_len + piece > REG_RUN_MAX) {
                /* The copies that fit are still in every match, but
                 * nothing after them follows them directly. */
                S_end_run(d);
                return false;
            }
            memcpy(d->run + d->run_len, text, size_t(piece));
            d->run_len += piece;
        }
    } else if (went_on) {
        /* Text before the operand precedes only the first repetition. */
        S_end_run(d);
        return false;
    } else {
        d->run_min = S_add_len(d->run_min, S_mul_len(minnext, lo - 1));
        d->run_delta = S_add_len(d->run_delta, S_mul_len(deltanext, lo - 1));
    }
    if (lo == hi) return true;
    S_end_run(d);
    const I32 end_min = S_add_len(m.at_min, total);
    if (piece == 0 || end_min == REG_INFTY_LEN) return false;
    memcpy(d->run, text, size_t(piece));
    d->run_len = piece;
    d->run_min = end_min - piece_chars;
    d->run_delta = S_add_len(m.at_delta, total_delta);
    d->run_gen++;
    return true;
}

/* ====================================================================== */
/* Start classes                                                          */
/* ====================================================================== */

/* The synthetic start class: a class node of the small form (head,
 * argument, bitmap, class-bits word) holding every character a match can
 * begin with. It may hold more, never less. CLASS_EOS in a class under
 * construction says that what was studied so far may match the empty
 * string, so that the class does not yet bound the first character. */
static bool S_in_kind_list(const U8* list, U8 kind);

constexpr int STCLASS_UNITS = 1 + ANYOF_SKIP;
struct stclass_node {
    regnode u[STCLASS_UNITS];
    regnode* node() { return u; }
};
static_assert(sizeof(stclass_node) == 44, "a start class is 44 bytes");

/* Study flags that steer the class: narrowing (everything met so far must
 * be consumed before the first character) or widening (what was met may
 * match empty, so the class collects the union). */
constexpr U32 STUDY_DO_STCLASS_AND = 0x800;
constexpr U32 STUDY_DO_STCLASS_OR = 0x1000;
constexpr U32 STUDY_DO_STCLASS = STUDY_DO_STCLASS_AND | STUDY_DO_STCLASS_OR;

static void S_cl_anything(RExC_state* st, regnode* cl) {
    memset(ANYOF_BITMAP(cl), 0xFF, ANYOF_BITMAP_SIZE);
    memset(ANYOF_CLASSBITS(cl), 0, 4);
    cl->flags = CLASS_EOS | CLASS_UNICODE_ALL | ((st->flags & RXf_PMf_LOCALE) ? CLASS_LOCALE : 0);
}

/* A complementary pair of class bits, or every character of the bitmap
 * and beyond. */
static bool S_cl_is_anything(regnode* cl) {
    const U8* bits = ANYOF_CLASSBITS(cl);
    for (int k = 0; k < 16; k++) {
        const int a = 2 * k, b = a + 1;
        if ((bits[a >> 3] & (1u << (a & 7))) && (bits[b >> 3] & (1u << (b & 7)))) return true;
    }
    if (!(cl->flags & CLASS_UNICODE_ALL)) return false;
    for (int i = 0; i < ANYOF_BITMAP_SIZE; i++)
        if (ANYOF_BITMAP(cl)[i] != 0xFF) return false;
    return true;
}

static void S_cl_init(RExC_state* st, regnode* cl) {
    memset(cl, 0, sizeof(stclass_node));
    cl->type = ANYOF;
    S_cl_anything(st, cl);
}

/* The accumulator of alternatives starts the same way. */
static void S_cl_init_zero(RExC_state* st, regnode* cl) { S_cl_init(st, cl); }

/* Narrows cl by the class node with (a node of the program, whose
 * class-bits word is not read, or another start class). */
static void S_cl_and(regnode* cl, regnode* with) {
    const U8 wf = with->flags;
    if (!((cl->flags | wf) & CLASS_POSIXL) && !((cl->flags ^ wf) & CLASS_LOCALE) && !((cl->flags | wf) & CLASS_FOLD)) {
        for (int i = 0; i < ANYOF_BITMAP_SIZE; i++)
            ANYOF_BITMAP(cl)[i] &= (wf & CLASS_INVERT) ? U8(~ANYOF_BITMAP(with)[i]) : ANYOF_BITMAP(with)[i];
    }
    if (!(wf & CLASS_EOS)) cl->flags &= ~CLASS_EOS;
    /* A folding class matches, above 255, the characters that fold to its
     * members as well: it bounds nothing there. */
    const U8 open = CLASS_INVERT | CLASS_FOLD;
    if ((cl->flags & CLASS_UNICODE_ALL) && (wf & CLASS_UNICODE) && !(wf & open)) {
        cl->flags = U8((cl->flags & ~CLASS_UNICODE_ALL) | CLASS_UNICODE);
        ARG(cl) = ARG(with);
    }
    if (!(wf & (CLASS_UNICODE_ALL | open))) cl->flags &= ~CLASS_UNICODE_ALL;
    if (!(wf & (CLASS_UNICODE | CLASS_UNICODE_ALL | open))) cl->flags &= ~CLASS_UNICODE;
}

/* Widens cl by the class node with. */
static void S_cl_or(RExC_state* st, regnode* cl, regnode* with) {
    const U8 wf = with->flags;
    const bool same_locale = !((cl->flags ^ wf) & CLASS_LOCALE);
    if (wf & CLASS_INVERT) {
        if (same_locale && !((cl->flags | wf) & CLASS_FOLD)) {
            for (int i = 0; i < ANYOF_BITMAP_SIZE; i++) ANYOF_BITMAP(cl)[i] |= U8(~ANYOF_BITMAP(with)[i]);
        } else {
            S_cl_anything(st, cl);
        }
    } else if (same_locale && (!(wf & CLASS_FOLD) || (cl->flags & CLASS_FOLD))) {
        for (int i = 0; i < ANYOF_BITMAP_SIZE; i++) ANYOF_BITMAP(cl)[i] |= ANYOF_BITMAP(with)[i];
        if (wf & CLASS_POSIXL) {
            for (int i = 0; i < 4; i++) ANYOF_CLASSBITS(cl)[i] |= ANYOF_CLASSBITS(with)[i];
            cl->flags |= CLASS_POSIXL;
        }
    } else {
        S_cl_anything(st, cl);
    }
    if (wf & CLASS_EOS) cl->flags |= CLASS_EOS;
    if ((cl->flags & CLASS_UNICODE) && (wf & CLASS_UNICODE) && ARG(cl) != ARG(with))
        cl->flags = U8((cl->flags & ~CLASS_UNICODE) | CLASS_UNICODE_ALL);
    if (wf & CLASS_UNICODE_ALL) cl->flags = U8((cl->flags & ~CLASS_UNICODE) | CLASS_UNICODE_ALL);
}

/* The class one walk builds: the class itself, the mode, and the class as
 * it stood when widening began (and_withp, ANDed in when widening ends). */
struct stclass_walk {
    stclass_node cl;
    stclass_node and_with;
    U32 flags;   /* STUDY_DO_STCLASS_AND or _OR; 0 once the first character is bound */
    regnode* node() { return cl.node(); }
    bool building() const { return flags & STUDY_DO_STCLASS; }
    bool widening() const { return flags & STUDY_DO_STCLASS_OR; }
};

static void S_stclass_start(RExC_state* st, stclass_walk* w) {
    S_cl_init(st, w->node());
    w->flags = STUDY_DO_STCLASS_AND;
}

/* What was met so far may match empty: keep the class as it stands for
 * the end and go on collecting the union, starting from from. */
static void S_stclass_widen(stclass_walk* w, regnode* from) {
    memcpy(&w->and_with, &w->cl, sizeof w->cl);
    memcpy(&w->cl, from, sizeof w->cl);
    w->node()->flags |= CLASS_EOS;
    w->flags = STUDY_DO_STCLASS_OR;
}

/* The first character is bound (or cannot be known): stop building,
 * ANDing the class of before the widening in unless told otherwise. */
static void S_stclass_end(stclass_walk* w, bool and_with = true) {
    if (w->widening() && and_with) S_cl_and(w->node(), w->and_with.node());
    w->flags = 0;
}

/* An item whose first character is unknown: in widening mode anything may
 * come first. */
static void S_stclass_unknown(RExC_state* st, stclass_walk* w) {
    if (w->widening()) S_cl_anything(st, w->node());
    S_stclass_end(w, false);
}

/* A sub-walk's class (a repeat's operand: may_be_empty when it can be
 * skipped or match nothing; an alternation's accumulator: when its
 * shortest alternative is empty) joins this walk's. */
static void S_stclass_join(RExC_state* st, stclass_walk* w, regnode* sub, bool may_be_empty) {
    if (may_be_empty) {
        if (w->widening()) S_cl_or(st, w->node(), sub);
        else S_stclass_widen(w, sub);
        return;
    }
    if (w->widening()) S_cl_or(st, w->node(), sub);
    else S_cl_and(w->node(), sub);
    S_stclass_end(w);
}

/* The bytes below 256 that a character type may match. Above ASCII a
 * UTF-8 subject has word and space characters that a byte subject lacks:
 * those bytes are counted both in and out of the type, so that the class
 * admits them whichever way the subject is read. */
static bool S_stclass_type_has(U8 base, unsigned c) {
    const bool latin1 = c >= 0x80;
    switch (base) {
    case ALNUM: return latin1 || S_named_class_has(0, c);
    case NALNUM: return latin1 || !S_named_class_has(0, c);
    case SPACE: return latin1 || S_named_class_has(2, c);
    case NSPACE: return latin1 || !S_named_class_has(2, c);
    case DIGIT: return c >= '0' && c <= '9';
    case NDIGIT: return !(c >= '0' && c <= '9');
    case VERTWS: case LNBREAK: return S_named_class_has(33, c);
    case NVERTWS: return !S_named_class_has(33, c);
    case HORIZWS: return S_named_class_has(35, c);
    case NHORIZWS: return !S_named_class_has(35, c);
    default: return true;
    }
}

/* The class bit of a character type under the locale pragma, or -1. */
static int S_stclass_type_bit(U8 base) {
    switch (base) {
    case ALNUM: return 0;
    case NALNUM: return 1;
    case SPACE: return 2;
    case NSPACE: return 3;
    case DIGIT: return 4;
    case NDIGIT: return 5;
    default: return -1;
    }
}

/* The first character of a literal node. */
static U32 S_exact_first(RExC_state* st, regnode* p) {
    const U8* s = reinterpret_cast<const U8*>(STRING(p));
    if (!st->is_utf8 || s[0] < 0x80) return s[0];
    int l;
    return S_utf8_decode(s, s + STR_LEN(p), &l);
}

/* A case-folded literal starting with c may be matched by characters
 * beyond c and its ASCII twin: the Latin-1 bytes (whose folds, such as
 * sharp s to "ss" and micro to mu, lead elsewhere) and everything above
 * 255 (the Kelvin sign for k). The class keeps them. */
static void S_stclass_fold_extras(regnode* cl) {
    memset(ANYOF_BITMAP(cl) + 16, 0xFF, 16);
}

/* A node that consumes one character (or starts a literal): how it
 * narrows or widens the class. Ends class building. */
static void S_stclass_node(RExC_state* st, stclass_walk* w, regnode* n) {
    regnode* const cl = w->node();
    U8* const bm = ANYOF_BITMAP(cl);
    U8* const cb = ANYOF_CLASSBITS(cl);
    const U8 k = n->type;
    const bool narrow = !w->widening();
    switch (k) {
    case EXACT: {
        const U32 c = S_exact_first(st, n);
        if (narrow) {
            const bool ok = c < 256 && ((cl->flags & (CLASS_POSIXL | CLASS_LOCALE)) || ANYOF_TEST(cl, c) ||
                                        ((cl->flags & CLASS_FOLD) && ANYOF_TEST(cl, VK_fold_ascii[c])));
            memset(bm, 0, ANYOF_BITMAP_SIZE);
            memset(cb, 0, 4);
            if (ok) ANYOF_SET(cl, c);
            cl->flags &= ~CLASS_EOS;
            if (c < 256) cl->flags &= ~CLASS_UNICODE_ALL;
        } else {
            if (c < 256) ANYOF_SET(cl, c);
            else cl->flags |= CLASS_UNICODE_ALL;
            cl->flags &= ~CLASS_EOS;
        }
        break;
    }
    case EXACTF: case EXACTFL: {
        const U32 c = S_exact_first(st, n);
        if (narrow) {
            const bool ok = c < 256 && ((cl->flags & (CLASS_POSIXL | CLASS_LOCALE)) || ANYOF_TEST(cl, c) ||
                                        ANYOF_TEST(cl, VK_fold_ascii[c]));
            memset(bm, 0, ANYOF_BITMAP_SIZE);
            memset(cb, 0, 4);
            if (ok) {
                ANYOF_SET(cl, c);
                cl->flags = U8((cl->flags & ~CLASS_EOS) | CLASS_FOLD | (k == EXACTFL ? CLASS_LOCALE : 0));
            }
            /* Characters above 255 stay members, and so do the Latin-1
             * bytes: a fold of theirs may start the literal. */
            S_stclass_fold_extras(cl);
        } else if (cl->flags & CLASS_FOLD) {
            if (c < 256) ANYOF_SET(cl, c);
            S_stclass_fold_extras(cl);
            cl->flags = U8((cl->flags & ~CLASS_EOS) | CLASS_UNICODE_ALL);
        }
        break;
    }
    case FOLDCHAR:
        S_stclass_end(w, false);
        return;
    case REG_ANY:
        cl->flags &= ~CLASS_EOS;
        if (narrow) {
            ANYOF_BITMAP(cl)['\n' >> 3] &= U8(~(1u << ('\n' & 7)));
        } else {
            const bool keep = ANYOF_TEST(cl, '\n') || (cl->flags & CLASS_POSIXL);
            S_cl_anything(st, cl);
            if (!keep) ANYOF_BITMAP(cl)['\n' >> 3] &= U8(~(1u << ('\n' & 7)));
        }
        break;
    case SANY: case CANY:
        cl->flags &= ~CLASS_EOS;
        if (!narrow) S_cl_anything(st, cl);
        break;
    case ANYOF:
        cl->flags &= ~CLASS_EOS;
        if (narrow) S_cl_and(cl, n);
        else S_cl_or(st, cl, n);
        break;
    default: {
        /* The character types, by group. */
        const U8 base = k == LNBREAK ? U8(LNBREAK) : VK_regkind[k];
        const int bit = S_stclass_type_bit(base);
        const bool locale = cl->flags & CLASS_LOCALE;
        cl->flags &= ~CLASS_EOS;
        if (narrow) {
            /* Under the locale pragma only the digits are known at compile
             * time. */
            if (locale && bit >= 0 && base != DIGIT && base != NDIGIT) break;
            if (bit >= 0) {
                const int other = bit ^ 1;
                cb[other >> 3] &= U8(~(1u << (other & 7)));
            }
            for (unsigned c = 0; c < 256; c++)
                if (!S_stclass_type_has(base, c)) bm[c >> 3] &= U8(~(1u << (c & 7)));
        } else if (locale && bit >= 0) {
            cb[bit >> 3] |= U8(1u << (bit & 7));
            cl->flags |= CLASS_POSIXL;
        } else {
            for (unsigned c = 0; c < 256; c++)
                if (S_stclass_type_has(base, c)) ANYOF_SET(cl, c);
        }
        break;
    }
    }
    S_stclass_end(w);
}

/* Minimum length of the stretch from scan up to (not including) last,
 * with the extra length it may take in *delta. With sc, the walk also
 * builds the start class of the stretch. */
static I32 S_study(RExC_state* st, regnode* scan, regnode* last, I32* delta, scan_data* d, int depth,
                   stclass_walk* sc = nullptr) {
    I32 min = 0, del = 0;
    while (scan && scan != last) {
        regnode* next = Vesk_regnext(scan);
#ifdef VESK_RE_TRACING
        if (d) {
            d->trace_min = S_add_len(d->pos_min, min);
            d->trace_delta = S_add_len(d->pos_delta, del);
            d->trace_depth = depth;
            d->trace_flags = (d->active ? STUDY_DO_SUBSTR : 0) | (sc ? sc->flags : 0) |
                             (d->trace_delta == REG_INFTY_LEN ? STUDY_IS_INF : 0);
            S_trace_study_data("Peep:", d);
        }
#endif
        RE_TRACE(re_trace_peep(st->prog, scan, depth));
        U8 k = scan->type;
        I32 m = 0, dl = 0;
        bool literal_ok = false;
        const bool cls = sc && sc->building();
        stclass_node trie_acc;
        bool trie_join = false;
        switch (k) {
        case END: case SUCCEED:
            /* The pattern's end: whether one run of text, from the start
             * at a fixed place, is all a match is. */
            if (k == END && depth == 0 && d && d->active)
                d->whole_run = d->run_len > 0 && d->run_min == 0 && d->run_delta == 0 &&
                               S_add_len(d->pos_delta, del) == 0;
            next = nullptr;
            break;
        case EXACT:
            m = S_exact_chars(scan, st->is_utf8);
            if (d && d->active) {
                /* A run is text that every match holds in one piece: one
                 * that cannot take the whole node ends here. */
                if (d->run_len + scan->flags > REG_RUN_MAX) S_end_run(d);
                if (d->run_len == 0) {
                    d->run_min = S_add_len(d->pos_min, min);
                    d->run_delta = S_add_len(d->pos_delta, del);
                    d->run_gen++;
                }
                memcpy(d->run + d->run_len, STRING(scan), scan->flags);
                d->run_len += scan->flags;
                /* Text after an end anchor: the run no longer ends there. */
                d->run_tail = false;
                literal_ok = true;
            }
            if (cls && scan->flags) S_stclass_node(st, sc, scan);
            break;
        case EXACTF: case EXACTFL:
            m = S_exact_chars(scan, st->is_utf8);
            if (cls && scan->flags) S_stclass_node(st, sc, scan);
            if (st->is_utf8 && !st->study_stored_lengths) {
                /* Stored folds may be longer than the characters they
                 * match (one character folds to at most three). */
                I32 chars = m;
                m = (chars + 2) / 3;
                dl = chars - m;
            }
            break;
        case FOLDCHAR: m = 1; dl = 1; if (cls) S_stclass_node(st, sc, scan); break;
        case TRIE: case TRIEC: {
            auto* t = static_cast<reg_trie_data*>(st->data->slots[ARG(scan)]);
            /* Its words' first characters are not gathered: the
             * alternatives' accumulator, which admits anything, stands
             * for them, together with the classes of what each word's
             * alternative goes on with. */
            trie_join = cls;
            if (cls) S_cl_init_zero(st, trie_acc.node());
            if (!t->jump && st->is_utf8 && scan->flags == EXACTF && !st->study_stored_lengths) {
                /* Words of full folds: one subject character may fold to
                 * as many as three of theirs. */
                m = I32((t->minlen + 2) / 3);
                dl = I32(t->maxlen) - m;
                break;
            }
            if (!t->jump) {
                m = I32(t->minlen);
                dl = I32(t->maxlen - t->minlen);
                break;
            }
            /* Each word with what its alternative goes on with. */
            I32 bmin = REG_INFTY_LEN, bmax = 0;
            for (U32 w = 1; w <= t->wordcount; w++) {
                I32 mm = 0, dd = 0;
                stclass_walk sub;
                if (cls) S_stclass_start(st, &sub);
                if (t->jump[w]) mm = S_study(st, scan + t->jump[w], next, &dd, nullptr, depth + 1, cls ? &sub : nullptr);
                if (cls) S_cl_or(st, trie_acc.node(), sub.node());
                I32 wl = I32(t->wordlen[w - 1]);
                I32 wmin = st->is_utf8 && scan->flags == EXACTF && !st->study_stored_lengths ? (wl + 2) / 3 : wl;
                I32 lo = S_add_len(wmin, mm);
                dd = S_add_len(dd, wl - wmin);
                I32 hi = S_add_len(lo, dd);
                if (lo < bmin) bmin = lo;
                if (hi > bmax) bmax = hi;
            }
            m = bmin;
            dl = bmax == REG_INFTY_LEN ? REG_INFTY_LEN : bmax - bmin;
            break;
        }
        case LNBREAK: m = 1; dl = 1; if (cls) S_stclass_node(st, sc, scan); break;
        case CLUMP: m = 1; dl = REG_INFTY_LEN; if (cls) S_stclass_unknown(st, sc); break;
        case REG_ANY: case SANY: case CANY: case ANYOF: case ALNUM: case ALNUML: case NALNUM: case NALNUML:
        case SPACE: case SPACEL: case NSPACE: case NSPACEL: case DIGIT: case DIGITL: case NDIGIT: case NDIGITL:
        case VERTWS: case NVERTWS: case HORIZWS: case NHORIZWS:
            m = 1;
            if (cls) S_stclass_node(st, sc, scan);
            break;
        case OPEN: case CLOSE:
#ifdef VESK_RE_TRACING
            if (k == CLOSE && d) d->trace_lcp = I32(ARG(scan));
#endif
            literal_ok = true;
            break;
        case BRANCH: case BRANCHJ: {
            if (next && next->type == k) {
                /* The last alternative links to the group's end node,
                 * where every alternative's body arrives. */
                regnode* ender = scan;
                while (ender && ender->type == k) ender = Vesk_regnext(ender);
                I32 bmin = REG_INFTY_LEN, bmax = 0;
                stclass_node acc;
                if (cls) S_cl_init_zero(st, acc.node());
                for (regnode* b = scan; b && b->type == k; b = Vesk_regnext(b)) {
                    I32 dd;
                    regnode* body = k == BRANCH ? NEXTOPER(b) : NEXTOPER(NEXTOPER(b));
                    stclass_walk sub;
                    if (cls) S_stclass_start(st, &sub);
                    I32 mm = S_study(st, body, ender, &dd, nullptr, depth + 1, cls ? &sub : nullptr);
                    if (cls) S_cl_or(st, acc.node(), sub.node());
                    if (mm < bmin) bmin = mm;
                    I32 mx = S_add_len(mm, dd);
                    if (mx > bmax) bmax = mx;
                }
                m = bmin;
                dl = bmax == REG_INFTY_LEN ? REG_INFTY_LEN : bmax - bmin;
                if (cls) S_stclass_join(st, sc, acc.node(), bmin == 0);
                next = ender;
                break;
            }
            scan = k == BRANCH ? NEXTOPER(scan) : NEXTOPER(NEXTOPER(scan));
            continue;
        }
        case STAR: case PLUS: case CURLY: {
            regnode* item = NODE_OPERAND(scan);
            I32 lo = k == STAR ? 0 : k == PLUS ? 1 : ARG1(scan);
            I32 hi = k == CURLY ? ARG2(scan) : REG_INFTY;
            I32 id;
            const bool lit = d && d->active && lo > 0 && item->type == EXACT && S_exact_chars(item, st->is_utf8) == 1;
            repeat_mark mark;
            if (lit) mark = S_repeat_enter(d, min, del);
            I32 im = S_study(st, item, nullptr, &id, lit ? d : nullptr, depth + 1);
            if (im > 1 || im == 0) im = 1;   /* simple items are one character */
            if (cls) {
                /* The item alone, which is one node. */
                stclass_walk sub;
                S_stclass_start(st, &sub);
                if (S_in_kind_list(VK_simple, item->type) || item->type == LNBREAK ||
                    ((VK_regkind[item->type] == EXACT) && item->flags)) S_stclass_node(st, &sub, item);
                S_stclass_join(st, sc, sub.node(), lo == 0 || sub.building());
            }
            m = S_mul_len(im, lo);
            dl = hi == REG_INFTY ? REG_INFTY_LEN : S_mul_len(im, hi - lo);
            if (id) dl = REG_INFTY_LEN;
            if (lit) literal_ok = S_repeat_leave(st, d, mark, im, id, lo, hi, m, dl);
            break;
        }
        case CURLYN: {
            /* One character per repetition. */
            if (cls) S_stclass_unknown(st, sc);
            I32 lo = ARG1(scan), hi = ARG2(scan);
            m = lo;
            dl = hi == REG_INFTY ? REG_INFTY_LEN : hi - lo;
            break;
        }
        case CURLYM: {
            /* A fixed-length item that ends at its SUCCEED. */
            if (cls) S_stclass_unknown(st, sc);
            I32 bd;
            I32 bm = S_study(st, NODE_OPERAND(scan), nullptr, &bd, nullptr, depth + 1);
            I32 lo = ARG1(scan), hi = ARG2(scan);
            m = S_mul_len(bm, lo);
            dl = hi == REG_INFTY ? REG_INFTY_LEN : S_mul_len(bm, hi - lo);
            break;
        }
        case CURLYX: {
            regnode* body = NODE_OPERAND(scan);
            regnode* whilem = next ? next - 1 : nullptr;
            I32 bd;
            stclass_walk sub;
            if (cls) S_stclass_start(st, &sub);
            I32 lo = ARG1(scan), hi = ARG2(scan);
            const bool lit = d && d->active && lo > 0;
            repeat_mark mark;
            if (lit) mark = S_repeat_enter(d, min, del);
            I32 bm = S_study(st, body, whilem, &bd, lit ? d : nullptr, depth + 1, cls ? &sub : nullptr);
            if (cls) S_stclass_join(st, sc, sub.node(), lo == 0 || bm == 0);
            m = S_mul_len(bm, lo);
            if (hi == REG_INFTY) dl = (bm || bd) ? REG_INFTY_LEN : 0;
            else dl = S_add_len(S_mul_len(bd, hi), S_mul_len(bm, hi - lo));
            if (lit) literal_ok = S_repeat_leave(st, d, mark, bm, bd, lo, hi, m, dl);
            break;
        }
        case MINMOD: case NOTHING: case TAIL: case LONGJMP: case OPTIMIZED:
            literal_ok = true;
            break;
        case IFMATCH: case UNLESSM: {
            I32 bd;
            /* A lookahead narrows the class by what its body starts
             * with, when the body must consume a character; the class
             * may still match empty afterwards. Lookbehind and negative
             * lookahead leave it alone. */
            const bool ahead = cls && k == IFMATCH && scan->flags == 0;
            stclass_walk sub;
            if (ahead) S_stclass_start(st, &sub);
            I32 bm = S_study(st, NEXTOPER(NEXTOPER(scan)), nullptr, &bd, nullptr, depth + 1, ahead ? &sub : nullptr);
            (void)bm;
            if (ahead && sc->widening()) {
                S_cl_init(st, sc->node());
            } else if (ahead && !(sub.node()->flags & CLASS_EOS)) {
                const bool eos = sc->node()->flags & CLASS_EOS;
                S_cl_and(sc->node(), sub.node());
                if (eos) sc->node()->flags |= CLASS_EOS;
            }
            break;
        }
        case SUSPEND: {
            if (cls) S_stclass_unknown(st, sc);
            I32 bd;
            m = S_study(st, NEXTOPER(NEXTOPER(scan)), nullptr, &bd, nullptr, depth + 1);
            dl = bd;
            break;
        }
        case REF: case REFF: case REFFL: case NREF: case NREFF: case NREFFL:
        case GOSUB: case GOSTART:
            dl = REG_INFTY_LEN;
            if (cls) S_stclass_unknown(st, sc);
            break;
        case EVAL:
            /* A code block takes nothing of the subject. */
            literal_ok = true;
            break;
        case LOGICAL:
            if (scan->flags == 2) {
                /* The pattern the code block returns: any length. */
                dl = REG_INFTY_LEN;
                if (cls) S_stclass_unknown(st, sc);
                break;
            }
            [[fallthrough]];
        case GROUPP: case NGROUPP: case INSUBP: case DEFINEP: {
            /* A conditional: its branches meet at a TAIL; treat the whole
             * construct as unknown width and continue after it. */
            if (cls) S_stclass_unknown(st, sc);
            regnode* t = scan;
            while (t && t->type != IFTHEN) t = Vesk_regnext(t);
            if (t) {
                regnode* tail = t;
                while (tail && tail->type == IFTHEN) tail = tail + ARG(tail);
                /* tail is now the construct's TAIL (or the second IFTHEN's
                 * body end through its link). */
                regnode* e = tail;
                while (e && e->type != TAIL) e = Vesk_regnext(e);
                next = e ? Vesk_regnext(e) : nullptr;
                if (!e) { dl = REG_INFTY_LEN; next = nullptr; }
            }
            dl = REG_INFTY_LEN;
            break;
        }
        case ACCEPT:
            next = nullptr;
            break;
        case GPOS:
            if (d && d->active && !d->in_repeat) {
                if (S_add_len(d->pos_delta, del) == 0) {
                    d->gpos_fixed = true;
                    d->gpos_min = std::max(d->gpos_min, S_add_len(d->pos_min, min));
                } else {
                    d->gpos_float = true;
                }
            }
            break;
        case EOS: case EOL: case SEOL: case MEOL:
            /* A line end inside the subject ends a /m pattern's line only;
             * a multi-line anchor in a pattern that is not /m as a whole
             * says nothing the search could use. */
            /* Zero-width: the run goes on through an anchor the search
             * can check; one it cannot ends the run. */
            if (d && d->active && d->run_len && (k != MEOL || (RX_BODY(st->rx)->extflags & RXf_PMf_MULTILINE))) {
                d->run_tail = true;
                literal_ok = true;
            }
            break;
        default:
            break;
        }
        if (trie_join) S_stclass_join(st, sc, trie_acc.node(), m == 0);
        if (!literal_ok) S_end_run(d);
        min = S_add_len(min, m);
        del = S_add_len(del, dl);
        scan = next;
    }
#ifdef VESK_RE_TRACING
    if (d) {
        d->trace_min = S_add_len(d->pos_min, min);
        d->trace_delta = S_add_len(d->pos_delta, del);
        d->trace_depth = depth;
        S_trace_study_data("pre-fin:", d);
    }
#endif
    if (sc) S_stclass_end(sc);
    *delta = del;
    RE_TRACE(d ? S_trace_study_data("post-fin:", d) : void());
    return min;
}

/* Bytes a match may start with; false when any byte may (or the match may
 * be empty). Walks from scan; *transparent tells whether the stretch can
 * match the empty string so that the caller must look further. */
static bool S_first_set(RExC_state* st, regnode* scan, U8* set, bool* transparent, int depth) {
    *transparent = false;
    while (scan) {
        regnode* next = Vesk_regnext(scan);
        switch (scan->type) {
        case END:
            return false;   /* can match empty */
        case SUCCEED:
            *transparent = true;
            return true;
        case EXACT:
            if (scan->flags == 0) break;
            set[U8(STRING(scan)[0]) >> 3] |= U8(1u << (U8(STRING(scan)[0]) & 7));
            return true;
        case EXACTF: {
            if (scan->flags == 0) break;
            U8 c = U8(STRING(scan)[0]);
            set[c >> 3] |= U8(1u << (c & 7));
            U8 f = VK_fold_ascii[c];
            set[f >> 3] |= U8(1u << (f & 7));
            return true;
        }
        case TRIE: case TRIEC: {
            /* Every word needs a character: its first bytes are the set.
             * An empty word may let anything follow. */
            auto* t = static_cast<reg_trie_data*>(st->data->slots[ARG(scan)]);
            const U8* bits = scan->type == TRIEC ? TRIEC_BITMAP(scan) : t->bitmap;
            if (!bits || t->minlen == 0) return false;
            for (int i = 0; i < ANYOF_BITMAP_SIZE; i++) set[i] |= bits[i];
            return true;
        }
        case ANYOF:
            if (scan->flags & (CLASS_LOCALE | CLASS_POSIXL | CLASS_UNICODE)) return false;
            for (unsigned c = 0; c < 256; c++)
                if (S_reg_class_match(nullptr, scan, c)) set[c >> 3] |= U8(1u << (c & 7));
            return true;
        case REG_ANY:
            for (unsigned c = 0; c < 256; c++) if (c != '\n') set[c >> 3] |= U8(1u << (c & 7));
            return true;
        case ALNUM: case NALNUM: case SPACE: case NSPACE: case DIGIT: case NDIGIT:
        case VERTWS: case NVERTWS: case HORIZWS: case NHORIZWS: case LNBREAK: {
            int cls = scan->type == ALNUM ? 0 : scan->type == NALNUM ? 1 : scan->type == SPACE ? 2 : scan->type == NSPACE ? 3
                    : scan->type == DIGIT ? 4 : scan->type == NDIGIT ? 5 : scan->type == VERTWS || scan->type == LNBREAK ? 33
                    : scan->type == NVERTWS ? 34 : scan->type == HORIZWS ? 35 : 36;
            for (unsigned c = 0; c < 256; c++) if (S_named_class_has(cls, c)) set[c >> 3] |= U8(1u << (c & 7));
            return true;
        }
        case OPEN: case CLOSE: case NOTHING: case TAIL: case LONGJMP: case MINMOD: case OPTIMIZED:
        case BOL: case MBOL: case SBOL: case EOL: case MEOL: case SEOL: case EOS: case BOUND: case NBOUND:
        case BOUNDL: case NBOUNDL: case GPOS: case KEEPS: case IFMATCH: case UNLESSM:
        case PRUNE: case SKIP: case COMMIT: case MARKPOINT: case CUTGROUP:
            break;
        case BRANCH: case BRANCHJ: {
            if (!next || next->type != scan->type) { scan = scan->type == BRANCH ? NEXTOPER(scan) : NEXTOPER(NEXTOPER(scan)); continue; }
            bool any_transparent = false;
            for (regnode* b = scan; b && b->type == scan->type; b = Vesk_regnext(b)) {
                bool t;
                regnode* body = b->type == BRANCH ? NEXTOPER(b) : NEXTOPER(NEXTOPER(b));
                if (!S_first_set(st, body, set, &t, depth + 1)) return false;
                if (t) any_transparent = true;
            }
            /* Each alternative's walk already ran on into what follows the
             * group, so nothing more to add here. */
            *transparent = any_transparent;
            return true;
        }
        case STAR: case CURLY: case PLUS: {
            bool t;
            regnode* item = NODE_OPERAND(scan);
            I32 lo = scan->type == STAR ? 0 : scan->type == PLUS ? 1 : ARG1(scan);
            U8 sub[ANYOF_BITMAP_SIZE] = {0};
            /* The item alone: stop the walk at its end. */
            switch (item->type) {
            case EXACT: case EXACTF: case ANYOF: case REG_ANY: case ALNUM: case NALNUM: case SPACE: case NSPACE:
            case DIGIT: case NDIGIT: case VERTWS: case NVERTWS: case HORIZWS: case NHORIZWS: {
                /* Single-node items: their set without following links. */
                regnode copy[ANYOF_CLASS_SKIP + 1];
                int units = S_node_units(item);
                if (units > ANYOF_CLASS_SKIP + 1) return false;
                memcpy(copy, item, sizeof(regnode) * size_t(units));
                copy[0].next_off = 0;
                if (!S_first_set(st, copy, sub, &t, depth + 1)) return false;
                break;
            }
            default:
                return false;
            }
            for (int i = 0; i < ANYOF_BITMAP_SIZE; i++) set[i] |= sub[i];
            if (lo > 0) return true;
            break;
        }
        case CURLYX: {
            bool t;
            regnode* body = NODE_OPERAND(scan);
            if (!S_first_set(st, body, set, &t, depth + 1)) return false;
            if (ARG1(scan) > 0 && !t) return true;
            break;
        }
        case SUSPEND: {
            bool t;
            if (!S_first_set(st, NEXTOPER(NEXTOPER(scan)), set, &t, depth + 1)) return false;
            if (!t) return true;
            break;
        }
        case WHILEM:
            /* The end of a loop body: what follows the loop may come next. */
            *transparent = true;
            return true;
        default:
            return false;
        }
        scan = next;
    }
    return false;
}


/* ====================================================================== */
/* Tries                                                                  */
/* ====================================================================== */

/* The key of a wide character in a trie's map: its code point as the 8
 * bytes of a 64-bit integer. */
static constexpr I32 TRIE_WIDE_KEY_LEN = 8;

U32 S_trie_wide_column(HV* widemap, U32 cp) {
    U64 key = cp;
    SV** v = hv_fetch(widemap, reinterpret_cast<const char*>(&key), TRIE_WIDE_KEY_LEN, 0);
    return v ? U32(SvIV(*v)) : 0;
}

static void S_free_trie(reg_trie_data* t) {
    S_re_free(t->charmap); S_re_free(t->states); S_re_free(t->trans); S_re_free(t->bitmap);
    S_re_free(t->wordlen); S_re_free(t->jump); S_re_free(t->nextword);
    S_re_free(t);
}

/* Build the trie of the words (the bytes of literal nodes: UTF-8 when the
 * pattern is UTF-8, folded by their twins under fold). Null when a count
 * would not fit. *widemap receives the map of characters above 255 (null
 * when there is none); it belongs to the caller.
 *
 * The states are made by walking the words with a list of transitions per
 * state, then packed: a state with one transition takes the first hole of
 * the packed array, a state with several takes the span of its lowest to
 * its highest column at the end. */
static reg_trie_data* S_build_trie(RExC_state* st, const std::vector<std::pair<const U8*, int>>& words, bool fold,
                                   HV** widemap) {
    *widemap = nullptr;
    if (words.size() >= TRIE_MAX_COUNT) return nullptr;
    const bool utf8 = st->is_utf8;
    const U8* folder = fold ? VK_fold_ascii : nullptr;
    auto* t = static_cast<reg_trie_data*>(S_re_calloc(1, sizeof(reg_trie_data)));
    t->refcount = 1;
    t->startstate = 1;
    t->wordcount = U32(words.size());
    t->charmap = static_cast<U16*>(S_re_calloc(256, sizeof(U16)));
    if (!(utf8 && fold)) t->bitmap = static_cast<U8*>(S_re_calloc(ANYOF_BITMAP_SIZE, 1));
    t->wordlen = static_cast<U32*>(S_re_calloc(words.size(), sizeof(U32)));
    auto set_bit = [&](unsigned b) { t->bitmap[b >> 3] |= U8(1u << (b & 7)); };
    auto fail = [&]() -> reg_trie_data* {
        S_free_trie(t);
        if (*widemap) { SvREFCNT_dec(reinterpret_cast<SV*>(*widemap)); *widemap = nullptr; }
        return nullptr;
    };

    /* The words as characters; columns in order of first appearance. */
    std::vector<std::vector<U32>> chars(words.size());
    U32 columns = 0;
    for (size_t w = 0; w < words.size(); w++) {
        const U8* p = words[w].first;
        const U8* e = p + words[w].second;
        bool first_low = true;
        if (t->bitmap && p < e) set_bit(*p);
        while (p < e) {
            int len = 1;
            U32 u = utf8 ? S_utf8_decode(p, e, &len) : *p;
            p += len;
            chars[w].push_back(u);
            if (u < 256) {
                if (!t->charmap[u]) {
                    if (columns >= TRIE_MAX_COUNT) return fail();
                    t->charmap[u] = U16(++columns);
                    if (folder) t->charmap[folder[u]] = t->charmap[u];
                }
                if (t->bitmap && first_low) {
                    first_low = false;
                    set_bit(u);
                    if (folder) set_bit(folder[u]);
                    /* A byte pattern's Latin-1 characters start with these
                     * bytes in a UTF-8 subject. */
                    if (!utf8 && u >= 128) set_bit(u < 192 ? 0xC2 : 0xC3);
                }
            } else {
                if (!*widemap) {
                    /* Binary keys private to the trie: nothing to share
                     * through the string table. */
                    *widemap = Vesk_newHV();
                    SvFLAGS(*widemap) &= ~SVf_SHAREKEYS;
                }
                U64 key = u;
                SV** v = hv_fetch(*widemap, reinterpret_cast<const char*>(&key), TRIE_WIDE_KEY_LEN, 1);
                if (!v) S_re_die("error creating/fetching widecharmap entry for 0x%lX", (unsigned long)u);
                if (!SvTRUE(*v)) {
                    if (columns >= TRIE_MAX_COUNT) return fail();
                    Vesk_sv_setiv(*v, IV(++columns));
                }
            }
        }
        U64 n = chars[w].size();
        t->wordlen[w] = U32(n);
        if (w == 0) t->minlen = t->maxlen = n;
        else if (n < t->minlen) t->minlen = n;
        else if (n > t->maxlen) t->maxlen = n;
    }
    t->uniquecharcount = U16(columns);
    RE_TRACE(re_trace_trie_head(t, *widemap != nullptr));

    /* The states, each with its transitions (column - 1, target). */
    std::vector<std::vector<std::pair<U32, U32>>> lists(2);
    std::vector<U16> wordnum(2, 0);
    U32 next_alloc = 2;
    for (size_t w = 0; w < words.size(); w++) {
        U32 state = 1;
        for (U32 u : chars[w]) {
            U32 col = S_trie_column(t, *widemap, u);
            if (!col) S_re_die("panic! In trie construction, no char mapping for %ld", long(u));
            U32 to = 0;
            for (auto& tr : lists[state]) if (tr.first == col - 1) { to = tr.second; break; }
            if (!to) {
                if (next_alloc >= TRIE_MAX_COUNT) return fail();   /* would overflow 16 bits */
                to = next_alloc++;
                lists[state].push_back({col - 1, to});
                lists.emplace_back();
                wordnum.push_back(0);
            }
            state = to;
        }
        U16 wn = U16(w + 1);
        if (wordnum[state]) {
            /* The same text again: chain it after the earlier words. */
            if (!t->nextword) t->nextword = static_cast<U16*>(S_re_calloc(words.size() + 1, sizeof(U16)));
            U16 last = wordnum[state];
            while (t->nextword[last]) last = t->nextword[last];
            t->nextword[last] = wn;
        } else {
            wordnum[state] = wn;
        }
    }
    t->statecount = next_alloc;
    t->states = static_cast<reg_trie_state*>(S_re_calloc(next_alloc, sizeof(reg_trie_state)));
#ifdef VESK_RE_TRACING
    {
        std::vector<U32> column_char(columns + 1, 0);
        for (size_t w = 0; w < words.size(); w++)
            for (U32 u : chars[w]) {
                const U32 c = S_trie_column(t, *widemap, u);
                if (!column_char[c]) column_char[c] = u;
            }
        re_trace_trie_lists(t, *widemap != nullptr, lists, wordnum, column_char);
    }
#endif

    /* Pack the transitions. */
    const U32 U = columns;
    U32 transcount = 1, tp = 0, zp = 0;
    for (U32 s1 = 1; s1 < next_alloc; s1++) transcount += U32(lists[s1].size());
    t->trans = static_cast<reg_trie_trans*>(S_re_calloc(transcount, sizeof(reg_trie_trans)));
    for (U32 s1 = 1; s1 < next_alloc; s1++) {
        t->states[s1].wordnum = wordnum[s1];
        if (lists[s1].empty()) continue;
        U32 minid = lists[s1][0].first, maxid = minid;
        for (auto& tr : lists[s1]) { minid = tr.first < minid ? tr.first : minid; maxid = tr.first > maxid ? tr.first : maxid; }
        if (tp + maxid - minid + 1 > transcount) {
            U32 grown = transcount * 2;
            while (tp + maxid - minid + 1 > grown) grown *= 2;
            t->trans = static_cast<reg_trie_trans*>(S_re_realloc(t->trans, sizeof(reg_trie_trans) * grown));
            memset(t->trans + transcount, 0, sizeof(reg_trie_trans) * (grown - transcount));
            transcount = grown;
        }
        U32 base = U + tp - minid;
        if (maxid == minid) {
            U32 hole = zp;
            while (hole < tp && t->trans[hole].next) hole++;
            if (hole < tp) {
                zp = hole;
                t->trans[hole] = {lists[s1][0].second, s1};
                base = U + hole - minid;
            } else {
                t->trans[tp] = {lists[s1][0].second, s1};
                zp = tp;
                tp++;
            }
        } else {
            for (auto& tr : lists[s1]) t->trans[base - U + tr.first] = {tr.second, s1};
            tp += maxid - minid + 1;
        }
        t->states[s1].base = base;
    }
    t->lasttrans = tp + 1;
    t->trans = static_cast<reg_trie_trans*>(S_re_realloc(t->trans, sizeof(reg_trie_trans) * t->lasttrans));
    memset(t->trans + tp, 0, sizeof(reg_trie_trans));
    RE_TRACE(re_trace_trie_packed(t));
    return t;
}

/* The size limit of the trie builder's table, ${^RE_TRIE_MAXBUF}: a
 * negative value switches tries off. Read at every compile (set to the
 * default when it holds no integer); without an interpreter the default. */
constexpr IV TRIE_MAXBUF_DEFAULT = 65536;
static bool S_tries_enabled() {
    if (!VK_defstash) return true;
    SV* sv = Vesk_get_sv("\022E_TRIE_MAXBUF", GVFETCH_ADD);
    if (!sv) return true;
    if (!SvIOK(sv)) Vesk_sv_setiv(sv, TRIE_MAXBUF_DEFAULT);
    return SvIV(sv) >= 0;
}

/* Turn one run of alternatives [first, last) of the alternation starting
 * at startbranch (ending at ender) into a trie. Each alternative begins
 * with a literal of kind (or is empty, a NOTHING). The trie node replaces
 * the whole alternation when the run is all of it (a prefix all words
 * share then goes in front as a literal), else the literal of the run's
 * first alternative, whose BRANCH stays in front and now links to last.
 * What the trie took becomes OPTIMIZED filler, so that linear walks of the
 * program still see whole nodes; what the words go on with stays, reached
 * through the jump table. Returns false when no trie was made. */
static bool S_make_trie(RExC_state* st, regnode* startbranch, regnode* first, regnode* last, regnode* ender, U8 kind) {
    regexp_program* prog = st->prog;
    bool fold = kind == EXACTF;
    std::vector<std::pair<const U8*, int>> words;
    std::vector<regnode*> conts;      /* per word: where it goes on, null after the alternation */
    std::vector<std::pair<regnode*, regnode*>> taken;   /* the BRANCH headers and literals absorbed */
    bool all_same = true;
    for (regnode* b = first; b != last; b = Vesk_regnext(b)) {
        regnode* body = NEXTOPER(b);
        int len = body->type == NOTHING ? 0 : body->flags;
        regnode* after = Vesk_regnext(body);
        conts.push_back(after != ender ? after : nullptr);
        words.push_back({reinterpret_cast<const U8*>(STRING(body)), len});
        taken.push_back({b, body + S_node_units(body)});
        if (len == 0 || words.back().second != words[0].second ||
            memcmp(words.back().first, words[0].first, size_t(words[0].second)) != 0)
            all_same = false;
    }
    /* One literal written several times is no trie. */
    if (all_same) return false;
    bool whole = first == startbranch && last == ender;
    regnode* convert = whole ? first : NEXTOPER(first);
    regnode* jumper = nullptr;   /* the first continuation in the program */
    for (regnode* c : conts) if (c && (!jumper || c < jumper)) jumper = c;
    regnode* room = jumper ? jumper : last;

    /* A prefix every word shares is matched once, as a literal in front
     * of the trie of the rest: the study then sees it as a required
     * literal. Every word keeps at least one character. */
    int plen = 0;
    int minw = words[0].second;
    for (auto& w : words) minw = w.second < minw ? w.second : minw;
    for (; whole && !jumper && plen < minw - 1; plen++) {
        U8 c0 = words[0].first[plen];
        bool same = true;
        for (auto& w : words) {
            U8 c = w.first[plen];
            if (fold ? S_ascii_lower(c) != S_ascii_lower(c0) : c != c0) { same = false; break; }
        }
        if (!same) break;
    }
    /* A UTF-8 pattern splits between characters, never inside one. */
    if (st->is_utf8) while (plen > 0 && (words[0].first[plen] & 0xC0) == 0x80) plen--;
    int prefix_units = plen ? 1 + STR_UNITS(U8(plen)) : 0;
    if (prefix_units + 2 > room - convert) { plen = 0; prefix_units = 0; }
    if (2 > room - convert) return false;   /* no room for the node */
    RE_TRACE(re_trace_make_trie(prog, startbranch, first, last, ender));
    HV* widemap;
    reg_trie_data* t = S_build_trie(st, words, fold, &widemap);
    if (!t) return false;
    /* A prefix needs a first-byte set to describe what follows it. */
    if (widemap || !t->bitmap) { plen = 0; prefix_units = 0; }
    if (plen) {
        /* The trie keeps the prefix's states and starts after them: its
         * lengths and first bytes are those of the rest of the words. */
        const U8* p = words[0].first;
        const U8* e = p + plen;
        U32 state = t->startstate;
        U64 chars = 0;
        while (p < e) {
            int len = 1;
            U32 u = st->is_utf8 ? S_utf8_decode(p, e, &len) : *p;
            RE_TRACE(re_trace_trie_prefix(state, U32(chars), p, len, st->is_utf8));
            state = S_trie_next(t, state, S_trie_column(t, widemap, u));
            p += len;
            chars++;
        }
        t->startstate = state;
        t->minlen -= chars;
        t->maxlen -= chars;
        memset(t->bitmap, 0, ANYOF_BITMAP_SIZE);
        for (unsigned b = 0; b < 256; b++) {
            if (!S_trie_next(t, state, t->charmap[b])) continue;
            unsigned lead = st->is_utf8 && b >= 0x80 ? (b < 0xC0 ? 0xC2 : 0xC3) : b;   /* its UTF-8 first byte */
            t->bitmap[lead >> 3] |= U8(1u << (lead & 7));
        }
    }
    U32 slot = S_add_data(st, 2, "tu");
    st->data->slots[slot] = t;
    st->data->slots[slot + 1] = widemap;
    RE_TRACE(re_trace_trie(t, widemap != nullptr));
    prog->data = st->data;
    regnode* tn = convert + prefix_units;
#ifdef VESK_RE_TRACING
    /* The trie node stands for the text of the alternatives it took. */
    if (U32* const pos = prog->node_offsets) {
        const U32 a = U32(NEXTOPER(first) - prog->program);
        regnode* lastbody = NEXTOPER(taken.back().first);
        const U32 z = U32(lastbody - prog->program);
        const U32 n = U32(tn - prog->program);
        if (n <= pos[0] && a <= pos[0] && z <= pos[0]) {
            pos[2 * n - 1] = pos[2 * a - 1];
            pos[2 * n] = pos[2 * z - 1] + pos[2 * z] - pos[2 * a - 1];
        }
        re_trace_trie_source(pos[2 * n - 1], pos[2 * n]);
    }
    if (plen) re_trace_trie_start(t, widemap);
#endif
    if (plen) {
        /* The first word's own bytes: under /i the node folds them. */
        U8 pre[256];
        memcpy(pre, words[0].first, size_t(plen));
        convert->type = kind;
        convert->flags = U8(plen);
        convert->next_off = U16(prefix_units);
        memset(STRING(convert), 0, size_t(STR_UNITS(U8(plen))) * sizeof(regnode));
        memcpy(STRING(convert), pre, size_t(plen));
    }
    if (jumper) {
        /* Word w goes on at tn + jump[w]; entry 0 names what follows the
         * run (the next alternative, or the end of the alternation). */
        t->jump = static_cast<U16*>(S_re_calloc(words.size() + 1, sizeof(U16)));
        for (size_t w = 0; w < conts.size(); w++) if (conts[w]) t->jump[w + 1] = U16(conts[w] - tn);
        t->jump[0] = U16(last - tn);
    }
    /* With room for it, the node carries the first-byte set, so that the
     * matcher tests it without reaching for the trie. */
    bool carries_set = t->bitmap && !t->states[t->startstate].wordnum && room - tn >= TRIEC_UNITS;
    if (!whole) first->next_off = U16(last - first);
    tn->type = carries_set ? TRIEC : TRIE;
    tn->flags = kind;
    tn->next_off = U16(ender - tn);
    ARG(tn) = slot;
    regnode* filler = tn + 2;
    if (carries_set) {
        memcpy(TRIEC_BITMAP(tn), t->bitmap, ANYOF_BITMAP_SIZE);
        S_re_free(t->bitmap);
        t->bitmap = nullptr;
        filler = tn + TRIEC_UNITS;
    }
    for (auto& d : taken) {
        regnode* from = d.first == first && !whole ? convert : d.first;
        if (from < filler) from = filler;
        for (regnode* q = from; q < d.second; q++) { q->type = OPTIMIZED; q->flags = 0; q->next_off = 0; }
    }
    return true;
}

/* Find the runs of two or more alternatives that begin with a literal of
 * one kind (or are empty) and make each a trie. */
static void S_make_tries(RExC_state* st) {
    if (!S_tries_enabled()) return;
    regexp_program* prog = st->prog;
    regnode* end = prog->program + 1 + prog->program_length;
    /* The BRANCHes that another BRANCH links to: later alternatives, which
     * their alternation's first BRANCH handles. */
    std::vector<bool> later(size_t(end - prog->program), false);
    for (regnode* p = prog->program + 1; p < end && p->type != END; p += S_node_units(p)) {
        regnode* nx = Vesk_regnext(p);
        if (p->type == BRANCH && nx && nx->type == BRANCH) later[size_t(nx - prog->program)] = true;
    }
    for (regnode* p = prog->program + 1; p < end && p->type != END; p += S_node_units(p)) {
        regnode* nx = Vesk_regnext(p);
        if (p->type != BRANCH || !nx || nx->type != BRANCH || later[size_t(p - prog->program)]) continue;
        regnode* ender = p;
        while (ender && ender->type == BRANCH) ender = Vesk_regnext(ender);
        if (!ender) continue;
        regnode* first = nullptr;
        regnode* last_in_run = nullptr;   /* the run's latest alternative once it has two */
        U8 optype = 0;          /* the literal kind of the run, 0 before its first literal */
        U32 count = 0, literals = 0;
        RE_TRACE(re_trace_trie_scan(prog, ender, nullptr, nullptr, nullptr));
        auto flush = [&](regnode* last) {
            /* A pattern whose whole top-level alternation is now one trie
             * has a single top-level item: it is studied as one. */
            if (first && count >= 2 && literals >= 1 && optype && S_make_trie(st, p, first, last, ender, optype) &&
                first == p && last == ender && p == prog->program + 1 && ender->type == END)
                st->seen &= ~SEEN_TOP_BRANCHES;
            first = nullptr; last_in_run = nullptr; optype = 0; count = 0; literals = 0;
        };
        for (regnode* cur = p; cur != ender; cur = Vesk_regnext(cur)) {
            regnode* noper = NEXTOPER(cur);
            bool empty = noper->type == NOTHING && Vesk_regnext(noper) == ender;
            U8 k = noper->type;
            bool literal = (k == EXACT || k == EXACTF) && noper->flags > 0;
            if (count + 1 >= TRIE_MAX_COUNT || (!empty && !literal) || (literal && optype && k != optype)) {
                regnode* next_first = cur;
                flush(cur);
                if (literal) { first = next_first; optype = k; count = 1; literals = 1; }
                RE_TRACE(re_trace_trie_scan(prog, ender, cur, first, last_in_run));
                continue;
            }
            if (!first) first = cur;
            else last_in_run = cur;
            count++;
            if (literal) { literals++; optype = k; }
            RE_TRACE(re_trace_trie_scan(prog, ender, cur, first, last_in_run));
        }
        flush(ender);
        RE_TRACE(re_trace_trie_scan(prog, ender, ender, nullptr, nullptr));
    }
}

/* Build the Aho-Corasick automaton of the trie at node (which starts the
 * pattern) and make the start node copy that names it. Breadth-first
 * order gives every state's failure state before the state itself. */
static void S_make_trie_failtable(RExC_state* st, regnode* node) {
    auto* t = static_cast<reg_trie_data*>(st->data->slots[ARG(node)]);
    HV* widemap = static_cast<HV*>(st->data->slots[ARG(node) + 1]);
    const U32 n = t->statecount;
    const U32 U = t->uniquecharcount;
    auto* a = static_cast<reg_aho*>(S_re_calloc(1, sizeof(reg_aho)));
    a->refcount = 1;
    a->trie = ARG(node);
    a->statecount = n;
    a->maxlen = U32(t->maxlen);
    a->fail = static_cast<U32*>(S_re_calloc(n, sizeof(U32)));
    a->states = static_cast<reg_trie_state*>(S_re_malloc(sizeof(reg_trie_state) * n));
    memcpy(a->states, t->states, sizeof(reg_trie_state) * n);
    a->out_len = static_cast<U16*>(S_re_calloc(n, sizeof(U16)));
    std::vector<U32> depth(n, 0), queue;
    queue.reserve(n);
    a->fail[0] = a->fail[1] = 1;
    for (U32 c = 1; c <= U; c++) {
        if (U32 v = S_trie_next(t, 1, c)) { a->fail[v] = 1; depth[v] = 1; queue.push_back(v); }
    }
    for (size_t qi = 0; qi < queue.size(); qi++) {
        U32 cur = queue[qi];
        for (U32 c = 1; c <= U; c++) {
            U32 v = S_trie_next(t, cur, c);
            if (!v) continue;
            U32 f = a->fail[cur], to;
            while (!(to = S_trie_next(t, f, c)) && f != 1) f = a->fail[f];
            if (!to) to = 1;   /* the root goes to itself on every column it lacks */
            a->fail[v] = to;
            depth[v] = depth[cur] + 1;
            if (!a->states[v].wordnum && a->states[to].wordnum) a->states[v].wordnum = a->states[to].wordnum;
            queue.push_back(v);
        }
    }
    a->fail[0] = a->fail[1] = 0;
    RE_TRACE(re_trace_failtable(a->fail, n));
    for (U32 v : queue) {
        U32 f = a->fail[v];
        a->out_len[v] = U16(t->states[v].wordnum ? depth[v] : a->out_len[f]);
    }
    /* The byte table, for a trie over bytes that is small enough: every
     * byte's next state, the failure links already followed. A UTF-8
     * trie whose characters are all ASCII reads the same as bytes. */
    bool bytes = !widemap;
    if (st->is_utf8)
        for (unsigned b = 0x80; b < 256 && bytes; b++) bytes = !t->charmap[b];
    if (bytes && n <= AHO_MAX_STATES) {
        a->delta = static_cast<U16*>(S_re_calloc(size_t(n) * 256, sizeof(U16)));
        std::vector<U32> order;
        order.reserve(n);
        order.push_back(1);
        order.insert(order.end(), queue.begin(), queue.end());
        for (U32 u : order) {
            U16* row = a->delta + size_t(u) * 256;
            const U16* frow = a->delta + size_t(a->fail[u]) * 256;
            for (unsigned b = 0; b < 256; b++) {
                U32 v = S_trie_next(t, u, t->charmap[b]);
                row[b] = U16(v ? v : u == 1 ? 1 : frow[b]);
            }
        }
    }
    U32 slot = S_add_data(st, 1, "T");
    st->data->slots[slot] = a;
    st->prog->data = st->data;
    int units = node->type == TRIEC ? TRIEC_UNITS : 2;
    a->node = static_cast<regnode*>(S_re_malloc(sizeof(regnode) * size_t(units)));
    memcpy(a->node, node, sizeof(regnode) * size_t(units));
    a->node[0].type = U8(node->type + 2);   /* AHOCORASICK, AHOCORASICKC */
    a->node[0].next_off = 0;
    ARG(a->node) = slot;
    st->prog->start_class = a->node;
}

/* The bytes at the first two positions of a match of the sequence at
 * scan; false when a node there is not a fixed-width character test. */
static bool S_lead_pair(RExC_state* st, regnode* scan, U8 sets[2][ANYOF_BITMAP_SIZE], int k = 0) {
    auto add = [&](int at, U8 c) { sets[at][c >> 3] |= U8(1u << (c & 7)); };
    while (scan && k < 2) {
        switch (scan->type) {
        case OPEN: case CLOSE: case NOTHING: case TAIL:
            break;
        case EXACT: case EXACTF:
            for (int i = 0; i < scan->flags && k < 2; i++, k++) {
                U8 c = U8(STRING(scan)[i]);
                add(k, c);
                if (scan->type == EXACTF) add(k, VK_fold_ascii[c]);
            }
            break;
        case ANYOF:
            if (scan->flags & (CLASS_LOCALE | CLASS_POSIXL | CLASS_UNICODE) || st->is_utf8) return false;
            for (unsigned c = 0; c < 256; c++) if (S_reg_class_match(nullptr, scan, c)) add(k, U8(c));
            k++;
            break;
        default:
            return false;
        }
        scan = Vesk_regnext(scan);
    }
    return k == 2;
}

/* A table of the byte pairs a match may start with, when the pattern is
 * an alternation (or trie) of alternatives that each begin with two fixed
 * character tests: the start-position scan then tests two bytes at once. */
static U8* S_make_bigram(RExC_state* st, regnode* first) {
    constexpr size_t BIGRAM_BYTES = 65536 / 8;
    U8* table = static_cast<U8*>(S_re_calloc(1, BIGRAM_BYTES));
    auto add_product = [&](U8 sets[2][ANYOF_BITMAP_SIZE]) {
        for (unsigned a = 0; a < 256; a++) {
            if (!(sets[0][a >> 3] & (1u << (a & 7)))) continue;
            for (unsigned b = 0; b < 256; b++)
                if (sets[1][b >> 3] & (1u << (b & 7))) { unsigned i = (a << 8) | b; table[i >> 3] |= U8(1u << (i & 7)); }
        }
    };
    bool ok = true;
    if (first->type == TRIE || first->type == TRIEC) {
        /* A trie over bytes: the pairs of its first two levels (the
         * character map already holds both cases of a folding trie). */
        auto* t = static_cast<reg_trie_data*>(st->data->slots[ARG(first)]);
        if (st->is_utf8 || t->states[1].wordnum) ok = false;
        for (unsigned a = 0; ok && a < 256; a++) {
            U32 s1 = S_trie_next(t, 1, t->charmap[a]);
            if (!s1) continue;
            for (unsigned b = 0; b < 256; b++) {
                if (!S_trie_next(t, s1, t->charmap[b])) continue;
                unsigned i = (a << 8) | b;
                table[i >> 3] |= U8(1u << (i & 7));
            }
            /* A one-character word: the second byte is the first of what
             * its alternative goes on with. */
            for (U16 w = t->states[s1].wordnum; ok && w; w = t->nextword ? t->nextword[w] : 0) {
                U8 sets[2][ANYOF_BITMAP_SIZE] = {{0}};
                sets[0][a >> 3] |= U8(1u << (a & 7));
                if (!t->jump || !t->jump[w] || !S_lead_pair(st, first + t->jump[w], sets, 1)) ok = false;
                else add_product(sets);
            }
        }
    } else if (first->type == BRANCH && Vesk_regnext(first) && Vesk_regnext(first)->type == BRANCH) {
        for (regnode* b = first; ok && b && b->type == BRANCH; b = Vesk_regnext(b)) {
            U8 sets[2][ANYOF_BITMAP_SIZE] = {{0}};
            if (!S_lead_pair(st, NEXTOPER(b), sets)) ok = false;
            else add_product(sets);
        }
    } else {
        ok = false;
    }
    if (!ok) { S_re_free(table); return nullptr; }
    return table;
}

/* A general repeat of one capturing group around one single-character
 * item, (x)* or (x){m,n}, becomes a CURLYN: the matcher repeats the item
 * directly and sets the group to the last character taken, instead of
 * running the loop machinery once per character. Its flags byte names
 * the group; the group's OPEN becomes a NOTHING (its argument unit
 * OPTIMIZED) so that linear walks of the program still see whole nodes.
 * Runs after every analysis of the program, which all know the CURLYX
 * shape. A pattern that calls groups keeps the OPEN its calls jump to. */
/* Membership in one of the zero-terminated kind lists. */
static bool S_in_kind_list(const U8* list, U8 kind) {
    for (; *list; list++) if (*list == kind) return true;
    return false;
}

static bool VK_reg_curlyn_enabled = true;
void Vesk_reg_set_curlyn(bool on) { VK_reg_curlyn_enabled = on; }

static void S_make_curlyn(RExC_state* st) {
    if (st->seen & SEEN_RECURSE) return;
    regexp_program* prog = st->prog;
    regnode* end = prog->program + 1 + prog->program_length;
    for (regnode* p = prog->program + 1; p < end && p->type != END; p += S_node_units(p)) {
        if (p->type != CURLYX) continue;
        regnode* o = NODE_OPERAND(p);
        regnode* after = Vesk_regnext(p);
        if (o->type != OPEN || !after || ARG(o) > U8(~0u) || ARG2(p) == 0) continue;
        regnode* item = o + S_node_units(o);
        bool simple = S_in_kind_list(VK_simple, item->type) ||
                      ((item->type == EXACT || item->type == EXACTF || item->type == EXACTFL) && item->flags == 1 &&
                       U8(STRING(item)[0]) < 0x80);
        if (!simple || Vesk_regnext(o) != item) continue;
        regnode* close = Vesk_regnext(item);
        if (!close || close->type != CLOSE || ARG(close) != ARG(o) || Vesk_regnext(close) != after - 1 ||
            (after - 1)->type != WHILEM)
            continue;
        p->type = CURLYN;
        p->flags = U8(ARG(o));
        o->type = NOTHING;
        o->flags = 0;
        regnode* arg = o + 1;
        arg->type = OPTIMIZED; arg->flags = 0; arg->next_off = 0;
    }
}

/* A general repeat of a fixed-length item with no capture inside, or
 * with one group around the whole item, (?:ab){2,5} or (a|b)*, becomes a
 * CURLYM: the matcher runs the item once per repetition and keeps one
 * choice point for the whole repeat, giving back a repetition at a time by
 * stepping back its fixed length. The WHILEM ending the item becomes the
 * SUCCEED that reports one repetition; an enclosing group's OPEN and CLOSE
 * become OPTIMIZED (their argument units too, so that linear walks still
 * see whole nodes) and the flags byte names the group, which the matcher
 * sets to the last repetition. Runs after CURLYN has taken the
 * one-character groups; a pattern that calls groups keeps the OPENs its
 * calls jump to. */
static void S_make_curlym(RExC_state* st) {
    if (st->seen & SEEN_RECURSE) return;
    regexp_program* prog = st->prog;
    regnode* end = prog->program + 1 + prog->program_length;
    for (regnode* p = prog->program + 1; p < end && p->type != END; p += S_node_units(p)) {
        if (p->type != CURLYX) continue;
        regnode* after = Vesk_regnext(p);
        if (!after || after[-1].type != WHILEM) continue;
        regnode* whilem = after - 1;
        regnode* body = NODE_OPERAND(p);
        /* Groups and code inside the item: only one group around all of
         * it may stay (the matcher sets it from the repetition's span). A
         * class under /i may match a multi-character fold, so its item's
         * length is not fixed after all. */
        int opens = 0;
        bool code = false;
        for (regnode* q = body; q < whilem; q += S_node_units(q)) {
            switch (q->type) {
            case OPEN: opens++; break;
            case EVAL: case LOGICAL: case GOSUB: case GOSTART: code = true; break;
            case ANYOF: if (q->flags & CLASS_FOLD) code = true; break;
            default: break;
            }
        }
        if (code || opens > 1) continue;
        regnode* close = whilem - 1 - regarglen[CLOSE];
        bool in_par = opens == 1 && body->type == OPEN && close->type == CLOSE && ARG(close) == ARG(body) &&
                      Vesk_regnext(close) == whilem && ARG(body) <= U8(~0u);
        if (opens == 1 && !in_par) continue;
        I32 delta;
        I32 minnext = S_study(st, body, whilem, &delta, nullptr, 1);
        if (delta != 0 || minnext <= 0) continue;
        p->type = CURLYM;
        p->flags = 0;
        whilem->type = SUCCEED;
        whilem->flags = 0;
        whilem->next_off = 0;
        if (!in_par) continue;
        p->flags = U8(ARG(body));
        for (regnode* g : {body, close}) {
            g->type = OPTIMIZED;
            g->flags = 0;
            regnode* arg = g + 1;
            arg->type = OPTIMIZED; arg->flags = 0; arg->next_off = 0;
        }
        /* Links into the dead CLOSE now go straight to the SUCCEED. */
        for (regnode* q = Vesk_regnext(body); q && q < close; q += S_node_units(q)) {
            if (reg_off_by_arg[q->type] || !q->next_off || q->type == OPTIMIZED) continue;
            if (q + q->next_off == close) q->next_off = U16(whilem - q);
        }
    }
}

/* A general repeat of an item that always matches the empty string
 * repeats nothing: warn, unless the item holds a group (which the repeat
 * may still set), the repeat is a plain "?" (unless the item starts with
 * a code block), or the count is so large that the null-string warning
 * has been given instead. The marker stands at the pattern's end. */
static void S_warn_zero_length_repeat(RExC_state* st, regnode* curlyx) {
    regnode* body = NODE_OPERAND(curlyx);
    regnode* whilem = Vesk_regnext(curlyx) - 1;
    const I32 lo = ARG1(curlyx), hi = ARG2(curlyx);
    if (hi > REG_INFTY_THIRD || (lo == 0 && hi == 1 && body->type != EVAL)) return;
    for (regnode* q = body; q < whilem; q += S_node_units(q))
        if (q->type == OPEN) return;
    I32 delta;
    if (S_study(st, body, whilem, &delta, nullptr, 1) != 0 || delta != 0) return;
    const char* const save = st->parse;
    st->parse = st->text_end;
    S_warn(st, WARN_REGEXP, "Quantifier unexpected on zero-length expression");
    st->parse = save;
}

/* How far each lookaround of the program looks back (0 for one that
 * looks ahead), in program order. */
static std::vector<U8> S_lookaround_reach(regexp_program* prog) {
    std::vector<U8> out;
    regnode* const end = prog->program + 1 + prog->program_length;
    for (regnode* p = prog->program + 1; p < end && p->type != END; p += S_node_units(p))
        if (p->type == IFMATCH || p->type == UNLESSM) out.push_back(p->flags);
    return out;
}

/* The node every match starts with, when it is one the start-position
 * scan can test: a case-folded literal, a one-character class or type,
 * or a word boundary. The walk steps into leading groups, lookaheads and
 * repeats that must run at least once, and over start anchors. Folded
 * literals and classes whose first character may be one of several
 * (a multi-character fold) are left out. */
static regnode* S_first_significant(regnode* first, regexp_program* traced = nullptr) {
    for (;;) {
        regnode* next = Vesk_regnext(first);
        const U8 k = first->type;
        regnode* over;
        if (k == OPEN || (k == BRANCH && (!next || next->type != BRANCH)) || (k == IFMATCH && first->flags == 0) ||
            k == MINMOD || (VK_regkind[k] == CURLY && ARG1(first) > 0) ||
            (k == NOTHING && next && VK_regkind[next->type] != END))
            over = NODE_OPERAND(first);
        else if (k == PLUS)
            over = NEXTOPER(first);
        else if (VK_regkind[k] == BOL || k == GPOS)
            over = first + 1;
        else
            return first;
        RE_TRACE(traced ? re_trace_first(traced, first, false) : void());
        first = over;
    }
}

static regnode* S_first_class(RExC_state* st, regnode* first) {
    first = S_first_significant(first);
    const U8 k = first->type;
    if (k == EXACTF || k == EXACTFL)
        return first->flags && U8(STRING(first)[0]) < 0x80 ? first : nullptr;
    if (k == REG_ANY || k == SANY) return nullptr;
    if (k == ANYOF) return (first->flags & CLASS_FOLD) ? nullptr : first;
    if (S_in_kind_list(VK_simple, k) || VK_regkind[k] == BOUND || VK_regkind[k] == NBOUND) return first;
    (void)st;
    return nullptr;
}

/* A one-character item whose test of a byte reads only the byte. */
static bool S_skippable_class(const regnode* item) {
    switch (item->type) {
    case REG_ANY: case ALNUM: case NALNUM: case SPACE: case NSPACE: case DIGIT: case NDIGIT:
        return true;
    case ANYOF:
        return !(item->flags & (CLASS_RUNTIME | CLASS_UNICODE | CLASS_UNICODE_ALL | CLASS_LARGE));
    default:
        return false;
    }
}

static void S_study_program(RExC_state* st) {
    regexp_program* prog = st->prog;
    REGEXP* rx = st->rx;
    regnode* first = prog->program + 1;

    /* A byte pattern whose literals hold bytes above 0x7F compares them
     * as characters, and a folded literal holding a pair that one Unicode
     * character folds to (sharp s to "ss", the ligatures to "ff", "fi",
     * "fl" and "st") matches fewer characters than it holds, so the
     * lengths and offsets worked out for bytes do not hold: a UTF-8
     * subject is matched by the pattern's UTF-8 twin. */
    if (!st->is_utf8) {
        auto folds_from_one = [](U8 a, U8 b) {
            a = U8(a | 0x20);
            b = U8(b | 0x20);
            return (a == 's' && (b == 's' || b == 't')) || (a == 'f' && (b == 'f' || b == 'i' || b == 'l'));
        };
        regnode* e = prog->program + 1 + prog->program_length;
        for (regnode* p = first; p < e && p->type != END; p += S_node_units(p)) {
            if (p->type != EXACT && p->type != EXACTF && p->type != EXACTFL) continue;
            const U8* lit = reinterpret_cast<const U8*>(STRING(p));
            for (int i = 0; i < p->flags; i++) {
                if (lit[i] >= 0x80 || (p->type != EXACT && i + 1 < p->flags && folds_from_one(lit[i], lit[i + 1])))
                    prog->wants_utf8_twin = true;
            }
        }
    }
    S_make_tries(st);

    /* Lookbehind lengths and WHILEM cache slots, in program order. */
    U32 whilem = 0;
    regnode* end = prog->program + 1 + prog->program_length;
    /* A UTF-8 twin looks as far back as the byte pattern it stands for:
     * its case-folded literals hold folds (sharp s as "ss"), the byte
     * pattern's the characters as written. */
    std::vector<U8> donor_reach;
    if (VK_code_donor) {
        donor_reach = S_lookaround_reach(VK_code_donor);
        if (donor_reach.size() != S_lookaround_reach(prog).size()) donor_reach.clear();
    }
    size_t lookaround = 0;
    for (regnode* p = first; p < end && p->type != END;) {
        if ((p->type == IFMATCH || p->type == UNLESSM) && !donor_reach.empty()) {
            if (p->flags) p->flags = donor_reach[lookaround];
            lookaround++;
        } else if ((p->type == IFMATCH || p->type == UNLESSM) && p->flags) {
            I32 dd;
            st->study_stored_lengths = true;
            I32 mm = S_study(st, NEXTOPER(NEXTOPER(p)), nullptr, &dd, nullptr, 1);
            st->study_stored_lengths = false;
            if (dd) S_fail_whole(st, "Variable length lookbehind not implemented");
            if (mm > REG_LOOKBEHIND_MAX) {
                I32 len = I32(st->text_end - st->pattern);
                const char* ell = "";
                if (len > REG_WHOLE_SHOWN_MAX) { len = REG_WHOLE_SHOWN_CUT; ell = "..."; }
                char buf[REG_MSG_BUF];
                snprintf(buf, sizeof buf, "Lookbehind longer than %lu not implemented in regex m/%.*s%s/",
                         (unsigned long)REG_LOOKBEHIND_MAX, int(len), st->pattern, ell);
                S_free_state(st);
                S_re_die("%s", buf);
            }
            p->flags = U8(mm);
        }
        if (p->type == CURLYX) S_warn_zero_length_repeat(st, p);
        if (p->type == CURLYX) {
            regnode* w = Vesk_regnext(p) - 1;
            if (w->type == WHILEM && whilem < U32(REG_WHILEM_CAP)) {
                whilem++;
                w->flags = U8(whilem);
                p->flags = U8(whilem);
            }
        }
        p += S_node_units(p);
    }
    prog->whilem_count = whilem;
    prog->cache_ok = !st->saw_backref &&
        !(st->seen & (SEEN_RECURSE | SEEN_EVAL | SEEN_CONDGROUP | SEEN_VERB | SEEN_ACCEPT | SEEN_CUTGROUP));
    prog->has_gosub = st->seen & SEEN_RECURSE;

    /* Anchors from the first node, looking into leading groups. */
    regnode* f = first;
    bool sawopen = false;
    while (f->type == OPEN) {
        sawopen = true;
        f = Vesk_regnext(f);
    }
    U32 ext = RX_BODY(rx)->extflags;
    if (f->type == BOL) ext |= RXf_ANCH_BOL;
    else if (f->type == MBOL) ext |= RXf_ANCH_MBOL;
    else if (f->type == SBOL) ext |= RXf_ANCH_SBOL;
    else if (f->type == GPOS) ext |= RXf_ANCH_GPOS;
    else if (f->type == STAR && (NEXTOPER(f)->type == REG_ANY || NEXTOPER(f)->type == SANY) &&
             !(sawopen && st->saw_backref) && !(st->seen & (SEEN_EVAL | SEEN_RECURSE | SEEN_VERB | SEEN_ACCEPT))) {
        ext |= NEXTOPER(f)->type == SANY ? RXf_ANCH_SBOL : RXf_ANCH_MBOL;
        RX_BODY(rx)->engine_flags |= ENG_IMPLICIT;
    }

    /* Lengths and literals of the whole pattern. */
    scan_data d;
    memset(&d, 0, sizeof d);
    d.active = !(st->seen & (SEEN_ACCEPT | SEEN_RECURSE | SEEN_EVAL));
    /* Without a start node the study gathers the characters a match can
     * start with. A leading "." or "\C" admits too much to be worth it;
     * verbs, recursion, (*ACCEPT) and code blocks make starts that the
     * class would rule out matter (and a code block leaves no literal
     * for the pre-search that uses the class). */
    const bool top_branches = st->seen & SEEN_TOP_BRANCHES;
#ifdef VESK_RE_TRACING
    if (top_branches) re_trace_compile_line(RE_DEBUG_COMPILE_OPTIMISE, "\nMulti Top Level\n");
    else re_trace_first(prog, S_first_significant(first, prog), true);
    d.trace_lcp = -1;
#endif
    regnode* const start_node = top_branches ? nullptr : S_first_class(st, first);
    const U8 lead = S_first_significant(first)->type;
    const bool want_class = !start_node && (top_branches || (lead != REG_ANY && lead != SANY)) &&
                            !(st->seen & (SEEN_ACCEPT | SEEN_RECURSE | SEEN_VERB | SEEN_CUTGROUP | SEEN_EVAL));
    stclass_walk sc;
    if (want_class) S_stclass_start(st, &sc);
    I32 delta;
    I32 minlen = S_study(st, first, nullptr, &delta, &d, 0, want_class ? &sc : nullptr);
    /* The literal is the whole match: one run, open from the start to the
     * end, with nothing of varying length, no zero-width test but a final
     * "$", no group and nothing a verb could record. Finding the literal
     * then decides the match. */
    const bool whole_run = !top_branches && d.whole_run && delta == 0 && st->next_paren == 1 &&
                           st->zero_len_count == 0 && !(st->seen & SEEN_VERB_ARG);
    S_end_run(&d);
    /* A \G that every match passes at the same distance from its start
     * anchors the match there; one at varying distances leaves the start
     * free, and the matcher tests it. */
    if (d.gpos_float) {
        ext = (ext & ~RXf_ANCH_GPOS) | RXf_GPOS_FLOAT;
        RX_BODY(rx)->gpos_offset = 0;
    } else if (d.gpos_fixed) {
        ext |= RXf_ANCH_GPOS;
        RX_BODY(rx)->gpos_offset = U32(d.gpos_min);
    }
    if (st->seen & (SEEN_ACCEPT | SEEN_RECURSE)) minlen = 0;

    check_substr_set* cs = RX_CHECK(rx);
    memset(cs, 0, sizeof *cs);
    /* The floating literal adds nothing when it is the anchored one. */
    if (d.fixed_len && d.float_len && d.fixed_off == d.float_min && d.fixed_len == d.float_len) d.float_len = 0;
    const bool is_utf8 = st->is_utf8;
    const I32 minlen_chars = minlen < 0 ? 0 : minlen;
    /* One literal entry: its text, its search value (the pattern's form,
     * compiled for the searches, with the end-anchored variant when the
     * literal ends the subject) and what a match needs after it. */
    auto fill = [&](check_substr& e, const char* text, I32 len, I32 lo, I32 hi, bool tail) -> I32 {
        e.lit = static_cast<char*>(S_re_malloc(size_t(len) + 1));
        memcpy(e.lit, text, size_t(len));
        e.lit[len] = 0;
        e.lit_len = len;
        e.lit_tail = tail;
        e.min_offset = lo;
        e.max_offset = hi;
        const I32 chars = is_utf8 ? I32(Vesk_utf8_length(reinterpret_cast<const U8*>(text),
                                                         reinterpret_cast<const U8*>(text) + len)) : len;
        e.end_shift = std::max(0, minlen_chars - lo - chars);
        SV* v = Vesk_newSVpvn(text, STRLEN(len));
        if (is_utf8) SvUTF8_on(v);
        Vesk_fbm_compile(v, tail ? FBMcf_TAIL_mask : 0);
        (is_utf8 ? e.utf8 : e.bytes) = v;
        return chars;
    };
    I32 lx = 0, lf = 0;
    if (d.fixed_len) lx = fill(cs->anchored, d.best_fixed, d.fixed_len, d.fixed_off, d.fixed_off, d.fixed_tail);
    if (d.float_len) lf = fill(cs->floating, d.best_float, d.float_len, d.float_min, d.float_max, d.float_tail);
    if (lx || lf) {
        /* The longer literal is searched first; a tie goes to the
         * floating one, whose window covers more starts per search. The
         * check entry shares the chosen entry's values. */
        cs->check = lx > lf ? cs->anchored : cs->floating;
        /* Only a start the subject fixes, not each line's, leaves the
         * anchored literal nothing to scan for. */
        if ((ext & (RXf_ANCH_SBOL | RXf_ANCH_GPOS)) && lx > lf) ext |= RXf_NOSCAN;
        /* A \G anchor's place is known only to the matcher. */
        if (!(ext & RXf_ANCH_GPOS)) {
            ext |= RXf_USE_INTUIT_NOML | RXf_USE_INTUIT_ML;
            if (cs->check.lit_tail) ext |= RXf_INTUIT_TAIL;
        }
        if (whole_run && (!(st->seen & SEEN_GPOS) || (ext & RXf_ANCH_GPOS))) ext |= RXf_CHECK_ALL;
    }

    /* Start bytes. */
    bool t;
    memset(prog->first_bytes, 0, sizeof prog->first_bytes);
    prog->first_bytes_ok = minlen > 0 && !(ext & RXf_ANCH) && S_first_set(st, first, prog->first_bytes, &t, 0) && !t;
    if (prog->first_bytes_ok && minlen >= 2 && !d.fixed_len && !d.float_len) prog->bigram = S_make_bigram(st, first);
    /* A leading trie of words that all need a byte: one automaton pass
     * finds every candidate start. */
    if (prog->first_bytes_ok && (first->type == TRIE || first->type == TRIEC)) {
        /* A one-character word would stop the automaton at each of its
         * occurrences: byte pairs, where known, pick fewer starts. */
        auto* t = static_cast<reg_trie_data*>(st->data->slots[ARG(first)]);
        if (t->minlen > 1 || (t->minlen == 1 && !prog->bigram)) S_make_trie_failtable(st, first);
    }

    if (st->expense >= REG_EXPENSIVE) RX_BODY(rx)->engine_flags |= ENG_EXPENSIVE;
    /* A leading x+ can only match from the first x of a run: when an
     * attempt there fails, every later start in the run fails too. */
    if (first->type == PLUS && NODE_OPERAND(first)->type == EXACT && NODE_OPERAND(first)->flags == 1 &&
        U8(STRING(NODE_OPERAND(first))[0]) < 0x80 && !(ext & RXf_ANCH) &&
        !(st->seen & (SEEN_RECURSE | SEEN_EVAL | SEEN_GPOS)))
        RX_BODY(rx)->engine_flags |= ENG_SKIP;
    /* The same for a leading run of a class that no locale or Unicode rule
     * decides for a byte, where nothing after it can tell where the run
     * was entered (no code, \G, recursion or verb). */
    if (first->type == PLUS && S_skippable_class(NODE_OPERAND(first)) && !(ext & RXf_ANCH) &&
        !(st->seen & (SEEN_RECURSE | SEEN_EVAL | SEEN_GPOS | SEEN_VERB | SEEN_ACCEPT | SEEN_CUTGROUP)))
        RX_BODY(rx)->engine_flags |= ENG_SKIP_CLASS;
    RX_BODY(rx)->extflags = ext;
    RX_BODY(rx)->minlen = minlen < 0 ? 0 : minlen;
    RX_BODY(rx)->minlen_match = minlen;
    RE_TRACE(re_trace_minlen(minlen, RX_BODY(rx)->minlen));
    if (!prog->start_class) prog->start_class = start_node;
    /* The synthetic class, when it bounds the first character and the
     * literal does not already fix where the match starts (a leading run
     * of one literal character, which the run skip serves, counts as
     * such a literal). */
    if (!prog->start_class && want_class && !(sc.node()->flags & CLASS_EOS) && !S_cl_is_anything(sc.node()) &&
        (top_branches || ((!cs->anchored.lit || cs->anchored.min_offset != 0) &&
                          !(RX_BODY(rx)->engine_flags & ENG_SKIP)))) {
        const U32 slot = S_add_data(st, 1, "f");
        auto* copy = static_cast<regnode*>(S_re_malloc(sizeof(stclass_node)));
        memcpy(copy, sc.node(), sizeof(stclass_node));
        st->data->slots[slot] = copy;
        prog->data = st->data;
        prog->start_class = copy;
        RX_BODY(rx)->engine_flags &= ~ENG_SKIP;
        RE_TRACE(re_trace_synthetic(prog, copy));
    }
    if (VK_reg_curlyn_enabled) {
        S_make_curlyn(st);
        S_make_curlym(st);
    }
}

/* ====================================================================== */
/* Compile driver                                                         */
/* ====================================================================== */

static void S_free_rx_parts(REGEXP* rx);

struct compile_guard {
    RExC_state* st;
    char* owned[2];
};

static compile_guard* VK_current_guard = nullptr;

static void S_free_state(RExC_state* st) {
    if (st->names) { S_free_names(st->names, st->name_count); st->names = nullptr; st->name_count = 0; }
    if (st->data) { S_free_data(st->data); st->data = nullptr; }
    if (st->open_nodes) { S_re_free(st->open_nodes); S_re_free(st->close_nodes); st->open_nodes = st->close_nodes = nullptr; }
    if (st->rx) {
        REGEXP* rx = st->rx;
        st->rx = nullptr;
        if (RX_BODY(rx)->internal) {
            S_re_free(RX_PROG(rx)->bigram);
            S_re_free(RX_PROG(rx)->node_offsets);
            S_re_free(RX_BODY(rx)->internal);
            RX_BODY(rx)->internal = nullptr;
        }
        Vesk_sv_free(reinterpret_cast<SV*>(rx));
    }
    if (VK_current_guard && VK_current_guard->st == st) {
        for (char*& o : VK_current_guard->owned) { if (o) { S_re_free(o); o = nullptr; } }
    }
}

static void S_reset_pass(RExC_state* st, U32 flags, const char* text, STRLEN len) {
    st->flags = flags;
    st->pattern = st->parse = text;
    st->text_end = text + len;
    st->saw_backref = 0;
    st->seen = 0;
    st->zero_len_count = (len && text[0] == '^') ? -1 : 0;
    st->expense = 0;
    st->whilem_count = 0;
    st->emit_pos = &VK_regdummy;
    st->program_size = 0;
    st->next_paren = 1;
    st->accept_root = 0;
    st->jump_extra = 0;
    st->eval_count = 0;
    st->opend = nullptr;
    st->recurse_count = 0;
    if (st->names) { S_free_names(st->names, st->name_count); st->names = nullptr; st->name_count = 0; }
}

REGEXP* Vesk_re_compile_pvn(const char* pat, STRLEN plen, U32 given) {
    if (!pat) S_re_die("NULL regexp argument");
    U32 flags = given & ~U32(VESK_RE_UTF8);
    RExC_state state;
    memset(&state, 0, sizeof state);
    RExC_state* st = &state;
    compile_guard guard{st, {nullptr, nullptr}};
    compile_guard* outer_guard = VK_current_guard;
    VK_current_guard = &guard;
    struct restore { compile_guard* g; ~restore() { VK_current_guard = g; } } restore_guard{outer_guard};

    /* A private NUL-terminated copy: the scanners may look one byte past
     * a construct without running off the caller's buffer. */
    char* text = static_cast<char*>(S_re_malloc(plen + 1));
    memcpy(text, pat, plen);
    text[plen] = 0;
    guard.owned[0] = text;
    st->is_utf8 = st->was_utf8 = (given & VESK_RE_UTF8) != 0;

    I32 flagp;
    S_reset_pass(st, flags, text, plen);
    RE_TRACE(re_trace_compile_line(RE_DEBUG_COMPILE_PARSE, "Starting first pass (sizing)\n"));
    if (!S_reg(st, 0, &flagp, 1)) { S_free_state(st); S_re_free(guard.owned[0]); guard.owned[0] = nullptr; return nullptr; }
    if (st->is_utf8 && !st->was_utf8) {
        STRLEN nl;
        char* up = S_bytes_to_utf8(text, plen, &nl);
        guard.owned[1] = up;
        text = up;
        plen = nl;
        st->was_utf8 = true;
        S_reset_pass(st, flags, text, plen);
        RE_TRACE(re_trace_compile_line(RE_DEBUG_COMPILE_PARSE,
                                       "UTF8 mismatch! Converting to utf8 for resizing and compile\n"));
        if (!S_reg(st, 0, &flagp, 1)) { S_free_state(st); return nullptr; }
    }
    if (st->program_size >= REG_LONG_PROGRAM && st->jump_extra) st->program_size += st->jump_extra;
    else st->jump_extra = 0;
    if (st->whilem_count > REG_WHILEM_CAP) st->whilem_count = REG_WHILEM_CAP;

    REGEXP* rx = reinterpret_cast<REGEXP*>(Vesk_newSV_type(SVt_REGEXP));
    if (!rx) S_fail_whole(st, "Regexp out of space");
    st->rx = rx;
    size_t progbytes = offsetof(regexp_program, program) + sizeof(regnode) * (size_t(st->program_size) + 1);
    regexp_program* prog = static_cast<regexp_program*>(S_re_calloc(1, progbytes));
    RX_BODY(rx)->internal = prog;
    st->prog = prog;
    RX_BODY(rx)->extflags = flags;
    RX_BODY(rx)->engine = &RE_ENGINE_TABLE;

    /* The wrapped text "(?flags-flags:pattern)". */
    bool has_p = flags & RXf_PMf_KEEPCOPY;
    bool has_runon = st->seen & SEEN_RUN_ON_COMMENT;
    U32 msix = flags & (RXf_PMf_MULTILINE | RXf_PMf_SINGLELINE | RXf_PMf_FOLD | RXf_PMf_EXTENDED);
    bool has_minus = msix != (RXf_PMf_MULTILINE | RXf_PMf_SINGLELINE | RXf_PMf_FOLD | RXf_PMf_EXTENDED);
    size_t wlen = plen + 8 + has_minus + has_p + has_runon;
    char* w = static_cast<char*>(S_re_malloc(wlen + 1));
    size_t o = 0;
    w[o++] = '('; w[o++] = '?';
    if (has_p) w[o++] = 'p';
    static const struct { U32 bit; char c; } letters[4] = {
        {RXf_PMf_MULTILINE, 'm'}, {RXf_PMf_SINGLELINE, 's'}, {RXf_PMf_FOLD, 'i'}, {RXf_PMf_EXTENDED, 'x'}};
    for (int i = 0; i < 4; i++) if (flags & letters[i].bit) w[o++] = letters[i].c;
    if (has_minus) {
        w[o++] = '-';
        for (int i = 3; i >= 0; i--) if (!(flags & letters[i].bit)) w[o++] = letters[i].c;
    }
    w[o++] = ':';
    RX_BODY(rx)->prefix_len = U32(o);
    memcpy(w + o, text, plen);
    o += plen;
    if (has_runon) w[o++] = '\n';
    w[o++] = ')';
    w[o] = 0;
    SvPV_set(rx, w);
    SvCUR_set(rx, o);
    SvLEN_set(rx, wlen + 1);
    SvPOK_on(rx);
    if (st->is_utf8) SvUTF8_on(rx);

    RX_BODY(rx)->engine_flags = 0;
    RX_BODY(rx)->paren_count = U32(st->next_paren - 1);
    if (st->seen & SEEN_RECURSE) {
        st->open_nodes = static_cast<regnode**>(S_re_calloc(size_t(st->next_paren), sizeof(regnode*)));
        st->close_nodes = static_cast<regnode**>(S_re_calloc(size_t(st->next_paren), sizeof(regnode*)));
    }

    /* Emitting pass. */
    prog->program_length = U32(st->program_size);
    st->flags = flags;
    st->parse = text;
    st->text_end = text + plen;
    st->expense = 0;
    st->next_paren = 1;
    st->accept_root = 0;
    st->emit_base = st->emit_pos = prog->program;
    st->emit_limit = prog->program + st->program_size + 1;
    RX_BODY(rx)->eval_group_count = U32(st->eval_count);
    prog->program[0].flags = REG_MAGIC;
    prog->program[0].type = 0;
    prog->program[0].next_off = 0;
    st->emit_pos++;
    st->recurse_count = 0;
    RE_TRACE(re_trace_second_pass(st->program_size));
#ifdef VESK_RE_TRACING
    {
        const size_t words = 2 * size_t(st->program_size) + 1;
        prog->node_offsets = static_cast<U32*>(S_re_calloc(words, sizeof(U32)));
        prog->node_offsets[0] = U32(st->program_size);
        if (re_trace_mask() & RE_DEBUG_EXTRA_OFFSETS)
            VeskIO_printf(Vesk_VeskIO_stderr(), "%s %lu bytes for offset annotations.\n", "Got",
                          (unsigned long)(words * sizeof(U32)));
    }
#endif
    if (!S_reg(st, 0, &flagp, 1)) { S_free_state(st); return nullptr; }

    RX_BODY(rx)->check_substrs = static_cast<check_substr_set*>(S_re_calloc(1, sizeof(check_substr_set)));
    RX_BODY(rx)->extflags = flags;
    /* The program's data and names move into the program record now so the
     * study can read class data. */
    prog->data = st->data;
    S_study_program(st);

    if (st->seen & SEEN_GPOS) RX_BODY(rx)->extflags |= RXf_GPOS_SEEN;
    if (st->seen & SEEN_LOOKBEHIND) RX_BODY(rx)->extflags |= RXf_LOOKBEHIND_SEEN;
    if (st->seen & SEEN_EVAL) RX_BODY(rx)->extflags |= RXf_EVAL_SEEN;
    if (st->seen & SEEN_CANY) RX_BODY(rx)->extflags |= RXf_CANY_SEEN;
    if (st->seen & SEEN_VERB_ARG) RX_BODY(rx)->engine_flags |= ENG_VERB_ARG_SEEN;
    if (st->seen & SEEN_CUTGROUP) RX_BODY(rx)->engine_flags |= ENG_CUTGROUP_SEEN;

    regnode* F = prog->program + 1;
    regnode* N = prog->program + 2;
    if ((flags & RXf_SPLIT) && plen == 1 && text[0] == ' ') RX_BODY(rx)->extflags |= RXf_SKIPWHITE | RXf_WHITE;
    else if (VK_regkind[F->type] == NOTHING && N->type == END) RX_BODY(rx)->extflags |= RXf_NULL;
    else if (VK_regkind[F->type] == BOL && N->type == END) RX_BODY(rx)->extflags |= RXf_START_ONLY;
    else if (F->type == PLUS && N->type == SPACE && Vesk_regnext(F) && Vesk_regnext(F)->type == END)
        RX_BODY(rx)->extflags |= RXf_WHITE;
    prog->name_list_slot = 0;

    /* Recursion links: GOSUB's second argument becomes the distance to the
     * group's OPEN node. */
    if (st->seen & SEEN_RECURSE) {
        regnode* end = prog->program + 1 + prog->program_length;
        for (regnode* p = prog->program + 1; p < end && p->type != END; p += S_node_units(p)) {
            if (p->type == GOSUB) {
                U32 n = ARG(p);
                regnode* target = (n >= 1 && n < U32(st->next_paren)) ? st->open_nodes[n - 1] : nullptr;
                ARG2L(p) = target ? I32(target - p) : 0;
            }
        }
    }

    RX_BODY(rx)->offs = static_cast<paren_pair*>(S_re_calloc(size_t(st->next_paren), sizeof(paren_pair)));
    for (I32 i = 0; i < st->next_paren; i++) RX_OFFS(rx)[i].start = RX_OFFS(rx)[i].end = -1;
    prog->names = st->names;
    prog->name_count = st->name_count;
    if (st->name_count) {
        /* The name map: each value's buffer holds the 32-bit group numbers
         * and its integer slot their count. */
        HV* hv = Vesk_newHV();
        for (I32 i = 0; i < st->name_count; i++) {
            reg_name& e = st->names[i];
            SV* v = Vesk_newSVpvn(reinterpret_cast<const char*>(e.nums), sizeof(I32) * size_t(e.count));
            Vesk_sv_upgrade(v, SVt_PVIV);
            SvIV_set(v, e.count);
            SvIOKp_on(v);
            hv_store(hv, e.name, st->is_utf8 ? -e.len : e.len, v, 0);
        }
        RX_BODY(rx)->xrx_mg.xiv_u.xivu_paren_names = hv;
    }
    st->names = nullptr;
    st->name_count = 0;
    st->data = nullptr;
    if (st->open_nodes) { S_re_free(st->open_nodes); S_re_free(st->close_nodes); st->open_nodes = st->close_nodes = nullptr; }
    st->rx = nullptr;
    for (char*& ow : guard.owned) { if (ow) { S_re_free(ow); ow = nullptr; } }
    return rx;
}

REGEXP* Vesk_re_compile(SV* pattern, U32 flags) {
    STRLEN len;
    const char* pv = SvPOK(pattern) ? SvPVX(pattern) : Vesk_sv_2pv_flags(pattern, &len, SV_OPT_GMAGIC);
    if (SvPOK(pattern)) len = SvCUR(pattern);
    return Vesk_re_compile_pvn(pv, len, flags | (SvUTF8(pattern) ? VESK_RE_UTF8 : 0));
}

#ifndef VESK_RE_TRACING
/* The engines the re extension and its like have registered; there is one
 * registry for the process, kept by the built-in build of this unit. */
static constexpr int REG_ENGINE_MAX = 8;
static const regexp_engine* VK_reg_engines[REG_ENGINE_MAX];

void Vesk_reg_engine_register(const regexp_engine* engine) {
    for (const regexp_engine*& e : VK_reg_engines) {
        if (e == engine) return;
        if (!e) { e = engine; return; }
    }
    S_re_die("Too many regular expression engines");
}

const regexp_engine* Vesk_reg_engine_from_hint(SV* hint) {
    if (!hint || !(SvFLAGS(hint) & SVf_IOK) || !SvIVX(hint)) return nullptr;
    const IV addr = SvIVX(hint);
    if (addr == IV(reinterpret_cast<uintptr_t>(&VK_core_reg_engine))) return &VK_core_reg_engine;
    for (const regexp_engine* e : VK_reg_engines)
        if (e && addr == IV(reinterpret_cast<uintptr_t>(e))) return e;
    return nullptr;
}

REGEXP* Vesk_pregcomp(SV* pattern, U32 flags) {
    /* %^H{"regcomp"}, when it names a registered engine table, is the
     * engine to compile with (the re extension installs it). */
    HV* hints = (VK_hintgv && GvGP(VK_hintgv)) ? GvHV(VK_hintgv) : nullptr;
    if (hints) {
        SV** e = hv_fetch(hints, "regcomp", 7, 0);
        if (const regexp_engine* eng = Vesk_reg_engine_from_hint(e ? *e : nullptr))
            return eng->comp(pattern, flags);
    }
    return Vesk_re_compile(pattern, flags);
}
#endif

/* ====================================================================== */
/* Freeing and copies                                                     */
/* ====================================================================== */

regexp_program* RX_PROG(REGEXP* rx) { return static_cast<regexp_program*>(RX_BODY(rx)->internal); }

void Vesk_regfree_internal(REGEXP* rx) {
    regexp_program* prog = RX_PROG(rx);
    if (!prog) return;
    S_free_data(prog->data);
    S_free_names(prog->names, prog->name_count);
    S_re_free(prog->bigram);
    if (prog->utf8_twin) Vesk_pregfree(prog->utf8_twin);
    S_re_free(prog->code_slots);
    S_re_free(prog->node_offsets);
    S_re_free(prog);
    RX_BODY(rx)->internal = nullptr;
}

static void S_free_check(check_substr_set* cs) {
    if (!cs) return;
    for (SV* v : {cs->anchored.bytes, cs->anchored.utf8, cs->floating.bytes, cs->floating.utf8})
        if (v) SvREFCNT_dec(v);
    S_re_free(cs->anchored.lit);
    S_re_free(cs->floating.lit);
    S_re_free(cs);
}

/* The body's own allocations; the head and the wrapped text go with the
 * value (the text only when the value owns it). */
static void S_free_rx_parts(REGEXP* rx) {
    S_free_check(RX_CHECK(rx));
    RX_BODY(rx)->check_substrs = nullptr;
    if (RX_BODY(rx)->extflags & RXf_COPY_DONE) { S_re_free(RX_BODY(rx)->subbeg); RX_BODY(rx)->extflags &= ~RXf_COPY_DONE; }
    S_re_free(RX_BODY(rx)->offs);
    RX_BODY(rx)->offs = nullptr;
}

void Vesk_pregfree2(REGEXP* rx) {
    if (RX_BODY(rx)->parent_re) {
        Vesk_pregfree(RX_BODY(rx)->parent_re);
        RX_BODY(rx)->parent_re = nullptr;
    } else {
        if (RX_BODY(rx)->engine) RX_BODY(rx)->engine->free(rx);
        HV* names = RX_BODY(rx)->xrx_mg.xiv_u.xivu_paren_names;
        RX_BODY(rx)->xrx_mg.xiv_u.xivu_paren_names = nullptr;
        if (names) Vesk_sv_free(reinterpret_cast<SV*>(names));
    }
    S_free_rx_parts(rx);
}

void Vesk_pregfree(REGEXP* rx) {
    Vesk_sv_free(reinterpret_cast<SV*>(rx));
}

static char* S_dup_lit(const char* s, I32 len) {
    if (!s) return nullptr;
    char* d = static_cast<char*>(S_re_malloc(size_t(len) + 1));
    memcpy(d, s, size_t(len) + 1);
    return d;
}

REGEXP* Vesk_reg_temp_copy(REGEXP* dst, REGEXP* src) {
    if (!dst) dst = reinterpret_cast<REGEXP*>(Vesk_newSV_type(SVt_REGEXP));
    else if (SvTYPE(dst) < SVt_REGEXP) Vesk_sv_upgrade(reinterpret_cast<SV*>(dst), SVt_REGEXP);
    SvREFCNT_inc(src);
    /* A string the copy held before (a variable that held the text of an
     * earlier copy) goes: the copy points at its parent's text. */
    SV* const held = reinterpret_cast<SV*>(dst);
    if (SvPVX(held) && SvLEN(held)) {
        SvOOK_off(held);
        Vesk_safesysfree(SvPVX(held));
        SvLEN_set(held, 0);
    }
    SvPV_set(dst, SvPVX(src));
    SvFLAGS(dst) = (SvFLAGS(dst) & ~(SVf_POK | SVp_POK | SVf_UTF8)) | (SvFLAGS(src) & (SVf_POK | SVp_POK | SVf_UTF8));
    XREGEXP* d = RX_BODY(dst);
    const XREGEXP* s = RX_BODY(src);
    /* The body from the string length on is the parent's, except that the
     * copy owns neither the text nor magic, a stash or a subject copy. */
    d->xrx_mg.xpv_cur_u = s->xrx_mg.xpv_cur_u;
    d->xrx_mg.xiv_u = s->xrx_mg.xiv_u;
    d->engine = s->engine;
    d->extflags = s->extflags & ~RXf_COPY_DONE;
    d->minlen = s->minlen;
    d->minlen_match = s->minlen_match;
    d->gpos_offset = s->gpos_offset;
    d->paren_count = s->paren_count;
    d->engine_flags = s->engine_flags;
    d->internal = s->internal;
    d->lastparen = s->lastparen;
    d->lastcloseparen = s->lastcloseparen;
    d->subbeg = s->subbeg;
    d->sublen = s->sublen;
    d->suboffset = s->suboffset;
    d->subcoffset = s->subcoffset;
    d->sub_span = s->sub_span;
    d->prefix_len = s->prefix_len;
    d->eval_group_count = s->eval_group_count;
    d->xrx_mg.xpv_len = 0;
    d->offs = S_re_calloc(s->paren_count + 1, sizeof(paren_pair));
    memcpy(d->offs, s->offs, sizeof(paren_pair) * (s->paren_count + 1));
    if (RX_CHECK(src)) {
        check_substr_set* c = static_cast<check_substr_set*>(S_re_malloc(sizeof(check_substr_set)));
        *c = *RX_CHECK(src);
        for (SV* v : {c->anchored.bytes, c->anchored.utf8, c->floating.bytes, c->floating.utf8})
            if (v) SvREFCNT_inc(v);
        c->anchored.lit = S_dup_lit(c->anchored.lit, c->anchored.lit_len);
        c->floating.lit = S_dup_lit(c->floating.lit, c->floating.lit_len);
        c->check.lit = RX_CHECK(src)->check.lit == RX_CHECK(src)->anchored.lit ? c->anchored.lit
                     : RX_CHECK(src)->check.lit ? c->floating.lit : nullptr;
        d->check_substrs = c;
    }
    d->parent_re = src;
    return dst;
}

/* ====================================================================== */
/* Program dump                                                           */
/* ====================================================================== */

/* A 256-bit byte set in class notation: "[" ranges "]". */
template <typename Put>
static void S_dump_bitmap(Put& put, const U8* bits, const char* tail = "") {
    auto test = [&](unsigned c) { return bits[c >> 3] & (1u << (c & 7)); };
    auto one = [&](unsigned ch) { if (ch > 32 && ch < 127) put("%c", int(ch)); else put("\\x%02x", ch); };
    put("[");
    for (unsigned c = 0; c < 256; c++) {
        if (!test(c)) continue;
        unsigned e = c;
        while (e + 1 < 256 && test(e + 1)) e++;
        one(c);
        if (e > c + 1) { put("-"); one(e); }
        else if (e == c + 1) one(e);
        c = e;
    }
    put("%s]", tail);
}

void Vesk_regdump_to(REGEXP* rx, char* buf, STRLEN size) {
    regexp_program* prog = RX_PROG(rx);
    STRLEN o = 0;
    auto put = [&](const char* fmt, ...) VK_PRINTF(2, 3) {
        if (o >= size) return;
        va_list ap;
        va_start(ap, fmt);
        int n = vsnprintf(buf + o, size - o, fmt, ap);
        va_end(ap);
        if (n > 0) o += STRLEN(n);
        if (o >= size) o = size - 1;
    };
    if (size) buf[0] = 0;
    regnode* end = prog->program + 1 + prog->program_length;
    regnode* trie_end = nullptr;
    for (regnode* p = prog->program + 1; p < end;) {
        I32 idx = I32(p - prog->program);
        regnode* nx = Vesk_regnext(p);
        put("%d:%s", int(idx), VK_reg_name[p->type]);
        switch (p->type) {
        case EXACT: case EXACTF: case EXACTFL:
            put(" <%.*s>", int(p->flags), STRING(p));
            break;
        case CURLY: case CURLYX: case CURLYN: case CURLYM:
            if ((p->type == CURLYN || p->type == CURLYM) && p->flags) put("[%d]", int(p->flags));
            put(" {%d,%d}", int(ARG1(p)), int(ARG2(p)));
            break;
        case OPEN: case CLOSE: case REF: case REFF: case REFFL: case GROUPP: case INSUBP: case GOSUB:
            put("%u", ARG(p));
            break;
        case IFMATCH: case UNLESSM:
            if (p->flags) put("[-%d]", int(p->flags));
            break;
        case FOLDCHAR:
            put(" <%02x>", ARG(p));
            break;
        case TRIE: case TRIEC: {
            auto* t = static_cast<reg_trie_data*>(prog->data->slots[ARG(p)]);
            put("-%s <words=%u states=%u>", VK_reg_name[p->flags], unsigned(t->wordcount), unsigned(t->statecount - 1));
            if (p->type == TRIEC) S_dump_bitmap(put, TRIEC_BITMAP(p));
            break;
        }
        case ANYOF:
            S_dump_bitmap(put, ANYOF_BITMAP(p), (p->flags & CLASS_UNICODE_ALL) ? "+all" : "");
            break;
        default:
            break;
        }
        put(" (%d)\n", nx ? int(nx - prog->program) : 0);
        if (p->type == END) break;
        if (p->type == TRIE || p->type == TRIEC) trie_end = nx;
        p += S_node_units(p);
        /* What a trie took is filler; what its words go on with is shown. */
        while (p < trie_end && p->type == OPTIMIZED && !p->next_off) p++;
    }
}
