/* conv_support.cpp: the conversion tests' fixture. */
#include "conv_support.h"

// Redirects the message engine for the length of one test and puts the earlier global state back
// afterwards. The list of warnings sits at file level because the seams are plain function
// pointers, whose lambdas cannot capture the fixture.
static std::vector<std::string> S_warnings;

/* A message without its location tail (" at ... line N.\n" or ".\n"). */
static std::string S_untail(const char* msg, STRLEN len) {
    std::string s(msg, len);
    if (s.size() >= 2 && s.compare(s.size() - 2, 2, ".\n") == 0)
        s.resize(s.size() - 2);
    return s;
}

/* How the message engine reads values: through the conversions. */
static const vesk_fmt_argops S_value_ops = {
    [](SV* sv) { return SvIV(sv); },
    [](SV* sv) { return SvUV(sv); },
    [](SV* sv) { return SvNV(sv); },
    [](SV* sv, STRLEN* len, bool* utf8) -> const char* {
        // The conversion runs before SvUTF8 is read, so the flag describes the string it produced.
        const char* s = Vesk_sv_2pv_flags(sv, len, SV_OPT_GMAGIC);
        *utf8 = SvUTF8(sv) != 0;
        return s;
    },
    [](SV* sv) { return SvUTF8(sv) != 0; },
    [](SV* sv, UV u) { Vesk_sv_setuv(sv, u); },
    nullptr,
    nullptr,
};

void ConvTest::SetUp() {
    // A function-level static runs its initializer once, so the stacks are set up for the first
    // test and shared by the rest.
    static const bool stacks_ready = (Vesk_init_stacks(), true);
    (void)stacks_ready;
    saved_ops_ = VK_fmt_value_ops;
    VK_fmt_value_ops = &S_value_ops;
    saved_seams_ = VK_mess_seams;
    saved_cop_ = VK_curcop;
    VK_mess_seams.run_hook = [](SV*, const char* msg, STRLEN len, bool, bool warn) {
        if (!warn)
            return false;
        S_warnings.push_back(S_untail(msg, len));
        return true;
    };
    VK_mess_seams.die_where = [](const char* msg, STRLEN len, bool) {
        throw conv_croaked{msg ? S_untail(msg, len) : std::string()};
    };
    // Only a non-null marker: the run_hook above ignores its SV argument.
    VK_warnhook = reinterpret_cast<SV*>(&hook_marker_);
    cop_ = COP{};
    cop_.warnings = WARNINGS_ALL;
    VK_curcop = &cop_;
    S_warnings.clear();
    ENTER;
}

void ConvTest::TearDown() {
    // Closes the scope opened by ENTER in SetUp, before the temporaries are dropped.
    LEAVE;
    Vesk_free_tmps();
    VK_fmt_value_ops = saved_ops_;
    VK_mess_seams = saved_seams_;
    VK_curcop = saved_cop_;
    VK_warnhook = nullptr;
}

const std::vector<std::string>& ConvTest::warnings() const { return S_warnings; }
void ConvTest::clear_warnings() { S_warnings.clear(); }

std::string ConvTest::only_warning() {
    EXPECT_EQ(S_warnings.size(), 1u);
    // EXPECT_EQ does not stop the test, so an empty list must not be indexed here.
    return S_warnings.empty() ? std::string() : S_warnings[0];
}
