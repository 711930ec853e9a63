#!/usr/bin/env bash
# The idle node's footprint: a release node started in a temporary directory with the shipped
# settings (log clean-up and run history on, no metrics listener), no tasks, and left alone for
# a while; then its threads (Threads in /proc/<pid>/status) and resident size (VmRSS), next to
# the same two figures of the system's cron daemon started in the same run in the foreground.
# With a release console beside the node (bin/server), the node registers with it, as a node of
# a fleet does; without one it keeps trying and says so.
#
#   bench/idle_bench.sh [bin dir, default this script's dir] [seconds idle, default 20]
#   build/release/bin/idle_bench.sh            (the copy made by the build)
set -euo pipefail

script_dir=$(cd "$(dirname "$0")" && pwd)
bin=$(cd "${1:-$script_dir}" && pwd)
seconds=${2:-20}

for tool in python3; do
  command -v "$tool" >/dev/null || { echo "idle_bench: $tool is required" >&2; exit 1; }
done
[[ -x "$bin/client" ]] || { echo "idle_bench: $bin/client is missing" >&2; exit 1; }
cron_bin=$(command -v cron || true)
[[ -z $cron_bin && -x /usr/sbin/cron ]] && cron_bin=/usr/sbin/cron

bench=idle_bench
# shellcheck source=bench_lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/bench_lib.sh"
# "<threads> threads, <kB> kB resident (<kB> kB private)" of a running process. Resident
# (VmRSS) counts every mapped page, shared library pages included; private counts the pages
# no other process maps (Private_Clean + Private_Dirty), which is what this process adds to
# the machine.
footprint() {
  local private
  private=$(awk '/^Private_(Clean|Dirty):/ {p += $2} END {print p}' "/proc/$1/smaps_rollup")
  awk -v private="$private" '/^Threads:/ {t = $2} /^VmRSS:/ {r = $2}
    END {printf "%s threads, %s kB resident (%s kB private)", t, r, private}' "/proc/$1/status"
}

logic_port=$(free_port)
node_port=$(free_port)
secret="idle-bench-$RANDOM$RANDOM"
console="none: the node's registration calls fail"
if [[ -x "$bin/server" ]]; then
  http_port=$(free_port)
  source_dir="@HALYARD_BENCH_SOURCE_DIR@"
  case "$source_dir" in
    @*) source_dir=$(cd "$script_dir/.." && pwd) ;;
  esac
  mkdir -p "$work/console"
  ln -s "$source_dir/template" "$work/console/template"
  ln -s "$source_dir/i18n" "$work/console/i18n"
  ln -s "$source_dir/static" "$work/console/static"
  cat >"$work/console/server.ini" <<EOF
[app]
http_listen_addr = 127.0.0.1:$http_port
listen = 127.0.0.1:$logic_port
static_dir = /static
app_user = admin
app_passwd = idle-bench-$RANDOM$RANDOM
rpc_secret = $secret
[jwt]
signing_key = idle-bench-signing-key-$RANDOM$RANDOM
EOF
  (cd "$work/console" && exec "$bin/server" >server.log 2>&1) &
  pids+=($!)
  wait_port "$logic_port" 30
  console="release console on 127.0.0.1:$logic_port"
fi

mkdir -p "$work/node"
cat >"$work/node/client.ini" <<EOF
[rpc]
listen = 127.0.0.1:$node_port
local_addr = 127.0.0.1:$node_port
server_addr = 127.0.0.1:$logic_port
secret = $secret
EOF
(cd "$work/node" && exec "$bin/client" >client.log 2>&1) &
node_pid=$!
pids+=("$node_pid")
wait_port "$node_port" 30

cron_pid=""
if [[ -n $cron_bin ]]; then
  # In the foreground, so that this script owns it; an empty crontab directory of its own is not
  # possible without root, so it reads the system's, which is what an idle host's cron does.
  "$cron_bin" -f >"$work/cron.log" 2>&1 &
  cron_pid=$!
  pids+=("$cron_pid")
fi

sleep "$seconds"
[[ -n ${HOLD:-} ]] && { echo "node pid $node_pid"; sleep "$HOLD"; }
kill -0 "$node_pid" 2>/dev/null || { echo "idle_bench: the node has ended" >&2; cat "$work/node/client.log" >&2; exit 1; }
echo "idle_bench: after ${seconds} s idle (load $(cut -d' ' -f1-3 /proc/loadavg)); console: $console"
echo "  node:  $(footprint "$node_pid")"
if [[ -n $cron_pid ]] && kill -0 "$cron_pid" 2>/dev/null; then
  echo "  cron:  $(footprint "$cron_pid")"
else
  echo "  cron:  not measured ($(if [[ -z $cron_bin ]]; then echo "cron is not installed"; else
    echo "cron did not stay up: $(head -c 200 "$work/cron.log")"; fi))"
fi
if [[ -n ${SHOW_MAPS:-} ]]; then
  echo "  node resident kB by mapping (over 100 kB):"
  awk '/^[0-9a-f]+-/ {name = ($6 == "") ? "[anonymous]" : $6}
       /^Rss:/ {rss[name] += $2}
       END {for (n in rss) if (rss[n] > 100) printf "   %6d %s\n", rss[n], n}' \
    "/proc/$node_pid/smaps" | sort -rn
fi
if [[ -n ${SHOW_THREADS:-} ]]; then
  echo "  node threads by name:"
  for task in /proc/"$node_pid"/task/*; do cat "$task/comm"; done | sort | uniq -c | sed 's/^/   /'
fi
