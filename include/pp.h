/* pp.h: services the op bodies share with each other and with the units
 * that call them (the compiler, the I/O layer, the call-in API).
 *
 * Op bodies themselves are declared with the op-type table; only their
 * workers and shared helpers live here. */
#pragma once
#include "vesk.h"

VESK_EXTERN_C_BEGIN

/* ====================================================================== */
/* Matching and substitution                                              */
/* ====================================================================== */

/* ====================================================================== */
/* Line input, loops and ARGV                                             */
/* ====================================================================== */

/* ====================================================================== */
/* Variables, arithmetic and elements                                     */
/* ====================================================================== */

/* ====================================================================== */
/* Sub calls                                                              */
/* ====================================================================== */

/* ====================================================================== */
/* eval, require and module loading                                       */
/* ====================================================================== */
/* Load-module flags: `no` (call unimport), an empty import list (no
 * import call), the import list given as one op tree. */
#define VESK_LOADMOD_DENY       0x1
#define VESK_LOADMOD_NOIMPORT   0x2
#define VESK_LOADMOD_IMPORT_OPS 0x4

/* Number of the last eval unit compiled; names "(eval N)". */
VK_EXPORT extern U32 VK_evalseq;

/* Raises the message (or, for null, $@ as it stands) to the innermost
 * eval, or reports it and exits. Never returns. */
VK_EXPORT VK_NORETURN void Vesk_die_where(SV* msv);
/* Empties $@ as leaving an eval does (a read-only $@ is replaced). */
VK_EXPORT void Vesk_clear_errsv(void);
/* Pushes an eval frame of `kind` (CXt_EVAL plus CXp_REAL or
 * CXp_TRYBLOCK) for the op now running; `eval_name` is counted. */
VK_EXPORT CONTEXT_FRAME* Vesk_push_eval_frame(U8 kind, SV** sp, U8 gimme, SV* eval_name);
/* The first op of an eval body, run under a catch loop when the
 * innermost catch frame must catch (then null: the body has run). */
VK_EXPORT OP* Vesk_docatch_if_needed(OP* o);
/* The code value whose code is running (the main program's at top). */
VK_EXPORT CV* Vesk_find_runcv(U32* db_seqp);
/* Native traps: an eval frame around code that must not let an error
 * escape, and its removal when no error occurred. */
VK_EXPORT void Vesk_create_eval_scope(U32 flags);
VK_EXPORT void Vesk_delete_eval_scope(void);
/* Marks the %INC entry of a unit that failed inside require. */
VK_EXPORT void Vesk_poison_inc_entry(SV* namesv);

VK_EXPORT void Vesk_utilize(int aver, I32 floor, OP* version, OP* idop, OP* arg);
VK_EXPORT OP*  Vesk_dofile(OP* term, I32 force_builtin);
/* Loads a module as `use` would: import values end with a null. */
VK_EXPORT void Vesk_load_module(U32 flags, SV* name, SV* ver, ...);
VK_EXPORT void Vesk_vload_module(U32 flags, SV* name, SV* ver, va_list* args);
VK_EXPORT SV*  Vesk_do_join(SV* sv, SV* delim, SV** mark, SV** sp);

/* ====================================================================== */
/* Transliteration                                                        */
/* ====================================================================== */

VESK_EXTERN_C_END
