// Aligned columns for the tables the list commands print.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tabwriter {

// `text` laid out in columns: every cell that a tab ends is padded with blanks to the width of its column's
// widest such cell plus `padding`, and its tab dropped; the last cell of a line is left as it is. Widths
// count UTF-8 characters.
std::string Align(std::string_view text, size_t padding);

}  // namespace tabwriter
