# Our w3btrv7.dll: recmgr for 32-bit Windows.  RECMGR_SOURCES are recmgr's
# platform-neutral sources (the native build passes the list its library
# is made of, less src/platform, src/lmdb and src/pg); the platform seam's
# Windows form is added here.  LMDB is compiled from Debian's own lmdb
# source (LKUP_LMDB_SOURCE_DIR, the directory of mdb.c; scripts/setup
# windows fetches it).  Without that source none of this is built, and the
# tests that need it are skipped.
get_filename_component(recmgr_dir ${CMAKE_CURRENT_SOURCE_DIR}/../../recmgr ABSOLUTE)
if(NOT RECMGR_SOURCES)
  file(GLOB RECMGR_SOURCES CONFIGURE_DEPENDS ${recmgr_dir}/src/*.cc)
endif()
file(GLOB recmgr_platform_sources CONFIGURE_DEPENDS ${recmgr_dir}/src/platform/windows/*.cc)

# The seam and the engine above the storage: built whether LMDB's source
# is at hand or not, so that their Windows form always compiles.
add_library(recmgr_platform_windows STATIC ${recmgr_platform_sources})
target_include_directories(recmgr_platform_windows PUBLIC ${recmgr_dir}/src)
add_library(recmgr_engine_windows STATIC ${RECMGR_SOURCES})
target_include_directories(recmgr_engine_windows PUBLIC
  ${recmgr_dir}/include ${top}/include ${recmgr_dir}/src)
# C99 printf formats (%zu) rather than the MS run-time's.
target_compile_definitions(recmgr_engine_windows PRIVATE RECMGR_BUILDING __USE_MINGW_ANSI_STDIO=1)
target_link_libraries(recmgr_engine_windows PUBLIC recmgr_platform_windows)

# GoogleTest for the Windows tests, from Debian's googletest source.
if(LKUP_GTEST_SOURCE_DIR)
  add_library(gtest_windows STATIC
    ${LKUP_GTEST_SOURCE_DIR}/src/gtest-all.cc ${LKUP_GTEST_SOURCE_DIR}/src/gtest_main.cc)
  target_include_directories(gtest_windows SYSTEM PUBLIC ${LKUP_GTEST_SOURCE_DIR}/include)
  target_include_directories(gtest_windows PRIVATE ${LKUP_GTEST_SOURCE_DIR})

  # The seam's test, the same source as on Linux.
  add_executable(recmgr_platform_test ${recmgr_dir}/tests/platform_test.cc)
  target_link_libraries(recmgr_platform_test PRIVATE recmgr_platform_windows gtest_windows)
  target_link_options(recmgr_platform_test PRIVATE ${static_runtime})
endif()

if(NOT LKUP_LMDB_SOURCE_DIR)
  message(STATUS "w3btrv7.dll: no LKUP_LMDB_SOURCE_DIR; not built")
  return()
endif()

# LMDB as its own makefile builds it, less the warnings of code that is
# not ours to change.
add_library(lmdb_windows STATIC
  ${LKUP_LMDB_SOURCE_DIR}/mdb.c ${LKUP_LMDB_SOURCE_DIR}/midl.c)
target_include_directories(lmdb_windows PUBLIC ${LKUP_LMDB_SOURCE_DIR})
target_compile_options(lmdb_windows PRIVATE -w)
# mdb.c calls the section functions of ntdll for its map.
target_link_libraries(lmdb_windows PUBLIC ntdll)

# LMDB's own test, to show that this build of it works before recmgr
# builds on it (windows.lmdb_mtest_under_wine).
add_executable(lmdb_mtest ${LKUP_LMDB_SOURCE_DIR}/mtest.c)
target_compile_options(lmdb_mtest PRIVATE -w)
target_link_libraries(lmdb_mtest PRIVATE lmdb_windows)
target_link_options(lmdb_mtest PRIVATE ${static_runtime})
