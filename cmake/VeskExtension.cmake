# How an extension is built, tested and installed: one call per package,
# from ext/<Pkg-Name>/CMakeLists.txt.
#
#   vesk_add_extension(File::Glob
#     SOURCES Glob.cpp bsd_glob.cpp     # its compiled units
#     [CONSTANTS <name>.constants ...]  # constant tables, generated (below)
#     [LIBRARIES z ...])                # libraries it links
#
# The library of package A::B is lib/auto/A/B/B.so under the build tree's
# lib/ (and under the installed architecture directory), the file the
# loader's script half looks for. Everything under the package's lib/ (its
# script half) is copied beside it, so the build tree's vesk loads both
# without installing. Every ext/<Pkg-Name>/t/<name>.vk is a script test.
#
# A CONSTANTS file lists the names of the platform's macros the package
# publishes; tools/gen_constants.py turns it into C++ tables whose values
# come from this system's headers at compile time (see that tool).

set(VESK_BUILD_LIBDIR "${CMAKE_BINARY_DIR}/lib")
include(GNUInstallDirs)
set(VESK_INSTALL_PRIVLIB "lib/vesk5/${PROJECT_VERSION}")
set(VESK_INSTALL_ARCHLIB "lib/vesk5/${PROJECT_VERSION}/x86_64-linux")

# The code every extension shares (argument conversion, the boot epilogue,
# the constant tables' walk, the calendar normaliser, the DBM tie protocol,
# the byte-buffer rules of the compression streams): a static library of
# which each extension links its own copy; it calls the interpreter only
# through its exports. Its symbols stay hidden inside each extension, so
# that no extension binds to another's copy: the table of live records an
# extension keeps there is its own.
add_library(vesk_extsupport STATIC
  "${CMAKE_SOURCE_DIR}/ext/support/extsupport.cpp"
  "${CMAKE_SOURCE_DIR}/ext/support/dbmtie.cpp" "${CMAKE_SOURCE_DIR}/ext/support/extbuffer.cpp")
target_include_directories(vesk_extsupport PUBLIC
  "${CMAKE_SOURCE_DIR}/include" "${CMAKE_SOURCE_DIR}/ext/support" "${CMAKE_BINARY_DIR}/gen")
add_dependencies(vesk_extsupport vesk_generated_headers)
set_target_properties(vesk_extsupport PROPERTIES
  CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)

function(vesk_add_extension package)
  cmake_parse_arguments(X "" "" "SOURCES;CONSTANTS;LIBRARIES" ${ARGN})
  string(REPLACE "::" "/" pkg_path "${package}")
  string(REPLACE "::" "__" pkg_id "${package}")
  string(REGEX REPLACE "^.*::" "" last "${package}")
  set(target "ext_${pkg_id}")
  set(srcdir "${CMAKE_CURRENT_SOURCE_DIR}")
  set(gendir "${CMAKE_CURRENT_BINARY_DIR}/gen")
  file(MAKE_DIRECTORY "${gendir}")

  set(generated "")
  foreach(spec IN LISTS X_CONSTANTS)
    get_filename_component(stem "${spec}" NAME_WE)
    set(out "${gendir}/${stem}_constants.h")
    add_custom_command(
      OUTPUT "${out}"
      COMMAND ${Python3_EXECUTABLE} "${CMAKE_SOURCE_DIR}/tools/gen_constants.py"
              "${srcdir}/${spec}" "${out}"
      DEPENDS "${CMAKE_SOURCE_DIR}/tools/gen_constants.py" "${srcdir}/${spec}"
      COMMENT "Generating the ${package} constants from ${spec}"
      VERBATIM)
    list(APPEND generated "${out}")
  endforeach()

  add_library(${target} MODULE ${X_SOURCES} ${generated})
  target_include_directories(${target} PRIVATE "${srcdir}" "${gendir}")
  target_link_libraries(${target} PRIVATE vesk_extsupport ${X_LIBRARIES})
  set_target_properties(${target} PROPERTIES
    PREFIX "" SUFFIX ".so" OUTPUT_NAME "${last}"
    LIBRARY_OUTPUT_DIRECTORY "${VESK_BUILD_LIBDIR}/auto/${pkg_path}")
  vesk_link_extension(${target})
  add_dependencies(${target} vesk)
  set_property(GLOBAL APPEND PROPERTY VESK_EXTENSION_TARGETS ${target})
  install(TARGETS ${target} LIBRARY DESTINATION "${VESK_INSTALL_ARCHLIB}/auto/${pkg_path}")

  # The script half, copied into the build tree's lib/ and installed.
  file(GLOB_RECURSE modules CONFIGURE_DEPENDS RELATIVE "${srcdir}/lib" "${srcdir}/lib/*")
  set(copies "")
  foreach(rel IN LISTS modules)
    set(dst "${VESK_BUILD_LIBDIR}/${rel}")
    add_custom_command(
      OUTPUT "${dst}"
      COMMAND ${CMAKE_COMMAND} -E copy_if_different "${srcdir}/lib/${rel}" "${dst}"
      DEPENDS "${srcdir}/lib/${rel}"
      VERBATIM)
    list(APPEND copies "${dst}")
    get_filename_component(reldir "${rel}" DIRECTORY)
    install(FILES "${srcdir}/lib/${rel}" DESTINATION "${VESK_INSTALL_ARCHLIB}/${reldir}")
  endforeach()
  if(copies)
    add_custom_target(${target}_lib ALL DEPENDS ${copies})
    add_dependencies(${target} ${target}_lib)
  endif()

  if(VESK_TESTS)
    get_filename_component(dirname "${srcdir}" NAME)
    file(GLOB tests CONFIGURE_DEPENDS "${srcdir}/t/*.vk")
    foreach(script IN LISTS tests)
      get_filename_component(name "${script}" NAME_WE)
      add_test(NAME ext/${dirname}/${name}
        COMMAND ${Python3_EXECUTABLE} "${CMAKE_SOURCE_DIR}/tools/run-script-test"
                $<TARGET_FILE:vesk> ${script})
    endforeach()
  endif()
endfunction()
