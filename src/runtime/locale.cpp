/* locale.cpp: the locale taken from the environment at start-up, the
 * character-class, collation and numeric locales, and collation keys.
 *
 * Invariant: number formatting and parsing that must use "." bracket
 * themselves with Vesk_set_numeric_standard / Vesk_set_numeric_local; the
 * numeric locale otherwise stays as the program set it. A collation key
 * carries the collation generation it was made under, so changing the
 * collation locale invalidates every cached key. */
#include "vesk.h"

#include <clocale>
#include <cctype>
#include <langinfo.h>
#include <cstdlib>

/* ====================================================================== */
/* Locale state                                                           */
/* ====================================================================== */
VESK_EXTERN_C_BEGIN
VK_EXPORT char*  VK_numeric_name = nullptr;
VK_EXPORT bool   VK_numeric_standard = true;
VK_EXPORT bool   VK_numeric_local = true;
VK_EXPORT SV*    VK_numeric_radix_sv = nullptr;
VK_EXPORT char*  VK_collation_name = nullptr;
VK_EXPORT bool   VK_collation_standard = true;
VK_EXPORT U32    VK_collation_ix = 0;
VK_EXPORT Size_t VK_collxfrm_base = 0;
VK_EXPORT Size_t VK_collxfrm_mult = 2;
VK_EXPORT bool   VK_utf8locale = false;
VESK_EXTERN_C_END

/* Bytes of the probe buffer used to measure strxfrm's expansion. */
static constexpr size_t XFRM_PROBE_BYTES = 100;
/* The collation generation stamped in front of every key. */
static constexpr size_t XFRM_PREFIX_BYTES = sizeof(U32);
/* strxfrm results this long or longer are treated as failures. */
static constexpr size_t XFRM_MAX = 2147483647;

static bool S_is_std_locale(const char* name) {
    return strcmp(name, "C") == 0 || strcmp(name, "POSIX") == 0;
}

/* A name of the form NAME=VALUE (a broken setlocale answer) is turned
 * into VALUE; the final newline stays at the end of the name. */
static char* S_stdize_locale(char* locs) {
    char* s = strchr(locs, '=');
    if (!s)
        return locs;
    char* t = strchr(s, '.');
    bool okay = false;
    if (t) {
        char* u = strchr(t, '\n');
        if (u && u[1] == '\0') {
            size_t n = strlen(s + 1);
            memmove(locs, s + 1, n + 1);
            okay = true;
        }
    }
    if (!okay)
        Vesk_croak("Can't fix broken locale name \"%s\"", locs);
    return locs;
}

/* ====================================================================== */
/* Numeric locale                                                         */
/* ====================================================================== */
void Vesk_set_numeric_radix(void) {
    const struct lconv* lc = localeconv();
    if (lc && lc->decimal_point) {
        if (strcmp(lc->decimal_point, ".") == 0) {
            SvREFCNT_dec(VK_numeric_radix_sv);
            VK_numeric_radix_sv = nullptr;
        } else if (VK_numeric_radix_sv) {
            Vesk_sv_setpv(VK_numeric_radix_sv, lc->decimal_point);
        } else {
            VK_numeric_radix_sv = Vesk_newSVpv(lc->decimal_point, 0);
        }
    } else {
        SvREFCNT_dec(VK_numeric_radix_sv);
        VK_numeric_radix_sv = nullptr;
    }
}

void Vesk_new_numeric(const char* newnum) {
    if (!newnum) {
        Vesk_safesysfree(VK_numeric_name);
        VK_numeric_name = nullptr;
        VK_numeric_standard = true;
        VK_numeric_local = true;
        return;
    }
    if (VK_numeric_name && strcmp(newnum, VK_numeric_name) == 0)
        return;
    Vesk_safesysfree(VK_numeric_name);
    VK_numeric_name = S_stdize_locale(Vesk_savepv(newnum));
    VK_numeric_standard = S_is_std_locale(newnum);
    VK_numeric_local = true;
    Vesk_set_numeric_radix();
}

void Vesk_set_numeric_standard(void) {
    if (!VK_numeric_standard) {
        setlocale(LC_NUMERIC, "C");
        VK_numeric_standard = true;
        VK_numeric_local = false;
        Vesk_set_numeric_radix();
    }
}

void Vesk_set_numeric_local(void) {
    if (!VK_numeric_local) {
        setlocale(LC_NUMERIC, VK_numeric_name);
        VK_numeric_standard = false;
        VK_numeric_local = true;
        Vesk_set_numeric_radix();
    }
}

/* ====================================================================== */
/* Character classes and collation                                        */
/* ====================================================================== */
void Vesk_new_ctype(const char* newctype) {
    (void)newctype;
    for (int i = 0; i < 256; i++) {
        if (isupper(i))
            VK_fold_locale[i] = (U8)tolower(i);
        else if (islower(i))
            VK_fold_locale[i] = (U8)toupper(i);
        else
            VK_fold_locale[i] = (U8)i;
    }
}

void Vesk_new_collate(const char* newcoll) {
    if (!newcoll) {
        if (VK_collation_name) {
            ++VK_collation_ix;
            Vesk_safesysfree(VK_collation_name);
            VK_collation_name = nullptr;
        }
        VK_collation_standard = true;
        VK_collxfrm_base = 0;
        VK_collxfrm_mult = 2;
        return;
    }
    if (VK_collation_name && strcmp(VK_collation_name, newcoll) == 0)
        return;
    ++VK_collation_ix;
    Vesk_safesysfree(VK_collation_name);
    VK_collation_name = S_stdize_locale(Vesk_savepv(newcoll));
    VK_collation_standard = S_is_std_locale(newcoll);
    char xbuf[XFRM_PROBE_BYTES];
    const size_t fa = strxfrm(xbuf, "a", XFRM_PROBE_BYTES);
    const size_t fb = strxfrm(xbuf, "ab", XFRM_PROBE_BYTES);
    const SSize_t mult = (SSize_t)fb - (SSize_t)fa;
    if (mult < 1)
        Vesk_croak("strxfrm() gets absurd");
    VK_collxfrm_base = (SSize_t)fa > mult ? fa - (size_t)mult : 0;
    VK_collxfrm_mult = (size_t)mult;
}

char* Vesk_mem_collxfrm(const char* s, STRLEN len, STRLEN* xlen) {
    size_t xAlloc = XFRM_PREFIX_BYTES + VK_collxfrm_base + VK_collxfrm_mult * len + 1;
    char* xbuf = (char*)Vesk_safesysmalloc(xAlloc);
    memcpy(xbuf, &VK_collation_ix, XFRM_PREFIX_BYTES);
    size_t xout = XFRM_PREFIX_BYTES;
    const char* const e = s + len;
    for (; s < e; s += strlen(s) + 1) {
        for (;;) {
            const size_t xused = strxfrm(xbuf + xout, s, xAlloc - xout);
            if (xused >= XFRM_MAX) {
                Vesk_safesysfree(xbuf);
                *xlen = 0;
                return nullptr;
            }
            if (xused < xAlloc - xout) {
                xout += xused;
                break;
            }
            xAlloc = 2 * xAlloc + 1;
            xbuf = (char*)Vesk_safesysrealloc(xbuf, xAlloc);
        }
    }
    xbuf[xout] = '\0';
    *xlen = xout - XFRM_PREFIX_BYTES;
    return xbuf;
}

/* ====================================================================== */
/* Start-up                                                               */
/* ====================================================================== */
static bool S_names_utf8(const char* s) {
    return s && (strncasecmp(s, "UTF-8", 5) == 0 || strncasecmp(s, "UTF8", 4) == 0);
}

static void S_write_stderr(const char* s) {
    VeskIO* err = Vesk_VeskIO_stderr();
    if (err)
        Vesk_VeskIO_write(err, s, strlen(s));
    else {
        ssize_t n = write(2, s, strlen(s));
        (void)n;
    }
}

static void S_write_stderrf(const char* pat, ...) VK_PRINTF(1, 2);
static void S_write_stderrf(const char* pat, ...) {
    char buf[1024];
    va_list ap;
    va_start(ap, pat);
    vsnprintf(buf, sizeof buf, pat, ap);
    va_end(ap);
    S_write_stderr(buf);
}

extern char** environ;

int Vesk_init_i18nl10n(int printwarn) {
    int ok = 1;
    const char* const lc_all = getenv("LC_ALL");
    const char* const lang = getenv("LANG");
    char* curctype = nullptr;
    char* curcoll = nullptr;
    char* curnum = nullptr;
    bool setlocale_failure = false;

    if (!setlocale(LC_ALL, "")) {
        setlocale_failure = true;
    } else {
        const char* c = setlocale(LC_CTYPE, "");
        const char* l = c ? setlocale(LC_COLLATE, "") : nullptr;
        const char* n = l ? setlocale(LC_NUMERIC, "") : nullptr;
        if (!c || !l || !n)
            setlocale_failure = true;
        else {
            curctype = Vesk_savepv(c);
            curcoll = Vesk_savepv(l);
            curnum = Vesk_savepv(n);
        }
    }

    if (setlocale_failure) {
        bool locwarn = printwarn > 1;
        if (printwarn == 1) {
            const char* p = getenv("VESK_BADLANG");
            locwarn = !p || atoi(p) != 0;
        }
        if (locwarn) {
            S_write_stderr("vesk: warning: Setting locale failed.\n");
            S_write_stderr("vesk: warning: Please check that your locale settings:\n");
            if (lc_all)
                S_write_stderrf("\tLC_ALL = %c%s%c,\n", '"', lc_all, '"');
            else
                S_write_stderrf("\tLC_ALL = %c%s%c,\n", '(', "unset", ')');
            for (char** e = environ; e && *e; e++) {
                if (strncmp(*e, "LC_", 3) == 0 && strncmp(*e, "LC_ALL=", 7) != 0) {
                    const char* eq = strchr(*e, '=');
                    if (eq)
                        S_write_stderrf("\t%.*s = \"%s\",\n", (int)(eq - *e), *e, eq + 1);
                }
            }
            if (lang)
                S_write_stderrf("\tLANG = %c%s%c\n", '"', lang, '"');
            else
                S_write_stderrf("\tLANG = %c%s%c\n", '(', "unset", ')');
            S_write_stderr("    are supported and installed on your system.\n");
        }
        if (setlocale(LC_ALL, "C")) {
            if (locwarn)
                S_write_stderr("vesk: warning: Falling back to the standard locale (\"C\").\n");
            ok = 0;
        } else {
            if (locwarn)
                S_write_stderr("vesk: warning: Failed to fall back to the standard locale (\"C\").\n");
            ok = -1;
        }
        const char* c = setlocale(LC_CTYPE, nullptr);
        const char* l = setlocale(LC_COLLATE, nullptr);
        const char* n = setlocale(LC_NUMERIC, nullptr);
        curctype = c ? Vesk_savepv(c) : nullptr;
        curcoll = l ? Vesk_savepv(l) : nullptr;
        curnum = n ? Vesk_savepv(n) : nullptr;
    } else {
        Vesk_new_ctype(curctype);
        Vesk_new_collate(curcoll);
        Vesk_new_numeric(curnum);
    }

    const char* codeset = nl_langinfo(CODESET);
    if (codeset && *codeset) {
        VK_utf8locale = S_names_utf8(codeset);
    } else {
        bool utf8 = false;
        if (lang)
            utf8 = S_names_utf8(lang);
        if (curctype)
            utf8 = S_names_utf8(curctype);
        if (lc_all)
            utf8 = S_names_utf8(lc_all);
        VK_utf8locale = utf8;
    }

    const char* uopt = getenv("VESK_UNICODE");
    if (uopt) {
        VK_unicode = Vesk_parse_unicode_opts(&uopt);
        if (VK_unicode & VESK_UNICODE_UTF8CACHEASSERT)
            VK_utf8cache = -1;
    } else {
        VK_unicode = 0;
    }

    Vesk_safesysfree(curctype);
    Vesk_safesysfree(curcoll);
    Vesk_safesysfree(curnum);
    return ok;
}
