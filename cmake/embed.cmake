# Writes a C++ source that holds the given files byte for byte as a read-only
# table in ascending name order, reachable through one function.
#   cmake -DOUTPUT=<file.cpp> -DFUNCTION=<name> -DFILES=<a;b;c> -P embed.cmake
set(entries "")
foreach(path IN LISTS FILES)
  get_filename_component(name "${path}" NAME)
  list(APPEND entries "${name}|${path}")
endforeach()
list(SORT entries)

set(arrays "")
set(table "")
set(index 0)
foreach(entry IN LISTS entries)
  string(REPLACE "|" ";" parts "${entry}")
  list(GET parts 0 name)
  list(GET parts 1 path)
  file(READ "${path}" hex HEX)
  file(SIZE "${path}" size)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(APPEND arrays "alignas(8) constexpr unsigned char kData${index}[] = {${bytes}0};\n")
  string(APPEND table "    {\"${name}\", {reinterpret_cast<const char*>(kData${index}), ${size}}},\n")
  math(EXPR index "${index} + 1")
endforeach()

file(WRITE "${OUTPUT}.tmp" "// Generated at build time; do not edit.\n#include \"embedded_blob.hpp\"\n\nnamespace kesta {\nnamespace {\n${arrays}\nconst EmbeddedBlob kTable[] = {\n${table}};\n}  // namespace\n\nstd::span<const EmbeddedBlob> ${FUNCTION}() { return kTable; }\n\n}  // namespace kesta\n")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
