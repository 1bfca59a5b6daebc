/* thaw.cpp: the fuzz target of the image reader. One interpreter is made
 * once, with the serialiser's functions registered from the compiled-in
 * library; every input is then read as a memory image by
 * Storable::mretrieve inside an eval, in a scope of its own, so that what
 * an input builds is freed before the next one. An input may make the
 * reader return undef or raise its errors; it must never crash, read out
 * of bounds, leak or allocate far beyond its size. */
#include <cstdint>
#include "vesk.h"
#include "xsub.h"

extern "C" void boot_Storable(CV* cv);

static VeskInterpreter* S_vesk;

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    Vesk_sys_init(argc, argv);
    S_vesk = vesk_alloc();
    vesk_construct(S_vesk);
    static char prog[] = "fuzz_thaw";
    static char dash_e[] = "-e";
    static char body[] = "0";
    char* args[] = {prog, dash_e, body, nullptr};
    if (vesk_parse(S_vesk, nullptr, 3, args, nullptr) != 0)
        return 1;
    (void)Vesk_newXS("Storable::bootstrap", boot_Storable, __FILE__);
    dSP;
    PUSHMARK(sp);
    XPUSHs(Vesk_sv_2mortal(Vesk_newSVpvs("Storable")));
    PUTBACK;
    (void)Vesk_call_pv("Storable::bootstrap", G_VOID | G_DISCARD);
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
