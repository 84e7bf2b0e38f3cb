# What `cmake --install` puts under the prefix, in the GNUInstallDirs
# locations: the shared object (dozizovovu.so.1, its dozizovovu.so link and
# the lib-named links below),
# the C and C++ headers, the zel tool (tools/), the man pages (man/), a
# pkg-config file and a CMake package giving dozizovovu::dozizovovu.
include(CMakePackageConfigHelpers)

set(ZEL_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/dozizovovu)

install(TARGETS dozizovovu EXPORT dozizovovu-targets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
# ldconfig enters into the loader's cache only files named lib*.so*, so
# dozizovovu.so.1 itself would never be found without LD_LIBRARY_PATH.  From
# libdozizovovu.so.1 it reads the SONAME, dozizovovu.so.1, and caches that
# file; libdozizovovu.so lets `-ldozizovovu` link as users expect.
set(ZEL_LINK_DIR ${PROJECT_BINARY_DIR}/lib-links)
file(MAKE_DIRECTORY ${ZEL_LINK_DIR})
foreach(link libdozizovovu.so.1 libdozizovovu.so)
  file(CREATE_LINK dozizovovu.so.1 ${ZEL_LINK_DIR}/${link} SYMBOLIC)
  install(FILES ${ZEL_LINK_DIR}/${link} DESTINATION ${CMAKE_INSTALL_LIBDIR})
endforeach()
install(FILES ${PROJECT_SOURCE_DIR}/include/zel.h ${PROJECT_SOURCE_DIR}/include/zel.hpp
  ${ZEL_GENERATED_INCLUDE_DIR}/zel_version.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

install(EXPORT dozizovovu-targets NAMESPACE dozizovovu::
  FILE dozizovovu-targets.cmake DESTINATION ${ZEL_CMAKE_DIR})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/dozizovovu-config.cmake.in
  ${PROJECT_BINARY_DIR}/dozizovovu-config.cmake INSTALL_DESTINATION ${ZEL_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/dozizovovu-config-version.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/dozizovovu-config.cmake
  ${PROJECT_BINARY_DIR}/dozizovovu-config-version.cmake DESTINATION ${ZEL_CMAKE_DIR})

# The .pc file finds the prefix from its own place when the directories are
# relative, so an install moved with `--prefix` or DESTDIR still works.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}" OR IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  set(ZEL_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
  set(ZEL_PC_LIBDIR "${CMAKE_INSTALL_FULL_LIBDIR}")
  set(ZEL_PC_INCLUDEDIR "${CMAKE_INSTALL_FULL_INCLUDEDIR}")
else()
  # A dummy anchor: only the depth of the libdir below the prefix matters.
  file(RELATIVE_PATH up "/prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/prefix")
  string(REGEX REPLACE "/$" "" up "${up}")
  set(ZEL_PC_PREFIX "\${pcfiledir}/${up}")
  set(ZEL_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
  set(ZEL_PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
endif()
configure_file(${PROJECT_SOURCE_DIR}/cmake/dozizovovu.pc.in
  ${PROJECT_BINARY_DIR}/dozizovovu.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/dozizovovu.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
