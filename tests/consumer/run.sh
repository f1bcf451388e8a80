#!/usr/bin/env bash
# Builds and runs a small consumer of vesk every way README.md's "Installing
# and consuming" gives, from the README's own lines: the install recipe,
# static with the tools and shared without; find_package with each build
# type, which must link the debug library for Debug alone; pkg-config, both
# modules, with and without what the README says about the shared library's
# folder; add_subdirectory; FetchContent from a local clone; and the Debian
# packages, unpacked into a scratch root. It runs the installed and the
# packaged tools: the explorer's README examples and every block of the
# Markdown files marked to run against installed tools
# (tests/readme/run_blocks.py), a replay line from another folder, the
# injector. The only change made to a README line is
# the scratch folder put in place of /opt/vesk, /home/you, /path/to/vesk or
# /usr.
#
#   tests/consumer/run.sh   (needs git, pkg-config, dpkg-deb, dpkg-shlibdeps,
#                            valgrind)
set -euo pipefail
shopt -s inherit_errexit
# The README's `cmake --build` lines, on every processor there is.
export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}

source_dir=$(cd "$(dirname "$0")/../.." && pwd)
readme=$source_dir/README.md
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
work=$(realpath "$work")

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
# built in $work/$1/build with the cmake arguments that follow, and run.
consume_with_cmake() {
  local name=$1 text=$2
  shift 2
  local app=$work/$name
  mkdir -p "$app"
  cp "$source_dir/tests/consumer/CMakeLists.txt" "$source_dir/tests/consumer/misuse.cpp" \
    "$source_dir/bench/instruction_driver.cpp" "$source_dir/bench/Implementations.h" "$app/"
  cp "$source_dir/tests/consumer/consumer.cpp" "$app/app.cpp"
  block "$text" | sed "s|/path/to/vesk|$clone|" >"$app/consume.cmake"
  echo "+ consume.cmake of $name ($*):"
  sed 's/^/    /' "$app/consume.cmake"
  cmake -S "$app" -B "$app/build" "$@" >"$work/log" 2>&1 || { cat "$work/log"; fail "$name: configure failed"; }
  cmake --build "$app/build" >"$work/log" 2>&1 || { cat "$work/log"; fail "$name: build failed"; }
  "$app/build/app"
}

# Runs the program $1 with the misuse that tells the builds apart: with $2
# `checks`, a double lock, which must stop it with the debug build's
# message; with `none`, an unlock of a lock not held, which must pass
# unseen.
misuse() {
  local program=$1 want=$2 status=0
  if [[ $want == checks ]]; then
    timeout 10 "$program" double-lock >"$work/log" 2>&1 || status=$?
    ((status != 0 && status != 124)) || { cat "$work/log"; fail "$program double-lock: status $status"; }
    grep -qx 'vesk: MutexLock::lock: locking a lock the calling thread already holds' "$work/log" ||
      { cat "$work/log"; fail "$program double-lock: not the debug build's message"; }
    echo "+ $program double-lock: status $status, $(cat "$work/log")"
  else
    timeout 10 "$program" unlock-not-held >"$work/log" 2>&1 || status=$?
    [[ $status -eq 0 && $(<"$work/log") == 'misuse: not stopped' ]] ||
      { cat "$work/log"; fail "$program unlock-not-held: status $status, checked"; }
    echo "+ $program unlock-not-held: not stopped"
  fi
}

# Builds the find_package consumer against the prefix $1 as $2 with build
# type $3 (and cmake arguments after), and checks that it links the library
# $4 (libvesk_sync or libvesk_syncd) and misuses with the outcome $5.
find_package_build() {
  local prefix=$1 name=$2 type=$3 library=$4 want=$5
  shift 5
  consume_with_cmake "$name" "With CMake's \`find_package\`" -DCMAKE_PREFIX_PATH="$prefix" \
    -DCMAKE_BUILD_TYPE="$type" "$@"
  local build=$work/$name/build chosen needed
  chosen=$(<"$build/vesk-library.txt")
  chosen=${chosen##*/}
  [[ $chosen == "$library".* ]] || fail "$name: build type '$type' links $chosen, not $library"
  if [[ $chosen == *.so* ]]; then
    needed=$(readelf -d "$build/misuse")
    grep -qF "[$library.so.1]" <<<"$needed" || { echo "$needed"; fail "$name: misuse does not need $library.so.1"; }
  fi
  echo "+ $name: build type '$type' $* links $chosen"
  misuse "$build/misuse" "$want"
}

# Builds $3 (a file of tests/consumer) as app.cpp in $work/$1 with the
# README's pkg-config line for the module $2, prefix in place of $4 -> $5.
pkg_config_build() {
  local dir=$work/$1 module=$2 source=$3 line
  mkdir -p "$dir"
  cp "$source_dir/tests/consumer/$source" "$dir/app.cpp"
  line=$(block "With pkg-config")
  line=${line/"--libs vesk)"/"--libs $module)"}
  (cd "$dir" && run_lines "$4" "$5" <<<"$line")
}

# The example program of the README's "Schedule exploration" section, built
# in $1.
handoff() {
  mkdir -p "$1"
  awk '/^## /{on = ($0 == "## Schedule exploration")} on' "$readme" |
    awk '/^```c$/{on=1; next} /^```$/{on=0} on' >"$1/handoff.c"
  (cd "$1" && cc -pthread handoff.c -o handoff)
}

# A GoogleTest program of the explorer's tests (Handoff.cpp: a case that
# deadlocks at one preemption, one that passes, one disabled) in a project
# that finds vesk under the prefix $1 and registers its cases with
# vesk_explore_discover_tests(): ctest explores each by the installed
# vesk-explore and fails the one.
explored_tests() {
  local app=$work/explored-tests status=0
  cmake -S "$source_dir/tests/consumer/explored" -B "$app" -DCMAKE_PREFIX_PATH="$1" \
    -DHANDOFF_SOURCE="$source_dir/tools/explore/tests/Handoff.cpp" \
    -DHANG_GUARD_DIR="$source_dir/tests/support" >"$work/log" 2>&1 &&
    cmake --build "$app" >>"$work/log" 2>&1 || { cat "$work/log"; fail "explored-tests: build failed"; }
  ctest --test-dir "$app" --timeout 60 >"$work/log" 2>&1 || status=$?
  [[ $status -ne 0 ]] || { cat "$work/log"; fail "explored-tests: ctest passed a deadlocking case"; }
  grep -q '50% tests passed, 1 tests failed out of 2' "$work/log" &&
    grep -q 'explore[.]Handoff[.]LostWakeUp (Failed)' "$work/log" &&
    grep -q 'explore[.]Handoff[.]DISABLED_Fails (Disabled)' "$work/log" ||
    { cat "$work/log"; fail "explored-tests: not one case failed, one passed, one disabled"; }
  ctest --test-dir "$app" --show-only=json-v1 | grep -F "\"$1/bin/vesk-explore\"" >/dev/null ||
    fail "explored-tests: the tests do not run $1/bin/vesk-explore"
  echo "+ vesk_explore_discover_tests() in a project of its own: 1 of 2 cases fails, 1 disabled"
}

# The injector at $1 preloaded into the handoff program, logging.
injector() {
  local dir=$work/injector-$2
  handoff "$dir"
  (cd "$dir" && LD_PRELOAD=$1 VESK_FI_SPURIOUS=1 VESK_FI_LOG=events.log ./handoff) >/dev/null 2>"$work/log" ||
    { cat "$work/log"; fail "the program failed under the injector $1"; }
  [[ -s $dir/events.log && ! -s $work/log ]] || { cat "$work/log"; fail "the injector $1 logged nothing"; }
  echo "+ injector $1: $(wc -l <"$dir/events.log") events logged"
}

for kind in static shared; do
  prefix=$work/prefix-$kind
  recipe=$(block "Install a release build")
  if [[ $kind == shared ]]; then
    # The README: add -DBUILD_SHARED_LIBS=ON to the first two lines, and
    # -DVESK_BUILD_TOOLS=OFF to the first for the library alone.
    recipe=$(sed '1,2s/$/ -DBUILD_SHARED_LIBS=ON/; 1s/$/ -DVESK_BUILD_TOOLS=OFF/' <<<"$recipe")
  fi
  rm -rf "$clone/build"
  (cd "$clone" && run_lines /opt/vesk "$prefix" <<<"$recipe") >"$work/log" 2>&1 || {
    cat "$work/log"
    fail "the install recipe failed ($kind)"
  }
  echo "+ install recipe ($kind) into $prefix"
  # What is installed is found where it is, not in the build tree.
  rm -rf "$clone/build"

  # What is installed is ordinary code, with no link-time bytecode.
  for library in "$prefix"/lib/libvesk_sync*.*; do
    [[ -L $library ]] && continue
    sections=$(readelf -SW "$library")
    if grep -q '\.gnu\.lto' <<<"$sections"; then
      fail "$library holds link-time bytecode"
    fi
  done

  tools=("$prefix/bin/vesk-explore" "$prefix/lib/vesk/libvesk_explore_runtime.so"
    "$prefix/bin/vesk-explore-cc" "$prefix/bin/vesk-explore-c++"
    "$prefix/lib/libvesk_explore_memory.so" "$prefix/lib/libvesk_faultinject.so")
  if [[ $kind == static ]]; then
    for file in "${tools[@]}"; do
      [[ -f $file ]] || fail "the install recipe did not install $file"
    done
    # The explorer's examples, as the READMEs give them, by the installed
    # vesk-explore.
    bash "$source_dir/tools/explore/tests/readme_example.sh" \
      "$readme" "Schedule exploration" "$prefix/bin/vesk-explore" cc
    bash "$source_dir/tools/explore/tests/readme_example.sh" \
      "$source_dir/tools/explore/README.md" "A first exploration" "$prefix/bin/vesk-explore" cc
    # Every block of the Markdown files marked to run against installed tools.
    python3 "$source_dir/tests/readme/run_blocks.py" --form packages \
      --source "$source_dir" --prefix "$prefix"
    injector "$prefix/lib/libvesk_faultinject.so" "$kind"
    explored_tests "$prefix"

    # Every build type, and a mapping of the consumer's own. The release
    # library costs what the project's own build costs over raw pthread
    # (bench/instruction_gate.sh), the debug library more.
    find_package_build "$prefix" find-static-debug Debug libvesk_syncd checks
    find_package_build "$prefix" find-static-release Release libvesk_sync none
    find_package_build "$prefix" find-static-relwithdebinfo RelWithDebInfo libvesk_sync none
    find_package_build "$prefix" find-static-minsizerel MinSizeRel libvesk_sync none
    find_package_build "$prefix" find-static-none "" libvesk_sync none
    find_package_build "$prefix" find-static-mapped Release libvesk_syncd checks \
      -DCMAKE_MAP_IMPORTED_CONFIG_RELEASE=Debug
    bash "$source_dir/bench/instruction_gate.sh" "$work/find-static-release/build/vesk_instruction_driver"
    status=0
    bash "$source_dir/bench/instruction_gate.sh" "$work/find-static-mapped/build/vesk_instruction_driver" \
      >"$work/log" 2>&1 || status=$?
    [[ $status -eq 1 ]] || { cat "$work/log"; fail "the gate passed the debug library (status $status)"; }
    echo "+ instruction_gate.sh fails the debug library, as it must:"
    sed 's/^/    /' "$work/log"
  else
    for file in "${tools[@]}"; do
      [[ ! -e $file ]] || fail "the install recipe for the library alone installed $file"
    done
    find_package_build "$prefix" find-shared-debug Debug libvesk_syncd checks
    find_package_build "$prefix" find-shared-release Release libvesk_sync none
  fi

  pkg_config_build "pkg-config-$kind" vesk consumer.cpp /opt/vesk "$prefix"
  pkg_config_build "misuse-pkg-config-$kind" vesk misuse.cpp /opt/vesk "$prefix"
  pkg_config_build "misuse-pkg-config-debug-$kind" vesk-debug misuse.cpp /opt/vesk "$prefix"
  dir=$work/pkg-config-$kind
  if [[ $kind == static ]]; then
    (cd "$dir" && ./app)
    misuse "$work/misuse-pkg-config-$kind/app" none
    misuse "$work/misuse-pkg-config-debug-$kind/app" checks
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
    LD_LIBRARY_PATH=$prefix/lib misuse "$work/misuse-pkg-config-$kind/app" none
    LD_LIBRARY_PATH=$prefix/lib misuse "$work/misuse-pkg-config-debug-$kind/app" checks
  fi
done

for library in libvesk_sync libvesk_syncd; do
  dynamic=$(readelf -d "$work/prefix-shared/lib/$library.so")
  soname=$(sed -n 's/.*SONAME.*\[\(.*\)\]/\1/p' <<<"$dynamic")
  echo "shared library soname: $soname"
  [[ $soname == "$library.so.1" ]] || fail "soname $soname"
done

# Built in the consumer's own configuration: with no build type it checks,
# with RelWithDebInfo it does not.
mkdir -p "$work/subdirectory/third_party"
ln -s "$clone" "$work/subdirectory/third_party/vesk"
consume_with_cmake subdirectory "As a subproject"
misuse "$work/subdirectory/build/misuse" checks
consume_with_cmake fetchcontent "Or fetched by CMake" -DCMAKE_BUILD_TYPE=RelWithDebInfo
misuse "$work/fetchcontent/build/misuse" none

# The packages, made by the README's lines and unpacked into a scratch root.
rm -rf "$clone/build"
(cd "$clone" && run_lines "" "" <<<"$(block "Debian packages")") >"$work/log" 2>&1 || {
  cat "$work/log"
  fail "making the packages failed"
}
# A debug build folder that is not one stops the configuration.
status=0
cmake -S "$clone" -B "$work/not-debug" -DBUILD_TESTING=OFF -DVESK_BUILD_BENCHMARKS=OFF \
  -DVESK_PACKAGE_DEBUG_BUILD="$clone/build/package" >"$work/log" 2>&1 || status=$?
message=$(tr -s ' \n' ' ' <"$work/log")
[[ $status -ne 0 && $message == *"build/package is not a Debug build"* ]] ||
  { cat "$work/log"; fail "a release build was taken for the debug build"; }
echo "+ VESK_PACKAGE_DEBUG_BUILD naming a release build: configuring stops"

packages=$work/packages
mkdir "$packages"
cp "$clone"/build/package/*.deb "$clone"/build/package/*.tar.gz "$packages/"
# The packaged tools find their runtime where the package puts it.
rm -rf "$clone/build"
root=$work/root
for package in "$packages"/*.deb; do
  echo "+ dpkg-deb -I $(basename "$package")"
  fields=$(dpkg-deb -f "$package" Package Version Architecture Depends)
  sed 's/^/    /' <<<"$fields"
  dpkg-deb -x "$package" "$root"
done
runtime=$(ls "$packages"/libvesk-sync1_*.deb)
development=$(ls "$packages"/libvesk-dev_*.deb)
tools=$(ls "$packages"/vesk-tools_*.deb)
[[ $(ls "$packages"/*.deb | wc -l) -eq 3 ]] || fail "not exactly three packages"

# The packages that package $1 depends on, one a line, without versions.
depends() {
  local fields
  fields=$(dpkg-deb -f "$1" Depends)
  sed 's/ ([^)]*)//g; s/, /\n/g' <<<"$fields"
}
depends=$(depends "$runtime")
for package in libc6 libstdc++6; do
  grep -qxF "$package" <<<"$depends" || fail "libvesk-sync1 does not depend on $package"
done
depends=$(dpkg-deb -f "$development" Depends)
[[ $depends == 'libvesk-sync1 (= 1.0.0), libc6-dev' ]] || fail "libvesk-dev depends on $depends"
depends=$(depends "$tools")
for package in libc6 libstdc++6; do
  grep -qxF "$package" <<<"$depends" || fail "vesk-tools does not depend on $package"
done
if grep -q 'libvesk' <<<"$depends"; then
  fail "vesk-tools depends on a library it does not link"
fi
# The versions that dpkg-shlibdeps found are those README.md's table of
# packages gives.
for package in "$runtime" "$tools"; do
  found=$(dpkg-deb -f "$package" Depends | sed 's/, /\n/g' | grep ' (>= ' | paste -sd, | sed 's/,/, /g')
  row=$(grep -F "| \`$(basename "$package")\` |" "$readme")
  [[ $row == *"\`$found\`"* ]] || fail "README.md's table does not give $(basename "$package")'s Depends: $found"
done
# The wrappers call a compiler, and the explorer addr2line.
for package in 'gcc | c-compiler' 'g++ | c++-compiler' binutils; do
  grep -qxF "$package" <<<"$depends" || fail "vesk-tools does not depend on $package"
done

# The names of the files in package $1.
contents() {
  local listing
  listing=$(dpkg-deb -c "$1")
  awk '{ print $6 }' <<<"$listing"
}
listing=$(contents "$runtime")
for file in 'libvesk_sync\.so\.1' 'libvesk_syncd\.so\.1' usr/share/doc/libvesk-sync1/copyright; do
  grep -q "/$file\$" <<<"$listing" || fail "libvesk-sync1 lacks $file"
done
if grep -qE 'include/|\.so$|pkgconfig|cmake/|bin/' <<<"$listing"; then
  fail "libvesk-sync1 holds development files or tools"
fi
listing=$(contents "$development")
for file in include/vesk/MutexLock.h 'libvesk_sync\.so' 'libvesk_syncd\.so' \
  cmake/vesk/veskTargets-release.cmake cmake/vesk/veskTargets-debug.cmake \
  pkgconfig/vesk.pc pkgconfig/vesk-debug.pc usr/share/doc/libvesk-dev/copyright \
  usr/share/doc/libvesk-dev/README.md; do
  grep -q "/$file\$" <<<"$listing" || fail "libvesk-dev lacks $file"
done
if grep -qE '\.so\.|bin/' <<<"$listing"; then
  fail "libvesk-dev holds the runtime libraries or tools"
fi
listing=$(contents "$tools")
for file in usr/bin/vesk-explore usr/bin/vesk-explore-cc 'usr/bin/vesk-explore-c\+\+' \
  vesk/libvesk_explore_runtime.so libvesk_explore_memory.so libvesk_faultinject.so \
  usr/share/man/man1/vesk-explore.1 usr/share/man/man1/vesk-explore-cc.1 \
  'usr/share/man/man1/vesk-explore-c\+\+.1' usr/share/doc/vesk-tools/copyright \
  usr/share/doc/vesk-tools/README.md usr/share/doc/vesk-tools/FIGURES.md \
  usr/share/doc/vesk-tools/README.faultinject.md; do
  grep -qE "/$file\$" <<<"$listing" || fail "vesk-tools lacks $file"
done
for file in VeskExplore.cmake VeskExploreDiscover.cmake; do
  grep -q "/cmake/vesk/$file\$" <<<"$listing" || fail "vesk-tools lacks $file"
done
if grep -qE 'include/|libvesk_sync|pkgconfig|cmake/vesk/vesk' <<<"$listing"; then
  fail "vesk-tools holds the library"
fi
listing=$(tar -tzf "$packages"/vesk-*.tar.gz)
for file in include/vesk/MutexLock.h 'libvesk_sync\.so\.1' 'libvesk_syncd\.so\.1' \
  cmake/vesk/veskTargets-debug.cmake pkgconfig/vesk-debug.pc bin/vesk-explore \
  bin/vesk-explore-cc vesk/libvesk_explore_runtime.so libvesk_explore_memory.so \
  libvesk_faultinject.so; do
  grep -q "/$file\$" <<<"$listing" || fail "the .tar.gz lacks $file"
done

libdir=$(cd "$(dirname "$(find "$root" -name vesk.pc)")/.." && pwd)
find_package_build "$root/usr" find-package-debug Debug libvesk_syncd checks
find_package_build "$root/usr" find-package-release Release libvesk_sync none
pkg_config_build pkg-config-package vesk consumer.cpp /opt/vesk/lib "$libdir"
(cd "$work/pkg-config-package" && LD_LIBRARY_PATH=$libdir ./app)
pkg_config_build misuse-pkg-config-package-debug vesk-debug misuse.cpp /opt/vesk/lib "$libdir"
LD_LIBRARY_PATH=$libdir misuse "$work/misuse-pkg-config-package-debug/app" checks

# The packaged explorer on the README's example, with the README's command
# line, and its replay line pasted into a shell in another folder.
explore=$root/usr/bin/vesk-explore
dir=$work/explore-package
handoff "$dir"
command=$(awk '/^## /{on = ($0 == "## Schedule exploration")} on' "$readme" |
  sed -n 's/^\$ \(vesk-explore --spurious .*\)$/\1/p')
[[ -n $command ]] || fail "README.md: no vesk-explore --spurious command line"
status=0
(cd "$dir" && export PATH=$root/usr/bin:$PATH && eval "$command") >"$work/found" 2>/dev/null || status=$?
[[ $status -eq 1 ]] || { cat "$work/found"; fail "$command: status $status, expected 1"; }
failure=$(grep '^failure: ' "$work/found")
replay=$(grep '^replay: ' "$work/found")
[[ $replay == "replay: cd $dir && $explore --replay "* ]] || fail "the replay line does not go back to $dir and name $explore: $replay"
echo "+ $command"
cat "$work/found"
mkdir "$work/elsewhere"
status=0
(cd "$work/elsewhere" && eval "${replay#replay: }") >"$work/replayed" 2>/dev/null || status=$?
echo "+ in $work/elsewhere: ${replay#replay: }"
cat "$work/replayed"
[[ $status -eq 1 ]] || fail "the replay line: status $status, expected 1"
memory='memory: not seen, so no data race is looked for and threads switch at calls only: build the program with vesk-explore-cc or vesk-explore-c++ to check for races'
expected=$(printf 'ready=0\nruns 1, distinct traces 1, sleep-set-blocked 0\n%s\nexplored 1 schedules, 1 failing\n%s\n%s' "$memory" "$failure" "$replay")
[[ $(<"$work/replayed") == "$expected" ]] || fail "the replay line does not fail the same way"
injector "$libdir/libvesk_faultinject.so" package
# Every block of the Markdown files marked to run against installed tools, by
# the packaged ones.
python3 "$source_dir/tests/readme/run_blocks.py" --form packages \
  --source "$source_dir" --prefix "$root/usr"
# The packaged manual pages, as man shows them: the explorer's with every
# option of its help, the wrappers' under both names.
(cd "$root/usr/share/man" && man -l man1/vesk-explore.1 && man -l man1/vesk-explore-c++.1) \
  >"$work/manual" 2>&1 || { cat "$work/manual"; fail "man cannot show the packaged pages"; }
for option in $("$explore" --help | sed -n 's/^  \(-h, \)\{0,1\}\(--[a-z-]*\).*/\2/p'); do
  grep -qE -- "^       (-h, )?$option" "$work/manual" || fail "the manual page lacks $option"
done
grep -q 'vesk-explore-cc,  *vesk-explore-c++' "$work/manual" ||
  fail "man vesk-explore-c++ does not show the wrappers' page"
echo "+ man: vesk-explore(1) and vesk-explore-c++(1) from the package"

# With the tests on and VESK_BUILD_TOOLS off, the tools are built for the
# tests, and not installed.
cmake -S "$clone" -B "$work/tools-off" -DVESK_BUILD_TOOLS=OFF -DVESK_BUILD_BENCHMARKS=OFF \
  >"$work/log" 2>&1 || { cat "$work/log"; fail "configuring with the tests and without the tools failed"; }
targets=$(cmake --build "$work/tools-off" --target help)
for target in vesk-explore vesk_explore_runtime vesk_faultinject; do
  grep -qw -- "$target" <<<"$targets" || fail "with the tests on and the tools off, no target $target"
done
rules=$(find "$work/tools-off/tools" -name cmake_install.cmake -exec cat {} +)
if grep -qE 'vesk-explore|libvesk_explore_runtime|libvesk_faultinject' <<<"$rules"; then
  fail "with the tools off, the tools are installed"
fi
echo "+ tests on, VESK_BUILD_TOOLS off: the tools are built, not installed"

# Static, without the tools: libvesk-dev alone, with both static libraries;
# without the debug build, with the release library alone.
rm -rf "$clone/build"
recipe=$(block "Debian packages")
recipe=$(sed '1,2s/ -DBUILD_SHARED_LIBS=ON//; 2s/$/ -DVESK_BUILD_TOOLS=OFF/' <<<"$recipe")
(cd "$clone" && run_lines "" "" <<<"$recipe") >"$work/log" 2>&1 || {
  cat "$work/log"
  fail "making the static packages failed"
}
made=$(cd "$clone/build/package" && ls ./*.deb)
[[ $made == ./libvesk-dev_1.0.0_amd64.deb ]] || fail "static, without the tools, cpack made $made"
listing=$(contents "$clone/build/package/libvesk-dev_1.0.0_amd64.deb")
for file in libvesk_sync.a libvesk_syncd.a cmake/vesk/veskTargets-debug.cmake; do
  grep -q "/$file\$" <<<"$listing" || fail "the static libvesk-dev lacks $file"
done
if grep -qE '\.so' <<<"$listing"; then
  fail "the static libvesk-dev holds a shared library"
fi
(cd "$clone/build/package" && cmake -DVESK_PACKAGE_DEBUG_BUILD= . && cpack) >"$work/log" 2>&1 || {
  cat "$work/log"
  fail "making the packages without the debug build failed"
}
listing=$(contents "$clone/build/package/libvesk-dev_1.0.0_amd64.deb")
grep -q '/libvesk_sync\.a$' <<<"$listing" || fail "libvesk-dev without the debug build lacks libvesk_sync.a"
if grep -qE 'libvesk_syncd|-debug' <<<"$listing"; then
  fail "libvesk-dev without the debug build holds debug files"
fi
echo "+ static packages: libvesk-dev alone, with both libraries; without the debug build, the release one"

echo "consumers: install (static with the tools, shared without), find_package with each build type," \
  "pkg-config (vesk, vesk-debug), add_subdirectory, FetchContent, the Debian packages and the" \
  "installed and packaged tools all passed"
