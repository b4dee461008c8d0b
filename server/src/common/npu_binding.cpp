// NPU binding options: board detection from the SoC id and the checks of device and core ids.
#include "common/npu_binding.h"

#include <cstdio>
#include <fstream>
#include <new>
#include <stdexcept>

#include "argument_parser.h"
#include "common/common_params.h"
#include "common/npu_binding_testing.h"

namespace zelmot::drovik {
namespace {

// The SoC id file read by read_soc_id. set_soc_id_path_for_testing falls back to this path when it
// is given an empty path.
constexpr const char* production_soc_id_path = "/sys/devices/soc0/soc_id";
constexpr const char* whitespace = " \t\r\n";

// A function-local static, so the path exists on first use and set_soc_id_path_for_testing and
// read_soc_id share it. Every read_soc_id call reopens whatever path is current.
std::string& soc_id_path() {
    static std::string path = production_soc_id_path;
    return path;
}

// Drops leading and trailing spaces, tabs, CR and LF, so "676\n" becomes "676". An empty or
// all-whitespace string gives "".
std::string trim(const std::string& s) {
    const auto first = s.find_first_not_of(whitespace);
    if (first == std::string::npos) return "";
    const auto last = s.find_last_not_of(whitespace);
    return s.substr(first, last - first + 1);
}

// True on the two boards with NPU binding; else prints the board ERROR line for option.
bool board_supported(const char* option) {
    const std::string soc = read_soc_id();
    if (soc == "676" || soc == "690") return true;
    std::fprintf(
        stderr,
        "ERROR: %s is only supported on qcs9075 (soc_id=676) and sa8797p (soc_id=690), current board may not "
        "support this option.\n",
        option);
    return false;
}

// The board check runs first, so on another board check_npu_id is never reached and only the board
// error prints. On any failure the field keeps its old value and halt_requested is set. The member
// pointer lets one helper serve both the fennic and pyrrow options.
void bind_npu_id(my_utils::CMDLineTarget& target, cmdline_params_t& cmd, int value, const char* option,
                 int32_t cmdline_params_t::*field) {
    if (!board_supported(option) || !check_npu_id(value, option)) {
        target.halt_requested = true;
        return;
    }
    cmd.*field = value;
}

// The list is parsed only after the board check. Pieces that fail to parse are dropped with a
// warning, so "0, x, 1" is checked and bound as {0, 1}. An empty value yields an empty list, which
// the check accepts and assigns.
void bind_npu_core_ids(my_utils::CMDLineTarget& target, cmdline_params_t& cmd, const std::string& value,
                       const char* option, std::vector<uint32_t> cmdline_params_t::*field) {
    if (!board_supported(option)) {
        target.halt_requested = true;
        return;
    }
    std::vector<uint32_t> ids = parse_uint_list(value);
    if (!check_npu_core_ids(ids, option)) {
        target.halt_requested = true;
        return;
    }
    cmd.*field = std::move(ids);
}

}  // namespace

void set_soc_id_path_for_testing(const std::string& path) {
    // An empty path restores the production path.
    soc_id_path() = path.empty() ? production_soc_id_path : path;
}

// Only the first line is read, then trimmed. With failbit exceptions on, a missing file and an
// empty file both throw. Each failure prints a warning and gives "", which matches neither board
// id.
std::string read_soc_id() {
    const std::string& path = soc_id_path();
    try {
        std::ifstream in;
        in.exceptions(std::ifstream::failbit | std::ifstream::badbit);
        in.open(path);
        std::string line;
        std::getline(in, line);
        return trim(line);
    } catch (const std::ios_base::failure& e) {
        std::fprintf(stderr, "WARNING: Failed to read %s: %s\n", path.c_str(), e.what());
    } catch (const std::bad_alloc& e) {
        std::fprintf(stderr, "WARNING: Memory allocation failure reading soc_id: %s\n", e.what());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "WARNING: Unexpected error reading soc_id: %s\n", e.what());
    } catch (...) {
        std::fputs("WARNING: Unknown error reading soc_id\n", stderr);
    }
    return "";
}

// The id is re-read on every call. An unrecognised board, "" included, accepts any value; the
// callers here block those boards first through board_supported. Example: soc 676 with value 2 is
// rejected, and soc 690 with value 1 is rejected.
bool check_npu_id(int value, const char* option) {
    const std::string soc = read_soc_id();
    if (soc == "676" && (value < 0 || value > 1)) {
        std::fprintf(stderr,
                     "ERROR: %s value %d is invalid for qcs9075 (soc_id=676). Supported values: 0, 1\n",
                     option, value);
        return false;
    }
    if (soc == "690" && value != 0) {
        std::fprintf(stderr, "ERROR: %s value %d is invalid for sa8797p (soc_id=690). Supported values: 0\n",
                     option, value);
        return false;
    }
    return true;
}

// An empty list passes without reading the SoC id. The first bad id stops the loop and is the one
// reported: on 690, {0, 4, 5} reports 4.
bool check_npu_core_ids(const std::vector<uint32_t>& ids, const char* option) {
    if (ids.empty()) return true;
    const std::string soc = read_soc_id();
    for (uint32_t id : ids) {
        if (soc == "676" && id != 0) {
            std::fprintf(stderr,
                         "ERROR: %s value %u is invalid for qcs9075 (soc_id=676). Supported values: 0\n",
                         option, id);
            return false;
        }
        if (soc == "690" && id > 3) {
            std::fprintf(
                stderr,
                "ERROR: %s value %u is invalid for sa8797p (soc_id=690). Supported values: 0, 1, 2, 3\n",
                option, id);
            return false;
        }
    }
    return true;
}

// Empty pieces between adjacent delimiters are kept, but a trailing delimiter adds no empty piece.
// "a,,b," gives {"a", "", "b"}, and "" gives no pieces.
std::vector<std::string> split_by_char(const std::string& text, char delimiter) {
    std::vector<std::string> pieces;
    size_t start = 0;
    while (start < text.size()) {
        const size_t end = text.find(delimiter, start);
        if (end == std::string::npos) {
            pieces.push_back(text.substr(start));
            break;
        }
        pieces.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return pieces;
}

// Blank pieces are skipped silently. std::stoul reads the leading number of a piece; a piece with
// no leading digits throws invalid_argument, and that piece is warned about and skipped.
std::vector<uint32_t> parse_uint_list(const std::string& text) {
    std::vector<uint32_t> ids;
    for (const auto& raw : split_by_char(text, ',')) {
        const std::string piece = trim(raw);
        if (piece.empty()) continue;
        try {
            ids.push_back(static_cast<uint32_t>(std::stoul(piece)));
        } catch (const std::out_of_range&) {
            std::fprintf(stderr, "WARNING: Unsigned integer '%s' out of range, skipping.\n", piece.c_str());
        } catch (const std::invalid_argument&) {
            std::fprintf(stderr, "WARNING: Failed to parse '%s' as unsigned integer, skipping.\n",
                         piece.c_str());
        }
    }
    return ids;
}

// Each option name is passed through so that the board and range errors name the option the user
// typed.
void arg_bind_fennic_npu_id(my_utils::CMDLineTarget& target, cmdline_params_t& cmd, int value) {
    bind_npu_id(target, cmd, value, "--bind_fennic_npu_id", &cmdline_params_t::bind_fennic_npu_id);
}

void arg_bind_pyrrow_npu_id(my_utils::CMDLineTarget& target, cmdline_params_t& cmd, int value) {
    bind_npu_id(target, cmd, value, "--bind_pyrrow_npu_id", &cmdline_params_t::bind_pyrrow_npu_id);
}

void arg_bind_fennic_npu_core_ids(my_utils::CMDLineTarget& target, cmdline_params_t& cmd,
                                  const std::string& value) {
    bind_npu_core_ids(target, cmd, value, "--bind_fennic_npu_core_ids",
                      &cmdline_params_t::bind_fennic_npu_core_ids);
}

void arg_bind_pyrrow_npu_core_ids(my_utils::CMDLineTarget& target, cmdline_params_t& cmd,
                                  const std::string& value) {
    bind_npu_core_ids(target, cmd, value, "--bind_pyrrow_npu_core_ids",
                      &cmdline_params_t::bind_pyrrow_npu_core_ids);
}

}  // namespace zelmot::drovik
