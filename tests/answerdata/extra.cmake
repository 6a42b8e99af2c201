# The backup and the workstation change pack with the real rar.exe from the client folder.
add_dependencies(tst_backup archiver_exe)
