// The length of JSON text found without making it, so that a writer can bound a file before its text
// exists.
#include <algorithm>
#include <memory>

#include "pkg/file_util/file_util.h"

namespace file_util {
namespace {

// Counts what the serializer writes instead of keeping it.
class CountingOutput : public nlohmann::detail::output_adapter_protocol<char> {
  public:
    explicit CountingOutput(bool escapeHtml) : escapeHtml_(escapeHtml) {}
    void write_character(char c) override { count_ += length(c); }
    void write_characters(const char* s, std::size_t n) override {
        if (!escapeHtml_) {
            count_ += n;
            return;
        }
        for (std::size_t i = 0; i < n; ++i) count_ += length(s[i]);
    }
    size_t count() const { return count_; }

  private:
    // "<", ">" and "&" become six-character escapes, as EncodeJson writes them.
    size_t length(char c) const { return escapeHtml_ && (c == '<' || c == '>' || c == '&') ? 6 : 1; }
    bool escapeHtml_;
    size_t count_ = 0;
};

}  // namespace

size_t EncodedJsonSize(const nlohmann::ordered_json& value, const JsonStyle& style) {
    auto out = std::make_shared<CountingOutput>(style.escapeHtml);
    nlohmann::detail::serializer<nlohmann::ordered_json> writer(
        out, ' ', nlohmann::ordered_json::error_handler_t::replace);
    writer.dump(value, style.indent > 0, false, static_cast<unsigned int>(std::max(style.indent, 0)));
    return out->count() + (style.trailingNewline ? 1 : 0);
}

}  // namespace file_util
