# lkup.exe: the command-line tool, built from the Linux tool's sources with
# the Windows forms of its seams (tools/lkup/sources.cmake), and linked as
# the Linux tool is: against lkup.dll and our w3btrv7.dll (the record
# manager's extras included), beside which it goes, in requester/.  CLI11
# is header-only: Debian's headers, seen through a directory of this
# build's own that holds only them (the build machine's other headers
# must stay out of a Windows build).
include(${top}/tools/lkup/sources.cmake)
list(TRANSFORM lkup_tool_core_sources PREPEND ${lkup_tool_dir}/)
list(TRANSFORM lkup_tool_core_windows_sources PREPEND ${lkup_tool_dir}/)
list(TRANSFORM lkup_tool_sources PREPEND ${lkup_tool_dir}/)
list(TRANSFORM lkup_tool_windows_sources PREPEND ${lkup_tool_dir}/)

# The tool's pure logic, on the Windows forms of the code page conversion.
set(tool_definitions __USE_MINGW_ANSI_STDIO=1 _WIN32_WINNT=0x0601)
add_library(lkup_tool_core_windows STATIC ${lkup_tool_core_sources}
  ${lkup_tool_core_windows_sources} ${lkup_tool_dir}/export_format.cc)
target_include_directories(lkup_tool_core_windows PUBLIC ${lkup_tool_dir} ${top}/include)
target_compile_definitions(lkup_tool_core_windows PUBLIC ${tool_definitions})

# The tool's unit tests, the same source as on Linux, on the Windows
# forms of the code page conversion (windows.tool_core_under_wine).
if(TARGET gtest_windows)
  add_executable(lkup_tool_core_test ${lkup_tool_dir}/tests/core_test.cc)
  target_link_libraries(lkup_tool_core_test PRIVATE lkup_tool_core_windows gtest_windows)
  target_compile_definitions(lkup_tool_core_test PRIVATE
    LKUP_TOOL_CORPUS="${lkup_tool_dir}/tests/corpus")
  target_compile_options(lkup_tool_core_test PRIVATE
    -include ${windows_dir}/tests/tool_test_compat.h)
  target_link_options(lkup_tool_core_test PRIVATE ${static_runtime})
endif()

if(NOT TARGET w3btrv7)
  return()
endif()
# The native build passes where CLI11 is; a build of this project alone
# looks in the build machine's own headers (not the cross compiler's).
if(NOT LKUP_CLI11_INCLUDE_DIR)
  find_path(LKUP_CLI11_INCLUDE_DIR CLI/CLI.hpp PATHS /usr/include NO_DEFAULT_PATH
            NO_CMAKE_FIND_ROOT_PATH)
endif()
if(NOT LKUP_CLI11_INCLUDE_DIR OR NOT EXISTS ${LKUP_CLI11_INCLUDE_DIR}/CLI/CLI.hpp)
  message(STATUS "lkup.exe: no CLI11 headers (libcli11-dev); not built")
  return()
endif()
set(cli11_dir ${CMAKE_BINARY_DIR}/cli11)
file(MAKE_DIRECTORY ${cli11_dir})
file(CREATE_LINK ${LKUP_CLI11_INCLUDE_DIR}/CLI ${cli11_dir}/CLI SYMBOLIC)

# The tool's objects, linked twice: as lkup.exe with its resources (the
# manifest that makes UTF-8 its code page), and without them as the test
# program lkup_system_code_page.exe, which runs as lkup.exe does on a
# Windows older than 10 1903: in the system's code page (CP932 under a
# Japanese locale; windows.tool_system_code_page_under_wine).  Not shipped.
add_library(lkup_tool_objects_windows OBJECT ${lkup_tool_sources} ${lkup_tool_windows_sources})
target_include_directories(lkup_tool_objects_windows PRIVATE ${cli11_dir} ${recmgr_dir}/include)
target_compile_definitions(lkup_tool_objects_windows PRIVATE
  LKUP_TOOL_VERSION="${PROJECT_VERSION}")
target_link_libraries(lkup_tool_objects_windows PRIVATE lkup_tool_core_windows)

set(LKUP_EXE_MANIFEST ${windows_dir}/lkup.exe.manifest)
configure_file(${windows_dir}/lkup_exe.rc.in ${CMAKE_BINARY_DIR}/lkup_exe.rc @ONLY)
set_source_files_properties(${CMAKE_BINARY_DIR}/lkup_exe.rc PROPERTIES
  OBJECT_DEPENDS ${LKUP_EXE_MANIFEST})
add_executable(lkup_exe $<TARGET_OBJECTS:lkup_tool_objects_windows> ${CMAKE_BINARY_DIR}/lkup_exe.rc)
set_target_properties(lkup_exe PROPERTIES OUTPUT_NAME lkup)
add_executable(lkup_system_code_page $<TARGET_OBJECTS:lkup_tool_objects_windows>)
foreach(program lkup_exe lkup_system_code_page)
  set_target_properties(${program} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/requester)
  target_link_options(${program} PRIVATE ${static_runtime} -s -Wl,--no-insert-timestamp)
  target_link_libraries(${program} PRIVATE lkup_tool_core_windows ${mingw_import} ${recmgr_import})
  add_dependencies(${program} lkup_import_libraries w3btrv7_recmgr_import w3btrv7
    dictionary_program)
endforeach()
