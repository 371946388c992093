#!/usr/bin/env bash
# FTP throughput of ornixd beside vsftpd on this machine, both on loopback and both
# serving the same files: a 1 GiB download and upload with curl, in the clear and
# with protected data (AUTH TLS, PROT P), and 200 small-file downloads in one session.
# Prints each figure and the ratio ornixd/vsftpd (above 1 means ornixd is faster).
#
#   bench/ftp_vs_vsftpd.sh [path of ornixd] [size in MiB, default 1024]
#
# Needs curl, openssl and vsftpd (Debian package "vsftpd"); runs as root (vsftpd
# serves anonymous users from a chroot). Both servers run with throw-away
# configurations on free loopback ports and are stopped when the script ends.
set -euo pipefail

ornixd=${1:-${ORNIXD:-build/server/ornixd}}
size_mib=${2:-1024}
small_count=200
small_size=4096

command -v vsftpd >/dev/null || command -v /usr/sbin/vsftpd >/dev/null || {
  echo "vsftpd is not installed (apt-get install vsftpd)" >&2
  exit 1
}
vsftpd_bin=$(command -v vsftpd || echo /usr/sbin/vsftpd)
[ -x "$ornixd" ] || { echo "no ornixd at $ornixd" >&2; exit 1; }
ornixd=$(cd "$(dirname "$ornixd")" && pwd)/$(basename "$ornixd")

work=$(mktemp -d /tmp/ornix-bench.XXXXXX)
chmod 755 "$work"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do
    kill -TERM "$pid" 2>/dev/null || true
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

wait_port() {
  for _ in $(seq 100); do
    (exec 3<>/dev/tcp/127.0.0.1/"$1") 2>/dev/null && return 0
    sleep 0.1
  done
  echo "nothing listens on port $1" >&2
  return 1
}

# ---- the files both servers serve --------------------------------------------------------------

files="$work/files"          # vsftpd's anonymous root and ornixd's home
mkdir -p "$files/up" "$files/small"
echo "Making a ${size_mib} MiB file of random bytes..."
head -c "$((size_mib * 1024 * 1024))" /dev/urandom > "$files/big.bin"
for i in $(seq "$small_count"); do head -c "$small_size" /dev/urandom > "$files/small/f$i.bin"; done
chown ftp "$files/up"         # vsftpd's anonymous uploads land as the ftp user
chmod 777 "$files/up"

openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 \
  -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null

# ---- vsftpd ---------------------------------------------------------------------------------------

vs_port=$(free_port)
cat > "$work/vsftpd.conf" <<EOF
listen=YES
listen_ipv6=NO
listen_address=127.0.0.1
listen_port=$vs_port
background=NO
anonymous_enable=YES
no_anon_password=YES
anon_root=$files
local_enable=NO
write_enable=YES
anon_upload_enable=YES
anon_other_write_enable=YES
anon_umask=022
pasv_enable=YES
pasv_address=127.0.0.1
ssl_enable=YES
allow_anon_ssl=YES
force_anon_logins_ssl=NO
force_anon_data_ssl=NO
require_ssl_reuse=NO
rsa_cert_file=$work/cert.pem
rsa_private_key_file=$work/key.pem
seccomp_sandbox=NO
isolate=NO
isolate_network=NO
xferlog_enable=NO
dirmessage_enable=NO
EOF
"$vsftpd_bin" "$work/vsftpd.conf" >"$work/vsftpd.out" 2>&1 &
pids+=($!)
wait_port "$vs_port"

# ---- ornixd -----------------------------------------------------------------------------------------

or_port=$(free_port)
program="$work/ornixd"
mkdir -p "$program/logs"
cp "$ornixd" "$program/ornixd"
password=$(openssl rand -hex 12)
salt=$(openssl rand -hex 20)
bytes() { printf '%b' "$(printf '%s' "$1" | sed 's/../\\x&/g')"; }
digest=$( { bytes "$salt"; head -c 44 /dev/zero; printf '%s' "$password"; bytes "$salt"; head -c 44 /dev/zero; } |
  openssl dgst -sha1 -binary | od -An -v -tx1 | tr -d ' \n')
{
  printf '%s\r\n' 'INIVER+!~*#$' 4
  printf '%s\r\n' 'DOMOPT+!~*#$' Bench 127.0.0.1 "$or_port" 15 1 0 1 12 ''
  printf '%s\r\n' 'DOMKEY+!~*#$' 22 "$work/key.pem" ''
  printf '%s\r\n' 'DOMKEY+!~*#$' 23 "$work/cert.pem" ''
  printf '%s\r\n' 'REGACCT+!~*#$' '' bench "$salt$digest" "$files" '' '' 0 0 900 20 1 ''
  printf '%s\r\n' 'ACCPATH+!~*#$' "$files" f7
} > "$program/ornixd.fsi"
(cd "$program" && ORNIX_SCM_DIR="$program/services" exec ./ornixd -debug </dev/null >/dev/null 2>&1) &
pids+=($!)
wait_port "$or_port"

# ---- measurements -----------------------------------------------------------------------------------

# curl prints bytes per second; the figures are MiB/s.
mib() { awk -v b="$1" 'BEGIN { printf "%.1f", b / 1048576 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'; }

download() {  # url, extra curl options...
  local url=$1; shift
  curl -sS --max-time 600 "$@" -o /dev/null -w '%{speed_download}' "$url"
}
upload() {
  local url=$1; shift
  curl -sS --max-time 600 "$@" -T "$files/big.bin" -w '%{speed_upload}' "$url"
}
small_session() {  # seconds for every small file, one control connection
  local url=$1; shift
  local start end
  start=$(date +%s.%N)
  curl -sS --max-time 600 "$@" -o "$work/small-out/f#1.bin" "$url/small/f[1-$small_count].bin"
  end=$(date +%s.%N)
  awk -v s="$start" -v e="$end" 'BEGIN { printf "%.2f", e - s }'
}
mkdir -p "$work/small-out"

or_url="ftp://bench:$password@127.0.0.1:$or_port"
vs_url="ftp://anonymous:x@127.0.0.1:$vs_port"
tls=(--ssl-reqd -k)

printf '\n%-34s %12s %12s %8s\n' "${size_mib} MiB with curl" "ornixd" "vsftpd" "ratio"
row() {  # label, ornixd figure, vsftpd figure (bytes per second)
  printf '%-34s %8s MiB/s %6s MiB/s %8s\n' "$1" "$(mib "$2")" "$(mib "$3")" "$(ratio "$2" "$3")"
}
row "download, plain" "$(download "$or_url/big.bin")" "$(download "$vs_url/big.bin")"
row "upload, plain" "$(upload "$or_url/up/big-or.bin")" "$(upload "$vs_url/up/big-vs.bin")"
row "download, PROT P" "$(download "$or_url/big.bin" "${tls[@]}")" "$(download "$vs_url/big.bin" "${tls[@]}")"
rm -f "$files/up/"*
row "upload, PROT P" "$(upload "$or_url/up/big-or.bin" "${tls[@]}")" "$(upload "$vs_url/up/big-vs.bin" "${tls[@]}")"
cmp -s "$files/big.bin" "$files/up/big-or.bin" || echo "ornixd's upload differs from the original!"
cmp -s "$files/big.bin" "$files/up/big-vs.bin" || echo "vsftpd's upload differs from the original!"

or_small=$(small_session "$or_url")
vs_small=$(small_session "$vs_url")
printf '%-34s %10s s %10s s %8s\n' "$small_count x $small_size B, one session" "$or_small" "$vs_small" \
  "$(ratio "$vs_small" "$or_small")"
