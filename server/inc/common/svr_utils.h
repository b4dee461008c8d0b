// Small shared helpers of the server: clock, text tests, path canonicalisation, signal installation.
#pragma once

#include <cstdint>
#include <string>

namespace zelmot::drovik {

// Wall-clock milliseconds since the epoch (truncated).
int64_t now_ms();

// True when `text` begins with `prefix` (an empty prefix always matches).
bool starts_with(const std::string& text, const std::string& prefix);

// True when `text` ends with `suffix` (an empty suffix always matches).
bool ends_with(const std::string& text, const std::string& suffix);

// True when the path is non-empty and begins with '/'.
bool is_absolute_path(const std::string& path);

// realpath() of `path`; on failure reports "realpath(): path = <path>, <strerror>" (formal or early
// log) and returns the path unchanged.
std::string get_real_path(const std::string& path);

// "" for ""; otherwise get_real_path, with one '/' appended when it names a directory.
std::string get_dir_path(const std::string& path);

// sigaction() with `handler`, an empty mask and no flags: 0, or -1 after perror("sigaction(<name>)").
int set_signal_handler(int sig, void (*handler)(int));

}  // namespace zelmot::drovik
