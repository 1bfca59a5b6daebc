/* ObjectKeyed.cpp (Hash::Util::ObjectKeyed): hashes keyed by object
 * identity, for inside-out objects.
 *
 * A field hash carries a key filter (uvar magic without a set function)
 * that turns a reference key into the object's id: the referent's address
 * as an unsigned value, made once and cached on the referent as '~' magic.
 * An access that may create a key also records the hash in the object's
 * trigger: a weak reference to the object, kept in the registry under the
 * id, whose set magic runs when the object dies (every weak reference is
 * then cleared and its set magic run). That hook deletes the id from every
 * recorded field hash and drops the trigger from the registry.
 *
 * Trigger content: [id, field table], the field table mapping the address
 * bytes of each recorded field hash to a counted reference to it, so a
 * field hash lives at least as long as any object recorded with it. Id
 * hashes filter keys the same way but clean nothing up. */
#include "extsupport.h"

#include <cstring>

static constexpr const char* XS_VERSION = "1.04";
static constexpr const char* OBJECTKEYED_FILE = "ObjectKeyed";
static constexpr const char* REGISTRY_SUB = "Hash::Util::ObjectKeyed::_ob_reg";
/* The private word that marks a referent's '~' magic as its id. */
static constexpr U16 HUO_IDCACHE = 0x4944;
/* Key-filter actions (the hash engine's access bits). */
static constexpr IV ACTION_STORE = HVa_STORE;
static constexpr IV ACTION_LVALUE = HVa_LVALUE;
static constexpr IV ACTION_DELETE = HVa_DELETE;
/* Modes of _objectkeyed. */
static constexpr int MODE_ID = 1;
static constexpr int MODE_FIELD = 2;

struct objectkeyed_cxt {
    HV* ob_reg;   /* the registry: id -> trigger; owned by the script half */
    SV* counter;  /* what HUO_inc_var counts, for the tests of uvar magic;
                   * counted, since the magic outlives the program's hold */
};
static objectkeyed_cxt my_cxt;

typedef I32 (*huo_func)(IV action, SV* sv);

static HV* S_get_ob_reg() {
    HV* ob_reg = nullptr;
    ENTER;
    SAVETMPS;
    dSP;
    PUSHMARK(sp);
    PUTBACK;
    const I32 count = Vesk_call_pv(REGISTRY_SUB, G_SCALAR | G_NOARGS);
    SPAGAIN;
    if (count == 1) {
        SV* const rv = POPs;
        if (SvROK(rv) && SvTYPE(SvRV(rv)) == SVt_PVHV)
            ob_reg = (HV*)SvRV(rv);
    }
    PUTBACK;
    FREETMPS;
    LEAVE;
    if (!ob_reg)
        Vesk_die("Can't get object registry hash");
    return ob_reg;
}

/* How: 1 at start-up, 0 after a clone, -1 to reset. */
static void S_global(int how) {
    (void)how;
    my_cxt.ob_reg = S_get_ob_reg();
}

/* The object's id, made and cached on the referent on first demand. */
static SV* S_obj_id(SV* ref) {
    SV* const item = SvRV(ref);
    if (SvTYPE(item) >= SVt_PVMG) {
        for (MAGIC* mg = SvMAGIC(item); mg; mg = mg->mg_moremagic)
            if (mg->mg_type == VESK_MAGIC_ext && mg->mg_private == HUO_IDCACHE)
                return mg->mg_obj;
    }
    SV* const id = Vesk_newSVuv((UV)(uintptr_t)item);
    MAGIC* const mg = Vesk_sv_magicext(item, id, VESK_MAGIC_ext, nullptr, nullptr, 0);
    mg->mg_private = HUO_IDCACHE;
    SvREFCNT_dec(id);  /* the magic holds the only reference */
    return id;
}

static void S_add_uvar_magic(SV* sv, huo_func val, huo_func set, IV index, SV* what) {
    struct ufuncs uf;
    uf.uf_val = val;
    uf.uf_set = set;
    uf.uf_index = index;
    Vesk_sv_magic(sv, what, VESK_MAGIC_uvar, (char*)&uf, sizeof(uf));
}

static AV* S_get_trigger_content(SV* trigger) {
    MAGIC* const mg = Vesk_mg_find(trigger, VESK_MAGIC_uvar);
    return mg ? (AV*)mg->mg_obj : nullptr;
}

static I32 HUO_destroy_obj(IV index, SV* trigger);

static SV* S_new_trigger(SV* obj, SV* ob_id) {
    SV* const trigger = Vesk_sv_rvweaken(Vesk_newRV(SvRV(obj)));
    AV* const cont = (AV*)Vesk_sv_2mortal((SV*)Vesk_newAV());
    Vesk_av_store(cont, 0, SvREFCNT_inc(ob_id));
    Vesk_av_store(cont, 1, (SV*)Vesk_newHV());
    S_add_uvar_magic(trigger, nullptr, HUO_destroy_obj, 0, (SV*)cont);
    (void)hv_store_ent(my_cxt.ob_reg, ob_id, trigger, 0);
    return trigger;
}

static SV* S_ask_trigger(SV* ob_id) {
    HE* const he = hv_fetch_ent(my_cxt.ob_reg, ob_id, 0, 0);
    return he ? HeVAL(he) : nullptr;
}

static SV* S_get_trigger(SV* obj, SV* ob_id) {
    SV* const trigger = S_ask_trigger(ob_id);
    return trigger ? trigger : S_new_trigger(obj, ob_id);
}

static void S_mark_field(SV* trigger, SV* field) {
    AV* const cont = S_get_trigger_content(trigger);
    if (!cont)
        return;
    HV* const field_tab = (HV*)AvARRAY(cont)[1];
    (void)hv_store(field_tab, (const char*)&field, (I32)sizeof(field), Vesk_newRV(field), 0);
}

/* The filtering hash's uvar magic, whose object is the key of this
 * access (the filter may replace it). */
static MAGIC* S_filter_magic(SV* field, const char* rogue) {
    MAGIC* const mg = Vesk_mg_find(field, VESK_MAGIC_uvar);
    if (!mg || !mg->mg_obj)
        Vesk_croak("Rogue call of '%s'", rogue);
    return mg;
}

static I32 HUO_watch_key_safe(IV action, SV* field) {
    MAGIC* const mg = S_filter_magic(field, "HUO_watch_key_safe");
    SV* const keysv = mg->mg_obj;
    const bool may_create = action != ACTION_DELETE && (action & (ACTION_STORE | ACTION_LVALUE));
    if (SvROK(keysv)) {
        SV* const ob_id = S_obj_id(keysv);
        mg->mg_obj = ob_id;
        if (may_create)
            S_mark_field(S_get_trigger(keysv, ob_id), field);
    } else if (may_create) {
        if (SV* const trigger = S_ask_trigger(keysv))
            S_mark_field(trigger, field);
    }
    return 0;
}

static I32 HUO_watch_key_id(IV action, SV* field) {
    (void)action;
    MAGIC* const mg = S_filter_magic(field, "HUO_watch_key_id");
    if (SvROK(mg->mg_obj))
        mg->mg_obj = S_obj_id(mg->mg_obj);
    return 0;
}

/* The object died: its entries leave every field hash it was stored in.
 * The trigger that runs this leaves the registry as a temporary, since
 * the magic call that is running still holds it. */
static I32 HUO_destroy_obj(IV index, SV* trigger) {
    (void)index;
    if (SvROK(trigger) || VK_in_clean_all)
        return 0;
    AV* const cont = S_get_trigger_content(trigger);
    if (!cont)
        return 0;
    SV* const ob_id = AvARRAY(cont)[0];
    HV* const field_tab = (HV*)AvARRAY(cont)[1];
    Vesk_hv_iterinit(field_tab);
    while (HE* const he = Vesk_hv_iternext_flags(field_tab, 0)) {
        HV* const field = (HV*)SvRV(HeVAL(he));
        (void)hv_delete_ent(field, ob_id, 0, 0);
    }
    (void)hv_delete_ent(my_cxt.ob_reg, ob_id, 0, 0);
    return 0;
}

static huo_func S_mode_2func(IV mode) {
    return mode == MODE_ID ? HUO_watch_key_id : mode == MODE_FIELD ? HUO_watch_key_safe : nullptr;
}

static int S_func_2mode(huo_func func) {
    return func == HUO_watch_key_id ? MODE_ID : func == HUO_watch_key_safe ? MODE_FIELD : 0;
}

static int S_get_status(SV* sv) {
    if (SvTYPE(sv) != SVt_PVHV)
        return 0;
    MAGIC* const mg = Vesk_mg_find(sv, VESK_MAGIC_uvar);
    if (!mg || !mg->mg_ptr)
        return 0;
    const struct ufuncs* const uf = (const struct ufuncs*)mg->mg_ptr;
    return uf->uf_set ? 0 : S_func_2mode(uf->uf_val);
}

/* Re-keys one trigger's field hashes from its old id to `new_id`. */
static void S_fix_trigger(SV* trigger, SV* new_id) {
    AV* const cont = S_get_trigger_content(trigger);
    SV* const old_id = AvARRAY(cont)[0];
    HV* const field_tab = (HV*)AvARRAY(cont)[1];
    HV* const new_tab = Vesk_newHV();
    Vesk_hv_iterinit(field_tab);
    while (HE* const he = Vesk_hv_iternext_flags(field_tab, 0)) {
        SV* const field_ref = HeVAL(he);
        HV* const field = (HV*)SvRV(field_ref);
        (void)hv_store(new_tab, (const char*)&field, (I32)sizeof(field), SvREFCNT_inc(field_ref), 0);
        if (SV* const val = hv_delete_ent(field, old_id, 0, 0))
            (void)hv_store_ent(field, new_id, SvREFCNT_inc(val), 0);
    }
    Vesk_av_store(cont, 0, SvREFCNT_inc(new_id));
    Vesk_av_store(cont, 1, (SV*)new_tab);
}

/* After a clone every object may have moved: ids are made afresh from
 * the current addresses and every table re-keyed. */
static void S_fix_objects() {
    AV* const oblist = (AV*)Vesk_sv_2mortal((SV*)Vesk_newAV());
    Vesk_hv_iterinit(my_cxt.ob_reg);
    while (HE* const he = Vesk_hv_iternext_flags(my_cxt.ob_reg, 0))
        Vesk_av_push(oblist, Vesk_newSVsv(Vesk_hv_iterkeysv(he)));
    for (SSize_t i = 0; i <= AvFILLp(oblist); i++) {
        SV* const old_id = AvARRAY(oblist)[i];
        SV* const trigger = hv_delete_ent(my_cxt.ob_reg, old_id, 0, 0);
        if (!trigger || !SvROK(trigger) || !S_get_trigger_content(trigger))
            continue;
        SV* const obj = SvRV(trigger);
        SV* const new_id = Vesk_newSVuv((UV)(uintptr_t)obj);
        MAGIC* const chain = SvTYPE(obj) >= SVt_PVMG ? SvMAGIC(obj) : nullptr;
        for (MAGIC* mg = chain; mg; mg = mg->mg_moremagic) {
            if (mg->mg_type != VESK_MAGIC_ext || mg->mg_private != HUO_IDCACHE)
                continue;
            SvREFCNT_dec(mg->mg_obj);
            mg->mg_obj = SvREFCNT_inc(new_id);
        }
        S_fix_trigger(trigger, new_id);
        (void)hv_store_ent(my_cxt.ob_reg, new_id, SvREFCNT_inc(trigger), 0);
        SvREFCNT_dec(new_id);
    }
}

XS(XS_Hash__Util__ObjectKeyed__objectkeyed) {
    dXSARGS;
    if (items != 2)
        Vesk_croak_xs_usage(cv, "href, mode");
    SV* const href = ST(0);
    const IV mode = SvIV(ST(1));
    int status = 0;
    if (mode && SvROK(href) && SvTYPE(SvRV(href)) == SVt_PVHV) {
        SV* const field = SvRV(href);
        S_add_uvar_magic(field, S_mode_2func(mode), nullptr, 0, nullptr);
        status = S_get_status(field);
    }
    EXT_RETURN_IV(status);
}

XS(XS_Hash__Util__ObjectKeyed_id) {
    dXSARGS;
    if (items != 1)
        Vesk_croak_xs_usage(cv, "ref");
    if (SvROK(ST(0)))
        ST(0) = S_obj_id(ST(0));
    XSRETURN(1);
}

XS(XS_Hash__Util__ObjectKeyed_id_2obj) {
    dXSARGS;
    if (items != 1)
        Vesk_croak_xs_usage(cv, "id");
    SV* const trigger = S_ask_trigger(ST(0));
    if (trigger && SvROK(trigger))
        ST(0) = Vesk_sv_2mortal(Vesk_newRV(SvRV(trigger)));
    else
        ST(0) = &VK_sv_undef;
    XSRETURN(1);
}

XS(XS_Hash__Util__ObjectKeyed_register) {
    dXSARGS;
    if (items < 1)
        Vesk_croak_xs_usage(cv, "obj, ...");
    SV* const obj = ST(0);
    if (!SvROK(obj))
        Vesk_croak("Attempt to register a non-ref");
    SV* const trigger = S_get_trigger(obj, S_obj_id(obj));
    for (I32 i = 1; i < items; i++) {
        SV* const field_ref = ST(i);
        if (SvROK(field_ref) && SvTYPE(SvRV(field_ref)) == SVt_PVHV)
            S_mark_field(trigger, SvRV(field_ref));
    }
    ST(0) = Vesk_sv_2mortal(Vesk_newRV(SvRV(obj)));
    XSRETURN(1);
}

XS(XS_Hash__Util__ObjectKeyed_CLONE) {
    dXSARGS;
    if (items != 1)
        Vesk_croak_xs_usage(cv, "classname");
    if (std::strcmp(SvPV_nolen(ST(0)), "Hash::Util::ObjectKeyed") == 0) {
        S_global(0);
        S_fix_objects();
    }
    XSRETURN_EMPTY;
}

XS(XS_Hash__Util__ObjectKeyed__active_fields) {
    dXSARGS;
    if (items != 1)
        Vesk_croak_xs_usage(cv, "obj");
    SV* const obj = ST(0);
    I32 count = 0;
    if (SvROK(obj)) {
        SV* const ob_id = S_obj_id(obj);
        SV* const trigger = S_ask_trigger(ob_id);
        if (AV* const cont = trigger ? S_get_trigger_content(trigger) : nullptr) {
            HV* const field_tab = (HV*)AvARRAY(cont)[1];
            Vesk_hv_iterinit(field_tab);
            while (HE* const he = Vesk_hv_iternext_flags(field_tab, 0)) {
                SV* const field = SvRV(HeVAL(he));
                if (!hv_exists_ent((HV*)field, ob_id, 0))
                    continue;
                XS_EXTEND(count + 1);
                ST(count++) = Vesk_sv_2mortal(Vesk_newRV(field));
            }
        }
    }
    XSRETURN(count);
}

static I32 HUO_inc_var(IV index, SV* sv) {
    (void)index;
    (void)sv;
    Vesk_sv_setiv(my_cxt.counter, SvIV(my_cxt.counter) + 1);
    return 0;
}

/* Which hooks the test functions attach. */
enum { TEST_GET = 1, TEST_SET = 2 };

static void S_test_uvar(CV* cv, int hooks) {
    dXSARGS;
    if (items != 2)
        Vesk_croak_xs_usage(cv, "svref, countref");
    SV* const svref = ST(0);
    SV* const countref = ST(1);
    if (SvROK(svref) && SvROK(countref)) {
        SV* const old = my_cxt.counter;
        my_cxt.counter = SvREFCNT_inc(SvRV(countref));
        SvREFCNT_dec(old);
        Vesk_sv_setiv(my_cxt.counter, 0);
        const bool same = hooks == (TEST_GET | TEST_SET);
        S_add_uvar_magic(SvRV(svref), (hooks & TEST_GET) ? HUO_inc_var : nullptr,
                         (hooks & TEST_SET) ? HUO_inc_var : nullptr, 0,
                         same ? nullptr : SvRV(countref));
    }
    XSRETURN_EMPTY;
}

XS(XS_Hash__Util__ObjectKeyed__test_uvar_get) { S_test_uvar(cv, TEST_GET); }
XS(XS_Hash__Util__ObjectKeyed__test_uvar_set) { S_test_uvar(cv, TEST_SET); }
XS(XS_Hash__Util__ObjectKeyed__test_uvar_same) { S_test_uvar(cv, TEST_GET | TEST_SET); }

static const xs_function S_functions[] = {
    {"Hash::Util::ObjectKeyed::_objectkeyed", XS_Hash__Util__ObjectKeyed__objectkeyed, "$$"},
    {"Hash::Util::ObjectKeyed::id", XS_Hash__Util__ObjectKeyed_id, "$"},
    {"Hash::Util::ObjectKeyed::id_2obj", XS_Hash__Util__ObjectKeyed_id_2obj, "$"},
    {"Hash::Util::ObjectKeyed::register", XS_Hash__Util__ObjectKeyed_register, "$@"},
    {"Hash::Util::ObjectKeyed::CLONE", XS_Hash__Util__ObjectKeyed_CLONE, nullptr},
    {"Hash::Util::ObjectKeyed::_active_fields", XS_Hash__Util__ObjectKeyed__active_fields, nullptr},
    {"Hash::Util::ObjectKeyed::_test_uvar_get", XS_Hash__Util__ObjectKeyed__test_uvar_get, nullptr},
    {"Hash::Util::ObjectKeyed::_test_uvar_set", XS_Hash__Util__ObjectKeyed__test_uvar_set, nullptr},
    {"Hash::Util::ObjectKeyed::_test_uvar_same", XS_Hash__Util__ObjectKeyed__test_uvar_same, nullptr},
    {nullptr, nullptr, nullptr},
};

extern "C" VK_EXPORT void boot_Hash__Util__ObjectKeyed(CV* cv) {
    dXSARGS;
    Vesk_xs_version_bootcheck(ax, items, XS_VERSION);
    Vesk_xs_register(S_functions, OBJECTKEYED_FILE);
    S_global(1);
    Vesk_xs_boot_epilog(ax);
}
