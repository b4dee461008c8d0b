// Reads the stand-in engine's own settings block of a model configuration file.
#include "settings.h"

#include <nlohmann/json.hpp>

namespace zelmot::pyrrow::detail {
namespace {

using json = nlohmann::json;

// Upper bounds for read_block: context_size may be 1 to 1,048,576 and embedding_size 0 to 8192, so
// both casts to uint32_t keep the value.
constexpr uint32_t MAX_CONTEXT = 1u << 20;
constexpr uint32_t MAX_EMBEDDING = 8192;

// Validates the "standin" block key by key; each helper returns false after storing its message
// through the error reference, so the first bad value ends reading and the keys after it are never
// looked at.
struct reader {
    std::string& error;

    bool fail(const std::string& text) {
        error = text;
        return false;
    }
    // Accepts only JSON integers, and the negative check comes first so get<uint64_t> never sees a
    // negative value. Example: 0 for context_size passes the type check but fails lo = 1 with
    // "context_size is out of range".
    bool uint_in(const json& v, const char* key, uint64_t lo, uint64_t hi, uint64_t& out) {
        if (!v.is_number_integer() || v.get<int64_t>() < 0)
            return fail(std::string(key) + " must be an integer");
        out = v.get<uint64_t>();
        if (out < lo || out > hi) return fail(std::string(key) + " is out of range");
        return true;
    }
    // An empty list is accepted and adds nothing. Names go into a set, so a repeated name
    // collapses to one entry, and entries are added to what the set already holds rather than
    // replacing it.
    bool names(const json& v, const char* key, std::initializer_list<const char*> allowed,
               std::set<std::string>& out) {
        if (!v.is_array()) return fail(std::string("fail.") + key + " must be a list of names");
        for (const json& n : v) {
            bool known = false;
            // known can only turn true for a string, so the get<std::string> below never runs on a
            // non-string element.
            for (const char* a : allowed) known = known || (n.is_string() && n.get<std::string>() == a);
            if (!known) return fail(std::string("fail.") + key + " holds an unknown name: " + n.dump());
            out.insert(n.get<std::string>());
        }
        return true;
    }
    // Only JSON true or false passes; 0 and 1 are refused.
    bool flag(const json& v, const char* key, bool& out) {
        if (!v.is_boolean()) return fail(std::string("fail.") + key + " must be true or false");
        out = v.get<bool>();
        return true;
    }
    // 0 passes and, per the decode_at field comment, means the switch never fires; the count is
    // stored as given.
    bool step(const json& v, const char* key, int64_t& out) {
        if (!v.is_number_integer() || v.get<int64_t>() < 0)
            return fail(std::string("fail.") + key + " must be an integer >= 0");
        out = v.get<int64_t>();
        return true;
    }

    // create and initialize share the four object names, while finalize allows only generator and
    // extractor and set_property allows only the three sampling names.
    bool read_fail(const json& f, failure_switches& s) {
        if (!f.is_object()) return fail("fail must be an object");
        static const std::initializer_list<const char*> objects = {"context", "tokenizer", "generator",
                                                                   "extractor"};
        for (auto it = f.begin(); it != f.end(); ++it) {
            const std::string& k = it.key();
            const json& v = it.value();
            // The chained conditional runs only the validator for the matching key; any other key
            // reaches the final fail, so a misspelled switch is an error rather than silently
            // ignored.
            bool ok = k == "create"       ? names(v, "create", objects, s.create)
                      : k == "initialize" ? names(v, "initialize", objects, s.initialize)
                      : k == "finalize"   ? names(v, "finalize", {"generator", "extractor"}, s.finalize)
                      : k == "set_property"
                          ? names(v, "set_property", {"temp", "top-p", "top-k"}, s.set_property)
                      : k == "set_config"         ? flag(v, "set_config", s.set_config)
                      : k == "encode"             ? flag(v, "encode", s.encode)
                      : k == "decode_text"        ? flag(v, "decode_text", s.decode_text)
                      : k == "reset"              ? flag(v, "reset", s.reset)
                      : k == "prefill"            ? flag(v, "prefill", s.prefill)
                      : k == "prefill_no_token"   ? flag(v, "prefill_no_token", s.prefill_no_token)
                      : k == "decode_at"          ? step(v, "decode_at", s.decode_at)
                      : k == "decode_no_token_at" ? step(v, "decode_no_token_at", s.decode_no_token_at)
                      : k == "end_of_text"        ? flag(v, "end_of_text", s.end_of_text)
                      : k == "extract"            ? flag(v, "extract", s.extract)
                      : k == "extract_throws"     ? flag(v, "extract_throws", s.extract_throws)
                      : k == "embedding_table"    ? flag(v, "embedding_table", s.embedding_table)
                                                  : fail("unknown key fail." + k);
            if (!ok) return false;
        }
        return true;
    }

    // Keys absent from the block keep the defaults of engine_settings; any key not handled below
    // ends reading with an error.
    bool read_block(const json& b, engine_settings& s) {
        if (!b.is_object()) return fail("standin must be an object");
        for (auto it = b.begin(); it != b.end(); ++it) {
            const std::string& k = it.key();
            const json& v = it.value();
            uint64_t n = 0;
            if (k == "context_size") {
                if (!uint_in(v, "context_size", 1, MAX_CONTEXT, n)) return false;
                s.context_size = static_cast<uint32_t>(n);
            } else if (k == "embedding_size") {
                if (!uint_in(v, "embedding_size", 0, MAX_EMBEDDING, n)) return false;
                s.embedding_size = static_cast<uint32_t>(n);
            } else if (k == "end_token_ids") {
                // A valid list replaces the default ids entirely; clearing first keeps the
                // defaults from surviving next to the new ids.
                if (!v.is_array() || v.empty()) return fail("end_token_ids must be a non-empty list of ids");
                s.end_token_ids.clear();
                for (const json& id : v) {
                    // The INT32_MAX bound keeps get<int32_t> exact; for example 2147483648 is
                    // refused.
                    if (!id.is_number_integer() || id.get<int64_t>() < 0 || id.get<int64_t>() > INT32_MAX)
                        return fail("end_token_ids must hold ids >= 0");
                    s.end_token_ids.push_back(id.get<int32_t>());
                }
            } else if (k == "reply_mode") {
                // A non-string becomes an empty string, which matches none of the three names and
                // so takes the error branch.
                std::string m = v.is_string() ? v.get<std::string>() : "";
                if (m == "fixed")
                    s.reply_mode = REPLY_MODE_FIXED;
                else if (m == "echo")
                    s.reply_mode = REPLY_MODE_ECHO;
                else if (m == "report")
                    s.reply_mode = REPLY_MODE_REPORT;
                else
                    return fail("reply_mode must be \"fixed\", \"echo\" or \"report\"");
            } else if (k == "reply_text") {
                if (!v.is_string()) return fail("reply_text must be a text");
                s.reply_text = v.get<std::string>();
            } else if (k == "reply_length") {
                // -1 is the only negative value allowed; -2 is refused.
                if (!v.is_number_integer() || v.get<int64_t>() < -1)
                    return fail("reply_length must be an integer >= -1");
                s.reply_length = v.get<int64_t>();
            } else if (k == "token_delay_ms") {
                // is_number takes both integers and floats, so 5 and 2.5 pass; the range 0 to
                // 60000 is inclusive.
                if (!v.is_number() || v.get<double>() < 0 || v.get<double>() > 60000)
                    return fail("token_delay_ms must be a number from 0 to 60000");
                s.token_delay_ms = v.get<double>();
            } else if (k == "report_tail") {
                if (!uint_in(v, "report_tail", 0, 1u << 20, n)) return false;
                s.report_tail = static_cast<uint32_t>(n);
            } else if (k == "config_text") {
                if (!v.is_string()) return fail("config_text must be a text");
                s.config_text = v.get<std::string>();
            } else if (k == "fail") {
                // The switches are written straight into s.fail; a bad entry inside the fail block
                // ends the whole read.
                if (!read_fail(v, s.fail)) return false;
            } else {
                return fail("unknown key standin." + k);
            }
        }
        return true;
    }
};

}  // namespace

// Parses with exceptions off and comments allowed, so malformed text gives a discarded value
// instead of throwing. Text without a "standin" key returns all defaults, and error is written
// only on a failure path.
std::optional<engine_settings> read_settings(const std::string& cfg_text, std::string& error) {
    json cfg = json::parse(cfg_text, nullptr, false, true);
    if (cfg.is_discarded()) {
        error = "model configuration is not JSON";
        return std::nullopt;
    }
    engine_settings s;
    if (!cfg.is_object()) {
        error = "model configuration is not a JSON object";
        return std::nullopt;
    }
    auto it = cfg.find("standin");
    if (it != cfg.end()) {
        reader r{error};
        if (!r.read_block(*it, s)) return std::nullopt;
    }
    return s;
}

}  // namespace zelmot::pyrrow::detail
