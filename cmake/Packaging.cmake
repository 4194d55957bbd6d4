# `cpack -G DEB` in the build folder makes one Debian package of the installed
# tree: programs, systemd units, man pages, libtamsor with its headers, CMake
# package and pkg-config file. The shared-library dependencies are found by
# dpkg-shlibdeps; the MIME type table is read at run time.
set(CPACK_PACKAGE_NAME tamsor)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Velmora")
set(CPACK_PACKAGE_CONTACT "Tamsor developers <tamsor@velmora.com>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "Device-diagnostics availability service, its client library and tools")
# The package installs where the build was configured to (configure with
# -DCMAKE_INSTALL_PREFIX=/usr for a system package): the service unit names
# the installed tamsord by that prefix.
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${TAMSOR_BUILD_NUMBER})
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "media-types")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "systemd")
include(CPack)
