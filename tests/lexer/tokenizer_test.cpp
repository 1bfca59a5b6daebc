// Tokenizer: the forced-token queue, interpolation splits, escapes, numbers,
// here-documents, braces, identifiers, the program preamble and the
// unrecognised-character report. Tokens are read with Vesk_yylex from a
// string source (or a file source where the preamble is concerned).
#include <gtest/gtest.h>

#include "vesk.h"

#include <fcntl.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

namespace {

// Feeds short sources to the tokenizer and compares the resulting stream, its values, warnings and
// errors. The fixture redirects syntax errors, warnings and fatal messages into its own members
// through these globals, and a fatal message then jumps back to the guard set around the lexing
// loop. That loop also plays the part of the grammar by resetting the expectation after a
// statement and by taking ownership of token values. Constructs that need op builders have their
// pending state set by hand between two tokens, and file tests start the lexer on a handle.
std::vector<std::string>* g_errors;
std::vector<std::string>* g_warnings;
std::string* g_died;

// Syntax errors are collected instead of going to the parser's reporter.
int collect_syntax_error(const char* msg) {
    // The pointer is null between tests, when there is no list to collect into.
    if (g_errors)
        g_errors->push_back(msg);
    return 0;
}

// Holds its own copy of the value, because the parser's lookahead_value is overwritten when the
// next token is read.
struct Tok {
    I32 type;
    YYSTYPE value;
};

std::string const_text(const OP* o) {
    if (!o || o->type != OP_CONST || !cSVOPx(o)->sv)
        return "<none>";
    SV* const sv = cSVOPx(o)->sv;
    if (SvPOK(sv))
        return std::string(SvPVX(sv), SvCUR(sv));
    // Integers above the signed maximum need the unsigned reading: 18446744073709551615 would
    // otherwise print as -1.
    if (SvIOK(sv))
        return SvIsUV(sv) ? std::to_string(SvUVX(sv)) : std::to_string(SvIVX(sv));
    if (SvNOK(sv)) {
        char b[40];
        // Fifteen significant digits keep the expected texts short and stable: 2^64 prints as
        // 1.84467440737096e+19.
        snprintf(b, sizeof b, "%.15g", (double)SvNVX(sv));
        return b;
    }
    return "<undef>";
}

// Fixture for all the tokenizer tests. It saves the interpreter's globals, installs recording
// hooks, and keeps the token values until the test ends, so that expectations can look into ops
// after lexing is over.
class Lexer : public ::testing::Test {
protected:
    // Each global is created only if it is still null, so this suite can run after another one in
    // the same process that has already set them up.
    static void SetUpTestSuite() {
        if (!VK_stack_base)
            Vesk_init_stacks();
        if (!VK_strtab) {
            VK_strtab = (HV*)Vesk_newSV_type(SVt_PVHV);
            SvFLAGS(VK_strtab) &= ~SVf_SHAREKEYS;
            Vesk_hv_ksplit(VK_strtab, 512);
        }
        if (!VK_defstash) {
            VK_defstash = (HV*)Vesk_newSV_type(SVt_PVHV);
            Vesk_hv_name_set(VK_defstash, "main", 4, 0);
        }
        VK_curstash = VK_defstash;
    }
    void SetUp() override {
        saved_cop = VK_curcop;
        saved_compiling = VK_compiling;
        VK_compiling.line = 1;
        VK_compiling.filegv = nullptr;
        VK_curcop = &VK_compiling;
        VeskIO_stdstreams();
        g_errors = &errors;
        VK_lex_error_hook = collect_syntax_error;
        g_warnings = &warnings;
        g_died = &died;
        saved_seams = VK_mess_seams;
        // Records the message and then leaves by a jump with code 3, so nothing after the fatal
        // point in the lexer runs. The hooks capture nothing, which is why they reach the
        // fixture's members through the global pointers.
        VK_mess_seams.die_where = [](const char* m, STRLEN len, bool) {
            g_died->assign(m ? m : "", m ? len : 0);
            JMPENV_JUMP(3);
        };
        // Warnings are recorded and answered with true; any other message gets false and is not
        // recorded here.
        VK_mess_seams.run_hook = [](SV*, const char* m, STRLEN len, bool, bool warn) {
            if (!warn)
                return false;
            g_warnings->push_back(std::string(m, len));
            return true;
        };
        saved_warnhook = VK_warnhook;
        VK_warnhook = &VK_sv_undef;
        saved_dowarn = VK_dowarn;
        // Warnings are switched on for all tests, so an unexpected one is caught wherever a test
        // checks that the list is empty.
        VK_dowarn |= G_WARN_ON;
        Vesk_push_scope();
    }
    // The order matters: collected values and tokens still in a queue are freed first, because
    // popping the scope releases the parser states that hold those queues. The saved globals go
    // back after that.
    void TearDown() override {
        for (OP* o : owned_ops)
            Vesk_op_free(o);
        for (char* pv : owned_pvs)
            Vesk_safesysfree(pv);
        // tokens still queued when a test stops early
        for (parser_state* p = VK_parser; p; p = p->prev_parser) {
            // Repeated lex() calls in one test leave earlier parser states linked behind the
            // newest, so the queues of the whole chain are emptied.
            while (p->forced_count > 0) {
                p->forced_count--;
                // Character tokens such as ';' lie outside the named range and have no entry in
                // the kind table, so the range is checked before indexing. Kind 2 marks a value
                // that is an op.
                const I32 t = p->forced_types[p->forced_count];
                if (t >= VESK_TOKEN_FIRST_NAMED && t <= VESK_TOKEN_LAST_NAMED &&
                    VK_token_kind[t - VESK_TOKEN_FIRST_NAMED] == 2 && p->forced_values[p->forced_count].opval)
                    Vesk_op_free(p->forced_values[p->forced_count].opval);
            }
        }
        Vesk_pop_scope();  // frees the parser state and the levels
        VK_curcop = saved_cop;
        VK_compiling = saved_compiling;
        VK_mess_seams = saved_seams;
        VK_warnhook = saved_warnhook;
        VK_dowarn = saved_dowarn;
        VK_minus_n = VK_minus_p = VK_minus_l = VK_minus_a = VK_minus_F = false;
        // The preamble tests point this at text owned by their case tables, so it is dropped and
        // not freed.
        VK_splitstr = nullptr;
        g_errors = nullptr;
        g_warnings = nullptr;
        VK_lex_error_hook = nullptr;
    }

    // Lexes a string source to its end (or its first fatal error).
    // The text is read like the text of a string eval.
    std::vector<Tok> lex(const std::string& text, size_t limit = 200) {
        std::vector<Tok> out;
        // Set for the duration of the lexing and cleared after the guard is popped, so it is reset
        // on the fatal path as well.
        VK_in_eval = 1;
        int ret;
        // ret is 0 on the first pass and nonzero after a fatal error jumped back here. The
        // function then returns the tokens read up to that point, which lets a test look at both
        // the tokens and the message.
        JMPENV_PUSH(env, ret);
        if (ret == 0) {
            Vesk_lex_start(Vesk_sv_2mortal(Vesk_newSVpvn(text.data(), text.size())), nullptr, true);
            // The limit ends the loop if a broken lexer never delivers the end token 0.
            while (out.size() < limit) {
                const I32 t = Vesk_yylex();
                out.push_back({t, VK_parser->lookahead_value});
                // Taken over at once, so the value is still freed if the next token is fatal.
                own(t, VK_parser->lookahead_value);
                // what the grammar's statement rules do after a statement
                if ((t == ';' || t == '}') && VK_parser->lex_mode == LM_NORMAL)
                    VK_parser->expectation = EXPECT_STATEMENT;
                // Checked after the push, so the end token is part of the result and the expected
                // streams finish with TK_END.
                if (t == 0)
                    break;
            }
        }
        JMPENV_CATCH(env, ret);
        JMPENV_POP(env);
        VK_in_eval = 0;
        return out;
    }

    // Lexes the first token of an eval text, lets `setup` leave the state a
    // scanner would (for constructs whose op shells the op builders make),
    // then lexes on to the end. `line` gets the line of the last term.
    std::vector<Tok> lex_with_setup(const std::string& text, const std::function<void(parser_state*)>& setup,
                                    std::string* line = nullptr) {
        std::vector<Tok> out;
        // Tests call this several times; without the reset the line numbers of a later case would
        // go on from the one before.
        CopLINE_set(VK_curcop, 1);
        VK_in_eval = 1;
        int ret;
        JMPENV_PUSH(env, ret);
        if (ret == 0) {
            Vesk_lex_start(Vesk_sv_2mortal(Vesk_newSVpvn(text.data(), text.size())), nullptr, true);
            parser_state* const p = VK_parser;
            // One ordinary token is read first, so that setup works on a parser in normal running
            // state with its read position just behind that token.
            const I32 first = Vesk_yylex();
            out.push_back({first, p->lookahead_value});
            own(first, p->lookahead_value);
            setup(p);
            while (out.size() < 60) {
                const I32 tk = Vesk_yylex();
                out.push_back({tk, p->lookahead_value});
                own(tk, p->lookahead_value);
                // Overwritten at each term, so the caller is left with the line of the last one.
                // It is read right after the token, before later text can move the counter.
                if (tk == TK_READY_TERM && line)
                    *line = std::to_string(CopLINE(VK_curcop));
                if ((tk == ';' || tk == '}') && p->lex_mode == LM_NORMAL)
                    p->expectation = EXPECT_STATEMENT;
                if (tk == 0)
                    break;
            }
        }
        JMPENV_CATCH(env, ret);
        JMPENV_POP(env);
        VK_in_eval = 0;
        return out;
    }

    // What the substitution and transliteration scanners leave for the
    // tokenizer: the two texts and a pending interpolation of kind `kind`.
    static void pend_two_part(parser_state* p, I32 kind, const char* first, const char* second,
                              U32 second_flags = 0) {
        // The lengths come from strlen, so the two texts cannot contain NUL bytes.
        p->quote_text = Vesk_newSVpvn(first, strlen(first));
        p->repl_text = Vesk_newSVpvn(second, strlen(second));
        SvFLAGS(p->repl_text) |= second_flags;
        // The mode to return to is saved before it is replaced two steps below. With
        // LM_INTERP_PUSH in place, the next Vesk_yylex call starts on the first text, and the
        // outer source goes on after the second.
        p->sublex_outer_mode = p->lex_mode;
        p->sublex_kind = (U16)kind;
        // There is no op shell in these tests, and code that looks for one must cope with null.
        p->sublex_op = nullptr;
        p->string_start_line = (I32)CopLINE(VK_curcop);
        p->lex_mode = LM_INTERP_PUSH;
        p->expectation = EXPECT_TERM;
    }

    // Token values are freed when the test ends.
    void own(I32 t, const YYSTYPE& v) {
        if (t < VESK_TOKEN_FIRST_NAMED || t > VESK_TOKEN_LAST_NAMED)
            return;
        // The table tells what a value owns: kind 2 is an op, kind 3 an allocated string, and they
        // are released by different functions. Other kinds leave nothing to free.
        const int kind = VK_token_kind[t - VESK_TOKEN_FIRST_NAMED];
        if (kind == 2 && v.opval)
            owned_ops.push_back(v.opval);
        else if (kind == 3)
            owned_pvs.push_back(v.pval);
    }

    // The token stream as one line: names, with the constants' text.
    static std::string show(const std::vector<Tok>& toks) {
        std::string s;
        // Parts are separated by one blank. Constant and word tokens add their text in brackets,
        // function and additive tokens add the op's name, and an op number of 0 or less is left
        // out. So the source 1 becomes "TK_READY_TERM[1] ';' TK_END".
        for (const Tok& t : toks) {
            char buf[8];
            if (!s.empty())
                s += ' ';
            s += Vesk_token_name(t.type, buf);
            if (t.type == TK_READY_TERM || t.type == TK_BAREWORD)
                s += "[" + const_text(t.value.opval) + "]";
            else if ((t.type == TK_LIST_PAREN || t.type == TK_ADDITIVE) && t.value.ival > 0)
                s += std::string("[") + VK_op_name[t.value.ival] + "]";
        }
        return s;
    }

    std::vector<OP*> owned_ops;
    std::vector<char*> owned_pvs;
    std::vector<std::string> errors, warnings;
    std::string died;
    COP* saved_cop = nullptr;
    COP saved_compiling{};
    vesk_mess_seams saved_seams{};
    SV* saved_warnhook = nullptr;
    U8 saved_dowarn = 0;
};

TEST_F(Lexer, QueueHandsOutFiveTokensNewestFirstThenRestoresModeAndExpectation) {
    lex("");  // a parser state to work on
    parser_state* const p = VK_parser;
    p->lex_mode = LM_INTERP_CONCAT;
    p->expectation = EXPECT_REF;
    const I32 types[] = {'a', 'b', 'c', 'd', 'e'};
    for (int i = 0; i < FORCED_TOKENS_MAX; i++) {
        // Pushes by hand the way the lexer queues tokens. Mode and expectation are saved by the
        // first push alone: from the second on the mode is already LM_QUEUED, and saving that
        // would lose the state to return to.
        p->forced_values[p->forced_count].ival = 100 + i;
        p->forced_types[p->forced_count] = types[i];
        p->forced_count++;
        if (p->lex_mode != LM_QUEUED) {
            p->deferred_mode = p->lex_mode;
            p->deferred_expectation = p->expectation;
            p->lex_mode = LM_QUEUED;
        }
    }
    // Tokens come back from 'e' with 104 down to 'a' with 100. The mode stays LM_QUEUED until the
    // last one, i == 0, is handed out, and then the saved mode returns.
    for (int i = FORCED_TOKENS_MAX - 1; i >= 0; i--) {
        EXPECT_EQ(Vesk_yylex(), types[i]);
        EXPECT_EQ(p->lookahead_value.ival, 100 + i);
        EXPECT_EQ(p->lex_mode, i ? LM_QUEUED : LM_INTERP_CONCAT);
    }
    EXPECT_EQ(p->expectation, EXPECT_REF);
    // The saved slot is reset once used, so a later queue does not find the old mode in it.
    EXPECT_EQ(p->deferred_mode, LM_NORMAL);
}

TEST_F(Lexer, FullQueuePanicsInsteadOfOverwriting) {
    // An interpolated array queues five tokens; one slot already taken
    // leaves room for four, so the fifth must not overwrite memory.
    lex("@a");
    parser_state* const p = VK_parser;
    // Goes back to the start of the text, so that "@a" is scanned again, this time with one queue
    // slot taken.
    p->bufptr = SvPVX(p->src_text);
    p->forced_values[0].ival = 0;
    p->forced_types[0] = ';';
    p->forced_count = 1;
    p->deferred_mode = LM_INTERP_START;
    p->lex_mode = LM_INTERP_START;
    int ret;
    JMPENV_PUSH(env, ret);
    if (ret == 0)
        Vesk_yylex();
    JMPENV_CATCH(env, ret);
    JMPENV_POP(env);
    EXPECT_EQ(died.rfind("panic: forced token queue overflow", 0), 0u) << died;
    // The count stops at the maximum, which shows that the check comes before the store and no
    // slot past the end was written.
    EXPECT_EQ(p->forced_count, FORCED_TOKENS_MAX);
    // Zeroed so that TearDown does not walk the queue and free the same ops a second time after
    // the loop below.
    p->forced_count = 0;
    for (int i = 0; i < FORCED_TOKENS_MAX; i++)
        if (p->forced_types[i] == TK_BAREWORD && p->forced_values[i].opval)
            Vesk_op_free(p->forced_values[i].opval);
}

TEST_F(Lexer, UnmatchedRightCurlyIsReportedAndStillReadAsSemicolonBrace) {
    // A closing brace is read as two tokens, a ';' that ends the last statement and the '}'
    // itself. The second ';' comes from the text added at the end of the source.
    EXPECT_EQ(show(lex("}")), "';' '}' ';' TK_END");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0], "Unmatched right curly bracket");
}

TEST_F(Lexer, InterpolationSplitsStringsIntoParts) {
    struct Case { const char* src; const char* want; };
    const Case cases[] = {
        {"\"a$b\"", "TK_LIST_PAREN[stringify] '(' TK_READY_TERM[a] TK_ADDITIVE[concat] '$' "
                    "TK_BAREWORD[b] ')' ';' TK_END"},
        {"\"@a\"", "TK_LIST_PAREN[stringify] '(' TK_LIST_PAREN[join] '(' '$' TK_BAREWORD[\"] "
                   "',' '@' TK_BAREWORD[a] ')' ')' ';' TK_END"},
        {"\"\\Uab\\E\"", "TK_LIST_PAREN[stringify] '(' TK_LIST_PAREN[uc] '(' TK_READY_TERM[ab] "
                         "')' ')' ';' TK_END"},
        {"\"\\L\\uX\"", "TK_LIST_PAREN[stringify] '(' TK_LIST_PAREN[ucfirst] '(' "
                        "TK_LIST_PAREN[lc] '(' TK_READY_TERM[X] ')' ')' ')' ';' TK_END"},
        {"\"\\Ux\\Ly\"", "TK_LIST_PAREN[stringify] '(' TK_LIST_PAREN[uc] '(' TK_READY_TERM[x] "
                         "')' TK_ADDITIVE[concat] TK_LIST_PAREN[lc] '(' TK_READY_TERM[y] ')' ')' ';' TK_END"},
        {"\"\\U\\E\"", "TK_LIST_PAREN[stringify] '(' TK_READY_TERM[] ')' ';' TK_END"},
        {"\"a\\Eb\"", "TK_LIST_PAREN[stringify] '(' TK_READY_TERM[a] TK_ADDITIVE[concat] "
                       "TK_READY_TERM[b] ')' ';' TK_END"},
        {"qq{a\\Ub}", "TK_LIST_PAREN[stringify] '(' TK_READY_TERM[a] TK_ADDITIVE[concat] "
                      "TK_LIST_PAREN[uc] '(' TK_READY_TERM[b] ')' ')' ';' TK_END"},
        {"'a$b'", "TK_READY_TERM[a$b] ';' TK_END"},
        {"\"\"", "TK_READY_TERM[] ';' TK_END"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(show(lex(c.src)), c.want) << c.src;
        // A leftover token would mean that an expansion queued more than the stream delivered.
        EXPECT_EQ(VK_parser->forced_count, 0) << c.src;
    }
}

TEST_F(Lexer, EscapesStoreTheirCharacters) {
    struct Case { const char* src; std::string want; bool utf8; };
    // \x41 and \101 are both 65, "A". \xE9 stays one byte by itself, but a later \x{100} forces
    // UTF-8 and turns what is already stored into C3 A9. \N{U+41} sets the UTF-8 flag even though
    // "A" is ASCII.
    const Case cases[] = {
        {"\"\\x41\\101\\cA\\e\"", std::string("AA\x01\x1B"), false},
        {"\"a\\tb\"", "a\tb", false},
        {"\"\\x{100}\"", "\xC4\x80", true},
        {"\"\\xE9\"", "\xE9", false},
        {"\"\\xE9\\x{100}\"", "\xC3\xA9\xC4\x80", true},
        {"\"\\N{U+41}\"", "A", true},
        {"\"\\%\"", "%", false},
        {"\"\\0\"", std::string(1, '\0'), false},
    };
    for (const Case& c : cases) {
        warnings.clear();
        const std::vector<Tok> t = lex(c.src);
        // Tokens 0 and 1 are the function and its parenthesis, so the constant is the third token;
        // the size check guards the indexing below.
        ASSERT_GE(t.size(), 3u) << c.src;
        ASSERT_EQ(t[2].type, TK_READY_TERM) << c.src;
        EXPECT_EQ(const_text(t[2].value.opval), c.want) << c.src;
        EXPECT_EQ(SvUTF8(cSVOPx(t[2].value.opval)->sv) != 0, c.utf8) << c.src;
        EXPECT_TRUE(warnings.empty()) << c.src << ": " << (warnings.empty() ? "" : warnings[0]);
    }
}

TEST_F(Lexer, UnknownEscapeWarnsAndKeepsTheLetter) {
    const std::vector<Tok> t = lex("\"\\q\"");
    ASSERT_GE(t.size(), 3u);
    EXPECT_EQ(const_text(t[2].value.opval), "q");
    ASSERT_EQ(warnings.size(), 1u);
    // rfind with position 0 tests for a prefix, so the text that follows, such as the place of the
    // warning, does not matter here.
    EXPECT_EQ(warnings[0].rfind("Unrecognized escape \\q passed through", 0), 0u) << warnings[0];
}

TEST_F(Lexer, BadEscapesAreSyntaxErrors) {
    struct Case { const char* src; const char* error; };
    // In order: no digits at all, a digit followed by a letter that is not hexadecimal, a brace
    // that is never closed, and a missing opening brace.
    const Case cases[] = {
        {"\"\\N{U+}\"", "Invalid hexadecimal number in \\N{U+...}"},
        {"\"\\N{U+4G}\"", "Invalid hexadecimal number in \\N{U+...}"},
        {"\"\\x{41\"", "Missing right brace on \\x{}"},
        {"\"\\Nx\"", "Missing braces on \\N{}"},
    };
    for (const Case& c : cases) {
        errors.clear();
        lex(c.src);
        ASSERT_EQ(errors.size(), 1u) << c.src;
        EXPECT_EQ(errors[0], c.error) << c.src;
    }
}

TEST_F(Lexer, CharacterNamesWithOddCharactersWarnFromTheFirstOne) {
    // The names have no handler here, so each is also a syntax error; the
    // warning is the point.
    struct Case { bool utf8; const char* src; const char* warning; };
    // The quoted text runs from the first odd character to the end of the name. Position matters:
    // a digit, an underscore or the byte A0 is accepted later in a name but not as its first
    // character. D7 is the multiplication sign, not a letter. Under UTF-8 the pair C1 81 is an
    // overlong form and is reported, as is a lone C3 whose second byte is cut off.
    const Case cases[] = {
        {false, "\"\\N{LATIN SMALL LETTER E}\"", nullptr},
        {false, "\"\\N{A-B (C):D_9}\"", nullptr},
        {false, "\"\\N{1ABC}x\"", "Deprecated character(s) in \\N{...} starting at '1ABC'"},
        {false, "\"\\N{A+B}\"", "Deprecated character(s) in \\N{...} starting at '+B'"},
        {false, "\"\\N{_A}\"", "Deprecated character(s) in \\N{...} starting at '_A'"},
        {false, "\"\\N{A\xA0" "B\xE9}\"", nullptr},                 // Latin-1 bytes
        {false, "\"\\N{\xA0" "B}\"", "Deprecated character(s) in \\N{...} starting at '\xA0" "B'"},
        {false, "\"\\N{A\xD7" "B}\"", "Deprecated character(s) in \\N{...} starting at '\xD7" "B'"},
        {true, "\"\\N{\xC3\xA9\xC2\xA0" "B}\"", nullptr},           // é and a no-break space
        {true, "\"\\N{A\xC2\xA7}\"", "Deprecated character(s) in \\N{...} starting at '\xC2\xA7'"},
        {true, "\"\\N{A\xC1\x81}\"", "Deprecated character(s) in \\N{...} starting at '\xC1\x81'"},
        {true, "\"\\N{A\xE2\x82\xAC.}\"", "Deprecated character(s) in \\N{...} starting at '.'"},
        {true, "\"\\N{A\xC3}\"", "Deprecated character(s) in \\N{...} starting at '\xC3'"},  // cut off
        {false, "\"\\N{U+2E}\"", nullptr},                          // a number, not a name
    };
    constexpr U32 utf8_source = 0x800000;  // the hint that reads the source as UTF-8
    const U32 saved = VK_hints;
    for (const Case& c : cases) {
        warnings.clear();
        // The bit is set or cleared explicitly for each case, whatever was there before, and the
        // hints are restored right after the lexing so that a failing check cannot leave them
        // changed.
        VK_hints = c.utf8 ? (saved | utf8_source) : (saved & ~utf8_source);
        lex(c.src);
        VK_hints = saved;
        if (c.warning) {
            ASSERT_EQ(warnings.size(), 1u) << c.src;
            // With " at " added, the quoted remainder must match to its end: a warning that quoted
            // more of the name than expected would fail.
            EXPECT_EQ(warnings[0].rfind(std::string(c.warning) + " at ", 0), 0u) << c.src << ": " << warnings[0];
        } else {
            EXPECT_TRUE(warnings.empty()) << c.src << ": " << warnings[0];
        }
    }
}

TEST_F(Lexer, NumbersScanToTheirValues) {
    struct Case { const char* src; const char* want; const char* warning; };
    // Worked values: 0x1_f is 16 + 15 = 31, and 0777 is 7 * 64 + 7 * 8 + 7 = 511. Sixteen f digits
    // still fit in 64 bits and draw just the portability warning; one hex digit more becomes a
    // float with an overflow warning. Decimal 2^63 turns unsigned, and 2^64 turns into a float
    // without a warning. Two dots or a leading v make a string of characters, so v300 is U+012C,
    // stored as C4 AC.
    const Case cases[] = {
        {"1_000", "1000", nullptr},
        {"1__000", "1000", "Misplaced _ in number"},
        {"1000_", "1000", "Misplaced _ in number"},
        {"0x1_f", "31", nullptr},
        {"0x_1", "1", "Misplaced _ in number"},
        {"0b101", "5", nullptr},
        {"0777", "511", nullptr},
        {"0xffffffffffffffff", "18446744073709551615", "Hexadecimal number > 0xffffffff non-portable"},
        {"0x10000000000000000", "1.84467440737096e+19", "Integer overflow in hexadecimal number"},
        {"0x100000000", "4294967296", "Hexadecimal number > 0xffffffff non-portable"},
        {"9223372036854775807", "9223372036854775807", nullptr},
        {"9223372036854775808", "9223372036854775808", nullptr},
        {"18446744073709551616", "1.84467440737096e+19", nullptr},
        {"1.5e3", "1500", nullptr},
        {".5", "0.5", nullptr},
        {"1.2.3", "\x01\x02\x03", nullptr},
        {"v1.2", "\x01\x02", nullptr},
        {"v300", "\xC4\xAC", nullptr},
    };
    for (const Case& c : cases) {
        warnings.clear();
        const std::vector<Tok> t = lex(c.src);
        ASSERT_GE(t.size(), 1u) << c.src;
        ASSERT_EQ(t[0].type, TK_READY_TERM) << c.src;
        EXPECT_EQ(const_text(t[0].value.opval), c.want) << c.src;
        if (c.warning) {
            ASSERT_FALSE(warnings.empty()) << c.src;
            EXPECT_EQ(warnings[0].rfind(c.warning, 0), 0u) << c.src << ": " << warnings[0];
        } else {
            EXPECT_TRUE(warnings.empty()) << c.src << ": " << warnings[0];
        }
        EXPECT_TRUE(errors.empty()) << c.src;
    }
}

TEST_F(Lexer, IllegalDigitsAreSyntaxErrorsButStillCount) {
    const std::vector<Tok> t = lex("09");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0], "Illegal octal digit '9'");
    // The digit is reported but still added in: 0 * 8 + 9 = 9. The term is delivered, so lexing
    // goes on after the error.
    EXPECT_EQ(const_text(t[0].value.opval), "9");
    errors.clear();
    const std::vector<Tok> b = lex("0b102");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0], "Illegal binary digit '2'");
}

TEST_F(Lexer, RangeIsNotAFraction) {
    // A number may end in a dot, so the scanner has to look at the second dot before it takes the
    // first as a decimal point; otherwise this would read as 1. and .5.
    EXPECT_EQ(show(lex("1..5")), "TK_READY_TERM[1] TK_RANGE TK_READY_TERM[5] ';' TK_END");
}

TEST_F(Lexer, HereDocumentForms) {
    struct Case { const char* src; const char* want; };
    // The body is cut out of the lines below while the rest of the opening line is lexed after it,
    // so ";" follows the term and the second ';' is the one added at the end. A quoted or
    // backslashed terminator leaves $x alone. Two documents on one line take their bodies in
    // order, A's first.
    const Case cases[] = {
        {"<<EOT;\nhi $x\nEOT\n", "TK_LIST_PAREN[scalar] '(' TK_READY_TERM[hi ] TK_ADDITIVE[concat] "
                                 "'$' TK_BAREWORD[x] TK_ADDITIVE[concat] TK_READY_TERM[\n] ')' ';' ';' TK_END"},
        {"<<'EOT';\nhi $x\nEOT\n", "TK_READY_TERM[hi $x\n] ';' ';' TK_END"},
        {"<<\\EOT;\nhi $x\nEOT\n", "TK_READY_TERM[hi $x\n] ';' ';' TK_END"},
        {"<< \"A B\";\nx\nA B\n", "TK_LIST_PAREN[scalar] '(' TK_READY_TERM[x\n] ')' ';' ';' TK_END"},
        {"(<<A, <<B);\na\nA\nb\nB\n", "'(' TK_LIST_PAREN[scalar] '(' TK_READY_TERM[a\n] ')' ',' "
                                      "TK_LIST_PAREN[scalar] '(' TK_READY_TERM[b\n] ')' ')' ';' ';' TK_END"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(show(lex(c.src)), c.want) << c.src;
}

// The substitution's op shell comes from the op builders, so the state the
// substitution scanner leaves behind for s/x/<<E/e is set up by hand after
// the first token of the eval text.
TEST_F(Lexer, HereDocumentInEvalledReplacementTakesTheFollowingLines) {
    struct Case { const char* src; const char* want; const char* line_of_last_term; };
    const Case cases[] = {
        {"1;\nhi\nthere\nE\n2;\n",
         "'(' TK_READY_TERM[x] ',' TK_KW_DO '{' TK_LIST_PAREN[scalar] '(' TK_READY_TERM[hi\nthere\n] ')' ';' '}' ')' "
         "';' TK_READY_TERM[2] ';' ';' TK_END", "5"},
        {"1;\nE\n2;\n",  // an empty body
         "'(' TK_READY_TERM[x] ',' TK_KW_DO '{' TK_LIST_PAREN[scalar] '(' TK_READY_TERM[] ')' ';' '}' ')' "
         "';' TK_READY_TERM[2] ';' ';' TK_END", "3"},
    };
    constexpr U32 repl_is_code = 0x40000000;  // the replacement is code to run
    for (const Case& c : cases) {
        std::string line;
        const std::vector<Tok> t = lex_with_setup(c.src, [&](parser_state* p) {
            pend_two_part(p, OP_SUBST, "x", "do {<<E}", repl_is_code);
            // These describe the outer text from just after the first token. The replacement "do
            // {<<E}" has no lines of its own below the <<E, so the body must be looked for out
            // here.
            p->sublex_outer_bufptr = p->bufptr;
            p->sublex_outer_end = p->src_end;
            p->sublex_outer_text = p->src_text;
            p->sublex_outer_lines = 0;
        }, &line);
        EXPECT_TRUE(died.empty()) << c.src << ": " << died;
        EXPECT_TRUE(errors.empty()) << c.src << ": " << (errors.empty() ? "" : errors[0]);
        // The first token was read before the setup and is the plain 1, so it is left out of the
        // comparison.
        EXPECT_EQ(show(std::vector<Tok>(t.begin() + 1, t.end())), c.want) << c.src;
        EXPECT_EQ(line, c.line_of_last_term) << c.src;
    }
}

TEST_F(Lexer, HereDocumentInEvalledReplacementWithoutTerminatorDies) {
    lex_with_setup("1;\nhi\n", [](parser_state* p) {
        // The outer text holds the line "hi" but no line "E", so the search for the terminator
        // runs to its end and must give up with the message below.
        pend_two_part(p, OP_SUBST, "x", "do {<<E}", 0x40000000);
        p->sublex_outer_bufptr = p->bufptr;
        p->sublex_outer_end = p->src_end;
        p->sublex_outer_text = p->src_text;
        p->sublex_outer_lines = 0;
    });
    EXPECT_EQ(died.rfind("Can't find string terminator \"E\" anywhere before EOF", 0), 0u) << died;
}

// Transliteration lists: ranges expand in bytes and are marked with 0xFF in
// front of their last character in UTF-8. The op shell comes from the op
// builders, so the scanner's state is set up by hand.
TEST_F(Lexer, TransliterationListsExpandRanges) {
    struct Case { const char* list; std::string want; bool utf8; const char* dies; };
    // In bytes a range is written out in full, and a '-' that is first, last or escaped stands for
    // itself. In UTF-8 the two ends are kept with FF between them, a byte that valid UTF-8 never
    // contains, so it cannot be taken for text. A late \x{100} converts an E9 already stored to C3
    // A9. In "a-c-e" the c would be the end of one range and the start of another, which is fatal.
    const Case cases[] = {
        {"a-e", "abcde", false, nullptr},
        {"a\\-c", "a-c", false, nullptr},
        {"-ab-", "-ab-", false, nullptr},
        {"a-a", "a", false, nullptr},
        {"\\x00-\\x02", std::string("\0\1\2", 3), false, nullptr},
        {"\\x{100}-\\x{102}", "\xC4\x80\xFF\xC4\x82", true, nullptr},
        {"a-\\x{100}", "a\xFF\xC4\x80", true, nullptr},
        {"\\xE9-\\x{100}", "\xC3\xA9\xFF\xC4\x80", true, nullptr},
        {"e-a", "", false, "Invalid range \"e-a\" in transliteration operator"},
        {"a-c-e", "", false, "Ambiguous range in transliteration operator"},
    };
    for (const Case& c : cases) {
        died.clear();
        const std::vector<Tok> t = lex_with_setup("1;", [&](parser_state* p) { pend_two_part(p, OP_TRANS, c.list, "x"); });
        if (c.dies) {
            EXPECT_EQ(died.rfind(c.dies, 0), 0u) << c.list << ": " << died;
            // After a fatal error the stream stops early, so the checks on token 2 do not apply.
            continue;
        }
        EXPECT_TRUE(died.empty()) << c.list << ": " << died;
        ASSERT_GE(t.size(), 4u) << c.list;
        // Token 0 is the 1 read before the setup, token 1 is the opening parenthesis, and token 2
        // is the expanded list.
        ASSERT_EQ(t[2].type, TK_READY_TERM) << c.list << ": " << show(t);
        EXPECT_EQ(const_text(t[2].value.opval), c.want) << c.list;
        EXPECT_EQ(SvUTF8(cSVOPx(t[2].value.opval)->sv) != 0, c.utf8) << c.list;
    }
}

// An end of a range that was a bad escape stores nothing: the range has no
// first byte to read back and is dropped, with the syntax error standing.
TEST_F(Lexer, TransliterationRangeFromABadEscapeReadsNothingBeforeThePiece) {
    const std::vector<Tok> t = lex_with_setup("1;", [](parser_state* p) { pend_two_part(p, OP_TRANS, "\\N{U+}-a", "x"); });
    EXPECT_TRUE(died.empty()) << died;
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0], "Invalid hexadecimal number in \\N{U+...}");
    ASSERT_GE(t.size(), 3u);
    // Neither the failed escape nor the '-' leaves anything behind; the end of the range stays as
    // an ordinary character.
    EXPECT_EQ(const_text(t[2].value.opval), "a");
}

TEST_F(Lexer, BackslashDigitInReplacementIsTheCaptureVariable) {
    // \1 with no digit after it becomes $1 and warns; \12 is octal for 10, a newline, and does not
    // warn, so one warning is expected in all.
    const std::vector<Tok> t = lex_with_setup("1;", [](parser_state* p) { pend_two_part(p, OP_SUBST, "x", "a\\1b\\12"); });
    EXPECT_TRUE(died.empty()) << died;
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].rfind("\\1 better written as $1 at ", 0), 0u) << warnings[0];
    // "\12" is followed by a digit: an octal escape, a newline
    EXPECT_EQ(show(std::vector<Tok>(t.begin() + 1, t.end())),
              "'(' TK_READY_TERM[x] ',' TK_READY_TERM[a] TK_ADDITIVE[concat] '$' TK_BAREWORD[1] "
              "TK_ADDITIVE[concat] TK_READY_TERM[b\n] ')' ';' TK_END");
}

TEST_F(Lexer, StringConstantHandlerKindNamesTheConstruct) {
    struct Case { I32 kind; const char* error; };
    const Case cases[] = {
        {OP_TRANS, "Constant(tr) unknown: "},
        {OP_SUBST, "Constant(s) unknown: "},  // the pattern part has no op shell here
    };
    const U32 saved = VK_hints;
    for (const Case& c : cases) {
        errors.clear();
        VK_hints = 0x8000;  // overloaded string constants, without the hints hash
        lex_with_setup("1;", [&](parser_state* p) { pend_two_part(p, c.kind, "ab", "cd"); });
        VK_hints = saved;
        // More than one piece of the construct may report, so the test asks for at least one error
        // and compares the first.
        ASSERT_FALSE(errors.empty());
        EXPECT_EQ(errors[0], c.error);
    }
}

TEST_F(Lexer, HereDocumentTerminatorOf253BytesFitsAnd254Dies) {
    struct Case { size_t len; bool quoted; bool dies; };
    // The limit is the same for a bare and a quoted terminator, so the quotes do not count towards
    // it.
    const Case cases[] = {
        {253, false, false}, {254, false, true}, {253, true, false}, {254, true, true},
    };
    for (const Case& c : cases) {
        // lex() does not clear the message, so one left by an earlier case would be blamed on this
        // one.
        died.clear();
        const std::string term(c.len, 'a');
        const std::string src = "<<" + (c.quoted ? "'" + term + "'" : term) + ";\nx\n" + term + "\n";
        const std::vector<Tok> t = lex(src);
        if (c.dies) {
            EXPECT_EQ(died.rfind("Delimiter for here document is too long", 0), 0u) << c.len << ": " << died;
        } else {
            EXPECT_TRUE(died.empty()) << c.len << ": " << died;
            ASSERT_FALSE(t.empty());
            EXPECT_NE(show(t).find("TK_READY_TERM[x\n]"), std::string::npos) << c.len << ": " << show(t);
        }
    }
}

TEST_F(Lexer, HereDocumentCarriageReturnsAndBareForm) {
    struct Case { const char* src; const char* want; const char* warning; };
    // CR LF, LF CR and a lone CR each end up as a single newline in the body, and a terminator
    // line with such an ending is still found. A bare << takes its body up to the first empty
    // line, so the 1 after that line is code again.
    const Case cases[] = {
        {"<<'E';\r\nx\r\ny\n\rE\r\n", "TK_READY_TERM[x\ny\n] ';' ';' TK_END", nullptr},
        {"<<'E';\rx\rE\r", "TK_READY_TERM[x\n] ';' ';' TK_END", nullptr},
        {"<<;\nx\n\n1", "TK_LIST_PAREN[scalar] '(' TK_READY_TERM[x\n] ')' ';' TK_READY_TERM[1] ';' TK_END",
         "Use of bare << to mean <<\"\" is deprecated"},
    };
    for (const Case& c : cases) {
        warnings.clear();
        EXPECT_EQ(show(lex(c.src)), c.want) << c.src;
        EXPECT_TRUE(died.empty()) << died;
        if (c.warning) {
            ASSERT_EQ(warnings.size(), 1u) << c.src;
            EXPECT_EQ(warnings[0].rfind(c.warning, 0), 0u) << warnings[0];
        } else {
            EXPECT_TRUE(warnings.empty()) << c.src;
        }
    }
}

TEST_F(Lexer, UnterminatedHereDocumentDies) {
    lex("<<EOT;\nnever\n");
    EXPECT_EQ(died.rfind("Can't find string terminator \"EOT\" anywhere before EOF", 0), 0u) << died;
}

TEST_F(Lexer, BraceAtStatementStartIsBlockOrHashByItsFirstTerm) {
    struct Case { const char* src; I32 first; };
    // The lexer guesses from what follows the brace. A first term before "=>" makes a hash, and so
    // does a quoted string or a capitalised word before ",". A lower-case word before "," may be a
    // function call, so that is a block. An empty pair is a hash.
    const Case cases[] = {
        {"{ a, 1 }", '{'},
        {"{ a => 1 }", TK_HASH_OPEN},
        {"{ 'a', 1 }", TK_HASH_OPEN},
        {"{ A, 1 }", TK_HASH_OPEN},
        {"{ q(a), 1 }", TK_HASH_OPEN},
        {"{ foo(); }", '{'},
        {"{}", TK_HASH_OPEN},
    };
    for (const Case& c : cases) {
        const std::vector<Tok> t = lex(c.src);
        ASSERT_FALSE(t.empty());
        EXPECT_EQ(t[0].type, c.first) << c.src;
    }
}

TEST_F(Lexer, HashSubscriptWordIsQuoted) {
    // The subscript word comes back as a plain word, not a call, and the closing brace brings its
    // extra ';'. With a leading minus the sign is a token of its own in front of the quoted word.
    EXPECT_EQ(show(lex("$h{foo}")), "'$' TK_BAREWORD[h] '{' TK_BAREWORD[foo] ';' '}' ';' TK_END");
    EXPECT_EQ(show(lex("$h{-foo}")), "'$' TK_BAREWORD[h] '{' '-' TK_BAREWORD[foo] ';' '}' ';' TK_END");
}

TEST_F(Lexer, IdentifierOf252BytesFitsAnd253Dies) {
    // The sigil does not count: 252 letters after the '$' are the longest name, and the name
    // itself is token 1.
    const std::string ok = "$" + std::string(252, 'a');
    const std::vector<Tok> t = lex(ok);
    EXPECT_TRUE(died.empty()) << died;
    ASSERT_GE(t.size(), 2u);
    EXPECT_EQ(const_text(t[1].value.opval).size(), 252u);
    lex("$" + std::string(253, 'a'));
    EXPECT_EQ(died.rfind("Identifier too long", 0), 0u) << died;
}

TEST_F(Lexer, UnrecognizedCharacterIsReportedWithMarkerAndColumn) {
    lex("$x = \x01;");
    // "$x = " is five characters long, so the odd byte is in column 6; the message repeats the
    // text before it up to the marker.
    EXPECT_EQ(died.rfind("Unrecognized character \\x01; marked by <-- HERE after $x = <-- HERE near column 6", 0), 0u)
        << died;
}

TEST_F(Lexer, FatCommaQuotesTheWordBeforeIt) {
    // The arrow is looked for before the word gets its keyword meaning, so print is plain text
    // here. The arrow itself is delivered as an ordinary ','.
    EXPECT_EQ(show(lex("print => 1")), "TK_BAREWORD[print] ',' TK_READY_TERM[1] ';' TK_END");
    // the minus comes first, then the queued word: the string "-e"
    EXPECT_EQ(show(lex("-e => 1")), "'-' TK_BAREWORD[e] ',' TK_READY_TERM[1] ';' TK_END");
}

TEST_F(Lexer, AssignableOperatorsFoldTheEqualsSign) {
    const std::vector<Tok> t = lex("$x ||= 1; $y //= 2; $z **= 3");
    std::vector<I32> assign_values;
    for (const Tok& k : t)
        if (k.type == TK_ASSIGN)
            assign_values.push_back(k.value.ival);
    // ||= and //= name assignment ops of their own, while **= carries the plain OP_POW and relies
    // on the token type to say that it assigns.
    EXPECT_EQ(assign_values, (std::vector<I32>{OP_ORASSIGN, OP_DORASSIGN, OP_POW}));
}

TEST_F(Lexer, UseQueuesVersionAndModuleInGrammarOrder) {
    // the queue is a stack: what is forced last comes out first
    EXPECT_EQ(show(lex("use 5.012;")), "TK_KW_USE TK_BAREWORD[<none>] TK_BAREWORD[5.012] ';' TK_END");
    EXPECT_EQ(show(lex("use Foo 1.2;")), "TK_KW_USE TK_BAREWORD[1.2] TK_BAREWORD[Foo] ';' TK_END");
    EXPECT_EQ(show(lex("use Foo;")), "TK_KW_USE TK_BAREWORD[<none>] TK_BAREWORD[Foo] ';' TK_END");
    EXPECT_EQ(show(lex("use Foo bar;")), "TK_KW_USE TK_BAREWORD[<none>] TK_BAREWORD[Foo] "
                                         "TK_BAREWORD[bar] ';' TK_END");
}

TEST_F(Lexer, QwSplitsWordsAndWarnsOnceAboutCommas) {
    // Two of the words contain a comma, yet one warning covers the whole list. The words are
    // delivered together as a single term between parentheses; with no words the term is left out.
    const std::vector<Tok> t = lex("qw(a,b c,d)");
    EXPECT_EQ(warnings.size(), 1u);
    if (!warnings.empty()) {
        EXPECT_EQ(warnings[0].rfind("Possible attempt to separate words with commas", 0), 0u);
    }
    ASSERT_GE(t.size(), 3u);
    EXPECT_EQ(t[0].type, '(');
    EXPECT_EQ(t[1].type, TK_READY_TERM);
    EXPECT_EQ(t[2].type, ')');
    EXPECT_EQ(show(lex("qw()")), "'(' ')' ';' TK_END");
}

TEST_F(Lexer, LabelsAndQualifiedNames) {
    EXPECT_EQ(show(lex("FOO: 1")), "TK_LABEL TK_READY_TERM[1] ';' TK_END");
    // The doubled colon belongs to the name, so the FOO in front of it must not be taken for a
    // label.
    const std::vector<Tok> t = lex("FOO::bar");
    ASSERT_FALSE(t.empty());
    EXPECT_EQ(t[0].type, TK_BAREWORD);
    EXPECT_EQ(const_text(t[0].value.opval), "FOO::bar");
}

TEST_F(Lexer, ForWithoutDollarDies) {
    lex("for i (1) {}");
    EXPECT_EQ(died.rfind("Missing $ on loop variable", 0), 0u) << died;
}

TEST_F(Lexer, CoreOfANonKeywordDies) {
    lex("CORE::foo");
    EXPECT_EQ(died.rfind("CORE::foo is not a keyword", 0), 0u) << died;
}

TEST_F(Lexer, IndirectObjectCallQueuesTheClassName) {
    const std::vector<Tok> t = lex("new Foo(1)");
    EXPECT_EQ(show(t), "TK_METHOD_WORD_PAREN TK_BAREWORD[Foo] '(' TK_READY_TERM[1] ')' ';' TK_END");
    // The method token comes first and carries its own name. The class was scanned ahead to make
    // that decision, so it is queued and follows. A class written as "Foo::" loses its colons.
    EXPECT_EQ(const_text(t[0].value.opval), "new");  // the method's name
    EXPECT_EQ(show(lex("new Foo::")), "TK_METHOD_WORD TK_BAREWORD[Foo] ';' TK_END");
    // a hash key is no class
    EXPECT_EQ(show(lex("new Foo => 1")),
              "TK_BAREWORD[new] TK_BAREWORD[Foo] ',' TK_READY_TERM[1] ';' TK_END");
}

TEST_F(Lexer, PrototypesLoseBlanksAndBadOnesWarn) {
    struct Case { const char* src; const char* proto; const char* warning; };
    // Blanks are dropped before the prototype is stored and checked. The warnings do not reject
    // it: the faulty text is still delivered as token 2. The messages give the sub's full name,
    // main::f, although the source says just f.
    const Case cases[] = {
        {"sub f($$;@) {}", "$$;@", nullptr},
        {"sub f($ $) {}", "$$", nullptr},
        {"sub f(@$) {}", "@$", "Prototype after '@' for main::f : @$"},
        {"sub f(_$) {}", "_$", "Illegal character after '_' in prototype for main::f : _$"},
        {"sub f(x) {}", "x", "Illegal character in prototype for main::f : x"},
    };
    for (const Case& c : cases) {
        warnings.clear();
        const std::vector<Tok> t = lex(c.src);
        ASSERT_GE(t.size(), 3u) << c.src;
        EXPECT_EQ(t[0].type, TK_KW_SUB) << c.src;
        EXPECT_EQ(const_text(t[1].value.opval), "f") << c.src;
        EXPECT_EQ(const_text(t[2].value.opval), c.proto) << c.src;
        if (c.warning) {
            ASSERT_EQ(warnings.size(), 1u) << c.src;
            EXPECT_EQ(warnings[0].rfind(c.warning, 0), 0u) << warnings[0];
        } else {
            EXPECT_TRUE(warnings.empty()) << c.src;
        }
    }
}

TEST_F(Lexer, BadSubDeclarationsDie) {
    // After the name a prototype, attributes, a body or a semicolon may follow; another word is
    // fatal. Without a name the message speaks of an anonymous subroutine.
    lex("sub f foo");
    EXPECT_EQ(died.rfind("Illegal declaration of subroutine main::f", 0), 0u) << died;
    died.clear();
    lex("sub ;");
    EXPECT_EQ(died.rfind("Illegal declaration of anonymous subroutine", 0), 0u) << died;
    died.clear();
    lex("sub f;");
    EXPECT_TRUE(died.empty()) << died;  // a forward declaration
}

TEST_F(Lexer, AttributeListsAndTheConditionalColon) {
    EXPECT_EQ(show(lex("sub g : foo(bar) baz {}")),
              "TK_KW_SUB TK_BAREWORD[g] TK_ATTR_COLON TK_READY_TERM[<none>] '{' ';' '}' ';' TK_END");
    EXPECT_EQ(show(lex("sub g : lvalue method {}")),
              "TK_KW_SUB TK_BAREWORD[g] TK_ATTR_COLON '{' ';' '}' ';' TK_END");
    // The same character after an operand in a conditional must stay a ':' and not start an
    // attribute list.
    EXPECT_EQ(show(lex("1 ? 2 : 3")), "TK_READY_TERM[1] '?' TK_READY_TERM[2] ':' TK_READY_TERM[3] ';' TK_END");
    lex("sub h : foo,bar {}");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0], "Invalid separator character ',' in attribute list");
}

TEST_F(Lexer, FormatBodyBecomesFormlineCalls) {
    // The picture lines up to the first one with fields form a single literal, and the line below
    // it is lexed as code for the arguments. The line with the lone dot ends the body and is not
    // part of it.
    EXPECT_EQ(show(lex("format X =\nTitle\n@<< @>>\n$a, $b\n.\n")),
              "TK_KW_FORMAT TK_BAREWORD[X] '{' ';' TK_LIST TK_READY_TERM[Title\n@<< @>>\n] ',' "
              "'$' TK_BAREWORD[a] ',' '$' TK_BAREWORD[b] ';' '}' ';' TK_END");
}

// Chosen by the test before it lexes, so one plugin can play both a well-behaved and a faulty one.
int g_plugin_result;
int test_plugin(const char* name, STRLEN len, OP** op) {
    // The length is compared first, so memcmp reads no further than the word itself. Words other
    // than "magic" are declined and lexed as usual.
    if (len == 5 && !memcmp(name, "magic", 5)) {
        const bool builds = g_plugin_result == KEYWORD_PLUGIN_EXPR || g_plugin_result == KEYWORD_PLUGIN_STMT;
        *op = builds ? Vesk_newSVOP(OP_CONST, 0, Vesk_newSVpvn("made", 4)) : nullptr;
        return g_plugin_result;
    }
    return KEYWORD_PLUGIN_DECLINE;
}

TEST_F(Lexer, KeywordPluginBuildsExpressionsAndBadResultsDie) {
    const Vesk_keyword_plugin_t saved = VK_keyword_plugin;
    VK_keyword_plugin = test_plugin;
    g_plugin_result = KEYWORD_PLUGIN_EXPR;
    EXPECT_EQ(show(lex("magic")), "TK_PLUGIN_EXPR ';' TK_END");
    // With 7 the plugin reports neither an expression nor a statement and hands over a null op, so
    // the lexer has to stop before using it.
    g_plugin_result = 7;
    lex("magic");
    EXPECT_EQ(died.rfind("Bad plugin affecting keyword 'magic'", 0), 0u) << died;
    VK_keyword_plugin = saved;
}

TEST_F(Lexer, HiddenSubDoesNotOverrideABuiltIn) {
    GV* const gv = Vesk_gv_fetchpvn_flags("uc", 2, GV_NAME_ADD, SVt_PVCV);
    static CV* const cv = (CV*)Vesk_newSV_type(SVt_PVCV);  // kept: code values cannot be freed here
    GvCV(gv) = cv;
    const std::vector<Tok> t = lex("uc $x");
    // The pointer is taken out before the first assertion, which could leave the function early; a
    // later test would otherwise find a sub named uc.
    GvCV(gv) = nullptr;
    ASSERT_FALSE(t.empty());
    EXPECT_EQ(t[0].type, TK_UNARY);
    EXPECT_EQ(t[0].value.ival, OP_UC);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].rfind("Ambiguous call resolved as CORE::uc(), qualify as such or use &", 0), 0u)
        << warnings[0];
}

TEST_F(Lexer, SyntaxWarningsNameTheText) {
    struct Case { const char* src; const char* warning; };
    const Case cases[] = {
        {"$x[1,2]", "Multidimensional syntax $x[1,2] not supported"},
        {"@x[1]", "Scalar value @x[1] better written as $x[1]"},
        {"@x{a}", "Scalar value @x{a} better written as $x{a}"},
        {"$x =+ 1", "Reversed += operator"},
        {"qw(a#b)", "Possible attempt to put comments in qw() list"},
        {"\"@nosuch\"", "Possible unintended interpolation of @nosuch in string"},
    };
    for (const Case& c : cases) {
        warnings.clear();
        lex(c.src);
        // Exactly one warning is wanted per source, so a second one from the same text fails as
        // well.
        ASSERT_EQ(warnings.size(), 1u) << c.src;
        EXPECT_EQ(warnings[0].rfind(c.warning, 0), 0u) << c.src << ": " << warnings[0];
    }
    warnings.clear();
    lex("\"@- @+\"");  // the match offsets never warn
    EXPECT_TRUE(warnings.empty()) << warnings[0];
}

TEST_F(Lexer, AmpersandCallCarriesTheAmperFlag) {
    const std::vector<Tok> t = lex("&foo");
    ASSERT_GE(t.size(), 2u);
    EXPECT_EQ(t[0].type, '&');
    // The flag is shifted above the low eight bits of the value, and those bits are zero here.
    EXPECT_EQ(t[0].value.ival, OPpENTERSUB_AMPER << 8);
    EXPECT_EQ(const_text(t[1].value.opval), "foo");
}

// Temporary file that lives as long as the object. mkstemp writes the chosen name into its
// argument, so the template is a local array and not a literal. Removing the file while a handle
// is still open is fine on POSIX: the data stays readable until the handle is closed.
struct SourceFile {
    std::string path;
    explicit SourceFile(const std::string& content) {
        char name[] = "/tmp/vesk_lex_XXXXXX";
        int fd = mkstemp(name);
        EXPECT_EQ(write(fd, content.data(), content.size()), (ssize_t)content.size());
        close(fd);
        path = name;
    }
    ~SourceFile() { unlink(path.c_str()); }
};

TEST_F(Lexer, ExpectationDecidesAmbiguousCharacters) {
    struct Case { const char* src; const char* want; };
    // Spacing and position decide. In "$x - 1" a blank follows the minus, so it subtracts; in "$x
    // -1" none does, so it starts a term and $x is read as a handle. A control name is stored with
    // its first letter flipped by 0x40: W (0x57) becomes 0x17. "not" with a parenthesis behind it
    // is a function-like token, and without one a low-precedence operator.
    const Case cases[] = {
        // a variable before a term is a filehandle; before an operator, not
        {"print $fh \"x\"", "TK_LIST '$' TK_BAREWORD[fh] TK_READY_TERM[x] ';' TK_END"},
        {"print $x - 1", "TK_LIST '$' TK_BAREWORD[x] TK_ADDITIVE[subtract] TK_READY_TERM[1] ';' TK_END"},
        {"print $x -1", "TK_LIST '$' TK_BAREWORD[x] '-' TK_READY_TERM[1] ';' TK_END"},
        // // after shift is defined-or
        {"shift // 0", "TK_UNARY TK_DEFINED_OR TK_READY_TERM[0] ';' TK_END"},
        // x followed by a digit after an operand repeats; as a term it is a word
        {"$s x3", "'$' TK_BAREWORD[s] TK_MULTIPLICATIVE TK_READY_TERM[3] ';' TK_END"},
        {"x3", "TK_BAREWORD[x3] ';' TK_END"},
        // + makes a term expected: an anonymous hash
        {"+{}", "'+' TK_HASH_OPEN ';' '}' ';' TK_END"},
        {"-foo", "'-' TK_BAREWORD[foo] ';' TK_END"},
        {"1 ... 2", "TK_READY_TERM[1] TK_RANGE TK_READY_TERM[2] ';' TK_END"},
        {"...", "TK_ELLIPSIS ';' TK_END"},
        {"$x ||= 1", "'$' TK_BAREWORD[x] TK_ASSIGN TK_READY_TERM[1] ';' TK_END"},
        {"$#a", "TK_LASTINDEX TK_BAREWORD[a] ';' TK_END"},
        {"$#{a}", "TK_LASTINDEX TK_BAREWORD[a] ';' TK_END"},
        {"${ foo }", "'$' TK_BAREWORD[foo] ';' TK_END"},
        {"${^WARNING_BITS}", "'$' TK_BAREWORD[\x17" "ARNING_BITS] ';' TK_END"},
        {"$^W", "'$' TK_BAREWORD[\x17] ';' TK_END"},
        {"not($x)", "TK_UNARY_PAREN '(' '$' TK_BAREWORD[x] ')' ';' TK_END"},
        {"not $x", "TK_LOW_NOT '$' TK_BAREWORD[x] ';' TK_END"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(show(lex(c.src)), c.want) << c.src;
}

TEST_F(Lexer, FileTestsAndTheStartTime) {
    const std::vector<Tok> t = lex("-M $f");
    ASSERT_FALSE(t.empty());
    EXPECT_EQ(t[0].type, TK_UNARY);
    EXPECT_EQ(t[0].value.ival, OP_FTMTIME);
    // The lookup passes no add flag, so it succeeds only if the variable is already there: lexing
    // -M must have created it. T (0x54) becomes 0x14.
    EXPECT_NE(Vesk_gv_fetchpvn_flags("\x14", 1, 0, SVt_PV), nullptr);  // $^T exists
}

TEST_F(Lexer, SyntaxErrorsOfBracketsAndSigils) {
    struct Case { const char* src; const char* error; };
    const Case cases[] = {
        {"]", "Unmatched right square bracket"},
        {"{ 1", "Missing right curly or square bracket"},
        {"\"a$\"", "Final $ should be \\$ or $name"},
        {"my Nosuch $x", "No such class Nosuch"},
    };
    for (const Case& c : cases) {
        errors.clear();
        lex(c.src);
        // One mistake can lead to further errors, so the list may be longer than one and the first
        // entry is compared.
        ASSERT_FALSE(errors.empty()) << c.src << " " << died;
        EXPECT_EQ(errors[0], c.error) << c.src;
    }
}

TEST_F(Lexer, AngleOperatorOf255BytesFitsAnd256Dies) {
    // The star and 254 letters make 255 bytes between the brackets, the most that fits. The star
    // also makes it a file pattern and not a handle name. One more letter gives 256.
    const std::string ok = "*" + std::string(254, 'a');
    EXPECT_EQ(show(lex("<" + ok + ">")), "TK_LIST_PAREN[glob] '(' TK_READY_TERM[" + ok + "] ')' ';' TK_END");
    EXPECT_TRUE(died.empty()) << died;
    lex("<" + ok + "a>");
    EXPECT_EQ(died.rfind("Excessively long <> operator", 0), 0u) << died;
}

TEST_F(Lexer, FatalScannerErrors) {
    struct Case { const char* src; const char* message; };
    // A control character used as delimiter is shown in caret form, so byte 01 appears as ^A. The
    // ? case has a message of its own because the character could also have been meant as the
    // conditional operator.
    const Case cases[] = {
        {"'abc", "Can't find string terminator \"'\" anywhere before EOF"},
        {"q\x01" "abc", "Can't find string terminator \"^A\" anywhere before EOF"},
        {"sort;", "sort is now a reserved word"},
        {"<abc", "Unterminated <> operator"},
        {"/abc", "Search pattern not terminated"},
        {"?abc", "Search pattern not terminated or ternary operator parsed as search pattern"},
        {"s/abc", "Substitution pattern not terminated"},
        {"tr/abc/", "Transliteration replacement not terminated"},
        {"print FH, 1", "No comma allowed after filehandle"},
        {"123456789012345678901234567890123456789012345678901234567890123456789012345678901234567890"
         "123456789012345678901234567890123456789012345678901234567890123456789012345678901234567890"
         "12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "Number too long"},
    };
    for (const Case& c : cases) {
        died.clear();
        lex(c.src);
        EXPECT_EQ(died.rfind(c.message, 0), 0u) << c.src << ": " << died;
    }
}

// In a file the body lines of a here-document in an s///e replacement come
// from the handle; the statements after them keep their line numbers.
TEST_F(Lexer, HereDocumentInEvalledReplacementReadsTheFileLines) {
    SourceFile f("1;\nhi\nE\n2;\n");
    VeskIO* h = VeskIO_open(f.path.c_str(), "r");
    ASSERT_NE(h, nullptr);
    CopLINE_set(VK_curcop, 0);  // reading the first line makes it line 1
    Vesk_lex_start(nullptr, h, true);
    parser_state* const p = VK_parser;
    // Marks the preamble as already delivered, so the first token comes from the file's own text.
    p->preamble_done = true;
    std::vector<Tok> toks;
    std::string line;
    int ret;
    JMPENV_PUSH(env, ret);
    if (ret == 0) {
        for (I32 t = -1; t != 0 && toks.size() < 40;) {
            t = Vesk_yylex();
            toks.push_back({t, p->lookahead_value});
            own(t, p->lookahead_value);
            if (t == TK_READY_TERM)
                line = std::to_string(CopLINE(VK_curcop));
            // Done once, right after the 1: the state is now what the substitution scanner would
            // leave, and the next call starts on the two texts.
            if (toks.size() == 1) {
                pend_two_part(p, OP_SUBST, "x", "do {<<E}", 0x40000000);
                p->sublex_outer_text = p->src_text;
                p->sublex_outer_lines = 0;
            }
            if ((t == ';' || t == '}') && p->lex_mode == LM_NORMAL)
                p->expectation = EXPECT_STATEMENT;
        }
    }
    JMPENV_CATCH(env, ret);
    JMPENV_POP(env);
    EXPECT_TRUE(died.empty()) << died;
    EXPECT_EQ(show(std::vector<Tok>(toks.begin() + 1, toks.end())),
              "'(' TK_READY_TERM[x] ',' TK_KW_DO '{' TK_LIST_PAREN[scalar] '(' TK_READY_TERM[hi\n] ')' ';' '}' ')' "
              "';' TK_READY_TERM[2] ';' ';' TK_END");
    EXPECT_EQ(line, "4");
}

// Read from a file the terminator is matched as a whole line, without the
// newline put in front of it: one more byte fits.
TEST_F(Lexer, HereDocumentTerminatorFromAFileOf254BytesFitsAnd255Dies) {
    for (const size_t len : {254u, 255u}) {
        died.clear();
        const std::string term(len, 'a');
        // Lines end in CR LF here, and the expected body "x\n" shows that they are normalised when
        // read from a handle too.
        SourceFile f("<<" + term + ";\r\nx\r\n" + term + "\r\n");
        VeskIO* h = VeskIO_open(f.path.c_str(), "r");
        ASSERT_NE(h, nullptr);
        Vesk_lex_start(nullptr, h, true);
        VK_parser->preamble_done = true;
        std::vector<Tok> toks;
        int ret;
        JMPENV_PUSH(env, ret);
        if (ret == 0)
            for (I32 t = -1; t != 0 && toks.size() < 20;) {
                t = Vesk_yylex();
                toks.push_back({t, VK_parser->lookahead_value});
                own(t, VK_parser->lookahead_value);
            }
        JMPENV_CATCH(env, ret);
        JMPENV_POP(env);
        // Just one side of the limit is expected to deliver a body; 255 bytes must end in the
        // fatal message and not in a shortened terminator.
        if (len == 254) {
            EXPECT_TRUE(died.empty()) << died;
            EXPECT_NE(show(toks).find("TK_READY_TERM[x\n]"), std::string::npos) << show(toks);
        } else {
            EXPECT_EQ(died.rfind("Delimiter for here document is too long", 0), 0u) << died;
        }
    }
}

TEST_F(Lexer, DocumentationInAStringUnitIsSkipped) {
    // The skipped block runs from a line that starts with "=" and a letter through the =cut line,
    // so just the 1 and the 2 remain as terms.
    EXPECT_EQ(show(lex("1;\n=head1 X\nnot code\n=cut\n2")),
              "TK_READY_TERM[1] ';' TK_READY_TERM[2] ';' TK_END");
}

TEST_F(Lexer, EndOfFileTextLeavesTheRestForTheDataHandle) {
    SourceFile f("1;\n__END__\nline after\n");
    VeskIO* h = VeskIO_open(f.path.c_str(), "r");
    ASSERT_NE(h, nullptr);
    Vesk_lex_start(nullptr, h, true);
    VK_parser->preamble_done = true;
    std::vector<I32> types;
    int ret;
    JMPENV_PUSH(env, ret);
    if (ret == 0)
        for (I32 t = -1; t != 0 && types.size() < 20;) {
            t = Vesk_yylex();
            types.push_back(t);
            own(t, VK_parser->lookahead_value);
        }
    JMPENV_CATCH(env, ret);
    JMPENV_POP(env);
    EXPECT_TRUE(died.empty()) << died;
    // The text after __END__ gives no tokens: after the statement comes the added closer ';' and
    // then the end.
    EXPECT_EQ(types, (std::vector<I32>{TK_READY_TERM, ';', ';', 0}));
    // No add flag is passed, so a null result would mean that the lexer did not create the handle.
    // The name is qualified and 10 bytes long.
    GV* const data = Vesk_gv_fetchpvn_flags("main::DATA", 10, 0, SVt_PVIO);
    ASSERT_NE(data, nullptr);
    ASSERT_NE(GvIOp(data), nullptr);
    VeskIO* const in = IoIFP(GvIOp(data));
    ASSERT_NE(in, nullptr);
    char buf[32] = {0};
    const SSize_t n = Vesk_VeskIO_read(in, buf, sizeof buf - 1);
    // The handle is the source file's own, positioned just behind the __END__ line, so the first
    // byte read is the "l" of "line after".
    EXPECT_EQ(std::string(buf, n > 0 ? (size_t)n : 0), "line after\n");
    Vesk_VeskIO_close(in);
    // Cleared after the close, so that nothing later can use or close the same handle again
    // through the glob.
    IoIFP(GvIOp(data)) = nullptr;
}

// A string literal with its embedded NUL bytes.
#define BYTES(lit) std::string(lit, sizeof(lit) - 1)

TEST_F(Lexer, PreambleOfTheImplicitLoopIsExact) {
    struct Case { bool l, a, F; const char* split; std::string want; };
    // A split text that is already quoted, like /:/, goes in as it is. Others are wrapped in q
    // with NUL as delimiter, which such a C string cannot contain; 'x opens a quote it never
    // closes, so it is wrapped too. Backslashes are doubled in there: a\b becomes a\\b.
    const Case cases[] = {
        {true, true, false, nullptr, "LINE: while (<>) {chomp;our @F=split(' ');\n"},
        {false, false, false, nullptr, "LINE: while (<>) {\n"},
        {false, true, true, "/:/", "LINE: while (<>) {our @F=split(/:/);\n"},
        {false, true, true, ":", BYTES("LINE: while (<>) {our @F=split(q\0:\0);\n")},
        {false, true, true, "'x", BYTES("LINE: while (<>) {our @F=split(q\0'x\0);\n")},
        {false, true, true, "a\\b", BYTES("LINE: while (<>) {our @F=split(q\0a\\\\b\0);\n")},
    };
    for (const Case& c : cases) {
        SourceFile f("1;\n");
        VeskIO* h = VeskIO_open(f.path.c_str(), "r");
        ASSERT_NE(h, nullptr);
        Vesk_lex_start(nullptr, h, true);
        // The switches are set after the start and before the first token, because the preamble is
        // built when that token is asked for.
        VK_minus_n = true;
        VK_minus_l = c.l;
        VK_minus_a = c.a;
        VK_minus_F = c.F;
        VK_splitstr = (char*)c.split;
        int ret;
        I32 first = -1;
        JMPENV_PUSH(env, ret);
        if (ret == 0)
            first = Vesk_yylex();
        JMPENV_CATCH(env, ret);
        JMPENV_POP(env);
        EXPECT_EQ(first, TK_LABEL) << died;
        // This test does not go through own(), so the label's allocated name is freed by hand.
        // After a fatal error there is no label and nothing to free.
        if (first == TK_LABEL)
            Vesk_safesysfree(VK_parser->lookahead_value.pval);
        // Just the label has been read, so the buffer still holds the complete preamble line and
        // not yet the file's first line.
        EXPECT_EQ(std::string(SvPVX(VK_parser->src_text), SvCUR(VK_parser->src_text)), c.want);
    }
}

TEST_F(Lexer, DebuggerPreambleTakesVesk5dbUnlessTaintChecksAreOn) {
    struct Case { bool tainting; const char* want; };
    const Case cases[] = {
        {false, "print 1;\n"},
        // under taint checks the environment's code is not run
        {true, "BEGIN { require 'vesk5db.vk' };\n"},
    };
    const U32 saved_db = VK_veskdb;
    const bool saved_taint = VK_tainting;
    setenv("VESK5DB", "print 1", 1);
    for (const Case& c : cases) {
        SourceFile f("1;\n");
        VeskIO* h = VeskIO_open(f.path.c_str(), "r");
        ASSERT_NE(h, nullptr);
        // One token is enough: asking for it puts the debugger's line into the buffer, where the
        // comparison below finds it.
        Vesk_lex_start(nullptr, h, true);
        VK_veskdb = 0x1;  // sub calls through DB::sub; no source lines kept
        VK_tainting = c.tainting;
        int ret;
        JMPENV_PUSH(env, ret);
        if (ret == 0) {
            const I32 t = Vesk_yylex();
            own(t, VK_parser->lookahead_value);
        }
        JMPENV_CATCH(env, ret);
        JMPENV_POP(env);
        // Both globals go back before the check and before the next case, so the settings are
        // limited to the one call above.
        VK_veskdb = saved_db;
        VK_tainting = saved_taint;
        EXPECT_EQ(std::string(SvPVX(VK_parser->src_text), SvCUR(VK_parser->src_text)), c.want) << died;
    }
    unsetenv("VESK5DB");
}

TEST_F(Lexer, ShebangSwitchThatLoadsModulesIsTooLate) {
    SourceFile f("#!/usr/bin/vesk -Mstrict -w\n1;\n");
    VeskIO* h = VeskIO_open(f.path.c_str(), "r");
    ASSERT_NE(h, nullptr);
    Vesk_lex_start(nullptr, h, true);
    VK_parser->preamble_done = true;
    CopLINE_set(VK_curcop, 0);  // a file's lines are counted as they are read
    int ret;
    JMPENV_PUSH(env, ret);
    // own() takes the value by reference and reads it after Vesk_yylex has returned, so the order
    // in which the two arguments are evaluated does not matter. The fatal error ends the loop
    // through the jump.
    if (ret == 0)
        for (int i = 0; i < 5; i++)
            own(Vesk_yylex(), VK_parser->lookahead_value);
    JMPENV_CATCH(env, ret);
    JMPENV_POP(env);
    EXPECT_EQ(died.rfind("Too late for \"-Mstrict\" option", 0), 0u) << died;
}

TEST_F(Lexer, FileSourcesSkipNulAndEndAtControlD) {
    struct Case { std::string text; std::vector<I32> want; };
    // The first text is built with an explicit length, 7, because it contains a NUL; the lexer
    // skips that byte. Control-D ends the source, so the 2 is never seen. Documentation is ended
    // by =cut as a whole word: =cutting does not end it, "=cut x" does, so the 3 is skipped and
    // the 4 is read.
    const Case cases[] = {
        {std::string("1\0;\n2;\n", 7), {TK_READY_TERM, ';', TK_READY_TERM, ';', ';', 0}},
        {std::string("1;\x04\n2;\n"), {TK_READY_TERM, ';', ';', 0}},  // the closer, then the end
        {std::string("1;\n=pod\n2;\n=cutting\n3;\n=cut x\n4;\n"), {TK_READY_TERM, ';', TK_READY_TERM, ';', ';', 0}},
    };
    for (const Case& c : cases) {
        SourceFile f(c.text);
        VeskIO* h = VeskIO_open(f.path.c_str(), "r");
        ASSERT_NE(h, nullptr);
        Vesk_lex_start(nullptr, h, true);
        VK_parser->preamble_done = true;
        std::vector<I32> got;
        int ret;
        JMPENV_PUSH(env, ret);
        if (ret == 0)
            for (I32 t = -1; t != 0 && got.size() < 20;) {
                t = Vesk_yylex();
                got.push_back(t);
                own(t, VK_parser->lookahead_value);
                // Stands in for the grammar, which expects a new statement after a semicolon; a
                // "=" line is taken as documentation just at such a place.
                if (t == ';')
                    VK_parser->expectation = EXPECT_STATEMENT;
            }
        JMPENV_CATCH(env, ret);
        JMPENV_POP(env);
        EXPECT_TRUE(died.empty()) << died;
        EXPECT_EQ(got, c.want) << c.text;
    }
}

TEST_F(Lexer, VariablesResolveThroughThePadOfTheCodeBeingCompiled) {
    // The current code value and the three pad globals are saved together, because the test
    // replaces the pad they describe with one of its own.
    CV* const saved_compcv = VK_compcv;
    AV* const saved_name = VK_comppad_name;
    AV* const saved_pad = VK_comppad;
    SV** const saved_curpad = VK_curpad;
    CV* const cv = (CV*)Vesk_newSV_type(SVt_PVCV);
    CvPADLIST(cv) = Vesk_pad_new(0);
    VK_compcv = cv;
    const PADOFFSET x = Vesk_pad_add_name("$x", 2, 0, nullptr, nullptr);
    Vesk_pad_add_name("$y", 2, PADADD_OUR, nullptr, VK_defstash);
    const PADOFFSET a = Vesk_pad_add_name("$a", 2, 0, nullptr, nullptr);
    Vesk_intro_my();

    const std::vector<Tok> t = lex("$x + $y + $z");
    // Sigil, name and operator alternate, so the names of the three variables are tokens 1, 4 and
    // 7.
    ASSERT_GE(t.size(), 8u);
    EXPECT_EQ(t[1].type, TK_LEXICAL_VAR);
    EXPECT_EQ(t[1].value.opval->type, OP_PADANY);
    // A lexical is passed on by its pad offset, the one returned when the name was added. The our
    // variable comes back as a package name, main::y, and the undeclared $z as the bare name.
    EXPECT_EQ(t[1].value.opval->targ, x);
    EXPECT_EQ(t[4].type, TK_BAREWORD);  // the our variable is the package's
    EXPECT_EQ(const_text(t[4].value.opval), "main::y");
    EXPECT_EQ(t[7].type, TK_BAREWORD);
    EXPECT_EQ(const_text(t[7].value.opval), "z");

    // The pad also has a lexical $a, which would hide the package variable that sort sets, so its
    // use in the comparison is fatal.
    lex("sort { $a <=> $b } @l");
    EXPECT_EQ(died.rfind("Can't use \"my $a\" in sort comparison", 0), 0u) << died;
    (void)a;

    VK_compcv = saved_compcv;
    // The test's pad is released while its code value still exists, and the saved pad globals are
    // put back last, so they do not end up referring to the pad just released.
    Vesk_pad_undef(cv);
    SvREFCNT_dec((SV*)cv);
    VK_comppad_name = saved_name;
    VK_comppad = saved_pad;
    VK_curpad = saved_curpad;
}

TEST_F(Lexer, LiteralsWithoutTheirConstantHandlerAreSyntaxErrors) {
    struct Case { U32 hint; const char* src; const char* error; };
    // Each hint bit asks for a handler for one sort of literal: integers, floats and strings in
    // this order. Numbers have no construct name, so the message says undef, while a plain string
    // says q and a piece of an interpolated one qq. A named character needs its handler with no
    // bit set at all.
    const Case cases[] = {
        {0x1000, "42", "Constant(undef) unknown: "},
        {0x2000, "4.5", "Constant(undef) unknown: "},
        {0x8000, "\"ab\"", "Constant(q) unknown: "},     // a plain constant
        {0x8000, "\"a\\tb\"", "Constant(qq) unknown: "},  // a piece of an interpolated string
        {0, "\"\\N{LATIN SMALL LETTER E}\"",
         "Constant(\\N{LATIN SMALL LETTER E}) unknown: (possibly a missing \"use charnames ...\")"},
    };
    const U32 saved = VK_hints;
    for (const Case& c : cases) {
        errors.clear();
        // Replaces the whole word and does not add a bit, so the hash bit is off and no handler
        // can be found.
        VK_hints = c.hint;  // the hints hash is not in use
        lex(c.src);
        VK_hints = saved;
        ASSERT_FALSE(errors.empty()) << c.src;
        EXPECT_EQ(errors[0], c.error) << c.src;
    }
}

}  // namespace
