# The Windows program's resources, compiled by the resource compiler into the
# .exe: the icon Explorer, the taskbar and Alt-Tab show, in the sizes they
# pick from, made from the window's icon; the version information of the
# file's Properties, from the project's version; and the application
# manifest (packaging/windows/).
enable_language(RC)
find_program(CONVERT_EXECUTABLE convert REQUIRED)

set(resource_dir ${PROJECT_BINARY_DIR}/resources)
set(KESTA_PROGRAM_ICON ${resource_dir}/kesta-slide-controller.ico)
set(KESTA_MANIFEST ${resource_dir}/kesta-slide-controller.manifest)
set(KESTA_FILE_VERSION ${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${PROJECT_VERSION_PATCH}.0)

add_custom_command(
  OUTPUT ${KESTA_PROGRAM_ICON}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${resource_dir}
  COMMAND ${CONVERT_EXECUTABLE} ${PROJECT_SOURCE_DIR}/assets/icon.png
          -define icon:auto-resize=256,64,48,32,24,16 ${KESTA_PROGRAM_ICON}
  DEPENDS ${PROJECT_SOURCE_DIR}/assets/icon.png
  COMMENT "Making the program icon"
  VERBATIM)
add_custom_target(program_icon DEPENDS ${KESTA_PROGRAM_ICON})

configure_file(${PROJECT_SOURCE_DIR}/packaging/windows/kesta-slide-controller.manifest ${KESTA_MANIFEST} @ONLY)
configure_file(${PROJECT_SOURCE_DIR}/packaging/windows/kesta-slide-controller.rc.in
               ${resource_dir}/kesta-slide-controller.rc @ONLY)

target_sources(kesta-slide-controller PRIVATE ${resource_dir}/kesta-slide-controller.rc)
add_dependencies(kesta-slide-controller program_icon)
# The compiled resources change with the files the script names.
set_source_files_properties(${resource_dir}/kesta-slide-controller.rc PROPERTIES
  OBJECT_DEPENDS "${KESTA_PROGRAM_ICON};${KESTA_MANIFEST}")
