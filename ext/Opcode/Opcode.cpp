/* Opcode.cpp (Opcode): sets of op types, the interpreter's op mask, and
 * running code in a compartment.
 *
 * An opset is a string of exactly opset_len bytes, one bit per op type:
 * type n is bit (n & 7) of byte n >> 3. The registry maps every op name
 * to its type (a read-only integer) and every tag (":all", ":none" and
 * whatever the script half defines) to a read-only opset; an entry, once
 * defined, is never replaced.
 *
 * VK_op_mask is the interpreter's side: a byte per op type, nonzero
 * meaning that an op of that type may not be compiled. Entries are only
 * ever added. A compartment call points the mask for its duration at a
 * buffer of its own holding the old mask plus the compartment's set; the
 * scope exit puts the old pointer back, also when the code dies. */
#include "extsupport.h"

#include <cstring>
#include <memory>

static constexpr const char* XS_VERSION = "1.15";
static constexpr const char* OPCODE_FILE = "Opcode";

/* The library's state, filled in once at boot. */
struct opcode_cxt {
    HV* op_named_bits;  /* op name or tag -> op type or opset */
    SV* opset_all;      /* every op type's bit */
    STRLEN opset_len;   /* bytes of an opset: (VK_maxo + 7) / 8 */
};
static opcode_cxt my_cxt;

/* The label under which a whole opset argument is applied. */
static constexpr const char* OPSET_LABEL = "(opset)";

static int S_verify_opset(SV* opset, bool fatal) {
    const char* err = nullptr;
    if (!SvOK(opset))
        err = "undefined";
    else if (!SvPOK(opset))
        err = "wrong type";
    else if (SvCUR(opset) != my_cxt.opset_len)
        err = "wrong size";
    if (err && fatal)
        Vesk_croak("Invalid opset: %s", err);
    return err ? 0 : 1;
}

/* A new opset: a copy of `old` (which must be one), or all zero. */
static SV* S_new_opset(SV* old) {
    if (old) {
        S_verify_opset(old, true);
        SV* const copy = Vesk_newSVsv(old);
        Vesk_sv_force_normal_flags(copy, 0);  /* its own buffer, to edit */
        return copy;
    }
    SV* const opset = Vesk_newSV(my_cxt.opset_len + 1);
    std::memset(SvPVX(opset), 0, my_cxt.opset_len + 1);
    SvCUR_set(opset, my_cxt.opset_len);
    SvPOK_only(opset);
    return opset;
}

static void S_put_op_bitspec(const char* optag, STRLEN len, SV* opset) {
    S_verify_opset(opset, true);
    if (!len)
        len = std::strlen(optag);
    SV** const svp = hv_fetch(my_cxt.op_named_bits, optag, (I32)len, 1);
    if (SvOK(*svp))
        Vesk_croak("Opcode tag \"%s\" already defined", optag);
    Vesk_sv_setsv_flags(*svp, opset, SV_OPT_ASSIGN);
    SvREADONLY_on(*svp);
}

/* The registry's value for an op name or tag; null when unknown and not
 * fatal. */
static SV* S_get_op_bitspec(const char* opname, STRLEN len, bool fatal) {
    if (!len)
        len = std::strlen(opname);
    SV** const svp = hv_fetch(my_cxt.op_named_bits, opname, (I32)len, 0);
    if (svp && SvOK(*svp))
        return *svp;
    if (!fatal)
        return nullptr;
    const unsigned char first = (unsigned char)*opname;
    if (first == ':')
        Vesk_croak("Unknown operator tag \"%s\"", opname);
    if (first == '!')
        Vesk_croak("Can't negate operators here (\"%s\")", opname);
    if ((first >= 'A' && first <= 'Z') || (first >= 'a' && first <= 'z'))
        Vesk_croak("Unknown operator name \"%s\"", opname);
    Vesk_croak("Unknown operator prefix \"%s\"", opname);
}

static void S_set_opset_bits(char* bitmap, SV* bitspec, bool on, const char* opname) {
    if (SvIOK(bitspec)) {
        const IV myopcode = SvIVX(bitspec);
        if (myopcode < 0 || myopcode >= VK_maxo)
            Vesk_croak("panic: opcode \"%s\" value %d is invalid", opname, (int)myopcode);
        const int offset = (int)(myopcode >> 3);
        const int bit = (int)(myopcode & 7);
        if (on)
            bitmap[offset] |= (char)(1 << bit);
        else
            bitmap[offset] &= (char)~(1 << bit);
    } else if (SvPOK(bitspec) && SvCUR(bitspec) == my_cxt.opset_len) {
        const char* const specbits = SvPVX(bitspec);
        for (STRLEN i = 0; i < my_cxt.opset_len; i++) {
            if (on)
                bitmap[i] |= specbits[i];
            else
                bitmap[i] &= ~specbits[i];
        }
    } else {
        Vesk_croak("panic: invalid bitspec for \"%s\" (type %u)", opname, (unsigned)SvTYPE(bitspec));
    }
}

static void S_opmask_add(SV* opset) {
    S_verify_opset(opset, true);
    if (!VK_op_mask)
        Vesk_croak("Can't add to uninitialised VK_op_mask");
    const unsigned char* const bitmask = (const unsigned char*)SvPVX(opset);
    int myopcode = 0;
    for (STRLEN i = 0; i < my_cxt.opset_len; i++) {
        const unsigned char bits = bitmask[i];
        if (!bits) {
            myopcode += 8;
            continue;
        }
        for (int j = 0; j < 8 && myopcode < VK_maxo; j++, myopcode++)
            VK_op_mask[myopcode] |= (char)(bits & (1 << j));
    }
}

/* Points the mask at `buffer` until the current scope ends: the old mask
 * and the opset together. */
static void S_opmask_addlocal(SV* opset, char* buffer) {
    S_verify_opset(opset, true);  /* before the mask points at the buffer */
    char* const orig = VK_op_mask;
    Vesk_save_vptr(&VK_op_mask);
    VK_op_mask = buffer;
    if (orig)
        std::memcpy(VK_op_mask, orig, VK_maxo);
    else
        std::memset(VK_op_mask, 0, VK_maxo);
    S_opmask_add(opset);
}

/* The bits past the last op type stay clear in every set this library
 * makes whole. */
static void S_clear_spare_bits(char* bitmap) {
    if (VK_maxo & 7)
        bitmap[my_cxt.opset_len - 1] &= (char)~(0xFF << (VK_maxo & 7));
}

static void S_op_names_init() {
    my_cxt.op_named_bits = Vesk_newHV();
    const char* const* const op_names = Vesk_get_op_names();
    for (int i = 0; i < VK_maxo; i++) {
        SV* const sv = Vesk_newSViv(i);
        SvREADONLY_on(sv);
        (void)hv_store(my_cxt.op_named_bits, op_names[i], (I32)std::strlen(op_names[i]), sv, 0);
    }
    SV* const none = Vesk_sv_2mortal(S_new_opset(nullptr));
    S_put_op_bitspec(":none", 0, none);

    my_cxt.opset_all = S_new_opset(nullptr);
    char* const bitmap = SvPVX(my_cxt.opset_all);
    std::memset(bitmap, 0xFF, my_cxt.opset_len);
    S_clear_spare_bits(bitmap);
    S_put_op_bitspec(":all", 0, my_cxt.opset_all);
}

/* An argument naming ops: a whole opset, or a name or tag whose leading
 * '!' flips `on`. Edits `bitmap`. */
static void S_apply_spec(char* bitmap, SV* arg, bool on) {
    if (S_verify_opset(arg, false)) {
        S_set_opset_bits(bitmap, arg, on, OPSET_LABEL);
        return;
    }
    STRLEN len;
    const char* opname = SvPV_const(arg, len);
    if (*opname == '!') {
        on = !on;
        ++opname;
        --len;
    }
    SV* const bitspec = S_get_op_bitspec(opname, len, true);
    S_set_opset_bits(bitmap, bitspec, on, opname);
}

/* Leaves `count` mortal results from ST(0), one per set bit of the
 * opset, each a name or description from `table`. */
static I32 S_push_op_texts(I32 ax, I32 count, SV* bitspec, const char* const* table) {
    const unsigned char* const bitmap = (const unsigned char*)SvPVX(bitspec);
    for (int myopcode = 0; myopcode < VK_maxo; myopcode++) {
        if (bitmap[myopcode >> 3] & (1 << (myopcode & 7))) {
            XS_EXTEND(count + 1);
            ST(count++) = Vesk_sv_2mortal(Vesk_newSVpvn(table[myopcode], std::strlen(table[myopcode])));
        }
    }
    return count;
}

/* Ends a call that takes no arguments with one new value, made mortal. */
static void S_return_new(CV* cv, SV* (*make)()) {
    dXSARGS;
    if (items != 0)
        Vesk_croak_xs_usage(cv, "");
    XS_EXTEND(1);
    ST(0) = Vesk_sv_2mortal(make());
    XSRETURN(1);
}

XS(XS_Opcode__safe_pkg_prep) {
    dXSARGS;
    if (items != 1)
        Vesk_croak_xs_usage(cv, "Package");
    SV* const package = ST(0);
    ENTER;
    HV* const hv = Vesk_gv_stashsv(package, GVFETCH_ADDWARN);
    if (std::strcmp(HvNAME(hv), "main") != 0) {
        Vesk_hv_name_set(hv, "main", 4, 0);
        (void)hv_store(hv, "_", 1, SvREFCNT_inc((SV*)VK_defgv), 0);
    }
    LEAVE;
    XSRETURN_EMPTY;
}

XS(XS_Opcode__safe_call_sv) {
    dXSARGS;
    if (items != 3)
        Vesk_croak_xs_usage(cv, "Package, mask, codesv");
    SV* const package = ST(0);
    SV* const mask = ST(1);
    SV* const codesv = ST(2);
    std::unique_ptr<char[]> op_mask_buf(new char[VK_maxo]);

    ENTER;
    S_opmask_addlocal(mask, op_mask_buf.get());

    Vesk_save_aptr(&VK_endav);
    VK_endav = (AV*)Vesk_sv_2mortal((SV*)Vesk_newAV());

    Vesk_save_hptr(&VK_defstash);
    VK_defstash = Vesk_gv_stashsv(package, GVFETCH_ADDWARN);
    Vesk_save_hptr(&VK_curstash);
    VK_curstash = VK_defstash;

    /* "main::" inside names the compartment itself. */
    GV* const gv = Vesk_gv_fetchpvn_flags("main::", 6, GVFETCH_ADDWARN, SVt_PVHV);
    SvREFCNT_dec((SV*)GvHV(gv));
    GvHV(gv) = (HV*)SvREFCNT_inc((SV*)VK_defstash);

    /* %INC is the compartment's own. */
    HV* const dummy_hv = Vesk_save_hash(VK_incgv);
    GV* const inc = Vesk_gv_fetchpvn_flags("INC", 3, GVFETCH_ADD, SVt_PVHV);
    GvHV(VK_incgv) = (HV*)SvREFCNT_inc((SV*)GvHVn(inc));

    /* Nothing looked up outside may be reused inside. */
    ++VK_sub_generation;
    if (VK_stashcache)
        Vesk_hv_clear(VK_stashcache);

    const I32 gimme = OP_GIMME(VK_op, -1);
    const I32 want = gimme == G_ARRAY ? G_ARRAY
                     : gimme == G_SCALAR || gimme == G_VOID ? G_SCALAR
                                                            : Vesk_dowantarray();
    VK_stack_sp = mark;
    PUSHMARK(VK_stack_sp);
    const I32 count = Vesk_call_sv(codesv, want | G_EVAL | G_KEEPERR);

    SvREFCNT_dec((SV*)dummy_hv);
    LEAVE;
    /* The results sit where the arguments were; the frame ends there. */
    XSRETURN(count);
}

XS(XS_Opcode_verify_opset) {
    dXSARGS;
    if (items < 1 || items > 2)
        Vesk_croak_xs_usage(cv, "opset, fatal = 0");
    const bool fatal = items > 1 && SvTRUE(ST(1));
    EXT_RETURN_IV(S_verify_opset(ST(0), fatal));
}

XS(XS_Opcode_invert_opset) {
    dXSARGS;
    if (items != 1)
        Vesk_croak_xs_usage(cv, "opset");
    SV* const opset = Vesk_sv_2mortal(S_new_opset(ST(0)));
    char* const bitmap = SvPVX(opset);
    for (STRLEN i = 0; i < my_cxt.opset_len; i++)
        bitmap[i] = ~bitmap[i];
    S_clear_spare_bits(bitmap);
    ST(0) = opset;
    XSRETURN(1);
}

XS(XS_Opcode_opset_to_ops) {
    dXSARGS;
    if (items < 1 || items > 2)
        Vesk_croak_xs_usage(cv, "opset, desc = 0");
    SV* const opset = ST(0);
    const bool desc = items > 1 && SvTRUE(ST(1));
    const char* const* const table = desc ? Vesk_get_op_descs() : Vesk_get_op_names();
    S_verify_opset(opset, true);
    SvREFCNT_inc(opset);  /* its slot is overwritten by the results */
    Vesk_sv_2mortal(opset);
    XSRETURN(S_push_op_texts(ax, 0, opset, table));
}

XS(XS_Opcode_opset) {
    dXSARGS;
    SV* const temp = Vesk_sv_2mortal(S_new_opset(nullptr));
    char* const bitmap = SvPVX(temp);
    for (I32 i = 0; i < items; i++)
        S_apply_spec(bitmap, ST(i), true);
    ST(0) = temp;
    XSRETURN(1);
}

/* Alias indexes of the compartment-mask functions. */
enum { MASK_PERMIT_ONLY = 0, MASK_PERMIT = 1, MASK_DENY_ONLY = 2, MASK_DENY = 3 };

XS(XS_Opcode_permit_only) {
    dXSARGS;
    const I32 ix = CvXSUBANY(cv).any_i32;
    if (items < 1)
        Vesk_croak_xs_usage(cv, "safe, ...");
    SV* const safe = ST(0);
    if (!SvROK(safe) || !SvOBJECT(SvRV(safe)) || SvTYPE(SvRV(safe)) != SVt_PVHV)
        Vesk_croak("Not a Safe object");
    SV* const mask = *hv_fetch((HV*)SvRV(safe), "Mask", 4, 1);
    if (ix == MASK_PERMIT_ONLY)
        Vesk_sv_setsv_flags(mask, my_cxt.opset_all, SV_OPT_ASSIGN);
    else if (ix == MASK_DENY_ONLY)
        Vesk_sv_setsv_flags(mask, Vesk_sv_2mortal(S_new_opset(nullptr)), SV_OPT_ASSIGN);
    else
        S_verify_opset(mask, true);
    /* The bits are edited in place: a string that shares its buffer
     * (with a hash key, say) gets one of its own first. */
    Vesk_sv_force_normal_flags(mask, 0);
    const bool on = ix == MASK_DENY_ONLY || ix == MASK_DENY;
    for (I32 i = 1; i < items; i++)
        S_apply_spec(SvPVX(mask), ST(i), on);
    XSRETURN_YES;
}

XS(XS_Opcode_opdesc) {
    dXSARGS;
    const char* const* const op_desc = Vesk_get_op_descs();
    /* The results overwrite the argument slots: read the arguments from a
     * copy. */
    AV* const args = (AV*)Vesk_sv_2mortal((SV*)Vesk_newAV());
    for (I32 i = 0; i < items; i++)
        Vesk_av_push(args, SvREFCNT_inc(ST(i)));
    I32 count = 0;
    for (I32 i = 0; i < items; i++) {
        STRLEN len;
        const char* const opname = SvPV_const(AvARRAY(args)[i], len);
        SV* const bitspec = S_get_op_bitspec(opname, len, true);
        if (SvIOK(bitspec)) {
            const IV myopcode = SvIVX(bitspec);
            if (myopcode < 0 || myopcode >= VK_maxo)
                Vesk_croak("panic: opcode %d (%s) out of range", (int)myopcode, opname);
            XS_EXTEND(count + 1);
            ST(count++) = Vesk_sv_2mortal(Vesk_newSVpvn(op_desc[myopcode], std::strlen(op_desc[myopcode])));
        } else if (SvPOK(bitspec) && SvCUR(bitspec) == my_cxt.opset_len) {
            count = S_push_op_texts(ax, count, bitspec, op_desc);
        } else {
            Vesk_croak("panic: invalid bitspec for \"%s\" (type %u)", opname, (unsigned)SvTYPE(bitspec));
        }
    }
    XSRETURN(count);
}

XS(XS_Opcode_define_optag) {
    dXSARGS;
    if (items != 2)
        Vesk_croak_xs_usage(cv, "optagsv, mask");
    STRLEN len;
    const char* const optag = SvPV_const(ST(0), len);
    S_put_op_bitspec(optag, len, ST(1));
    XSRETURN_YES;
}

XS(XS_Opcode_empty_opset) {
    S_return_new(cv, [] { return S_new_opset(nullptr); });
}

XS(XS_Opcode_full_opset) {
    S_return_new(cv, [] { return S_new_opset(my_cxt.opset_all); });
}

XS(XS_Opcode_opmask_add) {
    dXSARGS;
    if (items != 1)
        Vesk_croak_xs_usage(cv, "opset");
    if (!VK_op_mask)
        VK_op_mask = (char*)Vesk_safesyscalloc(VK_maxo, 1);
    S_opmask_add(ST(0));
    XSRETURN_EMPTY;
}

XS(XS_Opcode_opcodes) {
    S_return_new(cv, [] {
        if (ext_wants_list())
            Vesk_croak("opcodes in list context not yet implemented");
        return Vesk_newSViv(VK_maxo);
    });
}

/* The current mask as an opset: bit n set where entry n is nonzero. */
static SV* S_mask_opset() {
    SV* const opset = S_new_opset(nullptr);
    if (VK_op_mask) {
        char* const bitmap = SvPVX(opset);
        for (int myopcode = 0; myopcode < VK_maxo; myopcode++)
            if (VK_op_mask[myopcode])
                bitmap[myopcode >> 3] |= (char)(1 << (myopcode & 7));
    }
    return opset;
}

XS(XS_Opcode_opmask) {
    S_return_new(cv, S_mask_opset);
}

static const xs_function S_functions[] = {
    {"Opcode::_safe_pkg_prep", XS_Opcode__safe_pkg_prep, "$"},
    {"Opcode::_safe_call_sv", XS_Opcode__safe_call_sv, "$$$"},
    {"Opcode::verify_opset", XS_Opcode_verify_opset, "$;$"},
    {"Opcode::invert_opset", XS_Opcode_invert_opset, "$"},
    {"Opcode::opset_to_ops", XS_Opcode_opset_to_ops, "$;$"},
    {"Opcode::opset", XS_Opcode_opset, ";@"},
    {"Opcode::permit_only", XS_Opcode_permit_only, "$;@"},
    {"Opcode::deny", XS_Opcode_permit_only, "$;@"},
    {"Opcode::deny_only", XS_Opcode_permit_only, "$;@"},
    {"Opcode::permit", XS_Opcode_permit_only, "$;@"},
    {"Opcode::opdesc", XS_Opcode_opdesc, ";@"},
    {"Opcode::define_optag", XS_Opcode_define_optag, "$$"},
    {"Opcode::empty_opset", XS_Opcode_empty_opset, ""},
    {"Opcode::full_opset", XS_Opcode_full_opset, ""},
    {"Opcode::opmask_add", XS_Opcode_opmask_add, "$"},
    {"Opcode::opcodes", XS_Opcode_opcodes, ""},
    {"Opcode::opmask", XS_Opcode_opmask, ""},
    {nullptr, nullptr, nullptr},
};

static const struct {
    const char* name;
    I32 index;
} S_aliases[] = {
    {"Opcode::permit_only", MASK_PERMIT_ONLY},
    {"Opcode::deny", MASK_DENY},
    {"Opcode::deny_only", MASK_DENY_ONLY},
    {"Opcode::permit", MASK_PERMIT},
};

extern "C" VK_EXPORT void boot_Opcode(CV* cv) {
    dXSARGS;
    Vesk_xs_version_bootcheck(ax, items, XS_VERSION);
    Vesk_xs_register(S_functions, OPCODE_FILE);
    for (const auto& alias : S_aliases)
        CvXSUBANY(Vesk_get_cv(alias.name, 0)).any_i32 = alias.index;
    my_cxt.opset_len = (VK_maxo + 7) / 8;
    S_op_names_init();
    Vesk_xs_boot_epilog(ax);
}
