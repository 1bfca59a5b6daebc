/* ops.cpp: the op accessors. Each reads one field of the op an object
 * shows and hands it back as a number, a string, or a new object; the
 * accessors of one result form share one body and a table of rows (name,
 * the class of op it reads, the field). */
#include "introspect.h"

/* ---- Numbers ----------------------------------------------------------- */
using op_uv_field = intro_field<OP, UV>;

// Counts by following `first` and then each `sibling` until null, so an op with no kids gives 0
// and a chain of A, B, null gives 2. Reading through the UNOP view works because the KIND_LISTOP
// row lets in just classes that have a `first` field.
static UV S_children(const OP* o) {
    UV n = 0;
    for (const OP* kid = cUNOPx(o)->first; kid; kid = kid->sibling)
        n++;
    return n;
}

// A row's kind is what makes the cast in its reader valid: `intro_take` refuses an op of another
// class before the reader runs. A new row that reads a PMOP field under KIND_OP would read past
// the end of smaller ops.
static const op_uv_field S_uv_fields[] = {
    {"Introspect::OP::size", KIND_OP, [](const OP* o) -> UV { return intro_opsizes[intro_cc_opclass(o)]; }},
    {"Introspect::OP::targ", KIND_OP, [](const OP* o) -> UV { return o->targ; }},
    {"Introspect::OP::type", KIND_OP, [](const OP* o) -> UV { return o->type; }},
    {"Introspect::OP::opt", KIND_OP, [](const OP* o) -> UV { return o->opt; }},
    {"Introspect::OP::flags", KIND_OP, [](const OP* o) -> UV { return o->flags; }},
    {"Introspect::OP::private", KIND_OP, [](const OP* o) -> UV { return o->private_; }},
    {"Introspect::OP::spare", KIND_OP, [](const OP* o) -> UV { return o->spare; }},
    {"Introspect::LISTOP::children", KIND_LISTOP, S_children},
    {"Introspect::PMOP::pmflags", KIND_PMOP, [](const OP* o) -> UV { return cPMOPx(o)->pmflags; }},
    {"Introspect::PADOP::padix", KIND_PADOP, [](const OP* o) -> UV { return cPADOPx(o)->padix; }},
    {"Introspect::COP::cop_seq", KIND_COP, [](const OP* o) -> UV { return cCOPx(o)->cop_seq; }},
    {"Introspect::COP::line", KIND_COP, [](const OP* o) -> UV { return cCOPx(o)->line; }},
    {"Introspect::COP::hints", KIND_COP, [](const OP* o) -> UV { return cCOPx(o)->hints; }},
};

XS(XS_Introspect_op_uv) { intro_field_body(cv, S_uv_fields); }

/* ---- Ops --------------------------------------------------------------- */
using op_op_field = intro_field<OP, const OP*>;

// A null link is a normal result here: it becomes an object of class Introspect::NULL with address
// 0, which a script can test by class but which the op accessors refuse as a null object. A
// non-null result inherits the lineage `intro_take` has just checked on the argument.
static const op_op_field S_op_fields[] = {
    {"Introspect::OP::next", KIND_OP, [](const OP* o) -> const OP* { return o->next; }},
    {"Introspect::OP::sibling", KIND_OP, [](const OP* o) -> const OP* { return o->sibling; }},
    {"Introspect::UNOP::first", KIND_UNOP, [](const OP* o) -> const OP* { return cUNOPx(o)->first; }},
    {"Introspect::BINOP::last", KIND_BINOP, [](const OP* o) -> const OP* { return cBINOPx(o)->last; }},
    {"Introspect::LOGOP::other", KIND_LOGOP, [](const OP* o) -> const OP* { return cLOGOPx(o)->other; }},
    {"Introspect::LOOP::redoop", KIND_LOOP, [](const OP* o) -> const OP* { return cLOOPx(o)->redoop; }},
    {"Introspect::LOOP::nextop", KIND_LOOP, [](const OP* o) -> const OP* { return cLOOPx(o)->nextop; }},
    {"Introspect::LOOP::lastop", KIND_LOOP, [](const OP* o) -> const OP* { return cLOOPx(o)->lastop; }},
    /* The slot holds the match-once stash on other pattern ops: only a
     * substitution has a replacement start. */
    {"Introspect::PMOP::pmreplstart", KIND_PMOP,
     [](const OP* o) -> const OP* { return o->type == OP_SUBST ? cPMOPx(o)->pmreplstart : nullptr; }},
};

XS(XS_Introspect_op_op) { intro_field_body(cv, S_op_fields); }

/* ---- NUL-ended strings --------------------------------------------------- */
using op_pv_field = intro_field<OP, const char*>;

// The stash is tested before its name is read, so a COP without one hands on a null string instead
// of reading through a null pointer.
static const op_pv_field S_pv_fields[] = {
    {"Introspect::OP::name", KIND_OP, [](const OP* o) { return VK_op_name[o->type]; }},
    {"Introspect::OP::desc", KIND_OP, [](const OP* o) { return VK_op_desc[o->type]; }},
    {"Introspect::COP::label", KIND_COP,
     [](const OP* o) { return Vesk_fetch_cop_label(cCOPx(o)->hints_hash, nullptr, nullptr); }},
    {"Introspect::COP::stashpv", KIND_COP,
     [](const OP* o) -> const char* { return cCOPx(o)->stash ? HvNAME(cCOPx(o)->stash) : nullptr; }},
    {"Introspect::COP::file", KIND_COP, [](const OP* o) { return Vesk_CopFILE(cCOPx(o)); }},
};

XS(XS_Introspect_op_pv) { intro_field_body(cv, S_pv_fields); }

/* ---- Values ---------------------------------------------------------------- */
using op_sv_field = intro_field<OP, const SV*>;

/* The pad value a PADOP names: in the pad now running, when it has that
 * many slots. */
static const SV* S_padop_sv(const OP* o) {
    // Index 0 counts as no slot. `AvFILLp` is the highest index in use, so with a fill of 4 the
    // indexes 1 to 4 pass and 5 gives null. The cast keeps the comparison signed, so an empty
    // pad's fill of -1 refuses every index.
    const PADOFFSET ix = cPADOPx(o)->padix;
    if (!ix || !VK_comppad || !VK_curpad || (SSize_t)ix > AvFILLp(VK_comppad))
        return nullptr;
    return VK_curpad[ix];
}

// These results go through `intro_sv_object`, which looks the pointer up in `special_values`
// before it reads the value's type. A null result therefore depends on null being in that table.
static const op_sv_field S_sv_fields[] = {
    {"Introspect::PMOP::pmstash", KIND_PMOP, [](const OP* o) -> const SV* {
         // The flag says which meaning the shared slot has. Without the test, a substitution's
         // replacement start, an op, would be wrapped as a value and its type read from the wrong
         // structure.
         return (cPMOPx(o)->pmflags & PMf_ONCE) ? (SV*)cPMOPx(o)->pmstash : nullptr;
     }},
    {"Introspect::SVOP::sv", KIND_SVOP, [](const OP* o) -> const SV* { return cSVOPx(o)->sv; }},
    {"Introspect::SVOP::gv", KIND_SVOP, [](const OP* o) -> const SV* { return cSVOPx(o)->sv; }},
    {"Introspect::PADOP::sv", KIND_PADOP, S_padop_sv},
    {"Introspect::PADOP::gv", KIND_PADOP, [](const OP* o) -> const SV* {
         const SV* const sv = S_padop_sv(o);
         // The null test has to come first, as `S_padop_sv` gives null for an unusable index. A
         // slot holding something other than a glob is also reported as null.
         return sv && SvTYPE(sv) == SVt_PVGV ? sv : nullptr;
     }},
    {"Introspect::COP::stash", KIND_COP, [](const OP* o) -> const SV* { return (SV*)cCOPx(o)->stash; }},
    {"Introspect::COP::filegv", KIND_COP, [](const OP* o) -> const SV* { return (SV*)cCOPx(o)->filegv; }},
};

XS(XS_Introspect_op_sv) { intro_field_body(cv, S_sv_fields); }

/* ---- The rest, one body each ------------------------------------------- */
static constexpr char PPADDR_PREFIX[] = "VK_ppaddr[OP_";

XS(XS_Introspect__OP_ppaddr) {
    dXSARGS;
    const OP* const o = intro_arg<const OP>(cv, ax, items, KIND_OP);
    SV* const sv = Vesk_sv_2mortal(Vesk_newSVpvf("%s%s]", PPADDR_PREFIX, VK_op_name[o->type]));
    // `sizeof` counts the closing NUL, so one is taken off to land on the first letter of the op
    // name. Upper-casing starts there and leaves the prefix as it is: an op named "const" gives
    // "VK_ppaddr[OP_CONST]".
    char* const name = SvPVX(sv) + sizeof PPADDR_PREFIX - 1;
    for (char* p = name; *p; p++)
        if (*p >= 'a' && *p <= 'z')
            *p = (char)(*p - 'a' + 'A');
    intro_return_sv(ax, sv);
}

/* A split's pattern op holds the glob of the array it fills; that is
 * shown by its type alone, without the special values. */
XS(XS_Introspect__PMOP_pmreplroot) {
    dXSARGS;
    const PMOP* const pm = intro_arg<const PMOP>(cv, ax, items, KIND_PMOP);
    SV* const result = Vesk_sv_newmortal();
    // The op type decides how the slot is read, as a glob or as the root of a replacement tree. A
    // null glob has no type to look up, so it gets a fixed class name and address 0.
    if (pm->type == OP_PUSHRE) {
        const GV* const gv = pm->pmtargetgv;
        intro_object(result, gv ? intro_svclassnames[SvTYPE(gv)] : "Introspect::SV", gv, MARK_SV);
    } else {
        intro_op_object(result, pm->pmreplroot);
    }
    intro_return_sv(ax, result);
}


XS(XS_Introspect__PMOP_precomp) {
    dXSARGS;
    const PMOP* const pm = intro_arg<const PMOP>(cv, ax, items, KIND_PMOP);
    // A pattern op with no compiled pattern gives an undefined value. `intro_precomp` already
    // returns a mortal, so it must not be made mortal again.
    intro_return_sv(ax, pm->pmregexp ? intro_precomp((const SV*)pm->pmregexp) : Vesk_sv_newmortal());
}

XS(XS_Introspect__PMOP_reflags) {
    dXSARGS;
    const PMOP* const pm = intro_arg<const PMOP>(cv, ax, items, KIND_PMOP);
    intro_return_sv(ax, pm->pmregexp ? Vesk_sv_2mortal(Vesk_newSVuv(RX_BODY(pm->pmregexp)->extflags))
                                     : Vesk_sv_newmortal());
}

/* Entry 256 of a complemented, non-deleting transliteration's table
 * counts the replacement bytes kept after the first 256 entries. */
static constexpr STRLEN TRANS_ENTRIES = 256;
static constexpr STRLEN TRANS_EXTRA_COUNT = 256;

XS(XS_Introspect__PVOP_pv) {
    dXSARGS;
    const PVOP* const op = intro_arg<const PVOP>(cv, ax, items, KIND_PVOP);
    SV* result;
    if (op->type == OP_TRANS) {
        const short* const tbl = reinterpret_cast<const short*>(op->pv);
        STRLEN n = TRANS_ENTRIES;
        // Both flags are masked but just the complement bit may remain, so a table that is
        // complemented and deleting keeps the plain 256 entries. Otherwise, an extra count of 3
        // gives 256 + 1 + 3 = 260 entries, the count entry included.
        if ((op->private_ & (OPpTRANS_COMPLEMENT | OPpTRANS_DELETE)) == OPpTRANS_COMPLEMENT)
            n = (U16)(TRANS_EXTRA_COUNT + 1 + tbl[TRANS_EXTRA_COUNT]);
        // The table is binary and may hold zero bytes, so its length is passed explicitly, in
        // bytes rather than entries.
        result = Vesk_newSVpvn(op->pv, n * sizeof(short));
    } else {
        result = op->pv ? Vesk_newSVpv(op->pv, 0) : Vesk_newSV(0);
    }
    // Each branch leaves one new reference in `result`, and this single call hands it to the
    // mortal stack.
    intro_return_sv(ax, Vesk_sv_2mortal(result));
}

/* The array base in force: kept in the hints hash under "$[". */
XS(XS_Introspect__COP_arybase) {
    dXSARGS;
    const COP* const cop = intro_arg<const COP>(cv, ax, items, KIND_COP);
    I32 base = 0;
    // The hint bit guards the lookup; without it the base stays 0. A placeholder stands for a key
    // that is absent, so it also leaves 0.
    if (cop->hints & HINT_ARYBASE) {
        SV* const v = Vesk_refcounted_he_fetch(cop->hints_hash, nullptr, "$[", 2, 0, 0);
        if (v && v != &VK_sv_placeholder)
            base = (I32)SvIV(v);
    }
    ext_return_iv(ax, base);
}

XS(XS_Introspect__COP_warnings) {
    dXSARGS;
    const COP* const cop = intro_arg<const COP>(cv, ax, items, KIND_COP);
    // The field may hold one of the special pointers, so it is passed on unread:
    // `intro_warnings_object` compares it with those before treating it as a length word followed
    // by bytes. A real bit field is copied into a new string.
    intro_return_sv(ax, intro_warnings_object(Vesk_sv_newmortal(), cop->warnings));
}

XS(XS_Introspect__COP_io) {
    dXSARGS;
    const COP* const cop = intro_arg<const COP>(cv, ax, items, KIND_COP);
    // With no layers set for the COP, the result shows a null value rather than an empty string.
    intro_return_sv(ax, intro_cop_io_object(Vesk_sv_newmortal(), cop));
}

XS(XS_Introspect__COP_hints_hash) {
    dXSARGS;
    const COP* const cop = intro_arg<const COP>(cv, ax, items, KIND_COP);
    // An empty chain is allowed: address 0 is a valid RHE object and carries no lineage. For a
    // real chain, `intro_arg` must run first, because it sets the line that `intro_object` records
    // here.
    intro_return_sv(ax, intro_object(Vesk_sv_newmortal(), "Introspect::RHE", cop->hints_hash, MARK_RHE));
}

// Each table must be registered with the body that reads that same table. The body gets just a row
// index from the code value, so a mismatched pair would pick the wrong row or run past the end.
void intro_boot_ops(void) {
    intro_register_rows(S_uv_fields, XS_Introspect_op_uv);
    intro_register_rows(S_op_fields, XS_Introspect_op_op);
    intro_register_rows(S_pv_fields, XS_Introspect_op_pv);
    intro_register_rows(S_sv_fields, XS_Introspect_op_sv);
    // The closing row of nulls marks the end of the list, as no count is passed along with it.
    static const xs_function functions[] = {
        {"Introspect::OP::ppaddr", XS_Introspect__OP_ppaddr, nullptr},
        {"Introspect::PMOP::pmreplroot", XS_Introspect__PMOP_pmreplroot, nullptr},
        {"Introspect::PMOP::precomp", XS_Introspect__PMOP_precomp, nullptr},
        {"Introspect::PMOP::reflags", XS_Introspect__PMOP_reflags, nullptr},
        {"Introspect::PVOP::pv", XS_Introspect__PVOP_pv, nullptr},
        {"Introspect::COP::arybase", XS_Introspect__COP_arybase, nullptr},
        {"Introspect::COP::warnings", XS_Introspect__COP_warnings, nullptr},
        {"Introspect::COP::io", XS_Introspect__COP_io, nullptr},
        {"Introspect::COP::hints_hash", XS_Introspect__COP_hints_hash, nullptr},
        {nullptr, nullptr, nullptr},
    };
    Vesk_xs_register(functions, INTRO_FILE);
}
