# Helpers shared by the run-by-hand benchmarks; sourced after the script sets $root.

pid=
pids=()

# make_work <name>: a fresh $work folder, removed on exit after stopping $pid and $pids.
make_work() {
    work=$(mktemp -d "/tmp/drovik_bench_$1_XXXXXX")
    trap cleanup_work EXIT
}
cleanup_work() {
    for p in $pid "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$work"
}

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'; }

# wait_health <port>: up to 30 s for /health to answer.
wait_health() {
    for _ in $(seq 1 300); do
        curl -fs "http://127.0.0.1:$1/health" >/dev/null 2>&1 && return 0
        sleep 0.1
    done
    echo "server on port $1 did not answer /health" >&2
    return 1
}

# example_cfg <port> <work-dir>: the example config (stand-in model) quietened and moved to <work-dir>.
example_cfg() {
    sed -e "s|\"port\": 8888|\"port\": $1|" -e "s|\"log_level\": \"INFO\"|\"log_level\": \"ERROR\"|" \
        -e "s|\"./models/|\"$root/examples/models/|" -e "s|\"work_folder\": \"./\"|\"work_folder\": \"$2/\"|" \
        "$root/examples/api_cfg.json" >"$2/api_cfg.json"
}

# start_api <work-dir> <config> <port>: runs $bin/api from <work-dir> and sets $pid; its output goes
# to <work-dir>/api.out, shown when /health never answers.
start_api() {
    mkdir -p "$1/logs"
    (cd "$1" && exec "$bin/api" --config "$2" >"$1/api.out" 2>&1) &
    pid=$!
    wait_health "$3" && return 0
    echo "api output:" >&2
    cat "$1/api.out" >&2
    exit 1
}

stop_api() {
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    pid=
}

# text_cfg <port> <work-dir> [standin-block]: a config of one text model "text" on the stand-in engine
# in <work-dir>/api_cfg.json; its engine settings default to a 4-token reply at once.
text_cfg() {
    local standin='{"token_delay_ms": 0, "reply_length": 4}'
    [ -z "${3:-}" ] || standin=$3
    mkdir -p "$2/res" "$2/logs"
    cat >"$2/res/text.json" <<JSON
{"backend_type": "genie", "model": {"path": []}, "standin": $standin}
JSON
    cat >"$2/api_cfg.json" <<JSON
{
  "prompt_template_list": [{"qwen": {"system": "<|im_start|>system\n{}<|im_end|>\n",
    "user": "<|im_start|>user\n{}<|im_end|>\n", "assistant": "<|im_start|>assistant\n{}<|im_end|>\n",
    "beg": "<|im_start|>assistant\n"}}],
  "model_cfg_list": [{"model_id": "text", "model_create": "0", "model_owner": "bench",
    "cfg_path": "text.json", "prompt_template_type": "qwen"}],
  "http_cfg": [{"port": $1}],
  "pyrrow_backend": {"genie_log_level": 1},
  "work_folder": "$2/", "dsp_skel_folder": "./", "res_folder": "./res/",
  "log_level": "ERROR", "log_folder": "./logs", "default_model_id": "text"
}
JSON
}

# start_text_api <name>: `api` from $bin with text_cfg in $work/<name> on a free port; sets $port and $pid
# and adds the pid to $pids.
start_text_api() {
    port=$(free_port)
    mkdir -p "$work/$1"
    text_cfg "$port" "$work/$1"
    start_api "$work/$1" "$work/$1/api_cfg.json" "$port"
    pids+=("$pid")
}
