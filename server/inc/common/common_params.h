// The server's one parameter record: defaults here, filled by the command line and api_cfg.json.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zelmot::drovik {

// Fields written only by the command-line option handlers.
struct cmdline_params_t {
    std::string config;                              // path of api_cfg.json ("--config")
    std::string default_model_id_arg;                // model loaded when the file names none
    std::string device = "dsp";                      // "cpu", "gpu" or "dsp"; stored unchecked
    std::string backend = "genie";                   // "llamacpp" hands the run to the llama.cpp library
    bool enable_stdio2file = false;                  // stored only; the entry point scans argv itself
    std::string dbg_opt;                             // debug extra arguments of the llama.cpp hand-over
    std::string llamacpp_extra_cmdlines;             // extra arguments of the llama.cpp hand-over
    int32_t genie_log_level = 1;                     // stored only
    std::string qnn_ver = "248";                     // QNN version: "236", "240" or "248"
    int32_t bind_fennic_npu_id = -1;                 // vision encoder NPU device, -1 = not bound
    int32_t bind_pyrrow_npu_id = -1;                 // pyrrow "llm_npu-core" when 0 or more
    std::vector<uint32_t> bind_fennic_npu_core_ids;  // vision encoder NPU cores, empty = not bound
    std::vector<uint32_t> bind_pyrrow_npu_core_ids;  // stored only
    std::string spool_folder;  // large bodies and replies wait here; empty: beside the logs
};

// Copyable value record; written by the start-up thread only, read-only once serving starts.
struct common_params {
    int32_t svr_pid = -1;                       // process id, set at start
    std::string model_load_text;                // emptied before the model load; unused by it
    std::string http_ip;                        // last "ip" of http_cfg; handed to the llama.cpp backend
    int32_t http_port = 8888;                   // last "port" of http_cfg; handed to the llama.cpp backend
    int32_t config_genie_log_level = -1;        // pyrrow_backend.genie_log_level; stored only
    std::string work_folder;                    // canonical work folder (ends in "/" when it exists)
    std::string dsp_skel_folder;                // resolved against work_folder
    std::string res_folder;                     // resolved against work_folder; base of relative cfg_path
    std::string log_folder;                     // resolved against work_folder; log file prefix base
    std::string log_level;                      // "INFO", "WARNING", "ERROR" or "FATAL"
    std::string default_model_id;               // from the file; wins over default_model_id_arg when set
    cmdline_params_t cmdline_params;            // the command-line block
    int32_t n_predict = -1;                     // max generated tokens per completion, -1 = no limit
    int32_t n_slots = 1;                        // slots and worker-pool threads
    int32_t max_pending_requests = 2;           // above 0: refuse once this many tasks wait
    std::string result_model_name = "unknown";  // "model" of a final completion result
    int32_t verbose_level = 0;                  // above 9 the chat handler adds verbose data
    int32_t port = 8888;                        // port the HTTP server binds
    int32_t http_threads = -1;                  // HTTP worker pool size; below 1 becomes 3 at start
    std::string hostname = "127.0.0.1";         // bind address; start-up forces "0.0.0.0"
    std::vector<std::string> api_key;           // accepted bearer keys; empty = no key check
};

}  // namespace zelmot::drovik
