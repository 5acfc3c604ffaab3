# Tests of the platform's agent area.
add_subdirectory(${PROJECT_SOURCE_DIR}/tests/agent/standin ${CMAKE_BINARY_DIR}/tests/standin)

add_executable(launch_probe ${CMAKE_CURRENT_LIST_DIR}/launch_probe.cpp)
set_target_properties(launch_probe PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)

dv_add_test(platform_agent_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/application_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/process_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/launch_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/applescript_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/bundle_test.cpp
  LIBS dv_platform_agent dv_standin_support PkgConfig::PLIST)
add_dependencies(platform_agent_test launch_probe dustvane-standin)
