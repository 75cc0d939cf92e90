#pragma once
// Audio-subdevice firmware for the model 1473 and the Kinect for Windows, read
// once from audios.bin in ~/.libfreenect, /usr/local/share/libfreenect or
// /usr/share/libfreenect (first that has it). A file is handed out only for the
// model whose image size it has exactly; otherwise null and 0, so libfreenect
// searches for the file itself. The buffers live for the whole process.
class ofxKinectExtras {
public:
    static unsigned char* getFWData1473();
    static unsigned int getFWSize1473();   // 474624 when found
    static unsigned char* getFWDatak4w();
    static unsigned int getFWSizek4w();    // 145920 when found
};
