# SPDX-License-Identifier: MIT
# Installs the system-shutdown hook and its configuration with the paths
# of this install, known only now: cpack installs with the prefix /usr,
# a user maybe with /usr/local.  Set beforehand: zelk_bindir,
# zelk_shutdown_dir, zelk_source, zelk_binary.
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(zelk_sysconfdir /etc) # as GNUInstallDirs has it for /usr
else()
  set(zelk_sysconfdir "${CMAKE_INSTALL_PREFIX}/etc")
endif()
set(ZELK_CONFIG "${zelk_sysconfdir}/default/zelk-tools")
set(ZELK_POWEROFF "${CMAKE_INSTALL_PREFIX}/${zelk_bindir}/ZelkPowerOff")
include("${zelk_source}/packaging/systemd-dir.cmake")
zelk_systemd_destination("${zelk_shutdown_dir}" zelk_hook_dir)
zelk_warn_unless_systemd_reads(zelk-poweroff "${zelk_hook_dir}" systemdshutdowndir ZELK_SHUTDOWN_DIR)
# The hook holds both paths in single quotes: each ' in them is written
# as '\'' (end the quote, a quoted ', quote again), so any path is safe.
string(REPLACE "'" "'\\''" ZELK_CONFIG "${ZELK_CONFIG}")
string(REPLACE "'" "'\\''" ZELK_POWEROFF "${ZELK_POWEROFF}")
configure_file("${zelk_source}/packaging/zelk-poweroff.in" "${zelk_binary}/install/zelk-poweroff" @ONLY)
file(INSTALL "${zelk_binary}/install/zelk-poweroff" DESTINATION "${zelk_hook_dir}"
  FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
file(INSTALL "${zelk_source}/packaging/zelk-tools.default" DESTINATION "${zelk_sysconfdir}/default"
  RENAME zelk-tools)
