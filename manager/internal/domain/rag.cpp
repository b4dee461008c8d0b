// Decoding and encoding of the RAG records.
#include "internal/domain/rag.h"

#include "pkg/convert/convert.h"

namespace domain {

// Each member is read through convert::Field, which matches names in any case and drops unknown
// members.
void from_json(const nlohmann::ordered_json& j, RagModelInfo& r) {
    convert::Field(j, "name", r.name);
    convert::Field(j, "embedding_model", r.embedding_model);
    convert::Field(j, "create_time", r.create_time);
}

void to_json(nlohmann::ordered_json& j, const RagModelInfo& r) {
    // All three members are always written, in this order.
    j = {{"name", r.name}, {"embedding_model", r.embedding_model}, {"create_time", r.create_time}};
}

void from_json(const nlohmann::ordered_json& j, Rag& r) {
    convert::Field(j, "name", r.name);
    convert::Field(j, "embedding_model", r.embedding_model);
}

void to_json(nlohmann::ordered_json& j, const Rag& r) {
    // Both members are always written, even when empty.
    j = {{"name", r.name}, {"embedding_model", r.embedding_model}};
}

// Only a reading form exists for the parameter records here; there is no to_json for them.
void from_json(const nlohmann::ordered_json& j, RagModelParam::RetrievalParam& r) {
    convert::Field(j, "top_k", r.top_k);
    convert::Field(j, "score", r.score);
}

void from_json(const nlohmann::ordered_json& j, RagModelParam& r) {
    convert::Field(j, "embedding_model", r.embedding_model);
    convert::Field(j, "retrieval_param", r.retrieval_param);
}

}  // namespace domain
