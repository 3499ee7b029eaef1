#!/usr/bin/env bash
# Runs the demo: the local collection server on a loopback port the system
# chooses, then the demo host against it, in a fresh data folder that the
# host's three runs (main, crash, relaunch) share. Used by scripts/demo and
# by CTest.
#
#   examples/run_demo.sh <wf_demo_host> <libWrenfallMac.so> <wf_collection_server> [host options]
set -euo pipefail
if [[ $# -lt 3 ]]; then
  echo "usage: $0 <wf_demo_host> <libWrenfallMac.so> <wf_collection_server> [host options]" >&2
  exit 2
fi
host=$1 plugin=$2 server=$3
shift 3

work=$(mktemp -d "${TMPDIR:-/tmp}/wrenfall-demo.XXXXXX")
server_pid=
cleanup() {
  if [[ -n $server_pid ]]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

"$server" --strategy --records "$work/records.jsonl" >"$work/server.log" 2>&1 &
server_pid=$!

# The server prints its address once both listeners are bound.
url=
for _ in $(seq 100); do
  url=$(sed -n 's/^wf_collection_server .* url=\(http[^ ]*\).*$/\1/p' "$work/server.log" | head -n 1)
  [[ -n $url ]] && break
  if ! kill -0 "$server_pid" 2>/dev/null; then
    cat "$work/server.log" >&2
    exit 1
  fi
  sleep 0.1
done
if [[ -z $url ]]; then
  echo "demo: the collection server did not start" >&2
  exit 1
fi
echo "demo: collection server at $url"

mkdir -p "$work/home" "$work/data"
# The SDK's own console lines (stderr) would drown the host's account; they
# are shown when something went wrong, or always with WF_DEMO_VERBOSE=1.
status=0
HOME="$work/home" XDG_DATA_HOME="$work/data" \
  "$host" --plugin "$plugin" --server "$url" --records "$work/records.jsonl" "$@" 2>"$work/sdk.log" || status=$?
if [[ $status -ne 0 || ${WF_DEMO_VERBOSE:-0} == 1 ]]; then
  echo "---- the SDK's console lines ----" >&2
  cat "$work/sdk.log" >&2
  echo "---- the server's log ----" >&2
  cat "$work/server.log" >&2
fi
if [[ $status -ne 0 ]]; then
  echo "demo: failed (status $status)" >&2
else
  echo "demo: OK"
fi
exit "$status"
