#!/usr/bin/env bash
# Runs ornixd -debug in the demo program folder until Ctrl-C, as `make run` does,
# and says where its log is once it is up: in the log folder ornixd.cfg names
# when the control panel has written one, else in logs/ of the program folder.
set -euo pipefail
run=$(cd "${1:?program folder}" && pwd)
log_folder=
if [ -f "$run/ornixd.cfg" ]; then
  # The log folder is the 16th line after the settings file's marker.
  log_folder=$(tr -d '\r' < "$run/ornixd.cfg" |
    awk 'toupper($0) == "FTPSERVSCPCONF+!~*#$" { n = 0; next } { if (++n == 16) folder = $0 } END { print folder }' |
    tr '\\' '/')
fi
log=${log_folder:-$run/logs}/ornixd.log
seen=0
if [ -f "$log" ]; then seen=$(wc -l < "$log"); fi
cd "$run"
# ornixd takes this shell's process (and Ctrl-C) below; the watcher ends with it.
(
  for _ in $(seq 1 200); do
    kill -0 $$ 2>/dev/null || exit 0
    if [ -f "$log" ] && tail -n +$((seen + 1)) "$log" | grep -q 'server started'; then
      echo "ornixd is up. Its log: $log (Ctrl-C stops ornixd)"
      exit 0
    fi
    sleep 0.1
  done
) &
exec ./ornixd -debug
