# The op-type tables (names, descriptions, operand words, check routines,
# run-time bodies) come from one data file through tools/gen_opcodes.py.
set(VESK_OPCODES_DATA "${CMAKE_SOURCE_DIR}/tools/data/opcodes.tsv")
set(VESK_OPCODES_GEN "${CMAKE_SOURCE_DIR}/tools/gen_opcodes.py")
set(VESK_OPCODES_OUT "${CMAKE_BINARY_DIR}/gen")
add_custom_command(
  OUTPUT "${VESK_OPCODES_OUT}/opcodes.h" "${VESK_OPCODES_OUT}/opcodes.cpp"
  COMMAND ${Python3_EXECUTABLE} ${VESK_OPCODES_GEN} ${VESK_OPCODES_DATA} ${VESK_OPCODES_OUT}
  DEPENDS ${VESK_OPCODES_DATA} ${VESK_OPCODES_GEN}
  COMMENT "Generating the op-type tables"
  VERBATIM)
list(APPEND VESK_CORE_GENERATED "${VESK_OPCODES_OUT}/opcodes.h" "${VESK_OPCODES_OUT}/opcodes.cpp")
