# The Windows package holds exactly the DLL, the header, the .def, the
# two import libraries and the README, and our w3btrv7.dll with
# -DWITH_REQUESTER=ON (where it was built).
# Usage: cmake -DZIP=<lkup-VERSION-win32.zip> [-DWITH_REQUESTER=ON] -P check_package.cmake
cmake_minimum_required(VERSION 3.16)
set(expected README.txt liblkup.dll.a lkup.def lkup.dll lkup.h lkup.lib)
if(WITH_REQUESTER)
  list(APPEND expected w3btrv7.dll)
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -E tar tf ${ZIP}
  OUTPUT_VARIABLE listing RESULT_VARIABLE rc ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cannot list ${ZIP}: ${err}")
endif()
string(REGEX REPLACE "\n$" "" listing "${listing}")
string(REPLACE "\n" ";" files "${listing}")
list(SORT files)
if(NOT files STREQUAL expected)
  message(FATAL_ERROR "${ZIP} holds: ${files}\nexpected: ${expected}")
endif()
message(STATUS "${ZIP}: ${files}")
