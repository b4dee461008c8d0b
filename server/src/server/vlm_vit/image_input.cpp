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

void decode_base64_prefix(std::string& text, size_t from) {
    // Each group of four characters read gives three bytes, written behind what is still to be read.
    size_t out = 0;
    const auto put = [&](uint32_t byte) { text[out++] = static_cast<char>(static_cast<uint8_t>(byte)); };
    uint32_t group = 0;
    int count = 0;
    for (size_t i = from; i < text.size(); ++i) {
        const int v = base64_value(static_cast<unsigned char>(text[i]));
        if (v < 0) break;  // "=" or any character outside the alphabet ends the payload
        group = (group << 6) | static_cast<uint32_t>(v);
        if (++count == 4) {
            put(group >> 16);
            put(group >> 8);
            put(group);
            group = 0;
            count = 0;
        }
    }
    // A last group of k characters gives k - 1 bytes.
    if (count == 2) {
        put(group >> 4);
    } else if (count == 3) {
        put(group >> 10);
        put(group >> 2);
    }
    text.resize(out);
}

std::string load_request_image(std::string& url, uint64_t img_w, uint64_t img_h, server_task& task) {
    const size_t comma = url.find(',');
    if (comma == std::string::npos || url.find(',', comma + 1) != std::string::npos)
        return "Invalid url value";
    const std::string_view header = std::string_view(url).substr(0, comma);
    if (!header.starts_with("data:image/")) return "Invalid url format: " + std::string(header);
    if (!header.ends_with("base64")) return "url must be base64 encoded";
    if (header.find("image/jpeg") == std::string::npos && header.find("image/png") == std::string::npos) {
        return "image_url only support mime: image/jpeg;image/png";
    }

    decode_base64_prefix(url, comma + 1);
    rgb8_image decoded;
    const auto* bytes = reinterpret_cast<const uint8_t*>(url.data());
    if (std::string problem = decode_request_image(bytes, url.size(), decoded); !problem.empty())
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
