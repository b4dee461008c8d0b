// JPEG bytes to 8-bit RGB with libjpeg-turbo: errors come back as a failure, never as an exit or a message.
#include <csetjmp>
#include <cstdio>
#include <memory>
#include <new>
// jpeglib.h needs FILE declared first.
#include <jerror.h>
#include <jpeglib.h>

#include "svr/vlm_vit/image_decode.h"
#include "svr/vlm_vit/image_input.h"

namespace zelmot::drovik {

namespace {

// Real progressive files have about ten scans; each scan is a pass over the whole image.
constexpr int kMaxScans = 100;

// libjpeg's row buffers and tables, allocated before its whole-image arrays: under 0.5 MB at 8K.
constexpr long kWorkingBytes = 8L << 20;

// How four-channel output becomes RGB, as the decoder this one replaced did it.
enum class four_channels { INKS, INVERTED };

struct jpeg_reader {
    jpeg_decompress_struct cinfo{};
    jpeg_error_mgr err{};
    jpeg_progress_mgr progress{};
    std::jmp_buf jump{};
    std::unique_ptr<uint8_t[]> row;   // one four-channel row
    unsigned scanned_components = 0;  // bit i: component i was in a scan
    bool created = false;
    ~jpeg_reader() {
        if (created) jpeg_destroy_decompress(&cinfo);
    }
};

jpeg_reader& reader_of(j_common_ptr cinfo) { return *static_cast<jpeg_reader*>(cinfo->client_data); }

[[noreturn]] void on_jpeg_error(j_common_ptr cinfo) { std::longjmp(reader_of(cinfo).jump, 1); }
void on_jpeg_output(j_common_ptr) {}

// Warnings are counted and the decode goes on, except where the data ends early (the file, or a scan at a
// marker): a cut file fails instead of costing a whole image of invented rows.
void on_jpeg_message(j_common_ptr cinfo, int level) {
    if (level >= 0) return;
    if (cinfo->err->msg_code == JWRN_JPEG_EOF || cinfo->err->msg_code == JWRN_HIT_MARKER)
        on_jpeg_error(cinfo);
    ++cinfo->err->num_warnings;
}

// Called before each row of input is read, so it sees every scan that has data.
void on_jpeg_progress(j_common_ptr cinfo) {
    const auto d = reinterpret_cast<j_decompress_ptr>(cinfo);
    if (d->input_scan_number > kMaxScans) on_jpeg_error(cinfo);
    for (int i = 0; i < d->comps_in_scan; ++i)
        reader_of(cinfo).scanned_components |= 1u << d->cur_comp_info[i]->component_index;
}

// Once a file of several scans is read to its end marker: whether every coefficient of every component came
// in some scan. An end marker may follow any scan without a warning, and libjpeg decodes what never came as
// zeros; a single scan holds every component by definition.
bool every_coefficient_arrived(const jpeg_reader& r) {
    const jpeg_decompress_struct& c = r.cinfo;
    if (!c.progressive_mode) return r.scanned_components == (1u << c.num_components) - 1;
    if (c.coef_bits == nullptr) return false;
    for (int i = 0; i < c.num_components; ++i) {
        for (int k = 0; k < DCTSIZE2; ++k) {
            if (c.coef_bits[i][k] < 0) return false;  // -1 until the coefficient's first scan
        }
    }
    return true;
}

// Colour spaces chosen as the decoder this one replaced chose them: three channels are RGB when the
// components are named R, G, B or an Adobe marker says so without a JFIF one; four channels are inks
// (Adobe transform 0), inverted YCbCr and ink (transform 2), or YCbCr whose fourth channel is ignored.
bool choose_color_space(jpeg_decompress_struct& c, four_channels& kind) {
    if (c.num_components == 1) {
        c.out_color_space = JCS_RGB;
        return true;
    }
    const bool adobe_rgb = c.saw_Adobe_marker && c.Adobe_transform == 0;
    if (c.num_components == 3) {
        const bool named_rgb = c.comp_info[0].component_id == 'R' && c.comp_info[1].component_id == 'G' &&
                               c.comp_info[2].component_id == 'B';
        c.jpeg_color_space = named_rgb || (adobe_rgb && !c.saw_JFIF_marker) ? JCS_RGB : JCS_YCbCr;
        c.out_color_space = JCS_RGB;
        return true;
    }
    if (c.num_components != 4) return false;
    c.jpeg_color_space = adobe_rgb ? JCS_CMYK : JCS_YCCK;
    c.out_color_space = JCS_CMYK;
    const bool inks = c.saw_Adobe_marker && (c.Adobe_transform == 0 || c.Adobe_transform == 2);
    kind = inks ? four_channels::INKS : four_channels::INVERTED;
    return true;
}

// x * y / 255, rounded.
uint8_t scale_by(uint8_t x, uint8_t y) {
    const unsigned t = unsigned{x} * y + 128;
    return static_cast<uint8_t>((t + (t >> 8)) >> 8);
}

void four_to_rgb(const uint8_t* in, uint8_t* out, size_t width, four_channels kind) {
    for (size_t i = 0; i < width; ++i, in += 4, out += 3) {
        for (int c = 0; c < 3; ++c) {
            out[c] = kind == four_channels::INKS ? scale_by(in[c], in[3]) : static_cast<uint8_t>(255 - in[c]);
        }
    }
}

// The whole-image coefficient arrays libjpeg keeps for a file of several scans (progressive, or one scan per
// component), sized as it sizes them; a single scan needs none. At most about 266 MB within the 8K limits.
long whole_image_bytes(jpeg_decompress_struct& c) {
    if (!jpeg_has_multiple_scans(&c)) return 0;
    long bytes = 0;
    for (int i = 0; i < c.num_components; ++i) {
        const jpeg_component_info& ci = c.comp_info[i];
        const long columns =
            (ci.width_in_blocks + ci.h_samp_factor - 1) / ci.h_samp_factor * ci.h_samp_factor;
        const long rows = (ci.height_in_blocks + ci.v_samp_factor - 1) / ci.v_samp_factor * ci.v_samp_factor;
        bytes += columns * rows * long{sizeof(JBLOCK)};
    }
    return bytes;
}

enum class jpeg_outcome { DECODED, FAILED, REFUSED };

// Decodes into out. Only trivially destructible locals live here: libjpeg leaves through longjmp.
jpeg_outcome read_jpeg(jpeg_reader& r, const uint8_t* data, size_t size, rgb8_image& out,
                       std::string& problem) {
    if (setjmp(r.jump)) return jpeg_outcome::FAILED;
    jpeg_decompress_struct& c = r.cinfo;
    jpeg_mem_src(&c, data, static_cast<unsigned long>(size));
    jpeg_read_header(&c, TRUE);
    problem = image_size_problem(c.image_width, c.image_height, c.num_components);
    if (!problem.empty()) return jpeg_outcome::REFUSED;
    // Arithmetic coding was never decoded here; it stays refused rather than widen what reaches a decoder.
    if (c.arith_code) return jpeg_outcome::FAILED;
    four_channels kind = four_channels::INKS;
    if (!choose_color_space(c, kind)) return jpeg_outcome::FAILED;
    // The header is within the limits, so this is bounded; without backing store, libjpeg fails any
    // whole-image array past it.
    c.mem->max_memory_to_use = whole_image_bytes(c) + kWorkingBytes;

    // A file of several scans is read whole here, up to its end marker.
    jpeg_start_decompress(&c);
    if (jpeg_has_multiple_scans(&c) && !every_coefficient_arrived(r)) return jpeg_outcome::FAILED;
    if (c.output_components != 3 && c.output_components != 4) return jpeg_outcome::FAILED;
    const size_t width = c.output_width;
    const size_t row_bytes = width * 3;
    out.pixels.reset(new (std::nothrow) uint8_t[row_bytes * c.output_height]);
    if (c.output_components == 4) r.row.reset(new (std::nothrow) uint8_t[width * 4]);
    if (!out.pixels || (c.output_components == 4 && !r.row)) return jpeg_outcome::FAILED;
    while (c.output_scanline < c.output_height) {
        uint8_t* target = out.pixels.get() + row_bytes * c.output_scanline;
        JSAMPROW line = c.output_components == 4 ? r.row.get() : target;
        if (jpeg_read_scanlines(&c, &line, 1) != 1) return jpeg_outcome::FAILED;
        if (c.output_components == 4) four_to_rgb(r.row.get(), target, width, kind);
    }
    out.width = static_cast<int>(c.output_width);
    out.height = static_cast<int>(c.output_height);
    return jpeg_outcome::DECODED;
}

}  // namespace

std::string decode_jpeg_rgb8(const uint8_t* data, size_t size, rgb8_image& out) {
    out = rgb8_image{};
    jpeg_reader r;
    r.cinfo.err = jpeg_std_error(&r.err);
    r.err.error_exit = on_jpeg_error;
    r.err.output_message = on_jpeg_output;
    r.err.emit_message = on_jpeg_message;
    r.cinfo.client_data = &r;
    if (setjmp(r.jump)) return IMAGE_UNDECODABLE;
    jpeg_create_decompress(&r.cinfo);
    r.created = true;
    // No whole-image array is needed before the header is read.
    r.cinfo.mem->max_memory_to_use = kWorkingBytes;
    r.progress.progress_monitor = on_jpeg_progress;
    r.cinfo.progress = &r.progress;

    std::string problem;
    const jpeg_outcome outcome = read_jpeg(r, data, size, out, problem);
    if (outcome == jpeg_outcome::DECODED) return "";
    out = rgb8_image{};
    return outcome == jpeg_outcome::REFUSED ? problem : IMAGE_UNDECODABLE;
}

}  // namespace zelmot::drovik
