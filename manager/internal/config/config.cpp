// Loading system.yaml with case-blind names and weak typing, and saving it back atomically.
#include "internal/config/config.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "pkg/file_util/file_util.h"
#include "pkg/strutil/strutil.h"

namespace config {

Conf* GlobalConf = nullptr;

namespace {

// Nodes beyond the text's length that alias expansion may add.
constexpr int64_t kExpansionMargin = 10000;

namespace fs = std::filesystem;

// ---- how a plain scalar resolves (YAML 1.2 core schema) ----

bool isNullText(const std::string& s) {
    return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL";
}

std::optional<bool> boolText(const std::string& s) {
    if (s == "true" || s == "True" || s == "TRUE") return true;
    if (s == "false" || s == "False" || s == "FALSE") return false;
    return std::nullopt;
}

std::optional<int64_t> intText(const std::string& s) {
    if (s.empty()) return std::nullopt;
    size_t i = (s[0] == '+' || s[0] == '-') ? 1 : 0;
    int base = 10;
    if (s.size() > i + 2 && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'X'))
        base = 16;
    else if (s.size() > i + 2 && s[i] == '0' && (s[i + 1] == 'o' || s[i + 1] == 'O'))
        base = 8;
    else if (s.size() > i + 2 && s[i] == '0' && (s[i + 1] == 'b' || s[i + 1] == 'B'))
        base = 2;
    std::string digits = (base == 10 ? s.substr(i) : s.substr(i + 2));
    if (digits.empty()) return std::nullopt;
    for (char c : digits) {
        int v = std::isdigit(static_cast<unsigned char>(c))    ? c - '0'
                : std::isxdigit(static_cast<unsigned char>(c)) ? std::tolower(c) - 'a' + 10
                                                               : 99;
        if (v >= base) return std::nullopt;
    }
    errno = 0;
    long long v = std::strtoll(digits.c_str(), nullptr, base);
    if (errno == ERANGE) return std::nullopt;
    return s[0] == '-' ? -v : v;
}

// `f` without its fraction, held to the range of int64_t (NaN gives 0).
int64_t saturatedInt(double f) {
    if (std::isnan(f)) return 0;
    if (f >= 9223372036854775807.0) return INT64_MAX;
    if (f <= -9223372036854775808.0) return INT64_MIN;
    return static_cast<int64_t>(f);
}

std::optional<double> floatText(const std::string& s) {
    if (s.empty()) return std::nullopt;
    std::string l = strutil::ToLower(s);
    if (l == ".inf" || l == "+.inf" || l == "-.inf" || l == ".nan") return 0.0;
    bool digit = false;
    for (char c : s) {
        if (std::isdigit(static_cast<unsigned char>(c)))
            digit = true;
        else if (!std::strchr("+-.eE", c))
            return std::nullopt;
    }
    if (!digit) return std::nullopt;
    char* end = nullptr;
    double v = std::strtod(s.c_str(), &end);
    if (end != s.c_str() + s.size()) return std::nullopt;
    return v;
}

bool isPlain(const YAML::Node& n) { return n.Tag() == "?" || n.Tag().empty(); }

std::string goKind(const YAML::Node& n) {
    if (n.IsMap()) return "map";
    if (n.IsSequence()) return "slice";
    if (!isPlain(n)) return "string";
    const std::string& s = n.Scalar();
    if (boolText(s)) return "bool";
    if (intText(s)) return "int";
    if (floatText(s)) return "float64";
    return "string";
}

bool isNull(const YAML::Node& n) {
    return !n.IsDefined() || n.IsNull() || (n.IsScalar() && isPlain(n) && isNullText(n.Scalar()));
}

// ---- decoding with weak typing ----

struct Decoder {
    std::vector<std::string> errors;

    void text(const YAML::Node& n, const std::string& name, std::string& out) {
        if (isNull(n)) return;
        if (!n.IsScalar()) {
            errors.push_back(
                fmt::format("'{}' expected type 'string', got unconvertible type '{}'", name, goKind(n)));
            return;
        }
        const std::string& s = n.Scalar();
        if (!isPlain(n)) {
            out = s;
            return;
        }
        if (auto b = boolText(s)) {
            out = *b ? "1" : "0";
            return;
        }
        if (auto i = intText(s)) {
            out = std::to_string(*i);
            return;
        }
        out = s;
    }

    void integer(const YAML::Node& n, const std::string& name, int64_t& out) {
        if (isNull(n)) return;
        if (!n.IsScalar()) {
            errors.push_back(
                fmt::format("'{}' expected type 'int', got unconvertible type '{}'", name, goKind(n)));
            return;
        }
        const std::string& s = n.Scalar();
        if (isPlain(n)) {
            if (auto b = boolText(s)) {
                out = *b ? 1 : 0;
                return;
            }
            if (auto i = intText(s)) {
                out = *i;
                return;
            }
            if (auto f = floatText(s)) {
                out = saturatedInt(*f);
                return;
            }
        }
        if (s.empty()) {
            out = 0;
            return;
        }
        if (auto i = intText(s)) {
            out = *i;
            return;
        }
        errors.push_back(fmt::format(
            "cannot parse '{}' as int: strconv.ParseInt: parsing \"{}\": invalid syntax", name, s));
    }

    // The section's map, or an undefined node when it is absent; records an error for a non-map.
    YAML::Node section(const YAML::Node& doc, const std::string& name) {
        YAML::Node sec = doc[strutil::ToLower(name)];
        if (isNull(sec)) return YAML::Node();
        if (!sec.IsMap()) {
            errors.push_back(fmt::format("'{}' expected a map, got '{}'", name, goKind(sec)));
            return YAML::Node();
        }
        return sec;
    }
};

// Spends one unit of `budget` per node of `n`, aliases expanded, and stops once it is spent: false then.
// Nested aliases can stand for billions of nodes in a few hundred bytes.
bool expandsWithin(const YAML::Node& n, int64_t& budget) {
    if (--budget < 0) return false;
    if (n.IsMap()) {
        for (const auto& kv : n)
            if (!expandsWithin(kv.first, budget) || !expandsWithin(kv.second, budget)) return false;
    } else if (n.IsSequence()) {
        for (const auto& item : n)
            if (!expandsWithin(item, budget)) return false;
    }
    return true;
}

// Copies `n` with every map key in lower case, the way the reader keys its settings; of keys that meet in
// lower case the last value is kept, in the first one's place. Keys are found through a hash index and
// appended with force_insert: yaml-cpp's operator[] searches the map, which made loading quadratic.
YAML::Node lowerKeys(const YAML::Node& n) {
    if (n.IsMap()) {
        std::vector<std::pair<std::string, YAML::Node>> entries;
        std::unordered_map<std::string, size_t> index;
        for (const auto& kv : n) {
            std::string key = strutil::ToLower(kv.first.IsNull() ? "null" : kv.first.Scalar());
            auto [it, added] = index.emplace(key, entries.size());
            if (added)
                entries.emplace_back(std::move(key), lowerKeys(kv.second));
            else
                entries[it->second].second = lowerKeys(kv.second);
        }
        YAML::Node out(YAML::NodeType::Map);
        for (auto& [key, value] : entries) out.force_insert(key, value);
        return out;
    }
    if (n.IsSequence()) {
        YAML::Node out(YAML::NodeType::Sequence);
        for (const auto& item : n) out.push_back(lowerKeys(item));
        return out;
    }
    return n;
}

errs::Result<Conf> decode(const YAML::Node& doc) {
    Decoder d;
    Conf c;
    auto texts = [&](const char* secName,
                     std::initializer_list<std::pair<const char*, std::string*>> fields) {
        YAML::Node sec = d.section(doc, secName);
        if (!sec.IsDefined()) return;
        for (const auto& [key, out] : fields)
            d.text(sec[strutil::ToLower(key)], fmt::format("{}.{}", secName, key), *out);
    };
    if (YAML::Node log = d.section(doc, "log"); log.IsDefined()) {
        d.text(log["filepath"], "log.filePath", c.log.filePath);
        d.text(log["name"], "log.name", c.log.name);
        d.integer(log["maxsize"], "log.maxSize", c.log.maxSize);
        d.integer(log["maxage"], "log.maxAge", c.log.maxAge);
        d.integer(log["maxbackups"], "log.maxBackups", c.log.maxBackups);
    }
    texts("api", {{"host", &c.api.host}, {"port", &c.api.port}, {"linuxServerPort", &c.api.linuxServerPort}});
    texts("ragCms", {{"address", &c.ragCms.address}});
    texts("aiot", {{"address", &c.aiot.address}});
    texts("rag", {{"host", &c.rag.host}, {"port", &c.rag.port}});
    texts("system", {{"quorviType", &c.system.quorviType},
                     {"socType", &c.system.socType},
                     {"aiotSocType", &c.system.aiotSocType},
                     {"modelScopeAccessTokenEnc", &c.system.modelScopeAccessTokenEnc}});
    texts("auth", {{"address", &c.auth.address}});
    if (d.errors.empty()) return c;
    std::string msg = fmt::format("{} error(s) decoding:\n", d.errors.size());
    for (const auto& e : d.errors) msg += "\n* " + e;
    return errs::Error(msg);
}

// ---- writing ----

// True when a text written plain would read back as something other than that text.
bool needsQuotes(const std::string& s) {
    if (isNullText(s) || boolText(s) || intText(s) || floatText(s)) return true;
    static const char* const kOldBools[] = {"y", "n", "yes", "no", "on", "off"};
    std::string l = strutil::ToLower(s);
    return std::any_of(std::begin(kOldBools), std::end(kOldBools), [&](const char* b) { return l == b; });
}

// One scalar as YAML text: plain when that reads back as the same text, else double-quoted.
std::string scalarText(const std::string& s) {
    YAML::Emitter e;
    if (needsQuotes(s) || s.find('\n') != std::string::npos) e << YAML::DoubleQuoted;
    e << s;
    return e.c_str();
}

// A scalar kept from the file: plain ones as read (numbers stay numbers), quoted ones stay texts.
std::string keptScalar(const YAML::Node& n) {
    if (isNull(n)) return "null";
    if (isPlain(n)) {
        YAML::Emitter e;
        e << n.Scalar();
        return e.c_str();
    }
    return scalarText(n.Scalar());
}

// Key text of a map entry; a key written as null reads back as "null".
std::string keyText(const YAML::Node& k) { return k.IsNull() ? "null" : k.Scalar(); }

bool isBlock(const YAML::Node& n) { return (n.IsMap() || n.IsSequence()) && n.size() > 0; }

std::string indentOf(int n) { return std::string(static_cast<size_t>(n), ' '); }

// Block YAML of a value kept from the file, each line starting at `indent`; maps sorted by key.
std::string renderKept(const YAML::Node& n, int indent) {
    std::string out;
    if (n.IsMap()) {
        std::map<std::string, YAML::Node> sorted;
        for (const auto& kv : n) sorted[keyText(kv.first)] = kv.second;
        for (const auto& [k, v] : sorted) {
            out += indentOf(indent) + scalarText(k) + ":";
            if (isBlock(v))
                out += "\n" + renderKept(v, indent + 4);
            else
                out += " " +
                       (v.IsMap()        ? std::string("{}")
                        : v.IsSequence() ? std::string("[]")
                                         : keptScalar(v)) +
                       "\n";
        }
    } else if (n.IsSequence()) {
        for (const auto& item : n) {
            if (isBlock(item)) {
                std::string body = renderKept(item, indent + 2);
                out += indentOf(indent) + "- " + body.substr(static_cast<size_t>(indent) + 2);
            } else {
                out += indentOf(indent) + "- " +
                       (item.IsMap()        ? std::string("{}")
                        : item.IsSequence() ? std::string("[]")
                                            : keptScalar(item)) +
                       "\n";
            }
        }
    }
    return out;
}

using Section = std::vector<std::pair<const char*, std::string>>;  // key and its YAML text

std::map<std::string, Section> sections(const Conf& c) {
    auto texts = [](std::vector<std::pair<const char*, const std::string*>> fields) {
        Section s;
        for (const auto& [k, v] : fields) s.emplace_back(k, scalarText(*v));
        return s;
    };
    std::map<std::string, Section> w;
    w["log"] = {{"filePath", scalarText(c.log.filePath)},
                {"name", scalarText(c.log.name)},
                {"maxSize", std::to_string(c.log.maxSize)},
                {"maxAge", std::to_string(c.log.maxAge)},
                {"maxBackups", std::to_string(c.log.maxBackups)}};
    w["api"] =
        texts({{"host", &c.api.host}, {"port", &c.api.port}, {"linuxServerPort", &c.api.linuxServerPort}});
    w["ragcms"] = texts({{"address", &c.ragCms.address}});
    w["rag"] = texts({{"host", &c.rag.host}, {"port", &c.rag.port}});
    w["aiot"] = texts({{"address", &c.aiot.address}});
    w["system"] = texts({{"quorviType", &c.system.quorviType},
                         {"socType", &c.system.socType},
                         {"aiotSocType", &c.system.aiotSocType},
                         {"modelScopeAccessTokenEnc", &c.system.modelScopeAccessTokenEnc}});
    w["auth"] = texts({{"address", &c.auth.address}});
    return w;
}

// The whole file: the seven sections and the kept top-level keys, sorted, four-space block style.
std::string render(const YAML::Node& doc, const Conf& c) {
    auto known = sections(c);
    std::vector<std::pair<std::string, YAML::Node>> kept;  // the document's keys are already unique
    if (doc.IsMap())
        for (const auto& kv : doc)
            if (!known.count(keyText(kv.first))) kept.emplace_back(keyText(kv.first), kv.second);
    std::map<std::string, std::string> blocks;
    for (const auto& [name, fields] : known) {
        std::string text = name + ":\n";
        for (const auto& [k, v] : fields) text += "    " + std::string(k) + ": " + v + "\n";
        blocks[name] = text;
    }
    for (const auto& [key, value] : kept) {
        YAML::Node one(YAML::NodeType::Map);
        one.force_insert(key, value);
        blocks[key] = renderKept(one, 0);
    }
    std::string out;
    for (const auto& [_, text] : blocks) out += text;
    return out;
}

errs::Error readError(const std::string& path, const std::string& cause) {
    return errs::Error(fmt::format("read config file {}: {}", path, cause));
}

std::once_flag loadOnce;
errs::Error loadErr;
Reader globalReader;
Conf globalConf;
std::mutex writeMu;

}  // namespace

errs::Result<Loaded> LoadFile(const std::string& path) {
    std::string file = fs::path(path).filename().string();
    auto dot = file.rfind('.');
    std::string ext = dot == std::string::npos ? "" : file.substr(dot + 1);
    if (ext != "yaml" && ext != "yml")
        return readError(path, fmt::format("Unsupported Config Type \"{}\"", ext));

    auto read = file_util::ReadFile(path);
    if (!read.Ok()) return readError(path, read.Err().Message());
    const std::string& text = *read;

    YAML::Node doc;
    try {
        doc = YAML::Load(text);
    } catch (const YAML::Exception& e) {
        return readError(path,
                         fmt::format("While parsing config: yaml: line {}: {}", e.mark.line + 1, e.msg));
    }
    if (isNull(doc)) doc = YAML::Node(YAML::NodeType::Map);
    if (!doc.IsMap())
        return readError(
            path, fmt::format("While parsing config: yaml: cannot unmarshal !!{} into map", goKind(doc)));

    // Without aliases a document has fewer nodes than bytes; the margin leaves room for modest alias use.
    int64_t budget = kExpansionMargin + static_cast<int64_t>(text.size());
    if (!expandsWithin(doc, budget))
        return errs::Error(
            fmt::format("unmarshal config file {}: yaml: document contains excessive aliasing", path));

    Loaded loaded;
    loaded.reader.path = path;
    loaded.reader.doc = lowerKeys(doc);
    auto conf = decode(loaded.reader.doc);
    if (!conf.Ok())
        return errs::Error(fmt::format("unmarshal config file {}: {}", path, conf.Err().Message()));
    loaded.conf = *conf;
    return loaded;
}

errs::Error SaveFile(Reader& reader, const Conf& conf) {
    std::string data = render(reader.doc, conf);
    // Keep the document in step with what was written, as a later save starts from it.
    reader.doc = lowerKeys(YAML::Load(data));
    // A bind-mounted file or a read-only folder refuses the rename; the file is then rewritten in place.
    return file_util::ReplaceFile(reader.path, data, 0644, /*inPlaceFallback=*/true);
}

errs::Error Load() {
    std::call_once(loadOnce, [] {
        auto loaded = LoadFile(kConfigPath);
        if (!loaded.Ok()) {
            loadErr = loaded.Err();
            return;
        }
        globalReader = std::move(loaded->reader);
        globalConf = loaded->conf;
        GlobalConf = &globalConf;
    });
    return loadErr;
}

errs::Error SaveConfig() {
    std::lock_guard lk(writeMu);
    if (!GlobalConf) return errs::Error("config not loaded");
    return SaveFile(globalReader, *GlobalConf);
}

}  // namespace config
