# Sets every KESTA_*_VERSION and KESTA_*_DEBIAN variable of cmake/versions.env,
# the one place the pinned versions are written.
file(STRINGS ${CMAKE_CURRENT_LIST_DIR}/versions.env kesta_version_lines REGEX "^KESTA_[A-Z_]+=")
foreach(line IN LISTS kesta_version_lines)
  string(REGEX MATCH "^([A-Z_]+)=(.*)$" ignored "${line}")
  set(${CMAKE_MATCH_1} "${CMAKE_MATCH_2}")
endforeach()
