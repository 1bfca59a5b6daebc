/* The pattern-op builder: when a pattern is compiled, the shape of the
 * run-time compile chain, when a substitution's replacement counts as
 * constant, and the match-once list that `reset` walks. */
#include "optree/optree_fixture.h"

namespace {
using namespace optree_test;

/* Hints: patterns may contain code blocks. */
constexpr U32 HINT_RE_EVAL = 0x200000;
/* The magic that lists a package's match-once ops. */
constexpr int MATCH_ONCE_LIST = ':';

class Patterns : public Compiling {
protected:
    void SetUp() override {
        Compiling::SetUp();
        VK_curcop = &VK_compiling;
        enter_main_package();
        VK_defgv = Vesk_gv_fetchpv("_", GVFETCH_ADD, SVt_PV);
        // Hints affect how patterns are built, so each test starts with none and sets its own.
        VK_hints = 0;
    }
    static OP* text(const char* s) { return Vesk_newSVOP(OP_CONST, 0, Vesk_newSVpvn(s, strlen(s))); }
    OP* lexical(const char* name) {
        OP* const o = Vesk_newOP(OP_PADSV, 0);
        // A name already in the pad is reused, so the looping tests can ask for the same variable
        // again without declaring it twice.
        o->targ = find(name) != NOT_IN_PAD ? find(name) : declare(name);
        return o;
    }
    static OP* global(const char* name) {
        return Vesk_newSVREF(Vesk_newGVOP(OP_GV, 0, Vesk_gv_fetchpv(name, GVFETCH_ADD, SVt_PV)));
    }
    static PMOP* pattern(I32 type, U32 pmflags = 0) {
        PMOP* const pm = cPMOPx(Vesk_newPMOP(type, 0));
        pm->pmflags |= pmflags;
        return pm;
    }
    /* What the grammar hands over for s/PATTERN/REPLACEMENT/. */
    static OP* subst(PMOP* pm, OP* pat, OP* repl) {
        // The replacement travels as the last element of the same list as the pattern, and
        // pmruntime separates the two.
        return Vesk_pmruntime((OP*)pm, Vesk_append_elem(OP_LIST, pat, repl), true);
    }
};

TEST_F(Patterns, AConstantPatternIsCompiledAtOnceAndARuntimeOneGetsARegcompKid) {
    OP* const constant = Vesk_pmruntime(Vesk_newPMOP(OP_MATCH, 0), text("a+b"), true);
    ASSERT_NE(cPMOPx(constant)->pmregexp, nullptr);
    EXPECT_FALSE(constant->flags & OPf_KIDS);
    Vesk_op_free(constant);

    // Without the code-block hint the wrapper is REGCRESET, whatever PMf_KEEP says. With the hint
    // regcomp is marked special, and only PMf_KEEP adds a wrapper, REGCMAYBE. OP_NULL in the table
    // means that no wrapper is expected.
    struct Case { U32 hints; U32 pmflags; int wrapper; bool special; };
    const Case cases[] = {
        {0, 0, OP_REGCRESET, false},
        {0, PMf_KEEP, OP_REGCRESET, false},
        {HINT_RE_EVAL, 0, OP_NULL /* no wrapper */, true},
        {HINT_RE_EVAL, PMf_KEEP, OP_REGCMAYBE, true},
    };
    for (const Case& c : cases) {
        // The hints are set before the op is created, so the constructor and pmruntime both work
        // under them.
        VK_hints = c.hints;
        OP* const o = Vesk_pmruntime((OP*)pattern(OP_MATCH, c.pmflags), lexical("$x"), true);
        EXPECT_EQ(cPMOPx(o)->pmregexp, nullptr);
        LOGOP* const rc = cLOGOPx(cPMOPx(o)->first);
        ASSERT_EQ(rc->type, OP_REGCOMP);
        // regcomp points back at the match op, which is where the compiled pattern belongs.
        EXPECT_EQ(rc->other, o);
        EXPECT_EQ((rc->flags & OPf_SPECIAL) != 0, c.special);
        EXPECT_FALSE(rc->flags & OPf_STACKED);
        if (c.wrapper == OP_NULL) {
            EXPECT_EQ(rc->first->type, OP_PADSV);
            // The next pointer of regcomp serves as the entry to its chain until the enclosing
            // tree is linked, so it names the op that runs first, not the one after regcomp.
            EXPECT_EQ(rc->next, rc->first) << "the expression runs first";
        } else {
            EXPECT_EQ(rc->first->type, c.wrapper);
            EXPECT_EQ(rc->next, rc->first) << "the wrapper runs first";
            EXPECT_EQ(cUNOPx(rc->first)->first->next, (OP*)rc) << "then the expression, then regcomp";
        }
        Vesk_op_free(o);
    }
}

TEST_F(Patterns, SeveralPartsAreJoinedByRegcompIntoItsPadTarget) {
    OP* const parts = Vesk_append_elem(OP_LIST, lexical("$a"), lexical("$b"));
    OP* const o = Vesk_pmruntime(Vesk_newPMOP(OP_MATCH, 0), parts, true);
    LOGOP* const rc = cLOGOPx(cPMOPx(o)->first);
    ASSERT_EQ(rc->type, OP_REGCOMP);
    // OPf_STACKED tells regcomp that it gets several values to join. A single expression, as in
    // the previous test, leaves it unset.
    EXPECT_TRUE(rc->flags & OPf_STACKED);
    EXPECT_NE(rc->targ, 0u);
    Vesk_op_free(o);
}

TEST_F(Patterns, AReplacementIsConstantUnlessItReadsMatchVariablesOrRunsCode) {
    // With $y the result depends on the pattern: a compiled one such as x gives PMf_CONST, while
    // $p, unknown until run time, gives only PMf_MAYBE_CONST. Match variables such as $1 change
    // with each match, so neither flag is set.
    struct Case { const char* what; bool runtime_pattern; bool eval; int repl; U32 expect; };
    enum { CONST_TEXT, LEXICAL, DIGIT_VAR, AMPERSAND };
    const Case cases[] = {
        {"s/x/y/", false, false, CONST_TEXT, PMf_CONST},
        {"s/x/$y/", false, false, LEXICAL, PMf_CONST},
        {"s/$p/$y/", true, false, LEXICAL, PMf_MAYBE_CONST},
        {"s/x/$1/", false, false, DIGIT_VAR, 0},
        {"s/x/$&/", false, false, AMPERSAND, 0},
        {"s/x/y/e", false, true, CONST_TEXT, 0},
    };
    for (const Case& c : cases) {
        PMOP* const pm = pattern(OP_SUBST, c.eval ? PMf_EVAL : 0);
        OP* const pat = c.runtime_pattern ? lexical("$p") : text("x");
        OP* repl = nullptr;
        switch (c.repl) {
        case CONST_TEXT: repl = text("y"); break;
        case LEXICAL: repl = lexical("$y"); break;
        case DIGIT_VAR: repl = global("1"); break;
        case AMPERSAND: repl = global("&"); break;
        }
        OP* const o = subst(pm, pat, repl);
        // The mask leaves just the two flags under test, so an expected 0 means that neither was
        // set.
        EXPECT_EQ(pm->pmflags & (PMf_CONST | PMf_MAYBE_CONST), c.expect) << c.what;
        if (c.expect == PMf_CONST) {
            EXPECT_EQ(pm->pmreplroot, nullptr) << c.what;
        } else {
            ASSERT_NE(pm->pmreplroot, nullptr) << c.what;
            EXPECT_EQ(pm->pmreplroot->type, OP_SUBSTCONT) << c.what;
            EXPECT_EQ(cLOGOPx(pm->pmreplroot)->other, o) << c.what;
            // The replacement has a chain of its own: it starts at pmreplstart and ends at this
            // root, whose other pointer leads back to the substitution.
            EXPECT_EQ(pm->pmreplroot->next, nullptr) << c.what;
            EXPECT_NE(pm->pmreplstart, nullptr) << c.what;
        }
        Vesk_op_free(o);
    }
}

TEST_F(Patterns, MatchOnceOpsAreListedInTheirPackageUntilFreed) {
    PMOP* const a = pattern(OP_MATCH, PMf_ONCE);
    PMOP* const b = pattern(OP_MATCH, PMf_ONCE);
    // PMf_ONCE is added after newPMOP has returned, so it is pmruntime that lists the op. The
    // entries follow the order of these calls.
    OP* const oa = Vesk_pmruntime((OP*)a, text("a"), true);
    OP* const ob = Vesk_pmruntime((OP*)b, text("b"), true);
    MAGIC* const mg = Vesk_mg_find((SV*)VK_curstash, MATCH_ONCE_LIST);
    ASSERT_NE(mg, nullptr);
    // mg_len counts bytes, not entries: two pointers make 16 where a pointer takes 8.
    ASSERT_EQ(mg->mg_len, (I32)(2 * sizeof(PMOP*)));
    EXPECT_EQ(((PMOP**)mg->mg_ptr)[0], a);
    EXPECT_EQ(((PMOP**)mg->mg_ptr)[1], b);
    EXPECT_EQ(a->pmstash, VK_curstash);

    a->pmflags |= PMf_USED;
    b->pmflags |= PMf_USED;
    Vesk_sv_reset("", VK_curstash);
    EXPECT_FALSE(a->pmflags & PMf_USED) << "reset re-arms every listed op";
    EXPECT_FALSE(b->pmflags & PMf_USED);

    Vesk_op_free(oa);
    // Freeing an op has to take its pointer off the list, or a later reset would write to freed
    // memory. The remaining entry, b, is now at index 0.
    ASSERT_EQ(mg->mg_len, (I32)sizeof(PMOP*));
    EXPECT_EQ(((PMOP**)mg->mg_ptr)[0], b);
    Vesk_op_free(ob);
    // The list's storage goes away with the last entry, but the magic stays attached to the stash.
    EXPECT_EQ(mg->mg_ptr, nullptr);
}

TEST_F(Patterns, SplitTurnsItsPatternIntoPushreAndSuppliesTheDefaults) {
    /* split with no operands: ' ' of $_ with limit 0. */
    OP* const o = Vesk_convert(OP_SPLIT, 0, nullptr);
    OP* const kid = cLISTOPx(o)->first;
    // The pattern kid changes type but keeps its compiled pattern. The operands follow it as
    // siblings in a fixed order: pattern, string, limit.
    ASSERT_EQ(kid->type, OP_PUSHRE);
    REGEXP* const rx = cPMOPx(kid)->pmregexp;
    ASSERT_NE(rx, nullptr);
    EXPECT_TRUE(RX_BODY(rx)->extflags & RXf_SKIPWHITE) << "a string ' ' is the awk-style split";
    OP* const str = kid->sibling;
    ASSERT_NE(str, nullptr);
    OP* const limit = str->sibling;
    ASSERT_NE(limit, nullptr);
    EXPECT_EQ(limit->type, OP_CONST);
    EXPECT_EQ(SvIV(cSVOPx(limit)->sv), 0);
    EXPECT_EQ(limit->sibling, nullptr);
    Vesk_op_free(o);
}

}  // namespace
