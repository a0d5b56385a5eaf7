# Installs the build tree under WORK/prefix, a prefix outside the system's
# library directories, then builds the consumer against it twice, through
# find_package(lkup) and through pkg-config, and a program of the record
# manager's own through find_package(recmgr), and runs them and the
# installed tool with a clean environment: no LD_LIBRARY_PATH, so each
# finds the libraries only through the run paths the install gave them.
set(prefix ${WORK}/prefix)
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc
                  OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    string(REPLACE ";" " " command "${ARGN}")
    message(FATAL_ERROR "failed (${rc}): ${command}\n${out}\n${err}")
  endif()
  set(run_output "${out}" PARENT_SCOPE)
  set(run_error "${err}" PARENT_SCOPE)
endfunction()

run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})
file(GLOB_RECURSE pc_files ${prefix}/*/lkup.pc)
list(GET pc_files 0 pc_file)
get_filename_component(pc_dir ${pc_file} DIRECTORY)
get_filename_component(lib_dir ${pc_dir} DIRECTORY)

foreach(file include/lkup.h include/recmgr.h include/rm_protocol.h bin/lkup ${lib_dir}/liblkup.so
        ${lib_dir}/liblkup.so.1 ${lib_dir}/liblkup.so.1.0.0 ${lib_dir}/librecmgr.so.1
        ${pc_dir}/recmgr.pc ${lib_dir}/cmake/recmgr/recmgrConfig.cmake)
  if(NOT IS_ABSOLUTE ${file})
    set(file ${prefix}/${file})
  endif()
  if(NOT EXISTS ${file})
    message(FATAL_ERROR "not installed: ${file}")
  endif()
endforeach()

# Builds see no loader path either; programs run with nothing at all.  An
# install made without run paths (CMAKE_SKIP_INSTALL_RPATH, for the system's
# library directory) is found through the loader's path instead.
if(RUN_PATHS)
  set(build_env ${CMAKE_COMMAND} -E env --unset=LD_LIBRARY_PATH)
  set(clean_env env -i)
else()
  set(build_env ${CMAKE_COMMAND} -E env LD_LIBRARY_PATH=${lib_dir})
  set(clean_env env -i LD_LIBRARY_PATH=${lib_dir})
endif()

# find_package
run(${build_env} ${CMAKE_COMMAND} -S ${SOURCE_DIR}/project -B ${WORK}/cmake-build
    -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_C_COMPILER=${C_COMPILER}
    -DCONSUMER_SOURCE=${SOURCE_DIR}/consumer.c)
run(${build_env} ${CMAKE_COMMAND} --build ${WORK}/cmake-build)
run(${clean_env} ${WORK}/cmake-build/consumer)

# find_package(recmgr), for a program that calls BTRCALL itself
run(${build_env} ${CMAKE_COMMAND} -S ${SOURCE_DIR}/recmgr_project -B ${WORK}/recmgr-cmake-build
    -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_C_COMPILER=${C_COMPILER}
    -DCONSUMER_SOURCE=${SOURCE_DIR}/recmgr_consumer.c)
run(${build_env} ${CMAKE_COMMAND} --build ${WORK}/recmgr-cmake-build)
run(${clean_env} ${WORK}/recmgr-cmake-build/recmgr_consumer)

# pkg-config.  A .pc file that names its prefix (a system install's, such as
# the Debian packages' /usr) says that prefix, and is pointed at this tree.
set(pc_define)
if(NOT PC_RELOCATABLE)
  run(${PKG_CONFIG} --variable=prefix ${pc_file})
  string(STRIP "${run_output}" pc_prefix)
  if(NOT pc_prefix STREQUAL PC_PREFIX)
    message(FATAL_ERROR "lkup.pc says prefix=${pc_prefix}, not ${PC_PREFIX}")
  endif()
  set(pc_define --define-variable=prefix=${prefix})
endif()
run(${build_env} PKG_CONFIG_PATH=${pc_dir} ${PKG_CONFIG} ${pc_define} --cflags --libs lkup)
separate_arguments(flags UNIX_COMMAND "${run_output}")
run(${build_env} ${C_COMPILER} -std=c99 -pedantic -Wall -Wextra -Werror
    ${SOURCE_DIR}/consumer.c ${flags} -o ${WORK}/pc-consumer)
run(${clean_env} ${WORK}/pc-consumer)

# The static libraries, with what they need beside them.
run(${build_env} ${C_COMPILER} -std=c99 -pedantic -Wall -Wextra -Werror
    ${SOURCE_DIR}/consumer.c -I${prefix}/include ${lib_dir}/liblkup.a ${lib_dir}/librecmgr.a
    -llmdb -lstdc++ -lm -lpthread -o ${WORK}/static-consumer)
run(env -i ${WORK}/static-consumer)

# The reference: every function the installed headers declare has its
# manual page (a function added without one fails here).
foreach(header lkup.h recmgr.h)
  file(READ ${prefix}/include/${header} text)
  string(REGEX MATCHALL "\n(LKUP|RECMGR)_API [^;(#]*[ *]([A-Za-z_0-9]+)\\(" declarations "${text}")
  foreach(declaration ${declarations})
    string(REGEX REPLACE ".*[ *]([A-Za-z_0-9]+)\\($" "\\1" name "${declaration}")
    list(APPEND functions ${name})
  endforeach()
endforeach()
foreach(known LKUP_Create LKUP_Find6_next BTRCALLID recmgr_last_status)
  list(FIND functions ${known} at)
  if(at EQUAL -1)
    message(FATAL_ERROR "the headers' functions were not all found: ${functions}")
  endif()
endforeach()
foreach(name ${functions})
  if(NOT EXISTS ${prefix}/share/man/man3/${name}.3)
    message(FATAL_ERROR "no manual page for ${name}: ${prefix}/share/man/man3/${name}.3")
  endif()
endforeach()

# The installed tool, on a file of its own.
set(tool ${prefix}/bin/lkup)
set(data ${WORK}/words.dat)
run(${clean_env} ${tool} --version)
run(${clean_env} ${tool} create -q ${data})
file(WRITE ${WORK}/words.tsv "installed\tN\t0000001\n")
run(${clean_env} ${tool} load -q ${data} ${WORK}/words.tsv)
run(${clean_env} ${tool} find ${data} installed --exact)
if(NOT run_output STREQUAL "installed\tN\t0000001\n")
  message(FATAL_ERROR "the installed tool found: ${run_output}")
endif()
