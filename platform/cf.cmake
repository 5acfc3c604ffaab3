# Property-list values and the preference store (libplist).
add_library(dv_platform_cf STATIC
  ${CMAKE_CURRENT_LIST_DIR}/cf.cpp
  ${CMAKE_CURRENT_LIST_DIR}/cfpreferences.cpp
  ${CMAKE_CURRENT_LIST_DIR}/plist_read.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pref_write.cpp
  ${CMAKE_CURRENT_LIST_DIR}/plist_read_binary.cpp
  ${CMAKE_CURRENT_LIST_DIR}/plist_read_xml.cpp
  ${CMAKE_CURRENT_LIST_DIR}/plist_values.cpp
  ${CMAKE_CURRENT_LIST_DIR}/variant.cpp
)
target_include_directories(dv_platform_cf PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(dv_platform_cf PUBLIC PkgConfig::PLIST dv_platform_core)
