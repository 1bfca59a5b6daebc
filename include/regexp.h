/* regexp.h: compiled patterns, the engine table and the match entry points.
 *
 * A pattern is compiled once into a REGEXP (the record is in sv.h); every
 * later operation on it goes through the engine table stored in its body,
 * so a pattern compiled by another engine keeps using that engine. Offsets
 * in paren_pair are byte offsets from the subject's start, -1 when unset;
 * the saved subject at subbeg begins suboffset bytes into the subject.
 * Lengths and counts are signed 32-bit with REG_INFTY_LEN meaning
 * unbounded. */
#pragma once


/* extflags: bits 0-5 are the caller's modifiers, the rest the compiler's
 * and the driver's facts about the pattern. */
#define RXf_PMf_MULTILINE    0x00000001u
#define RXf_PMf_SINGLELINE   0x00000002u
#define RXf_PMf_FOLD         0x00000004u
#define RXf_PMf_EXTENDED     0x00000008u
#define RXf_PMf_KEEPCOPY     0x00000010u
#define RXf_PMf_LOCALE       0x00000020u
#define RXf_PMf_COMPILETIME  0x0000003Fu
#define RXf_ANCH_BOL         0x00000100u
#define RXf_ANCH_MBOL        0x00000200u
#define RXf_ANCH_SBOL        0x00000400u
#define RXf_ANCH_GPOS        0x00000800u
#define RXf_GPOS_SEEN        0x00001000u
#define RXf_GPOS_FLOAT       0x00002000u
#define RXf_LOOKBEHIND_SEEN  0x00004000u
#define RXf_EVAL_SEEN        0x00008000u
#define RXf_CANY_SEEN        0x00010000u
#define RXf_NOSCAN           0x00020000u
#define RXf_CHECK_ALL        0x00040000u
#define RXf_MATCH_UTF8       0x00100000u
#define RXf_USE_INTUIT_NOML  0x00200000u
#define RXf_USE_INTUIT_ML    0x00400000u
#define RXf_INTUIT_TAIL      0x00800000u
#define RXf_SPLIT            0x01000000u
#define RXf_COPY_DONE        0x02000000u
#define RXf_TAINTED_SEEN     0x04000000u
#define RXf_TAINTED          0x08000000u
#define RXf_START_ONLY       0x10000000u
#define RXf_SKIPWHITE        0x20000000u
#define RXf_WHITE            0x40000000u
#define RXf_NULL             0x80000000u
#define RXf_ANCH_SINGLE      (RXf_ANCH_SBOL | RXf_ANCH_GPOS)
#define RXf_ANCH             (RXf_ANCH_BOL | RXf_ANCH_MBOL | RXf_ANCH_SBOL | RXf_ANCH_GPOS)
#define RXf_USE_INTUIT       (RXf_USE_INTUIT_NOML | RXf_USE_INTUIT_ML)

/* engine_flags */
#define ENG_SKIP             0x01u
#define ENG_IMPLICIT         0x02u
#define ENG_EXPENSIVE        0x04u
#define ENG_VERB_ARG_SEEN    0x08u
#define ENG_CUTGROUP_SEEN    0x10u
/* A leading run of a one-character class (\s+, \d+, [a-z]+): when an
 * attempt at a run's first character fails, the rest of the run fails too. */
#define ENG_SKIP_CLASS       0x20u

/* Exec flags (last argument of the exec slot). */
#define EXEC_COPY_SUBJECT    0x01u
#define EXEC_CHECKED         0x02u
#define EXEC_STUDIED         0x04u
#define EXEC_IGNORE_POS      0x08u
#define EXEC_NOT_FIRST       0x10u
/* Private to callers without a subject value: the buffer is UTF-8. */
#define EXEC_SUBJECT_UTF8    0x100u

/* A check literal's value starts with this much credit (BmUSEFUL, set by
 * Vesk_fbm_compile): a failed search adds REG_CHECK_MISS, one that moves
 * the start adds 1, one that finds the literal right at the start takes
 * 1, and a floating literal whose credit runs out is dropped. */
#define REG_CHECK_USEFUL     100
#define REG_CHECK_MISS       5

/* Counts and offsets: 2147483647 stands for "unbounded". */
#define REG_INFTY_LEN        I32_MAX
/* The largest repeat count a quantifier may give; 32767 means "infinite". */
#define REG_INFTY            32767

/* Named-capture requests of the named_buff slots. */
#define NAMED_FETCH          0x0001u
#define NAMED_STORE          0x0002u
#define NAMED_DELETE         0x0004u
#define NAMED_CLEAR          0x0008u
#define NAMED_EXISTS         0x0010u
#define NAMED_SCALAR         0x0020u
#define NAMED_FIRSTKEY       0x0040u
#define NAMED_NEXTKEY        0x0080u
#define NAMED_ONE            0x0100u   /* one value per name: its first defined capture */
#define NAMED_ALL            0x0200u   /* every capture of a name, as an array reference */
#define NAMED_REGNAME        0x0400u
#define NAMED_REGNAMES       0x0800u
#define NAMED_REGNAMES_COUNT 0x1000u

/* Group indexes of the numbered slots beyond the groups themselves. */
#define RX_BUFF_IDX_PREMATCH  -2
#define RX_BUFF_IDX_POSTMATCH -1

struct paren_pair {
    I32 start;
    I32 end;
};

struct check_substr {
    I32 min_offset;
    I32 max_offset;
    /* The literal as values in byte and UTF-8 form: the pattern's own form
     * is made at compile time, the other on first need (undef when the
     * literal cannot occur in byte text). */
    SV* bytes;
    SV* utf8;
    I32 end_shift;
    /* The literal as bytes, owned by the entry (the check entry shares the
     * chosen entry's). */
    char* lit;
    I32   lit_len;
    bool  lit_tail;   /* an end anchor follows: the value ends in "\n" */
};

struct check_substr_set {
    struct check_substr anchored;
    struct check_substr floating;
    struct check_substr check;
};

/* Body access: the REGEXP body (XREGEXP, sv.h) keeps the engine's
 * records behind untyped pointers. */
#define RX_BODY(rx)  ((rx)->sv_any)
#define RX_OFFS(rx)  (static_cast<struct paren_pair*>(RX_BODY(rx)->offs))
#define RX_CHECK(rx) (static_cast<struct check_substr_set*>(RX_BODY(rx)->check_substrs))
/* The saved subject is a copy of the whole subject, owned by the pattern:
 * a caller may go on matching in it at the same offsets. */
#define RX_WHOLE_COPY(rx) ((RX_BODY(rx)->extflags & RXf_COPY_DONE) && !RX_BODY(rx)->sub_span)

/* What the match driver hands the prefilter for a studied subject: where
 * the studied search stores the occurrence it found, and its position
 * in the study tables (-1: start afresh). */
struct scream_record {
    char** found_at;
    I32*   scan_pos;
};

typedef struct reg_engine {
    REGEXP* (*comp)(SV* pattern, U32 flags);
    I32     (*exec)(REGEXP* rx, char* stringarg, char* strend, char* strbeg,
                    I32 minend, SV* sv, void* data, U32 flags);
    char*   (*intuit)(REGEXP* rx, SV* sv, char* strpos, char* strend,
                      U32 flags, void* data);
    SV*     (*checkstr)(REGEXP* rx);
    void    (*free)(REGEXP* rx);
    void    (*numbered_buff_fetch)(REGEXP* rx, I32 paren, SV* sv);
    void    (*numbered_buff_store)(REGEXP* rx, I32 paren, SV* value);
    I32     (*numbered_buff_length)(REGEXP* rx, SV* sv, I32 paren);
    SV*     (*named_buff)(REGEXP* rx, SV* key, SV* value, U32 flags);
    SV*     (*named_buff_iter)(REGEXP* rx, SV* lastkey, U32 flags);
    SV*     (*qr_package)(REGEXP* rx);
} regexp_engine;

/* The match-wide state: one record shared by the whole engine (and by
 * other engines), copied whole onto the save stack by
 * Vesk_save_re_context so that a match started inside another leaves the
 * outer one's state intact. */
#define RE_STATE_TAINTED    0x01u   /* a locale test decided a step */
#define RE_STATE_LOOP_WARNED 0x02u  /* this match warned of the loop limit */
#define RE_STATE_PATTERN_UTF8 0x08u /* the pattern is UTF-8 */
struct reg_state {
    U32    flags;
    U32    open_starts_size;
    I32    eval_setup;
    bool   match_utf8;
    char*  subject_start;
    char*  input;
    char*  subject_end;
    struct paren_pair* offsets;
    U32*   last_paren;
    U32*   last_close_paren;
    char** open_starts;
    MAGIC* pos_magic;
    PMOP*  saved_curpm;
    PMOP*  own_curpm;
    char*  saved_copy;
    STRLEN saved_copy_len;
    STRLEN cache_size;
    I32    saved_pos;
    I32    cache_max_iter;
    I32    cache_left_iter;
    U32    open_count;
    U8*    cache;
    char*  try_start;
};

VESK_EXTERN_C_BEGIN
extern VK_EXPORT struct reg_state VK_reg_state;
VK_EXPORT void Vesk_save_re_context(void);
extern VK_EXPORT const regexp_engine VK_core_reg_engine;
extern VK_EXPORT const char* const VK_reg_name[];
extern VK_EXPORT const U8 VK_regkind[];
extern VK_EXPORT const U8 VK_simple[];
extern VK_EXPORT const U8 VK_varies[];

/* Compile: the pattern bytes (RXf_PMf_* and RXf_SPLIT flags; add
 * VESK_RE_UTF8 when the text is UTF-8). Errors croak; never returns a
 * partly built pattern. */
#define VESK_RE_UTF8 0x40u
VK_EXPORT REGEXP* Vesk_re_compile_pvn(const char* pat, STRLEN len, U32 flags);
/* The engine's comp slot: the pattern value's string and UTF-8 flag. */
VK_EXPORT REGEXP* Vesk_re_compile(SV* pattern, U32 flags);
VK_EXPORT REGEXP* Vesk_pregcomp(SV* pattern, U32 flags);
/* Engine tables a pattern may be compiled with besides the built-in one.
 * The hints hold a table as an integer (%^H{"regcomp"}), which scripts can
 * set to anything: only the built-in table and tables registered here are
 * ever called, any other value means the built-in engine. */
VK_EXPORT void    Vesk_reg_engine_register(const regexp_engine* engine);
VK_EXPORT const regexp_engine* Vesk_reg_engine_from_hint(SV* hint);
VK_EXPORT void    Vesk_pregfree(REGEXP* rx);
VK_EXPORT void    Vesk_pregfree2(REGEXP* rx);
VK_EXPORT void    Vesk_regfree_internal(REGEXP* rx);
VK_EXPORT REGEXP* Vesk_reg_temp_copy(REGEXP* dst, REGEXP* src);

/* Match: 1 when the pattern matched, 0 when not. */
VK_EXPORT I32   Vesk_regexec_flags(REGEXP* rx, char* stringarg, char* strend,
                                   char* strbeg, I32 minend, SV* sv,
                                   void* data, U32 flags);
VK_EXPORT I32   Vesk_pregexec(REGEXP* rx, char* stringarg, char* strend,
                              char* strbeg, I32 minend, SV* sv, U32 nosave);
/* After a match: keeps what its results read in memory the pattern owns,
 * the whole subject or only the captured span (sv: the value that owns
 * the subject, or null; continuing: a later match of the same //g run). */
void Vesk_reg_save_subject(REGEXP* rx, SV* sv, const char* strbeg, const char* strend, bool whole,
                           bool continuing);
/* A byte offset of the last match as a character offset (@- and @+). */
I32  Vesk_reg_char_offset(REGEXP* rx, I32 offset);
VK_EXPORT SV*   Vesk_re_intuit_string(REGEXP* rx);
VK_EXPORT char* Vesk_re_intuit_start(REGEXP* rx, SV* sv, char* strpos,
                                     char* strend, U32 flags, void* data);

/* Capture access slots of the built-in engine. */
VK_EXPORT void  Vesk_reg_numbered_buff_fetch(REGEXP* rx, I32 paren, SV* sv);
VK_EXPORT void  Vesk_reg_numbered_buff_store(REGEXP* rx, I32 paren, SV* value);
VK_EXPORT I32   Vesk_reg_numbered_buff_length(REGEXP* rx, SV* sv, I32 paren);
VK_EXPORT SV*   Vesk_reg_named_buff(REGEXP* rx, SV* key, SV* value, U32 flags);
VK_EXPORT SV*   Vesk_reg_named_buff_iter(REGEXP* rx, SV* lastkey, U32 flags);
VK_EXPORT SV*   Vesk_reg_qr_package(REGEXP* rx);

/* Quantifier syntax test shared with the lexer: "{n}", "{n,}", "{n,m}". */
VK_EXPORT bool  Vesk_regcurly(const char* s, const char* e);

/* Capture access without values: the span of group n of the last match
 * (false when unset or beyond the group count). */
VK_EXPORT bool  Vesk_reg_group_span(REGEXP* rx, I32 n, I32* start, I32* end);
/* Group numbers of a named group: the count, the numbers in *nums (owned by
 * the pattern); 0 when the name is unknown. */
VK_EXPORT I32   Vesk_reg_named_groups(REGEXP* rx, const char* name, STRLEN len,
                                      const I32** nums);
/* The first set group of a name after the last match (%+), or -1. */
VK_EXPORT I32   Vesk_reg_named_first_set(REGEXP* rx, const char* name, STRLEN len);
/* $REGMARK / $REGERROR of the last match of a pattern with named verbs
 * (null when unset). */
VK_EXPORT const char* Vesk_reg_last_mark(void);
VK_EXPORT const char* Vesk_reg_last_error(void);
/* Dump the node program in the one-line-per-node form the tests read. */
VK_EXPORT void  Vesk_regdump_to(REGEXP* rx, char* buf, STRLEN size);

/* Trace support. The six trace colours, in pairs (pattern text, the part
 * of the subject matched in the attempt, messages), and whether they have
 * been read from VESK_RE_COLORS (tab-separated; empty without it). */
#define REG_COLOR_COUNT 6
extern VK_EXPORT char* VK_colors[REG_COLOR_COUNT];
extern VK_EXPORT int   VK_colorset;
VK_EXPORT void  Vesk_reginitcolors(void);
/* The program dump and node description of traces: the built-in engine
 * does not trace, so both do nothing. */
struct regnode;
struct regexp_program;
VK_EXPORT void  Vesk_regdump(const REGEXP* rx);
VK_EXPORT void  Vesk_regprop(const REGEXP* rx, SV* sv, const struct regnode* node);
/* The Unicode property table of a class node, built first when build is
 * true (null when the class has none); through listp its definition text
 * and through foldsp its multi-character folds (an array reference), each
 * a new temporary or null. */
VK_EXPORT SV*   Vesk_regclass_swash(const struct regexp_program* prog, const struct regnode* node, bool build,
                                    SV** listp, SV** foldsp);
/* Turn the positional repeat cache off (for tests that compare results). */
VK_EXPORT void  Vesk_reg_set_cache_enabled(bool on);
/* Ignore the study's start-position facts (literals, start bytes, byte
 * pairs): every position is tried, for tests that compare results. */
VK_EXPORT void  Vesk_reg_set_start_optimised(bool on);
/* Compile repeats of a one-character group or of a fixed-length item as
 * general loops (off) or as the cheaper counted forms CURLYN and CURLYM
 * (on, the default), for tests that compare. */
VK_EXPORT void  Vesk_reg_set_curlyn(bool on);
VESK_EXTERN_C_END
