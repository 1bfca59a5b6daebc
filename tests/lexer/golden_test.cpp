// Golden token streams: every tests/lexer/golden/<name>.vk is dumped with
// the lexdump tool and compared with <name>.tok beside it. A first line
// "#lexdump: <switches>" passes switches to the tool.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <dirent.h>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Compares a fresh token dump of each golden source with the text recorded beside it. The
// directory is scanned for names, each name is run through the tool in a shell, and its standard
// output and error together must equal the recorded file byte for byte. An empty directory fails
// the test, while a tool that cannot be opened skips it.
const std::string kGoldenDir = std::string(VESK_TEST_DATA) + "/golden";
const std::string kLexdump = std::string(VESK_BUILD_DIR) + "/tools/lexdump/lexdump";

// A file that cannot be opened gives an empty string, so an absent .tok file shows up as a
// mismatch against the dump.
std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::vector<std::string> golden_sources() {
    std::vector<std::string> out;
    if (DIR* d = opendir(kGoldenDir.c_str())) {
        while (dirent* e = readdir(d)) {
            const std::string n = e->d_name;
            if (n.size() > 3 && n.compare(n.size() - 3, 3, ".vk") == 0)
                out.push_back(n.substr(0, n.size() - 3));
        }
        closedir(d);
    }
    // readdir promises no order; sorting keeps failures in the same order from run to run.
    std::sort(out.begin(), out.end());
    return out;
}

// Runs in the golden directory so that messages name the file alone.
std::string run_lexdump(const std::string& name) {
    std::string args;
    const std::string src = kGoldenDir + "/" + name + ".vk";
    const std::string text = slurp(src);
    // The prefix "#lexdump:" is 9 characters long, and the switches run from there to the newline:
    // "#lexdump: -x" gives " -x".
    if (text.rfind("#lexdump:", 0) == 0)
        args = text.substr(9, text.find('\n') - 9);
    // The switches are left unquoted so that the shell splits them into words, while the directory
    // and file name are quoted.
    const std::string cmd = "cd '" + kGoldenDir + "' && " + kLexdump + " " + args + " '" + name +
                            ".vk' 2>&1";
    std::string out;
    if (FILE* f = popen(cmd.c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0)
            out.append(buf, n);
        pclose(f);
    }
    return out;
}

TEST(Golden, TokenStreamsMatchTheirGoldenFiles) {
    const std::vector<std::string> names = golden_sources();
    ASSERT_FALSE(names.empty()) << kGoldenDir;
    std::ifstream probe(kLexdump);
    if (!probe)
        GTEST_SKIP() << "lexdump is not built: " << kLexdump;
    for (const std::string& n : names) {
        const std::string got = run_lexdump(n);
        EXPECT_EQ(got, slurp(kGoldenDir + "/" + n + ".tok")) << n;
    }
}

}  // namespace
