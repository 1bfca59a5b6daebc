/* ItemQuery.cpp: the current locale's names and formats (day and month
 * names, date and time formats, the radix character, yes/no answers, the
 * character set) through the system's nl_langinfo. The item codes are the
 * system's own, answered by the generated lookup behind `constant`. */
#define _GNU_SOURCE 1
#include "extsupport.h"
#include "ItemQuery_constants.h"

#include <langinfo.h>

static constexpr const char* XS_VERSION = "0.03";

XS(XS_I18N__ItemQuery_constant) {
    ext_lookup_constant_xs(cv, "I18N::ItemQuery", itemquery_lookup);
}

/* The locale's text for an item code: a new mortal, undef when the
 * system gives none. */
XS(XS_I18N__ItemQuery_itemquery) {
    dXSARGS;
    if (items != 1)
        Vesk_croak_xs_usage(cv, "code");
    const char* const text = nl_langinfo((nl_item)SvIV(ST(0)));
    ST(0) = text ? Vesk_sv_2mortal(Vesk_newSVpv(text, 0)) : &VK_sv_undef;
    XSRETURN(1);
}

static const xs_function S_functions[] = {
    {"I18N::ItemQuery::constant", XS_I18N__ItemQuery_constant, "$"},
    {"I18N::ItemQuery::itemquery", XS_I18N__ItemQuery_itemquery, "$"},
    {nullptr, nullptr, nullptr},
};

extern "C" VK_EXPORT void boot_I18N__ItemQuery(CV* cv) {
    dXSARGS;
    Vesk_xs_version_bootcheck(ax, items, XS_VERSION);
    Vesk_xs_register(S_functions, "ItemQuery.c");
    Vesk_xs_boot_epilog(ax);
}
