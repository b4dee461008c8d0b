#!/bin/sh
# Control script of the inference server package. "start ARGS..." starts ./api with ARGS in the
# background, with this folder's libraries and its output in logs/, and returns; "stop" ends the server
# that "start" started.
cd "$(dirname "$0")" || exit 1
pidfile=logs/api.pid

# Prints the pid of logs/api.pid when that process still runs the launcher; fails otherwise. Only the
# launcher this script started counts, never a process that reused its id.
running_pid() {
    [ -f "$pidfile" ] || return 1
    pid=$(cat "$pidfile")
    case "$pid" in '' | *[!0-9]*) return 1 ;; esac
    [ "$(tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null | cut -d' ' -f1)" = "./api" ] || return 1
    echo "$pid"
}

case "${1:-}" in
start)
    shift
    # A second launcher could not bind the port, and its pid in place of the running server's would
    # leave that server out of stop's reach.
    if pid=$(running_pid); then
        echo "api is already running (pid $pid)" >&2
        exit 1
    fi
    mkdir -p logs || exit 1
    LD_LIBRARY_PATH=./lib ADSP_LIBRARY_PATH=./lib/skel \
        nohup ./api "$@" --config ./api_cfg.json >>logs/api.out 2>&1 </dev/null &
    echo $! >"$pidfile"
    ;;
stop)
    if pid=$(running_pid); then
        kill -TERM "$pid"
    fi
    rm -f "$pidfile"
    ;;
*)
    echo "usage: $0 start [ARGS...] | stop" >&2
    exit 2
    ;;
esac
