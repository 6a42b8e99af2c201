# The tests run the real rar.exe and call the archiver library directly.
add_dependencies(tst_archiver archiver_exe)
target_link_libraries(tst_archiver PRIVATE archiver)
