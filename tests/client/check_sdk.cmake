# Installs the sdk component of BINARY_DIR into WORK_DIR/sdk, then builds and runs a
# client program against it twice: the project in CONSUMER_DIR through
# find_package(tally_client), and its main.c with the flags of pkg-config.
#   cmake -DBINARY_DIR=... -DWORK_DIR=... -DCONSUMER_DIR=... -DC_COMPILER=... -P check_sdk.cmake
function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "${ARGN} failed (${result}):\n${out}\n${err}")
  endif()
  set(run_output "${out}" PARENT_SCOPE)
endfunction()

file(REMOVE_RECURSE ${WORK_DIR})
set(sdk ${WORK_DIR}/sdk)
run(${CMAKE_COMMAND} --install ${BINARY_DIR} --component sdk --prefix ${sdk})
foreach(path include/tally/client.h lib/libtally_client.so
             lib/cmake/tally_client/tally_clientConfig.cmake lib/pkgconfig/tally_client.pc)
  if(NOT EXISTS ${sdk}/${path})
    message(FATAL_ERROR "the sdk install lacks ${path}")
  endif()
endforeach()
file(GLOB_RECURSE installed RELATIVE ${sdk} ${sdk}/*)
message(STATUS "sdk: ${installed}")

# find_package: the build tree's program finds the library through its run path.
run(${CMAKE_COMMAND} -S ${CONSUMER_DIR} -B ${WORK_DIR}/consumer -G Ninja
    -DCMAKE_C_COMPILER=${C_COMPILER} -DCMAKE_PREFIX_PATH=${sdk})
run(${CMAKE_COMMAND} --build ${WORK_DIR}/consumer)
run(${WORK_DIR}/consumer/sdk_consumer ${WORK_DIR}/no-daemon.sock)

# pkg-config.
run(${CMAKE_COMMAND} -E env PKG_CONFIG_PATH=${sdk}/lib/pkgconfig
    pkg-config --cflags --libs tally_client)
separate_arguments(flags UNIX_COMMAND "${run_output}")
run(${C_COMPILER} -std=c11 -Wall -Wextra -Werror ${CONSUMER_DIR}/main.c ${flags}
    -Wl,-rpath,${sdk}/lib -o ${WORK_DIR}/pkg_config_consumer)
run(${WORK_DIR}/pkg_config_consumer ${WORK_DIR}/no-daemon.sock)
