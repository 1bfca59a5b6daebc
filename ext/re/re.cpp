/* re.cpp (re): the compiled half of the re pragma.
 *
 * re::install hands out the tracing engine's table, which the pragma's
 * script half stores in %^H{"regcomp"}; the interpreter compiles the
 * patterns of that scope with it, and they keep it for matching and
 * freeing. The table's operations are the second build of the engine
 * units (re_comp.cpp, re_exec.cpp) with the compile, match and life
 * lines of the trace around them. */
#include "extsupport.h"
#include "regcomp.h"

static constexpr const char* XS_VERSION = "0.11";
static constexpr const char* RE_FILE = "re";

static VeskIO* S_err() { return Vesk_VeskIO_stderr(); }

static const char* S_pattern_text(REGEXP* rx) {
    SV* const sv = reinterpret_cast<SV*>(rx);
    const STRLEN prefix = RX_BODY(rx)->prefix_len;
    return re_trace_pretty(0, SvPVX(sv) + prefix, SvCUR(sv) - prefix - 1, 60, SvUTF8(sv), 0,
                           PV_SHOW_PERCENT | PV_SHOW_QUOTED | PV_SHOW_ELLIPSIS);
}

static REGEXP* my_re_compile(SV* pattern, U32 flags) {
    re_trace_compile_start();
    if (re_trace_mask() & RE_DEBUG_COMPILE_MASK) re_trace_compiling(pattern);
    REGEXP* const rx = Vesk_re_compile(pattern, flags);
    if (re_trace_mask() & RE_DEBUG_COMPILE_DUMP) {
        VeskIO_printf(S_err(), "Final program:\n");
        my_regdump(rx);
    }
    if (rx && (re_trace_mask() & RE_DEBUG_EXTRA_OFFSETS)) re_trace_offsets(RX_PROG(rx));
    return rx;
}

static I32 my_regexec(REGEXP* rx, char* stringarg, char* strend, char* strbeg, I32 minend, SV* sv, void* data,
                      U32 flags) {
    const bool traced = re_trace_mask() & RE_DEBUG_EXECUTE_MASK;
    if (traced) {
        const bool utf8 = sv ? SvUTF8(sv) != 0 : (flags & EXEC_SUBJECT_UTF8) != 0;
        re_trace_start_match(rx, utf8, stringarg, strend, "Matching");
    }
    const I32 matched = Vesk_regexec_flags(rx, stringarg, strend, strbeg, minend, sv, data, flags);
    if (!matched && traced)
        VeskIO_printf(S_err(), "%sMatch failed%s\n", re_trace_colour(4), re_trace_colour(5));
    return matched;
}

static char* my_re_intuit_start(REGEXP* rx, SV* sv, char* strpos, char* strend, U32 flags, void* data) {
    const bool traced = re_trace_mask() & RE_DEBUG_EXECUTE_MASK;
    if (traced)
        re_trace_start_match(rx, sv ? SvUTF8(sv) != 0 : (flags & EXEC_SUBJECT_UTF8) != 0, strpos, strend,
                             sv ? "Guessing start of match in sv for" : "Guessing start of match in string for");
    char* const at = Vesk_re_intuit_start(rx, sv, strpos, strend, flags, data);
    if (traced) {
        if (at)
            VeskIO_printf(S_err(), "%s%s:%s match at offset %ld\n", re_trace_colour(4), "Guessed",
                          re_trace_colour(5), long(at - strpos));
        else
            VeskIO_printf(S_err(), "%sMatch rejected by optimizer%s\n", re_trace_colour(4), re_trace_colour(5));
    }
    return at;
}

static SV* my_re_intuit_string(REGEXP* rx) {
    SV* const check = Vesk_re_intuit_string(rx);
    if (check && (re_trace_mask() & RE_DEBUG_COMPILE_MASK)) {
        const check_substr_set* cs = RX_CHECK(rx);
        VeskIO_printf(S_err(), "%sUsing REx %ssubstr:%s \"%s%.60s%s%s\"\n", re_trace_colour(4),
                      SvUTF8(check) ? "utf8 " : "", re_trace_colour(5), re_trace_colour(0), SvPVX(check),
                      re_trace_colour(1), cs && cs->check.lit_tail ? "$" : "");
    }
    return check;
}

static void my_regfree(REGEXP* rx) {
    /* Patterns freed while the interpreter goes down are not reported:
     * the trace variable and the handles may be gone by then. */
    if (!VK_dirty && RX_PROG(rx) && (re_trace_mask() & RE_DEBUG_COMPILE_MASK))
        VeskIO_printf(S_err(), "%sFreeing REx:%s %s\n", re_trace_colour(4), re_trace_colour(5), S_pattern_text(rx));
    Vesk_regfree_internal(rx);
}

extern "C" const regexp_engine my_reg_engine = {
    my_re_compile, my_regexec, my_re_intuit_start, my_re_intuit_string, my_regfree,
    Vesk_reg_numbered_buff_fetch, Vesk_reg_numbered_buff_store, Vesk_reg_numbered_buff_length,
    Vesk_reg_named_buff, Vesk_reg_named_buff_iter, Vesk_reg_qr_package,
};

XS(XS_re_install) {
    dXSARGS;
    if (items != 0) Vesk_croak_xs_usage(cv, "");
    /* The colours are read again at the next trace. */
    VK_colorset = 0;
    ST(0) = Vesk_sv_2mortal(Vesk_newSViv(IV(reinterpret_cast<uintptr_t>(&my_reg_engine))));
    XSRETURN(1);
}

/* The check substrings' byte form, else their character form. */
static SV* S_substr_copy(const check_substr& c) {
    SV* const v = c.bytes ? c.bytes : c.utf8;
    return v && c.lit ? Vesk_sv_2mortal(Vesk_newSVsv(v)) : &VK_sv_no;
}

XS(XS_re_regmust) {
    dXSARGS;
    if (items != 1) Vesk_croak_xs_usage(cv, "sv");
    REGEXP* const rx = Vesk_get_re_arg(ST(0));
    if (!rx) XSRETURN_UNDEF;
    const check_substr_set* cs = RX_CHECK(rx);
    XS_EXTEND(2);
    ST(0) = cs ? S_substr_copy(cs->anchored) : &VK_sv_no;
    ST(1) = cs ? S_substr_copy(cs->floating) : &VK_sv_no;
    XSRETURN(2);
}

static const xs_function S_functions[] = {
    {"re::install", XS_re_install, nullptr},
    {"re::regmust", XS_re_regmust, "$"},
    {nullptr, nullptr, nullptr},
};

extern "C" VK_EXPORT void boot_re(CV* cv) {
    dXSARGS;
    Vesk_xs_version_bootcheck(ax, items, XS_VERSION);
    Vesk_xs_register(S_functions, RE_FILE);
    Vesk_reg_engine_register(&my_reg_engine);
    Vesk_xs_boot_epilog(ax);
}
