# Reads lkup.dll's export and import tables with objdump -p and compares
# them with what the DLL must offer and need:
#  - exports: exactly the plain names of the export list DEF
#    (include/lkup.def), each at its ordinal there, and no decorated (@N)
#    name; the list itself gives the sixteen ordinals 1 to 16 in the
#    alphabetical order of the names;
#  - imports: BTRCALL@28, BTRCALLID@32 and WBRQSHELLINIT@4 from w3btrv7.dll,
#    and otherwise only the system's DLLs (no run-time DLL of the compiler).
# Usage: cmake -DOBJDUMP=<objdump> -DDLL=<lkup.dll> -DDEF=<lkup.def> -P check_exports.cmake
cmake_minimum_required(VERSION 3.16)
include(${CMAKE_CURRENT_LIST_DIR}/../cmake/lkup_def.cmake)
lkup_def_exports(${DEF} expected_exports expected_ordinals)
set(expected_requester_imports BTRCALL@28 BTRCALLID@32 WBRQSHELLINIT@4)
set(system_dlls kernel32.dll msvcrt.dll ntdll.dll user32.dll advapi32.dll)

execute_process(COMMAND ${OBJDUMP} -p ${DLL}
  OUTPUT_VARIABLE dump RESULT_VARIABLE rc ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${OBJDUMP} -p ${DLL} failed: ${err}")
endif()

set(failures "")
macro(fail text)
  string(APPEND failures "  ${text}\n")
endmacro()

# --- exports --------------------------------------------------------------
# The list: ordinals 1 to N in the alphabetical order of the names.
set(sorted_exports ${expected_exports})
list(SORT sorted_exports)
list(LENGTH expected_exports export_count)
set(wanted_ordinals "")
foreach(i RANGE 1 ${export_count})
  list(APPEND wanted_ordinals ${i})
endforeach()
if(NOT sorted_exports STREQUAL expected_exports OR
   NOT expected_ordinals STREQUAL wanted_ordinals)
  fail("${DEF} does not give ordinals 1 to ${export_count} in the names' order")
endif()

string(REGEX MATCH "Ordinal Base[ \t]+([0-9]+)" _ "${dump}")
set(base "${CMAKE_MATCH_1}")
string(REGEX MATCH "\\[Ordinal/Name Pointer\\] Table\n(\t[^\n]*\n)*"
       export_block "${dump}")
message("${export_block}")
string(REGEX MATCHALL "\t\\[ *[0-9]+\\] [^\n]+" export_lines "${export_block}")
set(names "")
foreach(line IN LISTS export_lines)
  string(REGEX MATCH "\\[ *([0-9]+)\\] (.+)" _ "${line}")
  math(EXPR ordinal "${CMAKE_MATCH_1} + ${base}")
  set(name "${CMAKE_MATCH_2}")
  list(APPEND names "${name}")
  list(FIND expected_exports "${name}" index)
  if(NOT index EQUAL -1)
    list(GET expected_ordinals ${index} wanted)
  endif()
  if(index EQUAL -1)
    fail("unexpected export ${name} (ordinal ${ordinal})")
  elseif(NOT ordinal EQUAL wanted)
    fail("${name} at ordinal ${ordinal}, not ${wanted}")
  endif()
endforeach()
if(NOT names STREQUAL expected_exports)
  fail("export names: ${names}")
endif()

# --- imports --------------------------------------------------------------
string(REGEX MATCHALL "DLL Name: [^\n]+\n[^\n]*\n(\t[0-9a-f]+\t[^\n]*\n)*"
       import_blocks "${dump}")
set(dlls "")
foreach(block IN LISTS import_blocks)
  message("${block}")
  string(REGEX MATCH "DLL Name: ([^\n]+)" _ "${block}")
  string(TOLOWER "${CMAKE_MATCH_1}" dll)
  list(APPEND dlls "${dll}")
  string(REGEX MATCHALL "\t[0-9a-f]+\t +[0-9]+ +[^\n]+" members "${block}")
  set(imported "")
  foreach(member IN LISTS members)
    string(REGEX MATCH "\t[0-9a-f]+\t +[0-9]+ +([^\n]+)" _ "${member}")
    list(APPEND imported "${CMAKE_MATCH_1}")
  endforeach()
  if(dll STREQUAL "w3btrv7.dll")
    list(SORT imported)
    if(NOT imported STREQUAL expected_requester_imports)
      fail("from w3btrv7.dll: ${imported}")
    endif()
  elseif(NOT dll IN_LIST system_dlls)
    fail("imports from ${dll}, which is not a system DLL")
  endif()
endforeach()
if(NOT "w3btrv7.dll" IN_LIST dlls)
  fail("nothing imported from w3btrv7.dll")
endif()

if(failures)
  message(FATAL_ERROR "${DLL}:\n${failures}")
endif()
message(STATUS "${DLL}: ${export_count} exports at ordinals 1-${export_count}; imports from ${dlls}")
