# Fuzz targets (libFuzzer): ext/<Pkg-Name>/fuzz/CMakeLists.txt declares
# each with
#
#   vesk_add_fuzz_target(thaw SOURCES thaw.cpp ../Storable.cpp
#                        CORPUS corpus RUNS 4000)
#
# libFuzzer needs clang, the main build is g++: the targets are built in a
# build tree of their own (build/fuzz), configured from this same source
# tree with clang and VESK_FUZZ_ONLY, which builds the interpreter core
# with AddressSanitizer and UndefinedBehaviorSanitizer and the fuzz
# targets, nothing else. The main build drives that tree as an external
# project (only when a clang is installed) and registers one test per
# target: a short run of fixed length from the seed corpus kept beside the
# target. The corpus is only read; new inputs go to the test's work
# directory.

function(vesk_add_fuzz_target name)
  cmake_parse_arguments(F "" "CORPUS;RUNS" "SOURCES" ${ARGN})
  if(VESK_FUZZ_ONLY)
    add_executable(fuzz_${name} ${F_SOURCES} "${CMAKE_SOURCE_DIR}/ext/support/extsupport.cpp")
    target_include_directories(fuzz_${name} PRIVATE "${CMAKE_SOURCE_DIR}/ext/support")
    target_link_libraries(fuzz_${name} PRIVATE vesk_core)
    target_compile_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
    target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
    set_target_properties(fuzz_${name} PROPERTIES ENABLE_EXPORTS ON
      RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}")
  else()
    add_test(NAME fuzz/${name}
      COMMAND ${Python3_EXECUTABLE} "${CMAKE_SOURCE_DIR}/tools/run-fuzz"
              "${VESK_FUZZ_BINDIR}/fuzz_${name}" "${CMAKE_CURRENT_SOURCE_DIR}/${F_CORPUS}"
              "${F_RUNS}" "${CMAKE_BINARY_DIR}/fuzz-work/${name}")
  endif()
endfunction()

file(GLOB VESK_FUZZ_DIRS CONFIGURE_DEPENDS LIST_DIRECTORIES true "${CMAKE_SOURCE_DIR}/ext/*/fuzz")

# Adds every fuzz directory, its build directory under the prefix.
function(vesk_add_fuzz_dirs prefix)
  foreach(dir IN LISTS VESK_FUZZ_DIRS)
    if(EXISTS ${dir}/CMakeLists.txt)
      file(RELATIVE_PATH rel "${CMAKE_SOURCE_DIR}" "${dir}")
      add_subdirectory(${dir} "${prefix}/${rel}")
    endif()
  endforeach()
endfunction()

if(VESK_FUZZ_ONLY)
  vesk_add_fuzz_dirs("${CMAKE_BINARY_DIR}")
  return()
endif()

find_program(VESK_CLANGXX NAMES clang++-14 clang++)
find_program(VESK_CLANG NAMES clang-14 clang)
if(NOT VESK_TESTS OR NOT VESK_CLANGXX OR NOT VESK_CLANG OR NOT VESK_FUZZ_DIRS)
  return()
endif()
include(ExternalProject)
set(VESK_FUZZ_BINDIR "${CMAKE_BINARY_DIR}/fuzz")
# A few jobs of its own: the main build runs beside it.
set(VESK_FUZZ_JOBS 4)
ExternalProject_Add(vesk_fuzz
  SOURCE_DIR "${CMAKE_SOURCE_DIR}"
  BINARY_DIR "${VESK_FUZZ_BINDIR}"
  CMAKE_ARGS -DCMAKE_C_COMPILER=${VESK_CLANG} -DCMAKE_CXX_COMPILER=${VESK_CLANGXX}
             -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVESK_SANITIZE=ON -DVESK_FUZZ_ONLY=ON
             -DVESK_TESTS=OFF -DVESK_BENCH=OFF
  BUILD_COMMAND ${CMAKE_COMMAND} --build <BINARY_DIR> -j ${VESK_FUZZ_JOBS}
  INSTALL_COMMAND ""
  BUILD_ALWAYS ON)
vesk_add_fuzz_dirs("${CMAKE_BINARY_DIR}/fuzz-tests")
