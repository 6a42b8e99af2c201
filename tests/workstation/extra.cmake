# The program that bench/upload_bench.sh measures: the file digest and the upload.
add_executable(upload_bench ${CMAKE_SOURCE_DIR}/bench/upload_bench.cpp)
target_link_libraries(upload_bench PRIVATE workstation)
