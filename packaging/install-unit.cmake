# SPDX-License-Identifier: MIT
# Installs the services' systemd units with the paths of this install's
# programs, known only now (cpack installs with the prefix /usr, a user
# maybe with /usr/local).  Set beforehand: zelk_unit_dir, zelk_source,
# zelk_binary, and zelk_units, the rows' units as UNIT=PROGRAM (the
# program's path under the prefix), from which packaging/UNIT.in is made
# with @ZELK_SERVICE@ its program's installed path.
include("${zelk_source}/packaging/systemd-dir.cmake")
zelk_systemd_destination("${zelk_unit_dir}" zelk_unit_destination)
foreach(row IN LISTS zelk_units)
  string(REPLACE "=" ";" row "${row}")
  list(GET row 0 unit)
  list(GET row 1 program)
  set(ZELK_SERVICE "${CMAKE_INSTALL_PREFIX}/${program}")
  # systemd reads units from a path of directories, /usr/local/lib/systemd/system
  # among them: the warning, naming the package's directory, is for one
  # outside that path.
  zelk_warn_unless_systemd_reads(${unit} "${zelk_unit_destination}"
    systemdsystemunitdir ZELK_UNIT_DIR systemdsystemunitpath)
  configure_file("${zelk_source}/packaging/${unit}.in" "${zelk_binary}/install/${unit}" @ONLY)
  file(INSTALL "${zelk_binary}/install/${unit}" DESTINATION "${zelk_unit_destination}"
    FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
endforeach()
