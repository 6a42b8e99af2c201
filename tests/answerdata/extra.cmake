# Tests that run the real archiver program.
foreach(t tst_problemdata)
  add_dependencies(${t} archiver_exe)
endforeach()
