/* The start class the optimiser gathers when no single node starts every
 * match: which characters it admits, when none is installed, and that
 * the prefilter using it never loses a match. */
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include "../../src/regex/regcomp.h"
#include "support.h"

using namespace retest;

namespace {

/* The installed start class when it is a gathered class (a node of no
 * program, kept in a data slot of kind 'f'), else null. */
regnode* synthetic_class(REGEXP* rx) {
    regexp_program* prog = RX_PROG(rx);
    regnode* cl = prog->start_class;
    if (!cl || !prog->data) return nullptr;
    for (U32 i = 0; i < prog->data->count; i++)
        if (prog->data->kinds[i] == 'f' && prog->data->slots[i] == cl) return cl;
    return nullptr;
}

/* The characters of the list the class admits, as a string of them (all
 * but printable ASCII as \x{..}). */
std::string admitted(REGEXP* rx, regnode* cl, const std::vector<U32>& probe) {
    std::string out;
    for (U32 c : probe) {
        if (!S_reg_class_match(RX_PROG(rx), cl, c)) continue;
        if (c > 0x20 && c < 0x7F) out += char(c);
        else out += "\\x{" + [](U32 v) { char b[16]; snprintf(b, sizeof b, "%x", v); return std::string(b); }(c) + "}";
    }
    return out;
}

/* A probe of letters, digits, punctuation and characters beyond ASCII. */
const std::vector<U32> probe = {'\n', ' ', '0', '5', 'A', 'B', 'K', 'X', '_', 'a', 'b', 'c', 'k', 'x', 'y', 'z',
                                0x85, 0xA0, 0xDF, 0xE9, 0x100, 0x212A};

}  // namespace

TEST(RegexStartClass, GatheredClassesAdmitEveryFirstCharacter) {
    struct Case { const char* pat; U32 flags; const char* want; };   // want null: no gathered class
    const Case cases[] = {
        // An optional item widens the class by what may follow it.
        {"a?b", 0, "ab"},
        {"x?[yz]w", 0, "xyz"},
        {"a*bc", 0, "ab"},
        {"(?:ab)?cd", 0, "ac"},
        // A lookbehind says nothing of the first character; "." admits all
        // but a newline.
        {"(?<=a).", 0, "\\x{20}05ABKX_abckxyz\\x{85}\\x{a0}\\x{df}\\x{e9}\\x{100}\\x{212a}"},
        // A lookahead narrows what follows; the class of before the
        // optional item is ANDed in at the end.
        {"(?<=x)(?=[ab])\\w?c", 0, "ab"},
        // A lookahead that may match empty bounds nothing.
        {"(?=a?)\\db", 0, "05\\x{100}\\x{212a}"},
        // Word and space types on a UTF-8 subject take Latin-1 letters and
        // spaces, and characters above 255.
        {"\\w?x", 0, "05ABKX_abckxyz\\x{85}\\x{a0}\\x{df}\\x{e9}\\x{100}\\x{212a}"},
        {"\\s?x", 0, "\\x{a}\\x{20}x\\x{85}\\x{a0}\\x{df}\\x{e9}\\x{100}\\x{212a}"},
        {"\\d?x", 0, "05x\\x{100}\\x{212a}"},
        // Case-folded literals keep their twins, the Latin-1 bytes (sharp
        // s folds to "ss") and everything above 255 (the Kelvin sign).
        {"x?k", RXf_PMf_FOLD, "KXkx\\x{85}\\x{a0}\\x{df}\\x{e9}\\x{100}\\x{212a}"},
        // None: the first character is fixed by an anchored literal, the
        // pattern may match empty, or anything may start it.
        {"abc", 0, nullptr},
        {"a?", 0, nullptr},
        {"(?<=a)\\C", 0, nullptr},
        {"(?:a|\\d)x", 0, nullptr},
        {"a?.b", 0, nullptr},
        {"(a)?\\1b", 0, nullptr},
        {"\\d?(?i:k)", 0, nullptr},
        {"x+y", 0, nullptr},
        // A single leading node plays the part itself.
        {"\\d+x", 0, nullptr},
        // Verbs decide by where attempts start: no class is gathered.
        {"a?(*COMMIT)b", 0, nullptr},
    };
    for (const Case& c : cases) {
        REGEXP* rx = compile(c.pat, c.flags);
        ASSERT_TRUE(rx) << c.pat;
        regnode* cl = synthetic_class(rx);
        if (!c.want) {
            EXPECT_EQ(cl, nullptr) << c.pat;
        } else {
            ASSERT_NE(cl, nullptr) << c.pat;
            EXPECT_EQ(cl->type, ANYOF) << c.pat;
            EXPECT_FALSE(cl->flags & (CLASS_EOS | CLASS_INVERT)) << c.pat;
            EXPECT_EQ(admitted(rx, cl, probe), c.want) << c.pat;
        }
        Vesk_pregfree(rx);
    }
}

TEST(RegexStartClass, LeadingRunKeepsItsSkip) {
    // The run skip serves a leading x+ better than a class of one byte.
    REGEXP* rx = compile("x+y");
    ASSERT_TRUE(rx);
    EXPECT_TRUE(RX_BODY(rx)->engine_flags & ENG_SKIP);
    Vesk_pregfree(rx);
}

TEST(RegexStartClass, LocaleClassesAreDecidedAtMatchTime) {
    // Under the locale pragma a word character is the locale's: the class
    // carries the word class bit instead of a fixed set.
    REGEXP* rx = compile("a?\\w", RXf_PMf_LOCALE);
    ASSERT_TRUE(rx);
    regnode* cl = synthetic_class(rx);
    ASSERT_NE(cl, nullptr);
    EXPECT_TRUE(ANYOF_TEST(cl, 'a'));
    EXPECT_FALSE(ANYOF_TEST(cl, 'b'));
    EXPECT_TRUE(cl->flags & CLASS_POSIXL);
    EXPECT_TRUE(cl->flags & CLASS_LOCALE);
    EXPECT_EQ(ANYOF_CLASSBITS(cl)[0], 1);
    EXPECT_TRUE(S_reg_class_match(RX_PROG(rx), cl, 'b'));
    Vesk_pregfree(rx);
}

TEST(RegexStartClass, PrefilterWithTheClassFindsEveryMatch) {
    /* Patterns whose gathered class is installed, on byte and UTF-8
     * subjects: the first match and its span are those of a search that
     * tries every position. */
    struct Case { const char* pat; U32 flags; };
    const Case pats[] = {
        {"a?bcd", 0}, {"x?[yz]ww", 0}, {"(?<=x)(?=[ab])\\w?cde", 0}, {"(?=a?)\\dbcd", 0}, {"\\w?xyz", 0},
        {"\\s?xyz", 0}, {"x?kqq", RXf_PMf_FOLD}, {"\\d?xyz", 0}, {"(?<=a).qq", 0}, {"[\\x{e9}\\x{100}]?xyz", 0},
        {"\\h?xyz", 0}, {"\\v?xyz", 0}, {"\\R?xyz", 0}, {"(?:ab)*cd", 0}, {"a{0,2}bcd", 0},
        {"(?i:x?ss)qq\\x{100}?", 0}, {"(?i:x?ss)qq", 0}, {"(?i:x?\\x{3bc})qq", 0},
        {"(?i:[\\x{3c3}z])qq", 0},
    };
    const char* subjects[] = {
        "..bcd..", "..abcd", "zww yww", "acde xbcde", "xccde xacde", "\xc3\xa9xyz", "\xc2\xa0xyz", "\xc2\x85xyz",
        "\xe2\x80\x80xyz", "\xe2\x84\xaaqq", "\xc3\x9fkqq", "Kqq", "\xc4\x80xyz", "\xc3\xa9qq aqq", "aaabcd",
        "ababcd", "\xc3\xa9\xc4\x80xyz", "\r\nxyz", "\nxyz", "a1bcd 1bcd", "\xc3\x9fqq", "\xc2\xb5qq", "\xce\xa3qq",
    };
    for (const Case& c : pats) {
        REGEXP* rx = compile(c.pat, c.flags);
        ASSERT_TRUE(rx) << c.pat;
        for (const char* s : subjects) {
            for (bool utf8 : {false, true}) {
                SV* sv = Vesk_newSVpvn(s, strlen(s));
                if (utf8) SvUTF8_on(sv);
                auto run = [&]() {
                    if (!Vesk_regexec_flags(rx, SvPVX(sv), SvEND(sv), SvPVX(sv), 0, sv, nullptr, 0)) return std::string("-");
                    return std::to_string(RX_OFFS(rx)[0].start) + "," + std::to_string(RX_OFFS(rx)[0].end);
                };
                const std::string fast = run();
                Vesk_reg_set_start_optimised(false);
                const std::string plain = run();
                Vesk_reg_set_start_optimised(true);
                EXPECT_EQ(fast, plain) << c.pat << " on " << s << (utf8 ? " (UTF-8)" : "");
                SvREFCNT_dec(sv);
            }
        }
        Vesk_pregfree(rx);
    }
}
