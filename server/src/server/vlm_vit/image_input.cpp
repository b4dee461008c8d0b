// The image of a vision chat request: data URL checks, decoding with limits, and the stretch to the encoder
// size.
#include "svr/vlm_vit/image_input.h"

#include <stb/stb_image_resize.h>

#include <new>

#include "svr/svr_task.h"
#include "svr/vlm_vit/image_decode.h"

namespace zelmot::drovik {

namespace {

int base64_value(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

}  // namespace

std::vector<uint8_t> decode_base64_prefix(std::string_view text) {
    std::vector<uint8_t> out;
    out.reserve(text.size() / 4 * 3 + 3);
    uint32_t group = 0;
    int count = 0;
    for (const char ch : text) {
        const int v = base64_value(static_cast<unsigned char>(ch));
        if (v < 0) break;  // "=" or any character outside the alphabet ends the payload
        group = (group << 6) | static_cast<uint32_t>(v);
        if (++count == 4) {
            out.push_back(static_cast<uint8_t>(group >> 16));
            out.push_back(static_cast<uint8_t>(group >> 8));
            out.push_back(static_cast<uint8_t>(group));
            group = 0;
            count = 0;
        }
    }
    // A last group of k characters gives k - 1 bytes.
    if (count == 2) {
        out.push_back(static_cast<uint8_t>(group >> 4));
    } else if (count == 3) {
        out.push_back(static_cast<uint8_t>(group >> 10));
        out.push_back(static_cast<uint8_t>(group >> 2));
    }
    return out;
}

std::string load_request_image(const std::string& url, uint64_t img_w, uint64_t img_h, server_task& task) {
    const size_t comma = url.find(',');
    if (comma == std::string::npos || url.find(',', comma + 1) != std::string::npos)
        return "Invalid url value";
    const std::string_view header = std::string_view(url).substr(0, comma);
    if (!header.starts_with("data:image/")) return "Invalid url format: " + std::string(header);
    if (!header.ends_with("base64")) return "url must be base64 encoded";
    if (header.find("image/jpeg") == std::string::npos && header.find("image/png") == std::string::npos) {
        return "image_url only support mime: image/jpeg;image/png";
    }

    const std::vector<uint8_t> bytes = decode_base64_prefix(std::string_view(url).substr(comma + 1));
    rgb8_image decoded;
    if (std::string problem = decode_request_image(bytes.data(), bytes.size(), decoded); !problem.empty())
        return problem;

    const uint64_t out_bytes = img_w * img_h * 3;
    task.vlm_image.reset(new (std::nothrow) uint8_t[out_bytes]);
    task.vlm_image_size = 0;
    if (!task.vlm_image) return "failed to allocate memory for image processing";
    if (!stbir_resize_uint8(decoded.pixels.get(), decoded.width, decoded.height, 0, task.vlm_image.get(),
                            static_cast<int>(img_w), static_cast<int>(img_h), static_cast<int>(img_w * 3),
                            3)) {
        return "stbir_resize_uint8_linear failure";
    }
    task.vlm_image_size = out_bytes;
    return "";
}

}  // namespace zelmot::drovik
