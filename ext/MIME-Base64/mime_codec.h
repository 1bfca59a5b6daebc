/* mime_codec.h: the Base64 and quoted-printable codecs of MIME::Base64
 * and MIME::QuotedPrint, free of the interpreter.
 *
 * Base64 output has a length known in advance, so the encoder writes into
 * one buffer the caller sized with mime_base64_encoded_length; both
 * decoders never write more than their worst case (mime_base64_decode_room,
 * the input length for quoted-printable). Quoted-printable encoding has no
 * exact bound worth allocating, so it appends through a mime_sink that the
 * caller grows. */
#pragma once
#include <cstddef>
#include <cstdint>

/* Warnings of the Base64 decoder, as bits of its result. */
constexpr unsigned MIME_WARN_PREMATURE_END = 1;     /* the last group is short */
constexpr unsigned MIME_WARN_PREMATURE_PADDING = 2; /* "=" as a group's first or second value */

size_t mime_base64_encoded_length(size_t n, size_t eol_len);
/* Writes exactly mime_base64_encoded_length(n, eol_len) bytes to out. */
void mime_base64_encode(const unsigned char* in, size_t n, const char* eol, size_t eol_len,
                        char* out);
size_t mime_base64_decode_room(size_t n);
/* Decodes into out (mime_base64_decode_room bytes); returns the bytes
 * written and stores the warning bits. */
size_t mime_base64_decode(const unsigned char* in, size_t n, unsigned char* out,
                          unsigned* warnings);

/* A growable output: grow must leave at least `need` bytes of capacity in
 * buf (it may move it); `consumed` tells how much input is encoded so far,
 * so a grower can estimate the final size. */
struct mime_sink {
    char*  buf;
    size_t len;
    size_t cap;
    void (*grow)(mime_sink* sink, size_t need, size_t consumed);
    void*  ctx;
};
/* Appends the quoted-printable form of the input to the sink. An empty
 * end-of-line sequence switches line breaking off; binary mode escapes
 * every newline. */
void mime_qp_encode(const unsigned char* in, size_t n, const char* eol, size_t eol_len,
                    bool binary, mime_sink* out);
/* Decodes into out (n bytes of room); returns the bytes written. */
size_t mime_qp_decode(const unsigned char* in, size_t n, unsigned char* out);
