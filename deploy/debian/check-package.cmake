# Run by cpack (CPACK_POST_BUILD_SCRIPTS) on the package it has just written: a package whose
# Depends came out empty (dpkg-shlibdeps missing or failing) is removed and packaging fails.
foreach(deb IN LISTS CPACK_PACKAGE_FILES)
    execute_process(COMMAND dpkg-deb --field "${deb}" Depends OUTPUT_VARIABLE depends OUTPUT_STRIP_TRAILING_WHITESPACE
                    COMMAND_ERROR_IS_FATAL ANY)
    if(depends STREQUAL "")
        file(REMOVE "${deb}")
        message(FATAL_ERROR "${deb}: no Depends field (dpkg-shlibdeps, from dpkg-dev, did not compute it); package removed")
    endif()
    message(STATUS "${deb}: Depends: ${depends}")
endforeach()
