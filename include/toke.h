/* toke.h: the lexer's interface: the token set and the keyword recogniser. */
#pragma once

#include "tokens.h"    /* generated from tools/data/tokens.tsv */
#include "keywords.h"  /* generated from tools/data/keywords.tsv */

/* Hint bit: the compile-time hints hash %^H is in use. */
#define HINT_LOCALIZE_HH 0x00020000

/* No keyword is longer than this. */
#define KEYWORD_MAX_LEN 16

/* ====================================================================== */
/* Parser state and source buffer                                         */
/* ====================================================================== */

/* One word of semantic value: an integer, an op tree or an allocated text. */
typedef union {
    I32   ival;
    OP*   opval;
    char* pval;
} YYSTYPE;

/* One entry of the parse stack. */
typedef struct parse_frame {
    YYSTYPE value;
    U16     state;
    I32     savestack_index;
    CV*     compcv;          /* counted; released when the entry is popped */
} parse_frame;

/* Forced tokens are queued here before the tokenizer returns them. */
#define FORCED_TOKENS_MAX 5
/* Size of the scratch buffer for words and identifiers. */
#define TOKENBUF_SIZE 256
/* Initial sizes of the parse stack and the bracket and case-modifier stacks. */
#define PARSE_STACK_START 200
#define BRACKET_STACK_START 120
#define CASEMOD_STACK_START 12

/* Tokenizer modes (lex_mode). */
#define LM_QUEUED           0
#define LM_FORMAT_LINE      1
#define LM_INTERP_CONCAT    3
#define LM_INTERP_END_MAYBE 4
#define LM_INTERP_END       5
#define LM_INTERP_START     6
#define LM_INTERP_PUSH      7
#define LM_INTERP_CASEMOD   8
#define LM_INTERP_CODE      9
#define LM_NORMAL           10
#define LM_NOT_PARSING      11

/* Expectations (expectation, deferred_expectation, bracket_stack bytes). */
#define EXPECT_OPERATOR     0
#define EXPECT_TERM         1
#define EXPECT_REF          2
#define EXPECT_STATEMENT    3
#define EXPECT_BLOCK        4
#define EXPECT_ATTR_BLOCK   5
#define EXPECT_ATTR_TERM    6
#define EXPECT_TERM_BLOCK   7
#define EXPECT_TERM_OR_DOR  8
/* A brace the tokenizer supplied itself; its closing brace is swallowed. */
#define FAKE_BRACKET        0x80

/* Flags of the buffer operations. */
#define LEXF_UTF8     0x00000001
#define LEXF_KEEP_OLD 0x00000002
#define LEXF_NO_READ  0x80000000

/* The state of the tokenizer and parser of one compilation unit. The field
 * order is part of the extension interface. */
struct parser_state {
    parser_state* prev_parser;
    YYSTYPE  lookahead_value;
    I32      lookahead_token;      /* -2: none */
    I32      error_shift_count;
    I32      stack_size;
    I32      reduce_length;
    parse_frame* stack;
    parse_frame* stack_top;
    I32      bracket_depth;
    I32      casemod_depth;
    char*    bracket_stack;
    char*    casemod_stack;
    U8       deferred_mode;
    bool     joining;
    U8       deferred_expectation;
    U8       expectation;
    I32      format_depth;
    OP*      pattern_op;
    OP*      quote_op;
    SV*      repl_text;
    U16      quote_kind;
    U16      last_listop_type;
    I32      interp_count;
    SV*      quote_text;
    I32      string_start_line;
    I32      string_end_line;
    char     string_open_delim;
    char     string_close_delim;
    char     pending_sigil;
    bool     preamble_done;
    U8       spare_[4];
    U8       sublex_outer_mode;
    U16      sublex_kind;
    OP*      sublex_op;
    char*    sublex_outer_bufptr;
    char*    sublex_outer_end;
    SV*      sublex_outer_text;   /* the text sublex_outer_bufptr points into */
    U32      sublex_outer_lines;  /* lines a here-document cut out of it */
    I32      level_floor;         /* save-stack level above the string's own saves */
    bool     parse_done;          /* the parse ran to its end without errors */
    SV*      src_text;
    char*    bufptr;
    char*    token_start;
    char*    prev_token_start;
    char*    src_end;
    char*    line_start;
    char*    last_unary_pos;
    char*    last_listop_pos;
    U32      pending_line;         /* all ones: none */
    U16      decl_keyword;
    U8       lex_mode;
    U8       error_total;
    HV*      decl_stash;
    VeskIO*  src_handle;
    AV*      src_filters;
    YYSTYPE  forced_values[FORCED_TOKENS_MAX];
    I32      forced_types[FORCED_TOKENS_MAX];
    I32      forced_count;
    COP*     saved_cop;
    char     tokenbuf[TOKENBUF_SIZE];
};

/* The filter function slot of a filter entry (an I/O value) is the slot
 * of a directory handle; this flag says it holds a filter. */
#define IOf_DIR_IS_FILTER 0x40
typedef I32 (*filter_fn)(int idx, SV* buf_sv, int maxlen);

#define VK_PARSER VK_parser

VESK_EXTERN_C_BEGIN
/* Switch state the end of the main program's input reads. */
VK_EXPORT extern bool VK_minus_n;
VK_EXPORT extern bool VK_minus_p;
VK_EXPORT extern bool VK_doextract;

VK_EXPORT void   Vesk_lex_start(SV* line, VeskIO* rsfp, bool new_filter);
VK_EXPORT void   Vesk_parser_free(void* parser);
VK_EXPORT void   Vesk_lex_end(void);
VK_EXPORT bool   Vesk_lex_bufutf8(void);
VK_EXPORT char*  Vesk_lex_grow_linestr(STRLEN len);
VK_EXPORT void   Vesk_lex_stuff_pvn(const char* pv, STRLEN len, U32 flags);
VK_EXPORT void   Vesk_lex_stuff_sv(SV* sv, U32 flags);
VK_EXPORT void   Vesk_lex_unstuff(char* ptr);
VK_EXPORT void   Vesk_lex_read_to(char* ptr);
VK_EXPORT void   Vesk_lex_discard_to(char* ptr);
VK_EXPORT bool   Vesk_lex_next_chunk(U32 flags);
VK_EXPORT I32    Vesk_lex_peek_unichar(U32 flags);
VK_EXPORT I32    Vesk_lex_read_unichar(U32 flags);
VK_EXPORT void   Vesk_lex_read_space(U32 flags);

VK_EXPORT SV*    Vesk_filter_add(filter_fn funcp, SV* datasv);
VK_EXPORT void   Vesk_filter_del(filter_fn funcp);
VK_EXPORT I32    Vesk_filter_read(int idx, SV* buf_sv, int maxlen);

VK_EXPORT I32 Vesk_keyword(const char* name, I32 len, bool all_keywords);

/* ====================================================================== */
/* Tokenizer                                                              */
/* ====================================================================== */
/* More switch state read by the program preamble. */
VK_EXPORT extern bool  VK_minus_l;
VK_EXPORT extern bool  VK_minus_a;
VK_EXPORT extern bool  VK_minus_F;
VK_EXPORT extern bool  VK_minus_E;
VK_EXPORT extern const char* VK_splitstr;
VK_EXPORT extern AV*   VK_preambleav;
/* The line and name of the sub whose body is being compiled. */
VK_EXPORT extern U32   VK_subline;
VK_EXPORT extern SV*   VK_subname;

/* Keyword plug-in hook: given a word, declines (0) or builds a complete
 * statement (1) or an expression (2) into *op, consuming source text. */
#define KEYWORD_PLUGIN_DECLINE 0
#define KEYWORD_PLUGIN_STMT    1
#define KEYWORD_PLUGIN_EXPR    2
typedef int (*Vesk_keyword_plugin_t)(const char* name, STRLEN len, OP** op);
VK_EXPORT extern Vesk_keyword_plugin_t VK_keyword_plugin;
VK_EXPORT int Vesk_keyword_plugin_standard(const char* name, STRLEN len, OP** op);

/* The next token; its value is left in VK_parser->lookahead_value. */
VK_EXPORT I32   Vesk_yylex(void);
VK_EXPORT char* Vesk_scan_num(const char* start, YYSTYPE* lvalp);
VK_EXPORT char* Vesk_scan_vstring(const char* s, const char* e, SV* sv);
VK_EXPORT NV    Vesk_str_to_version(SV* sv);
VK_EXPORT void  Vesk_pmflag(U32* pmfl, int ch);
/* Name of a token number ("TK_BAREWORD", or the character itself). */
VK_EXPORT const char* Vesk_token_name(I32 tok, char buf[8]);
/* Reported syntax errors; the parser provides the real one. */
VK_EXPORT int   Vesk_yyerror(const char* msg);
/* When set, the tokenizer's syntax errors go here instead (tools and tests
 * that run the tokenizer without a parser). */
typedef int (*Vesk_lex_error_fn)(const char* msg);
VK_EXPORT extern Vesk_lex_error_fn VK_lex_error_hook;
VK_EXPORT OP*   Vesk_newPMOP(I32 type, I32 flags);
VK_EXPORT I32 Vesk_keyword_lookup(const char* d, I32 len, int* feature);
VK_EXPORT extern const char* const VK_keyword_features[];
VESK_EXTERN_C_END
