# Tests of the library as a host sees it: a C program built against the
# public header and linked to the shared library, and the check that the
# shared library exports exactly the C interface.
add_executable(test_API_c_host ${CMAKE_CURRENT_LIST_DIR}/c_host_test.c)
set_target_properties(test_API_c_host PROPERTIES C_STANDARD 99 C_STANDARD_REQUIRED ON C_EXTENSIONS OFF)
target_compile_options(test_API_c_host PRIVATE -pedantic -Werror)
target_include_directories(test_API_c_host PRIVATE ${PROJECT_SOURCE_DIR}/API/include)
target_link_libraries(test_API_c_host PRIVATE tarvex_api m)
add_test(NAME API.c_host COMMAND test_API_c_host)
set_tests_properties(API.c_host PROPERTIES ENVIRONMENT "OMP_NUM_THREADS=2")

add_test(NAME API.exported_symbols
  COMMAND ${CMAKE_COMMAND} -DLIBRARY=$<TARGET_FILE:tarvex_api> -DNM=${CMAKE_NM}
          -P ${CMAKE_CURRENT_LIST_DIR}/check_exported_symbols.cmake)
