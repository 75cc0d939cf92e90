// One frame of the application's draw with 10^5 recorded stroke points, on the
// recording renderer (which keeps the stroke's pointer, copying no points).
#include <benchmark/benchmark.h>

#include <cmath>
#include <sstream>

#include "kinect_sim.h"
#include "ofApp.h"
#include "ofClock.h"
#include "ofHeadlessWindow.h"
#include "ofLog.h"
#include "ofMainLoop.h"
#include "ofRecordingRenderer.h"

namespace {

void drawFrameWithStrokes(benchmark::State& state) {
    const int totalPoints = static_cast<int>(state.range(0));
    of::ManualClock clock{0.0};
    of::setClock(&clock);
    std::ostringstream log;
    ofSetLogStreams(&log, &log);
    kinect_sim::reset();  // no device: the frame is the application's own work
    {
        of::RecordingRenderer renderer;
        renderer.setKeepOnlyLastFrame(true);
        of::HeadlessWindow window{renderer, 1600, 900};
        of::MainLoop loop{window};
        auto* app = new ofApp();
        loop.setup(app);
        app->topRight = {1600, 0};
        app->bottomRight = {1600, 900};
        app->bottomLeft = {0, 900};
        // Ten finished strokes as pen-like walks.
        for (int s = 0; s < 10; ++s) {
            ofPolyline stroke;
            for (int i = 0; i < totalPoints / 10; ++i) {
                const float t = float(i) * 0.01f;
                stroke.addVertex(800 + 600 * std::sin(t + float(s)), 450 + 400 * std::cos(1.3f * t), 0);
            }
            stroke.close();
            app->strokes.push_back(std::move(stroke));
        }
        for (auto _ : state) {
            loop.step();
            benchmark::DoNotOptimize(renderer.calls().data());
        }
        loop.finish();
    }
    ofxKinect::kinectContext.closeAll();
    ofxKinect::kinectContext.clear();
    ofSetLogStreams(nullptr, nullptr);
    of::setClock(nullptr);
    ofSetLogLevel(OF_LOG_NOTICE);
}

BENCHMARK(drawFrameWithStrokes)->Arg(100000)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
