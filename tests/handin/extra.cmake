# The hand-in tests run the real rar.exe, and those that score run the stand-in scoring
# component through the judgement helper.
file(GLOB handin_tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/tst_*.cpp)
foreach(src ${handin_tests})
  get_filename_component(name ${src} NAME_WE)
  add_dependencies(${name} archiver_exe judge_standin judgehost)
endforeach()

# The program that bench/handin_bench.sh measures: one delivery over each road.
add_executable(handin_bench ${CMAKE_SOURCE_DIR}/bench/handin_bench.cpp)
target_include_directories(handin_bench PRIVATE ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(handin_bench PRIVATE testsupport)
add_dependencies(handin_bench archiver_exe)
