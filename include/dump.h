/* dump.h: debugging dumps of values and op trees, and the escaping and
 * short descriptions they are built from.
 *
 * Everything here writes human-readable text only; nothing changes the
 * value or op dumped, except that an op dump numbers the ops it reaches
 * (the numbers are kept for the interpreter's life) and an array dump may
 * create the array's cached length proxy. */
#pragma once

/* Display options of Vesk_pv_escape and Vesk_pv_pretty; extensions pass
 * them directly, so the values are fixed. */
#define PV_SHOW_QUOTED      0x0001
#define PV_SHOW_ELLIPSIS    0x0002
#define PV_SHOW_ANGLES      0x0004
#define PV_SHOW_FIRST_ONLY  0x0008
#define PV_SHOW_UTF8        0x0100
#define PV_SHOW_UTF8_AUTO   0x0200
#define PV_SHOW_ALL_HEX     0x1000
#define PV_SHOW_RAW         0x2000
#define PV_SHOW_APPEND      0x4000
#define PV_SHOW_PERCENT     0x8000

/* Bits of VK_debug. */
#define DEBUG_BIT_STACK     0x2          /* show the argument stack before each op */
#define DEBUG_BIT_TRACE     0x8          /* trace each op */
#define DEBUG_BIT_PROFILE   0x40         /* count each op by type */
#define DEBUG_BIT_REFCNT    0x40000      /* reference counts and temporaries in descriptions */
#define DEBUG_BIT_DB_OPS    0x80000      /* trace and count the debugger's own statements too */
#define DEBUG_BIT_VERBOSE   0x100000     /* with STACK: every stack level */
#define DEBUG_MASK          0x3FEEFFFu   /* the bits $^D shows */
#define DEBUG_TOP_FLAG      0x80000000u  /* set by every assignment to $^D */

VESK_EXTERN_C_BEGIN

/* Debugging switches (DEBUG_BIT_*); 0 unless an embedder or a test sets them. */
VK_EXPORT extern U32 VK_debug;
VK_EXPORT extern HV* VK_op_sequence;   /* op address text -> sequence number */
VK_EXPORT extern UV  VK_op_seq;        /* last sequence number handed out */

/* The debugging run loop: the same ops as the standard loop, with before
 * each one the watched word checked and, by VK_debug, the stack shown,
 * the op traced and counted. */
VK_EXPORT extern U64* VK_watchaddr;    /* the watched word, or null */
VK_EXPORT extern U64  VK_watchok;      /* its value when the watch was armed */
VK_EXPORT extern U32* VK_profiledata;  /* per op type counts, null before the first */
VK_EXPORT int  Vesk_runops_debug(void);
VK_EXPORT I32  Vesk_debop(const OP* o);
VK_EXPORT void Vesk_watch(U64* addr);
VK_EXPORT void Vesk_debprofdump(void);

VK_EXPORT char* Vesk_pv_escape(SV* dsv, const char* str, STRLEN count, STRLEN max,
                               STRLEN* escaped, U32 flags);
VK_EXPORT char* Vesk_pv_pretty(SV* dsv, const char* str, STRLEN count, STRLEN max,
                               const char* start_color, const char* end_color, U32 flags);
VK_EXPORT char* Vesk_pv_display(SV* dsv, const char* pv, STRLEN cur, STRLEN len, STRLEN pvlim);
VK_EXPORT char* Vesk_sv_peek(SV* sv);

VK_EXPORT void Vesk_dump_indent(I32 level, VeskIO* file, const char* pat, ...) VK_PRINTF(3, 4);
VK_EXPORT void Vesk_dump_vindent(I32 level, VeskIO* file, const char* pat, va_list* args);
VK_EXPORT void Vesk_do_sv_dump(I32 level, VeskIO* file, SV* sv, I32 nest, I32 maxnest,
                               bool dumpops, STRLEN pvlim);
VK_EXPORT void Vesk_sv_dump(SV* sv);
VK_EXPORT void Vesk_do_magic_dump(I32 level, VeskIO* file, const MAGIC* mg, I32 nest,
                                  I32 maxnest, bool dumpops, STRLEN pvlim);
VK_EXPORT void Vesk_magic_dump(const MAGIC* mg);
VK_EXPORT void Vesk_do_hv_dump(I32 level, VeskIO* file, const char* name, HV* sv);
VK_EXPORT void Vesk_do_gv_dump(I32 level, VeskIO* file, const char* name, GV* sv);
VK_EXPORT void Vesk_do_gvgv_dump(I32 level, VeskIO* file, const char* name, GV* sv);
VK_EXPORT void Vesk_gv_dump(GV* gv);

VK_EXPORT void Vesk_op_dump(const OP* o);
VK_EXPORT void Vesk_do_op_dump(I32 level, VeskIO* file, const OP* o);
VK_EXPORT void Vesk_pmop_dump(PMOP* pm);
VK_EXPORT void Vesk_do_pmop_dump(I32 level, VeskIO* file, const PMOP* pm);
VK_EXPORT void Vesk_dump_all(void);
VK_EXPORT void Vesk_dump_all_vesk(bool justvesk);
VK_EXPORT void Vesk_dump_packsubs(const HV* stash);
VK_EXPORT void Vesk_dump_packsubs_vesk(const HV* stash, bool justvesk);
VK_EXPORT void Vesk_dump_sub(const GV* gv);
VK_EXPORT void Vesk_dump_sub_vesk(const GV* gv, bool justvesk);
VK_EXPORT void Vesk_dump_form(const GV* gv);
VK_EXPORT void Vesk_dump_eval(void);

VESK_EXTERN_C_END
