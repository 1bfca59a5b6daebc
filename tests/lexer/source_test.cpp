// Source buffer and source filters: how a unit's text starts, insertion
// and removal at the read position, chunks from a handle with the -n/-p
// closers, line directives and the filter chain.
#include <gtest/gtest.h>

#include "vesk.h"
#include "support/core.h"

#include <fcntl.h>
#include <unistd.h>

#include <string>

namespace {

// Exercises the source buffer directly, through the parser state's text, read position and end
// pointers. Tests start a unit from a string or from a temporary file, which this type writes and
// later unlinks, then insert, remove or read text and compare the buffer. The fixture points the
// current line record at the compiling one and opens a scope that owns the parser state, so a test
// that needs a second unit pops and pushes that scope in between. Two small filters at the end
// feed the chain tests.
struct SourceFile {
    std::string path;
    explicit SourceFile(const std::string& content) {
        char name[] = "/tmp/vesk_src_XXXXXX";
        int fd = mkstemp(name);
        EXPECT_EQ(write(fd, content.data(), content.size()), (ssize_t)content.size());
        close(fd);
        path = name;
    }
    ~SourceFile() { unlink(path.c_str()); }
};

class Source : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        vesk_test::ensure_core();
    }
    void SetUp() override {
        // source is read while compiling: lines, whatever $/ holds
        saved_cop = VK_curcop;
        // A whole copy is kept, because the tests change the line and file of VK_compiling in
        // place and TearDown must undo that.
        saved_compiling = VK_compiling;
        VK_compiling.line = 0;
        VK_compiling.filegv = nullptr;
        VK_curcop = &VK_compiling;
        VeskIO_stdstreams();
        Vesk_push_scope();
    }
    void TearDown() override {
        Vesk_pop_scope();  // frees the parser state
        VK_curcop = saved_cop;
        VK_compiling = saved_compiling;
        VK_minus_n = VK_minus_p = false;
    }
    static std::string text() {
        return std::string(SvPVX(VK_parser->src_text), SvCUR(VK_parser->src_text));
    }
    // Text from the read position to the end, so it shows what is still to be lexed, whereas
    // text() shows the whole buffer including what was already read.
    static std::string rest() {
        return std::string(VK_parser->bufptr, VK_parser->src_end);
    }
    static void start_file(const SourceFile& f) {
        VeskIO* h = VeskIO_open(f.path.c_str(), "r");
        ASSERT_NE(h, nullptr);
        Vesk_lex_start(nullptr, h, true);
        VK_parser->bufptr = VK_parser->src_end;  // the opening "\n;" is consumed
    }
    // Every line the chain delivers, one chunk at a time.
    static std::string read_all() {
        std::string all;
        // Moving the read position to the end marks the chunk as consumed, so the next rest()
        // returns just the new text and no line is collected twice.
        while (Vesk_lex_next_chunk(0)) {
            all += rest();
            VK_parser->bufptr = VK_parser->src_end;
        }
        return all;
    }
    COP* saved_cop = nullptr;
    COP saved_compiling{};
};

TEST_F(Source, StringUnitsStartWithAClosedStatement) {
    Vesk_lex_start(nullptr, nullptr, false);
    EXPECT_EQ(text(), "\n;");
    // Ends the first unit before the next starts; without this the new parser state would be
    // nested inside the old one.
    Vesk_pop_scope();
    Vesk_push_scope();
    SV* done = Vesk_sv_2mortal(Vesk_newSVpvn("1;", 2));
    Vesk_lex_start(done, nullptr, false);
    EXPECT_EQ(VK_parser->src_text, done) << "a text ending in ';' is used without copying";
    Vesk_pop_scope();
    Vesk_push_scope();
    SV* open_text = Vesk_sv_2mortal(Vesk_newSVpvn("print 1", 7));
    Vesk_lex_start(open_text, nullptr, false);
    // "print 1" has no closing semicolon, so the lexer works on a copy with "\n;" added and leaves
    // the caller's string as it was.
    EXPECT_NE(VK_parser->src_text, open_text);
    EXPECT_EQ(text(), "print 1\n;");
}

TEST_F(Source, NestedUnitsInheritTheErrorCount) {
    Vesk_lex_start(nullptr, nullptr, false);
    VK_parser->error_total = 3;
    // Started without popping the scope, so the first unit remains reachable as prev_parser and
    // its count of 3 can be inherited.
    Vesk_lex_start(nullptr, nullptr, false);
    EXPECT_EQ(VK_parser->error_total, 3);
    EXPECT_EQ(VK_parser->src_filters, VK_parser->prev_parser->src_filters)
        << "without a fresh chain the filters are shared";
}

TEST_F(Source, StuffUnstuffReadAndDiscard) {
    SV* t = Vesk_sv_2mortal(Vesk_newSVpvn("abcdef;", 7));
    Vesk_lex_start(t, nullptr, false);
    VK_parser->bufptr += 3;
    // Text goes in at the read position and the position does not move past it: "abc" is behind,
    // and "XYdef;" is what is read next.
    Vesk_lex_stuff_pvn("XY", 2, 0);
    EXPECT_EQ(text(), "abcXYdef;");
    EXPECT_EQ(rest(), "XYdef;");
    Vesk_lex_unstuff(VK_parser->bufptr + 2);
    EXPECT_EQ(text(), "abcdef;");
    Vesk_lex_stuff_pvn("1\n2\n", 4, 0);
    // Taken after the insertion and before the read: inserting "1\n2\n" must not count lines,
    // reading over its two newlines must add 2.
    const U32 line = CopLINE(VK_curcop);
    Vesk_lex_read_to(VK_parser->bufptr + 4);
    EXPECT_EQ(CopLINE(VK_curcop), line + 2);
    EXPECT_EQ(VK_parser->line_start, VK_parser->bufptr);
    // Drops everything before the given pointer, here "abc1\n2\n", so the read position becomes
    // the start of the buffer.
    Vesk_lex_discard_to(VK_parser->bufptr);
    EXPECT_EQ(text(), "def;");
    EXPECT_EQ(VK_parser->bufptr, SvPVX(VK_parser->src_text));
}

TEST_F(Source, StuffConvertsBetweenBytesAndUtf8) {
    SV* t = Vesk_sv_2mortal(Vesk_newSVpvn("x;", 2));
    Vesk_lex_start(t, nullptr, false);
    // "x;" is plain ASCII, so switching the flag on changes how inserted bytes are treated without
    // changing the text already there.
    SvUTF8_on(VK_parser->src_text);
    Vesk_lex_stuff_pvn("ab\xe9", 3, 0);  // bytes into a UTF-8 buffer
    EXPECT_EQ(rest(), "ab\xc3\xa9x;");
    Vesk_pop_scope();
    Vesk_push_scope();
    SV* b = Vesk_sv_2mortal(Vesk_newSVpvn("x;", 2));
    Vesk_lex_start(b, nullptr, false);
    Vesk_lex_stuff_pvn("\xc3\xa9", 2, LEXF_UTF8);  // UTF-8 into a byte buffer
    EXPECT_EQ(rest(), "\xe9x;");
}

TEST_F(Source, BadFlagsAreInternalErrors) {
    SV* t = Vesk_sv_2mortal(Vesk_newSVpvn("x;", 2));
    Vesk_lex_start(t, nullptr, false);
    const std::string msg =
        vesk_test::croak_of([] { Vesk_lex_stuff_pvn("a", 1, LEXF_KEEP_OLD); });
    EXPECT_EQ(msg.rfind("Lexing code internal error (lex_stuff_pvn)", 0), 0u) << msg;
}

TEST_F(Source, EndOfInputAppendsTheLoopClosers) {
    struct Case { bool n, p; const char* tail; };
    const Case cases[] = {
        {false, false, ";"},
        {true, false, ";}"},
        {true, true, ";}continue{print or die qq(-p destination: $!\\n);}"},
    };
    for (const Case& c : cases) {
        SourceFile f("line1\n");
        start_file(f);
        // Set after the unit has started, which works because the closers are chosen when the end
        // of input is reached.
        VK_minus_n = c.n;
        VK_minus_p = c.p;
        EXPECT_EQ(read_all(), std::string("line1\n") + c.tail);
        EXPECT_EQ(VK_parser->src_handle, nullptr);
        EXPECT_FALSE(Vesk_lex_next_chunk(0)) << "nothing after the end";
        Vesk_pop_scope();
        Vesk_push_scope();
    }
}

TEST_F(Source, LineDirectiveSetsTheNextLineAndFile) {
    SourceFile f("a\n# line 20 \"my file.vk\"\nb\n");
    start_file(f);
    ASSERT_TRUE(Vesk_lex_next_chunk(0));  // "a\n"
    VK_parser->bufptr = VK_parser->src_end - 1;  // at the newline
    Vesk_lex_read_space(0);  // applies the directive, skips it as a comment, stops at b
    EXPECT_STREQ(CopFILE(VK_curcop), "my file.vk");
    // The directive numbers the line that follows it, so skipping the directive's own newline must
    // not make this 21.
    EXPECT_EQ(CopLINE(VK_curcop), 20u) << "the line after the directive is line 20";
    EXPECT_EQ(rest(), "b\n");
}

TEST_F(Source, NotADirective) {
    // Near misses: no blank between the word and the number, an extra word after the file name,
    // and "lines" in place of "line".
    for (const char* line : {"#line20 x\n", "# line 5 a b\n", "# lines 5\n"}) {
        std::string text = std::string("\n") + line + ";";
        SV* t = Vesk_sv_2mortal(Vesk_newSVpvn(text.data(), text.size()));
        VK_compiling.line = 7;
        Vesk_lex_start(t, nullptr, false);
        Vesk_lex_read_space(LEXF_NO_READ);
        EXPECT_EQ(CopLINE(VK_curcop), 9u) << line << ": both newlines count, nothing is reset";
        Vesk_pop_scope();
        Vesk_push_scope();
    }
}

// A filter that upper-cases each line it reads from behind it.
I32 upcase_filter(int idx, SV* buf, int maxlen) {
    // The buffer may already hold text from earlier reads, and may not be a string at all yet.
    // Remembering the old length confines the change to the bytes this read appends.
    const STRLEN before = SvPOK(buf) ? SvCUR(buf) : 0;
    // Index + 1 is the next source behind this filter: an older filter, or the file handle once
    // the chain is used up.
    const I32 status = Vesk_filter_read(idx + 1, buf, maxlen);
    for (STRLEN i = before; i < SvCUR(buf); i++)
        SvPVX(buf)[i] = (char)toupper((unsigned char)SvPVX(buf)[i]);
    return status;
}
// A filter that doubles each line.
I32 double_filter(int idx, SV* buf, int maxlen) {
    const STRLEN before = SvPOK(buf) ? SvCUR(buf) : 0;
    const I32 status = Vesk_filter_read(idx + 1, buf, maxlen);
    if (status > 0) {
        // Copied out first, because appending a buffer's own bytes to itself could read memory
        // that the append has just moved.
        std::string line(SvPVX(buf) + before, SvCUR(buf) - before);
        Vesk_sv_catpvn_flags(buf, line.data(), line.size(), 0);
    }
    return status;
}

TEST_F(Source, NewestFilterIsReadFirst) {
    SourceFile f("ab\n");
    start_file(f);
    Vesk_filter_add(double_filter, nullptr);
    Vesk_filter_add(upcase_filter, nullptr);  // reads from the doubler
    // The doubler turns "ab\n" into "ab\nab\n" and the upper-caser in front of it changes both
    // copies; the last ";" is the closer added at the end of input.
    EXPECT_EQ(read_all(), "AB\nAB\n;");
}

TEST_F(Source, FiltersAreDeletedInReverseOrderOnly) {
    SourceFile f("x\n");
    start_file(f);
    Vesk_filter_add(double_filter, nullptr);
    Vesk_filter_add(upcase_filter, nullptr);
    // the newest filter is at the front: deleting it is refused
    const std::string msg = vesk_test::croak_of([] { Vesk_filter_del(upcase_filter); });
    EXPECT_EQ(msg.rfind("filter_del can only delete in reverse order (currently)", 0), 0u) << msg;
    Vesk_filter_del(double_filter);  // the oldest, next to the handle
    // The last used index, not a count: 0 means one filter remains.
    EXPECT_EQ(AvFILLp(VK_parser->src_filters), 0);
}

TEST_F(Source, FilterReadFromTheHandleReportsTheTotalLength) {
    SourceFile f("12345\n");
    start_file(f);
    SV* buf = Vesk_sv_2mortal(Vesk_newSVpvn("abc", 3));
    // The result is the buffer's whole length, not the bytes added: the 3 of "abc" plus the 6 of
    // "12345\n".
    EXPECT_EQ(Vesk_filter_read(0, buf, 0), 9);
    EXPECT_EQ(Vesk_filter_read(0, buf, 0), 0) << "end of input, buffer not empty";
}

}  // namespace
