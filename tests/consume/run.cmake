# run.cmake -- installs the built library into a staging prefix, then builds the linked
# example against it twice, through find_package and through pkg-config, and runs both.
# cmake -DBUILD=<build dir> -DSOURCE=<source dir> -DWORK=<scratch dir> -DCC=<compiler> -P run.cmake
cmake_minimum_required(VERSION 3.25)
set(prefix ${WORK}/staging)
file(REMOVE_RECURSE ${WORK})

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "failed: ${ARGN}\n${out}\n${err}")
  endif()
  message(STATUS "${out}")
endfunction()

run(${CMAKE_COMMAND} --install ${BUILD} --prefix ${prefix})
foreach(file include/quorvel.h lib/libQuorvel.so.1 lib/cmake/Quorvel/QuorvelConfig.cmake
             lib/cmake/Quorvel/QuorvelConfigVersion.cmake lib/pkgconfig/quorvel.pc)
  string(REPLACE "lib/" "${LIBDIR}/" file "${file}")
  if(NOT EXISTS ${prefix}/${file})
    message(FATAL_ERROR "not installed: ${file}")
  endif()
endforeach()

# Through find_package.
run(${CMAKE_COMMAND} -S ${SOURCE}/tests/consume -B ${WORK}/cmake -G Ninja -DCMAKE_PREFIX_PATH=${prefix}
    -DEXAMPLE=${SOURCE}/examples/linked.c)
run(${CMAKE_COMMAND} --build ${WORK}/cmake)
run(${CMAKE_COMMAND} -E env LD_LIBRARY_PATH=${prefix}/${LIBDIR} ${WORK}/cmake/linked)

# Through pkg-config.
execute_process(COMMAND ${CMAKE_COMMAND} -E env PKG_CONFIG_PATH=${prefix}/${LIBDIR}/pkgconfig
                        pkg-config --cflags --libs quorvel
                OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "pkg-config does not know quorvel")
endif()
separate_arguments(flags UNIX_COMMAND "${flags}")
run(${CC} ${SOURCE}/examples/linked.c ${flags} -o ${WORK}/linked-pkgconfig)
run(${CMAKE_COMMAND} -E env LD_LIBRARY_PATH=${prefix}/${LIBDIR} ${WORK}/linked-pkgconfig)
