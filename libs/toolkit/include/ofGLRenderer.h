#pragma once
// The OpenGL 2.1 fixed-function renderer. Needs a current GL context on the
// calling thread (the GLFW window's); main thread only.
#include <vector>
#include "ofRenderer.h"

namespace of {

class GLRenderer : public Renderer {
public:
    // The framebuffer size, for the viewport (the window reports it on changes).
    void setFramebufferSize(int width, int height);

    void beginFrame(const ofColor& background, int width, int height) override;
    void drawPolyline(const ofVec3f* points, size_t count, bool closed, const ofStyle& style) override;
    void drawEllipse(float x, float y, float w, float h, const ofStyle& style) override;
    void drawBitmapString(const std::string& text, float x, float y, float z, const ofStyle& style) override;

    bool hasTextures() const override { return true; }
    unsigned createTexture(size_t w, size_t h, size_t channels, int elementBytes) override;
    void uploadTexture(unsigned id, const void* data, size_t w, size_t h, size_t channels, int elementBytes) override;
    void deleteTexture(unsigned id) override;

private:
    int fbWidth_ = 0, fbHeight_ = 0;
    std::vector<ofVec3f> scratch_;  // ellipse and text vertices, reused between calls
};

}  // namespace of
