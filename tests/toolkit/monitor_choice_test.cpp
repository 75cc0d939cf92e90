// Which monitor full screen fills, by the rectangles of the window and the
// monitors (the rule every platform that knows where its window is shares).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "glfw_platform.h"

namespace {

using of::ScreenRect;

struct Case {
    std::string name;
    std::vector<ScreenRect> monitors;
    ScreenRect window;
    int monitor;  // index, -1 for none
};

// A laptop panel and a projector beside it, as a presenter lays them out.
const ScreenRect kLaptop{0, 0, 1920, 1080}, kProjectorRight{1920, 0, 1024, 768};
const ScreenRect kProjectorLeft{0, 0, 1024, 768}, kLaptopRight{1024, 0, 1920, 1080};

TEST(MonitorChoice, TheCentreDecidesElseTheLargestShare) {
    const std::vector<Case> cases = {
        {"on the laptop", {kLaptop, kProjectorRight}, {100, 100, 1600, 900}, 0},
        {"on the projector", {kLaptop, kProjectorRight}, {2000, 50, 800, 600}, 1},
        {"straddling, centre on the projector", {kLaptop, kProjectorRight}, {1500, 100, 1600, 900}, 1},
        {"straddling, centre on the laptop", {kLaptop, kProjectorRight}, {1000, 100, 1600, 900}, 0},
        {"centre on the first pixel of the projector", {kLaptop, kProjectorRight}, {1120, 0, 1600, 900}, 1},
        {"centre on the laptop's last column", {kLaptop, kProjectorRight}, {1119, 0, 1600, 900}, 0},
        // The centre below the projector, where no monitor is: the larger
        // share of the window is on the projector (274,432 px against 218,080).
        {"centre in the gap, most on the projector", {kProjectorLeft, kLaptopRight}, {-200, 500, 1600, 900}, 0},
        {"centre in the gap, most on the laptop", {kProjectorLeft, kLaptopRight}, {0, 700, 1800, 400}, 1},
        {"centre above every monitor", {kLaptop, kProjectorRight}, {1800, -700, 400, 1000}, 1},
        {"equal shares go to the first listed", {kLaptop, kProjectorRight}, {1820, -400, 200, 600}, 0},
        {"off every monitor", {kLaptop, kProjectorRight}, {3000, 2000, 100, 100}, -1},
        {"no monitors", {}, {0, 0, 100, 100}, -1},
        {"two 1600x900 side by side, on the second", {{0, 0, 1600, 900}, {1600, 0, 1600, 900}}, {1700, 0, 1600, 900}, 1},
    };
    for (const Case& c : cases) EXPECT_EQ(of::monitorIndexFor(c.window, c.monitors), c.monitor) << c.name;
}

}  // namespace
