# The window's libraries as one target, `gui_libraries`: GLFW, OpenGL, Dear
# ImGui (core, GLFW and OpenGL 3 backends, std::string text fields) and
# stb_image. ImGui and stb come from where pkg-config finds them: Debian's
# packages, or for other toolchains on Debian the same versions built from
# Debian's source packages (build_imgui in scripts/lib/common.sh). Where
# there is neither (a Mac), they are built here from the sources of the very
# versions Debian packages, downloaded from Debian's archive and checked
# against the SHA-256 sums of its signed source index. A folder holding the
# unpacked sources can stand in for a download:
#   -DFETCHCONTENT_SOURCE_DIR_IMGUI_SOURCE=... -DFETCHCONTENT_SOURCE_DIR_STB_SOURCE=...

if(APPLE)
  # Homebrew's prefix (/opt/homebrew or /usr/local) holds GLFW's CMake package.
  find_program(KESTA_BREW brew)
  if(KESTA_BREW)
    execute_process(COMMAND ${KESTA_BREW} --prefix OUTPUT_VARIABLE homebrew_prefix
                    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    list(APPEND CMAKE_PREFIX_PATH ${homebrew_prefix})
  endif()
endif()
find_package(glfw3 ${KESTA_GLFW_VERSION} REQUIRED)
find_package(OpenGL REQUIRED)

find_package(PkgConfig)
if(PkgConfig_FOUND)
  pkg_check_modules(imgui IMPORTED_TARGET imgui=${KESTA_IMGUI_VERSION})
  pkg_check_modules(stb IMPORTED_TARGET stb)
endif()

include(FetchContent)
set(debian_pool https://deb.debian.org/debian/pool/main)

if(TARGET PkgConfig::imgui)
  set(imgui_library PkgConfig::imgui)
else()
  FetchContent_Declare(imgui_source
    URL ${debian_pool}/i/imgui/imgui_${KESTA_IMGUI_VERSION}%2bds.orig.tar.xz
    URL_HASH SHA256=0dace0e8e57d298eb6e93af12dc19420cb96330832f6495c733b90aeeef11f64
    DOWNLOAD_EXTRACT_TIMESTAMP TRUE)
  FetchContent_MakeAvailable(imgui_source)
  set(imgui_dir ${imgui_source_SOURCE_DIR})
  add_library(imgui_from_source STATIC
    ${imgui_dir}/imgui.cpp
    ${imgui_dir}/imgui_draw.cpp
    ${imgui_dir}/imgui_tables.cpp
    ${imgui_dir}/imgui_widgets.cpp
    ${imgui_dir}/misc/cpp/imgui_stdlib.cpp
    ${imgui_dir}/backends/imgui_impl_glfw.cpp
    ${imgui_dir}/backends/imgui_impl_opengl3.cpp)
  # The same include layout as Debian's package: <imgui.h>, <imgui_stdlib.h>,
  # <backends/imgui_impl_glfw.h>.
  target_include_directories(imgui_from_source SYSTEM PUBLIC ${imgui_dir} ${imgui_dir}/misc/cpp)
  # The OpenGL 3 backend loads OpenGL's functions itself, through dlopen.
  target_link_libraries(imgui_from_source PUBLIC glfw OpenGL::GL ${CMAKE_DL_LIBS})
  # Not this program's code: its warnings are upstream's to fix.
  target_compile_options(imgui_from_source PRIVATE -w)
  set(imgui_library imgui_from_source)
endif()

if(TARGET PkgConfig::stb)
  set(stb_library PkgConfig::stb)
else()
  FetchContent_Declare(stb_source
    URL ${debian_pool}/libs/libstb/libstb_0.0~git20220908.8b5f1f3%2bds.orig.tar.xz
    URL_HASH SHA256=6949c8ff9f86d982cff1b384f1301a731cbaf3b3fa4d1728c7b48a02386d31d8
    DOWNLOAD_EXTRACT_TIMESTAMP TRUE)
  FetchContent_MakeAvailable(stb_source)
  # Only the PNG decoder for the window icon is needed.
  set(stb_image_source ${PROJECT_BINARY_DIR}/generated/stb_image.cpp)
  file(GENERATE OUTPUT ${stb_image_source}
       CONTENT "#define STB_IMAGE_IMPLEMENTATION\n#include <stb_image.h>\n")
  add_library(stb_image_from_source STATIC ${stb_image_source})
  target_include_directories(stb_image_from_source SYSTEM PUBLIC ${stb_source_SOURCE_DIR})
  target_compile_options(stb_image_from_source PRIVATE -w)
  set(stb_library stb_image_from_source)
endif()

add_library(gui_libraries INTERFACE)
target_link_libraries(gui_libraries INTERFACE ${imgui_library} ${stb_library} glfw OpenGL::GL)
if(APPLE)
  # macOS marks OpenGL deprecated; it is still what GLFW and ImGui draw with.
  target_compile_definitions(gui_libraries INTERFACE GL_SILENCE_DEPRECATION)
endif()
