# The install-time part of `cmake --install` (install(SCRIPT)): the compressed man pages and the
# systemd unit, whose ExecStart names the program of this very install. The variables GREETER_*
# are set by the rule in CMakeLists.txt that comes before this one.
set(root "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")

# A stripped install (cmake --install --strip, and cpack) also drops the sections that only name
# the compiler (.comment, .note), as Debian's own packaging does.
if(CMAKE_INSTALL_DO_STRIP)
    execute_process(COMMAND "${GREETER_STRIP}" --remove-section=.comment --remove-section=.note
                            "${root}/${GREETER_BINDIR}/greeter" "${root}/${GREETER_BINDIR}/greeter-src"
                    COMMAND_ERROR_IS_FATAL ANY)
endif()

# Man pages as Debian ships them: gzip -9n (no name, no time stamp: the same page gives the same
# bytes); greeter-src's page is a link to greeter's.
set(man "${root}/${GREETER_MANDIR}/man8")
message(STATUS "Installing: ${man}/greeter.8.gz")
file(MAKE_DIRECTORY "${man}")
execute_process(COMMAND "${GREETER_GZIP}" -9n -c "${GREETER_SOURCE_DIR}/man/greeter.8" OUTPUT_FILE "${man}/greeter.8.gz"
                COMMAND_ERROR_IS_FATAL ANY)
message(STATUS "Installing: ${man}/greeter-src.8.gz")
file(CREATE_LINK greeter.8.gz "${man}/greeter-src.8.gz" SYMBOLIC)

set(GREETER_EXEC_START "${CMAKE_INSTALL_PREFIX}/${GREETER_BINDIR}/greeter")
set(unit "${root}/lib/systemd/system/greeter.service")
message(STATUS "Installing: ${unit}")
configure_file("${GREETER_SOURCE_DIR}/deploy/greeter.service.in" "${unit}" @ONLY)

list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${man}/greeter.8.gz" "${man}/greeter-src.8.gz" "${unit}")
