# The simulated Kinect's USB face: its own cost per infrared and depth frame
# pair (it includes the face's internal header), and the whole program's CPU
# on it against the libfreenect-level simulator and recorded by corvalis-record.
if(TARGET corvalis_sim_usb AND TARGET corvalis_e2e_harness)
  add_executable(bench_sim_usb ${CMAKE_CURRENT_LIST_DIR}/sim/usb_bench.cpp)
  target_include_directories(bench_sim_usb PRIVATE ${CMAKE_CURRENT_LIST_DIR} ${PROJECT_SOURCE_DIR}/sim/src)
  target_link_libraries(bench_sim_usb PRIVATE corvalis::sim_usb corvalis_e2e_harness benchmark::benchmark)
  target_compile_definitions(bench_sim_usb PRIVATE
    CORVALIS_BINARY="$<TARGET_FILE:corvalis>"
    CORVALIS_RECORD_BINARY="$<TARGET_FILE:corvalis_record>"
    SIM_LIBRARY_DIR="$<TARGET_FILE_DIR:corvalis_sim_dropin>"
    SIM_USB_LIBRARY_DIR="$<TARGET_FILE_DIR:corvalis_sim_usb_dropin>")
  add_dependencies(bench_sim_usb corvalis corvalis_record corvalis_sim_dropin corvalis_sim_usb_dropin)
  corvalis_warnings(bench_sim_usb)
endif()
