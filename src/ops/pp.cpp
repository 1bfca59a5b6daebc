/* pp.cpp: op bodies of general operators.
 *
 * The bodies follow the contract stated in pp_hot.cpp. `Vesk_vivify_ref`
 * turns an undefined value that is about to be dereferenced into a
 * reference to a new container, in place. */
#include "vesk.h"

#include <cctype>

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
    if (SvTYPE(sv) < SVt_PV && SvTYPE(sv) != SVt_IV) {
        Vesk_sv_upgrade(sv, SVt_IV);
    } else if (SvTYPE(sv) >= SVt_PV && SvPVX(sv) && SvLEN(sv)) {
        SvOOK_off(sv);
        Vesk_safesysfree(SvPVX(sv));
        SvPV_set(sv, nullptr);
        SvLEN_set(sv, 0);
        SvCUR_set(sv, 0);
    }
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
        if (count > I32_MAX || total > I32_MAX ||
            items * (I64)sizeof(SV*) > I32_MAX)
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
            Vesk_repeatcpy((char*)(base + 1 + items), (const char*)(base + 1),
                           (I32)(items * (I64)sizeof(SV*)), (I32)count - 1);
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
            if (len && (STRLEN)count > (STRLEN)((size_t)-1 - 1) / len)
                Vesk_croak("Out of memory during string extend");
            /* The block copier counts in 32 bits. */
            if (count > I32_MAX || len > (STRLEN)I32_MAX)
                Vesk_croak("Out of memory during string extend");
            const STRLEN max = len * (STRLEN)count;
            SvGROW(targ, max + 1);
            Vesk_repeatcpy(SvPVX(targ) + len, SvPVX(targ), (I32)len, (I32)count - 1);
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
            Vesk_sv_catsv_flags(sv, item, SV_OPT_GMAGIC);
        i = 2;
    }
    for (; i <= items; i++) {
        if (delimlen)
            Vesk_sv_catsv_flags(sv, delim, SV_OPT_GMAGIC);
        if (SV* const item = VK_stack_base[markoff + i])
            Vesk_sv_catsv_flags(sv, item, SV_OPT_GMAGIC);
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
    char* orig = s;
    char* strend = s + len;

    if (ef & RXf_SKIPWHITE) {
        while (s < strend && S_is_split_white(s, do_utf8, locale))
            s += do_utf8 ? UTF8SKIP(s) : 1;
    }
    if (!limit)
        limit = (IV)maxiters + 2;

    if (ef & RXf_WHITE) {
        while (--limit) {
            char* m = s;
            while (m < strend && !S_is_split_white(m, do_utf8, locale)) {
                const int t = do_utf8 ? UTF8SKIP(m) : 1;
                m = (strend - m < t) ? strend : m + t;
            }
            if (m >= strend)
                break;
            XPUSHs(S_field(s, m, do_utf8));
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
            XPUSHs(S_field(s, m, do_utf8));
            s = m;
        }
    } else if ((ef & RXf_NULL) && s < strend) {
        EXTEND(sp, (SSize_t)((U64)(limit - 1) < (U64)slen ? limit - 1 : (IV)slen));
        while (--limit) {
            char* const m = s;
            s += do_utf8 ? UTF8SKIP(s) : 1;
            if (s > strend)
                s = strend;
            XPUSHs(S_field(m, s, do_utf8));
            if (s >= strend)
                break;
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
            if ((RX_BODY(rx)->extflags & RXf_COPY_DONE) && RX_BODY(rx)->subbeg != orig) {
                /* Go on in the engine's copy, at the same offsets. */
                char* const m = s;
                s = orig;
                orig = RX_BODY(rx)->subbeg;
                s = orig + (m - s);
                strend = s + (strend - m);
            }
            const paren_pair* const offs = RX_OFFS(rx);
            XPUSHs(S_field(s, orig + offs[0].start, do_utf8));
            const U32 nparens = RX_BODY(rx)->paren_count;
            for (U32 i = 1; i <= nparens; i++) {
                if (offs[i].start >= 0 && offs[i].end >= 0)
                    XPUSHs(S_field(orig + offs[i].start, orig + offs[i].end, do_utf8));
                else
                    XPUSHs(&VK_sv_undef);
            }
            s = orig + offs[0].end;
        }
    }

    I64 iters = (I64)((sp - VK_stack_base) - base);
    if (iters > maxiters)
        Vesk_die("Split loop");
    if (s < strend || (iters && origlimit)) {
        XPUSHs(S_field(s, strend, do_utf8));
        iters++;
    } else if (!origlimit) {
        /* Trailing empty fields (and unset groups) are dropped. */
        while (iters > 0 && (!TOPs || !SvANY(TOPs) || SvCUR(TOPs) == 0)) {
            *sp-- = &VK_sv_undef;
            iters--;
        }
    }
    PUTBACK;
    Vesk_leave_scope(oldsave);
    SPAGAIN;

    if (ary) {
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


/* ====================================================================== */
/* Numeric and string ops                                                 */
/* ====================================================================== */

