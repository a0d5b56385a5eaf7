# Fails unless `nm -D --defined-only LIBRARY` names exactly the functions
# that the export list DEF (include/lkup.def) names: the sixteen.
# Usage: cmake -DNM=<nm> -DLIBRARY=<liblkup.so> -DDEF=<lkup.def> -P check_exports.cmake
include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/lkup_def.cmake)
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
lkup_def_exports(${DEF} expected ordinals)
list(SORT expected)
if(NOT names STREQUAL expected)
  message(FATAL_ERROR "exported: ${names}\nexpected: ${expected}")
endif()
