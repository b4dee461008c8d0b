// Test-only seam of the board check: lets tests point the SoC id reader at a fixture file.
#pragma once

#include <string>

namespace zelmot::drovik {

// Replaces the soc_id path read by read_soc_id(); an empty path restores the production path.
void set_soc_id_path_for_testing(const std::string& path);

}  // namespace zelmot::drovik
