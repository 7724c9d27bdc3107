#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Boots a real mips64el Linux kernel (Debian 12's 5kc-malta) in full-system emulation with three
# emulated network cards, and runs the shipped mips64el agent there end to end: -f mac among
# cards, a dummy device and a bridge; -f ic to servers on this machine's loopback (a collector,
# nginx with TLS, tinyproxy), with the authorization stand-ins in its child. Under qemu-user each
# system call is answered by this machine's x86-64 kernel; here the agent meets a MIPS kernel's
# structures, system call numbers and network drivers.
#
#   scripts/vm-test.sh [--archive FILE | --agent FILE]
#
# By default the agent comes from the release archive, dist/usage-agent-VERSION-linux-mips64el.tar.gz
# (scripts/release.sh); --agent names an unpacked executable instead (build-shipped-mips64el/
# usage-agent, for trying things out). The kernel, busybox and Debian 11's mips64el C and C++
# runtimes are Debian packages fetched once into $USAGE_AGENT_CACHE/vm (default
# /var/cache/usage-agent/vm) through an apt directory of their own; the stand-ins and the probe
# are built in the Debian 11 root (scripts/bullseye-root.sh) with its mips64el compiler.
# What the guest and the servers saw is kept in out/vm/. Fails, saying which, when a package is
# missing, the guest does not boot, a card gets no carrier or a case fails.
set -euo pipefail
cd "$(dirname "$0")/.."
PROJECT=$(pwd)
CACHE=${USAGE_AGENT_CACHE:-/var/cache/usage-agent}
VM_CACHE=$CACHE/vm
WORK=$PROJECT/out/vm
script_start=$(date +%s%N)

# The whole guest run, whatever the agent does; each agent run inside is bounded at 45 s.
QEMU_SECONDS=240
# Cards as plugged in, with the smallest MAC on the second; the virtual devices get smaller ones.
E1000_MAC=52:54:00:00:00:30
PCNET_MAC=52:54:00:00:00:10
RTL8139_MAC=52:54:00:00:00:20
SMALLEST_MAC=$PCNET_MAC
DUMMY_MAC=02:00:00:00:00:01
BRIDGE_MAC=02:00:00:00:00:02
# Drivers load in another order than the cards are plugged in.
VIRTUAL_MODULES=(dummy bridge)
CARD_MODULES=(8139cp pcnet32 e1000)
UPLOAD_CASES=(ic-http ic-fallback ic-library-code ic-library-throws ic-https ic-https-wrong-name
  ic-proxy ic-redirect)
GUEST_CASES=(mac-loopback-only mac-virtual-only mac-three-cards mac-atomic mac-missing-directory
  silence)
PROBES=(adapters library throwing-library)

say() { echo "vm-test: $*"; }
die() {
  echo "vm-test: $*" >&2
  exit 1
}

agent_archive='' agent_file=''
while [ $# -gt 0 ]; do
  case $1 in
    --archive) agent_archive=$2; shift 2 ;;
    --agent) agent_file=$2; shift 2 ;;
    *) die "unknown argument $1 (usage: scripts/vm-test.sh [--archive FILE | --agent FILE])" ;;
  esac
done
if [ -z "$agent_file" ] && [ -z "$agent_archive" ]; then
  version=$(sed -n 's/^project(usage-agent VERSION \([^ )]*\).*/\1/p' CMakeLists.txt)
  agent_archive=dist/usage-agent-$version-linux-mips64el.tar.gz
fi
if [ -n "$agent_archive" ] && [ ! -f "$agent_archive" ]; then
  die "no release archive $agent_archive: make it with scripts/release.sh"
fi

# Host tools, each with the package that brings it (scripts/install-deps.sh installs them all).
for need in qemu-system-mips64el:qemu-system-mips cpio:cpio gzip:gzip openssl:openssl \
  nginx:nginx-light tinyproxy:tinyproxy python3:python3 dpkg-deb:dpkg apt-get:apt \
  unshare:util-linux flock:util-linux timeout:coreutils; do
  command -v "${need%%:*}" >/dev/null || die "${need%%:*} is missing: install the package ${need#*:}"
done

rm -rf "$WORK"
mkdir -p "$WORK"

# --- What the guest boots: Debian packages through an apt directory of their own -----------------
# Debian 12 (bookworm) still builds mips64el: the kernel and busybox come from there. The mips64el
# C and C++ runtimes are Debian 11's, the ones the shipped agent is built against; Debian 11 now
# lists them only among its amd64 and "all" packages. The security archives carry no mips64el.
APT_DIR=$VM_CACHE/apt
DEB_DIR=$VM_CACHE/debs
apt_options=(
  -o Dir::Etc::SourceList="$APT_DIR/sources.list"
  -o Dir::Etc::SourceParts=-
  -o Dir::State::Lists="$APT_DIR/lists"
  -o Dir::State::status=/dev/null
  -o Dir::Cache="$APT_DIR/cache"
  -o APT::Architecture=amd64
  -o APT::Architectures::=amd64
  -o APT::Architectures::=mips64el
  -o APT::Get::List-Cleanup=0
  -o APT::Sandbox::User=root
)
KERNEL_META=linux-image-5kc-malta:mips64el
PACKAGES=(busybox-static:mips64el libc6-mips64el-cross/bullseye libstdc++6-mips64el-cross/bullseye
  libgcc-s1-mips64el-cross/bullseye)
STAMP=$DEB_DIR/fetched.list

cached_debs() {
  [ -s "$STAMP" ] || return 1
  local deb
  while read -r deb; do [ -f "$DEB_DIR/$deb" ] || return 1; done <"$STAMP"
}

fetch_debs() {
  local mirror kernel
  mirror=$(scripts/debian-mirror.sh) || die "no Debian archive address (scripts/debian-mirror.sh)"
  mkdir -p "$APT_DIR/lists/partial" "$APT_DIR/cache/archives/partial" "$DEB_DIR"
  printf 'deb [arch=mips64el] %s bookworm main\ndeb [arch=amd64] %s bullseye main\n' \
    "$mirror" "$mirror" >"$APT_DIR/sources.list"
  say "fetching the guest's packages from $mirror into $DEB_DIR"
  apt-get "${apt_options[@]}" update -qq || die "apt-get update failed for $APT_DIR/sources.list"
  kernel=$(apt-cache "${apt_options[@]}" depends "$KERNEL_META" 2>/dev/null |
    sed -n 's/^ *Depends: \(linux-image-[^ ]*-5kc-malta\).*/\1/p' | head -1)
  [ -n "$kernel" ] || die "package $KERNEL_META not found in bookworm"
  rm -rf "$DEB_DIR"/*.deb "$STAMP" "$VM_CACHE/unpacked"
  local package
  for package in "$kernel:mips64el" "${PACKAGES[@]}"; do
    (cd "$DEB_DIR" && apt-get "${apt_options[@]}" download -qq "$package") ||
      die "package $package could not be downloaded"
  done
  (cd "$DEB_DIR" && ls -- *.deb) >"$STAMP"
}

# One unpacked tree per package file, reused while the file is the same.
unpacked() { # DEB-FILE -> directory
  local tree=$VM_CACHE/unpacked/${1%.deb}
  if [ ! -d "$tree" ]; then
    rm -rf "$tree.partial"
    mkdir -p "$tree.partial"
    dpkg-deb -x "$DEB_DIR/$1" "$tree.partial" || die "cannot unpack $1"
    mv "$tree.partial" "$tree"
  fi
  echo "$tree"
}

# Runs of other work trees share the cache: one at a time uses it, for the whole run (its
# servers inherit the lock and hold it until they are stopped).
mkdir -p "$VM_CACHE"
exec 9>"$VM_CACHE/lock"
flock -w 600 9 || die "the package cache $VM_CACHE stayed locked for 10 minutes"
cached_debs || fetch_debs
KERNEL_TREE='' BUSYBOX_TREE='' RUNTIME_TREES=()
while read -r deb; do
  case $deb in
    linux-image-*) KERNEL_TREE=$(unpacked "$deb") ;;
    busybox-static_*) BUSYBOX_TREE=$(unpacked "$deb") ;;
    *) RUNTIME_TREES+=("$(unpacked "$deb")") ;;
  esac
done <"$STAMP"
KERNEL=$(find "$KERNEL_TREE/boot" -name 'vmlinu*-5kc-malta' | head -1)
[ -n "$KERNEL" ] || die "no kernel image in $KERNEL_TREE/boot"
MODULE_DIR=$(find "$KERNEL_TREE/lib/modules" -mindepth 2 -maxdepth 2 -name kernel | head -1)
[ -n "$MODULE_DIR" ] || die "no kernel modules in $KERNEL_TREE/lib/modules"

# --- Kernel modules in dependency order, read from each module's .modinfo section -----------------
module_file() {
  local found
  found=$(find "$MODULE_DIR" -name "$1.ko" | head -1)
  [ -n "$found" ] || die "kernel module $1 is not in $(basename "$KERNEL_TREE")"
  echo "$found"
}

module_depends() {
  python3 - "$1" <<'EOF'
import struct, sys
# The .modinfo section of a little-endian 64-bit ELF module: "key=value" strings, NUL-separated.
data = open(sys.argv[1], "rb").read()
if data[:6] != b"\x7fELF\x02\x01":
    sys.exit("not a little-endian 64-bit ELF file")
shoff, = struct.unpack_from("<Q", data, 0x28)
shentsize, shnum, shstrndx = struct.unpack_from("<HHH", data, 0x3a)
def section(i):
    name, _, _, _, offset, size = struct.unpack_from("<IIQQQQ", data, shoff + i * shentsize)
    return name, offset, size
names = section(shstrndx)[1]
for i in range(shnum):
    name, offset, size = section(i)
    if data[names + name:data.index(b"\0", names + name)] == b".modinfo":
        for entry in data[offset:offset + size].split(b"\0"):
            if entry.startswith(b"depends="):
                print(" ".join(entry[8:].decode().replace(",", " ").split()))
EOF
}

declare -A MODULE_QUEUED=()
MODULE_ORDER=()
queue_module() {
  local name=$1 dependency depends
  [ -n "${MODULE_QUEUED[$name]:-}" ] && return 0
  depends=$(module_depends "$(module_file "$name")") || die "cannot read the .modinfo of $name"
  for dependency in $depends; do queue_module "$dependency"; done
  MODULE_QUEUED[$name]=1
  MODULE_ORDER+=("$name")
}
for module in "${VIRTUAL_MODULES[@]}"; do queue_module "$module"; done
virtual_order=("${MODULE_ORDER[@]}")
MODULE_ORDER=()
for module in "${CARD_MODULES[@]}"; do queue_module "$module"; done
card_order=("${MODULE_ORDER[@]}")

# --- The agent, the stand-ins and the probe -------------------------------------------------------
mkdir -p "$WORK/build"
if [ -n "$agent_archive" ]; then
  tar -xzf "$agent_archive" -C "$WORK/build" usage-agent || die "no usage-agent in $agent_archive"
  say "agent from $agent_archive"
else
  cp "$agent_file" "$WORK/build/usage-agent" || die "cannot read $agent_file"
  say "agent from $agent_file"
fi
# shellcheck disable=SC2016 # expanded by the shell in the root
scripts/bullseye-root.sh --run sh -c '
  set -e; cd /usage-agent; out=out/vm/build; cxx=mips64el-linux-gnuabi64-g++
  $cxx -std=c++17 -O2 -Wall -Wextra -shared -fPIC -DSTANDIN_BOTH tests/authstandin.cpp -o $out/standin-code.so
  $cxx -std=c++17 -O2 -Wall -Wextra -shared -fPIC -DSTANDIN_THROWS tests/authstandin.cpp -o $out/standin-throws.so
  $cxx -std=c++17 -O2 -Wall -Wextra tests/vm/probe.cpp -ldl -o $out/probe' ||
  die "the stand-ins or the probe did not build in the Debian 11 root"
# The code the stand-in's mList gives, as its source writes it.
STANDIN_CODE=$(sed -n '/defined(STANDIN_BOTH)/,/mList/s/.*mList() { return "\([^"]*\)".*/\1/p' \
  tests/authstandin.cpp)
[ -n "$STANDIN_CODE" ] || die "cannot read the code of the stand-in from tests/authstandin.cpp"

# --- Certificates and servers on this machine's loopback -------------------------------------------
pki=$WORK/pki
mkdir -p "$pki"
make_certificate() { # NAME DNS-NAME
  openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=$2" \
    -keyout "$pki/$1.key" -out "$pki/$1.csr" 2>/dev/null &&
    printf 'subjectAltName=DNS:%s\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' "$2" \
      >"$pki/$1.ext" &&
    openssl x509 -req -in "$pki/$1.csr" -CA "$pki/ca.crt" -CAkey "$pki/ca.key" -CAcreateserial \
      -days 2 -extfile "$pki/$1.ext" -out "$pki/$1.crt" 2>/dev/null
}
if ! openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 \
  -subj "/CN=vm-test CA" -addext basicConstraints=critical,CA:TRUE \
  -addext keyUsage=critical,keyCertSign,cRLSign -keyout "$pki/ca.key" -out "$pki/ca.crt" 2>/dev/null ||
  ! make_certificate collector collector.test || ! make_certificate wrong-name other.invalid; then
  die "openssl could not make the test certificates"
fi

read -r COLLECTOR_PORT TLS_PORT TLS_WRONG_NAME_PORT PROXY_PORT REFUSED_PORT REDIRECT_PORT < <(python3 -c '
import socket
sockets = [socket.socket() for _ in range(6)]
for s in sockets: s.bind(("127.0.0.1", 0))
print(" ".join(str(s.getsockname()[1]) for s in sockets))')

SERVER_PIDS=()
stop_servers() {
  local pid
  for pid in "${SERVER_PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${SERVER_PIDS[@]}"; do
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null || true
  done
  SERVER_PIDS=()
  # The proxy's log, kept with the other servers' for the checks below.
  if [ -n "${PROXY_LOG_DIR:-}" ] && [ -f "$PROXY_LOG_DIR/tinyproxy.log" ]; then
    cp "$PROXY_LOG_DIR/tinyproxy.log" "$WORK/tinyproxy.log"
  fi
}
PROXY_LOG_DIR=""
finish() {
  stop_servers
  [ -z "$PROXY_LOG_DIR" ] || rm -rf "$PROXY_LOG_DIR"
}
trap finish EXIT

listening() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
wait_listening() { # PORT WHAT LOG
  for _ in $(seq 100); do listening "$1" && return 0; sleep 0.1; done
  die "$2 did not listen on 127.0.0.1:$1 within 10 s: $(tail -c 400 "$3" 2>/dev/null)"
}

python3 scripts/local-server.py --port "$COLLECTOR_PORT" >"$WORK/records.jsonl" 2>"$WORK/collector.err" &
SERVER_PIDS+=($!)

mkdir -p "$WORK/nginx"
tls_server() { # PORT CERTIFICATE LOG
  printf '  server {\n    listen 127.0.0.1:%s ssl;\n    ssl_protocols TLSv1.2 TLSv1.3;\n' "$1"
  printf '    ssl_certificate %s.crt;\n    ssl_certificate_key %s.key;\n' "$pki/$2" "$pki/$2"
  printf '    access_log %s tls;\n' "$WORK/$3"
  printf '    location / { proxy_pass http://127.0.0.1:%s; }\n  }\n' "$COLLECTOR_PORT"
}
{
  printf 'daemon off;\nmaster_process off;\nworker_processes 1;\npid %s/nginx.pid;\n' "$WORK/nginx"
  printf 'error_log %s/nginx-error.log warn;\nevents { worker_connections 64; }\nhttp {\n' "$WORK"
  # shellcheck disable=SC2016 # nginx's variables
  printf '  log_format tls "$ssl_protocol $request_method $uri";\n'
  for temp in client_body proxy fastcgi uwsgi scgi; do
    printf '  %s_temp_path %s/nginx/%s;\n' "$temp" "$WORK" "$temp"
  done
  tls_server "$TLS_PORT" collector nginx-tls.log
  tls_server "$TLS_WRONG_NAME_PORT" wrong-name nginx-wrong-name.log
  # A collector that moved to another port: its 308 names the new place without the query,
  # which the agent carries over.
  printf '  server {\n    listen 127.0.0.1:%s;\n    access_log %s tls;\n' "$REDIRECT_PORT" \
    "$WORK/nginx-redirect.log"
  printf '    location / { return 308 http://collector.test:%s/api/usage/collect; }\n  }\n' \
    "$COLLECTOR_PORT"
  printf '}\n'
} >"$WORK/nginx/nginx.conf"
nginx -q -p "$WORK/nginx" -c "$WORK/nginx/nginx.conf" >"$WORK/nginx.out" 2>&1 &
SERVER_PIDS+=($!)

# tinyproxy alone knows proxied.test (127.0.0.1), through an /etc/hosts bind-mounted in a mount
# namespace of its own; the guest cannot resolve that name, so a record for it comes through the
# proxy or not at all.
printf '127.0.0.1\tlocalhost proxied.test\n' >"$WORK/proxy-hosts"
# tinyproxy writes its log as nobody, who may not reach into the project (a clone under a private
# directory, say): the log lives in a directory of its own under /tmp until the servers stop.
PROXY_LOG_DIR=$(mktemp -d /tmp/usage-agent-vm-proxy.XXXXXX)
chmod 0755 "$PROXY_LOG_DIR"
: >"$PROXY_LOG_DIR/tinyproxy.log"
chmod 0666 "$PROXY_LOG_DIR/tinyproxy.log"
printf 'Port %s\nListen 127.0.0.1\nTimeout 30\nMaxClients 8\nAllow 127.0.0.1\nLogLevel Connect\nLogFile "%s"\n' \
  "$PROXY_PORT" "$PROXY_LOG_DIR/tinyproxy.log" >"$WORK/tinyproxy.conf"
printf 'User nobody\nGroup nogroup\n' >>"$WORK/tinyproxy.conf"
# shellcheck disable=SC2016 # the arguments of the inner shell
unshare --mount --propagation private sh -c 'mount --bind "$1" /etc/hosts && exec tinyproxy -d -c "$2"' \
  sh "$WORK/proxy-hosts" "$WORK/tinyproxy.conf" >"$WORK/tinyproxy.out" 2>&1 &
SERVER_PIDS+=($!)

wait_listening "$COLLECTOR_PORT" "the collector (scripts/local-server.py)" "$WORK/collector.err"
wait_listening "$TLS_PORT" nginx "$WORK/nginx-error.log"
wait_listening "$TLS_WRONG_NAME_PORT" nginx "$WORK/nginx-error.log"
wait_listening "$REDIRECT_PORT" nginx "$WORK/nginx-error.log"
wait_listening "$PROXY_PORT" tinyproxy "$WORK/tinyproxy.out"

# --- The initramfs ------------------------------------------------------------------------------
root=$WORK/initramfs
mkdir -p "$root/bin" "$root/lib64" "$root/modules" "$root/agent" "$root/vm" "$root/etc" "$root/cases"
ln -s lib64 "$root/lib"
cp "$BUSYBOX_TREE/bin/busybox" "$root/bin/busybox"
cp tests/vm/init.sh "$root/init"
chmod 0755 "$root/init"
for tree in "${RUNTIME_TREES[@]}"; do
  for dir in lib lib64; do
    [ -d "$tree/usr/mips64el-linux-gnuabi64/$dir" ] || continue
    # What the agent, the stand-ins and the probe load, under the names they ask for.
    for library in ld.so.1 libc.so.6 libdl.so.2 libanl.so.1 libpthread.so.0 libm.so.6 \
      libnss_files.so.2 libstdc++.so.6 libgcc_s.so.1; do
      if [ -e "$tree/usr/mips64el-linux-gnuabi64/$dir/$library" ]; then
        cp -L "$tree/usr/mips64el-linux-gnuabi64/$dir/$library" "$root/lib64/$library"
      fi
    done
  done
done
for library in ld.so.1 libc.so.6 libstdc++.so.6 libgcc_s.so.1; do
  [ -f "$root/lib64/$library" ] || die "the mips64el runtime lacks $library"
done
for module in "${virtual_order[@]}" "${card_order[@]}"; do cp "$(module_file "$module")" "$root/modules/"; done
cp "$WORK/build/usage-agent" "$root/agent/"
cp "$WORK/build/standin-code.so" "$WORK/build/standin-throws.so" "$WORK/build/probe" "$root/vm/"
# Not where a CA bundle would be: the agent trusts it only as the CAFile named beside it.
cp "$pki/ca.crt" "$root/vm/collector-ca.pem"
printf '127.0.0.1\tlocalhost\n10.0.2.2\tcollector.test\n' >"$root/etc/hosts"
printf 'hosts: files\n' >"$root/etc/nsswitch.conf"
mac_text() { echo "$1" | tr 'a-f:' 'A-F-'; }
cat >"$root/etc/vm-test.env" <<EOF
HOST_EPOCH=$(date +%s)
MODULES_VIRTUAL="${virtual_order[*]}"
MODULES_CARDS="${card_order[*]}"
CARD_MACS="$E1000_MAC $PCNET_MAC $RTL8139_MAC"
SMALLEST_MAC=$SMALLEST_MAC
SMALLEST_MAC_TEXT=$(mac_text "$SMALLEST_MAC")
DUMMY_MAC=$DUMMY_MAC
BRIDGE_MAC=$BRIDGE_MAC
STANDIN_CODE="$STANDIN_CODE"
COLLECTOR_PORT=$COLLECTOR_PORT
TLS_PORT=$TLS_PORT
TLS_WRONG_NAME_PORT=$TLS_WRONG_NAME_PORT
PROXY_PORT=$PROXY_PORT
REFUSED_PORT=$REFUSED_PORT
REDIRECT_PORT=$REDIRECT_PORT
EOF
(cd "$root" && find . | LC_ALL=C sort | cpio -o -H newc -R 0:0 --quiet) | gzip -1 >"$WORK/initramfs.cpio.gz"

# --- The boot ----------------------------------------------------------------------------------
# The pcnet card carries the guest's traffic; the other two cards' networks reach nowhere.
say "booting $(basename "$KERNEL") with e1000 $E1000_MAC, pcnet $PCNET_MAC, rtl8139 $RTL8139_MAC"
# The console as it comes, with this machine's time noted when the init script starts.
follow_console() {
  local line
  while IFS= read -r line || [ -n "$line" ]; do
    printf '%s\n' "$line"
    case $line in "VMTEST BEGIN"*) echo "${EPOCHREALTIME//[.,]/}" >"$WORK/begin.us" ;; esac
  done
}
boot_start=${EPOCHREALTIME//[.,]/}
set +e
timeout -k 5 "$QEMU_SECONDS" qemu-system-mips64el -M malta -cpu 5KEc -m 256 -nographic -vga none -no-reboot \
  -kernel "$KERNEL" -initrd "$WORK/initramfs.cpio.gz" -append 'console=ttyS0 quiet panic=1' \
  -netdev user,id=card0,restrict=on -device "e1000,netdev=card0,mac=$E1000_MAC,romfile=" \
  -netdev user,id=card1 -device "pcnet,netdev=card1,mac=$PCNET_MAC,romfile=" \
  -netdev user,id=card2,restrict=on -device "rtl8139,netdev=card2,mac=$RTL8139_MAC,romfile=" \
  </dev/null 2>"$WORK/qemu.err" | follow_console >"$WORK/console.raw"
qemu_status=${PIPESTATUS[0]}
set -e
qemu_ms=$(((${EPOCHREALTIME//[.,]/} - boot_start) / 1000))
begin_ms='?'
[ -s "$WORK/begin.us" ] && begin_ms=$((($(cat "$WORK/begin.us") - boot_start) / 1000))
stop_servers
tr -d '\r' <"$WORK/console.raw" >"$WORK/console.log"
grep -a '^VMTEST ' "$WORK/console.log" | sed 's/^VMTEST //' >"$WORK/results" || true

console_tail() { tail -n 15 "$WORK/console.log" | sed 's/^/    | /'; }
if [ "$qemu_status" = 124 ] || [ "$qemu_status" = 137 ]; then
  echo "vm-test: the guest did not power off within $QEMU_SECONDS s" >&2
fi
if ! grep -q '^BEGIN$' "$WORK/results"; then
  echo "vm-test: the guest did not boot to its init script (qemu exit $qemu_status):" >&2
  cat "$WORK/qemu.err" >&2
  console_tail >&2
  exit 1
fi
if grep -q '^ABORT' "$WORK/results"; then
  echo "vm-test: the guest gave up: $(sed -n 's/^ABORT //p' "$WORK/results")" >&2
  console_tail >&2
  exit 1
fi
ended=yes
grep -q '^END$' "$WORK/results" || ended=no

# --- Verdicts ------------------------------------------------------------------------------------
# Upload cases are decided here, from what the servers received.
python3 tests/vm/upload-verdicts.py "$WORK" "$(mac_text "$SMALLEST_MAC")" "$STANDIN_CODE" \
  "$PROXY_PORT" "${UPLOAD_CASES[@]}" >>"$WORK/results"

failed=0
for case in "${GUEST_CASES[@]}" "${UPLOAD_CASES[@]}"; do
  line=$(grep -E "^(PASS|FAIL) $case(:|\$)" "$WORK/results" | head -1 || true)
  if [ -z "$line" ]; then
    line="FAIL $case: no result, the guest stopped after: $(grep '^STEP' "$WORK/results" | tail -1)"
  fi
  echo "  $line"
  case $line in PASS*) ;; *) failed=1 ;; esac
done
probe_failed=0
for probe in "${PROBES[@]}"; do
  line=$(grep -E "^PROBE (PASS|FAIL) $probe(:|\$)" "$WORK/results" | head -1 || true)
  [ -n "$line" ] || line="PROBE FAIL $probe: no result"
  echo "  $line"
  case $line in "PROBE PASS"*) ;; *) probe_failed=1 ;; esac
done

time_of() {
  local ms
  ms=$(sed -n "s/^TIME $1 //p" "$WORK/results" | head -1)
  echo "${ms:-?}"
}
script_ms=$((($(date +%s%N) - script_start) / 1000000))
say "times (guest clock, under emulation): boot to init $(time_of boot-to-init) ms, -f mac $(time_of mac-three-cards) ms, -f ic $(time_of ic-http) ms, -f ic over HTTPS $(time_of ic-https) ms, -f ic with the library $(time_of ic-library-code) ms"
say "times (this machine): qemu start to init $begin_ms ms, whole guest run $qemu_ms ms, whole script $script_ms ms"

if [ "$probe_failed" = 1 ] && [ "$failed" = 1 ]; then
  die "the test's own probe fails too: the check is broken (machine, emulator or test), not the agent; see $WORK/console.log"
fi
[ "$probe_failed" = 0 ] ||
  die "the test's own probe failed, so the machine is not as the check assumes; see $WORK/console.log"
[ "$ended" = yes ] || die "the guest did not finish its cases; see $WORK/console.log"
[ "$failed" = 0 ] || die "the mips64el agent failed on the MIPS kernel; see $WORK/console.log and the server logs in $WORK"
say "all cases passed on the mips64el kernel"
