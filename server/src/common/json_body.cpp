// Request bodies as JSON: the parse stops at the nesting and value bounds before it builds past them,
// and the value is built in time that grows linearly with the body.
#include "common/json_body.h"

#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

namespace zelmot::drovik {
namespace {

using nlohmann::ordered_json;

// Members an object collects before its keys are indexed; below this a scan is cheaper than a hash.
constexpr size_t kIndexFrom = 16;

// Members a top-level object can gain without growing: the ordered map's elements have const keys, so
// growing copies every member's value, the whole tree.
constexpr size_t kRootRoom = 4;

// One array or object being built. An object's members wait in a plain vector (its elements move when it
// grows) and enter the ordered map once, already unique, when the object closes.
struct open_value {
    bool is_object = false;
    ordered_json::array_t items;                                // an array's elements
    std::vector<std::pair<std::string, ordered_json>> members;  // an object's members, in first-seen order
    std::unordered_map<std::string, size_t> index;              // key to member position, from kIndexFrom on
    std::string key;                                            // the key whose value comes next

    // Position of key among the members, or members.size().
    size_t find(const std::string& name) const {
        if (members.size() >= kIndexFrom) {
            const auto it = index.find(name);
            return it == index.end() ? members.size() : it->second;
        }
        for (size_t i = 0; i < members.size(); ++i) {
            if (members[i].first == name) return i;
        }
        return members.size();
    }

    // A repeated key keeps its first position and takes the later value, as the library's own parse does.
    void add_member(ordered_json&& value) {
        const size_t at = find(key);
        if (at < members.size()) {
            members[at].second = std::move(value);
            return;
        }
        members.emplace_back(std::move(key), std::move(value));
        if (members.size() == kIndexFrom) {
            for (size_t i = 0; i < members.size(); ++i) index.emplace(members[i].first, i);
        } else if (members.size() > kIndexFrom) {
            index.emplace(members.back().first, members.size() - 1);
        }
    }

    // The finished array or object, with `room` for more members when it is an object.
    ordered_json close(size_t room) {
        if (!is_object) {
            ordered_json out(ordered_json::value_t::array);
            out.get_ref<ordered_json::array_t&>().swap(items);
            return out;
        }
        ordered_json out(ordered_json::value_t::object);
        auto& map = out.get_ref<ordered_json::object_t&>();
        // Reserved, so the map's elements (whose const keys make them copy on growth) never move.
        map.reserve(members.size() + room);
        for (auto& member : members) map.emplace_back(std::move(member.first), std::move(member.second));
        return out;
    }
};
static_assert(std::is_nothrow_move_constructible_v<open_value>, "the open stack must move, not copy");

// SAX handler that builds an ordered_json value without the ordered map's linear search per new member,
// which made an object of n members cost n * n / 2 key comparisons.
class linear_builder {
  public:
    bool null() { return count() && add(ordered_json(nullptr)); }
    bool boolean(bool v) { return count() && add(ordered_json(v)); }
    bool number_integer(ordered_json::number_integer_t v) { return count() && add(ordered_json(v)); }
    bool number_unsigned(ordered_json::number_unsigned_t v) { return count() && add(ordered_json(v)); }
    bool number_float(ordered_json::number_float_t v, const std::string&) {
        return count() && add(ordered_json(v));
    }
    // The lexer clears its buffer before each token, so the text may be taken instead of copied.
    bool string(std::string& v) { return count() && add(ordered_json(std::move(v))); }
    // JSON text has no binary values.
    bool binary(ordered_json::binary_t&) { return false; }
    bool start_object(std::size_t) { return open(true); }
    bool key(std::string& k) {
        open_.back().key = std::move(k);
        return true;
    }
    bool end_object() { return close(); }
    bool start_array(std::size_t) { return open(false); }
    bool end_array() { return close(); }
    bool parse_error(std::size_t, const std::string&, const ordered_json::exception&) { return false; }

    // The whole value, once the parse has succeeded.
    ordered_json take() { return std::move(root_); }
    // True when the parse stopped at the value bound.
    bool too_many_values() const { return values_ > MAX_REQUEST_JSON_VALUES; }

  private:
    // Counts one more value; false past the bound, which stops the parse before the value is built.
    bool count() { return ++values_ <= MAX_REQUEST_JSON_VALUES; }
    // Nothing deeper than the bound is ever built: the parse stops there.
    bool open(bool is_object) {
        if (open_.size() >= MAX_REQUEST_JSON_DEPTH || !count()) return false;
        open_.emplace_back();
        open_.back().is_object = is_object;
        return true;
    }
    bool close() {
        ordered_json done = open_.back().close(open_.size() == 1 ? kRootRoom : 0);
        open_.pop_back();
        return add(std::move(done));
    }
    bool add(ordered_json&& value) {
        if (open_.empty()) {
            root_ = std::move(value);
        } else if (open_.back().is_object) {
            open_.back().add_member(std::move(value));
        } else {
            open_.back().items.push_back(std::move(value));
        }
        return true;
    }

    std::vector<open_value> open_;
    ordered_json root_;
    size_t values_ = 0;
};

}  // namespace

parsed_json_body parse_json_body(const std::string& content_type, const std::string& body) {
    parsed_json_body out;
    out.error = "no valid json data found.";
    if (content_type.find("application/json") == std::string::npos) return out;
    linear_builder builder;
    if (!ordered_json::sax_parse(body, &builder, ordered_json::input_format_t::json, /*strict=*/true,
                                 /*ignore_comments=*/false)) {
        if (builder.too_many_values()) {
            out.error = "json data has more than " + std::to_string(MAX_REQUEST_JSON_VALUES) + " values.";
        }
        return out;
    }
    out.value = builder.take();
    out.error.clear();
    return out;
}

}  // namespace zelmot::drovik
