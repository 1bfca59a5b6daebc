// POSIX::strtod gives exactly the double and the unparsed length that the
// C library's strtod gives, on a table of decimal, hexadecimal, special
// and malformed texts.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "oracle.h"

namespace {

const std::vector<std::string> S_texts = {
    "0", "-0", "1.5", "-2.25e-3", "0.1", "1e23", "2.2250738585072014e-308",
    "2.2250738585072011e-308", "4.9e-324", "2.4703282292062327e-324", "1.7976931348623157e308",
    "1.7976931348623159e308", "1e309", "-1e-400", "inf", "-Infinity", "nan", "0x1p-3",
    "0X1.8P+1", "  12abc", "\t-7.5e+2xyz", ".5", "5.", "1e", "1e+", "e5", "", "abc", "00012",
    "123456789012345678901234567890", "3.14159265358979323846264338327950288",
    "9007199254740993", "1.00000000000000011102230246251565404236316680908203125",
    "0.000000000000000000000000000000000000000001", "+.e1", "1_000", "1,5",
};

// The bits of the double and the unparsed length, as both sides print them.
std::string S_glibc(const std::string& text) {
    char* end = nullptr;
    const double d = strtod(text.c_str(), &end);
    unsigned char bytes[sizeof d];
    memcpy(bytes, &d, sizeof d);
    std::string hex;
    char buf[4];
    for (unsigned char b : bytes) {
        snprintf(buf, sizeof buf, "%02x", b);
        hex += buf;
    }
    return hex + " " + std::to_string(text.size() - (size_t)(end - text.c_str()));
}

TEST(Strtod, AgreesWithTheCLibraryBitForBit) {
    oracle::InputFile in(S_texts);
    const auto got = oracle::vesk(
        "use POSIX (); while (my $t = <STDIN>) { chomp $t; my ($d, $rest) = POSIX::strtod($t);"
        " print unpack('H*', pack('d', $d)), \" $rest\\n\" }",
        in);
    ASSERT_EQ(got.size(), S_texts.size());
    for (size_t i = 0; i < S_texts.size(); i++)
        EXPECT_EQ(got[i], S_glibc(S_texts[i])) << "text \"" << S_texts[i] << "\"";
}

}  // namespace
