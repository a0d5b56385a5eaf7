# Reads our w3btrv7.dll's export and import tables with objdump -p: it
# must export exactly the decorated names of windows/w3btrv7.def (as
# lkup.dll and the vendor's applications import them) and the plain names
# of windows/recmgr_exports.def (recmgr.h's extras, for the lkup tool),
# and need nothing but the system's DLLs (no run-time DLL of the
# compiler, no LMDB DLL).
# Usage: cmake -DOBJDUMP=<objdump> -DDLL=<w3btrv7.dll> -DDEF=<w3btrv7.def>
#        -DEXTRAS_DEF=<recmgr_exports.def> -P ...
cmake_minimum_required(VERSION 3.16)
file(STRINGS ${DEF} def_lines REGEX "^[ \t]+[A-Za-z_]+@[0-9]+")
file(STRINGS ${EXTRAS_DEF} extra_lines REGEX "^[ \t]+recmgr_[a-z_]+")
set(expected "")
foreach(line IN LISTS def_lines extra_lines)
  string(STRIP "${line}" name)
  list(APPEND expected ${name})
endforeach()
list(SORT expected)
set(system_dlls kernel32.dll msvcrt.dll ntdll.dll user32.dll advapi32.dll)

execute_process(COMMAND ${OBJDUMP} -p ${DLL} OUTPUT_VARIABLE dump RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${OBJDUMP} -p ${DLL} failed")
endif()
string(REGEX MATCH "\\[Ordinal/Name Pointer\\] Table\n(\t[^\n]*\n)*" block "${dump}")
string(REGEX MATCHALL "\t\\[ *[0-9]+\\] [^\n]+" lines "${block}")
set(exports "")
foreach(line IN LISTS lines)
  string(REGEX REPLACE "^\t\\[ *[0-9]+\\] " "" name "${line}")
  list(APPEND exports ${name})
endforeach()
list(SORT exports)
set(failures "")
if(NOT exports STREQUAL expected)
  string(APPEND failures "  exports ${exports}, expected ${expected}\n")
endif()
string(REGEX MATCHALL "DLL Name: [^\n]+" dlls "${dump}")
foreach(line IN LISTS dlls)
  string(SUBSTRING "${line}" 10 -1 dll)
  string(TOLOWER "${dll}" dll)
  if(NOT dll IN_LIST system_dlls)
    string(APPEND failures "  imports from ${dll}, not a system DLL\n")
  endif()
endforeach()
if(failures)
  message(FATAL_ERROR "${DLL}:\n${failures}")
endif()
message(STATUS "${DLL}: exports ${exports}; imports only system DLLs")
