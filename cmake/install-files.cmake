# The install-time part of `cmake --install` (install(SCRIPT)): the man pages and the systemd unit,
# whose ExecStart names the program of this very install. The variables GREETER_* are set by the
# rule in CMakeLists.txt that comes before this one.
set(root "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")

# greeter(8), and greeter-src's page as a link to it (a packager's tools compress both and keep
# the link pointing at the compressed page).
set(man "${root}/${GREETER_MANDIR}/man8")
message(STATUS "Installing: ${man}/greeter.8")
file(MAKE_DIRECTORY "${man}")
configure_file("${GREETER_SOURCE_DIR}/man/greeter.8" "${man}/greeter.8" COPYONLY)
message(STATUS "Installing: ${man}/greeter-src.8")
file(CREATE_LINK greeter.8 "${man}/greeter-src.8" SYMBOLIC)

set(GREETER_EXEC_START "${CMAKE_INSTALL_PREFIX}/${GREETER_BINDIR}/greeter")
if(IS_ABSOLUTE "${GREETER_SYSTEMD_UNIT_DIR}")
    set(unit "$ENV{DESTDIR}${GREETER_SYSTEMD_UNIT_DIR}/greeter.service")
else()
    set(unit "${root}/${GREETER_SYSTEMD_UNIT_DIR}/greeter.service")
endif()
message(STATUS "Installing: ${unit}")
configure_file("${GREETER_SOURCE_DIR}/deploy/greeter.service.in" "${unit}" @ONLY)

list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${man}/greeter.8" "${man}/greeter-src.8" "${unit}")
