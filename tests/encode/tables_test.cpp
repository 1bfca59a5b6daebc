/* Every compiled encoding table against the mapping file it was made
 * from, exhaustively: each mapping in both directions, every other byte
 * sequence and every other character refused; and every page of both
 * trees checked for the shape the walker relies on. */
#include "encode.h"
#include "def_t_tables.h"
#include "Byte_tables.h"
#include "CN_tables.h"
#include "EBCDIC_tables.h"
#include "JP_tables.h"
#include "KR_tables.h"
#include "Symbol_tables.h"
#include "TW_tables.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Bytes = std::string;

struct Library {
    const char* dir;
    const encoding_table* const* tables;
    const char* const* maps;
};

const Library kLibraries[] = {
    {"ext/Encode", def_t_tables, def_t_table_maps},
    {"ext/Encode-Byte", Byte_tables, Byte_table_maps},
    {"ext/Encode-CN", CN_tables, CN_table_maps},
    {"ext/Encode-EBCDIC", EBCDIC_tables, EBCDIC_table_maps},
    {"ext/Encode-JP", JP_tables, JP_table_maps},
    {"ext/Encode-KR", KR_tables, KR_table_maps},
    {"ext/Encode-Symbol", Symbol_tables, Symbol_table_maps},
    {"ext/Encode-TW", TW_tables, TW_table_maps},
};

struct TableCase {
    const encoding_table* table;
    std::string map_path;
};

std::vector<TableCase> AllTables() {
    std::vector<TableCase> out;
    const std::string root = std::string(VESK_TEST_DATA) + "/../../";
    for (const Library& lib : kLibraries)
        for (int i = 0; lib.tables[i]; i++)
            out.push_back({lib.tables[i], root + lib.dir + "/" + lib.maps[i]});
    return out;
}

Bytes Utf8(const std::u32string& text) {
    Bytes out;
    for (char32_t c : text) {
        U8 buf[UTF8_MAXBYTES + 1];
        U8* const e = Vesk_uvuni_to_utf8_flags(buf, c, 0);
        out.append((const char*)buf, (size_t)(e - buf));
    }
    return out;
}

struct Mapping {
    std::map<Bytes, Bytes> decode;  // encoding bytes -> UTF-8
    std::map<Bytes, Bytes> encode;  // UTF-8 of one character -> encoding bytes
};

Mapping ReadMap(const std::string& path) {
    Mapping m;
    std::ifstream in(path);
    EXPECT_TRUE(in.good()) << path;
    std::string line;
    while (std::getline(in, line)) {
        line = line.substr(0, line.find('#'));
        std::istringstream fields(line);
        std::string code, text, flag;
        if (!(fields >> code >> text))
            continue;
        fields >> flag;
        Bytes bytes;
        for (size_t i = 2; i + 1 < code.size(); i += 2)
            bytes += (char)std::stoul(code.substr(i, 2), nullptr, 16);
        std::u32string chars;
        for (size_t at = 0; (at = text.find("U+", at)) != std::string::npos; at += 2)
            chars += (char32_t)std::stoul(text.substr(at + 2), nullptr, 16);
        if (flag != ">")
            m.decode[bytes] = Utf8(chars);
        if (flag != "<")
            m.encode[Utf8(chars)] = bytes;
    }
    return m;
}

struct Walk {
    int code;
    STRLEN consumed;
    Bytes out;
};

Walk WalkFrom(const encoding_page* root, const Bytes& in) {
    U8 buf[64];
    STRLEN slen = in.size(), produced = 0;
    const int code = do_encode(root, (const U8*)in.data(), &slen, buf, sizeof buf, &produced, 0,
                               nullptr, 0);
    return {code, slen, Bytes((const char*)buf, produced)};
}

class Table : public ::testing::TestWithParam<TableCase> {};

std::string Hex(const Bytes& b) {
    std::string s;
    char h[4];
    for (unsigned char c : b) {
        snprintf(h, sizeof h, "%02X", c);
        s += h;
    }
    return s;
}

/* Every mapping in both directions, and every byte sequence the mapping
 * does not list refused at its last byte, with nothing written. */
TEST_P(Table, DecodesExactlyItsMapping) {
    const encoding_table* const t = GetParam().table;
    const Mapping m = ReadMap(GetParam().map_path);
    std::set<Bytes> prefixes;
    for (const auto& [code, text] : m.decode)
        for (size_t n = 1; n < code.size(); n++)
            prefixes.insert(code.substr(0, n));
    std::vector<Bytes> todo{Bytes()};
    size_t checked = 0;
    while (!todo.empty()) {
        const Bytes prefix = todo.back();
        todo.pop_back();
        for (int b = 0; b < 256; b++) {
            const Bytes in = prefix + (char)b;
            auto hit = m.decode.find(in);
            const Walk w = WalkFrom(t->decode_root, in);
            if (hit != m.decode.end()) {
                ASSERT_EQ(w.code, CONVERT_DONE) << Hex(in);
                ASSERT_EQ(w.consumed, in.size()) << Hex(in);
                ASSERT_EQ(w.out, hit->second) << Hex(in);
            } else if (prefixes.count(in)) {
                ASSERT_EQ(w.code, CONVERT_PARTIAL) << Hex(in);
                todo.push_back(in);
            } else {
                // Padded to the longest character: a lead byte announces
                // how many bytes follow, and fewer would be partial.
                const Bytes padded = in + Bytes(t->max_char_bytes, '\0');
                const Walk refused = WalkFrom(t->decode_root, padded);
                ASSERT_EQ(refused.code, CONVERT_NO_MAP) << Hex(in);
                ASSERT_EQ(refused.consumed, 0u) << Hex(in);
                ASSERT_EQ(refused.out, "") << Hex(in);
            }
            checked++;
        }
    }
    EXPECT_GE(checked, 256u);
}

/* Every character U+0000-U+10FFFF, surrogates included: the listed ones
 * to their bytes, all others refused. */
TEST_P(Table, EncodesExactlyItsMapping) {
    const encoding_table* const t = GetParam().table;
    const Mapping m = ReadMap(GetParam().map_path);
    size_t mapped = 0;
    for (char32_t c = 0; c <= 0x10FFFF; c++) {
        const Bytes in = Utf8(std::u32string(1, c));
        const Walk w = WalkFrom(t->encode_root, in);
        auto hit = m.encode.find(in);
        if (hit != m.encode.end()) {
            ASSERT_EQ(w.code, CONVERT_DONE) << std::hex << (unsigned)c;
            ASSERT_EQ(w.out, hit->second) << std::hex << (unsigned)c;
            mapped++;
        } else {
            ASSERT_EQ(w.code, CONVERT_NO_MAP) << std::hex << (unsigned)c;
            ASSERT_EQ(w.consumed, 0u);
        }
    }
    EXPECT_EQ(mapped, m.encode.size());
}

/* The shape of a tree: sorted pages ending at 0xFF; completing entries
 * go back to the root with output; a lead byte is one entry with a page
 * of its own whose entries all have one byte less to come; empty entries
 * stay on their page; nothing is approximate. Returns the longest path. */
int CheckPage(const encoding_page* root, const encoding_page* page, int want_left,
              std::set<const encoding_page*>& seen, int* shortest) {
    int longest = 0;
    int prev_last = -1;
    for (const encoding_page* e = page;; e++) {
        EXPECT_GT((int)e->last_byte, prev_last);
        EXPECT_GT((int)e->first_byte, prev_last);
        EXPECT_LE(e->first_byte, e->last_byte);
        EXPECT_EQ(e->in_left & ENCODE_APPROX_BIT, 0);
        const int left = e->in_left & ENCODE_IN_LEFT;
        if (left == 0) {
            EXPECT_EQ(e->out_bytes, nullptr);
            EXPECT_EQ(e->out_length, 0);
            EXPECT_EQ(e->next_page, page);
        } else {
            if (want_left) {
                EXPECT_EQ(left, want_left);
            }
            if (left == 1) {
                EXPECT_EQ(e->next_page, root);
                EXPECT_GT(e->out_length, 0);
                EXPECT_NE(e->out_bytes, nullptr);
                longest = std::max(longest, 1);
                *shortest = std::min(*shortest, 1);
            } else {
                EXPECT_EQ(e->out_length, 0);
                EXPECT_EQ(e->first_byte, e->last_byte);
                EXPECT_TRUE(seen.insert(e->next_page).second) << "a sub-page is shared";
                int sub_short = 99;
                const int depth = CheckPage(root, e->next_page, left - 1, seen, &sub_short);
                EXPECT_EQ(depth, left - 1);
                longest = std::max(longest, depth + 1);
                *shortest = std::min(*shortest, sub_short + 1);
            }
        }
        prev_last = e->last_byte;
        if (e->last_byte == 0xFF)
            break;
    }
    return longest;
}

TEST_P(Table, PagesHaveTheWalkersShape) {
    const encoding_table* const t = GetParam().table;
    std::set<const encoding_page*> seen{t->decode_root};
    int shortest = 99;
    const int decode_depth = CheckPage(t->decode_root, t->decode_root, 0, seen, &shortest);
    if (decode_depth) {
        EXPECT_EQ(decode_depth, t->max_char_bytes);
        EXPECT_EQ(shortest, t->min_char_bytes);
    }
    seen = {t->encode_root};
    shortest = 99;
    EXPECT_LE(CheckPage(t->encode_root, t->encode_root, 0, seen, &shortest), 4);
    EXPECT_GE(t->rep_length, 1);
    EXPECT_EQ(t->names[1], nullptr);
}

/* The direct lookups against the walker on text of each table's own
 * characters mixed with unmapped bytes and characters, ASCII runs, cut
 * characters at the end, output areas too small at every point, and a
 * terminator taken from the text: the same code, counts and output. */
TEST_P(Table, DirectLookupsGiveTheWalkersResults) {
    const encoding_table* const t = GetParam().table;
    const Mapping m = ReadMap(GetParam().map_path);
    for (int direction = 0; direction < 2; direction++) {
        const encoding_page* const root = direction ? t->encode_root : t->decode_root;
        std::vector<Bytes> units;
        for (const auto& [from, to] : direction ? m.encode : m.decode)
            units.push_back(from);
        const Bytes junk[] = {"\x80", "\xC3", "\xE2\x82", "\xFF", "\xED\xA0\x80",
                              "\xF0\x9F\x98\x80", "\xC0\x80", "\xE0\x80\x80",
                              "\xC3\xA9", "\xE2\x82\xAC", "plain ascii text", "\n"};
        uint32_t seed = 12345;
        auto rnd = [&seed](uint32_t n) {
            seed = seed * 1103515245u + 12345u;
            return (seed >> 8) % n;
        };
        for (int round = 0; round < 400; round++) {
            Bytes in;
            const int pieces = (int)rnd(24);
            for (int i = 0; i < pieces; i++) {
                if (!units.empty() && rnd(4) != 0)
                    in += units[rnd((uint32_t)units.size())];
                else
                    in += junk[rnd(sizeof junk / sizeof junk[0])];
            }
            if (rnd(3) == 0 && !in.empty())
                in.pop_back();
            Bytes term;
            if (rnd(4) == 0 && !units.empty()) {
                const Walk w = WalkFrom(root, units[rnd((uint32_t)units.size())]);
                term = w.out;
            }
            const STRLEN dlen = rnd(2) ? 4 * in.size() + 8 : rnd((uint32_t)in.size() * 3 + 2);
            std::vector<U8> a(dlen + 1), b(dlen + 1);
            STRLEN alen = in.size(), blen = in.size(), aout = 0, bout = 0;
            const U8* const trm = term.empty() ? nullptr : (const U8*)term.data();
            const int ac = do_encode(root, (const U8*)in.data(), &alen, a.data(), dlen, &aout, 1,
                                     trm, term.size());
            const int bc = do_convert(root, (const U8*)in.data(), &blen, b.data(), dlen, &bout, 1,
                                      trm, term.size());
            ASSERT_EQ(bc, ac) << Hex(in) << " dlen " << dlen;
            ASSERT_EQ(blen, alen) << Hex(in) << " dlen " << dlen;
            ASSERT_EQ(bout, aout) << Hex(in) << " dlen " << dlen;
            ASSERT_EQ(Bytes((const char*)b.data(), bout), Bytes((const char*)a.data(), aout)) << Hex(in);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(All, Table, ::testing::ValuesIn(AllTables()),
                         [](const ::testing::TestParamInfo<TableCase>& info) {
                             std::string name = info.param.table->names[0];
                             for (char& c : name)
                                 if (!isalnum((unsigned char)c))
                                     c = '_';
                             return name;
                         });

/* ---- The walker's own cases, through the built-in tables --------------- */

const encoding_table* Builtin(const char* name) {
    for (int i = 0; def_t_tables[i]; i++)
        if (strcmp(def_t_tables[i]->names[0], name) == 0)
            return def_t_tables[i];
    return nullptr;
}

TEST(Walker, EdgeCases) {
    const encoding_table* const latin1 = Builtin("iso-8859-1");
    const encoding_table* const null = Builtin("null");
    struct Case {
        const encoding_page* root;
        Bytes in;
        int code;
        STRLEN consumed;
        Bytes out;
    } cases[] = {
        {latin1->encode_root, "", CONVERT_DONE, 0, ""},
        {latin1->encode_root, "\xC3\xA9", CONVERT_DONE, 2, "\xE9"},
        {latin1->encode_root, "\xE2\x82\xAC", CONVERT_NO_MAP, 0, ""},
        {latin1->encode_root, "a\xC3", CONVERT_PARTIAL, 1, "a"},
        {latin1->encode_root, "\x80", CONVERT_NO_MAP, 0, ""},
        {null->encode_root, Bytes("\0", 1), CONVERT_NO_MAP, 0, ""},
        {null->decode_root, "A", CONVERT_NO_MAP, 0, ""},
    };
    for (const Case& c : cases) {
        const Walk w = WalkFrom(c.root, c.in);
        EXPECT_EQ(w.code, c.code) << Hex(c.in);
        EXPECT_EQ(w.consumed, c.consumed) << Hex(c.in);
        EXPECT_EQ(w.out, c.out) << Hex(c.in);
    }
}

TEST(Walker, StopsAfterTheTerminatorCharacter) {
    const Bytes in = "ab\ncd";
    U8 buf[16];
    STRLEN slen = in.size(), produced = 0;
    const int code = do_encode(Builtin("ascii")->decode_root, (const U8*)in.data(), &slen, buf,
                               sizeof buf, &produced, 0, (const U8*)"\n", 1);
    EXPECT_EQ(code, CONVERT_TERM_FOUND);
    EXPECT_EQ(slen, 3u);
    EXPECT_EQ(Bytes((const char*)buf, produced), "ab\n");
}

TEST(Walker, FullOutputAreaWritesNothingOfTheCharacter) {
    U8 buf[1] = {0};
    STRLEN slen = 1, produced = 7;
    const int code = do_encode(Builtin("iso-8859-1")->decode_root, (const U8*)"\xE9", &slen, buf,
                               1, &produced, 0, nullptr, 0);
    EXPECT_EQ(code, CONVERT_DST_FULL);
    EXPECT_EQ(slen, 0u);
    EXPECT_EQ(produced, 0u);
    EXPECT_EQ(buf[0], 0);
}

TEST(Walker, NullOutputAreaCountsTheOutput) {
    STRLEN slen = 3, produced = 0;
    const int code = do_encode(Builtin("iso-8859-1")->decode_root, (const U8*)"a\xE9\xFF", &slen,
                               nullptr, 0, &produced, 0, nullptr, 0);
    EXPECT_EQ(code, CONVERT_DONE);
    EXPECT_EQ(slen, 3u);
    EXPECT_EQ(produced, 5u);
}

/* ---- The vector paths of ASCII and Latin-1 text --------------------------
 *
 * The lookups convert ASCII and Latin-1 text a vector at a time, also
 * for a table over the Latin-1 repertoire in another order (cp37) and
 * the ASCII of any table whose ASCII is itself (cp1252); each
 * boundary unit (bytes and characters at 0x7F/0x80, 0xBF/0xC0, 0xFF and
 * U+0100, malformed and cut UTF-8, cp37's bytes for those characters)
 * is put at every place of inputs of every length up to 100, over
 * backgrounds of ASCII and of two-byte characters, at input and output
 * addresses of every alignment within a vector pair, into an output
 * area with room to spare, an exact one and one a byte short: the same
 * code, counts and output as the walker. */

const encoding_table* AnyTable(const char* name) {
    for (const Library& lib : kLibraries)
        for (int i = 0; lib.tables[i]; i++)
            if (strcmp(lib.tables[i]->names[0], name) == 0)
                return lib.tables[i];
    return nullptr;
}

struct VectorCase {
    const char* table;
    int direction;  /* 0 decode, 1 encode */
    std::vector<Bytes> units;
    std::vector<Bytes> backgrounds;
};

Bytes Background(const Bytes& unit, size_t len) {
    Bytes out;
    while (out.size() < len)
        out += unit;
    out.resize(len);
    return out;
}

void ExpectSameAsWalker(const encoding_page* root, const Bytes& in, size_t align, STRLEN dlen,
                        const char* what) {
    alignas(64) static U8 src[256];
    alignas(64) static U8 a[600], b[600];
    ASSERT_LE(align + in.size(), sizeof src);
    memcpy(src + align, in.data(), in.size());
    U8* const bout_at = b + (align * 3) % 32;
    ASSERT_LE((size_t)(bout_at - b) + dlen, sizeof b);
    STRLEN alen = in.size(), blen = in.size(), aout = 0, bout = 0;
    const int ac = do_encode(root, src + align, &alen, a, dlen, &aout, 1, nullptr, 0);
    const int bc = do_convert(root, src + align, &blen, bout_at, dlen, &bout, 1, nullptr, 0);
    ASSERT_EQ(bc, ac) << what << " " << Hex(in) << " align " << align << " dlen " << dlen;
    ASSERT_EQ(blen, alen) << what << " " << Hex(in) << " align " << align << " dlen " << dlen;
    ASSERT_EQ(bout, aout) << what << " " << Hex(in) << " align " << align << " dlen " << dlen;
    ASSERT_EQ(Bytes((const char*)bout_at, bout), Bytes((const char*)a, aout))
        << what << " " << Hex(in) << " align " << align;
}

TEST(VectorPaths, GiveTheWalkersResultsAtEveryPlaceLengthAndAlignment) {
    const std::vector<Bytes> byte_units = {Bytes("\0", 1), "\x7F", "\x80", "\xBF",
                                           "\xC0", "\xC2", "\xC3", "\xFF"};
    const std::vector<Bytes> utf8_units = {"\x7F", "\xC2\x80", "\xC2\xBF", "\xC3\x80", "\xC3\xBF",
                                           "\xC4\x80", "\xC2", "\xC3", "\x80", "\xBF",
                                           "\xC2\x41", "\xC3\xC3\xA9", "\xC1\xBF", "\xE2\x82\xAC",
                                           "\xFF"};
    /* cp37 holds the Latin-1 repertoire in another order: its bytes for
     * U+0000, U+007F, U+0080, U+00BF, U+00C0, U+00FF, and for "a" and
     * U+00E9 as backgrounds. */
    const std::vector<Bytes> ebcdic_units = {Bytes("\0", 1), "\x07", "\x20", "\xAB",
                                             "\x64", "\xDF"};
    const VectorCase cases[] = {
        {"iso-8859-1", 0, byte_units, {"a", "\xE9", "a\xFF"}},
        {"iso-8859-1", 1, utf8_units, {"a", "\xC3\xA9", "ab\xC2\xA0"}},
        {"ascii", 0, byte_units, {"a", "abc\x80"}},
        {"ascii", 1, utf8_units, {"a", "ab\xC3\xA9"}},
        {"cp37", 0, ebcdic_units, {"\x81", "\x51", "\x81\x82\xDF"}},
        {"cp37", 1, utf8_units, {"a", "\xC3\xA9", "ab\xC2\xA0"}},
        {"cp1252", 0, byte_units, {"a", "ab\x80"}},
        {"cp1252", 1, utf8_units, {"a", "ab\xE2\x82\xAC"}},
    };
    for (const VectorCase& c : cases) {
        const encoding_table* const t = AnyTable(c.table);
        ASSERT_NE(t, nullptr) << c.table;
        const encoding_page* const root = c.direction ? t->encode_root : t->decode_root;
        for (const Bytes& bg : c.backgrounds) {
            for (size_t len = 0; len <= 100; len++) {
                /* Every alignment over the background alone. */
                const Bytes plain = Background(bg, len);
                for (size_t align = 0; align < 32; align++)
                    ExpectSameAsWalker(root, plain, align, 4 * len + 64, c.table);
                for (const Bytes& unit : c.units) {
                    for (size_t at = 0; at + unit.size() <= len; at++) {
                        Bytes in = plain;
                        in.replace(at, unit.size(), unit);
                        const size_t align = (at * 7 + len) % 32;
                        ExpectSameAsWalker(root, in, align, 4 * len + 64, c.table);
                        STRLEN exact = in.size();
                        STRLEN produced = 0;
                        (void)do_encode(root, (const U8*)in.data(), &exact, nullptr, 0, &produced, 1,
                                        nullptr, 0);
                        ExpectSameAsWalker(root, in, align, produced, c.table);
                        if (produced)
                            ExpectSameAsWalker(root, in, align, produced - 1, c.table);
                    }
                }
            }
        }
    }
}

/* The output size the Latin-1 decoding is allocated by: the walker's
 * count, for every length around the vector widths and high bytes at the
 * ends. */
TEST(VectorPaths, Latin1DecodedSizeIsTheWalkersCount) {
    const encoding_page* const root = Builtin("iso-8859-1")->decode_root;
    for (size_t len = 0; len <= 300; len++) {
        for (const Bytes& bg : {Bytes("a"), Bytes("\xFF"), Bytes("ab\x80\x7F")}) {
            const Bytes in = Background(bg, len);
            STRLEN slen = in.size(), produced = 0;
            (void)do_encode(root, (const U8*)in.data(), &slen, nullptr, 0, &produced, 0, nullptr, 0);
            EXPECT_EQ(do_convert_size(root, (const U8*)in.data(), in.size()), produced) << Hex(in);
        }
    }
    /* Past the point where per-lane counts are summed. */
    const Bytes many(255 * 16 * 3 + 5, '\xE9');
    EXPECT_EQ(do_convert_size(root, (const U8*)many.data(), many.size()), 2 * many.size());
}

} // namespace
