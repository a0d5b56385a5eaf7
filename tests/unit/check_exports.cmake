# Fails unless `nm -D --defined-only LIBRARY` names exactly the sixteen
# exported functions.
execute_process(COMMAND ${NM} -D --defined-only ${LIBRARY}
  OUTPUT_VARIABLE listing RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm failed on ${LIBRARY}")
endif()
string(REGEX MATCHALL "[^\n]+" lines "${listing}")
set(names)
foreach(line IN LISTS lines)
  string(REGEX REPLACE "^.* " "" name "${line}")
  list(APPEND names ${name})
endforeach()
list(SORT names)
set(expected LKUP_Close LKUP_Create LKUP_Find1_first LKUP_Find1_next
  LKUP_Find2_first LKUP_Find2_next LKUP_Find3_first LKUP_Find3_next
  LKUP_Find4 LKUP_Find5 LKUP_Find6_first LKUP_Find6_next LKUP_Info
  LKUP_Insert LKUP_Open LKUP_Stop)
if(NOT names STREQUAL expected)
  message(FATAL_ERROR "exported: ${names}\nexpected: ${expected}")
endif()
