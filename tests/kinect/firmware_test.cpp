// The firmware file: which folder it is read from and which model gets it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "kinect_sim.h"
#include "ofxKinectExtras.h"

namespace {

namespace fs = std::filesystem;
using ofxKinectExtrasDetail::kSize1473;
using ofxKinectExtrasDetail::kSizek4w;
using ofxKinectExtrasDetail::loadFrom;

class FirmwareFolders : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/corvalis-fw-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root = pattern;
    }
    void TearDown() override { fs::remove_all(root); }

    // A folder under the temporary root, created on demand.
    std::string folder(const std::string& name) {
        const fs::path p = root / name;
        fs::create_directories(p);
        return p.string();
    }
    // Writes `size` bytes whose values depend on `seed` as <dir>/audios.bin.
    static std::vector<unsigned char> writeImage(const std::string& dir, size_t size, unsigned char seed) {
        std::vector<unsigned char> bytes(size);
        for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<unsigned char>(i * 31 + seed);
        std::ofstream(dir + "/audios.bin", std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(size));
        return bytes;
    }

    fs::path root;
};

TEST_F(FirmwareFolders, TheFirstFolderThatHasTheFileWins) {
    const std::string missing = (root / "missing").string();
    const std::string empty = folder("empty");
    const std::string first = folder("first");
    const std::string second = folder("second");
    const auto firstImage = writeImage(first, kSizek4w, 1);
    writeImage(second, kSize1473, 2);

    EXPECT_EQ(loadFrom({missing, empty, first, second}), firstImage);
    EXPECT_EQ(loadFrom({second, first}).size(), kSize1473);
    EXPECT_TRUE(loadFrom({missing, empty}).empty());
    EXPECT_TRUE(loadFrom({}).empty());
}

// Only the two image sizes are read; any other file is not handed on, and the
// search stops at it (it is the file libfreenect would find first as well).
TEST_F(FirmwareFolders, AFileOfAnyOtherSizeGivesNothing) {
    for (size_t size : {size_t{0}, size_t{1}, size_t{kSizek4w - 1}, size_t{kSizek4w + 1}, size_t{kSize1473 - 1},
                        size_t{kSize1473 + 1}, size_t{2 * kSize1473}}) {
        const std::string odd = folder("odd" + std::to_string(size));
        const std::string good = folder("good" + std::to_string(size));
        writeImage(odd, size, 3);
        writeImage(good, kSize1473, 4);
        EXPECT_TRUE(loadFrom({odd, good}).empty()) << "size " << size;
    }
}

// Only a regular file is read: anything else named audios.bin is passed over
// like a missing file. A FIFO with no writer must not block the start (its
// open would wait for one for ever, past SIGTERM); should the search block,
// the test writes into the FIFO's other end to let it go on, and fails.
TEST_F(FirmwareFolders, AnythingButARegularFileIsPassedOver) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> make;
    };
    const Case cases[] = {
        {"a folder", [](const fs::path& p) { fs::create_directories(p); }},
        {"a FIFO", [](const fs::path& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0) << std::strerror(errno); }},
        {"a device node", [](const fs::path& p) { fs::create_symlink("/dev/null", p); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string first = folder(std::string("first ") + c.name);
        const fs::path odd = fs::path(first) / "audios.bin";
        c.make(odd);
        const std::string second = folder(std::string("second ") + c.name);
        const auto image = writeImage(second, kSize1473, 5);

        auto search = std::async(std::launch::async, [&] { return loadFrom({first, second}); });
        if (search.wait_for(std::chrono::duration<double>(kinect_sim::kWaitLimitSeconds)) != std::future_status::ready) {
            ADD_FAILURE() << "the search blocked on " << c.name;
            const int writer = ::open(odd.c_str(), O_RDWR | O_NONBLOCK);
            if (writer >= 0) ::close(writer);
        }
        EXPECT_EQ(search.get(), image);
    }
}

TEST(FirmwareDefaults, HomeFolderComesFirstThenTheSharedOnes) {
    const char* saved = getenv("HOME");
    const std::string savedHome = saved ? saved : "";
    setenv("HOME", "/home/someone", 1);
    EXPECT_EQ(ofxKinectExtrasDetail::defaultFolders(),
              (std::vector<std::string>{"/home/someone/.libfreenect", "/usr/local/share/libfreenect",
                                        "/usr/share/libfreenect"}));
    setenv("HOME", "", 1);
    EXPECT_EQ(ofxKinectExtrasDetail::defaultFolders(),
              (std::vector<std::string>{"/usr/local/share/libfreenect", "/usr/share/libfreenect"}));
    if (saved) setenv("HOME", savedHome.c_str(), 1);
    else unsetenv("HOME");
}

// The accessors read the file once, at their first use; this is the only test
// of this program that uses them, and it points HOME at a folder holding a
// Kinect for Windows image first.
TEST_F(FirmwareFolders, AccessorsHandTheImageOnlyToItsModel) {
    const std::string home = folder("home");
    const auto image = writeImage(folder("home/.libfreenect"), kSizek4w, 6);
    const char* saved = getenv("HOME");
    const std::string savedHome = saved ? saved : "";
    setenv("HOME", home.c_str(), 1);

    ASSERT_EQ(ofxKinectExtras::getFWSizek4w(), kSizek4w);
    ASSERT_NE(ofxKinectExtras::getFWDatak4w(), nullptr);
    EXPECT_TRUE(std::equal(image.begin(), image.end(), ofxKinectExtras::getFWDatak4w()));
    EXPECT_EQ(ofxKinectExtras::getFWData1473(), nullptr);
    EXPECT_EQ(ofxKinectExtras::getFWSize1473(), 0u);

    // Read once: the file going away changes nothing, the buffer stays valid.
    fs::remove_all(home);
    EXPECT_EQ(ofxKinectExtras::getFWSizek4w(), kSizek4w);
    EXPECT_EQ(ofxKinectExtras::getFWDatak4w()[10], image[10]);

    if (saved) setenv("HOME", savedHome.c_str(), 1);
    else unsetenv("HOME");
}

}  // namespace
