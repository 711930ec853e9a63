#!/usr/bin/env bash
# Builds the Debian packages of a build tree with cpack and checks them: contents, control
# fields, maintainer scripts, systemd units, how settings and working directories are set up,
# and that both programs, started from the packages' files the way their units start them,
# answer: the console's login works with the generated password and the node registers with it.
#
#   check_packages.sh BUILD_DIR            what ctest runs; writes only below a temporary directory
#   check_packages.sh BUILD_DIR --install  also, as root on a machine without halyard: dpkg -i both
#                                          packages, start each program as its unit would (user,
#                                          working directory, command line) on the default ports,
#                                          check them, then purge the packages and remove the users
set -euo pipefail

build=$(cd "$1" && pwd)
install_mode=${2:-}
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
tmp=$(mktemp -d "${TMPDIR:-/tmp}/halyard-packaging.XXXXXX")
pids=()
failures=0

cleanup() {
  for pid in "${pids[@]}"; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$tmp"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

die() {
  echo "FAIL: $*" >&2
  exit 1
}

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# Waits up to 30 s (sanitizer builds start slowly) until PORT on 127.0.0.1 accepts.
wait_port() {
  local port=$1 pid=$2 i
  for ((i = 0; i < 300; i++)); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then return 0; fi
    kill -0 "$pid" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}

# The value of the last "KEY=" line of a unit file, or empty.
unit_value() {
  sed -n "s/^$2=//p" "$1" | tail -n 1
}

# Sets KEY = VALUE on the first line that has KEY, commented out or not.
set_ini() {
  local file=$1 key=$2 value=$3
  grep -Eq "^;?$key[[:space:]]*=" "$file" || die "$file has no key $key"
  sed -i --follow-symlinks -E "0,/^;?$key[[:space:]]*=.*/s||$key = $value|" "$file"
}

ini_value() {
  sed -n -E "s/^$2[[:space:]]*=[[:space:]]*//p" "$1" | head -n 1
}

# --- Build the packages ---------------------------------------------------------------------
[ -f "$build/CPackConfig.cmake" ] || die "$build/CPackConfig.cmake missing: configure the tree"
if ! cpack -G DEB --config "$build/CPackConfig.cmake" -B "$tmp/out" >"$tmp/cpack.log" 2>&1; then
  cat "$tmp/cpack.log" >&2
  die "cpack failed"
fi
rm -rf "$tmp/out/_CPack_Packages"  # cpack's staging copy: as large as the packages unpacked

declare -A deb root
for side in client server; do
  debs=("$tmp/out/halyard-${side}"_*.deb)
  [ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || die "expected one halyard-$side package"
  deb[$side]=${debs[0]}
  root[$side]=$tmp/root-$side
  dpkg-deb -x "${deb[$side]}" "${root[$side]}"
  dpkg-deb -e "${deb[$side]}" "$tmp/control-$side"
done

# --- Contents and control fields ------------------------------------------------------------
for side in client server; do
  pkg=halyard-$side
  r=${root[$side]}
  [ "$(dpkg-deb -f "${deb[$side]}" Package)" = "$pkg" ] || fail "$pkg: wrong Package field"
  depends=$(dpkg-deb -f "${deb[$side]}" Depends)
  [[ $depends == *passwd* ]] || fail "$pkg: Depends lacks passwd: $depends"
  [[ $depends == *libc6* ]] || fail "$pkg: Depends lacks the shared libraries: $depends"

  for file in "usr/sbin/$pkg" "usr/lib/$pkg/setup-workdir"; do
    [ -f "$r/$file" ] && [ -x "$r/$file" ] || fail "$pkg: /$file missing or not executable"
  done
  for file in "usr/lib/systemd/system/$pkg.service" "usr/share/$pkg/$side.ini.example"; do
    [ -f "$r/$file" ] || fail "$pkg: /$file missing"
  done
  # Nothing outside the package's own places (the other program's files included).
  strays=$(cd "$r" && find . -type f | sed 's|^\./||' |
    grep -Ev "^(usr/sbin/$pkg|usr/lib/systemd/system/$pkg\.service|usr/lib/$pkg/.*|usr/share/$pkg/.*)$" ||
    true)
  [ -z "$strays" ] || fail "$pkg: unexpected files: $strays"
  others=$(dpkg-deb -c "${deb[$side]}" | awk '$2 != "root/root"')
  [ -z "$others" ] || fail "$pkg: files not owned by root: $others"

  for script in postinst prerm postrm; do
    file=$tmp/control-$side/$script
    [ -x "$file" ] || { fail "$pkg: $script missing or not executable"; continue; }
    sh -n "$file" || fail "$pkg: $script is not valid sh"
    ! grep -q '@[A-Z_]*@' "$file" || fail "$pkg: $script has an unreplaced @VARIABLE@"
  done
done

# The console's pages, assets and message catalogs, every file of the source tree.
for dir in template static i18n; do
  want=$(cd "$source_dir/$dir" && find . -type f | sort)
  got=$(cd "${root[server]}/usr/share/halyard-server/$dir" && find . -type f | sort)
  [ "$want" = "$got" ] || fail "halyard-server: /usr/share/halyard-server/$dir differs from $dir/"
done

# --- Units ----------------------------------------------------------------------------------
for side in client server; do
  pkg=halyard-$side
  unit=${root[$side]}/usr/lib/systemd/system/$pkg.service
  postinst=$tmp/control-$side/postinst
  exec_start=$(unit_value "$unit" ExecStart)
  workdir=$(unit_value "$unit" WorkingDirectory)
  [ -x "${root[$side]}$exec_start" ] || fail "$pkg: ExecStart $exec_start is not in the package"
  # The unit runs as the user, in the directory, that the postinst makes.
  grep -qx "user=$(unit_value "$unit" User)" "$postinst" || fail "$pkg: User= is not postinst's"
  [ "$(unit_value "$unit" Group)" = "$(unit_value "$unit" User)" ] || fail "$pkg: Group= differs"
  grep -qx "workdir=$workdir" "$postinst" || fail "$pkg: WorkingDirectory= is not postinst's"
  for setting in Restart=on-failure NoNewPrivileges=yes WantedBy=multi-user.target; do
    [ "$(unit_value "$unit" "${setting%%=*}")" = "${setting#*=}" ] || fail "$pkg: needs $setting"
  done
  # The program writes below its working directory.
  if [ "$(unit_value "$unit" ProtectSystem)" = strict ]; then
    [[ " $(unit_value "$unit" ReadWritePaths) " == *" $workdir "* ]] ||
      fail "$pkg: ProtectSystem=strict without ReadWritePaths=$workdir"
  fi
  if [ "$side" = client ]; then
    # Per-run cgroups live in the delegated subtree, which must stay writable; the node kills
    # its runs itself on SIGTERM.
    [ "$(unit_value "$unit" Delegate)" = yes ] || fail "$pkg: needs Delegate=yes"
    [ "$(unit_value "$unit" KillMode)" = mixed ] || fail "$pkg: needs KillMode=mixed"
    [ "$(unit_value "$unit" ProtectControlGroups)" != yes ] ||
      fail "$pkg: ProtectControlGroups makes the delegated cgroup read-only"
  fi

  if command -v systemd-analyze >/dev/null; then
    # verify checks that ExecStart exists: point it at the extracted program.
    mkdir -p "$tmp/units"
    sed "s|^ExecStart=|ExecStart=${root[$side]}|" "$unit" >"$tmp/units/$pkg.service"
    out=$(systemd-analyze verify "$tmp/units/$pkg.service" 2>&1) || true
    [ -z "$out" ] || fail "$pkg: systemd-analyze verify: $out"
  else
    echo "note: systemd-analyze not installed, units not verified" >&2
  fi
done

# --- setup-workdir: settings file, secrets and links ----------------------------------------
setup=${root[server]}/usr/lib/halyard-server/setup-workdir
example=${root[server]}/usr/share/halyard-server/server.ini.example
group=$(id -gn)
case_dir() {
  rm -rf "$tmp/case"
  mkdir -p "$tmp/case/etc" "$tmp/case/work"
}
run_setup() {
  "$setup" "$1" "$tmp/case/etc/server.ini" "$group" "$tmp/case/work" /usr/share/x/template
}

# A first installation: the file is made from the example with three random secrets.
case_dir
filled=$(run_setup "$example")
ini=$tmp/case/etc/server.ini
[ "$(echo $filled)" = "app_passwd signing_key rpc_secret" ] || fail "fresh: filled '$filled'"
[ "$(stat -c %a:%G "$ini")" = "640:$group" ] || fail "fresh: mode $(stat -c %a:%G "$ini")"
[[ $(ini_value "$ini" app_passwd) =~ ^[A-Za-z0-9]{24}$ ]] || fail "fresh: app_passwd"
[[ $(ini_value "$ini" signing_key) =~ ^[0-9a-f]{64}$ ]] || fail "fresh: signing_key"
[[ $(ini_value "$ini" rpc_secret) =~ ^[0-9a-f]{64}$ ]] || fail "fresh: rpc_secret"
changed=$(diff "$example" "$ini" | grep -c '^>' || true)
[ "$changed" = 3 ] || fail "fresh: $changed lines changed instead of 3"
[ "$(readlink "$tmp/case/work/server.ini")" = "$ini" ] || fail "fresh: server.ini link"
[ "$(readlink "$tmp/case/work/template")" = /usr/share/x/template ] || fail "fresh: template link"
# Run again (every upgrade does): nothing changes.
cp "$ini" "$tmp/first.ini"
filled=$(run_setup "$example")
[ -z "$filled" ] && cmp -s "$ini" "$tmp/first.ini" || fail "rerun changed the file ($filled)"

# Files an operator wrote: set values stay; an empty password or key (with which the console
# cannot start) is filled; an empty rpc_secret is a choice (loopback only) and stays.
while IFS='|' read -r name content want_filled; do
  case_dir
  printf "$content" >"$ini"
  chmod 0600 "$ini"
  printf 'mine' >"$tmp/case/work/server.ini"
  before=$(cat "$ini")
  filled=$(run_setup "$example")
  [ "$(echo $filled)" = "$want_filled" ] || fail "$name: filled '$filled', want '$want_filled'"
  [ "$(stat -c %a "$ini")" = 600 ] || fail "$name: mode changed"
  [ "$(cat "$tmp/case/work/server.ini")" = mine ] || fail "$name: replaced the operator's file"
  for key in app_passwd signing_key rpc_secret; do
    old=$(sed -n -E "s/^$key[[:space:]]*=[[:space:]]*//p" <<<"$before")
    new=$(ini_value "$ini" "$key")
    if [[ " $want_filled " == *" $key "* ]]; then
      [ -n "$new" ] || fail "$name: $key not filled"
    else
      [ "$new" = "$old" ] || fail "$name: $key changed from '$old' to '$new'"
    fi
  done
done <<'EOF'
all set|[app]\napp_passwd = pw\nrpc_secret = s\n[jwt]\nsigning_key = k\n|
empty password and secret|[app]\napp_passwd =\nrpc_secret =\n[jwt]\nsigning_key = k\n|app_passwd
empty key, no blanks|[app]\napp_passwd=pw\n[jwt]\nsigning_key=\n;signing_key =\n|signing_key
commented out only|[app]\n;app_passwd =\n[jwt]\n; signing_key =\n|
EOF

# The node's example has no console secrets: nothing is generated for it.
case_dir
filled=$("${root[client]}/usr/lib/halyard-client/setup-workdir" \
  "${root[client]}/usr/share/halyard-client/client.ini.example" "$tmp/case/etc/client.ini" \
  "$group" "$tmp/case/work")
[ -z "$filled" ] || fail "client: filled '$filled'"
cmp -s "$tmp/case/etc/client.ini" "${root[client]}/usr/share/halyard-client/client.ini.example" ||
  fail "client: client.ini differs from the example"
[ "$(readlink "$tmp/case/work/client.ini")" = "$tmp/case/etc/client.ini" ] || fail "client: link"

# --- Start both programs the way their units do ---------------------------------------------
# start_program SIDE PREFIX WORKDIR [USER]: runs the unit's ExecStart (below PREFIX) in WORKDIR,
# as USER with no new privileges when given, like systemd would.
start_program() {
  local side=$1 prefix=$2 workdir=$3 user=${4:-}
  local exec_start
  exec_start=$(unit_value "$prefix/usr/lib/systemd/system/halyard-$side.service" ExecStart)
  if [ -n "$user" ]; then
    (cd "$workdir" && HOME=$workdir exec setpriv --reuid="$user" --regid="$user" --init-groups \
      --no-new-privs -- "$prefix$exec_start") >"$tmp/$side.log" 2>&1 &
  else
    (cd "$workdir" && exec "$prefix$exec_start") >"$tmp/$side.log" 2>&1 &
  fi
  pids+=($!)
  last_pid=$!
}

# check_running HTTP_PORT NODE_PORT NODE_ADDR SERVER_INI: the console's login page, a login with
# the generated password, the node's RPC handshake and the node in the console's node list.
check_running() {
  local http=$1 node=$2 node_addr=$3 server_ini=$4
  local base=http://127.0.0.1:$http
  local code
  code=$(curl -s -o "$tmp/login.html" -w '%{http_code}' "$base/login")
  [ "$code" = 200 ] && grep -q 'name="passwd"' "$tmp/login.html" || fail "login page: $code"
  code=$(curl -s -o /dev/null -w '%{http_code}' "$base/static/favicon.svg")
  [ "$code" = 200 ] || fail "static file: $code"
  local user
  user=$(ini_value "$server_ini" app_user)
  code=$(curl -s -o /dev/null -w '%{http_code}' -c "$tmp/cookies" \
    --data-urlencode "username=${user:-admin}" \
    --data-urlencode "passwd=$(ini_value "$server_ini" app_passwd)" "$base/login")
  [ "$code" = 302 ] || fail "login with the generated password: $code"
  # The node's listener completes a TLS 1.3 handshake with the key of the shared secret.
  local psk
  psk=$(openssl kdf -keylen 32 -kdfopt digest:SHA256 -kdfopt salt:halyard-rpc/2 \
    -kdfopt key:"$(ini_value "$server_ini" rpc_secret)" -kdfopt info:'halyard-rpc/2 to node' \
    HKDF | tr -d :)
  timeout 5 openssl s_client -connect "127.0.0.1:$node" -tls1_3 \
    -ciphersuites TLS_AES_128_GCM_SHA256 -psk_identity 'halyard-rpc/2 to node' -psk "$psk" \
    -noservername -brief </dev/null >"$tmp/handshake.log" 2>&1 ||
    fail "node: no TLS handshake with the shared key on port $node: $(tail -1 "$tmp/handshake.log")"
  local i
  for ((i = 0; i < 100; i++)); do
    curl -s -b "$tmp/cookies" "$base/" >"$tmp/index.html" || true
    grep -q "$node_addr" "$tmp/index.html" && return 0
    sleep 0.2
  done
  fail "node $node_addr did not register with the console"
}

server_prefix=${root[server]}
client_prefix=${root[client]}
for side in client server; do
  mkdir -p "$tmp/run-$side/etc" "$tmp/run-$side/work"
done
"$server_prefix/usr/lib/halyard-server/setup-workdir" \
  "$server_prefix/usr/share/halyard-server/server.ini.example" "$tmp/run-server/etc/server.ini" \
  "$group" "$tmp/run-server/work" "$server_prefix/usr/share/halyard-server/template" \
  "$server_prefix/usr/share/halyard-server/static" "$server_prefix/usr/share/halyard-server/i18n" \
  >/dev/null
"$client_prefix/usr/lib/halyard-client/setup-workdir" \
  "$client_prefix/usr/share/halyard-client/client.ini.example" "$tmp/run-client/etc/client.ini" \
  "$group" "$tmp/run-client/work" >/dev/null
http_port=$(free_port)
rpc_port=$(free_port)
node_port=$(free_port)
server_ini=$tmp/run-server/etc/server.ini
client_ini=$tmp/run-client/etc/client.ini
set_ini "$server_ini" http_listen_addr "127.0.0.1:$http_port"
set_ini "$server_ini" listen "127.0.0.1:$rpc_port"
set_ini "$client_ini" listen "127.0.0.1:$node_port"
set_ini "$client_ini" local_addr "127.0.0.1:$node_port"
set_ini "$client_ini" server_addr "127.0.0.1:$rpc_port"
set_ini "$client_ini" secret "$(ini_value "$server_ini" rpc_secret)"

start_program server "$server_prefix" "$tmp/run-server/work"
wait_port "$http_port" "$last_pid" || { cat "$tmp/server.log" >&2; die "console did not start"; }
start_program client "$client_prefix" "$tmp/run-client/work"
wait_port "$node_port" "$last_pid" || { cat "$tmp/client.log" >&2; die "node did not start"; }
check_running "$http_port" "$node_port" "127.0.0.1:$node_port" "$server_ini"
[ -f "$tmp/run-server/work/data/halyard_server.db" ] || fail "console: no database"
[ -f "$tmp/run-client/work/data/halyard_client.db" ] || fail "node: no database"

# --- Optional: install for real -------------------------------------------------------------
if [ "$install_mode" = --install ]; then
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
  pids=()
  [ "$(id -u)" = 0 ] || die "--install needs root"
  for pkg in halyard-client halyard-server; do
    ! dpkg-query -W "$pkg" >/dev/null 2>&1 || die "$pkg is installed already: not touching it"
    ! getent passwd "$pkg" >/dev/null || die "user $pkg exists already: not touching it"
  done
  for port in 20000 20001 20003; do
    ! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null || die "port $port is taken"
  done
  dpkg -i "${deb[client]}" "${deb[server]}" 2>&1 | tee "$tmp/dpkg.log"
  for side in client server; do
    pkg=halyard-$side
    [ "$(getent passwd "$pkg" | cut -d: -f6,7)" = "/var/lib/$pkg:/usr/sbin/nologin" ] ||
      fail "$pkg: user's home or shell"
    [ "$(stat -c %a:%U:%G "/etc/halyard/$side.ini")" = "640:root:$pkg" ] ||
      fail "$pkg: /etc/halyard/$side.ini is $(stat -c %a:%U:%G "/etc/halyard/$side.ini")"
    [ "$(stat -c %a:%U "/var/lib/$pkg")" = "750:$pkg" ] || fail "$pkg: working directory"
    [ "$(readlink "/var/lib/$pkg/$side.ini")" = "/etc/halyard/$side.ini" ] || fail "$pkg: ini link"
  done
  for dir in template static i18n; do
    [ "$(readlink "/var/lib/halyard-server/$dir")" = "/usr/share/halyard-server/$dir" ] ||
      fail "halyard-server: $dir link"
  done
  grep -q 'grep ^app_passwd /etc/halyard/server.ini' "$tmp/dpkg.log" ||
    fail "postinst did not say where the password is"
  # Adding a node, as docs/operations.md says: the console's secret into the node's settings.
  set_ini /etc/halyard/client.ini secret "$(ini_value /etc/halyard/server.ini rpc_secret)"
  [ "$(stat -c %a:%U:%G /etc/halyard/client.ini)" = "640:root:halyard-client" ] ||
    fail "editing client.ini changed its mode"
  start_program server "" /var/lib/halyard-server halyard-server
  wait_port 20000 "$last_pid" || { cat "$tmp/server.log" >&2; fail "console did not start"; }
  start_program client "" /var/lib/halyard-client halyard-client
  wait_port 20001 "$last_pid" || { cat "$tmp/client.log" >&2; fail "node did not start"; }
  check_running 20000 20001 localhost:20001 /etc/halyard/server.ini
  [ "$(stat -c %U /var/lib/halyard-client/data/halyard_client.db)" = halyard-client ] ||
    fail "node's database not written by its user"
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
  pids=()
  dpkg --purge halyard-client halyard-server
  for path in /etc/halyard /var/lib/halyard-client /var/lib/halyard-server; do
    [ ! -e "$path" ] || fail "purge left $path"
  done
  for pkg in halyard-client halyard-server; do
    userdel "$pkg"
    ! getent group "$pkg" >/dev/null || groupdel "$pkg"
  done
  echo "installed, started, checked and purged both packages"
fi

if [ "$failures" -gt 0 ]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "packages: $(basename "${deb[client]}") $(basename "${deb[server]}"): all checks passed"
