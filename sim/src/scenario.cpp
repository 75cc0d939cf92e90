// Scenario files: parsing, the pen script, and applying a scenario to the world.
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <sstream>

#include <unistd.h>

#include "recording.h"
#include "world.h"

namespace kinect_sim {

// Sums the steps' own seconds only. Time spent at a gate is not in it, since that depends on when
// the gate opens, so for a script that waits this is the shortest it can take.
double PenScript::duration() const {
    double total = 0.0;
    for (const Step& s : steps) total += s.seconds;
    return total;
}

// Finds the i-th wait, counting from 0, or gives "" when there are fewer. The countdown sits
// behind the kind test, so other steps do not use it up: in wait a, hold, wait b with i = 1, the
// first wait lowers i to 0 and the second returns b.
std::string PenScript::gateAfter(size_t i) const {
    for (const Step& step : steps)
        if (step.kind == Kind::Wait && i-- == 0) return step.gate;
    return "";
}

// Works out the pen from scratch at each call by walking the steps up to the asked time, so it
// keeps no state and may be asked for times in any order. gatesOpenedAt holds the opening times of
// the script's waits in script order, on the same time scale as seconds.
PenScript::Sample PenScript::at(double seconds, const std::vector<double>& gatesOpenedAt, bool* waiting) const {
    if (waiting) *waiting = false;
    // A negative, infinite or NaN time counts as 0.
    double t = std::isfinite(seconds) && seconds > 0.0 ? seconds : 0.0;
    const double total = duration();
    // Folds the time into one round: with a total of 4 s, 10 s becomes 2 s. A script of no length
    // is left out, as fmod by zero gives NaN.
    if (end == End::Loop && total > 0.0 && t >= total) t = std::fmod(t, total);

    // Carries the pen's state from step to step; a step that changes nothing leaves the pen as the
    // one before put it.
    Sample s;
    // When the current step begins. A step is reached only once t has passed all those before it,
    // so t is at least start throughout.
    double start = 0.0;
    size_t gate = 0;
    for (const Step& step : steps) {
        switch (step.kind) {
            case Kind::Wait:
                if (gate >= gatesOpenedAt.size() || t < gatesOpenedAt[gate]) {
                    // Reports waiting only for a gate with no opening time yet. When the opening
                    // is known but later than t, the pen stands still all the same, with waiting
                    // left false.
                    if (waiting) *waiting = gate >= gatesOpenedAt.size();
                    return s;
                }
                // A gate opened before the pen got there does not move the script back: after a 2
                // s hold, an opening at 1 s leaves start at 2, one at 5 s makes it 5.
                start = std::max(start, gatesOpenedAt[gate++]);
                break;
            case Kind::Jump:
                s.on = true;
                s.x = step.x;
                s.y = step.y;
                // A negative radius means none was given, and the earlier one stays.
                if (step.radius >= 0) s.radius = step.radius;
                break;
            case Kind::Hold:
                if (t < start + step.seconds) return s;
                break;
            case Kind::Off:
                // Stays off through later holds until a jump or a move puts the pen down again.
                // The position is kept, so a move after this starts from where the pen was lifted.
                s.on = false;
                if (t < start + step.seconds) return s;
                break;
            case Kind::Move:
                // Being inside this branch means the step has a length above zero, so the division
                // below is sound. A move of 0 seconds skips it and lands on its target at once.
                if (t < start + step.seconds) {
                    const double f = (t - start) / step.seconds;
                    s.on = true;
                    // s.x still holds the place the move began at, because the result is returned
                    // and never fed into another step. From 100 to 200 in 4 s, 1 s in: f is 0.25
                    // and x is 125.
                    s.x = static_cast<int>(std::lround(s.x + (step.x - s.x) * f));
                    s.y = static_cast<int>(std::lround(s.y + (step.y - s.y) * f));
                    return s;
                }
                s.on = true;
                s.x = step.x;
                s.y = step.y;
                break;
        }
        start += step.seconds;
    }
    // Reached when t is past the last step; with any other end the last position and state stand.
    if (end == End::Off) s.on = false;
    return s;
}

namespace {

// The word shortened to kQuotedBytes, bytes outside printable ASCII as \xNN,
// in quotes or not; a shortened word is followed by "..." and its length.
std::string shownWord(const std::string& word, bool quoted) {
    std::string out = quoted ? "'" : "";
    const size_t n = std::min(word.size(), kQuotedBytes);
    for (size_t i = 0; i < n; ++i) {
        // Unsigned, so that a byte from 0x80 up is not negative where char is signed, which would
        // print as eight hex digits.
        const auto c = static_cast<unsigned char>(word[i]);
        if (c >= 0x20 && c < 0x7f) {
            out += static_cast<char>(c);
        } else {
            // Backslash, x, two digits and the closing zero.
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02X", c);
            out += hex;
        }
    }
    if (quoted) out += "'";
    // The length is that of the whole word in bytes, not of what is shown.
    if (word.size() > n) out += "... (" + std::to_string(word.size()) + " bytes)";
    return out;
}

}  // namespace

std::string quoteWord(const std::string& word) { return shownWord(word, true); }

namespace {

constexpr int kMaxCoordinate = 100000;
constexpr int kMaxRadius = 1000;
constexpr int kMaxCount = 1000000000;
// A year. The rate passes through this bound too, before its own narrower check.
constexpr double kMaxSeconds = 86400.0 * 365;
constexpr int kMaxDelayMs = 10000;
constexpr int kMaxDepthMm = 10000;
// What one USB string descriptor holds (255 bytes, two per character).
constexpr size_t kMaxSerial = 126;
constexpr size_t kMaxGateName = 64;

// Reads one statement's words from left to right. Each reader takes the next word, checks it and
// writes its result only when it is good; otherwise it records an error and returns false. There
// must be at least one word, as the constructor reads the first.
class LineParser {
public:
    LineParser(const std::string& fileName, int line, std::vector<std::string> words)
        : fileName_(fileName), line_(line), words_(std::move(words)), owner_(words_[0]) {}

    // Keeps the first message, so a later failure on the same line cannot hide the cause. It
    // returns false for callers to pass straight on.
    bool fail(const std::string& what) {
        if (error_.empty()) error_ = fileName_ + ":" + std::to_string(line_) + ": " + what;
        return false;
    }
    const std::string& error() const { return error_; }
    bool more() const { return next_ < words_.size(); }
    // Neither this nor take checks for the end of the line: ask more() first.
    const std::string& peek() const { return words_[next_]; }
    std::string take() { return words_[next_++]; }

    // The word a missing argument belongs to: the statement, or a device option.
    void owner(const std::string& word) { owner_ = word; }

    template <typename Int>
    bool integer(const char* what, Int lo, Int hi, Int& out) {
        if (!more()) return fail("'" + owner_ + "' needs " + what);
        const std::string word = take();
        Int v = 0;
        // from_chars takes no leading plus sign or space, and no minus for an unsigned type. The
        // end test below refuses leftovers such as the x in 12x, and a number too large for the
        // type is reported as a bad number, not as out of range.
        const auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), v);
        if (ec != std::errc() || end != word.data() + word.size())
            return fail("bad number " + quoteWord(word) + " for " + what + " (a whole number)");
        if (v < lo || v > hi)
            return fail(what + std::string(" ") + shownWord(word, false) + " out of range " +
                        std::to_string(lo) + " to " + std::to_string(hi));
        out = v;
        return true;
    }

    // A plain decimal in [lo, hi]; `range` is how the bounds read in a message
    // (empty: not given).
    bool decimal(const char* what, double lo, double hi, const std::string& range, double& out) {
        if (!more()) return fail("'" + owner_ + "' needs " + what);
        const std::string word = take();
        // strtod accepts "inf", "nan" and hex; a plain decimal is all we want.
        bool plain = !word.empty() && word.find_first_not_of("0123456789.+-eE") == std::string::npos;
        double v = 0.0;
        if (plain) {
            // strtod sets errno only on trouble, so an old ERANGE would otherwise fail a good
            // number. With it cleared, 1e999 is caught here.
            errno = 0;
            char* end = nullptr;
            v = std::strtod(word.c_str(), &end);
            plain = end == word.c_str() + word.size() && errno != ERANGE && std::isfinite(v);
        }
        if (!plain) return fail("bad number " + quoteWord(word) + " for " + what);
        if (v < lo || v > hi)
            return fail(what + std::string(" ") + shownWord(word, false) + " out of range" +
                        (range.empty() ? "" : " " + range));
        out = v;
        return true;
    }

    bool seconds(const char* what, double& out) { return decimal(what, 0.0, kMaxSeconds, "", out); }
    bool percent(const char* what, double& out) { return decimal(what, 0.0, 100.0, "0 to 100", out); }

    // For statements with a fixed number of words. The device lines do without it, because their
    // option loop runs until no word is left.
    bool done() {
        if (more()) return fail("unexpected " + quoteWord(peek()) + " after '" + words_[0] + "'");
        return true;
    }

private:
    std::string fileName_;
    int line_;
    // Must be declared before owner_, whose initialiser reads the first word from here after the
    // constructor's argument has been moved away.
    std::vector<std::string> words_;
    size_t next_ = 1;  // words_[0] is the statement's word
    std::string owner_;
    std::string error_;
};

// Serves both the statement and the device option, so it leaves checking for further words to the
// caller.
bool parseModel(LineParser& p, Model& out) {
    if (!p.more()) return p.fail("'model' needs 1414, 1473 or k4w");
    const std::string word = p.take();
    for (Model m : {Model::Kinect1414, Model::Kinect1473, Model::KinectForWindows}) {
        if (word == modelName(m)) {
            out = m;
            return true;
        }
    }
    return p.fail("'model' needs 1414, 1473 or k4w, not " + quoteWord(word));
}

bool parseClaimFailure(LineParser& p, ClaimFailure& out) {
    constexpr const char* kWhat = "'claim-fails' needs access, busy or not-found";
    if (!p.more()) return p.fail(kWhat);
    const std::string word = p.take();
    if (word == "access") out = ClaimFailure::Access;
    else if (word == "busy") out = ClaimFailure::Busy;
    else if (word == "not-found") out = ClaimFailure::NotFound;
    else return p.fail(std::string(kWhat) + ", not " + quoteWord(word));
    return true;
}

// Takes 1 to 126 characters from 0x21 to 0x7e, without spaces. A replayed serial does not come
// through here; recording.cpp holds it to the same rule.
bool goodSerial(const std::string& s) {
    if (s.empty() || s.size() > kMaxSerial) return false;
    for (unsigned char c : s)
        if (c <= 0x20 || c >= 0x7f) return false;
    return true;
}

// The options after a device's serial (or a replay's file).
bool parseDeviceOptions(LineParser& p, ScenarioDevice& d, Scenario& out) {
    // Refers into d, so the faults set through it go along when d is copied into the scenario at
    // the end.
    UsbFaults& f = d.setup.usb;
    while (p.more()) {
        const std::string option = p.take();
        // From here on a missing argument is reported against this option instead of the
        // statement.
        p.owner(option);
        bool ok = true;
        if (option == "unreadable") {
            d.setup.serialReadable = false;
        } else if (option == "fail-open") {
            d.setup.failOpen = true;
        } else if (option == "silent") {
            d.setup.silent = true;
        } else if (option == "unplug-after") {
            ok = p.integer("a frame count", 1, kMaxCount, d.setup.unplugAfterFrames);
        } else if (option == "plug-at") {
            ok = p.seconds("seconds", d.plugAtSeconds);
        } else if (option == "unplug-at") {
            double at = 0.0;
            ok = p.seconds("seconds", at);
            // Adds up when repeated, where other options with a value keep the last one given.
            d.unplugAtSeconds.push_back(at);
        } else if (option == "replug-after") {
            ok = p.seconds("seconds", d.setup.replugAfterSeconds);
        } else if (option == "replugs") {
            ok = p.integer("a count", 0, kMaxCount, d.setup.maxReplugs);
        } else if (option == "model") {
            ok = parseModel(p, d.setup.model);
        } else if (option == "lose") {
            ok = p.percent("a percentage", f.lostPercent);
        } else if (option == "bad-magic") {
            // Takes two words, as in bad-magic 2.5 10; the burst length is not optional.
            ok = p.percent("a percentage", f.badMagicPercent) &&
                 p.integer("a burst length", 1, 1000, f.badMagicBurst);
        } else if (option == "bad-flag") {
            ok = p.percent("a percentage", f.badFlagPercent);
        } else if (option == "short") {
            ok = p.percent("a percentage", f.shortPercent);
        } else if (option == "fail-submit") {
            ok = p.integer("a count", 1, kMaxCount, f.failedSubmits);
        } else if (option == "cancel-after") {
            ok = p.integer("a frame count", 1, kMaxCount, f.cancelAfterFrames);
        } else if (option == "control-fail") {
            ok = p.percent("a percentage", f.controlFailPercent);
        } else if (option == "control-slow") {
            ok = p.integer("milliseconds", 1, kMaxDelayMs, f.controlDelayMs);
        } else if (option == "no-power") {
            d.setup.noPower = true;
        } else if (option == "claim-fails") {
            ok = parseClaimFailure(p, f.claimFailure);
        } else if (option == "audio-reset-drops") {
            ok = p.seconds("seconds", f.audioResetDropSeconds);
        } else if (option == "misaligned-depth") {
            ok = p.percent("a percentage", f.misalignedDepthPercent);
        } else if (option == "oversize-depth") {
            ok = p.percent("a percentage", f.oversizeDepthPercent);
        } else if (option == "packet-faults-after-gates") {
            f.packetFaultsAfterGates = true;
        } else {
            return p.fail("unknown device option " + quoteWord(option));
        }
        if (!ok) return false;
    }
    // Added only once every option has been read, so a bad line leaves no half-configured device.
    out.devices.push_back(d);
    return true;
}

// The first word is taken as the serial whatever it says: device silent makes a Kinect with the
// serial silent, not a silent one.
bool parseDevice(LineParser& p, Model defaultModel, Scenario& out) {
    if (!p.more()) return p.fail("'device' needs a serial");
    ScenarioDevice d;
    d.setup.model = defaultModel;
    d.setup.serial = p.take();
    if (!goodSerial(d.setup.serial))
        return p.fail("bad serial " + quoteWord(d.setup.serial) + " (1 to 126 printable ASCII characters)");
    return parseDeviceOptions(p, d, out);
}

// The folder of the file named `fileName` ("." when it names none).
std::string folderOf(const std::string& fileName) {
    // A file in the root keeps "/" as its folder, since an empty folder would later be read as the
    // current one.
    const size_t slash = fileName.find_last_of('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : fileName.substr(0, slash);
}

// `replay <file> [options]`: the Kinect recorded in a capture, a relative
// file name counting from the scenario file's folder. A file that is no
// capture of a Kinect fails the scenario with "<file>: <what is wrong>".
bool parseReplay(LineParser& p, const std::string& scenarioFile, Scenario& out, std::string& captureError) {
    if (!p.more()) return p.fail("'replay' needs a capture file");
    const std::string name = p.take();
    if (std::any_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }))
        return p.fail("bad file name " + quoteWord(name));
    const std::string path = name[0] == '/' ? name : folderOf(scenarioFile) + "/" + name;
    auto recording = std::make_shared<Recording>();
    // The message goes to captureError and not to the parser, which is how it stays without the
    // scenario's line number.
    if (!loadRecording(path, *recording, captureError)) return false;
    ScenarioDevice d;
    d.setup.model = recording->model;
    // When the capture showed no serial, the device keeps the one it was made with.
    if (!recording->serial.empty()) d.setup.serial = recording->serial;
    // Leaves recording empty, so the model and serial have to be read before this. Options that
    // follow can still override the model.
    d.setup.replay = std::move(recording);
    return parseDeviceOptions(p, d, out);
}

// A gate is a file name in the scenario's folder: no path, nothing hidden.
bool goodGateName(const std::string& name) {
    // Spelled out so that the answer does not depend on the locale. Requiring it of the first
    // character also rules out "." and "..".
    const auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); };
    if (name.empty() || name.size() > kMaxGateName || !alnum(name[0])) return false;
    for (char c : name)
        if (!alnum(c) && c != '.' && c != '-' && c != '_') return false;
    return true;
}

// What one line leaves behind for later ones, or for the check after the last line, without being
// part of the scenario.
struct ParseState {
    std::string fileName;
    std::string captureError;         // a replayed capture's: "<file>: <what>", without the line
    Model model = Model::Kinect1414;  // for the device lines that follow
    int waitLine = 0;                 // the first 'wait': a script that loops may not wait
    int loopLine = 0;                 // the last 'loop' or 'end'
};

// Settings and devices return from their own branch. Script words fill in step and meet at the
// end, where it is added once the line has no words left over. Values may be written to out before
// a line fails, so the caller must drop out on false.
bool parseStatement(LineParser& p, const std::string& word, ParseState& state, Scenario& out) {
    using Step = PenScript::Step;
    using Kind = PenScript::Kind;
    if (word == "device") return parseDevice(p, state.model, out);
    if (word == "replay") return parseReplay(p, state.fileName, out, state.captureError);
    if (word == "model") return parseModel(p, state.model) && p.done();
    if (word == "rate") {
        double hz = 0.0;
        if (!p.seconds("a rate in Hz", hz) || !p.done()) return false;
        if (!detail::validRate(hz)) return p.fail("rate must be from 0.001 to 1000 Hz");
        out.hz = hz;
        return true;
    }
    if (word == "clock") {
        if (!p.more()) return p.fail("'clock' needs wall or host");
        const std::string how = p.take();
        if (how == "wall") out.usbClock = UsbClock::Wall;
        else if (how == "host") out.usbClock = UsbClock::Host;
        else return p.fail("'clock' needs wall or host, not " + quoteWord(how));
        return p.done();
    }
    // The type is named because the two bounds would deduce different ones.
    if (word == "seed") return p.integer<uint64_t>("a number", 0, UINT64_MAX, out.seed) && p.done();
    if (word == "depth") return p.integer("millimetres", 0, kMaxDepthMm, out.depthMm) && p.done();
    Step step;
    if (word == "pen") {
        step.kind = Kind::Jump;
        if (!p.integer("<x>", -kMaxCoordinate, kMaxCoordinate, step.x) ||
            !p.integer("<y>", -kMaxCoordinate, kMaxCoordinate, step.y))
            return false;
        if (p.more() && p.peek() == "radius") {
            p.take();
            if (!p.integer("<radius>", 0, kMaxRadius, step.radius)) return false;
        }
    } else if (word == "hold" || word == "off") {
        step.kind = word == "hold" ? Kind::Hold : Kind::Off;
        if (!p.seconds("<seconds>", step.seconds)) return false;
    } else if (word == "move") {
        step.kind = Kind::Move;
        if (!p.integer("<x>", -kMaxCoordinate, kMaxCoordinate, step.x) ||
            !p.integer("<y>", -kMaxCoordinate, kMaxCoordinate, step.y) || !p.seconds("<seconds>", step.seconds))
            return false;
    } else if (word == "wait") {
        step.kind = Kind::Wait;
        if (!p.more()) return p.fail("'wait' needs a gate name");
        step.gate = p.take();
        if (!goodGateName(step.gate))
            return p.fail("bad gate name " + quoteWord(step.gate) +
                          " (up to 64 letters, digits, '.', '-' and '_', starting with a letter or digit)");
    } else if (word == "end" || word == "loop") {
        // The word loop alone is short for end loop. A later line of either kind replaces the
        // earlier, and it adds no step, so its place among the steps does not matter.
        std::string how = "loop";
        if (word == "end") {
            if (!p.more()) return p.fail("'end' needs hold, off or loop");
            how = p.take();
        }
        if (how == "hold") out.pen.end = PenScript::End::Hold;
        else if (how == "off") out.pen.end = PenScript::End::Off;
        else if (how == "loop") out.pen.end = PenScript::End::Loop;
        else return p.fail("'end' needs hold, off or loop, not " + quoteWord(how));
        return p.done();
    } else {
        return p.fail("unknown word " + quoteWord(word));
    }
    if (!p.done()) return false;
    out.pen.steps.push_back(step);
    return true;
}

}  // namespace

// Parses into a scenario of its own and hands it over only when every line and the final check
// have passed; on failure out is untouched.
bool parseScenario(const std::string& text, const std::string& fileName, Scenario& out,
                   std::string& error) {
    Scenario parsed;
    ParseState state;
    state.fileName = fileName;
    std::istringstream in(text);
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        ++number;
        // Cuts at the first # wherever it stands, so no serial or file name can contain one.
        if (const auto hash = line.find('#'); hash != std::string::npos) line.erase(hash);
        std::istringstream words(line);
        std::vector<std::string> tokens;
        for (std::string t; words >> t;) tokens.push_back(t);
        // Also what guarantees the line parser its first word.
        if (tokens.empty()) continue;
        LineParser p(fileName, number, tokens);
        if (!parseStatement(p, tokens[0], state, parsed)) {
            // captureError is filled only by a replay that failed to load, and then the parser has
            // no message of its own.
            error = state.captureError.empty() ? p.error() : state.captureError;
            return false;
        }
        if (tokens[0] == "wait" && state.waitLine == 0) state.waitLine = number;
        if (tokens[0] == "loop" || tokens[0] == "end") state.loopLine = number;
    }
    // Once open a gate stays open: a second time round it would not hold the pen.
    if (parsed.pen.end == PenScript::End::Loop && state.waitLine > 0) {
        error = fileName + ":" + std::to_string(state.loopLine) + ": a script that loops cannot 'wait' (line " +
                std::to_string(state.waitLine) + ")";
        return false;
    }
    out = std::move(parsed);
    error.clear();
    return true;
}

bool loadScenarioFile(const std::string& path, Scenario& out, std::string& error) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) {
        error = path + ": cannot read scenario file: " + std::strerror(errno);
        return false;
    }
    std::string text;
    char chunk[4096];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) text.append(chunk, n);
    // fread gives 0 both at the end of the file and on an error; only this tells them apart.
    const bool failed = std::ferror(f);
    // Saved first, as fclose may change errno.
    const int savedErrno = errno;
    std::fclose(f);
    if (failed) {
        error = path + ": cannot read scenario file: " + std::strerror(savedErrno);
        return false;
    }
    if (text.find('\0') != std::string::npos) {
        error = path + ": not a text file";
        return false;
    }
    if (!parseScenario(text, path, out, error)) return false;
    // Has to follow the parse, which replaces the whole of out. Gates are looked for in this
    // folder.
    out.folder = folderOf(path);
    return true;
}

namespace detail {

bool gateOpen(const std::string& folder, const std::string& name) {
    // An empty name would test the folder itself and find it, so the "" that gateAfter gives when
    // there is no such wait would pass for an open gate.
    if (name.empty()) return false;
    const std::string path = (folder.empty() ? std::string(".") : folder) + "/" + name;
    // Only existence counts: the file's content and permissions play no part.
    return ::access(path.c_str(), F_OK) == 0;
}

// Expects the world's mutex held. The world is reset first, so nothing of an earlier scenario's
// bus is mixed with this one's devices.
void applyScenarioLocked(World& w, const Scenario& scenario) {
    w.resetLocked();
    // One reading for everything, so plug times, unplug times and the start of the timing count
    // from the same moment.
    const auto now = Clock::now();
    for (const ScenarioDevice& sd : scenario.devices) {
        auto d = std::make_shared<BusDevice>();
        d->setup = sd.setup;
        // The bus's size before the device is added, hence its index on it.
        d->position = static_cast<int>(w.bus.size());
        // A negative plug time means none was given. With one, even 0, the device starts unplugged
        // and is left to the schedule.
        d->plugged = sd.setup.pluggedIn && sd.plugAtSeconds < 0.0;
        if (sd.plugAtSeconds >= 0.0) {
            d->plugScheduled = true;
            d->plugAt = now + secondsToDuration(sd.plugAtSeconds);
        }
        for (double at : sd.unplugAtSeconds) d->unplugTimes.push_back(now + secondsToDuration(at));
        // The options may name the times in any order: 9 then 4 becomes 4, 9.
        std::sort(d->unplugTimes.begin(), d->unplugTimes.end());
        w.bus.push_back(d);
    }
    w.timed = true;
    w.hz = scenario.hz;
    w.usbClock = scenario.usbClock;
    w.gateFolder = scenario.folder;
    // Each stream notes the count its next frame time was reckoned under, so a change of pace
    // shows as a different number.
    ++w.timingChanges;
    w.timingSince = now;
    w.seed = scenario.seed;
    w.scripted = true;
    w.script = scenario.pen;
    // What is due at once is plugged in now, not whenever the watching
    // thread first runs (which made its report line race the caller's next).
    w.applyScheduledPlugs(now);
    w.watchScheduledPlugs();
    // One value for each pixel of the frame. The parser's limit of 10000 fits the unsigned short,
    // and 0 is a depth like any other here; only a negative one means not given.
    if (scenario.depthMm >= 0)
        w.fixedDepth.assign(static_cast<size_t>(kWidth) * kHeight, static_cast<unsigned short>(scenario.depthMm));
}

}  // namespace detail

// Holds the mutex over the whole change, so no thread that takes it sees a half-built bus. A
// caller already holding it must use applyScenarioLocked, since locking twice would hang.
void applyScenario(const Scenario& scenario) {
    auto& w = detail::world();
    std::lock_guard lk(w.mutex);
    detail::applyScenarioLocked(w, scenario);
}

}  // namespace kinect_sim
