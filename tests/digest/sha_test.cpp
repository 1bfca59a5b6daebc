// The SHA engine: the FIPS 180 vectors of every size, messages of any
// bit length, HMAC against RFC 2202 and RFC 4231, and the saved-state
// text. The bit-length digests come from an independent implementation
// of the standard's padding over the message bits.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../../ext/Digest-SHA/sha_engine.cpp"

namespace {

// Closes the state when the scope ends. In hex_of the text is copied into the returned string
// before that happens, so the result does not depend on the closed state.
struct state_closer {
    sha_state* s;
    ~state_closer() { shaclose(s); }
};

// Hashes all of m, or with bit_pieces just as many leading bits as the pieces add up to: {5}
// hashes the first 5 bits. The sum must not exceed the bits of m, because the bit string is
// indexed without a check.
std::string hex_of(int alg, const std::string& m, const std::vector<UV>& bit_pieces = {})
{
    sha_state* const s = shaopen(alg);
    state_closer guard{s};
    if (bit_pieces.empty()) {
        shawrite((const unsigned char*)m.data(), (UV)m.size() * 8, s);
    } else {
        // Each piece is written from the bit where the last one ended.
        std::string bits;
        // The bits are spelled out from the top of each byte down, the order in which the standard
        // numbers them.
        for (unsigned char c : m)
            for (int b = 7; b >= 0; b--)
                bits += (c >> b & 1) ? '1' : '0';
        UV at = 0;
        for (UV n : bit_pieces) {
            // The size is rounded up to whole bytes: 13 bits take 2 bytes, and the 3 unused low
            // bits stay zero. Each piece starts at the top bit of its first byte, wherever it
            // began in the message.
            std::string piece((n + 7) / 8, '\0');
            for (UV i = 0; i < n; i++)
                if (bits[at + i] == '1')
                    piece[i / 8] |= (char)(0x80 >> (i % 8));
            shawrite((const unsigned char*)piece.data(), n, s);
            at += n;
        }
    }
    shafinish(s);
    return shahex(s);
}

// The bytes follow a fixed formula, starting 11, 48, 85. The digests expected for bit lengths were
// computed over these bytes, so changing the formula makes them all wrong.
std::string test_data(size_t n)
{
    std::string d;
    for (size_t i = 0; i < n; i++)
        d += (char)((i * 37 + 11) % 256);
    return d;
}

// 56 bytes, or 448 bits: one bit too many for the closing 1 bit and the 64-bit length to fit into
// the same 512-bit block, so the padding needs a second block. M896 does the same for the 1024-bit
// blocks of SHA-384 and SHA-512.
const std::string M448 = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
const std::string M896 =
    "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu";

TEST(Sha, Fips180Vectors)
{
    struct row { int alg; const std::string* msg; const char* want; };
    const std::string abc = "abc", empty;
    const row rows[] = {
        {1, &abc, "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {1, &empty, "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {1, &M448, "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
        {224, &abc, "23097d223405d8228642a477bda255b32aadbce4bda0b3f7e36c9da7"},
        {224, &M448, "75388b16512776cc5dba5da1fd890150b0c6455cb4f58b1952522525"},
        {256, &abc, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {256, &empty, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {256, &M448, "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {384, &abc, "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7"},
        {384, &M896, "09330c33f71147e83d192fc782cd1b4753111b173b3b05d22fa08086e3b0f712fcc7c71a557e2db966c3e9fa91746039"},
        {512, &abc, "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
        {512, &empty, "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce47d0d13c5d85f2b0ff8318d2877eec2f63b931bd47417a81a538327af927da3e"},
        {512, &M896, "8e959b75dae313da8cf4f72814fc143f8f7779c6eb9f7fa17299aeadb6889018501d289e4900f7e4331b99dec4b5433ac7d329eeb6dd26545e96e55b874be909"},
    };
    for (const row& r : rows)
        EXPECT_EQ(hex_of(r.alg, *r.msg), r.want) << r.alg << " " << *r.msg;
    // A message of many blocks that ends on a whole byte, written in a single call.
    const std::string million(1000000, 'a');
    EXPECT_EQ(hex_of(1, million), "34aa973cd4c4daa4f61eeb2bdbad27316534016f");
    EXPECT_EQ(hex_of(256, million), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
    EXPECT_EQ(hex_of(512, million), "e718483d0ce769644e2e42c7bc15b4638e1f98b13b2044285632a803afa973ebde0ff244877ea60a4cb0432ce577c31beb009c5c2c49aa2e4eadb217ad8cc09b");
}

TEST(Sha, MessagesOfAnyBitLength)
{
    const std::string data = test_data(700);
    struct row { int alg; UV bits; const char* want; };
    // The lengths sit at the edges of the padding. 447 + 1 + 64 is 512, so 447 bits still close in
    // one block and 448 do not. With 1024-bit blocks and a 128-bit length the edge is 895, since
    // 895 + 1 + 128 is 1024.
    const row rows[] = {
        {1, 5, "102feb957cec1703035e172d4bf4b5cec8ffbe30"},
        {1, 447, "9375a3f4a9e8174bd59d30b3e5dfd5e1275718fc"},
        {1, 448, "ddc12942656468475970fa4fa49161f52ed138e4"},
        {1, 5005, "b6140f57028e50ffd3039688f7c1eb7984f93a57"},
        {224, 447, "db41803b48dacb2deb05c66a7417da3f1e893e4ab6d61118f4cd863e"},
        {256, 5, "18a911498e1f684d15c187d035e0ab18e46f373cbe25469ddb808a33cef2c00b"},
        {256, 447, "debb15d7c8a946e6ab159390ebec6b1a166ebd214c0516fcb13506d66ec7adad"},
        {256, 448, "31454ff48ef36af2f08fd511bdc37d9d5855ac23e992e5ff5445cb6b7674a674"},
        {256, 511, "41c9cd8823c1fe7dda3fb8ea9430552b77a7161cd8bb9d8a6d5890af3edeac41"},
        {256, 1001, "883c1a34ff1155be9021ae5727d96ec3adcaac6c01968a5c43e7a9858d80f1ea"},
        {256, 5005, "b2c102b3c0157ce33ba80f4ce7ce8def6c5f5de4353f27543fdb375041437341"},
        {384, 895, "8ce7363a4b091c607b1a5821a55a73223d234d39a5d1a7b98dee04aa87e2cd27d153109c9ce33342c4e82e0d5bbc9a67"},
        {512, 5, "76e91eeaf70db5d7f1abc7832eef568421908d50fe2cbb9ec2e7f2ce381f2fa9c2c3072489ce7e68595b943a07e2dfc502ab1a0c523b4c3db20921e47f1ad6d2"},
        {512, 895, "f68fe1f169575909d7edecdafbb1400faa27a394fe06d59552e5137318955dad340a209c2f863c7ccc050a158b8b68ab507d66f50edd09f18a4d5b77c08ad307"},
        {512, 896, "dfb715ca3478a894302ace39c42d1d6646e1044f2247a6274d8b42d155d2fdbe7017195e85cfba96bedc51f84c44638978a540039ff09c64cef6c0c5ccc8f7b6"},
        {512, 1023, "9765594ebfec45973d0cf8413da8551a84c6db3630814d7e2d8f4b0e924984d8449fa4e91165b83bd5d2e969c48f6beb03cfa473f878142c386a7c58385c25e1"},
        {512, 5005, "4b82f5fb43138a6a211ef1a84f07eac68a4b699bf3d74ac0804adab3730bd5646b2f33c79786d55a3a816872d079f5a0ab9de5dd87feb0a2bc326fbc0eb39ea6"},
    };
    for (const row& r : rows) {
        EXPECT_EQ(hex_of(r.alg, data, {r.bits}), r.want) << r.alg << "/" << r.bits;
        // The same bits in pieces that start and end inside bytes.
        if (r.bits > 5) {
            // The guard keeps the second piece from being empty: a row of 5 bits would leave 5 -
            // 5.
            EXPECT_EQ(hex_of(r.alg, data, {5, r.bits - 5}), r.want) << r.alg << "/5+";
        }
        if (r.bits > 400) {
            // The first three pieces take 80 bits. The length is unsigned, so the guard also keeps
            // the subtraction from wrapping. The first piece ends inside a byte, the second
            // returns to a byte boundary at bit 16, and 447 bits leave 367 for the last.
            EXPECT_EQ(hex_of(r.alg, data, {3, 13, 64, r.bits - 80}), r.want) << r.alg << "/3+13+64+";
        }
    }
    EXPECT_EQ(hex_of(256, "a", {3, 5}), hex_of(256, "a"));
    EXPECT_EQ(hex_of(256, "a", {1, 1, 1, 1, 1, 1, 1, 1}), hex_of(256, "a"));
    const std::string big = test_data(5000);
    // 7 + 39993 is 40000, the 5000 bytes of the data. Nearly all of it is written from a position
    // inside a byte.
    EXPECT_EQ(hex_of(1, big, {7, 39993}), hex_of(1, big));
    EXPECT_EQ(hex_of(384, big, {1, 39999}), hex_of(384, big));
}

TEST(Sha, InstructionsAndPortableRoundsAgree)
{
    // The processor has to be asked first, because running an instruction it lacks would end the
    // whole test program.
    if (!S_have_sha_instructions())
        GTEST_SKIP() << "no SHA instructions";
    const std::string data = test_data(64 * 50);
    for (int alg : {1, 256}) {
        sha_state* const a = shaopen(alg);
        sha_state* const b = shaopen(alg);
        // The block function is exchanged before anything is written, so every block of a goes
        // through the portable rounds and every block of b through the instructions, whichever
        // shaopen picked.
        a->transform = alg == 1 ? S_sha1 : S_sha256;
        b->transform = alg == 1 ? S_sha1_shani : S_sha256_shani;
        shawrite((const unsigned char*)data.data(), (UV)data.size() * 8, a);
        shawrite((const unsigned char*)data.data(), (UV)data.size() * 8, b);
        shafinish(a);
        shafinish(b);
        EXPECT_STREQ(shahex(a), shahex(b)) << alg;
        shaclose(a);
        shaclose(b);
    }
}

TEST(Sha, StatesOpenRewindCopy)
{
    for (int bad : {0, 2, 160, 257})
        EXPECT_EQ(shaopen(bad), nullptr) << bad;
    sha_state* const s = shaopen(256);
    // Lengths are in bits: 32 for these four bytes. The rewind has to drop them, or the digest of
    // "abc" below would not come out.
    shawrite((const unsigned char*)"junk", 32, s);
    sharewind(s);
    shawrite((const unsigned char*)"abc", 24, s);
    // The copy is taken in the middle of a block. What is written to it afterwards must not reach
    // s, which still gives the digest of "abc" alone.
    sha_state* const copy = shadup(s);
    shawrite((const unsigned char*)"def", 24, copy);
    shafinish(s);
    shafinish(copy);
    EXPECT_STREQ(shahex(s), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(std::string(shahex(copy)), hex_of(256, "abcdef"));
    shaclose(s);
    shaclose(copy);
    EXPECT_EQ(shaclose(nullptr), 0);

    // Each character carries 6 bits and no '=' is added, so the length is the digest's bits
    // divided by 6, rounded up: 160 bits give 27 and 256 give 43.
    const size_t b64_len[][2] = {{1, 27}, {224, 38}, {256, 43}, {384, 64}, {512, 86}};
    for (auto& r : b64_len) {
        sha_state* const t = shaopen((int)r[0]);
        shafinish(t);
        const std::string b64 = shabase64(t);
        EXPECT_EQ(b64.size(), r[1]);
        EXPECT_EQ(b64.find('='), std::string::npos);
        EXPECT_EQ(strlen(shahex(t)), (size_t)shadsize(t) * 2);
        shaclose(t);
    }
}

// The key length is in bytes but the message length in bits. The text is copied into a string
// before the state that it came from is closed.
std::string hmac_hex(int alg, const std::string& key, const std::string& msg)
{
    hmac_state* const h = hmacopen(alg, (const unsigned char*)key.data(), key.size());
    hmacwrite((const unsigned char*)msg.data(), (UV)msg.size() * 8, h);
    hmacfinish(h);
    const std::string out = hmachex(h);
    hmacclose(h);
    return out;
}

TEST(Hmac, Rfc2202AndRfc4231)
{
    // 80 bytes exceed the 64-byte block of SHA-1, and 131 exceed the 128-byte block of SHA-384 and
    // SHA-512 too, so these keys are hashed before use.
    const std::string k20(20, '\x0b'), k80(80, '\xaa'), k131(131, '\xaa');
    const std::string big_key_msg = "Test Using Larger Than Block-Size Key - Hash Key First";
    const std::string big_both = "This is a test using a larger than block-size key and a larger than block-size data. The key needs to be hashed before being used by the HMAC algorithm.";
    EXPECT_EQ(hmac_hex(1, k20, "Hi There"), "b617318655057264e28bc0b6fb378c8ef146be00");
    EXPECT_EQ(hmac_hex(1, "Jefe", "what do ya want for nothing?"), "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79");
    EXPECT_EQ(hmac_hex(1, k80, big_key_msg), "aa4ae5e15272d00e95705637ce8a3b55ed402112");
    EXPECT_EQ(hmac_hex(224, k20, "Hi There"), "896fb1128abbdf196832107cd49df33f47b4b1169912ba4f53684b22");
    EXPECT_EQ(hmac_hex(256, k20, "Hi There"), "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
    EXPECT_EQ(hmac_hex(256, "Jefe", "what do ya want for nothing?"), "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
    EXPECT_EQ(hmac_hex(256, k131, big_key_msg), "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
    EXPECT_EQ(hmac_hex(256, k131, big_both), "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2");
    EXPECT_EQ(hmac_hex(384, k131, big_key_msg), "4ece084485813e9088d2c63a041bc5b44f9ef1012a2b588f3cd11f05033ac4c60c2ef6ab4030fe8296248df163f44952");
    EXPECT_EQ(hmac_hex(512, "Jefe", "what do ya want for nothing?"), "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea2505549758bf75c05a994a6d034f65f8f0e6fdcaeab1a34d4a6b4b636e070a38bce737");
    EXPECT_EQ(hmac_hex(512, k131, big_both), "e37b6a775dc87dbaa4dfa9f96e5e3ffddebd71f8867289865df5a32d20cdc944b6022cac3c4982b10d5eeb55c3e4de15134676fb6de0446065c97440fa8c6a58");
    // A key longer than the block is replaced by its digest; one of exactly
    // a block is used as it is.
    const std::string k65(65, 'k');
    sha_state* const s = shaopen(256);
    shawrite((const unsigned char*)k65.data(), 65 * 8, s);
    shafinish(s);
    // The length is given because a digest may contain zero bytes, which would cut a plain C
    // string short.
    const std::string k65_digest((const char*)shadigest(s), 32);
    shaclose(s);
    EXPECT_EQ(hmac_hex(256, k65, "m"), hmac_hex(256, k65_digest, "m"));
    // The 63-byte key is filled up with a zero byte, so the two blocks differ in their last byte.
    // Were the 64th byte of a full-size key lost, the results would be equal.
    EXPECT_NE(hmac_hex(256, std::string(64, 'k'), "m"), hmac_hex(256, std::string(63, 'k'), "m"));
    EXPECT_EQ(hmacopen(2, nullptr, 0), nullptr);
}

// Receives the dump and appends to what is there, so the text may arrive in any number of parts.
// It relies on len and not on a closing zero byte.
void put_string(void* ctx, const char* text, size_t len)
{
    ((std::string*)ctx)->append(text, len);
}

struct text_source { std::string text; size_t at = 0; };

// The cast keeps a byte of 0xff apart from the -1 that marks the end of the text.
int get_string(void* ctx)
{
    auto* src = (text_source*)ctx;
    return src->at < src->text.size() ? (unsigned char)src->text[src->at++] : -1;
}

// Reads a state from text, one character at a time. It gives null when the text is refused;
// otherwise the caller has to close the state. The source is a local, so it serves only during the
// call.
sha_state* load(const std::string& text)
{
    text_source src{text};
    return sha_load_text(get_string, &src);
}

// Dumping leaves the state usable: the tests go on writing to it afterwards.
std::string dump(sha_state* s)
{
    std::string out;
    sha_dump_text(s, put_string, &out);
    return out;
}

TEST(ShaState, DumpLoadContinues)
{
    const std::string data = test_data(300);
    for (int alg : {1, 224, 256, 384, 512}) {
        sha_state* const s = shaopen(alg);
        // 1234 bits are 154 bytes and 2 bits, so the state is saved in the middle of a byte.
        shawrite((const unsigned char*)data.data(), 1234, s);
        const std::string text = dump(s);
        sha_state* const back = load(text);
        ASSERT_NE(back, nullptr) << text;
        // Dumping the loaded state again compares every field that the text holds, before any
        // further input could hide a difference.
        EXPECT_EQ(dump(back), text);
        // Both states receive the same further bits. No fixed digest is expected; equality shows
        // that the loaded state kept its part-filled byte and its counts.
        shawrite((const unsigned char*)data.data() + 154, 8 * 146 + 6, s);
        shawrite((const unsigned char*)data.data() + 154, 8 * 146 + 6, back);
        shafinish(s);
        shafinish(back);
        EXPECT_EQ(std::string(shahex(back)), shahex(s)) << alg;
        shaclose(s);
        shaclose(back);
    }
}

TEST(ShaState, FreshSha1Text)
{
    sha_state* const s = shaopen(1);
    std::string block;
    for (int i = 0; i < 64; i++)
        block += ":00";
    // The layout is the same for SHA-1 as for the 256-bit sizes: eight H words, of which SHA-1
    // uses five and leaves three at zero, then the 64 bytes of the block and the counters.
    EXPECT_EQ(dump(s), "alg:1\nH:67452301:efcdab89:98badcfe:10325476:c3d2e1f0:00000000:00000000:00000000\n"
                       "block" + block + "\nblockcnt:0\nlenhh:0\nlenhl:0\nlenlh:0\nlenll:0\n");
    shaclose(s);
}

TEST(ShaState, ReaderIsLenientButChecks)
{
    sha_state* const s = shaopen(256);
    shawrite((const unsigned char*)"abc", 24, s);
    const std::string text = dump(s);
    shaclose(s);
    // Works on a copy of the text. The string searched for has to occur, since replace throws when
    // it is given the position of a failed find.
    auto replaced = [&](const std::string& from, const std::string& to) {
        std::string t = text;
        t.replace(t.find(from), from.size(), to);
        return t;
    };
    const std::string accepted[] = {
        "# a comment\n\n   \n" + replaced("H:", "\n# between\nH:"),
        replaced("alg:256", "alg 256"),
        replaced("alg:256", "alg::256"),
        text.substr(0, text.size() - 1),    // no newline after the last value
    };
    for (const std::string& t : accepted) {
        sha_state* const back = load(t);
        ASSERT_NE(back, nullptr) << t;
        // Being accepted is not enough: the digest of "abc" shows that the values around the
        // altered line were read properly as well.
        shafinish(back);
        EXPECT_STREQ(shahex(back), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
        shaclose(back);
    }
    // A count of 512 would mean a full block for SHA-256, which a saved state cannot be holding.
    // The others have a misspelt, unknown or missing algorithm, lack the last counter, or are
    // empty.
    const std::string refused[] = {
        replaced("blockcnt:24", "blockcnt:512"),
        replaced("alg:256", "ALG:256"),
        replaced("alg:256", "alg:2"),
        replaced("alg:256", "alg:"),
        text.substr(0, text.find("lenll")),
        "",
    };
    for (const std::string& t : refused)
        EXPECT_EQ(load(t), nullptr) << t;

    // Fewer H values leave the others at the initial value.
    sha_state* const fresh = shaopen(256);
    const std::string fresh_text = dump(fresh);
    std::string three = fresh_text;
    // Swaps the whole H line, up to the newline before the block, for one with three values.
    three.replace(three.find("H:"), three.find("\nblock") - three.find("H:"), "H:1:2:3");
    sha_state* const partial = load(three);
    ASSERT_NE(partial, nullptr);
    EXPECT_EQ(partial->H.h32[0], 1u);
    EXPECT_EQ(partial->H.h32[2], 3u);
    // The fourth word was not in the text, so it must equal the one in a newly opened state, not
    // zero.
    EXPECT_EQ(partial->H.h32[3], fresh->H.h32[3]);
    shaclose(partial);
    shaclose(fresh);
}

} // namespace
