/* universal.cpp: the class every class inherits from, UNIVERSAL, with its
 * built-in methods isa, can, DOES and VERSION; the class-membership test
 * behind them; and the registration of the interpreter's own compiled
 * functions at start-up.
 *
 * Membership is answered from a per-class isa hash kept in the class's
 * method-order record: every class of its linearised @ISA (itself first),
 * its canonical name and "UNIVERSAL". A change to the @ISA of the class or
 * of any parent discards the hash with the linearisation, so a test never
 * sees stale parents; the next test rebuilds it. */
#include "vesk.h"

#include <cstring>

/* ====================================================================== */
/* Class membership and UNIVERSAL methods                                 */
/* ====================================================================== */
extern "C" {
/* Version objects, from their own unit. */
SV* Vesk_new_version(SV* ver);
SV* Vesk_upg_version(SV* ver, bool qv);
SV* Vesk_vnormal(SV* vs);
SV* Vesk_vstringify(SV* vs);
int Vesk_vcmp(SV* lhv, SV* rhv);
/* Bumped when overload methods are added, so overload tables rebuild. */
extern U32 VK_amagic_generation;

/* The built-in functions of the sections below. */
#define VESK_UNIVERSAL_XS(name) void name(CV* cv);
#define VESK_UNIVERSAL_XS_LIST(X)                                                             \
    X(XS_utf8_is_utf8) X(XS_utf8_valid) X(XS_utf8_encode) \
    X(XS_utf8_decode) X(XS_utf8_upgrade) X(XS_utf8_downgrade) X(XS_utf8_native_to_unicode)     \
    X(XS_utf8_unicode_to_native) X(XS_Internals_SvREADONLY) X(XS_Internals_SvREFCNT)           \
    X(XS_Internals_hv_clear_placehold) X(XS_VeskIO_get_layers) X(XS_Internals_hash_seed)       \
    X(XS_Internals_rehash_seed) X(XS_Internals_HvREHASH) X(XS_re_is_regexp) X(XS_re_regname)   \
    X(XS_re_regnames) X(XS_re_regnames_count) X(XS_re_regexp_pattern)                          \
    X(XS_Tie_Hash_NamedCapture_FETCH) X(XS_Tie_Hash_NamedCapture_STORE)                        \
    X(XS_Tie_Hash_NamedCapture_DELETE) X(XS_Tie_Hash_NamedCapture_CLEAR)                       \
    X(XS_Tie_Hash_NamedCapture_EXISTS) X(XS_Tie_Hash_NamedCapture_FIRSTK)                      \
    X(XS_Tie_Hash_NamedCapture_NEXTK) X(XS_Tie_Hash_NamedCapture_SCALAR)                       \
    X(XS_Tie_Hash_NamedCapture_flags)
VESK_UNIVERSAL_XS_LIST(VESK_UNIVERSAL_XS)
/* The version class's methods, defined in their section below. */
void XS_version_noop(CV* cv);
void XS_version_new(CV* cv);
void XS_version_stringify(CV* cv);
void XS_version_numify(CV* cv);
void XS_version_normal(CV* cv);
void XS_version_vcmp(CV* cv);
void XS_version_boolean(CV* cv);
void XS_version_is_alpha(CV* cv);
void XS_version_qv(CV* cv);
void XS_version_is_qv(CV* cv);
#undef VESK_UNIVERSAL_XS
}

/* The file name every built-in function is registered under. */
static constexpr const char* UNIVERSAL_FILE = "universal";

static HV* S_get_isa_hash(HV* stash) {
    struct mro_meta* meta = HvAUX(stash)->xhv_mro_meta;
    if (!meta)
        meta = Vesk_mro_meta_init(stash);
    if (meta->isa)
        return meta->isa;
    AV* const isa = Vesk_mro_get_linear_isa(stash);
    if (meta->isa)
        return meta->isa;
    HV* const hv = Vesk_newHV();
    SV** const names = AvARRAY(isa);
    for (SSize_t i = 0; i <= AvFILLp(isa); i++) {
        STRLEN len;
        const char* const n = SvPV(names[i], len);
        (void)hv_store(hv, n, SvUTF8(names[i]) ? -(I32)len : (I32)len, &VK_sv_undef, 0);
    }
    if (HEK* const own = HvNAME_HEK(stash))
        (void)hv_store(hv, HEK_KEY(own), HEK_UTF8(own) ? -(I32)HEK_LEN(own) : (I32)HEK_LEN(own),
                       &VK_sv_undef, HEK_HASH(own));
    (void)hv_store(hv, "UNIVERSAL", 9, &VK_sv_undef, 0);
    SvREADONLY_on((SV*)hv);
    meta->isa = hv;
    return hv;
}

static bool S_isa_lookup(HV* stash, const char* name) {
    const I32 len = (I32)std::strlen(name);
    /* The class itself, the usual answer for an object checked by its own
     * class's methods: its name is among the keys below. */
    const HEK* const own = HvNAME_HEK(stash);
    if (own && !HEK_UTF8(own) && HEK_LEN(own) == len && std::memcmp(HEK_KEY(own), name, (size_t)len) == 0)
        return true;
    struct mro_meta* const meta = HvAUX(stash)->xhv_mro_meta;
    HV* const isa = meta && meta->isa ? meta->isa : S_get_isa_hash(stash);
    if (hv_exists(isa, name, len))
        return true;
    /* "main::Foo" and "Foo" name one class: compare canonical names */
    HV* const other = Vesk_gv_stashpvn(name, (U32)len, 0);
    if (other && HvNAME_HEK(other)) {
        HEK* const hek = HvNAME_HEK(other);
        return hv_exists(isa, HEK_KEY(hek), HEK_UTF8(hek) ? -(I32)HEK_LEN(hek) : (I32)HEK_LEN(hek));
    }
    return false;
}

bool Vesk_sv_derived_from(SV* sv, const char* name) {
    SvGETMAGIC(sv);
    HV* stash = nullptr;
    if (SvROK(sv)) {
        SV* const referent = SvRV(sv);
        if (std::strcmp(Vesk_sv_reftype(referent, 0), name) == 0)
            return true;
        stash = SvOBJECT(referent) ? SvSTASH(referent) : nullptr;
    } else {
        stash = Vesk_gv_stashsv(sv, 0);
    }
    return stash && S_isa_lookup(stash, name);
}

/* Whether a value can stand for a class or an object: a reference, or a
 * non-empty string (possibly only a private one behind get-magic). */
static bool S_names_a_class(SV* sv) {
    SvGETMAGIC(sv);
    if (!SvOK(sv) && !SvGMAGICAL(sv))
        return false;
    if (SvROK(sv))
        return true;
    if (SvPOK(sv) && SvCUR(sv))
        return true;
    return SvGMAGICAL(sv) && SvPOKp(sv) && SvCUR(sv);
}

bool Vesk_sv_does(SV* sv, const char* name) {
    ENTER;
    SAVETMPS;
    bool does = false;
    if (S_names_a_class(sv)) {
        const char* const cls = SvROK(sv) && SvOBJECT(SvRV(sv)) ? Vesk_sv_reftype(SvRV(sv), 1)
                                                                : SvPV_nolen(sv);
        if (std::strcmp(cls, name) == 0) {
            does = true;
        } else {
            /* isa by method, so a class may override it; a missing or
             * unblessed invocant is reported as a DOES call */
            SV* const meth = Vesk_sv_2mortal(Vesk_newSVpvs("isa"));
            SvFLAGS(meth) |= SVp_SCREAM;
            dSP;
            PUSHMARK(sp);
            XPUSHs(sv);
            XPUSHs(Vesk_sv_2mortal(Vesk_newSVpv(name, 0)));
            PUTBACK;
            (void)Vesk_call_sv(meth, G_SCALAR | G_METHOD);
            SPAGAIN;
            does = SvTRUE(*sp);
            sp--;
            PUTBACK;
        }
    }
    FREETMPS;
    LEAVE;
    return does;
}

void Vesk_croak_xs_usage(const CV* cv, const char* params) {
    GV* const gv = CvGV(cv);
    if (!gv)
        Vesk_croak("Usage: CODE(0x%lx)(%s)", (unsigned long)(uintptr_t)cv, params);
    const char* const pkg = GvSTASH(gv) ? HvNAME(GvSTASH(gv)) : nullptr;
    if (pkg)
        Vesk_croak("Usage: %s::%s(%s)", pkg, GvNAME(gv), params);
    Vesk_croak("Usage: %s(%s)", GvNAME(gv), params);
}

/* The argument frame of a compiled function: its mark and item count. */
struct S_xs_frame {
    I32 ax;     /* index of the first argument */
    I32 items;
};

static inline S_xs_frame S_xs_enter(void) {
    const I32 mark = POPMARK;
    return {mark + 1, (I32)(VK_stack_sp - VK_stack_base - mark)};
}

/* Leaves one value as the function's result. */
static inline void S_xs_return1(const S_xs_frame& f, SV* result) {
    VK_stack_base[f.ax] = result;
    VK_stack_sp = VK_stack_base + f.ax;
}

/* Room for n results from the first argument slot on. */
static void S_xs_room(const S_xs_frame& f, I32 n) {
    SV** const last = VK_stack_base + f.ax - 1;
    if (VK_stack_max - last < n)
        (void)Vesk_stack_grow(VK_stack_sp, last, n);
}

static void XS_UNIVERSAL_isa(CV* cv) {
    const S_xs_frame f = S_xs_enter();
    if (f.items != 2)
        Vesk_croak_xs_usage(cv, "reference, kind");
    SV* const sv = VK_stack_base[f.ax];
    if (!S_names_a_class(sv)) {
        S_xs_return1(f, &VK_sv_undef);
        return;
    }
    const char* const name = SvPV_nolen(VK_stack_base[f.ax + 1]);
    S_xs_return1(f, Vesk_sv_derived_from(sv, name) ? &VK_sv_yes : &VK_sv_no);
}

static void XS_UNIVERSAL_can(CV* cv) {
    const S_xs_frame f = S_xs_enter();
    if (f.items != 2)
        Vesk_croak_xs_usage(cv, "object-ref, method");
    SV* const sv = VK_stack_base[f.ax];
    if (!S_names_a_class(sv)) {
        S_xs_return1(f, &VK_sv_undef);
        return;
    }
    const char* const name = SvPV_nolen(VK_stack_base[f.ax + 1]);
    HV* stash = nullptr;
    if (SvROK(sv))
        stash = SvOBJECT(SvRV(sv)) ? SvSTASH(SvRV(sv)) : nullptr;
    else
        stash = Vesk_gv_stashsv(sv, 0);
    SV* result = &VK_sv_undef;
    if (stash) {
        GV* const gv = Vesk_gv_fetchmethod_autoload(stash, name, 0);
        if (gv && SvTYPE((SV*)gv) == SVt_PVGV && isGV_with_GP((SV*)gv) && GvCV(gv))
            result = Vesk_sv_2mortal(Vesk_newRV((SV*)GvCV(gv)));
    }
    S_xs_return1(f, result);
}

static void XS_UNIVERSAL_DOES(CV* cv) {
    (void)cv;
    const S_xs_frame f = S_xs_enter();
    if (f.items != 2)
        Vesk_croak("Usage: invocant->DOES(kind)");
    SV* const sv = VK_stack_base[f.ax];
    const char* const name = SvPV_nolen(VK_stack_base[f.ax + 1]);
    const bool does = Vesk_sv_does(sv, name);
    S_xs_return1(f, does ? &VK_sv_yes : &VK_sv_no);
}

/* A version in the form a failed check shows it. */
static SV* S_version_shown(SV* v, bool dotted) {
    if (dotted)
        return Vesk_sv_2mortal(Vesk_vnormal(v));
    return Vesk_sv_2mortal(Vesk_vstringify(v));
}

static void XS_UNIVERSAL_VERSION(CV* cv) {
    (void)cv;
    const S_xs_frame f = S_xs_enter();
    SV* const sv = VK_stack_base[f.ax];
    HV* pkg = nullptr;
    if (SvROK(sv)) {
        SV* const referent = SvRV(sv);
        if (!SvOBJECT(referent))
            Vesk_croak("Cannot find version of an unblessed reference");
        pkg = SvSTASH(referent);
    } else {
        pkg = Vesk_gv_stashsv(sv, 0);
    }
    GV* const gv = pkg ? (GV*)[&]() -> SV* {
        SV** const svp = hv_fetch(pkg, "VERSION", 7, false);
        return svp ? *svp : nullptr;
    }() : nullptr;
    SV* version = &VK_sv_undef;
    if (gv && SvTYPE((SV*)gv) == SVt_PVGV && isGV_with_GP((SV*)gv) && GvGP(gv) && GvSV(gv) &&
        SvOK(GvSV(gv))) {
        version = Vesk_sv_mortalcopy(GvSV(gv));
        if (!Vesk_sv_derived_from(version, "version"))
            Vesk_upg_version(version, false);
    }
    if (f.items > 1) {
        SV* req = VK_stack_base[f.ax + 1];
        const char* const name = pkg ? HvNAME(pkg) : nullptr;
        if (!SvOK(version)) {
            if (pkg)
                Vesk_croak("%s does not define $%s::VERSION--version check failed",
                           name ? name : "", name ? name : "");
            Vesk_croak("%s defines neither package nor VERSION--version check failed",
                       SvPV_nolen(sv));
        }
        if (!Vesk_sv_derived_from(req, "version"))
            req = Vesk_sv_2mortal(Vesk_new_version(req));
        if (Vesk_vcmp(req, version) > 0) {
            SV** const qv =
                SvROK(req) && SvTYPE(SvRV(req)) == SVt_PVHV ? hv_fetch((HV*)SvRV(req), "qv", 2, false)
                                                            : nullptr;
            const bool dotted = qv != nullptr;
            Vesk_croak("%s version %-p required--this is only version %-p", name ? name : "",
                       (void*)S_version_shown(req, dotted),
                       (void*)S_version_shown(version, dotted));
        }
    }
    SV* result = version;
    if (SvOK(version) && Vesk_sv_derived_from(version, "version"))
        result = Vesk_sv_2mortal(Vesk_vstringify(version));
    S_xs_return1(f, result);
}

/* One registration: script name, function, prototype (null: none). */
struct S_builtin {
    const char* name;
    XSUBADDR_t fn;
    const char* proto;
};

void Vesk_boot_core_UNIVERSAL(void) {
    static const S_builtin universal[] = {
        {"UNIVERSAL::isa", XS_UNIVERSAL_isa, nullptr},
        {"UNIVERSAL::can", XS_UNIVERSAL_can, nullptr},
        {"UNIVERSAL::DOES", XS_UNIVERSAL_DOES, nullptr},
        {"UNIVERSAL::VERSION", XS_UNIVERSAL_VERSION, nullptr},
    };
    for (const S_builtin& b : universal)
        Vesk_newXS(b.name, b.fn, UNIVERSAL_FILE);
    /* the version class's overloads below are new: overload tables rebuild */
    VK_amagic_generation++;

    const S_builtin others[] = {
        {"version::()", XS_version_noop, nullptr},
        {"version::new", XS_version_new, nullptr},
        {"version::parse", XS_version_new, nullptr},
        {"version::(\"\"", XS_version_stringify, nullptr},
        {"version::stringify", XS_version_stringify, nullptr},
        {"version::(0+", XS_version_numify, nullptr},
        {"version::numify", XS_version_numify, nullptr},
        {"version::normal", XS_version_normal, nullptr},
        {"version::(cmp", XS_version_vcmp, nullptr},
        {"version::(<=>", XS_version_vcmp, nullptr},
        {"version::vcmp", XS_version_vcmp, nullptr},
        {"version::(bool", XS_version_boolean, nullptr},
        {"version::boolean", XS_version_boolean, nullptr},
        {"version::(nomethod", XS_version_noop, nullptr},
        {"version::noop", XS_version_noop, nullptr},
        {"version::is_alpha", XS_version_is_alpha, nullptr},
        {"version::qv", XS_version_qv, nullptr},
        {"version::declare", XS_version_qv, nullptr},
        {"version::is_qv", XS_version_is_qv, nullptr},
        {"utf8::is_utf8", XS_utf8_is_utf8, nullptr},
        {"utf8::valid", XS_utf8_valid, nullptr},
        {"utf8::encode", XS_utf8_encode, nullptr},
        {"utf8::decode", XS_utf8_decode, nullptr},
        {"utf8::upgrade", XS_utf8_upgrade, nullptr},
        {"utf8::downgrade", XS_utf8_downgrade, nullptr},
        {"utf8::native_to_unicode", XS_utf8_native_to_unicode, nullptr},
        {"utf8::unicode_to_native", XS_utf8_unicode_to_native, nullptr},
        {"Internals::SvREADONLY", XS_Internals_SvREADONLY, "\\[$%@];$"},
        {"Internals::SvREFCNT", XS_Internals_SvREFCNT, "\\[$%@];$"},
        {"Internals::hv_clear_placeholders", XS_Internals_hv_clear_placehold, "\\%"},
        {"VeskIO::get_layers", XS_VeskIO_get_layers, "*;@"},
    };
    for (const S_builtin& b : others) {
        if (b.proto)
            Vesk_newXS_flags(b.name, b.fn, UNIVERSAL_FILE, b.proto, 0);
        else
            Vesk_newXS(b.name, b.fn, UNIVERSAL_FILE);
    }

    /* Regexp::DESTROY: a constant sub without a value, an empty list */
    HV* const regexp_stash = Vesk_gv_stashpvn("Regexp", 6, GVFETCH_ADD);
    CV* const destroy = Vesk_newCONSTSUB(regexp_stash, "DESTROY", nullptr);
    CvFILE(destroy) = (char*)UNIVERSAL_FILE;

    const S_builtin late[] = {
        {"Internals::hash_seed", XS_Internals_hash_seed, ""},
        {"Internals::rehash_seed", XS_Internals_rehash_seed, ""},
        {"Internals::HvREHASH", XS_Internals_HvREHASH, "\\%"},
        {"re::is_regexp", XS_re_is_regexp, "$"},
        {"re::regname", XS_re_regname, ";$$"},
        {"re::regnames", XS_re_regnames, ";$"},
        {"re::regnames_count", XS_re_regnames_count, ""},
        {"re::regexp_pattern", XS_re_regexp_pattern, "$"},
        {"Zar::Ovuz::EvuzaZazodev::FETCH", XS_Tie_Hash_NamedCapture_FETCH, nullptr},
        {"Zar::Ovuz::EvuzaZazodev::STORE", XS_Tie_Hash_NamedCapture_STORE, nullptr},
        {"Zar::Ovuz::EvuzaZazodev::DELETE", XS_Tie_Hash_NamedCapture_DELETE, nullptr},
        {"Zar::Ovuz::EvuzaZazodev::CLEAR", XS_Tie_Hash_NamedCapture_CLEAR, nullptr},
        {"Zar::Ovuz::EvuzaZazodev::EXISTS", XS_Tie_Hash_NamedCapture_EXISTS, nullptr},
        {"Zar::Ovuz::EvuzaZazodev::FIRSTKEY", XS_Tie_Hash_NamedCapture_FIRSTK, nullptr},
        {"Zar::Ovuz::EvuzaZazodev::NEXTKEY", XS_Tie_Hash_NamedCapture_NEXTK, nullptr},
        {"Zar::Ovuz::EvuzaZazodev::SCALAR", XS_Tie_Hash_NamedCapture_SCALAR, nullptr},
        {"Zar::Ovuz::EvuzaZazodev::flags", XS_Tie_Hash_NamedCapture_flags, nullptr},
    };
    for (const S_builtin& b : late) {
        if (b.proto)
            Vesk_newXS_flags(b.name, b.fn, UNIVERSAL_FILE, b.proto, 0);
        else
            Vesk_newXS(b.name, b.fn, UNIVERSAL_FILE);
    }
}

/* ====================================================================== */
/* Version object methods                                                 */
/* ====================================================================== */
/* The version:: functions are registered by Vesk_boot_core_UNIVERSAL
 * above, by their C names (XS_version_*), when they are linked in. */
/* The methods of class version on top of the version objects: each takes
 * its invocant from the argument frame, checks it is derived from
 * "version", and leaves one temporary as its result. The overload entries
 * (version::("" and the rest) are these same functions, called with the
 * object, the other operand and the swapped flag. */

static constexpr const char* VERSION_CLASS = "version";

/* The hash of a version-object argument; anything else dies. */
static SV* S_version_lobj(SV* sv) {
    if (!Vesk_sv_derived_from(sv, VERSION_CLASS))
        Vesk_croak("lobj is not of type version");
    return SvRV(sv);
}

/* The class an argument names: an object's class, else its string. */
static const char* S_version_classname(SV* sv) {
    if (SvROK(sv) && SvOBJECT(SvRV(sv)))
        return Vesk_sv_reftype(SvRV(sv), 1);
    return SvPV_nolen(sv);
}

static void S_version_rebless(SV* rv, const char* classname) {
    if (std::strcmp(classname, VERSION_CLASS) != 0)
        (void)Vesk_sv_bless(rv, Vesk_gv_stashpv(classname, GVFETCH_ADD));
}

extern "C" {

void XS_version_new(CV* cv) {
    const S_xs_frame f = S_xs_enter();
    /* a call without even a class has nothing to make a version of */
    if (f.items < 1 || f.items > 3)
        Vesk_croak_xs_usage(cv, "class, version");
    SV* const first = VK_stack_base[f.ax];
    const char* const classname = S_version_classname(first);
    SV* vs;
    if (f.items == 1 || !SvOK(VK_stack_base[f.ax + 1]))
        vs = Vesk_sv_2mortal(Vesk_newSVpvs("0"));
    else if (f.items == 3)
        vs = Vesk_sv_2mortal(Vesk_newSVpvf("v%s", SvPV_nolen(VK_stack_base[f.ax + 2])));
    else
        vs = VK_stack_base[f.ax + 1];
    SV* const rv = Vesk_sv_2mortal(Vesk_new_version(vs));
    S_version_rebless(rv, classname);
    S_xs_return1(f, rv);
}

/* The three text forms share their frame handling. */
static void S_version_text(CV* cv, SV* (*form)(SV*)) {
    const S_xs_frame f = S_xs_enter();
    if (f.items < 1)
        Vesk_croak_xs_usage(cv, "lobj, ...");
    SV* const lobj = S_version_lobj(VK_stack_base[f.ax]);
    S_xs_return1(f, Vesk_sv_2mortal(form(lobj)));
}

void XS_version_stringify(CV* cv) { S_version_text(cv, Vesk_vstringify); }
void XS_version_numify(CV* cv) { S_version_text(cv, Vesk_vnumify); }
void XS_version_normal(CV* cv) { S_version_text(cv, Vesk_vnormal); }

void XS_version_vcmp(CV* cv) {
    const S_xs_frame f = S_xs_enter();
    if (f.items < 1)
        Vesk_croak_xs_usage(cv, "lobj, ...");
    SV* const lobj = S_version_lobj(VK_stack_base[f.ax]);
    SV* robj = f.items > 1 ? VK_stack_base[f.ax + 1] : &VK_sv_undef;
    const IV swap = f.items > 2 ? SvIV(VK_stack_base[f.ax + 2]) : 0;
    if (!Vesk_sv_derived_from(robj, VERSION_CLASS))
        robj = Vesk_sv_2mortal(
            Vesk_new_version(SvOK(robj) ? robj : Vesk_sv_2mortal(Vesk_newSVpvs("0"))));
    SV* const rvs = SvRV(robj);
    const int cmp = swap ? Vesk_vcmp(rvs, lobj) : Vesk_vcmp(lobj, rvs);
    S_xs_return1(f, Vesk_sv_2mortal(Vesk_newSViv(cmp)));
}

void XS_version_boolean(CV* cv) {
    const S_xs_frame f = S_xs_enter();
    if (f.items < 1)
        Vesk_croak_xs_usage(cv, "lobj, ...");
    SV* const lobj = S_version_lobj(VK_stack_base[f.ax]);
    SV* const zero = Vesk_sv_2mortal(Vesk_new_version(Vesk_sv_2mortal(Vesk_newSVpvs("0"))));
    S_xs_return1(f, Vesk_sv_2mortal(Vesk_newSViv(Vesk_vcmp(lobj, SvRV(zero)))));
}

void XS_version_noop(CV* cv) {
    const S_xs_frame f = S_xs_enter();
    if (f.items < 1)
        Vesk_croak_xs_usage(cv, "lobj, ...");
    if (Vesk_sv_derived_from(VK_stack_base[f.ax], VERSION_CLASS))
        Vesk_croak("operation not supported with version object");
    Vesk_croak("lobj is not of type version");
}

/* The two predicates: whether the object's hash has `key`. */
static void S_version_has(CV* cv, const char* key) {
    const S_xs_frame f = S_xs_enter();
    if (f.items != 1)
        Vesk_croak_xs_usage(cv, "lobj");
    HV* const hv = (HV*)S_version_lobj(VK_stack_base[f.ax]);
    S_xs_return1(f, hv_exists(hv, key, (I32)std::strlen(key)) ? &VK_sv_yes : &VK_sv_no);
}

void XS_version_is_alpha(CV* cv) { S_version_has(cv, "alpha"); }
void XS_version_is_qv(CV* cv) { S_version_has(cv, "qv"); }

void XS_version_qv(CV* cv) {
    const S_xs_frame f = S_xs_enter();
    /* a call without a value has nothing to parse */
    if (f.items < 1)
        Vesk_croak_xs_usage(cv, "version");
    SV* ver = VK_stack_base[f.ax];
    const char* classname = nullptr;
    if (f.items == 2 && SvOK(VK_stack_base[f.ax + 1])) {
        classname = S_version_classname(ver);
        ver = VK_stack_base[f.ax + 1];
    }
    SV* rv;
    if (SvMAGICAL(ver) && Vesk_mg_find(ver, VESK_MAGIC_vstring)) {
        rv = Vesk_sv_2mortal(Vesk_new_version(ver));
    } else {
        rv = Vesk_sv_newmortal();
        Vesk_sv_setsv_flags(rv, ver, SV_OPT_ASSIGN);
        (void)Vesk_upg_version(rv, true);
    }
    if (classname)
        S_version_rebless(rv, classname);
    S_xs_return1(f, rv);
}

}  // extern "C"




/* ====================================================================== */
/* utf8, Internals and layer functions                                    */
/* ====================================================================== */
/* Thin script-level entries to the UTF-8 conversions, to value flags,
 * reference counts and hash seeds, and to the layer list of a handle.
 * They are registered by Vesk_boot_core_UNIVERSAL above by their C names.
 * Internals:: functions get a reference from their prototype; a call that
 * bypasses it with anything else is refused (HvREHASH with its own
 * message, the others with the usage message), as is a code-point
 * conversion called without its value. */

/* Leaves no result. */
static inline void S_xs_return0(const S_xs_frame& f) {
    VK_stack_sp = VK_stack_base + f.ax - 1;
}

static inline SV* S_xs_bool(bool b) { return b ? &VK_sv_yes : &VK_sv_no; }

/* An integer result: in the calling op's target when it has one (set
 * with its set-magic), else in a temporary. */
static SV* S_xs_integer(IV iv) {
    if (VK_op && VK_op->type == OP_ENTERSUB && (VK_op->private_ & OPpENTERSUB_HASTARG) &&
        VK_op->targ) {
        SV* const targ = VK_curpad[VK_op->targ];
        Vesk_sv_setiv_mg(targ, iv);
        return targ;
    }
    return Vesk_sv_2mortal(Vesk_newSViv(iv));
}

/* Leaves one value where the call may have left no argument slot for it. */
static void S_xs_return1_grown(const S_xs_frame& f, SV* result) {
    S_xs_room(f, 1);
    S_xs_return1(f, result);
}

/* The referent a flag or count function of Internals:: works on; null,
 * with undef as the result, for a call with neither one nor two
 * arguments. */
static SV* S_internals_referent(CV* cv, const S_xs_frame& f, const char* params) {
    if (f.items != 1 && f.items != 2) {
        S_xs_return1_grown(f, &VK_sv_undef);
        return nullptr;
    }
    SV* const rv = VK_stack_base[f.ax];
    if (!SvROK(rv))
        Vesk_croak_xs_usage(cv, params);
    return SvRV(rv);
}

/* The hash a single hash-reference argument refers to, or null. */
static HV* S_hash_argument(const S_xs_frame& f) {
    if (f.items != 1 || !SvROK(VK_stack_base[f.ax]))
        return nullptr;
    SV* const hv = SvRV(VK_stack_base[f.ax]);
    return SvTYPE(hv) == SVt_PVHV ? (HV*)hv : nullptr;
}

/* SvREADONLY and SvREFCNT: with one argument they read the referent's
 * state, with two they set it from the second argument. */
static void S_internals_state(CV* cv, const char* params, SV* (*get)(SV*),
                              SV* (*set)(SV*, SV*)) {
    const S_xs_frame f = S_xs_enter();
    SV* const sv = S_internals_referent(cv, f, params);
    if (!sv)
        return;
    S_xs_return1(f, f.items == 1 ? get(sv) : set(sv, VK_stack_base[f.ax + 1]));
}

static SV* S_readonly_get(SV* sv) { return S_xs_bool(SvREADONLY(sv)); }

static SV* S_readonly_set(SV* sv, SV* on) {
    if (!SvTRUE(on)) {
        SvREADONLY_off(sv);
        return &VK_sv_no;
    }
    SvREADONLY_on(sv);
    return &VK_sv_yes;
}

/* The count, not counting the reference made for this call. */
static SV* S_refcnt_get(SV* sv) { return Vesk_sv_2mortal(Vesk_newSViv((IV)SvREFCNT(sv) - 1)); }

static SV* S_refcnt_set(SV* sv, SV* count) {
    SvREFCNT(sv) = (U32)SvIV(count);
    return Vesk_sv_2mortal(Vesk_newSViv((IV)SvREFCNT(sv)));
}

/* The frame of a utf8:: function that takes exactly one value. */
static S_xs_frame S_utf8_enter(CV* cv) {
    const S_xs_frame f = S_xs_enter();
    if (f.items != 1)
        Vesk_croak_xs_usage(cv, "sv");
    return f;
}

extern "C" {

void XS_utf8_is_utf8(CV* cv) {
    const S_xs_frame f = S_utf8_enter(cv);
    SV* const sv = VK_stack_base[f.ax];
    SvGETMAGIC(sv);
    S_xs_return1(f, S_xs_bool(SvUTF8(sv)));
}

void XS_utf8_valid(CV* cv) {
    const S_xs_frame f = S_utf8_enter(cv);
    SV* const sv = VK_stack_base[f.ax];
    STRLEN len;
    const char* const s = SvPV_const(sv, len);
    S_xs_return1(f, S_xs_bool(!SvUTF8(sv) || Vesk_is_utf8_string((const U8*)s, len)));
}

void XS_utf8_encode(CV* cv) {
    const S_xs_frame f = S_utf8_enter(cv);
    Vesk_sv_utf8_encode(VK_stack_base[f.ax]);
    S_xs_return0(f);
}

void XS_utf8_decode(CV* cv) {
    const S_xs_frame f = S_utf8_enter(cv);
    const bool ok = Vesk_sv_utf8_decode(VK_stack_base[f.ax]);
    S_xs_return1(f, S_xs_bool(ok));
}

void XS_utf8_upgrade(CV* cv) {
    const S_xs_frame f = S_utf8_enter(cv);
    const STRLEN len = Vesk_sv_utf8_upgrade_flags_grow(VK_stack_base[f.ax], SV_OPT_GMAGIC, 0);
    S_xs_return1(f, S_xs_integer((IV)len));
}

void XS_utf8_downgrade(CV* cv) {
    const S_xs_frame f = S_xs_enter();
    if (f.items < 1 || f.items > 2)
        Vesk_croak_xs_usage(cv, "sv, failok=0");
    /* only the low byte of failok counts */
    const U8 failok = f.items > 1 ? (U8)SvIV(VK_stack_base[f.ax + 1]) : 0;
    const bool ok = Vesk_sv_utf8_downgrade(VK_stack_base[f.ax], failok != 0);
    S_xs_return1(f, S_xs_bool(ok));
}

/* Native and Unicode code points are one and the same here. */
static void S_utf8_same_code_point(CV* cv) {
    const S_xs_frame f = S_utf8_enter(cv);
    const UV uv = SvUV(VK_stack_base[f.ax]);
    S_xs_return1(f, Vesk_sv_2mortal(Vesk_newSViv((IV)uv)));
}

void XS_utf8_native_to_unicode(CV* cv) { S_utf8_same_code_point(cv); }
void XS_utf8_unicode_to_native(CV* cv) { S_utf8_same_code_point(cv); }

void XS_Internals_SvREADONLY(CV* cv) {
    S_internals_state(cv, "SCALAR[, ON]", S_readonly_get, S_readonly_set);
}

void XS_Internals_SvREFCNT(CV* cv) {
    S_internals_state(cv, "SCALAR[, REFCOUNT]", S_refcnt_get, S_refcnt_set);
}

void XS_Internals_hv_clear_placehold(CV* cv) {
    const S_xs_frame f = S_xs_enter();
    HV* const hv = S_hash_argument(f);
    if (!hv)
        Vesk_croak_xs_usage(cv, "hv");
    Vesk_hv_clear_placeholders(hv);
    S_xs_return0(f);
}

void XS_Internals_hash_seed(CV* cv) {
    (void)cv;
    const S_xs_frame f = S_xs_enter();
    S_xs_return1_grown(f, Vesk_sv_2mortal(Vesk_newSVuv((UV)VK_hash_seed)));
}

void XS_Internals_rehash_seed(CV* cv) {
    (void)cv;
    const S_xs_frame f = S_xs_enter();
    S_xs_return1_grown(f, Vesk_sv_2mortal(Vesk_newSVuv((UV)VK_rehash_seed)));
}

void XS_Internals_HvREHASH(CV* cv) {
    (void)cv;
    const S_xs_frame f = S_xs_enter();
    HV* const hv = S_hash_argument(f);
    if (!hv)
        Vesk_croak("Internals::HvREHASH $hashref");
    S_xs_return1(f, S_xs_bool(HvREHASH(hv)));
}

}  // extern "C"

/* The glob a get_layers handle argument names, or null: a glob, a
 * reference to one, or the name of an existing handle. A tied argument
 * is fetched once. */
static GV* S_layers_glob(SV* sv) {
    SvGETMAGIC(sv);
    if (SvTYPE(sv) == SVt_PVGV && isGV_with_GP(sv))
        return (GV*)sv;
    if (SvROK(sv) && SvTYPE(SvRV(sv)) == SVt_PVGV && isGV_with_GP(SvRV(sv)))
        return (GV*)SvRV(sv);
    if (!SvPOKp(sv))
        return nullptr;
    STRLEN len;
    const char* const name = SvPV_nomg_const(sv, len);
    return Vesk_gv_fetchpvn_flags(name, len, SvUTF8(sv) ? GVFETCH_UTF8 : 0, SVt_PVIO);
}

/* Whether a get_layers option key is `want`, byte for byte. */
static bool S_layers_key_is(const char* key, STRLEN len, const char* want) {
    return len == std::strlen(want) && std::memcmp(key, want, len) == 0;
}

extern "C" void XS_VeskIO_get_layers(CV* cv) {
    const S_xs_frame f = S_xs_enter();
    if (f.items < 1 || f.items % 2 == 0)
        Vesk_croak_xs_usage(cv, "filehandle[,args]");
    bool input = true;
    bool details = false;
    for (I32 i = 1; i < f.items; i += 2) {
        STRLEN klen;
        const char* const key = SvPV_const(VK_stack_base[f.ax + i], klen);
        SV* const value = VK_stack_base[f.ax + i + 1];
        if (S_layers_key_is(key, klen, "input"))
            input = SvTRUE(value);
        else if (S_layers_key_is(key, klen, "output"))
            input = !SvTRUE(value);
        else if (S_layers_key_is(key, klen, "details"))
            details = SvTRUE(value);
        else
            Vesk_croak("get_layers: unknown argument '%s'", key);
    }
    GV* const gv = S_layers_glob(VK_stack_base[f.ax]);
    IO* const io = gv ? GvIO(gv) : nullptr;
    if (!io) {
        S_xs_return0(f);
        return;
    }
    AV* const av = VeskIO_get_layers(input ? IoIFP(io) : IoOFP(io));
    /* three entries per layer, top first; at most three results each */
    const SSize_t count = AvFILLp(av) + 1;
    SV** sp = VK_stack_base + f.ax - 1;
    EXTEND(sp, (I32)count);
    SV** const entries = AvARRAY(av);
    for (SSize_t i = count - 3; i >= 0; i -= 3) {
        SV* const name = entries[i];
        SV* const arg = entries[i + 1];
        SV* const flags = entries[i + 2];
        const bool name_ok = name && SvPOK(name);
        const bool arg_ok = arg && SvPOK(arg);
        const bool flags_ok = flags && SvIOK(flags);
        if (details) {
            PUSHs(name_ok ? Vesk_sv_2mortal(SvREFCNT_inc_NN(name)) : &VK_sv_undef);
            PUSHs(arg_ok ? Vesk_newSVpvn_flags(SvPVX(arg), SvCUR(arg),
                                               (SvUTF8(arg) ? SVf_UTF8 : 0) | SVs_TEMP)
                         : &VK_sv_undef);
            PUSHs(flags_ok ? Vesk_sv_2mortal(SvREFCNT_inc_NN(flags)) : &VK_sv_undef);
            continue;
        }
        if (name_ok && arg_ok)
            PUSHs(Vesk_sv_2mortal(Vesk_newSVpvf("%-p(%-p)", (void*)name, (void*)arg)));
        else if (name_ok)
            PUSHs(Vesk_sv_2mortal(SvREFCNT_inc_NN(name)));
        else
            PUSHs(&VK_sv_undef);
        if (flags_ok && (SvIVX(flags) & VESKIO_F_UTF8))
            PUSHs(Vesk_newSVpvn_flags("utf8", 4, SVs_TEMP));
    }
    SvREFCNT_dec(av);
    VK_stack_sp = sp;
}

/* ====================================================================== */
/* Regex introspection and named-capture tie functions                    */
/* ====================================================================== */
/* The re:: functions and the methods of the class %+ and %- are tied to.
 * Named-capture work belongs to the engine that compiled the pattern: these
 * functions pick the pattern, build the request word for its named_buff
 * and named_buff_iter operations and shape what comes back. The pattern
 * they read is that of the last successful match in scope (VK_curpm). */

/* The pattern modifiers re::regexp_pattern reports, by flag bit from 0x1. */
static constexpr char RX_MODIFIER_LETTERS[] = "msixp";

/* The pattern of the last successful match, or null. */
static REGEXP* S_current_re(void) {
    return VK_curpm ? VK_curpm->pmregexp : nullptr;
}

/* An engine result as the function's one value: a temporary, or undef. */
static void S_xs_return_result(const S_xs_frame& f, SV* result) {
    S_xs_return1(f, result ? Vesk_sv_2mortal(result) : &VK_sv_undef);
}

static inline void S_xs_return_empty(const S_xs_frame& f) {
    VK_stack_sp = VK_stack_base + f.ax - 1;
}

/* The "all" argument of regname and regnames picks the request word. */
static U32 S_which(const S_xs_frame& f, I32 idx) {
    return f.items > idx && SvTRUE(VK_stack_base[f.ax + idx]) ? NAMED_ALL : NAMED_ONE;
}

extern "C" {

void XS_re_is_regexp(CV* cv) {
    const S_xs_frame f = S_xs_enter();
    if (f.items != 1)
        Vesk_croak_xs_usage(cv, "sv");
    S_xs_return1(f, Vesk_get_re_arg(VK_stack_base[f.ax]) ? &VK_sv_yes : &VK_sv_no);
}

void XS_re_regname(CV* cv) {
    const S_xs_frame f = S_xs_enter();
    if (f.items < 1 || f.items > 2)
        Vesk_croak_xs_usage(cv, "name[, all ]");
    REGEXP* const rx = S_current_re();
    if (!rx) {
        S_xs_return1(f, &VK_sv_undef);
        return;
    }
    const U32 flags = S_which(f, 1) | NAMED_REGNAME | NAMED_FETCH;
    S_xs_return_result(f, RX_BODY(rx)->engine->named_buff(rx, VK_stack_base[f.ax], nullptr, flags));
}

void XS_re_regnames(CV* cv) {
    const S_xs_frame f = S_xs_enter();
    if (f.items > 1)
        Vesk_croak_xs_usage(cv, "[all]");
    REGEXP* const rx = S_current_re();
    SV* const names =
        rx ? RX_BODY(rx)->engine->named_buff(rx, nullptr, nullptr, S_which(f, 0) | NAMED_REGNAMES)
           : nullptr;
    if (!names) {
        S_xs_room(f, 1);
        S_xs_return1(f, &VK_sv_undef);
        return;
    }
    /* released with the temporaries, also when an element is missing */
    (void)Vesk_sv_2mortal(names);
    AV* const av = (AV*)SvRV(names);
    const I32 count = (I32)(AvFILLp(av) + 1);
    S_xs_room(f, count);
    for (I32 i = 0; i < count; i++) {
        SV* const name = AvARRAY(av)[i];
        if (!name)
            Vesk_croak("NULL array element in re::regnames()");
        VK_stack_base[f.ax + i] = Vesk_sv_2mortal(SvREFCNT_inc(name));
    }
    VK_stack_sp = VK_stack_base + f.ax + count - 1;
}

void XS_re_regnames_count(CV* cv) {
    const S_xs_frame f = S_xs_enter();
    if (f.items != 0)
        Vesk_croak_xs_usage(cv, "");
    REGEXP* const rx = S_current_re();
    S_xs_room(f, 1);
    if (!rx) {
        S_xs_return1(f, &VK_sv_undef);
        return;
    }
    S_xs_return_result(f, RX_BODY(rx)->engine->named_buff(rx, nullptr, nullptr,
                                                          NAMED_REGNAMES_COUNT));
}

void XS_re_regexp_pattern(CV* cv) {
    const S_xs_frame f = S_xs_enter();
    if (f.items != 1)
        Vesk_croak_xs_usage(cv, "sv");
    I32 gimme = OP_GIMME(VK_op, -1);
    if (gimme == -1)
        gimme = Vesk_block_gimme();
    REGEXP* const rx = Vesk_get_re_arg(VK_stack_base[f.ax]);
    if (!rx) {
        S_xs_return1(f, gimme == G_ARRAY ? &VK_sv_undef : &VK_sv_no);
        return;
    }
    if (gimme != G_ARRAY) {
        S_xs_return1(f, Vesk_sv_mortalcopy((SV*)rx));
        return;
    }
    /* the text as written: the wrapped form less its prefix and its close */
    const STRLEN prefix = RX_BODY(rx)->prefix_len;
    SV* const text = Vesk_sv_2mortal(
        Vesk_newSVpvn(SvPVX((SV*)rx) + prefix, SvCUR((SV*)rx) - prefix - 1));
    if (SvUTF8((SV*)rx))
        SvUTF8_on(text);
    char letters[sizeof RX_MODIFIER_LETTERS];
    STRLEN n = 0;
    for (STRLEN i = 0; i + 1 < sizeof RX_MODIFIER_LETTERS; i++)
        if (RX_BODY(rx)->extflags & (1u << i))
            letters[n++] = RX_MODIFIER_LETTERS[i];
    S_xs_room(f, 2);
    VK_stack_base[f.ax] = text;
    VK_stack_base[f.ax + 1] = Vesk_sv_2mortal(Vesk_newSVpvn(letters, n));
    VK_stack_sp = VK_stack_base + f.ax + 1;
}

}  // extern "C"

/* The tie methods start alike: their argument count, then the current
 * pattern and the request word of the tie object, a reference to it. Null
 * when there is no match to read or the invocant is not a tie object. */
static REGEXP* S_named_capture(CV* cv, const S_xs_frame& f, I32 items, const char* usage,
                               U32* flags) {
    if (f.items != items)
        Vesk_croak_xs_usage(cv, usage);
    REGEXP* const rx = S_current_re();
    SV* const obj = VK_stack_base[f.ax];
    if (!rx || !SvROK(obj))
        return nullptr;
    *flags = (U32)SvIV(SvRV(obj));
    return rx;
}

/* The lookups: one value in place of the arguments, undef without a match. */
static void S_named_lookup(CV* cv, I32 items, const char* usage, U32 op) {
    const S_xs_frame f = S_xs_enter();
    U32 flags = 0;
    REGEXP* const rx = S_named_capture(cv, f, items, usage, &flags);
    if (!rx) {
        S_xs_return1(f, &VK_sv_undef);
        return;
    }
    SV* const key = items > 1 ? VK_stack_base[f.ax + 1] : nullptr;
    const reg_engine* const eng = RX_BODY(rx)->engine;
    if (op & (NAMED_FIRSTKEY | NAMED_NEXTKEY)) {
        S_xs_return_result(f, eng->named_buff_iter(rx, key, flags | op));
        return;
    }
    SV* const result = eng->named_buff(rx, key, nullptr, flags | op);
    if (op == NAMED_EXISTS)     /* the engine answers with yes or no */
        S_xs_return1(f, result ? result : &VK_sv_undef);
    else
        S_xs_return_result(f, result);
}

/* The changes: the engine decides; without a match they are refused. */
static void S_named_change(CV* cv, I32 items, const char* usage, U32 op) {
    const S_xs_frame f = S_xs_enter();
    U32 flags = 0;
    REGEXP* const rx = S_named_capture(cv, f, items, usage, &flags);
    if (!rx) {
        /* local() on an element of %+ stores while it sets up */
        if (op == NAMED_STORE && VK_localizing) {
            S_xs_return1(f, &VK_sv_undef);
            return;
        }
        Vesk_croak("%s", VK_no_modify);
    }
    SV* const key = items > 1 ? VK_stack_base[f.ax + 1] : nullptr;
    SV* const value = items > 2 ? VK_stack_base[f.ax + 2] : nullptr;
    SV* const result = RX_BODY(rx)->engine->named_buff(rx, key, value, flags | op);
    if (result)
        (void)Vesk_sv_2mortal(result);
    S_xs_return_empty(f);
}

extern "C" {

void XS_Tie_Hash_NamedCapture_FETCH(CV* cv) { S_named_lookup(cv, 2, "$key, $flags", NAMED_FETCH); }
void XS_Tie_Hash_NamedCapture_STORE(CV* cv) {
    S_named_change(cv, 3, "$key, $value, $flags", NAMED_STORE);
}
void XS_Tie_Hash_NamedCapture_DELETE(CV* cv) {
    S_named_change(cv, 2, "$key, $flags", NAMED_DELETE);
}
void XS_Tie_Hash_NamedCapture_CLEAR(CV* cv) { S_named_change(cv, 1, "$flags", NAMED_CLEAR); }
void XS_Tie_Hash_NamedCapture_EXISTS(CV* cv) {
    S_named_lookup(cv, 2, "$key, $flags", NAMED_EXISTS);
}
void XS_Tie_Hash_NamedCapture_FIRSTK(CV* cv) { S_named_lookup(cv, 1, "", NAMED_FIRSTKEY); }
void XS_Tie_Hash_NamedCapture_NEXTK(CV* cv) { S_named_lookup(cv, 2, "$lastkey", NAMED_NEXTKEY); }
void XS_Tie_Hash_NamedCapture_SCALAR(CV* cv) { S_named_lookup(cv, 1, "", NAMED_SCALAR); }

void XS_Tie_Hash_NamedCapture_flags(CV* cv) {
    const S_xs_frame f = S_xs_enter();
    if (f.items != 0)
        Vesk_croak_xs_usage(cv, "");
    S_xs_room(f, 2);
    VK_stack_base[f.ax] = Vesk_sv_2mortal(Vesk_newSVuv(NAMED_ONE));
    VK_stack_base[f.ax + 1] = Vesk_sv_2mortal(Vesk_newSVuv(NAMED_ALL));
    VK_stack_sp = VK_stack_base + f.ax + 1;
}

}  // extern "C"
