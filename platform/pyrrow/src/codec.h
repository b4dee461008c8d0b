// Internal: the stand-in tokenizer's reversible text <-> id mapping (one character per id).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zelmot::pyrrow::detail {

inline constexpr int32_t TOKEN_ENDOFTEXT = 151643;
inline constexpr int32_t TOKEN_IM_START = 151644;
inline constexpr int32_t TOKEN_IM_END = 151645;
inline constexpr int32_t TOKEN_VISION_START = 151652;
inline constexpr int32_t TOKEN_VISION_END = 151653;
inline constexpr int32_t TOKEN_IMAGE_PAD = 151655;
// Ids below this have a row in the token-embedding table.
inline constexpr int32_t TABLE_ROWS = 151660;

// Ids of `text`: each special text is one id; every other character (a whole UTF-8 sequence) is one
// id; an invalid byte becomes U+FFFD.
void encode_text(const std::string& text, std::vector<int32_t>& ids);

// Appends the text of one id; false for an id that is no token.
bool append_id_text(int32_t id, std::string& out);

// Number of characters (code points) in valid UTF-8 `text`, and its last `count` characters.
std::string utf8_tail(const std::string& text, size_t count);

}  // namespace zelmot::pyrrow::detail
