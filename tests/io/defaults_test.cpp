// Default layers from VESKIO, the stdio layer, and the trace written to
// VESKIO_DEBUG: each case runs in a child process, because the default
// list and the trace file are chosen once per process.
#include <gtest/gtest.h>

#include "vesk.h"
#include "support/drain.h"
#include "support/core.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

namespace {

// Runs `body` in a child; the child's exit status is the test result.
template <class F> int in_child(F body) {
    // Anything still buffered would be copied by fork and written twice, once by each process.
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        int rc = body();
        fflush(nullptr);
        // _exit skips exit handlers and stdio flushing, so the child does not run the parent's
        // clean-up; that is why the flush above is needed.
        _exit(rc);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // A child killed by signal 6 gives 106, so a crash is never mistaken for the 0 that means
    // success.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

std::string names(VeskIO_list* l) {
    std::string out;
    for (IV i = 0; i < l->count; i++)
        out += std::string(i ? "," : "") + l->entries[i].table->name;
    return out;
}

TEST(DefaultLayers, VeskioChoosesWhatGoesOverUnix) {
    // A null env unsets the variable, which is a different case from setting it to an empty
    // string, though both give the same layers.
    struct Case { const char* env; const char* want; };
    const Case cases[] = {
        {nullptr, "unix,veskio"},
        {":stdio", "unix,stdio"},
        {"", "unix,veskio"},
        {":nosuchlayer", "unix,veskio"},
        {":crlf :utf8", "unix,crlf,utf8"},
    };
    for (const Case& c : cases) {
        int rc = in_child([&] {
            if (c.env)
                setenv("VESKIO", c.env, 1);
            else
                unsetenv("VESKIO");
            return names(VeskIO_default_layers()) == c.want ? 0 : 1;
        });
        EXPECT_EQ(rc, 0) << (c.env ? c.env : "(unset)");
    }
}

TEST(DefaultLayers, TaintChecksIgnoreVeskio) {
    int rc = in_child([] {
        setenv("VESKIO", ":stdio", 1);
        // Must be set before the first request for the default layers, since the list is not
        // worked out again afterwards.
        VK_tainting = true;
        return names(VeskIO_default_layers()) == "unix,veskio" ? 0 : 1;
    });
    EXPECT_EQ(rc, 0);
}

TEST(StdioLayer, ReadsAndWritesThroughTheSystemStream) {
    char path[] = "/tmp/vesk_stdio_XXXXXX";
    // mkstemp creates the file and opens it; only the name is wanted here, so the descriptor is
    // closed at once.
    close(mkstemp(path));
    int rc = in_child([&] {
        setenv("VESKIO", ":stdio", 1);
        VeskIO* f = VeskIO_open(path, "w");
        // Status 1 means the open failed or the wrong layer is on top; status 2, below, means
        // wrong data or depth.
        if (!f || strcmp((*f)->table->name, "stdio") != 0)
            return 1;
        Vesk_VeskIO_write(f, "via FILE\n", 9);
        Vesk_VeskIO_close(f);
        f = VeskIO_open(path, "r");
        char buf[32] = {};
        // Reading at most 31 bytes into the zeroed buffer leaves a terminator for the string
        // comparison.
        SSize_t n = Vesk_VeskIO_read(f, buf, sizeof buf - 1);
        // pushing stdio onto a stdio stack adds nothing
        VeskIO_apply_layers(f, nullptr, ":stdio");
        int depth = 0;
        // A handle refers to its top layer, and a null layer ends the chain. The depth is 1
        // although the default list reads "unix,stdio", so stdio stands alone on the stack.
        for (VeskIO* l = f; *l; l = VeskIONext(l))
            depth++;
        Vesk_VeskIO_close(f);
        return (n == 9 && std::string(buf) == "via FILE\n" && depth == 1) ? 0 : 2;
    });
    EXPECT_EQ(rc, 0);
    unlink(path);
}

TEST(Trace, VeskioDebugNamesTheOpensAndPushes) {
    char trace[] = "/tmp/vesk_trace_XXXXXX";
    close(mkstemp(trace));
    char data[] = "/tmp/vesk_traced_XXXXXX";
    close(mkstemp(data));
    int rc = in_child([&] {
        // The variable has to be in place before the child's first layer operation, which settles
        // where the trace goes.
        setenv("VESKIO_DEBUG", trace, 1);
        VeskIO* f = VeskIO_open(data, "r");
        Vesk_VeskIO_close(f);
        return 0;
    });
    ASSERT_EQ(rc, 0);
    std::ifstream in(trace);
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string text = ss.str();
    EXPECT_NE(text.find("openn(veskio,'(Null)','r',-1,0,0,0,1,"), std::string::npos) << text;
    EXPECT_NE(text.find("VeskIO_push f="), std::string::npos);
    EXPECT_NE(text.find(" unix r "), std::string::npos) << text;
    EXPECT_EQ(text.rfind("(none):0 ", 0), 0u) << "each line starts with file and line";

    // with taint checks on nothing is written
    char quiet[] = "/tmp/vesk_trace_XXXXXX";
    close(mkstemp(quiet));
    // A second child is needed because the first one's choice of trace file cannot be changed.
    // Opening the standard streams gives it something that would otherwise be traced.
    rc = in_child([&] {
        setenv("VESKIO_DEBUG", quiet, 1);
        VK_tainting = true;
        VeskIO_stdstreams();
        return 0;
    });
    std::ifstream q(quiet);
    std::string line;
    EXPECT_FALSE(std::getline(q, line)) << line;
    unlink(trace);
    unlink(data);
    unlink(quiet);
}

}  // namespace

namespace {

// Warnings of the layer-list parser, caught on standard error.
TEST(LayerSpecWarnings, UnknownLayerAndBadSeparator) {
    char errfile[] = "/tmp/vesk_warn_XXXXXX";
    int efd = mkstemp(errfile);
    int rc = in_child([&] {
        // The child inherits the open descriptor and makes it its standard error; the parent reads
        // the same file by name after the child has ended.
        dup2(efd, 2);
        VK_dowarn |= G_WARN_ON;
        VeskIO_default_layers();  // registers the built-in layers
        VeskIO_list* l = VeskIO_list_alloc();
        // Each bad specification must return -1 as well as warn. The child checks the results, the
        // parent the text.
        int a = VeskIO_parse_layers(l, ":nosuch");
        int b = VeskIO_parse_layers(l, ":raw,:crlf");
        int c = VeskIO_parse_layers(l, ":raw(open");
        VeskIO_list_free(l);
        return (a == -1 && b == -1 && c == -1) ? 0 : 1;
    });
    EXPECT_EQ(rc, 0);
    std::ifstream in(errfile);
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string text = ss.str();
    EXPECT_NE(text.find("Unknown VeskIO layer \"nosuch\""), std::string::npos) << text;
    // The quoted specification starts at the bad character, so ":raw,:crlf" is reported as
    // ",:crlf".
    EXPECT_NE(text.find("Invalid separator character ',' in VeskIO layer specification ,:crlf"),
              std::string::npos) << text;
    EXPECT_NE(text.find("Argument list not closed for VeskIO layer \"raw(open\""), std::string::npos)
        << text;
    close(efd);
    unlink(errfile);
}

}  // namespace

namespace {

// Standard output on a pipe: nothing arrives before the buffer fills or the
// interpreter's teardown flushes it, and then every byte arrives in order.
TEST(StandardOutput, PrintReachesDescriptorOneAtTeardown) {
    // data carries the child's output; go holds the child back until the parent has looked at the
    // still empty pipe.
    int data[2], go[2];
    ASSERT_EQ(pipe(data), 0);
    ASSERT_EQ(pipe(go), 0);
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(data[1], 1);
        close(data[1]);
        close(data[0]);
        vesk_test::ensure_core();
        // The length is explicit because the text is binary. The last hex escape also takes the e,
        // giving byte 0x0e: 20 bytes up to the newline, then 0xff, 0x0e, n and d make 24.
        SV* sv = Vesk_newSVpvn("exactly these bytes\n\xff\x00end", 24);
        Vesk_do_print(sv, Vesk_VeskIO_stdout());
        char c;
        ssize_t r = read(go[0], &c, 1);  // wait until the parent has looked
        (void)r;
        // This flushes the buffered output; _exit on its own would discard it.
        VeskIO_cleanup();
        _exit(0);
    }
    // While the parent held a write end, the pipe could never report end of file after the child's
    // exit.
    close(data[1]);
    close(go[0]);
    // With O_NONBLOCK, reading an empty pipe fails at once where it would otherwise wait for the
    // child, which is itself waiting for go.
    fcntl(data[0], F_SETFL, O_NONBLOCK);
    usleep(50000);
    EXPECT_EQ(drain(data[0]), "") << "a pipe gets nothing before the flush";
    ssize_t w = write(go[1], "x", 1);
    (void)w;
    int status;
    // Once the child has ended, all its output is in the pipe. At 24 bytes it fits the pipe's
    // buffer, so the child cannot block on the write.
    waitpid(pid, &status, 0);
    EXPECT_EQ(drain(data[0]), std::string("exactly these bytes\n\xff\x00end", 24));
    close(data[0]);
    close(go[1]);
}

}  // namespace
