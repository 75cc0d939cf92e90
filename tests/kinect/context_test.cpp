// The device context: start, listing, open by id and next free, registry.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "capture_support.h"
#include "ofxKinectExtras.h"

namespace capture_test {
namespace {

using kinect_sim::DeviceSetup;

class Context : public CaptureTest {};

// One set of simulated devices and the verbose lines their listing must give; the notice lines are
// derived from the same strings.
struct ListingCase {
    const char* name;
    std::vector<DeviceSetup> devices;
    std::vector<std::string> listing;  // the lines after "context inited"
};

// A device that is counted as found but whose serial cannot be read, so the listing has no id line
// for it.
DeviceSetup unreadable(const std::string& serial) {
    DeviceSetup d;
    d.serial = serial;
    d.serialReadable = false;
    return d;
}

TEST_F(Context, ListsTheDevicesSortedBySerial) {
    // Ids follow the order of adding, lines the order of serials: with B added before A, B has id
    // 0 and A id 1, yet A is printed first.
    const ListingCase cases[] = {
        {"none", {}, {verbose("no devices found")}},
        {"one", {device("S")}, {verbose("1 device found"), verbose("    id: 0 serial: S")}},
        {"two listed B then A",
         {device("B"), device("A")},
         {verbose("2 devices found"), verbose("    id: 1 serial: A"), verbose("    id: 0 serial: B")}},
        // The count line shows the list's size after a count of two.
        {"two counted, one serial readable",
         {device("A"), unreadable("B")},
         {verbose("1 devices found"), verbose("    id: 0 serial: A")}},
        {"one counted, its serial unreadable", {unreadable("B")}, {verbose("1 device found")}},
    };
    for (const ListingCase& c : cases) {
        SCOPED_TRACE(c.name);
        // SetUp prepares only the first round. Each later one needs its own reset, and the clear()
        // at the end of the round before it, so that init() starts a new context and lists the new
        // devices.
        kinect_sim::reset();
        addDevices(c.devices);
        log.clear();
        ASSERT_TRUE(ofxKinect::kinectContext.init());
        std::vector<std::string> expected = {verbose("context inited")};
        expected.insert(expected.end(), c.listing.begin(), c.listing.end());
        EXPECT_EQ(log.lines(), expected);

        // listDevices(false) writes the same lines at notice level.
        log.clear();
        ofxKinect::kinectContext.listDevices(false);
        std::vector<std::string> asNotice;
        // The level tag fills the first nine characters of a line; substr(9) keeps the module and
        // the message, and the notice tag goes in front.
        for (const std::string& line : c.listing) asNotice.push_back("[notice ]" + line.substr(9));
        EXPECT_EQ(log.lines(), asNotice);

        ofxKinect::kinectContext.clear();
        EXPECT_FALSE(ofxKinect::kinectContext.isReady());
    }
}

TEST_F(Context, StartHandsOverFirmwareAndSelectsMotorAndCamera) {
    ASSERT_TRUE(ofxKinect::kinectContext.init());
    const std::vector<std::string> calls = kinect_sim::calls();
    // Guards the range below, which reads five entries from begin().
    ASSERT_GE(calls.size(), 5u);
    // Without a firmware file both sizes are 0 and libfreenect searches itself.
    const std::string nui = "set_fw_nui " + std::to_string(ofxKinectExtras::getFWSize1473());
    const std::string k4w = "set_fw_k4w " + std::to_string(ofxKinectExtras::getFWSizek4w());
    // Only the first five calls and their order are fixed; whatever start-up calls afterwards is
    // left open.
    EXPECT_EQ(std::vector<std::string>(calls.begin(), calls.begin() + 5),
              (std::vector<std::string>{"init", nui, k4w, "set_log_level 2", "select_subdevices 3"}));
}

TEST_F(Context, OpenMinusOneTakesTheSmallestSerialThenTheNextFree) {
    addDevices({device("B"), device("A")});
    ofxKinect first, second, third;
    for (ofxKinect* k : {&first, &second, &third}) ASSERT_TRUE(k->init(true, true, false));
    // Three objects were initialised but the context started once: they share it.
    EXPECT_EQ(log.count("context inited"), 1);

    // B was added first and has id 0, A has id 1. The smallest serial is therefore not the
    // smallest id, which tells the two orders apart.
    ASSERT_TRUE(openStreaming(first, -1));
    EXPECT_EQ(first.getDeviceId(), 1);
    EXPECT_EQ(first.getSerial(), "A");
    ASSERT_TRUE(openStreaming(second, -1));
    EXPECT_EQ(second.getDeviceId(), 0);
    EXPECT_EQ(second.getSerial(), "B");
    EXPECT_EQ(ofxKinect::kinectContext.numConnected(), 2);

    log.clear();
    // Both devices are held, so -1 finds nothing free and the failure is a warning without a
    // device number.
    EXPECT_FALSE(third.open(-1));
    EXPECT_EQ(log.lines(), (std::vector<std::string>{warning("no available devices found")}));

    // Position 0 of the sorted list is camera A, id 1: already taken.
    first.close();
    log.clear();
    ASSERT_TRUE(openStreaming(third, 0));
    EXPECT_EQ(third.getDeviceId(), 1);
    second.close();
    log.clear();
    ofxKinect fourth;
    ASSERT_TRUE(fourth.init(true, true, false));
    log.clear();
    // A position names one particular device: 0 is A, now held by the third object, so open()
    // fails although B is free. The refused open registers nothing, which leaves one connection.
    EXPECT_FALSE(fourth.open(0));
    EXPECT_EQ(log.lines(), (std::vector<std::string>{warning("device 1 already connected")}));
    EXPECT_EQ(ofxKinect::kinectContext.numConnected(), 1);
    EXPECT_TRUE(ofxKinect::kinectContext.isConnected(1));

    // A position beyond the list means the next free device.
    ASSERT_TRUE(openStreaming(fourth, 7));
    EXPECT_EQ(fourth.getDeviceId(), 0);
}

// Two devices are counted but only A has a list entry. Once A is open, the search ends without an
// id, and the result is the error for device -1, not the warning given when both devices are open.
TEST_F(Context, EveryListedCameraOpenButOneUncountedLeftFailsWithMinusOne) {
    addDevices({device("A"), unreadable("B")});
    ofxKinect first, second;
    ASSERT_TRUE(first.init(true, true, false));
    ASSERT_TRUE(second.init(true, true, false));
    ASSERT_TRUE(openStreaming(first));
    log.clear();
    EXPECT_FALSE(second.open());
    EXPECT_EQ(log.lines(), (std::vector<std::string>{error("could not open device -1")}));
    EXPECT_EQ(ofxKinect::kinectContext.numConnected(), 1);
}

TEST_F(Context, AFailedDeviceOpenRegistersNothing) {
    DeviceSetup broken = device("A");
    // The device is still listed, so open() resolves it to id 0, as the message shows, and fails
    // only at the device itself. The object must then report -1 again and not keep the id it
    // tried.
    broken.failOpen = true;
    addDevices({broken});
    ofxKinect kinect;
    ASSERT_TRUE(kinect.init(true, true, false));
    log.clear();
    EXPECT_FALSE(kinect.open());
    EXPECT_EQ(log.lines(), (std::vector<std::string>{error("could not open device 0")}));
    EXPECT_EQ(ofxKinect::kinectContext.numConnected(), 0);
    EXPECT_FALSE(kinect.isConnected());
    EXPECT_EQ(kinect.getDeviceId(), -1);
}

// libfreenect cannot start (libusb fails): the capture object's init reports
// the context's error, open then refuses, and nothing tries again: update()
// never opens a device or starts the context, however long it runs.
TEST_F(Context, AFailedStartIsReportedThenNeverRetried) {
    // A device is present, so the failure can only come from the start of the context.
    addDevices({device("A")});
    kinect_sim::setInitFails(true);
    ofxKinect kinect;
    log.clear();
    EXPECT_FALSE(kinect.init(true, true, true));
    EXPECT_FALSE(kinect.open());
    // The log is not cleared between the two calls: the first line belongs to init(), the second
    // to open().
    EXPECT_EQ(log.lines(), (std::vector<std::string>{error("init(): freenect_init failed"),
                                                     warning("open(): cannot open, init not called")}));
    EXPECT_FALSE(ofxKinect::kinectContext.isReady());
    EXPECT_FALSE(kinect.isInitialized());

    log.clear();
    for (double t : {2.25, 4.5, 6.75, 9.0, 11.25, 100.0}) {
        // Moves the manual clock, so 100 seconds pass for update() without real waiting, and a
        // retry on a timer would get its chance.
        clock.set(t);
        kinect.update();
        EXPECT_FALSE(kinect.isFrameNew());
    }
    EXPECT_TRUE(log.lines().empty());
    // The record covers the whole test since SetUp, so a single entry means a single attempt to
    // start.
    EXPECT_EQ(kinect_sim::calls(), (std::vector<std::string>{"init_failed"}));
}

TEST_F(Context, ClearIsRefusedWhileRegisteredAndCloseAllOfNothingDoesNothing) {
    addDevices({device("A")});
    ASSERT_TRUE(ofxKinect::kinectContext.init());

    kinect_sim::clearCalls();
    log.clear();
    ofxKinect::kinectContext.closeAll();
    EXPECT_TRUE(kinect_sim::calls().empty());
    EXPECT_TRUE(log.lines().empty());

    ofxKinect kinect;
    ASSERT_TRUE(kinect.init(true, true, false));
    ASSERT_TRUE(openStreaming(kinect));
    log.clear();
    // The refusal is silent: the context stays ready, no shutdown is recorded and no line is
    // logged.
    ofxKinect::kinectContext.clear();
    EXPECT_TRUE(ofxKinect::kinectContext.isReady());
    EXPECT_EQ(callCount("shutdown"), 0);
    EXPECT_TRUE(log.lines().empty());

    // closeAll stops the stream; then clear takes effect.
    ofxKinect::kinectContext.closeAll();
    EXPECT_FALSE(kinect.isConnected());
    EXPECT_EQ(ofxKinect::kinectContext.numConnected(), 0);
    log.clear();
    ofxKinect::kinectContext.clear();
    EXPECT_EQ(log.lines(), (std::vector<std::string>{verbose("context cleared")}));
    // The count was 0 after the refused clear(), so this one shutdown belongs to the second.
    EXPECT_EQ(callCount("shutdown"), 1);
}

// A context that was cleared after the capture object's init: listing and
// open start it again instead of asking libfreenect without a context.
TEST_F(Context, OpenAfterTheContextWasClearedStartsItAgain) {
    addDevices({device("A")});
    ofxKinect kinect;
    ASSERT_TRUE(kinect.init(true, true, false));
    // Takes effect although the object is initialised, because init() alone registers no device.
    ofxKinect::kinectContext.clear();
    ASSERT_FALSE(ofxKinect::kinectContext.isReady());
    log.clear();
    ASSERT_TRUE(kinect.open());
    EXPECT_EQ(log.count(verbose("context inited")), 1);
    EXPECT_EQ(kinect.getSerial(), "A");
    // idAt() takes a position in the sorted list: the only device has id 0 at position 0, and a
    // position past the end gives -1.
    EXPECT_EQ(ofxKinect::kinectContext.idAt(0), 0);
    EXPECT_EQ(ofxKinect::kinectContext.idAt(1), -1);
}

}  // namespace
}  // namespace capture_test
