#!/usr/bin/env bash
# README.md's CMake recipe: a project configured with vesk-explore-cc as its
# C compiler builds publish.c instrumented, and vesk-explore finds its race.
#   cmake_recipe.sh WRAPPERS VESK_EXPLORE SOURCE GENERATOR
set -euo pipefail
wrappers=$1 explore=$2 source=$3 generator=$4
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cp "$source" "$scratch/publish.c"
cat >"$scratch/CMakeLists.txt" <<'PROJECT'
cmake_minimum_required(VERSION 3.16)
project(publish C)
find_package(Threads REQUIRED)
add_executable(publish publish.c)
target_compile_definitions(publish PRIVATE VESK_FIXTURE_BROKEN=1)
target_link_libraries(publish PRIVATE Threads::Threads)
PROJECT
cmake -S "$scratch" -B "$scratch/build" -G "$generator" -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_C_COMPILER="$wrappers/vesk-explore-cc" >/dev/null
cmake --build "$scratch/build" >/dev/null
status=0
output=$("$explore" -- "$scratch/build/publish") || status=$?
echo "$output"
[[ $status -eq 1 && $output == *"failure: data-race: "*"publish.c:16"*"publish.c:30"* ]]
