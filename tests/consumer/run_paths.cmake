# Every run path of the build tree's programs and libraries names a
# directory: an empty entry (CMake pads a run path it means to rewrite in
# place with them) is the current directory, where anyone could plant a
# library that the program would load before the system's.
foreach(file ${FILES})
  execute_process(COMMAND ${READELF} -d ${file} RESULT_VARIABLE rc
                  OUTPUT_VARIABLE dynamic ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${READELF} -d ${file} failed (${rc}): ${err}")
  endif()
  string(REGEX MATCHALL "\\((RUNPATH|RPATH)\\)[^\n]*\\[[^]\n]*\\]" entries "${dynamic}")
  foreach(entry ${entries})
    string(REGEX REPLACE ".*\\[(.*)\\]" "\\1" run_path "${entry}")
    if(run_path STREQUAL "" OR run_path MATCHES "^:|::|:$")
      message(FATAL_ERROR "${file}: a run path with an empty entry (the current directory): [${run_path}]")
    endif()
  endforeach()
endforeach()
