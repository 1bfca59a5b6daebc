/* taint.cpp: taint checks.
 *
 * Under taint checks, data that came from outside the program may not
 * control anything dangerous until it has been checked. VK_tainted marks
 * the value being computed; it is cleared at every statement, so it never
 * outlives the expression that set it. Every violation is reported by
 * Vesk_taint_proper, which dies, or under -t and -U only warns. */
#include "vesk.h"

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

/* The environment a child would see is checked with the %ENV magic, which
 * the containers bring; until %ENV exists there is nothing to vet. */
void Vesk_taint_env(void) {
}
