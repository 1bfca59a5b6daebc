/* Special-block queues, exit during destruction, the -C option letters
 * and the hash seed. */
#include <cstdlib>
#include <string>
#include <vector>

#include "support/interp_fixture.h"

/* Stand-ins for the call-in API, which is built by its own unit: they
 * call a compiled sub directly and trap its errors the way a call with
 * G_EVAL does. Weak, so the real ones replace them. */
namespace {
SV* g_errsv = nullptr;
}

extern "C" __attribute__((weak)) SV* Vesk_errsv(void) {
    if (!g_errsv)
        g_errsv = Vesk_newSVpvn("", 0);
    return g_errsv;
}

extern "C" __attribute__((weak)) I32 Vesk_call_sv(SV* sv, I32 flags) {
    CV* cv = (CV*)sv;
    Vesk_sv_setpvn(Vesk_errsv(), "", 0);
    VK_markstack_ptr--;
    int ret = 0;
    JMPENV_PUSH(env, ret);
    if (ret == JMPENV_FIRST_PASS) {
        CvXSUB(cv)(cv);
    } else if (ret == JMPENV_CAUGHT && (flags & G_EVAL)) {
        const std::string& e = skel_test::last_error();
        Vesk_sv_setpvn(Vesk_errsv(), e.data(), e.size());
        ret = 0;
    }
    JMPENV_CATCH(env, ret);
    JMPENV_POP(env);
    if (ret)    /* an exit is never trapped: pass it on */
        JMPENV_JUMP(ret);
    return 0;
}

/* Releasing a sub's body belongs to the compiler; these subs have none. */
extern "C" __attribute__((weak)) void Vesk_cv_undef(CV*) {}

namespace {
using namespace skel_test;

std::vector<std::string>& ran() {
    static std::vector<std::string> v;
    return v;
}

CV* xsub(XSUBADDR_t f) {
    CV* cv = (CV*)Vesk_newSV_type(SVt_PVCV);
    CvXSUB(cv) = f;
    CvFLAGS(cv) |= CVf_ISXSUB;
    return cv;
}

class Blocks : public Interp {
protected:
    void TearDown() override {
        SvREFCNT_dec(g_errsv);
        g_errsv = nullptr;
        Interp::TearDown();
    }
};

TEST_F(Blocks, DieInAnInitBlockAbortsTheQueue) {
    ran().clear();
    VK_initav = (AV*)Vesk_newSV_type(SVt_PVAV);
    Vesk_av_push(VK_initav, (SV*)xsub([](CV*) {
        ran().push_back("first");
        Vesk_croak("boom\n");
    }));
    Vesk_av_push(VK_initav, (SV*)xsub([](CV*) { ran().push_back("second"); }));
    int code = catching([] { Vesk_call_list(VK_scopestack_ix, VK_initav); });
    EXPECT_EQ(code, JMPENV_CAUGHT);
    EXPECT_NE(last_error().find("boom\nINIT failed--call queue aborted"), std::string::npos)
        << last_error();
    EXPECT_EQ(ran(), (std::vector<std::string>{"first"}));
    EXPECT_EQ(AvFILL(VK_initav), 0) << "the block not yet run stays queued";
}

TEST_F(Blocks, ExitInTheSecondOfThreeEndBlocksStillRunsTheThird) {
    ran().clear();
    VK_endav = (AV*)Vesk_newSV_type(SVt_PVAV);
    Vesk_av_push(VK_endav, (SV*)xsub([](CV*) { ran().push_back("a"); }));
    Vesk_av_push(VK_endav, (SV*)xsub([](CV*) {
        ran().push_back("b");
        Vesk_my_exit(3);
    }));
    Vesk_av_push(VK_endav, (SV*)xsub([](CV*) { ran().push_back("c"); }));
    VK_exit_flags |= VESK_EXIT_DESTRUCT_END;
    VK_vesk_destruct_level = 1;
    SvREFCNT_dec(g_errsv);
    g_errsv = nullptr;
    const int status = vesk_destruct(nullptr);
    g_errsv = nullptr;   /* swept with every other value */
    EXPECT_EQ(ran(), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(status, 3);
    VK_exit_flags = 0;
    vesk_construct(nullptr);
}

TEST_F(Blocks, ExitInsideAQueueGoesOnOutwards) {
    ran().clear();
    AV* q = (AV*)Vesk_newSV_type(SVt_PVAV);
    Vesk_av_push(q, (SV*)xsub([](CV*) { Vesk_my_exit(7); }));
    Vesk_av_push(q, (SV*)xsub([](CV*) { ran().push_back("never"); }));
    const int code = catching([&] { Vesk_call_list(VK_scopestack_ix, q); });
    EXPECT_EQ(code, JMPENV_EXIT);
    EXPECT_EQ(VK_statusvalue, 7);
    EXPECT_TRUE(ran().empty());
    SvREFCNT_dec(q);
    VK_statusvalue = 0;
    /* The exit unwound the construction's scope too: open it again. */
    Vesk_push_scope();
}

struct UnicodeCase {
    const char* text;
    U32 bits;
    const char* error;
};

TEST_F(Interp, UnicodeOptionLettersAndNumbers) {
    const UnicodeCase cases[] = {
        {"", 0x5F, nullptr},
        {"SL", 0x47, nullptr},
        {"IOE\n", 0x7, nullptr},
        {"7", 7, nullptr},
        {"7\r\n", 7, nullptr},
        {"A", 0x20, nullptr},
        {"Da", 0x118, nullptr},
        {"7x", 0, "Unknown Unicode option letter 'x'"},
        {"Q", 0, "Unknown Unicode option letter 'Q'"},
        {"512", 0, "Unknown Unicode option value 512"},
        {"99999999999999999999", 0, "Unknown Unicode option value"},
    };
    for (const auto& c : cases) {
        last_error().clear();
        U32 got = 0;
        const char* p = c.text;
        int code = catching([&] { got = Vesk_parse_unicode_opts(&p); });
        if (c.error) {
            EXPECT_EQ(code, JMPENV_CAUGHT) << c.text;
            EXPECT_NE(last_error().find(c.error), std::string::npos) << c.text << ": " << last_error();
        } else {
            EXPECT_EQ(code, 0) << c.text << ": " << last_error();
            EXPECT_EQ(got, c.bits) << c.text;
        }
    }
}

TEST_F(Interp, HashSeedFromTheEnvironmentSkipsLeadingBlanks) {
    struct { const char* env; bool fixed; UV seed; } cases[] = {
        {"  42", true, 42}, {"\t\n7", true, 7}, {"0", true, 0}, {"x42", false, 0}, {"", false, 0},
    };
    /* The interpreter's own environment calls: destruction frees the copy
     * they make. */
    const bool safe = VK_use_safe_putenv;
    VK_use_safe_putenv = false;
    for (auto& c : cases) {
        Vesk_my_setenv("VESK_HASH_SEED", c.env);
        VK_rehash_seed_set = false;
        UV a = Vesk_get_hash_seed();
        EXPECT_TRUE(VK_rehash_seed_set);
        if (c.fixed) {
            EXPECT_EQ(a, c.seed) << "'" << c.env << "'";
        } else {
            EXPECT_NE(a, Vesk_get_hash_seed()) << "'" << c.env << "' gives random seeds";
        }
    }
    Vesk_my_setenv("VESK_HASH_SEED", nullptr);
    EXPECT_EQ(getenv("VESK_HASH_SEED"), nullptr);
    VK_use_safe_putenv = safe;
    EXPECT_NE(Vesk_seed(), Vesk_seed());
}

TEST(Exit, FailureStatusComesFromTheErrorNotFromAStaleErrno) {
    /* errno 2 is left over from an earlier failed search; the error at hand
     * recorded none, so the status is the default 255. */
    int ret = 0;
    errno = ENOENT;
    VK_die_errno = -1;
    VK_statusvalue = 0;
    JMPENV_PUSH(env, ret);
    if (ret == JMPENV_FIRST_PASS)
        Vesk_my_failure_exit();
    JMPENV_CATCH(env, ret);
    JMPENV_POP(env);
    EXPECT_EQ(ret, JMPENV_EXIT);
    EXPECT_EQ(VK_statusvalue, 255);
    VK_statusvalue = 0;
}

TEST(Signals, SignalNumbersAreThisSystems) {
    /* The signal table has one entry per Linux signal number. */
    static_assert(NSIG == 65, "x86_64 Linux has 64 signals plus signal 0");
    EXPECT_EQ(SIGUSR1, 10);
    EXPECT_EQ(SIGCHLD, 17);
}

}  // namespace
