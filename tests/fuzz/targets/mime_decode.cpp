// Fuzzes the Base64 and quoted-printable decoders of MIME::Base64 on any
// text: neither may read past its input or write past the room it asks
// for. Encoding the bytes and decoding the result must give them back.
//
// The first byte picks the end-of-line sequence and binary mode; the rest
// is the text.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "mime_codec.h"

namespace {

const char* const EOLS[] = {"\n", "\r\n", ""};

void grow(mime_sink* s, size_t need, size_t)
{
    auto* buf = (std::vector<char>*)s->ctx;
    buf->resize(need + need / 2 + 1);
    s->buf = buf->data();
    s->cap = buf->size();
}

std::string decode64(const unsigned char* in, size_t n)
{
    std::vector<unsigned char> out(mime_base64_decode_room(n));
    unsigned warnings = 0;
    const size_t len = mime_base64_decode(in, n, out.data(), &warnings);
    if (len > out.size())
        abort();
    return std::string((const char*)out.data(), len);
}

std::string decode_qp(const unsigned char* in, size_t n)
{
    std::vector<unsigned char> out(n);
    const size_t len = mime_qp_decode(in, n, out.data());
    if (len > n)
        abort();
    return std::string((const char*)out.data(), len);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const char* const eol = EOLS[data[0] % 3];
    const size_t eol_len = strlen(eol);
    const bool binary = data[0] & 4;
    // Copies of exactly the input, so a read past it is caught.
    const std::vector<unsigned char> text(data + 1, data + size);
    (void)decode64(text.data(), text.size());
    (void)decode_qp(text.data(), text.size());

    std::vector<char> b64(mime_base64_encoded_length(text.size(), eol_len));
    mime_base64_encode(text.data(), text.size(), eol, eol_len, b64.data());
    if (decode64((const unsigned char*)b64.data(), b64.size()) !=
        std::string(text.begin(), text.end()))
        abort();

    // Quoted-printable keeps line ends only as the text's own newlines, so
    // only binary mode, which escapes them, gives back every byte.
    if (binary) {
        std::vector<char> qp;
        mime_sink sink = {nullptr, 0, 0, grow, &qp};
        mime_qp_encode(text.data(), text.size(), eol, eol_len, true, &sink);
        if (decode_qp((const unsigned char*)sink.buf, sink.len) !=
            std::string(text.begin(), text.end()))
            abort();
    }
    return 0;
}
