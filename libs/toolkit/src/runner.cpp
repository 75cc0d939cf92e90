#include "ofAppRunner.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "ofGlfwWindow.h"
#include "ofMainLoop.h"
#include "ofUtils.h"

namespace {
// The window ofSetupOpenGL opened; ofRunApp runs on it and closes it.
std::unique_ptr<of::GlfwWindow> mainWindow;
}  // namespace

void ofSetupOpenGL(int width, int height, ofWindowMode mode) {
    ofSeedRandom();
    std::string error;
    mainWindow = of::GlfwWindow::create(width, height, mode == OF_FULLSCREEN, &error);
    if (!mainWindow) {
        std::fprintf(stderr, "corvalis: %s\n", error.c_str());
        std::exit(1);
    }
}

int ofRunApp(ofBaseApp* app) {
    std::unique_ptr<ofBaseApp> owned(app);
    if (!mainWindow) ofSetupOpenGL(1024, 768, OF_WINDOW);
    {
        of::MainLoop loop(*mainWindow);
        of::installSignalHandlers();
        loop.run(owned.release());
    }
    // The app has closed its devices; a lost display is still a failure.
    const std::optional<std::string> lost = mainWindow->lostDisplay();
    mainWindow.reset();
    if (lost) {
        std::fprintf(stderr, "corvalis: the display was lost: %s\n", lost->c_str());
        std::exit(1);
    }
    return 0;
}
