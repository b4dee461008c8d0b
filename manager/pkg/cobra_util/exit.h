// How the process ends: standard descriptors held from the start, "Error:" lines or a RichError, the status.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "pkg/errs/error.h"

namespace cobra_util {

// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed, the other way round (write-only for
// input, read-only for output), so that no file opened later takes a standard number while a read or
// write of it still fails as on a closed descriptor. Call it first thing in main.
errs::Error HoldStandardDescriptors();

// Sends stdout and std::cout through one writer that keeps the errno of the first failed write, the
// reason OutputStatus gives (stdio and the stream keep only a failed state). Call it once, before
// anything is written.
void NoteStandardOutputErrors();

// The status a process that is ending with `code` must report, after flushing standard output: `code`,
// or 1 when `code` is 0 but a write to standard output failed (then one "Error: write standard output:
// <reason>" line goes to stderr). `writeErrno` is the errno of a failed write already seen, or 0. Every way
// out of the process passes through here.
int OutputStatus(int code, int writeErrno = 0);

// Ends the process with OutputStatus(code).
[[noreturn]] void Exit(int code);

// Writes "Error: <text>\n" to stderr and ends the process with `code`.
[[noreturn]] void ExitWithError(int code, const errs::Error& err);

// One "Error: <text>" line per error, in order, then ends the process with `code`.
[[noreturn]] void ExitWithErrors(int code, const std::vector<errs::Error>& errs);

// A failure with an exit code, a message, an optional cause, context pairs and suggestions.
class RichError {
  public:
    RichError(int code, std::string message) : code_(code), message_(std::move(message)) {}

    // Sets the cause; returns this record for chaining.
    RichError& Cause(errs::Error cause);
    // Appends a suggestion line; returns this record for chaining.
    RichError& Suggest(std::string suggestion);
    // Adds a context pair; returns this record for chaining.
    RichError& Context(std::string name, std::string value);

    // The block Exit prints.
    std::string Text() const;
    // Prints Text() to stderr and ends the process with the code.
    [[noreturn]] void Exit() const;

    int Code() const { return code_; }

  private:
    int code_;
    std::string message_;
    errs::Error cause_;
    std::vector<std::pair<std::string, std::string>> context_;
    std::vector<std::string> suggestions_;
};

// A RichError with an empty context.
inline RichError NewRichError(int code, std::string message) { return RichError(code, std::move(message)); }

}  // namespace cobra_util
