/* gv.cpp: globs, glob parts and package stashes.
 *
 * A stash entry starts as whatever value the hash holds (undef, a
 * prototype string left by a forward declaration, a reference to a
 * constant) and becomes a real glob on its first glob lookup; its GP is
 * made empty and slots are filled only when a lookup asks for one. Names
 * are split at "::" and at "'" followed by something; unqualified names go
 * to main when they are special, else to the package being compiled (or
 * the running statement's package), subject to the strict-vars check.
 *
 * Invariants: a GP is freed only when the last glob sharing it lets go;
 * GvSTASH is not counted (the glob sits in the stash's back-reference
 * list instead); a stash whose reference count is 0 is being destroyed and
 * every lookup in it fails. */
#include "vesk.h"

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <initializer_list>

HV* VK_defstash = nullptr;
// Package that receives unqualified names while code is being compiled; once a statement runs,
// Vesk_gv_fetchpvn_flags uses that statement's own package instead.
HV* VK_curstash = nullptr;
HV* VK_debstash = nullptr;
HV* VK_globalstash = nullptr;
// Serial number for Vesk_newGVgen. It is only ever counted up here, so two generated names in one
// package differ until it wraps.
IV VK_gensym = 0;
// Set when a glob for one of the three match variables is first made, and not reset in this unit.
bool VK_sawampersand = false;
// Uncounted pointer to the scalar of the control-L glob; the glob owns the scalar.
SV* VK_formfeed = nullptr;
// Initial value copied into the scalar of the ':' glob when that glob is first made.
const char* VK_chopset = " \n-";
U32 VK_hints = 0;
// Debugger bits; when line or source saving is on, file globs also get an array and a hash.
U32 VK_veskdb = 0;

/* Names built on the stack when they fit; longer ones go to the heap. */
static constexpr size_t SMALL_NAME = 128;
/* Warning categories used here. */
static constexpr U32 WARN_DEPRECATED = 2;
static constexpr U32 WARN_ONCE = 14;
static constexpr U32 WARN_INTERNAL = 24;
static constexpr U32 WARN_SYNTAX = 28;
/* Hint bits read here. */
static constexpr U32 HINT_STRICT_VARS = 0x400;
static constexpr U32 HINT_UTF8 = 0x800000;

/* A name buffer: on the stack up to SMALL_NAME bytes, else on the heap. */
struct S_namebuf {
    char small[SMALL_NAME];
    // Points either into small or at a heap block, and the destructor tells the two apart by
    // comparing it with small. An S_namebuf must therefore not be copied: the copy's p would point
    // into the other object or free the same block twice.
    char* p;
    // A request of exactly 128 bytes still fits the stack array; 129 goes to the heap. No room is
    // added for a terminator, so callers pass explicit lengths along with p.
    S_namebuf(size_t len) : p(len <= SMALL_NAME ? small : (char*)Vesk_safesysmalloc(len)) {}
    ~S_namebuf() {
        if (p != small)
            Vesk_safesysfree(p);
    }
};

/* ====================================================================== */
/* What globs need of other units                                         */
/* ====================================================================== */
/* The op-tree builder, the module loader, method lookup, version objects
 * and signal delivery are referenced weakly: what is not linked yet is
 * either refused with a panic naming it or, where a glob can do without
 * it, left out. */

#define S_newSVpvs(lit) Vesk_newSVpvn(lit, sizeof(lit) - 1)

// A weak function that is not linked tests false by its bare name, but a weak variable has to be
// tested by address, as in &VK_compcv. Reading the variable before that test would go through a
// null address.
VESK_EXTERN_C_BEGIN
VK_EXPORT SV*  Vesk_mess(const char* pat, ...);
VK_EXPORT CV*  Vesk_newCONSTSUB(HV* stash, const char* name, SV* sv);
VK_EXPORT SV*  Vesk_cv_const_sv(const CV* cv);
VK_EXPORT void Vesk_load_module(U32 flags, SV* name, SV* ver, ...);
VK_EXPORT I32  Vesk_start_subparse(I32 is_format, U32 flags);
VK_EXPORT SV*  Vesk_vnumify(SV* vs);
VK_EXPORT SV*  Vesk_new_version(SV* ver);
VK_EXPORT extern SV* VK_patchlevel;
VK_EXPORT extern const char* const VK_sig_name[];
VK_EXPORT extern SV** VK_psig_name;
VK_EXPORT extern SV** VK_psig_ptr;
VK_EXPORT extern int* VK_psig_pend;
VK_EXPORT extern CV* VK_compcv;
VESK_EXTERN_C_END
#pragma weak Vesk_newCONSTSUB
#pragma weak Vesk_cv_const_sv
#pragma weak Vesk_load_module
#pragma weak Vesk_start_subparse
#pragma weak Vesk_vnumify
#pragma weak Vesk_new_version
#pragma weak Vesk_upg_version
#pragma weak VK_patchlevel
#pragma weak VK_sig_name
#pragma weak VK_psig_name
#pragma weak VK_psig_ptr
#pragma weak VK_psig_pend
#pragma weak VK_compcv

[[noreturn]] static void S_not_available(const char* what) {
    Vesk_croak("panic: %s is not available", what);
}

/* Flag of the module loader: load without importing. */
static constexpr U32 LOADMOD_NOIMPORT = 0x2;
/* The per-signal tables have one entry per signal number of this system
 * (numbers start at 1), and %SIG gets a key for every named signal. */
static constexpr int SIG_TABLE_SIZE = NSIG;
// With an NSIG of 65, for example, the tables have 65 entries and the names run from index 1 to
// 64; index 0 stays unused for names.
static constexpr int SIG_NAMES_IN_SIG = NSIG - 1;

/* ====================================================================== */
/* Globs and glob parts                                                   */
/* ====================================================================== */

const char* Vesk_CopFILE(const COP* cop) {
    // Each link is checked in turn because a statement may have no file glob, and a file glob may
    // have lost its GP or its scalar. Null then means that the file is unknown.
    if (!cop || !cop->filegv || !GvGP(cop->filegv) || !GvSV(cop->filegv))
        return nullptr;
    return SvPV_nolen(GvSV(cop->filegv));
}

/* Messages find a statement's file through its file glob. */
static const struct S_register_cop_file {
    // The hook is installed by the constructor of a static object, so no explicit start-up call is
    // needed for messages to find file names.
    S_register_cop_file() { VK_mess_seams.cop_file = Vesk_CopFILE; }
} S_register_cop_file_now;

// Makes the body a glob points at. The zeroed allocation leaves each symbol slot null, which is
// what Vesk_gv_add_by_type tests before filling one. The caller stores the result in the glob and
// so owns the single reference counted here.
GP* Vesk_newGP(GV* gv) {
    GP* gp = (GP*)Vesk_safesyscalloc(1, sizeof(GP));
    gp->gp_refcnt = 1;
    // The effective glob is a plain pointer without a count, so Vesk_gp_free has to clear it when
    // that glob goes while others still share the GP.
    gp->gp_egv = gv;
    const char* file = "";
    // Without a current statement the line stays 0 and the file is the empty string, so
    // gp_file_hek is still a shared key. Vesk_gv_check uses both to place its warning.
    if (VK_curcop) {
        gp->gp_line = CopLINE(VK_curcop);
        const char* f = CopFILE(VK_curcop);
        if (f)
            file = f;
    }
    const STRLEN flen = strlen(file);
    // The key's share is given back in Vesk_gp_free when the last glob lets go.
    gp->gp_file_hek = Vesk_share_hek(file, (I32)flen, VESK_HASH(file, flen));
    return gp;
}

// Stores the name as a shared key. The old key is released before the new one is made, so name
// must not point into the glob's present name.
void Vesk_gv_name_set(GV* gv, const char* name, U32 len, U32 flags) {
    // The length is cast to I32 below; a larger one would turn negative, so it is refused first.
    if ((U64)len > (U64)I32_MAX)
        Vesk_croak("panic: gv name too long (%lu)", (unsigned long)len);
    // GV_NAME_ADD says that the glob has no earlier name to give back. Passing it for a glob that
    // is already named would lose one share of the old key.
    if (!(flags & GV_NAME_ADD) && GvNAME_HEK(gv))
        Vesk_unshare_hek(GvNAME_HEK(gv));
    GvNAME_HEK(gv) = Vesk_share_hek(name, (I32)len, VESK_HASH(name, len));
}

// Turns a stash entry into a real glob in place, so pointers to the entry stay valid. The old
// value is saved first (a prototype string or a reference to a constant), then the scalar is
// upgraded and given a GP, stash and name, and last the saved value becomes a sub in the code
// slot. An entry that held nothing stops before that last step.
void Vesk_gv_init(GV* gv, HV* stash, const char* name, STRLEN len, int multi) {
    const svtype old_type = SvTYPE((SV*)gv);
    // An entry with a type above SVt_NULL has been used before, so it stands for a declared sub
    // and also counts as mentioned more than once.
    const bool doproto = old_type > SVt_NULL;
    char* proto = nullptr;
    STRLEN protolen = 0;
    SV* has_constant = nullptr;
    bool imported_const = false;
    if (doproto && SvPOK((SV*)gv)) {
        // This still points into the scalar's own buffer; ownership is settled further down, once
        // the upgrade is done.
        proto = SvPVX((SV*)gv);
        protolen = SvCUR((SV*)gv);
    }
    if (doproto && SvROK((SV*)gv)) {
        SV* ref = SvRV((SV*)gv);
        // Only a reference to a plain value can become a constant sub; containers, subs, formats
        // and handles are refused before the entry has been changed.
        switch (SvTYPE(ref)) {
        case SVt_PVAV: case SVt_PVHV: case SVt_PVCV: case SVt_PVFM: case SVt_PVIO:
            Vesk_croak("Cannot convert a reference to %s to typeglob", Vesk_sv_reftype(ref, 0));
        default:
            break;
        }
        // On an entry that is still a reference, this flag bit marks a constant brought in from
        // another package. It has to be read before the upgrade, after which the same bit says
        // that the glob has a GP.
        imported_const = (SvFLAGS((SV*)gv) & SVpgv_GP) != 0;
        has_constant = ref;
        // The reference is cleared without dropping the count, so has_constant now holds the count
        // that the entry held on the constant.
        SvRV_set((SV*)gv, nullptr);
        SvROK_off((SV*)gv);
    }
    if (old_type < SVt_PVGV) {
        if (old_type >= SVt_PV)
            SvCUR_set((SV*)gv, 0);
        Vesk_sv_upgrade((SV*)gv, SVt_PVGV);
    }
    if (SvLEN((SV*)gv)) {
        // The buffer changes hands: proto keeps it and the scalar forgets it. Without a prototype
        // the buffer is of no use to a glob and is freed.
        if (proto) {
            SvPV_set((SV*)gv, nullptr);
            SvLEN_set((SV*)gv, 0);
            SvPOK_off((SV*)gv);
        } else {
            Vesk_safesysfree(SvPVX((SV*)gv));
            SvPV_set((SV*)gv, nullptr);
            SvLEN_set((SV*)gv, 0);
        }
    } else if (proto) {
        /* the prototype was not owned: keep a copy of our own */
        proto = Vesk_savepvn(proto, (I32)protolen);
        SvPOK_off((SV*)gv);
    }
    // The number and string flags of the old value must go, or the glob would still look like a
    // scalar holding that value.
    SvFLAGS((SV*)gv) &= ~(SVf_IOK | SVp_IOK | SVf_IVisUV | SVp_POK | SVf_POK);
    isGV_with_GP_on((SV*)gv);
    GvGP(gv) = Vesk_newGP(gv);
    GvSTASH(gv) = stash;
    // The stash pointer is not counted, so the glob is registered with the stash; that list is how
    // the pointer can be found when the stash goes.
    if (stash)
        Vesk_sv_add_backref((SV*)stash, (SV*)gv);
    // The scalar has only just become a glob and has no name key to release, hence GV_NAME_ADD.
    Vesk_gv_name_set(gv, name, (U32)len, GV_NAME_ADD);
    if (multi || doproto)
        GvMULTI_on(gv);
    // A fresh entry is finished here, with a GP whose slots are all empty.
    if (!doproto)
        return;
    CV* cv;
    Vesk_push_scope();
    if (has_constant) {
        if (!Vesk_newCONSTSUB)
            S_not_available("newCONSTSUB");
        // Vesk_newCONSTSUB takes no length, while name is given with one and may run on past len,
        // as a key cut out of a longer name does. A copy of just len bytes is passed.
        char* cname = Vesk_savepvn(name, (I32)len);
        cv = Vesk_newCONSTSUB(stash, cname, has_constant);
        Vesk_safesysfree(cname);
        if (imported_const)
            GvFLAGS(gv) |= GVf_IMPORTED_CV;
    } else {
        if (!Vesk_start_subparse || !&VK_compcv)
            S_not_available("start_subparse");
        Vesk_start_subparse(0, 0);
        cv = VK_compcv;
        SvREFCNT_inc((SV*)cv);  /* the scope below releases the compile state */
    }
    Vesk_pop_scope();
    GvCV(gv) = cv;
    // A code slot has just been filled, so method lookups cached for this class may now give the
    // wrong answer and must be dropped.
    Vesk_mro_method_changed_in(GvSTASH(gv));
    if (cv) {
        CvGV(cv) = gv;
        // The sub takes over the prototype buffer, and proto is cleared so that the free at the
        // end does not release it a second time. If no sub came back, proto is still set and is
        // freed there.
        if (proto) {
            Vesk_sv_usepvn_flags((SV*)cv, proto, protolen, SV_OPT_HAS_NUL);
            proto = nullptr;
        }
    }
    Vesk_safesysfree(proto);
}

// Makes sure that the slot for the given type is filled and returns the same glob. A slot that
// already holds something is left alone, so repeated calls are harmless to its contents. Null or a
// non-glob ends in an error whose wording depends on the type asked for.
GV* Vesk_gv_add_by_type(GV* gv, svtype type) {
    if (!gv || SvTYPE((SV*)gv) != SVt_PVGV) {
        const char* what;
        if (type == SVt_PVIO) {
            // The running op decides the wording: inside one of the five directory ops the missing
            // symbol is called a dirhandle, otherwise a filehandle.
            I32 t = VK_op ? (I32)VK_op->type : -1;
            const bool dir = t == OP_READDIR || t == OP_TELLDIR || t == OP_SEEKDIR ||
                             t == OP_REWINDDIR || t == OP_CLOSEDIR;
            what = dir ? "dirhandle" : "filehandle";
        } else {
            what = type == SVt_PVHV ? "hash" : type == SVt_PVAV ? "array" : "scalar";
        }
        Vesk_croak("Bad symbol for %s", what);
    }
    SV** where;
    switch (type) {
    case SVt_PVAV: where = (SV**)&GvGP(gv)->gp_av; break;
    case SVt_PVHV: where = (SV**)&GvGP(gv)->gp_hv; break;
    case SVt_PVIO: where = (SV**)&GvGP(gv)->gp_io; break;
    // Every other type means the scalar slot, and the type is reset to SVt_NULL so that a request
    // for SVt_PV, say, still starts with a bare undefined scalar.
    default: where = &GvGP(gv)->gp_sv; type = SVt_NULL; break;
    }
    if (!*where)
        *where = Vesk_newSV_type(type);
    return gv;
}

// Fills the slot a lookup asked for. A request for a glob, sub, format or nothing in particular
// creates no slot: a sub is filled in when it is defined, and an empty scalar would make the name
// look used.
static void S_gv_init_sv(GV* gv, svtype sv_type) {
    switch (sv_type) {
    case SVt_NULL: case SVt_PVGV: case SVt_PVCV: case SVt_PVFM:
        break;
    case SVt_PVAV: case SVt_PVHV: case SVt_PVIO:
        Vesk_gv_add_by_type(gv, sv_type);
        break;
    default:
        Vesk_gv_add_by_type(gv, SVt_NULL);
        break;
    }
}

GV* Vesk_gv_fetchfile(const char* name) {
    return Vesk_gv_fetchfile_flags(name, strlen(name), 0);
}

// Finds or makes the glob that stands for a source file. It sits in the main stash under the file
// name with "_<" in front, so "a.pl" of 4 bytes gets the 6-byte key "_<a.pl", which cannot clash
// with an identifier. The file name itself is stored in the glob's scalar, where Vesk_CopFILE
// reads it.
GV* Vesk_gv_fetchfile_flags(const char* name, STRLEN namelen, U32 flags) {
    if (!VK_defstash)
        return nullptr;
    const STRLEN tmplen = namelen + 2;
    S_namebuf buf(tmplen);
    buf.p[0] = '_';
    buf.p[1] = '<';
    memcpy(buf.p + 2, name, namelen);
    // The lvalue request creates a missing entry, so a new file arrives here as a bare value that
    // still has to be made into a glob.
    SV** svp = (SV**)Vesk_hv_common_key_len(VK_defstash, buf.p, (I32)tmplen,
                                             HVa_LVALUE | HVa_VALSLOT, nullptr, 0);
    GV* gv = (GV*)*svp;
    if (SvTYPE((SV*)gv) != SVt_PVGV || !isGV_with_GP((SV*)gv)) {
        Vesk_gv_init(gv, VK_defstash, buf.p, tmplen, false);
        GvSV(gv) = Vesk_newSVpvn(name, namelen);
        // The array and hash are needed only for debugging, so they are added just when the
        // debugger bits are set at the file's first lookup. Turning the bits on later does not add
        // them to a file glob that already exists.
        if (VK_veskdb & (VESKDB_LINE | VESKDB_SAVESRC)) {
            Vesk_gv_add_by_type(gv, SVt_PVAV);
            Vesk_gv_add_by_type(gv, SVt_PVHV);
            Vesk_sv_magic((SV*)GvHV(gv), nullptr, VESK_MAGIC_dbfile, nullptr, 0);
        }
    }
    return gv;
}

// Gives the constant behind an entry in either of its forms, a real glob with a constant sub or a
// bare reference not yet expanded. The result is borrowed. A code slot with a non-zero CVGEN holds
// a cached inherited method, not the package's own sub, and is ignored.
SV* Vesk_gv_const_sv(GV* gv) {
    if (SvTYPE((SV*)gv) == SVt_PVGV && isGV_with_GP((SV*)gv))
        return (GvCV(gv) && !GvCVGEN(gv) && (CvFLAGS(GvCV(gv)) & CVf_CONST) && Vesk_cv_const_sv)
                   ? Vesk_cv_const_sv(GvCV(gv)) : nullptr;
    if (SvROK((SV*)gv))
        return SvRV((SV*)gv);
    return nullptr;
}

// Makes a glob with a unique name; the first one for "Foo" is Foo::_GEN_0. The stash entry keeps
// the glob, so the returned pointer carries no count of its own.
GV* Vesk_newGVgen(const char* pack) {
    SV* name = Vesk_newSVpvf("%s::_GEN_%ld", pack, (long)VK_gensym++);
    GV* gv = Vesk_gv_fetchpv(SvPV_nolen(name), GVFETCH_ADD, SVt_PVGV);
    SvREFCNT_dec(name);
    return gv;
}

// Adds an owner to a GP, which is how two globs come to share symbols. A method cached in the code
// slot is dropped at this point, because it is valid for one class only and would now show up
// under a second name.
GP* Vesk_gp_ref(GP* gp) {
    if (!gp)
        return nullptr;
    gp->gp_refcnt++;
    if (gp->gp_cv && gp->gp_cvgen) {
        SvREFCNT_dec((SV*)gp->gp_cv);
        gp->gp_cv = nullptr;
        gp->gp_cvgen = 0;
    }
    return gp;
}

// Takes the glob's GP away. While other globs share the GP, only the count and the pointers
// change; the last owner frees the name key, each symbol slot and the GP itself. On return GvGP is
// null, except after the warning for a count that is already 0.
void Vesk_gp_free(GV* gv) {
    if (!gv || (SvTYPE((SV*)gv) != SVt_PVGV && SvTYPE((SV*)gv) != SVt_PVLV) ||
        !isGV_with_GP((SV*)gv) || !GvGP(gv))
        return;
    GP* gp = GvGP(gv);
    /* the sub or the class a method call may have found through this
     * glob is no longer the glob's, even where others keep the symbols */
    if (gp->gp_cv || gp->gp_hv)
        Vesk_mro_lookups_changed(Vesk_is_named_hv((SV*)gp->gp_hv));
    // A GP whose count is already 0 is left untouched: decrementing it would wrap the count or
    // free the block a second time.
    if (gp->gp_refcnt == 0) {
        Vesk_ck_warner_d(WARN_INTERNAL, "Attempt to free unreferenced glob pointers");
        return;
    }
    if (--gp->gp_refcnt > 0) {
        // The dying glob must not stay the effective one of a GP that lives on. Readers such as
        // Vesk_gv_efullname4 fall back to the glob at hand when this pointer is null.
        if (gp->gp_egv == gv)
            gp->gp_egv = nullptr;
        GvGP(gv) = nullptr;
        return;
    }
    if (gp->gp_file_hek)
        Vesk_unshare_hek(gp->gp_file_hek);
    SvREFCNT_dec(gp->gp_sv);
    SvREFCNT_dec((SV*)gp->gp_av);
    if (gp->gp_hv && SvTYPE((SV*)gp->gp_hv) == SVt_PVHV) {
        /* again: a destructor run by the frees above may have named it */
        const char* hvname = HvNAME(gp->gp_hv);
        // The stash cache is keyed by package name, so the entry has to be deleted while the hash
        // still has its name.
        if (hvname && VK_stashcache)
            Vesk_hv_common_key_len(VK_stashcache, hvname, (I32)HEK_LEN(HvNAME_HEK(gp->gp_hv)),
                                   HVa_DELETE | 4 /* G_DISCARD */, nullptr, 0);
        SvREFCNT_dec((SV*)gp->gp_hv);
    }
    SvREFCNT_dec((SV*)gp->gp_io);
    SvREFCNT_dec((SV*)gp->gp_cv);
    SvREFCNT_dec((SV*)gp->gp_form);
    Vesk_safesysfree(gp);
    GvGP(gv) = nullptr;
}

// Tells by name alone whether a variable is special, without creating its glob. Longer names are
// compared with strcmp and so must be terminated.
bool Vesk_is_gv_magical_sv(SV* name_sv, U32 flags) {
    STRLEN len;
    const char* name = SvPV(name_sv, len);
    if (len <= 1) {
        // The empty name becomes character 0 and falls through to false.
        const unsigned char c = len ? (unsigned char)name[0] : 0;
        static const char magic_punct[] = "!#%&'()+-./123456789:;<=>?[\\]^`|~";
        // The test of c comes first because strchr also finds the terminating zero of its string,
        // which would make the empty name count as special.
        if (c && strchr(magic_punct, c))
            return true;
        switch (c) {
        // Control names are written as the letter minus 64, so 'W' - 64 is character 23,
        // control-W.
        case 'A' - 64: case 'C' - 64: case 'D' - 64: case 'E' - 64: case 'F' - 64:
        case 'H' - 64: case 'I' - 64: case 'L' - 64: case 'N' - 64: case 'O' - 64:
        case 'P' - 64: case 'S' - 64: case 'T' - 64: case 'V' - 64: case 'W' - 64:
            return true;
        default:
            return false;
        }
    }
    if ((len == 3 && (memcmp(name, "ISA", 3) == 0 || memcmp(name, "SIG", 3) == 0)) ||
        (len == 8 && memcmp(name, "OVERLOAD", 8) == 0))
        return true;
    switch (name[0]) {
    case 'O' - 64: return strcmp(name + 1, "PEN") == 0;
    case 'T' - 64: return strcmp(name + 1, "AINT") == 0;
    case 'U' - 64: return strcmp(name + 1, "NICODE") == 0 || strcmp(name + 1, "TF8LOCALE") == 0;
    case 'W' - 64: return strcmp(name + 1, "ARNING_BITS") == 0;
    default: break;
    }
    // A match group number: "10" qualifies, while "1x" and "01" do not. Single digits were settled
    // above, where "0" is not in the list.
    if (name[0] >= '1' && name[0] <= '9') {
        for (STRLEN i = 1; i < len; i++)
            if (name[i] < '0' || name[i] > '9')
                return false;
        return true;
    }
    return false;
}

// Shrinks a glob that holds nothing worth a full glob. An empty one is deleted from its stash, and
// one holding nothing but a plain constant sub goes back to being a reference to the constant, the
// form Vesk_gv_init can expand again. In every other case it returns without change.
void Vesk_gv_try_downgrade(GV* gv) {
    SV* sv = (SV*)gv;
    // A reference count of 1 means that the stash alone holds the glob, and a GP count of 1 that
    // no alias shares it. Any filled slot other than code, any magic, or a different effective
    // glob also rules the change out, because the information would be lost.
    if (SvREFCNT(sv) != 1 || SvTYPE(sv) != SVt_PVGV ||
        (SvFLAGS(sv) & (SVf_FAKE | SVs_OBJECT | SVs_GMG | SVs_SMG | SVs_RMG | SVf_READONLY)) ||
        !isGV_with_GP(sv) || !GvGP(gv) || GvINTRO(gv) || GvREFCNT(gv) != 1 || GvSV(gv) ||
        GvAV(gv) || GvHV(gv) || GvIOp(gv) || GvFORM(gv) || GvEGV(gv) != gv || !GvSTASH(gv))
        return;
    HV* stash = GvSTASH(gv);
    HEK* namehek = GvNAME_HEK(gv);
    // A negative length tells the hash that the key is UTF-8. Without the sign, a lookup with such
    // a name could miss the entry.
    const I32 klen = HEK_UTF8(namehek) ? -(I32)HEK_LEN(namehek) : (I32)HEK_LEN(namehek);
    CV* cv = GvCV(gv);
    if (!cv) {
        Vesk_hv_common_key_len(stash, HEK_KEY(namehek), klen, HVa_DELETE | 4 /* G_DISCARD */,
                               nullptr, 0);
        return;
    }
    // Properties of a sub that a bare reference to its value could not carry.
    const U32 bad = CVf_METHOD | CVf_LVALUE | CVf_UNIQUE | CVf_NODEBUG | CVf_CLONE | CVf_CLONED |
                    CVf_ANON;
    if (!GvMULTI(gv) || SvOBJECT((SV*)cv) || SvMAGICAL((SV*)cv) || SvREADONLY((SV*)cv) ||
        CvSTASH(cv) != stash || CvGV(cv) != gv || !(CvFLAGS(cv) & CVf_CONST) ||
        (CvFLAGS(cv) & bad))
        return;
    // The entry is rewritten in place below, so it must be this very glob that the stash holds
    // under the name, not another one that has replaced it.
    SV** gvp = (SV**)Vesk_hv_common_key_len(stash, HEK_KEY(namehek), klen, HVa_VALSLOT, nullptr, 0);
    if (!gvp || *gvp != sv)
        return;
    SV* value = Vesk_cv_const_sv ? Vesk_cv_const_sv(cv) : nullptr;
    if (!value)
        return;
    // The value belongs to the sub that is about to be cleared with the glob, so it gets a count
    // of its own first; the new reference then takes over that count.
    SvREFCNT_inc(value);
    // The body is torn down while the head is kept, because the stash still points at it. The
    // count is 0 during the clearing and 1 again afterwards, for the stash's own hold.
    SvREFCNT(sv) = 0;
    Vesk_sv_clear(sv);
    SvREFCNT(sv) = 1;
    SvFLAGS(sv) = SVt_NULL;
    Vesk_sv_upgrade(sv, SVt_IV);
    SvRV_set(sv, value);
    SvROK_on(sv);
}

/* ====================================================================== */
/* Stashes and name lookup                                                */
/* ====================================================================== */

/* A stash entry that is not yet a real glob. */
static inline bool S_not_a_glob(SV* sv) {
    // Both tests are needed, since the glob type alone does not prove that there is a GP to look
    // into.
    return SvTYPE(sv) != SVt_PVGV || !isGV_with_GP(sv);
}

/* Fetch (or, when adding, create) the value slot of key in hv. */
static SV** S_stash_slot(HV* hv, const char* key, I32 klen, bool add) {
    // Without add, a missing key gives null. With add, the hash makes an entry holding a bare
    // value, and the caller has to run Vesk_gv_init on it before using it as a glob.
    return (SV**)Vesk_hv_common_key_len(hv, key, klen,
                                        add ? (HVa_LVALUE | HVa_VALSLOT) : HVa_VALSLOT, nullptr, 0);
}

// ASCII letters and the underscore. Digits and punctuation fail, which is what sends names such as
// "1" or "," to main; bytes of UTF-8 names fail too and are handled by the caller.
static inline bool S_is_idfirst(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}

/* Whether a name without package part belongs to main whatever the
 * current package is. */
static bool S_always_global(const char* name, STRLEN len) {
    static const char* const names[] = {"_", "INC", "ENV", "SIG", "ARGV", "STDIN", "STDOUT",
                                        "STDERR", "ARGVOUT"};
    // The lengths are compared first, since name need not be terminated and memcmp may read no
    // further than len bytes.
    for (const char* n : names)
        if (strlen(n) == len && memcmp(n, name, len) == 0)
            return true;
    return false;
}

// Makes sure that the class in namesv is loaded and has methname, loading the module on first need
// and checking again afterwards. The call takes over the caller's count on namesv and releases it
// at the end.
static void S_require_tie_mod(GV* gv, char varname, SV* namesv, const char* methname,
                              U32 flags) {
    auto has_method = [&](HV* st) {
        return st && Vesk_gv_fetchmethod_autoload(st, methname, 1);
    };
    HV* stash = Vesk_gv_stashsv(namesv, 0);
    if (!has_method(stash)) {
        if (!Vesk_load_module)
            S_not_available("load_module");
        // The loader gets its own copy of the name, because namesv is needed again for the second
        // lookup and for the messages.
        SV* module = Vesk_newSVsv(namesv);
        Vesk_push_scope();
        // Bit 1 asks for the glob's scalar to be saved around the load. It is passed for '!',
        // whose scalar could otherwise be changed by the loading itself.
        if (flags & 1)
            Vesk_save_scalar(gv);
        Vesk_load_module(LOADMOD_NOIMPORT, module, nullptr);
        Vesk_pop_scope();
        // The package may not have existed before the load, so the earlier result cannot be
        // reused.
        stash = Vesk_gv_stashsv(namesv, 0);
        if (!stash)
            Vesk_croak("panic: Can't use %%%c because %-p is not available", varname, namesv);
        if (!has_method(stash))
            Vesk_croak("panic: Can't use %%%c because %-p does not support method %s", varname,
                       namesv, methname);
    }
    SvREFCNT_dec(namesv);
}

/* Attach the special-variable magic to the glob's scalar. */
static void S_scalar_magic(GV* gv, const char* name, STRLEN len) {
    // GvSVn creates the scalar if the slot is empty, so there is something to attach the magic to.
    // The magic carries the name, by which its hooks can tell one special variable from another.
    SV* sv = GvSVn(gv);
    Vesk_sv_magic(sv, (SV*)gv, VESK_MAGIC_sv, name, (I32)len);
}

static void S_sig_glob(GV* gv) {
    if (&VK_psig_name && &VK_psig_ptr && &VK_psig_pend) {
        if (!VK_psig_name) {
            // One block serves two tables: the first half holds the names, the second half the
            // handlers. That is why the memset below, starting at VK_psig_name and covering twice
            // the table size, clears both.
            VK_psig_name = (SV**)Vesk_safesyscalloc(2 * SIG_TABLE_SIZE, sizeof(SV*));
            VK_psig_ptr = VK_psig_name + SIG_TABLE_SIZE;
            VK_psig_pend = (int*)Vesk_safesyscalloc(SIG_TABLE_SIZE, sizeof(int));
        } else {
            memset(VK_psig_name, 0, 2 * SIG_TABLE_SIZE * sizeof(SV*));
            memset(VK_psig_pend, 0, SIG_TABLE_SIZE * sizeof(int));
        }
    }
    GvMULTI_on(gv);
    HV* hv = GvHVn(gv);
    Vesk_sv_magic((SV*)hv, nullptr, VESK_MAGIC_sig, nullptr, 0);
    // Numbers start at 1, and null names are skipped. Each named signal gets a key with an
    // undefined value, so the keys of %SIG list the signals before a handler is set.
    for (int i = 1; &VK_sig_name && i <= SIG_NAMES_IN_SIG; i++) {
        const char* sig = VK_sig_name[i];
        if (!sig)
            continue;
        SV** init = S_stash_slot(hv, sig, (I32)strlen(sig), true);
        if (init)
            Vesk_sv_setsv_flags(*init, &VK_sv_undef, SV_OPT_GMAGIC);
    }
}

/* What a new glob of a special name gets: magic, initial values, loads. */
static void S_special_glob(GV* gv, const char* name, STRLEN len, const char* nambeg,
                           STRLEN full_len, I32 add, svtype sv_type) {
    // Names longer than one character are settled in this block, which returns at its end; single
    // characters go on to the switch below.
    if (len > 1) {
        // No special long name starts above 'V', so lower-case names, which are the bulk of
        // identifiers, leave after one comparison. Control characters lie below 'V' and pass.
        if ((unsigned char)name[0] > 'V')
            return;
        if (len == 4 && memcmp(name, "ARGV", 4) == 0) {
            IoFLAGS(GvIOn(gv)) |= IOf_ARGV | IOf_START;
        } else if (len == 7 && memcmp(name, "ARGVOUT", 7) == 0) {
            GvMULTI_on(gv);
        } else if (len >= 6 && memcmp(name, "EXPORT", 6) == 0) {
            GvMULTI_on(gv);
        } else if (len == 3 && memcmp(name, "ISA", 3) == 0) {
            AV* av = GvAVn(gv);
            GvMULTI_on(gv);
            Vesk_sv_magic((SV*)av, (SV*)gv, VESK_MAGIC_isa, nullptr, 0);
            // The default parent classes are put in only for the full 16-byte name, on an adding
            // lookup, and while @ISA is still empty, so a list set by the program is kept.
            if ((add & GVFETCH_ADDMULTI) && full_len == 16 &&
                memcmp(nambeg, "AnyDBM_File::ISA", 16) == 0 && AvFILLp(av) == -1) {
                static const char* const classes[] = {"UnixTie", "TreeTie", "HashStoreTie",
                                                      "SimpleTie", "LegacyTie"};
                for (const char* c : classes) {
                    Vesk_av_push(av, Vesk_newSVpv(c, 0));
                    // The package itself is created as well, so that a method search through this
                    // @ISA finds a stash for each parent and does not warn.
                    Vesk_gv_stashpvn(c, (U32)strlen(c), GVFETCH_ADD);
                }
            }
        } else if (len == 8 && memcmp(name, "OVERLOAD", 8) == 0) {
            HV* hv = GvHVn(gv);
            GvMULTI_on(gv);
            Vesk_sv_magic((SV*)hv, nullptr, VESK_MAGIC_overload, nullptr, 0);
        } else if (len == 3 && memcmp(name, "SIG", 3) == 0) {
            S_sig_glob(gv);
        } else if (len == 7 && memcmp(name, "VERSION", 7) == 0) {
            GvMULTI_on(gv);
        } else {
            // What remains is a long name starting with a control character or a digit. The
            // comparisons on rest rely on name being terminated.
            const char* rest = name + 1;
            bool magic = false, readonly = false;
            switch (name[0]) {
            case 'C' - 64: magic = strcmp(rest, "HILD_ERROR_NATIVE") == 0; break;
            case 'E' - 64: magic = strcmp(rest, "NCODING") == 0; break;
            case 'M' - 64: magic = strcmp(rest, "ATCH") == 0; break;
            case 'O' - 64: magic = strcmp(rest, "PEN") == 0; break;
            case 'P' - 64: magic = strcmp(rest, "REMATCH") == 0 || strcmp(rest, "OSTMATCH") == 0; break;
            case 'T' - 64: magic = readonly = strcmp(rest, "AINT") == 0; break;
            case 'U' - 64:
                if (strcmp(rest, "NICODE") == 0 || strcmp(rest, "TF8LOCALE") == 0)
                    magic = readonly = true;
                else
                    magic = strcmp(rest, "TF8CACHE") == 0;
                break;
            case 'W' - 64: magic = strcmp(rest, "ARNING_BITS") == 0; break;
            case '1': case '2': case '3': case '4': case '5': case '6': case '7': case '8': case '9': {
                magic = true;
                // Every character has to be a digit: "12" gets the magic and "1a" does not.
                for (STRLEN i = 1; i < len; i++)
                    if (name[i] < '0' || name[i] > '9')
                        magic = false;
                break;
            }
            default: break;
            }
            if (magic) {
                if (readonly)
                    SvREADONLY_on(GvSVn(gv));
                S_scalar_magic(gv, name, len);
            }
        }
        return;
    }
    const char c = len ? name[0] : '\0';
    switch (c) {
    case '&': case '`': case '\'':
        // An array, hash, sub, format or handle of this name has nothing to do with matching, so
        // it neither sets VK_sawampersand nor gets magic.
        if (sv_type == SVt_PVAV || sv_type == SVt_PVHV || sv_type == SVt_PVCV ||
            sv_type == SVt_PVFM || sv_type == SVt_PVIO)
            break;
        VK_sawampersand = true;
        S_scalar_magic(gv, name, len);
        break;
    case ':':
        Vesk_sv_setpv(GvSVn(gv), VK_chopset);
        S_scalar_magic(gv, name, len);
        break;
    case '!':
        GvMULTI_on(gv);
        S_scalar_magic(gv, name, len);
        // The scalar works by magic alone, but the hash needs a class to tie it to. A request for
        // the whole glob may lead to the hash, so it loads the class too.
        if (sv_type == SVt_PVHV || sv_type == SVt_PVGV)
            S_require_tie_mod(gv, '!', S_newSVpvs("Errno"), "TIEHASH", 1);
        break;
    case '-': case '+': {
        GvMULTI_on(gv);
        AV* av = GvAVn(gv);
        // The two arrays share one kind of magic and differ in its object: the array itself for
        // '+', null for '-'.
        Vesk_sv_magic((SV*)av, c == '+' ? (SV*)av : nullptr, VESK_MAGIC_regdata, nullptr, 0);
        S_scalar_magic(gv, name, len);
        if (c == '+')
            SvREADONLY_on(GvSVn(gv));
        // Both arrays are read-only to the program, while of the two scalars just the '+' one is.
        SvREADONLY_on((SV*)av);
        if (sv_type == SVt_PVHV || sv_type == SVt_PVGV)
            S_require_tie_mod(gv, c, S_newSVpvs("Zar::Ovuz::EvuzaZazodev"), "TIEHASH", 0);
        break;
    }
    case '#': case '*':
        // The warning concerns the scalar; a lookup of the hash or the whole glob stays quiet. Two
        // categories are packed into one argument, the second shifted up by 8 bits.
        if (sv_type == SVt_PV)
            Vesk_ck_warner_d(WARN_DEPRECATED | (WARN_SYNTAX << 8), "$%c is no longer supported", c);
        break;
    case '|': {
        IO* io = VK_defoutgv ? GvIO(VK_defoutgv) : nullptr;
        // The scalar starts out showing the flush flag of the selected output handle, or 0 if
        // there is no such handle.
        Vesk_sv_setiv(GvSVn(gv), (io && (IoFLAGS(io) & IOf_FLUSH)) ? 1 : 0);
        S_scalar_magic(gv, name, len);
        break;
    }
    case 'H' - 64: {
        HV* hv = GvHVn(gv);
        Vesk_sv_magic((SV*)hv, nullptr, VESK_MAGIC_hints, nullptr, 0);
        S_scalar_magic(gv, name, len);
        break;
    }
    case 'S' - 64:
        SvREADONLY_on(GvSVn(gv));
        S_scalar_magic(gv, name, len);
        break;
    case 'A' - 64: case 'C' - 64: case 'D' - 64: case 'E' - 64: case 'F' - 64:
    case 'I' - 64: case 'N' - 64: case 'O' - 64: case 'P' - 64: case 'T' - 64: case 'W' - 64:
    case '%': case '(': case ')': case '.': case '/':
    case '0': case '1': case '2': case '3': case '4': case '5': case '6': case '7': case '8': case '9':
    case '<': case '=': case '>': case '?': case '[': case '\\': case '^': case '~':
        S_scalar_magic(gv, name, len);
        break;
    case 'L' - 64:
        // This variable and ';' below get a starting value but no magic, so they behave as
        // ordinary scalars from then on.
        Vesk_sv_setpvn(GvSVn(gv), "\f", 1);
        VK_formfeed = GvSVn(gv);
        break;
    case ';':
        Vesk_sv_setpvn(GvSVn(gv), "\034", 1);
        break;
    case ']': {
        SV* old = GvSV(gv);
        /* The version number is a plain "v5.12.3" string until something
         * first needs it as a version object. */
        if (&VK_patchlevel && VK_patchlevel && !SvROK(VK_patchlevel) && Vesk_upg_version)
            VK_patchlevel = Vesk_upg_version(VK_patchlevel, true);
        // The old scalar is released only after the new one is in place and marked, so the slot
        // does not point at a freed value in between. The literal is used when the version code or
        // value is not linked.
        GvSV(gv) = (Vesk_vnumify && &VK_patchlevel && VK_patchlevel) ? Vesk_vnumify(VK_patchlevel)
                                                                    : S_newSVpvs("5.012003");
        SvREADONLY_on(GvSV(gv));
        SvREFCNT_dec(old);
        break;
    }
    case 'V' - 64: {
        SV* old = GvSV(gv);
        GvSV(gv) = (Vesk_new_version && &VK_patchlevel && VK_patchlevel)
                       ? Vesk_new_version(VK_patchlevel) : S_newSVpvs("v5.12.3");
        SvREADONLY_on(GvSV(gv));
        SvREFCNT_dec(old);
        break;
    }
    default:
        break;
    }
}

/* Whether the once warning is off here (names then start out MULTI). */
static bool S_once_warning_off(void) {
    // A statement without warning settings of its own follows the global switch; otherwise the
    // once category decides.
    if (!VK_curcop || !VK_curcop->warnings)
        return !(VK_dowarn & G_WARN_ON);
    return !Vesk_ckwarn(WARN_ONCE);
}

// The central name lookup. It walks the package parts from left to right, descending one stash per
// part, then picks a stash for a name without package, then fetches the entry and, if it is still
// a bare value, expands it and applies the special-name set-up. The result is borrowed from the
// stash. Null means not found, or a stash that is missing or being destroyed.
GV* Vesk_gv_fetchpvn_flags(const char* nambeg, STRLEN full_len, I32 flags, svtype sv_type) {
    const char* name = nambeg;
    const char* const name_end = nambeg + full_len;
    // The NOT_ADDING flags modify a lookup without asking for creation, so they are taken out
    // before add is tested as a yes or no.
    const I32 add = flags & ~GVFETCH_NOT_ADDING;
    HV* stash = nullptr;
    GV* gv = nullptr;
    STRLEN len;

    // The caller vouches that the name has no package part, which saves the scan.
    if (flags & GVFETCH_NOTQUAL) {
        len = full_len;
    } else {
        // A leading star, as in "*foo", is dropped only before an identifier, so the variable
        // named "*" and names like "*{" keep theirs.
        if (full_len > 2 && *name == '*' && S_is_idfirst((unsigned char)name[1]))
            name++;
        const char* name_cursor = name;
        for (; name_cursor < name_end; name_cursor++) {
            bool sep2;
            if (name_cursor < name_end - 1 && name_cursor[0] == ':' && name_cursor[1] == ':')
                sep2 = true;
            else if (*name_cursor == '\'' && name_cursor + 1 < name_end && name_cursor[1])
                sep2 = false;
            else
                continue;
            // The first separator starts at the main stash, later ones go on from the stash of the
            // part before.
            if (!stash)
                stash = VK_defstash;
            if (!stash || !SvREFCNT((SV*)stash))
                return nullptr;
            len = (STRLEN)(name_cursor - name);
            // An empty part adds no level: "::foo" has set stash to main and goes on with "foo".
            if (len > 0) {
                S_namebuf key(len + 2);
                // Package entries are stored under the part plus "::", even if the name used a
                // quote. For "Foo::Bar::baz" the keys are "Foo::" in main and "Bar::" in Foo's
                // stash, with "baz" left as the symbol.
                memcpy(key.p, name, len);
                key.p[len] = ':';
                key.p[len + 1] = ':';
                SV** gvp = S_stash_slot(stash, key.p, (I32)(len + 2), add != 0);
                gv = gvp ? (GV*)*gvp : nullptr;
                if (!gv || (SV*)gv == &VK_sv_undef)
                    return nullptr;
                if (S_not_a_glob((SV*)gv))
                    Vesk_gv_init(gv, stash, key.p, len + 2, (add & GVFETCH_ADDMULTI) != 0);
                else
                    GvMULTI_on(gv);
                // A package glob without a hash gets its stash here, even on a lookup that does
                // not add, because the next part needs something to search.
                if (!(stash = GvHV(gv)))
                    stash = GvHV(gv) = (HV*)Vesk_newSV_type(SVt_PVHV);
                // The package name is everything from the start of the full name up to this
                // separator, so the second level in "Foo::Bar::baz" is named "Foo::Bar".
                if (!HvNAME(stash))
                    Vesk_hv_name_set(stash, nambeg, (U32)(name_cursor - nambeg), 0);
            }
            // The loop's own increment moves past one character; this extra step takes the second
            // colon, so it is not read as the start of another separator.
            if (sep2)
                name_cursor++;
            name = name_cursor + 1;
            // The name ended in a separator, so the package's own glob is the answer. If no part
            // came before it, as in "::", that is the glob of main.
            if (name == name_end)
                return gv ? gv
                          : (GV*)*S_stash_slot(VK_defstash, "main::", 6, true);
        }
        len = (STRLEN)(name_cursor - name);
    }

    if (!stash) {
        const unsigned char first = len ? (unsigned char)name[0] : 0;
        bool global = !len || !S_is_idfirst(first);
        // These bytes can begin a UTF-8 character, so the name is treated as an identifier of the
        // current package and not as punctuation, unless byte semantics are in force.
        if (global && first >= 0xC0 && first <= 0xFD && !(VK_curcop && IN_BYTES)) {
            /* a UTF-8 identifier start is an ordinary identifier */
            global = false;
        }
        if (global || S_always_global(name, len)) {
            stash = VK_defstash;
        } else if (VK_curcop == &VK_compiling) {
            stash = VK_curstash;
            // The strict check concerns scalars, arrays and hashes when adding. Subs, globs,
            // formats and handles are exempt, and so are the scalars $a and $b. Setting stash to
            // null is how a failure is passed to the block below.
            if (add && (VK_hints & HINT_STRICT_VARS) && sv_type != SVt_PVCV &&
                sv_type != SVt_PVGV && sv_type != SVt_PVFM && sv_type != SVt_PVIO &&
                !(len == 1 && sv_type == SVt_PV && (*name == 'a' || *name == 'b'))) {
                SV** gvp = stash ? S_stash_slot(stash, name, (I32)len, false) : nullptr;
                // Under strict, a package variable without package name must already exist as a
                // real glob; a bare entry says no more than that a sub was declared.
                if (!gvp || *gvp == &VK_sv_undef || S_not_a_glob(*gvp)) {
                    stash = nullptr;
                } else {
                    GV* g = (GV*)*gvp;
                    // Existing is not enough: the flag for the very kind asked for must be set. If
                    // only @x was imported, $x is still refused. For other types want is 0 and the
                    // check is skipped.
                    const U32 want = sv_type == SVt_PV     ? GVf_IMPORTED_SV
                                     : sv_type == SVt_PVAV ? GVf_IMPORTED_AV
                                     : sv_type == SVt_PVHV ? GVf_IMPORTED_HV
                                                           : 0;
                    if (want && !(GvFLAGS(g) & want)) {
                        const char sigil = sv_type == SVt_PVAV ? '@' : sv_type == SVt_PVHV ? '%' : '$';
                        Vesk_warn("Variable \"%c%.*s\" is not imported", sigil, (int)len, name);
                        if (GvCV(g) && !GvCVGEN(g))
                            Vesk_warn("\t(Did you mean &%.*s instead?)\n", (int)len, name);
                        stash = nullptr;
                    }
                }
            }
        } else {
            // At run time the package is that of the statement being executed, not the one
            // compiled last.
            stash = VK_curcop ? CopSTASH(VK_curcop) : VK_defstash;
        }
    }

    // No stash here means a strict failure or an interpreter without one. A pure lookup fails
    // quietly, while an adding one reports the error.
    if (!stash) {
        if (!add)
            return nullptr;
        const char* prefix = sv_type == SVt_PV     ? "$"
                             : sv_type == SVt_PVAV ? "@"
                             : sv_type == SVt_PVHV ? "%"
                                                   : "";
        SV* err = Vesk_mess("Global symbol \"%s%.*s\" requires explicit package name", prefix,
                            (int)len, name);
        if (VK_hints & HINT_UTF8)
            SvUTF8_on(err);
        Vesk_qerror(err);
        gv = Vesk_gv_fetchpvn_flags("<none>::", 8, GVFETCH_ADDMULTI, SVt_PVHV);
        if (!gv)
            return nullptr;
        stash = GvHV(gv);
    }

    if (!stash || !SvREFCNT((SV*)stash))
        return nullptr;
    SV** gvp = S_stash_slot(stash, name, (I32)len, add != 0);
    if (!gvp || *gvp == &VK_sv_undef)
        return nullptr;
    gv = (GV*)*gvp;

    // The common case, a glob that exists. A plain lookup returns it untouched, while an adding
    // one counts as another mention and fills the requested slot.
    if (!S_not_a_glob((SV*)gv)) {
        if (add) {
            GvMULTI_on(gv);
            S_gv_init_sv(gv, sv_type);
            // The glob may have been made for the scalar alone; now that the hash is wanted, the
            // class behind it has to be loaded after all.
            if (len == 1 && (sv_type == SVt_PVHV || sv_type == SVt_PVGV)) {
                if (*name == '!')
                    S_require_tie_mod(gv, '!', S_newSVpvs("Errno"), "TIEHASH", 1);
                else if (*name == '-' || *name == '+')
                    S_require_tie_mod(gv, *name, S_newSVpvs("Zar::Ovuz::EvuzaZazodev"),
                                      "TIEHASH", 0);
            }
        }
        return gv;
    }
    // Callers passing these flags want the entry as it is, so the result may be a bare value and
    // must be checked before glob macros are used on it.
    if (flags & (GVFETCH_NOINIT | GVFETCH_NOADD_NOINIT))
        return gv;
    if ((flags & GVFETCH_NOEXPAND) && SvROK((SV*)gv))
        return gv;

    // This has to be read before Vesk_gv_init, which consumes the old value. Such an entry stood
    // for a sub, so it is passed on as a sub request and no other slot is created.
    const bool had_value = SvOK((SV*)gv) || SvROK((SV*)gv);
    if (add & GVFETCH_ADDWARN)
        Vesk_ck_warner_d(WARN_INTERNAL, "Had to create %.*s unexpectedly", (int)full_len, nambeg);
    Vesk_gv_init(gv, stash, name, len, (add & GVFETCH_ADDMULTI) != 0);
    S_gv_init_sv(gv, had_value ? SVt_PVCV : sv_type);
    // With the warning off at this point the glob is marked as used more than once, so that
    // Vesk_gv_check does not report it later.
    if (len && S_is_idfirst((unsigned char)name[0]) && name[0] != '_' && S_once_warning_off())
        GvMULTI_on(gv);
    S_special_glob(gv, name, len, nambeg, full_len, add, sv_type);
    return gv;
}

GV* Vesk_gv_fetchpv(const char* name, I32 flags, svtype sv_type) {
    return Vesk_gv_fetchpvn_flags(name, strlen(name), flags, sv_type);
}

GV* Vesk_gv_fetchsv(SV* name, I32 flags, svtype sv_type) {
    STRLEN len;
    const char* nambeg = SvPV(name, len);
    return Vesk_gv_fetchpvn_flags(nambeg, len, flags | (SvUTF8(name) ? GVFETCH_UTF8 : 0), sv_type);
}

/* Whether a package name is one part (no separator, no leading `*`):
 * its symbol table hangs in the main one under the name and "::". */
static inline bool S_one_part_name(const char* name, U32 namelen) {
    // The empty name and a name with a leading star take the general route, which has rules of its
    // own for them.
    if (!namelen || name[0] == '*')
        return false;
    for (U32 i = 0; i < namelen; i++)
        if (name[i] == ':' || name[i] == '\'')
            return false;
    return true;
}

/* The symbol table of a one-part package name, `key` the name and "::":
 * the steps Vesk_gv_fetchpvn_flags takes for such a name, without its
 * walk over the name. */
static HV* S_one_part_stash(const char* key, U32 namelen, I32 flags) {
    const I32 add = flags & ~GVFETCH_NOT_ADDING;
    HV* const defstash = VK_defstash;
    if (!defstash || !SvREFCNT((SV*)defstash))
        return nullptr;
    SV** const gvp = S_stash_slot(defstash, key, (I32)(namelen + 2), add != 0);
    GV* const gv = gvp ? (GV*)*gvp : nullptr;
    if (!gv || (SV*)gv == &VK_sv_undef)
        return nullptr;
    if (S_not_a_glob((SV*)gv))
        Vesk_gv_init(gv, defstash, key, namelen + 2, (add & GVFETCH_ADDMULTI) != 0);
    else
        GvMULTI_on(gv);
    if (!GvHV(gv))
        GvHV(gv) = (HV*)Vesk_newSV_type(SVt_PVHV);
    HV* const stash = GvHV(gv);
    // A stash is named once; a name already there is kept, since the same hash may be reachable
    // under another package name.
    if (!HvNAME(stash))
        Vesk_hv_name_set(stash, key, namelen, 0);
    return stash;
}

// Finds the symbol table of a package, creating it if the flags ask for that. "::" is appended so
// that the lookup names the package's own glob: "Foo" becomes the key "Foo::". One-part names take
// the short way through main, others the full walk. The stash is borrowed from its glob.
HV* Vesk_gv_stashpvn(const char* name, U32 namelen, I32 flags) {
    S_namebuf key((size_t)namelen + 2);
    memcpy(key.p, name, namelen);
    key.p[namelen] = ':';
    key.p[namelen + 1] = ':';
    if (!(flags & GVFETCH_NOTQUAL) && S_one_part_name(name, namelen))
        return S_one_part_stash(key.p, namelen, flags);
    GV* tmpgv = Vesk_gv_fetchpvn_flags(key.p, (STRLEN)namelen + 2, flags, SVt_PVHV);
    if (!tmpgv || S_not_a_glob((SV*)tmpgv))
        return nullptr;
    if (!GvHV(tmpgv))
        GvHV(tmpgv) = (HV*)Vesk_newSV_type(SVt_PVHV);
    HV* stash = GvHV(tmpgv);
    if (!HvNAME(stash))
        Vesk_hv_name_set(stash, name, namelen, 0);
    return stash;
}

HV* Vesk_gv_stashpv(const char* name, I32 flags) {
    return Vesk_gv_stashpvn(name, (U32)strlen(name), flags);
}

HV* Vesk_gv_stashsv(SV* sv, I32 flags) {
    STRLEN len;
    const char* ptr = SvPV(sv, len);
    return Vesk_gv_stashpvn(ptr, (U32)len, flags);
}

// Writes the glob's package-qualified name into sv. For a glob foo in main with the prefix "*",
// the result is "*foo", or "*main::foo" if keepmain is set. A stash without a name is shown as
// "__ANON__".
void Vesk_gv_fullname4(SV* sv, const GV* gv, const char* prefix, bool keepmain) {
    HV* hv = GvSTASH(gv);
    // The glob no longer belongs to a stash, so there is no package to print and sv is left
    // undefined.
    if (!hv) {
        SvOK_off(sv);
        return;
    }
    Vesk_sv_setpv(sv, prefix ? prefix : "");
    const char* name = HvNAME(hv);
    if (!name)
        name = "__ANON__";
    if (keepmain || strcmp(name, "main") != 0) {
        Vesk_sv_catpv(sv, name);
        Vesk_sv_catpvn_flags(sv, "::", 2, 0);
    }
    Vesk_sv_catpvn_flags(sv, GvNAME(gv), GvNAMELEN(gv), 0);
}

// Uses the effective glob, the one the symbols were made for, so an alias prints its original
// name. That pointer is null once the original glob is gone, and then the glob itself is named.
void Vesk_gv_efullname4(SV* sv, const GV* gv, const char* prefix, bool keepmain) {
    const GV* egv = GvEGV(gv);
    Vesk_gv_fullname4(sv, egv ? egv : gv, prefix, keepmain);
}

// Walks every bucket of a stash and warns about names mentioned once. It descends into nested
// packages, recognised by a key ending in ':'.
void Vesk_gv_check(const HV* stash) {
    if (!HvARRAY(stash))
        return;
    for (I32 i = 0; i <= (I32)HvMAX(stash); i++) {
        for (const HE* entry = HvARRAY(stash)[i]; entry; entry = HeNEXT(entry)) {
            GV* gv = (GV*)HeVAL(entry);
            const HEK* hek = HeKEY_hek(entry);
            if (HEK_LEN(hek) > 1 && HEK_KEY(hek)[HEK_LEN(hek) - 1] == ':' &&
                SvTYPE((SV*)gv) == SVt_PVGV && isGV_with_GP((SV*)gv) && GvHV(gv)) {
                HV* hv = GvHV(gv);
                // The main stash contains an entry that leads back to itself, and a package may do
                // the same; without this test the recursion would not end.
                if (hv != VK_defstash && hv != stash)
                    Vesk_gv_check(hv);
            } else if (S_is_idfirst((unsigned char)HEK_KEY(hek)[0]) && HEK_KEY(hek)[0] != '_' &&
                       SvTYPE((SV*)gv) == SVt_PVGV && isGV_with_GP((SV*)gv) && !GvMULTI(gv)) {
                // The current statement is pointed at the place where the glob was made, so the
                // warning names that file and line. The old position is not put back here.
                CopLINE_set(VK_curcop, GvLINE(gv));
                VK_curcop->filegv = Vesk_gv_fetchfile_flags(HEK_KEY(GvFILE_HEK(gv)),
                                                            HEK_LEN(GvFILE_HEK(gv)), 0);
                Vesk_ck_warner(WARN_ONCE, "Name \"%s::%s\" used only once: possible typo",
                               HvNAME(stash), GvNAME(gv));
            }
        }
    }
}

/* ====================================================================== */
/* Method lookup and autoloading                                          */
/* ====================================================================== */
/* An inherited method (or the proven absence of one) is cached in the
 * class's own glob of that name: CV is the found sub and CVGEN the stamp
 * (the class's cache generation plus VK_sub_generation) under which the
 * entry is valid. Only a glob whose GP no other name shares takes cache
 * entries, and only subs with a body are cached. */

/* Warning categories of method lookup. */
static constexpr U32 WARN_DEPRECATED_AUTOLOAD = 2;
static constexpr U32 WARN_SYNTAX_ISA = 28;

// A cached entry is valid while its stamp equals this sum. With a cache generation of 3 and
// VK_sub_generation at 5 the stamp is 8; a change that moves either one makes it 9, and entries
// stamped 8 are seen as stale.
static inline U32 S_method_stamp(HV* stash) {
    struct mro_meta* meta = HvAUX(stash)->xhv_mro_meta;
    if (!meta)
        meta = Vesk_mro_meta_init(stash);
    return meta->cache_gen + VK_sub_generation;
}

/* Whether a sub has a body: an op tree or a compiled function. */
static inline bool S_cv_has_body(const CV* cv) {
    return CvROOT(cv) || CvXSUB(cv);
}

// Stores an inherited sub in the class's own glob so that the next call finds it at once. It does
// nothing if the class has no glob of that name, if the GP is shared, or if the sub has no body
// yet.
static void S_cache_method(GV* topgv, CV* cand, U32 stamp) {
    if (!topgv || GvREFCNT(topgv) != 1 || !S_cv_has_body(cand))
        return;
    CV* const old = GvCV(topgv);
    if (old)
        SvREFCNT_dec((SV*)old);
    // The cache holds a counted reference, which is why stale entries are decremented before being
    // cleared.
    GvCV(topgv) = (CV*)SvREFCNT_inc((SV*)cand);
    GvCVGEN(topgv) = stamp;
}

// Finds a method in the class itself, then in its parents in linear order, then in UNIVERSAL. A
// level of 0 or more creates the class's own glob as a place for the cache, a negative one does
// not; UNIVERSAL is searched at levels 0 and -1. The glob returned is the cached one or the one
// where the sub was found.
GV* Vesk_gv_fetchmeth(HV* stash, const char* name, STRLEN len, I32 level) {
    bool create = level >= 0;
    // No class means UNIVERSAL alone. Nothing is created there, and the recursive call at the end
    // of this function relies on that.
    if (!stash) {
        create = false;
        stash = Vesk_gv_stashpvn("UNIVERSAL", 9, 0);
        if (!stash)
            return nullptr;
    }
    if (!HvHAS_AUX(stash) || !HvNAME(stash))
        Vesk_croak("%s", "Can't use anonymous symbol table for method lookup");
    const U32 stamp = S_method_stamp(stash);
    HEK* const hvname = HvNAME_HEK(stash);

    GV* topgv = nullptr;
    SV** gvp = S_stash_slot(stash, name, (I32)len, create);
    if (gvp) {
        topgv = (GV*)*gvp;
        if (S_not_a_glob((SV*)topgv))
            Vesk_gv_init(topgv, stash, name, len, true);
        if (CV* cand = GvCV(topgv)) {
            // CVGEN 0 marks the class's own sub, which needs no stamp; a cached one counts only
            // with the current stamp. Anything else is stale and is removed before the search.
            if (!GvCVGEN(topgv) || GvCVGEN(topgv) == stamp)
                return topgv;
            SvREFCNT_dec((SV*)cand);
            GvCV(topgv) = nullptr;
            GvCVGEN(topgv) = 0;
        } else if (GvCVGEN(topgv) == stamp) {
            return nullptr;  /* cached absence */
        }
    }

    AV* linear;
    const STRLEN hvlen = HEK_LEN(hvname);
    // For "Foo::SUPER" of 10 bytes the base is the first 3, "Foo". Its class order is used, and
    // since the loop skips the first entry, the search starts at Foo's parents.
    if (hvlen >= 7 && memcmp(HEK_KEY(hvname) + hvlen - 7, "::SUPER", 7) == 0) {
        HV* const basestash = Vesk_gv_stashpvn(HEK_KEY(hvname), (U32)(hvlen - 7), GVFETCH_ADD);
        linear = Vesk_mro_get_linear_isa(basestash);
    } else {
        linear = Vesk_mro_get_linear_isa(stash);
    }
    // Entry 0 is the class itself, already examined above. AvFILLp is the highest index, so for
    // the order A, B, C it is 2, which is just the number of parents left to visit.
    SV** linear_svp = AvARRAY(linear) + 1;
    I32 items = AvFILLp(linear);
    while (items-- > 0) {
        SV* const linear_sv = *linear_svp++;
        HV* const cstash = Vesk_gv_stashsv(linear_sv, 0);
        if (!cstash) {
            Vesk_ck_warner(WARN_SYNTAX_ISA, "Can't locate package %-p for @%s::ISA", (void*)linear_sv,
                           HEK_KEY(hvname));
            continue;
        }
        SV** const cgvp = S_stash_slot(cstash, name, (I32)len, false);
        if (!cgvp)
            continue;
        GV* const candidate = (GV*)*cgvp;
        if (S_not_a_glob((SV*)candidate))
            Vesk_gv_init(candidate, cstash, name, len, true);
        // A parent's cached entry is passed over: it may be stale, and the class it came from
        // appears later in the same order anyway.
        if (SvTYPE((SV*)candidate) == SVt_PVGV && GvCV(candidate) && !GvCVGEN(candidate)) {
            S_cache_method(topgv, GvCV(candidate), stamp);
            return candidate;
        }
    }

    if (level == 0 || level == -1) {
        // Level 1 keeps the inner call from searching UNIVERSAL yet again, so the recursion ends
        // after one step.
        GV* const candidate = Vesk_gv_fetchmeth(nullptr, name, len, 1);
        if (candidate) {
            if (GvCV(candidate))
                S_cache_method(topgv, GvCV(candidate), stamp);
            return candidate;
        }
    }
    // Remembers the failure: a stamp with an empty code slot makes the next lookup return null
    // without a search, until the generation moves.
    if (topgv && GvREFCNT(topgv) == 1)
        GvCVGEN(topgv) = stamp;
    return nullptr;
}

// Like Vesk_gv_fetchmeth, but if the class has a usable AUTOLOAD, it returns the class's own glob
// for the name even though that glob has no sub. Callers must therefore test GvCV. AUTOLOAD itself
// is excluded, since it cannot stand in for itself.
GV* Vesk_gv_fetchmeth_autoload(HV* stash, const char* name, STRLEN len, I32 level) {
    GV* gv = Vesk_gv_fetchmeth(stash, name, len, level);
    if (gv || !stash || (len == 8 && memcmp(name, "AUTOLOAD", 8) == 0))
        return gv;
    GV* const autogv = Vesk_gv_fetchmeth(stash, "AUTOLOAD", 8, false);
    if (!autogv || !GvCV(autogv) || !S_cv_has_body(GvCV(autogv)))
        return nullptr;
    // A negative level created no glob above, so the lookup is repeated at level 0 for that
    // effect, and the slot fetch below then finds it.
    if (level < 0)
        Vesk_gv_fetchmeth(stash, name, len, 0);
    SV** const gvp = S_stash_slot(stash, name, (I32)len, level >= 0);
    return gvp ? (GV*)*gvp : nullptr;
}

GV* Vesk_gv_fetchmethod_autoload(HV* stash, const char* name, I32 autoload) {
    return Vesk_gv_fetchmethod_flags(stash, name, autoload ? GVFETCH_AUTOLOAD : 0);
}

// Returns the helper package behind a SUPER call, making it on first use with an @ISA that holds
// the current statement's package. Later calls with the same name find it ready.
static HV* S_gv_get_super_pkg(const char* name, STRLEN namelen) {
    HV* stash = Vesk_gv_stashpvn(name, (U32)namelen, 0);
    if (stash)
        return stash;
    stash = Vesk_gv_stashpvn(name, (U32)namelen, GVFETCH_ADD);
    SV** const gvp = S_stash_slot(stash, "ISA", 3, true);
    GV* const gv = (GV*)*gvp;
    Vesk_gv_init(gv, stash, "ISA", 3, true);
    AV* const superisa = GvAVn(gv);
    GvMULTI_on(gv);
    // With this magic, the array takes part in class-order updates like any other @ISA, so it is
    // attached before the first element is pushed.
    Vesk_sv_magic((SV*)superisa, (SV*)gv, VESK_MAGIC_isa, nullptr, 0);
    const char* const pkg = VK_curcop ? CopSTASHPV(VK_curcop) : nullptr;
    Vesk_av_push(superisa, pkg ? Vesk_newSVpv(pkg, 0) : Vesk_newSV(0));
    return stash;
}

// Resolves a method name as written in a call, which may carry a package or SUPER. It tries the
// ordinary lookup first, then AUTOLOAD if allowed, and last returns null or raises an error,
// depending on GVFETCH_CROAK.
GV* Vesk_gv_fetchmethod_flags(HV* stash, const char* name, U32 flags) {
    // The argument may be a plain scalar holding a package name that has no stash. It is kept here
    // for AUTOLOAD and the error text, while stash is set to null.
    SV* const first = (SV*)stash;
    const char* const nend = name + strlen(name);
    const char* const nsplit = Vesk_method_name_split(name, nend);
    if (first && SvTYPE(first) < SVt_PVHV)
        stash = nullptr;
    const char* origname = name;
    const char* pkgpart = nullptr;
    STRLEN pkglen = 0;
    if (nsplit) {
        name = nsplit + 1;
        pkgpart = origname;
        // For "Foo::bar" the split points at the second colon, so one more is taken off and the
        // length is 3; for "Foo'bar" it points at the quote and the length is 3 as well.
        pkglen = (STRLEN)((*nsplit == ':' ? nsplit - 1 : nsplit) - origname);
        if (pkglen == 5 && memcmp(origname, "SUPER", 5) == 0) {
            const char* const cur = VK_curcop ? CopSTASHPV(VK_curcop) : "";
            SV* const tmp = Vesk_newSVpvf("%s::SUPER", cur ? cur : "");
            stash = S_gv_get_super_pkg(SvPVX(tmp), SvCUR(tmp));
            SvREFCNT_dec(tmp);
        } else {
            stash = Vesk_gv_stashpvn(origname, (U32)pkglen, 0);
            // "Foo::SUPER" has no stash until it is first used; it is made here only if Foo itself
            // exists.
            if (!stash && pkglen >= 7 && memcmp(origname + pkglen - 7, "::SUPER", 7) == 0 &&
                Vesk_gv_stashpvn(origname, (U32)(pkglen - 7), 0))
                stash = S_gv_get_super_pkg(origname, pkglen);
        }
    }
    const STRLEN len = (STRLEN)(nend - name);
    GV* gv = Vesk_gv_fetchmeth(stash, name, len, 0);
    if (!gv) {
        // A missing import or unimport is not an error. The value returned is the true scalar cast
        // to a glob pointer, so callers must compare against it before using glob macros.
        if (strcmp(name, "import") == 0 || strcmp(name, "unimport") == 0)
            return (GV*)&VK_sv_yes;
        if (flags & GVFETCH_AUTOLOAD)
            gv = Vesk_gv_autoload4(nsplit ? stash : (HV*)first, name, len, true);
        if (!gv && (flags & GVFETCH_CROAK)) {
            if (stash) {
                Vesk_croak("Can't locate object method \"%s\" via package \"%.*s\"", name,
                           (int)HEK_LEN(HvNAME_HEK(stash)), HEK_KEY(HvNAME_HEK(stash)));
            }
            STRLEN plen = pkglen;
            const char* p = pkgpart;
            if (!p && first) {
                p = SvPV(first, plen);
            }
            if (!p) {
                p = "";
                plen = 0;
            }
            Vesk_croak("Can't locate object method \"%s\" via package \"%.*s\" "
                       "(perhaps you forgot to load \"%.*s\"?)",
                       name, (int)plen, p, (int)plen, p);
        }
    } else if ((flags & GVFETCH_AUTOLOAD) && GvCV(gv) && !S_cv_has_body(GvCV(gv))) {
        // A sub was declared but has no body yet, so AUTOLOAD is tried on its behalf.
        CV* const cv = GvCV(gv);
        GV* stubgv = gv;
        // The declaring glob is preferred, so an inherited stub is autoloaded from the class that
        // declared it. It is used only if it still holds this very sub.
        if (!(CvFLAGS(cv) & CVf_ANON) && CvGV(cv)) {
            stubgv = CvGV(cv);
            if (!GvGP(stubgv) || GvCV(stubgv) != cv)
                stubgv = gv;
        }
        GV* const autogv = Vesk_gv_autoload4(GvSTASH(stubgv), GvNAME(stubgv), GvNAMELEN(stubgv), true);
        if (autogv)
            gv = autogv;
    }
    return gv;
}

// Finds the AUTOLOAD that covers a missing sub and tells it which name was wanted by setting its
// $AUTOLOAD variable. The caller then calls the sub in the glob returned. Null means that no
// AUTOLOAD with a body exists.
GV* Vesk_gv_autoload4(HV* stash, const char* name, STRLEN len, I32 method) {
    // Without this, a missing AUTOLOAD would be looked up through itself.
    if (len == 8 && memcmp(name, "AUTOLOAD", 8) == 0)
        return nullptr;
    const char* packname = "";
    STRLEN packname_len = 0;
    if (stash) {
        // A scalar instead of a stash gives the package name only, and the search then covers just
        // UNIVERSAL.
        if (SvTYPE((SV*)stash) < SVt_PVHV) {
            packname = SvPV((SV*)stash, packname_len);
            stash = nullptr;
        } else if (HvNAME(stash)) {
            packname = HvNAME(stash);
            packname_len = HEK_LEN(HvNAME_HEK(stash));
        }
    }
    GV* const gv = Vesk_gv_fetchmeth(stash, "AUTOLOAD", 8, 0);
    if (!gv)
        return nullptr;
    CV* const cv = GvCV(gv);
    if (!cv || !S_cv_has_body(cv))
        return nullptr;
    // For a plain function call, an AUTOLOAD that was cached from a parent or lives in another
    // stash counts as inherited.
    if (!method && (GvCVGEN(gv) || GvSTASH(gv) != stash))
        Vesk_ck_warner_d(WARN_DEPRECATED_AUTOLOAD,
                         "Use of inherited AUTOLOAD for non-method %s::%.*s() is deprecated",
                         packname, (int)len, name);
    if (CvFLAGS(cv) & CVf_ISXSUB) {
        /* a compiled AUTOLOAD finds the call's data in its own code value */
        CvSTASH(cv) = stash;
        // The code value points at the caller's name and does not own it, so the name has to stay
        // valid until the AUTOLOAD has read it.
        SvPV_set((SV*)cv, (char*)name);
        SvCUR_set((SV*)cv, len);
        return gv;
    }
    // The variable is the one in the package where the sub was defined, which may be a parent of
    // the class called, because that is the variable its code refers to.
    HV* const varstash = GvSTASH(CvGV(cv));
    SV** const vargvp = S_stash_slot(varstash, "AUTOLOAD", 8, true);
    GV* const vargv = (GV*)*vargvp;
    Vesk_push_scope();
    if (S_not_a_glob((SV*)vargv)) {
        Vesk_gv_init(vargv, varstash, "AUTOLOAD", 8, false);
        GvSV(vargv) = Vesk_newSV(0);
    }
    Vesk_pop_scope();
    SV* const varsv = GvSVn(vargv);
    // For a missing bar in class Foo the variable becomes "Foo::bar"; the package is the one
    // searched, not the one that supplied the AUTOLOAD.
    Vesk_sv_setpvn(varsv, packname, packname_len);
    Vesk_sv_catpvn_flags(varsv, "::", 2, 0);
    Vesk_sv_catpvn_flags(varsv, name, len, 0);
    return gv;
}

/* ====================================================================== */
/* Glob questions the containers and values ask                           */
/* ====================================================================== */

bool Vesk_gv_holds(GV* gv, SV* sv) {
    // Asks by pointer identity whether sv sits in one of the six slots; equal contents do not
    // count.
    if (!isGV_with_GP((SV*)gv) || !GvGP(gv))
        return false;
    GP* gp = GvGP(gv);
    return gp->gp_sv == sv || (SV*)gp->gp_av == sv || (SV*)gp->gp_hv == sv ||
           (SV*)gp->gp_io == sv || (SV*)gp->gp_cv == sv || (SV*)gp->gp_form == sv;
}

// Returns the handle behind a reference to a glob, or null if any step on the way is missing. The
// handle is borrowed.
IO* Vesk_io_of_glob_ref(SV* rv) {
    if (!rv || !SvROK(rv))
        return nullptr;
    SV* gv = SvRV(rv);
    if (SvTYPE(gv) != SVt_PVGV || !isGV_with_GP(gv) || !GvGP((GV*)gv))
        return nullptr;
    return GvIOp((GV*)gv);
}

// True for a sub the package defines itself. A cached inherited method has a non-zero CVGEN and
// does not count.
bool Vesk_gv_has_real_cv(GV* gv) {
    return SvTYPE((SV*)gv) == SVt_PVGV && isGV_with_GP((SV*)gv) && GvGP(gv) && GvCV(gv) &&
           !GvCVGEN(gv);
}

// Moves a sub away from a glob that it names as its own, so that the sub can outlive it. It is
// renamed to __ANON__ in the given package, or in a package __ANON__ when none is given. It
// returns false without change if the sub belongs to another glob.
bool Vesk_gv_anonymise_cv(const char* stash_name, I32 len, GV* gv) {
    if (SvTYPE((SV*)gv) != SVt_PVGV || !isGV_with_GP((SV*)gv) || !GvGP(gv))
        return false;
    CV* cv = GvCV(gv);
    if (!cv || CvGV(cv) != gv)
        return false;
    SV* name = stash_name ? Vesk_newSVpvf("%.*s::__ANON__", (int)len, stash_name)
                          : S_newSVpvs("__ANON__::__ANON__");
    CvGV(cv) = Vesk_gv_fetchsv(name, GVFETCH_ADDMULTI, SVt_PVCV);
    CvFLAGS(cv) |= CVf_ANON;
    SvREFCNT_dec(name);
    return true;
}

/* ====================================================================== */
/* Operator overloading                                                   */
/* ====================================================================== */
/* A class overloads an operator by having a method named by the
 * operator's key ("(+", "(\"\"", ...). Each stash caches, in its 'c'
 * magic, a table of the sub handling each of the operator slots, stamped
 * with the method-cache and overload generations under which it was
 * built; a stale table is rebuilt on the next dispatch, so no method
 * lookup happens per operator.
 *
 * Invariant: a table's code slots are counted references, valid only
 * while its flag OVERLOAD_TABLE_FOUND is set. */

extern "C" {
// Part of the validity check of each overload table: raising it makes all of them stale at once.
VK_EXPORT U32 VK_amagic_generation = 0;

// The position is the slot number, so the order must match the AMG_ constants. An assigning form
// directly follows its plain operator, which is why Vesk_amagic_call can reach "(+=" as the slot
// of "(+" plus 1.
const char* const VK_AMG_names[] = {
    "()",    "(${}",  "(@{}",  "(%{}",   "(*{}",  "(&{}",     "(++",   "(--",  "(bool",
    "(0+",   "(\"\"", "(!",    "(=",     "(abs",  "(neg",     "(<>",   "(int", "(<",
    "(<=",   "(>",    "(>=",   "(==",    "(!=",   "(lt",      "(le",   "(gt",  "(ge",
    "(eq",   "(ne",   "(nomethod", "(+", "(+=",   "(-",       "(-=",   "(*",   "(*=",
    "(/",    "(/=",   "(%",    "(%=",    "(**",   "(**=",     "(<<",   "(<<=", "(>>",
    "(>>=",  "(&",    "(&=",   "(|",     "(|=",   "(^",       "(^=",   "(<=>", "(cmp",
    "(~",    "(atan2", "(cos", "(sin",   "(exp",  "(log",     "(sqrt", "(x",   "(x=",
    "(.",    "(.=",   "(~~",   "(-X",    "(qr",   "DESTROY"};
}

/* The code-dereference slots, first and last. */
static constexpr int AMG_DEREF_FIRST = AMG_DEREF_SV, AMG_DEREF_LAST = AMG_DEREF_CV;
static_assert(sizeof(VK_AMG_names) / sizeof(VK_AMG_names[0]) == AMG_SLOTS,
              "one key per operator slot");

/* Fallback values: "never", not given (the default), true. */
static constexpr U64 FALLBACK_NEVER = 1, FALLBACK_UNDEF = 2, FALLBACK_YES = 3;
/* Table flags: some method was found; an operator other than DESTROY is. */
static constexpr U32 OVERLOAD_TABLE_FOUND = 0x1, OVERLOAD_TABLE_OPERATOR = 0x2;

// Hangs as raw bytes from the stash's magic. The short form ends before fallback, so neither
// fallback nor code may be read unless OVERLOAD_TABLE_FOUND is set.
struct overload_table {
    U32 flags;
    U32 method_generation;
    U64 overload_generation;
    U64 fallback;
    CV* code[AMG_SLOTS];
};
/* A class without any method keeps only the head: flags and generations. */
static constexpr size_t OVERLOAD_TABLE_SHORT = 16;
// Two 4-byte fields and one 8-byte field make 16 bytes. A new field in the head would shift
// fallback and stop the build here.
static_assert(offsetof(overload_table, fallback) == OVERLOAD_TABLE_SHORT,
              "the short form is the table's head");

extern "C" MGVTBL VK_vtbl_ovrld;

// Sum of three generations, set up on first use of the class records. S_table_if_current computes
// the same sum and has to be changed together with it.
static U32 S_overload_stamp(HV* stash) {
    struct mro_meta* meta = HvAUX(stash)->xhv_mro_meta;
    if (!meta)
        meta = Vesk_mro_meta_init(stash);
    return VK_sub_generation + meta->pkg_gen + meta->cache_gen;
}

// The pointer is borrowed from the magic and ends with it, so it must not be kept across anything
// that may rebuild the table.
static overload_table* S_table_magic(HV* stash) {
    MAGIC* const mg = Vesk_mg_find((SV*)stash, VESK_MAGIC_overload_table);
    return mg ? (overload_table*)mg->mg_ptr : nullptr;
}

static inline bool S_table_current(const overload_table* t, U32 stamp) {
    return t && t->overload_generation == VK_amagic_generation && t->method_generation == stamp;
}

/* Free hook of the table magic: drop the counted code slots. */
int Vesk_magic_freeovrld(SV* sv, MAGIC* mg) {
    (void)sv;
    overload_table* const t = (overload_table*)mg->mg_ptr;
    // A table without the flag may be the short form, where reading code would run past its end.
    if (t && (t->flags & OVERLOAD_TABLE_FOUND)) {
        // Slot 0, the "()" key, is never filled by the rebuild, so the loop starts at 1.
        for (int i = 1; i < AMG_SLOTS; i++) {
            SvREFCNT_dec((SV*)t->code[i]);
            t->code[i] = nullptr;
        }
    }
    return 0;
}

/* Set hook of %OVERLOAD and its elements: every table is stale now. */
int Vesk_magic_setamagic(SV* sv, MAGIC* mg) {
    (void)sv;
    (void)mg;
    VK_amagic_generation++;
    return 0;
}

extern "C" {
MGVTBL VK_vtbl_amagic = {nullptr, Vesk_magic_setamagic, nullptr, nullptr, nullptr,
                         nullptr, nullptr, nullptr};
MGVTBL VK_vtbl_amagicelem = {nullptr, Vesk_magic_setamagic, nullptr, nullptr, nullptr,
                             nullptr, nullptr, nullptr};
MGVTBL VK_vtbl_ovrld = {nullptr, nullptr, nullptr, nullptr, Vesk_magic_freeovrld,
                        nullptr, nullptr, nullptr};
}

/* The display name of a slot: its key without the "(". */
static inline const char* S_op_display(int slot) {
    return slot == AMG_DESTROY ? "DESTROY" : VK_AMG_names[slot] + 1;
}

/* The sub a found glob stands for, resolving the placeholder "nil" of
 * package overload through the name in the glob's scalar. Null (when
 * destructing) for a name that does not resolve. */
static CV* S_resolve_overload(HV* stash, GV* gv, int slot, bool destructing) {
    CV* cv = GvCV(gv);
    GV* const cvgv = CvGV(cv);
    // A sub whose own glob is not overload::nil is the real handler and is returned as it stands.
    if (!cvgv || !GvSTASH(cvgv) || !HvNAME(GvSTASH(cvgv)) || strcmp(HvNAME(GvSTASH(cvgv)), "overload") ||
        strcmp(GvNAME(cvgv), "nil"))
        return cv;
    SV* const namesv = GvSV(gv);
    // The scalar beside the placeholder holds a method name, looked up in the class being served,
    // so a subclass can override the handler by defining that method.
    GV* const real = namesv && SvPOK(namesv)
                         ? Vesk_gv_fetchmethod_autoload(stash, SvPVX(namesv), 0) : nullptr;
    if (real && GvCV(real))
        return GvCV(real);
    if (destructing)
        return nullptr;
    Vesk_croak("%s method \"%.256s\" overloading \"%s\" in package \"%.256s\"",
               GvCVGEN(gv) ? "Stub found while resolving" : "Can't resolve",
               namesv && SvPOK(namesv) ? SvPVX(namesv) : "???", S_op_display(slot),
               HvNAME(GvSTASH(gv)));
}

/* The table of a stash that has one, current, found without setting
 * anything up: null for a stash with no table or a stale one, or none of
 * the class records its stamp is made of yet, which the rebuild sees to.
 * Every bless and every object's end asks, mostly of a class whose table
 * is current. */
static inline overload_table* S_table_if_current(HV* stash) {
    if (!SvMAGIC(stash) || !HvHAS_AUX(stash))
        return nullptr;
    const struct mro_meta* const meta = HvAUX(stash)->xhv_mro_meta;
    // Without these records there is no stamp to compare with. Creating them is left to the
    // rebuild, which keeps this path free of allocation.
    if (!meta)
        return nullptr;
    overload_table* const t = S_table_magic(stash);
    return S_table_current(t, VK_sub_generation + meta->pkg_gen + meta->cache_gen) ? t : nullptr;
}

/* Vesk_Gv_AMupdate where the stash's table is missing or stale: the
 * table made again. */
[[gnu::noinline]] static int S_amupdate_rebuild(HV* stash, bool destructing) {
    // Returns 1 if the class overloads an operator, 0 if it has at most a DESTROY, and -1 if a
    // handler could not be resolved while destructing. In the last case no table is attached, so
    // the next request tries again.
    const U32 stamp = S_overload_stamp(stash);
    if (const overload_table* old = S_table_magic(stash)) {
        // The quick check can miss while the class records do not exist yet; S_overload_stamp has
        // just made them, so the old table gets a second look.
        if (S_table_current(old, stamp))
            return (old->flags & OVERLOAD_TABLE_OPERATOR) ? 1 : 0;
        (void)Vesk_sv_unmagic((SV*)stash, VESK_MAGIC_overload_table);
    }
    overload_table t{};
    t.method_generation = stamp;
    t.overload_generation = VK_amagic_generation;
    t.fallback = FALLBACK_UNDEF;
    bool found = false, operators = false;
    int first = AMG_DESTROY;
    // A class that overloads has a method named "()", and the scalar of the same glob holds the
    // fallback value. Without that method no operator can be set, so first stays at DESTROY and
    // the loop does a single lookup.
    if (GV* const fb = Vesk_gv_fetchmeth(stash, "()", 2, -1)) {
        SV* const v = GvSV(fb);
        // An undefined value leaves FALLBACK_UNDEF in place; a defined one turns into yes or never
        // according to its truth.
        if (v && SvOK(v))
            t.fallback = Vesk_sv_true(v) ? FALLBACK_YES : FALLBACK_NEVER;
        first = AMG_DEREF_FIRST;
    }
    for (int i = first; i < AMG_SLOTS; i++) {
        if (first == AMG_DESTROY && i != AMG_DESTROY)
            continue;
        const char* const key = VK_AMG_names[i];
        // DESTROY may be supplied by AUTOLOAD, hence the other lookup. For operators level -1
        // searches UNIVERSAL too but leaves no empty globs behind in the class.
        GV* const gv = i == AMG_DESTROY ? Vesk_gv_fetchmeth_autoload(stash, key, strlen(key), 0)
                                        : Vesk_gv_fetchmeth(stash, key, strlen(key), -1);
        if (!gv)
            continue;
        SV* entry;
        if (GvCV(gv)) {
            CV* const cv = S_resolve_overload(stash, gv, i, destructing);
            if (!cv) {
                // The table is given up, so the counts taken for earlier slots are returned; slots
                // not filled are still null from the initialisation.
                for (int j = 1; j < i; j++)
                    SvREFCNT_dec((SV*)t.code[j]);
                return -1;
            }
            entry = (SV*)cv;
        } else {
            // DESTROY found through AUTOLOAD gives a glob without a sub. The glob is stored in its
            // place, so readers of a slot must check the type before calling it.
            entry = (SV*)gv;
        }
        t.code[i] = (CV*)SvREFCNT_inc(entry);
        found = true;
        if (i < AMG_DESTROY)
            operators = true;
    }
    if (found) {
        t.flags = OVERLOAD_TABLE_FOUND | (operators ? OVERLOAD_TABLE_OPERATOR : 0);
        Vesk_sv_magicext((SV*)stash, nullptr, VESK_MAGIC_overload_table, &VK_vtbl_ovrld,
                         (const char*)&t, (I32)sizeof t);
        return operators ? 1 : 0;
    }
    // The empty result is recorded as well; otherwise a class without overloading would be
    // searched again at each request.
    Vesk_sv_magicext((SV*)stash, nullptr, VESK_MAGIC_overload_table, &VK_vtbl_ovrld,
                     (const char*)&t, (I32)OVERLOAD_TABLE_SHORT);
    return 0;
}

int Vesk_Gv_AMupdate(HV* stash, bool destructing) {
    if (const overload_table* const t = S_table_if_current(stash))
        return (t->flags & OVERLOAD_TABLE_OPERATOR) ? 1 : 0;
    return S_amupdate_rebuild(stash, destructing);
}

/* S_current_table where the table is missing or stale. */
[[gnu::noinline]] static overload_table* S_rebuilt_table(HV* stash, bool destructing,
                                                         int* status) {
    *status = S_amupdate_rebuild(stash, destructing);
    return S_table_magic(stash);
}

/* The current table of a stash, rebuilt when stale; null without one. */
static inline overload_table* S_current_table(HV* stash, bool destructing, int* status) {
    *status = 0;
    if (overload_table* const t = S_table_if_current(stash))
        return t;
    return S_rebuilt_table(stash, destructing, status);
}

// Returns the sub for one slot of a class, or null; the result is borrowed from the table or the
// glob. DESTROY is asked for with destructing set, so an unresolvable operator does not raise an
// error during an object's end.
CV* Vesk_gv_handler(HV* stash, I32 id) {
    if (!stash || !HvNAME(stash) || id < 0 || id >= AMG_SLOTS)
        return nullptr;
    int status;
    overload_table* const t = S_current_table(stash, id == AMG_DESTROY, &status);
    if (status == -1) {
        if (id != AMG_DESTROY)
            return nullptr;
        // The table could not be built because of some other operator, but the object still has to
        // be destroyed, so DESTROY is looked up directly.
        GV* const gv = Vesk_gv_fetchmethod_autoload(stash, "DESTROY", 1);
        return gv ? GvCV(gv) : nullptr;
    }
    if (!t || !(t->flags & OVERLOAD_TABLE_FOUND))
        return nullptr;
    SV* const entry = (SV*)t->code[id];
    if (entry && SvTYPE(entry) == SVt_PVGV) {
        /* a glob the table found without a sub: what the method lookup
         * finds now (an AUTOLOAD, its variable set), if anything; never
         * the glob itself, which is no sub to call */
        SV* const found = (SV*)Vesk_gv_fetchmethod_autoload(stash, VK_AMG_names[id], 1);
        if (found && SvTYPE(found) == SVt_PVCV)
            return (CV*)found;
        return found && isGV_with_GP(found) && GvCV((GV*)found) ? GvCV((GV*)found) : nullptr;
    }
    return (CV*)entry;
}

/* The table of an overloaded operand, or null. */
static overload_table* S_operand_table(SV* sv) {
    if (!sv || !SvAMAGIC(sv))
        return nullptr;
    HV* const stash = SvSTASH(SvRV(sv));
    if (!stash)
        return nullptr;
    int status;
    overload_table* const t = S_current_table(stash, false, &status);
    // Passing on only tables with the flag set lets callers read fallback and code without
    // checking again.
    return t && (t->flags & OVERLOAD_TABLE_FOUND) ? t : nullptr;
}

static inline CV* S_slot(const overload_table* t, int slot) {
    CV* const cv = t ? t->code[slot] : nullptr;
    // Filters out slots that hold a glob instead of a sub, so what comes back can be called.
    return cv && SvTYPE((SV*)cv) == SVt_PVCV ? cv : nullptr;
}

/* Runs one overload method in scalar context on a stack level of its
 * own, so that it cannot disturb the operands of the interrupted op. */
static SV* S_call_overload(CV* cv, SV* first, SV* second, SV* third, const char* opname) {
    Vesk_push_stack_level(VESKSI_OVERLOAD);
    ENTER;
    SV** sp = VK_stack_sp;
    PUSHMARK(sp);
    XPUSHs(first);
    XPUSHs(second);
    XPUSHs(third);
    // Only a "nomethod" handler gets this fourth argument, the operator's name, because it serves
    // many operators.
    if (opname)
        XPUSHs(Vesk_sv_2mortal(Vesk_newSVpv(opname, 0)));
    VK_stack_sp = sp;
    const I32 n = Vesk_call_sv((SV*)cv, G_SCALAR);
    sp = VK_stack_sp;
    SV* res = n > 0 ? *sp : &VK_sv_undef;
    VK_stack_sp = sp - n;
    // The count keeps the result alive while the scope and the stack level are taken down;
    // afterwards it becomes a temporary of the outer level.
    SvREFCNT_inc(res);
    LEAVE;
    Vesk_pop_stack_level();
    return Vesk_sv_2mortal(res);
}

/* The package name of an overloaded operand for messages. */
static const char* S_operand_package(SV* sv) {
    HV* const st = SvSTASH(SvRV(sv));
    return st && HvNAME(st) ? HvNAME(st) : "__ANON__";
}

/* How a substituted result is turned into the operator's answer. */
enum class post_op { none, compare, negate, assign_back };

/* Hint bit of code compiled under "no overloading"; its %^H entry
 * "overloading" is undefined (all operators off) or a bit mask of the
 * slots switched off. */
static constexpr U32 HINT_NO_AMAGIC = 0x01000000;

static bool S_overloading_off(int method) {
    if (!VK_curcop || !(CopHINTS(VK_curcop) & HINT_NO_AMAGIC))
        return false;
    SV* const v = Vesk_refcounted_he_fetch(VK_curcop->hints_hash, nullptr, "overloading", 11, 0, 0);
    // The hint bit without a usable entry means that overloading is off as a whole.
    if (!v || v == &VK_sv_placeholder || !SvOK(v))
        return true;
    if (!SvPOK(v))
        return false;
    const STRLEN byte = (STRLEN)method / 8;
    // One bit per slot, lowest bit first: slot 17 is bit 1 of byte 2. Slots beyond the end of the
    // string are not switched off.
    return byte < SvCUR(v) && ((U8)SvPVX(v)[byte] >> (method % 8)) & 1;
}

// Runs the overload method for an operator, or returns null to let the built-in operator act. The
// order is: the left operand's method, substitutes for a unary operator, the right operand's
// method, a comparison through "<=>" or "cmp", and last "nomethod" or an error. A mutator gets its
// shared referent copied before the call, and post says how the result is converted.
SV* Vesk_amagic_call(SV* left, SV* right, int method, int flags) {
    if (method < 0 || method >= AMG_DESTROY || S_overloading_off(method))
        return nullptr;
    const int assign = (flags & AMGf_ASSIGN) ? 1 : 0;
    overload_table* const tl = (flags & AMGf_NOLEFT) ? nullptr : S_operand_table(left);
    overload_table* const tr_raw = (flags & AMGf_NORIGHT) ? nullptr : S_operand_table(right);
    // The table consulted last; the fallback rules and "nomethod" below use it when the left
    // operand gives no answer.
    overload_table* last = tl;
    CV* cv = nullptr;
    int used = method + assign;
    bool swapped = false, want_copy = false, use_nomethod = false;
    post_op post = post_op::none;
    int cmp_op = 0;

    if (tl) {
        cv = S_slot(tl, method + assign);
        // Without a "+=" method, "+" will do unless fallback says never. Since used then names the
        // plain slot, the copying step further down is skipped.
        if (!cv && assign && tl->fallback > FALLBACK_NEVER) {
            cv = S_slot(tl, method);
            used = method;
        }
    }
    if (!cv && tl && tl->fallback > FALLBACK_NEVER && (flags & AMGf_UNARY)) {
        // Takes the first slot in the list that has a sub and records it in used, so the order of
        // the list is the order of preference.
        auto pick = [&](std::initializer_list<int> slots) {
            for (int s : slots)
                if (CV* c = S_slot(tl, s)) {
                    used = s;
                    return c;
                }
            return (CV*)nullptr;
        };
        switch (method) {
        case AMG_DEREF_FIRST: case 2: case 3: case 4: case AMG_DEREF_LAST:
            // No dereference method, so the reference itself is used; the caller can tell from
            // getting back the same pointer.
            return left;
        case AMG_INC: case AMG_DEC: {
            // "++" without a method is done as adding 1. "+=" changes the object in place, so a
            // shared one has to be copied first; "+" gives a new value, which is assigned back to
            // the operand instead.
            const int base = method == AMG_INC ? AMG_ADD : AMG_SUBTRACT;
            if ((cv = S_slot(tl, base + 1))) {
                used = base + 1;
                right = &VK_sv_yes;
                want_copy = true;
            } else if ((cv = S_slot(tl, base))) {
                used = base;
                right = &VK_sv_yes;
                post = post_op::assign_back;
            }
            break;
        }
        case AMG_BOOL: cv = pick({AMG_NUMER, AMG_STRING}); break;
        case AMG_NUMER: cv = pick({AMG_STRING, AMG_BOOL}); break;
        case AMG_STRING: cv = pick({AMG_NUMER, AMG_BOOL}); break;
        case AMG_NOT:
            cv = pick({AMG_BOOL, AMG_NUMER, AMG_STRING});
            if (cv)
                post = post_op::negate;
            break;
        case AMG_COPY: {
            SV* const ref = SvRV(left);
            // Only a plain scalar that is not itself a reference can be copied without a method.
            // The copy gets the class and its own count on the stash, and the caller receives the
            // single count on it.
            if (!SvROK(ref) && SvTYPE(ref) <= SVt_PVMG) {
                SV* const copy = Vesk_newSVsv(ref);
                SvOBJECT_on(copy);
                SvFLAGS(copy) |= SVf_OVERLOAD;
                SvSTASH_set(copy, (HV*)SvREFCNT_inc((SV*)SvSTASH(ref)));
                return copy;
            }
            break;
        }
        case AMG_ABS: {
            CV* const lt = S_slot(tl, AMG_LT);
            CV* const ncmp = S_slot(tl, AMG_NCMP);
            CV* const neg = S_slot(tl, AMG_NEG);
            CV* const sub = S_slot(tl, AMG_SUBTRACT);
            if ((lt || ncmp) && (neg || sub)) {
                SV* const zero = Vesk_sv_2mortal(Vesk_newSViv(0));
                bool negative;
                if (lt)
                    negative = Vesk_sv_true(S_call_overload(lt, left, zero, &VK_sv_no, nullptr));
                else
                    negative = SvNV(S_call_overload(ncmp, left, zero, &VK_sv_no, nullptr)) < 0;
                if (!negative)
                    return left;
                if (neg)
                    return S_call_overload(neg, left, &VK_sv_undef, &VK_sv_no, nullptr);
                // The third argument says that the operands are swapped, so this asks for 0 - x;
                // for an object worth -5 the result is 5.
                return S_call_overload(sub, left, zero, &VK_sv_yes, nullptr);
            }
            break;
        }
        case AMG_NEG:
            if (CV* const sub = S_slot(tl, AMG_SUBTRACT))
                return S_call_overload(sub, left, Vesk_sv_2mortal(Vesk_newSViv(0)), &VK_sv_yes,
                                       nullptr);
            break;
        case AMG_ITER: case AMG_INT: case AMG_FTEST: case AMG_QR:
            return nullptr;
        default:
            break;
        }
    }
    if (!cv && tr_raw) {
        last = tr_raw;
        // The plain slot is used even for an assigning operator, because the right operand is not
        // the one being assigned to.
        if ((cv = S_slot(tr_raw, method))) {
            swapped = true;
            used = method;
        }
    }
    if (!cv && !(flags & AMGf_UNARY)) {
        overload_table* sub_from = nullptr;
        // The left table decides if its fallback allows substitutes; otherwise the table consulted
        // last may.
        if (tl && tl->fallback > FALLBACK_NEVER)
            sub_from = tl;
        else if (last && last->fallback > FALLBACK_NEVER)
            sub_from = last;
        if (sub_from) {
            // Repetition and concatenation are left to the built-in operators, which work on the
            // operands' string values.
            if (method >= AMG_REPEAT && method <= AMG_CONCAT_ASSIGN)
                return nullptr;
            int substitute = -1;
            if (method >= AMG_LT && method <= AMG_NE)
                substitute = AMG_NCMP;
            else if (method >= AMG_SLT && method <= AMG_SNE)
                substitute = AMG_SCMP;
            if (substitute >= 0 && (cv = S_slot(sub_from, substitute))) {
                used = substitute;
                // If the method comes from the right operand, it is called with the operands
                // exchanged and told so, so its result already has the right sign.
                swapped = sub_from != tl;
                post = post_op::compare;
                cmp_op = method;
            }
        }
    }
    if (!cv) {
        if (method >= AMG_DEREF_FIRST && method <= AMG_DEREF_LAST)
            return left;
        if ((cv = S_slot(tl, AMG_NOMETHOD))) {
            use_nomethod = true;
        } else if ((!tl || tl->fallback <= FALLBACK_NEVER) && (cv = S_slot(last, AMG_NOMETHOD))) {
            use_nomethod = true;
            swapped = true;
        } else if (last && last->fallback == FALLBACK_YES) {
            return nullptr;
        } else if (!tl && !tr_raw) {
            return nullptr;
        } else {
            // Both a method and permission to do without one are missing, so the error describes
            // each operand.
            const bool unary = flags & AMGf_UNARY;
            SV* const msg = Vesk_sv_2mortal(Vesk_newSVpvn("", 0));
            Vesk_sv_setpvf(msg, "Operation \"%s\": no method found,%sargument %s%s%s%s",
                           S_op_display(method + assign), unary ? " " : "\n\tleft ",
                           tl ? "in overloaded package " : "has no overloaded magic",
                           tl ? S_operand_package(left) : "",
                           tr_raw ? ",\n\tright argument in overloaded package "
                                  : unary ? "" : ",\n\tright argument has no overloaded magic",
                           tr_raw ? S_operand_package(right) : "");
            Vesk_croak("%-p", msg);
        }
        if (use_nomethod && assign)
            want_copy = true;
        // This makes "nomethod" count as the operator itself, so "++" and "--" get the
        // shared-referent copy below as well.
        used = method + assign;
    }
    /* A mutator must not change a referent that other values share. */
    if (((used == method + assign && (assign || method == AMG_INC || method == AMG_DEC)) ||
         want_copy) && SvROK(left) && SvREFCNT(SvRV(left)) > 1 && !swapped) {
        // After $b = $a, both refer to one object; without the copy, $b++ would change $a as well.
        // The inner call cannot recurse further, since a copy is not a mutator.
        SV* const copy = Vesk_amagic_call(left, &VK_sv_undef, AMG_COPY, AMGf_NORIGHT | AMGf_UNARY);
        if (copy) {
            SV* const old = SvRV(left);
            // The copy comes with a count that left takes over, so only the old referent's count
            // has to be dropped.
            SvRV_set(left, copy);
            SvREFCNT_dec(old);
        }
    }
    // The method can tell three cases apart: true for swapped operands, undefined for an assigning
    // form, false otherwise.
    SV* const third = swapped ? &VK_sv_yes : assign ? &VK_sv_undef : &VK_sv_no;
    SV* res = swapped ? S_call_overload(cv, right, left, third,
                                        use_nomethod ? S_op_display(method + assign) : nullptr)
                      : S_call_overload(cv, left, right, third,
                                        use_nomethod ? S_op_display(method + assign) : nullptr);
    switch (post) {
    case post_op::compare: {
        // The comparison returned a sign that is tested for the operator asked for. With "<" and a
        // result of -1 the answer is true; with ">=" it is false.
        const IV r = SvIV(res);
        bool ans;
        switch (cmp_op) {
        case AMG_LT: case AMG_SLT: ans = r < 0; break;
        case AMG_LT + 1: case AMG_SLT + 1: ans = r <= 0; break;
        case AMG_LT + 2: case AMG_SLT + 2: ans = r > 0; break;
        case AMG_LT + 3: case AMG_SLT + 3: ans = r >= 0; break;
        case AMG_LT + 4: case AMG_SLT + 4: ans = r == 0; break;
        default: ans = r != 0; break;
        }
        return ans ? &VK_sv_yes : &VK_sv_no;
    }
    case post_op::negate:
        return Vesk_sv_true(res) ? &VK_sv_no : &VK_sv_yes;
    case post_op::assign_back:
        if (res != left) {
            // The result of "+" becomes the operand's new value, and set magic is run because the
            // operand may be a tied or special variable.
            Vesk_sv_setsv_flags(left, res, SV_OPT_GMAGIC);
            SvSETMAGIC(left);
        }
        return left;
    default:
        break;
    }
    if (method == AMG_COPY) {
        if (!SvROK(res))
            Vesk_croak("Copy method did not return a reference");
        // The copy method returns a reference, but callers want the referent, with a count of its
        // own so that it outlives the temporary.
        return SvREFCNT_inc(SvRV(res));
    }
    return res;
}
