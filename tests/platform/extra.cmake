# Libraries that a road loads on first use, made unloadable: stand-ins under their file
# names that need a library which is not on the search path, as when the real one is not
# installed. The roads' tests run once more with these first on LD_LIBRARY_PATH.
set(unloadable_dir ${CMAKE_BINARY_DIR}/tests/unloadable-libraries)
add_library(absent_dependency SHARED ${CMAKE_CURRENT_LIST_DIR}/unloadable_library.cpp)
set_target_properties(absent_dependency PROPERTIES OUTPUT_NAME ws_absent
                      LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests/absent-library)
foreach(stub smbclient:0 sybdb:5)
  string(REPLACE ":" ";" parts ${stub})
  list(GET parts 0 name)
  list(GET parts 1 version)
  add_library(unloadable_${name} SHARED ${CMAKE_CURRENT_LIST_DIR}/unloadable_library.cpp)
  target_link_options(unloadable_${name} PRIVATE -Wl,--no-as-needed)
  target_link_libraries(unloadable_${name} PRIVATE absent_dependency)
  set_target_properties(unloadable_${name} PROPERTIES OUTPUT_NAME ${name} SOVERSION ${version}
                        SKIP_BUILD_RPATH TRUE LIBRARY_OUTPUT_DIRECTORY ${unloadable_dir})
endforeach()

foreach(entry "handin/tst_delivery:shareWithoutLibrary:unloadable_smbclient"
              "scoring/tst_sqljudge:loginWithoutLibrary:unloadable_sybdb")
  string(REPLACE ":" ";" parts ${entry})
  list(GET parts 0 test)
  list(GET parts 1 function)
  list(GET parts 2 stub)
  get_filename_component(exe ${test} NAME)
  add_dependencies(${exe} ${stub})
  add_test(NAME ${test}:${function} COMMAND ${exe} ${function})
  set_tests_properties(${test}:${function} PROPERTIES
    ENVIRONMENT "QT_QPA_PLATFORM=offscreen;LC_ALL=C.UTF-8;WS_LIBRARIES_UNLOADABLE=1"
    ENVIRONMENT_MODIFICATION "LD_LIBRARY_PATH=path_list_prepend:${unloadable_dir}")
  ws_time_limit(${test}:${function} 600)
endforeach()

# The trust tests run the registration program on the stand-in component.
add_dependencies(tst_settingstrust regcomponent judge_standin)
