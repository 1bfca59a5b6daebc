/* transawk: the awk-to-script translator's shared state.
 *
 * The whole awk program becomes one tree of nodes in the cell array ops
 * before any output is written.  A node is the index of its head cell; the
 * head holds type + (child count << 8) and the next cells the children's
 * indices (0 = absent).  A STRING leaf's one extra cell holds a text pointer
 * instead of an index, so every walk must test for STRING before it reads
 * children.  Nothing in the tree is ever freed. */
#ifndef TRANSAWK_TRANSAWK_H
#define TRANSAWK_TRANSAWK_H

#include "hash.h"
#include "str.h"

#include <cstdio>

union node_cell {
    int ival;
    char *cval;
};
static_assert(sizeof(node_cell) == 8, "a node cell is a 32-bit index or a text pointer");

/* Cells in the node store; the last usable index is OPSMAX - 1. */
constexpr int OPSMAX = 50000;
/* Node types fit the low byte of the head cell. */
constexpr int NODE_TYPE_MASK = 255;
constexpr int NODE_COUNT_SHIFT = 8;
/* The checker mark: written before a comparison operator that may not suit
 * its operand types; the layout prints it as a space and flags the line. */
constexpr unsigned char CHECKER_MARK = 255;
/* High bit that protects a byte of a string, pattern or comment from the
 * layout pass. */
constexpr int PROTECT_BIT = 128;
/* The byte a closing brace is turned into by the lexer. */
constexpr int DEL_BYTE = 127;

enum NodeType {
    OPROG = 1, OJUNK, OHUNKS, ORANGE, OPAT, OHUNK, OPPAREN, OPANDAND, OPOROR, OPNOT,
    OCPAREN, OCANDAND, OCOROR, OCNOT, ORELOP, ORPAREN, OMATCHOP, OMPAREN, OCONCAT,
    OASSIGN, OADD, OSUBTRACT, OMULT, ODIV, OMOD, OPOSTINCR, OPOSTDECR, OPREINCR,
    OPREDECR, OUMINUS, OUPLUS, OPAREN, OGETLINE, OSPRINTF, OSUBSTR, OSTRING, OSPLIT,
    OSNEWLINE, OINDEX, ONUM, OSTR, OVAR, OFLD, ONEWLINE, OCOMMENT, OCOMMA,
    OSEMICOLON, OSCOMMENT, OSTATES, OSTATE, OPRINT, OPRINTF, OBREAK, ONEXT, OEXIT,
    OCONTINUE, OREDIR, OIF, OWHILE, OFOR, OFORIN, OVFLD, OBLOCK, OREGEX, OLENGTH,
    OLOG, OEXP, OSQRT, OINT, ODO, OPOW, OSUB, OGSUB, OMATCH, OUSERFUN, OUSERDEF,
    OCLOSE, OATAN2, OSIN, OCOS, ORAND, OSRAND, ODELETE, OSYSTEM, OCOND, ORETURN,
    ODEFINED, OSTAR
};
static_assert(OSTRING == 36 && OSTAR == 88, "node type numbers are part of the dump form");

extern node_cell ops[OPSMAX];
extern int mop;
extern const char *opname[];

inline int node_type(int node) { return ops[node].ival & NODE_TYPE_MASK; }
inline int node_len(int node) { return ops[node].ival >> NODE_COUNT_SHIFT; }
inline int node_kid(int node, int k) { return ops[node + k].ival; }
inline char *node_text(int node) { return ops[node + 1].cval; }

int oper0(int type);
int oper1(int type, int arg1);
int oper2(int type, int arg1, int arg2);
int oper3(int type, int arg1, int arg2, int arg3);
int oper4(int type, int arg1, int arg2, int arg3, int arg4);
int oper5(int type, int arg1, int arg2, int arg3, int arg4, int arg5);
int string(const char *ptr, int len);
int bl(int arg, int maybe_nl);
void dump(int branch);

/* Lexer (transawk.cpp). */
/* Initial size of the lexer's line cell; it grows with longer lines. */
constexpr int LINEBUF_INITIAL = 80;
extern StrCell *linestr;
extern char *bufptr;
extern FILE *rsfp;
extern char *filename;
extern int line;
extern int yylval;
extern int expectterm;
extern int idtype;
int yylex();
int yyparse();
void yyerror(const char *msg);
char *scanpat(char *s);
char *scannum(char *s);

/* Grammar helpers (grammar.y). */
extern int root, begins, ends;
int numary(int arg);
int aryrefarg(int arg);
int rememberargs(int arg);
int fixfargs(int name, int arg, int prevargs);
int fixrargs(const char *name, int arg, int prevargs);

/* Analysis and code generation (walk.cpp). */
int prewalk(int numit, int level, int node, int *numericptr);
StrCell *walk(int useval, int level, int node, int *numericptr, int minprec);
void tab(StrCell *str, int lvl);
void fixtab(StrCell *str, int lvl);
void addsemi(StrCell *str);
void emit_split(StrCell *str, int level);

/* Output layout (transawk.cpp). */
extern int checkers;
void fixup(StrCell *str);
void putlines(StrCell *str);

/* Flags shared by the passes: set by the lexer and the grammar, read by the
 * analysis and the generator. */
extern int do_chop, need_entire, do_split, split_to_array, maxfld, absmaxfld;
extern int saw_line_op, do_opens, do_fancy_opens, saw_FS, const_FS, saw_OFS;
extern int saw_ORS, saw_RS, saw_FNR, saw_argv0, saw_getline, lval_field;
extern int in_begin, old_awk, fswitch, subretnum, realexit, exitval;
extern char *namelist;
extern char *nameary[];
extern int arymax;
extern HashTbl *symtab, *curarghash;
extern StrCell *opens, *subs;

/* Field names given with -n beyond this many are ignored. */
constexpr int NAMEARY_MAX = 100;

#endif
