# Pen-to-screen latency and CPU of the real program on the simulated Kinect,
# beside a window that only clears and swaps. The shim and the floor program
# go to a folder of their own: scripts/bench runs every executable in bench/.
if(TARGET corvalis_e2e_harness)
  add_library(corvalis_latency_shim MODULE ${CMAKE_CURRENT_LIST_DIR}/latency/stamps_shim.cpp)
  target_link_libraries(corvalis_latency_shim PRIVATE PkgConfig::FREENECT ${CMAKE_DL_LIBS})
  set_target_properties(corvalis_latency_shim PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/latency)
  corvalis_warnings(corvalis_latency_shim)

  add_executable(corvalis_floor_window ${CMAKE_CURRENT_LIST_DIR}/latency/floor_window.cpp)
  target_link_libraries(corvalis_floor_window PRIVATE PkgConfig::GLFW3 OpenGL::GL)
  set_target_properties(corvalis_floor_window PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/latency)
  corvalis_warnings(corvalis_floor_window)

  add_executable(bench_app_latency ${CMAKE_CURRENT_LIST_DIR}/latency/latency_bench.cpp)
  target_link_libraries(bench_app_latency PRIVATE corvalis_e2e_harness benchmark::benchmark)
  target_compile_definitions(bench_app_latency PRIVATE
    CORVALIS_BINARY="$<TARGET_FILE:corvalis>"
    SIM_LIBRARY_DIR="$<TARGET_FILE_DIR:corvalis_sim_dropin>"
    STAMPS_SHIM="$<TARGET_FILE:corvalis_latency_shim>"
    FLOOR_BINARY="$<TARGET_FILE:corvalis_floor_window>")
  add_dependencies(bench_app_latency corvalis corvalis_sim_dropin corvalis_latency_shim corvalis_floor_window)
  corvalis_warnings(bench_app_latency)
endif()
