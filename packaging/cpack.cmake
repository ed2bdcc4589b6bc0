# SPDX-License-Identifier: GPL-2.0-or-later
# The Debian package: `cpack -G DEB` in a release build packs what `cmake --install` installs,
# under /usr, and adds what Debian wants in every package (see debian-files.cmake.in).

# A packager puts their own name and address here: -DHALBO_PACKAGE_MAINTAINER="Name <mail>".
set(HALBO_PACKAGE_MAINTAINER "Halbo developers <halbo@localhost>"
    CACHE STRING "Maintainer field of the Debian package")

set(CPACK_PACKAGE_NAME halbo)
# The package carries Halbo's version; Dunel and Torvane keep their own (dunel --version).
set(CPACK_PACKAGE_VERSION 1.04)
set(CPACK_PACKAGE_VENDOR "Halbo developers")
set(CPACK_PACKAGE_CONTACT "${HALBO_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "echomail forwarder for FidoNet nodes that run Squish")
set(CPACK_PACKAGE_DESCRIPTION
    "Halbo forwards the new echomail of the areas that a node flags in its Squish\n"
    "configuration to the links of each area, as FidoNet type 2+ packets for the\n"
    "packer or mailer. Private messages go only to the links that the flag names\n"
    "and to the point that a Remap line assigns to the addressee. Dunel comments\n"
    "the flagged EchoArea lines out of the Squish configuration before a tosser\n"
    "run that must not export those areas, and Torvane puts them back after it.")
string(REPLACE ";" "" CPACK_PACKAGE_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION}")

set(CPACK_GENERATOR DEB)  # also what a plain `cpack` makes
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${HALBO_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)  # halbo_1.04_amd64.deb
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
# Folders that the install creates get 0755 whatever the umask of the build.
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

configure_file(${CMAKE_CURRENT_LIST_DIR}/changelog.in ${CMAKE_CURRENT_BINARY_DIR}/changelog @ONLY)
configure_file(${CMAKE_CURRENT_LIST_DIR}/debian-files.cmake.in
               ${CMAKE_CURRENT_BINARY_DIR}/debian-files.cmake @ONLY)
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_BINARY_DIR}/debian-files.cmake)

include(CPack)
