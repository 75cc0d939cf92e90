// The firmware file: which folder it is read from and which model gets it.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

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

TEST_F(FirmwareFolders, AFolderNamedLikeTheFileIsPassedOver) {
    const std::string first = folder("first");
    fs::create_directories(fs::path(first) / "audios.bin");
    const std::string second = folder("second");
    const auto image = writeImage(second, kSize1473, 5);
    EXPECT_EQ(loadFrom({first, second}), image);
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
