# Capture layer: update() taking one infrared and one depth frame from the
# simulated Kinect, against a copy of the same bytes (memcpy and a vector
# loop, copy_anchor.h) and against the per-pixel table look-up; the depth
# conversion's variants against the intrinsics code they replaced; and how long
# close() takes for a silent device.
add_executable(bench_kinect_update ${CMAKE_CURRENT_LIST_DIR}/kinect/update_bench.cpp
  ${CMAKE_CURRENT_LIST_DIR}/kinect/depth_conversion_before.cpp
  ${PROJECT_SOURCE_DIR}/tests/support/alloc_counter.cpp)
target_include_directories(bench_kinect_update PRIVATE ${CMAKE_CURRENT_LIST_DIR} ${PROJECT_SOURCE_DIR}/tests/support)
target_link_libraries(bench_kinect_update PRIVATE corvalis::kinect_sim benchmark::benchmark)
corvalis_warnings(bench_kinect_update)
# The literal passes' table loop ran at half speed (AMD EPYC, Zen 3) once
# code added above it moved it across a 64-byte line. With every loop of this
# file starting on such a line, the row no longer moves with unrelated edits.
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/kinect/update_bench.cpp
  PROPERTIES COMPILE_OPTIONS -falign-loops=64)
