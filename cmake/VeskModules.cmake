# Modules generated for this system: Errno (the error numbers of its
# <errno.h>) and Config (the configuration, with the module directories of
# the build tree, or of the prefix the tree is installed under).
set(_errno "${VESK_BUILD_LIBDIR}/Errno.vkm")
add_custom_command(
  OUTPUT "${_errno}"
  COMMAND ${Python3_EXECUTABLE} "${CMAKE_SOURCE_DIR}/tools/gen_errno.py" ${CMAKE_C_COMPILER} "${_errno}"
  DEPENDS "${CMAKE_SOURCE_DIR}/tools/gen_errno.py"
  COMMENT "Generating Errno from the system's error numbers"
  VERBATIM)
set(_config "${VESK_BUILD_LIBDIR}/Config.vkm")
add_custom_command(
  OUTPUT "${_config}"
  COMMAND ${Python3_EXECUTABLE} "${CMAKE_SOURCE_DIR}/tools/gen_config.py" ${CMAKE_C_COMPILER}
          "${_config}" --prefix "${CMAKE_INSTALL_PREFIX}"
          --privlib "${CMAKE_SOURCE_DIR}/lib" --archlib "${VESK_BUILD_LIBDIR}"
  DEPENDS "${CMAKE_SOURCE_DIR}/tools/gen_config.py"
  COMMENT "Generating Config"
  VERBATIM)
add_custom_target(vesk_generated_modules ALL DEPENDS "${_errno}" "${_config}")
install(FILES "${_errno}" DESTINATION "${VESK_INSTALL_ARCHLIB}")
# Config names the prefix given at install time.
install(CODE "execute_process(COMMAND \"${Python3_EXECUTABLE}\" \"${CMAKE_SOURCE_DIR}/tools/gen_config.py\"
  \"${CMAKE_C_COMPILER}\" \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${VESK_INSTALL_ARCHLIB}/Config.vkm\"
  --prefix \"\${CMAKE_INSTALL_PREFIX}\" COMMAND_ERROR_IS_FATAL ANY)
message(STATUS \"Installing: \$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${VESK_INSTALL_ARCHLIB}/Config.vkm\")")
