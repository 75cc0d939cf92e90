#pragma once
// Audio-subdevice firmware for the model 1473 and the Kinect for Windows, read
// once from audios.bin in ~/.libfreenect, /usr/local/share/libfreenect or
// /usr/share/libfreenect (first that has it). A file is handed out only for the
// model whose image size it has exactly; otherwise null and 0, so libfreenect
// searches for the file itself. The buffers live for the whole process.
// Thread-safe: the file is read at the first call, whichever thread makes it.
#include <string>
#include <vector>

class ofxKinectExtras {
public:
    static unsigned char* getFWData1473();
    static unsigned int getFWSize1473();   // 474624 when found
    static unsigned char* getFWDatak4w();
    static unsigned int getFWSizek4w();    // 145920 when found
};

namespace ofxKinectExtrasDetail {

constexpr unsigned int kSize1473 = 474624;
constexpr unsigned int kSizek4w = 145920;

// The folders searched, in order: $HOME/.libfreenect (when HOME is set and not
// empty), /usr/local/share/libfreenect, /usr/share/libfreenect.
std::vector<std::string> defaultFolders();

// The bytes of audios.bin from the first folder that has it as a regular file
// (a FIFO, a device node or a folder of that name is passed over like a
// missing file, without blocking). Empty when no folder has it, when that
// file's size is neither image size (it is not read then), or when it cannot
// be read completely.
std::vector<unsigned char> loadFrom(const std::vector<std::string>& folders);

}  // namespace ofxKinectExtrasDetail
