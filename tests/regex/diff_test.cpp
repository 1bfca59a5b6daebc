/* Differential test: thousands of generated patterns and subjects over the
 * ASCII subset, matched here and by Python 3's re; match/no-match and every
 * capture span must agree. */
#include <gtest/gtest.h>
#include <cstdio>
#include <string>
#include "support.h"

using namespace retest;

// Two hex digits give one byte, so "612b" becomes "a+", and a tab or newline inside a pattern
// cannot be mistaken for a field or line separator. "_" stands for the empty text, which would
// otherwise be an empty field.
static std::string S_unhex(const std::string& h) {
    std::string out;
    if (h == "_") return out;
    for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(char(std::stoi(h.substr(i, 2), nullptr, 16)));
    return out;
}

// want is text in the form S_result builds, "-" or "s,e;s,e", so the two are compared as plain
// strings.
struct diff_case {
    U32 flags;
    std::string pat, subj, want;
};

static std::vector<diff_case> S_parse(const std::string& data);

static std::string S_run_generator_args(const std::string& args);
static std::string S_run_generator(int seed, int count) {
    return S_run_generator_args(std::to_string(seed) + " " + std::to_string(count));
}

// The command goes through the shell unquoted, so args must be plain words. When the pipe cannot
// be opened or python3 is missing the result is empty, which the tests take as the signal to skip.
static std::string S_run_generator_args(const std::string& args) {
    std::string cmd = std::string("python3 ") + VESK_TEST_DATA + "/gen_diff.py " + args;
    FILE* f = popen(cmd.c_str(), "r");
    if (!f) return "";
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    pclose(f);
    return out;
}

static std::string S_result(REGEXP* rx, const std::string& subj);

/* Every case of the generator's output agrees with Python; returns the
 * number of cases, reporting the first disagreements. */
static size_t S_check_against_python(const std::string& data) {
    size_t cases = 0, failures = 0;
    std::string report;
    for (const diff_case& c : S_parse(data)) {
        cases++;
        std::string err;
        REGEXP* rx = compile(c.pat, c.flags, &err);
        // A pattern refused here gets a result of its own and is compared like the rest, so a
        // refusal counts as a disagreement instead of being passed over.
        std::string got = rx ? S_result(rx, c.subj) : "error: " + err;
        if (rx) Vesk_pregfree(rx);
        // The counter rises only on a mismatch; every one is counted, but only the first 25 are
        // written out.
        if (got != c.want && ++failures <= 25) {
            std::string s;
            // Newlines are spelled out to keep the subject on one line of the report.
            for (char ch : c.subj) s += ch == '\n' ? std::string("\\n") : std::string(1, ch);
            report += "/" + c.pat + "/ on \"" + s + "\": want " + c.want + " got " + got + "\n";
        }
    }
    EXPECT_EQ(failures, 0u) << report;
    return cases;
}

TEST(RegexDifferential, AgreesWithPythonOnGeneratedPatterns) {
    std::string data = S_run_generator(20261221, 3000);
    if (data.empty()) GTEST_SKIP() << "python3 not available";
    // The lower bound keeps a run with little generator output from passing just because nothing
    // disagreed.
    EXPECT_GT(S_check_against_python(data), 1000u);
}

TEST(RegexDifferential, CountedRepeatsOfFixedLengthItemsAgreeWithPython) {
    std::string data = S_run_generator_args("repeats");
    if (data.empty()) GTEST_SKIP() << "python3 not available";
    EXPECT_GT(S_check_against_python(data), 0u);
}

TEST(RegexDifferential, LiteralAlternationsThatGoOnDifferentlyAgreeWithPython) {
    std::string data = S_run_generator_args("alternations");
    if (data.empty()) GTEST_SKIP() << "python3 not available";
    EXPECT_GT(S_check_against_python(data), 0u);
}

// A line holds flags, hex pattern, hex subject and expected result, parted by three tabs that must
// all be there. With tabs between its fields, "i 61 41 0,1" becomes FOLD, "a", "A" and "0,1". A
// last line without a newline is still read.
static std::vector<diff_case> S_parse(const std::string& data) {
    std::vector<diff_case> out;
    size_t pos = 0;
    while (pos < data.size()) {
        size_t nl = data.find('\n', pos);
        if (nl == std::string::npos) nl = data.size();
        std::string line = data.substr(pos, nl - pos);
        pos = nl + 1;
        if (line.empty()) continue;
        size_t t1 = line.find('\t'), t2 = line.find('\t', t1 + 1), t3 = line.find('\t', t2 + 1);
        std::string fl = line.substr(0, t1);
        U32 flags = 0;
        if (fl.find('i') != std::string::npos) flags |= RXf_PMf_FOLD;
        if (fl.find('s') != std::string::npos) flags |= RXf_PMf_SINGLELINE;
        if (fl.find('m') != std::string::npos) flags |= RXf_PMf_MULTILINE;
        out.push_back({flags, S_unhex(line.substr(t1 + 1, t2 - t1 - 1)), S_unhex(line.substr(t2 + 1, t3 - t2 - 1)),
                       line.substr(t3 + 1)});
    }
    return out;
}

// Groups are listed from 0 upwards, so a match at 0 to 2 whose group 1 spans 0 to 1 gives
// "0,2;0,1".
static std::string S_result(REGEXP* rx, const std::string& subj) {
    std::vector<std::pair<int, int>> sp;
    if (!match(rx, subj, &sp)) return "-";
    std::string got;
    for (size_t i = 0; i < sp.size(); i++) {
        if (i) got += ";";
        got += std::to_string(sp[i].first) + "," + std::to_string(sp[i].second);
    }
    return got;
}

TEST(RegexDifferential, StartPositionShortcutsNeverChangeResults) {
    /* The literal prefilter, start bytes and byte pairs only skip positions
     * where no match can start: trying every position gives the same
     * results. Subjects are lengthened so that the shortcuts have room. */
    std::string data = S_run_generator(777, 1500);
    if (data.empty()) GTEST_SKIP() << "python3 not available";
    size_t failures = 0;
    std::string report;
    for (const diff_case& c : S_parse(data)) {
        REGEXP* rx = compile(c.pat, c.flags);
        if (!rx) continue;
        // The subject "ab" becomes "ab xx ababab", which puts more candidate starts behind the
        // first one.
        std::string subj = c.subj + " xx " + c.subj + "ab" + c.subj;
        std::string fast = S_result(rx, subj);
        // The switch is not tied to rx, so it must be on again before the next case, or that
        // case's fast run would be a plain one too. Both runs share one compiled program, which
        // leaves the start search as the only difference.
        Vesk_reg_set_start_optimised(false);
        std::string plain = S_result(rx, subj);
        Vesk_reg_set_start_optimised(true);
        if (fast != plain && ++failures <= 20) report += "/" + c.pat + "/: " + fast + " vs " + plain + "\n";
        Vesk_pregfree(rx);
    }
    EXPECT_EQ(failures, 0u) << report;
}
