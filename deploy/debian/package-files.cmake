# Run by cpack (CPACK_INSTALL_SCRIPTS) as it lays out the package, never by `cmake --install`.
# The package's Depends is computed by dpkg-shlibdeps: without it CPack would quietly build a
# package that depends on nothing, so packaging stops here instead.
find_program(GREETER_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(NOT GREETER_DPKG_SHLIBDEPS)
    message(FATAL_ERROR "dpkg-shlibdeps is missing (install dpkg-dev, or run tools/setup-deps): "
                        "the package's Depends cannot be computed")
endif()

# Debian's changelog of the package, compressed as Debian ships it.
find_program(GREETER_GZIP gzip REQUIRED)
set(doc "$ENV{DESTDIR}${CPACK_PACKAGING_INSTALL_PREFIX}/share/doc/${CPACK_PACKAGE_NAME}")
file(MAKE_DIRECTORY "${doc}")
execute_process(COMMAND "${GREETER_GZIP}" -9n -c "${CMAKE_CURRENT_LIST_DIR}/changelog"
                OUTPUT_FILE "${doc}/changelog.Debian.gz" COMMAND_ERROR_IS_FATAL ANY)

# lintian's overrides for the package, each with its reason (file(INSTALL) adds DESTDIR itself).
file(INSTALL "${CMAKE_CURRENT_LIST_DIR}/lintian-overrides" DESTINATION "${CPACK_PACKAGING_INSTALL_PREFIX}/share/lintian/overrides"
     RENAME "${CPACK_PACKAGE_NAME}" FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
