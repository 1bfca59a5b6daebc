/* doop.cpp: the workers behind string ops that are too large to sit in
 * their op bodies: transliteration first.
 *
 * Workers take their values from the op body and never touch the argument
 * stack; the body owns the stack discipline. */
#include "vesk.h"

/* ====================================================================== */
/* Transliteration                                                        */
/* ====================================================================== */
