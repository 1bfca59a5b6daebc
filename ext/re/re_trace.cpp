/* re_trace.cpp: the trace output of the tracing engine: node
 * descriptions, the program dump, the match headers and the lines the
 * matcher's hooks write. Everything goes to standard error, each line
 * switched by a bit of ${^RE_DEBUG_FLAGS}. */
#include <cstring>
#include <vector>
#include "regcomp.h"

/* The mask a variable that was never given a number starts with: the
 * program dump and every match trace. */
static constexpr UV RE_DEBUG_DEFAULT = 0xFF08;

// The bits come from the variable ${^RE_DEBUG_FLAGS} (\022 is Control-R), which GVFETCH_ADD
// creates when it is missing. A value without an integer in it, text included, is overwritten with
// the default, so this getter can write to the variable. The trace functions read it afresh on
// entry, so a change made by the program takes effect at the next trace call.
U32 re_trace_mask() {
    SV* const sv = Vesk_get_sv("\022E_DEBUG_FLAGS", GVFETCH_ADD);
    if (!SvIOK(sv)) Vesk_sv_setuv(sv, RE_DEBUG_DEFAULT);
    return U32(SvUV(sv));
}

// Colours come in pairs, i to switch on and i + 1 to switch off: 0/1, 2/3 and 4/5 are used here.
// While VK_colorset is zero they are read first, which is how re::install forces a fresh look. An
// unset entry becomes an empty string, so the result can go straight to a %s. The index is not
// checked.
const char* re_trace_colour(int i) {
    if (!VK_colorset) Vesk_reginitcolors();
    return VK_colors[i] ? VK_colors[i] : "";
}

/* Scratch values the pretty-printed texts of one line live in. */
static SV* S_pad(int i) {
    // Made on first use and kept from then on. A text stays valid until the same pad is written
    // again, so two texts printed by one call need two different pads; only 0, 1 and 2 exist.
    static SV* pads[3];
    if (!pads[i]) pads[i] = Vesk_newSV(0);
    return pads[i];
}

// The colour argument names the first of a pair, so 0 wraps the text in colours 0 and 1. The
// result lives in the given pad and lasts until that pad is used again; re_trace_start_match
// therefore takes pad 0 for the pattern and pad 1 for the subject.
const char* re_trace_pretty(int pad, const char* s, STRLEN len, STRLEN max, bool utf8, int colour, U32 flags) {
    return Vesk_pv_pretty(S_pad(pad), s, len, max, re_trace_colour(colour), re_trace_colour(colour + 1),
                          flags | (utf8 ? PV_SHOW_UTF8 : 0));
}

static VeskIO* S_err() { return Vesk_VeskIO_stderr(); }

/* ---------------------------------------------------------------------- */
/* Node descriptions                                                      */
/* ---------------------------------------------------------------------- */

static const char* const S_class_names[30] = {
    "\\w", "\\W", "\\s", "\\S", "\\d", "\\D", "[:alnum:]", "[:^alnum:]", "[:alpha:]", "[:^alpha:]",
    "[:ascii:]", "[:^ascii:]", "[:cntrl:]", "[:^cntrl:]", "[:graph:]", "[:^graph:]", "[:lower:]",
    "[:^lower:]", "[:print:]", "[:^print:]", "[:punct:]", "[:^punct:]", "[:upper:]", "[:^upper:]",
    "[:xdigit:]", "[:^xdigit:]", "[:space:]", "[:^space:]", "[:blank:]", "[:^blank:]",
};

/* One byte in class notation. */
static void S_put_byte(SV* sv, U8 c) {
    // Octal without leading zeros: a newline (10) becomes \12 and byte 255 becomes \377.
    if (c < 32 || c > 126) Vesk_sv_catpvf(sv, "\\%o", unsigned(c));
    else {
        // These four have a meaning of their own inside brackets, so a backslash marks them as
        // members of the set.
        if (c == '-' || c == '\\' || c == ']' || c == '^') Vesk_sv_catpvn_nomg(sv, "\\", 1);
        Vesk_sv_catpvn_nomg(sv, reinterpret_cast<const char*>(&c), 1);
    }
}

/* The bytes of a 256-bit set: runs of more than four as first-last, the
 * rest byte by byte. True when anything was written. */
static bool S_put_byte_set(SV* sv, const U8* bits) {
    // A set holding a to e is written a-e (five bytes), one holding a to d is written abcd (four).
    // An empty set writes nothing and returns false, which S_describe_class uses to decide whether
    // a separator is needed.
    bool any = false;
    for (unsigned i = 0; i < 256; i++) {
        // Byte i >> 3 holds the bit i & 7: for A (65) that is bit 1 of byte 8.
        if (!(bits[i >> 3] & (1u << (i & 7)))) continue;
        unsigned j = i;
        while (j + 1 < 256 && (bits[(j + 1) >> 3] & (1u << ((j + 1) & 7)))) j++;
        if (j - i + 1 > 4) {
            S_put_byte(sv, U8(i));
            Vesk_sv_catpvn_nomg(sv, "-", 1);
            S_put_byte(sv, U8(j));
        } else {
            for (unsigned k = i; k <= j; k++) S_put_byte(sv, U8(k));
        }
        any = true;
        // The loop's own i++ then steps to j + 1, which is either past the end or known to be
        // absent from the set.
        i = j;
    }
    return any;
}

// The node's argument is a slot in the program's data table. For the two Aho-Corasick types that
// slot holds a reg_aho, whose trie field is the number of a second slot where the trie itself
// lies, hence the second bounds check. Returns null when there is no table or a slot is out of
// range, and callers must test for it.
static reg_trie_data* S_node_trie(regexp_program* prog, regnode* node) {
    if (!prog->data) return nullptr;
    U32 slot = ARG(node);
    if (slot >= prog->data->count) return nullptr;
    if (node->type == AHOCORASICK || node->type == AHOCORASICKC) {
        slot = static_cast<reg_aho*>(prog->data->slots[slot])->trie;
        if (slot >= prog->data->count) return nullptr;
    }
    return static_cast<reg_trie_data*>(prog->data->slots[slot]);
}

/* The name of capture group n, or null. */
static const char* S_group_name(regexp_program* prog, U32 n) {
    // One name can stand for several groups, so the number lists are searched rather than the
    // names. The first name that lists n wins.
    for (I32 i = 0; i < prog->name_count; i++)
        for (I32 j = 0; j < prog->names[i].count; j++)
            if (U32(prog->names[i].nums[j]) == n) return prog->names[i].name;
    return nullptr;
}

// Appends the class to sv in up to three bracketed parts: the bytes of the bitmap, the named
// classes, then the Unicode definition. Lower-case letters plus a digit class come out as
// [a-z][\d], leaving colours aside. The flags for locale and folding go in front of the first
// bracket.
static void S_describe_class(regexp_program* prog, SV* sv, regnode* o) {
    const U8 fl = o->flags;
    if (fl & CLASS_LOCALE) Vesk_sv_catpvn_nomg(sv, "{loc}", 5);
    if (fl & CLASS_FOLD) Vesk_sv_catpvn_nomg(sv, "{i}", 3);
    Vesk_sv_catpvf(sv, "[%s", re_trace_colour(0));
    if (fl & CLASS_INVERT) Vesk_sv_catpvn_nomg(sv, "^", 1);
    bool written = S_put_byte_set(sv, ANYOF_BITMAP(o));
    // The named-class bits are looked at only when the node is of the large form and also says it
    // uses them; S_node_after shows that the two forms differ in size.
    const bool named = (fl & CLASS_LARGE) && (fl & CLASS_POSIXL);
    // Closes the current bracket and opens the next one. The ^ has to be repeated, or the later
    // parts of an inverted class would read as if they were not inverted.
    auto separate = [&] {
        Vesk_sv_catpvf(sv, "%s][%s", re_trace_colour(1), re_trace_colour(0));
        if (fl & CLASS_INVERT) Vesk_sv_catpvn_nomg(sv, "^", 1);
    };
    if (named) {
        const U8* bits = ANYOF_CLASSBITS(o);
        bool any_named = false;
        for (int i = 0; i < 30; i++) {
            if (!(bits[i / 8] & (1u << (i % 8)))) continue;
            // The separator goes in once, before the first name, and only if bytes were written;
            // the names that follow share that bracket.
            if (written && !any_named) separate();
            Vesk_sv_catpvf(sv, "%s", S_class_names[i]);
            any_named = true;
        }
        // Carries over whether anything stands in the brackets so far, so that the Unicode part
        // knows if it must open a new one.
        written = written || any_named;
    }
    if (fl & (CLASS_UNICODE | CLASS_UNICODE_ALL)) {
        if (written) separate();
        if (fl & CLASS_UNICODE) Vesk_sv_catpvn_nomg(sv, "{unicode}", 9);
        else Vesk_sv_catpvn_nomg(sv, "{unicode_all}", 13);
        SV* list = nullptr;
        // Fills list with the textual definition of the class when there is one; without a string
        // in it, only the {unicode} or {unicode_all} tag is shown.
        Vesk_regclass_swash(prog, o, false, &list, nullptr);
        if (list && SvPOK(list)) {
            /* The definition after its first line, on one line. */
            const char* s = SvPVX(list);
            const char* e = s + SvCUR(list);
            const char* nl = static_cast<const char*>(memchr(s, '\n', size_t(e - s)));
            // With no newline there is nothing after the first line, so from becomes the end and
            // the loop below copies nothing.
            const char* from = nl ? nl + 1 : e;
            // Drops one trailing newline or blank, so that the closing bracket follows the last
            // entry directly.
            if (e > from && (e[-1] == '\n' || e[-1] == ' ')) e--;
            for (const char* c = from; c < e; c++) Vesk_sv_catpvn_nomg(sv, *c == '\n' ? " " : c, 1);
        }
    }
    Vesk_sv_catpvf(sv, "%s]", re_trace_colour(1));
}

// Replaces the contents of sv with the node's name followed by details that depend on its kind.
// The chain of tests runs from broad kinds to single types and the first hit wins, so the order
// matters. It is the shared describer of the program dump, the compile traces and the match
// traces, so a change in format shows up in all of them.
void my_regprop(regexp_program* prog, SV* sv, regnode* o) {
    const U32 mask = re_trace_mask();
    // Callers such as S_dumpuntil pass the same value for node after node, so the old text has to
    // go first.
    Vesk_sv_setpvn(sv, "", 0);
    // Must come before the lookups below: both VK_reg_name and VK_regkind are indexed by the type.
    if (o->type > REGNODE_MAX) Vesk_croak("Corrupted regexp opcode %d > %d", int(o->type), REGNODE_MAX);
    Vesk_sv_catpvf(sv, "%s", VK_reg_name[o->type]);
    const U8 k = VK_regkind[o->type];
    if (k == EXACT) {
        const char* s = STRING(o);
        const STRLEN len = STR_LEN(o);
        // Decided from the bytes themselves, as the node is not asked for an encoding. Plain ASCII
        // passes the test as well, and byte strings that happen to form valid UTF-8 are shown as
        // characters.
        const bool utf8 = Vesk_is_utf8_string(reinterpret_cast<const U8*>(s), len);
        Vesk_sv_catpvn_nomg(sv, " ", 1);
        // PV_SHOW_APPEND keeps the node name already in sv; without it the literal would replace
        // the name.
        Vesk_pv_pretty(sv, s, len, 60, re_trace_colour(0), re_trace_colour(1),
                       PV_SHOW_APPEND | PV_SHOW_ANGLES | PV_SHOW_ELLIPSIS | (utf8 ? PV_SHOW_UTF8 : 0));
    } else if (k == TRIE) {
        reg_trie_data* t = S_node_trie(prog, o);
        // A trie node keeps a node type in its flags, and its name is joined on, as in TRIE-EXACT.
        // A value beyond the table is shown as a question mark instead of being used as an index.
        Vesk_sv_catpvf(sv, "-%s", o->flags <= REGNODE_MAX ? VK_reg_name[o->flags] : "?");
        if (t && (mask & RE_DEBUG_COMPILE_TRIE)) {
            U64 chars = 0;
            for (U32 w = 0; w < t->wordcount; w++) chars += t->wordlen[w];
            // States are numbered from 1 and statecount includes the unused state 0, hence the -
            // 1. C gives the summed word lengths and then the number of columns: for the words ab
            // and ac that is C:4/3.
            Vesk_sv_catpvf(sv, "<S:%lu/%ld W:%lu L:%lu/%lu C:%lu/%lu>", (unsigned long)t->startstate,
                           long(t->statecount) - 1, (unsigned long)t->wordcount, (unsigned long)t->minlen,
                           (unsigned long)t->maxlen, (unsigned long)chars, (unsigned long)t->uniquecharcount);
        }
        // The C variants carry their start bytes in the node itself; for the others the trie's
        // bitmap is used, which may be null, and then no set is printed.
        const U8* set = (o->type == TRIEC || o->type == AHOCORASICKC) ? TRIEC_BITMAP(o) : t ? t->bitmap : nullptr;
        if (set) {
            Vesk_sv_catpvn_nomg(sv, "[", 1);
            S_put_byte_set(sv, set);
            Vesk_sv_catpvn_nomg(sv, "]", 1);
        }
    } else if (k == CURLY) {
        // These three types show their flags value before the bounds, so a node with flags 1 and
        // bounds 2 and 5 ends in [1] {2,5}.
        if (o->type == CURLYM || o->type == CURLYN || o->type == CURLYX) Vesk_sv_catpvf(sv, "[%d]", int(o->flags));
        Vesk_sv_catpvf(sv, " {%d,%d}", int(ARG1(o)), int(ARG2(o)));
    } else if (k == WHILEM && o->flags) {
        // Two numbers packed into one byte, the low four bits first: flags of 0x21 are shown as
        // [1/2].
        Vesk_sv_catpvf(sv, "[%d/%d]", o->flags & 0xf, o->flags >> 4);
    } else if (o->type == NREF || o->type == NREFF || o->type == NREFFL) {
        // The named references are picked out by type ahead of the REF test below. Their argument
        // is a data slot and not a group number, so printing it the way that branch does would
        // give a misleading figure.
        const reg_name* e = prog->data && ARG(o) < prog->data->count
                          ? static_cast<const reg_name*>(prog->data->slots[ARG(o)]) : nullptr;
        if (e) {
            // Several groups may carry the name, so their numbers are joined by commas: groups 1
            // and 3 named x give 1,3 'x'.
            for (I32 i = 0; i < e->count; i++) Vesk_sv_catpvf(sv, "%s%d", i ? "," : "", int(e->nums[i]));
            Vesk_sv_catpvf(sv, " '%.*s'", int(e->len), e->name);
        }
    } else if (k == REF || k == OPEN || k == CLOSE || k == GROUPP || o->type == ACCEPT) {
        Vesk_sv_catpvf(sv, "%d", int(ARG(o)));
        if (const char* name = prog->name_count ? S_group_name(prog, ARG(o)) : nullptr)
            Vesk_sv_catpvf(sv, " '%s'", name);
    } else if (k == GOSUB) {
        // The second argument is signed and printed with its sign, so group 1 with an argument of
        // 7 reads 1[+7].
        Vesk_sv_catpvf(sv, "%d[%+d]", int(ARG(o)), int(ARG2L(o)));
    } else if (k == VERB && !o->flags) {
        program_data* d = prog->data;
        // The kind letter is checked before the slot is used as a string, because slots of other
        // kinds hold other structures.
        if (d && ARG(o) < d->count && d->kinds[ARG(o)] == 'S')
            Vesk_sv_catpvf(sv, ":%s", static_cast<const char*>(d->slots[ARG(o)]));
    } else if (k == LOGICAL) {
        Vesk_sv_catpvf(sv, "[%d]", int(o->flags));
    } else if (k == FOLDCHAR) {
        Vesk_sv_catpvf(sv, "[0x%lX]", (unsigned long)ARG(o));
    } else if (k == ANYOF) {
        S_describe_class(prog, sv, o);
    } else if (k == BRANCHJ && (o->type == IFMATCH || o->type == UNLESSM)) {
        // Shown negated, as a distance backwards: flags of 3 print as [-3], and 0 prints as [0].
        Vesk_sv_catpvf(sv, "[%d]", -int(o->flags));
    }
}

/* ---------------------------------------------------------------------- */
/* The program dump                                                       */
/* ---------------------------------------------------------------------- */

/* Each word of a trie as text, rebuilt from its transitions: the path of
 * bytes from the root to the state the word ends in. Characters outside
 * the byte map are left out (their word is then shown as "???"). */
static std::vector<SV*> S_trie_words(const reg_trie_data* t, HV* widemap) {
    // Words are numbered from 1, so entry 0 stays null, as does the entry of a word that cannot be
    // spelled. The texts are mortal values: callers do not free them, and must not keep them
    // beyond the current temporaries. The whole trie is walked on each call, which makes this a
    // costly step for a single trace line.
    std::vector<SV*> words(t->wordcount + 1, nullptr);
    /* The character each column stands for: the highest that maps to it,
     * so that a folded trie shows its words in lower case. A trie with
     * characters above 255 spells its words in UTF-8. */
    std::vector<long> column_byte(t->uniquecharcount + 1, -1);
    // Going down from 255 and keeping the first hit gives the highest byte: when A (65) and a (97)
    // share a column, a is kept. A zero in charmap means that the byte has no column.
    for (int c = 255; c >= 0; c--)
        if (t->charmap[c] && column_byte[t->charmap[c]] < 0) column_byte[t->charmap[c]] = c;
    // The keys of the wide map are the raw bytes of a U64 code point and the values are column
    // numbers. Keys of another length are passed over, and memcpy is used because a key need not
    // be aligned. An entry here overrides a byte found for the same column above.
    if (widemap) {
        Vesk_hv_iterinit(widemap);
        while (HE* he = hv_iternext(widemap)) {
            U64 cp = 0;
            if (HeKLEN(he) != I32(sizeof cp)) continue;
            memcpy(&cp, HeKEY(he), sizeof cp);
            const IV col = SvIV(HeVAL(he));
            if (col > 0 && col <= IV(t->uniquecharcount)) column_byte[size_t(col)] = long(cp);
        }
    }
    struct item { U32 state; SV* text; };
    SV* const empty = Vesk_sv_2mortal(Vesk_newSVpvn("", 0));
    // Set on the empty root text so that the texts copied from it are marked as UTF-8 too; the
    // callers choose their display flags by that mark.
    if (widemap) SvUTF8_on(empty);
    // Starts at the root, state 1, and not at startstate. The latter may lie behind a common
    // prefix, and words spelled from there would lack their first characters.
    std::vector<item> todo{{1, empty}};
    // A depth-first walk with its own stack instead of recursion. The order of visits does not
    // matter, since results are stored by word number, and a trie has no cycles, so the walk ends.
    while (!todo.empty()) {
        item it = todo.back();
        todo.pop_back();
        // More than one word can end in the same state; nextword chains them, with 0 as the end of
        // the chain. The bounds checks keep a stray state or word number from being used as an
        // index.
        for (U16 w = it.state < t->statecount ? t->states[it.state].wordnum : 0; w && w <= t->wordcount;
             w = t->nextword ? t->nextword[w] : 0) {
            // A word that already has its text ends the chain, which also stops a chain that loops
            // back on itself.
            if (words[w]) break;
            words[w] = it.text;
        }
        for (U32 c = 1; c <= t->uniquecharcount; c++) {
            const U32 next = S_trie_next(t, it.state, c);
            if (!next || column_byte[c] < 0) continue;
            SV* const text = Vesk_sv_2mortal(Vesk_newSVsv(it.text));
            char buf[UTF8_MAXBYTES + 1];
            STRLEN len = 1;
            if (widemap)
                len = STRLEN(reinterpret_cast<char*>(Vesk_uvchr_to_utf8(reinterpret_cast<U8*>(buf), UV(column_byte[c]))) - buf);
            else
                buf[0] = char(column_byte[c]);
            Vesk_sv_catpvn_nomg(text, buf, len);
            todo.push_back({next, text});
        }
    }
    return words;
}

// Declared ahead because the two dump functions call each other: a trie word may have a
// continuation of its own to dump, and that may contain another trie.
static regnode* S_dumpuntil(regexp_program* prog, regnode* start, regnode* node, regnode* last,
                            regnode* plast, SV* sv, I32 indent, U32 depth);

// Node numbers in the trace are distances from the start of the program in regnode units, so they
// can be compared between the dump and the match lines.
static long S_index(regexp_program* prog, const regnode* n) { return long(n - prog->program); }

// The neighbour in memory, in contrast to Vesk_regnext, which follows the link. Three sizes have
// to be told apart: ANYOF with its small or large set, EXACT with its string rounded to units, and
// the rest from regarglen. A wrong size here would make the dump read operands as nodes.
static regnode* S_node_after(regnode* n) {
    const U8 k = VK_regkind[n->type];
    if (n->type == ANYOF) return n + 1 + ((n->flags & CLASS_LARGE) ? ANYOF_CLASS_SKIP : ANYOF_SKIP);
    if (k == EXACT) return n + 1 + STR_UNITS(STR_LEN(n));
    return n + 1 + regarglen[n->type];
}

// Prints one line for each word of the trie, in word order, and below it the nodes that are run
// after that word if it has a continuation of its own. Returns the node at which S_dumpuntil goes
// on, which is the trie's successor, cut back to last if it lies beyond.
static regnode* S_dump_trie_words(regexp_program* prog, regnode* start, regnode* node, regnode* next,
                                  regnode* last, SV* sv, I32 indent, U32 depth) {
    reg_trie_data* t = S_node_trie(prog, node);
    if (!t) return next;
    std::vector<SV*> words = S_trie_words(t, static_cast<HV*>(prog->data->slots[ARG(node) + 1]));
    for (U32 w = 1; w <= t->wordcount; w++) {
        const char* shown = "???";
        if (SV* const text = words[w]) {
            const bool utf8 = Vesk_is_utf8_string(reinterpret_cast<const U8*>(SvPVX(text)), SvCUR(text));
            shown = Vesk_pv_pretty(S_pad(0), SvPVX(text), SvCUR(text), 60, re_trace_colour(0),
                                   re_trace_colour(1), PV_SHOW_ANGLES | PV_SHOW_ELLIPSIS | (utf8 ? PV_SHOW_UTF8 : 0));
        }
        VeskIO_printf(S_err(), "%*s%s ", int(2 * (indent + 3)), "", shown);
        // jump holds distances from the trie node: with the trie at 10 and a distance of 7 the
        // word goes on at 17. A distance of 0 means that the word simply continues at the trie's
        // successor, which the outer dump prints itself.
        if (t->jump) {
            const U16 dist = t->jump[w];
            regnode* cont = dist ? node + dist : next;
            VeskIO_printf(S_err(), "(%ld)\n", S_index(prog, cont));
            if (dist) {
                // Entry 0 belongs to no word and gives the place where the continuations' dump is
                // bounded, moved past BRANCH nodes lying there.
                regnode* nextbranch = node + t->jump[0];
                while (nextbranch && VK_regkind[nextbranch->type] == BRANCH) nextbranch = nextbranch + 1;
                S_dumpuntil(prog, start, cont, nextbranch, last, sv, indent + 1, depth + 1);
            }
        } else {
            VeskIO_printf(S_err(), "\n");
        }
    }
    return (last && next > last) ? last : next;
}

// Walks the nodes in memory order from node up to last, or to an END node when last is null, and
// calls itself for the bodies of branches and quantifiers. The return value is the first node not
// yet printed; the caller must go on from there, or nodes would be shown twice or lost.
static regnode* S_dumpuntil(regexp_program* prog, regnode* start, regnode* node, regnode* last,
                            regnode* plast, SV* sv, I32 indent, U32 depth) {
    const U32 mask = re_trace_mask();
    // A starting value so that the loop condition can look at the kind of the previous node before
    // there is one.
    U8 op = PSEUDO;
    regnode* optstart = nullptr;
    // The limit of the enclosing dump also applies here, so a nested body cannot run past the part
    // its caller was asked for.
    if (plast && (!last || plast < last)) last = plast;
    // Ends a run of OPTIMIZED nodes. Only the first node of a run is printed, without a newline;
    // this adds the length and the newline, so it has to run before anything else is written.
    auto close_run = [&](regnode* at) {
        if (!optstart) return;
        if (mask & RE_DEBUG_COMPILE_OPTIMISE) VeskIO_printf(S_err(), " (%ld nodes)\n", long(at - optstart));
        optstart = nullptr;
    };
    while (VK_regkind[op] != END && (!last || node < last)) {
        op = node->type;
        // Taken back before the line is printed, so that a CLOSE stands at the same depth as its
        // OPEN; the matching increase is at the end of the loop.
        if (op == CLOSE || op == WHILEM) indent--;
        regnode* next = Vesk_regnext(node);
        if (op == OPTIMIZED) {
            // With the optimise bit set, the first node of a run falls through and is printed; the
            // later ones, and the whole run when the bit is clear, are stepped over one unit at a
            // time.
            if (!optstart && (mask & RE_DEBUG_COMPILE_OPTIMISE)) optstart = node;
            else { node++; continue; }
        } else {
            close_run(node);
        }
        my_regprop(prog, sv, node);
        // The name is indented by 2 * indent + 1, so node 5 at depth 1 has three blanks between
        // its colon and its name.
        VeskIO_printf(S_err(), "%4ld:%*s%s", S_index(prog, node), int(2 * indent + 1), "", SvPVX(sv));
        if (op != OPTIMIZED) {
            // The number in brackets is where the link leads, 0 if nowhere. A BRANCH linked to
            // something other than a BRANCH is the last alternative: there is no further one to
            // try, hence (FAIL).
            if (!next) VeskIO_printf(S_err(), " (0)");
            else if (VK_regkind[op] == BRANCH && VK_regkind[next->type] != BRANCH) VeskIO_printf(S_err(), " (FAIL)");
            else VeskIO_printf(S_err(), " (%ld)", S_index(prog, next));
            VeskIO_printf(S_err(), "\n");
        }
        const U8 k = VK_regkind[op];
        if (op == OPTIMIZED) {
            node++;
        } else if (k == BRANCHJ) {
            // The long form of a branch may reach its successor by way of a LONGJMP node, so the
            // real end of the body is one link further on. The body starts at node + 2, as this
            // form has one more unit than a plain BRANCH.
            regnode* nnode = (next && next->type == LONGJMP) ? Vesk_regnext(next) : next;
            if (last && nnode > last) nnode = last;
            close_run(node);
            node = S_dumpuntil(prog, start, node + 2, nnode, last, sv, indent + 1, depth + 1);
        } else if (k == BRANCH) {
            close_run(node);
            node = S_dumpuntil(prog, start, node + 1, next, last, sv, indent + 1, depth + 1);
        } else if (k == TRIE) {
            close_run(node);
            node = S_dump_trie_words(prog, start, node, next, last, sv, indent, depth);
        } else if (op == CURLY) {
            close_run(node);
            // The limit body + 1 makes the nested call print a single node, since the next one
            // already fails node < last. The position returned is still right for a longer
            // operand, because the step past it uses the operand's real size.
            regnode* body = NODE_OPERAND(node);
            node = S_dumpuntil(prog, start, body, body + 1, last, sv, indent + 1, depth + 1);
        } else if (k == CURLY && op != CURLYX) {
            // In these forms the body reaches up to the linked node. CURLYX is left out: its body
            // is walked by this same loop, one level deeper, until the WHILEM takes the indent
            // back.
            close_run(node);
            node = S_dumpuntil(prog, start, NODE_OPERAND(node), next, last, sv, indent + 1, depth + 1);
        } else if (op == PLUS || op == STAR) {
            close_run(node);
            // One operand node, as for CURLY above, but directly behind the operator, which has no
            // arguments to skip.
            node = S_dumpuntil(prog, start, node + 1, node + 2, last, sv, indent + 1, depth + 1);
        } else {
            node = S_node_after(node);
        }
        // op is still the type of the node just printed, although node has moved on.
        if (op == CURLYX || op == OPEN) indent++;
    }
    // A run that reaches the limit has not been closed by a following node, and its line would be
    // left without a newline.
    close_run(node);
    return node;
}

// Indexed by bit number, so the order is that of the flag bits, and there must be 32 entries for
// the loop in S_regdump_extflags.
static const char* const S_extflag_names[32] = {
    "MULTILINE", "SINGLELINE", "FOLD", "EXTENDED", "KEEPCOPY", "LOCALE", "UNUSED_BIT_6", "UNUSED_BIT_7",
    "ANCH_BOL", "ANCH_MBOL", "ANCH_SBOL", "ANCH_GPOS", "GPOS_SEEN", "GPOS_FLOAT", "LOOKBEHIND_SEEN",
    "EVAL_SEEN", "CANY_SEEN", "NOSCAN", "CHECK_ALL", "UNUSED_BIT_19", "MATCH_UTF8", "USE_INTUIT_NOML",
    "USE_INTUIT_ML", "INTUIT_TAIL", "SPLIT", "COPY_DONE", "TAINTED_SEEN", "TAINTED", "START_ONLY",
    "SKIPWHITE", "WHITE", "NULL",
};

// With a lead the output is a full line, and [none-set] stands in when no bit is on. With a null
// lead only the names are written, without a newline, and nothing for an empty set.
static void S_regdump_extflags(const char* lead, U32 flags) {
    bool set = false;
    for (int bit = 0; bit < 32; bit++) {
        if (!(flags & (1u << bit))) continue;
        if (!set && lead) VeskIO_printf(S_err(), "%s", lead);
        set = true;
        VeskIO_printf(S_err(), "%s ", S_extflag_names[bit]);
    }
    if (lead) {
        if (set) VeskIO_printf(S_err(), "\n");
        else VeskIO_printf(S_err(), "%s[none-set]\n", lead);
    }
}

/* One check substring of the summary line: "anchored" or "floating",
 * then "utf8" for the character form. */
static bool S_dump_check(const char* what, const check_substr& c, bool floating) {
    // The byte form is preferred and the character form is the fallback, marked utf8 in the
    // output. With neither, or with no literal, nothing is written and the result is false.
    SV* const v = c.bytes ? c.bytes : c.utf8;
    if (!v || !c.lit) return false;
    /* A literal tied to the end is searched with the newline that may
     * stand before the end; the summary shows the literal alone. */
    const STRLEN len = SvCUR(v) - (c.lit_tail && SvCUR(v) ? 1 : 0);
    const char* shown = Vesk_pv_pretty(S_pad(0), SvPVX(v), len, 30, re_trace_colour(0), re_trace_colour(1),
                                       PV_SHOW_QUOTED | PV_SHOW_ELLIPSIS | PV_SHOW_PERCENT |
                                           (SvUTF8(v) ? PV_SHOW_UTF8 : 0));
    VeskIO_printf(S_err(), "%s %s%s%s at %ld", what, c.bytes ? "" : "utf8 ", shown, c.lit_tail ? "$" : "",
                  long(c.min_offset));
    // Printed as an unsigned 32-bit number, so a maximum of -1 appears as 4294967295.
    if (floating) VeskIO_printf(S_err(), "..%lu", (unsigned long)(U32)c.max_offset);
    VeskIO_printf(S_err(), " ");
    return true;
}

// Entry 0 is the number of nodes, and node i has the pair at 2i - 1 and 2i: node 3 uses entries 5
// and 6. Pairs with both numbers zero are left out, so the node numbers shown may have gaps. A
// program without the table prints nothing.
void re_trace_offsets(regexp_program* prog) {
    const U32* const t = prog->node_offsets;
    if (!t) return;
    VeskIO_printf(S_err(), "Offsets: [%lu]\n\t", (unsigned long)t[0]);
    for (U32 i = 1; i <= t[0]; i++)
        if (t[2 * i - 1] || t[2 * i])
            VeskIO_printf(S_err(), "%lu:%lu[%lu] ", (unsigned long)i, (unsigned long)t[2 * i - 1],
                          (unsigned long)t[2 * i]);
    VeskIO_printf(S_err(), "\n");
}

// Writes the node list, then a one-line summary put together from many small prints: check
// substrings, start class, anchors, minimum length. The newline comes only after the last piece,
// so a new item must go before it and end in a blank.
void my_regdump(REGEXP* rx) {
    const U32 mask = re_trace_mask();
    regexp_program* prog = RX_PROG(rx);
    SV* const sv = Vesk_sv_2mortal(Vesk_newSV(0));
    // Node 0 is not part of the listing, which starts at 1; without a limit it runs until an END
    // node.
    S_dumpuntil(prog, prog->program, prog->program + 1, nullptr, nullptr, sv, 0, 0);
    const U32 ef = RX_BODY(rx)->extflags;
    check_substr_set* cs = RX_CHECK(rx);
    if (cs) {
        S_dump_check("anchored", cs->anchored, false);
        S_dump_check("floating", cs->floating, true);
        if (cs->check.lit) {
            // The check literal is one of the two printed before, and comparing it with the
            // floating one tells which.
            VeskIO_printf(S_err(), "(checking %s", cs->check.lit == cs->floating.lit ? "floating" : "anchored");
            if (ef & RXf_NOSCAN) VeskIO_printf(S_err(), " noscan");
            if (ef & RXf_CHECK_ALL) VeskIO_printf(S_err(), " isall");
            VeskIO_printf(S_err(), ") ");
        }
    }
    if (prog->start_class) {
        my_regprop(prog, sv, prog->start_class);
        VeskIO_printf(S_err(), "stclass %s ", SvPVX(sv));
    }
    if (ef & RXf_ANCH) {
        VeskIO_printf(S_err(), "anchored");
        if (ef & RXf_ANCH_BOL) VeskIO_printf(S_err(), "(BOL)");
        if (ef & RXf_ANCH_MBOL) VeskIO_printf(S_err(), "(MBOL)");
        if (ef & RXf_ANCH_SBOL) VeskIO_printf(S_err(), "(SBOL)");
        if (ef & RXf_ANCH_GPOS) VeskIO_printf(S_err(), "(GPOS)");
        VeskIO_printf(S_err(), " ");
    }
    if (ef & RXf_GPOS_SEEN) VeskIO_printf(S_err(), "GPOS:%lu ", (unsigned long)RX_BODY(rx)->gpos_offset);
    if (RX_BODY(rx)->engine_flags & ENG_SKIP) VeskIO_printf(S_err(), "plus ");
    if (RX_BODY(rx)->engine_flags & ENG_IMPLICIT) VeskIO_printf(S_err(), "implicit ");
    VeskIO_printf(S_err(), "minlen %ld ", long(RX_BODY(rx)->minlen));
    if (ef & RXf_EVAL_SEEN) VeskIO_printf(S_err(), "with eval ");
    VeskIO_printf(S_err(), "\n");
    if (mask & RE_DEBUG_COMPILE_FLAGS) S_regdump_extflags("r->extflags: ", ef);
}

/* ---------------------------------------------------------------------- */
/* Headers and the matcher's lines                                        */
/* ---------------------------------------------------------------------- */

static constexpr U32 PRETTY_WHOLE = PV_SHOW_PERCENT | PV_SHOW_QUOTED | PV_SHOW_ELLIPSIS;

// The text is fetched before the UTF-8 flag is read. The order matters: turning a value into a
// string can be what sets the flag.
void re_trace_compiling(SV* pattern) {
    STRLEN len;
    const char* s = SvPV(pattern, len);
    VeskIO_printf(S_err(), "%sCompiling REx%s %s\n", re_trace_colour(4), re_trace_colour(5),
                  re_trace_pretty(0, s, len, 60, SvUTF8(pattern), 0, PRETTY_WHOLE));
}

// The pattern's value holds the text wrapped in its modifier group. Leaving off the prefix and the
// final bracket gives the source: for (?^:foo), 8 bytes with a prefix of 4, that is 8 - 4 - 1 = 3
// bytes, foo. Pattern and subject have separate pads because one line prints both.
void re_trace_start_match(REGEXP* rx, bool utf8, const char* start, const char* end, const char* blurb) {
    const bool pat_utf8 = SvUTF8(reinterpret_cast<SV*>(rx));
    const STRLEN prefix = RX_BODY(rx)->prefix_len;
    const char* pat = SvPVX(reinterpret_cast<SV*>(rx)) + prefix;
    const STRLEN plen = SvCUR(reinterpret_cast<SV*>(rx)) - prefix - 1;
    const char* p = re_trace_pretty(0, pat, plen, 60, pat_utf8, 0, PRETTY_WHOLE);
    const char* s = re_trace_pretty(1, start, STRLEN(end - start), 60, utf8, 0, PRETTY_WHOLE);
    VeskIO_printf(S_err(), "%s%s REx%s %s against %s\n", re_trace_colour(4), blurb, re_trace_colour(5), p, s);
    if (pat_utf8 || utf8)
        VeskIO_printf(S_err(), "UTF-8 %s%s%s...\n", pat_utf8 ? "pattern" : "", pat_utf8 && utf8 ? " and " : "",
                      utf8 ? "string" : "");
}

/* The position column: where the matcher is, with the text before the
 * attempt, the part matched so far in it and what follows. */
static void S_dump_exec_pos(const U8* pos, const regnode* node, const U8* eol, const U8* bol, const U8* try_start,
                            bool utf8) {
    // With colours on, the colours separate the text before the position from the text after it;
    // without them the marker > < is printed between the two.
    const bool docolor = *re_trace_colour(0) || *re_trace_colour(2) || *re_trace_colour(4);
    const I64 taill = docolor ? 10 : 7;
    // At most taill bytes after the position count, and what is missing at the end of the subject
    // is given to the text before it. Without colours, 3 bytes left give l = 3 and pref_len = 7 -
    // 3 + 5 = 9; with 7 or more left it is 5.
    const I64 l = eol - pos < taill ? eol - pos : taill;
    I64 pref_len = taill - l + 5;
    // The window must not begin before the subject does.
    if (pref_len > pos - bol) pref_len = pos - bol;
    // If the window begins in the middle of a character, it is widened to the left until it starts
    // on a lead byte, so that the text can be shown as UTF-8.
    if (utf8)
        while (pref_len < pos - bol && (pos[-pref_len] & 0xC0) == 0x80) pref_len++;
    // Splits the window at the start of the attempt. With 9 bytes and an attempt begun 4 bytes
    // back, 5 belong to the text before and 4 to the part matched. An attempt begun before the
    // window gives 0 for the first part.
    I64 pref0_len = pref_len - (pos - try_start);
    if (pref0_len < 0) pref0_len = 0;
    if (pref0_len > pref_len) pref0_len = pref_len;
    // A CANY node works on single bytes, so the text is not shown as characters there. The node is
    // read here, so it must not be null.
    const U32 fl = PV_SHOW_PERCENT | ((utf8 && node->type != CANY) ? PV_SHOW_UTF8 : 0);
    const char* s0 = Vesk_pv_pretty(S_pad(0), reinterpret_cast<const char*>(pos - pref_len), STRLEN(pref0_len), 60,
                                    re_trace_colour(4), re_trace_colour(5), fl);
    // The lengths come from the pads, after escaping and colouring, and not from the subject. Each
    // is taken right after its text is made.
    const STRLEN len0 = SvCUR(S_pad(0));
    const char* s1 = Vesk_pv_pretty(S_pad(1), reinterpret_cast<const char*>(pos - pref_len + pref0_len),
                                    STRLEN(pref_len - pref0_len), 60, re_trace_colour(2), re_trace_colour(3), fl);
    const STRLEN len1 = SvCUR(S_pad(1));
    const char* s2 = Vesk_pv_pretty(S_pad(2), reinterpret_cast<const char*>(pos), STRLEN(eol - pos), 10,
                                    re_trace_colour(0), re_trace_colour(1), fl);
    const STRLEN len2 = SvCUR(S_pad(2));
    const STRLEN tlen = len0 + len1 + len2;
    // Short texts are filled up to 19 columns so that the bars line up: a total of 12 gets 7
    // blanks. From 19 on there is no filling. The number in front is the byte offset from bol.
    VeskIO_printf(S_err(), "%4ld <%.*s%.*s%s%.*s>%*s|", long(pos - bol), int(len0), s0, int(len1), s1,
                  docolor ? "" : "> <", int(len2), s2, int(tlen < 20 ? 19 - tlen : 0), "");
}

// Bits in all must be set together; of those in any, one is enough, and an any of 0 asks for
// nothing. With both 0 the line is printed whatever the mask. The line is formatted into a
// temporary value first and written by its length.
void re_trace_exec(U32 all, U32 any, const char* fmt, ...) {
    const U32 mask = re_trace_mask();
    if ((mask & all) != all || (any && !(mask & any))) return;
    va_list ap;
    va_start(ap, fmt);
    SV* const sv = Vesk_sv_2mortal(Vesk_newSV(0));
    Vesk_sv_vsetpvf(sv, fmt, &ap);
    va_end(ap);
    Vesk_VeskIO_write(S_err(), SvPVX(sv), SvCUR(sv));
}

// The mask is not tested here, so the caller decides whether the column is wanted. If the recorded
// start of the attempt is null or lies outside bol to pos, pos is used instead, and the column
// then shows no matched part.
void re_trace_pos(const regnode* node, const U8* pos, const U8* bol, const U8* eol, bool utf8) {
    const U8* try_start = reinterpret_cast<const U8*>(VK_reg_state.try_start);
    if (!try_start || try_start < bol || try_start > pos) try_start = pos;
    S_dump_exec_pos(pos, node, eol, bol, try_start, utf8);
}

// The result is either a constant or lives in the pad, so it must not be freed, and the caller
// picks a pad that the same line does not use elsewhere. A tail value loses its last byte; the
// extra length test keeps an empty one from wrapping around.
const char* re_trace_substr(SV* v, int pad) {
    if (!v || !SvPOK(v)) return "\"\"";
    const STRLEN len = SvCUR(v) - (SvTAIL(v) && SvCUR(v) ? 1 : 0);
    return Vesk_pv_pretty(S_pad(pad), SvPVX(v), len, 30, re_trace_colour(0), re_trace_colour(1),
                          PV_SHOW_QUOTED | PV_SHOW_ELLIPSIS | PV_SHOW_PERCENT | (SvUTF8(v) ? PV_SHOW_UTF8 : 0));
}

// Describes the start class and the stretch of subject to be searched for it. The figure at the
// end is the distance from s to end in bytes.
void re_trace_stclass(regexp_program* prog, regnode* cl, const U8* s, const U8* end, bool utf8) {
    if (!(re_trace_mask() & RE_DEBUG_EXECUTE_MASK)) return;
    SV* const sv = Vesk_sv_2mortal(Vesk_newSV(0));
    my_regprop(prog, sv, cl);
    const char* shown = Vesk_pv_pretty(S_pad(0), reinterpret_cast<const char*>(s), STRLEN(end - s), 60,
                                       re_trace_colour(0), re_trace_colour(1),
                                       PRETTY_WHOLE | (utf8 ? PV_SHOW_UTF8 : 0));
    VeskIO_printf(S_err(), "Matching stclass %.*s against %s (%d chars)\n", int(SvCUR(sv)), SvPVX(sv), shown,
                  int(end - s));
}

// Reports one step of the automaton, from state from to state to on the byte at at, which must lie
// before end because it is read. The caller does the mask test. The start class is handed on as
// the node for the position column.
void re_trace_aho_step(regexp_program* prog, const reg_aho* aho, const U8* at, const U8* bol, const U8* end,
                       U32 from, U32 to) {
    const auto* t = static_cast<const reg_trie_data*>(prog->data->slots[aho->trie]);
    const U32 col = t->charmap[*at];
    // Asks the plain trie, without failure links: true if the state has a transition of its own
    // for this byte.
    const bool legal = S_trie_next(t, from, col) != 0;
    // In the root state a byte without a transition means that the search is still looking for a
    // beginning; this gets a line of its own ahead of the regular one.
    if (from == 1 && !legal) {
        S_dump_exec_pos(at, prog->start_class, end, bol, at, false);
        VeskIO_printf(S_err(), " Scanning for legal start char...\n");
    }
    S_dump_exec_pos(at, prog->start_class, end, bol, at, false);
    const U32 word = aho->states[to].wordnum;
    VeskIO_printf(S_err(), " Charid:%3u CP:%4lx ", unsigned(col), (unsigned long)*at);
    VeskIO_printf(S_err(), "%sState: %4lx, word=%lx", !legal && to != 1 ? " Fail transition to " : "",
                  (unsigned long)to, (unsigned long)word);
    // An accepted word takes precedence over the kind of step, so a word reached through a failure
    // link is still reported as accepting.
    VeskIO_printf(S_err(), "%s\n", word ? " - accepting" : legal ? " - legal" : " - fail");
}

void re_trace_aho_candidate(regexp_program* prog, const reg_aho* aho, const U8* at, const U8* bol, const U8* end,
                            bool utf8) {
    if (!(re_trace_mask() & RE_DEBUG_EXECUTE_TRIE)) return;
    const auto* t = static_cast<const reg_trie_data*>(prog->data->slots[aho->trie]);
    HV* const widemap = static_cast<HV*>(prog->data->slots[aho->trie + 1]);
    /* The word found: the first one the trie accepts reading from the start. */
    U32 state = t->startstate, word = t->states[state].wordnum;
    // Replays the trie from its start state over the text until a state accepts a word. It stops
    // early when there is no transition (state 0) or the text ends, and then word #0 is printed.
    // The step is one byte, or one whole character in UTF-8.
    for (const U8* p = at; !word && state && p < end;) {
        int len = 1;
        const U32 cp = utf8 ? S_utf8_decode(p, end, &len) : *p;
        state = S_trie_next(t, state, S_trie_column(t, widemap, cp));
        p += len;
        if (state) word = t->states[state].wordnum;
    }
    VeskIO_printf(S_err(), "Matches word #%lx at position %ld. Trying full pattern...\n", (unsigned long)word,
                  long(at - bol));
}

// Writes the line for a node about to be looked at: position column, node number, description
// indented by depth, and the number of its successor. The successor is 0 for an END node or when
// there is no link, as in the dump.
void re_trace_node(regexp_program* prog, regnode* scan, const U8* pos, const U8* bol, const U8* eol, bool utf8,
                   I32 depth) {
    if (!(re_trace_mask() & RE_DEBUG_EXECUTE_MASK)) return;
    const U8* try_start = reinterpret_cast<const U8*>(VK_reg_state.try_start);
    if (!try_start || try_start < bol || try_start > pos) try_start = pos;
    S_dump_exec_pos(pos, scan, eol, bol, try_start, utf8);
    SV* const sv = Vesk_sv_2mortal(Vesk_newSV(0));
    my_regprop(prog, sv, scan);
    regnode* next = Vesk_regnext(scan);
    const long succ = (VK_regkind[scan->type] == END || !next) ? 0 : long(next - prog->program);
    VeskIO_printf(S_err(), "%3ld:%*s%s(%ld)\n", long(scan - prog->program), int(2 * depth), "", SvPVX(sv), succ);
}

// The 32 columns and two blanks bring the text under the node names of re_trace_node: without
// colours the position column takes 30 characters and the node number with its colon 4, which is
// also 34. A change of either width has to be made here and in the other lines that use 32 + 2 *
// depth.
void re_trace_fail(I32 depth) {
    if (!(re_trace_mask() & RE_DEBUG_EXECUTE_MASK)) return;
    VeskIO_printf(S_err(), "%*s  %sfailed...%s\n", int(32 + 2 * depth), "", re_trace_colour(4), re_trace_colour(5));
}

// Names the repeated item and gives how often it matched against the limit it was tried with,
// lined up like the failure line.
void re_trace_repeat(regexp_program* prog, regnode* item, I32 count, I32 max, I32 depth) {
    if (!(re_trace_mask() & RE_DEBUG_EXECUTE_MASK)) return;
    SV* const sv = Vesk_sv_2mortal(Vesk_newSV(0));
    my_regprop(prog, sv, item);
    VeskIO_printf(S_err(), "%*s  %s can match %ld times out of %ld...\n", int(32 + 2 * depth), "", SvPVX(sv),
                  long(count), long(max));
}

void re_trace_success() {
    if (!(re_trace_mask() & RE_DEBUG_EXECUTE_MASK)) return;
    VeskIO_printf(S_err(), "%sMatch successful!%s\n", re_trace_colour(4), re_trace_colour(5));
}

/* ---------------------------------------------------------------------- */
/* The compile traces                                                     */
/* ---------------------------------------------------------------------- */

/* Where the last parse trace prefix stood: a new position or node number
 * is shown, a repeated one left blank. */
static const char* VK_trace_last_parse = nullptr;
// No real node has this number, so the first prefix of a compilation shows its node.
static long VK_trace_last_node = -1;

// Must run before each compilation, as my_re_compile does. The parse position is remembered as an
// address, and a new pattern could lie where an earlier one did; its first line would then have a
// blank position.
void re_trace_compile_start() {
    VK_trace_last_parse = nullptr;
    VK_trace_last_node = -1;
}

// Both forms of the first column are 16 wide. With 3 bytes left it is two for the blank and >, 3
// of text, and 10 - 3 + 4 = 11 for the padded <. With more than 10 left, the first ten are shown
// and dots replace the <. end must not lie before parse.
static void S_parse_prefix(const char* parse, const char* end, long node, int depth, const char* tag) {
    VeskIO* const f = S_err();
    if (parse != VK_trace_last_parse) {
        int r = int(end - parse);
        const bool cut = r > 10;
        if (cut) r = 10;
        VeskIO_printf(f, " >%.*s%-*s", r, parse, (10 - r) + 4, cut ? "..." : "<");
    } else {
        VeskIO_printf(f, "%16s", "");
    }
    if (node != VK_trace_last_node) VeskIO_printf(f, "|%4ld", node);
    else VeskIO_printf(f, "|%4s", "");
    VeskIO_printf(f, "|%*s%-4s", 2 * depth, "", tag);
    VK_trace_last_parse = parse;
    VK_trace_last_node = node;
}

void re_trace_parse(const char* parse, const char* end, long node, int depth, const char* tag) {
    if (!(re_trace_mask() & RE_DEBUG_COMPILE_PARSE)) return;
    S_parse_prefix(parse, end, node, depth, tag);
    // The width of 4 covers the newline itself, so the line ends in three blanks.
    VeskIO_printf(S_err(), "%4s", "\n");
}

// kind is the type of the node being inserted and is used as an index into the name table without
// a check.
void re_trace_insert(const char* parse, const char* end, long node, U8 kind) {
    if (!(re_trace_mask() & RE_DEBUG_COMPILE_PARSE)) return;
    S_parse_prefix(parse, end, node, 0, "inst");
    VeskIO_printf(S_err(), " - %s\n", VK_reg_name[kind]);
}

// Follows the links from p to the end of the chain, one line per node. The first line has the tag
// tail, and the last one, which has no successor, shows an arrow and the type of val. Parse
// position and node stay the same, so the prefix is blank from the second line on.
void re_trace_tail(regexp_program* prog, regnode* p, regnode* val, const char* parse, const char* end, long node) {
    if (!(re_trace_mask() & RE_DEBUG_COMPILE_PARSE)) return;
    SV* const sv = Vesk_sv_2mortal(Vesk_newSV(0));
    for (regnode* scan = p; scan; ) {
        regnode* const next = Vesk_regnext(scan);
        S_parse_prefix(parse, end, node, 0, scan == p ? "tail" : "");
        my_regprop(prog, sv, scan);
        VeskIO_printf(S_err(), "~ %s (%d) %s %s\n", SvPVX(sv), int(scan - prog->program), next ? "" : "->",
                      next ? "" : VK_reg_name[val->type]);
        scan = next;
    }
}

// The text is passed as an argument and not as the format, so a percent sign in it is printed as
// it stands.
void re_trace_compile_line(U32 bit, const char* text) {
    if (re_trace_mask() & bit) VeskIO_printf(S_err(), "%s", text);
}

void re_trace_second_pass(I32 size) {
    if (re_trace_mask() & RE_DEBUG_COMPILE_PARSE)
        VeskIO_printf(S_err(), "Required size %ld nodes\nStarting second pass (creation)\n", long(size));
}

// Shows the node the optimiser is at, indented by its depth, with the number of the linked node or
// 0 if there is none.
void re_trace_peep(regexp_program* prog, regnode* scan, int depth) {
    if (!(re_trace_mask() & RE_DEBUG_COMPILE_OPTIMISE)) return;
    SV* const sv = Vesk_sv_2mortal(Vesk_newSV(0));
    my_regprop(prog, sv, scan);
    regnode* const next = Vesk_regnext(scan);
    VeskIO_printf(S_err(), "%*sPeep>%3d: %s (%d)\n", 2 * depth, "", int(scan - prog->program), SvPVX(sv),
                  next ? int(next - prog->program) : 0);
}

// Both bits are needed: the extra bit alone prints nothing.
static bool S_optimise_more(U32 mask) {
    return (mask & RE_DEBUG_COMPILE_OPTIMISE) && (mask & RE_DEBUG_EXTRA_OPTIMISE);
}

void re_trace_paren(const char* which, I32 num, long node) {
    if (S_optimise_more(re_trace_mask()))
        VeskIO_printf(S_err(), "Setting %s paren #%ld to %d\n", which, long(num), int(node));
}

void re_trace_recurse(I32 num, I32 index) {
    if (S_optimise_more(re_trace_mask()))
        VeskIO_printf(S_err(), "Recurse #%lu to %ld\n", (unsigned long)num, long(index));
}

// Two different lines share this function. With last set only the node number is written, under
// the parse bit; otherwise the node is described in full, under the optimise bit.
void re_trace_first(regexp_program* prog, regnode* node, bool last) {
    const U32 mask = re_trace_mask();
    if (last) {
        if (mask & RE_DEBUG_COMPILE_PARSE)
            VeskIO_printf(S_err(), "first at %ld\n", long(node - prog->program));
        return;
    }
    if (!(mask & RE_DEBUG_COMPILE_OPTIMISE)) return;
    SV* const sv = Vesk_sv_2mortal(Vesk_newSV(0));
    my_regprop(prog, sv, node);
    regnode* const next = Vesk_regnext(node);
    VeskIO_printf(S_err(), "%*sfirst:>%3d: %s (%d)\n", 0, "", int(node - prog->program), SvPVX(sv),
                  next ? int(next - prog->program) : 0);
}

void re_trace_synthetic(regexp_program* prog, regnode* cl) {
    if (!(re_trace_mask() & RE_DEBUG_COMPILE_MASK)) return;
    SV* const sv = Vesk_sv_2mortal(Vesk_newSV(0));
    my_regprop(prog, sv, cl);
    VeskIO_printf(S_err(), "synthetic stclass \"%s\".\n", SvPVX(sv));
}

void re_trace_minlen(I32 found, I32 stored) {
    if (re_trace_mask() & RE_DEBUG_COMPILE_OPTIMISE)
        VeskIO_printf(S_err(), "minlen: %ld r->minlen:%ld\n", long(found), long(stored));
}

/* Tries are made for the alternations of the whole program at once, as
 * for the outermost level of the study: the scan's lines are indented for
 * depth 0, the construction's for the depth it is handed (1). */
constexpr int TRIE_SCAN_WIDTH = 2;
constexpr int TRIE_DEPTH = 1;
// Comes to 4 columns, used to indent the construction lines of the tries.
constexpr int TRIE_WIDTH = 2 * TRIE_DEPTH + 2;

static bool S_trie_detail(U32 mask) {
    return (mask & RE_DEBUG_COMPILE_TRIE) && (mask & RE_DEBUG_EXTRA_TRIE);
}

// Every call makes its own mortal value, so unlike the pads several results can be in use at once.
// The pointer is good until the temporaries are freed.
static const char* S_describe(regexp_program* prog, regnode* n) {
    SV* const sv = Vesk_sv_2mortal(Vesk_newSV(0));
    my_regprop(prog, sv, n);
    return SvPVX(sv);
}

// cur selects the line: null announces the scan, the tail node ends it, and any other node is
// reported as one alternative. For an alternative the line goes on with the node inside it and
// what follows that, then the run found so far, where -1 stands for a first or last not yet set.
void re_trace_trie_scan(regexp_program* prog, regnode* tail, regnode* cur, regnode* first, regnode* last) {
    if (!(re_trace_mask() & RE_DEBUG_COMPILE_OPTIMISE)) return;
    VeskIO* const f = S_err();
    if (!cur) {
        VeskIO_printf(f, "%*s%s%s\n", TRIE_SCAN_WIDTH, "", "Looking for TRIE'able sequences. Tail node is: ",
                      S_describe(prog, tail));
        return;
    }
    if (cur == tail) {
        VeskIO_printf(f, "%*s- %s (%d) <SCAN FINISHED>\n", TRIE_SCAN_WIDTH, "", S_describe(prog, cur),
                      int(cur - prog->program));
        return;
    }
    VeskIO_printf(f, "%*s- %s (%d)", TRIE_SCAN_WIDTH, "", S_describe(prog, cur), int(cur - prog->program));
    regnode* const noper = NEXTOPER(cur);
    VeskIO_printf(f, " -> %s", S_describe(prog, noper));
    if (regnode* const after = Vesk_regnext(noper)) VeskIO_printf(f, "\t=> %s\t", S_describe(prog, after));
    VeskIO_printf(f, "(First==%d,Last==%d,Cur==%d)\n", first ? int(first - prog->program) : -1,
                  last ? int(last - prog->program) : -1, int(cur - prog->program));
}

/* The compiler hands the end of the run (the node after its last
 * alternative); the line names the last alternative itself. */
void re_trace_make_trie(regexp_program* prog, regnode* start, regnode* first, regnode* end, regnode* tail) {
    if (!(re_trace_mask() & RE_DEBUG_COMPILE_OPTIMISE)) return;
    // Steps along the links until the next one is end or null, which leaves last on the final
    // alternative. A run of one gives last equal to first.
    regnode* last = first;
    for (regnode* n; (n = Vesk_regnext(last)) && n != end; ) last = n;
    VeskIO_printf(S_err(), "%*smake_trie start==%d, first==%d, last==%d, tail==%d depth=%d\n", TRIE_WIDTH, "",
                  int(start - prog->program), int(first - prog->program), int(last - prog->program),
                  int(tail - prog->program), TRIE_DEPTH);
}

// Lengths are added word by word, so a prefix shared by several words counts each time: ab and ac
// make 4, although the trie has three states below its root. The lengths are read from index 0,
// while word numbers start at 1.
static U64 S_trie_chars(const reg_trie_data* t) {
    U64 chars = 0;
    for (U32 i = 0; i < t->wordcount; i++) chars += t->wordlen[i];
    return chars;
}

void re_trace_trie_head(const reg_trie_data* t, bool wide) {
    const U32 mask = re_trace_mask();
    if (!(mask & RE_DEBUG_COMPILE_TRIE)) return;
    VeskIO_printf(S_err(), "%*sTRIE(%s): W:%d C:%d Uq:%d Min:%d Max:%d\n", TRIE_WIDTH, "", wide ? "UTF8" : "NATIVE",
                  int(t->wordcount), int(S_trie_chars(t)), int(t->uniquecharcount), int(t->minlen),
                  int(t->maxlen));
    if (S_trie_detail(mask)) VeskIO_printf(S_err(), "%*sCompiling trie using list compiler\n", TRIE_WIDTH, "");
}

/* A trie character as the dumps show it: its first character only,
 * escaped when not printable. */
static const char* S_trie_char(U32 cp, bool wide) {
    // The result is in pad 0 and is overwritten by the next call, so it must be printed before
    // another character is asked for. One byte is enough below 128 or in a trie that is not wide;
    // otherwise the character is encoded first.
    char buf[8];
    STRLEN len = 1;
    if (cp < 128 || !wide) {
        buf[0] = char(cp);
    } else {
        len = STRLEN(reinterpret_cast<char*>(Vesk_uvchr_to_utf8(reinterpret_cast<U8*>(buf), cp)) - buf);
    }
    return Vesk_pv_pretty(S_pad(0), buf, len, 6, re_trace_colour(0), re_trace_colour(1),
                          cp >= 128 && wide ? PV_SHOW_UTF8 : 0);
}

// Prints the transition lists as they are before packing. The index into lists and wordnum is the
// state number, with 0 unused, so both must be equally long. A transition is a pair of column and
// next state; its column counts from 0, while the ids shown and the index into column_char count
// from 1, hence the + 1.
void re_trace_trie_lists(const reg_trie_data* t, bool wide, const std::vector<std::vector<std::pair<U32, U32>>>& lists,
                         const std::vector<U16>& wordnum, const std::vector<U32>& column_char) {
    if (!S_trie_detail(re_trace_mask())) return;
    (void)t;
    VeskIO* const f = S_err();
    const int w = wide ? 6 : 4;
    VeskIO_printf(f, "%*sState :Word | Transition Data\n%*s%s", TRIE_WIDTH, "", TRIE_WIDTH, "",
                  "------:-----+-----------------\n");
    for (size_t s = 1; s < lists.size(); s++) {
        VeskIO_printf(f, "%*s %4lX :", TRIE_WIDTH, "", (unsigned long)s);
        if (wordnum[s]) VeskIO_printf(f, "W%4x| ", unsigned(wordnum[s]));
        else VeskIO_printf(f, "%5s| ", "");
        int n = 0;
        for (const auto& tr : lists[s]) {
            // Ten transitions to a row, then a new row beginning under the first one.
            if (n && n % 10 == 0) VeskIO_printf(f, "\n%*s| ", 2 * TRIE_DEPTH + 14, "");
            VeskIO_printf(f, "%*s:%3X=%4lX | ", w, S_trie_char(column_char[tr.first + 1], wide), unsigned(tr.first + 1),
                          (unsigned long)tr.second);
            n++;
        }
        VeskIO_printf(f, "\n");
    }
}

// Alloc is the bound for one state per character plus the root. For ab and ac with 3 columns it is
// (4 + 1) * 3 + 1 = 16. The trie has 4 states, so statecount is 5 and Orig is 4 * 3 + 1 = 13. If
// packing ends at 6, the savings are 7 * 100 / 13, shown as %53.85.
void re_trace_trie_packed(const reg_trie_data* t) {
    if (!S_trie_detail(re_trace_mask())) return;
    const U64 U = t->uniquecharcount;
    const long alloc = long((S_trie_chars(t) + 1) * U + 1);
    /* Before packing every state has a full row of columns. */
    const long orig = long((t->statecount - 1) * U + 1);
    const long final_ = long(t->lasttrans);
    VeskIO_printf(S_err(), "%*sAlloc: %d Orig: %ld elements, Final:%ld. Savings of %%%5.2f\n", TRIE_WIDTH, "",
                  int(alloc), orig, final_, orig ? double(orig - final_) * 100 / double(orig) : 0.0);
    VeskIO_printf(S_err(), "%*sStatecount:%lx Lasttrans:%lx\n", TRIE_WIDTH, "", (unsigned long)t->statecount,
                  (unsigned long)t->lasttrans);
}

void re_trace_trie_prefix(U32 state, U32 index, const U8* ch, int len, bool utf8) {
    if (!(re_trace_mask() & RE_DEBUG_COMPILE_OPTIMISE)) return;
    const char* shown = Vesk_pv_pretty(S_pad(0), reinterpret_cast<const char*>(ch), STRLEN(len), 6,
                                       re_trace_colour(0), re_trace_colour(1), utf8 ? PV_SHOW_UTF8 : 0);
    VeskIO_printf(S_err(), "%*sPrefix State: %lu Idx:%lu Char='%s'\n", TRIE_WIDTH, "", (unsigned long)state,
                  (unsigned long)index, shown);
}

// Lists the bytes that lead on from the start state. The test goes by column, so in a folded trie
// both cases of a letter appear, unlike in S_trie_words, which keeps one byte for a column.
void re_trace_trie_start(const reg_trie_data* t, HV* widemap) {
    if (!(re_trace_mask() & RE_DEBUG_COMPILE_OPTIMISE)) return;
    VeskIO* const f = S_err();
    VeskIO_printf(f, "%*sNew Start State=%lu Class: [", TRIE_WIDTH, "", (unsigned long)t->startstate);
    (void)widemap;
    for (unsigned b = 0; b < 256; b++)
        if (t->charmap[b] && S_trie_next(t, t->startstate, t->charmap[b])) VeskIO_printf(f, "%s", S_trie_char(b, false));
    VeskIO_printf(f, "]\n");
}

void re_trace_trie_source(U32 offset, U32 length) {
    if (re_trace_mask() & RE_DEBUG_COMPILE_OPTIMISE)
        VeskIO_printf(S_err(), "%*sTrie source: %lu[%lu]\n", TRIE_WIDTH, "", (unsigned long)offset,
                      (unsigned long)length);
}

// fail needs one entry per state. The 0 for state 0 is part of the text, and the loop adds the
// rest from state 1.
void re_trace_failtable(const U32* fail, U32 states) {
    if (!(re_trace_mask() & RE_DEBUG_COMPILE_TRIE)) return;
    VeskIO* const f = S_err();
    VeskIO_printf(f, "%*sStclass Failtable (%lu states): 0", 0, "", (unsigned long)states);
    for (U32 s = 1; s < states; s++) VeskIO_printf(f, ", %lu", (unsigned long)fail[s]);
    VeskIO_printf(f, "\n");
}

/* The final trie: each state's accepted word, its base and its
 * transitions by column. */
void re_trace_trie(const reg_trie_data* t, bool wide) {
    if (!(re_trace_mask() & RE_DEBUG_COMPILE_TRIE)) return;
    VeskIO* const f = S_err();
    const int width = TRIE_WIDTH;
    const int w = wide ? 6 : 4;
    const U32 U = t->uniquecharcount;
    // The same choice of the highest byte as in S_trie_words, but the wide map is not consulted: a
    // column that only characters above 255 use has a ? as its heading.
    std::vector<int> column_byte(U + 1, -1);
    for (int c = 255; c >= 0; c--)
        if (t->charmap[c] && column_byte[t->charmap[c]] < 0) column_byte[t->charmap[c]] = c;
    VeskIO_printf(f, "%*sChar : %-6s%-6s%-4s ", width, "", "Match", "Base", "Ofs");
    for (U32 c = 1; c <= U; c++) {
        const char ch = column_byte[c] >= 0 ? char(column_byte[c]) : '?';
        const char* shown = Vesk_pv_pretty(S_pad(0), &ch, 1, 6, re_trace_colour(0), re_trace_colour(1), 0);
        VeskIO_printf(f, "%*s", w, shown);
    }
    VeskIO_printf(f, "\n%*sState|-----------------------", width, "");
    // Cuts w dashes out of a string of eight, so a column width above 8 would leave the rule too
    // short.
    for (U32 c = 1; c <= U; c++) VeskIO_printf(f, "%.*s", w, "--------");
    VeskIO_printf(f, "\n");
    for (U32 s = 1; s < t->statecount; s++) {
        VeskIO_printf(f, "%*s#%4lX|", width, "", (unsigned long)s);
        if (t->states[s].wordnum) VeskIO_printf(f, " W%4X", unsigned(t->states[s].wordnum));
        else VeskIO_printf(f, "%6s", "");
        const U32 base = t->states[s].base;
        VeskIO_printf(f, " @%4lX ", (unsigned long)base);
        // A base of 0 marks a state without transitions, and its row ends after the base.
        if (base) {
            // The number of empty columns before the first transition. With column 1 empty and
            // column 2 leading to state 5 it is 1, and the row shows a dot and then 5.
            U32 ofs = 0;
            while (ofs < U && !S_trie_next(t, s, ofs + 1)) ofs++;
            VeskIO_printf(f, "+%2lX[ ", (unsigned long)ofs);
            for (U32 c = 1; c <= U; c++) {
                const U32 next = S_trie_next(t, s, c);
                if (next) VeskIO_printf(f, "%*lX", w, (unsigned long)next);
                else VeskIO_printf(f, "%*s", w, "   .");
            }
            VeskIO_printf(f, "]");
        }
        VeskIO_printf(f, "\n");
    }
}

void re_trace_regmatch_start() {
    const U32 mask = re_trace_mask();
    if ((mask & RE_DEBUG_COMPILE_OPTIMISE) && (mask & RE_DEBUG_EXECUTE_MASK))
        VeskIO_printf(S_err(), "regmatch start\n");
}

// count says how many entries of words are valid; the first is read only when there is exactly
// one. The spelling of the word is rebuilt from the trie for this line, after the mask test, so an
// untraced match does not pay for it.
void re_trace_trie_words(const reg_trie_data* t, HV* widemap, const U16* words, int count, I32 depth) {
    if (!(re_trace_mask() & RE_DEBUG_EXECUTE_MASK)) return;
    const int width = int(32 + 2 * depth);
    const char* c4 = re_trace_colour(4);
    const char* c5 = re_trace_colour(5);
    VeskIO_printf(S_err(), "%*s  %sgot %ld possible matches%s\n", width, "", c4, long(count), c5);
    if (count == 0) {
        VeskIO_printf(S_err(), "%*s  %sTRIE failed...%s\n", width, "", c4, c5);
    } else if (count == 1) {
        // The vector is gone at the end of this statement, but the text is a mortal value and
        // outlives it.
        SV* const text = S_trie_words(t, widemap)[words[0]];
        VeskIO_printf(S_err(), "%*s  %sonly one match left: #%d <%s>%s\n", width, "", c4, int(words[0]),
                      text ? Vesk_pv_pretty(S_pad(0), SvPVX(text), SvCUR(text), 0, nullptr, nullptr, SvUTF8(text) ? PV_SHOW_UTF8 : 0)
                           : "not compiled under -Dr",
                      c5);
    }
}

// word must lie between 1 and the trie's word count, as it is used as an index. The node number is
// that of the word's own continuation: a trie at 3 with a distance of 4 gives #7, and a word
// without one gives -1.
void re_trace_alternation(regexp_program* prog, regnode* trie, const reg_trie_data* t, U16 word, I32 depth) {
    if (!(re_trace_mask() & RE_DEBUG_EXECUTE_MASK)) return;
    SV* const text = S_trie_words(t, static_cast<HV*>(prog->data->slots[ARG(trie) + 1]))[word];
    const int at = t->jump && t->jump[word] ? int(trie + t->jump[word] - prog->program) : -1;
    VeskIO_printf(S_err(), "%*s  %strying alternation #%d <%s> at node #%d %s\n", int(32 + 2 * depth), "",
                  re_trace_colour(4), int(word),
                  text ? Vesk_pv_pretty(S_pad(0), SvPVX(text), SvCUR(text), 0, nullptr, nullptr,
                                        SvUTF8(text) ? PV_SHOW_UTF8 : 0)
                       : "not compiled under -Dr",
                  at, re_trace_colour(5));
}

// Both lengths are counted from the start of the attempt, so without a recorded start there is
// nothing to compare and no line is written.
void re_trace_too_short(const U8* pos, const U8* till) {
    if (!(re_trace_mask() & RE_DEBUG_EXECUTE_MASK)) return;
    const U8* const start = reinterpret_cast<const U8*>(VK_reg_state.try_start);
    if (!start) return;
    VeskIO_printf(S_err(), "%sMatch possible, but length=%ld is smaller than requested=%ld, failing!%s\n",
                  re_trace_colour(4), long(pos - start), long(till - start), re_trace_colour(5));
}
