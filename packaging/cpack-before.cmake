# SPDX-License-Identifier: MIT
# Run by CPack before it stages the install.  A Debian package is built
# only with what works out its dependencies: without dpkg-shlibdeps CPack
# would build a package with no Depends field, and without file it cannot
# tell the programs apart.  The staged install rewrites the build's
# install_manifest.txt with the package's paths, so a copy of the list the
# user's own install left is kept for cpack-after-stage.cmake to put back.
set(zelk_missing "")
if(CPACK_GENERATOR STREQUAL "DEB")
  foreach(need "dpkg-shlibdeps:dpkg-dev" "file:file")
    string(REPLACE ":" ";" need "${need}")
    list(GET need 0 program)
    list(GET need 1 package)
    # Looked up as dpkg-shlibdeps itself looks up dpkg: on PATH.
    find_program(zelk_found_${program} ${program} NO_CMAKE_SYSTEM_PATH)
    if(NOT zelk_found_${program})
      list(APPEND zelk_missing ${package})
    endif()
  endforeach()
  # The build left zelk-wakeplan out: the package would lack it.
  list(APPEND zelk_missing ${CPACK_ZELK_WAKEPLAN_MISSING})
endif()
if(zelk_missing)
  list(JOIN zelk_missing " " zelk_missing)
  message(FATAL_ERROR "Cannot build the Debian package, these Debian packages are missing: "
    "${zelk_missing} (scripts/setup package installs them).  dpkg-shlibdeps (dpkg-dev) works out "
    "the package's dependencies, file finds the programs for it, and libsystemd-dev (found by "
    "pkg-config) is what zelk-wakeplan is built with.")
endif()

# Built without a maintainer of one's own, the package is ZELK_MAINTAINER's
# default, which lintian rejects (bogus-mail-host): say so, not more.
if(CPACK_GENERATOR STREQUAL "DEB" AND CPACK_DEBIAN_PACKAGE_MAINTAINER MATCHES "@localhost>$")
  message(WARNING "The package's maintainer is ${CPACK_DEBIAN_PACKAGE_MAINTAINER}, which lintian "
    "rejects: set DEBFULLNAME and DEBEMAIL (or ZELK_MAINTAINER) when configuring the build.")
endif()

set(zelk_manifest "${CPACK_ZELK_BINARY_DIR}/install_manifest.txt")
set(zelk_saved "${CPACK_ZELK_BINARY_DIR}/packaging/install_manifest.before-cpack")
file(REMOVE "${zelk_saved}")
if(EXISTS "${zelk_manifest}")
  configure_file("${zelk_manifest}" "${zelk_saved}" COPYONLY)
endif()
