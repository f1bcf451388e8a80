#!/usr/bin/env bash
# Builds and runs the consumer project against vesk three ways: an installed
# package found with find_package (static and shared), pkg-config, and
# add_subdirectory of this checkout.
set -euo pipefail

source_dir=$(cd "$(dirname "$0")/../.." && pwd)
consumer_dir="$source_dir/tests/consumer"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

run() { echo "+ $*"; "$@"; }

for kind in static shared; do
  shared=OFF
  [ "$kind" = shared ] && shared=ON
  prefix="$work/prefix-$kind"
  run cmake -S "$source_dir" -B "$work/vesk-$kind" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DBUILD_SHARED_LIBS=$shared -DVESK_BUILD_TESTS=OFF -DVESK_BUILD_PROGRAM=OFF \
    -DCMAKE_INSTALL_PREFIX="$prefix" >/dev/null
  run cmake --build "$work/vesk-$kind" >/dev/null
  run cmake --install "$work/vesk-$kind" >/dev/null

  run cmake -S "$consumer_dir" -B "$work/find-$kind" -G Ninja \
    -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
  run cmake --build "$work/find-$kind" >/dev/null
  run "$work/find-$kind/consumer"

  run c++ -std=c++17 "$consumer_dir/consumer.cpp" -o "$work/pkg-config-$kind" \
    $(PKG_CONFIG_PATH="$prefix/lib/pkgconfig" pkg-config --cflags --libs vesk) \
    -Wl,-rpath,"$prefix/lib"
  run "$work/pkg-config-$kind"
done

soname=$(readelf -d "$work/prefix-shared/lib/libvesk_sync.so" | sed -n 's/.*SONAME.*\[\(.*\)\]/\1/p')
echo "shared library soname: $soname"
[ "$soname" = libvesk_sync.so.1 ]

run cmake -S "$consumer_dir" -B "$work/subdirectory" -G Ninja -DVESK_SOURCE_DIR="$source_dir" >/dev/null
run cmake --build "$work/subdirectory" >/dev/null
run "$work/subdirectory/consumer"

echo "consumers: find_package, pkg-config and add_subdirectory all passed"
