# The program as a macOS app bundle. Its Info.plist names the program to the
# system; NSAppleEventsUsageDescription is the reason macOS shows when it asks
# the user, in the bundle's name, to let the stored AppleScript connectors
# send Apple events to Keynote or PowerPoint. Without it macOS refuses them.

set(bundle_icon_name kesta-slide-controller.icns)
set(bundle_icon ${PROJECT_BINARY_DIR}/${bundle_icon_name})
add_custom_command(
  OUTPUT ${bundle_icon}
  COMMAND ${CMAKE_COMMAND} -DINPUT=${PROJECT_SOURCE_DIR}/assets/icon.png -DOUTPUT=${bundle_icon}
          -P ${PROJECT_SOURCE_DIR}/cmake/make_icns.cmake
  DEPENDS ${PROJECT_SOURCE_DIR}/assets/icon.png ${PROJECT_SOURCE_DIR}/cmake/make_icns.cmake
  COMMENT "Making the bundle icon"
  VERBATIM)
target_sources(kesta-slide-controller PRIVATE ${bundle_icon})
set_source_files_properties(${bundle_icon} PROPERTIES MACOSX_PACKAGE_LOCATION Resources)

set(bundle_version ${PROJECT_VERSION})
if(NOT bundle_version)
  set(bundle_version 0.1)
endif()
set_target_properties(kesta-slide-controller PROPERTIES
  MACOSX_BUNDLE TRUE
  MACOSX_BUNDLE_INFO_PLIST ${PROJECT_SOURCE_DIR}/cmake/Info.plist.in
  MACOSX_BUNDLE_GUI_IDENTIFIER org.kesta.slide-controller
  MACOSX_BUNDLE_BUNDLE_NAME "Kesta Slide Controller"
  MACOSX_BUNDLE_ICON_FILE ${bundle_icon_name}
  MACOSX_BUNDLE_BUNDLE_VERSION ${bundle_version}
  MACOSX_BUNDLE_SHORT_VERSION_STRING ${bundle_version})
