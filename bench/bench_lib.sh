# Shared by the benchmark scripts: sourced after setting `bench` (the script's name, for messages).
# Gives a throw-away directory $work, the pids array whose processes are stopped at exit,
# free_port and wait_port.

work=$(mktemp -d "/tmp/$bench.XXXXXX")
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}
wait_port() {  # port, seconds
  local i
  for ((i = 0; i < $2 * 10; i++)); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.1
  done
  echo "$bench: nothing listens on 127.0.0.1:$1" >&2
  return 1
}
