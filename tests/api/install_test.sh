#!/usr/bin/env bash
# Installs the SDK from a build folder into a scratch prefix and builds the
# sample program (examples/) against it the way users do: with CMake
# (find_package(vexo CONFIG)) and with pkg-config. Then makes the Debian
# package with cpack, unpacks it with dpkg -x and does the same against that.
# Each program must run and print the SDK version.
#
#   install_test.sh BUILD_DIR SOURCE_DIR VERSION [CXXFLAGS]
#
# CXXFLAGS (e.g. the sanitizer flags the library was built with) go to the
# program's compile and link.
set -euo pipefail
build=${1:?usage: install_test.sh BUILD_DIR SOURCE_DIR VERSION [CXXFLAGS]}
source=${2:?}
version=${3:?}
read -r -a flags <<<"${4:-}"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
example=$source/examples

step() { echo "== $*"; }

run_program() { # PROGRAM [LIBRARY_DIR]
  local out
  out=$(env ${2:+LD_LIBRARY_PATH="$2"} "$1")
  echo "$out"
  if [ "$out" != "Vexo SDK $version" ]; then
    echo "FAIL: $1 printed \"$out\", not \"Vexo SDK $version\"" >&2
    exit 1
  fi
}

with_cmake() { # PREFIX NAME
  step "CMake: find_package(vexo CONFIG) in $1"
  cmake -S "$example" -B "$scratch/$2" -G Ninja -DCMAKE_PREFIX_PATH="$1" \
    -DCMAKE_CXX_FLAGS="${flags[*]}" -DCMAKE_EXE_LINKER_FLAGS="${flags[*]}" >"$scratch/$2.log" ||
    { cat "$scratch/$2.log"; exit 1; }
  cmake --build "$scratch/$2"
  # The imported target carries the library's path: the program runs as built.
  run_program "$scratch/$2/vexo_example"
}

with_pkg_config() { # PKG_CONFIG_DIR NAME
  step "pkg-config vexo from $1"
  local cflags libs libdir
  cflags=$(PKG_CONFIG_PATH="$1" pkg-config --cflags vexo)
  libs=$(PKG_CONFIG_PATH="$1" pkg-config --libs vexo)
  libdir=$(PKG_CONFIG_PATH="$1" pkg-config --variable=libdir vexo)
  # shellcheck disable=SC2086
  c++ -std=c++20 -Wall -Wextra -Werror "${flags[@]}" $cflags "$example/main.cc" $libs \
    -o "$scratch/$2"
  run_program "$scratch/$2" "$libdir"
}

step "cmake --install into a scratch prefix"
prefix=$scratch/prefix
cmake --install "$build" --prefix "$prefix" --component sdk >/dev/null
lib=$(find "$prefix" -name "libvexosdk.so.*.*" | head -1)
[ -n "$lib" ] || { echo "FAIL: no versioned libvexosdk.so installed" >&2; exit 1; }
soname=$(objdump -p "$lib" | awk '$1 == "SONAME" { print $2 }')
echo "installed $(basename "$lib"), SONAME $soname"
[ "$soname" = "libvexosdk.so.${version%%.*}" ] || { echo "FAIL: SONAME $soname" >&2; exit 1; }
with_cmake "$prefix" installed-cmake
with_pkg_config "$(dirname "$(find "$prefix" -name vexo.pc)")" installed-pkg-config

step "cpack -G DEB, unpacked with dpkg -x"
(cd "$build" && cpack -G DEB -B "$scratch/deb" >"$scratch/cpack.log") || { cat "$scratch/cpack.log"; exit 1; }
deb=$(find "$scratch/deb" -maxdepth 1 -name '*.deb' | head -1)
[ -n "$deb" ] || { echo "FAIL: cpack made no .deb" >&2; exit 1; }
dpkg-deb --field "$deb" Package Version Depends
depends=$(dpkg-deb --field "$deb" Depends)
[ -n "$depends" ] || { echo "FAIL: the package declares no dependencies" >&2; exit 1; }
root=$scratch/root
dpkg -x "$deb" "$root"
with_cmake "$root/usr" deb-cmake
with_pkg_config "$(dirname "$(find "$root" -name vexo.pc)")" deb-pkg-config
echo "install test passed"
