// Breakpoints through a file's line array: only live statement ops that
// the compiler registered can be switched; a forged address is ignored.
#include <gtest/gtest.h>

#include "vesk.h"
#include "support/core.h"

#include <cstring>

extern "C" VK_EXPORT int Vesk_magic_setdbline(SV* sv, MAGIC* mg);

namespace {

class Breakpoints : public ::testing::Test {
protected:
    void SetUp() override {
        vesk_test::ensure_core();
        saved = VK_DBline;
        VK_DBline = (GV*)Vesk_newSV(0);
        Vesk_gv_init(VK_DBline, nullptr, "dbline", 6, 0);
        Vesk_gv_add_by_type(VK_DBline, SVt_PVAV);
    }
    void TearDown() override {
        SvREFCNT_dec((SV*)VK_DBline);
        VK_DBline = saved;
    }
    // Points line `line` of the array at `addr`.
    void point(I32 line, const void* addr) {
        SV* sv = Vesk_newSViv((IV)(uintptr_t)addr);
        Vesk_av_store(GvAV(VK_DBline), line, sv);
    }
    // Sets (or clears) the breakpoint of `line` as assigning to it would.
    void set(const char* line, bool on) {
        MAGIC mg{};
        mg.mg_ptr = (char*)line;
        mg.mg_len = (I32)strlen(line);
        mg.mg_type = VESK_MAGIC_dbline;
        SV* value = on ? &VK_sv_yes : &VK_sv_no;
        Vesk_magic_setdbline(value, &mg);
    }
    GV* saved = nullptr;
};

TEST_F(Breakpoints, RegisteredStatementOpIsSwitched) {
    COP cop{};
    cop.type = OP_NEXTSTATE;
    Vesk_dbline_register_cop((OP*)&cop);
    point(3, &cop);
    set("3", true);
    EXPECT_TRUE(cop.flags & OPf_SPECIAL);
    set("3", false);
    EXPECT_FALSE(cop.flags & OPf_SPECIAL);
    Vesk_dbline_forget_cop((OP*)&cop);
    set("3", true);
    EXPECT_FALSE(cop.flags & OPf_SPECIAL) << "a freed statement is not touched";
}

TEST_F(Breakpoints, ForgedAddressIsIgnored) {
    unsigned char victim[64];
    memset(victim, 0, sizeof victim);
    point(4, victim);
    set("4", true);
    for (unsigned char b : victim)
        ASSERT_EQ(b, 0) << "memory named by the script was written";
    point(5, (void*)(uintptr_t)0x10);  // not even mapped
    set("5", true);                    // must not crash
}

}  // namespace
