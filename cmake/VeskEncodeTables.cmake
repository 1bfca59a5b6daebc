# The compiled encoding tables of a library: tools/gen_encode_tables.py
# turns its tables/manifest and the mapping files it names into one C++
# unit per manifest unit plus <library>_tables.h, all under the build
# directory's gen/ (which vesk_add_extension puts on the include path).
#
#   vesk_encoding_tables(<out-var> <library>)
#
# sets <out-var> to the generated units, and appends them to the global
# property VESK_ENCODING_TABLE_SOURCES (the table tests compile them too).
include_guard(GLOBAL)

function(vesk_encoding_tables out_var library)
  set(srcdir "${CMAKE_CURRENT_SOURCE_DIR}")
  set(manifest "${srcdir}/tables/manifest")
  set(gendir "${CMAKE_CURRENT_BINARY_DIR}/gen")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${manifest}")
  file(STRINGS "${manifest}" lines REGEX "^[^#]")
  set(units "")
  set(maps "")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "[ \t]+" ";" fields "${line}")
    list(LENGTH fields n)
    if(n EQUAL 4)
      list(GET fields 0 unit)
      list(GET fields 3 map)
      list(APPEND units "${gendir}/${unit}.cpp")
      list(APPEND maps "${srcdir}/tables/${map}")
    endif()
  endforeach()
  list(REMOVE_DUPLICATES units)
  add_custom_command(
    OUTPUT ${units} "${gendir}/${library}_tables.h"
    COMMAND ${Python3_EXECUTABLE} "${CMAKE_SOURCE_DIR}/tools/gen_encode_tables.py"
            "${manifest}" "${gendir}" "${library}"
    DEPENDS "${CMAKE_SOURCE_DIR}/tools/gen_encode_tables.py" "${manifest}" ${maps}
    COMMENT "Generating the ${library} encoding tables"
    VERBATIM)
  set_property(GLOBAL APPEND PROPERTY VESK_ENCODING_TABLE_SOURCES ${units})
  set_property(GLOBAL APPEND PROPERTY VESK_ENCODING_TABLE_DIRS "${gendir}")
  set(${out_var} ${units} "${gendir}/${library}_tables.h" PARENT_SCOPE)
endfunction()
