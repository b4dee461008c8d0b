// Internal: one line into the SDK's own log file.
#pragma once

namespace zelmot::pyrrow::detail {

// Writes one printf-formatted line when a log file is set and `level` (0..3) is at or above the threshold.
void sdk_log_line(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace zelmot::pyrrow::detail
