/* dump.cpp: debugging dumps — escaped strings, one-line value
 * descriptions, the indented value dump and the op-tree dump.
 *
 * Invariant: a dump only reads what it shows. The exceptions are stated
 * where they happen: op sequence numbers are handed out on first sight and
 * kept for the interpreter's life (so two dumps of one tree agree), an
 * array dump may create the array's length proxy, and a hash dump resets
 * the hash's iterator (it skips the entries while an iteration runs). All
 * output goes through a VeskIO handle; scratch values are mortals or are
 * freed before return. */
#include "vesk.h"
#include "dump.h"

#include <cstdio>
#include <initializer_list>

/* ====================================================================== */
/* Escaping and short value descriptions                                  */
/* ====================================================================== */

/* Pieces of an escaped string are formatted in a small stack buffer; the
 * longest piece, "\x{ffffffffffffffff}", fits with room to spare. */
static constexpr size_t PV_PIECE_MAX = 32;

// Walks the source character by character and appends one finished piece at a time to `dsv`. `max`
// limits the output bytes of this call, with 0 for no limit, and a piece that would pass the limit
// is left out whole. For "a", tab, "b" with max 2, the "a" fits but the two-byte \t would make 3,
// so the result is "a" and *escaped is 1. The returned pointer is `dsv`'s own buffer.
extern "C" char* Vesk_pv_escape(SV* dsv, const char* str, STRLEN count, STRLEN max,
                                STRLEN* escaped, U32 flags) {
    const char esc = (flags & PV_SHOW_PERCENT) ? '%' : '\\';
    // Without PV_SHOW_QUOTED there is no quote to protect, so `dq` repeats `esc` and the tests on
    // `dq` below add nothing; a double quote is then printed plainly.
    const char dq = (flags & PV_SHOW_QUOTED) ? '"' : esc;
    if (!(flags & PV_SHOW_APPEND))
        Vesk_sv_setpvn(dsv, "", 0);
    const U8* const start = (const U8*)str;
    const U8* const end = start + count;
    // Decides between characters and bytes once for the whole string. With the automatic flag, a
    // single malformed sequence anywhere makes the entire string be shown byte by byte.
    const bool chars = (flags & PV_SHOW_UTF8) ||
                       ((flags & PV_SHOW_UTF8_AUTO) && Vesk_is_utf8_string(start, count));
    const U8* pv = start;
    STRLEN wrote = 0;
    while (pv < end && (!max || wrote < max)) {
        STRLEN readsize = 1;
        UV u = *pv;
        // A decoded length of 0 is raised to 1, because `pv` advances by `readsize` and the loop
        // would otherwise stay on the same byte for ever.
        if (chars) {
            u = Vesk_utf8_to_uvchr(pv, &readsize);
            if (readsize == 0)
                readsize = 1;
        }
        // The low byte is enough for the branches after the hexadecimal one, since values above
        // 255 are caught there first. A decoded character from 128 to 255 ends up as octal: 0xE9
        // becomes \351.
        const U8 c = (U8)(u & 0xFF);
        char piece[PV_PIECE_MAX];
        int len = 1;
        piece[0] = (char)c;
        // A wide character such as 0x263A becomes \x{263a}, or %x{263a} with the percent escape.
        // PV_SHOW_FIRST_ONLY gives the bare digits, 263a. This test stands before PV_SHOW_RAW, so
        // a character above 255 is written in hexadecimal even in raw mode.
        if (u > 255 || (flags & PV_SHOW_ALL_HEX)) {
            len = (flags & PV_SHOW_FIRST_ONLY)
                      ? snprintf(piece, sizeof piece, "%lx", (unsigned long)u)
                      : snprintf(piece, sizeof piece, "%cx{%lx}", esc, (unsigned long)u);
        } else if (flags & PV_SHOW_RAW) {
            /* the character as it is */
        } else if (c >= 32 && c <= 126 && c != (U8)dq && c != (U8)esc) {
            /* printable: itself */
        } else {
            char letter = 0;
            switch (c) {
            case '\t': letter = 't'; break;
            case '\n': letter = 'n'; break;
            case '\v': letter = 'v'; break;
            case '\f': letter = 'f'; break;
            case '\r': letter = 'r'; break;
            default:
                // The quote and the escape character are escaped by putting the escape character
                // in front. With '%' as escape, a percent sign becomes %% while a backslash passes
                // as ordinary printable text.
                if (c == (U8)dq || c == (U8)esc)
                    letter = (char)c;
            }
            if (letter) {
                piece[0] = esc;
                piece[1] = letter;
                len = 2;
            } else {
                /* Three digits when a digit follows, so it is not read as
                 * part of the octal escape. */
                const bool digit_next = pv + readsize < end && pv[readsize] >= '0' && pv[readsize] <= '9';
                // A NUL before '7' becomes \0007, while a NUL before 'x' or at the end of the
                // string becomes \0. The lookahead skips `readsize` bytes, so it sees the next
                // character and not the rest of this one.
                len = snprintf(piece, sizeof piece, digit_next ? "%c%03o" : "%c%o", esc, c);
            }
        }
        // Tested before appending, so the output never ends in half an escape. `pv` has not moved
        // yet, which leaves the dropped character out of *escaped.
        if (max && wrote + (STRLEN)len > max)
            break;
        if (len > 1)
            Vesk_sv_catpvn_flags(dsv, piece, (STRLEN)len, SV_OPT_GMAGIC);
        else
            Vesk_sv_catpvf(dsv, "%c", c);
        wrote += (STRLEN)len;
        if (flags & PV_SHOW_FIRST_ONLY)
            break;
        pv += readsize;
    }
    // Counts source bytes consumed, not output bytes written. Vesk_pv_pretty compares it with the
    // source length to learn whether the text was cut.
    if (escaped)
        *escaped = (STRLEN)(pv - start);
    return SvPVX(dsv);
}

// Wraps Vesk_pv_escape: opening delimiter, start colour, text, end colour, closing delimiter, then
// the ellipsis outside the delimiters. `max` limits the escaped text alone, so the result can be
// longer. "hello" with max 3, quotes and ellipsis gives "hel"... with the dots after the closing
// quote. PV_SHOW_QUOTED wins over PV_SHOW_ANGLES when both are set.
extern "C" char* Vesk_pv_pretty(SV* dsv, const char* str, STRLEN count, STRLEN max,
                                const char* start_color, const char* end_color, U32 flags) {
    if (!(flags & PV_SHOW_APPEND))
        Vesk_sv_setpvn(dsv, "", 0);
    if (flags & PV_SHOW_QUOTED)
        Vesk_sv_catpvs(dsv, "\"");
    else if (flags & PV_SHOW_ANGLES)
        Vesk_sv_catpvs(dsv, "<");
    if (start_color)
        Vesk_sv_catpvn_flags(dsv, start_color, strlen(start_color), SV_OPT_GMAGIC);
    STRLEN escaped = 0;
    // PV_SHOW_APPEND is forced here because `dsv` already holds the opening delimiter and colour,
    // and Vesk_pv_escape would clear them otherwise.
    Vesk_pv_escape(dsv, str, count, max, &escaped, flags | PV_SHOW_APPEND);
    if (end_color)
        Vesk_sv_catpvn_flags(dsv, end_color, strlen(end_color), SV_OPT_GMAGIC);
    if (flags & PV_SHOW_QUOTED)
        Vesk_sv_catpvs(dsv, "\"");
    else if (flags & PV_SHOW_ANGLES)
        Vesk_sv_catpvs(dsv, ">");
    // The dots depend on source bytes left over, so a string that ends exactly at the limit gets
    // none.
    if ((flags & PV_SHOW_ELLIPSIS) && escaped < count)
        Vesk_sv_catpvs(dsv, "...");
    return SvPVX(dsv);
}

// Replaces the contents of `dsv`, so two displays cannot share one scratch value within a single
// print call. `cur` is the string's length and `len` its buffer size. The byte at pv[cur] is read
// only when `len` is greater than `cur`; callers that know of no byte there pass 0 as `len`, which
// turns the NUL test off.
extern "C" char* Vesk_pv_display(SV* dsv, const char* pv, STRLEN cur, STRLEN len,
                                 STRLEN pvlim) {
    Vesk_pv_pretty(dsv, pv, cur, pvlim, nullptr, nullptr, PV_SHOW_QUOTED | PV_SHOW_ELLIPSIS);
    /* The terminating NUL is shown: its absence is what a dump hunts. */
    if (len > cur && pv[cur] == '\0')
        Vesk_sv_catpvs(dsv, "\\0");
    return SvPVX(dsv);
}

/* Pointer value and type byte a dump takes for garbage and never reads. */
static constexpr uintptr_t WILD_ADDRESS = 0x55555555;
static constexpr U32 WILD_TYPE_BYTE = 0x55;
/* Number of value types with names; higher type bytes are freed heads. */
static constexpr unsigned SV_TYPE_COUNT = 16;

/* The front offset of a string with SVf_OOK: the byte before the string
 * holds it, or is 0 and the STRLEN before that byte holds it (the layout
 * the value unit writes). */
static STRLEN S_front_offset(const char* pv) {
    // An offset of 5 is stored as the byte 5 directly before the string. A zero byte says that the
    // offset is the full STRLEN that ends just before that byte.
    const U8 byte = (U8)pv[-1];
    if (byte)
        return byte;
    STRLEN delta;
    // Copied with memcpy because the number lies at whatever address the string start dictates,
    // which need not be aligned for a STRLEN.
    memcpy(&delta, pv - 1 - sizeof(STRLEN), sizeof(STRLEN));
    return delta;
}

// The address is compared first, so the flags at the wild address are never read. Null is not
// covered: callers test for it before they call.
static bool S_is_wild(const SV* sv) {
    return (uintptr_t)sv == WILD_ADDRESS || (SvFLAGS(sv) & SVTYPEMASK) == WILD_TYPE_BYTE;
}

// Indexed by the type number, so the order must follow the svtype values. Vesk_sv_peek uses these
// short names, after it has refused types from SV_TYPE_COUNT up.
static const char* const svshorttypenames[SV_TYPE_COUNT] = {
    "UNDEF", "BIND", "IV", "NV", "PV", "PVIV", "PVNV", "PVMG",
    "REGEXP", "GV", "PVLV", "AV", "HV", "CV", "FM", "IO",
};
// The long names for the header line of Vesk_do_sv_dump, in the same type order as the short
// table. A new value type needs a row in both tables and a higher SV_TYPE_COUNT.
static const char* const svtypenames[SV_TYPE_COUNT] = {
    "NULL", "BIND", "IV", "NV", "PV", "PVIV", "PVNV", "PVMG",
    "REGEXP", "PVGV", "PVLV", "PVAV", "PVHV", "PVCV", "PVFM", "PVIO",
};

/* Flag sets that mark an immortal as changed since start-up. */
static constexpr U32 IMMORTAL_UNDEF_DIRTY = 0x02F0FF00;
// Bits that must all be clear in the true and false values; one of them set is enough to count as
// changed.
static constexpr U32 IMMORTAL_BOOL_DIRTY = 0x02F00800;
// Bits that must all be set in the true and false values, so the test compares the masked flags
// with the whole mask rather than with zero.
static constexpr U32 IMMORTAL_BOOL_SET = 0x08006600;
/* A reference chain is cut once its description passes this length, which
 * also ends loops through circular references. */
static constexpr STRLEN PEEK_CHAIN_CUT = 10;
/* Output limit of the string displays in a description. */
static constexpr STRLEN PEEK_PVLIM = 127;

/* Whether the current statement formats numbers under the locale hint. */
static constexpr U32 HINT_LOCALE_BIT = 0x4;
// While code is being compiled, or when no statement is current, the hints under construction in
// VK_hints apply; otherwise the running statement's own hints do.
static bool S_in_locale(void) {
    const U32 hints = (VK_curcop == &VK_compiling || !VK_curcop) ? VK_hints : VK_curcop->hints;
    return (hints & HINT_LOCALE_BIT) != 0;
}

/* Formats a double in the standard numeric locale. */
static void S_cat_nv(SV* t, const char* pat, NV nv) {
    // The decision is taken once and kept, so the switch back happens exactly when the switch was
    // made, whatever the first call does to the locale state.
    const bool swap = VK_numeric_local && S_in_locale();
    if (swap)
        Vesk_set_numeric_standard();
    Vesk_sv_catpvf(t, pat, nv);
    if (swap)
        Vesk_set_numeric_local();
}

/* Debugging switches: this build has no -D, so they stay 0 unless an
 * embedder or a test sets them. */
extern "C" {
VK_EXPORT U32 VK_debug = 0;
}

// Tells Vesk_sv_peek whether the name of a special value says it all. For undef and the
// placeholder, the flags decide, read-only included. For the true and false values the contents
// must match too: an empty string with 0.0, or "1" with 1.0. A false answer makes the peek add a
// colon and describe the value like any other.
static bool S_immortal_pristine(SV* sv) {
    const U32 f = SvFLAGS(sv);
    if (sv == &VK_sv_undef || sv == &VK_sv_placeholder)
        return (f & IMMORTAL_UNDEF_DIRTY) == 0 && (f & SVf_READONLY);
    if (f & IMMORTAL_BOOL_DIRTY)
        return false;
    if ((f & IMMORTAL_BOOL_SET) != IMMORTAL_BOOL_SET)
        return false;
    if (sv == &VK_sv_no)
        return SvCUR(sv) == 0 && SvNVX(sv) == 0.0;
    return SvCUR(sv) == 1 && SvPVX(sv) && SvPVX(sv)[0] == '1' && SvNVX(sv) == 1.0;
}

// Describes a value in one line by following references from the outside in: each reference adds a
// backslash, and the value at the end adds its type and contents. A reference to a reference to
// the integer 5 reads \\IV(5). The text belongs to a mortal, so it lasts only until the
// temporaries are freed; a caller that needs it longer must copy it.
extern "C" char* Vesk_sv_peek(SV* sv) {
    SV* const t = Vesk_sv_newmortal();
    Vesk_sv_setpvn(t, "", 0);
    int unref = 0;
    // `sv` moves along the reference chain, so the starting value is remembered here for the taint
    // test at the end.
    SV* const described = sv;
    for (;;) {
        if (!sv) {
            Vesk_sv_catpvs(t, "VOID");
            goto finish;
        }
        // Must come before the refcount and type are looked at, because a wild pointer may not be
        // read.
        if (S_is_wild(sv)) {
            Vesk_sv_catpvs(t, "WILD");
            goto finish;
        }
        if (sv == &VK_sv_undef || sv == &VK_sv_no || sv == &VK_sv_yes ||
            sv == &VK_sv_placeholder) {
            Vesk_sv_catpvf(t, "%s", sv == &VK_sv_undef ? "SV_UNDEF"
                                    : sv == &VK_sv_no  ? "SV_NO"
                                    : sv == &VK_sv_yes ? "SV_YES" : "SV_PLACEHOLDER");
            if (S_immortal_pristine(sv))
                goto finish;
            // No jump here: a changed special value goes on to the reference test and the type
            // description below, so its actual contents follow the colon.
            Vesk_sv_catpvs(t, ":");
        } else if (SvREFCNT(sv) == 0) {
            // A value with no references left is put in parentheses. `unref` counts the ones
            // opened, and the loop at the finish label closes the same number on every path, the
            // early exits included.
            Vesk_sv_catpvs(t, "(");
            unref++;
        } else if (VK_debug & DEBUG_BIT_REFCNT) {
            // Searches the whole stack of temporaries, which is why it runs only under the
            // refcount switch. A value with three references that is also a temporary shows <3T>;
            // with a single reference just <T> appears, and nothing if it is no temporary.
            bool on_tmps = false;
            for (I32 ix = VK_tmps_ix; ix >= 0; ix--)
                if (VK_tmps_stack[ix] == sv) {
                    on_tmps = true;
                    break;
                }
            if (SvREFCNT(sv) > 1)
                Vesk_sv_catpvf(t, "<%lu%s>", (unsigned long)SvREFCNT(sv), on_tmps ? "T" : "");
            else if (on_tmps)
                Vesk_sv_catpvs(t, "<T>");
        }
        if (!SvROK(sv))
            break;
        Vesk_sv_catpvs(t, "\\");
        // Eleven backslashes pass the limit of 10, so the text is cut back to three backslashes
        // and "..." is added. Any opening parentheses count too: with one, the text is cut to four
        // characters, which keeps it, and the finish loop still closes it.
        if (SvCUR(t) + (STRLEN)unref > PEEK_CHAIN_CUT) {
            SvCUR_set(t, (STRLEN)unref + 3);
            // Setting the length alone leaves the old text in the buffer, so the terminator has to
            // be written at the new end as well.
            SvPVX(t)[SvCUR(t)] = '\0';
            Vesk_sv_catpvs(t, "...");
            goto finish;
        }
        sv = SvRV(sv);
    }
    {
        const unsigned type = SvTYPE(sv);
        if (type == SVt_PVCV) {
            // A code value ends the description with its name and its contents are not shown.
            // Without a glob, or with a glob that has no name, the result is CV().
            GV* gv = CvGV((CV*)sv);
            Vesk_sv_catpvf(t, "CV(%s)", gv && GvNAME_HEK(gv) ? GvNAME(gv) : "");
            goto finish;
        }
        // This test protects the table lookup that follows, since type numbers from SV_TYPE_COUNT
        // up have no row.
        if (type >= SV_TYPE_COUNT) {
            Vesk_sv_catpvs(t, "FREED");
            goto finish;
        }
        Vesk_sv_catpvf(t, "%s", svshorttypenames[type]);
        if (type == SVt_NULL)
            goto finish;
        // The first form that applies is the one shown, in the order string, double, integer. A
        // value that carries both the string "12" and the integer 12 therefore appears by its
        // string only.
        if (SvPOKp(sv)) {
            if (!SvPVX(sv)) {
                Vesk_sv_catpvs(t, "(null)");
            } else {
                SV* const tmp = Vesk_newSVpvn("", 0);
                Vesk_sv_catpvs(t, "(");
                if (SvOOK(sv)) {
                    const STRLEN delta = S_front_offset(SvPVX(sv));
                    // Shows the front part that was chopped off, in brackets before the live
                    // string. The offset marker lies within that part: "abcdef" with two
                    // characters removed shows "a\2" in the brackets, as the byte before "cdef"
                    // now holds the offset 2.
                    Vesk_sv_catpvf(t, "[%s]", Vesk_pv_display(tmp, SvPVX(sv) - delta, delta, 0,
                                                              PEEK_PVLIM));
                }
                Vesk_sv_catpvf(t, "%s)", Vesk_pv_display(tmp, SvPVX(sv), SvCUR(sv), SvLEN(sv),
                                                         PEEK_PVLIM));
                if (SvUTF8(sv))
                    Vesk_sv_catpvf(t, " [UTF8 \"%s\"]",
                                   Vesk_sv_uni_display(tmp, sv, 6 * SvCUR(sv),
                                                       UNI_SHOW_PRINTABLE | UNI_SHOW_ESCAPES));
                SvREFCNT_dec(tmp);
            }
        } else if (SvNOKp(sv)) {
            S_cat_nv(t, "(%g)", SvNVX(sv));
        } else if (SvIOKp(sv)) {
            if (SvIsUV(sv))
                Vesk_sv_catpvf(t, "(%lu)", (unsigned long)SvUVX(sv));
            else
                Vesk_sv_catpvf(t, "(%ld)", (long)SvIVX(sv));
        } else {
            // Reached by values with no string, double or integer flag, such as arrays and hashes,
            // which thus appear as AV() and HV().
            Vesk_sv_catpvs(t, "()");
        }
    }
finish:
    while (unref-- > 0)
        Vesk_sv_catpvs(t, ")");
    // Asks about the value the caller passed, not the one the chain ended at. The wild test is
    // repeated because the finish label is also reached with a pointer that must not be read.
    if (VK_tainting && described && !S_is_wild(described) && SvMAGICAL(described) &&
        Vesk_sv_tainted(described))
        Vesk_sv_catpvs(t, " [tainted]");
    return SvPOK(t) ? SvPVX(t) : Vesk_sv_2pv_flags(t, nullptr, SV_OPT_GMAGIC);
}

/* ====================================================================== */
/* Value dump                                                             */
/* ====================================================================== */

/* Pad names carry this per-type bit; it changes how the flag bits read. */
static constexpr U32 PADNAME_BIT = 0x40000000;
/* A sub compiled from source, in the value flags of a code value. */
static constexpr U32 CV_COMPILED_BIT = 0x80000000;
/* Default nesting limit of Vesk_sv_dump for references. */
static constexpr I32 SV_DUMP_REF_MAXNEST = 4;
/* Chain lengths counted exactly in a hash's distribution; longer chains
 * share the last counter. */
static constexpr int HASH_FREQ_MAX = 200;
/* Digits of a double in a value dump. */
static constexpr int NV_DUMP_DIGITS = 15;

// The type alone does not make a glob: the scream bit must be on and the string bit off. The dump
// relies on this before it reads glob fields, because other values of these two types are shown by
// their number and string fields.
static bool S_is_real_glob(const SV* sv) {
    const svtype t = SvTYPE(sv);
    return (t == SVt_PVGV || t == SVt_PVLV) &&
           (SvFLAGS(sv) & (SVp_SCREAM | SVp_POK)) == SVp_SCREAM;
}
// The pad-name bit counts on these two types only. For such a value the dump reads the number slot
// as a pair of statement numbers, and several flag bits get other names.
static bool S_is_padname(const SV* sv) {
    const svtype t = SvTYPE(sv);
    return (t == SVt_PVNV || t == SVt_PVMG) && (SvFLAGS(sv) & PADNAME_BIT);
}

// Writes the indent and then the formatted text, without adding a newline. Callers use this to
// start a line here and finish it with VeskIO_printf or VeskIO_putc. The text is built in a
// scratch value first and written as a C string, so a NUL in it would end the output.
extern "C" void Vesk_dump_vindent(I32 level, VeskIO* file, const char* pat, va_list* args) {
    VeskIO_printf(file, "%*s", (int)(level * VK_dumpindent), "");
    SV* const line = Vesk_newSVpvn("", 0);
    Vesk_sv_vcatpvf(line, pat, args);
    VeskIO_puts(file, SvPVX(line));
    SvREFCNT_dec(line);
}

// Only the first line of a text gets the indent; a pattern with embedded newlines must bring its
// own spaces for the lines after it.
extern "C" void Vesk_dump_indent(I32 level, VeskIO* file, const char* pat, ...) {
    va_list args;
    va_start(args, pat);
    Vesk_dump_vindent(level, file, pat, &args);
    va_end(args);
}

// Prints the address and, if there is one, the package name. The type is checked before the name
// is read, so a pointer to something that is no hash still gives its address. A null pointer gives
// 0x0. Leading spaces in the line are part of the `name` the caller passes.
extern "C" void Vesk_do_hv_dump(I32 level, VeskIO* file, const char* name, HV* sv) {
    const char* hvname = sv && SvTYPE((SV*)sv) == SVt_PVHV ? HvNAME(sv) : nullptr;
    Vesk_dump_indent(level, file, "%s = 0x%lx", name, (unsigned long)(uintptr_t)sv);
    if (hvname)
        VeskIO_printf(file, "\t\"%s\"\n", hvname);
    else
        VeskIO_putc(file, '\n');
}

extern "C" void Vesk_do_gv_dump(I32 level, VeskIO* file, const char* name, GV* sv) {
    Vesk_dump_indent(level, file, "%s = 0x%lx", name, (unsigned long)(uintptr_t)sv);
    if (sv && GvNAME_HEK(sv))
        VeskIO_printf(file, "\t\"%s\"\n", GvNAME(sv));
    else
        VeskIO_putc(file, '\n');
}

// Opens the quote first and then inserts the package, if known, with its own closing and reopening
// quotes. Package main and name foo give "main" :: "foo"; without a package just "foo" remains.
extern "C" void Vesk_do_gvgv_dump(I32 level, VeskIO* file, const char* name, GV* sv) {
    Vesk_dump_indent(level, file, "%s = 0x%lx", name, (unsigned long)(uintptr_t)sv);
    if (sv && GvNAME_HEK(sv)) {
        VeskIO_puts(file, "\t\"");
        if (GvSTASH(sv) && HvNAME(GvSTASH(sv)))
            VeskIO_printf(file, "%s\" :: \"", HvNAME(GvSTASH(sv)));
        VeskIO_printf(file, "%s\"\n", GvNAME(sv));
    } else {
        VeskIO_putc(file, '\n');
    }
}

// Writes the glob's full name and, when its effective glob is a different one, that name after an
// arrow. The same mortal serves for both names, so the first must be printed before the second is
// built.
extern "C" void Vesk_gv_dump(GV* gv) {
    VeskIO* const file = Vesk_VeskIO_stderr();
    if (!gv) {
        VeskIO_puts(file, "{}\n");
        return;
    }
    SV* const name = Vesk_sv_newmortal();
    VeskIO_puts(file, "{\n");
    Vesk_gv_fullname4(name, gv, nullptr, true);
    Vesk_dump_indent(1, file, "GV_NAME = %s", SvPV_nolen(name));
    if (GvGP(gv) && GvEGV(gv) && GvEGV(gv) != gv) {
        Vesk_gv_efullname4(name, GvEGV(gv), nullptr, true);
        Vesk_dump_indent(1, file, "-> %s", SvPV_nolen(name));
    }
    VeskIO_putc(file, '\n');
    VeskIO_puts(file, "}\n");
}

/* ---- magic ------------------------------------------------------------ */

struct magic_name { char type; const char* name; };
// Searched by letter from the front, and a letter without a row is printed in octal as UNKNOWN by
// the magic dump. The first row is the NUL letter, so the table has no end marker and must be
// walked by its size.
static constexpr magic_name magic_names[] = {
    {'\0', "sv(\\0)"}, {'#', "arylen(#)"}, {'%', "rhash(%)"}, {'.', "pos(.)"},
    {':', "symtab(:)"}, {'<', "backref(<)"}, {'@', "arylen_p(@)"}, {'A', "overload(A)"},
    {'B', "bm(B)"}, {'D', "regdata(D)"}, {'E', "env(E)"}, {'H', "hints(H)"},
    {'I', "isa(I)"}, {'L', "dbfile(L)"}, {'N', "shared(N)"}, {'P', "tied(P)"},
    {'S', "sig(S)"}, {'U', "uvar(U)"}, {'a', "overload_elem(a)"}, {'c', "overload_table(c)"},
    {'d', "regdatum(d)"}, {'e', "envelem(e)"}, {'f', "fm(f)"}, {'g', "regex_global(g)"},
    {'h', "hintselem(h)"}, {'i', "isaelem(i)"}, {'k', "nkeys(k)"}, {'l', "dbline(l)"},
    {'n', "shared_scalar(n)"}, {'o', "collxfrm(o)"}, {'p', "tiedelem(p)"}, {'q', "tiedscalar(q)"},
    {'r', "qr(r)"}, {'s', "sigelem(s)"}, {'t', "taint(t)"}, {'u', "uvar_elem(u)"},
    {'v', "vec(v)"}, {'V', "vstring(V)"}, {'w', "utf8(w)"}, {'x', "substr(x)"},
    {'y', "defelem(y)"}, {'~', "ext(~)"},
};
// A new row needs the number here raised with it.
static_assert(sizeof magic_names / sizeof magic_names[0] == 42, "one row per magic letter");

/* Hook tables shown by name. Some belong to units that may not be linked
 * in; a weak reference to a missing table is null and never matches. */
extern "C" {
__attribute__((weak)) extern MGVTBL VK_vtbl_sv, VK_vtbl_env, VK_vtbl_envelem, VK_vtbl_sig,
    VK_vtbl_sigelem, VK_vtbl_pack, VK_vtbl_packelem, VK_vtbl_isa, VK_vtbl_nkeys,
    VK_vtbl_amagic, VK_vtbl_amagicelem;
}
struct vtbl_name { const MGVTBL* vtbl; const char* name; };
// The table is static inside the function, so the returned pointer stays valid; the count goes out
// through `n` because the caller sees only a pointer. Entries with a null address may be present,
// and the search has to step over them.
static const vtbl_name* S_vtbl_names(size_t* n) {
    static const vtbl_name names[] = {
        {&VK_vtbl_sv, "sv"}, {&VK_vtbl_env, "env"}, {&VK_vtbl_envelem, "envelem"},
        {&VK_vtbl_sig, "sig"}, {&VK_vtbl_sigelem, "sigelem"}, {&VK_vtbl_pack, "pack"},
        {&VK_vtbl_packelem, "packelem"}, {&VK_vtbl_dbline, "dbline"}, {&VK_vtbl_isa, "isa"},
        {&VK_vtbl_arylen, "arylen"}, {&VK_vtbl_mglob, "mglob"}, {&VK_vtbl_nkeys, "nkeys"},
        {&VK_vtbl_taint, "taint"}, {&VK_vtbl_substr, "substr"}, {&VK_vtbl_vec, "vec"},
        {&VK_vtbl_pos, "pos"}, {&VK_vtbl_bm, "bm"}, {&VK_vtbl_fm, "fm"},
        {&VK_vtbl_uvar, "uvar"}, {&VK_vtbl_defelem, "defelem"},
        {&VK_vtbl_collxfrm, "collxfrm"}, {&VK_vtbl_amagic, "amagic"},
        {&VK_vtbl_amagicelem, "amagicelem"}, {&VK_vtbl_backref, "backref"},
        {&VK_vtbl_utf8, "utf8"}, {&VK_vtbl_arylen_p, "arylen_p"},
        {&VK_vtbl_hintselem, "hintselem"}, {&VK_vtbl_hints, "hints"},
    };
    *n = sizeof names / sizeof names[0];
    return names;
}

/* Output limit of a compiled pattern's text in a magic dump. */
static constexpr STRLEN MG_PAT_PVLIM = 60;

// Prints every record of a magic chain, following `mg_moremagic`. `nest` and `maxnest` are not
// tested here: they are passed on, one level deeper, to the value dumps of the attached object or
// key, where they limit what is followed further. `pvlim` limits the string displays, with 0 for
// no limit.
extern "C" void Vesk_do_magic_dump(I32 level, VeskIO* file, const MAGIC* mg, I32 nest,
                                   I32 maxnest, bool dumpops, STRLEN pvlim) {
    for (; mg; mg = mg->mg_moremagic) {
        Vesk_dump_indent(level, file, "  MAGIC = 0x%lx\n", (unsigned long)(uintptr_t)mg);
        if (mg->mg_virtual) {
            size_t n;
            const vtbl_name* names = S_vtbl_names(&n);
            const char* found = nullptr;
            for (size_t i = 0; i < n; i++)
                if (names[i].vtbl && names[i].vtbl == mg->mg_virtual) {
                    found = names[i].name;
                    break;
                }
            if (found)
                Vesk_dump_indent(level, file, "    MG_VIRTUAL = &VK_vtbl_%s\n", found);
            else
                Vesk_dump_indent(level, file, "    MG_VIRTUAL = 0x%lx\n",
                                 (unsigned long)(uintptr_t)mg->mg_virtual);
        } else {
            Vesk_dump_indent(level, file, "    MG_VIRTUAL = 0\n");
        }
        if (mg->mg_private)
            Vesk_dump_indent(level, file, "    MG_PRIVATE = %d\n", (int)mg->mg_private);
        const char* tname = nullptr;
        for (const magic_name& m : magic_names)
            if (m.type == mg->mg_type) {
                tname = m.name;
                break;
            }
        if (tname)
            Vesk_dump_indent(level, file, "    MG_TYPE = VESK_MAGIC_%s\n", tname);
        else
            Vesk_dump_indent(level, file, "    MG_TYPE = UNKNOWN(\\%o)\n", (unsigned)(U8)mg->mg_type);
        if (mg->mg_flags) {
            Vesk_dump_indent(level, file, "    MG_FLAGS = 0x%02X\n", (unsigned)mg->mg_flags);
            // TAINTEDDIR and MINMATCH are flags of one magic letter each, so the letter is tested
            // along with the bit; on another letter the same bit is shown only in the hexadecimal
            // value.
            if (mg->mg_type == 'e' && (mg->mg_flags & MGf_TAINTEDDIR))
                Vesk_dump_indent(level, file, "      TAINTEDDIR\n");
            if (mg->mg_flags & MGf_REFCOUNTED)
                Vesk_dump_indent(level, file, "      REFCOUNTED\n");
            if (mg->mg_flags & MGf_GSKIP)
                Vesk_dump_indent(level, file, "      GSKIP\n");
            if (mg->mg_type == 'g' && (mg->mg_flags & MGf_MINMATCH))
                Vesk_dump_indent(level, file, "      MINMATCH\n");
        }
        if (mg->mg_obj) {
            Vesk_dump_indent(level, file, "    MG_OBJ = 0x%lx\n", (unsigned long)(uintptr_t)mg->mg_obj);
            if (mg->mg_type == 'r') {
                SV* const pat = mg->mg_obj;
                SV* const dsv = Vesk_sv_newmortal();
                // The percent escape keeps a pattern readable: \d+ is printed as it stands, where
                // the usual backslash escape would double the backslash. The text is cut at
                // MG_PAT_PVLIM.
                const U32 f = PV_SHOW_QUOTED | PV_SHOW_ELLIPSIS | PV_SHOW_PERCENT |
                              (SvUTF8(pat) ? PV_SHOW_UTF8 : 0);
                STRLEN plen = 0;
                // A pattern value without a string falls back to an empty text with length 0, so
                // neither the string pointer nor the length is read from it.
                const char* p = SvPOKp(pat) ? SvPVX(pat) : "";
                if (SvPOKp(pat))
                    plen = SvCUR(pat);
                Vesk_dump_indent(level + 1, file, "    PAT = %s\n",
                                 Vesk_pv_pretty(dsv, p, plen, MG_PAT_PVLIM, nullptr, nullptr, f));
                Vesk_dump_indent(level + 1, file, "    REFCNT = %ld\n", (long)SvREFCNT(pat));
            }
            // An object the magic does not hold a counted reference to is shown by address only,
            // in the MG_OBJ line above.
            if (mg->mg_flags & MGf_REFCOUNTED)
                Vesk_do_sv_dump(level + 2, file, mg->mg_obj, nest + 1, maxnest, dumpops, pvlim);
        }
        if (mg->mg_len)
            Vesk_dump_indent(level, file, "    MG_LEN = %ld\n", (long)mg->mg_len);
        if (mg->mg_ptr) {
            Vesk_dump_indent(level, file, "    MG_PTR = 0x%lx", (unsigned long)(uintptr_t)mg->mg_ptr);
            // The sign and value of `mg_len` say what `mg_ptr` is: zero or more means that many
            // bytes of data, HEf_SVKEY means a pointer to a value, and other negative numbers are
            // reported as unexpected.
            if (mg->mg_len >= 0) {
                // For letter 'w' the pointer leads to an array of STRLEN numbers and not to text,
                // so only the address is printed here and the numbers follow at the end of the
                // record.
                if (mg->mg_type != 'w') {
                    SV* const sv = Vesk_newSVpvn("", 0);
                    VeskIO_printf(file, " %s",
                                  Vesk_pv_display(sv, mg->mg_ptr, (STRLEN)mg->mg_len, 0, pvlim));
                    SvREFCNT_dec(sv);
                }
            } else if (mg->mg_len == HEf_SVKEY) {
                VeskIO_puts(file, " => HEf_SVKEY\n");
                Vesk_do_sv_dump(level + 2, file, (SV*)mg->mg_ptr, nest + 1, maxnest, dumpops,
                                pvlim);
                // The line is already ended and the key value dumped, so this goes straight to the
                // next record and skips the newline below.
                continue;
            } else {
                VeskIO_puts(file, " ???? - please notify the developers");
            }
            VeskIO_putc(file, '\n');
        }
        if (mg->mg_type == 'w' && mg->mg_ptr) {
            // Reads four STRLEN values as two pairs and prints one pair a line, numbered 0 and 1.
            const STRLEN* cache = (const STRLEN*)mg->mg_ptr;
            for (long i = 0; i < 2; i++)
                Vesk_dump_indent(level, file, "      %2ld: %lu -> %lu\n", i,
                                 (unsigned long)cache[i * 2], (unsigned long)cache[i * 2 + 1]);
        }
    }
}

// Starts with a nesting limit of 0, so references inside dumped objects are not followed, and a
// string limit of 0, which shows strings in full.
extern "C" void Vesk_magic_dump(const MAGIC* mg) {
    Vesk_do_magic_dump(0, Vesk_VeskIO_stderr(), mg, 0, 0, false, 0);
}

/* ---- the value dump --------------------------------------------------- */

/* Appends the flag names of the value's FLAGS word, each with a comma. */
static void S_cat_flag_names(SV* d, SV* sv) {
    // Writes into `d` after the opening parenthesis the caller put there, and adds the closing one
    // itself. Many bits mean different things on different types, so the type decides which name a
    // bit gets; a new name must be checked against the other types that use the same bit.
    const U32 f = SvFLAGS(sv);
    const svtype type = SvTYPE(sv);
    const bool padname = S_is_padname(sv);
    // On pad names the stale bit means a state variable and is printed as STATE further down, so
    // the general name is held back.
    if ((f & SVs_PADSTALE) && !(padname && (type == SVt_PVMG || type == SVt_PVNV)))
        Vesk_sv_catpvs(d, "PADSTALE,");
    // A pad name of type PVMG uses these two bits for TYPED and OUR, which its own case below
    // prints.
    if (!(padname && type == SVt_PVMG)) {
        if (f & SVs_PADTMP) Vesk_sv_catpvs(d, "PADTMP,");
        if (f & SVs_PADMY)  Vesk_sv_catpvs(d, "PADMY,");
    }
    static constexpr struct { U32 bit; const char* name; } common1[] = {
        {SVs_TEMP, "TEMP,"}, {SVs_OBJECT, "OBJECT,"}, {SVs_GMG, "GMG,"}, {SVs_SMG, "SMG,"},
        {SVs_RMG, "RMG,"}, {SVf_IOK, "IOK,"}, {SVf_NOK, "NOK,"}, {SVf_POK, "POK,"},
    };
    for (const auto& b : common1)
        if (f & b.bit)
            Vesk_sv_catpvf(d, "%s", b.name);
    // The weak flag is read only on references. Its counterpart is near the end, where IsUV is
    // printed only for values that are not references.
    if (f & SVf_ROK) {
        Vesk_sv_catpvs(d, "ROK,");
        if (f & SVf_WEAKREF)
            Vesk_sv_catpvs(d, "WEAKREF,");
    }
    static constexpr struct { U32 bit; const char* name; } common2[] = {
        {SVf_OOK, "OOK,"}, {SVf_FAKE, "FAKE,"}, {SVf_READONLY, "READONLY,"},
        {SVf_BREAK, "BREAK,"}, {SVf_OVERLOAD, "OVERLOAD,"}, {SVp_IOK, "pIOK,"},
        {SVp_NOK, "pNOK,"}, {SVp_POK, "pPOK,"},
    };
    for (const auto& b : common2)
        if (f & b.bit)
            Vesk_sv_catpvf(d, "%s", b.name);
    // One bit with four readings: the mark of a real glob, which needs no name here; CLONEABLE on
    // a hash, printed in the hash case; PCS_IMPORTED on a reference; SCREAM on the rest.
    if ((f & SVp_SCREAM) && type != SVt_PVHV && !S_is_real_glob(sv))
        Vesk_sv_catpvf(d, "%s", (f & SVf_ROK) ? "PCS_IMPORTED," : "SCREAM,");

    // Says whether the two general names after the switch, EVALED and IsUV, may be printed. Code,
    // format, hash and array values leave it false, so those bits are not named that way for them.
    bool tail = false;
    switch (type) {
    case SVt_PVCV:
    case SVt_PVFM: {
        const U32 cf = CvFLAGS((CV*)sv);
        static constexpr struct { U32 bit; const char* name; } cvf[] = {
            {CVf_ANON, "ANON,"}, {CVf_UNIQUE, "UNIQUE,"}, {CVf_CLONE, "CLONE,"},
            {CVf_CLONED, "CLONED,"}, {CVf_CONST, "CONST,"}, {CVf_NODEBUG, "NODEBUG,"},
        };
        for (const auto& b : cvf)
            if (cf & b.bit)
                Vesk_sv_catpvf(d, "%s", b.name);
        // Taken from the value's own flag word `f`, while the neighbouring names come from the
        // code flags in `cf`.
        if (f & CV_COMPILED_BIT)       Vesk_sv_catpvs(d, "COMPILED,");
        if (cf & CVf_LVALUE)           Vesk_sv_catpvs(d, "LVALUE,");
        if (cf & CVf_METHOD)           Vesk_sv_catpvs(d, "METHOD,");
        if (cf & CVf_WEAKOUTSIDE)      Vesk_sv_catpvs(d, "WEAKOUTSIDE,");
        break;
    }
    case SVt_PVHV:
        if (f & SVf_SHAREKEYS) Vesk_sv_catpvs(d, "SHAREKEYS,");
        if (f & SVf_LAZYDEL)   Vesk_sv_catpvs(d, "LAZYDEL,");
        if (f & SVf_HASKFLAGS) Vesk_sv_catpvs(d, "HASKFLAGS,");
        if (f & SVf_REHASH)    Vesk_sv_catpvs(d, "REHASH,");
        if (f & SVp_SCREAM)    Vesk_sv_catpvs(d, "CLONEABLE,");
        break;
    case SVt_PVGV:
    case SVt_PVLV:
        if (S_is_real_glob(sv)) {
            const U32 gf = GvFLAGS((GV*)sv);
            if (gf & GVf_INTRO)    Vesk_sv_catpvs(d, "INTRO,");
            if (gf & GVf_MULTI)    Vesk_sv_catpvs(d, "MULTI,");
            if (gf & GVf_ASSUMECV) Vesk_sv_catpvs(d, "ASSUMECV,");
            if (gf & GVf_IN_PAD)   Vesk_sv_catpvs(d, "IN_PAD,");
            // Four bits, one for each kind of imported slot. All four give IMPORTALL, while 0x30
            // gives IMPORT( SV AV ).
            constexpr U32 IMPORTED_ALL = 0xF0;
            if (gf & IMPORTED_ALL) {
                Vesk_sv_catpvs(d, "IMPORT");
                if ((gf & IMPORTED_ALL) == IMPORTED_ALL) {
                    Vesk_sv_catpvs(d, "ALL,");
                } else {
                    Vesk_sv_catpvs(d, "(");
                    if (gf & 0x10) Vesk_sv_catpvs(d, " SV");
                    if (gf & 0x20) Vesk_sv_catpvs(d, " AV");
                    if (gf & 0x40) Vesk_sv_catpvs(d, " HV");
                    if (gf & 0x80) Vesk_sv_catpvs(d, " CV");
                    Vesk_sv_catpvs(d, " ),");
                }
            }
        }
        if ((f & SVf_PERTYPE) && (f & SVf_IVisUV)) Vesk_sv_catpvs(d, "TAIL,");
        if (f & SVf_PERTYPE)                       Vesk_sv_catpvs(d, "VALID,");
        tail = true;
        break;
    case SVt_PVMG:
        if ((f & SVf_PERTYPE) && (f & SVs_PADTMP)) Vesk_sv_catpvs(d, "TYPED,");
        if ((f & SVf_PERTYPE) && (f & SVs_PADMY))  Vesk_sv_catpvs(d, "OUR,");
        // Falls through on purpose: PVMG and PVNV share the STATE test, and only PVMG has TYPED
        // and OUR.
        [[fallthrough]];
    case SVt_PVNV:
        if ((f & SVf_PERTYPE) && (f & SVs_PADSTALE)) Vesk_sv_catpvs(d, "STATE,");
        tail = true;
        break;
    case SVt_PVAV:
        break;
    default:
        tail = true;
        break;
    }
    if (tail) {
        if (f & SVf_PERTYPE) Vesk_sv_catpvs(d, "EVALED,");
        if ((f & SVf_IVisUV) && !(f & SVf_ROK)) Vesk_sv_catpvs(d, "IsUV,");
    }
    if ((f & SVf_UTF8) && type != SVt_PVHV)
        Vesk_sv_catpvs(d, "UTF8");
    // The last comma is removed before the parenthesis closes the list. With no flags at all the
    // last character is the caller's opening parenthesis, which stays, so the result is an empty
    // pair. UTF8 carries no comma because it can only come last.
    if (SvCUR(d) && SvPVX(d)[SvCUR(d) - 1] == ',') {
        SvCUR_set(d, SvCUR(d) - 1);
        SvPVX(d)[SvCUR(d)] = '\0';
    }
    Vesk_sv_catpvs(d, ")");
}

/* "  (len:count, ...)" and the quality line of a hash's chains. */
static void S_hash_distribution(I32 level, VeskIO* file, HV* hv) {
    // freq[i] is the number of buckets whose chain has i entries. Eight buckets holding five keys
    // as four empty, three single and one double chain give 0:4, 1:3, 2:1. The caller must pass a
    // hash with a bucket array and at least one key, or the sum divided by below would be zero.
    U32 freq[HASH_FREQ_MAX] = {};
    int longest = 0;
    for (STRLEN i = 0; i <= (STRLEN)HvMAX(hv); i++) {
        int count = 0;
        for (HE* he = HvARRAY(hv)[i]; he; he = HeNEXT(he))
            count++;
        // Chains of 199 entries or more all land in the last counter, which is printed with a plus
        // sign. Without this cut the index would run past the array.
        if (count > HASH_FREQ_MAX - 1)
            count = HASH_FREQ_MAX - 1;
        freq[count]++;
        if (longest < count)
            longest = count;
    }
    VeskIO_puts(file, "  (");
    for (int i = 0; i <= longest; i++) {
        if (!freq[i])
            continue;
        VeskIO_printf(file, "%d%s:%d", i, i == HASH_FREQ_MAX - 1 ? "+" : "", (int)freq[i]);
        // The longest length has at least one bucket, so its entry is always the last one printed
        // and no comma is left dangling.
        if (i != longest)
            VeskIO_puts(file, ", ");
    }
    VeskIO_putc(file, ')');
    double sum = 0;
    // Adds the square of each chain's length. For the counts 1:3 and 2:1 that is 3 * 1 + 1 * 4 =
    // 7.
    for (int i = 1; i <= longest; i++)
        sum += (double)(U32)(freq[i] * (U32)i * (U32)i);
    const long n = (long)HvUSEDKEYS(hv);
    // Doubles up to the first power of two above n: 5 gives 8, and 8 gives 16.
    double pow2 = 2;
    for (long t = n; (t >>= 1) != 0;)
        pow2 *= 2;
    // The expected sum of squares for n keys, set against the actual one. Five keys give 5 + 5 * 4
    // / 8 = 7.5, and with an actual sum of 7 the quality is 107.1%. Longer chains raise the actual
    // sum and lower the percentage.
    const double theoret = (double)n + (double)n * (double)(n - 1) / pow2;
    VeskIO_putc(file, '\n');
    // Leaves the line open; the hash case ends it with the same newline that ends the ARRAY line
    // when no distribution is printed.
    Vesk_dump_indent(level, file, "  hash quality = %.1f%%", theoret / sum * 100);
}

// The first test that fits decides, so an anonymous sub is ANON even if it has a named glob. The
// result may be the glob's own name and is not for the caller to free.
static const char* S_outside_desc(CV* outside) {
    if (!outside)
        return "null";
    if (CvANON(outside))
        return "ANON";
    if (outside == VK_main_cv)
        return "MAIN";
    if (CvFLAGS(outside) & CVf_UNIQUE)
        return "UNIQUE";
    if (CvGV(outside) && GvNAME_HEK(CvGV(outside)))
        return GvNAME(CvGV(outside));
    return "UNDEFINED";
}

// Declared early because the code-value dump shows the number of a sub's first op, while the
// numbering itself lives with the op dump.
static UV S_sequence_num(const OP* o);

// Prints a header common to all values, then the fields that exist for the type, from the simple
// bodies to the containers. References, array elements and hash entries are followed only while
// `nest` is below `maxnest`. `dumpops` adds the op tree of subs and formats, and `pvlim` limits
// string displays, with 0 for none. The scratch value `d` is created after the null test, so each
// later exit has to free it.
extern "C" void Vesk_do_sv_dump(I32 level, VeskIO* file, SV* sv, I32 nest, I32 maxnest,
                                bool dumpops, STRLEN pvlim) {
    if (!sv) {
        Vesk_dump_indent(level, file, "SV = 0\n");
        return;
    }
    const int width = (int)(level * VK_dumpindent);
    // Holds the header text first and serves as display buffer later. It spans several lines, so
    // the indent for the inner ones is put in by `width`; the first line gets its indent when it
    // is printed after the type name.
    SV* const d = Vesk_newSVpvf("(0x%lx) at 0x%lx\n%*s  REFCNT = %ld\n%*s  FLAGS = (",
                                (unsigned long)(uintptr_t)SvANY(sv), (unsigned long)(uintptr_t)sv,
                                width, "", (long)SvREFCNT(sv), width, "");
    S_cat_flag_names(d, sv);
    const unsigned type = SvTYPE(sv);
    // Stops before svtypenames is indexed. The flags are still shown, as they are the best clue to
    // what such a value was.
    if (type >= SV_TYPE_COUNT) {
        Vesk_dump_indent(level, file, "SV = ");
        VeskIO_printf(file, "UNKNOWN(0x%lx) %s\n", (unsigned long)type, SvPVX(d));
        SvREFCNT_dec(d);
        return;
    }
    Vesk_dump_indent(level, file, "SV = ");
    VeskIO_printf(file, "%s%s\n", svtypenames[type], SvPVX(d));
    if (type == SVt_NULL) {
        SvREFCNT_dec(d);
        return;
    }
    const bool real_glob = S_is_real_glob(sv);
    // Selects the types whose integer slot holds an integer. A plain IV that is a reference is
    // left out, and so are real globs.
    if ((type == SVt_IV && !SvROK(sv)) || type == SVt_PVIV || type == SVt_PVNV ||
        type == SVt_PVMG || type == SVt_REGEXP ||
        ((type == SVt_PVGV || type == SVt_PVLV) && !real_glob)) {
        if (SvIsUV(sv))
            Vesk_dump_indent(level, file, "  UV = %lu", (unsigned long)SvUVX(sv));
        else
            Vesk_dump_indent(level, file, "  IV = %ld", (long)SvIVX(sv));
        VeskIO_putc(file, '\n');
    }
    // A pad name keeps its two statement numbers in the slot where other values have their double,
    // so it is shown one way or the other and never as both.
    if (S_is_padname(sv)) {
        Vesk_dump_indent(level, file, "  COP_LOW = %lu\n",
                         (unsigned long)SV_BODY(sv)->xnv_u.xpad_cop_seq.xlow);
        Vesk_dump_indent(level, file, "  COP_HIGH = %lu\n",
                         (unsigned long)SV_BODY(sv)->xnv_u.xpad_cop_seq.xhigh);
    } else if (type == SVt_NV ||
               ((type == SVt_PVNV || type == SVt_PVMG || type == SVt_PVGV ||
                 type == SVt_PVLV) && !real_glob && !(SvFLAGS(sv) & SVf_PERTYPE))) {
        const bool swap = VK_numeric_local && S_in_locale();
        if (swap)
            Vesk_set_numeric_standard();
        Vesk_dump_indent(level, file, "  NV = %.*g\n", NV_DUMP_DIGITS, SvNVX(sv));
        if (swap)
            Vesk_set_numeric_local();
    }
    if (SvROK(sv)) {
        Vesk_dump_indent(level, file, "  RV = 0x%lx\n", (unsigned long)(uintptr_t)SvRV(sv));
        // The address is printed in any case; only the step into the target obeys the limit. The
        // target is indented one level further and counted one deeper.
        if (nest < maxnest)
            Vesk_do_sv_dump(level + 1, file, SvRV(sv), nest + 1, maxnest, dumpops, pvlim);
    }
    // Types below SVt_PV have no string, magic or container fields, so nothing after this point
    // may be read for them.
    if (type < SVt_PV) {
        SvREFCNT_dec(d);
        return;
    }
    // Covers the string-carrying types up to PVLV, and formats. Real globs are excluded, and a
    // sub's string is shown later as its prototype.
    if ((type <= SVt_PVLV && !real_glob) || type == SVt_PVFM) {
        if (SvPVX(sv)) {
            const STRLEN delta = SvOOK(sv) ? S_front_offset(SvPVX(sv)) : 0;
            if (SvOOK(sv))
                Vesk_dump_indent(level, file, "  OFFSET = %lu\n", (unsigned long)delta);
            Vesk_dump_indent(level, file, "  PV = 0x%lx ", (unsigned long)(uintptr_t)SvPVX(sv));
            // Each display overwrites `d`, so the chopped front, the string and its character form
            // are printed by separate calls, each before the next is built.
            if (SvOOK(sv))
                VeskIO_printf(file, "( %s . ) ",
                              Vesk_pv_display(d, SvPVX(sv) - delta, delta, 0, pvlim));
            VeskIO_printf(file, "%s", Vesk_pv_display(d, SvPVX(sv), SvCUR(sv), SvLEN(sv), pvlim));
            if (SvUTF8(sv))
                VeskIO_printf(file, " [UTF8 \"%s\"]",
                              Vesk_sv_uni_display(d, sv, 6 * SvCUR(sv),
                                                  UNI_SHOW_PRINTABLE | UNI_SHOW_ESCAPES));
            VeskIO_putc(file, '\n');
            Vesk_dump_indent(level, file, "  CUR = %ld\n", (long)SvCUR(sv));
            Vesk_dump_indent(level, file, "  LEN = %ld\n", (long)SvLEN(sv));
        } else {
            Vesk_dump_indent(level, file, "  PV = 0\n");
        }
    }
    if (type >= SVt_PVMG) {
        // For a pad name declared with `our`, this slot holds the package and not a magic chain.
        // Walking it as magic would read a hash as a magic record.
        if (type == SVt_PVMG && S_is_padname(sv) && (SvFLAGS(sv) & SVs_PADMY)) {
            if (SV_BODY(sv)->xmg_u.xmg_ourstash)
                Vesk_do_hv_dump(level, file, "  OURSTASH", SV_BODY(sv)->xmg_u.xmg_ourstash);
        } else if (SvMAGIC(sv)) {
            Vesk_do_magic_dump(level, file, SvMAGIC(sv), nest, maxnest, dumpops, pvlim);
        }
        if (SvSTASH(sv))
            Vesk_do_hv_dump(level, file, "  STASH", SvSTASH(sv));
    }
    switch (type) {
    case SVt_PVAV: {
        AV* const av = (AV*)sv;
        Vesk_dump_indent(level, file, "  ARRAY = 0x%lx", (unsigned long)(uintptr_t)AvARRAY(av));
        // When the first element no longer sits at the start of the allocation, the distance is
        // given in elements, not bytes.
        if (AvARRAY(av) != AvALLOC(av)) {
            VeskIO_printf(file, " (offset=%ld)\n", (long)(AvARRAY(av) - AvALLOC(av)));
            Vesk_dump_indent(level, file, "  ALLOC = 0x%lx\n", (unsigned long)(uintptr_t)AvALLOC(av));
        } else {
            VeskIO_putc(file, '\n');
        }
        Vesk_dump_indent(level, file, "  FILL = %ld\n", (long)AvFILLp(av));
        Vesk_dump_indent(level, file, "  MAX = %ld\n", (long)AvMAX(av));
        // Vesk_av_arylen_p may create the length proxy, so it is asked only when the array already
        // has magic; other arrays show 0x0.
        Vesk_dump_indent(level, file, "  ARYLEN = 0x%lx\n",
                         (unsigned long)(uintptr_t)(SvMAGIC(sv) ? *Vesk_av_arylen_p(av) : nullptr));
        Vesk_sv_setpvn(d, "", 0);
        if (AvREAL(av))  Vesk_sv_catpvs(d, ",REAL");
        if (AvREIFY(av)) Vesk_sv_catpvs(d, ",REIFY");
        // The names were collected with leading commas, so the text starts at the second
        // character: ",REAL" is printed as REAL. An empty list must not be stepped into, hence the
        // length test.
        Vesk_dump_indent(level, file, "  FLAGS = (%s)\n", SvCUR(d) ? SvPVX(d) + 1 : "");
        if (nest < maxnest && AvFILLp(av) >= 0) {
            // Shows the first `maxnest` elements, whatever the current depth: with a limit of 4,
            // elements 0 to 3 of a longer array. A slot that was never filled gives its number
            // line and no value.
            for (I32 i = 0; i <= (I32)AvFILLp(av) && i < maxnest; i++) {
                SV** const elt = Vesk_av_fetch(av, i, 0);
                Vesk_dump_indent(level + 1, file, "Elt No. %ld\n", (long)i);
                if (elt)
                    Vesk_do_sv_dump(level + 1, file, *elt, nest + 1, maxnest, dumpops, pvlim);
            }
        }
        break;
    }
    case SVt_PVHV: {
        HV* const hv = (HV*)sv;
        Vesk_dump_indent(level, file, "  ARRAY = 0x%lx", (unsigned long)(uintptr_t)HvARRAY(hv));
        // The distribution divides by a sum over the used chains, so it needs a bucket array and
        // at least one key.
        if (HvARRAY(hv) && HvUSEDKEYS(hv) > 0)
            S_hash_distribution(level, file, hv);
        VeskIO_putc(file, '\n');
        // A hash may lack the auxiliary record; it then reports -1 as its iterator position and a
        // null current entry.
        struct hv_aux* const aux = HvHAS_AUX(hv) ? HvAUX(hv) : nullptr;
        Vesk_dump_indent(level, file, "  KEYS = %ld\n", (long)HvUSEDKEYS(hv));
        Vesk_dump_indent(level, file, "  FILL = %ld\n", (long)HvFILL(hv));
        Vesk_dump_indent(level, file, "  MAX = %ld\n", (long)HvMAX(hv));
        Vesk_dump_indent(level, file, "  RITER = %ld\n", aux ? (long)aux->xhv_riter : -1L);
        Vesk_dump_indent(level, file, "  EITER = 0x%lx\n",
                         (unsigned long)(uintptr_t)(aux ? aux->xhv_eiter : nullptr));
        if (SvMAGIC(sv)) {
            MAGIC* mg = Vesk_mg_find(sv, ':');
            if (mg && mg->mg_obj)
                Vesk_dump_indent(level, file, "  PMROOT = 0x%lx\n",
                                 (unsigned long)(uintptr_t)mg->mg_obj);
        }
        if (HvNAME(hv))
            Vesk_dump_indent(level, file, "  NAME = \"%s\"\n", HvNAME(hv));
        if (aux && aux->xhv_backreferences) {
            Vesk_dump_indent(level, file, "  BACKREFS = 0x%lx\n",
                             (unsigned long)(uintptr_t)aux->xhv_backreferences);
            Vesk_do_sv_dump(level + 1, file, (SV*)aux->xhv_backreferences, nest + 1, maxnest,
                            dumpops, pvlim);
        }
        if (nest < maxnest && (!aux || !aux->xhv_eiter)) {
            Vesk_hv_iterinit(hv);
            // The number of entries shrinks with depth, unlike the array case: a hash at depth 1
            // with a limit of 4 shows up to three.
            I32 count = maxnest - nest;
            HE* he;
            // The count is tested first, so the iterator is not advanced once the limit is
            // reached. Placeholders are asked for as well, so entries that normal iteration hides
            // are listed.
            while (count-- > 0 && (he = Vesk_hv_iternext_flags(hv, HVi_WANTPLACEHOLDERS))) {
                SV* const keysv = Vesk_hv_iterkeysv(he);
                STRLEN klen;
                const char* key = SvPV(keysv, klen);
                SV* const elt = Vesk_hv_iterval(hv, he);
                Vesk_dump_indent(level + 1, file, "Elt %s ", Vesk_pv_display(d, key, klen, 0, pvlim));
                if (SvUTF8(keysv))
                    VeskIO_printf(file, "[UTF8 \"%s\"] ",
                                  Vesk_sv_uni_display(d, keysv, 6 * SvCUR(keysv),
                                                      UNI_SHOW_PRINTABLE | UNI_SHOW_ESCAPES));
                // An entry of length HEf_SVKEY has a value as its key instead of a key record, so
                // the length is checked before the record's rehash flag is read.
                if (HeKLEN(he) != HEf_SVKEY && HEK_REHASH(HeKEY_hek(he)))
                    VeskIO_puts(file, "[REHASH] ");
                VeskIO_printf(file, "HASH = 0x%lx\n", (unsigned long)HeHASH(he));
                Vesk_do_sv_dump(level + 1, file, elt, nest + 1, maxnest, dumpops, pvlim);
            }
            // Resets the iterator again, so the entry where the listing stopped does not remain
            // current for the program.
            Vesk_hv_iterinit(hv);
        }
        break;
    }
    case SVt_PVCV:
        if (SvPOK(sv))
            Vesk_dump_indent(level, file, "  PROTOTYPE = \"%.*s\"\n", (int)SvCUR(sv), SvPVX(sv));
        [[fallthrough]];
    case SVt_PVFM: {
        CV* const cv = (CV*)sv;
        Vesk_do_hv_dump(level, file, "  COMP_STASH", CvSTASH(cv));
        // Subs made of ops and compiled subs are described by different fields, so the kind is
        // settled before either set is read.
        if (!CvISXSUB(cv)) {
            // The number is only looked up, not assigned, and this line comes before the op tree
            // is dumped. It therefore reads 0 for a sub whose ops no earlier dump has numbered.
            if (CvSTART(cv))
                Vesk_dump_indent(level, file, "  START = 0x%lx ===> %ld\n",
                                 (unsigned long)(uintptr_t)CvSTART(cv),
                                 (long)S_sequence_num(CvSTART(cv)));
            Vesk_dump_indent(level, file, "  ROOT = 0x%lx\n", (unsigned long)(uintptr_t)CvROOT(cv));
            if (CvROOT(cv) && dumpops)
                Vesk_do_op_dump(level + 1, file, CvROOT(cv));
        } else {
            Vesk_dump_indent(level, file, "  XSUB = 0x%lx\n", (unsigned long)(uintptr_t)CvXSUB(cv));
            Vesk_dump_indent(level, file, "  XSUBANY = %ld\n", (long)(I32)CvXSUBANY(cv).any_i32);
        }
        Vesk_do_gvgv_dump(level, file, "  GVGV::GV", CvGV(cv));
        Vesk_dump_indent(level, file, "  FILE = \"%s\"\n", CvFILE(cv) ? CvFILE(cv) : "");
        if (type == SVt_PVCV)
            Vesk_dump_indent(level, file, "  DEPTH = %ld\n", (long)CvDEPTH(cv));
        Vesk_dump_indent(level, file, "  FLAGS = 0x%lx\n", (unsigned long)CvFLAGS(cv));
        Vesk_dump_indent(level, file, "  OUTSIDE_SEQ = %lu\n", (unsigned long)CvOUTSIDE_SEQ(cv));
        Vesk_dump_indent(level, file, "  PADLIST = 0x%lx\n", (unsigned long)(uintptr_t)CvPADLIST(cv));
        Vesk_dump_indent(level, file, "  OUTSIDE = 0x%lx (%s)\n",
                         (unsigned long)(uintptr_t)CvOUTSIDE(cv), S_outside_desc(CvOUTSIDE(cv)));
        // The enclosing code is followed only for closures and their prototypes; for other subs
        // the address and description above must do.
        if (nest < maxnest && (CvFLAGS(cv) & (CVf_CLONE | CVf_CLONED)))
            Vesk_do_sv_dump(level + 1, file, (SV*)CvOUTSIDE(cv), nest + 1, maxnest, dumpops, pvlim);
        break;
    }
    case SVt_PVGV:
    case SVt_PVLV: {
        if (type == SVt_PVLV) {
            Vesk_dump_indent(level, file, "  TYPE = %c\n", LvTYPE(sv));
            Vesk_dump_indent(level, file, "  TARGOFF = %ld\n", (long)LvTARGOFF(sv));
            Vesk_dump_indent(level, file, "  TARGLEN = %ld\n", (long)((XPVLV*)SvANY(sv))->xlv_targlen);
            Vesk_dump_indent(level, file, "  TARG = 0x%lx\n", (unsigned long)(uintptr_t)LvTARG(sv));
            // With type 't' or 'T' only the target's address is given, and the target itself is
            // not dumped.
            if (LvTYPE(sv) != 't' && LvTYPE(sv) != 'T')
                Vesk_do_sv_dump(level + 1, file, LvTARG(sv), nest + 1, maxnest, dumpops, pvlim);
        }
        // A value of these types that is no real glob was already shown by its number and string,
        // and has no glob fields to read.
        if (!real_glob)
            break;
        GV* const gv = (GV*)sv;
        Vesk_dump_indent(level, file, "  NAME = \"%s\"\n", GvNAME(gv));
        Vesk_dump_indent(level, file, "  NAMELEN = %ld\n", (long)GvNAMELEN(gv));
        Vesk_do_hv_dump(level, file, "  GvSTASH", GvSTASH(gv));
        Vesk_dump_indent(level, file, "  GP = 0x%lx\n", (unsigned long)(uintptr_t)GvGP(gv));
        // Everything below is read through the glob's body, so a glob without one ends here.
        if (!GvGP(gv))
            break;
        // The glob's contents are listed by address and not entered, which keeps the dump of one
        // glob from spreading into the symbol table.
        Vesk_dump_indent(level, file, "    SV = 0x%lx\n", (unsigned long)(uintptr_t)GvSV(gv));
        Vesk_dump_indent(level, file, "    REFCNT = %ld\n", (long)GvREFCNT(gv));
        Vesk_dump_indent(level, file, "    IO = 0x%lx\n", (unsigned long)(uintptr_t)GvIOp(gv));
        Vesk_dump_indent(level, file, "    FORM = 0x%lx  \n", (unsigned long)(uintptr_t)GvFORM(gv));
        Vesk_dump_indent(level, file, "    AV = 0x%lx\n", (unsigned long)(uintptr_t)GvAV(gv));
        Vesk_dump_indent(level, file, "    HV = 0x%lx\n", (unsigned long)(uintptr_t)GvHV(gv));
        Vesk_dump_indent(level, file, "    CV = 0x%lx\n", (unsigned long)(uintptr_t)GvCV(gv));
        Vesk_dump_indent(level, file, "    CVGEN = 0x%lx\n", (unsigned long)GvCVGEN(gv));
        Vesk_dump_indent(level, file, "    LINE = %ld\n", (long)GvLINE(gv));
        Vesk_dump_indent(level, file, "    FILE = \"%s\"\n",
                         GvFILE_HEK(gv) ? HEK_KEY(GvFILE_HEK(gv)) : "(null)");
        Vesk_dump_indent(level, file, "    FLAGS = 0x%lx\n", (unsigned long)GvFLAGS(gv));
        Vesk_do_gv_dump(level, file, "    EGV", GvEGV(gv));
        break;
    }
    case SVt_PVIO: {
        IO* const io = (IO*)sv;
        Vesk_dump_indent(level, file, "  IFP = 0x%lx\n", (unsigned long)(uintptr_t)IoIFP(io));
        Vesk_dump_indent(level, file, "  OFP = 0x%lx\n", (unsigned long)(uintptr_t)IoOFP(io));
        Vesk_dump_indent(level, file, "  DIRP = 0x%lx\n", (unsigned long)(uintptr_t)IoDIRP(io));
        Vesk_dump_indent(level, file, "  LINES = %ld\n", (long)IoLINES(io));
        Vesk_dump_indent(level, file, "  PAGE = %ld\n", (long)IoPAGE(io));
        Vesk_dump_indent(level, file, "  PAGE_LEN = %ld\n", (long)IoPAGE_LEN(io));
        Vesk_dump_indent(level, file, "  LINES_LEFT = %ld\n", (long)IoLINES_LEFT(io));
        const struct { const char* nlabel; char* name; const char* glabel; GV* gv; } parts[] = {
            {"TOP_NAME", IoTOP_NAME(io), "TOP_GV", IoTOP_GV(io)},
            {"FMT_NAME", IoFMT_NAME(io), "FMT_GV", IoFMT_GV(io)},
            {"BOTTOM_NAME", IoBOTTOM_NAME(io), "BOTTOM_GV", IoBOTTOM_GV(io)},
        };
        for (const auto& p : parts) {
            if (p.name)
                Vesk_dump_indent(level, file, "  %s = \"%s\"\n", p.nlabel, p.name);
            // A pointer that leads to something other than a glob is dumped in full as a value,
            // since its glob name could not be read.
            if (p.gv && SvTYPE((SV*)p.gv) != SVt_PVGV) {
                Vesk_dump_indent(level, file, "  %s = 0x%lx\n", p.glabel,
                                 (unsigned long)(uintptr_t)p.gv);
                Vesk_do_sv_dump(level + 1, file, (SV*)p.gv, nest + 1, maxnest, dumpops, pvlim);
            } else {
                char label[PV_PIECE_MAX];
                // Vesk_do_gv_dump prints its label unchanged, so the two leading spaces are added
                // here. The longest label, for BOTTOM_GV, takes 12 bytes with its terminator.
                snprintf(label, sizeof label, "  %s", p.glabel);
                Vesk_do_gv_dump(level, file, label, p.gv);
            }
        }
        const U8 iotype = (U8)IoTYPE(io);
        // A type byte outside the printable range is given in octal, so an unset type of 0 reads
        // '\0' and puts no raw byte into the output.
        if (iotype >= 32 && iotype <= 126)
            Vesk_dump_indent(level, file, "  TYPE = '%c'\n", iotype);
        else
            Vesk_dump_indent(level, file, "  TYPE = '\\%o'\n", (unsigned)iotype);
        Vesk_dump_indent(level, file, "  FLAGS = 0x%lx\n", (unsigned long)(U8)IoFLAGS(io));
        break;
    }
    default:
        break;
    }
    SvREFCNT_dec(d);
}

// A reference is followed with the default limit. Any other value gets a limit of 0, so an array
// or hash passed directly shows its own fields but none of its elements; pass a reference to see
// them.
extern "C" void Vesk_sv_dump(SV* sv) {
    Vesk_do_sv_dump(0, Vesk_VeskIO_stderr(), sv, 0,
                    sv && SvROK(sv) ? SV_DUMP_REF_MAXNEST : 0, false, 0);
}

/* ====================================================================== */
/* Op and pattern-op dump                                                 */
/* ====================================================================== */
/* Ops are numbered in run order on first sight; the map from address to
 * number lives as long as the interpreter, so repeated dumps agree and a
 * later tree continues the count. */

HV* VK_op_sequence = nullptr;
// The last number handed out. Counting starts at 1, which leaves 0 free to mean "not numbered" in
// S_sequence_num.
UV VK_op_seq = 0;

/* The file-test check; the ops of stat and the file tests share it. */
extern "C" __attribute__((weak)) OP* Vesk_ck_ftst(OP* o);

/* Room for an op address written as an unsigned decimal number. */
static constexpr size_t OP_KEY_MAX = 24;

// Storing and looking up must build the key the same way, so both go through here. The result is
// the length without the terminator; a 64-bit address needs at most 20 digits, which fits
// OP_KEY_MAX.
static int S_op_key(const OP* o, char* buf) {
    return snprintf(buf, OP_KEY_MAX, "%lu", (unsigned long)(uintptr_t)o);
}

// A pure lookup that assigns nothing. It answers 0 for a null op, for an op without a number, and
// when no map exists.
static UV S_sequence_num(const OP* o) {
    if (!o || !VK_op_sequence)
        return 0;
    char key[OP_KEY_MAX];
    const int len = S_op_key(o, key);
    SV** const seq = hv_fetch(VK_op_sequence, key, len, 0);
    return seq ? SvUV(*seq) : 0;
}

static void S_sequence(const OP* o);

// Starts a side branch at its first op that is not OP_NULL, so the branch's numbering begins with
// an op that does something. An empty branch ends as a null pointer, which S_sequence accepts.
static void S_sequence_tail(const OP* o) {
    while (o && o->type == OP_NULL)
        o = o->next;
    S_sequence(o);
}

/* The map is a value of the running interpreter: it goes, and numbering
 * starts again, when that interpreter is destroyed, so a later interpreter
 * never reads a freed map. */
static void S_forget_sequence(void*) {
    SvREFCNT_dec((SV*)VK_op_sequence);
    VK_op_sequence = nullptr;
    VK_op_seq = 0;
}

// Follows `next` from `o` and gives each new op the next number, entering the side branches of
// conditionals, loops and substitutions on the way. S_sequence_tail and this function call each
// other for that. Skipped ops get no number, and the dump shows them with an empty column.
static void S_sequence(const OP* o) {
    if (!o)
        return;
    // Map and cleanup are set up together. The cleanup clears the pointer, so a later interpreter
    // comes through here again and registers its own.
    if (!VK_op_sequence) {
        VK_op_sequence = (HV*)Vesk_newSV_type(SVt_PVHV);
        Vesk_call_atexit(S_forget_sequence, nullptr);
    }
    const OP* prev = nullptr;
    for (; o; o = o->next) {
        char key[OP_KEY_MAX];
        const int len = S_op_key(o, key);
        // Reaching a numbered op ends the walk. This is what stops it in loops, whose ops lead
        // back to earlier ones, and where two branches join again.
        if (hv_exists(VK_op_sequence, key, len))
            break;
        const auto number = [&] {
            hv_store(VK_op_sequence, key, len, Vesk_newSVuv(++VK_op_seq), 0);
        };
        // Inside the switch, `break` goes on to record the op as `prev`, while `continue` moves to
        // the next op and leaves `prev` alone. A case that mixes them up changes which later ops
        // count as the first of the chain.
        switch (o->type) {
        case OP_STUB:
            if ((o->flags & OPf_WANT) != OPf_WANT_LIST) {
                number();
                break;
            }
            goto nothing;
        case OP_NULL:
            // An OP_NULL never gets a number. In the middle of a chain it is passed over as if it
            // were not there.
            if (prev && o->next)
                continue;
            break;
        case OP_SCALAR:
        case OP_LINESEQ:
        case OP_SCOPE:
        nothing:
            // These grouping ops get a number only as the first or last op of the chain. An
            // empty-list stub in list context is treated the same way through the jump above.
            if (prev && o->next)
                continue;
            number();
            break;
        case OP_GREPWHILE: case OP_MAPWHILE: case OP_RANGE: case OP_AND: case OP_OR:
        case OP_DOR: case OP_ANDASSIGN: case OP_ORASSIGN: case OP_DORASSIGN:
        case OP_COND_EXPR:
            number();
            // The side branch is numbered before the straight path. If a conditional is 5, its
            // branch starts at 6 and runs on through the code after the join; the walk along
            // `next` then stops at the first op already seen.
            S_sequence_tail(cLOGOPx(o)->other);
            break;
        case OP_ENTERLOOP:
        case OP_ENTERITER:
            number();
            // All three exits of the loop are visited after the loop op itself, in the order redo,
            // next, last. Parts that an earlier one has already reached are not numbered twice.
            S_sequence_tail(cLOOPx(o)->redoop);
            S_sequence_tail(cLOOPx(o)->nextop);
            S_sequence_tail(cLOOPx(o)->lastop);
            break;
        case OP_SUBST:
            number();
            S_sequence_tail(cPMOPx(o)->pmreplstart);
            break;
        case OP_MATCH:
        case OP_QR:
        case OP_HELEM:
            break;
        default:
            number();
            break;
        }
        prev = o;
    }
}

/* Private-bit names of one op, each with a leading comma. */
static void S_cat_private_names(SV* t, const OP* o) {
    // The same private bit has a different meaning for each op type, so a bit is named only inside
    // the case of its op. The caller drops the leading comma of the finished list.
    const U8 p = o->private_;
    const unsigned type = o->type;
    struct bitname { U8 bit; const char* name; };
    const auto names = [&](std::initializer_list<bitname> list) {
        for (const bitname& b : list)
            if (p & b.bit)
                Vesk_sv_catpvf(t, "%s", b.name);
    };
    // These two bits form one field and are not separate flags: 0x60 means SV, not AV and HV
    // together, and 0 adds no name.
    const auto kind = [&] {
        switch (p & 0x60) {
        case 0x60: Vesk_sv_catpvs(t, ",SV"); break;
        case 0x20: Vesk_sv_catpvs(t, ",AV"); break;
        case 0x40: Vesk_sv_catpvs(t, ",HV"); break;
        }
    };
    // For ops that can write straight to a lexical, only that one bit is named and the cases below
    // are not consulted. The range test comes first because VK_opargs has entries only for types
    // below VK_MAXO.
    if (type < VK_MAXO && (VK_opargs[type] & OA_TARGLEX)) {
        names({{OPpTARGET_MY, ",TARGET_MY"}});
        return;
    }
    switch (type) {
    case OP_LEAVESUB: case OP_LEAVE: case OP_LEAVESUBLV: case OP_LEAVEWRITE:
        names({{0x40, ",REFCOUNTED"}}); return;
    case OP_AASSIGN: names({{0x40, ",COMMON"}}); return;
    case OP_SASSIGN: names({{0x40, ",BACKWARDS"}}); return;
    case OP_TRANS:
        names({{0x08, ",SQUASH"}, {0x80, ",DELETE"}, {0x20, ",COMPLEMENT"},
               {0x04, ",IDENTICAL"}, {0x40, ",GROWS"}});
        return;
    case OP_REPEAT: names({{0x40, ",DOLIST"}}); return;
    case OP_ENTERSUB:
        names({{0x08, ",AMPER"}, {0x10, ",DB"}, {0x20, ",HASTARG"}, {0x80, ",NOPAREN"},
               {0x04, ",INARGS"}, {0x40, ",NOMOD"}, {0x02, ",STRICT_REFS"},
               {0x10, ",OUR_INTRO"}});
        return;
    case OP_RV2SV: case OP_GVSV: case OP_RV2AV: case OP_RV2HV: case OP_RV2GV:
        kind();
        names({{0x08, ",MAYBE_LVSUB"}, {0x02, ",STRICT_REFS"}, {0x10, ",OUR_INTRO"}});
        return;
    case OP_AELEM: case OP_HELEM:
        kind();
        names({{0x08, ",MAYBE_LVSUB"}, {0x10, ",LVAL_DEFER"}});
        return;
    case OP_CONST:
        names({{0x40, ",BARE"}, {0x08, ",STRICT"}, {0x20, ",ARYBASE"}, {0x80, ",WARNING"},
               {0x10, ",ENTERED"}});
        return;
    case OP_FLIP: case OP_FLOP: names({{0x40, ",LINENUM"}}); return;
    case OP_RV2CV: names({{0x80, ",INTRO"}}); return;
    case OP_GV: names({{0x20, ",EARLY_CV"}}); return;
    case OP_LIST: names({{0x40, ",GUESSED"}}); return;
    case OP_DELETE: names({{0x40, ",SLICE"}}); return;
    case OP_EXISTS: names({{0x40, ",EXISTS_SUB"}}); return;
    case OP_SORT: names({{0x01, ",NUMERIC"}, {0x02, ",INTEGER"}, {0x04, ",REVERSE"}}); return;
    case OP_OPEN: case OP_BACKTICK:
        names({{0x10, ",IN_RAW"}, {0x20, ",IN_CRLF"}, {0x40, ",OUT_RAW"}, {0x80, ",OUT_CRLF"}});
        return;
    case OP_EXIT: names({{0x80, ",EXIT_VMSISH"}, {0x40, ",HUSH_VMSISH"}}); return;
    case OP_DIE: names({{0x40, ",HUSH_VMSISH"}}); return;
    default: break;
    }
    // The check function is a weak reference and may be null, so it is tested first; comparing a
    // table entry with a missing function would mean nothing.
    if (Vesk_ck_ftst && type < VK_MAXO && VK_check[type] == Vesk_ck_ftst) {
        // A range test on op numbers, so it depends on the access tests standing next to each
        // other in the op list.
        if (type >= OP_FTRREAD && type <= OP_FTEEXEC)
            names({{0x02, ",FT_ACCESS"}});
        names({{0x04, ",FT_STACKED"}});
    }
}

// Also called for an OP_NULL that used to be a statement op. Line, package and label each appear
// only when they are set.
static void S_cop_lines(I32 level, VeskIO* file, const COP* cop) {
    if (CopLINE(cop))
        Vesk_dump_indent(level, file, "LINE = %lu\n", (unsigned long)CopLINE(cop));
    if (CopSTASH(cop) && HvNAME(CopSTASH(cop)))
        Vesk_dump_indent(level, file, "PACKAGE = \"%s\"\n", HvNAME(CopSTASH(cop)));
    const char* label = Vesk_fetch_cop_label(cop->hints_hash, nullptr, nullptr);
    if (label)
        Vesk_dump_indent(level, file, "LABEL = \"%s\"\n", label);
}

/* "LABEL ===> n" or "LABEL ===> DONE" for a branch target. */
static void S_branch_line(I32 level, VeskIO* file, const char* label, const OP* to) {
    Vesk_dump_indent(level, file, "%s ===> ", label);
    if (to)
        VeskIO_printf(file, "%lu\n", (unsigned long)S_sequence_num(to));
    else
        VeskIO_puts(file, "DONE\n");
}

/* The source of a compiled pattern: its wrapped text from just after the
 * wrapper's prefix to the end, so the wrapper's closing part follows. */
static const char* S_rx_text(REGEXP* rx) {
    SV* const sv = (SV*)rx;
    if (!SvPOKp(sv) || !SvPVX(sv))
        return "";
    // If the wrapped text is (?-xism:abc) and the prefix length 8, the result is "abc)". A text
    // shorter than the prefix is returned whole instead of pointing past its end.
    const STRLEN skip = RX_BODY(rx)->prefix_len;
    return SvCUR(sv) >= skip ? SvPVX(sv) + skip : SvPVX(sv);
}

/* Whether the compiled pattern has a literal its matches must contain. */
static bool S_rx_has_check(REGEXP* rx) {
    const struct check_substr_set* const set = RX_CHECK(rx);
    return set && (set->check.bytes || set->check.utf8 || set->check.lit);
}

/* Private bit of a pattern op: the pattern is built at run time. */
static constexpr U8 OPp_PM_RUNTIME = 0x40;

// Returns a new value that the caller must free. Each name brings its separator in front, and the
// caller skips the first character; a used match-once pattern yields ",ONCE:USED" and is printed
// as ONCE:USED. The compiled pattern's own flags are read only when there is one.
static SV* S_pm_description(const PMOP* pm) {
    SV* const desc = Vesk_newSVpvn("", 0);
    const U32 pmflags = pm->pmflags;
    if (pmflags & PMf_ONCE) Vesk_sv_catpvs(desc, ",ONCE");
    if (pmflags & PMf_USED) Vesk_sv_catpvs(desc, ":USED");
    if (pm->pmregexp) {
        const bool has_check = S_rx_has_check(pm->pmregexp);
        const U32 ext = RX_BODY(pm->pmregexp)->extflags;
        if (ext & RXf_TAINTED)
            Vesk_sv_catpvs(desc, ",TAINTED");
        // SCANFIRST and ALL speak about the literal a match must contain, so without such a
        // literal they are left out whatever the flag bits say.
        if (has_check) {
            if (!(ext & RXf_NOSCAN)) Vesk_sv_catpvs(desc, ",SCANFIRST");
            if (ext & RXf_CHECK_ALL) Vesk_sv_catpvs(desc, ",ALL");
        }
        if (ext & RXf_SKIPWHITE)
            Vesk_sv_catpvs(desc, ",SKIPWHITE");
    }
    if (pmflags & PMf_CONST)    Vesk_sv_catpvs(desc, ",CONST");
    if (pmflags & PMf_KEEP)     Vesk_sv_catpvs(desc, ",KEEP");
    if (pmflags & PMf_GLOBAL)   Vesk_sv_catpvs(desc, ",GLOBAL");
    if (pmflags & PMf_CONTINUE) Vesk_sv_catpvs(desc, ",CONTINUE");
    if (pmflags & PMf_RETAINT)  Vesk_sv_catpvs(desc, ",RETAINT");
    if (pmflags & PMf_EVAL)     Vesk_sv_catpvs(desc, ",EVAL");
    return desc;
}

extern "C" void Vesk_do_pmop_dump(I32 level, VeskIO* file, const PMOP* pm) {
    if (!pm) {
        Vesk_dump_indent(level, file, "{}\n");
        return;
    }
    Vesk_dump_indent(level, file, "{\n");
    level++;
    const char ch = (pm->pmflags & PMf_ONCE) ? '?' : '/';
    if (pm->pmregexp)
        Vesk_dump_indent(level, file, "PMf_PRE %c%s%c%s\n", ch, S_rx_text(pm->pmregexp), ch,
                         (pm->private_ & OPp_PM_RUNTIME) ? " (RUNTIME)" : "");
    else
        Vesk_dump_indent(level, file, "PMf_PRE (RUNTIME)\n");
    // For OP_PUSHRE the replacement field is not treated as an op tree, so the type is checked
    // before it is followed.
    if (pm->type != OP_PUSHRE && pm->pmreplroot) {
        Vesk_dump_indent(level, file, "PMf_REPL = ");
        Vesk_op_dump(pm->pmreplroot);
    }
    // Kept apart from the op's own flags because a required literal can yield names such as
    // SCANFIRST even when `pmflags` is 0.
    const bool has_check = pm->pmregexp && S_rx_has_check(pm->pmregexp);
    if (pm->pmflags || has_check) {
        SV* const desc = S_pm_description(pm);
        Vesk_dump_indent(level, file, "PMFLAGS = (%s)\n", SvCUR(desc) ? SvPVX(desc) + 1 : "");
        SvREFCNT_dec(desc);
    }
    Vesk_dump_indent(level - 1, file, "}\n");
}

extern "C" void Vesk_pmop_dump(PMOP* pm) {
    Vesk_do_pmop_dump(0, Vesk_VeskIO_stderr(), pm);
}

/* Width of the sequence-number column at the start of an op line. */
static constexpr int SEQ_COLUMN = 4;

// Prints one op as a braced block and then its children inside it, so the nesting shows the tree
// while the numbers show the run order. `o` must not be null, since its fields are read without a
// test.
extern "C" void Vesk_do_op_dump(I32 level, VeskIO* file, const OP* o) {
    // Numbers are handed out before anything is printed, so the arrows to later ops can already
    // name them. For a child that was numbered with its parent this returns at once.
    S_sequence(o);
    Vesk_dump_indent(level, file, "{\n");
    level++;
    const UV seq = S_sequence_num(o);
    if (seq)
        VeskIO_printf(file, "%-4lu", (unsigned long)seq);
    else
        VeskIO_puts(file, "    ");
    // The number column has taken four places, so the padding is reduced by as many. At level 2
    // with an indent of 4, four more spaces follow and TYPE lines up with the lines below it.
    VeskIO_printf(file, "%*sTYPE = %s  ===> ", (int)(VK_dumpindent * level - SEQ_COLUMN), "",
                  OP_NAME(o));
    // The target number stands in parentheses when this op itself has none, which marks it as an
    // op that was passed over.
    if (o->next)
        VeskIO_printf(file, seq ? "%lu\n" : "(%lu)\n", (unsigned long)S_sequence_num(o->next));
    else
        VeskIO_puts(file, "DONE\n");
    if (o->targ) {
        // An op turned into OP_NULL keeps its former type in `targ`, so the number is translated
        // to a name here; the range test guards the name table. For other ops it is printed as a
        // plain number.
        if (o->type == OP_NULL) {
            Vesk_dump_indent(level, file, "  (was %s)\n",
                             o->targ < VK_MAXO ? VK_op_name[o->targ] : "?");
            // A former statement op still has its statement fields, so they can be read through
            // the larger type.
            if (o->targ == OP_NEXTSTATE)
                S_cop_lines(level, file, (const COP*)o);
        } else {
            Vesk_dump_indent(level, file, "TARG = %ld\n", (long)o->targ);
        }
    }
    // The context switch below always adds a name, so the text is never empty and skipping its
    // first comma needs no length test. The private flags further down can come out empty and do
    // need one.
    if (o->flags || o->latefree || o->latefreed || o->attached) {
        SV* const t = Vesk_newSVpvn("", 0);
        switch (o->flags & OPf_WANT) {
        case OPf_WANT_VOID:   Vesk_sv_catpvs(t, ",VOID"); break;
        case OPf_WANT_SCALAR: Vesk_sv_catpvs(t, ",SCALAR"); break;
        case OPf_WANT_LIST:   Vesk_sv_catpvs(t, ",LIST"); break;
        default:              Vesk_sv_catpvs(t, ",UNKNOWN"); break;
        }
        if (o->flags & OPf_KIDS)    Vesk_sv_catpvs(t, ",KIDS");
        if (o->flags & OPf_PARENS)  Vesk_sv_catpvs(t, ",PARENS");
        if (o->flags & OPf_STACKED) Vesk_sv_catpvs(t, ",STACKED");
        if (o->flags & OPf_REF)     Vesk_sv_catpvs(t, ",REF");
        if (o->flags & OPf_MOD)     Vesk_sv_catpvs(t, ",MOD");
        if (o->flags & OPf_SPECIAL) Vesk_sv_catpvs(t, ",SPECIAL");
        if (o->latefree)            Vesk_sv_catpvs(t, ",LATEFREE");
        if (o->latefreed)           Vesk_sv_catpvs(t, ",LATEFREED");
        if (o->attached)            Vesk_sv_catpvs(t, ",ATTACHED");
        Vesk_dump_indent(level, file, "FLAGS = (%s)\n", SvPVX(t) + 1);
        SvREFCNT_dec(t);
    }
    if (o->private_) {
        SV* const t = Vesk_newSVpvn("", 0);
        S_cat_private_names(t, o);
        // The intro bit counts only on an op that modifies its operand, so the general flag is
        // tested with it.
        if ((o->flags & OPf_MOD) && (o->private_ & OPpLVAL_INTRO))
            Vesk_sv_catpvs(t, ",INTRO");
        if (SvCUR(t))
            Vesk_dump_indent(level, file, "PRIVATE = (%s)\n", SvPVX(t) + 1);
        SvREFCNT_dec(t);
    }
    switch (o->type) {
    case OP_CONST:
    case OP_METHOD_NAMED:
    case OP_HINTSEVAL:
        Vesk_dump_indent(level, file, "SV = %s\n", Vesk_sv_peek(cSVOPx(o)->sv));
        break;
    case OP_GVSV:
    case OP_GV:
    case OP_AELEMFAST:
        // With OPf_SPECIAL set the operand is not read as a glob, and the line is left out.
        if (!(o->flags & OPf_SPECIAL)) {
            GV* const gv = (GV*)cSVOPx(o)->sv;
            if (gv) {
                ENTER;
                SV* const name = Vesk_newSV(0);
                // The scratch name is put on the save stack, so LEAVE frees it and no explicit
                // release is needed.
                Vesk_save_pushptr(name, SAVEt_FREESV);
                Vesk_gv_fullname4(name, gv, nullptr, true);
                Vesk_dump_indent(level, file, "GV = %s\n", SvPV_nolen(name));
                LEAVE;
            } else {
                Vesk_dump_indent(level, file, "GV = NULL\n");
            }
        }
        break;
    case OP_PUSHRE:
    case OP_MATCH:
    case OP_QR:
    case OP_SUBST:
        Vesk_do_pmop_dump(level, file, cPMOPx(o));
        break;
    case OP_NEXTSTATE:
    case OP_DBSTATE:
        S_cop_lines(level, file, (const COP*)o);
        break;
    case OP_ENTERLOOP:
        S_branch_line(level, file, "REDO", cLOOPx(o)->redoop);
        S_branch_line(level, file, "NEXT", cLOOPx(o)->nextop);
        S_branch_line(level, file, "LAST", cLOOPx(o)->lastop);
        break;
    case OP_GREPWHILE: case OP_MAPWHILE: case OP_RANGE: case OP_AND: case OP_OR:
    case OP_COND_EXPR:
        S_branch_line(level, file, "OTHER", cLOGOPx(o)->other);
        break;
    case OP_LEAVESUB: case OP_LEAVESUBLV: case OP_LEAVE: case OP_SCOPE:
    case OP_LEAVEWRITE: case OP_LEAVEEVAL:
        // These ops use `targ` as a reference count when the private bit is set, so the number
        // shown as TARG above appears here again under its proper meaning.
        if (o->private_ & OPpREFCOUNTED)
            Vesk_dump_indent(level, file, "REFCNT = %lu\n", (unsigned long)o->targ);
        break;
    default:
        break;
    }
    // The child pointer may be read only when OPf_KIDS is set. Children are linked by `sibling`,
    // which is independent of the run order in `next`.
    if (o->flags & OPf_KIDS)
        for (const OP* kid = cUNOPx(o)->first; kid; kid = kid->sibling)
            Vesk_do_op_dump(level, file, kid);
    Vesk_dump_indent(level - 1, file, "}\n");
}

extern "C" void Vesk_op_dump(const OP* o) {
    Vesk_do_op_dump(0, Vesk_VeskIO_stderr(), o);
}

extern "C" void Vesk_dump_eval(void) {
    Vesk_op_dump(VK_eval_root);
}

// With `justvesk` set, compiled subs and names without a body are skipped without output.
// Otherwise a compiled sub is shown by its address and index, a sub with an op tree by that tree,
// and the rest as <undef>.
extern "C" void Vesk_dump_sub_vesk(const GV* gv, bool justvesk) {
    CV* const cv = GvCV(gv);
    if (justvesk && (!cv || CvISXSUB(cv) || !CvROOT(cv)))
        return;
    SV* const name = Vesk_sv_newmortal();
    Vesk_gv_fullname4(name, gv, nullptr, true);
    VeskIO* const file = Vesk_VeskIO_stderr();
    Vesk_dump_indent(0, file, "\nSUB %s = ", SvPV_nolen(name));
    if (cv && CvISXSUB(cv))
        Vesk_dump_indent(0, file, "(xsub 0x%lx %d)\n", (unsigned long)(uintptr_t)CvXSUB(cv),
                         (int)CvXSUBANY(cv).any_i32);
    else if (cv && CvROOT(cv))
        Vesk_op_dump(CvROOT(cv));
    else
        Vesk_dump_indent(0, file, "<undef>\n");
}

extern "C" void Vesk_dump_sub(const GV* gv) {
    Vesk_dump_sub_vesk(gv, false);
}

extern "C" void Vesk_dump_form(const GV* gv) {
    SV* const name = Vesk_sv_newmortal();
    Vesk_gv_fullname4(name, gv, nullptr, true);
    VeskIO* const file = Vesk_VeskIO_stderr();
    Vesk_dump_indent(0, file, "\nFORMAT %s = ", SvPV_nolen(name));
    CV* const form = GvFORM(gv);
    if (form && CvROOT(form))
        Vesk_op_dump(CvROOT(form));
    else
        Vesk_dump_indent(0, file, "<undef>\n");
}

// Visits the buckets directly instead of using the hash iterator, so a running iteration over the
// package is not disturbed. Packages nested in this one are dumped by recursion.
extern "C" void Vesk_dump_packsubs_vesk(const HV* stash, bool justvesk) {
    HV* const hv = (HV*)stash;
    if (!HvARRAY(hv))
        return;
    for (STRLEN i = 0; i <= (STRLEN)HvMAX(hv); i++) {
        for (HE* entry = HvARRAY(hv)[i]; entry; entry = HeNEXT(entry)) {
            SV* const val = HeVAL(entry);
            // A package entry need not be a full glob; anything else, or a glob without a body,
            // has no code or format slot to look at.
            if (!val || SvTYPE(val) != SVt_PVGV || !GvGP((GV*)val))
                continue;
            GV* const gv = (GV*)val;
            if (GvCVGEN(gv) == 0 && GvCV(gv))
                Vesk_dump_sub_vesk(gv, justvesk);
            if (GvFORM(gv))
                Vesk_dump_form(gv);
            const HEK* const key = HeKEY_hek(entry);
            // A key ending in a colon names a nested package. The default package is left out
            // because it can be reached from within itself, and the recursion would not end. The
            // length is tested first, so an empty key is not indexed at -1.
            if (HEK_LEN(key) > 0 && HEK_KEY(key)[HEK_LEN(key) - 1] == ':' && GvHV(gv) &&
                GvHV(gv) != VK_defstash)
                Vesk_dump_packsubs_vesk(GvHV(gv), justvesk);
        }
    }
}

extern "C" void Vesk_dump_packsubs(const HV* stash) {
    Vesk_dump_packsubs_vesk(stash, false);
}

// Switches standard error to line buffering, then dumps the main program before the packages. The
// numbering carries on from one tree to the next. The main program is skipped when there is none.
extern "C" void Vesk_dump_all_vesk(bool justvesk) {
    Vesk_VeskIO_setlinebuf(Vesk_VeskIO_stderr());
    if (VK_main_root)
        Vesk_op_dump(VK_main_root);
    Vesk_dump_packsubs_vesk(VK_defstash, justvesk);
}

extern "C" void Vesk_dump_all(void) {
    Vesk_dump_all_vesk(false);
}

/* ====================================================================== */
/* Debugging run loop, watch and op profile                               */
/* ====================================================================== */
/* The run loop an extension switches VK_runops to for looking inside a
 * running program. It runs the ops exactly as the standard loop does;
 * while VK_debug is non-zero (any assignment to $^D makes it so) it first
 * compares the watched word and then, by the switches, shows the stack,
 * traces the op and counts it. Everything goes to standard error. */

/* The "debugging" warning category. */
static constexpr U32 WARN_DEBUGGING_CATEGORY = 22;

// Null means that nothing is watched. Otherwise the address is read before every op while VK_debug
// is on, so the word must stay valid for as long as it is set.
VK_EXPORT U64* VK_watchaddr = nullptr;
// The value at the time of Vesk_watch. A change does not update it, so the warning comes back
// before each op until the word has its old value again or Vesk_watch is called anew.
VK_EXPORT U64  VK_watchok = 0;
// One counter for each op type, VK_MAXO in all. Null until the first op is counted, so readers
// must test it.
VK_EXPORT U32* VK_profiledata = nullptr;

/* Ops of the debugger's own statements are left out unless asked for. */
static bool S_skip_debugger_op(void) {
    return VK_curcop && CopSTASH(VK_curcop) == VK_debstash && !(VK_debug & DEBUG_BIT_DB_OPS);
}

/* The code value whose pad names the lexicals of frame `ix` of the
 * current stack level, looking outwards; null when none does. */
static CV* S_deb_curcv(I32 ix) {
    // Goes outwards until a frame decides. A sub or format gives its own code, a string eval the
    // code being compiled, and the bottom frame of the main stack the main program. Block frames
    // and eval blocks are passed over, as they belong to the code around them. An `ix` of -1 gives
    // null straight away.
    for (; ix >= 0; ix--) {
        const CONTEXT_FRAME* const cx = &cxstack[ix];
        const U8 kind = CxTYPE(cx);
        if (kind == CXt_SUB || kind == CXt_FORMAT)
            return cx->code;
        if (kind == CXt_EVAL && !CxTRYBLOCK(cx))
            return VK_compcv;
        if (ix == 0 && VK_curstackinfo->si_kind == VESKSI_MAIN)
            return VK_main_cv;
    }
    return nullptr;
}

static void S_debprof(const OP* o) {
    if (S_skip_debugger_op())
        return;
    // Allocated zeroed on the first counted op, so a run without the profile switch costs no
    // memory.
    if (!VK_profiledata)
        VK_profiledata = (U32*)Vesk_safesyscalloc(VK_MAXO, sizeof(U32));
    ++VK_profiledata[o->type];
}

// Prints the operand of the op about to run: a constant's description, a glob's name or a
// lexical's name. Vesk_deb writes nothing in this build, so the op's name does not appear, and an
// op of another type leaves just an empty line.
extern "C" I32 Vesk_debop(const OP* o) {
    if (S_skip_debugger_op())
        return 0;
    Vesk_deb("%s", OP_NAME(o));
    VeskIO* const err = Vesk_VeskIO_stderr();
    switch (o->type) {
    case OP_CONST:
    case OP_HINTSEVAL:
        VeskIO_printf(err, "(%s)", Vesk_sv_peek(cSVOPx_sv(o)));
        break;
    case OP_GVSV:
    case OP_GV:
        if (GV* const gv = (GV*)cSVOPx_sv(o)) {
            SV* const name = Vesk_newSV(0);
            Vesk_gv_fullname4(name, gv, nullptr, true);
            VeskIO_printf(err, "(%s)", SvPV_nolen(name));
            SvREFCNT_dec(name);
        } else {
            VeskIO_printf(err, "(NULL)");
        }
        break;
    case OP_PADSV:
    case OP_PADAV:
    case OP_PADHV: {
        CV* const cv = S_deb_curcv(cxstack_ix);
        SV* name = nullptr;
        if (cv && CvPADLIST(cv)) {
            AV* const names = PADLIST_NAMES(CvPADLIST(cv));
            // The op's pad index is checked against the end of the name list before it is used. If
            // there is no name, or the name has no string, the index is printed in brackets
            // instead.
            if (names && (SSize_t)o->targ <= AvFILLp(names))
                name = AvARRAY(names)[o->targ];
        }
        if (name && SvPOK(name))
            VeskIO_printf(err, "(%s)", SvPVX(name));
        else
            VeskIO_printf(err, "[%lu]", (unsigned long)o->targ);
        break;
    }
    default:
        break;
    }
    VeskIO_printf(err, "\n");
    return 0;
}

// Records the address together with its present contents, which become the value to compare with.
// `addr` is read at once and must not be null.
extern "C" void Vesk_watch(U64* addr) {
    VK_watchaddr = addr;
    VK_watchok = *addr;
    VeskIO_printf(Vesk_VeskIO_stderr(), "WATCHING, %lx is currently %lx\n",
                  (unsigned long)(uintptr_t)VK_watchaddr, (unsigned long)VK_watchok);
}

// Lists only op types that ran at least once, in the order of their type numbers. The counters are
// kept, so a later dump includes the earlier counts.
extern "C" void Vesk_debprofdump(void) {
    if (!VK_profiledata)
        return;
    for (int type = 0; type < VK_MAXO; type++)
        if (VK_profiledata[type])
            VeskIO_printf(Vesk_VeskIO_stderr(), "%5lu %s\n", (unsigned long)VK_profiledata[type],
                          VK_op_name[type]);
}

/* What the loop does before an op while VK_debug is non-zero. */
static void S_debug_before(void) {
    // Comes first and depends on no particular switch: any non-zero VK_debug is enough for the
    // comparison.
    if (VK_watchaddr && *VK_watchaddr != VK_watchok)
        VeskIO_printf(Vesk_VeskIO_stderr(), "WARNING: %lx changed from %lx to %lx\n",
                      (unsigned long)(uintptr_t)VK_watchaddr, (unsigned long)VK_watchok,
                      (unsigned long)*VK_watchaddr);
    if (VK_debug & DEBUG_BIT_STACK) {
        if (VK_debug & DEBUG_BIT_VERBOSE) {
            VeskIO_printf(Vesk_VeskIO_stderr(), "\n");
            Vesk_deb_stack_all();
        } else {
            Vesk_debstack();
        }
    }
    if (VK_debug & DEBUG_BIT_TRACE)
        Vesk_debop(VK_op);
    if (VK_debug & DEBUG_BIT_PROFILE)
        S_debprof(VK_op);
}

// Runs from VK_op until an op returns null as its successor. A null start gives a warning, as the
// loop body reads VK_op before it tests it.
extern "C" int Vesk_runops_debug(void) {
    if (!VK_op) {
        Vesk_ck_warner_d(WARN_DEBUGGING_CATEGORY, "NULL OP IN RUN");
        return 0;
    }
    do {
        // Signals are handled between two ops, before the debug output and the op itself, so no op
        // is interrupted halfway.
        if (VK_UNLIKELY(VK_sig_pending))
            Vesk_despatch_signals();
        // Read afresh for each op, so a program that sets or clears the switches while running
        // sees the effect from the next op on.
        if (VK_debug)
            S_debug_before();
    } while ((VK_op = VK_op->ppaddr()));
    // The taint mark belongs to the statement that was running, so it is cleared and does not pass
    // to whatever runs after this loop.
    VK_tainted = false;
    return 0;
}
