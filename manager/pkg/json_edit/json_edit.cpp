// Span-based JSON edits: the text is checked once, then walked token by token to the value's span.
#include "pkg/json_edit/json_edit.h"

#include <fmt/format.h>

#include <vector>

#include "pkg/file_util/file_util.h"

namespace json_edit {
namespace {

using nlohmann::ordered_json;

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

size_t skipBlanks(std::string_view s, size_t i) {
    while (i < s.size() && isBlank(s[i])) ++i;
    return i;
}

// One past the closing quote of the string that starts at s[i].
size_t stringEnd(std::string_view s, size_t i) {
    for (++i; i < s.size(); ++i) {
        if (s[i] == '\\')
            ++i;
        else if (s[i] == '"')
            return i + 1;
    }
    return s.size();
}

// One past the value that starts at s[i]. The text is known to be valid JSON, so brackets are counted
// with strings skipped, which needs no stack however deep the value nests.
size_t valueEnd(std::string_view s, size_t i) {
    if (s[i] == '"') return stringEnd(s, i);
    if (s[i] != '{' && s[i] != '[') {
        while (i < s.size() && !isBlank(s[i]) && s[i] != ',' && s[i] != '}' && s[i] != ']') ++i;
        return i;
    }
    size_t depth = 0;
    for (; i < s.size(); ++i) {
        if (s[i] == '"') {
            i = stringEnd(s, i) - 1;
        } else if (s[i] == '{' || s[i] == '[') {
            ++depth;
        } else if ((s[i] == '}' || s[i] == ']') && --depth == 0) {
            return i + 1;
        }
    }
    return s.size();
}

std::string encode(const ordered_json& v) {
    return file_util::EncodeJson(v, {.indent = 0, .escapeHtml = false, .trailingNewline = false});
}

// Where one object member lies in the text.
struct Member {
    size_t lead = 0;        // start of the blanks before the name
    size_t nameStart = 0;   // the name's opening quote
    size_t valueStart = 0;  // first byte of the value
    size_t valueEnd = 0;    // one past the value
};

// The members of the object that opens at s[open], in text order.
std::vector<Member> membersOf(std::string_view s, size_t open) {
    std::vector<Member> out;
    size_t i = skipBlanks(s, open + 1);
    size_t lead = open + 1;
    while (s[i] != '}') {
        Member m;
        m.lead = lead;
        m.nameStart = i;
        size_t colon = skipBlanks(s, stringEnd(s, i));
        m.valueStart = skipBlanks(s, colon + 1);
        m.valueEnd = valueEnd(s, m.valueStart);
        out.push_back(m);
        i = skipBlanks(s, m.valueEnd);
        if (s[i] == ',') lead = ++i;
        i = skipBlanks(s, i);
    }
    return out;
}

std::string memberName(std::string_view s, const Member& m) {
    size_t end = stringEnd(s, m.nameStart);
    return ordered_json::parse(s.substr(m.nameStart, end - m.nameStart)).get<std::string>();
}

std::vector<std::string_view> splitPath(std::string_view path) {
    std::vector<std::string_view> out;
    size_t i = 0;
    for (;;) {
        size_t dot = path.find('.', i);
        out.push_back(path.substr(i, dot == std::string_view::npos ? std::string_view::npos : dot - i));
        if (dot == std::string_view::npos) return out;
        i = dot + 1;
    }
}

// `value` wrapped in one object per segment from `from` on: {"a":{"b":value}}.
std::string nestedText(const std::vector<std::string_view>& segs, size_t from, const ordered_json& value) {
    std::string inner = encode(value);
    for (size_t k = segs.size(); k-- > from;) inner = "{" + encode(std::string(segs[k])) + ":" + inner + "}";
    return inner;
}

// The text that a new member `segs[from]` holding `value` takes, with objects for the remaining segments.
std::string newMemberText(const std::vector<std::string_view>& segs, size_t from, const ordered_json& value,
                          std::string_view separator) {
    return encode(std::string(segs[from])) + std::string(separator) + nestedText(segs, from + 1, value);
}

// Adds member segs[from] to the object that opens at doc[open], laid out like its last member.
std::string insertMember(std::string_view doc, size_t open, const std::vector<std::string_view>& segs,
                         size_t from, const ordered_json& value) {
    auto members = membersOf(doc, open);
    std::string out(doc);
    if (members.empty()) {
        out.insert(open + 1, newMemberText(segs, from, value, ":"));
        return out;
    }
    const Member& last = members.back();
    std::string_view lead = doc.substr(last.lead, last.nameStart - last.lead);
    size_t nameEnd = stringEnd(doc, last.nameStart);
    std::string_view separator = doc.substr(nameEnd, last.valueStart - nameEnd);
    out.insert(last.valueEnd, "," + std::string(lead) + newMemberText(segs, from, value, separator));
    return out;
}

// Start of element `index` of the array that opens at doc[open], or npos when it has fewer elements.
size_t elementStart(std::string_view doc, size_t open, size_t index) {
    size_t i = skipBlanks(doc, open + 1);
    for (size_t k = 0; doc[i] != ']'; ++k) {
        if (k == index) return i;
        i = skipBlanks(doc, valueEnd(doc, i));
        if (doc[i] == ',') i = skipBlanks(doc, i + 1);
    }
    return std::string_view::npos;
}

errs::Result<size_t> parseIndex(std::string_view seg) {
    size_t n = 0;
    if (seg.empty() || seg.size() > 9) return errs::Error(fmt::format("invalid array index \"{}\"", seg));
    for (char c : seg) {
        if (c < '0' || c > '9') return errs::Error(fmt::format("invalid array index \"{}\"", seg));
        n = n * 10 + static_cast<size_t>(c - '0');
    }
    return n;
}

// Where a path leads in a text.
struct Place {
    size_t at = std::string_view::npos;  // start of the value there, or npos when `edited` holds the result
    std::string edited;
};

// Where the value at `path` starts in `doc` (valid JSON), or, when the path ends in a member to create or
// crosses a null, the whole text with `value` put there.
errs::Result<Place> locate(std::string_view doc, std::string_view path, const ordered_json& value) {
    auto segs = splitPath(path);
    for (auto seg : segs) {
        if (seg.empty()) return errs::Error(fmt::format("empty segment in path \"{}\"", path));
    }
    size_t at = skipBlanks(doc, 0);
    for (size_t k = 0; k < segs.size(); ++k) {
        if (doc[at] == '{') {
            size_t found = std::string_view::npos;
            for (const auto& m : membersOf(doc, at)) {
                if (memberName(doc, m) == segs[k]) found = m.valueStart;
            }
            if (found == std::string_view::npos)
                return Place{.edited = insertMember(doc, at, segs, k, value)};
            at = found;
        } else if (doc[at] == '[') {
            auto index = parseIndex(segs[k]);
            if (!index.Ok()) return index.Err();
            at = elementStart(doc, at, *index);
            if (at == std::string_view::npos)
                return errs::Error(fmt::format("array index {} out of range", segs[k]));
        } else if (doc.substr(at, 4) == "null") {
            // A null member counts as missing: it becomes the objects the rest of the path needs.
            return Place{.edited = std::string(doc.substr(0, at)) + nestedText(segs, k, value) +
                                   std::string(doc.substr(at + 4))};
        } else {
            return errs::Error(fmt::format("cannot set \"{}\": a scalar value is in the way", path));
        }
    }
    return Place{.at = at, .edited = {}};
}

}  // namespace

errs::Result<std::string> Set(std::string_view doc, std::string_view path, const ordered_json& value) {
    if (!ordered_json::accept(doc)) return errs::Error("invalid JSON text");
    auto place = locate(doc, path, value);
    if (!place.Ok()) return place.Err();
    if (place->at == std::string_view::npos) return std::move(place->edited);
    std::string out(doc.substr(0, place->at));
    out += encode(value);
    out += doc.substr(valueEnd(doc, place->at));
    return out;
}

errs::Result<std::string> SetElements(std::string_view doc, std::string_view path,
                                      const std::vector<ordered_json>& values) {
    if (values.empty()) return std::string(doc);
    if (!ordered_json::accept(doc)) return errs::Error("invalid JSON text");
    auto place = locate(doc, path, values.front());
    if (!place.Ok()) return place.Err();
    if (place->at == std::string_view::npos || doc[place->at] != '[')
        return errs::Error(fmt::format("cannot set the elements of \"{}\": no array is there", path));
    std::string out;
    size_t kept = 0;  // what is copied so far
    size_t i = skipBlanks(doc, place->at + 1);
    for (size_t k = 0; k < values.size(); ++k) {
        if (doc[i] == ']') return errs::Error(fmt::format("array index {} out of range", k));
        out += doc.substr(kept, i - kept);
        out += encode(values[k]);
        kept = valueEnd(doc, i);
        i = skipBlanks(doc, kept);
        if (doc[i] == ',') i = skipBlanks(doc, i + 1);
    }
    out += doc.substr(kept);
    return out;
}

}  // namespace json_edit
