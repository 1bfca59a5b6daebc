/* scope.cpp: the interpreter's stacks, scopes and the temporaries stack.
 *
 * Stacks grow and may move: depths are kept as indexes, never addresses.
 */
#include "vesk.h"

/* ====================================================================== */
/* Temporaries stack                                                      */
/* ====================================================================== */
/* Every entry above VK_tmps_floor owns one count of its value; cleanup
 * takes an entry off (slot cleared, index lowered) before releasing it, so
 * a destructor run by the release sees a consistent stack. */

SV** VK_tmps_stack = nullptr;
I32  VK_tmps_ix = -1;
I32  VK_tmps_floor = -1;
I32  VK_tmps_max = 0;

void Vesk_tmps_grow(I32 n)
{
    const I32 step = n >= TMPS_GROW_SMALL ? n
                   : (VK_tmps_max < TMPS_GROW_BIG_AT ? TMPS_GROW_SMALL : TMPS_GROW_BIG);
    I64 new_max = (I64)VK_tmps_ix + step + 1;
    if (new_max > I32_MAX)
        Vesk_croak_memory_wrap();
    VK_tmps_max = (I32)new_max;
    VK_tmps_stack = (SV**)Vesk_safesysrealloc(VK_tmps_stack,
                                              Vesk_mem_size((MEM_SIZE)VK_tmps_max, sizeof(SV*)));
}

void Vesk_free_tmps(void)
{
    while (VK_tmps_ix > VK_tmps_floor) {
        SV* const sv = VK_tmps_stack[VK_tmps_ix];
        VK_tmps_stack[VK_tmps_ix--] = nullptr;
        if (sv && sv != &VK_sv_undef) {
            SvTEMP_off(sv);
            SvREFCNT_dec(sv);
        }
    }
}
