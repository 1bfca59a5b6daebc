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

/* A trie of literal alternatives (data kind 't'). State and word numbers
 * are 16-bit: a set of alternatives that would need more is left as plain
 * alternation instead of being built. Transitions of a state are the
 * sorted byte/target pairs edge_byte/edge_to[edge_start[s] .. edge_start[s+1]). */
constexpr U32 TRIE_MAX_COUNT = 65535;
struct reg_trie {
    U32  refcount;
    U16  state_count;   /* including the root, state 0 */
    U16  word_count;
    bool fold;          /* words are stored folded (ASCII) */
    U16  min_len, max_len;
    U32* edge_start;
    U8*  edge_byte;
    U16* edge_to;
    U16* accept;        /* per state: the word ending there, 0 for none */
};

/* The Aho-Corasick automaton of a trie that starts the pattern (data kind
 * 'T'): the start-position scan finds every word of the trie in one pass
 * over the subject. The failure links are folded into a full byte table,
 * so the scan costs one load per subject byte. The record owns the start
 * node copy (kind AHOCORASICK, argument: this record's slot) that the
 * program's start_class points to. */
struct reg_aho {
    U32  refcount;
    U32  trie;          /* data slot of the trie */
    U16  state_count;
    U16  max_len;       /* longest word */
    U16* fail;          /* per state: the longest proper suffix that is a trie state */
    U16* wordnum;       /* per state: the word ending there or along its failure chain, 0 none */
    U16* out_len;       /* per state: the longest word ending there or along the chain */
    U16* delta;         /* state_count x 256: the next state on each byte */
    regnode* node;      /* the start node copy */
};
/* A byte table costs 512 bytes a state; larger tries scan with the bigram
 * set instead. */
constexpr U32 AHO_MAX_STATES = 1024;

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
    bool has_high_literal; /* a byte pattern's literal holds bytes 0x80-0xFF */
    REGEXP* utf8_twin;   /* that pattern compiled as UTF-8, for UTF-8 subjects */
    regnode program[1];
};

regexp_program* RX_PROG(REGEXP* rx);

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
bool  S_reg_class_match(regexp_program* prog, regnode* n, U32 c);
size_t S_reg_class_fold_len(regexp_program* prog, regnode* n, const U8* p, const U8* end, bool utf8);
bool  S_is_word_byte(U8 c);
extern const U8 VK_fold_ascii[256];
inline U8 S_ascii_lower(U8 c) { return (c >= 'A' && c <= 'Z') ? U8(c + 32) : c; }
