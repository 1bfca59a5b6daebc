/* pad.h: lexical pads (only what the op model needs so far).
 *
 * An op's `op_targ` is a slot number in the pad of the code being compiled
 * or run; slot 0 is never a target, so 0 means "no target". */
#pragma once

#define NOT_IN_PAD ((PADOFFSET)-1)

VESK_EXTERN_C_BEGIN
/* The pad of the code being compiled, and of the code running. */
VK_EXPORT extern AV* VK_comppad;
VK_EXPORT extern SV** VK_curpad;
VK_EXPORT PADOFFSET Vesk_pad_alloc(I32 optype, U32 tmptype);
VK_EXPORT void Vesk_pad_free(PADOFFSET po);
VESK_EXTERN_C_END

#define PAD_SV(po) (VK_curpad[po])
