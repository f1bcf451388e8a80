#!/usr/bin/env bash
# Builds and runs a small consumer of vesk every way README.md's "Installing
# and consuming" gives, from the README's own lines: the install recipe,
# static and shared; find_package; pkg-config, with and without what the
# README says about the shared library's folder; add_subdirectory;
# FetchContent from a local clone; and the Debian packages, unpacked into a
# scratch root. The only change made to a README line is the scratch folder
# put in place of /opt/vesk, /path/to/vesk or /usr.
#
#   tests/consumer/run.sh        (needs git, pkg-config, dpkg-deb, dpkg-shlibdeps)
set -euo pipefail
shopt -s inherit_errexit

source_dir=$(cd "$(dirname "$0")/../.." && pwd)
readme=$source_dir/README.md
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail() {
  echo "run.sh: $*" >&2
  exit 1
}

# The lines of the first code block after the first line of the
# "Installing and consuming" section that contains $1.
block() {
  local lines
  lines=$(awk -v text="$1" '
    /^## / { inside = ($0 == "## Installing and consuming") }
    inside && !found && index($0, text) { found = 1; next }
    found && !open && /^```/ { open = 1; next }
    open && /^```/ { exit }
    open { print }' "$readme")
  [[ -n $lines ]] || fail "README.md: no code block after \"$1\""
  printf '%s\n' "$lines"
}

# Runs each line of a shell block, as the shell would, after putting $2 in
# place of $1.
run_lines() {
  local line
  while IFS= read -r line; do
    [[ -z $1 ]] || line=${line//"$1"/"$2"}
    echo "+ $line"
    eval "$line"
  done
}

# A git clone of this tree as it stands, committed or not, on branch main:
# the source of every way below.
clone=$work/vesk
mkdir -p "$clone"
git -C "$source_dir" ls-files -z | (cd "$source_dir" && xargs -0 cp -P --parents -t "$clone")
git -C "$clone" init -q -b main
git -C "$clone" add -A
git -C "$clone" -c user.name=run.sh -c user.email=run.sh@localhost commit -qm snapshot

# A consumer project whose consume.cmake is the README block after $2,
# built in $1 and run.
consume_with_cmake() {
  local name=$1 text=$2
  shift 2
  local app=$work/$name
  mkdir -p "$app"
  cp "$source_dir/tests/consumer/CMakeLists.txt" "$app/"
  cp "$source_dir/tests/consumer/consumer.cpp" "$app/app.cpp"
  block "$text" | sed "s|/path/to/vesk|$clone|" >"$app/consume.cmake"
  echo "+ consume.cmake of $name:"
  sed 's/^/    /' "$app/consume.cmake"
  cmake -S "$app" -B "$app/build" "$@" >"$work/log" 2>&1 || { cat "$work/log"; fail "$name: configure failed"; }
  cmake --build "$app/build" >"$work/log" 2>&1 || { cat "$work/log"; fail "$name: build failed"; }
  "$app/build/app"
}

# Builds app.cpp with the README's pkg-config line in $1.
pkg_config_dir() {
  mkdir -p "$1"
  cp "$source_dir/tests/consumer/consumer.cpp" "$1/app.cpp"
}

for kind in static shared; do
  prefix=$work/prefix-$kind
  recipe=$(block "Install it into a prefix")
  if [[ $kind == shared ]]; then
    # The README: add -DBUILD_SHARED_LIBS=ON to the first line.
    recipe=$(sed '1s/$/ -DBUILD_SHARED_LIBS=ON/' <<<"$recipe")
  fi
  rm -rf "$clone/build"
  (cd "$clone" && run_lines /opt/vesk "$prefix" <<<"$recipe") >"$work/log" 2>&1 || {
    cat "$work/log"
    fail "the install recipe failed ($kind)"
  }
  echo "+ install recipe ($kind) into $prefix"

  # What is installed is ordinary code, with no link-time bytecode.
  for library in "$prefix"/lib/libvesk_sync.*; do
    [[ -L $library ]] && continue
    if readelf -SW "$library" | grep -q '\.gnu\.lto'; then
      fail "$library holds link-time bytecode"
    fi
  done

  consume_with_cmake "find-$kind" "With CMake's \`find_package\`" -DCMAKE_PREFIX_PATH="$prefix"

  dir=$work/pkg-config-$kind
  pkg_config_dir "$dir"
  (cd "$dir" && run_lines /opt/vesk "$prefix" <<<"$(block "With pkg-config")")
  if [[ $kind == static ]]; then
    (cd "$dir" && ./app)
  else
    # As the README says, that program alone does not start ...
    if (cd "$dir" && ./app) 2>"$work/log"; then
      fail "a program linked with the shared library started without its folder"
    fi
    grep -q 'libvesk_sync.so.1: cannot open shared object file' "$work/log" ||
      { cat "$work/log"; fail "not the failure the README names"; }
    echo "+ ./app fails as the README says: $(cat "$work/log")"
    # ... until it is told where, either of the two ways it gives: the
    # folder named when running it, or recorded in it.
    told=$(block "unless it is told")
    (cd "$dir" && run_lines /opt/vesk "$prefix" <<<"$(sed -n 2p <<<"$told")")
    (cd "$dir" && run_lines /opt/vesk "$prefix" <<<"$(sed -n 1p <<<"$told")" && ./app)
  fi
done

soname=$(readelf -d "$work/prefix-shared/lib/libvesk_sync.so" | sed -n 's/.*SONAME.*\[\(.*\)\]/\1/p')
echo "shared library soname: $soname"
[[ $soname == libvesk_sync.so.1 ]] || fail "soname $soname"

mkdir -p "$work/subdirectory/third_party"
ln -s "$clone" "$work/subdirectory/third_party/vesk"
consume_with_cmake subdirectory "As a subproject"
consume_with_cmake fetchcontent "Or fetched by CMake"

# The packages, made by the README's lines and unpacked into a scratch root.
rm -rf "$clone/build"
(cd "$clone" && run_lines "" "" <<<"$(block "Debian packages")") >"$work/log" 2>&1 || {
  cat "$work/log"
  fail "making the packages failed"
}
packages=$clone/build/package
root=$work/root
for package in "$packages"/*.deb; do
  echo "+ dpkg-deb -I $(basename "$package")"
  dpkg-deb -f "$package" Package Version Architecture Depends | sed 's/^/    /'
  dpkg-deb -x "$package" "$root"
done
runtime=$(ls "$packages"/libvesk-sync1_*.deb)
development=$(ls "$packages"/libvesk-dev_*.deb)
dpkg-deb -f "$runtime" Depends | grep -q '^libc6 ' || fail "libvesk-sync1 does not depend on libc6"
dpkg-deb -f "$development" Depends | grep -q '^libvesk-sync1 (= 1\.0\.0)' ||
  fail "libvesk-dev does not depend on its libvesk-sync1"
dpkg-deb -c "$runtime" | grep -q 'libvesk_sync\.so\.1 ->' || fail "libvesk-sync1 lacks libvesk_sync.so.1"
if dpkg-deb -c "$runtime" | grep -qE 'include/|\.so$|pkgconfig|cmake/'; then
  fail "libvesk-sync1 holds development files"
fi
tar -tzf "$packages"/vesk-*.tar.gz | grep -q 'include/vesk/MutexLock.h' || fail "the .tar.gz lacks the headers"
tar -tzf "$packages"/vesk-*.tar.gz | grep -q 'libvesk_sync\.so\.1$' || fail "the .tar.gz lacks the library"

libdir=$(cd "$(dirname "$(find "$root" -name vesk.pc)")/.." && pwd)
consume_with_cmake find-package "With CMake's \`find_package\`" -DCMAKE_PREFIX_PATH="$root/usr"
dir=$work/pkg-config-package
pkg_config_dir "$dir"
(cd "$dir" && run_lines /opt/vesk/lib "$libdir" <<<"$(block "With pkg-config")" &&
  LD_LIBRARY_PATH=$libdir ./app)

echo "consumers: install (static, shared), find_package, pkg-config, add_subdirectory, FetchContent and the Debian packages all passed"
