# Shell functions of the demo scripts (sourced). A script sets `work` (its
# temporary folder) first; it is removed at exit, after the servers that the
# script started in the background (server_pid, store_pid) have ended.

server_pid=
store_pid=
cleanup() {
  for pid in $server_pid $store_pid; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT

# Waits until the background program `pid` printed a line that the sed
# expression picks from `log`, and prints what it picked.
wait_for_line() {
  local pid=$1 log=$2 expr=$3 picked=
  for _ in $(seq 100); do
    picked=$(sed -n "$expr" "$log" | head -n 1)
    [[ -n $picked ]] && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  printf '%s' "$picked"
}

# Starts the local collection server (`server`, then its options) in the
# background with its log in $work/server.log; sets server_pid and url (the
# address the SDK sends to), or prints the log and fails.
start_collection_server() {
  local server=$1
  shift
  "$server" "$@" >"$work/server.log" 2>&1 &
  server_pid=$!
  # The server prints its address once both listeners are bound.
  url=$(wait_for_line "$server_pid" "$work/server.log" 's/^wf_collection_server .* url=\(http[^ ]*\).*$/\1/p')
  if [[ -z $url ]]; then
    cat "$work/server.log" >&2
    echo "demo: the collection server did not start" >&2
    return 1
  fi
}

# Ends a demo script: prints "<label>: OK", or "<label>: failed (status N)" to
# stderr, and exits with the status.
finish_demo() {
  local label=$1 status=$2
  if [[ $status -ne 0 ]]; then
    echo "$label: failed (status $status)" >&2
  else
    echo "$label: OK"
  fi
  exit "$status"
}
