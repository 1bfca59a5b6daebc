/* TreeTie.cpp: hashes and arrays tied to Berkeley DB databases: opening
 * with the info objects, the script subs the library calls back, the tie
 * methods, the record API of flags and 0/1/-1 statuses (get, put, del,
 * seq, fd, sync) and the whole-array methods of record-number databases.
 *
 * A callback that dies unwinds through the library's own frames, so the
 * library's state for that database is unknown from then on: the handle
 * is marked aborted, every later method refuses it, and it is never
 * closed (closing could write half-done pages). Its library handle is
 * kept on a list of abandoned databases rather than lost.
 *
 * A database with a file is written through: after every change the
 * library's cache holds no dirty page. The file is first given room for
 * every page the change created (new pages lie past the end of the file
 * until written), so a full disk fails there, before any page of the
 * change reaches the file; the dirty pages are then written. The file
 * thus always holds the database as of the last change that succeeded.
 * When either step fails the handle closes its database without writing
 * the cache, and the change fails with the system's error. Left in the
 * cache, pages that cannot be written would fill it, and the library
 * waits forever for a clean page. */
#include "TreeTie.h"
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include "TreeTie_constants.h"

static constexpr const char* PACKAGE = "TreeTie";
static constexpr const char* XS_VERSION = "1.82";

treetie_handle* current_handle = nullptr;
/* The record number of the key being passed to the library. */
static db_recno_t recno_key;

/* Library handles of aborted databases, kept reachable and never closed. */
struct abandoned_db {
    DB* dbp;
    abandoned_db* next;
};
static abandoned_db* S_abandoned = nullptr;

/* ---------------------------------------------------------------------- */
/* Locating the handle                                                    */
/* ---------------------------------------------------------------------- */
static treetie_handle* S_handle_as(const CV* cv, SV* db, bool qualified) {
    treetie_handle* const h = (treetie_handle*)ext_dbm_record(cv, db, PACKAGE, qualified);
    if (h->aborted)
        Vesk_croak("TreeTie: the database is unusable after an error in a callback");
    if (!h->dbp)
        Vesk_croak("TreeTie: the database was closed after a failed write: %s",
                   db_strerror(h->write_error));
    current_handle = h;
    return h;
}
static treetie_handle* S_handle(const CV* cv, SV* db) { return S_handle_as(cv, db, true); }
static dbm_filters* S_filters(const CV* cv, SV* db) { return &S_handle(cv, db)->filters; }

/* ---------------------------------------------------------------------- */
/* Callbacks from the library                                             */
/* ---------------------------------------------------------------------- */
/* A callback's error leaves the library's state unknown. */
static void tidyUp(treetie_handle* h) {
    h->aborted = 1;
}

struct callback_kind {
    SV* treetie_handle::*sub;
    U8 treetie_handle::*busy;
    const char* recursion;   /* message when the sub is re-entered */
    const char* count;       /* message when it gives other than one value */
};
static const callback_kind S_compare_cb = {
    &treetie_handle::compare, &treetie_handle::in_compare,
    "TreeTie btree_compare: recursion detected\n",
    "TreeTie btree_compare: expected 1 return value from compare sub, got %d\n"};
static const callback_kind S_prefix_cb = {
    &treetie_handle::prefix, &treetie_handle::in_prefix,
    "TreeTie btree_prefix: recursion detected\n",
    "TreeTie btree_prefix: expected 1 return value from prefix sub, got %d\n"};
static const callback_kind S_hash_cb = {
    &treetie_handle::hash, &treetie_handle::in_hash,
    "TreeTie hash callback: recursion detected\n",
    "TreeTie hash_cb: expected 1 return value from hash sub, got %d\n"};

/* Calls the handle's sub of that kind with one or two byte strings and
 * gives its one result as an integer. */
static IV S_callback(const callback_kind& kind, const void* a, size_t alen, const void* b,
                     size_t blen, bool two) {
    treetie_handle* const h = current_handle;
    if (h->*kind.busy) {
        tidyUp(h);
        Vesk_croak("%s", kind.recursion);
    }
    ENTER;
    SAVETMPS;
    Vesk_save_vptr(&current_handle);
    h->*kind.busy = 0;
    Vesk_save_I8((I8*)&(h->*kind.busy));
    h->*kind.busy = 1;
    SV** sp = VK_stack_sp;
    PUSHMARK(sp);
    EXTEND(sp, 2);
    PUSHs(Vesk_sv_2mortal(Vesk_newSVpvn((const char*)a, alen)));
    if (two)
        PUSHs(Vesk_sv_2mortal(Vesk_newSVpvn((const char*)b, blen)));
    PUTBACK;
    I32 count;
    try {
        count = Vesk_call_sv(h->*kind.sub, G_SCALAR);
    } catch (...) {
        /* The sub died: the error is on its way out through the library. */
        tidyUp(h);
        throw;
    }
    SPAGAIN;
    if (count != 1) {
        tidyUp(h);
        Vesk_croak(kind.count, (int)count);
    }
    const IV result = SvIV(*sp);
    sp--;
    PUTBACK;
    FREETMPS;
    LEAVE;
    return result;
}

static int btree_compare(DB*, const DBT* a, const DBT* b) {
    return (int)S_callback(S_compare_cb, a->data, a->size, b->data, b->size, true);
}

static size_t btree_prefix(DB*, const DBT* a, const DBT* b) {
    return (size_t)S_callback(S_prefix_cb, a->data, a->size, b->data, b->size, true);
}

static u_int32_t hash_cb(DB*, const void* data, u_int32_t size) {
    return (u_int32_t)S_callback(S_hash_cb, data, size, nullptr, 0, false);
}

/* The library's error messages, kept in $TreeTie::Error. */
static void db_errcall_cb(const DB_ENV*, const char* prefix, const char* message) {
    SV* const sv = Vesk_get_sv("TreeTie::Error", 0);
    if (!sv)
        return;
    if (prefix)
        Vesk_sv_setpvf(sv, "%s: %s", prefix, message);
    else
        Vesk_sv_setpv(sv, message);
}

/* ---------------------------------------------------------------------- */
/* Opening                                                                */
/* ---------------------------------------------------------------------- */
/* A setting of an info object: present, or present and defined. */
static SV* S_setting(HV* got, const char* key, bool need_defined) {
    SV** const svp = hv_fetch(got, key, (I32)strlen(key), 0);
    if (!svp)
        return nullptr;
    SvGETMAGIC(*svp);
    return need_defined && !SvOK(*svp) ? nullptr : *svp;
}

static U32 S_unsigned(SV* sv) { return (U32)SvUV(sv); }

/* The settings common to btree and record-number databases. */
static void S_cache_page_order(DB* dbp, HV* got, const char* pagesize_key) {
    if (SV* const sv = S_setting(got, "cachesize", false))
        (void)dbp->set_cachesize(dbp, 0, S_unsigned(sv), 0);
    if (SV* const sv = S_setting(got, pagesize_key, false))
        (void)dbp->set_pagesize(dbp, S_unsigned(sv));
    if (SV* const sv = S_setting(got, "lorder", false))
        (void)dbp->set_lorder(dbp, (int)SvIV(sv));
}

enum info_kind { INFO_NONE, INFO_HASH, INFO_BTREE, INFO_RECNO };

/* What the info argument asks for; dies for an unusable one. The
 * settings hash comes back in *got. */
static info_kind S_info_kind(SV* info, bool is_hash, HV** got) {
    if (!info)
        return INFO_NONE;
    if (!SvROK(info))
        Vesk_croak("type parameter is not a reference");
    SV** const svp = SvTYPE(SvRV(info)) == SVt_PVHV
                         ? hv_fetch((HV*)SvRV(info), "GOT", 3, 0) : nullptr;
    if (svp)
        SvGETMAGIC(*svp);
    if (!svp || !SvOK(*svp) || !SvROK(*svp) || SvTYPE(SvRV(*svp)) != SVt_PVHV)
        Vesk_croak("internal error");
    *got = (HV*)SvRV(*svp);
    if (Vesk_sv_isa(info, "TreeTie::HASHINFO")) {
        if (!is_hash)
            Vesk_croak("TreeTie can only tie an associative array to a DB_HASH database");
        return INFO_HASH;
    }
    if (Vesk_sv_isa(info, "TreeTie::BTREEINFO")) {
        if (!is_hash)
            Vesk_croak("TreeTie can only tie an associative array to a DB_BTREE database");
        return INFO_BTREE;
    }
    if (Vesk_sv_isa(info, "TreeTie::RECNOINFO")) {
        if (is_hash)
            Vesk_croak("TreeTie can only tie an array to a DB_RECNO database");
        return INFO_RECNO;
    }
    Vesk_croak("type is not of type TreeTie::HASHINFO, TreeTie::BTREEINFO or TreeTie::RECNOINFO");
}

/* Applies the settings; gives the database file's name (for a
 * record-number database, "bfname"; the tie's file name is its text). */
static const char* S_apply_info(treetie_handle* h, info_kind kind, HV* got, const char* name) {
    DB* const dbp = h->dbp;
    switch (kind) {
    case INFO_NONE:
        return name;
    case INFO_HASH:
        h->type = DB_HASH;
        if (SV* const sv = S_setting(got, "hash", true)) {
            (void)dbp->set_h_hash(dbp, hash_cb);
            h->hash = Vesk_newSVsv(sv);
        }
        if (SV* const sv = S_setting(got, "ffactor", false))
            (void)dbp->set_h_ffactor(dbp, S_unsigned(sv));
        if (SV* const sv = S_setting(got, "nelem", false))
            (void)dbp->set_h_nelem(dbp, S_unsigned(sv));
        S_cache_page_order(dbp, got, "bsize");
        return name;
    case INFO_BTREE:
        h->type = DB_BTREE;
        if (SV* const sv = S_setting(got, "compare", true)) {
            (void)dbp->set_bt_compare(dbp, btree_compare);
            h->compare = Vesk_newSVsv(sv);
        }
        if (SV* const sv = S_setting(got, "prefix", true)) {
            (void)dbp->set_bt_prefix(dbp, btree_prefix);
            h->prefix = Vesk_newSVsv(sv);
        }
        if (SV* const sv = S_setting(got, "flags", false))
            (void)dbp->set_flags(dbp, S_unsigned(sv));
        S_cache_page_order(dbp, got, "psize");
        return name;
    case INFO_RECNO: {
        h->type = DB_RECNO;
        bool fixed = false;
        if (SV* const sv = S_setting(got, "flags", false))
            fixed = (SvIV(sv) & TREETIE_R_FIXEDLEN) != 0;
        S_cache_page_order(dbp, got, "psize");
        if (SV* const sv = S_setting(got, "bval", true)) {
            const int bval = SvPOK(sv) ? (int)(signed char)*SvPVX(sv) : (int)SvIV(sv);
            if (fixed)
                (void)dbp->set_re_pad(dbp, bval);
            else
                (void)dbp->set_re_delim(dbp, bval);
        }
        if (fixed)
            if (SV* const sv = S_setting(got, "reclen", false))
                (void)dbp->set_re_len(dbp, S_unsigned(sv));
        if (name)
            (void)dbp->set_re_source(dbp, name);
        const char* file = nullptr;
        if (SV* const sv = S_setting(got, "bfname", true))
            if (*SvPV_nolen(sv))
                file = SvPVX(sv);
        (void)dbp->set_flags(dbp, DB_RENUMBER);
        return file;
    }
    }
    return name;
}

/* The library's open flags for the platform's. */
static u_int32_t S_open_flags(int flags) {
    u_int32_t f = 0;
    if (flags & O_CREAT)
        f |= DB_CREATE;
    if (flags == O_RDONLY)
        f |= DB_RDONLY;
    if (flags & O_TRUNC)
        f |= DB_TRUNCATE;
    return f;
}

/* A record-number database keeps its records in the text file the tie
 * names; the database proper is the "bfname" file, or lives in memory.
 * O_CREAT creates a missing text file, which the library would only read.
 * One in memory is new at every open, whatever the flags say of the text,
 * so it is always created; the library cannot create a read-only one, so
 * for O_RDONLY the binding refuses the writes itself (and so never writes
 * the text back). Gives the library's open flags. */
static u_int32_t S_recno_open(treetie_handle* h, const char* source, const char* file, int flags,
                              int mode, u_int32_t open_flags) {
    if (source && (flags & O_CREAT)) {
        /* Only a missing file is made: an existing one is not opened here
         * at all (a pipe would wait for a reader). */
        const int fd = open(source, O_WRONLY | O_CREAT | O_EXCL, mode);
        if (fd >= 0)
            (void)close(fd);
    }
    if (file)
        return open_flags;
    if (open_flags & DB_RDONLY) {
        h->read_only = 1;
        open_flags &= ~(u_int32_t)DB_RDONLY;
    }
    return open_flags | DB_CREATE;
}

/* Whether a write may go to the library; a refused one fails as a write to
 * a read-only database does. */
static bool S_writable(const treetie_handle* h) { return !h->read_only; }
static constexpr int READ_ONLY_STATUS = EACCES;

static void S_free_handle(treetie_handle* h) {
    SvREFCNT_dec(h->hash);
    SvREFCNT_dec(h->compare);
    SvREFCNT_dec(h->prefix);
    ext_dbm_free_filters(&h->filters);
    Safefree(h);
}

/* The database file and the pages it has room for, read when it opens. */
static void S_note_file(treetie_handle* h) {
    DB* const dbp = h->dbp;
    struct stat st;
    int fd;
    if (dbp->fd(dbp, &fd) != 0 || dbp->get_pagesize(dbp, &h->pagesize) != 0 ||
        fstat(fd, &st) != 0 || h->pagesize == 0)
        return;
    h->file_fd = fd;
    h->extent = (db_pgno_t)(((uint64_t)st.st_size + h->pagesize - 1) / h->pagesize);
}

/* The library's own cache is 256 KB: a database bigger than that read at
 * random goes to the file for nearly every record. Without a size asked
 * for, an existing file gets a cache it fits in, up to 16 MB. */
static constexpr off_t DEFAULT_CACHE = 256 * 1024;
static constexpr off_t LARGEST_FILE_CACHE = 16 * 1024 * 1024;

static void S_cache_for_file(DB* dbp, const char* file) {
    struct stat st;
    if (stat(file, &st) != 0 || st.st_size <= DEFAULT_CACHE)
        return;
    const off_t want = st.st_size < LARGEST_FILE_CACHE ? st.st_size : LARGEST_FILE_CACHE;
    (void)dbp->set_cachesize(dbp, 0, (U32)want, 0);
}

/* Opens the database; the handle's dbp stays null when that fails. */
static treetie_handle* ParseOpenInfo(bool is_hash, const char* name, int flags, int mode,
                                     SV* info) {
    HV* got = nullptr;
    const info_kind kind = S_info_kind(info, is_hash, &got);
    treetie_handle* h;
    Newxz(h, 1, treetie_handle);
    h->type = DB_HASH;
    h->in_memory = name ? 0 : 1;
    current_handle = h;
    if (db_create(&h->dbp, nullptr, 0) != 0) {
        h->dbp = nullptr;
        return h;
    }
    DB* const dbp = h->dbp;
    dbp->set_errcall(dbp, db_errcall_cb);
    const char* const file = S_apply_info(h, kind, got, name);
    if (file && !(got && S_setting(got, "cachesize", true)))
        S_cache_for_file(dbp, file);
    u_int32_t open_flags = S_open_flags(flags);
    if (kind == INFO_RECNO)
        open_flags = S_recno_open(h, name, file, flags, mode, open_flags);
    int status = dbp->open(dbp, nullptr, file, nullptr, (DBTYPE)h->type, open_flags, mode);
    if (status == 0)
        status = dbp->cursor(dbp, nullptr, &h->cursor, 0);
    h->file_fd = -1;
    if (status == 0 && file)
        S_note_file(h);
    if (status != 0) {
        (void)dbp->close(dbp, 0);
        h->dbp = nullptr;
    }
    return h;
}

XS(XS_TreeTie_DoTie_) {
    dXSARGS;
    if (items < 2 || items > 6)
        Vesk_croak_xs_usage(cv, "isHASH, dbtype, name=undef, flags=O_CREAT|O_RDWR, mode=0666, "
                                "type=DB_HASH");
    const bool is_hash = SvIV(ST(0)) != 0;
    const char* const dbtype = SvPV_nolen(ST(1));
    const char* name = nullptr;
    if (items >= 3 && SvOK(ST(2)))
        name = SvPV_nolen(ST(2));
    const int flags = items >= 4 ? (int)SvIV(ST(3)) : O_CREAT | O_RDWR;
    const int mode = items >= 5 ? (int)SvIV(ST(4)) : 0666;
    SV* const info = items >= 6 ? ST(5) : nullptr;
    treetie_handle* const h = ParseOpenInfo(is_hash, name, flags, mode, info);
    SV* const result = Vesk_sv_newmortal();
    if (h->dbp)
        ext_set_object(result, dbtype, h, PACKAGE);
    else
        S_free_handle(h);
    ST(0) = result;
    XSRETURN(1);
}

XS(XS_TreeTie_DESTROY) {
    dXSARGS;
    if (items != 1)
        Vesk_croak_xs_usage(cv, "db");
    treetie_handle* const h = (treetie_handle*)ext_dbm_destroy_record(cv, ST(0), PACKAGE);
    int failed = 0;
    if (h) {
        current_handle = h;
        if (h->aborted) {
            abandoned_db* a;
            Newx(a, 1, abandoned_db);
            *a = {h->dbp, S_abandoned};
            S_abandoned = a;
        } else if (h->dbp) {
            (void)h->cursor->c_close(h->cursor);
            failed = h->dbp->close(h->dbp, 0) != 0;
        }
        current_handle = nullptr;
        S_free_handle(h);
    }
    ext_return_iv(ax, failed);
}

XS(XS_TreeTie_constant) {
    ext_lookup_constant_xs(cv, PACKAGE, treetie_lookup);
}

/* ---------------------------------------------------------------------- */
/* Keys and values                                                        */
/* ---------------------------------------------------------------------- */
/* The record number of the last record, 0 for an empty database; moves
 * the shared cursor. */
static db_recno_t GetArrayLength(treetie_handle* h) {
    DBT key = {}, value = {};
    if (h->cursor->c_get(h->cursor, &key, &value, DB_LAST) != 0 || key.size != sizeof(db_recno_t))
        return 0;
    db_recno_t n;
    memcpy(&n, key.data, sizeof n);
    return n;
}

/* The record number of array index v: -1 is the last record. */
static db_recno_t GetRecnoKey(treetie_handle* h, I32 v) {
    if (v >= 0)
        return (db_recno_t)v + 1;
    const int64_t n = GetArrayLength(h);
    if (n + v + 1 <= 0)
        Vesk_croak("Modification of non-creatable array value attempted, subscript %ld", (long)v);
    return (db_recno_t)(n + v + 1);
}

static void S_key_in(treetie_handle* h, SV* key, DBT* k) {
    key = ext_dbm_filter(&h->filters, DBM_FILTER_STORE_KEY, key);
    if (SvGMAGICAL(key))
        key = Vesk_sv_mortalcopy(key);   /* its get-magic runs once */
    *k = DBT{};
    if (h->type == DB_RECNO) {
        recno_key = SvOK(key) ? GetRecnoKey(h, (I32)SvIV(key)) : 1;
        k->data = &recno_key;
        k->size = sizeof recno_key;
    } else if (SvOK(key)) {
        const dbm_datum d = ext_dbm_bytes(key);
        k->data = (void*)d.dptr;
        k->size = (u_int32_t)d.dsize;
    }
}

static void S_value_in(treetie_handle* h, SV* value, DBT* v) {
    value = ext_dbm_filter(&h->filters, DBM_FILTER_STORE_VALUE, value);
    if (SvGMAGICAL(value))
        value = Vesk_sv_mortalcopy(value);
    *v = DBT{};
    if (SvOK(value)) {
        const dbm_datum d = ext_dbm_bytes(value);
        v->data = (void*)d.dptr;
        v->size = (u_int32_t)d.dsize;
    }
}

/* A record's value or key into `target`, then its fetch filter. Values
 * read from a file are tainted and always bytes. */
static void S_out(treetie_handle* h, SV* target, const DBT* d, int slot) {
    SvGETMAGIC(target);
    if (slot == DBM_FILTER_FETCH_KEY && h->type == DB_RECNO) {
        db_recno_t n = 0;
        if (d->size == sizeof n)
            memcpy(&n, d->data, sizeof n);
        Vesk_sv_setiv(target, (IV)n - 1);
    } else {
        Vesk_sv_setpvn(target, d->size ? (const char*)d->data : "", d->size);
    }
    VK_tainted = true;
    if (VK_tainting)
        Vesk_sv_magic(target, nullptr, VESK_MAGIC_taint, nullptr, 0);
    SvUTF8_off(target);
    (void)ext_dbm_filter(&h->filters, slot, target);
}

/* The record API's statuses: a system error is -1, "not found" (or "key
 * exists" for put) is 1. */
static int S_status_185(int status, int one) {
    if (status > 0)
        return -1;
    return status == one ? 1 : status;
}

/* The low byte of a flags word, which selects the operation. */
static u_int32_t S_op(u_int32_t flags) { return flags & 0xFF; }

static u_int32_t S_flags(SV* sv) { return (u_int32_t)SvUV(sv); }

/* DB->get of one key, the flags (when given) read after the key: the
 * library's status, the value in *value. */
static int S_get(treetie_handle* h, SV* key_sv, SV* flags_sv, DBT* value) {
    DBT key;
    S_key_in(h, key_sv, &key);
    const u_int32_t flags = flags_sv ? S_flags(flags_sv) : 0;
    *value = DBT{};
    return h->dbp->get(h->dbp, nullptr, &key, value, flags);
}

/* ---------------------------------------------------------------------- */
/* Writing through                                                        */
/* ---------------------------------------------------------------------- */
/* After a failed write: closes the database without writing its cache,
 * so the file keeps the last change that succeeded. Closing writes the
 * cache of a database without an environment even with DB_NOSYNC, unless
 * its pages are marked as having no file. */
static int S_write_failed(treetie_handle* h, int error) {
    DB* const dbp = h->dbp;
    DB_MPOOLFILE* const mpf = dbp->get_mpf(dbp);
    (void)h->cursor->c_close(h->cursor);
    (void)mpf->set_flags(mpf, DB_MPOOL_NOFILE, 1);
    (void)dbp->close(dbp, DB_NOSYNC);
    h->dbp = nullptr;
    h->cursor = nullptr;
    h->write_error = error;
    errno = error > 0 ? error : EIO;
    return error;
}

/* Share of the cache kept clean for a database without a file. */
static constexpr int IN_MEMORY_CLEAN_PERCENT = 50;

/* Puts the last change on disk: room in the file for its new pages, then
 * its dirty pages. Gives `status`, or the error of a write that failed. */
static int S_settle(treetie_handle* h, int status) {
    DB* const dbp = h->dbp;
    DB_ENV* const env = dbp->get_env(dbp);
    int written;
    if (h->file_fd < 0) {
        /* Without a file of its own the database spills to a temporary
         * one once the cache is full, and a cache full of pages that
         * cannot be written waits for room forever: keep half of it
         * clean, so that a failing write is seen here. */
        if (const int error = env->memp_trickle(env, IN_MEMORY_CLEAN_PERCENT, &written))
            return S_write_failed(h, error);
        return status;
    }
    DB_MPOOLFILE* const mpf = dbp->get_mpf(dbp);
    db_pgno_t last;
    if (mpf->get_last_pgno(mpf, &last) == 0 && last >= h->extent) {
        const off_t from = (off_t)h->extent * h->pagesize;
        const off_t to = ((off_t)last + 1) * h->pagesize;
        int error;
        while ((error = posix_fallocate(h->file_fd, from, to - from)) == EINTR) {
        }
        if (error != 0)
            return S_write_failed(h, error);
        h->extent = last + 1;
    }
    if (const int error = env->memp_trickle(env, 100, &written))
        return S_write_failed(h, error);
    return status;
}

/* ---------------------------------------------------------------------- */
/* The tie methods                                                        */
/* ---------------------------------------------------------------------- */
/* Whether the running method was called by a tied hash or array itself
 * (an element assignment, a push), which drops its result, rather than
 * by a script. */
static bool S_called_by_tie() {
    /* Element operations call through a stack level of their own; push
     * and unshift by name from the op, through a call op that has no
     * successor, where a script's call has one. */
    return (VK_curstackinfo->si_kind == VESKSI_MAGIC && cxstack_ix < 0) ||
           (VK_op && VK_op->type == OP_ENTERSUB && !VK_op->next);
}

/* A tied store that failed dies, as those of the other DBM classes do.
 * The library refuses a read-only database with EACCES. */
VK_NORETURN static void S_store_failed(treetie_handle* h, int status, const DBT* key) {
    static constexpr const char* KIND = "Berkeley DB";
    char index[24];
    dbm_datum shown = {(const char*)key->data, (I32)key->size};
    if (h->type == DB_RECNO) {
        db_recno_t n = 0;
        memcpy(&n, key->data, sizeof n);
        shown = {index, (I32)snprintf(index, sizeof index, "%ld", (long)n - 1)};
    }
    if (status == EACCES)
        ext_dbm_store_failed(KIND, -1, EPERM, shown);
    ext_dbm_store_failed(KIND, status, status > 0 ? status : errno, shown);
}

XS(XS_TreeTie_FETCH) {
    dXSARGS;
    if (items < 2 || items > 3)
        Vesk_croak_xs_usage(cv, "db, key, flags=0");
    treetie_handle* const h = S_handle(cv, ST(0));
    DBT value;
    SV* const result = Vesk_sv_newmortal();
    if (S_get(h, ST(1), items > 2 ? ST(2) : nullptr, &value) == 0)
        S_out(h, result, &value, DBM_FILTER_FETCH_VALUE);
    ST(0) = result;
    XSRETURN(1);
}

XS(XS_TreeTie_STORE) {
    dXSARGS;
    if (items < 3 || items > 4)
        Vesk_croak_xs_usage(cv, "db, key, value, flags=0");
    treetie_handle* const h = S_handle(cv, ST(0));
    DBT key, value;
    S_key_in(h, ST(1), &key);
    S_value_in(h, ST(2), &value);
    if (items > 3)
        (void)S_flags(ST(3));
    const int status = S_settle(h, S_writable(h) ? h->dbp->put(h->dbp, nullptr, &key, &value, 0)
                                               : READ_ONLY_STATUS);
    if (status != 0 && S_called_by_tie())
        S_store_failed(h, status, &key);
    ext_return_iv(ax, status);
}

XS(XS_TreeTie_DELETE) {
    dXSARGS;
    if (items < 2 || items > 3)
        Vesk_croak_xs_usage(cv, "db, key, flags=0");
    treetie_handle* const h = S_handle(cv, ST(0));
    DBT key;
    S_key_in(h, ST(1), &key);
    if (items > 2)
        (void)S_flags(ST(2));
    ext_return_iv(ax, S_settle(h, S_writable(h) ? h->dbp->del(h->dbp, nullptr, &key, 0)
                                                  : READ_ONLY_STATUS));
}

XS(XS_TreeTie_EXISTS) {
    dXSARGS;
    if (items != 2)
        Vesk_croak_xs_usage(cv, "db, key");
    treetie_handle* const h = S_handle(cv, ST(0));
    DBT value;
    ext_return_iv(ax, S_get(h, ST(1), nullptr, &value) == 0);
}

/* FIRSTKEY and NEXTKEY: the shared cursor's first or next record. */
static void S_iterate(CV* cv, I32 want, const char* params, u_int32_t how) {
    dXSARGS;
    if (items != want)
        Vesk_croak_xs_usage(cv, params);
    treetie_handle* const h = S_handle(cv, ST(0));
    DBT key = {}, value = {};
    SV* const result = Vesk_sv_newmortal();
    if (h->cursor->c_get(h->cursor, &key, &value, how) == 0)
        S_out(h, result, &key, DBM_FILTER_FETCH_KEY);
    ST(0) = result;
    XSRETURN(1);
}

XS(XS_TreeTie_FIRSTKEY) { S_iterate(cv, 1, "db", DB_FIRST); }
XS(XS_TreeTie_NEXTKEY) { S_iterate(cv, 2, "db, key", DB_NEXT); }

/* ---------------------------------------------------------------------- */
/* The record API                                                         */
/* ---------------------------------------------------------------------- */
XS(XS_TreeTie_get) {
    dXSARGS;
    if (items < 3 || items > 4)
        Vesk_croak_xs_usage(cv, "db, key, value, flags=0");
    treetie_handle* const h = S_handle(cv, ST(0));
    DBT value;
    const int status = S_status_185(S_get(h, ST(1), items > 3 ? ST(3) : nullptr, &value),
                                    DB_NOTFOUND);
    if (status == 0)
        S_out(h, ST(2), &value, DBM_FILTER_FETCH_VALUE);
    SvSETMAGIC(ST(2));
    ext_return_iv(ax, status);
}

/* Stores by the record API's flags. */
static int db_put(treetie_handle* h, DBT* key, DBT* value, u_int32_t flags) {
    DB* const dbp = h->dbp;
    if (S_op(flags) == DB_AFTER || S_op(flags) == DB_BEFORE) {
        DBC* temp;
        if (dbp->cursor(dbp, nullptr, &temp, 0) != 0)
            return -1;
        DBT k = {}, v = {};
        k.data = key->data;
        k.size = key->size;
        v.data = value->data;
        v.size = value->size;
        if (temp->c_get(temp, &k, &v, DB_SET) != 0) {
            (void)temp->c_close(temp);
            return -1;
        }
        const int status = temp->c_put(temp, key, value, flags);
        (void)temp->c_close(temp);
        return status;
    }
    if (S_op(flags) == DB_SET_RANGE)
        return h->cursor->c_put(h->cursor, key, value, DB_CURRENT);
    if (flags == (u_int32_t)TREETIE_R_SETCURSOR) {
        if (dbp->put(dbp, nullptr, key, value, 0) != 0)
            return -1;
        return h->cursor->c_get(h->cursor, key, value, DB_SET_RANGE);
    }
    return dbp->put(dbp, nullptr, key, value, flags);
}

XS(XS_TreeTie_put) {
    dXSARGS;
    if (items < 3 || items > 4)
        Vesk_croak_xs_usage(cv, "db, key, value, flags=0");
    treetie_handle* const h = S_handle(cv, ST(0));
    DBT key, value;
    S_key_in(h, ST(1), &key);
    S_value_in(h, ST(2), &value);
    const u_int32_t flags = items > 3 ? S_flags(ST(3)) : 0;
    const int status = S_status_185(
        S_settle(h, S_writable(h) ? db_put(h, &key, &value, flags) : READ_ONLY_STATUS), DB_KEYEXIST);
    /* An insert before or after a record gives the new record's key. */
    if (status == 0 && (S_op(flags) == DB_AFTER || S_op(flags) == DB_BEFORE))
        S_out(h, ST(1), &key, DBM_FILTER_FETCH_KEY);
    SvSETMAGIC(ST(1));
    ext_return_iv(ax, status);
}

XS(XS_TreeTie_del) {
    dXSARGS;
    if (items < 2 || items > 3)
        Vesk_croak_xs_usage(cv, "db, key, flags=0");
    treetie_handle* const h = S_handle(cv, ST(0));
    DBT key;
    S_key_in(h, ST(1), &key);
    const u_int32_t flags = items > 2 ? S_flags(ST(2)) : 0;
    const int status = S_settle(h, !S_writable(h) ? READ_ONLY_STATUS
                                   : S_op(flags) == DB_SET_RANGE
                                       ? h->cursor->c_del(h->cursor, 0)
                                       : h->dbp->del(h->dbp, nullptr, &key, flags));
    ext_return_iv(ax, S_status_185(status, DB_NOTFOUND));
}

XS(XS_TreeTie_seq) {
    dXSARGS;
    if (items != 4)
        Vesk_croak_xs_usage(cv, "db, key, value, flags");
    treetie_handle* const h = S_handle(cv, ST(0));
    const u_int32_t flags = S_flags(ST(3));
    DBT key, value = {};
    S_key_in(h, ST(1), &key);
    const int status = S_status_185(h->cursor->c_get(h->cursor, &key, &value, flags), DB_NOTFOUND);
    if (status == 0) {
        S_out(h, ST(1), &key, DBM_FILTER_FETCH_KEY);
        S_out(h, ST(2), &value, DBM_FILTER_FETCH_VALUE);
    }
    SvSETMAGIC(ST(1));
    SvSETMAGIC(ST(2));
    ext_return_iv(ax, status);
}

XS(XS_TreeTie_fd) {
    dXSARGS;
    if (items != 1)
        Vesk_croak_xs_usage(cv, "db");
    treetie_handle* const h = S_handle(cv, ST(0));
    int fd = -1;
    if (!h->in_memory && h->dbp->fd(h->dbp, &fd) != 0)
        fd = -1;
    ext_return_iv(ax, fd);
}

XS(XS_TreeTie_sync) {
    dXSARGS;
    if (items < 1 || items > 2)
        Vesk_croak_xs_usage(cv, "db, flags=0");
    treetie_handle* const h = S_handle(cv, ST(0));
    const u_int32_t flags = items > 1 ? S_flags(ST(1)) : 0;
    const int status = h->dbp->sync(h->dbp, flags);
    ext_return_iv(ax, status > 0 ? -1 : status);
}

/* ---------------------------------------------------------------------- */
/* Record-number arrays                                                   */
/* ---------------------------------------------------------------------- */
/* The array methods name themselves without the package in the messages. */
static treetie_handle* S_array_handle(const CV* cv, SV* db) { return S_handle_as(cv, db, false); }

XS(XS_TreeTie_length) {
    dXSARGS;
    if (items != 1)
        Vesk_croak_xs_usage(cv, "db");
    ext_return_iv(ax, (IV)GetArrayLength(S_array_handle(cv, ST(0))));
}

/* A value to store as a record: its store filter, then its bytes. */
static DBT S_record_value(treetie_handle* h, SV* sv) {
    const dbm_datum d = ext_dbm_value_in(&h->filters, sv);
    DBT v = {};
    v.data = (void*)d.dptr;
    v.size = (u_int32_t)d.dsize;
    return v;
}

XS(XS_TreeTie_push) {
    dXSARGS;
    if (items < 1)
        Vesk_croak_xs_usage(cv, "db, ...");
    treetie_handle* const h = S_array_handle(cv, ST(0));
    DBT key = {}, value = {};
    int status = h->cursor->c_get(h->cursor, &key, &value, DB_LAST);
    db_recno_t n = 0;
    if (status == 0 && key.size == sizeof n) {
        memcpy(&n, key.data, sizeof n);
    } else if (status != DB_NOTFOUND) {
        /* Without the last record's number a push could overwrite one. */
        ext_return_iv(ax, status);
        return;
    }
    for (I32 i = 1; i < items; i++) {
        DBT v = S_record_value(h, ST(i));
        recno_key = ++n;
        DBT k = {};
        k.data = &recno_key;
        k.size = sizeof recno_key;
        status = S_settle(h, S_writable(h) ? h->dbp->put(h->dbp, nullptr, &k, &v, 0)
                                           : READ_ONLY_STATUS);
        if (status != 0) {
            if (S_called_by_tie())
                S_store_failed(h, status, &k);
            break;
        }
    }
    ext_return_iv(ax, status);
}

XS(XS_TreeTie_unshift) {
    dXSARGS;
    if (items < 1)
        Vesk_croak_xs_usage(cv, "db, ...");
    treetie_handle* const h = S_array_handle(cv, ST(0));
    DBT key = {}, value = {};
    int status = h->cursor->c_get(h->cursor, &key, &value, DB_FIRST);
    /* The cursor inserts before the first record; an empty array has
     * none, and its first record is stored as record 1. */
    bool empty = status == DB_NOTFOUND;
    if (status != 0 && !empty) {
        ext_return_iv(ax, status);
        return;
    }
    for (I32 i = items - 1; i >= 1; i--) {
        DBT v = S_record_value(h, ST(i));
        recno_key = 1;
        DBT k = {};
        k.data = &recno_key;
        k.size = sizeof recno_key;
        if (empty) {
            status = S_settle(h, S_writable(h) ? h->dbp->put(h->dbp, nullptr, &k, &v, 0)
                                               : READ_ONLY_STATUS);
            if (status == 0)
                status = h->cursor->c_get(h->cursor, &key, &value, DB_FIRST);
            empty = false;
        } else {
            status = S_settle(h, S_writable(h) ? h->cursor->c_put(h->cursor, &k, &v, DB_BEFORE)
                                               : READ_ONLY_STATUS);
        }
        if (status != 0) {
            if (S_called_by_tie())
                S_store_failed(h, status, &k);
            break;
        }
    }
    ext_return_iv(ax, status);
}

/* pop and shift: the last or first record, removed. */
static void S_take(CV* cv, u_int32_t where) {
    dXSARGS;
    if (items != 1)
        Vesk_croak_xs_usage(cv, "db");
    treetie_handle* const h = S_array_handle(cv, ST(0));
    DBT key = {}, value = {};
    SV* const result = Vesk_sv_newmortal();
    if (h->cursor->c_get(h->cursor, &key, &value, where) == 0) {
        S_out(h, result, &value, DBM_FILTER_FETCH_VALUE);
        const int status =
            S_settle(h, S_writable(h) ? h->cursor->c_del(h->cursor, 0) : READ_ONLY_STATUS);
        if (status != 0)
            Vesk_sv_setsv_flags(result, &VK_sv_undef, 0);
    }
    ST(0) = result;
    XSRETURN(1);
}

XS(XS_TreeTie_pop) { S_take(cv, DB_LAST); }
XS(XS_TreeTie_shift) { S_take(cv, DB_FIRST); }

DBM_FILTER_SETTERS(TreeTie, S_filters)

static const xs_function S_functions[] = {
    {"TreeTie::constant", XS_TreeTie_constant, nullptr},
    {"TreeTie::DoTie_", XS_TreeTie_DoTie_, nullptr},
    {"TreeTie::DESTROY", XS_TreeTie_DESTROY, nullptr},
    {"TreeTie::DELETE", XS_TreeTie_DELETE, nullptr},
    {"TreeTie::EXISTS", XS_TreeTie_EXISTS, nullptr},
    {"TreeTie::FETCH", XS_TreeTie_FETCH, nullptr},
    {"TreeTie::STORE", XS_TreeTie_STORE, nullptr},
    {"TreeTie::FIRSTKEY", XS_TreeTie_FIRSTKEY, nullptr},
    {"TreeTie::NEXTKEY", XS_TreeTie_NEXTKEY, nullptr},
    {"TreeTie::UNSHIFT", XS_TreeTie_unshift, nullptr},
    {"TreeTie::unshift", XS_TreeTie_unshift, nullptr},
    {"TreeTie::POP", XS_TreeTie_pop, nullptr},
    {"TreeTie::pop", XS_TreeTie_pop, nullptr},
    {"TreeTie::SHIFT", XS_TreeTie_shift, nullptr},
    {"TreeTie::shift", XS_TreeTie_shift, nullptr},
    {"TreeTie::push", XS_TreeTie_push, nullptr},
    {"TreeTie::PUSH", XS_TreeTie_push, nullptr},
    {"TreeTie::length", XS_TreeTie_length, nullptr},
    {"TreeTie::FETCHSIZE", XS_TreeTie_length, nullptr},
    {"TreeTie::del", XS_TreeTie_del, nullptr},
    {"TreeTie::get", XS_TreeTie_get, nullptr},
    {"TreeTie::put", XS_TreeTie_put, nullptr},
    {"TreeTie::fd", XS_TreeTie_fd, nullptr},
    {"TreeTie::sync", XS_TreeTie_sync, nullptr},
    {"TreeTie::seq", XS_TreeTie_seq, nullptr},
    DBM_FILTER_SETTER_ROWS(TreeTie),
    {nullptr, nullptr, nullptr},
};

extern "C" VK_EXPORT void boot_TreeTie(CV* cv) {
    dXSARGS;
    Vesk_xs_version_bootcheck(ax, items, XS_VERSION);
    Vesk_xs_register(S_functions, "TreeTie.c");
    (void)Vesk_get_sv("TreeTie::Error", GVFETCH_ADD);
    __getBerkeleyDBInfo();
    Vesk_xs_boot_epilog(ax);
}
