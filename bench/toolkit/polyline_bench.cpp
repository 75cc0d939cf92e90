// Polylines totalling 10^5 and 10^6 points, as strokes of the light pen.
//  - FrontEnd: ofPolyline::draw into a recording renderer: what our side costs
//    per stroke, independent of its point count.
//  - GLSubmit: through the OpenGL 2.1 renderer without waiting for the GPU: our
//    one glVertexPointer + glDrawArrays per stroke plus the driver's copy.
//  - GLFrame: a whole frame (clear, strokes, glFinish): milliseconds per frame.
// The OpenGL cases need a display and are left out without one.
#include <benchmark/benchmark.h>

#include <GL/gl.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "ofGlfwWindow.h"
#include "ofGraphics.h"
#include "ofPolyline.h"
#include "ofRecordingRenderer.h"

namespace {

std::unique_ptr<of::GlfwWindow> window;

// Pen-like strokes: each point a few pixels from the last, as a hand moves
// between frames, kept inside the 1600 x 900 window.
std::vector<ofPolyline> makeStrokes(int strokes, int pointsEach) {
    std::vector<ofPolyline> out(static_cast<size_t>(strokes));
    unsigned seed = 12345;
    auto next = [&seed] {
        seed = seed * 1103515245u + 12345u;
        return static_cast<int>((seed >> 16) % 7) - 3;
    };
    for (int s = 0; s < strokes; ++s) {
        float x = static_cast<float>(100 + (s * 97) % 1400), y = static_cast<float>(100 + (s * 53) % 700);
        for (int i = 0; i < pointsEach; ++i) {
            x = std::min(1599.0f, std::max(0.0f, x + static_cast<float>(next())));
            y = std::min(899.0f, std::max(0.0f, y + static_cast<float>(next())));
            out[s].addVertex(x, y);
        }
        if (s % 2) out[s].close();
    }
    return out;
}

void drawAll(const std::vector<ofPolyline>& strokes) {
    ofSetColor(ofColor::fromBytes(120, 80, 200, 255));
    for (const ofPolyline& p : strokes) {
        ofSetLineWidth(2);
        p.draw();
    }
}

void setCounters(benchmark::State& state, int strokes, int pointsEach) {
    state.counters["strokes"] = strokes;
    state.counters["points"] = static_cast<double>(strokes) * pointsEach;
    state.counters["draw_calls"] = strokes;
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * strokes * pointsEach *
                            static_cast<int64_t>(sizeof(ofVec3f)));
}

void FrontEnd(benchmark::State& state) {
    const int strokes = static_cast<int>(state.range(0)), each = static_cast<int>(state.range(1));
    const auto lines = makeStrokes(strokes, each);
    of::RecordingRenderer rec;
    rec.setKeepOnlyLastFrame(true);
    of::setCurrentRenderer(&rec);
    for (auto _ : state) {
        rec.beginFrame(ofColor(), 1600, 900);
        drawAll(lines);
        benchmark::DoNotOptimize(rec.calls().data());
    }
    of::setCurrentRenderer(nullptr);
    setCounters(state, strokes, each);
}

// The OpenGL renderer's frame. The GPU's work (glFinish) is part of the whole
// frame's cost but not of the submit cost, so only the frame times it.
template <bool TimeTheGpu>
void GLDraw(benchmark::State& state) {
    const int strokes = static_cast<int>(state.range(0)), each = static_cast<int>(state.range(1));
    const auto lines = makeStrokes(strokes, each);
    of::Renderer& r = window->renderer();
    of::setCurrentRenderer(&r);
    for (auto _ : state) {
        r.beginFrame(ofColor::fromBytes(200, 200, 200, 255), 1600, 900);
        drawAll(lines);
        if (!TimeTheGpu) state.PauseTiming();
        glFinish();
        if (!TimeTheGpu) state.ResumeTiming();
    }
    of::setCurrentRenderer(nullptr);
    setCounters(state, strokes, each);
}

// (strokes, points per stroke): 10^5 and 10^6 points in all, in few long
// strokes and in many short ones.
void Shapes(benchmark::internal::Benchmark* b) {
    for (auto [s, p] : {std::pair{1, 100000}, {100, 1000}, {1, 1000000}, {100, 10000}, {1000, 1000}}) b->Args({s, p});
    b->ArgNames({"strokes", "points_each"})->Unit(benchmark::kMillisecond);
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RegisterBenchmark("FrontEnd", FrontEnd)->Apply(Shapes);
    const char* display = std::getenv("DISPLAY");
    std::string error;
    if (display && *display) window = of::GlfwWindow::create(1600, 900, false, &error);
    if (window) {
        window->show();
        std::printf("OpenGL: %s, %s\n", reinterpret_cast<const char*>(glGetString(GL_RENDERER)),
                    reinterpret_cast<const char*>(glGetString(GL_VERSION)));
        benchmark::RegisterBenchmark("GLSubmit", GLDraw<false>)->Apply(Shapes)->UseRealTime();
        benchmark::RegisterBenchmark("GLFrame", GLDraw<true>)->Apply(Shapes)->UseRealTime();
    } else {
        std::printf("skipping the OpenGL benchmarks: %s\n",
                    display && *display ? error.c_str() : "no display (DISPLAY is not set)");
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    window.reset();
    return 0;
}
