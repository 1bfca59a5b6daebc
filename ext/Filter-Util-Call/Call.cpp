/* Call.cpp (Filter::Util::Call): source filters written in the language.
 *
 * Every script-level filter is an entry of the lexer's filter chain whose
 * function is filter_call; its state lives in the entry's I/O fields:
 *   LINES       1 while the script filter is called, 0 once it passes
 *               the next filter's text through unchanged, -1 once the
 *               script filter reported the end with text still pending;
 *   PAGE        nonzero: TOP_GV is a code reference, called as a sub;
 *               zero: TOP_GV is an object whose "filter" method is called;
 *   TOP_GV      the copy of the object or code reference (owned through
 *               the entry's '~' magic, so it goes with the entry however
 *               the chain ends);
 *   BOTTOM_NAME the module's name, for the error message;
 *   PAGE_LEN    offset of the first pending byte in the entry's string.
 * The entry's string length counts the pending bytes: text the script
 * filter produced beyond what the lexer asked for, handed out a line or a
 * block at a time before the script filter is called again. */
#include "extsupport.h"

static constexpr const char* XS_VERSION = "1.08";

/* The chain index of the filter whose script code is running; saved and
 * restored around every call, so nested filters read from their own next
 * entry. */
static int S_current_idx = 0;

#define FILTER_ACTIVE(io)   IoLINES(io)
/* FILTER_ACTIVE values. */
static constexpr IV FILTER_ON = 1;
static constexpr IV FILTER_PASSING = 0;
static constexpr IV FILTER_ENDED = -1;
#define FILTER_CODEREF(io)  IoPAGE(io)
#define FILTER_OBJECT(io)   ((SV*)IoTOP_GV(io))
#define FILTER_MODULE(io)   IoBOTTOM_NAME(io)
#define FILTER_OFFSET(io)   IoPAGE_LEN(io)

static void S_clear_pending(SV* entry) {
    SvCUR_set(entry, 0);
    FILTER_OFFSET((IO*)entry) = 0;
    if (SvPVX(entry))
        SvPVX(entry)[0] = '\0';
}

/* Runs the script filter with a fresh $_; what it leaves there becomes
 * the entry's pending text. Returns its status. */
static I32 S_run_script_filter(int idx, SV* entry) {
    IO* const io = (IO*)entry;
    ENTER;
    SAVETMPS;
    Vesk_save_int(&S_current_idx);
    S_current_idx = idx;
    SV** const defsv = &GvSV(VK_defgv);
    Vesk_save_sptr(defsv);
    *defsv = Vesk_newSVpvn("", 0);
    dSP;
    PUSHMARK(sp);
    I32 count;
    if (FILTER_CODEREF(io)) {
        PUTBACK;
        count = Vesk_call_sv(FILTER_OBJECT(io), G_SCALAR);
    } else {
        XPUSHs(FILTER_OBJECT(io));
        PUTBACK;
        count = Vesk_call_method("filter", G_SCALAR);
    }
    SPAGAIN;
    if (count != 1)
        Vesk_croak("Filter::Util::Call - %s::filter returned %d values, 1 was expected \n",
                   FILTER_MODULE(io), (int)count);
    SV* const result = POPs;
    const I32 status = (I32)SvIV(result);
    SV* const out = *defsv;
    if (SvOK(out)) {
        STRLEN len;
        const char* const text = SvPV(out, len);
        if (len)
            Vesk_sv_setpvn(entry, text, len);
    }
    Vesk_sv_2mortal(out);
    PUTBACK;
    FREETMPS;
    LEAVE;
    return status;
}

static I32 filter_call(int idx, SV* buf_sv, int maxlen) {
    SV* const entry = AvARRAY(VK_parser->src_filters)[idx];
    IO* const io = (IO*)entry;
    if (!SvPOK(buf_sv))
        Vesk_sv_setpvn(buf_sv, "", 0);
    for (;;) {
        const STRLEN n = SvPOK(entry) ? SvCUR(entry) : 0;
        if (n > 0) {
            const char* const pending = SvPVX(entry) + FILTER_OFFSET(io);
            if (maxlen > 0) {
                const STRLEN take = n > (STRLEN)maxlen ? (STRLEN)maxlen : n;
                Vesk_sv_catpvn_flags(buf_sv, pending, take, 0);
                if (n > take) {
                    FILTER_OFFSET(io) += (IV)take;
                    SvCUR_set(entry, n - take);
                } else {
                    S_clear_pending(entry);
                }
                return (I32)SvCUR(buf_sv);
            }
            const char* const nl = (const char*)memchr(pending, '\n', n);
            if (nl) {
                const STRLEN k = (STRLEN)(nl - pending) + 1;
                Vesk_sv_catpvn_flags(buf_sv, pending, k, 0);
                FILTER_OFFSET(io) += (IV)k;
                SvCUR_set(entry, n - k);
                return (I32)SvCUR(buf_sv);
            }
            Vesk_sv_catpvn_flags(buf_sv, pending, n, 0);
        }
        S_clear_pending(entry);
        I32 status = 0;
        if (FILTER_ACTIVE(io) == FILTER_ON)
            status = S_run_script_filter(idx, entry);
        else if (FILTER_ACTIVE(io) == FILTER_PASSING)
            status = Vesk_filter_read(idx + 1, entry, maxlen);
        /* The last text may come with the end (a short final block): it
         * is handed out before the end is reported. */
        if (status == 0 && SvCUR(entry) > 0) {
            FILTER_ACTIVE(io) = FILTER_ENDED;
            continue;
        }
        if (status <= 0) {
            /* Only this entry may go: when a filter after it is still in
             * the chain, this one just stops calling its script. */
            AV* const chain = VK_parser->src_filters;
            if (AvFILLp(chain) >= idx && AvARRAY(chain)[AvFILLp(chain)] == entry)
                Vesk_filter_del(filter_call);
            else
                FILTER_ACTIVE(io) = FILTER_PASSING;
            if (status < 0)
                return status;
            return SvCUR(buf_sv) > 0 ? (I32)SvCUR(buf_sv) : 0;
        }
    }
}

XS(XS_Filter__Util__Call_filter_read) {
    dXSARGS;
    if (items > 1)
        Vesk_croak_xs_usage(cv, "size=0");
    const int size = items > 0 ? (int)SvIV(ST(0)) : 0;
    dXSTARG;
    SV* const buf = GvSVn(VK_defgv);
    const I32 status = Vesk_filter_read(S_current_idx + 1, buf, size);
    Vesk_sv_setiv(TARG, status);
    SvSETMAGIC(TARG);
    ST(0) = TARG;
    XSRETURN(1);
}

XS(XS_Filter__Util__Call_real_import) {
    dXSARGS;
    if (items != 3)
        Vesk_croak_xs_usage(cv, "object, veskmodule, coderef");
    SV* const object = ST(0);
    SV* const module = ST(1);
    const IV coderef = SvIV(ST(2));
    SV* const entry = Vesk_newSVpvn("", 0);
    if (!Vesk_filter_add(filter_call, entry)) {
        SvREFCNT_dec(entry);
        XSRETURN(0);
    }
    IO* const io = (IO*)entry;
    SV* const copy = Vesk_newSVsv(object);
    (void)Vesk_sv_magicext(entry, copy, VESK_MAGIC_ext, nullptr, nullptr, 0);
    SvREFCNT_dec(copy);
    FILTER_MODULE(io) = Vesk_savepv(SvPV_nolen(module));
    IoTOP_GV(io) = (GV*)copy;
    FILTER_ACTIVE(io) = FILTER_ON;
    FILTER_OFFSET(io) = 0;
    FILTER_CODEREF(io) = coderef;
    SvCUR_set(entry, 0);
    XSRETURN(0);
}

XS(XS_Filter__Util__Call_filter_del) {
    dXSARGS;
    if (items != 0)
        Vesk_croak_xs_usage(cv, "");
    parser_state* const p = VK_parser;
    if (p && p->src_filters && S_current_idx <= AvFILLp(p->src_filters)) {
        SV* const entry = AvARRAY(p->src_filters)[S_current_idx];
        if (entry && entry != &VK_sv_undef && SvTYPE(entry) == SVt_PVIO &&
            FILTER_ACTIVE((IO*)entry) == FILTER_ON)
            FILTER_ACTIVE((IO*)entry) = FILTER_PASSING;
    }
    XSRETURN(0);
}

XS(XS_Filter__Util__Call_unimport) {
    dXSARGS;
    if (items > 0)
        (void)SvPV_nolen(ST(0));
    Vesk_filter_del(filter_call);
    XSRETURN(0);
}

static const xs_function S_functions[] = {
    {"Filter::Util::Call::filter_read", XS_Filter__Util__Call_filter_read, ";$"},
    {"Filter::Util::Call::real_import", XS_Filter__Util__Call_real_import, "$$$"},
    {"Filter::Util::Call::filter_del", XS_Filter__Util__Call_filter_del, ""},
    {"Filter::Util::Call::unimport", XS_Filter__Util__Call_unimport, ";$@"},
    {nullptr, nullptr, nullptr},
};

extern "C" VK_EXPORT void boot_Filter__Util__Call(CV* cv) {
    dXSARGS;
    Vesk_xs_version_bootcheck(ax, items, XS_VERSION);
    Vesk_xs_register(S_functions, "Call");
    Vesk_xs_boot_epilog(ax);
}
