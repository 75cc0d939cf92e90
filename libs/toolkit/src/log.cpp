/*
 * Filters, formats and writes log lines, with one process-wide state holding the threshold and the
 * two target streams. An ofLog object settles in its constructor whether it is active and, if so,
 * hands its buffered text to ofLogMessage when destroyed. The level is tested again there, so
 * raising the threshold in between still drops the line. The level is atomic and read without the
 * lock, while the stream pointers are touched only under the mutex.
 */
#include "ofLog.h"

#include <atomic>
#include <iostream>
#include <mutex>

namespace {

// Never destroyed, so the logger keeps working during static destruction.
struct LogState {
    std::atomic<int> level{OF_LOG_NOTICE};
    std::mutex mutex;
    std::ostream* out = nullptr;
    std::ostream* err = nullptr;
};

LogState& state() {
    static LogState* s = new LogState;
    return *s;
}

}  // namespace

void ofSetLogLevel(ofLogLevel level) { state().level.store(level); }

ofLogLevel ofGetLogLevel() { return static_cast<ofLogLevel>(state().level.load()); }

const char* ofGetLogLevelName(ofLogLevel level) {
    switch (level) {
        case OF_LOG_VERBOSE: return "verbose";
        case OF_LOG_NOTICE: return "notice ";
        case OF_LOG_WARNING: return "warning";
        case OF_LOG_ERROR: return " error ";
        case OF_LOG_FATAL_ERROR: return " fatal ";
        case OF_LOG_SILENT: return "silent ";
    }
    return "unknown";
}

std::string ofFormatLogLine(ofLogLevel level, const std::string& module, const std::string& message) {
    std::string line;
    // Twelve covers the fixed parts: the opening bracket, a seven-character level name, "] " and
    // ": ".
    line.reserve(12 + module.size() + message.size());
    line += '[';
    line += ofGetLogLevelName(level);
    line += "] ";
    if (!module.empty()) {
        line += module;
        line += ": ";
    }
    line += message;
    return line;
}

void ofSetLogStreams(std::ostream* out, std::ostream* err) {
    LogState& s = state();
    std::lock_guard<std::mutex> guard(s.mutex);
    s.out = out;
    s.err = err;
}

void ofLogMessage(ofLogLevel level, const std::string& module, const std::string& message) {
    LogState& s = state();
    if (level == OF_LOG_SILENT || level < s.level.load()) return;
    const std::string line = ofFormatLogLine(level, module, message) + '\n';
    // The line is built before locking; holding the mutex through the flush keeps lines from
    // different threads whole.
    std::lock_guard<std::mutex> guard(s.mutex);
    const bool toErr = level >= OF_LOG_ERROR;
    std::ostream& os = toErr ? (s.err ? *s.err : std::cerr) : (s.out ? *s.out : std::cout);
    os << line;
    os.flush();
}

ofLog::ofLog(ofLogLevel level, const std::string& module)
    : level_(level), module_(module), active_(level != OF_LOG_SILENT && level >= ofGetLogLevel()) {}

ofLog::~ofLog() {
    if (active_) ofLogMessage(level_, module_, buffer_.str());
}
