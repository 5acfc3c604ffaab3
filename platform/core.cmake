# Text, dates, file references, the environment seam (clock, debug log,
# message box, special folders, process list), the quit signals.
add_library(dv_platform_core STATIC
  ${CMAKE_CURRENT_LIST_DIR}/text.cpp
  ${CMAKE_CURRENT_LIST_DIR}/date.cpp
  ${CMAKE_CURRENT_LIST_DIR}/folderitem.cpp
  ${CMAKE_CURRENT_LIST_DIR}/env.cpp
  ${CMAKE_CURRENT_LIST_DIR}/env_posix.cpp
  ${CMAKE_CURRENT_LIST_DIR}/file_read.cpp
  ${CMAKE_CURRENT_LIST_DIR}/spawn.cpp
  ${CMAKE_CURRENT_LIST_DIR}/quit.cpp
)
target_include_directories(dv_platform_core PUBLIC ${PROJECT_SOURCE_DIR})
