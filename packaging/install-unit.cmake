# SPDX-License-Identifier: MIT
# Installs the fan control's systemd unit with the path of this install's
# program, known only now (cpack installs with the prefix /usr, a user
# maybe with /usr/local).  Set beforehand: zelk_sbindir, zelk_unit_dir,
# zelk_source, zelk_binary.
set(ZELK_FANCONTROL "${CMAKE_INSTALL_PREFIX}/${zelk_sbindir}/zelk-fancontrol")
include("${zelk_source}/packaging/systemd-dir.cmake")
zelk_systemd_destination("${zelk_unit_dir}" zelk_unit_destination)
# systemd reads units from a path of directories, /usr/local/lib/systemd/system
# among them: the warning, naming the package's directory, is for one
# outside that path.
find_program(zelk_pkg_config NAMES pkg-config pkgconf)
execute_process(COMMAND "${zelk_pkg_config}" --variable=systemdsystemunitpath systemd
  RESULT_VARIABLE status OUTPUT_VARIABLE unit_path ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
set(zelk_unit_dir_read FALSE)
if(status EQUAL 0)
  zelk_resolved_path("${zelk_unit_destination}" ours)
  string(REPLACE ":" ";" unit_path "${unit_path}")
  foreach(dir IN LISTS unit_path)
    if(dir MATCHES "^/")
      zelk_resolved_path("${dir}" theirs)
      if(ours STREQUAL theirs)
        set(zelk_unit_dir_read TRUE)
      endif()
    endif()
  endforeach()
endif()
if(NOT zelk_unit_dir_read)
  zelk_warn_unless_systemd_reads(zelk-fancontrol.service "${zelk_unit_destination}"
    systemdsystemunitdir ZELK_UNIT_DIR)
endif()
configure_file("${zelk_source}/packaging/zelk-fancontrol.service.in"
  "${zelk_binary}/install/zelk-fancontrol.service" @ONLY)
file(INSTALL "${zelk_binary}/install/zelk-fancontrol.service" DESTINATION "${zelk_unit_destination}"
  FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
