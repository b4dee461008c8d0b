#!/bin/sh
# Control script of the inference server package. "start ARGS..." starts ./api with ARGS in the
# background, with this folder's libraries and its output in logs/, and returns; "stop" ends the server
# that "start" started.
cd "$(dirname "$0")" || exit 1
pidfile=logs/api.pid

case "${1:-}" in
start)
    shift
    mkdir -p logs || exit 1
    LD_LIBRARY_PATH=./lib ADSP_LIBRARY_PATH=./lib/skel \
        nohup ./api "$@" --config ./api_cfg.json >>logs/api.out 2>&1 </dev/null &
    echo $! >"$pidfile"
    ;;
stop)
    [ -f "$pidfile" ] || exit 0
    pid=$(cat "$pidfile")
    # Only the launcher this script started is signalled, never a process that reused its id.
    case "$pid" in '' | *[!0-9]*) pid= ;; esac
    if [ -n "$pid" ] && [ "$(tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null | cut -d' ' -f1)" = "./api" ]; then
        kill -TERM "$pid"
    fi
    rm -f "$pidfile"
    ;;
*)
    echo "usage: $0 start [ARGS...] | stop" >&2
    exit 2
    ;;
esac
