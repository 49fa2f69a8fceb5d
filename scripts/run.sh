#!/bin/sh
# The main job: installs what is missing, builds, stages a program folder and runs
# tessarhost in it.
set -eu
cd "$(dirname "$0")/.."
sh scripts/install-deps.sh
cmake -S . -B build-run -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTH_GUI=ON -DTH_TESTS=OFF
cmake --build build-run -j "$(nproc)"
STAGE="${STAGE:-$PWD/stage/TessarHost}"
cmake --install build-run --prefix "$STAGE"
echo "Program folder: $STAGE"
"$STAGE/tessarhost" -version
