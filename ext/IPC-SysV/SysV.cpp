/* SysV.cpp: IPC::SysV's compiled half: what the core System V IPC
 * operators lack. It turns the system's status records of message
 * queues, semaphore sets and shared-memory segments into arrays and back,
 * computes keys with ftok, attaches and detaches segments, and copies
 * bytes between strings and attached segments.
 *
 * A status object is an array blessed into IPC::Msg::stat,
 * IPC::Semaphore::stat or IPC::SharedMem::stat; its elements are fields
 * of the record in a fixed order (the tables below), and the packed form
 * is the whole record as the IPC control calls read and write it.
 *
 * An attached segment's address crosses the script interface as 8 bytes.
 * Every attachment made here is remembered with its size, and memread and
 * memwrite touch memory only inside a segment attached here and still
 * attached: an address made up by a script is refused, never followed. */
#include "extsupport.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <type_traits>
#include <unistd.h>

/* The page size, asked each time the name is looked up. */
#undef SHMLBA
#define SHMLBA sysconf(_SC_PAGESIZE)
#include "SysV_constants.h"

static constexpr const char* XS_VERSION = "2.01";

/* Bytes of an address string: a machine address in native order. */
static constexpr STRLEN ADDRESS_BYTES = 8;
static_assert(sizeof(void*) == ADDRESS_BYTES, "an address string holds one pointer");

/* One field of a status record: where it lies, how wide it is. */
struct stat_field {
    size_t offset;
    U8 size;
    bool is_signed;
};
#define FIELD(record, member)                                                       \
    stat_field{offsetof(record, member), (U8)sizeof(((record*)nullptr)->member),    \
               std::is_signed_v<decltype(((record*)nullptr)->member)>}
#define PERM_FIELDS(record, perm)                                                   \
    FIELD(record, perm.uid), FIELD(record, perm.gid), FIELD(record, perm.cuid),     \
    FIELD(record, perm.cgid), FIELD(record, perm.mode)

/* A status class: its name, its record's size and its fields in the
 * order of the array's elements. */
struct stat_class {
    const char* name;
    size_t record_size;
    const stat_field* fields;
    size_t nfields;
};

static const stat_field S_msg_fields[] = {
    PERM_FIELDS(struct msqid_ds, msg_perm),
    FIELD(struct msqid_ds, msg_qnum), FIELD(struct msqid_ds, msg_qbytes),
    FIELD(struct msqid_ds, msg_lspid), FIELD(struct msqid_ds, msg_lrpid),
    FIELD(struct msqid_ds, msg_stime), FIELD(struct msqid_ds, msg_rtime),
    FIELD(struct msqid_ds, msg_ctime),
};
static const stat_field S_sem_fields[] = {
    PERM_FIELDS(struct semid_ds, sem_perm),
    FIELD(struct semid_ds, sem_ctime), FIELD(struct semid_ds, sem_otime),
    FIELD(struct semid_ds, sem_nsems),
};
static const stat_field S_shm_fields[] = {
    PERM_FIELDS(struct shmid_ds, shm_perm),
    FIELD(struct shmid_ds, shm_segsz), FIELD(struct shmid_ds, shm_lpid),
    FIELD(struct shmid_ds, shm_cpid), FIELD(struct shmid_ds, shm_nattch),
    FIELD(struct shmid_ds, shm_atime), FIELD(struct shmid_ds, shm_dtime),
    FIELD(struct shmid_ds, shm_ctime),
};
#undef PERM_FIELDS
#undef FIELD

#define STAT_CLASS(name, record, fields) \
    stat_class{name, sizeof(record), fields, sizeof(fields) / sizeof(fields[0])}
static const stat_class S_msg_stat = STAT_CLASS("IPC::Msg::stat", struct msqid_ds, S_msg_fields);
static const stat_class S_sem_stat =
    STAT_CLASS("IPC::Semaphore::stat", struct semid_ds, S_sem_fields);
static const stat_class S_shm_stat =
    STAT_CLASS("IPC::SharedMem::stat", struct shmid_ds, S_shm_fields);
#undef STAT_CLASS

/* The larger of the three records: the buffer pack fills. */
static constexpr size_t MAX_RECORD =
    std::max({sizeof(struct msqid_ds), sizeof(struct semid_ds), sizeof(struct shmid_ds)});

static void S_store_field(char* record, const stat_field& f, IV value) {
    char* const p = record + f.offset;
    switch (f.size) {
    case 1: { const U8 v = (U8)value; memcpy(p, &v, 1); break; }
    case 2: { const U16 v = (U16)value; memcpy(p, &v, 2); break; }
    case 4: { const U32 v = (U32)value; memcpy(p, &v, 4); break; }
    default: { const U64 v = (U64)value; memcpy(p, &v, 8); break; }
    }
}

static SV* S_fetch_field(const char* record, const stat_field& f) {
    const char* const p = record + f.offset;
    U64 bits = 0;
    switch (f.size) {
    case 1: { U8 v; memcpy(&v, p, 1); bits = v; break; }
    case 2: { U16 v; memcpy(&v, p, 2); bits = v; break; }
    case 4: { U32 v; memcpy(&v, p, 4); bits = v; break; }
    default: memcpy(&bits, p, 8); break;
    }
    if (!f.is_signed)
        return Vesk_newSVuv(bits);
    /* Sign-extend from the field's width. */
    const unsigned shift = 64 - 8 * f.size;
    return Vesk_newSViv((IV)(bits << shift) >> shift);
}

/* The object's array, after checking that it is one of the class (the
 * class itself, not a subclass). */
static AV* S_stat_array(SV* obj, const stat_class& c, const char* method) {
    if (!Vesk_sv_isa(obj, c.name) || SvTYPE(SvRV(obj)) != SVt_PVAV)
        Vesk_croak("Method %s not called a %s object", method, c.name);
    return (AV*)SvRV(obj);
}

static void S_stat_pack(CV* cv, const stat_class& c) {
    dXSARGS;
    if (items != 1)
        Vesk_croak_xs_usage(cv, "obj");
    AV* const av = S_stat_array(ST(0), c, "pack");
    char record[MAX_RECORD];
    memset(record, 0, sizeof record);
    for (size_t i = 0; i < c.nfields; i++) {
        SV** const elem = Vesk_av_fetch(av, (I32)i, 0);
        if (elem)
            S_store_field(record, c.fields[i], SvIV(*elem));
    }
    ST(0) = Vesk_sv_2mortal(Vesk_newSVpvn(record, c.record_size));
    XSRETURN(1);
}

static void S_stat_unpack(CV* cv, const stat_class& c) {
    dXSARGS;
    if (items != 2)
        Vesk_croak_xs_usage(cv, "obj, ds");
    AV* const av = S_stat_array(ST(0), c, "unpack");
    STRLEN len;
    const char* const ds = Vesk_sv_2pvbyte(ST(1), &len);
    if (len != c.record_size)
        ext_croak_bad_arg_length(c.name, len, c.record_size);
    char record[MAX_RECORD];
    memcpy(record, ds, len);
    for (size_t i = 0; i < c.nfields; i++)
        Vesk_av_store(av, (I32)i, S_fetch_field(record, c.fields[i]));
    XSRETURN_EMPTY;
}

XS(XS_IPC__Msg__stat_pack) { S_stat_pack(cv, S_msg_stat); }
XS(XS_IPC__Msg__stat_unpack) { S_stat_unpack(cv, S_msg_stat); }
XS(XS_IPC__Semaphore__stat_pack) { S_stat_pack(cv, S_sem_stat); }
XS(XS_IPC__Semaphore__stat_unpack) { S_stat_unpack(cv, S_sem_stat); }
XS(XS_IPC__SharedMem__stat_pack) { S_stat_pack(cv, S_shm_stat); }
XS(XS_IPC__SharedMem__stat_unpack) { S_stat_unpack(cv, S_shm_stat); }

/* The segments attached through shmat here, newest first. */
struct attachment {
    attachment* next;
    char* addr;
    size_t size;
    bool read_only;
};
static attachment* S_attached = nullptr;

static void S_remember(char* addr, size_t size, bool read_only) {
    attachment* const a = (attachment*)malloc(sizeof *a);
    if (!a)
        Vesk_croak("Out of memory!");
    *a = attachment{S_attached, addr, size, read_only};
    S_attached = a;
}

static void S_forget(const char* addr) {
    for (attachment** p = &S_attached; *p; p = &(*p)->next) {
        if ((*p)->addr == addr) {
            attachment* const gone = *p;
            *p = gone->next;
            free(gone);
            return;
        }
    }
}

/* The address an 8-byte address string holds. */
static char* S_address(SV* sv) {
    STRLEN len;
    const char* const s = SvPV(sv, len);
    if (len != ADDRESS_BYTES)
        Vesk_croak("invalid address value");
    char* addr;
    memcpy(&addr, s, sizeof addr);
    return addr;
}

/* The attachment holding pos .. pos + size of the segment at the
 * address, for a copy in or out of it. */
static const attachment* S_checked_range(SV* addr_sv, I32 pos, I32 size, const char* fname) {
    char* const addr = S_address(addr_sv);
    const attachment* a = S_attached;
    while (a && a->addr != addr)
        a = a->next;
    if (!a)
        Vesk_croak("invalid address value");
    if (pos < 0 || size < 0 || (size_t)pos + (size_t)size > a->size)
        Vesk_croak("%s: pos %d and size %d lie outside the attached segment of %lu bytes",
                   fname, (int)pos, (int)size, (unsigned long)a->size);
    return a;
}

XS(XS_IPC__SysV_ftok) {
    dXSARGS;
    if (items < 1 || items > 2)
        Vesk_croak_xs_usage(cv, "path, id = &VK_sv_undef");
    STRLEN len;
    const char* const path = SvPV(ST(0), len);
    SV* const id = items > 1 ? ST(1) : &VK_sv_undef;
    SvGETMAGIC(id);
    int proj_id;
    if (!SvOK(id))
        proj_id = 1;
    else if (SvIOK(id))
        proj_id = (int)SvIVX(id);
    else if (SvPOK(id) && SvCUR(id) == 1)
        proj_id = (U8)*SvPVX(id);
    else
        Vesk_croak("invalid project id");
    /* A path with a NUL inside names no file: taken up to the NUL, it
     * would give the key of another one. */
    if (memchr(path, '\0', len)) {
        errno = ENOENT;
        XSRETURN_UNDEF;
    }
    const key_t key = ftok(path, proj_id);
    if (key == (key_t)-1)
        XSRETURN_UNDEF;
    ST(0) = ext_target_iv((IV)key);
    XSRETURN(1);
}

XS(XS_IPC__SysV_shmat) {
    dXSARGS;
    if (items != 3)
        Vesk_croak_xs_usage(cv, "id, addr, flag");
    const int id = (int)SvIV(ST(0));
    SvGETMAGIC(ST(1));
    const void* const want = SvOK(ST(1)) ? S_address(ST(1)) : nullptr;
    const int flag = (int)SvIV(ST(2));
    char* const addr = (char*)shmat(id, want, flag);
    if (addr == (char*)-1)
        XSRETURN_UNDEF;
    struct shmid_ds ds;
    const size_t size = shmctl(id, IPC_STAT, &ds) == 0 ? ds.shm_segsz : 0;
    S_remember(addr, size, (flag & SHM_RDONLY) != 0);
    ST(0) = Vesk_sv_2mortal(Vesk_newSVpvn((const char*)&addr, ADDRESS_BYTES));
    XSRETURN(1);
}

XS(XS_IPC__SysV_shmdt) {
    dXSARGS;
    if (items != 1)
        Vesk_croak_xs_usage(cv, "addr");
    char* const addr = S_address(ST(0));
    const int r = shmdt(addr);
    if (r == -1)
        XSRETURN_UNDEF;
    S_forget(addr);
    ST(0) = ext_target_iv(r);
    XSRETURN(1);
}

XS(XS_IPC__SysV_memread) {
    dXSARGS;
    if (items != 4)
        Vesk_croak_xs_usage(cv, "addr, sv, pos, size");
    SV* const sv = ST(1);
    const I32 pos = (I32)SvIV(ST(2));
    const I32 size = (I32)SvIV(ST(3));
    const attachment* const a = S_checked_range(ST(0), pos, size, "memread");
    SvGETMAGIC(sv);
    if (!SvOK(sv))
        Vesk_sv_setpvn(sv, "", 0);
    /* Whatever it held is replaced by bytes: a character string need
     * not fit in bytes first. */
    STRLEN len;
    (void)SvPV_force_nomg(sv, len);
    char* const buf = SvGROW(sv, (STRLEN)size + 1);
    memcpy(buf, a->addr + pos, (size_t)size);
    SvCUR_set(sv, (STRLEN)size);
    buf[size] = '\0';
    SvPOK_only(sv);
    SvSETMAGIC(sv);
    if (VK_tainting)
        Vesk_sv_magic(sv, nullptr, 't', nullptr, 0);
    XSRETURN_YES;
}

XS(XS_IPC__SysV_memwrite) {
    dXSARGS;
    if (items != 4)
        Vesk_croak_xs_usage(cv, "addr, sv, pos, size");
    const I32 pos = (I32)SvIV(ST(2));
    const I32 size = (I32)SvIV(ST(3));
    const attachment* const a = S_checked_range(ST(0), pos, size, "memwrite");
    if (a->read_only)
        Vesk_croak("memwrite: the segment is attached read-only");
    STRLEN n;
    const char* const s = SvPV(ST(1), n);
    const size_t copied = n < (size_t)size ? n : (size_t)size;
    memcpy(a->addr + pos, s, copied);
    memset(a->addr + pos + copied, 0, (size_t)size - copied);
    XSRETURN_YES;
}

XS(XS_IPC__SysV__constant) {
    ext_lookup_constant_xs(cv, "IPC::SysV", ipc_sysv_lookup);
}

static const xs_function S_functions[] = {
    {"IPC::Msg::stat::pack", XS_IPC__Msg__stat_pack, "$"},
    {"IPC::Msg::stat::unpack", XS_IPC__Msg__stat_unpack, "$$"},
    {"IPC::Semaphore::stat::pack", XS_IPC__Semaphore__stat_pack, "$"},
    {"IPC::Semaphore::stat::unpack", XS_IPC__Semaphore__stat_unpack, "$$"},
    {"IPC::SharedMem::stat::pack", XS_IPC__SharedMem__stat_pack, "$"},
    {"IPC::SharedMem::stat::unpack", XS_IPC__SharedMem__stat_unpack, "$$"},
    {"IPC::SysV::ftok", XS_IPC__SysV_ftok, "$;$"},
    {"IPC::SysV::memread", XS_IPC__SysV_memread, "$$$$"},
    {"IPC::SysV::memwrite", XS_IPC__SysV_memwrite, "$$$$"},
    {"IPC::SysV::shmat", XS_IPC__SysV_shmat, "$$$"},
    {"IPC::SysV::shmdt", XS_IPC__SysV_shmdt, "$"},
    {"IPC::SysV::_constant", XS_IPC__SysV__constant, "$"},
    {nullptr, nullptr, nullptr},
};

extern "C" VK_EXPORT void boot_IPC__SysV(CV* cv) {
    dXSARGS;
    Vesk_xs_version_bootcheck(ax, items, XS_VERSION);
    Vesk_xs_register(S_functions, "SysV.c");
    Vesk_xs_boot_epilog(ax);
}
