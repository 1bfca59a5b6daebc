// Running the reference programs of the differential tests: Python's
// datetime (calendar_oracle.py) and the vesk under test, each reading its
// cases from a file and writing one answer line per case.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>
#include <unistd.h>

namespace oracle {

// A file holding the lines, removed when the value goes.
struct InputFile {
    std::string path;
    explicit InputFile(const std::vector<std::string>& lines) {
        char name[] = "/tmp/vesk_oracle_XXXXXX";
        const int fd = mkstemp(name);
        path = name;
        std::string text;
        for (const auto& l : lines)
            text += l + "\n";
        (void)!write(fd, text.data(), text.size());
        close(fd);
    }
    ~InputFile() { unlink(path.c_str()); }
};

// The output lines of a shell command.
inline std::vector<std::string> run_lines(const std::string& command) {
    std::vector<std::string> lines;
    FILE* p = popen(command.c_str(), "r");
    if (!p)
        return lines;
    std::string cur;
    int c;
    while ((c = fgetc(p)) != EOF) {
        if (c == '\n') {
            lines.push_back(cur);
            cur.clear();
        } else {
            cur += (char)c;
        }
    }
    pclose(p);
    return lines;
}

inline std::string quote(const std::string& s) {
    std::string q = "'";
    for (char c : s)
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// calendar_oracle.py over the cases, with an optional strftime format.
inline std::vector<std::string> python_calendar(const InputFile& in, const std::string& fmt = "") {
    std::string cmd = "python3 " + quote(std::string(VESK_TEST_DATA) + "/calendar_oracle.py");
    if (!fmt.empty())
        cmd += " " + quote(fmt);
    return run_lines(cmd + " < " + quote(in.path));
}

// The vesk under test running `script` (which reads the cases on standard
// input), in the C locale and UTC.
inline std::vector<std::string> vesk(const std::string& script, const InputFile& in) {
    return run_lines("LC_ALL=C TZ=UTC " + quote(VESK_BINARY) + " -e " + quote(script) + " < " +
                     quote(in.path));
}

// Each answer against the formatted text of Python's line for the same case
// (the part after the tab); `labels` names the cases in failures.
inline void expect_formatted(const std::vector<std::string>& got,
                             const std::vector<std::string>& python,
                             const std::vector<std::string>& labels) {
    ASSERT_EQ(python.size(), labels.size()) << "python3 did not answer every case";
    ASSERT_EQ(got.size(), labels.size()) << "vesk did not answer every case";
    for (size_t i = 0; i < labels.size(); i++)
        EXPECT_EQ(got[i], python[i].substr(python[i].find('\t') + 1)) << "case " << labels[i];
}

}  // namespace oracle
