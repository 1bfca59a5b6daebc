# crypt() comes from libcrypt; the core library is defined after the
# fragments, so the link is added once the directory has been read.
find_library(VESK_LIBCRYPT crypt REQUIRED)
cmake_language(DEFER CALL target_link_libraries vesk_core PUBLIC ${VESK_LIBCRYPT})
