// Fuzz harness for the request image decoder: mutated PNG and JPEG seeds fed to decode_request_image under
// ASan/UBSan (any report aborts the run), and a comparison of its pixels with stb_image's.
//   fuzz_image fuzz <inputs> <rng seed>     fuzz_image compare
#include <stb/stb_image.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "seed_images.h"
#include "svr/vlm_vit/image_decode.h"

namespace fuzz_image {

namespace {

using zelmot::drovik::decode_request_image;
using zelmot::drovik::rgb8_image;

// Views the string's storage as the unsigned bytes both decoders take. The pointer is valid only
// while the string lives unchanged.
const uint8_t* bytes_of(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// Values that sit on limits and field boundaries, written big-endian (PNG) or either way (JPEG reads
// big-endian too).
constexpr uint32_t kInteresting[] = {
    0,    1,    2,     7,     8,      15,     16,     255,     256,        4320,       4321,
    7680, 7681, 65500, 65535, 0x7fff, 0x8000, 0xffff, 0x10000, 0x7fffffff, 0x80000000, 0xffffffff};

// Edits seed bytes with a seeded 64-bit Mersenne Twister, so the same rng seed and the same
// sequence of calls reproduce the same inputs.
class mutator {
  public:
    explicit mutator(uint64_t seed) : rng_(seed) {}

    // Returns a uniform index in [0, n). For n of 0 it returns 0 without drawing a number.
    size_t below(size_t n) { return n == 0 ? 0 : std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }

    // One to eight mutations of `in`, sometimes spliced with `other`.
    std::string mutate(std::string in, const std::string& other) {
        // Draws 1 to 8 rounds. The loop stops early once an erase, truncation or splice empties
        // the string, because mutate_once indexes into it.
        const size_t rounds = 1 + below(8);
        for (size_t i = 0; i < rounds && !in.empty(); ++i) mutate_once(in, other);
        return in;
    }

  private:
    void mutate_once(std::string& s, const std::string& other) {
        const size_t at = below(s.size());
        // Nine equally likely cases: 0 to 7 edit at `at`, and 8 falls to default, the splice.
        switch (below(9)) {
            case 0:
                // Flips one bit, e.g. below(8) giving 3 XORs the byte with 0x08.
                s[at] = static_cast<char>(s[at] ^ (1 << below(8)));
                break;
            case 1:
                s[at] = static_cast<char>(below(256));
                break;
            case 2:
                // Only the low byte of the chosen value is stored, so 0x10000 writes zero and 4321
                // writes 0xE1.
                s[at] = static_cast<char>(kInteresting[below(std::size(kInteresting))]);
                break;
            case 3:
                // erase clamps the count to what remains, so near the end fewer than 1 + below(16)
                // bytes go.
                s.erase(at, 1 + below(16));
                break;
            case 4:
                s.insert(at, random_bytes(1 + below(16)));
                break;
            case 5:
                // Copies up to 64 bytes from `at` (substr clamps at the end) and inserts them at a
                // second random position, duplicating a run of bytes.
                s.insert(below(s.size()), s.substr(at, 1 + below(64)));
                break;
            case 6:
                // Truncates at `at`. At 0 the string empties and mutate ends its rounds.
                s.resize(at);
                break;
            case 7:
                put_value(s, at);
                break;
            default:
                // Keeps the first `at` bytes of s and appends the tail of `other` from a random
                // offset in [0, other.size()]. An offset equal to the size appends nothing.
                s = s.substr(0, at) + other.substr(std::min(other.size(), below(other.size() + 1)));
                break;
        }
    }

    void put_value(std::string& s, size_t at) {
        // The value is written big-endian in two or four bytes. With width 2 only the low 16 bits
        // survive, e.g. 4321 becomes 10 E1 and 0x10000 becomes 00 00.
        const uint32_t v = static_cast<uint32_t>(kInteresting[below(std::size(kInteresting))]);
        const size_t width = below(2) ? 2 : 4;
        // Bytes that would fall past the end are dropped, not appended, so this never changes the
        // string's length.
        for (size_t i = 0; i < width && at + i < s.size(); ++i) {
            s[at + i] = static_cast<char>(v >> (8 * (width - 1 - i)));
        }
    }

    std::string random_bytes(size_t n) {
        std::string out(n, '\0');
        for (char& c : out) c = static_cast<char>(below(256));
        return out;
    }

    std::mt19937_64 rng_;
};

// Reads every decoded byte, so a buffer shorter than its sides claim is an ASan report.
unsigned checksum(const rgb8_image& img) {
    // Unsigned, so the sum wraps instead of overflowing. The total only feeds fuzz_tally::sink.
    unsigned sum = 0;
    // The count comes from the image's own sides, e.g. 13 × 7 gives 273 bytes read.
    const size_t n = size_t(img.width) * size_t(img.height) * 3;
    for (size_t i = 0; i < n; ++i) sum += img.pixels[i];
    return sum;
}

// What the fuzzed inputs were and what became of them.
struct fuzz_tally {
    // refused counts every non-empty problem other than IMAGE_UNDECODABLE. print labels these as
    // refused by size.
    uint64_t inputs = 0, png = 0, jpeg = 0, decoded = 0, refused = 0, undecodable = 0;
    // Collects the checksums. print shows its low bit, so the pixel reads have a use.
    unsigned sink = 0;

    void count(const std::string& input, const std::string& problem, const rgb8_image& img) {
        ++inputs;
        // On an input shorter than the signature, compare fails, so truncated inputs count under
        // neither signature.
        png += input.compare(0, 8, "\x89PNG\r\n\x1a\n") == 0;
        jpeg += input.compare(0, 3, "\xFF\xD8\xFF") == 0;
        if (problem.empty()) {
            ++decoded;
            sink += checksum(img);
        } else {
            // The ternary picks which counter gets the increment.
            ++(problem == zelmot::drovik::IMAGE_UNDECODABLE ? undecodable : refused);
        }
    }

    // Reaching this means no sanitizer report: any would have aborted the run.
    void print(double seconds) const {
        std::printf(
            "inputs %llu (PNG signature %llu, JPEG signature %llu): decoded %llu, refused by size %llu, "
            "undecodable %llu; %.1f s (%.0f a second); no sanitizer report [%u]\n",
            (unsigned long long)inputs, (unsigned long long)png, (unsigned long long)jpeg,
            (unsigned long long)decoded, (unsigned long long)refused, (unsigned long long)undecodable,
            seconds, double(inputs) / seconds, sink & 1);
    }
};

int run_fuzz(uint64_t inputs, uint64_t rng_seed) {
    // Each input takes a random seed as its base and another, possibly the same one, as the splice
    // donor.
    const std::vector<seed_image> seeds = make_seed_images();
    mutator m(rng_seed);
    fuzz_tally tally;
    const auto start = std::chrono::steady_clock::now();
    for (uint64_t i = 0; i < inputs; ++i) {
        const seed_image& seed = seeds[m.below(seeds.size())];
        // The order of the below calls fixes the random stream, so reordering them changes which
        // inputs a given rng seed produces.
        const std::string input = m.mutate(seed.bytes, seeds[m.below(seeds.size())].bytes);
        rgb8_image img;
        // A fresh rgb8_image is used per input, and count reads its pixels only when problem is
        // empty.
        const std::string problem = decode_request_image(bytes_of(input), input.size(), img);
        tally.count(input, problem, img);
    }
    // Timing starts after the seeds are built, so it covers mutation, decoding and tallying.
    tally.print(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    return 0;
}

// Pixels of each seed through stb_image (three channels) and through decode_request_image.
int run_compare() {
    // Counts the seeds judged not the same.
    int unequal = 0;
    for (const seed_image& seed : make_seed_images()) {
        int w = 0, h = 0, n = 0;
        // The final 3 asks stb for three channels whatever the file holds. n still receives the
        // file's own channel count.
        stbi_uc* ref = stbi_load_from_memory(bytes_of(seed.bytes), int(seed.bytes.size()), &w, &h, &n, 3);
        rgb8_image img;
        const std::string problem = decode_request_image(bytes_of(seed.bytes), seed.bytes.size(), img);
        size_t differing = 0;
        int largest = 0;
        // Bytes are compared only when both decoders succeeded with equal width and height.
        if (ref && problem.empty() && w == img.width && h == img.height) {
            for (size_t i = 0; i < size_t(w) * size_t(h) * 3; ++i) {
                // The per-byte absolute difference, e.g. 128 against 131 gives 3. largest keeps
                // the biggest one seen.
                const int d = std::abs(int(ref[i]) - int(img.pixels[i]));
                differing += d != 0;
                largest = std::max(largest, d);
            }
        }
        const bool same = ref && problem.empty() && differing == 0;
        unequal += !same;
        std::printf("%-34s stb %s, ours %s, %zu bytes differ, largest difference %d\n", seed.name.c_str(),
                    ref ? "decoded" : "failed", problem.empty() ? "decoded" : problem.c_str(), differing,
                    largest);
        stbi_image_free(ref);
    }
    std::printf("%d of the seeds decode differently\n", unequal);
    // Returns 0 whatever the outcome. The count of differing seeds is only printed.
    return 0;
}

}  // namespace

}  // namespace fuzz_image

int main(int argc, char** argv) {
    // With no argument the mode is fuzz. Any word other than "compare" also fuzzes.
    const std::string mode = argc > 1 ? argv[1] : "fuzz";
    if (mode == "compare") return fuzz_image::run_compare();
    // strtoull yields 0 for text that is not a number, which runs no inputs.
    const uint64_t inputs = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 100000;
    // The default rng seed of 1 makes a plain run repeatable.
    const uint64_t rng_seed = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 1;
    return fuzz_image::run_fuzz(inputs, rng_seed);
}
