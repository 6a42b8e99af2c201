# The stand-in scoring component (and a copy that lacks a call) the scoring tests load
# through the registry and the judgement helper.
foreach(variant judge_standin judge_standin_partial)
  add_library(${variant} SHARED ${CMAKE_CURRENT_LIST_DIR}/../peers/judge_component/standin_component.cpp)
  target_include_directories(${variant} PRIVATE ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(${variant} PRIVATE SQLite::SQLite3)
  set_target_properties(${variant} PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests/peers)
endforeach()
target_compile_definitions(judge_standin_partial PRIVATE STANDIN_PARTIAL)

# Tests of this folder load them at run time.
file(GLOB scoring_tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/tst_*.cpp)
foreach(src ${scoring_tests})
  get_filename_component(name ${src} NAME_WE)
  add_dependencies(${name} judge_standin judge_standin_partial judgehost)
endforeach()

# The program that bench/scoring_bench.sh measures: judgements through the helper and a
# whole scoring run.
add_executable(scoring_bench ${CMAKE_SOURCE_DIR}/bench/scoring_bench.cpp)
target_link_libraries(scoring_bench PRIVATE testsupport ${CMAKE_DL_LIBS})
add_dependencies(scoring_bench judge_standin judgehost)
