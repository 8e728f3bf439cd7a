# Lays out a fresh copy of the handset image: cmake -DBINARY_DIR=... -DSTAGE_DIR=... -P
file(REMOVE_RECURSE ${STAGE_DIR})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BINARY_DIR} --prefix ${STAGE_DIR}
                RESULT_VARIABLE result OUTPUT_QUIET)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "installing the image into ${STAGE_DIR} failed: ${result}")
endif()
