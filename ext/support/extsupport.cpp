/* extsupport.cpp: the code every extension shares (see extsupport.h).
 *
 * It is linked into each extension as a static library and reaches the
 * interpreter only through its exported functions, so each package holds
 * its own copy and no extension depends on another. */
#include "extsupport.h"
#include <cstring>

/* Whether a stash slot already holds something a constant must not
 * replace silently: a defined value (of the bound target for a bound
 * value) or a glob. */
static bool S_slot_taken(SV* sv) {
    SV* const seen = SvTYPE(sv) == SVt_BIND && SvRV(sv) ? SvRV(sv) : sv;
    return SvOK(seen) || SvTYPE(sv) == SVt_PVGV;
}

static SV* S_stash_slot(const char* package, HV* stash, const char* name, I32 len) {
    SV** const slot = (SV**)Vesk_hv_common_key_len(stash, name, len, HVa_LVALUE | HVa_VALSLOT,
                                                   nullptr, 0);
    if (!slot)
        Vesk_croak("Couldn't add key '%s' to %%%s::", name, package);
    return *slot;
}

CV* ext_new_constant_sub(HV* stash, const char* name, SV* value) {
    if (value)
        SvREADONLY_on(value);
    return Vesk_newCONSTSUB(stash, name, value);
}

void ext_constant_add_symbol(const char* package, HV* stash, const char* name, I32 len, SV* value) {
    SV* const sv = S_stash_slot(package, stash, name, len);
    if (S_slot_taken(sv)) {
        (void)ext_new_constant_sub(stash, name, value);
        return;
    }
    if (SvTYPE(sv) < SVt_IV)
        Vesk_sv_upgrade(sv, SVt_IV);
    SvRV_set(sv, value);
    SvROK_on(sv);
    SvREADONLY_on(value);
}

HV* ext_get_missing_hash(const char* package) {
    HV* const all = Vesk_get_hv("ExtUtils::Constant::ProxySubs::Missing",
                                GVFETCH_ADD | GVFETCH_ADDMULTI);
    SV** const slot = (SV**)Vesk_hv_common_key_len(all, package, (I32)strlen(package),
                                                   HVa_LVALUE | HVa_VALSLOT, nullptr, 0);
    if (!slot)
        return nullptr;
    SV* const sv = *slot;
    if (SvROK(sv))
        return (HV*)SvRV(sv);
    HV* const hv = (HV*)Vesk_newSV_type(SVt_PVHV);
    if (SvTYPE(sv) < SVt_IV)
        Vesk_sv_upgrade(sv, SVt_IV);
    SvRV_set(sv, (SV*)hv);
    SvROK_on(sv);
    return hv;
}

/* A name this system lacks: declared with an empty prototype, so scripts
 * naming it compile everywhere, and recorded as missing. */
static void S_declare_missing(const char* package, HV* stash, HV* missing,
                              const struct missing_constant* row) {
    SV* const sv = S_stash_slot(package, stash, row->name, row->len);
    if (!SvOK(sv) && SvTYPE(sv) != SVt_PVGV) {
        Vesk_sv_setpvn(sv, "", 0);
    } else if (!(SvPOK(sv) && SvCUR(sv) == 0)) {
        /* Something lives under the name already: a sub without a body. */
        CV* const cv = Vesk_newCONSTSUB(stash, row->name, &VK_sv_yes);
        SvREFCNT_dec((SV*)CvXSUBANY(cv).any_ptr);
        CvFLAGS(cv) &= ~CVf_CONST;
        CvXSUB(cv) = nullptr;
        CvXSUBANY(cv).any_ptr = nullptr;
    }
    if (!Vesk_hv_common_key_len(missing, row->name, row->len, HVa_STORE | HVa_VALSLOT,
                                &VK_sv_yes, 0))
        Vesk_croak("Couldn't add key '%s' to missing_hash", row->name);
}

void ext_install_proxy_constants(const char* package, const struct proxy_tables* t) {
    SV* const stash_name = Vesk_sv_2mortal(Vesk_newSVpvf("%s::", package));
    HV* const stash = Vesk_get_hv(SvPVX(stash_name), GVFETCH_ADD);
    HV* const missing = ext_get_missing_hash(package);
    for (const proxy_constant_iv* r = t->iv; r && r->name; r++)
        ext_constant_add_symbol(package, stash, r->name, r->len, Vesk_newSViv(r->value));
    for (const proxy_constant_nv* r = t->nv; r && r->name; r++)
        ext_constant_add_symbol(package, stash, r->name, r->len, Vesk_newSVnv(r->value));
    for (const proxy_constant_uv* r = t->uv; r && r->name; r++)
        ext_constant_add_symbol(package, stash, r->name, r->len, Vesk_newSVuv(r->value));
    for (const proxy_constant_pv* r = t->pv; r && r->name; r++)
        ext_constant_add_symbol(package, stash, r->name, r->len, Vesk_newSVpv(r->value, 0));
    for (const missing_constant* r = t->yes; r && r->name; r++)
        ext_constant_add_symbol(package, stash, r->name, r->len, &VK_sv_yes);
    for (const missing_constant* r = t->missing; r && r->name; r++) {
        if (!missing)
            Vesk_croak("Couldn't add key '%s' to missing_hash", r->name);
        S_declare_missing(package, stash, missing, r);
    }
}

void ext_proxy_constant_xs(CV* cv, const char* package) {
    dXSARGS;
    if (items != 1)
        Vesk_croak_xs_usage(cv, "sv");
    SV* const sv = ST(0);
    STRLEN len;
    const char* const s = SvPV(sv, len);
    HV* const missing = ext_get_missing_hash(package);
    const I32 klen = SvUTF8(sv) ? -(I32)len : (I32)len;
    const bool is_missing = missing && hv_exists(missing, s, klen);
    ST(0) = Vesk_sv_2mortal(is_missing
        ? Vesk_newSVpvf("Your vendor has not defined %s macro %-p, used", package, (void*)sv)
        : Vesk_newSVpvf("%-p is not a valid %s macro", (void*)sv, package));
    XSRETURN(1);
}

SV* ext_target_iv(IV value) {
    dXSTARG;
    Vesk_sv_setiv_mg(TARG, value);
    return TARG;
}

void ext_lookup_constant_xs(CV* cv, const char* label, ext_constant_lookup lookup) {
    dXSARGS;
    if (items != 1)
        Vesk_croak_xs_usage(cv, "sv");
    STRLEN len;
    const char* const s = SvPV(ST(0), len);
    IV iv = 0;
    const char* pv = nullptr;
    const int type = lookup(s, len, &iv, &pv);
    switch (type) {
    case EXT_CONSTANT_IV:
        XS_EXTEND(2);
        ST(0) = &VK_sv_undef;
        ST(1) = ext_target_iv(iv);
        XSRETURN(2);
    case EXT_CONSTANT_PV:
        XS_EXTEND(2);
        ST(0) = &VK_sv_undef;
        ST(1) = Vesk_sv_2mortal(Vesk_newSVpv(pv, 0));
        XSRETURN(2);
    case EXT_CONSTANT_UNKNOWN:
        ST(0) = Vesk_sv_2mortal(Vesk_newSVpvf("%s is not a valid %s macro", s, label));
        XSRETURN(1);
    case EXT_CONSTANT_UNDEFINED:
        ST(0) = Vesk_sv_2mortal(
            Vesk_newSVpvf("Your vendor has not defined %s macro %s, used", label, s));
        XSRETURN(1);
    default:
        ST(0) = Vesk_sv_2mortal(Vesk_newSVpvf(
            "Unexpected return type %d while processing %s macro %s, used", type, label, s));
        XSRETURN(1);
    }
}

void ext_croak_bad_arg_length(const char* fname, STRLEN len, STRLEN want) {
    Vesk_croak("Bad arg length for %s, length is %d, should be %d", fname, (int)len, (int)want);
}

void ext_set_syscall_result(SV* sv, IV result) {
    if (result == -1)
        Vesk_sv_setsv_flags(sv, &VK_sv_undef, 0);
    else if (result == 0)
        Vesk_sv_setpvn(sv, "0 but true", 10);
    else
        Vesk_sv_setiv(sv, result);
}

void ext_writable_arg(SV* sv) {
    if (!SvREADONLY(sv))
        return;
    if (SvIsCOW_shared_hash(sv) && SvPOKp(sv) && SvTYPE(sv) <= SVt_PVMG)
        Vesk_sv_force_normal_flags(sv, 0);
    else if (VK_curcop != &VK_compiling)
        Vesk_croak("%s", VK_no_modify);
}

IV ext_nv_to_iv(NV nv) {
    if (nv != nv)
        return 0;
    if (nv >= 9223372036854775807.0)
        return IV_MAX;
    if (nv <= -9223372036854775808.0)
        return IV_MIN;
    return (IV)nv;
}

UV ext_nv_to_uv(NV nv) {
    if (nv < 0)
        return (UV)ext_nv_to_iv(nv);   /* -1 becomes the all-ones id, as in C */
    if (!(nv < 18446744073709551615.0))
        return nv != nv ? 0 : UV_MAX;
    return (UV)nv;
}

bool ext_wants_list(void) {
    const U8 want = VK_op->flags & OPf_WANT;
    return want ? want == OPf_WANT_LIST : Vesk_dowantarray() == G_ARRAY;
}

/* One result: into the calling op's target (else a new mortal) through
 * the setter, then the target's set magic. */
template <typename T>
static void S_return_value(I32 ax, void (*set)(SV*, T), T value) {
    dXSTARG;
    set(TARG, value);
    SvSETMAGIC(TARG);
    ST(0) = TARG;
    VK_stack_sp = VK_stack_base + ax;
}

void ext_return_iv(I32 ax, IV value) { S_return_value(ax, Vesk_sv_setiv, value); }
void ext_return_uv(I32 ax, UV value) { S_return_value(ax, Vesk_sv_setuv, value); }
void ext_return_nv(I32 ax, NV value) { S_return_value(ax, Vesk_sv_setnv, value); }
void ext_return_pv(I32 ax, const char* value) { S_return_value(ax, Vesk_sv_setpv, value); }

void ext_return_syscall(I32 ax, IV result) {
    SV* const sv = Vesk_sv_newmortal();
    ext_set_syscall_result(sv, result);
    ST(0) = sv;
    VK_stack_sp = VK_stack_base + ax;
}

void ext_register_aliases(const struct xs_alias* table, const char* file) {
    for (const xs_alias* a = table; a->name; a++) {
        CV* const cv = a->proto ? Vesk_newXS_flags(a->name, a->fn, file, a->proto, 0)
                                : Vesk_newXS(a->name, a->fn, file);
        CvXSUBANY(cv).any_i32 = a->index;
    }
}

/* ---- Values named by address -------------------------------------------- */
/* A head arena's first slot is its header, whose count is the arena's
 * number of slots. */
bool ext_is_value_head(const void* address) {
    const char* const p = (const char*)address;
    for (SV* arena = VK_sv_arenaroot; arena; arena = (SV*)arena->sv_any) {
        const char* const first = (const char*)(arena + 1);
        const char* const end = (const char*)(arena + SvREFCNT(arena));
        if (p >= first && p < end)
            return (size_t)(p - first) % sizeof(SV) == 0;
    }
    return false;
}

/* ---- The table of live records ----------------------------------------- */
/* Open addressing by address, linear probing; a removed entry leaves a
 * mark (address S_DEAD) so that probes run past it. The referent is only
 * compared, never followed: an entry whose object went without its
 * DESTROY (a subclass that does not call it) keeps a record that was
 * never freed, so a match through it still reads live memory.
 *
 * A method may call script code after it found its record (get-magic of
 * an argument, a callback, a warning), and that code may drop the object
 * or call its DESTROY. So a lookup holds the referent by a temporary
 * reference until the calling statement's temporaries go, and notes the
 * slot of that hold: while the slot still holds the referent, below the
 * floor of the script code now running, the record is in use, and a
 * DESTROY then frees nothing, leaving the record to the DESTROY that
 * comes when the last reference goes. */
struct ext_record_entry {
    const void* address;   /* null: never used */
    const SV* referent;
    const char* kind;
    I32 held_at;           /* temporaries slot of the hold; -1: none */
};
struct ext_record_table {
    ext_record_entry* slots;
    size_t mask;   /* slot count - 1, 0 before the first add */
    size_t used;   /* live entries */
    size_t dead;   /* marks still occupying slots */
};
static ext_record_table S_records;

static const char S_DEAD_MARK = 0;
static const void* const S_DEAD = &S_DEAD_MARK;
/* The smallest table; a table is rebuilt before live entries and marks
 * fill half of it, so a probe stays short and always meets an empty slot. */
static constexpr size_t S_MIN_SLOTS = 16;

static size_t S_record_hash(const void* p) {
    uint64_t h = (uint64_t)(uintptr_t)p;
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdULL;
    h ^= h >> 33;
    return (size_t)h;
}

static ext_record_entry* S_record_find(const void* address) {
    ext_record_table* const t = &S_records;
    if (!t->slots || !address)
        return nullptr;
    for (size_t i = S_record_hash(address) & t->mask; t->slots[i].address; i = (i + 1) & t->mask)
        if (t->slots[i].address == address)
            return &t->slots[i];
    return nullptr;
}

static void S_record_insert(ext_record_table* t, const ext_record_entry& e) {
    size_t i = S_record_hash(e.address) & t->mask;
    while (t->slots[i].address && t->slots[i].address != S_DEAD)
        i = (i + 1) & t->mask;
    if (t->slots[i].address == S_DEAD)
        t->dead--;
    t->slots[i] = e;
    t->used++;
}

static void S_record_rebuild(ext_record_table* t, size_t slots) {
    ext_record_entry* const old = t->slots;
    const size_t old_count = old ? t->mask + 1 : 0;
    t->slots = (ext_record_entry*)Vesk_safesyscalloc(slots, sizeof(ext_record_entry));
    t->mask = slots - 1;
    t->used = 0;
    t->dead = 0;
    for (size_t i = 0; i < old_count; i++)
        if (old[i].address && old[i].address != S_DEAD)
            S_record_insert(t, old[i]);
    Vesk_safesysfree(old);
}

void ext_record_add(const void* address, const SV* referent, const char* kind) {
    if (!address)
        return;
    /* An address the table still holds belongs to a record freed without
     * leaving it; the new record takes its place. */
    if (ext_record_entry* const stale = S_record_find(address)) {
        *stale = {address, referent, kind, -1};
        return;
    }
    ext_record_table* const t = &S_records;
    if (!t->slots || (t->used + t->dead + 1) * 2 > t->mask + 1) {
        size_t slots = S_MIN_SLOTS;
        while (slots < 4 * (t->used + 1))
            slots *= 2;
        S_record_rebuild(t, slots);
    }
    S_record_insert(t, {address, referent, kind, -1});
}

static bool S_hold_pending(const ext_record_entry* e) {
    return e->held_at >= 0 && e->held_at <= VK_tmps_ix && VK_tmps_stack[e->held_at] == e->referent;
}

/* Script code runs on temporaries above a floor of its own, so a pending
 * hold at or below the floor belongs to a call further out, still running;
 * one above it was made at this level (by the DESTROY's own caller, say). */
static bool S_record_in_use(const ext_record_entry* e) {
    return S_hold_pending(e) && e->held_at <= VK_tmps_floor;
}

/* Keeps the referent alive until the temporaries of the calling statement
 * go; an earlier hold still pending covers a nested call. */
static void S_record_hold(ext_record_entry* e, SV* referent) {
    if (S_hold_pending(e))
        return;
    Vesk_sv_2mortal(SvREFCNT_inc(referent));
    e->held_at = VK_tmps_ix;
}

static ext_record_entry* S_record_match(const void* address, const SV* referent,
                                        const char* kind) {
    ext_record_entry* const e = S_record_find(address);
    if (!e || e->referent != referent)
        return nullptr;
    return e->kind == kind || strcmp(e->kind, kind) == 0 ? e : nullptr;
}

bool ext_record_live(const void* address, const SV* referent, const char* kind) {
    return S_record_match(address, referent, kind) != nullptr;
}

bool ext_record_remove(const void* address, const SV* referent, const char* kind) {
    ext_record_entry* const e = S_record_match(address, referent, kind);
    if (!e || S_record_in_use(e))
        return false;
    e->address = S_DEAD;
    e->referent = nullptr;
    e->kind = nullptr;
    S_records.used--;
    S_records.dead++;
    return true;
}

/* The address an object's integer holds, read without running any magic
 * (a tied or overloaded referent is no object of ours); null when the
 * referent holds no integer. */
static void* S_object_address(SV* arg, SV** referent) {
    if (!SvROK(arg))
        return nullptr;
    SV* const r = SvRV(arg);
    if (!SvIOK(r))
        return nullptr;
    *referent = r;
    return (void*)(uintptr_t)SvIVX(r);
}

SV* ext_set_object(SV* target, const char* klass, void* address, const char* kind) {
    Vesk_sv_setref_pv(target, klass, address);
    if (address)
        ext_record_add(address, SvRV(target), kind);
    return target;
}

SV* ext_new_object(const char* klass, void* address, const char* kind) {
    return ext_set_object(Vesk_sv_newmortal(), klass, address, kind);
}

void* ext_find_record(SV* arg, const char* kind) {
    SV* referent = nullptr;
    void* const address = S_object_address(arg, &referent);
    ext_record_entry* const e = address ? S_record_match(address, referent, kind) : nullptr;
    if (!e)
        return nullptr;
    S_record_hold(e, referent);
    return address;
}

void* ext_take_record(SV* arg, const char* kind) {
    SV* referent = nullptr;
    void* const address = S_object_address(arg, &referent);
    return address && ext_record_remove(address, referent, kind) ? address : nullptr;
}

bool ext_is_object_of(SV* arg, const char* cls) {
    /* An object blessed into `cls` itself, what a method is handed but
     * for a subclass's, is known by its class's name alone, without a walk
     * of its classes; a value with get magic takes the full check, which
     * runs the magic. */
    if ((SvFLAGS(arg) & (SVf_ROK | SVs_GMG)) == SVf_ROK && SvOBJECT(SvRV(arg))) {
        const HEK* const name = HvNAME_HEK(SvSTASH(SvRV(arg)));
        if (name && !HEK_UTF8(name) && strncmp(HEK_KEY(name), cls, (size_t)HEK_LEN(name)) == 0 &&
            cls[HEK_LEN(name)] == '\0')
            return true;
    }
    return SvROK(arg) && Vesk_sv_derived_from(arg, cls);
}

void* ext_object_record(SV* arg, const char* func, const char* param, const char* cls) {
    void* const record = ext_is_object_of(arg, cls) ? ext_find_record(arg, cls) : nullptr;
    if (!record)
        Vesk_croak("%s: %s is not of type %s", func, param, cls);
    return record;
}

void* ext_destroy_record(SV* arg, const char* func, const char* param, const char* cls) {
    if (!SvROK(arg))
        Vesk_croak("%s: %s is not a reference", func, param);
    return ext_take_record(arg, cls);
}
