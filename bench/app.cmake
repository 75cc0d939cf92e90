# The application's hot paths: the pen-spot scan (alone, no device needed)
# and one frame of draw on the recording renderer and in a real window.
add_executable(bench_app_scan ${CMAKE_CURRENT_SOURCE_DIR}/app/scan_bench.cpp ${PROJECT_SOURCE_DIR}/src/penScan.cpp)
# The scan's wider vectors pass only through always-inlined helpers.
set_source_files_properties(${PROJECT_SOURCE_DIR}/src/penScan.cpp PROPERTIES COMPILE_OPTIONS -Wno-psabi)
target_include_directories(bench_app_scan PRIVATE ${CMAKE_CURRENT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/src
  ${PROJECT_SOURCE_DIR}/tests/app)
target_link_libraries(bench_app_scan PRIVATE benchmark::benchmark)
corvalis_warnings(bench_app_scan)

if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/app/draw_bench.cpp)
  add_executable(bench_app_draw ${CMAKE_CURRENT_SOURCE_DIR}/app/draw_bench.cpp)
  target_link_libraries(bench_app_draw PRIVATE corvalis::app_sim benchmark::benchmark OpenGL::GL)
  corvalis_warnings(bench_app_draw)
endif()
