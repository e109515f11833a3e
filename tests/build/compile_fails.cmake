# Compiles SRC twice: as written it must compile, with BAD defined it must not.
execute_process(COMMAND ${CXX} ${FLAGS} -fsyntax-only ${SRC}
                RESULT_VARIABLE good OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT good EQUAL 0)
  message(FATAL_ERROR "${SRC} does not compile as written:\n${out}")
endif()
execute_process(COMMAND ${CXX} ${FLAGS} -D${BAD} -fsyntax-only ${SRC}
                RESULT_VARIABLE bad OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(bad EQUAL 0)
  message(FATAL_ERROR "${SRC} compiles with ${BAD}; it must be rejected")
endif()
message(STATUS "rejected as expected:\n${out}")
