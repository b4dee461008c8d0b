// Which bytes reach an image decoder (PNG and JPEG by signature only), and the size limits they share.
#include "svr/vlm_vit/image_decode.h"

#include <fmt/format.h>

#include <cstring>

#include "svr/vlm_vit/image_input.h"

namespace zelmot::drovik {

namespace {

constexpr unsigned char kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
// Start of image, then the first byte of a marker.
constexpr unsigned char kJpegSignature[3] = {0xFF, 0xD8, 0xFF};

bool starts_with(const uint8_t* data, size_t size, const unsigned char* prefix, size_t length) {
    return size >= length && std::memcmp(data, prefix, length) == 0;
}

}  // namespace

std::string image_size_problem(int64_t width, int64_t height, int64_t bytes_per_pixel) {
    const int64_t w = width;
    const int64_t h = height;
    if (w < IMAGE_MIN_SIDE || h < IMAGE_MIN_SIDE) {
        return fmt::format("image too small: {}x{}, minimum is {}x{}", w, h, IMAGE_MIN_SIDE, IMAGE_MIN_SIDE);
    }
    if (w > IMAGE_MAX_SIDE || h > IMAGE_MAX_SIDE) {
        return fmt::format("image too large: {}x{}, maximum dimension is {}", w, h, IMAGE_MAX_SIDE);
    }
    if (w * h > IMAGE_MAX_PIXELS) {
        return fmt::format("image resolution {}x{} ({} pixels) exceeds 8K UHD limit ({} pixels)", w, h, w * h,
                           IMAGE_MAX_PIXELS);
    }
    const int64_t bytes = w * h * bytes_per_pixel;
    if (bytes > IMAGE_MAX_DECODE_BYTES) {
        return fmt::format(
            "image resolution {}x{} at {} bytes per pixel ({} bytes) exceeds 8K UHD limit ({} bytes)", w, h,
            bytes_per_pixel, bytes, IMAGE_MAX_DECODE_BYTES);
    }
    return "";
}

std::string decode_request_image(const uint8_t* data, size_t size, rgb8_image& out) {
    // The data URL's media type is not trusted either way: a JPEG named image/png decodes as a JPEG.
    if (starts_with(data, size, kPngSignature, sizeof kPngSignature)) return decode_png_rgb8(data, size, out);
    if (starts_with(data, size, kJpegSignature, sizeof kJpegSignature))
        return decode_jpeg_rgb8(data, size, out);
    return IMAGE_UNDECODABLE;
}

}  // namespace zelmot::drovik
