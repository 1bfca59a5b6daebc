/* scalars.cpp: the accessors of scalar values (head, integer, double and
 * string slots, magic chain and blessing, patterns, lvalues, compiled
 * search strings) and of magic entries. Each reads the value as it is:
 * only IV, NV and the search table convert a value whose slot is not
 * valid. */
#include "introspect.h"

#include <cstring>

using sv_uv_field = intro_field<SV, UV>;
using sv_iv_field = intro_field<SV, IV>;
using sv_nv_field = intro_field<SV, NV>;
using sv_sv_field = intro_field<SV, const SV*>;

/* The search table of a compiled search string follows its bytes and
 * their NUL; strings of two bytes or fewer are compiled without one. */
static constexpr STRLEN BM_TABLE_SIZE = 256;
static constexpr STRLEN BM_MIN_TABLE_CUR = 3;

// PVBM and TABLE both read up to 256 bytes beyond the string and its NUL, so this test has to pass
// before either does so. The type is checked first, and isGV_with_GP then rules out real globs,
// which share SVt_PVGV with compiled search strings. A string of 2 bytes fails the length test;
// one of 3 passes.
static bool S_has_bm_table(const SV* sv) {
    return SvTYPE(sv) == SVt_PVGV && SvVALID(sv) && !isGV_with_GP(sv) && SvPOKp(sv) && SvPVX_const(sv) &&
           SvCUR(sv) >= BM_MIN_TABLE_CUR;
}

// Each row ties a script-level name and the kind of object it accepts to a reader, and one XS body
// serves the whole table. POK, ROK and MAGICAL return the masked flag bits rather than 0 or 1, so
// callers should test them for non-zero. TARGOFF and TARGLEN go through U32: only the low 32 bits
// are reported, and a stored -1 reads as 4294967295.
static const sv_uv_field S_uv_fields[] = {
    {"Introspect::SV::SvTYPE", KIND_SV, [](const SV* sv) -> UV { return SvFLAGS(sv) & SVTYPEMASK; }},
    {"Introspect::SV::REFCNT", KIND_SV, [](const SV* sv) -> UV { return SvREFCNT(sv); }},
    {"Introspect::SV::FLAGS", KIND_SV, [](const SV* sv) -> UV { return SvFLAGS(sv); }},
    {"Introspect::SV::POK", KIND_SV, [](const SV* sv) -> UV { return SvFLAGS(sv) & SVf_POK; }},
    {"Introspect::SV::ROK", KIND_SV, [](const SV* sv) -> UV { return SvFLAGS(sv) & SVf_ROK; }},
    {"Introspect::SV::MAGICAL", KIND_SV, [](const SV* sv) -> UV { return SvFLAGS(sv) & SVs_MAGICAL; }},
    {"Introspect::IV::UVX", KIND_IV, [](const SV* sv) -> UV { return SvUVX(sv); }},
    {"Introspect::NV::COP_SEQ_RANGE_LOW", KIND_NV, [](const SV* sv) -> UV { return COP_SEQ_RANGE_LOW(sv); }},
    {"Introspect::NV::COP_SEQ_RANGE_HIGH", KIND_NV, [](const SV* sv) -> UV { return COP_SEQ_RANGE_HIGH(sv); }},
    {"Introspect::NV::PARENT_PAD_INDEX", KIND_NV, [](const SV* sv) -> UV { return PARENT_PAD_INDEX(sv); }},
    {"Introspect::NV::PARENT_FAKELEX_FLAGS", KIND_NV, [](const SV* sv) -> UV { return PARENT_FAKELEX_FLAGS(sv); }},
    {"Introspect::PV::LEN", KIND_PV, [](const SV* sv) -> UV { return SvLEN(sv); }},
    {"Introspect::PV::CUR", KIND_PV, [](const SV* sv) -> UV { return SvCUR(sv); }},
    {"Introspect::PVLV::TARGOFF", KIND_PVLV, [](const SV* sv) -> UV { return (U32)LvTARGOFF(sv); }},
    {"Introspect::PVLV::TARGLEN", KIND_PVLV, [](const SV* sv) -> UV { return (U32)LvTARGLEN(sv); }},
    {"Introspect::BM::PREVIOUS", KIND_BM, [](const SV* sv) -> UV { return Vesk_bm_fields(sv).previous; }},
    {"Introspect::BM::RARE", KIND_BM, [](const SV* sv) -> UV { return Vesk_bm_fields(sv).rare; }},
};
XS(XS_Introspect_sv_uv) { intro_field_body(cv, S_uv_fields); }

// IVX reads the integer slot whatever the flags say, whereas IV converts when the slot is not
// valid. The needs64bits row compares the slot with itself cut to 32 bits: 2147483647 survives and
// gives 0, while 2147483648 becomes -2147483648 and gives 1. REGEX returns the address of the
// value itself, as a number that identifies the pattern.
static const sv_iv_field S_iv_fields[] = {
    {"Introspect::IV::IV", KIND_IV, [](const SV* sv) -> IV {
         // A valid slot is returned directly. Otherwise the conversion may run get magic and
         // change the value, which is why the const has to be cast away: this row is not a pure
         // read.
         return SvIOK(sv) ? SvIVX(sv) : Vesk_sv_2iv_flags(const_cast<SV*>(sv), SV_OPT_GMAGIC);
     }},
    {"Introspect::IV::IVX", KIND_IV, [](const SV* sv) -> IV { return SvIVX(sv); }},
    {"Introspect::IV::needs64bits", KIND_IV, [](const SV* sv) -> IV { return SvIVX(sv) != (I32)SvIVX(sv); }},
    {"Introspect::REGEXP::REGEX", KIND_REGEXP, [](const SV* sv) -> IV { return (IV)(uintptr_t)sv; }},
    {"Introspect::BM::USEFUL", KIND_BM, [](const SV* sv) -> IV { return BmUSEFUL(sv); }},
};
XS(XS_Introspect_sv_iv) { intro_field_body(cv, S_iv_fields); }

// The same split as for integers: NV converts a value whose double slot is not valid, NVX returns
// the slot as it stands.
static const sv_nv_field S_nv_fields[] = {
    {"Introspect::NV::NV", KIND_NV,
     [](const SV* sv) -> NV { return SvNOK(sv) ? SvNVX(sv) : Vesk_sv_2nv(const_cast<SV*>(sv)); }},
    {"Introspect::NV::NVX", KIND_NV, [](const SV* sv) -> NV { return SvNVX(sv); }},
};
XS(XS_Introspect_sv_nv) { intro_field_body(cv, S_nv_fields); }

// A bare char pointer carries no length, so a string with an embedded NUL can only be seen up to
// that NUL here: of the three bytes a, NUL, b just the a is visible. PV::PV passes a length and
// copies all three.
static const intro_field<SV, const char*> S_pv_fields[] = {
    {"Introspect::PV::PVX", KIND_PV, [](const SV* sv) -> const char* { return SvPVX_const(sv); }},
};
XS(XS_Introspect_sv_pv) { intro_field_body(cv, S_pv_fields); }

// Both readers hand back the stored pointer without taking a reference, and it may be null, as for
// a value that was never blessed.
static const sv_sv_field S_sv_fields[] = {
    {"Introspect::PVMG::SvSTASH", KIND_PVMG, [](const SV* sv) -> const SV* { return (SV*)SvSTASH(sv); }},
    {"Introspect::PVLV::TARG", KIND_PVLV, [](const SV* sv) -> const SV* { return LvTARG(sv); }},
};
XS(XS_Introspect_sv_sv) { intro_field_body(cv, S_sv_fields); }

/* ---- One body each --------------------------------------------------------- */
XS(XS_Introspect__SV_object_2svref) {
    dXSARGS;
    SV* const sv = intro_arg<SV>(cv, ax, items, KIND_SV);
    // The new reference holds its own count on the value, so the value outlives the introspection
    // object if the script keeps the reference. The reference itself is mortal and needs no
    // release here. This is the inverse of svref_2object.
    intro_return_sv(ax, Vesk_sv_2mortal(Vesk_newRV(sv)));
}

/* The referent of a reference; registered as IV::RV and PV::RV. */
XS(XS_Introspect__SV_RV) {
    dXSARGS;
    const SV* const sv = intro_arg<const SV>(cv, ax, items, KIND_SV);
    // The reference pointer shares its slot with other kinds of content, so it may only be
    // followed once the ROK flag says that a reference is stored there.
    if (!SvROK(sv))
        Vesk_croak("argument is not SvROK");
    intro_return_sv(ax, intro_new_sv(SvRV_const(sv)));
}

XS(XS_Introspect__IV_packiv) {
    dXSARGS;
    const SV* const sv = intro_arg<const SV>(cv, ax, items, KIND_IV);
    // The bytes come out most significant first on any host, because they are taken by shifting
    // and not by copying memory: the shift runs from 56 at i = 0 down to 0 at i = 7. The value 258
    // gives six zero bytes, then 01 and 02. Going through U64 keeps the shifts of negative values
    // well defined, so -1 gives eight FF bytes. The slot is read raw, without conversion.
    const U64 v = (U64)SvIVX(sv);
    char bytes[8];
    for (int i = 0; i < 8; i++)
        bytes[i] = (char)(v >> (8 * (7 - i)));
    intro_return_sv(ax, Vesk_sv_2mortal(Vesk_newSVpvn(bytes, sizeof bytes)));
}

XS(XS_Introspect__PV_PV) {
    dXSARGS;
    const SV* const sv = intro_arg<const SV>(cv, ax, items, KIND_PV);
    // A new mortal starts out undefined, and that is what the caller gets when the value holds no
    // valid string. An empty string is still a defined result.
    SV* const result = Vesk_sv_newmortal();
    if (SvPOK(sv) && SvPVX_const(sv)) {
        // The length is only doubted when the value owns a buffer (LEN is not 0) and CUR leaves no
        // room in it for the NUL. With LEN 16, a CUR of 15 is accepted, while a CUR of 900 makes
        // strnlen look for the end within the 16 bytes.
        STRLEN len = SvCUR(sv);
        /* a pad name uses its length field for something else: the name
         * ends at its NUL, which lies within the buffer */
        if (SvLEN(sv) && SvCUR(sv) >= SvLEN(sv))
            len = strnlen(SvPVX_const(sv), SvLEN(sv));
        Vesk_sv_setpvn(result, SvPVX_const(sv), len);
        // Copying the bytes does not copy the flag. Without it a multi-byte character would come
        // back as several separate characters.
        if (SvUTF8(sv))
            SvUTF8_on(result);
    }
    intro_return_sv(ax, result);
}

/* The bytes of a compiled search string and its table; the table is
 * counted only where one was built. */
XS(XS_Introspect__PV_PVBM) {
    dXSARGS;
    const SV* const sv = intro_arg<const SV>(cv, ax, items, KIND_PV);
    SV* const result = Vesk_sv_newmortal();
    if (SvPVX_const(sv)) {
        // The extra bytes are the NUL plus the table: a search string of 5 bytes with a table
        // yields 5 + 1 + 256 = 262 bytes. Without a table just the CUR bytes are copied.
        const STRLEN extra = S_has_bm_table(sv) ? 1 + BM_TABLE_SIZE : 0;
        Vesk_sv_setpvn(result, SvPVX_const(sv), SvCUR(sv) + extra);
    }
    intro_return_sv(ax, result);
}

XS(XS_Introspect__PVMG_MAGIC) {
    dXSARGS;
    const SV* const sv = intro_arg<const SV>(cv, ax, items, KIND_PVMG);
    // The chain is walked twice: once to count, so that the stack can be extended before anything
    // is written, and once to fill it. The first result overwrites the argument's slot, which is
    // fine because sv has already been taken from it. A value without magic returns an empty list.
    I32 n = 0;
    for (const MAGIC* mg = SvMAGIC(sv); mg; mg = mg->mg_moremagic)
        n++;
    XS_EXTEND(n);
    I32 i = 0;
    for (const MAGIC* mg = SvMAGIC(sv); mg; mg = mg->mg_moremagic)
        ST(i++) = intro_mg_object(Vesk_sv_newmortal(), mg);
    XSRETURN(n);
}


XS(XS_Introspect__REGEXP_precomp) {
    dXSARGS;
    intro_return_sv(ax, intro_precomp(intro_arg<const SV>(cv, ax, items, KIND_REGEXP)));
}

XS(XS_Introspect__PVLV_TYPE) {
    dXSARGS;
    const SV* const sv = intro_arg<const SV>(cv, ax, items, KIND_PVLV);
    const char type = LvTYPE(sv);
    intro_return_pvn(ax, &type, 1);
}

XS(XS_Introspect__BM_TABLE) {
    dXSARGS;
    const SV* const sv = intro_arg<const SV>(cv, ax, items, KIND_BM);
    SV* const result = Vesk_sv_newmortal();
    // The table starts after the string and its NUL, at offset 6 for a string of 5 bytes. If there
    // is no table the result stays undefined.
    if (S_has_bm_table(sv))
        Vesk_sv_setpvn(result, SvPVX_const(sv) + SvCUR(sv) + 1, BM_TABLE_SIZE);
    intro_return_sv(ax, result);
}

/* ---- Magic entries ------------------------------------------------------- */
using mg_uv_field = intro_field<MAGIC, UV>;
static const mg_uv_field S_mg_uv_fields[] = {
    {"Introspect::MAGIC::PRIVATE", KIND_MAGIC, [](const MAGIC* mg) -> UV { return mg->mg_private; }},
    {"Introspect::MAGIC::FLAGS", KIND_MAGIC, [](const MAGIC* mg) -> UV { return mg->mg_flags; }},
};
XS(XS_Introspect_mg_uv) { intro_field_body(cv, S_mg_uv_fields); }

// The length is returned signed because negative values are markers and not sizes; see how
// MAGIC::PTR treats HEf_SVKEY.
static const intro_field<MAGIC, IV> S_mg_iv_fields[] = {
    {"Introspect::MAGIC::LENGTH", KIND_MAGIC, [](const MAGIC* mg) -> IV { return mg->mg_len; }},
};
XS(XS_Introspect_mg_iv) { intro_field_body(cv, S_mg_iv_fields); }

static const intro_field<MAGIC, const SV*> S_mg_sv_fields[] = {
    {"Introspect::MAGIC::OBJ", KIND_MAGIC, [](const MAGIC* mg) -> const SV* { return mg->mg_obj; }},
};
XS(XS_Introspect_mg_sv) { intro_field_body(cv, S_mg_sv_fields); }

XS(XS_Introspect__MAGIC_MOREMAGIC) {
    dXSARGS;
    const MAGIC* const mg = intro_arg<const MAGIC>(cv, ax, items, KIND_MAGIC);
    // The end of the chain is reported as undef, so a script can step from entry to entry until it
    // gets a false value. PVMG::MAGIC returns the whole chain at once instead.
    intro_return_sv(ax, mg->mg_moremagic ? intro_mg_object(Vesk_sv_newmortal(), mg->mg_moremagic)
                                         : &VK_sv_undef);
}

XS(XS_Introspect__MAGIC_TYPE) {
    dXSARGS;
    const MAGIC* const mg = intro_arg<const MAGIC>(cv, ax, items, KIND_MAGIC);
    intro_return_pvn(ax, &mg->mg_type, 1);
}

XS(XS_Introspect__MAGIC_REGEX) {
    dXSARGS;
    const MAGIC* const mg = intro_arg<const MAGIC>(cv, ax, items, KIND_MAGIC);
    // What mg_obj points to depends on the type of the entry, so the type is checked before the
    // pointer is given out as a pattern's address. For a regexp value it is the same number that
    // REGEXP::REGEX returns.
    if (mg->mg_type != VESK_MAGIC_qr)
        Vesk_croak("REGEX is only meaningful on r-magic");
    ext_return_iv(ax, (IV)(uintptr_t)mg->mg_obj);
}

XS(XS_Introspect__MAGIC_precomp) {
    dXSARGS;
    const MAGIC* const mg = intro_arg<const MAGIC>(cv, ax, items, KIND_MAGIC);
    if (mg->mg_type != VESK_MAGIC_qr)
        Vesk_croak("precomp is only meaningful on r-magic");
    const SV* const rx = mg->mg_obj;
    // Even in an entry of the right type the object may be null or something other than a regexp;
    // the pattern text is then undefined rather than read from the wrong structure.
    intro_return_sv(ax, rx && SvTYPE(rx) == SVt_REGEXP ? intro_precomp(rx) : Vesk_sv_newmortal());
}

XS(XS_Introspect__MAGIC_PTR) {
    dXSARGS;
    const MAGIC* const mg = intro_arg<const MAGIC>(cv, ax, items, KIND_MAGIC);
    SV* result;
    // The sign of mg_len decides what mg_ptr is. Zero or more is a byte count, so a length of 0
    // with a non-null pointer gives an empty string, not undef. HEf_SVKEY means that the pointer
    // is really a value, which is returned as an object. Under any other negative length the
    // pointer's content is unknown, and the result is undefined.
    if (!mg->mg_ptr)
        result = Vesk_sv_newmortal();
    else if (mg->mg_len >= 0)
        result = Vesk_sv_2mortal(Vesk_newSVpvn(mg->mg_ptr, (STRLEN)mg->mg_len));
    else if (mg->mg_len == HEf_SVKEY)
        result = intro_new_sv((const SV*)mg->mg_ptr);
    else
        result = Vesk_sv_newmortal();
    intro_return_sv(ax, result);
}

// Every table must be registered with the body that reads that same table, since the body looks up
// its row in it. The rows of single functions follow; their list has to end with the row of nulls,
// as no count is passed along.
void intro_boot_scalars(void) {
    intro_register_rows(S_uv_fields, XS_Introspect_sv_uv);
    intro_register_rows(S_iv_fields, XS_Introspect_sv_iv);
    intro_register_rows(S_nv_fields, XS_Introspect_sv_nv);
    intro_register_rows(S_pv_fields, XS_Introspect_sv_pv);
    intro_register_rows(S_sv_fields, XS_Introspect_sv_sv);
    intro_register_rows(S_mg_uv_fields, XS_Introspect_mg_uv);
    intro_register_rows(S_mg_iv_fields, XS_Introspect_mg_iv);
    intro_register_rows(S_mg_sv_fields, XS_Introspect_mg_sv);
    static const xs_function functions[] = {
        {"Introspect::SV::object_2svref", XS_Introspect__SV_object_2svref, nullptr},
        {"Introspect::IV::packiv", XS_Introspect__IV_packiv, nullptr},
        {"Introspect::IV::RV", XS_Introspect__SV_RV, nullptr},
        {"Introspect::PV::RV", XS_Introspect__SV_RV, nullptr},
        {"Introspect::PV::PV", XS_Introspect__PV_PV, nullptr},
        {"Introspect::PV::PVBM", XS_Introspect__PV_PVBM, nullptr},
        {"Introspect::PVMG::MAGIC", XS_Introspect__PVMG_MAGIC, nullptr},
        {"Introspect::REGEXP::precomp", XS_Introspect__REGEXP_precomp, nullptr},
        {"Introspect::PVLV::TYPE", XS_Introspect__PVLV_TYPE, nullptr},
        {"Introspect::BM::TABLE", XS_Introspect__BM_TABLE, nullptr},
        {"Introspect::MAGIC::MOREMAGIC", XS_Introspect__MAGIC_MOREMAGIC, nullptr},
        {"Introspect::MAGIC::TYPE", XS_Introspect__MAGIC_TYPE, nullptr},
        {"Introspect::MAGIC::REGEX", XS_Introspect__MAGIC_REGEX, nullptr},
        {"Introspect::MAGIC::precomp", XS_Introspect__MAGIC_precomp, nullptr},
        {"Introspect::MAGIC::PTR", XS_Introspect__MAGIC_PTR, nullptr},
        {nullptr, nullptr, nullptr},
    };
    Vesk_xs_register(functions, INTRO_FILE);
}
