# The Windows package holds exactly the DLL, the header, the .def, the
# two import libraries and the README, our w3btrv7.dll with
# -DWITH_REQUESTER=ON (where it was built), and lkup.exe with
# -DWITH_TOOL=ON, which the README then describes.
# Usage: cmake -DZIP=<lkup-VERSION-win32.zip> [-DWITH_REQUESTER=ON] [-DWITH_TOOL=ON]
#        -P check_package.cmake
cmake_minimum_required(VERSION 3.16)
set(expected README.txt liblkup.dll.a lkup.def lkup.dll lkup.h lkup.lib)
if(WITH_REQUESTER)
  list(APPEND expected w3btrv7.dll)
endif()
if(WITH_TOOL)
  list(APPEND expected lkup.exe)
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -E tar tf ${ZIP}
  OUTPUT_VARIABLE listing RESULT_VARIABLE rc ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cannot list ${ZIP}: ${err}")
endif()
string(REGEX REPLACE "\n$" "" listing "${listing}")
string(REPLACE "\n" ";" files "${listing}")
list(SORT files)
list(SORT expected)
if(NOT files STREQUAL expected)
  message(FATAL_ERROR "${ZIP} holds: ${files}\nexpected: ${expected}")
endif()
if(WITH_TOOL)
  get_filename_component(zip_dir ${ZIP} DIRECTORY)
  file(READ ${zip_dir}/README.txt readme)
  if(NOT readme MATCHES "lkup[.]exe     the command-line tool")
    message(FATAL_ERROR "${zip_dir}/README.txt does not describe lkup.exe")
  endif()
endif()
message(STATUS "${ZIP}: ${files}")
