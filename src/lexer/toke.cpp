/* toke.cpp: the lexer.
 *
 * Every compilation unit is read under its own parser_state (VK_parser),
 * chained to the enclosing unit's. The source text still to be tokenized
 * is one growable string (src_text) with plain pointers into it (bufptr,
 * token_start, line_start, ...); whenever the buffer may move, every
 * position is rebased from its offset. Files come in one line at a time
 * through the chain of source filters; the newest filter is read first.
 *
 * The keyword recogniser decides whether a bare word is a reserved word and
 * which one. It is a pure function of the word (a decision tree generated
 * from tools/data/keywords.tsv, no table in memory), except that the six
 * words of optional features count only while their feature is on in the
 * compile-time hints hash, and "elseif" is refused with a warning.
 *
 * The tokenizer (Vesk_yylex) keeps all its state in the parser state: the
 * mode, the expectation that settles ambiguous characters, the queue of
 * forced tokens (a stack, newest out first), and for quoted constructs a
 * nested interpolation level whose text is the construct itself. Any call
 * that may read another line (S_skipspace, the string scanners) may move
 * the buffer: a local pointer into it is dead after such a call unless it
 * is the one the call returned. */
#include "vesk.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <unistd.h>

/* Switch state, set by the start-up code. */
bool VK_minus_n = false;
// VK_minus_n and VK_minus_p work in two places. S_build_preamble opens a "LINE: while (<>) {" loop
// when one of them is set, and Vesk_lex_next_chunk appends the matching end of the loop when the
// input runs out. The second place also clears them, so the loop is closed once even when a
// further chunk is asked for.
bool VK_minus_p = false;
// True while a documentation block is being skipped. Vesk_yylex sets it at a '=' plus letter that
// starts a line where a statement may begin, and its read loop keeps fetching lines as long as it
// holds. A "=cut" line, the end of the input or Vesk_lex_end clears it.
bool VK_doextract = false;

/* Warning category of "elseif should be elsif". */
static constexpr U32 WARN_SYNTAX = 28;
/* "feature_" plus at most this many bytes of feature name. */
static constexpr size_t FEATURE_NAME_MAX = 15;

/* Whether %^H holds the key "feature_" + name (its value does not count). */
static bool S_feature_is_enabled(const char* name, STRLEN namelen) {
    // The hints glob may be absent or have no body yet, and both count as "feature off". A name
    // longer than FEATURE_NAME_MAX is also answered with false, which is what lets the key be
    // built in a fixed array.
    HV* const hinthv = VK_hintgv && GvGP(VK_hintgv) ? GvHV(VK_hintgv) : nullptr;
    if (!hinthv || namelen > FEATURE_NAME_MAX)
        return false;
    // sizeof("feature_") is 9 with its NUL, so the array holds 24 bytes while the longest key is 8
    // + 15 = 23. No terminator is written, because the lookup below gets the length: "switch"
    // makes a key of 8 + 6 = 14 bytes.
    char key[sizeof("feature_") + FEATURE_NAME_MAX];
    memcpy(key, "feature_", 8);
    memcpy(key + 8, name, namelen);
    return Vesk_hv_common_key_len(hinthv, key, (I32)(8 + namelen), HVa_EXISTS, nullptr, 0) != nullptr;
}

// The sign of the result carries meaning. Vesk_yylex treats a negative code as a built-in that an
// imported sub may replace, and negates it before using it as an index into VK_keyword_info.
// Callers that need only "is it reserved" must therefore test for non-zero, not for a positive
// value.
I32 Vesk_keyword(const char* name, I32 len, bool all_keywords) {
    int feature;
    const I32 key = Vesk_keyword_lookup(name, len, &feature);
    if (key) {
        if (!feature || all_keywords)
            return key;
        const char* fname = VK_keyword_features[feature];
        // The hint bit is tested before the hash, so a hints hash left without HINT_LOCALIZE_HH in
        // force turns no feature on. With the feature off the result is 0 and the tokenizer
        // handles the word like any other bare word; all_keywords skips this test altogether.
        if ((VK_hints & HINT_LOCALIZE_HH) && S_feature_is_enabled(fname, strlen(fname)))
            return key;
        return 0;
    }
    // The word is not made a keyword by the warning: 0 is still returned, so "elseif" goes on
    // through the tokenizer as an ordinary identifier.
    if (len == 6 && memcmp(name, "elseif", 6) == 0)
        Vesk_ck_warner_d(WARN_SYNTAX, "elseif should be elsif");
    return 0;
}

/* ====================================================================== */
/* Parser state and source buffer                                         */
/* ====================================================================== */

/* Hint bits read by the UTF-8 source test. */
static constexpr U32 HINT_BYTES_BIT = 0x8;
static constexpr U32 HINT_UTF8_SOURCE = 0x800000;
/* Check-only decoding of a UTF-8 sequence. */
static constexpr U32 UTF8_CHECK_ONLY_FLAG = 0x200;

/* The closing text appended at the end of the main program's input under
 * -p: continue the loop, print, and report a failed print. */
static const char S_minus_p_tail[] = ";}continue{print or die qq(-p destination: $!\\n);}";

// Used for wrong arguments from code calling the Vesk_lex_* functions (unknown flag bits,
// positions outside the buffer), not for errors in the source text. It does not return, so the
// checks that call it need no exit of their own.
[[noreturn]] static void S_internal_error(const char* what) {
    Vesk_croak("Lexing code internal error (%s)", what);
}

// Makes a new parser state current and chains it to the one it interrupts. Allocation is
// zero-filled, so what is not set here starts as null or 0. What is allocated or counted here
// (parse stack, bracket and case-modifier stacks, filter array, source text) is released in
// Vesk_parser_free; a new owned field needs a line in both.
void Vesk_lex_start(SV* line, VeskIO* rsfp, bool new_filter) {
    parser_state* const parser = (parser_state*)Vesk_safesyscalloc(1, sizeof(parser_state));
    parser->prev_parser = VK_PARSER;
    VK_parser = parser;
    parser->stack = (parse_frame*)Vesk_safesyscalloc(PARSE_STACK_START, sizeof(parse_frame));
    parser->stack_top = parser->stack;
    parser->stack_size = PARSE_STACK_START;
    parser->stack[0].state = 0;
    parser->error_shift_count = 0;
    parser->lookahead_token = -2;
    Vesk_save_pushptr(parser, SAVEt_PARSER);
    parser->saved_cop = VK_curcop;
    parser->forced_count = 0;
    // The error count carries on from the enclosing unit. A nested unit started after an error is
    // thus seen as failed from the outset: Vesk_parser_free tests error_total when it releases the
    // unit's ops, and S_new_constant stops looking up character names.
    parser->error_total = parser->prev_parser ? parser->prev_parser->error_total : 0;
    // The largest U32 means "no line noted yet". S_mark_line only ever lowers the field, so the
    // first token marked after this wins against it.
    parser->pending_line = (U32)-1;
    parser->lex_mode = LM_NORMAL;
    parser->expectation = EXPECT_STATEMENT;
    parser->src_handle = rsfp;
    // A nested unit shares its parent's filter array through the reference count, so a filter
    // added by the inner unit is also seen by the outer one. With new_filter, or without a parent,
    // the unit gets an empty array of its own. A parent without an array leaves the field null,
    // and Vesk_filter_add then makes one.
    if (new_filter || !parser->prev_parser)
        parser->src_filters = (AV*)Vesk_newSV_type(SVt_PVAV);
    else if (parser->prev_parser->src_filters)
        parser->src_filters = (AV*)SvREFCNT_inc((SV*)parser->prev_parser->src_filters);
    parser->bracket_stack = (char*)Vesk_safesysmalloc(BRACKET_STACK_START);
    parser->casemod_stack = (char*)Vesk_safesysmalloc(CASEMOD_STACK_START);
    parser->casemod_stack[0] = '\0';

    STRLEN len = 0;
    // Null and empty text are alike and become "\n;". Text that does not end in ';' gets "\n;"
    // appended to a copy: the newline comes first so that a comment on the last line cannot
    // swallow the semicolon. "$x # note" becomes "$x # note\n;".
    const char* s = line ? SvPV(line, len) : "";
    if (!len) {
        parser->src_text = Vesk_newSVpvn("\n;", 2);
    } else if (SvREADONLY(line) || s[len - 1] != ';') {
        parser->src_text = Vesk_newSVsv(line);
        if (s[len - 1] != ';')
            Vesk_sv_catpvn_flags(parser->src_text, "\n;", 2, 0);
    } else {
        // Writable text that already ends in ';' is used without copying, by holding a reference.
        // The lexer inserts into and cuts from this string later, which is why read-only text
        // takes the copying branch above even when its ending is right.
        SvTEMP_off(line);
        parser->src_text = SvREFCNT_inc(line);
    }
    char* buf = SvPVX(parser->src_text);
    // The required positions start together at the beginning of the text. The two operator
    // positions are null instead, since a pointer to the start would make the first token look as
    // if it followed an operator.
    parser->bufptr = parser->token_start = parser->prev_token_start = parser->line_start = buf;
    parser->src_end = buf + SvCUR(parser->src_text);
    parser->last_unary_pos = parser->last_listop_pos = nullptr;
}

// Teardown in an order that matters: the unit's ops go first, while the parser state they are
// found through is still whole, and the state itself goes last. The second argument of
// Vesk_free_unit_ops is true when the parse was not finished or had errors.
void Vesk_parser_free(void* p) {
    parser_state* const parser = (parser_state*)p;
    Vesk_free_unit_ops(parser, !parser->parse_done || parser->error_total);
    VK_curcop = parser->saved_cop;
    SvREFCNT_dec(parser->src_text);
    VeskIO* const in = Vesk_VeskIO_stdin();
    // Standard input is not closed, as the program may still read from it; only its error and
    // end-of-file state is cleared. A handle that the enclosing parser also reads from is left
    // alone, because closing it here would cut that parser's source short.
    if (parser->src_handle == in) {
        Vesk_VeskIO_clearerr(in);
    } else if (parser->src_handle &&
               (!parser->prev_parser || parser->prev_parser->src_handle != parser->src_handle)) {
        Vesk_VeskIO_close(parser->src_handle);
    }
    SvREFCNT_dec((SV*)parser->src_filters);
    Vesk_safesysfree(parser->stack);
    Vesk_safesysfree(parser->bracket_stack);
    Vesk_safesysfree(parser->casemod_stack);
    // The enclosing parser must be current again before this block is freed, or VK_parser would
    // point to released memory.
    VK_parser = parser->prev_parser;
    Vesk_safesysfree(parser);
}

// Ends the skipping of a documentation block the unit left open; otherwise the next unit's read
// loop would discard its first lines while looking for "=cut".
void Vesk_lex_end(void) {
    VK_doextract = false;
}

// Two independent ways to answer yes: the buffer's string is flagged UTF-8 and the bytes hint is
// off, or the UTF-8 source hint is set. The second does not look at the bytes hint or at the
// parser, so it also holds when no parser exists.
bool Vesk_lex_bufutf8(void) {
    const parser_state* const p = VK_PARSER;
    return (p && SvUTF8(p->src_text) && !(VK_curcop && (CopHINTS(VK_curcop) & HINT_BYTES_BIT))) ||
           (VK_hints & HINT_UTF8_SOURCE);
}

/* Positions as offsets from the buffer start while the buffer moves. */
struct S_positions {
    // Plain offsets stay valid when the string is reallocated, where pointers would not. The two
    // operator positions are signed because 0 is a real offset and cannot stand for "null".
    STRLEN bufptr, token_start, prev_token_start, src_end, line_start;
    SSize_t last_unary, last_listop;  /* -1: null */
};

// To be called before the string may move, with S_restore_positions after it. Between the two
// calls the pointers in the parser state must not be used.
static S_positions S_save_positions(const parser_state* p) {
    const char* const buf = SvPVX(p->src_text);
    return {(STRLEN)(p->bufptr - buf), (STRLEN)(p->token_start - buf),
            (STRLEN)(p->prev_token_start - buf), (STRLEN)(p->src_end - buf),
            (STRLEN)(p->line_start - buf),
            p->last_unary_pos ? p->last_unary_pos - buf : -1,
            p->last_listop_pos ? p->last_listop_pos - buf : -1};
}

// The buffer start is read afresh from the string, so this works whether or not the text moved.
// Callers that changed the text length must have put the new value in o.src_end first, as
// Vesk_lex_next_chunk does.
static void S_restore_positions(parser_state* p, const S_positions& o) {
    char* const buf = SvPVX(p->src_text);
    p->bufptr = buf + o.bufptr;
    p->token_start = buf + o.token_start;
    p->prev_token_start = buf + o.prev_token_start;
    p->src_end = buf + o.src_end;
    p->line_start = buf + o.line_start;
    p->last_unary_pos = o.last_unary >= 0 ? buf + o.last_unary : nullptr;
    p->last_listop_pos = o.last_listop >= 0 ? buf + o.last_listop : nullptr;
}

// `len` is the whole allocation wanted, including the terminating NUL, not the number of bytes to
// add. If the string is already large enough nothing moves; otherwise the parser's positions are
// rebased, but a caller's own pointers into the buffer are dead and must be rebuilt from the
// returned start or from bufptr.
char* Vesk_lex_grow_linestr(STRLEN len) {
    parser_state* const p = VK_PARSER;
    SV* const linestr = p->src_text;
    if (len <= SvLEN(linestr))
        return SvPVX(linestr);
    const S_positions o = S_save_positions(p);
    char* const buf = Vesk_sv_grow(linestr, len);
    S_restore_positions(p, o);
    return buf;
}

/* Decoding with the fatal warning marker in place, so that the decoder's
 * malformation warning dies. */
static void S_die_on_malformed(const U8* s, STRLEN len) {
    // The scope puts the old warning hook back whether the decoder dies or returns. As it may
    // return, callers have a line of their own after this call for that case.
    Vesk_push_scope();
    Vesk_save_generic_svref(&VK_warnhook);
    VK_warnhook = &VK_sv_placeholder;
    Vesk_utf8n_to_uvuni(s, len, nullptr, 0);
    Vesk_pop_scope();
}

/* Open `len` bytes at bufptr (growing and moving the text behind it). */
static char* S_open_gap(parser_state* p, STRLEN len) {
    // Makes room without filling it: the caller must write exactly `len` bytes at the returned
    // place. With "abcd" and bufptr at offset 2, a gap of 3 moves "cd" and the NUL (3 bytes) to
    // offset 5 and the length goes from 4 to 7. Positions at or before bufptr keep their offsets.
    const STRLEN cur = SvCUR(p->src_text);
    Vesk_lex_grow_linestr(cur + len + 1);
    char* const at = p->bufptr;
    memmove(at + len, at, (size_t)(p->src_end - at) + 1);
    SvCUR_set(p->src_text, cur + len);
    p->src_end += len;
    return at;
}

// Inserts text at bufptr so that it is the next thing read. The buffer has one encoding, so the
// new bytes are converted to it: unchanged if both agree, Latin-1 widened to UTF-8, or UTF-8
// narrowed to Latin-1, which fails for characters above 0xFF. The insertion may move the buffer.
void Vesk_lex_stuff_pvn(const char* pv, STRLEN len, U32 flags) {
    parser_state* const p = VK_PARSER;
    if (flags & ~LEXF_UTF8)
        S_internal_error("lex_stuff_pvn");
    if (Vesk_lex_bufutf8()) {
        if (flags & LEXF_UTF8) {
            memcpy(S_open_gap(p, len), pv, len);
            return;
        }
        // The gap must have its final size before it is filled, so the bytes that will need two
        // are counted first. 0xE9 becomes 0xC0 | 3 = 0xC3 and 0x80 | 0x29 = 0xA9, one byte more
        // than it was.
        STRLEN highhalf = 0;
        for (STRLEN i = 0; i < len; i++)
            highhalf += ((U8)pv[i] & 0x80) != 0;
        char* d = S_open_gap(p, len + highhalf);
        for (STRLEN i = 0; i < len; i++) {
            const U8 c = (U8)pv[i];
            if (c & 0x80) {
                *d++ = (char)(0xC0 | (c >> 6));
                *d++ = (char)(0x80 | (c & 0x3F));
            } else {
                *d++ = (char)c;
            }
        }
        return;
    }
    if (!(flags & LEXF_UTF8)) {
        memcpy(S_open_gap(p, len), pv, len);
        return;
    }
    // The text is examined completely before the gap is opened, so a refusal leaves the source
    // buffer as it was. Lead bytes from 0xC4 upwards begin characters above 0xFF, which have no
    // Latin-1 form.
    STRLEN twobyte = 0;
    for (STRLEN i = 0; i < len; i++) {
        const U8 c = (U8)pv[i];
        if (c >= 0xC4)
            Vesk_croak("%s", "Lexing code attempted to stuff non-Latin-1 character into Latin-1 input");
        // Lead bytes 0xC2 and 0xC3 cover 0x80 to 0xFF. A correct pair counts as one and its second
        // byte is stepped over; a high byte outside such a pair is malformed and goes to the dying
        // decoder.
        if ((c == 0xC2 || c == 0xC3) && i + 1 < len && ((U8)pv[i + 1] & 0xC0) == 0x80) {
            twobyte++;
            i++;
        } else if (c >= 0x80) {
            S_die_on_malformed((const U8*)pv + i, len - i);
        }
    }
    if (!twobyte) {
        memcpy(S_open_gap(p, len), pv, len);
        return;
    }
    // Each pair shrinks to one byte, hence len - twobyte. 0xC3 0xA9 gives ((0xC3 & 3) << 6) | 0x29
    // = 0xE9.
    char* d = S_open_gap(p, len - twobyte);
    for (STRLEN i = 0; i < len; i++) {
        const U8 c = (U8)pv[i];
        if (c == 0xC2 || c == 0xC3) {
            *d++ = (char)(((c & 3) << 6) | ((U8)pv[++i] & 0x3F));
        } else {
            *d++ = (char)c;
        }
    }
}

// No flags are accepted, because the encoding is taken from the string's own UTF-8 flag; a caller
// passing LEXF_UTF8 here would be stating it twice.
void Vesk_lex_stuff_sv(SV* sv, U32 flags) {
    if (flags)
        S_internal_error("lex_stuff_sv");
    STRLEN len;
    const char* pv = SvPV(sv, len);
    Vesk_lex_stuff_pvn(pv, len, SvUTF8(sv) ? LEXF_UTF8 : 0);
}

// Removes the text from bufptr up to ptr as if it had not been there: no line is counted for
// newlines in it. Vesk_lex_read_to is the counterpart for text that was really consumed. The move
// includes the NUL, hence the + 1.
void Vesk_lex_unstuff(char* ptr) {
    parser_state* const p = VK_PARSER;
    if (ptr < p->bufptr || ptr > p->src_end)
        S_internal_error("lex_unstuff");
    if (ptr == p->bufptr)
        return;
    const STRLEN unstuff_len = (STRLEN)(ptr - p->bufptr);
    memmove(p->bufptr, ptr, (size_t)(p->src_end - ptr) + 1);
    SvCUR_set(p->src_text, SvCUR(p->src_text) - unstuff_len);
    p->src_end -= unstuff_len;
}

// Consumes text up to ptr. Newlines on the way advance the line number and line_start, so error
// reports and the tests for "at the start of a line" stay right. Nothing is removed from the
// buffer.
void Vesk_lex_read_to(char* ptr) {
    parser_state* const p = VK_PARSER;
    if (ptr < p->bufptr || ptr > p->src_end)
        S_internal_error("lex_read_to");
    for (char* s = p->bufptr; s < ptr; s++) {
        if (*s == '\n') {
            CopLINE_set(VK_curcop, CopLINE(VK_curcop) + 1);
            p->line_start = s + 1;
        }
    }
    p->bufptr = ptr;
}

// Drops text already consumed from the front of the buffer, so ptr must lie between the start and
// bufptr. Nothing is reallocated, but the remaining text slides down, and pointers held elsewhere
// no longer match it.
void Vesk_lex_discard_to(char* ptr) {
    parser_state* const p = VK_PARSER;
    char* const buf = SvPVX(p->src_text);
    if (ptr < buf || ptr > p->bufptr)
        S_internal_error("lex_discard_to");
    if (ptr == buf)
        return;
    const STRLEN n = (STRLEN)(ptr - buf);
    // Positions inside the dropped part are first pulled up to ptr, so that subtracting n below
    // yields 0 and not a place before the buffer. With ptr at offset 5, a token_start at 3 becomes
    // 5 and then 0.
    if (p->token_start < ptr)
        p->token_start = ptr;
    if (p->prev_token_start < ptr)
        p->prev_token_start = ptr;
    if (p->line_start < ptr)
        p->line_start = ptr;
    // The operator positions are compared with token starts to ask "did this follow an operator".
    // Moving them up to ptr could make them equal to an unrelated token, so they become null
    // instead.
    if (p->last_unary_pos && p->last_unary_pos < ptr)
        p->last_unary_pos = nullptr;
    if (p->last_listop_pos && p->last_listop_pos < ptr)
        p->last_listop_pos = nullptr;
    memmove(buf, ptr, (size_t)(p->src_end - ptr) + 1);
    SvCUR_set(p->src_text, SvCUR(p->src_text) - n);
    p->src_end -= n;
    p->bufptr -= n;
    p->token_start -= n;
    p->prev_token_start -= n;
    p->line_start -= n;
    if (p->last_unary_pos)
        p->last_unary_pos -= n;
    if (p->last_listop_pos)
        p->last_listop_pos -= n;
}

static char* S_filter_gets(SV* sv, STRLEN append);

/* Store one line of the source for the debugger, in the array of the file
 * glob, at the current line number. */
static void S_update_debugger_info(SV* orig_sv, const char* buf, STRLEN len) {
    // Without a file glob, or without an array in it, there is nowhere to keep the lines and the
    // call does nothing. The index is the current line number, so the line must be counted before
    // this is called.
    GV* const file = VK_curcop ? CopFILEGV(VK_curcop) : nullptr;
    AV* const av = file && GvGP(file) ? GvAV(file) : nullptr;
    if (!av)
        return;
    SV* const sv = Vesk_newSV_type(SVt_PVMG);
    if (orig_sv)
        Vesk_sv_setsv_flags(sv, orig_sv, 0);
    else
        Vesk_sv_setpvn(sv, buf, len);
    // The stored line is both its text and the integer 0. SvIV_set fills only the slot, so the
    // integer flags are added by hand and the string value stays valid beside them.
    SvIV_set(sv, 0);
    SvFLAGS(sv) |= SVf_IOK | SVp_IOK;
    Vesk_av_store(av, (I32)CopLINE(VK_curcop), sv);
}

// Adds the next piece of source to the buffer. False means there is no handle to read from. At the
// end of the input the result is still true, because closing text is appended and the handle is
// dropped; the call after that is the one that answers false. LEXF_NO_READ skips reading and goes
// straight to that ending.
bool Vesk_lex_next_chunk(U32 flags) {
    parser_state* const p = VK_PARSER;
    if (flags & ~(LEXF_KEEP_OLD | LEXF_NO_READ))
        S_internal_error("lex_next_chunk");
    SV* const linestr = p->src_text;
    S_positions o;
    // A buffer consumed to its end is emptied and reused, unless LEXF_KEEP_OLD asks for the old
    // text. The offsets then are all 0, and an operator position survives only if it was exactly
    // at the end, where the new text begins. In the other case the new text is appended behind the
    // old and the offsets are kept.
    if (!(flags & LEXF_KEEP_OLD) && p->bufptr == p->src_end) {
        const bool keep_unary = p->last_unary_pos == p->src_end;
        const bool keep_listop = p->last_listop_pos == p->src_end;
        o = {0, 0, 0, 0, 0, keep_unary ? 0 : -1, keep_listop ? 0 : -1};
        if (!p->last_unary_pos)
            o.last_unary = -1;
        if (!p->last_listop_pos)
            o.last_listop = -1;
        SvCUR_set(linestr, 0);
        if (SvPVX(linestr))
            *SvPVX(linestr) = '\0';
    } else {
        o = S_save_positions(p);
    }
    // Taken after the buffer may have been emptied. It is both the place where the new line is
    // appended and, further down, the start of what the debugger is shown.
    const STRLEN old_len = SvCUR(linestr);
    bool got_some = false;
    bool got_text = false;
    if (!(flags & LEXF_NO_READ)) {
        // The string may have been emptied a few lines up, so the positions must be put back even
        // though nothing was read; the caller then finds bufptr equal to src_end.
        if (!p->src_handle) {
            if (SvPVX(linestr))
                S_restore_positions(p, o);
            return false;
        }
        if (S_filter_gets(linestr, old_len)) {
            got_some = got_text = true;
        } else if (!SvPOK(linestr)) {
            Vesk_sv_setpvn(linestr, "", 0);
        }
    }
    // The source has ended, by itself or by LEXF_NO_READ. Setting src_handle to null is what makes
    // the next reading call return false, and it also tells the tokenizer that a NUL at the end of
    // the buffer now means the end of the unit.
    if (!got_text) {
        VeskIO* const in = Vesk_VeskIO_stdin();
        if (p->src_handle == in)
            Vesk_VeskIO_clearerr(in);
        else if (p->src_handle)
            Vesk_VeskIO_close(p->src_handle);
        p->src_handle = nullptr;
        VK_doextract = false;
        // The loop opened by S_build_preamble is closed here. Inside an eval the flags are left
        // alone, since the loop belongs to the main program. In the plain case a ';' is enough to
        // end a last statement that lacks one.
        if (!VK_in_eval && VK_minus_p) {
            Vesk_sv_catpvn_flags(linestr, S_minus_p_tail, sizeof S_minus_p_tail - 1, 0);
            VK_minus_n = VK_minus_p = false;
        } else if (!VK_in_eval && VK_minus_n) {
            Vesk_sv_catpvn_flags(linestr, ";}", 2, 0);
            VK_minus_n = false;
        } else {
            Vesk_sv_catpvn_flags(linestr, ";", 1, 0);
        }
        got_some = true;
    }
    // The text has grown since the offsets were taken, so the end is measured again before the
    // pointers are rebuilt from a buffer that may have moved.
    o.src_end = SvCUR(linestr);
    S_restore_positions(p, o);
    // Only text read from the source is recorded, not the closing text added above, and nothing is
    // recorded while the debugger's own package is being compiled.
    if (got_text && (VK_veskdb & (VESKDB_LINE | VESKDB_SAVESRC)) && VK_curstash != VK_debstash)
        S_update_debugger_info(nullptr, SvPVX(linestr) + old_len, SvCUR(linestr) - old_len);
    return got_some;
}

// Returns the next character without consuming it, or -1 at the end of the source. It may read on,
// so the buffer can move. A source that is not UTF-8 gives the plain byte value.
I32 Vesk_lex_peek_unichar(U32 flags) {
    parser_state* const p = VK_PARSER;
    if (flags & ~LEXF_KEEP_OLD)
        S_internal_error("lex_peek_unichar");
    if (p->bufptr == p->src_end) {
        if (!Vesk_lex_next_chunk(flags) || p->bufptr == p->src_end)
            return -1;
    }
    const U8* s = (const U8*)p->bufptr;
    if (!Vesk_lex_bufutf8())
        return *s;
    if (*s < 0x80)
        return *s;
    if ((*s & 0xC0) == 0xC0) {
        const STRLEN need = UTF8SKIP(s);
        // A multibyte character may be cut off by the end of the buffer. More text is fetched
        // until the lead byte's full length is there, with LEXF_KEEP_OLD so that the bytes already
        // present are not dropped, and the pointer is rebuilt from its offset after each read.
        while ((STRLEN)((const U8*)p->src_end - s) < need) {
            const STRLEN off = (STRLEN)((const char*)s - SvPVX(p->src_text));
            if (!Vesk_lex_next_chunk(flags | LEXF_KEEP_OLD))
                break;
            s = (const U8*)SvPVX(p->src_text) + off;
        }
    }
    const STRLEN avail = (STRLEN)((const U8*)p->src_end - s);
    STRLEN retlen;
    // The first decoding only checks and reports trouble through retlen. The second one, in
    // S_die_on_malformed, is there for its message; should it come back, the caller sees the same
    // -1 as at the end of the source.
    const UV uv = Vesk_utf8n_to_uvuni(s, avail, &retlen, UTF8_CHECK_ONLY_FLAG);
    if (retlen == (STRLEN)-1) {
        S_die_on_malformed(s, avail);
        return -1;
    }
    return (I32)uv;
}

// Relies on Vesk_lex_peek_unichar to have the complete character in the buffer, so bufptr can be
// advanced by its whole length. A newline is counted here as it is passed.
I32 Vesk_lex_read_unichar(U32 flags) {
    parser_state* const p = VK_PARSER;
    if (flags & ~LEXF_KEEP_OLD)
        S_internal_error("lex_read_unichar");
    const I32 c = Vesk_lex_peek_unichar(flags);
    if (c == -1)
        return -1;
    if (c == '\n')
        CopLINE_set(VK_curcop, CopLINE(VK_curcop) + 1);
    p->bufptr += Vesk_lex_bufutf8() ? UTF8SKIP(p->bufptr) : 1;
    return c;
}

// Narrower than S_isspace on purpose in its users: it stops at the end of the line, so scanning
// with it cannot leave the line or need more source.
static inline bool S_is_blank(char c) { return c == ' ' || c == '\t'; }

/* A line directive at s: '#', blanks, "line", a blank, blanks, digits,
 * blanks, an optional file name, and nothing else on the line. */
static void S_incline(const char* s) {
    // The line is counted first, whether or not a directive follows, so this is to be called once
    // for each line that begins. Every early return below leaves that count as the result.
    CopLINE_set(VK_curcop, CopLINE(VK_curcop) + 1);
    if (*s++ != '#')
        return;
    while (S_is_blank(*s))
        s++;
    if (strncmp(s, "line", 4) != 0)
        return;
    s += 4;
    if (!S_is_blank(*s))
        return;
    while (S_is_blank(*s))
        s++;
    if (!(*s >= '0' && *s <= '9'))
        return;
    const char* const n = s;
    while (*s >= '0' && *s <= '9')
        s++;
    if (!S_is_blank(*s) && *s != '\r' && *s != '\n' && *s != '\0')
        return;
    while (S_is_blank(*s))
        s++;
    const char* t = nullptr;
    const char* e = nullptr;
    // A quoted name may contain blanks and must have its closing quote. An unquoted one runs to
    // the next blank or line end, and may be empty, in which case only the number is set.
    if (*s == '"') {
        t = ++s;
        e = strchr(s, '"');
        if (!e)
            return;
        s = e + 1;
    } else {
        t = s;
        while (*s && !S_is_blank(*s) && *s != '\n' && *s != '\r' && *s != '\f')
            s++;
        e = s;
    }
    while (S_is_blank(*s) || *s == '\r' || *s == '\f')
        s++;
    if (*s && *s != '\n')
        return;
    if (e > t) {
        const char* const cf = CopFILE(VK_curcop);
        const STRLEN tlen = (STRLEN)(e - t);
        // The text of an eval is stored under a name of the form "(eval N)". When a directive
        // renames it, the glob of the new name gets the same array and hash as the old one,
        // through their reference counts, so the saved lines are found under both names. A glob
        // that already has a body is left as it is.
        if (cf && strlen(cf) > 7 && strncmp(cf, "(eval ", 6) == 0 && VK_defstash) {
            const STRLEN cflen = strlen(cf);
            char* oldname = (char*)Vesk_safesysmalloc(cflen + 3);
            oldname[0] = '_';
            oldname[1] = '<';
            memcpy(oldname + 2, cf, cflen + 1);
            SV** gvp = (SV**)Vesk_hv_common_key_len(VK_defstash, oldname, (I32)(cflen + 2),
                                                    HVa_VALSLOT, nullptr, 0);
            if (gvp && SvTYPE(*gvp) == SVt_PVGV && isGV_with_GP(*gvp)) {
                GV* const oldgv = (GV*)*gvp;
                char* newname = (char*)Vesk_safesysmalloc(tlen + 3);
                newname[0] = '_';
                newname[1] = '<';
                memcpy(newname + 2, t, tlen);
                SV** ngvp = (SV**)Vesk_hv_common_key_len(VK_defstash, newname, (I32)(tlen + 2),
                                                         HVa_LVALUE | HVa_VALSLOT, nullptr, 0);
                GV* const gv2 = (GV*)*ngvp;
                if (SvTYPE((SV*)gv2) != SVt_PVGV || !isGV_with_GP((SV*)gv2)) {
                    Vesk_gv_init(gv2, VK_defstash, newname, tlen + 2, false);
                    GvSV(gv2) = Vesk_newSVpvn(t, tlen);
                    GvHV(gv2) = GvHV(oldgv) ? (HV*)SvREFCNT_inc((SV*)GvHV(oldgv)) : nullptr;
                    GvAV(gv2) = GvAV(oldgv) ? (AV*)SvREFCNT_inc((SV*)GvAV(oldgv)) : nullptr;
                }
                Vesk_safesysfree(newname);
            }
            Vesk_safesysfree(oldname);
        }
        char* fname = Vesk_savepvn(t, (I32)tlen);
        GV* const fgv = Vesk_gv_fetchfile_flags(fname, tlen, 0);
        Vesk_safesysfree(fname);
        // The statement record owns one reference to its file glob: the old one is given up and
        // the new one is taken.
        if (VK_curcop->filegv)
            SvREFCNT_dec((SV*)VK_curcop->filegv);
        VK_curcop->filegv = (GV*)SvREFCNT_inc((SV*)fgv);
    }
    CopLINE_set(VK_curcop, (U32)(atol(n) - 1));
}

// Passes white space and comments from bufptr on, reading further lines unless LEXF_NO_READ
// forbids it. Line directives are looked at on the way. It stops at the first other character, or
// at the end of the text, with bufptr there.
void Vesk_lex_read_space(U32 flags) {
    parser_state* const p = VK_PARSER;
    if (flags & ~(LEXF_KEEP_OLD | LEXF_NO_READ))
        S_internal_error("lex_read_space");
    char* s = p->bufptr;
    // Set when a newline was the last byte in the buffer. The following line is not there yet, so
    // counting it and looking for a directive in it has to wait until it has been read.
    bool need_incline = false;
    for (;;) {
        const char c = *s;
        if (c == '#') {
            do {
                // A NUL ends the comment only at the real end of the buffer; one inside the
                // comment is passed over like any other character.
                s++;
            } while (!(*s == '\n' || (*s == '\0' && s == p->src_end)));
        } else if (c == '\n') {
            s++;
            p->line_start = s;
            if (s == p->src_end)
                need_incline = true;
            else
                S_incline(s);
        } else if (c == ' ' || c == '\t' || c == '\r' || c == '\f') {
            s++;
        } else if (c == '\0' && s == p->src_end) {
            if (flags & LEXF_NO_READ)
                break;
            // bufptr must be at the end first, as Vesk_lex_next_chunk decides from it whether the
            // old text has been used up. The line number is raised just for the read, so that
            // warnings and the debugger's copy carry the new line's number; S_incline does the
            // lasting count afterwards.
            p->bufptr = s;
            CopLINE_set(VK_curcop, CopLINE(VK_curcop) + 1);
            const bool got_more = Vesk_lex_next_chunk(flags);
            CopLINE_set(VK_curcop, CopLINE(VK_curcop) - 1);
            s = p->bufptr;
            if (!got_more)
                break;
            // With the handle gone, what was added is closing text and not a new source line, so
            // it is not counted or searched for a directive.
            if (need_incline && p->src_handle) {
                S_incline(s);
                need_incline = false;
            }
        } else {
            break;
        }
    }
    p->bufptr = s;
}

/* The white-space skipper every scanner uses. */
[[maybe_unused]] static char* S_skipspace(char* s) {
    // Returns the position after the white space. Since lines may be read on the way, the argument
    // and other local pointers into the buffer are dead afterwards, and only the result is valid.
    parser_state* const p = VK_PARSER;
    // In a format the end of the line is significant, so only blanks are passed and a newline is
    // left for the caller to see.
    if (p->format_depth && p->format_depth >= p->bracket_depth) {
        while (s < p->src_end && S_is_blank(*s))
            s++;
        return s;
    }
    // bufptr is lent to Vesk_lex_read_space and then put back. It is kept as an offset, which
    // stays right because LEXF_KEEP_OLD makes new lines go behind the old text. Inside a quoted
    // construct no reading is allowed: its buffer is the construct's own text, and the file is not
    // its continuation.
    const STRLEN bufptr_pos = (STRLEN)(p->bufptr - SvPVX(p->src_text));
    p->bufptr = s;
    Vesk_lex_read_space(LEXF_KEEP_OLD |
                        ((p->sublex_kind || p->lex_mode == 1) ? LEXF_NO_READ : 0));
    s = p->bufptr;
    p->bufptr = SvPVX(p->src_text) + bufptr_pos;
    // When lines were passed, line_start has moved on; bufptr is not left behind it.
    if (p->bufptr < p->line_start)
        p->bufptr = p->line_start;
    return s;
}

/* ====================================================================== */
/* Source filters, byte-order marks and UTF-16 source                     */
/* ====================================================================== */

/* The largest block a filter read may ask for. */
static constexpr int FILTER_READ_MAX = 2147483647;
/* The UTF-16 filter reads its input in blocks of this many bytes. */
static constexpr int UTF16_BLOCK = 160;

static inline filter_fn S_filter_fn_of(SV* entry) {
    return (filter_fn)IoANY((IO*)entry);
}

// Registers a filter as the newest one. The array takes over the reference to datasv, and the
// returned pointer is the same entry for the caller to fill in. Without a function or a parser the
// result is null and nothing is stored.
SV* Vesk_filter_add(filter_fn funcp, SV* datasv) {
    parser_state* const p = VK_PARSER;
    if (!funcp || !p)
        return nullptr;
    if (!p->src_filters)
        p->src_filters = (AV*)Vesk_newSV_type(SVt_PVAV);
    if (!datasv)
        datasv = Vesk_newSV(0);
    // The entry has to be of the I/O type, because the function pointer and the flag live in
    // fields of that body. A caller's smaller value is upgraded in place, which leaves its string
    // for the filter's own use.
    if (SvTYPE(datasv) < SVt_PVIO)
        Vesk_sv_upgrade(datasv, SVt_PVIO);
    IoANY((IO*)datasv) = (void*)funcp;
    IoFLAGS((IO*)datasv) |= IOf_DIR_IS_FILTER;
    // The new entry goes to index 0, and S_filter_gets starts reading there; the older filters
    // move up by one and become its input.
    Vesk_av_unshift(p->src_filters, 1);
    Vesk_av_store(p->src_filters, 0, datasv);
    return datasv;
}

void Vesk_filter_del(filter_fn funcp) {
    parser_state* const p = VK_PARSER;
    if (!p || !p->src_filters || AvFILLp(p->src_filters) < 0)
        return;
    SV* const entry = AvARRAY(p->src_filters)[AvFILLp(p->src_filters)];
    if (entry && entry != &VK_sv_undef && SvTYPE(entry) == SVt_PVIO && S_filter_fn_of(entry) == funcp) {
        IoFLAGS((IO*)entry) &= ~IOf_DIR_IS_FILTER;
        IoANY((IO*)entry) = nullptr;
        SV* popped = Vesk_av_pop(p->src_filters);
        Vesk_sv_free(popped);
        return;
    }
    Vesk_die("%s", "filter_del can only delete in reverse order (currently)");
}

// Reads from the filter at idx, or from the file when idx is past the last one. A filter gets its
// own input by calling this again with idx + 1, so the chain is walked one index at a time. maxlen
// 0 asks for a line, a positive value for a block, a negative one for the largest block. The
// result is positive for text, 0 at the end, negative on error.
I32 Vesk_filter_read(int idx, SV* buf_sv, int maxlen) {
    parser_state* const p = VK_PARSER;
    if (maxlen < 0)
        maxlen = FILTER_READ_MAX;
    if (!p || !p->src_filters)
        return -1;
    AV* const filters = p->src_filters;
    while (idx <= AvFILLp(filters) && AvARRAY(filters)[idx] == &VK_sv_undef)
        idx++;
    if (idx <= AvFILLp(filters)) {
        SV* const entry = AvARRAY(filters)[idx];
        return S_filter_fn_of(entry)(idx, buf_sv, maxlen);
    }
    if (!p->src_handle)
        return 0;
    // New text is appended to what the buffer holds. The value returned is the whole length of the
    // buffer after the read, not the number of bytes added, so callers should use it for its sign.
    const STRLEN old_len = SvPOK(buf_sv) ? SvCUR(buf_sv) : 0;
    if (maxlen) {
        if (!SvPOK(buf_sv))
            Vesk_sv_setpvn(buf_sv, "", 0);
        char* buf = SvGROW(buf_sv, old_len + (STRLEN)maxlen + 1);
        const SSize_t got = Vesk_VeskIO_read(p->src_handle, buf + old_len, (Size_t)maxlen);
        if (got > 0) {
            SvCUR_set(buf_sv, old_len + (STRLEN)got);
            SvPVX(buf_sv)[SvCUR(buf_sv)] = '\0';
            return (I32)SvCUR(buf_sv);
        }
    } else if (Vesk_sv_gets(buf_sv, p->src_handle, (I32)old_len)) {
        return (I32)SvCUR(buf_sv);
    }
    // A failed read and the end of the file look the same up to here; the handle's error flag
    // tells them apart.
    return Vesk_VeskIO_error(p->src_handle) ? -1 : 0;
}

static char* S_filter_gets(SV* sv, STRLEN append) {
    parser_state* const p = VK_PARSER;
    if (!p->src_filters)
        return Vesk_sv_gets(sv, p->src_handle, (I32)append);
    // Filters append to the string they are given, so a read that is to replace the text must
    // empty it first. With filters or without, a null result stands for "nothing more", and an
    // error from a filter is reported the same way.
    if (append == 0)
        SvCUR_set(sv, 0);
    if (Vesk_filter_read(0, sv, 0) > 0)
        return SvPVX(sv);
    return nullptr;
}

/* Field use of the UTF-16 filter's entry. */
#define UTF16_PENDING(io)  (IoTOP_GV(io))                /* UTF-16 bytes not yet converted */
#define UTF16_REVERSED(io) (IoLINES(io))                 /* 1: little-endian */
// The filter's progress: 1 while its input may hold more, 0 once the input has ended and what is
// left may be given out, and the negative read status after an error.
#define UTF16_STATUS(io)   (IoPAGE(io))

// Hands out one converted line for each call. Raw bytes collect in the pending buffer, converted
// text in the entry's own string, and the loop alternates: give out a finished line if there is
// one, otherwise read and convert another block. Returns 1 for a line, 0 at the end, negative for
// a read error.
static I32 S_utf16_textfilter(int idx, SV* sv, int maxlen) {
    SV* const filter = AvARRAY(VK_PARSER->src_filters)[idx];
    IO* const io = (IO*)filter;
    SV* const utf16_buffer = (SV*)UTF16_PENDING(io);
    const bool reverse = UTF16_REVERSED(io) != 0;
    if (maxlen)
        Vesk_croak("panic: utf16_textfilter called in block mode (for %d characters)", maxlen);
    if (UTF16_STATUS(io) < 0)
        Vesk_croak("panic: utf16_textfilter called after error (status=%ld)", (long)UTF16_STATUS(io));
    for (;;) {
        /* the converted text lives in the entry's own string */
        const char* conv = SvPOK(filter) ? SvPVX(filter) : "";
        const STRLEN conv_len = SvPOK(filter) ? SvCUR(filter) : 0;
        // Text left over from the last block is searched before anything is read. A text without a
        // newline is given out only after the input has ended, as the last line of a file that
        // does not end in one.
        const char* nl = conv_len ? (const char*)memchr(conv, '\n', conv_len) : nullptr;
        STRLEN line_len = 0;
        bool have_line = false;
        if (nl) {
            line_len = (STRLEN)(nl - conv) + 1;
            have_line = true;
        } else if (UTF16_STATUS(io) == 0) {
            line_len = conv_len;
            have_line = true;
        }
        if (have_line) {
            if (line_len) {
                Vesk_sv_catpvn_flags(sv, conv, line_len, SV_OPT_GMAGIC);
                // The line is removed from the front of the entry's string, leaving the rest for
                // the next call.
                Vesk_sv_chop(filter, SvPVX(filter) + line_len);
            }
            return line_len ? 1 : 0;
        }
        I32 status = 1;
        // Reading goes on until the last complete unit is not the first half of a surrogate pair
        // (high byte 0xD8 to 0xDB), because a pair split between two conversions could not be
        // joined again. At the end of the input the loop stops with whatever there is.
        while (UTF16_STATUS(io) > 0) {
            const STRLEN pending = SvCUR(utf16_buffer);
            if (pending >= 2) {
                // An odd last byte is not a unit and is ignored in this test. With 5 bytes
                // pending, even is 4, and the last unit's high byte is at index 2 in big-endian
                // text and at index 3 in little-endian text.
                const STRLEN even = pending & ~(STRLEN)1;
                const U8 high = (U8)SvPVX(utf16_buffer)[even - (reverse ? 1 : 2)];
                if (high < 0xD8 || high > 0xDB)
                    break;
            }
            // If an odd byte is pending, one more than the block size is requested, so that a full
            // read makes the total even again: 1 + 161 = 162.
            status = Vesk_filter_read(idx + 1, utf16_buffer, UTF16_BLOCK + (int)(pending % 2));
            if (status < 0) {
                UTF16_STATUS(io) = status;
                return status;
            }
            if (status == 0)
                UTF16_STATUS(io) = 0;
        }
        const STRLEN units = SvCUR(utf16_buffer) / 2;
        if (!SvPOK(filter))
            Vesk_sv_setpvn(filter, "", 0);
        // Three bytes for each unit is the upper limit: a single unit needs at most three in
        // UTF-8, and a surrogate pair takes four for its two units. One more is for the NUL.
        char* const out = SvGROW(filter, SvCUR(filter) + 3 * units + 1);
        I32 newlen = 0;
        if (units) {
            U8* const src = (U8*)SvPVX(utf16_buffer);
            U8* const dst = (U8*)out + SvCUR(filter);
            if (reverse)
                Vesk_utf16_to_utf8_reversed(src, dst, (I32)(2 * units), &newlen);
            else
                Vesk_utf16_to_utf8(src, dst, (I32)(2 * units), &newlen);
        }
        SvCUR_set(filter, SvCUR(filter) + (STRLEN)newlen);
        SvPVX(filter)[SvCUR(filter)] = '\0';
        // The odd byte becomes the first byte of the next block; otherwise the pending buffer is
        // emptied, since its units have all been converted.
        if (SvCUR(utf16_buffer) % 2) {
            SvPVX(utf16_buffer)[0] = SvPVX(utf16_buffer)[SvCUR(utf16_buffer) - 1];
            SvCUR_set(utf16_buffer, 1);
        } else {
            SvCUR_set(utf16_buffer, 0);
        }
    }
}

// Turns the rest of the source into UTF-8 through a new filter. The bytes from s to the end of the
// buffer were already read as raw text, so they become the filter's first pending input. The
// buffer is then refilled with the first converted line, and s gives way to the returned start.
static char* S_add_utf16_textfilter(char* s, bool reversed) {
    parser_state* const p = VK_PARSER;
    SV* const filter = Vesk_filter_add(S_utf16_textfilter, nullptr);
    IO* const io = (IO*)filter;
    UTF16_PENDING(io) = (GV*)Vesk_newSVpvn(s, (STRLEN)(p->src_end - s));
    Vesk_sv_setpvn(filter, "", 0);
    UTF16_REVERSED(io) = reversed ? 1 : 0;
    UTF16_STATUS(io) = 1;
    SvCUR_set(p->src_text, 0);
    Vesk_filter_read(0, p->src_text, 0);
    // The converted bytes were put in by the filter, which does not flag the string it appends to;
    // without the flag the lexer would take them for single-byte characters.
    SvUTF8_on(p->src_text);
    char* const start = SvPVX(p->src_text);
    p->src_end = start + SvCUR(p->src_text);
    p->bufptr = p->token_start = p->prev_token_start = p->line_start = start;
    return start;
}

// Recognises the encoding from the first bytes of the file and returns the place where lexing
// begins. A UTF-8 mark is stepped over, UTF-16 of either byte order is sent through the converting
// filter, and UTF-32 is refused with a message. UTF-16 without a mark is recognised by its pattern
// of zero bytes.
[[maybe_unused]] static char* S_swallow_bom(char* s) {
    parser_state* const p = VK_PARSER;
    const STRLEN slen = SvCUR(p->src_text);
    const U8* const u = (const U8*)s;
    switch (u[0]) {
    case 0xFF:
        if (u[1] == 0xFE) {
            // The UTF-32 mark FF FE 00 00 begins with the UTF-16 mark FF FE, so the longer one
            // must be ruled out first.
            if (slen >= 4 && u[2] == 0 && u[3] == 0)
                Vesk_croak("%s", "Unsupported script encoding UTF-32LE");
            s += 2;
            if (s < p->src_end)
                return S_add_utf16_textfilter(s, true);
        }
        return s;
    case 0xFE:
        if (u[1] == 0xFF) {
            s += 2;
            if (s < p->src_end)
                return S_add_utf16_textfilter(s, false);
        }
        return s;
    case 0xEF:
        if (slen > 2 && u[1] == 0xBB && u[2] == 0xBF)
            return s + 3;
        return s;
    case 0:
        if (slen > 3) {
            if (u[1] == 0 && u[2] == 0xFE && u[3] == 0xFF)
                Vesk_croak("%s", "Unsupported script encoding UTF-32BE");
            // No mark, but zero and non-zero bytes alternate, as in big-endian ASCII text: "#!" is
            // 00 23 00 21.
            if (u[1] && u[2] == 0 && u[3])
                s = S_add_utf16_textfilter(s, false);
        }
        [[fallthrough]];
    default: {
        const U8* const v = (const U8*)s;
        // The same test for little-endian text, where "#!" is 23 00 21 00. The text is taken
        // through s again, since the case above may have replaced the buffer by converted text.
        if (SvCUR(p->src_text) > 3 && v[1] == 0 && v[2] && v[3] == 0)
            return S_add_utf16_textfilter(s, true);
        return s;
    }
    }
}

/* ====================================================================== */
/* Tokenizer                                                              */
/* ====================================================================== */
/* Vesk_yylex reads the next token out of VK_parser's buffer. It keeps no
 * state of its own: the mode (lex_mode), the expectation, the forced-token
 * queue and the interpolation level all live in the parser state, so a
 * nested compilation unit never disturbs the unit it interrupts. A token
 * leaves its value in lookahead_value; the forced-token queue is a stack
 * of FORCED_TOKENS_MAX slots that hands tokens out newest first. */

bool  VK_minus_l = false;
// Works only together with the input loop: S_build_preamble adds the splitting of the line into @F
// when the loop is wanted and this flag is set. VK_minus_F then chooses VK_splitstr as the pattern
// in place of a blank.
bool  VK_minus_a = false;
bool  VK_minus_F = false;
bool  VK_minus_E = false;
// Statements to be compiled before the program. S_build_preamble adds a ';' after each entry, then
// releases the array and sets this to null, so they are used once.
AV*   VK_preambleav = nullptr;
extern "C" int Vesk_keyword_plugin_standard(const char* name, STRLEN len, OP** op);
// Called by Vesk_yylex for a bare word before the keyword lookup, with bufptr just after the word.
// It must answer with one of the KEYWORD_PLUGIN_* values; another number is fatal there. A plug-in
// that takes the word stores its op through the last argument and leaves bufptr where reading is
// to go on.
Vesk_keyword_plugin_t VK_keyword_plugin = Vesk_keyword_plugin_standard;

/* ---- Seams: constructors and services other areas provide ------------- */
extern "C" {
/* The standard keyword plug-in declines every word. */
int Vesk_keyword_plugin_standard(const char* name, STRLEN len, OP** op) {
    (void)name; (void)len; (void)op;
    // Declining makes the tokenizer put bufptr back to the start of the word and continue with its
    // own rules.
    return KEYWORD_PLUGIN_DECLINE;
}
}

/* Warning categories the tokenizer uses. */
static constexpr U32 WARN_DEPRECATED = 2;
static constexpr U32 WARN_MISC = 12;
static constexpr U32 WARN_OVERFLOW = 15;
static constexpr U32 WARN_PORTABLE = 17;
static constexpr U32 WARN_REGEXP = 20;
static constexpr U32 WARN_AMBIGUOUS = 29;
static constexpr U32 WARN_PRECEDENCE = 33;
static constexpr U32 WARN_QW = 36;
static constexpr U32 WARN_SEMICOLON = 38;
/* Integer slot of a collected string delimited by single quotes: no
 * interpolation. */
static constexpr IV DELIM_SINGLE_QUOTE = '\'';
/* Integer slot of a here-document body to be taken literally. */
static constexpr IV DELIM_LITERAL = -1;
/* Flag on a substitution's replacement text: it is code (the e modifier). */
static constexpr U32 REPL_IS_CODE = 0x40000000;
/* Bracket and case-modifier stacks grow past these depths. */
static constexpr I32 BRACKET_GROW_AT = 100;
static constexpr I32 BRACKET_GROW_BY = 10;

/* Room on the bracket stack for one more entry. */
static inline void S_bracket_room(parser_state* p) {
    // To be called before a push. Depths 0 to 100 must fit in the first allocation of
    // BRACKET_STACK_START bytes. From 101 on the block is resized to depth + 10 at each push, so
    // depth 101 gives 111 bytes.
    if (p->bracket_depth > BRACKET_GROW_AT)
        p->bracket_stack = (char*)Vesk_safesysrealloc(p->bracket_stack,
                                                      (size_t)(p->bracket_depth + BRACKET_GROW_BY));
}
// The push in Vesk_yylex writes the modifier and a NUL after it, so the room needed is depth + 2.
// For depths up to 10 the first allocation of CASEMOD_STACK_START bytes has to be enough.
static constexpr I32 CASEMOD_GROW_AT = 10;
/* Identifiers and numbers must fit the token buffer with room for a sigil
 * and the terminating NUL. */
static constexpr STRLEN NUMBER_MAX = 250;
/* Characters of context shown before an unrecognised byte. */
static constexpr int UNRECOGNIZED_CONTEXT = 10;
/* Hint bits the tokenizer reads. */
static constexpr U32 HINT_BLOCK_SCOPE = 0x100;
static constexpr U32 HINT_NEW_BINARY = 0x4000;

#define VK_P VK_PARSER

/* Tools and tests that run the tokenizer without a parser receive its
 * syntax errors here; otherwise they go to the parser's reporter. */
Vesk_lex_error_fn VK_lex_error_hook = nullptr;

// Unlike Vesk_croak this can return, so callers go on with a usable value and position and lexing
// continues after the report.
static int S_yyerror(const char* msg) {
    return VK_lex_error_hook ? VK_lex_error_hook(msg) : Vesk_yyerror(msg);
}

static inline bool S_isalpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
static inline bool S_isdigit(char c) { return c >= '0' && c <= '9'; }
static inline bool S_isword(char c) { return S_isalpha(c) || S_isdigit(c) || c == '_'; }
// The vertical tab is not included, although the dispatch in Vesk_yylex passes over one between
// tokens.
static inline bool S_isspace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}
static inline bool S_utf8_mode() { return Vesk_lex_bufutf8(); }
// High bytes count as letters only in a UTF-8 source; in a byte source an identifier is ASCII. In
// UTF-8 a character that may continue a name but is a digit is refused, because a name cannot
// begin with one.
static inline bool S_is_idfirst(const char* s) {
    const U8 c = (U8)*s;
    if (c >= 0xC0 && c <= 0xFD && S_utf8_mode())
        return Vesk_is_utf8_idcont((const U8*)s) && !Vesk_is_utf8_digit((const U8*)s);
    return S_isalpha((char)c) || c == '_';
}
static inline bool S_is_idcont(const char* s) {
    const U8 c = (U8)*s;
    if (c >= 0xC0 && c <= 0xFD && S_utf8_mode())
        return Vesk_is_utf8_alnum((const U8*)s);
    return S_isword((char)c);
}
// A stray continuation byte (0x80 to 0xBF) has length 1, so a loop that advances by this value
// makes progress even in malformed text.
static inline STRLEN S_charlen(const char* s) {
    return ((U8)*s >= 0xC0 && S_utf8_mode()) ? UTF8SKIP(s) : 1;
}

/* Lowers pending_line to the current line: the statement starts here. */
static inline void S_mark_line() {
    const U32 line = (U32)CopLINE(VK_curcop);
    if (line < VK_P->pending_line)
        VK_P->pending_line = line;
}

/* ---- Constant handlers -------------------------------------------------- */

/* The call-in interface may not be linked; handlers then cannot run. */
#pragma weak Vesk_call_sv

/* Hint bits that send literals through the handlers in %^H. */
static constexpr U32 HINT_NEW_INTEGER = 0x1000;
static constexpr U32 HINT_NEW_FLOAT = 0x2000;
static constexpr U32 HINT_NEW_STRING = 0x8000;
static constexpr U32 HINT_NEW_RE = 0x10000;

/* Runs the handler %^H{key} on a literal: (raw text, value, kind). The
 * result replaces the value; a missing or failing handler is a syntax
 * error and the value is kept. Takes over the reference to sv. */
static SV* S_new_constant(const char* s, STRLEN len, const char* key, SV* sv, SV* pv,
                          const char* type, STRLEN typelen) {
    // Three outcomes: no active hints hash, which is an error; no handler under this key, also an
    // error; or the handler is called and its result is used. In the error cases that keep the
    // value, the caller still gets something it can put into an op, so parsing can go on.
    parser_state* const p = VK_P;
    HV* const table = VK_hintgv && GvGP(VK_hintgv) ? GvHV(VK_hintgv) : nullptr;
    std::string why1, why2, why3;
    const std::string kind = type ? std::string(type, typelen) : "undef";
    if (!table || !(VK_hints & HINT_LOCALIZE_HH)) {
        why1 = "unknown: ";
        why2 = !strcmp(key, "charnames") ? "(possibly a missing \"use charnames ...\")" : "";
        char msg[TOKENBUF_SIZE * 2];
        snprintf(msg, sizeof msg, "Constant(%s) %s%s", kind.c_str(), why1.c_str(), why2.c_str());
        S_yyerror(msg);
        return sv;
    }
    if (!strcmp(key, "charnames") && p->error_total)
        return Vesk_newSV(0);  /* no further lookups after an error */
    SV** const cvp = hv_fetch(table, key, (I32)strlen(key), 0);
    if (!cvp || !*cvp || !SvOK(*cvp)) {
        why1 = "$^H{";
        why2 = key;
        why3 = "} is not defined";
    } else {
        // The value is made mortal before SAVETMPS, so the FREETMPS after the call does not
        // release it. The later paths that return the old value take a reference of their own to
        // make up for this.
        sv = Vesk_sv_2mortal(sv);
        if (!pv && s)
            pv = Vesk_newSVpvn_flags(s, len, SVs_TEMP);
        SV* const typesv = type && pv ? Vesk_newSVpvn_flags(type, typelen, SVs_TEMP) : &VK_sv_undef;
        ENTER;
        Vesk_push_stack_level(VESKSI_OVERLOAD);
        SAVETMPS;
        dSP;
        EXTEND(sp, 3);
        // The handler sees (raw text, value, kind). Character names have no raw text, so both the
        // first and the third argument are left out and the handler gets just the name.
        PUSHMARK(sp);
        if (pv)
            PUSHs(pv);
        PUSHs(sv);
        if (pv)
            PUSHs(typesv);
        PUTBACK;
        // The symbol is declared weak, so its address is null when nothing defines it; that has to
        // be tested before the call.
        if (!Vesk_call_sv)
            Vesk_croak("panic: Vesk_call_sv is not available");
        // Inside an eval an exception from the handler is left to travel to that eval. Outside,
        // the call catches it itself, so that it can be reported below as a syntax error at this
        // place in the source.
        Vesk_call_sv(*cvp, G_SCALAR | (VK_in_eval ? 0 : G_EVAL));
        SPAGAIN;
        SV* res;
        SV* const err = VK_errgv && GvGP(VK_errgv) ? GvSVn(VK_errgv) : nullptr;
        // After a caught exception the stack holds a value of no use: it is popped and the
        // literal's original value is returned instead.
        if (!VK_in_eval && err && SvTRUE(err)) {
            Vesk_sv_catpvn_flags(err, "Propagated", 10, 0);
            S_yyerror(SvPV_nolen(err));
            (void)POPs;
            res = SvREFCNT_inc(sv);
        } else {
            res = SvREFCNT_inc(POPs);
        }
        PUTBACK;
        FREETMPS;
        Vesk_pop_stack_level();
        LEAVE;
        // An undefined result counts as a failure. The message is put together after this block,
        // shared with the missing-handler case.
        if (SvOK(res))
            return res;
        SvREFCNT_dec(res);
        why1 = "Call to &{$^H{";
        why2 = key;
        why3 = "}} did not return a defined value";
        sv = SvREFCNT_inc(sv);
    }
    char msg[TOKENBUF_SIZE * 2];
    snprintf(msg, sizeof msg, "Constant(%s): %s%s%s", kind.c_str(), why1.c_str(), why2.c_str(),
             why3.c_str());
    S_yyerror(msg);
    return sv;
}

/* ---- Token forcing and support routines ------------------------------ */

/* Queues the token whose value is already in forced_values[forced_count].
 * The queue never overwrites: a full queue is an internal fault. */
static void S_force_next(I32 type) {
    // The queue is a stack, so tokens are queued in the reverse of the order in which the parser
    // is to see them: '(' first and then TK_LIST_PAREN gives the parser the function and then the
    // parenthesis.
    parser_state* const p = VK_P;
    if (p->forced_count >= FORCED_TOKENS_MAX)
        Vesk_croak("panic: forced token queue overflow");
    p->forced_types[p->forced_count] = type;
    p->forced_count++;
    // Mode and expectation are saved by the first token queued only, and they come back when the
    // last one has been handed out. Code that wants a certain expectation after the forced tokens
    // must therefore set it before queueing the first.
    if (p->lex_mode != LM_QUEUED) {
        p->deferred_mode = p->lex_mode;
        p->deferred_expectation = p->expectation;
        p->lex_mode = LM_QUEUED;
    }
}

/* Slot for the value of the next forced token (checked like the queue). */
static inline YYSTYPE& S_next_forced_value() {
    // Fill the returned slot before calling S_force_next, which moves forced_count on. The bound
    // is tested here too, because the write happens before S_force_next gets to test it.
    parser_state* const p = VK_P;
    if (p->forced_count >= FORCED_TOKENS_MAX)
        Vesk_croak("panic: forced token queue overflow");
    return p->forced_values[p->forced_count];
}

static void S_force_int(I32 type, I32 ival) {
    S_next_forced_value().ival = ival;
    S_force_next(type);
}
static void S_force_op(I32 type, OP* o) {
    S_next_forced_value().opval = o;
    S_force_next(type);
}

// The UTF-8 flag is set only when it matters and is true: the source is UTF-8, there is a byte of
// 0x80 or more, and the whole is well formed. Plain ASCII names stay unflagged.
static SV* S_newSV_maybe_utf8(const char* s, STRLEN len) {
    SV* const sv = Vesk_newSVpvn(s, len);
    if (S_utf8_mode()) {
        bool ascii = true;
        for (STRLEN i = 0; i < len; i++)
            if ((U8)s[i] >= 0x80) { ascii = false; break; }
        if (!ascii && Vesk_is_utf8_string((const U8*)s, len))
            SvUTF8_on(sv);
    }
    return sv;
}

// OPpCONST_BARE records that the constant was a word without quotes. It is added to the bits the
// constructor set, not put in their place.
static OP* S_bare_const(SV* sv) {
    OP* const o = Vesk_newSVOP(OP_CONST, 0, sv);
    o->private_ |= OPpCONST_BARE;
    return o;
}

/* Scans a word (identifier characters, with package separators when
 * allowed) into dest; dies when it does not fit. *slp gets its length. */
static char* S_scan_word(char* s, char* dest, STRLEN destlen, bool allow_package, STRLEN* slp) {
    // Copies as much of a name as there is, possibly nothing, and NUL-terminates it; *slp is then
    // 0 and s comes back unchanged. The old separator "'" is stored as "::", so "main'x" (6
    // characters) gives "main::x" (7). The length is that of the copy, and how far the source
    // advanced is told by the returned pointer.
    char* d = dest;
    char* const e = d + destlen - 3;  /* room for "::" and the NUL */
    for (;;) {
        // A multibyte character is copied as a whole or not at all, so a name that is too long is
        // refused before half a character is stored.
        if (S_is_idcont(s)) {
            STRLEN n = S_charlen(s);
            if (d + n > e)
                Vesk_croak("Identifier too long");
            while (n--)
                *d++ = *s++;
        } else if (allow_package && *s == '\'' && S_is_idfirst(s + 1)) {
            if (d + 2 > e)
                Vesk_croak("Identifier too long");
            *d++ = ':';
            *d++ = ':';
            s++;
        } else if (allow_package && s[0] == ':' && s[1] == ':' && s[2] != '$') {
            // A "::" directly before a '$' is left in the source, so in "a::$b" the word ends
            // after "a" and the variable is read by itself.
            if (d + 2 > e)
                Vesk_croak("Identifier too long");
            *d++ = *s++;
            *d++ = *s++;
        } else {
            *d = '\0';
            *slp = (STRLEN)(d - dest);
            return s;
        }
    }
}

static char* S_force_word(char* start, I32 token, bool check_keyword, bool allow_pack,
                          bool allow_initial_tick) {
    // Queues the next word as a token and returns the position after it. Nothing is queued when no
    // word is there, or when check_keyword is set and the word is reserved; the result is then the
    // start of that text, after the white space, for the caller to lex normally.
    parser_state* const p = VK_P;
    start = S_skipspace(start);
    char* s = start;
    if (S_is_idfirst(s) || (allow_pack && *s == ':') || (allow_initial_tick && *s == '\'')) {
        STRLEN len;
        s = S_scan_word(s, p->tokenbuf, TOKENBUF_SIZE, allow_pack, &len);
        if (check_keyword && Vesk_keyword(p->tokenbuf, (I32)len, false))
            return start;
        // For a method name the expectation after it depends on whether an argument list follows.
        // It is settled before S_force_op, which saves it for the time when the queue is empty
        // again. The word itself is already in tokenbuf, so skipping space may move the buffer.
        if (token == TK_METHOD_WORD) {
            s = S_skipspace(s);
            p->expectation = *s == '(' ? EXPECT_TERM : EXPECT_OPERATOR;
        }
        S_force_op(token, S_bare_const(S_newSV_maybe_utf8(p->tokenbuf, len)));
    }
    return s;
}

// Queues a name read by S_scan_ident; an empty name queues nothing, which callers rely on when the
// sigil stood alone. With a kind, the symbol is also entered in the symbol table right away, with
// the type its sigil asks for.
static void S_force_ident(const char* s, int kind) {
    if (!*s)
        return;
    const STRLEN len = strlen(s);
    OP* const o = Vesk_newSVOP(OP_CONST, 0, Vesk_newSVpvn(s, len));
    S_force_op(TK_BAREWORD, o);
    if (kind) {
        // The op is already in the queue, but the queue holds the pointer, so the change is seen
        // when the token is handed out.
        o->private_ = OPpCONST_ENTERED;
        Vesk_gv_fetchpvn_flags(s, len, VK_in_eval ? (GVFETCH_ADDINEVAL | GVFETCH_ADDMULTI) : GVFETCH_ADD,
                               kind == '$' ? SVt_PV : kind == '@' ? SVt_PVAV
                               : kind == '%' ? SVt_PVHV : SVt_PVGV);
    }
}

// Makes a number from a version string: the characters are the components, and each later one
// weighs a thousandth of the one before. The characters 5, 12 and 1 give 5 + 0.012 + 0.000001 =
// 5.012001.
NV Vesk_str_to_version(SV* sv) {
    STRLEN len;
    const char* s = SvPV(sv, len);
    const char* const e = s + len;
    NV retval = 0, nshift = 1;
    const bool utf = SvUTF8(sv) != 0;
    while (s < e) {
        STRLEN skip = 1;
        UV n = (U8)*s;
        if (utf)
            n = Vesk_utf8n_to_uvuni((const U8*)s, (STRLEN)(e - s), &skip, 0);
        retval += (NV)n / nshift;
        // A character that could not be decoded may report length 0; stepping by 1 then keeps the
        // loop moving.
        s += skip ? skip : 1;
        nshift *= 1000;
    }
    return retval;
}

// Queues one word token that holds the version, or a null op when there is none, so the grammar
// finds the same number of tokens either way. With `guessing`, digits followed by something that
// cannot end a version queue nothing and s is returned in front of them.
static char* S_force_version(char* s, bool guessing) {
    parser_state* const p = VK_P;
    OP* version = nullptr;
    s = S_skipspace(s);
    char* d = s;
    if (*d == 'v')
        d++;
    if (S_isdigit(*d)) {
        while (S_isdigit(*d) || *d == '_' || *d == '.')
            d++;
        // A version has to be followed by ';', white space, '}' or the end of the text. "5.010;"
        // qualifies, while "5x" does not and is left for the ordinary rules when guessing.
        if (*d == ';' || S_isspace(*d) || *d == '}' || !*d) {
            /* the number is read with the C locale's decimal point */
            const bool was_local = VK_numeric_local;
            Vesk_set_numeric_standard();
            YYSTYPE v;
            s = Vesk_scan_num(s, &v);
            if (was_local)
                Vesk_set_numeric_local();
            version = v.opval;
            if (version) {
                SV* const ver = cSVOPx(version)->sv;
                // A version string gets a numeric value beside its characters, so it can be
                // compared both ways.
                if (SvPOK(ver) && !(SvFLAGS(ver) & (SVf_IOK | SVf_NOK))) {
                    SvUPGRADE(ver, SVt_PVNV); /* a v-string is already above */
                    SvNV_set(ver, Vesk_str_to_version(ver));
                    SvFLAGS(ver) |= SVf_NOK | SVp_NOK;
                }
            }
        } else if (guessing) {
            return s;
        }
    }
    S_force_op(TK_BAREWORD, version);
    (void)p;
    return s;
}

/* The version after a package name, in the strict syntax only. */
static char* S_force_strict_version(char* s) {
    parser_state* const p = VK_P;
    while (S_isspace(*s))
        s++;
    const char* errstr = nullptr;
    /* A version starts with a digit or 'v'; nothing else can pass. */
    const char* const e = (S_isdigit(*s) || *s == 'v')
                              ? Vesk_prescan_version(s, true, &errstr, nullptr, nullptr, nullptr, nullptr)
                              : nullptr;
    // The strict check may accept a leading part and still leave a message in errstr, so both the
    // position and the message are tested before the version is read for good.
    if (e && !errstr) {
        SV* const ver = Vesk_newSV(0);
        s = (char*)Vesk_scan_version(s, ver, false);
        S_force_op(TK_BAREWORD, Vesk_newSVOP(OP_CONST, 0, ver));
        return s;
    }
    // No version is fine if the statement ends here; a null op is queued in its place. With
    // anything else following, errstr is reported if there is one, and s is returned with nothing
    // queued. bufptr is moved first so that the report points to this text.
    if (*s != ';' && *s != '}') {
        s = S_skipspace(s);
        if (*s != ';' && *s != '}') {
            p->bufptr = s;
            if (errstr)
                S_yyerror(errstr);
            return s;
        }
    }
    S_force_op(TK_BAREWORD, nullptr);
    return s;
}

/* Single-quote processing: a doubled backslash becomes one. */
static SV* S_tokeq(SV* sv) {
    // A string without a buffer of its own cannot be edited in place. A here-document body marked
    // as literal is not touched either: its backslashes stay doubled.
    if (!SvLEN(sv))
        return sv;
    STRLEN len;
    char* s = SvPV_force(sv, len);
    if (SvTYPE(sv) >= SVt_PVIV && SvIVX(sv) == DELIM_LITERAL)
        return sv;
    char* const send = s + len;
    while (s < send && !(s[0] == '\\' && s + 1 < send && s[1] == '\\'))
        s++;
    SV* pv = nullptr;
    // The handler for string constants is to see the text as it was written, so a copy is made
    // before the editing below. Without a doubled backslash the value itself is the written text
    // and no copy is needed.
    if ((VK_hints & HINT_NEW_STRING) && s != send) {
        pv = Vesk_newSVpvn_flags(SvPVX(sv), len, SVs_TEMP);
        if (SvUTF8(sv))
            SvUTF8_on(pv);
    }
    if (s != send) {
        char* d = s;
        while (s < send) {
            // The first of two backslashes is stepped over and the second copied, and reading goes
            // on after both. Four in a row thus give two, and a single backslash before another
            // character stays.
            if (s[0] == '\\' && s + 1 < send && s[1] == '\\')
                s++;
            *d++ = *s++;
        }
        *d = '\0';
        SvCUR_set(sv, (STRLEN)(d - SvPVX(sv)));
    }
    /* Literal text under the encoding pragma is in that encoding. */
    if (VK_encoding && !SvUTF8(sv))
        Vesk_sv_recode_to_utf8(sv, VK_encoding);
    if (VK_hints & HINT_NEW_STRING)
        return S_new_constant(SvPVX(sv), SvCUR(sv), "q", sv, pv ? pv : sv, "q", 1);
    return sv;
}

// Makes an assignment out of a binary operator when '=' follows directly. The value already holds
// the operation for most tokens, so "+=" becomes TK_ASSIGN with OP_ADD. The three short-circuit
// operators come with 0 and get their assignment op here. bufptr must already be just behind the
// operator.
static I32 S_ao(I32 toketype) {
    parser_state* const p = VK_P;
    if (*p->bufptr == '=') {
        p->bufptr++;
        if (toketype == TK_LOGICAL_AND)
            p->lookahead_value.ival = OP_ANDASSIGN;
        else if (toketype == TK_LOGICAL_OR)
            p->lookahead_value.ival = OP_ORASSIGN;
        else if (toketype == TK_DEFINED_OR)
            p->lookahead_value.ival = OP_DORASSIGN;
        toketype = TK_ASSIGN;
    }
    return toketype;
}

// Common ending for list operators. The operator's start is noted in last_listop_pos; when the
// next token finds its prev_token_start equal to it, it knows that it directly follows a list
// operator.
static I32 S_lop(I32 optype, U8 expect, char* s) {
    parser_state* const p = VK_P;
    p->lookahead_value.ival = optype;
    S_mark_line();
    p->expectation = expect;
    p->bufptr = s;
    p->last_listop_pos = p->token_start;
    p->last_listop_type = (U16)optype;
    // With a word already queued (the sub name after sort), the next token is not the text at s,
    // so a '(' there says nothing about this call.
    if (p->forced_count)
        return TK_LIST;
    if (*s == '(')
        return TK_LIST_PAREN;
    // Only looks ahead: S_skipspace puts bufptr back, so the white space is read again by the next
    // token. The argument s may be dead after it, hence the assignment.
    s = S_skipspace(s);
    return *s == '(' ? TK_LIST_PAREN : TK_LIST;
}

/* A syntax-error report, with its place, that counts as a warning only.
 * The flag goes back through the save stack: a warning made fatal leaves
 * from inside the report, and later errors must count again. */
static void S_yywarn(const char* msg) {
    ENTER;
    Vesk_save_I8((I8*)&VK_in_eval);
    VK_in_eval |= EVAL_WARNONLY;
    S_yyerror(msg);
    LEAVE;
}

// Reports a term where an operator was expected. s is the position after that term, or null to
// leave bufptr as it is. bufptr is moved only so that the message shows the right text, and it is
// restored at the end; nothing is consumed.
static void S_no_op(const char* what, char* s) {
    parser_state* const p = VK_P;
    char* const oldbp = p->bufptr;
    const bool is_first = p->token_start == p->line_start;
    if (s)
        p->bufptr = s;
    else
        s = oldbp;
    char msg[256];
    snprintf(msg, sizeof msg, "%s found where operator expected", what);
    S_yywarn(msg);
    if (Vesk_ckwarn_d(WARN_SYNTAX)) {
        // The hint depends on what came before: a token that starts its line suggests a missing
        // semicolon above, a word before it suggests an undeclared sub, and otherwise an operator
        // is missing. The test for the word needs white space after it, inside the text already
        // passed.
        if (is_first) {
            Vesk_warn("\t(Missing semicolon on previous line?)\n");
        } else if (p->prev_token_start && S_is_idfirst(p->prev_token_start)) {
            const char* t = p->prev_token_start;
            while (t < p->src_end && (S_isword(*t) || *t == ':'))
                t++;
            if (t < p->bufptr && S_isspace(*t))
                Vesk_warn("\t(Do you need to predeclare %.*s?)\n",
                          (int)(t - p->prev_token_start), p->prev_token_start);
        } else {
            Vesk_warn("\t(Missing operator before %.*s?)\n", (int)(s - oldbp), oldbp);
        }
    }
    p->bufptr = oldbp;
}

/* The end of a quoted string that closes in the text already read (the
 * position after its closing quote), or null when it runs on: the report
 * of a string where an operator was expected shows it, and is made before
 * the scan may read on and move the buffer. */
static char* S_quote_end_in_buffer(char* s) {
    // A backslash takes the next character with it, so an escaped quote does not end the string.
    // The result is only for a message; S_scan_str does the real reading.
    const char q = *s;
    char* const end = VK_P->src_end;
    for (char* t = s + 1; t < end; t++) {
        if (*t == '\\' && t + 1 < end)
            t++;
        else if (*t == q)
            return t + 1;
    }
    return nullptr;
}

// With text given (a here-document terminator) the text up to its last newline is shown. With null
// the closing delimiter is shown, and an unprintable one in caret form: 1 becomes "^A", since 1 ^
// 64 is 'A', and 127 becomes "^?".
[[noreturn]] static void S_missingterm(const char* s) {
    char tmpbuf[3];
    char q;
    if (s) {
        const char* const nl = strrchr(s, '\n');
        static char copy[TOKENBUF_SIZE];
        snprintf(copy, sizeof copy, "%.*s", nl ? (int)(nl - s) : (int)strlen(s), s);
        s = copy;
    } else {
        const char c = VK_P->string_close_delim;
        if ((U8)c < 32 || c == 127) {
            tmpbuf[0] = '^';
            tmpbuf[1] = (char)(((c >= 'a' && c <= 'z') ? c - 32 : c) ^ 64);
            tmpbuf[2] = '\0';
        } else {
            tmpbuf[0] = c;
            tmpbuf[1] = '\0';
        }
        s = tmpbuf;
    }
    // The quotes around the terminator are chosen so that a terminator containing '"' is shown in
    // single quotes.
    q = strchr(s, '"') ? '\'' : '"';
    Vesk_croak("Can't find string terminator %c%s%c anywhere before EOF", q, s, q);
}

// Warns when a unary operator directly before the current token was written without parentheses,
// in places where the next character could be an operator or the start of an argument. If the last
// token was not that operator, or a '(' follows its name before bufptr, nothing is said.
static void S_check_uni() {
    parser_state* const p = VK_P;
    if (p->prev_token_start != p->last_unary_pos || !p->last_unary_pos)
        return;
    const char* s = p->last_unary_pos;
    while (S_isspace(*s))
        s++;
    const char* t = s;
    // '-' is accepted in the name so that a file test such as "-e" is shown in full.
    while (S_isword(*t) || *t == '-')
        t++;
    if (memchr(t, '(', (size_t)(p->bufptr > t ? p->bufptr - t : 0)))
        return;
    Vesk_ck_warner_d(WARN_AMBIGUOUS, "Warning: Use of \"%.*s\" without parentheses is ambiguous",
                     (int)(t - s), s);
}

// Two checks on the text after a list operator: a parenthesised first argument followed by more,
// which surprises because the parentheses end the call, and a word followed by a comma where a
// filehandle or sub name is wanted. Only the text already in the buffer is looked at.
static void S_checkcomma(char* s, const char* name, const char* what) {
    parser_state* const p = VK_P;
    if (*s == ' ' && s[1] == '(' && Vesk_ckwarn(WARN_SYNTAX)) {
        int level = 1;
        char* w = s + 2;
        // Finds the matching ')' by counting, without regard to quotes, so it can be misled by a
        // parenthesis in a string; the result only decides about a warning. No warning follows if
        // the next character is one that may continue or end an expression.
        for (; *w && level; w++) {
            if (*w == '(') level++;
            else if (*w == ')') level--;
        }
        while (S_isspace(*w))
            w++;
        if (!*w || !strchr(";&/|})]oaiuwef!=", *w))
            Vesk_ck_warner(WARN_SYNTAX, "%s (...) interpreted as function", name);
    }
    while (s < p->src_end && S_isspace(*s))
        s++;
    if (*s == '(')
        s++;
    while (s < p->src_end && S_isspace(*s))
        s++;
    if (S_is_idfirst(s)) {
        const char* const w = s;
        while (S_is_idcont(s))
            s += S_charlen(s);
        const STRLEN wlen = (STRLEN)(s - w);
        while (s < p->src_end && S_isspace(*s))
            s++;
        if (*s == ',') {
            // "print FOO, 1" is fatal only if FOO can be nothing but a handle. A keyword, or a
            // name for which a sub exists, is a proper first argument and passes.
            if (Vesk_keyword(w, (I32)wlen, false))
                return;
            GV* const gv = Vesk_gv_fetchpvn_flags(w, wlen, 0, SVt_PVCV);
            if (!gv || !GvGP(gv) || !GvCV(gv))
                Vesk_croak("No comma allowed after %s", what);
        }
    }
}

static I32 S_deprecate_commaless_var_list() {
    // The comma is returned although none was written, and the caller leaves bufptr before the
    // variable or string. With a term expected, the next call then reads that text as the next
    // list element.
    VK_P->expectation = EXPECT_TERM;
    Vesk_ck_warner_d(WARN_DEPRECATED, "Use of comma-less variable list is deprecated");
    return ',';
}

// Brings "use VERSION" and "use NAME VERSION" into one shape of two queued words. As the newest is
// handed out first, the parser gets the version and then the name. For a bare version the null op
// is queued last: the version slot is empty and the version stands in the place of the name.
static char* S_tokenize_use(int is_use, char* s) {
    parser_state* const p = VK_P;
    if (p->expectation != EXPECT_STATEMENT) {
        char msg[64];
        snprintf(msg, sizeof msg, "\"%s\" not allowed in expression", is_use ? "use" : "no");
        S_yyerror(msg);
    }
    s = S_skipspace(s);
    if (S_isdigit(*s) || (*s == 'v' && S_isdigit(s[1]))) {
        s = S_force_version(s, true);
        // The version may be followed by space before the end of the statement; the buffer may
        // move there, so s is reassigned inside the condition.
        if (*s == ';' || *s == '}' || (s = S_skipspace(s), *s == ';' || *s == '}')) {
            S_force_op(TK_BAREWORD, nullptr);
            p->lookahead_value.ival = is_use;
            return s;
        }
        // A 'v' and digits that did not pass as a version may still be the beginning of a module
        // name, so this case goes on to the word path below.
        if (*s != 'v') {
            p->lookahead_value.ival = is_use;
            return s;
        }
    }
    s = S_force_word(s, TK_BAREWORD, false, true, false);
    s = S_force_version(s, false);
    p->lookahead_value.ival = is_use;
    return s;
}

/* ---- Numbers and version strings -------------------------------------- */

char* Vesk_scan_vstring(const char* s, const char* e, SV* sv) {
    // Turns a dotted number into a string with one character for each component and returns the
    // position after it: v1.22.333 has the characters 1, 22 and 333. If the text turns out to be
    // an ordinary word, the start is returned and sv is not written.
    const char* pos = s;
    const char* const start = s;
    if (*pos == 'v')
        pos++;
    while (pos < e && (S_isdigit(*pos) || *pos == '_'))
        pos++;
    // One component followed by "=>" is a hash key, so "v65 => 1" yields the three characters
    // "v65" and not the character with number 65.
    if (*pos != '.') {
        const char* next = pos;
        while (next < e && S_isspace(*next))
            next++;
        if (e - next >= 2 && next[0] == '=' && next[1] == '>') {
            Vesk_sv_setpvn(sv, start, (STRLEN)(pos - start));
            return (char*)pos;
        }
    }
    // A letter right after the digits means that this is a longer identifier.
    if (S_isalpha(*pos))
        return (char*)start;
    Vesk_sv_setpvn(sv, "", 0);
    s = start;
    if (*s == 'v')
        s++;
    for (;;) {
        pos = s;
        while (pos < e && (S_isdigit(*pos) || *pos == '_'))
            pos++;
        UV rev = 0, mult = 1;
        bool overflowed = false;
        // The digits are added from the last one backwards with a growing multiplier, so
        // underscores can simply be passed over: "1_0" adds 0 * 1 and then 1 * 10. A sum smaller
        // than before shows that the addition wrapped, which is warned about once for the
        // component.
        for (const char* end = pos; end > s;) {
            --end;
            if (*end == '_')
                continue;
            const UV orev = rev;
            rev += (UV)(*end - '0') * mult;
            mult *= 10;
            if (orev > rev && !overflowed) {
                overflowed = true;
                Vesk_ck_warner_d(WARN_OVERFLOW, "Integer overflow in decimal number");
            }
        }
        U8 tmp[UTF8_MAXBYTES + 1];
        U8* const te = Vesk_uvuni_to_utf8_flags(tmp, rev, 0);
        Vesk_sv_catpvn_flags(sv, (const char*)tmp, (STRLEN)(te - tmp), 0);
        // A component above 127 takes more than one byte in the encoded form, so the string must
        // be flagged. Components that were added before it are ASCII and read the same either way.
        if (rev > 127)
            SvUTF8_on(sv);
        // A dot belongs to the version only with a digit after it; in "v1.2.foo" the last dot is
        // left as an operator.
        if (pos + 1 < e && *pos == '.' && S_isdigit(pos[1]))
            s = pos + 1;
        else
            break;
    }
    SvPOK_on(sv);
    // The text as written, from start to pos, is attached to the value, since it cannot be
    // recovered from the characters.
    Vesk_sv_magic(sv, nullptr, 'V', start, (I32)(pos - start));
    SvFLAGS(sv) |= SVs_RMG;
    return (char*)pos;
}

static const char* const S_base_name[] = {"binary", "octal", "hexadecimal"};
static const char* const S_Base_name[] = {"Binary", "Octal", "Hexadecimal"};

// Reads one numeric literal, returns the position after it and puts a constant op in *lvalp. Three
// kinds share it: numbers with a radix prefix, decimal numbers, and version strings. Callers must
// be at a digit, a '.' or a 'v'.
char* Vesk_scan_num(const char* start, YYSTYPE* lvalp) {
    parser_state* const p = VK_P;
    const char* s = start;
    SV* sv = nullptr;
    switch (*s) {
    default:
        Vesk_croak("panic: scan_num");
    case '0':
        // A 0 before '.' or an exponent is decimal, as in 0.5 or 0e1. Any other 0 comes in here,
        // also a lone one, which then counts as octal without further digits.
        if (!(s[1] == '.' || s[1] == 'e' || s[1] == 'E')) {
            /* Hexadecimal, binary or octal. */
            int shift, base;
            s++;
            if (*s == 'x' || *s == 'X') { shift = 4; base = 2; s++; }
            else if (*s == 'b' || *s == 'B') { shift = 1; base = 0; s++; }
            else { shift = 3; base = 1; }
            if (*s == '_') {
                Vesk_ck_warner(WARN_SYNTAX, "Misplaced _ in number");
                s++;
            }
            UV u = 0;
            NV n = 0.0;
            bool overflowed = false, just_zero = true, lastub = false;
            for (;; s++) {
                UV b;
                const char c = *s;
                if (c == '_') {
                    if (lastub)
                        Vesk_ck_warner(WARN_SYNTAX, "Misplaced _ in number");
                    lastub = true;
                    continue;
                }
                // A digit too large for the base is reported but still added and consumed, so that
                // the rest of the number is not lexed as a separate token and does not cause a
                // second error.
                if (c == '8' || c == '9') {
                    if (shift == 3) {
                        char msg[40];
                        snprintf(msg, sizeof msg, "Illegal octal digit '%c'", c);
                        S_yyerror(msg);
                    }
                    if (shift == 1) goto illegal_binary;
                    b = (UV)(c - '0');
                } else if (c >= '2' && c <= '7') {
                    if (shift == 1) {
                    illegal_binary:
                        char msg[40];
                        snprintf(msg, sizeof msg, "Illegal binary digit '%c'", c);
                        S_yyerror(msg);
                    }
                    b = (UV)(c - '0');
                } else if (c == '0' || c == '1') {
                    b = (UV)(c - '0');
                } else if (shift == 4 && ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
                    // For both cases of the letter the low three bits run from 1 to 6: 'a' is
                    // 0x61, giving 1 + 9 = 10, and 'F' is 0x46, giving 6 + 9 = 15.
                    b = (UV)((c & 7) + 9);
                } else {
                    break;
                }
                lastub = false;
                just_zero = false;
                if (!overflowed) {
                    // Shifting back shows whether bits fell out at the top. If so, the value so
                    // far moves to floating point and grows there by multiplication, losing
                    // precision but not size. With a handler for such literals this switch and its
                    // warning are left out, since the handler gets the written text.
                    const UV x = u << shift;
                    if ((x >> shift) != u && !(VK_hints & HINT_NEW_BINARY)) {
                        overflowed = true;
                        n = (NV)u;
                        Vesk_ck_warner_d(WARN_OVERFLOW, "Integer overflow in %s number",
                                         S_base_name[base]);
                    } else {
                        u = x | b;
                    }
                }
                if (overflowed) {
                    n *= (NV)(1u << shift);
                    n += (NV)b;
                }
            }
            if (s[-1] == '_')
                Vesk_ck_warner(WARN_SYNTAX, "Misplaced _ in number");
            sv = Vesk_newSV(0);
            if (overflowed) {
                if (n > 4294967295.0)
                    Vesk_ck_warner(WARN_PORTABLE, "%s number > %s non-portable",
                                   S_Base_name[base],
                                   base == 0 ? "0b11111111111111111111111111111111"
                                   : base == 1 ? "037777777777" : "0xffffffff");
                Vesk_sv_setnv(sv, n);
            } else {
                if (u > 0xffffffff)
                    Vesk_ck_warner(WARN_PORTABLE, "%s number > %s non-portable",
                                   S_Base_name[base],
                                   base == 0 ? "0b11111111111111111111111111111111"
                                   : base == 1 ? "037777777777" : "0xffffffff");
                Vesk_sv_setuv(sv, u);
            }
            // No digit follows a lone "0", so just_zero is still true and the literal goes to the
            // handler for integers, not to the one for hexadecimal, octal and binary numbers.
            if (just_zero && (VK_hints & HINT_NEW_INTEGER))
                sv = S_new_constant(start, (STRLEN)(s - start), "integer", sv, nullptr, nullptr, 0);
            else if (VK_hints & HINT_NEW_BINARY)
                sv = S_new_constant(start, (STRLEN)(s - start), "binary", sv, nullptr, nullptr, 0);
            break;
        }
        [[fallthrough]]; /* 0.5, 0e1 */
    case '1': case '2': case '3': case '4': case '5':
    case '6': case '7': case '8': case '9': case '.': {
        char* d = p->tokenbuf;
        char* const e = p->tokenbuf + NUMBER_MAX;
        bool floatit = false;
        // Copies a run of digits to the token buffer without its underscores. after_mark tells
        // that the run comes right after the decimal point or the exponent, where an underscore at
        // once is out of place. Misplaced underscores are warned about and still dropped.
        auto digits = [&](bool after_mark) {
            bool first = true;
            for (;;) {
                if (d >= e)
                    Vesk_croak("Number too long");
                if (*s == '_') {
                    if ((first && after_mark) || s[-1] == '_' ||
                        (!S_isdigit(s[1]) && s[1] != '_'))
                        Vesk_ck_warner(WARN_SYNTAX, "Misplaced _ in number");
                    s++;
                } else if (S_isdigit(*s)) {
                    *d++ = *s++;
                } else {
                    break;
                }
                first = false;
            }
        };
        digits(false);
        // A point followed by another one is the range operator, so "1..5" gives the integer 1 and
        // leaves ".." in the source.
        if (*s == '.' && s[1] != '.') {
            floatit = true;
            *d++ = *s++;
            digits(true);
            // A second point with a digit after it means a version such as 1.2.3. What was copied
            // is given up and the literal is read again from its start.
            if (*s == '.' && S_isdigit(s[1])) {
                sv = Vesk_newSV(5);
                s = Vesk_scan_vstring(start, p->src_end, sv);
                break;
            }
        }
        // An 'e' belongs to the number only if an exponent can follow. In "1eq 2" the next
        // character is 'q', so the number ends after 1 and the operator is lexed separately.
        if ((*s == 'e' || *s == 'E') && strchr("+-0123456789_", s[1])) {
            floatit = true;
            *d++ = *s++;
            if (*s == '_') { Vesk_ck_warner(WARN_SYNTAX, "Misplaced _ in number"); s++; }
            if (*s == '+' || *s == '-')
                *d++ = *s++;
            digits(true);
        }
        *d = '\0';
        sv = Vesk_newSV(0);
        if (!floatit) {
            UV uv;
            // Integers that fit are kept exact, signed if possible and unsigned above IV_MAX.
            // Digits that do not fit fall back to floating point, and the handler is then chosen
            // as for a float.
            const int flags = Vesk_grok_number(p->tokenbuf, (STRLEN)(d - p->tokenbuf), &uv);
            if (flags == NUMTYPE_IN_UV) {
                if (uv <= (UV)IV_MAX)
                    Vesk_sv_setiv(sv, (IV)uv);
                else
                    Vesk_sv_setuv(sv, uv);
            } else if (flags == (NUMTYPE_IN_UV | NUMTYPE_NEG) && uv <= (UV)IV_MAX) {
                Vesk_sv_setiv(sv, -(IV)uv);
            } else {
                floatit = true;
            }
        }
        if (floatit)
            Vesk_sv_setnv(sv, Vesk_my_atof(p->tokenbuf));
        if (VK_hints & (floatit ? HINT_NEW_FLOAT : HINT_NEW_INTEGER))
            sv = S_new_constant(p->tokenbuf, (STRLEN)(d - p->tokenbuf), floatit ? "float" : "integer",
                                sv, nullptr, nullptr, 0);
        break;
    }
    case 'v':
        sv = Vesk_newSV(5);
        s = Vesk_scan_vstring(s, p->src_end, sv);
        break;
    }
    lvalp->opval = sv ? Vesk_newSVOP(OP_CONST, 0, sv) : nullptr;
    return (char*)s;
}

/* ---- Identifiers -------------------------------------------------------- */

static bool S_intuit_more(char* s);

/* Reads the name after the sigil at s into dest (dest[0] is the sigil's
 * slot and is left alone). Returns the position after the name. */
static char* S_scan_ident(char* s, char* dest, STRLEN destlen, bool check_unary) {
    // An empty name on return means that no simple variable follows the sigil; callers then return
    // the bare sigil and expect an expression to dereference. The function can also change the
    // lexing mode when it runs inside an interpolated string. s may be in a new buffer afterwards.
    parser_state* const p = VK_P;
    char* d = dest;
    char* const e = d + destlen - 3;
    /* offset of an opening brace: skipping space may move the buffer */
    SSize_t bracket = -1;
    s++;
    if (S_isspace(*s))
        s = S_skipspace(s);
    // A name that begins with a digit consists of digits only: in "$1abc" the variable is $1.
    if (S_isdigit(*s)) {
        while (S_isdigit(*s)) {
            if (d + 1 > e)
                Vesk_croak("Identifier too long");
            *d++ = *s++;
        }
    } else {
        STRLEN len;
        char* const t = S_scan_word(s, d, (STRLEN)(e - d) + 3, true, &len);
        d += len;
        s = t;
    }
    *d = '\0';
    d = dest;
    // Inside a string it is not yet known whether a '[' or '{' after the name is a subscript. The
    // mode set here makes the next call of Vesk_yylex ask S_intuit_more.
    if (*d) {
        if (p->lex_mode != LM_NORMAL)
            p->lex_mode = LM_INTERP_END_MAYBE;
        return s;
    }
    // "$$name", "$${" and "$$::x" dereference: the name stays empty and s stays at the second '$',
    // which is lexed next. A "$$" followed by something else goes on and is read as the variable
    // named '$'.
    if (*s == '$' && s[1] && (S_is_idcont(s + 1) || strchr("${", s[1]) || !strncmp(s + 1, "::", 2)))
        return s;
    if (*s == '{') {
        bracket = s - SvPVX(p->src_text);
        s++;
        while (s < p->src_end && S_is_blank(*s))
            s++;
    }
    // What is left is a variable with a one-character name, or the first character after a brace.
    // It is stored here in both cases, and the brace case continues from it.
    if (s < p->src_end && (*s || s < p->src_end)) {
        d[0] = *s++;
        d[1] = '\0';
    }
    // "^W" stands for the control character itself: 'W' is 0x57, and 0x57 ^ 0x40 = 0x17 becomes
    // the one-character name.
    if (*d == '^' && *s && (( *s >= 'A' && *s <= 'Z') || strchr("[\\]^_?", *s))) {
        *d = (char)(*s++ ^ 64);
    }
    if (bracket >= 0) {
        if (S_isspace(*s))
            s = S_skipspace(s);
        // Inside braces a word is the variable's name, as in "${name}", and a name that starts
        // with a control character may have further letters. The first character is already
        // stored, so copying goes on from the second.
        if (S_is_idfirst(d) || (*d >= 0 && *d < 32 && S_is_idcont(s))) {
            d++;
            while (S_is_idcont(s) || *s == ':') {
                if (d >= e)
                    Vesk_croak("Identifier too long");
                *d++ = *s++;
            }
            *d = '\0';
            while (s < p->src_end && S_is_blank(*s))
                s++;
            if ((*s == '[' || (*s == '{' && strcmp(dest, "sub")))) {
                if (Vesk_ckwarn(WARN_AMBIGUOUS) && Vesk_keyword(dest, (I32)(d - dest), false)) {
                    const char* brack = *s == '[' ? "[...]" : "{...}";
                    Vesk_warner(WARN_AMBIGUOUS, "Ambiguous use of %c{%s%s} resolved to %c%s%s",
                                '$', dest, brack, '$', dest, brack);
                }
                // "${name[1]}" means an element of the variable, with the braces around the whole.
                // A marked entry is pushed for the opening brace, so that when its '}' comes the
                // tokenizer drops it and does not return it as a token. The subscript itself is
                // lexed as usual.
                S_bracket_room(p);
                p->bracket_stack[p->bracket_depth++] = (char)(EXPECT_OPERATOR | FAKE_BRACKET);
                return s;
            }
        } else if (*s == ']' || *s == '}') {
            /* a punctuation name inside braces */
        }
        if (*s == '}') {
            s++;
            // The braces have enclosed the whole variable, so within a string the interpolated
            // part ends here and a following '[' or '{' is text.
            if (p->lex_mode == LM_INTERP_CODE && !p->bracket_depth) {
                p->lex_mode = LM_INTERP_END;
                p->expectation = EXPECT_REF;
            }
        } else {
            // Not a simple name but an expression, as in "${ \f() }". The scan goes back to the
            // brace and empties the name, and the caller then lexes a block to dereference. The
            // offset is used because the buffer may have moved.
            s = SvPVX(p->src_text) + bracket;
            *dest = '\0';
        }
    } else {
        if (check_unary)
            S_check_uni();
        // A punctuation variable in a string: unless a subscript follows, the code part ends here
        // and the rest is constant text again.
        if (p->lex_mode == LM_INTERP_CODE && !p->bracket_depth && !S_intuit_more(s))
            p->lex_mode = LM_INTERP_END;
    }
    return s;
}

/* ---- Quote-like and pattern scanners ---------------------------------- */

/* Closing partner of a bracketing delimiter: five places on in the table. */
static const char S_delim_pairs[] = "([{< )]}> )]}>";

static char S_closing_delim(char open) {
    // Openers are found in the first five places and their partner is five further on: '(' at 0
    // gives ')' at 5. A closer used as opening delimiter is first found at 5 or later and pairs
    // with itself, like any character that is not in the table.
    const char* const t = strchr(S_delim_pairs, open);
    return (open && t && t < S_delim_pairs + 5) ? t[5] : open;
}

/* Collects a delimited string starting at s into quote_text (or repl_text
 * when quote_text is taken). Returns the position after the closing
 * delimiter, or null when the text ends first. */
/* The end of a scanned string: its text becomes the quoted text, or the
 * replacement when the quoted text is already there. */
static void S_string_scanned(SV* sv, bool utf8) {
    // The string's ownership passes to the parser state. A construct with two parts calls the
    // scanner twice, and the second result goes to repl_text because the first is still in
    // quote_text. For the same reason quote_text must be null before an unrelated string is
    // scanned.
    parser_state* const p = VK_P;
    if (utf8)
        SvUTF8_on(sv);
    p->string_end_line = (I32)CopLINE(VK_curcop);
    if (p->quote_text)
        p->repl_text = sv;
    else
        p->quote_text = sv;
}

/* A string the source ends inside: nothing, the line back at its start. */
static char* S_string_unterminated(SV* sv) {
    // Errors about a string without an end are reported at the line where it began, since the scan
    // has usually run to the end of the source by now.
    SvREFCNT_dec(sv);
    CopLINE_set(VK_curcop, (U32)VK_P->string_start_line);
    return nullptr;
}

/* The rest of a string literal under the encoding pragma: the encoding
 * object decodes the source up to each closing delimiter, so a delimiter
 * byte inside a multibyte character (the second byte of many Shift_JIS
 * characters is a backslash or a bracket) is not taken for one. The
 * decoded text is then walked with the escape and nesting rules of plain
 * strings. `s` is just after the opening delimiter; returns just after the
 * closing one, or null when the string does not end. */
static char* S_scan_str_encoded(SV* sv, char* s, char term, char close, bool keep_quoted,
                                bool keep_delims) {
    parser_state* const p = VK_P;
    const bool has_handle = p->src_handle != nullptr;
    char tstr[1] = {close};
    int depth = 1;
    for (;;) {
        // Earlier text in sv was walked in a previous round and its depth already counted, so the
        // walk starts where this round's decoding begins.
        const STRLEN walked = SvCUR(sv);
        // The offset goes in as the place to start decoding and comes back as the place where the
        // decoder stopped.
        int offset = (int)(s - SvPVX(p->src_text));
        const bool found = Vesk_sv_cat_decode(sv, VK_encoding, p->src_text, &offset, tstr, 1);
        char* const ns = SvPVX(p->src_text) + offset;
        // Without a handle the buffer has many lines and their newlines are counted here. With a
        // handle the buffer holds one line and the count is raised when the next is read.
        for (; s < ns; s++)
            if (*s == '\n' && !has_handle)
                CopLINE_set(VK_curcop, CopLINE(VK_curcop) + 1);
        /* The decoded characters are UTF-8: a delimiter or backslash byte
         * among them is that character. */
        char* const b = SvPVX(sv);
        const STRLEN end = SvCUR(sv);
        // The text is edited in place, w never running ahead of r. A backslash before a delimiter
        // is dropped unless keep_quoted is set; other escapes keep both characters.
        STRLEN r = walked, w = walked;
        bool closed = false;
        while (r < end && !closed) {
            const char c = b[r];
            if (c == '\\' && term != '\\' && r + 1 < end) {
                const char n = b[r + 1];
                if ((n == term || n == close) && !keep_quoted)
                    r++;
                else
                    b[w++] = b[r++];
                b[w++] = b[r++];
                continue;
            }
            if (c == close && (term == close || --depth == 0))
                closed = true;
            else if (c == term && term != close)
                depth++;
            b[w++] = b[r++];
        }
        SvCUR_set(sv, w);
        *SvEND(sv) = '\0';
        if (closed)
            break;
        // When the decoder stopped at a delimiter that proved to be escaped or nested, the loop
        // simply decodes on from there. Only when it found none is the buffer used up and another
        // line needed.
        if (!found) {
            p->bufptr = p->src_end;
            if (!has_handle)
                return S_string_unterminated(sv);
            CopLINE_set(VK_curcop, CopLINE(VK_curcop) + 1);
            if (!Vesk_lex_next_chunk(0))
                return S_string_unterminated(sv);
            s = p->bufptr;
        }
    }
    if (!keep_delims) {
        SvCUR_set(sv, SvCUR(sv) - 1);
        *SvEND(sv) = '\0';
    }
    S_string_scanned(sv, true);
    return s;
}

// Two boolean switches change what is kept: keep_quoted leaves the backslash before an escaped
// delimiter, keep_delims puts the delimiters into the text. Reading on replaces the buffer, so
// `start` must not be used by the caller afterwards.
static char* S_scan_str(char* start, bool keep_quoted, bool keep_delims) {
    parser_state* const p = VK_P;
    char* s = start;
    if (S_isspace(*s))
        s = S_skipspace(s);
    S_mark_line();
    p->string_start_line = (I32)CopLINE(VK_curcop);
    const char term = *s;
    // A NUL is refused as delimiter only at the end of the buffer. One inside the text is
    // accepted, and S_build_preamble depends on that for its split pattern.
    if (!term && s >= p->src_end)
        return nullptr;
    const char close = S_closing_delim(term);
    p->string_open_delim = term;
    p->string_close_delim = close;
    SV* const sv = Vesk_newSV_type(SVt_PVIV);
    Vesk_sv_grow(sv, 80);
    // The opening delimiter stays with the text in its integer slot. Later stages look there to
    // see whether the string was single-quoted and so has no interpolation.
    SvIV_set(sv, (IV)(U8)term);
    SvPOK_on(sv);
    SvCUR_set(sv, 0);
    *SvPVX(sv) = '\0';
    if (keep_delims)
        Vesk_sv_catpvn_flags(sv, s, 1, 0);
    s++;
    const bool has_handle = p->src_handle != nullptr;
    const bool utf = S_utf8_mode();
    if (VK_encoding && !utf)
        return S_scan_str_encoded(sv, s, term, close, keep_quoted, keep_delims);
    bool is_utf8 = false;
    int depth = 1;
    for (;;) {
        char* const buf_end = p->src_end;
        // Text is copied in runs from chunk up to s, not byte by byte. What must be left out ends
        // one run and starts another.
        char* chunk = s;
        bool done = false;
        while (s < buf_end) {
            const char c = *s;
            if (c == '\n' && !has_handle)
                CopLINE_set(VK_curcop, CopLINE(VK_curcop) + 1);
            if ((U8)c >= 0x80 && utf)
                is_utf8 = true;
            if (c == '\\' && term != '\\' && s + 1 < buf_end) {
                const char n = s[1];
                if ((n == term || n == close) && !keep_quoted) {
                    // The run ends before the backslash and the next begins at the delimiter, so
                    // the backslash alone is lost: 'it\'s' is put together from "it" and "'s".
                    Vesk_sv_catpvn_flags(sv, chunk, (STRLEN)(s - chunk), 0);
                    s++;
                    chunk = s;
                    s++;
                    continue;
                }
                s += 2;
                continue;
            }
            // With equal delimiters the first unescaped one ends the string. With a pair, inner
            // pairs are counted: in q(a(b)c) the depth goes 1, 2, 1, 0 and the last ')' ends it.
            if (term == close) {
                if (c == term) { done = true; break; }
            } else if (c == close) {
                if (--depth == 0) { done = true; break; }
            } else if (c == term) {
                depth++;
            }
            s++;
        }
        Vesk_sv_catpvn_flags(sv, chunk, (STRLEN)(s - chunk), 0);
        if (done)
            break;
        /* The buffer ended inside the string: read on. */
        STRLEN cur = SvCUR(sv);
        // A line that was read to its end may finish in a carriage return and newline in either
        // order, or in a carriage return alone. The collected text gets a plain newline in each
        // case.
        char* const b = SvPVX(sv);
        if (cur >= 2 && ((b[cur - 2] == '\r' && b[cur - 1] == '\n') ||
                         (b[cur - 2] == '\n' && b[cur - 1] == '\r'))) {
            b[cur - 2] = '\n';
            SvCUR_set(sv, cur - 1);
        } else if (cur >= 1 && b[cur - 1] == '\r') {
            b[cur - 1] = '\n';
        }
        p->bufptr = p->src_end;
        // Without a handle the whole source was already in the buffer, so the end of the buffer is
        // the end of the string's chances.
        if (!has_handle)
            return S_string_unterminated(sv);
        CopLINE_set(VK_curcop, CopLINE(VK_curcop) + 1);
        if (!Vesk_lex_next_chunk(0))
            return S_string_unterminated(sv);
        s = p->bufptr;
    }
    if (keep_delims)
        Vesk_sv_catpvn_flags(sv, s, 1, 0);
    S_string_scanned(sv, is_utf8);
    return s + 1;
}

// Adds one modifier's bit to those collected so far. A letter without a bit, such as the 'e' of a
// substitution, leaves the set as it was.
static U32 S_pmflag(U32 pmfl, int ch) {
    switch (ch) {
    case 'c': return pmfl | PMf_CONTINUE;
    case 'g': return pmfl | PMf_GLOBAL;
    case 'i': return pmfl | PMf_FOLD;
    case 'm': return pmfl | PMf_MULTILINE;
    case 'o': return pmfl | PMf_KEEP;
    case 'p': return pmfl | PMf_KEEPCOPY;
    case 's': return pmfl | PMf_SINGLELINE;
    case 'x': return pmfl | PMf_EXTENDED;
    default: return pmfl;
    }
}

void Vesk_pmflag(U32* pmfl, int ch) {
    Vesk_ck_warner_d(WARN_DEPRECATED,
                     "Vesk_pmflag() is deprecated, and will be removed from the XS API");
    if (ch < 256)
        *pmfl = S_pmflag(*pmfl, ch);
}

static char* S_scan_pat(char* start, I32 type) {
    // Reads the pattern text into quote_text and leaves an op with its modifiers in quote_op;
    // S_sublex_start picks both up. The value is set to OP_MATCH even for a compiled pattern, and
    // the caller changes it to OP_QR afterwards.
    parser_state* const p = VK_P;
    /* Decided before scanning: reading on may move the buffer. */
    const char* t = start;
    while (S_isspace(*t))
        t++;
    const bool question = *t == '?';
    char* s = S_scan_str(start, false, false);
    if (!s)
        Vesk_croak(question ? "Search pattern not terminated or ternary operator parsed as search pattern"
                            : "Search pattern not terminated");
    PMOP* const pm = (PMOP*)Vesk_newPMOP(type, 0);
    if (p->string_open_delim == '?')
        pm->pmflags |= PMf_ONCE;
    const char* const valid = type == OP_QR ? "msixop" : "msixopgc";
    while (*s && strchr(valid, *s))
        pm->pmflags = S_pmflag(pm->pmflags, *s++);
    if ((pm->pmflags & PMf_CONTINUE) && !(pm->pmflags & PMf_GLOBAL))
        Vesk_ck_warner(WARN_REGEXP, "Use of /c modifier is meaningless without /g");
    p->quote_op = (OP*)pm;
    p->lookahead_value.ival = OP_MATCH;
    return s;
}

static char* S_scan_subst(char* start) {
    parser_state* const p = VK_P;
    p->lookahead_value.ival = 0;
    char* s = S_scan_str(start, false, false);
    if (!s)
        Vesk_croak("Substitution pattern not terminated");
    // With equal delimiters the middle one both ends the pattern and begins the replacement, so
    // the scan steps back onto it. In s{a}{b} the replacement has its own opening delimiter and no
    // step back is needed.
    if (p->string_open_delim == p->string_close_delim)
        s--;
    // The second scan overwrites the start line; the one of the pattern is kept, as the whole
    // construct is lexed from there.
    const I32 first_line = p->string_start_line;
    s = S_scan_str(s, false, false);
    p->string_start_line = first_line;
    if (!s) {
        SvREFCNT_dec(p->quote_text);
        p->quote_text = nullptr;
        Vesk_croak("Substitution replacement not terminated");
    }
    PMOP* const pm = (PMOP*)Vesk_newPMOP(OP_SUBST, 0);
    int es = 0;
    while (*s && strchr("msixopgce", *s)) {
        if (*s == 'e')
            es++;
        else
            pm->pmflags = S_pmflag(pm->pmflags, *s);
        s++;
    }
    if (pm->pmflags & PMf_CONTINUE)
        Vesk_ck_warner(WARN_REGEXP, "Use of /c modifier is meaningless in s///");
    if (es) {
        // Remembers where the text after the substitution is. A here-document inside the
        // replacement code finds its body there, and S_scan_heredoc needs these places because the
        // code becomes a nested level with a text of its own.
        p->sublex_outer_bufptr = s;
        p->sublex_outer_end = p->src_end;
        p->sublex_outer_text = p->src_text;
        p->sublex_outer_lines = 0;
        p->string_end_line = 0;
        pm->pmflags |= PMf_EVAL;
        SV* const repl = Vesk_newSVpvn("", 0);
        // The first 'e' is the "do {" block and each further one an "eval " before it: with two,
        // the replacement f($1) becomes "eval do {f($1)}".
        while (--es)
            Vesk_sv_catpvn_flags(repl, "eval ", 5, 0);
        Vesk_sv_catpvn_flags(repl, "do {", 4, 0);
        STRLEN rlen;
        const char* const r = SvPV(p->repl_text, rlen);
        Vesk_sv_catpvn_flags(repl, r, rlen, 0);
        // A '#' may start a comment that would hide the closing brace, so a newline is put before
        // it. One inside a string only adds harmless white space to the code.
        if (memchr(r, '#', rlen))
            Vesk_sv_catpvn_flags(repl, "\n", 1, 0);
        Vesk_sv_catpvn_flags(repl, "}", 1, 0);
        SvFLAGS(repl) |= REPL_IS_CODE;
        SvREFCNT_dec(p->repl_text);
        p->repl_text = repl;
    }
    p->quote_op = (OP*)pm;
    p->lookahead_value.ival = OP_SUBST;
    return s;
}

/* Entries of a transliteration table. */
static constexpr size_t TRANS_TABLE_SIZE = 256;
/* The private bit of a transliteration op its constructor owns. */
static constexpr U8 OPpTRANS_KEEP_BIT = 0x10;
static constexpr size_t TRANS_TABLE_COMPLEMENT_SIZE = 258;

static char* S_scan_trans(char* start) {
    parser_state* const p = VK_P;
    p->lookahead_value.ival = 0;
    char* s = S_scan_str(start, false, false);
    if (!s)
        Vesk_croak("Transliteration pattern not terminated");
    // As for a substitution, an equal delimiter in the middle also opens the second list.
    if (p->string_open_delim == p->string_close_delim)
        s--;
    s = S_scan_str(s, false, false);
    if (!s) {
        SvREFCNT_dec(p->quote_text);
        p->quote_text = nullptr;
        Vesk_croak("Transliteration replacement not terminated");
    }
    bool complement = false, del = false, squash = false;
    for (;; s++) {
        if (*s == 'c') complement = true;
        else if (*s == 'd') del = true;
        else if (*s == 's') squash = true;
        else break;
    }
    // A complemented search list without deletion gets two entries more than one for each byte
    // value. The table is handed to the op as its data and belongs to it from then on.
    const size_t n = complement && !del ? TRANS_TABLE_COMPLEMENT_SIZE : TRANS_TABLE_SIZE;
    short* const tbl = (short*)Vesk_safesyscalloc(n, sizeof(short));
    OP* const o = Vesk_newPVOP(OP_TRANS, 0, (char*)tbl);
    /* the constructor's bit 0x10 stays; the others are the modifiers' */
    /* A list collected as UTF-8 is scanned as UTF-8, unless the bytes
     * pragma is in force. */
    const bool bytes = VK_curcop && (CopHINTS(VK_curcop) & HINT_BYTES_BIT) != 0;
    const bool from_utf = !bytes && p->quote_text && SvUTF8(p->quote_text);
    const bool to_utf = !bytes && p->repl_text && SvUTF8(p->repl_text);
    o->private_ = (U8)((o->private_ & OPpTRANS_KEEP_BIT) | (del ? OPpTRANS_DELETE : 0) |
                       (complement ? OPpTRANS_COMPLEMENT : 0) | (squash ? OPpTRANS_SQUASH : 0) |
                       (from_utf ? OPpTRANS_FROM_UTF : 0) | (to_utf ? OPpTRANS_TO_UTF : 0));
    p->quote_op = o;
    p->lookahead_value.ival = OP_TRANS;
    return s;
}

/* The terminator, with the newline and NUL put after it, fills at most the
 * whole token buffer: the newline's last possible place is this offset. */
static constexpr STRLEN HEREDOC_TERM_NEWLINE_MAX = TOKENBUF_SIZE - 2;

static char* S_scan_heredoc(char* s) {
    parser_state* const p = VK_P;
    // Decides where the body is. If the source is read line by line it is in the lines still to
    // come. Otherwise the whole text is in the buffer and the body is cut out of it; the
    // terminator then gets a leading newline, so that a search for "\nEOT\n" finds it only as a
    // complete line.
    const bool outer = p->src_handle && p->quote_kind != OP_SCALAR;
    char* d = p->tokenbuf;
    char* const e = p->tokenbuf + HEREDOC_TERM_NEWLINE_MAX;
    if (!outer)
        *d++ = '\n';
    char* peek = s + 2;
    while (S_is_blank(*peek))
        peek++;
    char term;
    I32 optype = OP_SCALAR;
    IV delim_code = '"';
    if (*peek == '"' || *peek == '\'' || *peek == '`') {
        s = peek;
        term = *s++;
        /* a backslash before the quote makes it part of the terminator */
        I32 n = 0;
        // Blanks are allowed before the quote but not before a bare word, where s + 2 is used
        // directly. The text is copied to at most e, while n tells how long it really was, so that
        // a terminator that did not fit is refused below.
        char* const close = Vesk_delimcpy(d, e, s, p->src_end, term, &n);
        if (close >= p->src_end)
            Vesk_croak("Unterminated delimiter for here document");
        if ((size_t)n > (size_t)(e - d))
            Vesk_croak("Delimiter for here document is too long");
        d += n;
        s = close + 1;
    } else {
        s += 2;
        term = '"';
        // A backslash before the word has the effect of single quotes around it: the body is taken
        // literally.
        if (*s == '\\') {
            s++;
            term = '\'';
        }
        if (!S_is_idcont(s))
            Vesk_ck_warner_d(WARN_DEPRECATED, "Use of bare << to mean <<\"\" is deprecated");
        while (S_is_idcont(s)) {
            if (d >= e)
                Vesk_croak("Delimiter for here document is too long");
            *d++ = *s++;
        }
    }
    if (d > e)
        Vesk_croak("Delimiter for here document is too long");
    *d++ = '\n';
    *d = '\0';
    const STRLEN len = (STRLEN)(d - p->tokenbuf);
    if (term == '\'') {
        optype = OP_CONST;
        delim_code = DELIM_LITERAL;
    } else if (term == '`') {
        optype = OP_BACKTICK;
        delim_code = '\\';
    }
    /* Carriage returns in the rest of the buffer become newlines. */
    if (memchr(s, '\r', (size_t)(p->src_end - s))) {
        char* r = s;
        char* w = s;
        // Both two-character line endings and the single carriage return become one newline. The
        // text can only get shorter, so it is rewritten in place and the end is set again.
        while (r < p->src_end) {
            if ((r[0] == '\r' && r + 1 < p->src_end && r[1] == '\n') ||
                (r[0] == '\n' && r + 1 < p->src_end && r[1] == '\r')) {
                *w++ = '\n';
                r += 2;
            } else if (*r == '\r') {
                *w++ = '\n';
                r++;
            } else {
                *w++ = *r++;
            }
        }
        *w = '\0';
        SvCUR_set(p->src_text, (STRLEN)(w - SvPVX(p->src_text)));
        p->src_end = w;
    }
    S_mark_line();
    p->string_start_line = (I32)CopLINE(VK_curcop);
    p->string_open_delim = p->string_close_delim = '<';
    SV* const body = Vesk_newSV_type(SVt_PVIV);
    Vesk_sv_setpvn(body, "", 0);
    SvIV_set(body, delim_code);
    if (VK_in_eval && !p->src_handle && p->quote_kind == OP_SUBST && (SvFLAGS(p->src_text) & REPL_IS_CODE) &&
        p->sublex_outer_text && p->sublex_outer_bufptr) {
        /* The code of an s///e replacement: its own text is the one line of
         * the replacement, so the body is in the lines of the enclosing text
         * after the substitution. They are cut out of that text, and counted
         * for it, since the enclosing level will never read them. */
        SV* const outer_text = p->sublex_outer_text;
        char* const obuf = SvPVX(outer_text);
        char* const oend = obuf + SvCUR(outer_text);
        char* from = p->sublex_outer_bufptr;
        if (from < obuf || from > oend)
            from = oend;  /* the enclosing text moved: nothing to read */
        char* const eol = (char*)memchr(from, '\n', (size_t)(oend - from));
        char* found = nullptr;
        if (eol) {
            // The search begins at the newline that ends the line of the substitution, so that a
            // terminator on the very next line is found as well and gives an empty body.
            for (char* q = eol; q && q + len <= oend; q = (char*)memchr(q + 1, '\n', (size_t)(oend - q - 1))) {
                if (memcmp(q, p->tokenbuf, len) == 0) {
                    found = q;
                    break;
                }
            }
        }
        if (!found) {
            SvREFCNT_dec(body);
            CopLINE_set(VK_curcop, (U32)p->string_start_line);
            S_missingterm(p->tokenbuf + 1);
        }
        // From after the first newline up to and including the newline before the terminator. With
        // found equal to eol the length is 0.
        Vesk_sv_setpvn(body, eol + 1, (STRLEN)(found - eol));
        U32 passed = 0;
        // Counts the body lines and the terminator line: in "\nx\nEOT\n" the newlines before x and
        // before EOT make 2, and the last one is left out because it stays in the text.
        for (char* q = eol; q < found + len - 1; q++)
            if (*q == '\n')
                passed++;
        CopLINE_set(VK_curcop, CopLINE(VK_curcop) + passed);
        p->sublex_outer_lines += passed;
        char* const after = found + len - 1;  /* the terminator line's newline */
        const STRLEN tail = (STRLEN)(oend - after);
        // What follows the terminator moves up to the end of the substitution's line. The
        // terminator's own newline is kept in place of the one at eol, and the NUL goes along,
        // hence tail + 1.
        memmove(eol, after, tail + 1);
        SvCUR_set(outer_text, (STRLEN)(eol + tail - obuf));
        p->sublex_outer_end = obuf + SvCUR(outer_text);
    } else if (!outer) {
        /* The whole text is in the buffer: find "\nTERM\n" after this line. */
        char* const eol = (char*)memchr(s, '\n', (size_t)(p->src_end - s));
        char* const from = eol ? eol : p->src_end;
        char* found = nullptr;
        for (char* q = from; q + len <= p->src_end; q++) {
            q = (char*)memchr(q, '\n', (size_t)(p->src_end - q));
            if (!q || q + len > p->src_end)
                break;
            if (memcmp(q, p->tokenbuf, len) == 0) { found = q; break; }
        }
        if (!found) {
            SvREFCNT_dec(body);
            CopLINE_set(VK_curcop, (U32)p->string_start_line);
            S_missingterm(p->tokenbuf + 1);
        }
        // The first newline is not part of the body. If the terminator follows at once, from + 1
        // lies beyond found and the body is empty; otherwise the length is found - from, which
        // includes the last body line's newline.
        Vesk_sv_setpvn(body, from + 1 > found ? found : from + 1,
                       from + 1 > found ? 0 : (STRLEN)(found + 1 - (from + 1)));
        // The lines are counted now, since they are about to be cut out of the buffer and will not
        // be passed again.
        for (char* q = from; q < found + len - 1; q++)
            if (*q == '\n')
                CopLINE_set(VK_curcop, CopLINE(VK_curcop) + 1);
        /* Cut the body and the terminator line out of the buffer. */
        char* const after = found + len;
        const STRLEN tail = (STRLEN)(p->src_end - after);
        // The rest of the line with the << stays before the gap, and the text from the
        // terminator's newline on is moved up behind it. That rest is lexed next, followed by the
        // line after the document.
        memmove(from, after - 1, tail + 1);
        p->src_end = from + tail + 1;
        *p->src_end = '\0';
        SvCUR_set(p->src_text, (STRLEN)(p->src_end - SvPVX(p->src_text)));
    } else {
        /* Read lines until one equals the terminator. Inside the code of an
         * s///e replacement those lines are the enclosing level's, which
         * would lose their count when the level ends: they are noted. */
        const bool in_code_repl = p->quote_kind == OP_SUBST && (SvFLAGS(p->src_text) & REPL_IS_CODE) &&
                                  p->sublex_outer_text;
        // Reading lines will replace the buffer, so the unread rest of the current line is saved
        // here and put back when the terminator has been found.
        SV* const rest = Vesk_newSVpvn(s, (STRLEN)(p->src_end - s));
        for (;;) {
            // Marks the old line as used, which lets Vesk_lex_next_chunk replace it instead of
            // appending.
            p->bufptr = p->src_end;
            CopLINE_set(VK_curcop, CopLINE(VK_curcop) + 1);
            if (in_code_repl)
                p->sublex_outer_lines++;
            if (!Vesk_lex_next_chunk(0)) {
                SvREFCNT_dec(rest);
                SvREFCNT_dec(body);
                CopLINE_set(VK_curcop, (U32)p->string_start_line);
                S_missingterm(p->tokenbuf);
            }
            char* const line = p->bufptr;
            STRLEN ll = (STRLEN)(p->src_end - line);
            // The line ending is normalised before the comparison, so a terminator written with a
            // carriage return still matches and the body contains plain newlines.
            if (ll >= 2 && ((line[ll - 2] == '\r' && line[ll - 1] == '\n') ||
                            (line[ll - 2] == '\n' && line[ll - 1] == '\r'))) {
                line[ll - 2] = '\n';
                ll--;
            } else if (ll && line[ll - 1] == '\r') {
                line[ll - 1] = '\n';
            }
            // The whole line must equal the terminator with its newline. Leading or trailing
            // blanks make it part of the body.
            if (ll == len && memcmp(line, p->tokenbuf, len) == 0)
                break;
            Vesk_sv_catpvn_flags(body, line, ll, 0);
        }
        /* The rest of the << line is lexed next. */
        p->bufptr = p->src_end;
        // The saved rest is inserted after the terminator line, at bufptr, so lexing resumes where
        // it left off on the << line. s is taken again because the insertion may move the buffer.
        Vesk_lex_stuff_sv(rest, 0);
        SvREFCNT_dec(rest);
        s = p->bufptr;
    }
    p->string_end_line = (I32)CopLINE(VK_curcop);
    if (!(CopHINTS(VK_curcop) & HINT_BYTES_BIT) && S_utf8_mode() &&
        Vesk_is_utf8_string((const U8*)SvPVX(body), SvCUR(body)))
        SvUTF8_on(body);
    p->quote_text = body;
    p->lookahead_value.ival = optype;
    return s;
}

static char* S_scan_inputsymbol(char* start) {
    parser_state* const p = VK_P;
    char* d = p->tokenbuf;
    char* const e = p->tokenbuf + TOKENBUF_SIZE - 1;
    char* s = start + 1;
    // The '>' has to be on the same line; without one this is an error and not a search through
    // further lines.
    const char* const eol = (const char*)memchr(s, '\n', (size_t)(p->src_end - s));
    const char* const lim = eol ? eol : p->src_end;
    while (s < lim && *s != '>') {
        if (d >= e)
            Vesk_croak("Excessively long <> operator");
        *d++ = *s++;
    }
    if (s >= lim)
        Vesk_croak("Unterminated <> operator");
    *d = '\0';
    // A plain name, or '$' and a name, is a handle to read from. Anything else left over makes it
    // a file pattern, and the text is read again as a string delimited by '<' and '>': <$fh> reads
    // a line, while <*.c> and <$h{x}> are patterns.
    char* t = p->tokenbuf;
    if (*t == '$')
        t++;
    while (*t && (S_isword(*t) || *t == '\'' || *t == ':'))
        t++;
    if (*t) {
        p->lookahead_value.ival = OP_GLOB;
        s = S_scan_str(start, false, false);
        if (!s)
            Vesk_croak("Glob not terminated");
        return s;
    }
    s++;
    // Empty brackets read from the ARGV handle.
    const char* name = p->tokenbuf;
    if (!*name)
        name = "ARGV";
    OP* operand;
    bool special = false;
    PADOFFSET lex = NOT_IN_PAD;
    // A name without a package may be a lexical. One declared with `our` is only an alias of a
    // package variable and takes the next branch.
    if (*name == '$' && !strchr(name, ':') && !strchr(name, '\''))
        lex = Vesk_pad_findmy(name, strlen(name), 0);
    if (lex != NOT_IN_PAD && !(VK_comppad_name && lex <= (PADOFFSET)AvFILLp(VK_comppad_name) &&
                               AvARRAY(VK_comppad_name)[lex] &&
                               SvPAD_OUR(AvARRAY(VK_comppad_name)[lex]))) {
        /* <$fh> of a lexical handle reads through the lexical */
        operand = Vesk_newOP(OP_PADSV, 0);
        operand->targ = lex;
        special = true;
    } else if (*name == '$') {
        GV* const gv = Vesk_gv_fetchpvn_flags(name + 1, strlen(name + 1),
                                              GVFETCH_ADDMULTI | (VK_in_eval ? GVFETCH_ADDINEVAL : 0), SVt_PV);
        operand = Vesk_newUNOP(OP_RV2SV, 0, Vesk_newGVOP(OP_GV, 0, gv));
        special = true;
    } else {
        GV* const gv = Vesk_gv_fetchpvn_flags(name, strlen(name), GVFETCH_ADD, SVt_PVIO);
        operand = Vesk_newGVOP(OP_GV, 0, gv);
    }
    // The op is complete, so the value is set to 0, which makes S_sublex_start return quote_op as
    // a finished term without looking for quoted text.
    p->quote_op = Vesk_newUNOP(OP_READLINE, special ? OPf_SPECIAL : 0, operand);
    p->lookahead_value.ival = 0;
    return s;
}

/* ---- The class of a typed declaration ---------------------------------- */

/* `my CLASS $x`: CLASS is a package name, "__PACKAGE__", a name ending in
 * "::", or a constant sub whose value names the package. Null when no
 * such package exists (none is created). */
static HV* S_find_in_my_stash(const char* pkgname, STRLEN len) {
    // The forms are tried from the most explicit to the least: the current package, a name that
    // ends in "::", a constant sub that supplies the name, and last the word itself as a package.
    // The lookups pass no flag to create, so a misspelt class is not made by asking for it.
    if (len == 11 && memcmp(pkgname, "__PACKAGE__", 11) == 0)
        return VK_curstash;
    if (len > 2 && pkgname[len - 2] == ':' && pkgname[len - 1] == ':') {
        GV* const gv = Vesk_gv_fetchpvn_flags(pkgname, len, 0, SVt_PVHV);
        if (gv && SvTYPE(gv) == SVt_PVGV && GvGP(gv) && GvHV(gv))
            return GvHV(gv);
    }
    GV* const gv = Vesk_gv_fetchpvn_flags(pkgname, len, 0, SVt_PVCV);
    if (gv && SvTYPE(gv) == SVt_PVGV && GvGP(gv) && GvCV(gv)) {
        if (SV* const sv = Vesk_cv_const_sv(GvCV(gv))) {
            STRLEN n;
            const char* const name = SvPV_const(sv, n);
            return Vesk_gv_stashpvn(name, (U32)n, 0);
        }
    }
    return Vesk_gv_stashpvn(pkgname, (U32)len, 0);
}

/* ---- Backquotes and an overriding readpipe ---------------------------- */

extern "C" OP* Vesk_newCVREF(I32 flags, OP* o);

/* Backquotes run a command, or call the readpipe a module imported (into
 * the package or into CORE::GLOBAL) with the command text. */
static void S_readpipe_override() {
    parser_state* const p = VK_P;
    p->lookahead_value.ival = OP_BACKTICK;
    GV* gv = Vesk_gv_fetchpvn_flags("readpipe", 8, 0, SVt_PVCV);
    // A sub merely defined under the name readpipe does not count; it must have been imported. The
    // current package is asked first, then the global override package.
    if (!(gv && SvTYPE(gv) == SVt_PVGV && GvGP(gv) && GvCV(gv) && (GvFLAGS(gv) & GVf_IMPORTED_CV))) {
        GV** const gvp = VK_globalstash ? (GV**)hv_fetch(VK_globalstash, "readpipe", 8, 0) : nullptr;
        gv = gvp && *gvp && SvTYPE(*gvp) == SVt_PVGV && GvGP(*gvp) && GvCV(*gvp) &&
                     (GvFLAGS(*gvp) & GVf_IMPORTED_CV)
                 ? *gvp : nullptr;
    }
    if (!gv)
        return;
    // The undef constant holds the place of the command text, which is not ready yet.
    // S_sublex_start finds it as the first argument and puts the string there.
    OP* const args = Vesk_append_elem(OP_LIST, Vesk_newSVOP(OP_CONST, 0, &VK_sv_undef),
                                      Vesk_newCVREF(0, Vesk_newGVOP(OP_GV, 0, gv)));
    p->quote_op = Vesk_newUNOP(OP_ENTERSUB, OPf_STACKED, args);
}

/* ---- Interpolation sub-lexer ------------------------------------------- */

static I32 S_sublex_start() {
    // Decides what a quoted construct becomes, from the op number in the value. A finished op and
    // a constant are returned directly as a term. Everything else needs interpolation: the
    // construct is noted and the mode is set so that the next call of Vesk_yylex enters the nested
    // level.
    parser_state* const p = VK_P;
    const I32 t = p->lookahead_value.ival;
    if (t == OP_NULL) {
        p->lookahead_value.opval = p->quote_op;
        p->quote_op = nullptr;
        return TK_READY_TERM;
    }
    if (t == OP_BACKTICK && p->quote_op) {
        /* the command text goes to the overriding readpipe's argument */
        OP* const list = cUNOPx(p->quote_op)->first;
        OP* const arg = list ? cLISTOPx(list)->first->sibling : nullptr;
        if (arg && arg->type == OP_CONST)
            cSVOPx(arg)->sv = S_tokeq(p->quote_text);
        else
            SvREFCNT_dec(p->quote_text);
        p->lookahead_value.opval = p->quote_op;
        p->quote_op = nullptr;
        p->quote_text = nullptr;
        return TK_READY_TERM;
    }
    if (t == OP_CONST || t == OP_READLINE) {
        SV* sv = S_tokeq(p->quote_text);
        // The scanners keep the delimiter in the string's integer slot. A constant must not carry
        // that number into the program, so its characters are copied to a fresh value.
        if (SvTYPE(sv) == SVt_PVIV) {
            STRLEN len;
            const char* const pv = SvPV(sv, len);
            SV* const nsv = Vesk_newSVpvn(pv, len);
            if (SvUTF8(sv))
                SvUTF8_on(nsv);
            SvREFCNT_dec(sv);
            sv = nsv;
        }
        p->lookahead_value.opval = Vesk_newSVOP(t, 0, sv);
        p->quote_text = nullptr;
        if (t == OP_READLINE)
            p->expectation = EXPECT_TERM_OR_DOR;
        return TK_READY_TERM;
    }
    // The level is not entered here, because the parser must first get the token returned now. The
    // mode is kept aside, as S_sublex_push has to restore it on leaving the level.
    p->sublex_outer_mode = p->lex_mode;
    p->sublex_kind = (U16)t;
    p->sublex_op = p->quote_op;
    p->lex_mode = LM_INTERP_PUSH;
    p->expectation = EXPECT_TERM;
    if (p->quote_op) {
        p->lookahead_value.opval = p->quote_op;
        p->quote_op = nullptr;
        return TK_PATTERN_OP;
    }
    return TK_LIST_PAREN;
}

/* Restores the enclosing level's owned stacks when a level ends. */
static void S_restore_level_stacks(void* saved) {
    // Registered on the save stack by S_sublex_push, so it also runs when an error unwinds the
    // level. The inner stacks are freed and the outer ones put back; simply restoring pointers
    // would lose the inner blocks.
    char** const old = (char**)saved;
    parser_state* const p = VK_P;
    Vesk_safesysfree(p->bracket_stack);
    Vesk_safesysfree(p->casemod_stack);
    p->bracket_stack = old[0];
    p->casemod_stack = old[1];
    Vesk_safesysfree(old);
}

// Makes a string the text of the current level. Its reference passes to the save stack and is
// given up when the level's scope is popped, so the caller must not release it.
static void S_set_level_text(SV* text) {
    parser_state* const p = VK_P;
    p->src_text = text;
    char* const b = SvPVX(text);
    p->bufptr = p->token_start = p->prev_token_start = p->line_start = b;
    p->src_end = b + SvCUR(text);
    p->last_listop_pos = p->last_unary_pos = nullptr;
    Vesk_save_freesv(text);
    p->level_floor = VK_savestack_ix;
}

static I32 S_sublex_push() {
    parser_state* const p = VK_P;
    Vesk_push_scope();
    // Put back before it is saved below, so that leaving the level restores the enclosing mode and
    // not LM_INTERP_PUSH, which would enter the level again.
    p->lex_mode = p->sublex_outer_mode;
    Vesk_save_bool(&p->joining);
    Vesk_save_I32(&p->bracket_depth);
    Vesk_save_I32(&p->casemod_depth);
    Vesk_save_I32(&p->interp_count);
    Vesk_save_I8((I8*)&p->lex_mode);
    Vesk_save_pptr((char**)&p->pattern_op);
    Vesk_save_I16((I16*)&p->quote_kind);
    // The line number of the enclosing text is saved too: inside the level lines are counted from
    // the start of the string, and popping the scope returns to the count after it.
    Vesk_save_I32((I32*)&VK_curcop->line);
    Vesk_save_pptr(&p->bufptr);
    Vesk_save_pptr(&p->src_end);
    Vesk_save_pptr(&p->token_start);
    Vesk_save_pptr(&p->prev_token_start);
    Vesk_save_pptr(&p->last_listop_pos);
    Vesk_save_pptr(&p->last_unary_pos);
    Vesk_save_pptr(&p->line_start);
    Vesk_save_pptr((char**)&p->src_text);
    Vesk_save_I32(&p->level_floor);
    char** const old = (char**)Vesk_safesysmalloc(2 * sizeof(char*));
    old[0] = p->bracket_stack;
    old[1] = p->casemod_stack;
    Vesk_save_destructor_x(S_restore_level_stacks, old);
    p->lookahead_value.ival = 0;

    // quote_text is cleared at once, because a string inside an interpolated expression uses the
    // same field and S_string_scanned would otherwise take that string for a replacement.
    SV* const text = p->quote_text;
    p->quote_text = nullptr;
    S_set_level_text(text);
    p->joining = false;
    p->bracket_depth = 0;
    p->bracket_stack = (char*)Vesk_safesysmalloc(BRACKET_STACK_START);
    p->casemod_stack = (char*)Vesk_safesysmalloc(CASEMOD_STACK_START);
    p->casemod_stack[0] = '\0';
    p->casemod_depth = 0;
    p->interp_count = 0;
    p->lex_mode = LM_INTERP_CONCAT;
    CopLINE_set(VK_curcop, (U32)p->string_start_line);
    p->quote_kind = p->sublex_kind;
    // Set only for the constructs whose text is a regular expression. S_scan_const, S_intuit_more
    // and the joining of pieces behave differently when it is not null. It refers to the op
    // already given to the parser.
    p->pattern_op = (p->quote_kind == OP_MATCH || p->quote_kind == OP_QR || p->quote_kind == OP_SUBST)
                        ? p->sublex_op : nullptr;
    return '(';
}

static I32 S_sublex_done() {
    parser_state* const p = VK_P;
    // A construct that produced no piece, such as qq{}, must still give the parser a term, so an
    // empty constant is returned first. The counter is raised, so the next call passes this test
    // and closes the level.
    if (p->interp_count++ == 0) {
        SV* const sv = Vesk_newSVpvn("", 0);
        if (SvUTF8(p->src_text))
            SvUTF8_on(sv);
        p->lookahead_value.opval = Vesk_newSVOP(OP_CONST, 0, sv);
        p->expectation = EXPECT_OPERATOR;
        return TK_READY_TERM;
    }
    // Case modifiers left open at the end of the string are closed first. The mode set here
    // returns one ')' for each of them and then comes back to this function.
    if (p->casemod_depth) {
        p->lex_mode = LM_INTERP_CASEMOD;
        return Vesk_yylex();
    }
    // The first half is finished and the replacement follows within the same level: the scope
    // stays open, only the text and counters change. The ',' separates the two parts for the
    // grammar.
    if (p->repl_text && (p->quote_kind == OP_SUBST || p->quote_kind == OP_TRANS)) {
        SV* const repl = p->repl_text;
        S_set_level_text(repl);
        p->pattern_op = nullptr;
        p->joining = false;
        p->bracket_depth = 0;
        p->casemod_depth = 0;
        p->casemod_stack[0] = '\0';
        p->interp_count = 0;
        // Code is lexed as an expression straight away, and the count of 1 avoids the empty
        // constant above. repl_text stays set as a marker; the tokenizer clears it when it reaches
        // the end of this text.
        if (SvFLAGS(repl) & REPL_IS_CODE) {
            p->lex_mode = LM_INTERP_CODE;
            p->interp_count = 1;
        } else {
            p->lex_mode = LM_INTERP_CONCAT;
            p->repl_text = nullptr;
        }
        p->lookahead_value.ival = 0;
        return ',';
    }
    const bool code_repl = p->quote_kind == OP_SUBST && (SvFLAGS(p->src_text) & REPL_IS_CODE);
    // Popping the scope restores the saved positions, mode, line number and stacks. src_end is
    // then measured again, because a here-document in the replacement may have cut lines out of
    // the enclosing text.
    Vesk_pop_scope();
    p->src_end = SvPVX(p->src_text) + SvCUR(p->src_text);
    if (code_repl && p->src_text == p->sublex_outer_text) {
        /* Lines a here-document in the replacement took from this text. */
        CopLINE_set(VK_curcop, CopLINE(VK_curcop) + p->sublex_outer_lines);
        p->sublex_outer_lines = 0;
        p->sublex_outer_text = nullptr;
    }
    p->expectation = EXPECT_OPERATOR;
    p->sublex_kind = 0;
    p->lookahead_value.ival = 0;
    return ')';
}

/* A letter of Latin-1 above ASCII: the feminine and masculine ordinals, the
 * micro sign, and the accented letters (the multiplication and division
 * signs excepted). */
static inline bool S_is_latin1_letter(U8 c) {
    return c == 0xAA || c == 0xB5 || c == 0xBA || (c >= 0xC0 && c != 0xD7 && c != 0xF7);
}

/* The no-break space may stand inside a character name. */
static constexpr U8 NO_BREAK_SPACE = 0xA0;

/* Warns (deprecation category) at the first character of the \N{...} name
 * [s, e) that names of characters should not use: the first must be a
 * letter, the rest letters, digits, '_', space, '-', '(', ')', ':' or a
 * no-break space. In a UTF-8 source a two-byte Latin-1 character is judged by
 * its decoded value, an overlong lead byte (0xC0, 0xC1) always fails and any
 * other non-ASCII character passes. The scan never goes past e, even for a
 * character whose bytes are cut off by the '}'. */
static void S_check_charname(const char* s, const char* e) {
    if (!Vesk_ckwarn_d(WARN_DEPRECATED))
        return;
    const bool utf8 = S_utf8_mode();
    for (const char* q = s; q < e;) {
        const U8 b = (U8)*q;
        const bool first = q == s;
        STRLEN len = 1;
        bool ok;
        if (b < 0x80) {
            ok = S_isalpha((char)b) ||
                 (!first && (S_isdigit((char)b) || b == '_' || b == ' ' || b == '-' || b == '(' || b == ')' ||
                             b == ':'));
        } else if (!utf8) {
            ok = S_is_latin1_letter(b) || (!first && b == NO_BREAK_SPACE);
        } else if (b == 0xC2 || b == 0xC3) {
            ok = q + 1 < e && ((U8)q[1] & 0xC0) == 0x80;
            if (ok) {
                // Judged by its character and not by its bytes: 0xC3 0xA9 gives (3 << 6) | 0x29 =
                // 0xE9, an accented letter that is accepted.
                const U8 v = (U8)(((b & 0x1F) << 6) | ((U8)q[1] & 0x3F));
                ok = S_is_latin1_letter(v) || (!first && v == NO_BREAK_SPACE);
                len = 2;
            }
        } else if (b == 0xC0 || b == 0xC1) {
            ok = false;
        } else {
            ok = true;
            len = UTF8SKIP(q);
        }
        if (!ok) {
            Vesk_warner(WARN_DEPRECATED, "Deprecated character(s) in \\N{...} starting at '%.*s'", (int)(e - q), q);
            return;
        }
        q += len < (STRLEN)(e - q) ? len : (STRLEN)(e - q);
    }
}

/* Grows the piece being built so that `need` more bytes fit after d. */
static char* S_piece_room(SV* sv, char* d, STRLEN need) {
    // d is the write position and SvCUR is not kept up to date while a piece is built, so the used
    // length is taken from d. The string may move, and callers must go on with the returned
    // position. The comparison leaves a byte for the final NUL.
    const STRLEN off = (STRLEN)(d - SvPVX(sv));
    if (off + need >= SvLEN(sv))
        Vesk_sv_grow(sv, off + need + 1);
    return SvPVX(sv) + off;
}

/* Converts the bytes stored so far to UTF-8, keeping room for `extra`. */
static char* S_piece_upgrade(SV* sv, char* d, STRLEN extra) {
    // The string must look complete for the conversion, so length, NUL and string flag are set
    // from d first. The result is the new end, which lies further on if bytes above 0x7F were
    // widened.
    SvCUR_set(sv, (STRLEN)(d - SvPVX(sv)));
    *d = '\0';
    SvPOK_on(sv);
    Vesk_sv_utf8_upgrade_flags_grow(sv, SV_OPT_GMAGIC | SV_OPT_FORCE_UTF8, extra);
    return SvPVX(sv) + SvCUR(sv);
}

// Stores the character of a numeric escape. Up to 0xFF it stays a single byte as long as nothing
// has called for UTF-8; the first larger one converts the whole piece. "\x{e9}" is the byte E9,
// and after a following "\x{100}" the piece is C3 A9 C4 80.
static char* S_store_uv(SV* sv, char* d, UV uv, bool& has_utf8, STRLEN rest) {
    if (uv < 0x80 && !has_utf8) {
        d = S_piece_room(sv, d, 1);
        *d++ = (char)uv;
        return d;
    }
    if (!has_utf8 && uv > 0xFF) {
        d = S_piece_upgrade(sv, d, UNISKIP(uv) + rest + 1);
        has_utf8 = true;
    }
    if (has_utf8) {
        d = S_piece_room(sv, d, UTF8_MAXBYTES + 1);
        d = (char*)Vesk_uvuni_to_utf8_flags((U8*)d, uv, 0);
    } else {
        d = S_piece_room(sv, d, 1);
        *d++ = (char)uv;
    }
    return d;
}

// Collects constant text up to the next variable or case escape and returns where it stopped. If
// something was consumed, the constant op is left in the value; if not, the returned position
// equals bufptr and the tokenizer switches mode without a token. Escapes are resolved here for
// strings, and mostly left in place for patterns.
static char* S_scan_const(char* start) {
    parser_state* const p = VK_P;
    char* const send = p->src_end;
    SV* const sv = Vesk_newSV((STRLEN)(send - start) + 1);
    char* s = start;
    char* d = SvPVX(sv);
    const bool in_trans = p->quote_kind == OP_TRANS;
    /* In a transliteration whose op is known, each list is UTF-8 when the
     * op says so: the bit of the search list while the replacement is
     * still waiting, the bit of the replacement after. */
    OP* const trans_op = in_trans ? p->sublex_op : nullptr;
    const U8 trans_bit = p->repl_text ? OPpTRANS_FROM_UTF : OPpTRANS_TO_UTF;
    const bool this_utf8 = trans_op ? (trans_op->private_ & trans_bit) != 0 : S_utf8_mode();
    bool has_utf8 = trans_op && (trans_op->private_ & (OPpTRANS_FROM_UTF | OPpTRANS_TO_UTF));
    bool dorange = false, didrange = false;
    const PMOP* const pm = (const PMOP*)p->pattern_op;
    // The loop goes one more round at the end of the text when a range is open, because a range is
    // completed after its last character has been stored.
    while (s < send || dorange) {
        if (in_trans) {
            if (dorange) {
                /* A range whose ends stored nothing (an escape that was a
                 * syntax error) has no bytes to read back: it is dropped. */
                if (has_utf8) {
                    /* The marker goes in front of the range's last character. */
                    d = S_piece_room(sv, d, 1);
                    char* const base = SvPVX(sv);
                    char* last = d > base ? (char*)Vesk_utf8_hop((const U8*)d, -1) : d;
                    if (last < base)
                        last = base;
                    memmove(last + 1, last, (size_t)(d - last));
                    *last = (char)0xFF;
                    d++;
                } else if (d - SvPVX(sv) >= 2) {
                    // The two ends are the last bytes stored; they are taken back and replaced by
                    // the whole run. For "a-e" the bytes 'a' and 'e' become "abcde". 256 bytes of
                    // room are enough for the longest possible run.
                    d = S_piece_room(sv, d, 256);
                    const U8 min = (U8)d[-2], max = (U8)d[-1];
                    if (min > max)
                        Vesk_croak("Invalid range \"%c-%c\" in transliteration operator",
                                   (char)min, (char)max);
                    d -= 2;
                    for (unsigned i = min; i <= max; i++)
                        *d++ = (char)i;
                }
                dorange = false;
                didrange = true;
                continue;
            }
            // A '-' at the very beginning or end of the list stands for itself. One that directly
            // follows a finished range, as in "a-c-e", has no clear meaning and is refused.
            if (*s == '-' && s != start && s + 1 < send) {
                if (didrange)
                    Vesk_croak("Ambiguous range in transliteration operator");
                // A UTF-8 list is not expanded here, as a range could be very long. The byte 0xFF
                // stands in the constant for the dash between the two ends.
                if (has_utf8) {
                    d = S_piece_room(sv, d, 1);
                    *d++ = (char)0xFF;
                    s++;
                    continue;
                }
                dorange = true;
                s++;
                /* the range's last character is read below */
            } else {
                didrange = false;
            }
        } else if (pm && s + 1 < send && s[0] == '(' && s[1] == '?') {
            // A comment inside a pattern is copied as it stands, so a '$' or '@' in it does not
            // start a variable.
            if (s + 2 < send && s[2] == '#') {
                while (s + 1 < send && *s != ')') {
                    d = S_piece_room(sv, d, 1);
                    *d++ = *s++;
                }
            } else if (s + 2 < send && (s[2] == '{' || (s[2] == '?' && s + 3 < send && s[3] == '{'))) {
                // Code in a pattern is copied unread for the regular-expression compiler. Its end
                // is found by counting braces from behind the first one, with escaped characters
                // stepped over. If the closing ')' follows, it is left to be copied as normal
                // pattern text.
                char* r = s + (s[2] == '{' ? 3 : 4);
                int count = 1;
                while (count && r < send && *r) {
                    if (*r == '\\' && r[1]) r++;
                    else if (*r == '{') count++;
                    else if (*r == '}') count--;
                    r++;
                }
                char* const stop = (r < send && *r == ')') ? r : r - 1;
                while (s < stop) {
                    d = S_piece_room(sv, d, 1);
                    *d++ = *s++;
                }
            }
        } else if (pm && *s == '#' && (pm->pmflags & PMf_EXTENDED)) {
            // With the x modifier a '#' begins a comment to the end of the line, and it is copied
            // without looking for variables.
            while (s + 1 < send && *s != '\n') {
                d = S_piece_room(sv, d, 1);
                *d++ = *s++;
            }
        } else if (*s == '@' && s + 1 < send) {
            // An '@' starts an array only if something that can be its name follows; in "a@ b" it
            // is text. The arrays named + and - are not interpolated in a pattern.
            const char n = s[1];
            if (S_isword(n) || (((U8)n >= 0xC0 && (U8)n <= 0xFD) && this_utf8 &&
                                Vesk_is_utf8_alnum((const U8*)s + 1)) ||
                strchr(":'{$", n) || (!pm && (n == '+' || n == '-')))
                break;
        } else if (*s == '$') {
            // In a pattern a '$' at the end, or before ')', '|' or white space, is the end-of-line
            // anchor and stays in the text.
            if (!pm)
                break;
            if (s + 1 < send && !strchr("()| \r\n\t", s[1])) {
                if (s[1] == '\\')
                    Vesk_ck_warner(WARN_AMBIGUOUS, "Possible unintended interpolation of $\\ in regex");
                break;
            }
        }
        if (s >= send)
            break;
        if (*s == '\\' && s + 1 < send) {
            s++;
            const char c = *s;
            // "\1" in the replacement of a substitution is taken to mean "$1". The backslash is
            // overwritten in the buffer and the scan stops in front of it, so the variable is
            // lexed next.
            if (p->quote_kind == OP_SUBST && !pm && c >= '1' && c <= '9' && !S_isdigit(s[1])) {
                Vesk_ck_warner(WARN_SYNTAX, "\\%c better written as $%c", c, c);
                s[-1] = '$';
                s--;
                break;
            }
            // The scan stops at the backslash of a case modifier, and the tokenizer recognises the
            // mode to use from that character.
            if (!in_trans && c && strchr("lLuUEQ", c)) {
                s--;
                break;
            }
            // Escapes in a pattern keep their backslash: the regular-expression compiler
            // interprets them. Copying the pair together also keeps an escaped '$' or '@' from
            // being taken for a variable.
            if (pm && !(c == 'N' && s[1] == '{')) {
                d = S_piece_room(sv, d, 2);
                *d++ = '\\';
                /* the escaped character is copied below */
            } else {
                UV uv;
                bool number = false;
                switch (c) {
                case 't': uv = 9; s++; break;
                case 'n': uv = 10; s++; break;
                case 'r': uv = 13; s++; break;
                case 'f': uv = 12; s++; break;
                case 'b': uv = 8; s++; break;
                case 'a': uv = 7; s++; break;
                case 'e': uv = 27; s++; break;
                case '0': case '1': case '2': case '3':
                case '4': case '5': case '6': case '7': {
                    I32 flags = 0;
                    STRLEN len = 3;
                    // Up to three octal digits are read; the call sets len to the number really
                    // used, so "\08" takes the 0 and leaves the 8 as text.
                    uv = Vesk_grok_oct(s, &len, &flags, nullptr);
                    s += len;
                    number = true;
                    break;
                }
                case 'x': {
                    s++;
                    if (*s == '{') {
                        char* const e = (char*)memchr(s, '}', (size_t)(send - s));
                        if (!e) {
                            S_yyerror("Missing right brace on \\x{}");
                            s++;
                            continue;
                        }
                        I32 flags = SCAN_UNDERSCORES | SCAN_NO_PREFIX;
                        STRLEN len = (STRLEN)(e - s - 1);
                        // len covers just the digits between the braces, and the scan resumes
                        // after the '}' whatever the conversion made of them.
                        uv = Vesk_grok_hex(s + 1, &len, &flags, nullptr);
                        s = e + 1;
                    } else {
                        I32 flags = SCAN_NO_PREFIX;
                        STRLEN len = 2;
                        if (send - s < 2)
                            len = (STRLEN)(send - s);
                        uv = Vesk_grok_hex(s, &len, &flags, nullptr);
                        s += len;
                    }
                    number = true;
                    break;
                }
                case 'c':
                    s++;
                    if (s < send) {
                        // The letter's case does not matter, and the control character is found by
                        // flipping one bit: "\cA" is 0x41 ^ 0x40 = 1 and "\c?" is 0x3F ^ 0x40 =
                        // 0x7F.
                        char ch = *s++;
                        if (ch >= 'a' && ch <= 'z')
                            ch = (char)(ch - 32);
                        uv = (U8)(ch ^ 64);
                    } else {
                        S_yyerror("Missing control char name in \\c");
                        continue;
                    }
                    break;
                case 'N': {
                    s++;
                    if (*s != '{') {
                        S_yyerror("Missing braces on \\N{}");
                        continue;
                    }
                    s++;
                    char* const e = (char*)memchr(s, '}', (size_t)(send - s));
                    if (!e) {
                        S_yyerror(pm ? "Missing right brace on \\N{} or unescaped left brace after \\N."
                                        : "Missing right brace on \\N{}");
                        continue;
                    }
                    if (e - s >= 2 && s[0] == 'U' && s[1] == '+') {
                        I32 flags = SCAN_UNDERSCORES | SCAN_NO_PREFIX;
                        STRLEN len = (STRLEN)(e - s - 2);
                        const STRLEN want = len;
                        uv = Vesk_grok_hex(s + 2, &len, &flags, nullptr);
                        // The whole text between "U+" and '}' must be hexadecimal and not empty.
                        // The conversion reports how much it used, and a shorter length means that
                        // a wrong character stopped it.
                        if (len != want || !want) {
                            S_yyerror("Invalid hexadecimal number in \\N{U+...}");
                            s = e + 1;
                            continue;
                        }
                        if (pm) {
                            // In a pattern the escape is passed on as written. s stands after the
                            // brace, so s - 3 is the backslash and the count includes the '}'.
                            const STRLEN n = (STRLEN)(e + 1 - (s - 3));
                            d = S_piece_room(sv, d, n);
                            memcpy(d, s - 3, n);
                            d += n;
                        } else {
                            // Outside a pattern the character is stored as UTF-8 even if it is
                            // small, because naming a character by its code point asks for
                            // character semantics.
                            if (!has_utf8) {
                                d = S_piece_upgrade(sv, d, UNISKIP(uv) + (STRLEN)(send - e) + 1);
                                has_utf8 = true;
                            }
                            d = S_piece_room(sv, d, UTF8_MAXBYTES + 1);
                            d = (char*)Vesk_uvuni_to_utf8_flags((U8*)d, uv, 0);
                        }
                        s = e + 1;
                        continue;
                    }
                    /* Named characters come from the charnames handler. */
                    {
                        char* const esc = s - 3;  /* the backslash */
                        SV* res = S_new_constant(nullptr, 0, "charnames", Vesk_newSVpvn(s, (STRLEN)(e - s)),
                                                 nullptr, esc, (STRLEN)(e + 1 - esc));
                        if (SvOK(res)) {
                            Vesk_sv_utf8_upgrade_flags_grow(res, SV_OPT_GMAGIC, 0);
                            STRLEN rl;
                            const char* const rp = SvPV(res, rl);
                            if (!Vesk_is_utf8_string((const U8*)rp, rl)) {
                                S_yyerror("Malformed UTF-8 returned by \\N");
                            } else if (pm) {
                                // The regular-expression compiler gets the characters of a named
                                // sequence as code points, not as raw text. They are joined by
                                // dots in one escape, so a result of 0x41 and 0x301 becomes
                                // "\N{U+41.301}". An empty result gives "\N{}". The room is
                                // reckoned generously from the byte length.
                                d = S_piece_room(sv, d, rl * 12 + 8);
                                if (!rl) {
                                    memcpy(d, "\\N{}", 4);
                                    d += 4;
                                } else {
                                    const char* q = rp;
                                    bool first = true;
                                    while (q < rp + rl) {
                                        STRLEN cl = 1;
                                        UV c = Vesk_utf8n_to_uvuni((const U8*)q, (STRLEN)(rp + rl - q), &cl, 0x69);
                                        // A decoded 0 from a byte that is not 0 means that the
                                        // decoding failed; the replacement character stands for
                                        // it.
                                        if (!c && *q)
                                            c = 0xFFFD;
                                        d += snprintf(d, 24, first ? "\\N{U+%lX" : ".%lX", (unsigned long)c);
                                        first = false;
                                        q += cl ? cl : 1;
                                    }
                                    *d++ = '}';
                                }
                            } else {
                                if (!has_utf8) {
                                    d = S_piece_upgrade(sv, d, rl + (STRLEN)(send - e) + 1);
                                    has_utf8 = true;
                                }
                                d = S_piece_room(sv, d, rl + 1);
                                memcpy(d, rp, rl);
                                d += rl;
                            }
                        }
                        SvREFCNT_dec(res);
                        S_check_charname(s, e);
                    }
                    s = e + 1;
                    continue;
                }
                case '-':
                    if (in_trans) {
                        uv = '-';
                        s++;
                        break;
                    }
                    [[fallthrough]];
                default:
                    if (S_isalpha(c) || S_isdigit(c))
                        Vesk_ck_warner(WARN_MISC, "Unrecognized escape \\%c passed through", c);
                    // An unknown escape loses its backslash: s is already at the character, which
                    // is copied below like ordinary text.
                    goto copy_char;
                }
                if (number) {
                    d = S_store_uv(sv, d, uv, has_utf8, (STRLEN)(send - s));
                    if (has_utf8 && uv >= 0x80 && trans_op)
                        trans_op->private_ |= trans_bit;
                }
                else {
                    d = S_piece_room(sv, d, 1);
                    *d++ = (char)uv;
                }
                continue;
            }
        }
    copy_char:
        if ((U8)*s >= 0x80 && (this_utf8 || has_utf8)) {
            // Three situations meet here. A UTF-8 source is decoded and encoded again, so
            // malformed text is noticed. A byte source whose piece has become UTF-8 has its high
            // bytes widened. In the first case the piece itself may still have to be converted.
            STRLEN len = 1;
            const UV uv = this_utf8 ? Vesk_utf8n_to_uvuni((const U8*)s, (STRLEN)(send - s), &len, 0)
                                    : (U8)*s;
            if (!has_utf8) {
                d = S_piece_upgrade(sv, d, UNISKIP(uv) + (STRLEN)(send - s) + 1);
                has_utf8 = true;
            }
            d = S_piece_room(sv, d, UTF8_MAXBYTES + 1);
            d = (char*)Vesk_uvuni_to_utf8_flags((U8*)d, uv, 0);
            s += len ? len : 1;
        } else {
            d = S_piece_room(sv, d, 1);
            *d++ = *s++;
        }
    }
    *d = '\0';
    SvCUR_set(sv, (STRLEN)(d - SvPVX(sv)));
    if (SvCUR(sv) >= SvLEN(sv))
        Vesk_croak("panic: constant overflowed allocated space");
    SvPOK_on(sv);
    if (VK_encoding && !has_utf8) {
        Vesk_sv_recode_to_utf8(sv, VK_encoding);
        has_utf8 = SvUTF8(sv);
    }
    if (has_utf8) {
        SvUTF8_on(sv);
        if (trans_op)
            trans_op->private_ |= trans_bit;
    }
    // Progress is measured from bufptr. Without any, the piece is released and the value left
    // alone; the caller compares the returned position in the same way.
    if (s > p->bufptr) {
        SV* value = sv;
        // A handler for string or pattern constants gets the source text as written and the
        // processed value, with a word that tells the kind: "tr", "s" for a replacement, "qq"
        // otherwise. S_new_constant takes over the value and returns the one to use.
        if (VK_hints & (pm ? HINT_NEW_RE : HINT_NEW_STRING)) {
            const char* const kind = in_trans ? "tr"
                                     : (p->quote_kind == OP_SUBST && !pm) ? "s" : "qq";
            value = S_new_constant(start, (STRLEN)(s - start), pm ? "qr" : "q", sv, nullptr, kind,
                                   strlen(kind));
        }
        p->lookahead_value.opval = Vesk_newSVOP(OP_CONST, 0, value);
    } else {
        SvREFCNT_dec(sv);
    }
    return s;
}

/* Whether a '[' or '{' after an interpolated name belongs to it. */
static bool S_intuit_more(char* s) {
    // In a string "$x[" and "$x{" are ambiguous. Within a subscript already open the answer is
    // yes, since that is code. Outside a pattern a bracket always belongs to the name. In a
    // pattern it could also be a character class or a quantifier, and the rest of the function
    // weighs that.
    parser_state* const p = VK_P;
    if (p->bracket_depth)
        return true;
    if (s[0] == '-' && s[1] == '>' && (s[2] == '[' || s[2] == '{'))
        return true;
    if (*s != '{' && *s != '[')
        return false;
    if (!p->pattern_op)
        return true;
    if (*s == '{') {
        // Digits, optionally with a comma and more digits, up to '}' are a quantifier: "$x{2,5}"
        // repeats the variable, while "$x{2a}" or "$x{key}" is a hash element.
        s++;
        if (!S_isdigit(*s))
            return true;
        while (S_isdigit(*s)) s++;
        if (*s == ',') s++;
        while (S_isdigit(*s)) s++;
        return *s != '}';
    }
    s++;
    // An empty class and a negated one cannot be subscripts.
    if (*s == ']' || *s == '^')
        return false;
    char* const send = (char*)memchr(s, ']', (size_t)(p->src_end - s));
    if (!send)
        return true;
    // From here evidence is summed: positive speaks for a character class, negative for a
    // subscript. "[5]" gets -100 and "[12]" gets -10 for looking like an index.
    int weight = 2;
    if (*s == '$')
        weight -= 3;
    else if (S_isdigit(*s)) {
        if (s[1] != ']') {
            if (S_isdigit(s[1]) && s[2] == ']')
                weight -= 10;
        } else
            weight -= 100;
    }
    // 255 stands for "no character before", and `seen` counts the characters met, because a class
    // seldom repeats one.
    unsigned char un_char = 255, last_un_char;
    char seen[256] = {0};
    for (; s < send; s++) {
        last_un_char = un_char;
        un_char = (unsigned char)*s;
        switch (*s) {
        case '@': case '&': case '$':
            weight -= seen[un_char] * 10;
            if (S_isword(s[1])) {
                char tmpbuf[1024];
                // A variable in the brackets points to a subscript, strongly if a variable of that
                // name already exists. The scan uses its own buffer, so tokenbuf keeps the name
                // this question is about.
                S_scan_ident(s, tmpbuf, sizeof tmpbuf, false);
                const STRLEN len = strlen(tmpbuf);
                if (len > 1 && Vesk_gv_fetchpvn_flags(tmpbuf, len, 0, SVt_PV))
                    weight -= 100;
                else
                    weight -= 10;
            } else if (*s == '$' && s[1] && strchr("[#!%*<>()-=", s[1])) {
                if (s[2] && strchr("])} =", s[2]))
                    weight -= 10;
                else
                    weight -= 1;
            }
            break;
        case '\\':
            // An escape is recorded under a value of its own, so it does not count as a repetition
            // of a real character.
            un_char = 254;
            if (s[1]) {
                if (strchr("wds]", s[1]))
                    weight += 100;
                else if (seen[(U8)'\''] || seen[(U8)'"'])
                    weight += 1;
                else if (strchr("rnftbxcav", s[1]))
                    weight += 40;
                else if (S_isdigit(s[1])) {
                    weight += 40;
                    while (s[1] && S_isdigit(s[1]))
                        s++;
                }
            } else
                weight += 100;
            break;
        case '-':
            // A dash in the middle of typical range ends, such as "a-" or "-z", speaks for a
            // class; one right at the start before a digit or '$' looks like a negative index.
            if (s[1] == '\\')
                weight += 50;
            if (strchr("aA01! ", last_un_char))
                weight += 30;
            if (strchr("zZ79~", s[1]))
                weight += 30;
            if (last_un_char == 255 && (S_isdigit(s[1]) || s[1] == '$'))
                weight -= 5;
            break;
        default:
            if (!S_isword((char)last_un_char) && !(last_un_char == '$' || last_un_char == '@' ||
                                                   last_un_char == '&') &&
                S_isalpha(*s) && s[1] && S_isalpha(s[1])) {
                // A keyword of two or more letters strongly suggests an expression. Neighbouring
                // characters in ascending order, like "ab", speak a little for a class.
                char* d = s;
                while (S_isalpha(*s))
                    s++;
                if (Vesk_keyword(d, (I32)(s - d), false))
                    weight -= 150;
            }
            if (un_char == last_un_char + 1)
                weight += 5;
            weight -= seen[un_char];
            break;
        }
        seen[un_char]++;
    }
    return weight < 0;
}

/* ---- Program preamble ------------------------------------------------- */

/* Text that loads the debugger when VESK5DB names no code. */
static const char S_debugger_require[] = "BEGIN { require 'vesk5db.vk' };";

/* Builds the text read before the main program's first line. */
static void S_build_preamble() {
    parser_state* const p = VK_P;
    // Set at once, so the text is built one time; S_shebang_line clears it again when the switches
    // of the first line call for a new preamble.
    p->preamble_done = true;
    SV* const t = p->src_text;
    Vesk_sv_setpvn(t, "", 0);
    if (VK_veskdb) {
        /* Under taint checks the environment is outside input: its code
         * is not run, the standard debugger is loaded instead. */
        const char* const env = VK_tainting ? nullptr : getenv("VESK5DB");
        if (env) {
            Vesk_sv_catpv(t, env);
            Vesk_sv_catpvn_flags(t, ";", 1, 0);
        } else {
            errno = 0;
            Vesk_sv_catpvn_flags(t, S_debugger_require, sizeof S_debugger_require - 1, 0);
        }
    }
    if (VK_preambleav) {
        for (SSize_t i = 0; i <= AvFILLp(VK_preambleav); i++) {
            SV* const e = AvARRAY(VK_preambleav)[i];
            if (e) {
                STRLEN l;
                const char* const pv = SvPV(e, l);
                Vesk_sv_catpvn_flags(t, pv, l, 0);
            }
            Vesk_sv_catpvn_flags(t, ";", 1, 0);
        }
        SvREFCNT_dec((SV*)VK_preambleav);
        VK_preambleav = nullptr;
    }
    if (VK_minus_E)
        Vesk_sv_catpv(t, "use feature ':5.12';");
    if (VK_minus_n || VK_minus_p) {
        // The brace opened here has no partner in this text; Vesk_lex_next_chunk supplies it at
        // the end of the program.
        Vesk_sv_catpv(t, "LINE: while (<>) {");
        if (VK_minus_l)
            Vesk_sv_catpv(t, "chomp;");
        if (VK_minus_a) {
            if (!VK_minus_F) {
                Vesk_sv_catpv(t, "our @F=split(' ');");
            } else {
                const char* const f = VK_splitstr ? VK_splitstr : "";
                // A split pattern that already has delimiters, such as /:/ or ',', is put into the
                // call as it is. The test wants the same character again later in the string.
                if ((*f == '/' || *f == '\'' || *f == '"') && strchr(f + 1, *f)) {
                    Vesk_sv_catpv(t, "our @F=split(");
                    Vesk_sv_catpv(t, f);
                    Vesk_sv_catpv(t, ");");
                } else {
                    /* a q string delimited by NUL bytes */
                    Vesk_sv_catpvn_flags(t, "our @F=split(q\0", 15, 0);
                    // The q string turns a doubled backslash into one, so the backslashes are
                    // doubled here to come out unchanged. The pieces are added with explicit
                    // lengths, because the NUL delimiters would end a C string.
                    for (const char* c = f; *c; c++) {
                        if (*c == '\\')
                            Vesk_sv_catpvn_flags(t, "\\", 1, 0);
                        Vesk_sv_catpvn_flags(t, c, 1, 0);
                    }
                    Vesk_sv_catpvn_flags(t, "\0);", 3, 0);
                }
            }
        }
    }
    // The newline ends the preamble as a line of its own: when the tokenizer reaches it, the first
    // line of the real program is read.
    Vesk_sv_catpvn_flags(t, "\n", 1, 0);
    char* const b = SvPVX(t);
    p->bufptr = p->line_start = p->token_start = p->prev_token_start = b;
    p->src_end = b + SvCUR(t);
    p->last_unary_pos = p->last_listop_pos = nullptr;
    if ((VK_veskdb & (VESKDB_LINE | VESKDB_SAVESRC)) && VK_curstash != VK_debstash)
        S_update_debugger_info(t, nullptr, 0);
}

/* ---- Prototypes ------------------------------------------------------- */

/* Warning category of malformed prototypes. */
static constexpr U32 WARN_ILLEGALPROTO = 47;

/* Warns about a prototype with characters no prototype uses, or with
 * something after a greedy '@' or '%'. */
static void S_check_prototype(const char* proto, const char* subname) {
    if (!Vesk_ckwarn(WARN_ILLEGALPROTO))
        return;
    bool bad = false, after_slash = false, in_brackets = false, seen_underscore = false,
         must_be_last = false;
    char greedy = 0;
    bool after_greedy = false;
    for (const char* q = proto; *q; q++) {
        // A '@' or '%' takes the rest of the arguments, so whatever follows one is pointless. In
        // "$@$" the last '$' triggers this; in "\@$" the backslash makes the '@' a single
        // argument, and inside brackets it is one of several choices.
        if (must_be_last)
            after_greedy = true;
        if (!strchr("$@%*;[]&\\_", *q)) {
            bad = true;
        } else {
            // After '_' only ';' may follow; another character marks the prototype as faulty.
            if (seen_underscore && *q != ';')
                bad = true;
            if (*q == '[') {
                in_brackets = true;
            } else if (*q == ']') {
                in_brackets = false;
            } else if ((*q == '@' || *q == '%') && !after_slash && !in_brackets) {
                must_be_last = true;
                greedy = *q;
            } else if (*q == '_') {
                seen_underscore = true;
            }
        }
        after_slash = *q == '\\';
    }
    if (after_greedy)
        Vesk_warner(WARN_ILLEGALPROTO, "Prototype after '%c' for %s : %s", greedy, subname, proto);
    if (bad)
        Vesk_warner(WARN_ILLEGALPROTO, "Illegal character %sin prototype for %s : %s",
                    seen_underscore ? "after '_' " : "", subname, proto);
}

/* ---- Attribute lists -------------------------------------------------- */

static const char* const S_modifier_words[] = {"and", "for", "foreach", "if", "or",
                                               "unless", "until", "while"};

/* Reads the attribute list after a ':' at s: words, each with an optional
 * parenthesised argument, separated by blanks or colons. */
static I32 S_attribute_list(char* s) {
    parser_state* const p = VK_P;
    OP* attrs = nullptr;
    bool read_any = false;
    for (;;) {
        // Built-in attributes take effect at once and are not queued; the others collect in a list
        // that goes to the parser as one token. A word must follow the colon for the loop to go
        // on.
        s = S_skipspace(s);
        if (!S_is_idfirst(s))
            break;
        STRLEN len;
        char* const word = s;
        char* const after = S_scan_word(s, p->tokenbuf, TOKENBUF_SIZE, false, &len);
        if (p->tokenbuf[0] >= 'a' && p->tokenbuf[0] <= 'z') {
            bool modifier = false;
            for (const char* w : S_modifier_words)
                if (!strcmp(p->tokenbuf, w))
                    modifier = true;
            // A statement modifier ends the list, so the word is given back and lexed as the
            // keyword it is.
            if (modifier) {
                s = word;
                goto done;
            }
        }
        s = after;
        SV* const sv = Vesk_newSVpvn(p->tokenbuf, len);
        read_any = true;
        if (*s == '(') {
            // The argument is taken together with its parentheses and backslashes, since the
            // attribute's owner is to see it as written.
            char* const e = S_scan_str(s, true, true);
            if (!e) {
                p->bufptr = after;
                S_yyerror("Unterminated attribute parameter in attribute list");
                if (attrs)
                    Vesk_op_free(attrs);
                SvREFCNT_dec(sv);
                return 0;
            }
            s = e;
            STRLEN alen;
            const char* const a = SvPV(p->quote_text, alen);
            Vesk_sv_catpvn_flags(sv, a, alen, 0);
            SvREFCNT_dec(p->quote_text);
            p->quote_text = nullptr;
            attrs = Vesk_append_elem(OP_LIST, attrs, Vesk_newSVOP(OP_CONST, 0, sv));
        } else if (len == 6 && !strcmp(p->tokenbuf, "unique")) {
            SvREFCNT_dec(sv);
            if (p->decl_keyword == (U16)KEY_our)
                Vesk_ck_warner_d(WARN_DEPRECATED, "Use of :unique is deprecated");
            else
                Vesk_croak("The 'unique' attribute may only be applied to 'our' variables");
        } else if (!p->decl_keyword && len == 6 && !strcmp(p->tokenbuf, "lvalue")) {
            SvREFCNT_dec(sv);
            // Applied to the sub being compiled. Only without a declaring keyword is the list that
            // of a sub, so "lvalue" on a variable goes to the ordinary list.
            if (VK_compcv)
                CvFLAGS(VK_compcv) |= CVf_LVALUE;
        } else if (!p->decl_keyword && len == 6 && !strcmp(p->tokenbuf, "method")) {
            SvREFCNT_dec(sv);
            if (VK_compcv)
                CvFLAGS(VK_compcv) |= CVf_METHOD;
        } else if (!p->decl_keyword && len == 6 && !strcmp(p->tokenbuf, "locked")) {
            SvREFCNT_dec(sv);
            Vesk_ck_warner_d(WARN_DEPRECATED, "Use of :locked is deprecated");
        } else {
            attrs = Vesk_append_elem(OP_LIST, attrs, Vesk_newSVOP(OP_CONST, 0, sv));
        }
        const bool blank = S_isspace(*s);
        s = S_skipspace(s);
        // A single ':' introduces another attribute, while "::" would be part of a name.
        if (*s == ':' && s[1] != ':') {
            s++;
            continue;
        }
        if (!blank)
            break;  /* attributes are separated by blanks or colons */
    }
    {
        // What may follow depends on what the list belongs to: a body for a sub, an assignment for
        // a variable. For a variable a ')' is accepted too, for a declaration in parentheses.
        const char term = p->expectation != EXPECT_OPERATOR ? '{' : '=';
        if (*s != ';' && *s != '}' && *s != term && !(term == '=' && *s == ')')) {
            if (p->decl_keyword && !read_any) {
                /* not an attribute list: the colon is an operator */
                p->lookahead_value.ival = 0;
                p->expectation = EXPECT_TERM;
                return ':';
            }
            p->bufptr = s;
            if (!*s && s >= p->src_end) {
                S_yyerror("Unterminated attribute list");
            } else {
                char msg[64];
                const char q = *s == '\'' ? '"' : '\'';
                snprintf(msg, sizeof msg, "Invalid separator character %c%c%c in attribute list", q, *s, q);
                S_yyerror(msg);
            }
            if (attrs)
                Vesk_op_free(attrs);
            p->lookahead_value.ival = 0;
            p->expectation = EXPECT_TERM;
            return ':';
        }
    }
done:
    if (attrs)
        S_force_op(TK_READY_TERM, attrs);
    p->lookahead_value.ival = 0;
    p->bufptr = s;
    return TK_ATTR_COLON;
}

/* ---- Format pictures ---------------------------------------------------- */

/* Collects picture lines of a format body. A picture with fields ends the
 * collection: its argument line is lexed as ordinary code. Queues the
 * formline call (newest first: ',', the picture, the list operator). */
static char* S_scan_formline(char* s) {
    // Picture lines without fields are collected together, so they can become one call. A line
    // with fields closes the collection, because its arguments are on the following line. Inside a
    // file the buffer holds one line; in an eval the line end has to be searched for.
    parser_state* const p = VK_P;
    SV* const stuff = Vesk_newSVpvn("", 0);
    bool needargs = false, eofmt = false;
    while (!needargs) {
        char* t = s;
        // A '.' alone on its line ends the format. Blanks and a carriage return after it are
        // allowed.
        if (*s == '.') {
            t = s + 1;
            while (*t == ' ' || *t == '\t' || *t == '\r')
                t++;
            if (*t == '\n' || t >= p->src_end) {
                eofmt = true;
                /* the '.' line is consumed; its newline ends it. After
                 * pending picture lines it stays for the next call, which
                 * then ends the format. */
                if (!SvCUR(stuff))
                    s = t;
                break;
            }
        }
        char* eol = p->src_handle ? p->src_end : (char*)memchr(s, '\n', (size_t)(p->src_end - s));
        if (!eol)
            eol = p->src_end;
        else if (!p->src_handle)
            eol++;
        if (*s != '#') {
            bool stop = false;
            for (t = s; t < eol; t++) {
                // A line that repeats must be alone in its picture, as the repetition applies to
                // the whole call. If text has been collected already, the line is left for the
                // next call.
                if (*t == '~' && t[1] == '~' && SvCUR(stuff)) {
                    needargs = false;
                    stop = true;
                    break;
                }
                if (*t == '@' || *t == '^')
                    needargs = true;
            }
            if (stop)
                break;
            if (eol > s) {
                STRLEN n = (STRLEN)(eol - s);
                Vesk_sv_catpvn_flags(stuff, s, n, 0);
                char* const e = SvPVX(stuff) + SvCUR(stuff);
                if (n >= 2 && e[-2] == '\r' && e[-1] == '\n') {
                    e[-2] = '\n';
                    SvCUR_set(stuff, SvCUR(stuff) - 1);
                }
            } else {
                break;
            }
        }
        s = eol;
        if (p->src_handle) {
            p->bufptr = p->src_end;
            // The number is raised for the read only, and S_incline below makes the lasting count.
            CopLINE_set(VK_curcop, CopLINE(VK_curcop) + 1);
            const bool got = Vesk_lex_next_chunk(0);
            CopLINE_set(VK_curcop, CopLINE(VK_curcop) - 1);
            s = p->bufptr;
            if (!got)
                break;
        }
        S_incline(s);
        if (s >= p->src_end)
            break;
    }
    if (SvCUR(stuff)) {
        p->expectation = EXPECT_TERM;
        // The mode is chosen before the first token is queued, since S_force_next saves it for
        // afterwards: normal lexing for the line of arguments, or another picture line when there
        // are none. Without arguments the comma is left out.
        if (needargs) {
            p->lex_mode = LM_NORMAL;
            S_force_int(',', 0);
        } else {
            p->lex_mode = LM_FORMAT_LINE;
        }
        if (!(CopHINTS(VK_curcop) & HINT_BYTES_BIT) && S_utf8_mode() &&
            Vesk_is_utf8_string((const U8*)SvPVX(stuff), SvCUR(stuff)))
            SvUTF8_on(stuff);
        S_force_op(TK_READY_TERM, Vesk_newSVOP(OP_CONST, 0, stuff));
        S_force_int(TK_LIST, OP_FORMLINE);
    } else {
        SvREFCNT_dec(stuff);
        // Nothing collected and the closing '.' seen: depth 0 tells the tokenizer that the format
        // is over.
        if (eofmt)
            p->format_depth = 0;
    }
    p->bufptr = s;
    return s;
}

/* ---- Data handles and the #! line ------------------------------------- */

/* I/O flag: the handle's input is not tainted. */
static constexpr U8 IOf_UNTAINT = 0x10;
/* Descriptors up to this one stay open across exec. */
static constexpr int MAX_STANDARD_FD = 2;

/* After __END__ or __DATA__ the rest of the source file becomes readable
 * through the DATA handle of the package (main for __END__). */
static void S_open_data_handle(bool is_data) {
    // The open source handle changes its owner: the DATA handle has it from now on. src_handle is
    // set to null at the end, so the end-of-source handling that follows does not close it.
    parser_state* const p = VK_P;
    const char* pkg = "main";
    if (is_data) {
        HV* const stash = VK_curstash ? VK_curstash : VK_defstash;
        if (stash && HvNAME(stash))
            pkg = HvNAME(stash);
    }
    char name[TOKENBUF_SIZE];
    snprintf(name, sizeof name, "%s::DATA", pkg);
    GV* const gv = Vesk_gv_fetchpvn_flags(name, strlen(name), GVFETCH_ADD, SVt_PVIO);
    GvMULTI_on(gv);
    IO* const io = GvIOn(gv);
    IoIFP(io) = p->src_handle;
    const int fd = Vesk_VeskIO_fileno(p->src_handle);
    // Standard descriptors are left as they are; a higher one is closed in programs started from
    // this one.
    if (fd > MAX_STANDARD_FD)
        fcntl(fd, F_SETFD, FD_CLOEXEC);
    IoFLAGS(io) |= IOf_UNTAINT;
    IoTYPE(io) = p->src_handle == Vesk_VeskIO_stdin() ? '-' : '<';
    if (!(CopHINTS(VK_curcop) & HINT_BYTES_BIT) && S_utf8_mode())
        VeskIO_apply_layers(p->src_handle, nullptr, ":utf8");
    p->src_handle = nullptr;
}


/* Re-executes the interpreter a #! line names (the script is meant for
 * another program). Returns only by dying. */
[[noreturn]] static void S_reexec(char* path, char* rest) {
    char** argv = VK_origargv;
    char** made = nullptr;
    while (*rest && S_is_blank(*rest))
        rest++;
    if (*rest && *rest != '\n') {
        // One place for the inserted argument and one for the final null are needed besides the
        // originals, so argc + 3 leaves one spare. The sum is tested for wrapping before it is
        // used as a size.
        const size_t n = (size_t)VK_origargc + 3;
        if (n < (size_t)VK_origargc)
            Vesk_croak("panic: memory wrap");
        made = (char**)Vesk_safesyscalloc(n, sizeof(char*));
        char* w = rest;
        while (*w && !S_isspace(*w))
            w++;
        *w = '\0';
        made[1] = rest;
        // The words after the interpreter's path become the first argument and the original ones
        // move up by one. The loop includes index VK_origargc, which copies the null at the end of
        // the vector.
        for (int i = 1; i <= VK_origargc; i++)
            made[i + 1] = VK_origargv[i];
        argv = made;
    }
    argv[0] = path;
    Sigsave_t save;
    // A signal that is ignored stays ignored across exec, so the disposition from before the start
    // of this program is set first. The lines after execv run only if it failed.
    Vesk_rsignal_save(SIGFPE, (Sighandler_t)VK_sigfpe_saved.sa_handler, &save);
    execv(path, argv);
    Vesk_rsignal_restore(SIGFPE, &save);
    Vesk_safesysfree(made);
    Vesk_croak("Can't exec %s", path);
}

/* Examines line 1 of a file: a #! line may name another interpreter (run
 * instead) or carry switches. True when the preamble must be rebuilt; the
 * text then starts again at bufptr. */
static bool S_shebang_line(char* s) {
    // The whole line is examined before anything is changed. Most lines leave with false and are
    // lexed as usual, a #! line simply being a comment.
    parser_state* const p = VK_P;
    char* d = s;
    while (S_is_blank(*d))
        d++;
    if (*d == ':' && d[1] != ':')
        d++;
    char* path = nullptr;
    char* path_end = nullptr;
    if (!VK_in_eval && d[0] == '#' && d[1] == '!') {
        path = d + 2;
        while (S_is_blank(*path))
            path++;
        path_end = path;
        while (*path_end && !strchr(" \t\n\r\f", *path_end))
            path_end++;
    }
    const char* const line_end = p->src_end;
    char* found = nullptr;
    {
        const std::string_view line(d, (size_t)(line_end - d));
        // The name followed by a switch is preferred over the name alone, so a path that merely
        // contains the name does not hide the place where the switches are.
        size_t at = line.find("vesk -");
        if (at == std::string_view::npos)
            at = line.find("vesk");
        if (at != std::string_view::npos)
            found = d + at;
    }
    // Another program is started only if the line names one that does not contain "vesk", this
    // interpreter was itself started under a name that does, and it is not just checking syntax.
    // Elsewhere the line is ignored.
    if (!found && *d == '#' && path && path_end > path && !VK_minus_c &&
        std::string_view(d, (size_t)(line_end - d)).find("indir") == std::string_view::npos && VK_origargv &&
        VK_origargv[0] && strstr(VK_origargv[0], "vesk")) {
        char* const rest = *path_end ? path_end + 1 : path_end;
        *path_end = '\0';
        S_reexec(path, rest);
    }
    if (!found)
        return false;
    // Passes the rest of the interpreter's name and the blanks after it. Without a '-' there are
    // no switches to take.
    char* t = found;
    while (*t && !S_isspace(*t))
        t++;
    while (S_is_blank(*t))
        t++;
    if (*t != '-')
        return false;
    // The state from before, to find out below which settings are new; those already given on the
    // command line have had their effect.
    const bool old_doswitches = VK_doswitches;
    const U32 old_veskdb = VK_veskdb;
    const bool old_n = VK_minus_n, old_p = VK_minus_p;
    const char* sw = t + 1;
    while (sw && *sw) {
        if (*sw == 'C') {
            const char* q = sw + 1;
            // This option must already have been in force when the program started, so it is
            // accepted here only if it gives the same value as before.
            if (Vesk_parse_unicode_opts(&q) != VK_unicode) {
                const char* e = sw;
                while (*e && !S_isspace(*e)) e++;
                Vesk_croak("Too late for \"-%.*s\" option", (int)(e - sw), sw);
            }
        }
        if (*sw == 'M' || *sw == 'm') {
            const char* e = sw;
            while (*e && !S_isspace(*e)) e++;
            Vesk_croak("Too late for \"-%.*s\" option", (int)(e - sw), sw);
        }
        sw = Vesk_moreswitches(sw);
    }
    // Argument switches were just turned on by this line. The leading arguments that begin with
    // '-' are skipped, and the argument array is set up again from what remains.
    if (VK_doswitches && !old_doswitches && VK_origargv) {
        int argc = VK_origargc - 1;
        char** argv = VK_origargv + 1;
        while (argc > 0 && argv[0][0] == '-' && argv[0][1]) {
            argc--;
            argv++;
        }
        Vesk_init_argv_symbols(argc, argv);
    }
    if (((VK_veskdb & (VESKDB_LINE | VESKDB_SAVESRC)) && !old_veskdb) ||
        ((VK_minus_n || VK_minus_p) && !(old_n || old_p))) {
        Vesk_sv_setpvn(p->src_text, "", 0);
        char* const b = SvPVX(p->src_text);
        p->bufptr = p->line_start = p->token_start = p->prev_token_start = p->src_end = b;
        p->last_unary_pos = p->last_listop_pos = nullptr;
        p->preamble_done = false;
        if (VK_veskdb && VK_origfilename)
            Vesk_gv_fetchfile(VK_origfilename);
        return true;
    }
    return false;
}

/* ---- The tokenizer ------------------------------------------------------ */

static I32 S_pending_ident();
static I32 S_bareword(char* s, STRLEN len, I32 orig_keyword, GV* gv, bool from_global);

I32 Vesk_yylex(void) {
    // One call returns one token. Forced tokens and string interpolation are served by the mode
    // switch; in normal mode the code dispatches on the next character. Words go to the keyword
    // part, and what is no keyword ends in S_bareword.
    parser_state* const p = VK_P;
    char* s;
    char* d;
    STRLEN len;
    I32 tmp;
    U32 read_flags = 0;
    /* The word path's state: a built-in that a user sub overrides (or
     * require/do written with CORE::), the overriding glob, and whether it
     * came from CORE::GLOBAL. */
    I32 orig_keyword = 0;
    GV* override_gv = nullptr;
    bool override_global = false;

#define RET(tok) return (tok)
// These macros end the call: they say what is expected after the token, commit s to bufptr and
// return. The expectation named is that for the next token, so OPERATOR expects a term and TERM an
// operator. A return written without them has to set both itself.
#define OPERATOR(tok) do { p->expectation = EXPECT_TERM; p->bufptr = s; return (tok); } while (0)
// The argument is evaluated last, after expectation and bufptr are set. That matters for
// TERM(S_sublex_start()), which may replace the expectation when it begins an interpolated string.
#define TERM(tok) do { S_mark_line(); p->expectation = EXPECT_OPERATOR; p->bufptr = s; return (tok); } while (0)
#define PREBLOCK(tok) do { p->expectation = EXPECT_BLOCK; p->bufptr = s; return (tok); } while (0)
#define PRETERMBLOCK(tok) do { p->expectation = EXPECT_TERM_BLOCK; p->bufptr = s; return (tok); } while (0)
#define PREREF(tok) do { p->expectation = EXPECT_REF; p->bufptr = s; return (tok); } while (0)
#define PLAIN(tok) do { p->bufptr = s; return (tok); } while (0)
// bufptr must be set before S_ao, which looks there for a '=' that turns the operator into an
// assignment. OPOP below is for operators that have no such form.
#define AOPERATOR(tok, op) do { p->lookahead_value.ival = (op); p->expectation = EXPECT_TERM; \
        p->bufptr = s; return S_ao(tok); } while (0)
#define OPOP(tok, op) do { p->lookahead_value.ival = (op); p->expectation = EXPECT_TERM; \
        p->bufptr = s; return (tok); } while (0)
// The operator's start is noted for S_check_uni. Looking past white space for a '(' does not
// consume it; the token alone tells the parser whether parentheses follow.
#define UNI3(op, expect, set_type) do { p->lookahead_value.ival = (op); p->expectation = (expect); \
        p->bufptr = s; p->last_unary_pos = p->token_start; \
        if (set_type) p->last_listop_type = (U16)(op); \
        if (*s == '(') { return TK_UNARY_PAREN; } s = S_skipspace(p->bufptr); \
        return *s == '(' ? TK_UNARY_PAREN : TK_UNARY; } while (0)
#define UNI(op) UNI3(op, EXPECT_TERM, true)
// Joins two pieces of a string. In a pattern, outside case modifiers, the pieces stay separate
// list elements joined by ','; everywhere else they are concatenated.
#define CONCAT_SEP(at) do { s = (at); \
        if (p->casemod_depth == 0 && p->pattern_op) OPERATOR(','); \
        AOPERATOR(TK_ADDITIVE, OP_CONCAT); } while (0)

retry:
    // The previous call returned a sigil and left the name in tokenbuf. It must be turned into its
    // token before anything else, since the next scan would overwrite the buffer.
    if (p->pending_sigil)
        return S_pending_ident();

    switch (p->lex_mode) {
    case LM_QUEUED:
        p->forced_count--;
        p->lookahead_value = p->forced_values[p->forced_count];
        // The last token is going out, so the mode and expectation from before the queueing return
        // now and apply to the next call.
        if (!p->forced_count) {
            p->lex_mode = p->deferred_mode;
            p->expectation = p->deferred_expectation;
            p->deferred_mode = LM_NORMAL;
        }
        return p->forced_types[p->forced_count];

    case LM_INTERP_CASEMOD:
        s = p->bufptr;
        // At "\E" or at the end of the string the innermost modifier is closed with a ')'. This
        // repeats over several calls until none is left.
        if (s >= p->src_end || s[1] == 'E') {
            if (p->casemod_depth) {
                const char oldmod = p->casemod_stack[--p->casemod_depth];
                p->casemod_stack[p->casemod_depth] = '\0';
                if (s < p->src_end && strchr("LQU", oldmod)) {
                    p->bufptr = s + 2;
                    p->lex_mode = LM_INTERP_CONCAT;
                }
                p->lookahead_value.ival = 0;
                return ')';
            }
            if (s < p->src_end)
                s += 2;
            p->bufptr = s;
            p->lex_mode = LM_INTERP_CONCAT;
            goto retry;
        } else {
            s = p->bufptr + 1;
            // An empty pair such as "\L\E" is passed without producing a call.
            if (s[1] == '\\' && s[2] == 'E') {
                p->bufptr = s + 3;
                p->lex_mode = LM_INTERP_CONCAT;
                goto retry;
            }
            if ((s[0] == 'L' && s[1] == '\\' && s[2] == 'u') ||
                (s[0] == 'U' && s[1] == '\\' && s[2] == 'l')) {
                const char t = s[0];
                s[0] = s[2];
                s[2] = t;
            }
            tmp = *s;
            // Upper and lower case do not nest: a new one ends the old one. Nothing is consumed,
            // so this repeats until no L or U is open; in "\Uab\Lcd" the first visit to "\L"
            // returns ')' and the second opens it.
            if ((tmp == 'L' || tmp == 'U') && p->casemod_depth &&
                strpbrk(p->casemod_stack, "LU")) {
                p->casemod_stack[--p->casemod_depth] = '\0';
                p->lookahead_value.ival = 0;
                return ')';
            }
            if (p->casemod_depth > CASEMOD_GROW_AT)
                p->casemod_stack = (char*)Vesk_safesysrealloc(p->casemod_stack,
                                                              (size_t)p->casemod_depth + 2);
            p->casemod_stack[p->casemod_depth++] = (char)tmp;
            p->casemod_stack[p->casemod_depth] = '\0';
            p->lex_mode = LM_INTERP_CONCAT;
            // Queued in reverse: the parser gets the function and then its '('.
            S_force_int('(', 0);
            I32 op;
            switch (tmp) {
            case 'l': op = OP_LCFIRST; break;
            case 'u': op = OP_UCFIRST; break;
            case 'L': op = OP_LC; break;
            case 'U': op = OP_UC; break;
            case 'Q': op = OP_QUOTEMETA; break;
            default: Vesk_croak("panic: yylex");
            }
            S_force_int(TK_LIST_PAREN, op);
            p->bufptr = s + 1;
            // Something came before the modifier, so a joining operator is returned first and the
            // queued call follows it. The count starts again at 0, because nothing has been
            // produced inside the new parentheses.
            if (p->interp_count) {
                p->interp_count = 0;
                s = p->bufptr;
                if (p->casemod_depth == 1 && p->pattern_op)
                    OPERATOR(',');
                AOPERATOR(TK_ADDITIVE, OP_CONCAT);
            }
            goto retry;
        }

    case LM_INTERP_PUSH:
        return S_sublex_push();

    case LM_INTERP_START:
        if (p->bufptr >= p->src_end)
            return S_sublex_done();
        p->expectation = EXPECT_TERM;
        // An array in a string is joined with the list separator. The tokens are queued in
        // reverse, so the parser sees join, '(', '$', the name '"' and ',' and then the array
        // itself: "@a" becomes join($", @a). The ')' follows when the variable ends.
        p->joining = *p->bufptr == '@';
        p->lex_mode = LM_INTERP_CODE;
        if (p->joining) {
            S_force_int(',', 0);
            S_force_ident("\"", '$');
            S_force_int('$', 0);
            S_force_int('(', 0);
            S_force_int(TK_LIST_PAREN, OP_JOIN);
        }
        // Increments in any case, and asks for a joining operator only if a piece came earlier.
        // The queued tokens, if any, come after that operator.
        if (p->interp_count++)
            CONCAT_SEP(p->bufptr);
        goto retry;

    case LM_INTERP_END_MAYBE:
        if (S_intuit_more(p->bufptr)) {
            p->lex_mode = LM_INTERP_CODE;
            break;
        }
        [[fallthrough]];
    case LM_INTERP_END:
        // The array is complete, so the join call opened in LM_INTERP_START is closed; the next
        // call continues with constant text.
        if (p->joining) {
            p->joining = false;
            p->lex_mode = LM_INTERP_CONCAT;
            p->lookahead_value.ival = 0;
            return ')';
        }
        // The replacement code has to be used up at this point. Text left over would mean that a
        // stray brace in it had ended the block too early.
        if (p->quote_kind == OP_SUBST && p->repl_text && p->src_text == p->repl_text &&
            (SvFLAGS(p->repl_text) & REPL_IS_CODE)) {
            if (p->bufptr != p->src_end)
                Vesk_croak("Bad evalled substitution pattern");
            p->repl_text = nullptr;
        }
        [[fallthrough]];
    case LM_INTERP_CONCAT:
        if (p->bufptr >= p->src_end)
            return S_sublex_done();
        // With single quotes as delimiters the rest of the text is one constant. In a pattern the
        // backslashes are left for the regular-expression compiler; otherwise doubled ones are
        // reduced.
        if (SvTYPE(p->src_text) >= SVt_PVIV && SvIVX(p->src_text) == DELIM_SINGLE_QUOTE) {
            SV* sv = Vesk_newSVsv(p->src_text);
            if (!p->pattern_op)
                sv = S_tokeq(sv);
            p->lookahead_value.opval = Vesk_newSVOP(OP_CONST, 0, sv);
            s = p->src_end;
        } else {
            s = S_scan_const(p->bufptr);
            // The character at which the scan stopped decides: a backslash there is a case
            // modifier, anything else is a variable or the end.
            p->lex_mode = *s == '\\' ? LM_INTERP_CASEMOD : LM_INTERP_START;
        }
        if (s == p->bufptr)
            goto retry;
        // The constant is queued and not returned directly, because a joining operator may have to
        // come before it. The first piece has none, and the retry hands the constant out at once.
        S_next_forced_value() = p->lookahead_value;
        p->expectation = EXPECT_TERM;
        S_force_next(TK_READY_TERM);
        if (p->interp_count++ == 0) {
            p->bufptr = s;
            goto retry;
        }
        CONCAT_SEP(s);

    case LM_FORMAT_LINE:
        p->lex_mode = LM_NORMAL;
        s = S_scan_formline(p->bufptr);
        // Depth 0 means that the closing '.' was found. The format's body was opened like a block,
        // so it is closed through the code for '}'.
        if (!p->format_depth)
            goto rightbracket;
        p->lookahead_value.ival = 0;
        OPERATOR(';');

    default:
        break;
    }

    /* Normal reading; punctuation carries the value 0. */
    p->lookahead_value.ival = 0;
    s = p->bufptr;
    // Keeping the start of the previous token lets later code ask what directly precedes this one,
    // by comparing with last_listop_pos and last_unary_pos.
    p->prev_token_start = p->token_start;
    p->token_start = s;

dispatch:
    // Set again each time white space has been passed, so that it ends at the first character of
    // the token itself.
    p->token_start = s;
    switch ((U8)*s) {
    default:
        if (S_is_idfirst(s))
            goto keylookup;
        {
            const U8 c = (U8)*s;
            const char* const ls = p->line_start;
            const char* ctx = s;
            int n = 0;
            // Up to ten bytes of the line before the character are shown. The column is counted in
            // characters, not bytes, and the text is cut off at the character so that the message
            // ends there.
            while (ctx > ls && n < UNRECOGNIZED_CONTEXT) {
                ctx--;
                n++;
            }
            int col = 1;
            for (const char* q = ls; q < s; q += S_charlen(q))
                col++;
            *s = '\0';
            Vesk_croak("Unrecognized character \\x%02X; marked by <-- HERE after %s<-- HERE near column %d",
                       c, ctx, col);
        }
    case 4:
    case 26:
        goto fake_eof;
    case 0:
        // No handle means that the last text has been read, so this is the end of the unit.
        // Brackets still open are reported once, here.
        if (!p->src_handle) {
            p->last_unary_pos = p->last_listop_pos = nullptr;
            if (p->bracket_depth) {
                S_yyerror(p->format_depth ? "Format not terminated"
                                             : "Missing right curly or square bracket");
            }
            p->bufptr = s;
            return TK_END;
        }
        // A NUL with text after it is not the end of the buffer and is passed like white space.
        if (s < p->src_end) {
            s++;
            goto dispatch;
        }
        p->last_unary_pos = p->last_listop_pos = nullptr;
        // The first time the empty buffer of the main program is used up, the preamble takes the
        // place of a source line.
        if (!VK_in_eval && !p->preamble_done) {
            S_build_preamble();
            s = p->bufptr;
            goto dispatch;
        }
        read_flags = 0;
        goto read_line;
    fake_eof:
        // Ends the source here regardless of what follows in it: the chunk reader is told not to
        // read, and it closes the handle and adds the closing text.
        read_flags = LEXF_NO_READ;
    read_line:
        do {
            const bool had_handle = p->src_handle != nullptr;
            p->bufptr = p->src_end;
            // The count is raised for messages during the read and taken back after it; S_incline
            // counts the line below, and only if it came from the source.
            CopLINE_set(VK_curcop, CopLINE(VK_curcop) + 1);
            const bool got = Vesk_lex_next_chunk(read_flags);
            CopLINE_set(VK_curcop, CopLINE(VK_curcop) - 1);
            if (!got) {
                s = p->bufptr;
                p->lookahead_value.ival = 0;
                PLAIN(';');
            }
            s = p->bufptr;
            // The file position equals the length of the text just read, so this is the very
            // beginning of the file, the only place where a byte-order mark can stand. The test on
            // the first bytes avoids asking for the position at every line.
            if (had_handle && p->src_handle &&
                (!s[0] || (U8)s[0] == 0xEF || (U8)s[0] >= 0xFE || !s[1]) &&
                Vesk_VeskIO_tell(p->src_handle) == (Off_t)SvCUR(p->src_text)) {
                p->src_end = SvPVX(p->src_text) + SvCUR(p->src_text);
                s = S_swallow_bom(s);
            }
            // The line that ends a documentation block is itself dropped. With a letter after it,
            // as in "=cutter", it is a different word and skipping goes on.
            if (VK_doextract && s[0] == '=' && !strncmp(s, "=cut", 4) && !S_isalpha(s[4])) {
                Vesk_sv_setpvn(p->src_text, "", 0);
                s = SvPVX(p->src_text);
                p->line_start = p->token_start = p->prev_token_start = s;
                p->src_end = s;
                p->last_unary_pos = p->last_listop_pos = nullptr;
                VK_doextract = false;
            }
            if (p->src_handle)
                S_incline(s);
        } while (VK_doextract);
        // BOM handling and documentation skipping may have replaced the text, so all positions are
        // set again from s and the current string.
        p->line_start = p->bufptr = p->token_start = p->prev_token_start = s;
        p->src_end = SvPVX(p->src_text) + SvCUR(p->src_text);
        p->last_unary_pos = p->last_listop_pos = nullptr;
        // True means that the first line was thrown away to rebuild the preamble; the dispatch
        // then finds an empty buffer and does so.
        if (CopLINE(VK_curcop) == 1 && S_shebang_line(s)) {
            s = p->bufptr;
            goto dispatch;
        }
        // In the body of a format the new line is a picture and must not be split into tokens.
        if (p->format_depth && p->format_depth >= p->bracket_depth) {
            p->bufptr = s;
            p->lex_mode = LM_FORMAT_LINE;
            goto retry;
        }
        goto dispatch;
    case ' ': case '\t': case '\r': case '\f': case '\v':
        s++;
        goto dispatch;
    case '#':
    case '\n':
        // When source comes line by line, a newline or comment means that the rest of the buffer
        // is of no interest: it is cut off here, and the NUL leads to the reading of the next
        // line. In an eval string or inside a quoted construct the following lines are in the same
        // buffer and must be kept.
        if (p->lex_mode == LM_NORMAL && !(VK_in_eval && !p->src_handle)) {
            *s = '\0';
            p->src_end = s;
            goto dispatch;
        }
        // A directive in the very first line of an eval string has had no S_incline call. The line
        // is taken back by one first, because that call adds one.
        if (*s == '#' && s == p->line_start && VK_in_eval && !p->src_handle) {
            CopLINE_set(VK_curcop, CopLINE(VK_curcop) - 1);
            S_incline(s);
        }
        d = s;
        while (d < p->src_end && *d != '\n')
            d++;
        if (d < p->src_end)
            d++;
        else if (d > p->src_end)
            Vesk_croak("panic: input overflow");
        s = d;
        S_incline(s);
        if (p->format_depth && p->bracket_depth <= p->format_depth) {
            p->bufptr = s;
            p->lex_mode = LM_FORMAT_LINE;
            goto retry;
        }
        goto dispatch;

    case '-':
        // A '-' and one letter, not followed by more of a word, may be a file test. Before "=>" it
        // is a quoted word with a minus. A letter without a test falls through to the ordinary
        // minus after s has been put back.
        if (s[1] && S_isalpha(s[1]) && !S_isword(s[2])) {
            const char* const start = s;
            s++;
            p->bufptr = s;
            char* t = s + 1;
            while (S_is_blank(*t))
                t++;
            if (t[0] == '=' && t[1] == '>') {
                s = S_force_word(p->bufptr, TK_BAREWORD, false, false, false);
                p->lookahead_value.ival = 0;
                OPERATOR('-');
            }
            p->last_unary_pos = p->token_start;
            // The letters and the ops are parallel: the position found in one is the index into
            // the other, so an addition must be made at the same place in both.
            static const char letters[] = "rwxoRWXOezsfdlpSugkbctTBMAC";
            static const I32 ops[] = {OP_FTEREAD, OP_FTEWRITE, OP_FTEEXEC, OP_FTEOWNED,
                                      OP_FTRREAD, OP_FTRWRITE, OP_FTREXEC, OP_FTROWNED,
                                      OP_FTIS, OP_FTZERO, OP_FTSIZE, OP_FTFILE, OP_FTDIR,
                                      OP_FTLINK, OP_FTPIPE, OP_FTSOCK, OP_FTSUID, OP_FTSGID,
                                      OP_FTSVTX, OP_FTBLK, OP_FTCHR, OP_FTTTY, OP_FTTEXT,
                                      OP_FTBINARY, OP_FTMTIME, OP_FTATIME, OP_FTCTIME};
            const char* const hit = strchr(letters, *s);
            if (hit) {
                // These three tests measure against the start time of the program, so the variable
                // that holds it (named by the character 0x14) is created now if need be.
                if (*s == 'A' || *s == 'M' || *s == 'C')
                    Vesk_gv_fetchpvn_flags("\x14", 1, GVFETCH_ADD, SVt_PV);
                const I32 op = ops[hit - letters];
                p->last_listop_type = (U16)op;
                p->lookahead_value.ival = op;
                p->expectation = EXPECT_TERM_OR_DOR;
                p->bufptr = s + 1;
                return TK_UNARY;
            }
            s = (char*)start;
            p->bufptr = s;
        }
        tmp = *s++;
        if (*s == tmp) {
            s++;
            if (p->expectation == EXPECT_OPERATOR)
                TERM(TK_POST_DECR);
            OPERATOR(TK_PRE_DECR);
        }
        if (*s == '>') {
            s++;
            s = S_skipspace(s);
            // The method's name is queued here as a method word, so that a name which is also a
            // keyword is not lexed as one after an arrow. "->$name" and a subscript are left to
            // the next call.
            if (S_is_idfirst(s)) {
                s = S_force_word(s, TK_METHOD_WORD, false, true, false);
                p->lookahead_value.ival = 0;
                PLAIN(TK_ARROW);
            }
            if (*s == '$')
                OPERATOR(TK_ARROW);
            TERM(TK_ARROW);
        }
        if (p->expectation == EXPECT_OPERATOR)
            AOPERATOR(TK_ADDITIVE, OP_SUBTRACT);
        // Warns about a preceding unary operator without parentheses, since the minus could belong
        // to its argument or could subtract from its result.
        if (S_isspace(*s) || !S_isspace(*p->bufptr))
            S_check_uni();
        OPERATOR('-');

    case '+':
        tmp = *s++;
        if (*s == tmp) {
            s++;
            if (p->expectation == EXPECT_OPERATOR)
                TERM(TK_POST_INCR);
            OPERATOR(TK_PRE_INCR);
        }
        if (p->expectation == EXPECT_OPERATOR)
            AOPERATOR(TK_ADDITIVE, OP_ADD);
        if (S_isspace(*s) || !S_isspace(*p->bufptr))
            S_check_uni();
        OPERATOR('+');

    case '*':
        // Where a term is expected '*' introduces a glob. The expectation is set before the name
        // is queued, as it applies once the queue is empty. An empty name queues nothing and a
        // reference is expected instead.
        if (p->expectation != EXPECT_OPERATOR) {
            s = S_scan_ident(s, p->tokenbuf, TOKENBUF_SIZE, true);
            p->expectation = EXPECT_OPERATOR;
            S_force_ident(p->tokenbuf, '*');
            if (!p->tokenbuf[0])
                PREREF('*');
            TERM('*');
        }
        s++;
        if (*s == '*') {
            s++;
            AOPERATOR(TK_POWER, OP_POW);
        }
        AOPERATOR(TK_MULTIPLICATIVE, OP_MULTIPLY);

    case '%':
        if (p->expectation == EXPECT_OPERATOR) {
            s++;
            AOPERATOR(TK_MULTIPLICATIVE, OP_MODULO);
        }
        p->tokenbuf[0] = '%';
        s = S_scan_ident(s, p->tokenbuf + 1, TOKENBUF_SIZE - 1, false);
        if (!p->tokenbuf[1])
            PREREF('%');
        // The name stays in tokenbuf with its sigil in front, and the next call resolves it in
        // S_pending_ident. Nothing may use tokenbuf in between.
        p->pending_sigil = '%';
        TERM('%');

    case '^':
        s++;
        AOPERATOR(TK_BIT_OR, OP_BIT_XOR);
    case '[':
        /* A '[' takes a place too, so that a '}' that closes too much
         * reads an entry inside the stack: what follows is an operator. */
        S_bracket_room(p);
        p->bracket_stack[p->bracket_depth++] = EXPECT_OPERATOR;
        s++;
        OPERATOR('[');
    case '~':
        // "~~" is one operator only where an operator can stand. Where a term is expected it is
        // two complements in a row.
        if (s[1] == '~' && (p->expectation == EXPECT_OPERATOR || p->expectation == EXPECT_TERM_OR_DOR)) {
            s += 2;
            OPOP(TK_EQUALITY, OP_SMARTMATCH);
        }
        s++;
        OPERATOR('~');
    case ',':
        s++;
        OPERATOR(',');
    case ':':
        if (s[1] == ':') {
            // A name that begins with "::" has no first word. S_bareword gets length 0 and reads
            // the whole from the separator on.
            len = 0;
            goto just_a_word;
        }
        s++;
        // A colon begins an attribute list after a declared variable or a sub's name or prototype.
        // In the remaining cases it is the ordinary operator. For a sub the expectation changes to
        // the body that must follow the attributes.
        switch (p->expectation) {
        case EXPECT_OPERATOR:
            if (!p->decl_keyword || p->lex_mode != LM_NORMAL)
                OPERATOR(':');
            p->bufptr = s;
            if (*s == '=')
                Vesk_ck_warner_d(WARN_DEPRECATED, "Use of := for an empty attribute list is deprecated");
            break;
        case EXPECT_ATTR_BLOCK:
            p->expectation = EXPECT_BLOCK;
            break;
        case EXPECT_ATTR_TERM:
            p->expectation = EXPECT_TERM_BLOCK;
            break;
        default:
            OPERATOR(':');
        }
        return S_attribute_list(s);
    case '(':
        // After "print (" the token's start is set back to that of the operator. The first token
        // inside the parentheses then still finds itself directly after the list operator, and a
        // filehandle is recognised there as it would be without them.
        if (p->last_listop_pos == p->prev_token_start || p->last_unary_pos == p->prev_token_start)
            p->token_start = p->prev_token_start;
        else
            p->expectation = EXPECT_TERM;
        s = S_skipspace(s + 1);
        p->lookahead_value.ival = 0;
        PLAIN('(');
    case ';':
        S_mark_line();
        s++;
        OPERATOR(';');
    case ')':
        s = S_skipspace(s + 1);
        p->lookahead_value.ival = 0;
        if (*s == '{')
            PREBLOCK(')');
        TERM(')');
    case ']':
        s++;
        if (p->bracket_depth > 0)
            p->bracket_depth--;
        else
            S_yyerror("Unmatched right square bracket");
        // A subscript in a string has ended. Another '[' or '{' continues the code, an arrow needs
        // a closer look, and anything else returns to constant text.
        if (p->lex_mode == LM_INTERP_CODE && p->bracket_depth == 0) {
            if (s[0] == '-' && s[1] == '>')
                p->lex_mode = LM_INTERP_END_MAYBE;
            else if (*s != '[' && *s != '{')
                p->lex_mode = LM_INTERP_END;
        }
        TERM(']');
    case '{': {
        s++;
    leftbracket:
        S_bracket_room(p);
        // The expectation tells what the brace opens: a hash constructor, a subscript, a block, or
        // something still to be guessed. The entry pushed in each case is the expectation that
        // holds after the matching '}'.
        switch (p->expectation) {
        case EXPECT_TERM:
            // In the argument line of a format the braces may enclose several lines of expressions
            // and are treated as a do block. s goes back so that the brace is read again as the
            // block's beginning.
            if (p->format_depth) {
                s--;
                PRETERMBLOCK(TK_KW_DO);
            }
            p->bracket_stack[p->bracket_depth++] =
                (char)(p->last_listop_pos == p->prev_token_start ? EXPECT_TERM : EXPECT_OPERATOR);
            p->lookahead_value.ival = 0;
            OPERATOR(TK_HASH_OPEN);
        case EXPECT_OPERATOR: {
            while (S_is_blank(*s))
                s++;
            d = s;
            p->tokenbuf[0] = '\0';
            if (*d == '-') {
                p->tokenbuf[0] = '-';
                d++;
                while (S_is_blank(*d))
                    d++;
            }
            // A single word in a subscript is a string, as in $h{name}; queueing it keeps it from
            // being looked up as a keyword. For $h{-name} the minus is queued after the word and
            // so comes out first.
            if (S_is_idfirst(d)) {
                char word[TOKENBUF_SIZE];
                STRLEN wl;
                d = S_scan_word(d, word, sizeof word, true, &wl);
                while (S_is_blank(*d))
                    d++;
                if (*d == '}') {
                    const bool minus = p->tokenbuf[0] == '-';
                    S_force_op(TK_BAREWORD, S_bare_const(S_newSV_maybe_utf8(word, wl)));
                    if (minus)
                        S_force_int('-', 0);
                    s = d;
                }
            }
        }
            [[fallthrough]];
        case EXPECT_ATTR_BLOCK:
        case EXPECT_BLOCK:
            p->bracket_stack[p->bracket_depth++] = EXPECT_STATEMENT;
            p->expectation = EXPECT_STATEMENT;
            break;
        case EXPECT_ATTR_TERM:
        case EXPECT_TERM_BLOCK:
            p->bracket_stack[p->bracket_depth++] = EXPECT_OPERATOR;
            p->expectation = EXPECT_STATEMENT;
            break;
        default: {
            // A block right after a list operator, as in "map {...} @list", is followed by a term;
            // otherwise an operator is expected.
            p->bracket_stack[p->bracket_depth++] =
                (char)(p->last_listop_pos == p->prev_token_start ? EXPECT_TERM : EXPECT_OPERATOR);
            s = S_skipspace(s);
            d = s;
            // Empty braces are an empty hash. The exception is an empty dereference inside a
            // string, which has nothing to refer to and is an error.
            if (*d == '}') {
                if (p->expectation == EXPECT_REF && p->lex_mode == LM_INTERP_CODE) {
                    p->expectation = EXPECT_TERM;
                    p->bufptr = s + 1;
                    S_yyerror("syntax error");
                    break;
                }
                p->lookahead_value.ival = 0;
                OPERATOR(TK_HASH_OPEN);
            }
            // Looks at the first item after the brace, without consuming it: a quoted string, a
            // q-like string, or a word. If a comma or "=>" follows, the braces hold a list and
            // make a hash; otherwise it is a block. Only the text in the buffer is considered.
            char* t = s;
            if (*s == '\'' || *s == '"' || *s == '`') {
                const char q = *t++;
                while (t < p->src_end && *t != q) {
                    if (*t == '\\' && (t[1] == '\\' || t[1] == q))
                        t++;
                    t++;
                }
                if (t < p->src_end)
                    t++;
            } else if (*s == 'q') {
                if (!S_isword(t[1]) || ((t[1] == 'q' || t[1] == 'x') && !S_isword(t[2]))) {
                    t += (S_isword(t[1]) ? 2 : 1);
                    while (t < p->src_end && S_isspace(*t))
                        t++;
                    if (t[0] == '=' && t[1] == '>')
                        goto anon_hash;
                    const char open = *t;
                    const char close = S_closing_delim(open);
                    t++;
                    if (open == close) {
                        while (t < p->src_end && *t != open) {
                            if (*t == '\\' && open != '\\' && t + 1 < p->src_end)
                                t++;
                            t++;
                        }
                    } else {
                        int brackets = 1;
                        while (t < p->src_end) {
                            if (*t == '\\' && t + 1 < p->src_end)
                                t++;
                            else if (*t == close && --brackets <= 0)
                                break;
                            else if (*t == open)
                                brackets++;
                            t++;
                        }
                    }
                    if (t < p->src_end)
                        t++;  /* the closing delimiter */
                } else {
                    while (S_is_idcont(t))
                        t += S_charlen(t);
                }
            } else if (S_is_idcont(t)) {
                while (S_is_idcont(t))
                    t += S_charlen(t);
            }
            while (t < p->src_end && S_isspace(*t))
                t++;
            // A word in lower case before a comma is more likely a function call, so "{ foo, 1 }"
            // is a block and "{ Foo, 1 }" a hash. With "=>" both are hashes.
            if ((*t == ',' && (*s == 'q' || !(*s >= 'a' && *s <= 'z'))) || (t[0] == '=' && t[1] == '>')) {
            anon_hash:
                p->lookahead_value.ival = 0;
                OPERATOR(TK_HASH_OPEN);
            }
            if (p->expectation == EXPECT_REF) {
                p->expectation = EXPECT_TERM;
            } else {
                // At the start of a statement the braces are a bare block, so the entry just
                // pushed is changed: another statement follows the '}'.
                p->bracket_stack[p->bracket_depth - 1] = EXPECT_STATEMENT;
                p->expectation = EXPECT_STATEMENT;
            }
            break;
        }
        }
        p->lookahead_value.ival = (I32)CopLINE(VK_curcop);
        if (S_isspace(*s) || *s == '#')
            p->pending_line = (U32)-1;
        PLAIN('{');
    }
    case '}':
        s++;
    rightbracket:
        // Also reached at the end of a format, which was opened with an entry on this stack. An
        // unmatched brace is reported and the expectation left as it is.
        if (p->bracket_depth <= 0) {
            S_yyerror("Unmatched right curly bracket");
        } else {
            p->expectation = (U8)p->bracket_stack[--p->bracket_depth];
        }
        if (p->bracket_depth < p->format_depth && p->lex_mode != LM_INTERP_CODE)
            p->format_depth = 0;
        if (p->lex_mode == LM_INTERP_CODE && p->bracket_depth == 0) {
            // This brace closes a form like "${name[1]}". It was opened without a token, so none
            // is returned for it; the string goes on with constant text.
            if (p->expectation & FAKE_BRACKET) {
                p->expectation &= ~FAKE_BRACKET;
                p->lex_mode = LM_INTERP_END;
                p->bufptr = s;
                goto retry;
            }
            if (s[0] == '-' && s[1] == '>')
                p->lex_mode = LM_INTERP_END_MAYBE;
            else if (*s != '[' && *s != '{')
                p->lex_mode = LM_INTERP_END;
        }
        if (p->expectation & FAKE_BRACKET) {
            p->expectation &= ~FAKE_BRACKET;
            p->bufptr = s;
            goto retry;
        }
        // A ';' is returned first and the '}' is queued behind it, so the last statement in a
        // block needs no semicolon of its own. The expectation taken from the stack applies after
        // the '}'.
        S_force_int('}', 0);
        p->lookahead_value.ival = 0;
        PLAIN(';');

    case '&':
        s++;
        if (*s++ == '&')
            AOPERATOR(TK_LOGICAL_AND, 0);
        s--;
        if (p->expectation == EXPECT_OPERATOR) {
            // An '&' at the beginning of a line, where an operator is expected and a name follows,
            // is probably a call after a forgotten semicolon. The warning is given for the line
            // before.
            if (p->bufptr == p->line_start && S_is_idfirst(s) && Vesk_ckwarn(WARN_SEMICOLON)) {
                CopLINE_set(VK_curcop, CopLINE(VK_curcop) - 1);
                Vesk_warner(WARN_SEMICOLON, "%s", "Semicolon seems to be missing");
                CopLINE_set(VK_curcop, CopLINE(VK_curcop) + 1);
            }
            AOPERATOR(TK_BIT_AND, OP_BIT_AND);
        }
        // s is one past the '&', and S_scan_ident wants the sigil itself.
        s = S_scan_ident(s - 1, p->tokenbuf, TOKENBUF_SIZE, true);
        if (!p->tokenbuf[0])
            PREREF('&');
        p->expectation = EXPECT_OPERATOR;
        S_force_ident(p->tokenbuf, '&');
        // The flag for a call written with '&' is passed in the upper byte of the value.
        p->lookahead_value.ival = OPpENTERSUB_AMPER << 8;
        TERM('&');

    case '|':
        s++;
        if (*s++ == '|')
            AOPERATOR(TK_LOGICAL_OR, 0);
        s--;
        AOPERATOR(TK_BIT_OR, OP_BIT_OR);

    case '=':
        s++;
        tmp = *s++;
        if (tmp == '=')
            OPOP(TK_EQUALITY, OP_EQ);
        if (tmp == '>') {
            p->lookahead_value.ival = 0;
            OPERATOR(',');
        }
        if (tmp == '~')
            OPOP(TK_BIND, OP_MATCH);
        if (tmp && S_isspace(*s) && strchr("+-*/%.^&|<", tmp))
            Vesk_ck_warner(WARN_SYNTAX, "Reversed %c= operator", (int)tmp);
        s--;
        // A format's name was read and its '=' must be the last thing on the line. The body is
        // then opened like a block; a bracket entry for it is pushed and popped again at the
        // closing '.'.
        if (p->bracket_depth < p->format_depth) {
            const char* t = s;
            while (*t == ' ' || *t == '\t' || *t == '\r')
                t++;
            if (*t == '\n' || *t == '#' || (!*t && t >= p->src_end)) {
                p->expectation = EXPECT_BLOCK;
                goto leftbracket;
            }
        }
        // A '=' at the start of a line with a letter after it begins documentation, but only where
        // a statement may start; elsewhere it is an assignment continued on a new line.
        if (p->expectation == EXPECT_STATEMENT && S_isalpha(tmp) &&
            (s == p->line_start + 1 || s[-2] == '\n')) {
            // From a file the rest of the line is dropped and the read loop discards lines. An
            // eval string is already complete in the buffer, so there the end is searched for
            // directly and the lines are counted on the way.
            if (p->src_handle || !VK_in_eval) {
                s = p->src_end;
                VK_doextract = true;
                goto dispatch;
            }
            /* documentation inside an eval string */
            for (d = s; d < p->src_end; d++) {
                if (*d == '\n') {
                    S_incline(d + 1);
                    if (!strncmp(d + 1, "=cut", 4)) {
                        d = (char*)memchr(d + 1, '\n', (size_t)(p->src_end - d - 1));
                        if (!d)
                            d = p->src_end;
                        else {
                            S_incline(d + 1);
                            d++;
                        }
                        break;
                    }
                }
            }
            s = d > p->src_end ? p->src_end : d;
            goto dispatch;
        }
        p->lookahead_value.ival = 0;
        OPERATOR(TK_ASSIGN);

    case '!':
        s++;
        tmp = *s++;
        if (tmp == '=') {
            if (*s == '~' && Vesk_ckwarn(WARN_SYNTAX)) {
                const char* t = s + 1;
                while (S_isspace(*t))
                    t++;
                if (*t == '/' || *t == '?' ||
                    ((*t == 'm' || *t == 's' || *t == 'y') && !S_isword(t[1])) ||
                    (t[0] == 't' && t[1] == 'r' && !S_isword(t[2])))
                    Vesk_ck_warner(WARN_SYNTAX, "!=~ should be !~");
            }
            OPOP(TK_EQUALITY, OP_NE);
        }
        if (tmp == '~')
            OPOP(TK_BIND, OP_NOT);
        s--;
        OPERATOR('!');

    case '<':
        // Where a term is expected '<' begins a here-document or a read from a handle. Both leave
        // their result in the parser state, and S_sublex_start makes a token of it.
        if (p->expectation != EXPECT_OPERATOR) {
            if (s[1] != '<' && !memchr(s, '>', (size_t)(p->src_end - s)))
                S_check_uni();
            if (s[1] == '<')
                s = S_scan_heredoc(s);
            else
                s = S_scan_inputsymbol(s);
            S_mark_line();
            p->expectation = EXPECT_OPERATOR;
            p->bufptr = s;
            return S_sublex_start();
        }
        s++;
        tmp = *s++;
        if (tmp == '<')
            AOPERATOR(TK_SHIFT, OP_LEFT_SHIFT);
        if (tmp == '=') {
            tmp = *s++;
            if (tmp == '>')
                OPOP(TK_EQUALITY, OP_NCMP);
            s--;
            OPOP(TK_RELATIONAL, OP_LE);
        }
        s--;
        OPOP(TK_RELATIONAL, OP_LT);
    case '>':
        s++;
        tmp = *s++;
        if (tmp == '>')
            AOPERATOR(TK_SHIFT, OP_RIGHT_SHIFT);
        if (tmp == '=')
            OPOP(TK_RELATIONAL, OP_GE);
        s--;
        OPOP(TK_RELATIONAL, OP_GT);

    case '$': {
        S_mark_line();
        // "$#" is the last index of an array if a name, a '{' or another sigil follows. tokenbuf
        // gets '@' in front, since it is the array that has to be looked up.
        if (s[1] == '#' && (S_is_idfirst(s + 2) || strchr("{$:+-", s[2]))) {
            p->tokenbuf[0] = '@';
            s = S_scan_ident(s + 1, p->tokenbuf + 1, TOKENBUF_SIZE - 1, false);
            if (p->expectation == EXPECT_OPERATOR)
                S_no_op("Array length", s);
            if (!p->tokenbuf[1])
                PREREF(TK_LASTINDEX);
            p->expectation = EXPECT_OPERATOR;
            p->pending_sigil = '#';
            PLAIN(TK_LASTINDEX);
        }
        // Variables in the argument line of a format may follow each other without commas. The
        // position is left unchanged, so the variable is read by the next call after the comma
        // made up here.
        if (p->expectation == EXPECT_OPERATOR && p->format_depth &&
            p->format_depth == p->bracket_depth) {
            p->bufptr = s;
            return S_deprecate_commaless_var_list();
        }
        p->tokenbuf[0] = '$';
        char* const before = s;
        s = S_scan_ident(s, p->tokenbuf + 1, TOKENBUF_SIZE - 1, false);
        if (p->expectation == EXPECT_OPERATOR)
            S_no_op("Scalar", before);
        if (!p->tokenbuf[1]) {
            if (s >= p->src_end)
                S_yyerror("Final $ should be \\$ or $name");
            PREREF('$');
        }
        if (p->tokenbuf[1] == '[' && !p->tokenbuf[2]) {
            /* $[ is the array base: 0 unless the statement's hints hold one */
            IV base = 0;
            if (CopHINTS(VK_curcop) & HINT_ARYBASE) {
                HV* const hh = VK_hintgv && GvGP(VK_hintgv) ? GvHV(VK_hintgv) : nullptr;
                SV** const svp = hh ? hv_fetch(hh, "$[", 2, 0) : nullptr;
                if (svp && *svp)
                    base = SvIV(*svp);
            }
            OP* const o = Vesk_newSVOP(OP_CONST, 0, Vesk_newSViv(base));
            o->private_ = OPpCONST_ARYBASE;
            p->lookahead_value.opval = o;
            TERM(TK_READY_TERM);
        }
        {
            const bool space_after = S_isspace(*s);
            const bool in_normal = p->lex_mode == LM_NORMAL;
            if (in_normal || p->bracket_depth)
                s = S_skipspace(s);
            // The sigil in tokenbuf is changed to that of the container, as "$x[0]" is an element
            // of @x and "$x{a}" one of %x. S_pending_ident looks the name up in this form.
            if ((p->expectation != EXPECT_REF || p->last_listop_pos == p->prev_token_start) &&
                S_intuit_more(s)) {
                if (*s == '[') {
                    p->tokenbuf[0] = '@';
                    if (Vesk_ckwarn(WARN_SYNTAX)) {
                        const char* t = s + 1;
                        while (S_isspace(*t) || S_is_idcont(t) || *t == '$')
                            t += S_charlen(t);
                        if (*t == ',') {
                            const char* b = p->bufptr;
                            while (S_isspace(*b))
                                b++;
                            const char* const close = strchr(t, ']');
                            if (close)
                                Vesk_warner(WARN_SYNTAX, "Multidimensional syntax %.*s not supported",
                                            (int)(close + 1 - b), b);
                        }
                    }
                } else if (*s == '{') {
                    p->tokenbuf[0] = '%';
                    if (!strcmp(p->tokenbuf + 1, "SIG") && Vesk_ckwarn(WARN_SYNTAX)) {
                        const char* const close = strchr(s, '}');
                        const char* eq = close ? strchr(close, '=') : nullptr;
                        if (eq) {
                            eq++;
                            while (S_isspace(*eq))
                                eq++;
                            if (S_is_idfirst(eq)) {
                                char word[TOKENBUF_SIZE];
                                STRLEN wl;
                                const char* t = S_scan_word((char*)eq, word, sizeof word, true, &wl);
                                while (S_isspace(*t))
                                    t++;
                                if (*t == ';') {
                                    GV* const gv = Vesk_gv_fetchpvn_flags(word, wl, 0, SVt_PVCV);
                                    if (gv && SvTYPE(gv) == SVt_PVGV && GvGP(gv) && GvCV(gv))
                                        Vesk_warner(WARN_SYNTAX, "You need to quote \"%s\"", word);
                                }
                            }
                        }
                    }
                }
            }
            p->expectation = EXPECT_OPERATOR;
            // After a list operator, "$fh" followed by space may be a filehandle with the list
            // after it. If the next text looks like the start of a term, a term is expected: in
            // print $fh "x" the variable is the handle, in print $x eq "y" it is not.
            if (in_normal && space_after && p->last_listop_pos == p->prev_token_start &&
                p->last_listop_type != OP_GREPSTART) {
                const char* t = s;
                bool term = false;
                if (strchr("$@\"'`q", *t) || !*t) {
                    term = true;
                } else if (strchr("&*<%", *t) && S_is_idfirst(t + 1)) {
                    term = true;
                } else if (S_is_idfirst(t)) {
                    char word[TOKENBUF_SIZE];
                    STRLEN wl;
                    S_scan_word((char*)t, word, sizeof word, true, &wl);
                    const I32 k = Vesk_keyword(word, (I32)wl, false);
                    // Words that are operators speak against a filehandle, and so does white space
                    // or '=' after a sign that could be either: "$x - 1" is a subtraction and "$x
                    // -1" after print is read as handle and number.
                    const I32 ak = k < 0 ? -k : k;
                    term = !(ak && (ak == KEY_x || ak == KEY_cmp || !strcmp(word, "ne") ||
                                    !strcmp(word, "lt") || !strcmp(word, "le") ||
                                    !strcmp(word, "gt") || !strcmp(word, "ge") ||
                                    !strcmp(word, "eq")));
                } else if (S_isdigit(*t) || (*t == '.' && S_isdigit(t[1]))) {
                    term = true;
                } else if (strchr("?-+", *t) && !S_isspace(t[1]) && t[1] != '=') {
                    term = true;
                } else if (*t == '/' && !S_isspace(t[1]) && t[1] != '=' && t[1] != '/') {
                    term = true;
                } else if (*t == '<' && t[1] == '<' && !S_isspace(t[2]) && t[2] != '=') {
                    term = true;
                }
                if (term)
                    p->expectation = EXPECT_TERM;
            }
        }
        p->pending_sigil = '$';
        p->lookahead_value.ival = 0;
        PLAIN('$');
    }

    case '@':
        if (p->expectation == EXPECT_OPERATOR)
            S_no_op("Array", s);
        p->tokenbuf[0] = '@';
        s = S_scan_ident(s, p->tokenbuf + 1, TOKENBUF_SIZE - 1, false);
        if (!p->tokenbuf[1])
            PREREF('@');
        if (p->lex_mode == LM_NORMAL)
            s = S_skipspace(s);
        if ((p->expectation != EXPECT_REF || p->last_listop_pos == p->prev_token_start) &&
            S_intuit_more(s)) {
            // A subscript after '@' makes a slice, and the braces mean that the container is a
            // hash. Skipping space is limited to normal mode, because in a string the space is
            // part of the text.
            if (*s == '{')
                p->tokenbuf[0] = '%';
            /* @a[...] or @a{...} with one subscript: meant $a[...] or $a{...}. */
            if ((*s == '[' || *s == '{') && Vesk_ckwarn(WARN_SYNTAX)) {
                const char* t = s + 1;
                while (*t && (S_is_idcont(t) || strchr(" \t$#+-'\"", *t)))
                    t++;
                if (*t == '}' || *t == ']') {
                    t++;
                    const char* const b = p->token_start;
                    Vesk_warner(WARN_SYNTAX, "Scalar value %.*s better written as $%.*s",
                                (int)(t - b), b, (int)(t - b - 1), b + 1);
                }
            }
        }
        S_mark_line();
        p->expectation = EXPECT_OPERATOR;
        p->pending_sigil = '@';
        p->lookahead_value.ival = 0;
        PLAIN('@');

    case '/':
        // "//" is an operator after a complete term and also after a unary operator that may do
        // without its argument; elsewhere it would be an empty pattern.
        if ((p->expectation == EXPECT_TERM_OR_DOR || p->expectation == EXPECT_OPERATOR) &&
            s[1] == '/') {
            s += 2;
            AOPERATOR(TK_DEFINED_OR, 0);
        }
        [[fallthrough]];
    case '?':
        // After a term '/' divides and '?' begins the conditional; otherwise both open a pattern
        // with themselves as delimiter.
        if (p->expectation == EXPECT_OPERATOR) {
            tmp = *s++;
            if (tmp == '?') {
                p->lookahead_value.ival = 0;
                OPERATOR('?');
            }
            AOPERATOR(TK_MULTIPLICATIVE, OP_DIVIDE);
        }
        if (p->last_unary_pos == p->prev_token_start &&
            !(p->last_unary_pos && s - p->last_unary_pos >= 5 &&
              !strncmp(p->last_unary_pos, "study", 5) && !S_isword(p->last_unary_pos[5])))
            S_check_uni();
        s = S_scan_pat(s, OP_MATCH);
        TERM(S_sublex_start());

    case '.':
        // The end of a format in the middle of its text: a '.' alone on a line, at the depth of
        // the format.
        if (p->format_depth && p->format_depth == p->bracket_depth &&
            (s == p->line_start || s[-1] == '\n') &&
            (s[1] == '\n' || (s[1] == '\r' && s[2] == '\n'))) {
            p->format_depth = 0;
            p->expectation = EXPECT_STATEMENT;
            s++;
            goto rightbracket;
        }
        // ".5" is a number only where a term is expected. After a term the '.' concatenates, and
        // "$x.5" joins the two.
        if (p->expectation == EXPECT_OPERATOR || !S_isdigit(s[1])) {
            tmp = *s++;
            if (*s == tmp) {
                s++;
                // Three dots are a form of the range operator, marked by OPf_SPECIAL; where a
                // statement is expected they stand for a statement of their own.
                if (*s == tmp && p->expectation != EXPECT_STATEMENT) {
                    s++;
                    p->lookahead_value.ival = OPf_SPECIAL;
                    OPERATOR(TK_RANGE);
                }
                if (*s == tmp) {
                    s++;
                    OPERATOR(TK_ELLIPSIS);
                }
                p->lookahead_value.ival = 0;
                OPERATOR(TK_RANGE);
            }
            AOPERATOR(TK_ADDITIVE, OP_CONCAT);
        }
        [[fallthrough]];
    case '0': case '1': case '2': case '3': case '4':
    case '5': case '6': case '7': case '8': case '9': {
        s = Vesk_scan_num(s, &p->lookahead_value);
        if (p->expectation == EXPECT_OPERATOR)
            S_no_op("Number", s);
        TERM(TK_READY_TERM);
    }

    case '\'': case '"': case '`': {
        const char q = *s;
        /* Reported before the string is read: reading on may move the buffer. */
        if (p->expectation == EXPECT_OPERATOR) {
            if (p->format_depth && p->format_depth == p->bracket_depth) {
                p->bufptr = s;
                return S_deprecate_commaless_var_list();
            }
            S_no_op(q == '`' ? "Backticks" : "String", S_quote_end_in_buffer(s));
        }
        s = S_scan_str(s, false, false);
        if (!s)
            S_missingterm(nullptr);
        if (q == '"') {
            I32 op = OP_CONST;
            STRLEN l;
            const char* const pv = SvPV(p->quote_text, l);
            // A double-quoted string without '$', '@', a backslash or a high byte has nothing to
            // interpolate and becomes a constant at once, without a nested level.
            for (STRLEN i = 0; i < l; i++)
                if (pv[i] == '$' || pv[i] == '@' || pv[i] == '\\' || (U8)pv[i] >= 0x80) {
                    op = OP_STRINGIFY;
                    break;
                }
            p->lookahead_value.ival = op;
        } else if (q == '`') {
            S_readpipe_override();
        } else {
            p->lookahead_value.ival = OP_CONST;
        }
        S_mark_line();
        p->expectation = EXPECT_OPERATOR;
        p->bufptr = s;
        return S_sublex_start();
    }

    case '\\':
        s++;
        if (p->quote_kind && S_isdigit(*s))
            Vesk_ck_warner(WARN_SYNTAX, "Can't use \\%c to mean $%c in expression", *s, *s);
        if (p->expectation == EXPECT_OPERATOR)
            S_no_op("Backslash", s);
        p->lookahead_value.ival = 0;
        OPERATOR(TK_BACKSLASH);

    case 'v':
        if (S_isdigit(s[1]) && p->expectation != EXPECT_OPERATOR) {
            char* start = s + 2;
            while (S_isdigit(*start) || *start == '_')
                start++;
            // With a dot and a digit this can only be a version string. A single component such as
            // v65 is taken for one only where a term is expected and no symbol of that name
            // exists; otherwise it is a word.
            if (*start == '.' && S_isdigit(start[1])) {
                s = Vesk_scan_num(s, &p->lookahead_value);
                TERM(TK_READY_TERM);
            }
            if (!S_isalpha(*start) &&
                (p->expectation == EXPECT_TERM || p->expectation == EXPECT_REF ||
                 p->expectation == EXPECT_STATEMENT || p->expectation == EXPECT_TERM_OR_DOR)) {
                GV* const gv = Vesk_gv_fetchpvn_flags(s, (STRLEN)(start - s), 0, SVt_PVCV);
                if (!gv) {
                    s = Vesk_scan_num(s, &p->lookahead_value);
                    TERM(TK_READY_TERM);
                }
            }
        }
        goto keylookup;
    case 'x':
        // The repetition operator may be written against its count, as in "$s x3", which would
        // otherwise be read as the word x3.
        if (S_isdigit(s[1]) && p->expectation == EXPECT_OPERATOR) {
            s++;
            AOPERATOR(TK_MULTIPLICATIVE, OP_REPEAT);
        }
        goto keylookup;

    case '_':
    case 'a': case 'A': case 'b': case 'B': case 'c': case 'C': case 'd': case 'D':
    case 'e': case 'E': case 'f': case 'F': case 'g': case 'G': case 'h': case 'H':
    case 'i': case 'I': case 'j': case 'J': case 'k': case 'K': case 'l': case 'L':
    case 'm': case 'M': case 'n': case 'N': case 'o': case 'O': case 'p': case 'P':
    case 'q': case 'Q': case 'r': case 'R': case 's': case 'S': case 't': case 'T':
    case 'u': case 'U': case 'V': case 'w': case 'W': case 'X': case 'y': case 'Y':
    case 'z': case 'Z':
    keylookup: {
        p->bufptr = s;
        s = S_scan_word(s, p->tokenbuf, TOKENBUF_SIZE, false, &len);
        // After a quote-like word the next character is its delimiter, whatever it is. "s:a:b:" is
        // therefore not a label, and "y::" is not the beginning of a package name.
        const bool anydelim = (len == 1 && strchr("msyq", p->tokenbuf[0])) ||
                              (len == 2 && ((p->tokenbuf[0] == 't' && p->tokenbuf[1] == 'r') ||
                                            (p->tokenbuf[0] == 'q' && strchr("qwxr", p->tokenbuf[1]))));
        if (!anydelim && s[0] == ':' && s[1] == ':' && strcmp(p->tokenbuf, "CORE"))
            goto just_a_word;
        d = s;
        while (d < p->src_end && S_isspace(*d))
            d++;
        // A word before "=>" is a string even if it is a keyword, so this comes before the plug-in
        // and the keyword lookup. Only the rest of the buffer is examined.
        if (d[0] == '=' && d[1] == '>') {
            S_mark_line();
            p->lookahead_value.opval = S_bare_const(S_newSV_maybe_utf8(p->tokenbuf, len));
            TERM(TK_BAREWORD);
        }
        orig_keyword = 0;
        override_gv = nullptr;
        override_global = false;
        {
            OP* o = nullptr;
            // The plug-in reads on from bufptr if it takes the word. If it declines, the position
            // returns to the start of the word, which later checks expect.
            p->bufptr = s;
            const int result = VK_keyword_plugin(p->tokenbuf, (STRLEN)len, &o);
            if (result == KEYWORD_PLUGIN_STMT || result == KEYWORD_PLUGIN_EXPR) {
                p->lookahead_value.opval = o;
                S_mark_line();
                p->expectation = result == KEYWORD_PLUGIN_STMT ? EXPECT_STATEMENT : EXPECT_OPERATOR;
                return result == KEYWORD_PLUGIN_STMT ? TK_PLUGIN_STMT : TK_PLUGIN_EXPR;
            }
            if (result != KEYWORD_PLUGIN_DECLINE)
                Vesk_croak("Bad plugin affecting keyword '%s'", p->tokenbuf);
            p->bufptr = p->token_start;
        }
        tmp = Vesk_keyword(p->tokenbuf, (I32)len, false);
        // A word and a single colon at the start of a statement is a label, also if the word is a
        // keyword.
        if (!anydelim && p->expectation == EXPECT_STATEMENT && d < p->src_end && *d == ':' &&
            d[1] != ':') {
            s = d + 1;
            p->lookahead_value.pval = Vesk_savepvn(p->tokenbuf, (I32)len);
            S_mark_line();
            PLAIN(TK_LABEL);
        }
        if (tmp < 0) {
            GV* gv = nullptr;
            GV* hidden = nullptr;
            GV** gvp = nullptr;
            // A replaceable built-in: first a sub imported into the current package, then one in
            // the global override package. A sub that was defined there but not imported does not
            // replace it, and is remembered only to warn that the built-in is called.
            if (p->expectation != EXPECT_OPERATOR && !(s[0] == ':' && s[1] == ':')) {
                gv = Vesk_gv_fetchpvn_flags(p->tokenbuf, len, 0, SVt_PVCV);
                if (gv && SvTYPE(gv) == SVt_PVGV && GvGP(gv) && GvCV(gv) && !GvCVGEN(gv)) {
                    if (GvFLAGS(gv) & GVf_IMPORTED_CV)
                        override_gv = gv;
                    else if (!(CvFLAGS(GvCV(gv)) & CVf_METHOD))
                        hidden = gv;
                }
                if (!override_gv && VK_globalstash) {
                    gvp = (GV**)hv_fetch(VK_globalstash, p->tokenbuf, (I32)len, 0);
                    GV* const g = gvp ? *gvp : nullptr;
                    if (g && SvTYPE(g) == SVt_PVGV && GvGP(g) && GvCV(g) &&
                        (GvFLAGS(g) & GVf_IMPORTED_CV)) {
                        override_gv = g;
                        override_global = true;
                    }
                }
            }
            // With tmp at 0 the word is handled as a call of the override's sub. orig_keyword
            // still says which built-in it was, which keeps S_bareword from reading it as an
            // indirect method call.
            if (override_gv) {
                orig_keyword = tmp;
                tmp = 0;
            } else if (-tmp == KEY_lock && gv && SvTYPE(gv) == SVt_PVGV && GvGP(gv) && GvCV(gv) &&
                       !gvp) {
                tmp = 0;  /* any sub named lock wins over the built-in */
            } else {
                tmp = -tmp;
                if (tmp == KEY_dump)
                    Vesk_ck_warner(WARN_MISC, "dump() better written as CORE::dump()");
                if (hidden && tmp != KEY_x && tmp != KEY_CORE)
                    Vesk_ck_warner(WARN_AMBIGUOUS, "Ambiguous call resolved as CORE::%s(), %s",
                                   GvNAME(hidden), "qualify as such or use &");
            }
        }
    reserved_word:
        if (!tmp)
            goto just_a_word;
        {
            // Most keywords need nothing beyond their row in the table, and the form says how to
            // return them. Those marked KF_NONE go on to the special handling below.
            const keyword_info& ki = VK_keyword_info[tmp];
            switch (ki.form) {
            case KF_LOP_TERM:
                if (tmp == KEY_die || tmp == KEY_warn)
                    VK_hints |= HINT_BLOCK_SCOPE;
                if (tmp == KEY_dbmopen)
                    Vesk_gv_fetchpvn_flags("AnyDBM_File::ISA", 16, GVFETCH_ADDMULTI, SVt_PVAV);
                if (tmp == KEY_open) {
                    s = S_skipspace(s);
                    // In "open FOO || die" the operator binds to the name and not to the call, so
                    // it is warned about. The scan looks for a word followed by an operator
                    // character.
                    if (S_is_idfirst(s)) {
                        const char* t = s;
                        while (S_is_idcont(t))
                            t += S_charlen(t);
                        const int wl = (int)(t - s);
                        while (S_isspace(*t))
                            t++;
                        if (strchr("|&*+-=!?:.", *t) && !(t[0] == '=' && t[1] == '>'))
                            Vesk_ck_warner_d(WARN_PRECEDENCE, "Precedence problem: open %.*s should be open(%.*s)",
                                             wl, s, wl, s);
                    }
                }
                return S_lop(ki.optype, EXPECT_TERM, s);
            case KF_LOP_REF:
                if (tmp == KEY_print || tmp == KEY_printf || tmp == KEY_say)
                    S_checkcomma(s, p->tokenbuf, "filehandle");
                if (tmp == KEY_sort) {
                    S_checkcomma(s, p->tokenbuf, "subroutine name");
                    s = S_skipspace(s);
                    if (*s == ';' || *s == ')')
                        Vesk_croak("sort is now a reserved word");
                    // The name of a comparison sub is queued in advance. S_lop sees the filled
                    // queue and does not look for a '(' behind the name.
                    p->expectation = EXPECT_TERM;
                    s = S_force_word(s, TK_BAREWORD, true, true, false);
                }
                return S_lop(ki.optype, EXPECT_REF, s);
            case KF_UNI:
                if (tmp == KEY_chdir)
                    Vesk_gv_fetchpvn_flags("ENV", 3, GVFETCH_ADD, SVt_PVHV);
                if (tmp == KEY_write)
                    Vesk_gv_fetchpvn_flags("\f", 1, GVFETCH_ADD, SVt_PV);
                UNI(ki.optype);
            case KF_UNI_DOR:
                UNI3(ki.optype, EXPECT_TERM_OR_DOR, true);
            case KF_NULLARY:
                p->lookahead_value.ival = ki.optype;
                p->expectation = EXPECT_OPERATOR;
                p->bufptr = s;
                return TK_FUNC_NULLARY;
            case KF_LOOPEX:
                // A label may follow; a keyword there, such as the "if" of a modifier, is not
                // taken for one.
                s = S_force_word(s, TK_BAREWORD, true, false, false);
                p->lookahead_value.ival = ki.optype;
                p->expectation = EXPECT_TERM;
                p->bufptr = s;
                return TK_LOOP_CONTROL;
            case KF_STRCMP_REL:
                OPOP(TK_RELATIONAL, ki.optype);
            case KF_STRCMP_EQ:
                OPOP(TK_EQUALITY, ki.optype);
            case KF_STMT:
                p->lookahead_value.ival = (I32)CopLINE(VK_curcop);
                OPERATOR(ki.token);
            case KF_BLOCK:
                p->lookahead_value.ival = 0;
                PREBLOCK(ki.token);
            case KF_NONE:
                break;
            }
        }
        /* Keywords with their own handling. */
        switch (tmp) {
        case KEY___FILE__: {
            GV* const fgv = VK_curcop ? VK_curcop->filegv : nullptr;
            SV* const name = fgv && GvGP(fgv) && GvSV(fgv) ? Vesk_newSVsv(GvSV(fgv)) : Vesk_newSVpvn("", 0);
            p->lookahead_value.opval = Vesk_newSVOP(OP_CONST, 0, name);
            TERM(TK_READY_TERM);
        }
        case KEY___LINE__:
            p->lookahead_value.opval =
                Vesk_newSVOP(OP_CONST, 0, Vesk_newSVpvf("%ld", (long)CopLINE(VK_curcop)));
            TERM(TK_READY_TERM);
        case KEY___PACKAGE__: {
            const char* const name = VK_curstash ? HvNAME(VK_curstash) : nullptr;
            p->lookahead_value.opval = Vesk_newSVOP(
                OP_CONST, 0, name ? Vesk_newSVpvn_share(name, (I32)strlen(name), 0) : Vesk_newSV(0));
            TERM(TK_READY_TERM);
        }
        case KEY___DATA__:
        case KEY___END__:
            // In an eval only __DATA__ opens the handle. In either case the remaining text is not
            // program code, and the jump ends the source.
            if (p->src_handle && (!VK_in_eval || tmp == KEY___DATA__))
                S_open_data_handle(tmp == KEY___DATA__);
            goto fake_eof;
        case KEY_AUTOLOAD: case KEY_BEGIN: case KEY_UNITCHECK: case KEY_DESTROY:
        case KEY_END: case KEY_INIT: case KEY_CHECK:
            // These blocks may be written without "sub". s goes back to the beginning of the word,
            // which the code for subs then reads as the name. Elsewhere the word is an ordinary
            // one.
            if (p->expectation == EXPECT_STATEMENT) {
                s = p->bufptr;
                goto really_sub;
            }
            goto just_a_word;
        case KEY_CORE:
            if (s[0] != ':' || s[1] != ':')
                goto just_a_word;
            // After CORE:: the word must be a keyword. Its sign is dropped, so overriding subs are
            // not considered. For require and do the form is remembered and passed to the parser
            // in the token's value.
            s = S_scan_word(s + 2, p->tokenbuf, TOKENBUF_SIZE, false, &len);
            tmp = Vesk_keyword(p->tokenbuf, (I32)len, false);
            if (!tmp)
                Vesk_croak("CORE::%s is not a keyword", p->tokenbuf);
            if (tmp < 0)
                tmp = -tmp;
            if (tmp == KEY_require || tmp == KEY_do)
                orig_keyword = tmp;
            goto reserved_word;
        default:
            break;
        }
        if (tmp == KEY_not) {
            s = S_skipspace(s);
            // With a parenthesis directly after it, "not" is parsed like a function call;
            // otherwise it has the low precedence of the word operators.
            if (*s == '(') {
                p->lookahead_value.ival = OP_NOT;
                p->expectation = EXPECT_OPERATOR;
                p->bufptr = s;
                return TK_UNARY_PAREN;
            }
            OPERATOR(TK_LOW_NOT);
        }
        if (tmp == KEY_x) {
            if (p->expectation == EXPECT_OPERATOR)
                AOPERATOR(TK_MULTIPLICATIVE, OP_REPEAT);
            S_check_uni();
            goto just_a_word;
        }
        if (tmp == KEY_and) { p->lookahead_value.ival = OP_AND; OPERATOR(TK_LOW_AND); }
        if (tmp == KEY_or) { p->lookahead_value.ival = OP_OR; OPERATOR(TK_LOW_OR); }
        if (tmp == KEY_xor) { p->lookahead_value.ival = OP_XOR; OPERATOR(TK_LOW_OR); }
        if (tmp == KEY_for || tmp == KEY_foreach) {
            p->lookahead_value.ival = (I32)CopLINE(VK_curcop);
            s = S_skipspace(s);
            // Checks early that a loop variable begins with '$', after an optional my or our and a
            // class name. Nothing is consumed, and the real tokens are read by later calls.
            if (p->expectation == EXPECT_STATEMENT && S_is_idfirst(s)) {
                char* t = s;
                if (p->src_end - t >= 3 && !strncmp(t, "my", 2) && S_isspace(t[2]))
                    t += 2;
                else if (p->src_end - t >= 4 && !strncmp(t, "our", 3) && S_isspace(t[3]))
                    t += 3;
                while (S_isspace(*t))
                    t++;
                if (S_is_idfirst(t)) {
                    char word[TOKENBUF_SIZE];
                    STRLEN wl;
                    t = S_scan_word(t, word, sizeof word, true, &wl);
                }
                while (S_isspace(*t))
                    t++;
                if (*t != '$')
                    Vesk_croak("Missing $ on loop variable");
            }
            p->lookahead_value.ival = (I32)CopLINE(VK_curcop);
            OPERATOR(TK_KW_FOREACH);
        }
        if (tmp == KEY_continue) {
            /* under the switch feature, `continue` not followed by a block
             * is the op that leaves a `when` */
            if ((VK_hints & HINT_LOCALIZE_HH) && S_feature_is_enabled("switch", 6) &&
                *(s = S_skipspace(s)) != '{') {
                p->lookahead_value.ival = OP_CONTINUE;
                p->expectation = EXPECT_OPERATOR;
                p->bufptr = s;
                return TK_FUNC_NULLARY;
            }
            p->lookahead_value.ival = 0;
            PREBLOCK(TK_KW_CONTINUE);
        }
        if (tmp == KEY_do) {
            s = S_skipspace(s);
            if (*s == '{') {
                p->lookahead_value.ival = 0;
                PRETERMBLOCK(TK_KW_DO);
            }
            // "do" with a name calls a sub, and the name is queued unless it is a keyword. An
            // expression is left for the next call and names a file.
            if (*s != '\'')
                s = S_force_word(s, TK_BAREWORD, true, true, false);
            p->lookahead_value.ival = orig_keyword == KEY_do ? 1 : 0;
            OPERATOR(TK_KW_DO);
        }
        if (tmp == KEY_eval) {
            s = S_skipspace(s);
            if (*s == '{') {
                // The block and the string form differ in the op and in what is expected next.
                // last_listop_type is left unchanged for both.
                p->expectation = EXPECT_TERM_BLOCK;
                UNI3(OP_ENTERTRY, EXPECT_TERM_BLOCK, false);
            }
            UNI3(OP_ENTEREVAL, EXPECT_TERM, false);
        }
        if (tmp == KEY_require) {
            s = S_skipspace(s);
            if (S_isdigit(*s)) {
                // A version is queued if one follows. Otherwise a bare name is queued, and
                // tokenbuf is emptied beforehand so that the test after it sees only a word that
                // was really read.
                s = S_force_version(s, false);
            } else if (*s != 'v' || !S_isdigit(s[1]) || (s = S_force_version(s, true), *s == 'v')) {
                p->tokenbuf[0] = '\0';
                s = S_force_word(s, TK_BAREWORD, true, true, false);
                if (S_is_idfirst(p->tokenbuf))
                    Vesk_gv_stashpvn(p->tokenbuf, (U32)strlen(p->tokenbuf), GVFETCH_ADD);
                else if (*s == '<')
                    S_yyerror("<> should be quotes");
            }
            p->lookahead_value.ival = orig_keyword == KEY_require ? 1 : 0;
            p->expectation = EXPECT_TERM;
            p->bufptr = s;
            p->last_unary_pos = p->token_start;
            p->last_listop_type = OP_REQUIRE;
            return TK_KW_REQUIRE;
        }
        if (tmp == KEY_return) {
            p->lookahead_value.ival = OP_RETURN;
            OPERATOR(TK_LIST);
        }
        if (tmp == KEY_local) {
            p->lookahead_value.ival = 0;
            OPERATOR(TK_KW_LOCAL);
        }
        if (tmp == KEY_my || tmp == KEY_our || tmp == KEY_state) {
            // Stays set while the declaration is lexed, and S_pending_ident then declares the
            // variables it meets in place of looking them up.
            p->decl_keyword = (U16)tmp;
            s = S_skipspace(s);
            if (S_is_idfirst(s)) {
                char word[TOKENBUF_SIZE];
                STRLEN wl;
                char* const after = S_scan_word(s, word, sizeof word, true, &wl);
                if (wl == 3 && !memcmp(word, "sub", 3)) {
                    s = after;
                    goto really_sub;
                }
                // A word between the keyword and the variable is a class name. An unknown one is
                // an error, but lexing goes on after it.
                p->decl_stash = S_find_in_my_stash(word, wl);
                if (!p->decl_stash) {
                    p->bufptr = after;
                    char msg[TOKENBUF_SIZE + 32];
                    snprintf(msg, sizeof msg, "No such class %.1000s", word);
                    S_yyerror(msg);
                }
                s = after;
            }
            p->lookahead_value.ival = 1;
            OPERATOR(TK_KW_MY);
        }
        if (tmp == KEY_package) {
            s = S_force_word(s, TK_BAREWORD, false, true, false);
            s = S_skipspace(s);
            // The version is queued after the name and so reaches the parser before it; the queue
            // holds one entry for each even if there is no version.
            s = S_force_strict_version(s);
            p->lookahead_value.ival = 0;
            OPERATOR(TK_KW_PACKAGE);
        }
        if (tmp == KEY_use || tmp == KEY_no) {
            s = S_tokenize_use(tmp == KEY_use, s);
            OPERATOR(TK_KW_USE);
        }
        if (tmp == KEY_sub || tmp == KEY_format) {
        really_sub: {
            const bool is_format = tmp == KEY_format;
            s = S_skipspace(s);
            bool have_name = false;
            /* an offset: skipping space may move the buffer */
            const STRLEN name_off = (STRLEN)(s - SvPVX(p->src_text));
            std::string subname = "?";
            if (S_is_idfirst(s) || *s == '\'' || (s[0] == ':' && s[1] == ':')) {
                have_name = true;
                char word[TOKENBUF_SIZE];
                STRLEN wl;
                s = S_scan_word(s, word, sizeof word, true, &wl);
                if (memchr(word, ':', wl)) {
                    subname.assign(word, wl);
                } else {
                    const char* const pkg = VK_curstash && HvNAME(VK_curstash) ? HvNAME(VK_curstash)
                                                                               : "main";
                    subname = std::string(pkg) + "::" + std::string(word, wl);
                }
                s = S_skipspace(s);
            } else if (p->decl_keyword && tmp != KEY_sub && tmp != KEY_format) {
                Vesk_croak("Missing name in \"my sub\"");
            }
            p->expectation = have_name ? EXPECT_BLOCK : EXPECT_TERM_BLOCK;
            if (is_format) {
                // One more than the current depth: the '=' that follows finds the bracket depth
                // below it and opens the body.
                if (*s == '=')
                    p->format_depth = p->bracket_depth + 1;
                if (have_name)
                    S_force_word(SvPVX(p->src_text) + name_off, TK_BAREWORD, false, true, true);
                p->lookahead_value.ival = 0;
                OPERATOR(TK_KW_FORMAT);
            }
            if (*s == '(') {
                char* const e = S_scan_str(s, false, false);
                if (!e)
                    Vesk_croak("Prototype not terminated");
                s = S_skipspace(e);
                char* w = SvPVX(p->quote_text);
                char* r = w;
                char* const end = w + SvCUR(p->quote_text);
                // White space is removed from the prototype in place, so "$ ; $" becomes "$;$"
                // before it is checked.
                for (; r < end; r++)
                    if (!S_isspace(*r))
                        *w++ = *r;
                *w = '\0';
                SvCUR_set(p->quote_text, (STRLEN)(w - SvPVX(p->quote_text)));
                S_check_prototype(SvPVX(p->quote_text), subname.c_str());
                // A plain copy is queued, because the scanned string carries its delimiter in the
                // integer slot. The prototype is queued before the name, and the parser gets them
                // the other way round.
                SV* const proto = Vesk_newSVpvn(SvPVX(p->quote_text), SvCUR(p->quote_text));
                SvREFCNT_dec(p->quote_text);
                p->quote_text = nullptr;
                S_force_op(TK_READY_TERM, Vesk_newSVOP(OP_CONST, 0, proto));
            }
            if (*s == ':' && s[1] != ':')
                p->expectation = have_name ? EXPECT_ATTR_BLOCK : EXPECT_ATTR_TERM;
            else if (*s != '{' && tmp == KEY_sub) {
                if (!have_name)
                    Vesk_croak("Illegal declaration of anonymous subroutine");
                if (*s != ';' && *s != '}')
                    Vesk_croak("Illegal declaration of subroutine %s", subname.c_str());
            }
            p->lookahead_value.ival = 0;
            if (!have_name) {
                p->bufptr = s;
                return TK_KW_ANON_SUB;
            }
            const U8 keep = p->expectation;
            S_force_word(SvPVX(p->src_text) + name_off, TK_BAREWORD, false, true, true);
            p->expectation = keep;
            p->bufptr = s;
            const bool my_sub = p->decl_keyword && tmp != KEY_sub;
            return my_sub ? TK_KW_MY_SUB : TK_KW_SUB;
        }
        }
        if (tmp == KEY_q) {
            s = S_scan_str(s, false, false);
            if (!s)
                S_missingterm(nullptr);
            p->lookahead_value.ival = OP_CONST;
            TERM(S_sublex_start());
        }
        if (tmp == KEY_qq) {
            s = S_scan_str(s, false, false);
            if (!s)
                S_missingterm(nullptr);
            p->lookahead_value.ival = OP_STRINGIFY;
            // S_scan_str has noted the delimiter. For qq a single quote must not switch
            // interpolation off, so the note is erased.
            if (SvIVX(p->quote_text) == DELIM_SINGLE_QUOTE)
                SvIV_set(p->quote_text, 0);
            TERM(S_sublex_start());
        }
        if (tmp == KEY_qx) {
            s = S_scan_str(s, false, false);
            if (!s)
                S_missingterm(nullptr);
            S_readpipe_override();
            TERM(S_sublex_start());
        }
        if (tmp == KEY_qw) {
            s = S_scan_str(s, false, false);
            if (!s)
                S_missingterm(nullptr);
            // Tokens are queued from the end of the list: the ')' and then the words as one list
            // op, while the '(' is returned directly. The expectation set here is the one that
            // holds after the ')'. An empty list queues only the ')'.
            p->expectation = EXPECT_OPERATOR;
            S_force_int(')', 0);
            OP* words = nullptr;
            STRLEN l;
            const char* q = SvPV(p->quote_text, l);
            const char* const qe = q + l;
            bool warned = false;
            while (q < qe) {
                while (q < qe && S_isspace(*q))
                    q++;
                if (q >= qe)
                    break;
                const char* const w = q;
                while (q < qe && !S_isspace(*q)) {
                    if (!warned && Vesk_ckwarn(WARN_QW)) {
                        if (*q == ',')
                            Vesk_warner(WARN_QW, "Possible attempt to separate words with commas");
                        else if (*q == '#')
                            Vesk_warner(WARN_QW, "Possible attempt to put comments in qw() list");
                    }
                    q++;
                }
                if (!warned && Vesk_ckwarn(WARN_QW) && (memchr(w, ',', (size_t)(q - w)) || memchr(w, '#', (size_t)(q - w))))
                    warned = true;
                // Each word is a constant of its own that inherits the UTF-8 flag, and a doubled
                // backslash in it is reduced as in a single-quoted string.
                SV* word = Vesk_newSVpvn(w, (STRLEN)(q - w));
                if (SvUTF8(p->quote_text))
                    SvUTF8_on(word);
                SV* const sv = S_tokeq(word);
                words = Vesk_append_elem(OP_LIST, words, Vesk_newSVOP(OP_CONST, 0, sv));
            }
            if (words)
                S_force_op(TK_READY_TERM, words);
            SvREFCNT_dec(p->quote_text);
            p->quote_text = nullptr;
            p->expectation = EXPECT_TERM;
            p->lookahead_value.ival = 0;
            PLAIN('(');
        }
        if (tmp == KEY_m || tmp == KEY_qr) {
            // The scanner reports OP_MATCH for both kinds. The value is corrected before
            // S_sublex_start reads it, so that the nested level knows which one it is in.
            s = S_scan_pat(s, tmp == KEY_m ? OP_MATCH : OP_QR);
            if (tmp == KEY_qr)
                p->lookahead_value.ival = OP_QR;
            TERM(S_sublex_start());
        }
        if (tmp == KEY_s) {
            s = S_scan_subst(s);
            if (p->lookahead_value.ival)
                TERM(S_sublex_start());
            TERM(1);
        }
        if (tmp == KEY_tr || tmp == KEY_y) {
            s = S_scan_trans(s);
            TERM(S_sublex_start());
        }
        goto just_a_word;
    }
    just_a_word:
        return S_bareword(s, len, orig_keyword, override_gv, override_global);
    }
#undef RET
}

/* Whether a bare word followed by a name or a $ variable is an indirect
 * method call (NAME OBJECT); queues the class name when it is one. */
static I32 S_intuit_method(char* start, GV* gv, CV* cv) {
    // Returns 0 when the word is no method name, otherwise the token for it with the class name
    // already queued or the object variable still to be read. gv and cv are what is known about
    // the word itself; start is the text after it.
    parser_state* const p = VK_P;
    // A word that is an open handle, or a sub whose first parameter is a handle, takes what
    // follows as an ordinary argument.
    if (gv) {
        if (SvTYPE(gv) == SVt_PVGV && GvGP(gv) && GvIOp(gv))
            return 0;
        if (cv && SvPOK(cv)) {
            const char* proto = SvPVX(cv);
            if (*proto == ';')
                proto++;
            if (*proto == '*')
                return 0;
        }
        if (!cv)
            gv = nullptr;
    }
    char tmpbuf[TOKENBUF_SIZE];
    STRLEN len;
    char* s = S_scan_word(start + (*start == '$'), tmpbuf, sizeof tmpbuf, true, &len);
    // With a variable next, "new $class" is a method call. After print and say, or with a word
    // that begins with a capital letter, the word is more likely a handle and the variable is what
    // to print.
    if (*start == '$') {
        if (gv || p->last_listop_type == OP_PRINT || p->last_listop_type == OP_SAY ||
            (p->tokenbuf[0] >= 'A' && p->tokenbuf[0] <= 'Z'))
            return 0;
        /* Reading on may move the buffer: the start is kept as an offset. */
        const STRLEN start_pos = (STRLEN)(start - SvPVX(p->src_text));
        s = S_skipspace(s);
        p->bufptr = SvPVX(p->src_text) + start_pos;
        p->expectation = EXPECT_REF;
        return *s == '(' ? TK_METHOD_WORD_PAREN : TK_METHOD_WORD;
    }
    if (Vesk_keyword(tmpbuf, (I32)len, false))
        return 0;
    // The trailing "::" states that this is a package, so no further test is needed; it is cut off
    // from the name.
    if (len > 2 && tmpbuf[len - 2] == ':' && tmpbuf[len - 1] == ':') {
        len -= 2;
        tmpbuf[len] = '\0';
        goto bare_package;
    }
    {
        // If the second word is itself a known sub, the text is a call with a call as its argument
        // and not a method of a class.
        GV* const indirgv = Vesk_gv_fetchpvn_flags(tmpbuf, len, 0, SVt_PVCV);
        if (indirgv && SvTYPE(indirgv) == SVt_PVGV && GvGP(indirgv) && GvCV(indirgv) &&
            !GvCVGEN(indirgv))
            return 0;
        // The second word passes for a class if the first one is not a known sub, or if a handle
        // or a package of that name exists. Before "=>" it is a string after all.
        if (!gv || (indirgv && SvTYPE(indirgv) == SVt_PVGV && GvGP(indirgv) && GvIOp(indirgv)) ||
            Vesk_gv_stashpvn(tmpbuf, (U32)len, 0)) {
            s = S_skipspace(s);
            if (p->src_end - s > 1 && s[0] == '=' && s[1] == '>')
                return 0;
            goto bare_package;
        }
    }
    return 0;
bare_package:
    S_force_op(TK_BAREWORD, S_bare_const(S_newSV_maybe_utf8(tmpbuf, len)));
    p->expectation = EXPECT_TERM;
    p->bufptr = s;
    return *s == '(' ? TK_METHOD_WORD_PAREN : TK_METHOD_WORD;
}

/* S_intuit_method for a caller that goes on at *sp: looking ahead may read
 * on and move the source buffer, so the place is kept as an offset. */
static I32 S_intuit_method_keeping(char** sp, GV* gv, CV* cv) {
    parser_state* const p = VK_P;
    const STRLEN pos = (STRLEN)(*sp - SvPVX(p->src_text));
    const I32 tmp = S_intuit_method(*sp, gv, cv);
    *sp = SvPVX(p->src_text) + pos;
    return tmp;
}

/* Hint bit: strict subs. */
static constexpr U32 HINT_STRICT_SUBS = 0x200;
/* Warning categories of barewords. */
static constexpr U32 WARN_BAREWORD = 30;
static constexpr U32 WARN_RESERVED = 37;
/* Operand class of the file-test operators in the op-type table. */
static constexpr U32 OA_FILESTATOP_CLASS = 12;

/* A word that is no keyword: a package name, a method or sub call, a
 * filehandle or a plain string. gv is the override the keyword lookup
 * found (or null); from_global says it came from CORE::GLOBAL. */
static I32 S_bareword(char* s, STRLEN len, I32 orig_keyword, GV* gv, bool from_global) {
    parser_state* const p = VK_P;
    // The character just before the word, or NUL when there is none or the previous token begins
    // at this very place. It is fetched now because the buffer may move later; below it reveals
    // "-word" and operators written against the word.
    const char prev_byte = p->bufptr == p->prev_token_start ? '\0'
                           : p->bufptr > SvPVX(p->src_text) ? p->bufptr[-1] : '\0';
    bool qualified = false;
    /* 1. A package qualifier continues the name. */
    if ((*s == '\'' && S_is_idfirst(s + 1)) || (s[0] == ':' && s[1] == ':')) {
        const char* const sep = *s == '\'' ? "'" : "::";
        STRLEN more;
        char* const after = S_scan_word(s, p->tokenbuf + len, TOKENBUF_SIZE - len, true, &more);
        if (!more)
            Vesk_croak("Bad name after %s%s", p->tokenbuf, sep);
        s = after;
        len += more;
        qualified = true;
        gv = nullptr;
    } else if (len == 0) {
        qualified = true;
    }
    /* 2. */
    if (p->expectation == EXPECT_OPERATOR) {
        // A word that starts a line where an operator is expected points to a missing semicolon,
        // and the message gives the previous line.
        if (p->bufptr == p->line_start) {
            CopLINE_set(VK_curcop, CopLINE(VK_curcop) - 1);
            Vesk_warner(WARN_SEMICOLON, "Semicolon seems to be missing");
            CopLINE_set(VK_curcop, CopLINE(VK_curcop) + 1);
        } else {
            S_no_op("Bareword", s);
        }
    }
    /* 3. A package name. */
    if (len > 2 && p->tokenbuf[len - 2] == ':' && p->tokenbuf[len - 1] == ':') {
        if (Vesk_ckwarn(WARN_BAREWORD) && !Vesk_gv_stashpvn(p->tokenbuf, (U32)(len - 2), 0))
            Vesk_warner(WARN_BAREWORD, "Bareword \"%s\" refers to nonexistent package", p->tokenbuf);
        // "Foo::" always means the package Foo, even if a sub of that name exists, and is returned
        // before any sub is looked up.
        p->tokenbuf[len -= 2] = '\0';
        p->lookahead_value.opval = S_bare_const(S_newSV_maybe_utf8(p->tokenbuf, len));
        S_mark_line();
        p->bufptr = s;
        return TK_BAREWORD;
    }
    if (!gv)
        gv = Vesk_gv_fetchpvn_flags(p->tokenbuf, len, GVFETCH_NOADD_NOINIT, SVt_PVCV);
    /* 4. */
    SV* const name = from_global ? Vesk_newSVpvf("CORE::GLOBAL::%s", p->tokenbuf)
                                 : S_newSV_maybe_utf8(p->tokenbuf, len);
    OP* const word = S_bare_const(name);
    S_mark_line();
    /* 5. The word's sub, looked up through its glob. */
    CV* const cv = gv && SvTYPE(gv) == SVt_PVGV && GvGP(gv) ? GvCV(gv) : nullptr;
    /* 6. Indirect object syntax. */
    if (p->prev_token_start && p->prev_token_start < p->bufptr &&
        (p->prev_token_start == p->last_listop_pos || p->prev_token_start == p->last_unary_pos) &&
        (p->expectation == EXPECT_REF ||
         ((VK_opargs[p->last_listop_type] >> OASHIFT) & 7) == OA_FILEREF)) {
        const bool immediate_paren = *s == '(';
        s = S_skipspace(s);
        if ((S_is_idfirst(s) || *s == '$')) {
            const I32 tmp = S_intuit_method_keeping(&s, gv, cv);
            if (tmp) {
                p->lookahead_value.opval = word;  /* the method's name */
                return tmp;
            }
        }
        // Not a sub call: the word is the comparison sub of sort, a handle, or the special handle
        // "_" after a file test. After a list operator its list follows, so a term is expected.
        if (!immediate_paren &&
            (p->last_listop_type == OP_SORT ||
             (!cv && p->last_listop_type != OP_MAPSTART && p->last_listop_type != OP_GREPSTART) ||
             (len == 1 && p->tokenbuf[0] == '_' &&
              OP_CLASS_CODE(p->last_listop_type) == OA_FILESTATOP_CLASS))) {
            p->expectation =
                p->last_listop_pos == p->prev_token_start ? EXPECT_TERM : EXPECT_OPERATOR;
            goto plain_bareword;
        }
    }
    /* 7. */
    p->expectation = EXPECT_OPERATOR;
    s = S_skipspace(s);  /* may move the buffer: only s is valid after */
    if (s[0] == '=' && s[1] == '>' && !qualified) {
        p->lookahead_value.opval = word;
        p->bufptr = s;
        return TK_BAREWORD;
    }
    /* 8. A call with parentheses. */
    if (*s == '(') {
        if (cv) {
            char* d = s + 1;
            while (S_is_blank(*d))
                d++;
            if (*d == ')' && (CvFLAGS(cv) & CVf_CONST)) {
                SV* const sv = Vesk_cv_const_sv(cv);
                if (sv) {
                    // A constant sub is replaced by its value. The op keeps its place while the
                    // name it held is released and a reference to the value is taken; private_ is
                    // cleared, so the op no longer counts as a bare word.
                    SvREFCNT_dec(cSVOPx(word)->sv);
                    cSVOPx(word)->sv = SvREFCNT_inc(sv);
                    word->private_ = 0;
                    p->lookahead_value.opval = word;
                    p->bufptr = d + 1;
                    return TK_BAREWORD;
                }
            }
        }
        // The '&' is returned first and the name queued behind it, so a call with parentheses has
        // the same shape for the grammar as one written with '&'.
        S_force_op(TK_BAREWORD, word);
        p->expectation = EXPECT_OPERATOR;
        p->lookahead_value.ival = 0;
        p->bufptr = s;
        return '&';
    }
    /* 9. NAME $object or NAME {block}: a method call. */
    if ((*s == '$' || *s == '{') && !cv) {
        p->last_listop_pos = p->token_start;
        p->last_listop_type = OP_METHOD;
        p->lookahead_value.opval = word;
        p->expectation = EXPECT_BLOCK;
        p->bufptr = s;
        return TK_METHOD_WORD;
    }
    if (!orig_keyword && (S_is_idfirst(s) || *s == '$')) {
        const I32 tmp = S_intuit_method_keeping(&s, gv, cv);
        if (tmp) {
            p->lookahead_value.opval = word;  /* the method's name */
            return tmp;
        }
    }
    /* 10. A known sub. */
    if (cv) {
        if (prev_byte == '-')
            Vesk_ck_warner_d(WARN_AMBIGUOUS, "Ambiguous use of -%s resolved as -&%s()",
                             p->tokenbuf, p->tokenbuf);
        if (CvFLAGS(cv) & CVf_CONST) {
            SV* const sv = Vesk_cv_const_sv(cv);
            if (sv) {
                SvREFCNT_dec(cSVOPx(word)->sv);
                cSVOPx(word)->sv = SvREFCNT_inc(sv);
                word->private_ = 0;
                p->lookahead_value.opval = word;
                p->bufptr = s;
                return TK_BAREWORD;
            }
        }
        OP* const call = Vesk_newCVREF(0, word);
        call->private_ |= OPpENTERSUB_NOPAREN;
        p->last_listop_pos = p->token_start;
        p->last_listop_type = OP_ENTERSUB;
        // The prototype chooses the token and so how the arguments are parsed. An empty one takes
        // none, and an operator follows. A single '$' or '_' makes a unary operator. A leading '&'
        // together with a '{' lets the first argument be a block.
        if (SvPOK(cv)) {
            const char* proto = SvPVX(cv);
            const STRLEN plen = SvCUR(cv);
            p->bufptr = s;
            if (!plen) {
                p->lookahead_value.opval = call;
                S_mark_line();
                p->expectation = EXPECT_OPERATOR;
                return TK_SUB_NOARGS;
            }
            if (plen == 1 && (*proto == '$' || *proto == '_')) {
                p->lookahead_value.opval = call;
                p->expectation = EXPECT_TERM;
                return TK_SUB_UNARY;
            }
            while (*proto == ';')
                proto++;
            if (*proto == '&' && *s == '{') {
                p->lookahead_value.opval = call;
                p->expectation = EXPECT_BLOCK;
                return TK_SUB_BLOCKFIRST;
            }
        }
        /* The arguments follow: a term is expected once the forced word
         * has been read. */
        p->expectation = EXPECT_TERM;
        S_force_op(TK_BAREWORD, call);
        p->lookahead_value.ival = 0;
        p->bufptr = s;
        return TK_BARE_CALL;
    }
    /* 11. A plain bareword. */
    if (VK_hints & HINT_STRICT_SUBS) {
        word->private_ |= OPpCONST_STRICT;
    } else {
plain_bareword:
        if ((p->last_listop_type == OP_PRINT || p->last_listop_type == OP_PRTF ||
             p->last_listop_type == OP_SAY || p->last_listop_type == OP_SYSTEM ||
             p->last_listop_type == OP_EXEC) &&
            (VK_hints & HINT_STRICT_SUBS))
            word->private_ |= OPpCONST_STRICT;
        if (prev_byte != '-' && Vesk_ckwarn(WARN_RESERVED)) {
            // A word made up of small letters only could become a keyword one day. A word for
            // which a package exists is not reported.
            bool lower = len > 0;
            for (STRLEN i = 0; i < len; i++)
                if (!(p->tokenbuf[i] >= 'a' && p->tokenbuf[i] <= 'z'))
                    lower = false;
            if (lower && !Vesk_gv_stashpvn(p->tokenbuf, (U32)len, 0))
                Vesk_warner(WARN_RESERVED, "Unquoted string \"%s\" may clash with future reserved word",
                            p->tokenbuf);
        }
    }
    /* 12. */
    if (prev_byte == '*' || prev_byte == '%' || prev_byte == '&') {
        Vesk_ck_warner_d(WARN_AMBIGUOUS, "Operator or semicolon missing before %c%s", prev_byte,
                         p->tokenbuf);
        Vesk_ck_warner_d(WARN_AMBIGUOUS, "Ambiguous use of %c resolved as operator %c", prev_byte,
                         prev_byte);
    }
    p->lookahead_value.opval = word;
    p->bufptr = s;
    return TK_BAREWORD;
}

/* The identifier a sigil left in tokenbuf becomes a lexical or a package
 * variable name. */
static I32 S_pending_ident() {
    parser_state* const p = VK_P;
    const char sigil = p->pending_sigil;
    // Cleared first, because Vesk_yylex tests this field at the start of the next call and would
    // come here again. The name in tokenbuf still has its sigil, which for an element is the one
    // of the container.
    p->pending_sigil = 0;
    const char* const name = p->tokenbuf;
    const STRLEN len = strlen(name);
    const bool has_colon = memchr(name, ':', len) != nullptr;
    // In a my or state declaration the name gets a new place in the pad and is not looked up, so
    // an existing variable of the same name is not found instead. A package name in it is
    // reported, and the token is returned nevertheless.
    if (p->decl_keyword && p->decl_keyword != (U16)KEY_our) {
        if (has_colon) {
            char msg[TOKENBUF_SIZE + 64];
            snprintf(msg, sizeof msg, "\"%s\" variable %s can't be in a package",
                     p->decl_keyword == (U16)KEY_my ? "my" : "state", name);
            S_yyerror(msg);
        }
        const PADOFFSET off = Vesk_allocmy(name, len, 0);
        OP* const o = Vesk_newOP(OP_PADANY, 0);
        o->targ = off;
        p->lookahead_value.opval = o;
        return TK_LEXICAL_VAR;
    }
    PADOFFSET off = NOT_IN_PAD;
    if (p->decl_keyword == (U16)KEY_our) {
        if (has_colon) {
            char msg[TOKENBUF_SIZE + 64];
            snprintf(msg, sizeof msg, "No package name allowed for variable %s in \"our\"", name);
            S_yyerror(msg);
        }
        off = Vesk_allocmy(name, len, 0);
    }
    if (!has_colon) {
        // Only without a declaration is an existing lexical searched for; for "our" the place made
        // just above is used. A name with a colon cannot be a lexical and skips all this.
        if (!p->decl_keyword)
            off = Vesk_pad_findmy(name, len, 0);
        if (off != NOT_IN_PAD) {
            SV* const namesv = VK_comppad_name && off <= (PADOFFSET)AvFILLp(VK_comppad_name)
                                   ? AvARRAY(VK_comppad_name)[off] : nullptr;
            if (namesv && SvPAD_OUR(namesv)) {
                /* an our variable is its package's variable */
                HV* const stash = SvOURSTASH(namesv);
                // The name is written out with its package, so that it means the same variable if
                // the current package changes after the declaration. The sigil is left out and
                // decides the type of the symbol.
                SV* const sym = Vesk_newSVpvf("%s::%s", stash && HvNAME(stash) ? HvNAME(stash) : "main",
                                              name + 1);
                OP* const o = Vesk_newSVOP(OP_CONST, 0, sym);
                o->private_ = OPpCONST_ENTERED;
                Vesk_gv_fetchsv(sym, VK_in_eval ? (GVFETCH_ADDINEVAL | GVFETCH_ADDMULTI) : GVFETCH_ADDMULTI,
                                name[0] == '$' ? SVt_PV : name[0] == '@' ? SVt_PVAV : SVt_PVHV);
                p->lookahead_value.opval = o;
                return TK_BAREWORD;
            }
            if (p->last_listop_type == OP_SORT && len == 2 && name[0] == '$' &&
                (name[1] == 'a' || name[1] == 'b')) {
                /* a lexical $a or $b hides the sort's package variables */
                const char* from = VK_in_eval ? p->prev_token_start : p->line_start;
                const char* const eol = from ? (const char*)memchr(from, '\n', (size_t)(p->src_end - from)) : nullptr;
                const std::string_view line(from ? from : "", from ? (size_t)((eol ? eol : p->src_end) - from) : 0);
                if (line.find("<=>") != std::string_view::npos || line.find("cmp") != std::string_view::npos)
                    Vesk_croak("Can't use \"my %s\" in sort comparison", name);
            }
            OP* const o = Vesk_newOP(OP_PADANY, 0);
            o->targ = off;
            p->lookahead_value.opval = o;
            return TK_LEXICAL_VAR;
        }
    }
    if (sigil == '@' && p->lex_mode != LM_NORMAL && !p->bracket_depth && Vesk_ckwarn(WARN_AMBIGUOUS)) {
        // An address such as "me@host" in a string is read as an array. If no array, or no hash
        // for a slice, of that name exists, this is probably not intended.
        GV* const gv = Vesk_gv_fetchpvn_flags(name + 1, len - 1, 0, SVt_PVAV);
        if ((!gv || !GvGP(gv) || !(name[0] == '@' ? (void*)GvAV(gv) : (void*)GvHV(gv))) &&
            strcmp(name + 1, "-") && strcmp(name + 1, "+"))
            Vesk_warner(WARN_AMBIGUOUS, "Possible unintended interpolation of %s in string", name);
    }
    OP* const o = Vesk_newSVOP(OP_CONST, 0, Vesk_newSVpvn(name + 1, len - 1));
    o->private_ = OPpCONST_ENTERED;
    // "%Foo::" names a package's symbol table. Such a name is looked up without creating it, so
    // that asking for a package does not bring it into being.
    const bool stash_only = name[0] == '%' && len > 3 && name[len - 1] == ':' && name[len - 2] == ':';
    Vesk_gv_fetchpvn_flags(name + 1, len - 1,
                           stash_only ? 0 : (VK_in_eval ? (GVFETCH_ADDINEVAL | GVFETCH_ADDMULTI) : GVFETCH_ADD),
                           name[0] == '$' ? SVt_PV : name[0] == '@' ? SVt_PVAV : SVt_PVHV);
    p->lookahead_value.opval = o;
    return TK_BAREWORD;
}

// For messages. buf is written only for characters and plain numbers, so the result may be a
// constant string or buf itself and must not be used after buf is gone. Token 44 gives "','" and
// token 300, if it is not in the named range, "300".
const char* Vesk_token_name(I32 tok, char buf[8]) {
    if (tok >= VESK_TOKEN_FIRST_NAMED && tok <= VESK_TOKEN_LAST_NAMED)
        return VK_token_name[tok - VESK_TOKEN_FIRST_NAMED];
    if (tok == 0)
        return "TK_END";
    if (tok > 32 && tok < 127)
        snprintf(buf, 8, "'%c'", (char)tok);
    else
        snprintf(buf, 8, "%d", (int)tok);
    return buf;
}
