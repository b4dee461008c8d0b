// Decoding a request image's PNG or JPEG bytes to 8-bit RGB, the size limits checked from the header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace zelmot::drovik {

// An 8-bit RGB image: rows packed, top row first, 3 bytes per pixel.
struct rgb8_image {
    std::unique_ptr<uint8_t[]> pixels;
    int width = 0;
    int height = 0;
};

// The reply message for bytes that are no image we decode, or that fail to decode.
inline constexpr const char* IMAGE_UNDECODABLE = "invalid image_url data, failed to decode image bytes";

// The reply message for a header's width and height and the bytes a pixel takes at the image's own
// channels and depth, or empty when the image is within the limits.
std::string image_size_problem(int64_t width, int64_t height, int64_t bytes_per_pixel);

// Decodes bytes that begin with a PNG or a JPEG signature; anything else is IMAGE_UNDECODABLE without
// reaching a decoder. Limits are applied from the header before any pixel buffer is allocated.
// Empty on success (out filled), else the reply message (out left empty). Thread-safe.
std::string decode_request_image(const uint8_t* data, size_t size, rgb8_image& out);

// The PNG and JPEG halves of decode_request_image, same contract, for bytes of their own format.
std::string decode_png_rgb8(const uint8_t* data, size_t size, rgb8_image& out);
std::string decode_jpeg_rgb8(const uint8_t* data, size_t size, rgb8_image& out);

}  // namespace zelmot::drovik
