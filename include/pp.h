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
/* IoFLAGS bit: a record was read since the input stream was installed
 * (an empty file slurped whole still yields one empty record). */
#define IOf_HAS_READ 0x20
/* IoFLAGS bit: records read from the handle are not tainted. */
#define IOf_TRUSTED 0x10

/* The handle read last: `$.` and the ", <FH> line N" message tail name it. */
VK_EXPORT extern GV* VK_last_in_gv;
/* In-place editing: the output glob, the default outputs saved when a
 * walk began, the name being edited, its mode bits and the descriptor of
 * its new copy (-1 when none). */
VK_EXPORT extern GV*   VK_argvoutgv;
VK_EXPORT extern AV*   VK_argvout_stack;
VK_EXPORT extern char* VK_oldname;
VK_EXPORT extern int   VK_filemode;
VK_EXPORT extern int   VK_lastfd;

/* Moves the ARGV glob on to the next name of its @ARGV: the new input
 * stream, or null when the names are used up. */
VK_EXPORT VeskIO* Vesk_nextargv(GV* gv);
/* Starts a walk over an empty @ARGV on standard input, "$ARGV" = "-". */
VK_EXPORT bool    Vesk_argv_open_stdin(GV* gv);
/* End of file on the glob's input, looking ahead one byte; eof() (the op
 * has OPf_SPECIAL) goes on to the next file of the ARGV walk. */
VK_EXPORT bool    Vesk_do_eof(GV* gv);
/* The line reader of readline and rcatline: reads from VK_last_in_gv. */
VK_EXPORT OP*     Vesk_do_readline(void);
/* chop and chomp of one value, descending into arrays and hashes. */
VK_EXPORT void    Vesk_do_chop(SV* astr, SV* sv);
VK_EXPORT I32     Vesk_do_chomp(SV* sv);


/* ====================================================================== */
/* Variables, arithmetic and elements                                     */
/* ====================================================================== */
/* The glob a string names for a dereference of the given kind ("a SCALAR",
 * "an ARRAY", "a HASH"; value type 4, 11 or 12), or null after setting the
 * stack top (or popping it) for the caller to return with. */
VK_EXPORT GV* Vesk_softref2xv(SV* sv, const char* what, svtype type, SV*** spp);
/* Set once the 48-bit generator has been seeded at script level. */
VK_EXPORT extern bool VK_srand_called;
/* The value `study` built its tables for (counted), or null. */
VK_EXPORT extern SV* VK_lastscream;
/* Called by `lock` with the locked value; does nothing without threads. */
VK_EXPORT extern SV* (*VK_lockhook)(SV*);
VK_EXPORT SV* Vesk_sv_nosharing(SV* sv);
/* Body of keys and values; also pushes a whole hash (rv2hv, padhv) as
 * keys and values for the op running. */
VK_EXPORT OP* Vesk_do_kv(void);
/* The string form of &, | and ^ (op type `optype`) of l and r into d; d
 * may be l (the assignment forms) or r. */
VK_EXPORT void Vesk_do_vop(I32 optype, SV* d, SV* l, SV* r);
/* Formats the count values at args (the format first) into sv; returns
 * sv. Also the engine of printf. */
VK_EXPORT SV* Vesk_do_sprintf(SV* sv, I32 count, SV** args);

/* ====================================================================== */
/* Sub calls                                                              */
/* ====================================================================== */

/* ====================================================================== */
/* eval, require and module loading                                       */
/* ====================================================================== */

/* ====================================================================== */
/* Transliteration                                                        */
/* ====================================================================== */
/* Runs the current trans op (VK_op) over `sv`: the number of characters
 * that matched its search list. */
VK_EXPORT I32 Vesk_do_trans(SV* sv);
/* Builds the table of a trans op from its search and replacement lists
 * (const ops, freed here); the pattern-op builder hands tr/// over to it. */
VK_EXPORT OP* Vesk_pmtrans(OP* o, OP* expr, OP* repl);

VESK_EXTERN_C_END
