#pragma once
// Pixel container: row-major, no gap between rows, channels interleaved.
// Element types: unsigned char (ofPixels), unsigned short (ofShortPixels),
// float (ofFloatPixels). swap() exchanges storage without copying.
#include <cstddef>
#include <utility>
#include <vector>

enum ofPixelFormat {
    OF_PIXELS_GRAY = 0,
    OF_PIXELS_RGB = 1,
    OF_PIXELS_UNKNOWN = -1,
};

template <class T>
class ofPixels_ {
public:
    ofPixels_() = default;

    // channels: 1 (grey) or 3 (RGB). Keeps the existing storage when the element
    // count is unchanged; contents are then left as they are. New storage is zeroed.
    void allocate(size_t width, size_t height, size_t channels) {
        const size_t n = width * height * channels;
        if (n != data_.size()) {
            std::vector<T>(n).swap(data_);
        }
        width_ = width;
        height_ = height;
        channels_ = channels;
    }
    void allocate(size_t width, size_t height, ofPixelFormat format) {
        allocate(width, height, format == OF_PIXELS_RGB ? 3 : 1);
    }

    // Sets every element to value.
    void set(T value) {
        for (auto& e : data_) e = value;
    }

    // Releases the storage.
    void clear() {
        std::vector<T>().swap(data_);
        width_ = height_ = channels_ = 0;
    }

    // Exchanges storage and geometry with other, no copy.
    void swap(ofPixels_& other) noexcept {
        data_.swap(other.data_);
        std::swap(width_, other.width_);
        std::swap(height_, other.height_);
        std::swap(channels_, other.channels_);
    }

    T* getData() { return data_.data(); }
    const T* getData() const { return data_.data(); }
    T& operator[](size_t i) { return data_[i]; }
    const T& operator[](size_t i) const { return data_[i]; }

    bool isAllocated() const { return !data_.empty(); }
    size_t getWidth() const { return width_; }
    size_t getHeight() const { return height_; }
    size_t getNumChannels() const { return channels_; }
    // Element count (width * height * channels).
    size_t size() const { return data_.size(); }
    size_t getTotalBytes() const { return data_.size() * sizeof(T); }
    ofPixelFormat getPixelFormat() const {
        return channels_ == 1 ? OF_PIXELS_GRAY : channels_ == 3 ? OF_PIXELS_RGB : OF_PIXELS_UNKNOWN;
    }

private:
    std::vector<T> data_;
    size_t width_ = 0, height_ = 0, channels_ = 0;
};

using ofPixels = ofPixels_<unsigned char>;
using ofShortPixels = ofPixels_<unsigned short>;
using ofFloatPixels = ofPixels_<float>;
