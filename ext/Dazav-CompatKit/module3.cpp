/* module3.cpp: the third unit of Dazav::CompatKit. Its parser accessor
 * warns and falls back to the unit's dummy record. It also holds the
 * exception catcher: a JMPENV frame of its own around code that may die,
 * which records what happened and passes every jump on unchanged. */
#define DCK_UNIT 3
#define DCK_UNIT_FILE "module3.cpp"
#define DCK_PARSER_MODE DCK_PARSER_WARN
#include "dck_unit.h"

void dck_newCONSTSUB_3(void) { S_newCONSTSUB(); }
I32 dck_signals_3(void) { return S_signals(); }

int dck_dummy_parser_warning(void) {
    char* const pos = DCK_PARSER(bufptr);
    char** const where = &DCK_PARSER(bufptr);
    DCK_PARSER(bufptr) = pos;
    DCK_PARSER(bufptr) = *where;
    return S_nonnull(&DCK_PARSER(bufptr));
}

static void S_throws_exception(int throw_e) {
    if (throw_e)
        Vesk_croak("boo\n");
}

int dck_exception(int throw_e) {
    SV* const caught = Vesk_get_sv("Dazav::CompatKit::exception_caught", 0);
    int rc;
    JMPENV_PUSH(env, rc);
    CATCH_SET(false);
    if (rc == JMPENV_FIRST_PASS)
        S_throws_exception(throw_e);
    JMPENV_CATCH(env, rc);
    JMPENV_POP(env);
    if (rc == JMPENV_FIRST_PASS) {
        Vesk_sv_setiv(caught, 0);
        return 42;
    }
    Vesk_sv_setiv(caught, 1);
    /* On to the enclosing frame with the same code: an exit at the
     * outermost frame ends the process, anything else there panics. */
    JMPENV_JUMP(rc);
}
