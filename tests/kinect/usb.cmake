# The real libfreenect on the emulated USB bus (included from this folder's
# CMakeLists.txt). The simulator's libusb face is linked statically and
# exported, so the system's libfreenect.so.0.5 binds to its libusb_*
# functions instead of the system's libusb.
add_executable(corvalis_usb_tests
  ${CMAKE_CURRENT_LIST_DIR}/usb_support.cpp
  ${CMAKE_CURRENT_LIST_DIR}/usb_bus_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/usb_stream_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/usb_fault_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/usb_failure_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/usb_firmware_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/usb_replay_test.cpp
  ${PROJECT_SOURCE_DIR}/tests/support/capture_builder.cpp)
target_include_directories(corvalis_usb_tests PRIVATE ${PROJECT_SOURCE_DIR}/tests/support)
target_link_libraries(corvalis_usb_tests PRIVATE corvalis::sim_usb PkgConfig::FREENECT GTest::gtest_main)
set_target_properties(corvalis_usb_tests PROPERTIES ENABLE_EXPORTS ON)
corvalis_warnings(corvalis_usb_tests)
set(libfreenect_leaks "LSAN_OPTIONS=suppressions=${CMAKE_CURRENT_LIST_DIR}/libfreenect_leaks.supp")
gtest_discover_tests(corvalis_usb_tests PROPERTIES LABELS usb TIMEOUT 120 ENVIRONMENT "${libfreenect_leaks}")

# The capture layer on the real libfreenect on the emulated bus.
add_executable(corvalis_usb_capture_tests
  ${CMAKE_CURRENT_LIST_DIR}/capture_support.cpp
  ${CMAKE_CURRENT_LIST_DIR}/usb_support.cpp
  ${CMAKE_CURRENT_LIST_DIR}/usb_capture_test.cpp)
target_link_libraries(corvalis_usb_capture_tests PRIVATE corvalis::kinect corvalis::sim_usb GTest::gtest_main)
set_target_properties(corvalis_usb_capture_tests PROPERTIES ENABLE_EXPORTS ON)
corvalis_warnings(corvalis_usb_capture_tests)
gtest_discover_tests(corvalis_usb_capture_tests PROPERTIES LABELS usb TIMEOUT 120
  ENVIRONMENT "${libfreenect_leaks}")
