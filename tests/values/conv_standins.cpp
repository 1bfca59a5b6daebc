/* conv_standins.cpp: stand-ins for entry points the linked core refers to
 * but that no unit defines yet. They are weak: the real definition
 * replaces them as soon as the core provides it. */
#include "conv_support.h"

#define WEAK extern "C" __attribute__((weak))

WEAK SV* Vesk_mess(const char* pat, ...) {
    return Vesk_sv_2mortal(Vesk_newSVpvn(pat, std::strlen(pat)));
}
WEAK void Vesk_sv_setpvf(SV* sv, const char* pat, ...) {
    Vesk_sv_setpvn(sv, pat, std::strlen(pat));
}
