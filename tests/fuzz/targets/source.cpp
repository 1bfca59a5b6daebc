/* Source text through the lexer, the parser and the op-tree builder, as
 * `vesk -c` compiles it: a fresh interpreter per input, the program read
 * from a memory file. BEGIN blocks and `use` still run, but under a
 * run loop of this target's own that refuses every system, file and
 * process operator (a `require` only of the interpreter's own pragmas),
 * and that stops any code running longer than a fixed number of ops. */
#include "fuzz/interp.h"

#include <fcntl.h>
#include <sanitizer/common_interface_defs.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

/* Ops one input may run (BEGIN blocks, `use`, constant folding). */
constexpr long OP_BUDGET = 200000;

/* The operators a compile-time block must not run. */
const char* const denied_names[] = {
    "backtick", "glob", "readline", "rcatline", "dump", "open", "close", "pipe_op", "fileno",
    "umask", "binmode", "tie", "untie", "tied", "dbmopen", "dbmclose", "sselect", "select",
    "getc", "read", "enterwrite", "leavewrite", "prtf", "print", "say", "sysopen", "sysseek",
    "sysread", "syswrite", "eof", "tell", "seek", "truncate", "fcntl", "ioctl", "flock", "send",
    "recv", "socket", "sockpair", "bind", "connect", "listen", "accept", "shutdown", "gsockopt",
    "ssockopt", "getsockname", "getpeername", "lstat", "stat", "ftrread", "ftrwrite", "ftrexec",
    "fteread", "ftewrite", "fteexec", "ftis", "ftsize", "ftmtime", "ftatime", "ftctime",
    "ftrowned", "fteowned", "ftzero", "ftsock", "ftchr", "ftblk", "ftfile", "ftdir", "ftpipe",
    "ftsuid", "ftsgid", "ftsvtx", "ftlink", "fttty", "fttext", "ftbinary", "chdir", "chown",
    "chroot", "unlink", "chmod", "utime", "rename", "link", "symlink", "readlink", "mkdir",
    "rmdir", "open_dir", "readdir", "telldir", "seekdir", "rewinddir", "closedir", "fork",
    "wait", "waitpid", "system", "exec", "kill", "setpgrp", "getpriority", "setpriority",
    "alarm", "sleep", "shmget", "shmctl", "shmread", "shmwrite", "msgget", "msgctl", "msgsnd",
    "msgrcv", "semop", "semget", "semctl", "dofile", "ghbyname", "ghbyaddr", "ghostent",
    "gnbyname", "gnbyaddr", "gnetent", "gpbyname", "gpbynumber", "gprotoent", "gsbyname",
    "gsbyport", "gservent", "shostent", "snetent", "sprotoent", "sservent", "ehostent",
    "enetent", "eprotoent", "eservent", "gpwnam", "gpwuid", "gpwent", "spwent", "epwent",
    "ggrnam", "ggrgid", "ggrent", "sgrent", "egrent", "syscall",
};

/* Modules a `require` may load: pragmas that touch nothing outside. */
const char* const allowed_modules[] = {
    "strict.vkm", "warnings.vkm", "bytes.vkm", "feature.vkm", "integer.vkm", "locale.vkm",
    "overload.vkm", "sort.vkm", "utf8.vkm", "Carp.vkm", "Exporter.vkm",
    "Zar/Ovuz/EvuzaZazodev.vkm",
};

bool denied[VK_MAXO];
long budget;

bool S_allowed_require() {
    SV* const sv = *VK_stack_sp;
    /* A version number (`use 5.010`) opens nothing. */
    if (SvNIOK(sv) && !SvPOK(sv))
        return true;
    if (!SvPOK(sv))
        return false;
    for (const char* name : allowed_modules)
        if (strcmp(SvPVX(sv), name) == 0)
            return true;
    return false;
}

int S_guarded_runops() {
    while (VK_op) {
        if (--budget < 0)
            Vesk_croak("fuzz: op budget spent");
        const unsigned type = VK_op->type;
        if (denied[type])
            Vesk_croak("fuzz: '%s' refused", VK_op_desc[type]);
        if (type == OP_REQUIRE && !S_allowed_require())
            Vesk_croak("fuzz: require %s refused", SvPV_nolen(*VK_stack_sp));
        VK_op = VK_op->ppaddr();
    }
    return 0;
}

/* Calls that reach past the value model (reference counts set by hand)
 * are refused too. */
extern "C" void S_xs_refused(CV*) { Vesk_croak("fuzz: call refused"); }

void S_xsinit() { Vesk_newXS("Internals::SvREFCNT", S_xs_refused, __FILE__); }

/* The interpreter's messages go nowhere while it compiles; the
 * sanitizers report on a copy of the real standard error. */
int quiet_fd = -1, report_fd = -1;

void S_init() {
    for (const char* name : denied_names)
        for (int t = 0; t < VK_MAXO; t++)
            if (strcmp(VK_op_name[t], name) == 0)
                denied[t] = true;
    report_fd = dup(2);
    __sanitizer_set_report_fd(reinterpret_cast<void*>(intptr_t(report_fd)));
    /* VESK_FUZZ_VERBOSE keeps the messages, to see what an input does. */
    quiet_fd = getenv("VESK_FUZZ_VERBOSE") ? dup(2) : open("/dev/null", O_WRONLY);
    setenv("VESK_BADLANG", "0", 1);
    setenv("VESKLIB", VESK_FUZZ_LIBDIR, 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static int fd = -1;
    if (fd < 0) {
        S_init();
        fd = memfd_create("fuzz-source", 0);
    }
    if (ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != ssize_t(size))
        return 0;
    char path[32];
    /* Not /dev/fd/N: the interpreter adopts that descriptor and closes it. */
    snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    static char arg0[] = "vesk", arg1[] = "-c";
    char* argv[] = {arg0, arg1, path, nullptr};
    char* envp[] = {nullptr};
    budget = OP_BUDGET;
    fflush(stderr);
    const int saved_stderr = dup(2);
    dup2(quiet_fd, 2);
    vesk_construct(nullptr);
    VK_runops = S_guarded_runops;
    VK_vesk_destruct_level = 2;
    (void)vesk_parse(nullptr, S_xsinit, 3, argv, envp);
    VK_exit_flags = 0;
    (void)vesk_destruct(nullptr);
    dup2(saved_stderr, 2);
    close(saved_stderr);
    return 0;
}
