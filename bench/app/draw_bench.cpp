// One frame of the application with recorded stroke points:
//  - drawFrameWithStrokes: draw() on the recording renderer (which keeps the
//    stroke's pointer, copying no points): the application's own work.
//  - drawFrameGL: a whole frame (update, draw, show) in a real window on the
//    OpenGL renderer, with no points, with finished strokes, and while a point
//    is added every frame to a stroke being recorded; with the strokes kept in
//    the renderer's layer and, for comparison, drawn anew every frame (layers
//    off). Needs a display; left out without one.
#include <benchmark/benchmark.h>

#include <GL/gl.h>
#include <sys/resource.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>

#include "kinect_sim.h"
#include "ofApp.h"
#include "ofClock.h"
#include "ofGlfwWindow.h"
#include "ofHeadlessWindow.h"
#include "ofLog.h"
#include "ofMainLoop.h"
#include "ofRecordingRenderer.h"

namespace {

std::unique_ptr<of::GlfwWindow> glWindow;

// A pen-like walk over most of the window.
ofPolyline walk(int points, int phase) {
    ofPolyline stroke;
    for (int i = 0; i < points; ++i) {
        const float t = float(i) * 0.01f;
        stroke.addVertex(std::floor(800 + 600 * std::sin(t + float(phase))), std::floor(450 + 400 * std::cos(1.3f * t)), 0);
    }
    return stroke;
}

// The application with no device (the frame is its own work), calibrated to
// the whole window, on the given window, with totalPoints recorded: in ten
// finished strokes, or (recording) in one open stroke that the pen adds to.
template <class Body>
void withApp(of::Window& window, int totalPoints, bool recording, Body body) {
    of::ManualClock clock{0.0};
    of::setClock(&clock);
    std::ostringstream log;
    ofSetLogStreams(&log, &log);
    kinect_sim::reset();
    {
        of::MainLoop loop{window};
        auto* app = new ofApp();
        loop.setup(app);
        loop.setFrameRate(0);  // as fast as it goes
        app->topRight = {1600, 0};
        app->bottomRight = {1600, 900};
        app->bottomLeft = {0, 900};
        if (recording) {
            app->strokes.push_back(walk(totalPoints, 0));
            app->drawing = true;
        } else if (totalPoints > 0) {
            for (int s = 0; s < 10; ++s) {
                app->strokes.push_back(walk(totalPoints / 10, s));
                app->strokes.back().close();
            }
        }
        body(loop);
        loop.finish();
    }
    ofxKinect::kinectContext.closeAll();
    ofxKinect::kinectContext.clear();
    ofSetLogStreams(nullptr, nullptr);
    of::setClock(nullptr);
    ofSetLogLevel(OF_LOG_NOTICE);
}

void drawFrameWithStrokes(benchmark::State& state) {
    of::RecordingRenderer renderer;
    renderer.setKeepOnlyLastFrame(true);
    of::HeadlessWindow window{renderer, 1600, 900};
    withApp(window, static_cast<int>(state.range(0)), false, [&](of::MainLoop& loop) {
        for (auto _ : state) {
            loop.step();
            benchmark::DoNotOptimize(renderer.calls().data());
        }
    });
}

// Processor time of the whole process, every thread (the software renderer's too).
double processSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + 1e-6 * double(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
}

void drawFrameGL(benchmark::State& state) {
    const int points = static_cast<int>(state.range(0));
    const bool adding = state.range(1) != 0, layer = state.range(2) != 0;
    glWindow->renderer().setLayersEnabled(layer);
    withApp(*glWindow, points, adding, [&](of::MainLoop& loop) {
        // The first frames put the strokes into the layer.
        for (int i = 0; i < 3; ++i) loop.step();
        glFinish();
        const double cpu0 = processSeconds();
        for (auto _ : state) {
            loop.step();
            glFinish();
        }
        state.counters["cpu_ms"] = 1e3 * (processSeconds() - cpu0) / double(state.iterations());
    });
    glWindow->renderer().setLayersEnabled(true);
    state.counters["fps"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// (points, adding a point each frame, strokes kept in the layer). With no
// points both ways are the same frame: one case is the base of every ratio.
void glCases(benchmark::internal::Benchmark* b) {
    b->Args({0, 0, 1});
    for (int layer : {1, 0}) {
        for (int points : {10000, 100000, 1000000}) {
            b->Args({points, 0, layer});
            b->Args({points, 1, layer});
        }
    }
    b->ArgNames({"points", "adding", "layer"})->Unit(benchmark::kMillisecond)->UseRealTime();
    b->Repetitions(9)->ReportAggregatesOnly(true);
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RegisterBenchmark("drawFrameWithStrokes", drawFrameWithStrokes)
        ->Arg(100000)
        ->Unit(benchmark::kMicrosecond)
        ->Repetitions(5)
        ->ReportAggregatesOnly(true);
    const char* display = std::getenv("DISPLAY");
    std::string error;
    if (display && *display) glWindow = of::GlfwWindow::create(1600, 900, false, &error);
    if (glWindow) {
        glWindow->show();
        std::printf("OpenGL: %s, %s\n", reinterpret_cast<const char*>(glGetString(GL_RENDERER)),
                    reinterpret_cast<const char*>(glGetString(GL_VERSION)));
        benchmark::RegisterBenchmark("drawFrameGL", drawFrameGL)->Apply(glCases);
    } else {
        std::printf("skipping the OpenGL frame: %s\n",
                    display && *display ? error.c_str() : "no display (DISPLAY is not set)");
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    glWindow.reset();
    return 0;
}
