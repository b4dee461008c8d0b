// The records of the RAG service's files and of the content server's knowledge bases.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

namespace domain {

// A pulled knowledge base (an entry of rag_list.json) or the content server's record of one.
struct RagModelInfo {
    std::string name;
    std::string embedding_model;  // the ModelScope id of its embedding model
    std::string create_time;
};

// rag.json: the knowledge base started last.
struct Rag {
    std::string name;
    std::string embedding_model;  // the last element of the embedding model's id only
};

// The knowledge base's own <name>.json, as far as the manager reads it.
struct RagModelParam {
    std::string embedding_model;  // ModelScope id
    struct RetrievalParam {
        int64_t top_k = 0;
        double score = 0;
    } retrieval_param;
};

void from_json(const nlohmann::ordered_json& j, RagModelInfo& r);
void to_json(nlohmann::ordered_json& j, const RagModelInfo& r);
void from_json(const nlohmann::ordered_json& j, Rag& r);
void to_json(nlohmann::ordered_json& j, const Rag& r);
void from_json(const nlohmann::ordered_json& j, RagModelParam::RetrievalParam& r);
void from_json(const nlohmann::ordered_json& j, RagModelParam& r);

}  // namespace domain
