# Tests of the Windows build only, run under Wine by scripts/test-windows.

# The process layer: batch files through cmd.exe, inherited handles.
add_executable(windows_process_tests windows/process_windows_test.cpp)
target_link_libraries(windows_process_tests PRIVATE kesta_core GTest::gtest GTest::gtest_main)
target_include_directories(windows_process_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
target_compile_definitions(windows_process_tests PRIVATE KESTA_FAKE_CONNECTOR="$<TARGET_FILE:fake_connector>")
add_dependencies(windows_process_tests fake_connector)
gtest_discover_tests(windows_process_tests PROPERTIES LABELS cpp DISCOVERY_TIMEOUT 120)

# The whole program under Wine on a virtual display of its own, with a TEMP
# folder outside ASCII. It changes the Wine prefix's TEMP while it runs and
# listens on 3002, so it runs alone.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
add_test(NAME program_under_wine
         COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/windows/program_test.py
                 $<TARGET_FILE:kesta-slide-controller>)
set_tests_properties(program_under_wine PROPERTIES LABELS program RUN_SERIAL ON TIMEOUT 300)

# The window at the two display scales of Windows' settings, under Wine; it
# changes the prefix's scale while it runs and listens on 3002, so it runs
# alone. The screenshots stay in the build directory.
add_test(NAME program_scale_under_wine
         COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/windows/scale_test.py
                 $<TARGET_FILE:kesta-slide-controller> ${PROJECT_BINARY_DIR})
set_tests_properties(program_scale_under_wine PROPERTIES LABELS program RUN_SERIAL ON TIMEOUT 300)

# The icon, version information and manifest read back from the built program.
add_test(NAME program_resources
         COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/windows/resources_test.py
                 $<TARGET_FILE:kesta-slide-controller> ${PROJECT_VERSION} ${PROJECT_SOURCE_DIR}/assets/icon.png)
set_tests_properties(program_resources PROPERTIES LABELS program)
