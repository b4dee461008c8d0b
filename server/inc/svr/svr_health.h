// Health report served on GET /health: versions, status word and the sizes the server runs with.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace zelmot::drovik {

struct server_context;
struct common_params;

// Name of a status word value ("SVR_STATUS_START_SUCCESS", ...; "UNKNOWN(<n>)" otherwise).
std::string svr_status_name(int status);

// The fifteen-member report for the given parameters and status word, in reply order.
// The eight version texts are computed once per process and reused. Thread-safe.
nlohmann::ordered_json build_health_report(const common_params& params, int status);

// GET /health: the report of the current status word, indented by four spaces, status 200.
// Reads only params and the status word; the context and request are unused.
void handle_health_status(server_context& ctx, const common_params& params, const httplib::Request& req,
                          httplib::Response& res);

}  // namespace zelmot::drovik
