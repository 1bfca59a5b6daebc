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

/* Bit of VK_debug: show reference counts and temporaries in descriptions. */
#define DEBUG_BIT_REFCNT    0x40000

VESK_EXTERN_C_BEGIN

/* Debugging switches (DEBUG_BIT_*); 0 unless an embedder or a test sets them. */
VK_EXPORT extern U32 VK_debug;
VK_EXPORT extern HV* VK_op_sequence;   /* op address text -> sequence number */
VK_EXPORT extern UV  VK_op_seq;        /* last sequence number handed out */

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
