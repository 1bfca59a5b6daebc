/* module2.cpp: the second unit of Dazav::CompatKit. Its parser accessor
 * dies when no parse is in progress. */
#define DCK_UNIT 2
#define DCK_UNIT_FILE "module2.cpp"
#define DCK_PARSER_MODE DCK_PARSER_DIE
#include "dck_unit.h"

void dck_newCONSTSUB_2(void) { S_newCONSTSUB(); }
I32 dck_signals_2(void) { return S_signals(); }

int dck_no_dummy_parser_vars(int check) {
    if (check && !VK_parser)
        return 0;
    const U32 line = DCK_PARSER(pending_line);
    U32* const where = &DCK_PARSER(pending_line);
    DCK_PARSER(pending_line) = line;
    DCK_PARSER(pending_line) = *where;
    return 1;
}
