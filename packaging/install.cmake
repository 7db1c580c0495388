# What `cmake --install` puts where.
#
#   bin/tchost
#   <libdir>/tcfirewire/liborvcommon.so, libtcfirewire.so   (libdir: lib/<multiarch> under /usr)
#   share/locale/<language>/LC_MESSAGES/*.mo
#   share/tcfirewire/machines/...                             the captured sample machines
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
install(FILES ${CMAKE_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
