/* conv_support.h: what the conversion tests share: a record of the
 * warnings issued while a test runs. */
#pragma once
#include <string>
#include <vector>

#include "vesk.h"

/* Every warning issued through the warner entry points since the last
 * clear, formatted, with its category. */
struct conv_warning {
    U32 category;
    std::string text;
};
std::vector<conv_warning>& conv_warnings();
