/* Forced into every translator unit of the fuzz build: the translator's
 * exit (after a fatal message or on running out of memory) returns to the
 * fuzz target's frame, which starts the next translation. */
#pragma once
#include <cstdlib>

extern "C" [[noreturn]] void transawk_fuzz_exit(int status) noexcept;
#define exit transawk_fuzz_exit
