#!/usr/bin/env bash
# Runs the demo: the local collection server on a loopback port the system
# chooses, then the demo host against it, in a fresh data folder that the
# host's three runs (main, crash, relaunch) share. Used by scripts/demo and
# by CTest. When the local object store (wf_object_store_server) was built
# beside the collection server, it runs too: the server's answers carry its
# credentials, the strategy turns crash attachments on, and the crash run's
# attached file goes there.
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
source "$(dirname "$0")/demo_lib.sh"

# The local object store: HTTPS with a certificate authority of its own, on
# a port the system chooses, under a host name that only the SDK's resolve
# pin maps to 127.0.0.1.
store=$(dirname "$server")/wf_object_store_server
server_args=()
host_args=()
if [[ -x $store ]]; then
  bucket_host=demo.s3.eu-test-1.objects.test
  mkdir -p "$work/store"
  "$store" --dir "$work/store" --host "$bucket_host" --secret-id AKIDDEMO --secret-key demo-secret \
    --token demo-token --region eu-test-1 --service s3 >"$work/store.log" 2>&1 &
  store_pid=$!
  store_port=$(wait_for_line "$store_pid" "$work/store.log" 's/^port \([0-9]*\)$/\1/p')
  if [[ -z $store_port ]]; then
    cat "$work/store.log" >&2
    echo "demo: the object store did not start" >&2
    exit 1
  fi
  echo "demo: object store at https://$bucket_host:$store_port"
  export WRENFALL_ZMO_ENDPOINT_DOMAIN="objects.test:$store_port"
  export WRENFALL_ZMO_CA_FILE
  WRENFALL_ZMO_CA_FILE=$(sed -n 's/^ca \(.*\)$/\1/p' "$work/store.log" | head -n 1)
  export WRENFALL_ZMO_RESOLVE="$bucket_host:$store_port:127.0.0.1"
  server_args=(--strategy-value IOS_KEY_ENABLE_CRASH_UPLOAD_ATTACHMENT=1
    --credential vendor=0 --credential tmpSecretId=AKIDDEMO --credential tmpSecretKey=demo-secret
    --credential sessionToken=demo-token --credential region=eu-test-1 --credential service=s3
    --credential bucket=demo)
  host_args=(--object-store-log "$work/store.log")
fi

start_collection_server "$server" --strategy --records "$work/records.jsonl" "${server_args[@]}"
echo "demo: collection server at $url"

mkdir -p "$work/home" "$work/data"
# The SDK's own console lines (stderr) would drown the host's account; they
# are shown when something went wrong, or always with WF_DEMO_VERBOSE=1.
status=0
HOME="$work/home" XDG_DATA_HOME="$work/data" \
  "$host" --plugin "$plugin" --server "$url" --records "$work/records.jsonl" "${host_args[@]}" "$@" \
  2>"$work/sdk.log" || status=$?
if [[ $status -ne 0 || ${WF_DEMO_VERBOSE:-0} == 1 ]]; then
  echo "---- the SDK's console lines ----" >&2
  cat "$work/sdk.log" >&2
  echo "---- the server's log ----" >&2
  cat "$work/server.log" >&2
  if [[ -n $store_pid ]]; then
    echo "---- the object store's log ----" >&2
    cat "$work/store.log" >&2
  fi
fi
finish_demo demo "$status"
