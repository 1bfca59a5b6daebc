/* conv_standins.cpp: stand-ins for the services of units that the
 * conversions call but that are not linked in yet (value lifecycle, magic,
 * collation). Every one is weak: the real definition replaces it as soon as
 * the core provides it. They keep to the simplest sound behaviour: every
 * scalar gets a full-size body, magic is a plain chain, and the collation
 * key drops '-' so that tests can make keys collate equal. */
#include <cstdlib>
#include <vector>

#include "conv_support.h"

// Keeps scalars alive on the plain C heap so that conversions can run on them. A scalar starts as
// a zeroed head, gains one body on its first upgrade and owns a string buffer only while SvLEN is
// non-zero; Vesk_sv_free takes all of these apart. Temporaries wait in one file-wide list until
// Vesk_free_tmps drops them. Cached data hangs off the scalar as magic, and Vesk_mg_set has to run
// after a value changes or those caches go stale.
#define WEAK extern "C" __attribute__((weak))

// The body is allocated once and stays at the same address through later upgrades, so fields
// already set survive a type change. calloc makes the length, size and magic pointer start at
// zero.
static XPVMG* S_body(SV* sv) {
    if (!SvANY(sv))
        SvANY(sv) = std::calloc(1, sizeof(XPVMG));
    return (XPVMG*)SvANY(sv);
}

// This object is static and must never reach free(). The huge reference count keeps ordinary
// decrements from bringing it to zero.
WEAK SV VK_sv_undef = {nullptr, 1u << 30, SVf_READONLY, {nullptr}};

static std::vector<SV*> S_mortals;

WEAK void Vesk_free_tmps(void) {
    std::vector<SV*> list;
    // The list is detached before anything is freed, so a scalar made mortal meanwhile lands in a
    // fresh list and cannot invalidate the loop.
    list.swap(S_mortals);
    for (SV* sv : list)
        SvREFCNT_dec(sv);
}

// Takes over the caller's reference instead of adding one, so passing the same scalar twice costs
// two references. Null passes straight through.
WEAK SV* Vesk_sv_2mortal(SV* sv) {
    if (sv) {
        S_mortals.push_back(sv);
        SvTEMP_on(sv);
    }
    return sv;
}

WEAK void Vesk_sv_upgrade(SV* sv, svtype type) {
    svtype old = SvTYPE(sv);
    // Types only move up, which relies on the order of the svtype values.
    if (old >= type)
        return;
    // A number keeps room for its value when it gains another form: SVt_IV asked for SVt_NV
    // becomes SVt_PVNV, and asked for SVt_PV becomes SVt_PVIV. References are left out, since they
    // carry no integer to keep.
    if (old == SVt_IV && !SvROK(sv) && type < SVt_PVIV)
        type = type == SVt_NV ? SVt_PVNV : SVt_PVIV;
    if (old == SVt_NV && type < SVt_PVNV)
        type = SVt_PVNV;
    S_body(sv);
    // A fresh string type needs a null buffer pointer, because Vesk_sv_grow tests it before
    // copying. A reference is skipped so that its target is not wiped.
    if (old < SVt_PV && type >= SVt_PV && !SvROK(sv))
        SvPV_set(sv, nullptr);
    SvFLAGS(sv) = (SvFLAGS(sv) & ~SVTYPEMASK) | type;
}

WEAK SV* Vesk_newSV(STRLEN len) {
    SV* sv = (SV*)std::calloc(1, sizeof(SV));
    SvREFCNT(sv) = 1;
    if (len) {
        Vesk_sv_upgrade(sv, SVt_PV);
        Vesk_sv_grow(sv, len + 1);
    }
    return sv;
}

WEAK int Vesk_sv_backoff(SV* sv) {
    SvFLAGS(sv) &= ~SVf_OOK;
    return 0;
}

// newlen counts the closing NUL. The buffer never shrinks, and it may move, so callers must use
// the returned pointer. Sizes round up to a multiple of 8: 13 becomes (13 + 7) & ~7 = 16.
WEAK char* Vesk_sv_grow(SV* sv, STRLEN newlen) {
    if (SvTYPE(sv) < SVt_PV)
        Vesk_sv_upgrade(sv, SVt_PV);
    if (newlen > SvLEN(sv)) {
        newlen = (newlen + 7) & ~STRLEN(7);
        char* buf;
        // A zero SvLEN with a non-null pointer means the bytes are not owned. They must not go to
        // realloc, so they are copied into a new buffer.
        if (SvLEN(sv) && SvPVX(sv)) {
            buf = (char*)std::realloc(SvPVX(sv), newlen);
        } else {
            buf = (char*)std::malloc(newlen);
            if (SvPVX(sv) && SvCUR(sv))
                std::memcpy(buf, SvPVX(sv), SvCUR(sv) < newlen ? SvCUR(sv) : newlen);
        }
        SvPV_set(sv, buf);
        SvLEN_set(sv, newlen);
    }
    return SvPVX(sv);
}

WEAK void Vesk_sv_unref_flags(SV* ref, U32) {
    SvRV_set(ref, nullptr);
    SvROK_off(ref);
}

WEAK void Vesk_sv_force_normal_flags(SV* sv, U32 flags) {
    if (SvREADONLY(sv))
        Vesk_croak("Modification of a read-only value attempted");
    if (SvROK(sv))
        Vesk_sv_unref_flags(sv, flags);
}

WEAK void Vesk_sv_setpvn(SV* sv, const char* ptr, STRLEN len) {
    if (SvTHINKFIRST(sv))
        Vesk_sv_force_normal_flags(sv, 4);
    if (SvTYPE(sv) < SVt_PV)
        Vesk_sv_upgrade(sv, SVt_PV);
    char* buf = Vesk_sv_grow(sv, len + 1);
    std::memmove(buf, ptr, len);
    buf[len] = '\0';
    SvCUR_set(sv, len);
    SvPOK_only(sv);
}

WEAK SV* Vesk_newSVpvn(const char* s, STRLEN len) {
    SV* sv = Vesk_newSV(0);
    Vesk_sv_setpvn(sv, s, len);
    return sv;
}

WEAK SV* Vesk_newSVuv(UV u) {
    SV* sv = Vesk_newSV(0);
    Vesk_sv_setuv(sv, u);
    return sv;
}

WEAK SV* Vesk_sv_newmortal(void) { return Vesk_sv_2mortal(Vesk_newSV(0)); }

WEAK void Vesk_sv_catpvn_flags(SV* dsv, const char* s, STRLEN len, I32) {
    if (!SvPOK(dsv))
        Vesk_sv_setpvn(dsv, "", 0);
    char* buf = Vesk_sv_grow(dsv, SvCUR(dsv) + len + 1);
    std::memcpy(buf + SvCUR(dsv), s, len);
    SvCUR_set(dsv, SvCUR(dsv) + len);
    buf[SvCUR(dsv)] = '\0';
}

WEAK char* Vesk_sv_pvn_force_flags(SV* sv, STRLEN* lp, I32 flags) {
    STRLEN len;
    char* s = Vesk_sv_2pv_flags(sv, &len, flags);
    // The string may live outside the scalar's own buffer, for example when a number was
    // converted. It is copied first because setting the scalar can move or overwrite the bytes s
    // points to.
    if (!SvPOK(sv) || s != SvPVX(sv)) {
        std::string copy(s, len);
        Vesk_sv_setpvn(sv, copy.data(), copy.size());
    }
    if (lp)
        *lp = SvCUR(sv);
    return SvPVX(sv);
}

WEAK const char* Vesk_sv_reftype(const SV* sv, int) {
    switch (SvTYPE(sv)) {
    case SVt_PVAV: return "ARRAY";
    case SVt_PVHV: return "HASH";
    case SVt_PVCV: return "CODE";
    case SVt_PVGV: return "GLOB";
    case SVt_PVIO: return "IO";
    case SVt_PVFM: return "FORMAT";
    default: return SvROK(sv) ? "REF" : "SCALAR";
    }
}

/* ---- magic: a plain chain ------------------------------------------- */

extern "C" {
// The asm label sets the linker symbol while the C++ name differs, so a plain char array can stand
// under it. Vesk_sv_magicext only stores the table's address and calls nothing through it.
__attribute__((weak)) char VK_vtbl_utf8_standin[64] __asm__("VK_vtbl_utf8");
__attribute__((weak)) char VK_vtbl_collxfrm_standin[64] __asm__("VK_vtbl_collxfrm");
}

// Scalars below SVt_PVMG carry no magic chain. Vesk_sv_magicext links at the front, so the newest
// entry of a type is found first.
WEAK MAGIC* Vesk_mg_find(const SV* sv, int type) {
    if (!sv || SvTYPE(sv) < SVt_PVMG)
        return nullptr;
    for (MAGIC* mg = SvMAGIC(sv); mg; mg = mg->mg_moremagic)
        if (mg->mg_type == type)
            return mg;
    return nullptr;
}

WEAK MAGIC* Vesk_sv_magicext(SV* sv, SV* obj, int how, const MGVTBL* vtbl, const char* name,
                             I32 namlen) {
    if (SvTYPE(sv) < SVt_PVMG)
        Vesk_sv_upgrade(sv, SVt_PVMG);
    MAGIC* mg = (MAGIC*)std::calloc(1, sizeof(MAGIC));
    mg->mg_type = char(how);
    mg->mg_virtual = const_cast<MGVTBL*>(vtbl);
    mg->mg_len = namlen;
    mg->mg_moremagic = SvMAGIC(sv);
    SvMAGIC_set(sv, mg);
    SvFLAGS(sv) |= SVs_SMG;  /* both caches are emptied by assignment */
    return mg;
}

/* Assignment empties the caches, as their set hooks do. */
WEAK int Vesk_mg_set(SV* sv) {
    for (MAGIC* mg = SvMAGIC(sv); mg; mg = mg->mg_moremagic) {
        if (mg->mg_type == 'w' || mg->mg_type == 'o') {
            std::free(mg->mg_ptr);
            mg->mg_ptr = nullptr;
            mg->mg_len = -1;
        }
    }
    return 0;
}

WEAK int Vesk_mg_get(SV*) { return 0; }

// Each entry owns its mg_ptr. The next link is read before the entry is freed, and the chain head
// is cleared at the end so that later lookups find nothing.
WEAK int Vesk_mg_free(SV* sv) {
    MAGIC* mg = SvMAGIC(sv);
    while (mg) {
        MAGIC* next = mg->mg_moremagic;
        std::free(mg->mg_ptr);
        std::free(mg);
        mg = next;
    }
    SvMAGIC_set(sv, nullptr);
    return 0;
}

WEAK U32 Vesk_mg_length(SV* sv) {
    STRLEN len;
    Vesk_sv_2pv_flags(sv, &len, 0);
    return U32(len);
}

WEAK void Vesk_sv_free(SV* sv) {
    if (!sv || --SvREFCNT(sv) > 0)
        return;
    // Order matters: the magic chain and SvLEN are reached through the body, so both are dealt
    // with before the body goes, and the head goes last.
    if (SvTYPE(sv) >= SVt_PVMG && SvANY(sv))
        Vesk_mg_free(sv);
    if (SvTYPE(sv) >= SVt_PV && SvLEN(sv))
        std::free(SvPVX(sv));
    std::free(SvANY(sv));
    std::free(sv);
}

/* ---- collation ------------------------------------------------------ */

WEAK bool VK_collation_standard = true;
WEAK U32 VK_collation_ix = 0;

// The key is the current VK_collation_ix, the kept bytes and a NUL. For "a-b" that is 4 + 3 + 1 =
// 8 bytes allocated, holding "ab" after the index, and *xlen is 2: neither index nor NUL is
// counted. The caller frees the key.
WEAK char* Vesk_mem_collxfrm(const char* s, STRLEN len, STRLEN* xlen) {
    char* key = (char*)std::malloc(sizeof(U32) + len + 1);
    std::memcpy(key, &VK_collation_ix, sizeof(U32));
    STRLEN n = 0;
    for (STRLEN i = 0; i < len; ++i)
        if (s[i] != '-')
            key[sizeof(U32) + n++] = s[i];
    key[sizeof(U32) + n] = '\0';
    *xlen = n;
    return key;
}
