// PNG bytes to 8-bit RGB with libpng: errors come back as a failure, never as an exit or a message.
#include <png.h>

#include <cstring>
#include <new>

#include "svr/vlm_vit/image_decode.h"

namespace zelmot::drovik {

namespace {

// Owns libpng's structures and the input being read.
struct png_reader {
    png_structp png = nullptr;
    png_infop info = nullptr;
    const uint8_t* data = nullptr;
    size_t size = 0;
    size_t at = 0;
    ~png_reader() { png_destroy_read_struct(&png, &info, nullptr); }
};

[[noreturn]] void on_png_error(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void on_png_warning(png_structp, png_const_charp) {}

void read_from_memory(png_structp png, png_bytep into, size_t length) {
    auto* r = static_cast<png_reader*>(png_get_io_ptr(png));
    if (length > r->size - r->at) png_error(png, "truncated");
    std::memcpy(into, r->data + r->at, length);
    r->at += length;
}

// The same leniency as the decoder this one replaced: checksums are not checked, and no ancillary chunk but
// tRNS is read (text and colour profiles would otherwise be inflated and kept, outside the image bound).
void set_reading_rules(png_structp png) {
    png_set_crc_action(png, PNG_CRC_QUIET_USE, PNG_CRC_QUIET_USE);
    png_set_option(png, PNG_IGNORE_ADLER32, PNG_OPTION_ON);
    png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, nullptr, -1);
}

// Every colour type and depth to RGB8: 16-bit samples keep their high byte, grey is repeated, palettes
// are looked up, alpha is dropped without blending.
void set_rgb8_transforms(png_structp png, png_infop info) {
    const int color_type = png_get_color_type(png, info);
    if (png_get_bit_depth(png, info) == 16) png_set_strip_16(png);
    if (color_type == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
    if ((color_type & PNG_COLOR_MASK_COLOR) == 0) {
        png_set_expand_gray_1_2_4_to_8(png);
        png_set_gray_to_rgb(png);
    }
    png_set_strip_alpha(png);
}

uint32_t be32_at(const uint8_t* p) {
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}

// Reads the size from the header chunk alone, as the decoder this one replaced measured it: the limits
// hold however little data follows. IMAGE_UNDECODABLE for a missing or invalid header, else the size
// message or empty.
std::string png_header_problem(const uint8_t* data, size_t size) {
    constexpr size_t kHeaderEnd = 8 + 8 + 13;
    if (size < kHeaderEnd || be32_at(data + 8) != 13 || std::memcmp(data + 12, "IHDR", 4) != 0)
        return IMAGE_UNDECODABLE;
    const uint32_t w = be32_at(data + 16);
    const uint32_t h = be32_at(data + 20);
    const int depth = data[24];
    const int color_type = data[25];
    static constexpr int kChannels[7] = {1, 0, 3, 3, 2, 0, 4};  // by colour type; 0: no such type
    if (w == 0 || h == 0 || color_type > 6 || kChannels[color_type] == 0) return IMAGE_UNDECODABLE;
    if (depth != 1 && depth != 2 && depth != 4 && depth != 8 && depth != 16) return IMAGE_UNDECODABLE;
    return image_size_problem(w, h, int64_t{kChannels[color_type]} * (depth == 16 ? 2 : 1));
}

enum class png_outcome { DECODED, FAILED };

// Decodes into out. Only trivially destructible locals live here: libpng leaves through longjmp.
png_outcome read_png(png_reader& r, rgb8_image& out) {
    if (setjmp(png_jmpbuf(r.png))) return png_outcome::FAILED;
    png_set_read_fn(r.png, &r, read_from_memory);
    set_reading_rules(r.png);
    png_read_info(r.png, r.info);
    const png_uint_32 w = png_get_image_width(r.png, r.info);
    const png_uint_32 h = png_get_image_height(r.png, r.info);

    set_rgb8_transforms(r.png, r.info);
    const int passes = png_set_interlace_handling(r.png);
    png_read_update_info(r.png, r.info);
    const size_t row_bytes = size_t{w} * 3;
    if (png_get_rowbytes(r.png, r.info) != row_bytes) return png_outcome::FAILED;
    out.pixels.reset(new (std::nothrow) uint8_t[row_bytes * h]);
    if (!out.pixels) return png_outcome::FAILED;
    // Interlaced passes fill the same rows in turn.
    for (int pass = 0; pass < passes; ++pass) {
        for (png_uint_32 y = 0; y < h; ++y) png_read_row(r.png, out.pixels.get() + row_bytes * y, nullptr);
    }
    out.width = static_cast<int>(w);
    out.height = static_cast<int>(h);
    return png_outcome::DECODED;
}

}  // namespace

std::string decode_png_rgb8(const uint8_t* data, size_t size, rgb8_image& out) {
    out = rgb8_image{};
    if (std::string problem = png_header_problem(data, size); !problem.empty()) return problem;
    png_reader r;
    r.data = data;
    r.size = size;
    r.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, on_png_error, on_png_warning);
    if (r.png) r.info = png_create_info_struct(r.png);
    if (!r.info || read_png(r, out) != png_outcome::DECODED) {
        out = rgb8_image{};
        return IMAGE_UNDECODABLE;
    }
    return "";
}

}  // namespace zelmot::drovik
