# Reads lkup.dll's export and import tables with objdump -p and compares
# them with what the DLL must offer and need:
#  - exports: exactly the sixteen plain names, at ordinals 1 to 16 in the
#    alphabetical order of the names, and no decorated (@N) name;
#  - imports: BTRCALL@28, BTRCALLID@32 and WBRQSHELLINIT@4 from w3btrv7.dll,
#    and otherwise only the system's DLLs (no run-time DLL of the compiler).
# Usage: cmake -DOBJDUMP=<objdump> -DDLL=<lkup.dll> -P check_exports.cmake
cmake_minimum_required(VERSION 3.16)
set(expected_exports
  LKUP_Close LKUP_Create LKUP_Find1_first LKUP_Find1_next LKUP_Find2_first
  LKUP_Find2_next LKUP_Find3_first LKUP_Find3_next LKUP_Find4 LKUP_Find5
  LKUP_Find6_first LKUP_Find6_next LKUP_Info LKUP_Insert LKUP_Open LKUP_Stop)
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
  math(EXPR wanted "${index} + 1")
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
message(STATUS "${DLL}: 16 exports at ordinals 1-16; imports from ${dlls}")
