# What `cmake --install` puts under the prefix, besides the modules each folder installs:
#   lib/libQXCertBase.so.1 (and the utility and server libraries it links), the modules
#   beside it, include/QXCertBase/ (the public headers), lib/pkgconfig/QXCertBase.pc,
#   lib/cmake/QXCertBase/ (find_package(QXCertBase): QXCertBase::QXCertBase), the tools in
#   bin/, the README and the settings reference in share/doc/QXCertBase/.
include(CMakePackageConfigHelpers)

file(GLOB _public CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/include/*.h)
qx_public_headers(${_public})
qx_install_libraries(QXCertBase)

# pkg-config: relocatable (every path from the file's own folder), so that any prefix works,
# one with spaces included (pkg-config escapes them).
file(RELATIVE_PATH QX_PC_INCLUDEDIR ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_FULL_INCLUDEDIR})
configure_file(${CMAKE_SOURCE_DIR}/cmake/install/QXCertBase.pc.in ${CMAKE_BINARY_DIR}/QXCertBase.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/QXCertBase.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# The CMake package.
set(QX_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/QXCertBase)
configure_package_config_file(${CMAKE_SOURCE_DIR}/cmake/install/QXCertBaseConfig.cmake.in
                              ${CMAKE_BINARY_DIR}/QXCertBaseConfig.cmake INSTALL_DESTINATION ${QX_CMAKE_DIR}
                              PATH_VARS CMAKE_INSTALL_LIBDIR CMAKE_INSTALL_INCLUDEDIR)
write_basic_package_version_file(${CMAKE_BINARY_DIR}/QXCertBaseConfigVersion.cmake VERSION ${PROJECT_VERSION}
                                 COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/QXCertBaseConfig.cmake ${CMAKE_BINARY_DIR}/QXCertBaseConfigVersion.cmake
        DESTINATION ${QX_CMAKE_DIR})

install(FILES ${CMAKE_SOURCE_DIR}/README.md ${CMAKE_SOURCE_DIR}/docs/settings.md
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
