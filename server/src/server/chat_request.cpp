// Chat request checks and prompt rendering: request body in, completion task data out.
#include "svr/chat_request.h"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <iterator>
#include <optional>
#include <string_view>
#include <utility>

#include "common/field_reader.h"
#include "common/svr_config.h"
#include "common/svr_log.h"

namespace zelmot::drovik {
namespace {

using nlohmann::ordered_json;

const std::string kDocRef = " (ref: https://platform.openai.com/docs/api-reference/chat/create)";

const char* const kVisionStart = "<|vision_start|>";
const char* const kVisionEnd = "<|vision_end|>";
const char* const kUserOpen = "<|im_start|>user\n";
const char* const kUserClose = "<|im_end|>\n";

// What the message walk collects besides the messages.
struct walk_state {
    std::vector<chat_message> messages;
    std::string* image_url = nullptr;  // inside the body, which outlives the walk's use of it
    int turns = 0;
};

// The string a JSON value holds, read in place; a non-string throws the JSON library's type error, as
// reading it as a string does.
const std::string& string_in(const ordered_json& value) {
    if (!value.is_string()) (void)value.get<std::string>();
    return value.get_ref<const std::string&>();
}

// Adds one text part to the message: the first is read where it lies, a second joins them.
void add_text_part(chat_message& m, const std::string& text, bool first) {
    if (first) {
        m.text = &text;
        return;
    }
    if (m.text != nullptr) m.content = *std::exchange(m.text, nullptr);
    m.content += text;
}

// Reads one content array into the message's text; records an image URL. Returns the failure message,
// if any. A non-string "type" or "text" throws the JSON library's type error (caught by the caller).
std::optional<std::string> read_content_parts(ordered_json& parts, chat_message& m, walk_state& st) {
    bool first = true;
    for (auto& part : parts) {
        if (!part.is_object() || !part.contains("type")) return "Invalid 'messages.content[]' type" + kDocRef;
        const std::string type = part.at("type").get<std::string>();
        if (type == "text" && part.contains("text")) {
            add_text_part(m, string_in(part.at("text")), std::exchange(first, false));
        } else if (type == "image_url" && part.contains("image_url") && part.at("image_url").is_object()) {
            auto& obj = part.at("image_url");
            if (!obj.contains("url") || !obj.at("url").is_string()) {
                return "image_url obj must have key 'url', must be string. Invalid 'messages.content[]' "
                       "type" +
                       kDocRef;
            }
            st.image_url = &obj.at("url").get_ref<std::string&>();
        } else {
            return "Invalid 'messages.content[]' type" + kDocRef;
        }
    }
    return std::nullopt;
}

// Walks the messages in order, counting user turns and collecting role and content (read in the body,
// which must outlive the messages).
std::optional<std::string> walk_messages(ordered_json& messages, walk_state& st) {
    for (auto& msg : messages) {
        chat_message m;
        m.role = read_field_or_default<std::string>(msg, "role", "");
        if (m.role == "user") ++st.turns;
        if (!msg.is_object() || !msg.contains("content")) return "Missing 'messages.content'" + kDocRef;
        auto& content = msg.at("content");
        if (content.is_string()) {
            m.text = &content.get_ref<const std::string&>();
        } else if (content.is_array()) {
            if (auto err = read_content_parts(content, m, st)) return err;
        } else if (m.role != "assistant") {
            return "Invalid 'messages.content' type" + kDocRef;
        }
        st.messages.push_back(std::move(m));
    }
    return std::nullopt;
}

bool has_assistant_message(const ordered_json& messages) {
    for (const auto& msg : messages) {
        if (!msg.is_object()) continue;
        auto it = msg.find("role");
        if (it != msg.end() && it->is_string() && it->get<std::string>() == "assistant") return true;
    }
    return false;
}

parsed_chat_request failure(std::string message) {
    parsed_chat_request r;
    r.status = my_utils::Result(1, std::move(message));
    return r;
}

// Members the task data gains after the body's ("index", "id_slot").
constexpr size_t kLaterMembers = 2;

// Moves the body's members (they may hold most of the request) behind the data's own, in the body's
// order; a member named like one of the data's own stays behind. The body's keys are unique, so only
// those few can clash: appending without the ordered map's search per member keeps this linear.
void append_body_members(ordered_json& data, ordered_json& body) {
    auto& members = data.get_ref<ordered_json::object_t&>();
    const size_t own = members.size();
    // Reserved, so the map's elements (whose const keys make them copy their whole value on growth)
    // never move, now or when the task data gains its later members.
    members.reserve(own + body.size() + kLaterMembers);
    for (auto& [key, value] : body.get_ref<ordered_json::object_t&>()) {
        const auto own_end = members.begin() + static_cast<std::ptrdiff_t>(own);
        const bool taken =
            std::any_of(members.begin(), own_end, [&](const auto& m) { return m.first == key; });
        if (!taken) members.emplace_back(key, std::move(value));
    }
}

// Index of the first message to render. A multi-turn VLM request renders from its last user
// message on (the earlier turns live in the engine's conversation cache); none when there is none.
size_t first_rendered_message(const std::vector<chat_message>& messages, int turns, bool model_is_vlm) {
    if (!model_is_vlm || turns == 1) return 0;
    for (size_t i = messages.size(); i-- > 0;) {
        if (messages[i].role == "user") return i;
    }
    return messages.size();
}

}  // namespace

chat_prompt_result build_chat_prompt(const std::vector<chat_message>& messages, const chat_template& tmpl,
                                     const std::string& model_id, bool has_image, uint32_t image_token_count,
                                     int turns, bool model_is_vlm) {
    std::string pad;
    pad.reserve(13 * static_cast<size_t>(image_token_count));
    for (uint32_t i = 0; i < image_token_count; ++i) pad += kImagePad;

    chat_prompt_result out;
    size_t size_hint = 0;
    for (const auto& m : messages) size_hint += m.content_text().size() + pad.size() + 64;
    out.prompt.reserve(size_hint);
    try {
        for (size_t i = first_rendered_message(messages, turns, model_is_vlm); i < messages.size(); ++i) {
            const auto& m = messages[i];
            auto role_text = tmpl.find(m.role);
            if (role_text == tmpl.end()) {
                const std::string line = fmt::format(
                    "unsupport role = {} for prompt_template_key = {} in ChatCompletionMessageParam",
                    log_text(m.role), model_id);
                SVR_LOG_WARN("[SVR] %s\n", line.c_str());
            }
            if (m.role == "user" && has_image) {
                for (const std::string_view piece :
                     {std::string_view(kUserOpen), std::string_view(kVisionStart), std::string_view(pad),
                      std::string_view(kVisionEnd), m.content_text(), std::string_view(kUserClose)})
                    out.prompt += piece;
            } else if (role_text != tmpl.end()) {
                fmt::format_to(std::back_inserter(out.prompt), fmt::runtime(role_text->second),
                               m.content_text());
            }
        }
        if (auto beg = tmpl.find("beg"); beg != tmpl.end())
            out.prompt += fmt::format(fmt::runtime(beg->second));
    } catch (const fmt::format_error& e) {
        // A template text that is no valid format string is a configuration mistake: refuse the request.
        out.prompt.clear();
        out.status = my_utils::Result(1, e.what());
        return out;
    }
    out.ok = true;
    return out;
}

parsed_chat_request parse_chat_completion_request(ordered_json body, bool model_is_vlm,
                                                  uint32_t image_token_count) {
    ordered_json data = ordered_json::object();
    data["__oaicompat"] = true;

    if (!body.is_object() || !body.contains("model") || !body.at("model").is_string()) {
        return failure("request must contains key 'model' and the value must be string.");
    }
    const std::string& model_id = body.at("model").get_ref<const std::string&>();
    const auto& models = get_model_cfg_registry();
    const auto model = models.find(model_id);
    if (model == models.end()) return failure(fmt::format("request model({}) is not available.", model_id));
    if (model_id != get_loaded_model_id()) {
        return failure(
            fmt::format("request model({}) is not loaded. Please restart the service with the desired model "
                        "via --default_model_id.",
                        model_id));
    }
    if (!body.contains("messages") || !body.at("messages").is_array()) {
        return failure("request must contains key 'messages' and the value must be array.");
    }

    static const chat_template kEmpty;
    const auto& templates = get_prompt_template_registry();
    const auto found = templates.find(model->second.prompt_template_type);
    const chat_template& tmpl = found == templates.end() ? kEmpty : found->second;

    walk_state st;
    try {
        if (auto err = walk_messages(body.at("messages"), st)) return failure(std::move(*err));
    } catch (const nlohmann::json::exception& e) {
        // A non-string "type" or "text" in a content part: refused with the library's own message.
        return failure(e.what());
    }

    const bool has_image = st.image_url != nullptr && !st.image_url->empty();
    chat_prompt_result prompt =
        build_chat_prompt(st.messages, tmpl, model_id, has_image, image_token_count, st.turns, model_is_vlm);
    if (!prompt.ok) return failure(std::move(prompt.status.message));

    if (model_is_vlm) {
        data["vlm_sys_prompt"] = "";
        data["vlm_usr_prompt"] = "";
        data["vlm_image_url_data"] =
            has_image ? ordered_json(std::move(*st.image_url)) : ordered_json(nullptr);
        data["vlm_starting_round"] = !has_assistant_message(body.at("messages"));
    } else if (has_image) {
        data["vlm_image_url_data"] = std::move(*st.image_url);
    }
    st.messages.clear();
    data["prompt"] = std::move(prompt.prompt);
    data["conversation_turns"] = static_cast<uint64_t>(st.turns);
    append_body_members(data, body);

    parsed_chat_request r;
    r.data = std::move(data);
    r.ok = true;
    return r;
}

}  // namespace zelmot::drovik
