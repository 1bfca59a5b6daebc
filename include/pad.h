/* pad.h: lexical pads and closures.
 *
 * An op's `op_targ` is a slot number in the pad of the code being compiled
 * or run; slot 0 is never a target, so 0 means "no target".
 *
 * A pad list is an array (REAL off) whose element 0 is the name list and
 * element d >= 1 the pad of recursion depth d. A name is visible to code
 * compiled at sequence number seq when LOW < seq <= HIGH; a captured
 * (SVf_FAKE) name has no range: its two fields are the parent's offset and
 * the fake-lexical flags. Every compile-time global below is saved and
 * restored through the save stack when a nested compilation starts. */
#pragma once

#define NOT_IN_PAD ((PADOFFSET)-1)

/* The sequence number of a name still open ("until its block ends") and of
 * a declared, not yet introduced name. */
#define PAD_SEQ_MAX 0x7FFFFFFFu
/* An anonymous sub's "&" slot is visible everywhere. */
#define PAD_ANON_SEQ_LOW  1u
#define PAD_ANON_SEQ_HIGH 0xFFFFFFFFu

/* Name flags: the marker bit tells pad names from ordinary values, whose
 * same bits mean other things. */
#define SVpad_NAMEMARK SVpad_NAME
static_assert(SVpad_NAMEMARK == 0x40000000 && SVpad_TYPED == 0x20000 &&
              SVpad_OUR == 0x40000 && SVpad_STATE == 0x10000, "pad name flag bits");

/* The two 32-bit fields of a name, in its number slot (LOW first): the
 * introspection extension reads them there. */
#define COP_SEQ_RANGE_LOW(sv)    (((XPVNV*)SvANY(sv))->xnv_u.xpad_cop_seq.xlow)
#define COP_SEQ_RANGE_HIGH(sv)   (((XPVNV*)SvANY(sv))->xnv_u.xpad_cop_seq.xhigh)
#define PARENT_PAD_INDEX(sv)     COP_SEQ_RANGE_LOW(sv)
#define PARENT_FAKELEX_FLAGS(sv) COP_SEQ_RANGE_HIGH(sv)
#define SvPAD_TYPED(sv) ((SvFLAGS(sv) & (SVpad_NAMEMARK | SVpad_TYPED)) == (SVpad_NAMEMARK | SVpad_TYPED))
#define SvPAD_OUR(sv)   ((SvFLAGS(sv) & (SVpad_NAMEMARK | SVpad_OUR)) == (SVpad_NAMEMARK | SVpad_OUR))
#define SvPAD_STATE(sv) ((SvFLAGS(sv) & (SVpad_NAMEMARK | SVpad_STATE)) == (SVpad_NAMEMARK | SVpad_STATE))
#define SvOURSTASH(sv)  (((XPVMG*)SvANY(sv))->xmg_u.xmg_ourstash)

/* Fake-lexical flags: how the owner of a captured entry gets its value. */
#define PAD_FAKELEX_ANON  1   /* anonymous: captures when cloned */
#define PAD_FAKELEX_MULTI 2   /* named sub that may run as several instances */

#define PADNEW_CLONE   1
#define PADNEW_SAVE    2
#define PADNEW_SAVESUB 4
#define PADADD_OUR          1
#define PADADD_STATE        2
#define PADADD_NO_DUP_CHECK 4
#define PADTIDY_SUB      0
#define PADTIDY_SUBCLONE 1
#define PADTIDY_FORMAT   2

VESK_EXTERN_C_BEGIN
/* The pad of the code being compiled, and of the code running. */
VK_EXPORT extern AV* VK_comppad;
VK_EXPORT extern SV** VK_curpad;
VK_EXPORT extern AV* VK_comppad_name;
VK_EXPORT extern CV* VK_compcv;
VK_EXPORT extern I32 VK_padix;
VK_EXPORT extern I32 VK_padix_floor;
VK_EXPORT extern I32 VK_comppad_name_fill;
VK_EXPORT extern I32 VK_comppad_name_floor;
VK_EXPORT extern I32 VK_min_intro_pending;
VK_EXPORT extern I32 VK_max_intro_pending;
VK_EXPORT extern U32 VK_cop_seqmax;
VK_EXPORT extern bool VK_pad_reset_pending;
VK_EXPORT extern bool VK_cv_has_eval;

VK_EXPORT PADLIST* Vesk_pad_new(int flags);
VK_EXPORT PADOFFSET Vesk_pad_alloc(I32 optype, U32 tmptype);
VK_EXPORT PADOFFSET Vesk_pad_add_name(const char* name, STRLEN len, U32 flags, HV* typestash,
                                      HV* ourstash);
VK_EXPORT PADOFFSET Vesk_pad_add_anon(SV* sv, I32 op_type);
VK_EXPORT PADOFFSET Vesk_pad_findmy(const char* name, STRLEN len, U32 flags);
VK_EXPORT PADOFFSET Vesk_find_rundefsvoffset(void);
VK_EXPORT void Vesk_pad_block_start(int full);
VK_EXPORT U32  Vesk_intro_my(void);
VK_EXPORT void Vesk_pad_leavemy(void);
VK_EXPORT void Vesk_pad_free(PADOFFSET po);
VK_EXPORT void Vesk_pad_swipe(PADOFFSET po, bool refadjust);
VK_EXPORT void Vesk_pad_tidy(int type);
VK_EXPORT void Vesk_pad_undef(CV* cv);
VK_EXPORT HV*  Vesk_pad_compname_type(PADOFFSET po);
VK_EXPORT void Vesk_do_dump_pad(I32 level, VeskIO* file, PADLIST* padlist, int full);

/* Closures and recursion. */
VK_EXPORT CV*  Vesk_cv_clone(CV* proto);
VK_EXPORT void Vesk_pad_push(PADLIST* padlist, int depth);
VK_EXPORT void Vesk_pad_fixup_inner_anons(PADLIST* padlist, CV* old_cv, CV* new_cv);
/* Empties a code value: its op tree, prototype, glob and pad list. */
VK_EXPORT void Vesk_cv_undef(CV* cv);
VESK_EXTERN_C_END

#define PAD_SV(po) (VK_curpad[po])
/* The name list and the pad of depth d of a pad list. */
#define PADLIST_NAMES(pl)  ((AV*)AvARRAY((AV*)(pl))[0])
#define PADLIST_PAD(pl, d) ((AV*)AvARRAY((AV*)(pl))[d])
