# Runs PROGRAM with the single argument ARG and writes its standard output to OUT.
#   cmake -DPROGRAM=<program> -DARG=<argument> -DOUT=<file> -P capture.cmake
execute_process(COMMAND ${PROGRAM} ${ARG}
                OUTPUT_VARIABLE text
                RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${PROGRAM} ${ARG} failed: ${rc}")
endif()
if(text STREQUAL "")
  message(FATAL_ERROR "${PROGRAM} ${ARG} printed nothing")
endif()
file(WRITE ${OUT} "${text}")
