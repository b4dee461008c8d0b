// Column alignment of tab-separated lines.
#include "pkg/tabwriter/tabwriter.h"

#include <algorithm>
#include <vector>

namespace tabwriter {
namespace {

// Characters of UTF-8 text: every byte but continuation bytes.
size_t width(std::string_view s) {
    size_t n = 0;
    for (unsigned char c : s) n += (c & 0xC0) != 0x80;
    return n;
}

struct Line {
    std::vector<std::string_view> cells;  // all but the last end in a tab
    bool newline = false;
};

std::vector<Line> split(std::string_view text) {
    std::vector<Line> lines;
    while (!text.empty()) {
        size_t end = text.find('\n');
        std::string_view row = text.substr(0, end);
        Line line;
        line.newline = end != std::string_view::npos;
        for (size_t tab; (tab = row.find('\t')) != std::string_view::npos; row.remove_prefix(tab + 1))
            line.cells.push_back(row.substr(0, tab));
        line.cells.push_back(row);
        text.remove_prefix(line.newline ? end + 1 : text.size());
        lines.push_back(std::move(line));
    }
    return lines;
}

}  // namespace

std::string Align(std::string_view text, size_t padding) {
    std::vector<Line> lines = split(text);
    std::vector<size_t> widths;
    for (const Line& l : lines) {
        for (size_t i = 0; i + 1 < l.cells.size(); ++i) {
            if (widths.size() <= i) widths.resize(i + 1, 0);
            widths[i] = std::max(widths[i], width(l.cells[i]));
        }
    }
    std::string out;
    for (const Line& l : lines) {
        for (size_t i = 0; i < l.cells.size(); ++i) {
            out += l.cells[i];
            if (i + 1 < l.cells.size()) out.append(widths[i] + padding - width(l.cells[i]), ' ');
        }
        if (l.newline) out += '\n';
    }
    return out;
}

}  // namespace tabwriter
