/* objects.cpp: the introspection object model. Class tables, the op class
 * of an op, the making of objects for ops, values, magic entries and the
 * built temporaries, and the one gate every accessor's argument passes:
 * a marked referent, a non-null address, a thing of the accessor's kind. */
#include "introspect.h"

#include <initializer_list>

intro_cxt intro_my_cxt;

const char* const intro_svclassnames[SVt_LAST] = {
    "Introspect::NULL",   "Introspect::BIND", "Introspect::IV",   "Introspect::NV",
    "Introspect::PV",     "Introspect::PVIV", "Introspect::PVNV", "Introspect::PVMG",
    "Introspect::REGEXP", "Introspect::GV",   "Introspect::PVLV", "Introspect::AV",
    "Introspect::HV",     "Introspect::CV",   "Introspect::FM",   "Introspect::IO",
};

static const char* const S_opclassnames[OPCI_COUNT] = {
    "Introspect::NULL",  "Introspect::OP",    "Introspect::UNOP",  "Introspect::BINOP",
    "Introspect::LOGOP", "Introspect::LISTOP", "Introspect::PMOP", "Introspect::SVOP",
    "Introspect::PADOP", "Introspect::PVOP",  "Introspect::LOOP",  "Introspect::COP",
};

const size_t intro_opsizes[OPCI_COUNT] = {
    0, sizeof(OP), sizeof(UNOP), sizeof(BINOP), sizeof(LOGOP), sizeof(LISTOP), sizeof(PMOP),
    sizeof(SVOP), sizeof(PADOP), sizeof(PVOP), sizeof(LOOP), sizeof(COP),
};

/* The interpreter resolves the mixed class codes the same way; its codes
 * are one below the index. Codes 14 and 15 name no class. */
int intro_cc_opclass(const OP* o) {
    if (!o)
        return OPCI_NULL;
    const U32 code = OP_CLASS_CODE(o->type);
    if (o->type != OP_NULL && o->type != OP_SASSIGN && o->type != OP_AELEMFAST && code > OPCLASS_LOOPEXIT) {
        Vesk_warn("can't determine class of operator %s, assuming BASEOP\n", VK_op_name[o->type]);
        return OPCI_BASEOP;
    }
    return Vesk_op_class(o) + 1;
}

const char* intro_cc_opclassname(const OP* o) {
    return S_opclassnames[intro_cc_opclass(o)];
}

/* ---- Marks ------------------------------------------------------------- */
/* The hook table that tells this library's marks from any other magic:
 * only its address matters. */
static MGVTBL S_mark_vtbl = {};

/* The hook table of lineage marks: `OBJ` the owner (counted for a code
 * value), `PTR` the root, `PRIVATE` the kind. */
static MGVTBL S_line_vtbl = {};

static intro_line S_line_now = {LINE_NONE, nullptr, nullptr};

const intro_line& intro_line_now(void) { return S_line_now; }
void intro_line_set(const intro_line& line) { S_line_now = line; }

intro_line intro_code_line(SV* cv) {
    if (CvISXSUB((CV*)cv))
        return {LINE_NONE, nullptr, nullptr};
    return {LINE_CODE, cv, CvROOT((CV*)cv)};
}

static bool S_mark_kind_has_line(intro_mark mark) {
    return mark == MARK_OP || mark == MARK_RHE || mark == MARK_MAGIC;
}

SV* intro_object(SV* arg, const char* klass, const void* address, intro_mark mark) {
    SV* const ref = Vesk_newSVrv(arg, klass);
    Vesk_sv_setiv(ref, (IV)(uintptr_t)address);
    MAGIC* const mg = Vesk_sv_magicext(ref, nullptr, VESK_MAGIC_ext, &S_mark_vtbl,
                                       static_cast<const char*>(address), 0);
    mg->mg_private = mark;
    if (address && S_mark_kind_has_line(mark) && S_line_now.kind != LINE_NONE) {
        const intro_line& line = S_line_now;
        /* a code value is counted, so its tree outlives the object */
        MAGIC* const lm = Vesk_sv_magicext(ref, line.kind == LINE_CODE ? line.owner : nullptr,
                                           VESK_MAGIC_ext, &S_line_vtbl,
                                           static_cast<const char*>(line.root), 0);
        if (line.kind != LINE_CODE)
            lm->mg_obj = line.owner;
        lm->mg_private = line.kind;
    }
    return arg;
}

static const MAGIC* S_magic_of(const SV* ref, const MGVTBL* vtbl) {
    if (SvTYPE(ref) < SVt_PVMG)
        return nullptr;
    for (const MAGIC* mg = SvMAGIC(ref); mg; mg = mg->mg_moremagic)
        if (mg->mg_virtual == vtbl)
            return mg;
    return nullptr;
}

static const MAGIC* S_mark_of(const SV* ref) { return S_magic_of(ref, &S_mark_vtbl); }

bool intro_line_live(const intro_line& line) {
    switch (line.kind) {
    case LINE_CODE: {
        const CV* const cv = (const CV*)line.owner;
        return SvTYPE(cv) == SVt_PVCV || SvTYPE(cv) == SVt_PVFM
                   ? !CvISXSUB(cv) && (const void*)CvROOT(cv) == line.root
                   : false;
    }
    case LINE_MAIN:
        return (const void*)VK_main_root == line.root;
    default:
        return true;
    }
}

/* Whether the magic entry is still on its value's chain. The value is
 * not counted: a freed head keeps its arena slot and its freed type, and
 * a reused one is a live value whose chain is safe to walk. */
static bool S_entry_live(const intro_line& line, const void* entry) {
    const SV* const sv = line.owner;
    if (!sv || SvTYPE(sv) < SVt_PVMG || SvTYPE(sv) >= SVt_LAST)
        return false;
    for (const MAGIC* mg = SvMAGIC(sv); mg; mg = mg->mg_moremagic)
        if (mg == entry)
            return true;
    return false;
}

/* The line an argument object carries, checked against what it shows;
 * dies when the object outlived it. */
static intro_line S_line_of(CV* cv, const SV* ref, intro_mark mark, const void* thing,
                            const char* param);

SV* intro_op_object(SV* arg, const OP* o) {
    return intro_object(arg, intro_cc_opclassname(o), o, MARK_OP);
}

SV* intro_sv_object(SV* arg, const SV* sv) {
    for (int i = 0; i < INTRO_SPECIALS; i++)
        if (intro_my_cxt.special_values[i] == sv)
            return intro_object(arg, "Introspect::SPECIAL", (const void*)(uintptr_t)i, MARK_SPECIAL);
    return intro_object(arg, intro_svclassnames[SvTYPE(sv)], sv, MARK_SV);
}

/* The built value lives as long as the object's referent: a counted
 * reference to it hangs off the referent as magic of type NUL. */
SV* intro_temp_object(SV* arg, SV* built) {
    intro_object(arg, intro_svclassnames[SvTYPE(built)], built, MARK_SV);
    Vesk_sv_magicext(SvRV(arg), built, VESK_MAGIC_sv, nullptr, nullptr, 0);
    SvREFCNT_dec(built);
    return arg;
}

SV* intro_warnings_object(SV* arg, const STRLEN* warnings) {
    for (int i = INTRO_SPECIALS - 1; i >= 0; i--)
        if (intro_my_cxt.special_values[i] == warnings)
            return intro_object(arg, "Introspect::SPECIAL", (const void*)(uintptr_t)i, MARK_SPECIAL);
    /* a bit field: its length word, then that many bytes */
    return intro_temp_object(arg, Vesk_newSVpvn((const char*)(warnings + 1), *warnings));
}

SV* intro_cop_io_object(SV* arg, const COP* cop) {
    SV* const scratch = Vesk_newSV(0);
    Vesk_emulate_cop_io(cop, scratch);
    if (SvOK(scratch))
        intro_temp_object(arg, Vesk_newSVsv(scratch));
    else
        intro_sv_object(arg, nullptr);
    SvREFCNT_dec(scratch);
    return arg;
}

SV* intro_mg_object(SV* arg, const MAGIC* mg) {
    return intro_object(arg, "Introspect::MAGIC", mg, MARK_MAGIC);
}

/* ---- Kinds ------------------------------------------------------------- */
static bool S_class_in(const void* p, std::initializer_list<int> classes) {
    const int c = intro_cc_opclass(static_cast<const OP*>(p));
    for (int k : classes)
        if (c == k)
            return true;
    return false;
}

static svtype S_type(const void* p) { return SvTYPE(static_cast<const SV*>(p)); }

static bool S_type_in(const void* p, std::initializer_list<svtype> types) {
    const svtype t = S_type(p);
    for (svtype k : types)
        if (t == k)
            return true;
    return false;
}

static bool S_real_glob(const void* p) {
    const SV* const sv = static_cast<const SV*>(p);
    return S_type_in(p, {SVt_PVGV, SVt_PVLV}) && isGV_with_GP(sv);
}

struct kind_info {
    const char* type_name;   /* in the refusal */
    const char* param;       /* usage parameter */
    intro_mark  mark;
    bool        null_ok;     /* the address 0 shows something (an empty chain) */
    bool (*fits)(const void* thing);
};

/* Values are told apart by the body words the accessors read: a type
 * that does not allocate a word is never read through it. */
static const kind_info S_kinds[KIND_COUNT] = {
    {"Introspect::OP", "o", MARK_OP, false, [](const void*) { return true; }},
    {"Introspect::UNOP", "o", MARK_OP, false, [](const void* p) {
         return S_class_in(p, {OPCI_UNOP, OPCI_BINOP, OPCI_LOGOP, OPCI_LISTOP, OPCI_PMOP, OPCI_LOOP});
     }},
    {"Introspect::BINOP", "o", MARK_OP, false,
     [](const void* p) { return S_class_in(p, {OPCI_BINOP, OPCI_LISTOP, OPCI_PMOP, OPCI_LOOP}); }},
    {"Introspect::LOGOP", "o", MARK_OP, false, [](const void* p) { return S_class_in(p, {OPCI_LOGOP}); }},
    {"Introspect::LISTOP", "o", MARK_OP, false,
     [](const void* p) { return S_class_in(p, {OPCI_LISTOP, OPCI_PMOP, OPCI_LOOP}); }},
    {"Introspect::PMOP", "o", MARK_OP, false, [](const void* p) { return S_class_in(p, {OPCI_PMOP}); }},
    {"Introspect::SVOP", "o", MARK_OP, false, [](const void* p) { return S_class_in(p, {OPCI_SVOP}); }},
    {"Introspect::PADOP", "o", MARK_OP, false, [](const void* p) { return S_class_in(p, {OPCI_PADOP}); }},
    {"Introspect::PVOP", "o", MARK_OP, false, [](const void* p) { return S_class_in(p, {OPCI_PVOP}); }},
    {"Introspect::LOOP", "o", MARK_OP, false, [](const void* p) { return S_class_in(p, {OPCI_LOOP}); }},
    {"Introspect::COP", "o", MARK_OP, false, [](const void* p) { return S_class_in(p, {OPCI_COP}); }},
    {"Introspect::OP", "opsv", MARK_OP, true, [](const void*) { return true; }},

    {"Introspect::SV", "sv", MARK_SV, false, [](const void* p) { return S_type(p) < SVt_LAST; }},
    /* body word 3 */
    {"Introspect::IV", "sv", MARK_SV, false, [](const void* p) {
         return S_type(p) < SVt_LAST && !S_type_in(p, {SVt_NULL, SVt_BIND, SVt_NV, SVt_PV});
     }},
    /* body word 0 */
    {"Introspect::NV", "sv", MARK_SV, false,
     [](const void* p) { return S_type_in(p, {SVt_NV, SVt_PVNV, SVt_PVMG, SVt_PVGV, SVt_PVLV}); }},
    /* a string in the value word, its length and size in words 1 and 2 */
    {"Introspect::PV", "sv", MARK_SV, false, [](const void* p) {
         return S_type_in(p, {SVt_PV, SVt_PVIV, SVt_PVNV, SVt_PVMG, SVt_REGEXP, SVt_PVGV, SVt_PVLV,
                              SVt_PVCV, SVt_PVFM}) &&
                !S_real_glob(p) && !SvROK(static_cast<const SV*>(p));
     }},
    /* words 4 and 5 */
    {"Introspect::PVMG", "sv", MARK_SV, false,
     [](const void* p) { return S_type(p) >= SVt_PVMG && S_type(p) < SVt_LAST; }},
    {"Introspect::REGEXP", "sv", MARK_SV, false, [](const void* p) { return S_type(p) == SVt_REGEXP; }},
    {"Introspect::PVLV", "sv", MARK_SV, false, [](const void* p) { return S_type(p) == SVt_PVLV; }},
    /* a compiled search string: a string raised to a glob body, no glob */
    {"Introspect::BM", "sv", MARK_SV, false, [](const void* p) {
         return S_type(p) == SVt_PVGV && SvVALID(static_cast<const SV*>(p)) && !S_real_glob(p);
     }},
    {"Introspect::GV", "gv", MARK_SV, false, S_real_glob},
    {"Introspect::IO", "io", MARK_SV, false, [](const void* p) { return S_type(p) == SVt_PVIO; }},
    {"Introspect::AV", "av", MARK_SV, false, [](const void* p) { return S_type(p) == SVt_PVAV; }},
    {"Introspect::FM", "form", MARK_SV, false, [](const void* p) { return S_type(p) == SVt_PVFM; }},
    {"Introspect::CV", "cv", MARK_SV, false, [](const void* p) { return S_type_in(p, {SVt_PVCV, SVt_PVFM}); }},
    {"Introspect::HV", "hv", MARK_SV, false, [](const void* p) { return S_type(p) == SVt_PVHV; }},
    {"Introspect::SV", "gv", MARK_SV, false, [](const void* p) { return S_type(p) < SVt_LAST; }},

    {"Introspect::MAGIC", "mg", MARK_MAGIC, false, [](const void*) { return true; }},
    /* no function of this library makes hash entry objects */
    {"Introspect::HE", "he", MARK_SV, false, [](const void*) { return false; }},
    {"Introspect::RHE", "h", MARK_RHE, true, [](const void*) { return true; }},
};

/* The accessor's full name, for a refusal. */
static const char* S_func_name(CV* cv) {
    SV* const name = Vesk_sv_newmortal();
    if (CvGV(cv))
        Vesk_gv_efullname4(name, CvGV(cv), nullptr, true);
    return SvPV_nolen(name);
}

void* intro_take(CV* cv, I32 ax, I32 items, intro_kind kind, I32 want, const char* usage) {
    const kind_info& k = S_kinds[kind];
    if (items != want)
        Vesk_croak_xs_usage(cv, usage ? usage : k.param);
    SV* const arg = ST(0);
    if (!SvROK(arg))
        Vesk_croak("%s is not a reference", k.param);
    SV* const ref = SvRV(arg);
    const IV address = SvIOK(ref) ? SvIVX(ref) : Vesk_sv_2iv_flags(ref, SV_OPT_GMAGIC);
    const MAGIC* const mark = S_mark_of(ref);
    if (!mark || (IV)(uintptr_t)mark->mg_ptr != address)
        Vesk_croak("%s: %s is not an introspection object", S_func_name(cv), k.param);
    if (mark->mg_private == MARK_SPECIAL)
        Vesk_croak("%s: %s is a special value", S_func_name(cv), k.param);
    if (address == 0 && !k.null_ok)
        Vesk_croak("%s: %s is a null object", S_func_name(cv), k.param);
    void* const thing = (void*)(uintptr_t)address;
    if (!thing)
        S_line_now = {LINE_NONE, nullptr, nullptr};
    else if (S_mark_kind_has_line((intro_mark)mark->mg_private))
        S_line_now = S_line_of(cv, ref, (intro_mark)mark->mg_private, thing, k.param);
    else if (mark->mg_private == MARK_SV && S_type(thing) < SVt_LAST)
        S_line_now = S_type_in(thing, {SVt_PVCV, SVt_PVFM})
                         ? intro_code_line(static_cast<SV*>(thing))
                         : intro_line{LINE_VALUE, static_cast<SV*>(thing), nullptr};
    if (mark->mg_private != k.mark || (thing && !k.fits(thing)))
        Vesk_croak("%s: %s is not of type %s", S_func_name(cv), k.param, k.type_name);
    return thing;
}

static intro_line S_line_of(CV* cv, const SV* ref, intro_mark mark, const void* thing,
                            const char* param) {
    const MAGIC* const lm = S_magic_of(ref, &S_line_vtbl);
    if (!lm)
        return {LINE_NONE, nullptr, nullptr};
    const intro_line line = {(intro_line_kind)lm->mg_private, lm->mg_obj,
                             static_cast<const void*>(lm->mg_ptr)};
    const bool live = mark == MARK_MAGIC ? S_entry_live(line, thing) : intro_line_live(line);
    if (!live)
        Vesk_croak("%s: %s outlived the %s it shows", S_func_name(cv), param,
                   mark == MARK_MAGIC ? "value" : "op tree");
    return line;
}

SV* intro_precomp(const SV* rx) {
    const STRLEN prefix = RX_BODY((const REGEXP*)rx)->prefix_len;
    const STRLEN cur = SvCUR(rx);
    SV* const sv = Vesk_newSVpvn(SvPVX_const(rx) + prefix, cur > prefix ? cur - prefix - 1 : 0);
    if (SvUTF8(rx))
        SvUTF8_on(sv);
    return Vesk_sv_2mortal(sv);
}

void intro_return_pvn(I32 ax, const char* pv, STRLEN len) {
    dXSTARG;
    Vesk_sv_setpvn(TARG, pv, len);
    SvSETMAGIC(TARG);
    intro_return_sv(ax, TARG);
}
