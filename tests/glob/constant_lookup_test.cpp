/* The generated constant lookup, on File::Glob's table: a switch on the
 * length, then on one byte that tells that length's names apart, then one
 * comparison of the candidate. */
#include "vesk.h"

static int S_glob_error_for_test = -7;
#define GLOB_ERROR S_glob_error_for_test
#include "Glob_constants.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct lookup_case {
    std::string name;
    int code;
    IV value;
};

TEST(ConstantLookup, AnswersEveryNameAndOnlyThose) {
    const lookup_case cases[] = {
        {"GLOB_ERR", 3, GLOB_ERR},
        {"GLOB_MARK", 3, GLOB_MARK},
        {"GLOB_NOCASE", 3, GLOB_NOCASE},
        {"GLOB_NOCHECK", 3, GLOB_NOCHECK},
        {"GLOB_NOMAGIC", 3, GLOB_NOMAGIC},
        {"GLOB_NOSORT", 3, GLOB_NOSORT},
        {"GLOB_NOSPACE", 3, GLOB_NOSPACE},
        {"GLOB_ALPHASORT", 3, GLOB_ALPHASORT},
        {"GLOB_ALTDIRFUNC", 3, GLOB_ALTDIRFUNC},
        {"GLOB_ERROR", 3, -7},
        {"", 1, 0},
        {"GLOB_MARKS_AND_MUCH_LONGER_THAN_ANY", 1, 0},
        {"glob_mark", 1, 0},
        {"GLOB_MARX", 1, 0},
        {"XLOB_MARK", 1, 0},
        {std::string("GLOB_MARK\0", 10), 1, 0},
        {std::string("GLOB\0MARK", 9), 1, 0},
    };
    for (const auto& c : cases) {
        IV iv = 12345;
        const char* pv = nullptr;
        const int code = file_glob_lookup(c.name.data(), c.name.size(), &iv, &pv);
        EXPECT_EQ(code, c.code) << c.name;
        if (c.code == 3)
            EXPECT_EQ(iv, c.value) << c.name;
        else
            EXPECT_EQ(iv, 12345) << "written for " << c.name;
    }
}

}  // namespace
