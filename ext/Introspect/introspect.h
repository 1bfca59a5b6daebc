/* introspect.h: what the units of the introspection library share.
 *
 * An introspection object is a reference, blessed into a class named
 * after the thing shown, to a new integer holding the thing's address (an
 * op, a value head, a magic entry, a hints chain) or, for the special
 * values, an index into `special_values`. The object owns nothing.
 *
 * Every referent this library makes carries a mark: an ext magic entry
 * whose hook table is this library's own, holding the address once more
 * and the sort of thing it is. An accessor only reads through an object
 * whose mark is there and agrees with the integer, and whose thing is of
 * the kind the accessor reads (a LISTOP for `children`, a code value for
 * the code accessors), so an integer a script makes up, a null object or
 * an object of another kind never becomes a pointer.
 *
 * An op, a hints chain or a magic entry lives inside something else, so
 * its object also carries its lineage, a second mark naming the owner:
 * - ops and hints chains of a code value's tree hold a counted reference
 *   to that code value, so the tree stays while the object does, and
 *   remember its root: a code value undefined or redefined since has
 *   freed the tree, and the object is refused;
 * - ops of the main program remember its root the same way;
 * - a magic entry names its value without counting it (its reference
 *   count shows only what the program holds) and is refused once that
 *   value is freed or no longer has the entry on its chain.
 * An object made by an accessor descends from the accessor's argument. */
#pragma once
#include "extsupport.h"

#include <cstddef>

/* The source-file name every function is registered with. */
inline constexpr const char* INTRO_FILE = "Introspect";

/* ---- Per-library state ------------------------------------------------- */
inline constexpr int INTRO_SPECIALS = 7;
struct intro_cxt {
    I32         walk_debug;                     /* 0 at load; only ever set to 1 */
    const void* special_values[INTRO_SPECIALS]; /* filled by the boot function */
};
extern intro_cxt intro_my_cxt;

/* ---- Op classes ----------------------------------------------------------- */
/* The op class index of an op: 0 for a null op, else 1 (BASEOP) to 11 (COP). */
enum intro_opclass : int {
    OPCI_NULL, OPCI_BASEOP, OPCI_UNOP, OPCI_BINOP, OPCI_LOGOP, OPCI_LISTOP, OPCI_PMOP,
    OPCI_SVOP, OPCI_PADOP, OPCI_PVOP, OPCI_LOOP, OPCI_COP, OPCI_COUNT
};
int intro_cc_opclass(const OP* o);
const char* intro_cc_opclassname(const OP* o);
extern const size_t intro_opsizes[OPCI_COUNT];
extern const char* const intro_svclassnames[SVt_LAST];

/* ---- Lineage ------------------------------------------------------------- */
enum intro_line_kind : U16 { LINE_NONE, LINE_CODE, LINE_MAIN, LINE_VALUE };
struct intro_line {
    intro_line_kind kind;
    SV*             owner;  /* the code value or the value; null for the main program */
    const void*     root;   /* the tree's root when the line began */
};
/* The lineage objects made now descend from: set by intro_take from its
 * argument, or by a function that starts a line (the roots). */
const intro_line& intro_line_now(void);
void intro_line_set(const intro_line& line);
/* Whether the owner still has what objects of the line show. */
bool intro_line_live(const intro_line& line);
/* The line of a code value's tree. */
intro_line intro_code_line(SV* cv);

/* ---- Making objects ---------------------------------------------------- */
/* The sort of thing a referent's integer stands for, kept in its mark. */
enum intro_mark : U16 { MARK_OP = 1, MARK_SV, MARK_SPECIAL, MARK_MAGIC, MARK_RHE };

/* Each turns `arg` into an object and returns it. */
SV* intro_object(SV* arg, const char* klass, const void* address, intro_mark mark);
SV* intro_op_object(SV* arg, const OP* o);
SV* intro_sv_object(SV* arg, const SV* sv);               /* make_sv_object */
SV* intro_temp_object(SV* arg, SV* built);                /* make_temp_object */
SV* intro_warnings_object(SV* arg, const STRLEN* warnings);
SV* intro_cop_io_object(SV* arg, const COP* cop);
SV* intro_mg_object(SV* arg, const MAGIC* mg);
/* The same on a new mortal. */
inline SV* intro_new_op(const OP* o) { return intro_op_object(Vesk_sv_newmortal(), o); }
inline SV* intro_new_sv(const SV* sv) { return intro_sv_object(Vesk_sv_newmortal(), sv); }

/* ---- Taking objects ---------------------------------------------------- */
/* What an accessor reads: one kind per accessor package, each with the
 * usage parameter of its accessors and the test its things must pass. */
enum intro_kind : U8 {
    /* ops, by class */
    KIND_OP, KIND_UNOP, KIND_BINOP, KIND_LOGOP, KIND_LISTOP, KIND_PMOP, KIND_SVOP,
    KIND_PADOP, KIND_PVOP, KIND_LOOP, KIND_COP,
    KIND_WALK,   /* any op, or none: the tree walk's start */
    /* values, by the body words they read */
    KIND_SV, KIND_IV, KIND_NV, KIND_PV, KIND_PVMG, KIND_REGEXP, KIND_PVLV, KIND_BM,
    KIND_GV, KIND_IO, KIND_AV, KIND_FM, KIND_CV, KIND_HV,
    KIND_GV_HEAD,   /* any value: the glob accessors that read the head alone */
    /* the rest */
    KIND_MAGIC, KIND_HE, KIND_RHE,
    KIND_COUNT
};

/* The address an accessor's object argument shows, after the checks:
 * `want` arguments (usage text `usage`, else the kind's parameter), the
 * first a reference to a marked referent of the kind. Dies otherwise. */
void* intro_take(CV* cv, I32 ax, I32 items, intro_kind kind, I32 want = 1,
                 const char* usage = nullptr);
template <class T>
inline T* intro_arg(CV* cv, I32 ax, I32 items, intro_kind kind) {
    return static_cast<T*>(intro_take(cv, ax, items, kind));
}

/* ---- Results ------------------------------------------------------------- */
/* A counted string in the result slot, set magic run. */
void intro_return_pvn(I32 ax, const char* pv, STRLEN len);
/* One value in ST(0), ending the call. */
inline void intro_return_sv(I32 ax, SV* sv) {
    ST(0) = sv;
    VK_stack_sp = VK_stack_base + ax;
}

/* ---- Registration -------------------------------------------------------- */
/* A family of accessors sharing one compiled body: each row is registered
 * under its name with its index in the code value's XSUBANY. */
template <class Row, size_t N>
void intro_register_rows(const Row (&rows)[N], XSUBADDR_t body) {
    for (size_t i = 0; i < N; i++) {
        CV* const cv = Vesk_newXS(rows[i].name, body, INTRO_FILE);
        CvXSUBANY(cv).any_i32 = (I32)i;
    }
}
template <class Row, size_t N>
const Row& intro_row(const Row (&rows)[N], const CV* cv) {
    return rows[ext_alias_index(cv)];
}

/* The text a compiled pattern was written as (its wrapped form less the
 * wrapper), in a new mortal. */
SV* intro_precomp(const SV* rx);

/* ---- Field families ------------------------------------------------------ */
/* One accessor that reads one field of a thing and hands it back in the
 * form its type gives: UV, IV and NV numbers and NUL-ended strings into
 * the result slot, values and ops as new mortal objects. */
template <class Thing, class T>
struct intro_field {
    const char* name;
    intro_kind  kind;
    T (*read)(const Thing* thing);
};

inline void intro_return(I32 ax, UV v) { ext_return_uv(ax, v); }
inline void intro_return(I32 ax, IV v) { ext_return_iv(ax, v); }
inline void intro_return(I32 ax, NV v) { ext_return_nv(ax, v); }
inline void intro_return(I32 ax, const char* v) { ext_return_pv(ax, v); }
inline void intro_return(I32 ax, const SV* v) { intro_return_sv(ax, intro_new_sv(v)); }
inline void intro_return(I32 ax, const OP* v) { intro_return_sv(ax, intro_new_op(v)); }

/* The compiled body every row of a family shares. */
template <class Thing, class T, size_t N>
void intro_field_body(CV* cv, const intro_field<Thing, T> (&rows)[N]) {
    dXSARGS;
    const intro_field<Thing, T>& row = intro_row(rows, cv);
    const Thing* const thing = static_cast<const Thing*>(intro_take(cv, ax, items, row.kind));
    intro_return(ax, row.read(thing));
}

/* The registration of each unit, called by the boot function in order. */
void intro_boot_roots(void);
void intro_boot_util(void);
void intro_boot_ops(void);
void intro_boot_scalars(void);
void intro_boot_containers(void);
