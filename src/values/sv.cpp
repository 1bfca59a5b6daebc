/* sv.cpp: the scalar value.
 *
 * Every value is a 24-byte head that never moves, carved from head arenas
 * and recycled through VK_sv_root, plus a body chosen by its type through
 * bodies_by_type (per-type body arenas, recycled through VK_body_roots).
 * The body pointer is offset so that body word N means the same field for
 * every type; SVt_IV has no body and keeps its integer in the head.
 *
 * Invariants: types only rise (Vesk_sv_upgrade carries the shared words
 * over); a value owns its string buffer exactly when LEN is above 0, and
 * with SVf_OOK the buffer really starts before PV by the distance stored
 * just in front of PV; a value owns one count of its referent (unless
 * weak) and of its stash when blessed; every write first goes through
 * Vesk_sv_force_normal_flags when SVf_THINKFIRST is set. Heads and bodies
 * return to their free lists, never to the allocator, until
 * Vesk_sv_free_arenas at teardown.
 */
#include "vesk.h"
#include "freewalk.h"
#include "../ops/short_copy.h"
#include "decimal_form.h"

#include <dirent.h>
#include <sys/mman.h>
#include <malloc.h>
#include <utility>
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

/* ====================================================================== */
/* Heads, bodies and arenas                                               */
/* ====================================================================== */
/* Units the value core calls that may not be linked into every build yet
 * (overloading, the prototype check). Their calls are
 * only reached once values of their kinds exist, so a weak reference lets
 * the core link while they are built. */
#pragma weak Vesk_Gv_AMupdate
#pragma weak Vesk_cv_ckproto_len
#pragma weak Vesk_cv_const_sv
#pragma weak Vesk_gv_handler
#pragma weak Vesk_amagic_call
#pragma weak VK_vtbl_amagic
#pragma weak VK_vtbl_amagicelem
#pragma weak VK_vtbl_ovrld
#pragma weak Vesk_start_subparse

VESK_EXTERN_C_BEGIN
/* Declared here until their units' headers carry them. */
int  Vesk_Gv_AMupdate(HV* stash, bool destructing);
void Vesk_cv_ckproto_len(const CV* cv, const GV* gv, const char* p, STRLEN len);
SV*  Vesk_cv_const_sv(const CV* cv);
CV*  Vesk_gv_handler(HV* stash, I32 id);
SV*  Vesk_amagic_call(SV* left, SV* right, int method, int flags);
extern MGVTBL VK_vtbl_amagic, VK_vtbl_amagicelem, VK_vtbl_ovrld;
I32  Vesk_start_subparse(I32 is_format, U32 flags);

/* Interpreter state read here, owned by other units: weak definitions
 * that give way to the owners' own. */
#define VK_NEIGHBOUR_STATE __attribute__((weak))
VK_NEIGHBOUR_STATE HV*  VK_stashcache = nullptr;
VK_NEIGHBOUR_STATE AV*  VK_comppad = nullptr;
VK_NEIGHBOUR_STATE SV** VK_curpad = nullptr;
VK_NEIGHBOUR_STATE GV*  VK_last_in_gv = nullptr;
VK_NEIGHBOUR_STATE U32  VK_amagic_generation = 0;
VK_NEIGHBOUR_STATE GV*  VK_envgv = nullptr;
VK_NEIGHBOUR_STATE extern const char VK_no_usym[] = "Can't use an undefined value as %s reference";
VESK_EXTERN_C_END

/* Warning categories of these messages. */
static constexpr U32 CAT_MISC = 12;      /* undefined value into a glob */
static constexpr U32 CAT_REDEFINE = 19;  /* a sub replaced in a glob */
static constexpr U32 CAT_INTERNAL = 24;  /* unreferenced scalar, freed string copied */

/* The package every new handle is blessed into. */
static const char IO_FILE_PACKAGE[] = "IO::File::";

/* The immortals live outside the arenas, with static bodies. The yes and
 * no values carry all three forms so no conversion ever writes to them. */
static XPVMG S_sv_yes_body = { { 1.0 }, { 1 }, 0, { 1 }, { nullptr }, nullptr };
static XPVMG S_sv_no_body  = { { 0.0 }, { 0 }, 0, { 0 }, { nullptr }, nullptr };
static char S_yes_text[] = "1";
static char S_no_text[] = "";
static constexpr U32 IMMORTAL_NUMS = SVf_READONLY | SVf_POK | SVp_POK | SVf_IOK | SVp_IOK |
                                     SVf_NOK | SVp_NOK | SVt_PVNV;

SV VK_sv_undef = { nullptr, SV_IMMORTAL_REFCNT, SVf_READONLY | SVt_NULL, { nullptr } };
SV VK_sv_placeholder = { nullptr, SV_IMMORTAL_REFCNT, SVf_READONLY | SVt_NULL, { nullptr } };
SV VK_sv_yes = { &S_sv_yes_body, SV_IMMORTAL_REFCNT, IMMORTAL_NUMS, { S_yes_text } };
SV VK_sv_no  = { &S_sv_no_body,  SV_IMMORTAL_REFCNT, IMMORTAL_NUMS, { S_no_text } };
STRLEN VK_na;
SV*    VK_Sv;

static inline bool S_is_immortal(const SV* sv)
{
    return sv == &VK_sv_undef || sv == &VK_sv_yes || sv == &VK_sv_no ||
           sv == &VK_sv_placeholder;
}

/* Arena and body state. */
SV*    VK_sv_root = nullptr;
SV*    VK_sv_arenaroot = nullptr;
IV     VK_sv_count = 0;
IV     VK_sv_objcount = 0;
char*  VK_nice_chunk = nullptr;
U32    VK_nice_chunk_size = 0;
void*  VK_body_roots[SVt_LAST] = {};
struct body_block_set* VK_body_arenas = nullptr;
bool   VK_in_clean_objs = false;
bool   VK_in_clean_all = false;

bool Vesk_sv_destroyable(SV* sv) { return true; }
destroyable_t VK_destroyhook = Vesk_sv_destroyable;

/* The row flag byte: the type in the high nibble, the BODYf_ bits low. */
static constexpr U8 ROW(svtype t, U8 bits) { return (U8)((t << 4) | bits); }
static constexpr U8 NODBL = BODYf_NO_DOUBLE;
static constexpr U8 ARENA = BODYf_FROM_ARENAS;
static constexpr U8 FIXED = BODYf_CANNOT_UPGRADE;

constexpr struct body_details VK_bodies_by_type[SVt_LAST] = {
    /* size copy offset flags                           block bytes */
    {  24,   0,  0, ROW(SVt_NULL,   NODBL),                 4080 }, /* also hash entries */
    {   0,   0,  0, ROW(SVt_BIND,   FIXED | NODBL),            0 },
    {  24,   8, 24, ROW(SVt_IV,     NODBL),                 4080 }, /* also pointer tables */
    {   8,   8,  0, ROW(SVt_NV,     ARENA),                 4080 },
    {  16,  16,  8, ROW(SVt_PV,     NODBL | ARENA),         3880 },
    {  24,  24,  8, ROW(SVt_PVIV,   NODBL | ARENA),         3880 },
    {  32,  32,  0, ROW(SVt_PVNV,   ARENA),                 4064 },
    {  48,  48,  0, ROW(SVt_PVMG,   ARENA),                 4080 },
    { 136, 136,  8, ROW(SVt_REGEXP, NODBL | ARENA),         2872 },
    {  48,  48,  0, ROW(SVt_PVGV,   FIXED | ARENA),         4080 },
    {  80,  80,  0, ROW(SVt_PVLV,   FIXED | ARENA),         4080 },
    {  40,  40,  8, ROW(SVt_PVAV,   FIXED | NODBL | ARENA), 3688 },
    {  40,  40,  8, ROW(SVt_PVHV,   FIXED | NODBL | ARENA), 3688 },
    { 104, 104,  8, ROW(SVt_PVCV,   FIXED | NODBL | ARENA), 3128 },
    { 104, 104,  8, ROW(SVt_PVFM,   FIXED | NODBL),         2232 },
    { 144, 144,  8, ROW(SVt_PVIO,   FIXED | NODBL | ARENA), 3640 },
};

/* Stands in for the SVt_IV row when the value being upgraded holds a
 * reference: nothing is copied from it. */
constexpr struct body_details VK_fake_rv_body = { 0, 0, 0, ROW(SVt_IV, NODBL), 0 };

/* Each row's allocated bytes, measured from its offset, must cover the
 * record that describes the type. */
static_assert(VK_bodies_by_type[SVt_PVMG].body_size == sizeof(XPVMG));
static_assert(VK_bodies_by_type[SVt_PVLV].body_size == sizeof(XPVLV));
static_assert(VK_bodies_by_type[SVt_PVAV].body_size + 8 == sizeof(XPVAV));
static_assert(VK_bodies_by_type[SVt_PVCV].body_size + 8 == sizeof(XPVCV));
static_assert(VK_bodies_by_type[SVt_PVIO].body_size + 8 == sizeof(XPVIO));
static_assert(VK_bodies_by_type[SVt_REGEXP].body_size + 8 == sizeof(XREGEXP));

/* A head arena's first slot is its header: sv_any links the next arena,
 * REFCNT holds the slot count, FLAGS is the arena flags (always 0). */
static void S_sv_add_arena(char* block, U32 size, U32 flags)
{
    SV* const arena = (SV*)block;
    const U32 slots = size / sizeof(SV);
    arena->sv_any = VK_sv_arenaroot;
    arena->sv_refcnt = slots;
    arena->sv_flags = flags;
    VK_sv_arenaroot = arena;

    SV* sv = arena + 1;
    SV* const last = arena + slots - 1;
    VK_sv_root = slots > 1 ? sv : nullptr;
    for (; sv < last; ++sv) {
        sv->sv_any = sv + 1;
        sv->sv_flags = SVTYPE_FREED;
    }
    if (slots > 1) {
        last->sv_any = nullptr;
        last->sv_flags = SVTYPE_FREED;
    }
}

static constexpr size_t HUGE_REGION_BYTES = 4u << 20;
static constexpr size_t HUGE_REGION_ALIGN = 2u << 20;
static constexpr size_t HUGE_REGION_HEADER = 16;

void* Vesk_huge_region_take(struct huge_regions* set, size_t bytes)
{
    if (set->end - set->next < (ptrdiff_t)bytes) {
        const size_t span = HUGE_REGION_BYTES + HUGE_REGION_ALIGN;
        void* const map = mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (map == MAP_FAILED)
            return nullptr;
        char* const start = (char*)map;
        char* const aligned =
            (char*)(((uintptr_t)start + HUGE_REGION_ALIGN - 1) & ~(uintptr_t)(HUGE_REGION_ALIGN - 1));
        if (aligned > start)
            munmap(start, aligned - start);
        char* const end = aligned + HUGE_REGION_BYTES;
        if (start + span > end)
            munmap(end, start + span - end);
        madvise(aligned, HUGE_REGION_BYTES, MADV_HUGEPAGE);
        *(void**)aligned = set->chain;
        set->chain = aligned;
        set->next = aligned + HUGE_REGION_HEADER;
        set->end = end;
    }
    char* const block = set->next;
    set->next += bytes;
    return block;
}

void Vesk_huge_region_release(struct huge_regions* set)
{
    for (void* region = set->chain; region;) {
        void* const next = *(void**)region;
#if defined(__SANITIZE_ADDRESS__)
        ASAN_UNPOISON_MEMORY_REGION(region, HUGE_REGION_BYTES);
#endif
        munmap(region, HUGE_REGION_BYTES);
        region = next;
    }
    set->chain = nullptr;
    set->next = set->end = nullptr;
}

/* Arena blocks after the first few thousand come from huge-page regions
 * (not under AddressSanitizer, whose leak check cannot see into them). */
static constexpr size_t ARENA_SMALL_BLOCKS = 4096;
static size_t S_arena_blocks = 0;
static struct huge_regions S_arena_regions;

static void* S_arena_block(size_t bytes, bool* in_region)
{
#if !defined(__SANITIZE_ADDRESS__)
    if (++S_arena_blocks > ARENA_SMALL_BLOCKS) {
        if (void* const block = Vesk_huge_region_take(&S_arena_regions, (bytes + 15) & ~(size_t)15)) {
            *in_region = true;
            return block;
        }
    }
#endif
    *in_region = false;
    return Vesk_safesysmalloc(bytes);
}

/* Makes a new head arena (from the nice chunk when one is held, unless it
 * is too small to hold a head) and pops its first head. */
static SV* S_more_sv(void)
{
    if (VK_nice_chunk && VK_nice_chunk_size >= 2 * sizeof(SV)) {
        char* const chunk = VK_nice_chunk;
        const U32 size = VK_nice_chunk_size;
        VK_nice_chunk = nullptr;
        VK_nice_chunk_size = 0;
        S_sv_add_arena(chunk, size, 0);
    } else {
        bool in_region;
        char* const block = (char*)S_arena_block(SV_ARENA_BYTES, &in_region);
        S_sv_add_arena(block, SV_ARENA_BYTES, in_region ? SV_ARENA_IN_REGION : 0);
    }
    SV* const sv = VK_sv_root;
    VK_sv_root = (SV*)sv->sv_any;
    ++VK_sv_count;
    return sv;
}

/* Head allocation: one list pop in the common case. */
static inline SV* S_new_SV(void)
{
    SV* sv = VK_sv_root;
    if (VK_LIKELY(sv != nullptr)) {
        VK_sv_root = (SV*)sv->sv_any;
        ++VK_sv_count;
    } else {
        sv = S_more_sv();
    }
    sv->sv_any = nullptr;
    sv->sv_refcnt = 1;
    sv->sv_flags = 0;
    return sv;
}

/* Head release: a head torn down by global destruction stays marked and
 * is never handed out again. */
static inline void S_del_SV(SV* sv)
{
    const U32 old_flags = sv->sv_flags;
    sv->sv_flags = SVTYPE_FREED;
    if (!(old_flags & SVf_BREAK)) {
        sv->sv_any = VK_sv_root;
        VK_sv_root = sv;
    }
    --VK_sv_count;
}

void* Vesk_get_arena(U64 size, U32 index)
{
    struct body_block_set* set = VK_body_arenas;
    if (!set || set->in_use >= set->capacity) {
        set = (struct body_block_set*)Vesk_safesyscalloc(1, sizeof(struct body_block_set));
        set->next = VK_body_arenas;
        set->capacity = BODY_BLOCK_SET_ENTRIES;
        VK_body_arenas = set;
    }
    struct body_block_entry* const entry = &set->entries[set->in_use++];
    bool in_region;
    entry->block = S_arena_block(size, &in_region);
    entry->size = size;
    entry->index = in_region ? index | BODY_BLOCK_IN_REGION : index;
    return entry->block;
}

/* Carves a block into floor(block / body) bodies chained through their
 * first word; the rest of the block stays idle. */
void* Vesk_more_bodies(U32 index)
{
    const struct body_details* const row = &VK_bodies_by_type[index];
    const size_t body = row->body_size;
    const size_t block = row->arena_size;
    char* const start = (char*)Vesk_get_arena(block, index);
    size_t off = 0;
    for (; off + 2 * body <= block; off += body)
        *(void**)(start + off) = start + off + body;
    *(void**)(start + off) = nullptr;
    VK_body_roots[index] = start;
    return start;
}

static inline void* S_new_body(U32 index)
{
    void* body = VK_body_roots[index];
    if (VK_UNLIKELY(!body))
        body = Vesk_more_bodies(index);
    VK_body_roots[index] = *(void**)body;
    return body;
}

/* Returns a body to its type's list (arena bodies) or to the allocator. */
static inline void S_del_body(svtype type, void* body_ptr)
{
    const struct body_details* const row = &VK_bodies_by_type[type];
    if (row->type_flags & BODYf_FROM_ARENAS) {
        void* const start = (char*)body_ptr + row->offset;
        *(void**)start = VK_body_roots[type];
        VK_body_roots[type] = start;
    } else if (row->body_size) {
        Vesk_safesysfree(body_ptr);
    }
}

void Vesk_offer_nice_chunk(void* chunk, U32 size)
{
    if (VK_nice_chunk_size >= size) {
        Vesk_safesysfree(chunk);
    } else {
        Vesk_safesysfree(VK_nice_chunk);
        VK_nice_chunk = (char*)chunk;
        VK_nice_chunk_size = size;
    }
}

typedef void (*SVFUNC_t)(SV*);

/* Calls f on every live head whose flags within mask equal wanted. */
static I32 S_visit(SVFUNC_t f, U32 wanted, U32 mask)
{
    I32 visited = 0;
    for (SV* arena = VK_sv_arenaroot; arena; arena = (SV*)arena->sv_any) {
        SV* const end = arena + arena->sv_refcnt;
        for (SV* sv = arena + 1; sv < end; ++sv) {
            if (!SvIS_FREED(sv) && (SvFLAGS(sv) & mask) == wanted && SvREFCNT(sv)) {
                f(sv);
                ++visited;
            }
        }
    }
    return visited;
}

/* Drops the references that keep objects alive, so their destructors run
 * while the interpreter still works. */
static void do_clean_objs(SV* ref)
{
    SV* const target = SvRV(ref);
    if (!SvOBJECT(target))
        return;
    if (SvWEAKREF(ref)) {
        Vesk_sv_del_backref(target, ref);
        SvWEAKREF_off(ref);
        SvRV_set(ref, nullptr);
    } else {
        SvROK_off(ref);
        SvRV_set(ref, nullptr);
        SvREFCNT_dec(target);
    }
}

static inline bool S_blessed(const SV* sv)
{
    return sv && SvOBJECT(sv);
}

/* Objects held only in globs: the glob lets go of all its slots. */
static void do_clean_named_objs(SV* gv)
{
    if (!GvGP(gv))
        return;
    if (S_blessed(GvSV(gv)) || S_blessed((SV*)GvAV(gv)) || S_blessed((SV*)GvHV(gv)) ||
        (SvTYPE(gv) == SVt_PVGV && S_blessed((SV*)GvIOp(gv))) || S_blessed((SV*)GvCV(gv))) {
        SvFLAGS(gv) |= SVf_BREAK;
        SvREFCNT_dec(gv);
    }
}

static void do_clean_all(SV* sv)
{
    if (sv == (SV*)VK_fdpid || sv == (SV*)VK_strtab)
        return;
    SvFLAGS(sv) |= SVf_BREAK;
    SvREFCNT_dec(sv);
}

void Vesk_sv_clean_objs(void)
{
    VK_in_clean_objs = true;
    S_visit(do_clean_objs, SVf_ROK, SVf_ROK);
    S_visit(do_clean_named_objs, SVt_PVGV | SVpgv_GP, SVTYPEMASK | SVp_POK | SVpgv_GP);
    VK_in_clean_objs = false;
}

I32 Vesk_sv_clean_all(void)
{
    VK_in_clean_all = true;
    const I32 cleaned = S_visit(do_clean_all, 0, 0);
    VK_in_clean_all = false;
    return cleaned;
}

void Vesk_sv_free_arenas(void)
{
    for (SV* arena = VK_sv_arenaroot; arena;) {
        SV* const next = (SV*)arena->sv_any;
        if (!(arena->sv_flags & SV_ARENA_IN_REGION))
            Vesk_safesysfree(arena);
        arena = next;
    }
    for (struct body_block_set* set = VK_body_arenas; set;) {
        struct body_block_set* const next = set->next;
        for (U32 i = set->in_use; i-- > 0;)
            if (!(set->entries[i].index & BODY_BLOCK_IN_REGION))
                Vesk_safesysfree(set->entries[i].block);
        Vesk_safesysfree(set);
        set = next;
    }
    Vesk_huge_region_release(&S_arena_regions);
    S_arena_blocks = 0;
    VK_body_arenas = nullptr;
    for (void*& root : VK_body_roots)
        root = nullptr;
    Vesk_safesysfree(VK_nice_chunk);
    VK_nice_chunk = nullptr;
    VK_nice_chunk_size = 0;
    VK_sv_arenaroot = nullptr;
    VK_sv_root = nullptr;
}

void Vesk_sv_report_used(void)
{
}



/* ====================================================================== */
/* Type upgrade and string buffers                                        */
/* ====================================================================== */
/* Bytes before PV that hold a front offset of 256 or more (then the byte
 * just before PV is 0); below 256 the byte just before PV holds it. */
static constexpr size_t OOK_LONG_BYTES = sizeof(STRLEN);
static constexpr STRLEN OOK_SHORT_MAX = 255;

/* A growth request above this leaves no room to round up and dies. */
static constexpr STRLEN GROW_LIMIT = (STRLEN)-17;
/* Buffers are sized in multiples of this. */
static constexpr STRLEN BUFFER_ROUND = 8;

/* A chopped buffer grows by ten times the request beyond CUR: repeated
 * chop-and-append loops then reallocate rarely. */
static constexpr STRLEN OOK_GROW_FACTOR = 10;

/* Handles start with this page length. */
static constexpr IV IO_DEFAULT_PAGE_LEN = 60;

/* ---- Small string buffers ---------------------------------------------
 * One address range reserved at the first short string, cut into one
 * sub-range per size. A sub-range is used from its start upwards (next) and
 * freed blocks go on its size's list, so a block is never split or merged
 * and its size is known from its address alone. The range is the process's,
 * like the allocator's heap: it outlives every interpreter and is never
 * returned. Under AddressSanitizer a free block is poisoned (a use after
 * free or a double free is reported) and every block has a poisoned gap
 * behind it (an overrun into the neighbour is reported). */
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define VK_PVBUF_POISON(p, n)   ASAN_POISON_MEMORY_REGION((p), (n))
#define VK_PVBUF_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION((p), (n))
/* Poisoned bytes behind each block: two shadow granules. */
static constexpr size_t PVBUF_REDZONE = 16;
#else
#define VK_PVBUF_POISON(p, n)   ((void)(p), (void)(n))
#define VK_PVBUF_UNPOISON(p, n) ((void)(p), (void)(n))
static constexpr size_t PVBUF_REDZONE = 0;
#endif

struct vesk_pvbuf_pool VK_pvbuf = {};

static constexpr uintptr_t PVBUF_CLASS_SPAN = uintptr_t(1) << VK_PVBUF_SHIFT;
static_assert(VK_PVBUF_MAX % VK_PVBUF_STEP == 0 && VK_PVBUF_STEP % 8 == 0,
              "block sizes keep 8-byte alignment (and AddressSanitizer's granule)");

/* Set once the system refused the reservation: every buffer then comes
 * from the allocator. */
static bool S_pvbuf_refused = false;

/* The size class of a buffer size that is a multiple of 8 up to VK_PVBUF_MAX. */
static inline unsigned S_pvbuf_class(size_t size)
{
    return unsigned(size / VK_PVBUF_STEP) - 1;
}

static inline size_t S_pvbuf_size(unsigned cls)
{
    return size_t(cls + 1) * VK_PVBUF_STEP;
}

static inline size_t S_pvbuf_stride(unsigned cls)
{
    return S_pvbuf_size(cls) + PVBUF_REDZONE;
}

static bool S_pvbuf_reserve(void)
{
    if (S_pvbuf_refused)
        return false;
    /* Address space only: pages are committed as blocks are first used. */
    void* const range = mmap(nullptr, VK_PVBUF_CLASSES * PVBUF_CLASS_SPAN, PROT_READ | PROT_WRITE,
                             MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (range == MAP_FAILED) {
        S_pvbuf_refused = true;
        return false;
    }
    VK_pvbuf.base = (uintptr_t)range;
    for (unsigned cls = 0; cls < VK_PVBUF_CLASSES; ++cls)
        VK_pvbuf.next[cls] = (char*)range + cls * PVBUF_CLASS_SPAN;
    VK_pvbuf.span = VK_PVBUF_CLASSES * PVBUF_CLASS_SPAN;
    return true;
}

/* A block of `size` bytes (a multiple of 8, at most VK_PVBUF_MAX) from the
 * size's list; null when the pool cannot serve it. */
static inline char* S_pvbuf_alloc(size_t size)
{
    const unsigned cls = S_pvbuf_class(size);
    void* const block = VK_pvbuf.free[cls];
    if (VK_LIKELY(block != nullptr)) {
        VK_PVBUF_UNPOISON(block, size);
        VK_pvbuf.free[cls] = *(void**)block;
        return (char*)block;
    }
    return (char*)Vesk_pvbuf_alloc_slow(size);
}

/* The list was empty: the next unused block of the size's sub-range,
 * reserving the range first when needed. */
void* Vesk_pvbuf_alloc_slow(size_t size)
{
    if (!VK_pvbuf.span && !S_pvbuf_reserve())
        return nullptr;
    const unsigned cls = S_pvbuf_class(size);
    if (VK_pvbuf.free[cls])
        return S_pvbuf_alloc(size);
    const size_t stride = S_pvbuf_stride(cls);
    char* const limit = (char*)VK_pvbuf.base + (cls + 1) * PVBUF_CLASS_SPAN;
    char* const block = VK_pvbuf.next[cls];
    if (size_t(limit - block) < stride)
        return nullptr;   /* sub-range used up: the allocator takes over */
    VK_pvbuf.next[cls] = block + stride;
    VK_PVBUF_POISON(block + size, PVBUF_REDZONE);
    return block;
}

/* Distance of an address from the start of its block; each size's stride
 * is a constant, so no division instruction is needed. */
template <unsigned... C>
static inline uintptr_t S_pvbuf_offset_by_class(uintptr_t in_class, unsigned cls,
                                                std::integer_sequence<unsigned, C...>)
{
    uintptr_t off = 0;
    ((cls == C ? (void)(off = in_class % ((C + 1) * VK_PVBUF_STEP + PVBUF_REDZONE)) : (void)0), ...);
    return off;
}

static inline uintptr_t S_pvbuf_offset_in_block(uintptr_t in_class, unsigned cls)
{
    return S_pvbuf_offset_by_class(in_class, cls, std::make_integer_sequence<unsigned, VK_PVBUF_CLASSES>{});
}

/* Any address inside a block frees the whole block, so a string chopped
 * at the front cannot corrupt the list. */
void Vesk_pvbuf_release(void* where)
{
    const uintptr_t off = (uintptr_t)where - VK_pvbuf.base;
    const unsigned cls = unsigned(off >> VK_PVBUF_SHIFT);
    const uintptr_t in_class = off & (PVBUF_CLASS_SPAN - 1);
    char* const block = (char*)where - S_pvbuf_offset_in_block(in_class, cls);
    *(void**)block = VK_pvbuf.free[cls];
    VK_pvbuf.free[cls] = block;
    VK_PVBUF_POISON(block, S_pvbuf_size(cls));
}

/* Buffers never shrink in place of a copy: a smaller or equal size keeps
 * the block; a larger one moves to a block that fits. */
void* Vesk_pvbuf_resize(void* where, size_t size)
{
    const unsigned cls = unsigned(((uintptr_t)where - VK_pvbuf.base) >> VK_PVBUF_SHIFT);
    const size_t have = S_pvbuf_size(cls);
    if (size <= have)
        return where;
    char* fresh = nullptr;
    if (size <= VK_PVBUF_MAX)
        fresh = S_pvbuf_alloc((size + VK_PVBUF_STEP - 1) & ~size_t(VK_PVBUF_STEP - 1));
    if (!fresh)
        fresh = (char*)Vesk_safesysmalloc(size);
    memcpy(fresh, where, have);
    Vesk_pvbuf_release(where);
    return fresh;
}

/* A new string buffer of `size` bytes (a multiple of 8). */
static inline char* S_new_buffer(STRLEN size)
{
    if (size <= VK_PVBUF_MAX) {
        char* const block = S_pvbuf_alloc(size);
        if (VK_LIKELY(block != nullptr))
            return block;
    }
    return (char*)Vesk_safesysmalloc(size);
}

void* Vesk_pvbuf_alloc(size_t size)
{
    return S_new_buffer(size);
}

void* Vesk_pvbuf_zalloc(size_t size)
{
    if (size <= VK_PVBUF_MAX) {
        if (char* const block = S_pvbuf_alloc(size)) {
            memset(block, 0, size);
            return block;
        }
    }
    return Vesk_safesyscalloc(1, size);
}

/* Frees a string buffer the value owns; `buf` is the buffer's start (any
 * front offset already undone), so a pool block needs no rounding down. */
/* Gives a short-string pool block back to its size's list. */
[[gnu::always_inline]] static inline void S_free_pool_block(char* buf)
{
    const unsigned cls = unsigned(((uintptr_t)buf - VK_pvbuf.base) >> VK_PVBUF_SHIFT);
    *(void**)buf = VK_pvbuf.free[cls];
    VK_pvbuf.free[cls] = buf;
    VK_PVBUF_POISON(buf, S_pvbuf_size(cls));
}

[[gnu::always_inline]] static inline void S_free_buffer(char* buf)
{
    if (Vesk_pvbuf_owns(buf))
        S_free_pool_block(buf);
    else
        Vesk_safesysfree(buf);
}

static inline STRLEN S_ook_offset(const char* pv)
{
    const U8 byte = (U8)pv[-1];
    if (byte)
        return byte;
    STRLEN delta;
    memcpy(&delta, pv - 1 - OOK_LONG_BYTES, OOK_LONG_BYTES);
    return delta;
}

static inline void S_ook_store(char* pv, STRLEN delta)
{
    if (delta <= OOK_SHORT_MAX) {
        pv[-1] = (char)delta;
    } else {
        pv[-1] = 0;
        memcpy(pv - 1 - OOK_LONG_BYTES, &delta, OOK_LONG_BYTES);
    }
}

static inline STRLEN S_round_up(STRLEN size)
{
    return (size + BUFFER_ROUND - 1) & ~(BUFFER_ROUND - 1);
}

int Vesk_sv_backoff(SV* sv)
{
    if (SvOOK(sv)) {
        const STRLEN delta = S_ook_offset(SvPVX(sv));
        SvLEN_set(sv, SvLEN(sv) + delta);
        SvPV_set(sv, SvPVX(sv) - delta);
        memmove(SvPVX(sv), SvPVX(sv) + delta, SvCUR(sv) + 1);
        SvFLAGS(sv) &= ~SVf_OOK;
    }
    return 0;
}

/* Handles are blessed into IO::File from birth; the package is made when
 * it does not exist yet, so the package-name cache is cleared first. */
static HV* S_io_file_stash(void)
{
    if (!VK_defstash)
        return nullptr;   /* no packages before the interpreter is built */
    GV* const gv = Vesk_gv_fetchpvn_flags(IO_FILE_PACKAGE, sizeof IO_FILE_PACKAGE - 1,
                                          GVFETCH_ADD, SVt_PVHV);
    Vesk_mro_lookups_changed(true);
    return gv && GvGP(gv) ? GvHV(gv) : nullptr;
}

/* Bodies are a few words: zero and copy them word by word, with each
 * type's size known at compile time, rather than through a call. */
static inline void S_zero_body(char* block, svtype type)
{
    switch (type) {
#define VK_ZERO_CASE(t) case t: memset(block, 0, VK_bodies_by_type[t].body_size); break;
    VK_ZERO_CASE(SVt_PV)
    VK_ZERO_CASE(SVt_PVIV)
    VK_ZERO_CASE(SVt_PVNV)
    VK_ZERO_CASE(SVt_PVMG)
    VK_ZERO_CASE(SVt_REGEXP)
    VK_ZERO_CASE(SVt_PVGV)
    VK_ZERO_CASE(SVt_PVLV)
    VK_ZERO_CASE(SVt_PVAV)
    VK_ZERO_CASE(SVt_PVHV)
    VK_ZERO_CASE(SVt_PVCV)
    VK_ZERO_CASE(SVt_PVIO)
#undef VK_ZERO_CASE
    default: memset(block, 0, VK_bodies_by_type[type].body_size); break;
    }
}

static inline void S_copy_words(char* to, const char* from, size_t bytes)
{
    for (size_t i = 0; i < bytes; i += sizeof(U64)) {
        U64 w;
        memcpy(&w, from + i, sizeof w);
        memcpy(to + i, &w, sizeof w);
    }
}

/* A new value (no body yet) becomes a plain string or number in one step:
 * a zeroed body and a null string pointer. */
template <svtype T>
static inline void S_install_null_body(SV* sv, char* block)
{
    S_zero_body(block, T);
    SvANY(sv) = block - VK_bodies_by_type[T].offset;
    SvFLAGS(sv) |= T;
    sv->sv_u.svu_pv = nullptr;
}

template <svtype T>
static inline void S_upgrade_null_to(SV* sv)
{
    S_install_null_body<T>(sv, (char*)S_new_body(T));
}

/* A new value (no body yet) becomes an empty array or hash: what the
 * general upgrade gives it, without the steps a value with a body needs. */
static inline void S_upgrade_null_to_av(SV* sv)
{
    XPVAV* const body = (XPVAV*)((char*)S_new_body(SVt_PVAV) - VK_bodies_by_type[SVt_PVAV].offset);
    body->xav_fill = -1;
    body->xav_max = -1;
    body->xav_alloc = nullptr;
    body->xmg_u.xmg_magic = nullptr;
    body->xmg_stash = nullptr;
    SvANY(sv) = body;
    sv->sv_u.svu_array = nullptr;
    SvFLAGS(sv) = (SvFLAGS(sv) & ~SVf_REIFY) | SVt_PVAV | SVf_REAL;
}

static inline void S_upgrade_null_to_hv(SV* sv)
{
    XPVHV* const body = (XPVHV*)((char*)S_new_body(SVt_PVHV) - VK_bodies_by_type[SVt_PVHV].offset);
    body->xhv_fill = 0;
    body->xhv_max = 7;   /* 8 buckets */
    body->xhv_keys = 0;
    body->xmg_u.xmg_magic = nullptr;
    body->xmg_stash = nullptr;
    SvANY(sv) = body;
    sv->sv_u.svu_hash = nullptr;
    SvFLAGS(sv) = (SvFLAGS(sv) & ~(0xff00 | SVf_IVisUV | SVf_UTF8 | SVf_OOK)) | SVt_PVHV | SVf_SHAREKEYS;
}

/* A new value becomes an integer: no body, body word 3 is the value word. */
static inline void S_upgrade_null_to_iv(SV* sv)
{
    SvFLAGS(sv) |= SVt_IV;
    SvANY(sv) = (char*)&sv->sv_u - VK_bodies_by_type[SVt_IV].offset;
    SvIV_set(sv, 0);
}

/* The commonest upgrade but one, in a single step: an integer (not a
 * reference) gets a string slot beside it; PV starts null. */
static inline void S_upgrade_iv_to_pviv(SV* sv)
{
    const IV iv = SvIVX(sv);
    SvFLAGS(sv) &= ~SVTYPEMASK;
    S_upgrade_null_to<SVt_PVIV>(sv);
    SvIV_set(sv, iv);
}

/* A string gets an integer slot beside it, as a numeric read of text
 * asks (not a shared key, which is copied first by the general path):
 * its length and buffer size move to the larger body, the integer is 0. */
static inline void S_upgrade_pv_to_pviv(SV* sv)
{
    XPV* const old = (XPV*)SvANY(sv);
    XPVIV* const body =
        (XPVIV*)((char*)S_new_body(SVt_PVIV) - VK_bodies_by_type[SVt_PVIV].offset);
    body->xpv_cur_u.xpvcur_cur = old->xpv_cur_u.xpvcur_cur;
    body->xpv_len = old->xpv_len;
    body->xiv_u.xivu_iv = 0;
    SvANY(sv) = body;
    SvFLAGS(sv) = (SvFLAGS(sv) & ~SVTYPEMASK) | SVt_PVIV;
    S_del_body(SVt_PV, old);
}

void Vesk_sv_upgrade(SV* sv, svtype new_type)
{
    if (SvTYPE(sv) == new_type)
        return;
    if (SvTYPE(sv) == SVt_PV && new_type == SVt_PVIV && !SvIsCOW_shared_hash(sv)) {
        S_upgrade_pv_to_pviv(sv);
        return;
    }
    if (SvTYPE(sv) == SVt_NULL) {
        switch (new_type) {
        case SVt_IV:
            /* The commonest upgrade: a new value becomes an integer. */
            S_upgrade_null_to_iv(sv);
            return;
        case SVt_PV:
            S_upgrade_null_to<SVt_PV>(sv);
            return;
        case SVt_PVIV:
            S_upgrade_null_to<SVt_PVIV>(sv);
            return;
        case SVt_PVNV:
            S_upgrade_null_to<SVt_PVNV>(sv);
            return;
        default:
            break;
        }
    }
    if (SvTYPE(sv) == SVt_IV && !SvROK(sv) && (new_type == SVt_PV || new_type == SVt_PVIV)) {
        S_upgrade_iv_to_pviv(sv);
        return;
    }
    if (new_type != SVt_PV && SvIsCOW_shared_hash(sv))
        Vesk_sv_force_normal_flags(sv, 0);

    const svtype old_type = SvTYPE(sv);
    if (old_type == new_type)
        return;
    void* const old_body = SvANY(sv);
    const struct body_details* old_row = &VK_bodies_by_type[old_type];
    SV* ref_target = nullptr;

    switch (old_type) {
    case SVt_NULL:
        break;
    case SVt_IV:
        if (SvROK(sv)) {
            ref_target = SvRV(sv);
            old_row = &VK_fake_rv_body;
            if (new_type == SVt_NV)
                new_type = SVt_PVNV;
        } else if (new_type < SVt_PVIV) {
            new_type = new_type == SVt_NV ? SVt_PVNV : SVt_PVIV;
        }
        break;
    case SVt_NV:
        if (new_type < SVt_PVNV)
            new_type = SVt_PVNV;
        break;
    case SVt_PV:
    case SVt_PVIV:
    case SVt_PVNV:
    case SVt_PVMG:
        break;
    default:
        if (old_row->type_flags & BODYf_CANNOT_UPGRADE)
            Vesk_croak("Can't upgrade %s (%lu) to %lu", Vesk_sv_reftype(sv, 0),
                       (unsigned long)old_type, (unsigned long)new_type);
        break;
    }
    if (old_type > new_type)
        Vesk_croak("sv_upgrade from type %d down to type %d", (int)old_type, (int)new_type);
    if (new_type == SVt_BIND || (unsigned)new_type >= SVt_LAST)
        Vesk_croak("panic: sv_upgrade to unknown type %lu", (unsigned long)new_type);

    SvFLAGS(sv) = (SvFLAGS(sv) & ~SVTYPEMASK) | new_type;
    const struct body_details* const new_row = &VK_bodies_by_type[new_type];

    switch (new_type) {
    case SVt_IV:
        /* No body: body word 3 is the head's value word. */
        SvANY(sv) = (char*)&sv->sv_u - VK_bodies_by_type[SVt_IV].offset;
        SvIV_set(sv, 0);
        return;
    case SVt_NV:
        SvANY(sv) = S_new_body(SVt_NV);
        SvNV_set(sv, 0.0);
        return;
    case SVt_PVAV:
    case SVt_PVHV: {
        if (new_type == SVt_PVHV && SvOOK(sv) && old_type >= SVt_PV)
            Vesk_sv_backoff(sv);
        char* const block = (char*)S_new_body(new_type);
        S_zero_body(block, new_type);
        void* const body = block - new_row->offset;
        if (old_type >= SVt_PVMG) {
            ((XPVMG*)body)->xmg_u = ((XPVMG*)old_body)->xmg_u;
            ((XPVMG*)body)->xmg_stash = ((XPVMG*)old_body)->xmg_stash;
        } else {
            sv->sv_u.svu_array = nullptr;
        }
        SvANY(sv) = body;
        if (new_type == SVt_PVAV) {
            XPVAV* const av = (XPVAV*)body;
            av->xav_max = -1;
            av->xav_fill = -1;
            av->xav_alloc = nullptr;
            SvFLAGS(sv) = (SvFLAGS(sv) & ~SVf_REIFY) | SVf_REAL;
        } else {
            XPVHV* const hv = (XPVHV*)body;
            SvFLAGS(sv) &= ~(0xff00 | SVf_IVisUV | SVf_UTF8 | SVf_OOK);
            SvFLAGS(sv) |= SVf_SHAREKEYS;
            hv->xhv_max = 7;   /* 8 buckets */
            hv->xhv_fill = 0;
        }
        break;
    }
    case SVt_PV:
    case SVt_PVIV:
    case SVt_PVNV:
    case SVt_PVMG:
    case SVt_REGEXP:
    case SVt_PVGV:
    case SVt_PVLV:
    case SVt_PVCV:
    case SVt_PVFM:
    case SVt_PVIO: {
        if (new_type == SVt_REGEXP)
            SvFLAGS(sv) |= SVf_FAKE;
        char* body;
        if (new_row->type_flags & BODYf_FROM_ARENAS) {
            char* const block = (char*)S_new_body(new_type);
            S_zero_body(block, new_type);
            body = block - new_row->offset;
        } else {
            body = (char*)Vesk_safesyscalloc(1, (MEM_SIZE)new_row->offset + new_row->body_size);
        }
        if (old_row->copy) {
            size_t start = old_row->offset;
            size_t len = old_row->copy;
            if (new_row->offset > start) {
                const size_t skip = new_row->offset - start;
                len = skip < len ? len - skip : 0;
                start = new_row->offset;
            }
            S_copy_words(body + start, (const char*)old_body + start, len);
        }
        SvANY(sv) = body;
        if (new_type == SVt_PVIO) {
            HV* const stash = S_io_file_stash();
            SvOBJECT_on(sv);
            SvSTASH_set(sv, (HV*)SvREFCNT_inc(stash));
            IoPAGE_LEN(sv) = IO_DEFAULT_PAGE_LEN;
        }
        if (old_type < SVt_PV)
            SvRV_set(sv, ref_target);
        break;
    }
    default:
        break;
    }

    if (old_type > SVt_IV)
        S_del_body(old_type, old_body);
}

char* Vesk_sv_grow(SV* sv, STRLEN newlen)
{
    if (SvROK(sv))
        Vesk_sv_unref_flags(sv, 0);
    if (SvTYPE(sv) < SVt_PV) {
        Vesk_sv_upgrade(sv, SVt_PV);
    } else if (SvOOK(sv)) {
        Vesk_sv_backoff(sv);
        if (newlen > SvLEN(sv)) {
            STRLEN extra;
            if (__builtin_mul_overflow(newlen - SvCUR(sv), OOK_GROW_FACTOR, &extra) ||
                __builtin_add_overflow(newlen, extra, &newlen))
                Vesk_croak_memory_wrap();
        }
    }
    if (newlen > SvLEN(sv)) {
        if (newlen > GROW_LIMIT)
            Vesk_croak_memory_wrap();
        newlen = S_round_up(newlen);
        char* buf;
        if (SvLEN(sv) && SvPVX(sv)) {
            buf = (char*)Vesk_safesysrealloc(SvPVX(sv), newlen);
        } else {
            buf = S_new_buffer(newlen);
            if (SvPVX_const(sv) && SvCUR(sv))
                memcpy(buf, SvPVX_const(sv), newlen < SvCUR(sv) ? newlen : SvCUR(sv));
        }
        SvPV_set(sv, buf);
        SvLEN_set(sv, newlen);
    }
    return SvPVX(sv);
}


/* Room for an append of a plain string held in a heap buffer: the length
 * the value shows is what Vesk_sv_grow gives, but a buffer that must move
 * is given half as much again behind that length, so that the appends
 * after it find room without a call of the allocator. Any other value
 * grows as Vesk_sv_grow grows it. */
char* Vesk_sv_grow_append(SV* sv, STRLEN newlen)
{
    char* const pv = SvPVX(sv);
    if (newlen <= SvLEN(sv))
        return pv;
    if (SvTYPE(sv) < SVt_PV || (SvFLAGS(sv) & (SVf_ROK | SVf_OOK)) || !pv || !SvLEN(sv) ||
        Vesk_pvbuf_owns(pv) || newlen > GROW_LIMIT / 2)
        return Vesk_sv_grow(sv, newlen);
    const STRLEN shown = S_round_up(newlen);
    if (shown > malloc_usable_size(pv)) {
        char* const buf = (char*)Vesk_safesysrealloc(pv, shown + shown / 2);
        SvPV_set(sv, buf);
    }
    SvLEN_set(sv, shown);
    return SvPVX(sv);
}


/* ====================================================================== */
/* Numeric values and conversions                                         */
/* ====================================================================== */
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>

/* How far a cached number can be trusted decides everything below: the
 * public SVf_IOK/SVf_NOK say a form is the exact value, the private
 * SVp_IOK/SVp_NOK only that a form is present. A conversion caches what it
 * computed and raises the public flag only when nothing was lost. */

/* Description and name of the running op, or null when no op runs. */
static inline const char* S_op_desc() { return VK_curop_names ? VK_curop_names->desc : VK_op ? OP_DESC(VK_op) : nullptr; }
static inline const char* S_op_name() { return VK_curop_names ? VK_curop_names->name : VK_op ? OP_NAME(VK_op) : nullptr; }
/* True while a localisation copies values (no uninitialised warnings). */
static inline bool S_localizing() { return VK_localizing != 0; }
/* Taint a value just given a number while tainted data is in use. */
static inline void S_taint_if_tainted(SV* sv) {
    if (VK_tainting && VK_tainted)
        Vesk_sv_magic(sv, nullptr, 't', nullptr, 0);
}
/* Full name with a leading "*" of a real glob, as a new mortal. */
static inline SV* S_glob_fullname(SV* gv) {
    SV* name = Vesk_sv_newmortal();
    Vesk_gv_efullname4(name, (const GV*)gv, "*", true);
    return name;
}
/* Turns the character-length cache off until the enclosing scope ends. */
static inline void S_utf8cache_off_for_scope() {
    Vesk_save_I8(&VK_utf8cache);
    VK_utf8cache = 0;
}

/* Seams: services of units that are not linked in yet. Each gives what its
 * unit will answer for the values the conversions meet today; the unit's
 * entry point replaces the body when it lands. */

/* The unary overload of a reference's referent (numeric, string and
 * boolean conversion, ++ and --): the method's result, or null when there
 * is none. */
static SV* S_amagic_unary(SV* ref, int slot) {
    if (!Vesk_amagic_call)
        return nullptr;
    return Vesk_amagic_call(ref, &VK_sv_undef, slot, AMGf_NORIGHT | AMGf_UNARY);
}/* ---- Decoding hooks ------------------------------------------------------
 * Under the encoding pragma VK_encoding holds an encoding object, and byte
 * strings of the program are in that encoding rather than Latin-1. The
 * interpreter cannot decode; it asks the object, through its decode and
 * cat_decode methods, in a scope of its own that keeps the caller's
 * temporaries and match state. */
SV* VK_encoding = nullptr;

static inline SV* S_encoding() { return VK_encoding; }

/* Calls `method` in scalar context with the pushed arguments; returns its
 * result (a new reference, or null), the argument stack as before. */
static SV* S_call_decoder(const char* method, SV* const* args, int nargs) {
    SV** sp = VK_stack_sp;
    const SSize_t depth = sp - VK_stack_base;
    ENTER;
    SAVETMPS;
    Vesk_save_re_context();
    PUSHMARK(sp);
    EXTEND(sp, nargs);
    for (int i = 0; i < nargs; i++)
        PUSHs(args[i]);
    PUTBACK;
    const I32 n = Vesk_call_method(method, G_SCALAR);
    SPAGAIN;
    SV* const result = n > 0 ? SvREFCNT_inc(POPs) : nullptr;
    sp = VK_stack_base + depth;
    PUTBACK;
    FREETMPS;
    LEAVE;
    return result;
}

char* Vesk_sv_recode_to_utf8(SV* sv, SV* encoding) {
    if (SvPOK(sv) && !SvUTF8(sv) && !IN_BYTES && SvROK(encoding)) {
        SV* const args[] = {encoding, sv};
        SV* const result = S_call_decoder("decode", args, 2);
        if (result) {
            STRLEN len;
            const char* const s = SvPV_const(result, len);
            if (s != SvPVX(sv)) {
                SvGROW(sv, len + 1);
                Move(s, SvPVX(sv), len, char);
                SvCUR_set(sv, len);
                SvPVX(sv)[len] = '\0';
            }
            SvREFCNT_dec(result);
        }
        SvUTF8_on(sv);
        return SvPVX(sv);
    }
    return SvPOKp(sv) ? SvPVX(sv) : nullptr;
}

bool Vesk_sv_cat_decode(SV* dsv, SV* encoding, SV* ssv, int* offset, char* tstr, int tlen) {
    if (!(SvPOK(ssv) && SvPOK(dsv) && SvROK(encoding) && offset))
        Vesk_croak("Invalid argument to sv_cat_decode");
    SV* const off = Vesk_sv_2mortal(Vesk_newSViv(*offset));
    SV* const args[] = {encoding, dsv, ssv, off, Vesk_sv_2mortal(Vesk_newSVpvn(tstr, tlen))};
    SV* const result = S_call_decoder("cat_decode", args, 5);
    bool found = false;
    if (result) {
        found = SvTRUE(result);
        SvREFCNT_dec(result);
    }
    *offset = (int)SvIV(off);
    return found;
}

/* Warning categories the conversions issue under. */
static constexpr U32 S_WARN_NUMERIC       = 13;
static constexpr U32 S_WARN_UNINITIALIZED = 41;
static constexpr U32 S_WARN_IMPRECISION   = 46;

static inline void S_uninit_if_warning(SV* sv) {
    if (Vesk_ckwarn(S_WARN_UNINITIALIZED))
        Vesk_report_uninit(sv);
}

/* Doubles hold every integer exactly up to 2^53; 2^63 and 2^64 bound the
 * IV and UV ranges (IV_MAX itself rounds to 2^63 as a double). */
static constexpr NV S_NV_EXACT_INT = 9007199254740992.0;
static constexpr NV S_NV_TWO_63    = 9223372036854775808.0;
static constexpr NV S_NV_TWO_64    = 18446744073709551616.0;
/* The magnitude of IV_MIN, as a UV. */
static constexpr UV S_UV_IV_MIN_ABS = UV(1) << 63;

/* Dies unless the value's type can hold a number. */
static void S_check_coerce(SV* sv, bool integer) {
    switch (SvTYPE(sv)) {
    case SVt_PVGV:
        if (!isGV_with_GP(sv))
            return;
        [[fallthrough]];
    case SVt_PVAV:
    case SVt_PVHV:
    case SVt_PVCV:
    case SVt_PVFM:
    case SVt_PVIO:
        if (integer)
            Vesk_croak("Can't coerce %s to integer in %s", Vesk_sv_reftype(sv, 0),
                       S_op_desc() ? S_op_desc() : "");
        Vesk_croak("Can't coerce %s to number in %s", Vesk_sv_reftype(sv, 0),
                   S_op_name() ? S_op_name() : "");
    default:
        return;
    }
}

/* The types Vesk_sv_setiv must change first: the bodiless ones and the
 * string-only one get an integer slot, the containers refuse. */
static void S_setiv_prepare(SV* sv) {
    switch (SvTYPE(sv)) {
    case SVt_NULL:
    case SVt_NV:
        Vesk_sv_upgrade(sv, SVt_IV);
        break;
    case SVt_PV:
        Vesk_sv_upgrade(sv, SVt_PVIV);
        break;
    default:
        S_check_coerce(sv, true);
        break;
    }
}

extern "C" void Vesk_sv_setiv(SV* sv, IV i) {
    if (VK_UNLIKELY(SvTHINKFIRST(sv)))
        Vesk_sv_force_normal_flags(sv, SV_OPT_COW_DROP_PV);
    const svtype type = SvTYPE(sv);
    if (VK_UNLIKELY(type != SVt_IV && (type < SVt_PVIV || type > SVt_PVMG)))
        S_setiv_prepare(sv);
    (void)SvIOK_only(sv);
    SvIV_set(sv, i);
    S_taint_if_tainted(sv);
}

extern "C" void Vesk_sv_setiv_mg(SV* sv, IV i) {
    Vesk_sv_setiv(sv, i);
    SvSETMAGIC(sv);
}

extern "C" void Vesk_sv_setuv(SV* sv, UV u) {
    if (u <= UV(IV_MAX)) {
        Vesk_sv_setiv(sv, IV(u));
        return;
    }
    Vesk_sv_setiv(sv, 0);
    SvIsUV_on(sv);
    SvUV_set(sv, u);
}

extern "C" void Vesk_sv_setuv_mg(SV* sv, UV u) {
    Vesk_sv_setuv(sv, u);
    SvSETMAGIC(sv);
}

extern "C" void Vesk_sv_setnv(SV* sv, NV num) {
    if (SvTHINKFIRST(sv))
        Vesk_sv_force_normal_flags(sv, SV_OPT_COW_DROP_PV);
    switch (SvTYPE(sv)) {
    case SVt_NULL:
    case SVt_IV:
        Vesk_sv_upgrade(sv, SVt_NV);
        break;
    case SVt_PV:
    case SVt_PVIV:
        Vesk_sv_upgrade(sv, SVt_PVNV);
        break;
    default:
        S_check_coerce(sv, false);
        break;
    }
    (void)SvNOK_only(sv);
    SvNV_set(sv, num);
    S_taint_if_tainted(sv);
}

extern "C" void Vesk_sv_setnv_mg(SV* sv, NV num) {
    Vesk_sv_setnv(sv, num);
    SvSETMAGIC(sv);
}

extern "C" I32 Vesk_looks_like_number(SV* sv) {
    if (SvPOK(sv))
        return Vesk_grok_number(SvPVX_const(sv), SvCUR(sv), nullptr);
    if (SvPOKp(sv)) {
        STRLEN len;
        const char* s = Vesk_sv_2pv_flags(sv, &len, SV_OPT_CONST_RETURN | SV_OPT_GMAGIC);
        return Vesk_grok_number(s, len, nullptr);
    }
    return I32(SvFLAGS(sv) & (SVf_IOK | SVf_NOK | SVp_IOK | SVp_NOK));
}

/* Bytes of a quoted non-numeric string in the warning: the text stops after
 * 56 bytes of output, leaving room for one 4-byte rendering, "..." and NUL. */
static constexpr size_t S_NAN_BUF_SIZE = 64;
static constexpr size_t S_NAN_TEXT_LIMIT = 56;
/* Characters of a UTF-8 string shown in the warning. */
static constexpr STRLEN S_NAN_UNI_LIMIT = 10;

/* Appends a piece of a display rendering to the value in ctx. */
static void S_display_put(void* ctx, const char* bytes, STRLEN len) {
    Vesk_sv_catpvn_flags((SV*)ctx, bytes, len, 0);
}

/* The warning for a string used as a number that is not one. */
static void S_not_a_number(SV* sv) {
    char tmpbuf[S_NAN_BUF_SIZE];
    const char* pv;

    if (SvUTF8(sv) && !IN_BYTES) {
        SV* dsv = Vesk_sv_2mortal(Vesk_newSVpvn("", 0));
        Vesk_uni_display_to(S_display_put, dsv, (const U8*)SvPVX_const(sv), SvCUR(sv),
                            S_NAN_UNI_LIMIT, 0);
        pv = SvPVX_const(dsv);
    } else {
        char* d = tmpbuf;
        const char* const limit = tmpbuf + S_NAN_TEXT_LIMIT;
        const U8* s = (const U8*)SvPVX_const(sv);
        const U8* const end = s + SvCUR(sv);
        for (; s < end && d < limit; ++s) {
            int ch = *s;
            if ((ch & 0x80) && !std::isprint(ch)) {
                *d++ = 'M';
                *d++ = '-';
                ch &= 0x7f;
            }
            switch (ch) {
            case '\n': *d++ = '\\'; *d++ = 'n'; break;
            case '\r': *d++ = '\\'; *d++ = 'r'; break;
            case '\f': *d++ = '\\'; *d++ = 'f'; break;
            case '\\': *d++ = '\\'; *d++ = '\\'; break;
            case '\0': *d++ = '\\'; *d++ = '0'; break;
            default:
                if (std::isprint(ch)) {
                    *d++ = char(ch);
                } else {
                    *d++ = '^';
                    *d++ = char(std::toupper(ch ^ 0x40));
                }
            }
        }
        if (s < end) {
            *d++ = '.';
            *d++ = '.';
            *d++ = '.';
        }
        *d = '\0';
        pv = tmpbuf;
    }

    if (const char* desc = S_op_desc())
        Vesk_warner(S_WARN_NUMERIC, "Argument \"%s\" isn't numeric in %s", pv, desc);
    else
        Vesk_warner(S_WARN_NUMERIC, "Argument \"%s\" isn't numeric", pv);
}

/* Numeric use of a real glob: warns about its name, and the number is 0. */
static bool S_glob_2number(SV* gv) {
    const U32 fake = SvFAKE(gv);
    SvFAKE_off(gv);
    SV* name = S_glob_fullname(gv);
    SvFLAGS(gv) |= fake;
    if (Vesk_ckwarn(S_WARN_NUMERIC) && SvPOK(name))
        S_not_a_number(name);
    return true;
}

/* Caches an integer for a double outside the range where doubles hold
 * every integer: saturate at the ends, flag exactness. */
static void S_sv_2iuv_non_preserve(SV* sv) {
    const NV nv = SvNVX(sv);
    (void)SvIOKp_on(sv);
    (void)SvNOK_on(sv);
    if (nv < -S_NV_TWO_63) {
        SvIV_set(sv, IV_MIN);
    } else if (nv > S_NV_TWO_64) {
        SvIsUV_on(sv);
        SvUV_set(sv, UV_MAX);
    } else if (nv < S_NV_TWO_63) {
        /* 2^63 itself is the first value an IV cannot hold: it goes to
         * the unsigned branch, so it never reads back as IV_MIN. */
        SvIV_set(sv, Vesk_cast_iv(nv));
        if (NV(SvIVX(sv)) == nv)
            SvIOK_on(sv);
    } else {
        SvIsUV_on(sv);
        SvUV_set(sv, Vesk_cast_uv(nv));
        if (NV(SvUVX(sv)) == nv && SvUVX(sv) != UV_MAX)
            SvIOK_on(sv);
    }
}

/* Computes and caches the integer form. True means "the answer is 0": the
 * value is undefined or a glob, and nothing was cached. */
static bool S_sv_2iuv_common(SV* sv) {
    if (SvNOKp(sv)) {
        if (SvTYPE(sv) == SVt_NV)
            Vesk_sv_upgrade(sv, SVt_PVNV);
        (void)SvIOKp_on(sv);
        const NV nv = SvNVX(sv);
        if (nv < S_NV_TWO_63) {
            SvIV_set(sv, Vesk_cast_iv(nv));
            if (NV(SvIVX(sv)) == nv && std::fabs(nv) < S_NV_EXACT_INT && SvNOK(sv))
                SvIOK_on(sv);
        } else {
            /* 2^63 and above, or NaN: the unsigned reading. */
            SvIsUV_on(sv);
            SvUV_set(sv, Vesk_cast_uv(nv));
        }
        return false;
    }

    if (SvPOKp(sv) && SvLEN(sv)) {
        UV value = 0;
        const int numtype = Vesk_grok_number(SvPVX_const(sv), SvCUR(sv), &value);
        const bool plain_int = (numtype & (NUMTYPE_IN_UV | NUMTYPE_NOT_INT)) == NUMTYPE_IN_UV;

        if (plain_int) {
            if (SvTYPE(sv) < SVt_PVIV)
                Vesk_sv_upgrade(sv, SVt_PVIV);
            (void)SvIOK_on(sv);
        } else if (SvTYPE(sv) < SVt_PVNV) {
            Vesk_sv_upgrade(sv, SVt_PVNV);
        }

        if (numtype & NUMTYPE_IN_UV) {
            (void)SvIOKp_on(sv);
            if (!(numtype & NUMTYPE_NEG)) {
                if (value <= UV(IV_MAX)) {
                    SvIV_set(sv, IV(value));
                } else {
                    SvUV_set(sv, value);
                    SvIsUV_on(sv);
                }
            } else if (value <= S_UV_IV_MIN_ABS) {
                SvIV_set(sv, IV(UV(0) - value));
            } else {
                /* Too negative for an IV: the double is the value. */
                if (SvTYPE(sv) < SVt_PVNV)
                    Vesk_sv_upgrade(sv, SVt_PVNV);
                (void)SvIOK_off(sv);
                (void)SvNOK_on(sv);
                (void)SvIOKp_on(sv);
                SvNV_set(sv, -NV(value));
                SvIV_set(sv, IV_MIN);
            }
        }

        if (!plain_int) {
            SvNV_set(sv, Vesk_my_atof(SvPVX_const(sv)));
            if (!numtype && Vesk_ckwarn(S_WARN_NUMERIC))
                S_not_a_number(sv);
            const NV nv = SvNVX(sv);
            if ((numtype & (NUMTYPE_IN_UV | NUMTYPE_NOT_INT)) ==
                (NUMTYPE_IN_UV | NUMTYPE_NOT_INT)) {
                (void)SvNOK_on(sv);
            } else if (Vesk_cast_uv(std::fabs(nv)) < UV(S_NV_EXACT_INT)) {
                (void)SvIOKp_on(sv);
                (void)SvNOK_on(sv);
                SvIV_set(sv, Vesk_cast_iv(nv));
                if (NV(SvIVX(sv)) == nv)
                    SvIOK_on(sv);
            } else {
                S_sv_2iuv_non_preserve(sv);
            }
        }
        if (!numtype)
            SvFLAGS(sv) &= ~(SVf_IOK | SVf_NOK);
        return false;
    }

    if (isGV_with_GP(sv))
        return S_glob_2number(sv);
    if (!SvPADTMP(sv) && !S_localizing())
        S_uninit_if_warning(sv);
    if (SvTYPE(sv) < SVt_IV)
        Vesk_sv_upgrade(sv, SVt_IV);
    return true;
}

/* A compiled search table lives in a glob-typed value; it converts like a
 * magical value, without caching. */
static inline bool S_is_search_table(SV* sv) {
    return SvTYPE(sv) == SVt_PVGV && (SvFLAGS(sv) & SVpbm_VALID);
}

/* The integer of a reference: its "(0+" overload's, or the address. */
static UV S_ref_2uv(SV* sv, bool want_uv) {
    SV* referent = SvRV(sv);
    if (SvAMAGIC(sv)) {
        SV* tmp = S_amagic_unary(sv, AMG_NUMER);
        if (tmp && (!SvROK(tmp) || SvRV(tmp) != referent)) {
            if (SvIOK(tmp))
                return SvUVX(tmp);
            return want_uv ? Vesk_sv_2uv_flags(tmp, SV_OPT_GMAGIC)
                           : UV(Vesk_sv_2iv_flags(tmp, SV_OPT_GMAGIC));
        }
    }
    return UV(reinterpret_cast<uintptr_t>(referent));
}

/* The shared shape of Vesk_sv_2iv_flags and Vesk_sv_2uv_flags: the two
 * differ only in how doubles and large positive strings are read. */
static UV S_sv_2iuv_flags(SV* sv, I32 flags, bool want_uv) {
    if (!sv)
        return 0;
    if (SvGMAGICAL(sv) || S_is_search_table(sv)) {
        if (flags & SV_OPT_GMAGIC)
            Vesk_mg_get(sv);
        if (SvIOKp(sv))
            return SvUVX(sv);
        if (SvNOKp(sv))
            return want_uv ? Vesk_cast_uv(SvNVX(sv)) : UV(Vesk_cast_iv(SvNVX(sv)));
        if (SvPOKp(sv) && SvLEN(sv)) {
            UV value = 0;
            const int numtype = Vesk_grok_number(SvPVX_const(sv), SvCUR(sv), &value);
            if ((numtype & (NUMTYPE_IN_UV | NUMTYPE_NOT_INT)) == NUMTYPE_IN_UV) {
                if (numtype & NUMTYPE_NEG) {
                    if (value <= S_UV_IV_MIN_ABS)
                        return UV(0) - value;
                } else if (want_uv || value <= UV(IV_MAX)) {
                    return value;
                }
            }
            if (!numtype && Vesk_ckwarn(S_WARN_NUMERIC))
                S_not_a_number(sv);
            const NV nv = Vesk_my_atof(SvPVX_const(sv));
            return want_uv ? Vesk_cast_uv(nv) : UV(Vesk_cast_iv(nv));
        }
        if (SvROK(sv))
            return S_ref_2uv(sv, want_uv);
    } else if (SvTHINKFIRST(sv)) {
        if (SvROK(sv))
            return S_ref_2uv(sv, want_uv);
        if (SvIsCOW_shared_hash(sv))
            Vesk_sv_force_normal_flags(sv, 0);
        if (SvREADONLY(sv) && !SvOK(sv)) {
            S_uninit_if_warning(sv);
            return 0;
        }
    }
    if (!SvIOKp(sv) && S_sv_2iuv_common(sv))
        return 0;
    return SvUVX(sv);
}

extern "C" IV Vesk_sv_2iv_flags(SV* sv, I32 flags) {
    return IV(S_sv_2iuv_flags(sv, flags, false));
}

extern "C" UV Vesk_sv_2uv_flags(SV* sv, I32 flags) {
    return S_sv_2iuv_flags(sv, flags, true);
}

/* The double of a reference: its "(0+" overload's, or the address. */
static NV S_ref_2nv(SV* sv) {
    SV* referent = SvRV(sv);
    if (SvAMAGIC(sv)) {
        SV* tmp = S_amagic_unary(sv, AMG_NUMER);
        if (tmp && (!SvROK(tmp) || SvRV(tmp) != referent))
            return SvNOK(tmp) ? SvNVX(tmp) : Vesk_sv_2nv(tmp);
    }
    return NV(reinterpret_cast<uintptr_t>(referent));
}

extern "C" NV Vesk_sv_2nv(SV* sv) {
    if (!sv)
        return 0.0;
    if (SvGMAGICAL(sv) || S_is_search_table(sv)) {
        Vesk_mg_get(sv);
        if (SvNOKp(sv))
            return SvNVX(sv);
        if (SvPOKp(sv) && SvLEN(sv) && !SvIOKp(sv)) {
            if (Vesk_ckwarn(S_WARN_NUMERIC) &&
                !Vesk_grok_number(SvPVX_const(sv), SvCUR(sv), nullptr))
                S_not_a_number(sv);
            return Vesk_my_atof(SvPVX_const(sv));
        }
        if (SvIOKp(sv))
            return SvIsUV(sv) ? NV(SvUVX(sv)) : NV(SvIVX(sv));
        if (SvROK(sv))
            return S_ref_2nv(sv);
    } else if (SvTHINKFIRST(sv)) {
        if (SvROK(sv))
            return S_ref_2nv(sv);
        if (SvIsCOW_shared_hash(sv))
            Vesk_sv_force_normal_flags(sv, 0);
        if (SvREADONLY(sv) && !SvOK(sv)) {
            S_uninit_if_warning(sv);
            return 0.0;
        }
    }

    if (SvTYPE(sv) < SVt_NV)
        Vesk_sv_upgrade(sv, SVt_NV);
    else if (SvTYPE(sv) < SVt_PVNV)
        Vesk_sv_upgrade(sv, SVt_PVNV);

    if (SvNOKp(sv))
        return SvNVX(sv);

    if (SvIOKp(sv)) {
        const NV nv = SvIsUV(sv) ? NV(SvUVX(sv)) : NV(SvIVX(sv));
        SvNV_set(sv, nv);
        bool exact;
        if (SvIOK(sv) && SvIsUV(sv))
            exact = SvUVX(sv) != UV_MAX && Vesk_cast_uv(nv) == SvUVX(sv);
        else
            exact = Vesk_cast_iv(nv) == SvIVX(sv);
        if (exact)
            (void)SvNOK_on(sv);
        else
            (void)SvNOKp_on(sv);
    } else if (SvPOKp(sv) && SvLEN(sv)) {
        UV value = 0;
        const int numtype = Vesk_grok_number(SvPVX_const(sv), SvCUR(sv), &value);
        if (!SvIOKp(sv) && !numtype && Vesk_ckwarn(S_WARN_NUMERIC))
            S_not_a_number(sv);
        const NV nv = Vesk_my_atof(SvPVX_const(sv));
        SvNV_set(sv, nv);
        if (Vesk_cast_uv(std::fabs(nv)) < UV(S_NV_EXACT_INT) || !(numtype & NUMTYPE_IN_UV) ||
            nv < -S_NV_TWO_63) {
            (void)SvNOK_on(sv);
        } else {
            /* Digits a double cannot hold exactly: keep them as the
             * integer, and the double only as a private form. */
            (void)SvNOKp_on(sv);
            (void)SvIOKp_on(sv);
            if (numtype & NUMTYPE_NEG) {
                SvIV_set(sv, value <= S_UV_IV_MIN_ABS ? IV(UV(0) - value) : IV_MIN);
            } else if (value <= UV(IV_MAX)) {
                SvIV_set(sv, IV(value));
            } else {
                SvUV_set(sv, value);
                SvIsUV_on(sv);
            }
            if (!(numtype & NUMTYPE_NOT_INT)) {
                if (nv < S_NV_TWO_63) {
                    if (Vesk_cast_iv(nv) == SvIVX(sv))
                        (void)SvNOK_on(sv);
                } else if (Vesk_cast_uv(nv) == value && SvUVX(sv) != UV_MAX) {
                    (void)SvNOK_on(sv);
                }
                SvIOK_on(sv);
            }
        }
        if (!numtype)
            SvFLAGS(sv) &= ~(SVf_IOK | SVf_NOK);
    } else {
        if (isGV_with_GP(sv)) {
            S_glob_2number(sv);
            return 0.0;
        }
        if (!S_localizing() && !SvPADTMP(sv))
            S_uninit_if_warning(sv);
        return 0.0;
    }
    return SvNVX(sv);
}

extern "C" SV* Vesk_sv_2num(SV* sv) {
    while (SvROK(sv)) {
        SV* referent = SvRV(sv);
        if (SvAMAGIC(sv)) {
            SV* tmp = S_amagic_unary(sv, AMG_NUMER);
            if (tmp && !SvROK(tmp))
                return tmp;
            if (tmp && SvRV(tmp) != referent) {
                sv = tmp;
                continue;
            }
        }
        return Vesk_sv_2mortal(Vesk_newSVuv(UV(reinterpret_cast<uintptr_t>(referent))));
    }
    return sv;
}

/* Writes the decimal digits of the integer so that they end at
 * buf + VK_UIV_BUF_SIZE; returns the first character. No NUL is written. */
static char* S_uiv_2buf(char* buf, IV iv, UV uv, bool is_uv, char** peob) {
    char* const eob = buf + VK_UIV_BUF_SIZE;
    bool negative;
    char* p = Vesk_digits_backwards(eob, Vesk_integer_magnitude(iv, uv, is_uv, &negative));
    if (negative)
        *--p = '-';
    *peob = eob;
    return p;
}

/* ====================================================================== */
/* String form, truth and UTF-8 form                                      */
/* ====================================================================== */
/* The string form is cached in the value (SVf_POK) except for magical
 * values, references and globs, whose text may change between reads. */

/* Significant digits of a double's string form: 15 is the most that every
 * double survives a round trip through text with. */
static constexpr int S_NV_DIG = 15;
/* Buffer a formatted double needs: sign, 15 digits, point, exponent, NUL. */
static constexpr STRLEN S_NV_BUF_SIZE = 35;
/* Bytes a reference's text needs beyond its type and package names:
 * "(0x", 16 hex digits, ")" and the NUL. */
static constexpr STRLEN S_REF_TEXT_EXTRA = 21;

static char S_empty_string[] = "";

/* Name of a blessed referent's package, or null when the stash is
 * anonymous; its UTF-8 flag through *utf8. */
static const char* S_stash_name(HV* stash, STRLEN* lenp, bool* utf8) {
    const HEK* hek = stash ? HvNAME_HEK(stash) : nullptr;
    if (!hek) {
        *lenp = 0;
        *utf8 = false;
        return nullptr;
    }
    *lenp = STRLEN(HEK_LEN(hek));
    *utf8 = HEK_UTF8(hek) != 0;
    return HEK_KEY(hek);
}

/* The text of a reference: "TYPE(0xADDR)" or "Pkg=TYPE(0xADDR)", built
 * backwards in a block that lives until the current scope ends. */
static char* S_ref_text(SV* sv, SV* referent, STRLEN* lp) {
    const char* type = Vesk_sv_reftype(referent, 0);
    const STRLEN typelen = std::strlen(type);
    const char* pkg = nullptr;
    STRLEN pkglen = 0;
    bool pkg_utf8 = false;
    if (SvOBJECT(referent)) {
        pkg = S_stash_name(SvSTASH(referent), &pkglen, &pkg_utf8);
        if (pkg) {
            if (pkg_utf8)
                SvUTF8_on(sv);
            else
                SvUTF8_off(sv);
        } else {
            pkg = "__ANON__";
            pkglen = 8;
        }
    }
    const STRLEN size = (pkg ? pkglen + 1 : 0) + typelen + S_REF_TEXT_EXTRA;
    char* const buf = (char*)Vesk_safesysmalloc(size);
    SAVEFREEPV(buf);
    char* p = buf + size;
    *--p = '\0';
    *--p = ')';
    UV addr = UV(reinterpret_cast<uintptr_t>(referent));
    do {
        *--p = VK_hexdigit[addr & 0xf];
        addr >>= 4;
    } while (addr);
    *--p = 'x';
    *--p = '0';
    *--p = '(';
    p -= typelen;
    std::memcpy(p, type, typelen);
    if (pkg) {
        *--p = '=';
        p -= pkglen;
        std::memcpy(p, pkg, pkglen);
    }
    if (lp)
        *lp = STRLEN(buf + size - 1 - p);
    return p;
}

/* The reference rule of the string conversion. */
static char* S_ref_2pv(SV* sv, STRLEN* lp, I32 flags) {
    SV* referent = SvRV(sv);
    if (SvAMAGIC(sv)) {
        SV* tmp = S_amagic_unary(sv, AMG_STRING);
        if (tmp && (!SvROK(tmp) || SvRV(tmp) != referent)) {
            STRLEN len;
            char* pv = SvPOK(tmp) ? (len = SvCUR(tmp), SvPVX(tmp))
                                  : Vesk_sv_2pv_flags(tmp, &len, flags);
            if (SvUTF8(tmp))
                SvUTF8_on(sv);
            else
                SvUTF8_off(sv);
            if (lp)
                *lp = len;
            return pv;
        }
    }
    if (!referent) {
        SV* holder = Vesk_sv_2mortal(Vesk_newSVpvn("NULLREF", 7));
        if (lp)
            *lp = 7;
        return SvPVX(holder);
    }
    if (SvTYPE(referent) == SVt_REGEXP) {
        /* A pattern prints as its wrapped source text; its code blocks
         * may go along into a run-time pattern built from that text. */
        if (SvUTF8(referent))
            SvUTF8_on(sv);
        else
            SvUTF8_off(sv);
        VK_reginterp_cnt += (I32)RX_BODY((REGEXP*)referent)->eval_group_count;
        if (lp)
            *lp = SvCUR(referent);
        return SvPVX(referent);
    }
    return S_ref_text(sv, referent, lp);
}

/* Stores a formatted number as the value's string and returns it. */
static char* S_store_text(SV* sv, const char* text, STRLEN len) {
    char* buf = SvGROW(sv, len + 1);
    std::memcpy(buf, text, len);
    buf[len] = '\0';
    SvCUR_set(sv, len);
    return buf;
}

/* Formats a double with the interpreter's 15 significant digits. A whole
 * number below 10**15 has no more digits than that, so %g prints it as the
 * integer it is: those (the usual product or quotient that comes out even)
 * skip the library call; -0.0 goes there for its sign. */
static inline int S_format_nv(char* buf, size_t size, NV nv) {
    if (nv > -1e15 && nv < 1e15) {
        const IV iv = IV(nv);
        if (NV(iv) == nv && (iv != 0 || !std::signbit(nv))) {
            char digits[VK_UIV_BUF_SIZE];
            char* eob;
            const char* const p = S_uiv_2buf(digits, iv, 0, false, &eob);
            const int n = int(eob - p);
            std::memcpy(buf, p, size_t(n));
            buf[n] = '\0';
            return n;
        }
    }
    const int saved_errno = errno;
    const int n = std::snprintf(buf, size, "%.*g", S_NV_DIG, nv);
    errno = saved_errno;
    return n;
}

/* The magical-value branch: format afresh, keep only the private flag. */
static char* S_magic_2pv(SV* sv, STRLEN* lp) {
    char tbuf[S_NV_BUF_SIZE > VK_UIV_BUF_SIZE ? S_NV_BUF_SIZE : VK_UIV_BUF_SIZE];
    const char* text;
    STRLEN len;
    if (SvIOKp(sv)) {
        char* eob;
        text = S_uiv_2buf(tbuf, SvIVX(sv), SvUVX(sv), SvIsUV(sv), &eob);
        len = STRLEN(eob - text);
    } else {
        len = STRLEN(S_format_nv(tbuf, sizeof tbuf, SvNVX(sv)));
        text = tbuf;
    }
    if (SvTYPE(sv) < SVt_PV)
        Vesk_sv_upgrade(sv, SVt_PV);
    char* s = S_store_text(sv, text, len);
    SvPOKp_on(sv);
    if (lp)
        *lp = len;
    return s;
}

/* An undefined value read as a string: empty, or null when asked for. */
static char* S_undef_2pv(SV* sv, STRLEN* lp, I32 flags, bool warn) {
    if (lp)
        *lp = 0;
    if (flags & SV_OPT_UNDEF_NULL)
        return nullptr;
    if (warn)
        S_uninit_if_warning(sv);
    return S_empty_string;
}

/* The decimal form of an integer that needs a bigger body or buffer. */
[[gnu::noinline]] static char* S_iv_2pv_grow(SV* sv, STRLEN* lp) {
    bool negative;
    const UV mag = Vesk_integer_magnitude(SvIVX(sv), SvUVX(sv), SvIsUV(sv), &negative);
    const STRLEN len = Vesk_decimal_digits(mag) + negative;
    char* s;
    if (SvTYPE(sv) == SVt_IV && !SvROK(sv)) {
        /* A bare integer: its body and buffer are made at their final
         * sizes in one go. */
        S_upgrade_iv_to_pviv(sv);
        const STRLEN size = S_round_up(len + 1);
        s = S_new_buffer(size);
        SvPV_set(sv, s);
        SvLEN_set(sv, size);
    } else {
        if (SvTYPE(sv) < SVt_PVIV)
            Vesk_sv_upgrade(sv, SVt_PVIV);
        s = SvGROW(sv, len + 1);
    }
    return Vesk_iv_2pv_finish(sv, lp, s, len, mag, negative);
}

/* The cached decimal form of an integer: the hottest conversion of all,
 * so the digits go straight into the buffer, sized first. */
static inline char* S_iv_2pv(SV* sv, STRLEN* lp) {
    char* const s = Vesk_iv_2pv_in_place(sv, lp);
    return VK_LIKELY(s != nullptr) ? s : S_iv_2pv_grow(sv, lp);
}

static inline bool S_integer_form_first(U32 f) {
    return (f & SVf_IOK) || (f & (SVp_IOK | SVp_NOK)) == SVp_IOK;
}

/* Everything but a plain value with an integer form. */
[[gnu::noinline]] static char* S_sv_2pv_slow(SV* sv, STRLEN* lp, I32 flags) {
    if (!sv) {
        if (lp)
            *lp = 0;
        return S_empty_string;
    }
    if (SvGMAGICAL(sv)) {
        if (flags & SV_OPT_GMAGIC)
            Vesk_mg_get(sv);
        if (SvPOKp(sv)) {
            if (lp)
                *lp = SvCUR(sv);
            return SvPVX(sv);
        }
        if (SvIOKp(sv) || SvNOKp(sv))
            return S_magic_2pv(sv, lp);
        if (SvROK(sv))
            return S_ref_2pv(sv, lp, flags);
    } else if (SvTHINKFIRST(sv)) {
        if (SvROK(sv))
            return S_ref_2pv(sv, lp, flags);
        if (SvREADONLY(sv) && !SvOK(sv))
            return S_undef_2pv(sv, lp, flags, true);
    }

    if (S_integer_form_first(SvFLAGS(sv)))
        return S_iv_2pv(sv, lp);
    if (SvNOKp(sv)) {
        if (SvTYPE(sv) < SVt_PVNV)
            Vesk_sv_upgrade(sv, SVt_PVNV);
        char* const s = SvGROW(sv, S_NV_BUF_SIZE);
        const STRLEN len = STRLEN(S_format_nv(s, SvLEN(sv), SvNVX(sv)));
        SvCUR_set(sv, len);
        (void)SvPOK_on(sv);
        if (lp)
            *lp = len;
        return s;
    }
    if (isGV_with_GP(sv)) {
        const U32 fake = SvFAKE(sv);
        SvFAKE_off(sv);
        SV* name = S_glob_fullname(sv);
        SvFLAGS(sv) |= fake;
        if (SvPOK(name)) {
            if (lp)
                *lp = SvCUR(name);
            return SvPVX(name);
        }
        if (lp)
            *lp = 0;
        return S_empty_string;
    }
    char* r = S_undef_2pv(sv, lp, flags, !S_localizing() && !SvPADTMP(sv));
    if (r && SvTYPE(sv) < SVt_PV)
        Vesk_sv_upgrade(sv, SVt_PV);
    return r;
}

extern "C" char* Vesk_sv_2pv_flags(SV* sv, STRLEN* lp, I32 flags) {
    if (VK_LIKELY(sv && !(SvFLAGS(sv) & (SVs_GMG | SVf_THINKFIRST)) &&
                  S_integer_form_first(SvFLAGS(sv))))
        return S_iv_2pv(sv, lp);
    return S_sv_2pv_slow(sv, lp, flags);
}

extern "C" void Vesk_sv_copypv(SV* dsv, SV* ssv) {
    STRLEN len;
    const char* s = SvPOK(ssv) ? (len = SvCUR(ssv), SvPVX_const(ssv))
                               : Vesk_sv_2pv_flags(ssv, &len, SV_OPT_CONST_RETURN | SV_OPT_GMAGIC);
    Vesk_sv_setpvn(dsv, s, len);
    if (SvUTF8(ssv))
        SvUTF8_on(dsv);
    else
        SvUTF8_off(dsv);
}

extern "C" char* Vesk_sv_2pvbyte(SV* sv, STRLEN* lp) {
    Vesk_sv_utf8_downgrade(sv, false);
    if (SvPOK(sv)) {
        if (lp)
            *lp = SvCUR(sv);
        return SvPVX(sv);
    }
    return Vesk_sv_2pv_flags(sv, lp, SV_OPT_GMAGIC);
}

extern "C" char* Vesk_sv_2pvutf8(SV* sv, STRLEN* lp) {
    Vesk_sv_utf8_upgrade_flags_grow(sv, SV_OPT_GMAGIC, 0);
    if (SvPOK(sv)) {
        if (lp)
            *lp = SvCUR(sv);
        return SvPVX(sv);
    }
    return Vesk_sv_2pv_flags(sv, lp, SV_OPT_GMAGIC);
}

/* Truth of the cached forms: string, then integer, then double. */
static bool S_forms_true(SV* sv) {
    if (SvPOKp(sv)) {
        const STRLEN cur = SvCUR(sv);
        return cur > 1 || (cur == 1 && *SvPVX_const(sv) != '0');
    }
    if (SvIOKp(sv))
        return SvIVX(sv) != 0;
    if (SvNOKp(sv))
        return SvNVX(sv) != 0.0;
    return isGV_with_GP(sv);
}

extern "C" bool Vesk_sv_2bool(SV* sv) {
    SvGETMAGIC(sv);
    if (!SvOK(sv))
        return false;
    if (SvROK(sv)) {
        if (SvAMAGIC(sv)) {
            SV* tmp = S_amagic_unary(sv, AMG_BOOL);
            if (tmp && (!SvROK(tmp) || SvRV(tmp) != SvRV(sv)))
                return Vesk_sv_2bool(tmp);
        }
        return SvRV(sv) != nullptr;
    }
    return S_forms_true(sv);
}

/* Two bytes of UTF-8 for a byte of 0x80 or above. */
static inline U8* S_encode_high_byte(U8* d, U8 b) {
    *d++ = U8(0xC0 | (b >> 6));
    *d++ = U8(0x80 | (b & 0x3F));
    return d;
}

extern "C" STRLEN Vesk_sv_utf8_upgrade_flags_grow(SV* sv, I32 flags, STRLEN extra) {
    if (sv == &VK_sv_undef)
        return 0;
    if (!SvPOK(sv)) {
        STRLEN len = 0;
        if (SvREADONLY(sv) && (SvPOKp(sv) || SvIOKp(sv) || SvNOKp(sv))) {
            (void)Vesk_sv_2pv_flags(sv, &len, flags);
            if (SvUTF8(sv)) {
                if (extra)
                    SvGROW(sv, SvCUR(sv) + extra);
                return len;
            }
        } else {
            (void)Vesk_sv_pvn_force_flags(sv, &len, flags | SV_OPT_GMAGIC);
        }
    }
    if (SvUTF8(sv)) {
        if (extra)
            SvGROW(sv, SvCUR(sv) + extra);
        return SvCUR(sv);
    }
    if (SvIsCOW_shared_hash(sv))
        Vesk_sv_force_normal_flags(sv, 0);
    if (S_encoding() && !(flags & SV_OPT_NO_ENCODING)) {
        Vesk_sv_recode_to_utf8(sv, S_encoding());
        if (extra)
            SvGROW(sv, SvCUR(sv) + extra);
        return SvCUR(sv);
    }

    if (SvCUR(sv) == 0) {
        if (extra)
            SvGROW(sv, extra);
    } else {
        U8* const s = (U8*)SvPVX(sv);
        U8* const e = s + SvCUR(sv);
        U8* t = s;
        if (!(flags & SV_OPT_FORCE_UTF8)) {
            while (t < e && *t < 0x80)
                ++t;
            if (t == e) {
                SvUTF8_on(sv);
                return SvCUR(sv);
            }
        }
        const STRLEN head = STRLEN(t - s);
        const STRLEN tail = STRLEN(e - t);
        const STRLEN need = head + 2 * tail + 1 + extra;
        if (SvLEN(sv) < need) {
            U8* const dst = (U8*)Vesk_safesysmalloc(need);
            std::memcpy(dst, s, head);
            U8* d = dst + head;
            for (const U8* p = t; p < e; ++p)
                d = *p < 0x80 ? (*d = *p, d + 1) : S_encode_high_byte(d, *p);
            *d = '\0';
            if (SvLEN(sv)) {
                SvOOK_off(sv);
                Vesk_safesysfree(SvPVX(sv));
            }
            SvPV_set(sv, (char*)dst);
            SvCUR_set(sv, STRLEN(d - dst));
            SvLEN_set(sv, need);
        } else {
            STRLEN high = 0;
            for (const U8* p = t; p < e; ++p)
                high += *p >= 0x80;
            /* Encode from the end so that no byte is overwritten unread. */
            U8* d = e + high;
            *d = '\0';
            for (U8* p = e; p > t;) {
                const U8 b = *--p;
                if (b < 0x80) {
                    *--d = b;
                } else {
                    *--d = U8(0x80 | (b & 0x3F));
                    *--d = U8(0xC0 | (b >> 6));
                }
            }
            SvCUR_set(sv, SvCUR(sv) + high);
        }
    }
    SvUTF8_on(sv);
    return SvCUR(sv);
}

extern "C" bool Vesk_sv_utf8_downgrade(SV* sv, bool fail_ok) {
    if (SvPOKp(sv) && SvUTF8(sv) && SvCUR(sv)) {
        if (SvIsCOW_shared_hash(sv))
            Vesk_sv_force_normal_flags(sv, 0);
        STRLEN len;
        U8* s = (U8*)(SvPOK(sv) ? (len = SvCUR(sv), SvPVX(sv))
                                : Vesk_sv_2pv_flags(sv, &len, SV_OPT_GMAGIC));
        if (!Vesk_utf8_to_bytes(s, &len)) {
            if (fail_ok)
                return false;
            if (const char* desc = S_op_desc())
                Vesk_croak("Wide character in %s", desc);
            Vesk_croak("Wide character");
        }
        SvCUR_set(sv, len);
    }
    SvUTF8_off(sv);
    return true;
}

extern "C" void Vesk_sv_utf8_encode(SV* sv) {
    if (SvIsCOW_shared_hash(sv))
        Vesk_sv_force_normal_flags(sv, 0);
    if (SvREADONLY(sv))
        Vesk_croak("%s", VK_no_modify);
    (void)Vesk_sv_utf8_upgrade_flags_grow(sv, SV_OPT_GMAGIC, 0);
    SvUTF8_off(sv);
}

extern "C" bool Vesk_sv_utf8_decode(SV* sv) {
    if (!SvPOKp(sv))
        return true;
    if (!Vesk_sv_utf8_downgrade(sv, true))
        return false;
    const U8* c = (const U8*)SvPVX_const(sv);
    /* The terminating NUL is checked too: it is an invariant byte. */
    if (!Vesk_is_utf8_string(c, SvCUR(sv) + 1))
        return false;
    for (const U8* e = c + SvCUR(sv); c < e; ++c) {
        if (*c >= 0x80) {
            SvUTF8_on(sv);
            break;
        }
    }
    return true;
}




/* ====================================================================== */
/* Assignment and normalisation                                           */
/* ====================================================================== */
const char VK_no_modify[] = "Modification of a read-only value attempted";

/* A shared-key string points at the key bytes of a string-table entry:
 * the key record starts this many bytes before them, and the entry's
 * share count is the word this many bytes before them. */
static constexpr size_t HEK_KEY_OFFSET = HEK_BASESIZE;
static_assert(HEK_KEY_OFFSET == 8, "the key bytes follow the hash and the length");

static inline HEK* S_shared_hek_of(const char* pv)
{
    return (HEK*)(pv - HEK_KEY_OFFSET);
}

/* Flag bits the destination must have, within SHARE_MASK, to take a
 * shared key: a plain string without magic, offset, object or read-only. */
static constexpr U32 SHARE_MASK = 0x0ff07f00;

/* The description of the op now running, for messages; null outside ops. */
static inline const char* S_current_op_name(void)
{
    return VK_op ? VK_op_name[VK_op->type] : nullptr;
}

static inline bool S_in_compile_phase(void)
{
    return VK_curcop == &VK_compiling;
}

/* Taint spreads from a tainted source while taint checks are on. */
static inline void S_apply_taint(SV* dsv)
{
    if (VK_tainting && VK_tainted)
        Vesk_sv_magic(dsv, nullptr, 't', nullptr, 0);
}

static inline bool S_is_real_glob(const SV* sv)
{
    return SvTYPE(sv) == SVt_PVGV && isGV_with_GP(sv);
}

static inline bool S_named_isa(const SV* gv)
{
    return GvNAME_HEK(gv) && GvNAMELEN(gv) == 3 && memcmp(GvNAME(gv), "ISA", 3) == 0;
}

static inline HV* S_cur_package(void)
{
    return VK_curcop ? CopSTASH(VK_curcop) : nullptr;
}

/* A glob filled from another package counts as imported. */
static inline void S_mark_imported(SV* gv, U64 bits)
{
    if ((GvFLAGS(gv) & bits) != bits && S_cur_package() != GvSTASH(gv))
        GvFLAGS(gv) |= bits;
}

/* The destination becomes an alias of the source glob: both share one GP. */
static void S_glob_assign_glob(SV* dsv, SV* ssv, svtype dtype)
{
    if (dtype != SVt_PVGV) {
        if (dtype >= SVt_PV && SvPVX(dsv)) {
            SvOOK_off(dsv);
            if (SvLEN(dsv))
                Vesk_safesysfree(SvPVX(dsv));
            SvPV_set(dsv, nullptr);
            SvLEN_set(dsv, 0);
            SvCUR_set(dsv, 0);
        }
        Vesk_sv_upgrade(dsv, SVt_PVGV);
        SvOK_off(dsv);
        GvFLAGS(dsv) = 0;
        GvNAME_HEK(dsv) = nullptr;
        isGV_with_GP_on(dsv);
        GvSTASH(dsv) = GvSTASH(ssv);
        if (GvSTASH(dsv))
            Vesk_sv_add_backref((SV*)GvSTASH(dsv), dsv);
        Vesk_gv_name_set((GV*)dsv, GvNAME(ssv), (U32)GvNAMELEN(ssv), GV_NAME_ADD);
        SvFAKE_on(dsv);
    }

    bool method_changed = false;
    if (GvGP(ssv) && GvCVGEN(ssv)) {
        SvREFCNT_dec(GvCV(ssv));
        GvCV(ssv) = nullptr;
        GvCVGEN(ssv) = 0;
    } else if (GvGP(ssv) && GvCV(ssv)) {
        method_changed = true;
    }
    if (!method_changed && GvGP(dsv) && GvCV(dsv) && !GvCVGEN(dsv))
        method_changed = true;
    const bool isa_changed = S_named_isa(dsv);

    Vesk_gp_free((GV*)dsv);
    SvOK_off(dsv);
    isGV_with_GP_on(dsv);
    GvFLAGS(dsv) &= ~(U64)GVf_INTRO;
    GvGP(dsv) = Vesk_gp_ref(GvGP(ssv));

    if (SvMAGICAL(ssv) && VK_tainting && VK_tainted && Vesk_sv_tainted(ssv))
        Vesk_sv_magic(dsv, nullptr, 't', nullptr, 0);
    S_mark_imported(dsv, GVf_IMPORTED);
    GvMULTI_on(dsv);

    HV* const stash = GvSTASH(dsv);
    if (stash && isa_changed)
        Vesk_mro_isa_changed_in(stash);
    else if (stash && method_changed)
        Vesk_mro_method_changed_in(stash);
}

static inline const char* S_effective_name(SV* gv)
{
    GV* const egv = GvGP(gv) ? GvEGV(gv) : nullptr;
    return GvNAME(egv && GvNAME_HEK(egv) ? (SV*)egv : gv);
}

/* Replacing a sub warns unless the new one is the same constant. */
static void S_warn_redefined(SV* dsv, CV* old_cv, CV* new_cv)
{
    const bool old_const = CvFLAGS(old_cv) & CVf_CONST;
    const bool new_const = SvTYPE(new_cv) == SVt_PVCV && (CvFLAGS(new_cv) & CVf_CONST);
    if (old_const && new_const) {
        SV* const old_value = Vesk_cv_const_sv(old_cv);
        SV* const new_value = Vesk_cv_const_sv(new_cv);
        if (old_value && new_value && Vesk_sv_cmp(old_value, new_value) == 0)
            return;
    }
    if (!old_const && !Vesk_ckwarn(CAT_REDEFINE))
        return;
    HV* const stash = GvSTASH(dsv);
    const char* const package = stash && HvNAME(stash) ? HvNAME(stash) : "__ANON__";
    Vesk_warner(CAT_REDEFINE, old_const ? "Constant subroutine %s::%s redefined"
                                        : "Subroutine %s::%s redefined",
                package, S_effective_name(dsv));
}

/* The referenced value goes into the glob's slot of its kind. */
static void S_glob_assign_ref(SV* dsv, SV* sref)
{
    SV* const value = SvREFCNT_inc(SvRV(sref));
    const svtype stype = SvTYPE(value);
    const bool intro = GvINTRO(dsv);
    if (intro) {
        GvFLAGS(dsv) &= ~(U64)GVf_INTRO;
        GvLINE(dsv) = VK_curcop ? CopLINE(VK_curcop) : 0;
        GvEGV(dsv) = (GV*)dsv;
    }
    GvMULTI_on(dsv);

    SV** location;
    U64 import_flag = 0;
    switch (stype) {
    case SVt_PVCV: location = (SV**)&GvCV(dsv); import_flag = GVf_IMPORTED_CV; break;
    case SVt_PVHV: location = (SV**)&GvHV(dsv); import_flag = GVf_IMPORTED_HV; break;
    case SVt_PVAV: location = (SV**)&GvAV(dsv); import_flag = GVf_IMPORTED_AV; break;
    case SVt_PVIO: location = (SV**)&GvIOp(dsv); break;
    case SVt_PVFM: location = (SV**)&GvFORM(dsv); break;
    default:       location = &GvSV(dsv); import_flag = GVf_IMPORTED_SV; break;
    }

    SV* old = nullptr;
    if (intro) {
        if (stype == SVt_PVCV && GvCVGEN(dsv)) {
            SvREFCNT_dec(GvCV(dsv));
            GvCV(dsv) = nullptr;
            GvCVGEN(dsv) = 0;
        }
        Vesk_save_generic_svref(location);
    } else {
        old = *location;
    }

    if (stype == SVt_PVCV && (*location != value || GvCVGEN(dsv))) {
        CV* const cv = (CV*)*location;
        if (cv && !GvCVGEN(dsv) && (CvROOT(cv) || CvXSUB(cv)))
            S_warn_redefined(dsv, cv, (CV*)value);
        if (!intro && cv)
            Vesk_cv_ckproto_len(cv, (GV*)dsv, SvPOK(value) ? SvPVX_const(value) : nullptr,
                                SvPOK(value) ? SvCUR(value) : 0);
        GvCVGEN(dsv) = 0;
        GvFLAGS(dsv) |= GVf_ASSUMECV;
        if (GvSTASH(dsv))
            Vesk_mro_method_changed_in(GvSTASH(dsv));
    }

    *location = value;
    /* a class's name may now lead to another table (or none): what the
     * class-name cache and the call sites found through the old one goes */
    if (stype == SVt_PVHV && (Vesk_is_named_hv(value) || Vesk_is_named_hv(old)))
        Vesk_mro_lookups_changed(true);
    if (import_flag)
        S_mark_imported(dsv, import_flag);
    if (stype == SVt_PVAV && S_named_isa(dsv)) {
        Vesk_sv_magic(value, dsv, 'I', nullptr, 0);
        if (GvSTASH(dsv))
            Vesk_mro_isa_changed_in(GvSTASH(dsv));
    }
    SvREFCNT_dec(old);
    if (SvMAGICAL(sref) && VK_tainting && VK_tainted && Vesk_sv_tainted(sref))
        Vesk_sv_magic(dsv, nullptr, 't', nullptr, 0);
}

[[noreturn]] static void S_bizarre_copy(SV* ssv)
{
    const char* const op = S_current_op_name();
    if (op)
        Vesk_croak("Bizarre copy of %s in %s", Vesk_sv_reftype(ssv, 0), op);
    Vesk_croak("Bizarre copy of %s", Vesk_sv_reftype(ssv, 0));
}

[[noreturn]] static void S_cannot_copy_to(SV* dsv)
{
    const char* const op = S_current_op_name();
    if (op)
        Vesk_croak("Cannot copy to %s in %s", Vesk_sv_reftype(dsv, 0), op);
    Vesk_croak("Cannot copy to %s", Vesk_sv_reftype(dsv, 0));
}

static inline bool S_has_double(svtype type)
{
    return !(VK_bodies_by_type[type].type_flags & BODYf_NO_DOUBLE);
}

/* Body word 3 holds the integer, except where the type keeps a pointer
 * there (a pattern's group names, a handle's input stream). */
static inline bool S_has_integer(svtype type)
{
    return type >= SVt_IV && type < SVt_PVAV && type != SVt_REGEXP;
}

/* The end of a string copy: the UTF-8 flag and the numbers that the
 * destination's type has room for, with their OK bits. */
[[gnu::always_inline]] static inline void S_copy_string_forms(SV* dsv, SV* ssv, U32 sflags)
{
    const svtype dtype = SvTYPE(dsv);
    U32 forms = sflags & SVf_UTF8;
    if ((sflags & SVp_NOK) && S_has_double(dtype)) {
        SvNV_set(dsv, SvNVX(ssv));
        forms |= sflags & (SVf_NOK | SVp_NOK);
    }
    if ((sflags & SVp_IOK) && dtype >= SVt_PVIV && S_has_integer(dtype)) {
        SvIV_set(dsv, SvIVX(ssv));
        forms |= sflags & (SVf_IOK | SVp_IOK | SVf_IVisUV);
    }
    SvFLAGS(dsv) |= forms;
}

/* The string copy of an assignment: share a shared key, take over a
 * temporary's buffer, or copy the bytes. */
static void S_setsv_string(SV* dsv, SV* ssv, I32 flags, U32 sflags)
{
    SvFLAGS(dsv) = (SvFLAGS(dsv) & ~(SVf_OK | SVf_IVisUV | SVf_UTF8)) | SVf_POK | SVp_POK;

    if ((flags & SV_OPT_SHARE_KEYS) && SvIsCOW_shared_hash(ssv) &&
        (SvFLAGS(dsv) & SHARE_MASK) == (SVf_POK | SVp_POK)) {
        if (SvPVX(dsv) && SvLEN(dsv))
            Vesk_safesysfree(SvPVX(dsv));
        Vesk_share_hek_hek(S_shared_hek_of(SvPVX(ssv)));
        SvPV_set(dsv, SvPVX(ssv));
        SvLEN_set(dsv, 0);
        SvCUR_set(dsv, SvCUR(ssv));
        SvFLAGS(dsv) |= SVf_READONLY | SVf_FAKE;
    } else if ((sflags & (SVs_TEMP | SVf_OOK)) == SVs_TEMP && !(flags & SV_OPT_NOSTEAL) &&
               SvREFCNT(ssv) == 1 && SvLEN(ssv) &&
               !(VK_op && VK_op->type == OP_AASSIGN)) {
        /* A temporary's buffer would be freed with it: take it over. In a
         * list assignment the same temporary may still be read. */
        if (SvPVX(dsv)) {
            SvOOK_off(dsv);
            if (SvLEN(dsv))
                Vesk_safesysfree(SvPVX(dsv));
        }
        SvPV_set(dsv, SvPVX(ssv));
        SvLEN_set(dsv, SvLEN(ssv));
        SvCUR_set(dsv, SvCUR(ssv));
        SvTEMP_off(dsv);
        SvFLAGS(ssv) &= ~(SVf_OK | SVf_IVisUV | SVf_UTF8 | SVs_TEMP);
        SvPV_set(ssv, nullptr);
        SvLEN_set(ssv, 0);
        SvCUR_set(ssv, 0);
    } else {
        const STRLEN len = SvCUR(ssv);
        char* const d = SvGROW(dsv, len + 1);
        memmove(d, SvPVX_const(ssv), len);
        SvCUR_set(dsv, len);
        d[len] = '\0';
    }

    S_copy_string_forms(dsv, ssv, sflags);
    if (sflags & SVs_MAGICAL) {
        MAGIC* const vstring = Vesk_mg_find(ssv, 'V');
        if (vstring) {
            Vesk_sv_magic(dsv, nullptr, 'V', vstring->mg_ptr, vstring->mg_len);
            SvRMAGICAL_on(dsv);
        }
    }
}

/* The source flags the copy into a new value takes in one step: a string
 * with any number forms, no reference, magic, shared key, offset or
 * temporary's buffer to take over. */
static constexpr U32 FRESH_COPY_FLAGS = SVTYPEMASK | SVf_IOK | SVf_NOK | SVf_POK | SVp_IOK |
                                        SVp_NOK | SVp_POK | SVs_PADTMP | SVs_PADMY |
                                        SVf_READONLY | SVf_UTF8 | SVf_IVisUV;

/* The end of a copy into a new value: the string in its buffer `d` of
 * `size` bytes, its length, the forms the type holds. */
template <svtype T>
[[gnu::always_inline]] static inline void S_setsv_fresh_finish(SV* dsv, SV* ssv, U32 sflags, char* d,
                                                               STRLEN size, STRLEN len)
{
    d[len] = '\0';
    SvPV_set(dsv, d);
    SvLEN_set(dsv, size);
    SvCUR_set(dsv, len);
    U32 forms = SVf_POK | SVp_POK | (sflags & SVf_UTF8);
    if (S_has_double(T) && (sflags & SVp_NOK)) {
        SvNV_set(dsv, SvNVX(ssv));
        forms |= sflags & (SVf_NOK | SVp_NOK);
    }
    if (T != SVt_PV && (sflags & SVp_IOK)) {
        SvIV_set(dsv, SvIVX(ssv));
        forms |= sflags & (SVf_IOK | SVp_IOK | SVf_IVisUV);
    }
    SvFLAGS(dsv) |= forms;
}

template <svtype T>
[[gnu::noinline]] static void S_setsv_fresh_any(SV* dsv, SV* ssv, U32 sflags)
{
    const STRLEN len = SvCUR(ssv);
    S_upgrade_null_to<T>(dsv);
    const STRLEN size = S_round_up(len + 1);
    char* const d = S_new_buffer(size);
    Vesk_copy_short(d, SvPVX_const(ssv), len);
    S_setsv_fresh_finish<T>(dsv, ssv, sflags, d, size, len);
}

/* The longest string S_setsv_fresh_as copies without a call: its buffer
 * is one of the two smallest sizes, two words at most. */
static constexpr STRLEN FRESH_SHORT_MAX = 2 * BUFFER_ROUND - 1;

/* The copy of a plain string into a new value (a head with no body and
 * no flags). A short string whose body and buffer are both on their free
 * lists (nearly always) is copied with no call: whole words of it when
 * the source's buffer holds them. */
template <svtype T>
[[gnu::always_inline]] static inline void S_setsv_fresh_as(SV* dsv, SV* ssv, U32 sflags)
{
    const STRLEN len = SvCUR(ssv);
    if (len <= FRESH_SHORT_MAX) {
        const STRLEN size = S_round_up(len + 1);
        const unsigned cls = S_pvbuf_class(size);
        char* const d = (char*)VK_pvbuf.free[cls];
        void* const body = VK_body_roots[T];
        if (VK_LIKELY(d && body)) {
            VK_body_roots[T] = *(void**)body;
            S_install_null_body<T>(dsv, (char*)body);
            VK_PVBUF_UNPOISON(d, size);
            VK_pvbuf.free[cls] = *(void**)d;
            const char* const s = SvPVX_const(ssv);
            if (SvLEN(ssv) >= size) {
                memcpy(d, s, BUFFER_ROUND);
                if (size > BUFFER_ROUND)
                    memcpy(d + BUFFER_ROUND, s + BUFFER_ROUND, BUFFER_ROUND);
            } else {
                Vesk_copy_short(d, s, len);
            }
            S_setsv_fresh_finish<T>(dsv, ssv, sflags, d, size, len);
            return;
        }
    }
    S_setsv_fresh_any<T>(dsv, ssv, sflags);
}

/* A copy into a new value (a head with no body and no flags) of a plain
 * string: the body and the buffer made at their final sizes at once, the
 * value left as the general copy leaves it. False for any other pair. */
bool Vesk_sv_setsv_fresh(SV* dsv, SV* ssv)
{
    const U32 sflags = SvFLAGS(ssv);
    if (SvFLAGS(dsv) != SVt_NULL || (sflags & ~FRESH_COPY_FLAGS) || !(sflags & SVp_POK) ||
        SvCUR(ssv) >= GROW_LIMIT)
        return false;
    switch (SvTYPE(ssv)) {
    case SVt_PV:   S_setsv_fresh_as<SVt_PV>(dsv, ssv, sflags); return true;
    case SVt_PVIV: S_setsv_fresh_as<SVt_PVIV>(dsv, ssv, sflags); return true;
    case SVt_PVNV: S_setsv_fresh_as<SVt_PVNV>(dsv, ssv, sflags); return true;
    default:       return false;
    }
}

/* The bytes of a plain string copied over a value with room for them,
 * the value left as the general copy's string step leaves it: a short
 * run by fixed-size moves, a longer one by the C library. */
template <bool SHORT>
[[gnu::always_inline]] static inline void S_copy_string_in_place(SV* dsv, SV* ssv, U32 sflags)
{
    const STRLEN len = SvCUR(ssv);
    char* const d = SvPVX(dsv);
    SvFLAGS(dsv) = (SvFLAGS(dsv) & ~(SVf_OK | SVf_IVisUV | SVf_UTF8)) | SVf_POK | SVp_POK;
    if (SHORT)
        Vesk_copy_short(d, SvPVX_const(ssv), len);
    else
        memcpy(d, SvPVX_const(ssv), len);
    d[len] = '\0';
    SvCUR_set(dsv, len);
    S_copy_string_forms(dsv, ssv, sflags);
}

[[gnu::noinline]] static void S_copy_long_string_in_place(SV* dsv, SV* ssv)
{
    S_copy_string_in_place<false>(dsv, ssv, SvFLAGS(ssv));
}

/* What S_setsv_string_in_place did. */
enum in_place_copy { IN_PLACE_NOT = 0, IN_PLACE_DONE, IN_PLACE_LONG };

/* A copy of a plain string (no magic, shared key, offset or temporary's
 * buffer to take over) over a plain string or number value whose type
 * holds the source's forms and whose buffer has room, neither buffer
 * overlapping the other: a short one copied here with no call
 * (IN_PLACE_DONE); a longer one left to S_copy_long_string_in_place
 * (IN_PLACE_LONG), so that this path keeps a short frame. IN_PLACE_NOT
 * for any other pair. */
[[gnu::always_inline]] static inline in_place_copy S_setsv_string_in_place(SV* dsv, SV* ssv)
{
    const U32 sflags = SvFLAGS(ssv);
    const U32 dflags = SvFLAGS(dsv);
    const U32 stype = sflags & SVTYPEMASK;
    const U32 dtype = dflags & SVTYPEMASK;
    if (stype < SVt_PV || stype > SVt_PVNV || dtype < stype || dtype > SVt_PVNV ||
        (sflags & (SVp_POK | SVf_ROK | SVf_FAKE | SVf_OOK | SVs_TEMP)) != SVp_POK ||
        (dflags & (SVf_THINKFIRST | SVf_OOK)))
        return IN_PLACE_NOT;
    const STRLEN len = SvCUR(ssv);
    const char* const d = SvPVX(dsv);
    const char* const s = SvPVX_const(ssv);
    if (SvLEN(dsv) <= len || !(d + len <= s || s + len <= d))
        return IN_PLACE_NOT;
    if (len > VK_SHORT_COPY_MAX)
        return IN_PLACE_LONG;
    S_copy_string_in_place<true>(dsv, ssv, sflags);
    return IN_PLACE_DONE;
}

static void S_setsv_general(SV* dsv, SV* ssv, I32 flags);

/* The copies into a new value and plain string copies in place are made
 * here; every other pair goes to the general copy. */
void Vesk_sv_setsv_flags(SV* dsv, SV* ssv, I32 flags)
{
    if (ssv == dsv)
        return;
    if (ssv) {
        if (SvFLAGS(dsv) == SVt_NULL) {
            if (Vesk_sv_setsv_fresh(dsv, ssv))
                return;
        } else if (const in_place_copy how = S_setsv_string_in_place(dsv, ssv)) {
            if (how == IN_PLACE_LONG)
                S_copy_long_string_in_place(dsv, ssv);
            return;
        }
    }
    S_setsv_general(dsv, ssv, flags);
}

[[gnu::noinline]] static void S_setsv_general(SV* dsv, SV* ssv, I32 flags)
{
    if (SvIS_FREED(dsv))
        Vesk_croak("panic: attempt to copy value %-p to a freed scalar %p", (void*)ssv, (void*)dsv);
    if (SvTHINKFIRST(dsv))
        Vesk_sv_force_normal_flags(dsv, SV_OPT_COW_DROP_PV);
    if (!ssv)
        ssv = &VK_sv_undef;
    if (SvIS_FREED(ssv))
        Vesk_croak("panic: attempt to copy freed scalar %p to %p", (void*)ssv, (void*)dsv);
    if (SvROK(dsv))
        SvFLAGS(SvRV(dsv)) &= ~SVf_OVERLOAD;
    if (SvMAGICAL(dsv) && Vesk_mg_find(dsv, 'V'))
        Vesk_mg_free(dsv);

    svtype stype = SvTYPE(ssv);
    svtype dtype = SvTYPE(dsv);
    /* Globs, patterns, arrays, hashes, code and handles never take the
     * scalar fast paths, which would write a number into their own body
     * words: the second step refuses arrays and hashes, gives code its
     * prototype and copies a number only where the type has a slot for it. */
    const bool special_dest = dtype == SVt_PVGV || dtype == SVt_REGEXP || dtype >= SVt_PVAV;

    switch (stype) {
    case SVt_NULL:
    undef_source:
        if (dtype >= SVt_PVAV)
            break;
        if (dtype != SVt_PVGV) {
            SvOK_off(dsv);
            return;
        }
        break;
    case SVt_IV:
        if (SvIOK(ssv)) {
            if (special_dest)
                break;
            if (dtype == SVt_NULL)
                Vesk_sv_upgrade(dsv, SVt_IV);
            else if (dtype == SVt_NV || dtype == SVt_PV)
                Vesk_sv_upgrade(dsv, SVt_PVIV);
            SvOK_off(dsv);
            SvIV_set(dsv, SvIVX(ssv));
            SvFLAGS(dsv) |= SVf_IOK | SVp_IOK | (SvFLAGS(ssv) & SVf_IVisUV);
            return;
        }
        if (SvROK(ssv)) {
            if (dtype == SVt_NULL || dtype == SVt_NV)
                Vesk_sv_upgrade(dsv, SVt_IV);
            break;
        }
        goto undef_source;
    case SVt_NV:
        if (SvNOK(ssv)) {
            if (special_dest)
                break;
            if (dtype == SVt_NULL || dtype == SVt_IV)
                Vesk_sv_upgrade(dsv, SVt_NV);
            else if (dtype == SVt_PV || dtype == SVt_PVIV)
                Vesk_sv_upgrade(dsv, SVt_PVNV);
            SvOK_off(dsv);
            SvNV_set(dsv, SvNVX(ssv));
            SvFLAGS(dsv) |= SVf_NOK | SVp_NOK;
            return;
        }
        goto undef_source;
    case SVt_PV:
    case SVt_PVFM:
        if (dtype < SVt_PV)
            Vesk_sv_upgrade(dsv, SVt_PV);
        break;
    case SVt_PVIV:
        if (dtype < SVt_PVIV)
            Vesk_sv_upgrade(dsv, SVt_PVIV);
        break;
    case SVt_PVNV:
        if (dtype < SVt_PVNV)
            Vesk_sv_upgrade(dsv, SVt_PVNV);
        break;
    case SVt_REGEXP:
        if (dtype < SVt_REGEXP)
            Vesk_sv_upgrade(dsv, SVt_REGEXP);
        break;
    case SVt_PVGV:
    case SVt_PVLV:
        if (isGV_with_GP(ssv) && dtype <= SVt_PVGV) {
            S_glob_assign_glob(dsv, ssv, dtype);
            return;
        }
        [[fallthrough]];
    case SVt_PVMG:
        if ((flags & SV_OPT_GMAGIC) && SvGMAGICAL(ssv)) {
            Vesk_mg_get(ssv);
            if (SvTYPE(ssv) == SVt_PVGV && isGV_with_GP(ssv) && dtype <= SVt_PVGV) {
                S_glob_assign_glob(dsv, ssv, dtype);
                return;
            }
        }
        stype = SvTYPE(ssv);
        if (stype == SVt_PVLV) {
            if (dtype < SVt_PVNV)
                Vesk_sv_upgrade(dsv, SVt_PVNV);
        } else if (dtype < stype) {
            Vesk_sv_upgrade(dsv, stype);
        }
        break;
    default: /* SVt_BIND, SVt_PVAV, SVt_PVHV, SVt_PVCV, SVt_PVIO */
        S_bizarre_copy(ssv);
    }

    dtype = SvTYPE(dsv);
    const U32 sflags = SvFLAGS(ssv);

    if (dtype == SVt_PVCV || dtype == SVt_PVFM) {
        /* The string of a code value is its prototype. */
        if (sflags & SVf_OK) {
            STRLEN len;
            const char* const p = (sflags & SVf_POK)
                ? (len = SvCUR(ssv), SvPVX_const(ssv))
                : Vesk_sv_2pv_flags(ssv, &len, SV_OPT_GMAGIC | SV_OPT_CONST_RETURN);
            char* const d = SvGROW(dsv, len + 1);
            memmove(d, p, len + 1);
            SvCUR_set(dsv, len);
            SvPOK_only(dsv);
            if (SvUTF8(ssv))
                SvUTF8_on(dsv);
        } else {
            SvOK_off(dsv);
        }
    } else if (dtype == SVt_PVAV || dtype == SVt_PVHV) {
        S_cannot_copy_to(dsv);
    } else if (sflags & SVf_ROK) {
        SV* const target = SvRV(ssv);
        if (S_is_real_glob(dsv) && S_is_real_glob(target)) {
            if (target == dsv) {
                S_mark_imported(dsv, GVf_IMPORTED);
                GvMULTI_on(dsv);
            } else {
                S_glob_assign_glob(dsv, target, dtype);
            }
            return;
        }
        if (S_is_real_glob(dsv)) {
            S_glob_assign_ref(dsv, ssv);
            return;
        }
        if (dtype >= SVt_PV)
            Vesk_sv_prepare_for_rv(dsv);
        SvOK_off(dsv);
        SvRV_set(dsv, SvREFCNT_inc(target));
        SvROK_on(dsv);
    } else if (dtype == SVt_PVGV && isGV_with_GP(dsv)) {
        if (!(sflags & SVf_OK)) {
            Vesk_ck_warner(CAT_MISC, "Undefined value assigned to typeglob");
        } else {
            GV* const gv = Vesk_gv_fetchsv(ssv, GVFETCH_ADD, SVt_PVGV);
            if ((SV*)gv != dsv) {
                if (GvGP(dsv))
                    Vesk_gp_free((GV*)dsv);
                GvGP(dsv) = Vesk_gp_ref(GvGP(gv));
            }
        }
    } else if (dtype == SVt_REGEXP && stype == SVt_REGEXP) {
        Vesk_reg_temp_copy((REGEXP*)dsv, (REGEXP*)ssv);
    } else if (sflags & SVp_POK) {
        S_setsv_string(dsv, ssv, flags, sflags);
    } else if (sflags & (SVp_IOK | SVp_NOK)) {
        SvOK_off(dsv);
        if ((sflags & SVp_IOK) && S_has_integer(dtype)) {
            SvIV_set(dsv, SvIVX(ssv));
            SvFLAGS(dsv) |= sflags & (SVf_IOK | SVp_IOK | SVf_IVisUV);
        }
        if ((sflags & SVp_NOK) && S_has_double(dtype)) {
            SvNV_set(dsv, SvNVX(ssv));
            SvFLAGS(dsv) |= sflags & (SVf_NOK | SVp_NOK);
        }
    } else if (isGV_with_GP(ssv)) {
        /* A glob read as a string is its name with a star. */
        const U32 fake = SvFLAGS(ssv) & SVf_FAKE;
        SvFLAGS(ssv) &= ~SVf_FAKE;
        Vesk_gv_efullname4(dsv, (GV*)ssv, "*", true);
        SvFLAGS(ssv) |= fake;
    } else {
        SvOK_off(dsv);
    }

    if ((sflags & SVs_MAGICAL) && VK_tainting && VK_tainted && Vesk_sv_tainted(ssv))
        Vesk_sv_magic(dsv, nullptr, 't', nullptr, 0);
}

void Vesk_sv_setsv_mg(SV* dsv, SV* ssv)
{
    Vesk_sv_setsv_flags(dsv, ssv, SV_OPT_ASSIGN);
    SvSETMAGIC(dsv);
}

static void S_sv_unglob(SV* sv);

/* A pattern copy (a FAKE REGEXP) becomes the string of its pattern text:
 * the value keeps its head and gets a string body, and a scratch head takes
 * the pattern body away to be freed. */
static void S_unfake_regexp(SV* sv)
{
    SV* const temp = S_new_SV();
    const bool keeps_mg = SvMAGIC(sv) || SvSTASH(sv);
    const svtype type = keeps_mg ? SVt_PVMG : SVt_PV;
    Vesk_sv_upgrade(temp, type);
    if (keeps_mg) {
        SvMAGIC_set(temp, SvMAGIC(sv));
        SvSTASH_set(temp, SvSTASH(sv));
        SvMAGIC_set(sv, nullptr);
        SvSTASH_set(sv, nullptr);
    }
    const STRLEN len = SvCUR(sv);
    SvCUR_set(temp, len);
    SvPV_set(temp, Vesk_savepvn(SvPVX_const(sv), (I32)len));
    SvLEN_set(temp, len + 1);

    void* const pattern_body = SvANY(sv);
    const union sv_value_word pattern_word = sv->sv_u;
    SvANY(sv) = SvANY(temp);
    sv->sv_u = temp->sv_u;
    SvANY(temp) = pattern_body;
    temp->sv_u = pattern_word;
    SvFLAGS(sv) = (SvFLAGS(sv) & ~(SVTYPEMASK | SVf_FAKE)) | type;
    SvFLAGS(temp) = (SvFLAGS(temp) & ~(SVTYPEMASK | SVs_MAGICAL | SVs_OBJECT)) |
                    SVt_REGEXP | SVf_FAKE;
    SvREFCNT_dec(temp);
}

void Vesk_sv_prepare_for_rv(SV* sv)
{
    const svtype type = SvTYPE(sv);
    if (type < SVt_PV) {
        if (type != SVt_IV)
            Vesk_sv_upgrade(sv, SVt_IV);
        return;
    }
    if (SvPVX(sv)) {
        SvOOK_off(sv);
        if (SvLEN(sv))
            Vesk_safesysfree(SvPVX(sv));
        SvPV_set(sv, nullptr);
    }
    SvLEN_set(sv, 0);
    SvCUR_set(sv, 0);
}

void Vesk_sv_force_normal_flags(SV* sv, U32 flags)
{
    if (SvREADONLY(sv)) {
        if (SvFAKE(sv)) {
            /* A shared key: copy it out and give back the share. */
            const char* const key = SvPVX_const(sv);
            const STRLEN len = SvCUR(sv);
            SvFLAGS(sv) &= ~(SVf_FAKE | SVf_READONLY);
            SvPV_set(sv, nullptr);
            SvLEN_set(sv, 0);
            char* const d = SvGROW(sv, len + 1);
            memcpy(d, key, len);
            d[len] = '\0';
            Vesk_unshare_hek(S_shared_hek_of(key));
        } else if (!S_in_compile_phase()) {
            Vesk_croak("%s", VK_no_modify);
        }
    }
    if (SvROK(sv))
        Vesk_sv_unref_flags(sv, flags);
    else if (SvFAKE(sv) && SvTYPE(sv) == SVt_PVGV)
        S_sv_unglob(sv);
    else if (SvFAKE(sv) && SvTYPE(sv) == SVt_REGEXP)
        S_unfake_regexp(sv);
}



/* ====================================================================== */
/* Magic attachment and weak references                                   */
/* ====================================================================== */
/* Entries are attached at the head of the chain; the chain hangs off body
 * word 4, so a value is upgraded to SVt_PVMG before its first entry. A
 * weak reference does not count its referent; the referent lists it (in
 * its hash aux record, or in '<' magic) so that its death can clear it. */

/* The hook table of each built-in kind. Kinds whose hooks are not built
 * yet attach without a table and behave as plain markers. */
static const MGVTBL* S_vtbl_for(int how, bool* known) {
    *known = true;
    switch (how) {
    case VESK_MAGIC_backref:
        return &VK_vtbl_backref;
    case VESK_MAGIC_hintselem:
        return &VK_vtbl_hintselem;
    case VESK_MAGIC_hints:
        return &VK_vtbl_hints;
    case VESK_MAGIC_uvar:
        return &VK_vtbl_uvar;
    case VESK_MAGIC_taint:
        return &VK_vtbl_taint;
    case VESK_MAGIC_regex_global:
        return &VK_vtbl_mglob;
    case VESK_MAGIC_qr:
        return &VK_vtbl_regexp;
    case VESK_MAGIC_bm:
        return &VK_vtbl_bm;
    case VESK_MAGIC_fm:
        return &VK_vtbl_fm;
    case VESK_MAGIC_collxfrm:
        return &VK_vtbl_collxfrm;
    case VESK_MAGIC_utf8:
        return &VK_vtbl_utf8;
    case VESK_MAGIC_arylen:
        return &VK_vtbl_arylen;
    case VESK_MAGIC_pos:
        return &VK_vtbl_pos;
    case VESK_MAGIC_substr:
        return &VK_vtbl_substr;
    case VESK_MAGIC_vec:
        return &VK_vtbl_vec;
    case VESK_MAGIC_defelem:
        return &VK_vtbl_defelem;
    case VESK_MAGIC_dbline:
        return &VK_vtbl_dbline;
    case VESK_MAGIC_sv:
        return &VK_vtbl_sv;
    case VESK_MAGIC_regdata:
        return &VK_vtbl_regdata;
    case VESK_MAGIC_regdatum:
        return &VK_vtbl_regdatum;
    case VESK_MAGIC_isa:
        return &VK_vtbl_isa;
    case VESK_MAGIC_isaelem:
        return &VK_vtbl_isaelem;
    case VESK_MAGIC_rhash:
    case VESK_MAGIC_overload:
        return &VK_vtbl_amagic;
    case VESK_MAGIC_overload_elem:
        return &VK_vtbl_amagicelem;
    case VESK_MAGIC_overload_table:
        return &VK_vtbl_ovrld;
    case VESK_MAGIC_symtab: case VESK_MAGIC_arylen_p:
    case VESK_MAGIC_env:
        return &VK_vtbl_env;
    case VESK_MAGIC_envelem:
        return &VK_vtbl_envelem;
    case VESK_MAGIC_sig:
        return &VK_vtbl_sig;
    case VESK_MAGIC_sigelem:
        return &VK_vtbl_sigelem;
    case VESK_MAGIC_tied:
        return &VK_vtbl_pack;
    case VESK_MAGIC_tiedelem: case VESK_MAGIC_tiedscalar:
        return &VK_vtbl_packelem;
    case VESK_MAGIC_nkeys:
        return &VK_vtbl_nkeys;
    case VESK_MAGIC_dbfile:
    case VESK_MAGIC_vstring:
    case VESK_MAGIC_ext:
        return nullptr;
    default:
        *known = false;
        return nullptr;
    }
}

/* Whether a glob's slots hold the value: such an object is not counted,
 * or the value and its glob would keep each other alive. */
static bool S_glob_holds(SV* obj, SV* sv) {
    return SvTYPE(obj) == SVt_PVGV && Vesk_gv_holds((GV*)obj, sv);
}

MAGIC* Vesk_sv_magicext(SV* sv, SV* obj, int how, const MGVTBL* vtbl, const char* name,
                        I32 namlen) {
    SvUPGRADE(sv, SVt_PVMG);
    MAGIC* const mg = (MAGIC*)Vesk_safesyscalloc(1, sizeof(MAGIC));
    mg->mg_moremagic = SvMAGIC(sv);
    SvMAGIC_set(sv, mg);
    if (!obj || obj == sv || how == VESK_MAGIC_arylen || how == VESK_MAGIC_symtab ||
        S_glob_holds(obj, sv)) {
        mg->mg_obj = obj;
    } else {
        mg->mg_obj = SvREFCNT_inc(obj);
        mg->mg_flags |= MGf_REFCOUNTED;
    }
    if (how == VESK_MAGIC_tiedscalar && SvTYPE(sv) == SVt_PVIO && obj && SvROK(obj) &&
        Vesk_io_of_glob_ref(obj) == (IO*)sv)
        Vesk_sv_rvweaken(obj);
    mg->mg_type = (char)how;
    mg->mg_len = namlen;
    if (name) {
        if (namlen > 0)
            mg->mg_ptr = Vesk_savepvn(name, namlen);
        else if (namlen == HEf_SVKEY)
            mg->mg_ptr = (char*)SvREFCNT_inc((SV*)name);
        else
            mg->mg_ptr = (char*)name;
    }
    mg->mg_virtual = (MGVTBL*)vtbl;
    Vesk_mg_magical(sv);
    if (SvGMAGICAL(sv))
        SvFLAGS(sv) &= ~(SVf_IOK | SVf_NOK | SVf_POK);
    return mg;
}

void Vesk_sv_magic(SV* sv, SV* obj, int how, const char* name, I32 namlen) {
    if (SvREADONLY(sv) && !(SvFAKE(sv) && SvTYPE(sv) < SVt_PVMG) && VK_curcop != &VK_compiling &&
        how != VESK_MAGIC_regex_global && how != VESK_MAGIC_bm && how != VESK_MAGIC_fm &&
        how != VESK_MAGIC_sv && how != VESK_MAGIC_backref)
        Vesk_croak("%s", VK_no_modify);
    if (SvMAGICAL(sv) || (how == VESK_MAGIC_taint && SvTYPE(sv) >= SVt_PVMG)) {
        if (MAGIC* mg = Vesk_mg_find(sv, how)) {
            if (how == VESK_MAGIC_taint) {
                mg->mg_len |= 1;
                SvFLAGS(sv) &= ~(SVf_IOK | SVf_NOK | SVf_POK);
            }
            return;
        }
    }
    bool known;
    const MGVTBL* const vtbl = S_vtbl_for(how, &known);
    if (!known)
        Vesk_croak("Don't know how to handle magic of type \\%o", how);
    Vesk_sv_magicext(sv, obj, how, vtbl, name, namlen);
    if (how == VESK_MAGIC_dbfile || how == VESK_MAGIC_ext)
        SvRMAGICAL_on(sv);
    else if (how == VESK_MAGIC_taint)
        SvMAGIC(sv)->mg_len = 1;
}

int Vesk_sv_unmagic(SV* sv, int type) {
    if (SvTYPE(sv) < SVt_PVMG || !SvMAGIC(sv))
        return 0;
    MAGIC** mgp = &SvMAGIC(sv);
    for (MAGIC* mg = *mgp; mg; mg = *mgp) {
        if (mg->mg_type != (char)type) {
            mgp = &mg->mg_moremagic;
            continue;
        }
        *mgp = mg->mg_moremagic;
        const MGVTBL* const vtbl = mg->mg_virtual;
        if (vtbl && vtbl->svt_free)
            vtbl->svt_free(sv, mg);
        if (mg->mg_ptr && type != VESK_MAGIC_regex_global) {
            if (mg->mg_len > 0 || type == VESK_MAGIC_utf8)
                Vesk_safesysfree(mg->mg_ptr);
            else if (mg->mg_len == HEf_SVKEY)
                SvREFCNT_dec((SV*)mg->mg_ptr);
        }
        if (mg->mg_flags & MGf_REFCOUNTED)
            SvREFCNT_dec(mg->mg_obj);
        Vesk_safesysfree(mg);
    }
    if (!SvMAGIC(sv)) {
        SvMAGICAL_off(sv);
        SvFLAGS(sv) |= (SvFLAGS(sv) & (SVp_IOK | SVp_NOK | SVp_POK)) >> 4;
    } else if (SvMAGICAL(sv)) {
        Vesk_mg_magical(sv);
    }
    return 0;
}

SV* Vesk_sv_rvweaken(SV* sv) {
    SV* const target = SvTYPE(sv) == SVt_BIND && SvRV(sv) ? SvRV(sv) : sv;
    if (!SvOK(target))
        return sv;
    if (!SvROK(sv))
        Vesk_croak("Can't weaken a nonreference");
    if (SvWEAKREF(sv)) {
        Vesk_ck_warner(12, "Reference is already weak");
        return sv;
    }
    SV* const referent = SvRV(sv);
    Vesk_sv_add_backref(referent, sv);
    SvWEAKREF_on(sv);
    SvREFCNT_dec(referent);
    return sv;
}

static AV* S_new_backref_array() {
    AV* const av = (AV*)Vesk_newSV_type(SVt_PVAV);
    AvREAL_off(av);
    return av;
}

void Vesk_sv_add_backref(SV* tsv, SV* sv) {
    AV* av;
    if (SvTYPE(tsv) == SVt_PVHV) {
        AV** const avp = Vesk_hv_backreferences_p((HV*)tsv);
        av = *avp;
        if (!av) {
            MAGIC* const mg = SvMAGICAL(tsv) ? Vesk_mg_find(tsv, VESK_MAGIC_backref) : nullptr;
            if (mg) {
                /* Move the magic's list into the aux record, without the
                 * removal releasing it or running its free hook. */
                av = (AV*)mg->mg_obj;
                mg->mg_obj = nullptr;
                mg->mg_virtual = nullptr;
                mg->mg_flags &= ~MGf_REFCOUNTED;
                Vesk_sv_unmagic(tsv, VESK_MAGIC_backref);
            } else {
                av = S_new_backref_array();
                SvREFCNT(av) = 2;
            }
            *Vesk_hv_backreferences_p((HV*)tsv) = av;
        }
    } else {
        MAGIC* const mg = SvMAGICAL(tsv) ? Vesk_mg_find(tsv, VESK_MAGIC_backref) : nullptr;
        if (mg) {
            av = (AV*)mg->mg_obj;
        } else {
            av = S_new_backref_array();
            Vesk_sv_magic(tsv, (SV*)av, VESK_MAGIC_backref, nullptr, 0);
        }
    }
    if (AvFILLp(av) >= AvMAX(av))
        Vesk_av_extend(av, (I32)(AvFILLp(av) + 1));
    AvARRAY(av)[++AvFILLp(av)] = sv;
}

void Vesk_sv_del_backref(SV* tsv, SV* sv) {
    AV* av = nullptr;
    if (SvTYPE(tsv) == SVt_PVHV && HvHAS_AUX((HV*)tsv))
        av = *Vesk_hv_backreferences_p((HV*)tsv);
    if (!av) {
        MAGIC* const mg = SvMAGICAL(tsv) ? Vesk_mg_find(tsv, VESK_MAGIC_backref) : nullptr;
        if (mg)
            av = (AV*)mg->mg_obj;
    }
    if (!av)
        Vesk_croak("panic: del_backref");
    SV** const ary = AvARRAY(av);
    for (I64 i = AvFILLp(av); i >= 0; i--) {
        if (ary[i] != sv)
            continue;
        const I64 fill = AvFILLp(av);
        if (i != fill)
            ary[i] = ary[fill];
        ary[fill] = nullptr;
        AvFILLp(av)--;
    }
}

void Vesk_sv_insert_flags(SV* bigstr, STRLEN offset, STRLEN len, const char* little,
                          STRLEN littlelen, U32 flags) {
    if (!bigstr)
        Vesk_croak("Can't modify non-existent substring");
    STRLEN curlen;
    if ((SvFLAGS(bigstr) & (SVf_POK | SVf_THINKFIRST)) != SVf_POK)
        (void)Vesk_sv_pvn_force_flags(bigstr, &curlen, (I32)flags);
    SvFLAGS(bigstr) = (SvFLAGS(bigstr) & ~(SVf_OK | SVf_IVisUV)) | SVf_POK | SVp_POK;
    curlen = SvCUR(bigstr);

    if (offset + len > curlen) {
        SvGROW(bigstr, offset + len + 1);
        memset(SvPVX(bigstr) + curlen, 0, offset + len - curlen);
        SvCUR_set(bigstr, offset + len);
        curlen = offset + len;
    }
    if (VK_tainting && VK_tainted)
        Vesk_sv_magic(bigstr, nullptr, VESK_MAGIC_taint, nullptr, 0);

    const I64 diff = (I64)littlelen - (I64)len;
    if (diff > 0) {
        /* Growing: move the tail up, then write the new bytes. */
        char* const big = SvGROW(bigstr, SvCUR(bigstr) + (STRLEN)diff + 1);
        memmove(big + offset + littlelen, big + offset + len, curlen - offset - len);
        memcpy(big + offset, little, littlelen);
        SvCUR_set(bigstr, curlen + (STRLEN)diff);
        big[SvCUR(bigstr)] = '\0';
    } else if (diff == 0) {
        memcpy(SvPVX(bigstr) + offset, little, len);
    } else {
        char* const big = SvPVX(bigstr);
        const STRLEN mid = offset;
        const STRLEN midend = offset + len;
        if (midend > curlen)
            Vesk_croak("panic: sv_insert");
        if (mid > curlen - midend) {
            /* More bytes in front than behind: close the gap at the end. */
            memcpy(big + mid, little, littlelen);
            memmove(big + mid + littlelen, big + midend, curlen - midend);
            SvCUR_set(bigstr, curlen - (STRLEN)(-diff));
            big[SvCUR(bigstr)] = '\0';
        } else {
            /* Close the gap at the front: move the head up to the new
             * bytes and chop the value to its new start. */
            const STRLEN shift = (STRLEN)(-diff);
            if (mid)
                memmove(big + shift, big, mid);
            Vesk_sv_chop(bigstr, big + shift);
            memcpy(SvPVX(bigstr) + mid, little, littlelen);
        }
    }
    if (SvSMAGICAL(bigstr))
        Vesk_mg_set(bigstr);
}

void Vesk_sv_replace(SV* sv, SV* nsv) {
    const U32 refcnt = SvREFCNT(sv);
    if (SvTHINKFIRST(sv))
        Vesk_sv_force_normal_flags(sv, SV_OPT_COW_DROP_PV);
    if (SvREFCNT(nsv) != 1)
        Vesk_croak("panic: reference miscount on nsv in sv_replace() (%lu != 1)",
                   (unsigned long)SvREFCNT(nsv));
    if (SvMAGICAL(sv)) {
        if (SvMAGICAL(nsv))
            Vesk_mg_free(nsv);
        else
            SvUPGRADE(nsv, SVt_PVMG);
        SvMAGIC_set(nsv, SvMAGIC(sv));
        SvFLAGS(nsv) |= SvMAGICAL(sv);
        SvMAGICAL_off(sv);
        SvMAGIC_set(sv, nullptr);
    }
    SvREFCNT(sv) = 0;
    Vesk_sv_clear(sv);
    sv->sv_any = nsv->sv_any;
    SvFLAGS(sv) = SvFLAGS(nsv);
    sv->sv_u = nsv->sv_u;
    if (SvTYPE(sv) == SVt_IV)
        sv->sv_any = (char*)&sv->sv_u - VK_bodies_by_type[SVt_IV].offset;
    SvREFCNT(sv) = refcnt;
    /* Release the donor head without touching the body it gave away. */
    const U32 old_flags = SvFLAGS(nsv);
    SvREFCNT(nsv) = 0;
    SvFLAGS(nsv) = SVTYPE_FREED;
    if (!(old_flags & SVf_BREAK)) {
        nsv->sv_any = VK_sv_root;
        VK_sv_root = nsv;
    }
    VK_sv_count--;
}

int Vesk_sv_kill_backrefs(SV* sv, AV* av) {
    SV** const ary = AvARRAY(av);
    for (I64 i = 0; ary && i <= AvFILLp(av); i++) {
        SV* const referrer = ary[i];
        if (!referrer)
            continue;
        if (SvWEAKREF(referrer)) {
            SvRV_set(referrer, nullptr);
            SvOK_off(referrer);
            SvWEAKREF_off(referrer);
            if (SvSMAGICAL(referrer))
                Vesk_mg_set(referrer);
        } else if (SvTYPE(referrer) == SVt_PVGV || SvTYPE(referrer) == SVt_PVLV) {
            GvSTASH(referrer) = nullptr;
        } else {
            Vesk_croak("panic: magic_killbackrefs (flags=%lx)", (unsigned long)SvFLAGS(referrer));
        }
        ary[i] = nullptr;
    }
    SvREFCNT_dec((SV*)av);
    return 0;
}




/* ====================================================================== */
/* Reference counts and destruction                                       */
/* ====================================================================== */
SV* Vesk_sv_newref(SV* sv)
{
    if (sv)
        ++SvREFCNT(sv);
    return sv;
}

/* Clearing a value frees what it holds, which recurses; below this depth
 * the values wait, so a structure nested as deep as memory allows (arrays
 * each inside the next) is freed without exhausting the native stack.
 * Never destroyed: values may be freed until the process ends. */
static constexpr int SV_FREE_MAX_DEPTH = 1000;
static bounded_free_walk<SV>& S_sv_free_walk = *new bounded_free_walk<SV>(SV_FREE_MAX_DEPTH);

/* What Vesk_sv_clear does for an array that is neither blessed nor
 * magical, in fewer steps. */
static inline bool S_is_plain_av(const SV* sv, U32 flags)
{
    return (flags & (SVTYPEMASK | SVs_OBJECT)) == SVt_PVAV && !SvMAGIC(sv) &&
           (const AV*)sv != VK_comppad && !VK_exit_teardown;
}

/* Whether a value freed holds nothing but its head: no body, no
 * referent, not one of the immortal values. */
static inline bool S_is_bare_head(const SV* sv)
{
    return SvTYPE(sv) <= SVt_IV && !(SvFLAGS(sv) & (SVf_ROK | SVf_READONLY));
}

static inline void S_free_bare_head(SV* sv)
{
    SvFLAGS(sv) = (SvFLAGS(sv) & SVf_BREAK) | SVTYPE_FREED;
    S_del_SV(sv);
}

[[gnu::always_inline]] static inline void S_free_last(SV* sv);

/* Vesk_SvREFCNT_dec_last of an element: a plain value whose last count
 * goes (a string, a number, a bare head) is given back here, with no
 * call; anything else takes the general release. */
[[gnu::always_inline]] static inline void S_release_element(SV* sv)
{
    Vesk_SvREFCNT_dec_last_by<S_free_last>(sv);
}

/* The elements of an owning array let go of, the last first, each slot
 * set to undef before its element goes: a destructor may look at the
 * array, and may move its elements, so the block is read afresh each
 * time. */
void Vesk_av_release_elements(AV* av)
{
    I64 key = AvFILLp(av) + 1;
    while (key) {
        SV* const sv = AvARRAY(av)[--key];
        AvARRAY(av)[key] = &VK_sv_undef;
        S_release_element(sv);
    }
}

/* The end of Vesk_av_undef of an array without magic, its elements let
 * go of: its block, then its body back. */
static inline void S_release_plain_av_body(AV* av)
{
    if (SV** const block = AvALLOC(av))
        S_free_buffer((char*)block);
    AvALLOC(av) = nullptr;
    AvARRAY(av) = nullptr;
    AvFILLp(av) = -1;
    AvMAX(av) = -1;
    SvFLAGS(av) = (SvFLAGS(av) & SVf_BREAK) | SVTYPE_FREED;
    S_del_body(SVt_PVAV, SvANY(av));
}

/* The end of the plain array `av`, its elements let go of, and of the
 * reference `ref` that held it, when nothing holds either any more: the
 * block, the body and both heads back, as S_release_plain_av_body and
 * the heads' frees give them back, without resetting the fields of a
 * body and a head that no one reads again. */
static inline void S_free_plain_av_and_ref(SV* ref, AV* av)
{
    if (SV** const block = AvALLOC(av))
        S_free_buffer((char*)block);
    S_del_body(SVt_PVAV, SvANY(av));
    S_del_SV((SV*)av);
    S_del_SV(ref);
}

/* The last reference `ref` to the plain array `av` of no elements let go
 * of, with the array: what their frees would do, in the same order. */
static inline void S_free_plain_leaf_av(SV* ref, AV* av)
{
    SvREFCNT(ref) = 0;
    SvREFCNT(av) = 0;
    S_free_plain_av_and_ref(ref, av);
}

/* The most arrays nested one in the next (a tree of them) that
 * S_clear_plain_av goes down itself before it leaves the deeper ones to
 * the general free. */
static constexpr int PLAIN_AV_NEST_MAX = 32;

/* Vesk_av_undef of an array without magic, then its body back. An
 * element that is the one reference to another such array frees that
 * array in turn in this same loop, going down and back up as the general
 * free's calls would (the same order, the same levels of the walk, so
 * that the same parts wait past its bound): arrays of arrays, trees,
 * free without a call per level. */
static void S_clear_plain_av(AV* av)
{
    struct level { AV* av; I64 key; SV* ref; };
    level up[PLAIN_AV_NEST_MAX];
    level* top = up;   /* above the levels gone down from */
    SV* ref = nullptr;   /* the reference that held `av`, below the top */
    I64 key = AvREAL(av) ? AvFILLp(av) + 1 : 0;
    for (;;) {
        while (key) {
            SV* const sv = AvARRAY(av)[--key];
            AvARRAY(av)[key] = &VK_sv_undef;
            /* the element after this one's subtree, whose head would
             * otherwise be waited for once the subtree is freed */
            if (key)
                __builtin_prefetch(AvARRAY(av)[key - 1]);
            if (sv && SvREFCNT(sv) == 1 &&
                (SvFLAGS(sv) & (SVTYPEMASK | SVf_ROK | SVf_WEAKREF | SVf_READONLY)) ==
                    (SVt_IV | SVf_ROK)) {
                SV* const target = SvRV(sv);
                /* the reference's level and the array's, as its free
                 * and S_clear_and_release would enter them */
                if (SvREFCNT(target) == 1 && S_is_plain_av(target, SvFLAGS(target))) {
                    /* its elements, read next, along with its body */
                    __builtin_prefetch(AvARRAY((AV*)target));
                    const I64 inner = AvREAL((AV*)target) ? AvFILLp((AV*)target) + 1 : 0;
                    if (!inner && S_sv_free_walk.fits(2)) {
                        /* a leaf, `[]`: nothing below it to go down to */
                        S_free_plain_leaf_av(sv, (AV*)target);
                        continue;
                    }
                    if (top != up + PLAIN_AV_NEST_MAX && S_sv_free_walk.enter(2)) {
                        SvREFCNT(sv) = 0;
                        SvREFCNT(target) = 0;
                        *top++ = {av, key, ref};
                        av = (AV*)target;
                        ref = sv;
                        key = inner;
                        continue;
                    }
                } else if (SvREFCNT(target) == 1 && SvTYPE(target) == SVt_PVHV &&
                           S_sv_free_walk.enter(2)) {
                    /* the one reference to a hash (a record among
                     * records): the hash, then the reference, freed at
                     * the levels their own frees would take */
                    SvREFCNT(sv) = 0;
                    SvREFCNT(target) = 0;
                    Vesk_sv_clear(target);
                    if (SvREFCNT(target) == 0)
                        S_del_SV(target);
                    SvFLAGS(sv) = (SvFLAGS(sv) & SVf_BREAK) | SVTYPE_FREED;
                    if (SvREFCNT(sv) == 0)
                        S_del_SV(sv);
                    S_sv_free_walk.leave(2);
                    continue;
                }
            }
            S_release_element(sv);
        }
        if (top == up) {
            S_release_plain_av_body(av);
            return;
        }
        if (VK_LIKELY((SvREFCNT(av) | SvREFCNT(ref)) == 0)) {
            S_free_plain_av_and_ref(ref, av);
        } else {
            /* a destructor took hold of the array or its reference */
            S_release_plain_av_body(av);
            if (SvREFCNT(av) == 0)
                S_del_SV((SV*)av);
            SvFLAGS(ref) = (SvFLAGS(ref) & SVf_BREAK) | SVTYPE_FREED;
            if (SvREFCNT(ref) == 0)
                S_del_SV(ref);
        }
        S_sv_free_walk.leave(2);
        const level& l = *--top;
        av = l.av;
        ref = l.ref;
        key = l.key;
    }
}

[[gnu::always_inline]] static inline void S_clear_and_release(SV* sv)
{
    const U32 flags = SvFLAGS(sv);
    if ((flags & (SVTYPEMASK | SVf_ROK | SVf_WEAKREF)) == (SVt_IV | SVf_ROK)) {
        /* A strong reference: only its referent to let go of. The last
         * reference to a plain array or to a hash frees it here, one level
         * down, as the general free would (which makes it wait past the
         * bound). */
        SV* const target = SvRV(sv);
        bool freed_here = false;
        if (SvREFCNT(target) == 1) {
            const U32 target_flags = SvFLAGS(target);
            if (S_is_plain_av(target, target_flags))
                freed_here = S_sv_free_walk.run_nested(target, [](SV* av) {
                    SvREFCNT(av) = 0;
                    S_clear_plain_av((AV*)av);
                    if (SvREFCNT(av) == 0)
                        S_del_SV(av);
                });
            else if ((target_flags & SVTYPEMASK) == SVt_PVHV)
                freed_here = S_sv_free_walk.run_nested(target, [](SV* hv) {
                    SvREFCNT(hv) = 0;
                    Vesk_sv_clear(hv);
                    if (SvREFCNT(hv) == 0)
                        S_del_SV(hv);
                });
        }
        if (!freed_here)
            Vesk_SvREFCNT_dec_last(target);
        SvFLAGS(sv) = (SvFLAGS(sv) & SVf_BREAK) | SVTYPE_FREED;
    } else if (S_is_plain_av(sv, flags)) {
        S_clear_plain_av((AV*)sv);
    } else {
        Vesk_sv_clear(sv);
    }
    if (SvREFCNT(sv) == 0)
        S_del_SV(sv);
}

/* A plain string or number whose last count went: its buffer, body and
 * head back to their lists, each type's body layout known here. */
template <svtype T, bool POOLED = false>
[[gnu::always_inline]] static inline void S_free_plain_as(SV* sv)
{
    if (T != SVt_NV && SvPVX(sv) && SvLEN(sv)) {
        if (POOLED)
            S_free_pool_block(SvPVX(sv));
        else
            S_free_buffer(SvPVX(sv));
    }
    S_del_body(T, SvANY(sv));
    S_del_SV(sv);
}

/* Vesk_sv_free2 of everything but a bare head or a plain string or
 * number: the immortals, hash keys, and the general walk. */
[[gnu::noinline]] static void S_sv_free2_general(SV* sv)
{
    if (SvREADONLY(sv) && S_is_immortal(sv)) {
        SvREFCNT(sv) = SV_IMMORTAL_REFCNT;
        return;
    }
    const U32 flags = SvFLAGS(sv);
    const svtype type = svtype(flags & SVTYPEMASK);
    if (type == SVt_PV && (flags & (SVf_OOK | SVf_ROK | SVf_READONLY | SVf_FAKE)) ==
                              (SVf_READONLY | SVf_FAKE) &&
        SvPVX(sv) && !SvLEN(sv)) {
        /* A key a hash handed out (a walk frees a million at once): only
         * its share of the key record, its body and head to give back. */
        Vesk_unshare_hek(S_shared_hek_of(SvPVX(sv)));
        SvFLAGS(sv) = (flags & SVf_BREAK) | SVTYPE_FREED;
        S_del_body(type, SvANY(sv));
        S_del_SV(sv);
        return;
    }
    S_sv_free_walk.run(sv, S_clear_and_release);
}

/* Gives back a bare head or a plain string or number whose count reached
 * 0, with no call (the immortals are read-only, so neither takes one):
 * false for anything else, left to the general release. POOLED: a buffer
 * the value owns is known to be a short-string pool block. */
template <bool POOLED = false>
[[gnu::always_inline]] static inline bool S_free_plain(SV* sv)
{
    if (VK_LIKELY(S_is_bare_head(sv))) {
        S_free_bare_head(sv);
        return true;
    }
    const U32 flags = SvFLAGS(sv);
    if (!(flags & (SVf_OOK | SVf_THINKFIRST))) {
        switch (flags & SVTYPEMASK) {
        case SVt_NV:   S_free_plain_as<SVt_NV, POOLED>(sv); return true;
        case SVt_PV:   S_free_plain_as<SVt_PV, POOLED>(sv); return true;
        case SVt_PVIV: S_free_plain_as<SVt_PVIV, POOLED>(sv); return true;
        case SVt_PVNV: S_free_plain_as<SVt_PVNV, POOLED>(sv); return true;
        default:       break;
        }
    }
    return false;
}

/* The release of a value whose count reached 0. */
[[gnu::always_inline]] static inline void S_free_last(SV* sv)
{
    if (!S_free_plain(sv))
        S_sv_free2_general(sv);
}

void Vesk_sv_free2(SV* sv)
{
    S_free_last(sv);
}

/* The release behind SvREFCNT_dec: the last count's free made here in
 * line for the plain values, as Vesk_sv_free2 makes it. */
void Vesk_sv_free(SV* sv)
{
    if (!sv)
        return;
    if (VK_UNLIKELY(SvREFCNT(sv) == 0)) {
        if ((SvFLAGS(sv) & SVf_BREAK) || VK_in_clean_all)
            return;
        if (SvREADONLY(sv) && S_is_immortal(sv)) {
            SvREFCNT(sv) = SV_IMMORTAL_REFCNT;
            return;
        }
        Vesk_ck_warner_d(CAT_INTERNAL, "Attempt to free unreferenced scalar: SV 0x%lx",
                         (unsigned long)(uintptr_t)sv);
        return;
    }
    if (--SvREFCNT(sv) == 0)
        S_free_last(sv);
}

/* How far down the temporaries stack a long release fetches the next
 * values' heads ahead of their turn. */
static constexpr I32 TMPS_FREE_AHEAD = 16;

/* A long release fetches the head of the value its turn comes to a few
 * steps on. */
[[gnu::always_inline]] static inline void S_prefetch_tmp_ahead(SV* const* stack, I32 ix, I32 floor)
{
    if (ix - TMPS_FREE_AHEAD > floor)
        if (SV* const ahead = stack[ix - TMPS_FREE_AHEAD])
            __builtin_prefetch(ahead, 1);
}

/* The release of a temporary from the general loop below. */
[[gnu::always_inline]] static inline void S_free_tmp(SV* sv)
{
    SvTEMP_off(sv);
    if (VK_LIKELY(SvREFCNT(sv) == 1)) {
        SvREFCNT(sv) = 0;
        S_free_last(sv);
    } else {
        Vesk_SvREFCNT_dec_last(sv);
    }
}

/* Vesk_free_tmps from the first temporary whose release may call out
 * (`sv`, taken off the stack already): a destructor it runs may free,
 * push or grow the temporaries, so the stack, its top and its floor are
 * read again after each value. */
[[gnu::noinline]] static void S_free_tmps_general(SV* sv)
{
    S_free_tmp(sv);
    while (VK_tmps_ix > VK_tmps_floor) {
        S_prefetch_tmp_ahead(VK_tmps_stack, VK_tmps_ix, VK_tmps_floor);
        SV* const next = VK_tmps_stack[VK_tmps_ix];
        VK_tmps_stack[VK_tmps_ix--] = nullptr;
        if (next && next != &VK_sv_undef)
            S_free_tmp(next);
    }
}

/* Whether the release of a temporary makes no call and runs no code of
 * the program's: another count is held on it, or it is a bare head, a
 * plain double, or a plain string whose buffer, if it owns one, is a
 * short-string pool block. */
[[gnu::always_inline]] static inline bool S_tmp_free_in_line(const SV* sv)
{
    if (SvREFCNT(sv) != 1)
        return SvREFCNT(sv) > 1;
    if (S_is_bare_head(sv))
        return true;
    const U32 flags = SvFLAGS(sv);
    if (flags & (SVf_OOK | SVf_THINKFIRST))
        return false;
    const U32 type = flags & SVTYPEMASK;
    if (type == SVt_NV)
        return true;
    if (type < SVt_PV || type > SVt_PVNV)
        return false;
    return !SvPVX(sv) || !SvLEN(sv) || Vesk_pvbuf_owns(SvPVX(sv));
}

/* The temporaries above the floor let go of, the newest first. The usual
 * temporaries (a sub's number or short string, a copy made for a call)
 * are freed here with no call, the stack, its top and floor kept in
 * registers; the first whose release may call out hands the rest to the
 * general loop. */
void Vesk_free_tmps(void)
{
    SV** const stack = VK_tmps_stack;
    const I32 floor = VK_tmps_floor;
    I32 ix = VK_tmps_ix;
    while (ix > floor) {
        S_prefetch_tmp_ahead(stack, ix, floor);
        SV* const sv = stack[ix];
        stack[ix--] = nullptr;
        if (!sv || sv == &VK_sv_undef)
            continue;
        if (VK_UNLIKELY(!S_tmp_free_in_line(sv))) {
            VK_tmps_ix = ix;
            S_free_tmps_general(sv);
            return;
        }
        SvTEMP_off(sv);
        if (SvREFCNT(sv) > 1) {
            --SvREFCNT(sv);
            continue;
        }
        SvREFCNT(sv) = 0;
        S_free_plain<true>(sv);
    }
    VK_tmps_ix = ix;
}

/* A reference lets go of its referent: a weak one leaves the referent's
 * back-reference list, a strong one drops its count. */
static inline void S_release_referent(SV* ref)
{
    SV* const target = SvRV(ref);
    if (SvWEAKREF(ref))
        Vesk_sv_del_backref(target, ref);
    else
        SvREFCNT_dec(target);
}

/* A destructor runs in void context, discarding its results; its errors
 * go to the error variable without clearing an earlier one. */
static constexpr I32 DESTROY_CALL_FLAGS = G_DISCARD | G_EVAL | G_KEEPERR | G_VOID;
static_assert(DESTROY_CALL_FLAGS == 45, "the destructor call flags");

static const char DESTROY_NAME[] = "DESTROY";

/* The class's DESTROY sub through method lookup, inherited or autoloaded:
 * what the overload table's destructor slot holds, for when that table is
 * not linked. */
static CV* S_lookup_destroy(HV* stash)
{
    if (!HvNAME(stash))
        return nullptr;
    GV* const gv = Vesk_gv_fetchmeth_autoload(stash, DESTROY_NAME, sizeof DESTROY_NAME - 1, 0);
    if (!gv)
        return nullptr;
    if (GvCV(gv))
        return GvCV(gv);
    /* Only AUTOLOAD stands for it: resolve the call as a method call would. */
    GV* const autogv = Vesk_gv_fetchmethod_autoload(stash, DESTROY_NAME, true);
    return autogv && SvTYPE(autogv) == SVt_PVGV && GvGP(autogv) ? GvCV(autogv) : nullptr;
}

/* The DESTROY method of a class, or null when it has none worth calling:
 * a constant sub and an empty sub (its first op leaves at once) are
 * skipped. */
static CV* S_destroy_method(HV* stash)
{
    if (!stash)
        return nullptr;
    CV* const cv = Vesk_gv_handler ? Vesk_gv_handler(stash, AMG_DESTROY) : S_lookup_destroy(stash);
    if (!cv || (CvFLAGS(cv) & CVf_CONST))
        return nullptr;
    if (CvFLAGS(cv) & CVf_ISXSUB)
        return cv;
    const OP* const start = CvSTART(cv);
    return start && !(start->next && start->next->type == OP_LEAVESUB) ? cv : nullptr;
}

/* Calls one destructor with a fresh reference to the object, on a stack
 * level of its own so the interrupted code's operands stay intact. */
static void S_call_destructor(SV* sv, CV* destructor)
{
    SV* const ref = Vesk_newRV(sv);
    SvREADONLY_on(ref);
    ENTER;
    Vesk_push_stack_level(VESKSI_DESTROY);
    dSP;
    EXTEND(sp, 2);
    PUSHMARK(sp);
    PUSHs(ref);
    PUTBACK;
    Vesk_call_sv((SV*)destructor, DESTROY_CALL_FLAGS);
    Vesk_pop_stack_level();
    LEAVE;
    if (SvREFCNT(ref) < 2) {
        /* Nobody kept the reference: it must not free the object again. */
        --SvREFCNT(sv);
        SvRV_set(ref, nullptr);
        SvROK_off(ref);
    }
    SvREFCNT_dec(ref);
}

/* Runs the destructors of an object whose count reached 0, following
 * re-blessings into other classes. Returns false when a destructor stored
 * a new reference and the object lives on. */
static bool S_sv_call_destructors(SV* sv)
{
    HV* stash;
    do {
        stash = SvSTASH(sv);
        CV* const destructor = S_destroy_method(stash);
        if (destructor)
            S_call_destructor(sv, destructor);
    } while (SvOBJECT(sv) && SvSTASH(sv) != stash);

    if (SvREFCNT(sv)) {
        if (VK_in_clean_objs)
            Vesk_croak("DESTROY created new reference to dead object '%s'",
                       stash && HvNAME(stash) ? HvNAME(stash) : "__ANON__");
        return false;
    }
    return true;
}

/* ---- Teardown at exit ------------------------------------------------
 * While level-0 destruction releases the main program, the process is
 * about to exit and nothing frees values after it but the object sweep. A
 * container then goes without freeing its contents when their release
 * could not be observed: no destructor, no magic hook, no handle to close,
 * no weak reference to clear, only memory the exit reclaims anyway. */
bool VK_exit_teardown = false;

/* How many references deep the check follows values that would be freed
 * with the container; anything deeper counts as observable. */
static constexpr int INERT_REF_DEPTH = 4;

static bool S_container_inert(SV* sv, int depth);

/* Buckets ahead of the hash walk at which its entries, then their values
 * (and the second entry of a chain), are fetched: the walk does little
 * with each entry, so it looks far ahead. */
static constexpr STRLEN INERT_PREFETCH_FAR = 128;
static constexpr STRLEN INERT_PREFETCH_NEAR = 64;

/* A container's element: a plain scalar, or a strong reference to a
 * value that is no object and would go unobserved itself. Every value
 * passed must be held by its container alone: one held elsewhere too may
 * be changed and released later by code that then sees what it holds go,
 * or not. A container held directly (a pad's) is checked when it is freed
 * on its own. */
static inline bool S_element_inert(const SV* sv, int depth)
{
    if (!sv || S_is_immortal(sv))
        return true;
    const U32 flags = SvFLAGS(sv);
    if ((flags & SVTYPEMASK) > SVt_PVNV || SvREFCNT(sv) != 1)
        return false;
    if (!(flags & SVf_ROK))
        return true;
    if (flags & SVf_IVisUV)
        return false; /* weak: it leaves the referent's list */
    SV* const target = SvRV(sv);
    if (SvOBJECT(target) || SvREFCNT(target) != 1 || depth >= INERT_REF_DEPTH)
        return false;
    const svtype type = SvTYPE(target);
    if (type == SVt_PVAV || type == SVt_PVHV)
        return S_container_inert(target, depth + 1);
    return S_element_inert(target, depth + 1);
}

static bool S_value_inert(SV* sv, int depth)
{
    return S_element_inert(sv, depth);
}

static bool S_container_inert(SV* sv, int depth)
{
    if (SvMAGIC(sv) || SvOBJECT(sv))
        return false;
    if (SvTYPE(sv) == SVt_PVAV) {
        if (!AvREAL((AV*)sv))
            return true;
        SV** const ary = AvARRAY((AV*)sv);
        for (I64 i = 0, fill = AvFILLp((AV*)sv); i <= fill; ++i)
            if (!S_element_inert(ary[i], depth))
                return false;
        return true;
    }
    HV* const hv = (HV*)sv;
    if (HvHAS_AUX(hv)) {
        const struct hv_aux* const aux = HvAUX(hv);
        if (aux->xhv_name || aux->xhv_backreferences || aux->xhv_mro_meta)
            return false;
    }
    HE* const* const array = HvARRAY(hv);
    if (!array || !HvKEYS(hv))
        return true;
    const int in_block_order = Vesk_hv_values_pass_in_block_order(hv, S_value_inert, depth);
    if (in_block_order >= 0)
        return in_block_order;
    /* Entries and values lie all over the heap: fetch them some buckets
     * ahead. Keys are never read (value keys belong to tied hashes). */
    const STRLEN max = HvMAX(hv);
    for (STRLEN i = 0; i <= max; ++i) {
        if (i + INERT_PREFETCH_FAR <= max && array[i + INERT_PREFETCH_FAR])
            __builtin_prefetch(array[i + INERT_PREFETCH_FAR]);
        if (i + INERT_PREFETCH_NEAR <= max)
            if (const HE* const he = array[i + INERT_PREFETCH_NEAR]) {
                __builtin_prefetch(HeVAL(he));
                if (HeNEXT(he))
                    __builtin_prefetch(HeNEXT(he));
            }
        for (const HE* he = array[i]; he; he = HeNEXT(he))
            if (!S_element_inert(HeVAL(he), depth))
                return false;
    }
    return true;
}

bool Vesk_sv_leave_to_exit(SV* sv)
{
    return VK_UNLIKELY(VK_exit_teardown) && S_container_inert(sv, 0);
}

void Vesk_sv_clear(SV* sv)
{
    const svtype type = SvTYPE(sv);

    if (type <= SVt_IV) {
        if (SvROK(sv))
            S_release_referent(sv);
        SvFLAGS(sv) = (SvFLAGS(sv) & SVf_BREAK) | SVTYPE_FREED;
        return;
    }
    if (type >= SVt_PV && type <= SVt_PVNV && !(SvFLAGS(sv) & (SVf_OOK | SVf_ROK | SVf_FAKE))) {
        /* Plain strings and numbers: no magic, no stash, nothing but the
         * buffer to release. */
        if (SvPVX(sv) && SvLEN(sv))
            S_free_buffer(SvPVX(sv));
        SvFLAGS(sv) = (SvFLAGS(sv) & SVf_BREAK) | SVTYPE_FREED;
        S_del_body(type, SvANY(sv));
        return;
    }

    if (SvOBJECT(sv)) {
        if (VK_defstash && VK_destroyhook(sv) && !S_sv_call_destructors(sv))
            return;
        if (SvOBJECT(sv)) {
            SvREFCNT_dec(SvSTASH(sv));
            SvOBJECT_off(sv);
            if (type != SVt_PVIO)
                --VK_sv_objcount;
        }
    }

    if (type >= SVt_PVMG) {
        if (type == SVt_PVMG && (SvFLAGS(sv) & (SVpad_NAME | SVpad_OUR)) == (SVpad_NAME | SVpad_OUR))
            SvREFCNT_dec(SV_BODY(sv)->xmg_u.xmg_ourstash);
        else if (SvMAGIC(sv))
            Vesk_mg_free(sv);
        if (type == SVt_PVMG && (SvFLAGS(sv) & (SVpad_NAME | SVpad_TYPED)) == (SVpad_NAME | SVpad_TYPED))
            SvREFCNT_dec(SvSTASH(sv));
    }

    bool scalar_part = true;
    switch (type) {
    case SVt_PVIO: {
        VeskIO* const ifp = IoIFP(sv);
        if (ifp && ifp != Vesk_VeskIO_stdin() && ifp != Vesk_VeskIO_stdout() &&
            ifp != Vesk_VeskIO_stderr())
            Vesk_io_close((IO*)sv, false);
        if (IoDIRP(sv) && !(IoFLAGS(sv) & IOf_FAKE_DIRP))
            closedir((DIR*)IoDIRP(sv));
        IoDIRP(sv) = nullptr;
        Vesk_safesysfree(IoTOP_NAME(sv));
        Vesk_safesysfree(IoFMT_NAME(sv));
        Vesk_safesysfree(IoBOTTOM_NAME(sv));
        break;
    }
    case SVt_REGEXP:
        Vesk_pregfree2((REGEXP*)sv);
        break;
    case SVt_PVCV:
    case SVt_PVFM:
        Vesk_cv_undef((CV*)sv);
        break;
    case SVt_PVHV:
        if ((void*)sv == (void*)VK_last_swash_hv)
            VK_last_swash_hv = nullptr;
        scalar_part = false;
        if (Vesk_sv_leave_to_exit(sv)) {
            /* The entries stay in their arenas, reachable as ever. */
            Vesk_safesysfree(HvARRAY((HV*)sv));
            HvARRAY((HV*)sv) = nullptr;
            break;
        }
        Vesk_hv_kill_backrefs((HV*)sv);
        Vesk_hv_undef((HV*)sv);
        break;
    case SVt_PVAV:
        if ((AV*)sv == VK_comppad) {
            VK_comppad = nullptr;
            VK_curpad = nullptr;
        }
        scalar_part = false;
        if (Vesk_sv_leave_to_exit(sv)) {
            Vesk_safesysfree(AvALLOC((AV*)sv));
            AvALLOC((AV*)sv) = nullptr;
            AvARRAY((AV*)sv) = nullptr;
            break;
        }
        Vesk_av_undef((AV*)sv);
        break;
    case SVt_PVLV:
        if (LvTYPE(sv) == 'T') {
            /* A tied-hash element: its entry goes back to the pool. */
            HE* const entry = (HE*)LvTARG(sv);
            SvREFCNT_dec(HeKEY_sv(entry));
            HeNEXT(entry) = VK_hv_fetch_ent_mh;
            VK_hv_fetch_ent_mh = entry;
        } else if (LvTYPE(sv) != 't') {
            SvREFCNT_dec(LvTARG(sv));
        }
        [[fallthrough]];
    case SVt_PVGV:
        if (isGV_with_GP(sv)) {
            HV* const stash = GvSTASH(sv);
            if (GvGP(sv) && GvCV(sv) && !GvCVGEN(sv) && stash && HvNAME(stash))
                Vesk_mro_method_changed_in(stash);
            Vesk_gp_free((GV*)sv);
            Vesk_unshare_hek(GvNAME_HEK(sv));
            if (!(SvFLAGS(sv) & SVpbm_VALID) && GvSTASH(sv))
                Vesk_sv_del_backref((SV*)GvSTASH(sv), sv);
        }
        if ((GV*)sv == VK_last_in_gv)
            VK_last_in_gv = nullptr;
        break;
    case SVt_NV:
        scalar_part = false;
        break;
    default:
        break;
    }

    if (scalar_part && !isGV_with_GP(sv)) {
        if (SvOOK(sv)) {
            const STRLEN delta = S_ook_offset(SvPVX(sv));
            SvPV_set(sv, SvPVX(sv) - delta);
            SvLEN_set(sv, SvLEN(sv) + delta);
            SvFLAGS(sv) &= ~SVf_OOK;
        }
        if (SvROK(sv)) {
            S_release_referent(sv);
        } else if (SvPVX(sv) && SvLEN(sv)) {
            Vesk_safesysfree(SvPVX(sv));
        } else if (SvPVX(sv) && SvIsCOW_shared_hash(sv)) {
            Vesk_unshare_hek(S_shared_hek_of(SvPVX(sv)));
            SvFAKE_off(sv);
        }
    }

    SvFLAGS(sv) = (SvFLAGS(sv) & SVf_BREAK) | SVTYPE_FREED;
    S_del_body(type, SvANY(sv));
}



/* ====================================================================== */
/* String setting, chopping and appending                                 */
/* ====================================================================== */
/* Makes the value a valid string: other forms dropped, UTF-8 kept. */
static inline void S_validate_string(SV* sv)
{
    SvFLAGS(sv) = (SvFLAGS(sv) & ~(SVf_OK | SVf_IVisUV)) | SVf_POK | SVp_POK;
}

void Vesk_sv_setpvn(SV* sv, const char* ptr, STRLEN len)
{
    if (SvTHINKFIRST(sv))
        Vesk_sv_force_normal_flags(sv, SV_OPT_COW_DROP_PV);
    if (!ptr) {
        SvOK_off(sv);
        return;
    }
    if ((SSize_t)len < 0)
        Vesk_croak("panic: sv_setpvn called with negative strlen");
    SvUPGRADE(sv, SVt_PV);
    /* Bytes from the value's own buffer fit without growing, so the
     * source stays valid for the move. */
    char* const d = SvGROW(sv, len + 1);
    memmove(d, ptr, len);
    d[len] = '\0';
    SvCUR_set(sv, len);
    S_validate_string(sv);
    S_apply_taint(sv);
}

void Vesk_sv_setpvn_mg(SV* sv, const char* ptr, STRLEN len)
{
    Vesk_sv_setpvn(sv, ptr, len);
    SvSETMAGIC(sv);
}

void Vesk_sv_setpv(SV* sv, const char* ptr)
{
    if (SvTHINKFIRST(sv))
        Vesk_sv_force_normal_flags(sv, SV_OPT_COW_DROP_PV);
    if (!ptr) {
        SvOK_off(sv);
        return;
    }
    const STRLEN len = strlen(ptr);
    SvUPGRADE(sv, SVt_PV);
    char* const d = SvGROW(sv, len + 1);
    memmove(d, ptr, len + 1);
    SvCUR_set(sv, len);
    S_validate_string(sv);
    S_apply_taint(sv);
}

void Vesk_sv_setpv_mg(SV* sv, const char* ptr)
{
    Vesk_sv_setpv(sv, ptr);
    SvSETMAGIC(sv);
}

/* A buffer handed to a value belongs to the value from the call on: when
 * the value refuses it (read-only, a size that overflows) the error frees
 * it on its way out, since the caller no longer may. */
struct S_handed_buffer {
    char* ptr;
    ~S_handed_buffer() { if (ptr) Vesk_safesysfree(ptr); }
};

void Vesk_sv_usepvn_flags(SV* sv, char* ptr, STRLEN len, U32 flags)
{
    S_handed_buffer handed{ptr};
    if (SvTHINKFIRST(sv))
        Vesk_sv_force_normal_flags(sv, SV_OPT_COW_DROP_PV);
    SvUPGRADE(sv, SVt_PV);
    if (!ptr) {
        SvOK_off(sv);
        if (flags & SV_OPT_SMAGIC)
            SvSETMAGIC(sv);
        return;
    }
    if (SvPVX(sv) && SvLEN(sv)) {
        SvOOK_off(sv);
        Vesk_safesysfree(SvPVX(sv));
    }
    STRLEN allocated;
    if (flags & SV_OPT_HAS_NUL) {
        allocated = len + 1;
    } else {
        if (len > (STRLEN)-1 - BUFFER_ROUND)
            Vesk_croak_memory_wrap();
        allocated = S_round_up(len + 1);
        ptr = (char*)Vesk_safesysrealloc(ptr, allocated);
        handed.ptr = ptr;
        ptr[len] = '\0';
    }
    handed.ptr = nullptr;
    SvPV_set(sv, ptr);
    SvLEN_set(sv, allocated);
    SvCUR_set(sv, len);
    S_validate_string(sv);
    S_apply_taint(sv);
    if (flags & SV_OPT_SMAGIC)
        SvSETMAGIC(sv);
}

void Vesk_sv_chop(SV* sv, const char* ptr)
{
    if (!ptr || !SvPOKp(sv) || ptr == SvPVX_const(sv))
        return;
    const char* const start = SvPVX_const(sv);
    const STRLEN max = SvLEN(sv) ? SvLEN(sv) : SvCUR(sv);
    if (ptr <= start)
        Vesk_croak("panic: sv_chop ptr=%p, start=%p, end=%p", (const void*)ptr,
                   (const void*)start, (const void*)(start + max));
    const STRLEN delta = (STRLEN)(ptr - start);
    if (SvTHINKFIRST(sv))
        Vesk_sv_force_normal_flags(sv, 0);
    /* Beyond the string's end there is nothing to remove: a delta past CUR
     * would leave a wrapped length, so it is refused like one past the
     * buffer. */
    if (delta > max || delta > SvCUR(sv))
        Vesk_croak("panic: sv_chop ptr=%p (was %p), start=%p, end=%p",
                   (const void*)(SvPVX_const(sv) + delta), (const void*)ptr,
                   (const void*)SvPVX_const(sv), (const void*)(SvPVX_const(sv) + max));

    STRLEN old_delta = 0;
    if (SvOOK(sv)) {
        old_delta = S_ook_offset(SvPVX(sv));
    } else {
        if (!SvLEN(sv)) {
            /* A borrowed buffer: take a copy the offset can live in. */
            const STRLEN cur = SvCUR(sv);
            char* const d = Vesk_sv_grow(sv, cur + 1);
            d[cur] = '\0';
        }
        SvFLAGS(sv) |= SVf_OOK;
    }
    SvLEN_set(sv, SvLEN(sv) - delta);
    SvCUR_set(sv, SvCUR(sv) - delta);
    SvPV_set(sv, SvPVX(sv) + delta);
    S_ook_store(SvPVX(sv), delta + old_delta);
}

void Vesk_sv_catpvn_flags(SV* dsv, const char* sstr, STRLEN len, I32 flags)
{
    STRLEN dlen;
    const char* const dstr = (SvFLAGS(dsv) & (SVf_POK | SVf_THINKFIRST)) == SVf_POK
        ? (dlen = SvCUR(dsv), SvPVX_const(dsv))
        : Vesk_sv_pvn_force_flags(dsv, &dlen, flags);
    /* Bytes taken from the value's own buffer are found again after the
     * buffer moves. */
    const bool from_self = sstr >= dstr && sstr <= dstr + dlen;
    const STRLEN self_off = from_self ? (STRLEN)(sstr - dstr) : 0;
    STRLEN need;
    if (__builtin_add_overflow(dlen, len, &need) || need == (STRLEN)-1)
        Vesk_croak_memory_wrap();
    char* const d = SvGROW(dsv, need + 1);
    if (from_self)
        sstr = d + self_off;
    memmove(d + dlen, sstr, len);
    SvCUR_set(dsv, need);
    d[need] = '\0';
    S_validate_string(dsv);
    S_apply_taint(dsv);
    if (flags & SV_OPT_SMAGIC)
        SvSETMAGIC(dsv);
}

static inline bool S_in_bytes(void)
{
    return VK_curcop && IN_BYTES;
}

void Vesk_sv_catsv_flags(SV* dsv, SV* ssv, I32 flags)
{
    if (ssv) {
        STRLEN slen;
        const char* spv = SvPOK(ssv)
            ? (slen = SvCUR(ssv), SvPVX_const(ssv))
            : Vesk_sv_2pv_flags(ssv, &slen, flags | SV_OPT_CONST_RETURN);
        if (spv) {
            const bool sutf8 = SvUTF8(ssv) && !S_in_bytes();
            if ((flags & SV_OPT_GMAGIC) && SvGMAGICAL(dsv))
                Vesk_mg_get(dsv);
            const bool dutf8 = SvUTF8(dsv) && !S_in_bytes();
            if (dutf8 != sutf8) {
                if (dutf8) {
                    SV* const copy = Vesk_newSVpvn_flags(spv, slen, SVs_TEMP);
                    Vesk_sv_utf8_upgrade_flags_grow(copy, SV_OPT_GMAGIC, 0);
                    spv = SvPVX_const(copy);
                    slen = SvCUR(copy);
                } else {
                    Vesk_sv_utf8_upgrade_flags_grow(dsv, 0, slen);
                }
            }
            Vesk_sv_catpvn_flags(dsv, spv, slen, 0);
        }
    }
    if (flags & SV_OPT_SMAGIC)
        SvSETMAGIC(dsv);
}

void Vesk_sv_catpv(SV* sv, const char* ptr)
{
    if (ptr)
        Vesk_sv_catpvn_flags(sv, ptr, strlen(ptr), SV_OPT_GMAGIC);
}

void Vesk_sv_catpv_mg(SV* sv, const char* ptr)
{
    Vesk_sv_catpv(sv, ptr);
    SvSETMAGIC(sv);
}



/* ====================================================================== */
/* Lengths and UTF-8 position caches                                      */
/* ====================================================================== */
/* Character offsets of a UTF-8 string are found by walking it. The 'w'
 * magic entry remembers the character length and two (character, byte)
 * offset pairs, so a loop over a long string walks only from the nearest
 * known point. The pairs are emptied whenever the value is assigned (the
 * entry's set hook), so a cache never outlives its text. Pair array:
 * words 0/1 the later pair, 2/3 the earlier one; byte offset 0 = empty. */

I8 VK_utf8cache = 1;

/* Magic type letter of the character-offset cache. */
static constexpr int S_MG_UTF8 = 'w';
/* Words of the pair array. */
static constexpr size_t S_UTF8_CACHE_WORDS = 4;

static inline bool S_is_continuation(U8 b) { return (b & 0xC0) == 0x80; }

/* Panics of the cache self-check: the cache goes off for the rest of the
 * scope first, because formatting the message may ask for lengths again. */
[[noreturn]] static void S_utf8cache_panic(const char* what, STRLEN cached, STRLEN real, SV* sv) {
    S_utf8cache_off_for_scope();
    Vesk_croak("panic: %s cache %lu real %lu for %-p", what, (unsigned long)cached,
               (unsigned long)real, (void*)sv);
}

/* The value's cache entry, when it has one. */
static inline MAGIC* S_find_utf8_mg(SV* sv) {
    return (SvTYPE(sv) >= SVt_PVMG && SvMAGIC(sv)) ? Vesk_mg_find(sv, S_MG_UTF8) : nullptr;
}

extern "C" STRLEN Vesk_sv_len(SV* sv) {
    if (!sv)
        return 0;
    if (SvGMAGICAL(sv))
        return STRLEN(Vesk_mg_length(sv));
    STRLEN len;
    (void)SvPV_flags_const(sv, len, SV_OPT_FETCH);
    return len;
}

extern "C" STRLEN Vesk_sv_len_utf8(SV* sv) {
    if (!sv)
        return 0;
    if (SvGMAGICAL(sv))
        return STRLEN(Vesk_mg_length(sv));
    STRLEN len;
    const U8* s = (const U8*)SvPV_flags_const(sv, len, SV_OPT_FETCH);
    if (!VK_utf8cache)
        return Vesk_utf8_length(s, s + len);

    MAGIC* mg = SvMAGICAL(sv) ? S_find_utf8_mg(sv) : nullptr;
    if (mg && mg->mg_len != -1) {
        if (VK_utf8cache < 0) {
            const STRLEN real = Vesk_utf8_length(s, s + len);
            if (real != STRLEN(mg->mg_len))
                S_utf8cache_panic("sv_len_utf8", STRLEN(mg->mg_len), real, sv);
        }
        return STRLEN(mg->mg_len);
    }
    const STRLEN ulen = Vesk_utf8_length(s, s + len);
    if (!SvREADONLY(sv)) {
        if (!mg && !(mg = S_find_utf8_mg(sv)))
            mg = Vesk_sv_magicext(sv, nullptr, S_MG_UTF8, &VK_vtbl_utf8, nullptr, 0);
        mg->mg_len = ulen <= STRLEN(I32_MAX) ? I32(ulen) : -1;
    }
    return ulen;
}

/* Advances n characters from start, never past send. *clamped is set when
 * the end came first: the offset lies beyond the string, or its last
 * character runs past the end. */
static STRLEN S_sv_pos_u2b_forwards(const U8* start, const U8* send, STRLEN n, bool* clamped) {
    const STRLEN len = STRLEN(send - start);
    STRLEN pos = 0;
    while (n && pos < len) {
        pos += VK_utf8skip[start[pos]];
        --n;
    }
    if (n || pos > len) {
        *clamped = true;
        pos = len;
    }
    return pos;
}

/* The offset of character n between start and send, which hold total
 * characters: walks from whichever end is nearer. */
static STRLEN S_sv_pos_u2b_midway(const U8* start, const U8* send, STRLEN n, STRLEN total,
                                  bool* clamped) {
    if (n >= total || n < 2 * (total - n))
        return S_sv_pos_u2b_forwards(start, send, n, clamped);
    const U8* s = send;
    for (STRLEN back = total - n; back && s > start; --back) {
        --s;
        while (s > start && S_is_continuation(*s))
            --s;
    }
    return STRLEN(s - start);
}

/* Keeps the two pairs that cut the string most evenly: the cost of cut
 * points x < y in a string of len bytes is the sum of the squared piece
 * lengths, in single precision as the cache has always compared them. */
static inline float S_three_way_square(STRLEN x, STRLEN y, STRLEN len) {
    const float a = float(len - y), b = float(y - x), c = float(x);
    return a * a + b * b + c * c;
}

static void S_utf8_mg_pos_cache_update(SV* sv, MAGIC** mgp, STRLEN byte, STRLEN utf8,
                                       STRLEN blen) {
    if (SvREADONLY(sv))
        return;
    if (!*mgp && !(*mgp = S_find_utf8_mg(sv))) {
        *mgp = Vesk_sv_magicext(sv, nullptr, S_MG_UTF8, &VK_vtbl_utf8, nullptr, 0);
        (*mgp)->mg_len = -1;
    }
    STRLEN* cache = (STRLEN*)(*mgp)->mg_ptr;
    if (!cache) {
        cache = (STRLEN*)Vesk_safesyscalloc(S_UTF8_CACHE_WORDS, sizeof(STRLEN));
        (*mgp)->mg_ptr = (char*)cache;
    }

    if (VK_utf8cache < 0 && SvPOKp(sv)) {
        const U8* start = (const U8*)SvPVX_const(sv);
        const STRLEN real = Vesk_utf8_length(start, start + byte);
        if (real != utf8)
            S_utf8cache_panic("utf8_mg_pos_cache_update", utf8, real, sv);
    }

    if (cache[1] == 0) {
        cache[0] = utf8;
        cache[1] = byte;
        return;
    }
    if (cache[3] == 0) {
        if (byte > cache[1]) {
            cache[2] = cache[0];
            cache[3] = cache[1];
            cache[0] = utf8;
            cache[1] = byte;
        } else {
            cache[2] = utf8;
            cache[3] = byte;
        }
        return;
    }

    const float existing = S_three_way_square(cache[3], cache[1], blen);
    if (byte > cache[1]) {
        const float keep_earlier = S_three_way_square(cache[3], byte, blen);
        const float keep_later = S_three_way_square(cache[1], byte, blen);
        if (keep_later < keep_earlier) {
            if (keep_later < existing) {
                cache[2] = cache[0];
                cache[3] = cache[1];
                cache[0] = utf8;
                cache[1] = byte;
            }
        } else if (keep_earlier < existing) {
            cache[0] = utf8;
            cache[1] = byte;
        }
    } else if (byte > cache[3]) {
        const float keep_earlier = S_three_way_square(cache[3], byte, blen);
        const float keep_later = S_three_way_square(byte, cache[1], blen);
        if (keep_later < keep_earlier) {
            if (keep_later < existing) {
                cache[2] = utf8;
                cache[3] = byte;
            }
        } else if (keep_earlier < existing) {
            cache[0] = utf8;
            cache[1] = byte;
        }
    } else {
        const float keep_earlier = S_three_way_square(byte, cache[3], blen);
        const float keep_later = S_three_way_square(byte, cache[1], blen);
        if (keep_later < keep_earlier) {
            if (keep_later < existing) {
                cache[2] = utf8;
                cache[3] = byte;
            }
        } else if (keep_earlier < existing) {
            cache[0] = cache[2];
            cache[1] = cache[3];
            cache[2] = utf8;
            cache[3] = byte;
        }
    }
}

/* Byte offset of character uoffset, given a known pair (uoffset0,
 * boffset0) at or before it; consults and feeds the cache. */
static STRLEN S_sv_pos_u2b_cached(SV* sv, MAGIC** mgp, const U8* start, const U8* send,
                                  STRLEN uoffset, STRLEN uoffset0, STRLEN boffset0,
                                  bool* beyond) {
    STRLEN boffset = 0;
    bool found = false;
    bool clamped = false;
    STRLEN from_u = uoffset0, from_b = boffset0;

    if (!SvREADONLY(sv) && VK_utf8cache && (*mgp || (*mgp = S_find_utf8_mg(sv)))) {
        const MAGIC* mg = *mgp;
        const STRLEN* cache = (const STRLEN*)mg->mg_ptr;
        if (cache) {
            if (cache[0] == uoffset)
                return cache[1];
            if (cache[2] == uoffset)
                return cache[3];
            if (cache[0] < uoffset) {
                if (cache[0] > from_u) {
                    from_u = cache[0];
                    from_b = cache[1];
                }
                if (mg->mg_len != -1)
                    boffset = from_b + S_sv_pos_u2b_midway(start + from_b, send, uoffset - from_u,
                                                           STRLEN(mg->mg_len) - from_u, &clamped);
                else
                    boffset = from_b + S_sv_pos_u2b_forwards(start + from_b, send,
                                                             uoffset - from_u, &clamped);
            } else if (cache[2] < uoffset) {
                if (cache[2] > from_u) {
                    from_u = cache[2];
                    from_b = cache[3];
                }
                boffset = from_b + S_sv_pos_u2b_midway(start + from_b, start + cache[1],
                                                       uoffset - from_u, cache[0] - from_u,
                                                       &clamped);
            } else {
                boffset = from_b + S_sv_pos_u2b_midway(start + from_b, start + cache[3],
                                                       uoffset - from_u, cache[2] - from_u,
                                                       &clamped);
            }
            found = true;
        } else if (mg->mg_len != -1) {
            boffset = from_b + S_sv_pos_u2b_midway(start + from_b, send, uoffset - from_u,
                                                   STRLEN(mg->mg_len) - from_u, &clamped);
            found = true;
        }
    }

    if (!found || VK_utf8cache < 0) {
        bool real_clamped = false;
        const STRLEN real = boffset0 + S_sv_pos_u2b_forwards(start + boffset0, send,
                                                             uoffset - uoffset0, &real_clamped);
        if (found && VK_utf8cache < 0 && real != boffset)
            S_utf8cache_panic("sv_pos_u2b_cache", boffset, real, sv);
        boffset = real;
        clamped = real_clamped;
    }
    /* An offset beyond the end maps to the end but is no point of the
     * string: caching it would make the end read back as that offset. */
    *beyond = clamped;
    if (VK_utf8cache && !clamped)
        S_utf8_mg_pos_cache_update(sv, mgp, boffset, uoffset, STRLEN(send - start));
    return boffset;
}

extern "C" STRLEN Vesk_sv_pos_u2b_flags(SV* sv, STRLEN uoffset, STRLEN* lenp, U32 flags) {
    STRLEN len;
    const U8* start = (const U8*)SvPV_flags(sv, len, I32(flags));
    if (!len) {
        if (lenp)
            *lenp = 0;
        return 0;
    }
    const U8* const send = start + len;
    MAGIC* mg = nullptr;
    bool beyond = false;
    const STRLEN boffset = S_sv_pos_u2b_cached(sv, &mg, start, send, uoffset, 0, 0, &beyond);
    if (lenp) {
        /* From an offset beyond the end no character follows; and the
         * clamped pair is no known point to walk on from. */
        if (beyond) {
            *lenp = 0;
        } else {
            const STRLEN bend = S_sv_pos_u2b_cached(sv, &mg, start, send, uoffset + *lenp,
                                                    uoffset, boffset, &beyond);
            *lenp = bend - boffset;
        }
    }
    return boffset;
}

extern "C" void Vesk_sv_pos_u2b(SV* sv, I32* offsetp, I32* lenp) {
    if (lenp) {
        STRLEN ulen = STRLEN(*lenp);
        *offsetp = I32(Vesk_sv_pos_u2b_flags(sv, STRLEN(*offsetp), &ulen, SV_OPT_FETCH));
        *lenp = I32(ulen);
    } else {
        *offsetp = I32(Vesk_sv_pos_u2b_flags(sv, STRLEN(*offsetp), nullptr, SV_OPT_FETCH));
    }
}

/* Characters from start to target, knowing that total characters lie
 * between start and stop: counts back from stop when that is shorter. */
static STRLEN S_sv_pos_b2u_midway(const U8* start, const U8* target, const U8* stop,
                                  STRLEN total) {
    if (STRLEN(target - start) < 2 * STRLEN(stop - target))
        return Vesk_utf8_length(start, target);
    STRLEN n = total;
    while (target < stop) {
        --stop;
        while (target < stop && S_is_continuation(*stop))
            --stop;
        --n;
    }
    return n;
}

extern "C" void Vesk_sv_pos_b2u(SV* sv, I32* offsetp) {
    if (!sv)
        return;
    STRLEN blen;
    const U8* s = (const U8*)SvPV_flags_const(sv, blen, SV_OPT_FETCH);
    /* A negative offset reads as a huge one and is refused the same way. */
    const STRLEN byte = STRLEN(SSize_t(*offsetp));
    if (byte > blen)
        Vesk_croak("panic: sv_pos_b2u: bad byte offset");
    const U8* const send = s + byte;

    MAGIC* mg = nullptr;
    STRLEN len = 0;
    bool found = false;
    if (!SvREADONLY(sv) && VK_utf8cache && (mg = S_find_utf8_mg(sv))) {
        const STRLEN* cache = (const STRLEN*)mg->mg_ptr;
        if (cache) {
            if (cache[1] == byte) {
                *offsetp = I32(cache[0]);
                return;
            }
            if (cache[3] == byte) {
                *offsetp = I32(cache[2]);
                return;
            }
            if (cache[1] < byte) {
                if (mg->mg_len != -1)
                    len = cache[0] + S_sv_pos_b2u_midway(s + cache[1], send, s + blen,
                                                         STRLEN(mg->mg_len) - cache[0]);
                else
                    len = cache[0] + Vesk_utf8_length(s + cache[1], send);
            } else if (cache[3] < byte) {
                len = cache[2] + S_sv_pos_b2u_midway(s + cache[3], send, s + cache[1],
                                                     cache[0] - cache[2]);
            } else {
                len = S_sv_pos_b2u_midway(s, send, s + cache[3], cache[2]);
            }
            found = true;
        } else if (mg->mg_len != -1) {
            len = S_sv_pos_b2u_midway(s, send, s + blen, STRLEN(mg->mg_len));
            found = true;
        }
    }
    if (!found || VK_utf8cache < 0) {
        const STRLEN real = Vesk_utf8_length(s, send);
        if (found && VK_utf8cache < 0 && real != len)
            S_utf8cache_panic("sv_pos_b2u", len, real, sv);
        len = real;
    }
    *offsetp = I32(len);
    if (VK_utf8cache)
        S_utf8_mg_pos_cache_update(sv, &mg, byte, len, blen);
}




/* ====================================================================== */
/* Comparison, collation and increment                                    */
/* ====================================================================== */
/* String comparison works on bytes; when one side is UTF-8 and the other
 * is not, the byte side is read as Latin-1 characters (upgraded, or the
 * UTF-8 side downgraded into a temporary copy), so equal characters
 * compare equal whatever their encoding. */

/* Magic type letter of the cached collation key. */
static constexpr int S_MG_COLLXFRM = 'o';
/* The key buffer starts with the collation generation it was made under. */
static constexpr STRLEN S_COLLXFRM_PREFIX = sizeof(U32);
/* The string of a comparison operand; null counts as empty. */
static inline const char* S_cmp_string(SV* sv, STRLEN* len) {
    if (!sv) {
        *len = 0;
        return "";
    }
    return SvPV_flags_const(sv, *len, SV_OPT_FETCH);
}

extern "C" I32 Vesk_sv_eq(SV* sv1, SV* sv2) {
    STRLEN cur1, cur2;
    char* tpv = nullptr;

    if (sv1 && sv1 == sv2 && (SvTHINKFIRST(sv1) || SvGMAGICAL(sv1))) {
        /* Fetching the second string could change the first: copy it. */
        STRLEN len;
        const char* pv = SvPV_flags_const(sv1, len, SV_OPT_FETCH);
        SV* copy = Vesk_sv_2mortal(Vesk_newSVpvn(pv, len));
        if (SvUTF8(sv1))
            SvUTF8_on(copy);
        sv1 = copy;
    }
    const char* pv1 = S_cmp_string(sv1, &cur1);
    const char* pv2 = S_cmp_string(sv2, &cur2);

    if (cur1 && cur2 && SvUTF8(sv1) != SvUTF8(sv2) && !IN_BYTES) {
        /* Recoding through an encoding object comes with its unit. */
        SV* utf8_side = SvUTF8(sv1) ? sv1 : sv2;
        const char** pvp = utf8_side == sv1 ? &pv1 : &pv2;
        STRLEN* curp = utf8_side == sv1 ? &cur1 : &cur2;
        bool is_utf8 = true;
        const U8* bytes = Vesk_bytes_from_utf8((const U8*)*pvp, curp, &is_utf8);
        if (is_utf8)
            return 0; /* a character above 255 equals no byte string */
        if ((const char*)bytes != *pvp)
            tpv = (char*)bytes;
        *pvp = (const char*)bytes;
    }

    I32 eq = 0;
    if (cur1 == cur2)
        eq = pv1 == pv2 || std::memcmp(pv1, pv2, cur1) == 0;
    if (tpv)
        Vesk_safesysfree(tpv);
    return eq;
}

extern "C" I32 Vesk_sv_cmp(SV* sv1, SV* sv2) {
    STRLEN cur1, cur2;
    char* tpv = nullptr;
    const char* pv1 = S_cmp_string(sv1, &cur1);
    const char* pv2 = S_cmp_string(sv2, &cur2);

    if (cur1 && cur2 && SvUTF8(sv1) != SvUTF8(sv2) && !IN_BYTES) {
        const bool upgrade_second = SvUTF8(sv1);
        const char** pvp = upgrade_second ? &pv2 : &pv1;
        STRLEN* curp = upgrade_second ? &cur2 : &cur1;
        tpv = (char*)Vesk_bytes_to_utf8((const U8*)*pvp, curp);
        *pvp = tpv;
    }

    I32 cmp;
    if (!cur1) {
        cmp = cur2 ? -1 : 0;
    } else if (!cur2) {
        cmp = 1;
    } else {
        const int r = std::memcmp(pv1, pv2, cur1 < cur2 ? cur1 : cur2);
        if (r)
            cmp = r < 0 ? -1 : 1;
        else
            cmp = cur1 == cur2 ? 0 : cur1 < cur2 ? -1 : 1;
    }
    if (tpv)
        Vesk_safesysfree(tpv);
    return cmp;
}

extern "C" I32 Vesk_sv_cmp_locale(SV* sv1, SV* sv2) {
    if (VK_collation_standard)
        return Vesk_sv_cmp(sv1, sv2);
    STRLEN len1 = 0, len2 = 0;
    const char* pv1 = sv1 ? Vesk_sv_collxfrm(sv1, &len1) : nullptr;
    const char* pv2 = sv2 ? Vesk_sv_collxfrm(sv2, &len2) : nullptr;
    if (!pv1 || !len1) {
        if (pv2 && len2)
            return -1;
        return Vesk_sv_cmp(sv1, sv2);
    }
    if (!pv2 || !len2)
        return 1;
    const int r = std::memcmp(pv1, pv2, len1 < len2 ? len1 : len2);
    if (r)
        return r < 0 ? -1 : 1;
    /* Keys that collate equal: order by the raw bytes, so sorting stays
     * deterministic. */
    return Vesk_sv_cmp(sv1, sv2);
}

extern "C" char* Vesk_sv_collxfrm(SV* sv, STRLEN* nxp) {
    MAGIC* mg = SvMAGICAL(sv) ? Vesk_mg_find(sv, S_MG_COLLXFRM) : nullptr;
    bool stale = !mg || !mg->mg_ptr;
    if (!stale) {
        U32 generation;
        std::memcpy(&generation, mg->mg_ptr, sizeof generation);
        stale = generation != VK_collation_ix;
    }
    if (stale) {
        if (mg && mg->mg_ptr) {
            Vesk_safesysfree(mg->mg_ptr);
            mg->mg_ptr = nullptr;
        }
        STRLEN len, xlen = 0;
        const char* s = SvPV_flags_const(sv, len, SV_OPT_FETCH);
        char* key = Vesk_mem_collxfrm(s, len, &xlen);
        if (key && !xlen) {
            /* An entry owns its buffer only while its length is positive;
             * an empty key compares as no key, so none is kept. */
            Vesk_safesysfree(key);
            key = nullptr;
        }
        if (key) {
            if (!mg)
                mg = Vesk_sv_magicext(sv, nullptr, S_MG_COLLXFRM, &VK_vtbl_collxfrm, nullptr, 0);
            mg->mg_ptr = key;
            mg->mg_len = I32(xlen);
        } else if (mg) {
            mg->mg_len = -1;
        }
    }
    if (mg && mg->mg_ptr) {
        *nxp = STRLEN(mg->mg_len);
        return mg->mg_ptr + S_COLLXFRM_PREFIX;
    }
    *nxp = 0;
    return nullptr;
}

static inline bool S_is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
static inline bool S_is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

/* What ++ and -- do first to a read-only, shared or reference value.
 * True when an overloaded method did the work. */
static bool S_incdec_thinkfirst(SV* sv, int slot) {
    if (SvIsCOW_shared_hash(sv))
        Vesk_sv_force_normal_flags(sv, 0);
    if (SvREADONLY(sv) && VK_curcop != &VK_compiling)
        Vesk_croak("%s", VK_no_modify);
    if (SvROK(sv)) {
        if (SvAMAGIC(sv) && S_amagic_unary(sv, slot))
            return true;
        const IV address = IV(reinterpret_cast<uintptr_t>(SvRV(sv)));
        Vesk_sv_unref_flags(sv, 0);
        Vesk_sv_setiv(sv, address);
    }
    return false;
}

/* A value without a usable string becomes the integer given. */
static void S_incdec_from_nothing(SV* sv, IV result) {
    if (SvTYPE(sv) == SVt_NULL)
        Vesk_sv_upgrade(sv, SVt_IV);
    else if (SvTYPE(sv) > SVt_IV && SvTYPE(sv) < SVt_PVIV)
        Vesk_sv_upgrade(sv, SVt_PVIV);
    (void)SvIOK_only(sv);
    SvIV_set(sv, result);
}

static inline bool S_is_integer_form(U32 flags) {
    return (flags & SVf_IOK) || (flags & (SVp_IOK | SVp_NOK)) == SVp_IOK;
}

/* The string increment: "aa9" -> "ab0", "Az" -> "Ba", "zz" -> "aaa".
 * The string is letters followed by digits; each position carries into
 * the one on its left, and a carry out of the first grows the string. */
static void S_magic_increment(SV* sv) {
    char* const start = SvPVX(sv);
    char* d = start + SvCUR(sv) - 1;
    for (; d >= start; --d) {
        if (S_is_ascii_digit(*d)) {
            if (*d < '9') {
                ++*d;
                return;
            }
            *d = '0';
        } else if (*d == 'z') {
            *d = 'a';
        } else if (*d == 'Z') {
            *d = 'A';
        } else {
            ++*d;
            return;
        }
    }
    char* buf = SvGROW(sv, SvCUR(sv) + 2);
    SvCUR_set(sv, SvCUR(sv) + 1);
    std::memmove(buf + 1, buf, SvCUR(sv));  /* the string and its NUL */
    buf[0] = S_is_ascii_digit(buf[1]) ? '1' : buf[1];
}

/* The integer case of ++: past IV_MAX the value goes unsigned, past
 * UV_MAX it becomes a double. */
static void S_inc_integer(SV* sv) {
    if (SvIsUV(sv)) {
        if (SvUVX(sv) == UV_MAX) {
            Vesk_sv_setnv(sv, S_NV_TWO_64);
        } else {
            (void)SvIOK_only_UV(sv);
            SvUV_set(sv, SvUVX(sv) + 1);
        }
    } else if (SvIVX(sv) == IV_MAX) {
        Vesk_sv_setuv(sv, UV(IV_MAX) + 1);
    } else {
        (void)SvIOK_only(sv);
        SvIV_set(sv, SvIVX(sv) + 1);
    }
}

extern "C" void Vesk_sv_inc(SV* sv) {
    if (!sv)
        return;
    SvGETMAGIC(sv);
    if (SvTHINKFIRST(sv) && S_incdec_thinkfirst(sv, AMG_INC))
        return;

    U32 flags = SvFLAGS(sv);
    if ((flags & (SVp_NOK | SVp_IOK)) == SVp_NOK) {
        /* A double that was never read as an integer may be one. */
        (void)SvIV(sv);
        flags = SvFLAGS(sv);
    }
    if (S_is_integer_form(flags)) {
        S_inc_integer(sv);
        return;
    }
    if (flags & SVp_NOK) {
        const NV was = SvNVX(sv);
        if (was >= S_NV_EXACT_INT)
            Vesk_ck_warner(S_WARN_IMPRECISION, "Lost precision when incrementing %f by 1", was);
        (void)SvNOK_only(sv);
        SvNV_set(sv, was + 1.0);
        return;
    }
    if (!(flags & SVp_POK) || SvCUR(sv) == 0) {
        S_incdec_from_nothing(sv, 1);
        return;
    }

    const char* d = SvPVX_const(sv);
    const char* const end = d + SvCUR(sv);
    while (d < end && S_is_ascii_alpha(*d))
        ++d;
    while (d < end && S_is_ascii_digit(*d))
        ++d;
    if (d == end) {
        S_magic_increment(sv);
        return;
    }

    const int numtype = Vesk_grok_number(SvPVX_const(sv), SvCUR(sv), nullptr);
    if (numtype && !(numtype & NUMTYPE_INFINITY)) {
        (void)Vesk_sv_2iv_flags(sv, SV_OPT_GMAGIC);
        if (SvIOK(sv)) {
            S_inc_integer(sv);
            return;
        }
        if (flags & SVp_NOK) {
            (void)SvNOK_only(sv);
            SvNV_set(sv, SvNVX(sv) + 1.0);
            return;
        }
    }
    Vesk_sv_setnv(sv, Vesk_my_atof(SvPVX_const(sv)) + 1.0);
}

/* The double case of --, shared by the step below the smallest IV. */
static void S_dec_double(SV* sv) {
    const NV was = SvNVX(sv);
    if (was <= -S_NV_EXACT_INT)
        Vesk_ck_warner(S_WARN_IMPRECISION, "Lost precision when decrementing %f by 1", was);
    (void)SvNOK_only(sv);
    SvNV_set(sv, was - 1.0);
}

/* The integer case of --. */
static void S_dec_integer(SV* sv) {
    if (SvIsUV(sv)) {
        if (SvUVX(sv) == 0) {
            (void)SvIOK_only(sv);
            SvIV_set(sv, -1);
        } else {
            (void)SvIOK_only_UV(sv);
            SvUV_set(sv, SvUVX(sv) - 1);
        }
    } else if (SvIVX(sv) == IV_MIN) {
        Vesk_sv_setnv(sv, NV(IV_MIN));
        S_dec_double(sv);
    } else {
        (void)SvIOK_only(sv);
        SvIV_set(sv, SvIVX(sv) - 1);
    }
}

extern "C" void Vesk_sv_dec(SV* sv) {
    if (!sv)
        return;
    SvGETMAGIC(sv);
    if (SvTHINKFIRST(sv) && S_incdec_thinkfirst(sv, AMG_DEC))
        return;

    const U32 flags = SvFLAGS(sv);
    if (S_is_integer_form(flags)) {
        S_dec_integer(sv);
        return;
    }
    if (flags & SVp_NOK) {
        S_dec_double(sv);
        return;
    }
    if (!(flags & SVp_POK)) {
        S_incdec_from_nothing(sv, -1);
        return;
    }
    const int numtype = Vesk_grok_number(SvPVX_const(sv), SvCUR(sv), nullptr);
    if (numtype && !(numtype & NUMTYPE_INFINITY)) {
        (void)Vesk_sv_2iv_flags(sv, SV_OPT_GMAGIC);
        if (SvIOK(sv)) {
            S_dec_integer(sv);
            return;
        }
        if (flags & SVp_NOK) {
            (void)SvNOK_only(sv);
            SvNV_set(sv, SvNVX(sv) - 1.0);
            return;
        }
    }
    Vesk_sv_setnv(sv, Vesk_my_atof(SvPVX_const(sv)) - 1.0);
}




/* ====================================================================== */
/* Constructors, mortals, references and blessing                         */
/* ====================================================================== */
/* A shared-key string value on a record the caller holds one share of. */
static SV* S_new_shared_key_sv(const HEK* hek, bool utf8)
{
    /* A new head has no body yet: the string body comes straight from its
     * list, every word of it set here (every key of a list of keys is one). */
    SV* const sv = S_new_SV();
    char* const block = (char*)S_new_body(SVt_PV);
    SvANY(sv) = block - VK_bodies_by_type[SVt_PV].offset;
    SvFLAGS(sv) = SVt_PV | SVf_READONLY | SVf_FAKE | SVf_POK | SVp_POK | (utf8 ? SVf_UTF8 : 0);
    SvPV_set(sv, (char*)HEK_KEY(hek));
    SvCUR_set(sv, (STRLEN)HEK_LEN(hek));
    SvLEN_set(sv, 0);
    return sv;
}

static inline void S_push_mortal(SV* sv)
{
    VK_TMPS_PUSH(sv);
}

SV* Vesk_newSV(STRLEN len)
{
    SV* const sv = S_new_SV();
    if (len) {
        Vesk_sv_upgrade(sv, SVt_PV);
        Vesk_sv_grow(sv, len + 1);
    }
    return sv;
}

SV* Vesk_newSVpvn(const char* s, STRLEN len)
{
    SV* const sv = S_new_SV();
    if (VK_LIKELY(s && len < GROW_LIMIT)) {
        /* What Vesk_sv_setpvn makes of a new value, in one step: a string
         * body, a buffer of the size Vesk_sv_grow gives, the bytes. */
        S_upgrade_null_to<SVt_PV>(sv);
        const STRLEN size = S_round_up(len + 1);
        char* const d = S_new_buffer(size);
        SvPV_set(sv, d);
        SvLEN_set(sv, size);
        memcpy(d, s, len);
        d[len] = '\0';
        SvCUR_set(sv, len);
        S_validate_string(sv);
        S_apply_taint(sv);
        return sv;
    }
    Vesk_sv_setpvn(sv, s, len);
    return sv;
}

SV* Vesk_newSVpv(const char* s, STRLEN len)
{
    return Vesk_newSVpvn(s, (s && !len) ? strlen(s) : len);
}

SV* Vesk_newSVpvn_flags(const char* s, STRLEN len, U32 flags)
{
    SV* const sv = Vesk_newSVpvn(s, len);
    SvFLAGS(sv) |= flags;
    if (flags & SVs_TEMP)
        S_push_mortal(sv);
    return sv;
}

/* A key record of the string table whose key value can take the record's
 * bytes as they are: neither a value key nor downgraded, private or
 * rehashed. */
static inline bool S_hek_shares_as_is(const HEK* hek)
{
    return HEK_LEN(hek) != HEf_SVKEY &&
           !(HEK_FLAGS(hek) & (HEKf_WASUTF8 | HEKf_REHASH | HEKf_UNSHARED));
}

static inline SV* S_new_sharing_key_sv(const HEK* hek)
{
    Vesk_share_hek_hek((HEK*)hek);
    return S_new_shared_key_sv(hek, HEK_FLAGS(hek) & HEKf_UTF8);
}

SV* Vesk_newSVhek(const HEK* hek)
{
    if (!hek)
        return S_new_SV();
    if (S_hek_shares_as_is(hek))
        return S_new_sharing_key_sv(hek);
    if (HEK_LEN(hek) == HEf_SVKEY)
        return Vesk_newSVsv(*(SV* const*)HEK_KEY(hek));

    const U8 hflags = HEK_FLAGS(hek);
    if (hflags & HEKf_WASUTF8) {
        STRLEN len = (STRLEN)HEK_LEN(hek);
        U8* const utf8 = Vesk_bytes_to_utf8((const U8*)HEK_KEY(hek), &len);
        SV* const sv = Vesk_newSVpvn((const char*)utf8, len);
        SvUTF8_on(sv);
        Vesk_safesysfree(utf8);
        return sv;
    }
    SV* const sv = Vesk_newSVpvn(HEK_KEY(hek), (STRLEN)HEK_LEN(hek));
    if (hflags & HEKf_UTF8)
        SvUTF8_on(sv);
    return sv;
}

SV* Vesk_newSVhek_mortal(const HEK* hek)
{
    if (VK_LIKELY(hek && S_hek_shares_as_is(hek))) {
        SV* const sv = S_new_sharing_key_sv(hek);
        S_push_mortal(sv);
        SvTEMP_on(sv);
        return sv;
    }
    return Vesk_sv_2mortal(Vesk_newSVhek(hek));
}

SV* Vesk_newSVpvn_share(const char* s, I32 len, U32 hash)
{
    bool utf8 = len < 0;
    STRLEN tmplen = utf8 ? (STRLEN)-(IV)len : (STRLEN)len;
    const char* key = s;
    if (utf8) {
        key = (const char*)Vesk_bytes_from_utf8((const U8*)s, &tmplen, &utf8);
    }
    if (!hash)
        hash = VESK_HASH(key, tmplen);
    HEK* const hek = Vesk_share_hek(key, utf8 ? -(I32)tmplen : (I32)tmplen, hash);
    SV* const sv = S_new_shared_key_sv(hek, utf8);
    if (key != s)
        Vesk_safesysfree((void*)key);
    return sv;
}

SV* Vesk_vnewSVpvf(const char* pat, va_list* args)
{
    SV* const sv = S_new_SV();
    Vesk_sv_vsetpvfn(sv, pat, strlen(pat), args, nullptr, 0, nullptr);
    return sv;
}

SV* Vesk_newSVpvf(const char* pat, ...)
{
    va_list args;
    va_start(args, pat);
    SV* const sv = Vesk_vnewSVpvf(pat, &args);
    va_end(args);
    return sv;
}

SV* Vesk_newSVnv(NV n)
{
    SV* const sv = S_new_SV();
    Vesk_sv_setnv(sv, n);
    return sv;
}

/* Vesk_sv_setiv's way for a new head, without its tests. */
SV* Vesk_newSViv(IV i)
{
    SV* const sv = S_new_SV();
    S_upgrade_null_to_iv(sv);
    (void)SvIOK_only(sv);
    SvIV_set(sv, i);
    S_taint_if_tainted(sv);
    return sv;
}

SV* Vesk_newSVuv(UV u)
{
    SV* const sv = S_new_SV();
    Vesk_sv_setuv(sv, u);
    return sv;
}

SV* Vesk_newSV_type(svtype type)
{
    SV* const sv = S_new_SV();
    switch (type) {
    case SVt_NULL:
        break;
    case SVt_PVAV:
        S_upgrade_null_to_av(sv);
        break;
    case SVt_PVHV:
        S_upgrade_null_to_hv(sv);
        break;
    default:
        Vesk_sv_upgrade(sv, type);
        break;
    }
    return sv;
}

SV* Vesk_newRV_noinc(SV* referent)
{
    SV* const sv = S_new_SV();
    S_upgrade_null_to_iv(sv);
    SvTEMP_off(referent);
    SvRV_set(sv, referent);
    SvROK_on(sv);
    return sv;
}

SV* Vesk_newRV(SV* referent)
{
    return Vesk_newRV_noinc(SvREFCNT_inc(referent));
}

SV* Vesk_newSVsv(SV* old)
{
    if (!old)
        return nullptr;
    if (SvIS_FREED(old)) {
        Vesk_ck_warner_d(CAT_INTERNAL, "semi-panic: attempt to dup freed string");
        return nullptr;
    }
    SV* const sv = S_new_SV();
    Vesk_sv_setsv_flags(sv, old, SV_OPT_GMAGIC | SV_OPT_NOSTEAL);
    return sv;
}

/* The string copy of S_copy_plain: the new value takes the source's type
 * and a buffer of its own, and keeps the numeric forms that type holds. */
[[gnu::noinline]] static void S_copy_plain_string(SV* sv, SV* old, U32 f)
{
    const svtype type = svtype(f & SVTYPEMASK);
    if (type == SVt_PV)
        S_setsv_fresh_as<SVt_PV>(sv, old, f);
    else if (type == SVt_PVIV)
        S_setsv_fresh_as<SVt_PVIV>(sv, old, f);
    else
        S_setsv_fresh_as<SVt_PVNV>(sv, old, f);
}

/* The number copy of S_copy_plain: a value of a string type that holds
 * no string, only numbers or nothing; the new value takes its type and the
 * numbers that type has room for, as the general copy gives them. A
 * string-only type holding a number is not copied here: false. */
[[gnu::noinline]] static bool S_copy_plain_numbers(SV* sv, SV* old, U32 f)
{
    const svtype type = svtype(f & SVTYPEMASK);
    if (type == SVt_PV) {
        if (f & (SVp_IOK | SVp_NOK))
            return false;
        S_upgrade_null_to<SVt_PV>(sv);
        return true;
    }
    if (type == SVt_PVIV) {
        if (f & SVp_NOK)
            return false;
        S_upgrade_null_to<SVt_PVIV>(sv);
    } else {
        S_upgrade_null_to<SVt_PVNV>(sv);
    }
    U32 forms = 0;
    if (f & SVp_IOK) {
        SvIV_set(sv, SvIVX(old));
        forms |= f & (SVf_IOK | SVp_IOK | SVf_IVisUV);
    }
    if (type == SVt_PVNV && (f & SVp_NOK)) {
        SvNV_set(sv, SvNVX(old));
        forms |= f & (SVf_NOK | SVp_NOK);
    }
    SvFLAGS(sv) |= forms;
    return true;
}

/* A copy of an undefined value, a plain integer, double, string or
 * reference, or of a string type holding only numbers or nothing, into
 * the new value `sv`: what the general copy gives a new
 * value from such a source (its type, its forms and OK bits; a copied
 * reference is strong; a read-only string, a constant, gives a writable
 * copy). A string that is shared, offset or a temporary (whose buffer a
 * copy may take over), and anything else, is not copied here: false. */
template <bool PV_IN_LINE = false>
[[gnu::always_inline]] static inline bool S_copy_plain(SV* sv, SV* old)
{
    const U32 f = SvFLAGS(old);
    const U32 type = f & SVTYPEMASK;
    if (type == SVt_IV) {
        if (f & SVf_IOK) {
            SvANY(sv) = (char*)&sv->sv_u - VK_bodies_by_type[SVt_IV].offset;
            SvIV_set(sv, SvIVX(old));
            SvFLAGS(sv) = SVt_IV | SVf_IOK | SVp_IOK | (f & SVf_IVisUV);
            return true;
        }
        if (f & SVf_ROK) {
            SvANY(sv) = (char*)&sv->sv_u - VK_bodies_by_type[SVt_IV].offset;
            SvRV_set(sv, SvREFCNT_inc_NN(SvRV(old)));
            SvFLAGS(sv) = SVt_IV | SVf_ROK;
            return true;
        }
        return false;
    }
    if (type == SVt_NV) {
        if (!(f & SVf_NOK))
            return false;
        SvANY(sv) = S_new_body(SVt_NV);
        SvNV_set(sv, SvNVX(old));
        SvFLAGS(sv) = SVt_NV | SVf_NOK | SVp_NOK;
        return true;
    }
    if (type == SVt_NULL)
        return true;
    if (type >= SVt_PV && type <= SVt_PVNV &&
        (f & (SVf_POK | SVp_POK | SVf_ROK | SVf_FAKE | SVf_OOK | SVs_TEMP)) == (SVf_POK | SVp_POK)) {
        if (PV_IN_LINE && type == SVt_PV)
            S_setsv_fresh_as<SVt_PV>(sv, old, f);
        else
            S_copy_plain_string(sv, old, f);
        return true;
    }
    if (type >= SVt_PV && type <= SVt_PVNV &&
        !(f & (SVf_POK | SVp_POK | SVp_SCREAM | SVf_THINKFIRST | SVf_OOK)))
        return S_copy_plain_numbers(sv, old, f);
    return false;
}

SV* Vesk_newSVsv_plain(SV* old)
{
    SV* const sv = S_new_SV();
    if (VK_LIKELY(S_copy_plain(sv, old)))
        return sv;
    S_del_SV(sv);
    return nullptr;
}

/* Copies of values made as Vesk_newSVsv_plain makes them, from the
 * first up to the first it leaves to its caller (a null one too): each
 * copy goes into `dst` and over its value in `src`. Returns how many. */
SSize_t Vesk_plain_copies_into(SV** dst, SV** src, SSize_t n)
{
    SSize_t i = 0;
    for (; i < n && src[i]; i++) {
        SV* const copy = S_new_SV();
        if (VK_UNLIKELY(!S_copy_plain(copy, src[i]))) {
            S_del_SV(copy);
            break;
        }
        dst[i] = copy;
        src[i] = copy;
    }
    return i;
}

/* Copies of an array's first `n` elements into `dst` as
 * Vesk_plain_copies_into makes them, a hole copied as undef, up to the
 * first it leaves to its caller. Returns how many. */
SSize_t Vesk_plain_copies_of(SV** dst, SV* const* src, SSize_t n)
{
    SSize_t i = 0;
    for (; i < n; i++) {
        SV* const copy = S_new_SV();
        if (VK_UNLIKELY(!S_copy_plain(copy, src[i] ? src[i] : &VK_sv_undef))) {
            S_del_SV(copy);
            break;
        }
        dst[i] = copy;
    }
    return i;
}

/* ---- Arrays made from lists of values --------------------------------
 * Made here rather than with the other array calls: the head, the body and
 * the plain copies are all made in line. */

/* Options of the copies Vesk_av_make makes: get magic runs and the
 * source's buffer is never taken over. */
static constexpr I32 SV_OPT_AV_MAKE = SV_OPT_GMAGIC | SV_OPT_NOSTEAL | SV_OPT_SHARE_KEYS |
                                      SV_OPT_COW_SVSETSV;
static_assert(SV_OPT_AV_MAKE == 0x612, "copy options of av_make");

/* An element block, in line where an array is made: a short one from the
 * string buffer pool, a longer one from the allocator. */
[[gnu::always_inline]] static inline SV** S_new_av_block(size_t bytes)
{
    return (SV**)S_new_buffer(bytes);
}

void* Vesk_av_new_block(size_t bytes)
{
    return S_new_av_block(bytes);
}

void Vesk_av_free_block(void* block)
{
    if (block)
        S_free_buffer((char*)block);
}

/* A new array of `size` (above 0) slots, all of them counted as its
 * elements, which the caller stores before anything can look at it: what
 * S_upgrade_null_to_av and a block of that size make, each field written
 * once. */
[[gnu::always_inline]] static inline AV* S_new_av_of_size(I32 size)
{
    SV* const head = S_new_SV();
    XPVAV* const body = (XPVAV*)((char*)S_new_body(SVt_PVAV) - VK_bodies_by_type[SVt_PVAV].offset);
    SV** const ary = S_new_av_block((MEM_SIZE)size * sizeof(SV*));
    body->xav_fill = size - 1;
    body->xav_max = size - 1;
    body->xav_alloc = ary;
    body->xmg_u.xmg_magic = nullptr;
    body->xmg_stash = nullptr;
    SvANY(head) = body;
    head->sv_u.svu_array = ary;
    SvFLAGS(head) = SVt_PVAV | SVf_REAL;
    return (AV*)head;
}

[[gnu::always_inline]] static inline AV* S_av_make(I32 size, SV** strp)
{
    if (size <= 0) {
        SV* const head = S_new_SV();
        S_upgrade_null_to_av(head);
        return (AV*)head;
    }
    AV* const av = S_new_av_of_size(size);
    SV** const ary = AvARRAY(av);
    for (I32 i = 0; i < size; i++) {
        SV* const copy = S_new_SV();
        if (VK_LIKELY(S_copy_plain(copy, strp[i]))) {
            ary[i] = copy;
            continue;
        }
        /* A destructor or magic may run inside the assignment: keep the
         * array consistent at every step. */
        ary[i] = copy;
        Vesk_sv_setsv_flags(copy, strp[i], SV_OPT_AV_MAKE);
    }
    return av;
}

AV* Vesk_av_make(I32 size, SV** strp)
{
    return S_av_make(size, strp);
}

/* A new temporary reference to the new array or hash `referent`, which it
 * takes over, for the caller to enter on the temporaries stack. */
static inline SV* S_new_temp_rv(SV* referent)
{
    SV* const rv = S_new_SV();
    S_upgrade_null_to_iv(rv);
    SvRV_set(rv, referent);
    SvFLAGS(rv) |= SVf_ROK | SVs_TEMP;
    return rv;
}

/* A new mortal reference to the new array or hash `referent`, which it
 * takes over. */
static inline SV* S_new_mortal_rv(SV* referent)
{
    SV* const rv = S_new_temp_rv(referent);
    S_push_mortal(rv);
    return rv;
}

SV* Vesk_newRV_av_make_mortal(I32 size, SV** strp)
{
    AV* const av = S_av_make(size, strp);
    return S_new_mortal_rv((SV*)av);
}

/* The same of no values, `[]`, with nothing to copy. */
SV* Vesk_newRV_empty_av_mortal(void)
{
    SV* const head = S_new_SV();
    S_upgrade_null_to_av(head);
    return S_new_mortal_rv(head);
}

/* And of an empty hash, `{}`. */
SV* Vesk_newRV_empty_hv_mortal(void)
{
    SV* const head = S_new_SV();
    S_upgrade_null_to_hv(head);
    return S_new_mortal_rv(head);
}

/* A temporary that its entry on the temporaries stack alone holds, of a
 * kind whose copy would carry exactly its flags and value: an integer, a
 * double, undef or a strong reference, with nothing else set. */
static inline bool S_mortal_copies_exactly(const SV* sv)
{
    if (SvREFCNT(sv) != 1)
        return false;
    const U32 f = SvFLAGS(sv) & ~SVf_IVisUV;
    /* a reference first, a tree's node, with a branch of its own */
    if (VK_LIKELY(f == (SVt_IV | SVf_ROK | SVs_TEMP)))
        return true;
    return f == (SVt_IV | SVf_IOK | SVp_IOK | SVs_TEMP) ||
           (f == (SVt_NV | SVf_NOK | SVp_NOK | SVs_TEMP)) || SvFLAGS(sv) == (SVt_NULL | SVs_TEMP);
}

/* Vesk_newRV_av_take_mortals for `size` values, or for `Fixed` of them
 * where it is not 0 (a pair, the usual tree node, with its loops
 * unrolled). */
template <I32 Fixed>
[[gnu::always_inline]] static inline SV* S_take_mortals(I32 size, SV** strp)
{
    const I32 n = Fixed ? Fixed : size;
    if (n <= 0 || VK_tmps_ix - n < VK_tmps_floor)
        return nullptr;
    SV** const entries = VK_tmps_stack + VK_tmps_ix - n + 1;
#pragma GCC unroll 2
    for (I32 i = 0; i < n; i++) {
        if (entries[i] != strp[i] || !S_mortal_copies_exactly(strp[i]))
            return nullptr;
    }
    AV* const av = S_new_av_of_size(n);
    SV** const ary = AvARRAY(av);
    for (I32 i = 0; i < n; i++) {
        SV* const sv = entries[i];
        SvTEMP_off(sv);
        ary[i] = sv;
        entries[i] = nullptr;
    }
    /* the reference takes the first value's entry, where its push after
     * the values' would put it */
    SV* const rv = S_new_temp_rv((SV*)av);
    entries[0] = rv;
    VK_tmps_ix -= n - 1;
    return rv;
}

SV* Vesk_newRV_av_take_mortals(I32 size, SV** strp)
{
    return size == 2 ? S_take_mortals<2>(size, strp) : S_take_mortals<0>(size, strp);
}

SV* Vesk_sv_newmortal(void)
{
    SV* const sv = S_new_SV();
    SvFLAGS(sv) = SVs_TEMP;
    S_push_mortal(sv);
    return sv;
}

/* Vesk_sv_mortalcopy of what its calls-free path leaves. */
[[gnu::noinline]] static SV* S_mortalcopy_general(SV* old)
{
    SV* const sv = S_new_SV();
    /* A plain integer, number, reference or string, the usual result
     * returned from a sub, is copied in line. */
    if (old && S_copy_plain<true>(sv, old)) {
        SvFLAGS(sv) |= SVs_TEMP;
        S_push_mortal(sv);
        return sv;
    }
    Vesk_sv_setsv_flags(sv, old, SV_OPT_ASSIGN);
    S_push_mortal(sv);
    SvTEMP_on(sv);
    return sv;
}

/* Vesk_sv_mortalcopy of a plain string of the string-only type, as
 * S_copy_plain copies it. */
[[gnu::noinline]] static SV* S_mortalcopy_string(SV* old, U32 f)
{
    SV* const sv = S_new_SV();
    S_setsv_fresh_as<SVt_PV>(sv, old, f);
    SvFLAGS(sv) |= SVs_TEMP;
    S_push_mortal(sv);
    return sv;
}

/* A mortal copy of an integer, a double, a reference or undef, the most
 * common results returned from a sub, is made with no call while a head,
 * a number's body and a temporaries slot are at hand: what
 * S_copy_plain gives, marked a temporary. */
SV* Vesk_sv_mortalcopy(SV* old)
{
    if (VK_UNLIKELY(!old))
        return S_mortalcopy_general(old);
    const U32 f = SvFLAGS(old);
    const U32 type = f & SVTYPEMASK;
    /* strings and the rest go at once */
    if (type > SVt_NV) {
        if (type == SVt_PV && (f & (SVf_POK | SVp_POK | SVf_ROK | SVf_FAKE | SVf_OOK | SVs_TEMP)) ==
                                  (SVf_POK | SVp_POK))
            return S_mortalcopy_string(old, f);
        return S_mortalcopy_general(old);
    }
    SV* const sv = VK_sv_root;
    if (VK_UNLIKELY(!sv || VK_tmps_ix + 1 >= VK_tmps_max))
        return S_mortalcopy_general(old);
    void* const nv_body = VK_body_roots[SVt_NV];
    const bool in_head = type == SVt_IV && (f & (SVf_IOK | SVf_ROK));
    const bool as_nv = type == SVt_NV && (f & SVf_NOK) && nv_body;
    if (!(in_head || as_nv || type == SVt_NULL))
        return S_mortalcopy_general(old);
    VK_sv_root = (SV*)sv->sv_any;
    ++VK_sv_count;
    sv->sv_refcnt = 1;
    if (as_nv) {
        VK_body_roots[SVt_NV] = *(void**)nv_body;
        SvANY(sv) = nv_body;
        SvNV_set(sv, SvNVX(old));
        SvFLAGS(sv) = SVt_NV | SVf_NOK | SVp_NOK | SVs_TEMP;
    } else if (type == SVt_NULL) {
        SvANY(sv) = nullptr;
        SvFLAGS(sv) = SVs_TEMP;
    } else if (f & SVf_IOK) {
        SvANY(sv) = (char*)&sv->sv_u - VK_bodies_by_type[SVt_IV].offset;
        SvIV_set(sv, SvIVX(old));
        SvFLAGS(sv) = SVt_IV | SVf_IOK | SVp_IOK | (f & SVf_IVisUV) | SVs_TEMP;
    } else {
        SvANY(sv) = (char*)&sv->sv_u - VK_bodies_by_type[SVt_IV].offset;
        SvRV_set(sv, SvREFCNT_inc_NN(SvRV(old)));
        SvFLAGS(sv) = SVt_IV | SVf_ROK | SVs_TEMP;
    }
    VK_tmps_stack[++VK_tmps_ix] = sv;
    return sv;
}

SV* Vesk_sv_2mortal(SV* sv)
{
    if (!sv)
        return nullptr;
    if (SvREADONLY(sv) && S_is_immortal(sv))
        return sv;
    S_push_mortal(sv);
    SvTEMP_on(sv);
    return sv;
}

SV* Vesk_newSVrv(SV* rv, const char* classname)
{
    SV* const sv = S_new_SV();
    if (SvTHINKFIRST(rv))
        Vesk_sv_force_normal_flags(rv, SV_OPT_COW_DROP_PV);
    if (SvROK(rv))
        SvFLAGS(SvRV(rv)) &= ~SVf_OVERLOAD;

    const svtype type = SvTYPE(rv);
    if (type >= SVt_PVMG) {
        const U32 refcnt = SvREFCNT(rv);
        SvREFCNT(rv) = 0;
        Vesk_sv_clear(rv);
        SvFLAGS(rv) = 0;
        SvREFCNT(rv) = refcnt;
        Vesk_sv_upgrade(rv, SVt_IV);
    } else if (SvROK(rv)) {
        SvREFCNT_dec(SvRV(rv));
    } else {
        Vesk_sv_prepare_for_rv(rv);
    }
    SvOK_off(rv);
    SvRV_set(rv, sv);
    SvROK_on(rv);
    if (classname)
        Vesk_sv_bless(rv, Vesk_gv_stashpv(classname, GVFETCH_ADD));
    return sv;
}

SV* Vesk_sv_setref_pv(SV* rv, const char* classname, void* pv)
{
    if (!pv) {
        Vesk_sv_setsv_flags(rv, &VK_sv_undef, SV_OPT_ASSIGN);
        SvSETMAGIC(rv);
    } else {
        Vesk_sv_setiv(Vesk_newSVrv(rv, classname), (IV)(uintptr_t)pv);
    }
    return rv;
}

SV* Vesk_sv_setref_iv(SV* rv, const char* classname, IV iv)
{
    Vesk_sv_setiv(Vesk_newSVrv(rv, classname), iv);
    return rv;
}

SV* Vesk_sv_setref_uv(SV* rv, const char* classname, UV uv)
{
    Vesk_sv_setuv(Vesk_newSVrv(rv, classname), uv);
    return rv;
}

SV* Vesk_sv_setref_nv(SV* rv, const char* classname, NV nv)
{
    Vesk_sv_setnv(Vesk_newSVrv(rv, classname), nv);
    return rv;
}

SV* Vesk_sv_setref_pvn(SV* rv, const char* classname, const char* pv, STRLEN n)
{
    Vesk_sv_setpvn(Vesk_newSVrv(rv, classname), pv, n);
    return rv;
}

SV* Vesk_sv_bless(SV* sv, HV* stash)
{
    if (!SvROK(sv))
        Vesk_croak("Can't bless non-reference value");
    SV* const tmpref = SvRV(sv);
    if (SvFLAGS(tmpref) & (SVs_OBJECT | SVf_READONLY)) {
        if (SvIsCOW_shared_hash(tmpref))
            Vesk_sv_force_normal_flags(tmpref, 0);
        if (SvREADONLY(tmpref))
            Vesk_croak("%s", VK_no_modify);
        if (SvOBJECT(tmpref)) {
            SvREFCNT_dec(SvSTASH(tmpref));
            if (SvTYPE(tmpref) != SVt_PVIO)
                --VK_sv_objcount;
        }
    }
    SvOBJECT_on(tmpref);
    if (SvTYPE(tmpref) != SVt_PVIO)
        ++VK_sv_objcount;
    SvUPGRADE(tmpref, SVt_PVMG);
    SvSTASH_set(tmpref, (HV*)SvREFCNT_inc(stash));

    if (VK_amagic_generation && stash && Vesk_Gv_AMupdate && Vesk_Gv_AMupdate(stash, false))
        SvFLAGS(tmpref) |= SVf_OVERLOAD;
    else
        SvFLAGS(tmpref) &= ~SVf_OVERLOAD;

    if (SvSMAGICAL(tmpref) && (Vesk_mg_find(tmpref, '~') || Vesk_mg_find(tmpref, 'U')))
        Vesk_mg_set(tmpref);
    return sv;
}

static inline bool S_is_vstring(const SV* sv)
{
    return SvMAGICAL(sv) && Vesk_mg_find(sv, 'V');
}

const char* Vesk_sv_reftype(const SV* sv, int ob)
{
    if (ob && SvOBJECT(sv)) {
        HV* const stash = SvSTASH(sv);
        const char* const name = stash ? HvNAME(stash) : nullptr;
        return name ? name : "__ANON__";
    }
    switch (SvTYPE(sv)) {
    case SVt_NULL:
    case SVt_IV:
    case SVt_NV:
    case SVt_PV:
    case SVt_PVIV:
    case SVt_PVNV:
    case SVt_PVMG:
        if (S_is_vstring(sv))
            return "VSTRING";
        return SvROK(sv) ? "REF" : "SCALAR";
    case SVt_BIND:   return "BIND";
    case SVt_REGEXP: return "REGEXP";
    case SVt_PVGV:   return isGV_with_GP(sv) ? "GLOB" : "SCALAR";
    case SVt_PVLV:
        if (SvROK(sv))
            return "REF";
        return (LvTYPE(sv) == 't' || LvTYPE(sv) == 'T') ? "SCALAR" : "LVALUE";
    case SVt_PVAV:   return "ARRAY";
    case SVt_PVHV:   return "HASH";
    case SVt_PVCV:   return "CODE";
    case SVt_PVFM:   return "FORMAT";
    case SVt_PVIO:   return "IO";
    default:         return "UNKNOWN";
    }
}

int Vesk_sv_isobject(SV* sv)
{
    if (!sv)
        return 0;
    SvGETMAGIC(sv);
    return SvROK(sv) && SvOBJECT(SvRV(sv)) ? 1 : 0;
}

int Vesk_sv_isa(SV* sv, const char* name)
{
    if (!sv)
        return 0;
    SvGETMAGIC(sv);
    if (!SvROK(sv) || !SvOBJECT(SvRV(sv)))
        return 0;
    HV* const stash = SvSTASH(SvRV(sv));
    const char* const stash_name = stash ? HvNAME(stash) : nullptr;
    return stash_name && strcmp(stash_name, name) == 0 ? 1 : 0;
}

void Vesk_sv_unref_flags(SV* ref, U32 flags)
{
    SV* const target = SvRV(ref);
    if (SvWEAKREF(ref)) {
        Vesk_sv_del_backref(target, ref);
        SvWEAKREF_off(ref);
        SvRV_set(ref, nullptr);
        return;
    }
    SvRV_set(ref, nullptr);
    SvROK_off(ref);
    /* The last reference makes its referent mortal rather than freeing it:
     * an element being assigned from may still be read this statement. */
    if (SvREFCNT(target) != 1 || (flags & SV_OPT_UNREF_NOW))
        SvREFCNT_dec(target);
    else
        Vesk_sv_2mortal(target);
}

/* A glob copy becomes a plain string: a star and the glob's full name. */
static void S_sv_unglob(SV* sv)
{
    SvFAKE_off(sv);
    SV* const name = Vesk_sv_newmortal();
    Vesk_gv_efullname4(name, (GV*)sv, "*", true);
    if (GvGP(sv)) {
        HV* const stash = GvSTASH(sv);
        if (GvCV(sv) && !GvCVGEN(sv) && stash && HvNAME(stash))
            Vesk_mro_method_changed_in(stash);
        Vesk_gp_free((GV*)sv);
    }
    if (GvSTASH(sv)) {
        Vesk_sv_del_backref((SV*)GvSTASH(sv), sv);
        GvSTASH(sv) = nullptr;
    }
    GvFLAGS(sv) &= ~(U64)GVf_MULTI;
    if (GvNAME_HEK(sv))
        Vesk_unshare_hek(GvNAME_HEK(sv));
    isGV_with_GP_off(sv);

    /* Only the magic chain and the stash survive into the string body. */
    XPVMG* const old_body = SV_BODY(sv);
    char* const block = (char*)S_new_body(SVt_PVMG);
    S_zero_body(block, SVt_PVMG);
    XPVMG* const body = (XPVMG*)(block - VK_bodies_by_type[SVt_PVMG].offset);
    body->xmg_u = old_body->xmg_u;
    body->xmg_stash = old_body->xmg_stash;
    SvANY(sv) = body;
    sv->sv_u.svu_pv = nullptr;
    SvFLAGS(sv) = (SvFLAGS(sv) & ~SVTYPEMASK) | SVt_PVMG;
    S_del_body(SVt_PVGV, old_body);

    Vesk_sv_setsv_flags(sv, name, 0);
}

static MAGIC* S_taint_magic(SV* sv)
{
    if (SvTYPE(sv) < SVt_PVMG || !SvMAGIC(sv))
        return nullptr;
    return Vesk_mg_find(sv, 't');
}

void Vesk_sv_untaint(SV* sv)
{
    MAGIC* const mg = S_taint_magic(sv);
    if (mg)
        mg->mg_len &= ~1;
}

bool Vesk_sv_tainted(SV* sv)
{
    const MAGIC* const mg = S_taint_magic(sv);
    return mg && (mg->mg_len & 1);
}



/* ====================================================================== */
/* Formatted output engine                                                */
/* ====================================================================== */
/* The engine works on a byte target and reads values through an argops
 * table (sv.h); the value-facing calls at the end of this section adapt
 * a value to both. Invariants: a directive either emits exactly one piece
 * (or one piece per vector element) or, when invalid, its own bytes and
 * takes no argument; the target's `cur` only grows, and is published
 * after every piece. */

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

const struct vesk_curop_names* VK_curop_names = nullptr;
char*  VK_efloatbuf = nullptr;
STRLEN VK_efloatsize = 0;

/* Room for four 64-bit integers in decimal (20 digits each), the 15
 * significant digits of a double and 32 bytes of sign, point, exponent and
 * format letters: integer digits, the %.Ng fast path and the floating
 * format string are all built here without allocating. */
static constexpr size_t FMT_DIGIT_BUFSIZE = 4 * 20 + 15 + 32;
static_assert(FMT_DIGIT_BUFSIZE == 127);
/* The longest extended UTF-8 sequence (a 64-bit code point): "%c"
 * encodes into the digit buffer, which must hold it. */
static constexpr size_t FMT_UTF8_MAXBYTES = 13;
static_assert(FMT_UTF8_MAXBYTES <= FMT_DIGIT_BUFSIZE);
/* %.Ng takes the fast path for 1 to this many significant digits; the
 * result (sign, point, exponent included) still fits the digit buffer. */
static constexpr unsigned FMT_FAST_G_MAXDIGITS = 101;
/* Slack kept above the estimate of a floating conversion's length: the
 * sign, point, exponent and NUL the estimate leaves out. */
static constexpr STRLEN FMT_EFLOAT_SLACK = 20;
static constexpr STRLEN FMT_EFLOAT_EXTRA = 40;
/* Decimal digits per binary digit of the integer part, as 146/485
 * (a close upper bound of log10(2)). */
static constexpr long FMT_LOG10_2_NUM = 146;
static constexpr long FMT_LOG10_2_DEN = 485;
/* Default precision of e, f and g. */
static constexpr STRLEN FMT_DEFAULT_PRECISION = 6;
/* Category numbers the engine warns under. */
static constexpr U32 WARN_PRINTF = 34;
static constexpr U32 WARN_UNINITIALIZED = 41;
static constexpr U32 WARN_INTERNAL = 24;


/* ---- UTF-8 on bytes (the forms the engine needs) ---------------------- */

/* Walking a vector string accepts anything, so that every byte sequence
 * gives some code: empty, FE/FF leads, surrogates and U+FFFF pass. */
static constexpr U32 FMT_VECTOR_UTF8_FLAGS = 0x69;

static STRLEN S_fmt_uv_to_utf8(U8* d, UV uv) {
    return (STRLEN)(Vesk_uvuni_to_utf8_flags(d, uv, 0) - d);
}

/* Never steps by nothing and never past `e`. */
static UV S_fmt_utf8_decode(const U8* s, const U8* e, STRLEN* retlen) {
    const STRLEN left = (STRLEN)(e - s);
    STRLEN len = 0;
    const UV uv = Vesk_utf8n_to_uvuni(s, left, &len, FMT_VECTOR_UTF8_FLAGS);
    *retlen = (len == 0 || len > left) ? 1 : len;
    return uv;
}

static STRLEN S_fmt_utf8_chars(const char* s, STRLEN n) {
    STRLEN chars = 0;
    for (STRLEN i = 0; i < n; ++chars)
        i += UTF8SKIP(s + i);
    return chars;
}

static STRLEN S_fmt_utf8_bytes_of(const char* s, STRLEN n, STRLEN chars) {
    STRLEN i = 0;
    while (chars-- && i < n)
        i += UTF8SKIP(s + i);
    return i < n ? i : n;
}

static STRLEN S_fmt_upgraded_len(const char* s, STRLEN n) {
    STRLEN extra = 0;
    for (STRLEN i = 0; i < n; ++i)
        extra += (U8)s[i] >> 7;
    return n + extra;
}

static void S_fmt_upgrade_copy(const char* s, STRLEN n, std::string* out) {
    out->clear();
    out->reserve(S_fmt_upgraded_len(s, n));
    for (STRLEN i = 0; i < n; ++i) {
        U8 c = (U8)s[i];
        if (c < 0x80) {
            out->push_back((char)c);
        } else {
            out->push_back((char)(0xC0 | (c >> 6)));
            out->push_back((char)(0x80 | (c & 0x3F)));
        }
    }
}

/* ---- target ----------------------------------------------------------- */

/* Overflow-checked size arithmetic: every size the engine asks for goes
 * through here, so a wrap dies instead of under-allocating. */
[[noreturn]] static void S_fmt_memory_wrap(void) {
    Vesk_croak("%s", VK_memory_wrap);
}

static void S_fmt_reserve(vesk_fmt_target* t, STRLEN more) {
    STRLEN need;
    if (__builtin_add_overflow(t->cur, more, &need) || __builtin_add_overflow(need, 1, &need))
        S_fmt_memory_wrap();
    if (need > t->len)
        t->grow(t, need);
}

static void S_fmt_finish(vesk_fmt_target* t) {
    t->pv[t->cur] = '\0';
    t->commit(t);
}

static void S_fmt_append(vesk_fmt_target* t, const char* s, STRLEN n) {
    S_fmt_reserve(t, n);
    memcpy(t->pv + t->cur, s, n);
    t->cur += n;
    S_fmt_finish(t);
}

/* The target's text becomes UTF-8: each byte of 0x80 and above turns into
 * two, converted from the end so that it can be done in place. */
static void S_fmt_target_upgrade(vesk_fmt_target* t) {
    if (t->utf8)
        return;
    STRLEN newlen = S_fmt_upgraded_len(t->pv, t->cur);
    if (newlen != t->cur) {
        S_fmt_reserve(t, newlen - t->cur);
        char* s = t->pv + t->cur;
        char* d = t->pv + newlen;
        while (s > t->pv) {
            U8 c = (U8)*--s;
            if (c < 0x80) {
                *--d = (char)c;
            } else {
                *--d = (char)(0x80 | (c & 0x3F));
                *--d = (char)(0xC0 | (c >> 6));
            }
        }
        t->cur = newlen;
    }
    t->utf8 = true;
    S_fmt_finish(t);
}

/* ---- names of the running op ----------------------------------------- */

/* `VK_curop_names`, when set, stands in for the running op (tests, and
 * callers that format on an op's behalf). */
static const char* S_fmt_op_desc(void) {
    if (VK_curop_names)
        return VK_curop_names->desc;
    return VK_op ? OP_DESC(VK_op) : "sv_vcatpvfn()";
}

static const char* S_fmt_op_name(void) {
    if (VK_curop_names)
        return VK_curop_names->name;
    return VK_op ? OP_NAME(VK_op) : "sv_vcatpvfn";
}

/* 1 under the printf operator, 2 under sprintf, 0 otherwise. */
static int S_fmt_printf_kind(void) {
    if (VK_curop_names)
        return VK_curop_names->printf_kind;
    if (!VK_op)
        return 0;
    return VK_op->type == OP_PRTF ? 1 : VK_op->type == OP_SPRINTF ? 2 : 0;
}

/* ---- small readers ---------------------------------------------------- */

[[noreturn]] static void S_fmt_number_overflow(void) {
    Vesk_croak("Integer overflow in format string for %s", S_fmt_op_name());
}

/* A directive number (index or width): starts with 1-9, so that a leading
 * '0' stays a flag; it must fit a signed 32-bit integer. */
static I32 S_expect_number(const char** pattern) {
    const char* p = *pattern;
    if (*p < '1' || *p > '9')
        return 0;
    I32 var = 0;
    while (*p >= '0' && *p <= '9') {
        if (__builtin_mul_overflow(var, 10, &var) || __builtin_add_overflow(var, *p - '0', &var))
            S_fmt_number_overflow();
        ++p;
    }
    *pattern = p;
    return var;
}

/* Precision digits after '.', leading zeros allowed, none meaning 0. They
 * are held to the same signed 32-bit limit as a width: an unbounded count
 * would wrap and ask for a piece of the wrapped size. */
static I32 S_expect_precision(const char** pattern) {
    const char* p = *pattern;
    I32 var = 0;
    while (*p >= '0' && *p <= '9') {
        if (__builtin_mul_overflow(var, 10, &var) || __builtin_add_overflow(var, *p - '0', &var))
            S_fmt_number_overflow();
        ++p;
    }
    *pattern = p;
    return var;
}

/* "%.0f": round half to even in 64-bit integers, for magnitudes below
 * 2**64. Writes the digits backwards before `end`; false when the value is
 * out of that range (or NaN) and the general form must do it. From 2**52
 * up every double is an integer, and adding 0.5 there would round to the
 * even neighbour instead (2**52 + 1 would print as 2**52 + 2), so such a
 * value is taken as it is. */
static bool S_F0convert(NV nv, char* end, STRLEN* len, char** start) {
    static constexpr NV TWO_TO_64 = 18446744073709551616.0;
    static constexpr NV TWO_TO_52 = 4503599627370496.0;
    const bool neg = nv < 0;
    if (neg)
        nv = -nv;
    if (!(nv < TWO_TO_64))
        return false;
    UV uv;
    if (nv >= TWO_TO_52) {
        uv = (UV)nv;
    } else {
        uv = (UV)(nv + 0.5);
        if ((uv & 1) && (NV)uv == nv + 0.5)
            uv--;
    }
    char* p = end;
    do {
        *--p = (char)('0' + uv % 10);
        uv /= 10;
    } while (uv);
    if (neg)
        *--p = '-';
    *start = p;
    *len = (STRLEN)(end - p);
    return true;
}

/* ---- argument access -------------------------------------------------- */

struct fmt_args {
    va_list*       list;
    SV**           svargs;
    I32            svmax;
    I32            svix;     /* next-argument position */
    const vesk_fmt_argops* ops;
};

static SV* S_vcatpvfn_missing_argument(const fmt_args* a) {
    if (Vesk_ckwarn(WARN_UNINITIALIZED))
        Vesk_warner(WARN_UNINITIALIZED, "Missing argument in %s", S_fmt_op_desc());
    return a->ops->missing;
}

/* The conversion's argument: explicit index n (1-based) or the next one. */
static SV* S_fmt_arg(fmt_args* a, I32 efix) {
    if (efix)
        return (efix > 0 && efix <= a->svmax) ? a->svargs[efix - 1] : S_vcatpvfn_missing_argument(a);
    if (a->svix >= 0 && a->svix < a->svmax)
        return a->svargs[a->svix++];
    return S_vcatpvfn_missing_argument(a);
}

/* A width or precision from '*': no warning when the argument is missing. */
static IV S_fmt_star_arg(fmt_args* a, I32 ix) {
    if (a->list)
        return va_arg(*a->list, int);
    SV* sv = nullptr;
    if (ix) {
        if (ix > 0 && ix <= a->svmax)
            sv = a->svargs[ix - 1];
    } else if (a->svix < a->svmax) {
        sv = a->svargs[a->svix++];
    }
    return sv ? (IV)(I32)a->ops->iv(sv) : 0;
}

/* ---- emitting a piece ------------------------------------------------- */

struct fmt_piece {
    const char* pv;
    STRLEN len;
    bool   utf8;
};

struct fmt_layout {
    char   esignbuf[4];
    STRLEN esignlen;
    STRLEN zeros;
    STRLEN width;
    bool   left;
    char   fill;
    const char* join;     /* printed after the piece while `more` is set */
    STRLEN joinlen;
    bool   more;
};

/* Fixed notation with `precis` decimals (1 to 19) of a finite value, as
 * printf writes it, where the value and its scaled digits are small
 * enough for 128-bit integers: the value is its 53-bit mantissa times a
 * power of two, so the digits are the mantissa times 10**precis shifted
 * right, rounded half to even. False (nothing written) otherwise. */
static bool S_fixed_small(double nv, unsigned precis, char* buf, size_t size, size_t* lenp)
{
    if (precis < 1 || precis > 19)
        return false;
    uint64_t bits;
    memcpy(&bits, &nv, sizeof bits);
    const bool negative = bits >> 63;
    const int biased = (int)((bits >> 52) & 0x7ff);
    uint64_t m = bits & ((uint64_t(1) << 52) - 1);
    int e;
    if (biased == 0x7ff)
        return false;
    if (biased == 0) {
        e = -1074;
    } else {
        m |= uint64_t(1) << 52;
        e = biased - 1075;
    }
    const unsigned __int128 scale = VK_pow10[precis];
    unsigned __int128 q;
    if (m == 0) {
        q = 0;
    } else if (e >= 0) {
        if (e > 10)
            return false;
        q = (unsigned __int128)(m << e) * scale;
    } else {
        const int k = -e;
        if (k >= 127)
            return false;
        const unsigned __int128 n = (unsigned __int128)m * scale;
        q = n >> k;
        const unsigned __int128 rem = n - (q << k);
        const unsigned __int128 half = (unsigned __int128)1 << (k - 1);
        if (rem > half || (rem == half && (q & 1)))
            q++;
    }
    if (q >> 64)
        return false;
    char digits[24];
    size_t nd = 0;
    uint64_t v = (uint64_t)q;
    do {
        digits[nd++] = (char)('0' + v % 10);
        v /= 10;
    } while (v);
    while (nd < precis + 1)
        digits[nd++] = '0';
    const size_t len = (size_t)negative + nd + 1;
    if (len > size)
        return false;
    char* p = buf;
    if (negative)
        *p++ = '-';
    while (nd > precis)
        *p++ = digits[--nd];
    *p++ = '.';
    while (nd)
        *p++ = digits[--nd];
    *lenp = len;
    return true;
}

/* `n` bytes of `c` at `p`: padding is mostly a few bytes, set one by one
 * rather than by a call. */
static inline char* S_fmt_fill(char* p, char c, STRLEN n) {
    if (n > 16) {
        memset(p, c, n);
        return p + n;
    }
    for (STRLEN i = 0; i < n; i++)
        p[i] = c;
    return p + n;
}

/* Writes a piece at `p` as laid out by `l`, `gap` being the padding its
 * width asks for; returns the end of what was written. */
static inline char* S_fmt_place(char* p, const fmt_layout* l, const char* pv, STRLEN len,
                                STRLEN gap) {
    if (l->fill == '0') {
        for (STRLEN i = 0; i < l->esignlen; i++)
            *p++ = l->esignbuf[i];
        if (!l->left)
            p = S_fmt_fill(p, '0', gap);
    } else {
        if (!l->left)
            p = S_fmt_fill(p, ' ', gap);
        for (STRLEN i = 0; i < l->esignlen; i++)
            *p++ = l->esignbuf[i];
    }
    p = S_fmt_fill(p, '0', l->zeros);
    Vesk_copy_short(p, pv, len);
    p += len;
    if (l->left)
        p = S_fmt_fill(p, ' ', gap);
    return p;
}

static void S_fmt_emit(vesk_fmt_target* t, bool* has_utf8, fmt_piece pc, fmt_layout* l,
                       std::string* scratch) {
    if (pc.utf8 && !*has_utf8) {
        *has_utf8 = true;
        if (t->cur)
            S_fmt_target_upgrade(t);
    }
    if (*has_utf8 && !pc.utf8 && pc.len) {
        STRLEN grown = S_fmt_upgraded_len(pc.pv, pc.len);
        if (grown != pc.len) {
            S_fmt_upgrade_copy(pc.pv, pc.len, scratch);
            l->width += grown - pc.len;
            pc.pv = scratch->data();
            pc.len = grown;
        }
    }
    STRLEN have, need;
    if (__builtin_add_overflow(l->esignlen, l->zeros, &have) || __builtin_add_overflow(have, pc.len, &have))
        S_fmt_memory_wrap();
    need = have > l->width ? have : l->width;
    const STRLEN joinlen = l->more ? l->joinlen : 0;
    if (need >= (STRLEN)PTRDIFF_MAX - t->cur - joinlen - 1)
        S_fmt_memory_wrap();
    S_fmt_reserve(t, need + joinlen);
    char* p = S_fmt_place(t->pv + t->cur, l, pc.pv, pc.len, need - have);
    if (joinlen) {
        memcpy(p, l->join, joinlen);
        p += joinlen;
    }
    t->cur = (STRLEN)(p - t->pv);
    if (*has_utf8)
        t->utf8 = true;
    S_fmt_finish(t);
}

/* The magnitude of a signed conversion's value, its sign ('-', or the
 * '+' or ' ' flag for the others) noted in the layout. */
static inline UV S_fmt_signed(IV iv, char plus, fmt_layout* lay) {
    if (iv < 0) {
        lay->esignbuf[lay->esignlen++] = '-';
        return (UV)0 - (UV)iv;
    }
    if (plus)
        lay->esignbuf[lay->esignlen++] = plus;
    return (UV)iv;
}

/* The digits of `uv` in `base` (2, 8, 10 or 16; upper-case hex when `c`
 * is 'X'), written backwards before `e`; returns the first digit. */
static inline char* S_fmt_digits(char* e, UV uv, unsigned base, char c) {
    char* s = e;
    switch (base) {
    case 16: {
        const char* digits = c == 'X' ? VK_hexdigit + 16 : VK_hexdigit;
        do { *--s = digits[uv & 15]; uv >>= 4; } while (uv);
        break;
    }
    case 8:
        do { *--s = (char)('0' + (uv & 7)); uv >>= 3; } while (uv);
        break;
    case 2:
        do { *--s = (char)('0' + (uv & 1)); uv >>= 1; } while (uv);
        break;
    default:
        do { *--s = (char)('0' + uv % 10); uv /= 10; } while (uv);
        break;
    }
    return s;
}

/* "%.Nf" with no flags or width, written without the platform formatter
 * into `buf` (`size` bytes): "%.0f" by S_F0convert, other precisions of a
 * finite value with the C radix by their exact digits, rounded as printf
 * rounds them. False, for the platform formatter, where neither serves. */
static bool S_fmt_fixed_plain(NV nv, STRLEN precis, char* buf, size_t size, const char** pv,
                              STRLEN* len) {
    if (!precis) {
        char* start;
        if (!S_F0convert(nv, buf + size, len, &start))
            return false;
        *pv = start;
        return true;
    }
    if (!VK_numeric_standard || !(nv * 0 == 0) || precis > (STRLEN)INT32_MAX)
        return false;
    size_t n;
    if (S_fixed_small((double)nv, (unsigned)(precis > 19 ? 0 : precis), buf, size, &n)) {
        *pv = buf;
        *len = n;
        return true;
    }
    const std::to_chars_result r =
        std::to_chars(buf, buf + size, nv, std::chars_format::fixed, (int)precis);
    if (r.ec != std::errc())
        return false;
    *pv = buf;
    *len = (STRLEN)(r.ptr - buf);
    return true;
}

/* The printf format of a floating directive, built backwards before `e`
 * with its NUL: flags, width, the precision when there is one, 'L' for a
 * long double, the conversion. Returns its start. */
static char* S_fmt_float_spec(char* e, char c, bool long_double, const STRLEN* precis,
                              STRLEN width, char fill, bool left, char plus, bool alt) {
    char* f = e;
    *--f = '\0';
    *--f = c;
    if (long_double)
        *--f = 'L';
    if (precis) {
        STRLEN v = *precis;
        do { *--f = (char)('0' + v % 10); v /= 10; } while (v);
        *--f = '.';
    }
    if (width) {
        STRLEN v = width;
        do { *--f = (char)('0' + v % 10); v /= 10; } while (v);
    }
    if (fill == '0')
        *--f = '0';
    if (left)
        *--f = '-';
    if (plus)
        *--f = plus;
    if (alt)
        *--f = '#';
    *--f = '%';
    return f;
}

/* ---- invalid directives ----------------------------------------------- */

static void S_fmt_invalid_warning(const char* after_pct, const char* q, const char* patend) {
    const int kind = S_fmt_printf_kind();
    if (!kind || !Vesk_ckwarn(WARN_PRINTF))
        return;
    std::string msg = "Invalid conversion in ";
    msg += kind == 2 ? "sprintf: " : "printf: ";
    if (after_pct < patend) {
        msg += "\"%";
        const char* stop = q < patend ? q : patend;
        for (const char* f = after_pct; f < stop; ++f) {
            U8 c = (U8)*f;
            if (c >= 0x20 && c <= 0x7E) {
                msg += (char)c;
            } else {
                char oct[8];
                snprintf(oct, sizeof oct, "\\%03o", c);
                msg += oct;
            }
        }
        msg += '"';
    } else {
        msg += "end of string";
    }
    Vesk_warner(WARN_PRINTF, "%s", msg.c_str());
}

/* ---- floating conversions --------------------------------------------- */

static void S_fmt_efloat_reserve(STRLEN need) {
    if (VK_efloatsize < need + FMT_EFLOAT_SLACK) {
        STRLEN size;
        if (__builtin_add_overflow(need, FMT_EFLOAT_EXTRA, &size))
            S_fmt_memory_wrap();
        Vesk_safesysfree(VK_efloatbuf);
        VK_efloatbuf = nullptr;
        VK_efloatsize = 0;
        VK_efloatbuf = static_cast<char*>(Vesk_safesysmalloc(size));
        VK_efloatsize = size;
        VK_efloatbuf[0] = '\0';
    }
}

/* ---- the engine -------------------------------------------------------- */

void Vesk_fmt_vcatpvfn(vesk_fmt_target* t, const char* pat, STRLEN patlen, va_list* args,
                       SV** svargs, I32 svmax, const vesk_fmt_argops* ops) {
    const char* const patend = pat + patlen;
    const STRLEN origlen = t->cur;
    fmt_args a{args, svargs, svmax, 0, ops};
    char ebuf[FMT_DIGIT_BUFSIZE];
    std::string upgraded;   /* literal text or a piece in UTF-8 */
    std::string joincopy;   /* an upgraded join string */

    if (!ops)
        ops = VK_fmt_value_ops;
    if (patlen == 0)
        return;

    /* Fast paths for the most common patterns. */
    if (patlen == 2 && pat[0] == '%' && pat[1] == 's') {
        if (args) {
            const char* s = va_arg(*args, const char*);
            if (!s)
                s = "(null)";
            S_fmt_append(t, s, strlen(s));
        } else if (svmax > 0) {
            bool has_utf8 = t->utf8 && !IN_BYTES;
            fmt_piece pc;
            pc.pv = ops->pv(svargs[0], &pc.len, &pc.utf8);
            fmt_layout l{};
            l.fill = ' ';
            S_fmt_emit(t, &has_utf8, pc, &l, &upgraded);
        }
        return;
    }
    if (args && patlen == 3 && pat[0] == '%' && pat[1] == '-' && pat[2] == 'p') {
        SV* sv = va_arg(*args, SV*);
        bool has_utf8 = t->utf8 && !IN_BYTES;
        fmt_piece pc;
        pc.pv = ops->pv(sv, &pc.len, &pc.utf8);
        fmt_layout l{};
        l.fill = ' ';
        S_fmt_emit(t, &has_utf8, pc, &l, &upgraded);
        return;
    }
    if (!args && patlen <= 5 && pat[0] == '%' && pat[1] == '.'
        && (patend[-1] == 'g' || patend[-1] == 'f')) {
        unsigned digits = 0;
        const char* pp = pat + 2;
        while (pp < patend - 1 && *pp >= '0' && *pp <= '9')
            digits = digits * 10 + (unsigned)(*pp++ - '0');
        if (pp == patend - 1) {
            if (svmax < 1)
                return;
            const NV nv = ops->nv(svargs[0]);
            if (patend[-1] == 'g' && digits >= 1 && digits <= FMT_FAST_G_MAXDIGITS) {
                int n = snprintf(ebuf, sizeof ebuf, "%.*g", (int)digits, nv);
                if (n > 0 && (size_t)n < sizeof ebuf) {
                    S_fmt_append(t, ebuf, (STRLEN)n);
                    return;
                }
            } else if (patend[-1] == 'f' && digits == 0) {
                char* start;
                STRLEN len;
                if (S_F0convert(nv, ebuf + sizeof ebuf, &len, &start)) {
                    S_fmt_append(t, start, len);
                    return;
                }
            }
        }
    }

    bool has_utf8 = t->utf8 && !IN_BYTES;
    const bool pat_utf8 = has_utf8;
    if (!args && svmax > 0 && !has_utf8 && ops->is_utf8(svargs[0]) && !IN_BYTES)
        has_utf8 = true;

    for (const char* p = pat; p < patend;) {
        /* Literal text up to the next '%'. */
        const char* q = static_cast<const char*>(memchr(p, '%', (size_t)(patend - p)));
        if (!q)
            q = patend;
        if (q > p) {
            if (has_utf8 && !pat_utf8) {
                S_fmt_upgrade_copy(p, (STRLEN)(q - p), &upgraded);
                S_fmt_append(t, upgraded.data(), upgraded.size());
            } else {
                S_fmt_append(t, p, (STRLEN)(q - p));
            }
            p = q;
        }
        if (q++ >= patend)
            break;

        const char* const fmtstart = p;   /* the directive's '%' */
        const char* const after_pct = q;
        const I32 svix_before = a.svix;

        /* Per-directive state. */
        I32 efix = 0;
        bool left = false, alt = false, vectorize = false, has_precis = false;
        char plus = 0, fill = ' ';
        bool asterisk = false;
        I32 ewix = 0, evix = 0;
        STRLEN width = 0, precis = 0;
        bool vectorarg = false;
        const char* dotstr = ".";
        STRLEN dotstrlen = 1;
        bool dot_utf8 = false;
        char intsize = 0;
        char c = 0;
        bool conv_read = false;   /* `c` holds the conversion byte */
        fmt_piece pc{nullptr, 0, false};
        fmt_layout lay{};
        const char* vecstr = nullptr;
        STRLEN veclen = 0;
        bool vec_utf8 = false;
        bool is_value_directive = false;
        bool invalid = false;

        /* %-Np / %Np (list mode only). */
        if (args) {
            const char* r = q;
            const bool minus = *r == '-';
            if (minus)
                ++r;
            const I32 n = S_expect_number(&r);
            if (*r == 'p') {
                if (minus) {
                    q = r + 1;
                    SV* sv = va_arg(*args, SV*);
                    pc.pv = ops->pv(sv, &pc.len, &pc.utf8);
                    if (pc.utf8 && IN_BYTES)
                        pc.utf8 = false;
                    if (n) {
                        precis = (STRLEN)n;
                        has_precis = true;
                    }
                    is_value_directive = true;
                } else if (n) {
                    Vesk_ck_warner_d(WARN_INTERNAL,
                                     "internal %%%" "d" "p might conflict with future printf extensions",
                                     (int)n);
                }
            }
        }

        if (!is_value_directive) {
            bool width_seen = false;
            {
                const char* r = q;
                const I32 n = S_expect_number(&r);
                if (n) {
                    if (*r == '$') {
                        efix = n;
                        q = r + 1;
                    } else {
                        width = (STRLEN)n;
                        width_seen = true;
                        q = r;
                    }
                }
            }
            if (!width_seen) {
                /* Flags. */
                for (;; ++q) {
                    if (*q == ' ' || *q == '+') {
                        if (plus == '+' && *q == ' ')
                            continue;
                        plus = *q;
                    } else if (*q == '-') {
                        left = true;
                    } else if (*q == '0') {
                        fill = '0';
                    } else if (*q == '#') {
                        alt = true;
                    } else {
                        break;
                    }
                }
              tryasterisk:
                if (*q == '*') {
                    ++q;
                    const char* r = q;
                    ewix = S_expect_number(&r);
                    if (ewix) {
                        if (*r != '$') {
                            invalid = true;
                            goto directive_done;
                        }
                        q = r + 1;
                    }
                    asterisk = true;
                }
                if (*q == 'v') {
                    ++q;
                    if (vectorize) {
                        invalid = true;
                        goto directive_done;
                    }
                    vectorize = true;
                    if (asterisk) {
                        evix = ewix;
                        ewix = 0;
                        asterisk = false;
                        vectorarg = true;
                        goto tryasterisk;
                    }
                }
                if (!asterisk) {
                    if (*q == '0')
                        fill = *q++;
                    const I32 n = S_expect_number(&q);
                    width = (STRLEN)n;
                }
                if (vectorize && vectorarg) {
                    SV* vsv;
                    if (args) {
                        vsv = va_arg(*args, SV*);
                    } else if (evix) {
                        vsv = (evix > 0 && evix <= svmax) ? svargs[evix - 1]
                                                          : S_vcatpvfn_missing_argument(&a);
                    } else {
                        vsv = (a.svix < svmax) ? svargs[a.svix++] : S_vcatpvfn_missing_argument(&a);
                    }
                    dotstr = ops->pv(vsv, &dotstrlen, &dot_utf8);
                    if (!dot_utf8 && has_utf8) {
                        S_fmt_upgrade_copy(dotstr, dotstrlen, &joincopy);
                        dotstr = joincopy.data();
                        dotstrlen = joincopy.size();
                    }
                }
                if (asterisk) {
                    IV i = S_fmt_star_arg(&a, ewix);
                    i = (I32)i;
                    left |= (i < 0);
                    width = i < 0 ? (STRLEN)(-(I64)i) : (STRLEN)i;
                }
            }

            /* Precision. */
            if (*q == '.') {
                ++q;
                if (*q == '*') {
                    ++q;
                    const char* r = q;
                    if (S_expect_number(&r)) {
                        invalid = true;   /* an explicit precision index */
                        goto directive_done;
                    }
                    IV i = (I32)S_fmt_star_arg(&a, ewix);
                    has_precis = i >= 0;
                    precis = has_precis ? (STRLEN)i : 0;
                } else {
                    precis = (STRLEN)S_expect_precision(&q);
                    has_precis = true;
                }
            }

            /* Size. */
            switch (*q) {
            case 'L':
            case 'q':
                intsize = 'q';
                ++q;
                break;
            case 'l':
                ++q;
                if (*q == 'l') {
                    ++q;
                    intsize = 'q';
                } else {
                    intsize = 'l';
                }
                break;
            case 'h':
            case 'V':
                intsize = *q++;
                break;
            default:
                break;
            }

            /* The vector's string. */
            if (vectorize && *q != '%') {
                SV* vsv = nullptr;
                if (args) {
                    vsv = va_arg(*args, SV*);
                } else if (efix) {
                    if (efix > 0 && efix <= svmax)
                        vsv = svargs[efix - 1];
                } else if (a.svix < svmax) {
                    vsv = svargs[a.svix++];
                }
                if (vsv) {
                    if (ops->vector(vsv, &vecstr, &veclen, &vec_utf8) < 0) {
                        invalid = true;
                        ++q;
                        goto directive_done;
                    }
                    if (vec_utf8 && IN_BYTES)
                        vec_utf8 = false;
                }
            }

            c = *q++;
            conv_read = true;
        } else {
            c = 's';
        }

        lay.left = left;
        lay.fill = fill;
        lay.width = width;

        switch (c) {
        case '%':
            if (vectorize) {
                invalid = true;
                break;
            }
            pc.pv = "%";
            pc.len = 1;
            goto string_step;

        case 'c': {
            if (vectorize) {
                invalid = true;
                break;
            }
            UV uv = args ? (UV)(IV)va_arg(*args, int) : (UV)ops->iv(S_fmt_arg(&a, efix));
            if ((uv > 255 || (uv > 127 && t->utf8)) && !IN_BYTES) {
                pc.len = S_fmt_uv_to_utf8((U8*)ebuf, uv);
                pc.utf8 = true;
            } else {
                ebuf[0] = (char)uv;
                pc.len = 1;
            }
            pc.pv = ebuf;
            goto string_step;
        }

        case 's':
            if (vectorize) {
                invalid = true;
                break;
            }
            if (is_value_directive) {
                /* piece already taken */
            } else if (args) {
                /* With a precision the text need not be NUL-terminated
                 * ("%.*s" of a counted buffer): read no further than it. */
                pc.pv = va_arg(*args, const char*);
                if (!pc.pv)
                    pc.pv = "(null)";
                pc.len = has_precis ? strnlen(pc.pv, precis) : strlen(pc.pv);
            } else {
                pc.pv = ops->pv(S_fmt_arg(&a, efix), &pc.len, &pc.utf8);
                if (pc.utf8 && IN_BYTES)
                    pc.utf8 = false;
            }
            if (pc.utf8 && !is_value_directive) {
                /* Width and precision count characters. */
                if (has_precis && precis < pc.len) {
                    const STRLEN chars = S_fmt_utf8_chars(pc.pv, pc.len);
                    const STRLEN p_chars = precis < chars ? precis : chars;
                    const STRLEN p_bytes = S_fmt_utf8_bytes_of(pc.pv, pc.len, p_chars);
                    if (width)
                        lay.width += p_bytes - p_chars;
                    precis = p_bytes;
                } else if (width) {
                    lay.width += pc.len - S_fmt_utf8_chars(pc.pv, pc.len);
                }
            }
        string_step:
            if (has_precis && precis < pc.len)
                pc.len = precis;
            S_fmt_emit(t, &has_utf8, pc, &lay, &upgraded);
            break;

        case 'p': {
            if (vectorize || alt) {
                invalid = true;
                break;
            }
            UV uv = args ? (UV)(uintptr_t)va_arg(*args, void*) : (UV)(uintptr_t)S_fmt_arg(&a, efix);
            char* e = ebuf + sizeof ebuf;
            char* s = e;
            do {
                *--s = VK_hexdigit[uv & 15];
                uv >>= 4;
            } while (uv);
            pc.pv = s;
            pc.len = (STRLEN)(e - s);
            if (has_precis && precis > pc.len)
                lay.zeros = precis - pc.len;
            S_fmt_emit(t, &has_utf8, pc, &lay, &upgraded);
            break;
        }

        case 'D':
        case 'd':
        case 'i':
        case 'U':
        case 'u':
        case 'O':
        case 'o':
        case 'x':
        case 'X':
        case 'b':
        case 'B': {
            if (c == 'D' || c == 'U' || c == 'O') {
                intsize = 'q';
                c = (char)(c == 'D' ? 'd' : c == 'U' ? 'u' : 'o');
            }
            const bool is_signed = c == 'd' || c == 'i';
            unsigned base = c == 'o' ? 8 : (c == 'x' || c == 'X') ? 16 : (c == 'b' || c == 'B') ? 2 : 10;
            const U8* vs = (const U8*)vecstr;
            const U8* ve = vs ? vs + veclen : vs;
            if (vectorize && veclen == 0)
                break;   /* an empty vector prints nothing, not even the width */
            bool first = true;
            for (;;) {
                UV uv = 0;
                lay.esignlen = 0;
                lay.zeros = 0;
                lay.width = width;
                if (vectorize) {
                    STRLEN ulen = 1;
                    uv = vec_utf8 ? S_fmt_utf8_decode(vs, ve, &ulen) : *vs;
                    vs += ulen;
                    lay.more = vs < ve;
                    lay.join = dotstr;
                    lay.joinlen = dotstrlen;
                    if (is_signed && first && plus)
                        lay.esignbuf[lay.esignlen++] = plus;
                } else if (is_signed) {
                    IV iv;
                    if (args) {
                        switch (intsize) {
                        case 'h': iv = (I16)va_arg(*args, int); break;
                        case 'l': case 'V': case 'q': iv = va_arg(*args, IV); break;
                        default: iv = va_arg(*args, int); break;
                        }
                    } else {
                        iv = ops->iv(S_fmt_arg(&a, efix));
                        if (intsize == 'h')
                            iv = (I16)iv;
                    }
                    uv = S_fmt_signed(iv, plus, &lay);
                } else {
                    if (args) {
                        switch (intsize) {
                        case 'h': uv = (U16)va_arg(*args, unsigned); break;
                        case 'l': case 'V': case 'q': uv = va_arg(*args, UV); break;
                        default: uv = va_arg(*args, unsigned); break;
                        }
                    } else {
                        uv = ops->uv(S_fmt_arg(&a, efix));
                        if (intsize == 'h')
                            uv = (U16)uv;
                    }
                }
                first = false;

                char* const e = ebuf + sizeof ebuf;
                char* s = e;
                const bool prefix = alt && uv;
                s = S_fmt_digits(s, uv, base, c);
                if (base == 8) {
                    if (alt && *s != '0')
                        *--s = '0';
                } else if (base != 10 && prefix) {
                    lay.esignbuf[lay.esignlen++] = '0';
                    lay.esignbuf[lay.esignlen++] = c;
                }
                pc.pv = s;
                pc.len = (STRLEN)(e - s);
                pc.utf8 = false;
                if (has_precis) {
                    if (precis > pc.len)
                        lay.zeros = precis - pc.len;
                    else if (precis == 0 && pc.len == 1 && *s == '0' && !(base == 8 && alt))
                        pc.len = 0;
                    if (lay.fill == '0')
                        lay.fill = ' ';
                }
                S_fmt_emit(t, &has_utf8, pc, &lay, &upgraded);
                if (!vectorize || vs >= ve)
                    break;
            }
            break;
        }

        case 'F':
        case 'e':
        case 'E':
        case 'f':
        case 'g':
        case 'G': {
            if (c == 'F')
                c = 'f';
            if (vectorize || intsize == 'h') {
                invalid = true;
                break;
            }
            long double nv;
            if (args)
                nv = intsize == 'q' ? va_arg(*args, long double) : (long double)va_arg(*args, double);
            else
                nv = ops->nv(S_fmt_arg(&a, efix));

            STRLEN need = 0;
            if (c != 'e' && c != 'E' && nv * 0 == 0) {
                /* The exponent of the value as held: a long double beyond
                 * the range of a double would otherwise estimate as
                 * infinite and leave no room for its digits. */
                int i = INT32_MIN;
                (void)std::frexp(nv, &i);
                if (i == INT32_MIN)
                    Vesk_die("panic: frexp");
                if (i > 0)
                    need = (STRLEN)(i * FMT_LOG10_2_NUM / FMT_LOG10_2_DEN + 1);
            }
            if (__builtin_add_overflow(need, has_precis ? precis : FMT_DEFAULT_PRECISION, &need))
                S_fmt_memory_wrap();
            if (need < width)
                need = width;
            S_fmt_efloat_reserve(need);

            if (!width && !left && !plus && !alt && fill != '0' && has_precis && intsize != 'q') {
                if (c == 'g' && precis) {
                    if (precis <= (STRLEN)INT32_MAX) {
                        snprintf(VK_efloatbuf, VK_efloatsize, "%.*g", (int)precis, (NV)nv);
                        if (*VK_efloatbuf) {
                            pc.pv = VK_efloatbuf;
                            pc.len = strlen(VK_efloatbuf);
                            S_fmt_emit(t, &has_utf8, pc, &lay, &upgraded);
                            break;
                        }
                    }
                } else if (c == 'f' &&
                           S_fmt_fixed_plain((NV)nv, precis, VK_efloatbuf, VK_efloatsize, &pc.pv,
                                             &pc.len)) {
                    S_fmt_emit(t, &has_utf8, pc, &lay, &upgraded);
                    break;
                }
            }

            /* The general form: a printf format built backwards at the
             * end of the digit buffer, then the platform formatter. */
            const char* const f =
                S_fmt_float_spec(ebuf + sizeof ebuf, c, intsize == 'q', has_precis ? &precis : nullptr,
                                 width, fill, left, plus, alt);
            int n;
            if (intsize == 'q')
                n = snprintf(VK_efloatbuf, VK_efloatsize, f, nv);
            else
                n = snprintf(VK_efloatbuf, VK_efloatsize, f, (NV)nv);
            if (n < 0 || (STRLEN)n >= VK_efloatsize)
                Vesk_croak("panic: snprintf buffer overflow");
            pc.pv = VK_efloatbuf;
            pc.len = (STRLEN)n;
            lay.width = 0;
            lay.left = false;
            lay.fill = ' ';
            S_fmt_emit(t, &has_utf8, pc, &lay, &upgraded);
            break;
        }

        case 'n': {
            if (vectorize) {
                invalid = true;
                break;
            }
            const I32 i = (I32)(t->cur - origlen);
            if (args) {
                switch (intsize) {
                case 'h': *va_arg(*args, short*) = (short)i; break;
                case 'l': case 'V': case 'q': *va_arg(*args, I64*) = i; break;
                default: *va_arg(*args, int*) = i; break;
                }
            } else {
                ops->set_uv(S_fmt_arg(&a, efix), (UV)(IV)i);
            }
            break;
        }

        default:
            invalid = true;
            break;
        }

    directive_done:
        if (invalid) {
            if (!args)
                S_fmt_invalid_warning(after_pct, q, patend);
            if (conv_read && c == '\0')
                --q;
            if (q > patend)
                q = patend;
            S_fmt_append(t, fmtstart, (STRLEN)(q - fmtstart));
            a.svix = svix_before;
        }
        p = q;
    }
}




/* ---- the value-facing calls ------------------------------------------ */

/* A value as the engine's target: its buffer, published back after every
 * piece so that an error leaves the value holding the text so far. The
 * numeric forms are dropped: they no longer describe the string. */
static void S_sv_target_grow(vesk_fmt_target* t, STRLEN need) {
    SV* sv = static_cast<SV*>(t->owner);
    SvCUR_set(sv, t->cur);
    t->pv = SvGROW(sv, need);
    t->len = SvLEN(sv);
}

static void S_sv_target_commit(vesk_fmt_target* t) {
    SV* sv = static_cast<SV*>(t->owner);
    SvCUR_set(sv, t->cur);
    SvPOK_only_UTF8(sv);
    if (t->utf8)
        SvUTF8_on(sv);
}

static IV S_sv_fmt_iv(SV* sv) { return SvIV(sv); }
static UV S_sv_fmt_uv(SV* sv) { return SvUV(sv); }
static NV S_sv_fmt_nv(SV* sv) { return SvNV(sv); }
static bool S_sv_fmt_is_utf8(SV* sv) { return SvUTF8(sv) != 0; }

static const char* S_sv_fmt_pv(SV* sv, STRLEN* len, bool* utf8) {
    STRLEN l;
    const char* pv = SvPV_flags_const(sv, l, SV_OPT_GMAGIC);
    *len = l;
    *utf8 = SvUTF8(sv) != 0;
    return pv;
}

static void S_sv_fmt_set_uv(SV* sv, UV uv) { Vesk_sv_setuv_mg(sv, uv); }

/* A version object's vector is its version string; until version objects
 * exist every value is walked as its own string. */
static int S_sv_fmt_vector(SV* sv, const char** pv, STRLEN* len, bool* utf8) {
    *pv = S_sv_fmt_pv(sv, len, utf8);
    return 0;
}

const struct vesk_fmt_argops VK_sv_fmt_argops = {
    S_sv_fmt_iv, S_sv_fmt_uv, S_sv_fmt_nv, S_sv_fmt_pv, S_sv_fmt_is_utf8,
    S_sv_fmt_set_uv, S_sv_fmt_vector, &VK_sv_no,
};

/* The most digits a width or precision of the plain way below takes. */
static constexpr int FMT_PLAIN_MAX_DIGITS = 4;

/* A width or precision of up to FMT_PLAIN_MAX_DIGITS digits at `*p`
 * (before `end`); -1 for a longer one, which the general way checks for
 * overflow. */
static inline I32 S_fmt_plain_number(const char** p, const char* end) {
    I32 v = 0;
    int digits = 0;
    const char* q = *p;
    while (q < end && *q >= '0' && *q <= '9') {
        if (++digits > FMT_PLAIN_MAX_DIGITS)
            return -1;
        v = v * 10 + (*q++ - '0');
    }
    *p = q;
    return v;
}

/* An argument the plain way reads as a number: a plain integer or double
 * (no magic, not a reference, no string form to parse and warn about). */
static inline bool S_fmt_plain_number_arg(const SV* sv) {
    const U32 f = SvFLAGS(sv);
    return (f & SVTYPEMASK) <= SVt_PVMG && (f & (SVf_IOK | SVf_NOK)) &&
           !(f & (SVs_GMG | SVf_ROK | SVf_UTF8));
}

/* An argument the plain way reads as a string: a byte string, or a plain
 * number that it reads as one. */
static inline bool S_fmt_plain_string_arg(const SV* sv) {
    const U32 f = SvFLAGS(sv);
    return (f & SVTYPEMASK) <= SVt_PVMG && (f & (SVf_POK | SVf_IOK | SVf_NOK)) &&
           !(f & (SVs_GMG | SVf_ROK | SVf_UTF8));
}

bool Vesk_sv_setpvfn_plain(SV* sv, const char* pat, STRLEN patlen, SV** svargs, I32 svmax) {
    const U32 tflags = SvFLAGS(sv);
    const U32 ttype = tflags & SVTYPEMASK;
    /* a UTF-8 first argument makes the whole result UTF-8, used or not */
    if (VK_tainting || ttype < SVt_PV || ttype > SVt_PVMG ||
        (tflags & (SVs_MAGICAL | SVf_THINKFIRST | SVf_OOK)) || !SvPVX(sv) || SvLEN(sv) < 1 ||
        (svmax > 0 && SvUTF8(svargs[0])))
        return false;
    const char* const patend = pat + patlen;
    char* const start = SvPVX(sv);
    char* const end = start + SvLEN(sv) - 1;   /* room for the NUL */
    char* d = start;
    I32 svix = 0;
    for (const char* p = pat; p < patend;) {
        const char* q = p;
        while (q < patend && *q != '%')
            q++;
        if (q > p) {
            const STRLEN n = (STRLEN)(q - p);
            if ((STRLEN)(end - d) < n)
                return false;
            Vesk_copy_short(d, p, n);
            d += n;
        }
        if (q >= patend)
            break;
        ++q;
        fmt_layout lay{};
        lay.fill = ' ';
        bool has_precis = false;
        char plus = 0;
        I32 width = 0, precis = 0;
        if (q < patend && *q >= '1' && *q <= '9') {
            /* a leading number is the width, with no flags after it */
            width = S_fmt_plain_number(&q, patend);
            if (width < 0 || (q < patend && *q == '$'))
                return false;
        } else {
            for (; q < patend; ++q) {
                if (*q == ' ' || *q == '+') {
                    if (!(plus == '+' && *q == ' '))
                        plus = *q;
                } else if (*q == '-') {
                    lay.left = true;
                } else if (*q == '0') {
                    lay.fill = '0';
                } else {
                    break;
                }
            }
            width = S_fmt_plain_number(&q, patend);
            if (width < 0)
                return false;
        }
        if (q < patend && *q == '.') {
            ++q;
            precis = S_fmt_plain_number(&q, patend);
            if (precis < 0)
                return false;
            has_precis = true;
        }
        if (q >= patend)
            return false;
        const char c = *q++;
        lay.width = (STRLEN)width;
        char buf[FMT_DIGIT_BUFSIZE + 2 * FMT_PLAIN_MAX_DIGITS + 64];
        const char* pv;
        STRLEN len;
        switch (c) {
        case '%':
            pv = "%";
            len = has_precis && precis < 1 ? 0 : 1;
            break;
        case 's': {
            if (svix >= svmax || !S_fmt_plain_string_arg(svargs[svix]) || svargs[svix] == sv)
                return false;
            bool utf8;
            pv = S_sv_fmt_pv(svargs[svix++], &len, &utf8);
            if (utf8)
                return false;
            if (has_precis && (STRLEN)precis < len)
                len = (STRLEN)precis;
            break;
        }
        case 'd': case 'i': case 'u': case 'x': case 'X': case 'o': {
            if (svix >= svmax || !S_fmt_plain_number_arg(svargs[svix]) || svargs[svix] == sv)
                return false;
            SV* const arg = svargs[svix++];
            UV uv;
            if (c == 'd' || c == 'i') {
                uv = S_fmt_signed(S_sv_fmt_iv(arg), plus, &lay);
            } else {
                uv = S_sv_fmt_uv(arg);
            }
            char* const e = buf + sizeof buf;
            char* const s = S_fmt_digits(e, uv, c == 'o' ? 8 : c == 'x' || c == 'X' ? 16 : 10, c);
            pv = s;
            len = (STRLEN)(e - s);
            if (has_precis) {
                if ((STRLEN)precis > len)
                    lay.zeros = (STRLEN)precis - len;
                else if (precis == 0 && len == 1 && *s == '0')
                    len = 0;
                lay.fill = ' ';
            }
            break;
        }
        case 'f': case 'F': {
            if (svix >= svmax || !S_fmt_plain_number_arg(svargs[svix]) || svargs[svix] == sv)
                return false;
            const NV nv = S_sv_fmt_nv(svargs[svix++]);
            if (!width && !lay.left && !plus && lay.fill != '0' && has_precis &&
                S_fmt_fixed_plain(nv, (STRLEN)precis, buf, sizeof buf, &pv, &len))
                break;
            STRLEN sprecis = (STRLEN)precis;
            char spec[2 * FMT_PLAIN_MAX_DIGITS + 8];
            const char* const f = S_fmt_float_spec(spec + sizeof spec, 'f', false,
                                                   has_precis ? &sprecis : nullptr, (STRLEN)width,
                                                   lay.fill, lay.left, plus, false);
            const int n = snprintf(buf, sizeof buf, f, nv);
            if (n < 0 || (size_t)n >= sizeof buf)
                return false;
            pv = buf;
            len = (STRLEN)n;
            lay = fmt_layout{};
            lay.fill = ' ';
            break;
        }
        default:
            return false;
        }
        const STRLEN have = lay.esignlen + lay.zeros + len;
        const STRLEN need = have > lay.width ? have : lay.width;
        if ((STRLEN)(end - d) < need)
            return false;
        if (need == len) {
            /* no sign, zeros or padding */
            Vesk_copy_short(d, pv, len);
            d += len;
        } else {
            d = S_fmt_place(d, &lay, pv, len, need - have);
        }
        p = q;
    }
    *d = '\0';
    SvCUR_set(sv, (STRLEN)(d - start));
    SvFLAGS(sv) = (tflags & ~(SVf_OK | SVf_IVisUV | SVf_UTF8)) | SVf_POK | SVp_POK;
    return true;
}

void Vesk_sv_vcatpvfn(SV* sv, const char* pat, STRLEN patlen, va_list* args, SV** svargs,
                      I32 svmax, bool* maybe_tainted) {
    (void)maybe_tainted;
    if (!SvPOK(sv) || (SvFLAGS(sv) & (SVf_READONLY | SVf_FAKE | SVf_ROK))) {
        STRLEN len;
        (void)Vesk_sv_pvn_force_flags(sv, &len, SV_OPT_GMAGIC);
    }
    vesk_fmt_target t{};
    t.owner = sv;
    t.pv = SvPVX(sv);
    t.cur = SvCUR(sv);
    t.len = SvLEN(sv);
    t.utf8 = SvUTF8(sv) != 0;
    t.grow = S_sv_target_grow;
    t.commit = S_sv_target_commit;
    if (t.len <= t.cur)
        S_sv_target_grow(&t, t.cur + 1);
    Vesk_fmt_vcatpvfn(&t, pat, patlen, args, svargs, svmax, &VK_sv_fmt_argops);
}

void Vesk_sv_vsetpvfn(SV* sv, const char* pat, STRLEN patlen, va_list* args, SV** svargs,
                      I32 svmax, bool* maybe_tainted) {
    Vesk_sv_setpvn(sv, "", 0);
    Vesk_sv_vcatpvfn(sv, pat, patlen, args, svargs, svmax, maybe_tainted);
}

void Vesk_sv_vsetpvf(SV* sv, const char* pat, va_list* args) {
    Vesk_sv_vsetpvfn(sv, pat, strlen(pat), args, nullptr, 0, nullptr);
}

void Vesk_sv_setpvf(SV* sv, const char* pat, ...) {
    va_list args;
    va_start(args, pat);
    Vesk_sv_vsetpvf(sv, pat, &args);
    va_end(args);
}

void Vesk_sv_vsetpvf_mg(SV* sv, const char* pat, va_list* args) {
    Vesk_sv_vsetpvf(sv, pat, args);
    SvSETMAGIC(sv);
}

void Vesk_sv_setpvf_mg(SV* sv, const char* pat, ...) {
    va_list args;
    va_start(args, pat);
    Vesk_sv_vsetpvf_mg(sv, pat, &args);
    va_end(args);
}

void Vesk_sv_vcatpvf(SV* sv, const char* pat, va_list* args) {
    Vesk_sv_vcatpvfn(sv, pat, strlen(pat), args, nullptr, 0, nullptr);
}

void Vesk_sv_catpvf(SV* sv, const char* pat, ...) {
    va_list args;
    va_start(args, pat);
    Vesk_sv_vcatpvf(sv, pat, &args);
    va_end(args);
}

void Vesk_sv_vcatpvf_mg(SV* sv, const char* pat, va_list* args) {
    Vesk_sv_vcatpvf(sv, pat, args);
    SvSETMAGIC(sv);
}

void Vesk_sv_catpvf_mg(SV* sv, const char* pat, ...) {
    va_list args;
    va_start(args, pat);
    Vesk_sv_vcatpvf_mg(sv, pat, &args);
    va_end(args);
}

void Vesk_sv_setpviv(SV* sv, IV iv) {
    char buf[VK_UIV_BUF_SIZE];
    char* eob;
    char* p = S_uiv_2buf(buf, iv, 0, false, &eob);
    Vesk_sv_setpvn(sv, p, (STRLEN)(eob - p));
}

void Vesk_sv_setpviv_mg(SV* sv, IV iv) {
    Vesk_sv_setpviv(sv, iv);
    SvSETMAGIC(sv);
}

/* ====================================================================== */
/* Pointer table                                                          */
/* ====================================================================== */
/* A chained hash from addresses to addresses. Entries are three words and
 * come from the body free list of SVt_IV (whose bodies are the same
 * size), so a walk that stores and drops many entries never reaches the
 * allocator once the list is warm. The bucket count is a power of two and
 * only grows; a split rehashes in place without making entries. */

/* Buckets of a new table. */
static constexpr UV PTR_TABLE_START = 512;
/* Body free list that serves the entries. */
static constexpr U32 PTR_TABLE_ENTRY_ROOT = SVt_IV;
static_assert(sizeof(struct ptr_table_entry) == 24, "an entry is three words");
static_assert(VK_bodies_by_type[PTR_TABLE_ENTRY_ROOT].body_size == sizeof(struct ptr_table_entry),
              "entries are carved like the bodies of their free list");

/* Addresses are at least 8-aligned and arena-allocated, so the low bits
 * say little: three shifted copies spread neighbours over the buckets. */
static inline UV S_ptr_table_hash(const void* key)
{
    const UV p = (UV)(uintptr_t)key;
    return (p >> 3) ^ (p >> 10) ^ (p >> 20);
}

static struct ptr_table_entry* S_ptr_table_find(const struct ptr_table* tbl, const void* key)
{
    struct ptr_table_entry* ent = tbl->ary[S_ptr_table_hash(key) & tbl->max];
    while (ent && ent->key != key)
        ent = ent->next;
    return ent;
}

struct ptr_table* Vesk_ptr_table_new(void)
{
    struct ptr_table* tbl;
    Newx(tbl, 1, struct ptr_table);
    Newxz(tbl->ary, PTR_TABLE_START, struct ptr_table_entry*);
    tbl->max = PTR_TABLE_START - 1;
    tbl->items = 0;
    return tbl;
}

void* Vesk_ptr_table_fetch(struct ptr_table* tbl, const void* key)
{
    const struct ptr_table_entry* const ent = S_ptr_table_find(tbl, key);
    return ent ? ent->value : nullptr;
}

/* The table grows only when a collision meets a count above the mask:
 * keys that spread well never pay for a split. */
void Vesk_ptr_table_store(struct ptr_table* tbl, const void* key, void* value)
{
    struct ptr_table_entry* ent = S_ptr_table_find(tbl, key);
    if (ent) {
        ent->value = value;
        return;
    }
    ent = (struct ptr_table_entry*)S_new_body(PTR_TABLE_ENTRY_ROOT);
    struct ptr_table_entry** const bucket = &tbl->ary[S_ptr_table_hash(key) & tbl->max];
    ent->key = key;
    ent->value = value;
    ent->next = *bucket;
    *bucket = ent;
    tbl->items++;
    if (ent->next && tbl->items > tbl->max)
        Vesk_ptr_table_split(tbl);
}

/* Doubling moves an entry of bucket i either nowhere or to bucket
 * i + old count: the one new bit of the mask decides. */
void Vesk_ptr_table_split(struct ptr_table* tbl)
{
    const UV oldsize = tbl->max + 1;
    const UV newsize = Vesk_mem_size(oldsize, 2);
    Renew(tbl->ary, newsize, struct ptr_table_entry*);
    struct ptr_table_entry** const ary = tbl->ary;
    Zero(&ary[oldsize], oldsize, struct ptr_table_entry*);
    tbl->max = newsize - 1;
    for (UV i = 0; i < oldsize; i++) {
        struct ptr_table_entry** link = &ary[i];
        while (struct ptr_table_entry* const ent = *link) {
            if ((S_ptr_table_hash(ent->key) & tbl->max) != i) {
                *link = ent->next;
                ent->next = ary[i + oldsize];
                ary[i + oldsize] = ent;
            } else {
                link = &ent->next;
            }
        }
    }
}

void Vesk_ptr_table_clear(struct ptr_table* tbl)
{
    if (!tbl || !tbl->items)
        return;
    for (UV i = tbl->max + 1; i-- > 0;) {
        struct ptr_table_entry* ent = tbl->ary[i];
        while (ent) {
            struct ptr_table_entry* const next = ent->next;
            *(void**)ent = VK_body_roots[PTR_TABLE_ENTRY_ROOT];
            VK_body_roots[PTR_TABLE_ENTRY_ROOT] = ent;
            ent = next;
        }
        tbl->ary[i] = nullptr;
    }
    tbl->items = 0;
}

void Vesk_ptr_table_free(struct ptr_table* tbl)
{
    if (!tbl)
        return;
    Vesk_ptr_table_clear(tbl);
    Safefree(tbl->ary);
    Safefree(tbl);
}

/* ====================================================================== */
/* Coercions, truth and reset                                             */
/* ====================================================================== */
IO* Vesk_sv_2io(SV* sv)
{
    for (;;) {
        if (SvTYPE(sv) == SVt_PVIO)
            return (IO*)sv;
        if (S_is_real_glob(sv)) {
            IO* const io = GvGP(sv) ? GvIOp(sv) : nullptr;
            if (!io)
                Vesk_croak("Bad filehandle: %s", GvNAME(sv));
            return io;
        }
        if (!SvOK(sv))
            Vesk_croak(VK_no_usym, "filehandle");
        if (!SvROK(sv))
            break;
        sv = SvRV(sv);
    }
    GV* const gv = Vesk_gv_fetchsv(sv, 0, SVt_PVIO);
    IO* const io = gv && SvTYPE(gv) == SVt_PVGV && GvGP(gv) ? GvIOp(gv) : nullptr;
    if (!io)
        Vesk_croak("Bad filehandle: %-p", (void*)sv);
    return io;
}

/* The stash of a glob's effective glob: the one that made its GP. */
static inline HV* S_effective_stash(GV* gv)
{
    GV* const egv = GvEGV(gv);
    return GvSTASH(egv ? egv : gv);
}

/* A reference to a sub that has no body yet (`\&later`) declares it, the way
 * `sub later;` does, so that the reference stays valid once the body comes. */
static void S_declare_stub_sub(GV* gv)
{
    if (!Vesk_start_subparse)
        return;
    Vesk_push_scope();
    SV* const name = Vesk_newSV(0);
    Vesk_gv_efullname4(name, gv, nullptr, true);
    Vesk_newSUB(Vesk_start_subparse(0, 0), Vesk_newSVOP(OP_CONST, 0, name), nullptr, nullptr);
    Vesk_pop_scope();
}

CV* Vesk_sv_2cv(SV* sv, HV** st, GV** gvp, I32 lref)
{
    *st = nullptr;
    *gvp = nullptr;
    if (!sv)
        return nullptr;
    GV* gv = nullptr;
    switch (SvTYPE(sv)) {
    case SVt_PVCV:
        *st = CvSTASH(sv);
        return (CV*)sv;
    case SVt_PVAV:
    case SVt_PVHV:
        return nullptr;
    default:
        break;
    }
    if (S_is_real_glob(sv)) {
        gv = (GV*)sv;
    } else {
        SvGETMAGIC(sv);
        if (SvROK(sv)) {
            SV* const target = SvRV(sv);
            if (SvTYPE(target) == SVt_PVCV) {
                *st = CvSTASH(target);
                return (CV*)target;
            }
            if (!S_is_real_glob(target))
                Vesk_croak("Not a subroutine reference");
            gv = (GV*)target;
        } else if (isGV_with_GP(sv)) {
            gv = (GV*)sv;
        } else {
            gv = Vesk_gv_fetchsv(sv, lref, SVt_PVCV);
            *gvp = gv;
            if (!gv || !S_is_real_glob((SV*)gv))
                return nullptr;
        }
    }
    *gvp = gv;
    if (!GvGP(gv))
        return nullptr;
    *st = S_effective_stash(gv);
    if (lref && (!GvCV(gv) || GvCVGEN(gv))) {
        S_declare_stub_sub(gv);
        if (!GvCV(gv) || GvCVGEN(gv))
            Vesk_croak("Unable to create sub named \"%-p\"", (void*)(SvOK(sv) ? sv : &VK_sv_no));
    }
    return GvCVGEN(gv) ? nullptr : GvCV(gv);
}

I32 Vesk_sv_true(SV* sv)
{
    if (!sv)
        return 0;
    if (SvPOK(sv)) {
        if (!SvANY(sv))
            return 0;
        const STRLEN cur = SvCUR(sv);
        return cur > 1 || (cur == 1 && *SvPVX_const(sv) != '0');
    }
    if (SvIOK(sv))
        return SvIVX(sv) != 0;
    if (SvNOK(sv))
        return SvNVX(sv) != 0.0;
    return Vesk_sv_2bool(sv);
}

char* Vesk_sv_pvn_force_flags(SV* sv, STRLEN* lp, I32 flags)
{
    if ((SvFLAGS(sv) & (SVf_READONLY | SVf_FAKE)) && !SvROK(sv))
        Vesk_sv_force_normal_flags(sv, 0);

    if (SvPOK(sv)) {
        if (lp)
            *lp = SvCUR(sv);
        return SvPVX(sv);
    }

    const svtype type = SvTYPE(sv);
    const char* const op = S_current_op_name();
    if (SvREADONLY(sv) && !(flags & SV_OPT_MUTABLE_RETURN)) {
        if (op)
            Vesk_croak("Can't coerce readonly %s to string in %s", Vesk_sv_reftype(sv, 0), op);
        Vesk_croak("Can't coerce readonly %s to string", Vesk_sv_reftype(sv, 0));
    }
    if ((type > SVt_PVLV && type != SVt_PVFM) || isGV_with_GP(sv)) {
        /* Outside any op the message names no op. */
        if (op)
            Vesk_croak("Can't coerce %s to string in %s", Vesk_sv_reftype(sv, 0), op);
        Vesk_croak("Can't coerce %s to string", Vesk_sv_reftype(sv, 0));
    }

    STRLEN len;
    const char* const s = Vesk_sv_2pv_flags(sv, &len, flags);
    if (lp)
        *lp = len;
    if (s != SvPVX_const(sv)) {
        if (SvROK(sv))
            Vesk_sv_unref_flags(sv, 0);
        SvUPGRADE(sv, SVt_PV);
        char* const d = SvGROW(sv, len + 1);
        memmove(d, s, len);
        SvCUR_set(sv, len);
        d[len] = '\0';
    }
    if (!SvPOK(sv)) {
        SvFLAGS(sv) |= SVf_POK | SVp_POK;
        S_apply_taint(sv);
    }
    return SvPVX(sv);
}

char* Vesk_sv_pvbyten_force(SV* sv, STRLEN* lp)
{
    Vesk_sv_pvn_force_flags(sv, lp, SV_OPT_GMAGIC);
    Vesk_sv_utf8_downgrade(sv, false);
    *lp = SvCUR(sv);
    return SvPVX(sv);
}

char* Vesk_sv_pvutf8n_force(SV* sv, STRLEN* lp)
{
    Vesk_sv_pvn_force_flags(sv, lp, SV_OPT_GMAGIC);
    Vesk_sv_utf8_upgrade_flags_grow(sv, SV_OPT_GMAGIC, 0);
    *lp = SvCUR(sv);
    return SvPVX(sv);
}

/* One entry of a package reset: its scalar emptied, its array and hash
 * cleared (a nested package's stash is left alone). */
static void S_reset_glob(GV* gv)
{
    SV* const sv = GvSV(gv);
    if (sv) {
        if (SvTHINKFIRST(sv)) {
            if (!SvREADONLY(sv) && SvROK(sv))
                Vesk_sv_unref_flags(sv, 0);
            return;
        }
        SvOK_off(sv);
        if (SvTYPE(sv) >= SVt_PV) {
            SvCUR_set(sv, 0);
            if (SvPVX(sv))
                *SvPVX(sv) = '\0';
        }
        S_apply_taint(sv);
    }
    if (GvAV(gv))
        Vesk_av_clear(GvAV(gv));
    HV* const hv = GvHV(gv);
    if (hv && !HvNAME(hv)) {
        Vesk_hv_clear(hv);
        if (gv == VK_envgv)
            Vesk_my_clearenv();
    }
}

/* Bytes of one pattern-op pointer in a package's list of one-time matches. */
static constexpr I32 PMOP_POINTER_BYTES = sizeof(PMOP*);

void Vesk_sv_reset(const char* s, HV* stash)
{
    if (!stash)
        return;
    if (!*s) {
        /* Re-arm every m?PATTERN? compiled in the package. */
        MAGIC* const mg = SvMAGICAL(stash) ? Vesk_mg_find((SV*)stash, ':') : nullptr;
        if (mg && mg->mg_ptr) {
            PMOP** const ops = (PMOP**)mg->mg_ptr;
            for (I32 i = 0; i < mg->mg_len / PMOP_POINTER_BYTES; ++i)
                ops[i]->pmflags &= ~PMf_USED;
        }
        return;
    }
    if (!HvARRAY(stash))
        return;

    bool selected[256] = {};
    while (*s) {
        unsigned first = (U8)*s++;
        unsigned last = first;
        if (*s == '-') {
            ++s;
            if (!*s)
                break;
            last = (U8)*s++;
        }
        for (unsigned c = first; c <= last; ++c)
            selected[c] = true;
        for (STRLEN i = 0; i <= HvMAX(stash); ++i) {
            for (HE* entry = HvARRAY(stash)[i]; entry; entry = HeNEXT(entry)) {
                if (!selected[(U8)HeKEY(entry)[0]] || !HeKLEN(entry))
                    continue;
                SV* const value = HeVAL(entry);
                if (value && S_is_real_glob(value) && GvGP(value))
                    S_reset_glob((GV*)value);
            }
        }
    }
}



/* ====================================================================== */
/* Record reader                                                          */
/* ====================================================================== */
/* Fixed-size records up to this size are read with one read call; longer
 * ones in steps that start here and double. */
static constexpr STRLEN RECORD_FIRST_STEP = 65536;
/* The largest fixed record: a 32-bit count. */
static constexpr STRLEN RECORD_SIZE_MAX = 0xFFFFFFFFu;

/* One record of a handle into a value: a line (or a record ended by $/),
 * a paragraph, a fixed-size record, or the rest of the file. When the
 * handle's top layer shows its buffer, bytes are copied straight out of it
 * up to the separator's last byte; the whole separator is compared only
 * when that byte is seen. */

#include <sys/stat.h>

/* The byte path reads through a stack buffer of this size. */
static constexpr size_t RECORD_CHUNK = 8192;

enum class S_rmode { line, slurp, fixed, paragraph, separator };

/* Whether the value's string ends with the separator. */
static inline bool S_ends_with(SV* sv, STRLEN cur, const char* rsptr, STRLEN rslen) {
    return cur >= rslen && memcmp(SvPVX(sv) + cur - rslen, rsptr, rslen) == 0;
}

char* Vesk_sv_gets(SV* sv, VeskIO* fp, I32 append) {
    if (SvFLAGS(sv) & (SVf_READONLY | SVf_FAKE | SVf_ROK))
        Vesk_sv_force_normal_flags(sv, append ? 0 : SV_OPT_COW_DROP_PV);
    if (SvTYPE(sv) < SVt_PV)
        Vesk_sv_upgrade(sv, SVt_PV);
    SvFLAGS(sv) &= ~SVp_SCREAM;
    const bool utf8_handle = VeskIO_isutf8(fp) > 0;
    if (append) {
        if (utf8_handle && !SvUTF8(sv)) {
            Vesk_sv_utf8_upgrade_flags_grow(sv, 0, 0);
            I32 off = append, len = 0;
            Vesk_sv_pos_u2b(sv, &off, &len);
            append = off;
        } else if (!utf8_handle && SvUTF8(sv)) {
            SV* tsv = Vesk_newSV(0);
            char* got = Vesk_sv_gets(tsv, fp, 0);
            Vesk_sv_utf8_upgrade_flags_grow(tsv, 0, 0);
            SvCUR_set(sv, (STRLEN)append);
            Vesk_sv_catsv_flags(sv, tsv, SV_OPT_GMAGIC);
            SvREFCNT_dec(tsv);
            return got && SvCUR(sv) != (STRLEN)append ? SvPVX(sv) : nullptr;
        }
    }
    SvFLAGS(sv) &= ~(SVf_OK | SVp_IOK | SVp_NOK | SVp_POK | SVf_UTF8 | SVf_IVisUV);
    SvFLAGS(sv) |= SVf_POK | SVp_POK;
    if (utf8_handle)
        SvUTF8_on(sv);

    S_rmode mode;
    SV* rs = VK_rs;
    if (rs && SvTYPE(rs) == SVt_BIND && SvROK(rs))
        rs = SvRV(rs);
    const char* rsptr = "\n";
    STRLEN rslen = 1;
    if (VK_curcop == &VK_compiling) {
        mode = S_rmode::line;
    } else if (!rs || !SvOK(rs)) {
        mode = S_rmode::slurp;
        rslen = 0;
    } else if (SvROK(rs) && SvIV(SvRV(rs)) > 0) {
        mode = S_rmode::fixed;
    } else if (SvPOK(rs) && SvCUR(rs) == 0) {
        mode = S_rmode::paragraph;
        rsptr = "\n\n";
        rslen = 2;
    } else {
        mode = S_rmode::separator;
        if (utf8_handle) {
            if (!SvUTF8(rs))
                Vesk_sv_2pvutf8(rs, &rslen);
        } else if (SvUTF8(rs)) {
            if (!Vesk_sv_utf8_downgrade(rs, true))
                Vesk_croak("%s", "Wide character in $/");
        }
        rsptr = SvPV(rs, rslen);
    }

    if (mode == S_rmode::fixed) {
        /* The size is a 32-bit count; a larger one stands for the largest
         * (cut to its low bits, 2**32 would read nothing, like the end of
         * the file). The buffer grows with what arrives, in steps that
         * double, instead of by the whole size at once: a record size of
         * 4 GB reads a small file without asking for 4 GB, and no sum of
         * sizes can wrap round to a small buffer. */
        const UV size = SvUV(SvRV(rs));
        const STRLEN recsize = size > RECORD_SIZE_MAX ? RECORD_SIZE_MAX : (STRLEN)size;
        STRLEN have = 0;
        char* buffer;
        while (have < recsize) {
            const STRLEN room = have > RECORD_FIRST_STEP ? have : RECORD_FIRST_STEP;
            const STRLEN step = recsize - have < room ? recsize - have : room;
            buffer = SvGROW(sv, (STRLEN)append + have + step + 1);
            const SSize_t got = Vesk_VeskIO_read(fp, buffer + append + have, step);
            if (got <= 0)
                break;
            have += (STRLEN)got;
            if ((STRLEN)got < step)
                break;   /* a short read or the end of the file: a short record */
        }
        buffer = SvGROW(sv, (STRLEN)append + have + 1);
        SvCUR_set(sv, (STRLEN)append + have);
        buffer[append + have] = '\0';
        return SvCUR(sv) != (STRLEN)append ? SvPVX(sv) : nullptr;
    }
    if (mode == S_rmode::slurp) {
        struct stat st;
        const int fd = Vesk_VeskIO_fileno(fp);
        if (fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
            const Off_t pos = Vesk_VeskIO_tell(fp);
            if (pos != (Off_t)-1 && st.st_size + append > pos)
                SvGROW(sv, (STRLEN)(st.st_size - pos) + (STRLEN)append + 1);
        }
    }
    if (mode == S_rmode::paragraph) {
        for (;;) {
            if (Vesk_VeskIO_eof(fp))
                return nullptr;
            const int c = VeskIO_getc(fp);
            if (c == '\n')
                continue;
            if (c == -1)
                return nullptr;
            VeskIO_ungetc(fp, c);
            break;
        }
    }

    const bool have_sep = rslen > 0;
    const char rslast = have_sep ? rsptr[rslen - 1] : '\0';
    bool hit_eof = false;

    if (VeskIO_fast_gets(fp)) {
        STRLEN cur = (STRLEN)append;
        for (;;) {
            /* a count whose asking ran script code (a tied value's FETCH)
             * that closed or reopened the handle says nothing of the
             * layer now on top */
            const VeskIOl* const top = *fp;
            SSize_t cnt = Vesk_VeskIO_get_cnt(fp);
            if (VK_UNLIKELY(*fp != top)) {
                hit_eof = true;
                break;
            }
            char* ptr = Vesk_VeskIO_get_ptr(fp);
            bool done = false;
            while (cnt > 0) {
                /* take what the layer holds, up to and including the
                 * separator's last byte */
                SSize_t take = cnt;
                const char* stop = have_sep ? (const char*)memchr(ptr, rslast, (size_t)cnt) : nullptr;
                if (stop)
                    take = stop - ptr + 1;
                char* buf = SvGROW(sv, cur + (STRLEN)take + 2);
                memcpy(buf + cur, ptr, (size_t)take);
                cur += (STRLEN)take;
                ptr += take;
                cnt -= take;
                if (stop && (rslen == 1 || S_ends_with(sv, cur, rsptr, rslen))) {
                    done = true;
                    break;
                }
            }
            Vesk_VeskIO_set_ptrcnt(fp, ptr, cnt);
            if (done)
                break;
            /* the layer is empty: one getc refills it */
            const int c = VeskIO_getc(fp);
            if (c == -1) {
                hit_eof = true;
                break;
            }
            char* buf = SvGROW(sv, cur + 2);
            buf[cur++] = (char)c;
            if (have_sep && (char)c == rslast &&
                (rslen == 1 || S_ends_with(sv, cur, rsptr, rslen)))
                break;
        }
        SvPVX(sv)[cur] = '\0';
        SvCUR_set(sv, cur);
    } else {
        char chunk[RECORD_CHUNK];
        for (;;) {
            size_t n = 0;
            if (have_sep) {
                while (n < RECORD_CHUNK) {
                    const int c = VeskIO_getc(fp);
                    if (c == -1) {
                        hit_eof = true;
                        break;
                    }
                    chunk[n++] = (char)c;
                    if ((char)c == rslast)
                        break;
                }
            } else {
                SSize_t got = Vesk_VeskIO_read(fp, chunk, RECORD_CHUNK);
                if (got <= 0) {
                    got = 0;
                    hit_eof = true;
                }
                n = (size_t)got;
            }
            if (append)
                Vesk_sv_catpvn_flags(sv, chunk, n, SV_OPT_GMAGIC);
            else
                Vesk_sv_setpvn(sv, chunk, n);
            if (hit_eof)
                break;
            if (have_sep && S_ends_with(sv, SvCUR(sv), rsptr, rslen))
                break;
            append = -1;
            if (n < RECORD_CHUNK && Vesk_VeskIO_eof(fp))
                break;
        }
    }

    if (mode == S_rmode::paragraph && !hit_eof) {
        int c;
        while ((c = VeskIO_getc(fp)) == '\n')
            ;
        VeskIO_ungetc(fp, c);
    }
    if (append >= 0 && SvCUR(sv) == (STRLEN)append)
        return nullptr;
    return SvPVX(sv);
}



/* ====================================================================== */
/* Uninitialised-value diagnostics                                        */
/* ====================================================================== */
#include "dump.h"
#include <initializer_list>

/* The warning for an undefined value used as a string or number names the
 * variable that held it when the op tree of the running op shows which one
 * (a lexical, a global, an element with its key or index, or "within" an
 * aggregate). The search only reads: ops, pads, globs, arrays, hashes. */

/* Aggregates larger than this are not searched for the value. */
static constexpr I32 S_UNINIT_SEARCH_LIMIT = 1000;
/* Hash keys are shown at most this long. */
static constexpr STRLEN S_UNINIT_KEY_SHOWN = 32;

enum uninit_subscript { UNINIT_NONE, UNINIT_ELEM_ARRAY, UNINIT_ELEM_HASH, UNINIT_WITHIN };

/* The name of a variable: a glob's (main left out), or, for gv null, the
 * lexical in pad slot `targ` of the running code; with a subscript kind,
 * the element or the "within" form. */
static SV* S_varname(const GV* gv, char sigil, PADOFFSET targ, SV* keyname, I32 aindex,
                     uninit_subscript kind) {
    SV* const name = Vesk_sv_2mortal(Vesk_newSV(0));
    if (gv) {
        const char prefix[2] = {sigil, 0};
        Vesk_gv_fullname4(name, gv, prefix, false);
        const char* const p = SvPVX(name);
        if (SvCUR(name) > 1 && (unsigned char)p[1] <= 26) {
            /* $^W and the like: the control character shown as ^ and a letter */
            const char shown[3] = {'^', (char)(p[1] + 64), 0};
            SV* const caret = Vesk_sv_2mortal(Vesk_newSVpvn(p, 1));
            Vesk_sv_catpvn_flags(caret, shown, 2, 0);
            Vesk_sv_catpvn_flags(caret, p + 2, SvCUR(name) - 2, 0);
            Vesk_sv_setsv_flags(name, caret, 0);
        }
    } else {
        CV* const cv = Vesk_find_runcv(nullptr);
        if (!cv || !CvPADLIST(cv))
            return nullptr;
        AV* const names = (AV*)AvARRAY((AV*)CvPADLIST(cv))[0];
        if (!names || (I32)targ > AvFILLp(names))
            return nullptr;
        SV* const padname = AvARRAY(names)[targ];
        if (!padname || !SvPOK(padname))
            return nullptr;
        Vesk_sv_setpvn(name, SvPVX(padname), SvCUR(padname));
    }
    switch (kind) {
    case UNINIT_ELEM_HASH: {
        SvPVX(name)[0] = '$';
        SV* const shown = Vesk_sv_2mortal(Vesk_newSV(0));
        STRLEN len;
        const char* const key = SvPV(keyname, len);
        Vesk_sv_catpvf(name, "{%s}", Vesk_pv_display(shown, key, len, 0, S_UNINIT_KEY_SHOWN));
        break;
    }
    case UNINIT_ELEM_ARRAY:
        SvPVX(name)[0] = '$';
        Vesk_sv_catpvf(name, "[%ld]", (long)aindex);
        break;
    case UNINIT_WITHIN: {
        SV* const within = Vesk_sv_2mortal(Vesk_newSVpvn("within ", 7));
        Vesk_sv_catsv_flags(within, name, 0);
        return within;
    }
    case UNINIT_NONE:
        break;
    }
    return name;
}

/* The key of the entry of `hv` holding `val`, searched from the last
 * bucket down, or null. */
static SV* S_find_hash_subscript(const HV* hv, const SV* val) {
    if (!hv || SvMAGICAL(hv) || !HvARRAY(hv) || HvUSEDKEYS((HV*)hv) > (STRLEN)S_UNINIT_SEARCH_LIMIT)
        return nullptr;
    HE** const array = HvARRAY(hv);
    for (I32 i = (I32)HvMAX(hv); i >= 0; i--) {
        for (HE* entry = array[i]; entry; entry = HeNEXT(entry)) {
            if (HeVAL(entry) != val || val == &VK_sv_undef || val == &VK_sv_placeholder)
                continue;
            if (!HeKEY_hek(entry))
                return nullptr;
            if (HeKLEN(entry) == HEf_SVKEY)
                return Vesk_sv_mortalcopy(HeKEY_sv(entry));
            return Vesk_sv_2mortal(Vesk_newSVhek(HeKEY_hek(entry)));
        }
    }
    return nullptr;
}

/* The highest index of `av` whose element is `val`, or -1. */
static I32 S_find_array_subscript(const AV* av, const SV* val) {
    if (!av || SvMAGICAL(av) || !AvARRAY(av) || AvFILLp(av) > S_UNINIT_SEARCH_LIMIT ||
        val == &VK_sv_undef)
        return -1;
    SV** const elems = AvARRAY(av);
    for (I32 i = AvFILLp(av); i >= 0; i--)
        if (elems[i] == val)
            return i;
    return -1;
}

static bool S_is_any(unsigned type, std::initializer_list<unsigned> types) {
    for (unsigned t : types)
        if (t == type)
            return true;
    return false;
}

/* Ops that can give undef from defined operands: their operand is named
 * only when it certainly holds the value. */
static bool S_may_make_undef(unsigned type) {
    if (type >= OP_FTRREAD && type <= OP_FTBINARY)
        return true;
    return S_is_any(type, {OP_RV2SV, OP_PROTOTYPE, OP_BACKTICK, OP_UNDEF, OP_NCMP, OP_SMARTMATCH,
                           OP_SUBSTR, OP_AEACH, OP_EACH, OP_UNPACK, OP_SORT, OP_CALLER, OP_PIPE_OP,
                           OP_FILENO, OP_BINMODE, OP_TIED, OP_GETC, OP_SYSOPEN, OP_SYSSEEK,
                           OP_SYSREAD, OP_IOCTL, OP_SEND, OP_SOCKET, OP_SOCKPAIR, OP_BIND,
                           OP_CONNECT, OP_LISTEN, OP_ACCEPT, OP_SHUTDOWN, OP_SSOCKOPT,
                           OP_GETPEERNAME, OP_READLINK, OP_OPEN_DIR, OP_READDIR, OP_TELLDIR,
                           OP_SEEKDIR, OP_REWINDDIR, OP_CLOSEDIR, OP_GMTIME, OP_ALARM, OP_SEMGET,
                           OP_DOFILE, OP_ENTEREVAL, OP_GETLOGIN, OP_CUSTOM});
}

/* The aggregate an element or slice op reads: a lexical's pad value or a
 * glob's array or hash; null when it cannot be told. */
static SV* S_uninit_aggregate(const OP* kid, bool want_hash, GV** gvp) {
    *gvp = nullptr;
    if (kid->type == OP_PADAV || kid->type == OP_PADHV)
        return PAD_SV(kid->targ);
    if ((kid->type == OP_RV2AV || kid->type == OP_RV2HV) && (kid->flags & OPf_KIDS) &&
        cUNOPx(kid)->first->type == OP_GV) {
        GV* const gv = (GV*)cSVOPx_sv(cUNOPx(kid)->first);
        *gvp = gv;
        return want_hash ? (SV*)GvHV(gv) : (SV*)GvAV(gv);
    }
    return nullptr;
}

static SV* S_find_uninit_var(const OP* obase, const SV* uninit_sv, bool match);

/* The element of the aggregate that holds the value, found by looking;
 * else, unless matching, the aggregate itself ("within"). */
static SV* S_uninit_by_lookup(GV* gv, SV* agg, bool is_hv, char within_sigil, PADOFFSET targ,
                              const SV* uninit_sv, bool match) {
    if (is_hv) {
        if (SV* const key = S_find_hash_subscript((HV*)agg, uninit_sv))
            return S_varname(gv, '%', targ, key, 0, UNINIT_ELEM_HASH);
    } else {
        const I32 index = S_find_array_subscript((AV*)agg, uninit_sv);
        if (index >= 0)
            return S_varname(gv, '@', targ, nullptr, index, UNINIT_ELEM_ARRAY);
    }
    if (match)
        return nullptr;
    return S_varname(gv, within_sigil, targ, nullptr, 0, UNINIT_WITHIN);
}

/* The general rule: the one kid that can hold the value, or the first kid
 * that certainly does. */
static SV* S_uninit_in_kids(const OP* obase, const OP* first, const SV* uninit_sv, bool match) {
    if (!(obase->flags & OPf_KIDS))
        return nullptr;
    const OP* candidate = nullptr;
    int candidates = 0;
    for (const OP* kid = first; kid; kid = kid->sibling) {
        if (kid->type == OP_CONST && SvOK(cSVOPx_sv(kid)))
            continue;
        if (kid->type == OP_NULL && !(kid->flags & OPf_KIDS))
            continue;
        if (kid->type == OP_PUSHMARK)
            continue;
        candidate = kid;
        candidates++;
    }
    if (candidates == 1)
        return S_find_uninit_var(candidate, uninit_sv, match);
    for (const OP* kid = first; kid; kid = kid->sibling)
        if (SV* const name = S_find_uninit_var(kid, uninit_sv, true))
            return name;
    return nullptr;
}

static SV* S_find_uninit_var(const OP* obase, const SV* uninit_sv, bool match) {
    if (!obase || (match && (!uninit_sv || uninit_sv == &VK_sv_undef ||
                             uninit_sv == &VK_sv_placeholder)))
        return nullptr;
    const OP* first = (obase->flags & OPf_KIDS) ? cUNOPx(obase)->first : nullptr;
    switch (obase->type) {
    case OP_RV2AV: case OP_RV2HV: case OP_PADAV: case OP_PADHV: {
        const bool is_hv = obase->type == OP_PADHV || obase->type == OP_RV2HV;
        GV* gv = nullptr;
        SV* agg = nullptr;
        if (obase->type == OP_PADAV || obase->type == OP_PADHV) {
            agg = PAD_SV(obase->targ);
        } else if (first && first->type == OP_GV) {
            gv = (GV*)cSVOPx_sv(first);
            if (!gv)
                return nullptr;
            agg = is_hv ? (SV*)GvHV(gv) : (SV*)GvAV(gv);
        } else {
            return S_find_uninit_var(first, uninit_sv, match);
        }
        return S_uninit_by_lookup(gv, agg, is_hv, is_hv ? '%' : '@', obase->targ, uninit_sv, match);
    }
    case OP_PADSV:
        if (match && PAD_SV(obase->targ) != uninit_sv)
            return nullptr;
        return S_varname(nullptr, '$', obase->targ, nullptr, 0, UNINIT_NONE);
    case OP_GVSV: {
        GV* const gv = (GV*)cSVOPx_sv(obase);
        if (!gv || (match && GvSV(gv) != uninit_sv))
            return nullptr;
        return S_varname(gv, '$', 0, nullptr, 0, UNINIT_NONE);
    }
    case OP_AELEMFAST: {
        const I32 index = (I32)obase->private_;
        AV* av;
        GV* gv = nullptr;
        if (obase->flags & OPf_SPECIAL) {
            av = (AV*)PAD_SV(obase->targ);
        } else {
            gv = (GV*)cSVOPx_sv(obase);
            if (!gv)
                return nullptr;
            av = GvAV(gv);
        }
        if (match) {
            if (!av || SvRMAGICAL(av))
                return nullptr;
            SV** const svp = Vesk_av_fetch(av, index, 0);
            if (!svp || *svp != uninit_sv)
                return nullptr;
        }
        return S_varname(gv, '$', obase->targ, nullptr, index, UNINIT_ELEM_ARRAY);
    }
    case OP_EXISTS: {
        const OP* const o = first;
        if (o && o->type == OP_NULL && (o->targ == OP_AELEM || o->targ == OP_HELEM) &&
            (o->flags & OPf_KIDS))
            return S_find_uninit_var(cBINOPx(o)->last, uninit_sv, match);
        return nullptr;
    }
    case OP_AELEM: case OP_HELEM: {
        const bool is_hv = obase->type == OP_HELEM;
        if (obase == VK_op)
            return S_find_uninit_var(cBINOPx(obase)->last, uninit_sv, match);
        GV* gv = nullptr;
        SV* const agg = first ? S_uninit_aggregate(first, is_hv, &gv) : nullptr;
        if (!agg)
            return nullptr;
        const OP* const kid = cBINOPx(obase)->last;
        const bool array_sigil = first->type == OP_PADAV || first->type == OP_RV2AV;
        if (kid && kid->type == OP_CONST && SvOK(cSVOPx_sv(kid))) {
            SV* const keysv = cSVOPx_sv(kid);
            if (match) {
                if (SvMAGICAL(agg))
                    return nullptr;
                SV* held = nullptr;
                if (is_hv) {
                    HE* const he = hv_fetch_ent((HV*)agg, keysv, 0, 0);
                    held = he ? HeVAL(he) : nullptr;
                } else {
                    SV** const svp = Vesk_av_fetch((AV*)agg, (I32)SvIV(keysv), 0);
                    held = svp ? *svp : nullptr;
                }
                if (!held || held != uninit_sv)
                    return nullptr;
            }
            if (is_hv)
                return S_varname(gv, '%', first->targ, keysv, 0, UNINIT_ELEM_HASH);
            return S_varname(gv, '@', first->targ, nullptr, (I32)SvIV(keysv), UNINIT_ELEM_ARRAY);
        }
        return S_uninit_by_lookup(gv, agg, is_hv, array_sigil ? '@' : '%', first->targ, uninit_sv,
                                  match);
    }
    case OP_AASSIGN:
        return S_find_uninit_var(first, uninit_sv, match);
    case OP_OPEN: {
        const OP* o = first;
        if (o && o->type == OP_PUSHMARK)
            o = o->sibling;
        if (o && !o->sibling) {
            if (o->type != OP_GV)
                return nullptr;
            GV* const gv = (GV*)cSVOPx_sv(o);
            if (!gv || (match && GvSV(gv) != uninit_sv))
                return nullptr;
            return S_varname(gv, '$', 0, nullptr, 0, UNINIT_NONE);
        }
        return S_uninit_in_kids(obase, first, uninit_sv, match);
    }
    case OP_MATCH: case OP_SUBST: case OP_TRANS:
        if (!(obase->flags & OPf_STACKED)) {
            SV* const implicit = (obase->private_ & OPpTARGET_MY)
                                     ? PAD_SV(obase->targ)
                                     : GvSVn(VK_defgv);
            if (implicit == uninit_sv)
                return Vesk_sv_2mortal(Vesk_newSVpvn("$_", 2));
        }
        return S_uninit_in_kids(obase, first, uninit_sv, match);
    case OP_PRTF: case OP_PRINT: case OP_SAY: {
        const OP* from = first;
        if ((obase->flags & OPf_STACKED) && from && from->type == OP_PUSHMARK)
            from = from->sibling;
        return S_uninit_in_kids(obase, from, uninit_sv, true);
    }
    case OP_FLIP: case OP_FLOP: {
        GV* const gv = Vesk_gv_fetchpv(".", GVFETCH_NOTQUAL, SVt_PV);
        if (gv && GvSV(gv) == uninit_sv)
            return Vesk_sv_2mortal(Vesk_newSVpvn("$.", 2));
        return S_uninit_in_kids(obase, first, uninit_sv, match);
    }
    case OP_POS:
        if (!(obase->flags & OPf_MOD))
            return nullptr;
        [[fallthrough]];
    case OP_CHOMP: case OP_SCHOMP:
        if (VK_rs && SvROK(VK_rs) && SvRV(VK_rs) == uninit_sv)
            return Vesk_sv_2mortal(Vesk_newSVpvn("${$/}", 5));
        return S_uninit_in_kids(obase, first, uninit_sv, match);
    case OP_ENTERSUB: case OP_GOTO:
        return nullptr;
    default:
        if (S_may_make_undef(obase->type))
            match = true;
        return S_uninit_in_kids(obase, first, uninit_sv, match);
    }
}

void Vesk_report_uninit(SV* sv) {
    /* No op runs: no name and no op, unless a caller stands in for one. */
    const char* const desc = S_op_desc();
    SV* name = VK_op && sv ? S_find_uninit_var(VK_op, sv, false) : nullptr;
    if (name) {
        SV* const spaced = Vesk_sv_2mortal(Vesk_newSVpvn(" ", 1));
        Vesk_sv_catsv_flags(spaced, name, 0);
        name = spaced;
    }
    Vesk_warner(S_WARN_UNINITIALIZED, "Use of uninitialized value%s%s%s",
                name ? SvPV_nolen(name) : "", desc ? " in " : "", desc ? desc : "");
}
