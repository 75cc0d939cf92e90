#include "ofGLRenderer.h"

#include <GL/gl.h>

#include <climits>
#include <cmath>

#include "bitmap_font.h"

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

}  // namespace

float GLRenderer::pixelScale() const {
    return frame_.width > 0 && frame_.pixelsWide > 0 ? static_cast<float>(frame_.pixelsWide) / static_cast<float>(frame_.width)
                                                     : 1.0f;
}

void GLRenderer::setFramebufferSize(int width, int height) {
    fbWidth_ = width;
    fbHeight_ = height;
}

void GLRenderer::beginFrame(const ofColor& bg, int width, int height) {
    frame_ = {fbWidth_ > 0 ? fbWidth_ : width, fbHeight_ > 0 ? fbHeight_ : height, width, height};
    glViewport(0, 0, frame_.pixelsWide, frame_.pixelsHigh);
    background_ = bg;
    held_.clear();
    heldPoints_.clear();
    heldBox_ = PixelBox{};
    // Only a frame that may put a layer on screen waits with its clear (see Held).
    holding_ = !layers_.empty() && canStartFromLayer();
    if (!holding_) sendHeld();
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

void GLRenderer::sendHeld() {
    holding_ = false;
    const ofColor& bg = background_;
    glClearColor(bg.r / 255.0f, bg.g / 255.0f, bg.b / 255.0f, bg.a / 255.0f);
    glClear(GL_COLOR_BUFFER_BIT);  // the window has no depth buffer: nothing is depth-tested
    for (const Held& h : held_) send(h.mode, heldPoints_.data() + h.first, h.count, h.color, h.lineWidth);
    held_.clear();
    heldPoints_.clear();
}

GLRenderer::PixelBox GLRenderer::pixelsTouched(const ofVec3f* points, size_t count, float lineWidth) const {
    // Window units to the viewport's pixels, and a margin wider than half the
    // line on either side.
    const float sx = static_cast<float>(frame_.pixelsWide) / static_cast<float>(std::max(frame_.width, 1));
    const float sy = static_cast<float>(frame_.pixelsHigh) / static_cast<float>(std::max(frame_.height, 1));
    float x0 = points[0].x, x1 = x0, y0 = points[0].y, y1 = y0;
    for (size_t i = 1; i < count; ++i) {
        x0 = std::min(x0, points[i].x);
        x1 = std::max(x1, points[i].x);
        y0 = std::min(y0, points[i].y);
        y1 = std::max(y1, points[i].y);
    }
    const float margin = lineWidth * std::max(sx, sy) + 2.0f;
    const auto pixel = [](float v, int limit) {
        return static_cast<int>(std::clamp(std::floor(v), -1.0f, static_cast<float>(limit)));
    };
    const PixelBox box{pixel(x0 * sx - margin, frame_.pixelsWide), pixel(y0 * sy - margin, frame_.pixelsHigh),
                       pixel(x1 * sx + margin, frame_.pixelsWide), pixel(y1 * sy + margin, frame_.pixelsHigh)};
    return box.clipped(frame_.pixelsWide, frame_.pixelsHigh);
}

void GLRenderer::send(unsigned mode, const ofVec3f* points, size_t count, const ofColor& color, float lineWidth) {
    // A few shapes (a cursor, a mark) are worth drawing twice; a frame that
    // draws more first is sent as it goes.
    constexpr size_t kMostHeldPoints = 4096;
    if (holding_ && heldPoints_.size() + count > kMostHeldPoints) sendHeld();
    if (holding_) {
        held_.push_back(Held{mode, heldPoints_.size(), count, color, lineWidth});
        heldPoints_.insert(heldPoints_.end(), points, points + count);
        heldBox_ = heldBox_.joined(pixelsTouched(points, count, mode == GL_QUADS || mode == GL_TRIANGLE_FAN ? 0 : lineWidth));
        return;
    }
    applyColor(color);
    if (mode != GL_TRIANGLE_FAN && mode != GL_QUADS) glLineWidth(lineWidth * pixelScale());
    drawArrays(mode, points, count);
}

void GLRenderer::drawPolyline(const ofVec3f* points, size_t count, bool closed, const ofStyle& style) {
    if (!points || count == 0) return;
    if (drawingInto_ != 0) {
        if (addToLayer(points, count, style.lineWidth)) return;
        glLineWidth(style.lineWidth * pixelScale());
        if (closed) {
            drawArrays(GL_LINE_LOOP, points, count);
            return;
        }
        // A long strip in pieces that share their end points (the same
        // segments, so the same pixels), each flushed on its own: the software
        // renderer keeps every segment of a pass in memory until the pass is
        // flushed, and a layer drawn anew from 10^6 points in one pass raised
        // the process's peak by 170 MB (by 60 MB in pieces).
        constexpr size_t kPiece = 1024;
        for (size_t from = 0;; from += kPiece - 1) {
            const size_t n = std::min(kPiece, count - from);
            drawArrays(GL_LINE_STRIP, points + from, n);
            if (from + n == count) break;
            glFlush();
        }
        return;
    }
    send(closed ? GL_LINE_LOOP : GL_LINE_STRIP, points, count, style.color, style.lineWidth);
}

void GLRenderer::drawEllipse(float x, float y, float w, float h, const ofStyle& style) {
    const int n = style.circleResolution < 3 ? 3 : style.circleResolution;
    scratch_.resize(static_cast<size_t>(n));
    ellipseVertices(x, y, w, h, n, scratch_.data());
    send(style.fill ? GL_TRIANGLE_FAN : GL_LINE_LOOP, scratch_.data(), scratch_.size(), style.color, style.lineWidth);
}

void GLRenderer::drawBitmapString(const std::string& text, float x, float y, float /*z*/, const ofStyle& style) {
    static thread_local std::vector<font::Pixel> pixels;
    pixels.clear();
    font::textPixels(text, x, y, pixels);
    if (pixels.empty()) return;
    // Each run of set pixels along a glyph row is one rectangle over exactly
    // those pixels' squares in window units: pixel-exact at one framebuffer
    // pixel per window pixel, and solid at any other scale (a HiDPI output),
    // whatever the line width.
    scratch_.clear();
    for (size_t i = 0; i < pixels.size();) {
        size_t j = i + 1;
        while (j < pixels.size() && pixels[j].y == pixels[i].y && pixels[j].x == pixels[j - 1].x + 1) ++j;
        const float left = static_cast<float>(pixels[i].x), right = static_cast<float>(pixels[j - 1].x + 1);
        const float top = static_cast<float>(pixels[i].y), bottom = top + 1.0f;
        scratch_.emplace_back(left, top, 0.0f);
        scratch_.emplace_back(right, top, 0.0f);
        scratch_.emplace_back(right, bottom, 0.0f);
        scratch_.emplace_back(left, bottom, 0.0f);
        i = j;
    }
    send(GL_QUADS, scratch_.data(), scratch_.size(), style.color, 1.0f);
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

}  // namespace of
