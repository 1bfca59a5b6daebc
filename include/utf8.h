/* utf8.h */
#pragma once

/* ====================================================================== */
/* Declarations the value conversions call                                */
/* ====================================================================== */
VESK_EXTERN_C_BEGIN
VK_EXPORT extern const U8 VK_utf8skip[256];
VK_EXPORT STRLEN Vesk_utf8_length(const U8* s, const U8* e);
VK_EXPORT U8*    Vesk_utf8_to_bytes(U8* s, STRLEN* len);
VK_EXPORT U8*    Vesk_bytes_from_utf8(const U8* s, STRLEN* len, bool* is_utf8);
VK_EXPORT U8*    Vesk_bytes_to_utf8(const U8* s, STRLEN* len);
VK_EXPORT bool   Vesk_is_utf8_string(const U8* s, STRLEN len);
VK_EXPORT char*  Vesk_sv_uni_display(SV* dsv, SV* ssv, STRLEN pvlim, UV flags);
VESK_EXTERN_C_END
