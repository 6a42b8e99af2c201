# The FTP benchmark program (run by bench/ftp_bench.sh; not a test).
add_executable(ftp_bench ${CMAKE_SOURCE_DIR}/bench/ftp_bench.cpp)
target_link_libraries(ftp_bench PRIVATE ftp)
