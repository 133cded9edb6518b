# The files a Linux install adds beside the programs (manual pages, the
# kestrum-server service and its settings) and the Debian packages that
# `cpack -G DEB` makes from the install:
#   libkestrumclient<soversion>  the library (component "runtime")
#   libkestrumclient-dev         header, .so link, pkg-config and CMake files ("dev")
#   kestrum-tools                kestrum-server, kestrum-get, their manual pages, the service ("tools")
# scripts/package configures a tree for /usr and runs it. Not used for Windows.
include(GNUInstallDirs)

set(KESTRUM_DEB_MAINTAINER "Kestrum client maintainers <maintainers@users.noreply.c-seed-55584aa7.example>"
    CACHE STRING "Maintainer field of the Debian packages")
set(KESTRUM_DEB_RELEASE "1" CACHE STRING "Debian revision of the packages")
# /usr/lib/systemd/system for the /usr prefix, the folder Debian's systemd and lintian expect.
set(KESTRUM_SYSTEMD_UNITDIR "lib/systemd/system" CACHE STRING
    "Folder of the kestrum-server unit, relative to the prefix or absolute")

# The library package is named after the SONAME (Debian policy 8.1):
# libKestrumClient.so.1 -> libkestrumclient1.
get_target_property(_soversion KestrumClient SOVERSION)
set(_runtime_pkg libkestrumclient${_soversion})
set(_dev_pkg libkestrumclient-dev)
set(_tools_pkg kestrum-tools)
set(KESTRUM_DEB_VERSION "${PROJECT_VERSION}-${KESTRUM_DEB_RELEASE}")
set(KESTRUM_MAINTAINER "${KESTRUM_DEB_MAINTAINER}")
set(_pkg_dir ${PROJECT_SOURCE_DIR}/packaging)
set(_out ${PROJECT_BINARY_DIR}/packaging)

# --- Files of the tools ------------------------------------------------------

# Manual pages, compressed the way Debian installs them (gzip -9n: no name or
# time stamp inside, so the same page gives the same bytes).
find_program(KESTRUM_GZIP gzip REQUIRED)
file(MAKE_DIRECTORY ${_out}/man/man1)
set(_man_pages)
foreach(_page kestrum-server.1 kestrum-get.1)
    configure_file(${PROJECT_SOURCE_DIR}/man/${_page}.in ${_out}/man/${_page} @ONLY)
    # In a man1 folder of their own, so MANPATH=<build>/packaging/man finds them.
    add_custom_command(OUTPUT ${_out}/man/man1/${_page}.gz
        COMMAND ${KESTRUM_GZIP} -9n -c ${_out}/man/${_page} > ${_out}/man/man1/${_page}.gz
        DEPENDS ${_out}/man/${_page}
        COMMENT "Compressing ${_page}")
    list(APPEND _man_pages ${_out}/man/man1/${_page}.gz)
endforeach()
add_custom_target(kestrum_man_pages ALL DEPENDS ${_man_pages})
install(FILES ${_man_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tools)

# The service and its settings, in <sysconfdir>/kestrum: /etc for the /usr
# prefix (GNUInstallDirs), <prefix>/etc otherwise, so an install into a
# private prefix stays inside it.
set(KESTRUM_SERVICE_CONF_DIR "${CMAKE_INSTALL_FULL_SYSCONFDIR}/kestrum")
set(KESTRUM_SERVICE_CONF "${KESTRUM_SERVICE_CONF_DIR}/kestrum-server.conf")
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
    set(_conf_dest "${KESTRUM_SERVICE_CONF_DIR}")
else()
    set(_conf_dest "${CMAKE_INSTALL_SYSCONFDIR}/kestrum")
endif()
configure_file(${_pkg_dir}/kestrum-server.service.in ${_out}/kestrum-server.service @ONLY)
configure_file(${_pkg_dir}/kestrum-server.conf.in ${_out}/kestrum-server.conf @ONLY)
install(FILES ${_out}/kestrum-server.service DESTINATION ${KESTRUM_SYSTEMD_UNITDIR} COMPONENT tools)
# kestrum-server.conf is root only: it holds the sign-in addend; systemd reads
# it as root. Files already installed are kept.
configure_file(${_pkg_dir}/InstallSettings.cmake.in ${_out}/InstallSettings.cmake @ONLY)
install(SCRIPT ${_out}/InstallSettings.cmake COMPONENT tools)

# --- Debian packages ---------------------------------------------------------

# Each package carries its copyright and changelog in /usr/share/doc/<package>.
configure_file(${_pkg_dir}/debian/copyright.in ${_out}/debian/copyright @ONLY)
configure_file(${_pkg_dir}/debian/changelog.in ${_out}/debian/changelog @ONLY)
add_custom_command(OUTPUT ${_out}/debian/changelog.Debian.gz
    COMMAND ${KESTRUM_GZIP} -9n -c ${_out}/debian/changelog > ${_out}/debian/changelog.Debian.gz
    DEPENDS ${_out}/debian/changelog)
add_custom_target(kestrum_deb_changelog ALL DEPENDS ${_out}/debian/changelog.Debian.gz)
# The example TLS tunnel to a fleet's Redis (stunnel4), for /etc/stunnel/.
install(FILES ${_pkg_dir}/kestrum-redis-tunnel.conf DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${_tools_pkg}/examples
        COMPONENT tools)
# The settings file is 0600 on purpose; lintian is told so.
install(FILES ${_pkg_dir}/debian/tools.lintian-overrides DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides
        RENAME ${_tools_pkg} COMPONENT tools)
foreach(_comp runtime dev tools)
    if(_comp STREQUAL runtime)
        set(_name ${_runtime_pkg})
    elseif(_comp STREQUAL dev)
        set(_name ${_dev_pkg})
    else()
        set(_name ${_tools_pkg})
    endif()
    install(FILES ${_out}/debian/copyright ${_out}/debian/changelog.Debian.gz
            DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${_name} COMPONENT ${_comp})
endforeach()

# Control files of kestrum-tools: the settings are conffiles; the maintainer
# scripts tell systemd about the unit and stop the service on removal.
file(WRITE ${_out}/debian/tools/conffiles "${KESTRUM_SERVICE_CONF}\n${KESTRUM_SERVICE_CONF_DIR}/responses.tsv\n")
foreach(_script postinst prerm postrm)
    configure_file(${_pkg_dir}/debian/tools.${_script} ${_out}/debian/tools/${_script} COPYONLY)
endforeach()
# The library's shlibs line, and the same line for dpkg-shlibdeps when it
# works out what kestrum-get needs (debian/shlibs.local, as a Debian source
# package's build finds the shlibs of the library it builds).
set(KESTRUM_DEB_SHLIBS "libKestrumClient ${_soversion} ${_runtime_pkg} (>= ${KESTRUM_DEB_VERSION})")
file(WRITE ${_out}/debian/tools/shlibs.local "${KESTRUM_DEB_SHLIBS}\n")
file(WRITE ${_out}/debian/runtime/triggers "activate-noawait ldconfig\n")
configure_file(${_pkg_dir}/debian/PlaceShlibsLocal.cmake.in ${_out}/PlaceShlibsLocal.cmake @ONLY)
configure_file(${_pkg_dir}/debian/FinishControl.cmake.in ${_out}/FinishControl.cmake @ONLY)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kestrum)
set(CPACK_PACKAGE_VENDOR "Kestrum client developers")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${KESTRUM_DEB_MAINTAINER}")
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGING_INSTALL_PREFIX "${CMAKE_INSTALL_PREFIX}")
set(CPACK_PRE_BUILD_SCRIPTS ${_out}/PlaceShlibsLocal.cmake)
# Multi-Arch and the library's maintainer scripts, which this CPack cannot set
# (packaging/debian/FinishControl.cmake.in).
set(CPACK_POST_BUILD_SCRIPTS ${_out}/FinishControl.cmake)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime dev tools)
set(CPACK_COMPONENT_DEV_DEPENDS runtime)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_DEBIAN_PACKAGE_RELEASE ${KESTRUM_DEB_RELEASE})
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${KESTRUM_DEB_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SOURCE kestrum)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# A shlibs file for the package that holds the library (the others have no
# shared library): "libKestrumClient 1 libkestrumclient1 (>= 1.0.0-1)".
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR}/lib)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ${_runtime_pkg})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${_out}/debian/runtime/triggers)
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION
"Kestrum URL cache client library
libKestrumClient answers a host's RequestURL at once with the response it
holds for a URL and fetches missing ones from a Kestrum cache server over
UDP, in one client thread per machine shared by every process that loads
the library.")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME ${_dev_pkg})
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_COMPONENT_DEV_DESCRIPTION
"Kestrum URL cache client library - development files
The header KestrumClient.h, the libKestrumClient.so link, the pkg-config
file kestrumclient.pc and the CMake package KestrumClient
(find_package(KestrumClient), target KestrumClient::KestrumClient).")

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME ${_tools_pkg})
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION net)
set(CPACK_DEBIAN_TOOLS_PACKAGE_CONTROL_EXTRA
    ${_out}/debian/tools/conffiles ${_out}/debian/tools/postinst ${_out}/debian/tools/prerm ${_out}/debian/tools/postrm)
set(CPACK_COMPONENT_TOOLS_DESCRIPTION
"Kestrum reference cache server and command-line client
kestrum-server is the reference Kestrum cache server: it signs clients in,
keeps their URL lists and pushes responses from a file or fetched from the
URLs' origins. It comes with a systemd unit, kestrum-server.service, which
is not enabled on installation.

kestrum-get asks the Kestrum client library for URLs from the command line,
or keeps a client running for other processes.")

include(CPack)
