#include "ofGLRenderer.h"

#include <GL/gl.h>

#include <climits>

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

void GLRenderer::setFramebufferSize(int width, int height) {
    fbWidth_ = width;
    fbHeight_ = height;
}

void GLRenderer::beginFrame(const ofColor& bg, int width, int height) {
    frame_ = {fbWidth_ > 0 ? fbWidth_ : width, fbHeight_ > 0 ? fbHeight_ : height, width, height};
    glViewport(0, 0, frame_.pixelsWide, frame_.pixelsHigh);
    glClearColor(bg.r / 255.0f, bg.g / 255.0f, bg.b / 255.0f, bg.a / 255.0f);
    glClear(GL_COLOR_BUFFER_BIT);  // the window has no depth buffer: nothing is depth-tested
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
    if (drawingInto_ != 0) {
        if (addToLayer(points, count, style.lineWidth)) return;
    } else {
        applyColor(style.color);
    }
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

}  // namespace of
