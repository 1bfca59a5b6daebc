/* Weak stand-ins for the value core, so that the container tests link and
 * run before the value core's own definitions land. Each is the plainest
 * form that behaves like the real one for what the containers use; the
 * real definitions replace them at link time as soon as they exist. */
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "support.h"

#define STANDIN extern "C" __attribute__((weak))

namespace {
/* Every body is this big: enough for the largest one the tests make. */
constexpr size_t BODY_BYTES = 96;
std::vector<void*>& arenas() {
    static std::vector<void*> v;
    return v;
}
} // namespace

std::vector<SV*> containers_test::g_tmps;

extern "C" {
__attribute__((weak)) SV VK_sv_undef = {nullptr, SV_IMMORTAL_REFCNT, SVf_READONLY, {nullptr}};
__attribute__((weak)) SV VK_sv_yes = {nullptr, SV_IMMORTAL_REFCNT, SVf_READONLY, {nullptr}};
__attribute__((weak)) SV VK_sv_no = {nullptr, SV_IMMORTAL_REFCNT, SVf_READONLY, {nullptr}};
__attribute__((weak)) SV VK_sv_placeholder = {nullptr, SV_IMMORTAL_REFCNT, SVf_READONLY, {nullptr}};
__attribute__((weak)) void* VK_body_roots[SVt_LAST] = {};
__attribute__((weak)) bool VK_in_clean_all = false;
__attribute__((weak)) volatile int VK_sig_pending = 0;
}

STANDIN void Vesk_despatch_signals(void) {}

STANDIN void* Vesk_get_arena(U64 size, U32 index) {
    void* block = malloc(size);
    arenas().push_back(block);
    return block;
}

STANDIN void Vesk_offer_nice_chunk(void* chunk, U32 size) { free(chunk); }

static SV* S_head() {
    SV* sv = (SV*)calloc(1, sizeof(SV));
    sv->sv_refcnt = 1;
    return sv;
}

STANDIN void Vesk_sv_upgrade(SV* sv, svtype type) {
    if (SvTYPE(sv) >= type)
        return;
    if (!SvANY(sv))
        sv->sv_any = calloc(1, BODY_BYTES);
    SvFLAGS(sv) = (SvFLAGS(sv) & ~SVTYPEMASK) | type;
    if (type == SVt_PVHV) {
        HvMAX((HV*)sv) = HV_START_MAX;
        SvFLAGS(sv) |= SVf_SHAREKEYS;
        sv->sv_u.svu_hash = nullptr;
    } else if (type == SVt_PVAV) {
        AvFILLp((AV*)sv) = -1;
        AvMAX((AV*)sv) = -1;
        SvFLAGS(sv) |= SVf_REAL;
        sv->sv_u.svu_array = nullptr;
    }
}

STANDIN SV* Vesk_newSV_type(svtype type) {
    SV* sv = S_head();
    Vesk_sv_upgrade(sv, type);
    return sv;
}

STANDIN SV* Vesk_newSV(STRLEN len) {
    SV* sv = S_head();
    if (len) {
        Vesk_sv_upgrade(sv, SVt_PV);
        sv->sv_u.svu_pv = (char*)calloc(1, len + 1);
        SvLEN(sv) = len + 1;
    }
    return sv;
}

STANDIN SV* Vesk_sv_2mortal(SV* sv) {
    if (!sv || sv == &VK_sv_undef || sv == &VK_sv_yes || sv == &VK_sv_no ||
        sv == &VK_sv_placeholder)
        return sv;
    containers_test::g_tmps.push_back(sv);
    SvTEMP_on(sv);
    return sv;
}

STANDIN SV* Vesk_sv_newmortal(void) { return Vesk_sv_2mortal(S_head()); }

STANDIN void Vesk_sv_setpvn(SV* sv, const char* p, STRLEN len) {
    Vesk_sv_upgrade(sv, SVt_PV);
    if (SvLEN(sv))
        free(sv->sv_u.svu_pv);
    sv->sv_u.svu_pv = (char*)malloc(len + 1);
    memcpy(sv->sv_u.svu_pv, p, len);
    sv->sv_u.svu_pv[len] = 0;
    SvCUR(sv) = len;
    SvLEN(sv) = len + 1;
    SvFLAGS(sv) = (SvFLAGS(sv) & ~(SVf_OK | SVf_UTF8 | SVf_IVisUV)) | SVf_POK | SVp_POK;
}

STANDIN void Vesk_sv_usepvn_flags(SV* sv, char* p, STRLEN len, U32 flags) {
    Vesk_sv_setpvn(sv, p, len);
    free(p);
}

STANDIN void Vesk_sv_setiv(SV* sv, IV i) {
    Vesk_sv_upgrade(sv, SVt_PVMG);
    SvIVX(sv) = i;
    SvFLAGS(sv) = (SvFLAGS(sv) & ~(SVf_OK | SVf_IVisUV)) | SVf_IOK | SVp_IOK;
}

STANDIN SV* Vesk_newSViv(IV i) {
    SV* sv = S_head();
    Vesk_sv_setiv(sv, i);
    return sv;
}

STANDIN SV* Vesk_newSVuv(UV u) {
    SV* sv = Vesk_newSViv((IV)u);
    SvIsUV_on(sv);
    return sv;
}

STANDIN SV* Vesk_newSVpvn(const char* p, STRLEN len) {
    SV* sv = S_head();
    if (p)
        Vesk_sv_setpvn(sv, p, len);
    return sv;
}

STANDIN SV* Vesk_newSVpv(const char* p, STRLEN len) {
    return Vesk_newSVpvn(p, len || !p ? len : strlen(p));
}

STANDIN SV* Vesk_newSVpvn_flags(const char* p, STRLEN len, U32 flags) {
    SV* sv = Vesk_newSVpvn(p, len);
    SvFLAGS(sv) |= flags & SVf_UTF8;
    if (flags & SVs_TEMP)
        Vesk_sv_2mortal(sv);
    return sv;
}

STANDIN char* Vesk_sv_2pv_flags(SV* sv, STRLEN* lp, I32 flags) {
    static thread_local char buf[64];
    if (SvPOK(sv) || SvPOKp(sv)) {
        if (lp)
            *lp = SvCUR(sv);
        return sv->sv_u.svu_pv;
    }
    if (SvIOK(sv) || SvIOKp(sv)) {
        int n = snprintf(buf, sizeof buf, SvIsUV(sv) ? "%llu" : "%lld", (long long)SvIVX(sv));
        if (lp)
            *lp = (STRLEN)n;
        return buf;
    }
    buf[0] = 0;
    if (lp)
        *lp = 0;
    return buf;
}

STANDIN void Vesk_sv_setsv_flags(SV* dsv, SV* ssv, I32 flags) {
    if (!ssv || !SvOK(ssv))
        return;
    if (SvPOK(ssv)) {
        Vesk_sv_setpvn(dsv, ssv->sv_u.svu_pv, SvCUR(ssv));
        SvFLAGS(dsv) |= SvUTF8(ssv);
    } else if (SvIOK(ssv)) {
        Vesk_sv_setiv(dsv, SvIVX(ssv));
        SvFLAGS(dsv) |= SvIsUV(ssv);
    }
}

STANDIN SV* Vesk_newSVsv(SV* old) {
    if (!old)
        return nullptr;
    SV* sv = S_head();
    Vesk_sv_setsv_flags(sv, old, SV_OPT_GMAGIC | SV_OPT_NOSTEAL);
    return sv;
}

STANDIN SV* Vesk_newRV(SV* referent) {
    SV* sv = S_head();
    SvFLAGS(sv) = SVt_IV | SVf_ROK;
    sv->sv_u.svu_rv = SvREFCNT_inc(referent);
    return sv;
}

STANDIN SV* Vesk_newSVhek(const HEK* hek) {
    if (!hek)
        return S_head();
    if (HEK_LEN(hek) == HEf_SVKEY)
        return Vesk_newSVsv(*(SV**)HEK_KEY(hek));
    if (HEK_FLAGS(hek) & HEKf_WASUTF8) {
        std::string u;
        for (I32 i = 0; i < HEK_LEN(hek); i++) {
            const U8 c = (U8)HEK_KEY(hek)[i];
            if (c < 0x80) {
                u += (char)c;
            } else {
                u += (char)(0xC0 | (c >> 6));
                u += (char)(0x80 | (c & 0x3F));
            }
        }
        SV* sv = Vesk_newSVpvn(u.data(), u.size());
        SvUTF8_on(sv);
        return sv;
    }
    SV* sv = Vesk_newSVpvn(HEK_KEY(hek), HEK_LEN(hek));
    if (HEK_FLAGS(hek) & HEKf_UTF8)
        SvUTF8_on(sv);
    return sv;
}

STANDIN I32 Vesk_sv_true(SV* sv) {
    if (!sv || !SvOK(sv))
        return 0;
    if (SvROK(sv))
        return 1;
    STRLEN len;
    const char* p = Vesk_sv_2pv_flags(sv, &len, 0);
    return len > 1 || (len == 1 && *p != '0');
}

STANDIN int Vesk_sv_backoff(SV* sv) { return 0; }
STANDIN bool Vesk_sv_tainted(SV* sv) { return false; }
STANDIN void Vesk_sv_force_normal_flags(SV* sv, U32 flags) {}
STANDIN void Vesk_sv_catpvn_flags(SV* dsv, const char* p, STRLEN len, I32 flags) {
    std::string s(SvPOK(dsv) ? std::string(dsv->sv_u.svu_pv, SvCUR(dsv)) : std::string());
    s.append(p, len);
    Vesk_sv_setpvn(dsv, s.data(), s.size());
}

STANDIN SV* Vesk_vnewSVpvf(const char* pat, va_list* args) {
    char buf[512];
    int n = vsnprintf(buf, sizeof buf, pat, *args);
    return Vesk_newSVpvn(buf, (STRLEN)n);
}

STANDIN SV* Vesk_newSVpvf(const char* pat, ...) {
    va_list args;
    va_start(args, pat);
    SV* sv = Vesk_vnewSVpvf(pat, &args);
    va_end(args);
    return sv;
}

STANDIN void Vesk_sv_setpvf(SV* sv, const char* pat, ...) {
    char buf[512];
    va_list args;
    va_start(args, pat);
    int n = vsnprintf(buf, sizeof buf, pat, args);
    va_end(args);
    Vesk_sv_setpvn(sv, buf, (STRLEN)n);
}

STANDIN void Vesk_sv_free(SV* sv) {
    if (!sv)
        return;
    if (sv == &VK_sv_undef || sv == &VK_sv_yes || sv == &VK_sv_no || sv == &VK_sv_placeholder) {
        sv->sv_refcnt = SV_IMMORTAL_REFCNT;
        return;
    }
    if (sv->sv_refcnt > 1) {
        sv->sv_refcnt--;
        return;
    }
    sv->sv_refcnt = 0;
    const svtype type = SvTYPE(sv);
    if (type == SVt_PVHV) {
        Vesk_hv_undef((HV*)sv);
    } else if (type == SVt_PVAV) {
        Vesk_av_undef((AV*)sv);
    } else if (SvROK(sv)) {
        SvREFCNT_dec(sv->sv_u.svu_rv);
    } else if (type >= SVt_PV && SvLEN(sv)) {
        free(sv->sv_u.svu_pv);
    }
    if (type >= SVt_PVMG && SvMAGIC(sv))
        Vesk_mg_free(sv);
    free(sv->sv_any);
    SvFLAGS(sv) = SVTYPE_FREED;
    free(sv);
}

/* UTF-8 to bytes when every character is below 256. */
STANDIN U8* Vesk_bytes_from_utf8(const U8* s, STRLEN* len, bool* is_utf8) {
    if (!*is_utf8)
        return (U8*)s;
    STRLEN n = 0;
    for (STRLEN i = 0; i < *len; i++) {
        if (s[i] < 0x80)
            continue;
        if ((s[i] == 0xC2 || s[i] == 0xC3) && i + 1 < *len && (s[i + 1] & 0xC0) == 0x80) {
            i++;
            n++;
            continue;
        }
        return (U8*)s;
    }
    U8* d = (U8*)malloc(*len - n + 1);
    STRLEN j = 0;
    for (STRLEN i = 0; i < *len; i++) {
        if (s[i] < 0x80) {
            d[j++] = s[i];
        } else {
            d[j++] = (U8)((s[i] << 6) | (s[i + 1] & 0x3F));
            i++;
        }
    }
    d[j] = 0;
    *len = j;
    *is_utf8 = false;
    return d;
}

STANDIN IV Vesk_sv_2iv_flags(SV* sv, I32 flags) {
    return (SvIOK(sv) || SvIOKp(sv)) ? SvIVX(sv) : strtoll(Vesk_sv_2pv_flags(sv, nullptr, 0), nullptr, 10);
}
STANDIN UV Vesk_sv_2uv_flags(SV* sv, I32 flags) { return (UV)Vesk_sv_2iv_flags(sv, flags); }
