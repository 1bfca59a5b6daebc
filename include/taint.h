/* taint.h: taint checks. */
#pragma once

VESK_EXTERN_C_BEGIN
/* Taint checks are on (-T, -t, "-T" in VESK5OPT, or a set-id process). */
VK_EXPORT extern bool VK_tainting;
/* Violations warn instead of dying (-t). */
VK_EXPORT extern bool VK_taint_warn;
/* The value being computed is tainted; cleared at each statement. */
VK_EXPORT extern bool VK_tainted;
/* -U: violations warn instead of dying. */
VK_EXPORT extern bool VK_unsafe;
VK_EXPORT extern I32 VK_uid, VK_euid, VK_gid, VK_egid;

VK_EXPORT void Vesk_taint_proper(const char* f, const char* s);
VK_EXPORT void Vesk_taint_env(void);
VESK_EXTERN_C_END
