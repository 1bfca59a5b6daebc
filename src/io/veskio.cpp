/* veskio.cpp: the layered I/O system.
 *
 * A handle is a slot of the handle table holding the top instance of a
 * stack of layers; an operation on a handle goes to its top layer, and a
 * layer reaches the layers beneath it by passing its own instance address
 * (which is a handle for the stack below) to the same dispatch functions.
 *
 * Invariants a reader must keep in mind:
 * - handle slots never move: chunks of 64 slots are only appended, so a
 *   handle address stays valid for the life of the process;
 * - an instance leaves a stack only through VeskIO_pop;
 * - a buffering instance is idle, reading (RDBUF: [ptr,end) unread input)
 *   or writing (WRBUF: [buf,ptr) unwritten output), never both;
 * - a descriptor is closed only by the close that drops its count in
 *   VK_veskio_fd_refcnt to zero, since several layers and handles may
 *   share one. */
#include "vesk.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

// Carries bytes between handles and descriptors through stacked layers, whose operation tables are
// filled with generic, descriptor, buffering, CRLF, stdio and mmap methods. An open resolves a
// layer list, lets the topmost layer that can open call down the list to the descriptor, then
// pushes the remaining layers on the result. A generic read loops over count, pointer and refill;
// a buffered write gathers bytes until a flush hands them down. Script code run by a layer can pop
// an instance in mid-operation, so operations register holds in one shared list, which delays the
// free. The built-in layers are defined when the default list is first built, and the descriptor
// counts must outlive the last close.
VeskIOl*      VK_veskio = nullptr;
// 0 means the trace file is not chosen yet, -1 means tracing is off, and a positive value is the
// descriptor trace lines are written to.
int           VK_veskio_debug_fd = 0;
int*          VK_veskio_fd_refcnt = nullptr;
// Number of entries in the count table, which is indexed by descriptor number. It changes together
// with the pointer.
int           VK_veskio_fd_refcnt_size = 0;
VeskIO_list*  VK_known_layers = nullptr;
// The bottom layer is entry 0. While this list has fewer than two entries it is still being built,
// and VeskIO_find_layer loads no module.
VeskIO_list*  VK_def_layerlist = nullptr;
int           VK_in_load_module = 0;
// 0 until the first mapping asks the system for the page size.
IV            VK_mmap_page_size = 0;

/* Lists grow by this many entries at a time. */
static constexpr IV LIST_GROWTH = 8;
/* The descriptor count table grows to the next multiple of this. */
static constexpr int FD_REFCNT_STEP = 16;

/* ====================================================================== */
/* Handle table, push and pop, lists, trace                               */
/* ====================================================================== */

VeskIO* VeskIO_allocate(void) {
    // `last` is the link a new chunk would be stored in: first the global head, then slot 0 of the
    // chunk just searched. That is why a chunk of 64 slots serves 63 handles and the search below
    // starts at slot 1.
    VeskIOl** last = &VK_veskio;
    VeskIOl* chunk;
    while ((chunk = *last)) {
        VeskIOl** slots = (VeskIOl**)chunk;
        // The slot found is returned still empty and nothing marks it as taken. Until a layer is
        // pushed on it, another call gets the same slot back.
        for (int i = 1; i < VESKIO_TABLE_CHUNK; i++)
            if (!slots[i])
                return (VeskIO*)&slots[i];
        last = (VeskIOl**)&slots[0];
    }
    // The memory must be zeroed: a null slot means a free handle, and a null slot 0 ends the chain
    // of chunks.
    VeskIOl** fresh = (VeskIOl**)calloc(VESKIO_TABLE_CHUNK, sizeof(VeskIOl*));
    if (!fresh)
        return nullptr;
    *last = (VeskIOl*)fresh;
    return (VeskIO*)&fresh[1];
}

// Closes the handles of later chunks first by recursing through slot 0, then frees this chunk and
// clears the link that led to it.
void VeskIO_cleantable(VeskIOl** tablep) {
    VeskIOl** table = (VeskIOl**)*tablep;
    if (!table)
        return;
    VeskIO_cleantable((VeskIOl**)&table[0]);
    // Going from high slots to low leaves slots 3, 2 and 1, the standard streams, to be closed
    // last.
    for (int i = VESKIO_TABLE_CHUNK - 1; i > 0; i--) {
        VeskIO* f = (VeskIO*)&table[i];
        if (*f)
            Vesk_VeskIO_close(f);
    }
    free(table);
    *tablep = nullptr;
}

// Puts one layer on the handle's stack and returns the handle, or null on refusal. A table with an
// instance size gets a zeroed instance linked on top before its pushed hook runs; a table without
// one is a pseudo-layer whose hook acts on the stack as it stands.
VeskIO* VeskIO_push(VeskIO* f, VeskIO_layer_tab* tab, const char* mode, SV* arg) {
    // The size a table states about itself must match this build's structure, since otherwise the
    // operation pointers would be read at wrong offsets.
    if (tab->table_size != sizeof(VeskIO_layer_tab))
        Vesk_croak("%s", "Layer does not match this vesk");
    if (tab->instance_size) {
        // An instance begins with the common VeskIOl header, so a smaller size could not hold the
        // link, table and flags set below.
        if (tab->instance_size < sizeof(VeskIOl))
            Vesk_croak("%s", "Layer does not match this vesk");
        if (!f)
            return nullptr;
        VeskIOl* l = (VeskIOl*)calloc(1, tab->instance_size);
        if (!l)
            return nullptr;
        // The instance is linked before the hook runs because hooks find it through `*f` and reach
        // the stack beneath it through `next`.
        l->next = *f;
        l->table = tab;
        *f = l;
        VeskIO_debug("VeskIO_push f=%p %s %s %p\n", (void*)f, tab->name,
                     mode ? mode : "(Null)", (void*)arg);
        if (tab->pushed) {
            /* the pushed hook may pop the new instance (a layer already
             * there makes it redundant) or run script code that pops it
             * or pushes others above it */
            VeskIO_layer_hold hold(l);
            // The hold keeps the memory of `l` readable even if the hook pops it.
            const bool refused = tab->pushed(f, mode, arg, tab) != 0;
            // A hook that popped its own instance and returned 0 still counts as success. Pushing
            // crlf over a stack that already has a crlf layer ends this way: the handle is
            // returned with the older layer in use.
            if (!hold.live())
                return refused ? nullptr : f;
            // Script code may have pushed other layers above the refused one, so it is searched
            // for and popped where it stands, leaving those above it in place.
            if (refused) {
                VeskIO* p = f;
                while (*p && *p != l)
                    p = VeskIONext(p);
                if (*p)
                    VeskIO_pop(p);
                return nullptr;
            }
        }
    } else if (f) {
        // A pseudo-layer allocates nothing, so a refusal leaves nothing here to undo. With a null
        // handle the hook is skipped and null is returned.
        VeskIO_debug("VeskIO_push f=%p %s %s %p\n", (void*)f, tab->name,
                     mode ? mode : "(Null)", (void*)arg);
        if (tab->pushed && tab->pushed(f, mode, arg, tab) != 0)
            return nullptr;
    }
    return f;
}

/* The holds of running operations, newest first. */
static VeskIO_hold* S_holds = nullptr;

// Registers a hold at the head of the list. While it is registered, a pop of the instance unlinks
// and marks it but leaves its memory to the last release.
void VeskIO_hold_layer(VeskIO_hold* h, VeskIOl* l) {
    h->layer = l;
    h->popped = 0;
    h->popping = 0;
    // S_unlink marks just the holds that exist at that moment. A hold taken later on an instance
    // already off its stack must copy the mark, or it would report the instance as live and the
    // last release would not free it.
    for (const VeskIO_hold* o = S_holds; o; o = o->older)
        if (o->layer == l && o->popped) {
            h->popped = 1;
            break;
        }
    h->older = S_holds;
    S_holds = h;
}

/* Whether any hold still keeps the instance. */
static bool S_held(const VeskIOl* l) {
    for (const VeskIO_hold* o = S_holds; o; o = o->older)
        if (o->layer == l)
            return true;
    return false;
}

// Ends a hold and returns 1 if the instance was still on a stack, 0 if it had been popped. The
// hold is looked up by address, so releases may come in another order than the holds were taken.
int VeskIO_release_layer(VeskIO_hold* h) {
    for (VeskIO_hold** p = &S_holds; *p; p = &(*p)->older)
        if (*p == h) {
            *p = h->older;
            break;
        }
    if (!h->popped)
        return 1;
    // This hold has already left the list, so the question is whether others remain. With two
    // holds on a popped instance, the first release finds the second and frees nothing; the second
    // finds none and frees it.
    if (!S_held(h->layer))
        free(h->layer);
    return 0;
}

/* Takes the instance off the stack that `f` heads (it may have moved down
 * while its popped hook ran) and marks every hold of it, so the last
 * release frees it. An instance no longer below `f` is left alone: a
 * lost instance is better than a freed one still on a stack. */
static void S_unlink(VeskIO* f, VeskIOl* l) {
    VeskIO* p = f;
    while (*p && *p != l)
        p = VeskIONext(p);
    if (!*p)
        return;
    *p = l->next;
    // Nothing is freed here. Each caller in VeskIO_pop has made sure that at least one hold
    // exists, and the release of the last one frees the memory.
    for (VeskIO_hold* o = S_holds; o; o = o->older)
        if (o->layer == l)
            o->popped = 1;
}

// Takes the top instance off the stack without flushing it. A buffering layer's popped hook frees
// its buffer, so a caller that wants pending output written must flush first.
void VeskIO_pop(VeskIO* f) {
    VeskIOl* l = *f;
    if (!l)
        return;
    VeskIO_debug("VeskIO_pop f=%p %s\n", (void*)f, l->table ? l->table->name : "(Null)");
    // Without a popped hook nothing can run in between, so the instance is freed at once unless an
    // operation further up the call chain holds it.
    if (!l->table || !l->table->popped) {
        if (S_held(l)) {
            S_unlink(f, l);
        } else {
            *f = l->next;
            free(l);
        }
        return;
    }
    /* A pop from inside the instance's own popped hook (script code it
     * runs closing or popping the handle) only takes it off the stack;
     * the outer pop finishes it. */
    for (const VeskIO_hold* o = S_holds; o; o = o->older)
        if (o->layer == l && o->popping) {
            S_unlink(f, l);
            return;
        }
    VeskIO_layer_hold hold(l);
    // Marks this pop as the one in charge, so that a nested pop of the same instance does not run
    // the hook a second time.
    hold.record()->popping = 1;
    // A hook that returns nonzero vetoes the pop, and the instance stays on the stack. If script
    // code already unlinked it, the veto no longer matters.
    if (l->table->popped(f) != 0 && hold.live())
        return;
    if (hold.live())
        S_unlink(f, l);
}

// The caller owns the one reference the new list starts with and gives it back with
// VeskIO_list_free.
VeskIO_list* VeskIO_list_alloc(void) {
    VeskIO_list* list = (VeskIO_list*)Vesk_safesyscalloc(1, sizeof(VeskIO_list));
    list->refcnt = 1;
    return list;
}

// Drops one reference; a null list is accepted. The last drop releases the argument references the
// list took when entries were pushed.
void VeskIO_list_free(VeskIO_list* list) {
    if (!list || --list->refcnt > 0)
        return;
    for (IV i = 0; i < list->count; i++)
        if (list->entries[i].arg)
            SvREFCNT_dec(list->entries[i].arg);
    Vesk_safesysfree(list->entries);
    Vesk_safesysfree(list);
}

// Appends a pair of table and argument. The list takes its own reference to the argument, so the
// caller still has to release its own.
void VeskIO_list_push(VeskIO_list* list, VeskIO_layer_tab* tab, SV* arg) {
    if (list->count >= list->allocated) {
        IV want = list->allocated + LIST_GROWTH;
        // Checked before the multiplication below, which could otherwise wrap and give an array
        // too small for the entry count.
        if ((size_t)want > SIZE_MAX / sizeof(VeskIO_pair_t))
            Vesk_croak("%s", "panic: memory wrap");
        list->entries = (VeskIO_pair_t*)Vesk_safesysrealloc(list->entries,
                                                           (size_t)want * sizeof(VeskIO_pair_t));
        list->allocated = want;
    }
    VeskIO_pair_t* p = &list->entries[list->count++];
    p->table = tab;
    p->arg = arg ? SvREFCNT_inc(arg) : nullptr;
}

// Makes an independent list with one reference, so that layers can be appended without changing
// the original. Tables are shared and arguments gain a reference.
VeskIO_list* VeskIO_clone_list(VeskIO_list* proto) {
    if (!proto)
        return nullptr;
    VeskIO_list* list = VeskIO_list_alloc();
    for (IV i = 0; i < proto->count; i++)
        VeskIO_list_push(list, proto->entries[i].table, proto->entries[i].arg);
    return list;
}

// The argument stays owned by the list. The index is not checked here, so it must lie within the
// list.
SV* VeskIO_arg_fetch(VeskIO_list* av, IV n) {
    return av->entries[n].arg;
}

// An index outside the list yields `def`, and is fatal when `def` is null. VeskIOBuf_open relies
// on this: for a buffering layer at index 0 it asks for index -1 and gets the default bottom
// layer.
VeskIO_layer_tab* VeskIO_layer_fetch(VeskIO_list* av, IV n, VeskIO_layer_tab* def) {
    if (n >= 0 && n < av->count) {
        VeskIO_debug("Layer %ld is %s\n", (long)n, av->entries[n].table->name);
        return av->entries[n].table;
    }
    if (!def)
        Vesk_croak("%s", "panic: VeskIO layer array corrupt");
    return def;
}

void VeskIO_init(void) {}

/* The trace file is chosen once per process, at the first trace call. */
static void S_debug_decide(void) {
    // Set before anything else, so that each early return below leaves tracing off and later calls
    // do not decide again.
    VK_veskio_debug_fd = -1;
    /* The environment first: it costs no system call, and is almost
     * always unset. */
    const char* name = getenv("VESKIO_DEBUG");
    if (!name || !*name)
        return;
    // With tainting on, or with real and effective ids that differ, the environment must not
    // choose a file that this process would create and write with its own rights.
    if (VK_tainting || getuid() != geteuid() || getgid() != getegid())
        return;
    // O_APPEND sends each write to the end of the file, so several processes can trace to the same
    // file without overwriting one another.
    int fd = open(name, O_WRONLY | O_CREAT | O_APPEND, 0666);
    VK_veskio_debug_fd = fd >= 0 ? fd : -1;
}

/* File name of the current statement for the trace prefix. */
static const char* S_trace_file(void) {
#ifdef CopFILE
    if (VK_curcop && CopFILE(VK_curcop))
        return CopFILE(VK_curcop);
#endif
    return "(none)";
}

// The first call decides whether tracing is on; when it is off, later calls return after comparing
// one integer. When on, the message is formatted, prefixed with file and line, and written.
void VeskIO_debug(const char* fmt, ...) {
    if (VK_veskio_debug_fd == 0)
        S_debug_decide();
    if (VK_veskio_debug_fd <= 0)
        return;
    va_list ap;
    va_start(ap, fmt);
    SV* msg = Vesk_vnewSVpvf(fmt, &ap);
    va_end(ap);
    SV* line = Vesk_newSVpvf("%s:%ld ", S_trace_file(), VK_curcop ? (long)CopLINE(VK_curcop) : 0L);
    // Prefix and message are joined first so that they go out in a single write call.
    Vesk_sv_catpvn_flags(line, SvPVX(msg), SvCUR(msg), 0);
    ssize_t w = write(VK_veskio_debug_fd, SvPVX(line), SvCUR(line));
    (void)w;
    SvREFCNT_dec(line);
    SvREFCNT_dec(msg);
}

// Walks the stacks of all handles and removes the layers whose kind asks for destruction, wherever
// in a stack they sit, leaving the other layers and the handles in place.
void VeskIO_destruct(void) {
    VeskIOl** table = (VeskIOl**)VK_veskio;
    while (table) {
        for (int i = 1; i < VESKIO_TABLE_CHUNK; i++) {
            VeskIO* x = (VeskIO*)&table[i];
            VeskIO* f = x;
            // After a pop `*f` is already the next layer down, so `f` moves on just when a layer
            // is kept.
            while (*f) {
                if ((*f)->table && ((*f)->table->kind & VESKIO_KIND_DESTRUCT)) {
                    VeskIO_debug("Destruct popping %s\n", (*f)->table->name);
                    // Popping does not write buffered output, so it is flushed down while the
                    // layers below still exist.
                    Vesk_VeskIO_flush(f);
                    VeskIO_pop(f);
                } else {
                    f = VeskIONext(f);
                }
            }
        }
        table = (VeskIOl**)table[0];
    }
}

// Closes the handles that remain, then drops the layer lists.
void VeskIO_cleanup(void) {
    VeskIO_debug("Cleanup layers\n");
    // An extra count on descriptors 0 to 2 keeps them open while their handles are closed. With
    // one user on descriptor 1 the count goes from 1 to 2, the close takes it to 1 and leaves the
    // descriptor alone, and the decrease afterwards reaches 0 without closing anything.
    for (int i = 0; i < 3; i++)
        VeskIOUnix_refcnt_inc(i);
    VeskIO_cleantable(&VK_veskio);
    for (int i = 0; i < 3; i++)
        VeskIOUnix_refcnt_dec(i);
    if (VK_known_layers) {
        VeskIO_list_free(VK_known_layers);
        VK_known_layers = nullptr;
    }
    if (VK_def_layerlist) {
        VeskIO_list_free(VK_def_layerlist);
        VK_def_layerlist = nullptr;
    }
}

// Must come after the last close: once the size is 0, VeskIOUnix_refcnt_dec dies for whatever
// descriptor it is given.
void VeskIO_teardown(void) {
    if (VK_veskio_fd_refcnt_size) {
        free(VK_veskio_fd_refcnt);
        VK_veskio_fd_refcnt = nullptr;
        VK_veskio_fd_refcnt_size = 0;
    }
}

/* ====================================================================== */
/* Dispatch to the top layer                                              */
/* ====================================================================== */

/* The table of a handle's top instance, or null; a null handle or empty
 * slot counts as closed. */
static inline const VeskIO_layer_tab* S_tab(VeskIO* f) {
    return (*f)->table;
}

/* One dispatch shape: closed -> EBADF and `bad`; no operation -> `fallback`. */
#define VESKIO_DISPATCH(f, op, closed_result, empty_expr, call_args) \
    do {                                                               \
        if (!VeskIOValid(f)) {                                         \
            errno = EBADF;                                             \
            return closed_result;                                      \
        }                                                              \
        const VeskIO_layer_tab* t_ = S_tab(f);                         \
        if (t_ && t_->op)                                              \
            return t_->op call_args;                                   \
        empty_expr;                                                    \
    } while (0)

// The entry points differ in what they do when a table lacks the operation. Read, unread, eof,
// error, fileno, clearerr and setlinebuf have a generic version to fall back on. Write, seek,
// tell, fill and the buffer access operations fail with EINVAL, as get_cnt does on the unix layer.
SSize_t Vesk_VeskIO_read(VeskIO* f, void* vbuf, Size_t count) {
    VESKIO_DISPATCH(f, read, -1, return VeskIOBase_read(f, vbuf, count), (f, vbuf, count));
}

SSize_t Vesk_VeskIO_unread(VeskIO* f, const void* vbuf, Size_t count) {
    VESKIO_DISPATCH(f, unread, -1, return VeskIOBase_unread(f, vbuf, count), (f, vbuf, count));
}

SSize_t Vesk_VeskIO_write(VeskIO* f, const void* vbuf, Size_t count) {
    VESKIO_DISPATCH(f, write, -1, errno = EINVAL; return -1, (f, vbuf, count));
}

int Vesk_VeskIO_seek(VeskIO* f, Off_t offset, int whence) {
    VESKIO_DISPATCH(f, seek, -1, errno = EINVAL; return -1, (f, offset, whence));
}

Off_t Vesk_VeskIO_tell(VeskIO* f) {
    VESKIO_DISPATCH(f, tell, -1, errno = EINVAL; return -1, (f));
}

int Vesk_VeskIO_fill(VeskIO* f) {
    VESKIO_DISPATCH(f, fill, -1, errno = EINVAL; return -1, (f));
}

int Vesk_VeskIO_eof(VeskIO* f) {
    VESKIO_DISPATCH(f, eof, -1, return (int)VeskIOBase_eof(f), (f));
}

int Vesk_VeskIO_error(VeskIO* f) {
    VESKIO_DISPATCH(f, error, -1, return (int)VeskIOBase_error(f), (f));
}

int Vesk_VeskIO_fileno(VeskIO* f) {
    VESKIO_DISPATCH(f, fileno, -1, return (int)VeskIOBase_fileno(f), (f));
}

char* Vesk_VeskIO_get_base(VeskIO* f) {
    VESKIO_DISPATCH(f, get_base, nullptr, errno = EINVAL; return nullptr, (f));
}

SSize_t Vesk_VeskIO_get_bufsiz(VeskIO* f) {
    VESKIO_DISPATCH(f, get_bufsiz, -1, errno = EINVAL; return -1, (f));
}

char* Vesk_VeskIO_get_ptr(VeskIO* f) {
    VESKIO_DISPATCH(f, get_ptr, nullptr, errno = EINVAL; return nullptr, (f));
}

SSize_t Vesk_VeskIO_get_cnt(VeskIO* f) {
    VESKIO_DISPATCH(f, get_cnt, -1, errno = EINVAL; return -1, (f));
}

// The closed result is left empty, so the macro's return carries no value in this void function.
void Vesk_VeskIO_clearerr(VeskIO* f) {
    VESKIO_DISPATCH(f, clearerr, , VeskIOBase_clearerr(f); return, (f));
}

void Vesk_VeskIO_setlinebuf(VeskIO* f) {
    VESKIO_DISPATCH(f, setlinebuf, , VeskIOBase_setlinebuf(f); return, (f));
}

void Vesk_VeskIO_set_ptrcnt(VeskIO* f, char* ptr, SSize_t cnt) {
    VESKIO_DISPATCH(f, set_ptrcnt, , errno = EINVAL; return, (f, ptr, cnt));
}

void Vesk_VeskIO_set_cnt(VeskIO* f, SSize_t cnt) {
    Vesk_VeskIO_set_ptrcnt(f, nullptr, cnt);
}

// Flushes one handle, or every open handle when `f` is null. A non-null handle with an empty slot
// fails with EBADF, while a layer without a flush operation counts as flushed.
int Vesk_VeskIO_flush(VeskIO* f) {
    if (f) {
        if (*f) {
            const VeskIO_layer_tab* t = S_tab(f);
            return (t && t->flush) ? (int)t->flush(f) : 0;
        }
        VeskIO_debug("Cannot flush f=%p\n", (void*)f);
        errno = EBADF;
        return -1;
    }
    int code = 0;
    for (VeskIOl** table = (VeskIOl**)VK_veskio; table; table = (VeskIOl**)table[0])
        for (int i = 1; i < VESKIO_TABLE_CHUNK; i++) {
            VeskIO* h = (VeskIO*)&table[i];
            // A failure is remembered but the walk goes on, so one broken handle does not keep the
            // others from being flushed.
            if (*h && Vesk_VeskIO_flush(h) != 0)
                code = -1;
        }
    return code;
}

// Lets the top layer close itself and what lies beneath, then empties the stack.
int Vesk_VeskIO_close(VeskIO* f) {
    if (!VeskIOValid(f)) {
        errno = EBADF;
        return -1;
    }
    const VeskIO_layer_tab* t = S_tab(f);
    int code = (int)((t && t->close) ? t->close(f) : VeskIOBase_close(f));
    // Runs even if the close failed, so the slot becomes free for VeskIO_allocate whatever code is
    // returned. The close may also have popped layers itself, as the pending layer does.
    while (*f)
        VeskIO_pop(f);
    return code;
}

int VeskIO_has_base(VeskIO* f) {
    return VeskIOValid(f) && S_tab(f) && S_tab(f)->get_base;
}

int VeskIO_has_cntptr(VeskIO* f) {
    return VeskIOValid(f) && S_tab(f) && S_tab(f)->get_ptr && S_tab(f)->get_cnt;
}

int VeskIO_canset_cnt(VeskIO* f) {
    return VeskIOValid(f) && S_tab(f) && S_tab(f)->set_ptrcnt;
}

// Tells whether a caller may read straight from the layer's buffer. The flag is needed besides the
// operation, because a pending layer has set_ptrcnt but takes its flag from the layer beneath:
// over a bare unix layer the answer is no.
int VeskIO_fast_gets(VeskIO* f) {
    return VeskIOValid(f) && ((*f)->flags & VESKIO_F_FASTGETS) && S_tab(f) &&
           S_tab(f)->set_ptrcnt;
}

// Returns 1 or 0 for an open handle and -1 for a closed one, so the result must not be tested as a
// plain truth value.
int VeskIO_isutf8(VeskIO* f) {
    if (!VeskIOValid(f)) {
        errno = EBADF;
        return -1;
    }
    return ((*f)->flags & VESKIO_F_UTF8) ? 1 : 0;
}

VeskIO* VeskIO_fdupopen(VeskIO* f, void* param, int flags) {
    if (!VeskIOValid(f)) {
        errno = EBADF;
        return nullptr;
    }
    VeskIO_debug("fdupopen f=%p param=%p\n", (void*)f, param);
    // The new slot is still empty here; the dup operation builds the copied stack in it.
    VeskIO* n = VeskIO_allocate();
    if (!n)
        return nullptr;
    const VeskIO_layer_tab* t = S_tab(f);
    return (t && t->dup) ? t->dup(n, f, param, flags) : VeskIOBase_dup(n, f, param, flags);
}

// Turns open flags into a stdio mode string and a type character. O_WRONLY with O_APPEND gives "a"
// and '>'; O_RDWR gives "r+" and '+'. `mode` needs room for three bytes, and `writing` may be
// null.
int VeskIO_intmode2str(int rawmode, char* mode, int* writing) {
    int result;
    int ix = 0;
    switch (rawmode & O_ACCMODE) {
    case O_RDONLY:
        result = '<';
        mode[ix++] = 'r';
        break;
    case O_WRONLY:
        result = '>';
        mode[ix++] = (rawmode & O_APPEND) ? 'a' : 'w';
        break;
    default:
        result = '+';
        mode[ix++] = (rawmode & O_APPEND) ? 'a' : 'r';
        mode[ix++] = '+';
        break;
    }
    mode[ix] = '\0';
    if (writing)
        *writing = ((rawmode & O_ACCMODE) != O_RDONLY) ? 1 : 0;
    return result;
}

// Builds a mode string from an instance's flags, with an empty string for a closed handle; `buf`
// needs three bytes. A stack opened with "w+" has both access flags and comes back as "r+", so a
// duplicate made from it does not ask for truncation.
char* VeskIO_modestr(VeskIO* f, char* buf) {
    char* s = buf;
    if (VeskIOValid(f)) {
        U32 flags = (*f)->flags;
        if (flags & VESKIO_F_APPEND) {
            *s++ = 'a';
            if (flags & VESKIO_F_CANREAD)
                *s++ = '+';
        } else if (flags & VESKIO_F_CANREAD) {
            *s++ = 'r';
            if (flags & VESKIO_F_CANWRITE)
                *s++ = '+';
        } else if (flags & VESKIO_F_CANWRITE) {
            *s++ = 'w';
        }
    }
    *s = '\0';
    return buf;
}

SV* VeskIO_sv_dup(SV* arg) {
    return arg ? Vesk_newSVsv(arg) : nullptr;
}

/* ====================================================================== */
/* Generic layer methods                                                  */
/* ====================================================================== */

IV VeskIOBase_pushed(VeskIO* f, const char* mode, SV* arg, VeskIO_layer_tab* tab) {
    // Works out the access flags of a new instance. The flags are cleared first, since a reopen
    // calls the pushed hook again on an instance that still carries its old ones.
    VeskIOl* l = *f;
    const U32 access = VESKIO_F_CANREAD | VESKIO_F_CANWRITE | VESKIO_F_TRUNCATE | VESKIO_F_APPEND;
    l->flags &= ~access;
    // A table that can move the read pointer offers direct buffer access to its readers.
    if (tab->set_ptrcnt)
        l->flags |= VESKIO_F_FASTGETS;
    if (mode) {
        // A leading '#' (numeric open flags) or 'I' (standard stream) speaks to the open methods
        // and says nothing about access.
        if (*mode == '#' || *mode == 'I')
            mode++;
        switch (*mode++) {
        case 'r':
            l->flags |= VESKIO_F_CANREAD;
            break;
        case 'a':
            l->flags |= VESKIO_F_APPEND | VESKIO_F_CANWRITE;
            break;
        case 'w':
            l->flags |= VESKIO_F_TRUNCATE | VESKIO_F_CANWRITE;
            break;
        default:
            errno = EINVAL;
            return -1;
        }
        // The suffixes may come in any order here. For "a+" the result is append, write and read;
        // 'b' and 't' switch the CRLF flag off and on.
        while (*mode) {
            switch (*mode++) {
            case '+':
                l->flags |= VESKIO_F_CANREAD | VESKIO_F_CANWRITE;
                break;
            case 'b':
                l->flags &= ~VESKIO_F_CRLF;
                break;
            case 't':
                l->flags |= VESKIO_F_CRLF;
                break;
            default:
                // The nonzero return makes VeskIO_push take the instance off again.
                errno = EINVAL;
                return -1;
            }
        }
    } else if (l->next) {
        // Without a mode, as when layers are applied by VeskIO_binmode, the new layer can do just
        // what the layer beneath it can.
        l->flags |= l->next->flags & access;
    }
    return 0;
}

IV VeskIOBase_popped(VeskIO* f) { return 0; }

// A layer that can carry raw bytes stays and loses its UTF-8 flag; another kind is popped. Both
// return 0, so VeskIORaw_pushed compares the stack top to learn which happened.
IV VeskIOBase_binmode(VeskIO* f) {
    if (!VeskIOValid(f))
        return -1;
    if ((*f)->table && ((*f)->table->kind & VESKIO_KIND_RAW))
        (*f)->flags &= ~VESKIO_F_UTF8;
    else
        VeskIO_pop(f);
    return 0;
}

// Passes the question down until a layer that knows its descriptor answers. The bottom of the
// stack without an answer is EBADF.
IV VeskIOBase_fileno(VeskIO* f) {
    if (!VeskIOValid(f))
        return -1;
    if (!(*f)->next) {
        errno = EBADF;
        return -1;
    }
    return Vesk_VeskIO_fileno(VeskIONext(f));
}

// Flushes, marks the instance closed, then closes the stack beneath. A failed flush or lower close
// turns the result into -1 but does not stop the rest. The instances remain for the caller to pop.
IV VeskIOBase_close(VeskIO* f) {
    if (!VeskIOValid(f)) {
        errno = EBADF;
        return -1;
    }
    const U32 openbits = VESKIO_F_OPEN | VESKIO_F_CANREAD | VESKIO_F_CANWRITE;
    /* the flush may run script code (a layer's method) that closes or
     * pops this instance, or pushes another above it */
    VeskIOl* const l = *f;
    IV code;
    {
        VeskIO_layer_hold hold(l);
        code = Vesk_VeskIO_flush(f);
        if (!hold.live()) {
            errno = EBADF;
            return -1;
        }
    }
    l->flags &= ~openbits;
    // Layers without a close operation just lose their open flags. The first one that has a close
    // is left to deal with everything below itself, so the loop ends there.
    VeskIO* n = &l->next;
    while (*n) {
        const VeskIO_layer_tab* t = (*n)->table;
        if (t && t->close) {
            if (t->close(n) != 0)
                code = -1;
            break;
        }
        (*n)->flags &= ~openbits;
        n = VeskIONext(n);
    }
    return code;
}

// A closed handle reads as being at the end, so loops that run until end of file stop.
// VeskIOBase_error likewise reports an error for it.
IV VeskIOBase_eof(VeskIO* f) {
    return VeskIOValid(f) ? (((*f)->flags & VESKIO_F_EOF) != 0) : 1;
}

IV VeskIOBase_error(VeskIO* f) {
    return VeskIOValid(f) ? (((*f)->flags & VESKIO_F_ERROR) != 0) : 1;
}

// Clears the flags on this layer and then goes down through the dispatch. An end-of-file flag left
// on the unix layer would keep its read returning 0.
void VeskIOBase_clearerr(VeskIO* f) {
    if (!VeskIOValid(f))
        return;
    (*f)->flags &= ~(VESKIO_F_ERROR | VESKIO_F_EOF);
    if ((*f)->next)
        Vesk_VeskIO_clearerr(VeskIONext(f));
}

void VeskIOBase_setlinebuf(VeskIO* f) {
    if (VeskIOValid(f))
        (*f)->flags |= VESKIO_F_LINEBUF;
}

// Copies the stack of `o` into the handle `f`, bottom layer first: it recurses until nothing lies
// below, and then each level pushes its own layer on what the level beneath has built.
VeskIO* VeskIOBase_dup(VeskIO* f, VeskIO* o, void* param, int flags) {
    /* getarg and pushed may run script code that closes the original;
     * `ol` stays readable meanwhile, `o` may not */
    VeskIOl* ol = *o;
    VeskIO_layer_hold hold(ol);
    if (ol->next) {
        VeskIO* below = &ol->next;
        const VeskIO_layer_tab* t = (*below)->table;
        f = (t && t->dup) ? t->dup(f, below, param, flags) : VeskIOBase_dup(f, below, param, flags);
        if (!f)
            return nullptr;
    }
    VeskIO_layer_tab* self = (VeskIO_layer_tab*)ol->table;
    VeskIO_debug("VeskIOBase_dup %s f=%p o=%p param=%p\n", self->name, (void*)f, (void*)o, param);
    // The getarg operation hands over a reference of its own, which is released on every path once
    // the push has taken what it needs.
    SV* arg = hold.live() && self->getarg ? self->getarg(&ol, param, flags) : nullptr;
    if (!hold.live()) {
        if (arg)
            SvREFCNT_dec(arg);
        errno = EBADF;
        return nullptr;
    }
    char buf[8];
    // Saved because the pushed hook derives the access flags from a mode string, and a mode string
    // cannot express UTF-8.
    const U32 utf8 = ol->flags & VESKIO_F_UTF8;
    VeskIO* r = VeskIO_push(f, self, VeskIO_modestr(&ol, buf), arg);
    if (arg)
        SvREFCNT_dec(arg);
    if (!r)
        return nullptr;
    if (*f)
        (*f)->flags |= utf8;
    return f;
}

IV VeskIOBase_noop_ok(VeskIO* f) { return 0; }
IV VeskIOBase_noop_fail(VeskIO* f) { return -1; }

// Read for layers that expose a buffer. It copies what the buffer holds, moves the pointer, and
// refills when nothing is left, until `count` is met or a refill fails. It returns the bytes
// copied so far, so a short count is not an error by itself; the flags tell why it ended.
SSize_t VeskIOBase_read(VeskIO* f, void* vbuf, Size_t count) {
    char* buf = (char*)vbuf;
    if (!f)
        return 0;
    if (!VeskIOValid(f) || !((*f)->flags & VESKIO_F_CANREAD)) {
        if (*f)
            (*f)->flags |= VESKIO_F_ERROR;
        errno = EBADF;
        return 0;
    }
    SSize_t got = 0;
    while (count > 0) {
        /* a count whose asking ran script code that closed, popped or
         * replaced the top layer says nothing of the one there now */
        const VeskIOl* const top = *f;
        SSize_t avail = Vesk_VeskIO_get_cnt(f);
        if (*f != top) {
            errno = EBADF;
            break;
        }
        SSize_t take = 0;
        if (avail > 0) {
            // With 10 bytes wanted and 4 available, 4 are copied and the loop asks again for 6.
            // The pointer is moved through set_ptrcnt because that call has side effects in some
            // layers: a pending layer pops itself when emptied, and crlf skips the second byte of
            // a pair.
            take = (SSize_t)count < avail ? (SSize_t)count : avail;
            char* ptr = Vesk_VeskIO_get_ptr(f);
            memcpy(buf, ptr, (size_t)take);
            Vesk_VeskIO_set_ptrcnt(f, ptr + take, avail - take);
            count -= (Size_t)take;
            buf += take;
            got += take;
            if (avail == take)
                continue;  /* set_ptrcnt may have changed the stack */
        }
        if (count > 0 && avail <= 0) {
            // A fill that returns 0 need not have produced data: the pending layer just removes
            // itself, and the next round asks the layer now on top.
            if (Vesk_VeskIO_fill(f) != 0)
                break;
        }
    }
    return got;
}

// Takes back bytes a layer cannot hold itself by pushing a pending layer on top, which later reads
// drain first.
SSize_t VeskIOBase_unread(VeskIO* f, const void* vbuf, Size_t count) {
    Off_t old = Vesk_VeskIO_tell(f);
    if (!VeskIO_push(f, &VeskIO_pending, "r", nullptr))
        return 0;
    // The position from before the push becomes the new layer's. With 3 bytes pushed back at
    // position 100, VeskIOBuf_unread places them at the end of an empty buffer and lowers the
    // position by the buffer size, so tell answers 97.
    VeskIOSelf(f, VeskIOBuf)->posn = old;
    return VeskIOBuf_unread(f, vbuf, count);
}

// Called before input is read from a terminal, so that prompts without a newline appear before the
// program waits.
void VeskIOBase_flush_linebuf(void) {
    for (VeskIOl** table = (VeskIOl**)VK_veskio; table; table = (VeskIOl**)table[0])
        for (int i = 1; i < VESKIO_TABLE_CHUNK; i++) {
            VeskIO* f = (VeskIO*)&table[i];
            if (*f && ((*f)->flags & (VESKIO_F_LINEBUF | VESKIO_F_CANWRITE)) ==
                          (VESKIO_F_LINEBUF | VESKIO_F_CANWRITE))
                Vesk_VeskIO_flush(f);
        }
}

/* ====================================================================== */
/* Unix layer and descriptor reference counts                             */
/* ====================================================================== */

/* Write the out-of-memory text straight to standard error and leave. */
[[noreturn]] static void S_fd_table_no_mem(void) {
    static const char no_mem[] = "Out of memory!\n";
    int fd = 2;
    ssize_t w = write(fd, no_mem, sizeof no_mem - 1);
    (void)w;
    Vesk_my_exit(1);
}

static void S_more_refcounted_fds(int fd) {
    int old_max = VK_veskio_fd_refcnt_size;
    // Rounds up by masking, which works because the step is a power of two. Descriptor 5 gives 16
    // entries; descriptor 20 gives 16 + 16 = 32.
    int new_max = (fd & ~(FD_REFCNT_STEP - 1)) + FD_REFCNT_STEP;
    VeskIO_debug("More fds - old=%d, need %d, new=%d\n", old_max, fd, new_max);
    if (fd < old_max)
        return;
    if ((size_t)new_max > SIZE_MAX / sizeof(int))
        Vesk_croak("%s", "panic: memory wrap");
    int* fresh = (int*)realloc(VK_veskio_fd_refcnt, (size_t)new_max * sizeof(int));
    if (!fresh)
        S_fd_table_no_mem();
    VK_veskio_fd_refcnt = fresh;
    VK_veskio_fd_refcnt_size = new_max;
    VeskIO_debug("Zeroing %p, %d\n", (void*)(fresh + old_max), new_max - old_max);
    // realloc leaves the added part undefined, and a count must start at 0.
    memset(fresh + old_max, 0, (size_t)(new_max - old_max) * sizeof(int));
}

// Records one more user of a descriptor and grows the table if needed. Each call has to be matched
// by one VeskIOUnix_refcnt_dec.
void VeskIOUnix_refcnt_inc(int fd) {
    if (fd < 0)
        Vesk_croak("refcnt_inc: fd %d < 0\n", fd);
    if (fd >= VK_veskio_fd_refcnt_size)
        S_more_refcounted_fds(fd);
    int n = ++VK_veskio_fd_refcnt[fd];
    if (n <= 0)
        Vesk_croak("refcnt_inc: fd %d: %d <= 0\n", fd, n);
    VeskIO_debug("refcnt_inc: fd %d refcnt=%d\n", fd, n);
}

// Returns the users that remain. It does not close anything: the caller that gets 0 does. A
// descriptor that was not counted is a fatal error.
int VeskIOUnix_refcnt_dec(int fd) {
    if (fd < 0)
        Vesk_croak("refcnt_dec: fd %d < 0\n", fd);
    if (fd >= VK_veskio_fd_refcnt_size)
        Vesk_croak("refcnt_dec: fd %d >= refcnt_size %d\n", fd, VK_veskio_fd_refcnt_size);
    if (VK_veskio_fd_refcnt[fd] <= 0)
        Vesk_croak("refcnt_dec: fd %d: %d <= 0\n", fd, VK_veskio_fd_refcnt[fd]);
    int n = --VK_veskio_fd_refcnt[fd];
    VeskIO_debug("refcnt_dec: fd %d refcnt=%d\n", fd, n);
    return n;
}

// Translates a mode string to open flags, or returns -1 with EINVAL. "w+b" gives create, truncate
// and read-write.
int VeskIOUnix_oflags(const char* mode) {
    int oflags = -1;
    if (*mode == 'I' || *mode == '#')
        mode++;
    switch (*mode) {
    case 'r':
        oflags = O_RDONLY;
        // The '+' must follow the letter directly and one 'b' or 't' may come after it. "rb+" is
        // therefore refused here, although VeskIOBase_pushed would accept it.
        if (*++mode == '+') {
            oflags = O_RDWR;
            mode++;
        }
        break;
    case 'w':
        oflags = O_CREAT | O_TRUNC | O_WRONLY;
        if (*++mode == '+') {
            oflags = O_CREAT | O_TRUNC | O_RDWR;
            mode++;
        }
        break;
    case 'a':
        oflags = O_CREAT | O_APPEND | O_WRONLY;
        if (*++mode == '+') {
            oflags = O_CREAT | O_APPEND | O_RDWR;
            mode++;
        }
        break;
    default:
        errno = EINVAL;
        return -1;
    }
    if (*mode == 'b' || *mode == 't')
        mode++;
    if (*mode) {
        errno = EINVAL;
        return -1;
    }
    return oflags;
}

// Stores the descriptor and takes one count on it, which VeskIOUnix_close gives back. Call it once
// for each time the instance takes on a descriptor.
void VeskIOUnix_setfd(VeskIO* f, int fd, int imode) {
    VeskIOUnix* s = VeskIOSelf(f, VeskIOUnix);
    s->fd = fd;
    s->oflags = imode;
    VeskIOUnix_refcnt_inc(fd);
}

IV VeskIOUnix_pushed(VeskIO* f, const char* mode, SV* arg, VeskIO_layer_tab* tab) {
    IV code = VeskIOBase_pushed(f, mode, arg, tab);
    // As the bottom layer the instance gets its descriptor later, from the open or dup method. On
    // top of another layer it shares that layer's descriptor; the flush lets output waiting there
    // go out before anything written directly.
    if ((*f)->next) {
        VeskIO* below = VeskIONext(f);
        Vesk_VeskIO_flush(below);
        VeskIOUnix_setfd(f, Vesk_VeskIO_fileno(below), mode ? VeskIOUnix_oflags(mode) : -1);
    }
    (*f)->flags |= VESKIO_F_OPEN;
    return code;
}

// Opens a path when there are arguments, or else adopts the descriptor it was given. An existing
// instance in `f` is closed and reused, and an empty or null handle gets a new one.
VeskIO* VeskIOUnix_open(VeskIO_layer_tab* self, VeskIO_list* layers, IV n, const char* mode,
                        int fd, int imode, int perm, VeskIO* f, int narg, SV** args) {
    if (VeskIOValid(f) && ((*f)->flags & VESKIO_F_OPEN))
        (*f)->table->close(f);
    if (narg > 0) {
        // After '#' the caller's numeric flags and permissions are used as they are. Otherwise the
        // flags follow from the mode string, and 0666 is narrowed by the process's umask.
        if (*mode == '#') {
            mode++;
        } else {
            imode = VeskIOUnix_oflags(mode);
            perm = 0666;
        }
        if (imode != -1) {
            const char* path = SvPV_nolen(args[0]);
            fd = open(path, imode, perm);
        }
    }
    if (fd < 0)
        return nullptr;
    if (*mode == 'I')
        mode++;
    if (!f)
        f = VeskIO_allocate();
    if (!f) {
        // A descriptor opened here must not leak, while one passed in stays the caller's on
        // failure.
        if (narg > 0)
            close(fd);
        return nullptr;
    }
    if (!*f) {
        if (!VeskIO_push(f, self, mode, VeskIO_arg_fetch(layers, n))) {
            if (narg > 0)
                close(fd);
            return nullptr;
        }
    }
    VeskIOUnix_setfd(f, fd, imode);
    (*f)->flags |= VESKIO_F_OPEN;
    // O_APPEND moves the offset at each write, not at the open. Seeking now makes tell report the
    // end of the file before the first write.
    if (*mode == 'a')
        VeskIOUnix_seek(f, 0, SEEK_END);
    return f;
}

IV VeskIOUnix_fileno(VeskIO* f) {
    return VeskIOSelf(f, VeskIOUnix)->fd;
}

VeskIO* VeskIOUnix_dup(VeskIO* f, VeskIO* o, void* param, int flags) {
    VeskIOUnix* os = VeskIOSelf(o, VeskIOUnix);
    int fd = os->fd;
    // With this flag the copy gets a descriptor of its own. Without it both instances use the same
    // number, and the count taken by setfd keeps it open until both have closed.
    if (flags & VESKIO_DUP_FD) {
        fd = dup(fd);
        if (fd < 0)
            return nullptr;
    }
    f = VeskIOBase_dup(f, o, param, flags);
    if (!f) {
        if (flags & VESKIO_DUP_FD)
            close(fd);
        return nullptr;
    }
    VeskIOUnix_setfd(f, fd, os->oflags);
    return f;
}

/* Run pending signal handlers before retrying an interrupted call. */
static inline void S_despatch_if_pending(void) {
    if (VK_sig_pending)
        Vesk_despatch_signals();
}

SSize_t VeskIOUnix_read(VeskIO* f, void* vbuf, Size_t count) {
    VeskIOl* l = *f;
    // End of file and error are sticky: once set, reads return 0 without a system call until a
    // seek or clearerr resets them.
    if (!(l->flags & VESKIO_F_CANREAD) || (l->flags & (VESKIO_F_EOF | VESKIO_F_ERROR)))
        return 0;
    int fd = VeskIOSelf(f, VeskIOUnix)->fd;
    for (;;) {
        SSize_t len = read(fd, vbuf, count);
        if (len >= 0) {
            // A read of 0 bytes means the end of file just when some were asked for. errno is
            // cleared so that an old value is not taken for the reason.
            if (len == 0 && count != 0) {
                l->flags |= VESKIO_F_EOF;
                errno = 0;
            }
            return len;
        }
        if (errno == EINTR) {
            S_despatch_if_pending();
            continue;
        }
        // EAGAIN means no data yet, so the error flag stays clear and a later read can succeed.
        if (errno != EAGAIN)
            l->flags |= VESKIO_F_ERROR;
        return -1;
    }
}

// May write less than `count`; VeskIOBuf_flush loops to send the rest. As in the read, an
// interrupted call is repeated and EAGAIN does not set the error flag.
SSize_t VeskIOUnix_write(VeskIO* f, const void* vbuf, Size_t count) {
    int fd = VeskIOSelf(f, VeskIOUnix)->fd;
    for (;;) {
        SSize_t len = write(fd, vbuf, count);
        if (len >= 0)
            return len;
        if (errno == EINTR) {
            S_despatch_if_pending();
            continue;
        }
        if (errno != EAGAIN)
            (*f)->flags |= VESKIO_F_ERROR;
        return -1;
    }
}

IV VeskIOUnix_seek(VeskIO* f, Off_t offset, int whence) {
    if ((*f)->flags & VESKIO_F_NOTREG) {
        errno = ESPIPE;
        return -1;
    }
    // A successful seek also clears the end-of-file flag, without which the next read would return
    // 0 at once.
    Off_t r = lseek(VeskIOSelf(f, VeskIOUnix)->fd, offset, whence);
    if (r == (Off_t)-1)
        return -1;
    (*f)->flags &= ~VESKIO_F_EOF;
    return 0;
}

Off_t VeskIOUnix_tell(VeskIO* f) {
    return lseek(VeskIOSelf(f, VeskIOUnix)->fd, 0, SEEK_CUR);
}

IV VeskIOUnix_close(VeskIO* f) {
    // The open flag makes a second close fail instead of dropping a count that belongs to another
    // user.
    if (!((*f)->flags & VESKIO_F_OPEN)) {
        errno = EBADF;
        return -1;
    }
    int fd = VeskIOSelf(f, VeskIOUnix)->fd;
    // Others still use the descriptor, so this instance just marks itself closed.
    if (VeskIOUnix_refcnt_dec(fd) > 0) {
        (*f)->flags &= ~VESKIO_F_OPEN;
        return 0;
    }
    if (close(fd) != 0) {
        /* On Linux the descriptor is released even when close reports
         * EINTR, so a retry could only close some other file: deliver the
         * pending signals and count the close as done. */
        if (errno != EINTR)
            return -1;
        S_despatch_if_pending();
    }
    (*f)->flags &= ~VESKIO_F_OPEN;
    return 0;
}

/* ====================================================================== */
/* Buffering layer and pending layer                                      */
/* ====================================================================== */

static inline VeskIOBuf* S_buf(VeskIO* f) { return VeskIOSelf(f, VeskIOBuf); }

/* The buffer through the handle, so that a layer replacing get_base (mmap)
 * supplies it for every buffering operation. */
static inline void S_need_buffer(VeskIO* f) {
    if (!S_buf(f)->buf)
        Vesk_VeskIO_get_base(f);
}

static inline void S_free_buffer(VeskIOBuf* b) {
    // Three cases: the small `oneword` area lies inside the instance and must not be freed; a
    // buffer lent to a running operation is marked, and its lender frees it; any other buffer is
    // freed now.
    if (b->buf && b->buf != (char*)&b->oneword) {
        if (b->buf == b->lent)
            b->orphaned = 1;
        else
            Vesk_safesysfree(b->buf);
    }
    b->buf = b->end = b->ptr = nullptr;
}

/* The layers below may run script code (a via method, a tied value's
 * FETCH) that closes, pops or refills this instance. Across such a call
 * an operation holds the instance and lends out its buffer: freed
 * meanwhile, the buffer stays until the lender is done with it. After
 * the call `lost()` says whether the instance and its buffer are still
 * the ones the operation started with; if not it ends with EBADF. */
class S_buf_call {
public:
    explicit S_buf_call(VeskIO* f)
        : b_(S_buf(f)), hold_(*f), buf_(b_->buf), prev_(b_->lent) {
        // If an outer operation has already lent out this same buffer, `prev_` equals `buf_` and
        // this object does nothing; the outer one stays responsible for it.
        if (buf_ && prev_ != buf_) {
            b_->lent = buf_;
            b_->orphaned = 0;
        }
    }
    // Restores the earlier loan and frees the buffer if the instance let go of it in the meantime.
    ~S_buf_call() {
        if (!buf_ || prev_ == buf_)
            return;
        const bool orphaned = b_->orphaned;
        b_->lent = prev_;
        b_->orphaned = 0;
        if (orphaned)
            Vesk_safesysfree(buf_);
    }
    S_buf_call(const S_buf_call&) = delete;
    S_buf_call& operator=(const S_buf_call&) = delete;
    bool lost() const {
        // Comparing the buffer pointer as well catches an instance that is still on its stack but
        // has changed to another buffer.
        if (hold_.live() && b_->buf == buf_)
            return false;
        errno = EBADF;
        return true;
    }

private:
    VeskIOBuf* b_;
    VeskIO_layer_hold hold_;  /* released after the buffer is given back */
    char* buf_;
    char* prev_;
};

// Allocates the buffer on first use, so a handle that is never read or written does not pay for
// one.
char* VeskIOBuf_get_base(VeskIO* f) {
    VeskIOBuf* b = S_buf(f);
    if (!b->buf) {
        if (!b->bufsiz)
            b->bufsiz = VESKIO_BUFSIZ;
        // Asks the allocator to return null instead of ending the program. The few bytes inside
        // the instance then serve as the buffer, with `bufsiz` lowered to match, and I/O goes on
        // in smaller pieces.
        VK_nomemok = true;
        b->buf = (char*)Vesk_safesyscalloc(b->bufsiz, 1);
        VK_nomemok = false;
        if (!b->buf) {
            b->buf = (char*)&b->oneword;
            b->bufsiz = sizeof(b->oneword);
        }
        b->end = b->ptr = b->buf;
    }
    return b->buf;
}

// Measures the filled part, from the start to `end`, and not the capacity kept in `bufsiz`.
SSize_t VeskIOBuf_bufsiz(VeskIO* f) {
    S_need_buffer(f);
    return S_buf(f)->end - S_buf(f)->buf;
}

char* VeskIOBuf_get_ptr(VeskIO* f) {
    S_need_buffer(f);
    return S_buf(f)->ptr;
}

SSize_t VeskIOBuf_get_cnt(VeskIO* f) {
    S_need_buffer(f);
    VeskIOBuf* b = S_buf(f);
    // Outside reading mode the pointers do not bound unread input, so the count must be 0.
    return ((*f)->flags & VESKIO_F_RDBUF) ? b->end - b->ptr : 0;
}

// The count is not stored. It follows from `end - ptr`, so moving the pointer is enough.
void VeskIOBuf_set_ptrcnt(VeskIO* f, char* ptr, SSize_t cnt) {
    S_need_buffer(f);
    S_buf(f)->ptr = ptr;
    (*f)->flags |= VESKIO_F_RDBUF;
}

IV VeskIOBuf_pushed(VeskIO* f, const char* mode, SV* arg, VeskIO_layer_tab* tab) {
    VeskIOl* l = *f;
    /* fileno and tell may run script code (a via method below) that
     * pops this new instance */
    VeskIO_layer_hold hold(l);
    // A local handle of this instance: dispatching through `&self` reaches it even if script code
    // changes what the caller's slot holds.
    VeskIOl* self = l;
    f = &self;
    int fd = Vesk_VeskIO_fileno(f);
    if (!hold.live())
        return -1;
    // Terminals are line buffered, and the TTY flag makes VeskIOBuf_fill flush line-buffered
    // output before it reads.
    if (fd >= 0 && isatty(fd))
        l->flags |= VESKIO_F_LINEBUF | VESKIO_F_TTY;
    if (l->next) {
        // `posn` is the file offset of the buffer's first byte, so it starts at the position of
        // the layer below. If that layer cannot tell, it stays 0 from the zeroed instance.
        Off_t posn = Vesk_VeskIO_tell(VeskIONext(f));
        if (!hold.live())
            return -1;
        if (posn != (Off_t)-1)
            S_buf(f)->posn = posn;
    }
    return VeskIOBase_pushed(f, mode, arg, tab);
}

IV VeskIOBuf_popped(VeskIO* f) {
    S_free_buffer(S_buf(f));
    (*f)->flags &= ~(VESKIO_F_RDBUF | VESKIO_F_WRBUF);
    return 0;
}

// Opens from the bottom up: the layer at index n - 1 is opened first and this one goes on top. For
// the list unix, veskio the call arrives with n = 1, opens unix at 0 and pushes veskio on the
// result.
VeskIO* VeskIOBuf_open(VeskIO_layer_tab* self, VeskIO_list* layers, IV n, const char* mode,
                       int fd, int imode, int perm, VeskIO* f, int narg, SV** args) {
    // A reopen keeps the instances: the layer beneath opens in place, and this layer's pushed hook
    // runs again to take over the new mode and position.
    if (VeskIOValid(f)) {
        VeskIO* below = VeskIONext(f);
        // The list names the lower layer if it has that entry; otherwise the instance actually
        // beneath is used.
        VeskIO_layer_tab* tab = (n - 1 >= 0 && n - 1 < layers->count)
                                    ? VeskIO_layer_fetch(layers, n - 1, nullptr)
                                    : (*below ? (VeskIO_layer_tab*)(*below)->table : nullptr);
        if (tab && tab->open) {
            if (!tab->open(tab, layers, n - 1, mode, fd, imode, perm, below, narg, args))
                return nullptr;
        }
        if ((*f)->table->pushed(f, mode, VeskIO_arg_fetch(layers, n), self) != 0)
            return nullptr;
        return f;
    }
    VeskIO_layer_tab* tab = VeskIO_layer_fetch(layers, n - 1, VeskIO_default_layer(0));
    if (!tab->open) {
        errno = EINVAL;
        return nullptr;
    }
    f = tab->open(tab, layers, n - 1, mode, fd, imode, perm, f, narg, args);
    if (!f)
        return nullptr;
    if (!VeskIO_push(f, self, mode, VeskIO_arg_fetch(layers, n))) {
        Vesk_VeskIO_close(f);
        return nullptr;
    }
    // Standard error is flushed after each write, so messages appear at once.
    if (*mode == 'I' && Vesk_VeskIO_fileno(f) == 2)
        (*f)->flags |= VESKIO_F_UNBUF;
    return f;
}

// Brings the instance back to idle. Pending output is written down; unread input is given back by
// seeking the layer below to the position the reader has reached. The flush then continues in the
// layers below.
IV VeskIOBuf_flush(VeskIO* f) {
    VeskIOBuf* b = S_buf(f);
    VeskIOl* l = *f;
    VeskIO* n = VeskIONext(f);
    S_buf_call call(f);
    int code = 0;
    if (l->flags & VESKIO_F_WRBUF) {
        char* p = b->buf;
        while (p < b->ptr) {
            // The layer below may take part of the data, so the loop goes on from where it
            // stopped. A result of 0 without an error is simply tried again.
            SSize_t count = Vesk_VeskIO_write(n, p, (Size_t)(b->ptr - p));
            if (call.lost())
                return -1;
            if (count > 0) {
                p += count;
                continue;
            }
            const bool failed = count < 0 || Vesk_VeskIO_error(n);
            if (call.lost())
                return -1;
            if (failed) {
                if (count < 0 && errno == EAGAIN) {
                    /* The layer below cannot take more just now: keep the
                     * unwritten bytes at the buffer's start, still pending,
                     * instead of throwing them away. */
                    size_t rest = (size_t)(b->ptr - p);
                    // Example: of 100 bytes 60 went out before EAGAIN. The position grows by 60,
                    // the other 40 move to the front, and the writing flag stays set, so the next
                    // flush begins with them.
                    b->posn += p - b->buf;
                    memmove(b->buf, p, rest);
                    b->ptr = b->buf + rest;
                    return -1;
                }
                // On any other failure the unwritten bytes are dropped, and the error flag records
                // it.
                l->flags |= VESKIO_F_ERROR;
                code = -1;
                break;
            }
        }
        b->posn += p - b->buf;
    } else if (l->flags & VESKIO_F_RDBUF) {
        char* base = Vesk_VeskIO_get_base(f);
        // If the buffer starts at offset 1000 and 10 bytes were consumed, the position becomes
        // 1010 and the layer below is sought there. When everything was consumed it already stands
        // at the right place, and the seek is skipped.
        b->posn += b->ptr - base;
        if (b->ptr < b->end) {
            const bool sought = *n && Vesk_VeskIO_seek(n, b->posn, SEEK_SET) == 0;
            if (call.lost())
                return -1;
            if (sought) {
                const Off_t at = Vesk_VeskIO_tell(n);
                if (call.lost())
                    return -1;
                b->posn = at;
            } else {
                /* A pipe or terminal cannot seek back: keep what was read
                 * ahead rather than lose it. */
                b->posn -= b->ptr - base;
                // The buffer and the reading flag stay as they were, and the flush counts as
                // successful.
                return code;
            }
        }
    }
    b->ptr = b->end = b->buf;
    l->flags &= ~(VESKIO_F_RDBUF | VESKIO_F_WRBUF);
    if (*n && Vesk_VeskIO_flush(n) != 0)
        code = -1;
    return code;
}

// Refills an empty buffer from the layer below. Returns 0 with data and the reading flag set, or
// -1 with either the end-of-file or the error flag set once it has got as far as asking that
// layer.
IV VeskIOBuf_fill(VeskIO* f) {
    VeskIOBuf* b = S_buf(f);
    VeskIOl* l = *f;
    /* from here on `f` is this instance, wherever script code moves it */
    VeskIOl* self = l;
    f = &self;
    {
        VeskIO_layer_hold hold(l);
        // The flush must come first: it leaves the instance idle and moves the position past the
        // bytes already read.
        if (Vesk_VeskIO_flush(f) != 0)
            return -1;
        if (hold.live() && (l->flags & VESKIO_F_TTY))
            VeskIOBase_flush_linebuf();
        if (!hold.live()) {
            errno = EBADF;
            return -1;
        }
    }
    S_need_buffer(f);
    b->ptr = b->end = b->buf;
    if (!l->next) {
        l->flags |= VESKIO_F_EOF;
        return -1;
    }
    VeskIO* n = VeskIONext(f);
    S_buf_call call(f);
    SSize_t avail;
    // If the layer below exposes its buffer, the bytes are copied straight out of it; otherwise an
    // ordinary read is made.
    if (VeskIO_fast_gets(n)) {
        const VeskIOl* below = *n;
        avail = Vesk_VeskIO_get_cnt(n);
        if (call.lost())
            return -1;
        if (avail <= 0) {
            avail = Vesk_VeskIO_fill(n);
            if (call.lost())
                return -1;
            if (avail == 0) {
                // The fill may have removed the layer that was on top, as a pending layer does, so
                // the top is looked up again before its count is taken.
                below = *n;
                avail = Vesk_VeskIO_get_cnt(n);
            } else if (!Vesk_VeskIO_error(n) && !call.lost() && Vesk_VeskIO_eof(n)) {
                // A failed fill without an error, at the end of the file, becomes 0, so that the
                // end-of-file flag is set below and not the error flag.
                avail = 0;
            }
            if (call.lost())
                return -1;
        }
        /* the count belongs to the layer that gave it */
        if (*n != below)
            avail = -1;
        if (avail > 0) {
            char* ptr = Vesk_VeskIO_get_ptr(n);
            SSize_t cnt = avail;
            // What does not fit stays in the lower layer: with 10000 bytes there and room for
            // 8192, the pointer below moves on by 8192 and 1808 remain for the next fill.
            if (avail > (SSize_t)b->bufsiz)
                avail = (SSize_t)b->bufsiz;
            memcpy(b->buf, ptr, (size_t)avail);
            Vesk_VeskIO_set_ptrcnt(n, ptr + avail, cnt - avail);
        }
    } else {
        avail = Vesk_VeskIO_read(n, b->ptr, b->bufsiz);
        if (call.lost())
            return -1;
    }
    if (avail <= 0) {
        l->flags |= avail == 0 ? VESKIO_F_EOF : VESKIO_F_ERROR;
        return -1;
    }
    b->end = b->buf + avail;
    l->flags |= VESKIO_F_RDBUF;
    return 0;
}

SSize_t VeskIOBuf_read(VeskIO* f, void* vbuf, Size_t count) {
    if (!VeskIOValid(f))
        return 0;
    if (!S_buf(f)->ptr)
        Vesk_VeskIO_get_base(f);
    return VeskIOBase_read(f, vbuf, count);
}

// Puts bytes back so that they are read next, in their original order. It works backwards from the
// last byte: the buffer takes as many as fit in front of the read pointer, and a pending layer
// takes the rest.
SSize_t VeskIOBuf_unread(VeskIO* f, const void* vbuf, Size_t count) {
    const char* buf = (const char*)vbuf + count;
    VeskIOBuf* b = S_buf(f);
    SSize_t unread = 0;
    VeskIO* const handle = f;  /* where what does not fit goes, on top */
    VeskIOl* self = *f;
    f = &self;
    VeskIO_layer_hold hold(self);
    // The buffer cannot hold output and input together, so pending output goes down first.
    if ((*f)->flags & VESKIO_F_WRBUF)
        Vesk_VeskIO_flush(f);
    if (!hold.live()) {
        errno = EBADF;
        return -1;
    }
    S_need_buffer(f);
    if (b->buf) {
        SSize_t avail;
        if ((*f)->flags & VESKIO_F_RDBUF) {
            // While reading, the room is the part of the buffer that was already consumed.
            avail = b->ptr - b->buf;
        } else {
            // An idle buffer is treated as a full one whose bytes are all consumed. Lowering the
            // position by its size keeps tell unchanged until bytes are put back.
            avail = (SSize_t)b->bufsiz;
            b->end = b->buf + avail;
            b->ptr = b->end;
            b->posn -= avail;
            (*f)->flags |= VESKIO_F_RDBUF;
        }
        if (avail > (SSize_t)count)
            avail = (SSize_t)count;
        if (avail > 0) {
            b->ptr -= avail;
            buf -= avail;
            // The bytes may already stand there, when the caller hands back the very part of the
            // buffer it has just read.
            if (buf != b->ptr)
                memmove(b->ptr, buf, (size_t)avail);
            count -= (Size_t)avail;
            unread += avail;
            (*f)->flags &= ~VESKIO_F_EOF;
        }
    }
    // With 10 bytes and room for 4, the last 4 are now in the buffer and the first 6 go on top of
    // the stack, where they are read first.
    if (count > 0)
        unread += VeskIOBase_unread(handle, vbuf, count);
    return unread;
}

/* A flush a buffering operation makes of its own instance `*f`: the layers
 * below may run script code that takes the instance away. Returns the
 * flush's code, and in `live` whether the instance is still on a stack. */
static int S_own_flush(VeskIO* f, bool* live) {
    VeskIO_layer_hold hold(*f);
    const int code = Vesk_VeskIO_flush(f);
    *live = hold.live();
    return code;
}

// Copies into the buffer and flushes when it is full, after the last newline on a line-buffered
// handle, or at the end on an unbuffered one. The result counts bytes accepted into the buffer,
// which may not have reached the file.
SSize_t VeskIOBuf_write(VeskIO* f, const void* vbuf, Size_t count) {
    VeskIOBuf* b = S_buf(f);
    const char* buf = (const char*)vbuf;
    const char* flushptr = buf + count;
    VeskIOl* self = *f;
    f = &self;
    bool live = true;
    S_need_buffer(f);
    if (!((*f)->flags & VESKIO_F_CANWRITE))
        return 0;
    if ((*f)->flags & VESKIO_F_RDBUF) {
        // The flush moves the layer below back from its read-ahead, so the new output lands where
        // the reader had stopped.
        if (S_own_flush(f, &live) != 0 || !live)
            return 0;
    }
    if ((*f)->flags & VESKIO_F_LINEBUF) {
        flushptr = buf + count;
        // Finds the point just after the last newline. For "ab\ncd" the first round copies 3 bytes
        // and flushes, and "cd" stays in the buffer.
        while (flushptr > buf && flushptr[-1] != '\n')
            flushptr--;
        if (flushptr == buf)
            flushptr = nullptr;  /* no newline: no early flush point */
    } else {
        flushptr = nullptr;
    }
    SSize_t written = 0;
    while (count > 0) {
        SSize_t avail = (SSize_t)b->bufsiz - (b->ptr - b->buf);
        if (avail <= 0)
            break;  /* a full buffer the layer below would not take (EAGAIN) */
        if ((SSize_t)count < avail)
            avail = (SSize_t)count;
        // Cuts the copy at the newline point so that the flush below sends complete lines and
        // nothing after them.
        if (flushptr > buf && flushptr <= buf + avail)
            avail = flushptr - buf;
        (*f)->flags |= VESKIO_F_WRBUF;
        memcpy(b->ptr, buf, (size_t)avail);
        count -= (Size_t)avail;
        buf += avail;
        written += avail;
        b->ptr += avail;
        if (buf == flushptr)
            (void)S_own_flush(f, &live);
        if (live && b->ptr >= b->buf + b->bufsiz)
            (void)S_own_flush(f, &live);
        // After a flush the instance or its buffer may be gone; copying on would write to freed
        // memory.
        if (!live || !b->buf) {
            errno = EBADF;
            return written;
        }
    }
    if ((*f)->flags & VESKIO_F_UNBUF)
        Vesk_VeskIO_flush(f);
    return written;
}

IV VeskIOBuf_seek(VeskIO* f, Off_t offset, int whence) {
    VeskIOl* self = *f;
    f = &self;
    VeskIO_layer_hold hold(self);
    // Output must reach the file at the old position, and read-ahead must be dropped. The flush
    // also puts the layer below at the reader's own position, which makes SEEK_CUR offsets count
    // from there.
    int code = Vesk_VeskIO_flush(f);
    if (!hold.live()) {
        errno = EBADF;
        return -1;
    }
    if (code != 0)
        return code;
    (*f)->flags &= ~VESKIO_F_EOF;
    VeskIO* n = VeskIONext(f);
    code = Vesk_VeskIO_seek(n, offset, whence);
    if (code == 0 && hold.live()) {
        // The layer below is asked for the result, because `offset` alone is not a position unless
        // the seek was from the start.
        const Off_t at = Vesk_VeskIO_tell(n);
        if (hold.live())
            S_buf(f)->posn = at;
    }
    if (!hold.live()) {
        errno = EBADF;
        return -1;
    }
    return code;
}

// The position of the buffer's start plus the distance of the pointer: 4096 and 10 give 4106.
Off_t VeskIOBuf_tell(VeskIO* f) {
    VeskIOBuf* b = S_buf(f);
    VeskIOl* self = *f;
    f = &self;
    VeskIO_layer_hold hold(self);
    // In append mode the output will land at whatever the file's end is when it is written, so the
    // place is known just after a flush.
    if (((*f)->flags & (VESKIO_F_APPEND | VESKIO_F_WRBUF)) == (VESKIO_F_APPEND | VESKIO_F_WRBUF)) {
        Vesk_VeskIO_flush(f);
        const Off_t at = hold.live() ? Vesk_VeskIO_tell(VeskIONext(f)) : (Off_t)-1;
        if (!hold.live()) {
            errno = EBADF;
            return (Off_t)-1;
        }
        b->posn = at;
    }
    return b->buf ? b->posn + (b->ptr - b->buf) : b->posn;
}

// The generic close flushes through the buffer, so the buffer can be freed just afterwards. The
// instance itself remains for the pop.
IV VeskIOBuf_close(VeskIO* f) {
    VeskIOl* self = *f;
    f = &self;
    VeskIO_layer_hold hold(self);
    IV code = VeskIOBase_close(f);
    if (!hold.live())
        return code;
    S_free_buffer(S_buf(f));
    (*f)->flags &= ~(VESKIO_F_RDBUF | VESKIO_F_WRBUF);
    return code;
}

VeskIO* VeskIOBuf_dup(VeskIO* f, VeskIO* o, void* param, int flags) {
    return VeskIOBase_dup(f, o, param, flags);
}

static IV VeskIOPending_pushed(VeskIO* f, const char* mode, SV* arg, VeskIO_layer_tab* tab) {
    IV code = VeskIOBase_pushed(f, mode, arg, tab);
    VeskIOl* l = *f;
    if (l->next) {
        // The pending layer mirrors the one beneath it, so questions about UTF-8 or direct buffer
        // access get the same answer as before the push.
        l->flags &= ~(VESKIO_F_UTF8 | VESKIO_F_FASTGETS);
        l->flags |= l->next->flags & (VESKIO_F_UTF8 | VESKIO_F_FASTGETS);
    }
    return code;
}

// Throws the pushed-back bytes away and removes the layer. The layers beneath were not touched by
// the unread, so their position is right as it is. After this call `f` heads the stack below,
// which fill, seek, close and read all depend on.
static IV VeskIOPending_flush(VeskIO* f) {
    S_free_buffer(S_buf(f));
    VeskIO_pop(f);
    return 0;
}

static IV VeskIOPending_fill(VeskIO* f) {
    Vesk_VeskIO_flush(f);
    return 0;
}

static void VeskIOPending_set_ptrcnt(VeskIO* f, char* ptr, SSize_t cnt) {
    // Taking the last byte removes the layer, so an emptied one does not stay on the stack.
    if (cnt <= 0)
        Vesk_VeskIO_flush(f);
    else
        VeskIOBuf_set_ptrcnt(f, ptr, cnt);
}

static IV VeskIOPending_seek(VeskIO* f, Off_t offset, int whence) {
    Vesk_VeskIO_flush(f);
    // The layer has just removed itself, so this call goes to the layer that was beneath it, not
    // back into this method.
    return Vesk_VeskIO_seek(f, offset, whence);
}

static IV VeskIOPending_close(VeskIO* f) {
    Vesk_VeskIO_flush(f);
    return Vesk_VeskIO_close(f);
}

// Hands out the pushed-back bytes and then reads on from the layer beneath. With 3 bytes pending
// and 10 wanted, the first read empties and removes this layer and the second asks for the other
// 7.
static SSize_t VeskIOPending_read(VeskIO* f, void* vbuf, Size_t count) {
    SSize_t avail = Vesk_VeskIO_get_cnt(f);
    SSize_t got = 0;
    if ((SSize_t)count < avail)
        avail = (SSize_t)count;
    if (avail > 0)
        got = VeskIOBuf_read(f, vbuf, (Size_t)avail);
    if (got >= 0 && got < (SSize_t)count) {
        SSize_t more = Vesk_VeskIO_read(f, (char*)vbuf + got, count - (Size_t)got);
        // A failure below is reported just when nothing was read at all; otherwise the bytes
        // already copied would be lost to the caller.
        if (more >= 0)
            got += more;
        else if (got == 0)
            got = more;
    }
    return got;
}

/* ====================================================================== */
/* CRLF layer                                                             */
/* ====================================================================== */

static inline VeskIOCrlf* S_crlf(VeskIO* f) { return VeskIOSelf(f, VeskIOCrlf); }

static void S_inherit_utf8_flag(VeskIO* f) {
    VeskIOl* l = *f;
    if (l->next && (l->next->flags & VESKIO_F_UTF8))
        l->flags |= VESKIO_F_UTF8;
}

/* Give up the held position: the buffer again holds the file's bytes. */
static inline void S_crlf_restore(VeskIOCrlf* c) {
    // `cr_pos` marks a CR in the buffer that is either overwritten with '\n' to stand for a CRLF
    // pair, or held as the last byte until its successor is known.
    if (c->cr_pos) {
        *c->cr_pos = '\r';
        c->cr_pos = nullptr;
    }
}

static IV VeskIOCrlf_pushed(VeskIO* f, const char* mode, SV* arg, VeskIO_layer_tab* tab) {
    (*f)->flags |= VESKIO_F_CRLF;
    VeskIOl* const l = *f;
    IV code = VeskIOBuf_pushed(f, mode, arg, tab);
    if (*f != l)
        return code ? code : -1;  /* script code below took it away */
    // A stack keeps one crlf layer. If one exists further down, it is switched back on and the new
    // instance pops itself, which VeskIO_push treats as success.
    for (VeskIO* g = VeskIONext(f); *g; g = VeskIONext(g)) {
        if ((*g)->table == &VeskIO_crlf) {
            (*g)->flags |= VESKIO_F_CRLF;
            S_inherit_utf8_flag(g);
            VeskIO_pop(f);
            return code;
        }
    }
    S_inherit_utf8_flag(f);
    return code;
}

// A layer that is translating is popped. One whose flag is already off passes bytes through
// unchanged and may stay.
static IV VeskIOCrlf_binmode(VeskIO* f) {
    if ((*f)->flags & VESKIO_F_CRLF) {
        (*f)->flags &= ~VESKIO_F_CRLF;
        VeskIO_pop(f);
    }
    return 0;
}

// Translates on the fly while counting. It finds the next CRLF, overwrites its CR with '\n' and
// ends the count there. For "ab\r\ncd" the buffer becomes "ab\n\ncd" and the count is 3, so the
// reader sees "ab\n"; set_ptrcnt then steps over the second byte of the pair.
static SSize_t VeskIOCrlf_get_cnt(VeskIO* f) {
    VeskIOBuf* b = S_buf(f);
    VeskIOCrlf* c = S_crlf(f);
    S_need_buffer(f);
    if (!((*f)->flags & VESKIO_F_RDBUF))
        return 0;
    // A pair already converted needs no new search. A CR held at the end of the buffer is looked
    // at again.
    if (((*f)->flags & VESKIO_F_CRLF) && (!c->cr_pos || *c->cr_pos == '\r')) {
        char* nl = c->cr_pos ? c->cr_pos : b->ptr;
    scan:
        while (nl < b->end && *nl != '\r')
            nl++;
        if (nl < b->end) {
            if (nl + 1 < b->end) {
                if (nl[1] == '\n') {
                    *nl = '\n';
                    c->cr_pos = nl;
                } else {
                    // A CR not followed by '\n' is ordinary data, and the search goes on behind
                    // it.
                    nl++;
                    goto scan;
                }
            } else if (nl > b->ptr) {
                /* A CR as the last byte: hold it until the next byte is known. */
                c->cr_pos = nl;
                return nl - b->ptr;
            } else {
                /* The CR is the only unread byte: refill behind it. */
                b->buf++;
                b->ptr++;
                b->bufsiz--;
                int code = Vesk_VeskIO_fill(f);
                b->buf--;
                b->bufsiz++;
                b->ptr = b->buf;
                *b->ptr = '\r';
                c->cr_pos = nullptr;
                if (code == 0) {
                    /* fill placed its data one byte in; the CR stands before it */
                    nl = b->buf;
                    goto scan;
                }
                if (!((*f)->flags & VESKIO_F_RDBUF)) {
                    /* nothing more came: hand the CR out by itself */
                    b->end = b->buf + 1;
                    (*f)->flags |= VESKIO_F_RDBUF;
                }
            }
        }
    }
    return (c->cr_pos ? c->cr_pos + 1 : b->end) - b->ptr;
}

// Moves the read pointer and undoes the conversion once the reader has passed it.
static void VeskIOCrlf_set_ptrcnt(VeskIO* f, char* ptr, SSize_t cnt) {
    VeskIOBuf* b = S_buf(f);
    VeskIOCrlf* c = S_crlf(f);
    S_need_buffer(f);
    if (!ptr) {
        // Without a pointer it is computed from the end of what get_cnt offered: before a CR that
        // is being held, after a converted one, or the end of the buffer.
        if (c->cr_pos)
            ptr = (c->cr_pos + 1 == b->end && *c->cr_pos == '\r') ? c->cr_pos : c->cr_pos + 1;
        else
            ptr = b->end;
        ptr -= cnt;
    }
    // The reader consumed the '\n' that stood for a pair. The CR is put back so the buffer matches
    // the file again, and the pointer skips the real '\n'. In "ab\r\ncd" a pointer of 3 becomes 4,
    // at 'c'.
    if (c->cr_pos && ptr > c->cr_pos) {
        *c->cr_pos = '\r';
        c->cr_pos = nullptr;
        ptr++;
    }
    b->ptr = ptr;
    (*f)->flags |= VESKIO_F_RDBUF;
}

static SSize_t VeskIOCrlf_unread(VeskIO* f, const void* vbuf, Size_t count) {
    VeskIOBuf* b = S_buf(f);
    VeskIOCrlf* c = S_crlf(f);
    // The conversion must be undone before bytes are moved in front of the pointer, since the mark
    // refers to a fixed place in the buffer.
    S_crlf_restore(c);
    if (!((*f)->flags & VESKIO_F_CRLF))
        return VeskIOBuf_unread(f, vbuf, count);
    if ((*f)->flags & VESKIO_F_WRBUF)
        Vesk_VeskIO_flush(f);
    S_need_buffer(f);
    if (!b->buf)
        return 0;
    if (!((*f)->flags & VESKIO_F_RDBUF)) {
        b->end = b->ptr = b->buf + b->bufsiz;
        (*f)->flags |= VESKIO_F_RDBUF;
        b->posn -= (Off_t)b->bufsiz;
    }
    const char* buf = (const char*)vbuf + count;
    SSize_t unread = 0;
    while (count > 0 && b->ptr > b->buf) {
        char ch = *--buf;
        if (ch == '\n') {
            // A newline goes back as the pair it came from. With one byte of room it goes back as
            // a bare '\n', which the reader sees as the same character.
            if (b->ptr - b->buf >= 2) {
                *--b->ptr = '\n';
                *--b->ptr = '\r';
            } else {
                *--b->ptr = '\n';
            }
        } else {
            *--b->ptr = ch;
        }
        unread++;
        count--;
    }
    if (unread)
        (*f)->flags &= ~VESKIO_F_EOF;
    // Counts the caller's bytes, not the bytes stored. It is less than asked when the front of the
    // buffer is reached.
    return unread;
}

// Writes each '\n' as CR LF. The result counts the caller's bytes: "a\n" returns 2 although three
// bytes were stored.
static SSize_t VeskIOCrlf_write(VeskIO* f, const void* vbuf, Size_t count) {
    if (!((*f)->flags & VESKIO_F_CRLF))
        return VeskIOBuf_write(f, vbuf, count);
    VeskIOBuf* b = S_buf(f);
    const char* buf = (const char*)vbuf;
    const char* ebuf = buf + count;
    S_need_buffer(f);
    if (!((*f)->flags & VESKIO_F_CANWRITE))
        return 0;
    if ((*f)->flags & VESKIO_F_RDBUF) {
        if (Vesk_VeskIO_flush(f) != 0)
            return 0;
    }
    const char* eptr = b->buf + b->bufsiz;
    (*f)->flags |= VESKIO_F_WRBUF;
    while (buf < ebuf) {
        SSize_t room = eptr - b->ptr;
        // A newline needs two free bytes, so a pair is not split between two buffers. The flag is
        // set again after each flush because a flush clears it.
        if (room < (*buf == '\n' ? 2 : 1)) {
            Vesk_VeskIO_flush(f);
            (*f)->flags |= VESKIO_F_WRBUF;
            if (eptr - b->ptr < (*buf == '\n' ? 2 : 1))
                break;  /* the layer below would not take the buffer (EAGAIN) */
            continue;
        }
        if (*buf == '\n') {
            *b->ptr++ = '\r';
            *b->ptr++ = '\n';
            buf++;
            if ((*f)->flags & VESKIO_F_LINEBUF) {
                Vesk_VeskIO_flush(f);
                (*f)->flags |= VESKIO_F_WRBUF;
            }
        } else {
            *b->ptr++ = *buf++;
        }
        if (b->ptr >= eptr) {
            Vesk_VeskIO_flush(f);
            (*f)->flags |= VESKIO_F_WRBUF;
        }
    }
    // If nothing is left in the buffer the instance is idle, and leaving the writing flag set
    // would misstate that.
    if (b->ptr == b->buf)
        (*f)->flags &= ~VESKIO_F_WRBUF;
    if ((*f)->flags & VESKIO_F_UNBUF)
        Vesk_VeskIO_flush(f);
    return buf - (const char*)vbuf;
}

static IV VeskIOCrlf_flush(VeskIO* f) {
    // The buffering flush works out file positions from the buffer, which therefore has to hold
    // the file's own bytes.
    S_crlf_restore(S_crlf(f));
    return VeskIOBuf_flush(f);
}

/* ====================================================================== */
/* Stdio layer and stream exchange                                        */
/* ====================================================================== */

static inline FILE* S_stdio(VeskIO* f) { return VeskIOSelf(f, VeskIOStdio)->stdio; }

static char* VeskIOStdio_mode(const char* mode, char* tmode) {
    char* n = tmode;
    while (*mode)
        *n++ = *mode++;
    *n = '\0';
    return tmode;
}

static IV VeskIOStdio_pushed(VeskIO* f, const char* mode, SV* arg, VeskIO_layer_tab* tab) {
    VeskIOl* l = *f;
    if (l->next) {
        VeskIO* n = VeskIONext(f);
        // Two stdio layers directly on top of each other would serve no purpose; the new one
        // removes itself and reports success.
        if ((*n)->table == tab) {
            VeskIO_pop(f);
            return 0;
        }
        int fd = Vesk_VeskIO_fileno(n);
        char tmode[8];
        FILE* stdio;
        if (fd >= 0 && (stdio = fdopen(fd, mode ? VeskIOStdio_mode(mode, tmode) : "r+"))) {
            VeskIOSelf(f, VeskIOStdio)->stdio = stdio;
            Vesk_VeskIO_flush(n);
        } else {
            return -1;
        }
    }
    return VeskIOBase_pushed(f, mode, arg, tab);
}

// Puts an open stream into a new stdio instance and counts its descriptor. On failure the stream
// is still the caller's to close. A stream without a descriptor is not counted.
static VeskIO* S_stdio_take(VeskIO* f, VeskIO_layer_tab* self, const char* mode, SV* arg,
                            FILE* stdio) {
    if (!f)
        f = VeskIO_allocate();
    if (!f || !VeskIO_push(f, self, mode, arg))
        return nullptr;
    VeskIOSelf(f, VeskIOStdio)->stdio = stdio;
    int fd = fileno(stdio);
    if (fd >= 0)
        VeskIOUnix_refcnt_inc(fd);
    return f;
}

// Handles four cases: reopening an existing stream, opening a path by mode string, opening a path
// by numeric flags after '#', and adopting a descriptor.
static VeskIO* VeskIOStdio_open(VeskIO_layer_tab* self, VeskIO_list* layers, IV n,
                                const char* mode, int fd, int imode, int perm, VeskIO* f,
                                int narg, SV** args) {
    char tmode[8];
    if (VeskIOValid(f)) {
        FILE* stdio = S_stdio(f);
        const char* path = SvPV_nolen(args[0]);
        int ofd = fileno(stdio);
        // freopen closes the old descriptor and may return another number, so the old count is
        // dropped before it and the new one taken after it.
        if (ofd >= 0)
            VeskIOUnix_refcnt_dec(ofd);
        stdio = freopen(path, VeskIOStdio_mode(mode, tmode), stdio);
        if (!stdio)
            return nullptr;
        VeskIOSelf(f, VeskIOStdio)->stdio = stdio;
        VeskIOUnix_refcnt_inc(fileno(stdio));
        return f;
    }
    if (narg > 0 && *mode != '#') {
        const char* path = SvPV_nolen(args[0]);
        FILE* stdio = fopen(path, mode);
        if (!stdio)
            return nullptr;
        VeskIO* r = S_stdio_take(f, self, mode, VeskIO_arg_fetch(layers, n), stdio);
        if (!r)
            fclose(stdio);
        return r;
    }
    if (narg > 0) {
        const char* path = SvPV_nolen(args[0]);
        fd = open(path, imode, perm);
        // Skips the '#', after which the new descriptor is wrapped in a stream by the common code
        // below.
        mode++;
    }
    if (fd < 0)
        return nullptr;
    FILE* stdio = nullptr;
    if (*mode == 'I') {
        mode++;
        // Standard streams use the C library's own objects, so output through this layer and
        // through plain stdio shares one buffer and keeps its order.
        switch (fd) {
        case 0: stdio = stdin; break;
        case 1: stdio = stdout; break;
        case 2: stdio = stderr; break;
        default: return nullptr;
        }
    } else {
        stdio = fdopen(fd, VeskIOStdio_mode(mode, tmode));
        if (!stdio)
            return nullptr;
    }
    return S_stdio_take(f, self, mode, VeskIO_arg_fetch(layers, n), stdio);
}

static IV VeskIOStdio_fileno(VeskIO* f) {
    if (!VeskIOValid(f) || !S_stdio(f)) {
        errno = EBADF;
        return -1;
    }
    return fileno(S_stdio(f));
}

// Closes the stream, with care for a descriptor that others still count on. The standard streams
// are left open in that case, with at most a flush.
static IV VeskIOStdio_close(VeskIO* f) {
    FILE* stdio = S_stdio(f);
    if (!stdio) {
        errno = EBADF;
        return -1;
    }
    int fd = fileno(stdio);
    if (fd >= 0 && VeskIOUnix_refcnt_dec(fd) > 0) {
        if (stdio == stdin)
            return 0;
        if (stdio == stdout || stdio == stderr)
            return fflush(stdio);
        /* Another user still needs the descriptor: close the stream but
         * put the descriptor back under its number. */
        fflush(stdio);
        int saved_errno = errno;
        // fclose closes the descriptor with the stream. A duplicate keeps the open file alive
        // meanwhile, and dup2 puts it back under the old number for the remaining users.
        int dupfd = dup(fd);
        int result = fclose(stdio);
        if (dupfd >= 0) {
            dup2(dupfd, fd);
            close(dupfd);
        }
        errno = saved_errno;
        VeskIOSelf(f, VeskIOStdio)->stdio = nullptr;
        return result;
    }
    // Cleared before the stream is freed, so a second close finds null and fails with EBADF.
    VeskIOSelf(f, VeskIOStdio)->stdio = nullptr;
    return fclose(stdio);
}

static VeskIO* VeskIOStdio_dup(VeskIO* f, VeskIO* o, void* param, int flags) {
    f = VeskIOBase_dup(f, o, param, flags);
    if (!f)
        return nullptr;
    FILE* stdio = S_stdio(o);
    int fd = fileno(stdio);
    if (flags & VESKIO_DUP_FD) {
        // If the descriptor cannot be duplicated, the copy shares the original's.
        int dfd = dup(fd);
        if (dfd >= 0)
            fd = dfd;
    }
    char mode[8];
    stdio = fdopen(fd, VeskIO_modestr(o, mode));
    VeskIOSelf(f, VeskIOStdio)->stdio = stdio;
    if (stdio)
        VeskIOUnix_refcnt_inc(fileno(stdio));
    return f;
}

static SSize_t VeskIOStdio_read(VeskIO* f, void* vbuf, Size_t count) {
    FILE* s = S_stdio(f);
    for (;;) {
        SSize_t got;
        if (count == 1) {
            int ch = getc(s);
            if (ch == EOF) {
                got = 0;
            } else {
                *(char*)vbuf = (char)ch;
                got = 1;
            }
        } else {
            got = (SSize_t)fread(vbuf, 1, count, s);
        }
        // fread and getc return nothing both at the end of the file and on an error, and ferror
        // tells them apart. An interrupted read is retried after its handlers have run and the
        // stream's error mark is cleared.
        if (got == 0 && ferror(s)) {
            if (errno == EINTR) {
                S_despatch_if_pending();
                clearerr(s);
                errno = 0;
                continue;
            }
            return -1;
        }
        return got;
    }
}

static SSize_t VeskIOStdio_unread(VeskIO* f, const void* vbuf, Size_t count) {
    // Nothing to put back, so no pending layer is pushed.
    if (count == 0)
        return 0;
    return VeskIOBase_unread(f, vbuf, count);
}

static SSize_t VeskIOStdio_write(VeskIO* f, const void* vbuf, Size_t count) {
    return (SSize_t)fwrite(vbuf, 1, count, S_stdio(f));
}

static IV VeskIOStdio_seek(VeskIO* f, Off_t offset, int whence) {
    return fseeko(S_stdio(f), offset, whence);
}

static Off_t VeskIOStdio_tell(VeskIO* f) { return ftello(S_stdio(f)); }

static IV VeskIOStdio_flush(VeskIO* f) {
    // A stream that is not open for writing holds no output to send.
    if ((*f)->flags & VESKIO_F_CANWRITE)
        return fflush(S_stdio(f));
    return 0;
}

static IV VeskIOStdio_fill(VeskIO* f) {
    FILE* s = S_stdio(f);
    if ((*f)->flags & VESKIO_F_CANWRITE) {
        if (fflush(s) != 0)
            return -1;
    }
    for (;;) {
        int c = getc(s);
        if (c == EOF) {
            if (ferror(s) && errno == EINTR) {
                S_despatch_if_pending();
                clearerr(s);
                continue;
            }
            return -1;
        }
        // Reading one character makes the C library load its buffer; putting it back leaves the
        // position unchanged. The fill thus reports whether data is there without consuming any.
        return ungetc(c, s) == EOF ? -1 : 0;
    }
}

static IV VeskIOStdio_eof(VeskIO* f) { return feof(S_stdio(f)); }
static IV VeskIOStdio_error(VeskIO* f) { return ferror(S_stdio(f)); }
static void VeskIOStdio_clearerr(VeskIO* f) { clearerr(S_stdio(f)); }
static void VeskIOStdio_setlinebuf(VeskIO* f) { setlinebuf(S_stdio(f)); }

// Wraps a stream the caller already has in a new handle. The handle counts the descriptor, and
// closing the handle can close the stream.
VeskIO* VeskIO_importFILE(FILE* stdio, const char* mode) {
    if (!stdio)
        return nullptr;
    char trial[4];
    if (!mode || !*mode) {
        static const char* const tries[] = {"r+", "w", "r"};
        // Without a mode the access is found by trial: fdopen refuses a mode that the descriptor's
        // own access does not allow. The trials use a duplicate, because the fclose that ends a
        // successful one closes its descriptor too.
        int fd = dup(fileno(stdio));
        if (fd < 0)
            return nullptr;
        mode = nullptr;
        for (const char* t : tries) {
            FILE* f2 = fdopen(fd, t);
            if (f2) {
                strcpy(trial, t);
                mode = trial;
                fclose(f2);
                break;
            }
        }
        if (!mode) {
            // No trial stream took over the duplicate, so it has to be closed here.
            close(fd);
            return nullptr;
        }
    }
    VeskIO* f = VeskIO_allocate();
    if (f && VeskIO_push(f, &VeskIO_stdio, mode, nullptr)) {
        VeskIOSelf(f, VeskIOStdio)->stdio = stdio;
        VeskIOUnix_refcnt_inc(fileno(stdio));
        return f;
    }
    return nullptr;
}

FILE* VeskIO_exportFILE(VeskIO* f, const char* mode) {
    if (!VeskIOValid(f))
        return nullptr;
    char buf[8];
    // Output waiting in the layers must reach the descriptor before the new stream writes to it.
    Vesk_VeskIO_flush(f);
    if (!mode || !*mode)
        mode = VeskIO_modestr(f, buf);
    FILE* stdio = fdopen(Vesk_VeskIO_fileno(f), mode);
    if (!stdio)
        return nullptr;
    // The stack is detached while the stdio layer is pushed. With nothing beneath it the pushed
    // hook does not open a stream of its own, and the one made above is stored instead. The old
    // stack is then linked back under it.
    VeskIOl* old = *f;
    *f = nullptr;
    if (VeskIO_push(f, &VeskIO_stdio, buf == mode ? buf : mode, nullptr)) {
        VeskIOSelf(f, VeskIOStdio)->stdio = stdio;
        VeskIOUnix_refcnt_inc(fileno(stdio));
        (*f)->next = old;
    } else {
        *f = old;
    }
    return stdio;
}

// Returns the stream of the first stdio layer found. If there is none, one is exported, and the
// count that the export added is given back.
FILE* VeskIO_findFILE(VeskIO* f) {
    for (VeskIO* l = f; VeskIOValid(l); l = VeskIONext(l))
        if ((*l)->table == &VeskIO_stdio)
            return S_stdio(l);
    FILE* stdio = VeskIO_exportFILE(f, nullptr);
    if (stdio) {
        int fd = fileno(stdio);
        if (fd >= 0)
            VeskIOUnix_refcnt_dec(fd);
    }
    return stdio;
}

// Finds the stdio layer that holds exactly this stream, drops its count and takes the layer away,
// leaving the stream open. If no layer holds it, nothing changes.
void VeskIO_releaseFILE(VeskIO* p, FILE* f) {
    for (VeskIO* l = p; VeskIOValid(l); l = VeskIONext(l)) {
        if ((*l)->table == &VeskIO_stdio && S_stdio(l) == f) {
            int fd = fileno(f);
            if (fd >= 0)
                VeskIOUnix_refcnt_dec(fd);
            /* unlink the instance without closing its stream */
            VeskIOl* inst = *l;
            *l = inst->next;
            free(inst);
            return;
        }
    }
}

/* ====================================================================== */
/* Mmap layer                                                             */
/* ====================================================================== */

static inline VeskIOMmap* S_mmap(VeskIO* f) { return VeskIOSelf(f, VeskIOMmap); }

// Maps the file from the page that holds the current position to its end. A return of 0 does not
// promise a mapping: for a handle without read access, a file that is not regular, or a failed
// mmap, the callers see that there is no mapped buffer and use the ordinary one.
static IV VeskIOMmap_map(VeskIO* f) {
    VeskIOMmap* m = S_mmap(f);
    VeskIOBuf* b = &m->base;
    if (!((*f)->flags & VESKIO_F_CANREAD))
        return 0;
    struct stat st;
    int fd = Vesk_VeskIO_fileno(f);
    int code = fstat(fd, &st);
    if (code != 0)
        return code;
    if (!S_ISREG(st.st_mode))
        return 0;
    // Nothing is left to map at this position, so this is the end of the file.
    if (st.st_size - b->posn < 1) {
        (*f)->flags |= VESKIO_F_EOF | VESKIO_F_RDBUF;
        b->buf = nullptr;
        b->end = b->ptr;
        return -1;
    }
    if (VK_mmap_page_size <= 0) {
        long ps = sysconf(_SC_PAGESIZE);
        VK_mmap_page_size = ps;
        if (VK_mmap_page_size <= 0)
            Vesk_croak("panic: bad pagesize %ld", (long)VK_mmap_page_size);
    }
    if (b->posn < 0)
        b->posn = Vesk_VeskIO_tell(VeskIONext(f));
    // mmap needs an offset that is a multiple of the page size. With 4096-byte pages, position
    // 5000 and a size of 10000, the map starts at 4096 and is 5904 long, and the pointer stands
    // 904 bytes into it.
    Off_t start = b->posn - (b->posn % VK_mmap_page_size);
    size_t len = (size_t)(st.st_size - start);
    void* addr = mmap(nullptr, len, PROT_READ, MAP_SHARED, fd, start);
    if (addr != MAP_FAILED) {
        (*f)->flags &= ~VESKIO_F_EOF;
        (*f)->flags |= VESKIO_F_RDBUF;
        m->map_addr = (char*)addr;
        m->map_len = len;
        b->end = m->map_addr + len;
        // `buf` points at the current position and not at the start of the map, so `posn` is still
        // the offset of the buffer's first byte. The map's own start is kept apart for munmap.
        b->buf = b->ptr = m->map_addr + (b->posn - start);
    } else {
        b->buf = nullptr;
    }
    return 0;
}

// Releases the mapping and returns the instance to idle. The position must be up to date by then,
// which is why VeskIOMmap_flush runs the buffering flush first.
static IV VeskIOMmap_unmap(VeskIO* f) {
    VeskIOMmap* m = S_mmap(f);
    VeskIOBuf* b = &m->base;
    IV code = 0;
    if (!m->map_len)
        return 0;
    if (b->buf) {
        code = munmap(m->map_addr, m->map_len);
        b->buf = nullptr;
        m->map_len = 0;
        m->map_addr = nullptr;
        // Reading from a mapping does not move the descriptor's offset, so the layer below is now
        // set to where the reader is.
        if (Vesk_VeskIO_seek(VeskIONext(f), b->posn, SEEK_SET) != 0)
            code = -1;
    }
    b->ptr = b->end = b->buf;
    (*f)->flags &= ~(VESKIO_F_RDBUF | VESKIO_F_WRBUF);
    return code;
}

static char* VeskIOMmap_get_base(VeskIO* f) {
    VeskIOMmap* m = S_mmap(f);
    VeskIOBuf* b = &m->base;
    if (b->buf && ((*f)->flags & VESKIO_F_RDBUF))
        return b->buf;
    // The ordinary buffer is put aside while a mapping is tried, and comes back if none is made.
    if (b->buf) {
        m->saved_buf = b->buf;
        b->buf = nullptr;
    }
    VeskIOMmap_map(f);
    if (!b->buf && m->saved_buf)
        b->buf = m->saved_buf;
    b->ptr = b->end = b->buf;
    if (!b->buf)
        return VeskIOBuf_get_base(f);
    return b->buf;
}

static IV VeskIOMmap_flush(VeskIO* f) {
    VeskIOMmap* m = S_mmap(f);
    VeskIOBuf* b = &m->base;
    // Runs before the unmapping because it adds the consumed bytes to the position, which the
    // unmapping then seeks to.
    IV code = VeskIOBuf_flush(f);
    if (b->buf) {
        if (m->map_len) {
            if (VeskIOMmap_unmap(f) != 0)
                code = -1;
        } else {
            // No mapping is in use, so this is the ordinary buffer, remembered for the next time
            // one is needed.
            m->saved_buf = b->buf;
        }
    }
    return code;
}

static IV VeskIOMmap_fill(VeskIO* f) {
    IV code = Vesk_VeskIO_flush(f);
    if (code == 0 && !S_buf(f)->buf)
        code = VeskIOMmap_map(f);
    // Map failures end here, and a successful map has set the reading flag. If neither happened,
    // the data comes from an ordinary buffered fill.
    if (code != 0 || ((*f)->flags & VESKIO_F_RDBUF))
        return code;
    return VeskIOBuf_fill(f);
}

/* Switch to the ordinary buffer, kept in saved_buf while a mapping serves. */
static void S_mmap_use_buffer(VeskIO* f) {
    VeskIOMmap* m = S_mmap(f);
    VeskIOBuf* b = &m->base;
    if (m->saved_buf) {
        b->buf = b->ptr = b->end = m->saved_buf;
    } else {
        b->buf = nullptr;
        VeskIOBuf_get_base(f);
        m->saved_buf = b->buf;
    }
}

static SSize_t VeskIOMmap_unread(VeskIO* f, const void* vbuf, Size_t count) {
    VeskIOMmap* m = S_mmap(f);
    VeskIOBuf* b = &m->base;
    if ((*f)->flags & VESKIO_F_WRBUF)
        Vesk_VeskIO_flush(f);
    // If the same bytes already stand in front of the pointer, stepping back is enough. This
    // matters for a mapping, which is read-only and could not take a copy.
    if (b->ptr && (Size_t)(b->ptr - b->buf) >= count &&
        memcmp(b->ptr - count, vbuf, count) == 0) {
        b->ptr -= count;
        (*f)->flags &= ~VESKIO_F_EOF;
        return (SSize_t)count;
    }
    // Different bytes need a buffer that can be written, so the mapping is given up first.
    if (m->map_len) {
        Vesk_VeskIO_flush(f);
        S_mmap_use_buffer(f);
    }
    return VeskIOBuf_unread(f, vbuf, count);
}

static SSize_t VeskIOMmap_write(VeskIO* f, const void* vbuf, Size_t count) {
    VeskIOMmap* m = S_mmap(f);
    VeskIOBuf* b = &m->base;
    // Output cannot go into the read-only mapping either. Unless the instance is already writing,
    // it changes to the ordinary buffer.
    if (!b->buf || !((*f)->flags & VESKIO_F_WRBUF)) {
        if (m->map_len && VeskIOMmap_unmap(f) != 0)
            return 0;
        S_mmap_use_buffer(f);
    }
    return VeskIOBuf_write(f, vbuf, count);
}

VK_EXPORT IV VeskIOMmap_close(VeskIO* f);
/* Closing puts the ordinary buffer back in place so that the buffering
 * close frees it exactly once; the mmap table uses this close (with the
 * plain buffering close the buffer set aside under a mapping would leak). */
IV VeskIOMmap_close(VeskIO* f) {
    VeskIOMmap* m = S_mmap(f);
    VeskIOBuf* b = &m->base;
    IV code = Vesk_VeskIO_flush(f);
    if (m->saved_buf) {
        b->buf = b->ptr = b->end = m->saved_buf;
        m->saved_buf = nullptr;
    }
    if (VeskIOBuf_close(f) != 0)
        code = -1;
    m->saved_buf = nullptr;  /* the buffering close freed it if it was in use */
    return code;
}

static IV VeskIOMmap_popped(VeskIO* f) {
    VeskIOMmap* m = S_mmap(f);
    VeskIOBuf* b = &m->base;
    if (m->map_len) {
        // Unmaps directly, without the seek that a flush makes, and brings back the ordinary
        // buffer for the buffering hook to free.
        munmap(m->map_addr, m->map_len);
        m->map_len = 0;
        m->map_addr = nullptr;
        b->buf = b->ptr = b->end = m->saved_buf;
        m->saved_buf = nullptr;
    }
    // Freed here just when it is a second buffer. If it is the one in use, VeskIOBuf_popped frees
    // it, and the area inside the instance is not separate memory.
    if (m->saved_buf && m->saved_buf != b->buf && m->saved_buf != (char*)&b->oneword)
        Vesk_safesysfree(m->saved_buf);
    m->saved_buf = nullptr;
    return VeskIOBuf_popped(f);
}

/* ====================================================================== */
/* The built-in layer tables                                              */
/* ====================================================================== */

VeskIO_layer_tab VeskIO_unix = {
    sizeof(VeskIO_layer_tab), "unix", sizeof(VeskIOUnix), VESKIO_KIND_RAW,
    VeskIOUnix_pushed, VeskIOBase_popped, VeskIOUnix_open, VeskIOBase_binmode, nullptr,
    VeskIOUnix_fileno, VeskIOUnix_dup, VeskIOUnix_read, VeskIOBase_unread, VeskIOUnix_write,
    VeskIOUnix_seek, VeskIOUnix_tell, VeskIOUnix_close, VeskIOBase_noop_ok,
    VeskIOBase_noop_fail, VeskIOBase_eof, VeskIOBase_error, VeskIOBase_clearerr,
    VeskIOBase_setlinebuf, nullptr, nullptr, nullptr, nullptr, nullptr,
};

// The last five entries are null: the C library's buffer is not exposed, so a buffering layer
// above gets its data through ordinary reads.
VeskIO_layer_tab VeskIO_stdio = {
    sizeof(VeskIO_layer_tab), "stdio", sizeof(VeskIOStdio), VESKIO_KIND_RAW | VESKIO_KIND_BUFFERED,
    VeskIOStdio_pushed, VeskIOBase_popped, VeskIOStdio_open, VeskIOBase_binmode, nullptr,
    VeskIOStdio_fileno, VeskIOStdio_dup, VeskIOStdio_read, VeskIOStdio_unread,
    VeskIOStdio_write, VeskIOStdio_seek, VeskIOStdio_tell, VeskIOStdio_close,
    VeskIOStdio_flush, VeskIOStdio_fill, VeskIOStdio_eof, VeskIOStdio_error,
    VeskIOStdio_clearerr, VeskIOStdio_setlinebuf, nullptr, nullptr, nullptr, nullptr, nullptr,
};

VeskIO_layer_tab VeskIO_veskio = {
    sizeof(VeskIO_layer_tab), "veskio", sizeof(VeskIOBuf), VESKIO_KIND_BUFFERED | VESKIO_KIND_RAW,
    VeskIOBuf_pushed, VeskIOBuf_popped, VeskIOBuf_open, VeskIOBase_binmode, nullptr,
    VeskIOBase_fileno, VeskIOBuf_dup, VeskIOBuf_read, VeskIOBuf_unread, VeskIOBuf_write,
    VeskIOBuf_seek, VeskIOBuf_tell, VeskIOBuf_close, VeskIOBuf_flush, VeskIOBuf_fill,
    VeskIOBase_eof, VeskIOBase_error, VeskIOBase_clearerr, VeskIOBase_setlinebuf,
    VeskIOBuf_get_base, VeskIOBuf_bufsiz, VeskIOBuf_get_ptr, VeskIOBuf_get_cnt,
    VeskIOBuf_set_ptrcnt,
};

// It has no open operation, so VeskIO_openn passes over it. It is not among the layers defined by
// name either, and comes onto a stack through VeskIOBase_unread.
VeskIO_layer_tab VeskIO_pending = {
    sizeof(VeskIO_layer_tab), "pending", sizeof(VeskIOBuf), VESKIO_KIND_BUFFERED | VESKIO_KIND_RAW,
    VeskIOPending_pushed, VeskIOBuf_popped, nullptr, VeskIOBase_binmode, nullptr,
    VeskIOBase_fileno, VeskIOBuf_dup, VeskIOPending_read, VeskIOBuf_unread, VeskIOBuf_write,
    VeskIOPending_seek, VeskIOBuf_tell, VeskIOPending_close, VeskIOPending_flush,
    VeskIOPending_fill, VeskIOBase_eof, VeskIOBase_error, VeskIOBase_clearerr,
    VeskIOBase_setlinebuf, VeskIOBuf_get_base, VeskIOBuf_bufsiz, VeskIOBuf_get_ptr,
    VeskIOBuf_get_cnt, VeskIOPending_set_ptrcnt,
};

// Buffering with other methods for counting, moving the pointer, unreading, writing and flushing.
// Read and fill are the plain ones and work unchanged because they go through the dispatch.
VeskIO_layer_tab VeskIO_crlf = {
    sizeof(VeskIO_layer_tab), "crlf", sizeof(VeskIOCrlf),
    VESKIO_KIND_BUFFERED | VESKIO_KIND_CANCRLF | VESKIO_KIND_RAW,
    VeskIOCrlf_pushed, VeskIOBuf_popped, VeskIOBuf_open, VeskIOCrlf_binmode, nullptr,
    VeskIOBase_fileno, VeskIOBuf_dup, VeskIOBuf_read, VeskIOCrlf_unread, VeskIOCrlf_write,
    VeskIOBuf_seek, VeskIOBuf_tell, VeskIOBuf_close, VeskIOCrlf_flush, VeskIOBuf_fill,
    VeskIOBase_eof, VeskIOBase_error, VeskIOBase_clearerr, VeskIOBase_setlinebuf,
    VeskIOBuf_get_base, VeskIOBuf_bufsiz, VeskIOBuf_get_ptr, VeskIOCrlf_get_cnt,
    VeskIOCrlf_set_ptrcnt,
};

// Replaces get_base so that the buffering methods can be served from a mapping, along with the
// methods that must know which of the two buffers is in use.
VeskIO_layer_tab VeskIO_mmap = {
    sizeof(VeskIO_layer_tab), "mmap", sizeof(VeskIOMmap), VESKIO_KIND_BUFFERED | VESKIO_KIND_RAW,
    VeskIOBuf_pushed, VeskIOMmap_popped, VeskIOBuf_open, VeskIOBase_binmode, nullptr,
    VeskIOBase_fileno, VeskIOBase_dup, VeskIOBuf_read, VeskIOMmap_unread, VeskIOMmap_write,
    VeskIOBuf_seek, VeskIOBuf_tell, VeskIOMmap_close, VeskIOMmap_flush, VeskIOMmap_fill,
    VeskIOBase_eof, VeskIOBase_error, VeskIOBase_clearerr, VeskIOBase_setlinebuf,
    VeskIOMmap_get_base, VeskIOBuf_bufsiz, VeskIOBuf_get_ptr, VeskIOBuf_get_cnt,
    VeskIOBuf_set_ptrcnt,
};

/* A pseudo-layer: no instance, only a pushed operation acting on the stack. */
static constexpr VeskIO_layer_tab S_pseudo(const char* name, U32 kind,
    IV (*pushed)(VeskIO*, const char*, SV*, VeskIO_layer_tab*)) {
    // Value initialisation leaves all other operations null. The instance size of 0 is what makes
    // VeskIO_push treat the table as a pseudo-layer.
    VeskIO_layer_tab t{};
    t.table_size = sizeof(VeskIO_layer_tab);
    t.name = name;
    t.instance_size = 0;
    t.kind = kind;
    t.pushed = pushed;
    return t;
}

VeskIO_layer_tab VeskIO_remove = S_pseudo("pop", VESKIO_KIND_PSEUDO | VESKIO_KIND_UTF8, VeskIOPop_pushed);
VeskIO_layer_tab VeskIO_utf8 = S_pseudo("utf8", VESKIO_KIND_PSEUDO | VESKIO_KIND_UTF8, VeskIOUtf8_pushed);
VeskIO_layer_tab VeskIO_byte = S_pseudo("bytes", VESKIO_KIND_PSEUDO, VeskIOUtf8_pushed);
// Unlike the other pseudo-layers this one has an open operation, so VeskIO_openn can choose it as
// the layer that opens.
VeskIO_layer_tab VeskIO_raw = [] {
    VeskIO_layer_tab t = S_pseudo("raw", VESKIO_KIND_PSEUDO, VeskIORaw_pushed);
    t.popped = VeskIOBase_popped;
    t.open = VeskIORaw_open;
    return t;
}();

/* ====================================================================== */
/* Layer registry, layer specifications and default layers                */
/* ====================================================================== */

void VeskIO_define_layer(VeskIO_layer_tab* tab) {
    if (!VK_known_layers)
        VK_known_layers = VeskIO_list_alloc();
    // New tables go to the end and lookups take the first match, so defining a name twice leaves
    // the earlier table in effect.
    VeskIO_list_push(VK_known_layers, tab, nullptr);
    VeskIO_debug("define %s %p\n", tab->name, (void*)tab);
}

/* Loads the module that defines a layer not yet known: `use VeskIO
 * (name)`, with the warnings of the load sent to the trace. The counter
 * stays raised for the load, so a module that itself needs a missing
 * layer is refused instead of recursing. */
static void S_load_layer_module(const char* name, STRLEN len) {
    if (VK_in_load_module)
        Vesk_croak("%s", "Recursive call to Vesk_load_module in VeskIO_find_layer");
    SV* const module = Vesk_newSVpvn("VeskIO", 6);
    SV* const layer = Vesk_newSVpvn(name, len);
    CV* const nowarn = Vesk_get_cvn_flags("VeskIO::Layer::NoWarnings", 25, 0);
    ENTER;
    // Saving the counter inside the scope restores it even if the load dies and the decrement
    // below is not reached.
    Vesk_save_int(&VK_in_load_module);
    if (nowarn) {
        Vesk_save_generic_svref(&VK_warnhook);
        VK_warnhook = Vesk_newRV((SV*)nowarn);
    }
    VK_in_load_module++;
    Vesk_load_module(0, module, nullptr, layer, nullptr);
    VK_in_load_module--;
    LEAVE;
}

// Looks a layer up by name, and with `load` set tries its module once and searches again. A length
// of 0 means the name is null-terminated.
VeskIO_layer_tab* VeskIO_find_layer(const char* name, STRLEN len, int load) {
    if ((SSize_t)len <= 0)
        len = strlen(name);
    for (int pass = 0; pass < 2; pass++) {
        if (VK_known_layers) {
            for (IV i = 0; i < VK_known_layers->count; i++) {
                VeskIO_layer_tab* t = VK_known_layers->entries[i].table;
                // The check for the terminator demands a full match; otherwise "un" would find
                // "unix".
                if (strncmp(t->name, name, len) == 0 && t->name[len] == '\0') {
                    VeskIO_debug("%.*s => %p\n", (int)len, name, (void*)t);
                    return t;
                }
            }
        }
        /* modules load only once the program's parse has begun (its code
         * value exists) and never while the default list is being built */
        if (pass == 1 || !load || !VK_main_cv || !VK_def_layerlist ||
            VK_def_layerlist->count < 2)
            break;
        S_load_layer_module(name, len);
    }
    VeskIO_debug("Cannot find %.*s\n", (int)len, name);
    return nullptr;
}

static inline bool S_layer_sep(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == ':';
}

static inline bool S_word_start(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}

static inline bool S_word_char(char c) {
    return S_word_start(c) || (c >= '0' && c <= '9');
}

/* Warning category of layer specification problems. */
static constexpr U32 WARN_LAYER = 8;

// Reads names with optional arguments in parentheses, separated by colons or white space, and
// appends them to the list. On an error it returns -1 with the layers before the faulty one
// already appended, so the caller decides what to do with the list.
int VeskIO_parse_layers(VeskIO_list* av, const char* names) {
    if (!names)
        return 0;
    const char* s = names;
    while (*s) {
        while (S_layer_sep(*s))
            s++;
        if (!*s)
            break;
        if (!S_word_start(*s)) {
            char q = *s == '\'' ? '"' : '\'';
            Vesk_ck_warner(WARN_LAYER,
                           "Invalid separator character %c%c%c in VeskIO layer specification %s",
                           q, *s, q, s);
            errno = EINVAL;
            return -1;
        }
        const char* e = s;
        while (S_word_char(*e))
            e++;
        STRLEN llen = (STRLEN)(e - s);
        const char* as = nullptr;
        STRLEN alen = 0;
        if (*e == '(') {
            // Counts parentheses so that an argument may contain balanced pairs: "x(a(b)c)" gives
            // the argument "a(b)c".
            int nesting = 1;
            as = ++e;
            while (nesting) {
                switch (*e++) {
                case '\0':
                    e--;
                    Vesk_ck_warner(WARN_LAYER, "Argument list not closed for VeskIO layer \"%.*s\"",
                                   (int)(e - s), s);
                    return -1;
                case '(':
                    nesting++;
                    break;
                case ')':
                    nesting--;
                    break;
                // The character after a backslash does not count as a parenthesis. Both characters
                // remain in the argument.
                case '\\':
                    if (*e)
                        e++;
                    else {
                        Vesk_ck_warner(WARN_LAYER,
                                       "Argument list not closed for VeskIO layer \"%.*s\"",
                                       (int)(e - s), s);
                        return -1;
                    }
                    break;
                }
            }
            // `e` stands just after the closing parenthesis, which is left out: for "(ab)" that is
            // 3 - 1 = 2 bytes.
            alen = (STRLEN)(e - 1 - as);
        }
        VeskIO_layer_tab* layer = VeskIO_find_layer(s, llen, 1);
        if (!layer) {
            Vesk_ck_warner(WARN_LAYER, "Unknown VeskIO layer \"%.*s\"", (int)llen, s);
            return -1;
        }
        // Empty parentheses give an empty string, and no parentheses give the undefined value, so
        // a layer can tell the two apart.
        SV* arg = as ? Vesk_newSVpvn(as, alen) : &VK_sv_undef;
        VeskIO_list_push(av, layer, arg);
        // The list holds its own reference now, so the one made here is released.
        if (as)
            SvREFCNT_dec(arg);
        s = e;
    }
    return 0;
}

void VeskIO_default_buffer(VeskIO_list* av) {
    VeskIO_debug("Pushing %s\n", "veskio");
    VeskIO_layer_tab* tab = VeskIO_find_layer("veskio", 6, 0);
    // The built-in table is used directly if the registry has no such name, so the list gets a
    // buffering layer in either case.
    VeskIO_list_push(av, tab ? tab : &VeskIO_veskio, &VK_sv_undef);
}

VeskIO_list* VeskIO_default_layers(void) {
    if (!VK_def_layerlist) {
        // With tainting on, the environment has no say in the layers.
        const char* s = VK_tainting ? nullptr : getenv("VESKIO");
        // Stored before it is filled, so that calls made while the list is being built find it and
        // do not start over.
        VK_def_layerlist = VeskIO_list_alloc();
        VeskIO_layer_tab* const builtin[] = {&VeskIO_unix, &VeskIO_raw, &VeskIO_veskio,
                                             &VeskIO_stdio, &VeskIO_crlf, &VeskIO_mmap,
                                             &VeskIO_utf8, &VeskIO_remove, &VeskIO_byte};
        // Must precede the first lookup, which would otherwise find an empty registry.
        for (VeskIO_layer_tab* t : builtin)
            VeskIO_define_layer(t);
        VeskIO_list_push(VK_def_layerlist, VeskIO_find_layer("unix", 4, 0), &VK_sv_undef);
        if (s)
            VeskIO_parse_layers(VK_def_layerlist, s);
        else
            VeskIO_default_buffer(VK_def_layerlist);
    }
    // Covers a setting that named no layer or failed to parse at the first one: the list still
    // ends up with a buffering layer above unix.
    if (VK_def_layerlist->count < 2)
        VeskIO_default_buffer(VK_def_layerlist);
    return VK_def_layerlist;
}

VeskIO_layer_tab* VeskIO_default_layer(IV n) {
    VeskIO_list* av = VeskIO_default_layers();
    // Negative indexes count from the top: with two layers, -1 means index 1. An index still out
    // of range gives the stdio layer.
    if (n < 0)
        n += av->count;
    return VeskIO_layer_fetch(av, n, &VeskIO_stdio);
}

/* Hint bits and keys of the lexical default layers. */
static constexpr U32 HINT_LEXICAL_IO_IN = 0x40000;
static constexpr U32 HINT_LEXICAL_IO_OUT = 0x80000;

/* A key of a statement's hints chain (a temporary value), or null. */
static SV* S_cop_hint(const COP* cop, const char* key) {
    SV* const v = Vesk_refcounted_he_fetch(cop->hints_hash, nullptr, key, strlen(key), 0, 0);
    return v == &VK_sv_placeholder ? nullptr : v;
}

/* The lexical default layers of the current statement ("open<" for input,
 * "open>" for output), present only when its hints have the matching bit. */
const char* Vesk_VeskIO_context_layers(const char* mode) {
    if (!VK_curcop)
        return nullptr;
    bool input = !mode || *mode == 'r';
    if (!(CopHINTS(VK_curcop) & (input ? HINT_LEXICAL_IO_IN : HINT_LEXICAL_IO_OUT)))
        return nullptr;
    SV* layers = S_cop_hint(VK_curcop, input ? "open<" : "open>");
    if (!layers || !SvOK(layers))
        return nullptr;
    return SvPV_nolen(layers);
}

// Returns three values a layer, from the top of the stack down: name, argument and flags, with
// undefined values for a missing name or argument. A closed handle gives an empty array.
AV* VeskIO_get_layers(VeskIO* f) {
    AV* av = (AV*)Vesk_newSV_type(SVt_PVAV);
    if (!VeskIOValid(f))
        return av;
    for (VeskIO* l = f; *l; l = VeskIONext(l)) {
        const VeskIO_layer_tab* t = (*l)->table;
        SV* name = (t && t->name) ? Vesk_newSVpv(t->name, 0) : Vesk_newSV(0);
        SV* arg = (t && t->getarg) ? t->getarg(l, nullptr, 0) : nullptr;
        Vesk_av_push(av, name);
        Vesk_av_push(av, arg ? arg : Vesk_newSV(0));
        Vesk_av_push(av, Vesk_newSViv((IV)(*l)->flags));
    }
    return av;
}

IV VeskIORaw_pushed(VeskIO* f, const char* mode, SV* arg, VeskIO_layer_tab* tab) {
    if (!VeskIOValid(f))
        return -1;
    // Layers are about to be popped, which would discard the output they hold.
    Vesk_VeskIO_flush(f);
    VeskIO* t = f;
    while (*t) {
        VeskIOl* here = *t;
        const VeskIO_layer_tab* lt = here->table;
        if (lt && lt->binmode) {
            if (lt->binmode(t) != 0)
                return -1;
            // If binmode popped the layer, `*t` is already the next one, and moving on would skip
            // it.
            if (*t == here)
                t = VeskIONext(t);  /* it stayed: look below it */
        } else {
            VeskIO_pop(t);
        }
    }
    if (VeskIOValid(f)) {
        VeskIO_debug(":raw f=%p :%s\n", (void*)f, (*f)->table->name);
        return 0;
    }
    // No layer was willing to stay, so the handle is left closed.
    return -1;
}

VeskIO* VeskIORaw_open(VeskIO_layer_tab* self, VeskIO_list* layers, IV n, const char* mode,
                       int fd, int imode, int perm, VeskIO* old, int narg, SV** args) {
    // Has nothing to open by itself, so it hands the request to the bottom layer of the default
    // list.
    VeskIO_layer_tab* tab = VeskIO_default_layer(0);
    if (tab && tab->open)
        return tab->open(tab, layers, n - 1, mode, fd, imode, perm, old, narg, args);
    errno = EINVAL;
    return nullptr;
}

IV VeskIOUtf8_pushed(VeskIO* f, const char* mode, SV* arg, VeskIO_layer_tab* tab) {
    if (!VeskIOValid(f))
        return -1;
    // The utf8 and bytes pseudo-layers share this hook; the kind bit of the pushed table decides
    // whether the flag is set or cleared on the current top layer.
    if (tab->kind & VESKIO_KIND_UTF8)
        (*f)->flags |= VESKIO_F_UTF8;
    else
        (*f)->flags &= ~VESKIO_F_UTF8;
    return 0;
}

IV VeskIOPop_pushed(VeskIO* f, const char* mode, SV* arg, VeskIO_layer_tab* tab) {
    if (!VeskIOValid(f))
        return -1;
    // Saves pending output from being lost with the layer. A pending layer on top removes itself
    // in this flush, so the pop takes the layer beneath it.
    Vesk_VeskIO_flush(f);
    VeskIO_pop(f);
    return 0;
}

/* ====================================================================== */
/* Layer objects and the layer system's built-in functions                */
/* ====================================================================== */

VESK_EXTERN_C_BEGIN
VK_EXPORT CV* Vesk_newXS(const char* name, XSUBADDR_t subaddr, const char* filename);
VESK_EXTERN_C_END
#pragma weak Vesk_newXS

SV* VeskIO_tab_sv(VeskIO_layer_tab* tab) {
    HV* const stash = Vesk_gv_stashpvn("VeskIO::Layer", 13, GVFETCH_ADD);
    SV* const rv = Vesk_newSV(0);
    // The object is a blessed reference to an integer that holds the table's address. The table is
    // not copied, so it must outlive the object.
    Vesk_sv_setiv(Vesk_newSVrv(rv, nullptr), (IV)(uintptr_t)tab);
    return Vesk_sv_bless(rv, stash);
}

/* VeskIO::Layer->find(name[, load]) */
static void XS_VeskIO__Layer__find(CV* cv) {
    SV** sp = VK_stack_sp;
    SV** const mark = VK_stack_base + POPMARK;
    const I32 items = (I32)(sp - mark);
    // The class itself is the first item, so a name makes two and the load flag three.
    if (items < 2)
        Vesk_croak("%s", "Usage class->find(name[,load])");
    STRLEN len;
    const char* const name = SvPV(mark[2], len);
    const bool load = items > 2 && SvTRUE(mark[3]);
    VeskIO_layer_tab* const layer = VeskIO_find_layer(name, len, load);
    mark[1] = layer ? Vesk_sv_2mortal(VeskIO_tab_sv(layer)) : &VK_sv_undef;
    VK_stack_sp = mark + 1;
}

/* VeskIO::Layer::NoWarnings(message): the warning hook while a layer's
 * module loads sends its warnings to the trace instead of standard error. */
static void XS_VeskIO__Layer__NoWarnings(CV* cv) {
    SV** sp = VK_stack_sp;
    SV** const mark = VK_stack_base + POPMARK;
    const I32 items = (I32)(sp - mark);
    if (items > 0)
        VeskIO_debug("warning:%s\n", SvPV_nolen(mark[1]));
    VK_stack_sp = mark;
}

void Vesk_boot_core_VeskIO(void) {
    // The symbol is weak, so its address is null in a program linked without it, and the functions
    // are then not registered.
    if (!Vesk_newXS)
        return;
    Vesk_newXS("VeskIO::Layer::NoWarnings", XS_VeskIO__Layer__NoWarnings, "veskio");
    Vesk_newXS("VeskIO::Layer::find", XS_VeskIO__Layer__find, "veskio");
}

/* ====================================================================== */
/* Stdio-style handle functions                                           */
/* ====================================================================== */

char* VeskIO_getname(VeskIO* f, char* buf) {
    Vesk_croak("%s", "Don't know how to get file name");
}

int VeskIO_getc(VeskIO* f) {
    // An unsigned byte keeps the value 255 apart from the -1 that signals failure.
    unsigned char buf[1];
    if (Vesk_VeskIO_read(f, buf, 1) == 1)
        return buf[0];
    return -1;
}

int VeskIO_ungetc(VeskIO* f, int ch) {
    // -1 is what VeskIO_getc returns at the end of input, so it is refused and not stored as a
    // byte.
    if (ch != -1) {
        unsigned char buf = (unsigned char)ch;
        if (Vesk_VeskIO_unread(f, &buf, 1) == 1)
            return ch;
    }
    return -1;
}

int VeskIO_putc(VeskIO* f, int ch) {
    unsigned char buf = (unsigned char)ch;
    // Returns the number of bytes written, 1 on success, and not the character as putc in C does.
    return (int)Vesk_VeskIO_write(f, &buf, 1);
}

int VeskIO_puts(VeskIO* f, const char* s) {
    return (int)Vesk_VeskIO_write(f, s, strlen(s));
}

void VeskIO_rewind(VeskIO* f) {
    Vesk_VeskIO_seek(f, 0, SEEK_SET);
    Vesk_VeskIO_clearerr(f);
}

SSize_t VeskIO_vprintf(VeskIO* f, const char* fmt, va_list ap) {
    va_list copy;
    // Formatting uses up an argument list, so it works on a copy and the caller's own stays
    // usable.
    va_copy(copy, ap);
    SV* sv = Vesk_vnewSVpvf(fmt, &copy);
    va_end(copy);
    SSize_t wrote = Vesk_VeskIO_write(f, SvPVX(sv), SvCUR(sv));
    SvREFCNT_dec(sv);
    return wrote;
}

SSize_t VeskIO_printf(VeskIO* f, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    SSize_t r = VeskIO_vprintf(f, fmt, ap);
    va_end(ap);
    return r;
}

SSize_t VeskIO_stdoutf(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    SSize_t r = VeskIO_vprintf(Vesk_VeskIO_stdout(), fmt, ap);
    va_end(ap);
    return r;
}

int VeskIO_vsprintf(char* s, int n, const char* fmt, va_list ap) {
    // A size that is not positive becomes 0: nothing is stored, and the length the text would need
    // is returned.
    return vsnprintf(s, n > 0 ? (size_t)n : 0, fmt, ap);
}

int VeskIO_sprintf(char* s, int n, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int r = VeskIO_vsprintf(s, n, fmt, ap);
    va_end(ap);
    return r;
}

int VeskIO_getpos(VeskIO* f, SV* pos) {
    Off_t posn = Vesk_VeskIO_tell(f);
    // The position is saved as the raw bytes of an Off_t. It is stored even if tell failed, and
    // the return value reports that.
    Vesk_sv_setpvn(pos, (const char*)&posn, sizeof(posn));
    return posn == (Off_t)-1 ? -1 : 0;
}

int VeskIO_setpos(VeskIO* f, SV* pos) {
    if (pos && SvOK(pos) && f) {
        STRLEN len;
        const char* p = SvPV(pos, len);
        // Accepts just a value with the exact size that VeskIO_getpos stores. memcpy is used
        // because the string need not be aligned for an Off_t.
        if (len == sizeof(Off_t)) {
            Off_t posn;
            memcpy(&posn, p, sizeof posn);
            return Vesk_VeskIO_seek(f, posn, SEEK_SET);
        }
    }
    errno = EINVAL;
    return -1;
}

int vesksio_binmode(void) { return 1; }

/* ====================================================================== */
/* Opening handles and changing layer stacks                              */
/* ====================================================================== */

VeskIO_layer_tab* VeskIO_layer_from_ref(SV* sv) {
    // Chooses a layer for a reference by the type of what it points to. Array, hash and code
    // layers are looked up without loading a module, so they must be defined already; for other
    // scalars the module may be loaded.
    switch (SvTYPE(sv)) {
    case SVt_PVAV:
        return VeskIO_find_layer("Array", 5, 0);
    case SVt_PVHV:
        return VeskIO_find_layer("Hash", 4, 0);
    case SVt_PVCV:
        return VeskIO_find_layer("Code", 4, 0);
    default:
        if (SvTYPE(sv) > SVt_PVCV)
            return nullptr;
        break;
    }
    VeskIO_layer_tab* t = VeskIO_find_layer("scalar", 6, 1);
    if (!t)
        Vesk_ck_warner(WARN_LAYER, "Unknown VeskIO layer \"%s\"", "scalar");
    return t;
}

// Decides which layers an open uses: the layer for a reference argument or else the defaults,
// followed by those named in `layers` or set for the current statement. The caller owns one
// reference to the result, and null means the names did not parse.
VeskIO_list* VeskIO_resolve_layers(const char* layers, const char* mode, int narg, SV** args) {
    VeskIO_list* def = VeskIO_default_layers();
    if (!VK_veskio)
        VeskIO_stdstreams();
    bool owned = false;
    if (narg > 0 && SvROK(args[0]) && !SvOBJECT(SvRV(args[0]))) {
        VeskIO_layer_tab* handler = VeskIO_layer_from_ref(SvRV(args[0]));
        if (handler) {
            def = VeskIO_list_alloc();
            VeskIO_list_push(def, handler, &VK_sv_undef);
            owned = true;
        }
    }
    if (!layers || !*layers)
        layers = Vesk_VeskIO_context_layers(mode);
    if (!layers || !*layers) {
        // The shared default list is returned itself, so it gains a reference to match the one the
        // caller will drop.
        if (!owned)
            def->refcnt++;
        return def;
    }
    // Parsing appends to the list, so the defaults are copied first; a list made above is already
    // private.
    VeskIO_list* av = owned ? def : VeskIO_clone_list(def);
    if (VeskIO_parse_layers(av, layers) == 0)
        return av;
    VeskIO_list_free(av);
    return nullptr;
}

// Pushes the layers from index `n` up to but not including `max`. At the first refusal it stops
// with -1, and the layers pushed so far stay on the stack.
int VeskIO_apply_layera(VeskIO* f, const char* mode, VeskIO_list* layers, IV n, IV max) {
    for (; n < max; n++) {
        VeskIO_layer_tab* tab = VeskIO_layer_fetch(layers, n, nullptr);
        if (tab && !VeskIO_push(f, tab, mode, VeskIO_arg_fetch(layers, n)))
            return -1;
    }
    return 0;
}

/* A list freed however its scope is left: the layers' hooks may run
 * script code that dies. */
struct S_list_owner {
    VeskIO_list* list;
    ~S_list_owner() {
        if (list)
            VeskIO_list_free(list);
    }
};

int VeskIO_apply_layers(VeskIO* f, const char* mode, const char* names) {
    if (!f || !names)
        return 0;
    S_list_owner owner{VeskIO_list_alloc()};
    VeskIO_list* const layers = owner.list;
    int code = -1;
    if (VeskIO_parse_layers(layers, names) == 0)
        code = VeskIO_apply_layera(f, mode, layers, 0, layers->count);
    return code;
}

int VeskIO_binmode(VeskIO* f, int iotype, int mode, const char* names) {
    VeskIO_debug("VeskIO_binmode f=%p %s %c %x %s\n", (void*)f,
                 VeskIOValid(f) && (*f)->table ? (*f)->table->name : "(Null)", iotype, mode,
                 names ? names : "(Null)");
    // The null mode lets the new layers take over the access flags of the layer beneath. Both
    // returns are 1 for success, unlike the 0 of the functions they call.
    if (names)
        return VeskIO_apply_layers(f, nullptr, names) == 0;
    return VeskIO_push(f, &VeskIO_raw, nullptr, nullptr) == f;
}

VeskIO* VeskIO_openn(const char* layers, const char* mode, int fd, int imode, int perm,
                     VeskIO* f, int narg, SV** args) {
    // A single undefined path asks for an anonymous temporary file.
    if (!f && narg == 1 && args[0] == &VK_sv_undef) {
        f = VeskIO_tmpfile();
        if (!f)
            return nullptr;
        if (!layers || !*layers)
            layers = Vesk_VeskIO_context_layers(mode);
        if (layers && *layers)
            VeskIO_apply_layers(f, mode, layers);
        return f;
    }
    VeskIO_list* list;
    S_list_owner owner{nullptr};
    if (VeskIOValid(f)) {
        /* a reopen keeps the stack: describe it bottom up */
        list = owner.list = VeskIO_list_alloc();
        IV depth = 0;
        for (VeskIO* l = f; *l; l = VeskIONext(l))
            depth++;
        for (IV i = depth - 1; i >= 0; i--) {
            VeskIO* l = f;
            // Walks from the top again for each layer, because a getarg method run for the one
            // before may have changed the stack and left old addresses unusable.
            for (IV j = 0; j < i && *l; j++)
                l = VeskIONext(l);
            if (!*l)
                continue;  /* a getarg method changed the stack */
            const VeskIO_layer_tab* t = (*l)->table;
            SV* arg = (t && t->getarg) ? t->getarg(l, nullptr, 0) : nullptr;
            VeskIO_list_push(list, (VeskIO_layer_tab*)t, arg ? arg : &VK_sv_undef);
            if (arg)
                SvREFCNT_dec(arg);
        }
    } else {
        list = owner.list = VeskIO_resolve_layers(layers, mode, narg, args);
        if (!list)
            return nullptr;
    }
    IV n = list->count - 1;
    // Finds the topmost layer that can open. For unix, veskio, utf8 that is veskio at 1: it opens
    // unix by itself, and utf8 is pushed afterwards from index 2.
    while (n >= 0 && !(list->entries[n].table && list->entries[n].table->open))
        n--;
    if (n < 0)
        return f;
    VeskIO_layer_tab* tab = list->entries[n].table;
    if (narg > 1 && !(tab->kind & VESKIO_KIND_MULTIARG))
        Vesk_croak("More than one argument to open(,':%s')", tab->name);
    VeskIO_debug("openn(%s,'%s','%s',%d,%x,%o,%p,%d,%p)\n", tab->name,
                 layers ? layers : "(Null)", mode, fd, imode, perm, (void*)f, narg, (void*)args);
    f = tab->open(tab, list, n, mode, fd, imode, perm, f, narg, args);
    if (f && n + 1 < list->count) {
        // A handle with some of its layers missing would treat data wrongly, so it is closed and
        // the open fails.
        if (VeskIO_apply_layera(f, mode, list, n + 1, list->count) != 0) {
            Vesk_VeskIO_close(f);
            f = nullptr;
        }
    }
    return f;
}

void VeskIO_stdstreams(void) {
    if (VK_veskio)
        return;
    // Creates the first chunk, so that the opens below see a table and do not come back here. The
    // slot it returns is still free, and the three opens fill slots 1, 2 and 3 in turn, which the
    // accessors for the standard handles rely on.
    VeskIO_allocate();
    VeskIO_fdopen(0, "Ir");
    VeskIO_fdopen(1, "Iw");
    VeskIO_fdopen(2, "Iw");
}

static inline VeskIO* S_std_slot(int i) {
    if (!VK_veskio)
        VeskIO_stdstreams();
    return (VeskIO*)&((VeskIOl**)VK_veskio)[i];
}

VeskIO* Vesk_VeskIO_stdin(void) { return S_std_slot(1); }
VeskIO* Vesk_VeskIO_stdout(void) { return S_std_slot(2); }
VeskIO* Vesk_VeskIO_stderr(void) { return S_std_slot(3); }

VeskIO* VeskIO_fdopen(int fd, const char* mode) {
    return VeskIO_openn(nullptr, mode, fd, 0, 0, nullptr, 0, nullptr);
}

VeskIO* VeskIO_open(const char* path, const char* mode) {
    // The name is a temporary value that is released later on its own, so an open that dies does
    // not leak it.
    SV* name = Vesk_sv_2mortal(Vesk_newSVpv(path, 0));
    return VeskIO_openn(nullptr, mode, -1, 0, 0, nullptr, 1, &name);
}

VeskIO* VeskIO_reopen(const char* path, const char* mode, VeskIO* f) {
    SV* name = Vesk_sv_2mortal(Vesk_newSVpv(path, 0));
    return VeskIO_openn(nullptr, mode, -1, 0, 0, f, 1, &name);
}

// Creates the file in TMPDIR, or in /tmp if that is unset, ignored because of tainting, or not
// usable.
VeskIO* VeskIO_tmpfile(void) {
    static const char tail[] = "/VeskIO_XXXXXX";
    int fd = -1;
    const char* tmpdir = VK_tainting ? nullptr : getenv("TMPDIR");
    char* name = nullptr;
    if (tmpdir && *tmpdir) {
        size_t len = strlen(tmpdir);
        // `sizeof tail` includes the terminating null, so the sum has room for the whole string.
        name = (char*)Vesk_safesysmalloc(len + sizeof tail);
        memcpy(name, tmpdir, len);
        memcpy(name + len, tail, sizeof tail);
        fd = mkstemp(name);
        if (fd < 0) {
            Vesk_safesysfree(name);
            name = nullptr;
        }
    }
    if (fd < 0) {
        name = Vesk_savepv("/tmp/VeskIO_XXXXXX");
        fd = mkstemp(name);
    }
    VeskIO* f = nullptr;
    if (fd >= 0) {
        f = VeskIO_fdopen(fd, "w+");
        if (f)
            (*f)->flags |= VESKIO_F_TEMP;
        else
            close(fd);
        // The name is removed at once. The file itself lives on until its last descriptor is
        // closed, so nothing has to be cleaned up later.
        unlink(name);
    }
    Vesk_safesysfree(name);
    return f;
}
