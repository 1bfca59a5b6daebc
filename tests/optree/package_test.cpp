/* The package statement: the compile-time package lasts until the
 * enclosing scope ends, and a package version lands in $VERSION. */
#include <string>

#include "optree/optree_fixture.h"

namespace {
using namespace optree_test;

class Package : public Compiling {
public:
    // The base SetUp has to come first: enter_main_package allocates a stash and globs, and these
    // need the interpreter that the base class sets up.
    void SetUp() override {
        Compiling::SetUp();
        VK_curcop = &VK_compiling;
        enter_main_package();
    }
    static OP* name(const char* s) { return Vesk_newSVOP(OP_CONST, 0, Vesk_newSVpvn(s, strlen(s))); }
    static std::string curstname() {
        // The key is read with its stored length. A null VK_curstname reads as an empty string, so
        // names can be compared even before a package statement has set one.
        return VK_curstname ? std::string(HEK_KEY(VK_curstname), HEK_LEN(VK_curstname)) : "";
    }
};

TEST_F(Package, PackageLastsUntilTheEnclosingScopeEnds) {
    HV* const outer = VK_curstash;
    const std::string outer_name = curstname();
    // Starting from zero proves that the 0x100 bit seen below was set by the package statement
    // itself.
    VK_hints = 0;
    ENTER;
    Vesk_package(name("Foo::Bar"));
    ASSERT_NE(VK_curstash, outer);
    EXPECT_STREQ(HvNAME(VK_curstash), "Foo::Bar");
    EXPECT_EQ(curstname(), "Foo::Bar");
    EXPECT_TRUE(VK_hints & 0x100) << "the block needs a real scope";
    ENTER;
    Vesk_package(name("Inner"));
    EXPECT_EQ(curstname(), "Inner");
    LEAVE;
    EXPECT_EQ(curstname(), "Foo::Bar") << "the inner block gives the outer package back";
    LEAVE;
    EXPECT_EQ(VK_curstash, outer);
    EXPECT_EQ(curstname(), outer_name);
}

TEST_F(Package, VersionIsStoredEvenUnderStrictVariables) {
    ENTER;
    Vesk_package(name("Versioned"));
    // The whole value is compared after the call, so a version store that changed the hints and
    // failed to put them back would show up.
    VK_hints = 0x400;
    Vesk_package_version(name("1.5"));
    EXPECT_EQ(VK_hints, 0x400u) << "the hints are given back";
    GV* const gv = Vesk_gv_fetchpv("Versioned::VERSION", 0, SVt_PV);
    ASSERT_NE(gv, nullptr);
    ASSERT_NE(GvSV(gv), nullptr);
    EXPECT_STREQ(SvPV_nolen(GvSV(gv)), "1.5");
    VK_hints = 0;
    LEAVE;
}

}  // namespace
