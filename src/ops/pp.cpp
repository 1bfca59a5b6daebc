/* pp.cpp: op bodies of general operators.
 *
 * The bodies follow the contract stated in pp_hot.cpp. `Vesk_vivify_ref`
 * turns an undefined value that is about to be dereferenced into a
 * reference to a new container, in place. */
#include "vesk.h"

#include <cctype>
#include <crypt.h>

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
    const char* const result = crypt(tmps, SvPV_nolen(salt));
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
#include <cmath>

extern "C" {
SV* Vesk_amagic_call(SV* left, SV* right, int method, int flags) __attribute__((weak));
void Vesk_report_uninit(SV* sv);
bool VK_srand_called = false;
SV* VK_lastscream = nullptr;
}

/* Overload slots of the numeric functions; unary call without a right
 * operand. */
static constexpr int AMG_NOT = 11;
static constexpr int AMG_ABS = 13;
static constexpr int AMG_INT = 16;
static constexpr int AMG_ATAN2 = 55;
static constexpr int AMG_COS = 56;
static constexpr int AMG_SIN = 57;
static constexpr int AMG_EXP = 58;
static constexpr int AMG_LOG = 59;
static constexpr int AMG_SQRT = 60;
static constexpr int AMG_UNARY_CALL = 9;
/* The argument count of rand and srand sits in the low private bits. */
static constexpr U8 OP_ARGCOUNT_MASK = 15;
/* Bounds of `int`'s integer results: 2**64 and -2**63. */
static constexpr NV NV_INT_UV_LIMIT = 18446744073709551616.0;
static constexpr NV NV_INT_IV_LIMIT = -9223372036854775808.0;
/* The magnitude of the most negative integer. */
static constexpr UV UV_ABS_IV_MIN = UV(1) << 63;

/* A unary overload answer: through the target when it is a lexical. */
static bool S_unary_amagic(int slot, bool to_target) {
    SV* const operand = *VK_stack_sp;
    if (!Vesk_amagic_call || !SvAMAGIC(operand))
        return false;
    SV* const r = Vesk_amagic_call(operand, &VK_sv_undef, slot, AMG_UNARY_CALL);
    if (!r)
        return false;
    if (to_target) {
        SV* const targ = PAD_SV(VK_op->targ);
        if (SvPADMY(targ)) {
            Vesk_sv_setsv_flags(targ, r, SV_OPT_ASSIGN);
            SvSETMAGIC(targ);
            *VK_stack_sp = targ;
            return true;
        }
    }
    *VK_stack_sp = r;
    return true;
}

static inline OP* S_set_top_targ(SV* targ) {
    SvSETMAGIC(targ);
    *VK_stack_sp = targ;
    return NORMAL;
}

OP* Vesk_pp_atan2(void) {
    SV* const right = VK_stack_sp[0];
    SV* const left = VK_stack_sp[-1];
    SV* const targ = PAD_SV(VK_op->targ);
    if (Vesk_amagic_call && (SvAMAGIC(left) || SvAMAGIC(right))) {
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
    Vesk_sv_setnv(targ, atan2(l, r));
    return S_set_top_targ(targ);
}

OP* Vesk_pp_sin(void) {
    const unsigned type = VK_op->type;
    const int slot = type == OP_COS ? AMG_COS : type == OP_EXP ? AMG_EXP : type == OP_LOG ? AMG_LOG
                     : type == OP_SQRT ? AMG_SQRT : AMG_SIN;
    if (S_unary_amagic(slot, true))
        return NORMAL;
    SV* const sv = *VK_stack_sp;
    const NV value = SvNV(sv);
    if ((type == OP_LOG && value <= 0.0) || (type == OP_SQRT && value < 0.0)) {
        Vesk_set_numeric_standard();
        Vesk_die("Can't take %s of %g", type == OP_LOG ? "log" : "sqrt", value);
    }
    NV result;
    switch (type) {
    case OP_COS:  result = cos(value); break;
    case OP_EXP:  result = exp(value); break;
    case OP_LOG:  result = log(value); break;
    case OP_SQRT: result = sqrt(value); break;
    default:      result = sin(value); break;
    }
    SV* const targ = PAD_SV(VK_op->targ);
    Vesk_sv_setnv(targ, result);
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
    if (S_unary_amagic(AMG_INT, true))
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
            Vesk_sv_setnv(targ, floor(v));
        else if (v < 0.0 && v > NV_INT_IV_LIMIT)
            Vesk_sv_setiv(targ, Vesk_cast_iv(v));
        else
            Vesk_sv_setnv(targ, ceil(v));
    }
    return S_set_top_targ(targ);
}

OP* Vesk_pp_abs(void) {
    if (S_unary_amagic(AMG_ABS, true))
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
    if (S_unary_amagic(AMG_NOT, false))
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

OP* Vesk_pp_ref(void) {
    dSP;
    SV* const sv = TOPs;
    PUTBACK;
    SvGETMAGIC(sv);
    if (!sv || !SvROK(sv)) {
        SPAGAIN;
        SETs(&VK_sv_no);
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

OP* Vesk_pp_bless(void) {
    dSP;
    HV* stash;
    if ((VK_op->private_ & OP_ARGCOUNT_MASK) == 1) {
        stash = CopSTASH(VK_curcop);
    } else {
        SV* const ssv = POPs;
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
        stash = Vesk_gv_stashpvn(ptr, (U32)len, GV_NAME_ADD);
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

