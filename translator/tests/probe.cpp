/* transawk test driver: shows what the front end makes of an awk program.
 *
 *   transawk_probe tokens FILE   one line per token: code, then the text of
 *                                its leaf (or the node type of a built-in)
 *   transawk_probe tree FILE     the parse tree in the dump form
 *   transawk_probe hash KEYS...  stores the keys in a fresh table and prints
 *                                the bucket count and fill after each store
 *   transawk_probe num VALUE     a string cell holding the number, as text
 *   transawk_probe cpytill TEXT D  the copy up to delimiter D and the offset
 *                                where copying stopped
 *   transawk_probe layout FILE   the file's text through fixup and putlines;
 *                                bytes between \x01 and \x02 are protected
 *                                and \x03 is a checker mark
 */
#include "transawk.h"
#include "grammar.tab.h"
#include "util.h"

#include <cstdlib>
#include <cstring>

/* Kept in globals so that what the probe builds stays reachable. */
static HashTbl *probe_table;
static StrCell *probe_cell;

static void S_open(const char *name)
{
    filename = savestr(name);
    rsfp = strcmp(name, "-") == 0 ? stdin : fopen(name, "r");
    if (!rsfp)
        Myfatal("cannot open %s\n", name);
    linestr = str_new(LINEBUF_INITIAL);
    str_set(linestr, "");
    bufptr = linestr->text_buf;
    symtab = hnew();
    curarghash = hnew();
}

int main(int argc, char **argv)
{
    if (argc < 3)
        Myfatal("usage: transawk_probe tokens|tree|hash|num ARG...\n");
    const char *mode = argv[1];
    if (strcmp(mode, "tokens") == 0) {
        S_open(argv[2]);
        int token;
        while ((token = yylex()) != 0) {
            bool leaf = token == T_FUN1 || token == T_FUNN
                            ? false
                            : yylval > 0 && yylval < mop && node_type(yylval) == OSTRING;
            bool carries = token == T_REGEX || token == T_COMMENT || token == T_ASGNOP ||
                           token == T_NUMBER || token == T_VAR || token == T_USERFUN ||
                           token == T_MATCHOP || token == T_RELOP || token == T_STRING ||
                           token == T_FIELD || token == T_SVFIELD || token == T_GRGR;
            if (token == T_FUN1 || token == T_FUNN)
                printf("%d %s\n", token, opname[yylval]);
            else if (carries && leaf) {
                printf("%d \"", token);
                for (const char *p = node_text(yylval); *p; p++)
                    if (*p == '\n')
                        fputs("\\n", stdout);
                    else
                        putchar(*p);
                puts("\"");
            }
            else if (token < 256)
                printf("%d '%c'\n", token, token);
            else
                printf("%d\n", token);
        }
        return 0;
    }
    if (strcmp(mode, "tree") == 0) {
        S_open(argv[2]);
        if (yyparse())
            Myfatal("Translation aborted due to syntax errors.\n");
        dump(root);
        return 0;
    }
    if (strcmp(mode, "hash") == 0) {
        HashTbl *tb = probe_table = hnew();
        for (int i = 2; i < argc; i++) {
            int existed = hstore(tb, argv[i], str_make("v"));
            printf("%s %d max=%d fill=%d\n", argv[i], existed, tb->max, tb->fill);
        }
        for (int i = 2; i < argc; i++)
            if (!hfetch(tb, argv[i]))
                printf("lost %s\n", argv[i]);
        return 0;
    }
    if (strcmp(mode, "num") == 0) {
        StrCell *cell = probe_cell = str_new(0);
        str_numset(cell, atof(argv[2]));
        puts(str_2ptr(cell));
        return 0;
    }
    if (strcmp(mode, "cpytill") == 0 && argc > 3) {
        char *from = argv[2];
        char *to = static_cast<char *>(safemalloc(strlen(from) + 1));
        char *end = cpytill(to, from, argv[3][0]);
        printf("%s %d\n", to, static_cast<int>(end - from));
        safefree(to);
        return 0;
    }
    if (strcmp(mode, "layout") == 0) {
        FILE *fp = fopen(argv[2], "r");
        if (!fp)
            Myfatal("cannot open %s\n", argv[2]);
        StrCell *text = probe_cell = str_make("");
        bool protect = false;
        for (int c; (c = getc(fp)) != EOF;) {
            if (c == 1 || c == 2) {
                protect = c == 1;
                continue;
            }
            char ch = static_cast<char>(c == 3 ? CHECKER_MARK : protect ? c | PROTECT_BIT : c);
            str_ncat(text, &ch, 1);
        }
        fclose(fp);
        fixup(text);
        putlines(text);
        printf("checkers=%d\n", checkers);
        return 0;
    }
    Myfatal("unknown mode %s\n", mode);
}
