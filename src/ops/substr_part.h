/* substr_part.h: the part of a plain byte string that substr takes.
 *
 * The commonest substr reads a byte string without magic at a position
 * and for a length that are plain integers, and the part they name lies
 * inside the string. Ops that read that part where it lies (substr's own
 * plain way, and a hash lookup by it) find it here exactly where the
 * general way finds it. */
#pragma once

#include "vesk.h"

/* substr's argument count, in its private byte. */
static constexpr U8 SUBSTR_ARGS_MASK = 7;

/* substr's window: whether it lies inside the string, and its start and
 * end in characters. */
bool Vesk_substr_window(IV pos, bool pos_is_big, bool have_len, IV len, bool len_is_big, IV base,
                        IV n, IV* startp, IV* endp);

/* A plain integer argument: its value is read without a call. */
static inline bool Vesk_plain_iv(SV* sv) {
    return (SvFLAGS(sv) & (SVf_IOK | SVs_GMG | SVf_IVisUV)) == SVf_IOK;
}

/* Whether substr's string `sv` is a plain byte string and its position
 * `possv` and length `lensv` (null: to the end) plain integers. */
[[gnu::always_inline]] static inline bool Vesk_substr_plain_args(SV* sv, SV* possv, SV* lensv) {
    return (SvFLAGS(sv) & (SVf_POK | SVs_GMG | SVf_UTF8)) == SVf_POK && Vesk_plain_iv(possv) &&
           (!lensv || Vesk_plain_iv(lensv));
}

/* The part of `sv` from `possv` for `lensv` where Vesk_substr_plain_args
 * holds and they put it inside the string; false, with nothing done,
 * where they do not. Without `Reckon`, only a window that needs no
 * reckoning (no array base, a position from the start within the
 * string, a length not negative) is taken, so that nothing is called;
 * any other is false too. */
template <bool Reckon = true>
[[gnu::always_inline]] static inline bool Vesk_substr_plain_window(SV* sv, SV* possv, SV* lensv,
                                                                  const char** part,
                                                                  STRLEN* partlen) {
    if (!Reckon && (VK_curcop->hints & HINT_ARYBASE))
        return false;
    const IV n = (IV)SvCUR(sv);
    const IV pos = SvIVX(possv);
    const IV len = lensv ? SvIVX(lensv) : 0;
    const IV base = (VK_curcop->hints & HINT_ARYBASE) ? Vesk_cop_arybase_get(VK_curcop) : 0;
    IV start, end;
    if (base == 0 && pos >= 0 && pos <= n && len >= 0) {
        start = pos;
        end = !lensv || len > n - pos ? n : pos + len;
    } else if (!Reckon || !Vesk_substr_window(pos, false, lensv != nullptr, len, false, base, n,
                                              &start, &end)) {
        return false;
    }
    *part = SvPVX_const(sv) + start;
    *partlen = (STRLEN)(end - start);
    return true;
}

/* The part of `sv` from `possv` for `lensv` (null: to the end) where the
 * string is a plain byte string and the arguments plain integers that put
 * it inside; false, with nothing done, in every other case. */
[[gnu::always_inline]] static inline bool Vesk_substr_plain_part(SV* sv, SV* possv, SV* lensv,
                                                                const char** part,
                                                                STRLEN* partlen) {
    return Vesk_substr_plain_args(sv, possv, lensv) &&
           Vesk_substr_plain_window(sv, possv, lensv, part, partlen);
}
