# Tests of the platform's console area, and what the tools' tests share:
# dv_test_child, a child program of ours, and the caller that runs a program
# the way the tools' calling program does.
add_executable(dv_test_child ${CMAKE_CURRENT_LIST_DIR}/console_child.cpp)
set_target_properties(dv_test_child PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)

add_library(dv_test_caller STATIC ${CMAKE_CURRENT_LIST_DIR}/console_caller.cpp)
target_link_libraries(dv_test_caller PUBLIC dv_test_support)
target_compile_definitions(dv_test_caller PUBLIC DV_TEST_CHILD="$<TARGET_FILE:dv_test_child>")

dv_add_test(platform_console_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/console_test.cpp
  LIBS dv_platform_console dv_test_caller)
add_dependencies(platform_console_test dv_test_child)
