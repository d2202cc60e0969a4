#!/usr/bin/env bash
# Installs what is missing, configures (once) and builds everything into build/.
# Extra arguments are passed to the build (for example --target core_tests).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
if [ ! -f build/build.ninja ]; then
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo ${WENDRAL_CMAKE_ARGS:-}
fi
# One build at a time in this tree: parallel callers wait for each other. The web editor is
# rebuilt first when its sources changed.
flock build/.build.lock bash scripts/build-web.sh
exec flock build/.build.lock cmake --build build "$@"
