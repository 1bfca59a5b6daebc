/* taint.h: taint checks. */
#pragma once

VESK_EXTERN_C_BEGIN
/* Taint checks are on (-T, -t, or a set-id program). */
VK_EXPORT extern bool VK_tainting;
/* The value just computed is tainted; cleared at each statement. */
VK_EXPORT extern bool VK_tainted;
VESK_EXTERN_C_END
