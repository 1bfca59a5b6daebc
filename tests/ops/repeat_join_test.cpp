/* String and list repetition and join, run one op at a time. */
#include <string>
#include <vector>

#include "op_fixture.h"

// The items to join lie in the stack slots above `mark`, up to and including `sp`, so `mark` is
// the slot below the first item.
extern "C" SV* Vesk_do_join(SV* sv, SV* delim, SV** mark, SV** sp);

namespace {
using namespace skel_test;
using namespace ops_test;

// Each test goes through run(), which builds one op, puts its operands on an otherwise empty stack
// and calls the op's function. `died_` belongs to the latest run only, so check it before running
// again.
class StrOps : public OneOp<LISTOP> {
protected:
    /* Runs an op of the type on the values (with a mark below them when
     * `mark` is set); returns the stack above the base, or the error. */
    std::vector<SV*> run(unsigned type, U8 flags, U8 priv, std::vector<SV*> values,
                         bool mark, long mark_at = 0) {
        make(type, flags, priv);
        VK_stack_sp = VK_stack_base;
        for (size_t i = 0; i < values.size(); i++) {
            // `mark_at` is the index of the value the mark goes under; 0 puts it below the first
            // one. The mark is pushed inside the loop, so an empty `values` pushes none even with
            // `mark` set.
            if (mark && (long)i == mark_at)
                PUSHMARK(VK_stack_sp);
            *++VK_stack_sp = values[i];
        }
        // The op's function is called without arguments and has to find its op through VK_op, so
        // this must be set before the call.
        VK_op = (OP*)op_;
        std::vector<SV*> out;
        died_ = catching([&] { VK_op->ppaddr(); }) != 0;
        // The base slot itself holds no value; results start one above it. After a die the stack
        // holds no result worth reading, so the caller gets an empty vector.
        if (!died_)
            for (SV** p = VK_stack_base + 1; p <= VK_stack_sp; p++)
                out.push_back(*p);
        // Reached after a die as well, because catching() returns here in both cases, so no run
        // leaves VK_op pointing at its op.
        VK_op = nullptr;
        return out;
    }
    bool died_ = false;
};

TEST_F(StrOps, StringRepetitionCounts) {
    // Counts are cut to whole numbers toward zero: 2.9 gives two copies and -0.5 gives none. The
    // string "-3" is read as a number first, and a negative count acts like 0.
    const std::vector<std::pair<SV*, std::string>> cases = {
        {iv(-1), ""}, {iv(0), ""}, {pv("-3"), ""}, {iv(1), "ab"}, {nv(2.9), "abab"},
        {iv(3), "ababab"}, {nv(-0.5), ""},
    };
    for (const auto& [count, expect] : cases) {
        auto out = run(OP_REPEAT, OPf_WANT_SCALAR, 0, {pv("ab"), count}, false);
        ASSERT_EQ(out.size(), 1u);
        // The result is the op's own pad target, not one of the operands or a new value.
        EXPECT_EQ(out[0], pad_[TARG]);
        EXPECT_EQ(str(out[0]), expect) << "count " << str(count);
        EXPECT_TRUE(SvPOK(out[0]) && !SvIOK(out[0]));
    }
}

TEST_F(StrOps, RepetitionOfANumberGivesAPlainString) {
    // The left operand holds an integer, and that flag must not carry over to the target: the
    // result is the text "1212".
    auto out = run(OP_REPEAT, OPf_WANT_SCALAR, 0, {iv(12), iv(2)}, false);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(str(out[0]), "1212");
    EXPECT_FALSE(SvIOK(out[0]));
}

TEST_F(StrOps, RepetitionOverflowDies) {
    /* Past the largest string: with its NUL ("x"), doubled past it ("ab"),
     * and wrapping 64 bits to a small length ("abcd"). */
    const std::vector<std::pair<const char*, IV>> strings = {
        {"ab", IV_MAX}, {"x", IV_MAX}, {"ab", (IV)1 << 62}, {"abcd", (IV)1 << 62}};
    for (const auto& [s, count] : strings) {
        run(OP_REPEAT, OPf_WANT_SCALAR, 0, {pv(s), iv(count)}, false);
        EXPECT_TRUE(died_) << s << " x " << count;
        EXPECT_NE(last_error().find("Out of memory during string extend"), std::string::npos);
    }
    // The count is the topmost value, and the mark under "a" makes both strings the list. Two
    // items times IV_MAX fail with the list message, not the string one.
    run(OP_REPEAT, OPf_WANT_LIST, OPpREPEAT_DOLIST, {pv("a"), pv("b"), iv(IV_MAX)}, true);
    EXPECT_TRUE(died_);
    EXPECT_NE(last_error().find("Out of memory during list extend"), std::string::npos);
}

/* Repetition sizes are whole machine words: only a string that cannot be
 * allocated at all, NUL included, is refused. */
TEST(RepeatLength, RefusesOnlyPastTheLargestString) {
    const STRLEN big = VK_STRING_SIZE_MAX;
    struct Case {
        STRLEN len, count;
        bool fits;
        STRLEN total;
    };
    // The limit counts the NUL: a total of `big` - 1 is accepted and `big` is not. The row with
    // 2^63 / 3 * 2 multiplies out to 2^64 - 4, so it is refused for its size without any wrapping.
    // An empty block fits whatever the count, with total 0.
    const Case cases[] = {
        {1, (STRLEN)1 << 31, true, (STRLEN)1 << 31},          /* past a 32-bit length */
        {(STRLEN)1 << 31, 2, true, (STRLEN)1 << 32},          /* a long block copied */
        {3, (STRLEN)1 << 32, true, (STRLEN)3 << 32},          /* a count past 32 bits */
        {1, big - 1, true, big - 1},                          /* the NUL just fits */
        {1, big, false, 0},
        {2, big / 2 + 1, false, 0},
        {4, (STRLEN)1 << 62, false, 0},                       /* wraps to 0 */
        {3, ((STRLEN)1 << 63) / 3 * 2, false, 0},
        {0, big * 2, true, 0},
    };
    for (const Case& c : cases) {
        STRLEN total = 0;
        EXPECT_EQ(Vesk_repeat_length(c.len, c.count, &total), c.fits) << c.len << " x " << c.count;
        // The total has a meaning only when the call accepts the size.
        if (c.fits) {
            EXPECT_EQ(total, c.total) << c.len << " x " << c.count;
        }
    }
}

TEST(RepeatCopy, WritesCountCopiesOfTheBlock) {
    for (const std::string block : {"a", "xyz", "0123456789abcdef"}) {
        for (STRLEN count : {0, 1, 2, 3, 4, 5, 7, 8, 9, 17, 100}) {
            std::string expect;
            for (STRLEN i = 0; i < count; i++)
                expect += block;
            // Two extra '#' bytes follow the room for the copies, so a write past the end shows up
            // in the comparison. With count 0 the whole buffer must stay "##".
            std::string out(block.size() * count + 2, '#');
            Vesk_repeatcpy_sized(out.data(), block.data(), block.size(), count);
            EXPECT_EQ(out, expect + "##") << block << " x " << count;
            /* The 32-bit entry point writes the same. */
            std::string out32(block.size() * count + 2, '#');
            Vesk_repeatcpy(out32.data(), block.data(), (I32)block.size(), (I32)count);
            EXPECT_EQ(out32, out);
        }
    }
}

TEST_F(StrOps, ListRepetition) {
    SV* a = pv("a");
    SV* b = pv("b");
    // The comparison is by pointer: the same two values appear three times, not copies of them,
    // and the count is gone from the stack.
    auto out = run(OP_REPEAT, OPf_WANT_LIST, OPpREPEAT_DOLIST, {a, b, iv(3)}, true);
    EXPECT_EQ(out, (std::vector<SV*>{a, b, a, b, a, b}));
    out = run(OP_REPEAT, OPf_WANT_LIST, OPpREPEAT_DOLIST, {a, b, iv(0)}, true);
    EXPECT_TRUE(out.empty());
    out = run(OP_REPEAT, OPf_WANT_LIST, OPpREPEAT_DOLIST, {a, b, iv(1)}, true);
    EXPECT_EQ(out, (std::vector<SV*>{a, b}));
}

TEST_F(StrOps, ListRepetitionOutsideListContextRepeatsTheLastItem) {
    // In scalar context only "2", the item just below the count, is repeated; "1" is dropped,
    // leaving a single string on the stack.
    auto out = run(OP_REPEAT, OPf_WANT_SCALAR, OPpREPEAT_DOLIST, {pv("1"), pv("2"), iv(3)}, true);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(str(out[0]), "222");
}

TEST_F(StrOps, JoinTable) {
    struct Case { std::vector<const char*> items; const char* sep; std::string expect; };
    const Case cases[] = {
        {{}, ",", ""}, {{"a"}, ",", "a"}, {{"a", "b"}, "", "ab"}, {{"a", "b", "c"}, "--", "a--b--c"},
    };
    for (const Case& c : cases) {
        // The separator goes first, directly above the mark, and the items follow. Joining no
        // items therefore still has one operand, and still returns the target, holding "".
        std::vector<SV*> values{pv(c.sep)};
        for (const char* s : c.items)
            values.push_back(pv(s));
        auto out = run(OP_JOIN, OPf_WANT_SCALAR, 0, values, true);
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0], pad_[TARG]);
        EXPECT_EQ(str(out[0]), c.expect);
    }
}

TEST_F(StrOps, JoinUpgradesWhenAnItemIsUtf8) {
    SV* u = pv("\xE2\x98\xBA");
    // Without the flag these would be three separate byte characters; with it they are one
    // character in UTF-8.
    SvUTF8_on(u);
    // The separator is the single byte E9. Once an item is UTF-8 the whole result is, so that byte
    // has to become the pair C3 A9.
    auto out = run(OP_JOIN, OPf_WANT_SCALAR, 0, {pv("\xE9"), pv("x"), u}, true);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_TRUE(SvUTF8(out[0]));
    EXPECT_EQ(str(out[0]), "x\xC3\xA9\xE2\x98\xBA");
    /* The target starts over as bytes on the next join. */
    out = run(OP_JOIN, OPf_WANT_SCALAR, 0, {pv("-"), pv("p"), pv("q")}, true);
    EXPECT_FALSE(SvUTF8(out[0]));
    EXPECT_EQ(str(out[0]), "p-q");
}

TEST_F(StrOps, DoJoinWritesNothingForNullSlotsButKeepsTheirSeparators) {
    // Four slots give three separators: nothing, comma, "a", comma, nothing, comma, "b", which
    // reads ",a,,b".
    SV* items[] = {nullptr, pv("a"), nullptr, pv("b")};
    SV* target = Vesk_newSV(0);
    made_.push_back(target);
    VK_stack_sp = VK_stack_base;
    // The function is called directly, so the mark is passed as a pointer taken before the items
    // are pushed, and PUSHMARK is not used.
    SV** mark = VK_stack_sp;
    for (SV* sv : items)
        *++VK_stack_sp = sv;
    Vesk_do_join(target, pv(","), mark, VK_stack_sp);
    EXPECT_EQ(str(target), ",a,,b") << "a null first item still opens a separator run";
}

}  // namespace
