# Regex node-kind tables: tools/regnodes.txt -> gen/regnodes.h.
set(_regnodes_out "${CMAKE_BINARY_DIR}/gen/regnodes.h")
add_custom_command(
  OUTPUT "${_regnodes_out}"
  COMMAND ${Python3_EXECUTABLE} "${CMAKE_SOURCE_DIR}/tools/gen_regnodes.py"
          "${CMAKE_SOURCE_DIR}/tools/regnodes.txt" "${_regnodes_out}"
  DEPENDS "${CMAKE_SOURCE_DIR}/tools/gen_regnodes.py" "${CMAKE_SOURCE_DIR}/tools/regnodes.txt"
  COMMENT "Generating regex node tables"
  VERBATIM)
list(APPEND VESK_CORE_GENERATED "${_regnodes_out}")
