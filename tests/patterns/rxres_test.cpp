/* A substitution's saved match state: the replacement code may run other
 * matches of the same pattern, so the frame keeps the offsets, the saved
 * subject and the ownership of its copy, and gives them back intact. */
#include "support/interp_fixture.h"

#include <string>

namespace {

class MatchState : public skel_test::Interp {
protected:
    static REGEXP* compile(const char* pat) {
        SV* const p = Vesk_sv_2mortal(Vesk_newSVpvn(pat, strlen(pat)));
        return Vesk_pregcomp(p, 0);
    }
    static bool run(REGEXP* rx, std::string& subject, U32 flags) {
        char* const b = subject.data();
        return RX_BODY(rx)->engine->exec(rx, b, b + subject.size(), b, 0, nullptr, nullptr, flags);
    }
    static std::string group(REGEXP* rx, int n) {
        const paren_pair& p = RX_OFFS(rx)[n];
        return std::string(RX_BODY(rx)->subbeg + p.start, (size_t)(p.end - p.start));
    }
};

TEST_F(MatchState, SavedStateComesBackWithItsSubjectCopy) {
    REGEXP* const rx = compile("(a+)(b)");
    std::string first = "xaab";
    ASSERT_TRUE(run(rx, first, EXEC_COPY_SUBJECT));
    ASSERT_TRUE(RX_BODY(rx)->extflags & RXf_COPY_DONE);
    char* const copy = RX_BODY(rx)->subbeg;

    void* state = nullptr;
    Vesk_rxres_save(&state, rx);
    EXPECT_FALSE(RX_BODY(rx)->extflags & RXf_COPY_DONE) << "the state owns the copy now";

    /* Another match of the same pattern meanwhile. */
    std::string second = "ab";
    ASSERT_TRUE(run(rx, second, 0));
    EXPECT_EQ(group(rx, 1), "a");

    /* The saved words still describe the first match. */
    const UV* const w = (const UV*)state;
    EXPECT_EQ((char*)(uintptr_t)w[0], copy);
    EXPECT_EQ(w[1], 2u);
    EXPECT_EQ((char*)(uintptr_t)w[2], copy);
    EXPECT_EQ(w[3], 4u);
    EXPECT_EQ((I32)(IV)w[4], 1);  /* group 0 */
    EXPECT_EQ((I32)(IV)w[5], 4);
    EXPECT_EQ((I32)(IV)w[6], 1);  /* group 1 */
    EXPECT_EQ((I32)(IV)w[7], 3);
    Vesk_rxres_free(&state);
    EXPECT_EQ(state, nullptr);
    Vesk_pregfree(rx);
}

TEST_F(MatchState, ASaveWithMoreGroupsGrowsTheBuffer) {
    REGEXP* const small = compile("(a)");
    REGEXP* const big = compile("(a)(b)(c)(d)(e)");
    std::string s = "abcde";
    ASSERT_TRUE(run(small, s, 0));
    ASSERT_TRUE(run(big, s, 0));
    void* state = nullptr;
    Vesk_rxres_save(&state, small);
    Vesk_rxres_save(&state, big);
    const UV* const w = (const UV*)state;
    EXPECT_EQ(w[1], 5u);
    EXPECT_EQ((I32)(IV)w[4 + 2 * 5], 4) << "group 5 starts at 4";
    EXPECT_EQ((I32)(IV)w[5 + 2 * 5], 5);
    Vesk_rxres_free(&state);
    Vesk_pregfree(small);
    Vesk_pregfree(big);
}

}  // namespace
