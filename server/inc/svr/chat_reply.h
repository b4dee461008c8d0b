// OpenAI form of a chat completion: the whole "chat.completion" reply and the streamed chunks.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace zelmot::drovik {

// Builds the "chat.completion" object from the final result of a non-streamed completion.
// task_data supplies "model"; verbose adds the whole result as "__verbose". Pure apart from the clock.
nlohmann::ordered_json build_chat_completion_object(const nlohmann::ordered_json& task_data,
                                                    const nlohmann::ordered_json& result,
                                                    const std::string& completion_id, bool verbose);

// Builds the "chat.completion.chunk" objects for one result of a streamed completion, in write order.
// Only the completion's final result closes the stream; a payload that is not an OpenAI-style
// result comes back unchanged as the only element.
std::vector<nlohmann::ordered_json> build_chat_completion_chunks(const nlohmann::ordered_json& result,
                                                                 const std::string& completion_id);

}  // namespace zelmot::drovik
