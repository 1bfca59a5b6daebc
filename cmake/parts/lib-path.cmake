# A build tree runs its modules from the source tree: lib/ there is the
# compiled-in private library directory of every target built here.
add_compile_definitions(VESK_PRIVLIB_BUILD="${CMAKE_SOURCE_DIR}/lib")
