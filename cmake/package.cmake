# The installed package: find_package(prnrelay CONFIG) gives prnrelay::prnrelay.
#
#   bin/      prnrelay.dll and the tool (Windows); the tool (native)
#   lib/      libprnrelay.dll.a (Windows); libprnrelay.so and the POSIX
#             layer it runs on, libprnplatform.so (native)
#   include/  prnrelay.h
#   lib/cmake/prnrelay/  the package files; lib/pkgconfig/prnrelay.pc (native)
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(PRN_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/prnrelay)
install(FILES ${CMAKE_SOURCE_DIR}/include/prnrelay.h ${CMAKE_SOURCE_DIR}/include/${PRN_LEG}/prnrelay_types.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(TARGETS prnrelay_tool RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

if(WIN32)
  install(TARGETS prnrelay RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
  set(PRN_PACKAGE_LOCATION "${CMAKE_INSTALL_BINDIR}/prnrelay.dll")
  set(PRN_PACKAGE_IMPLIB "${CMAKE_INSTALL_LIBDIR}/libprnrelay.dll.a")
  set(PRN_PACKAGE_PLATFORM "")
else()
  # The library finds its POSIX layer beside itself.
  set_target_properties(prnrelay PROPERTIES INSTALL_RPATH "$ORIGIN")
  install(TARGETS prnrelay prn_platform LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
  set(PRN_PACKAGE_LOCATION "${CMAKE_INSTALL_LIBDIR}/libprnrelay.so")
  set(PRN_PACKAGE_IMPLIB "")
  set(PRN_PACKAGE_PLATFORM "${CMAKE_INSTALL_LIBDIR}/libprnplatform.so")
  configure_file(${CMAKE_SOURCE_DIR}/cmake/prnrelay.pc.in ${CMAKE_BINARY_DIR}/package/prnrelay.pc @ONLY)
  install(FILES ${CMAKE_BINARY_DIR}/package/prnrelay.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endif()

configure_package_config_file(${CMAKE_SOURCE_DIR}/cmake/prnrelay-config.cmake.in
  ${CMAKE_BINARY_DIR}/package/prnrelay-config.cmake INSTALL_DESTINATION ${PRN_PACKAGE_DIR})
write_basic_package_version_file(${CMAKE_BINARY_DIR}/package/prnrelay-config-version.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/package/prnrelay-config.cmake
              ${CMAKE_BINARY_DIR}/package/prnrelay-config-version.cmake
        DESTINATION ${PRN_PACKAGE_DIR})
