# Debian's clang (of the version in versions.env) with LLVM's libc++ in place
# of GCC's libstdc++: the standard library that macOS ships, checked on Linux.
include(${CMAKE_CURRENT_LIST_DIR}/versions.cmake)
set(CMAKE_C_COMPILER clang-${KESTA_CLANG_VERSION})
set(CMAKE_CXX_COMPILER clang++-${KESTA_CLANG_VERSION})
set(CMAKE_CXX_FLAGS_INIT "-stdlib=libc++")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-stdlib=libc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-stdlib=libc++")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-stdlib=libc++")
