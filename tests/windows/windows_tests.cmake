# Tests of the Windows build only, run under Wine by scripts/test-windows.

# The process layer: batch files through cmd.exe, inherited handles.
add_executable(windows_process_tests windows/process_windows_test.cpp)
target_link_libraries(windows_process_tests PRIVATE kesta_core GTest::gtest GTest::gtest_main)
target_include_directories(windows_process_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
target_compile_definitions(windows_process_tests PRIVATE KESTA_FAKE_CONNECTOR="$<TARGET_FILE:fake_connector>")
add_dependencies(windows_process_tests fake_connector)
kesta_reuse_core_headers(windows_process_tests)
add_dependencies(cpp_tests windows_process_tests)
gtest_discover_tests(windows_process_tests PROPERTIES LABELS cpp DISCOVERY_TIMEOUT 120)

# A test that crashes on purpose, run under Wine as ctest runs the others: the
# crash must end it within seconds and name the fault, not wait for a
# debugger. Not a test of its own: only the crash test runs it.
add_executable(crashing_test windows/crashing_test.cpp)
target_link_libraries(crashing_test PRIVATE GTest::gtest GTest::gtest_main)
add_dependencies(cpp_tests crashing_test)
find_package(Python3 REQUIRED COMPONENTS Interpreter)
add_test(NAME crash_under_wine
         COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/windows/crash_under_wine_test.py
                 $<TARGET_FILE:crashing_test>)
set_tests_properties(crash_under_wine PROPERTIES LABELS cpp)

# The whole program under Wine on a virtual display of its own, with a TEMP
# folder outside ASCII. It changes the Wine prefix's TEMP while it runs and
# listens on 3002, so it runs alone.
add_test(NAME program_under_wine
         COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/windows/program_test.py
                 $<TARGET_FILE:kesta-slide-controller>)
set_tests_properties(program_under_wine PROPERTIES LABELS program RUN_SERIAL ON TIMEOUT 180)

# What this machine lacks for the PowerPoint connector: a console script host
# with WScript's standard streams, installed as cscript.exe in the tests' Wine
# prefix, and a stand-in PowerPoint registered there as an automation server.
add_executable(script_host windows/script_host.cpp)
set_target_properties(script_host PROPERTIES OUTPUT_NAME cscript)
add_executable(powerpoint_stand_in WIN32 windows/powerpoint_stand_in.cpp)
set_target_properties(powerpoint_stand_in PROPERTIES OUTPUT_NAME POWERPNT)
target_link_libraries(powerpoint_stand_in PRIVATE nlohmann_json::nlohmann_json)
foreach(target script_host powerpoint_stand_in)
  target_compile_definitions(${target} PRIVATE UNICODE _UNICODE NOMINMAX _WIN32_WINNT=0x0A00)
  target_link_libraries(${target} PRIVATE ole32 oleaut32 uuid shell32 advapi32)
endforeach()

# The stored PowerPoint connector started as the program starts it, its
# standard streams relayed to the test that runs it.
add_executable(connector_relay windows/connector_relay.cpp)
target_link_libraries(connector_relay PRIVATE kesta_core)
kesta_reuse_core_headers(connector_relay)
add_dependencies(test_programs script_host powerpoint_stand_in connector_relay)

# The PowerPoint road under Wine: the script host itself, the stored connector
# in Wine's JScript against the stand-in (one table of cases with the Node
# sandbox), and the whole program against the stand-in on Wine's display. The
# stand-in runs as the prefix's one POWERPNT.EXE, which the tests that want
# no presentation application running must not see: they share the lock
# "office" with them. The script host's own test disables it in the prefix's
# registry for a while, as the connector's does, which every test that starts
# the PowerPoint connector would meet: it takes that lock too. The program
# listens on 3002, so it runs alone.
add_test(NAME script_host_under_wine
         COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/windows/script_host_test.py)
add_test(NAME connector_under_wine
         COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/windows/connector_under_wine_test.py
                 ${PROJECT_BINARY_DIR})
set_tests_properties(script_host_under_wine PROPERTIES LABELS scripts RESOURCE_LOCK office TIMEOUT 180)
set_tests_properties(connector_under_wine PROPERTIES LABELS scripts RESOURCE_LOCK office TIMEOUT 240)
add_test(NAME program_with_powerpoint_under_wine
         COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/windows/program_with_powerpoint_test.py
                 $<TARGET_FILE:kesta-slide-controller> ${PROJECT_BINARY_DIR})
set_tests_properties(program_with_powerpoint_under_wine PROPERTIES LABELS program RUN_SERIAL ON TIMEOUT 240)

# The window at the two display scales of Windows' settings, under Wine; it
# changes the prefix's scale while it runs and listens on 3002, so it runs
# alone. The screenshots stay in the build directory.
add_test(NAME program_scale_under_wine
         COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/windows/scale_test.py
                 $<TARGET_FILE:kesta-slide-controller> ${PROJECT_BINARY_DIR})
set_tests_properties(program_scale_under_wine PROPERTIES LABELS program RUN_SERIAL ON TIMEOUT 180)

# The icon, version information and manifest read back from the built program.
add_test(NAME program_resources
         COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/windows/resources_test.py
                 $<TARGET_FILE:kesta-slide-controller> ${PROJECT_VERSION} ${PROJECT_SOURCE_DIR}/assets/icon.png)
set_tests_properties(program_resources PROPERTIES LABELS program)

# The installer scripts/package-windows makes (scripts/test-windows runs it
# first): its tables read back with msiinfo, and under Wine in a prefix of its
# own an install, the installed program against the stand-in PowerPoint, an
# upgrade to a newer build and an uninstall. The program listens on 3002, so
# that one runs alone.
foreach(mode tables wine)
  add_test(NAME installer_${mode}
           COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/windows/installer_test.py ${mode}
                   ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR} ${PROJECT_VERSION})
endforeach()
set_tests_properties(installer_tables PROPERTIES LABELS installer)
set_tests_properties(installer_wine PROPERTIES LABELS installer RUN_SERIAL ON TIMEOUT 240)

# The addresses the Windows build finds, from GetAdaptersAddresses under
# Wine, inside a network namespace of known adapters whose Wine runs there
# too (Wine lists the adapters of the namespace its own services run in).
kesta_fake_remote_control_host(address_host)
add_test(NAME addresses_under_wine
         COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/windows/addresses_under_wine_test.py
                 $<TARGET_FILE:address_host> ${PROJECT_BINARY_DIR}/wine-prefix-addresses)
set_tests_properties(addresses_under_wine PROPERTIES LABELS network SKIP_RETURN_CODE 77 TIMEOUT 300)
# The program's list of those addresses in its window under Wine, at 100 %
# and 150 %, in such a namespace with a display and a prefix of its own; the
# screenshots stay in the build directory.
add_test(NAME address_list_under_wine
         COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/windows/address_list_under_wine_test.py
                 $<TARGET_FILE:kesta-slide-controller> ${PROJECT_BINARY_DIR}
                 ${PROJECT_BINARY_DIR}/wine-prefix-address-list)
set_tests_properties(address_list_under_wine PROPERTIES LABELS network SKIP_RETURN_CODE 77 TIMEOUT 400)
