/*
 * Scans a Markdown file once, from top to bottom, first for the heading and then for the first
 * fenced block below it, and returns that block's lines.
 */
#include "readme.h"

#include <fstream>

namespace e2e {

namespace {

// The level does not matter: for "## Log", hashes is 2 and the rest, " Log", must match exactly. A
// blank line gives npos and is rejected.
bool isHeading(const std::string& line, const std::string& heading) {
    const size_t hashes = line.find_first_not_of('#');
    return hashes != std::string::npos && hashes > 0 && line.compare(hashes, std::string::npos, " " + heading) == 0;
}

bool isFence(const std::string& line) { return line.rfind("```", 0) == 0; }

}  // namespace

std::vector<std::string> quotedLog(const std::string& path, const std::string& heading, std::string* error) {
    std::ifstream in(path);
    if (!in) {
        if (error) *error = "cannot read " + path;
        return {};
    }
    std::string line;
    bool underHeading = false;
    while (std::getline(in, line)) {
        if (!underHeading) {
            underHeading = isHeading(line, heading);
            continue;
        }
        if (line.rfind('#', 0) == 0) break;  // the next section: no block under this heading
        if (!isFence(line)) continue;
        // Lines starting with "#" inside the block are kept, since this inner loop reads them. An
        // unclosed block runs to the end of the file.
        std::vector<std::string> block;
        while (std::getline(in, line) && !isFence(line)) block.push_back(line);
        if (block.empty() && error) *error = "the block under \"" + heading + "\" in " + path + " is empty";
        return block;
    }
    if (error)
        *error = underHeading ? "no code block under \"" + heading + "\" in " + path
                              : "no heading \"" + heading + "\" in " + path;
    return {};
}

}  // namespace e2e
