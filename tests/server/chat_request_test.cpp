// Tests for the chat request checks and the prompt rendering.
#include "svr/chat_request.h"

#include <gtest/gtest.h>

#include "common/svr_config.h"

namespace zelmot::drovik::chat_request_test {
namespace {

using nlohmann::ordered_json;

// Suffix appended to every content-related refusal (F5 to F8); the model and messages refusals (F1
// to F4) do not carry it.
const std::string kRef = " (ref: https://platform.openai.com/docs/api-reference/chat/create)";

// Two chat models (m1 loaded, m2 only configured) and one embedding model, with their templates.
class ChatRequestTest : public ::testing::Test {
  protected:
    // The registries are global, so they are rebuilt for each test and edits made by one test (for
    // example to the "qwen" template) do not leak into the next. m2 is configured but not loaded,
    // which is what triggers the F3 refusal.
    void SetUp() override {
        auto& models = get_model_cfg_registry();
        models.clear();
        models["m1"] = ModelCfg{"m1", "1700000000000", "me", "/x/m1.json", "qwen"};
        models["m2"] = ModelCfg{"m2", "1700000000000", "me", "/x/m2.json", "qwen"};
        models["emb"] = ModelCfg{"emb", "1700000000000", "me", "/x/emb.json", "bge"};
        auto& templates = get_prompt_template_registry();
        templates.clear();
        // Each role template formats the message content into its "{}". "beg" is appended once
        // after all messages and takes no argument.
        templates["qwen"] = {{"system", "S[{}]"}, {"user", "U[{}]"}, {"assistant", "A[{}]"}, {"beg", "B"}};
        // The embedding model's template has no role keys, which is why its chat prompt renders
        // empty in EmbeddingModelRequestPassesWithAnEmptyPrompt.
        templates["bge"] = {{"classification_token", "<c>"}, {"separator_token", "<s>"}};
        // get_loaded_model_id returns a reference, so this assignment sets which model counts as
        // loaded.
        get_loaded_model_id() = "m1";
    }

    static ordered_json body(ordered_json messages) {
        return ordered_json{{"model", "m1"}, {"messages", std::move(messages)}};
    }
    static ordered_json msg(const char* role, ordered_json content) {
        return ordered_json{{"role", role}, {"content", std::move(content)}};
    }
};

// Cases are labelled by the check that refuses them, F1 through F8, and each one fails at its own
// check with status code 1 and the exact text shown.
TEST_F(ChatRequestTest, RefusesMalformedRequestsWithTheirMessages) {
    const ordered_json text_a = {{"type", "text"}, {"text", "a"}};
    struct Case {
        const char* name;
        ordered_json body;
        std::string message;
    };
    // An array body fails the model check as well, because it has no "model" member. A null user
    // content is refused under F8, whereas a null assistant content is accepted in ContentShapes.
    const std::vector<Case> cases = {
        {"F1 array body", ordered_json::array({1}),
         "request must contains key 'model' and the value must be string."},
        {"F1 numeric model",
         {{"model", 3}, {"messages", ordered_json::array()}},
         "request must contains key 'model' and the value must be string."},
        {"F2 unknown model",
         {{"model", "zz"}, {"messages", ordered_json::array()}},
         "request model(zz) is not available."},
        {"F3 configured, not loaded",
         {{"model", "m2"}, {"messages", ordered_json::array()}},
         "request model(m2) is not loaded. Please restart the service with the desired model via "
         "--default_model_id."},
        {"F4 no messages",
         {{"model", "m1"}},
         "request must contains key 'messages' and the value must be array."},
        {"F4 messages object",
         {{"model", "m1"}, {"messages", ordered_json::object()}},
         "request must contains key 'messages' and the value must be array."},
        {"F5 no content", body({{{"role", "user"}}}), "Missing 'messages.content'" + kRef},
        {"F5 message not object", body({"hi"}), "Missing 'messages.content'" + kRef},
        {"F6 url missing",
         body({msg("user", {{{"type", "image_url"}, {"image_url", ordered_json::object()}}})}),
         "image_url obj must have key 'url', must be string. Invalid 'messages.content[]' type" + kRef},
        {"F6 url not string", body({msg("user", {{{"type", "image_url"}, {"image_url", {{"url", 7}}}}})}),
         "image_url obj must have key 'url', must be string. Invalid 'messages.content[]' type" + kRef},
        {"F7 text without text", body({msg("user", {text_a, {{"type", "text"}}})}),
         "Invalid 'messages.content[]' type" + kRef},
        {"F7 image_url not object", body({msg("user", {{{"type", "image_url"}, {"image_url", "x"}}})}),
         "Invalid 'messages.content[]' type" + kRef},
        {"F7 unknown part type", body({msg("user", {{{"type", "audio"}}})}),
         "Invalid 'messages.content[]' type" + kRef},
        {"F7 part not object", body({msg("user", {"a"})}), "Invalid 'messages.content[]' type" + kRef},
        {"F8 user null", body({msg("user", nullptr)}), "Invalid 'messages.content' type" + kRef},
        {"F8 system number", body({msg("system", 5)}), "Invalid 'messages.content' type" + kRef},
    };
    for (const auto& c : cases) {
        // Vision off and a pad count of 0, the same arguments the other text-model tests use.
        const parsed_chat_request r = parse_chat_completion_request(c.body, false, 0);
        EXPECT_FALSE(r.ok) << c.name;
        EXPECT_EQ(r.status.code, 1) << c.name;
        EXPECT_EQ(r.status.message, c.message) << c.name;
    }
}

TEST_F(ChatRequestTest, NonStringPartMembersAreRefusedNotThrown) {
    // A part whose "type" is a number, or a text part whose "text" is a number, must produce a
    // refusal carrying the JSON library's type-error text instead of an exception.
    for (const ordered_json& part :
         {ordered_json{{"type", 1}}, ordered_json{{"type", "text"}, {"text", 2}}}) {
        parsed_chat_request r;
        ASSERT_NO_THROW(r = parse_chat_completion_request(body({msg("user", {part})}), false, 0))
            << part.dump();
        EXPECT_FALSE(r.ok);
        EXPECT_NE(r.status.message.find("type must be string, but is number"), std::string::npos)
            << r.status.message;
    }
}

TEST_F(ChatRequestTest, InvalidTemplateFormatIsRefusedNotThrown) {
    // Two placeholders but only one content argument: the format error must come back as a refused
    // status, not as a thrown exception.
    get_prompt_template_registry()["qwen"]["user"] = "U[{} {}]";  // two arguments, one given
    parsed_chat_request r;
    ASSERT_NO_THROW(r = parse_chat_completion_request(body({msg("user", "hi")}), false, 0));
    EXPECT_FALSE(r.ok);
    EXPECT_FALSE(r.status.message.empty());

    get_prompt_template_registry()["qwen"]["user"] = "U[{}]";
    // "beg" is formatted with no arguments, so a placeholder in it fails in the same way.
    get_prompt_template_registry()["qwen"]["beg"] = "B{}";  // "beg" takes no argument
    ASSERT_NO_THROW(r = parse_chat_completion_request(body({msg("user", "hi")}), false, 0));
    EXPECT_FALSE(r.ok);
}

// The three built members come first (__oaicompat, prompt, conversation_turns), followed by the
// client's members in the client's order. The client's own values for those three are replaced:
// false becomes true, the prompt is re-rendered, and 9 becomes 1 as an unsigned number.
TEST_F(ChatRequestTest, BuildsTaskDataInOrderAndPassesOtherMembersThrough) {
    ordered_json b = body({msg("system", "be brief"), msg("user", "hi")});
    b["temperature"] = 0.5;
    b["stream"] = true;
    b["prompt"] = "client prompt";
    b["conversation_turns"] = 9;
    b["__oaicompat"] = false;
    const parsed_chat_request r = parse_chat_completion_request(b, false, 0);
    ASSERT_TRUE(r.ok) << r.status.message;
    EXPECT_EQ(r.status.code, 0);
    EXPECT_TRUE(r.status.message.empty());

    std::vector<std::string> keys;
    for (const auto& [k, v] : r.data.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"__oaicompat", "prompt", "conversation_turns", "model",
                                              "messages", "temperature", "stream"}));
    EXPECT_EQ(r.data["__oaicompat"], true);
    // The system template, then the user template, then "beg": S[be brief], U[hi], B.
    EXPECT_EQ(r.data["prompt"], "S[be brief]U[hi]B");
    EXPECT_TRUE(r.data["conversation_turns"].is_number_unsigned());
    // One user message gives 1; ContentShapes below gets 2 from two user messages, with the
    // assistant message not counted.
    EXPECT_EQ(r.data["conversation_turns"], 1);
    EXPECT_EQ(r.data["temperature"], 0.5);
    EXPECT_EQ(r.data["stream"], true);
    EXPECT_EQ(r.data["messages"], b["messages"]);
}

TEST_F(ChatRequestTest, ContentShapes) {
    const ordered_json ab = {{{"type", "text"}, {"text", "a"}}, {{"type", "text"}, {"text", "b"}}};
    parsed_chat_request r = parse_chat_completion_request(body({msg("user", ab)}), false, 0);
    ASSERT_TRUE(r.ok) << r.status.message;
    // Text parts of one message are joined with no separator: "a" + "b" gives U[ab].
    EXPECT_EQ(r.data["prompt"], "U[ab]B");
    // Texts around an image part join in order, an empty first one included; the image's message gets
    // the vision block.
    const ordered_json image = {{"type", "image_url"}, {"image_url", {{"url", "data:image/png;base64,AA"}}}};
    const ordered_json parts = {{{"type", "text"}, {"text", ""}},
                                image,
                                {{"type", "text"}, {"text", "b"}},
                                {{"type", "text"}, {"text", "c"}}};
    r = parse_chat_completion_request(body({msg("system", "s"), msg("user", parts)}), false, 0);
    ASSERT_TRUE(r.ok) << r.status.message;
    // The message holding the image drops the U template for the vision block; with a pad count of
    // 0 the block holds no pad tokens. The other messages keep their own templates.
    EXPECT_EQ(r.data["prompt"], "S[s]<|im_start|>user\n<|vision_start|><|vision_end|>bc<|im_end|>\nB");

    r = parse_chat_completion_request(body({msg("user", "q"), msg("assistant", nullptr), msg("user", "r")}),
                                      false, 0);
    ASSERT_TRUE(r.ok) << r.status.message;
    // A null assistant content renders as an empty A[].
    EXPECT_EQ(r.data["prompt"], "U[q]A[]U[r]B");
    EXPECT_EQ(r.data["conversation_turns"], 2);
}

// A role with no template, here "tool", adds nothing to the prompt, and the template registry must
// compare equal afterwards, so rendering the unknown role adds no entry to it.
TEST_F(ChatRequestTest, UnknownRoleRendersNothingAndLeavesTemplatesAlone) {
    const auto before = get_prompt_template_registry();
    const parsed_chat_request r =
        parse_chat_completion_request(body({msg("tool", "ignored"), msg("user", "hi")}), false, 0);
    ASSERT_TRUE(r.ok) << r.status.message;
    EXPECT_EQ(r.data["prompt"], "U[hi]B");
    EXPECT_EQ(get_prompt_template_registry(), before);
}

// With vision off, vlm_image_url_data still records the url of the last image part across all
// messages, and vlm_sys_prompt is not added; a request with no image gets no vlm_image_url_data at
// all.
TEST_F(ChatRequestTest, LastImagePartWinsForATextModel) {
    const ordered_json img1 = {{"type", "image_url"}, {"image_url", {{"url", "data:one"}}}};
    const ordered_json img2 = {{"type", "image_url"}, {"image_url", {{"url", "data:two"}}}};
    const parsed_chat_request r = parse_chat_completion_request(
        body({msg("user", {img1}), msg("assistant", "ok"), msg("user", {img2})}), false, 0);
    ASSERT_TRUE(r.ok) << r.status.message;
    EXPECT_EQ(r.data["vlm_image_url_data"], "data:two");
    EXPECT_FALSE(r.data.contains("vlm_sys_prompt"));

    const parsed_chat_request plain = parse_chat_completion_request(body({msg("user", "hi")}), false, 0);
    EXPECT_FALSE(plain.data.contains("vlm_image_url_data"));
}

// The request is accepted and its prompt is empty, because the "bge" template has no role or "beg"
// keys.
TEST_F(ChatRequestTest, EmbeddingModelRequestPassesWithAnEmptyPrompt) {
    get_loaded_model_id() = "emb";
    ordered_json b = body({msg("system", "s"), msg("user", "u")});
    b["model"] = "emb";
    const parsed_chat_request r = parse_chat_completion_request(b, false, 0);
    ASSERT_TRUE(r.ok) << r.status.message;
    EXPECT_EQ(r.data["prompt"], "");
}

// With vision on, five vlm members are placed between __oaicompat and prompt. vlm_starting_round
// is true for a single user turn and false once there are earlier turns; with no image part,
// vlm_image_url_data is null.
TEST_F(ChatRequestTest, VisionMembers) {
    const ordered_json img = {{"type", "image_url"}, {"image_url", {{"url", "data:image/png;base64,AA"}}}};
    parsed_chat_request r = parse_chat_completion_request(body({msg("user", "hi")}), true, 2);
    ASSERT_TRUE(r.ok) << r.status.message;
    std::vector<std::string> keys;
    for (const auto& [k, v] : r.data.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"__oaicompat", "vlm_sys_prompt", "vlm_usr_prompt",
                                              "vlm_image_url_data", "vlm_starting_round", "prompt",
                                              "conversation_turns", "model", "messages"}));
    EXPECT_EQ(r.data["vlm_sys_prompt"], "");
    EXPECT_TRUE(r.data["vlm_image_url_data"].is_null());
    EXPECT_EQ(r.data["vlm_starting_round"], true);

    r = parse_chat_completion_request(body({msg("user", "a"), msg("assistant", "b"), msg("user", {img})}),
                                      true, 2);
    ASSERT_TRUE(r.ok) << r.status.message;
    EXPECT_EQ(r.data["vlm_image_url_data"], "data:image/png;base64,AA");
    EXPECT_EQ(r.data["vlm_starting_round"], false);

    // A client cannot replace the vision members either.
    ordered_json forged = body({msg("user", "hi")});
    // These client values are overwritten in place instead of being added a second time: 9 built
    // members plus top_k gives 10, and top_k stays last.
    forged["vlm_image_url_data"] = "data:forged";
    forged["vlm_starting_round"] = false;
    forged["top_k"] = 3;
    r = parse_chat_completion_request(forged, true, 2);
    ASSERT_TRUE(r.ok) << r.status.message;
    EXPECT_TRUE(r.data["vlm_image_url_data"].is_null());
    EXPECT_EQ(r.data["vlm_starting_round"], true);
    EXPECT_EQ(r.data.size(), 10u);
    EXPECT_EQ((--r.data.end()).key(), "top_k");
}

// Prompt rendering of the builder itself, over a table of message lists.
TEST(BuildChatPrompt, Renderings) {
    // The same templates as the fixture, plus a copy with no "beg", to show that the prompt then
    // ends with the last rendered message.
    const chat_template tmpl = {{"system", "S[{}]"}, {"user", "U[{}]"}, {"assistant", "A[{}]"}, {"beg", "B"}};
    const chat_template no_beg = {{"system", "S[{}]"}, {"user", "U[{}]"}, {"assistant", "A[{}]"}};
    const std::vector<chat_message> sys_user = {{"system", "s"}, {"user", "u"}};
    const std::vector<chat_message> sys_turns2 = {
        {"system", "s"}, {"user", "u1"}, {"assistant", "a1"}, {"user", "u2"}};
    const std::vector<chat_message> turns2 = {{"user", "u1"}, {"assistant", "a1"}, {"user", "u2"}};
    const std::vector<chat_message> turns3 = {
        {"user", "u1"}, {"assistant", "a1"}, {"user", "u2"}, {"assistant", "a2"}, {"user", "u3"}};
    const std::vector<chat_message> no_user = {{"system", "s"}};
    struct Case {
        const char* name;
        std::vector<chat_message> messages;
        const chat_template* tmpl;
        int turns;
        bool vlm;
        std::string prompt;
    };
    // In vision mode with more than one turn, only the newest user message is rendered, whether or
    // not a system message comes first. A single turn renders every message, and with no user
    // message only "beg" remains.
    const std::vector<Case> cases = {
        {"text model, every message", sys_turns2, &tmpl, 2, false, "S[s]U[u1]A[a1]U[u2]B"},
        {"no beg ends with the last message", sys_user, &no_beg, 1, false, "S[s]U[u]"},
        {"vlm single turn renders everything", sys_user, &tmpl, 1, true, "S[s]U[u]B"},
        {"vlm system-led second turn", sys_turns2, &tmpl, 2, true, "U[u2]B"},
        // Without a leading system message the newest user message must still be rendered.
        {"vlm second turn without system", turns2, &tmpl, 2, true, "U[u2]B"},
        {"vlm third turn without system", turns3, &tmpl, 3, true, "U[u3]B"},
        {"vlm without user message", no_user, &tmpl, 0, true, "B"},
    };
    for (const auto& c : cases) {
        // The fourth and fifth arguments switch the vision block on and set its pad count, as
        // VisionBlockReplacesTheUserTemplate shows; here the block is off and the count is 0.
        const chat_prompt_result r = build_chat_prompt(c.messages, *c.tmpl, "m", false, 0, c.turns, c.vlm);
        EXPECT_TRUE(r.ok) << c.name;
        EXPECT_EQ(r.prompt, c.prompt) << c.name;
    }
}

TEST(BuildChatPrompt, VisionBlockReplacesTheUserTemplate) {
    const chat_template tmpl = {{"system", "S[{}]"}, {"user", "U[{}]"}, {"assistant", "A[{}]"}, {"beg", "B"}};
    // A pad count of 4 gives four <|image_pad|> tokens between the vision start and end markers.
    const chat_prompt_result r = build_chat_prompt({{"user", "hi"}}, tmpl, "m", true, 4, 1, true);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.prompt,
              "<|im_start|>user\n<|vision_start|><|image_pad|><|image_pad|><|image_pad|><|image_pad|>"
              "<|vision_end|>hi<|im_end|>\nB");

    // Every user message from the start index gets the block, not only the one with the image.
    const chat_prompt_result two =
        build_chat_prompt({{"user", "a"}, {"user", "b"}}, tmpl, "m", true, 0, 1, true);
    EXPECT_EQ(two.prompt,
              "<|im_start|>user\n<|vision_start|><|vision_end|>a<|im_end|>\n"
              "<|im_start|>user\n<|vision_start|><|vision_end|>b<|im_end|>\nB");
}

}  // namespace
}  // namespace zelmot::drovik::chat_request_test
