// Tables printed as aligned columns: cells end with a tab, rows with a newline.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tabwriter {

// `text` with every cell that a tab ends padded with blanks to the widest such cell of its column plus
// `padding`, and the tab dropped; the last cell of a row, which no tab ends, is left unpadded. Widths
// count UTF-8 characters, so a name in Chinese lines up like one in Latin letters of as many characters.
std::string Align(std::string_view text, size_t padding = 4);

}  // namespace tabwriter
