/* veskmain.cpp: the vesk program's entry point. */
#include "vesk.h"

int main(int argc, char** argv) {
    (void)argc;
    (void)argv;
    return 0;
}
