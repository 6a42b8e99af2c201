# The hand-in tests run the real rar.exe, and those that score run the stand-in scoring
# component through the judgement helper.
file(GLOB handin_tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/tst_*.cpp)
foreach(src ${handin_tests})
  get_filename_component(name ${src} NAME_WE)
  add_dependencies(${name} archiver_exe judge_standin judgehost)
endforeach()
