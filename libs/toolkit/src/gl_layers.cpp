// GLRenderer's layers: framebuffer objects with a texture the size of the
// viewport, drawn into exactly as the window is, put on screen by a copy.
#include "ofGLRenderer.h"

#include <GL/gl.h>
#include <GL/glext.h>
#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>

#include <cmath>
#include <cstring>
#include <string>
#include <type_traits>

#include "ofLog.h"

namespace of {
namespace {

// Entry points beyond OpenGL 1.1: the same for every context of the process
// (GLX), so resolved once; whether a context has the extensions is its own.
struct Api {
    PFNGLGENFRAMEBUFFERSEXTPROC genFramebuffers = nullptr;
    PFNGLDELETEFRAMEBUFFERSEXTPROC deleteFramebuffers = nullptr;
    PFNGLBINDFRAMEBUFFEREXTPROC bindFramebuffer = nullptr;
    PFNGLFRAMEBUFFERTEXTURE2DEXTPROC framebufferTexture2D = nullptr;
    PFNGLCHECKFRAMEBUFFERSTATUSEXTPROC checkFramebufferStatus = nullptr;
    PFNGLCLIPCONTROLPROC clipControl = nullptr;  // Mesa's only (see endFrame)
    PFNGLCREATESHADERPROC createShader = nullptr;
    PFNGLSHADERSOURCEPROC shaderSource = nullptr;
    PFNGLCOMPILESHADERPROC compileShader = nullptr;
    PFNGLDELETESHADERPROC deleteShader = nullptr;
    PFNGLCREATEPROGRAMPROC createProgram = nullptr;
    PFNGLATTACHSHADERPROC attachShader = nullptr;
    PFNGLLINKPROGRAMPROC linkProgram = nullptr;
    PFNGLGETPROGRAMIVPROC getProgramiv = nullptr;
    PFNGLUSEPROGRAMPROC useProgram = nullptr;
    PFNGLDELETEPROGRAMPROC deleteProgram = nullptr;
};
Api gl;

bool hasExtension(const char* name) {
    const char* all = reinterpret_cast<const char*>(glGetString(GL_EXTENSIONS));
    const size_t n = std::strlen(name);
    for (const char* p = all; p && (p = std::strstr(p, name)) != nullptr; p += n) {
        if ((p == all || p[-1] == ' ') && (p[n] == ' ' || p[n] == '\0')) return true;
    }
    return false;
}

template <class F>
void load(F& slot, const std::string& name) {
    slot = reinterpret_cast<F>(glfwGetProcAddress(name.c_str()));
}

// The ARB extension's names first (core in later versions), else the EXT ones:
// the two share their signatures and enumerants.
bool resolveFramebufferObjects() {
    const bool arb = hasExtension("GL_ARB_framebuffer_object");
    if (!arb && !hasExtension("GL_EXT_framebuffer_object")) return false;
    const std::string suffix = arb ? "" : "EXT";
    load(gl.genFramebuffers, "glGenFramebuffers" + suffix);
    load(gl.deleteFramebuffers, "glDeleteFramebuffers" + suffix);
    load(gl.bindFramebuffer, "glBindFramebuffer" + suffix);
    load(gl.framebufferTexture2D, "glFramebufferTexture2D" + suffix);
    load(gl.checkFramebufferStatus, "glCheckFramebufferStatus" + suffix);
    const char* version = reinterpret_cast<const char*>(glGetString(GL_VERSION));
    if (version && std::strstr(version, "Mesa") && hasExtension("GL_ARB_clip_control")) {
        load(gl.clipControl, "glClipControl");
    }
    // Shaders are OpenGL 2.0's.
    load(gl.createShader, "glCreateShader");
    load(gl.shaderSource, "glShaderSource");
    load(gl.compileShader, "glCompileShader");
    load(gl.deleteShader, "glDeleteShader");
    load(gl.createProgram, "glCreateProgram");
    load(gl.attachShader, "glAttachShader");
    load(gl.linkProgram, "glLinkProgram");
    load(gl.getProgramiv, "glGetProgramiv");
    load(gl.useProgram, "glUseProgram");
    load(gl.deleteProgram, "glDeleteProgram");
    return gl.genFramebuffers && gl.deleteFramebuffers && gl.bindFramebuffer && gl.framebufferTexture2D &&
           gl.checkFramebufferStatus;
}

// A texture fetch and nothing else, which the software renderer recognises
// as a copy; the fixed-function path gives the same pixels four times slower.
GLuint makeCopyProgram() {
    if (!gl.createShader || !gl.shaderSource || !gl.compileShader || !gl.deleteShader || !gl.createProgram ||
        !gl.attachShader || !gl.linkProgram || !gl.getProgramiv || !gl.useProgram || !gl.deleteProgram) {
        return 0;
    }
    const char* vertex =
        "#version 110\n"
        "varying vec2 at;\n"
        "void main() { at = gl_MultiTexCoord0.xy; gl_Position = gl_Vertex; }\n";
    const char* fragment =
        "#version 110\n"
        "uniform sampler2D layer;\n"
        "varying vec2 at;\n"
        "void main() { gl_FragColor = texture2D(layer, at); }\n";
    const GLuint program = gl.createProgram();
    for (auto [type, source] : {std::pair{GLenum(GL_VERTEX_SHADER), vertex}, {GLenum(GL_FRAGMENT_SHADER), fragment}}) {
        const GLuint shader = gl.createShader(type);
        gl.shaderSource(shader, 1, &source, nullptr);
        gl.compileShader(shader);
        gl.attachShader(program, shader);
        gl.deleteShader(shader);  // goes with the program
    }
    gl.linkProgram(program);
    GLint linked = GL_FALSE;
    gl.getProgramiv(program, GL_LINK_STATUS, &linked);
    if (linked != GL_TRUE) {
        gl.deleteProgram(program);
        return 0;
    }
    return program;
}

// The whole viewport, in its own terms (identity transforms), with the
// layer's texels on its pixels one for one: a step of exactly one texel per
// pixel is what lets the software renderer copy rows.
void drawViewport(bool rowsTopDown) {
    const float bottom = rowsTopDown ? 1.0f : 0.0f, top = 1.0f - bottom;
    glMatrixMode(GL_PROJECTION);
    glPushMatrix();
    glLoadIdentity();
    glMatrixMode(GL_MODELVIEW);
    glPushMatrix();
    glLoadIdentity();
    glBegin(GL_QUADS);
    glTexCoord2f(0, bottom);
    glVertex2f(-1, -1);
    glTexCoord2f(1, bottom);
    glVertex2f(1, -1);
    glTexCoord2f(1, top);
    glVertex2f(1, 1);
    glTexCoord2f(0, top);
    glVertex2f(-1, 1);
    glEnd();
    glPopMatrix();
    glMatrixMode(GL_PROJECTION);
    glPopMatrix();
    glMatrixMode(GL_MODELVIEW);
}

unsigned nextLayerName = 1;  // main thread only; unique across renderers and contexts

}  // namespace

bool GLRenderer::hasLayers() const {
    if (!layersEnabled_) return false;
    if (framebufferObjects_ == Support::Unknown) {
        framebufferObjects_ = resolveFramebufferObjects() ? Support::Yes : Support::No;
        if (framebufferObjects_ == Support::No) {
            ofLogWarning("ofGLRenderer") << "no framebuffer objects in this OpenGL context: layers are drawn anew every frame";
        }
    }
    return framebufferObjects_ == Support::Yes;
}

GLRenderer::Layer* GLRenderer::findLayer(unsigned id) {
    if (id == 0) return nullptr;
    auto it = std::find_if(layers_.begin(), layers_.end(), [id](const Layer& l) { return l.name == id; });
    return it == layers_.end() ? nullptr : &*it;
}

const GLRenderer::Layer* GLRenderer::findLayer(unsigned id) const {
    return const_cast<GLRenderer*>(this)->findLayer(id);
}

bool GLRenderer::layerKept(unsigned id) const {
    const Layer* layer = findLayer(id);
    return layer && layer->size == frame_;
}

bool GLRenderer::canStartFromLayer() const {
    if (windowAlphaBits_ < 0) {
        GLint bits = 0;
        glGetIntegerv(GL_ALPHA_BITS, &bits);
        windowAlphaBits_ = bits;
    }
    return windowAlphaBits_ == 0;
}

bool GLRenderer::beginLayer(unsigned& id, bool fresh) {
    if (!hasLayers() || frame_.pixelsWide <= 0 || frame_.pixelsHigh <= 0) return false;
    Layer* layer = findLayer(id);
    if (layer && !fresh && layer->size == frame_) {
        drawingInto_ = layer->name;
        // New lines wait (see Layer::pending) until many have, then go into
        // the layer while nothing is in the window yet, with those that waited.
        constexpr size_t kMostPendingWhileHolding = 64;
        drawingLater_ = !holding_ || layer->pendingPoints.size() < kMostPendingWhileHolding;
        if (!drawingLater_) {
            gl.bindFramebuffer(GL_FRAMEBUFFER_EXT, layer->framebuffer);
            if (gl.clipControl) gl.clipControl(GL_UPPER_LEFT, GL_NEGATIVE_ONE_TO_ONE);  // see endFrame
            drawPending(*layer);
            layer->pendingPoints.clear();
            layer->pending.clear();
        }
        return true;
    }
    if (!layer) {
        if (copyProgram_ == 0) copyProgram_ = makeCopyProgram();
        // Like the window, no depth or stencil buffer: Mesa's software
        // renderer picks the pixels of clipped lines otherwise when the
        // framebuffer has one.
        Layer made{nextLayerName++, 0, 0, FrameSize{}, PixelBox{}, ofColor{}, ofColor{}, {}, {}};
        gl.genFramebuffers(1, &made.framebuffer);
        glGenTextures(1, &made.texture);
        layers_.push_back(made);
        layer = &layers_.back();
        id = layer->name;
    }
    gl.bindFramebuffer(GL_FRAMEBUFFER_EXT, layer->framebuffer);
    if (layer->size != frame_) {
        // One texel per viewport pixel, stored as the window's are (blue,
        // green, red, alpha), which the copy needs to be fast.
        glBindTexture(GL_TEXTURE_2D, layer->texture);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, frame_.pixelsWide, frame_.pixelsHigh, 0, GL_BGRA,
                     GL_UNSIGNED_INT_8_8_8_8_REV, nullptr);
        glBindTexture(GL_TEXTURE_2D, 0);
        gl.framebufferTexture2D(GL_FRAMEBUFFER_EXT, GL_COLOR_ATTACHMENT0_EXT, GL_TEXTURE_2D, layer->texture, 0);
        if (gl.checkFramebufferStatus(GL_FRAMEBUFFER_EXT) != GL_FRAMEBUFFER_COMPLETE_EXT) {
            gl.bindFramebuffer(GL_FRAMEBUFFER_EXT, 0);
            deleteLayer(id);
            id = 0;
            layersEnabled_ = false;
            ofLogWarning("ofGLRenderer") << "cannot draw into a texture in this OpenGL context: layers are drawn anew every frame";
            return false;
        }
        layer->size = frame_;
    }
    // Everything again, straight into the layer, over the frame's background.
    glPushAttrib(GL_COLOR_BUFFER_BIT);
    glClearColor(background_.r / 255.0f, background_.g / 255.0f, background_.b / 255.0f, 0.0f);
    glClear(GL_COLOR_BUFFER_BIT);
    glPopAttrib();
    layer->background = background_;
    layer->covered = PixelBox{};
    layer->pendingPoints.clear();
    layer->pending.clear();
    if (gl.clipControl) gl.clipControl(GL_UPPER_LEFT, GL_NEGATIVE_ONE_TO_ONE);  // see endFrame
    drawingInto_ = layer->name;
    drawingLater_ = false;
    return true;
}

bool GLRenderer::addToLayer(const ofVec3f* points, size_t count, float lineWidth) {
    Layer* layer = findLayer(drawingInto_);
    if (!layer) return true;
    layer->covered = layer->covered.joined(pixelsTouched(points, count, lineWidth));
    if (drawingLater_) {
        layer->pending.push_back(Strip{layer->pendingPoints.size(), count, lineWidth});
        layer->pendingPoints.insert(layer->pendingPoints.end(), points, points + count);
        layer->grew = true;
        return true;
    }
    glColor4ub(layer->color.r, layer->color.g, layer->color.b, 255);
    return false;
}

void GLRenderer::endLayer() {
    if (drawingInto_ == 0) return;
    drawingInto_ = 0;
    if (drawingLater_) {
        drawingLater_ = false;
        return;
    }
    if (gl.clipControl) gl.clipControl(GL_LOWER_LEFT, GL_NEGATIVE_ONE_TO_ONE);
    gl.bindFramebuffer(GL_FRAMEBUFFER_EXT, 0);
}

void GLRenderer::drawPending(const Layer& layer) {
    ofStyle style;
    style.color = layer.color;
    for (const Strip& strip : layer.pending) {
        style.lineWidth = strip.lineWidth;
        drawPolyline(layer.pendingPoints.data() + strip.first, strip.count, false, style);
    }
}

void GLRenderer::endFrame() {
    if (holding_) sendHeld();
    // A few seconds of a pen's points, one per frame.
    constexpr size_t kMostPendingPoints = 512;
    for (Layer& layer : layers_) {
        const bool grew = layer.grew;
        layer.grew = false;
        if (layer.pending.empty() || (grew && layer.pendingPoints.size() < kMostPendingPoints)) continue;
        gl.bindFramebuffer(GL_FRAMEBUFFER_EXT, layer.framebuffer);
        // Mesa keeps a window's rows top down and a texture's bottom up, and
        // the rules that pick a line's pixels (at its ends, on its edges) are
        // not the same upside down. With the clip origin at the upper left a
        // layer is drawn exactly as the window is (and holds its rows top down).
        if (gl.clipControl) gl.clipControl(GL_UPPER_LEFT, GL_NEGATIVE_ONE_TO_ONE);
        drawPending(layer);
        if (gl.clipControl) gl.clipControl(GL_LOWER_LEFT, GL_NEGATIVE_ONE_TO_ONE);
        gl.bindFramebuffer(GL_FRAMEBUFFER_EXT, 0);
        layer.pendingPoints.clear();
        layer.pending.clear();
    }
}

namespace {
bool sameRgb(const ofColor& a, const ofColor& b) { return a.r == b.r && a.g == b.g && a.b == b.b; }
}  // namespace

// Covered texels take the new colour, the others the new background: fills
// weighted by the layer's own alpha (one where covered, zero elsewhere),
// which they leave as it is.
void GLRenderer::recolorLayer(Layer& layer, const ofColor& color, const ofColor& background) {
    gl.bindFramebuffer(GL_FRAMEBUFFER_EXT, layer.framebuffer);
    glPushAttrib(GL_ENABLE_BIT | GL_COLOR_BUFFER_BIT);
    glDisable(GL_TEXTURE_2D);
    glEnable(GL_BLEND);
    glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_FALSE);
    if (!sameRgb(layer.color, color)) {
        glBlendFunc(GL_DST_ALPHA, GL_ONE_MINUS_DST_ALPHA);
        glColor4ub(color.r, color.g, color.b, 255);
        drawViewport(false);
    }
    if (!sameRgb(layer.background, background)) {
        glBlendFunc(GL_ONE_MINUS_DST_ALPHA, GL_DST_ALPHA);
        glColor4ub(background.r, background.g, background.b, 255);
        drawViewport(false);
    }
    glPopAttrib();
    gl.bindFramebuffer(GL_FRAMEBUFFER_EXT, 0);
    layer.color = color;
    layer.background = background;
}

void GLRenderer::putLayer(const Layer& layer, const PixelBox& box, bool blend) {
    glPushAttrib(GL_ENABLE_BIT | GL_TEXTURE_BIT | GL_COLOR_BUFFER_BIT | GL_SCISSOR_BIT);
    // (The scissor counts rows from the bottom.)
    glEnable(GL_SCISSOR_TEST);
    glScissor(box.left, frame_.pixelsHigh - 1 - box.bottom, box.right - box.left + 1, box.bottom - box.top + 1);
    glBindTexture(GL_TEXTURE_2D, layer.texture);
    glEnable(GL_TEXTURE_2D);
    glTexEnvi(GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, GL_REPLACE);
    if (blend) {
        glEnable(GL_BLEND);
        glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
    } else {
        glDisable(GL_BLEND);
    }
    if (copyProgram_ != 0) gl.useProgram(copyProgram_);
    drawViewport(gl.clipControl != nullptr);
    if (copyProgram_ != 0) gl.useProgram(0);
    glPopAttrib();
}

void GLRenderer::startFromLayer(Layer& layer) {
    // The copy takes the clear's place; what was held is drawn over it, and
    // the strokes go back over the little of it they cover.
    holding_ = false;
    const PixelBox all{0, 0, frame_.pixelsWide - 1, frame_.pixelsHigh - 1};
    putLayer(layer, all, false);
    for (const Held& h : held_) send(h.mode, heldPoints_.data() + h.first, h.count, h.color, h.lineWidth);
    const PixelBox under = heldBox_.intersected(layer.covered);
    if (!held_.empty() && !under.empty()) putLayer(layer, under, true);
    held_.clear();
    heldPoints_.clear();
}

void GLRenderer::drawLayer(unsigned id, const ofColor& color) {
    Layer* layer = findLayer(id);
    if (!layer || layer->size != frame_ || layer->covered.empty()) return;
    // The background only shows where the frame starts from the layer.
    const ofColor& background = holding_ ? background_ : layer->background;
    if (!sameRgb(layer->color, color) || !sameRgb(layer->background, background)) {
        recolorLayer(*layer, color, background);
    }
    if (holding_) {
        startFromLayer(*layer);
    } else {
        // Over: the layer's colour where covered, the window's own pixels
        // elsewhere; only within the box its lines can have touched, as the
        // rest would cost as much and change nothing.
        putLayer(*layer, layer->covered, true);
    }
    drawPending(*layer);
}

void GLRenderer::deleteLayer(unsigned id) {
    Layer* layer = findLayer(id);
    if (!layer) return;
    gl.deleteFramebuffers(1, &layer->framebuffer);
    glDeleteTextures(1, &layer->texture);
    layers_.erase(layers_.begin() + (layer - layers_.data()));
}

}  // namespace of
