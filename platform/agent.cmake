# Run loop, timers, process list, application lookup and launch, and
# commands to running applications over the session bus (sd-bus).
add_library(dv_platform_agent STATIC
  ${CMAKE_CURRENT_LIST_DIR}/application.cpp
  ${CMAKE_CURRENT_LIST_DIR}/bundle.cpp
  ${CMAKE_CURRENT_LIST_DIR}/process.cpp
  ${CMAKE_CURRENT_LIST_DIR}/launch.cpp
  ${CMAKE_CURRENT_LIST_DIR}/applescript.cpp
)
target_link_libraries(dv_platform_agent PUBLIC dv_platform_core
  PRIVATE dv_platform_cf PkgConfig::PLIST PkgConfig::SYSTEMD)
