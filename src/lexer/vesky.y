/* vesky.y: the grammar of the language.
 *
 * The rules stay in this order: their numbers are those the parser tables
 * and the actions use, and a reduce/reduce conflict goes to the earlier
 * rule. Shift/reduce conflicts are settled by the precedence ladder below;
 * exactly 18 are not (all between an operand that could go on after "not"
 * and the operator that continues it) and are settled by shifting.
 *
 * This file is read by tools/gen_parser.py, which runs bison for the tables
 * and turns the actions into the body of the parser engine's reduce step
 * (src/lexer/vesky.cpp). In the actions, VP is the current parser state. */

%expect 18
%token-table

%union {
    I32   ival;
    OP*   opval;
    char* pval;
}

%token <ival> '{' '}' '[' ']' '-' '+' '$' '@' '%' '*' '&' ';'

%token <opval> TK_BAREWORD 258 TK_METHOD_WORD 259 TK_METHOD_WORD_PAREN 260 TK_READY_TERM 261
%token <opval> TK_PATTERN_OP 262 TK_LEXICAL_VAR 263 TK_SUB_NOARGS 264 TK_SUB_UNARY 265
%token <opval> TK_SUB_BLOCKFIRST 266 TK_PLUGIN_EXPR 267 TK_PLUGIN_STMT 268
%token <pval> TK_LABEL 269
%token <ival> TK_KW_FORMAT 270 TK_KW_SUB 271 TK_KW_ANON_SUB 272 TK_KW_PACKAGE 273 TK_KW_USE 274
%token <ival> TK_KW_WHILE 275 TK_KW_UNTIL 276 TK_KW_IF 277 TK_KW_UNLESS 278 TK_KW_ELSE 279
%token <ival> TK_KW_ELSIF 280 TK_KW_CONTINUE 281 TK_KW_FOREACH 282 TK_KW_GIVEN 283
%token <ival> TK_KW_WHEN 284 TK_KW_DEFAULT 285 TK_LOOP_CONTROL 286 TK_RANGE 287 TK_ELLIPSIS 288
%token <ival> TK_FUNC_NULLARY 289 TK_UNARY_PAREN 290 TK_LIST_PAREN 291 TK_UNARY 292 TK_LIST 293
%token <ival> TK_RELATIONAL 294 TK_EQUALITY 295 TK_MULTIPLICATIVE 296 TK_ADDITIVE 297
%token <ival> TK_LASTINDEX 298 TK_KW_DO 299 TK_HASH_OPEN 300 TK_BARE_CALL 301 TK_KW_LOCAL 302
%token <ival> TK_KW_MY 303 TK_KW_MY_SUB 304 TK_KW_REQUIRE 305 TK_ATTR_COLON 306
%token TK_PREC_LOWEST 307
%token TK_LOW_DOR 308
%token <ival> TK_LOW_OR 309 TK_LOW_AND 310 TK_LOW_NOT 311
%token <ival> ','
%token <ival> TK_ASSIGN 312
%token <ival> '?' ':'
%token <ival> TK_DEFINED_OR 313 TK_LOGICAL_OR 314 TK_LOGICAL_AND 315 TK_BIT_OR 316 TK_BIT_AND 317
%token <ival> TK_SHIFT 318 TK_BIND 319
%token <ival> '!' '~'
%token <ival> TK_BACKSLASH 320
%token TK_PREC_NEGATE 321
%token <ival> TK_POWER 322 TK_POST_DECR 323 TK_POST_INCR 324 TK_PRE_DECR 325 TK_PRE_INCR 326
%token <ival> TK_ARROW 327
%token <ival> ')' '('
%token TK_RESERVED_DECL 328

%type <ival> compilation_unit scope_enter topic_var unit_begin scope_enter_loose
%type <ival> pending_intro subroutine_begin anon_subroutine_begin format_begin use_begin
%type <pval> label_opt
%type <opval> brace_block body_block stmt_seq stmt simple_stmt else_tail cond_stmt when_stmt
%type <opval> cont_block loop_stmt given_stmt opt_simple loop_test inverted_test intro_expr
%type <opval> intro_opt_simple intro_inverted_test declaration reserved_decl format_decl
%type <opval> format_name_opt my_subroutine_decl subroutine_decl subroutine_name prototype_opt
%type <opval> subroutine_attrs_opt var_attrs subroutine_body package_decl use_decl low_expr
%type <opval> comma_expr list_op_call method_spec subscript_expr binary_term unary_term
%type <opval> anon_ctor do_term operand my_decl_term my_target list_opt list_opt_comma
%type <opval> loop_lexical code_var scalar_var array_var hash_var lastidx_var glob_var
%type <opval> indirect_obj

%nonassoc TK_PREC_LOWEST
%nonassoc TK_LOOP_CONTROL
%left TK_LOW_OR TK_LOW_DOR
%left TK_LOW_AND
%right TK_LOW_NOT
%nonassoc TK_LIST TK_SUB_BLOCKFIRST
%left ','
%right TK_ASSIGN
%right '?' ':'
%nonassoc TK_RANGE TK_ELLIPSIS
%left TK_LOGICAL_OR TK_DEFINED_OR
%left TK_LOGICAL_AND
%left TK_BIT_OR
%left TK_BIT_AND
%nonassoc TK_EQUALITY
%nonassoc TK_RELATIONAL
%nonassoc TK_UNARY TK_SUB_UNARY
%nonassoc TK_KW_REQUIRE
%left TK_SHIFT
%left TK_ADDITIVE
%left TK_MULTIPLICATIVE
%left TK_BIND
%right '!' '~' TK_BACKSLASH TK_PREC_NEGATE
%right TK_POWER
%nonassoc TK_PRE_INCR TK_PRE_DECR TK_POST_INCR TK_POST_DECR
%left TK_ARROW
%nonassoc ')'
%left '('
%left '[' '{'

%start compilation_unit

%%

compilation_unit
    : unit_begin stmt_seq
        { Vesk_newPROG(Vesk_block_end($1, $2)); $$ = 0; }
    ;

brace_block
    : '{' scope_enter stmt_seq '}'
        { if (VP->pending_line > (U32)$1) VP->pending_line = (U32)$1;
          $$ = Vesk_block_end($2, $3); }
    ;

scope_enter
    : %empty
        { $$ = Vesk_block_start(1); }
    ;

topic_var
    : %empty
        { $$ = (I32)Vesk_allocmy("$_", 2, 0); }
    ;

unit_begin
    : %empty
        { VP->expectation = EXPECT_STATEMENT; $$ = Vesk_block_start(1); }
    ;

body_block
    : '{' scope_enter_loose stmt_seq '}'
        { if (VP->pending_line > (U32)$1) VP->pending_line = (U32)$1;
          $$ = Vesk_block_end($2, $3); }
    ;

scope_enter_loose
    : %empty
        { $$ = Vesk_block_start(0); }
    ;

stmt_seq
    : %empty
        { $$ = nullptr; }
    | stmt_seq declaration
        { $$ = $1; }
    | stmt_seq stmt
        { $$ = Vesk_append_list(OP_LINESEQ, $1, $2);
          VK_pad_reset_pending = true;
          if ($1 && $2) VK_hints |= HINT_BLOCK_SCOPE; }
    ;

stmt
    : label_opt cond_stmt
        { $$ = Vesk_newSTATEOP(0, $1, $2); }
    | loop_stmt
        { $$ = $1; }
    | given_stmt
        { $$ = $1; }
    | label_opt when_stmt
        { $$ = Vesk_newSTATEOP(0, $1, $2); }
    | label_opt ';'
        { if ($1) {
              $$ = Vesk_newSTATEOP(0, $1, Vesk_newOP(OP_NULL, 0));
          } else {
              $$ = nullptr;
              VP->pending_line = (U32)-1;
          }
          VP->expectation = EXPECT_STATEMENT; }
    | label_opt simple_stmt ';'
        { $$ = Vesk_newSTATEOP(0, $1, $2); VP->expectation = EXPECT_STATEMENT; }
    | label_opt TK_PLUGIN_STMT
        { $$ = Vesk_newSTATEOP(0, $1, $2); }
    ;

simple_stmt
    : error
        { $$ = nullptr; }
    | low_expr
        { $$ = $1; }
    | low_expr TK_KW_IF low_expr
        { $$ = Vesk_newLOGOP(OP_AND, 0, $3, $1); }
    | low_expr TK_KW_UNLESS low_expr
        { $$ = Vesk_newLOGOP(OP_OR, 0, $3, $1); }
    | low_expr TK_KW_WHILE low_expr
        { $$ = Vesk_newLOOPOP(OPf_PARENS, 1, Vesk_scalar($3), $1); }
    | low_expr TK_KW_UNTIL inverted_test
        { $$ = Vesk_newLOOPOP(OPf_PARENS, 1, $3, $1); }
    | low_expr TK_KW_FOREACH low_expr
        { $$ = Vesk_newFOROP(0, nullptr, (U32)$2, nullptr, $3, $1, nullptr); }
    | low_expr TK_KW_WHEN low_expr
        { $$ = Vesk_newWHENOP($3, Vesk_scope($1)); }
    ;

else_tail
    : %empty
        { $$ = nullptr; }
    | TK_KW_ELSE body_block
        { ($2)->flags |= OPf_PARENS; $$ = Vesk_scope($2); }
    | TK_KW_ELSIF '(' intro_expr ')' body_block else_tail
        { VP->pending_line = (U32)$1;
          $$ = Vesk_newCONDOP(0, Vesk_newSTATEOP(OPf_SPECIAL, nullptr, $3), Vesk_scope($5), $6);
          VK_hints |= HINT_BLOCK_SCOPE; }
    ;

cond_stmt
    : TK_KW_IF '(' scope_enter intro_expr ')' body_block else_tail
        { VP->pending_line = (U32)$1;
          $$ = Vesk_block_end($3, Vesk_newCONDOP(0, $4, Vesk_scope($6), $7)); }
    | TK_KW_UNLESS '(' scope_enter intro_inverted_test ')' body_block else_tail
        { VP->pending_line = (U32)$1;
          $$ = Vesk_block_end($3, Vesk_newCONDOP(0, $4, Vesk_scope($6), $7)); }
    ;

when_stmt
    : TK_KW_WHEN '(' scope_enter intro_expr ')' body_block
        { $$ = Vesk_block_end($3, Vesk_newWHENOP($4, Vesk_scope($6))); }
    | TK_KW_DEFAULT brace_block
        { $$ = Vesk_newWHENOP(nullptr, Vesk_scope($2)); }
    ;

cont_block
    : %empty
        { $$ = nullptr; }
    | TK_KW_CONTINUE brace_block
        { $$ = Vesk_scope($2); }
    ;

loop_stmt
    : label_opt TK_KW_WHILE '(' scope_enter loop_test ')' pending_intro body_block cont_block
        { VP->pending_line = (U32)$2;
          $$ = Vesk_block_end($4, Vesk_newSTATEOP(0, $1,
                   Vesk_newWHILEOP(0, 1, nullptr, $2, $5, $8, $9, $7))); }
    | label_opt TK_KW_UNTIL '(' scope_enter inverted_test ')' pending_intro body_block cont_block
        { VP->pending_line = (U32)$2;
          $$ = Vesk_block_end($4, Vesk_newSTATEOP(0, $1,
                   Vesk_newWHILEOP(0, 1, nullptr, $2, $5, $8, $9, $7))); }
    | label_opt TK_KW_FOREACH TK_KW_MY scope_enter loop_lexical '(' intro_expr ')' body_block cont_block
        { $$ = Vesk_block_end($4, Vesk_newFOROP(0, $1, (U32)$2, $5, $7, $9, $10)); }
    | label_opt TK_KW_FOREACH scalar_var '(' scope_enter intro_expr ')' body_block cont_block
        { $$ = Vesk_block_end($5, Vesk_newFOROP(0, $1, (U32)$2, Vesk_mod($3, OP_ENTERLOOP), $6, $8, $9)); }
    | label_opt TK_KW_FOREACH '(' scope_enter intro_expr ')' body_block cont_block
        { $$ = Vesk_block_end($4, Vesk_newFOROP(0, $1, (U32)$2, nullptr, $5, $7, $8)); }
    | label_opt TK_KW_FOREACH '(' scope_enter intro_opt_simple ';' loop_test ';' pending_intro intro_opt_simple ')' body_block
        { VP->pending_line = (U32)$2;
          OP* loop = Vesk_newSTATEOP(0, $1,
                         Vesk_newWHILEOP(0, 1, nullptr, $2, Vesk_scalar($7), $12, $10, $9));
          if ($5)
              loop = Vesk_append_elem(OP_LINESEQ,
                         Vesk_newSTATEOP(0, $1 ? Vesk_savepv($1) : nullptr, $5), loop);
          $$ = Vesk_block_end($4, loop); }
    | label_opt brace_block cont_block
        { $$ = Vesk_newSTATEOP(0, $1, Vesk_newWHILEOP(0, 1, nullptr, -1, nullptr, $2, $3, 0)); }
    ;

given_stmt
    : label_opt TK_KW_GIVEN '(' scope_enter topic_var intro_expr ')' body_block
        { VP->pending_line = (U32)$2;
          $$ = Vesk_block_end($4, Vesk_newSTATEOP(0, $1,
                   Vesk_newGIVENOP($6, Vesk_scope($8), (PADOFFSET)$5))); }
    ;

pending_intro
    : %empty
        { $$ = (VK_min_intro_pending && VK_max_intro_pending >= VK_min_intro_pending) ? 1 : 0;
          Vesk_intro_my(); }
    ;

opt_simple
    : %empty
        { $$ = nullptr; }
    | simple_stmt
        { $$ = $1; }
    ;

loop_test
    : %empty
        { YYSTYPE tmplval;
          Vesk_scan_num("1", &tmplval);
          $$ = tmplval.opval; }
    | low_expr
        { $$ = $1; }
    ;

inverted_test
    : low_expr
        { $$ = Vesk_invert(Vesk_scalar($1)); }
    ;

intro_expr
    : low_expr
        { $$ = $1; Vesk_intro_my(); }
    ;

intro_opt_simple
    : opt_simple
        { $$ = $1; Vesk_intro_my(); }
    ;

intro_inverted_test
    : inverted_test
        { $$ = $1; Vesk_intro_my(); }
    ;

label_opt
    : %empty
        { $$ = nullptr; }
    | TK_LABEL
        { $$ = $1; }
    ;

declaration
    : format_decl
        { $$ = $1; }
    | subroutine_decl
        { $$ = $1; }
    | my_subroutine_decl
        { $$ = $1; }
    | package_decl
        { $$ = $1; }
    | use_decl
        { $$ = $1; }
    | reserved_decl
        { $$ = $1; }
    ;

reserved_decl
    : TK_RESERVED_DECL
        { $$ = Vesk_newOP(OP_NULL, 0); }
    ;

format_decl
    : TK_KW_FORMAT format_begin format_name_opt brace_block
        { CV* fmtcv = (CV*)SvREFCNT_inc((SV*)VK_compcv);
          Vesk_newFORM($2, $3, $4);
          $$ = nullptr;
          if (CvOUTSIDE(fmtcv) && !(CvFLAGS(CvOUTSIDE(fmtcv)) & CVf_UNIQUE)) {
              SvREFCNT_inc((SV*)fmtcv);
              Vesk_pad_add_anon((SV*)fmtcv, OP_NULL);
          } }
    ;

format_name_opt
    : TK_BAREWORD
        { $$ = $1; }
    | %empty
        { $$ = nullptr; }
    ;

my_subroutine_decl
    : TK_KW_MY_SUB subroutine_begin subroutine_name prototype_opt subroutine_attrs_opt subroutine_body
        { SvREFCNT_inc((SV*)VK_compcv);
          Vesk_newMYSUB($2, $3, $4, $5, $6);  /* always dies: lexical subs are reserved */
          $$ = nullptr; }
    ;

subroutine_decl
    : TK_KW_SUB subroutine_begin subroutine_name prototype_opt subroutine_attrs_opt subroutine_body
        { SvREFCNT_inc((SV*)VK_compcv);
          Vesk_newATTRSUB($2, $3, $4, $5, $6);
          $$ = nullptr; }
    ;

subroutine_begin
    : %empty
        { $$ = Vesk_start_subparse(0, 0);
          Vesk_save_pushptr(VK_compcv, SAVEt_FREESV); }
    ;

anon_subroutine_begin
    : %empty
        { $$ = Vesk_start_subparse(0, CVf_ANON);
          Vesk_save_pushptr(VK_compcv, SAVEt_FREESV); }
    ;

format_begin
    : %empty
        { $$ = Vesk_start_subparse(1, 0);
          Vesk_save_pushptr(VK_compcv, SAVEt_FREESV); }
    ;

subroutine_name
    : TK_BAREWORD
        { $$ = $1;
          S_mark_special_block($1); }
    ;

prototype_opt
    : %empty
        { $$ = nullptr; }
    | TK_READY_TERM
        { $$ = $1; }
    ;

subroutine_attrs_opt
    : %empty
        { $$ = nullptr; }
    | TK_ATTR_COLON TK_READY_TERM
        { $$ = $2; }
    | TK_ATTR_COLON
        { $$ = nullptr; }
    ;

var_attrs
    : TK_ATTR_COLON TK_READY_TERM
        { $$ = $2; }
    | TK_ATTR_COLON
        { $$ = nullptr; }
    ;

subroutine_body
    : brace_block
        { $$ = $1; }
    | ';'
        { $$ = nullptr; VP->expectation = EXPECT_STATEMENT; }
    ;

package_decl
    : TK_KW_PACKAGE TK_BAREWORD TK_BAREWORD ';'
        { Vesk_package($3);
          if ($2) Vesk_package_version($2);
          $$ = nullptr; }
    ;

use_begin
    : %empty
        { S_mark_compcv_special(); $$ = 0; }
    ;

use_decl
    : TK_KW_USE subroutine_begin use_begin TK_BAREWORD TK_BAREWORD list_opt ';'
        { SvREFCNT_inc((SV*)VK_compcv);
          Vesk_utilize($1, $2, $4, $5, $6);
          $$ = nullptr; }
    ;

low_expr
    : low_expr TK_LOW_AND low_expr
        { $$ = Vesk_newLOGOP(OP_AND, 0, $1, $3); }
    | low_expr TK_LOW_OR low_expr
        { $$ = Vesk_newLOGOP($2, 0, $1, $3); }
    | low_expr TK_LOW_DOR low_expr
        { $$ = Vesk_newLOGOP(OP_DOR, 0, $1, $3); }
    | comma_expr %prec TK_PREC_LOWEST
        { $$ = $1; }
    ;

comma_expr
    : comma_expr ','
        { $$ = $1; }
    | comma_expr ',' operand
        { $$ = Vesk_append_elem(OP_LIST, $1, $3); }
    | operand
        { $$ = $1; }
    ;

list_op_call
    : TK_LIST indirect_obj comma_expr
        { $$ = Vesk_convert($1, OPf_STACKED,
                   Vesk_prepend_elem(OP_LIST, Vesk_newGVREF($1, $2), $3)); }
    | TK_LIST_PAREN '(' indirect_obj low_expr ')'
        { $$ = Vesk_convert($1, OPf_STACKED,
                   Vesk_prepend_elem(OP_LIST, Vesk_newGVREF($1, $3), $4)); }
    | operand TK_ARROW method_spec '(' list_opt_comma ')'
        { $$ = Vesk_convert(OP_ENTERSUB, OPf_STACKED,
                   Vesk_append_elem(OP_LIST,
                       Vesk_prepend_elem(OP_LIST, Vesk_scalar($1), $5),
                       Vesk_newUNOP(OP_METHOD, 0, $3))); }
    | operand TK_ARROW method_spec
        { $$ = Vesk_convert(OP_ENTERSUB, OPf_STACKED,
                   Vesk_append_elem(OP_LIST, Vesk_scalar($1), Vesk_newUNOP(OP_METHOD, 0, $3))); }
    | TK_METHOD_WORD indirect_obj list_opt
        { $$ = Vesk_convert(OP_ENTERSUB, OPf_STACKED,
                   Vesk_append_elem(OP_LIST, Vesk_prepend_elem(OP_LIST, $2, $3),
                       Vesk_newUNOP(OP_METHOD, 0, $1))); }
    | TK_METHOD_WORD_PAREN indirect_obj '(' list_opt_comma ')'
        { $$ = Vesk_convert(OP_ENTERSUB, OPf_STACKED,
                   Vesk_append_elem(OP_LIST, Vesk_prepend_elem(OP_LIST, $2, $4),
                       Vesk_newUNOP(OP_METHOD, 0, $1))); }
    | TK_LIST list_opt
        { $$ = Vesk_convert($1, 0, $2); }
    | TK_LIST_PAREN '(' list_opt_comma ')'
        { $$ = Vesk_convert($1, 0, $3); }
    | TK_SUB_BLOCKFIRST anon_subroutine_begin brace_block
        /* the block argument is made before the list is read; its value
         * sits in an integer-kind slot, so error recovery leaves it alone */
        { SvREFCNT_inc((SV*)VK_compcv);
          $<opval>$ = Vesk_newANONATTRSUB($2, nullptr, nullptr, $3); }
      list_opt
        { $$ = Vesk_newUNOP(OP_ENTERSUB, OPf_STACKED,
                   Vesk_append_elem(OP_LIST, Vesk_prepend_elem(OP_LIST, $<opval>4, $5), $1)); }
    ;

method_spec
    : TK_METHOD_WORD
        { $$ = $1; }
    | scalar_var
        { $$ = $1; }
    ;

subscript_expr
    : glob_var '{' low_expr ';' '}'
        { $$ = Vesk_newBINOP(OP_GELEM, 0, $1, Vesk_scalar($3));
          VP->expectation = EXPECT_OPERATOR; }
    | scalar_var '[' low_expr ']'
        { $$ = Vesk_newBINOP(OP_AELEM, 0, Vesk_oopsAV($1), Vesk_scalar($3)); }
    | operand TK_ARROW '[' low_expr ']'
        { $$ = Vesk_newBINOP(OP_AELEM, 0, Vesk_doref(Vesk_newAVREF($1), OP_RV2AV, true),
                             Vesk_scalar($4)); }
    | subscript_expr '[' low_expr ']'
        { $$ = Vesk_newBINOP(OP_AELEM, 0, Vesk_doref(Vesk_newAVREF($1), OP_RV2AV, true),
                             Vesk_scalar($3)); }
    | scalar_var '{' low_expr ';' '}'
        { $$ = Vesk_newBINOP(OP_HELEM, 0, Vesk_oopsHV($1), Vesk_jmaybe($3));
          VP->expectation = EXPECT_OPERATOR; }
    | operand TK_ARROW '{' low_expr ';' '}'
        { $$ = Vesk_newBINOP(OP_HELEM, 0, Vesk_doref(Vesk_newHVREF($1), OP_RV2HV, true),
                             Vesk_jmaybe($4));
          VP->expectation = EXPECT_OPERATOR; }
    | subscript_expr '{' low_expr ';' '}'
        { $$ = Vesk_newBINOP(OP_HELEM, 0, Vesk_doref(Vesk_newHVREF($1), OP_RV2HV, true),
                             Vesk_jmaybe($3));
          VP->expectation = EXPECT_OPERATOR; }
    | operand TK_ARROW '(' ')'
        { $$ = Vesk_newUNOP(OP_ENTERSUB, OPf_STACKED, Vesk_newCVREF(0, Vesk_scalar($1))); }
    | operand TK_ARROW '(' low_expr ')'
        { $$ = Vesk_newUNOP(OP_ENTERSUB, OPf_STACKED,
                   Vesk_append_elem(OP_LIST, $4, Vesk_newCVREF(0, Vesk_scalar($1)))); }
    | subscript_expr '(' low_expr ')'
        { $$ = Vesk_newUNOP(OP_ENTERSUB, OPf_STACKED,
                   Vesk_append_elem(OP_LIST, $3, Vesk_newCVREF(0, Vesk_scalar($1)))); }
    | subscript_expr '(' ')'
        { $$ = Vesk_newUNOP(OP_ENTERSUB, OPf_STACKED, Vesk_newCVREF(0, Vesk_scalar($1))); }
    | '(' low_expr ')' '[' low_expr ']'
        { $$ = Vesk_newSLICEOP(0, $5, $2); }
    | '(' ')' '[' low_expr ']'
        { $$ = Vesk_newSLICEOP(0, $4, nullptr); }
    ;

binary_term
    : operand TK_ASSIGN operand
        { $$ = Vesk_newASSIGNOP(OPf_STACKED, $1, $2, $3); }
    | operand TK_POWER operand
        { $$ = Vesk_newBINOP($2, 0, Vesk_scalar($1), Vesk_scalar($3)); }
    | operand TK_MULTIPLICATIVE operand
        { if ($2 != OP_REPEAT) Vesk_scalar($1);
          $$ = Vesk_newBINOP($2, 0, $1, Vesk_scalar($3)); }
    | operand TK_ADDITIVE operand
        { $$ = Vesk_newBINOP($2, 0, Vesk_scalar($1), Vesk_scalar($3)); }
    | operand TK_SHIFT operand
        { $$ = Vesk_newBINOP($2, 0, Vesk_scalar($1), Vesk_scalar($3)); }
    | operand TK_RELATIONAL operand
        { $$ = Vesk_newBINOP($2, 0, Vesk_scalar($1), Vesk_scalar($3)); }
    | operand TK_EQUALITY operand
        { $$ = Vesk_newBINOP($2, 0, Vesk_scalar($1), Vesk_scalar($3)); }
    | operand TK_BIT_AND operand
        { $$ = Vesk_newBINOP($2, 0, Vesk_scalar($1), Vesk_scalar($3)); }
    | operand TK_BIT_OR operand
        { $$ = Vesk_newBINOP($2, 0, Vesk_scalar($1), Vesk_scalar($3)); }
    | operand TK_RANGE operand
        { $$ = Vesk_newRANGE($2, Vesk_scalar($1), Vesk_scalar($3)); }
    | operand TK_LOGICAL_AND operand
        { $$ = Vesk_newLOGOP(OP_AND, 0, $1, $3); }
    | operand TK_LOGICAL_OR operand
        { $$ = Vesk_newLOGOP(OP_OR, 0, $1, $3); }
    | operand TK_DEFINED_OR operand
        { $$ = Vesk_newLOGOP(OP_DOR, 0, $1, $3); }
    | operand TK_BIND operand
        { $$ = Vesk_bind_match($2, $1, $3); }
    ;

unary_term
    : '-' operand %prec TK_PREC_NEGATE
        { $$ = Vesk_newUNOP(OP_NEGATE, 0, Vesk_scalar($2)); }
    | '+' operand %prec TK_PREC_NEGATE
        { $$ = $2; }
    | '!' operand
        { $$ = Vesk_newUNOP(OP_NOT, 0, Vesk_scalar($2)); }
    | '~' operand
        { $$ = Vesk_newUNOP(OP_COMPLEMENT, 0, Vesk_scalar($2)); }
    | operand TK_POST_INCR
        { $$ = Vesk_newUNOP(OP_POSTINC, 0, Vesk_mod(Vesk_scalar($1), OP_POSTINC)); }
    | operand TK_POST_DECR
        { $$ = Vesk_newUNOP(OP_POSTDEC, 0, Vesk_mod(Vesk_scalar($1), OP_POSTDEC)); }
    | TK_PRE_INCR operand
        { $$ = Vesk_newUNOP(OP_PREINC, 0, Vesk_mod(Vesk_scalar($2), OP_PREINC)); }
    | TK_PRE_DECR operand
        { $$ = Vesk_newUNOP(OP_PREDEC, 0, Vesk_mod(Vesk_scalar($2), OP_PREDEC)); }
    ;

anon_ctor
    : '[' low_expr ']'
        { $$ = Vesk_newANONLIST($2); }
    | '[' ']'
        { $$ = Vesk_newANONLIST(nullptr); }
    | TK_HASH_OPEN low_expr ';' '}'
        { $$ = Vesk_newANONHASH($2); }
    | TK_HASH_OPEN ';' '}'
        { $$ = Vesk_newANONHASH(nullptr); }
    | TK_KW_ANON_SUB anon_subroutine_begin prototype_opt subroutine_attrs_opt brace_block
        { SvREFCNT_inc((SV*)VK_compcv);
          $$ = Vesk_newANONATTRSUB($2, $3, $4, $5); }
    ;

do_term
    : TK_KW_DO operand %prec TK_UNARY
        { $$ = Vesk_dofile($2, $1); }
    | TK_KW_DO brace_block
        { $$ = Vesk_newUNOP(OP_NULL, OPf_SPECIAL, Vesk_scope($2)); }
    | TK_KW_DO TK_BAREWORD '(' ')'
        { $$ = S_do_sub_call(nullptr, Vesk_newCVREF(OPpENTERSUB_AMPER, Vesk_scalar($2))); }
    | TK_KW_DO TK_BAREWORD '(' low_expr ')'
        { $$ = S_do_sub_call($4, Vesk_newCVREF(OPpENTERSUB_AMPER, Vesk_scalar($2))); }
    | TK_KW_DO scalar_var '(' ')'
        { $$ = S_do_sub_call(nullptr, Vesk_newCVREF(0, Vesk_scalar($2))); }
    | TK_KW_DO scalar_var '(' low_expr ')'
        { $$ = S_do_sub_call($4, Vesk_newCVREF(0, Vesk_scalar($2))); }
    ;

operand
    : binary_term
        { $$ = $1; }
    | unary_term
        { $$ = $1; }
    | anon_ctor
        { $$ = $1; }
    | do_term
        { $$ = $1; }
    | operand '?' operand ':' operand
        { $$ = Vesk_newCONDOP(0, $1, $3, $5); }
    | TK_BACKSLASH operand
        { $$ = Vesk_newUNOP(OP_REFGEN, 0, Vesk_mod($2, OP_REFGEN)); }
    | my_decl_term
        { $$ = $1; }
    | TK_KW_LOCAL operand %prec TK_UNARY
        { $$ = Vesk_localize($2, $1); }
    | '(' low_expr ')'
        { $$ = Vesk_sawparens($2); }
    | '(' ')'
        { $$ = Vesk_sawparens(Vesk_newNULLLIST()); }
    | scalar_var %prec '('
        { $$ = $1; }
    | glob_var %prec '('
        { $$ = $1; }
    | hash_var %prec '('
        { $$ = $1; }
    | array_var %prec '('
        { $$ = $1; }
    | lastidx_var %prec '('
        { $$ = Vesk_newUNOP(OP_AV2ARYLEN, 0, Vesk_doref($1, OP_AV2ARYLEN, true)); }
    | subscript_expr %prec '('
        { $$ = $1; }
    | array_var '[' low_expr ']'
        { $$ = Vesk_prepend_elem(OP_ASLICE, Vesk_newOP(OP_PUSHMARK, 0),
                   Vesk_newLISTOP(OP_ASLICE, 0, Vesk_list($3), Vesk_doref($1, OP_ASLICE, true))); }
    | array_var '{' low_expr ';' '}'
        { $$ = Vesk_prepend_elem(OP_HSLICE, Vesk_newOP(OP_PUSHMARK, 0),
                   Vesk_newLISTOP(OP_HSLICE, 0, Vesk_list($3),
                       Vesk_doref(Vesk_oopsHV($1), OP_HSLICE, true)));
          VP->expectation = EXPECT_OPERATOR; }
    | TK_READY_TERM %prec '('
        { $$ = $1; }
    | code_var %prec '('
        { $$ = Vesk_newUNOP(OP_ENTERSUB, 0, Vesk_scalar($1)); }
    | code_var '(' ')'
        { $$ = Vesk_newUNOP(OP_ENTERSUB, OPf_STACKED, Vesk_scalar($1)); }
    | code_var '(' low_expr ')'
        { $$ = Vesk_newUNOP(OP_ENTERSUB, OPf_STACKED, Vesk_append_elem(OP_LIST, $3, Vesk_scalar($1))); }
    | TK_BARE_CALL TK_BAREWORD list_opt
        { $$ = Vesk_newUNOP(OP_ENTERSUB, OPf_STACKED, Vesk_append_elem(OP_LIST, $3, Vesk_scalar($2))); }
    | TK_LOOP_CONTROL
        { $$ = Vesk_newOP($1, OPf_SPECIAL); VK_hints |= HINT_BLOCK_SCOPE; }
    | TK_LOOP_CONTROL operand
        { $$ = Vesk_newLOOPEX($1, $2); }
    | TK_LOW_NOT comma_expr
        { $$ = Vesk_newUNOP(OP_NOT, 0, Vesk_scalar($2)); }
    | TK_UNARY
        { $$ = Vesk_newOP($1, 0); }
    | TK_UNARY brace_block
        { $$ = Vesk_newUNOP($1, 0, $2); }
    | TK_UNARY operand
        { $$ = Vesk_newUNOP($1, 0, $2); }
    | TK_KW_REQUIRE
        { $$ = Vesk_newOP(OP_REQUIRE, $1 ? OPf_SPECIAL : 0); }
    | TK_KW_REQUIRE operand
        { $$ = Vesk_newUNOP(OP_REQUIRE, $1 ? OPf_SPECIAL : 0, $2); }
    | TK_SUB_UNARY
        { $$ = Vesk_newUNOP(OP_ENTERSUB, OPf_STACKED, Vesk_scalar($1)); }
    | TK_SUB_UNARY operand
        { $$ = Vesk_newUNOP(OP_ENTERSUB, OPf_STACKED, Vesk_append_elem(OP_LIST, $2, Vesk_scalar($1))); }
    | TK_FUNC_NULLARY
        { $$ = Vesk_newOP($1, 0); }
    | TK_FUNC_NULLARY '(' ')'
        { $$ = Vesk_newOP($1, 0); }
    | TK_SUB_NOARGS
        { $$ = Vesk_newUNOP(OP_ENTERSUB, OPf_STACKED, Vesk_scalar($1)); }
    | TK_UNARY_PAREN '(' ')'
        { $$ = ($1 == OP_NOT)
                   ? Vesk_newUNOP(OP_NOT, 0, Vesk_newSVOP(OP_CONST, 0, Vesk_newSViv(0)))
                   : Vesk_newOP($1, OPf_SPECIAL); }
    | TK_UNARY_PAREN '(' low_expr ')'
        { $$ = Vesk_newUNOP($1, 0, $3); }
    | TK_PATTERN_OP '(' comma_expr ')'
        { $$ = Vesk_pmruntime($1, $3, true); }
    | TK_BAREWORD
        { $$ = $1; }
    | list_op_call
        { $$ = $1; }
    | TK_ELLIPSIS
        { $$ = Vesk_newLISTOP(OP_DIE, 0, Vesk_newOP(OP_PUSHMARK, 0),
                   Vesk_newSVOP(OP_CONST, 0, Vesk_newSVpvn("Unimplemented", 13))); }
    | TK_PLUGIN_EXPR
        { $$ = $1; }
    ;

my_decl_term
    : TK_KW_MY my_target var_attrs
        { $$ = Vesk_my_attrs($2, $3); }
    | TK_KW_MY my_target
        { $$ = Vesk_localize($2, $1); }
    ;

my_target
    : '(' low_expr ')'
        { $$ = Vesk_sawparens($2); }
    | '(' ')'
        { $$ = Vesk_sawparens(Vesk_newNULLLIST()); }
    | scalar_var %prec '('
        { $$ = $1; }
    | hash_var %prec '('
        { $$ = $1; }
    | array_var %prec '('
        { $$ = $1; }
    ;

list_opt
    : %empty %prec TK_PREC_LOWEST
        { $$ = nullptr; }
    | comma_expr %prec TK_PREC_LOWEST
        { $$ = $1; }
    ;

list_opt_comma
    : %empty
        { $$ = nullptr; }
    | low_expr
        { $$ = $1; }
    | low_expr ','
        { $$ = $1; }
    ;

loop_lexical
    : scalar_var
        { VP->decl_keyword = 0; $$ = Vesk_my_attrs($1, nullptr); }
    ;

code_var
    : '&' indirect_obj
        { $$ = Vesk_newCVREF($1, $2); }
    ;

scalar_var
    : '$' indirect_obj
        { $$ = Vesk_newSVREF($2); }
    ;

array_var
    : '@' indirect_obj
        { $$ = Vesk_newAVREF($2); }
    ;

hash_var
    : '%' indirect_obj
        { $$ = Vesk_newHVREF($2); }
    ;

lastidx_var
    : TK_LASTINDEX indirect_obj
        { $$ = Vesk_newAVREF($2); }
    ;

glob_var
    : '*' indirect_obj
        { $$ = Vesk_newGVREF(0, $2); }
    ;

indirect_obj
    : TK_BAREWORD
        { $$ = Vesk_scalar($1); }
    | scalar_var %prec TK_PREC_LOWEST
        { $$ = Vesk_scalar($1); }
    | brace_block
        { $$ = Vesk_scope($1); }
    | TK_LEXICAL_VAR
        { $$ = $1; }
    ;

%%
