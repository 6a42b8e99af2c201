# Stand-in component libraries, one per behaviour of the registration entry.
foreach(mode quick failing sleeping noentry)
  string(TOUPPER ${mode} MODE)
  add_library(stand_in_component_${mode} SHARED ${CMAKE_CURRENT_SOURCE_DIR}/peers/stand_in_component.cpp)
  target_include_directories(stand_in_component_${mode} PRIVATE ${CMAKE_SOURCE_DIR}/src)
  target_compile_definitions(stand_in_component_${mode} PRIVATE COMPONENT_MODE_${MODE}
                             COMPONENT_NAME="${mode}")
  set_target_properties(stand_in_component_${mode} PROPERTIES
    LIBRARY_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/updater/components)
endforeach()
foreach(t tst_updaterstart tst_updaterserver tst_updatergui tst_updaterdownload tst_updaterinstall tst_updaterfulldisk
          tst_updaterrecovery tst_updaterattack)
  if(TARGET ${t})
    add_dependencies(${t} regcomponent signtool Telquist archiver_exe
                     stand_in_component_quick stand_in_component_failing
                     stand_in_component_sleeping stand_in_component_noentry)
  endif()
endforeach()

# The programs that bench/updater_bench.sh measures.
add_executable(updater_bench ${CMAKE_SOURCE_DIR}/bench/updater_bench.cpp)
target_link_libraries(updater_bench PRIVATE testsupport)
add_executable(updater_bench_minimal ${CMAKE_SOURCE_DIR}/bench/updater_bench_minimal.cpp)
target_link_libraries(updater_bench_minimal PRIVATE Qt6::Widgets)
