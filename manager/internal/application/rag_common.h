// Steps that more than one RAG command takes: name checks, the list file, the table, the process lookup.
#pragma once

#include <string>
#include <vector>

#include "internal/application/rag_service.h"
#include "internal/domain/rag.h"
#include "pkg/errs/error.h"

namespace application::rag {

// What a command says when the package is missing (the lists and the pull; stop, status and start).
inline constexpr const char* kNotInstalled = "rag server is not installed, please install it first";
inline constexpr const char* kNotInstalledShort = "rag is not installed, please install it first";

// rag_list.json, and the content server's knowledge-base list.
using RagModelList = std::vector<domain::RagModelInfo>;

// `name` without surrounding blanks; "", ".", ".." and any name holding "..", "/" or "\" are refused, so a
// name always stays one folder below rag_model (or embedding_model).
errs::Result<std::string> sanitizeRagModelName(const std::string& name);

// The last "/"-separated element of a ModelScope id ("org/bge" gives "bge").
std::string lastElement(const std::string& id);

// Prints the aligned table "Name EmbeddingModel CreateTime" with one row per entry.
void printRagModelTable(const std::vector<domain::RagModelInfo>& list);

// Ends the process with `message` unless the package's script exists.
void requireInstalled(const RagLocations& loc, const std::string& message);

// True when the service runs; a failed lookup ends the process with `failure` followed by its cause.
bool ragRunning(const RagLocations& loc, const std::string& failure);

// The content server's token, "" without a provider or when there is none (its error is not looked at).
std::string currentToken(port::TokenProvider* tokens);

}  // namespace application::rag
