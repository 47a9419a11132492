# The installed package: find_package(prnrelay CONFIG) gives prnrelay::prnrelay.
#
#   bin/      prnrelay.dll and the tool (Windows); the tool (native)
#   lib/      libprnrelay.dll.a and prnrelay.def (Windows, the .def for
#             MSVC's lib /def); libprnrelay.so.1 and the POSIX layer it runs
#             on, libprnplatform.so.1 (native)
#   include/  prnrelay.h, prnrelay_types.h; natively also prnrelay_win32.h,
#             the Win32 subset an application calls on the POSIX layer, and
#             prnrelay_job.h, the CUPS backend's job record;
#             prnrelay_client.h and prnrelay_protocol.h for the driver side
#   lib/      also libprnrelay_client.a, the driver side's static library
#   lib/cmake/prnrelay/  the package files; natively lib/pkgconfig/prnrelay.pc
#             (the application side) and prnrelay-client.pc (the driver side)
#
# Installed binaries are stripped; the build tree keeps the debug information.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(PRN_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/prnrelay)
set(PRN_INSTALLED_HEADERS ${CMAKE_SOURCE_DIR}/include/prnrelay.h ${CMAKE_SOURCE_DIR}/include/${PRN_LEG}/prnrelay_types.h)
if(NOT WIN32)
  # prnrelay_job.h: the job record of the CUPS backend, a Linux program.
  list(APPEND PRN_INSTALLED_HEADERS ${CMAKE_SOURCE_DIR}/include/prnrelay_win32.h
                                    ${CMAKE_SOURCE_DIR}/include/prnrelay_job.h)
endif()
install(FILES ${PRN_INSTALLED_HEADERS} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
# The driver side: prnrelay::client.
install(FILES ${CMAKE_SOURCE_DIR}/include/prnrelay_client.h ${CMAKE_SOURCE_DIR}/include/prnrelay_protocol.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(TARGETS prnrelay_client ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
set(PRN_PACKAGE_CLIENT
    "${CMAKE_INSTALL_LIBDIR}/${CMAKE_STATIC_LIBRARY_PREFIX}prnrelay_client${CMAKE_STATIC_LIBRARY_SUFFIX}")
install(TARGETS prnrelay_tool RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# Strips an installed file in place (an executable of everything, a library of
# what its exports do not need).
function(prn_install_stripped path how)
  install(CODE "execute_process(COMMAND \"${CMAKE_STRIP}\" ${how} \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${path}\"
                                RESULT_VARIABLE code)
                if(NOT code EQUAL 0)
                  message(FATAL_ERROR \"cannot strip ${path}\")
                endif()")
endfunction()

set(PRN_LIBRARY_SONAME "")
if(WIN32)
  install(TARGETS prnrelay RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
  install(FILES ${CMAKE_SOURCE_DIR}/relay/prnrelay.def DESTINATION ${CMAKE_INSTALL_LIBDIR})
  set(PRN_PACKAGE_LOCATION "${CMAKE_INSTALL_BINDIR}/prnrelay.dll")
  set(PRN_PACKAGE_IMPLIB "${CMAKE_INSTALL_LIBDIR}/libprnrelay.dll.a")
  set(PRN_PACKAGE_PLATFORM "")
  set(PRN_PACKAGE_PLATFORM_SONAME "")
  prn_install_stripped(${CMAKE_INSTALL_BINDIR}/prnrelay.dll --strip-unneeded)
  prn_install_stripped(${CMAKE_INSTALL_BINDIR}/prnrelay.exe --strip-all)
else()
  # The library finds its POSIX layer beside itself.
  set_target_properties(prnrelay PROPERTIES INSTALL_RPATH "$ORIGIN")
  install(TARGETS prnrelay prn_platform LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
  set(PRN_PACKAGE_LOCATION "${CMAKE_INSTALL_LIBDIR}/libprnrelay.so.${PROJECT_VERSION}")
  set(PRN_LIBRARY_SONAME "libprnrelay.so.${PROJECT_VERSION_MAJOR}")
  set(PRN_PACKAGE_IMPLIB "")
  set(PRN_PACKAGE_PLATFORM "${CMAKE_INSTALL_LIBDIR}/libprnplatform.so.${PROJECT_VERSION}")
  set(PRN_PACKAGE_PLATFORM_SONAME "libprnplatform.so.${PROJECT_VERSION_MAJOR}")
  prn_install_stripped(${PRN_PACKAGE_LOCATION} --strip-unneeded)
  prn_install_stripped(${PRN_PACKAGE_PLATFORM} --strip-unneeded)
  prn_install_stripped(${CMAKE_INSTALL_BINDIR}/prnrelay --strip-all)
  foreach(module prnrelay prnrelay-client)
    configure_file(${CMAKE_SOURCE_DIR}/cmake/${module}.pc.in ${CMAKE_BINARY_DIR}/package/${module}.pc @ONLY)
    install(FILES ${CMAKE_BINARY_DIR}/package/${module}.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
  endforeach()
endif()

configure_package_config_file(${CMAKE_SOURCE_DIR}/cmake/prnrelay-config.cmake.in
  ${CMAKE_BINARY_DIR}/package/prnrelay-config.cmake INSTALL_DESTINATION ${PRN_PACKAGE_DIR})
write_basic_package_version_file(${CMAKE_BINARY_DIR}/package/prnrelay-config-version.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/package/prnrelay-config.cmake
              ${CMAKE_BINARY_DIR}/package/prnrelay-config-version.cmake
        DESTINATION ${PRN_PACKAGE_DIR})
