// Test helper for the vision path: tiny fennic model descriptions, float tables, and PNG/JPEG data URLs.
#pragma once

#include <stb/stb_image_write.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace vision_test {

using nlohmann::ordered_json;

// A temporary folder holding one vision model's files; removed with the object.
class vision_files {
  public:
    vision_files() : dir_(drovik_test::make_temp_dir("drovik_vision_")) {}
    ~vision_files() {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    vision_files(const vision_files&) = delete;
    vision_files& operator=(const vision_files&) = delete;

    const std::string& dir() const { return dir_; }
    std::string path(const std::string& name) const { return dir_ + "/" + name; }

    // Writes raw bytes to name; returns the path.
    std::string write(const std::string& name, const std::string& bytes) const {
        std::ofstream(path(name), std::ios::binary) << bytes;
        return path(name);
    }

    // Writes `count` little-endian floats (a deterministic ramp from `seed`) to name; returns the path.
    std::string table(const std::string& name, uint64_t count, float seed = 0.25f) const {
        std::vector<float> v(count);
        for (uint64_t i = 0; i < count; ++i) v[i] = seed + 0.001f * static_cast<float>(i % 997);
        std::ofstream out(path(name), std::ios::binary);
        out.write(reinterpret_cast<const char*>(v.data()),
                  static_cast<std::streamsize>(v.size() * sizeof(float)));
        return path(name);
    }

    // A Qwen-style model description: pixel_values [patches, patch_len], the named extra inputs of
    // `extra_elements` floats each (shape [n]), and one output [rows, width].
    std::string model(const std::string& name, uint64_t patches, uint64_t patch_len,
                      const std::vector<std::string>& extra, uint64_t extra_elements, uint64_t rows,
                      uint64_t width, ordered_json fail = ordered_json::object()) const {
        ordered_json inputs = ordered_json::array();
        inputs.push_back({{"name", "pixel_values"}, {"shape", {patches, patch_len}}});
        for (const std::string& e : extra) inputs.push_back({{"name", e}, {"shape", {extra_elements}}});
        ordered_json doc = {
            {"inputs", inputs},
            {"outputs", ordered_json::array({{{"name", "image_embeds"}, {"shape", {rows, width}}}})},
            {"fail", std::move(fail)}};
        return write(name, doc.dump());
    }

    // A complete 56 x 56 Qwen2.5-VL (or Qwen3-VL) model set: 16 patches of 1176 floats, 4 output rows of
    // `width` floats, tables of 64 floats and masks of 256 floats. Returns the "vlm_model" block.
    ordered_json vlm_model(const std::string& type, uint64_t width) const {
        const bool q25 = type == "qwen2.5";
        std::vector<std::string> extra = {"position_ids_cos", "position_ids_sin"};
        if (q25) {
            extra.push_back("window_attention_mask");
            extra.push_back("full_attention_mask");
        }
        // Masks share the tables' element count here, so one shape serves every extra input.
        const std::string model_path = model("vit.json", 16, 1176, extra, 64, 4, width);
        ordered_json block = {{"type", type},
                              {"vision_model_path", model_path},
                              {"pos_embed_cos_path", table("cos.raw", 64, 0.5f)},
                              {"pos_embed_sin_path", table("sin.raw", 64, -0.5f)}};
        if (q25) {
            block["window_attention_mask_path"] = table("window.raw", 64, 1.0f);
            block["full_attention_mask_path"] = table("full.raw", 64, 2.0f);
        }
        block[type] = {{"img_h", 56}, {"img_w", 56}};
        return block;
    }

  private:
    std::string dir_;
};

// Standard base64 with "=" padding.
inline std::string base64(const std::string& bytes) {
    static const char* const abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        const uint32_t g = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8) | uint8_t(bytes[i + 2]);
        for (int s = 18; s >= 0; s -= 6) out += abc[(g >> s) & 63];
    }
    const size_t rest = bytes.size() - i;
    if (rest > 0) {
        uint32_t g = uint8_t(bytes[i]) << 16;
        if (rest == 2) g |= uint8_t(bytes[i + 1]) << 8;
        out += abc[(g >> 18) & 63];
        out += abc[(g >> 12) & 63];
        out += rest == 2 ? abc[(g >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

inline void append_bytes(void* context, void* data, int size) {
    static_cast<std::string*>(context)->append(static_cast<const char*>(data), static_cast<size_t>(size));
}

// A w x h PNG of RGB pixels (row-major, 3 bytes each).
inline std::string png(int w, int h, const std::vector<uint8_t>& rgb) {
    std::string out;
    stbi_write_png_to_func(append_bytes, &out, w, h, 3, rgb.data(), w * 3);
    return out;
}

// A w x h JPEG of RGB pixels.
inline std::string jpeg(int w, int h, const std::vector<uint8_t>& rgb) {
    std::string out;
    stbi_write_jpg_to_func(append_bytes, &out, w, h, 3, rgb.data(), 95);
    return out;
}

// A w x h image of one colour.
inline std::vector<uint8_t> solid(int w, int h, uint8_t r, uint8_t g, uint8_t b) {
    std::vector<uint8_t> px;
    for (int i = 0; i < w * h; ++i) px.insert(px.end(), {r, g, b});
    return px;
}

// CRC-32 of a PNG chunk (type and data).
inline uint32_t png_crc(const std::string& bytes) {
    uint32_t crc = 0xFFFFFFFFu;
    for (unsigned char c : bytes) {
        crc ^= c;
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return crc ^ 0xFFFFFFFFu;
}

inline std::string be32(uint32_t v) { return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; }

inline std::string png_chunk(const std::string& type, const std::string& data) {
    return be32(static_cast<uint32_t>(data.size())) + type + data + be32(png_crc(type + data));
}

// The PNG signature and IHDR of a w x h image with the given bit depth and colour type (2 RGB, 4 grey and
// alpha, 6 RGBA); nothing follows, which is enough for the header.
inline std::string png_header(uint32_t w, uint32_t h, int depth, int color_type) {
    std::string ihdr = be32(w) + be32(h) + char(depth) + char(color_type) + std::string(3, '\0');
    return std::string("\x89PNG\r\n\x1a\n", 8) + png_chunk("IHDR", ihdr);
}

// A whole PNG of the given depth and colour type whose rows (`rows`, h rows of equal length, without
// filter bytes) are stored without compression; `before_data` (PLTE, tRNS chunks) follows the header.
inline std::string png_stored(uint32_t w, uint32_t h, int depth, int color_type, const std::string& rows,
                              const std::string& before_data = "") {
    const size_t row_bytes = h == 0 ? 0 : rows.size() / h;
    std::string raw;
    for (uint32_t y = 0; y < h; ++y) raw += '\0' + rows.substr(y * row_bytes, row_bytes);  // filter: none
    std::string z = "\x78\x01";  // zlib header, then stored deflate blocks of at most 65535 bytes
    for (size_t at = 0; at < raw.size() || at == 0;) {
        const size_t n = std::min<size_t>(65535, raw.size() - at);
        const bool last = at + n == raw.size();
        z += char(last ? 1 : 0);
        z += {char(n & 0xFF), char(n >> 8), char(~n & 0xFF), char((~n >> 8) & 0xFF)};
        z += raw.substr(at, n);
        at += n;
        if (last) break;
    }
    uint32_t a = 1, b = 0;
    for (unsigned char c : raw) {
        a = (a + c) % 65521;
        b = (b + a) % 65521;
    }
    z += be32((b << 16) | a);
    return png_header(w, h, depth, color_type) + before_data + png_chunk("IDAT", z) + png_chunk("IEND", "");
}

// A whole w x h PNG with 16 bits per channel, every sample `value`, stored without compression.
inline std::string png16(uint32_t w, uint32_t h, int channels, uint16_t value) {
    const int color_type = channels == 4 ? 6 : channels == 2 ? 4 : 2;
    std::string rows;
    for (uint32_t i = 0; i < w * h * uint32_t(channels); ++i) rows += {char(value >> 8), char(value & 0xFF)};
    return png_stored(w, h, 16, color_type, rows);
}

// A data URL of PNG bytes.
inline std::string png_url(const std::string& png_bytes) {
    return "data:image/png;base64," + base64(png_bytes);
}

}  // namespace vision_test
