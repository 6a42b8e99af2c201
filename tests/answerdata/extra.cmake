# Tests that run the real archiver program.
foreach(t tst_problemdata tst_backup tst_cloudchange tst_restore tst_roundtrip)
  add_dependencies(${t} archiver_exe)
endforeach()

# The program that bench/backup_bench.sh measures: a candidate's backup and restore.
add_executable(backup_bench ${CMAKE_SOURCE_DIR}/bench/backup_bench.cpp)
target_link_libraries(backup_bench PRIVATE testsupport)
add_dependencies(backup_bench archiver_exe)

# The tool run that tst_recovery kills at chosen points.
add_executable(recovery_child ${CMAKE_CURRENT_LIST_DIR}/recovery_child.cpp)
target_link_libraries(recovery_child PRIVATE testsupport)
add_dependencies(tst_recovery recovery_child archiver_exe)
