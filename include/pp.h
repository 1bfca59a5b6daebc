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

/* ====================================================================== */
/* Sub calls                                                              */
/* ====================================================================== */
/* The warning of a sub entered 100 levels deep. */
VK_EXPORT void Vesk_sub_crush_depth(CV* cv);
/* The statement of a debugged call site, for a compiled function. */
VK_EXPORT extern COP* VK_curcopdb;
/* Class membership: the value is, or refers to an object of, that class
 * or one derived from it, or is a reference of that kind ("HASH"). */
VK_EXPORT bool Vesk_sv_derived_from(SV* sv, const char* name);
/* Role test: the class name itself, else the class's isa method. */
VK_EXPORT bool Vesk_sv_does(SV* sv, const char* name);
/* Registers the interpreter's own compiled functions at start-up. */
VK_EXPORT void Vesk_boot_core_UNIVERSAL(void);
/* Dies with the usage message of a compiled function. */
VK_EXPORT VK_NORETURN void Vesk_croak_xs_usage(const CV* cv, const char* params);

/* ====================================================================== */
/* eval, require and module loading                                       */
/* ====================================================================== */

/* ====================================================================== */
/* Transliteration                                                        */
/* ====================================================================== */

VESK_EXTERN_C_END
