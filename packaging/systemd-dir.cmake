# SPDX-License-Identifier: MIT
# For install scripts: a warning when a file for systemd goes to a
# directory systemd never reads.  The prefix is known only when the
# install runs (cmake --install --prefix), so that is when it is said.
# Include it, then call, DESTDIR left out of the directory:
#   zelk_warn_unless_systemd_reads(FILE DIR PKG_CONFIG_VARIABLE SETTING [READ_VARIABLE])
#   zelk_warn_unless_systemd_reads(zelk-poweroff /usr/local/lib/systemd/system-shutdown
#                                  systemdshutdowndir ZELK_SHUTDOWN_DIR)
# PKG_CONFIG_VARIABLE names the directory the warning proposes; where
# systemd reads from a list of directories (units), READ_VARIABLE names
# that list, and any directory in it will do.
# Without systemd (no pkg-config, or no systemd.pc) nothing is said.

# Where a directory of systemd's, given as set (absolute, or under the
# prefix), lies for this install.  Under the prefix /usr, lib/systemd is
# /lib/systemd, the name Debian 12's systemd package gives its directories:
# on a merged /usr both names are one directory, but dpkg knows it only by
# the name a package registered, and would remove system-shutdown, taking
# it for the package's own, once the package was purged.
function(zelk_systemd_destination dir out)
  if(IS_ABSOLUTE "${dir}")
    set(${out} "${dir}" PARENT_SCOPE)
  elseif(CMAKE_INSTALL_PREFIX STREQUAL "/usr" AND dir MATCHES "^lib/systemd/")
    set(${out} "/${dir}" PARENT_SCOPE)
  else()
    set(${out} "${CMAKE_INSTALL_PREFIX}/${dir}" PARENT_SCOPE)
  endif()
endfunction()

# The path with its symlinks resolved as far as it exists (on a merged
# /usr, /lib/systemd is /usr/lib/systemd), the rest as given.
function(zelk_resolved_path path out)
  get_filename_component(head "${path}" ABSOLUTE)
  set(tail "")
  while(NOT EXISTS "${head}" AND NOT head STREQUAL "/")
    get_filename_component(name "${head}" NAME)
    get_filename_component(head "${head}" DIRECTORY)
    set(tail "/${name}${tail}")
  endwhile()
  get_filename_component(head "${head}" REALPATH)
  if(head STREQUAL "/")
    set(head "")
  endif()
  set(${out} "${head}${tail}" PARENT_SCOPE)
endfunction()

function(zelk_warn_unless_systemd_reads file dir variable setting)
  set(read_variable "${variable}")
  if(ARGC GREATER 4)
    set(read_variable "${ARGV4}")
  endif()
  # Without pkg-config the command fails to run, as without systemd.pc.
  find_program(zelk_pkg_config NAMES pkg-config pkgconf)
  execute_process(COMMAND "${zelk_pkg_config}" "--variable=${variable}" systemd
    RESULT_VARIABLE status OUTPUT_VARIABLE systemd_dir ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
  execute_process(COMMAND "${zelk_pkg_config}" "--variable=${read_variable}" systemd
    RESULT_VARIABLE read_status OUTPUT_VARIABLE read_dirs ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT status EQUAL 0 OR NOT read_status EQUAL 0 OR NOT systemd_dir MATCHES "^/")
    return()
  endif()
  zelk_resolved_path("${dir}" ours)
  string(REPLACE ":" ";" read_dirs "${read_dirs}")
  foreach(read_dir IN LISTS read_dirs)
    if(read_dir MATCHES "^/")
      zelk_resolved_path("${read_dir}" theirs)
      if(ours STREQUAL theirs)
        return()
      endif()
    endif()
  endforeach()
  message(WARNING "${file} goes to ${dir}, which systemd does not read: it reads "
    "${systemd_dir} (pkg-config --variable=${variable} systemd), so ${file} is never used. "
    "Configure with -D${setting}=${systemd_dir} to install it there.")
endfunction()
