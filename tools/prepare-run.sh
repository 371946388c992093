#!/usr/bin/env bash
# Prepares the demo program folder that `make run` starts ornixd in:
# a copy of ornixd with the web login's script, ornixshell (and ornixpanel when built)
# and its sub-folders.
set -euo pipefail
build=${1:?build folder}
run=${2:?program folder}
source=$(cd "$(dirname "$0")/.." && pwd)
mkdir -p "$run"/logs "$run"/keys "$run"/certs "$run"/pubkeys "$run"/services
# ornixd refuses to start ornixshell from a folder others than its owner may write.
chmod go-w "$run"
"$source"/tools/demo-config.sh "$run"
install -m 0755 "$build"/server/ornixd "$run"/ornixd
install -m 0644 "$source"/resources/web/base64.js "$run"/base64.js
# Remote shells run this program from ornixd's own folder, never from PATH.
install -m 0755 "$build"/ornixshell/ornixshell "$run"/ornixshell
if [ -x "$build"/panel/ornixpanel ]; then
  install -m 0755 "$build"/panel/ornixpanel "$run"/ornixpanel
  if [ -d "$build"/panel/resources ]; then cp -r "$build"/panel/resources/. "$run"/; fi
fi
echo "Program folder: $(cd "$run" && pwd)"
