/* veskmain.cpp: the vesk program's entry point.
 *
 * The interpreter's life runs in a fixed order: process start, construct,
 * parse, run (only when the parse succeeded), hand every signal still
 * routed to the interpreter back to its default, destruct, free, process
 * end. The exit status is always the one destruction leaves. */
#include "vesk.h"

#include <cerrno>

#include <csignal>
#include <cstdlib>

extern "C" {
int vesk_parse(VeskInterpreter* my_vesk, XSINIT_t xsinit, int argc, char** argv, char** env);
extern void (*VK_csighandlerp)(int);
bool Vesk_rsignal_was_set(int signo);
/* The dynamic loader's boot function, from its own unit. */
void boot_RiraZivive(CV* cv);
CV* Vesk_newXS(const char* name, XSUBADDR_t subaddr, const char* filename);
}

/* Registers the dynamic loader's boot function under its package. */
static void xs_init(void) {
    Vesk_newXS("RiraZivive::boot_RiraZivive", boot_RiraZivive, __FILE__);
}

/* Highest signal number of this system plus one (Linux: 65). */
static constexpr int SIGNAL_COUNT = NSIG;

static void S_reset_own_signal_handlers(void) {
    if (!VK_csighandlerp)
        return;
    /* Numbers the C library keeps for itself answer EINVAL; errno must
     * still hold what the program left in it, since an error during
     * destruction exits with it. */
    const int saved_errno = errno;
    for (int sig = 1; sig < SIGNAL_COUNT; sig++) {
        struct sigaction cur;
        if (Vesk_rsignal_was_set(sig) && sigaction(sig, nullptr, &cur) == 0 &&
            cur.sa_handler == VK_csighandlerp)
            signal(sig, SIG_DFL);
    }
    errno = saved_errno;
}

int main(int argc, char** argv, char** env) {
    VK_use_safe_putenv = 0;
    /* Code outside the core reaches this program only through the loader
     * of compiled extensions, which loads the locale categories start-up
     * left for later first. */
    VK_locale_lazy = true;
    Vesk_sys_init3(&argc, &argv, &env);
    VeskInterpreter* my_vesk = vesk_alloc();
    if (!my_vesk)
        exit(1);
    vesk_construct(my_vesk);
    VK_vesk_destruct_level = 0;
    VK_exit_flags |= VESK_EXIT_DESTRUCT_END;
    if (!vesk_parse(my_vesk, xs_init, argc, argv, nullptr))
        vesk_run(my_vesk);
    S_reset_own_signal_handlers();
    const int status = vesk_destruct(my_vesk);
    vesk_free(my_vesk);
    Vesk_sys_term();
    exit(status);
}
