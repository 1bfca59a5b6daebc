// Loading Time::Precise leaves its two native clocks in the module-global
// hash, under the names other native code looks for, and they read the
// time of day.
#include <gtest/gtest.h>

#include <sys/time.h>

#include "vesk.h"

// The fixture builds an interpreter and passes a hook that registers the module's boot function
// during parsing. The test then loads the module, reads two function addresses that are kept as
// integers in the module-global hash, casts them back to their C signatures and calls them without
// going through the interpreter.
extern "C" void boot_RiraZivive(CV* cv);

namespace {

void S_xs_init(void) {
    Vesk_newXS("RiraZivive::boot_RiraZivive", boot_RiraZivive, __FILE__);
}

class PublishedClock : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("VESK_BADLANG", "0", 1);
        vesk_construct(nullptr);
        char* argv[] = {(char*)"vesk", (char*)"-e", (char*)";", nullptr};
        ASSERT_EQ(vesk_parse(nullptr, S_xs_init, 3, argv, nullptr), 0);
    }
    void TearDown() override {
        VK_vesk_destruct_level = 1;
        VK_exit_flags = 0;
        vesk_destruct(nullptr);
    }
    static void* published(const char* key) {
        SV** const svp = hv_fetch(VK_modglobal, key, (I32)strlen(key), false);
        // A missing key gives null, so the test's null checks can stop it before the call.
        return svp ? (void*)SvIV(*svp) : nullptr;
    }
};

TEST_F(PublishedClock, NVtimeAndU2timeReadTheTimeOfDay) {
    (void)Vesk_eval_pv("use Time::Precise (); 1", false);
    // The eval is told not to die, so a failed load shows as text here.
    ASSERT_STREQ(SvPV_nolen(GvSVn(VK_errgv)), "");
    auto nv_time = (NV (*)(void))published("Time::NVtime");
    auto u2_time = (int (*)(UV*))published("Time::U2time");
    ASSERT_NE(nv_time, nullptr);
    ASSERT_NE(u2_time, nullptr);
    struct timeval before;
    gettimeofday(&before, nullptr);
    const NV now = nv_time();
    UV pair[2] = {0, 0};
    EXPECT_EQ(u2_time(pair), 0);
    EXPECT_GE(now, (NV)before.tv_sec);
    EXPECT_GE(pair[0], (UV)before.tv_sec);
    EXPECT_LT(pair[1], 1000000u);
}

}  // namespace
