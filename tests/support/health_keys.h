// The members of the server's health report, in the order the report gives them.
#pragma once

#include <string>
#include <vector>

namespace drovik_test {

// Being inline, this vector is one object shared by every test file that includes the header. It
// holds fifteen names in this order: "status", an api/abi version pair for each of three
// components, the build date and build id, and then six "svr_" entries.
inline const std::vector<std::string> kHealthKeys = {"status",
                                                     "pyrrow_api_version",
                                                     "pyrrow_abi_version",
                                                     "fennic_api_version",
                                                     "fennic_abi_version",
                                                     "drovik_api_version",
                                                     "drovik_abi_version",
                                                     "drovik_build_date",
                                                     "drovik_build_id",
                                                     "svr_status",
                                                     "svr_current_backend",
                                                     "svr_current_device",
                                                     "svr_thread_pool_size",
                                                     "svr_http_thread_pool_size",
                                                     "svr_slot_num"};

}  // namespace drovik_test
