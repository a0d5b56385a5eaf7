# Our w3btrv7.dll: recmgr for 32-bit Windows.  RECMGR_SOURCES are recmgr's
# platform-neutral sources (the native build passes the list its library
# is made of, less the POSIX forms and src/pg); the Windows forms, of the
# platform seam and of the LMDB backend's lock file and publishing, are
# added here.  LMDB is compiled from Debian's own lmdb
# source (LKUP_LMDB_SOURCE_DIR, the directory of mdb.c; scripts/setup
# windows fetches it).  Without that source none of this is built, and the
# tests that need it are skipped.
get_filename_component(recmgr_dir ${CMAKE_CURRENT_SOURCE_DIR}/../../recmgr ABSOLUTE)
if(NOT RECMGR_SOURCES)
  file(GLOB RECMGR_SOURCES CONFIGURE_DEPENDS ${recmgr_dir}/src/*.cc ${recmgr_dir}/src/lmdb/*.cc)
  list(FILTER RECMGR_SOURCES EXCLUDE REGEX "/lmdb/(lock_file|publish)[.]cc$")
endif()
file(GLOB recmgr_platform_sources CONFIGURE_DEPENDS ${recmgr_dir}/src/platform/windows/*.cc)
file(GLOB recmgr_lmdb_windows_sources CONFIGURE_DEPENDS ${recmgr_dir}/src/lmdb/windows/*.cc)

# The seam, built whether LMDB's source is at hand or not, so that its
# Windows form and its test always build.
add_library(recmgr_platform_windows STATIC ${recmgr_platform_sources})
target_include_directories(recmgr_platform_windows PUBLIC ${recmgr_dir}/src)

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

  # LMDB's page writes without a completion (lmdb_writes.h).
  add_executable(lmdb_writes_test ${windows_dir}/tests/lmdb_writes_test.cc
    ${recmgr_dir}/src/lmdb/windows/lmdb_writes.c)
  target_include_directories(lmdb_writes_test PRIVATE ${recmgr_dir}/src)
  target_link_libraries(lmdb_writes_test PRIVATE gtest_windows ntdll)
  target_link_options(lmdb_writes_test PRIVATE ${static_runtime})
endif()

if(NOT LKUP_LMDB_SOURCE_DIR)
  message(STATUS "w3btrv7.dll: no LKUP_LMDB_SOURCE_DIR; not built")
  return()
endif()

# LMDB as its own makefile builds it, less the warnings of code that is
# not ours to change, with its page writes made without a completion
# request (recmgr/src/lmdb/windows/lmdb_writes.h says why), and its files'
# ends moved out only (lmdb_file_end.h).
set(lmdb_writes_header ${recmgr_dir}/src/lmdb/windows/lmdb_writes.h)
set(lmdb_file_end_header ${recmgr_dir}/src/lmdb/windows/lmdb_file_end.h)
add_library(lmdb_windows STATIC
  ${LKUP_LMDB_SOURCE_DIR}/mdb.c ${LKUP_LMDB_SOURCE_DIR}/midl.c
  ${recmgr_dir}/src/lmdb/windows/lmdb_writes.c ${recmgr_dir}/src/lmdb/windows/lmdb_file_end.c)
target_include_directories(lmdb_windows PUBLIC ${LKUP_LMDB_SOURCE_DIR})
target_include_directories(lmdb_windows PRIVATE ${recmgr_dir}/src)
set_source_files_properties(${LKUP_LMDB_SOURCE_DIR}/midl.c PROPERTIES COMPILE_OPTIONS -w)
set_source_files_properties(${LKUP_LMDB_SOURCE_DIR}/mdb.c PROPERTIES
  COMPILE_DEFINITIONS "RECMGR_LMDB_WRITES_IN_MDB;RECMGR_LMDB_FILE_END_IN_MDB"
  COMPILE_OPTIONS "-w;-include;${lmdb_writes_header};-include;${lmdb_file_end_header}"
  OBJECT_DEPENDS "${lmdb_writes_header};${lmdb_file_end_header}")
# mdb.c calls the section functions of ntdll for its map, lmdb_writes.c
# its NtWriteFile.
target_link_libraries(lmdb_windows PUBLIC ntdll)

# LMDB's own test, to show that this build of it works before recmgr
# builds on it (windows.lmdb_mtest_under_wine).
add_executable(lmdb_mtest ${LKUP_LMDB_SOURCE_DIR}/mtest.c)
target_compile_options(lmdb_mtest PRIVATE -w)
target_link_libraries(lmdb_mtest PRIVATE lmdb_windows)
target_link_options(lmdb_mtest PRIVATE ${static_runtime})

# recmgr, built once for the DLL and the tests that look inside it.
add_library(recmgr_windows STATIC ${RECMGR_SOURCES} ${recmgr_lmdb_windows_sources})
target_include_directories(recmgr_windows PUBLIC
  ${recmgr_dir}/include ${top}/include ${recmgr_dir}/src)
# C99 printf formats (%zu) rather than the MS run-time's.
target_compile_definitions(recmgr_windows PRIVATE RECMGR_BUILDING __USE_MINGW_ANSI_STDIO=1)
target_link_libraries(recmgr_windows PUBLIC recmgr_platform_windows lmdb_windows)

# w3btrv7.dll itself: the three calls under their decorated stdcall names
# (w3btrv7.def, as lkup.dll imports them; no --kill-at) and recmgr.h's
# extras under their plain names (recmgr_exports.def), in one export list.
# The object library's archive is linked whole, so nothing that the list
# names is left out.  It goes to requester/, beside the test requester of
# the same name in bin/.
file(READ ${windows_dir}/w3btrv7.def requester_exports)
file(STRINGS ${windows_dir}/recmgr_exports.def recmgr_exports REGEX "^[ \t]+recmgr_")
string(REPLACE ";" "\n" recmgr_exports "${recmgr_exports}")
set(recmgr_def ${CMAKE_BINARY_DIR}/w3btrv7_recmgr.def)
file(CONFIGURE OUTPUT ${recmgr_def} CONTENT "${requester_exports}${recmgr_exports}\n" @ONLY)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  ${windows_dir}/w3btrv7.def ${windows_dir}/recmgr_exports.def)
# Its import library with the extras, for the tool.
set(recmgr_import ${CMAKE_BINARY_DIR}/lib/libw3btrv7_recmgr.a)
add_custom_command(OUTPUT ${recmgr_import}
  COMMAND ${CMAKE_DLLTOOL} --input-def ${recmgr_def} --dllname w3btrv7.dll
          --output-lib ${recmgr_import}
  DEPENDS ${recmgr_def}
  COMMENT "Import library for our w3btrv7.dll, recmgr.h's extras included")
add_custom_target(w3btrv7_recmgr_import DEPENDS ${recmgr_import})
add_library(w3btrv7 SHARED ${recmgr_def})
set_target_properties(w3btrv7 PROPERTIES PREFIX "" LINKER_LANGUAGE CXX
  RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/requester
  ARCHIVE_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/requester-implib)
target_link_libraries(w3btrv7 PRIVATE -Wl,--whole-archive recmgr_windows -Wl,--no-whole-archive
  recmgr_platform_windows lmdb_windows)
target_link_options(w3btrv7 PRIVATE ${static_runtime} -s -Wl,--no-insert-timestamp)

# A program of the library with only lkup.dll and our w3btrv7.dll beside
# it, in requester/ (windows.dictionary_under_wine).
add_executable(dictionary_program ${windows_dir}/tests/dictionary_program.cc)
target_include_directories(dictionary_program PRIVATE ${top}/include ${recmgr_dir}/include)
target_link_options(dictionary_program PRIVATE ${static_runtime})
target_link_libraries(dictionary_program PRIVATE ${mingw_import} ${requester_import})
set_target_properties(dictionary_program PROPERTIES
  RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/requester)
add_dependencies(dictionary_program lkup_import_libraries w3btrv7_import w3btrv7)
add_custom_command(TARGET dictionary_program POST_BUILD
  COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:lkup> ${CMAKE_BINARY_DIR}/requester/lkup.dll)

# The DLL test again beside lkup.dll and our w3btrv7.dll, over a real
# file (lkup_dll_test.exe --real; windows.dll_over_our_requester_under_wine).
add_custom_command(TARGET lkup_dll_test POST_BUILD
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/requester
  COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:lkup_dll_test> ${CMAKE_BINARY_DIR}/requester/)

# recmgr across Wine processes (windows/processes_under_wine.sh).
add_executable(processes_program ${windows_dir}/tests/processes_program.cc)
target_include_directories(processes_program PRIVATE ${top}/tests/support)
target_link_options(processes_program PRIVATE ${static_runtime})
target_link_libraries(processes_program PRIVATE -Wl,--whole-archive recmgr_windows
  -Wl,--no-whole-archive recmgr_platform_windows lmdb_windows)

# The Windows rows of the benchmark (bench/windows/run.sh), beside lkup.dll
# and our w3btrv7.dll.
add_executable(lookup_rows ${top}/bench/windows/lookup_rows.cc)
target_include_directories(lookup_rows PRIVATE ${top}/include ${recmgr_dir}/include)
target_link_options(lookup_rows PRIVATE ${static_runtime})
target_link_libraries(lookup_rows PRIVATE ${mingw_import} ${requester_import})
set_target_properties(lookup_rows PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/requester)
add_dependencies(lookup_rows lkup_import_libraries w3btrv7_import w3btrv7 dictionary_program)
# Their floor: the system calls of a commit, without LMDB or recmgr.
add_executable(floor_rows ${top}/bench/windows/floor_rows.cc)
target_link_options(floor_rows PRIVATE ${static_runtime})
set_target_properties(floor_rows PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/requester)

# The backend conformance suite (recmgr/tests: the status table and the
# behaviour rows) on LMDB files of this build, through BTRCALL: the same
# sources as on Linux, with the few POSIX calls they make given by
# posix_compat.h (windows.conformance_under_wine).
if(LKUP_GTEST_SOURCE_DIR)
  add_executable(recmgr_conformance_test
    ${recmgr_dir}/tests/behaviour_test.cc ${recmgr_dir}/tests/status_table_test.cc)
  target_include_directories(recmgr_conformance_test PRIVATE
    ${recmgr_dir}/tests ${top}/tests/support)
  target_compile_options(recmgr_conformance_test PRIVATE
    -include ${windows_dir}/tests/posix_compat.h)
  target_link_options(recmgr_conformance_test PRIVATE ${static_runtime})
  target_link_libraries(recmgr_conformance_test PRIVATE gtest_windows
    -Wl,--whole-archive recmgr_windows -Wl,--no-whole-archive recmgr_platform_windows lmdb_windows)
endif()
