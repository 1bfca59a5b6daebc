/* taint.cpp: taint checks.
 *
 * Under taint checks, data that came from outside the program may not
 * control anything dangerous until it has been checked. VK_tainted marks
 * the value being computed; it is cleared at every statement, so it never
 * outlives the expression that set it. Every violation is reported by
 * Vesk_taint_proper, which dies, or under -t and -U only warns. */
#include "vesk.h"

#include <cctype>
#include <cstring>

bool VK_tainting = false;
bool VK_taint_warn = false;
bool VK_tainted = false;
bool VK_unsafe = false;
I32 VK_uid = 0, VK_euid = 0, VK_gid = 0, VK_egid = 0;

/* Warning category of taint violations (on by default). */
static constexpr U32 WARN_TAINT = 39;

static const char VK_no_security[] = "Insecure dependency in %s%s";

void Vesk_taint_proper(const char* f, const char* s) {
    if (!VK_tainted)
        return;
    if (!f)
        f = VK_no_security;
    const char* ug;
    if (VK_euid != VK_uid)
        ug = " while running setuid";
    else if (VK_egid != VK_gid)
        ug = " while running setgid";
    else if (VK_taint_warn)
        ug = " while running with -t switch";
    else
        ug = " while running with -T switch";
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
    if (VK_unsafe || VK_taint_warn)
        Vesk_ck_warner_d(WARN_TAINT, f, s, ug);
    else
        Vesk_croak(f, s, ug);
#pragma GCC diagnostic pop
}

/* Variables a shell or the child reads before the command itself: they
 * must not come from outside. */
static const char* const UNSAFE_ENV_NAMES[] = {"IFS", "CDPATH", "ENV", "BASH_ENV"};

static SV* S_env_entry(HV* env, const char* name) {
    SV** const svp = hv_fetch(env, name, (I32)strlen(name), 0);
    return svp ? *svp : nullptr;
}

/* A terminal type from outside is harmless when it is a plain name. */
static bool S_term_is_plain(SV* term) {
    const bool was_tainted = VK_tainted;
    STRLEN len;
    const char* const s = SvPV_const(term, len);
    VK_tainted = was_tainted;
    for (STRLEN i = 0; i < len; i++) {
        /* ASCII word characters only: the C locale's classes */
        const unsigned char c = (unsigned char)s[i];
        if (!(isalnum(c) || strchr("-_.+", c)))
            return false;
    }
    return true;
}

/* Before a command runs, the environment it inherits is vetted: %ENV must
 * still be the process environment, PATH must neither come from outside
 * nor name a relative or world-writable directory, and TERM and the shell
 * start-up variables must not come from outside. */
void Vesk_taint_env(void) {
    if (!VK_envgv)
        return;
    HV* env = GvHV(VK_envgv);
    if (!env || !SvRMAGICAL(env) || !Vesk_mg_find((SV*)env, VESK_MAGIC_env)) {
        const bool was_tainted = VK_tainted;
        const GV* const egv = GvGP(VK_envgv) && GvEGV(VK_envgv) ? GvEGV(VK_envgv) : VK_envgv;
        VK_tainted = true;
        if (GvNAMELEN(egv) == 3 && memcmp(GvNAME(egv), "ENV", 3) == 0)
            Vesk_taint_proper("%%ENV is aliased to %s%s", "another variable");
        else
            Vesk_taint_proper("%%ENV is aliased to %%%s%s", GvNAME(egv));
        /* reached only when a violation only warns */
        VK_tainted = was_tainted;
        env = GvHVn(VK_envgv);
    }
    if (SV* const path = S_env_entry(env, "PATH")) {
        if (SvMAGICAL(path) && Vesk_sv_tainted(path)) {
            VK_tainted = true;
            Vesk_taint_proper("Insecure %s%s", "$ENV{PATH}");
        }
        const MAGIC* const mg = SvMAGICAL(path) ? Vesk_mg_find(path, VESK_MAGIC_envelem) : nullptr;
        if (mg && (mg->mg_flags & MGf_TAINTEDDIR)) {
            VK_tainted = true;
            Vesk_taint_proper("Insecure directory in %s%s", "$ENV{PATH}");
        }
    }
    if (SV* const term = S_env_entry(env, "TERM")) {
        if (Vesk_sv_tainted(term) && !S_term_is_plain(term)) {
            VK_tainted = true;
            Vesk_taint_proper("Insecure $ENV{%s}%s", "TERM");
        }
    }
    for (const char* name : UNSAFE_ENV_NAMES) {
        SV* const v = S_env_entry(env, name);
        if (v && v != &VK_sv_undef && Vesk_sv_tainted(v)) {
            VK_tainted = true;
            Vesk_taint_proper("Insecure $ENV{%s}%s", name);
        }
    }
}
