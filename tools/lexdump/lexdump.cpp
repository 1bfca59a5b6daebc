// lexdump: prints the token stream of a source, one token a line:
//   TOKEN_NAME <tab> value-kind <tab> value
// Usage: lexdump [-w] [-n] [-p] [-l] [-a] [-F<pattern>] [-e text | file]
// With -e the text is lexed as the text of a string eval; a
// file is read through the source filters line by line, with the program
// preamble in front. Syntax errors print as "error: <message>" lines in the
// stream; a fatal error prints "died: <message>" and ends the dump.
// Without a parser nobody marks the start of statements, so the dump does
// what the grammar's statement rules do: after a ';' or a block's closing
// '}' the next token is read as the start of a statement.
#include "vesk.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace {

// The dump stops after this many tokens: a tokenizer that loops must not
// hang a test.
constexpr long TOKEN_LIMIT = 100000;

std::string quoted(const char* s, STRLEN len) {
    std::string out = "\"";
    for (STRLEN i = 0; i < len; i++) {
        const unsigned char c = (unsigned char)s[i];
        if (c == '"' || c == '\\') {
            out += '\\';
            out += (char)c;
        } else if (c < 32 || c >= 127) {
            char b[8];
            snprintf(b, sizeof b, "\\x%02X", c);
            out += b;
        } else {
            out += (char)c;
        }
    }
    return out + "\"";
}

std::string describe_op(const OP* o) {
    if (!o)
        return "null";
    std::string out = VK_op_name[o->type];
    if (o->type == OP_CONST) {
        SV* const sv = cSVOPx(o)->sv;
        if (!sv) {
            out += " (no value)";
        } else if (SvPOK(sv)) {
            out += " " + quoted(SvPVX(sv), SvCUR(sv));
            if (SvUTF8(sv))
                out += " utf8";
        } else if (SvIOK(sv)) {
            char b[40];
            if (SvIsUV(sv))
                snprintf(b, sizeof b, " %llu", (unsigned long long)SvUVX(sv));
            else
                snprintf(b, sizeof b, " %lld", (long long)SvIVX(sv));
            out += b;
        } else if (SvNOK(sv)) {
            char b[40];
            snprintf(b, sizeof b, " %.17g", (double)SvNVX(sv));
            out += b;
        } else {
            out += " undef";
        }
        if (o->private_ & OPpCONST_BARE)
            out += " bare";
        if (o->private_ & OPpCONST_ENTERED)
            out += " entered";
    } else if (o->flags & OPf_KIDS) {
        out += "(";
        bool first = true;
        for (const OP* k = cUNOPx(o)->first; k; k = k->sibling) {
            if (!first)
                out += ", ";
            out += describe_op(k);
            first = false;
        }
        out += ")";
    }
    return out;
}

// Keyword tokens whose integer is an op type rather than a line or flag.
bool carries_op_type(I32 tok) {
    switch (tok) {
    case TK_LIST: case TK_LIST_PAREN: case TK_UNARY: case TK_UNARY_PAREN:
    case TK_FUNC_NULLARY: case TK_LOOP_CONTROL: case TK_RELATIONAL:
    case TK_EQUALITY: case TK_MULTIPLICATIVE: case TK_ADDITIVE:
        return true;
    default:
        return false;
    }
}

void print_token(I32 tok, const YYSTYPE& v) {
    char buf[8];
    const char* const name = Vesk_token_name(tok, buf);
    int kind = 0;  // keyword integer
    if (tok >= VESK_TOKEN_FIRST_NAMED && tok <= VESK_TOKEN_LAST_NAMED)
        kind = VK_token_kind[tok - VESK_TOKEN_FIRST_NAMED];
    switch (kind) {
    case 2:
        printf("%s\top\t%s\n", name, describe_op(v.opval).c_str());
        break;
    case 3:
        printf("%s\ttext\t%s\n", name, v.pval ? v.pval : "");
        break;
    case 1:
        if (v.ival > 0 && v.ival < VK_MAXO)
            printf("%s\topval\t%s\n", name, VK_op_name[v.ival]);
        else
            printf("%s\topval\t%d\n", name, (int)v.ival);
        break;
    default:
        if (carries_op_type(tok) && v.ival > 0 && v.ival < VK_MAXO)
            printf("%s\tival\t%s\n", name, VK_op_name[v.ival]);
        else
            printf("%s\tival\t%d\n", name, (int)v.ival);
        break;
    }
    fflush(stdout);
    if (kind == 2 && v.opval)
        Vesk_op_free(v.opval);
    else if (kind == 3)
        Vesk_safesysfree(v.pval);
}

void init_interpreter() {
    Vesk_init_stacks();
    VK_strtab = (HV*)Vesk_newSV_type(SVt_PVHV);
    SvFLAGS(VK_strtab) &= ~SVf_SHAREKEYS;
    Vesk_hv_ksplit(VK_strtab, 512);
    VK_defstash = (HV*)Vesk_newSV_type(SVt_PVHV);
    Vesk_hv_name_set(VK_defstash, "main", 4, 0);
    VK_curstash = VK_defstash;
    VK_compiling.line = 0;
    VK_compiling.filegv = nullptr;
    VK_curcop = &VK_compiling;
    VeskIO_stdstreams();
}

}  // namespace

// Syntax errors are shown in the stream; the dump goes on like a parse.
static int show_syntax_error(const char* msg) {
    printf("error: %s\n", msg);
    fflush(stdout);
    return 0;
}

int main(int argc, char** argv) {
    const char* text = nullptr;
    const char* file = nullptr;
    for (int i = 1; i < argc; i++) {
        const char* a = argv[i];
        if (!strcmp(a, "-e") && i + 1 < argc) text = argv[++i];
        else if (!strcmp(a, "-w")) VK_dowarn |= G_WARN_ON;
        else if (!strcmp(a, "-n")) VK_minus_n = true;
        else if (!strcmp(a, "-p")) VK_minus_p = true;
        else if (!strcmp(a, "-l")) VK_minus_l = true;
        else if (!strcmp(a, "-a")) VK_minus_a = true;
        else if (!strncmp(a, "-F", 2)) { VK_minus_F = VK_minus_a = true; VK_splitstr = (char*)a + 2; }
        else file = a;
    }
    if (!text && !file) {
        fprintf(stderr, "usage: lexdump [-w] [-n] [-p] [-l] [-a] [-Fpat] (-e text | file)\n");
        return 2;
    }
    init_interpreter();
    VK_lex_error_hook = show_syntax_error;
    static std::string died;
    VK_mess_seams.die_where = [](const char* m, STRLEN len, bool) {
        died.assign(m ? m : "", m ? len : 0);
        JMPENV_JUMP(3);
    };
    Vesk_push_scope();
    VeskIO* handle = nullptr;
    if (file) {
        handle = VeskIO_open(file, "r");
        if (!handle) {
            fprintf(stderr, "lexdump: cannot open %s\n", file);
            return 2;
        }
    }
    VK_compiling.filegv = (GV*)SvREFCNT_inc((SV*)Vesk_gv_fetchfile(file ? file : "-e"));
    int ret;
    long count = 0;
    JMPENV_PUSH(env, ret);
    if (ret == 0) {
        if (text)
            VK_in_eval = 1;  // the text is read like an eval string
        if (text)
            Vesk_lex_start(Vesk_sv_2mortal(Vesk_newSVpvn(text, strlen(text))), nullptr, true);
        else
            Vesk_lex_start(nullptr, handle, true);
        CopLINE_set(VK_curcop, text ? 1 : 0);  // a file counts its lines as read
        for (;;) {
            const I32 tok = Vesk_yylex();
            print_token(tok, VK_parser->lookahead_value);
            if (tok == 0 || ++count > TOKEN_LIMIT)
                break;
            if ((tok == ';' || tok == '}') && VK_parser->lex_mode == LM_NORMAL)
                VK_parser->expectation = EXPECT_STATEMENT;
        }
    } else {
        printf("died: %s", died.c_str());
        if (died.empty() || died.back() != '\n')
            printf("\n");
    }
    JMPENV_CATCH(env, ret);
    JMPENV_POP(env);
    return 0;
}
