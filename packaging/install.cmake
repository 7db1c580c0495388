# What `cmake --install` puts where, and the Debian package that `make package` builds from it.
#
#   bin/tchost
#   <libdir>/tcfirewire/liborvcommon.so, libtcfirewire.so   (libdir: lib/<multiarch> under /usr)
#   share/locale/<language>/LC_MESSAGES/*.mo
#   share/tcfirewire/machines/...                             the captured sample machines
#   share/tcfirewire/schemas/tchost-*.schema.json             the JSON Schema of each command's
#                                                             --json document
#   share/man/man1/tchost.1.gz, share/bash-completion/completions/tchost
#
# The libraries are private to tchost and the front end, so they stay out of the linker's
# search path; each binary finds them relative to its own folder ($ORIGIN), so an installed tree
# runs where dpkg put it and equally where `dpkg -x` unpacked it.

file(RELATIVE_PATH TC_PRIVATE_LIBDIR_FROM_BINDIR ${CMAKE_INSTALL_FULL_BINDIR}
     ${CMAKE_INSTALL_PREFIX}/${TC_INSTALL_PRIVATE_LIBDIR})
set_target_properties(tchost PROPERTIES INSTALL_RPATH "$ORIGIN/${TC_PRIVATE_LIBDIR_FROM_BINDIR}")
set_target_properties(tcfirewire PROPERTIES INSTALL_RPATH "$ORIGIN")

install(TARGETS orvcommon tcfirewire LIBRARY DESTINATION ${TC_INSTALL_PRIVATE_LIBDIR})
install(TARGETS tchost RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# Every catalog that po/ compiles, tchost's own among them.
install(DIRECTORY ${CMAKE_BINARY_DIR}/locale/ DESTINATION ${CMAKE_INSTALL_LOCALEDIR}
        FILES_MATCHING PATTERN "*.mo")
install(DIRECTORY ${CMAKE_SOURCE_DIR}/samples/machines DESTINATION ${CMAKE_INSTALL_DATADIR}/tcfirewire)
install(DIRECTORY ${CMAKE_SOURCE_DIR}/packaging/schemas/ DESTINATION ${CMAKE_INSTALL_DATADIR}/tcfirewire/schemas
        FILES_MATCHING PATTERN "*.schema.json")
install(FILES ${CMAKE_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})

# The man page is made from `tchost --help` and each command's --help, so that it never says
# other than the program does. The package must have it; a developer's build makes it when
# help2man is there.
option(TC_PACKAGE "Configure for the Debian package: the man page is required" OFF)
find_program(HELP2MAN help2man)
find_program(GZIP gzip)
if(HELP2MAN AND GZIP)
  set(TC_MANPAGE ${CMAKE_BINARY_DIR}/man/tchost.1.gz)
  add_custom_command(OUTPUT ${TC_MANPAGE}
    COMMAND ${CMAKE_SOURCE_DIR}/packaging/make-manpage ${HELP2MAN} $<TARGET_FILE:tchost>
            ${PROJECT_VERSION} ${CMAKE_BINARY_DIR}/man/tchost.1
            ${CMAKE_INSTALL_PREFIX}/${TC_INSTALL_PRIVATE_LIBDIR}
            ${CMAKE_INSTALL_FULL_DATADIR}/tcfirewire/machines
    COMMAND ${GZIP} -9nf ${CMAKE_BINARY_DIR}/man/tchost.1
    DEPENDS tchost ${CMAKE_SOURCE_DIR}/packaging/make-manpage
    COMMENT "Writing the man page of tchost from its --help" VERBATIM)
  add_custom_target(manpage ALL DEPENDS ${TC_MANPAGE})
  install(FILES ${TC_MANPAGE} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
elseif(TC_PACKAGE)
  message(FATAL_ERROR "The package needs help2man and gzip for the man page "
                      "(scripts/bootstrap package installs them)")
else()
  message(STATUS "help2man not found: no man page (scripts/bootstrap package installs it)")
endif()

install(FILES ${CMAKE_SOURCE_DIR}/packaging/tchost.bash-completion
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME tchost)

# The Debian package of all the above: `make package`, through the package preset, which
# configures for /usr.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tcfirewire)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "FireWire (IEEE 1394) test component and its host program")
string(CONCAT CPACK_PACKAGE_DESCRIPTION
       "A test component that a hardware-diagnostics front end loads at run time: it\n"
       "finds the FireWire devices of the machine and tests their adapters and ports.\n"
       "tchost loads it and drives it from the command line, for a person or a script;\n"
       "captured sample machines let it run without FireWire hardware.")
# The maintainer is set when the package is configured: -DCPACK_PACKAGE_CONTACT="Name <mail>",
# else Debian's DEBFULLNAME and DEBEMAIL, else the team's address below (a host under .invalid,
# which no mail reaches but which is well formed, as lintian asks).
if(DEFINED ENV{DEBFULLNAME} AND DEFINED ENV{DEBEMAIL})
  set(TC_DEFAULT_MAINTAINER "$ENV{DEBFULLNAME} <$ENV{DEBEMAIL}>")
else()
  set(TC_DEFAULT_MAINTAINER "FireWire component team <firewire-team@tcfirewire.invalid>")
endif()
set(CPACK_PACKAGE_CONTACT "${TC_DEFAULT_MAINTAINER}" CACHE STRING
    "Maintainer of the Debian package")
set(TC_PACKAGE_MAINTAINER "${CPACK_PACKAGE_CONTACT}")
# The copyright file, machine-readable; holder and terms are the maintainer's to state.
set(TC_COPYRIGHT_HOLDER "2027 The FireWire component team" CACHE STRING
    "Years and holder of the copyright")
set(TC_LICENSE_NAME "tcfirewire-terms" CACHE STRING "Short name of the package's licence")
if(NOT DEFINED TC_LICENSE_TEXT)
  string(CONCAT TC_LICENSE_TEXT
         " The terms on which this package may be copied and distributed are those its\n"
         " maintainer states; this build was given none (-DTC_LICENSE_NAME=... and\n"
         " -DTC_LICENSE_TEXT=..., each line indented by one blank, name them).")
endif()
configure_file(${CMAKE_SOURCE_DIR}/packaging/copyright.in ${CMAKE_BINARY_DIR}/package/copyright
               @ONLY)
# The changelog's date: the build's SOURCE_DATE_EPOCH where one is given, so that two builds of
# one source give the same package.
if(DEFINED ENV{SOURCE_DATE_EPOCH})
  string(TIMESTAMP TC_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
else()
  set(TC_CHANGELOG_DATE "Sun, 03 Jan 2027 12:00:00 +0000")
endif()
configure_file(${CMAKE_SOURCE_DIR}/packaging/changelog.in ${CMAKE_BINARY_DIR}/package/changelog
               @ONLY)
if(GZIP)
  add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/package/changelog.gz
    COMMAND ${GZIP} -9nkf ${CMAKE_BINARY_DIR}/package/changelog
    DEPENDS ${CMAKE_BINARY_DIR}/package/changelog VERBATIM)
  add_custom_target(changelog ALL DEPENDS ${CMAKE_BINARY_DIR}/package/changelog.gz)
  install(FILES ${CMAKE_BINARY_DIR}/package/changelog.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})
endif()
install(FILES ${CMAKE_BINARY_DIR}/package/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# tchost and the component need liborvcommon.so from the package itself.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_BINARY_DIR}/lib)
# Graphviz draws the pictures of topology --picture, and only those: it is opened then, so it is
# recommended, not a dependency (with its own dependencies it is most of an installation).
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS ${TC_GRAPHVIZ_PACKAGE})
set(CPACK_DEBIAN_PACKAGE_SUGGESTS bash-completion)
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_STRIP_FILES ON)
include(CPack)
