// Checks an OpenAI chat request against the loaded model and renders its prompt into task data.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "stopwatch.h"

namespace zelmot::drovik {

// The text one image row takes in a rendered vision prompt.
inline constexpr std::string_view kImagePad = "<|image_pad|>";

// One message of a chat request as the prompt builder sees it.
struct chat_message {
    std::string role;                   // the message's "role"; empty when missing or not a string
    std::string content;                // its text when `text` is null (several text parts joined)
    const std::string* text = nullptr;  // its string content or its one text part, inside the body

    // The message's text: a message may be most of a body, so one text is read where it lies.
    std::string_view content_text() const { return text != nullptr ? std::string_view(*text) : content; }
};

// Outcome of parse_chat_completion_request.
struct parsed_chat_request {
    nlohmann::ordered_json data;  // task data; meaningful only when ok
    bool ok = false;              // true when the request was accepted
    my_utils::Result status;      // code 0 on success; code 1 and the invalid_request_error message otherwise
};

// Outcome of build_chat_prompt.
struct chat_prompt_result {
    std::string prompt;       // the rendered prompt
    bool ok = false;          // false only when a template text is not a valid format string
    my_utils::Result status;  // code 0 on success; code 1 and the formatter's message otherwise
};

// A prompt template: key ("system", "user", "assistant", "beg", ...) to format text.
using chat_template = std::unordered_map<std::string, std::string>;

// Validates a chat request body against the model and template registries and builds the task
// data ("__oaicompat", VLM members, "prompt", "conversation_turns", then the body's own members).
// Never throws on malformed input: every failure comes back as ok false with its message. The body's
// members move into the data, so pass it moved when it is not needed afterwards; the image URL moves
// into "vlm_image_url_data" (its message keeps an empty "url").
// Reads the registries without locking; safe on several HTTP threads at once.
parsed_chat_request parse_chat_completion_request(nlohmann::ordered_json body, bool model_is_vlm,
                                                  uint32_t image_token_count);

// Renders messages through the template. For a multi-turn VLM request only the messages from the
// last user message on are rendered; user messages get the vision block when has_image is true.
// Roles the template lacks render nothing and log a warning.
chat_prompt_result build_chat_prompt(const std::vector<chat_message>& messages, const chat_template& tmpl,
                                     const std::string& model_id, bool has_image, uint32_t image_token_count,
                                     int turns, bool model_is_vlm);

}  // namespace zelmot::drovik
