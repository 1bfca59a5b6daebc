# Profile-guided optimisation of the Release program.
#
# A Release build (without sanitizers or fuzzing) with VESK_PGO on makes
# the program in three steps, all part of the ordinary build:
#   1. an instrumented build of the program in <build>/pgo/instrumented, a
#      second build tree of the same sources (VESK_PGO_STAGE=generate),
#      where the core and the program are compiled with -fprofile-generate;
#   2. a training run (tools/pgo-train): the instrumented program runs the
#      programs of bench/programs/ at small sizes and writes its profile
#      to <build>/pgo/profile (emptied first, so no run of an older
#      program is mixed in);
#   3. the core and the program of this tree are compiled with
#      -fprofile-use, each object depending on the training's stamp, so a
#      change to any source retrains and recompiles.
# The profile files are named after each object's path relative to its
# build tree (-fprofile-prefix-path), which is the same in both trees.
# Code the training never ran is optimised as it would be without a
# profile (-fprofile-partial-training). The interpreter is one thread, so
# the counters are updated without atomic instructions. The extensions,
# the translator and the tools are built without a profile.
option(VESK_PGO "Release builds: optimise the program with a profile of the benchmark programs" ON)
set(VESK_PGO_STAGE "" CACHE STRING "Internal: 'generate' in the instrumented tree of a profile-guided build")
set(VESK_PGO_PROFILE_DIR "" CACHE PATH "Internal: where the instrumented program writes its profile")

set(_vesk_optimised OFF)
if(CMAKE_BUILD_TYPE STREQUAL "Release" AND NOT VESK_SANITIZE AND NOT VESK_FUZZ)
  set(_vesk_optimised ON)
endif()

if(VESK_PGO_STAGE STREQUAL "generate")
  foreach(target vesk_core vesk)
    target_compile_options(${target} PRIVATE "-fprofile-generate=${VESK_PGO_PROFILE_DIR}"
                           "-fprofile-prefix-path=${CMAKE_BINARY_DIR}")
  endforeach()
  target_link_options(vesk PRIVATE -fprofile-generate)
elseif(VESK_PGO AND _vesk_optimised)
  include(ExternalProject)
  set(_pgo_dir "${CMAKE_BINARY_DIR}/pgo")
  set(_pgo_tree "${_pgo_dir}/instrumented")
  set(_pgo_profile "${_pgo_dir}/profile")
  set(_pgo_stamp "${_pgo_dir}/trained.stamp")
  # The instrumented tree is rebuilt (incrementally) on every build; only
  # the program and the generated modules it loads are made there.
  ExternalProject_Add(vesk_pgo_instrumented
    SOURCE_DIR "${CMAKE_SOURCE_DIR}"
    BINARY_DIR "${_pgo_tree}"
    PREFIX "${_pgo_dir}/ep"
    CMAKE_GENERATOR "${CMAKE_GENERATOR}"
    CMAKE_CACHE_ARGS
      "-DCMAKE_BUILD_TYPE:STRING=Release"
      "-DCMAKE_C_COMPILER:FILEPATH=${CMAKE_C_COMPILER}"
      "-DCMAKE_CXX_COMPILER:FILEPATH=${CMAKE_CXX_COMPILER}"
      # The same code in both trees: a profile only fits the code it was
      # made from.
      "-DCMAKE_C_FLAGS:STRING=${CMAKE_C_FLAGS}"
      "-DCMAKE_CXX_FLAGS:STRING=${CMAKE_CXX_FLAGS}"
      "-DVESK_PGO:BOOL=OFF"
      "-DVESK_PGO_STAGE:STRING=generate"
      "-DVESK_PGO_PROFILE_DIR:PATH=${_pgo_profile}"
      "-DVESK_TESTS:BOOL=OFF"
      "-DVESK_BENCH:BOOL=OFF"
    BUILD_COMMAND ${CMAKE_COMMAND} --build "${_pgo_tree}" --target vesk vesk_generated_modules
    BUILD_ALWAYS ON
    BUILD_BYPRODUCTS "${_pgo_tree}/vesk"
    INSTALL_COMMAND ""
    USES_TERMINAL_CONFIGURE ON
    USES_TERMINAL_BUILD ON)
  file(GLOB _pgo_programs CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/bench/programs/*.vk")
  add_custom_command(
    OUTPUT "${_pgo_stamp}"
    COMMAND ${Python3_EXECUTABLE} "${CMAKE_SOURCE_DIR}/tools/pgo-train"
            "${_pgo_tree}/vesk" "${_pgo_profile}" "${_pgo_stamp}"
    DEPENDS "${_pgo_tree}/vesk" vesk_pgo_instrumented "${CMAKE_SOURCE_DIR}/tools/pgo-train"
            "${CMAKE_SOURCE_DIR}/bench/compare" ${_pgo_programs}
    COMMENT "Training the instrumented program on the benchmark programs"
    VERBATIM)
  add_custom_target(vesk_pgo_train DEPENDS "${_pgo_stamp}")
  set(_pgo_flags "-fprofile-use=${_pgo_profile}" "-fprofile-prefix-path=${CMAKE_BINARY_DIR}"
      -fprofile-partial-training -Wno-missing-profile)
  foreach(target vesk_core vesk)
    target_compile_options(${target} PRIVATE ${_pgo_flags})
    add_dependencies(${target} vesk_pgo_train)
    get_target_property(_srcs ${target} SOURCES)
    set_source_files_properties(${_srcs} PROPERTIES OBJECT_DEPENDS "${_pgo_stamp}")
  endforeach()
  # The link-time optimisation inlines far more along the trained paths,
  # and g++ 12 then reports writes past the declared one-byte tails of
  # records that are allocated longer (shared keys, ops) as overflows.
  target_link_options(vesk PRIVATE -Wno-stringop-overflow)
  # A function's profile also records the path of the file defining it,
  # and the generated sources lie in each tree's own gen/: only that path
  # differs, and the profile applies all the same.
  set(_pgo_generated ${VESK_CORE_GENERATED})
  list(FILTER _pgo_generated INCLUDE REGEX "\\.cpp$")
  set_source_files_properties(${_pgo_generated} PROPERTIES COMPILE_OPTIONS -Wno-coverage-mismatch)
endif()
