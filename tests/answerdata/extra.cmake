# Tests that run the real archiver program.
foreach(t tst_problemdata tst_backup tst_cloudchange tst_restore tst_roundtrip)
  add_dependencies(${t} archiver_exe)
endforeach()
