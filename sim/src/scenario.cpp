// Scenario files: parsing, the pen script, and applying a scenario to the world.
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <sstream>

#include "world.h"

namespace kinect_sim {

double PenScript::duration() const {
    double total = 0.0;
    for (const Step& s : steps) total += s.seconds;
    return total;
}

PenScript::Sample PenScript::at(double seconds) const {
    double t = std::isfinite(seconds) && seconds > 0.0 ? seconds : 0.0;
    const double total = duration();
    if (end == End::Loop && total > 0.0 && t >= total) t = std::fmod(t, total);

    Sample s;
    double start = 0.0;
    for (const Step& step : steps) {
        switch (step.kind) {
            case Kind::Jump:
                s.on = true;
                s.x = step.x;
                s.y = step.y;
                if (step.radius >= 0) s.radius = step.radius;
                break;
            case Kind::Hold:
                if (t < start + step.seconds) return s;
                break;
            case Kind::Off:
                s.on = false;
                if (t < start + step.seconds) return s;
                break;
            case Kind::Move:
                if (t < start + step.seconds) {
                    const double f = (t - start) / step.seconds;
                    s.on = true;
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
    if (end == End::Off) s.on = false;
    return s;
}

namespace {

constexpr int kMaxCoordinate = 100000;
constexpr int kMaxRadius = 1000;
constexpr int kMaxUnplugAfter = 1000000000;
constexpr double kMaxSeconds = 86400.0 * 365;

class LineParser {
public:
    LineParser(const std::string& fileName, int line, std::vector<std::string> words)
        : fileName_(fileName), line_(line), words_(std::move(words)), owner_(words_[0]) {}

    bool fail(const std::string& what) {
        if (error_.empty()) error_ = fileName_ + ":" + std::to_string(line_) + ": " + what;
        return false;
    }
    const std::string& error() const { return error_; }
    bool more() const { return next_ < words_.size(); }
    const std::string& peek() const { return words_[next_]; }
    std::string take() { return words_[next_++]; }

    // The word a missing argument belongs to: the statement, or a device option.
    void owner(const std::string& word) { owner_ = word; }

    bool integer(const char* what, int lo, int hi, int& out) {
        if (!more()) return fail("'" + owner_ + "' needs " + what);
        const std::string word = take();
        int v = 0;
        const auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), v);
        if (ec != std::errc() || end != word.data() + word.size())
            return fail("bad number '" + word + "' for " + what + " (a whole number)");
        if (v < lo || v > hi)
            return fail(what + std::string(" ") + word + " out of range " + std::to_string(lo) +
                        " to " + std::to_string(hi));
        out = v;
        return true;
    }

    bool seconds(const char* what, double lo, double& out) {
        if (!more()) return fail("'" + owner_ + "' needs " + what);
        const std::string word = take();
        // strtod accepts "inf", "nan" and hex; a plain decimal is all we want.
        if (word.find_first_not_of("0123456789.+-eE") != std::string::npos)
            return fail("bad number '" + word + "' for " + what);
        errno = 0;
        char* end = nullptr;
        const double v = std::strtod(word.c_str(), &end);
        if (end != word.c_str() + word.size() || errno == ERANGE || !std::isfinite(v))
            return fail("bad number '" + word + "' for " + what);
        if (v < lo || v > kMaxSeconds)
            return fail(what + std::string(" ") + word + " out of range");
        out = v;
        return true;
    }

    bool done() {
        if (more()) return fail("unexpected '" + peek() + "' after '" + words_[0] + "'");
        return true;
    }

private:
    std::string fileName_;
    int line_;
    std::vector<std::string> words_;
    size_t next_ = 1;  // words_[0] is the statement's word
    std::string owner_;
    std::string error_;
};

bool parseDevice(LineParser& p, Scenario& out) {
    if (!p.more()) return p.fail("'device' needs a serial");
    ScenarioDevice d;
    d.setup.serial = p.take();
    while (p.more()) {
        const std::string option = p.take();
        p.owner(option);
        if (option == "unreadable") {
            d.setup.serialReadable = false;
        } else if (option == "fail-open") {
            d.setup.failOpen = true;
        } else if (option == "silent") {
            d.setup.silent = true;
        } else if (option == "unplug-after") {
            if (!p.integer("a frame count", 1, kMaxUnplugAfter, d.setup.unplugAfterFrames)) return false;
        } else if (option == "plug-at") {
            if (!p.seconds("seconds", 0.0, d.plugAtSeconds)) return false;
        } else {
            return p.fail("unknown device option '" + option + "'");
        }
    }
    out.devices.push_back(d);
    return true;
}

bool parseStatement(LineParser& p, const std::string& word, Scenario& out) {
    using Step = PenScript::Step;
    using Kind = PenScript::Kind;
    if (word == "device") return parseDevice(p, out);
    if (word == "rate") {
        double hz = 0.0;
        if (!p.seconds("a rate in Hz", 0.0, hz) || !p.done()) return false;
        if (!(hz > 0.0 && hz <= 1000.0)) return p.fail("rate must be above 0 and at most 1000 Hz");
        out.hz = hz;
        return true;
    }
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
        if (!p.seconds("<seconds>", 0.0, step.seconds)) return false;
    } else if (word == "move") {
        step.kind = Kind::Move;
        if (!p.integer("<x>", -kMaxCoordinate, kMaxCoordinate, step.x) ||
            !p.integer("<y>", -kMaxCoordinate, kMaxCoordinate, step.y) ||
            !p.seconds("<seconds>", 0.0, step.seconds))
            return false;
    } else if (word == "end" || word == "loop") {
        std::string how = "loop";
        if (word == "end") {
            if (!p.more()) return p.fail("'end' needs hold, off or loop");
            how = p.take();
        }
        if (how == "hold") out.pen.end = PenScript::End::Hold;
        else if (how == "off") out.pen.end = PenScript::End::Off;
        else if (how == "loop") out.pen.end = PenScript::End::Loop;
        else return p.fail("'end' needs hold, off or loop, not '" + how + "'");
        return p.done();
    } else {
        return p.fail("unknown word '" + word + "'");
    }
    if (!p.done()) return false;
    out.pen.steps.push_back(step);
    return true;
}

}  // namespace

bool parseScenario(const std::string& text, const std::string& fileName, Scenario& out,
                   std::string& error) {
    Scenario parsed;
    std::istringstream in(text);
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        ++number;
        if (const auto hash = line.find('#'); hash != std::string::npos) line.erase(hash);
        std::istringstream words(line);
        std::vector<std::string> tokens;
        for (std::string t; words >> t;) tokens.push_back(t);
        if (tokens.empty()) continue;
        LineParser p(fileName, number, tokens);
        if (!parseStatement(p, tokens[0], parsed)) {
            error = p.error();
            return false;
        }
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
    const bool failed = std::ferror(f);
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
    return parseScenario(text, path, out, error);
}

namespace detail {

void applyScenarioLocked(World& w, const Scenario& scenario) {
    w.resetLocked();
    const auto now = Clock::now();
    for (const ScenarioDevice& sd : scenario.devices) {
        auto d = std::make_shared<BusDevice>();
        d->setup = sd.setup;
        d->plugged = sd.setup.pluggedIn && sd.plugAtSeconds < 0.0;
        if (sd.plugAtSeconds >= 0.0) {
            d->plugScheduled = true;
            d->plugAt = now + std::chrono::duration_cast<Clock::duration>(
                                  std::chrono::duration<double>(sd.plugAtSeconds));
        }
        w.bus.push_back(d);
    }
    w.timed = true;
    w.hz = scenario.hz;
    w.scripted = true;
    w.script = scenario.pen;
}

}  // namespace detail

void applyScenario(const Scenario& scenario) {
    auto& w = detail::world();
    std::lock_guard lk(w.mutex);
    detail::applyScenarioLocked(w, scenario);
}

}  // namespace kinect_sim
