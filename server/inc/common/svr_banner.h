// Start-up banner: version, settings and configured models, written once to the formal log.
#pragma once

#include "common/common_params.h"

namespace zelmot::drovik {

// Logs the banner rows at info level; call after the formal log is active and the config is loaded.
void print_svr_info(const common_params& params);

// Formats one banner row: key left-aligned to 22 columns, then "= " and the value.
std::string format_banner_row(const std::string& key, const std::string& value);

}  // namespace zelmot::drovik
