/* av.h: arrays.
 *
 * ARRAY (the head's pointer word) is the address of element 0; ALLOC is the
 * start of the slot block, so shifted-off slots form a gap in front of
 * ARRAY. An owning array (SVf_REAL) counts each element and keeps
 * VK_sv_undef in every unused slot; a borrowing one (SVf_REIFY, as @_)
 * counts nothing until Vesk_av_reify; an array with neither flag is a bare
 * pointer list (the argument stacks). */
#pragma once

static_assert(SVf_REAL == 0x40000000 && SVf_REIFY == 0x80000000, "array flag bits");

#define AvARRAY(av)  (((SV*)(av))->sv_u.svu_array)
#define AvALLOC(av)  (((XPVAV*)SvANY((SV*)(av)))->xav_alloc)
#define AvFILLp(av)  (((XPVAV*)SvANY((SV*)(av)))->xav_fill)
#define AvMAX(av)    (((XPVAV*)SvANY((SV*)(av)))->xav_max)
#define AvREAL(av)   (SvFLAGS(av) & SVf_REAL)
#define AvREIFY(av)  (SvFLAGS(av) & SVf_REIFY)
#define AvREAL_on(av)  (SvFLAGS(av) |= SVf_REAL)
#define AvREAL_off(av) (SvFLAGS(av) &= ~SVf_REAL)
#define AvREIFY_only(av) (SvFLAGS(av) = (SvFLAGS(av) & ~SVf_REAL) | SVf_REIFY)
#define AvREAL_only(av)  (SvFLAGS(av) = (SvFLAGS(av) & ~SVf_REIFY) | SVf_REAL)
#define AvFILL(av)   ((SvRMAGICAL(av)) ? Vesk_mg_size((SV*)(av)) : (I32)AvFILLp(av))

VESK_EXTERN_C_BEGIN

VK_EXPORT void  Vesk_av_extend(AV* av, I32 key);
VK_EXPORT SV**  Vesk_av_fetch(AV* av, I32 key, I32 lval);
VK_EXPORT SV**  Vesk_av_store(AV* av, I32 key, SV* val);
VK_EXPORT AV*   Vesk_av_make(I32 size, SV** strp);
/* What the anonymous array constructor gives: Vesk_av_make's array and a
 * new mortal reference to it, which is returned. */
VK_EXPORT SV*   Vesk_newRV_av_make_mortal(I32 size, SV** strp);
/* The same array made of the values themselves where they are the top
 * `size` temporaries, in order, each held by its entry alone and of a
 * kind a copy would give unchanged (as the constructor's operands, which
 * nothing else sees once it has taken them); their entries are dropped.
 * Null, with nothing changed, in any other case. */
VK_EXPORT SV*   Vesk_newRV_av_take_mortals(I32 size, SV** strp);
/* A block for `bytes` bytes of elements (small ones from the small-buffer
 * pool); freed with Vesk_av_free_block (given the block's start, or null)
 * or Vesk_safesysfree. */
VK_EXPORT void* Vesk_av_new_block(size_t bytes);
VK_EXPORT void  Vesk_av_free_block(void* block);
/* The elements of an owning array let go of, the last first, each slot
 * undef before its element goes (what emptying and undefining share). */
VK_EXPORT void  Vesk_av_release_elements(AV* av);
VK_EXPORT void  Vesk_av_clear(AV* av);
VK_EXPORT void  Vesk_av_undef(AV* av);
VK_EXPORT void  Vesk_av_push(AV* av, SV* val);
VK_EXPORT SV*   Vesk_av_pop(AV* av);
VK_EXPORT SV*   Vesk_av_shift(AV* av);
VK_EXPORT void  Vesk_av_unshift(AV* av, I32 num);
VK_EXPORT void  Vesk_av_create_and_push(AV** avp, SV* val);
VK_EXPORT SV**  Vesk_av_create_and_unshift_one(AV** avp, SV* val);
VK_EXPORT I32   Vesk_av_len(AV* av);
VK_EXPORT void  Vesk_av_fill(AV* av, I32 fill);
VK_EXPORT SV*   Vesk_av_delete(AV* av, I32 key, I32 flags);
VK_EXPORT bool  Vesk_av_exists(AV* av, I32 key);
VK_EXPORT void  Vesk_av_reify(AV* av);
VK_EXPORT SV**  Vesk_av_arylen_p(AV* av);
VK_EXPORT IV*   Vesk_av_iter_p(AV* av);

VESK_EXTERN_C_END

#define Vesk_newAV() ((AV*)Vesk_newSV_type(SVt_PVAV))
