/* locale.cpp: the locale taken from the environment at start-up, the
 * character-class, collation and numeric locales, and collation keys.
 *
 * Invariant: number formatting and parsing that must use "." bracket
 * themselves with Vesk_set_numeric_standard / Vesk_set_numeric_local; the
 * numeric locale otherwise stays as the program set it. A collation key
 * carries the collation generation it was made under, so changing the
 * collation locale invalidates every cached key.
 *
 * The categories the core itself never reads (times, money, paper, names,
 * addresses, telephones, measures, identification) may be left unloaded
 * at start-up, in the vesk program, and are loaded with the locale the
 * environment named at start-up before anything could read them: before
 * any compiled extension is loaded (all code outside the core comes that
 * way) and before the core's own strftime. The numeric category is set
 * to "C" right after start-up and loaded when the program's one is
 * switched in. */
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
VK_EXPORT bool   VK_locale_lazy = false;
VK_EXPORT bool   VK_locale_deferred = false;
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

/* ---- Categories loaded on first use -----------------------------------
 * Each category of a locale kept as a directory is a file of its own, and
 * loading one costs the C library two file look-ups, a mapping and a page
 * fault: for the categories nothing reads before an extension is loaded,
 * that was a fifth of the start-up of a small program. */

/* The categories start-up may leave unloaded, with the variable that names
 * each one's locale. */
struct deferrable_category {
    int category;
    const char* variable;
};
static constexpr deferrable_category S_deferrable[] = {
    {LC_TIME, "LC_TIME"},           {LC_MONETARY, "LC_MONETARY"},
    {LC_PAPER, "LC_PAPER"},         {LC_NAME, "LC_NAME"},
    {LC_ADDRESS, "LC_ADDRESS"},     {LC_TELEPHONE, "LC_TELEPHONE"},
    {LC_MEASUREMENT, "LC_MEASUREMENT"}, {LC_IDENTIFICATION, "LC_IDENTIFICATION"},
};

/* The locale the deferred categories take, and the locale search path
 * (LOCPATH) start-up saw, which the C library reads again at every load:
 * a program that changes its environment later still gets the locale its
 * environment named at start-up. */
static char* S_deferred_name = nullptr;
static char* S_deferred_locpath = nullptr;

static void S_forget_deferred(void) {
    VK_locale_deferred = false;
    Vesk_safesysfree(S_deferred_name);
    Vesk_safesysfree(S_deferred_locpath);
    S_deferred_name = nullptr;
    S_deferred_locpath = nullptr;
}

/* A variable's value, null when it is unset or empty (the C library takes
 * an empty one as unset). */
static const char* S_env_value(const char* variable) {
    const char* const value = getenv(variable);
    return value && *value ? value : nullptr;
}

/* The character-class locale's name when every deferrable category and the
 * numeric one take that same locale from the environment, so that one
 * successful load of it vouches for the others; null when start-up must
 * load every category. A category's locale is read as the C library reads
 * it for setlocale(category, ""): LC_ALL, else the category's own
 * variable, else LANG, else "C". The "C" locale loads nothing in any case,
 * and a name holding a "/" is read differently by set-id programs. */
static const char* S_deferrable_env_locale(void) {
    const char* const all = S_env_value("LC_ALL");
    const char* const lang = S_env_value("LANG");
    const char* const fallback = lang ? lang : "C";
    const char* ctype = all ? all : S_env_value("LC_CTYPE");
    if (!ctype)
        ctype = fallback;
    if (strcmp(ctype, "C") == 0 || strcmp(ctype, "POSIX") == 0 || strchr(ctype, '/'))
        return nullptr;
    if (all)
        return ctype;
    const char* const numeric = S_env_value("LC_NUMERIC");
    if (strcmp(numeric ? numeric : fallback, ctype) != 0)
        return nullptr;
    for (const deferrable_category& d : S_deferrable) {
        const char* const own = S_env_value(d.variable);
        if (strcmp(own ? own : fallback, ctype) != 0)
            return nullptr;
    }
    return ctype;
}

/* Sets every category from the environment; false when one cannot be. */
static bool S_setlocale_all(char** curctype, char** curcoll, char** curnum) {
    if (!setlocale(LC_ALL, ""))
        return false;
    const char* const c = setlocale(LC_CTYPE, "");
    const char* const l = c ? setlocale(LC_COLLATE, "") : nullptr;
    const char* const n = l ? setlocale(LC_NUMERIC, "") : nullptr;
    if (!n)
        return false;
    *curctype = Vesk_savepv(c);
    *curcoll = Vesk_savepv(l);
    *curnum = Vesk_savepv(n);
    return true;
}

/* Sets from the environment the categories the core reads before any
 * extension can run (character classes, collation, messages) and leaves
 * the others to Vesk_load_deferred_locale; false when one cannot be set. */
static bool S_setlocale_core(const char* name, char** curctype, char** curcoll, char** curnum) {
    const char* const c = setlocale(LC_CTYPE, "");
    const char* const l = c ? setlocale(LC_COLLATE, "") : nullptr;
    const char* const m = l ? setlocale(LC_MESSAGES, "") : nullptr;
    if (!m)
        return false;
    if (strcmp(c, name) != 0)   /* the library reads the environment otherwise */
        return S_setlocale_all(curctype, curcoll, curnum);
    *curctype = Vesk_savepv(c);
    *curcoll = Vesk_savepv(l);
    *curnum = Vesk_savepv(name);
    S_deferred_name = Vesk_savepv(name);
    if (const char* const locpath = getenv("LOCPATH"))
        S_deferred_locpath = Vesk_savepv(locpath);
    VK_locale_deferred = true;
    return true;
}

/* The environment as start-up saw it as far as the C library's locale
 * loading reads it: the current one with LOCPATH as it was then (the
 * entry for it in `entry`, made for the purpose). Null when the current
 * one is that already. */
static char** S_startup_locale_environ(char** entry) {
    const char* const now = getenv("LOCPATH");
    const char* const then = S_deferred_locpath;
    *entry = nullptr;
    if ((!now || !*now) && (!then || !*then))
        return nullptr;
    if (now && then && strcmp(now, then) == 0)
        return nullptr;
    size_t count = 0;
    while (environ && environ[count])
        count++;
    char** const env = (char**)Vesk_safesysmalloc((count + 2) * sizeof(char*));
    size_t kept = 0;
    for (size_t i = 0; i < count; i++)
        if (strncmp(environ[i], "LOCPATH=", 8) != 0)
            env[kept++] = environ[i];
    if (then) {
        const size_t len = strlen(then);
        *entry = (char*)Vesk_safesysmalloc(len + sizeof "LOCPATH=");
        memcpy(*entry, "LOCPATH=", 8);
        memcpy(*entry + 8, then, len + 1);
        env[kept++] = *entry;
    }
    env[kept] = nullptr;
    return env;
}

void Vesk_load_deferred_locale(void) {
    /* Code outside the core may run from now on: a later start-up (another
     * interpreter) loads every category at once. */
    VK_locale_lazy = false;
    if (!VK_locale_deferred)
        return;
    char** const own = environ;
    char* entry;
    char** const startup = S_startup_locale_environ(&entry);
    if (startup)
        environ = startup;
    for (const deferrable_category& d : S_deferrable)
        (void)setlocale(d.category, S_deferred_name);
    environ = own;
    Vesk_safesysfree(entry);
    Vesk_safesysfree(startup);
    S_forget_deferred();
}

int Vesk_init_i18nl10n(int printwarn) {
    int ok = 1;
    const char* const lc_all = getenv("LC_ALL");
    const char* const lang = getenv("LANG");
    char* curctype = nullptr;
    char* curcoll = nullptr;
    char* curnum = nullptr;

    S_forget_deferred();
    const char* const deferrable = VK_locale_lazy ? S_deferrable_env_locale() : nullptr;
    const bool setlocale_failure =
        deferrable ? !S_setlocale_core(deferrable, &curctype, &curcoll, &curnum)
                   : !S_setlocale_all(&curctype, &curcoll, &curnum);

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
        /* Not loaded yet: "C" is in force until it is switched in. */
        if (VK_locale_deferred)
            VK_numeric_local = false;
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
