#!/usr/bin/env bash
# Memory of hostile chat bodies against the built `api` on the stand-in engine. Run by hand:
#   bench/memory/run.sh [build-dir] [MiB]
# Each row: the body shape, bodies sent at once, their size, the server's resident size before, the rise
# of its peak while answering, that rise over the body size, and its resident size after (and the change).
# Bodies are MiB each (default 40); the long-string shapes also at 150 MiB (the limit is 160 MiB);
# "dataurl" runs against a vision model, every other shape against a text model.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
mib=${2:-40}
bin="$build/bin"
[ -x "$bin/api" ] || { echo "no $bin/api: build first (scripts/build.sh)" >&2; exit 1; }
# The bound on the values of one body (json_body.h).
bound=$(sed -n 's/.*MAX_REQUEST_JSON_VALUES = \([0-9]*\).*/\1/p' "$root/server/inc/common/json_body.h")
bound=${bound:-0}

. "$root/bench/lib/api.sh"
make_work memory

# Files of a 56 x 56 Qwen2.5-VL model for the stand-in runtime.
write_vision_files() {
    python3 - "$work/res" <<'PY'
import json, struct, sys
d = sys.argv[1]
extra = ["position_ids_cos", "position_ids_sin", "window_attention_mask", "full_attention_mask"]
doc = {"inputs": [{"name": "pixel_values", "shape": [16, 1176]}] + [{"name": e, "shape": [64]} for e in extra],
       "outputs": [{"name": "image_embeds", "shape": [4, 8]}], "fail": {}}
json.dump(doc, open(d + "/vit.json", "w"))
for name in ["cos", "sin", "window", "full"]:
    open(d + "/" + name + ".raw", "wb").write(struct.pack("<64f", *([0.5] * 64)))
PY
}

# start_server <text|vl>: writes the fixture and starts `api`; sets $port and $pid.
start_server() {
    port=$(free_port)
    mkdir -p "$work/res" "$work/logs"
    cat >"$work/res/text.json" <<JSON
{"backend_type": "genie", "model": {"path": []}, "standin": {"token_delay_ms": 0, "reply_length": 4}}
JSON
    write_vision_files
    cat >"$work/res/vl.json" <<JSON
{"backend_type": "genie", "model_type": "vlm", "model": {"path": ["m.bin"]},
 "vlm_model": {"type": "qwen2.5", "vision_model_path": "$work/res/vit.json",
   "pos_embed_cos_path": "$work/res/cos.raw", "pos_embed_sin_path": "$work/res/sin.raw",
   "window_attention_mask_path": "$work/res/window.raw", "full_attention_mask_path": "$work/res/full.raw",
   "qwen2.5": {"img_h": 56, "img_w": 56}},
 "standin": {"context_size": 4096, "embedding_size": 8, "reply_length": 4}}
JSON
    cat >"$work/api_cfg.json" <<JSON
{
  "prompt_template_list": [{"qwen": {"system": "<|im_start|>system\n{}<|im_end|>\n",
    "user": "<|im_start|>user\n{}<|im_end|>\n", "assistant": "<|im_start|>assistant\n{}<|im_end|>\n",
    "beg": "<|im_start|>assistant\n"}}],
  "model_cfg_list": [{"model_id": "text", "model_create": "0", "model_owner": "bench",
    "cfg_path": "text.json", "prompt_template_type": "qwen"},
    {"model_id": "vl", "model_create": "0", "model_owner": "bench",
    "cfg_path": "vl.json", "prompt_template_type": "qwen"}],
  "http_cfg": [{"port": $port}],
  "pyrrow_backend": {"genie_log_level": 1},
  "work_folder": "$work/", "dsp_skel_folder": "./", "res_folder": "./res/",
  "log_level": "ERROR", "log_folder": "./logs", "default_model_id": "$1"
}
JSON
    start_api "$work" "$work/api_cfg.json" "$port"
}

g++ -std=c++20 -O2 "$root/bench/memory/body_memory.cpp" -o "$work/body_memory" \
    $(pkg-config --cflags --libs cpp-httplib) -lpthread

echo "bound on values: $bound; cores: $(nproc); load: $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-9s %5s %9s %9s %10s %7s %9s %10s  %s\n' shape at_once body_MiB before peak_rise ratio after \
    after_diff status
run() { "$work/body_memory" "$port" "$pid" "$@" "$bound"; }

# One server for all the text shapes, so the "after" column also shows what successive bodies leave.
start_server text
for shape in objects numbers strings nested; do run text "$shape" "$mib" 1; done
for shape in string text filled model; do
    run text "$shape" "$mib" 1
    run text "$shape" 150 1
done
run text objects "$mib" 3
for _ in 1 2 3; do run text numbers "$mib" 1; done
stop_api

start_server vl
run vl dataurl 120 1
run vl dataurl 150 1
stop_api
