# Fails unless `nm -D --defined-only` lists exactly the fifteen functions of
# the C interface in LIBRARY.
set(expected
  ctvq_check ctvq_cleanup ctvq_dump ctvq_initialise ctvq_input_info ctvq_input_real_2d
  ctvq_output_integer ctvq_output_integer_scalar ctvq_output_json ctvq_output_real
  ctvq_output_real_scalar ctvq_output_table_data ctvq_process ctvq_register_function
  sa_cleanup_files)
list(SORT expected)

execute_process(COMMAND ${NM} -D --defined-only ${LIBRARY}
  OUTPUT_VARIABLE listing RESULT_VARIABLE rc ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm failed on ${LIBRARY}: ${err}")
endif()

string(REPLACE "\n" ";" lines "${listing}")
set(found)
foreach(line IN LISTS lines)
  if(line MATCHES "^[0-9a-fA-F]* *[A-Za-z] +([^ ]+)$")
    list(APPEND found "${CMAKE_MATCH_1}")
  endif()
endforeach()
list(SORT found)

if(NOT "${found}" STREQUAL "${expected}")
  message(FATAL_ERROR "exported symbols differ\n  found:    ${found}\n  expected: ${expected}")
endif()
list(LENGTH found n)
message(STATUS "exported: ${n} symbols, as expected")
