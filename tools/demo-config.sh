#!/usr/bin/env bash
# Gives the demo program folder its configuration, once: FTP with optional TLS on
# 127.0.0.1:2121, implicit FTPS on 127.0.0.1:9990, a self-signed certificate and
# the account "demo" with a fresh random password, which is printed only now
# (the configuration keeps its salted hash). Later runs leave everything as it
# is; remove ornixd.fsi from the folder to start over with a new password.
set -euo pipefail
run=${1:?program folder}
run=$(cd "$run" && pwd)
ftp_port=2121
ftps_port=9990
user=demo

print_commands() {
  local password=$1
  cat <<EOF
  curl --ssl-reqd -k ftp://127.0.0.1:$ftp_port/ --user $user:$password            (list, explicit TLS)
  curl --ssl-reqd -k -T somefile ftps://127.0.0.1:$ftps_port/ --user $user:$password   (upload, implicit TLS)
  lftp -u $user,$password -e 'set ssl:verify-certificate no' ftp://127.0.0.1:$ftp_port
EOF
}

if [ -e "$run/ornixd.fsi" ]; then
  echo "Configuration: $run/ornixd.fsi (kept). FTP 127.0.0.1:$ftp_port (TLS optional), FTPS 127.0.0.1:$ftps_port."
  echo "Account '$user': its password was shown when the configuration was made;"
  echo "remove $run/ornixd.fsi to get a new one. To try:"
  print_commands '<password>'
  exit 0
fi

umask 077
mkdir -p "$run/certs" "$run/ftproot"

# A self-signed certificate in the control panel's form: the key, then the certificate.
stamp=$(date -u +%Y%-m%-d)
certificate="$run/certs/ftps_sslcert_$stamp.pem"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
openssl req -x509 -newkey rsa:2048 -nodes -days 365 -subj "/CN=127.0.0.1" \
  -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null
cat "$work/key.pem" "$work/cert.pem" > "$certificate"

# A random password and its PasswordHash: salt, SHA-1(salt, 44 zero bytes, password,
# salt, 44 zero bytes), both as lowercase hexadecimal.
password=$(openssl rand -base64 24 | tr -dc 'A-Za-z0-9' | head -c 16)
salt=$(openssl rand -hex 20)
bytes() { printf '%b' "$(printf '%s' "$1" | sed 's/../\\x&/g')"; }
digest=$( { bytes "$salt"; head -c 44 /dev/zero; printf '%s' "$password"; bytes "$salt"; head -c 44 /dev/zero; } |
  openssl dgst -sha1 -binary | od -An -v -tx1 | tr -d ' \n')
hash="$salt$digest"

cat > "$run/ftproot/README.txt" <<EOF
This folder is the home of the demo account '$user'.
EOF

# The domain serves FTP; its slave serves implicit FTPS with the same accounts and certificate.
{
  printf '%s\r\n' 'INIVER+!~*#$' 4
  printf '%s\r\n' 'DOMOPT+!~*#$' 'Demo FTP' 127.0.0.1 "$ftp_port" 15 1 0 1 12 'Ornix Velmora demo server'$'\x1d'
  printf '%s\r\n' 'DOMKEY+!~*#$' 22 "$certificate" ''
  printf '%s\r\n' 'DOMKEY+!~*#$' 23 "$certificate" ''
  printf '%s\r\n' 'ANONACCT+!~*#$' '' '' '' "$run/ftproot" '' '' 0 0 900 20 0 ''
  printf '%s\r\n' 'REGACCT+!~*#$' '' "$user" "$hash" "$run/ftproot" '' '' 0 0 900 20 1 ''
  printf '%s\r\n' 'ACCPATH+!~*#$' "$run/ftproot" f7
  printf '%s\r\n' 'SLVDOMOPT+!~*#$' 'Demo FTPS' 127.0.0.1 "$ftps_port" 13 1
} > "$run/ornixd.fsi"

echo "Configuration made: $run/ornixd.fsi"
echo "  FTP  127.0.0.1:$ftp_port (TLS optional), FTPS 127.0.0.1:$ftps_port (implicit), certificate $certificate"
echo "  account '$user', password '$password' (shown only now), home $run/ftproot"
echo "To try:"
print_commands "$password"
