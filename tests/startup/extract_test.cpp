/* -x: the program starts at the first "#!" line naming vesk, and the
 * switches on that line take effect. */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "run_vesk.h"

namespace {
using startup_test::run_vesk;

/* A script file that removes itself. */
struct script_file {
    std::string path;
    explicit script_file(const std::string& text) {
        char tmpl[] = "/tmp/vesk_x_XXXXXX";
        const int fd = mkstemp(tmpl);
        path = tmpl;
        if (fd >= 0) {
            ssize_t n = write(fd, text.data(), text.size());
            (void)n;
            close(fd);
        }
    }
    ~script_file() { unlink(path.c_str()); }
};

TEST(Extract, LinesBeforeTheVeskStartLineAreSkipped) {
    script_file f("From: someone\nSubject: #!/bin/sh\n\n#!/bin/sh\n#!/usr/bin/vesk -c\n;\n");
    /* The -c comes from the #! line only. */
    auto r = run_vesk({"-x", f.path});
    EXPECT_EQ(r.err, f.path + " syntax OK\n");
    EXPECT_EQ(r.status, 0);
}

TEST(Extract, SwitchesOnTheStartLineAreChecked) {
    script_file bad("junk\n#!vesk -Z\n");
    EXPECT_EQ(run_vesk({"-x", bad.path}).err, "Can't emulate -Z on #! line.\n");
    script_file taint("#!/usr/local/bin/vesk5.12.3 -T\n");
    EXPECT_EQ(run_vesk({"-x", taint.path}).err,
              "\"-T\" is on the #! line, it must also be used on the command line.\n");
}

TEST(Extract, NoStartLineIsAnError) {
    script_file f("just text\n#!/bin/sh\n");
    auto r = run_vesk({"-x", f.path});
    EXPECT_EQ(r.err, "No Vesk script found in input\n");
    EXPECT_NE(r.status, 0);
}

TEST(Extract, TheDirectoryAfterXMustExist) {
    script_file f("#!vesk\n");
    auto r = run_vesk({"-x/nonexistent/dir", f.path});
    EXPECT_EQ(r.err, "Can't chdir to /nonexistent/dir.\n");
    EXPECT_NE(r.status, 0);
}

}  // namespace
