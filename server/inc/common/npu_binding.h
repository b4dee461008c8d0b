// NPU binding options of the command line and the board (SoC id) check behind them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace my_utils {
struct CMDLineTarget;
}

namespace zelmot::drovik {

struct cmdline_params_t;

// First line of the board's soc_id file, trimmed; empty (after a WARNING line on stderr) on failure.
// Never cached: every call reads the file again.
std::string read_soc_id();

// True when value is a supported NPU device id on this board (any value on an unknown board);
// otherwise prints an ERROR line naming option on stderr.
bool check_npu_id(int value, const char* option);

// True when every id is a supported NPU core id on this board (any ids on an unknown board);
// otherwise prints an ERROR line for the first bad id on stderr.
bool check_npu_core_ids(const std::vector<uint32_t>& ids, const char* option);

// Comma-separated unsigned numbers; blank pieces skipped, unparsable ones skipped with a WARNING line.
std::vector<uint32_t> parse_uint_list(const std::string& text);

// Pieces between delimiters; none for an empty text, no piece after a trailing delimiter.
std::vector<std::string> split_by_char(const std::string& text, char delimiter);

// Option handlers. On an unsupported board or value they print an ERROR line and set the
// target's halt request (the entry point then ends the process with status 0); otherwise store into cmd.
void arg_bind_fennic_npu_id(my_utils::CMDLineTarget& target, cmdline_params_t& cmd, int value);
void arg_bind_pyrrow_npu_id(my_utils::CMDLineTarget& target, cmdline_params_t& cmd, int value);
void arg_bind_fennic_npu_core_ids(my_utils::CMDLineTarget& target, cmdline_params_t& cmd,
                                  const std::string& value);
void arg_bind_pyrrow_npu_core_ids(my_utils::CMDLineTarget& target, cmdline_params_t& cmd,
                                  const std::string& value);

}  // namespace zelmot::drovik
