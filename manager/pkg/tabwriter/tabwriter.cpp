// Aligning tab-separated rows into columns.
#include "pkg/tabwriter/tabwriter.h"

#include <vector>

namespace tabwriter {
namespace {

// Characters of UTF-8 text: every byte that does not continue a sequence.
size_t width(std::string_view cell) {
    size_t n = 0;
    // Counts bytes that are not 10xxxxxx continuations: "é" is two bytes but counts 1.
    for (unsigned char c : cell) n += (c & 0xC0) != 0x80;
    return n;
}

// The row's cells; the last one is what follows the last tab.
std::vector<std::string_view> cells(std::string_view row) {
    std::vector<std::string_view> out;
    // "a\tb\t" gives "a", "b" and an empty last cell.
    for (size_t tab; (tab = row.find('\t')) != std::string_view::npos; row.remove_prefix(tab + 1))
        out.push_back(row.substr(0, tab));
    out.push_back(row);
    return out;
}

}  // namespace

void Write(std::string_view text, size_t padding, const std::function<void(std::string_view)>& write) {
    std::vector<std::string_view> rows;
    for (size_t nl; (nl = text.find('\n')) != std::string_view::npos; text.remove_prefix(nl + 1))
        rows.push_back(text.substr(0, nl));
    // Text not ending in "\n" keeps its last row, which is written without a newline; empty text
    // gives no rows.
    const bool unfinished = !text.empty();
    if (unfinished) rows.push_back(text);

    std::vector<size_t> widths;
    for (std::string_view row : rows) {
        auto c = cells(row);
        // The last cell of each row never counts toward a column's width.
        for (size_t i = 0; i + 1 < c.size(); ++i) {
            if (i == widths.size()) widths.push_back(0);
            if (width(c[i]) > widths[i]) widths[i] = width(c[i]);
        }
    }
    std::string out;
    for (size_t r = 0; r < rows.size(); ++r) {
        out.clear();
        auto c = cells(rows[r]);
        for (size_t i = 0; i + 1 < c.size(); ++i) {
            out += c[i];
            // widths[i] is at least this cell's width, so the count never underflows: width 5,
            // padding 4 and "ab" give 7 blanks.
            out.append(widths[i] + padding - width(c[i]), ' ');
        }
        out += c.back();
        if (r + 1 < rows.size() || !unfinished) out += '\n';
        write(out);
    }
}

std::string Align(std::string_view text, size_t padding) {
    std::string out;
    Write(text, padding, [&](std::string_view row) { out += row; });
    return out;
}

}  // namespace tabwriter
