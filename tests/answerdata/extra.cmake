# Tests that run the real archiver program.
foreach(t tst_problemdata tst_backup tst_cloudchange)
  add_dependencies(${t} archiver_exe)
endforeach()
