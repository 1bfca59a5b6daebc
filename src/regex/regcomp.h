/* regcomp.h: the regex engine's private records, shared by the compiler
 * (regcomp.cpp) and the matcher (regexec.cpp).
 *
 * A program is an array of 4-byte units: a magic unit (first byte 156),
 * then nodes. Each node is a head unit {flags, kind, next} followed by
 * regarglen[kind] argument units; literal nodes carry ceil(len/4) units of
 * bytes and class nodes 10 (11 with CLASS_LARGE). Links are unit
 * distances forward from the node's head; for the jump kinds
 * (reg_off_by_arg) the link lives in the 32-bit argument instead. */
#pragma once

#include "vesk.h"
#include "regnodes.h"

struct regnode {
    U8  flags;
    U8  type;
    U16 next_off;
};
static_assert(sizeof(regnode) == 4, "program units are 4 bytes");

/* The emitter's initial flags byte: recognisable in dumps, never read. */
constexpr U8 REG_FLAGS_FRESH = 222;
/* First byte of a program: the matcher refuses anything else. */
constexpr U8 REG_MAGIC = 156;
/* Literal runs stop collecting once they hold this many bytes; one more
 * character may still be added, so a node stays below 256 bytes. */
constexpr int REG_LITERAL_RUN_MAX = 127;

inline U32& ARG(regnode* p) { return *reinterpret_cast<U32*>(p + 1); }
inline U16& ARG1(regnode* p) { return reinterpret_cast<U16*>(p + 1)[0]; }
inline U16& ARG2(regnode* p) { return reinterpret_cast<U16*>(p + 1)[1]; }
inline I32& ARG2L(regnode* p) { return reinterpret_cast<I32*>(p + 1)[1]; }
inline char* STRING(regnode* p) { return reinterpret_cast<char*>(p + 1); }
inline U8 STR_LEN(regnode* p) { return p->flags; }
inline regnode* NEXTOPER(regnode* p) { return p + 1; }
inline regnode* NODE_OPERAND(regnode* p) { return p + 1 + regarglen[p->type]; }
inline int STR_UNITS(int len) { return (len + 3) / 4; }

/* Class node layout (ANYOF). */
constexpr int ANYOF_BITMAP_SIZE = 32;
constexpr int ANYOF_SKIP = 10;        /* units after the head, small form */
constexpr int ANYOF_CLASS_SKIP = 11;  /* with the class-bits word */
constexpr U8 CLASS_LOCALE = 0x01;
constexpr U8 CLASS_FOLD = 0x02;
constexpr U8 CLASS_INVERT = 0x04;
constexpr U8 CLASS_POSIXL = 0x08;
constexpr U8 CLASS_EOS = 0x10;
constexpr U8 CLASS_UNICODE = 0x20;
constexpr U8 CLASS_UNICODE_ALL = 0x40;
constexpr U8 CLASS_LARGE = 0x80;
constexpr U8 CLASS_RUNTIME = 0x0F;
inline U8* ANYOF_BITMAP(regnode* p) { return reinterpret_cast<U8*>(p + 2); }
inline U8* ANYOF_CLASSBITS(regnode* p) { return reinterpret_cast<U8*>(p + 10); }
inline bool ANYOF_TEST(regnode* p, unsigned c) { return ANYOF_BITMAP(p)[c >> 3] & (1u << (c & 7)); }
inline void ANYOF_SET(regnode* p, unsigned c) { ANYOF_BITMAP(p)[c >> 3] |= U8(1u << (c & 7)); }

/* Program data slots. */
struct program_data {
    U32    count;
    U8*    kinds;
    void** slots;
};

/* A named group: its name and group numbers in order of appearance. */
struct reg_name {
    char* name;
    I32   len;
    I32   count;
    I32*  nums;
};

/* Class data kept for \p and code points above 255 (kind 's'). */
struct reg_class_data {
    char* list;      /* the property list text */
    STRLEN list_len;
    /* Ranges of code points above 255, sorted pairs [lo, hi]. */
    U32*  ranges;
    I32   nranges;
    I32   prop_count;  /* \p properties and named classes in the list */
    SV*   swash;       /* built from the list on first need */
    /* Under /i, the full folds of members that fold to several
     * characters: entries of one length byte and that many UTF-8 bytes. */
    U8*   folds;
    U32   folds_len;
};

/* A trie of literal alternatives (data kind 't'; the slot after it, kind
 * 'u', holds the map of characters above 255, or null).
 *
 * Columns number the distinct characters of the words from 1 (0: not a
 * character of the trie); charmap gives the column of each byte value, and
 * under /i a character and its case twin share one. States number from 1
 * (the root); 0 means no state. The transitions of all states are packed
 * into trans: the transition of state s on column c is the entry at
 * states[s].base + c - 1 - uniquecharcount when that entry's check is s
 * (S_trie_next); base 0 means no transitions. Word and state numbers are
 * 16-bit where they are stored per word: a set of alternatives that would
 * need more than TRIE_MAX_COUNT states is left as plain alternation. */
constexpr U32 TRIE_MAX_COUNT = 65535;
struct reg_trie_state {
    U16 wordnum;        /* first word ending in this state, 0 none */
    U32 base;           /* see above */
};
struct reg_trie_trans {
    U32 next;           /* target state */
    U32 check;          /* owning state, 0 for an empty entry */
};
struct reg_trie_data {
    U32 refcount;
    U32 lasttrans;              /* entries of trans: one more than those in use */
    U16* charmap;               /* 256 columns */
    reg_trie_state* states;     /* statecount entries, entry 0 empty */
    reg_trie_trans* trans;      /* lasttrans entries */
    U8* bitmap;                 /* first bytes of a match (32 bytes), or null (moved into a TRIEC) */
    U32* wordlen;               /* characters of each word, index word - 1 */
    U16* jump;                  /* per word: units from the trie node to where its alternative
                                 * goes on (0: after the trie); entry 0: to the node after
                                 * the alternation. Null when every word goes on after the trie */
    U16* nextword;              /* next word with the same text, or null when none repeats */
    U16 uniquecharcount;
    U32 startstate;
    U64 minlen, maxlen;         /* shortest and longest word in characters */
    U32 statecount;             /* highest state + 1 */
    U32 wordcount;
};

/* The state after s on column c (1-based), or 0. */
inline U32 S_trie_next(const reg_trie_data* t, U32 s, U32 c) {
    U32 b = t->states[s].base;
    U32 u = t->uniquecharcount;
    if (!b || !c || b + c <= u) return 0;
    U32 i = b + c - 1 - u;
    if (i >= t->lasttrans || t->trans[i].check != s) return 0;
    return t->trans[i].next;
}
/* The column of a character above 255 in the trie's wide map, or 0. */
U32 S_trie_wide_column(HV* widemap, U32 cp);
inline U32 S_trie_column(const reg_trie_data* t, HV* widemap, U32 cp) {
    if (cp < 256) return t->charmap[cp];
    return widemap ? S_trie_wide_column(widemap, cp) : 0;
}

/* The Aho-Corasick automaton of a trie that starts the pattern (data kind
 * 'T'): the start-position scan finds every word of the trie in one pass
 * over the subject. fail gives each state's longest proper suffix that is
 * a trie state (0 for the root: a failure there leaves the automaton);
 * states is a copy of the trie's states whose wordnum is completed along
 * the failure links. The record owns the start node copy (kind
 * AHOCORASICK or AHOCORASICKC, argument: this record's slot) that the
 * program's start_class points to.
 *
 * Engine-private additions: for a trie over bytes the failure links are
 * also folded into a full byte table (delta), so that the scan costs one
 * load per subject byte; out_len gives the longest word ending in each
 * state or along its failure chain. */
struct reg_aho {
    U32 refcount;
    U32 trie;                   /* data slot of the trie */
    U32* fail;                  /* statecount entries */
    reg_trie_state* states;     /* statecount entries */
    /* Engine-private. */
    U32 statecount;
    U32 maxlen;                 /* longest word */
    U16* out_len;               /* statecount entries */
    U16* delta;                 /* statecount x 256 (row 0 unused), or null */
    regnode* node;              /* the start node copy */
};
/* A byte table costs 512 bytes a state; larger tries, and tries over
 * characters, scan through the failure links instead. */
constexpr U32 AHO_MAX_STATES = 1024;
/* Units of a TRIEC node: head, data slot, 32-byte first-byte set. */
constexpr int TRIEC_UNITS = 10;
inline U8* TRIEC_BITMAP(regnode* p) { return reinterpret_cast<U8*>(p + 2); }

struct regexp_program {
    I32 name_list_slot;
    U32 program_length;
    regnode* start_class;
    program_data* data;
    /* Engine-private additions after the published fields. */
    reg_name* names;
    I32 name_count;
    U32 whilem_count;    /* WHILEM nodes numbered 1..whilem_count */
    bool cache_ok;       /* repeat position cache is sound for this pattern */
    bool has_gosub;
    U8   first_bytes[ANYOF_BITMAP_SIZE]; /* bytes a match may start with */
    bool first_bytes_ok;
    bool can_be_empty_at_end;
    U8*  bigram;         /* 65536-bit set of the first two bytes of a match, or null */
    bool wants_utf8_twin; /* a byte pattern that a UTF-8 subject must see compiled as UTF-8 */
    REGEXP* utf8_twin;   /* that pattern compiled as UTF-8, for UTF-8 subjects */
    /* The last character count of a saved span's start: where, in which
     * value's string of which length, and how many characters before. */
    const SV* counted_sv;
    const char* counted_buf;
    STRLEN counted_len;
    I32 counted_bytes;
    I32 counted_chars;
    U32* code_slots;     /* data slot of each code block's start op, in pattern order */
    I32  code_count;
    /* Where each node's text lies in the pattern, kept by the tracing
     * build for its offsets table (null otherwise): word 0 the node
     * count, then an (offset, length) pair per node number. */
    U32* node_offsets;
    regnode program[1];
};

regexp_program* RX_PROG(REGEXP* rx);

/* Compiles the UTF-8 twin of a byte pattern: its code blocks are the
 * donor's own, so they are neither compiled nor refused again. */
REGEXP* S_compile_twin(const char* pat, STRLEN len, U32 flags, regexp_program* donor);

/* The node a node links to, or null: the jump kinds keep the link in
 * their argument, the rest in the 16-bit next field. */
inline regnode* Vesk_regnext(regnode* p) {
    if (!p) return nullptr;
    I32 off = reg_off_by_arg[p->type] ? I32(*reinterpret_cast<U32*>(p + 1)) : p->next_off;
    return off ? p + off : nullptr;
}

/* Shared services of the two units. */
void* S_re_malloc(size_t n);
void* S_re_calloc(size_t n, size_t m);
void* S_re_realloc(void* p, size_t n);
void  S_re_free(void* p);
[[noreturn]] void S_re_die(const char* fmt, ...) VK_PRINTF(1, 2);
/* The warning category of pattern compile and match warnings. */
constexpr U32 WARN_REGEXP = 20;
/* Issues msg when category cat is enabled. */
void  S_re_warn(U32 cat, const char* msg);
bool  S_reg_class_match(regexp_program* prog, regnode* n, U32 c);
size_t S_reg_class_fold_len(regexp_program* prog, regnode* n, const U8* p, const U8* end, bool utf8);
bool  S_is_word_byte(U8 c);
/* The character at s (before e) and its length; a malformed sequence is
 * its first byte alone. */
U32   S_utf8_decode(const U8* s, const U8* e, int* len);
extern const U8 VK_fold_ascii[256];
inline U8 S_ascii_lower(U8 c) { return (c >= 'A' && c <= 'Z') ? U8(c + 32) : c; }

/* These units are also compiled a second time, into the re extension,
 * with VESK_RE_TRACING defined: that build shares the match state and
 * the colours with this one, hands its own engine table to the patterns
 * it compiles, and writes trace lines through the RE_TRACE hooks (which
 * compile to nothing here). */
#ifdef VESK_RE_TRACING
#include "re_trace.h"
#define RE_TRACE(call) (call)
#define RE_ENGINE_TABLE my_reg_engine
#else
#define RE_TRACE(call) ((void)0)
#define RE_ENGINE_TABLE VK_core_reg_engine
#endif
