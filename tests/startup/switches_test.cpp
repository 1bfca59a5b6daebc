/* The command line as the vesk program sees it: the usage and version
 * texts, and the messages and statuses of switches it refuses. */
#include <gtest/gtest.h>

#include "run_vesk.h"

namespace {
using startup_test::run_vesk;

// Runs the built program as a child through run_vesk and compares its output, error text and exit
// status with what is expected. Each run is independent: its environment holds only the fixed
// entries of run_vesk plus those the test adds. The usage text below is compared in full, so any
// change to the program's help has to be repeated here character by character, down to the blanks
// on its last line. It names the program "vesk", which is the default argv[0] that run_vesk
// passes.
const char kUsage[] =
    "\nUsage: vesk [switches] [--] [programfile] [arguments]"
    "\n  -0[octal]         specify record separator (\\0, if no argument)"
    "\n  -a                autosplit mode with -n or -p (splits $_ into @F)"
    "\n  -C[number/list]   enables the listed Unicode features"
    "\n  -c                check syntax only (runs BEGIN and CHECK blocks)"
    "\n  -d[:debugger]     run program under debugger"
    "\n  -D[number/list]   set debugging flags (argument is a bit mask or alphabets)"
    "\n  -e program        one line of program (several -e's allowed, omit programfile)"
    "\n  -E program        like -e, but enables all optional features"
    "\n  -f                don't do $sitelib/sitecustomize.vk at startup"
    "\n  -F/pattern/       split() pattern for -a switch (//'s are optional)"
    "\n  -i[extension]     edit <> files in place (makes backup if extension supplied)"
    "\n  -Idirectory       specify @INC/#include directory (several -I's allowed)"
    "\n  -l[octal]         enable line ending processing, specifies line terminator"
    "\n  -[mM][-]module    execute \"use/no module...\" before executing program"
    "\n  -n                assume \"while (<>) { ... }\" loop around program"
    "\n  -p                assume loop like -n but print line also, like sed"
    "\n  -s                enable rudimentary parsing for switches after programfile"
    "\n  -S                look for programfile using PATH environment variable"
    "\n  -t                enable tainting warnings"
    "\n  -T                enable tainting checks"
    "\n  -u                dump core after parsing program"
    "\n  -U                allow unsafe operations"
    "\n  -v                print version, subversion (includes VERY IMPORTANT vesk info)"
    "\n  -V[:variable]     print configuration summary (or a single Config.vkm variable)"
    "\n  -w                enable many useful warnings (RECOMMENDED)"
    "\n  -W                enable all warnings"
    "\n  -x[directory]     strip off text before #!vesk line and perhaps cd to directory"
    "\n  -X                disable all warnings"
    "\n  \n";

TEST(Switches, HelpPrintsTheUsageTextWithTheProgramNameAndExitsZero) {
    // "-wh" shows that help is also reached from inside a cluster, after another switch has been
    // handled.
    for (const char* h : {"-h", "--help", "-wh"}) {
        auto r = run_vesk({h});
        EXPECT_EQ(r.out, kUsage) << h;
        EXPECT_EQ(r.err, "") << h;
        EXPECT_EQ(r.status, 0) << h;
    }
    // The name is printed as the program was called, path included. The 28 characters are the
    // newline, "Usage: ", the 14 of the path, a blank and "[swit".
    EXPECT_EQ(run_vesk({"-h"}, {}, "/opt/bin/vesk5").out.substr(0, 28), "\nUsage: /opt/bin/vesk5 [swit");
}

TEST(Switches, VersionNamesThisBuildsPlatform) {
    // Only the beginning of the output is compared, by rfind at position 0, so the text after the
    // platform line may change freely.
    for (const char* v : {"-v", "--version"}) {
        auto r = run_vesk({v});
        EXPECT_EQ(r.out.rfind("\nThis is vesk 5, version 12, subversion 3 (v5.12.3) built for "
                              "x86_64-linux\n", 0),
                  0u)
            << r.out;
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
    }
}

/* Each refused command line: what it says and that it fails. */
struct refusal {
    // Passed after the program name. The first one also labels a failure, so several rows share
    // the label "-e".
    std::vector<std::string> args;
    // Added to the fixed environment of run_vesk; empty when the command line alone is at fault.
    std::vector<std::string> env;
    // The complete error output, newline included, not just a part of it.
    const char* message;
};

TEST(Switches, RefusedSwitchesSayWhyAndFail) {
    // In a cluster the message starts at the letter that failed: "-wZq" accepts w and reports
    // "-Zq". The rows with "-e", ";" have a valid command line, so their refusal comes from the
    // environment alone. In the last row -T does not lead the variable, so the switches before it
    // are still checked and X is refused.
    const refusal cases[] = {
        {{"-Z"}, {}, "Unrecognized switch: -Z  (-h will show valid options).\n"},
        {{"-wZq"}, {}, "Unrecognized switch: -Zq  (-h will show valid options).\n"},
        {{"--foo"}, {}, "Unrecognized switch: --foo  (-h will show valid options).\n"},
        {{"-e"}, {}, "No code specified for -e.\n"},
        {{"-E"}, {}, "No code specified for -E.\n"},
        {{"-I"}, {}, "No directory specified for -I.\n"},
        {{"-M"}, {}, "Missing argument to -M.\n"},
        {{"-m="}, {}, "Module name required with -m option.\n"},
        {{"-mFoo:Bar"}, {}, "Invalid module name Foo:Bar with -m option: contains single ':'.\n"},
        {{"-mFoo,x"}, {}, "Can't use ',' after -mname.\n"},
        {{"-e", ";"}, {"VESK5OPT=-e 1"}, "Illegal switch in VESK5OPT: -e.\n"},
        {{"-e", ";"}, {"VESK_SIGNALS=x"}, "VESK_SIGNALS illegal: \"x\".\n"},
        {{"-e", ";"}, {"VESK5OPT=-Xw -T"}, "Illegal switch in VESK5OPT: -X.\n"},
    };
    for (const auto& c : cases) {
        auto r = run_vesk(c.args, c.env);
        EXPECT_EQ(r.err, c.message) << c.args[0];
        // Only failure is required, not a particular status.
        EXPECT_NE(r.status, 0) << c.args[0];
        // Nothing may reach standard output, where a caller would take it for the program's own.
        EXPECT_EQ(r.out, "") << c.args[0];
    }
}

TEST(Switches, AMissingScriptNamesItAndTheReason) {
    auto r = run_vesk({"/nonexistent/x.vk"});
    // The reason is the system's text for the error; run_vesk sets LC_ALL=C, which keeps it the
    // same whatever the user's language.
    EXPECT_EQ(r.err, "Can't open vesk script \"/nonexistent/x.vk\": No such file or directory\n");
    EXPECT_EQ(r.status, 2);  /* ENOENT */
}

TEST(Switches, DoubleDashEndsTheSwitchesEvenBeforeADashedArgument) {
    /* "-Z" after "--" is the script name, not a switch. */
    auto r = run_vesk({"--", "-Z"});
    // Read as a switch, the same argument would give "Unrecognized switch: -Z", as in the table
    // above.
    EXPECT_EQ(r.err, "Can't open vesk script \"-Z\": No such file or directory\n");
}

TEST(Switches, VeskOptIsNotReadUnderTaintChecks) {
    // The same VESK5OPT value makes the program fail without -T, so a clean syntax check proves
    // the variable was passed over.
    auto r = run_vesk({"-T", "-c", "-e", ";"}, {"VESK5OPT=-e 1"});
    EXPECT_EQ(r.err, "-e syntax OK\n");
    EXPECT_EQ(r.status, 0);
}

TEST(Switches, SyntaxCheckReportsTheProgramName) {
    // Both pieces belong to one program, so there is a single report, under the name "-e".
    auto r = run_vesk({"-c", "-e", ";", "-e", ";"});
    EXPECT_EQ(r.err, "-e syntax OK\n");
    EXPECT_EQ(r.status, 0);
}

TEST(Switches, DebuggingFlagsOnlyWarn) {
    // The letters after -D are swallowed with it: x, y and z are not tried as switches, and the
    // run goes on to the syntax check with status 0.
    auto r = run_vesk({"-Dxyz", "-c", "-e", ";"});
    EXPECT_EQ(r.err, "Recompile vesk with -DDEBUGGING to use -D switch (did you mean -d ?)\n"
                     "-e syntax OK\n");
    EXPECT_EQ(r.status, 0);
}

TEST(Switches, HashSeedDebugLineComesFirst) {
    auto r = run_vesk({"-c", "-e", ";"}, {"VESK_HASH_SEED=42", "VESK_HASH_SEED_DEBUG=1"});
    // Both lines go to the error output, so comparing the whole text also fixes their order.
    EXPECT_EQ(r.err, "HASH_SEED = 42\n-e syntax OK\n");
}

}  // namespace
