// Test helper: grey JPEG files of any size made with libjpeg's compressor straight from coefficients (fast
// even at 8K), in the layouts a decoder must handle, and cuts of them at a scan's end.
#pragma once

#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <string>
// jpeglib.h needs FILE declared first.
#include <jpeglib.h>

namespace vision_test {

// How a flat JPEG is laid out.
enum class jpeg_layout {
    BASELINE,         // one interleaved scan
    COMPONENT_SCANS,  // sequential, one scan per component
    PROGRESSIVE,      // libjpeg's standard progressive script (ten scans for three components)
};

struct flat_jpeg_spec {
    int width = 16;
    int height = 16;
    jpeg_layout layout = jpeg_layout::BASELINE;
    bool subsampled = false;  // 4:2:0 when true, else 4:4:4
    uint8_t grey = 200;       // every pixel's red, green and blue
};

// A w x h YCbCr JPEG in which every pixel is `grey`: only each luma block's DC is set, and with every
// quantizer 1 a DC of (grey - 128) * 8 decodes to that grey.
inline std::string flat_jpeg(const flat_jpeg_spec& s) {
    jpeg_compress_struct c{};
    jpeg_error_mgr err{};
    c.err = jpeg_std_error(&err);
    jpeg_create_compress(&c);
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&c, &buffer, &size);
    c.image_width = static_cast<JDIMENSION>(s.width);
    c.image_height = static_cast<JDIMENSION>(s.height);
    c.input_components = 3;
    c.in_color_space = JCS_RGB;
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, 100, TRUE);
    const int f = s.subsampled ? 2 : 1;
    c.comp_info[0].h_samp_factor = c.comp_info[0].v_samp_factor = f;
    // Kept by libjpeg until the file is written.
    const jpeg_scan_info one_per_component[3] = {
        {1, {0}, 0, 63, 0, 0}, {1, {1}, 0, 63, 0, 0}, {1, {2}, 0, 63, 0, 0}};
    if (s.layout == jpeg_layout::PROGRESSIVE) jpeg_simple_progression(&c);
    if (s.layout == jpeg_layout::COMPONENT_SCANS) {
        c.scan_info = one_per_component;
        c.num_scans = 3;
    }
    jvirt_barray_ptr arrays[3];
    JDIMENSION columns[3], rows[3];
    for (int i = 0; i < 3; ++i) {
        const jpeg_component_info& ci = c.comp_info[i];
        const auto blocks = [&](int pixels, int factor) {
            const JDIMENSION b = static_cast<JDIMENSION>((pixels * factor + 8 * f - 1) / (8 * f));
            return (b + factor - 1) / factor * factor;
        };
        columns[i] = blocks(s.width, ci.h_samp_factor);
        rows[i] = blocks(s.height, ci.v_samp_factor);
        arrays[i] = c.mem->request_virt_barray(reinterpret_cast<j_common_ptr>(&c), JPOOL_IMAGE, TRUE,
                                               columns[i], rows[i], ci.v_samp_factor);
    }
    c.mem->realize_virt_arrays(reinterpret_cast<j_common_ptr>(&c));
    for (JDIMENSION y = 0; y < rows[0]; ++y) {
        JBLOCKARRAY row =
            c.mem->access_virt_barray(reinterpret_cast<j_common_ptr>(&c), arrays[0], y, 1, TRUE);
        for (JDIMENSION x = 0; x < columns[0]; ++x) row[0][x][0] = static_cast<JCOEF>((s.grey - 128) * 8);
    }
    jpeg_write_coefficients(&c, arrays);
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    std::string out(reinterpret_cast<const char*>(buffer), size);
    free(buffer);
    return out;
}

// The offset of the next scan header at or after the marker at `at`, walking whole marker segments.
inline size_t next_scan(const std::string& jpeg, size_t at) {
    while (at + 4 <= jpeg.size() && uint8_t(jpeg[at]) == 0xFF) {
        const uint8_t marker = uint8_t(jpeg[at + 1]);
        if (marker == 0xDA) return at;
        at += marker == 0xD8 ? 2 : 2 + ((uint8_t(jpeg[at + 2]) << 8) | uint8_t(jpeg[at + 3]));
    }
    return std::string::npos;
}

// Where the entropy-coded data of the scan whose header starts at `sos` ends: at the first marker that is
// not a stuffed byte or a restart.
inline size_t scan_end(const std::string& jpeg, size_t sos) {
    const size_t length = (uint8_t(jpeg[sos + 2]) << 8) | uint8_t(jpeg[sos + 3]);
    for (size_t i = sos + 2 + length; i + 1 < jpeg.size(); ++i) {
        const uint8_t next = uint8_t(jpeg[i + 1]);
        if (uint8_t(jpeg[i]) == 0xFF && next != 0x00 && (next < 0xD0 || next > 0xD7)) return i;
    }
    return jpeg.size();
}

// The file up to the end of its first `scans` scans, then an end-of-image marker: a well-formed file whose
// other scans never arrive.
inline std::string end_after_scans(const std::string& jpeg, int scans) {
    size_t at = 0;
    for (int i = 0; i < scans; ++i) at = scan_end(jpeg, next_scan(jpeg, at));
    return jpeg.substr(0, at) + "\xFF\xD9";
}

}  // namespace vision_test
