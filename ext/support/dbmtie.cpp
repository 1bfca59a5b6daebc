/* dbmtie.cpp: the tie protocol the DBM classes share (see dbmtie.h).
 *
 * Everything a filter changes is saved on the save stack before it runs
 * (the temporaries floor, the handle's filtering flag, `$_`), so leaving
 * its scope, normally or by a die, puts all of it back. */
#include "dbmtie.h"
#include <cerrno>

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

void* ext_dbm_record(const CV* cv, SV* db, const char* klass, bool qualified) {
    if (!SvROK(db) || !Vesk_sv_derived_from(db, klass))
        Vesk_croak("%s: %s is not of type %s", SvPVX(ext_sub_name(cv, qualified)), "db", klass);
    return (void*)(uintptr_t)SvIV(SvRV(db));
}

void* ext_dbm_destroy_record(const CV* cv, SV* db) {
    if (!SvROK(db))
        Vesk_croak("%s: %s is not a reference", SvPVX(ext_sub_name(cv, true)), "db");
    return (void*)(uintptr_t)SvIV(SvRV(db));
}

SV* ext_dbm_filter(struct dbm_filters* f, int slot, SV* sv) {
    SV* const filter = f->slot[slot];
    if (!filter)
        return sv;
    if (f->filtering)
        Vesk_croak("recursion detected in %s", S_filter_names[slot]);
    /* The copy is made mortal below the new floor, so it outlives the
     * filter's temporaries and is freed even when the filter dies. */
    if (S_is_store_slot(slot))
        sv = Vesk_sv_2mortal(Vesk_newSVsv(sv));
    ENTER;
    SAVETMPS;
    Vesk_save_int(&f->filtering);
    f->filtering = 1;
    Vesk_save_sptr(&GvSVn(VK_defgv));
    GvSV(VK_defgv) = sv;
    SvTEMP_off(sv);
    SV** sp = VK_stack_sp;
    PUSHMARK(sp);
    PUTBACK;
    (void)Vesk_call_sv(filter, G_DISCARD);
    FREETMPS;
    LEAVE;
    return sv;
}

struct dbm_datum ext_dbm_bytes(SV* sv) {
    STRLEN len;
    const char* p;
    if (SvGMAGICAL(sv))
        sv = Vesk_sv_mortalcopy(sv);
    if (!SvOK(sv))
        return {"", 0};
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

struct dbm_datum ext_dbm_value_in(struct dbm_filters* f, SV* value) {
    return ext_dbm_bytes(ext_dbm_filter(f, DBM_FILTER_STORE_VALUE, value));
}

SV* ext_dbm_out(struct dbm_filters* f, int slot, struct dbm_datum d) {
    SV* const sv = Vesk_sv_newmortal();
    if (d.dptr)
        Vesk_sv_setpvn(sv, d.dptr, (STRLEN)d.dsize);
    return ext_dbm_filter(f, slot, sv);
}

void ext_dbm_filter_setter_xs(CV* cv, dbm_filters_of filters_of, int slot) {
    dXSARGS;
    if (items != 2)
        Vesk_croak_xs_usage(cv, "db, code");
    struct dbm_filters* const f = filters_of(cv, ST(0));
    SV* const code = ST(1);
    SV*& held = f->slot[slot];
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
    const int shown = key.dptr ? (int)strnlen(key.dptr, (size_t)key.dsize) : 0;
    Vesk_croak("%s store returned %d, errno %d, key \"%.*s\"", kind, result, err, shown,
               key.dptr ? key.dptr : "");
}
