/*
 * Plain values handed to ofBaseApp's dragEvent and gotMessage, plus the Escape key code.
 */
#pragma once
#include <string>
#include <vector>

struct ofDragInfo {
    std::vector<std::string> files;
    float x = 0, y = 0;
};

class ofMessage {
public:
    explicit ofMessage(std::string m = "") : message(std::move(m)) {}
    std::string message;
};

enum ofKey {
    OF_KEY_ESC = 27,
};
