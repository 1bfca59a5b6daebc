// Keyword recogniser: fixed numbers and signs, exact lengths, feature-gated
// words and the refused "elseif".
#include <gtest/gtest.h>

#include "vesk.h"
#include "support/core.h"

#include <fstream>
#include <sstream>
#include <string>

namespace {

// Looks words up with the keyword recogniser and checks the signed number that comes back, where 0
// means no keyword. This helper passes the word's full length, and its flag makes feature-gated
// words count regardless of the hints. One test walks the data table row by row; the feature tests
// install a hints glob of their own, add keys to its hash and set the hints bit, since both are
// needed.
I32 kw(const char* w, bool all = false) {
    return Vesk_keyword(w, (I32)strlen(w), all);
}

TEST(Keywords, EveryListedWordHasItsNumberAndSign) {
    // The data file is the interface: check the generated tree against it.
    std::ifstream in(VESK_SOURCE_DIR "/tools/data/keywords.tsv");
    ASSERT_TRUE(in) << "keywords.tsv";
    std::string line;
    int rows = 0, negative = 0;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        std::istringstream f(line);
        int num;
        std::string word, kind, feature;
        f >> num >> word >> kind >> feature;
        // Overridable words carry their number negated, so a row numbered 22 of that kind must
        // come back as -22.
        const I32 want = kind == "overridable" ? -num : num;
        EXPECT_EQ(kw(word.c_str(), true), want) << word;
        rows++;
        negative += want < 0;
    }
    // The loop alone would pass on a truncated table; the totals catch rows that were lost or
    // added, or that changed kind.
    EXPECT_EQ(rows, 252);
    EXPECT_EQ(negative, 187);
}

TEST(Keywords, SpecialWordsAndLengths) {
    EXPECT_EQ(kw("CORE"), -9);
    EXPECT_EQ(kw("__PACKAGE__"), -3);
    EXPECT_EQ(kw("__END__"), 5);
    EXPECT_EQ(kw("END"), 11);
    EXPECT_EQ(kw("getprotobynumber"), -87);
    for (const char* w : {"Print", "PRINT", "prints", "", "getprotobynumberx"})
        EXPECT_EQ(kw(w), 0) << w;
    // The length decides, not the terminating NUL: the first 3 bytes "pri" are no word, 5 bytes
    // are "print" (147) and all 6 are "printf" (148).
    EXPECT_EQ(Vesk_keyword("printf", 3, false), 0);
    EXPECT_EQ(Vesk_keyword("printf", 5, false), 147);
    EXPECT_EQ(Vesk_keyword("printf", 6, false), 148);
}

class FeatureWords : public ::testing::Test {
protected:
    void SetUp() override {
        vesk_test::ensure_core();
        saved_hints = VK_hints;
        saved_gv = VK_hintgv;
        SV* g = Vesk_newSV(0);
        Vesk_gv_init((GV*)g, nullptr, "\x08", 1, 0);
        VK_hintgv = (GV*)g;
        // A new, empty hash for each test, so features enabled in one do not carry over to the
        // next.
        GvHV(VK_hintgv) = (HV*)Vesk_newSV_type(SVt_PVHV);
    }
    void TearDown() override {
        SvREFCNT_dec((SV*)VK_hintgv);
        VK_hintgv = saved_gv;
        VK_hints = saved_hints;
    }
    // Stores the key with the value 0, and the words are still recognised: the key's presence
    // counts, not its value.
    void enable(const char* feature) {
        std::string key = std::string("feature_") + feature;
        Vesk_hv_common_key_len(GvHV(VK_hintgv), key.data(), (I32)key.size(),
                               HVa_STORE, Vesk_newSViv(0), 0);
    }
    U32 saved_hints;
    GV* saved_gv;
};

TEST_F(FeatureWords, SayNeedsTheHintsBitAndTheKey) {
    VK_hints = 0;
    enable("say");
    EXPECT_EQ(kw("say"), 0) << "without the hints-hash bit the key does not count";
    VK_hints = HINT_LOCALIZE_HH;
    EXPECT_EQ(kw("say"), 175);
    VK_hints = 0;
    EXPECT_EQ(kw("say", true), 175) << "all-keywords flag";
}

TEST_F(FeatureWords, SwitchWordsKeepTheirSigns) {
    VK_hints = HINT_LOCALIZE_HH;
    // Asked before the feature is enabled, this shows that the hints bit without the key is not
    // enough either.
    EXPECT_EQ(kw("given"), 0);
    enable("switch");
    EXPECT_EQ(kw("break"), -22);
    EXPECT_EQ(kw("default"), 40);
    EXPECT_EQ(kw("given"), 97);
    EXPECT_EQ(kw("when"), 247);
    EXPECT_EQ(kw("state"), 0) << "state has a feature of its own";
}

TEST(Keywords, ElseifIsRefused) {
    EXPECT_EQ(kw("elseif"), 0);
}

}  // namespace
