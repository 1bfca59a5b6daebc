/* Dumper.cpp: Data::Dumper::Dumpxs, which writes values as source text
 * that rebuilds them: one assignment statement per value, containers as
 * literal constructors, objects inside their bless call.
 *
 * A value met again is written as the expression under which it was first
 * written: the dumper object's seen table maps each value's identity (the
 * 8 bytes of its address) to [name, a reference keeping it alive, written
 * mark]. With purity on, a reference met again inside the value being
 * written becomes a placeholder plus a follow-up statement, appended to
 * the follow-up list before its own right-hand side is written, so that
 * evaluating the statements in order restores the cycles exactly. */
#include "extsupport.h"

static constexpr const char* XS_VERSION = "2.125";
static constexpr const char* XS_FILE = "Dumper.c";

/* Below this many free bytes the output buffer grows ahead of need. */
static constexpr STRLEN DD_GROW_SLACK = 42;
/* Integers of more digits are quoted, so that a reader with narrower
 * integers still gets the exact value. */
static constexpr STRLEN DD_MAX_BARE_DIGITS = 10;
/* Hint bit of the locale pragma: sorted keys then compare by collation. */
static constexpr U32 DD_HINT_LOCALE = 0x4;
/* Values nested deeper than this are refused: each level costs a few C
 * frames, and the names recorded in the seen table grow with the depth,
 * so the time and memory of a dump grow with its square. Real data stays
 * far below; the sanitizer build's frames still fit the default stack. */
static constexpr int DD_MAX_NESTING = 5000;
/* Whatever the nesting, a dump stops while this much stack is left for
 * the unwinding and the error message (a dump may start deep in script
 * recursion, or run again inside a freezer). */
static constexpr size_t DD_STACK_RESERVE = 256 * 1024;
/* Values being written, across re-entrant calls. */
static int S_nesting;

/* Counts one value being written; refuses one nested too deeply. */
struct dd_nesting {
    dd_nesting() {
        if (VK_UNLIKELY(S_nesting >= DD_MAX_NESTING || Vesk_stack_low(DD_STACK_RESERVE)))
            Vesk_croak("Max. recursion depth with nested structures exceeded");
        S_nesting++;
    }
    ~dd_nesting() { S_nesting--; }
};

/* The settings of one call, read once from the dumper object. */
struct dd_style {
    HV*  seen;
    AV*  postav;
    I32  indent;
    I32  purity;
    I32  deepcopy;
    I32  quotekeys;
    I32  maxdepth;
    SV*  pad;
    SV*  xpad;
    SV*  sep;
    SV*  pair;
    SV*  freezer;
    SV*  toaster;
    SV*  bless;
    SV*  sortkeys;     /* null: the hash's own order */
    bool sort_as_strings;
    bool has_freezer;  /* script code may run while a container is walked */
};

/* A counted hold, released with the temporaries at the end of the
 * statement: script code run by a freezer, a sortkeys sub or get-magic
 * may drop every other reference to what is being written. */
template <typename T> static inline T* S_hold(T* sv) {
    return (T*)Vesk_sv_2mortal(SvREFCNT_inc((SV*)sv));
}

/* ====================================================================== */
/* Text helpers                                                           */
/* ====================================================================== */

/* Appends a setting's text; an undefined setting writes nothing. */
static inline void S_cat(SV* out, SV* setting) {
    if (setting && SvOK(setting))
        Vesk_sv_catsv_flags(out, setting, SV_OPT_GMAGIC);
}

static inline void S_catn(SV* out, const char* p, STRLEN n) {
    Vesk_sv_catpvn_flags(out, p, n, 0);
}

/* Appends text count times to sv (a new empty value when null). */
static SV* S_sv_x(SV* sv, const char* text, STRLEN len, IV count) {
    if (!sv)
        sv = Vesk_newSVpvn("", 0);
    if (count <= 0)
        return sv;
    if (len == 1) {
        const STRLEN cur = SvCUR(sv);
        char* const p = SvGROW(sv, cur + (STRLEN)count + 1);
        memset(p + cur, text[0], (size_t)count);
        SvCUR_set(sv, cur + (STRLEN)count);
        p[cur + (STRLEN)count] = 0;
        return sv;
    }
    while (count-- > 0)
        S_catn(sv, text, len);
    return sv;
}

/* A setting's text repeated count times, as a new value. */
static SV* S_repeat_setting(SV* setting, IV count) {
    STRLEN len = 0;
    const char* const p = setting && SvOK(setting) ? SvPV(setting, len) : "";
    return S_sv_x(nullptr, p, len, count);
}

static inline bool S_is_idfirst(U8 c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}

static inline bool S_is_word(U8 c) {
    return S_is_idfirst(c) || (c >= '0' && c <= '9');
}

/* Whether a text must be quoted to serve as a bareword key or glob name:
 * anything but identifiers joined by "::", optionally after a "::". */
static bool S_needs_quote(const char* s) {
    if (s[0] == ':') {
        if (s[1] != ':')
            return true;
        s += 2;
    }
    for (;;) {
        if (!S_is_idfirst((U8)*s))
            return true;
        while (S_is_word((U8)*++s))
            ;
        if (!*s)
            return false;
        if (s[0] != ':' || s[1] != ':')
            return true;
        s += 2;
    }
}

/* Copies a text with a backslash before each single quote and
 * backslash; the number of backslashes added. */
static STRLEN S_esc_q(char* d, const char* s, STRLEN len) {
    STRLEN added = 0;
    for (STRLEN i = 0; i < len; i++) {
        if (s[i] == '\'' || s[i] == '\\') {
            *d++ = '\\';
            added++;
        }
        *d++ = s[i];
    }
    return added;
}

/* Appends a text with single quotes and backslashes escaped, between
 * single quotes when asked; the bytes appended. The buffer grows once,
 * to twice the text and the quotes. */
static STRLEN S_cat_escaped(SV* out, const char* s, STRLEN len, bool quoted) {
    const STRLEN cur = SvCUR(out);
    char* const r = SvGROW(out, cur + 2 * len + 3) + cur;
    STRLEN n = 0;
    if (quoted)
        r[n++] = '\'';
    n += len + S_esc_q(r + n, s, len);
    if (quoted)
        r[n++] = '\'';
    r[n] = 0;
    SvCUR_set(out, cur + n);
    return n;
}

static inline STRLEN S_cat_single_quoted(SV* out, const char* s, STRLEN len) {
    return S_cat_escaped(out, s, len, true);
}

/* Bytes of one character's \x{...} escape. */
static inline STRLEN S_hex_escape_size(UV k) {
    return 4 + (k <= 0xFF ? 2 : k <= 0xFFF ? 3 : k <= 0xFFFF ? 4 : k <= 0xFFFFFFFFUL ? 8 : 32);
}

/* Appends a UTF-8 text quoted: double quotes with \x{...} escapes when it
 * holds a character above 127, else single quotes; the bytes appended. */
static STRLEN S_esc_q_utf8(SV* out, const char* src, STRLEN slen) {
    const U8* const end = (const U8*)src + slen;
    STRLEN grow = 0, backslashes = 0, single_quotes = 0, qq_escapables = 0, normal = 0;
    for (const U8* s = (const U8*)src; s < end; s += VK_utf8skip[*s]) {
        const UV k = Vesk_utf8_to_uvchr(s, nullptr);
        if (k > 127)
            grow += S_hex_escape_size(k);
        else if (k == '\\')
            backslashes++;
        else if (k == '\'')
            single_quotes++;
        else if (k == '"' || k == '$' || k == '@')
            qq_escapables++;
        else
            normal++;
    }
    const STRLEN cur = SvCUR(out);
    if (grow) {
        const STRLEN need = 2 + grow + 2 * backslashes + single_quotes + 2 * qq_escapables + normal;
        char* const r0 = SvGROW(out, cur + need + 1) + cur;
        char* r = r0;
        *r++ = '"';
        for (const U8* s = (const U8*)src; s < end; s += VK_utf8skip[*s]) {
            const UV k = Vesk_utf8_to_uvchr(s, nullptr);
            if (k == '"' || k == '\\' || k == '$' || k == '@') {
                *r++ = '\\';
                *r++ = (char)k;
            } else if (k < 0x80) {
                *r++ = (char)k;
            } else {
                r += snprintf(r, S_hex_escape_size(k) + 1, "\\x{%lx}", (unsigned long)k);
            }
        }
        *r++ = '"';
        *r = 0;
        SvCUR_set(out, cur + (STRLEN)(r - r0));
        return (STRLEN)(r - r0);
    }
    const STRLEN need = 2 + 2 * backslashes + 2 * single_quotes + qq_escapables + normal;
    char* const r0 = SvGROW(out, cur + need + 1) + cur;
    char* r = r0;
    *r++ = '\'';
    for (const U8* s = (const U8*)src; s < end; s++) {
        if (*s == '\'' || *s == '\\')
            *r++ = '\\';
        *r++ = (char)*s;
    }
    *r++ = '\'';
    *r = 0;
    SvCUR_set(out, cur + (STRLEN)(r - r0));
    return (STRLEN)(r - r0);
}

/* ====================================================================== */
/* The seen table                                                         */
/* ====================================================================== */

struct dd_identity {
    char   key[sizeof(void*)];
    STRLEN len;
};

static inline dd_identity S_identity(const SV* sv) {
    dd_identity id;
    const void* const addr = sv;
    memcpy(id.key, &addr, sizeof addr);
    id.len = sizeof addr;
    return id;
}

/* The seen entry of an identity, when it is a reference to an array. */
static AV* S_seen_entry(HV* seen, const dd_identity& id) {
    if (!seen)
        return nullptr;
    SV** const svp = hv_fetch(seen, id.key, (I32)id.len, 0);
    if (!svp || !SvROK(*svp) || SvTYPE(SvRV(*svp)) != SVt_PVAV)
        return nullptr;
    return (AV*)SvRV(*svp);
}

static AV* S_seen_store(HV* seen, const dd_identity& id, SV* name, SV* keeper) {
    AV* const entry = Vesk_newAV();
    Vesk_av_push(entry, name);
    Vesk_av_push(entry, keeper);
    SV* const ref = Vesk_newRV_noinc((SV*)entry);
    if (!hv_store(seen, id.key, (I32)id.len, ref, 0)) {
        SvREFCNT_dec(ref);
        return nullptr;
    }
    return entry;
}

/* ====================================================================== */
/* DD_dump                                                                */
/* ====================================================================== */

static I32 S_dd_dump(SV* val, const char* name, STRLEN namelen, SV* retval, I32* levelp,
                     SV* apad, const dd_style& st);

/* The element-name stem of an array or hash named N: "$" for "@"/"%"
 * names, else N with "->" where a bare subscript would not parse. */
static SV* S_element_stem(const char* name, STRLEN namelen, char sigil, const char* open_aggr,
                          const char* open_ref, SV* retval) {
    SV* const stem = Vesk_newSVpvn(name, namelen);
    if (namelen && name[0] == sigil) {
        S_catn(retval, open_aggr, 1);
        SvPVX(stem)[0] = '$';
    } else {
        S_catn(retval, open_ref, 1);
        if ((namelen > 0 && name[namelen - 1] != ']' && name[namelen - 1] != '}') ||
            (namelen > 4 && (name[1] == '{' || (name[0] == '\\' && name[2] == '{'))))
            S_catn(stem, "->", 2);
    }
    const char* const s = SvPVX(stem);
    const STRLEN n = SvCUR(stem);
    if (n >= 8 && s[0] == '*' && s[n - 1] == '}' &&
        (!memcmp(s + n - 8, "{SCALAR}", 8) || !memcmp(s + n - 7, "{ARRAY}", 7) ||
         !memcmp(s + n - 6, "{HASH}", 6)))
        S_catn(stem, "->", 2);
    return stem;
}

static void S_dump_array(AV* av, const char* name, STRLEN namelen, SV* retval, I32* levelp,
                         SV* apad, SV* ipad, const dd_style& st) {
    SV* const stem = Vesk_sv_2mortal(S_element_stem(name, namelen, '@', "(", "[", retval));
    S_catn(stem, "[", 1);
    const STRLEN stemlen = SvCUR(stem);
    SV* const totpad = Vesk_sv_2mortal(Vesk_newSVpvn("", 0));
    S_cat(totpad, st.sep);
    S_cat(totpad, st.pad);
    S_cat(totpad, apad);
    /* The length is read again after each element: writing one may run a
     * freezer that shrinks or grows the array. */
    I32 ix = 0;
    for (; ix <= Vesk_av_len(av); ix++) {
        SV** const svp = Vesk_av_fetch(av, ix, 0);
        SV* const elem = svp ? S_hold(*svp) : &VK_sv_undef;
        if (ix)
            S_catn(retval, ",", 1);
        SvCUR_set(stem, stemlen);
        Vesk_sv_catpvf(stem, "%ld]", (long)ix);
        if (st.indent >= 3) {
            S_cat(retval, totpad);
            S_cat(retval, ipad);
            Vesk_sv_catpvf(retval, "#%ld", (long)ix);
        }
        S_cat(retval, totpad);
        S_cat(retval, ipad);
        S_dd_dump(elem, SvPVX(stem), SvCUR(stem), retval, levelp, apad, st);
    }
    if (ix) {
        SV* const opad = Vesk_sv_2mortal(S_repeat_setting(st.xpad, *levelp - 1));
        S_cat(retval, totpad);
        S_cat(retval, opad);
    }
    S_catn(retval, namelen && name[0] == '@' ? ")" : "]", 1);
}

/* The keys of a hash in the order they are written, or null (with the
 * warning) when a sort sub did not give an array. */
static AV* S_sorted_keys(HV* hv, const dd_style& st) {
    if (st.sort_as_strings || !st.sortkeys) {
        AV* const keys = (AV*)Vesk_sv_2mortal((SV*)Vesk_newAV());
        Vesk_hv_iterinit(hv);
        while (HE* const he = Vesk_hv_iternext_flags(hv, 0))
            Vesk_av_push(keys, SvREFCNT_inc(Vesk_hv_iterkeysv(he)));
        if (st.sortkeys)
            Vesk_sortsv(AvARRAY(keys), (size_t)(Vesk_av_len(keys) + 1),
                        (VK_curcop->hints & DD_HINT_LOCALE) ? Vesk_sv_cmp_locale : Vesk_sv_cmp);
        return keys;
    }
    AV* keys = nullptr;
    ENTER;
    SAVETMPS;
    dSP;
    PUSHMARK(sp);
    XPUSHs(Vesk_sv_2mortal(Vesk_newRV((SV*)hv)));
    PUTBACK;
    const I32 count = Vesk_call_sv(st.sortkeys, G_SCALAR | G_EVAL);
    SPAGAIN;
    if (count) {
        SV* const r = POPs;
        if (SvROK(r) && SvTYPE(SvRV(r)) == SVt_PVAV)
            keys = (AV*)SvREFCNT_inc(SvRV(r));
    }
    PUTBACK;
    FREETMPS;
    LEAVE;
    if (!keys) {
        Vesk_warn("Sortkeys subroutine did not return ARRAYREF\n");
        return nullptr;
    }
    return (AV*)Vesk_sv_2mortal((SV*)keys);
}

static void S_dump_hash(HV* hv, const char* name, STRLEN namelen, SV* retval, I32* levelp,
                        SV* apad, SV* ipad, const dd_style& st) {
    SV* const stem = Vesk_sv_2mortal(S_element_stem(name, namelen, '%', "(", "{", retval));
    S_catn(stem, "{", 1);
    SV* const totpad = Vesk_sv_2mortal(Vesk_newSVpvn("", 0));
    S_cat(totpad, st.sep);
    S_cat(totpad, st.pad);
    S_cat(totpad, apad);
    /* With a freezer the keys are taken first, in the hash's own order, and
     * each value is looked up when its turn comes: a freezer may add,
     * delete or iterate keys, which a live iteration would not survive. */
    const bool by_key = st.sortkeys || st.has_freezer;
    AV* keys = nullptr;
    bool keyless = false;
    if (by_key) {
        keys = S_sorted_keys(hv, st);
        keyless = !keys;
    } else {
        Vesk_hv_iterinit(hv);
    }
    I32 i = 0;
    for (; !keyless; i++) {
        SV* keysv;
        SV* hval;
        if (by_key) {
            if (i > Vesk_av_len(keys))
                break;
            SV** const svp = Vesk_av_fetch(keys, i, 0);
            keysv = svp ? S_hold(*svp) : Vesk_sv_mortalcopy(&VK_sv_undef);
            STRLEN klen;
            const char* const key = SvPV(keysv, klen);
            SV** const vp = hv_fetch(hv, key, SvUTF8(keysv) ? -(I32)klen : (I32)klen, 0);
            hval = vp ? S_hold(*vp) : Vesk_sv_mortalcopy(&VK_sv_undef);
        } else {
            HE* const he = Vesk_hv_iternext_flags(hv, 0);
            if (!he)
                break;
            keysv = Vesk_hv_iterkeysv(he);
            hval = S_hold(Vesk_hv_iterval(hv, he));
        }
        if (i)
            S_catn(retval, ",", 1);
        STRLEN klen;
        const char* const key = SvPV(keysv, klen);
        const bool do_utf8 = SvUTF8(keysv) && !IN_BYTES;
        S_cat(retval, totpad);
        S_cat(retval, ipad);
        const STRLEN before = SvCUR(retval);
        STRLEN written;
        STRLEN alignlen = klen;
        if (st.quotekeys || S_needs_quote(key)) {
            if (do_utf8) {
                written = S_esc_q_utf8(retval, key, klen);
            } else {
                written = S_cat_single_quoted(retval, key, klen);
                alignlen = written;
            }
        } else {
            S_catn(retval, key, klen);
            written = klen;
        }
        SV* const sname = Vesk_sv_2mortal(Vesk_newSVsv(stem));
        S_catn(sname, SvPVX(retval) + before, written);
        S_catn(sname, "}", 1);
        S_cat(retval, st.pair);
        SV* newapad = apad;
        if (st.indent >= 2) {
            newapad = Vesk_sv_2mortal(Vesk_newSVpvn("", 0));
            S_cat(newapad, apad);
            S_sv_x(newapad, " ", 1, (IV)alignlen + 4);
        }
        S_dd_dump(hval, SvPVX(sname), SvCUR(sname), retval, levelp, newapad, st);
    }
    if (i) {
        SV* const opad = Vesk_sv_2mortal(S_repeat_setting(st.xpad, *levelp - 1));
        S_cat(retval, totpad);
        S_cat(retval, opad);
    }
    S_catn(retval, namelen && name[0] == '%' ? ")" : "}", 1);
}

/* The name recorded for a reference written in full under a name. */
static SV* S_recorded_name(const char* name, STRLEN namelen, svtype realtype) {
    if (name[0] == '@' || name[0] == '%') {
        SV* const n = Vesk_newSVpvn("\\", 1);
        S_catn(n, name, namelen);
        return n;
    }
    if (realtype == SVt_PVCV && name[0] == '*') {
        SV* const n = Vesk_newSVpvn("\\&", 2);
        S_catn(n, name + 1, namelen - 1);
        return n;
    }
    return Vesk_newSVpvn(name, namelen);
}

static void S_call_freezer(SV* val, const dd_style& st) {
    SV* const target = SvRV(val);
    if (!SvOBJECT(target) || !st.freezer || !SvPOK(st.freezer) || !SvCUR(st.freezer))
        return;
    if (!Vesk_gv_fetchmeth(SvSTASH(target), SvPVX(st.freezer), SvCUR(st.freezer), -1))
        return;
    ENTER;
    SAVETMPS;
    dSP;
    PUSHMARK(sp);
    XPUSHs(val);
    PUTBACK;
    (void)Vesk_call_method(SvPVX(st.freezer), G_EVAL | G_VOID);
    SV* const err = GvSVn(VK_errgv);
    if (SvTRUE(err))
        Vesk_warn("WARNING(Freezer method call failed): %-p", (void*)err);
    FREETMPS;
    LEAVE;
}

static I32 S_dump_value(SV* val, svtype realtype, const char* name, STRLEN namelen,
                        SV* retval, const dd_style& st);

/* A reference: steps R1 to R10 and E. */
static I32 S_dump_ref(SV* val, const char* name, STRLEN namelen, SV* retval, I32* levelp,
                      SV* apad, const dd_style& st) {
    S_call_freezer(val, st);
    /* A freezer may have assigned anything to its invocant. */
    if (!SvROK(val))
        return S_dump_value(val, SvTYPE(val), name, namelen, retval, st);
    /* The referent and its package stay alive while their contents are
     * written, whatever script code run meanwhile does to the reference. */
    SV* const ival = S_hold(SvRV(val));
    const svtype realtype = SvTYPE(ival);
    const dd_identity id = S_identity(ival);
    const char* const realpack = SvOBJECT(ival) ? HvNAME(S_hold(SvSTASH(ival))) : nullptr;
    AV* entry = nullptr;
    if (namelen && st.seen) {
        if ((entry = S_seen_entry(st.seen, id))) {
            SV** const svp = Vesk_av_fetch(entry, 0, 0);
            if (!svp) {
                Vesk_warn("ref name not found for 0x%lx", (unsigned long)(uintptr_t)ival);
                return 0;
            }
            SV* const othername = *svp;
            if (st.purity && *levelp > 0) {
                S_catn(retval,
                       realtype == SVt_PVHV ? "{}" : realtype == SVt_PVAV ? "[]" : "do{my $o}",
                       realtype == SVt_PVHV || realtype == SVt_PVAV ? 2 : 9);
                SV* const post = Vesk_newSVpvn(name, namelen);
                S_catn(post, " = ", 3);
                S_cat(post, othername);
                Vesk_av_push(st.postav, post);
            } else if (name[0] == '@' || name[0] == '%') {
                STRLEN olen;
                const char* const o = SvPV(othername, olen);
                if (olen >= 2 && o[0] == '\\' && o[1] == name[0]) {
                    S_catn(retval, o + 1, olen - 1);
                } else {
                    S_catn(retval, name, 1);
                    S_catn(retval, "{", 1);
                    S_cat(retval, othername);
                    S_catn(retval, "}", 1);
                }
            } else {
                S_cat(retval, othername);
            }
            return 1;
        }
        /* The keeper refers to the referent itself: the reference may be
         * given another value by script code while the dump goes on, and
         * a freed referent's address could then be taken by a new value. */
        entry = S_seen_store(st.seen, id, S_recorded_name(name, namelen, realtype),
                             Vesk_newRV(ival));
        if (entry)
            (void)S_hold(entry);
    }

    const bool is_pattern = realtype == SVt_REGEXP && realpack;
    const bool plain_pattern = is_pattern && !strcmp(realpack, "Regexp");
    if (!st.purity && st.maxdepth > 0 && *levelp >= st.maxdepth) {
        STRLEN len;
        const char* const text = SvPV(val, len);
        S_catn(retval, "'", 1);
        S_catn(retval, text, len);
        S_catn(retval, "'", 1);
        return 1;
    }
    SV* inner_apad = apad;
    const bool blessed = realpack && !plain_pattern;
    if (blessed) {
        STRLEN blen = 0;
        const char* const btext = st.bless && SvOK(st.bless) ? SvPV(st.bless, blen) : "";
        S_catn(retval, btext, blen);
        S_catn(retval, "( ", 2);
        if (st.indent >= 2) {
            inner_apad = Vesk_sv_2mortal(Vesk_newSVpvn("", 0));
            S_cat(inner_apad, apad);
            S_sv_x(inner_apad, " ", 1, (IV)blen + 2);
        }
    }
    (*levelp)++;
    SV* const ipad = Vesk_sv_2mortal(S_repeat_setting(st.xpad, *levelp));

    if (is_pattern) {
        STRLEN rlen;
        const char* rval = SvPV(val, rlen);
        S_catn(retval, "qr/", 3);
        for (const char* slash; (slash = (const char*)memchr(rval, '/', rlen));) {
            S_catn(retval, rval, (STRLEN)(slash - rval));
            S_catn(retval, "\\/", 2);
            rlen -= (STRLEN)(slash - rval) + 1;
            rval = slash + 1;
        }
        S_catn(retval, rval, rlen);
        S_catn(retval, "/", 1);
    } else if (realtype <= SVt_PVMG) {
        SV* const inner = Vesk_sv_2mortal(Vesk_newSVpvn("${", 2));
        S_catn(inner, name, namelen);
        S_catn(inner, "}", 1);
        if (realpack) {
            S_catn(retval, "do{\\(my $o = ", 13);
            S_dd_dump(ival, SvPVX(inner), SvCUR(inner), retval, levelp, inner_apad, st);
            S_catn(retval, ")}", 2);
        } else {
            S_catn(retval, "\\", 1);
            S_dd_dump(ival, SvPVX(inner), SvCUR(inner), retval, levelp, inner_apad, st);
        }
    } else if (realtype == SVt_PVGV) {
        SV* const inner = Vesk_sv_2mortal(Vesk_newSVpvn("*{", 2));
        S_catn(inner, name, namelen);
        S_catn(inner, "}", 1);
        S_catn(retval, "\\", 1);
        S_dd_dump(ival, SvPVX(inner), SvCUR(inner), retval, levelp, inner_apad, st);
    } else if (realtype == SVt_PVAV) {
        S_dump_array((AV*)ival, name, namelen, retval, levelp, inner_apad, ipad, st);
    } else if (realtype == SVt_PVHV) {
        S_dump_hash((HV*)ival, name, namelen, retval, levelp, inner_apad, ipad, st);
    } else if (realtype == SVt_PVCV) {
        S_catn(retval, "sub { \"DUMMY\" }", 15);
        if (st.purity)
            Vesk_warn("Encountered CODE ref, using dummy placeholder");
    } else {
        Vesk_warn("cannot handle ref type %ld", (long)realtype);
    }

    if (blessed) {
        S_catn(retval, ", '", 3);
        S_cat_escaped(retval, realpack, strlen(realpack), false);
        S_catn(retval, "' )", 3);
        if (st.toaster && SvPOK(st.toaster) && SvCUR(st.toaster)) {
            S_catn(retval, "->", 2);
            S_cat(retval, st.toaster);
            S_catn(retval, "()", 2);
        }
    }
    (*levelp)--;

    if (st.deepcopy) {
        if (st.seen)
            (void)hv_delete(st.seen, id.key, (I32)id.len, G_DISCARD);
    } else if (namelen && entry) {
        Vesk_sv_setiv(*Vesk_av_fetch(entry, 2, 1), 1);
    }
    return 1;
}

/* A glob: its name, and with purity a follow-up for each of its slots. */
static void S_dump_glob(SV* val, SV* retval, const dd_style& st) {
    STRLEN len;
    const char* c = SvPV(val, len);
    c++;
    len--;
    if (len >= 6 && !strncmp(c, "main::", 6)) {
        c += 4;
        len -= 4;
    }
    const STRLEN start = SvCUR(retval);
    if (S_needs_quote(c)) {
        S_catn(retval, "*{", 2);
        S_cat_single_quoted(retval, c, len);
        S_catn(retval, "}", 1);
    } else {
        S_catn(retval, "*", 1);
        S_catn(retval, c, len);
    }
    if (!st.purity)
        return;
    SV* const globtext = Vesk_sv_2mortal(Vesk_newSVpvn(SvPVX(retval) + start, SvCUR(retval) - start));
    static const char* const slots[] = {"{SCALAR}", "{ARRAY}", "{HASH}"};
    GV* const gv = (GV*)val;
    for (int j = 0; j < 3; j++) {
        SV* const e = j == 0 ? GvSV(gv) : j == 1 ? (SV*)GvAV(gv) : (SV*)GvHV(gv);
        if (!e || (j == 0 && !SvOK(e)))
            continue;
        SV* const post = Vesk_newSVsv(globtext);
        S_catn(post, " = ", 3);
        Vesk_av_push(st.postav, post);
        SV* const nname = Vesk_sv_2mortal(Vesk_newSVsv(globtext));
        Vesk_sv_catpv(nname, slots[j]);
        SV* const newapad = Vesk_sv_2mortal(Vesk_newSVpvn("", 0));
        if (st.indent >= 2)
            S_sv_x(newapad, " ", 1, (IV)SvCUR(post));
        I32 nlevel = 0;
        SV* const ref = Vesk_sv_2mortal(Vesk_newRV(e));
        S_dd_dump(ref, SvPVX(nname), SvCUR(nname), post, &nlevel, newapad, st);
    }
}

/* Any other value: steps S1 to S5 and E. */
static I32 S_dump_value(SV* val, svtype realtype, const char* name, STRLEN namelen,
                        SV* retval, const dd_style& st) {
    AV* entry = nullptr;
    const dd_identity id = S_identity(val);
    if (namelen && st.seen) {
        if ((entry = S_seen_entry(st.seen, id))) {
            SV** const np = Vesk_av_fetch(entry, 0, 0);
            SV** const mp = Vesk_av_fetch(entry, 2, 0);
            if (np && mp && SvIV(*mp) > 0) {
                S_catn(retval, "${", 2);
                S_cat(retval, *np);
                S_catn(retval, "}", 1);
                return 1;
            }
        } else if (val != &VK_sv_undef) {
            SV* const n = Vesk_newSVpvn("\\", 1);
            S_catn(n, name, namelen);
            entry = S_seen_store(st.seen, id, n, Vesk_newRV(val));
        }
    }

    bool as_string = false;
    if (SvIOK(val)) {
        char buf[128];
        const int n = SvIsUV(val) ? snprintf(buf, sizeof buf, "%lu", (unsigned long)SvUVX(val))
                                  : snprintf(buf, sizeof buf, "%ld", (long)SvIVX(val));
        const STRLEN len = (STRLEN)n;
        if (SvPOK(val) && (SvCUR(val) != len || memcmp(SvPVX(val), buf, len)))
            as_string = true;
        else if (len > DD_MAX_BARE_DIGITS)
            Vesk_sv_catpvf(retval, "'%s'", buf);
        else
            S_catn(retval, buf, len);
    } else if (realtype == SVt_PVGV) {
        S_dump_glob(val, retval, st);
    } else if (val == &VK_sv_undef || !SvOK(val)) {
        S_catn(retval, "undef", 5);
    } else {
        as_string = true;
    }
    if (as_string) {
        STRLEN len;
        const char* const c = SvPV(val, len);
        if (SvUTF8(val) && !IN_BYTES)
            S_esc_q_utf8(retval, c, len);
        else
            S_cat_single_quoted(retval, c, len);
    }

    if (namelen) {
        if (st.deepcopy) {
            if (st.seen)
                (void)hv_delete(st.seen, id.key, (I32)id.len, G_DISCARD);
        } else if (entry) {
            Vesk_sv_setiv(*Vesk_av_fetch(entry, 2, 1), 1);
        }
    }
    return 1;
}

static I32 S_dd_dump(SV* val, const char* name, STRLEN namelen, SV* retval, I32* levelp,
                     SV* apad, const dd_style& st) {
    if (!val)
        return 0;
    const dd_nesting nesting;
    if (SvTYPE(retval) >= SVt_PV && SvLEN(retval) - SvCUR(retval) < DD_GROW_SLACK)
        Vesk_sv_grow(retval, SvCUR(retval) * 3 / 2);
    const svtype realtype = SvTYPE(val);
    SvGETMAGIC(val);
    if (SvROK(val))
        return S_dump_ref(val, name, namelen, retval, levelp, apad, st);
    return S_dump_value(val, realtype, name, namelen, retval, st);
}

/* ====================================================================== */
/* Dumpxs                                                                 */
/* ====================================================================== */

/* A key of the dumper object, or null when absent. Settings are held
 * for the call: a freezer may change or delete the object's keys. */
static SV* S_setting(HV* hv, const char* key) {
    SV** const svp = hv_fetch(hv, key, (I32)strlen(key), 0);
    return svp ? S_hold(*svp) : nullptr;
}

static IV S_int_setting(HV* hv, const char* key, IV dflt) {
    SV* const sv = S_setting(hv, key);
    return sv ? SvIV(sv) : dflt;
}

static bool S_true_setting(HV* hv, const char* key, bool dflt) {
    SV* const sv = S_setting(hv, key);
    return sv ? SvTRUE(sv) : dflt;
}

template <typename T> static T* S_ref_setting(HV* hv, const char* key, svtype type) {
    SV* const sv = S_setting(hv, key);
    return sv && SvROK(sv) && SvTYPE(SvRV(sv)) == type ? (T*)S_hold(SvRV(sv)) : nullptr;
}

XS(XS_Data__Dumper_Dumpxs) {
    dXSARGS;
    if (items < 1)
        Vesk_croak_xs_usage(cv, "href, ...");
    const I32 gimme = OP_GIMME(VK_op, Vesk_dowantarray());
    SV* href = ST(0);
    if (!SvROK(href)) {
        if (items < 2)
            Vesk_croak("Usage: Data::Dumper::Dumpxs(PACKAGE, VAL_ARY_REF, [NAME_ARY_REF])");
        SV* const vals = ST(1);
        SV* const names = items >= 3 ? ST(2) : nullptr;
        ENTER;
        SAVETMPS;
        dSP;
        PUSHMARK(sp);
        XPUSHs(href);
        XPUSHs(Vesk_sv_2mortal(Vesk_newSVsv(vals)));
        if (names)
            XPUSHs(Vesk_sv_2mortal(Vesk_newSVsv(names)));
        PUTBACK;
        const I32 count = Vesk_call_method("new", G_SCALAR);
        SPAGAIN;
        if (count)
            href = Vesk_newSVsv(POPs);
        PUTBACK;
        FREETMPS;
        LEAVE;
        if (count)
            Vesk_sv_2mortal(href);
    }
    if (!SvROK(href) || SvTYPE(SvRV(href)) != SVt_PVHV)
        Vesk_croak("Call to new() method failed to return HASH ref");
    HV* const hv = (HV*)S_hold(SvRV(href));

    dd_style st;
    st.seen = S_ref_setting<HV>(hv, "seen", SVt_PVHV);
    AV* const todump = S_ref_setting<AV>(hv, "todump", SVt_PVAV);
    AV* const names = S_ref_setting<AV>(hv, "names", SVt_PVAV);
    st.indent = (I32)S_int_setting(hv, "indent", 2);
    st.purity = (I32)S_int_setting(hv, "purity", 0);
    const bool terse = S_true_setting(hv, "terse", false);
    st.pad = S_setting(hv, "pad");
    st.xpad = S_setting(hv, "xpad");
    SV* const apad = S_setting(hv, "apad");
    st.sep = S_setting(hv, "sep");
    st.pair = S_setting(hv, "pair");
    SV* const varname = S_setting(hv, "varname");
    st.freezer = S_setting(hv, "freezer");
    st.toaster = S_setting(hv, "toaster");
    st.deepcopy = S_true_setting(hv, "deepcopy", false);
    st.quotekeys = S_true_setting(hv, "quotekeys", true);
    st.bless = S_setting(hv, "bless");
    st.maxdepth = (I32)S_int_setting(hv, "maxdepth", 0);
    SV* const sortkeys = S_setting(hv, "sortkeys");
    st.sortkeys = sortkeys && SvTRUE(sortkeys) ? sortkeys : nullptr;
    st.sort_as_strings = st.sortkeys && !(SvROK(sortkeys) && SvTYPE(SvRV(sortkeys)) == SVt_PVCV);
    st.postav = (AV*)Vesk_sv_2mortal((SV*)Vesk_newAV());
    st.has_freezer = st.freezer && SvPOK(st.freezer) && SvCUR(st.freezer);

    const I32 imax = todump ? Vesk_av_len(todump) : -1;
    SV* retval = Vesk_sv_2mortal(Vesk_newSVpvn("", 0));
    SV* const valstr = Vesk_sv_2mortal(Vesk_newSVpvn("", 0));
    SV* const name = Vesk_sv_2mortal(Vesk_newSVpvn("", 0));
    XS_EXTEND(imax + 1 > 1 ? imax + 1 : 1);
    I32 results = 0;
    for (I32 i = 0; i <= imax; i++) {
        Vesk_av_clear(st.postav);
        SV** svp = Vesk_av_fetch(todump, i, 0);
        SV* const val = svp ? S_hold(*svp) : &VK_sv_undef;
        svp = names ? Vesk_av_fetch(names, i, 1) : nullptr;
        if (svp && SvOK(*svp)) {
            Vesk_sv_setsv_flags(name, *svp, SV_OPT_ASSIGN);
            if (!SvPOK(name))
                (void)SvPV_nolen(name);
        } else {
            Vesk_sv_setpvn(name, "", 0);
            SvOK_off(name);
        }
        if (SvOK(name)) {
            if (SvCUR(name) && SvPVX(name)[0] == '*') {
                char sigil = '$';
                if (SvROK(val)) {
                    const svtype t = SvTYPE(SvRV(val));
                    sigil = t == SVt_PVAV ? '@' : t == SVt_PVHV ? '%' : t == SVt_PVCV ? '*' : '$';
                }
                SvPVX(name)[0] = sigil;
            } else if (!SvCUR(name) || SvPVX(name)[0] != '$') {
                Vesk_sv_insert_flags(name, 0, 0, "$", 1, 0);
            }
        } else {
            Vesk_sv_setpvn(name, "$", 1);
            S_cat(name, varname);
            Vesk_sv_catpvf(name, "%ld", (long)(i + 1));
        }
        SV* newapad = apad;
        if (st.indent >= 2) {
            newapad = Vesk_sv_2mortal(Vesk_newSVpvn("", 0));
            S_cat(newapad, apad);
            S_sv_x(newapad, " ", 1, (IV)SvCUR(name) + 3);
        }
        I32 level = 0;
        S_dd_dump(val, SvPVX(name), SvCUR(name), valstr, &level, newapad, st);
        const I32 postlen = Vesk_av_len(st.postav);
        if (postlen >= 0 || !terse) {
            Vesk_sv_insert_flags(valstr, 0, 0, " = ", 3, 0);
            Vesk_sv_insert_flags(valstr, 0, 0, SvPVX(name), SvCUR(name), 0);
            S_catn(valstr, ";", 1);
        }
        S_cat(retval, st.pad);
        S_cat(retval, valstr);
        S_cat(retval, st.sep);
        if (postlen >= 0) {
            S_cat(retval, st.pad);
            for (I32 j = 0; j <= postlen; j++) {
                SV** const ep = Vesk_av_fetch(st.postav, j, 0);
                if (!ep)
                    continue;
                S_cat(retval, *ep);
                if (j < postlen) {
                    S_catn(retval, ";", 1);
                    S_cat(retval, st.sep);
                    S_cat(retval, st.pad);
                }
            }
            S_catn(retval, ";", 1);
            S_cat(retval, st.sep);
        }
        Vesk_sv_setpvn(valstr, "", 0);
        if (gimme == G_ARRAY) {
            ST(results++) = retval;
            if (i < imax)
                retval = Vesk_sv_2mortal(Vesk_newSVpvn("", 0));
        }
    }
    if (gimme != G_ARRAY)
        ST(results++) = retval;
    XSRETURN(results);
}

static const xs_function S_functions[] = {
    {"Data::Dumper::Dumpxs", XS_Data__Dumper_Dumpxs, "$;$$"},
    {nullptr, nullptr, nullptr},
};

extern "C" VK_EXPORT void boot_Data__Dumper(CV* cv) {
    dXSARGS;
    Vesk_xs_version_bootcheck(ax, items, XS_VERSION);
    Vesk_xs_register(S_functions, XS_FILE);
    Vesk_xs_boot_epilog(ax);
}
