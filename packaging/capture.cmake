# Runs PROGRAM with the single argument ARG and writes its standard output to OUT.
# A cross build runs it under its EMULATOR (empty in a native build).
#   cmake -DPROGRAM=<program> -DARG=<argument> -DOUT=<file> [-DEMULATOR=<program>] -P capture.cmake
execute_process(COMMAND ${EMULATOR} ${PROGRAM} ${ARG}
                OUTPUT_VARIABLE text
                RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${PROGRAM} ${ARG} failed: ${rc}")
endif()
if(text STREQUAL "")
  message(FATAL_ERROR "${PROGRAM} ${ARG} printed nothing")
endif()
file(WRITE ${OUT} "${text}")
