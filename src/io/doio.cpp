/* doio.cpp: handle operations on I/O values, printing, and running programs.
 *
 * The routines here sit between the handle operators and the layer system:
 * they work on a glob's I/O value (input and output streams, kind
 * character, line and page counters) and keep the rules every caller
 * shares: what closing a pipe does to $?, what a position request on an
 * unopened handle reports, how one value becomes bytes for a handle. The
 * exec helpers replace the process by another program, splitting simple
 * commands into words themselves and handing the rest to the shell. The
 * System V IPC engines pass records between strings and the system in the
 * system's own layouts. */
#include "vesk.h"
#include "veskio_fast.h"

#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstring>
#include <glob.h>
#include <vector>
#include <string>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <unistd.h>

GV* VK_defoutgv = nullptr;
GV* VK_argvgv = nullptr;
GV* VK_ofsgv = nullptr;
SV* VK_ors_sv = nullptr;
char** VK_Argv = nullptr;
char* VK_Cmd = nullptr;
const char VK_sh_path[] = VESK_SH_PATH;
const char VK_cshname[] = VESK_CSH_PATH;
struct sigaction VK_sigfpe_saved;

/* Warning categories used here. */
static constexpr U32 WARN_CLOSED = 6;
static constexpr U32 WARN_EXEC = 7;
static constexpr U32 WARN_UNOPENED = 11;
static constexpr U32 WARN_UTF8 = 44;

/* Pack two warning categories into one word, first in the low byte. */
static constexpr U32 S_cats(U32 a, U32 b) { return a | (b << 8); }

/* ====================================================================== */
/* Close, positioning, print and default output                           */
/* ====================================================================== */

/* The I/O value of a glob, or null for anything that is not a real glob
 * with an I/O slot. */
static inline IO* S_io_of(GV* gv) {
    if (!gv || SvTYPE((SV*)gv) != SVt_PVGV || !isGV_with_GP((SV*)gv) || !GvGP(gv))
        return nullptr;
    return GvIOp(gv);
}

bool Vesk_io_close(IO* io, bool not_implicit) {
    bool retval = false;
    if (!IoIFP(io)) {
        if (not_implicit)
            errno = EBADF;
        return false;
    }
    if (IoTYPE(io) == '|') {
        int status = Vesk_my_pclose(IoIFP(io));
        if (not_implicit) {
            VK_statusvalue_posix = status;
            if (status == -1) {
                VK_statusvalue = -1;
            } else if ((status & 0xff) == 0) {
                VK_statusvalue = ((status >> 8) & 0xff) * 256;
            } else if (((status >> 8) & 0xff) == 0) {
                VK_statusvalue = (status & 0x7f) + ((status & 0x80) ? 128 : 0);
            } else {
                VK_statusvalue = 0;  /* a stopped child */
            }
            retval = VK_statusvalue == 0;
        } else {
            retval = status != -1;
        }
    } else if (IoTYPE(io) == '-') {
        retval = true;
    } else if (IoOFP(io) && IoOFP(io) != IoIFP(io)) {
        bool prev_err = Vesk_VeskIO_error(IoOFP(io)) != 0;
        retval = Vesk_VeskIO_close(IoOFP(io)) != -1 && !prev_err;
        Vesk_VeskIO_close(IoIFP(io));
    } else {
        bool prev_err = Vesk_VeskIO_error(IoIFP(io)) != 0;
        retval = Vesk_VeskIO_close(IoIFP(io)) != -1 && !prev_err;
    }
    IoOFP(io) = nullptr;
    IoIFP(io) = nullptr;
    return retval;
}

bool Vesk_do_close(GV* gv, bool not_implicit) {
    if (!gv)
        gv = VK_argvgv;
    if (!gv || SvTYPE((SV*)gv) != SVt_PVGV) {
        if (not_implicit)
            errno = EBADF;
        return false;
    }
    IO* io = S_io_of(gv);
    if (!io) {
        if (not_implicit) {
            if (Vesk_ckwarn(WARN_UNOPENED))
                Vesk_report_evil_fh(gv, nullptr, VK_op ? (I32)VK_op->type : 0);
            errno = EBADF;
        }
        return false;
    }
    bool retval = Vesk_io_close(io, not_implicit);
    if (not_implicit) {
        IoLINES(io) = 0;
        IoPAGE(io) = 0;
        IoLINES_LEFT(io) = IoPAGE_LEN(io);
    }
    IoTYPE(io) = ' ';
    return retval;
}

/* The input stream of a glob, or null after the unopened/closed warning. */
static VeskIO* S_position_stream(GV* gv) {
    IO* io = S_io_of(gv);
    if (io && IoIFP(io))
        return IoIFP(io);
    if (Vesk_ckwarn(S_cats(WARN_UNOPENED, WARN_CLOSED)))
        Vesk_report_evil_fh(gv, io, VK_op ? (I32)VK_op->type : 0);
    errno = EBADF;
    return nullptr;
}

Off_t Vesk_do_tell(GV* gv) {
    VeskIO* fp = S_position_stream(gv);
    return fp ? Vesk_VeskIO_tell(fp) : (Off_t)-1;
}

bool Vesk_do_seek(GV* gv, Off_t pos, int whence) {
    VeskIO* fp = S_position_stream(gv);
    return fp && Vesk_VeskIO_seek(fp, pos, whence) >= 0;
}

Off_t Vesk_do_sysseek(GV* gv, Off_t pos, int whence) {
    VeskIO* fp = S_position_stream(gv);
    return fp ? lseek(Vesk_VeskIO_fileno(fp), pos, whence) : (Off_t)-1;
}

/* Both open modes are 0 on this platform: text and binary files are the
 * same, so the scan has nothing to report. */
int Vesk_mode_from_discipline(const char* s, STRLEN len) {
    return 0;
}

bool Vesk_do_print(SV* sv, VeskIO* fp) {
    if (!sv)
        return true;
    /* a byte string to a byte handle: its bytes as they are */
    if ((SvFLAGS(sv) & (SVf_POK | SVf_UTF8)) == SVf_POK &&
        VeskIO_plain_write(fp, SvPVX_const(sv), SvCUR(sv), VESKIO_F_UTF8))
        return !VeskIO_has_error(fp);
    if (SvTYPE(sv) == SVt_IV && SvIOK(sv)) {
        /* the decimal form, built here: this is every integer print */
        char buf[24];
        char* const end = buf + sizeof buf;
        char* p = end;
        const bool neg = !SvIsUV(sv) && SvIVX(sv) < 0;
        UV u = SvIsUV(sv) ? SvUVX(sv) : neg ? (UV)0 - (UV)SvIVX(sv) : (UV)SvIVX(sv);
        do {
            *--p = (char)('0' + u % 10);
            u /= 10;
        } while (u);
        if (neg)
            *--p = '-';
        const Size_t n = (Size_t)(end - p);
        if (!VeskIO_plain_write(fp, p, n) && Vesk_VeskIO_write(fp, p, n) != (SSize_t)n)
            return false;
        return !VeskIO_has_error(fp);
    }
    STRLEN len;
    const char* tmps = SvPOK(sv) ? SvPVX_const(sv) : Vesk_sv_2pv_flags(sv, &len, SV_OPT_GMAGIC);
    if (SvPOK(sv))
        len = SvCUR(sv);
    U8* tmpbuf = nullptr;
    if (VeskIO_isutf8(fp) > 0) {
        if (!SvUTF8(sv)) {
            STRLEN ulen = len;
            tmpbuf = Vesk_bytes_to_utf8((const U8*)tmps, &ulen);
            tmps = (const char*)tmpbuf;
            len = ulen;
        }
    } else if (SvUTF8(sv) && !IN_BYTES) {
        STRLEN blen = len;
        bool is_utf8 = true;
        U8* bytes = Vesk_bytes_from_utf8((const U8*)tmps, &blen, &is_utf8);
        if (!is_utf8) {
            if (bytes != (const U8*)tmps)
                tmpbuf = bytes;
            tmps = (const char*)bytes;
            len = blen;
        } else {
            Vesk_ck_warner_d(WARN_UTF8, "Wide character in %s", "print");
        }
    }
    /* freed however the write ends: a layer's method may die */
    struct owned {
        U8* p;
        ~owned() { Vesk_safesysfree(p); }
    } const copy{tmpbuf};
    /* A short count means text was dropped: a layer that a method took
       away mid-write ends early, and the error flag then read belongs to
       whatever layer is on top now. */
    if (len && Vesk_VeskIO_write(fp, tmps, len) != (SSize_t)len)
        return false;
    return !Vesk_VeskIO_error(fp);
}

GV* Vesk_setdefout(GV* gv) {
    if (gv)
        SvREFCNT_inc((SV*)gv);
    if (VK_defoutgv)
        SvREFCNT_dec((SV*)VK_defoutgv);
    VK_defoutgv = gv;
    return gv;
}

/* ====================================================================== */
/* Program execution                                                      */
/* ====================================================================== */

/* Run `call` with SIGFPE back at its original action, as the new program
 * expects it. */
template <typename Call>
static void S_with_sigfpe_saved(Call call) {
    struct sigaction now;
    sigaction(SIGFPE, &VK_sigfpe_saved, &now);
    call();
    sigaction(SIGFPE, &now, nullptr);
}

static void S_exec_failed(const char* cmd, int fd, bool do_report) {
    int e = errno;
    if (Vesk_ckwarn(WARN_EXEC))
        Vesk_warner(WARN_EXEC, "Can't exec \"%s\": %s", cmd, strerror(e));
    if (do_report) {
        ssize_t w = write(fd, &e, sizeof(int));
        (void)w;
        close(fd);
    }
}

void Vesk_do_execfree(void) {
    Vesk_safesysfree(VK_Argv);
    VK_Argv = nullptr;
    Vesk_safesysfree(VK_Cmd);
    VK_Cmd = nullptr;
}

bool Vesk_do_aexec5(SV* really, SV** mark, SV** sp, int fd, bool do_report) {
    if (sp <= mark) {
        Vesk_do_execfree();
        return false;
    }
    size_t items = (size_t)(sp - mark);
    VK_Argv = (char**)Vesk_safesysmalloc((items + 1) * sizeof(char*));
    char** a = VK_Argv;
    while (++mark <= sp)
        *a++ = *mark ? (char*)SvPV_nolen(*mark) : (char*)"";
    *a = nullptr;
    const char* file = (really && *SvPV_nolen(really)) ? SvPV_nolen(really) : VK_Argv[0];
    if (VK_tainting) {
        const char* name = really ? SvPV_nolen(really) : VK_Argv[0];
        if (name[0] != '/')
            Vesk_taint_env();
    }
    S_with_sigfpe_saved([&] { execvp(file, VK_Argv); });
    S_exec_failed(really ? SvPV_nolen(really) : VK_Argv[0], fd, do_report);
    Vesk_do_execfree();
    return false;
}

static inline bool S_isspace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

static inline bool S_isword(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

static const char S_shell_meta[] = "$&*(){}[]'\";\\|?<>~`\n";

bool Vesk_do_exec3(const char* incmd, int fd, bool do_report) {
    char* copy = Vesk_savepv(incmd);
    char* cmd = copy;
    while (*cmd && S_isspace(*cmd))
        cmd++;
    bool to_shell = false;

    /* The csh form: /bin/csh -c 'text' */
    size_t cshlen = strlen(VK_cshname);
    if (strncmp(cmd, VK_cshname, cshlen) == 0 && strncmp(cmd + cshlen, " -c", 3) == 0) {
        char flags[] = "-c\0";
        char* s = cmd + cshlen + 3;
        if (*s == 'f') {
            s++;
            strcpy(flags, "-cf");
        }
        if (*s == ' ')
            s++;
        if (*s++ == '\'') {
            char* ncmd = s;
            while (*s)
                s++;
            if (s[-1] == '\n')
                *--s = '\0';
            if (s > ncmd && s[-1] == '\'') {
                *--s = '\0';
                S_with_sigfpe_saved([&] { execl(VK_cshname, "csh", flags, ncmd, (char*)nullptr); });
                *s = '\'';
                S_exec_failed(VK_cshname, fd, do_report);
                Vesk_safesysfree(copy);
                return false;
            }
        }
    }

    /* Shapes that only the shell understands. */
    if (*cmd == '.' && S_isspace(cmd[1]))
        to_shell = true;
    else if (strncmp(cmd, "exec", 4) == 0 && S_isspace(cmd[4]))
        to_shell = true;
    else {
        const char* s = cmd;
        while (S_isword(*s))
            s++;
        if (s > cmd && *s == '=')
            to_shell = true;
    }

    char* end = nullptr;
    if (!to_shell) {
        for (char* s = cmd; *s; s++) {
            if (*s == ' ' || (*s >= 'A' && *s <= 'Z') || (*s >= 'a' && *s <= 'z'))
                continue;
            if (*s == '\n' && !s[1]) {
                *s = '\0';
                end = s;
                break;
            }
            /* "2>&1" standing alone at the end is done here */
            if (*s == '2' && s > cmd && S_isspace(s[-1]) && strncmp(s, "2>&1", 4) == 0) {
                char* t = s + 4;
                while (*t && S_isspace(*t))
                    t++;
                if (!*t) {
                    if (dup2(1, 2) == -1) {
                        to_shell = true;
                        break;
                    }
                    char* cut = s;
                    while (cut > cmd && S_isspace(cut[-1]))
                        cut--;
                    *cut = '\0';
                    end = cut;
                    break;
                }
            }
            if (strchr(S_shell_meta, *s)) {
                to_shell = true;
                break;
            }
        }
    }

    if (!to_shell) {
        size_t len = end ? (size_t)(end - cmd) : strlen(cmd);
        VK_Cmd = Vesk_savepvn(cmd, (I32)len);
        VK_Argv = (char**)Vesk_safesysmalloc((len / 2 + 2) * sizeof(char*));
        char** a = VK_Argv;
        for (char* s = VK_Cmd; *s;) {
            while (*s && S_isspace(*s))
                s++;
            if (*s)
                *a++ = s;
            while (*s && !S_isspace(*s))
                s++;
            if (*s)
                *s++ = '\0';
        }
        *a = nullptr;
        if (VK_Argv[0]) {
            S_with_sigfpe_saved([&] { execvp(VK_Argv[0], VK_Argv); });
            if (errno == ENOEXEC) {
                Vesk_do_execfree();
                to_shell = true;
            } else {
                S_exec_failed(VK_Argv[0], fd, do_report);
            }
        }
        if (!to_shell) {
            Vesk_do_execfree();
            Vesk_safesysfree(copy);
            return false;
        }
    }

    S_with_sigfpe_saved([&] { execl(VK_sh_path, "sh", "-c", cmd, (char*)nullptr); });
    S_exec_failed(VK_sh_path, fd, do_report);
    Vesk_do_execfree();
    Vesk_safesysfree(copy);
    return false;
}

/* The external glob runs in a child process of its own, as a csh glob
 * would, but expands the pattern with the system's glob(3) instead of
 * handing it to a shell: a pattern is data and can never become a
 * command. The child writes each name followed by a NUL byte, the
 * separator the glob op's reader sets in $/. Words of the pattern are
 * separated by white space; a word that matches nothing stands for
 * itself, as with csh's nonomatch. */
/* Braces expand whether or not the names exist, as csh's do: `{a,b}c`
 * is the two words `ac` and `bc`, left to right, nested braces inside
 * out. An unbalanced brace is an ordinary character. glob(3) alone would
 * give the word back unexpanded when nothing matches. */
static void S_expand_braces(const std::string& word, std::vector<std::string>& out) {
    static constexpr size_t MAX_WORDS = 1u << 16;   /* a runaway pattern stops here */
    size_t open = std::string::npos;
    int depth = 0;
    for (size_t i = 0; i < word.size(); i++) {
        const char c = word[i];
        if (c == '\\' && i + 1 < word.size()) {
            i++;
        } else if (c == '{') {
            if (depth++ == 0)
                open = i;
        } else if (c == '}' && depth > 0 && --depth == 0) {
            if (i == open + 1) {        /* "{}" stands for itself */
                open = std::string::npos;
                continue;
            }
            const std::string head = word.substr(0, open);
            const std::string tail = word.substr(i + 1);
            size_t from = open + 1;
            int inner = 0;
            for (size_t k = open + 1; k <= i; k++) {
                const char d = word[k];
                if (d == '\\' && k + 1 < i) {
                    k++;
                } else if (d == '{') {
                    inner++;
                } else if (d == '}' && inner > 0) {
                    inner--;
                } else if ((d == ',' && inner == 0) || k == i) {
                    if (out.size() >= MAX_WORDS)
                        return;
                    S_expand_braces(head + word.substr(from, k - from) + tail, out);
                    from = k + 1;
                }
            }
            return;
        }
    }
    out.push_back(word);
}

static void S_glob_child(const std::string& pattern) {
    static constexpr int GLOB_FLAGS = GLOB_NOCHECK | GLOB_TILDE;
    size_t i = 0;
    while (i < pattern.size()) {
        while (i < pattern.size() && S_isspace(pattern[i]))
            i++;
        size_t j = i;
        while (j < pattern.size() && !S_isspace(pattern[j]))
            j++;
        if (j > i) {
            std::vector<std::string> words;
            S_expand_braces(pattern.substr(i, j - i), words);
            for (const std::string& word : words) {
                glob_t g;
                if (glob(word.c_str(), GLOB_FLAGS, nullptr, &g) == 0) {
                    for (size_t k = 0; k < g.gl_pathc; k++) {
                        const char* name = g.gl_pathv[k];
                        if (write(1, name, strlen(name) + 1) < 0)
                            _exit(1);
                    }
                }
                globfree(&g);
            }
        }
        i = j;
    }
    _exit(0);
}

VeskIO* Vesk_start_glob(SV* tmpglob, IO* io) {
    const std::string pattern(SvPV_nolen(tmpglob));
    if (VK_tainting)
        Vesk_taint_proper(nullptr, "glob");
    VeskIO* fp = Vesk_my_popen("-", "r");
    if (!fp) {
        if (VK_forkprocess == 0)
            S_glob_child(pattern);
        return nullptr;
    }
    IoIFP(io) = fp;
    IoOFP(io) = nullptr;
    IoTYPE(io) = '|';
    return fp;
}

/* ====================================================================== */
/* ARGV iteration, end of file and in-place editing                       */
/* ====================================================================== */
/* The ARGV handle walks the names in @ARGV: each end of input opens the
 * next name, and the walk ends (and may begin again) when @ARGV is empty.
 * Under in-place editing every file read has a new copy written through
 * ARGVOUT, the default output handle while the walk runs. The new copy is
 * written under a temporary name in the file's own directory and renamed
 * over the original only once it is complete, so that a failure at any
 * point leaves the original (or its backup) in place: no order of steps
 * ever leaves the file missing. */

#include <fcntl.h>
#include <sys/stat.h>
#include <cstring>
#include <string>

VESK_EXTERN_C_BEGIN
VK_EXPORT GV*   VK_argvoutgv = nullptr;
VK_EXPORT AV*   VK_argvout_stack = nullptr;
VK_EXPORT char* VK_oldname = nullptr;
VK_EXPORT int   VK_filemode = 0;
VK_EXPORT int   VK_lastfd = -1;

VESK_EXTERN_C_END

/* Warning category of in-place editing. */
static constexpr U32 WARN_INPLACE = 23;
/* Warning category of I/O in the wrong direction. */
static constexpr U32 WARN_IO = 5;
/* The report code of a handle open only for output. */
static constexpr I32 REPORT_OUT_ONLY = -2;
/* The mode bits a file keeps: permissions plus set-id and sticky bits. */
static constexpr mode_t MODE_BITS = 07777;
/* Permissions of the new copy until the original's are applied. */
static constexpr mode_t NEW_COPY_PERM = 0600;

/* What the last open of the walk found out about its file. */
static struct stat S_argv_stat;
/* The edit in progress: the finished copy's temporary name and the name it
 * replaces; both empty when no copy is pending. */
static std::string S_edit_tmp;
static std::string S_edit_name;
/* The backup the original was renamed to, while its copy is pending: a
 * copy that cannot be finished puts the original back under its name. */
static std::string S_edit_backup;

static void S_drop_copy(void) {
    unlink(S_edit_tmp.c_str());
    if (!S_edit_backup.empty())
        (void)rename(S_edit_backup.c_str(), S_edit_name.c_str());
}

static void S_copy_done(void) {
    S_edit_tmp.clear();
    S_edit_name.clear();
    S_edit_backup.clear();
}

/* Installs `fp` as the input (and, for output, the output) stream of the
 * glob's I/O value, closing what it had; a new stream has read nothing. */
static void S_install(GV* gv, VeskIO* fp, char type, bool output) {
    IO* const io = GvIOn(gv);
    if (IoIFP(io))
        (void)Vesk_io_close(io, false);
    IoIFP(io) = fp;
    IoOFP(io) = output ? fp : nullptr;
    IoTYPE(io) = type;
    IoFLAGS(io) &= (U8)~IOf_HAS_READ;
}

/* Opens a name of @ARGV for reading: literally under in-place editing,
 * else as the two-argument open does ("-" is standard input, a name
 * ending in "|" a command to read, surrounding white space ignored). */
static bool S_open_input(GV* gv, const char* name, STRLEN len, bool literal) {
    const bool ok = literal ? Vesk_do_openn(gv, name, (I32)len, 1, O_RDONLY, 0, nullptr, nullptr, 0)
                            : Vesk_do_openn(gv, name, (I32)len, 0, 0, 0, nullptr, nullptr, 0);
    if (ok && IoIFP(GvIOp(gv)))
        (void)fstat(Vesk_VeskIO_fileno(IoIFP(GvIOp(gv))), &S_argv_stat);
    return ok;
}

/* The backup name of `name` for the extension: every '*' stands for the
 * name; without one the extension is appended. */
static std::string S_backup_name(const char* name, const char* ext) {
    if (!strchr(ext, '*'))
        return std::string(name) + ext;
    std::string out;
    for (const char* p = ext; *p; p++) {
        if (*p == '*')
            out += name;
        else
            out += *p;
    }
    return out;
}

/* A run that ends while a copy is pending (`last` out of the walk, exit,
 * an error) keeps what the script wrote, as if the walk had gone on; the
 * handles are still open here, and a copy that failed to write is
 * dropped. */
static void S_finish_copy_at_exit(void* unused) {
    (void)unused;
    if (S_edit_tmp.empty())
        return;
    IO* const io = VK_argvoutgv && GvGP(VK_argvoutgv) ? GvIOp(VK_argvoutgv) : nullptr;
    VeskIO* const fp = io ? IoIFP(io) : nullptr;
    const bool written = !fp || (Vesk_VeskIO_flush(fp) == 0 && !Vesk_VeskIO_error(fp));
    if (!written || rename(S_edit_tmp.c_str(), S_edit_name.c_str()) != 0)
        S_drop_copy();
    S_copy_done();
}

/* Creates the new copy of `name` under a fresh temporary name beside it
 * and installs it on ARGVOUT; returns its descriptor or -1. */
static int S_open_copy(const char* name) {
    std::string tmp(name);
    const size_t slash = tmp.rfind('/');
    tmp = (slash == std::string::npos ? std::string() : tmp.substr(0, slash + 1)) +
          ".vesk-inplace-XXXXXX";
    const int fd = mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0)
        return -1;
    (void)fchmod(fd, NEW_COPY_PERM);
    VeskIO* const fp = VeskIO_fdopen(fd, "w");
    if (!fp) {
        const int e = errno;
        close(fd);
        unlink(tmp.c_str());
        errno = e;
        return -1;
    }
    S_install(VK_argvoutgv, fp, '>', true);
    static bool exit_hook;
    if (!exit_hook) {
        Vesk_call_atexit(S_finish_copy_at_exit, nullptr);
        exit_hook = true;
    }
    S_edit_tmp = tmp;
    S_edit_name = name;
    return fd;
}

/* Closes the finished copy and puts it in place of the original. A copy
 * whose last write or close failed is incomplete: the original stays. */
static void S_finish_copy(void) {
    if (S_edit_tmp.empty())
        return;
    IO* const io = GvIOp(VK_argvoutgv);
    errno = 0;
    /* the script may have closed ARGVOUT itself, which wrote the copy out */
    const bool written = !io || !IoIFP(io) || Vesk_do_close(VK_argvoutgv, false);
    if (!written || rename(S_edit_tmp.c_str(), S_edit_name.c_str()) != 0) {
        const int e = errno ? errno : EIO;
        Vesk_ck_warner_d(WARN_INPLACE, "Can't do inplace edit on %s: %s", S_edit_name.c_str(),
                         strerror(e));
        S_drop_copy();
    }
    S_copy_done();
}

static GV* S_stdout_gv(void) {
    return Vesk_gv_fetchpv("STDOUT", GVFETCH_ADD | GVFETCH_NOTQUAL, SVt_PVIO);
}

/* Sets up the in-place copy of the file just opened on `gv`; false skips
 * the file (after the warning). */
static bool S_start_edit(GV* gv, const char* name) {
    if (VK_tainting)
        Vesk_taint_proper(nullptr, "inplace open");
    if (strcmp(name, "-") == 0) {
        Vesk_setdefout(S_stdout_gv());
        return true;
    }
    const struct stat st = S_argv_stat;
    VK_filemode = (int)st.st_mode;
    if (!S_ISREG(st.st_mode)) {
        Vesk_ck_warner_d(WARN_INPLACE, "Can't do inplace edit: %s is not a regular file", name);
        (void)Vesk_do_close(gv, false);
        return false;
    }
    std::string backup;
    if (*VK_inplace && strcmp(VK_inplace, "*") != 0) {
        backup = S_backup_name(name, VK_inplace);
        if (rename(name, backup.c_str()) != 0) {
            const int e = errno;
            Vesk_ck_warner_d(WARN_INPLACE, "Can't rename %s to %s: %s, skipping file", name,
                             backup.c_str(), strerror(e));
            (void)Vesk_do_close(gv, false);
            return false;
        }
    }
    /* Without a backup the original stays until its copy replaces it. */
    errno = 0;
    const int fd = S_open_copy(name);
    if (fd < 0) {
        const int e = errno;
        if (!backup.empty())
            (void)rename(backup.c_str(), name);
        Vesk_ck_warner_d(WARN_INPLACE, "Can't do inplace edit on %s: %s", name, strerror(e));
        (void)Vesk_do_close(gv, false);
        return false;
    }
    S_edit_backup = backup;
    Vesk_setdefout(VK_argvoutgv);
    VK_lastfd = fd;
    (void)fchmod(fd, st.st_mode & MODE_BITS);
    struct stat now;
    if (fstat(fd, &now) == 0 && (now.st_uid != st.st_uid || now.st_gid != st.st_gid))
        (void)fchown(fd, st.st_uid, st.st_gid);
    return true;
}

VeskIO* Vesk_nextargv(GV* gv) {
    if (!VK_argvoutgv)
        VK_argvoutgv = Vesk_gv_fetchpv("ARGVOUT", GVFETCH_ADD | GVFETCH_NOTQUAL, SVt_PVIO);
    IO* const io = GvIOp(gv);
    if (io && (IoFLAGS(io) & (IOf_ARGV | IOf_START)) == (IOf_ARGV | IOf_START)) {
        IoFLAGS(io) &= (U8)~IOf_START;
        if (VK_inplace) {
            if (!VK_argvout_stack)
                VK_argvout_stack = (AV*)Vesk_newSV_type(SVt_PVAV);
            Vesk_av_push(VK_argvout_stack, SvREFCNT_inc((SV*)VK_defoutgv));
        }
    }
    if (VK_filemode & (S_ISUID | S_ISGID)) {
        /* writing may have cleared the set-id bits: apply them again */
        IO* const oio = GvIOp(VK_argvoutgv);
        if (oio && IoIFP(oio))
            (void)Vesk_VeskIO_flush(IoIFP(oio));
        if (VK_lastfd != -1)
            (void)fchmod(VK_lastfd, (mode_t)VK_filemode & MODE_BITS);
    }
    VK_lastfd = -1;
    VK_filemode = 0;
    S_finish_copy();
    if (!GvAV(gv))
        return nullptr;
    AV* const av = GvAV(gv);
    while (Vesk_av_len(av) >= 0) {
        SV* const name = Vesk_sv_2mortal(Vesk_av_shift(av));
        SV* const cur = GvSVn(gv);
        Vesk_sv_setsv_flags(cur, name, SV_OPT_GMAGIC);
        SvSETMAGIC(cur);
        STRLEN len;
        VK_oldname = SvPV(cur, len);
        if (S_open_input(gv, VK_oldname, len, VK_inplace != nullptr)) {
            VeskIO* const fp = IoIFP(GvIOp(gv));
            if (!VK_inplace || S_start_edit(gv, VK_oldname))
                return fp;
            continue;
        }
        if (Vesk_ckwarn_d(WARN_INPLACE)) {
            const int e = errno;
            struct stat st;
            if (stat(VK_oldname, &st) == 0 && !S_ISREG(st.st_mode))
                Vesk_ck_warner_d(WARN_INPLACE, "Can't do inplace edit: %s is not a regular file",
                                 VK_oldname);
            else
                Vesk_ck_warner_d(WARN_INPLACE, "Can't open %s: %s", VK_oldname, strerror(e));
        }
    }
    IO* const aio = GvIOp(gv);
    if (aio && (IoFLAGS(aio) & IOf_ARGV))
        IoFLAGS(aio) |= IOf_START;
    if (!VK_inplace)
        return nullptr;
    (void)Vesk_do_close(VK_argvoutgv, false);
    if (aio && (IoFLAGS(aio) & IOf_ARGV) && VK_argvout_stack && AvFILLp(VK_argvout_stack) >= 0) {
        GV* const old = (GV*)Vesk_av_pop(VK_argvout_stack);
        Vesk_setdefout(old);
        SvREFCNT_dec((SV*)old);
    } else {
        Vesk_setdefout(S_stdout_gv());
    }
    return nullptr;
}

/* Opens standard input as the start of an ARGV walk over an empty @ARGV. */
bool Vesk_argv_open_stdin(GV* gv) {
    IO* const io = GvIOn(gv);
    IoLINES(io) = 0;
    IoFLAGS(io) &= (U8)~IOf_START;
    if (!S_open_input(gv, "-", 1, false))
        return false;
    SV* const cur = GvSVn(gv);
    Vesk_sv_setpvn(cur, "-", 1);
    SvSETMAGIC(cur);
    return true;
}

bool Vesk_do_eof(GV* gv) {
    IO* const io = S_io_of(gv);
    if (!io)
        return true;
    if (IoTYPE(io) == '>') {
        if (Vesk_ckwarn(WARN_IO))
            Vesk_report_evil_fh(gv, io, REPORT_OUT_ONLY);
        /* Nothing can be read from it; a look-ahead read would only leave
         * the stream's error flag set and make later prints to it fail. */
        return true;
    }
    while (IoIFP(io)) {
        VeskIO* const fp = IoIFP(io);
        if (VeskIO_has_cntptr(fp) && Vesk_VeskIO_get_cnt(fp) > 0)
            return false;
        const int saved = errno;
        const int ch = VeskIO_getc(fp);
        if (ch != EOF) {
            (void)VeskIO_ungetc(fp, ch);
            errno = saved;
            return false;
        }
        errno = saved;
        if (VeskIO_has_cntptr(fp) && VeskIO_canset_cnt(fp) && Vesk_VeskIO_get_cnt(fp) < -1)
            Vesk_VeskIO_set_cnt(fp, -1);
        if (!VK_op || !(VK_op->flags & OPf_SPECIAL) || gv != VK_argvgv || !Vesk_nextargv(gv))
            break;
    }
    return true;
}


/* ====================================================================== */
/* Open engine                                                            */
/* ====================================================================== */
/* Vesk_do_openn is the one place a new stream is attached to a glob's I/O
 * value. It parses the mode (the whole specification for two-argument
 * open), closes the old stream unless it is a system descriptor (0 to
 * VK_maxsysfd keep their number: the old stream object is reused and the
 * new descriptor dup2'ed onto it), opens the new stream through the layer
 * system or starts a command, and classifies it. On failure the I/O value
 * gets back the streams it had before the call (a non-system old stream is
 * already closed by then). */

#include <sys/socket.h>

VESK_EXTERN_C_BEGIN
VK_EXPORT struct stat VK_statbuf;
VESK_EXTERN_C_END

/* Private bits of an open op: the lexical default layers. */
static constexpr U8 OPEN_IN_RAW = 16;
static constexpr U8 OPEN_IN_CRLF = 32;
static constexpr U8 OPEN_OUT_RAW = 64;
static constexpr U8 OPEN_OUT_CRLF = 128;
/* Large-file bit the system open always gets from sysopen. */
static constexpr int OPEN_LARGEFILE_BIT = O_LARGEFILE;
/* Flags that make a sysopen write (and so need the taint check). */
static constexpr int OPEN_WRITE_BITS = O_WRONLY | O_RDWR | O_APPEND | O_CREAT | O_TRUNC;
/* Size of the mode buffer handed to the layers, terminator included. */
static constexpr size_t OPEN_MODE_SIZE = 8;
/* Warning categories of the open engine. */
static constexpr U32 WARN_NEWLINE = 9;
static constexpr U32 WARN_PIPE = 10;
/* Address buffer of the socket probe. */
static constexpr size_t PROBE_ADDR_SIZE = 256;

static inline bool S_open_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

/* Appends 'b' or 't' to the mode when the lexical layers ask for it. */
static void S_layer_letter(char* mode, size_t& ix, U8 bits, U8 raw, U8 crlf) {
    if (bits & raw)
        mode[ix++] = 'b';
    else if (bits & crlf)
        mode[ix++] = 't';
}

/* Closes the stream an open replaces (see the unit's notes). */
static void S_close_replaced(GV* gv, IO* io, int fd) {
    int result;
    if (IoTYPE(io) == '|') {
        result = Vesk_my_pclose(IoIFP(io));
    } else if (IoOFP(io) && IoOFP(io) != IoIFP(io)) {
        result = Vesk_VeskIO_close(IoOFP(io));
        (void)Vesk_VeskIO_close(IoIFP(io));
    } else {
        result = Vesk_VeskIO_close(IoIFP(io));
    }
    if (result == -1 && fd > VK_maxsysfd) {
        IO* const eio = VK_stderrgv && GvGP(VK_stderrgv) ? GvIOp(VK_stderrgv) : nullptr;
        VeskIO* const out = eio && IoOFP(eio) ? IoOFP(eio) : Vesk_VeskIO_stderr();
        SV* const name = Vesk_sv_newmortal();
        Vesk_gv_efullname4(name, gv, nullptr, false);
        (void)VeskIO_printf(out, "Warning: unable to close filehandle %s properly.\n",
                            SvPV_nolen(name));
    }
}

VK_NORETURN static void S_unknown_mode(const char* oname, I32 len) {
    Vesk_croak("Unknown open() mode '%.*s'", (int)len, oname);
}

bool Vesk_do_openn(GV* gv, const char* oname, I32 len, int as_raw, int rawmode, int rawperm,
                   VeskIO* supplied_fp, SV** svp, I32 num_svs) {
    IO* const io = GvIOn(gv);
    VeskIO* saveifp = nullptr;
    VeskIO* saveofp = nullptr;
    int savefd = -1;
    char savetype = ' ';
    bool writing = false;
    bool dup_shared = false;
    char mode[OPEN_MODE_SIZE] = {};
    size_t mx = 0;
    VeskIO* fp = nullptr;
    int fd = -1;
    U8 layer_bits = 0;
    VK_forkprocess = 1;
    if (VK_op && VK_op->type == OP_OPEN)
        layer_bits = VK_op->private_ & (OPEN_IN_RAW | OPEN_IN_CRLF | OPEN_OUT_RAW | OPEN_OUT_CRLF);

    if (IoIFP(io)) {
        const int oldfd = Vesk_VeskIO_fileno(IoIFP(io));
        if (IoTYPE(io) == '-') {
            /* the process's own standard stream stays open */
        } else if (oldfd < 0 || oldfd > VK_maxsysfd) {
            S_close_replaced(gv, io, oldfd);
        } else {
            saveifp = IoIFP(io);
            saveofp = IoOFP(io);
            savetype = IoTYPE(io);
            savefd = oldfd;
        }
        IoOFP(io) = IoIFP(io) = nullptr;
    }

    const char* layers = nullptr;   /* layer text of the three-argument forms */
    bool leftover_test = false;
    if (as_raw) {
        if (num_svs > 0)
            Vesk_croak("panic: sysopen with multiple args");
        if (VK_tainting && (rawmode & OPEN_WRITE_BITS))
            Vesk_taint_proper(nullptr, "sysopen");
        rawmode |= OPEN_LARGEFILE_BIT;
        int w = 0;
        mode[0] = '#';
        IoTYPE(io) = (char)VeskIO_intmode2str(rawmode, mode + 1, &w);
        writing = w != 0;
        SV* const name = Vesk_sv_2mortal(Vesk_newSVpvn(oname, (STRLEN)len));
        SV* args[1] = {name};
        fp = VeskIO_openn(nullptr, mode, -1, rawmode, rawperm, nullptr, 1, args);
    } else {
        char* const copy = (char*)Vesk_safesysmalloc((size_t)len + 1);
        memcpy(copy, oname, (size_t)len);
        copy[len] = '\0';
        SAVEFREEPV(copy);
        char* type = copy;
        char* tend = copy + len;
        while (type < tend && S_open_space(*type))
            type++;
        while (tend > type && S_open_space(tend[-1]))
            *--tend = '\0';
        const I32 tlen = (I32)(tend - type);
        std::string namebuf;
        if (num_svs > 0) {
            STRLEN nl = 0;
            const char* n = SvOK(*svp) ? SvPV(*svp, nl) : "";
            namebuf.assign(n, nl);
        } else {
            namebuf.assign(type, (size_t)tlen);
        }
        IoTYPE(io) = *type;
        bool handled = false;
        if (*type == '+' && tlen > 1 && (type[1] == '<' || type[1] == '>') &&
            (num_svs == 0 || tend[-1] != '|')) {
            if (VK_tainting)
                Vesk_taint_proper(nullptr, "open");
            type++;
            writing = true;
            mode[1] = '+';
            mx = 2;
        }
        if (*type == '|') {
            /* a pipe to a command */
            if (num_svs > 0 && type[1] != '-')
                S_unknown_mode(oname, len);
            type++;
            if (num_svs > 0)
                type++;
            while (*type && S_open_space(*type))
                type++;
            std::string cmd(type);
            if (num_svs > 0) {
                layers = type;
                cmd.clear();
            }
            handled = true;
            if (num_svs == 0 && cmd.empty()) {
                Vesk_ck_warner(WARN_PIPE, "Missing command in piped open");
                errno = EPIPE;
            } else {
                if (VK_tainting) {
                    if (!(num_svs == 0 && cmd == "-"))
                        Vesk_taint_env();
                    Vesk_taint_proper(nullptr, "piped open");
                }
                if (num_svs == 0 && !cmd.empty() && cmd.back() == '|') {
                    cmd.pop_back();
                    Vesk_ck_warner(WARN_PIPE, "Can't open bidirectional pipe");
                }
                mode[0] = 'w';
                mx = 1;
                S_layer_letter(mode, mx, layer_bits, OPEN_OUT_RAW, OPEN_OUT_CRLF);
                writing = true;
                if (num_svs > 1) {
                    fp = Vesk_my_popen_list(mode, (int)num_svs, svp);
                } else {
                    const std::string c = num_svs ? namebuf : cmd;
                    if (c.empty()) {
                        Vesk_ck_warner(WARN_PIPE, "Missing command in piped open");
                        errno = EPIPE;
                    } else {
                        fp = Vesk_my_popen(c.c_str(), mode);
                    }
                }
                if (fp && num_svs > 0 && layers && *layers &&
                    VeskIO_apply_layers(fp, mode, layers) != 0) {
                    (void)Vesk_my_pclose(fp);
                    fp = nullptr;
                }
                IoTYPE(io) = '|';
            }
        } else if (*type == '>' || *type == '<') {
            const bool out = *type == '>';
            if (out) {
                if (VK_tainting)
                    Vesk_taint_proper(nullptr, "open");
                type++;
                if (*type == '>') {
                    mode[0] = 'a';
                    IoTYPE(io) = 'a';
                    type++;
                } else {
                    mode[0] = 'w';
                }
                writing = true;
                if (!mx)
                    mx = 1;
                S_layer_letter(mode, mx, layer_bits, OPEN_OUT_RAW, OPEN_OUT_CRLF);
            } else {
                type++;
                while (*type && S_open_space(*type))
                    type++;
                mode[0] = 'r';
                if (!mx)
                    mx = 1;
                S_layer_letter(mode, mx, layer_bits, OPEN_IN_RAW, OPEN_IN_CRLF);
            }
            handled = true;
            leftover_test = true;
            if (*type == '&') {
                type++;
                if (*type == '=') {
                    dup_shared = true;
                    type++;
                }
                if (num_svs > 1)
                    Vesk_croak("More than one argument to '%c&' open", IoTYPE(io));
                while (*type && S_open_space(*type))
                    type++;
                IO* src = nullptr;
                bool numeric = false;
                if (num_svs && (SvIOK(*svp) || (SvPOK(*svp) && Vesk_looks_like_number(*svp)))) {
                    fd = (int)SvUV(*svp);
                    numeric = true;
                } else if (!num_svs && (*type >= '0' && *type <= '9')) {
                    fd = atoi(type);
                    numeric = true;
                } else if (num_svs == 0 && !*type && supplied_fp) {
                    fp = supplied_fp;
                } else {
                    if (num_svs) {
                        src = Vesk_sv_2io(*svp);
                    } else {
                        GV* const sgv = Vesk_gv_fetchpvn_flags(type, strlen(type), 0, SVt_PVIO);
                        src = sgv && GvGP(sgv) ? GvIOp(sgv) : nullptr;
                    }
                    if (!src) {
                        errno = EINVAL;
                    } else if (VeskIO* const that = IoIFP(src)) {
                        (void)Vesk_VeskIO_flush(that);
                        fd = Vesk_VeskIO_fileno(that);
                        if (that == Vesk_VeskIO_stdout() || that == Vesk_VeskIO_stderr())
                            IoTYPE(io) = '>';
                        else if (that == Vesk_VeskIO_stdin())
                            IoTYPE(io) = '<';
                        else if (IoTYPE(src) == 's')
                            IoTYPE(io) = 's';
                        mode[mx] = '\0';
                        fp = VeskIO_fdupopen(that, nullptr, dup_shared ? 0 : VESKIO_DUP_FD);
                    } else {
                        fd = -1;
                        errno = EBADF;
                    }
                }
                if (numeric) {
                    if (!dup_shared && fd >= 0)
                        fd = dup(fd);
                    if (fd >= 0) {
                        fp = VeskIO_openn(num_svs ? type : nullptr, mode, fd, 0, 0, nullptr, 0,
                                          nullptr);
                        if (!fp && !dup_shared) {
                            const int e = errno;
                            close(fd);
                            errno = e;
                        }
                    }
                }
                if (!num_svs)
                    type = tend;
            } else {
                while (*type && S_open_space(*type))
                    type++;
                if (*type == '-' && (!type[1] || S_open_space(type[1]) || type[1] == ':')) {
                    if (num_svs > 1)
                        Vesk_croak(out ? "More than one argument to '>%c' open"
                                       : "More than one argument to '<%c' open", '-');
                    fp = out ? Vesk_VeskIO_stdout() : Vesk_VeskIO_stdin();
                    IoTYPE(io) = '-';
                    type = tend;
                } else if (num_svs == 0) {
                    SV* args[1] = {Vesk_sv_2mortal(Vesk_newSVpvn(type, strlen(type)))};
                    fp = VeskIO_openn(nullptr, mode, -1, 0, 0, nullptr, 1, args);
                    type = tend;
                } else {
                    fp = VeskIO_openn(type, mode, -1, 0, 0, nullptr, (int)num_svs, svp);
                }
            }
            layers = type;
        } else if ((num_svs > 0 && tlen >= 2 && type[0] == '-' && type[1] == '|') ||
                   (num_svs == 0 && tlen >= 2 && tend[-1] == '|')) {
            /* a pipe from a command */
            handled = true;
            std::string cmd;
            if (num_svs > 0) {
                type += 2;
                while (*type && S_open_space(*type))
                    type++;
                layers = type;
            } else {
                char* e = tend - 1;
                while (e > type && S_open_space(e[-1]))
                    e--;
                cmd.assign(type, (size_t)(e - type));
            }
            mode[0] = 'r';
            mx = 1;
            S_layer_letter(mode, mx, layer_bits, OPEN_IN_RAW, OPEN_IN_CRLF);
            const std::string c = num_svs ? namebuf : cmd;
            if (num_svs <= 1 && c.empty()) {
                Vesk_ck_warner(WARN_PIPE, "Missing command in piped open");
                errno = EPIPE;
            } else {
                if (VK_tainting) {
                    if (c != "-")
                        Vesk_taint_env();
                    Vesk_taint_proper(nullptr, "piped open");
                }
                fp = num_svs > 1 ? Vesk_my_popen_list(mode, (int)num_svs, svp)
                                 : Vesk_my_popen(c.c_str(), mode);
                if (fp && num_svs > 0 && layers && *layers &&
                    VeskIO_apply_layers(fp, mode, layers) != 0) {
                    (void)Vesk_my_pclose(fp);
                    fp = nullptr;
                }
            }
            IoTYPE(io) = '|';
        }
        if (!handled) {
            if (num_svs > 0)
                S_unknown_mode(oname, len);
            IoTYPE(io) = '<';
            mode[0] = 'r';
            mx = 1;
            S_layer_letter(mode, mx, layer_bits, OPEN_IN_RAW, OPEN_IN_CRLF);
            if (tlen == 1 && *type == '-') {
                fp = Vesk_VeskIO_stdin();
                IoTYPE(io) = '-';
            } else {
                SV* args[1] = {Vesk_sv_2mortal(Vesk_newSVpvn(type, (STRLEN)tlen))};
                fp = VeskIO_openn(nullptr, mode, -1, 0, 0, nullptr, 1, args);
            }
        }
        if (!fp && leftover_test && layers && *layers && *layers != ':' &&
            !((*layers | 0x20) >= 'a' && (*layers | 0x20) <= 'z') && *layers != '_')
            S_unknown_mode(oname, len);
    }

    if (!fp) {
        if (IoTYPE(io) == '<' && Vesk_ckwarn(WARN_NEWLINE) && memchr(oname, '\n', (size_t)len))
            Vesk_warner(WARN_NEWLINE, "Unsuccessful %s on filename containing newline", "open");
        IoIFP(io) = saveifp;
        IoOFP(io) = saveofp;
        IoTYPE(io) = savetype;
        return false;
    }

    if (Vesk_ckwarn(WARN_IO)) {
        if (IoTYPE(io) == '<' && (fp == Vesk_VeskIO_stdout() || fp == Vesk_VeskIO_stderr())) {
            SV* const name = Vesk_sv_newmortal();
            Vesk_gv_efullname4(name, gv, nullptr, false);
            Vesk_warner(WARN_IO, "Filehandle STD%s reopened as %s only for input",
                        fp == Vesk_VeskIO_stdout() ? "OUT" : "ERR", SvPV_nolen(name));
        } else if (IoTYPE(io) == '>' && fp == Vesk_VeskIO_stdin()) {
            SV* const name = Vesk_sv_newmortal();
            Vesk_gv_efullname4(name, gv, nullptr, false);
            Vesk_warner(WARN_IO, "Filehandle STDIN reopened as %s only for output",
                        SvPV_nolen(name));
        }
    }
    fd = Vesk_VeskIO_fileno(fp);
    if (IoTYPE(io) && IoTYPE(io) != '|' && IoTYPE(io) != '-' && fd >= 0) {
        if (fstat(fd, &VK_statbuf) < 0) {
            (void)Vesk_VeskIO_close(fp);
            IoIFP(io) = saveifp;
            IoOFP(io) = saveofp;
            IoTYPE(io) = savetype;
            return false;
        }
        if (S_ISSOCK(VK_statbuf.st_mode)) {
            IoTYPE(io) = 's';
        } else if (!(VK_statbuf.st_mode & S_IFMT) && IoTYPE(io) != '>' && IoTYPE(io) != '<') {
            char buf[PROBE_ADDR_SIZE];
            socklen_t buflen = sizeof buf;
            if (getsockname(fd, (struct sockaddr*)buf, &buflen) >= 0 || errno != ENOTSOCK)
                IoTYPE(io) = 's';
        }
    }
    if (saveifp) {
        if (saveofp) {
            (void)Vesk_VeskIO_flush(saveofp);
            if (saveofp != saveifp)
                (void)Vesk_VeskIO_close(saveofp);
        }
        if (savefd != fd) {
            if (dup2(fd, savefd) < 0) {
                (void)Vesk_VeskIO_close(fp);
                IoIFP(io) = saveifp;
                IoOFP(io) = saveofp == saveifp ? saveofp : nullptr;
                IoTYPE(io) = savetype;
                return false;
            }
            if (VK_fdpid) {
                SV** const from = Vesk_av_fetch(VK_fdpid, fd, 1);
                const IV pid = from && *from && SvIOK(*from) ? SvIVX(*from) : 0;
                SV** const to = Vesk_av_fetch(VK_fdpid, savefd, 1);
                if (to && *to)
                    Vesk_sv_setiv(*to, pid);
                if (from && *from)
                    Vesk_sv_setiv(*from, 0);
            }
            if (dup_shared) {
                /* the shared descriptor belongs to another handle too: keep it open */
                const int flags = fcntl(fd, F_GETFD);
                const int spare = dup(fd);
                (void)Vesk_VeskIO_close(fp);
                if (spare >= 0) {
                    (void)dup2(spare, fd);
                    (void)fcntl(fd, F_SETFD, flags);
                    close(spare);
                }
            } else {
                (void)Vesk_VeskIO_close(fp);
            }
        }
        fp = saveifp;
        Vesk_VeskIO_clearerr(fp);
        fd = Vesk_VeskIO_fileno(fp);
    }
    if (fd >= 0) {
        const int e = errno;
        const int flags = fcntl(fd, F_GETFD);
        if (flags >= 0)
            (void)fcntl(fd, F_SETFD, fd > VK_maxsysfd ? (flags | FD_CLOEXEC) : (flags & ~FD_CLOEXEC));
        errno = e;
    }
    IoIFP(io) = fp;
    IoFLAGS(io) &= (U8)~IOf_HAS_READ;
    if (!writing) {
        IoOFP(io) = nullptr;
        return true;
    }
    if (IoTYPE(io) == 's' ||
        (IoTYPE(io) == '>' && fd >= 0 && S_ISCHR(VK_statbuf.st_mode))) {
        char omode[OPEN_MODE_SIZE];
        const char* m = mode[0] == '#' ? mode + 1 : mode;
        strncpy(omode, m, sizeof omode - 1);
        omode[sizeof omode - 1] = '\0';
        omode[0] = 'w';
        VeskIO* const ofp = VeskIO_openn(layers && *layers ? layers : nullptr, omode, fd, 0, 0,
                                         nullptr, 0, nullptr);
        if (!ofp) {
            (void)Vesk_VeskIO_close(fp);
            IoIFP(io) = nullptr;
            return false;
        }
        IoOFP(io) = ofp;
    } else {
        IoOFP(io) = fp;
    }
    return true;
}

bool Vesk_do_open(GV* gv, const char* name, I32 len, int as_raw, int rawmode, int rawperm,
                  VeskIO* supplied_fp) {
    return Vesk_do_openn(gv, name, len, as_raw, rawmode, rawperm, supplied_fp, nullptr, 0);
}

bool Vesk_do_open9(GV* gv, const char* name, I32 len, int as_raw, int rawmode, int rawperm,
                   VeskIO* supplied_fp, SV* svs, I32 num) {
    (void)num;
    return Vesk_do_openn(gv, name, len, as_raw, rawmode, rawperm, supplied_fp, &svs, 1);
}

/* ====================================================================== */
/* System V IPC                                                           */
/* ====================================================================== */
/* The engines of the message-queue, semaphore and shared-memory ops. Their
 * operands sit just above `mark`. Records cross the interface as strings in
 * this system's own layouts: msqid_ds, shmid_ds and semid_ds whole, one
 * 16-bit value per semaphore, three 16-bit fields per semaphore operation,
 * and a message as a native long (its type) followed by the text. Each
 * engine returns the system call's result, -1 with errno set on failure,
 * and clears errno just before the main call so that a success leaves it
 * 0. */

/* Keys are 32 bits wide. */
static constexpr double IPC_KEY_RANGE = 4294967296.0;

/* The key of the get ops is read as a number and truncated toward zero.
 * A key beyond 32 bits wraps (so 0xDEADBEEF names the same key as
 * -559038737); a key that is no finite number is refused. */
static bool S_ipc_key(SV* sv, key_t* key) {
    const NV nv = SvNV(sv);
    if (!std::isfinite(nv))
        return false;
    NV t = Vesk_fmod(std::trunc(nv), IPC_KEY_RANGE);
    if (t < 0)
        t += IPC_KEY_RANGE;
    *key = (key_t)(int32_t)(uint32_t)t;
    return true;
}

I32 Vesk_do_ipcget(I32 optype, SV** mark, SV** sp) {
    (void)sp;
    key_t key = 0;
    const bool key_ok = S_ipc_key(mark[1], &key);
    int flags;
    switch (optype) {
    case OP_MSGGET:
        flags = (int)SvIV(mark[2]);
        break;
    case OP_SEMGET:
    case OP_SHMGET:
        flags = (int)SvIV(mark[3]);
        break;
    default:
        return -1;
    }
    if (!key_ok) {
        errno = EINVAL;
        return -1;
    }
    if (optype == OP_MSGGET) {
        errno = 0;
        return msgget(key, flags);
    }
    if (optype == OP_SEMGET) {
        const int nsems = (int)SvIV(mark[2]);
        errno = 0;
        return semget(key, nsems, flags);
    }
    const size_t size = (size_t)SvUV(mark[2]);
    errno = 0;
    return shmget(key, size, flags);
}

/* semctl's fourth argument, which the caller must declare. */
union semctl_arg {
    int val;
    struct semid_ds* buf;
    unsigned short* array;
};

/* This system's commands that fill a record the ops give no size for
 * (the info and numbered-stat requests); passed the integer argument as
 * the record's address, the kernel would write wherever it points, so
 * they are refused. */
static bool S_ipc_unsized_record(I32 optype, int cmd) {
    if (cmd == IPC_INFO)
        return true;
    switch (optype) {
    case OP_MSGCTL:
        return cmd == MSG_INFO || cmd == MSG_STAT
#ifdef MSG_STAT_ANY
               || cmd == MSG_STAT_ANY
#endif
            ;
    case OP_SHMCTL:
        return cmd == SHM_INFO || cmd == SHM_STAT
#ifdef SHM_STAT_ANY
               || cmd == SHM_STAT_ANY
#endif
            ;
    default:
        return cmd == SEM_INFO || cmd == SEM_STAT
#ifdef SEM_STAT_ANY
               || cmd == SEM_STAT_ANY
#endif
            ;
    }
}

/* The ctl ops: IPC_STAT (and semctl's GETALL) read a record back into the
 * argument, IPC_SET (and SETALL) pass one of exactly the record's size,
 * and every other command passes the argument's integer value. */
I32 Vesk_do_ipcctl(I32 optype, SV** mark, SV** sp) {
    (void)sp;
    const bool sem = optype == OP_SEMCTL;
    const int id = (int)SvIV(mark[1]);
    const int n = sem ? (int)SvIV(mark[2]) : 0;
    const int cmd = (int)SvIV(mark[sem ? 3 : 2]);
    SV* const astr = mark[sem ? 4 : 3];
    bool getinfo = cmd == IPC_STAT;
    STRLEN infosize = 0;
    switch (optype) {
    case OP_MSGCTL:
        if (cmd == IPC_STAT || cmd == IPC_SET)
            infosize = sizeof(struct msqid_ds);
        break;
    case OP_SHMCTL:
        if (cmd == IPC_STAT || cmd == IPC_SET)
            infosize = sizeof(struct shmid_ds);
        break;
    case OP_SEMCTL:
        if (cmd == IPC_STAT || cmd == IPC_SET) {
            infosize = sizeof(struct semid_ds);
        } else if (cmd == GETALL || cmd == SETALL) {
            struct semid_ds ds;
            union semctl_arg probe;
            probe.buf = &ds;
            if (semctl(id, 0, IPC_STAT, probe) == -1)
                return -1;
            getinfo = cmd == GETALL;
            infosize = (STRLEN)ds.sem_nsems * sizeof(unsigned short);
        }
        break;
    default:
        return -1;
    }
    if (S_ipc_unsized_record(optype, cmd)) {
        errno = EINVAL;
        return -1;
    }
    char* a = nullptr;
    IV ival = 0;
    if (infosize && getinfo) {
        (void)SvPV_force_nolen(astr);
        SvPOK_only(astr);
        a = SvGROW(astr, infosize + 1);
    } else if (infosize) {
        STRLEN len;
        a = SvPV(astr, len);
        if (len != infosize)
            Vesk_croak("Bad arg length for %s, is %lu, should be %ld", VK_op_desc[optype],
                       (unsigned long)len, (long)infosize);
    } else {
        ival = SvIV(astr);
    }
    errno = 0;
    int ret;
    if (optype == OP_SEMCTL) {
        union semctl_arg arg;
        if (!infosize)
            arg.val = (int)ival;
        else if (cmd == GETALL || cmd == SETALL)
            arg.array = (unsigned short*)a;
        else
            arg.buf = (struct semid_ds*)a;
        ret = semctl(id, n, cmd, arg);
    } else if (optype == OP_MSGCTL) {
        ret = msgctl(id, cmd, infosize ? (struct msqid_ds*)a : (struct msqid_ds*)(intptr_t)ival);
    } else {
        ret = shmctl(id, cmd, infosize ? (struct shmid_ds*)a : (struct shmid_ds*)(intptr_t)ival);
    }
    if (getinfo && infosize && ret >= 0) {
        SvCUR_set(astr, infosize);
        *SvEND(astr) = '\0';
        SvSETMAGIC(astr);
    }
    return ret;
}

I32 Vesk_do_msgsnd(SV** mark, SV** sp) {
    (void)sp;
    const int id = (int)SvIV(mark[1]);
    STRLEN len;
    const char* const mbuf = SvPV_const(mark[2], len);
    const int flags = (int)SvIV(mark[3]);
    if (len < sizeof(long))
        Vesk_croak("Arg too short for msgsnd");
    errno = 0;
    return msgsnd(id, mbuf, len - sizeof(long), flags);
}

/* The received message lands in the variable as it was sent: the type,
 * then the text. A negative size is refused before the variable is
 * touched. */
I32 Vesk_do_msgrcv(SV** mark, SV** sp) {
    (void)sp;
    const int id = (int)SvIV(mark[1]);
    SV* const mstr = mark[2];
    const I32 msize = (I32)SvIV(mark[3]);
    const long mtype = (long)SvIV(mark[4]);
    const int flags = (int)SvIV(mark[5]);
    if (msize < 0) {
        errno = EINVAL;
        return -1;
    }
    if (!SvOK(mstr))
        Vesk_sv_setpvs(mstr, "");
    (void)SvPV_force_nolen(mstr);
    SvPOK_only(mstr);
    char* const mbuf = SvGROW(mstr, sizeof(long) + (STRLEN)msize + 1);
    errno = 0;
    const ssize_t ret = msgrcv(id, mbuf, (size_t)msize, mtype, flags);
    if (ret >= 0) {
        SvCUR_set(mstr, sizeof(long) + (STRLEN)ret);
        *SvEND(mstr) = '\0';
        if (VK_tainting)
            Vesk_sv_magic(mstr, nullptr, VESK_MAGIC_taint, nullptr, 0);
    }
    return (I32)ret;
}

/* One semaphore operation in the string: number, operation, flags. */
static constexpr STRLEN SEMOP_RECORD = 3 * sizeof(short);

I32 Vesk_do_semop(SV** mark, SV** sp) {
    (void)sp;
    const int id = (int)SvIV(mark[1]);
    STRLEN opsize;
    char* const opbuf = SvPV(mark[2], opsize);
    if (opsize < SEMOP_RECORD || opsize % SEMOP_RECORD) {
        errno = EINVAL;
        return -1;
    }
    errno = 0;
    const size_t nsops = opsize / SEMOP_RECORD;
    struct sembuf* ops;
    Newx(ops, nsops, struct sembuf);
    for (size_t i = 0; i < nsops; i++) {
        short f[3];
        memcpy(f, opbuf + i * SEMOP_RECORD, SEMOP_RECORD);
        ops[i].sem_num = (unsigned short)f[0];
        ops[i].sem_op = f[1];
        ops[i].sem_flg = f[2];
    }
    const int ret = semop(id, ops, nsops);
    /* the records go back into the string; unchanged bytes are left
     * alone, so a constant operand is never written */
    for (size_t i = 0; i < nsops; i++) {
        const short f[3] = {(short)ops[i].sem_num, ops[i].sem_op, ops[i].sem_flg};
        char* const at = opbuf + i * SEMOP_RECORD;
        if (memcmp(at, f, SEMOP_RECORD) != 0)
            memcpy(at, f, SEMOP_RECORD);
    }
    Safefree(ops);
    return ret;
}

/* shmread and shmwrite copy between a string and a window of a segment,
 * checked against the segment's size before it is attached. The variable
 * is made ready before the attach and its set-magic runs after the
 * detach, so nothing that may die runs while the segment is mapped. */
I32 Vesk_do_shmio(I32 optype, SV** mark, SV** sp) {
    (void)sp;
    const int id = (int)SvIV(mark[1]);
    SV* const mstr = mark[2];
    const I32 mpos = (I32)SvIV(mark[3]);
    const I32 msize = (I32)SvIV(mark[4]);
    errno = 0;
    struct shmid_ds ds;
    if (shmctl(id, IPC_STAT, &ds) == -1)
        return -1;
    if (mpos < 0 || msize < 0 || (size_t)mpos + (size_t)msize > (size_t)ds.shm_segsz) {
        errno = EFAULT;
        return -1;
    }
    const bool reading = optype == OP_SHMREAD;
    char* mbuf = nullptr;
    const char* src = nullptr;
    STRLEN len = 0;
    if (reading) {
        if (!SvOK(mstr))
            Vesk_sv_setpvs(mstr, "");
        (void)SvPV_force_nolen(mstr);
        SvPOK_only(mstr);
        mbuf = SvGROW(mstr, (STRLEN)msize + 1);
    } else {
        src = SvPV_const(mstr, len);
    }
    char* const shm = (char*)shmat(id, nullptr, reading ? SHM_RDONLY : 0);
    if (shm == (char*)-1)
        return -1;
    if (reading) {
        memcpy(mbuf, shm + mpos, (size_t)msize);
    } else {
        const STRLEN n = len < (STRLEN)msize ? len : (STRLEN)msize;
        memcpy(shm + mpos, src, n);
        if (n < (STRLEN)msize)
            memset(shm + mpos + n, 0, (size_t)msize - n);
    }
    const int ret = shmdt(shm);
    if (reading) {
        SvCUR_set(mstr, (STRLEN)msize);
        *SvEND(mstr) = '\0';
        SvSETMAGIC(mstr);
        if (VK_tainting)
            Vesk_sv_magic(mstr, nullptr, VESK_MAGIC_taint, nullptr, 0);
    }
    return ret;
}
