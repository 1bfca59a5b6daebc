/* support.h: helpers shared by the regex unit tests: compile and match
 * wrappers, and stand-ins for the message services the tests observe. */
#pragma once
#include <string>
#include <vector>
#include "vesk.h"

namespace retest {

/* Messages raised through the croak service while a test runs. */
struct croak_error {
    std::string msg;
};
extern std::vector<std::string> warnings;

/* Compile; on a croak return null and store the message. */
REGEXP* compile(const std::string& pat, U32 flags = 0, std::string* err = nullptr);
/* The croak message of compiling pat ("" when it compiles). */
std::string compile_error(const std::string& pat, U32 flags = 0);
/* Match from offset start; the spans of every group ("-1,-1" unset). */
bool match(REGEXP* rx, const std::string& subject, std::vector<std::pair<int, int>>* spans = nullptr,
           size_t start = 0, U32 xflags = 0);
std::string dump(REGEXP* rx);

}  // namespace retest
