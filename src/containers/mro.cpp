/* mro.cpp: method resolution order.
 *
 * Each stash keeps an mro_meta record with its cached linearisation (the
 * class followed by its ancestors in search order), the generation counters
 * that validate method caches, and the hash of every class the class "is".
 * Caches are validated by generation stamps, never by walking: a change of
 * @ISA or of a method bumps the counters of the class and, through the
 * reverse map VK_isarev, of every class that inherits from it; bumping
 * VK_sub_generation makes every method cache stale at once.
 *
 * A linearisation is owned by its mro_meta, read-only, and replaced, never
 * modified. */
#include "vesk.h"

// Maps a class name to a hash whose keys are the names of the classes that inherit from it,
// directly or through others. It stays null until the first call of Vesk_mro_isa_changed_in that
// gets past its VK_dirty test.
HV* VK_isarev = nullptr;
U32 VK_sub_generation = 1;
// Goes up on each @ISA, method or algorithm change handled below, whichever class it concerns; the
// per-class counters in mro_meta narrow a change down to the classes it touches.
U64 VK_method_generation = 1;


/* Nested @ISA levels a linearisation may go through (0 to 100). */
static constexpr U32 MRO_MAX_DEPTH = 100;
/* Buckets of a new per-algorithm linearisation hash. */
static constexpr IV MRO_LINEAR_ALL_START_MAX = 1;
/* Hash actions used here. */
static constexpr int HV_FETCH_ONLY = HVa_VALSLOT;
// Creates the entry when the key is absent, so the caller gets a slot it can fill.
static constexpr int HV_FETCH_LVALUE = HVa_LVALUE | HVa_VALSLOT;

static AV* S_mro_get_linear_isa_dfs(HV* stash, U32 level);

// Algorithms are told apart by the address of their record, so this one object stands for "dfs"
// throughout; the 3 is the length of the name.
static const struct mro_alg S_dfs_alg = {S_mro_get_linear_isa_dfs, "dfs", 3, 0, 0};

// Creates the record on first use. The stash must already have its aux part, which callers test
// with HvHAS_AUX.
static inline struct mro_meta* S_meta(HV* stash) {
    struct hv_aux* const aux = HvAUX(stash);
    return aux->xhv_mro_meta ? aux->xhv_mro_meta : Vesk_mro_meta_init(stash);
}

static SV** S_fetch(HV* hv, const char* key, I32 klen, int action) {
    return (SV**)Vesk_hv_common_key_len(hv, key, klen, action, nullptr, 0);
}

// The hash takes over the caller's reference to val, so callers pass a new value, one they give
// up, or the immortal VK_sv_yes.
static void S_store(HV* hv, const char* key, I32 klen, SV* val) {
    Vesk_hv_common_key_len(hv, key, klen, HVa_STORE, val, 0);
}

static HV* S_new_hv(void) {
    return (HV*)Vesk_newSV_type(SVt_PVHV);
}

// The memory is zeroed, so all caches start out null, while the counters start at 1. An existing
// record would be overwritten without being freed; S_meta calls this only when there is none.
struct mro_meta* Vesk_mro_meta_init(HV* stash) {
    struct mro_meta* const meta = (struct mro_meta*)Vesk_safesyscalloc(1, sizeof(struct mro_meta));
    meta->cache_gen = 1;
    meta->pkg_gen = 1;
    meta->mro_which = &S_dfs_alg;
    HvAUX(stash)->xhv_mro_meta = meta;
    return meta;
}

void Vesk_mro_meta_free(struct mro_meta* meta) {
    if (!meta)
        return;
    /* A class whose record goes (its stash cleared) counts again from the
     * start in a new one: a stamp taken under this record must not match
     * the new record's. */
    VK_sub_generation++;
    // Ownership of mro_linear_current depends on mro_linear_all. With the hash present, the
    // pointer is only borrowed from one of its values and the hash holds the reference; without
    // it, the pointer holds the reference itself. Releasing both would free the linearisation
    // twice.
    if (meta->mro_linear_all)
        SvREFCNT_dec((SV*)meta->mro_linear_all);
    else if (meta->mro_linear_current)
        SvREFCNT_dec(meta->mro_linear_current);
    SvREFCNT_dec((SV*)meta->mro_nextmethod);
    SvREFCNT_dec((SV*)meta->isa);
    Vesk_safesysfree(meta);
}

// Returns a borrowed linearisation stored under the algorithm's name, or null. If that algorithm
// is the one in force, mro_linear_current is refilled too, since Vesk_mro_set_mro leaves it null.
SV* Vesk_mro_get_private_data(struct mro_meta* meta, const struct mro_alg* which) {
    if (!meta->mro_linear_all)
        return nullptr;
    SV** const data = S_fetch(meta->mro_linear_all, which->name, which->length, HV_FETCH_ONLY);
    if (!data)
        return nullptr;
    if (which == meta->mro_which)
        meta->mro_linear_current = *data;
    return *data;
}

// Takes over the reference to data. While a class has used only its current algorithm, the result
// sits in mro_linear_current and no hash is made. The first result of another algorithm creates
// the hash and moves the current one into it: with "dfs" in force, storing a second algorithm's
// result leaves two entries, and mro_linear_current still points at the "dfs" one.
SV* Vesk_mro_set_private_data(struct mro_meta* meta, const struct mro_alg* which, SV* data) {
    if (!meta->mro_linear_all) {
        if (which == meta->mro_which) {
            // Nothing is released here, so mro_linear_current must be null on entry; the dfs
            // resolver gets this far only after finding no cached result.
            meta->mro_linear_current = data;
            return data;
        }
        HV* const hv = S_new_hv();
        Vesk_hv_ksplit(hv, MRO_LINEAR_ALL_START_MAX + 1);
        meta->mro_linear_all = hv;
        if (meta->mro_linear_current)
            S_store(hv, meta->mro_which->name, meta->mro_which->length, meta->mro_linear_current);
    }
    if (which == meta->mro_which)
        meta->mro_linear_current = data;
    if (!Vesk_hv_common_key_len(meta->mro_linear_all, which->name, which->length, HVa_STORE, data,
                                which->hash))
        Vesk_croak("panic: hv_store() failed in set_mro_private_data() for '%.*s' %d",
                   (int)which->length, which->name, which->kflags);
    return data;
}

const struct mro_alg* Vesk_mro_get_from_name(SV* name) {
    if (!VK_registered_mros)
        return nullptr;
    STRLEN len;
    const char* const s = SvPV(name, len);
    SV** const data = S_fetch(VK_registered_mros, s, (I32)len, HV_FETCH_ONLY);
    if (!data)
        return nullptr;
    // The registry holds the record's address as an unsigned integer, so a registered mro_alg must
    // live as long as the registry does.
    return (const struct mro_alg*)(UV)SvUV(*data);
}

// VK_registered_mros has to exist before the first call.
void Vesk_mro_register(const struct mro_alg* mro) {
    SV* const wrapper = Vesk_newSVuv((UV)(uintptr_t)mro);
    if (!Vesk_hv_common_key_len(VK_registered_mros, mro->name, mro->length, HVa_STORE, wrapper,
                                mro->hash)) {
        // A failed store leaves the wrapper's reference with us, and Vesk_croak does not return,
        // so it is dropped first.
        SvREFCNT_dec(wrapper);
        Vesk_croak("panic: hv_store() failed in mro_register() for '%.*s' %d", (int)mro->length,
                   mro->name, mro->kflags);
    }
}

// The array returned belongs to the class's mro_meta: callers must not modify or release it, and a
// later @ISA change may free it.
AV* Vesk_mro_get_linear_isa(HV* stash) {
    if (!HvHAS_AUX(stash) || !HvNAME(stash))
        Vesk_croak("%s", "Can't linearize anonymous symbol table");
    struct mro_meta* const meta = S_meta(stash);
    if (!meta->mro_which)
        Vesk_croak("%s", "panic: invalid MRO!");
    return meta->mro_which->resolve(stash, 0);
}

// Depth first: the class itself, then each parent's whole linearisation, skipping names already
// seen. If D has parents B and C, and both inherit from A, then B gives D, B, A; C's list is C, A,
// of which only C is new, so the result is D, B, A, C.
static AV* S_mro_get_linear_isa_dfs(HV* stash, U32 level) {
    if (!HvHAS_AUX(stash) || !HvNAME(stash))
        Vesk_croak("%s", "Can't linearize anonymous symbol table");
    HEK* const stashhek = HvNAME_HEK(stash);
    // Level 0 is the class asked for, so level 101 is the first refused. A result is cached only
    // once complete, so a cycle such as A to B to A finds no cached answer and recurses until it
    // stops here.
    if (level > MRO_MAX_DEPTH)
        Vesk_croak("Recursive inheritance detected in package '%s'", HEK_KEY(stashhek));
    struct mro_meta* const meta = S_meta(stash);
    // With dfs in force the direct pointer is enough; under another algorithm a dfs result can
    // only be in the per-algorithm hash.
    if (meta->mro_which == &S_dfs_alg) {
        if (meta->mro_linear_current)
            return (AV*)meta->mro_linear_current;
    } else if (SV* cached = Vesk_mro_get_private_data(meta, &S_dfs_alg)) {
        return (AV*)cached;
    }

    AV* const retval = (AV*)Vesk_newSV_type(SVt_PVAV);
    Vesk_av_push(retval, Vesk_newSVhek(stashhek));

    // The lookup does not create @ISA. A missing entry, or one that is not a full glob, counts as
    // having no parents.
    SV** const gvp = S_fetch(stash, "ISA", 3, HV_FETCH_ONLY);
    AV* const av = (gvp && SvTYPE(*gvp) == SVt_PVGV && isGV_with_GP(*gvp) && GvGP((GV*)*gvp))
                       ? GvAV((GV*)*gvp) : nullptr;
    HV* stored = nullptr;
    if (av && AvFILLp(av) >= 0) {
        SV** svp = AvARRAY(av);
        I32 items = AvFILLp(av) + 1;
        while (items--) {
            SV* const sv = *svp++;
            // Flag 0 looks the parent up without creating it. A parent with no stash still takes
            // its place in the order, by name alone.
            HV* const basestash = sv ? Vesk_gv_stashsv(sv, 0) : nullptr;
            SV* const* subrv_p;
            I32 subrv_items;
            SV* tmp_single = nullptr;
            if (!basestash) {
                tmp_single = sv ? sv : &VK_sv_undef;
                subrv_p = &tmp_single;
                subrv_items = 1;
            } else {
                // This call must come before the parent's isa hash is read below, because it is
                // what builds that hash. A cached linearisation implies a valid isa, as
                // Vesk_mro_isa_changed_in discards the two together.
                AV* const subrv = S_mro_get_linear_isa_dfs(basestash, level + 1);
                subrv_p = AvARRAY(subrv);
                subrv_items = AvFILLp(subrv) + 1;
            }
            if (!stored) {
                /* the first parent: take its linearisation and isa hash whole */
                if (basestash) {
                    stored = Vesk_newHVhv(S_meta(basestash)->isa);
                    // No duplicate test is needed: one parent's linearisation holds each name
                    // once, and the copied isa hash already records them.
                    for (I32 i = 0; i < subrv_items; i++) {
                        SV* const subsv = subrv_p[i];
                        Vesk_av_push(retval, Vesk_newSVsv(subsv));
                    }
                } else {
                    stored = S_new_hv();
                    // Every class counts as being a UNIVERSAL, so the name goes into the isa hash
                    // but not into the search order.
                    S_store(stored, "UNIVERSAL", 9, Vesk_newSV(0));
                    STRLEN len;
                    const char* const s = SvPV(subrv_p[0], len);
                    if (!S_fetch(stored, s, (I32)len, HV_FETCH_ONLY)) {
                        S_store(stored, s, (I32)len, Vesk_newSV(0));
                        Vesk_av_push(retval, Vesk_newSVsv(subrv_p[0]));
                    }
                }
            } else {
                for (I32 i = 0; i < subrv_items; i++) {
                    STRLEN len;
                    const char* const s = SvPV(subrv_p[i], len);
                    // The stored hash doubles as the set of names seen, so a name keeps the
                    // position of its first appearance.
                    if (S_fetch(stored, s, (I32)len, HV_FETCH_ONLY))
                        continue;
                    S_store(stored, s, (I32)len, Vesk_newSV(0));
                    SV* const name = Vesk_newSVsv(subrv_p[i]);
                    SvREADONLY_on(name);
                    Vesk_av_push(retval, name);
                }
            }
        }
    } else {
        stored = S_new_hv();
        S_store(stored, "UNIVERSAL", 9, Vesk_newSV(0));
    }
    // A negative length marks the key as UTF-8.
    S_store(stored, HEK_KEY(stashhek), HEK_UTF8(stashhek) ? -(I32)HEK_LEN(stashhek) : (I32)HEK_LEN(stashhek),
            Vesk_newSV(0));
    SvREADONLY_on((SV*)stored);
    SvREFCNT_dec((SV*)meta->isa);
    // The new hash replaces the old one only when finished; the class now owns it and heirs copy
    // it rather than share it.
    meta->isa = stored;
    SvREADONLY_on((SV*)retval);
    return (AV*)Vesk_mro_set_private_data(meta, &S_dfs_alg, (SV*)retval);
}

/* Drop a class's cached linearisations. */
static void S_drop_linear(struct mro_meta* meta) {
    // Same ownership rule as in Vesk_mro_meta_free: freeing the hash also releases what
    // mro_linear_current points at.
    if (meta->mro_linear_all) {
        SvREFCNT_dec((SV*)meta->mro_linear_all);
        meta->mro_linear_all = nullptr;
        meta->mro_linear_current = nullptr;
    } else if (meta->mro_linear_current) {
        SvREFCNT_dec(meta->mro_linear_current);
        meta->mro_linear_current = nullptr;
    }
}

// Empties the cache but keeps the hash for reuse.
static void S_clear_nextmethod(struct mro_meta* meta) {
    if (meta->mro_nextmethod)
        Vesk_hv_clear(meta->mro_nextmethod);
}

/* The heirs of a class in the reverse map, or null. */
static HV* S_heirs(HEK* name) {
    if (!VK_isarev)
        return nullptr;
    SV** const svp = S_fetch(VK_isarev, HEK_KEY(name), (I32)HEK_LEN(name), HV_FETCH_ONLY);
    // A slot that does not hold a hash counts as no heirs.
    return svp && SvTYPE(*svp) == SVt_PVHV ? (HV*)*svp : nullptr;
}

// True for UNIVERSAL and for any class UNIVERSAL inherits from. Such a change reaches every class,
// including those VK_isarev does not list as heirs, so callers bump the global counter.
static bool S_universal_involved(HEK* name, HV* heirs) {
    if (HEK_LEN(name) == 9 && memcmp(HEK_KEY(name), "UNIVERSAL", 9) == 0)
        return true;
    return heirs && S_fetch(heirs, "UNIVERSAL", 9, HV_FETCH_ONLY);
}

// Works in three steps: discard what this class and its heirs have cached, linearise this class
// again from the new @ISA, then enter it and its heirs under each ancestor in VK_isarev. Heirs are
// not linearised here; they rebuild when next asked.
void Vesk_mro_isa_changed_in(HV* stash) {
    if (!HvHAS_AUX(stash) || !HvNAME(stash))
        Vesk_croak("%s", "Can't call mro_isa_changed_in() on anonymous symbol table");
    VK_method_generation++;
    // During global destruction no caches are rebuilt; stashes may already be partly gone.
    if (VK_dirty)
        return;
    HEK* const stashhek = HvNAME_HEK(stash);
    struct mro_meta* const meta = S_meta(stash);
    S_drop_linear(meta);
    SvREFCNT_dec((SV*)meta->isa);
    meta->isa = nullptr;
    meta->pkg_gen++;

    HV* const isarev = S_heirs(stashhek);
    const bool is_universal = S_universal_involved(stashhek, isarev);
    // The global counter already makes every method cache stale, so the per-class counters are
    // left alone in that case.
    if (is_universal)
        VK_sub_generation++;
    else
        meta->cache_gen++;
    S_clear_nextmethod(meta);

    if (isarev) {
        Vesk_hv_iterinit(isarev);
        while (HE* const iter = Vesk_hv_iternext_flags(isarev, 0)) {
            // The map holds names, not pointers, so an heir whose stash no longer exists is simply
            // passed over.
            HV* const revstash = Vesk_gv_stashpvn(HeKEY(iter), (U32)HeKLEN(iter), 0);
            if (!revstash || !HvHAS_AUX(revstash))
                continue;
            struct mro_meta* const revmeta = S_meta(revstash);
            S_drop_linear(revmeta);
            if (!is_universal)
                revmeta->cache_gen++;
            S_clear_nextmethod(revmeta);
            SvREFCNT_dec((SV*)revmeta->isa);
            revmeta->isa = nullptr;
        }
    }

    AV* const linear = Vesk_mro_get_linear_isa(stash);
    if (!VK_isarev)
        VK_isarev = S_new_hv();
    // Element 0 is the class itself and is skipped. AvFILLp is the highest index, which equals the
    // number of ancestors: 3 for D, B, A, C.
    SV** svp = AvARRAY(linear) + 1;
    I32 items = AvFILLp(linear);
    while (items-- > 0) {
        STRLEN len;
        SV* const ancestor = *svp++;
        const char* const name = SvPV(ancestor, len);
        SV** const mrop = S_fetch(VK_isarev, name, (I32)len, HV_FETCH_LVALUE);
        // A slot just created by the lvalue fetch is not a hash yet, so one is put in its place.
        if (SvTYPE(*mrop) != SVt_PVHV) {
            SvREFCNT_dec(*mrop);
            *mrop = (SV*)S_new_hv();
        }
        HV* const mroisarev = (HV*)*mrop;
        S_store(mroisarev, HEK_KEY(stashhek), (I32)HEK_LEN(stashhek), &VK_sv_yes);
        // Heirs inherit the new ancestors too. If D already inherits from C and C now gains parent
        // B, B's entry receives both C and D.
        if (isarev) {
            Vesk_hv_iterinit(isarev);
            while (HE* const iter = Vesk_hv_iternext_flags(isarev, 0))
                S_store(mroisarev, HeKEY(iter), (I32)HeKLEN(iter), &VK_sv_yes);
        }
    }
}

void Vesk_mro_lookups_changed(bool names) {
    VK_method_generation++;
    if (names && VK_stashcache)
        Vesk_hv_clear(VK_stashcache);
}

// The ancestry is unchanged, so linearisations and isa hashes stay. The class itself gets a new
// pkg_gen, while its heirs get a new cache_gen, since they may have cached a method found through
// it.
void Vesk_mro_method_changed_in(HV* stash) {
    if (!HvHAS_AUX(stash) || !HvNAME(stash))
        Vesk_croak("%s", "Can't call mro_method_changed_in() on anonymous symbol table");
    HEK* const stashhek = HvNAME_HEK(stash);
    HV* const isarev = S_heirs(stashhek);
    VK_method_generation++;
    S_meta(stash)->pkg_gen++;
    if (S_universal_involved(stashhek, isarev)) {
        VK_sub_generation++;
        return;
    }
    if (!isarev)
        return;
    Vesk_hv_iterinit(isarev);
    while (HE* const iter = Vesk_hv_iternext_flags(isarev, 0)) {
        HV* const revstash = Vesk_gv_stashpvn(HeKEY(iter), (U32)HeKLEN(iter), 0);
        if (!revstash || !HvHAS_AUX(revstash))
            continue;
        struct mro_meta* const revmeta = S_meta(revstash);
        revmeta->cache_gen++;
        S_clear_nextmethod(revmeta);
    }
}

void Vesk_mro_set_mro(struct mro_meta* meta, SV* name) {
    const struct mro_alg* const which = Vesk_mro_get_from_name(name);
    // An unknown name fails before anything in the record has changed.
    if (!which)
        Vesk_croak("Invalid mro name: '%-p'", (void*)name);
    if (meta->mro_which == which)
        return;
    // A lone linearisation moves into a new hash under the old algorithm's name, where
    // Vesk_mro_get_private_data can still find it. This must happen before mro_which changes, as
    // that supplies the key.
    if (meta->mro_linear_current && !meta->mro_linear_all) {
        SV* const current = meta->mro_linear_current;
        meta->mro_linear_current = nullptr;
        /* keep it under the old algorithm's name */
        HV* const hv = S_new_hv();
        Vesk_hv_ksplit(hv, MRO_LINEAR_ALL_START_MAX + 1);
        meta->mro_linear_all = hv;
        S_store(hv, meta->mro_which->name, meta->mro_which->length, current);
    }
    // By now any linearisation is owned by the hash, so clearing the borrowed pointer releases
    // nothing.
    meta->mro_linear_current = nullptr;
    meta->cache_gen++;
    VK_method_generation++;
    meta->mro_which = which;
    S_clear_nextmethod(meta);
}

// Serves as the clear hook, with the array in sv, and for element or array changes through
// Vesk_magic_setisa, with sv null so the contents stay. An array being cleared is emptied first,
// so that the new linearisation sees no parents.
int Vesk_magic_clearisa(SV* sv, MAGIC* mg) {
    if (VK_dirty)
        return 0;
    if (sv)
        Vesk_av_clear((AV*)sv);
    GV* gv = nullptr;
    if (mg->mg_obj && SvTYPE(mg->mg_obj) == SVt_PVGV) {
        gv = (GV*)mg->mg_obj;
    } else if (mg->mg_obj) {
        // The magic's object is either the glob itself or, for an element, the @ISA array, whose
        // own isa magic leads to the glob.
        MAGIC* const isa = Vesk_mg_find(mg->mg_obj, VESK_MAGIC_isa);
        if (isa && isa->mg_obj && SvTYPE(isa->mg_obj) == SVt_PVGV)
            gv = (GV*)isa->mg_obj;
    }
    HV* const stash = gv && GvGP(gv) ? GvSTASH(gv) : nullptr;
    if (stash)
        Vesk_mro_isa_changed_in(stash);
    return 0;
}

int Vesk_magic_setisa(SV* sv, MAGIC* mg) {
    // While DM_ARRAY_ISA is set, element hooks do nothing, so filling @ISA with several parents
    // does not linearise the class again for each; the array's own hook is not held back.
    if ((VK_delaymagic & DM_ARRAY_ISA) && mg->mg_type == VESK_MAGIC_isaelem)
        return 0;
    return Vesk_magic_clearisa(nullptr, mg);
}

/* @ISA and its elements: any change discards the class's linearisation
 * and the method caches of the classes that inherit from it. */
VESK_EXTERN_C_BEGIN
MGVTBL VK_vtbl_isa = {nullptr, Vesk_magic_setisa, nullptr, Vesk_magic_clearisa, nullptr,
                      nullptr, nullptr, nullptr};
// Elements share the array's set hook but have no clear hook.
MGVTBL VK_vtbl_isaelem = {nullptr, Vesk_magic_setisa, nullptr, nullptr, nullptr,
                          nullptr, nullptr, nullptr};
VESK_EXTERN_C_END

VESK_EXTERN_C_BEGIN
VK_EXPORT CV* Vesk_newXS_flags(const char* name, XSUBADDR_t subaddr, const char* filename,
                               const char* proto, U32 flags);
VK_EXPORT VK_NORETURN void Vesk_croak_xs_usage(const CV* cv, const char* params);
VESK_EXTERN_C_END
#pragma weak Vesk_newXS_flags
#pragma weak Vesk_croak_xs_usage

/* mro::method_changed_in(classname): report a method change made by hand. */
static void XS_mro_method_changed_in(CV* cv) {
    SV** sp = VK_stack_sp;
    // The mark points just below the first argument, so the count is sp - mark and the argument is
    // mark[1].
    SV** const mark = VK_stack_base + POPMARK;
    const I32 items = (I32)(sp - mark);
    if (items != 1) {
        // The symbol is weak and its address may be null; the plain message below is then used
        // instead.
        if (Vesk_croak_xs_usage)
            Vesk_croak_xs_usage(cv, "classname");
        Vesk_croak("Usage: %s(%s)", "mro::method_changed_in", "classname");
    }
    SV* const classname = mark[1];
    HV* const stash = Vesk_gv_stashsv(classname, 0);
    if (!stash)
        Vesk_croak("No such class: '%-p'!", (void*)classname);
    Vesk_mro_method_changed_in(stash);
    // Resetting the stack pointer to the mark removes the argument and returns an empty list.
    VK_stack_sp = mark;
}

void Vesk_boot_core_mro(void) {
    Vesk_mro_register(&S_dfs_alg);
    // The XS function is registered only when the weak Vesk_newXS_flags is linked in; the dfs
    // algorithm is registered either way.
    if (Vesk_newXS_flags)
        Vesk_newXS_flags("mro::method_changed_in", XS_mro_method_changed_in, "mro.cpp", "$", 0);
}
