#pragma once
// The toolkit's logger. One message is one line:
//   "[" level-name-padded-to-7 "] " [module ": "] message
// verbose/notice/warning go to the out stream (stdout), error/fatal to the
// err stream (stderr). Lines from several threads never interleave.
// Usable during static destruction (the state is never destroyed).
#include <ostream>
#include <sstream>
#include <string>

enum ofLogLevel {
    OF_LOG_VERBOSE = 0,
    OF_LOG_NOTICE = 1,
    OF_LOG_WARNING = 2,
    OF_LOG_ERROR = 3,
    OF_LOG_FATAL_ERROR = 4,
    OF_LOG_SILENT = 5,
};

void ofSetLogLevel(ofLogLevel level);
ofLogLevel ofGetLogLevel();

// "verbose", "notice ", "warning", " error ", " fatal ".
const char* ofGetLogLevelName(ofLogLevel level);

// The complete line for one message, without the trailing newline.
std::string ofFormatLogLine(ofLogLevel level, const std::string& module, const std::string& message);

// Redirects the two sinks (tests capture exact lines this way). Null restores
// std::cout / std::cerr. Not for use while other threads log.
void ofSetLogStreams(std::ostream* out, std::ostream* err);

// Writes one message if level >= the current log level.
void ofLogMessage(ofLogLevel level, const std::string& module, const std::string& message);

// Stream form: ofLogVerbose("ofxKinect") << "device " << id << " connection opened";
// The pieces are concatenated with no separator; the line is written when the
// temporary is destroyed.
class ofLog {
public:
    explicit ofLog(ofLogLevel level = OF_LOG_NOTICE, const std::string& module = "");
    ~ofLog();
    ofLog(const ofLog&) = delete;
    ofLog& operator=(const ofLog&) = delete;

    template <class T>
    ofLog& operator<<(const T& value) {
        if (active_) buffer_ << value;
        return *this;
    }

private:
    ofLogLevel level_;
    std::string module_;
    bool active_;
    std::ostringstream buffer_;
};

struct ofLogVerbose : ofLog { explicit ofLogVerbose(const std::string& module = "") : ofLog(OF_LOG_VERBOSE, module) {} };
struct ofLogNotice : ofLog { explicit ofLogNotice(const std::string& module = "") : ofLog(OF_LOG_NOTICE, module) {} };
struct ofLogWarning : ofLog { explicit ofLogWarning(const std::string& module = "") : ofLog(OF_LOG_WARNING, module) {} };
struct ofLogError : ofLog { explicit ofLogError(const std::string& module = "") : ofLog(OF_LOG_ERROR, module) {} };
struct ofLogFatalError : ofLog { explicit ofLogFatalError(const std::string& module = "") : ofLog(OF_LOG_FATAL_ERROR, module) {} };
