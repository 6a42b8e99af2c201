# The tests run the real rar.exe.
add_dependencies(tst_archiver archiver_exe)
