# What cmake --install lays down. Every file found from another is found by a
# relative path, so the installed tree may be moved as a whole.
include(CMakePackageConfigHelpers)

install(TARGETS zarnfpsensortest EXPORT zarnfpsensortestTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES pal/pal.h engine/SnsrTest.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/zarnfpsensortest)
if(ZARN_BUILD_TOOLS)
    install(TARGETS zarn-fpsim zarn-yield zarn-store RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
    install(FILES ${PROJECT_SOURCE_DIR}/doc/man/zarn-fpsim.1
                  ${PROJECT_SOURCE_DIR}/doc/man/zarn-yield.1
                  ${PROJECT_SOURCE_DIR}/doc/man/zarn-store.1
            DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endif()

# pkg-config: the prefix is worked out from where the .pc file lies.
file(RELATIVE_PATH ZARN_PC_TO_PREFIX
     /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
string(REGEX REPLACE "/$" "" ZARN_PC_TO_PREFIX "${ZARN_PC_TO_PREFIX}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/zarnfpsensortest.pc.in
               ${PROJECT_BINARY_DIR}/zarnfpsensortest.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/zarnfpsensortest.pc
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

set(ZARN_CMAKE_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/zarnfpsensortest)
install(EXPORT zarnfpsensortestTargets
        NAMESPACE zarnfpsensortest::
        DESTINATION ${ZARN_CMAKE_PACKAGE_DIR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/zarnfpsensortestConfig.cmake.in
                              ${PROJECT_BINARY_DIR}/zarnfpsensortestConfig.cmake
                              INSTALL_DESTINATION ${ZARN_CMAKE_PACKAGE_DIR})
# The major version is the SONAME's: a 1.x consumer takes any 1.y.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/zarnfpsensortestConfigVersion.cmake
                                 COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/zarnfpsensortestConfig.cmake
              ${PROJECT_BINARY_DIR}/zarnfpsensortestConfigVersion.cmake
        DESTINATION ${ZARN_CMAKE_PACKAGE_DIR})
