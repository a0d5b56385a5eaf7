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

# A Wine program's output goes to files, not to pipes: the processes Wine
# starts for a session (services.exe and the like) keep the standard
# streams of the program that started them open for as long as the Wine
# server lives, which the other Wine tests may keep going for minutes, and
# this test would wait for a pipe's end until then.  One file pair per
# test: several share a BIN_DIR.
string(MAKE_C_IDENTIFIER "${MODE}_${PROGRAM}_${LOCALE}_${FILE_NAME}_${ARGS}" output_name)
set(output_base "${BIN_DIR}/wine_test_output/${output_name}")
file(MAKE_DIRECTORY "${BIN_DIR}/wine_test_output")

# wine_run(DIR <dir> [OUTPUT_FILE <file>] COMMAND <command>...): runs the
# command in <dir>; sets rc, err and, without OUTPUT_FILE, out.
function(wine_run)
  cmake_parse_arguments(PARSE_ARGV 0 arg "" "DIR;OUTPUT_FILE" "COMMAND")
  set(stdout "${arg_OUTPUT_FILE}")
  if(NOT stdout)
    set(stdout "${output_base}.out")
  endif()
  execute_process(COMMAND ${arg_COMMAND} WORKING_DIRECTORY "${arg_DIR}" RESULT_VARIABLE code
    OUTPUT_FILE "${stdout}" ERROR_FILE "${output_base}.err")
  file(READ "${output_base}.err" text)
  set(rc "${code}" PARENT_SCOPE)
  set(err "${text}" PARENT_SCOPE)
  if(NOT arg_OUTPUT_FILE)
    file(READ "${stdout}" text)
    set(out "${text}" PARENT_SCOPE)
  endif()
endfunction()

function(run)
  wine_run(DIR "${BIN_DIR}" COMMAND ${ARGN})
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${ARGN}: exit status ${rc}\n${out}${err}")
  endif()
  message("${out}${err}")
endfunction()

if(MODE STREQUAL "prefix")
  if(NOT EXISTS "${WINEPREFIX}/system.reg")
    file(MAKE_DIRECTORY "${WINEPREFIX}")
    wine_run(DIR "${WINEPREFIX}" COMMAND ${WINE} wineboot --init)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "wineboot --init failed (${rc}):\n${out}${err}")
    endif()
  endif()
  message(STATUS "Wine prefix ${WINEPREFIX} ready")
elseif(MODE STREQUAL "dll_test")
  set(out_dir "${BIN_DIR}/dll_test_output")
  file(MAKE_DIRECTORY "${out_dir}")
  wine_run(DIR "${BIN_DIR}" OUTPUT_FILE "${out_dir}/stdout.bin"
    COMMAND ${WINE} lkup_dll_test.exe ${ARGS})
  message("${err}")
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "lkup_dll_test.exe: exit status ${rc}")
  endif()
  wine_run(DIR "${BIN_DIR}" OUTPUT_FILE "${out_dir}/expected.bin"
    COMMAND ${WINE} lkup_dll_test.exe --expected ${ARGS})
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
  wine_run(DIR "${BIN_DIR}" OUTPUT_FILE /dev/full COMMAND ${WINE} lkup_dll_test.exe ${ARGS})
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
  wine_run(DIR "${dir}" COMMAND ${WINE} "${BIN_DIR}/lmdb_mtest.exe")
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "lmdb_mtest.exe: exit status ${rc}\n${out}${err}")
  endif()
  file(SIZE "${dir}/testdb/data.mdb" size)
  message(STATUS "mtest passed; its data.mdb is ${size} bytes long")
else()
  message(FATAL_ERROR "MODE must be prefix, dll_test, program, mtest or dictionary")
endif()
