// Health report: GET /health with versions, status word and the sizes the server runs with.
#include "svr/svr_health.h"

#include <fmt/format.h>
#include <httplib.h>

#include "common/common_params.h"
#include "common/svr_response.h"
#include "common/svr_version.h"
#include "fennic.h"
#include "pyrrow.h"
#include "svr/svr_status.h"

namespace zelmot::drovik {

namespace {

// The eight version texts of the report; they cannot change while the process runs.
struct version_texts {
    std::string pyrrow_api;
    // ABI numbers are shown in lowercase hex with a 0x prefix, so 3 becomes "0x3".
    std::string pyrrow_abi;
    std::string fennic_api;
    // Always the fixed text "not support."; fennic's ABI number is not read here.
    std::string fennic_abi;
    std::string drovik_api;
    std::string drovik_abi;
    std::string build_date;
    std::string build_id;
};

// Returns a reference to the one static copy, so each report reads the texts without building them
// again.
const version_texts& kept_version_texts() {
    // Function-local static: the first request computes them while concurrent ones wait.
    static const version_texts texts{
        zelmot::pyrrow::get_library_version(),
        fmt::format("0x{:x}", zelmot::pyrrow::get_abi_version()),
        Quorvi::Fennic::get_library_version(),
        "not support.",
        get_version(),
        fmt::format("0x{:x}", get_svr_abi_version()),
        get_build_date(),
        get_build_commit_id(),
    };
    return texts;
}

}  // namespace

// Known status codes map to their constant names. Any other value gives UNKNOWN with the number,
// so 7 becomes "UNKNOWN(7)".
std::string svr_status_name(int status) {
    switch (status) {
        case SVR_STATUS_FATAL_FAILURE:
            return "SVR_STATUS_FATAL_FAILURE";
        case SVR_STATUS_DEFAULT:
            return "SVR_STATUS_DEFAULT";
        case SVR_STATUS_START_WAIT:
            return "SVR_STATUS_START_WAIT";
        case SVR_STATUS_START_SUCCESS:
            return "SVR_STATUS_START_SUCCESS";
        default:
            return fmt::format("UNKNOWN({})", status);
    }
}

// "status" is always "ok"; the running state goes in svr_status instead. ordered_json keeps the
// fields in the order written, and both svr_thread_pool_size and svr_slot_num come from n_slots.
nlohmann::ordered_json build_health_report(const common_params& params, int status) {
    const version_texts& v = kept_version_texts();
    return nlohmann::ordered_json{
        {"status", "ok"},
        {"pyrrow_api_version", v.pyrrow_api},
        {"pyrrow_abi_version", v.pyrrow_abi},
        {"fennic_api_version", v.fennic_api},
        {"fennic_abi_version", v.fennic_abi},
        {"drovik_api_version", v.drovik_api},
        {"drovik_abi_version", v.drovik_abi},
        {"drovik_build_date", v.build_date},
        {"drovik_build_id", v.build_id},
        {"svr_status", svr_status_name(status)},
        {"svr_current_backend", params.cmdline_params.backend},
        {"svr_current_device", params.cmdline_params.device},
        {"svr_thread_pool_size", params.n_slots},
        {"svr_http_thread_pool_size", params.http_threads},
        {"svr_slot_num", params.n_slots},
    };
}

void handle_health_status(server_context&, const common_params& params, const httplib::Request&,
                          httplib::Response& res) {
    // The body only changes with the inputs below, so each worker thread keeps its last one.
    struct last_report {
        bool valid = false;
        int status = 0;
        std::string backend, device;
        int32_t n_slots = 0, http_threads = 0;
        std::string body;
    };
    // thread_local, so each worker reads and rewrites its own copy without a lock. A thread's
    // first request always builds the body because valid starts false.
    thread_local last_report last;
    const int status = zelmot::vendarapi::query_svr_status();
    const auto& cmd = params.cmdline_params;
    // The version texts are left out of the key because they stay fixed. A change in any of these
    // five fields rebuilds the body.
    if (!last.valid || last.status != status || last.backend != cmd.backend || last.device != cmd.device ||
        last.n_slots != params.n_slots || last.http_threads != params.http_threads) {
        last.valid = true;
        last.status = status;
        last.backend = cmd.backend;
        last.device = cmd.device;
        last.n_slots = params.n_slots;
        last.http_threads = params.http_threads;
        // Indented by four spaces, with non-ASCII text kept as UTF-8 and invalid UTF-8 replaced
        // instead of making dump throw.
        last.body = build_health_report(params, status)
                        .dump(4, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    }
    res.set_content(last.body, JSON_CONTENT_TYPE);
    res.status = 200;
}

}  // namespace zelmot::drovik
