# Tests of the platform's cf area: property-list values and the preference
# store on real files.
dv_add_test(platform_cf_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/cf_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/cfpreferences_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/plist_read_test.cpp
  LIBS dv_platform_cf
  SERIAL "*StressAgainstAnotherWriter*")
