# The parser tables and actions, generated from the grammar with bison.
find_program(BISON_EXECUTABLE bison REQUIRED)
set(_yy_gen "${CMAKE_BINARY_DIR}/gen")
add_custom_command(
  OUTPUT "${_yy_gen}/vesky_tables.h" "${_yy_gen}/vesky_actions.inc"
  COMMAND ${Python3_EXECUTABLE} "${CMAKE_SOURCE_DIR}/tools/gen_parser.py"
          ${BISON_EXECUTABLE} "${CMAKE_SOURCE_DIR}/src/lexer/vesky.y" "${_yy_gen}"
  DEPENDS "${CMAKE_SOURCE_DIR}/tools/gen_parser.py" "${CMAKE_SOURCE_DIR}/src/lexer/vesky.y"
  COMMENT "Generating parser tables from the grammar")
list(APPEND VESK_CORE_GENERATED "${_yy_gen}/vesky_tables.h" "${_yy_gen}/vesky_actions.inc")
