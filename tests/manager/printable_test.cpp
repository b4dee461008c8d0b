// strutil::Printable: terminal controls in peers' text shown as "\xNN", every other character kept.
#include <gtest/gtest.h>

#include "pkg/strutil/strutil.h"

namespace printable_test {

TEST(Printable, EscapesControlsAndKeepsText) {
    struct Case {
        std::string in;
        bool keepLines;
        std::string out;
    };
    const Case cases[] = {
        {"qwen2.5-7b", false, "qwen2.5-7b"},
        {"通义千问 ✓ Ünïcode", false, "通义千问 ✓ Ünïcode"},
        {"\x1b]0;title\x07", false, "\\x1b]0;title\\x07"},
        {"\x1b[2J\x1b[31mred", false, "\\x1b[2J\\x1b[31mred"},
        {"row\r\nforged\trow", false, "row\\x0d\\x0aforged\\x09row"},
        {"line one\r\nline\ttwo\n", true, "line one\\x0d\nline\ttwo\n"},
        {std::string("nul\0cut", 7), false, "nul\\x00cut"},
        {"del\x7f", false, "del\\x7f"},
        {"c1 \xc2\x9b"
         "31m",
         false, "c1 \\x9b31m"},                               // U+009B, the one-character CSI
        {"raw \x9b\xff byte", false, "raw \\x9b\\xff byte"},  // not UTF-8
        {"cut \xe4\xb8", false, "cut \\xe4\\xb8"},            // a sequence cut short
    };
    for (const Case& c : cases) EXPECT_EQ(strutil::Printable(c.in, c.keepLines), c.out) << c.in;
}

}  // namespace printable_test
