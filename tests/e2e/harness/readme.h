#pragma once
// The logs the user's troubleshooting guide (docs/troubleshooting.md) quotes,
// read back so that the end-to-end tests check them against the program's run
// and the guide cannot drift from the program.
#include <string>
#include <vector>

namespace e2e {

// The lines of the first code block after the heading `heading` (a line of
// "#" characters, a blank and this text) in the Markdown file at `path`.
// Empty, with *error saying why, when the file, the heading or the block is
// missing.
std::vector<std::string> quotedLog(const std::string& path, const std::string& heading, std::string* error);

}  // namespace e2e
