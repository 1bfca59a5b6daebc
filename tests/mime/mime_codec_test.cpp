// The Base64 and quoted-printable codecs, on the RFC 4648 vectors and the
// line-length rules of RFC 2045.
#include <gtest/gtest.h>

#include <string>

#include "../../ext/MIME-Base64/mime_codec.cpp"

namespace {

// The buffer gets exactly the predicted size and is returned uncut, so a prediction that is too
// long shows up as trailing question marks.
std::string encode64(const std::string& in, const std::string& eol = "\n")
{
    std::string out(mime_base64_encoded_length(in.size(), eol.size()), '?');
    mime_base64_encode((const unsigned char*)in.data(), in.size(), eol.data(), eol.size(),
                       out.data());
    return out;
}

// The decode room is an upper bound; the string is then cut to the count the decoder returns.
std::string decode64(const std::string& in, unsigned* warnings = nullptr)
{
    std::string out(mime_base64_decode_room(in.size()), '\0');
    unsigned w;
    out.resize(mime_base64_decode((const unsigned char*)in.data(), in.size(),
                                  (unsigned char*)out.data(), &w));
    if (warnings)
        *warnings = w;
    return out;
}

void grow_string(mime_sink* s, size_t need, size_t)
{
    auto* str = (std::string*)s->ctx;
    // Doubling leaves spare room for later writes. Resizing may move the bytes, so buf and cap are
    // refreshed, while len stays the encoder's own.
    str->resize(need * 2);
    s->buf = str->data();
    s->cap = str->size();
}

std::string encode_qp(const std::string& in, const std::string& eol = "\n", bool binary = false)
{
    std::string buf;
    // The sink starts with no buffer at all, so output of any length also exercises the grow
    // callback. Only the first len bytes are returned, since the string is usually larger.
    mime_sink sink = {nullptr, 0, 0, grow_string, &buf};
    mime_qp_encode((const unsigned char*)in.data(), in.size(), eol.data(), eol.size(), binary,
                   &sink);
    return buf.substr(0, sink.len);
}

std::string decode_qp(const std::string& in)
{
    // Output room equal to the input suffices because decoding shrinks or keeps the text: "=4a"
    // goes from three bytes to one.
    std::string out(in.size(), '\0');
    out.resize(mime_qp_decode((const unsigned char*)in.data(), in.size(),
                              (unsigned char*)out.data()));
    return out;
}

size_t longest_line(const std::string& s)
{
    size_t longest = 0, start = 0;
    // The index runs one past the last byte so that a final line without a newline is measured
    // too; "ab\ncde" gives 3.
    for (size_t i = 0; i <= s.size(); i++)
        if (i == s.size() || s[i] == '\n') {
            longest = std::max(longest, i - start);
            start = i + 1;
        }
    return longest;
}

TEST(Base64, Rfc4648Vectors)
{
    const char* cases[][2] = {{"", ""},          {"f", "Zg=="},         {"fo", "Zm8="},
                              {"foo", "Zm9v"},   {"foob", "Zm9vYg=="},  {"fooba", "Zm9vYmE="},
                              {"foobar", "Zm9vYmFy"}};
    for (auto& c : cases) {
        // Empty input produces no line ending either, so the newline is expected only after real
        // output.
        const std::string want = *c[1] ? std::string(c[1]) + "\n" : "";
        EXPECT_EQ(encode64(c[0]), want) << c[0];
        EXPECT_EQ(decode64(c[1]), c[0]) << c[1];
    }
}

TEST(Base64, LinesHoldNineteenGroups)
{
    // 57 bytes make 19 groups of three, hence 76 characters, and the newline brings the total to
    // 77.
    const std::string line57(57, 'x');
    const std::string e57 = encode64(line57);
    EXPECT_EQ(e57.size(), 77u);
    EXPECT_EQ(e57.find('\n'), 76u);
    const std::string e58 = encode64(line57 + "y", "\r\n");
    EXPECT_EQ(e58.substr(76, 2), "\r\n");
    // The 58th byte opens a second line. With CRLF at offsets 76 and 77, its group starts at 78.
    EXPECT_EQ(e58.substr(78), "eQ==\r\n");
    EXPECT_EQ(encode64(line57 + "y", ""), e58.substr(0, 76) + "eQ==");
}

TEST(Base64, DecoderSkipsForeignBytesAndStopsAtPadding)
{
    EXPECT_EQ(decode64("Zm9v\nYm Fy\r\n"), "foobar");
    // Padding ends the data, so the valid group after it is not decoded.
    EXPECT_EQ(decode64("Zg==Zm9v"), "f");
    EXPECT_EQ(decode64("Zm8=Zm9v"), "fo");
    unsigned w;
    // Two characters carry one whole byte, which is still delivered along with the warning.
    EXPECT_EQ(decode64("QQ", &w), "A");
    EXPECT_EQ(w, MIME_WARN_PREMATURE_END);
    EXPECT_EQ(decode64("=AAA", &w), "");
    EXPECT_EQ(w, MIME_WARN_PREMATURE_PADDING);
    EXPECT_EQ(decode64("=", &w), "");
    EXPECT_EQ(w, MIME_WARN_PREMATURE_END);
    EXPECT_EQ(decode64("Zm9vYmFy", &w), "foobar");
    // Clean input must report 0 even though w still holds the previous warning.
    EXPECT_EQ(w, 0u);
}

TEST(QuotedPrint, EscapesAndSoftBreaks)
{
    // Input that does not end in a newline is closed with a soft break, which the decoder removes
    // again.
    EXPECT_EQ(encode_qp("a=b"), "a=3Db=\n");
    EXPECT_EQ(encode_qp("x \ny"), "x=20\ny=\n");
    EXPECT_EQ(encode_qp("line\n"), "line\n");
    EXPECT_EQ(encode_qp(""), "");
    EXPECT_EQ(encode_qp("\xff\t"), "=FF=09=\n");
    EXPECT_EQ(encode_qp("a\nb", "\n", true), "a=0Ab=\n");
    // With an empty line ending there are no soft breaks, and the newline is escaped as data.
    EXPECT_EQ(encode_qp("a\nb", ""), "a=0Ab");
}

TEST(QuotedPrint, LinesNeverExceedSeventySix)
{
    const std::string plain76(76, 'p');
    EXPECT_EQ(encode_qp(plain76 + "\n"), plain76 + "\n");
    const std::string e = encode_qp(plain76);
    // The soft break's "=" counts towards the limit, so 75 characters plus "=" fill the line and
    // the last p moves on.
    EXPECT_EQ(e, plain76.substr(0, 75) + "=\np=\n");
    std::string mixed;
    for (int i = 0; i < 2000; i++)
        mixed += (char)(i * 37 % 256);
    for (const std::string& in : {mixed, std::string(300, '=') , std::string(200, ' ') + "x"}) {
        const std::string out = encode_qp(in);
        EXPECT_LE(longest_line(out), 76u);
        EXPECT_EQ(decode_qp(out), in);
        EXPECT_LE(longest_line(encode_qp(in, "\n", true)), 76u);
        EXPECT_EQ(decode_qp(encode_qp(in, "\n", true)), in);
    }
}

TEST(QuotedPrint, DecoderRules)
{
    // Blanks between the "=" and the line end belong to the soft break, while the space before the
    // "=" is data and stays.
    EXPECT_EQ(decode_qp("a =  \t\r\nb"), "a b");
    EXPECT_EQ(decode_qp("x=4"), "x=4");
    EXPECT_EQ(decode_qp("=4a=4A"), "JJ");
    // Trailing blanks are dropped before a newline but kept at the end of the input, where no
    // newline follows.
    EXPECT_EQ(decode_qp("in line \t\nnext  "), "in line\nnext  ");
    EXPECT_EQ(decode_qp("a\r\nb"), "a\nb");
    EXPECT_EQ(decode_qp("=zz"), "=zz");
}

} // namespace
