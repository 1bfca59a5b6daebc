# Unicode property and case tables for the swash loader, generated from the
# system's Unicode Character Database (Debian's unicode-data package).
set(VESK_UCD_DIR "/usr/share/unicode" CACHE PATH "Unicode Character Database directory")
set(_uni_out "${CMAKE_BINARY_DIR}/gen")
set(_uni_inputs "")
foreach(f UnicodeData.txt DerivedAge.txt Scripts.txt Blocks.txt PropList.txt
          DerivedCoreProperties.txt CaseFolding.txt SpecialCasing.txt
          PropertyAliases.txt PropertyValueAliases.txt HangulSyllableType.txt
          auxiliary/GraphemeBreakProperty.txt)
  list(APPEND _uni_inputs "${VESK_UCD_DIR}/${f}")
endforeach()
add_custom_command(
  OUTPUT "${_uni_out}/unicode_tables.h" "${_uni_out}/unicode_tables.cpp"
  COMMAND ${Python3_EXECUTABLE} "${CMAKE_SOURCE_DIR}/tools/gen_unicode.py"
          "${VESK_UCD_DIR}" "${_uni_out}"
  DEPENDS "${CMAKE_SOURCE_DIR}/tools/gen_unicode.py" ${_uni_inputs}
  COMMENT "Generating Unicode tables"
  VERBATIM)
list(APPEND VESK_CORE_GENERATED "${_uni_out}/unicode_tables.h" "${_uni_out}/unicode_tables.cpp")
