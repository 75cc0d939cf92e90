# The simulated Kinect's own tests (included from this folder's CMakeLists.txt).

# Drives a libfreenect through dlopen in a process of its own: the drop-ins
# read their scenario once per process.
add_executable(corvalis_sim_dropin_probe ${CMAKE_CURRENT_LIST_DIR}/sim_dropin_probe.cpp)
target_include_directories(corvalis_sim_dropin_probe PRIVATE ${FREENECT_INCLUDE_DIRS})
target_link_libraries(corvalis_sim_dropin_probe PRIVATE ${CMAKE_DL_LIBS})
corvalis_warnings(corvalis_sim_dropin_probe)

add_executable(corvalis_sim_tests
  ${CMAKE_CURRENT_LIST_DIR}/sim_bus_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sim_frames_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sim_scenario_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sim_dropin_test.cpp)
target_link_libraries(corvalis_sim_tests PRIVATE corvalis::sim GTest::gtest_main)
target_compile_definitions(corvalis_sim_tests PRIVATE
  SIM_DROPIN_DIR="$<TARGET_FILE_DIR:corvalis_sim_dropin>"
  SIM_PROBE="$<TARGET_FILE:corvalis_sim_dropin_probe>"
  REAL_FREENECT_LIBRARY="${FREENECT_LIBDIR}/libfreenect.so.0.5")
corvalis_warnings(corvalis_sim_tests)
# Building the tests builds the drop-ins they check.
add_dependencies(corvalis_sim_tests corvalis_sim_dropin corvalis_sim_dropin_probe)
if(TARGET corvalis_sim_usb_dropin)
  target_compile_definitions(corvalis_sim_tests PRIVATE
    SIM_USB_DROPIN_DIR="$<TARGET_FILE_DIR:corvalis_sim_usb_dropin>")
  add_dependencies(corvalis_sim_tests corvalis_sim_usb_dropin)
endif()
gtest_discover_tests(corvalis_sim_tests PROPERTIES LABELS sim TIMEOUT 120
  ENVIRONMENT "LSAN_OPTIONS=suppressions=${CMAKE_CURRENT_LIST_DIR}/libfreenect_leaks.supp")

# Captures of a Kinect's USB traffic: the reader, --facts, a scenario's replay.
add_executable(corvalis_capture_tests
  ${CMAKE_CURRENT_LIST_DIR}/capture_test.cpp
  ${PROJECT_SOURCE_DIR}/tests/support/capture_builder.cpp)
target_include_directories(corvalis_capture_tests PRIVATE ${PROJECT_SOURCE_DIR}/tests/support
  ${PROJECT_SOURCE_DIR}/sim/src)
target_link_libraries(corvalis_capture_tests PRIVATE corvalis::sim GTest::gtest_main)
target_compile_definitions(corvalis_capture_tests PRIVATE SIM_SOURCE_DIR="${PROJECT_SOURCE_DIR}/sim")
corvalis_warnings(corvalis_capture_tests)
gtest_discover_tests(corvalis_capture_tests PROPERTIES LABELS sim TIMEOUT 120)
