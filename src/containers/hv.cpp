/* hv.cpp: hashes and the shared key table.
 *
 * A hash is MAX+1 buckets (always a power of two), each the head of a chain
 * of HE entries; a key lands in bucket (hash AND MAX). Entries own their
 * values; their key records are shared records of VK_strtab while the hash
 * has SVf_SHAREKEYS, private ones otherwise. Buckets double (S_hsplit) when
 * an insert collides and KEYS then exceeds MAX, or when the new entry's
 * chain reaches 16. If a chain of 15 or more survives a doubling the keys
 * are being chosen to collide: the hash switches once and for all to the
 * second seed (SVf_REHASH), with private key records flagged HEKf_REHASH,
 * and is never split by chain length again. VK_strtab is never rehashed,
 * since its records are handed out by address.
 *
 * Invariants a reader must keep: FILL counts non-empty buckets and KEYS
 * counts entries, placeholders included; the hv_aux record (SVf_OOK) lives
 * right after the last bucket slot, so every reallocation of the bucket
 * array carries it along; the iterator's current entry is never freed
 * under the iterator (SVf_LAZYDEL defers it).
 *
 * The hints chain at the end of the unit is %^H's history: immutable
 * records, newest first, whose keys are shared records of the same table;
 * only their reference counts ever change. */
#include "vesk.h"
#include "../ops/short_copy.h"

#include <cstdlib>
#include <sys/mman.h>

/* ====================================================================== */
/* Globals                                                                */
/* ====================================================================== */

U64 VK_hash_seed = 0;
U64 VK_rehash_seed = 0;
HV* VK_strtab = nullptr;
HE* VK_hv_fetch_ent_mh = nullptr;

/* A chain holding this many entries behind a new one triggers a split:
 * with a decent hash that only happens to keys chosen to collide. */
static constexpr int HV_MAX_LENGTH_BEFORE_SPLIT = 14;
/* A chain this long after a doubling means the split did not help: the
 * keys collide on the full hash value, so the seed must change. */
static constexpr U32 HV_MAX_LENGTH_AFTER_SPLIT = 15;
/* Bucket arrays of at least this many slots are offered back as value-head
 * arenas instead of being freed. */
static constexpr U32 HV_NICE_CHUNK_BUCKETS = 64;
/* Hash entries are carved from blocks of this size (170 three-word HEs). */
static constexpr size_t HE_ARENA_SIZE = 4080;
/* Body free-list slot that serves hash entries. */
static constexpr int HE_ROOT_INDEX = 0;
/* S_hfreeentries gives up after this many passes of destructors storing
 * back into the hash being emptied. */
static constexpr int HFREEENTRIES_MAX_PASSES = 100;

/* ====================================================================== */
/* Entries and key records                                                */
/* ====================================================================== */

static HE* S_more_he() {
    char* block = (char*)Vesk_get_arena(HE_ARENA_SIZE, HE_ROOT_INDEX);
    HE* he = (HE*)block;
    HE* const last = (HE*)block + (HE_ARENA_SIZE / sizeof(HE) - 1);
    VK_body_roots[HE_ROOT_INDEX] = he;
    /* A free entry's key pointer is never marked (see S_free_in_block_order),
     * and it holds no value. */
    while (he < last) {
        HeNEXT(he) = he + 1;
        he->hent_hek = nullptr;
        HeVAL(he) = nullptr;
        he++;
    }
    HeNEXT(he) = nullptr;
    he->hent_hek = nullptr;
    HeVAL(he) = nullptr;
    return (HE*)VK_body_roots[HE_ROOT_INDEX];
}

static inline HE* S_new_he() {
    HE* he = (HE*)VK_body_roots[HE_ROOT_INDEX];
    if (VK_UNLIKELY(!he))
        he = S_more_he();
    VK_body_roots[HE_ROOT_INDEX] = HeNEXT(he);
    return he;
}

/* A free entry holds no value (see Vesk_hv_values_pass_in_block_order). */
static inline void S_del_he(HE* he) {
    HeNEXT(he) = (HE*)VK_body_roots[HE_ROOT_INDEX];
    HeVAL(he) = nullptr;
    VK_body_roots[HE_ROOT_INDEX] = he;
}

static HEK* S_save_hek_flags(const char* str, I32 len, U32 hash, int flags) {
    HEK* hek = (HEK*)Vesk_safesysmalloc(HEK_SIZE(len));
    memcpy(HEK_KEY(hek), str, len);
    HEK_KEY(hek)[len] = 0;
    HEK_LEN(hek) = len;
    HEK_HASH(hek) = hash;
    HEK_FLAGS(hek) = (unsigned char)((flags & 0xff) | HEKf_UNSHARED);
    if (flags & HEKf_FREEKEY)
        Vesk_safesysfree((void*)str);
    return hek;
}

static inline void S_free_key(const char* key, int flags) {
    if (flags & HEKf_FREEKEY)
        Vesk_safesysfree((void*)key);
}

/* Bucket array bytes for a given slot count, with room for the aux record
 * when the hash has one. */
static MEM_SIZE S_array_bytes(HV* hv, MEM_SIZE slots) {
    const MEM_SIZE aux = HvHAS_AUX(hv) ? sizeof(struct hv_aux) : 0;
    if (slots > ((MEM_SIZE)-1 - aux) / sizeof(HE*))
        Vesk_croak("%s", "panic: memory wrap");
    return slots * sizeof(HE*) + aux;
}

/* A bucket array of some megabytes is read all over by lookups: the
 * kernel is asked to back it with huge pages before it is first touched,
 * so that a lookup does not also walk the page tables. Only a hint; the
 * array stays an ordinary allocation. */
static constexpr MEM_SIZE HV_HUGE_ARRAY_BYTES = 4u << 20;
static constexpr uintptr_t HV_HUGE_PAGE = 2u << 20;

static HE** S_new_array(MEM_SIZE bytes) {
    HE** const array = (HE**)Vesk_safesysmalloc(bytes);
#if !defined(__SANITIZE_ADDRESS__)
    if (array && bytes >= HV_HUGE_ARRAY_BYTES) {
        const uintptr_t start = ((uintptr_t)array + HV_HUGE_PAGE - 1) & ~(HV_HUGE_PAGE - 1);
        const uintptr_t end = ((uintptr_t)array + bytes) & ~(HV_HUGE_PAGE - 1);
        if (end > start)
            madvise((void*)start, end - start, MADV_HUGEPAGE);
    }
#endif
    return array;
}

static void S_release_array(HE** array, U32 slots, MEM_SIZE bytes) {
    if (slots >= HV_NICE_CHUNK_BUCKETS)
        Vesk_offer_nice_chunk(array, (U32)bytes);
    else
        Vesk_safesysfree(array);
}

/* Walks over the buckets of a large hash touch memory all over the heap:
 * these start fetching the records a walk will reach a few buckets later
 * (the entry first, its key and value once the entry has arrived). Only
 * the first entry of a bucket is fetched; at the usual load that is most
 * of them. The helpers are inlined by force: GCC takes a function that only
 * prefetches for one without effect and drops its calls altogether. */
static constexpr U32 HV_PREFETCH_NEAR = 16;
static constexpr U32 HV_PREFETCH_FAR = 32;

[[gnu::always_inline]] static inline void S_prefetch_entry_fields(const HE* he, bool with_value) {
    if (he) {
        __builtin_prefetch(HeKEY_hek(he));
        if (with_value)
            __builtin_prefetch(HeVAL(he));
    }
}

/* For a walk upwards from bucket i; the key's share count lies just
 * before the key record and comes with it. */
[[gnu::always_inline]] static inline void S_prefetch_ahead(HE* const* array, U32 i, U32 max, bool with_value) {
    if (max < HV_PREFETCH_MIN_BUCKETS)
        return;
    if (i + HV_PREFETCH_FAR <= max && array[i + HV_PREFETCH_FAR])
        __builtin_prefetch(array[i + HV_PREFETCH_FAR]);
    if (i + HV_PREFETCH_NEAR <= max)
        if (const HE* const he = array[i + HV_PREFETCH_NEAR]) {
            S_prefetch_entry_fields(he, with_value);
            if (HeNEXT(he))
                __builtin_prefetch(HeNEXT(he));
        }
}

/* For the freeing walk, downwards from bucket i: the value, the key and
 * the string table's bucket the key is unlinked from. */
[[gnu::always_inline]] static inline void S_prefetch_behind(HE* const* array, U32 i) {
    if (i >= HV_PREFETCH_FAR && array[i - HV_PREFETCH_FAR])
        __builtin_prefetch(array[i - HV_PREFETCH_FAR]);
    if (i >= HV_PREFETCH_NEAR)
        S_prefetch_entry_fields(array[i - HV_PREFETCH_NEAR], true);
}

/* ====================================================================== */
/* Shared key table                                                       */
/* ====================================================================== */

static inline struct shared_he* S_shared_he_of(HEK* hek) {
    return (struct shared_he*)((char*)hek - offsetof(struct shared_he, shared_he_hek));
}

/* The string table's bucket slots hold its records. */
static inline struct shared_he*& S_strtab_slot(HE** slot) {
    return *(struct shared_he**)slot;
}

/* Shared key records of up to SHARED_KEY_POOL_MAX bytes come from one free
 * list per size, in steps of SHARED_KEY_STEP, carved from blocks of
 * SHARED_KEY_BLOCK bytes: a record then costs its size rounded to 8 bytes
 * (32 for a ten-byte key, where the allocator takes 48) and a list pop.
 * The blocks are chained through their first word and freed only with the
 * table itself; their records start on a SHARED_KEY_ALIGN boundary, so
 * that one of 32 bytes never straddles two cache lines. Under
 * AddressSanitizer a free record is poisoned. */
static constexpr size_t SHARED_KEY_STEP = 8;
static constexpr size_t SHARED_KEY_POOL_MAX = 256;
static constexpr size_t SHARED_KEY_CLASSES = SHARED_KEY_POOL_MAX / SHARED_KEY_STEP;
static constexpr size_t SHARED_KEY_BLOCK = 4080;
static constexpr size_t SHARED_KEY_BLOCK_LINK = sizeof(void*);
static constexpr uintptr_t SHARED_KEY_ALIGN = 32;
static_assert(alignof(struct shared_he) <= SHARED_KEY_STEP, "records stay aligned");

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define VK_KEY_POISON(p, n)   ASAN_POISON_MEMORY_REGION((p), (n))
#define VK_KEY_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION((p), (n))
#else
#define VK_KEY_POISON(p, n)   ((void)(p), (void)(n))
#define VK_KEY_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

static void* S_key_free[SHARED_KEY_CLASSES];
static void* S_key_blocks = nullptr;

static inline size_t S_shared_he_bytes(I32 len) {
    const size_t bytes = offsetof(struct shared_he, shared_he_hek) + HEK_SIZE(len);
    return (bytes + SHARED_KEY_STEP - 1) & ~(SHARED_KEY_STEP - 1);
}

/* Once the table holds many keys their blocks come from large regions the
 * kernel is asked to back with huge pages: lookups of a big hash then meet
 * its key records without a page-table walk each. The regions are chained
 * through their first word and unmapped with the table. */
static constexpr size_t SHARED_KEY_SMALL_BLOCKS = 4096;
static size_t S_key_block_count = 0;
static struct huge_regions S_key_regions;

static void* S_more_shared_he(size_t cls, size_t bytes) {
    char* block = nullptr;
    if (++S_key_block_count > SHARED_KEY_SMALL_BLOCKS)
        block = (char*)Vesk_huge_region_take(&S_key_regions, SHARED_KEY_BLOCK);
    if (!block) {
        block = (char*)Vesk_safesysmalloc(SHARED_KEY_BLOCK);
        *(void**)block = S_key_blocks;
        S_key_blocks = block;
    }
    char* slot = (char*)(((uintptr_t)block + SHARED_KEY_BLOCK_LINK + SHARED_KEY_ALIGN - 1) &
                         ~(SHARED_KEY_ALIGN - 1));
    char* const last = block + SHARED_KEY_BLOCK - bytes;
    S_key_free[cls] = slot;
    for (; slot + bytes <= last; slot += bytes)
        *(void**)slot = slot + bytes;
    *(void**)slot = nullptr;
    VK_KEY_POISON(block + SHARED_KEY_BLOCK_LINK, SHARED_KEY_BLOCK - SHARED_KEY_BLOCK_LINK);
    return S_key_free[cls];
}

/* Kept out of line: inlined, the compiler takes the record for its
 * declared size and warns of the key bytes written past it. */
[[gnu::noinline]] static struct shared_he* S_new_shared_he(I32 len) {
    const size_t bytes = S_shared_he_bytes(len);
    if (bytes > SHARED_KEY_POOL_MAX)
        return (struct shared_he*)Vesk_safesysmalloc(bytes);
    const size_t cls = bytes / SHARED_KEY_STEP - 1;
    void* she = S_key_free[cls];
    if (VK_UNLIKELY(!she))
        she = S_more_shared_he(cls, bytes);
    VK_KEY_UNPOISON(she, bytes);
    S_key_free[cls] = *(void**)she;
    return (struct shared_he*)she;
}

static inline void S_del_shared_he(struct shared_he* she) {
    const size_t bytes = S_shared_he_bytes(HEK_LEN(&she->shared_he_hek));
    if (bytes > SHARED_KEY_POOL_MAX) {
        Vesk_safesysfree(she);
        return;
    }
    const size_t cls = bytes / SHARED_KEY_STEP - 1;
    *(void**)she = S_key_free[cls];
    S_key_free[cls] = she;
    VK_KEY_POISON(she, bytes);
}

/* Gives the blocks back once no record is left. */
static void S_free_shared_he_blocks(void) {
    for (void* block = S_key_blocks; block;) {
        void* const next = *(void**)block;
        VK_KEY_UNPOISON(block, SHARED_KEY_BLOCK);
        Vesk_safesysfree(block);
        block = next;
    }
    S_key_blocks = nullptr;
    Vesk_huge_region_release(&S_key_regions);
    S_key_block_count = 0;
    for (void*& list : S_key_free)
        list = nullptr;
}

static void S_hsplit(HV* hv);

/* The "internal" warning category. */
static constexpr U32 WARN_INTERNAL_CATEGORY = 24;

/* One more share of a record; a count that would wrap is refused. */
static inline void S_share_more(struct shared_he* she) {
    if (VK_UNLIKELY(++she->shared_he_refcnt == 0)) {
        she->shared_he_refcnt--;
        Vesk_croak("panic: too many shares of the key '%s'", HEK_KEY(&she->shared_he_hek));
    }
}

static HEK* S_share_hek_flags(const char* str, I32 len, U32 hash, int flags) {
    HV* const tab = VK_strtab;
    const unsigned char flag_byte = (unsigned char)(flags & 0xff);
    struct shared_he*& head = S_strtab_slot(&HvARRAY(tab)[hash & (U32)HvMAX(tab)]);
    struct shared_he* she;
    for (she = head; she; she = she->shared_he_next) {
        HEK* hek = &she->shared_he_hek;
        if (HEK_HASH(hek) != hash || HEK_LEN(hek) != len)
            continue;
        if (HEK_KEY(hek) != str && memcmp(HEK_KEY(hek), str, len))
            continue;
        if (HEK_FLAGS(hek) != flag_byte)
            continue;
        break;
    }
    if (!she) {
        she = S_new_shared_he(len);
        HEK* hek = &she->shared_he_hek;
        Vesk_copy_short(HEK_KEY(hek), str, (size_t)len);
        HEK_KEY(hek)[len] = 0;
        HEK_LEN(hek) = len;
        HEK_HASH(hek) = hash;
        HEK_FLAGS(hek) = flag_byte;
        she->shared_he_refcnt = 0;
        she->shared_he_next = head;
        head = she;
        HvKEYS(tab)++;
        if (!she->shared_he_next)
            HvFILL(tab)++;
        else if ((STRLEN)HvKEYS(tab) > HvMAX(tab))
            S_hsplit(tab);
    }
    S_share_more(she);
    S_free_key(str, flags);
    return &she->shared_he_hek;
}

/* UTF-8 keys whose characters all fit in a byte are stored downgraded, so
 * that the same characters given either way address the same record. */
static const char* S_downgrade_key(const char* str, STRLEN* len, int* flags) {
    bool is_utf8 = true;
    const char* bytes = (const char*)Vesk_bytes_from_utf8((const U8*)str, len, &is_utf8);
    if (is_utf8) {
        *flags |= HEKf_UTF8;
    } else {
        *flags &= ~HEKf_UTF8;
    }
    if (bytes != str) {
        S_free_key(str, *flags);
        *flags |= HEKf_WASUTF8 | HEKf_FREEKEY;
    }
    return bytes;
}

HEK* Vesk_share_hek(const char* str, I32 len, U32 hash) {
    int flags = 0;
    if (len < 0) {
        STRLEN tmplen = (STRLEN)-len;
        str = S_downgrade_key(str, &tmplen, &flags);
        len = (I32)tmplen;
    }
    return S_share_hek_flags(str, len, hash, flags);
}

HEK* Vesk_share_hek_hek(HEK* hek) {
    S_share_more(S_shared_he_of(hek));
    return hek;
}

static void S_unshare_hek_or_pvn(HEK* hek, const char* str, I32 len, U32 hash) {
    HV* const tab = VK_strtab;
    int flags = 0;
    struct shared_he* const mine = hek ? S_shared_he_of(hek) : nullptr;
    if (hek) {
        if (mine->shared_he_refcnt != 1) {
            mine->shared_he_refcnt--;
            return;
        }
        hash = HEK_HASH(hek);
    } else if (len < 0) {
        STRLEN tmplen = (STRLEN)-len;
        str = S_downgrade_key(str, &tmplen, &flags);
        len = (I32)tmplen;
    }
    struct shared_he** link = &S_strtab_slot(&HvARRAY(tab)[hash & (U32)HvMAX(tab)]);
    struct shared_he* entry;
    for (entry = *link; entry; link = &entry->shared_he_next, entry = *link) {
        HEK* ehek = &entry->shared_he_hek;
        if (hek) {
            if (ehek == hek)
                break;
            continue;
        }
        if (HEK_HASH(ehek) != hash || HEK_LEN(ehek) != len)
            continue;
        if (HEK_KEY(ehek) != str && memcmp(HEK_KEY(ehek), str, len))
            continue;
        if (HEK_FLAGS(ehek) != (unsigned char)(flags & 0xff))
            continue;
        break;
    }
    if (entry) {
        if (--entry->shared_he_refcnt == 0) {
            *link = entry->shared_he_next;
            if (!HvARRAY(tab)[hash & (U32)HvMAX(tab)])
                HvFILL(tab)--;
            S_del_shared_he(entry);
            HvKEYS(tab)--;
        }
    } else {
        Vesk_ck_warner_d(24, "Attempt to free non-existent shared string '%s'%s",
                         hek ? HEK_KEY(hek) : str,
                         ((hek ? HEK_FLAGS(hek) : flags) & HEKf_UTF8) ? " (utf8)" : "");
    }
    S_free_key(str, flags);
}

/* The keys a walk handed out are mostly released together, as the
 * temporaries stack is emptied from the top: while one goes, the share
 * count of a key a few entries further down is fetched. Only a hint: the
 * entries below the top are live values or null. */
static constexpr I32 HV_UNSHARE_AHEAD = 8;

[[gnu::always_inline]] static inline void S_prefetch_next_key_temp(void) {
    const I32 ix = VK_tmps_ix - HV_UNSHARE_AHEAD;
    if (ix <= VK_tmps_floor || ix < 0 || !VK_tmps_stack)
        return;
    const SV* const sv = VK_tmps_stack[ix];
    if (sv && Vesk_is_shared_key_sv((SV*)sv))
        __builtin_prefetch(S_shared_he_of((HEK*)(SvPVX(sv) - HEK_BASESIZE)));
}

/* A shared key record let go of: one that stays, the usual case, only
 * loses a share, here. */
[[gnu::always_inline]] static inline void S_drop_hek_share(HEK* hek) {
    struct shared_he* const she = S_shared_he_of(hek);
    if (VK_LIKELY(she->shared_he_refcnt != 1))
        she->shared_he_refcnt--;
    else
        S_unshare_hek_or_pvn(hek, nullptr, 0, 0);
}

void Vesk_unshare_hek(HEK* hek) {
    S_prefetch_next_key_temp();
    if (VK_LIKELY(hek != nullptr))
        S_drop_hek_share(hek);
    else
        S_unshare_hek_or_pvn(hek, nullptr, 0, 0);
}

void Vesk_unsharepvn(const char* str, I32 len, U32 hash) {
    S_unshare_hek_or_pvn(nullptr, str, len, hash);
}

/* ====================================================================== */
/* Restricted-hash placeholders                                           */
/* ====================================================================== */

I32 Vesk_hv_placeholders_get(HV* hv) {
    MAGIC* mg = Vesk_mg_find((SV*)hv, VESK_MAGIC_rhash);
    return mg ? mg->mg_len : 0;
}

I32* Vesk_hv_placeholders_p(HV* hv) {
    MAGIC* mg = Vesk_mg_find((SV*)hv, VESK_MAGIC_rhash);
    if (!mg) {
        mg = Vesk_sv_magicext((SV*)hv, nullptr, VESK_MAGIC_rhash, nullptr, nullptr, 0);
        if (!mg)
            Vesk_die("panic: hv_placeholders_p");
    }
    return &mg->mg_len;
}

void Vesk_hv_placeholders_set(HV* hv, I32 ph) {
    MAGIC* mg = Vesk_mg_find((SV*)hv, VESK_MAGIC_rhash);
    if (mg) {
        mg->mg_len = ph;
    } else if (ph) {
        if (!Vesk_sv_magicext((SV*)hv, nullptr, VESK_MAGIC_rhash, nullptr, nullptr, ph))
            Vesk_die("panic: hv_placeholders_set");
    }
}

#define HvPLACEHOLDERS_get(hv) (SvMAGIC(hv) ? Vesk_hv_placeholders_get(hv) : 0)

/* ====================================================================== */
/* Auxiliary record                                                       */
/* ====================================================================== */

static struct hv_aux* S_hv_auxinit(HV* hv) {
    HE** array = HvARRAY(hv);
    const MEM_SIZE slots = HvMAX(hv) + 1;
    if (!array) {
        array = (HE**)Vesk_safesyscalloc(1, slots * sizeof(HE*) + sizeof(struct hv_aux));
    } else {
        array = (HE**)Vesk_safesysrealloc(array, slots * sizeof(HE*) + sizeof(struct hv_aux));
    }
    HvARRAY(hv) = array;
    SvFLAGS(hv) |= SVf_OOK;
    struct hv_aux* aux = HvAUX(hv);
    aux->xhv_name = nullptr;
    aux->xhv_backreferences = nullptr;
    aux->xhv_eiter = nullptr;
    aux->xhv_riter = -1;
    aux->xhv_mro_meta = nullptr;
    return aux;
}

static inline struct hv_aux* S_aux(HV* hv) {
    return HvHAS_AUX(hv) ? HvAUX(hv) : S_hv_auxinit(hv);
}

static inline bool S_is_eiter(HV* hv, HE* entry) {
    return HvHAS_AUX(hv) && HvAUX(hv)->xhv_eiter == entry;
}

/* An entry is leaving its chain. When the iterator's current entry was
 * already unlinked by a deferred delete, its next pointer is the only way
 * the iterator reaches the rest of the chain: keep it off the leaving
 * entry, or the next step would walk into a freed entry. */
static inline void S_unlink_fixup_eiter(HV* hv, HE* leaving) {
    if (VK_UNLIKELY(HvLAZYDEL(hv)) && HvHAS_AUX(hv)) {
        HE* eiter = HvAUX(hv)->xhv_eiter;
        if (eiter && HeNEXT(eiter) == leaving)
            HeNEXT(eiter) = HeNEXT(leaving);
    }
}

/* ====================================================================== */
/* Hash core                                                              */
/* ====================================================================== */

[[noreturn]] static void S_hv_notallowed(int flags, const char* key, I32 klen, const char* msg) {
    SV* sv = Vesk_sv_newmortal();
    if (flags & HEKf_FREEKEY) {
        Vesk_sv_usepvn_flags(sv, (char*)key, (STRLEN)klen, 0);
    } else {
        Vesk_sv_setpvn(sv, key, (STRLEN)klen);
    }
    if (flags & HEKf_UTF8)
        SvUTF8_on(sv);
    Vesk_croak(msg, sv);
}

/* Walks the magic chain: an upper-case letter means a stored element needs
 * a copy of the magic; a tie ('P') means the hash keeps nothing itself. */
static void S_hv_magic_check(HV* hv, bool* needs_copy, bool* needs_store) {
    *needs_copy = false;
    *needs_store = true;
    for (const MAGIC* mg = SvMAGIC(hv); mg; mg = mg->mg_moremagic) {
        if (mg->mg_type >= 'A' && mg->mg_type <= 'Z') {
            *needs_copy = true;
            if (mg->mg_type == VESK_MAGIC_tied) {
                *needs_store = false;
                return;
            }
        }
    }
}

static inline U32 S_shared_key_sv_hash(SV* sv) {
    return HEK_HASH((HEK*)(SvPVX(sv) - HEK_BASESIZE));
}

static HE* S_new_svkey_entry() {
    HE* entry = VK_hv_fetch_ent_mh;
    if (entry) {
        VK_hv_fetch_ent_mh = HeNEXT(entry);
    } else {
        entry = S_new_he();
        Vesk_he_set_hek(entry, (HEK*)Vesk_safesyscalloc(1, HEK_SVKEY_SIZE));
    }
    HeNEXT(entry) = nullptr;
    HeKLEN(entry) = HEf_SVKEY;
    return entry;
}

/* Step 5 of the engine: a hash with magic. Returns true when the call is
 * finished (the result in *result), false to go on with the plain path. */
static bool S_hv_common_magic(HV* hv, SV* keysv, const char* key, STRLEN klen, int flags,
                              bool is_utf8, int action, SV* val, void** result) {
    const bool tied_or_get = SvGMAGICAL(hv) || Vesk_mg_find((SV*)hv, VESK_MAGIC_tied);
    if (SvRMAGICAL(hv) && !(action & (HVa_STORE | HVa_EXISTS))) {
        if (!tied_or_get)
            return false;
        SV* ksv = keysv ? Vesk_newSVsv(keysv)
                        : Vesk_newSVpvn_flags(key, klen, is_utf8 ? SVf_UTF8 : 0);
        SV* elem = Vesk_sv_newmortal();
        Vesk_mg_copy((SV*)hv, elem, (const char*)ksv, HEf_SVKEY);
        HE* entry = S_new_svkey_entry();
        HeKEY_sv(entry) = ksv;
        HeVAL(entry) = elem;
        Vesk_sv_upgrade(elem, SVt_PVLV);
        LvTYPE(elem) = 'T';
        LvTARG(elem) = (SV*)entry;
        S_free_key(key, flags);
        *result = (action & HVa_VALSLOT) ? (void*)&HeVAL(entry) : (void*)entry;
        return true;
    }
    if (SvRMAGICAL(hv) && (action & HVa_EXISTS)) {
        if (!tied_or_get)
            return false;
        SV* res = Vesk_sv_newmortal();
        SV* elem = Vesk_sv_newmortal();
        if (keysv || is_utf8) {
            SV* ksv = keysv ? Vesk_newSVsv(keysv) : Vesk_newSVpvn_flags(key, klen, SVf_UTF8);
            Vesk_sv_2mortal(ksv);
            Vesk_mg_copy((SV*)hv, elem, (const char*)ksv, HEf_SVKEY);
        } else {
            Vesk_mg_copy((SV*)hv, elem, key, (I32)klen);
        }
        S_free_key(key, flags);
        Vesk_magic_existspack(res, Vesk_mg_find(elem, VESK_MAGIC_tiedelem));
        *result = SvTRUE(res) ? (void*)hv : nullptr;
        return true;
    }
    if (action & HVa_STORE) {
        bool needs_copy, needs_store;
        S_hv_magic_check(hv, &needs_copy, &needs_store);
        if (needs_copy) {
            const bool save_taint = VK_tainted;
            if (keysv || is_utf8) {
                SV* ksv = keysv ? Vesk_newSVsv(keysv) : Vesk_newSVpvn_flags(key, klen, SVf_UTF8);
                Vesk_sv_2mortal(ksv);
                if (VK_tainting)
                    VK_tainted = Vesk_sv_tainted(ksv);
                Vesk_mg_copy((SV*)hv, val, (const char*)ksv, HEf_SVKEY);
            } else {
                Vesk_mg_copy((SV*)hv, val, key, (I32)klen);
            }
            if (save_taint)
                VK_tainted = true;
            if (!needs_store) {
                S_free_key(key, flags);
                *result = nullptr;
                return true;
            }
        }
    }
    return false;
}

static SV* S_hv_delete_common(HV* hv, SV* keysv, const char* key, STRLEN klen, int k_flags,
                              I32 d_flags, U32 hash);

static constexpr U32 HV_SLOW_FLAGS = SVs_MAGICAL | SVf_READONLY | SVf_REHASH;

/* A loop fetching the keys a walk handed out, in the walk's order, meets
 * the buckets upwards: S_fetch_plain notices lookups of the same large
 * hash landing a few buckets above the last one and then fetches ahead
 * what the next lookups will read (the entries, their keys and values),
 * just as the walk itself does. The hash is only compared, never read. */
static constexpr U32 HV_SCAN_STRIDE = 8;
static constexpr U32 HV_SCAN_FAR = 48;
static constexpr U32 HV_SCAN_MID = 24;
static constexpr U32 HV_SCAN_NEAR = 12;
/* Buckets a climbing lookup by a shared record searches before it reads
 * the record's hash. */
static constexpr U32 HV_GUESS_BUCKETS = 4;
static const HV* S_scan_hv = nullptr;
static U32 S_scan_bucket = 0;
/* Whether the last lookup landed at most a stride above the one before. */
static bool S_scan_climbing = false;

static inline void S_note_scan(const HV* hv, HE* const* array, U32 bucket, U32 max) {
    if (max < HV_PREFETCH_MIN_BUCKETS)
        return;
    S_scan_climbing = hv == S_scan_hv && bucket - S_scan_bucket <= HV_SCAN_STRIDE;
    if (S_scan_climbing) {
        /* Every bucket climbed past since the last lookup, not only the
         * one reached: the empty buckets skipped lie behind as well as
         * ahead. The second entry of a chain is fetched a step later
         * than the first, whose link leads to it. */
        const U32 from = bucket == S_scan_bucket ? bucket : S_scan_bucket + 1;
        for (U32 b = from; b <= bucket && b + HV_SCAN_NEAR <= max; b++) {
            if (b + HV_SCAN_FAR <= max && array[b + HV_SCAN_FAR])
                __builtin_prefetch(array[b + HV_SCAN_FAR]);
            if (b + HV_SCAN_MID <= max)
                if (const HE* const he = array[b + HV_SCAN_MID]) {
                    S_prefetch_entry_fields(he, true);
                    if (HeNEXT(he))
                        __builtin_prefetch(HeNEXT(he));
                }
            if (const HE* const he = array[b + HV_SCAN_NEAR]) {
                if (HeVAL(he))
                    __builtin_prefetch((const char*)SvANY(HeVAL(he)) + 3 * sizeof(void*));
                S_prefetch_entry_fields(HeNEXT(he), true);
            }
        }
    }
    S_scan_hv = hv;
    S_scan_bucket = bucket;
}

/* On a hash sharing its keys, none of them with flags, a key value that is
 * a flagless shared record is found by the record's address alone: the
 * string table holds one record per string and flags. */
static inline const HEK* S_flagless_shared_hek(const HV* hv, const char* key, bool shared_sv) {
    if (!shared_sv || (SvFLAGS(hv) & (SVf_SHAREKEYS | SVf_HASKFLAGS)) != SVf_SHAREKEYS)
        return nullptr;
    const HEK* const hek = (const HEK*)(key - HEK_BASESIZE);
    return HEK_FLAGS(hek) ? nullptr : hek;
}

/* Whether the n bytes at a and b (4 <= n <= 2 * sizeof(T)) are equal:
 * the first and the last sizeof(T) of them, overlapping in the middle. */
template <typename T>
[[gnu::always_inline]] static inline bool S_ends_equal(const char* a, const char* b, STRLEN n) {
    T a0, b0, a1, b1;
    memcpy(&a0, a, sizeof(T));
    memcpy(&b0, b, sizeof(T));
    memcpy(&a1, a + n - sizeof(T), sizeof(T));
    memcpy(&b1, b + n - sizeof(T), sizeof(T));
    return ((a0 ^ b0) | (a1 ^ b1)) == 0;
}

/* Equality of two key strings of len bytes; short keys, the usual ones,
 * without a call or a loop. */
static inline bool S_key_bytes_equal(const char* a, const char* b, STRLEN len) {
    if (a == b)
        return true;
    if (len > 16)
        return !memcmp(a, b, len);
    if (len >= 8)
        return S_ends_equal<U64>(a, b, len);
    if (len >= 4)
        return S_ends_equal<U32>(a, b, len);
    for (; len; a++, b++, len--)
        if (*a != *b)
            return false;
    return true;
}

/* The hashes of the keys lookups of a large hash are expected to ask for
 * next, worked out ahead by Vesk_hv_expect_next_key, so that the buckets
 * they read are fetched while other work goes on. A loop announces the
 * key after the one it is about to look up: the two latest are kept. A
 * memo holds its key's bytes: a lookup takes the hash from it only for the
 * same bytes, which is all the hash depends on besides the seed. */
static constexpr STRLEN HV_MEMO_KEY_MAX = 16;
struct key_memo {
    char   bytes[HV_MEMO_KEY_MAX];
    STRLEN len = HV_MEMO_KEY_MAX + 1;
    U32    seed;
    U32    hash;
};
static key_memo S_key_memos[2];
static unsigned S_key_memo_next = 0;
/* The hash's states after each of the first bytes of the key announced
 * last: the next key of a loop mostly differs from it in its last digit
 * only, and its hash goes on from the state before that digit. */
static U32 S_key_states[HV_MEMO_KEY_MAX + 1];

static inline bool S_memo_holds(const key_memo& memo, const char* key, STRLEN klen) {
    return klen == memo.len && memo.seed == (U32)VK_hash_seed &&
           S_key_bytes_equal(memo.bytes, key, klen);
}

/* The first seed's hash of a byte key looked up in `hv`, from a memo where
 * one holds it (only a large hash's keys are announced): the key announced
 * before last, then the last. */
static inline U32 S_key_hash(const HV* hv, const char* key, STRLEN klen) {
    if (!Vesk_hv_expects_keys(hv))
        return VESK_HASH(key, klen);
    const key_memo& older = S_key_memos[S_key_memo_next];
    if (S_memo_holds(older, key, klen))
        return older.hash;
    const key_memo& last = S_key_memos[S_key_memo_next ^ 1];
    if (S_memo_holds(last, key, klen))
        return last.hash;
    return VESK_HASH(key, klen);
}

/* A key that is not the one announced last means the keys do not follow
 * each other: then only every HV_EXPECT_RETRY-th such key is announced,
 * to notice when they start to. */
static constexpr unsigned HV_EXPECT_RETRY = 16;
static unsigned S_expect_misses = 0;

void Vesk_hv_expect_next_key(HV* hv, const char* key, STRLEN klen, STRLEN digits, bool lvalue) {
    if (klen > HV_MEMO_KEY_MAX || digits == 0 || digits > klen || (SvFLAGS(hv) & HV_SLOW_FLAGS) ||
        !Vesk_hv_expects_keys(hv))
        return;
    const bool follows = S_memo_holds(S_key_memos[S_key_memo_next ^ 1], key, klen);
    if (!follows && ++S_expect_misses % HV_EXPECT_RETRY)
        return;
    /* the memo not written last: the lookup about to come finds its key
     * in the other */
    key_memo& memo = S_key_memos[S_key_memo_next];
    char* const next = memo.bytes;
    Vesk_copy_short(next, key, klen);
    STRLEN at = klen;
    while (next[at - 1] == '9') {
        next[--at] = '0';
        /* all nines: the next number has a digit more */
        if (at == klen - digits) {
            memo.len = HV_MEMO_KEY_MAX + 1;
            return;
        }
    }
    next[at - 1]++;
    /* the bytes before the one counted up are the announced key's */
    STRLEN from = 0;
    U32 h = (U32)VK_hash_seed;
    if (follows) {
        from = at - 1;
        h = S_key_states[from];
    } else {
        S_key_states[0] = h;
    }
    for (STRLEN i = from; i < klen; i++)
        S_key_states[i + 1] = h = Vesk_hash_oaat_step(h, (unsigned char)next[i]);
    const U32 hash = Vesk_hash_oaat_finish(h);
    S_key_memo_next ^= 1;
    memo.len = klen;
    memo.seed = (U32)VK_hash_seed;
    memo.hash = hash;
    __builtin_prefetch(&HvARRAY(hv)[hash & (U32)HvMAX(hv)]);
    /* a key stored anew is looked for in the string table too */
    if (lvalue && HvSHAREKEYS(hv) && HvARRAY(VK_strtab))
        __builtin_prefetch(&HvARRAY(VK_strtab)[hash & (U32)HvMAX(VK_strtab)]);
}

/* What the short read made of a lookup. */
enum class plain_fetch {
    done,     /* *found is the entry, or null for a miss that needs nothing more */
    absent,   /* an lvalue fetch of a missing byte key: insert it */
    general,  /* take the general path */
};

/* The common read, kept short so that the processor can overlap the cache
 * misses of consecutive lookups: a byte key in a hash without magic,
 * restriction or second seed (so without placeholders either). A miss is
 * simply null, except for an lvalue fetch, whose key the caller then
 * inserts with the hash left in *hashp. Every other case goes through the
 * general path of Vesk_hv_common. One body per kind of lookup (lvalue or
 * not, by a shared record or by bytes), each without the tests of the
 * others. An lvalue fetch takes it too when the key exists with a plain
 * key record: then it changes nothing either. Kept out of line, so that
 * the callers, which dispatch to it, inline the dispatch. */
template <bool Lvalue, bool Shared>
[[gnu::noinline]] static plain_fetch S_fetch_plain_as(HV* hv, const char* key, STRLEN klen, U32* hashp,
                                    HE** found) {
    const plain_fetch miss = Lvalue ? plain_fetch::absent : plain_fetch::done;
    *found = nullptr;
    HE** const array = HvARRAY(hv);
    if (!array && !Lvalue)
        return plain_fetch::done;
    if (Shared && array && hv == S_scan_hv && S_scan_climbing &&
        (SvFLAGS(hv) & (SVf_SHAREKEYS | SVf_HASKFLAGS)) == SVf_SHAREKEYS) {
        /* Climbing lookups by shared records, the keys of a walk: the
         * entry is looked for by the record's address in the buckets
         * just above the last one first, so that the record itself (its
         * hash and flags) need not be read. A live entry of this hash
         * with that record is the key's, and its record has no flags. */
        const HEK* const record = (const HEK*)(key - HEK_BASESIZE);
        const U32 max = (U32)HvMAX(hv);
        for (U32 b = S_scan_bucket; b <= max && b - S_scan_bucket < HV_GUESS_BUCKETS; b++)
            for (HE* entry = array[b]; entry; entry = HeNEXT(entry))
                if (HeKEY_hek(entry) == record) {
                    S_note_scan(hv, array, b, max);
                    *found = entry;
                    return plain_fetch::done;
                }
    }
    const HEK* const keyhek = Shared ? S_flagless_shared_hek(hv, key, true) : nullptr;
    U32 hash = *hashp;
    if (!hash)
        *hashp = hash = Shared ? HEK_HASH((const HEK*)(key - HEK_BASESIZE)) : S_key_hash(hv, key, klen);
    if (!array)
        return miss;
    const U32 max = (U32)HvMAX(hv);
    const U32 bucket = hash & max;
    S_note_scan(hv, array, bucket, max);
    /* A key an lvalue fetch misses in a large hash is mostly new to the
     * string table too, whose chain the insert then searches: its bucket
     * there is read together with the hash's own, and its first record
     * fetched while the hash's chain is walked. */
    if (Lvalue && max >= HV_PREFETCH_MIN_BUCKETS && HvSHAREKEYS(hv) && HvARRAY(VK_strtab))
        if (const HE* const first = HvARRAY(VK_strtab)[hash & (U32)HvMAX(VK_strtab)])
            __builtin_prefetch(first);
    if (keyhek) {
        for (HE* entry = array[bucket]; entry; entry = HeNEXT(entry))
            if (HeKEY_hek(entry) == keyhek) {
                *found = entry;
                return plain_fetch::done;
            }
        return miss;
    }
    /* In a large hash the value of an entry whose hash matches is
     * fetched while its key record is compared, rather than after: the
     * caller reads it at once. */
    const bool big = max >= HV_PREFETCH_MIN_BUCKETS;
    for (HE* entry = array[bucket]; entry; entry = HeNEXT(entry)) {
        if (!HeHASH_MAY_BE(entry, hash))
            continue;
        if (big)
            __builtin_prefetch(HeVAL(entry));
        const HEK* const hek = HeKEY_hek(entry);
        if (HEK_LEN(hek) == (I32)klen && !HEK_UTF8(hek) &&
            S_key_bytes_equal(HEK_KEY(hek), key, klen)) {
            if (Lvalue && HEK_FLAGS(hek))
                return plain_fetch::general;
            *found = entry;
            return plain_fetch::done;
        }
    }
    return miss;
}

/* Which hashes and actions take the short read; the rest is general. */
[[gnu::always_inline]] static inline plain_fetch S_fetch_plain(HV* hv, const char* key,
                                                               STRLEN klen, U32* hashp,
                                                               int action, HE** found,
                                                               bool shared_sv = false) {
    if (!((action & ~(HVa_VALSLOT | HVa_EXISTS | HVa_LVALUE | HVa_STORE)) == 0 && hv &&
          !(SvFLAGS(hv) & HV_SLOW_FLAGS) && !SvIS_FREED(hv) && hv != VK_strtab))
        return plain_fetch::general;
    /* A store looks up as an lvalue fetch does: a missing key is inserted,
     * a present one with a plain key record has its value replaced. */
    if (action & (HVa_LVALUE | HVa_STORE))
        return shared_sv ? S_fetch_plain_as<true, true>(hv, key, klen, hashp, found)
                         : S_fetch_plain_as<true, false>(hv, key, klen, hashp, found);
    return shared_sv ? S_fetch_plain_as<false, true>(hv, key, klen, hashp, found)
                     : S_fetch_plain_as<false, false>(hv, key, klen, hashp, found);
}

static inline void* S_plain_result(HE* entry, int action) {
    if (!entry)
        return nullptr;
    return (action & HVa_VALSLOT) ? (void*)&HeVAL(entry) : (void*)entry;
}

static void* S_insert(HV* hv, const char* key, STRLEN klen, U32 hash, int flags, int action,
                      SV* val);

/* The short read, and the insert of a missing key it found for an lvalue
 * fetch or a store (of val); a store to a present key replaces its value,
 * as the general path does. False when the general path must do it. */
static inline bool S_fetch_or_insert_plain(HV* hv, const char* key, STRLEN klen, U32* hashp,
                                           int action, void** result, bool shared_sv = false,
                                           SV* val = nullptr) {
    HE* found;
    switch (S_fetch_plain(hv, key, klen, hashp, action, &found, shared_sv)) {
    case plain_fetch::done:
        if ((action & HVa_STORE) && found) {
            SV* const old = HeVAL(found);
            HeVAL(found) = val;
            SvREFCNT_dec(old);
        }
        *result = S_plain_result(found, action);
        return true;
    case plain_fetch::absent:
        *result = S_insert(hv, key, klen, *hashp, 0, action,
                           (action & HVa_STORE) ? val : Vesk_newSV(0));
        return true;
    case plain_fetch::general:
        break;
    }
    return false;
}

/* The engine called on the string table itself, whose buckets hold key
 * records rather than entries: it may only be asked whether a key is
 * there. A change is refused (a delete only of a key it holds). */
static void* S_strtab_engine(const char* key, STRLEN klen, int flags, bool is_utf8, int action,
                             U32 hash) {
    HV* const tab = VK_strtab;
    if (!hash)
        hash = VESK_HASH(key, klen);
    const struct shared_he* found = nullptr;
    if (HvARRAY(tab))
        for (const struct shared_he* she = S_strtab_slot(&HvARRAY(tab)[hash & (U32)HvMAX(tab)]);
             she; she = she->shared_he_next) {
            const HEK* const hek = &she->shared_he_hek;
            if (HEK_HASH(hek) == hash && HEK_LEN(hek) == (I32)klen &&
                !memcmp(HEK_KEY(hek), key, klen) && !HEK_UTF8(hek) == !is_utf8) {
                found = she;
                break;
            }
        }
    S_free_key(key, flags);
    const char* const change = (action & HVa_DELETE) ? (found ? "delete" : nullptr)
                               : (action & HVa_LVALUE) ? "fetch"
                               : (action & HVa_STORE)  ? "store"
                                                       : nullptr;
    if (change)
        Vesk_croak("Cannot modify shared string table in hv_%s", change);
    return (action & HVa_EXISTS) && found ? (void*)tab : nullptr;
}

bool Vesk_hv_fetch_plain_sv(HV* hv, SV* keysv, HE** found) {
    if ((SvFLAGS(keysv) & (SVf_POK | SVf_UTF8 | SVs_GMG)) != SVf_POK)
        return false;
    U32 hash = 0;
    return S_fetch_plain(hv, SvPVX(keysv), SvCUR(keysv), &hash, 0, found,
                         Vesk_is_shared_key_sv(keysv)) == plain_fetch::done;
}

bool Vesk_hv_delete_plain_sv(HV* hv, SV* keysv, I32 flags, SV** removed) {
    if (SvIS_FREED(hv) || (SvFLAGS(keysv) & (SVf_POK | SVf_UTF8 | SVs_GMG)) != SVf_POK ||
        SvMAGICAL(hv) || hv == VK_strtab)
        return false;
    *removed = S_hv_delete_common(hv, keysv, SvPVX(keysv), SvCUR(keysv), 0, flags | HVa_DELETE, 0);
    return true;
}

HE* Vesk_hv_fetch_lvalue_plain(HV* hv, const char* key, STRLEN klen) {
    void* result;
    U32 hash = 0;
    if (!S_fetch_or_insert_plain(hv, key, klen, &hash, HVa_LVALUE, &result))
        return nullptr;
    return (HE*)result;
}

void* Vesk_hv_common(HV* hv, SV* keysv, const char* key, STRLEN klen, int flags, int action,
                     SV* val, U32 hash) {
    if (!hv || SvIS_FREED(hv))
        return nullptr;

    /* A plain string key value without magic takes the short read too. */
    if (keysv && !(flags & HEKf_FREEKEY) &&
        (SvFLAGS(keysv) & (SVf_POK | SVf_UTF8 | SVs_GMG)) == SVf_POK) {
        /* A delete from a hash without magic has no key filter to run
         * and nothing to learn from the key value but its bytes. */
        if ((action & HVa_DELETE) && !SvMAGICAL(hv) && hv != VK_strtab)
            return (void*)S_hv_delete_common(hv, keysv, SvPVX(keysv), SvCUR(keysv), 0, action,
                                             hash);
        /* the hash of a shared record is read only where needed */
        const bool shared_sv = Vesk_is_shared_key_sv(keysv);
        void* result;
        if (S_fetch_or_insert_plain(hv, SvPVX(keysv), SvCUR(keysv), &hash, action, &result,
                                    shared_sv, val))
            return result;
    }

    /* Key filter of an extension's uvar magic. */
    if (VK_UNLIKELY(SvSMAGICAL(hv) && SvGMAGICAL(hv)) && !(action & HVa_NOFILTER)) {
        MAGIC* mg = Vesk_mg_find((SV*)hv, VESK_MAGIC_uvar);
        if (mg) {
            struct ufuncs* uf = (struct ufuncs*)mg->mg_ptr;
            if (!uf->uf_set) {
                if (!keysv)
                    keysv = Vesk_newSVpvn_flags(key, klen,
                                                SVs_TEMP | ((flags & HEKf_UTF8) ? SVf_UTF8 : 0));
                SV* obj = mg->mg_obj;
                mg->mg_obj = keysv;
                uf->uf_index = action;
                Vesk_magic_getuvar((SV*)hv, mg);
                keysv = mg->mg_obj;
                mg->mg_obj = obj;
                hash = 0;
            }
        }
    }

    bool is_utf8;
    if (keysv) {
        S_free_key(key, flags);
        if (SvPOK(keysv) && !SvGMAGICAL(keysv)) {
            key = SvPVX(keysv);
            klen = SvCUR(keysv);
        } else {
            key = Vesk_sv_2pv_flags(keysv, &klen, SV_OPT_GMAGIC);
        }
        is_utf8 = SvUTF8(keysv) != 0;
        if (Vesk_is_shared_key_sv(keysv))
            flags = HEKf_KEYCANON | (is_utf8 ? HEKf_UTF8 : 0);
        else
            flags = 0;
    } else {
        is_utf8 = (flags & HEKf_UTF8) != 0;
    }

    if (VK_UNLIKELY(hv == VK_strtab))
        return S_strtab_engine(key, klen, flags, is_utf8, action, hash);

    if (action & HVa_DELETE)
        return (void*)S_hv_delete_common(hv, keysv, key, klen,
                                         flags | (is_utf8 ? HEKf_UTF8 : 0), action, hash);

    if (VK_UNLIKELY(SvMAGICAL(hv))) {
        void* result;
        if (S_hv_common_magic(hv, keysv, key, klen, flags, is_utf8, action, val, &result))
            return result;
    }

    if (!HvARRAY(hv)) {
        if (!(action & (HVa_LVALUE | HVa_STORE))) {
            S_free_key(key, flags);
            return nullptr;
        }
        HvARRAY(hv) = (HE**)Vesk_pvbuf_zalloc((HvMAX(hv) + 1) * sizeof(HE*));
    }

    if (is_utf8 && !(flags & HEKf_KEYCANON)) {
        const char* const was = key;
        key = S_downgrade_key(key, &klen, &flags);
        if (key != was)
            hash = 0;
    }

    if (VK_UNLIKELY(HvREHASH(hv))) {
        hash = Vesk_hash_oaat((U32)VK_rehash_seed, key, klen);
        flags |= HEKf_REHASH;
    } else if (!hash) {
        if (keysv && Vesk_is_shared_key_sv(keysv))
            hash = S_shared_key_sv_hash(keysv);
        else
            hash = VESK_HASH(key, klen);
    }

    bool entry_seen = false;
    HE** const bucket = &HvARRAY(hv)[hash & (U32)HvMAX(hv)];
    for (HE* entry = *bucket; entry; entry = HeNEXT(entry)) {
        if (!HeHASH_MAY_BE(entry, hash) || HeKLEN(entry) != (I32)klen)
            continue;
        if (HeKEY(entry) != key && memcmp(HeKEY(entry), key, klen))
            continue;
        if ((HeKFLAGS(entry) ^ flags) & HEKf_UTF8)
            continue;

        if (action & (HVa_LVALUE | HVa_STORE)) {
            if (HeKFLAGS(entry) != (unsigned char)(flags & 0xff)) {
                if (HvSHAREKEYS(hv)) {
                    HEK* old = HeKEY_hek(entry);
                    Vesk_he_set_hek(entry, S_share_hek_flags(key, (I32)klen, hash, flags & ~HEKf_FREEKEY));
                    Vesk_unshare_hek(old);
                } else {
                    HeKFLAGS(entry) = (unsigned char)(flags & 0xff);
                }
                if (flags & HEKf_NOTEWORTHY)
                    SvFLAGS(hv) |= SVf_HASKFLAGS;
            }
            if (HeVAL(entry) == &VK_sv_placeholder) {
                if (action & HVa_LVALUE) {
                    if (SvMAGICAL(hv)) {
                        entry_seen = true;
                        break;
                    }
                    HeVAL(entry) = Vesk_newSV(0);
                    (*Vesk_hv_placeholders_p(hv))--;
                } else {
                    if (val != &VK_sv_placeholder)
                        (*Vesk_hv_placeholders_p(hv))--;
                    HeVAL(entry) = val;
                }
            } else if (action & HVa_STORE) {
                SV* old = HeVAL(entry);
                HeVAL(entry) = val;
                SvREFCNT_dec(old);
            }
        } else if (HeVAL(entry) == &VK_sv_placeholder) {
            entry_seen = true;
            break;
        }
        S_free_key(key, flags);
        return (action & HVa_VALSLOT) ? (void*)&HeVAL(entry) : (void*)entry;
    }

    /* Not found (or found only as a placeholder). */
    if (SvREADONLY(hv) && !entry_seen && !(action & HVa_EXISTS))
        S_hv_notallowed(flags, key, (I32)klen,
                        "Attempt to access disallowed key '%-p' in a restricted hash");
    if (!(action & (HVa_LVALUE | HVa_STORE))) {
        S_free_key(key, flags);
        return nullptr;
    }
    if (action & HVa_LVALUE) {
        val = Vesk_newSV(0);
        if (SvMAGICAL(hv))
            return Vesk_hv_common(hv, keysv, key, klen, flags,
                                  HVa_STORE | HVa_NOFILTER | (action & HVa_VALSLOT), val, hash);
    }

    return S_insert(hv, key, klen, hash, flags, action, val);
}

static void* S_insert_hek(HV* hv, HEK* hek, U32 hash, int flags, int action, SV* val);

/* Adds a new entry for a key known to be missing (or, on a restricted
 * hash, present only as a placeholder), with the hash for the hash's
 * seed. */
static void* S_insert(HV* hv, const char* key, STRLEN klen, U32 hash, int flags, int action,
                      SV* val) {
    HEK* const hek = HvSHAREKEYS(hv) ? S_share_hek_flags(key, (I32)klen, hash, flags)
                                     : S_save_hek_flags(key, (I32)klen, hash, flags);
    return S_insert_hek(hv, hek, hash, flags, action, val);
}

/* Links a new entry with its key record (a share of it, or a private one,
 * already counted for the entry). */
static void* S_insert_hek(HV* hv, HEK* hek, U32 hash, int flags, int action, SV* val) {
    if (!HvARRAY(hv))
        HvARRAY(hv) = (HE**)Vesk_pvbuf_zalloc((HvMAX(hv) + 1) * sizeof(HE*));
    HE** const oentry = &HvARRAY(hv)[hash & (U32)HvMAX(hv)];
    HE* const entry = S_new_he();
    Vesk_he_set_hek(entry, hek);
    HeVAL(entry) = val;
    HeNEXT(entry) = *oentry;
    *oentry = entry;

    if (val == &VK_sv_placeholder)
        (*Vesk_hv_placeholders_p(hv))++;
    if (flags & HEKf_NOTEWORTHY)
        SvFLAGS(hv) |= SVf_HASKFLAGS;
    HvKEYS(hv)++;

    bool split = false;
    if (!HeNEXT(entry)) {
        HvFILL(hv)++;
    } else if ((STRLEN)HvKEYS(hv) > HvMAX(hv)) {
        split = true;
    } else if (!HvREHASH(hv)) {
        int behind = 0;
        for (HE* e = HeNEXT(entry); e && !split; e = HeNEXT(e))
            split = ++behind > HV_MAX_LENGTH_BEFORE_SPLIT;
    }
    if (split) {
        S_hsplit(hv);
        /* A split of a hash that is not restricted drops its placeholders,
         * and a placeholder just stored is one of them. */
        if (VK_UNLIKELY(val == &VK_sv_placeholder) && !SvREADONLY(hv))
            return nullptr;
    }
    return (action & HVa_VALSLOT) ? (void*)&HeVAL(entry) : (void*)entry;
}

void* Vesk_hv_common_key_len(HV* hv, const char* key, I32 klen_i32, int action, SV* val,
                             U32 hash) {
    void* result;
    if (VK_LIKELY(klen_i32 >= 0) &&
        S_fetch_or_insert_plain(hv, key, (STRLEN)klen_i32, &hash, action, &result, false, val))
        return result;
    STRLEN klen;
    int flags;
    if (klen_i32 < 0) {
        klen = (STRLEN)(-(I64)klen_i32);
        flags = HEKf_UTF8;
    } else {
        klen = (STRLEN)klen_i32;
        flags = 0;
    }
    return Vesk_hv_common(hv, nullptr, key, klen, flags, action, val, hash);
}

SV** Vesk_hv_store_shared_hek(HV* hv, HEK* hek, SV* val) {
    const I32 len = HEK_LEN(hek);
    if (VK_UNLIKELY(!hv || (SvFLAGS(hv) & HV_SLOW_FLAGS) || SvIS_FREED(hv) || hv == VK_strtab ||
                    !HvSHAREKEYS(hv) || HEK_FLAGS(hek) != 0))
        return hv_store(hv, HEK_KEY(hek), len, val, 0);
    const U32 hash = HEK_HASH(hek);
    if (HE** const array = HvARRAY(hv)) {
        for (HE* entry = array[hash & (U32)HvMAX(hv)]; entry; entry = HeNEXT(entry)) {
            if (HeKEY_hek(entry) == hek) {
                SV* const old = HeVAL(entry);
                HeVAL(entry) = val;
                SvREFCNT_dec(old);
                return &HeVAL(entry);
            }
            /* The same bytes under another record (one with key flags):
             * the general rules decide. */
            if (HeHASH_MAY_BE(entry, hash) && HeKLEN(entry) == len &&
                !memcmp(HeKEY(entry), HEK_KEY(hek), (size_t)len))
                return hv_store(hv, HEK_KEY(hek), len, val, 0);
        }
    }
    return (SV**)S_insert_hek(hv, Vesk_share_hek_hek(hek), hash, 0, HVa_STORE | HVa_VALSLOT, val);
}

static SV* S_hv_delete_common(HV* hv, SV* keysv, const char* key, STRLEN klen, int k_flags,
                              I32 d_flags, U32 hash) {
    if (VK_UNLIKELY(SvRMAGICAL(hv))) {
        bool needs_copy, needs_store;
        S_hv_magic_check(hv, &needs_copy, &needs_store);
        if (needs_copy) {
            HE* entry = (HE*)Vesk_hv_common(hv, keysv, key, klen, k_flags & ~HEKf_FREEKEY,
                                            HVa_LVALUE | HVa_NOFILTER, nullptr, hash);
            SV* sv = entry ? HeVAL(entry) : nullptr;
            if (sv && SvMAGICAL(sv))
                Vesk_mg_clear(sv);
            if (!needs_store) {
                S_free_key(key, k_flags);
                if (sv && Vesk_mg_find(sv, VESK_MAGIC_tiedelem)) {
                    Vesk_sv_unmagic(sv, VESK_MAGIC_tiedelem);
                    return sv;
                }
                return nullptr;
            }
        }
    }
    if (!HvARRAY(hv)) {
        S_free_key(key, k_flags);
        return nullptr;
    }
    if (k_flags & HEKf_UTF8) {
        const char* const was = key;
        key = S_downgrade_key(key, &klen, &k_flags);
        if (key != was)
            hash = 0;
        SvFLAGS(hv) |= SVf_HASKFLAGS;
    }
    if (VK_UNLIKELY(HvREHASH(hv))) {
        hash = Vesk_hash_oaat((U32)VK_rehash_seed, key, klen);
    } else if (!hash) {
        if (keysv && Vesk_is_shared_key_sv(keysv))
            hash = S_shared_key_sv_hash(keysv);
        else
            hash = S_key_hash(hv, key, klen);
    }

    HE** const first = &HvARRAY(hv)[hash & (U32)HvMAX(hv)];
    /* In a large hash, what the delete frees is fetched as soon as it is
     * known: the string table's bucket the key leaves with the hash's
     * own, the value of an entry whose hash matches while its key is compared. */
    const bool big = HvMAX(hv) >= HV_PREFETCH_MIN_BUCKETS;
    const bool strtab_ahead = big && HvSHAREKEYS(hv) && !HvREHASH(hv) && HvARRAY(VK_strtab);
    if (strtab_ahead)
        __builtin_prefetch(&HvARRAY(VK_strtab)[hash & (U32)HvMAX(VK_strtab)]);
    HE** oentry = first;
    for (HE* entry = *oentry; entry; oentry = &HeNEXT(entry), entry = *oentry) {
        if (!HeHASH_MAY_BE(entry, hash))
            continue;
        if (big)
            __builtin_prefetch(HeVAL(entry));
        if (HeKLEN(entry) != (I32)klen)
            continue;
        if (!S_key_bytes_equal(HeKEY(entry), key, klen))
            continue;
        if ((HeKFLAGS(entry) ^ k_flags) & HEKf_UTF8)
            continue;

        /* A key leaving with its last share is unlinked from the string
         * table's chain: the chain's first record, its bucket arrived by
         * now, is fetched for that walk. */
        if (strtab_ahead)
            if (const HE* const head = HvARRAY(VK_strtab)[hash & (U32)HvMAX(VK_strtab)])
                __builtin_prefetch(head);
        if (HeVAL(entry) == &VK_sv_placeholder) {
            S_free_key(key, k_flags);
            return nullptr;
        }
        if (SvREADONLY(hv) && SvREADONLY(HeVAL(entry)))
            S_hv_notallowed(k_flags, key, (I32)klen,
                            "Attempt to delete readonly key '%-p' from a restricted hash");
        S_free_key(key, k_flags);
        /* a glob leaving a stash, kept or not, is no longer what a
         * method call or a class name finds there */
        if (VK_UNLIKELY(HvHAS_AUX(hv)) && HvNAME_HEK(hv)) {
            Vesk_mro_lookups_changed(true);
            /* a sub going with it changes what the class's methods are,
             * its destructor and overloads among them, whether the glob
             * is freed now or handed back to the caller */
            SV* const val = HeVAL(entry);
            if (val && SvTYPE(val) == SVt_PVGV && Vesk_gv_has_real_cv((GV*)val))
                Vesk_mro_method_changed_in(hv);
        }

        SV* sv = nullptr;
        if (!(d_flags & G_DISCARD)) {
            sv = Vesk_sv_2mortal(HeVAL(entry));
            HeVAL(entry) = &VK_sv_placeholder;
        }
        if (SvREADONLY(hv)) {
            SV* old = HeVAL(entry);
            HeVAL(entry) = &VK_sv_placeholder;
            if (old != &VK_sv_placeholder)
                SvREFCNT_dec(old);
            (*Vesk_hv_placeholders_p(hv))++;
            return sv;
        }
        S_unlink_fixup_eiter(hv, entry);
        *oentry = HeNEXT(entry);
        if (!*first)
            HvFILL(hv)--;
        if (S_is_eiter(hv, entry))
            SvFLAGS(hv) |= SVf_LAZYDEL;
        else
            Vesk_hv_free_ent(hv, entry);
        if (--HvKEYS(hv) == 0)
            SvFLAGS(hv) &= ~SVf_HASKFLAGS;
        return sv;
    }
    if (SvREADONLY(hv))
        S_hv_notallowed(k_flags, key, (I32)klen,
                        "Attempt to delete disallowed key '%-p' from a restricted hash");
    S_free_key(key, k_flags);
    return nullptr;
}

SV* Vesk_hv_scalar(HV* hv) {
    if (SvRMAGICAL(hv)) {
        MAGIC* mg = Vesk_mg_find((SV*)hv, VESK_MAGIC_tied);
        if (mg)
            return Vesk_magic_scalarpack(hv, mg);
    }
    SV* sv = Vesk_sv_newmortal();
    if (HvFILL(hv))
        Vesk_sv_setpvf(sv, "%ld/%ld", (long)HvFILL(hv), (long)HvMAX(hv) + 1);
    else
        Vesk_sv_setiv(sv, 0);
    return sv;
}

/* Redistributes every chain of a grown array: an entry whose bucket index
 * changed is pushed on the head of its new bucket. The buckets go a batch
 * at a time: a first pass over a batch starts fetching the first entries
 * of a batch a few further on and the second entries of one half as far;
 * the second pass moves them, in the same order as one pass. The key
 * records are not fetched: a large hash's entries carry the hash bits they
 * are sorted by (see S_entry_moves_up), and a smaller one's records mostly
 * sit in the caches. */
static constexpr U32 HV_SPLIT_BATCH = 32;
static constexpr U32 HV_SPLIT_AHEAD = 4 * HV_SPLIT_BATCH;

/* The hash an entry is sorted by: the string table's buckets hold its
 * records, which carry their key in place. */
template <bool Strtab>
[[gnu::always_inline]] static inline U32 S_entry_hash(const HE* entry) {
    if constexpr (Strtab)
        return ((const struct shared_he*)entry)->shared_he_hek.hek_hash;
    else
        return HeHASH(entry);
}

/* Whether `entry` leaves its bucket for the one `oldsize` above as the
 * array doubles. A large hash's entries tell by the hash bits their key
 * pointers carry, without their records. */
template <bool Strtab>
[[gnu::always_inline]] static inline bool S_entry_moves_up(const HE* entry, U32 oldsize) {
#if HE_HASH_TAG_BITS
    constexpr U32 tag_shift = 32 - HE_HASH_TAG_BITS;
    if constexpr (!Strtab)
        if (oldsize >= (U32)1 << tag_shift)
            return ((Vesk_he_hash_tag(entry) << tag_shift) & oldsize) != 0;
#endif
    return (S_entry_hash<Strtab>(entry) & oldsize) != 0;
}

/* Doubled, the chains are read from the old array `from` and the new one is
 * written in the same pass, each bucket's pair of slots at once: copying
 * the old slots over first, then reading them back, would pass over the
 * array twice more. Otherwise from is the array itself. */
template <bool Strtab, bool Doubled>
static U32 S_redistribute_chains(HV* hv, HE** array, HE* const* from, U32 oldsize) {
    const U32 max = (U32)HvMAX(hv);
    const bool ahead = oldsize >= HV_PREFETCH_MIN_BUCKETS;
    U32 longest = 0;
    for (U32 start = 0; start < oldsize; start += HV_SPLIT_BATCH) {
        const U32 end = oldsize - start > HV_SPLIT_BATCH ? start + HV_SPLIT_BATCH : oldsize;
        if (ahead) {
            for (U32 i = start; i < end; i++) {
                if (i + HV_SPLIT_AHEAD < oldsize && from[i + HV_SPLIT_AHEAD])
                    __builtin_prefetch(from[i + HV_SPLIT_AHEAD], 0, 2);
                if (i + HV_SPLIT_AHEAD / 2 < oldsize)
                    if (const HE* const first = from[i + HV_SPLIT_AHEAD / 2])
                        if (HeNEXT(first))
                            __builtin_prefetch(HeNEXT(first));
            }
        }
        for (U32 i = start; i < end; i++) {
            HE** oentry = &array[i];
            if constexpr (Doubled) {
                array[i] = from[i];
                array[i + oldsize] = nullptr;
                if (!*oentry)
                    continue;
            }
            U32 left = 0, moved = 0;
            /* Doubled, the entries leaving bucket i all go to the empty
             * bucket i + oldsize: they are chained here, in the order the
             * pushes onto its head would leave them, and hung there once. */
            HE* leaving = nullptr;
            for (HE* entry = *oentry; entry; entry = *oentry) {
                if (Doubled ? S_entry_moves_up<Strtab>(entry, oldsize)
                            : (S_entry_hash<Strtab>(entry) & max) != i) {
                    *oentry = HeNEXT(entry);
                    if constexpr (Doubled) {
                        HeNEXT(entry) = leaving;
                        leaving = entry;
                    } else {
                        HE** const target = &array[S_entry_hash<Strtab>(entry) & max];
                        if (!*target)
                            HvFILL(hv)++;
                        HeNEXT(entry) = *target;
                        *target = entry;
                    }
                    moved++;
                } else {
                    oentry = &HeNEXT(entry);
                    left++;
                }
            }
            if constexpr (Doubled) {
                if (moved) {
                    array[i + oldsize] = leaving;
                    if (left)
                        HvFILL(hv)++;
                }
            } else if (!array[i] && (left || moved)) {
                HvFILL(hv)--;
            }
            if (left > longest)
                longest = left;
            if (moved > longest)
                longest = moved;
        }
    }
    return longest;
}

/* The array has just grown from oldsize slots; with from (the old slots,
 * or the array itself once they are copied in), to twice as many, every
 * one of them written from it. */
static U32 S_redistribute(HV* hv, HE** array, U32 oldsize, HE* const* from) {
    if (from)
        return hv == VK_strtab ? S_redistribute_chains<true, true>(hv, array, from, oldsize)
                               : S_redistribute_chains<false, true>(hv, array, from, oldsize);
    return hv == VK_strtab ? S_redistribute_chains<true, false>(hv, array, array, oldsize)
                           : S_redistribute_chains<false, false>(hv, array, array, oldsize);
}

/* The keys collide even after doubling: move every key to the second seed,
 * with private records, and never split by chain length again. */
static void S_rehash(HV* hv) {
    const U32 size = (U32)HvMAX(hv) + 1;
    const MEM_SIZE bytes = S_array_bytes(hv, size);
    HE** const oldarray = HvARRAY(hv);
    HE** const array = (HE**)Vesk_safesyscalloc(1, bytes);
    if (HvHAS_AUX(hv))
        memcpy(&array[size], &oldarray[size], sizeof(struct hv_aux));
    const bool was_shared = HvSHAREKEYS(hv);
    HvFILL(hv) = 0;
    SvFLAGS(hv) &= ~SVf_SHAREKEYS;
    SvFLAGS(hv) |= SVf_REHASH;
    for (U32 i = 0; i < size; i++) {
        HE* entry = oldarray[i];
        while (entry) {
            HE* const next = HeNEXT(entry);
            HEK* hek = HeKEY_hek(entry);
            const U32 hash = Vesk_hash_oaat((U32)VK_rehash_seed, HEK_KEY(hek), HEK_LEN(hek));
            if (was_shared) {
                HEK* priv = S_save_hek_flags(HEK_KEY(hek), HEK_LEN(hek), hash, HEK_FLAGS(hek));
                Vesk_unshare_hek(hek);
                hek = priv;
            } else {
                HEK_HASH(hek) = hash;
            }
            HEK_FLAGS(hek) |= HEKf_REHASH;
            Vesk_he_set_hek(entry, hek);
            HE** const target = &array[hash & (size - 1)];
            if (!*target)
                HvFILL(hv)++;
            HeNEXT(entry) = *target;
            *target = entry;
            entry = next;
        }
    }
    Vesk_safesysfree(oldarray);
    HvARRAY(hv) = array;
}

static void S_hsplit(HV* hv) {
    const U32 oldsize = (U32)HvMAX(hv) + 1;
    const U32 newsize = oldsize * 2;

    if (SvMAGICAL(hv) && !SvREADONLY(hv) && HvPLACEHOLDERS_get(hv))
        Vesk_hv_clear_placeholders(hv);

    const MEM_SIZE newbytes = S_array_bytes(hv, newsize);
    const MEM_SIZE oldbytes = S_array_bytes(hv, oldsize);
    VK_nomemok = 1;
    HE** const array = S_new_array(newbytes);
    VK_nomemok = 0;
    if (!array)
        return;
    HE** const oldarray = HvARRAY(hv);
    if (HvHAS_AUX(hv))
        memcpy(&array[newsize], &oldarray[oldsize], sizeof(struct hv_aux));
    HvMAX(hv) = newsize - 1;
    HvARRAY(hv) = array;

    const U32 longest = S_redistribute(hv, array, oldsize, oldarray);
    S_release_array(oldarray, oldsize, oldbytes);
    if (longest >= HV_MAX_LENGTH_AFTER_SPLIT && !HvREHASH(hv) && hv != VK_strtab)
        S_rehash(hv);
}

void Vesk_hv_ksplit(HV* hv, IV newmax) {
    if (newmax <= 0 || newmax > (IV)U32_MAX || (STRLEN)newmax <= HvMAX(hv) + 1)
        return;
    U64 size = (U64)newmax;
    while (size & (size - 1))
        size &= size - 1;
    if (size < (U64)newmax)
        size <<= 1;
    if (size < (U64)newmax || size > U32_MAX)
        return;

    HE** const oldarray = HvARRAY(hv);
    const U32 oldsize = (U32)HvMAX(hv) + 1;
    if (oldarray) {
        const MEM_SIZE newbytes = S_array_bytes(hv, size);
        const MEM_SIZE oldbytes = S_array_bytes(hv, oldsize);
        VK_nomemok = 1;
        HE** const array = S_new_array(newbytes);
        VK_nomemok = 0;
        if (!array)
            return;
        memcpy(array, oldarray, oldsize * sizeof(HE*));
        if (HvHAS_AUX(hv))
            memcpy(&array[size], &oldarray[oldsize], sizeof(struct hv_aux));
        S_release_array(oldarray, oldsize, oldbytes);
        memset(&array[oldsize], 0, (size - oldsize) * sizeof(HE*));
        HvARRAY(hv) = array;
    } else {
        HvARRAY(hv) = (HE**)Vesk_safesyscalloc(size, sizeof(HE*));
    }
    HvMAX(hv) = size - 1;
    if (HvFILL(hv))
        S_redistribute(hv, HvARRAY(hv), oldsize, size == 2 * (U64)oldsize ? HvARRAY(hv) : nullptr);
}

/* The sub a stash entry names moves to "<package>::__ANON__" when the
 * entry goes, so that the sub still has a name to report. */
static bool S_anonymise_cv(HEK* stash_name, SV* val) {
    if (!val || SvTYPE(val) != SVt_PVGV)
        return false;
    return Vesk_gv_anonymise_cv(stash_name ? HEK_KEY(stash_name) : nullptr,
                                stash_name ? HEK_LEN(stash_name) : 0, (GV*)val);
}

/* The entry's value and key let go of and the entry given back. */
[[gnu::always_inline]] static inline void S_free_ent(HV* hv, HE* entry) {
    SV* const val = HeVAL(entry);
    HEK* const name = HvNAME_HEK(hv);
    if (name && S_anonymise_cv(name, val) && Vesk_gv_has_real_cv((GV*)val))
        Vesk_mro_method_changed_in(hv);
    Vesk_SvREFCNT_dec_last(val);
    HEK* const hek = HeKEY_hek(entry);
    if (HEK_LEN(hek) == HEf_SVKEY) {
        SvREFCNT_dec(HeKEY_sv(entry));
        Vesk_safesysfree(hek);
    } else if (HvSHAREKEYS(hv)) {
        S_drop_hek_share(hek);
    } else {
        Vesk_safesysfree(hek);
    }
    S_del_he(entry);
}

void Vesk_hv_free_ent(HV* hv, HE* entry) {
    if (entry)
        S_free_ent(hv, entry);
}

void Vesk_hv_delayfree_ent(HV* hv, HE* entry) {
    if (!entry)
        return;
    Vesk_sv_2mortal(SvREFCNT_inc(HeVAL(entry)));
    if (HeKLEN(entry) == HEf_SVKEY)
        Vesk_sv_2mortal(SvREFCNT_inc(HeKEY_sv(entry)));
    Vesk_hv_free_ent(hv, entry);
}

static void S_clear_placeholders(HV* hv, U32 items) {
    if (!items)
        return;
    I32 i = (I32)HvMAX(hv);
    do {
        HE** oentry = &HvARRAY(hv)[i];
        HE* entry;
        while ((entry = *oentry)) {
            if (HeVAL(entry) != &VK_sv_placeholder) {
                oentry = &HeNEXT(entry);
                continue;
            }
            S_unlink_fixup_eiter(hv, entry);
            *oentry = HeNEXT(entry);
            if (!HvARRAY(hv)[i])
                HvFILL(hv)--;
            if (S_is_eiter(hv, entry))
                SvFLAGS(hv) |= SVf_LAZYDEL;
            else
                Vesk_hv_free_ent(hv, entry);
            if (--items == 0) {
                HvKEYS(hv) -= Vesk_hv_placeholders_get(hv);
                if (HvKEYS(hv) == 0)
                    SvFLAGS(hv) &= ~SVf_HASKFLAGS;
                Vesk_hv_placeholders_set(hv, 0);
                return;
            }
        }
    } while (--i >= 0);
}

void Vesk_hv_clear_placeholders(HV* hv) {
    const U32 items = SvMAGIC(hv) ? (U32)Vesk_hv_placeholders_get(hv) : 0;
    if (items)
        S_clear_placeholders(hv, items);
}

/* ====================================================================== */
/* Hash iteration and auxiliary record                                    */
/* ====================================================================== */

I32 Vesk_hv_iterinit(HV* hv) {
    if (!hv)
        Vesk_croak("Bad hash");
    if (HvHAS_AUX(hv)) {
        struct hv_aux* aux = HvAUX(hv);
        HE* entry = aux->xhv_eiter;
        if (entry && HvLAZYDEL(hv)) {
            SvFLAGS(hv) &= ~SVf_LAZYDEL;
            Vesk_hv_free_ent(hv, entry);
        }
        aux = HvAUX(hv);
        aux->xhv_riter = -1;
        aux->xhv_eiter = nullptr;
    } else {
        S_hv_auxinit(hv);
    }
    return (I32)HvKEYS(hv);
}

I32* Vesk_hv_riter_p(HV* hv) {
    if (!hv)
        Vesk_croak("Bad hash");
    return &S_aux(hv)->xhv_riter;
}

HE** Vesk_hv_eiter_p(HV* hv) {
    if (!hv)
        Vesk_croak("Bad hash");
    return &S_aux(hv)->xhv_eiter;
}

void Vesk_hv_riter_set(HV* hv, I32 riter) {
    if (!hv)
        Vesk_croak("Bad hash");
    if (!HvHAS_AUX(hv) && riter == -1)
        return;
    S_aux(hv)->xhv_riter = riter;
}

void Vesk_hv_eiter_set(HV* hv, HE* eiter) {
    if (!hv)
        Vesk_croak("Bad hash");
    if (!HvHAS_AUX(hv) && !eiter)
        return;
    S_aux(hv)->xhv_eiter = eiter;
}

void Vesk_hv_name_set(HV* hv, const char* name, U32 len, U32 flags) {
    if (len > (U32)I32_MAX)
        Vesk_croak("panic: hv name too long (%lu)", (unsigned long)len);
    struct hv_aux* aux;
    if (HvHAS_AUX(hv)) {
        aux = HvAUX(hv);
        if (aux->xhv_name)
            Vesk_unshare_hek(aux->xhv_name);
    } else {
        if (!name)
            return;
        aux = S_hv_auxinit(hv);
    }
    aux->xhv_name = name ? Vesk_share_hek(name, (I32)len, VESK_HASH(name, len)) : nullptr;
}

AV** Vesk_hv_backreferences_p(HV* hv) {
    return &S_aux(hv)->xhv_backreferences;
}

void Vesk_hv_kill_backrefs(HV* hv) {
    if (!HvHAS_AUX(hv))
        return;
    AV* const av = HvAUX(hv)->xhv_backreferences;
    if (av) {
        HvAUX(hv)->xhv_backreferences = nullptr;
        Vesk_sv_kill_backrefs((SV*)hv, av);
        SvREFCNT_dec((SV*)av);
    }
}

static inline bool S_sv_defined_for_iter(SV* sv) {
    if (SvTYPE(sv) == SVt_BIND && SvRV(sv))
        sv = SvRV(sv);
    return (SvFLAGS(sv) & (SVf_IOK | SVf_NOK | SVf_POK | SVf_ROK | SVp_IOK | SVp_NOK | SVp_POK)) != 0;
}

static HE* S_hv_iternext_tied(HV* hv, MAGIC* mg) {
    struct hv_aux* aux = HvAUX(hv);
    HE* entry = aux->xhv_eiter;
    SV* const key = Vesk_sv_newmortal();
    if (entry) {
        SV* oldkey = HeSVKEY(entry);
        if (oldkey) {
            Vesk_sv_setsv_flags(key, oldkey, SV_OPT_GMAGIC);
            SvREFCNT_dec(oldkey);
            HeKEY_sv(entry) = nullptr;
        } else {
            Vesk_sv_setpvn(key, HeKEY(entry), HeKLEN(entry));
        }
    } else {
        entry = S_new_he();
        memset(entry, 0, sizeof(HE));
        Vesk_he_set_hek(entry, (HEK*)Vesk_safesyscalloc(1, HEK_SVKEY_SIZE));
        HeKLEN(entry) = HEf_SVKEY;
        HvAUX(hv)->xhv_eiter = entry;
    }
    Vesk_magic_nextpack((SV*)hv, mg, key);
    if (S_sv_defined_for_iter(key)) {
        HeKEY_sv(entry) = SvREFCNT_inc(key);
        return entry;
    }
    if (HeVAL(entry))
        SvREFCNT_dec(HeVAL(entry));
    Vesk_safesysfree(HeKEY_hek(entry));
    S_del_he(entry);
    HvAUX(hv)->xhv_eiter = nullptr;
    return nullptr;
}

HE* Vesk_hv_iternext_flags(HV* hv, I32 flags) {
    if (!hv)
        Vesk_croak("Bad hash");
    if (!HvHAS_AUX(hv))
        Vesk_hv_iterinit(hv);
    HE* const oldentry = HvAUX(hv)->xhv_eiter;

    if (VK_UNLIKELY(SvMAGICAL(hv) && SvRMAGICAL(hv))) {
        MAGIC* mg = Vesk_mg_find((SV*)hv, VESK_MAGIC_tied);
        if (mg)
            return S_hv_iternext_tied(hv, mg);
    }

    const bool want_ph = flags & HVi_WANTPLACEHOLDERS;
    HE* entry = oldentry ? HeNEXT(oldentry) : nullptr;
    if (!want_ph)
        while (entry && HeVAL(entry) == &VK_sv_placeholder)
            entry = HeNEXT(entry);

    const bool something = want_ph ? HvKEYS(hv) != 0
                                   : HvKEYS(hv) != (STRLEN)HvPLACEHOLDERS_get(hv);
    if (something && HvARRAY(hv)) {
        struct hv_aux* aux = HvAUX(hv);
        while (!entry) {
            if (++aux->xhv_riter > (I32)HvMAX(hv)) {
                aux->xhv_riter = -1;
                break;
            }
            S_prefetch_ahead(HvARRAY(hv), (U32)aux->xhv_riter, (U32)HvMAX(hv), true);
            entry = HvARRAY(hv)[aux->xhv_riter];
            if (!want_ph)
                while (entry && HeVAL(entry) == &VK_sv_placeholder)
                    entry = HeNEXT(entry);
        }
    }
    if (oldentry && HvLAZYDEL(hv)) {
        SvFLAGS(hv) &= ~SVf_LAZYDEL;
        Vesk_hv_free_ent(hv, oldentry);
    }
    HvAUX(hv)->xhv_eiter = entry;
    return entry;
}

char* Vesk_hv_iterkey(HE* entry, I32* retlen) {
    if (HeKLEN(entry) == HEf_SVKEY) {
        SV* const ksv = HeKEY_sv(entry);
        STRLEN len;
        char* p;
        if (SvPOK(ksv) && !SvGMAGICAL(ksv)) {
            p = SvPVX(ksv);
            len = SvCUR(ksv);
        } else {
            p = Vesk_sv_2pv_flags(ksv, &len, SV_OPT_GMAGIC);
        }
        *retlen = (I32)len;
        return p;
    }
    *retlen = HeKLEN(entry);
    return HeKEY(entry);
}

SV* Vesk_hv_iterkeysv(HE* entry) {
    return Vesk_newSVhek_mortal(HeKEY_hek(entry));
}

/* Keys are pushed a batch at a time: one pass over the entries of a few
 * buckets notes each entry in its key's slot and starts fetching its key
 * record, a second makes the key values, by then with their records
 * arriving together rather than one after another. */
static constexpr size_t HV_PUSH_BATCH = 64;

SV** Vesk_hv_push_entries(HV* hv, SV** sp, bool keys, bool values) {
    HE* const* const array = HvARRAY(hv);
    if (!array)
        return sp;
    const U32 max = (U32)HvMAX(hv);
    const size_t step = values ? 2 : 1;
    for (U32 i = 0; i <= max;) {
        SV** const first = sp + 1;
        size_t noted = 0;
        for (; i <= max && noted < HV_PUSH_BATCH; i++) {
            /* Only a key is read (its share count); a value is just passed on. */
            if (keys)
                S_prefetch_ahead(array, i, max, false);
            for (HE* entry = array[i]; entry; entry = HeNEXT(entry)) {
                if (HeVAL(entry) == &VK_sv_placeholder)
                    continue;
                if (keys) {
                    __builtin_prefetch(HeKEY_hek(entry));
                    *++sp = (SV*)entry;
                    noted++;
                }
                if (values)
                    *++sp = HeVAL(entry);
            }
        }
        if (keys)
            for (SV** slot = first; slot <= sp; slot += step)
                *slot = Vesk_newSVhek_mortal(HeKEY_hek((HE*)*slot));
    }
    return sp;
}

SV* Vesk_hv_iterval(HV* hv, HE* entry) {
    if (SvRMAGICAL(hv) && Vesk_mg_find((SV*)hv, VESK_MAGIC_tied)) {
        SV* const sv = Vesk_sv_newmortal();
        if (HeKLEN(entry) == HEf_SVKEY)
            Vesk_mg_copy((SV*)hv, sv, (const char*)HeKEY_sv(entry), HEf_SVKEY);
        else
            Vesk_mg_copy((SV*)hv, sv, HeKEY(entry), HeKLEN(entry));
        return sv;
    }
    return HeVAL(entry);
}

SV* Vesk_hv_iternextsv(HV* hv, char** key, I32* retlen) {
    HE* const he = Vesk_hv_iternext_flags(hv, 0);
    if (!he)
        return nullptr;
    *key = Vesk_hv_iterkey(he, retlen);
    return Vesk_hv_iterval(hv, he);
}

/* ====================================================================== */
/* Hash copying, clearing and teardown                                    */
/* ====================================================================== */

static inline SV* S_copy_value(SV* sv) {
    if (sv == &VK_sv_undef || sv == &VK_sv_yes || sv == &VK_sv_no || sv == &VK_sv_placeholder)
        return sv;
    return Vesk_newSVsv(sv);
}

static U64 S_copy_size(HV* ohv) {
    U64 max = HvMAX(ohv);
    const U64 fill = HvFILL(ohv);
    while (max && max + 1 >= fill * 2)
        max = max / 2;
    return max;
}

/* Copies through the iterator and the store path. A source switched to the
 * second seed holds hashes the copy could not find its keys by: those are
 * recomputed (hash 0) and the copy shares its keys as usual. */
static void S_copy_by_iteration(HV* hv, HV* ohv, bool hints) {
    I32 riter = -1;
    HE* eiter = nullptr;
    if (HvHAS_AUX(ohv)) {
        riter = HvAUX(ohv)->xhv_riter;
        eiter = HvAUX(ohv)->xhv_eiter;
    }
    HvMAX(hv) = S_copy_size(ohv);
    const bool rehashed = HvREHASH(ohv) != 0;
    Vesk_hv_iterinit(ohv);
    HE* entry;
    while ((entry = Vesk_hv_iternext_flags(ohv, 0))) {
        SV* const val = HeVAL(entry);
        SV* const copy = hints ? Vesk_newSVsv(val) : S_copy_value(val);
        const U32 hash = rehashed ? 0 : HeHASH(entry);
        const int flags = HeKFLAGS(entry) & ~(HEKf_REHASH | HEKf_UNSHARED);
        if (hints) {
            SV* const keysv = Vesk_newSVhek(HeKEY_hek(entry));
            /* The key goes where the hints hooks read it: the pointer slot,
             * counted (length HEf_SVKEY), as for any element magic. */
            Vesk_sv_magic(copy, nullptr, VESK_MAGIC_hintselem, (const char*)keysv, HEf_SVKEY);
            SvREFCNT_dec(keysv);
        }
        Vesk_hv_common(hv, nullptr, HeKEY(entry), HeKLEN(entry), flags,
                       HVa_STORE | HVa_VALSLOT, copy, hash);
    }
    HvAUX(ohv)->xhv_riter = riter;
    HvAUX(ohv)->xhv_eiter = eiter;
}

HV* Vesk_newHVhv(HV* ohv) {
    HV* const hv = (HV*)Vesk_newSV_type(SVt_PVHV);
    if (!ohv || !HvFILL(ohv))
        return hv;
    if (!SvMAGICAL(ohv) && !HvREHASH(ohv)) {
        const U32 size = (U32)HvMAX(ohv) + 1;
        const bool shared = HvSHAREKEYS(ohv);
        HE** const array = (HE**)Vesk_safesyscalloc(size, sizeof(HE*));
        HE** const oarray = HvARRAY(ohv);
        for (U32 i = 0; i < size; i++) {
            HE** tail = &array[i];
            for (HE* oent = oarray[i]; oent; oent = HeNEXT(oent)) {
                HEK* const ohek = HeKEY_hek(oent);
                HE* const ent = S_new_he();
                Vesk_he_set_hek(ent, shared ? S_share_hek_flags(HEK_KEY(ohek), HEK_LEN(ohek),
                                                                HEK_HASH(ohek), HEK_FLAGS(ohek))
                                            : S_save_hek_flags(HEK_KEY(ohek), HEK_LEN(ohek),
                                                               HEK_HASH(ohek), HEK_FLAGS(ohek)));
                HeVAL(ent) = S_copy_value(HeVAL(oent));
                HeNEXT(ent) = nullptr;
                *tail = ent;
                tail = &HeNEXT(ent);
            }
        }
        HvMAX(hv) = size - 1;
        HvFILL(hv) = HvFILL(ohv);
        HvKEYS(hv) = HvKEYS(ohv);
        HvARRAY(hv) = array;
        if (HvHASKFLAGS(ohv))
            SvFLAGS(hv) |= SVf_HASKFLAGS;
    } else {
        S_copy_by_iteration(hv, ohv, false);
    }
    return hv;
}

HV* Vesk_hv_copy_hints_hv(HV* ohv) {
    HV* const hv = (HV*)Vesk_newSV_type(SVt_PVHV);
    if (ohv && HvFILL(ohv))
        S_copy_by_iteration(hv, ohv, true);
    Vesk_sv_magic((SV*)hv, nullptr, VESK_MAGIC_hints, nullptr, 0);
    return hv;
}

/* Frees the entries of a bucket array already taken from the hash, from
 * the last bucket down, a batch at a time: the entries of a few buckets
 * are gathered with their values and key records on the way, then the
 * values' bodies and the string table's buckets the keys leave, and only
 * then is each freed, so that the records a batch needs arrive together.
 * A destructor run meanwhile cannot reach the entries: they are no longer
 * in the hash. */
static constexpr size_t HV_FREE_BATCH = 32;

/* A big hash holding most of the entries there are, all of whose values
 * are plain scalars (no reference, magic or object, so that freeing them
 * runs no code and nothing can tell in which order they go), is freed in
 * the order its entries lie in their arena blocks rather than bucket by
 * bucket: entries, values and key records made together then go together,
 * in step with memory instead of all over it. A first walk of the buckets
 * marks each entry (the low bit of its key pointer, never set otherwise);
 * a walk of the entry blocks checks the values of the marked ones, which
 * then lie in step with memory too, and a second one frees them. */
static constexpr STRLEN HV_BLOCK_ORDER_MIN_KEYS = 65536;
static constexpr uintptr_t HE_MARK = 1;
static constexpr size_t HE_BLOCK_SLOTS = HE_ARENA_SIZE / sizeof(HE);
/* Slots ahead of the freeing walk of the entry blocks at which what the
 * release of a shared key reads is fetched, each once the one before has
 * arrived: its record, the string table's bucket, the bucket's first
 * record, and the record after that. */
static constexpr size_t HE_BLOCK_FAR = 32;
static constexpr size_t HE_BLOCK_AHEAD = 16;
static constexpr size_t HE_BLOCK_NEAR = 8;
static constexpr size_t HE_BLOCK_NEXT = 4;
/* Slots ahead of a walk of the entry blocks at which values are fetched. */
static constexpr size_t HE_VALUE_AHEAD = 16;
/* Buckets ahead of the marking walk at which entries, then values, are
 * fetched: it does little with each, so it fetches further ahead. */
static constexpr U32 HV_MARK_FAR = 64;
static constexpr U32 HV_MARK_NEAR = 32;

static inline bool S_is_he_block(const struct body_block_entry& entry) {
    return (entry.index & ~BODY_BLOCK_IN_REGION) == HE_ROOT_INDEX && entry.size == HE_ARENA_SIZE;
}

static inline void S_mark_he(HE* he, bool on) {
    he->hent_hek = (HEK*)(on ? (uintptr_t)he->hent_hek | HE_MARK
                             : (uintptr_t)he->hent_hek & ~HE_MARK);
}

static inline bool S_he_marked(const HE* he) {
    return (uintptr_t)HeKEY_hek(he) & HE_MARK;
}

/* An entry's key record, marked or not. */
static inline const HEK* S_unmarked_hek(const HE* he) {
    return (const HEK*)((uintptr_t)HeKEY_hek(he) & ~HE_MARK);
}

/* The string table's bucket that an entry's shared key lies in. */
static inline HE** S_strtab_bucket_of(const HE* he) {
    return &HvARRAY(VK_strtab)[HEK_HASH(S_unmarked_hek(he)) & (U32)HvMAX(VK_strtab)];
}

/* Whether a hash of this many keys holds most of the entries there are. */
static bool S_holds_most_entries(STRLEN keys) {
    if (keys < HV_BLOCK_ORDER_MIN_KEYS)
        return false;
    size_t slots = 0;
    for (const struct body_block_set* set = VK_body_arenas; set; set = set->next)
        for (U32 k = 0; k < set->in_use; k++)
            if (S_is_he_block(set->entries[k]))
                slots += HE_BLOCK_SLOTS;
    return keys * 2 >= slots;
}

/* Marks the entries of buckets 0 to max. */
static void S_mark_entries(HE** array, U32 max) {
    for (U32 i = 0; i <= max; i++) {
        if (i + HV_MARK_FAR <= max && array[i + HV_MARK_FAR])
            __builtin_prefetch(array[i + HV_MARK_FAR], 1);
        if (i + HV_MARK_NEAR <= max)
            if (const HE* const he = array[i + HV_MARK_NEAR])
                if (HeNEXT(he))
                    __builtin_prefetch(HeNEXT(he), 1);
        for (HE* he = array[i]; he; he = HeNEXT(he))
            S_mark_he(he, true);
    }
}

/* Calls visit(block, j) for each entry slot of every entry block, in memory
 * order, until it returns false; false then. */
template <typename Visit>
static bool S_each_he_slot(Visit&& visit) {
    for (const struct body_block_set* set = VK_body_arenas; set; set = set->next)
        for (U32 k = 0; k < set->in_use; k++) {
            if (!S_is_he_block(set->entries[k]))
                continue;
            HE* const block = (HE*)set->entries[k].block;
            for (size_t j = 0; j < HE_BLOCK_SLOTS; j++)
                if (!visit(block, j))
                    return false;
        }
    return true;
}

/* Whether each of the marked entries, `keys` of them, holds a plain
 * scalar; when one does not, every mark is taken back. */
static bool S_marked_values_plain(STRLEN keys) {
    STRLEN left = keys;
    const bool plain = S_each_he_slot([&](HE* block, size_t j) {
        if (j + HE_VALUE_AHEAD < HE_BLOCK_SLOTS && S_he_marked(&block[j + HE_VALUE_AHEAD]))
            __builtin_prefetch(HeVAL(&block[j + HE_VALUE_AHEAD]));
        const HE* const he = &block[j];
        if (!S_he_marked(he))
            return true;
        const SV* const val = HeVAL(he);
        if (!val || SvTYPE(val) > SVt_PVNV || (SvFLAGS(val) & SVf_ROK))
            return false;
        return --left > 0;
    });
    if (plain || !left)
        return true;
    S_each_he_slot([](HE* block, size_t j) {
        S_mark_he(&block[j], false);
        return true;
    });
    return false;
}

static bool S_free_in_block_order(HV* hv, HE** array, U32 max, STRLEN keys) {
    if (!S_holds_most_entries(keys))
        return false;
    S_mark_entries(array, max);
    if (!S_marked_values_plain(keys))
        return false;
    const bool shared = HvSHAREKEYS(hv) && VK_strtab && HvARRAY(VK_strtab);
    STRLEN left = keys;
    S_each_he_slot([&](HE* block, size_t j) {
        if (shared) {
            if (j + HE_BLOCK_FAR < HE_BLOCK_SLOTS && S_he_marked(&block[j + HE_BLOCK_FAR]))
                __builtin_prefetch(S_unmarked_hek(&block[j + HE_BLOCK_FAR]));
            if (j + HE_BLOCK_AHEAD < HE_BLOCK_SLOTS && S_he_marked(&block[j + HE_BLOCK_AHEAD]))
                __builtin_prefetch(S_strtab_bucket_of(&block[j + HE_BLOCK_AHEAD]));
            if (j + HE_BLOCK_NEAR < HE_BLOCK_SLOTS && S_he_marked(&block[j + HE_BLOCK_NEAR]))
                __builtin_prefetch(*S_strtab_bucket_of(&block[j + HE_BLOCK_NEAR]));
            if (j + HE_BLOCK_NEXT < HE_BLOCK_SLOTS && S_he_marked(&block[j + HE_BLOCK_NEXT]))
                if (const struct shared_he* const first =
                        S_strtab_slot(S_strtab_bucket_of(&block[j + HE_BLOCK_NEXT])))
                    __builtin_prefetch(first->shared_he_next);
        }
        HE* const he = &block[j];
        if (!S_he_marked(he))
            return true;
        S_mark_he(he, false);
        S_free_ent(hv, he);
        return --left > 0;
    });
    return true;
}

/* Whether the entry is one of the hash's: it lies in the chain of the
 * bucket its key's hash gives. */
static bool S_hv_has_entry(HV* hv, const HE* he) {
    const HEK* const hek = S_unmarked_hek(he);
    if (!hek)
        return false;
    for (const HE* e = HvARRAY(hv)[HEK_HASH(hek) & (U32)HvMAX(hv)]; e; e = HeNEXT(e))
        if (e == he)
            return true;
    return false;
}

int Vesk_hv_values_pass_in_block_order(HV* hv, bool (*pass)(SV* val, int depth), int depth) {
    if (!HvARRAY(hv) || !S_holds_most_entries(HvKEYS(hv)))
        return -1;
    return S_each_he_slot([&](HE* block, size_t j) {
        if (j + HE_VALUE_AHEAD < HE_BLOCK_SLOTS)
            if (const SV* const ahead = HeVAL(&block[j + HE_VALUE_AHEAD]))
                __builtin_prefetch(ahead);
        const HE* const he = &block[j];
        SV* const val = HeVAL(he);
        if (!val)
            return true;
        const U32 flags = SvFLAGS(val);
        if ((flags & SVTYPEMASK) <= SVt_PVNV && !(flags & SVf_ROK) && SvREFCNT(val) == 1)
            return true;
        return !S_hv_has_entry(hv, he) || pass(val, depth);
    });
}

static void S_free_detached_entries(HV* hv, HE** array, U32 max, STRLEN keys) {
    if (S_free_in_block_order(hv, array, max, keys))
        return;
    if (max < HV_PREFETCH_MIN_BUCKETS) {
        for (I64 i = (I64)max; i >= 0; i--)
            for (HE* entry = array[i]; entry;) {
                HE* const next = HeNEXT(entry);
                S_free_ent(hv, entry);
                entry = next;
            }
        return;
    }
    const bool shared = HvSHAREKEYS(hv) && VK_strtab && HvARRAY(VK_strtab);
    HE* batch[HV_FREE_BATCH + HV_MAX_LENGTH_BEFORE_SPLIT + 2];
    for (I64 i = (I64)max; i >= 0;) {
        size_t n = 0;
        for (; i >= 0 && n < HV_FREE_BATCH; i--) {
            S_prefetch_behind(array, (U32)i);
            for (HE* entry = array[i]; entry; entry = HeNEXT(entry)) {
                S_prefetch_entry_fields(entry, true);
                if (n == sizeof(batch) / sizeof(batch[0])) {
                    /* a chain longer than a split allows: free it as it comes */
                    for (size_t k = 0; k < n; k++)
                        S_free_ent(hv, batch[k]);
                    n = 0;
                }
                batch[n++] = entry;
            }
        }
        for (size_t k = 0; k < n; k++) {
            const HE* const entry = batch[k];
            if (const SV* const val = HeVAL(entry)) {
                /* the body, and the start of a string's buffer (whose
                 * allocator header lies just before it) */
                __builtin_prefetch((const char*)SvANY(val) + 2 * sizeof(void*));
                const U32 flags = SvFLAGS(val);
                if ((flags & (SVp_POK | SVf_ROK)) == SVp_POK && SvTYPE(val) >= SVt_PV &&
                    SvTYPE(val) <= SVt_PVMG)
                    __builtin_prefetch(val->sv_u.svu_pv - 2 * sizeof(void*));
            }
            const HEK* const hek = HeKEY_hek(entry);
            if (shared && HEK_LEN(hek) != HEf_SVKEY)
                __builtin_prefetch(&HvARRAY(VK_strtab)[HEK_HASH(hek) & (U32)HvMAX(VK_strtab)]);
        }
        if (shared)
            for (size_t k = 0; k < n; k++) {
                const HEK* const hek = HeKEY_hek(batch[k]);
                if (HEK_LEN(hek) != HEf_SVKEY)
                    if (const HE* const first =
                            HvARRAY(VK_strtab)[HEK_HASH(hek) & (U32)HvMAX(VK_strtab)])
                        __builtin_prefetch(first);
            }
        for (size_t k = 0; k < n; k++)
            S_free_ent(hv, batch[k]);
    }
}

static void S_hfreeentries(HV* hv) {
    if (!HvARRAY(hv))
        return;
    HE** const orig_array = HvARRAY(hv);

    if (HvNAME_HEK(hv)) {
        for (U32 i = 0; i <= (U32)HvMAX(hv); i++)
            for (HE* e = orig_array[i]; e; e = HeNEXT(e))
                S_anonymise_cv(nullptr, HeVAL(e));
    }

    HEK* name = nullptr;
    if (HvHAS_AUX(hv)) {
        name = HvAUX(hv)->xhv_name;
        HvAUX(hv)->xhv_name = nullptr;
    }

    int passes = HFREEENTRIES_MAX_PASSES;
    for (;;) {
        HE** const array = HvARRAY(hv);
        const U32 max = (U32)HvMAX(hv);
        if (HvHAS_AUX(hv)) {
            struct hv_aux* aux = HvAUX(hv);
            if (aux->xhv_backreferences) {
                /* The weak references outlive the record: hand the list to
                 * ordinary back-reference magic, which takes its own count. */
                AV* const av = aux->xhv_backreferences;
                aux->xhv_backreferences = nullptr;
                SvREFCNT_dec((SV*)av);
                if (AvFILLp(av) == -1)
                    SvREFCNT_dec((SV*)av);
                else
                    Vesk_sv_magic((SV*)hv, (SV*)av, VESK_MAGIC_backref, nullptr, 0);
            }
            aux = HvAUX(hv);
            HE* eiter = aux->xhv_eiter;
            if (eiter && HvLAZYDEL(hv)) {
                SvFLAGS(hv) &= ~SVf_LAZYDEL;
                Vesk_hv_free_ent(hv, eiter);
            }
            aux = HvAUX(hv);
            aux->xhv_eiter = nullptr;
            aux->xhv_riter = -1;
            if (aux->xhv_mro_meta) {
                struct mro_meta* meta = aux->xhv_mro_meta;
                aux->xhv_mro_meta = nullptr;
                Vesk_mro_meta_free(meta);
            }
            SvFLAGS(hv) &= ~SVf_OOK;
        }

        const STRLEN keys = HvKEYS(hv);
        HvARRAY(hv) = nullptr;
        HvFILL(hv) = 0;
        HvKEYS(hv) = 0;
        S_free_detached_entries(hv, array, max, keys);
        if (array != orig_array)
            Vesk_safesysfree(array);

        if (!HvARRAY(hv))
            break;
        if (HvHAS_AUX(hv) && HvAUX(hv)->xhv_name) {
            Vesk_unshare_hek(HvAUX(hv)->xhv_name);
            HvAUX(hv)->xhv_name = nullptr;
        }
        if (--passes == 0) {
            /* Give up, but leave nothing behind: the first array's slots
             * are all stale and the kept name is released. */
            Vesk_safesysfree(orig_array);
            if (name)
                Vesk_unshare_hek(name);
            Vesk_croak("panic: hfreeentries failed to free hash - something is repeatedly "
                       "re-creating entries");
        }
    }

    HvARRAY(hv) = orig_array;
    if (name) {
        SvFLAGS(hv) |= SVf_OOK;
        HvAUX(hv)->xhv_name = name;
    }
}

/* Empties the hash without freeing its entries, which the exit reclaims
 * (the iterator's lazily deleted entry with them). */
static void S_forget_entries(HV* hv) {
    HvFILL(hv) = 0;
    HvKEYS(hv) = 0;
    if (HvHAS_AUX(hv)) {
        SvFLAGS(hv) &= ~SVf_LAZYDEL;
        HvAUX(hv)->xhv_eiter = nullptr;
        HvAUX(hv)->xhv_riter = -1;
    }
}

void Vesk_hv_clear(HV* hv) {
    if (!hv)
        return;
    if (SvREADONLY(hv) && HvARRAY(hv)) {
        for (U32 i = 0; i <= (U32)HvMAX(hv); i++) {
            for (HE* entry = HvARRAY(hv)[i]; entry; entry = HeNEXT(entry)) {
                if (HeVAL(entry) == &VK_sv_placeholder)
                    continue;
                if (SvREADONLY(HeVAL(entry)))
                    Vesk_croak("Attempt to delete readonly key '%-p' from a restricted hash",
                               Vesk_hv_iterkeysv(entry));
                SV* const old = HeVAL(entry);
                HeVAL(entry) = &VK_sv_placeholder;
                SvREFCNT_dec(old);
                (*Vesk_hv_placeholders_p(hv))++;
            }
        }
    } else {
        if (Vesk_sv_leave_to_exit((SV*)hv))
            S_forget_entries(hv);
        else
            S_hfreeentries(hv);
        Vesk_hv_placeholders_set(hv, 0);
        if (HvARRAY(hv))
            memset(HvARRAY(hv), 0, (HvMAX(hv) + 1) * sizeof(HE*));
        if (SvRMAGICAL(hv))
            Vesk_mg_clear((SV*)hv);
        /* Back to the first seed: the next keys are shared records again. */
        if (HvREHASH(hv))
            SvFLAGS(hv) |= SVf_SHAREKEYS;
        SvFLAGS(hv) &= ~(SVf_HASKFLAGS | SVf_REHASH);
    }
    if (HvHAS_AUX(hv)) {
        if (HvNAME_HEK(hv))
            Vesk_mro_isa_changed_in(hv);
        Vesk_hv_eiter_set(hv, nullptr);
    }
}

/* Vesk_hv_undef of a hash of no name, iterator, weak references or
 * magic, and of fewer buckets than the walk that looks ahead needs: the
 * entries let go of in the order S_hfreeentries takes (the last bucket
 * first, each chain from its head), until all it counted are gone, then
 * the bucket array. A destructor that gave the hash entries or a record
 * anew leaves what is left to the full walk, as its next pass would. */
static void S_undef_plain(HV* hv) {
    HE** const array = HvARRAY(hv);
    if (array) {
        STRLEN left = HvKEYS(hv);
        HvARRAY(hv) = nullptr;
        HvFILL(hv) = 0;
        HvKEYS(hv) = 0;
        for (I64 i = (I64)HvMAX(hv); left && i >= 0; i--)
            for (HE* entry = array[i]; entry; --left) {
                HE* const next = HeNEXT(entry);
                S_free_ent(hv, entry);
                entry = next;
            }
        Vesk_safesysfree(array);
        if (VK_UNLIKELY(HvARRAY(hv) || HvHAS_AUX(hv) || SvMAGIC(hv))) {
            Vesk_hv_undef(hv);
            return;
        }
    }
    HvMAX(hv) = HV_START_MAX;
}

void Vesk_hv_undef(HV* hv) {
    if (!hv)
        return;
    if (!HvHAS_AUX(hv) && !SvMAGIC(hv) && HvMAX(hv) < HV_PREFETCH_MIN_BUCKETS) {
        S_undef_plain(hv);
        return;
    }
    HEK* const name = HvNAME_HEK(hv);
    if (name && !VK_dirty)
        Vesk_mro_isa_changed_in(hv);
    S_hfreeentries(hv);
    if (name) {
        /* S_hfreeentries kept the name record; read it again. */
        HEK* const kept = HvNAME_HEK(hv);
        if (kept && VK_stashcache)
            Vesk_hv_common_key_len(VK_stashcache, HEK_KEY(kept), HEK_LEN(kept),
                                   HVa_DELETE | G_DISCARD, nullptr, 0);
        Vesk_hv_name_set(hv, nullptr, 0, 0);
    }
    SvFLAGS(hv) &= ~SVf_OOK;
    Vesk_safesysfree(HvARRAY(hv));
    HvMAX(hv) = HV_START_MAX;
    HvARRAY(hv) = nullptr;
    Vesk_hv_placeholders_set(hv, 0);
    if (SvRMAGICAL(hv))
        Vesk_mg_clear((SV*)hv);
}

void Vesk_free_tied_hv_pool(void) {
    HE* he = VK_hv_fetch_ent_mh;
    while (he) {
        HE* const next = HeNEXT(he);
        Vesk_safesysfree(HeKEY_hek(he));
        S_del_he(he);
        he = next;
    }
    VK_hv_fetch_ent_mh = nullptr;
}

/* ====================================================================== */
/* Hints chain and statement labels                                       */
/* ====================================================================== */

static inline unsigned char& S_rhe_flags(REFCOUNTED_HE* he) {
    return *(unsigned char*)he->refcounted_he_data;
}
static inline unsigned char S_rhe_flags(const REFCOUNTED_HE* he) {
    return *(const unsigned char*)he->refcounted_he_data;
}

static REFCOUNTED_HE* S_refcounted_he_new_common(REFCOUNTED_HE* parent, const char* key,
                                                 STRLEN klen, char flags, char value_type,
                                                 const void* value, STRLEN value_len) {
    const bool is_pv = value_type == RHEv_PV || value_type == RHEv_PV_UTF8;
    const size_t size = offsetof(REFCOUNTED_HE, refcounted_he_data) + 1 + (is_pv ? value_len + 1 : 0);
    REFCOUNTED_HE* he = (REFCOUNTED_HE*)malloc(size);
    if (!he) {
        /* The wrappers carry no header, so their block may go to free();
         * a second failure takes the ordinary out-of-memory exit. */
        VK_nomemok = false;
        he = (REFCOUNTED_HE*)Vesk_safesysmalloc(size);
    }
    he->refcounted_he_next = parent;
    if (is_pv) {
        memcpy(he->refcounted_he_data + 1, value, value_len + 1);
        he->refcounted_he_val.refcounted_he_u_len = value_len;
    } else if (value_type == RHEv_IV) {
        he->refcounted_he_val.refcounted_he_u_iv = SvIVX((SV*)value);
    } else if (value_type == RHEv_UV) {
        he->refcounted_he_val.refcounted_he_u_uv = SvUVX((SV*)value);
    } else {
        he->refcounted_he_val.refcounted_he_u_uv = 0;
    }
    const U32 hash = VESK_HASH(key, klen);
    he->refcounted_he_hek = S_share_hek_flags(key, (I32)klen, hash, (unsigned char)flags);
    he->refcounted_he_refcnt = 1;
    S_rhe_flags(he) = (unsigned char)flags;
    return he;
}

REFCOUNTED_HE* Vesk_refcounted_he_new(REFCOUNTED_HE* parent, SV* key, SV* value) {
    STRLEN klen;
    const char* kp = SvPOK(key) ? (klen = SvCUR(key), SvPVX(key))
                                : Vesk_sv_2pv_flags(key, &klen, SV_OPT_GMAGIC);
    bool key_utf8 = SvUTF8(key) != 0;

    char value_type;
    const void* vp = value;
    STRLEN vlen = 0;
    SV* target = value;
    if (SvTYPE(target) == SVt_BIND && SvRV(target))
        target = SvRV(target);
    if (SvPOK(value)) {
        value_type = RHEv_PV;
    } else if (SvIOK(value)) {
        value_type = SvIsUV(value) ? RHEv_UV : RHEv_IV;
    } else if (value == &VK_sv_placeholder) {
        value_type = RHEv_DELETE;
    } else if (SvOK(target)) {
        value_type = RHEv_PV;
    } else {
        value_type = RHEv_UNDEF;
    }
    if (value_type == RHEv_PV) {
        vp = SvPOK(value) ? (vlen = SvCUR(value), SvPVX(value))
                          : Vesk_sv_2pv_flags(value, &vlen, SV_OPT_GMAGIC);
        if (SvUTF8(value))
            value_type = RHEv_PV_UTF8;
    }

    char flags = value_type;
    const char* const given = kp;
    if (key_utf8) {
        kp = (const char*)Vesk_bytes_from_utf8((const U8*)kp, &klen, &key_utf8);
        if (key_utf8)
            flags |= HEKf_UTF8;
        else
            flags |= HEKf_WASUTF8;
    }
    REFCOUNTED_HE* const he =
        S_refcounted_he_new_common(parent, kp, klen, flags, value_type, vp, vlen);
    if (kp != given)
        Vesk_safesysfree((void*)kp);
    return he;
}

void Vesk_refcounted_he_free(REFCOUNTED_HE* he) {
    while (he) {
        if (--he->refcounted_he_refcnt)
            return;
        Vesk_unshare_hek(he->refcounted_he_hek);
        REFCOUNTED_HE* const next = he->refcounted_he_next;
        free(he);
        he = next;
    }
}

static SV* S_refcounted_he_value(const REFCOUNTED_HE* he) {
    const unsigned char flags = S_rhe_flags(he);
    switch (flags & RHEv_MASK) {
    case RHEv_UNDEF:
        return Vesk_newSV(0);
    case RHEv_DELETE:
        return &VK_sv_placeholder;
    case RHEv_IV:
        return Vesk_newSViv(he->refcounted_he_val.refcounted_he_u_iv);
    case RHEv_UV:
        return Vesk_newSVuv(he->refcounted_he_val.refcounted_he_u_uv);
    case RHEv_PV:
    case RHEv_PV_UTF8: {
        /* The value borrows the record's bytes: records never change. */
        SV* const sv = Vesk_newSV_type(SVt_PV);
        SvPV_set(sv, (char*)he->refcounted_he_data + 1);
        SvCUR_set(sv, he->refcounted_he_val.refcounted_he_u_len);
        SvLEN_set(sv, 0);
        SvFLAGS(sv) |= SVf_POK | SVp_POK | SVf_READONLY;
        if ((flags & RHEv_MASK) == RHEv_PV_UTF8)
            SvUTF8_on(sv);
        return sv;
    }
    default:
        Vesk_croak("panic: refcounted_he_value bad flags %x", (unsigned)flags);
    }
}

static inline bool S_rhe_key_matches(const REFCOUNTED_HE* he, const char* key, STRLEN klen,
                                     U32 hash, bool is_utf8) {
    const HEK* const hek = he->refcounted_he_hek;
    return HEK_HASH(hek) == hash && HEK_LEN(hek) == (I32)klen &&
           (HEK_KEY(hek) == key || !memcmp(HEK_KEY(hek), key, klen)) &&
           ((HEK_FLAGS(hek) & HEKf_UTF8) != 0) == is_utf8;
}

SV* Vesk_refcounted_he_fetch(const REFCOUNTED_HE* chain, SV* keysv, const char* key, STRLEN klen,
                             int flags, U32 hash) {
    if (!chain) {
        S_free_key(key, flags);
        return &VK_sv_placeholder;
    }
    bool is_utf8;
    if (keysv) {
        S_free_key(key, flags);
        flags = 0;
        key = SvPOK(keysv) ? (klen = SvCUR(keysv), SvPVX(keysv))
                           : Vesk_sv_2pv_flags(keysv, &klen, SV_OPT_GMAGIC);
        is_utf8 = SvUTF8(keysv) != 0;
    } else {
        is_utf8 = (flags & HEKf_UTF8) != 0;
    }
    if (!hash) {
        if (keysv && Vesk_is_shared_key_sv(keysv))
            hash = S_shared_key_sv_hash(keysv);
        else
            hash = VESK_HASH(key, klen);
    }
    SV* result = &VK_sv_placeholder;
    for (; chain; chain = chain->refcounted_he_next) {
        if (S_rhe_key_matches(chain, key, klen, hash, is_utf8)) {
            result = Vesk_sv_2mortal(S_refcounted_he_value(chain));
            break;
        }
    }
    S_free_key(key, flags);
    return result;
}

HV* Vesk_refcounted_he_chain_2hv(const REFCOUNTED_HE* chain) {
    HV* const hv = Vesk_newHV();
    const U32 max = (U32)HvMAX(hv);
    HvARRAY(hv) = (HE**)Vesk_safesyscalloc(max + 1, sizeof(HE*));
    U32 placeholders = 0;
    for (; chain; chain = chain->refcounted_he_next) {
        HEK* const hek = chain->refcounted_he_hek;
        const U32 hash = HEK_HASH(hek);
        HE** const bucket = &HvARRAY(hv)[hash & max];
        bool seen = false;
        for (HE* e = *bucket; e; e = HeNEXT(e)) {
            HEK* const ehek = HeKEY_hek(e);
            if (ehek == hek ||
                (HEK_HASH(ehek) == hash && HEK_LEN(ehek) == HEK_LEN(hek) &&
                 !((HEK_FLAGS(ehek) ^ HEK_FLAGS(hek)) & HEKf_UTF8) &&
                 !memcmp(HEK_KEY(ehek), HEK_KEY(hek), HEK_LEN(hek)))) {
                seen = true;
                break;
            }
        }
        if (seen)
            continue;
        HE* const entry = S_new_he();
        Vesk_he_set_hek(entry, Vesk_share_hek_hek(hek));
        HeVAL(entry) = S_refcounted_he_value(chain);
        if (!*bucket)
            HvFILL(hv)++;
        HeNEXT(entry) = *bucket;
        *bucket = entry;
        HvKEYS(hv)++;
        if (HeVAL(entry) == &VK_sv_placeholder)
            placeholders++;
    }
    if (placeholders) {
        /* Deletion markers only hide older records: drop them now. */
        Vesk_hv_placeholders_set(hv, (I32)placeholders);
        S_clear_placeholders(hv, placeholders);
    }
    SvFLAGS(hv) |= SVf_HASKFLAGS;
    return hv;
}

/* The key ":" with no key flags and a byte-string value. */
static constexpr char LABEL_KEY[] = ":";
static constexpr char LABEL_FLAGS = RHEv_PV;

REFCOUNTED_HE* Vesk_store_cop_label(REFCOUNTED_HE* chain, const char* label) {
    return S_refcounted_he_new_common(chain, LABEL_KEY, 1, LABEL_FLAGS, RHEv_PV, label,
                                      strlen(label));
}

const char* Vesk_fetch_cop_label(const REFCOUNTED_HE* chain, STRLEN* len, U32* flags) {
    if (!chain)
        return nullptr;
    const HEK* const hek = chain->refcounted_he_hek;
    if (HEK_LEN(hek) != 1 || HEK_KEY(hek)[0] != ':')
        return nullptr;
    const unsigned char kind = S_rhe_flags(chain) & RHEv_MASK;
    if (kind != RHEv_PV && kind != RHEv_PV_UTF8)
        return nullptr;
    if (len)
        *len = chain->refcounted_he_val.refcounted_he_u_len;
    if (flags)
        *flags = kind == RHEv_PV_UTF8 ? SVf_UTF8 : 0;
    return chain->refcounted_he_data + 1;
}

static SV* S_hint_key(MAGIC* mg) {
    if (mg->mg_len == HEf_SVKEY)
        return (SV*)mg->mg_ptr;
    return Vesk_newSVpvn_flags(mg->mg_ptr, mg->mg_len, SVs_TEMP);
}

int Vesk_magic_sethint(SV* sv, MAGIC* mg) {
    SV* const key = S_hint_key(mg);
    VK_hints |= HINTf_LOCALIZE_HINTHASH;
    VK_compiling.hints_hash = Vesk_refcounted_he_new(VK_compiling.hints_hash, key, sv);
    return 0;
}

int Vesk_magic_clearhint(SV* sv, MAGIC* mg) {
    SV* const key = S_hint_key(mg);
    VK_hints |= HINTf_LOCALIZE_HINTHASH;
    VK_compiling.hints_hash =
        Vesk_refcounted_he_new(VK_compiling.hints_hash, key, &VK_sv_placeholder);
    return 0;
}

int Vesk_magic_clearhints(SV* sv, MAGIC* mg) {
    if (VK_compiling.hints_hash) {
        Vesk_refcounted_he_free(VK_compiling.hints_hash);
        VK_compiling.hints_hash = nullptr;
    }
    return 0;
}

/* The shared key table's values are counts, not values: its records are
 * freed here, never through the value-freeing path of other hashes. */
void Vesk_strtab_destroy(void) {
    HV* const tab = VK_strtab;
    if (!tab)
        return;
    if (HE** const array = HvARRAY(tab)) {
        for (STRLEN i = 0; i <= (STRLEN)HvMAX(tab); i++) {
            for (struct shared_he* she = S_strtab_slot(&array[i]); she;) {
                struct shared_he* const next = she->shared_he_next;
                Vesk_ck_warner_d(WARN_INTERNAL_CATEGORY,
                                 "Unbalanced string table refcount: (%ld) for \"%s\"",
                                 (long)she->shared_he_refcnt, HEK_KEY(&she->shared_he_hek));
                S_del_shared_he(she);
                she = next;
            }
        }
        Vesk_safesysfree(array);
        HvARRAY(tab) = nullptr;
    }
    S_free_shared_he_blocks();
    HvKEYS(tab) = 0;
    HvFILL(tab) = 0;
    VK_strtab = nullptr;
    SvREFCNT_dec((SV*)tab);
}
