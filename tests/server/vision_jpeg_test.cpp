// The JPEG decoder: 8K files of every layout fit its memory bound, and files whose scans stop early fail.
#include <gtest/gtest.h>

#include <string>

#include "support/flat_jpeg.h"
#include "svr/vlm_vit/image_decode.h"

namespace vision_jpeg_test {

namespace {

using namespace zelmot::drovik;
using vision_test::end_after_scans;
using vision_test::flat_jpeg;
using vision_test::jpeg_layout;

std::string decode(const std::string& bytes, rgb8_image& img) {
    return decode_request_image(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), img);
}

// Every pixel of img is grey, checked at every `step`-th pixel.
::testing::AssertionResult all_grey(const rgb8_image& img, uint8_t grey, size_t step = 1) {
    const size_t pixels = size_t(img.width) * size_t(img.height);
    for (size_t i = 0; i < pixels; i += step) {
        for (int c = 0; c < 3; ++c) {
            const uint8_t v = img.pixels[i * 3 + c];
            if (v != grey) return ::testing::AssertionFailure() << "pixel " << i << " has " << int(v);
        }
    }
    return ::testing::AssertionSuccess();
}

// An 8K progressive 4:4:4 file, made once: it takes a second or two.
const std::string& progressive_8k() {
    static const std::string jpeg =
        flat_jpeg({.width = 7680, .height = 4320, .layout = jpeg_layout::PROGRESSIVE, .subsampled = false});
    return jpeg;
}

// The largest image accepted decodes in every layout, the progressive 4:4:4 one included, whose
// coefficients alone take about 199 MB.
TEST(VisionJpeg, EightKDecodesInEveryLayout) {
    const struct {
        const char* name;
        jpeg_layout layout;
        bool subsampled;
    } cases[] = {
        {"progressive 4:4:4", jpeg_layout::PROGRESSIVE, false},
        {"progressive 4:2:0", jpeg_layout::PROGRESSIVE, true},
        {"baseline 4:4:4", jpeg_layout::BASELINE, false},
    };
    for (const auto& c : cases) {
        const bool first = c.layout == jpeg_layout::PROGRESSIVE && !c.subsampled;
        const std::string jpeg =
            first
                ? progressive_8k()
                : flat_jpeg({.width = 7680, .height = 4320, .layout = c.layout, .subsampled = c.subsampled});
        rgb8_image img;
        ASSERT_EQ(decode(jpeg, img), "") << c.name;
        EXPECT_EQ(img.width, 7680) << c.name;
        EXPECT_EQ(img.height, 4320) << c.name;
        EXPECT_TRUE(all_grey(img, 200, 7919)) << c.name;
    }
}

// Whole files decode, also with bytes between two markers, which libjpeg only warns about.
TEST(VisionJpeg, WholeFilesDecode) {
    const std::string progressive =
        flat_jpeg({.width = 40, .height = 24, .layout = jpeg_layout::PROGRESSIVE});
    std::string extraneous = progressive;
    extraneous.insert(vision_test::next_scan(extraneous, 0), "junk");
    const struct {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"progressive 4:4:4", progressive},
        {"progressive 4:2:0",
         flat_jpeg({.width = 40, .height = 24, .layout = jpeg_layout::PROGRESSIVE, .subsampled = true})},
        {"one scan per component",
         flat_jpeg({.width = 40, .height = 24, .layout = jpeg_layout::COMPONENT_SCANS})},
        {"baseline", flat_jpeg({.width = 40, .height = 24})},
        {"bytes before a marker", extraneous},
    };
    for (const auto& c : cases) {
        rgb8_image img;
        ASSERT_EQ(decode(c.bytes, img), "") << c.name;
        ASSERT_EQ(img.width, 40) << c.name;
        EXPECT_TRUE(all_grey(img, 200)) << c.name;
    }
}

// A file whose data stops before every coefficient of every component has come is refused, whether its
// end marker comes early or it has none: decoding it would show the missing part as filler.
TEST(VisionJpeg, FilesThatEndEarlyAreRefused) {
    const std::string progressive =
        flat_jpeg({.width = 40, .height = 24, .layout = jpeg_layout::PROGRESSIVE});
    const std::string baseline = flat_jpeg({.width = 40, .height = 24});
    const size_t sos = vision_test::next_scan(baseline, 0);
    const size_t data = sos + 2 + ((uint8_t(baseline[sos + 2]) << 8) | uint8_t(baseline[sos + 3]));
    const size_t baseline_mid = (data + vision_test::scan_end(baseline, sos)) / 2;
    const struct {
        const char* name;
        std::string bytes;
    } cases[] = {
        // Only the DC scan: every component seen, no AC coefficient.
        {"progressive, first scan", end_after_scans(progressive, 1)},
        // Luma's coefficients 6 to 63 never come.
        {"progressive, four scans of ten", end_after_scans(progressive, 4)},
        {"progressive 4:2:0, first scan",
         end_after_scans(
             flat_jpeg({.width = 40, .height = 24, .layout = jpeg_layout::PROGRESSIVE, .subsampled = true}),
             1)},
        {"luma scan only",
         end_after_scans(flat_jpeg({.width = 40, .height = 24, .layout = jpeg_layout::COMPONENT_SCANS}), 1)},
        {"baseline cut in its scan, then an end marker", baseline.substr(0, baseline_mid) + "\xFF\xD9"},
        {"baseline cut in its scan", baseline.substr(0, baseline_mid)},
        {"progressive cut in a scan", progressive.substr(0, progressive.size() - 40)},
    };
    for (const auto& c : cases) {
        rgb8_image img;
        EXPECT_EQ(decode(c.bytes, img), IMAGE_UNDECODABLE) << c.name;
        EXPECT_EQ(img.pixels, nullptr) << c.name;
    }
    // The same shape at 8K: a half of the file that would decode to a whole canvas of filler.
    const std::string first_scan_8k = end_after_scans(progressive_8k(), 1);
    rgb8_image img;
    EXPECT_EQ(decode(first_scan_8k, img), IMAGE_UNDECODABLE) << first_scan_8k.size() << " bytes";
}

}  // namespace

}  // namespace vision_jpeg_test
