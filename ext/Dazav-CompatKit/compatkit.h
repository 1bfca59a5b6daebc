/* compatkit.h: what the three units of Dazav::CompatKit share.
 *
 * The library is split on purpose: the same small routines are compiled
 * into each unit (dck_unit.h), so that a test can check that the copies
 * agree, and each unit reaches the parser record in its own mode. This
 * header names the routines one unit calls in another. */
#pragma once
#include "extsupport.h"

/* Define test_value_N (N the unit's number) in Dazav::CompatKit. */
void dck_newCONSTSUB_1(void);
void dck_newCONSTSUB_2(void);
void dck_newCONSTSUB_3(void);
/* VK_signals as each unit reads it. */
I32 dck_signals_1(void);
I32 dck_signals_2(void);
I32 dck_signals_3(void);

/* module2: reads and writes back pending_line through the accessor that
 * dies without a parser; with `check` set it first returns 0 when there
 * is none. 1 otherwise. */
int dck_no_dummy_parser_vars(int check);
/* module3: the same on bufptr through the accessor that warns and falls
 * back to the unit's dummy record; always 1. */
int dck_dummy_parser_warning(void);
/* module3: runs a routine that dies with "boo\n" when `throw_e` is set,
 * records in $Dazav::CompatKit::exception_caught whether it did, passes
 * the error on, and returns 42 when nothing was thrown. */
int dck_exception(int throw_e);
