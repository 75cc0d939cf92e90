#pragma once
// The one interface through which the toolkit draws. Two implementations:
// of::GLRenderer (OpenGL 2.1 fixed function, in the GLFW window) and
// of::RecordingRenderer (keeps every call for tests). The drawing state
// (ofStyle) is kept by the toolkit's front end and passed with each call.
#include <cstddef>
#include <string>
#include "ofColor.h"
#include "ofVec3f.h"

struct ofStyle {
    ofColor color;              // opaque white
    float lineWidth = 1.0f;
    bool fill = true;
    int circleResolution = 20;
    friend bool operator==(const ofStyle& a, const ofStyle& b) {
        return a.color == b.color && a.lineWidth == b.lineWidth && a.fill == b.fill &&
               a.circleResolution == b.circleResolution;
    }
};

namespace of {

class Renderer {
public:
    virtual ~Renderer() = default;

    // Start of a frame: clear to the background colour, then set up window-pixel
    // coordinates (origin top-left, y down, one unit per pixel) for width x height.
    virtual void beginFrame(const ofColor& background, int width, int height) = 0;
    virtual void endFrame() {}

    // count points starting at points (contiguous). closed: line loop, else strip.
    // Never called with count == 0.
    virtual void drawPolyline(const ofVec3f* points, size_t count, bool closed, const ofStyle& style) = 0;
    // Ellipse centred on (x, y); outline (style.fill false) or filled, as a
    // style.circleResolution-gon.
    virtual void drawEllipse(float x, float y, float w, float h, const ofStyle& style) = 0;
    // Text whose base line starts at (x, y): 8-pixel cells, 11 above y, 3 below.
    virtual void drawBitmapString(const std::string& text, float x, float y, float z, const ofStyle& style) = 0;

    // Textures: only a renderer with a GL context has them.
    virtual bool hasTextures() const { return false; }
    // elementBytes: 1 (unsigned char), 2 (unsigned short), 4 (float). Returns a name (0 = none).
    virtual unsigned createTexture(size_t /*w*/, size_t /*h*/, size_t /*channels*/, int /*elementBytes*/) { return 0; }
    virtual void uploadTexture(unsigned /*id*/, const void* /*data*/, size_t /*w*/, size_t /*h*/, size_t /*channels*/, int /*elementBytes*/) {}
    virtual void deleteTexture(unsigned /*id*/) {}

    // Layers: off-screen coverage masks the size of the frame that keep what is
    // drawn into them from frame to frame, so drawing that only grows need not
    // be drawn again (ofPolylineLayer). A renderer that cannot draw off screen
    // has none. Layer names are unique within the process.
    virtual bool hasLayers() const { return false; }
    // Whether layer id still holds everything drawn into it: false for 0, for a
    // name this renderer did not make (a layer of another context) and after
    // the frame's size changed.
    virtual bool layerKept(unsigned /*id*/) const { return false; }
    // Sends the drawing calls up to endLayer() into layer id as coverage: what
    // an opaque colour draws is covered, whatever the colour. With fresh set, or
    // when the layer is not kept, the layer starts empty at the frame's size
    // (made first when id names none, its name stored in id). Returns false,
    // drawing nothing, when no layer can be made.
    virtual bool beginLayer(unsigned& /*id*/, bool /*fresh*/) { return false; }
    virtual void endLayer() {}
    // Puts the layer's covered pixels on screen in one colour: the same pixels
    // as drawing its contents anew in that (opaque) colour would give.
    virtual void drawLayer(unsigned /*id*/, const ofColor& /*color*/) {}
    virtual void deleteLayer(unsigned /*id*/) {}
};

// The vertices of the n-gon used for ellipses: n points, point k at angle
// 2*pi*k/n from the +x axis, (x + w/2 cos, y + h/2 sin). n < 3 is treated as 3.
void ellipseVertices(float x, float y, float w, float h, int n, ofVec3f* out);

// The current renderer (set by the main loop); nullptr when none, and every
// drawing call is then a no-op.
Renderer* currentRenderer();
void setCurrentRenderer(Renderer* renderer);

}  // namespace of
