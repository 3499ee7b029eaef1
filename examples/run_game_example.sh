#!/usr/bin/env bash
# Runs the game example (examples/game_example.cpp, linked with the plug-in)
# against the local collection server in a fresh data folder: the game
# crashes in its own code; when its crash report did not reach the server
# while the process ended, a next launch sends it. Then prints the stack of
# the crash report that the server received, and checks that its frames name
# the game's own functions. Used by scripts/demo and by CTest.
#
#   examples/run_game_example.sh <wf_game_example> <wf_collection_server>
set -euo pipefail
if [[ $# -ne 2 ]]; then
  echo "usage: $0 <wf_game_example> <wf_collection_server>" >&2
  exit 2
fi
game=$1 server=$2

work=$(mktemp -d "${TMPDIR:-/tmp}/wrenfall-game.XXXXXX")
source "$(dirname "$0")/demo_lib.sh"

records=$work/records.jsonl
start_collection_server "$server" --strategy --records "$records"
echo "game example: collection server at $url"

has_crash_report() { grep -q '"type":"100"' "$records" 2>/dev/null; }

mkdir -p "$work/home" "$work/data"
play() {
  HOME="$work/home" XDG_DATA_HOME="$work/data" "$game" --server "$url" "$@" 2>>"$work/sdk.log"
}
status=0
# In a subshell, so that its shell, not this one, notes the crash.
(play || exit $?) 2>/dev/null || status=$?
echo "game example: the game ended with status $status$( ((status > 128)) && echo " (signal $((status - 128)))")"
if ! has_crash_report; then
  echo "game example: no crash report from the crashing run; the next launch sends the one it stored"
  play --no-crash || true
fi

# What the server received, and the crash report's stack (its first frames)
# as the server decoded it.
stack=$(python3 - "$records" <<'PY'
import json, sys
crash = None
for line in open(sys.argv[1]):
    try:
        request = json.loads(line)
    except ValueError:
        continue
    for record in request.get("records", []):
        print("received: type %s, %s: %s" % (record.get("type"), record.get("expName"), record.get("expMessage")))
        if record.get("type") == "100" and crash is None:
            crash = record
if crash is not None:
    values = crash.get("valueMap", {})
    mine = ", ".join(k[4:] + "=" + v for k, v in sorted(values.items()) if k.startswith("C03_"))
    print("the crash report (user %s; values %s):" % (crash.get("userid"), mine))
    print(crash.get("callStack", ""))
PY
)
ok=1
sed 's/^/  /' <<<"$stack"
if ! has_crash_report; then
  echo "game example: no crash report (type 100) arrived" >&2
  ok=0
else
  for function in repairWeapon visitBlacksmith updateGame runGame; do
    grep -q "$function" <<<"$stack" || { echo "game example: no frame names $function" >&2; ok=0; }
  done
fi
if [[ $ok -ne 1 || ${WF_DEMO_VERBOSE:-0} == 1 ]]; then
  echo "---- the SDK's console lines ----" >&2
  cat "$work/sdk.log" >&2
  echo "---- the server's log ----" >&2
  cat "$work/server.log" >&2
fi
if [[ $ok -ne 1 ]]; then
  echo "game example: failed" >&2
  exit 1
fi
echo "game example: OK"
