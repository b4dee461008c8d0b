// The library's C entry points: thin forwards to the namespaced functions.
#include "svr/svr_exports.h"

#include <string>

#include "common/svr_version.h"
#include "svr/svr_main.h"
#include "svr/svr_status.h"

#define DROVIK_EXPORT extern "C" __attribute__((visibility("default")))

DROVIK_EXPORT int drovik_svr_main(int argc, char** argv, const char* work_dir) {
    return zelmot::vendarapi::oaiapi_svr_main(argc, argv, work_dir);
}

DROVIK_EXPORT int drovik_query_svr_status() { return zelmot::vendarapi::query_svr_status(); }

DROVIK_EXPORT void drovik_terminate_svr(int unused) { zelmot::vendarapi::terminate_svr(unused); }

// The texts belong to the library: each is copied once and lives until the process exits.
DROVIK_EXPORT const char* drovik_get_version() {
    static const std::string text = zelmot::drovik::get_version();
    return text.c_str();
}

DROVIK_EXPORT const char* drovik_get_build_date() {
    static const std::string text = zelmot::drovik::get_build_date();
    return text.c_str();
}

DROVIK_EXPORT const char* drovik_get_build_commit_id() {
    static const std::string text = zelmot::drovik::get_build_commit_id();
    return text.c_str();
}
