// Tables printed as aligned columns: cells end with a tab, rows with a newline.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace tabwriter {

// `text` with every cell that a tab ends padded with blanks to the widest such cell of its column plus
// `padding`, and the tab dropped; the last cell of a row, which no tab ends, is left unpadded. Widths
// count UTF-8 characters, so a name in Chinese lines up like one in Latin letters of as many characters.
std::string Align(std::string_view text, size_t padding = 4);

// Align's rows handed to `write` one at a time, each with its newline: one wide cell pads every row of
// its column, so a table printed whole could take many times the memory of its text.
void Write(std::string_view text, size_t padding, const std::function<void(std::string_view)>& write);

}  // namespace tabwriter
