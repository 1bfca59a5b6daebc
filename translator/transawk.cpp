/* transawk: main program, node store, lexer and output layout.
 *
 * main reads the switches, lets the parser build the whole node tree, runs
 * the analysis pass and the generator, and prints the result through the
 * layout pass.  Invariants a reader must keep in mind:
 *  - the lexer edits the current line in place: a newline or '#' becomes a
 *    NUL (the next call reads a new line) and every '}' becomes a DEL byte
 *    so that the parser sees ';' before each '}';
 *  - generated text marks string, pattern and comment bytes with the high
 *    bit, and the layout clears it only when it prints a line, so folding
 *    never breaks inside them. */
#include "transawk.h"

#include "grammar.tab.h"
#include "util.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#ifndef TRANSAWK_BINDIR
#define TRANSAWK_BINDIR "/usr/local/bin"
#endif

/* ---- node store ------------------------------------------------------- */

node_cell ops[OPSMAX];
int mop = 1;

const char *opname[] = {
    "0", "PROG", "JUNK", "HUNKS", "RANGE", "PAT", "HUNK", "PPAREN", "PANDAND",
    "POROR", "PNOT", "CPAREN", "CANDAND", "COROR", "CNOT", "RELOP", "RPAREN",
    "MATCHOP", "MPAREN", "CONCAT", "ASSIGN", "ADD", "SUBTRACT", "MULT", "DIV",
    "MOD", "POSTINCR", "POSTDECR", "PREINCR", "PREDECR", "UMINUS", "UPLUS",
    "PAREN", "GETLINE", "SPRINTF", "SUBSTR", "STRING", "SPLIT", "SNEWLINE",
    "INDEX", "NUM", "STR", "VAR", "FLD", "NEWLINE", "COMMENT", "COMMA",
    "SEMICOLON", "SCOMMENT", "STATES", "STATE", "PRINT", "PRINTF", "BREAK",
    "NEXT", "EXIT", "CONTINUE", "REDIR", "IF", "WHILE", "FOR", "FORIN", "VFLD",
    "BLOCK", "REGEX", "LENGTH", "LOG", "EXP", "SQRT", "INT", "DO", "POW",
    "SUB", "GSUB", "MATCH", "USERFUN", "USERDEF", "CLOSE", "ATAN2", "SIN",
    "COS", "RAND", "SRAND", "DELETE", "SYSTEM", "COND", "RETURN", "DEFINED",
    "STAR", "89",
};
static_assert(sizeof opname / sizeof opname[0] == 90, "one name per node type, plus 0 and 89");

static void S_check_room()
{
    if (mop > OPSMAX - 1)
        Myfatal("Recompile transawk with larger OPSMAX\n");
}

static int S_oper(int type, int count, const int *kids)
{
    if (type > NODE_TYPE_MASK)
        Myfatal("type > 255 (%d)\n", type);
    /* The node and the check below must fit the array even at its end. */
    if (mop + count >= OPSMAX)
        Myfatal("Recompile transawk with larger OPSMAX\n");
    int retval = mop;
    ops[mop++].ival = type + (count << NODE_COUNT_SHIFT);
    for (int i = 0; i < count; i++)
        ops[mop++].ival = kids[i];
    S_check_room();
    return retval;
}

int oper0(int type) { return S_oper(type, 0, nullptr); }
int oper1(int type, int a1) { int k[] = {a1}; return S_oper(type, 1, k); }
int oper2(int type, int a1, int a2) { int k[] = {a1, a2}; return S_oper(type, 2, k); }
int oper3(int type, int a1, int a2, int a3)
{
    int k[] = {a1, a2, a3};
    return S_oper(type, 3, k);
}
int oper4(int type, int a1, int a2, int a3, int a4)
{
    int k[] = {a1, a2, a3, a4};
    return S_oper(type, 4, k);
}
int oper5(int type, int a1, int a2, int a3, int a4, int a5)
{
    int k[] = {a1, a2, a3, a4, a5};
    return S_oper(type, 5, k);
}

/* A STRING leaf holding a private copy of the first len bytes of ptr (all
 * of it when len is 0). */
int string(const char *ptr, int len)
{
    if (mop + 1 >= OPSMAX)
        Myfatal("Recompile transawk with larger OPSMAX\n");
    int retval = mop;
    ops[mop++].ival = OSTRING + (1 << NODE_COUNT_SHIFT);
    char *copy;
    if (len == 0)
        copy = savestr(ptr);
    else {
        copy = static_cast<char *>(safemalloc(static_cast<size_t>(len) + 1));
        strncpy(copy, ptr, static_cast<size_t>(len));
        copy[len] = '\0';
    }
    ops[mop++].cval = copy;
    S_check_room();
    return retval;
}

/* The body of if, else, while, do and for as a BLOCK carrying the comments
 * written after the statement's head. */
int bl(int arg, int maybe_nl)
{
    if (!arg)
        return 0;
    if (node_type(arg) != OBLOCK)
        return oper2(OBLOCK, arg, maybe_nl);
    if (node_len(arg) >= 2)
        return arg;
    return oper2(OBLOCK, node_kid(arg, 1), maybe_nl);
}

static void S_dump(int branch, int level)
{
    for (int i = 0; i < level; i++)
        putchar(' ');
    if (node_type(branch) == OSTRING) {
        printf("%-5d\"%s\"\n", branch, node_text(branch));
        return;
    }
    int type = node_type(branch);
    int len = node_len(branch);
    printf("(%-5d%s %d\n", branch, opname[type < 90 ? type : 89], len);
    for (int i = 1; i <= len; i++)
        if (node_kid(branch, i))
            S_dump(node_kid(branch, i), level + 1);
    for (int i = 0; i < level; i++)
        putchar(' ');
    puts(")");
}

void dump(int branch)
{
    if (branch)
        S_dump(branch, 0);
}

/* ---- lexer ------------------------------------------------------------- */

StrCell *linestr;
char *bufptr;
FILE *rsfp;
char *filename;
int line;
/* yylval is defined by the generated parser. */
int expectterm = 1;
int idtype;

/* A token never spans lines, and quoting at most doubles a line piece. */
constexpr int TOKENBUF_SIZE = 2 * (LINE_PIECE_MAX + 1) + 16;
static char tokenbuf[TOKENBUF_SIZE];

/* The highest field number whose fields become scalars of their own, and
 * the digits that can hold it (more digits could overflow an int). */
constexpr int FIELD_SCALARS_MAX = 1000;
constexpr int FIELD_SCALARS_DIGITS = 4;

int do_chop, need_entire, do_split, split_to_array, maxfld, absmaxfld;
int saw_line_op, do_opens, do_fancy_opens, saw_FS, const_FS, saw_OFS;
int saw_ORS, saw_RS, saw_FNR, saw_argv0, saw_getline, lval_field;
int in_begin = 1, old_awk, fswitch, subretnum, realexit, exitval;
char *namelist;
HashTbl *symtab, *curarghash;

void yyerror(const char *msg)
{
    fprintf(stderr, "%s in file %s at line %d\n", msg, filename, line);
}

/* Words of the script language that an awk name must not become: such a
 * name is passed on with its first letter made upper case. */
static const char *const script_words[] = {
    "chdir", "chmod", "chop", "chown", "crypt", "die", "each", "elsif", "eof",
    "eq", "eval", "exec", "fh", "foreach", "fork", "format", "ge", "gmtime",
    "goto", "gt", "hex", "join", "keys", "kill", "last", "le", "link", "local",
    "locatime", "lt", "m", "ne", "oct", "open", "ord", "pop", "push", "redo",
    "rename", "reset", "s", "seek", "select", "shift", "sleep", "sort", "stat",
    "study", "symlink", "tell", "time", "times", "tr", "umask", "unless",
    "unlink", "unshift", "until", "utime", "values", "wait", "write", "x", "y",
};

static bool S_is_word_char(int c)
{
    return isalnum(c) || c == '_';
}

static bool S_is_space_run_char(int c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

/* In a BEGIN block, FS = "c" with a one-character constant lets records be
 * split with a character class instead of $FS. */
static void S_look_for_const_FS(const char *s)
{
    while (S_is_space_run_char(*s))
        s++;
    if (*s == '=') {
        s++;
        while (S_is_space_run_char(*s))
            s++;
    }
    if (s[0] == '"' && s[1] && s[2] == '"')
        const_FS = s[1];
}

struct KeywordEntry {
    const char *word;
    int token;
    int value;          /* node type for one-argument built-ins */
};

static const KeywordEntry keywords[] = {
    {"BEGIN", T_BEGIN, 0}, {"END", T_END, 0}, {"break", T_BREAK, 0},
    {"continue", T_CONTINUE, 0}, {"delete", T_DELETE, 0}, {"do", T_DO, 0},
    {"else", T_ELSE, 0}, {"for", T_FOR, 0}, {"function", T_FUNCTION, 0},
    {"getline", T_GETLINE, 0}, {"gsub", T_GSUB, 0}, {"if", T_IF, 0},
    {"in", T_IN, 0}, {"index", T_INDEX, 0}, {"match", T_MATCH, 0},
    {"print", T_PRINT, 0}, {"printf", T_PRINTF, 0}, {"return", T_RET, 0},
    {"sub", T_SUB, 0}, {"substr", T_SUBSTR, 0}, {"while", T_WHILE, 0},
    {"length", T_FUN1, OLENGTH}, {"log", T_FUN1, OLOG}, {"exp", T_FUN1, OEXP},
    {"sqrt", T_FUN1, OSQRT}, {"int", T_FUN1, OINT}, {"sin", T_FUN1, OSIN},
    {"cos", T_FUN1, OCOS}, {"rand", T_FUN1, ORAND}, {"srand", T_FUN1, OSRAND},
    {"system", T_FUN1, OSYSTEM}, {"atan2", T_FUNN, OATAN2},
};

struct SpecialEntry {
    const char *awk_name;
    const char *script_name;
};

static const SpecialEntry specials[] = {
    {"FILENAME", "ARGV"}, {"FS", "FS"}, {"NF", "NF"}, {"OFS", ","},
    {"ORS", "\\"}, {"OFMT", "#"}, {"RS", "/"}, {"SUBSEP", ";"},
};

/* The name an awk variable has in the script: special variables take the
 * script language's own, and words of the script language get their first
 * letter made upper case (in place in word). */
static const char *S_script_name(char *word)
{
    for (const SpecialEntry &sp : specials)
        if (strcmp(word, sp.awk_name) == 0)
            return sp.script_name;
    for (const char *sw : script_words) {
        if (strcmp(word, sw) == 0) {
            word[0] = static_cast<char>(toupper(static_cast<unsigned char>(word[0])));
            break;
        }
    }
    return word;
}

/* Looks up the identifier in tokenbuf; s is the position after it. */
static int S_word(char *s)
{
    const char *word = tokenbuf;
    for (const KeywordEntry &k : keywords) {
        if (strcmp(word, k.word) != 0)
            continue;
        expectterm = 1;
        yylval = k.value;
        return k.token;
    }
    if (strcmp(word, "exit") == 0 || strcmp(word, "next") == 0) {
        saw_line_op = 1;
        expectterm = 1;
        return word[0] == 'e' ? T_EXIT : T_NEXT;
    }
    if (strcmp(word, "close") == 0) {
        do_fancy_opens = 1;
        expectterm = 1;
        yylval = OCLOSE;
        return T_FUN1;
    }
    if (strcmp(word, "split") == 0) {
        expectterm = 0;
        return T_SPLIT;
    }
    if (strcmp(word, "sprintf") == 0) {
        expectterm = 1;
        return old_awk ? T_SPRINTF_OLD : T_SPRINTF_NEW;
    }
    if (strcmp(word, "ARGV") == 0) {
        yylval = numary(string("ARGV", 0));
        expectterm = 0;
        return T_VAR;
    }
    for (const SpecialEntry &sp : specials) {
        if (strcmp(word, sp.awk_name) != 0)
            continue;
        if (strcmp(word, "FS") == 0) {
            saw_FS++;
            if (saw_FS == 1 && in_begin)
                S_look_for_const_FS(s);
        }
        else if (strcmp(word, "NF") == 0)
            split_to_array = do_split = do_chop = 1;
        else if (strcmp(word, "OFS") == 0)
            saw_OFS = 1;
        else if (strcmp(word, "ORS") == 0)
            saw_ORS = 1;
        else if (strcmp(word, "RS") == 0)
            saw_RS = 1;
        yylval = string(sp.script_name, 0);
        expectterm = 0;
        return idtype;
    }
    yylval = string(S_script_name(tokenbuf), 0);
    expectterm = 0;
    return idtype;
}

/* The operator text of the current token as a leaf, and its token. */
static int S_op(const char *text, int token)
{
    yylval = string(text, 0);
    return token;
}

int yylex()
{
    char *s = bufptr;
    char *d;

    for (;;) {
        switch (*s) {
        case ' ':
        case '\t':
            s++;
            continue;
        case '\\':
            if (s[1] && s[1] != '\n') {
                yyerror("Ignoring spurious backslash");
                s++;
                continue;
            }
            /* A backslash at the line end joins the next line. */
            [[fallthrough]];
        case '\0':
            if (!rsfp) {
                bufptr = linestr->text_buf;
                return 0;
            }
            line++;
            if (!(s = str_gets(linestr, rsfp))) {
                if (rsfp != stdin)
                    fclose(rsfp);
                rsfp = nullptr;
                bufptr = linestr->text_buf;
                return 0;
            }
            continue;
        case '\n':
            *s = '\0';
            bufptr = s;
            expectterm = 1;
            return T_NEWLINE;
        case '#':
            yylval = string(s, 0);
            *s = '\0';
            bufptr = s;
            expectterm = 1;
            return T_COMMENT;
        case ';':
            expectterm = 1;
            if (s[1] == '\n') {
                bufptr = s + 2;
                return T_SEMINEW;
            }
            bufptr = s + 1;
            return ';';
        case '(':
        case ',':
            bufptr = s + 1;
            expectterm = 1;
            return *s;
        case ')':
        case ':':
        case '?':
        case '[':
        case ']':
        case '{':
            bufptr = s + 1;
            expectterm = 0;
            return *s;
        case '}':
            /* Every '}' reaches the parser as ';' then '}'; when only
             * white space follows, its line end goes too. */
            for (d = s + 1; S_is_space_run_char(*d); d++)
                ;
            if (!*d && d > s + 1) {
                d[-1] = DEL_BYTE;
                bufptr = d - 1;
            }
            else {
                *s = DEL_BYTE;
                bufptr = s;
            }
            expectterm = 1;
            return ';';
        case DEL_BYTE:
            bufptr = s + 1;
            expectterm = 1;
            return '}';
        case '~':
            bufptr = s + 1;
            expectterm = 1;
            return S_op("~", T_MATCHOP);
        case '!':
            expectterm = 1;
            if (s[1] == '=') {
                bufptr = s + 2;
                return S_op("!=", T_RELOP);
            }
            if (s[1] == '~') {
                bufptr = s + 2;
                return S_op("!~", T_MATCHOP);
            }
            bufptr = s + 1;
            return T_NOT;
        case '+':
        case '-':
            expectterm = 1;
            if (s[1] == s[0]) {
                bufptr = s + 2;
                return s[0] == '+' ? T_INCR : T_DECR;
            }
            [[fallthrough]];
        case '%':
        case '*':
        case '^':
            expectterm = 1;
            if (s[1] == '=') {
                char text[3] = {s[0], '=', '\0'};
                bufptr = s + 2;
                return S_op(s[0] == '^' ? "**=" : text, T_ASGNOP);
            }
            bufptr = s + 1;
            return *s;
        case '&':
            expectterm = 1;
            if (s[1] == '&') {
                bufptr = s + 2;
                return T_ANDAND;
            }
            bufptr = s + 1;
            return '&';
        case '|':
            expectterm = 1;
            if (s[1] == '|') {
                bufptr = s + 2;
                return T_OROR;
            }
            for (s++; *s == ' ' || *s == '\t'; s++)
                ;
            bufptr = s;
            return strncmp(s, "getline", 7) == 0 ? 'p' : '|';
        case '=':
            expectterm = 1;
            if (s[1] == '=') {
                bufptr = s + 2;
                return S_op("==", T_RELOP);
            }
            bufptr = s + 1;
            return S_op("=", T_ASGNOP);
        case '<':
            expectterm = 1;
            if (s[1] == '=') {
                bufptr = s + 2;
                return S_op("<=", T_RELOP);
            }
            bufptr = s + 1;
            return '<';
        case '>':
            expectterm = 1;
            if (s[1] == '>') {
                bufptr = s + 2;
                return S_op(">>", T_GRGR);
            }
            if (s[1] == '=') {
                bufptr = s + 2;
                return S_op(">=", T_RELOP);
            }
            bufptr = s + 1;
            return '>';
        case '$':
            s++;
            if (s[0] == '0' && !isdigit(static_cast<unsigned char>(s[1]))) {
                do_chop = need_entire = 1;
                idtype = T_VAR;
                yylval = string("0", 0);
                bufptr = s + 1;
                expectterm = 0;
                return T_VAR;
            }
            do_split = 1;
            if (isdigit(static_cast<unsigned char>(*s))) {
                for (d = s; isdigit(static_cast<unsigned char>(*d)); d++)
                    ;
                yylval = string(s, static_cast<int>(d - s));
                /* Past a bound the fields are not listed one scalar each
                 * (a number such as $99999999999 would list them for ever)
                 * but split into the array. */
                if (d - s > FIELD_SCALARS_DIGITS || atoi(node_text(yylval)) > FIELD_SCALARS_MAX)
                    split_to_array = 1;
                else if (int n = atoi(node_text(yylval)); n > maxfld)
                    maxfld = n;
                bufptr = d;
                expectterm = 0;
                return T_FIELD;
            }
            split_to_array = 1;
            for (d = s; S_is_word_char(static_cast<unsigned char>(*d)); d++)
                ;
            bufptr = d;
            expectterm = 0;
            if (d == s)
                return T_VFIELD;
            /* A named field is an operand, so a '/' after it divides, and
             * its name is renamed as it would be without the '$'. */
            memcpy(tokenbuf, s, static_cast<size_t>(d - s));
            tokenbuf[d - s] = '\0';
            yylval = string(S_script_name(tokenbuf), 0);
            return T_SVFIELD;
        case '/':
            if (expectterm) {
                bufptr = scanpat(s);
                expectterm = 1;
                return T_REGEX;
            }
            expectterm = 1;
            if (s[1] == '=') {
                bufptr = s + 2;
                return S_op("/=", T_ASGNOP);
            }
            bufptr = s + 1;
            return '/';
        case '"':
            d = cpy2(tokenbuf, s + 1, '"');
            if (*d != '"')
                Myfatal("String not terminated:\n%s", str_get(linestr));
            yylval = string(tokenbuf, 0);
            bufptr = d + 1;
            expectterm = 0;
            return T_STRING;
        default:
            if (isdigit(static_cast<unsigned char>(*s)) || *s == '.') {
                bufptr = scannum(s);
                expectterm = 0;
                return T_NUMBER;
            }
            if (isalpha(static_cast<unsigned char>(*s))) {
                for (d = tokenbuf; S_is_word_char(static_cast<unsigned char>(*s)); )
                    *d++ = *s++;
                *d = '\0';
                idtype = *s == '(' ? T_USERFUN : T_VAR;
                bufptr = s;
                return S_word(s);
            }
            fprintf(stderr, "Unrecognized character %c in file %s line %d--ignoring.\n",
                    *s, filename, line);
            s++;
            continue;
        }
    }
}

static void S_pattern_unterminated()
{
    Myfatal("Search pattern not terminated:\n%s", str_get(linestr));
}

char *scanpat(char *s)
{
    char *d = tokenbuf;
    if (*s != '/')
        Myfatal("Search pattern not found:\n%s", str_get(linestr));
    for (s++;;) {
        if (!*s || *s == '\n')
            S_pattern_unterminated();
        if (*s == '\\') {
            *d++ = *s++;
            if (*s == '/' || *s == '\\' || *s == '[')
                *d++ = *s++;
            continue;
        }
        if (*s == '[') {
            *d++ = *s++;
            while (*s != ']') {
                if (!*s || *s == '\n')
                    S_pattern_unterminated();
                if (*s == '\\') {
                    *d++ = *s++;
                    if (!*s || *s == '\n')
                        S_pattern_unterminated();
                    *d++ = *s++;
                    continue;
                }
                if (*s == '/' || (*s == '-' && s[1] == ']'))
                    *d++ = '\\';
                *d++ = *s++;
            }
            *d++ = *s++;
            continue;
        }
        if (*s == '/')
            break;
        *d++ = *s++;
    }
    *d = '\0';
    yylval = string(tokenbuf, 0);
    return s + 1;
}

char *scannum(char *s)
{
    char *d = tokenbuf;
    while (isdigit(static_cast<unsigned char>(*s)))
        *d++ = *s++;
    if (*s == '.') {
        if (isdigit(static_cast<unsigned char>(s[1]))) {
            *d++ = *s++;
            while (isdigit(static_cast<unsigned char>(*s)))
                *d++ = *s++;
        }
        else
            s++;
    }
    if ((*s == 'e' || *s == 'E') &&
        (s[1] == '+' || s[1] == '-' || isdigit(static_cast<unsigned char>(s[1])))) {
        *d++ = *s++;
        if (*s == '+' || *s == '-')
            *d++ = *s++;
        while (isdigit(static_cast<unsigned char>(*s)))
            *d++ = *s++;
    }
    *d = '\0';
    yylval = string(tokenbuf, 0);
    return s;
}

/* ---- output layout ----------------------------------------------------- */

int checkers;

static bool S_is_white(int c)
{
    return S_is_space_run_char(c & 0x7f);
}

void fixup(StrCell *str)
{
    char *buf = str_get(str);
    size_t len = str->text_len;
    size_t i = 0;
    while (i < len) {
        if (buf[i] == ';' && i + 2 < len + 1 && buf[i + 1] == ' ' && buf[i + 2] == '\n') {
            memmove(buf + i + 1, buf + i + 2, len - i - 1);
            len--;
            i += 2;
            continue;
        }
        if (buf[i] != '\n') {
            i++;
            continue;
        }
        size_t lastnl = 0;
        for (size_t t = i + 1; t < len && S_is_white(static_cast<unsigned char>(buf[t])); t++)
            if (buf[t] == '\n')
                lastnl = t;
        if (lastnl > i + 1) {
            /* After an opening brace no blank line is kept; elsewhere one. */
            size_t keep_from = (i > 0 && buf[i - 1] == '{') ? i : i + 1;
            memmove(buf + keep_from, buf + lastnl, len - lastnl + 1);
            len -= lastnl - keep_from;
            i = keep_from + 1;
        }
        else
            i += 2;
    }
    str->text_len = static_cast<uint32_t>(len);
    buf[len] = '\0';
}

static void S_putone(std::string line)
{
    int marks = 0;
    for (char &c : line) {
        c = static_cast<char>(c & 0x7f);
        if (c == DEL_BYTE) {
            c = ' ';
            marks++;
        }
    }
    if (marks) {
        checkers += marks;
        if (!line.empty() && line.back() == '\n')
            line.pop_back();
        for (int i = 0; i < marks; i++)
            line += "\t#???";
        line += '\n';
    }
    static const char *const awk_lines[] = {
        "#!/bin/awk", "#! /bin/awk", "#!/usr/bin/awk", "#! /usr/bin/awk",
    };
    for (const char *awk : awk_lines)
        if (line.compare(0, strlen(awk), awk) == 0)
            return;
    fputs(line.c_str(), stdout);
}

/* Columns a tab advances when line widths are measured. */
constexpr int TAB_WIDTH = 8;
/* Column past which a line is folded. */
constexpr int FOLD_COLUMN = 78;
/* A fold point must lie this far past the indentation, so that a break
 * does not leave a stub of a line. */
constexpr size_t FOLD_MIN_OFFSET = 10;
/* A break this close to the indentation is not worth making. */
constexpr size_t FOLD_MIN_STUB = 3;

/* The last unprotected space after the text `after`, at least
 * FOLD_MIN_OFFSET bytes past first (when `far` is set). */
static size_t S_find_break(const std::string &line, const char *after, size_t first, bool far)
{
    size_t alen = strlen(after);
    for (size_t k = line.size(); k-- > alen;) {
        if (line[k] != ' ')
            continue;
        if (far && k < first + FOLD_MIN_OFFSET)
            break;
        if (line.compare(k - alen, alen, after) == 0)
            return k;
    }
    return 0;
}

void putlines(StrCell *str)
{
    const char *text = str_get(str);
    std::string line;
    int col = 0;
    for (const char *p = text; *p; p++) {
        line += *p;
        if (*p == '\n') {
            S_putone(line);
            line.clear();
            col = 0;
            continue;
        }
        col += *p == '\t' ? TAB_WIDTH : 1;
        if (col <= FOLD_COLUMN)
            continue;
        int width = 0;
        size_t first = 0;
        while (first < line.size() && S_is_white(static_cast<unsigned char>(line[first]))) {
            width += line[first] == '\t' ? TAB_WIDTH : 1;
            first++;
        }
        size_t k = S_find_break(line, ";", first, true);
        if (!k)
            k = S_find_break(line, "||", first, true);
        if (!k)
            k = S_find_break(line, "&&", first, true);
        if (!k)
            k = S_find_break(line, ",", first, true);
        if (!k)
            k = S_find_break(line, "", first, false);
        if (k <= first + FOLD_MIN_STUB)
            continue;
        S_putone(line.substr(0, k) + "\n");
        S_putone("\n");
        std::string indent = line.substr(0, first);
        if (line[k - 1] != ';' && width % 4 == 0) {
            indent += "  ";
            width += 2;
        }
        std::string rest = line.substr(k + 1);
        line = indent + rest;
        col = width + static_cast<int>(rest.size());
    }
}

/* ---- main program ------------------------------------------------------ */

#ifndef TRANSAWK_NO_MAIN
static const char header_tail[] =
    "/vesk -S $0 ${1+\"$@\"}'\n"
    "    if $running_under_some_shell;\n"
    "\t\t\t# this emulates #! processing on NIH machines.\n"
    "\t\t\t# (remove #! line above if indigestible)\n\n"
    /* name=value arguments become variable settings; the value is stored
     * as text, never run as code. */
    "${$1} = $2 while $ARGV[0] =~ /^([A-Za-z_0-9]+)=(.*)/ && shift;\n"
    "\t\t\t# process any FOO=bar switches\n\n";

int main(int argc, char **argv)
{
    for (; argc > 1 && argv[1][0] == '-' && argv[1][1]; argc--, argv++) {
        const char *sw = argv[1];
        if (sw[1] == '-' && !sw[2]) {
            argc--, argv++;
            break;
        }
        if (isdigit(static_cast<unsigned char>(sw[1]))) {
            maxfld = atoi(sw + 1);
            absmaxfld = 1;
        }
        else if (sw[1] == 'F')
            fswitch = static_cast<unsigned char>(sw[2]);
        else if (sw[1] == 'n')
            namelist = savestr(sw + 2);
        else if (sw[1] == 'o')
            old_awk = 1;
        else
            Myfatal("Unrecognized switch: %s\n", sw);
    }

    filename = savestr(argc > 1 ? argv[1] : "-");
    if (strcmp(filename, "-") == 0)
        rsfp = stdin;
    else if (!(rsfp = fopen(filename, "r")))
        Myfatal("Awk script \"%s\" doesn't seem to exist.\n", filename);

    linestr = str_new(LINEBUF_INITIAL);
    str_set(linestr, "");
    bufptr = linestr->text_buf;
    symtab = hnew();
    curarghash = hnew();

    if (yyparse())
        Myfatal("Translation aborted due to syntax errors.\n");

    int numeric;
    prewalk(0, 0, root, &numeric);
    StrCell *body = walk(0, 0, root, &numeric, 0);

    StrCell *out = str_make("#!" TRANSAWK_BINDIR "/vesk\neval 'exec " TRANSAWK_BINDIR);
    str_cat(out, header_tail);
    if (do_opens && opens) {
        str_scat(out, opens);
        str_cat(out, "\n");
    }
    str_scat(out, body);
    fixup(out);
    putlines(out);
    str_free(body);
    str_free(out);
    /* A script that could not be written must not look translated. */
    if (fflush(stdout) != 0 || ferror(stdout))
        Myfatal("Cannot write the translation: %s\n", strerror(errno));
    if (checkers) {
        fprintf(stderr, "Please check my work on the %d line%s I've marked with \"#???\".\n",
                checkers, checkers == 1 ? "" : "s");
        fprintf(stderr, "The operation I've selected may be wrong for the operand types.\n");
    }
    return 0;
}
#endif
