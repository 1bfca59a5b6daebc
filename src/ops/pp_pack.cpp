/* pp_pack.cpp: pack and unpack, and the template language they share.
 *
 * A template is parsed one item at a time into a pack_template_state: the
 * cursor, the limit of the text in force (a group's closing parenthesis),
 * the item just parsed and the flags carried through groups. Entering a
 * group copies the whole record and restores it on leaving, so every
 * field is plain data. Integers are read and written in the machine's own
 * byte order unless the item says "<" or ">" (or is n, N, v, V).
 *
 * Character mode (UTF-8 text whose characters stand for bytes): counts and
 * positions are characters. unpack reads each byte an item needs as one
 * character of the data (a larger character wraps to its low 8 bits);
 * pack writes each byte as a character. The output's group marks and the
 * data's read position stay byte offsets, walked by characters. */
#include "vesk.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <string>
#include <utility>

/* ====================================================================== */
/* Template language                                                      */
/* ====================================================================== */

static constexpr U32 MOD_BANG = 0x100;
// Modifier bits start above the low byte, so one U32 code holds the letter and its modifiers
// together: "s!>" becomes 0x73 | 0x100 | 0x200 = 0x373, and CODE_LETTER masks the letter back out.
static constexpr U32 MOD_BIG = 0x200;
static constexpr U32 MOD_LITTLE = 0x400;
static constexpr U32 MOD_ORDER = MOD_BIG | MOD_LITTLE;
static constexpr U32 CODE_LETTER = 0xFF;

// The kind is kept beside the count because the number alone is ambiguous: an item with no count
// and one with "*" both carry the count 1. Code that must tell "x", "x1" and "x*" apart looks at
// the kind.
static constexpr U32 COUNT_NONE = 0;
static constexpr U32 COUNT_NUMBER = 1;
static constexpr U32 COUNT_STAR = 2;

static constexpr U32 TPL_PACK = 0x1;
static constexpr U32 TPL_COMMA_WARNED = 0x2;
// Belongs to a single item: S_next_symbol clears it on entry and sets it again when a "/" follows
// the item it has parsed.
static constexpr U32 TPL_SLASH = 0x4;
// The data (unpack) or the output (pack) is held as UTF-8. Combined with TPL_CHAR_MODE the items
// deal in characters; without it, as after "U0", they deal in the raw encoded bytes.
static constexpr U32 TPL_UTF8_DATA = 0x8;
// Set for unpack in scalar context: repeat counts shrink to one value and the item loop stops once
// a value has been pushed.
static constexpr U32 TPL_ONE_VALUE = 0x10;
static constexpr U32 TPL_CHAR_MODE = 0x20;
// The caller's data was UTF-8 already. When Vesk_unpackstring made the UTF-8 copy itself this
// stays clear, and strings taken out by "a", "A" and "Z" are turned back into byte strings.
static constexpr U32 TPL_WAS_UTF8 = 0x40;
static_assert((MOD_ORDER & (TPL_PACK | TPL_COMMA_WARNED | TPL_SLASH | TPL_UTF8_DATA | TPL_ONE_VALUE |
                            TPL_CHAR_MODE | TPL_WAS_UTF8)) == 0,
              "inherited byte order shares the flags word");

/* Groups nest at most this deep; the parser recurses once per level. */
static constexpr U32 MAX_GROUP_DEPTH = 100;
/* A repeat count stays below 2**31: one more digit after this value would
 * overflow. */
static constexpr I32 COUNT_DIGIT_LIMIT = 214748364;

/* Warning categories: unpack and templates (42), pack (16). */
static constexpr U32 WARN_UNPACK = 42;
static constexpr U32 WARN_PACK = 16;

// Letters that accept "<" and ">". "(" is among them because a group hands its byte order to the
// items inside. The string is also printed in the parser's error message.
static const char ORDER_LETTERS[] = "sSiIlLqQjJfFdDpP(";
static const char BANG_LETTERS[] = "sSiIlLxXnNvV@.";

struct pack_template_state {
    const char* cursor;
    const char* limit;
    // The text between the parentheses of the group parsed last. Parsing a nested group overwrites
    // both pointers, so code that repeats a group reads them from its saved copy of the record.
    const char* group_text_start;
    const char* group_text_end;
    U32 code;
    // Holds 1 when the template gives no count, so a plain item runs once with no special case.
    I32 count;
    U32 count_kind;
    U32 depth;
    U32 flags;
    // Byte offset, from the start of the data or the output, at which the current group began. "@"
    // counts from it, and so does "." through the chain of outer records.
    U64 group_offset;
    // The enclosing group's record, which is a local copy in the caller's stack frame. The link
    // holds only while the group runs; restoring the saved record drops it.
    pack_template_state* outer;
};

/* packprops: the size in bytes in the low 6 bits, PACK_SIZE_UNPREDICTABLE
 * when the item's output size varies, PACK_SIZE_CANNOT_CSUM when a
 * checksum cannot sum it. Index: the letter, plus 256 with "!". */
static constexpr U8 PACK_SIZE_MASK = 0x3F;
static constexpr U8 PACK_SIZE_UNPREDICTABLE = 0x40;
static constexpr U8 PACK_SIZE_CANNOT_CSUM = 0x80;

// Builds one table entry. Zero means the letter has no fixed size per repeat, and such items do
// their own measuring: "P" is one of them, since its count is a text length and not a number of
// pointers. "!" changes only some sizes: "l" is 4 bytes and "l!" is 8, while "i" is 4 either way.
static constexpr U8 S_packprop(unsigned i) {
    const bool bang = i >= 256;
    const unsigned c = i & 0xFF;
    if (!bang) {
        switch (c) {
        case 'c': case 'C': return 1;
        case 's': case 'S': case 'n': case 'v': return 2;
        case 'i': case 'I': case 'l': case 'L': case 'N': case 'V': return 4;
        case 'q': case 'Q': case 'j': case 'J': return 8;
        case 'f': return 4;
        case 'd': case 'F': return 8;
        case 'U': case 'W': return 1 | PACK_SIZE_UNPREDICTABLE;
        case 'p': return 8 | PACK_SIZE_CANNOT_CSUM;
        case 'w': return 1 | PACK_SIZE_UNPREDICTABLE | PACK_SIZE_CANNOT_CSUM;
        default: return 0;
        }
    }
    switch (c) {
    case 's': case 'S': case 'n': case 'v': return 2;
    case 'i': case 'I': case 'N': case 'V': return 4;
    case 'l': case 'L': return 8;
    default: return 0;
    }
}

// Expands the index sequence into 512 calls at compile time, so a size lookup at run time is a
// plain array read.
template <std::size_t... I>
static constexpr auto S_make_packprops(std::index_sequence<I...>) {
    return std::array<U8, sizeof...(I)>{S_packprop(I)...};
}
static constexpr auto packprops = S_make_packprops(std::make_index_sequence<512>{});
static_assert(packprops['N'] == 4 && packprops[256 + 'l'] == 8 && packprops['w'] == 0xC1,
              "item sizes of a 64-bit machine");

// The "!" half of the table starts at 256, so "l" reads entry 108 and "l!" reads entry 364.
static inline U8 S_props(U32 code) {
    return packprops[(code & CODE_LETTER) + ((code & MOD_BANG) ? 256 : 0)];
}

static inline const char* S_action(const pack_template_state* st) {
    return (st->flags & TPL_PACK) ? "pack" : "unpack";
}

// White space between template items, and also what "A" strips from the end of byte data. Vertical
// tab is not in the set.
static inline bool S_tpl_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}
static inline bool S_is_digit(char c) { return c >= '0' && c <= '9'; }
static inline bool S_starts_count(char c) { return S_is_digit(c) || c == '*' || c == '['; }
// strchr also finds a string's closing NUL, so a NUL letter is turned away first; otherwise it
// would count as a member of whatever set is asked about.
static inline bool S_letter_in(char c, const char* set) { return c && strchr(set, c); }

// Skips white space and "#" comments, which run through the end of their line, and stops at the
// end of the text if a comment has no newline.
static const char* S_skip_blank(const char* p, const char* end) {
    while (p < end) {
        if (S_tpl_space(*p)) {
            p++;
        } else if (*p == '#') {
            while (p < end && *p != '\n')
                p++;
            if (p < end)
                p++;
        } else {
            break;
        }
    }
    return p;
}

// Reads a decimal count and returns the position after it. The first character is taken as a digit
// without a test, so callers check that before calling.
static const char* S_get_num(const char* p, const char* end, I32* out) {
    I32 value = *p++ - '0';
    while (p < end && S_is_digit(*p)) {
        // Tested before multiplying, so the sum cannot overflow: 214748363 followed by 9 gives
        // 2147483639, which fits, while 214748364 followed by one more digit is refused.
        if (value >= COUNT_DIGIT_LIMIT)
            Vesk_croak("pack/unpack repeat count overflow");
        value = value * 10 + (*p++ - '0');
    }
    *out = value;
    return p;
}

// Finds the closer that matches an opener already passed and returns its position, not the one
// after it. Nested "(" and "[" are skipped by recursion, which leaves the position on the inner
// closer for the step at the bottom of the loop to pass. A missing closer croaks, so callers get a
// usable pointer back.
static const char* S_group_end(const char* p, const char* end, char closer) {
    while (p < end) {
        const char c = *p;
        if (c == closer)
            return p;
        // A bracket inside a comment must not close the group. The position is left on the
        // newline, which the next turn passes like an ordinary character.
        if (c == '#') {
            while (p < end && *p != '\n')
                p++;
            continue;
        }
        if (c == '(')
            p = S_group_end(p + 1, end, ')');
        else if (c == '[')
            p = S_group_end(p + 1, end, ']');
        p++;
    }
    Vesk_croak("No group ending character '%c' found in template", closer);
}

// Declared ahead because the two functions call each other: a "[template]" count is measured here,
// and measuring parses its items with S_next_symbol.
static I32 S_measure_struct(pack_template_state* st);

// Parses the next item between cursor and limit into the record and moves the cursor past it,
// including a trailing "/". Returns false when nothing but blanks, comments and commas was left;
// the code and count then keep the values of the item before.
static bool S_next_symbol(pack_template_state* st) {
    const char* p = st->cursor;
    const char* const end = st->limit;
    st->flags &= ~TPL_SLASH;
    for (;;) {
        p = S_skip_blank(p, end);
        if (p >= end) {
            st->cursor = end;
            return false;
        }
        if (*p != ',')
            break;
        // Commas are passed over as separators. The flag travels with the record, so a template
        // full of commas warns once, and it is set only when the warning was really issued.
        if (!(st->flags & TPL_COMMA_WARNED) && Vesk_ckwarn(WARN_UNPACK)) {
            st->flags |= TPL_COMMA_WARNED;
            Vesk_warner(WARN_UNPACK, "Invalid type ',' in %s", S_action(st));
        }
        p++;
    }
    const char letter = *p++;
    U32 code = (U8)letter;
    if (letter == '(') {
        if (p < end && S_starts_count(*p))
            Vesk_croak("()-group starts with a count in %s", S_action(st));
        // Only the bounds of the group's text are noted here. Its items are parsed later, when the
        // group runs or is measured, with these bounds as cursor and limit.
        st->group_text_start = p;
        p = S_group_end(p, end, ')');
        st->group_text_end = p;
        if (st->depth >= MAX_GROUP_DEPTH)
            Vesk_croak("Too deeply nested ()-groups in %s", S_action(st));
        p++;
    }
    // The group's byte order reaches only letters that can use one: in "(a2 s)>" the "s" becomes
    // big-endian and the "a2" stays as it was.
    const bool takes_order = S_letter_in(letter, ORDER_LETTERS);
    const U32 inherited = takes_order ? (st->flags & MOD_ORDER) : 0;
    // Modifiers may come in either order, so "s!<" and "s<!" give the same code.
    while (p < end) {
        const char m = *p;
        U32 bit;
        const char* allowed;
        if (m == '!') {
            bit = MOD_BANG;
            allowed = BANG_LETTERS;
        } else if (m == '<' || m == '>') {
            bit = m == '<' ? MOD_LITTLE : MOD_BIG;
            allowed = ORDER_LETTERS;
        } else {
            break;
        }
        if (!S_letter_in(letter, allowed))
            Vesk_croak("'%c' allowed only after types %s in %s", m, allowed, S_action(st));
        if (bit & MOD_ORDER) {
            // Looks for the opposite order bit already set on this same item; one inherited from
            // the group is compared separately below. Repeating the group's own order is allowed,
            // contradicting it is not.
            if (code & MOD_ORDER & ~bit)
                Vesk_croak("Can't use both '<' and '>' after type '%c' in %s", letter, S_action(st));
            if (inherited && !(inherited & bit))
                Vesk_croak("Can't use '%c' in a group with different byte-order in %s", m, S_action(st));
        }
        // Must run before the bit is added, or each modifier would look like its own duplicate. A
        // real duplicate changes nothing in the code.
        if ((code & bit) && Vesk_ckwarn(WARN_UNPACK))
            Vesk_warner(WARN_UNPACK, "Duplicate modifier '%c' after '%c' in %s", m, letter, S_action(st));
        code |= bit;
        p++;
    }
    // Merged after the loop, so that an item naming the same order as its group is not reported as
    // a duplicate.
    code |= inherited;
    I32 count = 1;
    U32 kind = COUNT_NONE;
    if (p < end && S_is_digit(*p)) {
        p = S_get_num(p, end, &count);
        kind = COUNT_NUMBER;
    } else if (p < end && *p == '*') {
        kind = COUNT_STAR;
        p++;
    } else if (p < end && *p == '[') {
        const char* const close = S_group_end(p + 1, end, ']');
        // A number must fill the brackets exactly: "[12]" is read as 12, while "[12 ]" stops
        // before the closer and croaks.
        if (S_is_digit(p[1])) {
            if (S_get_num(p + 1, close, &count) != close)
                Vesk_croak("Malformed integer in [] in %s", S_action(st));
        } else {
            // Brackets holding a template give its packed size as the count: "x[L]" skips 4 bytes.
            // Measuring runs on this same record and overwrites its cursor, limit, code and flags,
            // so the record is put back afterwards.
            pack_template_state saved = *st;
            st->cursor = p + 1;
            st->limit = close;
            count = S_measure_struct(st);
            *st = saved;
        }
        // Both bracket forms end up as an ordinary number, so later code cannot tell "a[3]" from
        // "a3".
        kind = COUNT_NUMBER;
        p = close + 1;
    }
    // Blanks and comments may stand between an item and its "/". They are skipped here even when
    // no "/" follows, which leaves the cursor on the next item.
    p = S_skip_blank(p, end);
    if (p < end && *p == '/') {
        st->flags |= TPL_SLASH;
        p++;
        if (p < end && S_starts_count(*p))
            Vesk_croak("'/' does not take a repeat count in %s", S_action(st));
    }
    // Stored last, because measuring a bracketed template above uses these same fields.
    st->code = code;
    st->count = count;
    st->count_kind = kind;
    st->cursor = p;
    return true;
}

// Adds up the bytes that the items up to the limit occupy, following moves as well as data: "c x!4
// N" goes 1, then 4, then 8. Items whose size depends on the data or on the position outside the
// brackets are refused.
static I32 S_measure_struct(pack_template_state* st) {
    I64 total = 0;
    while (S_next_symbol(st)) {
        if (st->count_kind == COUNT_STAR)
            Vesk_croak("Within []-length '*' not allowed in %s", S_action(st));
        const I64 count = st->count;
        const U32 letter = st->code & CODE_LETTER;
        // With the flag bits masked off, the variable-length letters "U", "W" and "w" count as one
        // byte per repeat.
        const I64 size = S_props(st->code) & PACK_SIZE_MASK;
        if (size) {
            total += size * count;
            continue;
        }
        switch (letter) {
        case '%':
            break;
        case '(': {
            // A nested group is measured by recursion on the same record, then multiplied by its
            // count. The copy brings back the outer cursor and limit, without which the items
            // after the group would be lost.
            pack_template_state saved = *st;
            st->cursor = st->group_text_start;
            st->limit = st->group_text_end;
            st->depth++;
            const I64 inner = S_measure_struct(st);
            *st = saved;
            total += inner * count;
            break;
        }
        case 'A': case 'Z': case 'a': case 'x':
            if (letter == 'x' && (st->code & MOD_BANG)) {
                // Rounds the total up to a multiple of n: 5 with "x!4" gives (5 + 3) / 4 * 4 = 8.
                // A count of 0 is treated as 1, which avoids dividing by zero and leaves the total
                // alone.
                const I64 n = count ? count : 1;
                total = (total + n - 1) / n * n;
            } else {
                total += count;
            }
            break;
        case 'B': case 'b':
            // Eight binary digits to a byte, rounded up: "b9" takes 2 bytes. Hex digits below go
            // two to a byte, so "H3" takes 2 as well.
            total += (count + 7) / 8;
            break;
        case 'H': case 'h':
            total += (count + 1) / 2;
            break;
        case 'P':
            // One pointer whatever the count says, because for "P" the count is the length of the
            // text pointed to.
            total += 8;
            break;
        case 'X':
            if (st->code & MOD_BANG) {
                // Rounds down to a multiple of n: a total of 7 with "X!4" drops 7 % 4 = 3 and
                // leaves 4.
                const I64 n = count ? count : 1;
                total -= total % n;
            } else {
                if (total < count)
                    Vesk_croak("'X' outside of string in %s", S_action(st));
                total -= count;
            }
            break;
        case '@': case '.': case '/': case 'u':
            Vesk_croak("Within []-length '%c' not allowed in %s", (int)letter, S_action(st));
        default:
            Vesk_croak("Invalid type '%c' in %s", (int)letter, S_action(st));
        }
    }
    // The total becomes a repeat count, which is an I32, so the 64-bit sum is checked before it is
    // narrowed.
    if (total > I32_MAX)
        Vesk_croak("pack/unpack repeat count overflow");
    return (I32)total;
}

/* Whether the template starts with "U" or holds "U0" outside comments. */
static bool S_need_utf8(const char* p, const char* end) {
    // A plain "U" counts only as the very first character, whereas the pair "U0" counts at any
    // place outside comments, inside groups too. The scan works on raw text, without parsing
    // items.
    bool first = true;
    while (p < end) {
        if (*p == '#') {
            while (p < end && *p != '\n')
                p++;
            continue;
        }
        if (*p == 'U' && (first || (p + 1 < end && p[1] == '0')))
            return true;
        first = false;
        p++;
    }
    return false;
}

// The first character after leading comments, or 0 when nothing is left. Blanks are not skipped,
// so " U" gives a space and does not count as starting with "U".
static char S_first_symbol(const char* p, const char* end) {
    while (p < end && *p == '#') {
        while (p < end && *p != '\n')
            p++;
        if (p < end)
            p++;
    }
    return p < end ? *p : 0;
}

/* Byte order of an integer item: big-endian when asked for, little-endian
 * when asked for, else the machine's own. */
static inline bool S_big_endian(U32 code) {
    // "n", "N", "v" and "V" name their order by the letter itself, so they are settled before the
    // modifier bits are looked at.
    const U32 letter = code & CODE_LETTER;
    if (letter == 'n' || letter == 'N')
        return true;
    if (letter == 'v' || letter == 'V')
        return false;
    if (code & MOD_BIG)
        return true;
    if (code & MOD_LITTLE)
        return false;
    return __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__;
}

// Assembles n bytes, at most 8, starting from the most significant. The two bytes 0x12 0x34 read
// as 0x1234 when big and as 0x3412 when little.
static inline U64 S_read_uint(const U8* s, unsigned n, bool big) {
    U64 v = 0;
    for (unsigned i = 0; i < n; i++)
        v |= (U64)s[big ? i : n - 1 - i] << (8 * (n - 1 - i));
    return v;
}

// Works from the least significant byte up and drops whatever lies above n bytes, so a value too
// large wraps: 0x12345 written in 2 bytes stores 0x2345.
static inline void S_write_uint(U8* d, U64 v, unsigned n, bool big) {
    for (unsigned i = 0; i < n; i++)
        d[big ? n - 1 - i : i] = (U8)(v >> (8 * i));
}

/* ====================================================================== */
/* Packed pointers and uuencoding                                         */
/* ====================================================================== */
/* pack "p" and "P" write the address of a value's string buffer. unpack
 * reads such an address back only when this interpreter's pack made it
 * and the value still owns that buffer: any other address (from outside
 * data, or a buffer since freed or moved) reads as undef instead of
 * reading arbitrary memory. The registry lives in VK_modglobal, keyed by
 * the address, and holds a counted reference to the value, so a
 * registered head is never freed under it. */

static constexpr unsigned POINTER_BYTES = sizeof(void*);
static_assert(POINTER_BYTES == 8, "p and P fields are 8 bytes");
static const char PACKED_POINTER_KEY[] = "VeskPack::pointer ";

// Registering and looking up must build the same key, so both go through here. The key is the
// prefix followed by the address as printed text.
static void S_pointer_key(const void* addr, char* buf, size_t size) {
    snprintf(buf, size, "%s%p", PACKED_POINTER_KEY, addr);
}

// Records the value under its current buffer address. The caller makes sure the value has a
// buffer. A later value whose buffer lands on the same address replaces the entry. With no
// VK_modglobal nothing is recorded, and unpack then gives undef for the address.
static void S_register_pointer(SV* sv) {
    if (!VK_modglobal)
        return;
    char key[64];
    S_pointer_key(SvPVX(sv), key, sizeof key);
    (void)hv_store(VK_modglobal, key, (I32)strlen(key), Vesk_newRV(sv), 0);
}

/* The value whose live buffer starts at `addr`, or null. */
static SV* S_registered_pointer(const void* addr) {
    // The null address is what pack writes for an undefined value, so it comes back as undef.
    if (!addr || !VK_modglobal)
        return nullptr;
    char key[64];
    S_pointer_key(addr, key, sizeof key);
    SV** const entry = hv_fetch(VK_modglobal, key, (I32)strlen(key), 0);
    if (!entry || !SvROK(*entry))
        return nullptr;
    SV* const sv = SvRV(*entry);
    // The entry can outlive the string it was made for: the value may since have been assigned
    // something else or had its buffer moved. Comparing the present buffer with the address
    // catches that.
    if (SvTYPE(sv) < SVt_PV || !SvPOKp(sv) || (const void*)SvPVX(sv) != addr)
        return nullptr;
    return sv;
}

/* uuencoding: 0 is a backquote, 1 to 63 are "!" to "_". */
static inline char S_uuemap(unsigned v) { return v ? (char)(' ' + v) : '`'; }
// The reverse of S_uuemap: "M" gives 77 - 32 = 45. Space and backquote both stand for 0, and
// characters outside the range give 0 too.
static inline unsigned S_uudmap(U8 c) { return c > ' ' && c < '`' ? (unsigned)(c - ' ') : 0; }
/* Bytes per uuencoded line: by default, and at most. */
static constexpr I64 UU_LINE_DEFAULT = 45;
// The line length is written as a single uuencoded character, and 63 is the largest value one can
// hold. It is also a multiple of 3, so a full line has no partial group.
static constexpr I64 UU_LINE_MAX = 63;


/* ====================================================================== */
/* Unpack                                                                 */
/* ====================================================================== */

/* Warning category of malformed UTF-8: with it enabled "U" decodes
 * strictly. */
static constexpr U32 WARN_UTF8 = 44;
// What the "U" item tolerates when the UTF-8 warning is off; with the warning on, no leniency
// flags are passed.
static constexpr U32 U_DECODE_LENIENT = UTF8_OK_EMPTY | UTF8_OK_FE_FF | UTF8_OK_SURROGATE | UTF8_OK_FFFF;
/* BER numbers fold into 64 bits for this many continuation bytes; a
 * longer one is kept as decimal text. */
static constexpr unsigned BER_NATIVE_BYTES = 8;
/* A checksum of this width is taken when "%" has no count. */
static constexpr I64 CHECKSUM_DEFAULT_BITS = 16;
// Integer letters whose sum is kept as a double once the checksum is wider than 64 bits. The
// reduction at the end of an item uses this list to pick the sum to read.
static const char CHECKSUM_WIDE_LETTERS[] = "cCsSiIlLnNUWvVqQjJ";

// Pushes through the global stack pointer. Since a push may extend the stack, S_unpack_rec
// remembers stack depths as offsets from VK_stack_base and not as pointers.
static void S_push_mortal(SV* sv) {
    SV** sp = VK_stack_sp;
    XPUSHs(Vesk_sv_2mortal(sv));
    VK_stack_sp = sp;
}

/* The decimal text `digits` times 128 plus `bits`. */
static void S_mul128(std::string& digits, unsigned bits) {
    // Long multiplication from the last digit, with the added bits as the first carry. For "12"
    // and 5: 2 * 128 + 5 = 261 writes 1 and carries 26, then 1 * 128 + 26 = 154 writes 4 and
    // carries 15, which goes in front to give "1541".
    unsigned carry = bits;
    for (size_t i = digits.size(); i-- > 0;) {
        const unsigned d = (unsigned)(digits[i] - '0') * 128 + carry;
        digits[i] = (char)('0' + d % 10);
        carry = d / 10;
    }
    while (carry) {
        digits.insert(digits.begin(), (char)('0' + carry % 10));
        carry /= 10;
    }
}

static I32 S_unpack_rec(pack_template_state* st, const U8* s, const U8* strbeg, const U8* strend,
                        const U8** new_s);

/* 2 to the power `bits`: exact, or infinity beyond the largest double. */
static NV S_two_to(I64 bits) {
    // ldexp takes an int exponent, while a checksum width can be as long as the data. Clamping to
    // 4096 does not alter the result, since a double already overflows at 2 to the power 1024.
    static constexpr I64 BEYOND_ANY_DOUBLE = 4096;
    return std::ldexp(1.0, (int)std::clamp(bits, -BEYOND_ANY_DOUBLE, BEYOND_ANY_DOUBLE));
}

/* ---- Character mode: the data is UTF-8 and each character stands for
 * one byte of what an item reads. */

/* One character read as a byte; a larger value wraps with a warning. */
static U8 S_uni_to_byte(const U8** s, const U8* end, U32 letter) {
    STRLEN retlen = 0;
    const UV v = Vesk_utf8n_to_uvuni(*s, (STRLEN)(end - *s), &retlen,
                                     Vesk_ckwarn(WARN_UTF8) ? 0 : UTF8_OK_ANY);
    // The decoder reports failure as a length of 0 or (STRLEN)-1; adding either to the position
    // would leave it stuck or send it backwards.
    if (retlen == (STRLEN)-1 || retlen == 0)
        Vesk_croak("Malformed UTF-8 string in '%c' format in unpack", (int)letter);
    if (v >= 256)
        Vesk_ck_warner(WARN_UNPACK, "Character in '%c' format wrapped in unpack", (int)letter);
    *s += retlen;
    // The cast keeps the low 8 bits, so character 0x141 reads as byte 0x41.
    return (U8)v;
}

/* `n` characters read as bytes into `buf`; false, with the position
 * kept, when fewer than `n` characters are left. Shared with pack, which
 * narrows a UTF-8 string the same way. */
static bool S_uni_to_bytes(const U8** s, const U8* end, U8* buf, size_t n, U32 letter, bool pack) {
    // The first pass decodes quietly and only notes that something was malformed. Reporting waits
    // until enough characters are known to be there, so a call that returns false has issued no
    // messages.
    const U32 quiet = UTF8_QUIET_CHECK | (Vesk_ckwarn(WARN_UTF8) ? 0 : UTF8_OK_ANY);
    const U8* from = *s;
    bool malformed = false, wrapped = false;
    for (size_t i = 0; i < n; i++) {
        // The caller's position has not been touched yet, so returning here leaves it in place.
        // The buffer may already be partly filled and must not be used.
        if (from >= end)
            return false;
        STRLEN retlen = 0;
        UV v = Vesk_utf8n_to_uvuni(from, (STRLEN)(end - from), &retlen, quiet);
        if (retlen == (STRLEN)-1 || retlen == 0) {
            // Moves on by the length the lead byte claims, which can reach beyond the end of the
            // data; the position is pulled back to the end further down.
            from += UTF8SKIP(from);
            malformed = true;
        } else {
            from += retlen;
        }
        if (v >= 0x100) {
            wrapped = true;
            v &= 0xFF;
        }
        buf[i] = (U8)v;
    }
    if (malformed) {
        /* Decode again, loudly, so that the malformations are reported. */
        for (const U8* p = *s; p < from && p < end;) {
            STRLEN retlen = 0;
            (void)Vesk_utf8n_to_uvuni(p, (STRLEN)(end - p), &retlen, 0);
            p += retlen && retlen != (STRLEN)-1 ? retlen : UTF8SKIP(p);
        }
        if (from > end)
            from = end;
    }
    // One warning covers the whole run, however many characters wrapped.
    if (wrapped)
        Vesk_ck_warner(pack ? WARN_PACK : WARN_UNPACK, "Character(s) in '%c' format wrapped in %s",
                       (int)letter, pack ? "pack" : "unpack");
    *s = from;
    return true;
}

/* A uuencoded character of character-mode data: false at anything
 * outside the uuencoding range, which ends the data. */
static bool S_next_uni_uu(const U8** s, const U8* end, I64* out) {
    // On failure the position stays where it is and the value is 0, so a line cut short in the
    // middle of a group decodes as if filled up with zero bits.
    STRLEN retlen = 0;
    const UV v = *s < end ? Vesk_utf8n_to_uvuni(*s, (STRLEN)(end - *s), &retlen, UTF8_QUIET_CHECK) : 0;
    if (*s >= end || retlen == (STRLEN)-1 || retlen == 0 || v < ' ' || v > '`') {
        *out = 0;
        return false;
    }
    *out = S_uudmap((U8)v);
    *s += retlen;
    return true;
}

/* One byte of the data in either mode. */
static inline U8 S_shift_byte(const U8** s, const U8* end, bool utf8, U32 letter) {
    // Neither branch checks that data is left in a way that lets the caller go on, and byte mode
    // reads without looking at the end. Callers test the position against the end first.
    return utf8 ? S_uni_to_byte(s, end, letter) : *(*s)++;
}

/* `n` bytes of the data in either mode; false when they are not there. */
static inline bool S_take_bytes(const U8** s, const U8* end, U8* buf, size_t n, bool utf8, U32 letter) {
    if (utf8)
        return S_uni_to_bytes(s, end, buf, n, letter, false);
    // Compared before anything is copied, so a short field leaves both the position and the buffer
    // untouched.
    if ((size_t)(end - *s) < n)
        return false;
    memcpy(buf, *s, n);
    *s += n;
    return true;
}

/* One whole character, or one byte in byte mode. */
static UV S_take_char(const U8** s, const U8* end, bool utf8) {
    // Unlike S_uni_to_byte this keeps the whole character value, so "W" and "C" can return numbers
    // above 255 in character mode.
    if (!utf8)
        return *(*s)++;
    STRLEN retlen = 0;
    const UV v = Vesk_utf8n_to_uvuni(*s, (STRLEN)(end - *s), &retlen,
                                     Vesk_ckwarn(WARN_UTF8) ? 0 : UTF8_OK_ANY);
    if (retlen == (STRLEN)-1 || retlen == 0)
        Vesk_croak("Malformed UTF-8 string in unpack");
    *s += retlen;
    return v;
}

/* The distance from `from` to `to`, in characters when `chars`. */
static I64 S_distance(const U8* from, const U8* to, bool chars) {
    if (!chars)
        return (I64)(to - from);
    // Vesk_utf8_length is given the lower position first in both cases, and the sign is added
    // outside. The result is negative when the target lies before the origin.
    return from <= to ? (I64)Vesk_utf8_length(from, to) : -(I64)Vesk_utf8_length(to, from);
}

/* The position `n` characters (or bytes) after `s`, for "x" and "@". */
static const U8* S_skip_forward(const U8* s, const U8* end, I64 n, bool chars, char letter) {
    if (!chars) {
        // Compared with the room left before adding, so no pointer beyond the end is formed.
        if (n > (I64)(end - s))
            Vesk_croak("'%c' outside of string in unpack", letter);
        return s + n;
    }
    for (; n > 0; n--) {
        if (s >= end)
            Vesk_croak("'%c' outside of string in unpack", letter);
        s += UTF8SKIP(s);
    }
    // A last character cut short makes the step overshoot the end even though the loop saw data
    // left, hence this check after the loop.
    if (s > end) {
        if (letter == '@')
            Vesk_croak("'@' outside of string with malformed UTF-8 in unpack");
        Vesk_croak("'%c' outside of string in unpack", letter);
    }
    return s;
}

// Runs the items of one template level over the data and returns how many values it pushed. A
// group calls this again with the same record, aimed at the group's text; the reading position
// comes back through new_s so the next pass or item goes on from there. strbeg is the start of the
// whole data at every level, and group offsets are measured from it.
static I32 S_unpack_rec(pack_template_state* st, const U8* s, const U8* strbeg, const U8* strend,
                        const U8** new_s) {
    const SSize_t start_sp = VK_stack_sp - VK_stack_base;
    // Taken afresh on each call, so in a repeated group "@" and "." count from the start of the
    // current pass.
    st->group_offset = (U64)(s - strbeg);
    // A local copy of the mode: "C0" and "U0" change this variable and not the flag, so a switch
    // made inside a group ends with that pass, and the enclosing level goes on in its own mode.
    bool utf8 = (st->flags & TPL_CHAR_MODE) != 0;
    I64 checksum = 0;
    U64 cuv = 0;
    NV cdouble = 0.0;
    while (S_next_symbol(st)) {
        if ((st->flags & TPL_ONE_VALUE) && VK_stack_sp - VK_stack_base > start_sp)
            break;
        // For "*" the length of the whole data stands in as a count large enough for the items to
        // cut down to what is left.
        I64 len = st->count_kind == COUNT_STAR ? (I64)(strend - strbeg) : st->count;
        // Becomes false when the count comes from a "/" length. A zero found in the data then
        // means "no items", while a zero written in the template, as in "C0" or "U0", is a mode
        // switch.
        bool explicit_len = true;
    redo:
        // Noted before the item reads anything, so that the "/" code below can tell that the
        // length item itself had no data.
        const bool at_end = s >= strend;
        const U32 code = st->code;
        const U32 letter = code & CODE_LETTER;
        const U8 props = S_props(code);
        // The stack depth before the item. If it is unchanged afterwards, the item gave no value
        // that a following "/" could use as a length.
        const SSize_t item_sp = VK_stack_sp - VK_stack_base;
        if (props) {
            // Cuts the count to the whole items that fit: with 10 bytes left, "N*" reads 10 / 4 =
            // 2. In character mode this is an upper bound, as a character can take several bytes;
            // S_take_bytes notices when the characters run out.
            const I64 room = (I64)(strend - s) / (props & PACK_SIZE_MASK);
            if (len > room)
                len = room;
            // In scalar context one value is enough, but a checksum has to see its whole run of
            // items, so its count is left alone.
            if ((!checksum || (props & PACK_SIZE_CANNOT_CSUM)) && (st->flags & TPL_ONE_VALUE) && len)
                len = 1;
        }
        /* Integer values: into the double sum above 64 bits, else into
         * the integer sum as their two's complement. */
        auto sum_int = [&](NV nv, U64 uv) {
            if (checksum > 64)
                cdouble += nv;
            else
                cuv += uv;
        };
        switch (letter) {
        // Only prepares the sum for the item that follows. continue skips the code after the
        // switch, which would otherwise push the empty sum and clear the width at once.
        case '%':
            checksum = st->count_kind == COUNT_NONE ? CHECKSUM_DEFAULT_BITS
                       : st->count_kind == COUNT_STAR ? (I64)(strend - strbeg)
                                                      : st->count;
            cuv = 0;
            cdouble = 0.0;
            continue;
        case '(': {
            // The group runs on this same record. The copy is used for three things: the group's
            // text bounds, the outer link for "." inside the group, and putting the record back at
            // the end.
            pack_template_state saved = *st;
            // Only order bits that were not set before, so taking them out again after the group
            // cannot remove an order inherited from further out.
            const U32 added = code & MOD_ORDER & ~st->flags;
            const bool star = st->count_kind == COUNT_STAR;
            st->flags |= added;
            st->limit = st->group_text_end;
            st->depth++;
            st->outer = &saved;
            if ((st->flags & TPL_ONE_VALUE) && len)
                len = 1;
            while (len-- > 0) {
                // A starred group ends with the data. With a number the passes go on at the end of
                // the data, until one of them neither reads nor pushes.
                if (star && s >= strend)
                    break;
                // The pass before left the cursor at the end of the group's text. The mode is
                // reset as well, so a pass starts in this level's mode whatever the last one
                // switched to.
                st->cursor = saved.group_text_start;
                if (utf8)
                    st->flags |= TPL_CHAR_MODE;
                else
                    st->flags &= ~TPL_CHAR_MODE;
                const U8* const before = s;
                const SSize_t pushed = VK_stack_sp - VK_stack_base;
                S_unpack_rec(st, s, strbeg, strend, &s);
                /* A pass that read nothing and gave nothing would do the
                 * same again: a count from the data (2**63 in "q/(...)")
                 * must not turn into endless empty passes. */
                if (s == before && VK_stack_sp - VK_stack_base == pushed)
                    break;
            }
            // The flags are carried out of the group, so that a comma warning given inside is not
            // given again outside, minus the byte order the group had added.
            const U32 flags = st->flags & ~added;
            *st = saved;
            st->flags = flags;
            break;
        }
        case '.': {
            const U8* from;
            // ".*" measures from the start of the data, ".0" from the current position (giving 0),
            // "." from the innermost group, and ".2" from the group around that one. A count
            // higher than the nesting falls back to the start of the data.
            if (st->count_kind == COUNT_STAR) {
                from = strbeg;
            } else if (len == 0) {
                from = s;
            } else {
                const pack_template_state* g = st;
                while (--len > 0 && g)
                    g = g->outer;
                from = g ? strbeg + g->group_offset : strbeg;
            }
            const I64 dist = S_distance(from, s, utf8 && !(code & MOD_BANG));
            // The position can lie before the chosen mark, for instance after an "X" inside a
            // group, so a negative distance is pushed as a signed value.
            S_push_mortal(dist < 0 ? Vesk_newSViv((IV)dist) : Vesk_newSVuv((UV)dist));
            break;
        }
        case '@':
            // Moves relative to the mark of the current group, not to the current position, and so
            // can go backwards. "@!" counts bytes even in character mode.
            s = S_skip_forward(strbeg + st->group_offset, strend, len, utf8 && !(code & MOD_BANG), '@');
            break;
        case 'x':
            if (code & MOD_BANG) {
                // Skips to the next multiple of n, counted from the start of the data: at position
                // 5, "x!4" finds 5 % 4 = 1 and skips 3. At a multiple already, it skips nothing.
                const I64 n = len ? len : 1;
                const I64 ai = S_distance(strbeg, s, utf8) % n;
                len = ai ? n - ai : 0;
            }
            s = S_skip_forward(s, strend, len, utf8, 'x');
            break;
        case 'X':
            if (code & MOD_BANG) {
                const I64 n = len ? len : 1;
                // Characters vary in length, so the boundary cannot be computed from the byte
                // offset; the text is walked from its start and the latest boundary reached is
                // remembered.
                if (utf8) {
                    /* The last character boundary that is a multiple of n
                     * characters from the start. */
                    const U8* hop = strbeg;
                    const U8* last = strbeg;
                    I64 l = n;
                    while (hop < s) {
                        hop += UTF8SKIP(hop);
                        if (--l == 0) {
                            last = hop;
                            l = n;
                        }
                    }
                    if (last > s)
                        Vesk_croak("Malformed UTF-8 string in unpack");
                    s = last;
                    break;
                }
                // In byte mode the remainder is the distance to go back: at position 7, "X!4"
                // steps back 3, to position 4.
                len = (I64)(s - strbeg) % n;
            }
            if (utf8) {
                for (; len > 0; len--) {
                    if (s <= strbeg)
                        Vesk_croak("'X' outside of string in unpack");
                    // Steps back to the lead byte of the previous character. The inner test stops
                    // the walk at the start of the data when it meets continuation bytes with no
                    // lead byte before them.
                    while (--s, UTF8_IS_CONTINUATION(*s))
                        if (s <= strbeg)
                            Vesk_croak("'X' outside of string in unpack");
                }
            } else {
                if (len > (I64)(s - strbeg))
                    Vesk_croak("'X' outside of string in unpack");
                s -= len;
            }
            break;
        case 'a': case 'A': case 'Z': {
            // Under a checksum the string items add up their character values and push no string.
            if (checksum) {
                if (len > (I64)(strend - s))
                    len = (I64)(strend - s);
                for (; len > 0 && s < strend; len--) {
                    const UV v = S_take_char(&s, strend, utf8);
                    sum_int((NV)v, v);
                }
                break;
            }
            if (utf8) {
                // Turns the count of characters into bytes. From here on the length is in bytes in
                // both modes.
                const U8* hop = s;
                for (I64 l = len; l > 0 && hop < strend; l--)
                    hop += UTF8SKIP(hop);
                if (hop > strend)
                    Vesk_croak("Malformed UTF-8 string in unpack");
                len = (I64)(hop - s);
            } else if (len > (I64)(strend - s)) {
                len = (I64)(strend - s);
            }
            // Where reading goes on, fixed before the value is trimmed: "A5" on "ab" and three
            // spaces gives "ab" and still consumes all five bytes.
            const U8* field_end = s + len;
            I64 n = len;
            if (letter == 'Z') {
                if (const U8* nul = (const U8*)memchr(s, 0, (size_t)len)) {
                    n = nul - s;
                    // "Z*" ends just after the first NUL, so the next item starts right behind it.
                    // "Z10" consumes its full ten even when the NUL comes earlier.
                    if (st->count_kind == COUNT_STAR)
                        field_end = nul + 1;
                }
            } else if (letter == 'A') {
                if (utf8 && (st->flags & TPL_WAS_UTF8)) {
                    /* Trailing NULs and Unicode white space go. */
                    const U8* kept = s;
                    for (const U8* p = s + len; p > s;) {
                        // Backs up from the end to the lead byte of the last character, so that it
                        // is judged as a whole and not by its final byte.
                        const U8* q = p - 1;
                        while (q > s && UTF8_IS_CONTINUATION(*q))
                            q--;
                        if (*q != 0 && !Vesk_is_utf8_space(q)) {
                            kept = q + UTF8SKIP(q);
                            break;
                        }
                        p = q;
                    }
                    // The lead byte of the last character kept may promise more bytes than the
                    // field holds.
                    if (kept > s + len)
                        Vesk_croak("Malformed UTF-8 string in unpack");
                    n = (I64)(kept - s);
                } else {
                    // Byte data, and byte data that was only converted for the template's sake,
                    // lose NULs and the plain white space of S_tpl_space, not Unicode white space.
                    while (n > 0 && (s[n - 1] == 0 || S_tpl_space((char)s[n - 1])))
                        n--;
                }
            }
            SV* const sv = Vesk_newSVpvn((const char*)s, (STRLEN)n);
            // In character mode the copied bytes are UTF-8 and must be marked so. If the caller
            // gave byte data, the characters stand for its bytes and the string is converted back.
            if (utf8) {
                SvUTF8_on(sv);
                if (!(st->flags & TPL_WAS_UTF8))
                    (void)Vesk_sv_utf8_downgrade(sv, false);
            }
            S_push_mortal(sv);
            s = field_end;
            break;
        }
        case 'b': case 'B': case 'h': case 'H': {
            /* Bit strings ("b", "B") and hex strings ("h", "H"): one digit
             * per `width` bits, the low digit of each byte first for the
             * lowercase letters. */
            const unsigned width = letter == 'b' || letter == 'B' ? 1 : 4;
            const bool low_first = letter == 'b' || letter == 'h';
            const unsigned mask = (1u << width) - 1;
            // The digits the remaining bytes can give. In character mode the data may hold fewer
            // characters than bytes, so the loop also checks for the end.
            const I64 digits_left = (I64)(strend - s) * (8 / width);
            if (st->count_kind == COUNT_STAR || len > digits_left)
                len = digits_left;
            SV* const sv = checksum ? nullptr : Vesk_newSV((STRLEN)(len ? len : 1));
            char* const d = sv ? SvPVX(sv) : nullptr;
            I64 made = 0;
            unsigned bits = 0;
            for (; made < len; made++) {
                // A new byte is fetched once every 8 binary or 2 hex digits; in between, the
                // digits already used are shifted out.
                if (made % (8 / width)) {
                    bits = low_first ? bits >> width : (bits << width) & 0xFF;
                } else {
                    if (s >= strend)
                        break;
                    bits = S_shift_byte(&s, strend, utf8, letter);
                }
                // Lowercase letters take the digit from the low end and uppercase ones from the
                // high end: the byte 0x41 gives "41" with "H2" and "14" with "h2".
                const unsigned digit = low_first ? bits & mask : (bits >> (8 - width)) & mask;
                // With a checksum no string is built. Binary digits are added up, so "%32b*"
                // counts the set bits, while hex digits add nothing.
                if (d)
                    d[made] = width == 1 ? (char)('0' + digit) : VK_hexdigit[digit];
                else if (width == 1)
                    cuv += digit;
            }
            if (sv) {
                // The digits made can be fewer than asked for when the data ran out, so the length
                // is set from the count actually written.
                d[made] = '\0';
                SvCUR_set(sv, (STRLEN)made);
                SvPOK_only(sv);
                S_push_mortal(sv);
            }
            break;
        }
        case 'c':
            for (; len > 0 && s < strend; len--) {
                I64 v = (I64)S_take_char(&s, strend, utf8);
                // Brings the upper half of the byte range to negative numbers: 200 becomes 200 -
                // 256 = -56.
                if (v >= 128)
                    v -= 256;
                if (checksum)
                    sum_int((NV)v, (U64)v);
                else
                    S_push_mortal(Vesk_newSViv((IV)v));
            }
            break;
        case 'C': case 'W':
            // "C0" goes back to character mode, which exists only when the data is held as UTF-8;
            // on byte data it leaves byte mode in force.
            if (letter == 'C' && len == 0) {
                if (explicit_len)
                    utf8 = (st->flags & TPL_UTF8_DATA) != 0;
                break;
            }
            for (; len > 0 && s < strend; len--) {
                const UV v = S_take_char(&s, strend, utf8);
                if (checksum)
                    sum_int((NV)v, v);
                else
                    S_push_mortal(Vesk_newSVuv(v));
            }
            break;
        case 'U':
            if (len == 0) {
                // "U0" makes the items after it read the UTF-8 encoding itself, byte by byte, so
                // it needs data held as UTF-8.
                if (explicit_len && st->count_kind != COUNT_STAR) {
                    if (!(st->flags & TPL_UTF8_DATA))
                        Vesk_croak("U0 mode on a byte string");
                    utf8 = false;
                }
                break;
            }
            for (; len > 0 && s < strend; len--) {
                const U32 decode = UTF8_QUIET_CHECK | (Vesk_ckwarn(WARN_UTF8) ? 0 : U_DECODE_LENIENT);
                STRLEN retlen = 0;
                UV uv;
                // The characters themselves spell out a UTF-8 sequence, so there are two
                // decodings: characters to bytes, then those bytes to one code point. The first
                // byte is read alone because it tells how many more belong to the sequence.
                if (utf8) {
                    /* The encoded sequence's bytes are characters here. */
                    U8 seq[UTF8_MAXBYTES + 1];
                    const U8* p = s;
                    if (!S_uni_to_bytes(&p, strend, seq, 1, 'U', false))
                        break;
                    const STRLEN n = UTF8SKIP(seq);
                    if (!S_uni_to_bytes(&p, strend, seq + 1, n - 1, 'U', false))
                        break;
                    uv = Vesk_utf8n_to_uvuni(seq, n, &retlen, decode);
                    if (retlen == (STRLEN)-1 || retlen == 0)
                        Vesk_croak("Malformed UTF-8 string in unpack");
                    // The position moves only once the sequence has decoded in full. A sequence
                    // cut off by the end of the data breaks out above with the position still at
                    // its start.
                    s = p;
                } else {
                    uv = Vesk_utf8n_to_uvuni(s, (STRLEN)(strend - s), &retlen, decode);
                    if (retlen == (STRLEN)-1 || retlen == 0)
                        Vesk_croak("Malformed UTF-8 string in unpack");
                    s += retlen;
                }
                if (checksum)
                    sum_int((NV)uv, uv);
                else
                    S_push_mortal(Vesk_newSVuv(uv));
            }
            break;
        case 's': case 'S': case 'i': case 'I': case 'l': case 'L': case 'q': case 'Q':
        case 'j': case 'J': case 'n': case 'N': case 'v': case 'V': {
            const unsigned size = props & PACK_SIZE_MASK;
            const bool big = S_big_endian(code);
            // Lowercase letters are signed, except "n" and "v". These two and their capitals are
            // unsigned unless "!" is given.
            const bool is_signed = (letter >= 'a' && letter <= 'z' && letter != 'n' && letter != 'v') ||
                                   ((letter == 'n' || letter == 'v' || letter == 'N' || letter == 'V') &&
                                    (code & MOD_BANG));
            for (; len > 0; len--) {
                U8 buf[8];
                if (!S_take_bytes(&s, strend, buf, size, utf8, letter))
                    break;
                const U64 u = S_read_uint(buf, size, big);
                I64 sv = (I64)u;
                // Extends the sign by filling the bits above the field: 0xFFFE in 2 bytes is ORed
                // with ones from bit 16 upward and becomes -2. Fields of 8 bytes are left out,
                // since they are full already and a shift by 64 is undefined.
                if (is_signed && size < 8 && (u >> (8 * size - 1)))
                    sv = (I64)(u | (~(U64)0 << (8 * size)));
                // Splits the sum the way sum_int does, but a signed value goes into the double
                // with its sign and into the integer sum as two's complement, where wrapping gives
                // the right low bits.
                if (checksum) {
                    if (checksum > 64)
                        cdouble += is_signed ? (NV)sv : (NV)u;
                    else
                        cuv += is_signed ? (U64)sv : u;
                } else if (is_signed) {
                    S_push_mortal(Vesk_newSViv((IV)sv));
                } else {
                    S_push_mortal(Vesk_newSVuv((UV)u));
                }
            }
            break;
        }
        case 'f': case 'd': case 'F': {
            const unsigned size = props & PACK_SIZE_MASK;
            const bool big = S_big_endian(code);
            for (; len > 0; len--) {
                U8 buf[8];
                if (!S_take_bytes(&s, strend, buf, size, utf8, letter))
                    break;
                const U64 bits = S_read_uint(buf, size, big);
                NV v;
                // The bits are copied into a float or double with memcpy, because reading an
                // integer through a pointer to a floating type is undefined. The 4-byte form is
                // narrowed first, so that the copy takes the right half on either byte order.
                if (size == 4) {
                    U32 b32 = (U32)bits;
                    float f;
                    memcpy(&f, &b32, sizeof f);
                    v = f;
                } else {
                    double d;
                    memcpy(&d, &bits, sizeof d);
                    v = d;
                }
                // Floating items add to the double at every checksum width; the reduction below
                // reads the same sum for these letters.
                if (checksum)
                    cdouble += v;
                else
                    S_push_mortal(Vesk_newSVnv(v));
            }
            break;
        }
        // Base-128 digits, most significant first, with the top bit set on all but the last byte
        // of a number: 0x81 0x00 is 1 * 128 + 0 = 128.
        case 'w': {
            U64 acc = 0;
            unsigned bytes = 0;
            while (len > 0 && s < strend) {
                const U8 ch = S_shift_byte(&s, strend, utf8, letter);
                acc = (acc << 7) | (ch & 0x7F);
                if (ch < 0x80) {
                    S_push_mortal(Vesk_newSVuv((UV)acc));
                    len--;
                    acc = 0;
                    bytes = 0;
                } else if (++bytes >= BER_NATIVE_BYTES) {
                    std::string digits = std::to_string(acc);
                    bool ended = false;
                    while (s < strend) {
                        const U8 c2 = S_shift_byte(&s, strend, utf8, letter);
                        S_mul128(digits, c2 & 0x7F);
                        if (c2 < 0x80) {
                            ended = true;
                            break;
                        }
                    }
                    if (!ended)
                        Vesk_croak("Unterminated compressed integer in unpack");
                    // Leading zeros can come from padding digits in the data. They are stripped,
                    // but a number that is zero throughout keeps one digit.
                    const size_t nz = digits.find_first_not_of('0');
                    digits.erase(0, nz == std::string::npos ? digits.size() - 1 : nz);
                    S_push_mortal(Vesk_newSVpvn(digits.data(), digits.size()));
                    len--;
                    acc = 0;
                    bytes = 0;
                }
            }
            // A nonzero byte count here means the data ended inside a number, after a byte that
            // promised another.
            if (s >= strend && bytes)
                Vesk_croak("Unterminated compressed integer in unpack");
            break;
        }
        case 'u': {
            std::string out;
            // Turns four 6-bit values into three bytes until l bytes have been produced. For
            // "0V%T" the values are 16, 54, 5 and 52: 16 << 2 | 54 >> 4 is 67, and the rest gives
            // 97 and 116, which is "Cat". The last group is cut to the bytes the line still owes,
            // though all four characters are read.
            auto hunks = [&](I64 l, auto&& next) {
                while (l > 0) {
                    I64 v[4];
                    for (I64& x : v)
                        next(&x);
                    const char hunk[3] = {(char)(v[0] << 2 | v[1] >> 4), (char)(v[1] << 4 | v[2] >> 2),
                                          (char)(v[2] << 6 | v[3])};
                    out.append(hunk, (size_t)(l < 3 ? l : 3));
                    l -= 3;
                }
            };
            if (utf8) {
                I64 l;
                // A line starts with its length in bytes as one uuencoded character. A character
                // outside the range, such as an extra newline, ends the decoding.
                while (S_next_uni_uu(&s, strend, &l)) {
                    hunks(l, [&](I64* x) { (void)S_next_uni_uu(&s, strend, x); });
                    if (s < strend) {
                        // After the groups comes a newline, or one extra character and then a
                        // newline, as some encoders add a line checksum. If neither is found,
                        // nothing is skipped.
                        if (*s == '\n') {
                            s++;
                        } else {
                            const U8* const skip = s + UTF8SKIP(s);
                            if (skip < strend && *skip == '\n')
                                s = skip + 1;
                        }
                    }
                }
            } else {
                // The same layout in byte mode. A backquote as length is accepted and gives a line
                // of no bytes, while a space ends the data.
                while (s < strend && *s > ' ' && *s < 'a') {
                    hunks(S_uudmap(*s++), [&](I64* x) {
                        *x = s < strend && *s >= ' ' && *s <= '`' ? S_uudmap(*s++) : 0;
                    });
                    if (s < strend && *s == '\n')
                        s++;
                    else if (s + 1 < strend && s[1] == '\n')
                        s += 2;
                }
            }
            if (!checksum)
                S_push_mortal(Vesk_newSVpvn(out.data(), out.size()));
            break;
        }
        case 'p': case 'P': {
            if (letter == 'P' && st->count_kind == COUNT_STAR)
                Vesk_croak("'P' must have an explicit size in unpack");
            const bool big = S_big_endian(code);
            // "P" reads a single pointer and keeps its count as the longest text to return. "p"
            // reads as many pointers as its count says.
            const I64 fields = letter == 'P' ? ((strend - s) >= (I64)POINTER_BYTES ? 1 : 0) : len;
            for (I64 i = 0; i < fields; i++) {
                U8 buf[POINTER_BYTES];
                if (!S_take_bytes(&s, strend, buf, POINTER_BYTES, utf8, letter))
                    break;
                const void* const addr = (const void*)(uintptr_t)S_read_uint(buf, POINTER_BYTES, big);
                SV* const owner = S_registered_pointer(addr);
                // An address that is not registered still gives one undef, so the values after it
                // keep their places in the result list.
                if (!owner) {
                    S_push_mortal(Vesk_newSV(0));
                    continue;
                }
                /* Never past the owner's string: "p" to its NUL, "P" its
                 * length at most. */
                const STRLEN have = SvCUR(owner);
                STRLEN n;
                if (letter == 'p') {
                    // Searches only within the owner's length, so a string without a NUL inside is
                    // returned whole.
                    const void* const nul = memchr(addr, 0, have);
                    n = nul ? (STRLEN)((const char*)nul - (const char*)addr) : have;
                } else {
                    n = (STRLEN)len < have ? (STRLEN)len : have;
                }
                S_push_mortal(Vesk_newSVpvn((const char*)addr, n));
            }
            break;
        }
        default:
            Vesk_croak("Invalid type '%c' in unpack", (int)letter);
        }
        // Ends the checksum: the item above has added up its values, and the sum is now reduced to
        // the requested number of bits and pushed in their place.
        if (checksum) {
            if (letter == 'f' || letter == 'd' || letter == 'F' ||
                (checksum > 64 && S_letter_in((char)letter, CHECKSUM_WIDE_LETTERS))) {
                const NV modulus = S_two_to(checksum);
                /* A negative sum is brought into [0, modulus) at once:
                 * adding the modulus until it is positive never ends for
                 * a sum too large for the addition to change it. */
                if (cdouble < 0.0) {
                    cdouble = Vesk_fmod(cdouble, modulus);
                    if (cdouble <= 0.0)
                        cdouble += modulus;
                }
                NV whole;
                // The fraction left after dividing, times the modulus, is the remainder. With "%3"
                // and a sum of 10.5: 10.5 / 8 is 1.3125, and 0.3125 * 8 gives 2.5.
                cdouble = std::modf(cdouble / modulus, &whole) * modulus;
                S_push_mortal(Vesk_newSVnv(cdouble));
            } else {
                // Keeps the low bits: a sum of 300 with "%8" gives 44. At 64 bits the integer has
                // wrapped by itself, and a shift by 64 would be undefined.
                if (checksum < 64)
                    cuv &= ((U64)1 << checksum) - 1;
                S_push_mortal(Vesk_newSVuv((UV)cuv));
            }
            // A "%" covers the one item after it; without this reset the following items would be
            // summed as well.
            checksum = 0;
        }
        // The value just pushed becomes the count of the next item: "C/a" on the byte 3 followed
        // by "abcdef" gives "abc". If the length item pushed several values, only the last is
        // taken and the others stay as results.
        if (st->flags & TPL_SLASH) {
            if (VK_stack_sp - VK_stack_base == item_sp)
                Vesk_croak("'/' must follow a numeric type in unpack");
            if (!S_next_symbol(st))
                Vesk_croak("Code missing after '/' in unpack");
            // The length from the data is the count, so the template may give the next item "*" or
            // nothing, but no number.
            if (st->count_kind == COUNT_NUMBER)
                Vesk_croak("Count after length/code in unpack");
            if (at_end)
                Vesk_croak("length/code after end of string in unpack");
            SV* const lensv = *VK_stack_sp--;
            len = (I64)SvIV(lensv);
            if (len < 0)
                Vesk_croak("Negative '/' count in unpack");
            // Runs the item just parsed with the popped length. Jumping back keeps the loop head
            // from parsing another item, and from replacing the length with the template's count.
            explicit_len = false;
            goto redo;
        }
    }
    // A group's caller needs the new position; the outermost call passes null because nothing
    // follows it.
    if (new_s)
        *new_s = s;
    return (I32)(VK_stack_sp - VK_stack_base - start_sp);
}

// Entry point of unpack: chooses the data's form and the starting mode from the template, runs the
// items and returns the number of values left on the stack.
extern "C" I32 Vesk_unpackstring(const char* pat, const char* patend, const char* s, const char* strend,
                                 U32 flags) {
    const U8* data = (const U8*)s;
    const U8* data_end = (const U8*)strend;
    pack_template_state st{};
    st.cursor = pat;
    st.limit = patend;
    if (flags & TPL_UTF8_DATA) {
        flags |= TPL_WAS_UTF8;
    } else if (S_need_utf8(pat, patend)) {
        // The template asks for UTF-8 but the data is bytes, so a converted copy is read instead.
        // The length goes in as bytes of the original and comes back as bytes of the copy.
        STRLEN len = (STRLEN)(data_end - data);
        U8* const copy = Vesk_bytes_to_utf8(data, &len);
        // Hands the copy to the save stack, so it is freed when the enclosing scope unwinds, also
        // if a croak leaves this function early.
        SAVEFREEPV(copy);
        data = copy;
        data_end = copy + len;
        flags |= TPL_UTF8_DATA;
    }
    // UTF-8 data is normally read by characters. A template that starts with "U" reads the encoded
    // bytes instead, as if it began with "U0".
    if ((flags & TPL_UTF8_DATA) && S_first_symbol(pat, patend) != 'U')
        flags |= TPL_CHAR_MODE;
    st.flags = flags;
    return S_unpack_rec(&st, data, data, data_end, nullptr);
}

OP* Vesk_pp_unpack(void) {
    dSP;
    const I32 gimme = OP_GIMME(VK_op, Vesk_block_gimme());
    // The data was pushed last and so comes off first; the template lies below it.
    SV* const right = POPs;
    SV* const left = POPs;
    STRLEN llen, rlen;
    const char* const pat = SvPV_const(left, llen);
    const char* const s = SvPV_const(right, rlen);
    U32 flags = (SvUTF8(right) && !IN_BYTES) ? TPL_UTF8_DATA : 0;
    if (gimme == G_SCALAR)
        flags |= TPL_ONE_VALUE;
    // Vesk_unpackstring pushes through the global stack pointer, so the local one is written back
    // before the call and read again after it, when the stack has grown by the results.
    PUTBACK;
    const I32 count = Vesk_unpackstring(pat, pat + llen, s, s + rlen, flags);
    SPAGAIN;
    // Scalar context must leave exactly one value, so an unpack without a result gives undef.
    if (!count && gimme == G_SCALAR)
        XPUSHs(&VK_sv_undef);
    RETURN;
}

/* ====================================================================== */
/* Pack                                                                   */
/* ====================================================================== */
/* The output's length is the write position: items append to it, and
 * "X", "@" and "." move it back by cutting the string. */

/* Groups a floating "w" value may need; a finite double needs 147. */
static constexpr int BER_MAX_DOUBLE_GROUPS = 155;
static constexpr NV TWO_TO_64 = 18446744073709551616.0;
// Passed to the encoder when the UTF-8 warning is off, so that unusual code points are written
// without complaint.
static constexpr UV PACK_UNI_QUIET = UNI_OK_SURROGATE | UNI_OK_FDD0 | UNI_OK_FFFE | UNI_OK_SUPER;

/* Room for `need` more bytes; the buffer at least doubles. */
static char* S_sv_exp_grow(SV* sv, STRLEN need) {
    // Returns the buffer, which may have moved, so a pointer taken earlier must not be used again.
    // The strict comparison keeps one byte spare for a closing NUL. With 16 bytes allocated, 10
    // used and 20 needed, it grows to 16 + 20 + 1 = 37.
    const STRLEN cur = SvCUR(sv);
    const STRLEN len = SvLEN(sv);
    if (len > cur && len - cur > need)
        return SvPVX(sv);
    return Vesk_sv_grow(sv, len + (len > need ? len : need) + 1);
}

// Appends bytes as they are, in either mode. The source must not lie in the output's own buffer,
// since growing may move it. No NUL is written after the bytes; S_pack_rec does that after each
// item.
static void S_cat(SV* cat, const void* p, STRLEN n) {
    char* const d = S_sv_exp_grow(cat, n);
    memcpy(d + SvCUR(cat), p, n);
    SvCUR_set(cat, SvCUR(cat) + n);
}

static void S_cat_fill(SV* cat, char c, STRLEN n) {
    char* const d = S_sv_exp_grow(cat, n);
    memset(d + SvCUR(cat), c, n);
    SvCUR_set(cat, SvCUR(cat) + n);
}

/* Moves the write position to `to`: pads with NUL bytes or cuts back,
 * pulling every group mark past it back too. */
static void S_move_to(SV* cat, pack_template_state* st, U64 to) {
    // Bytes cut off are gone: moving forward again later fills the gap with NULs and does not
    // bring them back.
    const STRLEN cur = SvCUR(cat);
    if (to > cur) {
        S_cat_fill(cat, '\0', (STRLEN)(to - cur));
        return;
    }
    SvCUR_set(cat, (STRLEN)to);
    // A mark left beyond the end would make a later "@" or "." count from a place that no longer
    // exists. Walking the outer links reaches the saved records of the enclosing groups too.
    for (pack_template_state* g = st; g; g = g->outer)
        if (g->group_offset > to)
            g->group_offset = to;
}

/* The output becomes UTF-8 text: each byte written so far becomes one
 * character, and every group mark moves with the text. The caller sets
 * the mode flags. */
static void S_marked_upgrade(SV* cat, pack_template_state* st) {
    // Converting text that is UTF-8 already would encode its bytes a second time.
    if (st->flags & TPL_UTF8_DATA)
        return;
    const U8* const p = (const U8*)SvPVX(cat);
    const STRLEN n = SvCUR(cat);
    std::string text;
    text.reserve(n * 2);
    for (STRLEN i = 0; i < n; i++) {
        if (p[i] < 0x80) {
            text.push_back((char)p[i]);
        } else {
            // Bytes from 0x80 up become two: 0xE9 turns into 0xC3 0xA9. No byte needs more, so
            // twice the length is room enough.
            text.push_back((char)(0xC0 | (p[i] >> 6)));
            text.push_back((char)(0x80 | (p[i] & 0x3F)));
        }
    }
    for (pack_template_state* g = st; g; g = g->outer) {
        // A mark moves up by one for each byte before it that was doubled: in 0x41 0xE9 0x42 a
        // mark at 2 becomes 3 and still points at the 0x42.
        STRLEN high = 0;
        for (STRLEN i = 0; i < g->group_offset && i < n; i++)
            high += p[i] >= 0x80;
        g->group_offset += high;
    }
    Vesk_sv_setpvn(cat, text.data(), text.size());
}

/* Writes bytes produced by an item: in character mode each byte is one
 * character of the UTF-8 output. */
static void S_put(SV* cat, const pack_template_state* st, const void* p, STRLEN n) {
    // Items hand their bytes over here without caring about the mode; text that is UTF-8
    // characters already goes through S_cat instead, or it would be encoded twice.
    if (!(st->flags & TPL_CHAR_MODE)) {
        S_cat(cat, p, n);
        return;
    }
    // Room for the worst case, two bytes out for each byte in. The real length is set from the
    // write pointer at the end.
    char* const d = S_sv_exp_grow(cat, n * 2);
    U8* o = (U8*)d + SvCUR(cat);
    for (STRLEN i = 0; i < n; i++) {
        const U8 b = ((const U8*)p)[i];
        if (b < 0x80) {
            *o++ = b;
        } else {
            *o++ = (U8)(0xC0 | (b >> 6));
            *o++ = (U8)(0x80 | (b & 0x3F));
        }
    }
    SvCUR_set(cat, (STRLEN)((char*)o - d));
}

/* Character mode: the byte offset `chars` characters after `from`, which
 * may lie beyond the output's end (the rest is padding to come), or before
 * `from` for a negative count. */
static I64 S_hop_chars(SV* cat, I64 from, I64 chars, U32 letter) {
    const U8* const start = (const U8*)SvPVX(cat);
    const I64 cur = (I64)SvCUR(cat);
    I64 at = from;
    if (chars >= 0) {
        // Walks as far as the output reaches and adds the characters still missing as bytes,
        // because the padding will be NULs of one byte each: 5 characters from the start of "abc"
        // gives offset 5.
        for (; chars > 0 && at < cur; chars--)
            at += UTF8SKIP(start + at);
        // A cut-off last character makes the walk overshoot the end.
        if (at > cur)
            Vesk_croak("Malformed UTF-8 string in pack");
        return at + chars;
    }
    for (; chars < 0; chars++) {
        if (at <= 0)
            Vesk_croak("'%c' outside of string in pack", (int)letter);
        // Goes back over continuation bytes to the lead byte, one character per turn of the outer
        // loop.
        while (--at > 0 && UTF8_IS_CONTINUATION(start[at]))
            ;
    }
    return at;
}

/* Character mode: the characters of the output from its start. */
static I64 S_output_chars(SV* cat) {
    const U8* const start = (const U8*)SvPVX(cat);
    return (I64)Vesk_utf8_length(start, start + SvCUR(cat));
}

/* The decimal digits of an unsigned integer written as text, or empty. */
static bool S_is_an_int(const char* s, STRLEN len, std::string& out) {
    // Accepts blanks, one leading "+" and a fraction, which is checked for digits but dropped:
    // "+12.7" gives "12". Other characters, "-" and exponents among them, make it return false.
    // The digits are appended, so the caller passes an empty string.
    bool skip = false, seen_digit = false, seen_sign = false;
    for (STRLEN i = 0; i < len; i++) {
        const char c = s[i];
        if (c == ' ')
            continue;
        if (c == '+' && !seen_digit && !seen_sign && !skip) {
            seen_sign = true;
            continue;
        }
        if (S_is_digit(c)) {
            seen_digit = true;
            if (!skip)
                out.push_back(c);
        } else if (c == '.' && !skip) {
            skip = true;
        } else {
            return false;
        }
    }
    if (out.empty())
        out = "0";
    return true;
}

/* Divides the decimal text by 128 in place; the remainder. */
static unsigned S_div128(std::string& digits, bool* done) {
    // Long division from the first digit. For "300" the steps give digits 0, 0 and 2 with
    // remainder 44; leading zeros stay in place. A step is at most 127 * 10 + 9 = 1279, whose
    // quotient is 9, so one digit is enough. done reports that the quotient has reached zero.
    unsigned r = 0;
    *done = true;
    for (char& c : digits) {
        const unsigned i = r * 10 + (unsigned)(c - '0');
        if (i >= 128)
            *done = false;
        c = (char)('0' + (i >> 7));
        r = i & 127;
    }
    return r;
}

// Writes an unsigned integer in base 128, choosing one of three ways to get at its digits: the
// machine integer, floating division, or decimal text for numbers beyond 64 bits held as strings,
// which a double would round.
static void S_pack_ber(SV* cat, const pack_template_state* st, SV* fromstr) {
    const NV anv = SvNV(fromstr);
    if (anv < 0)
        Vesk_croak("Cannot compress negative numbers in pack");
    /* Neither has base-128 digits: NaN is no integer, infinity has no end. */
    if (std::isnan(anv))
        Vesk_croak("Can only compress unsigned integers in pack");
    if (std::isinf(anv))
        Vesk_croak("Cannot compress integer in pack");
    U8 buf[BER_MAX_DOUBLE_GROUPS + 1];
    U8* const end = buf + sizeof buf;
    U8* p = end;
    if (SvIOK(fromstr) || anv < TWO_TO_64) {
        // The digits come lowest first, so the buffer is filled from its end backwards. 300 stores
        // 44 and then 2, each with the top bit set, and after the last step reads 0x82 0x2C.
        UV auv = SvUV(fromstr);
        do {
            *--p = (U8)((auv & 0x7F) | 0x80);
            auv >>= 7;
        } while (auv);
    } else if (SvNOKp(fromstr) && !SvPOKp(fromstr)) {
        NV v = anv;
        do {
            // Checked before the write, so a value with more digits than the buffer holds croaks
            // and does not run off its front.
            if (p == buf)
                Vesk_croak("Cannot compress integer in pack");
            // The floor of the quotient is the rest of the number, and what it leaves over is the
            // next base-128 digit.
            const NV next = Vesk_floor(v / 128);
            *--p = (U8)((U8)(v - next * 128) | 0x80);
            v = next;
        } while (v > 0);
    } else {
        STRLEN len;
        const char* const s = SvPV_const(fromstr, len);
        std::string digits;
        if (!S_is_an_int(s, len, digits))
            Vesk_croak("Can only compress unsigned integers in pack");
        std::string out;
        bool done = false;
        do
            out.push_back((char)(S_div128(digits, &done) | 0x80));
        while (!done);
        // The digits were collected lowest first and the format wants the highest first.
        std::string ber(out.rbegin(), out.rend());
        ber.back() &= 0x7F;
        S_put(cat, st, ber.data(), ber.size());
        return;
    }
    // The last byte of a number is marked by a clear top bit; without this a reader would go on
    // into the next item.
    end[-1] &= 0x7F;
    S_put(cat, st, p, (STRLEN)(end - p));
}

static SV** S_pack_rec(SV* cat, pack_template_state* st, SV** beglist, SV** endlist);

/* The value accessors are macros that name their operand more than once:
 * these take a value that has been fetched from the list already. */
static inline IV S_iv_of(SV* sv) { return SvIV(sv); }
static inline UV S_uv_of(SV* sv) { return SvUV(sv); }
static inline NV S_nv_of(SV* sv) { return SvNV(sv); }

// Appends the items of one template level to the output and returns the first list value it did
// not use, so that a group's next pass or the next item continues there. It works one item ahead:
// the next item is parsed before the current one runs, because the length written for "/" depends
// on what follows it.
static SV** S_pack_rec(SV* cat, pack_template_state* st, SV** beglist, SV** endlist) {
    bool more = S_next_symbol(st);
    // A template that starts with a bare "U" makes the output UTF-8 text from the outset, with
    // later items writing raw bytes into it. This comes before the mark is set, as converting
    // changes the output's length.
    if (more && st->depth == 0 && st->code == 'U') {
        S_marked_upgrade(cat, st);
        st->flags |= TPL_UTF8_DATA;
        st->flags &= ~TPL_CHAR_MODE;
    }
    st->group_offset = SvCUR(cat);
    // The length computed for an item before "/". next_value hands it out once, ahead of the list,
    // so in "n/a*" the "n" packs the length and takes nothing from the caller's values.
    SV* lengthcode = nullptr;
    auto next_value = [&]() -> SV* {
        if (lengthcode) {
            SV* const v = lengthcode;
            lengthcode = nullptr;
            return v;
        }
        // When the list is used up an empty value stands in, so a template asking for more than
        // was given packs zeros and empty strings.
        return beglist < endlist ? *beglist++ : &VK_sv_no;
    };
    while (more) {
        const U32 code = st->code;
        const U32 letter = code & CODE_LETTER;
        const I64 left = endlist - beglist;
        // "*" means one repeat for each value left, but zero for the moves and for "u", which read
        // the count as a distance or a line length.
        I64 len = st->count_kind == COUNT_STAR
                      ? (S_letter_in((char)letter, "@Xxu") ? 0 : left)
                      : st->count;
        const U8 props = S_props(code);
        // Reserves the space once for items of known size. The appending functions check for room
        // again, so this only saves repeated growing.
        if (len && props && !(props & PACK_SIZE_UNPREDICTABLE))
            (void)S_sv_exp_grow(cat, (STRLEN)(len * (props & PACK_SIZE_MASK)));
        // Parsed into a copy, as the current item still needs its own code, count and group text
        // from the record.
        pack_template_state lookahead = *st;
        more = S_next_symbol(&lookahead);
        if (st->flags & TPL_SLASH) {
            if (!more)
                Vesk_croak("Code missing after '/' in pack");
            const U32 next_letter = lookahead.code & CODE_LETTER;
            I64 stored;
            // Before a string item the length is the item's count if it has one, or else the
            // length of the next value in characters. The value is only looked at here and is
            // taken from the list when the string item runs.
            if (S_letter_in((char)next_letter, "aAZ")) {
                if (lookahead.count_kind == COUNT_NUMBER) {
                    stored = lookahead.count;
                } else if (beglist < endlist) {
                    SV* v = *beglist;
                    // Fetching such a value runs code that could give another text the next time.
                    // It is read once and the list entry replaced by a plain copy, so the length
                    // and the text packed after it agree.
                    if (SvGMAGICAL(v) || SvAMAGIC(v)) {
                        STRLEN l;
                        const char* const p = SvPV_const(v, l);
                        SV* const copy = Vesk_sv_2mortal(Vesk_newSVpvn(p, l));
                        if (SvUTF8(v))
                            SvUTF8_on(copy);
                        *beglist = v = copy;
                    }
                    stored = (I64)((SvUTF8(v) && !IN_BYTES) ? Vesk_sv_len_utf8(v) : Vesk_sv_len(v));
                    // The closing NUL that "Z*" adds is part of the stored length.
                    if (next_letter == 'Z')
                        stored++;
                } else {
                    stored = 0;
                }
            } else {
                // Before other items the length is a number of repeats, held to the values that
                // are left.
                stored = lookahead.count_kind == COUNT_NUMBER && lookahead.count < left ? lookahead.count
                                                                                       : left;
            }
            // Gives the next item the same number that was written as its length: "n/a*" with
            // "abc" writes 0x00 0x03 and then runs as "a3".
            lookahead.count_kind = COUNT_NUMBER;
            lookahead.count = (I32)stored;
            lengthcode = Vesk_sv_2mortal(Vesk_newSViv((IV)stored));
        }
        switch (letter) {
        case '%':
            Vesk_croak("'%%' may not be used in pack");
        case '(': {
            // Set up as in unpack: a copy of the record for the group's text, for the outer link,
            // and for restoring at the end.
            pack_template_state saved = *st;
            const U32 added = code & MOD_ORDER & ~st->flags;
            const bool star = st->count_kind == COUNT_STAR;
            st->flags |= added;
            st->limit = st->group_text_end;
            st->depth++;
            st->outer = &saved;
            while (len-- > 0) {
                // A starred group ends when the values run out. A counted one goes on, with empty
                // values standing in.
                if (star && beglist >= endlist)
                    break;
                st->cursor = saved.group_text_start;
                SV** const taken = beglist;
                const STRLEN had = SvCUR(cat);
                beglist = S_pack_rec(cat, st, beglist, endlist);
                /* As in unpack: an empty pass would repeat itself. */
                if (beglist == taken && SvCUR(cat) == had)
                    break;
            }
            /* Moves back inside the group have pulled the saved marks
             * back already: they are reached through `outer`. */
            const U32 flags = st->flags & ~added;
            *st = saved;
            // Unlike in unpack, a mode switched inside the group stays in force after it. The
            // output may have been converted to UTF-8 in there, and the enclosing level has to
            // know.
            st->flags = flags;
            break;
        }
        case '@':
            // Positions count from the group's mark, in characters in character mode unless "!"
            // asks for bytes. Going beyond the end pads with NULs, going back cuts the output.
            if ((st->flags & TPL_CHAR_MODE) && !(code & MOD_BANG))
                S_move_to(cat, st, (U64)S_hop_chars(cat, (I64)st->group_offset, len, letter));
            else
                S_move_to(cat, st, st->group_offset + (U64)len);
            break;
        case '.': {
            // The offset comes from the list, while the count picks the place it is measured from,
            // by the same rules as in unpack. The offset may be negative and reach before the
            // mark, though not before the start of the output.
            SV* const v = next_value();
            const IV offset = SvIV(v);
            I64 from;
            if (st->count_kind == COUNT_STAR) {
                from = 0;
            } else if (len == 0) {
                from = (I64)SvCUR(cat);
            } else {
                const pack_template_state* g = st;
                while (--len > 0 && g)
                    g = g->outer;
                from = g ? (I64)g->group_offset : 0;
            }
            const I64 to = (st->flags & TPL_CHAR_MODE) && !(code & MOD_BANG)
                               ? S_hop_chars(cat, from, offset, letter)
                               : from + offset;
            if (to < 0)
                Vesk_croak("'%c' outside of string in pack", '.');
            S_move_to(cat, st, (U64)to);
            break;
        }
        case 'x':
            if (code & MOD_BANG) {
                const I64 n = len ? len : 1;
                // Pads up to a multiple of n: 6 bytes with "x!4" leave a remainder of 2 and get 2
                // NULs. A NUL is one byte and one character, so the fill is the same in both
                // modes.
                const I64 ai = ((st->flags & TPL_CHAR_MODE) ? S_output_chars(cat) : (I64)SvCUR(cat)) % n;
                len = ai ? n - ai : 0;
            }
            S_cat_fill(cat, '\0', (STRLEN)len);
            break;
        case 'X': {
            const I64 cur = (I64)SvCUR(cat);
            const bool chars = (st->flags & TPL_CHAR_MODE) != 0;
            I64 to;
            if (code & MOD_BANG) {
                const I64 n = len ? len : 1;
                // As in unpack, the boundary is found by walking from the start, since the number
                // of characters does not follow from the byte length.
                if (chars) {
                    /* The last character boundary a multiple of n
                     * characters from the start. */
                    const U8* const start = (const U8*)SvPVX(cat);
                    I64 hop = 0, l = n;
                    to = 0;
                    while (hop < cur) {
                        hop += UTF8SKIP(start + hop);
                        if (--l == 0) {
                            to = hop;
                            l = n;
                        }
                    }
                    if (to > cur)
                        Vesk_croak("Malformed UTF-8 string in pack");
                } else {
                    // Drops back to the multiple at or below the position: 7 with "X!4" becomes 7
                    // - 3 = 4.
                    to = cur - cur % n;
                }
            } else if (chars) {
                to = S_hop_chars(cat, cur, -len, letter);
            } else {
                if (len > cur)
                    Vesk_croak("'%c' outside of string in pack", 'X');
                to = cur - len;
            }
            S_move_to(cat, st, (U64)to);
            break;
        }
        case 'a': case 'A': case 'Z': {
            SV* const fromstr = next_value();
            STRLEN flen;
            const char* str = SvPV_const(fromstr, flen);
            // Only notes that a tainted string went in; Vesk_packlist looks at the flag afterwards
            // and marks the output.
            if (VK_tainting && Vesk_sv_tainted(fromstr))
                VK_tainted = true;
            const bool str_utf8 = SvUTF8(fromstr) && !IN_BYTES;
            std::string narrowed;
            if (str_utf8 && !(st->flags & TPL_CHAR_MODE)) {
                // The first UTF-8 string turns byte output into UTF-8 text, so its characters can
                // be stored whole. From then on the template runs in character mode.
                if (!(st->flags & TPL_UTF8_DATA)) {
                    S_marked_upgrade(cat, st);
                    st->flags |= TPL_UTF8_DATA | TPL_CHAR_MODE;
                } else {
                    /* Byte mode over UTF-8 output: characters are
                     * narrowed to bytes. */
                    const U8* p = (const U8*)str;
                    const U8* const e = p + flen;
                    bool wrapped = false;
                    while (p < e) {
                        STRLEN rl = 0;
                        const UV uv = Vesk_utf8n_to_uvuni(p, (STRLEN)(e - p), &rl, UTF8_OK_ANY);
                        if (!rl || rl == (STRLEN)-1)
                            Vesk_croak("Malformed UTF-8 string in pack");
                        wrapped |= uv > 0xFF;
                        narrowed.push_back((char)(uv & 0xFF));
                        p += rl;
                    }
                    if (wrapped)
                        Vesk_ck_warner(WARN_PACK, "Character(s) in '%c' format wrapped in pack", (int)letter);
                    // The narrowed bytes replace the string for the rest of this case, and since
                    // character mode is off they are then treated as a plain byte string.
                    str = narrowed.data();
                    flen = narrowed.size();
                }
            }
            // Only a string that is UTF-8 itself can be appended as it stands. A byte string in
            // character mode goes through S_put, which encodes its bytes.
            const bool as_chars = str_utf8 && (st->flags & TPL_CHAR_MODE);
            /* The field counts characters of a UTF-8 string. */
            const I64 have = as_chars ? (I64)Vesk_utf8_length((const U8*)str, (const U8*)str + flen) : (I64)flen;
            // "*" makes the field as long as the string, with one more place for the NUL of "Z".
            if (st->count_kind == COUNT_STAR)
                len = have + (letter == 'Z');
            I64 take = have < len ? have : len;
            // "Z" with a count keeps its last place for the NUL: "Z3" of "abcd" takes 2 characters
            // and writes "ab" and a NUL. A count of 0 writes nothing.
            if (letter == 'Z' && take >= len)
                take = len > 0 ? len - 1 : 0;
            if (as_chars) {
                const U8* p = (const U8*)str;
                const U8* const e = p + flen;
                for (I64 i = 0; i < take; i++) {
                    const STRLEN skip = UTF8SKIP(p);
                    if (skip > (STRLEN)(e - p))
                        Vesk_croak("Malformed UTF-8 string in pack");
                    p += skip;
                }
                S_cat(cat, str, (STRLEN)(p - (const U8*)str));
            } else {
                S_put(cat, st, str, (STRLEN)take);
            }
            // Fills the rest of the field: "A5" of "ab" adds three spaces, "a5" three NULs. Both
            // characters are a single byte in UTF-8 as well, so no encoding is needed.
            S_cat_fill(cat, letter == 'A' ? ' ' : '\0', (STRLEN)(len - take));
            break;
        }
        case 'b': case 'B': case 'h': case 'H': {
            SV* const fromstr = next_value();
            STRLEN flen;
            const char* const str = SvPV_const(fromstr, flen);
            // Holds one byte per digit character, whichever way the string is stored, so the loop
            // below can index digits directly.
            std::string units;
            if (SvUTF8(fromstr) && !IN_BYTES) {
                const U8* p = (const U8*)str;
                const U8* const e = p + flen;
                while (p < e) {
                    STRLEN rl = 0;
                    const UV uv = Vesk_utf8n_to_uvuni(p, (STRLEN)(e - p), &rl,
                                                      Vesk_ckwarn(WARN_UTF8) ? 0 : UTF8_OK_ANY);
                    if (!rl || rl == (STRLEN)-1)
                        Vesk_croak("Malformed UTF-8 string in pack");
                    units.push_back((char)(uv & 0xFF));
                    p += rl;
                }
            } else {
                units.assign(str, flen);
            }
            const bool bits = letter == 'b' || letter == 'B';
            const I64 field_count = st->count_kind == COUNT_STAR ? (I64)units.size() : len;
            const I64 use = field_count < (I64)units.size() ? field_count : (I64)units.size();
            // Rounds up to whole bytes: 9 binary digits take 2 bytes, 3 hex digits take 2. The
            // buffer starts as zeros, so digits missing from the string count as 0.
            const I64 field_bytes = bits ? (field_count + 7) / 8 : (field_count + 1) / 2;
            std::string out((size_t)field_bytes, '\0');
            for (I64 i = 0; i < use; i++) {
                const U8 c = (U8)units[(size_t)i];
                if (bits) {
                    // Only the lowest bit of the character matters, which is 0 for "0" and 1 for
                    // "1". "b" fills a byte from its lowest bit up, "B" from its highest bit down.
                    if (c & 1)
                        out[(size_t)(i / 8)] |= (char)(letter == 'b' ? 1u << (i % 8) : 0x80u >> (i % 8));
                } else {
                    const bool alpha = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
                    // The low four bits of a letter count from 1, so 9 is added: "a" is 1 + 9 =
                    // 10. A digit's low four bits are its value already.
                    const unsigned nyb = alpha ? ((c & 15u) + 9) & 15u : c & 15u;
                    const bool first = i % 2 == 0;
                    // "H" puts the first digit of a pair in the high half and "h" in the low half:
                    // "41" gives 0x41 with "H2" and 0x14 with "h2".
                    out[(size_t)(i / 2)] |= (char)((letter == 'H') == first ? nyb << 4 : nyb);
                }
            }
            S_put(cat, st, out.data(), out.size());
            break;
        }
        case 'c': case 'C':
            // "C0" switches back to character mode, which needs output that is UTF-8; on byte
            // output it keeps byte mode.
            if (letter == 'C' && len == 0) {
                if (st->flags & TPL_UTF8_DATA)
                    st->flags |= TPL_CHAR_MODE;
                else
                    st->flags &= ~TPL_CHAR_MODE;
                break;
            }
            for (I64 i = 0; i < len; i++) {
                const IV v = S_iv_of(next_value());
                // Out of range only warns. The low 8 bits are packed all the same, so 300 is
                // stored as 44.
                if ((letter == 'c' && (v < -128 || v > 127)) || (letter == 'C' && (v < 0 || v > 255)))
                    Vesk_ck_warner(WARN_PACK, "Character in '%c' format wrapped in pack", (int)letter);
                const U8 b = (U8)(v & 0xFF);
                S_put(cat, st, &b, 1);
            }
            break;
        case 'W':
            for (I64 i = 0; i < len; i++) {
                UV v = S_uv_of(next_value());
                if (IN_BYTES)
                    v &= 0xFF;
                // A value that does not fit a byte turns byte output into UTF-8 text and character
                // mode. If the output is UTF-8 already but in byte mode, the value is cut to 8
                // bits with a warning.
                if (v > 0xFF && !(st->flags & TPL_CHAR_MODE)) {
                    if (!(st->flags & TPL_UTF8_DATA)) {
                        S_marked_upgrade(cat, st);
                        st->flags |= TPL_UTF8_DATA | TPL_CHAR_MODE;
                    } else {
                        Vesk_ck_warner(WARN_PACK, "Character in 'W' format wrapped in pack");
                        v &= 0xFF;
                    }
                }
                // Writes one character, not one byte. The encoded bytes are appended directly, as
                // S_put would encode them again.
                if (st->flags & TPL_CHAR_MODE) {
                    U8 buf[UTF8_MAXBYTES + 1];
                    U8* const e = Vesk_uvuni_to_utf8_flags(buf, v, Vesk_ckwarn(WARN_UTF8) ? 0 : PACK_UNI_QUIET);
                    S_cat(cat, buf, (STRLEN)(e - buf));
                } else {
                    const U8 b = (U8)v;
                    S_cat(cat, &b, 1);
                }
            }
            break;
        case 'U':
            // "U0" makes the output UTF-8 if it is not yet, then lets items write its encoded
            // bytes directly.
            if (len == 0) {
                if (!(st->flags & TPL_UTF8_DATA)) {
                    S_marked_upgrade(cat, st);
                    st->flags |= TPL_UTF8_DATA;
                }
                st->flags &= ~TPL_CHAR_MODE;
                break;
            }
            for (I64 i = 0; i < len; i++) {
                const UV uv = S_uv_of(next_value());
                U8 buf[UTF8_MAXBYTES + 1];
                U8* const e = Vesk_uvuni_to_utf8_flags(buf, uv, Vesk_ckwarn(WARN_UTF8) ? 0 : PACK_UNI_QUIET);
                // In byte mode the encoded bytes go in as they are, so 0xE9 adds 0xC3 0xA9, a
                // single character of UTF-8 output. In character mode each of the two bytes
                // becomes a character of its own, which makes four bytes.
                S_put(cat, st, buf, (STRLEN)(e - buf));
            }
            break;
        case 's': case 'S': case 'i': case 'I': case 'l': case 'L': case 'q': case 'Q':
        case 'j': case 'J': case 'n': case 'N': case 'v': case 'V': {
            const unsigned size = props & PACK_SIZE_MASK;
            const bool big = S_big_endian(code);
            // Lowercase letters fetch the value as signed, so negative numbers keep their two's
            // complement bits. Writing then cuts it to the field's size: 70000 packed with "n"
            // stores 0x11 0x70.
            const bool use_iv = (letter >= 'a' && letter <= 'z') || letter == 'C';
            for (I64 i = 0; i < len; i++) {
                SV* const v = next_value();
                const U64 u = use_iv ? (U64)SvIV(v) : (U64)SvUV(v);
                U8 buf[8];
                S_write_uint(buf, u, size, big);
                S_put(cat, st, buf, size);
            }
            break;
        }
        case 'f': case 'd': case 'F': {
            const unsigned size = props & PACK_SIZE_MASK;
            const bool big = S_big_endian(code);
            for (I64 i = 0; i < len; i++) {
                const NV n = S_nv_of(next_value());
                U64 bits;
                // The value is narrowed to float and its bits are widened to 64, so the same byte
                // writer serves both sizes.
                if (size == 4) {
                    const float f = (float)n;
                    U32 b32;
                    memcpy(&b32, &f, sizeof b32);
                    bits = b32;
                } else {
                    const double d = n;
                    memcpy(&bits, &d, sizeof bits);
                }
                U8 buf[8];
                S_write_uint(buf, bits, size, big);
                S_put(cat, st, buf, size);
            }
            break;
        }
        case 'w':
            for (I64 i = 0; i < len; i++) {
                S_sv_exp_grow(cat, 0)[SvCUR(cat)] = '\0';
                S_pack_ber(cat, st, next_value());
            }
            break;
        case 'u': {
            SV* const fromstr = next_value();
            STRLEN flen;
            const char* str = SvPV_const(fromstr, flen);
            std::string narrowed;
            // uuencoding works on bytes, so a UTF-8 string is narrowed to one byte per character
            // first. Larger characters keep their low 8 bits, with one warning for the string.
            if (SvUTF8(fromstr) && !IN_BYTES) {
                const U8* p = (const U8*)str;
                const U8* const e = p + flen;
                bool wrapped = false;
                while (p < e) {
                    STRLEN rl = 0;
                    const UV uv = Vesk_utf8n_to_uvuni(p, (STRLEN)(e - p), &rl, UTF8_OK_ANY);
                    if (!rl || rl == (STRLEN)-1)
                        Vesk_croak("panic: string is shorter than advertised");
                    wrapped |= uv > 0xFF;
                    narrowed.push_back((char)(uv & 0xFF));
                    p += rl;
                }
                if (wrapped)
                    Vesk_ck_warner(WARN_PACK, "Character(s) in '%c' format wrapped in pack", 'u');
                str = narrowed.data();
                flen = narrowed.size();
            }
            // The count is the bytes per line, rounded down to whole groups of three: "u10" gives
            // 9. Below 3, which includes a plain "u" and "u*", the default of 45 is used.
            I64 per_line = len < 3 ? UU_LINE_DEFAULT : len / 3 * 3;
            if (per_line > UU_LINE_MAX) {
                Vesk_ck_warner(WARN_PACK, "Field too wide in 'u' format in pack");
                per_line = UU_LINE_MAX;
            }
            while (flen > 0) {
                const STRLEN n = flen < (STRLEN)per_line ? flen : (STRLEN)per_line;
                // Large enough for the longest line: the length character, 63 / 3 = 21 groups of
                // four characters, and the newline.
                char line[2 + (UU_LINE_MAX / 3) * 4 + 1];
                char* d = line;
                *d++ = S_uuemap((unsigned)n);
                const U8* b = (const U8*)str;
                for (STRLEN k = 0; k < n; k += 3) {
                    // Bytes beyond the end of the string count as zero, and the characters that
                    // would hold nothing but them become backquotes. A group is four characters
                    // long even at the end, and the line's length tells the reader how many bytes
                    // are real.
                    const unsigned b0 = b[k], b1 = k + 1 < n ? b[k + 1] : 0, b2 = k + 2 < n ? b[k + 2] : 0;
                    *d++ = S_uuemap(b0 >> 2);
                    *d++ = S_uuemap((b0 & 3) << 4 | b1 >> 4);
                    *d++ = S_uuemap(k + 1 < n ? ((b1 & 15) << 2 | b2 >> 6) : 0);
                    *d++ = S_uuemap(k + 2 < n ? (b2 & 63) : 0);
                }
                *d++ = '\n';
                S_put(cat, st, line, (STRLEN)(d - line));
                str += n;
                flen -= n;
            }
            break;
        }
        case 'p': case 'P': {
            const bool big = S_big_endian(code);
            // "P" writes one pointer whatever its count: the count is for unpack, which uses it as
            // the length of the text.
            const I64 fields = letter == 'P' ? 1 : len;
            for (I64 i = 0; i < fields; i++) {
                SV* const v = next_value();
                SvGETMAGIC(v);
                // Stays null for an undefined value, and eight zero bytes are packed.
                const void* addr = nullptr;
                if (SvOK(v)) {
                    // The buffer of a temporary value may be gone or reused by the time the
                    // address is read back.
                    if (SvTEMP(v) || (SvPADTMP(v) && !SvREADONLY(v)))
                        Vesk_ck_warner(WARN_PACK, "Attempt to pack pointer to temporary value");
                    STRLEN l;
                    // A number or another value without a string gets one made here, because the
                    // address packed must be that of a real string buffer. Magic was run once
                    // above, hence the variants that do not run it again.
                    if (!SvPOK(v) && !SvNIOK(v))
                        (void)Vesk_sv_pvn_force_flags(v, &l, 0);
                    else if (!SvPOK(v))
                        (void)SvPV_nomg(v, l);
                    if (SvPOKp(v) && SvPVX(v)) {
                        addr = SvPVX(v);
                        // Without this entry, unpack would treat the address as unknown and give
                        // undef.
                        S_register_pointer(v);
                    }
                }
                U8 buf[POINTER_BYTES];
                S_write_uint(buf, (U64)(uintptr_t)addr, POINTER_BYTES, big);
                S_put(cat, st, buf, POINTER_BYTES);
            }
            break;
        }
        default:
            Vesk_croak("Invalid type '%c' in pack", (int)letter);
        }
        // Puts a NUL after the output without counting it in the length, so the buffer ends
        // properly after each item. Asking for 0 more bytes still guarantees the one this needs.
        S_sv_exp_grow(cat, 0)[SvCUR(cat)] = '\0';
        /* The look-ahead was parsed before this item ran: keep what the
         * item changed (mode flags, a mark pulled back). */
        const U32 kept = st->flags & ~(TPL_SLASH | TPL_COMMA_WARNED);
        const U64 mark = st->group_offset;
        *st = lookahead;
        // The slash and comma flags describe the parsing and come from the look-ahead; the other
        // flags, mode and byte order, come from the item that ran.
        st->flags = kept | (lookahead.flags & (TPL_SLASH | TPL_COMMA_WARNED));
        st->group_offset = mark;
    }
    return beglist;
}

// Entry point of pack: appends the packed list to the given value, which need not be empty. The
// list runs from beglist up to, but not including, endlist.
extern "C" void Vesk_packlist(SV* cat, const char* pat, const char* patend, SV** beglist, SV** endlist) {
    pack_template_state st{};
    st.cursor = pat;
    st.limit = patend;
    st.flags = TPL_PACK;
    // The code below writes straight into the string buffer, so the value must first be a plain
    // writable string and not a reference or a number.
    if (!SvPOK(cat) || SvROK(cat) || SvREADONLY(cat)) {
        STRLEN dummy;
        (void)Vesk_sv_pvn_force_flags(cat, &dummy, 0);
    }
    // When appending to UTF-8 text the template starts in character mode, so that packed bytes
    // become characters like those already there.
    if (SvUTF8(cat) && !IN_BYTES)
        st.flags |= TPL_UTF8_DATA | TPL_CHAR_MODE;
    // The flag is cleared so that, after the run, it shows whether the packed values were tainted.
    // The earlier state is merged back at the end.
    const bool was_tainted = VK_tainted;
    VK_tainted = false;
    (void)S_pack_rec(cat, &st, beglist, endlist);
    // The text was built as raw bytes up to here; this is where the value is marked as UTF-8, from
    // the state the outermost level ended in.
    if (st.flags & TPL_UTF8_DATA)
        SvUTF8_on(cat);
    if (VK_tainted && VK_tainting)
        Vesk_sv_magic(cat, nullptr, 't', nullptr, 0);
    VK_tainted = VK_tainted || was_tainted;
}

OP* Vesk_pp_pack(void) {
    dSP;
    SV** const mark = VK_stack_base + POPMARK;
    SV* const targ = PAD_SV(VK_op->targ);
    // The template is the first argument above the mark, so the values run from mark + 2 to the
    // top of the stack, and one past the top is the end of the list.
    SV* const pat_sv = mark[1];
    STRLEN patlen;
    const char* const pat = SvPV_const(pat_sv, patlen);
    // The target belongs to the op and is used again on each run, so the text and the UTF-8 mark
    // of the last run are cleared first.
    Vesk_sv_setpvn(targ, "", 0);
    SvUTF8_off(targ);
    PUTBACK;
    Vesk_packlist(targ, pat, pat + patlen, mark + 2, sp + 1);
    SvSETMAGIC(targ);
    SPAGAIN;
    // Drops the template and the values from the stack before the single result is pushed.
    sp = mark;
    XPUSHs(targ);
    RETURN;
}
