// The stand-in tokenizer: code points as ids, the chat special texts as single ids.
#include "codec.h"

#include <cstring>

namespace zelmot::pyrrow::detail {
namespace {

// One entry per special text; encode_text tries them in this order at each '<' and takes the first
// whose whole text matches there.
struct special_text {
    const char* text;
    int32_t id;
};

constexpr special_text SPECIALS[] = {
    {"<|endoftext|>", TOKEN_ENDOFTEXT},   {"<|im_start|>", TOKEN_IM_START},
    {"<|im_end|>", TOKEN_IM_END},         {"<|vision_start|>", TOKEN_VISION_START},
    {"<|vision_end|>", TOKEN_VISION_END}, {"<|image_pad|>", TOKEN_IMAGE_PAD},
};

// Code points from FIRST_SPECIAL up are shifted above the special ids so every id stays unique.
constexpr int32_t FIRST_SPECIAL = TOKEN_ENDOFTEXT;
// Shifted ids start at TABLE_ROWS, above every special id: code point 151643 becomes id 151660 and
// U+10FFFF becomes 1114128, so shifted characters never have a table row.
constexpr int32_t SHIFTED_BASE = TABLE_ROWS;
constexpr uint32_t MAX_CODE_POINT = 0x10FFFF;
constexpr uint32_t REPLACEMENT = 0xFFFD;

int32_t id_of_code_point(uint32_t cp) {
    if (cp < static_cast<uint32_t>(FIRST_SPECIAL)) return static_cast<int32_t>(cp);
    return SHIFTED_BASE + static_cast<int32_t>(cp - FIRST_SPECIAL);
}

// Decodes one UTF-8 sequence at text[i]; returns its length, 0 when invalid.
size_t read_utf8(const std::string& text, size_t i, uint32_t& cp) {
    const auto b = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
    // Only called with i < text.size(), as the loop in encode_text keeps, so b(i) is in range.
    const unsigned char c = b(i);
    size_t len = 0;
    uint32_t min = 0;
    if (c < 0x80) {
        cp = c;
        return 1;
    }
    // The lead byte fixes the length and its payload bits; min is the smallest code point that
    // length may carry and is used to refuse overlong forms.
    if ((c & 0xE0) == 0xC0) {
        len = 2;
        cp = c & 0x1F;
        min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
        len = 3;
        cp = c & 0x0F;
        min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
        len = 4;
        cp = c & 0x07;
        min = 0x10000;
    } else
        return 0;
    // A sequence cut off by the end of the text is invalid rather than read past the end.
    if (i + len > text.size()) return 0;
    for (size_t k = 1; k < len; ++k) {
        if ((b(i + k) & 0xC0) != 0x80) return 0;
        // Each continuation byte adds six bits: E2 82 AC gives 0x2, then 0x82, then 0x20AC.
        cp = (cp << 6) | (b(i + k) & 0x3F);
    }
    // Overlong forms (C0 80 yields 0, below min 0x80), values past U+10FFFF and the UTF-16
    // surrogate range all count as invalid.
    if (cp < min || cp > MAX_CODE_POINT || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return len;
}

// Expects a value of at most U+10FFFF outside the surrogates; append_id_text checks both before
// calling.
void append_utf8(uint32_t cp, std::string& out) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

}  // namespace

void encode_text(const std::string& text, std::vector<int32_t>& ids) {
    size_t i = 0;
    while (i < text.size()) {
        // Special texts are only looked for at '<', so one that appears inside ordinary text also
        // becomes its single special id.
        if (text[i] == '<') {
            bool matched = false;
            for (const special_text& s : SPECIALS) {
                size_t n = std::strlen(s.text);
                if (text.compare(i, n, s.text) == 0) {
                    ids.push_back(s.id);
                    i += n;
                    matched = true;
                    break;
                }
            }
            if (matched) continue;
        }
        uint32_t cp = 0;
        size_t len = read_utf8(text, i, cp);
        // An invalid byte consumes exactly one byte, so decoding the ids gives U+FFFD there
        // instead of the original byte.
        if (len == 0) {
            cp = REPLACEMENT;
            len = 1;
        }
        ids.push_back(id_of_code_point(cp));
        i += len;
    }
}

bool append_id_text(int32_t id, std::string& out) {
    if (id < 0) return false;
    // Ids below the first special id are code points themselves; the surrogate range lies inside
    // this band and has no character.
    if (id < FIRST_SPECIAL) {
        if (id >= 0xD800 && id <= 0xDFFF) return false;
        append_utf8(static_cast<uint32_t>(id), out);
        return true;
    }
    // Ids between the first special id and SHIFTED_BASE that are not in SPECIALS, such as 151646,
    // are no token.
    if (id < SHIFTED_BASE) {
        for (const special_text& s : SPECIALS)
            if (s.id == id) {
                out += s.text;
                return true;
            }
        return false;
    }
    // Undoes id_of_code_point: id 151660 gives back code point 151643.
    const uint64_t cp = static_cast<uint64_t>(id - SHIFTED_BASE) + FIRST_SPECIAL;
    if (cp > MAX_CODE_POINT) return false;
    append_utf8(static_cast<uint32_t>(cp), out);
    return true;
}

// Walks back from the end counting lead bytes; count 0 gives an empty string and a count past the
// number of characters gives the whole text.
std::string utf8_tail(const std::string& text, size_t count) {
    size_t start = text.size();
    size_t seen = 0;
    while (start > 0 && seen < count) {
        --start;
        // Continuation bytes belong to the character that starts before them.
        if ((static_cast<unsigned char>(text[start]) & 0xC0) != 0x80) ++seen;
    }
    // For "aé" (61 C3 A9) and count 1, start stops at the C3 byte and the result is "é".
    return text.substr(start);
}

}  // namespace zelmot::pyrrow::detail
