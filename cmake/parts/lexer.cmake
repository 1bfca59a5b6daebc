# The keyword recogniser and the token set, generated from their data files.
set(_lex_gen "${CMAKE_BINARY_DIR}/gen")
add_custom_command(
  OUTPUT "${_lex_gen}/keywords.cpp" "${_lex_gen}/keywords.h" "${_lex_gen}/tokens.h"
  COMMAND ${Python3_EXECUTABLE} "${CMAKE_SOURCE_DIR}/tools/gen_lexer_tables.py"
          "${CMAKE_SOURCE_DIR}/tools/data/keywords.tsv" "${_lex_gen}/keywords.cpp"
          "${_lex_gen}/keywords.h"
          "${CMAKE_SOURCE_DIR}/tools/data/tokens.tsv" "${_lex_gen}/tokens.h"
  DEPENDS "${CMAKE_SOURCE_DIR}/tools/gen_lexer_tables.py"
          "${CMAKE_SOURCE_DIR}/tools/data/keywords.tsv"
          "${CMAKE_SOURCE_DIR}/tools/data/tokens.tsv"
  COMMENT "Generating keyword recogniser and token set")
list(APPEND VESK_CORE_GENERATED "${_lex_gen}/keywords.cpp" "${_lex_gen}/keywords.h"
     "${_lex_gen}/tokens.h")
