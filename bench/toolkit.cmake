# Toolkit benchmarks: polylines through the OpenGL renderer (needs a display;
# skips itself without one).
add_executable(corvalis_toolkit_bench ${CMAKE_CURRENT_LIST_DIR}/toolkit/polyline_bench.cpp)
target_link_libraries(corvalis_toolkit_bench PRIVATE corvalis::toolkit benchmark::benchmark OpenGL::GL)
corvalis_warnings(corvalis_toolkit_bench)
