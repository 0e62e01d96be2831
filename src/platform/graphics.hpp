#pragma once

namespace kesta::platform {

// The OpenGL context the window asks for, and the GLSL version line that the
// renderer's shaders start with, which must match it.
struct GlContextRequest {
  int major_version;
  int minor_version;
  // A core profile without the deprecated calls: the only kind of OpenGL 3.2
  // and later context macOS creates.
  bool core_forward_compatible;
  const char* glsl_version;
};

#ifdef __APPLE__
inline constexpr GlContextRequest kGlContext{3, 2, true, "#version 150"};
#else
inline constexpr GlContextRequest kGlContext{3, 0, false, "#version 130"};
#endif

}  // namespace kesta::platform
