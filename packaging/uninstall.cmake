# SPDX-License-Identifier: MIT
# The uninstall target: removes every file that the last `cmake --install`
# of this build put there, as its install_manifest.txt lists them, except
# the configuration files an administrator may have edited (the package's
# conffiles, under whatever prefix), which stay, as `dpkg -r` keeps them.
# The manifest names the files without DESTDIR: an install made with
# DESTDIR is removed with the same DESTDIR.  The package's own directories (share/doc/zelk-tools) go
# once empty; no other directory is removed, since others may share it.
#   cmake -DMANIFEST=install_manifest.txt -DCONFFILES=conffiles -P uninstall.cmake
if(NOT EXISTS "${MANIFEST}")
  message(FATAL_ERROR "Nothing to uninstall: ${MANIFEST} is missing (cmake --install writes it).")
endif()
file(STRINGS "${MANIFEST}" installed)
file(STRINGS "${CONFFILES}" conffiles)

# True when path is one of the conffiles, /etc/default/zelk-tools say, as
# PREFIX/etc/default/zelk-tools or DESTDIR/etc/default/zelk-tools.
function(zelk_is_conffile path result)
  set(${result} FALSE PARENT_SCOPE)
  string(LENGTH "${path}" length)
  foreach(conffile IN LISTS conffiles)
    string(LENGTH "${conffile}" n)
    if(length GREATER_EQUAL n)
      math(EXPR start "${length} - ${n}")
      string(SUBSTRING "${path}" ${start} -1 tail)
      if(tail STREQUAL conffile)
        set(${result} TRUE PARENT_SCOPE)
      endif()
    endif()
  endforeach()
endfunction()

set(own_directories "")
foreach(path IN LISTS installed)
  zelk_is_conffile("${path}" keep)
  set(path "$ENV{DESTDIR}${path}")
  if(keep)
    message(STATUS "Kept (configuration): ${path}")
  elseif(EXISTS "${path}" OR IS_SYMLINK "${path}")
    message(STATUS "Removing: ${path}")
    file(REMOVE "${path}")
    get_filename_component(directory "${path}" DIRECTORY)
    get_filename_component(name "${directory}" NAME)
    if(name STREQUAL "zelk-tools")
      list(APPEND own_directories "${directory}")
    endif()
  else()
    message(STATUS "Not there: ${path}")
  endif()
endforeach()
list(REMOVE_DUPLICATES own_directories)
foreach(directory IN LISTS own_directories)
  file(GLOB left LIST_DIRECTORIES true "${directory}/*" "${directory}/.*")
  if(NOT left)
    file(REMOVE_RECURSE "${directory}")
  endif()
endforeach()
