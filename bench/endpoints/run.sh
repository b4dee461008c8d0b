#!/usr/bin/env bash
# Benchmark of the OpenAI endpoints against the built `api` on the stand-in engine. Run by hand:
#   bench/endpoints/run.sh [build-dir] [seconds]
# 1. 50 streamed chat requests with a 20 ms per-token engine delay: time to the first content chunk
#    less the engine's prefill time (the stand-in's prefill takes none), and the mean gap between
#    content chunks less the engine's delay. Target: under 1 ms each.
# 2. Whole-reply chat requests per second with a zero-delay engine (wrk, 2 connections: the
#    server's pending-request limit is 2).
# 3. CPU while the server streams 38-token replies at 20 ms per token: the task loop's and the whole
#    process's per streamed token, and the process's share of wall time (the loop sleeps between tokens).
# 4. The server's peak resident size for chat requests of 1, 10 and 100 MiB of user text, against the
#    resident size before each, and what it keeps afterwards.
# 5. Chat bodies of 30,000 to 240,000 object members, at the top level and in a nested object: the time
#    to answer each (it should grow about linearly; target: 120,000 members, 1.3 MB, within 1 s), and
#    how long /health waits while three bodies of 120,000 members are handled.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
seconds=${2:-10}
bin="$build/bin"
[ -x "$bin/api" ] || { echo "no $bin/api: build first (scripts/build.sh)" >&2; exit 1; }
command -v wrk >/dev/null || { echo "wrk is missing: scripts/bootstrap.sh installs it" >&2; exit 1; }

. "$root/bench/lib/api.sh"
make_work endpoints

# start_server <token_delay_ms> <reply_length>: writes the fixture and starts `api`; sets $port and $pid.
start_server() {
    port=$(free_port)
    mkdir -p "$work/res" "$work/logs"
    cat >"$work/res/text.json" <<JSON
{"backend_type": "genie", "model": {"path": []},
 "standin": {"token_delay_ms": $1, "reply_length": $2}}
JSON
    cat >"$work/api_cfg.json" <<JSON
{
  "prompt_template_list": [{"qwen": {"system": "<|im_start|>system\n{}<|im_end|>\n",
    "user": "<|im_start|>user\n{}<|im_end|>\n", "assistant": "<|im_start|>assistant\n{}<|im_end|>\n",
    "beg": "<|im_start|>assistant\n"}}],
  "model_cfg_list": [{"model_id": "text", "model_create": "0", "model_owner": "bench",
    "cfg_path": "text.json", "prompt_template_type": "qwen"}],
  "http_cfg": [{"port": $port}],
  "pyrrow_backend": {"genie_log_level": 1},
  "work_folder": "$work/", "dsp_skel_folder": "./", "res_folder": "./res/",
  "log_level": "ERROR", "log_folder": "./logs", "default_model_id": "text"
}
JSON
    start_api "$work" "$work/api_cfg.json" "$port"
}

g++ -std=c++20 -O2 "$root/bench/endpoints/stream_latency.cpp" -o "$work/stream_latency" \
    $(pkg-config --cflags --libs cpp-httplib) -lpthread
g++ -std=c++20 -O2 "$root/bench/endpoints/server_load.cpp" -o "$work/server_load" \
    $(pkg-config --cflags --libs cpp-httplib) -lpthread
g++ -std=c++20 -O2 "$root/bench/endpoints/many_keys.cpp" -o "$work/many_keys" \
    $(pkg-config --cflags --libs cpp-httplib) -lpthread

echo "== streamed chat, 50 requests, 20 ms per token"
start_server 20 30
"$work/stream_latency" "$port" 50 20 0
stop_api

echo "== whole replies, zero-delay engine, ${seconds}s"
start_server 0 30
cat >"$work/chat.lua" <<'LUA'
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
wrk.body = '{"model":"text","messages":[{"role":"user","content":"hi"}]}'
LUA
wrk -t2 -c2 -d"${seconds}s" -s "$work/chat.lua" "http://127.0.0.1:$port/v1/chat/completions" |
    awk '/^Requests\/sec:/ {printf "whole replies: %s req/s\n", $2} /Non-2xx/ {print "non-2xx answers: " $NF}'
stop_api

echo "== server CPU while streaming, 10 streams of 38 tokens, 20 ms per token"
start_server 20 38
"$work/server_load" cpu "$port" "$pid" 10
stop_api

echo "== server peak resident size per request size"
start_server 0 30
"$work/server_load" memory "$port" "$pid" 1 10 100
stop_api

echo "== chat bodies of many object members"
start_server 0 30
"$work/many_keys" "$port" 30000 60000 120000 240000
stop_api
