# Tests of the platform's agent area.
dv_add_test(platform_agent_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/application_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/process_test.cpp
  LIBS dv_platform_agent PkgConfig::PLIST)
