dv_add_test(platform_core_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/text_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/date_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/folderitem_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/message_box_test.cpp
  LIBS dv_platform_core)
