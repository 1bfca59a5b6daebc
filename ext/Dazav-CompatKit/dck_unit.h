/* dck_unit.h: the routines compiled into every unit of Dazav::CompatKit.
 *
 * A unit defines DCK_UNIT (its number), DCK_UNIT_FILE (its name in
 * messages) and DCK_PARSER_MODE before including this, and gets its own
 * copy of each routine below. The parser accessor is the unit's one way
 * to the parser record: every evaluation of DCK_PARSER(field) checks
 * VK_parser again, and without a parse in progress
 *   DCK_PARSER_SILENT  uses the unit's zero-filled dummy record,
 *   DCK_PARSER_DIE     dies with a panic naming the unit and line,
 *   DCK_PARSER_WARN    warns, naming the field, and uses the dummy. */
#pragma once
#include "compatkit.h"

#define DCK_PARSER_SILENT 0
#define DCK_PARSER_DIE    1
#define DCK_PARSER_WARN   2

#define DCK_STRINGIFY_(x) #x
#define DCK_STRINGIFY(x)  DCK_STRINGIFY_(x)

#if DCK_PARSER_MODE != DCK_PARSER_DIE
static parser_state DCK_dummy_VK_parser;
#endif

static inline parser_state* S_parser(const char* field, int line) {
    if (VK_parser)
        return VK_parser;
#if DCK_PARSER_MODE == DCK_PARSER_DIE
    (void)field;
    Vesk_croak("panic: VK_parser == NULL in %s:%d", DCK_UNIT_FILE, line);
#elif DCK_PARSER_MODE == DCK_PARSER_WARN
    Vesk_warn("warning: dummy VK_%s used in %s:%d", field, DCK_UNIT_FILE, line);
    return &DCK_dummy_VK_parser;
#else
    (void)field; (void)line;
    return &DCK_dummy_VK_parser;
#endif
}
#define DCK_PARSER(field) (S_parser(#field, __LINE__)->field)

/* Whether an address is real: asked of field addresses, which always
 * are, so that the question is asked at run time. */
[[maybe_unused]] static bool S_nonnull(const void* p) { return p != nullptr; }

/* Defines the constant sub test_value_N with the value N. */
static void S_newCONSTSUB(void) {
    HV* const stash = Vesk_gv_stashpv("Dazav::CompatKit", 0);
    Vesk_newCONSTSUB(stash, "test_value_" DCK_STRINGIFY(DCK_UNIT), Vesk_newSViv(DCK_UNIT));
}

static I32 S_signals(void) {
    return (I32)VK_signals;
}
