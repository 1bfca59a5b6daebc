/* Storable.cpp: the serialiser. It turns the graph under a reference into
 * a self-describing byte image, in memory or on a handle, in native or
 * network order, and rebuilds an equal graph from one; a deep copy does
 * both in one go through the memory buffer.
 *
 * The image is one header and one value record; every record but a
 * back-reference takes the next tag, in the same depth-first order on both
 * sides, so a value met again is written as the tag of its first record.
 * Class names are numbered by first appearance the same way.
 *
 * Every operation runs in a context record. The root context is made at
 * boot and reused (its buffers only grow); a freeze or thaw hook that
 * calls back into the serialiser gets a stacked context, freed when that
 * inner operation ends. An operation that dies leaves its context dirty
 * (a guard marks it while the error unwinds); the next operation cleans a
 * dirty context before anything else.
 *
 * The reader trusts nothing in the image: every length and count is
 * checked against the bytes a memory image still holds before anything is
 * allocated for it (negative ones are corruption), reads from a handle
 * grow their buffers only with the bytes that arrive, nesting is bounded
 * by the stack that is left, and no module named by the image is loaded.
 *
 * Native images on this host: every multi-byte number, the 4-byte lengths,
 * counts, class numbers, indices and tags included, is in the host's own
 * order; the byte-order string of the header records that order. Network
 * images are big-endian throughout. */
#include <exception>
#include "extsupport.h"

static constexpr const char* XS_VERSION = "2.22";
static constexpr const char* XS_FILE = "Storable.c";

/* The major the writer writes, the highest minor the reader knows, the
 * minor the writer writes. */
static constexpr int BIN_MAJOR = 2;
static constexpr int BIN_MINOR = 7;
static constexpr int BIN_WRITE_MINOR = 7;
/* The highest marker this reader knows. */
static constexpr int LAST_MARKER = 28;

/* ====================================================================== */
/* Image format                                                           */
/* ====================================================================== */

enum : int {
    MK_SEEN = 0, MK_LONG_STRING = 1, MK_ARRAY = 2, MK_HASH = 3, MK_REF = 4, MK_UNDEF = 5,
    MK_NATIVE_INT = 6, MK_NATIVE_DOUBLE = 7, MK_BYTE = 8, MK_NET_INT = 9, MK_SHORT_STRING = 10,
    MK_TIED_ARRAY = 11, MK_TIED_HASH = 12, MK_TIED_SCALAR = 13, MK_IMMORTAL_UNDEF = 14,
    MK_IMMORTAL_YES = 15, MK_IMMORTAL_NO = 16, MK_BLESS = 17, MK_BLESS_BY_INDEX = 18,
    MK_HOOK = 19, MK_OVERLOADED_REF = 20, MK_TIED_HASH_ELEMENT = 21,
    MK_TIED_ARRAY_ELEMENT = 22, MK_SHORT_UTF8 = 23, MK_LONG_UTF8 = 24, MK_FLAG_HASH = 25,
    MK_CODE = 26, MK_WEAK_REF = 27, MK_WEAK_OVERLOADED_REF = 28, MK_LIMIT = 29,
};

/* Records of the old layouts (majors 0 and 1). */
enum : int {
    OLD_ITEM = 'i', OLD_ITEM_UNDEF = 'I', OLD_VALUE = 'v', OLD_VALUE_UNDEF = 'V',
    OLD_KEY = 'k', OLD_CLASS = 'b', OLD_LONG_CLASS = 'B', OLD_END = 'X',
};

/* Hash flags and key flags of MK_FLAG_HASH. */
static constexpr int FH_RESTRICTED = 0x01;
static constexpr int FK_UTF8 = 0x01;
static constexpr int FK_WAS_UTF8 = 0x02;
static constexpr int FK_LOCKED = 0x04;
static constexpr int FK_KEY_IS_VALUE = 0x08;
static constexpr int FK_PLACEHOLDER = 0x10;

/* Flags byte of a hook record. */
enum : int {
    HOOK_SCALAR = 0, HOOK_ARRAY = 1, HOOK_HASH = 2, HOOK_TIED = 3, HOOK_KIND_MASK = 0x03,
    HOOK_LONG_CLASS = 0x04, HOOK_LONG_STRING = 0x08, HOOK_LONG_LIST = 0x10,
    HOOK_CLASS_INDEX = 0x20, HOOK_SUBOBJECT_FOLLOWS = 0x40, HOOK_HAS_LIST = 0x80,
    HOOK_TIED_SCALAR = 4, HOOK_TIED_ARRAY = 5, HOOK_TIED_HASH = 6,
};

/* The old file magic, and the current one; memory images carry neither. */
static constexpr char OLD_MAGIC[] = "vesk-store";
static constexpr char MAGIC_STR[] = "vst0";
static constexpr size_t OLD_MAGIC_LEN = sizeof(OLD_MAGIC) - 1;
static constexpr size_t MAGIC_LEN = sizeof(MAGIC_STR) - 1;

/* Sizes a native header records and a native image must match. */
static constexpr int HOST_INT_SIZE = (int)sizeof(int);
static constexpr int HOST_LONG_SIZE = (int)sizeof(long);
static constexpr int HOST_PTR_SIZE = (int)sizeof(char*);
static constexpr int HOST_DOUBLE_SIZE = (int)sizeof(double);
static_assert(HOST_LONG_SIZE == 8 && sizeof(IV) == 8 && sizeof(NV) == 8,
              "native records hold 8-byte integers and doubles");

/* Operation bits. */
static constexpr U32 SER_STORE = 1;
static constexpr U32 SER_RETRIEVE = 2;
static constexpr U32 SER_CLONE = 4;

/* Writer kinds, the index into the writer table. */
enum : int {
    KIND_REF = 0, KIND_SCALAR = 1, KIND_ARRAY = 2, KIND_HASH = 3, KIND_TIED = 4,
    KIND_TIED_ELEMENT = 5, KIND_CODE = 6, KIND_OTHER = 7,
};

/* The memory buffer's size is a multiple of this many bytes; it grows to
 * at least twice its size (a large image takes few reallocations) and
 * never shrinks. */
static constexpr STRLEN MEMBUF_STEP = 8192;
/* The key buffer's first size; it grows to the longest key read. */
static constexpr STRLEN KEYBUF_INITIAL = 128;
/* Buckets the writer's class table starts with. */
static constexpr IV CLASS_TABLE_BUCKETS = 4096;
/* A class name read after a one-byte length fits this buffer. */
static constexpr STRLEN LOCAL_CLASSNAME = 128;
/* Data read from a handle arrives in steps of at most this many bytes,
 * and the destination only grows by what arrived: a length the input
 * cannot back costs at most one step. */
static constexpr STRLEN HANDLE_READ_STEP = 1 << 16;
/* Containers read from a handle are presized to at most this many slots;
 * a memory image limits presizing by the bytes it still holds. */
static constexpr IV HANDLE_PRESIZE_CAP = 1 << 12;
/* The least bytes one element of an array, one entry of a hash, one entry
 * of a flagged hash and one listed tag take in an image. */
static constexpr STRLEN MIN_ARRAY_ITEM = 1;
static constexpr STRLEN MIN_HASH_ENTRY = 5;
static constexpr STRLEN MIN_FLAG_HASH_ENTRY = 3;
static constexpr STRLEN TAG_BYTES = 4;
/* Stack kept free below the deepest record: the error path and the
 * interpreter calls a record makes need room of their own. */
static constexpr size_t STACK_RESERVE = 256 * 1024;
/* Hash keys up to this long are copied to the stack before their value is
 * written; longer ones to a temporary. */
static constexpr STRLEN KEY_COPY_BYTES = 256;

/* ====================================================================== */
/* Contexts                                                               */
/* ====================================================================== */

/* Start, allocated size, position and end (reading: end of the data;
 * writing: end of the allocation). */
struct io_buffer {
    char*  start;
    STRLEN size;
    char*  pos;
    char*  end;
};

/* A slot of the writer's table of values already written: the value's
 * address and its tag, valid only when `round` is the table's current
 * round, so a new operation starts with an empty table without clearing
 * it. Tags fit 32 bits: the image writes them as four bytes. */
struct seen_slot {
    const SV* key;
    U32 round;
    I32 tag;
};

/* An entry of the writer's log of the values it wrote, in order: the
 * value, its tag, and whether the table of values already written has it
 * (a value only one counted reference leads to is met once in a walk, so
 * it goes in the table only when script code might make another). */
struct written_value {
    SV* sv;
    I32 tag;
    I32 in_table;
};

struct serial_context;
typedef SV* (*reader_fn)(serial_context* c, const char* cname);

struct serial_context {
    I32         nesting;
    U32         operation;
    seen_slot*  seen_slots;      /* open-addressed, a power of two long; kept between writes */
    STRLEN      seen_mask;       /* slot count - 1 */
    STRLEN      seen_count;      /* values noted in this round */
    U32         seen_round;      /* the current round; slots of older rounds are empty */
    written_value* written;      /* this round's values in the order written; kept between writes */
    STRLEN      written_size;    /* entries allocated there */
    STRLEN      written_count;   /* entries used */
    STRLEN      seen_pinned;     /* how many of them `pins` holds */
    AV*         pins;            /* a mortal holding those, or null before script code ran */
    HV*         old_tag_map;
    AV*         hook_results;
    AV*         seen_values;
    IV          immortal_undef_tag;
    HV*         class_table;
    AV*         class_list;
    HV*         method_cache;
    IV          tag_counter;
    IV          class_counter;
    I32         network_order;
    I32         input_tainted;
    I32         forgive_setting;
    I32         deparse_setting;
    SV*         eval_setting;
    I32         canonical_setting;
    I32         future_minor_setting;
    I32         dirty;
    I32         buffer_borrowed;
    I32         image_borrowed;  /* reading the caller's own string, not a copy */
    io_buffer   key_buffer;
    io_buffer   memory_buffer;
    io_buffer   saved_buffer;
    VeskIO*     handle;
    I32         image_major;
    I32         image_minor;
    const reader_fn* reader_table;
    SV*         parent;
    SV*         self_ref;
    IO*         handle_io;   /* the handle's IO, read again after script code */
    U32         script_runs; /* calls into script code so far */
    HEK*        key_heks[64]; /* reader: shared records of keys met, each holding a share */
};

static serial_context* Context_ptr;
/* The class of the context objects. */
static constexpr const char* CXT_CLASS = "Storable::Cxt";

/* The byte-order string of this host: one digit per byte of a long, in
 * memory order, each its significance (1 least). */
static char S_byteorder[HOST_LONG_SIZE + 1];

static void S_init_byteorder(void) {
    U64 probe = 0;
    for (int i = 0; i < HOST_LONG_SIZE; i++)
        probe |= (U64)(i + 1) << (8 * i);
    U8 bytes[HOST_LONG_SIZE];
    memcpy(bytes, &probe, sizeof bytes);
    for (int i = 0; i < HOST_LONG_SIZE; i++)
        S_byteorder[i] = (char)('0' + bytes[i]);
    S_byteorder[HOST_LONG_SIZE] = 0;
}

static inline serial_context* S_record_of(SV* ref) {
    return (serial_context*)SvPVX(SvRV(ref));
}

/* A new zero-filled record inside a blessed value; its reference owns it.
 * The record is entered among the frame's live records, so that DESTROY
 * frees only the buffers of a context this library made. */
static serial_context* S_new_context(SV* parent) {
    SV* const body = Vesk_newSV(sizeof(serial_context));
    memset(SvPVX(body), 0, sizeof(serial_context));
    SV* const ref = Vesk_newRV_noinc(body);
    Vesk_sv_bless(ref, Vesk_gv_stashpv(CXT_CLASS, GVFETCH_ADD));
    ext_record_add(SvPVX(body), body, CXT_CLASS);
    serial_context* const c = S_record_of(ref);
    c->self_ref = ref;
    c->parent = parent;
    Context_ptr = c;
    return c;
}

static void S_init_perinterp(void) {
    serial_context* const c = S_new_context(nullptr);
    c->network_order = 0;
    c->forgive_setting = -1;
    c->future_minor_setting = -1;
}

/* The current context; a new root when the last one went with global
 * destruction. */
static serial_context* S_current(void) {
    if (!Context_ptr)
        S_init_perinterp();
    return Context_ptr;
}

static serial_context* S_allocate_context(serial_context* parent) {
    return S_new_context(parent->self_ref);
}

static void S_free_context(serial_context* c) {
    Context_ptr = c->parent ? S_record_of(c->parent) : nullptr;
    SvREFCNT_dec(c->self_ref);
}

/* ---- The writer's table of values already written ---------------------- */

/* Slots a table starts with, and the most it keeps for the next write
 * (16 MB); a larger one, needed for one big structure, goes after it. */
static constexpr STRLEN SEEN_FIRST_SLOTS = 256;
static constexpr STRLEN SEEN_KEPT_SLOTS = (STRLEN)1 << 20;

/* Heads that share a block of this many 16-byte units keep neighbouring
 * slots; the blocks themselves are scattered. */
static constexpr unsigned SEEN_BLOCK_BITS = 4;

static inline STRLEN S_seen_hash(const SV* sv, STRLEN mask) {
    /* Value heads come from arenas, in runs of neighbouring addresses
     * that a walk meets in about that order. Heads close together stay in
     * neighbouring slots (the walk reads the table a cache line at a time,
     * not a slot per line), but each small block of them lands at a
     * scattered place: slots taken straight from the address would lay
     * every stretch of the heap that wraps around the table onto the same
     * slots, and the runs that make lengthen every probe, worst while the
     * table is still small. */
    const uintptr_t unit = (uintptr_t)sv >> 4;
    U64 block = (U64)(unit >> SEEN_BLOCK_BITS) * 0x9E3779B97F4A7C15ull;
    block ^= block >> 32;
    return (STRLEN)((block << SEEN_BLOCK_BITS) | (unit & ((1u << SEEN_BLOCK_BITS) - 1))) & mask;
}

/* Starts a round: an empty table, reusing the last write's slots. */
static void S_seen_begin(serial_context* c) {
    c->seen_count = 0;
    c->written_count = 0;
    c->seen_pinned = 0;
    c->pins = nullptr;
    if (c->seen_slots && ++c->seen_round != 0)
        return;
    /* A first table, or the round counter wrapped: fresh zeroed slots. */
    Vesk_safesysfree(c->seen_slots);
    const STRLEN n = c->seen_mask ? c->seen_mask + 1 : SEEN_FIRST_SLOTS;
    c->seen_slots = (seen_slot*)Vesk_safesyscalloc(n, sizeof(seen_slot));
    c->seen_mask = n - 1;
    c->seen_round = 1;
}

static void S_seen_release(serial_context* c) {
    /* The pins stay with the caller's temporaries: released when its
     * statement ends, or as an error unwinds it. */
    c->pins = nullptr;
    c->seen_pinned = 0;
    c->seen_count = 0;
    c->written_count = 0;
    if (c->seen_mask + 1 > SEEN_KEPT_SLOTS) {
        Vesk_safesysfree(c->seen_slots);
        c->seen_slots = nullptr;
        c->seen_mask = 0;
    }
    if (c->written_size > SEEN_KEPT_SLOTS) {
        Vesk_safesysfree(c->written);
        c->written = nullptr;
        c->written_size = 0;
    }
}

[[gnu::noinline]] static void S_written_grow(serial_context* c) {
    const STRLEN n = c->written_size ? 2 * c->written_size : SEEN_FIRST_SLOTS;
    c->written = (written_value*)Vesk_safesysrealloc(c->written, n * sizeof(written_value));
    c->written_size = n;
}

static inline void S_log_written(serial_context* c, SV* sv, IV tag, bool in_table) {
    if (VK_UNLIKELY(c->written_count == c->written_size))
        S_written_grow(c);
    written_value& w = c->written[c->written_count++];
    w.sv = sv;
    w.tag = (I32)tag;
    w.in_table = in_table;
}

static inline IV S_seen_tag_or_note(serial_context* c, const SV* sv, IV tag);

/* Before script code runs during a write, every value written since the
 * last time enters the table of values already written (the code may
 * make new references to any of them) and gets a counted reference that
 * lasts past the write. The table is keyed by address: code that frees a
 * value already written would otherwise let a value made afterwards take
 * its address, and be written as a reference back to the freed one. Done
 * only here, a write that runs no script code is free of it. */
[[gnu::noinline]] static void S_pin_seen_slow(serial_context* c) {
    if (!c->pins)
        c->pins = (AV*)Vesk_sv_2mortal((SV*)Vesk_newAV());
    AV* const pins = c->pins;
    const STRLEN from = c->seen_pinned;
    const STRLEN to = c->written_count;
    const I32 fill = AvFILLp(pins);
    Vesk_av_extend(pins, fill + (I32)(to - from));
    SV** const slots = AvARRAY(pins) + fill + 1;
    for (STRLEN i = from; i < to; i++) {
        written_value& w = c->written[i];
        if (!w.in_table) {
            (void)S_seen_tag_or_note(c, w.sv, w.tag);
            w.in_table = 1;
        }
        slots[i - from] = SvREFCNT_inc_simple_NN(w.sv);
    }
    AvFILLp(pins) = fill + (I32)(to - from);
    c->seen_pinned = to;
}

/* The reader works on the caller's own string until script code is about
 * to run, which may assign to it or free it: then on a copy. */
[[gnu::noinline]] static void S_own_image(serial_context* c) {
    io_buffer& b = c->memory_buffer;
    const STRLEN len = (STRLEN)(b.end - b.start);
    const STRLEN at = (STRLEN)(b.pos - b.start);
    SV* const copy = Vesk_sv_2mortal(Vesk_newSVpvn(b.start, len));
    b.start = SvPVX(copy);
    b.pos = b.start + at;
    b.end = b.start + len;
    b.size = len;
    c->image_borrowed = 0;
}

/* Called before every call into script code during an operation. */
static inline void S_before_script(serial_context* c) {
    if (c->seen_pinned < c->written_count && (c->operation & SER_STORE))
        S_pin_seen_slow(c);
    if (VK_UNLIKELY(c->image_borrowed))
        S_own_image(c);
}

/* Doubles the table, moving the current round's entries. */
static void S_seen_grow(serial_context* c) {
    seen_slot* const old = c->seen_slots;
    const STRLEN old_n = c->seen_mask + 1;
    const STRLEN n = old_n * 2;
    seen_slot* const slots = (seen_slot*)Vesk_safesyscalloc(n, sizeof(seen_slot));
    const U32 round = c->seen_round;
    for (STRLEN i = 0; i < old_n; i++) {
        if (old[i].round != round)
            continue;
        STRLEN j = S_seen_hash(old[i].key, n - 1);
        while (slots[j].round == round)
            j = (j + 1) & (n - 1);
        slots[j] = old[i];
    }
    Vesk_safesysfree(old);
    c->seen_slots = slots;
    c->seen_mask = n - 1;
}

static void S_reset_context(serial_context* c) {
    c->nesting = 0;
    c->dirty = 0;
    c->operation &= ~(SER_STORE | SER_RETRIEVE);
}

/* Drops a container the context holds, clearing its field first. */
template <typename T> static inline void S_release(T*& field) {
    SV* const sv = (SV*)field;
    field = nullptr;
    if (sv) {
        if (SvTYPE(sv) == SVt_PVAV)
            Vesk_av_undef((AV*)sv);
        else
            Vesk_hv_undef((HV*)sv);
        SvREFCNT_dec(sv);
    }
}

static void S_clean_store_context(serial_context* c) {
    S_seen_release(c);
    S_release(c->class_table);
    S_release(c->method_cache);
    S_release(c->hook_results);
    c->forgive_setting = -1;
    c->deparse_setting = -1;
    c->canonical_setting = -1;
    SV* const eval = c->eval_setting;
    c->eval_setting = nullptr;
    SvREFCNT_dec(eval);
    S_reset_context(c);
}

static void S_release_key_heks(serial_context* c) {
    for (HEK*& hek : c->key_heks) {
        HEK* const h = hek;
        hek = nullptr;
        if (h)
            Vesk_unshare_hek(h);
    }
}

/* The reader's table of values keeps its slots for the next read up to
 * this many (8 MB); its values go at the end of every read. */
static constexpr I32 SEEN_VALUES_KEPT = 1 << 20;

static void S_release_seen_values(serial_context* c) {
    AV* const av = c->seen_values;
    if (av && AvMAX(av) < SEEN_VALUES_KEPT && !SvMAGICAL(av) && SvREFCNT(av) == 1) {
        Vesk_av_clear(av);
        return;
    }
    S_release(c->seen_values);
}

static void S_clean_retrieve_context(serial_context* c) {
    S_release_key_heks(c);
    SV* const eval = c->eval_setting;
    c->eval_setting = nullptr;
    SvREFCNT_dec(eval);
    S_release_seen_values(c);
    S_release(c->class_list);
    S_release(c->method_cache);
    S_release(c->old_tag_map);
    c->immortal_undef_tag = -1;
    c->future_minor_setting = -1;
    c->image_borrowed = 0;
    S_reset_context(c);
}

static void S_clean_context(serial_context* c) {
    if (c->buffer_borrowed) {
        c->memory_buffer = c->saved_buffer;
        c->buffer_borrowed = 0;
    }
    if (c->operation & SER_RETRIEVE)
        S_clean_retrieve_context(c);
    else if (c->operation & SER_STORE)
        S_clean_store_context(c);
    else
        S_reset_context(c);
}

static void S_init_store_context(serial_context* c, VeskIO* f, U32 optype, int network) {
    c->network_order = network;
    c->forgive_setting = -1;
    c->deparse_setting = -1;
    c->eval_setting = nullptr;
    c->canonical_setting = -1;
    c->tag_counter = -1;
    c->class_counter = -1;
    c->handle = f;
    c->operation = optype;
    c->nesting = 1;
    S_seen_begin(c);
    c->old_tag_map = nullptr;
    c->class_table = Vesk_newHV();
    Vesk_hv_ksplit(c->class_table, CLASS_TABLE_BUCKETS);
    c->method_cache = Vesk_newHV();
    c->hook_results = Vesk_newAV();
}

static SV* S_old_retrieve_array(serial_context* c, const char* cname);

static void S_init_retrieve_context(serial_context* c, U32 optype, int tainted) {
    c->method_cache = Vesk_newHV();
    c->old_tag_map = c->reader_table[MK_ARRAY] == S_old_retrieve_array ? Vesk_newHV() : nullptr;
    if (!c->seen_values)
        c->seen_values = Vesk_newAV();
    c->immortal_undef_tag = -1;
    c->class_list = Vesk_newAV();
    c->class_counter = 0;
    c->tag_counter = 0;
    c->operation = optype;
    c->nesting = 1;
    c->input_tainted = tainted;
    c->future_minor_setting = -1;
    /* The code switches are read afresh by every retrieve: a cached
     * $Storable::Eval could be a localised copy long out of scope, and
     * would keep evaluating code after the switch went back off. */
    c->forgive_setting = -1;
    c->eval_setting = nullptr;
}

/* Marks the context dirty when an error unwinds through the operation
 * that holds the guard, whatever raised it (a hook, the interpreter). */
struct dirty_guard {
    serial_context* c;
    int pending;
    explicit dirty_guard(serial_context* ctx) : c(ctx), pending(std::uncaught_exceptions()) {}
    ~dirty_guard() {
        if (c && std::uncaught_exceptions() > pending)
            c->dirty = 1;
    }
    void disarm() { c = nullptr; }
};

VK_PRINTF(2, 3) VK_NORETURN static void S_croak(serial_context* c, const char* pat, ...) {
    c->dirty = 1;
    va_list args;
    va_start(args, pat);
    Vesk_vcroak(pat, &args);
}

/* After script code (a hook, a deparser, an eval, a require) the file
 * handle is taken again from its IO: the code may have closed it, which
 * frees the stream the context was reading or writing. */
static void S_after_script(serial_context* c) {
    c->script_runs++;
    if (!c->handle_io)
        return;
    const bool storing = (c->operation & SER_STORE) != 0;
    c->handle = storing ? IoOFP(c->handle_io) : IoIFP(c->handle_io);
    if (!c->handle)
        S_croak(c, "File handle closed by a hook while %s", storing ? "storing" : "retrieving");
}

/* The truth of a package variable of Storable, cached in a setting. */
static I32 S_setting(serial_context* c, I32* setting, const char* name) {
    if (*setting == -1) {
        SV* const sv = Vesk_get_sv(name, GVFETCH_ADD);
        if (SvMAGICAL(sv))
            S_before_script(c); /* a tied switch runs script code to answer */
        *setting = SvTRUE(sv) ? 1 : 0;
    }
    return *setting;
}

/* Frames this far below the lowest one found to have STACK_RESERVE plus
 * this much left need not ask again: a record's frames are far smaller. */
static constexpr size_t STACK_CHECK_STEP = 16 * 1024;
/* The lowest frame address known to leave STACK_RESERVE + STACK_CHECK_STEP
 * bytes below it; null before the first check. A property of the one
 * thread's stack, so it holds from one operation to the next. */
static const char* S_stack_checked;

[[gnu::noinline]] static void S_check_stack_slow(serial_context* c, const char* here) {
    if (Vesk_stack_low(STACK_RESERVE + STACK_CHECK_STEP)) {
        if (Vesk_stack_low(STACK_RESERVE))
            S_croak(c, "Max. recursion depth with nested structures exceeded");
        return;
    }
    S_stack_checked = here;
}

/* A record refuses to nest further when the stack is nearly used up. */
static inline void S_check_stack(serial_context* c) {
    const char* const here = (const char*)__builtin_frame_address(0);
    if (VK_UNLIKELY(!S_stack_checked || here < S_stack_checked - STACK_CHECK_STEP + 1024))
        S_check_stack_slow(c, here);
}

/* ====================================================================== */
/* Byte primitives                                                        */
/* ====================================================================== */

#define PUT(expr) do { if (const int st_ = (expr)) return st_; } while (0)

static void S_grow_memory(serial_context* c, STRLEN need) {
    io_buffer& b = c->memory_buffer;
    const STRLEN used = (STRLEN)(b.pos - b.start);
    const STRLEN want = b.size + need > 2 * b.size ? b.size + need : 2 * b.size;
    const STRLEN size = (want + MEMBUF_STEP - 1) / MEMBUF_STEP * MEMBUF_STEP;
    b.start = (char*)Vesk_safesysrealloc(b.start, size);
    b.size = size;
    b.pos = b.start + used;
    b.end = b.start + size;
}

/* The byte primitives of the writer: the common case, room in the
 * memory buffer, inline; a handle or a full buffer out of line. */
[[gnu::noinline]] static int S_put_bytes_slow(serial_context* c, const void* p, STRLEN n) {
    if (c->handle)
        return Vesk_VeskIO_write(c->handle, p, n) == (SSize_t)n ? 0 : -1;
    io_buffer& b = c->memory_buffer;
    if ((STRLEN)(b.end - b.pos) < n)
        S_grow_memory(c, n);
    memcpy(b.pos, p, n);
    b.pos += n;
    return 0;
}

[[gnu::noinline]] static int S_put_byte_slow(serial_context* c, int ch) {
    if (c->handle)
        return VeskIO_putc(c->handle, ch) == -1 ? -1 : 0;
    S_grow_memory(c, 1);
    *c->memory_buffer.pos++ = (char)ch;
    return 0;
}

/* Room for n more bytes in the memory buffer (never with a handle). */
static inline bool S_room(const serial_context* c, STRLEN n) {
    return !c->handle && (STRLEN)(c->memory_buffer.end - c->memory_buffer.pos) >= n;
}

static inline int S_put_byte(serial_context* c, int ch) {
    if (VK_UNLIKELY(!S_room(c, 1)))
        return S_put_byte_slow(c, ch);
    *c->memory_buffer.pos++ = (char)ch;
    return 0;
}

/* Two bytes: a marker and a one-byte payload. */
static inline int S_put_byte2(serial_context* c, int a, int b) {
    if (VK_UNLIKELY(!S_room(c, 2))) {
        PUT(S_put_byte_slow(c, a));
        return S_put_byte_slow(c, b);
    }
    char* const d = c->memory_buffer.pos;
    d[0] = (char)a;
    d[1] = (char)b;
    c->memory_buffer.pos = d + 2;
    return 0;
}

static inline int S_put_bytes(serial_context* c, const void* p, STRLEN n) {
    if (VK_UNLIKELY(!S_room(c, n)))
        return n ? S_put_bytes_slow(c, p, n) : 0;
    memcpy(c->memory_buffer.pos, p, n);
    c->memory_buffer.pos += n;
    return 0;
}

/* A 4-byte field: big-endian in a network image, host order otherwise. */
static inline void S_int4_bytes(const serial_context* c, I32 v, U8* buf) {
    if (c->network_order) {
        const U32 u = (U32)v;
        buf[0] = (U8)(u >> 24);
        buf[1] = (U8)(u >> 16);
        buf[2] = (U8)(u >> 8);
        buf[3] = (U8)u;
    } else {
        memcpy(buf, &v, 4);
    }
}

static inline int S_put_int4(serial_context* c, I32 v) {
    U8 buf[4];
    S_int4_bytes(c, v, buf);
    return S_put_bytes(c, buf, 4);
}

/* A marker and a 4-byte field. */
static inline int S_put_mark_int4(serial_context* c, int mark, I32 v) {
    U8 buf[5];
    buf[0] = (U8)mark;
    S_int4_bytes(c, v, buf + 1);
    return S_put_bytes(c, buf, 5);
}

/* The byte primitives of the reader: memory inline, a handle out of
 * line. A memory read never passes the end of the data. */
[[gnu::noinline]] static bool S_get_bytes_handle(serial_context* c, void* p, STRLEN n) {
    char* dst = (char*)p;
    while (n) {
        const SSize_t got = Vesk_VeskIO_read(c->handle, dst, n);
        if (got <= 0)
            return false;
        dst += got;
        n -= (STRLEN)got;
    }
    return true;
}

[[gnu::noinline]] static int S_get_byte_handle(serial_context* c) {
    return VeskIO_getc(c->handle);
}

static inline int S_get_byte(serial_context* c) {
    if (VK_UNLIKELY(c->handle != nullptr))
        return S_get_byte_handle(c);
    io_buffer& b = c->memory_buffer;
    if (VK_UNLIKELY(b.pos >= b.end))
        return -1;
    return (U8)*b.pos++;
}

static inline bool S_get_bytes(serial_context* c, void* p, STRLEN n) {
    if (VK_UNLIKELY(c->handle != nullptr))
        return S_get_bytes_handle(c, p, n);
    io_buffer& b = c->memory_buffer;
    if (VK_UNLIKELY((STRLEN)(b.end - b.pos) < n))
        return false;
    memcpy(p, b.pos, n);
    b.pos += n;
    return true;
}

static inline bool S_get_int4(serial_context* c, I32* out) {
    U8 buf[4];
    if (!S_get_bytes(c, buf, 4))
        return false;
    if (c->network_order)
        *out = (I32)(((U32)buf[0] << 24) | ((U32)buf[1] << 16) | ((U32)buf[2] << 8) | buf[3]);
    else
        memcpy(out, buf, 4);
    return true;
}

/* Whether a memory image still holds count items of at least unit bytes
 * each; a handle's input is not known in advance. */
static inline bool S_affordable(const serial_context* c, STRLEN count, STRLEN unit) {
    if (c->handle)
        return true;
    const STRLEN left = (STRLEN)(c->memory_buffer.end - c->memory_buffer.pos);
    return count <= left / unit;
}

static inline IV S_presize(const serial_context* c, IV count) {
    return c->handle && count > HANDLE_PRESIZE_CAP ? HANDLE_PRESIZE_CAP : count;
}

/* Reads len bytes into a growable area (grow(n) makes room for n bytes
 * and returns the area): at once from memory, in steps from a handle. */
template <typename Grow>
static bool S_get_grown(serial_context* c, STRLEN len, Grow grow) {
    if (!c->handle) {
        if (!S_affordable(c, len, 1))
            return false;
        return S_get_bytes(c, grow(len), len);
    }
    STRLEN have = 0;
    while (have < len) {
        const STRLEN step = len - have < HANDLE_READ_STEP ? len - have : HANDLE_READ_STEP;
        char* const area = grow(have + step);
        if (!S_get_bytes(c, area + have, step))
            return false;
        have += step;
    }
    return true;
}

/* Reads a key of len bytes into the key buffer, NUL-terminated. */
static bool S_get_key(serial_context* c, STRLEN len) {
    io_buffer& k = c->key_buffer;
    const bool ok = S_get_grown(c, len, [&](STRLEN n) {
        if (n + 1 > k.size) {
            k.start = (char*)Vesk_safesysrealloc(k.start, n + 1);
            k.size = n + 1;
        }
        return k.start;
    });
    if (ok)
        k.start[len] = 0;
    return ok;
}

/* Reads len bytes as the string of sv, NUL-terminated. */
static bool S_get_into_sv(serial_context* c, SV* sv, STRLEN len) {
    SvUPGRADE(sv, SVt_PV);
    const bool ok = S_get_grown(c, len, [&](STRLEN n) { return SvGROW(sv, n + 1); });
    if (ok) {
        SvCUR_set(sv, len);
        SvPVX(sv)[len] = 0;
    }
    return ok;
}

/* ====================================================================== */
/* Hooks' method cache and calls                                          */
/* ====================================================================== */

static SV* S_pkg_fetchmeth(HV* cache, HV* pkg, const char* method) {
    GV* const gv = Vesk_gv_fetchmethod_autoload(pkg, method, 0);
    SV* const sv = gv && isGV_with_GP((SV*)gv) && GvCV(gv) ? Vesk_newRV((SV*)GvCV(gv))
                                                           : Vesk_newSV(0);
    const char* const name = HvNAME(pkg);
    if (!hv_store(cache, name, (I32)strlen(name), sv, 0)) {
        Vesk_sv_2mortal(sv);
    }
    return SvOK(sv) ? sv : nullptr;
}

static SV* S_pkg_can(HV* cache, HV* pkg, const char* method) {
    const char* const name = HvNAME(pkg);
    if (!name)
        return nullptr;
    SV** const svh = hv_fetch(cache, name, (I32)strlen(name), 0);
    if (svh)
        return SvOK(*svh) ? *svh : nullptr;
    return S_pkg_fetchmeth(cache, pkg, method);
}

static void S_pkg_hide(HV* cache, HV* pkg) {
    const char* const name = HvNAME(pkg);
    SV* const sv = Vesk_newSV(0);
    if (!hv_store(cache, name, (I32)strlen(name), sv, 0))
        SvREFCNT_dec(sv);
}

static bool S_has_attach(HV* pkg) {
    GV* const gv = Vesk_gv_fetchmethod_autoload(pkg, "STORABLE_attach", 0);
    return gv && isGV_with_GP((SV*)gv) && GvCV(gv);
}

static inline int S_cloning(const serial_context* c) {
    return (int)(c->operation & SER_CLONE);
}

/* Calls the freeze hook in list context: a mortal array of its results. */
static AV* S_array_call(SV* obj, SV* hook, int cloning) {
    AV* const av = (AV*)Vesk_sv_2mortal((SV*)Vesk_newAV());
    ENTER;
    SAVETMPS;
    dSP;
    PUSHMARK(sp);
    XPUSHs(obj);
    XPUSHs(Vesk_sv_2mortal(Vesk_newSViv(cloning)));
    PUTBACK;
    const I32 count = Vesk_call_sv(hook, G_ARRAY);
    SPAGAIN;
    if (count > 0)
        Vesk_av_extend(av, count - 1);
    for (I32 i = count - 1; i >= 0; i--)
        Vesk_av_store(av, i, SvREFCNT_inc(POPs));
    PUTBACK;
    FREETMPS;
    LEAVE;
    return av;
}

/* Calls a thaw or attach hook: the object, the cloning integer, then
 * element 0 of the argument array as it is and a reference to each later
 * one. The result, when one came back, as a mortal. */
static SV* S_scalar_call(SV* obj, SV* hook, int cloning, AV* av, I32 flags) {
    SV* result = nullptr;
    ENTER;
    SAVETMPS;
    dSP;
    PUSHMARK(sp);
    XPUSHs(obj);
    XPUSHs(Vesk_sv_2mortal(Vesk_newSViv(cloning)));
    if (av) {
        const I32 last = Vesk_av_len(av);
        EXTEND(sp, last + 1);
        SV** const first = Vesk_av_fetch(av, 0, 0);
        PUSHs(first ? *first : &VK_sv_undef);
        for (I32 i = 1; i <= last; i++) {
            SV** const svp = Vesk_av_fetch(av, i, 0);
            PUSHs(Vesk_sv_2mortal(Vesk_newRV(svp ? *svp : &VK_sv_undef)));
        }
    }
    PUTBACK;
    const I32 count = Vesk_call_sv(hook, flags);
    SPAGAIN;
    if (count) {
        result = POPs;
        SvREFCNT_inc(result);
    }
    PUTBACK;
    FREETMPS;
    LEAVE;
    return result ? Vesk_sv_2mortal(result) : nullptr;
}

/* ====================================================================== */
/* Writer                                                                 */
/* ====================================================================== */

static int S_store(serial_context* c, SV* sv);
static int S_store_counted(serial_context* c, SV* sv);
static int S_store_hook(serial_context* c, SV* sv, int type, HV* pkg, SV* hook);

static int S_sv_type(SV* sv) {
    switch (SvTYPE(sv)) {
    case SVt_PVLV:
    case SVt_PVMG:
        if (SvRMAGICAL(sv) && Vesk_mg_find(sv, VESK_MAGIC_tiedelem))
            return KIND_TIED_ELEMENT;
        if (SvRMAGICAL(sv) && Vesk_mg_find(sv, VESK_MAGIC_tiedscalar))
            return KIND_TIED;
        return SvROK(sv) ? KIND_REF : KIND_SCALAR;
    case SVt_IV:
    case SVt_PV:
    case SVt_PVIV:
    case SVt_PVNV:
        return SvROK(sv) ? KIND_REF : KIND_SCALAR;
    case SVt_NULL:
    case SVt_NV:
        return KIND_SCALAR;
    case SVt_PVAV:
        return SvRMAGICAL(sv) && Vesk_mg_find(sv, VESK_MAGIC_tied) ? KIND_TIED : KIND_ARRAY;
    case SVt_PVHV:
        return SvRMAGICAL(sv) && Vesk_mg_find(sv, VESK_MAGIC_tied) ? KIND_TIED : KIND_HASH;
    case SVt_PVCV:
        return KIND_CODE;
    default:
        return KIND_OTHER;
    }
}

/* A length field of a string-like record: one byte up to 255 behind the
 * short marker, else the long marker and an int4. */
static int S_put_counted(serial_context* c, int short_mark, int long_mark, STRLEN len) {
    if (len > (STRLEN)I32_MAX)
        S_croak(c, "Can't store a string of %lu bytes", (unsigned long)len);
    if (len <= 255)
        return S_put_byte2(c, short_mark, (int)len);
    return S_put_mark_int4(c, long_mark, (I32)len);
}

static int S_put_string(serial_context* c, const char* pv, STRLEN len, bool utf8) {
    if (len <= 255 && S_room(c, len + 2)) {
        /* The common short string: marker, length and bytes at once. */
        char* const d = c->memory_buffer.pos;
        d[0] = (char)(utf8 ? MK_SHORT_UTF8 : MK_SHORT_STRING);
        d[1] = (char)len;
        memcpy(d + 2, pv, len);
        c->memory_buffer.pos = d + 2 + len;
        return 0;
    }
    PUT(utf8 ? S_put_counted(c, MK_SHORT_UTF8, MK_LONG_UTF8, len)
             : S_put_counted(c, MK_SHORT_STRING, MK_LONG_STRING, len));
    return S_put_bytes(c, pv, len);
}

/* A marker and an 8-byte native number. */
static int S_put_native(serial_context* c, int mark, const void* p) {
    U8 buf[9];
    buf[0] = (U8)mark;
    memcpy(buf + 1, p, 8);
    return S_put_bytes(c, buf, 9);
}

/* A one-byte number up to 127, else 0x80 and an int4 (class parts). */
static int S_put_small(serial_context* c, IV n) {
    if (n <= 127)
        return S_put_byte(c, (int)n);
    PUT(S_put_byte(c, 0x80));
    return S_put_int4(c, (I32)n);
}

static bool S_known_class(serial_context* c, const char* name, I32 len, IV* num) {
    SV** const svh = hv_fetch(c->class_table, name, len, 0);
    if (svh) {
        *num = SvIV(*svh);
        return true;
    }
    c->class_counter++;
    if (!hv_store(c->class_table, name, len, Vesk_newSViv(c->class_counter), 0))
        S_croak(c, "Unable to record new classname");
    *num = c->class_counter;
    return false;
}

static int S_store_ref(serial_context* c, SV* sv) {
    const bool weak = SvWEAKREF(sv);
    SV* const ref = SvRV(sv);
    bool overloaded = false;
    if (SvOBJECT(ref)) {
        HV* const stash = SvSTASH(ref);
        overloaded = stash && VK_amagic_generation && Vesk_Gv_AMupdate(stash, false);
    }
    const int mark = overloaded ? (weak ? MK_WEAK_OVERLOADED_REF : MK_OVERLOADED_REF)
                                : (weak ? MK_WEAK_REF : MK_REF);
    PUT(S_put_byte(c, mark));
    return weak ? S_store(c, ref) : S_store_counted(c, ref);
}

static int S_store_integer(serial_context* c, SV* sv, U32 flags, IV iv);

static int S_store_string_form(serial_context* c, SV* sv) {
    STRLEN len;
    const char* const pv = SvPOK(sv) ? (len = SvCUR(sv), SvPVX(sv)) : Vesk_sv_2pv_flags(sv, &len, 0);
    return S_put_string(c, pv, len, SvUTF8(sv) != 0);
}

static int S_store_scalar(serial_context* c, SV* sv) {
    const U32 flags = SvFLAGS(sv);
    if (!(flags & SVf_OK))
        return S_put_byte(c, sv == &VK_sv_undef ? MK_IMMORTAL_UNDEF : MK_UNDEF);
    if ((flags & (SVf_READONLY | SVf_POK | SVf_NOK)) == (SVf_READONLY | SVf_POK | SVf_NOK)) {
        if (sv == &VK_sv_yes)
            return S_put_byte(c, MK_IMMORTAL_YES);
        if (sv == &VK_sv_no)
            return S_put_byte(c, MK_IMMORTAL_NO);
        return S_put_string(c, SvPVX(sv), SvCUR(sv), SvUTF8(sv) != 0);
    }
    if (flags & SVf_POK)
        return S_store_string_form(c, sv);
    if (flags & SVf_IOK)
        return S_store_integer(c, sv, flags, SvIVX(sv));
    if (flags & SVf_NOK) {
        if (!(flags & SVp_IOK))
            (void)Vesk_sv_2iv_flags(sv, 0);
        if ((SvFLAGS(sv) & (SVf_IOK | SVf_IVisUV)) == SVf_IOK)
            return S_store_integer(c, sv, flags, SvIVX(sv));
        if (c->network_order)
            return S_store_string_form(c, sv);
        const NV nv = SvNVX(sv);
        return S_put_native(c, MK_NATIVE_DOUBLE, &nv);
    }
    if (flags & (SVp_IOK | SVp_NOK | SVp_POK))
        return S_store_string_form(c, sv);
    S_croak(c, "Can't determine type of %s(0x%lx)", Vesk_sv_reftype(sv, 0),
            (unsigned long)(uintptr_t)sv);
}

static int S_store_integer(serial_context* c, SV* sv, U32 flags, IV iv) {
    if ((flags & SVf_IVisUV) && SvUVX(sv) > (UV)IV_MAX)
        return S_store_string_form(c, sv);
    if (iv >= -128 && iv <= 127)
        return S_put_byte2(c, MK_BYTE, (int)(iv + 128));
    if (c->network_order)
        return S_store_string_form(c, sv);
    return S_put_native(c, MK_NATIVE_INT, &iv);
}

static int S_store_array(serial_context* c, SV* sv) {
    AV* const av = (AV*)sv;
    const I32 len = Vesk_av_len(av) + 1;
    PUT(S_put_mark_int4(c, MK_ARRAY, len));
    /* The elements of an array that does not count them (an argument
     * list) may be reached by other ways too. */
    const bool counted = AvREAL(av) != 0;
    for (I32 i = 0; i < len; i++) {
        SV** const svp = Vesk_av_fetch(av, i, 0);
        if (!svp) {
            c->tag_counter++;
            PUT(S_put_byte(c, MK_IMMORTAL_UNDEF));
            continue;
        }
        PUT(counted ? S_store_counted(c, *svp) : S_store(c, *svp));
    }
    return 0;
}

/* The bytes and flags of a hash key value: a UTF-8 key whose characters
 * all fit in a byte is written downgraded and marked as such. */
struct key_bytes {
    const char* pv;
    STRLEN      len;
    int         flags;
    U8*         owned;
};

static key_bytes S_key_bytes(SV* key) {
    key_bytes k{nullptr, 0, 0, nullptr};
    k.pv = SvPV(key, k.len);
    if (SvUTF8(key)) {
        bool is_utf8 = true;
        STRLEN len = k.len;
        U8* const bytes = Vesk_bytes_from_utf8((const U8*)k.pv, &len, &is_utf8);
        if (!is_utf8) {
            k.owned = bytes;
            k.pv = (const char*)bytes;
            k.len = len;
            k.flags = FK_WAS_UTF8;
        } else {
            k.flags = FK_UTF8;
        }
    }
    return k;
}

/* Puts a hash key's flags (flagged hashes only), length and bytes. */
static int S_put_key(serial_context* c, bool flagged, int kflags, const char* pv, STRLEN len) {
    if (len > (STRLEN)I32_MAX)
        S_croak(c, "Can't store a key of %lu bytes", (unsigned long)len);
    if (S_room(c, len + 5)) {
        /* Flags, length and bytes at once. */
        U8* d = (U8*)c->memory_buffer.pos;
        if (flagged)
            *d++ = (U8)kflags;
        S_int4_bytes(c, (I32)len, d);
        memcpy(d + 4, pv, len);
        c->memory_buffer.pos = (char*)d + 4 + len;
        return 0;
    }
    if (flagged)
        PUT(S_put_byte(c, kflags));
    PUT(S_put_int4(c, (I32)len));
    return S_put_bytes(c, pv, len);
}

static int S_store_hash_sorted(serial_context* c, HV* hv, I32 count, bool flagged) {
    AV* const keys = (AV*)Vesk_sv_2mortal((SV*)Vesk_newAV());
    if (count > 0)
        Vesk_av_extend(keys, count - 1);
    for (I32 i = 0; i < count; i++) {
        HE* const he = Vesk_hv_iternext_flags(hv, HVi_WANTPLACEHOLDERS);
        if (!he)
            S_croak(c, "Hash %p inconsistent - expected %d keys, %dth is NULL", (void*)hv,
                    (int)count, (int)i);
        Vesk_av_store(keys, i, SvREFCNT_inc(Vesk_hv_iterkeysv(he)));
    }
    Vesk_sortsv(AvARRAY(keys), (size_t)count, Vesk_sv_cmp);
    for (I32 i = 0; i < count; i++) {
        SV* const key = AvARRAY(keys)[i];
        HE* const he = hv_fetch_ent(hv, key, 0, 0);
        int kflags = 0;
        SV* value;
        if (he) {
            value = HeVAL(he);
            if (!value)
                return 1;
        } else {
            value = &VK_sv_undef;
            kflags = FK_PLACEHOLDER;
        }
        PUT(S_store_counted(c, value));
        if (SvREADONLY(hv) && SvREADONLY(value))
            kflags |= FK_LOCKED;
        const key_bytes k = S_key_bytes(key);
        const int st = S_put_key(c, flagged, kflags | k.flags, k.pv, k.len);
        if (k.owned)
            Vesk_safesysfree(k.owned);
        if (st)
            return st;
    }
    return 0;
}

static int S_store_hash_stored(serial_context* c, HV* hv, I32 count, bool flagged) {
    for (I32 i = 0; i < count; i++) {
        HE* const he = Vesk_hv_iternext_flags(hv, HVi_WANTPLACEHOLDERS);
        SV* value = he ? (SvRMAGICAL(hv) ? Vesk_hv_iterval(hv, he) : HeVAL(he)) : nullptr;
        if (!value)
            return 1;
        int kflags = 0;
        if (SvREADONLY(hv) && SvREADONLY(value))
            kflags |= FK_LOCKED;
        if (value == &VK_sv_placeholder) {
            kflags |= FK_PLACEHOLDER;
            value = &VK_sv_undef;
        }
        /* The key is taken before the value is written: a hook inside the
         * value may delete the entry. */
        if (HeKLEN(he) == HEf_SVKEY) {
            SV* const key = Vesk_sv_2mortal(SvREFCNT_inc(HeKEY_sv(he)));
            PUT(S_store(c, value));
            kflags |= FK_KEY_IS_VALUE;
            if (flagged)
                PUT(S_put_byte(c, kflags));
            PUT(S_store(c, key));
            continue;
        }
        if (HeKFLAGS(he) & HEKf_UTF8)
            kflags |= FK_UTF8;
        if (HeKFLAGS(he) & HEKf_WASUTF8)
            kflags |= FK_WAS_UTF8;
        const STRLEN klen = (STRLEN)HeKLEN(he);
        char small[KEY_COPY_BYTES];
        const char* key = HeKEY(he);
        /* A plain scalar value runs no script code, which could delete
         * the entry: only the key of another is copied first. */
        if (SvTYPE(value) > SVt_PVMG || (SvFLAGS(value) & (SVf_ROK | SVs_OBJECT | SVs_MAGICAL))) {
            if (klen <= sizeof small) {
                memcpy(small, key, klen);
                key = small;
            } else {
                key = SvPVX(Vesk_sv_2mortal(Vesk_newSVpvn(key, klen)));
            }
        }
        PUT(S_store_counted(c, value));
        PUT(S_put_key(c, flagged, kflags, key, klen));
    }
    return 0;
}

static int S_store_hash(serial_context* c, SV* sv) {
    HV* const hv = (HV*)sv;
    const I32 count = (I32)HvKEYS(hv);
    const bool flagged = SvREADONLY(hv) || HvHASKFLAGS(hv);
    if (flagged) {
        PUT(S_put_byte(c, MK_FLAG_HASH));
        PUT(S_put_mark_int4(c, SvREADONLY(hv) ? FH_RESTRICTED : 0, count));
    } else {
        PUT(S_put_mark_int4(c, MK_HASH, count));
    }

    const bool has_aux = HvHAS_AUX(hv);
    const I32 riter = has_aux ? HvAUX(hv)->xhv_riter : -1;
    HE* const eiter = has_aux ? HvAUX(hv)->xhv_eiter : nullptr;
    Vesk_hv_iterinit(hv);
    const bool sorted = !(c->operation & SER_CLONE) &&
                        S_setting(c, &c->canonical_setting, "Storable::canonical");
    const U32 runs = c->script_runs;
    const int status = sorted ? S_store_hash_sorted(c, hv, count, flagged)
                              : S_store_hash_stored(c, hv, count, flagged);
    /* After script code the saved entry may be gone: the iteration then
     * starts afresh instead. */
    if (c->script_runs != runs)
        Vesk_hv_iterinit(hv);
    else if (has_aux || HvHAS_AUX(hv)) {
        Vesk_hv_riter_set(hv, riter);
        Vesk_hv_eiter_set(hv, eiter);
    }
    return status;
}

static int S_store_other(serial_context* c, SV* sv);

static int S_store_code(serial_context* c, SV* sv) {
    if (!S_setting(c, &c->deparse_setting, "Storable::Deparse"))
        return S_store_other(c, sv);
    S_before_script(c);
    ENTER;
    SAVETMPS;
    Vesk_load_module(VESK_LOADMOD_NOIMPORT, Vesk_newSVpvs("Introspect::Deparse"),
                     Vesk_newSVnv(0.61), nullptr);
    dSP;
    PUSHMARK(sp);
    XPUSHs(Vesk_sv_2mortal(Vesk_newSVpvs("Introspect::Deparse")));
    PUTBACK;
    I32 count = Vesk_call_method("new", G_SCALAR);
    SPAGAIN;
    if (count != 1)
        S_croak(c, "Unexpected return value from Introspect::Deparse::new\n");
    SV* const deparser = POPs;
    PUSHMARK(sp);
    XPUSHs(deparser);
    XPUSHs(Vesk_sv_2mortal(Vesk_newRV(sv)));
    PUTBACK;
    count = Vesk_call_method("coderef2text", G_SCALAR);
    SPAGAIN;
    if (count != 1)
        S_croak(c, "Unexpected return value from Introspect::Deparse::coderef2text\n");
    SV* const text = POPs;
    PUTBACK;
    S_after_script(c);
    STRLEN len;
    const char* const pv = SvPV(text, len);
    const size_t upto_nul = strnlen(pv, len);
    if (len == 0 || (upto_nul > 0 && pv[upto_nul - 1] == ';'))
        S_croak(c, "The result of Introspect::Deparse::coderef2text was empty - maybe you're "
                   "trying to serialize an XS function?\n");
    PUT(S_put_byte(c, MK_CODE));
    c->tag_counter++;
    PUT(S_put_string(c, pv, len, false));
    FREETMPS;
    LEAVE;
    return 0;
}

static const char* S_tied_what(const SV* sv) {
    return SvTYPE(sv) == SVt_PVHV ? "hash" : SvTYPE(sv) == SVt_PVAV ? "array" : "scalar";
}

static int S_store_tied(serial_context* c, SV* sv) {
    int mark = MK_TIED_SCALAR;
    char mtype = VESK_MAGIC_tiedscalar;
    if (SvTYPE(sv) == SVt_PVHV) {
        mark = MK_TIED_HASH;
        mtype = VESK_MAGIC_tied;
    } else if (SvTYPE(sv) == SVt_PVAV) {
        mark = MK_TIED_ARRAY;
        mtype = VESK_MAGIC_tied;
    }
    PUT(S_put_byte(c, mark));
    MAGIC* const mg = Vesk_mg_find(sv, mtype);
    if (!mg)
        S_croak(c, "No magic '%c' found while storing tied %s", mtype, S_tied_what(sv));
    SV* const obj = mg->mg_obj ? mg->mg_obj : Vesk_sv_newmortal();
    return S_store(c, obj);
}

static int S_store_tied_item(serial_context* c, SV* sv) {
    MAGIC* const mg = Vesk_mg_find(sv, VESK_MAGIC_tiedelem);
    if (!mg)
        S_croak(c, "No magic 'p' found while storing reference to tied item");
    if (mg->mg_ptr) {
        PUT(S_put_byte(c, MK_TIED_HASH_ELEMENT));
        PUT(S_store(c, mg->mg_obj));
        return S_store(c, (SV*)mg->mg_ptr);
    }
    PUT(S_put_byte(c, MK_TIED_ARRAY_ELEMENT));
    PUT(S_store(c, mg->mg_obj));
    return S_put_int4(c, mg->mg_len);
}

static int S_store_other(serial_context* c, SV* sv) {
    const char* const what = Vesk_sv_reftype(sv, 0);
    if (!S_setting(c, &c->forgive_setting, "Storable::forgive_me"))
        S_croak(c, "Can't store %s items", what);
    /* A __WARN__ hook is script code: it may free values or close the
     * handle, and its temporaries are its own. */
    S_before_script(c);
    ENTER;
    SAVETMPS;
    Vesk_warn("Can't store item %s(0x%lx)", what, (unsigned long)(uintptr_t)sv);
    FREETMPS;
    LEAVE;
    S_after_script(c);
    char buf[128];
    const int n = snprintf(buf, sizeof buf, "You lost %s(0x%lx)", what,
                           (unsigned long)(uintptr_t)sv);
    return S_put_string(c, buf, (STRLEN)(n < (int)sizeof buf ? n : (int)sizeof buf - 1), false);
}

typedef int (*store_fn)(serial_context* c, SV* sv);
static const store_fn S_sv_store[] = {
    S_store_ref, S_store_scalar, S_store_array, S_store_hash,
    S_store_tied, S_store_tied_item, S_store_code, S_store_other,
};

static int S_store_blessed(serial_context* c, SV* sv, int type, HV* pkg) {
    if (SV* const hook = S_pkg_can(c->method_cache, pkg, "STORABLE_freeze"))
        return S_store_hook(c, sv, type, pkg, hook);
    const char* const name = HvNAME(pkg);
    const I32 len = (I32)strlen(name);
    IV num;
    if (S_known_class(c, name, len, &num)) {
        PUT(S_put_byte(c, MK_BLESS_BY_INDEX));
        PUT(S_put_small(c, num));
    } else {
        PUT(S_put_byte(c, MK_BLESS));
        PUT(S_put_small(c, len));
        PUT(S_put_bytes(c, name, (STRLEN)len));
    }
    return S_sv_store[type](c, sv);
}

/* The writer's table of values already written: address -> tag + 1 (0,
 * the table's answer for an address it lacks, means not written). */
static inline IV S_seen_tag(serial_context* c, const SV* sv) {
    const seen_slot* const slots = c->seen_slots;
    const STRLEN mask = c->seen_mask;
    const U32 round = c->seen_round;
    for (STRLEN i = S_seen_hash(sv, mask);; i = (i + 1) & mask) {
        if (slots[i].round != round)
            return 0;
        if (slots[i].key == sv)
            return (IV)slots[i].tag + 1;
    }
}

/* The same lookup, noting a value it lacks with the given tag in the
 * slot the search ended at (the table stays at most half full): one walk
 * of the probe run where a lookup and an insert would take two. */
static inline IV S_seen_tag_or_note(serial_context* c, const SV* sv, IV tag) {
    seen_slot* slots = c->seen_slots;
    STRLEN mask = c->seen_mask;
    const U32 round = c->seen_round;
    STRLEN i = S_seen_hash(sv, mask);
    for (;; i = (i + 1) & mask) {
        if (slots[i].round != round)
            break;
        if (slots[i].key == sv)
            return (IV)slots[i].tag + 1;
    }
    if (VK_UNLIKELY(2 * (c->seen_count + 1) > mask + 1)) {
        S_seen_grow(c);
        slots = c->seen_slots;
        mask = c->seen_mask;
        for (i = S_seen_hash(sv, mask); slots[i].round == round; i = (i + 1) & mask) {
        }
    }
    slots[i].key = sv;
    slots[i].round = round;
    slots[i].tag = (I32)tag;
    c->seen_count++;
    return 0;
}

static int S_store(serial_context* c, SV* sv) {
    S_check_stack(c);
    const IV seen = S_seen_tag_or_note(c, sv, c->tag_counter + 1);
    if (seen && sv != &VK_sv_undef)
        return S_put_mark_int4(c, MK_SEEN, (I32)(seen - 1));
    c->tag_counter++;
    if (!seen)
        S_log_written(c, sv, c->tag_counter, true);
    const int type = seen ? KIND_SCALAR : S_sv_type(sv);
    if (SvOBJECT(sv))
        return S_store_blessed(c, sv, type, SvSTASH(sv));
    return S_sv_store[type](c, sv);
}

/* The writer kind of a value without magic: what S_sv_type says of it,
 * without its look for tie magic. */
static inline int S_plain_kind(const SV* sv) {
    const svtype t = SvTYPE(sv);
    if (t <= SVt_PVMG || t == SVt_PVLV)
        return SvROK(sv) ? KIND_REF : KIND_SCALAR;
    if (t == SVt_PVAV)
        return KIND_ARRAY;
    if (t == SVt_PVHV)
        return KIND_HASH;
    return t == SVt_PVCV ? KIND_CODE : KIND_OTHER;
}

/* Whether the counted reference the walk came by is the only way to a
 * value: the one count, no magic (a weak reference leaves some), no class.
 * Such a value is met once in a walk, unless script code makes another
 * reference to it, and by then the log has entered it in the table. */
static inline bool S_held_once(SV* sv) {
    if (SvREFCNT(sv) != 1 || (SvFLAGS(sv) & (SVs_OBJECT | SVs_MAGICAL)))
        return false;
    return SvTYPE(sv) != SVt_PVHV || !HvHAS_AUX((HV*)sv) || !HvAUX((HV*)sv)->xhv_backreferences;
}

/* A value reached through a counted reference (an element of a real
 * array, a hash value, the referent of a strong reference): one held
 * once skips the table, and the probe of a table far larger than the
 * caches that most values of a tree would otherwise cost. */
static int S_store_counted(serial_context* c, SV* sv) {
    if (!S_held_once(sv))
        return S_store(c, sv);
    const IV tag = ++c->tag_counter;
    S_log_written(c, sv, tag, false);
    const int kind = S_plain_kind(sv);
    if (kind == KIND_SCALAR)
        return S_store_scalar(c, sv);
    S_check_stack(c);
    return S_sv_store[kind](c, sv);
}

static int S_store_hook(serial_context* c, SV* sv, int type, HV* pkg, SV* hook) {
    int kind;
    int extra = 0;
    char mtype = VESK_MAGIC_tied;
    switch (type) {
    case KIND_SCALAR:
        kind = HOOK_SCALAR;
        break;
    case KIND_ARRAY:
        kind = HOOK_ARRAY;
        break;
    case KIND_HASH:
        kind = HOOK_HASH;
        break;
    case KIND_TIED:
        kind = HOOK_TIED;
        if (SvTYPE(sv) == SVt_PVHV) {
            extra = HOOK_TIED_HASH;
        } else if (SvTYPE(sv) == SVt_PVAV) {
            extra = HOOK_TIED_ARRAY;
        } else {
            extra = HOOK_TIED_SCALAR;
            mtype = VESK_MAGIC_tiedscalar;
        }
        break;
    default:
        S_croak(c, "Unexpected object type (%d) in store_hook()", type);
    }
    const char* const classname = HvNAME((HV*)Vesk_sv_2mortal(SvREFCNT_inc((SV*)pkg)));
    const I32 len = (I32)strlen(classname);

    S_before_script(c);
    AV* const results = S_array_call(Vesk_sv_2mortal(Vesk_newRV(sv)), hook, S_cloning(c));
    S_after_script(c);
    const I32 count = Vesk_av_len(results) + 1;
    if (count == 0) {
        if (hv_exists(c->class_table, classname, len))
            S_croak(c, "Too late to ignore hooks for %s class \"%s\"",
                    (c->operation & SER_CLONE) ? "cloning" : "storing", classname);
        S_pkg_hide(c->method_cache, pkg);
        return S_store_blessed(c, sv, type, pkg);
    }
    SV* const frozen_sv = AvARRAY(results)[0];
    if (count > 1 && S_has_attach(pkg))
        S_croak(c, "Freeze cannot return references if %s class is using STORABLE_attach",
                classname);

    /* The tags of the sub-objects, written in full where not seen yet. */
    SV* const tagbuf = Vesk_sv_2mortal(Vesk_newSV((STRLEN)count * sizeof(IV)));
    IV* const tags = (IV*)SvPVX(tagbuf);
    bool wrote_sub = false;
    for (I32 i = 1; i < count; i++) {
        SV* const rsv = AvARRAY(results)[i];
        if (!SvROK(rsv))
            S_croak(c, "Item #%d returned by STORABLE_freeze for %s is not a reference", (int)i,
                    classname);
        SV* const xsv = SvRV(rsv);
        IV seen = S_seen_tag(c, xsv);
        if (!seen) {
            if (!wrote_sub) {
                PUT(S_put_byte(c, MK_HOOK));
                PUT(S_put_byte(c, kind | HOOK_SUBOBJECT_FOLLOWS));
                if (kind == HOOK_TIED)
                    PUT(S_put_byte(c, extra));
                wrote_sub = true;
            } else {
                PUT(S_put_byte(c, kind | HOOK_SUBOBJECT_FOLLOWS));
            }
            PUT(S_store(c, xsv));
            seen = S_seen_tag(c, xsv);
            if (!seen)
                S_croak(c, "Could not serialize item #%d from hook in %s", (int)i, classname);
            Vesk_av_push(c->hook_results, SvREFCNT_inc(xsv));
        }
        tags[i] = seen - 1;
    }
    /* Read only now: writing the sub-objects may run hooks that change it. */
    STRLEN flen;
    const char* const frozen = SvPV(frozen_sv, flen);

    IV classnum;
    const bool known = S_known_class(c, classname, len, &classnum);
    int flags = kind;
    if (known) {
        flags |= HOOK_CLASS_INDEX;
        if (classnum > 255)
            flags |= HOOK_LONG_CLASS;
    } else if (len > 255) {
        flags |= HOOK_LONG_CLASS;
    }
    if (flen > 255)
        flags |= HOOK_LONG_STRING;
    if (count > 1)
        flags |= HOOK_HAS_LIST;
    if (count > 256)
        flags |= HOOK_LONG_LIST;
    if (!wrote_sub) {
        PUT(S_put_byte(c, MK_HOOK));
        PUT(S_put_byte(c, flags));
        if (kind == HOOK_TIED)
            PUT(S_put_byte(c, extra));
    } else {
        PUT(S_put_byte(c, flags));
    }
    const IV classfield = known ? classnum : len;
    PUT((flags & HOOK_LONG_CLASS) ? S_put_int4(c, (I32)classfield)
                                  : S_put_byte(c, (int)classfield));
    if (!known)
        PUT(S_put_bytes(c, classname, (STRLEN)len));
    if (flen > (STRLEN)I32_MAX)
        S_croak(c, "Can't store a string of %lu bytes", (unsigned long)flen);
    PUT((flags & HOOK_LONG_STRING) ? S_put_int4(c, (I32)flen) : S_put_byte(c, (int)flen));
    PUT(S_put_bytes(c, frozen, flen));
    if (flags & HOOK_HAS_LIST) {
        PUT((flags & HOOK_LONG_LIST) ? S_put_int4(c, count - 1) : S_put_byte(c, count - 1));
        for (I32 i = 1; i < count; i++)
            PUT(S_put_int4(c, (I32)tags[i]));
    }
    if (kind == HOOK_TIED) {
        MAGIC* const mg = Vesk_mg_find(sv, mtype);
        if (!mg)
            S_croak(c, "No magic '%c' found while storing ref to tied %s with hook", mtype,
                    S_tied_what(sv));
        return S_store(c, mg->mg_obj ? mg->mg_obj : Vesk_sv_newmortal());
    }
    return 0;
}

/* The header: magic (handles only), version, minor, and for a native
 * image the byte-order string and the host's sizes. */
static int S_magic_write(serial_context* c) {
    U8 header[MAGIC_LEN + 2 + 1 + HOST_LONG_SIZE + 4];
    STRLEN n = 0;
    memcpy(header, MAGIC_STR, MAGIC_LEN);
    n = MAGIC_LEN;
    header[n++] = (U8)((BIN_MAJOR << 1) | (c->network_order ? 1 : 0));
    header[n++] = (U8)BIN_WRITE_MINOR;
    if (!c->network_order) {
        header[n++] = (U8)HOST_LONG_SIZE;
        memcpy(header + n, S_byteorder, HOST_LONG_SIZE);
        n += HOST_LONG_SIZE;
        header[n++] = (U8)HOST_INT_SIZE;
        header[n++] = (U8)HOST_LONG_SIZE;
        header[n++] = (U8)HOST_PTR_SIZE;
        header[n++] = (U8)HOST_DOUBLE_SIZE;
    }
    const STRLEN skip = c->handle ? 0 : MAGIC_LEN;
    return S_put_bytes(c, header + skip, n - skip);
}

/* ====================================================================== */
/* Reader                                                                 */
/* ====================================================================== */
/* Every reader returns the value it built, or null when the input ended
 * early or a container refused a value. The value is borrowed: the table
 * of seen values holds the one counted reference a new value starts with,
 * and whatever keeps it (a container, a reference) takes a count of its
 * own. So an error at any point leaves nothing but that table to free. */

static SV* S_retrieve(serial_context* c, const char* cname);

VK_NORETURN static void S_retrieve_other_croak(serial_context* c) {
    const char* const where = c->handle ? "file" : "string";
    if (c->image_major != BIN_MAJOR && c->image_minor != BIN_MINOR)
        S_croak(c, "Corrupted storable %s (binary v%d.%d), current is v%d.%d", where,
                (int)c->image_major, (int)c->image_minor, BIN_MAJOR, BIN_MINOR);
    S_croak(c, "Corrupted storable %s (binary v%d.%d)", where, (int)c->image_major,
            (int)c->image_minor);
}

static SV* S_retrieve_other(serial_context* c, const char* cname) {
    (void)cname;
    S_retrieve_other_croak(c);
}

/* A length or count: negative ones are corruption. */
static bool S_get_length(serial_context* c, I32* out) {
    if (!S_get_int4(c, out))
        return false;
    if (*out < 0)
        S_retrieve_other_croak(c);
    return true;
}

/* A value that goes into a container, a tie or a key: a scalar, never an
 * array, hash or code value itself (only references lead to those). */
static SV* S_retrieve_value(serial_context* c) {
    SV* const sv = S_retrieve(c, nullptr);
    if (sv && SvTYPE(sv) >= SVt_PVAV)
        S_retrieve_other_croak(c);
    return sv;
}

/* A tie object: a value that is not tied itself, so that a call on it
 * cannot come back to the tie it serves. */
static SV* S_retrieve_tie_object(serial_context* c) {
    SV* const sv = S_retrieve_value(c);
    if (sv && SvRMAGICAL(sv) &&
        (Vesk_mg_find(sv, VESK_MAGIC_tiedscalar) || Vesk_mg_find(sv, VESK_MAGIC_tiedelem)))
        S_retrieve_other_croak(c);
    return sv;
}

/* Blesses a value through a temporary reference that is then detached. */
static void S_bless_into(SV* sv, const char* cname) {
    HV* const stash = Vesk_gv_stashpv(cname, GVFETCH_ADD);
    SV* const ref = Vesk_newRV_noinc(sv);
    Vesk_sv_bless(ref, stash);
    SvRV_set(ref, nullptr);
    SvROK_off(ref);
    SvREFCNT_dec(ref);
}

/* The table of seen values starts with this many slots and doubles. */
static constexpr I32 SEEN_VALUES_FIRST = 64;

/* Appends a value to the table of seen values at the next tag. The table
 * is the context's own plain array: the common append writes its slot
 * and its fill directly; growth doubles it. */
static inline bool S_seen_append(serial_context* c, SV* sv) {
    AV* const av = c->seen_values;
    const IV tag = c->tag_counter;
    if (VK_UNLIKELY(tag >= I32_MAX || tag != (IV)AvFILLp(av) + 1))
        return Vesk_av_store(av, (I32)c->tag_counter++, sv) != nullptr;
    if (VK_UNLIKELY(tag > (IV)AvMAX(av)))
        Vesk_av_extend(av, tag < SEEN_VALUES_FIRST        ? SEEN_VALUES_FIRST
                           : tag > (IV)(I32_MAX / 2 - 1) ? (I32)(I32_MAX - 1)
                                                          : (I32)(2 * tag));
    AvARRAY(av)[tag] = sv;
    AvFILLp(av) = (I32)tag;
    c->tag_counter++;
    return true;
}

/* Registers a value at the next tag; a new value hands its count over to
 * the table, an immortal one is counted there. */
static inline SV* S_seen(serial_context* c, SV* sv, const char* cname, bool is_new) {
    if (!sv)
        return nullptr;
    if (!is_new)
        SvREFCNT_inc(sv);
    if (VK_UNLIKELY(!S_seen_append(c, sv))) {
        SvREFCNT_dec(sv);
        return nullptr;
    }
    if (VK_UNLIKELY(cname != nullptr))
        S_bless_into(sv, cname);
    return sv;
}

static inline void S_taint(const serial_context* c, SV* sv) {
    if (c->input_tainted && VK_tainting)
        Vesk_sv_magic(sv, nullptr, VESK_MAGIC_taint, nullptr, 0);
}

static SV* S_read_string(serial_context* c, const char* cname, STRLEN len, bool upgrade_empty) {
    if (!S_affordable(c, len, 1))
        return nullptr;
    if (len && !c->handle && !VK_tainting) {
        /* From memory without taint checks: the value is made with its
         * bytes in one step, its buffer at its final size. */
        io_buffer& b = c->memory_buffer;
        SV* const sv = S_seen(c, Vesk_newSVpvn(b.pos, len), cname, true);
        b.pos += len;
        return sv;
    }
    SV* const sv = S_seen(c, Vesk_newSV(c->handle && len > HANDLE_READ_STEP ? HANDLE_READ_STEP : len),
                          cname, true);
    if (!sv)
        return nullptr;
    if (len == 0) {
        if (upgrade_empty && SvTYPE(sv) < SVt_PVIV)
            Vesk_sv_upgrade(sv, SVt_PV);
        Vesk_sv_setpvn(sv, "", 0);
        return sv;
    }
    if (!S_get_into_sv(c, sv, len))
        return nullptr;
    SvPOK_only(sv);
    S_taint(c, sv);
    return sv;
}

static SV* S_retrieve_lscalar(serial_context* c, const char* cname) {
    I32 len;
    if (!S_get_length(c, &len))
        return nullptr;
    return S_read_string(c, cname, (STRLEN)len, false);
}

static SV* S_retrieve_scalar(serial_context* c, const char* cname) {
    const int len = S_get_byte(c);
    if (len < 0)
        return nullptr;
    return S_read_string(c, cname, (STRLEN)len, true);
}

static SV* S_retrieve_utf8str(serial_context* c, const char* cname) {
    SV* const sv = S_retrieve_scalar(c, cname);
    if (sv)
        SvUTF8_on(sv);
    return sv;
}

static SV* S_retrieve_lutf8str(serial_context* c, const char* cname) {
    SV* const sv = S_retrieve_lscalar(c, cname);
    if (sv)
        SvUTF8_on(sv);
    return sv;
}

static SV* S_retrieve_integer(serial_context* c, const char* cname) {
    IV iv;
    if (!S_get_bytes(c, &iv, sizeof iv))
        return nullptr;
    return S_seen(c, Vesk_newSViv(iv), cname, true);
}

static SV* S_retrieve_netint(serial_context* c, const char* cname) {
    U8 b[4];
    if (!S_get_bytes(c, b, 4))
        return nullptr;
    const I32 v = (I32)(((U32)b[0] << 24) | ((U32)b[1] << 16) | ((U32)b[2] << 8) | b[3]);
    return S_seen(c, Vesk_newSViv(v), cname, true);
}

static SV* S_retrieve_double(serial_context* c, const char* cname) {
    NV nv;
    if (!S_get_bytes(c, &nv, sizeof nv))
        return nullptr;
    return S_seen(c, Vesk_newSVnv(nv), cname, true);
}

static SV* S_retrieve_byte(serial_context* c, const char* cname) {
    const int b = S_get_byte(c);
    if (b < 0)
        return nullptr;
    return S_seen(c, Vesk_newSViv((IV)b - 128), cname, true);
}

static SV* S_retrieve_undef(serial_context* c, const char* cname) {
    return S_seen(c, Vesk_newSV(0), cname, true);
}

static SV* S_retrieve_sv_undef(serial_context* c, const char* cname) {
    if (c->immortal_undef_tag == -1)
        c->immortal_undef_tag = c->tag_counter;
    return S_seen(c, &VK_sv_undef, cname, false);
}

static SV* S_retrieve_sv_yes(serial_context* c, const char* cname) {
    return S_seen(c, &VK_sv_yes, cname, false);
}

static SV* S_retrieve_sv_no(serial_context* c, const char* cname) {
    return S_seen(c, &VK_sv_no, cname, false);
}

/* The reference R of a reference record: registered before its referent
 * is read, so that a cycle back to it resolves. */
static SV* S_read_ref(serial_context* c, const char* cname) {
    SV* const rv = S_seen(c, Vesk_newSV(0), cname, true);
    if (!rv)
        return nullptr;
    SV* const sv = S_retrieve(c, nullptr);
    if (!sv)
        return nullptr;
    if (VK_UNLIKELY(SvOK(rv))) {
        /* A hook handed this reference as a sub-object gave it a value
         * meanwhile: it is overwritten through the interpreter, which
         * releases what it held. */
        SV* const ref = Vesk_newRV(sv);
        Vesk_sv_setsv_flags(rv, ref, 0);
        SvREFCNT_dec(ref);
        return rv;
    }
    if (SvTYPE(rv) < SVt_IV)
        Vesk_sv_upgrade(rv, SVt_IV);
    SvRV_set(rv, SvREFCNT_inc(sv));
    SvROK_on(rv);
    return rv;
}

static SV* S_retrieve_ref(serial_context* c, const char* cname) {
    return S_read_ref(c, cname);
}

static SV* S_retrieve_weakref(serial_context* c, const char* cname) {
    SV* const rv = S_retrieve_ref(c, cname);
    if (rv)
        Vesk_sv_rvweaken(rv);
    return rv;
}

static SV* S_retrieve_overloaded(serial_context* c, const char* cname) {
    SV* const rv = S_read_ref(c, cname);
    if (!rv)
        return nullptr;
    SV* const sv = SvRV(rv);
    HV* const stash = SvTYPE(sv) != SVt_NULL && SvOBJECT(sv) ? SvSTASH(sv) : nullptr;
    if (!stash)
        S_croak(c, "Cannot restore overloading on %s(0x%lx) (package <unknown>)",
                Vesk_sv_reftype(sv, 0), (unsigned long)(uintptr_t)sv);
    if (!VK_amagic_generation || !Vesk_Gv_AMupdate(stash, false)) {
        /* The module the image names is not loaded: an image must not
         * choose what code runs. */
        const char* const package = HvNAME(stash);
        S_croak(c,
                "Cannot restore overloading on %s(0x%lx) (package %s) (even after a \"require "
                "%s;\")",
                Vesk_sv_reftype(sv, 0), (unsigned long)(uintptr_t)sv, package, package);
    }
    SvFLAGS(sv) |= SVf_OVERLOAD;
    return rv;
}

static SV* S_retrieve_weakoverloaded(serial_context* c, const char* cname) {
    SV* const rv = S_retrieve_overloaded(c, cname);
    if (rv)
        Vesk_sv_rvweaken(rv);
    return rv;
}

/* A tied container or scalar: the tie object, then the tie. */
static SV* S_read_tied(serial_context* c, const char* cname, svtype type, char how) {
    SV* const tv = S_seen(c, Vesk_newSV(0), cname, true);
    if (!tv)
        return nullptr;
    SV* const obj = S_retrieve_tie_object(c);
    if (!obj)
        return nullptr;
    Vesk_sv_upgrade(tv, type);
    if (type == SVt_PVAV)
        AvREAL_off((AV*)tv);
    const bool bare = how == VESK_MAGIC_tiedscalar && SvTYPE(obj) == SVt_NULL;
    Vesk_sv_magic(tv, bare ? nullptr : obj, how, nullptr, 0);
    return tv;
}

static SV* S_retrieve_tied_array(serial_context* c, const char* cname) {
    return S_read_tied(c, cname, SVt_PVAV, VESK_MAGIC_tied);
}

static SV* S_retrieve_tied_hash(serial_context* c, const char* cname) {
    return S_read_tied(c, cname, SVt_PVHV, VESK_MAGIC_tied);
}

static SV* S_retrieve_tied_scalar(serial_context* c, const char* cname) {
    return S_read_tied(c, cname, SVt_PVMG, VESK_MAGIC_tiedscalar);
}

static SV* S_retrieve_tied_key(serial_context* c, const char* cname) {
    SV* const tv = S_seen(c, Vesk_newSV(0), cname, true);
    if (!tv)
        return nullptr;
    SV* const obj = S_retrieve_tie_object(c);
    if (!obj)
        return nullptr;
    SV* const key = S_retrieve_value(c);
    if (!key)
        return nullptr;
    Vesk_sv_upgrade(tv, SVt_PVMG);
    Vesk_sv_magic(tv, obj, VESK_MAGIC_tiedelem, (const char*)key, HEf_SVKEY);
    return tv;
}

static SV* S_retrieve_tied_idx(serial_context* c, const char* cname) {
    SV* const tv = S_seen(c, Vesk_newSV(0), cname, true);
    if (!tv)
        return nullptr;
    SV* const obj = S_retrieve_tie_object(c);
    if (!obj)
        return nullptr;
    I32 idx;
    if (!S_get_int4(c, &idx))
        return nullptr;
    Vesk_sv_upgrade(tv, SVt_PVMG);
    Vesk_sv_magic(tv, obj, VESK_MAGIC_tiedelem, nullptr, idx);
    return tv;
}

/* The count and the new container of an array or hash record: the
 * container takes its tag (and the pending class) and is presized; null
 * when the input ends or cannot hold count entries of unit bytes. */
static SV* S_open_container(serial_context* c, const char* cname, svtype type, STRLEN unit,
                            I32* count) {
    if (!S_get_length(c, count) || !S_affordable(c, (STRLEN)*count, unit))
        return nullptr;
    SV* const sv = S_seen(c, Vesk_newSV_type(type), cname, true);
    if (!sv || !*count)
        return sv;
    if (type == SVt_PVAV)
        Vesk_av_extend((AV*)sv, (I32)S_presize(c, *count) - 1);
    else
        Vesk_hv_ksplit((HV*)sv, S_presize(c, *count) + 1);
    return sv;
}

/* Reads a key length and the key into the key buffer. */
static bool S_read_key(serial_context* c, I32* klen) {
    return S_get_length(c, klen) && S_get_key(c, (STRLEN)*klen);
}

/* Stores a value under the key in the key buffer; false when refused. */
static bool S_store_keyed(serial_context* c, HV* hv, SV* sv, I32 klen) {
    if (hv_store(hv, c->key_buffer.start, klen, SvREFCNT_inc(sv), 0))
        return true;
    SvREFCNT_dec(sv);
    return false;
}

/* Stores an element; false when refused. The new array's next slot, in
 * room already made and still empty, is written directly; anything else
 * (a hook was handed the array and changed it) goes through the array. */
static bool S_store_element(AV* av, I32 i, SV* sv) {
    if (VK_LIKELY(i <= AvMAX(av) && i > AvFILLp(av) && AvREAL(av) &&
                  !(SvFLAGS(av) & (SVs_MAGICAL | SVf_READONLY)))) {
        AvARRAY(av)[i] = SvREFCNT_inc(sv);
        AvFILLp(av) = i;
        return true;
    }
    if (Vesk_av_store(av, i, SvREFCNT_inc(sv)))
        return true;
    SvREFCNT_dec(sv);
    return false;
}

/* Empty slots at the end still count: the array keeps its length. */
static void S_keep_length(AV* av, I32 len) {
    if (Vesk_av_len(av) < len - 1)
        Vesk_av_fill(av, len - 1);
}

static SV* S_retrieve_array(serial_context* c, const char* cname) {
    I32 len;
    AV* const av = (AV*)S_open_container(c, cname, SVt_PVAV, MIN_ARRAY_ITEM, &len);
    if (!av || !len)
        return (SV*)av;
    for (I32 i = 0; i < len; i++) {
        SV* const sv = S_retrieve_value(c);
        if (!sv)
            return nullptr;
        if (sv != &VK_sv_undef && !S_store_element(av, i, sv))
            return nullptr;
    }
    S_keep_length(av, len);
    return (SV*)av;
}

/* Keys up to this long are looked for among the records of keys met. */
static constexpr I32 KEY_HEK_MAX = 64;
static constexpr size_t KEY_HEK_SLOTS = sizeof(((serial_context*)nullptr)->key_heks) / sizeof(HEK*);

/* The shared record of a byte key, from the context's records of the keys
 * met in this image (records of data keys repeat from one hash to the
 * next), else made and kept in the slot; null for a long key. */
static HEK* S_key_hek(serial_context* c, const char* key, I32 klen) {
    if (klen > KEY_HEK_MAX)
        return nullptr;
    const U8 first = klen ? (U8)key[0] : 0;
    const U8 last = klen ? (U8)key[klen - 1] : 0;
    HEK*& slot = c->key_heks[((size_t)klen * 7 + first * 3 + last) % KEY_HEK_SLOTS];
    if (slot && HEK_LEN(slot) == klen && !memcmp(HEK_KEY(slot), key, (size_t)klen))
        return slot;
    HEK* const hek = Vesk_share_hek(key, klen, VESK_HASH(key, (STRLEN)klen));
    if (slot)
        Vesk_unshare_hek(slot);
    slot = hek;
    return hek;
}

static SV* S_retrieve_hash(serial_context* c, const char* cname) {
    I32 len;
    HV* const hv = (HV*)S_open_container(c, cname, SVt_PVHV, MIN_HASH_ENTRY, &len);
    if (!hv || !len)
        return (SV*)hv;
    for (I32 i = 0; i < len; i++) {
        SV* const sv = S_retrieve_value(c);
        I32 klen;
        if (!sv || !S_get_length(c, &klen))
            return nullptr;
        const char* key;
        if (!c->handle) {
            /* A memory image is the reader's own copy: the key is stored
             * from its bytes there. */
            if (!S_affordable(c, (STRLEN)klen, 1))
                return nullptr;
            key = c->memory_buffer.pos;
            c->memory_buffer.pos += klen;
        } else {
            if (!S_get_key(c, (STRLEN)klen))
                return nullptr;
            key = c->key_buffer.start;
        }
        HEK* const hek = S_key_hek(c, key, klen);
        if (!(hek ? Vesk_hv_store_shared_hek(hv, hek, SvREFCNT_inc(sv))
                  : hv_store(hv, key, klen, SvREFCNT_inc(sv), 0))) {
            SvREFCNT_dec(sv);
            return nullptr;
        }
    }
    return (SV*)hv;
}

static SV* S_retrieve_flag_hash(serial_context* c, const char* cname) {
    const int hflags = S_get_byte(c);
    if (hflags < 0)
        return nullptr;
    I32 len;
    HV* const hv = (HV*)S_open_container(c, cname, SVt_PVHV, MIN_FLAG_HASH_ENTRY, &len);
    if (!hv || !len)
        return (SV*)hv;
    for (I32 i = 0; i < len; i++) {
        SV* sv = S_retrieve_value(c);
        if (!sv)
            return nullptr;
        const int kflags = S_get_byte(c);
        if (kflags < 0)
            return nullptr;
        if ((hflags & FH_RESTRICTED) && (kflags & FK_LOCKED))
            SvREADONLY_on(sv);
        if (kflags & FK_KEY_IS_VALUE) {
            SV* const key = S_retrieve_value(c);
            if (!key)
                return nullptr;
            SvREFCNT_inc(sv);
            if (!hv_store_ent(hv, key, sv, 0)) {
                SvREFCNT_dec(sv);
                return nullptr;
            }
            continue;
        }
        int store_flags = 0;
        if (kflags & FK_PLACEHOLDER)
            sv = &VK_sv_placeholder;
        if (kflags & FK_UTF8)
            store_flags |= HEKf_UTF8;
        if (kflags & FK_WAS_UTF8)
            store_flags |= HEKf_WASUTF8;
        I32 klen;
        if (!S_read_key(c, &klen))
            return nullptr;
        if (sv != &VK_sv_placeholder)
            SvREFCNT_inc(sv);
        if (!Vesk_hv_common(hv, nullptr, c->key_buffer.start, (STRLEN)klen, store_flags,
                            HVa_STORE, sv, 0)) {
            /* A placeholder a split dropped is no failure. */
            if (sv == &VK_sv_placeholder)
                continue;
            SvREFCNT_dec(sv);
            return nullptr;
        }
    }
    if (hflags & FH_RESTRICTED)
        SvREADONLY_on(hv);
    return (SV*)hv;
}

static SV* S_retrieve_code(serial_context* c, const char* cname) {
    const IV tag = c->tag_counter;
    if (!S_seen(c, Vesk_newSViv(0), cname, true))
        return nullptr;
    const int type = S_get_byte(c);
    SV* text;
    switch (type) {
    case MK_SHORT_STRING:
        text = S_retrieve_scalar(c, cname);
        break;
    case MK_LONG_STRING:
        text = S_retrieve_lscalar(c, cname);
        break;
    case -1:
        return nullptr;
    default:
        S_croak(c, "Unexpected type %d in retrieve_code\n", type);
    }
    if (!text)
        return nullptr;
    SV* const source = Vesk_sv_2mortal(Vesk_newSVpvs("sub "));
    Vesk_sv_catpv(source, SvPV_nolen(text));
    if (!c->eval_setting)
        c->eval_setting = SvREFCNT_inc(Vesk_get_sv("Storable::Eval", GVFETCH_ADD));
    SV* const eval = c->eval_setting;
    if (SvMAGICAL(eval))
        S_before_script(c);
    if (!SvTRUE(eval)) {
        if (!S_setting(c, &c->forgive_setting, "Storable::forgive_me"))
            S_croak(c, "Can't eval, please set $Storable::Eval to a true value");
        SV* const copy = Vesk_newSVsv(source);
        Vesk_av_store(c->seen_values, (I32)tag, copy);
        return copy;
    }
    S_before_script(c);
    ENTER;
    SAVETMPS;
    SV* result;
    if (SvROK(eval) && SvTYPE(SvRV(eval)) == SVt_PVCV) {
        Vesk_sv_setpvn(GvSVn(VK_errgv), "", 0);
        dSP;
        PUSHMARK(sp);
        XPUSHs(Vesk_sv_2mortal(Vesk_newSVsv(source)));
        PUTBACK;
        const I32 count = Vesk_call_sv(eval, G_SCALAR);
        SPAGAIN;
        if (count != 1)
            S_croak(c, "Unexpected return value from $Storable::Eval callback\n");
        result = POPs;
        PUTBACK;
        if (SvTRUE(GvSVn(VK_errgv)))
            S_croak(c, "code %s caused an error: %s", SvPV_nolen(source),
                    SvPV_nolen(GvSVn(VK_errgv)));
    } else {
        result = Vesk_eval_pv(SvPV_nolen(source), 1);
    }
    if (!result || !SvROK(result) || SvTYPE(SvRV(result)) != SVt_PVCV)
        S_croak(c, "code %s did not evaluate to a subroutine reference\n", SvPV_nolen(source));
    SV* const code = SvREFCNT_inc(SvRV(result));
    FREETMPS;
    LEAVE;
    S_after_script(c);
    Vesk_av_store(c->seen_values, (I32)tag, code);
    return code;
}

/* A class name of len bytes: a local buffer for a short one, a mortal
 * heap buffer for a long one. */
static const char* S_read_classname(serial_context* c, I32 len, char* local) {
    if ((STRLEN)len < LOCAL_CLASSNAME) {
        if (!S_get_bytes(c, local, (STRLEN)len))
            return nullptr;
        local[len] = 0;
        return local;
    }
    SV* const buf = Vesk_sv_2mortal(Vesk_newSV(0));
    if (!S_get_into_sv(c, buf, (STRLEN)len))
        return nullptr;
    return SvPVX(buf);
}

/* Enters a class name read from the image; the name the list keeps. */
static const char* S_new_class(serial_context* c, const char* name, I32 len) {
    SV* const sv = Vesk_newSVpvn(name, (STRLEN)len);
    if (!Vesk_av_store(c->class_list, (I32)c->class_counter++, sv)) {
        SvREFCNT_dec(sv);
        return nullptr;
    }
    return SvPVX(sv);
}

/* A one-byte number or length, or 0x80 and an int4. */
static bool S_get_small(serial_context* c, I32* out) {
    const int b = S_get_byte(c);
    if (b < 0)
        return false;
    if (!(b & 0x80)) {
        *out = b;
        return true;
    }
    return S_get_length(c, out);
}

static SV* S_retrieve_blessed(serial_context* c, const char* cname) {
    (void)cname;
    I32 len;
    if (!S_get_small(c, &len))
        return nullptr;
    char local[LOCAL_CLASSNAME];
    const char* const name = S_read_classname(c, len, local);
    if (!name)
        return nullptr;
    const char* const kept = S_new_class(c, name, len);
    if (!kept)
        return nullptr;
    return S_retrieve(c, kept);
}

static const char* S_class_by_number(serial_context* c, I32 idx) {
    SV** const svh = Vesk_av_fetch(c->class_list, idx, 0);
    if (!svh)
        S_croak(c, "Class name #%ld should have been seen already", (long)idx);
    return SvPVX(*svh);
}

static SV* S_retrieve_idx_blessed(serial_context* c, const char* cname) {
    (void)cname;
    I32 idx;
    if (!S_get_small(c, &idx))
        return nullptr;
    return S_retrieve(c, S_class_by_number(c, idx));
}

/* A tag4: in the image's order like every 4-byte field. */
static bool S_get_tag(serial_context* c, I32* tag) {
    return S_get_int4(c, tag);
}

static SV* S_seen_by_tag(serial_context* c, I32 tag) {
    SV** const svh = tag >= 0 ? Vesk_av_fetch(c->seen_values, tag, 0) : nullptr;
    if (!svh)
        S_croak(c, "Object #%ld should have been retrieved already", (long)tag);
    return *svh;
}

static SV* S_retrieve_hook(serial_context* c, const char* cname) {
    (void)cname;
    int flags = S_get_byte(c);
    if (flags < 0)
        return nullptr;
    const int kind = flags & HOOK_KIND_MASK;
    int extra = 0;
    char mtype = VESK_MAGIC_tied;
    SV* sv;
    switch (kind) {
    case HOOK_SCALAR:
        sv = Vesk_newSV(0);
        break;
    case HOOK_ARRAY:
        sv = (SV*)Vesk_newAV();
        break;
    case HOOK_HASH:
        sv = (SV*)Vesk_newHV();
        break;
    default:
        extra = S_get_byte(c);
        if (extra < 0)
            return nullptr;
        switch (extra) {
        case HOOK_TIED_SCALAR:
            sv = Vesk_newSV(0);
            mtype = VESK_MAGIC_tiedscalar;
            break;
        case HOOK_TIED_ARRAY:
            sv = (SV*)Vesk_newAV();
            break;
        case HOOK_TIED_HASH:
            sv = (SV*)Vesk_newHV();
            break;
        default:
            S_retrieve_other_croak(c);
        }
        break;
    }
    const IV objtag = c->tag_counter;
    if (!S_seen(c, sv, nullptr, true))
        return nullptr;

    while (flags & HOOK_SUBOBJECT_FOLLOWS) {
        if (!S_retrieve(c, nullptr))
            return nullptr;
        flags = S_get_byte(c);
        if (flags < 0)
            return nullptr;
    }

    I32 n;
    const char* classname;
    char local[LOCAL_CLASSNAME];
    if (flags & HOOK_CLASS_INDEX) {
        if (!((flags & HOOK_LONG_CLASS) ? S_get_length(c, &n) : (n = S_get_byte(c)) >= 0))
            return nullptr;
        classname = S_class_by_number(c, n);
    } else {
        if (!((flags & HOOK_LONG_CLASS) ? S_get_length(c, &n) : (n = S_get_byte(c)) >= 0))
            return nullptr;
        const char* const name = S_read_classname(c, n, local);
        if (!name || !(classname = S_new_class(c, name, n)))
            return nullptr;
    }

    I32 flen;
    if (!((flags & HOOK_LONG_STRING) ? S_get_length(c, &flen) : (flen = S_get_byte(c)) >= 0))
        return nullptr;
    if (!S_affordable(c, (STRLEN)flen, 1))
        return nullptr;
    SV* const frozen = Vesk_sv_2mortal(Vesk_newSV(0));
    if (!S_get_into_sv(c, frozen, (STRLEN)flen))
        return nullptr;
    SvPOK_only(frozen);
    S_taint(c, frozen);

    AV* list = nullptr;
    if (flags & HOOK_HAS_LIST) {
        I32 m;
        if (!((flags & HOOK_LONG_LIST) ? S_get_length(c, &m) : (m = S_get_byte(c)) >= 0))
            return nullptr;
        if (!S_affordable(c, (STRLEN)m, TAG_BYTES))
            return nullptr;
        if (m) {
            list = (AV*)Vesk_sv_2mortal((SV*)Vesk_newAV());
            Vesk_av_extend(list, (I32)S_presize(c, m));
            for (I32 i = 1; i <= m; i++) {
                I32 tag;
                if (!S_get_tag(c, &tag))
                    return nullptr;
                SV** const svh = tag >= 0 ? Vesk_av_fetch(c->seen_values, tag, 0) : nullptr;
                SV* xsv;
                if (svh)
                    xsv = *svh;
                else if (tag == c->immortal_undef_tag)
                    xsv = &VK_sv_undef;
                else
                    S_croak(c, "Object #%ld should have been retrieved already", (long)tag);
                Vesk_av_store(list, i, SvREFCNT_inc(xsv));
            }
        }
    }

    HV* const stash = Vesk_gv_stashpv(classname, GVFETCH_ADD);
    S_bless_into(sv, classname);

    if (S_has_attach(stash)) {
        if (list)
            S_croak(c, "STORABLE_attach called with unexpected references");
        GV* const gv = Vesk_gv_fetchmethod_autoload(stash, "STORABLE_attach", 0);
        AV* const args = (AV*)Vesk_sv_2mortal((SV*)Vesk_newAV());
        Vesk_av_store(args, 0, SvREFCNT_inc(frozen));
        SV* const hook = Vesk_sv_2mortal(Vesk_newRV((SV*)GvCV(gv)));
        S_before_script(c);
        SV* const attached = S_scalar_call(Vesk_sv_2mortal(Vesk_newSVpv(classname, 0)), hook,
                                           S_cloning(c), args, G_SCALAR);
        S_after_script(c);
        if (!attached || !SvROK(attached) || !Vesk_sv_derived_from(attached, classname))
            S_croak(c, "STORABLE_attach did not return a %s object", classname);
        SV* const obj = SvRV(attached);
        Vesk_av_store(c->seen_values, (I32)objtag, SvREFCNT_inc(obj));
        return obj;
    }

    SV* const hook = S_pkg_can(c->method_cache, stash, "STORABLE_thaw");
    if (!hook) {
        /* The module the image names is not loaded: an image must not
         * choose what code runs. */
        S_croak(c, "No STORABLE_thaw defined for objects of class %s (even after a \"require %s;\")",
                classname, classname);
    }
    if (!list)
        list = (AV*)Vesk_sv_2mortal((SV*)Vesk_newAV());
    Vesk_av_store(list, 0, SvREFCNT_inc(frozen));
    S_before_script(c);
    (void)S_scalar_call(Vesk_sv_2mortal(Vesk_newRV(sv)), hook, S_cloning(c), list,
                        G_SCALAR | G_DISCARD);
    S_after_script(c);
    if (kind != HOOK_TIED)
        return sv;

    SV* const obj = S_retrieve_tie_object(c);
    if (!obj)
        return nullptr;
    if (extra == HOOK_TIED_SCALAR)
        Vesk_sv_upgrade(sv, SVt_PVMG);
    else if (extra == HOOK_TIED_ARRAY)
        AvREAL_off((AV*)sv);
    Vesk_sv_magic(sv, obj, mtype, nullptr, 0);
    return sv;
}

/* ---- Old layouts ---------------------------------------------------- */

static SV* S_old_retrieve_array(serial_context* c, const char* cname) {
    (void)cname;
    I32 len;
    AV* const av = (AV*)S_open_container(c, nullptr, SVt_PVAV, MIN_ARRAY_ITEM, &len);
    if (!av || !len)
        return (SV*)av;
    for (I32 i = 0; i < len; i++) {
        const int b = S_get_byte(c);
        if (b < 0)
            return nullptr;
        if (b == OLD_ITEM_UNDEF)
            continue;
        if (b != OLD_ITEM)
            S_retrieve_other_croak(c);
        SV* const sv = S_retrieve_value(c);
        if (!sv || !S_store_element(av, i, sv))
            return nullptr;
    }
    S_keep_length(av, len);
    return (SV*)av;
}

static SV* S_old_retrieve_hash(serial_context* c, const char* cname) {
    (void)cname;
    I32 len;
    HV* const hv = (HV*)S_open_container(c, nullptr, SVt_PVHV, MIN_HASH_ENTRY, &len);
    if (!hv || !len)
        return (SV*)hv;
    SV* shared_undef = nullptr;
    for (I32 i = 0; i < len; i++) {
        int b = S_get_byte(c);
        SV* sv;
        if (b < 0) {
            return nullptr;
        } else if (b == OLD_VALUE_UNDEF) {
            if (!shared_undef)
                shared_undef = Vesk_sv_2mortal(Vesk_newSV(0));
            sv = shared_undef;
        } else if (b == OLD_VALUE) {
            sv = S_retrieve_value(c);
            if (!sv)
                return nullptr;
        } else {
            S_retrieve_other_croak(c);
        }
        b = S_get_byte(c);
        if (b < 0)
            return nullptr;
        if (b != OLD_KEY)
            S_retrieve_other_croak(c);
        I32 klen;
        if (!S_read_key(c, &klen) || !S_store_keyed(c, hv, sv, klen))
            return nullptr;
    }
    return (SV*)hv;
}

static const reader_fn S_sv_retrieve[MK_LIMIT + 1] = {
    nullptr,
    S_retrieve_lscalar,
    S_retrieve_array,
    S_retrieve_hash,
    S_retrieve_ref,
    S_retrieve_undef,
    S_retrieve_integer,
    S_retrieve_double,
    S_retrieve_byte,
    S_retrieve_netint,
    S_retrieve_scalar,
    S_retrieve_tied_array,
    S_retrieve_tied_hash,
    S_retrieve_tied_scalar,
    S_retrieve_sv_undef,
    S_retrieve_sv_yes,
    S_retrieve_sv_no,
    S_retrieve_blessed,
    S_retrieve_idx_blessed,
    S_retrieve_hook,
    S_retrieve_overloaded,
    S_retrieve_tied_key,
    S_retrieve_tied_idx,
    S_retrieve_utf8str,
    S_retrieve_lutf8str,
    S_retrieve_flag_hash,
    S_retrieve_code,
    S_retrieve_weakref,
    S_retrieve_weakoverloaded,
    S_retrieve_other,
};

static const reader_fn S_sv_old_retrieve[MK_LIMIT + 1] = {
    nullptr,
    S_retrieve_lscalar,
    S_old_retrieve_array,
    S_old_retrieve_hash,
    S_retrieve_ref,
    S_retrieve_undef,
    S_retrieve_integer,
    S_retrieve_double,
    S_retrieve_byte,
    S_retrieve_netint,
    S_retrieve_scalar,
    S_retrieve_tied_array,
    S_retrieve_tied_hash,
    S_retrieve_tied_scalar,
    S_retrieve_other, S_retrieve_other, S_retrieve_other, S_retrieve_other, S_retrieve_other,
    S_retrieve_other, S_retrieve_other, S_retrieve_other, S_retrieve_other, S_retrieve_other,
    S_retrieve_other, S_retrieve_other, S_retrieve_other, S_retrieve_other, S_retrieve_other,
    S_retrieve_other,
};

/* The class notes after every record of a major-0 or major-1 image. */
static SV* S_old_class_notes(serial_context* c, SV* sv) {
    for (;;) {
        const int b = S_get_byte(c);
        I32 len;
        switch (b) {
        case OLD_END:
            return sv;
        case OLD_CLASS: {
            const int l = S_get_byte(c);
            if (l < 0)
                return nullptr;
            len = l;
            break;
        }
        case OLD_LONG_CLASS:
            if (!S_get_length(c, &len))
                return nullptr;
            break;
        default:
            return nullptr;
        }
        if (!S_get_key(c, (STRLEN)len))
            return nullptr;
        S_bless_into(sv, c->key_buffer.start);
    }
}

/* The marker of a record of the old layouts, which each start with the
 * tag their writer gave them: -1 when the input ended; a record seen
 * before sets *seen to its value. */
[[gnu::noinline]] static int S_old_marker(serial_context* c, SV** seen) {
    char id[8] = {0};
    if (c->network_order) {
        I32 v;
        if (!S_get_int4(c, &v))
            return -1;
        memcpy(id, &v, 4);
    } else if (!S_get_bytes(c, id, sizeof id)) {
        return -1;
    }
    const int type = S_get_byte(c);
    if (type < 0)
        return -1;
    if (type == MK_SEEN) {
        SV** const svh = hv_fetch(c->old_tag_map, id, (I32)sizeof id, 0);
        if (!svh) {
            UV shown;
            memcpy(&shown, id, sizeof shown);
            S_croak(c, "Old tag 0x%lx should have been mapped already", (unsigned long)shown);
        }
        *seen = S_seen_by_tag(c, (I32)SvIV(*svh));
        return type;
    }
    if (!hv_store(c->old_tag_map, id, (I32)sizeof id, Vesk_newSViv(c->tag_counter), 0))
        return -1;
    return type;
}

static SV* S_retrieve(serial_context* c, const char* cname) {
    S_check_stack(c);
    int type;
    if (VK_UNLIKELY(c->old_tag_map != nullptr)) {
        SV* seen = nullptr;
        type = S_old_marker(c, &seen);
        if (type < 0 || seen)
            return seen;
    } else {
        type = S_get_byte(c);
        if (type < 0)
            return nullptr;
        if (type == MK_SEEN) {
            I32 tag;
            if (!S_get_tag(c, &tag))
                return nullptr;
            return S_seen_by_tag(c, tag);
        }
        if (type >= MK_LIMIT && c->image_minor > BIN_MINOR &&
            S_setting(c, &c->future_minor_setting, "Storable::accept_future_minor"))
            S_croak(c,
                    "Storable binary image v%d.%d contains data of type %d. This Storable is "
                    "v%d.%d and can only handle data types up to %d",
                    (int)c->image_major, (int)c->image_minor, type, BIN_MAJOR, BIN_MINOR,
                    LAST_MARKER);
    }
    SV* const sv = c->reader_table[type > MK_LIMIT ? MK_LIMIT : type](c, cname);
    if (!sv)
        return nullptr;
    if (c->image_major < 2)
        return S_old_class_notes(c, sv);
    return sv;
}

/* The header: sets the reader table, the version and the order; null
 * when it cannot be read. */
static bool S_magic_check(serial_context* c) {
    const char* const where = c->handle ? "file" : "string";
    (void)where;
    int version;
    bool old_magic = false;
    if (c->handle) {
        char buf[OLD_MAGIC_LEN + 1];
        if (!S_get_bytes(c, buf, MAGIC_LEN + 1))
            return false;
        if (memcmp(buf, MAGIC_STR, MAGIC_LEN) != 0) {
            if (!S_get_bytes(c, buf + MAGIC_LEN + 1, OLD_MAGIC_LEN - MAGIC_LEN))
                return false;
            if (memcmp(buf, OLD_MAGIC, OLD_MAGIC_LEN) != 0)
                S_croak(c, "File is not a vesk storable");
            old_magic = true;
            version = (U8)buf[OLD_MAGIC_LEN];
        } else {
            version = (U8)buf[MAGIC_LEN];
        }
    } else {
        version = S_get_byte(c);
        if (version < 0)
            return false;
    }
    int major = version >> 1;
    if (old_magic && version > 1)
        major = -1;
    c->reader_table = major > 0 ? S_sv_retrieve : S_sv_old_retrieve;
    int minor = 0;
    if (major > 1) {
        minor = S_get_byte(c);
        if (minor < 0)
            return false;
    }
    c->image_major = major;
    c->image_minor = minor;
    if (major > BIN_MAJOR || (major == BIN_MAJOR && minor > BIN_MINOR)) {
        if (!(major == BIN_MAJOR &&
              S_setting(c, &c->future_minor_setting, "Storable::accept_future_minor")))
            S_croak(c, "Storable binary image v%d.%d more recent than I am (v%d.%d)", major,
                    minor, BIN_MAJOR, BIN_MINOR);
    }
    c->network_order = version & 1;
    c->future_minor_setting = -1;
    if (c->network_order)
        return true;
    const bool has_double = major >= 2 && minor >= 2;
    int olen;
    if (major == -1) {
        olen = version;
    } else {
        olen = S_get_byte(c);
        if (olen < 0)
            return false;
    }
    U8 rest[255 + 4];
    const STRLEN want = (STRLEN)olen + 3 + (has_double ? 1 : 0);
    if (!S_get_bytes(c, rest, want))
        return false;
    if (olen != HOST_LONG_SIZE || memcmp(rest, S_byteorder, HOST_LONG_SIZE) != 0)
        S_croak(c, "Byte order is not compatible");
    const U8* const sizes = rest + olen;
    if (sizes[0] != HOST_INT_SIZE)
        S_croak(c, "Integer size is not compatible");
    if (sizes[1] != HOST_LONG_SIZE)
        S_croak(c, "Long integer size is not compatible");
    if (sizes[2] != HOST_PTR_SIZE)
        S_croak(c, "Pointer size is not compatible");
    if (has_double && sizes[3] != HOST_DOUBLE_SIZE)
        S_croak(c, "Double size is not compatible");
    return true;
}

/* ====================================================================== */
/* Drivers                                                                */
/* ====================================================================== */

static int S_do_store(VeskIO* f, SV* sv, U32 optype, int network, SV** res, IO* io = nullptr) {
    serial_context* c = S_current();
    if (c->dirty)
        S_clean_context(c);
    if (c->nesting)
        c = S_allocate_context(c);
    c->nesting++;
    dirty_guard guard(c);
    if (!SvROK(sv))
        S_croak(c, "Not a reference");
    /* A hook may drop every other reference to the root. */
    sv = Vesk_sv_2mortal(SvREFCNT_inc(SvRV(sv)));
    if (!f) {
        io_buffer& b = c->memory_buffer;
        if (!b.start) {
            b.start = (char*)Vesk_safesysmalloc(MEMBUF_STEP);
            b.size = MEMBUF_STEP;
        }
        b.pos = b.start;
        b.end = b.start + b.size;
    }
    S_init_store_context(c, f, optype | SER_STORE, network);
    c->handle_io = io;
    int status = S_magic_write(c);
    if (!status)
        status = S_store(c, sv);
    if (!f && res && !status)
        *res = Vesk_newSVpvn(c->memory_buffer.start,
                             (STRLEN)(c->memory_buffer.pos - c->memory_buffer.start));
    S_clean_store_context(c);
    guard.disarm();
    if (c->parent && !(c->operation & SER_CLONE))
        S_free_context(c);
    return status == 0;
}

static SV* S_do_retrieve(VeskIO* f, SV* in, U32 optype, IO* io = nullptr) {
    serial_context* c = S_current();
    if (c->dirty)
        S_clean_context(c);
    if (c->nesting)
        c = S_allocate_context(c);
    c->nesting++;
    dirty_guard guard(c);
    if (!c->key_buffer.start) {
        c->key_buffer.start = (char*)Vesk_safesysmalloc(KEYBUF_INITIAL);
        c->key_buffer.size = KEYBUF_INITIAL;
    }
    if (!f && in) {
        SV* const given = in;
        if (SvUTF8(in)) {
            STRLEN len;
            const char* const pv = SvPV(in, len);
            STRLEN blen = len + 1;
            bool is_utf8 = true;
            U8* const bytes = Vesk_bytes_from_utf8((const U8*)pv, &blen, &is_utf8);
            if (is_utf8)
                S_croak(c, "Frozen string corrupt - contains characters outside 0-255");
            if ((const char*)bytes != pv) {
                in = Vesk_sv_2mortal(Vesk_newSV(0));
                Vesk_sv_usepvn_flags(in, (char*)bytes, blen - 1, SV_OPT_HAS_NUL);
            }
        }
        c->saved_buffer = c->memory_buffer;
        c->buffer_borrowed = 1;
        if (!SvPOKp(in))
            S_croak(c, "Not a scalar string");
        /* Read where the caller holds it, until script code runs. */
        c->image_borrowed = in == given;
        io_buffer& b = c->memory_buffer;
        b.start = b.pos = SvPVX(in);
        b.size = SvCUR(in);
        b.end = b.start + SvCUR(in);
    }
    c->handle = f;
    c->handle_io = io;
    if (!S_magic_check(c))
        S_croak(c, "Magic number checking on storable %s failed", f ? "file" : "string");
    int tainted = c->input_tainted;
    if (f)
        tainted = 1;
    else if (in)
        tainted = SvMAGICAL(in) && Vesk_sv_tainted(in);
    S_init_retrieve_context(c, optype | SER_RETRIEVE, tainted);
    SV* const root = SvREFCNT_inc(S_retrieve(c, nullptr));
    if (c->buffer_borrowed) {
        c->memory_buffer = c->saved_buffer;
        c->buffer_borrowed = 0;
    }
    const bool pre06 = c->old_tag_map != nullptr;
    S_clean_retrieve_context(c);
    guard.disarm();
    if (c->parent)
        S_free_context(c);
    if (!root)
        return &VK_sv_undef;
    if (pre06 && S_sv_type(root) == KIND_REF && SvOBJECT(SvRV(root)))
        return root;
    if (SvOBJECT(root)) {
        HV* const stash = SvSTASH(root);
        SV* const rv = Vesk_newRV_noinc(root);
        if (stash && VK_amagic_generation && Vesk_Gv_AMupdate(stash, false))
            SvFLAGS(root) |= SVf_OVERLOAD;
        return rv;
    }
    return Vesk_newRV_noinc(root);
}

static SV* S_dclone(SV* sv) {
    if (S_current()->dirty)
        S_clean_context(Context_ptr);
    if (SvTYPE(sv) == SVt_PVLV && SvRMAGICAL(sv) && Vesk_mg_find(sv, VESK_MAGIC_tiedelem))
        Vesk_mg_get(sv);
    if (!S_do_store(nullptr, sv, SER_CLONE, 0, nullptr))
        return &VK_sv_undef;
    serial_context* const c = Context_ptr;
    io_buffer& b = c->memory_buffer;
    if (!b.start) {
        b.start = (char*)Vesk_safesysmalloc(MEMBUF_STEP);
        b.size = MEMBUF_STEP;
        b.pos = b.start;
    }
    const STRLEN size = (STRLEN)(b.pos - b.start);
    b.pos = b.start;
    b.end = b.start + (size ? size : b.size);
    c->input_tainted = SvMAGICAL(sv) && Vesk_sv_tainted(sv);
    return S_do_retrieve(nullptr, nullptr, SER_CLONE);
}

/* ====================================================================== */
/* Script functions                                                       */
/* ====================================================================== */

static inline SV* S_result(SV* sv) {
    return sv == &VK_sv_undef ? sv : Vesk_sv_2mortal(sv);
}

/* pstore and net_pstore (alias index: the network flag). */
XS(XS_Storable_pstore) {
    dXSARGS;
    if (items != 2)
        Vesk_croak_xs_usage(cv, "f, obj");
    IO* const io = Vesk_sv_2io(ST(0));
    VeskIO* const fp = IoOFP(io);
    const int ok = fp ? S_do_store(fp, ST(1), 0, CvXSUBANY(cv).any_i32, nullptr,
                                   (IO*)Vesk_sv_2mortal(SvREFCNT_inc((SV*)io)))
                      : 0;
    ST(0) = Vesk_sv_2mortal(Vesk_newSViv(ok));
    XSRETURN(1);
}

XS(XS_Storable_mstore) {
    dXSARGS;
    if (items != 1)
        Vesk_croak_xs_usage(cv, "obj");
    SV* res = nullptr;
    /* Hooks may move the argument stack: ST(0) is written after the call. */
    SV* const result = S_do_store(nullptr, ST(0), 0, CvXSUBANY(cv).any_i32, &res)
                           ? Vesk_sv_2mortal(res)
                           : &VK_sv_undef;
    ST(0) = result;
    XSRETURN(1);
}

XS(XS_Storable_pretrieve) {
    dXSARGS;
    if (items != 1)
        Vesk_croak_xs_usage(cv, "f");
    IO* const io = Vesk_sv_2io(ST(0));
    VeskIO* const fp = IoIFP(io);
    SV* const result =
        fp ? S_result(S_do_retrieve(fp, nullptr, 0, (IO*)Vesk_sv_2mortal(SvREFCNT_inc((SV*)io))))
           : &VK_sv_undef;
    ST(0) = result;
    XSRETURN(1);
}

XS(XS_Storable_mretrieve) {
    dXSARGS;
    if (items != 1)
        Vesk_croak_xs_usage(cv, "sv");
    SV* const result = S_result(S_do_retrieve(nullptr, ST(0), 0));
    ST(0) = result;
    XSRETURN(1);
}

XS(XS_Storable_dclone) {
    dXSARGS;
    if (items != 1)
        Vesk_croak_xs_usage(cv, "sv");
    SV* const result = S_result(S_dclone(ST(0)));
    ST(0) = result;
    XSRETURN(1);
}

/* last_op_in_netorder (0), is_storing (1) and is_retrieving (2). */
XS(XS_Storable_last_op_in_netorder) {
    dXSARGS;
    if (items != 0)
        Vesk_croak_xs_usage(cv, "");
    const serial_context* const c = S_current();
    IV v;
    switch (CvXSUBANY(cv).any_i32) {
    case 0:
        v = c->network_order;
        break;
    case 1:
        v = c->nesting && (c->operation & SER_STORE);
        break;
    default:
        v = c->nesting && (c->operation & SER_RETRIEVE);
        break;
    }
    ST(0) = Vesk_sv_2mortal(Vesk_newSViv(v));
    XSRETURN(1);
}

XS(XS_Storable_init_perinterp) {
    dXSARGS;
    if (items != 0)
        Vesk_croak_xs_usage(cv, "");
    S_init_perinterp();
    XSRETURN_EMPTY;
}

XS(XS_Storable__Cxt_DESTROY) {
    dXSARGS;
    if (items != 1)
        Vesk_croak_xs_usage(cv, "self");
    SV* const self = ST(0);
    SV* const body = SvROK(self) ? SvRV(self) : nullptr;
    if (body && SvTYPE(body) >= SVt_PV && SvPVX(body) &&
        ext_record_remove(SvPVX(body), body, CXT_CLASS)) {
        serial_context* const c = S_record_of(self);
        /* Tables an abandoned operation left behind go with it. */
        if (c->buffer_borrowed) {
            c->memory_buffer = c->saved_buffer;
            c->buffer_borrowed = 0;
        }
        Vesk_safesysfree(c->seen_slots);
        c->seen_slots = nullptr;
        Vesk_safesysfree(c->written);
        c->written = nullptr;
        if (!VK_in_clean_all) {
            S_release(c->class_table);
            S_release(c->method_cache);
            S_release(c->hook_results);
            S_release(c->seen_values);
            S_release(c->class_list);
            S_release(c->old_tag_map);
            S_release_key_heks(c);
            SV* const eval = c->eval_setting;
            c->eval_setting = nullptr;
            SvREFCNT_dec(eval);
        }
        Vesk_safesysfree(c->key_buffer.start);
        Vesk_safesysfree(c->memory_buffer.start);
        c->key_buffer.start = c->memory_buffer.start = nullptr;
        if (Context_ptr == c)
            Context_ptr = nullptr;
    }
    XSRETURN_EMPTY;
}

/* ====================================================================== */
/* Boot                                                                   */
/* ====================================================================== */


static const xs_alias S_functions[] = {
    {"Storable::Cxt::DESTROY", XS_Storable__Cxt_DESTROY, nullptr, 0},
    {"Storable::init_perinterp", XS_Storable_init_perinterp, "", 0},
    {"Storable::pstore", XS_Storable_pstore, "$$", 0},
    {"Storable::net_pstore", XS_Storable_pstore, "$$", 1},
    {"Storable::mstore", XS_Storable_mstore, "$", 0},
    {"Storable::net_mstore", XS_Storable_mstore, "$", 1},
    {"Storable::pretrieve", XS_Storable_pretrieve, "$", 0},
    {"Storable::mretrieve", XS_Storable_mretrieve, "$", 0},
    {"Storable::dclone", XS_Storable_dclone, "$", 0},
    {"Storable::last_op_in_netorder", XS_Storable_last_op_in_netorder, "", 0},
    {"Storable::is_storing", XS_Storable_last_op_in_netorder, "", 1},
    {"Storable::is_retrieving", XS_Storable_last_op_in_netorder, "", 2},
    {nullptr, nullptr, nullptr, 0},
};

extern "C" VK_EXPORT void boot_Storable(CV* cv) {
    dXSARGS;
    Vesk_xs_version_bootcheck(ax, items, XS_VERSION);
    ext_register_aliases(S_functions, XS_FILE);
    HV* const stash = Vesk_gv_stashpv("Storable", GVFETCH_ADD);
    (void)ext_new_constant_sub(stash, "BIN_MAJOR", Vesk_newSViv(BIN_MAJOR));
    (void)ext_new_constant_sub(stash, "BIN_MINOR", Vesk_newSViv(BIN_MINOR));
    (void)ext_new_constant_sub(stash, "BIN_WRITE_MINOR", Vesk_newSViv(BIN_WRITE_MINOR));
    S_init_byteorder();
    S_init_perinterp();
    (void)Vesk_gv_fetchpv("Storable::drop_utf8", GVFETCH_ADDMULTI, SVt_PV);
    Vesk_xs_boot_epilog(ax);
}
