/* The dotted IPv4 address parser of Socket::inet_aton: the forms it
 * accepts and refuses, and agreement with the C library's inet_aton on
 * every text where the two are meant to agree. */
#include "../../ext/Socket/inet_aton.cpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <random>
#include <string>

namespace {

/* The parsed address as dotted text, or "refused". */
std::string parse(const char* text) {
    struct in_addr a;
    if (!my_inet_aton(text, &a))
        return "refused";
    char buf[INET_ADDRSTRLEN];
    return inet_ntop(AF_INET, &a, buf, sizeof buf);
}

TEST(InetAton, AcceptedForms) {
    const struct { const char* text; const char* address; } cases[] = {
        {"127.0.0.1", "127.0.0.1"},
        {"127.1", "127.0.0.1"},              // a.b: b fills 24 bits
        {"10.1.65535", "10.1.255.255"},      // a.b.c: c fills 16 bits
        {"0x7f.1", "127.0.0.1"},             // hexadecimal part
        {"0X7F.0xFF.0Xa.0xB", "127.255.10.11"},
        {"010.0.0.1", "8.0.0.1"},            // octal part
        {"09.0.0.1", "9.0.0.1"},             // 9 taken as an octal digit
        {"018", "0.0.0.16"},                 // 8 too: 1 * 8 + 8
        {"2130706433", "127.0.0.1"},         // one part: all 32 bits
        {"4294967295", "255.255.255.255"},
        {"1.2.3.4 x", "1.2.3.4"},            // white space ends the address
        {"1.2.3.4\tand more", "1.2.3.4"},
        {"1.2.3.4\n", "1.2.3.4"},
        {"1.2.3.4\r", "1.2.3.4"},
        {"1.2.3.4\f", "1.2.3.4"},
        {"1..2", "1.0.0.2"},                 // an empty part is 0
        {" 1.2.3.4", "0.0.0.0"},             // so is one ended by white space
        {"0x", "0.0.0.0"},
        {"4294967296", "0.0.0.0"},           // numbers wrap at 32 bits
        {"4294967296.1", "0.0.0.1"},         // even before a dot
    };
    for (const auto& c : cases)
        EXPECT_EQ(parse(c.text), c.address) << c.text;
}

TEST(InetAton, RefusedForms) {
    for (const char* text : {"", "256.1.1.1", "1.2.3.4.5", "1.2.3.256", "1.2.70000",
                             "1.16777216", "1.2.3.4x", "1.2.3.4\v", "0x1g",
                             "1.2.3.-4", "+1", "localhost", "1.2.3.4\xff"})
        EXPECT_EQ(parse(text), "refused") << '"' << text << '"';
    struct in_addr a;
    EXPECT_FALSE(my_inet_aton(nullptr, &a));
}

/* Whether the C library's parser is meant to give the same answer: it
 * differs on empty parts, 8 and 9 in octal, "0x" without digits, numbers
 * beyond 32 bits and a vertical tab after the address, none of which the
 * generated texts below are allowed to hold. */
bool comparable(const std::string& text) {
    if (text.find('\v') != std::string::npos)
        return false;
    const std::string address = text.substr(0, text.find_first_of(" \t\n\r\f"));
    size_t start = 0;
    for (;;) {
        const size_t dot = address.find('.', start);
        const std::string part = address.substr(start, dot == std::string::npos
                                                         ? std::string::npos : dot - start);
        if (part.empty())
            return false;
        unsigned base = 10;
        size_t i = 0;
        if (part[0] == '0') {
            base = 8;
            if (part.size() > 1 && (part[1] == 'x' || part[1] == 'X')) {
                base = 16;
                i = 2;
                if (i == part.size() || !isxdigit((unsigned char)part[i]))
                    return false;
            }
        }
        unsigned long long value = 0;
        for (; i < part.size(); i++) {
            const char c = part[i];
            int d;
            if (isdigit((unsigned char)c))
                d = c - '0';
            else if (base == 16 && isxdigit((unsigned char)c))
                d = tolower(c) - 'a' + 10;
            else
                break;
            if (base == 8 && d >= 8)
                return false;
            value = value * base + d;
            if (value > 0xFFFFFFFFull)
                return false;
        }
        if (dot == std::string::npos)
            return true;
        start = dot + 1;
    }
}

void expect_same_as_libc(const std::string& text, int* compared) {
    if (!comparable(text))
        return;
    struct in_addr mine, theirs;
    const bool ok = my_inet_aton(text.c_str(), &mine);
    const bool libc_ok = inet_aton(text.c_str(), &theirs) != 0;
    ASSERT_EQ(ok, libc_ok) << '"' << text << '"';
    if (ok) {
        ASSERT_EQ(mine.s_addr, theirs.s_addr) << '"' << text << '"';
    }
    ++*compared;
}

TEST(InetAton, AgreesWithTheCLibrary) {
    std::mt19937 rng(20240517);
    auto pick = [&](int n) { return (int)(rng() % (unsigned)n); };
    int compared = 0;
    // Texts made of address-like characters, most of them malformed.
    const std::string alphabet = "0123456789abcdefxX.. \tz";
    for (int n = 0; n < 200000; n++) {
        std::string text;
        for (int len = 1 + pick(14); len > 0; len--)
            text += alphabet[pick((int)alphabet.size())];
        expect_same_as_libc(text, &compared);
    }
    // Well-formed addresses of 1 to 4 parts in every base, some with a
    // part too large for its place, some with text after white space.
    for (int n = 0; n < 50000; n++) {
        std::string text;
        const int parts = 1 + pick(4);
        for (int p = 0; p < parts; p++) {
            const unsigned long long limit = p < parts - 1 ? 300 : 0x1FFFFFFFFull >> (8 * p);
            const unsigned long long v = rng() % (limit + 1);
            char buf[32];
            switch (pick(3)) {
            case 0: snprintf(buf, sizeof buf, "%llu", v); break;
            case 1: snprintf(buf, sizeof buf, "0%llo", v); break;
            default: snprintf(buf, sizeof buf, pick(2) ? "0x%llx" : "0X%llX", v); break;
            }
            if (p)
                text += '.';
            text += buf;
        }
        if (pick(4) == 0)
            text += pick(2) ? " trailing" : "x";
        expect_same_as_libc(text, &compared);
    }
    EXPECT_GT(compared, 50000);
}

}  // namespace
