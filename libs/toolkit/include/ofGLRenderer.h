#pragma once
// The OpenGL 2.1 fixed-function renderer. Needs a current GL context on the
// calling thread (the GLFW window's); main thread only.
#include <algorithm>
#include <vector>
#include "ofRenderer.h"

namespace of {

class GLRenderer : public Renderer {
public:
    // The framebuffer size, for the viewport (the window reports it on changes).
    void setFramebufferSize(int width, int height);
    // Layers are on where the context has framebuffer objects; off, everything
    // is drawn anew every frame, as in a context without them.
    void setLayersEnabled(bool on) { layersEnabled_ = on; }

    void beginFrame(const ofColor& background, int width, int height) override;
    void endFrame() override;
    void drawPolyline(const ofVec3f* points, size_t count, bool closed, const ofStyle& style) override;
    void drawEllipse(float x, float y, float w, float h, const ofStyle& style) override;
    void drawBitmapString(const std::string& text, float x, float y, float z, const ofStyle& style) override;

    bool hasTextures() const override { return true; }
    unsigned createTexture(size_t w, size_t h, size_t channels, int elementBytes) override;
    void uploadTexture(unsigned id, const void* data, size_t w, size_t h, size_t channels, int elementBytes) override;
    void deleteTexture(unsigned id) override;

    bool hasLayers() const override;
    bool layerKept(unsigned id) const override;
    bool beginLayer(unsigned& id, bool fresh) override;
    void endLayer() override;
    void drawLayer(unsigned id, const ofColor& color) override;
    void deleteLayer(unsigned id) override;

private:
    // The viewport's pixels and the coordinates drawn in: a layer is kept for both.
    struct FrameSize {
        int pixelsWide = 0, pixelsHigh = 0, width = 0, height = 0;
        friend bool operator==(const FrameSize&, const FrameSize&) = default;
    };
    // Viewport pixels, rows from the top, bounds included; empty when left > right.
    struct PixelBox {
        int left = 0, top = 0, right = -1, bottom = -1;
        bool empty() const { return left > right || top > bottom; }
        PixelBox intersected(const PixelBox& o) const {
            return {std::max(left, o.left), std::max(top, o.top), std::min(right, o.right), std::min(bottom, o.bottom)};
        }
        PixelBox clipped(int width, int height) const { return intersected({0, 0, width - 1, height - 1}); }
        PixelBox joined(const PixelBox& o) const {
            if (empty()) return o;
            if (o.empty()) return *this;
            return {std::min(left, o.left), std::min(top, o.top), std::max(right, o.right), std::max(bottom, o.bottom)};
        }
    };
    // What a layer holds: its colour where covered (alpha one), the frame's
    // background elsewhere (alpha zero). So it is at once the strokes'
    // coverage and the window as it looks with only the strokes drawn: a
    // frame that draws little before the layer starts from a copy of it
    // instead of a clear (see Held), and any other frame blends it "over".
    struct Strip {
        size_t first, count;
        float lineWidth;
    };
    struct Layer {
        unsigned name;
        unsigned framebuffer, texture;
        FrameSize size;
        PixelBox covered;  // holds every pixel drawn into the layer
        ofColor color;
        ofColor background;  // of the texels not covered
        // Lines added to a kept layer and not yet drawn into it: drawn on
        // screen with the layer every frame, and into it at the end of a
        // frame that adds none or once there are many (sooner when the
        // window's frame has not begun: see Held). Each switch to the layer
        // and back costs the software renderer a pass of its own, and
        // drawing a few lines costs far less.
        std::vector<ofVec3f> pendingPoints;
        std::vector<Strip> pending;
        bool grew = false;  // lines were added this frame
    };
    // A drawing call held back from the window: the frame's clear and its
    // first calls wait until the first layer is put on screen, which can
    // then start the frame from a copy of the layer, draw them again and
    // put back the strokes only over what they touched. A full-window copy
    // costs the software renderer what the clear would, where blending the
    // layer over the strokes' box costs far more; and the layer can take
    // new lines before anything has been drawn into the window, without
    // splitting the window's frame into two passes.
    struct Held {
        unsigned mode;  // GL_LINE_STRIP, GL_LINE_LOOP, GL_TRIANGLE_FAN or GL_QUADS
        size_t first, count;
        ofColor color;
        float lineWidth;
    };
    // Framebuffer pixels per window unit (2 on a HiDPI output of scale 2):
    // line widths are in window pixels, as the coordinates are.
    float pixelScale() const;
    // Draws points as mode, now or (holding) later.
    void send(unsigned mode, const ofVec3f* points, size_t count, const ofColor& color, float lineWidth);
    // The clear and every held call, into the window, as they would have gone.
    void sendHeld();
    // The viewport pixels that points in window units can touch, drawn as
    // lines of the given width (0: a fill).
    PixelBox pixelsTouched(const ofVec3f* points, size_t count, float lineWidth) const;
    // Whether a frame can start from a layer: the window has no alpha
    // channel, which a copy would fill with the layer's coverage.
    bool canStartFromLayer() const;
    void startFromLayer(Layer& layer);
    // The layer's texels on their pixels within box, copied or blended over.
    void putLayer(const Layer& layer, const PixelBox& box, bool blend);

    Layer* findLayer(unsigned id);
    const Layer* findLayer(unsigned id) const;
    // A line drawn into the layer being drawn into: its box grows to hold it.
    // Returns true when the line is kept for later (see Layer::pending);
    // false when it is to be drawn now, in the layer's colour (set here).
    bool addToLayer(const ofVec3f* points, size_t count, float lineWidth);
    void drawPending(const Layer& layer);
    void recolorLayer(Layer& layer, const ofColor& color, const ofColor& background);

    int fbWidth_ = 0, fbHeight_ = 0;
    FrameSize frame_;
    std::vector<ofVec3f> scratch_;  // ellipse and text vertices, reused between calls
    ofColor background_;  // the frame's
    bool holding_ = false;  // the frame's clear and held calls are not sent yet
    std::vector<Held> held_;
    std::vector<ofVec3f> heldPoints_;
    PixelBox heldBox_;  // every pixel the held calls can touch
    mutable int windowAlphaBits_ = -1;  // asked once
    std::vector<Layer> layers_;
    unsigned drawingInto_ = 0;  // the layer between beginLayer and endLayer
    bool drawingLater_ = false;  // ... when its lines wait for the end of the frame
    bool layersEnabled_ = true;
    // Whether the context has framebuffer objects: asked at the first use of a layer.
    enum class Support { Unknown, Yes, No };
    mutable Support framebufferObjects_ = Support::Unknown;
    // The shader that puts a layer on screen (0: the fixed-function path, same
    // pixels, slower); made with the first layer.
    unsigned copyProgram_ = 0;
};

}  // namespace of
