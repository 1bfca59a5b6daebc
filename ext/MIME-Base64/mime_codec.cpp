/* mime_codec.cpp: Base64 and quoted-printable coding of byte strings.
 *
 * Base64 lines carry 19 groups of four characters (76 characters); the
 * decoder skips every byte outside the alphabet and stops at the first
 * padding that ends a group. Quoted-printable lines never exceed 76
 * characters, the closing soft-break "=" included, while an end-of-line
 * sequence is set. */
#include "mime_codec.h"

#include <array>
#include <cstring>

namespace {

// The position of each character is its 6-bit value, which the encoder indexes directly and the
// reverse table below is built from.
constexpr char BASIS_64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
/* index_64 values that are not 6-bit numbers. */
constexpr unsigned char PADDING = 254;
// Both marks lie above 63, so neither can be mistaken for the value of an alphabet character.
constexpr unsigned char INVALID = 255;
/* Groups of four characters on one encoded line (76 characters). */
constexpr size_t GROUPS_PER_LINE = 19;
constexpr size_t BASE64_LINE = 4 * GROUPS_PER_LINE;
/* Longest quoted-printable line, the closing soft-break "=" included. */
constexpr size_t QP_LINE = 76;

constexpr std::array<unsigned char, 256> S_make_index_64()
{
    // The zeroed array must be overwritten with INVALID: a zero entry would read as the value of
    // 'A', and stray bytes would decode as data instead of being skipped.
    std::array<unsigned char, 256> t{};
    for (auto& v : t)
        v = INVALID;
    for (unsigned i = 0; i < 64; i++)
        t[(unsigned char)BASIS_64[i]] = (unsigned char)i;
    t['='] = PADDING;
    return t;
}
constexpr std::array<unsigned char, 256> INDEX_64 = S_make_index_64();

// Carriage return and line feed are not plain, so they end a run. Blanks count as plain here;
// whether one ends a line is for mime_qp_encode to check, since that depends on its position.
inline bool S_qp_plain(unsigned char c)
{
    return c == '\t' || (c >= 0x20 && c <= 0x7e && c != '=');
}

inline bool S_blank(unsigned char c)
{
    return c == ' ' || c == '\t';
}

inline int S_hexval(unsigned char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Appends n bytes and keeps one more free for the terminator the caller may add. grow may move the
// buffer, so out->buf is read only after it. consumed, the input used so far, serves only as a
// hint for grow.
void S_put(mime_sink* out, const char* p, size_t n, size_t consumed)
{
    if (out->len + n + 1 > out->cap)
        out->grow(out, out->len + n + 1, consumed);
    memcpy(out->buf + out->len, p, n);
    out->len += n;
}

void S_soft_break(mime_sink* out, const char* eol, size_t eol_len, size_t consumed)
{
    S_put(out, "=", 1, consumed);
    S_put(out, eol, eol_len, consumed);
}

} // namespace

// The exact size mime_base64_encode writes for the same n and eol_len, without a NUL. With a
// one-byte end of line, 57 input bytes give 76 + 1 = 77, and 58 give 80 + 2 = 82. Empty input
// gives 0, with no line end.
size_t mime_base64_encoded_length(size_t n, size_t eol_len)
{
    const size_t chars = (n + 2) / 3 * 4;
    if (chars == 0)
        return 0;
    return chars + ((chars - 1) / BASE64_LINE + 1) * eol_len;
}

// out must have room for mime_base64_encoded_length bytes; nothing is checked here, so both
// functions have to break lines by the same rule.
void mime_base64_encode(const unsigned char* in, size_t n, const char* eol, size_t eol_len,
                        char* out)
{
    if (n == 0)
        return;
    size_t groups = 0;
    while (n >= 3) {
        // The break is written before the next group, not after the 19th, so a last line that is
        // exactly full gets just the one line end written at the bottom.
        if (groups == GROUPS_PER_LINE) {
            memcpy(out, eol, eol_len);
            out += eol_len;
            groups = 0;
        }
        // Three bytes become four 6-bit indexes: "Man" is 0x4D616E, which splits into 19, 22, 5,
        // 46 and gives "TWFu".
        const unsigned w = (unsigned)in[0] << 16 | (unsigned)in[1] << 8 | in[2];
        out[0] = BASIS_64[w >> 18];
        out[1] = BASIS_64[(w >> 12) & 63];
        out[2] = BASIS_64[(w >> 6) & 63];
        out[3] = BASIS_64[w & 63];
        out += 4;
        in += 3;
        n -= 3;
        groups++;
    }
    // One or two bytes are left. Their missing bits count as zero and "=" fills the group: "M"
    // gives "TQ==", "Ma" gives "TWE=".
    if (n) {
        if (groups == GROUPS_PER_LINE) {
            memcpy(out, eol, eol_len);
            out += eol_len;
        }
        const unsigned c1 = in[0];
        const unsigned c2 = n == 2 ? in[1] : 0;
        out[0] = BASIS_64[c1 >> 2];
        out[1] = BASIS_64[((c1 & 3) << 4) | (c2 >> 4)];
        out[2] = n == 2 ? BASIS_64[(c2 & 15) << 2] : '=';
        out[3] = '=';
        out += 4;
    }
    memcpy(out, eol, eol_len);
}

// Upper bound for the decoded size, as skipped bytes and padding only make the output shorter. It
// is never 0, so the caller always has a real buffer.
size_t mime_base64_decode_room(size_t n)
{
    const size_t room = n / 4 * 3 + (n % 4) * 3 / 4;
    return room ? room : 1;
}

size_t mime_base64_decode(const unsigned char* in, size_t n, unsigned char* out,
                          unsigned* warnings)
{
    unsigned char* const start = out;
    const unsigned char* const end = in + n;
    *warnings = 0;
    while (in < end) {
        unsigned char c[4];
        int got = 0;
        while (got < 4 && in < end) {
            const unsigned char v = INDEX_64[*in++];
            if (v != INVALID)
                c[got++] = v;
        }
        // Input ended inside a group. A single character holds only 6 bits and yields no byte; two
        // or three are completed with padding and yield one or two bytes.
        if (got < 4) {
            if (got > 0)
                *warnings |= MIME_WARN_PREMATURE_END;
            if (got < 2)
                break;
            c[3] = PADDING;
            if (got == 2)
                c[2] = PADDING;
        }
        // Padding this early leaves less than one whole byte, so decoding stops with what earlier
        // groups gave.
        if (c[0] == PADDING || c[1] == PADDING) {
            *warnings |= MIME_WARN_PREMATURE_PADDING;
            break;
        }
        *out++ = (unsigned char)(c[0] << 2 | (c[1] & 0x30) >> 4);
        if (c[2] == PADDING)
            break;
        *out++ = (unsigned char)((c[1] & 0x0f) << 4 | (c[2] & 0x3c) >> 2);
        if (c[3] == PADDING)
            break;
        *out++ = (unsigned char)((c[2] & 0x03) << 6 | c[3]);
    }
    return (size_t)(out - start);
}

void mime_qp_encode(const unsigned char* in, size_t n, const char* eol, size_t eol_len,
                    bool binary, mime_sink* out)
{
    static const char hex[] = "0123456789ABCDEF";
    size_t pos = 0;
    size_t line = 0;
    // Each pass copies one run of plain characters, then handles the one byte that stopped it: a
    // line end or an escape.
    for (;;) {
        size_t run = pos;
        while (run < n && S_qp_plain(in[run]))
            run++;
        if (run == n || in[run] == '\n') {
            /* Blanks that end a line must be escaped, or they would be lost. */
            while (run > pos && S_blank(in[run - 1]))
                run--;
        }
        // line counts the characters already on the current output line.
        size_t run_len = run - pos;
        if (run_len && eol_len) {
            size_t limit;
            if (run < n && in[run] == '\n' && !binary)
                limit = QP_LINE;            /* ...plain\n */
            else if (run == n)
                limit = QP_LINE - 1;        /* ...plain= */
            else if (run + 1 == n || in[run + 1] == '\n')
                limit = QP_LINE - 3;        /* ...plain=XX\n */
            else
                limit = QP_LINE - 4;        /* ...plain=XX= */
            // Splits a run that would not fit. 80 plain characters at the end of the input, from
            // an empty line, exceed the limit of 75: 75 go out with "=" as the 76th, and 5 stay
            // for the next line.
            while (run_len + line > limit) {
                size_t piece = QP_LINE - 1 - line;
                if (piece > run_len)
                    piece = run_len;
                S_put(out, (const char*)in + pos, piece, pos);
                pos += piece;
                run_len -= piece;
                S_soft_break(out, eol, eol_len, pos);
                line = 0;
            }
        }
        if (run_len) {
            S_put(out, (const char*)in + pos, run_len, pos);
            pos += run_len;
            line += run_len;
        }
        if (pos == n)
            break;
        // In binary mode, or without an end-of-line sequence, a newline falls through and is
        // escaped as =0A.
        if (in[pos] == '\n' && eol_len && !binary) {
            S_put(out, eol, eol_len, pos);
            pos++;
            line = 0;
            continue;
        }
        // An escape is never split over lines: after 72 characters its 3 and a closing "=" just
        // make 76.
        if (eol_len && line > QP_LINE - 4) {
            S_soft_break(out, eol, eol_len, pos);
            line = 0;
        }
        const char esc[3] = {'=', hex[in[pos] >> 4], hex[in[pos] & 15]};
        S_put(out, esc, 3, pos);
        pos++;
        line += 3;
    }
    /* A final soft break, so that decoding adds no line end the input lacked. */
    if (out->len && eol_len && line)
        S_soft_break(out, eol, eol_len, n);
}

// Writes at most n bytes, since no step produces more than it reads.
size_t mime_qp_decode(const unsigned char* in, size_t n, unsigned char* out)
{
    unsigned char* const start = out;
    const unsigned char* const end = in + n;
    const unsigned char* blanks = nullptr;  /* start of held-back spaces and tabs */
    while (in < end) {
        const unsigned char c = *in;
        // Blanks wait until the next byte shows whether they end a line, where they are dropped,
        // or stand before other data, where they are kept.
        if (S_blank(c)) {
            if (!blanks)
                blanks = in;
            in++;
            continue;
        }
        // Only the carriage return is skipped; the held blanks stay held, so the newline that
        // follows drops them.
        if (c == '\r' && in + 1 < end && in[1] == '\n') {
            in++;
            continue;
        }
        if (c == '\n') {
            blanks = nullptr;
            *out++ = '\n';
            in++;
            continue;
        }
        if (blanks) {
            memmove(out, blanks, (size_t)(in - blanks));
            out += in - blanks;
            blanks = nullptr;
        }
        // Either a hex escape ("=3D" gives 3 << 4 | 13 = 61) or a soft break, which may have
        // blanks before its line end and yields nothing. Otherwise the "=" is copied as it stands.
        if (c == '=') {
            int hi, lo;
            if (in + 2 < end && (hi = S_hexval(in[1])) >= 0 && (lo = S_hexval(in[2])) >= 0) {
                *out++ = (unsigned char)(hi << 4 | lo);
                in += 3;
                continue;
            }
            const unsigned char* q = in + 1;
            while (q < end && S_blank(*q))
                q++;
            if (q < end && *q == '\n') {
                in = q + 1;
                continue;
            }
            if (q + 1 < end && q[0] == '\r' && q[1] == '\n') {
                in = q + 2;
                continue;
            }
        }
        *out++ = c;
        in++;
    }
    // Blanks at the very end of the input have no newline after them and are kept.
    if (blanks) {
        memmove(out, blanks, (size_t)(end - blanks));
        out += end - blanks;
    }
    return (size_t)(out - start);
}
