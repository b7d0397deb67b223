# SPDX-License-Identifier: MIT
# Run by CPack once the install is staged: puts back the install manifest
# that the user's own install left (kept by cpack-before.cmake), so that
# `cmake --build build --target uninstall` still removes that install and
# not the package's /usr paths.
set(zelk_manifest "${CPACK_ZELK_BINARY_DIR}/install_manifest.txt")
set(zelk_saved "${CPACK_ZELK_BINARY_DIR}/packaging/install_manifest.before-cpack")
if(EXISTS "${zelk_saved}")
  file(RENAME "${zelk_saved}" "${zelk_manifest}")
else()
  file(REMOVE "${zelk_manifest}")
endif()
