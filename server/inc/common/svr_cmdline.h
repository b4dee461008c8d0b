// The server's command line: its option table and the parse that fills common_params.
#pragma once

#include "common/common_params.h"

namespace my_utils {
struct CMDLineContext;
}

namespace zelmot::drovik {

// Appends the server's seventeen options (after the built-in help) in usage order; their handlers fill
// params, which must outlive ctx.
void register_server_options(my_utils::CMDLineContext& ctx, common_params& params);

// Parses argv[1..] into params. Returns 0 when the line was applied, -1 after printing the error.
// exit_requested is set when help or the version block was printed, or an NPU binding was refused:
// the caller must then end the process with status 0 (the parser never exits itself).
int parse_cmdline(int argc, char** argv, common_params& params, bool& exit_requested);

// Writes the four-line version block to stderr; does not exit.
void print_version_info();

}  // namespace zelmot::drovik
