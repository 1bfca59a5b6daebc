/* transawk on awk source: the input is an awk program, translated as the
 * program's main does it (parse, the two walks, layout), with the script
 * written to /dev/null. A program either translates or ends with the
 * translator's own fatal message; the translator state is set back to its
 * start between programs. */
#include "transawk.h"
#include "grammar.tab.h"
#include "util.h"

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

extern "C" const char* __asan_default_options() {
    return "allocator_may_return_null=1:max_allocation_size_mb=256";
}

/* The translator never frees its tree or its strings: a translation is
 * the whole life of its process. */
extern "C" int __lsan_is_turned_off() { return 1; }

namespace {

jmp_buf fatal_frame;

void S_reset() {
    mop = 1;
    line = 0;
    yylval = 0;
    expectterm = 1;
    idtype = 0;
    root = begins = ends = 0;
    checkers = 0;
    do_chop = need_entire = do_split = split_to_array = maxfld = absmaxfld = 0;
    saw_line_op = do_opens = do_fancy_opens = saw_FS = const_FS = saw_OFS = 0;
    saw_ORS = saw_RS = saw_FNR = saw_argv0 = saw_getline = lval_field = 0;
    in_begin = 1;
    old_awk = fswitch = subretnum = realexit = exitval = 0;
    namelist = nullptr;
    arymax = 0;
    opens = subs = nullptr;
    filename = savestr("fuzz.awk");
    linestr = str_new(LINEBUF_INITIAL);
    str_set(linestr, "");
    bufptr = linestr->text_buf;
    symtab = hnew();
    curarghash = hnew();
}

}  // namespace

extern "C" [[noreturn]] void transawk_fuzz_exit(int) noexcept { longjmp(fatal_frame, 1); }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static int quiet = -1;
    if (quiet < 0) {
        /* The scripts and the fatal messages go nowhere. */
        quiet = open("/dev/null", O_WRONLY);
        dup2(quiet, 1);
    }
    if (size == 0)
        return 0;
    rsfp = fmemopen(const_cast<uint8_t*>(data), size, "r");
    if (!rsfp)
        return 0;
    FILE* const saved_stderr = stderr;
    static FILE* const null_stream = fdopen(dup(quiet), "w");
    stderr = null_stream;
    if (setjmp(fatal_frame) == 0) {
        S_reset();
        if (yyparse() == 0) {
            int numeric = 0;
            prewalk(0, 0, root, &numeric);
            StrCell* body = walk(0, 0, root, &numeric, 0);
            StrCell* out = str_make("#!/usr/bin/vesk\n");
            if (do_opens && opens) {
                str_scat(out, opens);
                str_cat(out, "\n");
            }
            str_scat(out, body);
            fixup(out);
            putlines(out);
            str_free(body);
            str_free(out);
        }
    }
    fflush(stdout);
    stderr = saved_stderr;
    /* The lexer closes the program at its end; a fatal error leaves it open. */
    if (rsfp)
        fclose(rsfp);
    rsfp = nullptr;
    return 0;
}
