# Runs the Windows tests under Wine, in a Wine prefix of the build's own.
#   MODE=prefix    makes the prefix (wineboot; slow only the first time)
#   MODE=dll_test  runs lkup_dll_test.exe (with ARGS) with its standard
#                  output in a file and compares those bytes, CR LF
#                  included, with what "lkup_dll_test.exe --expected ARGS"
#                  writes; then runs it again with standard output on
#                  /dev/full, where the lines are lost and every result
#                  must stay the same
#   MODE=program   runs PROGRAM (with ARGS, a ;-list) and expects exit
#                  status 0; with LOCALE, under LANG=LOCALE (Wine takes the
#                  ANSI code page from its name: ja_JP.UTF-8 gives CP932)
#   MODE=mtest     runs LMDB's mtest (lmdb_mtest.exe) in a new directory
#   MODE=dictionary runs dictionary_program.exe (in BIN_DIR, beside only
#                  lkup.dll and our w3btrv7.dll) over the demo's entries:
#                  ENTRIES_SCRIPT's output where mecab-ipadic is installed,
#                  else SAMPLE; into FILE_NAME (dictionary.dat), with ARGS
#                  after the two names
# Also: -DWINE=<wine> -DWINEPREFIX=<dir> -DBIN_DIR=<dir of the .exe and DLLs>
cmake_minimum_required(VERSION 3.16)
set(ENV{WINEPREFIX} "${WINEPREFIX}")
set(ENV{WINEDEBUG} "-all")
set(ENV{WINEARCH} "win32")
# No desktop integration, no Mono or Gecko prompts: nothing here needs them.
set(ENV{WINEDLLOVERRIDES} "mscoree,mshtml=;winemenubuilder.exe=d")
unset(ENV{DISPLAY})

function(run)
  execute_process(COMMAND ${ARGN} WORKING_DIRECTORY "${BIN_DIR}"
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${ARGN}: exit status ${rc}\n${out}${err}")
  endif()
  message("${out}${err}")
endfunction()

if(MODE STREQUAL "prefix")
  if(NOT EXISTS "${WINEPREFIX}/system.reg")
    file(MAKE_DIRECTORY "${WINEPREFIX}")
    execute_process(COMMAND ${WINE} wineboot --init
      RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "wineboot --init failed (${rc}):\n${out}${err}")
    endif()
  endif()
  message(STATUS "Wine prefix ${WINEPREFIX} ready")
elseif(MODE STREQUAL "dll_test")
  set(out_dir "${BIN_DIR}/dll_test_output")
  file(MAKE_DIRECTORY "${out_dir}")
  execute_process(COMMAND ${WINE} lkup_dll_test.exe ${ARGS}
    WORKING_DIRECTORY "${BIN_DIR}" RESULT_VARIABLE rc
    OUTPUT_FILE "${out_dir}/stdout.bin" ERROR_VARIABLE err)
  message("${err}")
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "lkup_dll_test.exe: exit status ${rc}")
  endif()
  execute_process(COMMAND ${WINE} lkup_dll_test.exe --expected ${ARGS}
    WORKING_DIRECTORY "${BIN_DIR}" RESULT_VARIABLE rc
    OUTPUT_FILE "${out_dir}/expected.bin" ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "lkup_dll_test.exe --expected: exit status ${rc}\n${err}")
  endif()
  file(READ "${out_dir}/stdout.bin" actual HEX)
  file(READ "${out_dir}/expected.bin" expected HEX)
  if(NOT actual STREQUAL expected)
    message(FATAL_ERROR "standard output differs from the expected bytes "
      "(both in ${out_dir}):\nexpected ${expected}\nactual   ${actual}")
  endif()
  string(LENGTH "${actual}" length)
  math(EXPR length "${length} / 2")
  message(STATUS "standard output: the ${length} expected bytes, CR LF line ends")
  # Where standard output cannot take the lines, they are lost but every
  # result stays the same.
  execute_process(COMMAND ${WINE} lkup_dll_test.exe ${ARGS}
    WORKING_DIRECTORY "${BIN_DIR}" RESULT_VARIABLE rc
    OUTPUT_FILE /dev/full ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "with standard output on /dev/full: exit status ${rc}\n${err}")
  endif()
  message(STATUS "standard output on /dev/full: ${err}")
elseif(MODE STREQUAL "program")
  if(LOCALE)
    set(ENV{LANG} "${LOCALE}")
    set(ENV{LC_ALL} "${LOCALE}")
  endif()
  run(${WINE} ${PROGRAM} ${ARGS})
elseif(MODE STREQUAL "dictionary")
  if(NOT FILE_NAME)
    set(FILE_NAME dictionary.dat)
  endif()
  set(entries "${BIN_DIR}/${FILE_NAME}.tsv")
  if(EXISTS /usr/share/mecab/dic/ipadic)
    execute_process(COMMAND bash "${ENTRIES_SCRIPT}" OUTPUT_FILE "${entries}"
      RESULT_VARIABLE rc ERROR_VARIABLE err)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "${ENTRIES_SCRIPT}: exit status ${rc}\n${err}")
    endif()
  else()
    message(STATUS "mecab-ipadic is not installed: the sample entries only")
    configure_file("${SAMPLE}" "${entries}" COPYONLY)
  endif()
  file(REMOVE "${BIN_DIR}/${FILE_NAME}" "${BIN_DIR}/${FILE_NAME}-lock")
  run(${WINE} dictionary_program.exe ${FILE_NAME}.tsv ${FILE_NAME} ${ARGS})
  file(SIZE "${BIN_DIR}/${FILE_NAME}" size)
  message(STATUS "${FILE_NAME}: ${size} bytes")
elseif(MODE STREQUAL "mtest")
  # mtest keeps its environment in ./testdb, which must exist.
  set(dir "${BIN_DIR}/mtest_run")
  file(REMOVE_RECURSE "${dir}")
  file(MAKE_DIRECTORY "${dir}/testdb")
  execute_process(COMMAND ${WINE} "${BIN_DIR}/lmdb_mtest.exe" WORKING_DIRECTORY "${dir}"
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "lmdb_mtest.exe: exit status ${rc}\n${out}${err}")
  endif()
  file(SIZE "${dir}/testdb/data.mdb" size)
  message(STATUS "mtest passed; its data.mdb is ${size} bytes long")
else()
  message(FATAL_ERROR "MODE must be prefix, dll_test, program, mtest or dictionary")
endif()
