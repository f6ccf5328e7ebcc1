# uplayout: the record-layout report.
add_executable(uplayout src/uplayout.cpp src/mcu_records.cpp)
target_link_libraries(uplayout PRIVATE util)
hub_warnings(uplayout)

if(HUB_TESTS)
  hub_unit_test(uplayout_test SOURCES tests/uplayout_test.cpp src/mcu_records.cpp LIBS util)
  target_include_directories(uplayout_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
endif()
