// The image of a vision chat request: data URL checks, base64 and image decoding, limits and the resize.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zelmot::drovik {

struct server_task;

// Limits on a decoded request image, in pixels.
inline constexpr int64_t IMAGE_MIN_SIDE = 1;
inline constexpr int64_t IMAGE_MAX_SIDE = 7680;
inline constexpr int64_t IMAGE_MAX_PIXELS = 7680LL * 4320LL;
// Largest decode of a request image in bytes: the pixels of an 8K image at four 8-bit channels. Deeper
// images (16 bits per channel) hold more bytes per pixel and so fewer pixels.
inline constexpr int64_t IMAGE_MAX_DECODE_BYTES = IMAGE_MAX_PIXELS * 4;

// Standard-alphabet base64 decode of `text` from `from` on, which stops quietly at the first "=" or
// character outside the alphabet. In place: the bytes replace the text, which is cut to them (a data URL
// may be most of a body, and its bytes are never longer than its text).
void decode_base64_prefix(std::string& text, size_t from);

// Checks the data URL, decodes its image (limits applied from the header before decoding: sides, pixels
// and the bytes the decode takes at the image's own channels and bit depth) and stretches
// it to img_w x img_h RGB8 into task.vlm_image / vlm_image_size. Empty on success, else the reply message.
// Once the URL's header has passed, `url` is decoded in place and holds the image file's bytes after.
std::string load_request_image(std::string& url, uint64_t img_w, uint64_t img_h, server_task& task);

}  // namespace zelmot::drovik
