#include "ofGLRenderer.h"

#include <GL/gl.h>
#include <GL/glext.h>
#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <string>
#include <type_traits>

#include "bitmap_font.h"
#include "ofLog.h"

namespace of {
namespace {

void applyColor(const ofColor& c) { glColor4ub(c.r, c.g, c.b, c.a); }

GLsizei glCount(size_t n) { return n > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<GLsizei>(n); }

// Draws points straight from the caller's contiguous storage.
void drawArrays(GLenum mode, const ofVec3f* points, size_t count) {
    glEnableClientState(GL_VERTEX_ARRAY);
    glVertexPointer(3, GL_FLOAT, sizeof(ofVec3f), points);
    glDrawArrays(mode, 0, glCount(count));
    glDisableClientState(GL_VERTEX_ARRAY);
}

GLenum pixelFormat(size_t channels) {
    switch (channels) {
        case 1: return GL_LUMINANCE;
        case 2: return GL_LUMINANCE_ALPHA;
        case 4: return GL_RGBA;
        default: return GL_RGB;
    }
}

GLenum elementType(int elementBytes) {
    return elementBytes == 2 ? GL_UNSIGNED_SHORT : elementBytes == 4 ? GL_FLOAT : GL_UNSIGNED_BYTE;
}

// Framebuffer-object entry points: the same for every context of the process
// (GLX), so resolved once; whether a context has the extension is its own.
struct FramebufferApi {
    PFNGLGENFRAMEBUFFERSEXTPROC gen = nullptr;
    PFNGLDELETEFRAMEBUFFERSEXTPROC del = nullptr;
    PFNGLBINDFRAMEBUFFEREXTPROC bind = nullptr;
    PFNGLFRAMEBUFFERTEXTURE2DEXTPROC attachTexture = nullptr;
    PFNGLCHECKFRAMEBUFFERSTATUSEXTPROC status = nullptr;
    PFNGLCLIPCONTROLPROC clipControl = nullptr;  // Mesa's only (see beginLayer)
    bool complete() const { return gen && del && bind && attachTexture && status; }
};
FramebufferApi fbo;

bool hasExtension(const char* name) {
    const char* all = reinterpret_cast<const char*>(glGetString(GL_EXTENSIONS));
    const size_t n = std::strlen(name);
    for (const char* p = all; p && (p = std::strstr(p, name)) != nullptr; p += n) {
        if ((p == all || p[-1] == ' ') && (p[n] == ' ' || p[n] == '\0')) return true;
    }
    return false;
}

template <class F>
F entryPoint(const char* name) {
    return reinterpret_cast<F>(glfwGetProcAddress(name));
}

// The ARB extension's names first (core in later versions), else the EXT ones:
// the two share their signatures and enumerants.
bool resolveFramebufferObjects() {
    const bool arb = hasExtension("GL_ARB_framebuffer_object");
    if (!arb && !hasExtension("GL_EXT_framebuffer_object")) return false;
    const char* suffix = arb ? "" : "EXT";
    auto load = [suffix](auto& slot, const char* base) {
        const std::string name = std::string(base) + suffix;
        slot = entryPoint<std::remove_reference_t<decltype(slot)>>(name.c_str());
    };
    load(fbo.gen, "glGenFramebuffers");
    load(fbo.del, "glDeleteFramebuffers");
    load(fbo.bind, "glBindFramebuffer");
    load(fbo.attachTexture, "glFramebufferTexture2D");
    load(fbo.status, "glCheckFramebufferStatus");
    const char* version = reinterpret_cast<const char*>(glGetString(GL_VERSION));
    if (version && std::strstr(version, "Mesa") && hasExtension("GL_ARB_clip_control")) {
        fbo.clipControl = entryPoint<PFNGLCLIPCONTROLPROC>("glClipControl");
    }
    return fbo.complete();
}

unsigned nextLayerName = 1;  // main thread only; unique across renderers and contexts

}  // namespace

void GLRenderer::setFramebufferSize(int width, int height) {
    fbWidth_ = width;
    fbHeight_ = height;
}

void GLRenderer::beginFrame(const ofColor& bg, int width, int height) {
    frame_ = {fbWidth_ > 0 ? fbWidth_ : width, fbHeight_ > 0 ? fbHeight_ : height, width, height};
    glViewport(0, 0, frame_.pixelsWide, frame_.pixelsHigh);
    glClearColor(bg.r / 255.0f, bg.g / 255.0f, bg.b / 255.0f, bg.a / 255.0f);
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    glMatrixMode(GL_PROJECTION);
    glLoadIdentity();
    // Window pixels: origin top-left, y down, one unit per pixel.
    glOrtho(0.0, width > 0 ? width : 1, height > 0 ? height : 1, 0.0, -1.0, 1.0);
    glMatrixMode(GL_MODELVIEW);
    glLoadIdentity();
    glDisable(GL_DEPTH_TEST);
    glDisable(GL_TEXTURE_2D);
    glDisable(GL_POINT_SMOOTH);
    glDisable(GL_LINE_SMOOTH);
    glEnable(GL_BLEND);
    glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
}

void GLRenderer::drawPolyline(const ofVec3f* points, size_t count, bool closed, const ofStyle& style) {
    if (!points || count == 0) return;
    applyColor(style.color);
    glLineWidth(style.lineWidth);
    drawArrays(closed ? GL_LINE_LOOP : GL_LINE_STRIP, points, count);
}

void GLRenderer::drawEllipse(float x, float y, float w, float h, const ofStyle& style) {
    const int n = style.circleResolution < 3 ? 3 : style.circleResolution;
    scratch_.resize(static_cast<size_t>(n));
    ellipseVertices(x, y, w, h, n, scratch_.data());
    applyColor(style.color);
    if (style.fill) {
        drawArrays(GL_TRIANGLE_FAN, scratch_.data(), scratch_.size());
    } else {
        glLineWidth(style.lineWidth);
        drawArrays(GL_LINE_LOOP, scratch_.data(), scratch_.size());
    }
}

void GLRenderer::drawBitmapString(const std::string& text, float x, float y, float /*z*/, const ofStyle& style) {
    static thread_local std::vector<font::Pixel> pixels;
    pixels.clear();
    font::textPixels(text, x, y, pixels);
    if (pixels.empty()) return;
    // One point at the centre of every set pixel: pixel-exact, whatever the line width.
    scratch_.clear();
    scratch_.reserve(pixels.size());
    for (const font::Pixel& p : pixels) scratch_.emplace_back(p.x + 0.5f, p.y + 0.5f, 0.0f);
    applyColor(style.color);
    glPointSize(1.0f);
    drawArrays(GL_POINTS, scratch_.data(), scratch_.size());
}

unsigned GLRenderer::createTexture(size_t w, size_t h, size_t channels, int elementBytes) {
    GLuint id = 0;
    glGenTextures(1, &id);
    glBindTexture(GL_TEXTURE_2D, id);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    const GLenum format = pixelFormat(channels);
    glTexImage2D(GL_TEXTURE_2D, 0, static_cast<GLint>(format), static_cast<GLsizei>(w), static_cast<GLsizei>(h), 0,
                 format, elementType(elementBytes), nullptr);
    glBindTexture(GL_TEXTURE_2D, 0);
    return id;
}

void GLRenderer::uploadTexture(unsigned id, const void* data, size_t w, size_t h, size_t channels, int elementBytes) {
    if (id == 0 || !data) return;
    glBindTexture(GL_TEXTURE_2D, id);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);  // rows are packed with no gap
    glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, static_cast<GLsizei>(w), static_cast<GLsizei>(h), pixelFormat(channels),
                    elementType(elementBytes), data);
    glBindTexture(GL_TEXTURE_2D, 0);
}

void GLRenderer::deleteTexture(unsigned id) {
    if (id == 0) return;
    GLuint name = id;
    glDeleteTextures(1, &name);
}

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
    auto it = std::find_if(layers_.begin(), layers_.end(), [id](const Layer& l) { return l.name == id; });
    return it == layers_.end() ? nullptr : &*it;
}

const GLRenderer::Layer* GLRenderer::findLayer(unsigned id) const {
    return const_cast<GLRenderer*>(this)->findLayer(id);
}

bool GLRenderer::layerKept(unsigned id) const {
    const Layer* layer = id != 0 ? findLayer(id) : nullptr;
    return layer && layer->size == frame_;
}

bool GLRenderer::beginLayer(unsigned& id, bool fresh) {
    if (!hasLayers() || frame_.pixelsWide <= 0 || frame_.pixelsHigh <= 0) return false;
    Layer* layer = id != 0 ? findLayer(id) : nullptr;
    if (!layer) {
        Layer made{nextLayerName++, 0, 0, FrameSize{}};
        fbo.gen(1, &made.framebuffer);
        glGenTextures(1, &made.texture);
        layers_.push_back(made);
        layer = &layers_.back();
        id = layer->name;
    }
    fbo.bind(GL_FRAMEBUFFER_EXT, layer->framebuffer);
    if (layer->size != frame_) {
        // A mask of the viewport's pixels, read back one texel per pixel.
        glBindTexture(GL_TEXTURE_2D, layer->texture);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, frame_.pixelsWide, frame_.pixelsHigh, 0, GL_RGBA, GL_UNSIGNED_BYTE,
                     nullptr);
        glBindTexture(GL_TEXTURE_2D, 0);
        fbo.attachTexture(GL_FRAMEBUFFER_EXT, GL_COLOR_ATTACHMENT0_EXT, GL_TEXTURE_2D, layer->texture, 0);
        if (fbo.status(GL_FRAMEBUFFER_EXT) != GL_FRAMEBUFFER_COMPLETE_EXT) {
            fbo.bind(GL_FRAMEBUFFER_EXT, 0);
            deleteLayer(id);
            id = 0;
            layersEnabled_ = false;
            ofLogWarning("ofGLRenderer") << "cannot draw into a texture in this OpenGL context: layers are drawn anew every frame";
            return false;
        }
        layer->size = frame_;
        fresh = true;
    }
    if (fresh) {
        glPushAttrib(GL_COLOR_BUFFER_BIT);
        glClearColor(0.0f, 0.0f, 0.0f, 0.0f);
        glClear(GL_COLOR_BUFFER_BIT);
        glPopAttrib();
    }
    // Mesa keeps a window's rows top down and a texture's bottom up, and the
    // rules that pick a line's pixels (at its ends, on its edges) are not the
    // same upside down. With the clip origin at the upper left a layer is
    // drawn exactly as the window is (and holds its rows top down).
    if (fbo.clipControl) fbo.clipControl(GL_UPPER_LEFT, GL_NEGATIVE_ONE_TO_ONE);
    return true;
}

void GLRenderer::endLayer() {
    if (framebufferObjects_ != Support::Yes) return;
    if (fbo.clipControl) fbo.clipControl(GL_LOWER_LEFT, GL_NEGATIVE_ONE_TO_ONE);
    fbo.bind(GL_FRAMEBUFFER_EXT, 0);
}

void GLRenderer::drawLayer(unsigned id, const ofColor& color) {
    const Layer* layer = id != 0 ? findLayer(id) : nullptr;
    if (!layer || !(layer->size == frame_)) return;
    glPushAttrib(GL_ENABLE_BIT | GL_TEXTURE_BIT | GL_COLOR_BUFFER_BIT);
    glBindTexture(GL_TEXTURE_2D, layer->texture);
    glEnable(GL_TEXTURE_2D);
    // The colour exactly as given, where the mask is covered; nothing elsewhere.
    glTexEnvi(GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, GL_COMBINE);
    glTexEnvi(GL_TEXTURE_ENV, GL_COMBINE_RGB, GL_REPLACE);
    glTexEnvi(GL_TEXTURE_ENV, GL_SOURCE0_RGB, GL_PRIMARY_COLOR);
    glTexEnvi(GL_TEXTURE_ENV, GL_OPERAND0_RGB, GL_SRC_COLOR);
    glTexEnvi(GL_TEXTURE_ENV, GL_COMBINE_ALPHA, GL_REPLACE);
    glTexEnvi(GL_TEXTURE_ENV, GL_SOURCE0_ALPHA, GL_TEXTURE);
    glTexEnvi(GL_TEXTURE_ENV, GL_OPERAND0_ALPHA, GL_SRC_ALPHA);
    glEnable(GL_ALPHA_TEST);
    glAlphaFunc(GL_GREATER, 0.5f);
    applyColor(color);
    // The whole viewport, texel for pixel.
    glMatrixMode(GL_PROJECTION);
    glPushMatrix();
    glLoadIdentity();
    glMatrixMode(GL_MODELVIEW);
    glPushMatrix();
    glLoadIdentity();
    const float bottom = fbo.clipControl ? 1.0f : 0.0f, top = 1.0f - bottom;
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
    glPopAttrib();
}

void GLRenderer::deleteLayer(unsigned id) {
    Layer* layer = id != 0 ? findLayer(id) : nullptr;
    if (!layer) return;
    fbo.del(1, &layer->framebuffer);
    glDeleteTextures(1, &layer->texture);
    layers_.erase(layers_.begin() + (layer - layers_.data()));
}

}  // namespace of
