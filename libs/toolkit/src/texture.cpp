#include "ofTexture.h"

#include "ofRenderer.h"

ofTexture::~ofTexture() { clear(); }

void ofTexture::allocate(const ofPixels& p) { allocateRaw(p.getWidth(), p.getHeight(), p.getNumChannels(), 1); }
void ofTexture::allocate(const ofShortPixels& p) { allocateRaw(p.getWidth(), p.getHeight(), p.getNumChannels(), 2); }
void ofTexture::allocate(const ofFloatPixels& p) { allocateRaw(p.getWidth(), p.getHeight(), p.getNumChannels(), 4); }

void ofTexture::loadData(const ofPixels& p) { uploadRaw(p.getData(), p.getWidth(), p.getHeight(), p.getNumChannels(), 1); }
void ofTexture::loadData(const ofShortPixels& p) { uploadRaw(p.getData(), p.getWidth(), p.getHeight(), p.getNumChannels(), 2); }
void ofTexture::loadData(const ofFloatPixels& p) { uploadRaw(p.getData(), p.getWidth(), p.getHeight(), p.getNumChannels(), 4); }

void ofTexture::clear() {
    // The GL name only means something while the renderer that made it is current;
    // once the loop has gone, so has its context.
    if (id_ != 0) {
        if (of::Renderer* r = of::currentRenderer(); r && r->hasTextures()) r->deleteTexture(id_);
    }
    id_ = 0;
    allocated_ = false;
    width_ = height_ = channels_ = 0;
    elementBytes_ = 1;
    uploads_ = 0;
}

void ofTexture::allocateRaw(size_t w, size_t h, size_t channels, int elementBytes) {
    clear();
    if (w == 0 || h == 0 || channels == 0) return;
    width_ = w;
    height_ = h;
    channels_ = channels;
    elementBytes_ = elementBytes;
    allocated_ = true;
    if (of::Renderer* r = of::currentRenderer(); r && r->hasTextures()) {
        id_ = r->createTexture(w, h, channels, elementBytes);
    }
}

void ofTexture::uploadRaw(const void* data, size_t w, size_t h, size_t channels, int elementBytes) {
    if (data == nullptr || w == 0 || h == 0 || channels == 0) return;
    // Uploading pixels of another geometry into the old storage would read past
    // the caller's buffer or leave it half-written: take the new geometry.
    if (!allocated_ || w != width_ || h != height_ || channels != channels_ || elementBytes != elementBytes_) {
        allocateRaw(w, h, channels, elementBytes);
    }
    if (id_ != 0) {
        if (of::Renderer* r = of::currentRenderer(); r && r->hasTextures()) {
            r->uploadTexture(id_, data, w, h, channels, elementBytes);
        }
    }
    ++uploads_;
}
