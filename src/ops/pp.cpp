/* pp.cpp: op bodies of general operators.
 *
 * The bodies follow the contract stated in pp_hot.cpp. `Vesk_vivify_ref`
 * turns an undefined value that is about to be dereferenced into a
 * reference to a new container, in place. */
#include "vesk.h"
#include "short_copy.h"
#include "substr_part.h"
#include "dump.h"

#include <cctype>
#include <cstring>
#include <dlfcn.h>

/* ====================================================================== */
/* Small ops                                                              */
/* ====================================================================== */
OP* Vesk_pp_stub(void) {
    dSP;
    if (OP_GIMME(VK_op, Vesk_block_gimme()) == G_SCALAR)
        XPUSHs(&VK_sv_undef);
    RETURN;
}

/* ====================================================================== */
/* Autovivification of references                                         */
/* ====================================================================== */
SV* Vesk_vivify_ref(SV* sv, U32 to_what) {
    SvGETMAGIC(sv);
    if (SvOK(sv) || SvOKp(sv))
        return sv;
    if (SvREADONLY(sv))
        Vesk_croak("Modification of a read-only value attempted");
    Vesk_sv_prepare_for_rv(sv);
    SV* target;
    switch (to_what) {
    case OPpDEREF_AV: target = Vesk_newSV_type(SVt_PVAV); break;
    case OPpDEREF_HV: target = Vesk_newSV_type(SVt_PVHV); break;
    default:          target = Vesk_newSV(0); break;
    }
    SvRV_set(sv, target);
    SvROK_on(sv);
    SvSETMAGIC(sv);
    return sv;
}

/* ====================================================================== */
/* Repetition and join                                                    */
/* ====================================================================== */
/* `x` repeats a string into its target, or a parenthesised list in place
 * on the stack; `join` and Vesk_do_join build one string from a run of
 * stack values. Every size is checked before the buffer or stack grows, so
 * a huge count dies with a message instead of wrapping. */

extern "C" SV* Vesk_do_join(SV* sv, SV* delim, SV** mark, SV** sp);

/* Private bit of repeat: the left operand was a parenthesised list. */
static constexpr U8 OPpREPEAT_DOLIST_BIT = 64;

/* The repeat count of the right operand, never negative. */
static IV S_repeat_count(SV* sv) {
    SvGETMAGIC(sv);
    if (SvIOKp(sv)) {
        if (SvIsUV(sv))
            return SvUVX(sv) > (UV)IV_MAX ? IV_MAX : (IV)SvUVX(sv);
        return SvIVX(sv) < 0 ? 0 : SvIVX(sv);
    }
    if (SvNOKp(sv)) {
        const NV nv = SvNVX(sv);
        if (nv < 0.0)
            return 0;
        return nv >= (NV)IV_MAX ? IV_MAX : (IV)nv;
    }
    const IV iv = SvIV_nomg(sv);
    return iv < 0 ? 0 : iv;
}

OP* Vesk_pp_repeat(void) {
    /* A list repeated has no one left operand to offer an overload: only
     * the string form dispatches. */
    if (!(OP_GIMME(VK_op, Vesk_dowantarray()) == G_ARRAY && (VK_op->private_ & OPpREPEAT_DOLIST_BIT)) &&
        Vesk_try_amagic_bin(AMG_REPEAT, true))
        return NORMAL;
    dSP;
    SV* const count_sv = POPs;
    PUTBACK;
    const IV count = S_repeat_count(count_sv);
    SPAGAIN;
    const I32 gimme = OP_GIMME(VK_op, Vesk_dowantarray());
    if (gimme == G_ARRAY && (VK_op->private_ & OPpREPEAT_DOLIST_BIT)) {
        SV** const mark = VK_stack_base + POPMARK;
        const I64 items = sp - mark;
        /* The item count is a 32-bit stack index. */
        const I64 total = items * (count > I32_MAX ? (I64)I32_MAX + 1 : (I64)count);
        if (count > I32_MAX || total > I32_MAX)
            Vesk_croak("Out of memory during list extend");
        const I32 max = (I32)total;
        const SSize_t markoff = mark - VK_stack_base;
        EXTEND(sp, max - items);
        SV** const base = VK_stack_base + markoff;
        if (count > 1) {
            /* One value now stands in several slots: none may be taken
             * over as a temporary. */
            for (SV** p = base + 1; p <= sp; p++)
                if (*p)
                    SvTEMP_off(*p);
            Vesk_repeatcpy_sized((char*)(base + 1 + items), (const char*)(base + 1),
                                 (STRLEN)items * sizeof(SV*), (STRLEN)count - 1);
            sp = base + max;
        } else if (count < 1) {
            sp = base;
        }
        RETURN;
    }

    SV* const left = TOPs;
    SV* const targ = (VK_op->flags & OPf_STACKED) ? left : PAD_SV(VK_op->targ);
    PUTBACK;
    if (targ != left)
        Vesk_sv_setsv_flags(targ, left, SV_OPT_ASSIGN);
    STRLEN len;
    Vesk_sv_pvn_force_flags(targ, &len, SV_OPT_GMAGIC);
    const bool utf8 = SvUTF8(targ) != 0;
    if (count != 1) {
        if (count < 1 || len == 0) {
            SvCUR_set(targ, 0);
        } else {
            STRLEN max;
            if (!Vesk_repeat_length(len, (STRLEN)count, &max))
                Vesk_croak("Out of memory during string extend");
            SvGROW(targ, max + 1);
            Vesk_repeatcpy_sized(SvPVX(targ) + len, SvPVX(targ), len, (STRLEN)count - 1);
            SvCUR_set(targ, max);
        }
        SvPVX(targ)[SvCUR(targ)] = '\0';
    }
    SvFLAGS(targ) &= ~(SVf_OK | SVf_IVisUV | SVf_UTF8);
    SvFLAGS(targ) |= SVf_POK | SVp_POK | (utf8 ? SVf_UTF8 : 0);
    SPAGAIN;
    if (VK_op->private_ & OPpREPEAT_DOLIST_BIT)
        sp = VK_stack_base + POPMARK;
    else
        sp--;
    SvSETMAGIC(targ);
    XPUSHs(targ);
    RETURN;
}

OP* Vesk_pp_join(void) {
    dSP;
    SV** const mark = VK_stack_base + POPMARK;
    SV* const targ = PAD_SV(VK_op->targ);
    SV** const first = mark + 1;
    PUTBACK;
    Vesk_do_join(targ, *first, first, sp);
    SPAGAIN;
    sp = VK_stack_base + (first - VK_stack_base);
    *sp = targ;
    RETURN;
}

/* Appends a plain byte string (no get-magic, not UTF-8, another value) to
 * a byte-string result without tainting in force: what appending the
 * value does, without its checks. False for anything else. */
static inline bool S_join_plain(SV* sv, SV* item) {
    if ((SvFLAGS(item) & (SVf_POK | SVs_GMG | SVf_UTF8)) != SVf_POK || item == sv ||
        SvUTF8(sv) || VK_tainting)
        return false;
    const STRLEN cur = SvCUR(sv);
    const STRLEN n = SvCUR(item);
    char* const d = SvGROW(sv, cur + n + 1);
    Vesk_copy_short(d + cur, SvPVX_const(item), n);
    SvCUR_set(sv, cur + n);
    d[cur + n] = '\0';
    return true;
}

static inline void S_join_append(SV* sv, SV* item) {
    if (!S_join_plain(sv, item))
        Vesk_sv_catsv_flags(sv, item, SV_OPT_GMAGIC);
}

extern "C" SV* Vesk_do_join(SV* sv, SV* delim, SV** mark, SV** sp) {
    const SSize_t markoff = mark - VK_stack_base;
    const SSize_t spoff = sp - VK_stack_base;
    STRLEN delimlen;
    (void)SvPV(delim, delimlen);
    const SSize_t items = spoff - markoff;
    STRLEN len = items > 0 ? delimlen * (STRLEN)(items - 1) : 0;
    SvUPGRADE(sv, SVt_PV);
    if (SvLEN(sv) < len + (STRLEN)items) {
        /* Presize from the items whose length is known without side
         * effects: defined, no get-magic, no overloaded object. */
        for (SSize_t i = 1; i <= items; i++) {
            SV* const item = VK_stack_base[markoff + i];
            if (!item || !SvOK(item) || SvGMAGICAL(item) || SvAMAGIC(item))
                continue;
            STRLEN ilen;
            (void)SvPV_flags(item, ilen, 0);
            len += ilen;
        }
        SvGROW(sv, len + 1);
    }
    Vesk_sv_setpvn(sv, "", 0);
    SvUTF8_off(sv);
    if (VK_tainting && SvMAGICAL(sv))
        Vesk_sv_untaint(sv);
    SSize_t i = 1;
    if (items > 0) {
        if (SV* const item = VK_stack_base[markoff + 1])
            S_join_append(sv, item);
        i = 2;
    }
    for (; i <= items; i++) {
        if (delimlen)
            S_join_append(sv, delim);
        if (SV* const item = VK_stack_base[markoff + i])
            S_join_append(sv, item);
    }
    SvSETMAGIC(sv);
    return sv;
}

/* ====================================================================== */
/* Split                                                                  */
/* ====================================================================== */
/* `split` cuts its subject at the matches of the pattern that `pushre`
 * pushed before it. Fields accumulate on the argument stack above the
 * depth at entry; the count of values there is the field count, and it
 * may not pass the iteration maximum (a pattern that keeps matching
 * without advancing). Filling an array directly stores the same values
 * into the array once all fields are known. */

/* White space of the awk-style split: space, tab, newline, carriage
 * return, form feed (not the vertical tab). */
static inline bool S_split_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

/* One of the three white-space tests, by subject kind. */
static inline bool S_is_split_white(const char* p, bool do_utf8, bool locale) {
    if (do_utf8)
        return *p == ' ' || Vesk_is_utf8_space((const U8*)p);
    if (locale)
        return isspace((unsigned char)*p) != 0;
    return S_split_space(*p);
}

static inline SV* S_field(const char* s, const char* m, bool do_utf8) {
    SV* const f = Vesk_sv_2mortal(Vesk_newSVpvn(s, (STRLEN)(m - s)));
    if (do_utf8)
        SvUTF8_on(f);
    return f;
}

/* The list assignment a split in list context is the whole right side of,
 * when its one target is a plain lexical array (`my @w = split ...`,
 * `@w = split ...`): the ops after the split are the target list's mark,
 * the array and the assignment, and the right side's mark is where the
 * split's fields begin. The split then stores its fields into the array
 * itself, as the assignment would have stored copies of them, and goes
 * on after the assignment. Null for anything else (taint mode, tracing,
 * an array with magic or read-only, sides that may share values). */
static OP* S_split_lexical_assign(SSize_t base, AV** avp) {
    const OP* const mark = VK_op->next;
    if (VK_tainting || VK_debug || !mark || mark->ppaddr != Vesk_pp_pushmark)
        return nullptr;
    const OP* const pad = mark->next;
    if (!pad || pad->ppaddr != Vesk_pp_padav || !(pad->flags & OPf_REF))
        return nullptr;
    OP* const assign = pad->next;
    if (!assign || assign->ppaddr != Vesk_pp_aassign || (assign->private_ & OPpASSIGN_COMMON) ||
        *VK_markstack_ptr != (I32)base)
        return nullptr;
    AV* const av = (AV*)PAD_SV(pad->targ);
    if (SvTYPE(av) != SVt_PVAV || SvMAGICAL(av) || SvREADONLY(av) || !AvREAL(av))
        return nullptr;
    *avp = av;
    return assign;
}

/* Whether clearing the array frees nothing that runs code: every element
 * is a plain scalar (no object, reference, magic or glob). */
static bool S_elements_inert(AV* av) {
    SV** const a = AvARRAY(av);
    for (SSize_t i = 0, n = AvFILLp(av) + 1; i < n; i++)
        if (a[i] && (SvTYPE(a[i]) > SVt_PVMG || (SvFLAGS(a[i]) & (SVf_ROK | SVs_MAGICAL | SVs_OBJECT))))
            return false;
    return true;
}

/* Fields the split stores into its lexical array are the array's own
 * values from the start. */
static inline SV* S_owned_field(const char* s, const char* m, bool do_utf8) {
    SV* const f = Vesk_newSVpvn(s, (STRLEN)(m - s));
    if (do_utf8)
        SvUTF8_on(f);
    return f;
}

/* The end of a split into a plain lexical array: the fields above `base`
 * become the array's values as the list assignment would make them (the
 * declaration's clearing saved, the array cleared and sized for them),
 * and the stack holds what the assignment leaves. Clearing an array whose
 * old values might run code on their way out is left to the assignment:
 * its fields go there as mortal copies. */
static OP* S_split_store_lexical(AV* av, OP* assign, SSize_t base, SSize_t n) {
    const OP* const pad = VK_op->next->next;
    SV** const first = VK_stack_base + base + 1;
    if (!S_elements_inert(av)) {
        for (SSize_t i = 0; i < n; i++)
            Vesk_sv_2mortal(first[i]);
        return NORMAL;
    }
    if ((pad->private_ & (OPpLVAL_INTRO | OPpPAD_STATE)) == OPpLVAL_INTRO)
        Vesk_save_clearsv(&PAD_SV(pad->targ));
    Vesk_av_clear(av);
    if (n)
        Vesk_av_extend(av, (I32)(n - 1));
    SV** const a = AvARRAY(av);
    for (SSize_t i = 0; i < n; i++)
        a[i] = first[i];
    AvFILLp(av) = (I32)(n - 1);
    VK_tainted = false;
    (void)POPMARK;
    const I32 gimme = OP_GIMME(assign, Vesk_block_gimme());
    SV** sp = VK_stack_base + base;
    if (gimme == G_SCALAR) {
        SV* const targ = PAD_SV(assign->targ);
        Vesk_sv_setiv(targ, (IV)n);
        SvSETMAGIC(targ);
        *++sp = targ;
    } else if (gimme == G_ARRAY) {
        sp += n;
    }
    VK_stack_sp = sp;
    return assign->next;
}

OP* Vesk_pp_split(void) {
    dSP;
    const I32 gimme = OP_GIMME(VK_op, Vesk_dowantarray());
    SV* const limit_sv = POPs;
    SV* const sv = POPs;
    PMOP* const pm = (PMOP*)POPs;
    PUTBACK;
    IV limit = SvIV(limit_sv);
    STRLEN len;
    char* s = SvPV(sv, len);
    SPAGAIN;
    if (!pm || !s)
        Vesk_die("panic: pp_split");
    REGEXP* const rx = pm->pmregexp;
    const U32 ef = RX_BODY(rx)->extflags;
    const bool do_utf8 = SvUTF8(sv) && !IN_BYTES;
    const bool locale = (ef & RXf_PMf_LOCALE) != 0;
    const IV origlimit = limit;
    const STRLEN slen = do_utf8 ? Vesk_utf8_length((const U8*)s, (const U8*)s + len) : len;
    I64 maxiters = (I64)slen + 10;
    const I32 oldsave = VK_savestack_ix;
    if (locale && (ef & (RXf_WHITE | RXf_SKIPWHITE)))
        VK_tainted = true;
    Vesk_rx_set_match_utf8(rx, sv);

    AV* ary = nullptr;
    if (pm->pmtargetgv && (gimme != G_ARRAY || (pm->pmflags & PMf_ONCE))) {
        ary = GvAVn(pm->pmtargetgv);
        PUTBACK;
        Vesk_av_extend(ary, 0);
        Vesk_av_clear(ary);
        SPAGAIN;
    }
    const SSize_t base = sp - VK_stack_base;
    /* Into a plain lexical array, where no pattern code runs, the fields
     * are made as the array's values. */
    AV* lex = nullptr;
    OP* lex_assign = nullptr;
    /* Scalar context without an array only counts: no field is made. The
     * run of trailing empty fields is counted too, to leave it out. */
    const bool counting = !ary && gimme != G_ARRAY;
    I64 counted = 0;
    I64 trailing_empty = 0;
    auto emit = [&](const char* from, const char* to) {
        if (counting) {
            counted++;
            trailing_empty = from == to ? trailing_empty + 1 : 0;
        } else {
            XPUSHs(lex ? S_owned_field(from, to, do_utf8) : S_field(from, to, do_utf8));
        }
    };
    auto emit_undef = [&]() {
        if (counting) {
            counted++;
            trailing_empty++;
        } else {
            XPUSHs(&VK_sv_undef);
        }
    };
    char* orig = s;
    char* strend = s + len;

    if (ef & RXf_SKIPWHITE) {
        while (s < strend && S_is_split_white(s, do_utf8, locale))
            s += do_utf8 ? UTF8SKIP(s) : 1;
    }
    if (!limit)
        limit = (IV)maxiters + 2;

    /* The one literal a pattern may be, searched for directly. */
    const bool literal =
        !do_utf8 && !SvUTF8((SV*)rx) && (ef & RXf_USE_INTUIT) && !RX_BODY(rx)->paren_count &&
        (ef & RXf_CHECK_ALL) && !(ef & RXf_ANCH) && !(ef & RXf_INTUIT_TAIL) &&
        RX_BODY(rx)->engine->checkstr && RX_BODY(rx)->engine->checkstr(rx) &&
        (I32)SvCUR(RX_BODY(rx)->engine->checkstr(rx)) == RX_BODY(rx)->minlen_match;
    if (!ary && gimme == G_ARRAY && (literal || (ef & (RXf_WHITE | RXf_START_ONLY | RXf_NULL))))
        lex_assign = S_split_lexical_assign(base, &lex);

    if (ef & RXf_WHITE) {
        while (--limit) {
            char* m = s;
            while (m < strend && !S_is_split_white(m, do_utf8, locale)) {
                const int t = do_utf8 ? UTF8SKIP(m) : 1;
                m = (strend - m < t) ? strend : m + t;
            }
            if (m >= strend)
                break;
            emit(s, m);
            s = m + (do_utf8 ? UTF8SKIP(m) : 1);
            while (s < strend && S_is_split_white(s, do_utf8, locale))
                s += do_utf8 ? UTF8SKIP(s) : 1;
        }
    } else if (ef & RXf_START_ONLY) {
        while (--limit) {
            char* m = s;
            while (m < strend && *m != '\n')
                m++;
            m++;
            if (m >= strend)
                break;
            emit(s, m);
            s = m;
        }
    } else if ((ef & RXf_NULL) && s < strend) {
        if (!counting)
            EXTEND(sp, (SSize_t)((U64)(limit - 1) < (U64)slen ? limit - 1 : (IV)slen));
        while (--limit) {
            char* const m = s;
            s += do_utf8 ? UTF8SKIP(s) : 1;
            if (s > strend)
                s = strend;
            emit(m, s);
            if (s >= strend)
                break;
        }
    } else if (literal) {
        /* The pattern is one literal: search for it directly. */
        SV* const csv = RX_BODY(rx)->engine->checkstr(rx);
        const char* const lit = SvPVX(csv);
        const size_t litlen = SvCUR(csv);
        if (litlen == 1) {
            while (--limit) {
                char* const m = (char*)memchr(s, lit[0], (size_t)(strend - s));
                if (!m)
                    break;
                emit(s, m);
                s = m + 1;
            }
        } else {
            char* m;
            while (s < strend && --limit &&
                   (m = (char*)memmem(s, (size_t)(strend - s), lit, litlen))) {
                emit(s, m);
                s = m + litlen;
            }
        }
    } else {
        maxiters += (I64)slen * RX_BODY(rx)->paren_count;
        while (s < strend && --limit) {
            PUTBACK;
            const I32 found = RX_BODY(rx)->engine->exec(rx, s, strend, orig, 1, sv, nullptr, 0);
            SPAGAIN;
            if (!found)
                break;
            if (RX_BODY(rx)->extflags & RXf_TAINTED_SEEN)
                VK_tainted = true;
            if (RX_WHOLE_COPY(rx) && RX_BODY(rx)->subbeg != orig) {
                /* Go on in the engine's copy, at the same offsets. */
                char* const m = s;
                s = orig;
                orig = RX_BODY(rx)->subbeg;
                s = orig + (m - s);
                strend = s + (strend - m);
            }
            const paren_pair* const offs = RX_OFFS(rx);
            emit(s, orig + offs[0].start);
            const U32 nparens = RX_BODY(rx)->paren_count;
            for (U32 i = 1; i <= nparens; i++) {
                if (offs[i].start >= 0 && offs[i].end >= 0)
                    emit(orig + offs[i].start, orig + offs[i].end);
                else
                    emit_undef();
            }
            s = orig + offs[0].end;
        }
    }

    I64 iters = counting ? counted : (I64)((sp - VK_stack_base) - base);
    if (iters > maxiters)
        Vesk_die("Split loop");
    if (s < strend || (iters && origlimit)) {
        emit(s, strend);
        iters++;
    } else if (!origlimit) {
        /* Trailing empty fields (and unset groups) are dropped. */
        if (counting) {
            iters -= trailing_empty;
        } else {
            while (iters > 0 && (!TOPs || !SvANY(TOPs) || SvCUR(TOPs) == 0)) {
                if (lex)
                    SvREFCNT_dec(TOPs);
                *sp-- = &VK_sv_undef;
                iters--;
            }
        }
    }
    PUTBACK;
    Vesk_leave_scope(oldsave);
    SPAGAIN;
    if (lex)
        return S_split_store_lexical(lex, lex_assign, base, (SSize_t)iters);

    MAGIC* const tied = ary && SvRMAGICAL(ary) ? Vesk_mg_find((SV*)ary, VESK_MAGIC_tied) : nullptr;
    if (tied) {
        /* A tied array receives all fields through one PUSH call. */
        EXTEND(sp, 1);
        SV** const first = VK_stack_base + base + 1;
        memmove(first + 1, first, (size_t)iters * sizeof(SV*));
        *first = tied->mg_obj ? tied->mg_obj : Vesk_sv_2mortal(Vesk_newRV((SV*)ary));
        sp++;
        Vesk_push_mark(VK_stack_base + base);
        PUTBACK;
        ENTER;
        Vesk_call_method("PUSH", G_SCALAR | G_DISCARD);
        LEAVE;
        SPAGAIN;
        sp = VK_stack_base + base;
        if (gimme == G_ARRAY) {
            EXTEND(sp, (SSize_t)iters);
            for (I64 i = 0; i < iters; i++) {
                PUTBACK;
                SV** const e = Vesk_av_fetch(ary, (I32)i, 0);
                SPAGAIN;
                PUSHs(e ? *e : &VK_sv_undef);
            }
            RETURN;
        }
    } else if (ary) {
        SV** const first = VK_stack_base + base + 1;
        PUTBACK;
        if (iters)
            Vesk_av_extend(ary, (I32)(iters - 1));
        for (I64 i = 0; i < iters; i++) {
            SV* const f = first[i];
            SV* const elem = f == &VK_sv_undef ? Vesk_newSV(0) : SvREFCNT_inc(f);
            first[i] = elem == f ? f : Vesk_sv_2mortal(SvREFCNT_inc(elem));
            Vesk_av_store(ary, (I32)i, elem);
        }
        SvSETMAGIC((SV*)ary);
        SPAGAIN;
        if (gimme == G_ARRAY)
            RETURN;
    } else if (gimme == G_ARRAY) {
        RETURN;
    }
    sp = VK_stack_base + base;
    SV* const targ = PAD_SV(VK_op->targ);
    PUTBACK;
    Vesk_sv_setiv(targ, (IV)iters);
    SvSETMAGIC(targ);
    SPAGAIN;
    XPUSHs(targ);
    RETURN;
}


/* ====================================================================== */
/* Chop and chomp                                                         */
/* ====================================================================== */
/* chop removes the last character of each value and yields the last one
 * removed; chomp removes a trailing $/ and yields how many characters it
 * removed. Both walk into arrays (holes skipped) and hash values, and
 * both refuse read-only values. chomp does nothing in slurp and record
 * modes ($/ undefined, or a reference to a positive record length). */

/* Whether a string counts as UTF-8 for chop: flagged and not under bytes. */
static inline bool S_chop_utf8(SV* sv) {
    return SvUTF8(sv) && !IN_BYTES;
}

/* Shortens `sv` to `len` bytes, as a plain string without number forms. */
static inline void S_cut_string(SV* sv, STRLEN len) {
    SvCUR_set(sv, len);
    SvPVX(sv)[len] = '\0';
    SvFLAGS(sv) &= ~(SVf_IOK | SVf_NOK | SVp_IOK | SVp_NOK | SVf_IVisUV);
}

/* A read-only shared-key string becomes an ordinary copy first; anything
 * still read-only cannot be chopped. */
static void S_chop_writable(SV* sv) {
    if (SvREADONLY(sv) && SvFAKE(sv))
        Vesk_sv_force_normal_flags(sv, 0);
    if (SvREADONLY(sv))
        Vesk_croak("%s", VK_no_modify);
}

void Vesk_do_chop(SV* astr, SV* sv) {
    if (SvTYPE(sv) == SVt_PVAV) {
        AV* const av = (AV*)sv;
        const I32 max = AvFILL(av);
        for (I32 i = 0; i <= max; i++) {
            SV** const svp = Vesk_av_fetch(av, i, false);
            if (svp && *svp != &VK_sv_undef)
                Vesk_do_chop(astr, *svp);
        }
        return;
    }
    if (SvTYPE(sv) == SVt_PVHV) {
        HV* const hv = (HV*)sv;
        (void)Vesk_hv_iterinit(hv);
        while (HE* const e = Vesk_hv_iternext_flags(hv, 0))
            Vesk_do_chop(astr, Vesk_hv_iterval(hv, e));
        return;
    }
    S_chop_writable(sv);
    STRLEN len;
    char* s = SvPV(sv, len);
    if (len && !SvPOK(sv)) {
        s = SvPV_force_nomg(sv, len);
    }
    if (len && S_chop_utf8(sv)) {
        char* const end = s + len;
        char* p = end - 1;
        while (p > s && (U8)*p >= 0x80 && (U8)*p <= 0xBF)
            p--;
        if (Vesk_is_utf8_string((const U8*)p, (STRLEN)(end - p))) {
            Vesk_sv_setpvn(astr, p, (STRLEN)(end - p));
            SvUTF8_on(astr);
            S_cut_string(sv, (STRLEN)(p - s));
        }
    } else if (len) {
        Vesk_sv_setpvn(astr, s + len - 1, 1);
        S_cut_string(sv, len - 1);
        SvUTF8_off(sv);
    } else {
        Vesk_sv_setpvn(astr, "", 0);
    }
    SvSETMAGIC(sv);
}

I32 Vesk_do_chomp(SV* sv) {
    SV* const rs = VK_rs;
    if (!rs || !SvOK(rs))
        return 0;
    if (SvROK(rs) && SvIV(SvRV(rs)) > 0)
        return 0;
    I32 count = 0;
    if (SvTYPE(sv) == SVt_PVAV) {
        AV* const av = (AV*)sv;
        const I32 max = AvFILL(av);
        for (I32 i = 0; i <= max; i++) {
            SV** const svp = Vesk_av_fetch(av, i, false);
            if (svp && *svp != &VK_sv_undef)
                count += Vesk_do_chomp(*svp);
        }
        return count;
    }
    if (SvTYPE(sv) == SVt_PVHV) {
        HV* const hv = (HV*)sv;
        (void)Vesk_hv_iterinit(hv);
        while (HE* const e = Vesk_hv_iternext_flags(hv, 0))
            count += Vesk_do_chomp(Vesk_hv_iterval(hv, e));
        return count;
    }
    S_chop_writable(sv);
    STRLEN len;
    const char* s = SvPV(sv, len);
    if (!len)
        return 0;
    STRLEN removed = 0;
    STRLEN rslen;
    const char* rsptr = SvPV(rs, rslen);
    U8* converted = nullptr;
    if (rslen == 0) {
        /* paragraph mode: every trailing newline goes */
        while (removed < len && s[len - 1 - removed] == '\n')
            removed++;
        count = (I32)removed;
    } else {
        STRLEN rschars = SvUTF8(rs) ? Vesk_sv_len_utf8(rs) : rslen;
        if (!SvUTF8(sv) != !SvUTF8(rs)) {
            if (SvUTF8(rs)) {
                bool is_utf8 = true;
                STRLEN l = rslen;
                converted = Vesk_bytes_from_utf8((const U8*)rsptr, &l, &is_utf8);
                if (is_utf8) {
                    /* a character above 255 never ends a byte string */
                    if (converted != (const U8*)rsptr)
                        Vesk_safesysfree(converted);
                    return 0;
                }
                rslen = l;
            } else {
                STRLEN l = rslen;
                converted = Vesk_bytes_to_utf8((const U8*)rsptr, &l);
                rslen = l;
            }
            rsptr = (const char*)converted;
        }
        if (rslen <= len && memcmp(s + len - rslen, rsptr, rslen) == 0) {
            removed = rslen;
            count = (I32)rschars;
        }
        if (converted && converted != (const U8*)SvPVX(rs))
            Vesk_safesysfree(converted);
    }
    if (removed) {
        STRLEN l;
        (void)SvPV_force(sv, l);
        SvCUR_set(sv, l - removed);
        SvPVX(sv)[l - removed] = '\0';
        SvFLAGS(sv) &= ~(SVf_IOK | SVf_NOK | SVp_IOK | SVp_NOK | SVf_IVisUV);
        SvSETMAGIC(sv);
    }
    return count;
}

OP* Vesk_pp_schop(void) {
    dSP;
    SV* const targ = PAD_SV(VK_op->targ);
    PUTBACK;
    Vesk_do_chop(targ, TOPs);
    SvSETMAGIC(targ);
    SPAGAIN;
    SETs(targ);
    RETURN;
}

OP* Vesk_pp_chop(void) {
    dSP;
    SV** const mark = VK_stack_base + POPMARK;
    SV* const targ = PAD_SV(VK_op->targ);
    const SSize_t moff = mark - VK_stack_base;
    const SSize_t top = sp - VK_stack_base;
    PUTBACK;
    for (SSize_t i = moff + 1; i <= top; i++)
        Vesk_do_chop(targ, VK_stack_base[i]);
    SvSETMAGIC(targ);
    sp = VK_stack_base + moff;
    XPUSHs(targ);
    RETURN;
}

OP* Vesk_pp_schomp(void) {
    dSP;
    SV* const targ = PAD_SV(VK_op->targ);
    PUTBACK;
    const I32 n = Vesk_do_chomp(TOPs);
    Vesk_sv_setiv(targ, n);
    SvSETMAGIC(targ);
    SPAGAIN;
    SETs(targ);
    RETURN;
}

OP* Vesk_pp_chomp(void) {
    dSP;
    SV** const mark = VK_stack_base + POPMARK;
    SV* const targ = PAD_SV(VK_op->targ);
    const SSize_t moff = mark - VK_stack_base;
    IV count = 0;
    PUTBACK;
    /* last value first */
    for (SSize_t i = sp - VK_stack_base; i > moff; i--)
        count += Vesk_do_chomp(VK_stack_base[i]);
    Vesk_sv_setiv(targ, count);
    SvSETMAGIC(targ);
    sp = VK_stack_base + moff;
    XPUSHs(targ);
    RETURN;
}


/* The platform's crypt(3) lives in libcrypt, which most programs never
 * need: it is loaded on the first call rather than at every start-up. */
static constexpr const char CRYPT_LIBRARY[] = "libcrypt.so.1";
using S_crypt_fn = char* (*)(const char*, const char*);

static S_crypt_fn S_crypt_function(void) {
    static S_crypt_fn fn = nullptr;
    if (!fn) {
        void* const lib = dlopen(CRYPT_LIBRARY, RTLD_NOW | RTLD_LOCAL);
        if (lib)
            fn = (S_crypt_fn)dlsym(lib, "crypt");
        if (!fn) {
            const char* const why = dlerror();
            Vesk_croak("crypt: cannot load %s: %s", CRYPT_LIBRARY, why ? why : "no crypt");
        }
    }
    return fn;
}

/* crypt hands both strings to the platform's crypt(3) unchanged; a
 * character string is first made bytes, which fails for a character
 * above 255. */
OP* Vesk_pp_crypt(void) {
    dSP;
    SV* const salt = POPs;
    SV* const text = TOPs;
    SV* const targ = PAD_SV(VK_op->targ);
    PUTBACK;
    STRLEN len;
    const char* tmps = SvPV(text, len);
    if (SvUTF8(text) && !IN_BYTES) {
        SV* const copy = Vesk_sv_2mortal(Vesk_newSVpvn(tmps, len));
        SvUTF8_on(copy);
        if (!Vesk_sv_utf8_downgrade(copy, true))
            Vesk_croak("Wide character in %s", "crypt");
        tmps = SvPV(copy, len);
    }
    const char* const result = S_crypt_function()(tmps, SvPV_nolen(salt));
    if (result)
        Vesk_sv_setpv(targ, result);
    else
        Vesk_sv_setsv_flags(targ, &VK_sv_undef, 0);
    SvSETMAGIC(targ);
    SPAGAIN;
    SETs(targ);
    RETURN;
}

/* ====================================================================== */
/* Numeric and string ops                                                 */
/* ====================================================================== */
/* The numeric functions keep integers exact where they can (`int`, `abs`)
 * and call the maths library otherwise; `rand` and `srand` drive the
 * 48-bit generator, seeded lazily on the first `rand`. */
#include <algorithm>
#include <cmath>

extern "C" {
SV* Vesk_amagic_call(SV* left, SV* right, int method, int flags);
void Vesk_report_uninit(SV* sv);
bool VK_srand_called = false;
SV* VK_lastscream = nullptr;
}

/* The argument count of rand and srand sits in the low private bits. */
static constexpr U8 OP_ARGCOUNT_MASK = 15;
/* Bounds of `int`'s integer results: 2**64 and -2**63. */
static constexpr NV NV_INT_UV_LIMIT = 18446744073709551616.0;
static constexpr NV NV_INT_IV_LIMIT = -9223372036854775808.0;
/* The magnitude of the most negative integer. */
static constexpr UV UV_ABS_IV_MIN = UV(1) << 63;

static inline OP* S_set_top_targ(SV* targ) {
    SvSETMAGIC(targ);
    *VK_stack_sp = targ;
    return NORMAL;
}

OP* Vesk_pp_atan2(void) {
    SV* const right = VK_stack_sp[0];
    SV* const left = VK_stack_sp[-1];
    SV* const targ = PAD_SV(VK_op->targ);
    if (SvAMAGIC(left) || SvAMAGIC(right)) {
        SV* const r = Vesk_amagic_call(left, right, AMG_ATAN2, 0);
        if (r) {
            --VK_stack_sp;
            if (SvPADMY(targ) || (VK_op->flags & OPf_STACKED)) {
                Vesk_sv_setsv_flags(targ, r, SV_OPT_ASSIGN);
                return S_set_top_targ(targ);
            }
            *VK_stack_sp = r;
            return NORMAL;
        }
    }
    const NV r = SvNV(right);
    const NV l = SvNV(left);
    --VK_stack_sp;
    static NV (*atan2_fn)(NV, NV) = nullptr;
    Vesk_sv_setnv(targ, Vesk_libm(atan2_fn, "atan2")(l, r));
    return S_set_top_targ(targ);
}

OP* Vesk_pp_sin(void) {
    const unsigned type = VK_op->type;
    SV* const sv = *VK_stack_sp;
    if (VK_UNLIKELY(SvROK(sv))) {
        const int slot = type == OP_COS   ? AMG_COS
                         : type == OP_EXP ? AMG_EXP
                         : type == OP_LOG ? AMG_LOG
                         : type == OP_SQRT ? AMG_SQRT
                                           : AMG_SIN;
        if (Vesk_try_amagic_unary(slot, true))
            return NORMAL;
    }
    const NV value = SvNV(sv);
    if ((type == OP_LOG && value <= 0.0) || (type == OP_SQRT && value < 0.0)) {
        Vesk_set_numeric_standard();
        Vesk_die("Can't take %s of %g", type == OP_LOG ? "log" : "sqrt", value);
    }
    static NV (*cos_fn)(NV) = nullptr, (*exp_fn)(NV) = nullptr, (*log_fn)(NV) = nullptr,
              (*sin_fn)(NV) = nullptr;
    NV result;
    switch (type) {
    case OP_COS:  result = Vesk_libm(cos_fn, "cos")(value); break;
    case OP_EXP:  result = Vesk_libm(exp_fn, "exp")(value); break;
    case OP_LOG:  result = Vesk_libm(log_fn, "log")(value); break;
    case OP_SQRT: result = Vesk_sqrt(value); break;
    default:      result = Vesk_libm(sin_fn, "sin")(value); break;
    }
    SV* const targ = PAD_SV(VK_op->targ);
    Vesk_set_targ_nv(targ, result);
    return S_set_top_targ(targ);
}

/* The operand of int and abs as a number with its integer form computed;
 * false when it is undefined. */
static SV* S_numeric_operand(void) {
    SV* const sv = SvROK(*VK_stack_sp) ? Vesk_sv_2num(*VK_stack_sp) : *VK_stack_sp;
    if (!SvIOK(sv))
        (void)Vesk_sv_2iv_flags(sv, SV_OPT_GMAGIC);
    return sv;
}

OP* Vesk_pp_int(void) {
    if (Vesk_try_amagic_unary(AMG_INT, true))
        return NORMAL;
    SV* const sv = S_numeric_operand();
    SV* const targ = PAD_SV(VK_op->targ);
    if (!SvOK(sv) && !SvOKp(sv)) {
        Vesk_sv_setuv(targ, 0);
    } else if (SvIOK(sv)) {
        if (SvIsUV(sv))
            Vesk_sv_setuv(targ, SvUVX(sv));
        else
            Vesk_sv_setiv(targ, SvIVX(sv));
    } else {
        const NV v = SvNV(sv);
        if (v >= 0.0 && v < NV_INT_UV_LIMIT)
            Vesk_sv_setuv(targ, Vesk_cast_uv(v));
        else if (v >= 0.0)
            Vesk_sv_setnv(targ, Vesk_floor(v));
        else if (v < 0.0 && v > NV_INT_IV_LIMIT)
            Vesk_sv_setiv(targ, Vesk_cast_iv(v));
        else
            Vesk_sv_setnv(targ, Vesk_ceil(v));
    }
    return S_set_top_targ(targ);
}

OP* Vesk_pp_abs(void) {
    if (Vesk_try_amagic_unary(AMG_ABS, true))
        return NORMAL;
    SV* const sv = S_numeric_operand();
    SV* const targ = PAD_SV(VK_op->targ);
    if (!SvOK(sv) && !SvOKp(sv)) {
        Vesk_sv_setuv(targ, 0);
    } else if (SvIOK(sv)) {
        if (SvIsUV(sv))
            Vesk_sv_setuv(targ, SvUVX(sv));
        else if (SvIVX(sv) >= 0)
            Vesk_sv_setiv(targ, SvIVX(sv));
        else if (SvIVX(sv) == IV_MIN)
            Vesk_sv_setuv(targ, UV_ABS_IV_MIN);
        else
            Vesk_sv_setiv(targ, -SvIVX(sv));
    } else {
        const NV v = SvNV(sv);
        Vesk_sv_setnv(targ, v < 0.0 ? -v : v);
    }
    return S_set_top_targ(targ);
}

static inline void S_seed_once(void) {
    if (!VK_srand_called) {
        srand48((long)Vesk_seed());
        VK_srand_called = true;
    }
}

OP* Vesk_pp_rand(void) {
    dSP;
    NV limit = 1.0;
    if (VK_op->private_ & OP_ARGCOUNT_MASK) {
        SV* const sv = POPs;
        PUTBACK;
        limit = SvNV(sv);
        SPAGAIN;
    }
    if (limit == 0.0)
        limit = 1.0;
    S_seed_once();
    SV* const targ = PAD_SV(VK_op->targ);
    Vesk_sv_setnv(targ, limit * drand48());
    SvSETMAGIC(targ);
    XPUSHs(targ);
    RETURN;
}

OP* Vesk_pp_srand(void) {
    dSP;
    UV seed;
    if (VK_op->private_ & OP_ARGCOUNT_MASK) {
        SV* const sv = POPs;
        PUTBACK;
        seed = SvIOK(sv) ? SvUVX(sv) : Vesk_sv_2uv_flags(sv, SV_OPT_GMAGIC);
        SPAGAIN;
    } else {
        seed = (UV)Vesk_seed();
    }
    srand48((long)seed);
    VK_srand_called = true;
    XPUSHs(&VK_sv_yes);
    RETURN;
}

/* The white space `oct` skips before the number. */
static inline bool S_oct_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

OP* Vesk_pp_oct(void) {
    dSP;
    SV* sv = POPs;
    PUTBACK;
    STRLEN len;
    const char* s = SvPOK(sv) ? (len = SvCUR(sv), SvPVX_const(sv))
                              : Vesk_sv_2pv_flags(sv, &len, SV_OPT_GMAGIC | SV_OPT_CONST_RETURN);
    if (SvUTF8(sv) && !IN_BYTES) {
        SV* const copy = Vesk_sv_2mortal(Vesk_newSVsv(sv));
        Vesk_sv_utf8_downgrade(copy, false);
        s = SvPV_nomg_const(copy, len);
    }
    I32 flags = SCAN_UNDERSCORES;
    NV result_nv = 0.0;
    UV result;
    if (VK_op->type == OP_HEX) {
        result = Vesk_grok_hex(s, &len, &flags, &result_nv);
    } else {
        while (len && S_oct_blank(*s)) {
            s++;
            len--;
        }
        if (len && *s == '0') {
            s++;
            len--;
        }
        if (len && *s == 'x')
            result = Vesk_grok_hex(s, &len, &flags, &result_nv);
        else if (len && *s == 'b')
            result = Vesk_grok_bin(s, &len, &flags, &result_nv);
        else
            result = Vesk_grok_oct(s, &len, &flags, &result_nv);
    }
    SV* const targ = PAD_SV(VK_op->targ);
    if (flags & SCAN_ABOVE_UV)
        Vesk_sv_setnv(targ, result_nv);
    else
        Vesk_sv_setuv(targ, result);
    SvSETMAGIC(targ);
    SPAGAIN;
    XPUSHs(targ);
    RETURN;
}

OP* Vesk_pp_not(void) {
    if (Vesk_try_amagic_unary(AMG_NOT, false))
        return NORMAL;
    SV* const sv = *VK_stack_sp;
    *VK_stack_sp = (sv && SvTRUE(sv)) ? &VK_sv_no : &VK_sv_yes;
    return NORMAL;
}

/* ---------------------------------------------------------------------- */
/* study                                                                  */
/* ---------------------------------------------------------------------- */
/* One studied string at a time: VK_screamfirst holds each byte's first
 * position, VK_screamnext the distance to the byte's next position (minus
 * the position itself at the last one, so position + entry is 0 exactly
 * when nothing follows). Assigning to the string clears SVp_SCREAM through
 * its 'g' magic, which tells consumers the tables are stale. */

/* Byte values a table entry exists for. */
static constexpr int STUDY_BYTE_VALUES = 256;
/* Room beyond the first string studied, so short later ones fit. */
static constexpr I32 STUDY_FIRST_SLACK = 80;

OP* Vesk_pp_study(void) {
    dSP;
    SV* const sv = POPs;
    PUTBACK;
    if (sv == VK_lastscream && (SvFLAGS(sv) & (SVp_SCREAM | SVp_POK)) == (SVp_SCREAM | SVp_POK)) {
        SPAGAIN;
        XPUSHs(&VK_sv_yes);
        RETURN;
    }
    /* Only a value that already is a string is studied: converting a
     * number would make it look like one. */
    const bool is_string = SvPOK(sv);
    STRLEN len;
    (void)SvPV(sv, len);
    const I32 pos = (I32)len;
    if (pos <= 0 || !is_string || SvUTF8(sv)) {
        SPAGAIN;
        XPUSHs(&VK_sv_no);
        RETURN;
    }
    if (VK_lastscream) {
        SvFLAGS(VK_lastscream) &= ~SVp_SCREAM;
        SvREFCNT_dec(VK_lastscream);
    }
    VK_lastscream = SvREFCNT_inc(sv);
    const unsigned char* const s = (const unsigned char*)SvPV(sv, len);
    if (pos > VK_maxscream) {
        if (VK_maxscream < 0) {
            /* Tables left by an earlier interpreter in this process are
             * reused rather than leaked. */
            VK_maxscream = pos + STUDY_FIRST_SLACK;
            if (!VK_screamfirst)
                VK_screamfirst = (I32*)Vesk_safesysmalloc(STUDY_BYTE_VALUES * sizeof(I32));
            VK_screamnext = (I32*)Vesk_safesysrealloc(VK_screamnext, (size_t)VK_maxscream * sizeof(I32));
        } else {
            if (pos > I32_MAX - pos / 4)
                Vesk_croak("%s", "panic: memory wrap");
            VK_maxscream = pos + pos / 4;
            VK_screamnext = (I32*)Vesk_safesysrealloc(VK_screamnext, (size_t)VK_maxscream * sizeof(I32));
        }
    }
    if (!VK_screamfirst || !VK_screamnext)
        Vesk_die("do_study: out of memory");
    for (int b = 0; b < STUDY_BYTE_VALUES; b++)
        VK_screamfirst[b] = -1;
    for (I32 p = pos - 1; p >= 0; p--) {
        const unsigned b = s[p];
        VK_screamnext[p] = VK_screamfirst[b] >= 0 ? VK_screamfirst[b] - p : -p;
        VK_screamfirst[b] = p;
    }
    SvFLAGS(sv) |= SVp_SCREAM;
    Vesk_sv_magic(sv, nullptr, 'g', nullptr, 0);
    SPAGAIN;
    XPUSHs(&VK_sv_yes);
    RETURN;
}

/* ====================================================================== */
/* Reference construction and inspection                                  */
/* ====================================================================== */
/* `\` makes a new mortal reference; the referent loses its mortal flag so
 * that it outlives the statement, and a pad temporary (a constant's
 * slot, shared by every run of the op) is copied first so that changing
 * through the reference changes only the copy. */

extern "C" {
/* The hook `lock` calls; it does nothing in a build without threads. */
SV* Vesk_sv_nosharing(SV* sv) {
    return sv;
}
SV* (*VK_lockhook)(SV*) = Vesk_sv_nosharing;
/* The hook that shares a value with other threads: with one thread there
 * is no one to share with. */
SV* (*VK_sharehook)(SV*) = Vesk_sv_nosharing;
}

/* Warning categories: deprecated constructs; misc. */
static constexpr U32 WARN_REF_DEPRECATED = 2;
static constexpr U32 WARN_REF_MISC = 12;

static SV* S_refto(SV* sv) {
    if (SvTYPE(sv) == SVt_PVLV && LvTYPE(sv) == 'y') {
        if (LvTARGLEN(sv))
            Vesk_vivify_defelem(sv);
        sv = LvTARG(sv) ? LvTARG(sv) : &VK_sv_undef;
        SvREFCNT_inc(sv);
    } else if (SvTYPE(sv) == SVt_PVAV) {
        if (!AvREAL((AV*)sv) && AvREIFY((AV*)sv))
            Vesk_av_reify((AV*)sv);
        SvTEMP_off(sv);
        SvREFCNT_inc(sv);
    } else if (SvPADTMP(sv)) {
        sv = Vesk_newSVsv(sv);
    } else {
        SvTEMP_off(sv);
        SvREFCNT_inc(sv);
    }
    SV* const rv = Vesk_sv_newmortal();
    Vesk_sv_upgrade(rv, SVt_IV);
    SvRV_set(rv, sv);
    SvROK_on(rv);
    return rv;
}

OP* Vesk_pp_srefgen(void) {
    SV* const rv = S_refto(*VK_stack_sp);
    *VK_stack_sp = rv;
    return NORMAL;
}

OP* Vesk_pp_refgen(void) {
    dSP;
    SV** const mark = VK_stack_base + POPMARK;
    const I32 gimme = OP_GIMME(VK_op, Vesk_dowantarray());
    if (gimme != G_ARRAY) {
        SV* const last = sp > mark ? *sp : &VK_sv_undef;
        sp = mark + 1;
        PUTBACK;
        SV* const rv = S_refto(last);
        SPAGAIN;
        *sp = rv;
        RETURN;
    }
    const SSize_t markoff = mark - VK_stack_base;
    const SSize_t n = sp - mark;
    if (n > 0 && VK_tmps_ix + n >= VK_tmps_max)
        Vesk_tmps_grow((I32)n);
    PUTBACK;
    for (SSize_t i = 1; i <= n; i++) {
        SV* const rv = S_refto(VK_stack_base[markoff + i]);
        VK_stack_base[markoff + i] = rv;
    }
    return NORMAL;
}

/* Whether the value `ref` leaves goes only to a truth test: the next op
 * takes its truth alone (`not`, `?:`, and `and`, which drops a true left
 * operand), or it is the left operand of an `or` whose result no one
 * reads. */
static inline bool S_only_its_truth_read(const OP* next) {
    switch (next->type) {
    case OP_NOT:
    case OP_COND_EXPR:
    case OP_AND:
        return true;
    case OP_OR:
        return (next->flags & OPf_WANT) == OPf_WANT_VOID;
    default:
        return false;
    }
}

OP* Vesk_pp_ref(void) {
    dSP;
    SV* const sv = TOPs;
    PUTBACK;
    if (sv)
        SvGETMAGIC(sv);
    if (!sv || !SvROK(sv)) {
        SPAGAIN;
        SETs(&VK_sv_no);
        RETURN;
    }
    /* an unblessed referent's kind is never a false name: a test of the
     * result needs no name (a class may be called "0") */
    if (!SvOBJECT(SvRV(sv)) && VK_op->next && S_only_its_truth_read(VK_op->next)) {
        SPAGAIN;
        SETs(&VK_sv_yes);
        RETURN;
    }
    SV* const targ = PAD_SV(VK_op->targ);
    const char* const kind = Vesk_sv_reftype(SvRV(sv), 1);
    Vesk_sv_setpv(targ, kind);
    SvSETMAGIC(targ);
    SPAGAIN;
    SETs(targ);
    RETURN;
}

/* The stashes bless last found for class names, one per slot, each kept
 * with the method stamp it was found under: whatever changes the table a
 * name leads to (a table or its glob replaced, deleted or freed, a
 * `local` one) moves the stamp on. A stash is kept only while it bears
 * the name looked up, and found again only for that very name, so the
 * answer is the lookup's. Slots: a few classes blessed into by turns
 * (a base class's constructor called for its heirs) each keep theirs. */
struct bless_memo {
    HV* stash;
    U64 stamp;
};
static constexpr STRLEN BLESS_MEMO_SLOTS = 16;
static bless_memo S_bless_memo[BLESS_MEMO_SLOTS];

static inline bless_memo& S_bless_memo_slot(const char* name, STRLEN len) {
    /* names alike but for a last letter or one more (Point, Point3) apart */
    return S_bless_memo[((U8)name[len - 1] * 7 + len) & (BLESS_MEMO_SLOTS - 1)];
}

/* The stash of the class name `name` (not empty), as Vesk_gv_stashpvn
 * adding it finds it. */
static HV* S_bless_stash(const char* name, STRLEN len) {
    const auto bears_name = [name, len](const HV* stash) {
        const HEK* const hek = HvNAME_HEK(stash);
        return hek && (STRLEN)HEK_LEN(hek) == len && !memcmp(HEK_KEY(hek), name, len);
    };
    bless_memo& memo = S_bless_memo_slot(name, len);
    if (HV* const kept = memo.stash; kept && memo.stamp == Vesk_method_stamp() && bears_name(kept))
        return kept;
    HV* const stash = Vesk_gv_stashpvn(name, (U32)len, GV_NAME_ADD);
    if (stash && bears_name(stash))
        memo = {stash, Vesk_method_stamp()};
    return stash;
}

OP* Vesk_pp_bless(void) {
    dSP;
    HV* stash;
    if ((VK_op->private_ & OP_ARGCOUNT_MASK) == 1) {
        stash = CopSTASH(VK_curcop);
    } else if (SV* const ssv = TOPs;
               (SvFLAGS(ssv) & (SVf_POK | SVf_ROK | SVs_GMG)) == SVf_POK && SvCUR(ssv)) {
        /* a plain string: the usual class name */
        (void)POPs;
        PUTBACK;
        stash = S_bless_stash(SvPVX_const(ssv), SvCUR(ssv));
        SPAGAIN;
    } else {
        (void)POPs;
        PUTBACK;
        if (!SvGMAGICAL(ssv) && SvROK(ssv) && !(SvFLAGS(SvRV(ssv)) & SVf_OVERLOAD))
            Vesk_croak("Attempt to bless into a reference");
        STRLEN len;
        const char* ptr = SvPV(ssv, len);
        if (len == 0 && Vesk_ckwarn(WARN_REF_MISC))
            Vesk_warner(WARN_REF_MISC, "Explicit blessing to '' (assuming package main)");
        if (len == 0) {
            ptr = "main";
            len = 4;
        }
        stash = S_bless_stash(ptr, len);
        SPAGAIN;
    }
    SV* const rv = TOPs;
    PUTBACK;
    (void)Vesk_sv_bless(rv, stash);
    SPAGAIN;
    RETURN;
}

OP* Vesk_pp_gelem(void) {
    dSP;
    SV* const namesv = POPs;
    GV* const gv = (GV*)POPs;
    PUTBACK;
    const char* const elem = SvPOK(namesv) ? SvPVX_const(namesv) : SvPV_nolen(namesv);
    SV* tmpRef = nullptr;
    SV* result = nullptr;
    if (elem && isGV_with_GP((SV*)gv)) {
        const char* const rest = elem + 1;
        switch (*elem) {
        case 'A':
            if (strcmp(rest, "RRAY") == 0)
                tmpRef = (SV*)GvAV(gv);
            break;
        case 'C':
            if (strcmp(rest, "ODE") == 0 && !GvCVGEN(gv))
                tmpRef = (SV*)GvCV(gv);
            break;
        case 'F':
            if (strcmp(rest, "ILEHANDLE") == 0) {
                Vesk_ck_warner_d(WARN_REF_DEPRECATED, "Use of *glob{FILEHANDLE} is deprecated");
                tmpRef = (SV*)GvIOp(gv);
            } else if (strcmp(rest, "ORMAT") == 0) {
                tmpRef = (SV*)GvFORM(gv);
            }
            break;
        case 'G':
            if (strcmp(rest, "LOB") == 0)
                tmpRef = (SV*)gv;
            break;
        case 'H':
            if (strcmp(rest, "ASH") == 0)
                tmpRef = (SV*)GvHV(gv);
            break;
        case 'I':
            if (rest[0] == 'O' && rest[1] == '\0')
                tmpRef = (SV*)GvIOp(gv);
            break;
        case 'N':
            if (strcmp(rest, "AME") == 0)
                result = Vesk_sv_2mortal(Vesk_newSVhek(GvNAME_HEK(gv)));
            break;
        case 'P':
            if (strcmp(rest, "ACKAGE") == 0) {
                HV* const stash = GvSTASH(gv);
                const char* const name = stash && HvNAME(stash) ? HvNAME(stash) : "__ANON__";
                result = Vesk_sv_2mortal(Vesk_newSVpvn(name, strlen(name)));
            }
            break;
        case 'S':
            if (strcmp(rest, "CALAR") == 0)
                tmpRef = GvSVn(gv);
            break;
        default:
            break;
        }
    }
    if (tmpRef)
        result = Vesk_sv_2mortal(Vesk_newRV(tmpRef));
    SPAGAIN;
    XPUSHs(result ? result : &VK_sv_undef);
    RETURN;
}

/* The prototype characters of the operand kinds, indexed by kind. */
static constexpr char PROTO_KIND_CHARS[] = "?$@@%&*$";
/* Op types the prototype of a built-in is searched among. */
static constexpr I32 PROTO_OP_SCAN_END = 366;
/* Bits of one operand code in the op-argument word. */
static constexpr unsigned OA_CODE_BITS = 4;
static constexpr U32 OA_KIND_MASK = 7;

/* The prototype of a built-in named without "CORE::"; null for undef. */
static SV* S_core_prototype(const char* name, STRLEN len) {
    const I32 kw = Vesk_keyword(name, (I32)len, true);
    if (kw == 0)
        Vesk_die("Can't find an opnumber for \"%s\"", name);
    if (kw > 0)
        return nullptr;
    auto is = [&](const char* w) { return strlen(w) == len && memcmp(w, name, len) == 0; };
    if (is("keys") || is("values") || is("each"))
        return Vesk_sv_2mortal(Vesk_newSVpvs("\\[@%]"));
    if (is("system") || is("exec") || is("chop") || is("chomp"))
        return nullptr;
    if (is("mkdir"))
        return Vesk_sv_2mortal(Vesk_newSVpvs("_;$"));
    const char* const lookup = is("readpipe") ? "backtick" : name;
    for (I32 i = 0; i < PROTO_OP_SCAN_END && i < VK_MAXO; i++) {
        if (strcmp(VK_op_name[i], lookup) != 0 && strcmp(VK_op_desc[i], lookup) != 0)
            continue;
        const U32 args = VK_opargs[i];
        char buf[64];
        size_t n = 0;
        bool seen_question = false;
        for (U32 codes = args >> OASHIFT; codes && n + 3 < sizeof buf; codes >>= OA_CODE_BITS) {
            const U32 code = codes & ((1u << OA_CODE_BITS) - 1);
            if ((code & OA_OPTIONAL) && !seen_question && !(args & OA_DEFGV)) {
                buf[n++] = ';';
                seen_question = true;
            }
            const U32 kind = code & OA_KIND_MASK;
            if (kind == OA_AVREF || kind == OA_HVREF || kind == OA_CVREF || kind == OA_SCALARREF)
                buf[n++] = '\\';
            buf[n++] = PROTO_KIND_CHARS[kind];
        }
        if ((args & OA_DEFGV) && n && buf[n - 1] == '$')
            buf[n - 1] = '_';
        return Vesk_sv_2mortal(Vesk_newSVpvn(buf, n));
    }
    Vesk_die("Can't find an opnumber for \"%s\"", name);
}

/* Length of the prefix that names a built-in. */
static constexpr STRLEN CORE_PREFIX_LEN = 6;

OP* Vesk_pp_prototype(void) {
    dSP;
    SV* const sv = TOPs;
    PUTBACK;
    SV* ret = &VK_sv_undef;
    if (SvPOK(sv) && SvCUR(sv) > CORE_PREFIX_LEN && memcmp(SvPVX_const(sv), "CORE::", CORE_PREFIX_LEN) == 0) {
        SV* const p = S_core_prototype(SvPVX_const(sv) + CORE_PREFIX_LEN, SvCUR(sv) - CORE_PREFIX_LEN);
        SPAGAIN;
        SETs(p ? p : &VK_sv_undef);
        RETURN;
    }
    HV* stash = nullptr;
    GV* gv = nullptr;
    CV* const cv = Vesk_sv_2cv(sv, &stash, &gv, 0);
    if (cv && SvPOK((SV*)cv))
        ret = Vesk_sv_2mortal(Vesk_newSVpvn(SvPVX_const((SV*)cv), SvCUR((SV*)cv)));
    SPAGAIN;
    SETs(ret);
    RETURN;
}

OP* Vesk_pp_lock(void) {
    dSP;
    SV* sv = TOPs;
    PUTBACK;
    SV* const retsv = VK_lockhook(sv);
    if (SvTYPE(retsv) == SVt_PVAV || SvTYPE(retsv) == SVt_PVHV)
        sv = S_refto(retsv);
    SPAGAIN;
    SETs(sv);
    RETURN;
}

/* ====================================================================== */
/* Iteration of hashes and arrays, exists and delete                      */
/* ====================================================================== */
/* A hash has one iterator shared by `each`, `keys`, `values` and list
 * evaluation; `keys` and `values` always restart it. An array's iterator
 * is an integer position that `each` advances and `keys`/`values` reset.
 * `delete local` removes now and puts the same value back at scope exit. */

/* Private bits of delete and exists: a slice; the test of a named sub. */
static constexpr U8 OPpSLICE_DELETE = 64;
static constexpr U8 OPpEXISTS_SUB_TEST = 64;
/* Save flag: store the saved element itself back at scope exit. */
static constexpr U32 SAVEf_KEEPOLDELEM_FLAG = 2;

static inline IV S_iter_array_base(void) { return Vesk_cop_arybase_get(VK_curcop); }

static inline I32 S_iter_gimme(void) {
    return OP_GIMME(VK_op, Vesk_block_gimme());
}

static inline bool S_iter_lvalue_use(void) {
    return (VK_op->flags & OPf_MOD) ||
           ((VK_op->private_ & OPpMAYBE_LVSUB) && Vesk_is_lvalue_sub());
}

/* Keys of a hash, placeholders of a restricted hash not counted; a tied
 * hash is counted by walking it. */
static IV S_key_count(HV* hv) {
    if (SvRMAGICAL(hv) && Vesk_mg_find((SV*)hv, 'P')) {
        IV n = 0;
        Vesk_hv_iterinit(hv);
        while (Vesk_hv_iternext_flags(hv, 0))
            n++;
        return n;
    }
    return (IV)HvUSEDKEYS(hv);
}

OP* Vesk_pp_each(void) {
    dSP;
    HV* const hv = (HV*)POPs;
    const I32 gimme = S_iter_gimme();
    PUTBACK;
    HE* const entry = Vesk_hv_iternext_flags(hv, 0);
    SPAGAIN;
    EXTEND(sp, 2);
    if (entry) {
        PUTBACK;
        SV* const key = Vesk_hv_iterkeysv(entry);
        SV* const val = gimme == G_ARRAY ? Vesk_hv_iterval(hv, entry) : nullptr;
        SPAGAIN;
        PUSHs(key);
        if (val)
            PUSHs(val);
    } else if (gimme == G_SCALAR) {
        PUSHs(&VK_sv_undef);
    }
    RETURN;
}

OP* Vesk_pp_aeach(void) {
    dSP;
    AV* const av = (AV*)POPs;
    const I32 gimme = S_iter_gimme();
    PUTBACK;
    IV* const iterp = Vesk_av_iter_p(av);
    const IV current = (*iterp)++;
    if (current > Vesk_av_len(av)) {
        *iterp = 0;
        SPAGAIN;
        if (gimme == G_SCALAR)
            XPUSHs(&VK_sv_undef);
        RETURN;
    }
    SV* const index = Vesk_sv_2mortal(Vesk_newSViv(current + S_iter_array_base()));
    SV* elem = nullptr;
    if (gimme == G_ARRAY) {
        SV** const svp = Vesk_av_fetch(av, (I32)current, 0);
        elem = svp ? *svp : &VK_sv_undef;
    }
    SPAGAIN;
    EXTEND(sp, 2);
    PUSHs(index);
    if (elem)
        PUSHs(elem);
    RETURN;
}

OP* Vesk_do_kv(void) {
    dSP;
    HV* const hv = (HV*)POPs;
    const unsigned type = VK_op->type;
    const bool dokeys = type == OP_KEYS || type == OP_RV2HV || type == OP_PADHV;
    const bool dovalues = type == OP_VALUES || type == OP_RV2HV || type == OP_PADHV;
    const I32 gimme = S_iter_gimme();
    PUTBACK;
    if (!hv) {
        if (VK_op->flags & OPf_MOD) {
            SV* const targ = PAD_SV(VK_op->targ);
            if (SvTYPE(targ) == SVt_PVLV)
                LvTARG(targ) = nullptr;
            SPAGAIN;
            XPUSHs(targ);
            RETURN;
        }
        return NORMAL;
    }
    (void)Vesk_hv_iterinit(hv);
    if (gimme == G_VOID)
        return NORMAL;
    if (gimme == G_SCALAR) {
        SV* const targ = PAD_SV(VK_op->targ);
        if (S_iter_lvalue_use()) {
            if (SvTYPE(targ) < SVt_PVLV) {
                Vesk_sv_upgrade(targ, SVt_PVLV);
                Vesk_sv_magic(targ, nullptr, 'k', nullptr, 0);
            }
            LvTYPE(targ) = 'k';
            if (LvTARG(targ) != (SV*)hv) {
                SvREFCNT_dec(LvTARG(targ));
                LvTARG(targ) = SvREFCNT_inc((SV*)hv);
            }
        } else {
            Vesk_sv_setiv(targ, S_key_count(hv));
            SvSETMAGIC(targ);
        }
        SPAGAIN;
        XPUSHs(targ);
        RETURN;
    }
    SPAGAIN;
    const IV keys = (IV)HvKEYS(hv);
    EXTEND(sp, (I32)(keys * ((dokeys && dovalues) ? 2 : 1)));
    if (!SvRMAGICAL(hv)) {
        sp = Vesk_hv_push_entries(hv, sp, dokeys, dovalues);
        RETURN;
    }
    for (;;) {
        PUTBACK;
        HE* const entry = Vesk_hv_iternext_flags(hv, 0);
        if (!entry)
            break;
        SV* const key = dokeys ? Vesk_hv_iterkeysv(entry) : nullptr;
        SV* const val = dovalues ? Vesk_hv_iterval(hv, entry) : nullptr;
        SPAGAIN;
        EXTEND(sp, 2);
        if (key)
            PUSHs(key);
        if (val)
            PUSHs(val);
    }
    SPAGAIN;
    RETURN;
}

OP* Vesk_pp_akeys(void) {
    dSP;
    AV* const av = (AV*)POPs;
    const I32 gimme = S_iter_gimme();
    PUTBACK;
    *Vesk_av_iter_p(av) = 0;
    if (gimme == G_SCALAR) {
        SV* const targ = PAD_SV(VK_op->targ);
        Vesk_sv_setiv(targ, (IV)Vesk_av_len(av) + 1);
        SvSETMAGIC(targ);
        SPAGAIN;
        XPUSHs(targ);
        RETURN;
    }
    if (gimme == G_ARRAY) {
        const I32 last = Vesk_av_len(av);
        const IV base = S_iter_array_base();
        SPAGAIN;
        EXTEND(sp, last + 1);
        for (I32 i = 0; i <= last; i++) {
            SV* v;
            PUTBACK;
            if (VK_op->type == OP_AKEYS) {
                v = Vesk_sv_2mortal(Vesk_newSViv(i + base));
            } else {
                SV** const svp = Vesk_av_fetch(av, i, 0);
                v = svp ? *svp : &VK_sv_undef;
            }
            SPAGAIN;
            PUSHs(v);
        }
        RETURN;
    }
    return NORMAL;
}

OP* Vesk_pp_exists(void) {
    dSP;
    if (VK_op->private_ & OPpEXISTS_SUB_TEST) {
        SV* const sv = POPs;
        PUTBACK;
        HV* stash = nullptr;
        GV* gv = nullptr;
        CV* const cv = Vesk_sv_2cv(sv, &stash, &gv, 0);
        bool found = cv != nullptr;
        if (!found && gv && isGV_with_GP((SV*)gv) && GvCV(gv) && !GvCVGEN(gv))
            found = true;
        SPAGAIN;
        XPUSHs(found ? &VK_sv_yes : &VK_sv_no);
        RETURN;
    }
    SV* const key = POPs;
    SV* const container = POPs;
    PUTBACK;
    bool found;
    if (SvTYPE(container) == SVt_PVHV) {
        found = Vesk_hv_common((HV*)container, key, nullptr, 0, 0, HVa_EXISTS, nullptr, 0) != nullptr;
    } else if (SvTYPE(container) == SVt_PVAV && (VK_op->flags & OPf_SPECIAL)) {
        found = Vesk_av_exists((AV*)container, (I32)SvIV(key));
    } else {
        Vesk_die("Not a HASH reference");
    }
    SPAGAIN;
    XPUSHs(found ? &VK_sv_yes : &VK_sv_no);
    RETURN;
}

/* Whether the existence of an element can be asked of a container for
 * `delete local`: no other magic, or a tie whose class can answer and
 * delete, or %ENV. */
static bool S_delete_can_ask(SV* container) {
    if (!SvRMAGICAL(container) || Vesk_mg_find(container, 'E'))
        return true;
    MAGIC* const mg = Vesk_mg_find(container, 'P');
    if (!mg)
        return false;
    SV* const obj = mg->mg_obj ? mg->mg_obj : Vesk_sv_2mortal(Vesk_newRV(container));
    if (!SvROK(obj) || !SvOBJECT(SvRV(obj)))
        return false;
    HV* const stash = SvSTASH(SvRV(obj));
    return Vesk_gv_fetchmethod_autoload(stash, "EXISTS", 1) &&
           Vesk_gv_fetchmethod_autoload(stash, "DELETE", 1);
}

/* One element of `delete local`: removed now, restored at scope exit. */
static SV* S_delete_local_one(SV* container, SV* keysv, bool tied, bool can_ask) {
    const bool is_hash = SvTYPE(container) == SVt_PVHV;
    HV* const hv = (HV*)container;
    AV* const av = (AV*)container;
    const I32 idx = is_hash ? 0 : (I32)SvIV(keysv);
    bool exists = true;
    if (can_ask)
        exists = is_hash ? Vesk_hv_common(hv, keysv, nullptr, 0, 0, HVa_EXISTS, nullptr, 0) != nullptr
                         : Vesk_av_exists(av, idx);
    SV* elem = nullptr;
    if (exists) {
        if (tied) {
            if (is_hash) {
                HE* const he = (HE*)Vesk_hv_common(hv, keysv, nullptr, 0, 0, HVa_LVALUE, nullptr, 0);
                elem = he ? HeVAL(he) : nullptr;
            } else {
                SV** const svp = Vesk_av_fetch(av, idx, 1);
                elem = svp ? *svp : nullptr;
            }
            if (!elem)
                exists = false;
        } else {
            /* The removed value is mortal: a reference of its own stands
             * for the container's, which the restore hands back. */
            elem = is_hash ? hv_delete_ent(hv, keysv, 0, 0) : Vesk_av_delete(av, idx, 0);
            if (elem)
                SvREFCNT_inc(elem);
            else
                exists = false;
        }
    }
    if (!exists) {
        if (is_hash)
            Vesk_save_hdelete(hv, keysv);
        else
            Vesk_save_adelete(av, idx);
        return &VK_sv_undef;
    }
    SV* slot = elem;
    if (is_hash)
        Vesk_save_helem_flags(hv, keysv, &slot, SAVEf_KEEPOLDELEM_FLAG);
    else
        Vesk_save_aelem_flags(av, idx, &slot, SAVEf_KEEPOLDELEM_FLAG);
    if (tied) {
        SV* const copy = Vesk_sv_mortalcopy(elem);
        Vesk_mg_clear(elem);
        return copy;
    }
    return elem;
}

static OP* S_do_delete_local(void) {
    dSP;
    const I32 gimme = S_iter_gimme();
    const bool slice = (VK_op->private_ & OPpSLICE_DELETE) != 0;
    SV* container;
    SV** mark;
    if (slice) {
        container = POPs;
        mark = VK_stack_base + POPMARK;
    } else {
        /* One element: the key is on top of its container; it becomes the
         * only slot of the loop below. */
        SV* const key = POPs;
        container = POPs;
        mark = sp;
        PUSHs(key);
    }
    PUTBACK;
    const svtype t = SvTYPE(container);
    if (t != SVt_PVHV && t != SVt_PVAV)
        Vesk_die("Not a HASH reference");
    if (t == SVt_PVAV && !(VK_op->flags & OPf_SPECIAL)) {
        if (!slice)
            Vesk_die("panic: avhv_delete no longer supported");
        Vesk_die("Not a HASH reference");
    }
    const bool tied = SvRMAGICAL(container) && Vesk_mg_find(container, 'P');
    const bool can_ask = S_delete_can_ask(container);
    const SSize_t markoff = mark - VK_stack_base;
    const SSize_t top = VK_stack_sp - VK_stack_base;
    for (SSize_t i = markoff + 1; i <= top; i++) {
        SV* const r = S_delete_local_one(container, VK_stack_base[i], tied, can_ask);
        VK_stack_base[i] = r;
    }
    SPAGAIN;
    if (gimme == G_VOID)
        sp = VK_stack_base + markoff;
    else if (gimme == G_SCALAR || !slice) {
        SV* const last = sp > VK_stack_base + markoff ? *sp : &VK_sv_undef;
        sp = VK_stack_base + markoff + 1;
        *sp = last;
    }
    RETURN;
}

OP* Vesk_pp_delete(void) {
    if (VK_op->private_ & OPpLVAL_INTRO)
        return S_do_delete_local();
    dSP;
    const I32 gimme = S_iter_gimme();
    const I32 discard = gimme == G_VOID ? G_DISCARD : 0;
    if (VK_op->private_ & OPpSLICE_DELETE) {
        SV* const container = POPs;
        SV** const mark = VK_stack_base + POPMARK;
        const SSize_t markoff = mark - VK_stack_base;
        PUTBACK;
        const svtype t = SvTYPE(container);
        const bool is_array = t == SVt_PVAV && (VK_op->flags & OPf_SPECIAL);
        if (t != SVt_PVHV && !is_array)
            Vesk_die("Not a HASH reference");
        const SSize_t top = VK_stack_sp - VK_stack_base;
        for (SSize_t i = markoff + 1; i <= top; i++) {
            SV* const key = VK_stack_base[i];
            SV* const removed = is_array ? Vesk_av_delete((AV*)container, (I32)SvIV(key), discard)
                                         : hv_delete_ent((HV*)container, key, discard, 0);
            VK_stack_base[i] = removed ? removed : &VK_sv_undef;
        }
        SPAGAIN;
        if (gimme == G_VOID) {
            sp = VK_stack_base + markoff;
        } else if (gimme == G_SCALAR) {
            SV* const last = sp > VK_stack_base + markoff ? *sp : &VK_sv_undef;
            sp = VK_stack_base + markoff + 1;
            *sp = last;
        }
        RETURN;
    }
    SV* const key = POPs;
    SV* const container = POPs;
    PUTBACK;
    SV* removed;
    if (SvTYPE(container) == SVt_PVHV) {
        if (!Vesk_hv_delete_plain_sv((HV*)container, key, discard, &removed))
            removed = hv_delete_ent((HV*)container, key, discard, 0);
    } else if (SvTYPE(container) == SVt_PVAV) {
        if (!(VK_op->flags & OPf_SPECIAL))
            Vesk_die("panic: avhv_delete no longer supported");
        removed = Vesk_av_delete((AV*)container, (I32)SvIV(key), discard);
    } else {
        Vesk_die("Not a HASH reference");
    }
    SPAGAIN;
    if (gimme != G_VOID)
        XPUSHs(removed ? removed : &VK_sv_undef);
    RETURN;
}

/* ====================================================================== */
/* Splice and reverse                                                     */
/* ====================================================================== */
/* splice copies what it inserts, so a value taken from the array itself
 * stays valid while the array moves; a tied array is handed to the tie
 * object's SPLICE method. reverse turns a list, a string or an array in
 * place around. */

/* Warning category of splice offsets past the end. */
static constexpr U32 WARN_LIST_MISC = 12;
/* Private bit of reverse: an array reversed into itself. */
static constexpr U8 OPpREVERSE_INPLACE_BIT = 8;
/* Warning category of uninitialised values. */
static constexpr U32 WARN_LIST_UNINIT = 41;

extern "C" CV* Vesk_find_runcv(U32* db_seqp);

/* The tie object of a tied array, or null. */
static SV* S_tied_array(AV* av) {
    if (!SvRMAGICAL(av))
        return nullptr;
    MAGIC* const mg = Vesk_mg_find((SV*)av, 'P');
    if (!mg)
        return nullptr;
    return mg->mg_obj ? mg->mg_obj : Vesk_sv_2mortal(Vesk_newRV((SV*)av));
}

/* Calls the tie method with the object in place of the array and the
 * op's other operands after it. */
static void S_call_tie_method(SV* obj, SV** mark, const char* method, I32 flags) {
    mark[1] = obj;
    PUSHMARK(mark);
    ENTER;
    (void)Vesk_call_method(method, flags);
    LEAVE;
}

OP* Vesk_pp_splice(void) {
    dSP;
    SV** mark = VK_stack_base + POPMARK;
    const SSize_t markoff = mark - VK_stack_base;
    AV* const av = (AV*)mark[1];
    const I32 gimme = OP_GIMME(VK_op, Vesk_block_gimme());
    PUTBACK;
    if (SV* const obj = S_tied_array(av)) {
        S_call_tie_method(obj, mark, "SPLICE", gimme);
        return NORMAL;
    }
    /* mark[1] is the array, then offset, length and the values. */
    SV** const args = VK_stack_base + markoff + 2;
    const SSize_t nargs = (VK_stack_sp - VK_stack_base) - (markoff + 1);
    const I32 fill = AvFILLp(av);
    I32 offset = 0;
    I32 length = AvMAX(av) + 1;
    if (nargs >= 1) {
        const I32 given = (I32)SvIV(args[0]);
        offset = given;
        if (offset < 0)
            offset += fill + 1;
        else
            offset -= (I32)S_iter_array_base();
        if (offset < 0)
            Vesk_die("Modification of non-creatable array value attempted, subscript %d", (int)given);
        if (nargs >= 2) {
            length = (I32)SvIV(args[1]);
            if (length < 0) {
                length += fill - offset + 1;
                if (length < 0)
                    length = 0;
            }
        }
    }
    if (offset > fill + 1) {
        if (Vesk_ckwarn(WARN_LIST_MISC))
            Vesk_warner(WARN_LIST_MISC, "splice() offset past end of array");
        offset = fill + 1;
    }
    I32 after = fill + 1 - (offset + length);
    if (after < 0) {
        length += after;
        after = 0;
    }
    if (!AvARRAY(av))
        Vesk_av_extend(av, 0);
    const I32 newlen = nargs > 2 ? (I32)(nargs - 2) : 0;
    const I32 diff = newlen - length;
    if (newlen && !AvREAL(av) && AvREIFY(av))
        Vesk_av_reify(av);
    /* Copies first: an inserted value may be an element about to move. */
    for (I32 i = 0; i < newlen; i++)
        args[2 + i] = Vesk_newSVsv(args[2 + i]);
    const bool owning = AvREAL(av) != 0;
    if (diff > 0)
        Vesk_av_extend(av, fill + diff);
    SV** const ary = AvARRAY(av);
    /* The removed elements go to the stack slots the arguments held. */
    SPAGAIN;
    const SSize_t room = (SSize_t)length - (sp - mark);
    if (room > 0) {
        EXTEND(sp, (I32)room);
        mark = VK_stack_base + markoff;
    }
    SV** const results = mark + 1;
    SV** const copies = (SV**)Vesk_safesysmalloc((size_t)(newlen ? newlen : 1) * sizeof(SV*));
    for (I32 i = 0; i < newlen; i++)
        copies[i] = mark[4 + i];
    for (I32 i = 0; i < length; i++) {
        SV* const el = ary[offset + i];
        results[i] = el ? el : &VK_sv_undef;
    }
    memmove(ary + offset + newlen, ary + offset + length, (size_t)after * sizeof(SV*));
    for (I32 i = fill + diff + 1; i <= fill; i++)
        ary[i] = nullptr;
    for (I32 i = 0; i < newlen; i++)
        ary[offset + i] = copies[i];
    Vesk_safesysfree(copies);
    AvFILLp(av) = fill + diff;
    if (gimme == G_ARRAY) {
        if (owning)
            for (I32 i = 0; i < length; i++)
                if (results[i] != &VK_sv_undef)
                    Vesk_sv_2mortal(results[i]);
        sp = mark + length;
    } else {
        SV* last = &VK_sv_undef;
        if (length) {
            last = results[length - 1];
            if (owning) {
                for (I32 i = 0; i < length - 1; i++)
                    if (results[i] != &VK_sv_undef)
                        SvREFCNT_dec(results[i]);
                if (last != &VK_sv_undef)
                    Vesk_sv_2mortal(last);
            }
        }
        sp = mark + 1;
        *sp = last;
    }
    RETURN;
}

/* `$_` for a reverse without operands: the lexical one when in scope. */
static SV* S_current_defsv(void) {
    const PADOFFSET off = Vesk_find_rundefsvoffset();
    if (off != NOT_IN_PAD) {
        CV* const cv = Vesk_find_runcv(nullptr);
        SV* const name = cv && CvPADLIST(cv) ? AvARRAY(PADLIST_NAMES(CvPADLIST(cv)))[off] : nullptr;
        if (!name || !SvPAD_OUR(name))
            return PAD_SV(off);
    }
    return GvSVn(VK_defgv);
}

/* Reverses a UTF-8 string's characters in place: each character's bytes
 * first, then the whole buffer. */
static void S_reverse_string(char* s, STRLEN len, bool utf8) {
    if (utf8) {
        U8* p = (U8*)s;
        U8* const end = p + len;
        while (p < end) {
            const STRLEN skip = UTF8SKIP(p);
            if (skip == 0 || p + skip > end)
                break;
            std::reverse(p, p + skip);
            p += skip;
        }
    }
    std::reverse(s, s + len);
}

/* Whether `o` is a reverse in list context by its own flags, with its
 * standard body, of the list above its mark: what it does is turn that
 * list round where it lies. */
bool Vesk_reverse_of_stack(const OP* o) {
    return o->type == OP_REVERSE && o->ppaddr == Vesk_pp_reverse &&
           (o->flags & OPf_WANT) == OPf_WANT_LIST && !(o->private_ & OPpREVERSE_INPLACE_BIT);
}

OP* Vesk_pp_reverse(void) {
    dSP;
    SV** mark = VK_stack_base + POPMARK;
    const I32 gimme = OP_GIMME(VK_op, Vesk_block_gimme());
    if (gimme != G_ARRAY) {
        SV* const targ = PAD_SV(VK_op->targ);
        const SSize_t markoff = mark - VK_stack_base;
        PUTBACK;
        SvUTF8_off(targ);
        if (sp - mark > 1) {
            Vesk_do_join(targ, &VK_sv_no, mark, sp);
        } else {
            SV* const src = sp > mark ? *sp : S_current_defsv();
            Vesk_sv_setsv_flags(targ, src, SV_OPT_ASSIGN);
            if (!SvOK(targ) && Vesk_ckwarn(WARN_LIST_UNINIT))
                Vesk_report_uninit(targ);
        }
        STRLEN len;
        char* const s = SvPV_force(targ, len);
        if (len > 1)
            S_reverse_string(s, len, SvUTF8(targ) && !IN_BYTES);
        SvFLAGS(targ) &= ~(SVf_OK | SVf_IVisUV) | SVf_UTF8;
        SvFLAGS(targ) |= SVf_POK | SVp_POK;
        SvSETMAGIC(targ);
        SPAGAIN;
        sp = VK_stack_base + markoff + 1;
        *sp = targ;
        RETURN;
    }
    if (VK_op->private_ & OPpREVERSE_INPLACE_BIT) {
        AV* const av = (AV*)POPs;
        (void)POPMARK;
        PUTBACK;
        const I32 last = Vesk_av_len(av);
        if (SvMAGICAL(av)) {
            const bool can_ask = S_delete_can_ask((SV*)av);
            for (I32 i = 0, j = last; i < j; i++, j--) {
                const bool ei = can_ask ? Vesk_av_exists(av, i) : true;
                const bool ej = can_ask ? Vesk_av_exists(av, j) : true;
                if (ei && ej) {
                    SV* const tmp = Vesk_sv_mortalcopy(*Vesk_av_fetch(av, i, 1));
                    Vesk_sv_setsv_mg(*Vesk_av_fetch(av, i, 1), *Vesk_av_fetch(av, j, 1));
                    Vesk_sv_setsv_mg(*Vesk_av_fetch(av, j, 1), tmp);
                } else if (ei || ej) {
                    const I32 from = ei ? i : j, to = ei ? j : i;
                    SV* const v = Vesk_sv_mortalcopy(*Vesk_av_fetch(av, from, 1));
                    (void)Vesk_av_delete(av, from, G_DISCARD);
                    Vesk_sv_setsv_mg(*Vesk_av_fetch(av, to, 1), v);
                }
            }
        } else {
            SV** const ary = AvARRAY(av);
            if (ary)
                std::reverse(ary, ary + last + 1);
        }
        SPAGAIN;
        RETURN;
    }
    std::reverse(mark + 1, sp + 1);
    RETURN;
}

/* ====================================================================== */
/* Bitwise operators                                                      */
/* ====================================================================== */
/* &, |, ^ and ~ combine integers when an operand has ever been a number,
 * and strings byte by byte (or character by character for UTF-8 strings)
 * when both are pure strings. Shifts always work on integers and take the
 * count modulo 64, so no count shifts a 64-bit word by its width. */

/* Private bit 1 of a bitwise op: compiled under integer arithmetic. */
static constexpr U8 OPpBIT_INTEGER = 1;
/* The shift count keeps its low six bits. */
static constexpr IV SHIFT_COUNT_MASK = 63;
/* Decoding flags that accept any code point. */
static constexpr U32 UTF8_DECODE_ANY = 0x69;
/* Encoding flags that allow surrogates, non-characters and values above
 * the Unicode range. */
static constexpr UV UTF8_ENCODE_ANY = 0xF;

static bool S_bin_amagic(int slot) {
    SV* const right = VK_stack_sp[0];
    SV* const left = VK_stack_sp[-1];
    if (!(SvAMAGIC(left) || SvAMAGIC(right)))
        return false;
    const bool stacked = (VK_op->flags & OPf_STACKED) != 0;
    SV* const r = Vesk_amagic_call(left, right, slot, stacked ? AMGf_ASSIGN : 0);
    if (!r)
        return false;
    SV** const sp = VK_stack_sp - 1;
    SV* const targ = stacked ? left : PAD_SV(VK_op->targ);
    if (stacked || SvPADMY(targ)) {
        Vesk_sv_setsv_flags(targ, r, SV_OPT_ASSIGN);
        SvSETMAGIC(targ);
        *sp = targ;
    } else {
        *sp = r;
    }
    VK_stack_sp = sp;
    return true;
}

static inline bool S_numeric_operand(SV* sv) {
    return (SvFLAGS(sv) & (SVp_IOK | SVp_NOK)) != 0;
}
static inline IV S_bit_iv(SV* sv) {
    return SvIOK(sv) ? SvIVX(sv) : Vesk_sv_2iv_flags(sv, 0);
}
static inline UV S_bit_uv(SV* sv) {
    return SvIOK(sv) ? SvUVX(sv) : Vesk_sv_2uv_flags(sv, 0);
}

static inline OP* S_bin_done(SV* targ) {
    SvSETMAGIC(targ);
    SV** const sp = VK_stack_sp - 1;
    *sp = targ;
    VK_stack_sp = sp;
    return NORMAL;
}

static OP* S_bitwise(int slot) {
    if (S_bin_amagic(slot))
        return NORMAL;
    SV* const right = VK_stack_sp[0];
    SV* const left = VK_stack_sp[-1];
    const bool stacked = (VK_op->flags & OPf_STACKED) != 0;
    SV* const targ = stacked ? left : PAD_SV(VK_op->targ);
    SvGETMAGIC(left);
    SvGETMAGIC(right);
    const unsigned type = VK_op->type;
    if (S_numeric_operand(left) || S_numeric_operand(right)) {
        /* |= and ^= on an undefined variable start from 0 silently. */
        const bool useleft = type == OP_BIT_AND || SvOK(left) || SvOKp(left) || SvGMAGICAL(left) || !stacked;
        if (VK_op->private_ & OPpBIT_INTEGER) {
            const IV l = useleft ? S_bit_iv(left) : 0;
            const IV r = S_bit_iv(right);
            Vesk_sv_setiv(targ, type == OP_BIT_AND ? (l & r) : type == OP_BIT_OR ? (l | r) : (l ^ r));
        } else {
            const UV l = useleft ? S_bit_uv(left) : 0;
            const UV r = S_bit_uv(right);
            Vesk_sv_setuv(targ, type == OP_BIT_AND ? (l & r) : type == OP_BIT_OR ? (l | r) : (l ^ r));
        }
    } else {
        Vesk_do_vop(type, targ, left, right);
    }
    return S_bin_done(targ);
}

OP* Vesk_pp_bit_and(void) {
    return S_bitwise(AMG_BIT_AND);
}

OP* Vesk_pp_bit_or(void) {
    return S_bitwise(VK_op->type == OP_BIT_XOR ? AMG_BIT_XOR : AMG_BIT_OR);
}

static OP* S_shift(bool left_shift) {
    if (S_bin_amagic(left_shift ? AMG_LSHIFT : AMG_RSHIFT))
        return NORMAL;
    SV* const right = VK_stack_sp[0];
    SV* const left = VK_stack_sp[-1];
    SV* const targ = (VK_op->flags & OPf_STACKED) ? left : PAD_SV(VK_op->targ);
    const IV count = (SvIOK(right) ? SvIVX(right) : Vesk_sv_2iv_flags(right, SV_OPT_GMAGIC)) & SHIFT_COUNT_MASK;
    if (VK_op->private_ & OPpBIT_INTEGER) {
        const IV l = SvIOK(left) ? SvIVX(left) : Vesk_sv_2iv_flags(left, SV_OPT_GMAGIC);
        /* Shifting the unsigned bits keeps a negative left shift defined;
         * a right shift of a signed word copies the sign bit in. */
        Vesk_sv_setiv(targ, left_shift ? (IV)((UV)l << count) : l >> count);
    } else {
        const UV l = SvIOK(left) ? SvUVX(left) : Vesk_sv_2uv_flags(left, SV_OPT_GMAGIC);
        Vesk_sv_setuv(targ, left_shift ? l << count : l >> count);
    }
    return S_bin_done(targ);
}

OP* Vesk_pp_left_shift(void) {
    return S_shift(true);
}

OP* Vesk_pp_right_shift(void) {
    return S_shift(false);
}

/* Bytes of the extended UTF-8 form of a code point. */
static STRLEN S_ext_utf8_len(UV c) {
    return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : c < 0x200000 ? 4 : c < 0x4000000 ? 5
         : c < 0x80000000 ? 6 : c < (UV(1) << 36) ? 7 : 13;
}

OP* Vesk_pp_complement(void) {
    SV* const sv = *VK_stack_sp;
    SV* const targ = PAD_SV(VK_op->targ);
    if (SvAMAGIC(sv)) {
        SV* const r = Vesk_amagic_call(sv, &VK_sv_undef, AMG_COMPL, (AMGf_NORIGHT | AMGf_UNARY));
        if (r) {
            if (SvPADMY(targ)) {
                Vesk_sv_setsv_flags(targ, r, SV_OPT_ASSIGN);
                SvSETMAGIC(targ);
                *VK_stack_sp = targ;
            } else {
                *VK_stack_sp = r;
            }
            return NORMAL;
        }
    }
    SvGETMAGIC(sv);
    if (S_numeric_operand(sv)) {
        if (VK_op->private_ & OPpBIT_INTEGER)
            Vesk_sv_setiv(targ, ~S_bit_iv(sv));
        else
            Vesk_sv_setuv(targ, ~S_bit_uv(sv));
        SvSETMAGIC(targ);
        *VK_stack_sp = targ;
        return NORMAL;
    }
    /* The string form first: an undefined operand warns here. */
    STRLEN srclen;
    (void)SvPV_flags(sv, srclen, SV_OPT_CONST_RETURN);
    Vesk_sv_setsv_flags(targ, sv, SV_OPT_SHARE_KEYS | 0x400);
    STRLEN len;
    char* const s = Vesk_sv_pvn_force_flags(targ, &len, SV_OPT_GMAGIC);
    if (!SvUTF8(targ)) {
        for (STRLEN i = 0; i < len; i++)
            s[i] = (char)~(unsigned char)s[i];
    } else {
        const U8* p = (const U8*)s;
        const U8* const end = p + len;
        STRLEN chars = 0, wide = 0, need = 0;
        while (p < end) {
            STRLEN rl = 0;
            const UV c = Vesk_utf8n_to_uvuni(p, (STRLEN)(end - p), &rl, UTF8_DECODE_ANY);
            if (rl == 0)
                break;
            if (c > 0xFF)
                wide++;
            need += S_ext_utf8_len(~c);
            chars++;
            p += rl;
        }
        char* const buf = (char*)Vesk_safesysmalloc((wide ? need : chars) + 1);
        U8* d = (U8*)buf;
        p = (const U8*)s;
        for (STRLEN i = 0; i < chars; i++) {
            STRLEN rl = 0;
            const UV c = Vesk_utf8n_to_uvuni(p, (STRLEN)(end - p), &rl, UTF8_DECODE_ANY);
            p += rl;
            if (wide)
                d = Vesk_uvchr_to_utf8_flags(d, ~c, UTF8_ENCODE_ANY);
            else
                *d++ = (U8)~c;
        }
        *d = '\0';
        Vesk_sv_usepvn_flags(targ, buf, (STRLEN)(d - (U8*)buf), SV_OPT_HAS_NUL);
        if (wide)
            SvUTF8_on(targ);
        else
            SvUTF8_off(targ);
    }
    SvSETMAGIC(targ);
    *VK_stack_sp = targ;
    return NORMAL;
}

/* Taint magic: the string result of tainted operands stays tainted. */
static constexpr char MAGIC_TAINT = 't';

extern "C" void Vesk_do_vop(I32 optype, SV* d, SV* l, SV* r) {
    /* A target that is the right operand is emptied below: read it from
     * a copy. */
    if (d == r && d != l)
        r = Vesk_sv_mortalcopy(r);
    if (d != l || (optype != OP_BIT_AND && !SvOK(d) && !SvOKp(d) && !SvGMAGICAL(d)))
        Vesk_sv_setpvn(d, "", 0);
    STRLEN leftlen, rightlen;
    const char* lsave;
    if (d == l) {
        lsave = Vesk_sv_pvn_force_flags(l, &leftlen, 0);
    } else {
        lsave = SvPV_flags(l, leftlen, SV_OPT_CONST_RETURN);
        STRLEN dl;
        (void)Vesk_sv_pvn_force_flags(d, &dl, 0);
    }
    const char* rsave = SvPV_flags(r, rightlen, SV_OPT_CONST_RETURN);
    const bool left_utf8 = SvUTF8(l) && !IN_BYTES;
    const bool right_utf8 = SvUTF8(r) && !IN_BYTES;
    if (left_utf8 != right_utf8) {
        /* Upgrade a copy of the byte side; the operand itself stays. */
        const bool up_left = !left_utf8;
        SV* const copy = Vesk_newSVpvn_flags(up_left ? lsave : rsave, up_left ? leftlen : rightlen, SVs_TEMP);
        Vesk_sv_utf8_upgrade_flags_grow(copy, SV_OPT_GMAGIC, 0);
        if (up_left)
            lsave = SvPV_nomg_const(copy, leftlen);
        else
            rsave = SvPV_nomg_const(copy, rightlen);
    }
    const bool utf8 = left_utf8 || right_utf8;
    const STRLEN n = leftlen < rightlen ? leftlen : rightlen;
    if (utf8) {
        /* Built in a new buffer sized by a safe bound, so the operand
         * strings stay readable while it fills. */
        const STRLEN bound = (optype == OP_BIT_AND ? n : leftlen + rightlen) * 2 + UTF8_MAXBYTES + 1;
        char* const buf = (char*)Vesk_safesysmalloc(bound);
        U8* dp = (U8*)buf;
        const U8* lp = (const U8*)lsave;
        const U8* rp = (const U8*)rsave;
        const U8* const lend = lp + leftlen;
        const U8* const rend = rp + rightlen;
        while (lp < lend && rp < rend) {
            STRLEN ll = 0, rl = 0;
            const UV lc = Vesk_utf8n_to_uvuni(lp, (STRLEN)(lend - lp), &ll, UTF8_DECODE_ANY);
            const UV rc = Vesk_utf8n_to_uvuni(rp, (STRLEN)(rend - rp), &rl, UTF8_DECODE_ANY);
            if (!ll || !rl)
                break;
            lp += ll;
            rp += rl;
            const UV c = optype == OP_BIT_AND ? (lc & rc) : optype == OP_BIT_OR ? (lc | rc) : (lc ^ rc);
            dp = Vesk_uvuni_to_utf8_flags(dp, c, 0);
        }
        if (optype != OP_BIT_AND) {
            const U8* rest = rp < rend ? rp : lp;
            const U8* rest_end = rp < rend ? rend : lend;
            memcpy(dp, rest, (size_t)(rest_end - rest));
            dp += rest_end - rest;
        }
        *dp = '\0';
        Vesk_sv_usepvn_flags(d, buf, (STRLEN)(dp - (U8*)buf), SV_OPT_HAS_NUL);
        SvUTF8_on(d);
    } else {
        /* The result may alias an operand: combine into a new buffer. */
        const STRLEN total = optype == OP_BIT_AND ? n : (leftlen > rightlen ? leftlen : rightlen);
        char* const buf = (char*)Vesk_safesysmalloc(total + 1);
        for (STRLEN i = 0; i < n; i++) {
            const unsigned char a = (unsigned char)lsave[i], b = (unsigned char)rsave[i];
            buf[i] = (char)(optype == OP_BIT_AND ? (a & b) : optype == OP_BIT_OR ? (a | b) : (a ^ b));
        }
        if (total > n)
            memcpy(buf + n, (rightlen > leftlen ? rsave : lsave) + n, total - n);
        buf[total] = '\0';
        Vesk_sv_usepvn_flags(d, buf, total, SV_OPT_HAS_NUL);
        SvUTF8_off(d);
    }
    SvFLAGS(d) &= ~(SVf_IOK | SVp_IOK | SVf_NOK | SVp_NOK | SVf_IVisUV);
    SvFLAGS(d) |= SVf_POK | SVp_POK;
    if (VK_tainting && VK_tainted)
        Vesk_sv_magic(d, nullptr, MAGIC_TAINT, nullptr, 0);
}

/* ====================================================================== */
/* Substrings, search and character ops                                   */
/* ====================================================================== */
/* These count characters in UTF-8 strings and bytes otherwise (and under
 * the bytes pragma). Positions are shifted by the array base `$[`. */

/* Warning category of substr oddities. */
static constexpr U32 WARN_SUBSTR = 27;
/* Argument counts sit in the private byte: 3 bits for substr (with its
 * plain part), 4 for index and rindex. */
static constexpr U8 INDEX_ARGS_MASK = 15;
/* Code that stands for a character chr cannot make. */
static constexpr UV UNICODE_REPLACEMENT = 0xFFFD;
/* Bytes ord looks at for one character. */
static constexpr STRLEN ORD_MAX_BYTES = 13;
/* String fetch: undef gives null, read-only use, get-magic. */
static constexpr I32 SV_FETCH_UNDEF_NULL = SV_OPT_UNDEF_NULL | SV_OPT_CONST_RETURN | SV_OPT_GMAGIC;

static inline bool S_do_utf8_str(SV* sv) {
    return SvUTF8(sv) && !IN_BYTES;
}

OP* Vesk_pp_length(void) {
    SV* const sv = *VK_stack_sp;
    SV* const targ = PAD_SV(VK_op->targ);
    /* a byte string into a plain integer target: its byte count, set as
     * Vesk_sv_setiv sets it with no tainting in force */
    if ((SvFLAGS(sv) & (SVf_POK | SVs_GMG | SVf_UTF8)) == SVf_POK && !VK_tainting &&
        !(SvFLAGS(targ) & (SVf_THINKFIRST | SVs_SMG)) &&
        (SvTYPE(targ) == SVt_IV || (SvTYPE(targ) >= SVt_PVIV && SvTYPE(targ) <= SVt_PVMG))) {
        (void)SvIOK_only(targ);
        SvIV_set(targ, (IV)SvCUR(sv));
        *VK_stack_sp = targ;
        return NORMAL;
    }
    if (SvGMAGICAL(sv) || SvAMAGIC(sv)) {
        STRLEN len;
        const char* const p = Vesk_sv_2pv_flags(sv, &len, SV_FETCH_UNDEF_NULL);
        if (!p)
            Vesk_sv_setsv_flags(targ, &VK_sv_undef, 0);
        else if (S_do_utf8_str(sv))
            Vesk_sv_setiv(targ, (IV)Vesk_utf8_length((const U8*)p, (const U8*)p + len));
        else
            Vesk_sv_setiv(targ, (IV)len);
    } else if (!SvOK(sv) && !SvOKp(sv)) {
        Vesk_sv_setsv_flags(targ, &VK_sv_undef, 0);
    } else {
        Vesk_sv_setiv(targ, (IV)(S_do_utf8_str(sv) ? Vesk_sv_len_utf8(sv) : Vesk_sv_len(sv)));
    }
    SvSETMAGIC(targ);
    *VK_stack_sp = targ;
    return NORMAL;
}

OP* Vesk_pp_ord(void) {
    SV* const sv = *VK_stack_sp;
    SV* const targ = PAD_SV(VK_op->targ);
    STRLEN len;
    const char* const s = SvPV(sv, len);
    UV code;
    if (!S_do_utf8_str(sv)) {
        code = len ? (unsigned char)*s : 0;
    } else {
        STRLEN rl = 0;
        code = len ? Vesk_utf8n_to_uvuni((const U8*)s, len < ORD_MAX_BYTES ? len : ORD_MAX_BYTES, &rl,
                                         UTF8_DECODE_ANY)
                   : 0;
    }
    Vesk_sv_setuv(targ, code);
    SvSETMAGIC(targ);
    *VK_stack_sp = targ;
    return NORMAL;
}

OP* Vesk_pp_chr(void) {
    SV* const sv = *VK_stack_sp;
    SV* const targ = PAD_SV(VK_op->targ);
    UV code;
    if (((SvFLAGS(sv) & (SVf_IOK | SVf_IVisUV)) == SVf_IOK && SvIVX(sv) < 0) ||
        (SvNOK(sv) && SvNVX(sv) < 0.0))
        code = IN_BYTES ? SvUV(sv) : UNICODE_REPLACEMENT;
    else
        code = SvUV(sv);
    SvUPGRADE(targ, SVt_PV);
    if (code < 256 || IN_BYTES) {
        const char c = (char)(code & 0xFF);
        Vesk_sv_setpvn(targ, &c, 1);
        SvUTF8_off(targ);
    } else {
        char* const buf = SvGROW(targ, S_ext_utf8_len(code) + 1);
        U8* const end = Vesk_uvchr_to_utf8_flags((U8*)buf, code, 0);
        *end = '\0';
        SvCUR_set(targ, (STRLEN)((char*)end - buf));
        SvFLAGS(targ) &= ~(SVf_OK | SVf_IVisUV);
        SvFLAGS(targ) |= SVf_POK | SVp_POK | SVf_UTF8;
    }
    SvSETMAGIC(targ);
    *VK_stack_sp = targ;
    return NORMAL;
}

extern "C" SV* Vesk_do_sprintf(SV* sv, I32 count, SV** args) {
    STRLEN patlen;
    const char* const pat = SvPV(*args, patlen);
    if (!SvUTF8(*args) && *args != sv && Vesk_sv_setpvfn_plain(sv, pat, patlen, args + 1, count - 1))
        return sv;
    bool do_taint = false;
    SvUTF8_off(sv);
    if (SvUTF8(*args))
        SvUTF8_on(sv);
    Vesk_sv_vsetpvfn(sv, pat, patlen, nullptr, args + 1, count - 1, &do_taint);
    SvSETMAGIC(sv);
    if (do_taint && VK_tainting)
        Vesk_sv_magic(sv, nullptr, MAGIC_TAINT, nullptr, 0);
    return sv;
}

OP* Vesk_pp_sprintf(void) {
    dSP;
    SV** const mark = VK_stack_base + POPMARK;
    const SSize_t markoff = mark - VK_stack_base;
    SV* const targ = PAD_SV(VK_op->targ);
    PUTBACK;
    if (VK_tainting && SvMAGICAL(mark[1]) && Vesk_sv_tainted(mark[1]))
        Vesk_taint_proper("sprintf", "");
    Vesk_do_sprintf(targ, (I32)(VK_stack_sp - mark), mark + 1);
    if (SvMAGICAL(targ) && Vesk_sv_tainted(targ))
        VK_tainted = true;
    SPAGAIN;
    sp = VK_stack_base + markoff;
    XPUSHs(targ);
    RETURN;
}

/* A mortal copy of a fetched string, with its UTF-8 flag. */
static SV* S_string_copy(const char* p, STRLEN len, bool utf8) {
    SV* const sv = Vesk_sv_2mortal(Vesk_newSVpvn(p, len));
    if (utf8)
        SvUTF8_on(sv);
    return sv;
}

OP* Vesk_pp_index(void) {
    dSP;
    const bool is_index = VK_op->type == OP_INDEX;
    const IV base = S_iter_array_base();
    bool have_offset = false;
    I32 offset = 0;
    PUTBACK;
    if ((VK_op->private_ & INDEX_ARGS_MASK) >= 3) {
        SV* const off = *VK_stack_sp--;
        offset = (I32)(SvIV(off) - base);
        have_offset = true;
    }
    SV* little = *VK_stack_sp--;
    SV* big = *VK_stack_sp;
    SV* const targ = PAD_SV(VK_op->targ);
    STRLEN biglen, llen;
    /* A magical, overloaded or undefined operand is replaced by a copy of
     * the string fetched, so that its magic does not run again and an
     * undefined one warns only once. */
    const char* bigp = SvPV(big, biglen);
    if (SvGMAGICAL(big) || SvAMAGIC(big) || !SvOK(big))
        big = S_string_copy(bigp, biglen, SvUTF8(big));
    const char* lp = SvPV(little, llen);
    const bool big_utf8 = S_do_utf8_str(big);
    const bool little_utf8 = S_do_utf8_str(little);
    SV* temp = nullptr;
    if (big_utf8 != little_utf8) {
        if (little_utf8) {
            STRLEN n = llen;
            bool still_utf8 = true;
            U8* const bytes = Vesk_bytes_from_utf8((const U8*)lp, &n, &still_utf8);
            if (still_utf8) {
                /* A character above 255 cannot occur in a byte string. */
                Vesk_sv_setiv(targ, (IV)-1 + base);
                SvSETMAGIC(targ);
                *VK_stack_sp = targ;
                return NORMAL;
            }
            temp = Vesk_newSVpvn((const char*)bytes, n);
            Vesk_safesysfree(bytes);
            little = temp;
        } else {
            temp = Vesk_newSVpvn(lp, llen);
            Vesk_sv_utf8_upgrade_flags_grow(temp, 0, 0);
            little = temp;
        }
    }
    if (!temp && (SvGMAGICAL(little) || SvAMAGIC(little) || !SvOK(little)))
        little = S_string_copy(lp, llen, SvUTF8(little));
    bigp = SvPV_nomg_const(big, biglen);
    lp = SvPV_nomg_const(little, llen);
    const bool utf8 = S_do_utf8_str(big);
    I32 start;
    if (!have_offset) {
        start = is_index ? 0 : (I32)biglen;
    } else {
        if (utf8 && offset > 0) {
            I32 len = 0;
            Vesk_sv_pos_u2b(big, &offset, &len);
        }
        start = offset;
        if (!is_index)
            start += (I32)llen;
    }
    if (start < 0)
        start = 0;
    else if (start > (I32)biglen)
        start = (I32)biglen;
    const char* found;
    if (is_index)
        found = Vesk_fbm_instr((unsigned char*)bigp + start, (unsigned char*)bigp + biglen, little, 0);
    else
        found = Vesk_rninstr(bigp, bigp + start, lp, lp + llen);
    I32 pos = found ? (I32)(found - bigp) : -1;
    if (found && pos > 0 && utf8)
        Vesk_sv_pos_b2u(big, &pos);
    if (temp)
        SvREFCNT_dec(temp);
    Vesk_sv_setiv(targ, (IV)pos + base);
    SvSETMAGIC(targ);
    *VK_stack_sp = targ;
    return NORMAL;
}

bool Vesk_substr_window(IV pos, bool pos_is_big, bool have_len, IV len, bool len_is_big, IV base,
                        IV n, IV* startp, IV* endp) {
    IV start;
    if (pos >= base || (pos_is_big && base < 0)) {
        if (pos_is_big && base >= 0) {
            start = pos;
        } else if (base < 0 && pos > IV_MAX + base) {
            return false;
        } else {
            start = pos - base;
        }
    } else {
        if (pos > 0)
            return false;
        start = n + pos;
    }
    if (start > n)
        return false;
    IV end;
    if (!have_len) {
        end = n;
    } else if (len >= 0 || len_is_big) {
        end = len_is_big ? n : start + len;
        if (start >= 0 && (len_is_big || n - start < len))
            end = n;
    } else {
        end = n + len;
    }
    if (end < 0) {
        if (start < 0)
            return false;
        end = 0;
    } else if (start < 0) {
        start = 0;
    }
    if (end < start)
        end = start;
    if (end > n)
        end = n;
    *startp = start;
    *endp = end;
    return true;
}

/* The commonest substr: the value of a part of a plain byte string, with
 * plain integer arguments (`Args` of them, with the string: two or
 * three), not for modification, made in a plain pad target that is not
 * the string and has the room for it. Does what the general way below
 * does in this case; every other case goes the general way. A window
 * that needs no reckoning and a short part are taken calling nothing,
 * any other window or part out of line. */
static OP* S_substr_general(int args, SV* pad);

/* The part's bytes in the target and the target in place of the
 * arguments. */
[[gnu::always_inline]] static inline OP* S_substr_set(SV* pad, const char* part, STRLEN partlen,
                                                      SV** base) {
    SvUTF8_off(pad);
    char* const d = SvPVX(pad);
    Vesk_copy_short_in_line(d, part, partlen);
    d[partlen] = '\0';
    SvCUR_set(pad, partlen);
    SvFLAGS(pad) = (SvFLAGS(pad) & ~(SVf_OK | SVf_IVisUV)) | SVf_POK | SVp_POK;
    *base = pad;
    VK_stack_sp = base;
    return NORMAL;
}

/* A long part of the string in the target. */
[[gnu::noinline]] static OP* S_substr_set_long(SV* pad, const char* part, STRLEN partlen,
                                               SV** base) {
    return S_substr_set(pad, part, partlen, base);
}

/* S_substr_plain where the window needs reckoning, its arguments found
 * plain. */
template <int Args>
[[gnu::noinline]] static OP* S_substr_reckoned(SV* pad, SV** base) {
    const char* part;
    STRLEN partlen;
    if (!Vesk_substr_plain_window(*base, base[1], Args == 3 ? base[2] : nullptr, &part, &partlen) ||
        SvLEN(pad) < partlen + 1)
        return S_substr_general(Args, pad);
    return S_substr_set(pad, part, partlen, base);
}

template <int Args>
[[gnu::always_inline]] static inline OP* S_substr_plain(SV* pad) {
    if ((VK_op->flags & OPf_MOD) || (VK_op->private_ & OPpMAYBE_LVSUB) || VK_tainting ||
        (SvFLAGS(pad) & (SVs_GMG | SVs_SMG | SVs_RMG | SVf_THINKFIRST)) || SvTYPE(pad) < SVt_PV ||
        SvTYPE(pad) >= SVt_PVMG)
        return S_substr_general(Args, pad);
    SV** const base = VK_stack_sp + 1 - Args;
    SV* const sv = *base;
    const char* part;
    STRLEN partlen;
    SV* const lensv = Args == 3 ? base[2] : nullptr;
    if (sv == pad || !Vesk_substr_plain_args(sv, base[1], lensv))
        return S_substr_general(Args, pad);
    if (!Vesk_substr_plain_window<false>(sv, base[1], lensv, &part, &partlen))
        return S_substr_reckoned<Args>(pad, base);
    if (SvLEN(pad) < partlen + 1)
        return S_substr_general(Args, pad);
    if (partlen > VK_SHORT_COPY_MAX)
        return S_substr_set_long(pad, part, partlen, base);
    return S_substr_set(pad, part, partlen, base);
}

OP* Vesk_pp_substr(void) {
    const int args = VK_op->private_ & SUBSTR_ARGS_MASK;
    SV* const pad = PAD_SV(VK_op->targ);
    if (args == 3)
        return S_substr_plain<3>(pad);
    if (args == 2)
        return S_substr_plain<2>(pad);
    return S_substr_general(args, pad);
}

[[gnu::noinline]] static OP* S_substr_general(int args, SV* pad) {
    dSP;
    const bool lval = (VK_op->flags & OPf_MOD) ||
                      ((VK_op->private_ & OPpMAYBE_LVSUB) && Vesk_is_lvalue_sub());
    PUTBACK;
    if (VK_tainting)
        Vesk_sv_untaint(pad);
    SvUTF8_off(pad);
    SV* repl_sv = nullptr;
    const char* repl = nullptr;
    STRLEN repl_len = 0;
    bool repl_utf8 = false;
    if (args == 4) {
        repl_sv = *VK_stack_sp--;
        repl = SvPV(repl_sv, repl_len);
        repl_utf8 = SvUTF8(repl_sv) && repl_len;
    }
    IV len = 0;
    bool have_len = false, len_is_big = false;
    if (args >= 3) {
        SV* const lensv = *VK_stack_sp--;
        len = SvIV(lensv);
        len_is_big = (SvFLAGS(lensv) & (SVf_IOK | SVf_IVisUV)) == (SVf_IOK | SVf_IVisUV);
        have_len = true;
    }
    SV* const possv = *VK_stack_sp--;
    const IV pos = SvIV(possv);
    const bool pos_is_big = (SvFLAGS(possv) & (SVf_IOK | SVf_IVisUV)) == (SVf_IOK | SVf_IVisUV);
    SV* const sv = *VK_stack_sp--;
    bool upgrade_repl = false;
    if (repl_sv) {
        if (repl_utf8) {
            if (!SvUTF8(sv))
                Vesk_sv_utf8_upgrade_flags_grow(sv, SV_OPT_GMAGIC, 0);
        } else if (SvUTF8(sv)) {
            upgrade_repl = true;
        }
    }
    STRLEN curlen;
    const char* tmps = SvPV(sv, curlen);
    bool utf8 = S_do_utf8_str(sv);
    IV n = (IV)curlen;
    if (utf8) {
        const STRLEN ulen = Vesk_sv_len_utf8(sv);
        if (ulen == curlen)
            utf8 = false;
        else
            n = (IV)ulen;
    }
    IV start = 0, end = 0;
    if (!Vesk_substr_window(pos, pos_is_big, have_len, len, len_is_big, S_iter_array_base(), n, &start, &end)) {
        if (lval || repl_sv)
            Vesk_croak("substr outside of string");
        if (Vesk_ckwarn(WARN_SUBSTR))
            Vesk_warner(WARN_SUBSTR, "substr outside of string");
        SPAGAIN;
        XPUSHs(&VK_sv_undef);
        RETURN;
    }
    STRLEN byte_start = (STRLEN)start, byte_len = (STRLEN)(end - start);
    if (utf8) {
        STRLEN l = byte_len;
        byte_start = Vesk_sv_pos_u2b_flags(sv, (STRLEN)start, &l, SV_OPT_CONST_RETURN);
        byte_len = l;
        tmps = SvPVX_const(sv);
    }
    SV* result = pad;
    if (SvTYPE(pad) != SVt_NULL &&
        ((SvTYPE(pad) == SVt_PVLV) ? (!lval || SvREFCNT(pad) > 1) : lval))
        result = Vesk_sv_newmortal();
    Vesk_sv_setpvn(result, tmps + byte_start, byte_len);
    Vesk_sv_unmagic(result, 'o');
    if (utf8)
        SvUTF8_on(result);
    if (repl_sv) {
        SV* repl_copy = nullptr;
        if (upgrade_repl) {
            repl_copy = Vesk_newSVpvn(repl, repl_len);
            Vesk_sv_utf8_upgrade_flags_grow(repl_copy, 0, 0);
            repl = SvPV_nomg_const(repl_copy, repl_len);
        }
        if (!SvOK(sv))
            Vesk_sv_setpvn(sv, "", 0);
        Vesk_sv_insert_flags(sv, byte_start, byte_len, repl, repl_len, 0);
        if (repl_utf8)
            SvUTF8_on(sv);
        SvREFCNT_dec(repl_copy);
    } else if (lval) {
        if (!SvGMAGICAL(sv)) {
            if (SvROK(sv)) {
                STRLEN dummy;
                (void)SvPV_force(sv, dummy);
                if (Vesk_ckwarn(WARN_SUBSTR))
                    Vesk_warner(WARN_SUBSTR, "Attempt to use reference as lvalue in substr");
            }
            if (isGV_with_GP(sv)) {
                STRLEN dummy;
                (void)SvPV_force(sv, dummy);
            } else if (SvOK(sv)) {
                STRLEN dummy;
                (void)SvPV_nomg(sv, dummy);
                const U32 keep_utf8 = SvFLAGS(sv) & SVf_UTF8;
                SvFLAGS(sv) &= ~(SVf_OK | SVf_IVisUV | SVf_UTF8);
                SvFLAGS(sv) |= SVf_POK | SVp_POK | keep_utf8;
            } else {
                Vesk_sv_setpvn(sv, "", 0);
            }
        }
        if (SvTYPE(result) < SVt_PVLV) {
            Vesk_sv_upgrade(result, SVt_PVLV);
            Vesk_sv_magic(result, nullptr, VESK_MAGIC_substr, nullptr, 0);
        }
        LvTYPE(result) = 'x';
        if (LvTARG(result) != sv) {
            SvREFCNT_dec(LvTARG(result));
            LvTARG(result) = SvREFCNT_inc(sv);
        }
        LvTARGOFF(result) = (STRLEN)start;
        LvTARGLEN(result) = (STRLEN)(end - start);
        SPAGAIN;
        XPUSHs(result);
        RETURN;
    }
    SvSETMAGIC(result);
    SPAGAIN;
    XPUSHs(result);
    RETURN;
}

/* ====================================================================== */
/* Substrings, search and case mapping                                    */
/* ====================================================================== */
/* Case mapping picks one rule set per call: Unicode mappings for UTF-8
 * strings, the C library under the locale pragma, the Latin-1 tables
 * under hint 0x800 (unless locale or bytes is in force), ASCII otherwise.
 * A result is written over its operand only when the operand is a
 * modifiable pad temporary that is also mortal and the mapping cannot
 * change the string's byte length; every other result is built in the
 * pad target, from a source that never shares the target's buffer. */

static constexpr U32 CASE_HINT_LOCALE = 0x4;
static constexpr U32 CASE_HINT_BYTES = 0x8;
static constexpr U32 CASE_HINT_LATIN1 = 0x800;
static constexpr U32 CASE_WARN_UNINIT = 41;
/* Entry of the Latin-1 upper-case table for a byte whose upper case is
 * not a single Latin-1 byte. */
static constexpr U8 LATIN1_UC_SPECIAL = 255;
static constexpr U8 LATIN1_MICRO = 0xB5;
static constexpr U8 LATIN1_SHARP_S = 0xDF;
static constexpr U8 LATIN1_Y_DIAERESIS = 0xFF;
static constexpr UV UNI_CAPITAL_MU = 0x39C;
static constexpr UV UNI_CAPITAL_Y_DIAERESIS = 0x178;
/* Latin-1 letters sit 0x20 apart in both halves of the byte range; 0xD7
 * and 0xF7 (multiplication and division signs) are not letters. */
static constexpr U8 LATIN1_CASE_DISTANCE = 0x20;

static constexpr U8 S_latin1_uc_of(unsigned c) {
    if (c == LATIN1_MICRO || c == LATIN1_SHARP_S || c == LATIN1_Y_DIAERESIS)
        return LATIN1_UC_SPECIAL;
    if ((c >= 'a' && c <= 'z') || (c >= 0xE0 && c <= 0xFE && c != 0xF7))
        return (U8)(c - LATIN1_CASE_DISTANCE);
    return (U8)c;
}
static constexpr U8 S_latin1_lc_of(unsigned c) {
    if ((c >= 'A' && c <= 'Z') || (c >= 0xC0 && c <= 0xDE && c != 0xD7))
        return (U8)(c + LATIN1_CASE_DISTANCE);
    return (U8)c;
}

#define S_CASE_ROW(f, r)                                                                  \
    f(r + 0), f(r + 1), f(r + 2), f(r + 3), f(r + 4), f(r + 5), f(r + 6), f(r + 7),       \
        f(r + 8), f(r + 9), f(r + 10), f(r + 11), f(r + 12), f(r + 13), f(r + 14), f(r + 15)
#define S_CASE_TABLE(f)                                                                   \
    {S_CASE_ROW(f, 0x00), S_CASE_ROW(f, 0x10), S_CASE_ROW(f, 0x20), S_CASE_ROW(f, 0x30),  \
     S_CASE_ROW(f, 0x40), S_CASE_ROW(f, 0x50), S_CASE_ROW(f, 0x60), S_CASE_ROW(f, 0x70),  \
     S_CASE_ROW(f, 0x80), S_CASE_ROW(f, 0x90), S_CASE_ROW(f, 0xA0), S_CASE_ROW(f, 0xB0),  \
     S_CASE_ROW(f, 0xC0), S_CASE_ROW(f, 0xD0), S_CASE_ROW(f, 0xE0), S_CASE_ROW(f, 0xF0)}

extern "C" {
const U8 VK_mod_latin1_uc[256] = S_CASE_TABLE(S_latin1_uc_of);
const U8 VK_latin1_lc[256] = S_CASE_TABLE(S_latin1_lc_of);
}
#undef S_CASE_TABLE
#undef S_CASE_ROW

static_assert(S_latin1_uc_of(0xE9) == 0xC9 && S_latin1_uc_of(0xF7) == 0xF7 &&
                  S_latin1_uc_of(0xDF) == LATIN1_UC_SPECIAL && S_latin1_lc_of(0xC0) == 0xE0 &&
                  S_latin1_lc_of(0xD7) == 0xD7 && S_latin1_lc_of(0xDF) == 0xDF,
              "Latin-1 case tables");

/* The operand's string after one run of get-magic; undef warns and reads
 * as the empty string. A source that is the target itself is copied, so
 * that growing the target cannot free what is being read. */
static const U8* S_case_source(SV* sv, SV* targ, STRLEN* lenp) {
    SvGETMAGIC(sv);
    if (!SvOK(sv)) {
        if (Vesk_ckwarn(CASE_WARN_UNINIT))
            Vesk_report_uninit(sv);
        *lenp = 0;
        return (const U8*)"";
    }
    const char* s = SvPV_nomg_const(sv, *lenp);
    if (sv == targ)
        s = SvPVX_const(Vesk_sv_2mortal(Vesk_newSVpvn(s, *lenp)));
    return (const U8*)s;
}

/* A value the op may overwrite: an expression's mortal pad temporary. */
static inline bool S_case_in_place(SV* sv) {
    return (SvFLAGS(sv) & (SVs_PADTMP | SVs_TEMP | SVf_READONLY)) == (SVs_PADTMP | SVs_TEMP) &&
           SvOK(sv);
}

/* The pad target as an empty plain byte string with room for `need`. */
static U8* S_case_target_buffer(SV* targ, STRLEN need) {
    SvUPGRADE(targ, SVt_PV);
    char* const d = SvGROW(targ, need);
    SvPOK_only(targ);
    return (U8*)d;
}

static void S_case_taint(SV* result) {
    VK_tainted = true;
    if (VK_tainting)
        Vesk_sv_magic(result, nullptr, MAGIC_TAINT, nullptr, 0);
}

static inline U8 S_ascii_upper(U8 c) { return c >= 'a' && c <= 'z' ? (U8)(c - ('a' - 'A')) : c; }
static inline U8 S_ascii_lower(U8 c) { return c >= 'A' && c <= 'Z' ? (U8)(c + ('a' - 'A')) : c; }

/* Maps a byte string where no byte can become longer: every case except
 * the Latin-1 upper case. `d` may be `s`. */
static void S_case_bytes(U8* d, const U8* s, STRLEN len, bool upper, bool locale, bool latin1) {
    if (locale) {
        for (STRLEN i = 0; i < len; i++)
            d[i] = (U8)(upper ? toupper(s[i]) : tolower(s[i]));
    } else if (latin1 && !upper) {
        for (STRLEN i = 0; i < len; i++)
            d[i] = VK_latin1_lc[s[i]];
    } else {
        for (STRLEN i = 0; i < len; i++)
            d[i] = upper ? S_ascii_upper(s[i]) : S_ascii_lower(s[i]);
    }
}

/* Upper or lower case of a UTF-8 string into the target. The size grows
 * only when a mapping is longer than its source character. */
static SV* S_case_utf8(SV* targ, const U8* s, STRLEN len, bool upper) {
    STRLEN need = len + 1;
    U8* d = S_case_target_buffer(targ, need);
    STRLEN out = 0;
    const U8* const end = s + len;
    U8 tmp[UTF8_MAXBYTES_CASE + 1];
    while (s < end) {
        STRLEN skip = UTF8SKIP(s);
        STRLEN ulen;
        if (skip > (STRLEN)(end - s)) {
            /* A character cut by the end of the string is kept as it is:
             * mapping it would read past the buffer. */
            skip = (STRLEN)(end - s);
            memcpy(tmp, s, skip);
            ulen = skip;
        } else if (upper) {
            (void)Vesk_to_utf8_upper(s, tmp, &ulen);
        } else {
            (void)Vesk_to_utf8_lower(s, tmp, &ulen);
        }
        if (ulen > skip) {
            need += ulen - skip;
            if (SvLEN(targ) < need)
                d = (U8*)Vesk_sv_grow(targ, need);
        }
        memcpy(d + out, tmp, ulen);
        out += ulen;
        s += skip;
    }
    d[out] = '\0';
    SvCUR_set(targ, out);
    SvUTF8_on(targ);
    return targ;
}

/* Latin-1 upper case into the target: sharp s becomes SS, and the micro
 * sign or y with diaeresis (whose upper cases are above 0xFF) turn the
 * whole result into UTF-8. */
static SV* S_uc_latin1(SV* targ, const U8* s, STRLEN len) {
    const bool wide = memchr(s, LATIN1_MICRO, len) || memchr(s, LATIN1_Y_DIAERESIS, len);
    /* Every byte maps to at most two bytes, in either form. */
    U8* const d = S_case_target_buffer(targ, len * 2 + 1);
    U8* p = d;
    for (STRLEN i = 0; i < len; i++) {
        const U8 c = s[i];
        const U8 m = VK_mod_latin1_uc[c];
        if (m != LATIN1_UC_SPECIAL)
            p = wide ? Vesk_uvuni_to_utf8_flags(p, m, 0) : (*p = m, p + 1);
        else if (c == LATIN1_SHARP_S)
            *p++ = 'S', *p++ = 'S';
        else
            p = Vesk_uvuni_to_utf8_flags(p, c == LATIN1_MICRO ? UNI_CAPITAL_MU : UNI_CAPITAL_Y_DIAERESIS, 0);
    }
    *p = '\0';
    SvCUR_set(targ, (STRLEN)(p - d));
    if (wide)
        SvUTF8_on(targ);
    return targ;
}

OP* Vesk_pp_ucfirst(void) {
    SV* const source = *VK_stack_sp;
    SV* const targ = PAD_SV(VK_op->targ);
    const bool title = VK_op->type == OP_UCFIRST;
    const U32 hints = CopHINTS(VK_curcop);
    STRLEN slen;
    const U8* const s = S_case_source(source, targ, &slen);
    const bool src_flag = SvUTF8(source) != 0;
    const bool utf8 = src_flag && !(hints & CASE_HINT_BYTES);
    const bool locale = (hints & CASE_HINT_LOCALE) != 0;
    const bool latin1 = (hints & CASE_HINT_LATIN1) && !(hints & (CASE_HINT_LOCALE | CASE_HINT_BYTES));
    SV* result = targ;
    if (!slen) {
        if (S_case_in_place(source) && SvPOK(source)) {
            result = source;
        } else {
            *S_case_target_buffer(targ, 1) = '\0';
            SvCUR_set(targ, 0);
        }
        *VK_stack_sp = result;
        SvSETMAGIC(result);
        return NORMAL;
    }
    U8 first[UTF8_MAXBYTES_CASE + 1];
    STRLEN first_len = 1; /* bytes of the mapped first character */
    STRLEN src_first = 1; /* bytes of the first character in the source */
    bool special = false; /* a Latin-1 mapping that changes the shape */
    bool rest_wide = false;
    if (utf8) {
        src_first = UTF8SKIP(s);
        if (src_first > slen) {
            src_first = first_len = slen;
            memcpy(first, s, slen);
        } else {
            (void)Vesk_utf8_to_uvchr(s, &src_first);
            if (!src_first || src_first > slen)
                src_first = 1;
            if (title)
                (void)Vesk_to_utf8_title(s, first, &first_len);
            else
                (void)Vesk_to_utf8_lower(s, first, &first_len);
        }
    } else {
        const U8 c = s[0];
        if (locale) {
            first[0] = (U8)(title ? toupper(c) : tolower(c));
        } else if (latin1 && !title) {
            first[0] = VK_latin1_lc[c];
        } else if (latin1) {
            const U8 m = VK_mod_latin1_uc[c];
            if (m != LATIN1_UC_SPECIAL) {
                first[0] = m;
            } else if (c == LATIN1_SHARP_S) {
                first[0] = 'S';
                first[1] = 's';
                first_len = 2;
                special = true;
            } else {
                first_len = (STRLEN)(Vesk_uvuni_to_utf8_flags(
                                         first, c == LATIN1_MICRO ? UNI_CAPITAL_MU : UNI_CAPITAL_Y_DIAERESIS,
                                         0) - first);
                special = rest_wide = true;
            }
        } else {
            first[0] = title ? S_ascii_upper(c) : S_ascii_lower(c);
        }
    }
    if (!special && first_len == src_first && S_case_in_place(source)) {
        STRLEN l;
        U8* const d = (U8*)Vesk_sv_pvn_force_flags(source, &l, 0);
        memcpy(d, first, first_len);
        result = source;
    } else {
        const STRLEN rest = slen - src_first;
        U8* const d = S_case_target_buffer(targ, first_len + (rest_wide ? rest * 2 : rest) + 1);
        memcpy(d, first, first_len);
        U8* p = d + first_len;
        if (rest_wide) {
            for (STRLEN i = src_first; i < slen; i++)
                p = Vesk_uvuni_to_utf8_flags(p, s[i], 0);
        } else {
            memcpy(p, s + src_first, rest);
            p += rest;
        }
        *p = '\0';
        SvCUR_set(targ, (STRLEN)(p - d));
        if (src_flag || rest_wide)
            SvUTF8_on(targ);
        *VK_stack_sp = targ;
    }
    if (!utf8 && locale)
        S_case_taint(result);
    SvSETMAGIC(result);
    return NORMAL;
}

static OP* S_case_all(bool upper) {
    SV* const source = *VK_stack_sp;
    SV* const targ = PAD_SV(VK_op->targ);
    const U32 hints = CopHINTS(VK_curcop);
    STRLEN len;
    const U8* const s = S_case_source(source, targ, &len);
    const bool utf8 = SvUTF8(source) && !(hints & CASE_HINT_BYTES);
    const bool locale = (hints & CASE_HINT_LOCALE) != 0;
    const bool latin1 = (hints & CASE_HINT_LATIN1) && !(hints & (CASE_HINT_LOCALE | CASE_HINT_BYTES));
    SV* result;
    if (utf8) {
        result = S_case_utf8(targ, s, len, upper);
    } else if (S_case_in_place(source) && !SvAMAGIC(source) && !(upper && latin1)) {
        STRLEN l;
        U8* const d = (U8*)Vesk_sv_pvn_force_flags(source, &l, 0);
        S_case_bytes(d, d, l, upper, locale, latin1);
        result = source;
    } else if (upper && latin1) {
        result = S_uc_latin1(targ, s, len);
    } else {
        U8* const d = S_case_target_buffer(targ, len + 1);
        S_case_bytes(d, s, len, upper, locale, latin1);
        d[len] = '\0';
        SvCUR_set(targ, len);
        result = targ;
    }
    if (!utf8 && locale && len)
        S_case_taint(result);
    *VK_stack_sp = result;
    SvSETMAGIC(result);
    return NORMAL;
}

OP* Vesk_pp_uc(void) { return S_case_all(true); }
OP* Vesk_pp_lc(void) { return S_case_all(false); }

static inline bool S_is_ascii_word(U8 c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

OP* Vesk_pp_quotemeta(void) {
    SV* const sv = *VK_stack_sp;
    SV* const targ = PAD_SV(VK_op->targ);
    STRLEN len;
    const U8* s = (const U8*)SvPV_const(sv, len);
    const bool utf8 = SvUTF8(sv) && !IN_BYTES;
    if (sv == targ)
        s = (const U8*)SvPVX_const(Vesk_sv_2mortal(Vesk_newSVpvn((const char*)s, len)));
    SvUTF8_off(targ);
    if (len) {
        /* At worst every byte gains a backslash. */
        U8* const d = S_case_target_buffer(targ, len * 2 + 1);
        U8* p = d;
        const U8* const end = s + len;
        while (s < end) {
            if (utf8 && (*s & 0x80)) {
                /* A character of UTF-8 is copied whole, never escaped. */
                STRLEN skip = UTF8SKIP(s);
                if (skip > (STRLEN)(end - s))
                    skip = (STRLEN)(end - s);
                memcpy(p, s, skip);
                p += skip;
                s += skip;
                continue;
            }
            if (!S_is_ascii_word(*s))
                *p++ = '\\';
            *p++ = *s++;
        }
        *p = '\0';
        SvCUR_set(targ, (STRLEN)(p - d));
        if (utf8)
            SvUTF8_on(targ);
    } else {
        Vesk_sv_setpvn(targ, "", 0);
    }
    *VK_stack_sp = targ;
    SvSETMAGIC(targ);
    return NORMAL;
}

/* vec: the field's value in the pad target; in lvalue use the target is a
 * 'v' proxy whose set-magic writes an assigned value back into the string.
 * The target's own set-magic is not run here: on the proxy it would write
 * the field back. */
OP* Vesk_pp_vec(void) {
    dSP;
    const IV size = SvIV(sp[0]);
    const IV offset = SvIV(sp[-1]);
    SV* const src = *(sp - 2);
    sp -= 2;
    SV* targ = PAD_SV(VK_op->targ);
    const bool lval = (VK_op->flags & OPf_MOD) ||
                      ((VK_op->private_ & OPpMAYBE_LVSUB) && Vesk_is_lvalue_sub());
    if (VK_tainting)
        Vesk_sv_untaint(targ);
    if (lval) {
        if (SvREFCNT(targ) > 1)
            targ = Vesk_sv_newmortal();
        if (SvTYPE(targ) < SVt_PVLV) {
            Vesk_sv_upgrade(targ, SVt_PVLV);
            Vesk_sv_magic(targ, nullptr, VESK_MAGIC_vec, nullptr, 0);
        }
        LvTYPE(targ) = 'v';
        if (LvTARG(targ) != src) {
            SvREFCNT_dec(LvTARG(targ));
            LvTARG(targ) = SvREFCNT_inc(src);
        }
        LvTARGOFF(targ) = (STRLEN)offset;
        LvTARGLEN(targ) = (STRLEN)size;
    }
    PUTBACK;
    /* Only the low 32 bits of offset and width count. */
    const UV field = Vesk_do_vecget(src, (I32)offset, (I32)size);
    Vesk_sv_setuv(targ, field);
    SPAGAIN;
    SETs(targ);
    RETURN;
}
