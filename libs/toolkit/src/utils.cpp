/*
 * Maps and draws random floats, seeds the shared std::rand state that ofRandom consumes, turns
 * values into text, and reads or waits on time.
 */
#include "ofUtils.h"

#include "ofClock.h"

#include <unistd.h>
#include <sys/time.h>

#include <cfloat>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <string>
#include <thread>

float ofMap(float value, float inputMin, float inputMax, float outputMin, float outputMax, bool clamp) {
    // A near-empty input range would divide by almost zero, so it yields outputMin whatever the
    // value.
    if (std::fabs(inputMin - inputMax) < FLT_EPSILON) return outputMin;
    // Each step is stored to a float so the result is the single-precision one
    // whatever the compiler's evaluation method.
    const float num = value - inputMin;
    const float den = inputMax - inputMin;
    const float t = num / den;
    const float span = outputMax - outputMin;
    const float scaled = t * span;
    float out = scaled + outputMin;
    if (clamp) {
        // A reversed output range swaps the bounds: mapping 15 from 0..10 to 100..0 gives t = 1.5
        // and out = -50, which is below outputMax and is raised to 0.
        if (outputMax < outputMin) {
            if (out < outputMax) out = outputMax;
            else if (out > outputMin) out = outputMin;
        } else {
            if (out > outputMax) out = outputMax;
            else if (out < outputMin) out = outputMin;
        }
    }
    return out;
}

float ofRandom(float min, float max) {
    // Written as a negation so that a NaN bound also returns min, as an empty or reversed range
    // does.
    if (!(max > min)) return min;
    // rand() / (RAND_MAX + 1) is in [0, 1) in double; the float result can still
    // round up to max, so step back below it.
    const double unit = static_cast<double>(std::rand()) / (static_cast<double>(RAND_MAX) + 1.0);
    // Widening max first makes the subtraction double, so a span beyond the float range does not
    // overflow.
    float r = static_cast<float>(min + unit * (static_cast<double>(max) - min));
    if (r >= max) r = std::nextafter(max, min);
    if (r < min) r = min;
    return r;
}

void ofSeedRandom() {
    timeval tv{};
    gettimeofday(&tv, nullptr);
    // Mixing in microseconds and the process id lets programs started within the same second get
    // different seeds; the unsigned products simply wrap.
    const unsigned seed = static_cast<unsigned>(tv.tv_sec) ^ static_cast<unsigned>(tv.tv_usec) * 2654435761u ^
                          static_cast<unsigned>(getpid()) * 40503u;
    std::srand(seed);
}

void ofSeedRandom(unsigned seed) { std::srand(seed); }

std::string ofToString(int value) { return std::to_string(value); }

std::string ofToString(const ofColor& c) {
    std::string s;
    s += std::to_string(c.r);
    s += ", ";
    s += std::to_string(c.g);
    s += ", ";
    s += std::to_string(c.b);
    s += ", ";
    s += std::to_string(c.a);
    return s;
}

float ofGetElapsedTimef() { return static_cast<float>(of::elapsedSecondsNow()); }

void ofSleepMillis(int millis) {
    if (millis > 0) std::this_thread::sleep_for(std::chrono::milliseconds(millis));
}
