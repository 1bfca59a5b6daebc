/* A fixture that routes errors to a frame, names the running op and
 * restores every global it touched. */
#pragma once
#include <gtest/gtest.h>
#include "fmt_support.h"

namespace fmt_test {

class FmtEnv : public ::testing::Test {
protected:
    void SetUp() override {
        saved_seams_ = VK_mess_seams;
        saved_cop_ = VK_curcop;
        saved_ops_ = VK_fmt_value_ops;
        VK_mess_seams.die_where = die_to_frame;
        VK_fmt_value_ops = ops();
        VK_curop_names = sprintf_op();
        VK_dowarn = G_WARN_ON;
        cop_ = COP{};
        cop_.warnings = WARNINGS_STD;
        VK_curcop = &cop_;
        last_error().clear();
    }
    void TearDown() override {
        VK_mess_seams = saved_seams_;
        VK_curcop = saved_cop_;
        VK_fmt_value_ops = saved_ops_;
        VK_curop_names = nullptr;
        VK_dowarn = 0;
        VK_warnhook = nullptr;
        VK_diehook = nullptr;
        VK_dirty = false;
        if (!isWARNINGS_MARKER(cop_.warnings))
            free(cop_.warnings);
    }
    /* Runs `f` with STDERR captured; returns what was written. */
    template <class F> std::string stderr_of(F&& f) {
        ::testing::internal::CaptureStderr();
        f();
        return ::testing::internal::GetCapturedStderr();
    }
    COP cop_{};
    vesk_mess_seams saved_seams_{};
    COP* saved_cop_ = nullptr;
    const vesk_fmt_argops* saved_ops_ = nullptr;
};

}  // namespace fmt_test
