# Installs the library for C and C++ consumers: the header, the versioned
# shared object with its soname links, a pkg-config file and a CMake package
# (find_package(lkup) gives the imported target lkup::lkup).  The library
# finds the record manager beside itself (its run path is $ORIGIN), and the
# pkg-config files give the library directory as the program's run path, so
# an install under any prefix links and runs without LD_LIBRARY_PATH.
include(CMakePackageConfigHelpers)

install(TARGETS lkup EXPORT lkupTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(TARGETS lkup_static ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})

# The reference: a page per function (man 3 LKUP_Find1_first), functions
# that share a page reached through a page that names it (.so).
include(${PROJECT_SOURCE_DIR}/doc/man3/pages.cmake)
lkup_install_man3(lkup.3 LKUP_Create.3 LKUP_Insert.3 LKUP_Info.3 LKUP_Find4.3
  LKUP_Open.3:LKUP_Close,LKUP_Stop
  LKUP_Find1_first.3:LKUP_Find1_next,LKUP_Find2_first,LKUP_Find2_next,LKUP_Find5
  LKUP_Find3_first.3:LKUP_Find3_next
  LKUP_Find6_first.3:LKUP_Find6_next)

set(lkup_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/lkup)
install(EXPORT lkupTargets NAMESPACE lkup:: DESTINATION ${lkup_cmake_dir})
configure_package_config_file(
  ${CMAKE_CURRENT_LIST_DIR}/lkupConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/lkupConfig.cmake
  INSTALL_DESTINATION ${lkup_cmake_dir})
write_basic_package_version_file(
  ${CMAKE_CURRENT_BINARY_DIR}/lkupConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES
  ${CMAKE_CURRENT_BINARY_DIR}/lkupConfig.cmake
  ${CMAKE_CURRENT_BINARY_DIR}/lkupConfigVersion.cmake
  DESTINATION ${lkup_cmake_dir})

# The .pc file finds the prefix from its own place, so an installed tree
# may be moved; a system install (the Debian packages) names its prefix, so
# that pkg-config sees /usr/include as the system's directory and drops it.
option(LKUP_PC_RELOCATABLE "pkg-config files find the prefix from their own place" ON)
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}" OR NOT LKUP_PC_RELOCATABLE)
  set(LKUP_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
else()
  file(RELATIVE_PATH lkup_pc_up "/p/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/p")
  string(REGEX REPLACE "/$" "" lkup_pc_up "${lkup_pc_up}")
  set(LKUP_PC_PREFIX "\${pcfiledir}/${lkup_pc_up}")
endif()
# The library directory as the program's run path, unless the install
# carries no run paths (a system install, CMAKE_SKIP_INSTALL_RPATH).
set(LKUP_PC_RPATH " -Wl,-rpath,\${libdir}")
if(CMAKE_SKIP_INSTALL_RPATH OR CMAKE_SKIP_RPATH)
  set(LKUP_PC_RPATH "")
endif()
set(LKUP_PC_REQUIRES "")
if(TARGET recmgr)
  # The record manager, which the library links: a requirement, since a
  # caller of LKUP_Info fills its buffer through BTRCALL (lkup.h).  Its own
  # .pc serves programs that call BTRCALL alone.
  set(LKUP_PC_REQUIRES "Requires: recmgr")
  set(CMAKE_DL_LIBS_FLAG "")
  if(CMAKE_DL_LIBS)
    set(CMAKE_DL_LIBS_FLAG "-l${CMAKE_DL_LIBS}")
  endif()
  configure_file(${CMAKE_CURRENT_LIST_DIR}/recmgr.pc.in
                 ${CMAKE_CURRENT_BINARY_DIR}/recmgr.pc @ONLY)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/recmgr.pc
          DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/lkup.pc.in
               ${CMAKE_CURRENT_BINARY_DIR}/lkup.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/lkup.pc
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
