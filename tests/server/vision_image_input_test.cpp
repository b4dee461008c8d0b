// The image step of a vision chat request: data URL refusals, base64, decoding, header-first limits, resize.
#include <gtest/gtest.h>

#include <cstring>

#include "support/vision_fixture.h"
#include "svr/svr_task.h"
#include "svr/vlm_vit/image_decode.h"
#include "svr/vlm_vit/image_input.h"

namespace vision_image_input_test {

namespace {

using namespace zelmot::drovik;
using vision_test::base64;
using vision_test::png;
using vision_test::png_url;
using vision_test::solid;

// Only the PNG signature and an IHDR chunk for a w x h 8-bit RGB image: enough for the header, no pixels.
std::string png_header_only(uint32_t w, uint32_t h) { return vision_test::png_header(w, h, 8, 2); }

std::string run(std::string url, server_task& task, uint64_t w = 4, uint64_t h = 3) {
    return load_request_image(url, w, h, task);
}

// The bytes of decode_base64_prefix on `text` from its start.
std::vector<uint8_t> base64_bytes(std::string text) {
    decode_base64_prefix(text, 0);
    return std::vector<uint8_t>(text.begin(), text.end());
}

TEST(VisionImageInput, RefusedUrlsAndImages) {
    const std::string red = base64(png(2, 2, solid(2, 2, 255, 0, 0)));
    const struct {
        std::string url;
        std::string message;
    } cases[] = {
        {"https://example.com/cat.png", "Invalid url value"},
        {"data:image/png;base64," + red + ",", "Invalid url value"},
        {"data:image/png;base64", "Invalid url value"},
        {"https://example.com/a,b.png", "Invalid url format: https://example.com/a"},
        {"data:text/plain;base64," + red, "Invalid url format: data:text/plain;base64"},
        {"data:image/png;charset=utf8," + red, "url must be base64 encoded"},
        {"data:image/webp;base64," + red, "image_url only support mime: image/jpeg;image/png"},
        {"data:image/png;base64,", "invalid image_url data, failed to decode image bytes"},
        {"data:image/png;base64," + base64("not an image at all"),
         "invalid image_url data, failed to decode image bytes"},
        {"data:image/png;base64," + red.substr(0, 8) + "\n" + red.substr(8),
         "invalid image_url data, failed to decode image bytes"},
        // Only PNG and JPEG bytes are decoded: a netpbm image is undecodable whatever it claims, and so is
        // a PNG of no columns or rows.
        {"data:image/png;base64," + base64("P6\n0 5\n255\n"),
         "invalid image_url data, failed to decode image bytes"},
        {"data:image/png;base64," + base64("P6\n2 2\n255\n" + std::string(12, '\x7f')),
         "invalid image_url data, failed to decode image bytes"},
        {"data:image/png;base64," + base64(png_header_only(0, 5)),
         "invalid image_url data, failed to decode image bytes"},
        {"data:image/png;base64," + base64(png_header_only(5, 0)),
         "invalid image_url data, failed to decode image bytes"},
        {"data:image/png;base64," + base64(png_header_only(7681, 10)),
         "image too large: 7681x10, maximum dimension is 7680"},
        {"data:image/png;base64," + base64(png_header_only(10, 7681)),
         "image too large: 10x7681, maximum dimension is 7680"},
        {"data:image/png;base64," + base64(png_header_only(7680, 4321)),
         "image resolution 7680x4321 (33185280 pixels) exceeds 8K UHD limit (33177600 pixels)"},
        // A file cut short fails, the JPEG one too (its decoder would otherwise invent the missing rows).
        {"data:image/jpeg;base64," + base64(vision_test::jpeg(16, 16, solid(16, 16, 9, 9, 9)).substr(0, 300)),
         "invalid image_url data, failed to decode image bytes"},
        {"data:image/png;base64," + base64(png(16, 16, solid(16, 16, 9, 9, 9)).substr(0, 60)),
         "invalid image_url data, failed to decode image bytes"},
        // Within the limits the header alone is decoded, and fails as a broken image.
        {"data:image/png;base64," + base64(png_header_only(7680, 4320)),
         "invalid image_url data, failed to decode image bytes"},
    };
    for (const auto& c : cases) {
        server_task task;
        EXPECT_EQ(run(c.url, task), c.message) << c.url.substr(0, 80);
        EXPECT_EQ(task.vlm_image_size, 0u);
    }
}

// The decode limit counts the bytes each pixel takes at the image's own channels and depth, from the
// header alone: an 8K image passes at up to four bytes per pixel, a deeper one is refused before decoding.
TEST(VisionImageInput, DecodeBytesCountChannelsAndDepth) {
    using vision_test::png_header;
    const std::string broken = "invalid image_url data, failed to decode image bytes";  // limits passed
    const struct {
        const char* name;
        std::string png;
        std::string message;
    } cases[] = {
        {"8-bit RGBA 8K", png_header(7680, 4320, 8, 6), broken},
        {"16-bit grey and alpha 8K", png_header(7680, 4320, 16, 4), broken},
        {"16-bit RGB 8K", png_header(7680, 4320, 16, 2),
         "image resolution 7680x4320 at 6 bytes per pixel (199065600 bytes) exceeds 8K UHD limit (132710400 "
         "bytes)"},
        {"16-bit RGBA 8K", png_header(7680, 4320, 16, 6),
         "image resolution 7680x4320 at 8 bytes per pixel (265420800 bytes) exceeds 8K UHD limit (132710400 "
         "bytes)"},
        {"16-bit RGBA just over", png_header(5761, 2880, 16, 6),
         "image resolution 5761x2880 at 8 bytes per pixel (132733440 bytes) exceeds 8K UHD limit (132710400 "
         "bytes)"},
        {"16-bit RGBA at the limit", png_header(5760, 2880, 16, 6), broken},
    };
    for (const auto& c : cases) {
        server_task task;
        EXPECT_EQ(run(png_url(c.png), task), c.message) << c.name;
        EXPECT_EQ(task.vlm_image_size, 0u);
    }

    // A small 16-bit image is decoded like any other.
    server_task task;
    ASSERT_EQ(run(png_url(vision_test::png16(3, 2, 3, 0xFFFF)), task), "");
    ASSERT_EQ(task.vlm_image_size, 4u * 3u * 3u);
    EXPECT_EQ(task.vlm_image[0], 255);
}

// Every PNG colour type and depth comes out as the same 8-bit RGB as before: 16-bit samples keep their
// high byte, grey is repeated, small depths are scaled to 0-255, palettes are looked up, alpha and tRNS
// are dropped without blending.
TEST(VisionImageInput, EveryPngKindDecodesToRgb8) {
    using vision_test::png_chunk;
    using vision_test::png_stored;
    const std::string palette = png_chunk("PLTE", "\x0a\x14\x1e\x28\x32\x3c");
    const struct {
        const char* name;
        std::string png;
        std::string rgb;
    } cases[] = {
        {"grey 8", png_stored(2, 1, 8, 0, "\x4d\x80"), "\x4d\x4d\x4d\x80\x80\x80"},
        {"grey 8 with tRNS", png_stored(1, 1, 8, 0, "\x4d", png_chunk("tRNS", std::string("\0\x4d", 2))),
         "\x4d\x4d\x4d"},
        {"grey 1", png_stored(2, 1, 1, 0, "\x80"), std::string("\xff\xff\xff\0\0\0", 6)},
        {"grey 4", png_stored(2, 1, 4, 0, "\x3c"), "\x33\x33\x33\xcc\xcc\xcc"},
        {"grey and alpha 8", png_stored(1, 1, 8, 4, std::string("\x0a\0", 2)), "\x0a\x0a\x0a"},
        {"grey and alpha 16", png_stored(1, 1, 16, 4, std::string("\x12\x34\0\0", 4)), "\x12\x12\x12"},
        {"RGB 16", png_stored(1, 1, 16, 2, "\x12\xff\x34\x01\x56\x80"), "\x12\x34\x56"},
        {"RGBA 8", png_stored(1, 1, 8, 6, std::string("\x01\x02\x03\0", 4)), "\x01\x02\x03"},
        {"palette 8 with tRNS",
         png_stored(2, 1, 8, 3, std::string("\x01\0", 2),
                    palette + png_chunk("tRNS", std::string("\0\x80", 2))),
         "\x28\x32\x3c\x0a\x14\x1e"},
        {"palette 2", png_stored(2, 1, 2, 3, "\x40", palette), "\x28\x32\x3c\x0a\x14\x1e"},
    };
    for (const auto& c : cases) {
        rgb8_image img;
        ASSERT_EQ(decode_request_image(reinterpret_cast<const uint8_t*>(c.png.data()), c.png.size(), img), "")
            << c.name;
        ASSERT_EQ(size_t(img.width) * size_t(img.height) * 3, c.rgb.size()) << c.name;
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(img.pixels.get()), c.rgb.size()), c.rgb)
            << c.name;
    }
}

// A JPEG's size is measured from its frame header before anything is decoded.
TEST(VisionImageInput, JpegLimitsComeFromItsHeader) {
    const std::string jpeg = vision_test::jpeg(8, 8, solid(8, 8, 0, 0, 250));
    const size_t frame = jpeg.find("\xFF\xC0");
    ASSERT_NE(frame, std::string::npos);
    auto sized = [&](uint16_t w, uint16_t h) {
        std::string j = jpeg;
        j[frame + 5] = char(h >> 8), j[frame + 6] = char(h & 0xFF);
        j[frame + 7] = char(w >> 8), j[frame + 8] = char(w & 0xFF);
        return "data:image/jpeg;base64," + base64(j);
    };
    server_task task;
    EXPECT_EQ(run(sized(7681, 10), task), "image too large: 7681x10, maximum dimension is 7680");
    EXPECT_EQ(run(sized(7680, 4321), task),
              "image resolution 7680x4321 (33185280 pixels) exceeds 8K UHD limit (33177600 pixels)");
    EXPECT_EQ(run(sized(8, 0), task), "invalid image_url data, failed to decode image bytes");
    EXPECT_EQ(task.vlm_image_size, 0u);
}

TEST(VisionImageInput, DecodesAndStretchesToTheEncoderSize) {
    server_task task;
    task.vlm_image.reset(new uint8_t[5]);  // an earlier buffer is replaced
    ASSERT_EQ(run(png_url(png(2, 2, solid(2, 2, 10, 200, 30))), task, 5, 3), "");
    ASSERT_EQ(task.vlm_image_size, 5u * 3u * 3u);
    for (uint64_t i = 0; i < task.vlm_image_size; i += 3) {
        ASSERT_EQ(task.vlm_image[i], 10);
        ASSERT_EQ(task.vlm_image[i + 1], 200);
        ASSERT_EQ(task.vlm_image[i + 2], 30);
    }

    // Left half black, right half white, stretched: the row goes from dark to light, top and bottom alike.
    std::vector<uint8_t> px;
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 4; ++x) px.insert(px.end(), 3, uint8_t(x < 2 ? 0 : 255));
    ASSERT_EQ(run(png_url(png(4, 2, px)), task, 8, 4), "");
    ASSERT_EQ(task.vlm_image_size, 8u * 4u * 3u);
    EXPECT_EQ(task.vlm_image[0], 0);
    EXPECT_EQ(task.vlm_image[7 * 3], 255);
    EXPECT_EQ(std::memcmp(task.vlm_image.get(), task.vlm_image.get() + 3 * 8 * 3, 8 * 3), 0);
}

TEST(VisionImageInput, FormatComesFromTheBytes) {
    const std::string jpeg = vision_test::jpeg(8, 8, solid(8, 8, 0, 0, 250));
    server_task task;
    ASSERT_EQ(run("data:image/png;base64," + base64(jpeg), task), "");  // a JPEG under a PNG header
    EXPECT_LT(task.vlm_image[0], 20);
    EXPECT_GT(task.vlm_image[2], 230);
    ASSERT_EQ(run("data:image/jpeg;x=image/png;base64," + base64(jpeg), task), "");
}

TEST(VisionImageInput, Base64StopsAtPaddingOrForeignCharacters) {
    EXPECT_EQ(base64_bytes("TWFu"), (std::vector<uint8_t>{'M', 'a', 'n'}));
    EXPECT_EQ(base64_bytes("TWE="), (std::vector<uint8_t>{'M', 'a'}));
    EXPECT_EQ(base64_bytes("TWE"), (std::vector<uint8_t>{'M', 'a'}));
    EXPECT_EQ(base64_bytes("TQ=="), (std::vector<uint8_t>{'M'}));
    EXPECT_EQ(base64_bytes("TQ"), (std::vector<uint8_t>{'M'}));
    EXPECT_EQ(base64_bytes("TWFu\nTWFu"), (std::vector<uint8_t>{'M', 'a', 'n'}));
    EXPECT_EQ(base64_bytes("T"), (std::vector<uint8_t>{}));
    EXPECT_EQ(base64_bytes("+/+/"), (std::vector<uint8_t>{0xfb, 0xff, 0xbf}));
    // From past a data URL's header, the bytes take the text's place.
    std::string url = "data:,TWFuTWE=";
    decode_base64_prefix(url, 6);
    EXPECT_EQ(url, "ManMa");

    // Padding or none, the image decodes the same.
    std::string bytes = png(3, 1, solid(3, 1, 1, 2, 3));
    while (bytes.size() % 3 == 0) bytes += '\0';  // trailing bytes after IEND are ignored by the decoder
    std::string text = base64(bytes);
    ASSERT_EQ(text.back(), '=');
    server_task a, b;
    ASSERT_EQ(run("data:image/png;base64," + text, a), "");
    while (text.back() == '=') text.pop_back();
    ASSERT_EQ(run("data:image/png;base64," + text, b), "");
    EXPECT_EQ(std::memcmp(a.vlm_image.get(), b.vlm_image.get(), a.vlm_image_size), 0);
}

}  // namespace

}  // namespace vision_image_input_test
