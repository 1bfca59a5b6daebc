/* dbmtie.cpp: the tie protocol the DBM classes share (see dbmtie.h).
 *
 * Everything a filter changes is saved on the save stack before it runs
 * (the temporaries floor, the handle's filtering flag, `$_`), so leaving
 * its scope, normally or by a die, puts all of it back. */
#include "dbmtie.h"
#include <cerrno>
#include <cstdlib>

// Passes keys and values between script variables and a DBM library, running the user's filter
// where one is set. A method finds its handle through the live-record table, filters and converts
// what comes in, and tests dbp before it asks the engine for data. Returned bytes are copied into
// a mortal and then filtered. Byte pointers are borrowed from script values, so filters run before
// they are taken. DESTROY takes the record out of the table before closing and freeing it.
static const char* const S_filter_names[DBM_FILTER_SLOTS] = {
    "filter_fetch_key", "filter_store_key", "filter_fetch_value", "filter_store_value",
};

static bool S_is_store_slot(int slot) {
    return slot == DBM_FILTER_STORE_KEY || slot == DBM_FILTER_STORE_VALUE;
}

SV* ext_sub_name(const CV* cv, bool qualified) {
    GV* const gv = CvGV(cv);
    if (!gv)
        return Vesk_sv_2mortal(Vesk_newSVpvs("__ANON__"));
    const char* const pkg = qualified && GvSTASH(gv) ? HvNAME(GvSTASH(gv)) : nullptr;
    return Vesk_sv_2mortal(pkg ? Vesk_newSVpvf("%s::%s", pkg, GvNAME(gv))
                               : Vesk_newSVpvf("%s", GvNAME(gv)));
}

// The lookup also holds the object until the statement's temporaries go, so a filter that drops
// the last reference cannot free the record under a running method. An object whose record was
// already taken dies like one of the wrong type.
void* ext_dbm_record(const CV* cv, SV* db, const char* klass, bool qualified) {
    void* const record = ext_is_object_of(db, klass) ? ext_find_record(db, klass) : nullptr;
    if (!record)
        Vesk_croak("%s: %s is not of type %s", SvPVX(ext_sub_name(cv, qualified)), "db", klass);
    return record;
}

void* ext_dbm_destroy_record(const CV* cv, SV* db, const char* klass) {
    if (!SvROK(db))
        Vesk_croak("%s: %s is not a reference", SvPVX(ext_sub_name(cv, true)), "db");
    return ext_take_record(db, klass);
}

SV* ext_dbm_filter(struct dbm_filters* f, int slot, SV* sv) {
    SV* const filter = f->slot[slot];
    if (!filter)
        return sv;
    // One flag serves all four slots, so a filter that reaches another filter of its own handle
    // dies too. Operations whose slot is empty have already returned above.
    if (f->filtering)
        Vesk_croak("recursion detected in %s", S_filter_names[slot]);
    /* The copy is made mortal below the new floor, so it outlives the
     * filter's temporaries and is freed even when the filter dies. */
    if (S_is_store_slot(slot))
        sv = Vesk_sv_2mortal(Vesk_newSVsv(sv));
    ENTER;
    // FREETMPS below then frees only what the filter made. The raised floor also marks the
    // method's hold on the object as an outer call's, so a DESTROY run by the filter leaves the
    // record in place.
    SAVETMPS;
    Vesk_save_int(&f->filtering);
    f->filtering = 1;
    Vesk_save_sptr(&GvSVn(VK_defgv));
    // `$_` becomes sv itself, not a copy, so what the filter assigns to `$_` is the result; its
    // return value is discarded.
    GvSV(VK_defgv) = sv;
    // While marked as a temporary, the value could have its string buffer taken over by an
    // assignment from `$_` in the filter.
    SvTEMP_off(sv);
    SV** sp = VK_stack_sp;
    PUSHMARK(sp);
    PUTBACK;
    (void)Vesk_call_sv(filter, G_DISCARD);
    // Must come before LEAVE: with the old floor back, this would free the caller's mortals, sv
    // possibly among them.
    FREETMPS;
    LEAVE;
    return sv;
}

struct dbm_datum ext_dbm_bytes(SV* sv) {
    STRLEN len;
    const char* p;
    // The copy runs the get-magic once, and the tests below then see a plain value; being mortal,
    // it keeps the returned pointer valid for the statement.
    if (SvGMAGICAL(sv))
        sv = Vesk_sv_mortalcopy(sv);
    if (SvPOK(sv) && !SvUTF8(sv)) {
        p = SvPVX(sv);
        len = SvCUR(sv);
    } else {
        p = Vesk_sv_2pvbyte(sv, &len);
    }
    return {p, (I32)len};
}

struct dbm_datum ext_dbm_key_in(struct dbm_filters* f, SV* key) {
    return ext_dbm_bytes(ext_dbm_filter(f, DBM_FILTER_STORE_KEY, key));
}

struct dbm_datum ext_dbm_value_bytes(SV* sv) {
    if (SvGMAGICAL(sv))
        sv = Vesk_sv_mortalcopy(sv);
    // Undef gets a non-null pointer with length 0, since a null pointer would mean a missing
    // datum.
    return SvOK(sv) ? ext_dbm_bytes(sv) : dbm_datum{"", 0};
}

struct dbm_datum ext_dbm_value_in(struct dbm_filters* f, SV* value) {
    return ext_dbm_value_bytes(ext_dbm_filter(f, DBM_FILTER_STORE_VALUE, value));
}

SV* ext_dbm_result(struct dbm_datum d) {
    SV* const sv = Vesk_sv_newmortal();
    if (d.dptr)
        Vesk_sv_setpvn(sv, d.dptr, (STRLEN)d.dsize);
    return sv;
}

SV* ext_dbm_out(struct dbm_filters* f, int slot, struct dbm_datum d) {
    return ext_dbm_filter(f, slot, ext_dbm_result(d));
}

void ext_dbm_filter_setter_xs(CV* cv, dbm_filters_of filters_of, int slot) {
    dXSARGS;
    if (items != 2)
        Vesk_croak_xs_usage(cv, "db, code");
    struct dbm_filters* const f = filters_of(cv, ST(0));
    SV* const code = ST(1);
    SV*& held = f->slot[slot];
    // Copied before the slot changes, because the assignment below overwrites the held value in
    // place and the caller is to get the old filter.
    SV* const previous = held ? Vesk_sv_mortalcopy(held) : &VK_sv_undef;
    if (code == &VK_sv_undef) {
        if (held) {
            SvREFCNT_dec(held);
            held = nullptr;
        }
    } else if (held) {
        Vesk_sv_setsv_flags(held, code, SV_OPT_GMAGIC);
    } else {
        held = Vesk_newSVsv(code);
    }
    ST(0) = previous;
    XSRETURN(1);
}

void ext_dbm_free_filters(struct dbm_filters* f) {
    for (SV*& held : f->slot) {
        SvREFCNT_dec(held);
        held = nullptr;
    }
}

void ext_dbm_store_failed(const char* kind, int result, int err, struct dbm_datum key) {
    if (result < 0 && err == EPERM)
        Vesk_croak("No write permission to %s file", kind);
    // Key bytes need not end in a NUL, so the scan stops at dsize: the five bytes ab, NUL, cd are
    // shown as ab.
    const int shown = key.dptr ? (int)strnlen(key.dptr, (size_t)key.dsize) : 0;
    Vesk_croak("%s store returned %d, errno %d, key \"%.*s\"", kind, result, err, shown,
               key.dptr ? key.dptr : "");
}

/* ---------------------------------------------------------------------- */
/* The hash methods over a table of engine calls                          */
/* ---------------------------------------------------------------------- */
static const struct dbm_datum S_missing = {nullptr, 0};

struct dbm_tie_args ext_dbm_tie_args(I32 ax) {
    return {SvPV_nolen(ST(0)), SvPV_nolen(ST(1)), (int)SvIV(ST(2)), (int)SvIV(ST(3))};
}

SV* ext_dbm_new_object(const struct dbm_engine* e, const char* dbtype, void* dbp) {
    struct dbm_tie_handle* h;
    Newxz(h, 1, struct dbm_tie_handle);
    h->dbp = dbp;
    // dbtype may name a subclass; recording the kind as e->klass keeps later lookups matching.
    return ext_new_object(dbtype, h, e->klass);
}

struct dbm_tie_handle* ext_dbm_handle(const CV* cv, const struct dbm_engine* e, SV* db) {
    return (struct dbm_tie_handle*)ext_dbm_record(cv, db, e->klass);
}

/* A string the engine returned, as a result: copied (and freed when the
 * engine says so) before its fetch filter runs. */
static SV* S_output(const struct dbm_engine* e, struct dbm_tie_handle* h, int slot,
                    struct dbm_datum d) {
    SV* const sv = ext_dbm_result(d);
    if (e->frees_results)
        free((void*)d.dptr);
    return ext_dbm_filter(&h->filters, slot, sv);
}

void ext_dbm_destroy_xs(CV* cv, const struct dbm_engine* e) {
    dXSARGS;
    if (items != 1)
        Vesk_croak_xs_usage(cv, "db");
    struct dbm_tie_handle* const h =
        (struct dbm_tie_handle*)ext_dbm_destroy_record(cv, ST(0), e->klass);
    if (h) {
        void* const dbp = h->dbp;
        h->dbp = nullptr;
        e->close(dbp);
        // The filters lie inside the record, so they are released before it is freed.
        ext_dbm_free_filters(&h->filters);
        Safefree(h);
    }
    XSRETURN_EMPTY;
}

void ext_dbm_fetch_xs(CV* cv, const struct dbm_engine* e) {
    dXSARGS;
    if (items != 2)
        Vesk_croak_xs_usage(cv, "db, key");
    struct dbm_tie_handle* const h = ext_dbm_handle(cv, e, ST(0));
    const struct dbm_datum key = ext_dbm_key_in(&h->filters, ST(1));
    // A closed handle still runs the fetch filter, on an undefined value. dbp is read only after
    // the key's filter has run.
    ST(0) = S_output(e, h, DBM_FILTER_FETCH_VALUE, h->dbp ? e->fetch(h->dbp, key) : S_missing);
    XSRETURN(1);
}

void ext_dbm_store_xs(CV* cv, const struct dbm_engine* e) {
    dXSARGS;
    if (items < 3 || items > 4)
        Vesk_croak_xs_usage(cv, e->store_params);
    struct dbm_tie_handle* const h = ext_dbm_handle(cv, e, ST(0));
    /* Both filters run before either string is taken: a filter's side
     * effects cannot move bytes already handed over. */
    SV* const key_sv = ext_dbm_filter(&h->filters, DBM_FILTER_STORE_KEY, ST(1));
    SV* const value_sv = ext_dbm_filter(&h->filters, DBM_FILTER_STORE_VALUE, ST(2));
    const int flags = items > 3 ? (int)SvIV(ST(3)) : e->default_store_flags;
    const struct dbm_datum key = ext_dbm_bytes(key_sv);
    const struct dbm_datum value = ext_dbm_value_bytes(value_sv);
    // These defaults stand for a closed handle: the -1 fails the test below, and EBADF, not being
    // EPERM, selects the general message.
    int r = -1;
    errno = EBADF;
    if (h->dbp) {
        /* What the engine leaves in errno is what the message shows. */
        errno = 0;
        r = e->store(h->dbp, key, value, flags);
    }
    if (r != 0)
        ext_dbm_store_failed(e->kind, r, errno, key);
    ext_return_iv(ax, 0);
}

/* DELETE and EXISTS: the engine's integer for one key, or `closed`. */
static void S_key_op(CV* cv, const struct dbm_engine* e,
                     int (*op)(void*, struct dbm_datum), int closed) {
    dXSARGS;
    if (items != 2)
        Vesk_croak_xs_usage(cv, "db, key");
    struct dbm_tie_handle* const h = ext_dbm_handle(cv, e, ST(0));
    const struct dbm_datum key = ext_dbm_key_in(&h->filters, ST(1));
    ext_return_iv(ax, h->dbp ? op(h->dbp, key) : closed);
}

void ext_dbm_delete_xs(CV* cv, const struct dbm_engine* e) { S_key_op(cv, e, e->del, -1); }
void ext_dbm_exists_xs(CV* cv, const struct dbm_engine* e) { S_key_op(cv, e, e->exists, 0); }

void ext_dbm_firstkey_xs(CV* cv, const struct dbm_engine* e) {
    dXSARGS;
    if (items != 1)
        Vesk_croak_xs_usage(cv, "db");
    struct dbm_tie_handle* const h = ext_dbm_handle(cv, e, ST(0));
    ST(0) = S_output(e, h, DBM_FILTER_FETCH_KEY, h->dbp ? e->firstkey(h->dbp) : S_missing);
    XSRETURN(1);
}

void ext_dbm_nextkey_xs(CV* cv, const struct dbm_engine* e) {
    dXSARGS;
    if (items != 2)
        Vesk_croak_xs_usage(cv, "db, key");
    struct dbm_tie_handle* const h = ext_dbm_handle(cv, e, ST(0));
    // The script holds the key as the fetch filter left it, so the store filter runs to give the
    // engine's form. Without conversion no filter runs and the engine gets a null datum.
    const struct dbm_datum prev =
        e->nextkey_converts_key ? ext_dbm_key_in(&h->filters, ST(1)) : S_missing;
    ST(0) = S_output(e, h, DBM_FILTER_FETCH_KEY, h->dbp ? e->nextkey(h->dbp, prev) : S_missing);
    XSRETURN(1);
}
