// Writes the seed images: PNGs through libpng, JPEGs through libjpeg-turbo and stb's writer.
#include "seed_images.h"

#include <png.h>
#include <stb/stb_image_write.h>

#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
// jpeglib.h needs FILE declared first.
#include <jpeglib.h>

namespace fuzz_image {

namespace {

// A deterministic pattern of sample bytes, different per row, column and channel.
std::vector<uint8_t> pattern(size_t row_bytes, int rows, int salt) {
    // Sized at row_bytes × rows, e.g. 13-pixel RGB rows at depth 8 over 7 rows: 39 × 7 = 273
    // bytes.
    std::vector<uint8_t> v(row_bytes * static_cast<size_t>(rows));
    // Mixes the index, the row number (i / row_bytes) and the salt, then XORs with i >> 3. For
    // example, i = 0 with salt 5 gives 5.
    for (size_t i = 0; i < v.size(); ++i)
        v[i] = static_cast<uint8_t>((i * 37 + i / row_bytes * 101 + salt) ^ (i >> 3));
    return v;
}

// libpng's write callback. It appends each piece of output to the std::string that write_png
// registers as the io pointer.
void append_png(png_structp png, png_bytep data, size_t length) {
    static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<const char*>(data), length);
}

// One PNG variant: the colour type and bit depth given to IHDR, Adam7 interlacing or none, and
// whether a tRNS chunk is written.
struct png_kind {
    int color_type;
    int depth;
    bool interlaced;
    bool trns;
};

// Samples per pixel for each PNG colour type. Grey and palette both take the default of 1, since a
// palette index is one sample.
int png_channels(int color_type) {
    switch (color_type) {
        case PNG_COLOR_TYPE_RGB:
            return 3;
        case PNG_COLOR_TYPE_GRAY_ALPHA:
            return 2;
        case PNG_COLOR_TYPE_RGB_ALPHA:
            return 4;
        default:
            return 1;
    }
}

void set_png_extras(png_structp png, png_infop info, const png_kind& k) {
    if (k.color_type == PNG_COLOR_TYPE_PALETTE) {
        // All 256 entries are filled, but only 1 << depth are stored, e.g. 4 for depth 2, so every
        // index a pixel can hold has an entry.
        png_color palette[256];
        for (int i = 0; i < 256; ++i) palette[i] = {uint8_t(i * 7), uint8_t(255 - i), uint8_t(i * 13)};
        png_set_PLTE(png, info, palette, 1 << k.depth);
        if (k.trns) {
            // Alpha is given for the first four palette entries only. Under PNG's rules, later
            // entries stay opaque.
            png_byte alpha[4] = {0, 80, 160, 255};
            png_set_tRNS(png, info, alpha, 4, nullptr);
        }
    } else if (k.trns) {
        png_color_16 key{};
        // All four key fields are set, so one key serves both grey images (gray) and RGB images
        // (red, green, blue).
        key.gray = key.red = key.green = key.blue = 1;
        png_set_tRNS(png, info, nullptr, 0, &key);
    }
}

std::string write_png(int w, int h, const png_kind& k) {
    std::string out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    // libpng reports errors by longjmp to here. The partial output is dropped and an empty string
    // is returned.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return "";
    }
    // Output goes into `out` through append_png rather than a file.
    png_set_write_fn(png, &out, append_png, nullptr);
    // IHDR, PLTE and tRNS must all be set before png_write_info, which writes them ahead of the
    // image data.
    png_set_IHDR(png, info, w, h, k.depth, k.color_type,
                 k.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    set_png_extras(png, info, k);
    png_write_info(png, info);
    // Bits are rounded up to whole bytes: 13 pixels of depth-1 grey take 13 bits, and (13 + 7) / 8
    // = 2 bytes.
    const size_t row_bytes = (size_t(w) * png_channels(k.color_type) * k.depth + 7) / 8;
    // The salt depends on colour type and depth, e.g. RGB (type 2) at depth 8 gives 2 × 17 + 8 =
    // 42.
    std::vector<uint8_t> px = pattern(row_bytes, h, k.color_type * 17 + k.depth);
    // png_write_image takes one pointer per row. All of them point into px, which must outlive the
    // call.
    std::vector<png_bytep> rows(static_cast<size_t>(h));
    for (int y = 0; y < h; ++y) rows[size_t(y)] = px.data() + row_bytes * size_t(y);
    png_write_image(png, rows.data());
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    return out;
}

// One JPEG variant: the input and file colour spaces, the first component's sampling, progressive
// or arithmetic coding, and the restart interval in MCUs, where 0 means none.
struct jpeg_kind {
    const char* name;
    J_COLOR_SPACE in;   // input samples
    J_COLOR_SPACE out;  // the file's colour space
    int h_samp;         // first component's factors
    int v_samp;
    bool progressive;
    bool arithmetic;
    unsigned restart;
};

// Channels of a libjpeg colour space: 1 for grey, 4 for CMYK and YCCK, and 3 otherwise.
int jpeg_components(J_COLOR_SPACE space) {
    return space == JCS_GRAYSCALE ? 1 : space == JCS_CMYK || space == JCS_YCCK ? 4 : 3;
}

std::string write_jpeg(int w, int h, const jpeg_kind& k) {
    jpeg_compress_struct c{};
    jpeg_error_mgr err{};
    // libjpeg's standard error manager exits the process on a fatal error, so no failure return is
    // written here.
    c.err = jpeg_std_error(&err);
    jpeg_create_compress(&c);
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    // The library allocates and grows the buffer and sets buffer and size when compression
    // finishes. It is released with std::free below.
    jpeg_mem_dest(&c, &buffer, &size);
    c.image_width = static_cast<JDIMENSION>(w);
    c.image_height = static_cast<JDIMENSION>(h);
    c.input_components = jpeg_components(k.in);
    c.in_color_space = k.in;
    // jpeg_set_defaults reads in_color_space, so the input fields are set first. Colour space,
    // quality and sampling are overridden afterwards.
    jpeg_set_defaults(&c);
    jpeg_set_colorspace(&c, k.out);
    jpeg_set_quality(&c, 90, TRUE);
    // Only component 0's factors change. The other components keep what jpeg_set_colorspace gave
    // them, so 2 × 2 here yields 4:2:0 for YCbCr.
    c.comp_info[0].h_samp_factor = k.h_samp;
    c.comp_info[0].v_samp_factor = k.v_samp;
    // Builds a progressive scan script for the colour space already set, so this call must come
    // after jpeg_set_colorspace.
    if (k.progressive) jpeg_simple_progression(&c);
    c.arith_code = k.arithmetic ? TRUE : FALSE;
    c.restart_interval = k.restart;
    jpeg_start_compress(&c, TRUE);
    // Samples are interleaved, e.g. 21 RGB pixels give 63 bytes per row.
    const size_t row_bytes = size_t(w) * size_t(c.input_components);
    // Every JPEG seed uses the salt w + h, which is 40 for 21 × 19.
    std::vector<uint8_t> px = pattern(row_bytes, h, w + h);
    // next_scanline advances by the rows each jpeg_write_scanlines call accepted.
    while (c.next_scanline < c.image_height) {
        JSAMPROW row = px.data() + row_bytes * c.next_scanline;
        jpeg_write_scanlines(&c, &row, 1);
    }
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    // The compressed bytes are copied out before the library's buffer is freed.
    std::string out(reinterpret_cast<const char*>(buffer), size);
    std::free(buffer);
    return out;
}

// stb's write callback. It appends each piece to the std::string passed as context.
void append_stb(void* context, void* data, int size) {
    static_cast<std::string*>(context)->append(static_cast<const char*>(data), static_cast<size_t>(size));
}

// Adds 17 kinds at 13 × 7, an odd width so rows of sub-byte depths end mid-byte, and then a 1 × 1
// RGB image.
void add_png_seeds(std::vector<seed_image>& seeds) {
    const png_kind kinds[] = {
        {PNG_COLOR_TYPE_GRAY, 1, false, false},       {PNG_COLOR_TYPE_GRAY, 2, true, false},
        {PNG_COLOR_TYPE_GRAY, 4, false, true},        {PNG_COLOR_TYPE_GRAY, 8, false, true},
        {PNG_COLOR_TYPE_GRAY, 16, true, false},       {PNG_COLOR_TYPE_RGB, 8, false, false},
        {PNG_COLOR_TYPE_RGB, 8, true, true},          {PNG_COLOR_TYPE_RGB, 16, false, false},
        {PNG_COLOR_TYPE_PALETTE, 1, false, false},    {PNG_COLOR_TYPE_PALETTE, 2, false, true},
        {PNG_COLOR_TYPE_PALETTE, 4, true, false},     {PNG_COLOR_TYPE_PALETTE, 8, false, true},
        {PNG_COLOR_TYPE_GRAY_ALPHA, 8, false, false}, {PNG_COLOR_TYPE_GRAY_ALPHA, 16, true, false},
        {PNG_COLOR_TYPE_RGB_ALPHA, 8, false, false},  {PNG_COLOR_TYPE_RGB_ALPHA, 16, false, false},
        {PNG_COLOR_TYPE_RGB_ALPHA, 8, true, false},
    };
    for (const png_kind& k : kinds) {
        // The name gives the colour type number, the depth and the flags, e.g. "png type 3 depth 4
        // interlaced".
        const std::string name = "png type " + std::to_string(k.color_type) + " depth " +
                                 std::to_string(k.depth) + (k.interlaced ? " interlaced" : "") +
                                 (k.trns ? " tRNS" : "");
        seeds.push_back({name, write_png(13, 7, k)});
    }
    seeds.push_back({"png 1x1 RGB", write_png(1, 1, {PNG_COLOR_TYPE_RGB, 8, false, false})});
}

void add_jpeg_seeds(std::vector<seed_image>& seeds) {
    // Neither 21 nor 19 is a multiple of 8, so every kind has partial blocks at the right and
    // bottom edges.
    const jpeg_kind kinds[] = {
        {"jpeg 4:2:0", JCS_RGB, JCS_YCbCr, 2, 2, false, false, 0},
        {"jpeg 4:4:4", JCS_RGB, JCS_YCbCr, 1, 1, false, false, 0},
        {"jpeg 4:2:2", JCS_RGB, JCS_YCbCr, 2, 1, false, false, 0},
        {"jpeg 4:4:0", JCS_RGB, JCS_YCbCr, 1, 2, false, false, 0},
        {"jpeg progressive 4:2:0", JCS_RGB, JCS_YCbCr, 2, 2, true, false, 0},
        {"jpeg progressive 4:4:4", JCS_RGB, JCS_YCbCr, 1, 1, true, false, 0},
        {"jpeg restarts", JCS_RGB, JCS_YCbCr, 2, 2, false, false, 2},
        {"jpeg grey", JCS_GRAYSCALE, JCS_GRAYSCALE, 1, 1, false, false, 0},
        {"jpeg grey progressive", JCS_GRAYSCALE, JCS_GRAYSCALE, 1, 1, true, false, 0},
        {"jpeg RGB", JCS_RGB, JCS_RGB, 1, 1, false, false, 0},
        {"jpeg CMYK", JCS_CMYK, JCS_CMYK, 1, 1, false, false, 0},
        {"jpeg YCCK", JCS_CMYK, JCS_YCCK, 2, 2, false, false, 0},
        {"jpeg arithmetic", JCS_RGB, JCS_YCbCr, 2, 2, false, true, 0},
    };
    for (const jpeg_kind& k : kinds) seeds.push_back({k.name, write_jpeg(21, 19, k)});
}

// The kinds the tests write: solid colours and halves through stb's writer.
void add_stb_seeds(std::vector<seed_image>& seeds) {
    std::vector<uint8_t> px;
    // 64 blue pixels serve as the 8 × 8 JPEG. The 2 × 2 PNG below reads only the first 4 of them.
    for (int i = 0; i < 64; ++i) px.insert(px.end(), {0, 0, 250});
    std::string jpeg95, jpeg80, png;
    stbi_write_jpg_to_func(append_stb, &jpeg95, 8, 8, 3, px.data(), 95);
    std::vector<uint8_t> halves;
    // A 16 × 16 image whose left 8 columns are black and right 8 columns are white.
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x) halves.insert(halves.end(), 3, uint8_t(x < 8 ? 0 : 255));
    stbi_write_jpg_to_func(append_stb, &jpeg80, 16, 16, 3, halves.data(), 80);
    // The stride of 6 bytes is 2 pixels × 3 channels.
    stbi_write_png_to_func(append_stb, &png, 2, 2, 3, px.data(), 6);
    seeds.push_back({"stb jpeg 8x8 blue q95", jpeg95});
    seeds.push_back({"stb jpeg 16x16 halves q80", jpeg80});
    seeds.push_back({"stb png 2x2", png});
}

}  // namespace

// Seeds come in a fixed order: PNG kinds, then JPEG kinds, then stb's. run_compare prints them in
// this order, and the fuzz harness picks seeds by index, so changing the order changes the inputs
// an rng seed yields.
std::vector<seed_image> make_seed_images() {
    std::vector<seed_image> seeds;
    add_png_seeds(seeds);
    add_jpeg_seeds(seeds);
    add_stb_seeds(seeds);
    return seeds;
}

}  // namespace fuzz_image
