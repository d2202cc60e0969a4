#!/usr/bin/env bash
# Load comparison: the studio's server against nginx (one worker process, a fixed JSON answer) on
# /healthz, and against FastAPI on uvicorn on /healthz and /api/list, with the same wrk settings
# for all (two threads, fifty connections), about ten seconds per run. Each measurement is taken
# in several rounds and the median is reported (the figures of a shared machine are noisy); the
# 99th percentile latency is the median of the rounds' p99 at fifty connections. Installs wrk,
# nginx, python3-fastapi and python3-uvicorn from Debian when missing. Everything listens on
# 127.0.0.1 and is stopped at the end.
# Usage: bash bench/load/run.sh [seconds per run] [rounds]
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$(pwd)
duration=${1:-10}
rounds=${2:-3}

need=()
command -v wrk >/dev/null 2>&1 || need+=(wrk)
command -v nginx >/dev/null 2>&1 || need+=(nginx)
/usr/bin/python3 -c 'import fastapi' 2>/dev/null || need+=(python3-fastapi)
/usr/bin/python3 -c 'import uvicorn' 2>/dev/null || need+=(python3-uvicorn)
if [ ${#need[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get install -y --no-install-recommends "${need[@]}" ||
    { $SUDO apt-get update && $SUDO apt-get install -y --no-install-recommends "${need[@]}"; }
fi
# WENDRAL_BENCH_NO_BUILD=1 measures the binary as it was last built.
[ -n "${WENDRAL_BENCH_NO_BUILD:-}" ] || bash scripts/build.sh --target wendral

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_for() {
  for _ in $(seq 1 200); do
    curl -fs "http://127.0.0.1:$1/healthz" >/dev/null 2>&1 && return 0
    sleep 0.05
  done
  echo "nothing answers on port $1" >&2
  return 1
}

studio_port=$(free_port)
WENDRAL_DATA_DIR="$work/data" "$root/build/wendral" --port "$studio_port" --disable_auto_launch \
  >"$work/studio.log" 2>&1 &
pids+=($!)
wait_for "$studio_port"
# A project tree of twenty apps, created through the studio itself.
for i in $(seq 1 20); do
  curl -fs -X POST "http://127.0.0.1:$studio_port/api/create" -H 'Content-Type: application/json' \
    -d "{\"type\": \"app\", \"name\": \"App $i\"}" >/dev/null
done

fastapi_port=$(free_port)
(cd "$root/bench/load" && WENDRAL_DATA_DIR="$work/data" exec /usr/bin/python3 -m uvicorn fastapi_app:app \
  --host 127.0.0.1 --port "$fastapi_port" --log-level warning) >"$work/fastapi.log" 2>&1 &
pids+=($!)
wait_for "$fastapi_port"

# "Requests/sec" and the 99th percentile latency (in ms) of one wrk run.
measure() {
  local out
  out=$(wrk -t2 -c50 -d"${duration}s" --latency "$@")
  local rps p99
  rps=$(awk '/^Requests\/sec/ {print $2}' <<<"$out")
  p99=$(awk '$1 == "99%" {v=$2; if (v ~ /us$/) {sub(/us$/,"",v); v=v/1000} else if (v ~ /ms$/) {sub(/ms$/,"",v)} else if (v ~ /s$/) {sub(/s$/,"",v); v=v*1000}; print v}' <<<"$out")
  local errors
  errors=$(awk '/Non-2xx|Socket errors/ {print}' <<<"$out")
  echo "$rps $p99 ${errors:-}"
}

nginx_port=$(free_port)
mkdir -p "$work/nginx"
cat >"$work/nginx/nginx.conf" <<CONF
worker_processes 1;
daemon off;
error_log $work/nginx/error.log;
pid $work/nginx/nginx.pid;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $work/nginx;
  proxy_temp_path $work/nginx;
  fastcgi_temp_path $work/nginx;
  uwsgi_temp_path $work/nginx;
  scgi_temp_path $work/nginx;
  server {
    listen 127.0.0.1:$nginx_port;
    location = /healthz {
      default_type application/json;
      return 200 '{"status":"success","timestamp":"2026-01-01 00:00:00"}';
    }
  }
}
CONF
nginx -c "$work/nginx/nginx.conf" >"$work/nginx.log" 2>&1 &
pids+=($!)
wait_for "$nginx_port"

median() { sort -g | awk '{v[NR]=$1} END {if (NR % 2) print v[(NR+1)/2]; else print (v[NR/2]+v[NR/2+1])/2}'; }

printf '%-10s %-8s %14s %10s   (median of %s rounds of %s s)\n' route server requests/s p99_ms "$rounds" "$duration"
declare -A result
for route in healthz list; do
  servers=(studio fastapi)
  [ "$route" = healthz ] && servers=(studio nginx fastapi)
  declare -A rps_runs=() p99_runs=()
  # Rounds interleave the servers, so a noisy stretch of the machine hits all of them.
  for round in $(seq 1 "$rounds"); do
    for server in "${servers[@]}"; do
      case $server in studio) port=$studio_port ;; nginx) port=$nginx_port ;; fastapi) port=$fastapi_port ;; esac
      if [ "$route" = healthz ]; then
        read -r rps p99 rest < <(measure "http://127.0.0.1:$port/healthz")
      else
        read -r rps p99 rest < <(measure -s "$root/bench/load/list.lua" "http://127.0.0.1:$port/api/list")
      fi
      [ -n "${rest:-}" ] && echo "  $route $server round $round: $rest"
      rps_runs[$server]+="$rps "
      p99_runs[$server]+="$p99 "
    done
  done
  for server in "${servers[@]}"; do
    rps=$(tr ' ' '\n' <<<"${rps_runs[$server]}" | grep . | median)
    p99=$(tr ' ' '\n' <<<"${p99_runs[$server]}" | grep . | median)
    result[$route.$server]=$rps
    printf '%-10s %-8s %14s %10s   rounds: %s\n' "$route" "$server" "$rps" "$p99" "${rps_runs[$server]}"
  done
  ratio=$(awk -v a="${result[$route.studio]}" -v b="${result[$route.fastapi]}" 'BEGIN {printf "%.1f", a/b}')
  echo "$route: studio/fastapi = ${ratio}x"
  if [ "$route" = healthz ]; then
    ratio=$(awk -v a="${result[$route.studio]}" -v b="${result[$route.nginx]}" 'BEGIN {printf "%.2f", a/b}')
    echo "$route: studio/nginx (one worker) = ${ratio}x"
  fi
  unset rps_runs p99_runs
done
