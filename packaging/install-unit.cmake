# SPDX-License-Identifier: MIT
# Installs the services' systemd units with the paths of this install's
# programs, known only now (cpack installs with the prefix /usr, a user
# maybe with /usr/local).  Set beforehand: zelk_sbindir, zelk_unit_dir,
# zelk_source, zelk_binary, zelk_wakeplan (whether zelk-wakeplan was built).
set(ZELK_FANCONTROL "${CMAKE_INSTALL_PREFIX}/${zelk_sbindir}/zelk-fancontrol")
set(ZELK_WAKEPLAN "${CMAKE_INSTALL_PREFIX}/${zelk_sbindir}/zelk-wakeplan")
include("${zelk_source}/packaging/systemd-dir.cmake")
zelk_systemd_destination("${zelk_unit_dir}" zelk_unit_destination)
set(zelk_units zelk-fancontrol.service)
if(zelk_wakeplan)
  list(APPEND zelk_units zelk-wakeplan.service zelk-wakeplan-done.service)
endif()
foreach(unit IN LISTS zelk_units)
  # systemd reads units from a path of directories, /usr/local/lib/systemd/system
  # among them: the warning, naming the package's directory, is for one
  # outside that path.
  zelk_warn_unless_systemd_reads(${unit} "${zelk_unit_destination}"
    systemdsystemunitdir ZELK_UNIT_DIR systemdsystemunitpath)
  configure_file("${zelk_source}/packaging/${unit}.in" "${zelk_binary}/install/${unit}" @ONLY)
  file(INSTALL "${zelk_binary}/install/${unit}" DESTINATION "${zelk_unit_destination}"
    FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
endforeach()
