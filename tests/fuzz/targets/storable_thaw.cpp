/* The image reader on arbitrary bytes: each input is thawed as a memory
 * image by Storable::mretrieve inside an eval. Storable is loaded once,
 * the way a script loads it (its script half and its library from the
 * build tree); every input runs in a scope of its own so that what it
 * builds is freed before the next. An input may give undef or raise one
 * of the reader's errors; it must never crash, read outside the image,
 * leak, or allocate far beyond its own size.
 *
 * The seeds are images written by freeze and nfreeze (scalars of every
 * record kind, nesting, sharing and cycles, weak and overloaded
 * references, blessed and hooked objects, restricted and UTF-8 keys,
 * tied containers) and two images of the old layouts. */
#include "vesk.h"
#include "xsub.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>

extern "C" {
int vesk_parse(VeskInterpreter* my_vesk, XSINIT_t xsinit, int argc, char** argv, char** env);
void boot_RiraZivive(CV* cv);
}

static void S_xs_init(void) {
    Vesk_newXS("RiraZivive::boot_RiraZivive", boot_RiraZivive, __FILE__);
}

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    Vesk_sys_init(argc, argv);
    VeskInterpreter* const vesk = vesk_alloc();
    vesk_construct(vesk);
    static char prog[] = "fuzz_storable_thaw";
    static char dash_e[] = "-e";
    static char body[] = "use Storable (); 1";
    char* args[] = {prog, dash_e, body, nullptr};
    if (vesk_parse(vesk, S_xs_init, 3, args, nullptr) != 0 ||
        !Vesk_get_cv("Storable::mretrieve", 0)) {
        fprintf(stderr, "fuzz_storable_thaw: Storable does not load\n");
        abort();
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ENTER;
    SAVETMPS;
    SV* const image = Vesk_sv_2mortal(Vesk_newSVpvn((const char*)data, size));
    dSP;
    PUSHMARK(sp);
    XPUSHs(image);
    PUTBACK;
    (void)Vesk_call_pv("Storable::mretrieve", G_SCALAR | G_EVAL | G_DISCARD);
    FREETMPS;
    LEAVE;
    return 0;
}
