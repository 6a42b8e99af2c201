# The program that bench/upload_bench.sh measures: the file digest and the upload.
add_executable(upload_bench ${CMAKE_SOURCE_DIR}/bench/upload_bench.cpp)
target_link_libraries(upload_bench PRIVATE workstation)

# What bench/start_bench.sh runs: the reference showing the same login window as the
# maintenance tool with Qt Widgets alone, and the probe preloaded into both programs that
# notes the first paint of a window and ends the process.
add_executable(start_bench_minimal ${CMAKE_SOURCE_DIR}/bench/start_bench_minimal.cpp)
target_link_libraries(start_bench_minimal PRIVATE Qt6::Widgets)
add_library(start_paint_probe SHARED ${CMAKE_SOURCE_DIR}/bench/start_paint_probe.cpp)
target_link_libraries(start_paint_probe PRIVATE Qt6::Widgets)

# The registry tests run the registration program on the stand-in component.
add_dependencies(tst_componentregistry regcomponent judge_standin)
