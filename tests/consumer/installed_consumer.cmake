# Installs the build tree under WORK/prefix, then builds and runs the
# consumer against it twice: through find_package(lkup) and through
# pkg-config.
set(prefix ${WORK}/prefix)
file(REMOVE_RECURSE ${WORK})

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc
                  OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    string(REPLACE ";" " " command "${ARGN}")
    message(FATAL_ERROR "failed (${rc}): ${command}\n${out}\n${err}")
  endif()
  set(run_output "${out}" PARENT_SCOPE)
endfunction()

run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})
file(GLOB_RECURSE pc_files ${prefix}/*/lkup.pc)
list(GET pc_files 0 pc_file)
get_filename_component(pc_dir ${pc_file} DIRECTORY)
get_filename_component(lib_dir ${pc_dir} DIRECTORY)
# The installed library finds what it needs beside itself only through the
# loader's path, as it would in any prefix outside the default ones.
set(env ${CMAKE_COMMAND} -E env LD_LIBRARY_PATH=${lib_dir})

foreach(file include/lkup.h ${lib_dir}/liblkup.so ${lib_dir}/liblkup.so.1
        ${lib_dir}/liblkup.so.1.0.0)
  if(NOT IS_ABSOLUTE ${file})
    set(file ${prefix}/${file})
  endif()
  if(NOT EXISTS ${file})
    message(FATAL_ERROR "not installed: ${file}")
  endif()
endforeach()

# find_package
run(${env} ${CMAKE_COMMAND} -S ${SOURCE_DIR}/project -B ${WORK}/cmake-build
    -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_C_COMPILER=${C_COMPILER}
    -DCONSUMER_SOURCE=${SOURCE_DIR}/consumer.c)
run(${env} ${CMAKE_COMMAND} --build ${WORK}/cmake-build)
run(${env} ${WORK}/cmake-build/consumer)

# pkg-config
run(${CMAKE_COMMAND} -E env PKG_CONFIG_PATH=${pc_dir}
    ${PKG_CONFIG} --cflags --libs lkup)
separate_arguments(flags UNIX_COMMAND "${run_output}")
run(${env} ${C_COMPILER} -std=c99 -pedantic -Wall -Wextra -Werror
    ${SOURCE_DIR}/consumer.c ${flags} -o ${WORK}/pc-consumer)
run(${env} ${WORK}/pc-consumer)
