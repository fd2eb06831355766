# Installation: headers, libraries and the command line, with a CMake package
# so that another project finds the libraries with find_package(zerin_profile)
# and links zerin::profile (the analyses), zerin::io (the profile files),
# zerin::export (trace files and the HTML report) and zerin::report (the
# fields of every output record).
include(CMakePackageConfigHelpers)

set(ZERIN_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/zerin_profile)

install(TARGETS zerin_package zerin_core zerin_profile zerin_io zerin_synthetic
                zerin_export zerin_report
        EXPORT zerin_profileTargets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
        FILE_SET HEADERS DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/zerin)
install(EXPORT zerin_profileTargets NAMESPACE zerin:: DESTINATION ${ZERIN_CMAKE_DIR})

configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/zerin_profileConfig.cmake.in
                              ${CMAKE_CURRENT_BINARY_DIR}/zerin_profileConfig.cmake
                              INSTALL_DESTINATION ${ZERIN_CMAKE_DIR})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/zerin_profileConfigVersion.cmake
                                 COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/zerin_profileConfig.cmake
              ${CMAKE_CURRENT_BINARY_DIR}/zerin_profileConfigVersion.cmake
        DESTINATION ${ZERIN_CMAKE_DIR})
