# SPDX-License-Identifier: MIT
# Run by CPack on the staged tree before it is packed: strips the programs
# as dh_strip would, so that no .comment section is left.
file(GLOB_RECURSE programs LIST_DIRECTORIES false "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*/bin/*"
  "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*/sbin/*")
foreach(program IN LISTS programs)
  execute_process(
    COMMAND "${CPACK_ZELK_STRIP}" --remove-section=.comment --remove-section=.note --strip-unneeded "${program}"
    RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "cannot strip ${program}")
  endif()
endforeach()
