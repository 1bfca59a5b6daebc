/* Stand-ins for services whose units have not landed yet. Each is weak:
 * the real definition, once linked in, replaces it. */
#include "vesk.h"

extern "C" {
__attribute__((weak)) volatile int VK_sig_pending = 0;
__attribute__((weak)) void Vesk_despatch_signals(void) {}
__attribute__((weak)) MGVTBL VK_vtbl_utf8 = {};
__attribute__((weak)) MGVTBL VK_vtbl_collxfrm = {};
__attribute__((weak)) U32 VK_collation_ix = 0;
__attribute__((weak)) bool VK_collation_standard = true;
__attribute__((weak)) char* Vesk_mem_collxfrm(const char*, STRLEN, STRLEN*) { return nullptr; }
}
