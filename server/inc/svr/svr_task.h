// Task and result records that travel between the HTTP handlers, the task loop and the slots.
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <unordered_set>
#include <vector>

namespace zelmot::drovik {

// What a task asks of the task loop.
enum task_type : int32_t {
    TASK_TYPE_INFERENCE = 0,  // run a completion or an embedding on a slot
    TASK_TYPE_CANCEL = 1,     // names a task whose results nobody waits for any more
    TASK_TYPE_WAKEUP = 2,     // keeps the loop turning while a slot is busy; carries no id
};

// What kind of inference an inference task is.
enum cmpl_type : int32_t {
    CMPL_TYPE_COMPLETION = 0,
    CMPL_TYPE_EMBEDDING = 1,
    CMPL_TYPE_RERANK = 2,  // refused
};

// One unit of work. Move-only: moving takes the texts, the JSON value and the image.
struct server_task {
    std::string chat_id;     // completion id of a chat task; "not_set" for embeddings
    int32_t id = -1;         // task id; -1 until drawn from the task queue's counter
    int32_t target_id = -1;  // for a cancel task, the task it names
    int32_t task_type = TASK_TYPE_INFERENCE;
    nlohmann::ordered_json request_data;   // prompt or input, sampling and limit keys, "index", "id_slot"
    std::string vlm_sys_prompt;            // system text of a vision-language request
    std::string vlm_usr_prompt;            // user text of a vision-language request
    std::unique_ptr<uint8_t[]> vlm_image;  // RGB pixels at the vision input size, or null
    uint64_t vlm_image_size = 0;           // bytes of vlm_image
    bool vlm_starting_round = true;        // the request starts a conversation
    int32_t conversation_turns = 0;        // user messages in the request
    int32_t cmpl_type = CMPL_TYPE_COMPLETION;

    server_task() = default;
    server_task(server_task&&) noexcept = default;
    server_task& operator=(server_task&&) noexcept = default;
    server_task(const server_task&) = delete;
    server_task& operator=(const server_task&) = delete;
};

// One answer to a task: a partial, final, embedding or error result.
struct server_task_result {
    int32_t task_id = -1;            // the task it answers; -1 in an empty placeholder
    nlohmann::ordered_json payload;  // result members, or an error object with "_http_status"
    bool is_final = false;           // the last result of its task
    bool is_error = false;           // payload is an error object
};

// Set of task ids a request waits for.
using task_id_set = std::unordered_set<int32_t>;

// The ids of a task list.
task_id_set get_task_ids(const std::vector<server_task>& tasks);

}  // namespace zelmot::drovik
