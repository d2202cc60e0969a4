#!/usr/bin/env bash
# A backup of many apps through the real binary: how long GET /api/app/backup takes and how much
# memory the studio holds while it builds and streams the archive. The data directory gets
# APPS apps (default 1000), each with its working copy and two releases (automata, reactflow and
# metadata documents of a few kilobytes, and a 64 KiB picture in the working copy), plus a stored
# workflow per ten apps. The studio's resident memory is sampled every 20 ms while the archive
# streams to a file; its high-water mark (VmHWM) before and after the backup are printed.
# Usage: bash bench/backup_bench.sh [apps]   (needs build/wendral: bash scripts/build.sh first)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
apps=${1:-1000}
binary="$root/build/wendral"
[ -x "$binary" ] || { echo "build/wendral is missing: run bash scripts/build.sh" >&2; exit 1; }

work=$(mktemp -d)
trap 'kill "$pid" 2>/dev/null || true; rm -rf "$work"' EXIT
data="$work/data-dir"

/usr/bin/python3 - "$data" "$apps" <<'EOF'
import json, os, sys
data, apps = sys.argv[1], int(sys.argv[2])
picture = os.urandom(64 * 1024)
def put(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w" if isinstance(text, str) else "wb") as f:
        f.write(text)
for i in range(apps):
    app = f"{i:032x}"
    states = {f"s{k}": {"type": "state", "render": {"text": f"state {k} of app {i} " * 8},
                        "transitions": {"go": {"target": f"s{(k + 1) % 12}"}}, "blocks": []}
              for k in range(12)}
    automata = json.dumps({"type": "automata", "initial": "s0", "blocks": states}, indent=2)
    for version in ("latest", "v1", "v2"):
        base = f"{data}/data/app/{app}/{version}"
        put(f"{base}/automata.json", automata)
        put(f"{base}/reactflow.json", json.dumps({"nodes": [], "edges": []}))
        put(f"{base}/metadata.json", json.dumps({"name": f"app {i}", "version": version}))
    put(f"{data}/data/app/{app}/latest/picture.png", picture)
    if i % 10 == 0:
        put(f"{data}/data/workflow/w{i}/latest/tavrix.json",
            json.dumps({"type": "workflow", "name": f"w{i}", "blocks": []}))
EOF
echo "data directory: $(du -sh "$data" | cut -f1) in $(find "$data" -type f | wc -l) files"

port=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
mkdir -p "$work/tmp"
TMPDIR="$work/tmp" WENDRAL_DATA_DIR="$data" "$binary" --port "$port" --disable_auto_launch >"$work/log" 2>&1 &
pid=$!
for _ in $(seq 1 100); do
  curl -sf "http://127.0.0.1:$port/healthz" >/dev/null && break
  sleep 0.1
done
hwm() { awk '/VmHWM/ {print $2}' "/proc/$pid/status"; }
rss() { awk '/VmRSS/ {print $2}' "/proc/$pid/status"; }
before_hwm=$(hwm)
before_rss=$(rss)

peak=0
( while kill -0 "$pid" 2>/dev/null; do
    now=$(rss); [ "$now" -gt "$peak" ] && peak=$now && echo "$peak" >"$work/peak"
    sleep 0.02
  done ) &
sampler=$!
start=$(date +%s.%N)
curl -sf -o "$work/backup.zip" "http://127.0.0.1:$port/api/app/backup"
end=$(date +%s.%N)
kill "$sampler" 2>/dev/null || true
after_hwm=$(hwm)

entries=$(/usr/bin/python3 -c 'import sys, zipfile; print(len(zipfile.ZipFile(sys.argv[1]).namelist()))' "$work/backup.zip")
printf 'apps: %d; archive: %s bytes, %d entries; backup took %.2f s\n' "$apps" \
  "$(stat -c %s "$work/backup.zip")" "$entries" "$(echo "$end - $start" | bc)"
printf 'studio resident memory: %d MiB before; highest sampled during the backup %d MiB; high-water mark %d MiB before, %d MiB after\n' \
  $((before_rss / 1024)) $(($(cat "$work/peak" 2>/dev/null || echo 0) / 1024)) \
  $((before_hwm / 1024)) $((after_hwm / 1024))
sleep 0.5
echo "left in the studio's temporary directory after the stream: $(ls -A "$work/tmp" | wc -l) entries"
