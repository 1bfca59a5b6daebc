/* util.cpp: services every unit calls: memory, messages, string search.
 */
#include "vesk.h"
#include <csignal>
#include <unistd.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <cerrno>

/* ====================================================================== */
/* Memory wrappers and string duplication                                 */
/* ====================================================================== */




/* ====================================================================== */
/* String search                                                          */
/* ====================================================================== */




/* ====================================================================== */
/* Messages, errors and warnings                                          */
/* ====================================================================== */




/* ====================================================================== */
/* Environment and child processes                                        */
/* ====================================================================== */

/* The environment, pipes to and from child processes, waiting, and signal
 * actions. A child's process id is kept in VK_fdpid under the descriptor
 * of the parent's end of its pipe, so that closing the handle can collect
 * exactly that child. */

char** VK_origenviron = nullptr;
bool   VK_use_safe_putenv = false;
AV*    VK_fdpid = nullptr;
IV     VK_forkprocess = 0;
U32    VK_signals = 0;

/* VK_signals bit: handlers run at once ("unsafe" signals). */
static constexpr U32 VESK_SIGNALS_UNSAFE_FLAG = 0x0001;
/* Warning category of fork retries. */
static constexpr U32 WARN_PIPE_CATEGORY = 10;
/* A failed child's exec reports its errno as this many bytes. */
static constexpr size_t EXEC_ERRNO_BYTES = sizeof(int);
/* Seconds to wait before retrying a fork that met EAGAIN. */
static constexpr unsigned FORK_RETRY_SECONDS = 5;

void Vesk_my_setenv(const char* nam, const char* val) {
    size_t nlen = strlen(nam);
    if (VK_use_safe_putenv) {
        size_t vlen = val ? strlen(val) : 0;
        char* entry = (char*)Vesk_safesysmalloc(nlen + vlen + 2);
        memcpy(entry, nam, nlen);
        entry[nlen] = '=';
        memcpy(entry + nlen + 1, val ? val : "", vlen + 1);
        putenv(entry);
        return;
    }
    if (!VK_origenviron)
        VK_origenviron = environ;
    I32 i = 0;
    for (; environ[i]; i++)
        if (strncmp(environ[i], nam, nlen) == 0 && environ[i][nlen] == '=')
            break;
    if (environ == VK_origenviron) {
        I32 max = 0;
        while (environ[max])
            max++;
        char** tmpenv = (char**)Vesk_safesysmalloc((size_t)(max + 2) * sizeof(char*));
        for (I32 j = 0; j < max; j++)
            tmpenv[j] = Vesk_savepv(environ[j]);
        tmpenv[max] = nullptr;
        environ = tmpenv;
    }
    if (!val) {
        if (environ[i]) {
            Vesk_safesysfree(environ[i]);
            for (; environ[i]; i++)
                environ[i] = environ[i + 1];
        }
        return;
    }
    if (!environ[i]) {
        environ = (char**)Vesk_safesysrealloc(environ, (size_t)(i + 2) * sizeof(char*));
        environ[i + 1] = nullptr;
    } else {
        Vesk_safesysfree(environ[i]);
    }
    size_t vlen = strlen(val);
    char* entry = (char*)Vesk_safesysmalloc(nlen + vlen + 2);
    memcpy(entry, nam, nlen);
    entry[nlen] = '=';
    memcpy(entry + nlen + 1, val, vlen + 1);
    environ[i] = entry;
}

IV Vesk_my_fork(void) { return fork(); }
void Vesk_atfork_lock(void) {}
void Vesk_atfork_unlock(void) {}

/* Record the child of a pipe under the parent's descriptor. */
static void S_store_fdpid(int fd, IV pid) {
    if (!VK_fdpid)
        VK_fdpid = Vesk_newAV();
    SV** svp = Vesk_av_fetch(VK_fdpid, fd, 1);
    Vesk_sv_setiv(*svp, pid);
}

/* Fork, retrying while the system is short of processes. */
static IV S_fork_retrying(void) {
    IV pid;
    while ((pid = Vesk_my_fork()) < 0 && errno == EAGAIN) {
        Vesk_ck_warner(WARN_PIPE_CATEGORY, "Can't fork, trying again in 5 seconds");
        sleep(FORK_RETRY_SECONDS);
    }
    return pid;
}

/* Shared by both pipe opens: run the child side with `run`, which execs and
 * returns only on failure; the parent keeps its end of the data pipe. */
template <typename Run>
static VeskIO* S_popen_common(const char* mode, bool fork_only, Run run) {
    int p[2], pp[2] = {-1, -1};
    Vesk_VeskIO_flush(nullptr);
    int This = (*mode == 'w');
    int that = !This;
    if (pipe(p) < 0)
        return nullptr;
    bool did_pipes = !fork_only && pipe(pp) >= 0;
    IV pid = S_fork_retrying();
    if (pid < 0) {
        int e = errno;
        close(p[This]);
        close(p[that]);
        if (did_pipes) {
            close(pp[0]);
            close(pp[1]);
        }
        errno = e;
        if (fork_only)
            Vesk_croak("Can't fork: %s", strerror(e));
        return nullptr;
    }
    if (pid == 0) {
        if (did_pipes) {
            close(pp[0]);
            fcntl(pp[1], F_SETFD, FD_CLOEXEC);
        }
        if (p[This] != (*mode == 'r')) {
            dup2(p[This], *mode == 'r');
            close(p[This]);
            if (p[that] != (*mode == 'r'))
                close(p[that]);
        } else {
            close(p[that]);
        }
        if (fork_only) {
            VK_forkprocess = 0;
            return nullptr;
        }
        run(did_pipes ? pp[1] : 0, did_pipes);
        _exit(1);
    }
    Vesk_do_execfree();
    if (did_pipes)
        close(pp[1]);
    if (p[that] < p[This]) {
        dup2(p[This], p[that]);
        close(p[This]);
        p[This] = p[that];
    } else {
        close(p[that]);
    }
    S_store_fdpid(p[This], pid);
    VK_forkprocess = pid;
    if (did_pipes && pid > 0) {
        int errkid;
        size_t n = 0;
        while (n < EXEC_ERRNO_BYTES) {
            ssize_t n1 = read(pp[0], (char*)&errkid + n, EXEC_ERRNO_BYTES - n);
            if (n1 <= 0)
                break;
            n += (size_t)n1;
        }
        close(pp[0]);
        if (n) {
            int pid2, status;
            close(p[This]);
            if (n != EXEC_ERRNO_BYTES)
                Vesk_croak("%s", "panic: kid popen errno read");
            do {
                pid2 = Vesk_wait4pid(pid, &status, 0);
            } while (pid2 == -1 && errno == EINTR);
            errno = errkid;
            return nullptr;
        }
    }
    return VeskIO_fdopen(p[This], mode);
}

VeskIO* Vesk_my_popen(const char* cmd, const char* mode) {
    bool fork_only = cmd[0] == '-' && cmd[1] == '\0';
    if (!fork_only && VK_tainting) {
        Vesk_taint_env();
        Vesk_taint_proper("Insecure %s%s", "EXEC");
    }
    return S_popen_common(mode, fork_only, [cmd](int errfd, bool report) {
        Vesk_do_exec3(cmd, errfd, report);
    });
}

VeskIO* Vesk_my_popen_list(const char* mode, int n, SV** args) {
    if (VK_tainting) {
        Vesk_taint_env();
        Vesk_taint_proper("Insecure %s%s", "EXEC");
    }
    return S_popen_common(mode, false, [n, args](int errfd, bool report) {
        Vesk_do_aexec5(nullptr, args - 1, args + n - 1, errfd, report);
    });
}

I32 Vesk_my_pclose(VeskIO* ptr) {
    int fd = Vesk_VeskIO_fileno(ptr);
    IV pid = -1;
    if (VK_fdpid && fd >= 0) {
        SV** svp = Vesk_av_fetch(VK_fdpid, fd, 1);
        pid = (svp && *svp && SvTYPE(*svp) == SVt_IV) ? SvIVX(*svp) : -1;
        if (svp && *svp) {
            SvREFCNT_dec(*svp);
            *svp = &VK_sv_undef;
        }
    }
    bool close_failed = Vesk_VeskIO_close(ptr) == -1;
    int saved_errno = errno;
    Sigsave_t hstat, istat, qstat;
    Vesk_rsignal_save(SIGHUP, SIG_IGN, &hstat);
    Vesk_rsignal_save(SIGINT, SIG_IGN, &istat);
    Vesk_rsignal_save(SIGQUIT, SIG_IGN, &qstat);
    int status = 0;
    I32 pid2;
    do {
        pid2 = Vesk_wait4pid(pid, &status, 0);
    } while (pid2 == -1 && errno == EINTR);
    Vesk_rsignal_restore(SIGHUP, &hstat);
    Vesk_rsignal_restore(SIGINT, &istat);
    Vesk_rsignal_restore(SIGQUIT, &qstat);
    if (close_failed) {
        errno = saved_errno;
        return -1;
    }
    if (pid2 < 0)
        return pid2;
    if (status == 0)
        return 0;
    errno = 0;
    return status;
}

I32 Vesk_wait4pid(IV pid, int* statusp, int flags) {
    if (!pid)
        return -1;
    I32 result = (I32)waitpid((pid_t)pid, statusp, flags);
    if (result < 0 && errno == EINTR && VK_sig_pending) {
        Vesk_despatch_signals();
        errno = EINTR;
    }
    return result;
}

/* One action shape for install, save and restore. */
static void S_build_action(struct sigaction* act, int signo, Sighandler_t handler) {
    memset(act, 0, sizeof *act);
    act->sa_handler = handler;
    sigemptyset(&act->sa_mask);
    act->sa_flags = 0;
    if (VK_signals & VESK_SIGNALS_UNSAFE_FLAG)
        act->sa_flags |= SA_RESTART;
    if (signo == SIGCHLD && handler == SIG_IGN)
        act->sa_flags |= SA_NOCLDWAIT;
}

Sighandler_t Vesk_rsignal(int signo, Sighandler_t handler) {
    struct sigaction act, oact;
    S_build_action(&act, signo, handler);
    if (sigaction(signo, &act, &oact) == -1)
        return (Sighandler_t)-1;
    return oact.sa_handler;
}

Sighandler_t Vesk_rsignal_state(int signo) {
    struct sigaction oact;
    if (sigaction(signo, nullptr, &oact) == -1)
        return (Sighandler_t)-1;
    return oact.sa_handler;
}

int Vesk_rsignal_save(int signo, Sighandler_t handler, Sigsave_t* save) {
    struct sigaction act;
    S_build_action(&act, signo, handler);
    return sigaction(signo, &act, save);
}

int Vesk_rsignal_restore(int signo, Sigsave_t* save) {
    return sigaction(signo, save, nullptr);
}

void Vesk_my_swabn(void* ptr, int n) {
    char* s = (char*)ptr;
    char* e = s + n - 1;
    while (s < e) {
        char t = *s;
        *s++ = *e;
        *e-- = t;
    }
}

void Vesk_repeatcpy(char* to, const char* from, I32 len, I32 count) {
    if (len == 1) {
        memset(to, *from, (size_t)count);
        return;
    }
    if (count <= 0)
        return;
    char* p = to;
    I32 items = count < 4 ? count : 4;
    for (I32 n = 0; n < items; n++)
        for (I32 j = 0; j < len; j++)
            *p++ = from[j];
    I32 done = items;
    while (done <= count / 2) {
        memcpy(p, to, (size_t)done * (size_t)len);
        p += (size_t)done * (size_t)len;
        done *= 2;
    }
    if (count > done)
        memcpy(p, to, (size_t)(count - done) * (size_t)len);
}




/* ====================================================================== */
/* Small services                                                         */
/* ====================================================================== */




/* ====================================================================== */
/* Version objects                                                        */
/* ====================================================================== */




/* ====================================================================== */
/* Seeds and start-up options                                             */
/* ====================================================================== */




