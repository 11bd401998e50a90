# What `cmake --install` puts where: the programs, the service library with
# its public headers and the files that let service authors find it, man
# pages, bash completion, systemd units; and the .deb that CPack makes of it.
# Included from the top level once every target exists.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(QUORLIN_SYSTEMD_UNIT_DIR "lib/systemd/system"
    CACHE STRING "Where the systemd units go, relative to the install prefix")
set(QUORLIN_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Quorlin)
set(QUORLIN_PKGCONFIG_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# The programs sit in one folder: quorlin-session starts the manager,
# or the bridge, found beside itself before it looks in PATH.
install(TARGETS quorlin quorlin-echo quorlin-servicemanager quorlin-session quorlin-bridge
                quorlin-idl quorlin-describe
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# The service library. Only platform/include is public: the headers of its
# layers (platform/wire, platform/engine, platform/ipc) describe the wire
# and stay inside the build.
set_target_properties(quorlin_platform PROPERTIES EXPORT_NAME platform)
set_target_properties(quorlin_ipc PROPERTIES EXPORT_NAME ipc)
# The public headers use C++20, so whoever links the library compiles as C++20.
target_compile_features(quorlin_platform PUBLIC cxx_std_20)
install(TARGETS quorlin_platform quorlin_ipc
        EXPORT QuorlinTargets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
        INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/platform/include/quorlin
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
        FILES_MATCHING PATTERN "*.h")
install(EXPORT QuorlinTargets NAMESPACE Quorlin:: DESTINATION ${QUORLIN_CMAKE_DIR})
# The config finds quorlin-idl from its own folder: PATH_VARS makes the path
# relative to the prefix it computes from where it lies.
set(QUORLIN_IDL_PROGRAM ${CMAKE_INSTALL_BINDIR}/quorlin-idl)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/QuorlinConfig.cmake.in
                              ${PROJECT_BINARY_DIR}/QuorlinConfig.cmake
                              INSTALL_DESTINATION ${QUORLIN_CMAKE_DIR}
                              PATH_VARS QUORLIN_IDL_PROGRAM)
# Before 1.0 a minor version may change the API.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/QuorlinConfigVersion.cmake
                                 COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/QuorlinConfig.cmake
              ${PROJECT_BINARY_DIR}/QuorlinConfigVersion.cmake
              ${CMAKE_CURRENT_LIST_DIR}/QuorlinInterfaces.cmake
        DESTINATION ${QUORLIN_CMAKE_DIR})

# The .pc file finds its prefix from its own folder, so the installed tree
# can move (a temporary prefix, a .deb unpacked anywhere).
file(RELATIVE_PATH QUORLIN_PC_TO_PREFIX /prefix/${QUORLIN_PKGCONFIG_DIR} /prefix)
string(REGEX REPLACE "/$" "" QUORLIN_PC_TO_PREFIX "${QUORLIN_PC_TO_PREFIX}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/quorlin.pc.in ${PROJECT_BINARY_DIR}/quorlin.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/quorlin.pc DESTINATION ${QUORLIN_PKGCONFIG_DIR})

install(FILES ${PROJECT_SOURCE_DIR}/man/quorlin.1
              ${PROJECT_SOURCE_DIR}/man/quorlin-echo.1
              ${PROJECT_SOURCE_DIR}/man/quorlin-session.1
              ${PROJECT_SOURCE_DIR}/man/quorlin-bridge.1
              ${PROJECT_SOURCE_DIR}/man/quorlin-idl.1
              ${PROJECT_SOURCE_DIR}/man/quorlin-describe.1
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${PROJECT_SOURCE_DIR}/man/quorlin-servicemanager.8
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)

# bash-completion loads completions/NAME when NAME is first completed; one
# file completes all the programs, so it goes in under each name.
foreach(program quorlin quorlin-echo quorlin-servicemanager quorlin-session quorlin-bridge
                quorlin-idl quorlin-describe)
    install(FILES ${PROJECT_SOURCE_DIR}/completion/quorlin.bash
            DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
            RENAME ${program})
endforeach()

# The service unit names the manager by absolute path, and the prefix is
# only known at install time (`cmake --install --prefix`, or /usr for the
# .deb), so the units are written then. file(INSTALL) honours DESTDIR.
install(CODE "
    set(QUORLIN_INSTALL_BINDIR \"${CMAKE_INSTALL_BINDIR}\")
    if(NOT IS_ABSOLUTE \"\${QUORLIN_INSTALL_BINDIR}\")
        set(QUORLIN_INSTALL_BINDIR \"\${CMAKE_INSTALL_PREFIX}/\${QUORLIN_INSTALL_BINDIR}\")
    endif()
    foreach(unit quorlin-servicemanager.service quorlin-servicemanager.socket)
        configure_file(\"${PROJECT_SOURCE_DIR}/systemd/\${unit}.in\"
                       \"${PROJECT_BINARY_DIR}/systemd/\${unit}\" @ONLY)
        file(INSTALL \"${PROJECT_BINARY_DIR}/systemd/\${unit}\"
             DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${QUORLIN_SYSTEMD_UNIT_DIR}\")
    endforeach()
")

# Debian looks for the licence of a package in /usr/share/doc/NAME/copyright;
# the text itself comes from LICENSE, indented as that file wants it.
file(READ ${PROJECT_SOURCE_DIR}/LICENSE QUORLIN_LICENSE_TEXT)
string(STRIP "${QUORLIN_LICENSE_TEXT}" QUORLIN_LICENSE_TEXT)
string(REPLACE "\n\n" "\n.\n" QUORLIN_LICENSE_TEXT "${QUORLIN_LICENSE_TEXT}")
string(REPLACE "\n" "\n " QUORLIN_LICENSE_TEXT "${QUORLIN_LICENSE_TEXT}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/copyright.in ${PROJECT_BINARY_DIR}/copyright @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/copyright ${PROJECT_SOURCE_DIR}/LICENSE
              ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/docs/architecture.md
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
# The README points service authors at the example; it builds against the
# installed package as it is.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/examples/ DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)

set(CPACK_PACKAGE_NAME quorlin)
set(CPACK_PACKAGE_VENDOR "The quorlin authors")
set(CPACK_PACKAGE_CONTACT "quorlin maintainers <maintainers@quorlin.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "local service platform over Unix sockets, with its command-line tool")
string(CONCAT CPACK_PACKAGE_DESCRIPTION
    "quorlin lists, checks and calls the services of a local service platform.\n"
    "This package holds the tool, the service manager daemon with systemd units,\n"
    "a sample service, a private-session launcher, a bridge that reaches the\n"
    "services of another host over SSH or any byte stream, and the library and\n"
    "headers for writing services (CMake package Quorlin, pkg-config module\n"
    "quorlin).\n"
    "Licence: MIT.")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
include(CPack)
