/* Shared helpers of the UTF-8 unit tests. */
#pragma once
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vesk.h"

/* Thrown by the croak stand-in so a test can catch a die. */
struct croaked {
    std::string message;
};

extern std::vector<std::string> g_warnings;
extern bool g_utf8_warnings_on;

/* Bytes of a string literal with embedded escapes, without the NUL. */
inline std::vector<U8> bytes(std::initializer_list<int> v) {
    return std::vector<U8>(v.begin(), v.end());
}

/* Collects warnings for one test and switches UTF-8 warnings on. */
struct Utf8Test : ::testing::Test {
    void SetUp() override {
        g_warnings.clear();
        g_utf8_warnings_on = true;
    }
};
