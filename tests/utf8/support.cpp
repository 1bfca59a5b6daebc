/*
 * Defines the shared list of warning texts that tests inspect.
 */
#include "utf8_test.h"

std::vector<std::string> g_warnings;
