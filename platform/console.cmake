# Console application, standard output stream, child processes with pipes.
add_library(dv_platform_console STATIC
  ${CMAKE_CURRENT_LIST_DIR}/console.cpp
  ${CMAKE_CURRENT_LIST_DIR}/task.cpp
)
target_include_directories(dv_platform_console PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(dv_platform_console PUBLIC dv_platform_core)
