# Sourced by the scripts: the pinned versions, the job count, installing
# Debian packages, a virtual display.

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
# shellcheck source=cmake/versions.env
source "$root/cmake/versions.env"
# Builds and ctest use every core unless KESTA_JOBS says otherwise.
jobs=${KESTA_JOBS:-$(nproc 2>/dev/null || echo 2)}

# Installs those of the Debian packages named after `who` that are missing,
# and says which. With everything present it prints nothing.
require_packages() {  # who, package...
  local who=$1 package status sudo=
  shift
  local missing=()
  for package in "$@"; do
    status=$(dpkg-query -W -f='${db:Status-Status}' "$package" 2>/dev/null || true)
    [ "$status" = installed ] || missing+=("$package")
  done
  [ ${#missing[@]} -gt 0 ] || return 0
  echo "$who: installing ${missing[*]}"
  [ "$(id -u)" -eq 0 ] || sudo=sudo
  $sudo apt-get -o DPkg::Lock::Timeout=600 update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends \
    "${missing[@]}" >/dev/null
}

# Runs the calling script again, with its arguments, with the address space
# of every process it starts laid out the same way on every start
# (setarch --addr-no-randomize, inherited by all their children), unless it
# already is. Debian's Wine has no preloader to reserve its fixed addresses
# before Linux maps anything: with the layout random, about one Wine process
# start in 5,000 finds the shared user data's address taken ("failed to map
# the shared user data: c0000018") and dies before its first line, and the
# CreateProcess that started it answers "Internal error." (1359).
#   with_fixed_address_layout "$0" "$@"
with_fixed_address_layout() {  # script, argument...
  local personality
  personality=$(cat /proc/self/personality 2>/dev/null || echo 0)
  (( (16#$personality & 16#0040000) == 0 )) || return 0
  if ! setarch "$(uname -m)" --addr-no-randomize true 2>/dev/null; then
    echo "$(basename "$1"): this system keeps the address layout random (setarch refused); a Wine start may fail now and then" >&2
    return 0
  fi
  exec setarch "$(uname -m)" --addr-no-randomize "$@"
}

# Points DISPLAY at a new virtual display (scripts/virtual_display.py) of
# the given size, stopped when this shell ends or calls stop_virtual_display.
start_virtual_display() {  # WIDTHxHEIGHT
  coproc virtual_display { exec python3 "$root/scripts/virtual_display.py" "$1"; }
  if ! read -r DISPLAY <&"${virtual_display[0]}"; then
    echo "the virtual display (Xvfb) did not start" >&2
    return 1
  fi
  export DISPLAY
  unset WAYLAND_DISPLAY
}

stop_virtual_display() {
  [ -n "${virtual_display_PID:-}" ] || return 0
  kill "$virtual_display_PID" 2>/dev/null || true
  wait "$virtual_display_PID" 2>/dev/null || true
}

# Runs functions of the caller at the same time (a dependency's configure
# step leaves a core idle that another's build can use); fails, once all
# have ended, if any failed.
side_by_side() {  # function...
  local pids=() pid failed=0 function
  for function in "$@"; do
    "$function" &
    pids+=($!)
  done
  for pid in "${pids[@]}"; do
    wait "$pid" || failed=1
  done
  return "$failed"
}

# Configures, builds and installs a CMake project for a toolchain.
build_for() {  # toolchain file, source folder, build folder, install prefix, cmake options...
  local toolchain=$1 source=$2 binary=$3 prefix=$4
  shift 4
  cmake -S "$source" -B "$binary" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$prefix" "$@" >/dev/null
  cmake --build "$binary" -j "$jobs" --target install >/dev/null
}

# GoogleTest from Debian's sources in /usr/src/googletest, built for a
# toolchain into `prefix` once; later calls find it there.
build_googletest() {  # toolchain file, folder for its build, prefix, cmake options...
  local toolchain=$1 binary=$2 prefix=$3
  shift 3
  [ -f "$prefix/lib/cmake/GTest/GTestConfig.cmake" ] && return 0
  build_for "$toolchain" /usr/src/googletest "$binary" "$prefix" -DBUILD_GMOCK=OFF "$@"
}

# Dear ImGui and stb's implementations for a toolchain that Debian's
# libimgui-dev and libstb do not serve, from Debian's source package of the
# pinned ImGui and the stb headers of libstb-dev, installed into `prefix`
# with pkg-config files (cmake/imgui-from-source). The one recipe for every
# such toolchain; `apt-get source` needs source entries (scripts/setup-windows).
build_imgui() {  # toolchain file, work folder, prefix, cmake options...
  local toolchain=$1 work=$2 prefix=$3 source
  shift 3
  mkdir -p "$work/src" "$prefix/include"
  (cd "$work/src" && apt-get source -qq "imgui=$KESTA_IMGUI_DEBIAN" >/dev/null 2>&1) ||
    { echo "apt-get source imgui=$KESTA_IMGUI_DEBIAN failed: does apt know source entries?" >&2; return 1; }
  source=$(echo "$work/src/imgui-$KESTA_IMGUI_VERSION"*/)
  ln -sfn /usr/include/stb "$prefix/include/stb"
  build_for "$toolchain" "$root/cmake/imgui-from-source" "$work/build/imgui" "$prefix" \
    -DIMGUI_SOURCE="${source%/}" -DSTB_INCLUDE="$prefix/include" "$@"
}
