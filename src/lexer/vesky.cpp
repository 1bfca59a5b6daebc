/* vesky.cpp: the parser engine, syntax errors and the set-up of sub bodies.
 *
 * The engine runs the packed LALR(1) tables generated from vesky.y over the
 * parse stack of the current parser_state. Every stack entry remembers the
 * save-stack level and the code value being compiled when it was pushed,
 * so that error recovery and an error raised inside an action can pop
 * entries, free the ops they hold and unwind their scopes: nothing on the
 * stack outlives the parse. */
#include "vesk.h"

#include <cctype>
#include <initializer_list>
#include <cstdio>

#include "vesky_tables.h"

/* ====================================================================== */
/* What the grammar calls                                                 */
/* ====================================================================== */
/* The parser, and constructors of the op-tree builder that no shared
 * header declares yet. */
VESK_EXTERN_C_BEGIN
VK_EXPORT I32  Vesk_yyparse(void);
VK_EXPORT I32  Vesk_start_subparse(I32 is_format, U32 flags);
VK_EXPORT OP*  Vesk_pmruntime(OP* o, OP* expr, bool isreg);
VK_EXPORT void Vesk_package(OP* o);
VK_EXPORT void Vesk_package_version(OP* v);
VK_EXPORT void Vesk_utilize(int aver, I32 floor, OP* version, OP* idop, OP* arg);
VK_EXPORT OP*  Vesk_dofile(OP* term, I32 force_builtin);
VK_EXPORT OP*  Vesk_newASSIGNOP(I32 flags, OP* left, I32 optype, OP* right);
VESK_EXTERN_C_END

U32 VK_subline = 0;
SV* VK_subname = nullptr;

/* ====================================================================== */
/* Helpers of the grammar actions                                         */
/* ====================================================================== */

#define VP VK_parser
/* Hint bit: the enclosing block needs a real scope. */
static constexpr U32 HINT_BLOCK_SCOPE = 0x100;
/* Warning category of the deprecated "do SUB(...)" form. */
static constexpr U32 WARN_DEPRECATED_DO = 2;

/* Mark the code value being compiled as a special block (BEGIN, END...). */
static void S_mark_compcv_special(void) {
    if (VK_compcv) {
        CvFLAGS(VK_compcv) |= CVf_UNIQUE;
        SvFLAGS((SV*)VK_compcv) |= SVf_FAKE;
    }
}

static void S_mark_special_block(OP* name) {
    if (!name)
        return;
    SV* const sv = cSVOPx_sv(name);
    const char* const s = SvPOK(sv) ? SvPVX(sv) : SvPV_nolen(sv);
    for (const char* special : {"BEGIN", "END", "INIT", "CHECK", "UNITCHECK"})
        if (strcmp(s, special) == 0) {
            S_mark_compcv_special();
            return;
        }
}

/* `do NAME(...)` and `do $code(...)`: a deprecated sub call. */
static OP* S_do_sub_call(OP* args, OP* cvref) {
    Vesk_ck_warner_d(WARN_DEPRECATED_DO, "Use of \"do\" to call subroutines is deprecated");
    OP* list = args ? Vesk_append_elem(OP_LIST, args, Vesk_scalar(cvref)) : Vesk_scalar(cvref);
    return Vesk_newUNOP(OP_ENTERSUB, OPf_SPECIAL | OPf_STACKED, list);
}

/* ====================================================================== */
/* Parser engine                                                          */
/* ====================================================================== */

/* The look-ahead marker of "none" and the end token. */
static constexpr I32 YYEMPTY_TOKEN = -2;
static constexpr I32 YYEND_TOKEN = 0;
/* Internal symbols: the error symbol and the catch-all undefined symbol. */
static constexpr int YYERROR_SYMBOL = 1;
static constexpr int YYUNDEF_SYMBOL = 2;
/* The highest external token number. */
static constexpr I32 YYMAX_EXTERNAL_TOKEN = 328;
/* Tokens to shift after an error before errors are reported again. */
static constexpr I32 YYERROR_SHIFTS = 3;
/* Value kinds of a symbol whose value is an op tree, or a label's text. */
static constexpr U8 YYKIND_OP = 2;
static constexpr U8 YYKIND_PV = 3;

static inline int S_symbol_of(I32 token) {
    if (token <= 0)
        return 0;
    return token > YYMAX_EXTERNAL_TOKEN ? YYUNDEF_SYMBOL : yytranslate[token];
}

static inline void S_frame_fill(parse_frame* f, int state, YYSTYPE value) {
    f->state = (U16)state;
    f->value = value;
    f->compcv = VK_compcv ? (CV*)SvREFCNT_inc((SV*)VK_compcv) : nullptr;
    f->savestack_index = VK_savestack_ix;
}

static inline void S_frame_drop_cv(parse_frame* f) {
    if (f->compcv) {
        Vesk_sv_free((SV*)f->compcv);
        f->compcv = nullptr;
    }
}

/* The pattern op of the string the lexer is inside (or about to read):
 * the lexer still fills it, so error recovery leaves it to the end of
 * the unit, which frees what a failed unit leaves. */
static bool S_lexer_holds(const OP* o) {
    return VK_parser && (o == VK_parser->sublex_op || o == (const OP*)VK_parser->pattern_op);
}

/* Free the op an entry holds, in the pad it was compiled under. What
 * the entry saved is restored, but never below what the lexer saved for
 * the string or pattern it is inside (its state outside, the text it
 * reads): a syntax error inside a string must not take those away. */
static void S_frame_free_op(parse_frame* f, bool clear_latefree) {
    I32 floor = f->savestack_index;
    if (VK_parser && floor < VK_parser->level_floor)
        floor = VK_parser->level_floor;
    if (VK_savestack_ix > floor)
        Vesk_leave_scope(floor);
    if (yy_type_tab[yystos[f->state]] == YYKIND_OP && f->value.opval) {
        if (S_lexer_holds(f->value.opval))
            return;
        if (f->compcv && f->compcv != VK_compcv) {
            VK_compcv = f->compcv;
            PADLIST* const pl = CvPADLIST(VK_compcv);
            if (pl) {
                VK_comppad = (AV*)AvARRAY((AV*)pl)[1];
                VK_curpad = AvARRAY(VK_comppad);
            }
        }
        if (clear_latefree)
            f->value.opval->latefree = 0;
        /* An entry pushed as a sub body began names the sub, while ops
         * read before it have their slots elsewhere. */
        Vesk_op_free_failed(f->value.opval);
    } else if (yy_type_tab[yystos[f->state]] == YYKIND_PV) {
        Vesk_safesysfree(f->value.pval);
        f->value.pval = nullptr;
    }
}

/* Scope-exit clean-up: what an error raised inside the parse left on the
 * stack is freed here. */
static void S_clear_yystack(void* p) {
    parser_state* const parser = (parser_state*)p;
    if (!parser->stack || parser->stack_top == parser->stack)
        return;
    parse_frame* ps = parser->stack_top;
    for (I32 i = 0; i < parser->reduce_length && ps > parser->stack; i++, ps--)
        S_frame_drop_cv(ps);
    for (; ps > parser->stack; ps--) {
        S_frame_free_op(ps, false);
        S_frame_drop_cv(ps);
    }
    parser->stack_top = parser->stack;
}

static void S_grow_stack(parser_state* parser) {
    const I32 top = (I32)(parser->stack_top - parser->stack);
    if ((size_t)parser->stack_size > SIZE_MAX / 2 / sizeof(parse_frame))
        Vesk_croak("%s", "panic: memory wrap");
    parser->stack_size *= 2;
    parser->stack = (parse_frame*)Vesk_safesysrealloc(parser->stack,
                                                      (size_t)parser->stack_size * sizeof(parse_frame));
    parser->stack_top = parser->stack + top;
}

I32 Vesk_yyparse(void) {
    parser_state* const parser = VK_parser;
    Vesk_push_scope();
    Vesk_save_destructor_x(S_clear_yystack, parser);
    I32 result;
    for (;;) {
        parse_frame* ps = parser->stack_top;
        int state = ps->state;
        parser->reduce_length = 0;
        if ((ps - parser->stack) + 1 >= parser->stack_size - 1) {
            S_grow_stack(parser);
            ps = parser->stack_top;
        }
        int yyn = yypact[state];
        int action;  /* > 0 shift to, < 0 reduce by -action, 0 error */
        if (yyn == YYPACT_NINF) {
            action = -yydefact[state];
        } else {
            if (parser->lookahead_token == YYEMPTY_TOKEN)
                parser->lookahead_token = Vesk_yylex();
            if (parser->lookahead_token <= 0)
                parser->lookahead_token = YYEND_TOKEN;
            const int t = S_symbol_of(parser->lookahead_token);
            const int i = yyn + t;
            if (i >= 0 && i <= YYLAST && yycheck[i] == t) {
                const int a = yytable[i];
                action = (a == 0 || a == YYTABLE_NINF) ? 0 : a;
            } else {
                action = -yydefact[state];
            }
        }
        if (action == YYFINAL) {
            result = 0;
            break;
        }
        if (action > 0) {
            /* shift */
            if (parser->lookahead_token != YYEND_TOKEN)
                parser->lookahead_token = YYEMPTY_TOKEN;
            parser->stack_top = ++ps;
            S_frame_fill(ps, action, parser->lookahead_value);
            if (parser->error_shift_count > 0)
                parser->error_shift_count--;
            continue;
        }
        if (action < 0) {
            /* reduce */
            const int rule = -action;
            const int len = yyr2[rule];
            parser->reduce_length = len;
            YYSTYPE yyval = ps[1 - len].value;
            switch (rule) {
#include "vesky_actions.inc"
            default:
                break;
            }
            ps = parser->stack_top;  /* an action may have grown the stack */
            for (int k = 0; k < len; k++)
                S_frame_drop_cv(ps - k);
            ps -= len - 1;
            parser->stack_top = ps;
            const int lhs = yyr1[rule] - YYNTOKENS;
            const int below = ps[-1].state;
            const int gi = yypgoto[lhs] + below;
            const int next = (gi >= 0 && gi <= YYLAST && yycheck[gi] == below) ? yytable[gi]
                                                                              : yydefgoto[lhs];
            S_frame_fill(ps, next, yyval);
            continue;
        }
        /* syntax error */
        if (parser->error_shift_count == 0)
            Vesk_yyerror("syntax error");
        if (parser->error_shift_count == YYERROR_SHIFTS) {
            if (parser->lookahead_token == YYEND_TOKEN) {
                S_frame_drop_cv(parser->stack_top);
                for (ps = parser->stack_top - 1; ps >= parser->stack + 1; ps--) {
                    parser->stack_top = ps;
                    S_frame_free_op(ps, true);
                    S_frame_drop_cv(ps);
                }
                parser->stack_top = parser->stack;
                result = 1;
                break;
            }
            OP* const discarded = parser->lookahead_value.opval;
            const U8 kind = yy_type_tab[S_symbol_of(parser->lookahead_token)];
            if (kind == YYKIND_OP && discarded && !S_lexer_holds(discarded))
                Vesk_op_free(discarded);
            else if (kind == YYKIND_PV)
                Vesk_safesysfree(parser->lookahead_value.pval);
            parser->lookahead_token = YYEMPTY_TOKEN;
        }
        parser->error_shift_count = YYERROR_SHIFTS;
        bool aborted = false;
        for (;;) {
            ps = parser->stack_top;
            const int st = ps->state;
            const int n = yypact[st];
            if (n != YYPACT_NINF) {
                const int i = n + YYERROR_SYMBOL;
                if (i >= 0 && i <= YYLAST && yycheck[i] == YYERROR_SYMBOL && yytable[i] > 0)
                    break;
            }
            if (ps == parser->stack) {
                aborted = true;
                break;
            }
            S_frame_free_op(ps, true);
            S_frame_drop_cv(ps);
            parser->stack_top = ps - 1;
        }
        if (aborted) {
            result = 1;
            break;
        }
        const int a = yytable[yypact[parser->stack_top->state] + YYERROR_SYMBOL];
        if (a == YYFINAL) {
            result = 0;
            break;
        }
        parser->stack_top = ++ps;
        S_frame_fill(ps, a, parser->lookahead_value);
    }
    for (parse_frame* f = parser->stack_top; f > parser->stack; f--)
        S_frame_drop_cv(f);
    parser->stack_top = parser->stack;
    /* A parse that gave up may leave the op or label of a token it read
     * and never shifted. */
    if (result != 0 && parser->lookahead_token != YYEMPTY_TOKEN &&
        parser->lookahead_token != YYEND_TOKEN) {
        const U8 kind = yy_type_tab[S_symbol_of(parser->lookahead_token)];
        if (kind == YYKIND_OP && parser->lookahead_value.opval) {
            Vesk_op_free(parser->lookahead_value.opval);
            parser->lookahead_value.opval = nullptr;
        } else if (kind == YYKIND_PV) {
            Vesk_safesysfree(parser->lookahead_value.pval);
            parser->lookahead_value.pval = nullptr;
        }
        parser->lookahead_token = YYEMPTY_TOKEN;
    }
    if (result == 0 && !parser->error_total)
        parser->parse_done = true;
    Vesk_pop_scope();
    return result;
}

/* ====================================================================== */
/* Syntax errors and sub-body compile set-up                              */
/* ====================================================================== */

/* Errors of one unit before the compilation stops. */
static constexpr int ERROR_LIMIT = 10;
/* A token's text is quoted in the message when it is nearer than this. */
static constexpr ptrdiff_t NEAR_TEXT_MAX = 200;
/* Warning category of warn-only syntax messages. */
static constexpr U32 WARN_SYNTAX_CATEGORY = 28;

/* Append formatted text to a message value. */
static void S_cat(SV* m, SV* piece) {
    Vesk_sv_catsv_flags(m, piece, 0);
    SvREFCNT_dec(piece);
}

static const char* S_skip_white(const char* s, const char* end) {
    while (s < end && (*s == ' ' || *s == '\t' || *s == '\n' || *s == '\r' || *s == '\f'))
        s++;
    return s;
}

/* Developer tools that show the token stream replace this reporter with one
 * that prints each message where it happens, hence weak. */
__attribute__((weak)) int Vesk_yyerror(const char* msg) {
    parser_state* const p = VK_parser;
    const char* context = nullptr;
    STRLEN contlen = 0;
    char phrase[32];
    const char* where = nullptr;
    const I32 yychar = p->lookahead_token;
    if (yychar == YYEND_TOKEN || (yychar == ';' && !p->src_handle)) {
        where = "at EOF";
    } else if (p->prev_token_start && p->bufptr > p->prev_token_start &&
               p->bufptr - p->prev_token_start < NEAR_TEXT_MAX &&
               p->prev_token_start != p->token_start && p->token_start != p->bufptr) {
        context = S_skip_white(p->prev_token_start, p->bufptr);
        contlen = (STRLEN)(p->bufptr - context);
    } else if (p->token_start && p->bufptr > p->token_start &&
               p->bufptr - p->token_start < NEAR_TEXT_MAX) {
        context = S_skip_white(p->token_start, p->bufptr);
        contlen = (STRLEN)(p->bufptr - context);
    } else if (yychar >= 256) {
        where = "next token ???";
    } else if (yychar == YYEMPTY_TOKEN) {
        if (p->lex_mode == LM_NORMAL || (p->lex_mode == LM_QUEUED && p->deferred_mode == LM_NORMAL))
            where = "at end of line";
        else if (p->pattern_op)
            where = "within pattern";
        else
            where = "within string";
    } else {
        const int c = yychar & 0xff;
        if (c < 32)
            snprintf(phrase, sizeof phrase, "next char ^%c", (char)(c ^ 64));
        else if (c < 127 && isprint(c))
            snprintf(phrase, sizeof phrase, "next char %c", (char)c);
        else
            snprintf(phrase, sizeof phrase, "next char \\%03o", c);
        where = phrase;
    }
    const char* const file = CopFILE(VK_curcop) ? CopFILE(VK_curcop) : "-";
    /* Mortal: the queue copies the message, and a warning made fatal may
     * leave from here. */
    SV* const m =
        Vesk_sv_2mortal(Vesk_newSVpvf("%s at %s line %ld, ", msg, file, (long)CopLINE(VK_curcop)));
    if (context)
        S_cat(m, Vesk_newSVpvf("near \"%.*s\"\n", (int)contlen, context));
    else
        S_cat(m, Vesk_newSVpvf("%s\n", where));
    if (p->string_start_line < p->string_end_line &&
        ((I32)CopLINE(VK_curcop) == p->string_end_line ||
         (I32)CopLINE(VK_curcop) == p->string_end_line + 1)) {
        S_cat(m, Vesk_newSVpvf("  (Might be a runaway multi-line %c%c string starting on line %ld)\n",
                               p->string_open_delim, p->string_close_delim,
                               (long)p->string_start_line));
        p->string_end_line = 0;
    }
    if (VK_in_eval & EVAL_WARNONLY) {
        Vesk_ck_warner_d(WARN_SYNTAX_CATEGORY, "%-p", (void*)m);
    } else {
        Vesk_qerror(m);
    }
    if (p->error_total >= ERROR_LIMIT) {
        SV* const errsv = VK_errgv && GvGP(VK_errgv) ? GvSV(VK_errgv) : nullptr;
        if (VK_in_eval && errsv && SvTRUE(errsv))
            Vesk_croak("%-p%s has too many errors.\n", (void*)errsv, file);
        Vesk_croak("%s has too many errors.\n", file);
    }
    p->decl_keyword = 0;
    p->decl_stash = nullptr;
    return 0;
}



I32 Vesk_start_subparse(I32 is_format, U32 flags) {
    const I32 oldsavestack_ix = VK_savestack_ix;
    CV* const outsidecv = VK_compcv;
    Vesk_save_int((int*)&VK_subline);
    Vesk_save_generic_svref(&VK_subname);
    Vesk_save_vptr(&VK_compcv);
    VK_compcv = (CV*)Vesk_newSV_type(is_format ? SVt_PVFM : SVt_PVCV);
    CvFLAGS(VK_compcv) |= (U16)flags;
    VK_subline = VK_curcop ? CopLINE(VK_curcop) : 0;
    CvPADLIST(VK_compcv) = Vesk_pad_new(PADNEW_SAVE | PADNEW_SAVESUB);
    CvOUTSIDE(VK_compcv) = outsidecv ? (CV*)SvREFCNT_inc((SV*)outsidecv) : nullptr;
    CvOUTSIDE_SEQ(VK_compcv) = VK_cop_seqmax;
    return oldsavestack_ix;
}

