/* conv_support.h: the fixture of the conversion tests. Warnings are
 * recorded through the __WARN__ hook seam, a die becomes a C++ exception
 * the test catches, and every warning category is on unless a test
 * switches the statement's warnings. */
#pragma once
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vesk.h"

/* Thrown by the die seam so that a test can catch a croak. */
struct conv_croaked {
    std::string message;
};

class ConvTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    /* The statement's warnings: WARNINGS_ALL, WARNINGS_NONE or WARNINGS_STD. */
    void set_warnings(STRLEN* field) { cop_.warnings = field; }
    /* The warnings issued since the test began, without location tails. */
    const std::vector<std::string>& warnings() const;
    void clear_warnings();
    /* The one warning issued; fails when there was not exactly one. */
    std::string only_warning();

    COP cop_{};
    vesk_mess_seams saved_seams_{};
    COP* saved_cop_ = nullptr;
    char hook_marker_ = 0;
    const vesk_fmt_argops* saved_ops_ = nullptr;
};
