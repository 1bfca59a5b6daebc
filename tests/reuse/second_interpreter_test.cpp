/* An interpreter torn down completely leaves nothing behind for the next
 * one in the same process: a program run after another behaves exactly
 * as it does when it is the first. Each case runs program B in a fresh
 * process, then program A (which leaves the interpreter in an unusual
 * state: an error mid-compile, a die from a BEGIN block, an exit from
 * deep inside), then B again, and compares the two runs of B. */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "vesk.h"

namespace {

struct outcome {
    std::string output;    /* standard output and error, as written */
    int status = -1;
    bool operator==(const outcome&) const = default;
};

std::ostream& operator<<(std::ostream& os, const outcome& o) {
    return os << "status " << o.status << ", output:\n" << o.output;
}

std::string S_slurp(const char* path) {
    std::string s;
    if (FILE* f = fopen(path, "rb")) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0)
            s.append(buf, n);
        fclose(f);
    }
    return s;
}

/* Runs `source` as the program "prog.vk" in this process, as the vesk
 * program does but tearing down completely, and collects what it wrote. */
outcome S_run(const std::string& source, bool check_only = false) {
    char dir[] = "/tmp/vesk-reuse-XXXXXX";
    if (!mkdtemp(dir))
        return {};
    const std::string prog = std::string(dir) + "/prog.vk", out = std::string(dir) + "/out";
    if (FILE* f = fopen(prog.c_str(), "wb")) {
        fwrite(source.data(), 1, source.size(), f);
        fclose(f);
    }
    fflush(stdout);
    fflush(stderr);
    const int saved_out = dup(1), saved_err = dup(2);
    const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, 1);
    dup2(fd, 2);
    close(fd);
    /* The name relative to the directory, so that messages are the same
     * whichever directory a run used. */
    const int saved_cwd = open(".", O_RDONLY | O_DIRECTORY);
    if (chdir(dir) != 0)
        return {};
    static char arg0[] = "vesk", arg_c[] = "-c", arg_prog[] = "prog.vk";
    char* argv_check[] = {arg0, arg_c, arg_prog, nullptr};
    char* argv_run[] = {arg0, arg_prog, nullptr};
    char** const argv = check_only ? argv_check : argv_run;
    const int argc = check_only ? 3 : 2;
    char* envp[] = {nullptr};
    setenv("VESK_BADLANG", "0", 1);
    vesk_construct(nullptr);
    VK_vesk_destruct_level = 2;
    VK_exit_flags |= 2;    /* END blocks run in the teardown, as in vesk */
    if (vesk_parse(nullptr, nullptr, argc, argv, envp) == 0)
        (void)vesk_run(nullptr);
    outcome r;
    r.status = vesk_destruct(nullptr);
    VK_exit_flags = 0;
    if (fchdir(saved_cwd) != 0)
        r.status = -2;
    close(saved_cwd);
    dup2(saved_out, 1);
    dup2(saved_err, 2);
    close(saved_out);
    close(saved_err);
    r.output = S_slurp(out.c_str());
    unlink(out.c_str());
    unlink(prog.c_str());
    rmdir(dir);
    return r;
}

struct reuse_case {
    const char* name;
    const char* first;     /* A: leaves the interpreter in an odd state */
    const char* second;    /* B: what must behave as in a fresh process */
    bool check_only = false;
};

class SecondInterpreter : public ::testing::TestWithParam<reuse_case> {};

TEST_P(SecondInterpreter, BehavesAsInAFreshProcess) {
    const reuse_case& c = GetParam();
    const outcome fresh = S_run(c.second, c.check_only);
    (void)S_run(c.first, c.check_only);
    EXPECT_EQ(VK_parser, nullptr) << "the teardown leaves no parser for the next compile";
    const outcome again = S_run(c.second, c.check_only);
    EXPECT_EQ(fresh, again);
}

const reuse_case cases[] = {
    /* A syntax warning made fatal leaves from the middle of reporting it. */
    {"fatal_syntax_warning",
     "use warnings FATAL => 'syntax';\n$x = 1 2;\n",
     "grep ;\nprint 1 +;\n", true},
    {"fatal_syntax_warning_then_run",
     "use warnings FATAL => 'syntax';\n\n\n$x = 1 2;\n",
     "warn 'here';\nmy @a = grep { $_ } 1, 0, 2;\nprint scalar(@a), \"\\n\";\neval 'grep ;'; print $@;\n"},
    /* Compile state left half-way: a sub body, its pad, pending lexicals. */
    {"die_in_begin_inside_sub_body",
     "my $outer = 1;\nsub f { my ($p, $q) = @_; BEGIN { die \"stop\\n\" } }\n",
     "my $x = 1;\nsub g { my $y = $x + 1; $y }\nprint g(), \"\\n\";\n{ my $x = 6; }\nprint \"$x\\n\";\n"},
    {"exit_in_begin_with_pending_my",
     "{ my ($a, $b) = (1, 2); BEGIN { exit 3 } }\n",
     "my $x = 5;\n{ my $x = 6; print \"$x\\n\"; }\nprint \"$x\\n\";\n"},
    /* Hints and the package of the statement being compiled. */
    {"pragmas_in_force_at_a_die",
     "use strict;\nuse integer;\npackage Foo;\nBEGIN { die \"stop\\n\" }\n",
     "$undeclared = 7 / 2;\nprint __PACKAGE__, \" $undeclared\\n\";\n"},
    /* Run-time state an exit leaves: the sort, the match in progress. */
    {"exit_from_sort_block",
     "my @s = sort { exit 0 } 3, 1, 2;\n",
     "print join(',', sort { $a <=> $b } 3, 1, 2), \"\\n\";\nprint join(',', sort 'c', 'a', 'b'), \"\\n\";\n"},
    {"exit_from_pattern_code_block",
     "'abc' =~ /(b)(?{ exit 0 })/;\n",
     "print \"[$1]\\n\" if 'abc' =~ /(b)/;\nprint defined $& ? \"amp\\n\" : \"none\\n\";\n"},
    /* Values the teardown frees and the next interpreter makes afresh. */
    {"changed_special_variables",
     "$, = '-'; $\\ = \"!\\n\"; $; = 'x'; $\" = ':'; @a = (1, 2);\nprint 'a', 'b';\n",
     "@a = (1, 2);\nprint 'a', 'b';\nprint \"@a\\n\";\n"},
    {"signal_handler_set",
     "$SIG{ALRM} = sub { 1 }; $SIG{__WARN__} = sub { die \"hooked\\n\" }; warn 'x';\n",
     "print defined $SIG{ALRM} ? \"set\\n\" : \"unset\\n\";\nwarn \"plain\\n\";\n"},
    /* The eval sequence numbers name the units in messages. */
    {"die_inside_eval_string_compile",
     "BEGIN { eval 'sub { my $x; 1 +'; die \"stop\\n\" }\n",
     "print eval('my $y = 2; $y * 3'), \"\\n\";\neval 'grep ;'; print $@;\n"},
    /* The studied value and its tables belong to the interpreter. */
    {"study_and_format_accumulator",
     "my $s = 'x' x 300; study $s; formline('@<<<', 'abc'); exit 0;\n",
     "my $t = 'hello'; study $t; print $t =~ /ll/ ? \"yes\\n\" : \"no\\n\";\nprint length($^A), \"\\n\";\n"},
    /* Entries kept for reuse by fetches from tied hashes. */
    {"fetch_from_tied_hash",
     "package T; sub TIEHASH { bless {}, shift } sub FETCH { \"v$_[1]\" }\n"
     "package main; tie my %h, 'T'; my @v = map { $h{$_} } 1 .. 40; exit 0;\n",
     "package T; sub TIEHASH { bless {}, shift } sub FETCH { \"v$_[1]\" }\n"
     "package main; tie my %h, 'T'; print join(',', map { $h{$_} } 1 .. 3), \"\\n\";\n"},
};

INSTANTIATE_TEST_SUITE_P(Cases, SecondInterpreter, ::testing::ValuesIn(cases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
