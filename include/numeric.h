/* numeric.h: number parsing and saturating double-to-integer casts.
 *
 * Classifying text as a number, reading binary, octal and hexadecimal
 * digits, the interpreter's own decimal-to-double parser, and the casts
 * from double to the integer types that never leave the defined range of
 * the target type. */
#pragma once

/* Classification bits returned by Vesk_grok_number; 0 means "not a number". */
#define NUMTYPE_IN_UV     0x01  /* integer digits fit a UV; value stored */
#define NUMTYPE_ABOVE_UV  0x02  /* integer digits beyond UV_MAX; value not stored */
#define NUMTYPE_NOT_INT   0x04  /* fraction, exponent, infinity or NaN */
#define NUMTYPE_NEG       0x08  /* leading minus */
#define NUMTYPE_INFINITY  0x10
#define NUMTYPE_NAN       0x20

/* Options word of the digit parsers (in) and its result flag (out). */
#define SCAN_UNDERSCORES      0x01  /* an "_" between digits is allowed */
#define SCAN_NO_PREFIX        0x02  /* no "0x"/"x" or "0b"/"b" prefix is skipped */
#define SCAN_SILENT_ILLDIGIT  0x04  /* stop at an illegal digit without warning */
#define SCAN_ABOVE_UV         0x02  /* out: the value overflowed a UV */

VESK_EXTERN_C_BEGIN

/* "0123456789abcdef0123456789ABCDEF": a hex digit's value is its index mod 16. */
VK_EXPORT extern const char VK_hexdigit[];

VK_EXPORT int  Vesk_grok_number(const char* pv, STRLEN len, UV* valuep);
VK_EXPORT bool Vesk_grok_numeric_radix(const char** sp, const char* send);
VK_EXPORT UV   Vesk_grok_bin(const char* start, STRLEN* len_p, I32* flags, NV* result);
VK_EXPORT UV   Vesk_grok_oct(const char* start, STRLEN* len_p, I32* flags, NV* result);
VK_EXPORT UV   Vesk_grok_hex(const char* start, STRLEN* len_p, I32* flags, NV* result);
VK_EXPORT NV   Vesk_scan_bin(const char* start, STRLEN len, STRLEN* retlen);
VK_EXPORT NV   Vesk_scan_oct(const char* start, STRLEN len, STRLEN* retlen);
VK_EXPORT NV   Vesk_scan_hex(const char* start, STRLEN len, STRLEN* retlen);
VK_EXPORT NV   Vesk_my_atof(const char* s);
VK_EXPORT char* Vesk_my_atof2(const char* s, NV* value);
VK_EXPORT U32  Vesk_cast_ulong(NV f);
VK_EXPORT I32  Vesk_cast_i32(NV f);
VK_EXPORT IV   Vesk_cast_iv(NV f);
VK_EXPORT UV   Vesk_cast_uv(NV f);
VK_EXPORT bool Vesk_signbit(NV f);

VESK_EXTERN_C_END
