#!/usr/bin/env bash
# Gives the demo program folder its configuration, once: on 127.0.0.1 only, FTP with
# optional TLS (2121), implicit FTPS (9990), SFTP and SSH (2222), the web login over
# HTTP (8080) and HTTPS (8443), Telnet (2323); a self-signed certificate, an RSA host key and the
# account "demo" with a fresh random password, which is printed only now (the
# configuration keeps its salted hash). Later runs leave everything as it is; remove
# ornixd.fsi from the folder to start over with a new password and every record.
# The ports can be moved with ORNIX_DEMO_<NAME>_PORT (FTP, FTPS, SSH, HTTP, HTTPS, TELNET),
# as the test of this set-up does.
set -euo pipefail
run=${1:?program folder}
run=$(cd "$run" && pwd)
ftp_port=${ORNIX_DEMO_FTP_PORT:-2121}
ftps_port=${ORNIX_DEMO_FTPS_PORT:-9990}
ssh_port=${ORNIX_DEMO_SSH_PORT:-2222}
http_port=${ORNIX_DEMO_HTTP_PORT:-8080}
https_port=${ORNIX_DEMO_HTTPS_PORT:-8443}
telnet_port=${ORNIX_DEMO_TELNET_PORT:-2323}
user=demo
# OpenSSH 9 no longer offers these by default; the server's SSH version needs them.
ssh_options="-o KexAlgorithms=+diffie-hellman-group14-sha1 -o HostKeyAlgorithms=+ssh-rsa"

# Each line pastes into bash as it stands. Without a password (a kept configuration, whose
# password is known only by its hash) curl and lftp are given the name alone and ask for it.
print_commands() {
  local curl_login=$user lftp_login=$user
  if [ -n "${1:-}" ]; then
    curl_login="'$user:$1'"
    lftp_login="'$user,$1'"
  fi
  cat <<EOF
  curl --ssl-reqd -k ftp://127.0.0.1:$ftp_port/ --user $curl_login
  curl --ssl-reqd -k -T somefile ftps://127.0.0.1:$ftps_port/ --user $curl_login
  lftp -u $lftp_login -e 'set ssl:verify-certificate no' ftp://127.0.0.1:$ftp_port
  sftp -P $ssh_port $ssh_options $user@127.0.0.1
  ssh -p $ssh_port $ssh_options $user@127.0.0.1
  http://127.0.0.1:$http_port/scgi?
  https://127.0.0.1:$https_port/scgi?
  telnet 127.0.0.1 $telnet_port
EOF
}

print_services() {
  echo "  FTP   127.0.0.1:$ftp_port (TLS optional)   FTPS  127.0.0.1:$ftps_port (implicit TLS)"
  echo "  SFTP and SSH  127.0.0.1:$ssh_port   Telnet  127.0.0.1:$telnet_port"
  echo "  web login  http://127.0.0.1:$http_port/scgi?  https://127.0.0.1:$https_port/scgi?"
}

if [ -e "$run/ornixd.fsi" ]; then
  echo "Configuration: $run/ornixd.fsi (kept)."
  print_services
  echo "Account '$user': its password was shown when the configuration was made;"
  echo "remove $run/ornixd.fsi to get a new one (and the records of newer versions). To try (password asked):"
  print_commands ''
  exit 0
fi

umask 077
mkdir -p "$run/certs" "$run/keys" "$run/ftproot"
# The demo account's shell runs under a uid of its own, which owns nothing here:
# its home is open to read and list (the key and configuration files stay the owner's).
chmod 755 "$run/ftproot"

# A self-signed certificate in the control panel's form: the key, then the certificate.
stamp=$(date -u +%Y%-m%-d)
certificate="$run/certs/ftps_sslcert_$stamp.pem"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
openssl req -x509 -newkey rsa:2048 -nodes -days 365 -subj "/CN=127.0.0.1" \
  -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null
cat "$work/key.pem" "$work/cert.pem" > "$certificate"

# The SSH host key: RSA in PEM form, readable by its owner only; an existing one is kept.
host_key="$run/keys/sftp_rsahostkey.pem"
if [ ! -e "$host_key" ]; then
  ssh-keygen -q -t rsa -b 2048 -m PEM -N '' -C '' -f "$host_key"
  rm -f "$host_key.pub"
fi
chmod 600 "$host_key"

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
chmod 644 "$run/ftproot/README.txt"

# The domain serves FTP; its slaves serve the other protocols with the same
# accounts, certificate and host key.
{
  printf '%s\r\n' 'INIVER+!~*#$' 4
  printf '%s\r\n' 'DOMOPT+!~*#$' 'Demo FTP' 127.0.0.1 "$ftp_port" 15 1 0 1 12 'Ornix Velmora demo server'$'\x1d'
  printf '%s\r\n' 'DOMKEY+!~*#$' 22 "$certificate" ''
  printf '%s\r\n' 'DOMKEY+!~*#$' 23 "$certificate" ''
  printf '%s\r\n' 'DOMKEY+!~*#$' 21 "$host_key" ''
  printf '%s\r\n' 'ANONACCT+!~*#$' '' '' '' "$run/ftproot" '' '' 0 0 900 20 0 ''
  printf '%s\r\n' 'REGACCT+!~*#$' '' "$user" "$hash" "$run/ftproot" '' '' 0 0 900 20 1 ''
  printf '%s\r\n' 'ACCPATH+!~*#$' "$run/ftproot" f7
  printf '%s\r\n' 'SLVDOMOPT+!~*#$' 'Demo FTPS' 127.0.0.1 "$ftps_port" 13 1
  printf '%s\r\n' 'SLVDOMOPT+!~*#$' 'Demo SSH' 127.0.0.1 "$ssh_port" 12 1
  printf '%s\r\n' 'SLVDOMOPT+!~*#$' 'Demo web' 127.0.0.1 "$http_port" 19 1
  printf '%s\r\n' 'SLVDOMOPT+!~*#$' 'Demo secure web' 127.0.0.1 "$https_port" 20 1
  printf '%s\r\n' 'SLVDOMOPT+!~*#$' 'Demo Telnet' 127.0.0.1 "$telnet_port" 16 1
} > "$run/ornixd.fsi"

echo "Configuration made: $run/ornixd.fsi"
print_services
echo "  certificate $certificate, SSH host key $host_key"
echo "  account '$user', password '$password' (shown only now), home $run/ftproot"
echo "To try:"
print_commands "$password"
