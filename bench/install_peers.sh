#!/usr/bin/env bash
# Installs the benchmark's peer packages named as arguments when missing, without
# starting or enabling their system services: a policy-rc.d that refuses every start
# stands while apt-get runs (when none is there already), and services that systemd
# would start at boot are disabled again.
set -euo pipefail
missing=()
for p in "$@"; do
  dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null | grep -q '^install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -gt 0 ] || exit 0
echo "Installing:" "${missing[@]}"
SUDO=; [ "$(id -u)" -eq 0 ] || SUDO=sudo
policy=/usr/sbin/policy-rc.d
guarded=
if [ ! -e "$policy" ]; then
  printf '#!/bin/sh\nexit 101\n' | $SUDO tee "$policy" >/dev/null
  $SUDO chmod 755 "$policy"
  guarded=1
fi
status=0
$SUDO apt-get -o DPkg::Lock::Timeout=300 update -qq &&
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get -o DPkg::Lock::Timeout=300 install -y -qq \
    --no-install-recommends "${missing[@]}" || status=$?
[ -z "$guarded" ] || $SUDO rm -f "$policy"
if [ -d /run/systemd/system ]; then
  for p in "${missing[@]}"; do
    case $p in
      vsftpd) $SUDO systemctl disable vsftpd >/dev/null 2>&1 || true ;;
      openssh-server) $SUDO systemctl disable ssh >/dev/null 2>&1 || true ;;
    esac
  done
fi
exit $status
