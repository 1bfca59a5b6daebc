/* containers.cpp: the accessors of globs, I/O handles, arrays, formats,
 * code values, hashes, hash entries and hints chains. A glob's slots are
 * read through its GP: on a glob without one they give what a missing
 * slot gives (a null object, 0 or undef). Array elements are read
 * straight from the element array and only up to its own last index,
 * whatever a tied array's size method says. */
#include "introspect.h"

#include <cstring>
#include <vector>

/* ---- Globs --------------------------------------------------------------- */
static const GP* S_gp(const GV* gv) { return GvGP(gv); }

// The member pointer names the slot and fixes T with it, so one reader serves pointers and counts
// alike. Without a GP, T{} is a null pointer or 0, which spares the rows below a test of their
// own.
template <class T>
static T S_gp_field(const GV* gv, T GP::*field) {
    const GP* const gp = S_gp(gv);
    return gp ? gp->*field : T{};
}

// A row holds the method's name, the kind its argument must be and the reader. Slots of different
// types are cast to SV* so that they fit one table. STASH is read from the glob itself, so it does
// not depend on a GP.
static const intro_field<GV, const SV*> S_gv_sv_fields[] = {
    {"Introspect::GV::STASH", KIND_GV, [](const GV* gv) -> const SV* { return (SV*)GvSTASH(gv); }},
    {"Introspect::GV::SV", KIND_GV, [](const GV* gv) -> const SV* { return S_gp_field(gv, &GP::gp_sv); }},
    {"Introspect::GV::IO", KIND_GV, [](const GV* gv) -> const SV* {
         // The type must be exactly SVt_PVGV: a value of another type gives null here before its
         // GP is looked at.
         return SvTYPE(gv) == SVt_PVGV ? (SV*)S_gp_field(gv, &GP::gp_io) : nullptr;
     }},
    {"Introspect::GV::FORM", KIND_GV, [](const GV* gv) -> const SV* { return (SV*)S_gp_field(gv, &GP::gp_form); }},
    {"Introspect::GV::AV", KIND_GV, [](const GV* gv) -> const SV* { return (SV*)S_gp_field(gv, &GP::gp_av); }},
    {"Introspect::GV::HV", KIND_GV, [](const GV* gv) -> const SV* { return (SV*)S_gp_field(gv, &GP::gp_hv); }},
    {"Introspect::GV::EGV", KIND_GV, [](const GV* gv) -> const SV* { return (SV*)S_gp_field(gv, &GP::gp_egv); }},
    {"Introspect::GV::CV", KIND_GV, [](const GV* gv) -> const SV* { return (SV*)S_gp_field(gv, &GP::gp_cv); }},
    {"Introspect::GV::FILEGV", KIND_GV, [](const GV* gv) -> const SV* {
         // The GP holds the file's name, not its glob, so the glob is looked up by that name. The
         // null test has to come first, since HEK_KEY needs a real key to point into.
         const HEK* const file = S_gp_field(gv, &GP::gp_file_hek);
         return file ? (SV*)Vesk_gv_fetchfile(HEK_KEY(file)) : nullptr;
     }},
};
XS(XS_Introspect_gv_sv) { intro_field_body(cv, S_gv_sv_fields); }

// CVGEN, LINE and GvREFCNT come out as 0 without a GP. GvFLAGS is not read through S_gp_field and
// is cut to its low 8 bits: a flags word of 0x1F2 would give 0xF2.
static const intro_field<GV, UV> S_gv_uv_fields[] = {
    {"Introspect::GV::CVGEN", KIND_GV, [](const GV* gv) -> UV { return S_gp_field(gv, &GP::gp_cvgen); }},
    {"Introspect::GV::LINE", KIND_GV, [](const GV* gv) -> UV { return S_gp_field(gv, &GP::gp_line); }},
    {"Introspect::GV::GvREFCNT", KIND_GV, [](const GV* gv) -> UV { return S_gp_field(gv, &GP::gp_refcnt); }},
    {"Introspect::GV::GvFLAGS", KIND_GV, [](const GV* gv) -> UV { return (U8)GvFLAGS(gv); }},
};
XS(XS_Introspect_gv_uv) { intro_field_body(cv, S_gv_uv_fields); }

static const intro_field<GV, const char*> S_gv_pv_fields[] = {
    {"Introspect::GV::FILE", KIND_GV, [](const GV* gv) -> const char* {
         // Starts from the same key as FILEGV but hands back the name itself; null stands both for
         // a glob without a GP and for a GP without a file name.
         const HEK* const file = S_gp_field(gv, &GP::gp_file_hek);
         return file ? HEK_KEY(file) : nullptr;
     }},
};
XS(XS_Introspect_gv_pv) { intro_field_body(cv, S_gv_pv_fields); }

XS(XS_Introspect__GV_NAME) {
    dXSARGS;
    const GV* const gv = intro_arg<const GV>(cv, ax, items, KIND_GV);
    // The name belongs to the glob, not to its GP, so no GP test is needed. The string is built
    // from the whole key rather than from a bare char pointer; a glob with no name gives a new
    // value that is left undefined.
    const HEK* const name = GvNAME_HEK(gv);
    intro_return_sv(ax, name ? Vesk_sv_2mortal(Vesk_newSVhek(name)) : Vesk_sv_newmortal());
}

/* These three read the head alone, so any value may be asked; they name
 * their argument as the other glob accessors do. */
XS(XS_Introspect__GV_is_empty) {
    dXSARGS;
    const SV* const sv = intro_arg<const SV>(cv, ax, items, KIND_GV_HEAD);
    // sv_u is a union, so for a value that is not a glob the word tested is whatever that type
    // keeps there. A yes then says that the word is null, not that a glob is empty.
    intro_return_sv(ax, sv->sv_u.svu_gp ? &VK_sv_no : &VK_sv_yes);
}

XS(XS_Introspect__GV_isGV_with_GP) {
    dXSARGS;
    const SV* const sv = intro_arg<const SV>(cv, ax, items, KIND_GV_HEAD);
    // Ask this before reading anything into is_empty or GP: those two look at the pointer word
    // alone, while this one tells whether the value is a glob that really has a GP.
    intro_return_sv(ax, isGV_with_GP(sv) ? &VK_sv_yes : &VK_sv_no);
}

XS(XS_Introspect__GV_GP) {
    dXSARGS;
    const SV* const sv = intro_arg<const SV>(cv, ax, items, KIND_GV_HEAD);
    // The address goes out as a signed number, so one with its top bit set would show as negative;
    // 0 means a null pointer.
    ext_return_iv(ax, (IV)(uintptr_t)sv->sv_u.svu_gp);
}

/* ---- I/O handles ----------------------------------------------------------- */
static const intro_field<IO, IV> S_io_iv_fields[] = {
    {"Introspect::IO::LINES", KIND_IO, [](const IO* io) -> IV { return IoLINES(io); }},
    {"Introspect::IO::PAGE", KIND_IO, [](const IO* io) -> IV { return IoPAGE(io); }},
    {"Introspect::IO::PAGE_LEN", KIND_IO, [](const IO* io) -> IV { return IoPAGE_LEN(io); }},
    {"Introspect::IO::LINES_LEFT", KIND_IO, [](const IO* io) -> IV { return IoLINES_LEFT(io); }},
};
XS(XS_Introspect_io_iv) { intro_field_body(cv, S_io_iv_fields); }

static const intro_field<IO, const char*> S_io_pv_fields[] = {
    {"Introspect::IO::TOP_NAME", KIND_IO, [](const IO* io) -> const char* { return IoTOP_NAME(io); }},
    {"Introspect::IO::FMT_NAME", KIND_IO, [](const IO* io) -> const char* { return IoFMT_NAME(io); }},
    {"Introspect::IO::BOTTOM_NAME", KIND_IO, [](const IO* io) -> const char* { return IoBOTTOM_NAME(io); }},
};
XS(XS_Introspect_io_pv) { intro_field_body(cv, S_io_pv_fields); }

// The three globs are given as objects, where the table above gives the names kept beside them;
// the two are separate fields, and one may be set without the other.
static const intro_field<IO, const SV*> S_io_sv_fields[] = {
    {"Introspect::IO::TOP_GV", KIND_IO, [](const IO* io) -> const SV* { return (SV*)IoTOP_GV(io); }},
    {"Introspect::IO::FMT_GV", KIND_IO, [](const IO* io) -> const SV* { return (SV*)IoFMT_GV(io); }},
    {"Introspect::IO::BOTTOM_GV", KIND_IO, [](const IO* io) -> const SV* { return (SV*)IoBOTTOM_GV(io); }},
};
XS(XS_Introspect_io_sv) { intro_field_body(cv, S_io_sv_fields); }

static const intro_field<IO, UV> S_io_uv_fields[] = {
    {"Introspect::IO::IoFLAGS", KIND_IO, [](const IO* io) -> UV { return IoFLAGS(io); }},
};
XS(XS_Introspect_io_uv) { intro_field_body(cv, S_io_uv_fields); }

XS(XS_Introspect__IO_IoTYPE) {
    dXSARGS;
    const IO* const io = intro_arg<const IO>(cv, ax, items, KIND_IO);
    // The type is a single char with no NUL after it, so it is passed by address with a length of
    // 1.
    intro_return_pvn(ax, &IoTYPE(io), 1);
}

XS(XS_Introspect__IO_IsSTD) {
    dXSARGS;
    // intro_arg is used for methods that take the object alone; with a second argument the count
    // and the usage text go to intro_take directly, and its untyped result is cast here. The cast
    // must agree with the kind.
    const IO* const io = static_cast<const IO*>(intro_take(cv, ax, items, KIND_IO, 2, "io, name"));
    const char* const name = SvPV_nolen(ST(1));
    VeskIO* handle;
    // The names are matched exactly and in lower case: "STDIN" or "0" croaks.
    if (std::strcmp(name, "stdin") == 0)
        handle = Vesk_VeskIO_stdin();
    else if (std::strcmp(name, "stdout") == 0)
        handle = Vesk_VeskIO_stdout();
    else if (std::strcmp(name, "stderr") == 0)
        handle = Vesk_VeskIO_stderr();
    else
        Vesk_croak("Invalid value '%s'", name);
    // This compares handle pointers, not descriptors, and looks at the input side only. A second
    // handle opened on descriptor 1 is therefore not "stdout".
    intro_return_sv(ax, IoIFP(io) == handle ? &VK_sv_yes : &VK_sv_no);
}

/* ---- Arrays and formats ---------------------------------------------------- */
/* The last index as the script sees it: a tied array's size method
 * decides. */
static IV S_av_fill(const AV* av) {
    // For a magical array this may run script code, so the answer can differ from one call to the
    // next and need not agree with AvFILLp. A plain empty array gives -1.
    return SvRMAGICAL(av) ? (IV)Vesk_mg_size((SV*)av) : (IV)AvFILLp(av);
}

/* An element from the element array itself; beyond its last index, or a
 * hole, there is none. */
static const SV* S_av_elt(const AV* av, IV i) {
    // The index is tested before the array is touched, and the array pointer too, since an array
    // may have no storage yet. With AvFILLp at 1, index 3 gives null, as does a hole at index 0.
    return i >= 0 && i <= (IV)AvFILLp(av) && AvARRAY(av) ? AvARRAY(av)[i] : nullptr;
}

// FILL goes through S_av_fill and so may run a tied array's method; MAX reads the array's own
// field and runs nothing. On a tied array the two need not fit together.
static const intro_field<AV, IV> S_av_iv_fields[] = {
    {"Introspect::AV::FILL", KIND_AV, S_av_fill},
    {"Introspect::AV::MAX", KIND_AV, [](const AV* av) -> IV { return AvMAX(av); }},
};
XS(XS_Introspect_av_iv) { intro_field_body(cv, S_av_iv_fields); }

// A format is kept in a CV, hence the row type; KIND_FM is what holds the method to formats.
static const intro_field<CV, IV> S_fm_iv_fields[] = {
    {"Introspect::FM::LINES", KIND_FM, [](const CV* fm) -> IV { return FmLINES(fm); }},
};
XS(XS_Introspect_fm_iv) { intro_field_body(cv, S_fm_iv_fields); }

/* Results are gathered before they go on the stack: a tied array's
 * size method, or a tied hash's iteration, runs script code that uses
 * the stack above its top. */
static void S_return_list(I32 ax, const std::vector<SV*>& list) {
    // Room is made before the first store, as the list can be longer than the arguments it
    // overwrites.
    XS_EXTEND((I32)list.size());
    for (size_t i = 0; i < list.size(); i++)
        ST(i) = list[i];
    // The top is the last result's slot: with ax 10 and 3 results it is base + 12. An empty list
    // puts it at base + 9, just below the first argument, which returns nothing.
    VK_stack_sp = VK_stack_base + ax + (I32)list.size() - 1;
}

XS(XS_Introspect__AV_ARRAY) {
    dXSARGS;
    const AV* const av = intro_arg<const AV>(cv, ax, items, KIND_AV);
    std::vector<SV*> list;
    // The size is asked again on each round, so a tied array's method runs each time and a change
    // in its answer moves the end of the loop. If it reports a last index of 2 over an empty
    // element array, the result is three null objects.
    for (IV i = 0; i <= S_av_fill(av); i++)
        list.push_back(intro_new_sv(S_av_elt(av, i)));
    S_return_list(ax, list);
}

XS(XS_Introspect__AV_ARRAYelt) {
    dXSARGS;
    const AV* const av = static_cast<const AV*>(intro_take(cv, ax, items, KIND_AV, 2, "av, idx"));
    const I32 idx = (I32)SvIV(ST(1));
    // Taken after the index is converted, because that conversion can run script code too and
    // might change the array.
    const IV fill = S_av_fill(av);
    // Two limits apply: the size the script sees here, then the element array's own in S_av_elt.
    // With a fill of 4 and AvFILLp at 1, index 3 passes the first and gives a null object at the
    // second. A negative index does not count from the end; it gives a null object as well.
    intro_return_sv(ax, intro_new_sv(idx >= 0 && fill >= 0 && idx <= fill ? S_av_elt(av, idx) : nullptr));
}

/* ---- Code values ------------------------------------------------------------ */
static const intro_field<CV, UV> S_cv_uv_fields[] = {
    {"Introspect::CV::CONST", KIND_CV, [](const CV* c) -> UV { return CvFLAGS(c) & CVf_CONST; }},
    {"Introspect::CV::OUTSIDE_SEQ", KIND_CV, [](const CV* c) -> UV { return CvOUTSIDE_SEQ(c); }},
    {"Introspect::CV::CvFLAGS", KIND_CV, [](const CV* c) -> UV { return CvFLAGS(c); }},
};
// CONST gives the CVf_CONST bit in place, not 1, so callers should test it for nonzero.
XS(XS_Introspect_cv_uv) { intro_field_body(cv, S_cv_uv_fields); }

// Most rows read a field of the code value; const_sv asks the interpreter, which gives null for a
// sub that is not constant.
static const intro_field<CV, const SV*> S_cv_sv_fields[] = {
    {"Introspect::CV::STASH", KIND_CV, [](const CV* c) -> const SV* { return (SV*)CvSTASH(c); }},
    {"Introspect::CV::GV", KIND_CV, [](const CV* c) -> const SV* { return (SV*)CvGV(c); }},
    {"Introspect::CV::PADLIST", KIND_CV, [](const CV* c) -> const SV* { return (SV*)CvPADLIST(c); }},
    {"Introspect::CV::OUTSIDE", KIND_CV, [](const CV* c) -> const SV* { return (SV*)CvOUTSIDE(c); }},
    {"Introspect::CV::const_sv", KIND_CV, [](const CV* c) -> const SV* { return Vesk_cv_const_sv(c); }},
};
XS(XS_Introspect_cv_sv) { intro_field_body(cv, S_cv_sv_fields); }

// A compiled function has no op tree, so CvISXSUB is asked first and both methods give a null op
// for it; CvSTART and CvROOT are read for script subs alone.
static const intro_field<CV, const OP*> S_cv_op_fields[] = {
    {"Introspect::CV::START", KIND_CV, [](const CV* c) -> const OP* { return CvISXSUB(c) ? nullptr : CvSTART(c); }},
    {"Introspect::CV::ROOT", KIND_CV, [](const CV* c) -> const OP* { return CvISXSUB(c) ? nullptr : CvROOT(c); }},
};
XS(XS_Introspect_cv_op) { intro_field_body(cv, S_cv_op_fields); }

static const intro_field<CV, const char*> S_cv_pv_fields[] = {
    {"Introspect::CV::FILE", KIND_CV, [](const CV* c) -> const char* { return CvFILE(c); }},
};
XS(XS_Introspect_cv_pv) { intro_field_body(cv, S_cv_pv_fields); }

static const intro_field<CV, IV> S_cv_iv_fields[] = {
    {"Introspect::CV::DEPTH", KIND_CV, [](const CV* c) -> IV { return CvDEPTH(c); }},
};
XS(XS_Introspect_cv_iv) { intro_field_body(cv, S_cv_iv_fields); }

XS(XS_Introspect__CV_XSUB) {
    dXSARGS;
    const CV* const c = intro_arg<const CV>(cv, ax, items, KIND_CV);
    // The function's address as a number, or 0 for a sub written in script, the reverse of START
    // and ROOT.
    const IV xsub = CvISXSUB(c) ? (IV)(uintptr_t)CvXSUB(c) : 0;
    intro_return_sv(ax, Vesk_sv_2mortal(Vesk_newSViv(xsub)));
}

XS(XS_Introspect__CV_XSUBANY) {
    dXSARGS;
    const CV* const c = intro_arg<const CV>(cv, ax, items, KIND_CV);
    // The constant case must be tested first. There the slot holds a pointer to the constant's
    // value, which is returned as an object; a constant sub that is also an XSUB would otherwise
    // yield that pointer as a bare number. Other XSUBs give the slot as an integer, and script
    // subs give 0.
    if (CvFLAGS(c) & CVf_CONST)
        intro_return_sv(ax, intro_new_sv((const SV*)CvXSUBANY(c).any_ptr));
    else
        intro_return_sv(ax, Vesk_sv_2mortal(Vesk_newSViv(CvISXSUB(c) ? CvXSUBANY(c).any_iv : 0)));
}

/* ---- Hashes ------------------------------------------------------------------ */
static I32 S_hv_keys(const HV* hv) {
    // The macro wants a hash it may write to, so the const is cast away here, once for both
    // callers.
    return (I32)HvUSEDKEYS(const_cast<HV*>(hv));
}

static const intro_field<HV, UV> S_hv_uv_fields[] = {
    {"Introspect::HV::FILL", KIND_HV, [](const HV* hv) -> UV { return HvFILL(hv); }},
    {"Introspect::HV::MAX", KIND_HV, [](const HV* hv) -> UV { return HvMAX(hv); }},
};
XS(XS_Introspect_hv_uv) { intro_field_body(cv, S_hv_uv_fields); }

// RITER is the position of the hash's own iterator, the one HV::ARRAY resets and runs, so a
// position read before a call of ARRAY no longer holds after it.
static const intro_field<HV, IV> S_hv_iv_fields[] = {
    {"Introspect::HV::KEYS", KIND_HV, [](const HV* hv) -> IV { return S_hv_keys(hv); }},
    {"Introspect::HV::RITER", KIND_HV, [](const HV* hv) -> IV { return *Vesk_hv_riter_p(const_cast<HV*>(hv)); }},
};
XS(XS_Introspect_hv_iv) { intro_field_body(cv, S_hv_iv_fields); }

static const intro_field<HV, const char*> S_hv_pv_fields[] = {
    {"Introspect::HV::NAME", KIND_HV, [](const HV* hv) -> const char* { return HvNAME(hv); }},
};
XS(XS_Introspect_hv_pv) { intro_field_body(cv, S_hv_pv_fields); }

/* The hash's own iterator is reset and run to its end. */
XS(XS_Introspect__HV_ARRAY) {
    dXSARGS;
    // Taken without const, unlike in most accessors, because walking the hash moves its iterator.
    HV* const hv = intro_arg<HV>(cv, ax, items, KIND_HV);
    std::vector<SV*> list;
    // With no keys the iterator is left where it stands and the list is empty.
    if (S_hv_keys(hv) > 0) {
        Vesk_hv_iterinit(hv);
        char* key;
        I32 klen;
        while (SV* const val = Vesk_hv_iternextsv(hv, &key, &klen)) {
            // The key is copied by its length, so a NUL byte inside it survives. Keys go out as
            // plain strings and values as objects, in turn: a hash of two entries gives four
            // items, key first.
            list.push_back(Vesk_sv_2mortal(Vesk_newSVpvn(key, (STRLEN)klen)));
            list.push_back(intro_new_sv(val));
        }
    }
    S_return_list(ax, list);
}

/* ---- Hash entries and hints chains ------------------------------------------- */
static const intro_field<HE, const SV*> S_he_sv_fields[] = {
    {"Introspect::HE::VAL", KIND_HE, [](const HE* he) -> const SV* { return HeVAL(he); }},
};
XS(XS_Introspect_he_sv) { intro_field_body(cv, S_he_sv_fields); }

static const intro_field<HE, UV> S_he_uv_fields[] = {
    {"Introspect::HE::HASH", KIND_HE, [](const HE* he) -> UV { return HeHASH(he); }},
};
XS(XS_Introspect_he_uv) { intro_field_body(cv, S_he_uv_fields); }

XS(XS_Introspect__HE_SVKEY_force) {
    dXSARGS;
    const HE* const he = intro_arg<const HE>(cv, ax, items, KIND_HE);
    // HEf_SVKEY in the length field is a marker, not a byte count, so it is tested before the
    // length is used. In that case the key is already a value and is taken as it is; otherwise a
    // temporary string is made from the key's bytes.
    const SV* const key = HeKLEN(he) == HEf_SVKEY ? HeKEY_sv(he)
                                                   : Vesk_sv_2mortal(Vesk_newSVpvn(HeKEY(he), (STRLEN)HeKLEN(he)));
    // Either way the caller gets an object describing the key's value, not the plain string that
    // HV::ARRAY gives for a key.
    intro_return_sv(ax, intro_new_sv(key));
}

XS(XS_Introspect__RHE_HASH) {
    dXSARGS;
    const REFCOUNTED_HE* const chain = intro_arg<const REFCOUNTED_HE>(cv, ax, items, KIND_RHE);
    // The chain is flattened into a new hash, so changes a script makes to the result do not reach
    // the chain. The reference takes over the hash's one count; had it added its own, the hash
    // would outlive the mortal reference and never be freed.
    intro_return_sv(ax, Vesk_sv_2mortal(Vesk_newRV_noinc((SV*)Vesk_refcounted_he_chain_2hv(chain))));
}

// Run from boot_Introspect. Each table is paired with the XS function whose body reads that same
// table, and the pairs must stay matched. A new table needs its line here, or its methods will not
// exist for scripts.
void intro_boot_containers(void) {
    intro_register_rows(S_gv_sv_fields, XS_Introspect_gv_sv);
    intro_register_rows(S_gv_uv_fields, XS_Introspect_gv_uv);
    intro_register_rows(S_gv_pv_fields, XS_Introspect_gv_pv);
    intro_register_rows(S_io_iv_fields, XS_Introspect_io_iv);
    intro_register_rows(S_io_pv_fields, XS_Introspect_io_pv);
    intro_register_rows(S_io_sv_fields, XS_Introspect_io_sv);
    intro_register_rows(S_io_uv_fields, XS_Introspect_io_uv);
    intro_register_rows(S_av_iv_fields, XS_Introspect_av_iv);
    intro_register_rows(S_fm_iv_fields, XS_Introspect_fm_iv);
    intro_register_rows(S_cv_uv_fields, XS_Introspect_cv_uv);
    intro_register_rows(S_cv_sv_fields, XS_Introspect_cv_sv);
    intro_register_rows(S_cv_op_fields, XS_Introspect_cv_op);
    intro_register_rows(S_cv_pv_fields, XS_Introspect_cv_pv);
    intro_register_rows(S_cv_iv_fields, XS_Introspect_cv_iv);
    intro_register_rows(S_hv_uv_fields, XS_Introspect_hv_uv);
    intro_register_rows(S_hv_iv_fields, XS_Introspect_hv_iv);
    intro_register_rows(S_hv_pv_fields, XS_Introspect_hv_pv);
    intro_register_rows(S_he_sv_fields, XS_Introspect_he_sv);
    intro_register_rows(S_he_uv_fields, XS_Introspect_he_uv);
    // Methods that do not fit a table row: they take a second argument, return a list, or choose
    // the form of their result as they run. The null row ends the list and must stay last; the
    // null third column means that no prototype is set.
    static const xs_function functions[] = {
        {"Introspect::GV::NAME", XS_Introspect__GV_NAME, nullptr},
        {"Introspect::GV::is_empty", XS_Introspect__GV_is_empty, nullptr},
        {"Introspect::GV::isGV_with_GP", XS_Introspect__GV_isGV_with_GP, nullptr},
        {"Introspect::GV::GP", XS_Introspect__GV_GP, nullptr},
        {"Introspect::IO::IoTYPE", XS_Introspect__IO_IoTYPE, nullptr},
        {"Introspect::IO::IsSTD", XS_Introspect__IO_IsSTD, nullptr},
        {"Introspect::AV::ARRAY", XS_Introspect__AV_ARRAY, nullptr},
        {"Introspect::AV::ARRAYelt", XS_Introspect__AV_ARRAYelt, nullptr},
        {"Introspect::CV::XSUB", XS_Introspect__CV_XSUB, nullptr},
        {"Introspect::CV::XSUBANY", XS_Introspect__CV_XSUBANY, nullptr},
        {"Introspect::HV::ARRAY", XS_Introspect__HV_ARRAY, nullptr},
        {"Introspect::HE::SVKEY_force", XS_Introspect__HE_SVKEY_force, nullptr},
        {"Introspect::RHE::HASH", XS_Introspect__RHE_HASH, nullptr},
        {nullptr, nullptr, nullptr},
    };
    Vesk_xs_register(functions, INTRO_FILE);
}
