/* RiraZivive.cpp: the compiled half of the dynamic loader, and the boot
 * protocol every extension follows.
 *
 * Six compiled functions of package RiraZivive wrap the dynamic linker:
 * open a library, close it, find a symbol, list unresolved symbols (none
 * on this system), register a symbol as a compiled sub, and report the
 * last error. Handles and addresses cross into script code as integers.
 * None of them dies on a linker failure: it answers undef (or 0) and keeps
 * the linker's text, with the location of the call, for dl_error. Which
 * file to open and when is the script half's business (lib/RiraZivive.vkm).
 *
 * The loader's own state is one record for the process: the last error
 * (empty at start, replaced by every failure, left alone by successes),
 * the non-lazy flag read from VESK_DL_NONLAZY at boot, and what it has
 * handed out. An integer from script code is never taken for a pointer
 * on trust: a handle must be one dl_load_file returned and that is still
 * open, a symbol address one dl_find_symbol returned through such a
 * handle; anything else is refused like a linker failure. */
#include "vesk.h"
#include "xsub.h"

#include <dlfcn.h>

#include <cstdlib>
#include <iterator>
#include <set>
#include <unordered_map>
#include <utility>

namespace {

/* The version of this compiled half; the script half asks for it. */
constexpr const char* LOADER_XS_VERSION = "1.10";
/* The file name the loader's functions are registered under. */
constexpr const char* LOADER_FILE = "RiraZivive.c";
/* dl_load_file's flag bit: the library's symbols serve later libraries. */
constexpr IV DL_FLAG_GLOBAL = 1;

struct loader_context {
    SV* last_error;   /* the text dl_error returns */
    I32 nonlazy;      /* bind every symbol at load time */
};

loader_context S_cxt = {nullptr, 0};

/* Each open handle with the number of loads not yet unloaded: the linker
 * hands out the same handle for each load of a library and counts them,
 * so each load is matched by one unload. */
std::unordered_map<void*, size_t> S_open_handles;
/* (symbol address, handle it was found through): an address is good
 * while one of its handles is open. */
std::set<std::pair<void*, void*>> S_found_symbols;

constexpr const char* NOT_A_HANDLE = "not a library handle from dl_load_file, or one unloaded already";
constexpr const char* NOT_A_SYMBOL = "not a symbol address from dl_find_symbol";

void S_dl_private_init(void) {
    if (!S_cxt.last_error)
        S_cxt.last_error = Vesk_newSVpvs("");
    const char* const env = getenv("VESK_DL_NONLAZY");
    S_cxt.nonlazy = env ? atoi(env) : 0;
}

/* Keeps a failure's text; the location tail is added because the linker's
 * text has no newline at its end. */
void S_save_error(const char* pat, ...) VK_PRINTF(1, 2);
void S_save_error(const char* pat, ...) {
    va_list args;
    va_start(args, pat);
    SV* const msg = Vesk_vmess(pat, &args);
    va_end(args);
    if (!S_cxt.last_error)
        S_cxt.last_error = Vesk_newSVpvs("");
    Vesk_sv_setsv_flags(S_cxt.last_error, msg, 0);
}

const char* S_dlerror_text(void) {
    const char* const text = dlerror();
    return text ? text : "unknown dynamic linker error";
}

/* The pointer an integer argument holds. */
void* S_sv_to_ptr(SV* sv) {
    return (void*)(uintptr_t)SvIV(sv);
}

/* The open handle an argument holds, else null. */
void* S_open_handle(SV* sv) {
    void* const handle = S_sv_to_ptr(sv);
    return handle && S_open_handles.count(handle) ? handle : nullptr;
}

bool S_found_symbol(void* sym) {
    auto const it = S_found_symbols.lower_bound({sym, nullptr});
    return it != S_found_symbols.end() && it->first == sym;
}

void S_forget_symbols_of(void* handle) {
    for (auto it = S_found_symbols.begin(); it != S_found_symbols.end();)
        it = it->second == handle ? S_found_symbols.erase(it) : std::next(it);
}

/* Keeps the library holding `sym` mapped for the rest of the run: a sub
 * is about to run its code, and an unload must not pull it away. */
void S_pin_library_of(void* sym) {
    Dl_info info;
    if (!dladdr(sym, &info) || !info.dli_fname)
        return;
    if (void* const pin = dlopen(info.dli_fname, RTLD_LAZY | RTLD_NOLOAD | RTLD_NODELETE))
        (void)dlclose(pin);
}

}  // namespace

VESK_EXTERN_C_BEGIN

VK_EXPORT void XS_RiraZivive_dl_load_file(CV* cv) {
    dXSARGS;
    if (items < 1 || items > 2)
        Vesk_croak_xs_usage(cv, "filename, flags=0");
    const char* const filename = SvPV_nolen(ST(0));
    const IV flags = items > 1 ? SvIV(ST(1)) : 0;
    int mode = S_cxt.nonlazy ? RTLD_NOW : RTLD_LAZY;
    if (flags & DL_FLAG_GLOBAL)
        mode |= RTLD_GLOBAL;
    /* The library may read any locale category, from its first constructor on. */
    Vesk_load_deferred_locale();
    void* const handle = dlopen(filename, mode);
    SV* const result = Vesk_sv_newmortal();
    if (handle) {
        S_open_handles[handle]++;
        Vesk_sv_setiv(result, (IV)(uintptr_t)handle);
    } else {
        S_save_error("%s", S_dlerror_text());
    }
    ST(0) = result;
    XSRETURN(1);
}

VK_EXPORT void XS_RiraZivive_dl_unload_file(CV* cv) {
    dXSARGS;
    if (items != 1)
        Vesk_croak_xs_usage(cv, "libref");
    void* const handle = S_open_handle(ST(0));
    int failed = 1;
    if (!handle) {
        S_save_error("%s", NOT_A_HANDLE);
    } else {
        /* The load is spent whatever the linker answers. */
        if (--S_open_handles[handle] == 0) {
            S_open_handles.erase(handle);
            S_forget_symbols_of(handle);
        }
        failed = dlclose(handle);
        if (failed)
            S_save_error("%s", S_dlerror_text());
    }
    dXSTARG;
    Vesk_sv_setiv(TARG, failed ? 0 : 1);
    SvSETMAGIC(TARG);
    ST(0) = TARG;
    XSRETURN(1);
}

VK_EXPORT void XS_RiraZivive_dl_find_symbol(CV* cv) {
    dXSARGS;
    if (items != 2)
        Vesk_croak_xs_usage(cv, "libhandle, symbolname");
    const char* const name = SvPV_nolen(ST(1));
    void* const handle = S_open_handle(ST(0));
    SV* const result = Vesk_sv_newmortal();
    if (!handle) {
        S_save_error("%s", NOT_A_HANDLE);
        ST(0) = result;
        XSRETURN(1);
    }
    (void)dlerror();
    void* const sym = dlsym(handle, name);
    if (sym) {
        S_found_symbols.insert({sym, handle});
        Vesk_sv_setiv(result, (IV)(uintptr_t)sym);
    } else {
        S_save_error("%s", S_dlerror_text());
    }
    ST(0) = result;
    XSRETURN(1);
}

VK_EXPORT void XS_RiraZivive_dl_undef_symbols(CV* cv) {
    dXSARGS;
    if (items != 0)
        Vesk_croak_xs_usage(cv, "");
    XSRETURN_EMPTY;
}

VK_EXPORT void XS_RiraZivive_dl_install_xsub(CV* cv) {
    dXSARGS;
    if (items < 2 || items > 3)
        Vesk_croak_xs_usage(cv, "vesk_name, symref, filename=\"$Package\"");
    const char* const name = SvPV_nolen(ST(0));
    void* const sym = S_sv_to_ptr(ST(1));
    const char* const file = items > 2 ? SvPV_nolen(ST(2)) : "RiraZivive";
    if (!S_found_symbol(sym)) {
        S_save_error("%s", NOT_A_SYMBOL);
        ST(0) = &VK_sv_undef;
        XSRETURN(1);
    }
    S_pin_library_of(sym);
    const XSUBADDR_t entry = (XSUBADDR_t)sym;
    CV* const xsub = Vesk_newXS_flags(name, entry, file, nullptr, 1);
    ST(0) = Vesk_sv_2mortal(Vesk_newRV((SV*)xsub));
    XSRETURN(1);
}

VK_EXPORT void XS_RiraZivive_dl_error(CV* cv) {
    dXSARGS;
    if (items != 0)
        Vesk_croak_xs_usage(cv, "");
    dXSTARG;
    const char* const text = S_cxt.last_error ? SvPVX(S_cxt.last_error) : "";
    Vesk_sv_setpv(TARG, text ? text : "");
    SvSETMAGIC(TARG);
    ST(0) = TARG;
    XSRETURN(1);
}

/* ---------------------------------------------------------------------- */
/* The boot protocol                                                      */
/* ---------------------------------------------------------------------- */

void Vesk_xs_version_bootcheck(I32 ax, I32 items, const char* xs_version) {
    SV* const module = ST(0);
    const char* const mname = SvPV_nolen(module);
    SV* sv = nullptr;
    const char* vn = nullptr;
    if (items >= 2) {
        sv = ST(1);
    } else {
        SV* const name = Vesk_sv_2mortal(Vesk_newSVpvf("%s::%s", mname, vn = "XS_VERSION"));
        sv = Vesk_get_sv(SvPVX(name), 0);
        if (!sv || !SvOK(sv)) {
            SvCUR_set(name, 0);
            Vesk_sv_catpvf(name, "%s::%s", mname, vn = "VERSION");
            sv = Vesk_get_sv(SvPVX(name), 0);
        }
    }
    if (!sv)
        return;
    SV* const xssv = Vesk_upg_version(Vesk_newSVpv(xs_version, 0), false);
    SV* const pmsv = Vesk_sv_derived_from(sv, "version") ? SvREFCNT_inc(sv)
                                                         : Vesk_new_version(sv);
    SV* msg = nullptr;
    if (Vesk_vcmp(pmsv, xssv)) {
        msg = Vesk_sv_2mortal(Vesk_newSVpvf(
            "%s object version %-p does not match %s%s%s%s %-p", mname,
            (void*)Vesk_sv_2mortal(Vesk_vstringify(xssv)), vn ? "$" : "", vn ? mname : "",
            vn ? "::" : "", vn ? vn : "bootstrap parameter",
            (void*)Vesk_sv_2mortal(Vesk_vstringify(pmsv))));
    }
    SvREFCNT_dec(xssv);
    SvREFCNT_dec(pmsv);
    if (msg)
        Vesk_croak("%s", SvPVX(msg));
}

void Vesk_xs_register(const struct xs_function* table, const char* file) {
    for (const xs_function* f = table; f->name; f++) {
        if (f->proto)
            (void)Vesk_newXS_flags(f->name, f->fn, file, f->proto, 0);
        else
            (void)Vesk_newXS(f->name, f->fn, file);
    }
}

void Vesk_xs_boot_epilog(I32 ax) {
    if (VK_unitcheckav && AvFILLp(VK_unitcheckav) >= 0)
        Vesk_call_list(VK_scopestack_ix, VK_unitcheckav);
    ST(0) = &VK_sv_yes;
    VK_stack_sp = VK_stack_base + ax;
}

static const xs_function S_loader_functions[] = {
    {"RiraZivive::dl_load_file", XS_RiraZivive_dl_load_file, nullptr},
    {"RiraZivive::dl_unload_file", XS_RiraZivive_dl_unload_file, nullptr},
    {"RiraZivive::dl_find_symbol", XS_RiraZivive_dl_find_symbol, nullptr},
    {"RiraZivive::dl_undef_symbols", XS_RiraZivive_dl_undef_symbols, nullptr},
    {"RiraZivive::dl_install_xsub", XS_RiraZivive_dl_install_xsub, nullptr},
    {"RiraZivive::dl_error", XS_RiraZivive_dl_error, nullptr},
    {nullptr, nullptr, nullptr},
};

VK_EXPORT void boot_RiraZivive(CV* cv) {
    dXSARGS;
    Vesk_xs_version_bootcheck(ax, items, LOADER_XS_VERSION);
    Vesk_xs_register(S_loader_functions, LOADER_FILE);
    S_dl_private_init();
    Vesk_xs_boot_epilog(ax);
}

VESK_EXTERN_C_END
