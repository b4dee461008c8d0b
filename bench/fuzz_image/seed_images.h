// Small valid PNG and JPEG files of many kinds: the fuzz harness's seeds and the decoder comparison's inputs.
#pragma once

#include <string>
#include <vector>

namespace fuzz_image {

struct seed_image {
    std::string name;
    std::string bytes;
};

// Every colour type and depth of PNG (some interlaced, some with tRNS), written by libpng; JPEGs
// (baseline, progressive, subsampled, grey, RGB, CMYK, YCCK, restarts, arithmetic coding) written by
// libjpeg-turbo; and the PNGs and JPEGs the tests build with stb's writer.
std::vector<seed_image> make_seed_images();

}  // namespace fuzz_image
