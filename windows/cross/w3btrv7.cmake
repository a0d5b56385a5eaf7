# Our w3btrv7.dll: recmgr for 32-bit Windows, over LMDB compiled from
# Debian's own lmdb source (LKUP_LMDB_SOURCE_DIR, the directory of mdb.c;
# scripts/setup windows fetches it).  Without that source none of this is
# built, and the tests that need it are skipped.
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
