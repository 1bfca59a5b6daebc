/* veskio_fast.h: the plain buffering layer's buffer, reached without the
 * dispatch of the layer table.
 *
 * When the top layer of a handle is the plain buffering layer ("veskio"
 * itself, not a layer built on its operations), the commonest reads and
 * writes touch only its buffer: a write that fits without filling it, a
 * read of what it holds. These helpers do exactly what the layer's own
 * operations do in those cases and answer false (touching nothing) in
 * every other, so that the caller takes the general way. */
#pragma once

#include "vesk.h"

#include <cstring>

/* The handle's top instance when it is the plain buffering layer with a
 * buffer already made, else null. */
static inline VeskIOBuf* VeskIO_plain_buffer(VeskIO* f) {
    VeskIOl* const l = f ? *f : nullptr;
    if (!l || l->table != &VeskIO_veskio)
        return nullptr;
    VeskIOBuf* const b = (VeskIOBuf*)l;
    return b->buf ? b : nullptr;
}

/* Appends `len` bytes to the pending output of a plain buffered handle
 * open for writing, when they fit with room to spare (the layer flushes a
 * buffer that becomes full), the handle is neither unbuffered nor reading,
 * and, for a line-buffered handle, the bytes hold no newline. `plain_only`
 * are flag bits the caller also wants clear (the UTF-8 flag of a caller
 * that would otherwise encode). */
static inline bool VeskIO_plain_write(VeskIO* f, const char* s, STRLEN len, U32 plain_only = 0) {
    VeskIOBuf* const b = VeskIO_plain_buffer(f);
    if (!b)
        return false;
    const U32 flags = b->base.flags;
    if ((flags & (VESKIO_F_CANWRITE | VESKIO_F_RDBUF | VESKIO_F_UNBUF | plain_only)) !=
        VESKIO_F_CANWRITE)
        return false;
    if (len >= b->bufsiz - (Size_t)(b->ptr - b->buf))
        return false;
    if ((flags & VESKIO_F_LINEBUF) && memchr(s, '\n', len))
        return false;
    if (len) {
        b->base.flags = flags | VESKIO_F_WRBUF;
        memcpy(b->ptr, s, len);
        b->ptr += len;
    }
    return true;
}

/* The error flag of a handle, as the layer reports it. */
static inline bool VeskIO_has_error(VeskIO* f) {
    VeskIOl* const l = f ? *f : nullptr;
    if (l && l->table == &VeskIO_veskio)
        return (l->flags & VESKIO_F_ERROR) != 0;
    return Vesk_VeskIO_error(f) != 0;
}
