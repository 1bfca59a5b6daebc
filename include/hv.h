/* hv.h: hashes, hash entries, key records and the shared key table.
 *
 * A hash is a power-of-two bucket array of singly linked HE chains. Each
 * entry owns one counted reference to its value and points at a key
 * record (HEK); on a hash with SVf_SHAREKEYS that record belongs to the
 * string table VK_strtab and is shared with every other hash holding the
 * same key. When SVf_OOK is set an hv_aux record follows the last bucket
 * slot in the same allocation. */
#pragma once

/* ---- Key records ---------------------------------------------------- */

/* One allocation: hash, length, the key bytes, a NUL, then one flag byte.
 * A length of HEf_SVKEY means a counted key value is stored in place of
 * the bytes (tied-hash elements only). */
struct hek {
    U32  hek_hash;
    I32  hek_len;
    char hek_key[1];
};

/* Key flag bits: the low byte is stored as the record's flag byte; the
 * bits above it only travel with a call. */
#define HEKf_UTF8      0x01
#define HEKf_WASUTF8   0x02
#define HEKf_REHASH    0x04
#define HEKf_UNSHARED  0x08
#define HEKf_FREEKEY   0x100
#define HEKf_KEYCANON  0x400
/* Flag-byte bits that make a hash remember that some key carries flags:
 * every bit but HEKf_REHASH and HEKf_UNSHARED. */
#define HEKf_NOTEWORTHY 0xf3

#ifndef HEf_SVKEY
#define HEf_SVKEY      (-2)
#endif

/* Bytes of a key record holding len key bytes: header, bytes, NUL, flags. */
#define HEK_BASESIZE   (offsetof(struct hek, hek_key))
#define HEK_SIZE(len)  (HEK_BASESIZE + (STRLEN)(len) + 2)

#define HEK_HASH(hek)  ((hek)->hek_hash)
#define HEK_LEN(hek)   ((hek)->hek_len)
#define HEK_KEY(hek)   ((hek)->hek_key)
#define HEK_FLAGS(hek) (*((unsigned char*)(HEK_KEY(hek)) + HEK_LEN(hek) + 1))
#define HEK_UTF8(hek)  (HEK_FLAGS(hek) & HEKf_UTF8)
#define HEK_WASUTF8(hek) (HEK_FLAGS(hek) & HEKf_WASUTF8)
#define HEK_REHASH(hek)  (HEK_FLAGS(hek) & HEKf_REHASH)

/* Whether `sv` is a shared key value: read-only, its string the bytes of
 * a key record of the string table (so its hash is HEK_HASH of the record
 * SvPVX - HEK_BASESIZE points to), and no buffer of its own. */
static inline bool Vesk_is_shared_key_sv(const SV* sv) {
    return (SvFLAGS(sv) & (SVf_READONLY | SVf_FAKE)) == (SVf_READONLY | SVf_FAKE) &&
           SvTYPE(sv) >= SVt_PV && SvLEN(sv) == 0;
}

/* The key record of a shared key value (see Vesk_is_shared_key_sv). */
static inline HEK* Vesk_shared_key_hek(const SV* sv) {
    return (HEK*)(SvPVX(sv) - HEK_BASESIZE);
}

/* ---- Entries -------------------------------------------------------- */

struct he {
    HE*  hent_next;
    /* The key record, read through HeKEY_hek: the pointer's top bits,
     * which no address uses, hold the top bits of the key's hash (see
     * HeHASH_MAY_BE). */
    HEK* hent_hek;
    union {
        SV*    hent_val;       /* counted value */
    } he_valu;
};

/* Where addresses fit in 48 bits (x86-64 user space), an entry's key
 * pointer carries the top 16 bits of its key's hash: a walk of a chain
 * tells the entries of most other keys apart without reading their
 * records, and a split of a large hash places entries by them. Not in a
 * build with the leak checker, which takes a record held only through
 * such a pointer for lost. */
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VK_ADDRESS_CHECKED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define VK_ADDRESS_CHECKED 1
#endif
#if defined(__x86_64__) && !defined(VK_ADDRESS_CHECKED)
#define HE_HASH_TAG_BITS 16
#else
#define HE_HASH_TAG_BITS 0
#endif

static inline HEK* Vesk_he_hek(const HE* he) {
#if HE_HASH_TAG_BITS
    return (HEK*)((uintptr_t)he->hent_hek &
                  (((uintptr_t)1 << (64 - HE_HASH_TAG_BITS)) - 1));
#else
    return he->hent_hek;
#endif
}

/* The top bits of the key's hash the entry carries (0 without them). */
static inline U32 Vesk_he_hash_tag(const HE* he) {
#if HE_HASH_TAG_BITS
    return (U32)((uintptr_t)he->hent_hek >> (64 - HE_HASH_TAG_BITS));
#else
    (void)he;
    return 0;
#endif
}

/* The same bits of `hash`. */
static inline U32 Vesk_hash_tag(U32 hash) {
#if HE_HASH_TAG_BITS
    return hash >> (32 - HE_HASH_TAG_BITS);
#else
    (void)hash;
    return 0;
#endif
}

/* Gives `he` the key record `hek` (or none), with its hash's top bits. */
static inline void Vesk_he_set_hek(HE* he, HEK* hek) {
#if HE_HASH_TAG_BITS
    he->hent_hek = hek ? (HEK*)((uintptr_t)hek | (uintptr_t)Vesk_hash_tag(hek->hek_hash)
                                                    << (64 - HE_HASH_TAG_BITS))
                       : nullptr;
#else
    he->hent_hek = hek;
#endif
}

/* A shared key record of the string table: the chain link and the share
 * count, then the HEK handed out. The table's buckets hold these records
 * themselves (cast to HE*): only the string table's own code walks them,
 * and the chain link is at the place of an entry's. */
struct shared_he {
    struct shared_he* shared_he_next;
    U32               shared_he_refcnt;
    struct hek        shared_he_hek;
};

#define HeNEXT(he)     ((he)->hent_next)
#define HeKEY_hek(he)  Vesk_he_hek(he)
#define HeVAL(he)      ((he)->he_valu.hent_val)
#define HeHASH(he)     HEK_HASH(HeKEY_hek(he))
/* False when `he`'s key cannot have the hash `hash`; true when it may.
 * Where it may, equal key bytes decide: one seed gives them one hash. */
#if HE_HASH_TAG_BITS
#define HeHASH_MAY_BE(he, hash) (Vesk_he_hash_tag(he) == Vesk_hash_tag(hash))
#else
#define HeHASH_MAY_BE(he, hash) (HeHASH(he) == (hash))
#endif
#define HeKLEN(he)     HEK_LEN(HeKEY_hek(he))
#define HeKFLAGS(he)   HEK_FLAGS(HeKEY_hek(he))
#define HeKUTF8(he)    HEK_UTF8(HeKEY_hek(he))
#define HeKEY(he)      HEK_KEY(HeKEY_hek(he))
#define HeKEY_sv(he)   (*(SV**)HEK_KEY(HeKEY_hek(he)))
#define HeSVKEY(he)    ((HeKEY(he) && HeKLEN(he) == HEf_SVKEY) ? HeKEY_sv(he) : (SV*)0)

/* Bytes of a bare key record used for value keys: header plus one pointer. */
#define HEK_SVKEY_SIZE (HEK_BASESIZE + sizeof(SV*))

/* ---- Auxiliary record ----------------------------------------------- */

struct mro_meta;

struct hv_aux {
    HEK*             xhv_name;            /* NAME of a stash, shared */
    AV*              xhv_backreferences;  /* BACKREFS, counted */
    HE*              xhv_eiter;           /* EITER */
    I32              xhv_riter;           /* RITER; -1 when idle */
    struct mro_meta* xhv_mro_meta;
};

/* ---- Hash flag bits (the head's FLAGS on a hash) --------------------- */

/* SVf_SHAREKEYS, SVf_LAZYDEL, SVf_HASKFLAGS and SVf_REHASH are the value
 * head's per-type bits (sv.h). */
static_assert(SVf_SHAREKEYS == 0x20000000 && SVf_LAZYDEL == 0x40000000 &&
              SVf_HASKFLAGS == 0x80000000 && SVf_REHASH == 0x1000000, "hash flag bits");

/* Action bits of Vesk_hv_common. */
#define HVa_NOFILTER   1
#define HVa_STORE      4
#define HVa_EXISTS     8
#define HVa_LVALUE     16
#define HVa_VALSLOT    32
#define HVa_DELETE     64

/* Iteration flag of Vesk_hv_iternext_flags. */
#define HVi_WANTPLACEHOLDERS 1

/* A new hash has 8 notional buckets. */
#define HV_START_MAX   7
/* Below this many buckets a hash's records mostly sit in the caches:
 * nothing is fetched ahead for its lookups. */
#define HV_PREFETCH_MIN_BUCKETS 1024u

/* ---- Body accessors -------------------------------------------------- */

#define HvARRAY(hv)     (((SV*)(hv))->sv_u.svu_hash)
#define HvFILL(hv)      (((XPVHV*)SvANY((SV*)(hv)))->xhv_fill)
#define HvMAX(hv)       (((XPVHV*)SvANY((SV*)(hv)))->xhv_max)
#define HvKEYS(hv)      (((XPVHV*)SvANY((SV*)(hv)))->xhv_keys)
#define HvAUX(hv)       ((struct hv_aux*)&(HvARRAY(hv)[HvMAX(hv) + 1]))
#define HvSHAREKEYS(hv) (SvFLAGS(hv) & SVf_SHAREKEYS)
#define HvREHASH(hv)    (SvFLAGS(hv) & SVf_REHASH)
#define HvLAZYDEL(hv)   (SvFLAGS(hv) & SVf_LAZYDEL)
#define HvHASKFLAGS(hv) (SvFLAGS(hv) & SVf_HASKFLAGS)
#define HvHAS_AUX(hv)   (SvFLAGS(hv) & SVf_OOK)
#define HvNAME_HEK(hv)  (HvHAS_AUX(hv) ? HvAUX(hv)->xhv_name : (HEK*)0)
#define HvNAME(hv)      (HvNAME_HEK(hv) ? HEK_KEY(HvNAME_HEK(hv)) : (char*)0)

/* Whether `sv` is a hash with a name: a package's symbol table. */
static inline bool Vesk_is_named_hv(SV* sv) {
    return sv && SvTYPE(sv) == SVt_PVHV && HvNAME((HV*)sv);
}
#define HvNAME_get(hv)    HvNAME(hv)
#define HvNAMELEN_get(hv) (HvNAME_HEK(hv) ? HEK_LEN(HvNAME_HEK(hv)) : 0)
#define HvUSEDKEYS(hv)  (HvKEYS(hv) - (SvMAGIC(hv) ? Vesk_hv_placeholders_get(hv) : 0))

/* ---- Interfaces ------------------------------------------------------ */

VESK_EXTERN_C_BEGIN

VK_EXPORT extern U64 VK_hash_seed;
VK_EXPORT extern U64 VK_rehash_seed;
VK_EXPORT extern HV* VK_strtab;
VK_EXPORT extern HE* VK_hv_fetch_ent_mh;

/* One byte's step of the one-at-a-time string hash. */
static inline U32 Vesk_hash_oaat_step(U32 h, unsigned char c) {
    h += c;
    h += h << 10;
    return h ^ (h >> 6);
}

/* The last mixing of the one-at-a-time hash, after the bytes' steps. */
static inline U32 Vesk_hash_oaat_finish(U32 h) {
    h += h << 3;
    h ^= h >> 11;
    h += h << 15;
    return h;
}

/* The one-at-a-time string hash, finished. Four bytes go through their
 * steps in a round, so that most of the loop's own work is spared. */
static inline U32 Vesk_hash_oaat(U32 seed, const char* s, STRLEN len) {
    U32 h = seed;
    const unsigned char* p = (const unsigned char*)s;
    for (; len >= 4; p += 4, len -= 4) {
        h = Vesk_hash_oaat_step(h, p[0]);
        h = Vesk_hash_oaat_step(h, p[1]);
        h = Vesk_hash_oaat_step(h, p[2]);
        h = Vesk_hash_oaat_step(h, p[3]);
    }
    switch (len) {
    case 3: h = Vesk_hash_oaat_step(h, *p++); [[fallthrough]];
    case 2: h = Vesk_hash_oaat_step(h, *p++); [[fallthrough]];
    case 1: h = Vesk_hash_oaat_step(h, *p); break;
    default: break;
    }
    return Vesk_hash_oaat_finish(h);
}
#define VESK_HASH(s, len)  Vesk_hash_oaat((U32)VK_hash_seed, (s), (len))

VK_EXPORT void* Vesk_hv_common(HV* hv, SV* keysv, const char* key, STRLEN klen,
                               int flags, int action, SV* val, U32 hash);
VK_EXPORT void* Vesk_hv_common_key_len(HV* hv, const char* key, I32 klen_i32,
                                       int action, SV* val, U32 hash);
/* The entry of a key value (a byte string without get-magic; a shared key,
 * a walk's or a constant's, found by its record where it can be) in a
 * hash without magic, restriction or second seed, in *found (null when
 * missing), as a fetch finds it; false, with nothing done, where the
 * general lookup must decide. */
bool Vesk_hv_fetch_plain_sv(HV* hv, SV* keysv, HE** found);
/* The entry of a byte key in a hash without magic, restriction or second
 * seed, inserted with a new undefined value when missing, as an lvalue
 * fetch makes it; null, with nothing done, where the general lookup must
 * decide. */
HE* Vesk_hv_fetch_lvalue_plain(HV* hv, const char* key, STRLEN klen);
/* A loop counting upwards looks up the key after `key` soon: that key, its
 * last `digits` bytes (decimal digits) counted up by one, as long as that
 * keeps their number. When hv is a large hash without magic, restriction
 * or second seed, its bucket for that key (and for an lvalue use the
 * string table's) is fetched now and the key's hash kept for the lookup.
 * Nothing else changes. */
void Vesk_hv_expect_next_key(HV* hv, const char* key, STRLEN klen, STRLEN digits, bool lvalue);
/* Whether `hv` is large enough for Vesk_hv_expect_next_key to do anything:
 * a caller tests it first and spares the call for a small hash. */
static inline bool Vesk_hv_expects_keys(const HV* hv) {
    return HvARRAY(hv) && HvMAX(hv) >= HV_PREFETCH_MIN_BUCKETS;
}
/* The delete of a key value (a byte string without get-magic) from a hash
 * without magic, as hv_delete_ent does it, what it removed in *removed;
 * false, with nothing done, where the general delete must decide. */
bool Vesk_hv_delete_plain_sv(HV* hv, SV* keysv, I32 flags, SV** removed);
/* For a big hash holding most of the entries there are: whether `pass`
 * holds for the value of each of its entries that is not a scalar without
 * a reference held by the hash alone (1, else 0), found by walking all
 * entries in the order they lie in memory, which reads them in step with
 * it rather than all over it, and asking for each value not of that kind
 * whether its entry is the hash's. -1, with nothing called, for another
 * hash. `pass` must not change any hash. */
int Vesk_hv_values_pass_in_block_order(HV* hv, bool (*pass)(SV* val, int depth), int depth);
VK_EXPORT SV*   Vesk_hv_scalar(HV* hv);
VK_EXPORT void  Vesk_hv_ksplit(HV* hv, IV newmax);
VK_EXPORT void  Vesk_hv_free_ent(HV* hv, HE* entry);
VK_EXPORT void  Vesk_hv_delayfree_ent(HV* hv, HE* entry);
VK_EXPORT void  Vesk_hv_clear_placeholders(HV* hv);

/* Iteration and the auxiliary record. */
VK_EXPORT I32   Vesk_hv_iterinit(HV* hv);
VK_EXPORT HE*   Vesk_hv_iternext_flags(HV* hv, I32 flags);
VK_EXPORT char* Vesk_hv_iterkey(HE* entry, I32* retlen);
VK_EXPORT SV*   Vesk_hv_iterkeysv(HE* entry);
/* All keys (as temporaries), values or both of a hash without magic, in
 * iteration order, stored from sp + 1 on; the caller made room for them.
 * The iterator is left as a complete walk leaves it. Returns the new top. */
VK_EXPORT SV**  Vesk_hv_push_entries(HV* hv, SV** sp, bool keys, bool values);
VK_EXPORT SV*   Vesk_hv_iterval(HV* hv, HE* entry);
VK_EXPORT SV*   Vesk_hv_iternextsv(HV* hv, char** key, I32* retlen);
VK_EXPORT I32*  Vesk_hv_riter_p(HV* hv);
VK_EXPORT HE**  Vesk_hv_eiter_p(HV* hv);
VK_EXPORT void  Vesk_hv_riter_set(HV* hv, I32 riter);
VK_EXPORT void  Vesk_hv_eiter_set(HV* hv, HE* eiter);
VK_EXPORT void  Vesk_hv_name_set(HV* hv, const char* name, U32 len, U32 flags);
VK_EXPORT AV**  Vesk_hv_backreferences_p(HV* hv);
VK_EXPORT void  Vesk_hv_kill_backrefs(HV* hv);

/* Shared key table. */
VK_EXPORT HEK*  Vesk_share_hek(const char* str, I32 len, U32 hash);
VK_EXPORT void  Vesk_unshare_hek(HEK* hek);
VK_EXPORT void  Vesk_unsharepvn(const char* str, I32 len, U32 hash);
/* Takes one more share of a record already in the table. */
VK_EXPORT HEK*  Vesk_share_hek_hek(HEK* hek);
/* Stores val under the key of a shared key record of a byte key (flags 0)
 * that the caller holds a share of, as hv_store would: in a hash that
 * shares its keys and has no magic, restriction or second seed, without
 * hashing the key or searching the string table. The value slot, or null
 * when the store is refused. */
VK_EXPORT SV**  Vesk_hv_store_shared_hek(HV* hv, HEK* hek, SV* val);

/* Restricted-hash placeholders. */
VK_EXPORT I32   Vesk_hv_placeholders_get(HV* hv);
VK_EXPORT I32*  Vesk_hv_placeholders_p(HV* hv);
VK_EXPORT void  Vesk_hv_placeholders_set(HV* hv, I32 ph);

/* Copying, clearing and teardown. */
VK_EXPORT HV*   Vesk_newHVhv(HV* ohv);
VK_EXPORT HV*   Vesk_hv_copy_hints_hv(HV* ohv);
VK_EXPORT void  Vesk_hv_clear(HV* hv);
VK_EXPORT void  Vesk_hv_undef(HV* hv);
/* At interpreter destruction: frees every record still in the shared key
 * table (warning of each, since all should be gone by then) and the table. */
VK_EXPORT void  Vesk_strtab_destroy(void);
VK_EXPORT void  Vesk_free_tied_hv_pool(void);

VESK_EXTERN_C_END

/* Convenience forms used throughout the interpreter. */
#define Vesk_newHV() ((HV*)Vesk_newSV_type(SVt_PVHV))
#define hv_fetch(hv, k, l, lv) ((SV**)Vesk_hv_common_key_len((hv), (k), (l), \
        (lv) ? (HVa_LVALUE | HVa_VALSLOT) : HVa_VALSLOT, (SV*)0, 0))
#define hv_store(hv, k, l, v, h) ((SV**)Vesk_hv_common_key_len((hv), (k), (l), \
        HVa_STORE | HVa_VALSLOT, (v), (h)))
#define hv_exists(hv, k, l)    (Vesk_hv_common_key_len((hv), (k), (l), HVa_EXISTS, (SV*)0, 0) != 0)
#define hv_delete(hv, k, l, f) ((SV*)Vesk_hv_common_key_len((hv), (k), (l), \
        ((f) | HVa_DELETE), (SV*)0, 0))
#define hv_fetch_ent(hv, ksv, lv, h) ((HE*)Vesk_hv_common((hv), (ksv), 0, 0, 0, \
        (lv) ? HVa_LVALUE : 0, (SV*)0, (h)))
#define hv_store_ent(hv, ksv, v, h) ((HE*)Vesk_hv_common((hv), (ksv), 0, 0, 0, \
        HVa_STORE, (v), (h)))
#define hv_exists_ent(hv, ksv, h) (Vesk_hv_common((hv), (ksv), 0, 0, 0, HVa_EXISTS, 0, (h)) != 0)
#define hv_delete_ent(hv, ksv, f, h) ((SV*)Vesk_hv_common((hv), (ksv), 0, 0, 0, \
        ((f) | HVa_DELETE), 0, (h)))
#define hv_iternext(hv)        Vesk_hv_iternext_flags((hv), 0)
/* By literal key: the value slot (null when absent and not lvalue), and a
 * store that takes over the value's count. */
#define hv_fetchs(hv, lit, lv) ((SV**)Vesk_hv_common((hv), (SV*)0, "" lit, sizeof(lit) - 1, 0, \
        (lv) ? (HVa_LVALUE | HVa_VALSLOT) : HVa_VALSLOT, (SV*)0, 0))
#define hv_stores(hv, lit, v) ((SV**)Vesk_hv_common((hv), (SV*)0, "" lit, sizeof(lit) - 1, 0, \
        HVa_STORE | HVa_VALSLOT, (v), 0))

/* ---- Services of other units that the containers call ---------------- *
 * Declared here with their owners' signatures until the owners' headers
 * carry them; a repeated compatible declaration is harmless. */
VESK_EXTERN_C_BEGIN
VK_EXPORT extern U16  VK_delaymagic;  /* 256 while a list assignment runs */
VESK_EXTERN_C_END

#ifndef G_SCALAR
#define G_SCALAR  2
#endif
#ifndef G_DISCARD
#define G_DISCARD 4
#endif
/* Bit of VK_delaymagic: @ISA changed during a list assignment. */
#ifndef DM_ARRAY_ISA
#define DM_ARRAY_ISA 0x04
#endif
