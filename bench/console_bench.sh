#!/usr/bin/env bash
# Console pages under load, with wrk at 50 connections against a release console started in a
# temporary directory:
#   1. the login page (template read, parsed and rendered in the layout at every request) next to
#      a 72 KB static file served by the same console in the same run; then both again over HTTPS
#      from a second console with a self-signed certificate made here (TLS 1.3, kept-alive
#      connections: the handshakes are wrk's 50 at the start);
#   2. what a client can send before any login: the login page while 130 connections from three
#      other loopback addresses each send a header byte every 3 s; wrk at 2,000 connections with a
#      login page fetched from another address meanwhile; four heads of 80 MB and ten requests for
#      2,700 ranges, with the console's peak resident size before and after;
#   3. with a release node on this host holding 1,000 scheduled tasks and registered with the
#      console: the task list page and the task list as JSON, next to CrontabTask.All called
#      directly over RPC by 50 callers (console_rpc_bench); then the list page timed alone on the
#      idle console, and console_render_bench's split of the render.
# Every figure is printed with the load average at its start. PARTS (default "1 2 3") picks parts.
#
#   bench/console_bench.sh [bin dir, default this script's dir] [seconds per figure, default 10]
#   build/release/bin/console_bench.sh            (the copy made by the build)
set -euo pipefail

script_dir=$(cd "$(dirname "$0")" && pwd)
bin=$(cd "${1:-$script_dir}" && pwd)
seconds=${2:-10}
source_dir="@HALYARD_BENCH_SOURCE_DIR@"
case "$source_dir" in
  @*) source_dir=$(cd "$script_dir/.." && pwd) ;;  # run from the source tree
esac
source_dir=${HALYARD_SOURCE_DIR:-$source_dir}
tasks=${TASKS:-1000}
connections=50
parts=" ${PARTS:-1 2 3} "

tools=(wrk curl python3)
[[ $parts == *" 1 "* ]] && tools+=(openssl)
for tool in "${tools[@]}"; do
  command -v "$tool" >/dev/null || { echo "console_bench: $tool is required" >&2; exit 1; }
done
programs=(server)
[[ $parts == *" 3 "* ]] && programs+=(client console_rpc_bench)
for program in "${programs[@]}"; do
  [[ -x "$bin/$program" ]] || { echo "console_bench: $bin/$program is missing" >&2; exit 1; }
done
[[ -d "$source_dir/template" && -d "$source_dir/static" ]] ||
  { echo "console_bench: no template/ and static/ under $source_dir" >&2; exit 1; }

bench=console_bench
# shellcheck source=bench_lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/bench_lib.sh"
load_average() { cut -d' ' -f1-3 /proc/loadavg; }

http_port=$(free_port)
logic_port=$(free_port)
node_port=$(free_port)
secret="console-bench-$RANDOM$RANDOM"
password="bench-$RANDOM$RANDOM"
user_agent="Mozilla/5.0 (X11; Linux x86_64) console-bench"
node="127.0.0.1:$node_port"
base="http://127.0.0.1:$http_port"

# The console: its templates as a link to the shipped ones, its static files copied so that the
# generated 72 KB file stays inside this directory.
mkdir -p "$work/console/static" "$work/node"
ln -s "$source_dir/template" "$work/console/template"
ln -s "$source_dir/i18n" "$work/console/i18n"
cp -R "$source_dir/static/." "$work/console/static/"
(yes '.bench-rule { color: #333; margin: 0 auto; padding: 4px 8px; }' || true) | head -c 73728 \
  >"$work/console/static/bench-72k.css"
cat >"$work/console/server.ini" <<EOF
[app]
http_listen_addr = 127.0.0.1:$http_port
listen = 127.0.0.1:$logic_port
static_dir = /static
app_user = admin
app_passwd = $password
rpc_secret = $secret
[jwt]
signing_key = bench-signing-key-$RANDOM$RANDOM
EOF
cat >"$work/node/client.ini" <<EOF
[rpc]
listen = 127.0.0.1:$node_port
local_addr = $node
server_addr = 127.0.0.1:$logic_port
secret = $secret
[log]
dir = ./logs
clean_task_log = false
EOF

(cd "$work/console" && exec "$bin/server" 2>console.log) &
pids+=($!)
wait_port "$http_port" 20
wait_port "$logic_port" 20

# wrk at 50 connections; prints one line: requests/s, p50 ms, p99 ms, errors.
run_wrk() {  # label, url, extra wrk arguments...
  local label=$1 url=$2
  shift 2
  local load out
  load=$(load_average)
  out=$(wrk -t2 -c"$connections" -d"${seconds}s" --timeout 30s --latency "$@" "$url")
  echo "$out" >>"$work/wrk.log"
  echo "$out" | awk -v label="$label" -v load="$load" '
    function ms(v) {
      if (v ~ /us$/) return v / 1000; if (v ~ /ms$/) return v + 0;
      if (v ~ /m$/) return v * 60000; if (v ~ /s$/) return v * 1000; return v
    }
    /Requests\/sec/ { rps = $2 }
    $1 == "50%" { p50 = ms($2) }
    $1 == "99%" { p99 = ms($2) }
    /Non-2xx/ { errors += $NF }
    /Socket errors/ { errors += 1 }
    END {
      printf "  %-44s %9.0f req/s   p50 %7.2f ms   p99 %7.2f ms   load %s%s\n",
             label, rps, p50, p99, load, errors ? "   ERRORS (see wrk output)" : ""
      print rps, p99 > "/dev/stderr"
    }' 2>"$work/last"
  read -r last_rps last_p99 <"$work/last"
}
check() {  # description, awk condition
  if awk "BEGIN { exit !($2) }"; then echo "    target met:    $1"; else echo "    target MISSED: $1"; fi
}

echo "console_bench: wrk -t2 -c$connections -d${seconds}s --timeout 30s --latency, binaries from $bin, $(nproc) cores"
if [[ $parts == *" 1 "* ]]; then
  echo "1. login page and a static file (template read from disk and rendered in the layout)"
  login_page=$(curl -s -A "$user_agent" "$base/login")
  grep -q 'login' <<<"$login_page" || { echo "console_bench: GET /login shows no login page" >&2; exit 1; }
  [[ $(curl -s -o /dev/null -w '%{size_download}' "$base/static/bench-72k.css") == 73728 ]] ||
    { echo "console_bench: the static file is not served" >&2; exit 1; }
  run_wrk "reference: GET /static/bench-72k.css" "$base/static/bench-72k.css"
  static_rps=$last_rps
  run_wrk "GET /login" "$base/login" -H "User-Agent: $user_agent"
  login_rps=$last_rps login_p99=$last_p99
  printf '    login / static file: %.2f\n' "$(awk "BEGIN { print $login_rps / $static_rps }")"
  check "login page >= 3,000 req/s" "$login_rps >= 3000"
  check "login page >= 0.5 x static file" "$login_rps >= 0.5 * $static_rps"
  check "login page p99 < 50 ms" "$login_p99 < 50"

  # The same pages and files from a console that serves HTTPS.
  tls_port=$(free_port)
  mkdir -p "$work/console-tls"
  ln -s "$source_dir/template" "$work/console-tls/template"
  ln -s "$source_dir/i18n" "$work/console-tls/i18n"
  ln -s "$work/console/static" "$work/console-tls/static"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 \
    -subj /CN=127.0.0.1 -keyout "$work/console-tls/key.pem" -out "$work/console-tls/cert.pem" \
    2>/dev/null
  sed -e "s/^http_listen_addr = .*/http_listen_addr = 127.0.0.1:$tls_port/" \
    -e "s/^listen = .*/listen = 127.0.0.1:$(free_port)/" \
    -e "s|^\[app\]|[app]\ntls_cert_file = cert.pem\ntls_key_file = key.pem|" \
    "$work/console/server.ini" >"$work/console-tls/server.ini"
  (cd "$work/console-tls" && exec "$bin/server" 2>console.log) &
  tls_pid=$!
  pids+=("$tls_pid")
  wait_port "$tls_port" 20
  tls_base="https://127.0.0.1:$tls_port"
  [[ $(curl -sk -o /dev/null -w '%{size_download}' "$tls_base/static/bench-72k.css") == 73728 ]] ||
    { echo "console_bench: the static file is not served over HTTPS" >&2; exit 1; }
  run_wrk "reference: GET /static/bench-72k.css, HTTPS" "$tls_base/static/bench-72k.css"
  tls_static_rps=$last_rps
  run_wrk "GET /login, HTTPS" "$tls_base/login" -H "User-Agent: $user_agent"
  tls_login_rps=$last_rps
  printf '    HTTPS / HTTP: login page %.2f, static file %.2f\n' \
    "$(awk "BEGIN { print $tls_login_rps / $login_rps }")" \
    "$(awk "BEGIN { print $tls_static_rps / $static_rps }")"
  kill -TERM "$tls_pid" && wait "$tls_pid" 2>/dev/null || true
fi

peak_kib() { awk '/^VmHWM:/ { print $2 }' "/proc/$1/status"; }

if [[ $parts == *" 2 "* ]]; then
  echo "2. what a client can send before any login"
  console_pid=${pids[0]}
  # Holds `count` connections from 127.0.0.2-4, each sending one byte of an endless head every
  # 3 s and opened again when the console closes it; prints how many were open at the end.
  python3 - "$http_port" 130 "$((seconds + 2))" >"$work/slow.out" 2>&1 <<'PY' &
import socket, sys, time
port, count, lasting = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3])
head = b"GET /login HTTP/1.1\r\nHost: bench\r\nX-Slow: " + b"a" * 4000
def dial(i):
    s = socket.socket()
    s.bind(("127.0.0.%d" % (2 + i % 3), 0))
    s.connect(("127.0.0.1", port))
    return [s, 0]
conns = [dial(i) for i in range(count)]
end = time.time() + lasting
while True:
    for i, c in enumerate(conns):
        try:
            c[0].send(head[c[1]:c[1] + 1]); c[1] += 1
        except OSError:
            c[0].close(); conns[i] = dial(i)
    if time.time() >= end:
        break
    time.sleep(3)
print(sum(1 for c in conns if c[1] > 1))
PY
  slow_pid=$!
  sleep 1
  run_wrk "GET /login, 130 slow connections held" "$base/login" -H "User-Agent: $user_agent"
  slow_login_rps=$last_rps slow_login_p99=$last_p99
  wait "$slow_pid" || true
  echo "    slow connections still open at the end: $(cat "$work/slow.out")"
  check "login page with 130 slow connections >= 3,000 req/s" "$slow_login_rps >= 3000"
  check "login page with 130 slow connections p99 < 3,000 ms" \
    "$slow_login_rps > 0 && $slow_login_p99 < 3000"

  load=$(load_average)
  wrk -t2 -c2000 -d"${seconds}s" --timeout 10s "$base/login" >"$work/wrk2000.log" 2>&1 &
  wrk_pid=$!
  sleep 1
  probes=()
  for ((i = 0; i < seconds - 2; i++)); do
    probes+=("$(curl -s -m 10 --interface 127.0.0.2 -A "$user_agent" -o /dev/null \
      -w '%{http_code} %{time_total}' "$base/login")")
    sleep 1
  done
  wait "$wrk_pid" || true
  printf '  %-44s %9.0f req/s   %s   load %s\n' "GET /login, wrk -c2000" \
    "$(awk '/Requests\/sec/ { print $2 }' "$work/wrk2000.log")" \
    "$(grep -E 'Non-2xx|Socket errors' "$work/wrk2000.log" | tr -s ' ' | paste -sd';' -)" "$load"
  probe_ok=$(printf '%s\n' "${probes[@]}" | awk '$1 == 200 && $2 < 3 { n++ } END { print n + 0 }')
  probe_max=$(printf '%s\n' "${probes[@]}" | awk '$2 > m { m = $2 } END { printf "%.3f", m }')
  echo "    login page from another address meanwhile: $probe_ok of ${#probes[@]} answered 200 within 3 s (slowest ${probe_max} s)"
  check "the console keeps answering under wrk -c2000" "$probe_ok == ${#probes[@]}"

  # Floods: four 80 MB heads at once, then ten requests for 2,700 "0-" ranges of the 72 KB file.
  peak_before=$(peak_kib "$console_pid")
  python3 - "$http_port" >"$work/flood.out" 2>&1 <<'PY'
import socket, sys, threading, time
port = int(sys.argv[1])
line = b"X-Flood: " + b"a" * 90 + b"\r\n"
results = []
def flood():
    s = socket.create_connection(("127.0.0.1", port))
    started, sent = time.time(), 0
    try:
        s.sendall(b"GET /login HTTP/1.1\r\nHost: bench\r\n")
        while sent < 80 << 20:
            s.sendall(line * 1000); sent += len(line) * 1000
    except OSError:
        pass
    s.settimeout(10)
    try:
        answer = s.recv(64)
    except OSError:
        answer = b""
    results.append((answer[9:12].decode() or "closed", sent, time.time() - started))
threads = [threading.Thread(target=flood) for _ in range(4)]
[t.start() for t in threads]; [t.join() for t in threads]
print("heads: " + ", ".join("%s after %.1f MB in %.2f s" % (a, b / 1e6, c) for a, b, c in results))
ranges = "bytes=" + ",".join(["0-"] * 2700)
total, started = 0, time.time()
for _ in range(10):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(("GET /static/bench-72k.css HTTP/1.1\r\nHost: bench\r\nRange: %s\r\n"
               "Connection: close\r\n\r\n" % ranges).encode())
    while True:
        data = s.recv(1 << 16)
        if not data:
            break
        total += len(data)
print("ranges: 10 requests, %.2f MB out in %.2f s" % (total / 1e6, time.time() - started))
PY
  peak_after=$(peak_kib "$console_pid")
  sed 's/^/  /' "$work/flood.out"
  echo "    console peak resident size: $((peak_before / 1024)) MiB before, $((peak_after / 1024)) MiB after"
  check "floods leave the peak within 64 MiB" "$peak_after - $peak_before < 65536"
fi

if [[ $parts != *" 3 "* ]]; then exit 0; fi
echo "3. task list of a node holding $tasks tasks"
(cd "$work/node" && exec "$bin/client" 2>node.log) &
pids+=($!)
wait_port "$node_port" 20
"$bin/console_rpc_bench" create "$node" "$secret" "$tasks" 2>>"$work/rpc_bench.log" | sed 's/^/  /'
headers=$(curl -s -o /dev/null -D - -A "$user_agent" \
  --data-urlencode username=admin --data-urlencode "passwd=$password" "$base/login")
cookie=$(sed -n 's/^[Ss]et-[Cc]ookie: \(access_token=[^;]*\);.*/\1/p' <<<"$headers" | tr -d '\r')
[[ -n "$cookie" ]] || { echo "console_bench: login gave no access_token cookie" >&2; exit 1; }
list_url="$base/crontab/task/list?addr=$node"
rows=0
for ((i = 0; i < 100; i++)); do  # until the node has registered with the console
  rows=$(curl -s -A "$user_agent" -H "Cookie: $cookie" "$list_url" | grep -c 'data-task-id=' || true)
  [[ $rows == "$tasks" ]] && break
  sleep 0.2
done
[[ $rows == "$tasks" ]] || { echo "console_bench: the list page shows $rows rows" >&2; exit 1; }
json_tasks=$(curl -s -A "$user_agent" -H "Cookie: $cookie" -H 'X-Requested-With: XMLHttpRequest' \
  "$list_url" | grep -o '"ID":' | wc -l)
[[ $json_tasks -ge $tasks ]] || { echo "console_bench: the JSON list holds $json_tasks IDs" >&2; exit 1; }
page_bytes=$(curl -s -o /dev/null -w '%{size_download}' -A "$user_agent" -H "Cookie: $cookie" "$list_url")
echo "  list page $page_bytes bytes, $rows rows; node $node"

load=$(load_average)
read -r rpc_rps rpc_p50 rpc_p99 rpc_failures rpc_tasks < <("$bin/console_rpc_bench" all "$node" \
  "$secret" "$connections" "$seconds" 1 2>>"$work/rpc_bench.log")
printf '  %-44s %9.0f calls/s p50 %7.2f ms   p99 %7.2f ms   load %s%s\n' \
  "reference: CrontabTask.All direct, 50 callers" "$rpc_rps" "$rpc_p50" "$rpc_p99" "$load" \
  "$([[ $rpc_failures == 0 && $rpc_tasks == "$tasks" ]] || echo '   FAILURES')"
run_wrk "GET /crontab/task/list (page)" "$list_url" \
  -H "User-Agent: $user_agent" -H "Cookie: $cookie"
list_rps=$last_rps list_p99=$last_p99
run_wrk "GET /crontab/task/list (JSON)" "$list_url" \
  -H "User-Agent: $user_agent" -H "Cookie: $cookie" -H "X-Requested-With: XMLHttpRequest"
json_rps=$last_rps
printf '    page / direct RPC: %.2f   JSON / direct RPC: %.2f\n' \
  "$(awk "BEGIN { print $list_rps / $rpc_rps }")" "$(awk "BEGIN { print $json_rps / $rpc_rps }")"
check "list page >= 300 req/s" "$list_rps >= 300"
check "list page p99 < 300 ms" "$list_p99 < 300"
check "list page >= 0.3 x direct RPC" "$list_rps >= 0.3 * $rpc_rps"

# One request at a time on the idle console: node call, decoding, view and render together.
idle() {  # extra curl arguments...
  local i
  for ((i = 0; i < 31; i++)); do
    curl -s -o /dev/null -w '%{time_total}\n' -A "$user_agent" -H "Cookie: $cookie" "$@" "$list_url"
  done | sort -n | sed -n 16p
}
echo "  one request at a time on the idle console (median of 31), load $(load_average):"
printf '    %-42s %7.2f ms\n' "list page" "$(awk "BEGIN { print $(idle) * 1000 }")"
printf '    %-42s %7.2f ms\n' "list as JSON" \
  "$(awk "BEGIN { print $(idle -H 'X-Requested-With: XMLHttpRequest') * 1000 }")"

if [[ -x "$bin/console_render_bench" ]]; then
  echo "4. the render alone (console_render_bench), load $(load_average)"
  "$bin/console_render_bench" "$source_dir/template" "$tasks" | sed 's/^/  /'
fi
