#pragma once
// Scenario text for the simulated Kinect, built from named pieces so the tests
// read as what happens in front of the camera.
#include <sstream>
#include <string>

#include "expect.h"

namespace e2e {

class ScenarioText {
public:
    ScenarioText& device(const std::string& serial, const std::string& options = "") {
        out_ << "device " << serial << (options.empty() ? "" : " ") << options << "\n";
        return *this;
    }
    ScenarioText& rate(int hz) {
        out_ << "rate " << hz << "\n";
        return *this;
    }
    // Pen centre positions in camera pixels.
    ScenarioText& jump(Point p, int radius = 3) {
        out_ << "pen " << p.x << " " << p.y << " radius " << radius << "\n";
        return *this;
    }
    ScenarioText& hold(double seconds) {
        out_ << "hold " << seconds << "\n";
        return *this;
    }
    ScenarioText& move(Point p, double seconds) {
        out_ << "move " << p.x << " " << p.y << " " << seconds << "\n";
        return *this;
    }
    ScenarioText& off(double seconds) {
        out_ << "off " << seconds << "\n";
        return *this;
    }
    // The pen stays as it is until the test opens the gate (ProgramTest::openGate).
    ScenarioText& wait(const std::string& gate) {
        out_ << "wait " << gate << "\n";
        return *this;
    }
    std::string str() const { return out_.str(); }

private:
    std::ostringstream out_;
};

// The pixel the program takes as the pen for a disc of this radius: its topmost row's
// only pixel.
inline Point spotOf(Point centre, int radius = 3) { return {centre.x, centre.y - radius}; }

}  // namespace e2e
