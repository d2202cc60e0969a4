#!/usr/bin/env bash
# Builds the studio and starts it. Arguments go to the service (for example --port 8100).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh --target wendral
root=$(pwd)
while true; do
  set +e
  "$root/build/wendral" "$@"
  code=$?
  set -e
  # 42 asks for a restart (after an update): rebuild and start again.
  [ "$code" -eq 42 ] || exit "$code"
  bash scripts/build.sh --target wendral
done
