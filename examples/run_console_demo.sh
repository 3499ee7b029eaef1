#!/usr/bin/env bash
# Runs the console demo: the local HTTPS collection server of the console
# module on a loopback port the system chooses, with a certificate authority
# made for this run, then the console demo host, which loads libwf.so with
# dlopen and trusts that authority only. Used by scripts/demo console and by
# CTest.
#
#   examples/run_console_demo.sh <console_demo_host> <libwf.so> <wf_console_server>
set -euo pipefail
if [[ $# -lt 3 ]]; then
  echo "usage: $0 <console_demo_host> <libwf.so> <wf_console_server>" >&2
  exit 2
fi
host=$1 lib=$2 server=$3

work=$(mktemp -d "${TMPDIR:-/tmp}/wrenfall-console-demo.XXXXXX")
source "$(dirname "$0")/demo_lib.sh"

"$server" --dir "$work" --records "$work/records.jsonl" >"$work/server.log" 2>&1 &
server_pid=$!

line=$(wait_for_line "$server_pid" "$work/server.log" '/^wf_console_server /p')
if [[ -z $line ]] && ! kill -0 "$server_pid" 2>/dev/null; then
  cat "$work/server.log" >&2
  exit 1
fi
url=$(sed -n 's/.* url=\([^ ]*\).*/\1/p' <<<"$line")
ca=$(sed -n 's/.* ca=\([^ ]*\).*/\1/p' <<<"$line")
if [[ -z $url || -z $ca ]]; then
  echo "console demo: the server did not start" >&2
  exit 1
fi
echo "console demo: HTTPS collection server at $url (its authority: $ca)"

status=0
WF_PS4_CA_FILE="$ca" "$host" --lib "$lib" --server "$url" --records "$work/records.jsonl" || status=$?
if [[ $status -ne 0 ]]; then
  echo "---- the server's log ----" >&2
  cat "$work/server.log" >&2
fi
finish_demo "console demo" "$status"
