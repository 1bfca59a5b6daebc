// The MD5 engine: the RFC 1321 suite, and any split of the input into
// updates gives the digest of the whole.
#include <gtest/gtest.h>

#include <string>

#include "../../ext/Digest-MD5/md5_engine.cpp"

namespace {

std::string hex(const unsigned char* d, size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; i++) {
        s += digits[d[i] >> 4];
        s += digits[d[i] & 15];
    }
    return s;
}

// Feeds m in pieces of the given size, the last one cut to what is left; 0 stands for the whole
// message at once. The step must not be zero or the loop would not advance, so an empty message
// gets a step of 1 and no update at all.
std::string md5_hex(const std::string& m, size_t piece = 0)
{
    md5_ctx ctx;
    MD5Init(&ctx);
    if (piece == 0)
        piece = m.size() ? m.size() : 1;
    for (size_t at = 0; at < m.size(); at += piece)
        MD5Update(&ctx, (const unsigned char*)m.data() + at, std::min(piece, m.size() - at));
    unsigned char d[MD5_DIGEST_BYTES];
    MD5Final(d, &ctx);
    return hex(d, sizeof d);
}

TEST(Md5, Rfc1321Suite)
{
    const char* cases[][2] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (auto& c : cases)
        EXPECT_EQ(md5_hex(c[0]), c[1]) << c[0];
}

TEST(Md5, SplitsDoNotMatter)
{
    std::string m;
    // The bytes repeat only every 251, which is no multiple of the block size, so neighbouring
    // blocks differ and a mixed-up block would show.
    for (int i = 0; i < 1000; i++)
        m += (char)(i * 131 % 251);
    const std::string whole = md5_hex(m);
    // The sizes lie around the 64-byte block: pieces leave a block part-filled, fill it exactly or
    // run over into the next.
    for (size_t piece : {1, 3, 55, 63, 64, 65, 127, 500})
        EXPECT_EQ(md5_hex(m, piece), whole) << piece;
    EXPECT_EQ(md5_hex(std::string(1000000, 'a'), 4096), "7707d6ae4e027c70eea2a935c2296f21");
}

} // namespace
