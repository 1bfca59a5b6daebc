/* veskio.h: the layered I/O system: layer tables, instances, handles.
 *
 * A handle (VeskIO*) is the address of a slot in the handle table; the slot
 * holds the top layer instance of a stack, or null when the handle is closed.
 * Every instance starts with `next`, so the address of an instance is itself
 * a handle for the stack below it. Extension libraries build their own layer
 * tables against the layout here and register them by name, so the table
 * layout (224 bytes, 24 operations in a fixed order) and the flag values are
 * part of the external interface. */
#pragma once

#include <cstdio>
#include <csignal>
#include <sys/types.h>

typedef VeskIOl VeskIO_layer;
typedef off_t   Off_t;
typedef struct _VeskIO_funcs VeskIO_layer_tab;
typedef struct _VeskIO_list_s VeskIO_list;

/* Handle flag bits: visible to scripts through the layer query. */
#define VESKIO_F_EOF       0x00000100
#define VESKIO_F_CANWRITE  0x00000200
#define VESKIO_F_CANREAD   0x00000400
#define VESKIO_F_ERROR     0x00000800
#define VESKIO_F_TRUNCATE  0x00001000
#define VESKIO_F_APPEND    0x00002000
#define VESKIO_F_CRLF      0x00004000
#define VESKIO_F_UTF8      0x00008000
#define VESKIO_F_UNBUF     0x00010000
#define VESKIO_F_WRBUF     0x00020000
#define VESKIO_F_RDBUF     0x00040000
#define VESKIO_F_LINEBUF   0x00080000
#define VESKIO_F_TEMP      0x00100000
#define VESKIO_F_OPEN      0x00200000
#define VESKIO_F_FASTGETS  0x00400000
#define VESKIO_F_TTY       0x00800000
#define VESKIO_F_NOTREG    0x01000000

/* Layer kind bits. */
#define VESKIO_KIND_RAW       0x0001
#define VESKIO_KIND_BUFFERED  0x0002
#define VESKIO_KIND_CANCRLF   0x0004
#define VESKIO_KIND_PSEUDO    0x0010
#define VESKIO_KIND_UTF8      0x8000
#define VESKIO_KIND_DESTRUCT  0x10000
#define VESKIO_KIND_MULTIARG  0x20000

/* Duplication flag: also duplicate the descriptor. */
#define VESKIO_DUP_FD 2

/* The common head of every layer instance. */
struct _VeskIO {
    VeskIOl*                 next;   /* the instance below; null at the bottom */
    const VeskIO_layer_tab*  table;
    U32                      flags;
};

struct _VeskIO_funcs {
    size_t      table_size;     /* must be VESKIO_TABLE_SIZE */
    const char* name;
    size_t      instance_size;  /* zeroed bytes per instance; 0 for a pseudo-layer */
    U32         kind;
    IV      (*pushed)(VeskIO* f, const char* mode, SV* arg, VeskIO_layer_tab* tab);
    IV      (*popped)(VeskIO* f);
    VeskIO* (*open)(VeskIO_layer_tab* tab, VeskIO_list* layers, IV n, const char* mode,
                    int fd, int imode, int perm, VeskIO* old, int narg, SV** args);
    IV      (*binmode)(VeskIO* f);
    SV*     (*getarg)(VeskIO* f, void* param, int flags);
    IV      (*fileno)(VeskIO* f);
    VeskIO* (*dup)(VeskIO* f, VeskIO* o, void* param, int flags);
    SSize_t (*read)(VeskIO* f, void* vbuf, Size_t count);
    SSize_t (*unread)(VeskIO* f, const void* vbuf, Size_t count);
    SSize_t (*write)(VeskIO* f, const void* vbuf, Size_t count);
    IV      (*seek)(VeskIO* f, Off_t offset, int whence);
    Off_t   (*tell)(VeskIO* f);
    IV      (*close)(VeskIO* f);
    IV      (*flush)(VeskIO* f);
    IV      (*fill)(VeskIO* f);
    IV      (*eof)(VeskIO* f);
    IV      (*error)(VeskIO* f);
    void    (*clearerr)(VeskIO* f);
    void    (*setlinebuf)(VeskIO* f);
    char*   (*get_base)(VeskIO* f);
    SSize_t (*get_bufsiz)(VeskIO* f);
    char*   (*get_ptr)(VeskIO* f);
    SSize_t (*get_cnt)(VeskIO* f);
    void    (*set_ptrcnt)(VeskIO* f, char* ptr, SSize_t cnt);
};

/* Size the layer table must have; extensions built against another layout
 * are refused at their first push. */
#define VESKIO_TABLE_SIZE 224
static_assert(sizeof(VeskIO_layer_tab) == VESKIO_TABLE_SIZE, "layer table layout");

typedef struct {
    VeskIO_layer_tab* table;
    SV*               arg;      /* counted; the undefined value when none */
} VeskIO_pair_t;

struct _VeskIO_list_s {
    IV              refcnt;
    IV              count;      /* entries in use */
    IV              allocated;  /* entries allocated */
    VeskIO_pair_t*  entries;
};

/* Instance of the unix layer. */
typedef struct {
    VeskIOl base;
    int     fd;
    int     oflags;
} VeskIOUnix;

/* Instance of the stdio layer. */
typedef struct {
    VeskIOl base;
    FILE*   stdio;
} VeskIOStdio;

/* Instance of the buffering layers ("veskio", "pending"; crlf and mmap extend it). */
typedef struct {
    VeskIOl base;
    Off_t   posn;       /* file position, in the layer below, of the byte at buf */
    char*   buf;
    char*   end;        /* end of valid input */
    char*   ptr;        /* read position, or end of pending output */
    Size_t  bufsiz;
    IV      oneword;    /* fallback buffer when allocation fails */
    char*   lent;       /* the buffer while a call below may run script code */
    int     orphaned;   /* the lent buffer was let go meanwhile: the lender frees it */
} VeskIOBuf;

typedef struct {
    VeskIOBuf base;
    char*     cr_pos;   /* CR of a pair turned into LF, or a CR held back */
} VeskIOCrlf;

typedef struct {
    VeskIOBuf base;
    char*     map_addr;
    Size_t    map_len;   /* 0 when nothing is mapped */
    char*     saved_buf; /* the ordinary buffer while a mapping serves */
} VeskIOMmap;

/* Handles are slots of 64-slot chunks; slot 0 links the next chunk. */
#define VESKIO_TABLE_CHUNK 64
/* The buffer every buffering layer allocates unless told otherwise. */
#define VESKIO_BUFSIZ 4096

/* Instance access. */
#define VeskIOBase(f)     (*(f))
#define VeskIOValid(f)    ((f) && *(f))
#define VeskIONext(f)     (&((*(f))->next))
#define VeskIOSelf(f, type) ((type*)(*(f)))
#define VeskIOBase_flags(f) ((*(f))->flags)

/* A hold keeps a layer instance's memory alive while its operation runs
 * script code (a method, get-magic, an overload), which may pop or close
 * it. A pop of a held instance takes it off its stack at once but leaves
 * the freeing to the last release, which tells the holder whether the
 * instance is still on a stack; holds nest. Records live on the holder's
 * C stack, linked from the newest. */
typedef struct VeskIO_hold VeskIO_hold;
struct VeskIO_hold {
    VeskIO_hold* older;
    VeskIOl*     layer;
    int          popped;   /* taken off its stack while held */
    int          popping;  /* held by the pop that runs its popped hook */
};

VESK_EXTERN_C_BEGIN

VK_EXPORT extern VeskIOl* VK_veskio;          /* first chunk of the handle table */
VK_EXPORT extern int      VK_veskio_debug_fd;
VK_EXPORT extern int*     VK_veskio_fd_refcnt;
VK_EXPORT extern int      VK_veskio_fd_refcnt_size;
VK_EXPORT extern VeskIO_list* VK_known_layers;
VK_EXPORT extern VeskIO_list* VK_def_layerlist;
VK_EXPORT extern int      VK_in_load_module;
VK_EXPORT extern IV       VK_mmap_page_size;

VK_EXPORT extern VeskIO_layer_tab VeskIO_unix;
VK_EXPORT extern VeskIO_layer_tab VeskIO_stdio;
VK_EXPORT extern VeskIO_layer_tab VeskIO_veskio;
VK_EXPORT extern VeskIO_layer_tab VeskIO_pending;
VK_EXPORT extern VeskIO_layer_tab VeskIO_crlf;
VK_EXPORT extern VeskIO_layer_tab VeskIO_mmap;
VK_EXPORT extern VeskIO_layer_tab VeskIO_raw;
VK_EXPORT extern VeskIO_layer_tab VeskIO_utf8;
VK_EXPORT extern VeskIO_layer_tab VeskIO_byte;
VK_EXPORT extern VeskIO_layer_tab VeskIO_remove;

/* Handle table, push and pop, lists, trace, end of life. */
VK_EXPORT VeskIO* VeskIO_allocate(void);
VK_EXPORT void    VeskIO_cleantable(VeskIOl** tablep);
VK_EXPORT VeskIO* VeskIO_push(VeskIO* f, VeskIO_layer_tab* tab, const char* mode, SV* arg);
VK_EXPORT void    VeskIO_pop(VeskIO* f);
VK_EXPORT void    VeskIO_hold_layer(VeskIO_hold* h, VeskIOl* l);
VK_EXPORT int     VeskIO_release_layer(VeskIO_hold* h);
VK_EXPORT VeskIO_list* VeskIO_list_alloc(void);
VK_EXPORT void    VeskIO_list_free(VeskIO_list* list);
VK_EXPORT void    VeskIO_list_push(VeskIO_list* list, VeskIO_layer_tab* tab, SV* arg);
VK_EXPORT VeskIO_list* VeskIO_clone_list(VeskIO_list* proto);
VK_EXPORT SV*     VeskIO_arg_fetch(VeskIO_list* av, IV n);
VK_EXPORT VeskIO_layer_tab* VeskIO_layer_fetch(VeskIO_list* av, IV n, VeskIO_layer_tab* def);
VK_EXPORT void    VeskIO_destruct(void);
VK_EXPORT void    VeskIO_cleanup(void);
VK_EXPORT void    VeskIO_teardown(void);
VK_EXPORT void    VeskIO_init(void);
VK_EXPORT void    VeskIO_debug(const char* fmt, ...) VK_PRINTF(1, 2);

/* Registry, specifications, defaults, pseudo-layers. */
VK_EXPORT void    VeskIO_define_layer(VeskIO_layer_tab* tab);
VK_EXPORT VeskIO_layer_tab* VeskIO_find_layer(const char* name, STRLEN len, int load);
VK_EXPORT int     VeskIO_parse_layers(VeskIO_list* av, const char* names);
VK_EXPORT VeskIO_list* VeskIO_default_layers(void);
VK_EXPORT void    VeskIO_default_buffer(VeskIO_list* av);
VK_EXPORT VeskIO_layer_tab* VeskIO_default_layer(IV n);
VK_EXPORT const char* Vesk_VeskIO_context_layers(const char* mode);
VK_EXPORT AV*     VeskIO_get_layers(VeskIO* f);
VK_EXPORT SV*     VeskIO_tab_sv(VeskIO_layer_tab* tab);
VK_EXPORT void    Vesk_boot_core_VeskIO(void);
VK_EXPORT IV      VeskIORaw_pushed(VeskIO* f, const char* mode, SV* arg, VeskIO_layer_tab* tab);
VK_EXPORT VeskIO* VeskIORaw_open(VeskIO_layer_tab* self, VeskIO_list* layers, IV n, const char* mode,
                                 int fd, int imode, int perm, VeskIO* old, int narg, SV** args);
VK_EXPORT IV      VeskIOUtf8_pushed(VeskIO* f, const char* mode, SV* arg, VeskIO_layer_tab* tab);
VK_EXPORT IV      VeskIOPop_pushed(VeskIO* f, const char* mode, SV* arg, VeskIO_layer_tab* tab);

/* Dispatch to the top layer. */
VK_EXPORT SSize_t Vesk_VeskIO_read(VeskIO* f, void* vbuf, Size_t count);
VK_EXPORT SSize_t Vesk_VeskIO_unread(VeskIO* f, const void* vbuf, Size_t count);
VK_EXPORT SSize_t Vesk_VeskIO_write(VeskIO* f, const void* vbuf, Size_t count);
VK_EXPORT int     Vesk_VeskIO_seek(VeskIO* f, Off_t offset, int whence);
VK_EXPORT Off_t   Vesk_VeskIO_tell(VeskIO* f);
VK_EXPORT int     Vesk_VeskIO_flush(VeskIO* f);
VK_EXPORT int     Vesk_VeskIO_fill(VeskIO* f);
VK_EXPORT int     Vesk_VeskIO_eof(VeskIO* f);
VK_EXPORT int     Vesk_VeskIO_error(VeskIO* f);
VK_EXPORT void    Vesk_VeskIO_clearerr(VeskIO* f);
VK_EXPORT void    Vesk_VeskIO_setlinebuf(VeskIO* f);
VK_EXPORT int     Vesk_VeskIO_fileno(VeskIO* f);
VK_EXPORT int     Vesk_VeskIO_close(VeskIO* f);
VK_EXPORT char*   Vesk_VeskIO_get_base(VeskIO* f);
VK_EXPORT SSize_t Vesk_VeskIO_get_bufsiz(VeskIO* f);
VK_EXPORT char*   Vesk_VeskIO_get_ptr(VeskIO* f);
VK_EXPORT SSize_t Vesk_VeskIO_get_cnt(VeskIO* f);
VK_EXPORT void    Vesk_VeskIO_set_ptrcnt(VeskIO* f, char* ptr, SSize_t cnt);
VK_EXPORT void    Vesk_VeskIO_set_cnt(VeskIO* f, SSize_t cnt);
VK_EXPORT int     VeskIO_has_base(VeskIO* f);
VK_EXPORT int     VeskIO_has_cntptr(VeskIO* f);
VK_EXPORT int     VeskIO_canset_cnt(VeskIO* f);
VK_EXPORT int     VeskIO_fast_gets(VeskIO* f);
VK_EXPORT int     VeskIO_isutf8(VeskIO* f);
VK_EXPORT VeskIO* VeskIO_fdupopen(VeskIO* f, void* param, int flags);
VK_EXPORT int     VeskIO_intmode2str(int rawmode, char* mode, int* writing);
VK_EXPORT char*   VeskIO_modestr(VeskIO* f, char* buf);
VK_EXPORT SV*     VeskIO_sv_dup(SV* arg);

/* Generic layer methods. */
VK_EXPORT IV      VeskIOBase_pushed(VeskIO* f, const char* mode, SV* arg, VeskIO_layer_tab* tab);
VK_EXPORT IV      VeskIOBase_popped(VeskIO* f);
VK_EXPORT IV      VeskIOBase_binmode(VeskIO* f);
VK_EXPORT IV      VeskIOBase_fileno(VeskIO* f);
VK_EXPORT IV      VeskIOBase_close(VeskIO* f);
VK_EXPORT IV      VeskIOBase_eof(VeskIO* f);
VK_EXPORT IV      VeskIOBase_error(VeskIO* f);
VK_EXPORT void    VeskIOBase_clearerr(VeskIO* f);
VK_EXPORT void    VeskIOBase_setlinebuf(VeskIO* f);
VK_EXPORT VeskIO* VeskIOBase_dup(VeskIO* f, VeskIO* o, void* param, int flags);
VK_EXPORT IV      VeskIOBase_noop_ok(VeskIO* f);
VK_EXPORT IV      VeskIOBase_noop_fail(VeskIO* f);
VK_EXPORT SSize_t VeskIOBase_read(VeskIO* f, void* vbuf, Size_t count);
VK_EXPORT SSize_t VeskIOBase_unread(VeskIO* f, const void* vbuf, Size_t count);
VK_EXPORT void    VeskIOBase_flush_linebuf(void);

/* Unix layer and descriptor counts. */
VK_EXPORT void    VeskIOUnix_refcnt_inc(int fd);
VK_EXPORT int     VeskIOUnix_refcnt_dec(int fd);
VK_EXPORT int     VeskIOUnix_oflags(const char* mode);
VK_EXPORT void    VeskIOUnix_setfd(VeskIO* f, int fd, int imode);
VK_EXPORT IV      VeskIOUnix_pushed(VeskIO* f, const char* mode, SV* arg, VeskIO_layer_tab* tab);
VK_EXPORT VeskIO* VeskIOUnix_open(VeskIO_layer_tab* self, VeskIO_list* layers, IV n, const char* mode,
                                  int fd, int imode, int perm, VeskIO* f, int narg, SV** args);
VK_EXPORT IV      VeskIOUnix_fileno(VeskIO* f);
VK_EXPORT VeskIO* VeskIOUnix_dup(VeskIO* f, VeskIO* o, void* param, int flags);
VK_EXPORT SSize_t VeskIOUnix_read(VeskIO* f, void* vbuf, Size_t count);
VK_EXPORT SSize_t VeskIOUnix_write(VeskIO* f, const void* vbuf, Size_t count);
VK_EXPORT IV      VeskIOUnix_seek(VeskIO* f, Off_t offset, int whence);
VK_EXPORT Off_t   VeskIOUnix_tell(VeskIO* f);
VK_EXPORT IV      VeskIOUnix_close(VeskIO* f);

/* Buffering and pending layers. */
VK_EXPORT IV      VeskIOBuf_pushed(VeskIO* f, const char* mode, SV* arg, VeskIO_layer_tab* tab);
VK_EXPORT IV      VeskIOBuf_popped(VeskIO* f);
VK_EXPORT VeskIO* VeskIOBuf_open(VeskIO_layer_tab* self, VeskIO_list* layers, IV n, const char* mode,
                                 int fd, int imode, int perm, VeskIO* f, int narg, SV** args);
VK_EXPORT SSize_t VeskIOBuf_read(VeskIO* f, void* vbuf, Size_t count);
VK_EXPORT SSize_t VeskIOBuf_unread(VeskIO* f, const void* vbuf, Size_t count);
VK_EXPORT SSize_t VeskIOBuf_write(VeskIO* f, const void* vbuf, Size_t count);
VK_EXPORT IV      VeskIOBuf_seek(VeskIO* f, Off_t offset, int whence);
VK_EXPORT Off_t   VeskIOBuf_tell(VeskIO* f);
VK_EXPORT IV      VeskIOBuf_close(VeskIO* f);
VK_EXPORT IV      VeskIOBuf_flush(VeskIO* f);
VK_EXPORT IV      VeskIOBuf_fill(VeskIO* f);
VK_EXPORT char*   VeskIOBuf_get_base(VeskIO* f);
VK_EXPORT SSize_t VeskIOBuf_bufsiz(VeskIO* f);
VK_EXPORT char*   VeskIOBuf_get_ptr(VeskIO* f);
VK_EXPORT SSize_t VeskIOBuf_get_cnt(VeskIO* f);
VK_EXPORT void    VeskIOBuf_set_ptrcnt(VeskIO* f, char* ptr, SSize_t cnt);
VK_EXPORT VeskIO* VeskIOBuf_dup(VeskIO* f, VeskIO* o, void* param, int flags);

/* Stdio-style functions and stream exchange. */
VK_EXPORT int     VeskIO_getc(VeskIO* f);
VK_EXPORT int     VeskIO_ungetc(VeskIO* f, int ch);
VK_EXPORT int     VeskIO_putc(VeskIO* f, int ch);
VK_EXPORT int     VeskIO_puts(VeskIO* f, const char* s);
VK_EXPORT void    VeskIO_rewind(VeskIO* f);
VK_EXPORT SSize_t VeskIO_vprintf(VeskIO* f, const char* fmt, va_list ap);
VK_EXPORT SSize_t VeskIO_printf(VeskIO* f, const char* fmt, ...) VK_PRINTF(2, 3);
VK_EXPORT SSize_t VeskIO_stdoutf(const char* fmt, ...) VK_PRINTF(1, 2);
VK_EXPORT int     VeskIO_vsprintf(char* s, int n, const char* fmt, va_list ap);
VK_EXPORT int     VeskIO_sprintf(char* s, int n, const char* fmt, ...) VK_PRINTF(3, 4);
VK_EXPORT int     VeskIO_getpos(VeskIO* f, SV* pos);
VK_EXPORT int     VeskIO_setpos(VeskIO* f, SV* pos);
VK_EXPORT VK_NORETURN char* VeskIO_getname(VeskIO* f, char* buf);
VK_EXPORT int     vesksio_binmode(void);
VK_EXPORT VeskIO* VeskIO_importFILE(FILE* stdio, const char* mode);
VK_EXPORT FILE*   VeskIO_exportFILE(VeskIO* f, const char* mode);
VK_EXPORT FILE*   VeskIO_findFILE(VeskIO* f);
VK_EXPORT void    VeskIO_releaseFILE(VeskIO* p, FILE* f);

/* Opening handles, changing stacks, standard streams. */
VK_EXPORT VeskIO* VeskIO_openn(const char* layers, const char* mode, int fd, int imode, int perm,
                               VeskIO* f, int narg, SV** args);
VK_EXPORT VeskIO_list* VeskIO_resolve_layers(const char* layers, const char* mode, int narg, SV** args);
VK_EXPORT VeskIO_layer_tab* VeskIO_layer_from_ref(SV* sv);
VK_EXPORT int     VeskIO_apply_layera(VeskIO* f, const char* mode, VeskIO_list* layers, IV n, IV max);
VK_EXPORT int     VeskIO_apply_layers(VeskIO* f, const char* mode, const char* names);
VK_EXPORT int     VeskIO_binmode(VeskIO* f, int iotype, int mode, const char* names);
VK_EXPORT void    VeskIO_stdstreams(void);
VK_EXPORT VeskIO* Vesk_VeskIO_stdin(void);
VK_EXPORT VeskIO* Vesk_VeskIO_stdout(void);
VK_EXPORT VeskIO* Vesk_VeskIO_stderr(void);
VK_EXPORT VeskIO* VeskIO_fdopen(int fd, const char* mode);
VK_EXPORT VeskIO* VeskIO_open(const char* path, const char* mode);
VK_EXPORT VeskIO* VeskIO_reopen(const char* path, const char* mode, VeskIO* f);
VK_EXPORT VeskIO* VeskIO_tmpfile(void);


/* Handle operations on I/O values, printing, running programs. */
VK_EXPORT extern GV*  VK_defoutgv;           /* default output handle */
VK_EXPORT extern GV*  VK_argvgv;             /* the ARGV glob */
VK_EXPORT extern GV*  VK_ofsgv;              /* the glob of $, */
VK_EXPORT extern SV*  VK_ors_sv;             /* $\ (null when unset) */
VK_EXPORT extern char** VK_Argv;
VK_EXPORT extern char*  VK_Cmd;
VK_EXPORT extern const char VK_sh_path[];
VK_EXPORT extern const char VK_cshname[];
VK_EXPORT extern struct sigaction VK_sigfpe_saved;
VK_EXPORT bool    Vesk_io_close(IO* io, bool not_implicit);
VK_EXPORT bool    Vesk_do_close(GV* gv, bool not_implicit);
VK_EXPORT Off_t   Vesk_do_tell(GV* gv);
VK_EXPORT bool    Vesk_do_seek(GV* gv, Off_t pos, int whence);
VK_EXPORT Off_t   Vesk_do_sysseek(GV* gv, Off_t pos, int whence);
VK_EXPORT int     Vesk_mode_from_discipline(const char* s, STRLEN len);
VK_EXPORT bool    Vesk_do_print(SV* sv, VeskIO* fp);
VK_EXPORT GV*     Vesk_setdefout(GV* gv);
VK_EXPORT bool    Vesk_do_aexec5(SV* really, SV** mark, SV** sp, int fd, bool do_report);
VK_EXPORT bool    Vesk_do_exec3(const char* cmd, int fd, bool do_report);
VK_EXPORT void    Vesk_do_execfree(void);
VK_EXPORT void    Vesk_report_evil_fh(const GV* gv, const IO* io, I32 op);

/* System V IPC engines: the operands sit above `mark`, the result is the
 * system call's (-1 with errno set on failure). */
VK_EXPORT I32     Vesk_do_ipcget(I32 optype, SV** mark, SV** sp);
VK_EXPORT I32     Vesk_do_ipcctl(I32 optype, SV** mark, SV** sp);
VK_EXPORT I32     Vesk_do_msgsnd(SV** mark, SV** sp);
VK_EXPORT I32     Vesk_do_msgrcv(SV** mark, SV** sp);
VK_EXPORT I32     Vesk_do_semop(SV** mark, SV** sp);
VK_EXPORT I32     Vesk_do_shmio(I32 optype, SV** mark, SV** sp);

/* Record reader: the input record separator $/ and one record of a handle. */
VK_EXPORT char*   Vesk_sv_gets(SV* sv, VeskIO* fp, I32 append);

VESK_EXTERN_C_END

#ifdef __cplusplus
/* A hold for the span of one C++ scope, released however the scope is
 * left (a die in the script code unwinds through it). `live()` after the
 * script code says whether the instance is still on a stack; only then
 * may its fields be touched again. */
class VeskIO_layer_hold {
public:
    explicit VeskIO_layer_hold(VeskIOl* l) { VeskIO_hold_layer(&h_, l); }
    ~VeskIO_layer_hold() { (void)VeskIO_release_layer(&h_); }
    VeskIO_layer_hold(const VeskIO_layer_hold&) = delete;
    VeskIO_layer_hold& operator=(const VeskIO_layer_hold&) = delete;
    bool live() const { return !h_.popped; }
    VeskIO_hold* record() { return &h_; }

private:
    VeskIO_hold h_;
};
#endif

