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
zelk_warn_unless_systemd_reads(zelk-fancontrol.service "${zelk_unit_destination}"
  systemdsystemunitdir ZELK_UNIT_DIR systemdsystemunitpath)
configure_file("${zelk_source}/packaging/zelk-fancontrol.service.in"
  "${zelk_binary}/install/zelk-fancontrol.service" @ONLY)
file(INSTALL "${zelk_binary}/install/zelk-fancontrol.service" DESTINATION "${zelk_unit_destination}"
  FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
