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
 * compile-time hints hash, and "elseif" is refused with a warning. */
#include "vesk.h"

#include <cstdlib>

/* Switch state; the start-up code owns the switches and sets these. */
__attribute__((weak)) bool VK_minus_n = false;
__attribute__((weak)) bool VK_minus_p = false;
__attribute__((weak)) bool VK_doextract = false;

/* Warning category of "elseif should be elsif". */
static constexpr U32 WARN_SYNTAX = 28;
/* "feature_" plus at most this many bytes of feature name. */
static constexpr size_t FEATURE_NAME_MAX = 15;

/* Whether %^H holds the key "feature_" + name (its value does not count). */
static bool S_feature_is_enabled(const char* name, STRLEN namelen) {
    HV* const hinthv = VK_hintgv && GvGP(VK_hintgv) ? GvHV(VK_hintgv) : nullptr;
    if (!hinthv || namelen > FEATURE_NAME_MAX)
        return false;
    char key[sizeof("feature_") + FEATURE_NAME_MAX];
    memcpy(key, "feature_", 8);
    memcpy(key + 8, name, namelen);
    return Vesk_hv_common_key_len(hinthv, key, (I32)(8 + namelen), HVa_EXISTS, nullptr, 0) != nullptr;
}

I32 Vesk_keyword(const char* name, I32 len, bool all_keywords) {
    int feature;
    const I32 key = Vesk_keyword_lookup(name, len, &feature);
    if (key) {
        if (!feature || all_keywords)
            return key;
        const char* fname = VK_keyword_features[feature];
        if ((VK_hints & HINT_LOCALIZE_HH) && S_feature_is_enabled(fname, strlen(fname)))
            return key;
        return 0;
    }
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
/* Debugger bits that keep source lines. */
static constexpr U32 VESKDB_LINE_BIT = 0x2;
static constexpr U32 VESKDB_SAVESRC_BIT = 0x400;
/* Check-only decoding of a UTF-8 sequence. */
static constexpr U32 UTF8_CHECK_ONLY_FLAG = 0x200;

/* The closing text appended at the end of the main program's input under
 * -p: continue the loop, print, and report a failed print. */
static const char S_minus_p_tail[] = ";}continue{print or die qq(-p destination: $!\\n);}";

[[noreturn]] static void S_internal_error(const char* what) {
    Vesk_croak("Lexing code internal error (%s)", what);
}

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
    parser->error_total = parser->prev_parser ? parser->prev_parser->error_total : 0;
    parser->pending_line = (U32)-1;
    parser->lex_mode = LM_NORMAL;
    parser->expectation = EXPECT_STATEMENT;
    parser->src_handle = rsfp;
    if (new_filter || !parser->prev_parser)
        parser->src_filters = (AV*)Vesk_newSV_type(SVt_PVAV);
    else if (parser->prev_parser->src_filters)
        parser->src_filters = (AV*)SvREFCNT_inc((SV*)parser->prev_parser->src_filters);
    parser->bracket_stack = (char*)Vesk_safesysmalloc(BRACKET_STACK_START);
    parser->casemod_stack = (char*)Vesk_safesysmalloc(CASEMOD_STACK_START);
    parser->casemod_stack[0] = '\0';

    STRLEN len = 0;
    const char* s = line ? SvPV(line, len) : "";
    if (!len) {
        parser->src_text = Vesk_newSVpvn("\n;", 2);
    } else if (SvREADONLY(line) || s[len - 1] != ';') {
        parser->src_text = Vesk_newSVsv(line);
        if (s[len - 1] != ';')
            Vesk_sv_catpvn_flags(parser->src_text, "\n;", 2, 0);
    } else {
        SvTEMP_off(line);
        parser->src_text = SvREFCNT_inc(line);
    }
    char* buf = SvPVX(parser->src_text);
    parser->bufptr = parser->token_start = parser->prev_token_start = parser->line_start = buf;
    parser->src_end = buf + SvCUR(parser->src_text);
    parser->last_unary_pos = parser->last_listop_pos = nullptr;
}

void Vesk_parser_free(void* p) {
    parser_state* const parser = (parser_state*)p;
    VK_curcop = parser->saved_cop;
    SvREFCNT_dec(parser->src_text);
    VeskIO* const in = Vesk_VeskIO_stdin();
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
    VK_parser = parser->prev_parser;
    Vesk_safesysfree(parser);
}

void Vesk_lex_end(void) {
    VK_doextract = false;
}

bool Vesk_lex_bufutf8(void) {
    const parser_state* const p = VK_PARSER;
    return (p && SvUTF8(p->src_text) && !(VK_curcop && (CopHINTS(VK_curcop) & HINT_BYTES_BIT))) ||
           (VK_hints & HINT_UTF8_SOURCE);
}

/* Positions as offsets from the buffer start while the buffer moves. */
struct S_positions {
    STRLEN bufptr, token_start, prev_token_start, src_end, line_start;
    SSize_t last_unary, last_listop;  /* -1: null */
};

static S_positions S_save_positions(const parser_state* p) {
    const char* const buf = SvPVX(p->src_text);
    return {(STRLEN)(p->bufptr - buf), (STRLEN)(p->token_start - buf),
            (STRLEN)(p->prev_token_start - buf), (STRLEN)(p->src_end - buf),
            (STRLEN)(p->line_start - buf),
            p->last_unary_pos ? p->last_unary_pos - buf : -1,
            p->last_listop_pos ? p->last_listop_pos - buf : -1};
}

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
    Vesk_push_scope();
    Vesk_save_generic_svref(&VK_warnhook);
    VK_warnhook = &VK_sv_placeholder;
    Vesk_utf8n_to_uvuni(s, len, nullptr, 0);
    Vesk_pop_scope();
}

/* Open `len` bytes at bufptr (growing and moving the text behind it). */
static char* S_open_gap(parser_state* p, STRLEN len) {
    const STRLEN cur = SvCUR(p->src_text);
    Vesk_lex_grow_linestr(cur + len + 1);
    char* const at = p->bufptr;
    memmove(at + len, at, (size_t)(p->src_end - at) + 1);
    SvCUR_set(p->src_text, cur + len);
    p->src_end += len;
    return at;
}

void Vesk_lex_stuff_pvn(const char* pv, STRLEN len, U32 flags) {
    parser_state* const p = VK_PARSER;
    if (flags & ~LEXF_UTF8)
        S_internal_error("lex_stuff_pvn");
    if (Vesk_lex_bufutf8()) {
        if (flags & LEXF_UTF8) {
            memcpy(S_open_gap(p, len), pv, len);
            return;
        }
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
    STRLEN twobyte = 0;
    for (STRLEN i = 0; i < len; i++) {
        const U8 c = (U8)pv[i];
        if (c >= 0xC4)
            Vesk_croak("%s", "Lexing code attempted to stuff non-Latin-1 character into Latin-1 input");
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

void Vesk_lex_stuff_sv(SV* sv, U32 flags) {
    if (flags)
        S_internal_error("lex_stuff_sv");
    STRLEN len;
    const char* pv = SvPV(sv, len);
    Vesk_lex_stuff_pvn(pv, len, SvUTF8(sv) ? LEXF_UTF8 : 0);
}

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

void Vesk_lex_discard_to(char* ptr) {
    parser_state* const p = VK_PARSER;
    char* const buf = SvPVX(p->src_text);
    if (ptr < buf || ptr > p->bufptr)
        S_internal_error("lex_discard_to");
    if (ptr == buf)
        return;
    const STRLEN n = (STRLEN)(ptr - buf);
    if (p->token_start < ptr)
        p->token_start = ptr;
    if (p->prev_token_start < ptr)
        p->prev_token_start = ptr;
    if (p->line_start < ptr)
        p->line_start = ptr;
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
    GV* const file = VK_curcop ? CopFILEGV(VK_curcop) : nullptr;
    AV* const av = file && GvGP(file) ? GvAV(file) : nullptr;
    if (!av)
        return;
    SV* const sv = Vesk_newSV_type(SVt_PVMG);
    if (orig_sv)
        Vesk_sv_setsv_flags(sv, orig_sv, 0);
    else
        Vesk_sv_setpvn(sv, buf, len);
    SvIV_set(sv, 0);
    SvFLAGS(sv) |= SVf_IOK | SVp_IOK;
    Vesk_av_store(av, (I32)CopLINE(VK_curcop), sv);
}

bool Vesk_lex_next_chunk(U32 flags) {
    parser_state* const p = VK_PARSER;
    if (flags & ~(LEXF_KEEP_OLD | LEXF_NO_READ))
        S_internal_error("lex_next_chunk");
    SV* const linestr = p->src_text;
    S_positions o;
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
    const STRLEN old_len = SvCUR(linestr);
    bool got_some = false;
    bool got_text = false;
    if (!(flags & LEXF_NO_READ)) {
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
    if (!got_text) {
        VeskIO* const in = Vesk_VeskIO_stdin();
        if (p->src_handle == in)
            Vesk_VeskIO_clearerr(in);
        else if (p->src_handle)
            Vesk_VeskIO_close(p->src_handle);
        p->src_handle = nullptr;
        VK_doextract = false;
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
    o.src_end = SvCUR(linestr);
    S_restore_positions(p, o);
    if (got_text && (VK_veskdb & (VESKDB_LINE_BIT | VESKDB_SAVESRC_BIT)) && VK_curstash != VK_debstash)
        S_update_debugger_info(nullptr, SvPVX(linestr) + old_len, SvCUR(linestr) - old_len);
    return got_some;
}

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
        while ((STRLEN)((const U8*)p->src_end - s) < need) {
            const STRLEN off = (STRLEN)((const char*)s - SvPVX(p->src_text));
            if (!Vesk_lex_next_chunk(flags | LEXF_KEEP_OLD))
                break;
            s = (const U8*)SvPVX(p->src_text) + off;
        }
    }
    const STRLEN avail = (STRLEN)((const U8*)p->src_end - s);
    STRLEN retlen;
    const UV uv = Vesk_utf8n_to_uvuni(s, avail, &retlen, UTF8_CHECK_ONLY_FLAG);
    if (retlen == (STRLEN)-1) {
        S_die_on_malformed(s, avail);
        return -1;
    }
    return (I32)uv;
}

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

static inline bool S_is_blank(char c) { return c == ' ' || c == '\t'; }

/* A line directive at s: '#', blanks, "line", a blank, blanks, digits,
 * blanks, an optional file name, and nothing else on the line. */
static void S_incline(const char* s) {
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
        if (VK_curcop->filegv)
            SvREFCNT_dec((SV*)VK_curcop->filegv);
        VK_curcop->filegv = (GV*)SvREFCNT_inc((SV*)fgv);
    }
    CopLINE_set(VK_curcop, (U32)(atol(n) - 1));
}

void Vesk_lex_read_space(U32 flags) {
    parser_state* const p = VK_PARSER;
    if (flags & ~(LEXF_KEEP_OLD | LEXF_NO_READ))
        S_internal_error("lex_read_space");
    char* s = p->bufptr;
    bool need_incline = false;
    for (;;) {
        const char c = *s;
        if (c == '#') {
            do {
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
            p->bufptr = s;
            CopLINE_set(VK_curcop, CopLINE(VK_curcop) + 1);
            const bool got_more = Vesk_lex_next_chunk(flags);
            CopLINE_set(VK_curcop, CopLINE(VK_curcop) - 1);
            s = p->bufptr;
            if (!got_more)
                break;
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
    parser_state* const p = VK_PARSER;
    if (p->format_depth && p->format_depth >= p->bracket_depth) {
        while (s < p->src_end && S_is_blank(*s))
            s++;
        return s;
    }
    const STRLEN bufptr_pos = (STRLEN)(p->bufptr - SvPVX(p->src_text));
    p->bufptr = s;
    Vesk_lex_read_space(LEXF_KEEP_OLD |
                        ((p->sublex_kind || p->lex_mode == 1) ? LEXF_NO_READ : 0));
    s = p->bufptr;
    p->bufptr = SvPVX(p->src_text) + bufptr_pos;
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

SV* Vesk_filter_add(filter_fn funcp, SV* datasv) {
    parser_state* const p = VK_PARSER;
    if (!funcp || !p)
        return nullptr;
    if (!p->src_filters)
        p->src_filters = (AV*)Vesk_newSV_type(SVt_PVAV);
    if (!datasv)
        datasv = Vesk_newSV(0);
    if (SvTYPE(datasv) < SVt_PVIO)
        Vesk_sv_upgrade(datasv, SVt_PVIO);
    IoANY((IO*)datasv) = (void*)funcp;
    IoFLAGS((IO*)datasv) |= IOf_DIR_IS_FILTER;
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
    return Vesk_VeskIO_error(p->src_handle) ? -1 : 0;
}

static char* S_filter_gets(SV* sv, STRLEN append) {
    parser_state* const p = VK_PARSER;
    if (!p->src_filters)
        return Vesk_sv_gets(sv, p->src_handle, (I32)append);
    if (append == 0)
        SvCUR_set(sv, 0);
    if (Vesk_filter_read(0, sv, 0) > 0)
        return SvPVX(sv);
    return nullptr;
}

/* Field use of the UTF-16 filter's entry. */
#define UTF16_PENDING(io)  (IoTOP_GV(io))                /* UTF-16 bytes not yet converted */
#define UTF16_REVERSED(io) (IoLINES(io))                 /* 1: little-endian */
#define UTF16_STATUS(io)   (IoPAGE(io))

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
                Vesk_sv_chop(filter, SvPVX(filter) + line_len);
            }
            return line_len ? 1 : 0;
        }
        I32 status = 1;
        while (UTF16_STATUS(io) > 0) {
            const STRLEN pending = SvCUR(utf16_buffer);
            if (pending >= 2) {
                const STRLEN even = pending & ~(STRLEN)1;
                const U8 high = (U8)SvPVX(utf16_buffer)[even - (reverse ? 1 : 2)];
                if (high < 0xD8 || high > 0xDB)
                    break;
            }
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
        if (SvCUR(utf16_buffer) % 2) {
            SvPVX(utf16_buffer)[0] = SvPVX(utf16_buffer)[SvCUR(utf16_buffer) - 1];
            SvCUR_set(utf16_buffer, 1);
        } else {
            SvCUR_set(utf16_buffer, 0);
        }
    }
}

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
    SvUTF8_on(p->src_text);
    char* const start = SvPVX(p->src_text);
    p->src_end = start + SvCUR(p->src_text);
    p->bufptr = p->token_start = p->prev_token_start = p->line_start = start;
    return start;
}

[[maybe_unused]] static char* S_swallow_bom(char* s) {
    parser_state* const p = VK_PARSER;
    const STRLEN slen = SvCUR(p->src_text);
    const U8* const u = (const U8*)s;
    switch (u[0]) {
    case 0xFF:
        if (u[1] == 0xFE) {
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
            if (u[1] && u[2] == 0 && u[3])
                s = S_add_utf16_textfilter(s, false);
        }
        [[fallthrough]];
    default: {
        const U8* const v = (const U8*)s;
        if (SvCUR(p->src_text) > 3 && v[1] == 0 && v[2] && v[3] == 0)
            return S_add_utf16_textfilter(s, true);
        return s;
    }
    }
}
