/* transawk: the awk grammar and the parser's helpers.
 *
 * Reduction actions build the node tree (transawk.h) bottom up; a value on
 * the parser's stack is a node index, or for T_FUN1 and T_FUNN the node type
 * of the built-in.  Conflicts that no precedence resolves are resolved as
 * shift, and the lexer turns every '}' into ';' '}', which is what lets a
 * statement end at a closing brace.  Array parameters of user functions are
 * found through curarghash: a parameter used as an array while its body is
 * parsed becomes a STAR node when the whole definition is reduced. */
%{
#include "transawk.h"
#include "util.h"

#include <cstring>

/* The parser's stacks hold this many entries; one more is an overflow. */
#define YYINITDEPTH 500
#define YYMAXDEPTH 500

/* The engine's own message for a full stack is reported in the
 * translator's words. */
static const char *S_parser_message(const char *msg)
{
    return strcmp(msg, "memory exhausted") == 0 ? "yacc stack overflow" : msg;
}
#define YY_(Msgid) S_parser_message(Msgid)

int root, begins, ends;

static int S_is_str(int node)
{
    return node && node_type(node) == OSTR && node_len(node) == 1;
}

static void S_mark_lval(int node)
{
    if (node_type(node) == OFLD || node_type(node) == OVFLD)
        lval_field = 1;
}
%}

%define api.value.type {int}

%token T_BEGIN 257 T_END 258 T_REGEX 259 T_SEMINEW 260 T_NEWLINE 261
%token T_COMMENT 262 T_FUN1 263 T_FUNN 264 T_GRGR 265 T_PRINT 266 T_PRINTF 267
%token T_SPRINTF_OLD 268 T_SPRINTF_NEW 269 T_SPLIT 270 T_IF 271 T_ELSE 272
%token T_WHILE 273 T_FOR 274 T_IN 275 T_EXIT 276 T_NEXT 277 T_BREAK 278
%token T_CONTINUE 279 T_RET 280 T_GETLINE 281 T_DO 282 T_SUB 283 T_GSUB 284
%token T_MATCH 285 T_FUNCTION 286 T_USERFUN 287 T_DELETE 288 T_ASGNOP 289
%token T_OROR 290 T_ANDAND 291 T_NUMBER 292 T_VAR 293 T_SUBSTR 294 T_INDEX 295
%token T_MATCHOP 296 T_RELOP 297 T_STRING 299 T_NOT 301 T_INCR 302 T_DECR 303
%token T_FIELD 304 T_VFIELD 305 T_SVFIELD 306

%right T_ASGNOP
%right '?' ':'
%left T_OROR
%left T_ANDAND
%left T_NOT
%left T_VAR T_NUMBER T_INDEX T_SUBSTR
%left T_MATCHOP T_RELOP '<' '>'
%left T_IN
%left '+' '-'
%left '*' '/' '%'
%left UNARY
%right '^'
%left T_VFIELD
%left 'p'

%start program

%%

program : junk hunks
            { root = oper4(OPROG, $1, begins, $2, ends); }
        ;

begin_block : T_BEGIN '{' nl states '}' junk
            { begins = oper4(OJUNK, begins, $3, $4, $6); in_begin = 0; $$ = 0; }
        ;

end_block : T_END '{' nl states '}'
            { ends = oper3(OJUNK, ends, $3, $4); $$ = 0; }
        | end_block T_NEWLINE
            { $$ = $1; }
        ;

hunks   : hunks hunk junk
            { $$ = oper3(OHUNKS, $1, $2, $3); }
        | /* empty */
            { $$ = 0; }
        ;

hunk    : pattern
            /* A pattern alone prints the record, so it needs the output
             * record separator as a print statement does. */
            { $$ = oper1(OHUNK, $1); need_entire = 1; saw_ORS = 1; }
        | pattern '{' nl states '}'
            { $$ = oper2(OHUNK, $1, oper2(OJUNK, $3, $4)); }
        | T_FUNCTION T_USERFUN '(' param_list ')' nl '{' nl states '}'
            { fixfargs($2, $4, 0); $$ = oper5(OUSERDEF, $2, $4, $6, $8, $9); }
        | '{' nl states '}'
            { $$ = oper2(OHUNK, 0, oper2(OJUNK, $2, $3)); }
        | begin_block
        | end_block
        ;

param_list : expr_list
            { $$ = rememberargs($1); }
        ;

pattern : cond
            { $$ = oper1(OPAT, $1); }
        | cond ',' cond
            { $$ = oper2(ORANGE, $1, $3); }
        ;

cond    : expr
        | match_cond
        | relation
        | logic
        | cond '?' expr ':' expr
            { $$ = oper3(OCOND, $1, $3, $5); }
        ;

logic   : '(' logic ')'
            { $$ = oper1(OCPAREN, $2); }
        | cond T_ANDAND nl cond
            { $$ = oper3(OCANDAND, $1, $3, $4); }
        | cond T_OROR nl cond
            { $$ = oper3(OCOROR, $1, $3, $4); }
        | T_NOT cond
            { $$ = oper1(OCNOT, $2); }
        ;

relation : expr T_RELOP expr
            { $$ = oper3(ORELOP, $2, $1, $3); }
        | expr '>' expr
            { $$ = oper3(ORELOP, string(">", 0), $1, $3); }
        | expr '<' expr
            { $$ = oper3(ORELOP, string("<", 0), $1, $3); }
        | '(' relation ')'
            { $$ = oper1(ORPAREN, $2); }
        ;

match_cond : expr T_MATCHOP expr
            { $$ = oper3(OMATCHOP, $2, $1, $3); }
        | expr T_MATCHOP T_REGEX
            { $$ = oper3(OMATCHOP, $2, $1, oper1(OREGEX, $3)); }
        | T_REGEX
            { $$ = oper1(OREGEX, $1); }
        | '(' match_cond ')'
            { $$ = oper1(OMPAREN, $2); }
        ;

expr    : term
        | expr term
            { $$ = oper2(OCONCAT, $1, $2); }
        | expr '?' expr ':' expr
            { $$ = oper3(OCOND, $1, $3, $5); }
        | lvalue T_ASGNOP cond
            { $$ = oper3(OASSIGN, $2, $1, $3); S_mark_lval($1); }
        ;

sprintf_word : T_SPRINTF_NEW
        | T_SPRINTF_OLD
        ;

term    : lvalue
        | T_NUMBER
            { $$ = oper1(ONUM, $1); }
        | T_STRING
            { $$ = oper1(OSTR, $1); }
        | term '+' term
            { $$ = oper2(OADD, $1, $3); }
        | term '-' term
            { $$ = oper2(OSUBTRACT, $1, $3); }
        | term '*' term
            { $$ = oper2(OMULT, $1, $3); }
        | term '/' term
            { $$ = oper2(ODIV, $1, $3); }
        | term '%' term
            { $$ = oper2(OMOD, $1, $3); }
        | term '^' term
            { $$ = oper2(OPOW, $1, $3); }
        | term T_IN T_VAR
            { $$ = oper2(ODEFINED, aryrefarg($3), $1); }
        | lvalue T_INCR
            { $$ = oper1(OPOSTINCR, $1); S_mark_lval($1); }
        | lvalue T_DECR
            { $$ = oper1(OPOSTDECR, $1); S_mark_lval($1); }
        | T_INCR lvalue
            { $$ = oper1(OPREINCR, $2); S_mark_lval($2); }
        | T_DECR lvalue
            { $$ = oper1(OPREDECR, $2); S_mark_lval($2); }
        | '-' term %prec UNARY
            { $$ = oper1(OUMINUS, $2); }
        | '+' term %prec UNARY
            { $$ = oper1(OUPLUS, $2); }
        | '(' cond ')'
            { $$ = oper1(OPAREN, $2); }
        | T_GETLINE
            { $$ = oper0(OGETLINE); }
        | T_GETLINE lvalue
            { $$ = oper1(OGETLINE, $2); }
        | T_GETLINE '<' expr
            { $$ = oper3(OGETLINE, 0, string("<", 0), $3);
              if (!S_is_str($3)) do_fancy_opens = 1; }
        | T_GETLINE lvalue '<' expr
            { $$ = oper3(OGETLINE, $2, string("<", 0), $4);
              if (!S_is_str($4)) do_fancy_opens = 1; }
        | term 'p' T_GETLINE
            { $$ = oper3(OGETLINE, 0, string("|", 0), $1);
              if (!S_is_str($1)) do_fancy_opens = 1; }
        | term 'p' T_GETLINE lvalue
            { $$ = oper3(OGETLINE, $4, string("|", 0), $1);
              if (!S_is_str($1)) do_fancy_opens = 1; }
        | T_FUN1
            { $$ = oper0($1); need_entire = do_chop = 1; }
        | T_FUN1 '(' ')'
            { $$ = oper1($1, 0); need_entire = do_chop = 1; }
        | T_FUN1 '(' expr ')'
            { $$ = oper1($1, $3); }
        | T_FUNN '(' expr_list ')'
            { $$ = oper1($1, $3); }
        | T_USERFUN '(' expr_list ')'
            { $$ = oper2(OUSERFUN, $1, $3); }
        | T_SPRINTF_NEW '(' expr_list ')'
            { $$ = oper1(OSPRINTF, $3); }
        | sprintf_word expr_list
            { $$ = oper1(OSPRINTF, $2); }
        | T_SUBSTR '(' expr ',' expr ',' expr ')'
            { $$ = oper3(OSUBSTR, $3, $5, $7); }
        | T_SUBSTR '(' expr ',' expr ')'
            { $$ = oper2(OSUBSTR, $3, $5); }
        | T_SPLIT '(' expr ',' T_VAR ',' expr ')'
            { $$ = oper3(OSPLIT, $3, aryrefarg(numary($5)), $7); }
        | T_SPLIT '(' expr ',' T_VAR ',' T_REGEX ')'
            { $$ = oper3(OSPLIT, $3, aryrefarg(numary($5)), oper1(OREGEX, $7)); }
        | T_SPLIT '(' expr ',' T_VAR ')'
            { $$ = oper2(OSPLIT, $3, aryrefarg(numary($5))); }
        | T_INDEX '(' expr ',' expr ')'
            { $$ = oper2(OINDEX, $3, $5); }
        | T_MATCH '(' expr ',' T_REGEX ')'
            { $$ = oper2(OMATCH, $3, oper1(OREGEX, $5)); }
        | T_MATCH '(' expr ',' expr ')'
            { $$ = oper2(OMATCH, $3, $5); }
        | T_SUB '(' expr ',' expr ')'
            { $$ = oper2(OSUB, $3, $5); }
        | T_SUB '(' T_REGEX ',' expr ')'
            { $$ = oper2(OSUB, oper1(OREGEX, $3), $5); }
        | T_GSUB '(' expr ',' expr ')'
            { $$ = oper2(OGSUB, $3, $5); }
        | T_GSUB '(' T_REGEX ',' expr ')'
            { $$ = oper2(OGSUB, oper1(OREGEX, $3), $5); }
        | T_SUB '(' expr ',' expr ',' expr ')'
            { $$ = oper3(OSUB, $3, $5, $7); }
        | T_SUB '(' T_REGEX ',' expr ',' expr ')'
            { $$ = oper3(OSUB, oper1(OREGEX, $3), $5, $7); }
        | T_GSUB '(' expr ',' expr ',' expr ')'
            { $$ = oper3(OGSUB, $3, $5, $7); }
        | T_GSUB '(' T_REGEX ',' expr ',' expr ')'
            { $$ = oper3(OGSUB, oper1(OREGEX, $3), $5, $7); }
        ;

lvalue  : T_VAR
            { $$ = oper1(OVAR, $1); }
        | T_VAR '[' expr_list ']'
            { $$ = oper2(OVAR, aryrefarg($1), $3); }
        | T_FIELD
            { $$ = oper1(OFLD, $1); }
        | T_SVFIELD
            { $$ = oper1(OVFLD, oper1(OVAR, $1)); }
        | T_VFIELD term
            { $$ = oper1(OVFLD, $2); }
        ;

expr_list : expr
        | comma_list
        | /* empty */
            { $$ = 0; }
        ;

comma_list : expr ',' nl expr
            { $$ = oper3(OCOMMA, $1, $3, $4); }
        | comma_list ',' nl expr
            { $$ = oper3(OCOMMA, $1, $3, $4); }
        | '(' comma_list ')'
            { $$ = $2; }
        ;

junk    : junk junk_item
            { $$ = oper2(OJUNK, $1, $2); }
        | /* empty */
            { $$ = 0; }
        ;

junk_item : ';'
            { $$ = oper2(OJUNK, oper0(OSEMICOLON), oper0(ONEWLINE)); }
        | T_SEMINEW
            { $$ = oper2(OJUNK, oper0(OSEMICOLON), oper0(ONEWLINE)); }
        | T_NEWLINE
            { $$ = oper0(ONEWLINE); }
        | T_COMMENT
            { $$ = oper1(OCOMMENT, $1); }
        ;

nl      : nl nl_item
            { $$ = oper2(OJUNK, $1, $2); }
        | /* empty */
            { $$ = 0; }
        ;

nl_item : T_NEWLINE
            { $$ = oper0(ONEWLINE); }
        | T_COMMENT
            { $$ = oper1(OCOMMENT, $1); }
        ;

separator : ';' nl
            { $$ = oper2(OJUNK, oper0(OSEMICOLON), $2); }
        | T_SEMINEW nl
            { $$ = oper2(OJUNK, oper0(OSNEWLINE), $2); }
        | T_NEWLINE nl
            { $$ = oper2(OJUNK, oper0(OSNEWLINE), $2); }
        | T_COMMENT nl
            { $$ = oper2(OJUNK, oper1(OSCOMMENT, $1), $2); }
        ;

states  : states statement
            { $$ = oper2(OSTATES, $1, $2); }
        | /* empty */
            { $$ = 0; }
        ;

statement : simple separator nl
            { $$ = oper2(OJUNK, oper2(OSTATE, $1, $2), $3); }
        | ';' nl
            { $$ = oper2(OSTATE, 0, oper2(OJUNK, oper0(OSEMICOLON), $2)); }
        | T_SEMINEW nl
            { $$ = oper2(OSTATE, 0, oper2(OJUNK, oper0(OSNEWLINE), $2)); }
        | compound
        ;

opt_simple : simple
        | /* empty */
            { $$ = 0; }
        ;

simple  : expr
        | T_PRINT expr_list redirection expr
            { $$ = oper3(OPRINT, $2, $3, $4);
              do_opens = saw_OFS = saw_ORS = 1;
              if (!$2) need_entire = 1;
              if (!S_is_str($4)) do_fancy_opens = 1; }
        | T_PRINT expr_list
            { $$ = oper1(OPRINT, $2);
              if (!$2) need_entire = 1;
              saw_OFS = saw_ORS = 1; }
        | T_PRINTF expr_list redirection expr
            { $$ = oper3(OPRINTF, $2, $3, $4);
              do_opens = 1;
              if (!$2) need_entire = 1;
              if (!S_is_str($4)) do_fancy_opens = 1; }
        | T_PRINTF expr_list
            { $$ = oper1(OPRINTF, $2);
              if (!$2) need_entire = 1; }
        | T_BREAK
            { $$ = oper0(OBREAK); }
        | T_NEXT
            { $$ = oper0(ONEXT); }
        | T_EXIT
            { $$ = oper0(OEXIT); }
        | T_EXIT expr
            { $$ = oper1(OEXIT, $2); }
        | T_CONTINUE
            { $$ = oper0(OCONTINUE); }
        | T_RET
            { $$ = oper0(ORETURN); }
        | T_RET expr
            { $$ = oper1(ORETURN, $2); }
        | T_DELETE T_VAR '[' expr_list ']'
            { $$ = oper2(ODELETE, aryrefarg($2), $4); }
        ;

redirection : '>'
            { $$ = oper1(OREDIR, string(">", 0)); }
        | T_GRGR
            { $$ = oper1(OREDIR, string(">>", 0)); }
        | '|'
            { $$ = oper1(OREDIR, string("|", 0)); }
        ;

compound : T_IF '(' cond ')' nl statement
            { $$ = oper2(OIF, $3, bl($6, $5)); }
        | T_IF '(' cond ')' nl statement T_ELSE nl statement
            { $$ = oper3(OIF, $3, bl($6, $5), bl($9, $8)); }
        | T_WHILE '(' cond ')' nl statement
            { $$ = oper2(OWHILE, $3, bl($6, $5)); }
        | T_DO nl statement T_WHILE '(' cond ')'
            { $$ = oper2(ODO, bl($3, $2), $6); }
        | T_FOR '(' opt_simple ';' cond ';' opt_simple ')' nl statement
            { $$ = oper4(OFOR, $3, $5, $7, bl($10, $9)); }
        | T_FOR '(' opt_simple ';' ';' opt_simple ')' nl statement
            { $$ = oper4(OFOR, $3, string("", 0), $6, bl($9, $8)); }
        | T_FOR '(' expr ')' nl statement
            { $$ = oper2(OFORIN, $3, bl($6, $5)); }
        | '{' nl states '}' nl
            { $$ = oper3(OBLOCK, oper2(OJUNK, $2, $3), 0, $5); }
        ;

%%

int numary(int arg)
{
    StrCell *key = str_make(node_text(arg));
    str_cat(key, "[]");
    hstore(symtab, str_get(key), str_make("1"));
    str_free(key);
    return arg;
}

int aryrefarg(int arg)
{
    if (node_type(arg) != OSTRING)
        Myfatal("panic: aryrefarg %d, line %d\n", node_type(arg), line);
    if (hfetch(curarghash, node_text(arg)))
        hstore(curarghash, node_text(arg), str_make("*"));
    return arg;
}

int rememberargs(int arg)
{
    if (!arg)
        return arg;
    int type = node_type(arg);
    if (type == OCOMMA) {
        rememberargs(node_kid(arg, 1));
        rememberargs(node_kid(arg, 3));
    }
    else if (type == OVAR)
        hstore(curarghash, node_text(node_kid(arg, 1)), str_make(""));
    else
        Myfatal("panic: unknown argument type %d, line %d\n", type, line);
    return arg;
}

/* The key "name:position" under which an array argument position is kept. */
static StrCell *S_argpos_key(const char *name, int pos)
{
    StrCell *key = str_make(name);
    char num[16];
    snprintf(num, sizeof num, ":%d", pos);
    str_cat(key, num);
    return key;
}

int fixfargs(int name, int arg, int prevargs)
{
    if (!arg)
        return prevargs;
    int type = node_type(arg);
    if (type == OCOMMA) {
        prevargs = fixfargs(name, node_kid(arg, 1), prevargs);
        return fixfargs(name, node_kid(arg, 3), prevargs);
    }
    if (type != OVAR)
        Myfatal("panic: unknown argument type %d, arg %d, line %d\n", type, prevargs + 1, line);
    const char *param = node_text(node_kid(arg, 1));
    StrCell *value = hfetch(curarghash, param);
    if (value && strcmp(str_get(value), "*") == 0) {
        hstore(curarghash, param, str_make(""));
        ops[arg].ival = (ops[arg].ival & ~NODE_TYPE_MASK) | OSTAR;
        StrCell *key = S_argpos_key(node_text(name), prevargs);
        fprintf(stderr, "Adding %s\n", str_get(key));
        hstore(curarghash, str_get(key), str_make("*"));
        str_free(key);
    }
    return prevargs + 1;
}

int fixrargs(const char *name, int arg, int prevargs)
{
    if (!arg)
        return prevargs;
    int type = node_type(arg);
    if (type == OCOMMA) {
        prevargs = fixrargs(name, node_kid(arg, 1), prevargs);
        return fixrargs(name, node_kid(arg, 3), prevargs);
    }
    StrCell *key = S_argpos_key(name, prevargs);
    StrCell *value = hfetch(curarghash, str_get(key));
    str_free(key);
    if (value && strcmp(str_get(value), "*") == 0) {
        if (type == OVAR || type == OSTAR)
            ops[arg].ival = (ops[arg].ival & ~NODE_TYPE_MASK) | OSTAR;
        else
            Myfatal("Can't pass expression by reference as arg %d of %s\n", prevargs + 1, name);
    }
    return prevargs + 1;
}
