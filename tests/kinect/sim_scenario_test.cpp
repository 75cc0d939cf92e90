// Scenario files, shared by both faces: parsing, the pen path, bad input,
// and a scenario driving the bus with the report following.

#include <algorithm>
#include <chrono>
#include <thread>

#include "sim_support.h"

namespace sim_test {
namespace {

// Checks that scenario text turns into devices, rates and a pen path, and that an applied scenario
// drives the simulated bus. The parsing tests hand text to parseScenario, then compare the filled
// Scenario, positions sampled from its pen script, or the exact error message. The tests on the
// SimFiles fixture work in a folder of their own and read back the report that the bus writes. The
// bus and the report are reached through free functions, not through an object the test owns, so
// the order of calls matters: the report file is set first, then the scenario is applied, then
// timed delivery is switched off where frames are delivered by hand.
TEST(SimScenario, AGoodFileDescribesDevicesRateAndPenPath) {
    // The text mixes in what the parser has to skip: a full-line comment, a comment after options,
    // and a blank line. Device B carries its options in one row, which shows that a flag such as
    // silent takes no value while unplug-after and plug-at each consume the next word.
    const std::string text =
        "# two cameras\n"
        "device A00362A04934047A\n"
        "device B0 unreadable fail-open silent unplug-after 45 plug-at 1.5   # all faults\n"
        "\n"
        "rate 15\n"
        "pen 100 200 radius 5\n"
        "hold 1\n"
        "move 200 100 2\n"
        "off 0.5\n"
        "end loop\n";
    kinect_sim::Scenario s;
    std::string error;
    ASSERT_TRUE(kinect_sim::parseScenario(text, "demo.txt", s, error)) << error;
    ASSERT_EQ(s.devices.size(), 2u);
    EXPECT_EQ(s.devices[0].setup.serial, "A00362A04934047A");
    EXPECT_TRUE(s.devices[0].setup.serialReadable);
    // Device A gives no plug-at, and a negative time stands for that. Zero could not, because
    // "plug-at 0" is a real request.
    EXPECT_LT(s.devices[0].plugAtSeconds, 0.0);
    const auto& b = s.devices[1];
    EXPECT_EQ(b.setup.serial, "B0");
    EXPECT_FALSE(b.setup.serialReadable);
    EXPECT_TRUE(b.setup.failOpen);
    EXPECT_TRUE(b.setup.silent);
    EXPECT_EQ(b.setup.unplugAfterFrames, 45);
    EXPECT_EQ(b.plugAtSeconds, 1.5);
    EXPECT_EQ(s.hz, 15.0);
    // The steps are pen, hold, move and off; "end loop" sets the end mode and is not counted as a
    // step.
    EXPECT_EQ(s.pen.steps.size(), 4u);
    // A pen step takes no time, so the sum is hold 1 + move 2 + off 0.5 = 3.5. These values have
    // exact binary forms, which is why plain equality on doubles works here.
    EXPECT_EQ(s.pen.duration(), 3.5);
    EXPECT_EQ(s.pen.end, kinect_sim::PenScript::End::Loop);
    EXPECT_EQ(s.devices[0].setup.model, kinect_sim::Model::Kinect1414) << "the default model";
    EXPECT_EQ(s.depthMm, -1) << "the depth pattern";
    EXPECT_EQ(s.usbClock, kinect_sim::UsbClock::Wall) << "a real camera's clock";
}

// What only the USB face shows: models, replugs, the bus's faults, a depth
// scene and the seed of the faults' draws.
TEST(SimScenario, ModelsReplugsAndTheBussFaults) {
    // A model line holds for the devices after it until the next model line, and a device's own
    // model option overrides it for that device alone. So A gets 1473 from the first line, B is
    // k4w by its own option, C gets 1414 from the second line, and D goes back to 1473 by its own
    // option.
    const std::string text =
        "model 1473                 # for the devices that follow\n"
        "device A lose 5 bad-magic 0.5 8 bad-flag 1 short 2.5\n"
        "device B model k4w replug-after 2 replugs 3 fail-submit 4 cancel-after 100 unplug-at 9 unplug-at 3\n"
        "model 1414\n"
        "device C control-fail 10 control-slow 20\n"
        "device D model 1473 no-power claim-fails not-found audio-reset-drops 10 misaligned-depth 3 "
        "oversize-depth 0.5 packet-faults-after-gates\n"
        "device E claim-fails access\n"
        "seed 42\n"
        "depth 1500\n"
        "clock host\n";
    kinect_sim::Scenario s;
    std::string error;
    ASSERT_TRUE(kinect_sim::parseScenario(text, "usb.txt", s, error)) << error;
    ASSERT_EQ(s.devices.size(), 5u);
    const kinect_sim::DeviceSetup& a = s.devices[0].setup;
    const kinect_sim::DeviceSetup& b = s.devices[1].setup;
    const kinect_sim::DeviceSetup& c = s.devices[2].setup;
    EXPECT_EQ(a.model, kinect_sim::Model::Kinect1473);
    EXPECT_EQ(a.usb.lostPercent, 5.0);
    EXPECT_EQ(a.usb.badMagicPercent, 0.5);
    // bad-magic is the option here that takes two values, a percentage and then a burst length:
    // "0.5 8" fills both fields.
    EXPECT_EQ(a.usb.badMagicBurst, 8);
    EXPECT_EQ(a.usb.badFlagPercent, 1.0);
    EXPECT_EQ(a.usb.shortPercent, 2.5);
    EXPECT_EQ(b.model, kinect_sim::Model::KinectForWindows);
    EXPECT_EQ(b.replugAfterSeconds, 2.0);
    EXPECT_EQ(b.maxReplugs, 3);
    EXPECT_EQ(b.usb.failedSubmits, 4);
    EXPECT_EQ(b.usb.cancelAfterFrames, 100);
    // Device A asked for 5 percent loss on the line before; B must not inherit it, since fault
    // options belong to one device only.
    EXPECT_EQ(b.usb.lostPercent, 0.0);
    // unplug-at may be repeated. Each use adds a time, and the list keeps the order of the text, 9
    // before 3, so code that reads it cannot assume ascending times.
    EXPECT_EQ(s.devices[1].unplugAtSeconds, (std::vector<double>{9, 3}));
    EXPECT_EQ(c.model, kinect_sim::Model::Kinect1414);
    EXPECT_EQ(c.usb.controlFailPercent, 10.0);
    EXPECT_EQ(c.usb.controlDelayMs, 20);
    EXPECT_EQ(c.replugAfterSeconds, -1.0) << "no replug unless asked";
    EXPECT_FALSE(c.noPower);
    EXPECT_EQ(c.usb.claimFailure, kinect_sim::ClaimFailure::None);
    EXPECT_EQ(c.usb.audioResetDropSeconds, -1.0) << "the reset keeps the audio device unless asked";
    const kinect_sim::DeviceSetup& d = s.devices[3].setup;
    EXPECT_TRUE(d.noPower);
    EXPECT_EQ(d.usb.claimFailure, kinect_sim::ClaimFailure::NotFound);
    EXPECT_EQ(d.usb.audioResetDropSeconds, 10.0);
    EXPECT_EQ(d.usb.misalignedDepthPercent, 3.0);
    EXPECT_EQ(d.usb.oversizeDepthPercent, 0.5);
    EXPECT_TRUE(d.usb.packetFaultsAfterGates);
    EXPECT_FALSE(a.usb.packetFaultsAfterGates) << "the faults from the start unless asked";
    EXPECT_EQ(s.devices[4].setup.usb.claimFailure, kinect_sim::ClaimFailure::Access);
    EXPECT_EQ(s.seed, 42u);
    EXPECT_EQ(s.depthMm, 1500);
    EXPECT_EQ(s.usbClock, kinect_sim::UsbClock::Host);
}

// Samples one script at chosen times under each end mode. Its timeline is off from 0 to 1, pen
// down at 100,200 from 1 to 2, a move from 2 to 4, off from 4 to 4.5, a hold to 5, and a last move
// from 5 to 6.
TEST(SimScenario, ThePenPathIsSampledOverTime) {
    kinect_sim::Scenario s;
    std::string error;
    ASSERT_TRUE(kinect_sim::parseScenario("off 1\npen 100 200 radius 5\nhold 1\nmove 200 100 2\n"
                                          "off 0.5\nhold 0.5\nmove 300 300 1\n",
                                          "path", s, error))
        << error;
    struct Case {
        double t;
        bool on;
        int x, y, radius;
    };
    // Before the first pen step the state is off at 0,0 with radius 3, also for a negative time. A
    // move is linear: at 3.0 half of it is done, so 100,200 towards 200,100 gives 150,150, and at
    // 3.5 three quarters give 175,125. The hold at 4.7 keeps the pen off, as it keeps whatever
    // state came before. The next move puts the pen down again and starts from the last position,
    // so 5.5 gives 250,200.
    const std::vector<Case> cases = {
        {-1.0, false, 0, 0, 3}, {0.0, false, 0, 0, 3},    {0.99, false, 0, 0, 3},
        {1.0, true, 100, 200, 5}, {1.99, true, 100, 200, 5}, {2.0, true, 100, 200, 5},
        {3.0, true, 150, 150, 5}, {3.5, true, 175, 125, 5}, {4.0, false, 200, 100, 5},
        {4.7, false, 200, 100, 5}, {5.5, true, 250, 200, 5}, {6.0, true, 300, 300, 5},
        {1e9, true, 300, 300, 5},
    };
    // The script is a parameter rather than a capture, so the same checks serve the parsed script,
    // its variants with another end mode, and an empty one.
    auto check = [&](const kinect_sim::PenScript& script, const std::vector<Case>& table) {
        for (const Case& c : table) {
            SCOPED_TRACE(c.t);
            const auto p = script.at(c.t);
            EXPECT_EQ(p.on, c.on);
            EXPECT_EQ(p.x, c.x);
            EXPECT_EQ(p.y, c.y);
            EXPECT_EQ(p.radius, c.radius);
        }
    };
    check(s.pen, cases);
    s.pen.end = kinect_sim::PenScript::End::Off;
    // Only the on flag changes at the end; position and radius stay at those of the last step.
    check(s.pen, {{6.0, false, 300, 300, 5}});
    s.pen.end = kinect_sim::PenScript::End::Loop;
    // The loop starts again every 6 seconds from the initial state, not from where the pen was
    // left: 6.5 maps to 0.5, which is off at 0,0 with radius 3. Likewise 7.0 maps to 1.0 and 9.5
    // to 3.5.
    check(s.pen, {{6.5, false, 0, 0, 3}, {7.0, true, 100, 200, 5}, {9.5, true, 175, 125, 5}});
    // A script with no steps has a duration of zero and must still give the initial state at any
    // of these times.
    check(kinect_sim::PenScript{}, {{0.0, false, 0, 0, 3}, {5.0, false, 0, 0, 3}});
}

// A gate holds the pen from when the script reaches it until its file is
// found; the steps after it run from that moment.
TEST(SimScenario, AGateHoldsThePenUntilItOpensAndTheScriptGoesOnFromThen) {
    kinect_sim::Scenario s;
    std::string error;
    ASSERT_TRUE(kinect_sim::parseScenario("pen 10 10\nhold 1\nwait corner-1\nmove 30 10 2\nwait B.2\noff 1\n",
                                          "gates", s, error))
        << error;
    // Waiting is not part of the duration, since it cannot be known in advance: hold 1 + move 2 +
    // off 1 = 4.
    EXPECT_EQ(s.pen.duration(), 4.0);
    // The argument is the number of gates already opened, so 0 asks for the first gate and 1 for
    // the second.
    EXPECT_EQ(s.pen.gateAfter(0), "corner-1");
    EXPECT_EQ(s.pen.gateAfter(1), "B.2");
    EXPECT_EQ(s.pen.gateAfter(2), "");
    // The opened list holds the moment each gate opened, in script order and on the same clock as
    // t. Its length tells how many gates have been found open so far.
    struct Case {
        double t;
        std::vector<double> opened;
        bool waiting, on;
        int x;
    };
    // Later steps count from the opening time, not from when the gate was reached. With the first
    // gate open at 5, the move runs from 5 to 7: at 6 it is halfway from 10 to 30, so x is 20, and
    // at 8 it is over and the pen waits at the second gate. In the last row the gate opened at 1,
    // just when the hold ended, so at 1.5 a quarter of the move is done and x is 15.
    const std::vector<Case> cases = {
        {0.5, {}, false, true, 10},        // before the gate
        {1.0, {}, true, true, 10},         // at it, and it stays shut
        {100.0, {}, true, true, 10},
        {4.0, {5.0}, false, true, 10},     // a device whose clock is behind sees it shut still
        {5.0, {5.0}, false, true, 10},     // open at 5: the move starts there
        {6.0, {5.0}, false, true, 20},
        {8.0, {5.0}, true, true, 30},      // at the second gate
        {8.0, {5.0, 7.5}, false, false, 30},
        {9.0, {5.0, 7.5}, false, false, 30},  // the end keeps the last state: off
        {1.5, {1.0}, false, true, 15},     // a gate open when reached takes no time
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.t);
        SCOPED_TRACE(c.opened.size());
        // Starts as the opposite of the expected value, so the check below passes only if at()
        // really writes the flag, for false as well as for true.
        bool waiting = !c.waiting;
        const auto p = s.pen.at(c.t, c.opened, &waiting);
        EXPECT_EQ(waiting, c.waiting);
        EXPECT_EQ(p.on, c.on);
        EXPECT_EQ(p.x, c.x);
    }
}

// Messages are compared in full, so their wording is fixed by this table: file name, line number,
// then the problem. Changing a message in the parser means changing its row here.
TEST(SimScenario, AMalformedFileNamesTheFileAndLine) {
    struct Case {
        std::string text;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"device A\nwobble 3\n", "f.txt:2: unknown word 'wobble'"},
        {"device\n", "f.txt:1: 'device' needs a serial"},
        {"device A sleepy\n", "f.txt:1: unknown device option 'sleepy'"},
        {"device A unplug-after\n", "f.txt:1: 'unplug-after' needs a frame count"},
        {"device A plug-at\n", "f.txt:1: 'plug-at' needs seconds"},
        {"device A unplug-after 3x\n", "f.txt:1: bad number '3x' for a frame count (a whole number)"},
        {"device A unplug-after 0\n", "f.txt:1: a frame count 0 out of range 1 to 1000000000"},
        {"device A plug-at soon\n", "f.txt:1: bad number 'soon' for seconds"},
        {"device A plug-at -1\n", "f.txt:1: seconds -1 out of range"},
        {"rate\n", "f.txt:1: 'rate' needs a rate in Hz"},
        {"rate 0\n", "f.txt:1: rate must be from 0.001 to 1000 Hz"},
        {"rate 5000\n", "f.txt:1: rate must be from 0.001 to 1000 Hz"},
        {"rate nan\n", "f.txt:1: bad number 'nan' for a rate in Hz"},
        {"rate 30 fast\n", "f.txt:1: unexpected 'fast' after 'rate'"},
        {"\n\n  pen 10\n", "f.txt:3: 'pen' needs <y>"},
        {"pen 1.5 2\n", "f.txt:1: bad number '1.5' for <x> (a whole number)"},
        {"pen 99999999999 2\n", "f.txt:1: bad number '99999999999' for <x> (a whole number)"},
        {"pen 1 2 radius\n", "f.txt:1: 'pen' needs <radius>"},
        {"pen 1 2 radius -3\n", "f.txt:1: <radius> -3 out of range 0 to 1000"},
        {"pen 1 2 size 3\n", "f.txt:1: unexpected 'size' after 'pen'"},
        {"hold\n", "f.txt:1: 'hold' needs <seconds>"},
        {"hold -2\n", "f.txt:1: <seconds> -2 out of range"},
        {"hold 1e999\n", "f.txt:1: bad number '1e999' for <seconds>"},
        {"hold inf\n", "f.txt:1: bad number 'inf' for <seconds>"},
        {"move 1 2\n", "f.txt:1: 'move' needs <seconds>"},
        {"off 0x10\n", "f.txt:1: bad number '0x10' for <seconds>"},
        {"end\n", "f.txt:1: 'end' needs hold, off or loop"},
        {"end never\n", "f.txt:1: 'end' needs hold, off or loop, not 'never'"},
        {"loop again\n", "f.txt:1: unexpected 'again' after 'loop'"},
        {"model\n", "f.txt:1: 'model' needs 1414, 1473 or k4w"},
        {"model 1500\n", "f.txt:1: 'model' needs 1414, 1473 or k4w, not '1500'"},
        {"device A model kinect\n", "f.txt:1: 'model' needs 1414, 1473 or k4w, not 'kinect'"},
        {"device A lose 150\n", "f.txt:1: a percentage 150 out of range 0 to 100"},
        {"device A lose\n", "f.txt:1: 'lose' needs a percentage"},
        {"device A bad-magic 1\n", "f.txt:1: 'bad-magic' needs a burst length"},
        {"device A bad-magic 1 0\n", "f.txt:1: a burst length 0 out of range 1 to 1000"},
        {"device A control-slow 0\n", "f.txt:1: milliseconds 0 out of range 1 to 10000"},
        {"device A fail-submit many\n", "f.txt:1: bad number 'many' for a count (a whole number)"},
        {"device A replug-after\n", "f.txt:1: 'replug-after' needs seconds"},
        {"device A claim-fails\n", "f.txt:1: 'claim-fails' needs access, busy or not-found"},
        {"device A claim-fails never\n", "f.txt:1: 'claim-fails' needs access, busy or not-found, not 'never'"},
        {"device A audio-reset-drops -1\n", "f.txt:1: seconds -1 out of range"},
        {"device A misaligned-depth\n", "f.txt:1: 'misaligned-depth' needs a percentage"},
        {"device A oversize-depth 101\n", "f.txt:1: a percentage 101 out of range 0 to 100"},
        {"depth 20000\n", "f.txt:1: millimetres 20000 out of range 0 to 10000"},
        {"seed -1\n", "f.txt:1: bad number '-1' for a number (a whole number)"},
        {"clock\n", "f.txt:1: 'clock' needs wall or host"},
        {"clock fast\n", "f.txt:1: 'clock' needs wall or host, not 'fast'"},
        {"clock host now\n", "f.txt:1: unexpected 'now' after 'clock'"},
        {"wait\n", "f.txt:1: 'wait' needs a gate name"},
        {"wait a b\n", "f.txt:1: unexpected 'b' after 'wait'"},
        {"wait ../report.txt\n",
         "f.txt:1: bad gate name '../report.txt' (up to 64 letters, digits, '.', '-' and '_', starting with a "
         "letter or digit)"},
        {"wait /tmp/x\n",
         "f.txt:1: bad gate name '/tmp/x' (up to 64 letters, digits, '.', '-' and '_', starting with a letter or "
         "digit)"},
        {"wait .hidden\n",
         "f.txt:1: bad gate name '.hidden' (up to 64 letters, digits, '.', '-' and '_', starting with a letter or "
         "digit)"},
        {"pen 1 1\nwait a\nhold 1\nend loop\n", "f.txt:4: a script that loops cannot 'wait' (line 2)"},
        {"device \x1b[31mA\n", "f.txt:1: bad serial '\\x1B[31mA' (1 to 126 printable ASCII characters)"},
        {"device " + std::string(127, 'S') + "\n",
         "f.txt:1: bad serial '" + std::string(32, 'S') + "'... (127 bytes) (1 to 126 printable ASCII characters)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        kinect_sim::Scenario s;
        // No case asks for a rate of 99, so the value survives only if the parser leaves the
        // caller's rate untouched until the whole text is accepted.
        s.hz = 99;
        std::string error;
        EXPECT_FALSE(kinect_sim::parseScenario(c.text, "f.txt", s, error));
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(s.hz, 99) << "a failed parse leaves the output alone";
    }
}

// The frame clocks step by a rate's period: a rate whose period they cannot
// represent overflowed it (a signed overflow in the event pass) and then
// delivered frames as fast as the pass could loop. Refused, with a clear line.
TEST(SimScenario, RatesTheClocksCannotStepByAreRefused) {
    struct Case {
        const char* rate;
        bool accepted;
    };
    // The limits themselves are accepted, 0.001 Hz being a period of 1000 seconds and 1000 Hz one
    // of a millisecond, while values just outside them are not. 1e3 shows that exponent notation
    // is read as a number and then meets the same limits.
    const Case cases[] = {{"1e-10", false}, {"1e-300", false}, {"0.0009", false}, {"0.001", true},
                          {"30", true},     {"1000", true},    {"1000.5", false}, {"1e3", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rate);
        kinect_sim::Scenario s;
        std::string error;
        EXPECT_EQ(kinect_sim::parseScenario(std::string("rate ") + c.rate + "\n", "r.txt", s, error), c.accepted);
        EXPECT_EQ(error, c.accepted ? "" : "r.txt:1: rate must be from 0.001 to 1000 Hz");
    }
}

// A message quotes what it refuses shortened, with control bytes escaped: a
// 10 MB word does not make a 10 MB line, an escape sequence does not reach the
// terminal.
TEST(SimScenario, AnOffendingWordIsQuotedShortAndEscaped) {
    const std::string huge(10 << 20, 'x');
    struct Case {
        std::string text;
        std::string error;
    };
    // A quote keeps the first 32 bytes and adds the full length. The endless nines overflow a
    // double, so they are a bad number. The long row of zeros before 1e9 is still a finite value,
    // so that one is out of range; its length is 1 + 10485760 + 3 = 10485764. The literal after
    // \x9b is split because a hex escape takes every hex digit that follows and would swallow the
    // 31.
    const std::vector<Case> cases = {
        {huge + "\n", "q.txt:1: unknown word '" + std::string(32, 'x') + "'... (10485760 bytes)"},
        {"hold " + std::string(10 << 20, '9') + "\n",
         "q.txt:1: bad number '" + std::string(32, '9') + "'... (10485760 bytes) for <seconds>"},
        {"hold 0" + std::string(10 << 20, '0') + "1e9\n",
         "q.txt:1: <seconds> 0" + std::string(31, '0') + "... (10485764 bytes) out of range"},
        {"rate 30 \x1b]0;pwned\x07\n", "q.txt:1: unexpected '\\x1B]0;pwned\\x07' after 'rate'"},
        {"device A \x9b" "31m\n", "q.txt:1: unknown device option '\\x9B31m'"},
        {"end \x1b[2J\n", "q.txt:1: 'end' needs hold, off or loop, not '\\x1B[2J'"},
    };
    for (const Case& c : cases) {
        // Traces the start of the expected message instead of the input, which would print 10 MB
        // for a failing case.
        SCOPED_TRACE(c.error.substr(0, 60));
        kinect_sim::Scenario s;
        std::string error;
        EXPECT_FALSE(kinect_sim::parseScenario(c.text, "q.txt", s, error));
        EXPECT_EQ(error, c.error);
        EXPECT_LT(error.size(), 120u);
        // Where char is signed, bytes from 0x80 up are negative and would count as below 0x20. The
        // first condition limits the count to the ASCII control range.
        EXPECT_EQ(std::count_if(error.begin(), error.end(), [](char ch) { return ch >= 0 && ch < 0x20; }), 0);
    }
}

// Scheduled unplugs and replugs happen, and are reported, on time, with no
// library call to notice them (the program may have closed its device).
TEST_F(SimFiles, ScheduledUnplugsAndReplugsHappenWithoutAnyCall) {
    const std::string report = (dir_ / "report.txt").string();
    ASSERT_TRUE(kinect_sim::setReportFile(report));
    kinect_sim::Scenario s;
    std::string error;
    // On the clock of the scenario, B goes at 0.1, A goes at 0.2, comes back at 0.2 + 0.2 = 0.4
    // and goes again at 0.6. The limit of one replug keeps A away after that, so exactly four
    // events are due.
    ASSERT_TRUE(kinect_sim::parseScenario("device A unplug-at 0.2 replug-after 0.2 replugs 1 unplug-at 0.6\n"
                                          "device B unplug-at 0.1\n",
                                          "s", s, error))
        << error;
    kinect_sim::applyScenario(s);
    const std::vector<std::string> expected = {"unplug B", "unplug A", "plug A", "unplug A"};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(kinect_sim::kWaitLimitSeconds);
    // Polls until enough lines are there rather than sleeping for a fixed time, so a slow machine
    // gets more time and a fast one does not wait. The deadline turns a missing event into a
    // failed comparison below instead of a hang.
    while (lines(report).size() < expected.size() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(lines(report), expected);
    kinect_sim::setReportFile("");
}

TEST_F(SimFiles, UnreadableScenarioFilesAreErrorsNamingTheFile) {
    const std::string missing = (dir_ / "missing.txt").string();
    // The explicit length of 10 is needed: seven characters, the newline, the zero byte and the
    // byte after it. Without it the string would end at the zero byte and the file would be plain
    // text.
    const std::string binary = write("binary.txt", std::string("rate 30\n\0\x01", 10));
    struct Case {
        std::string path;
        std::string error;
    };
    // The tails are the system's own error texts for a missing file and for a directory, so these
    // rows depend on the platform's wording.
    const std::vector<Case> cases = {
        {missing, missing + ": cannot read scenario file: No such file or directory"},
        {dir_.string(), dir_.string() + ": cannot read scenario file: Is a directory"},
        {binary, binary + ": not a text file"},
    };
    for (const Case& c : cases) {
        kinect_sim::Scenario s;
        std::string error;
        EXPECT_FALSE(kinect_sim::loadScenarioFile(c.path, s, error));
        EXPECT_EQ(error, c.error);
    }
    kinect_sim::Scenario s;
    std::string error;
    EXPECT_TRUE(kinect_sim::loadScenarioFile(write("ok.txt", "device A\n"), s, error)) << error;
    EXPECT_EQ(s.folder, dir_.string()) << "where its gates are";
}

// The pen waits at each gate until the test creates the gate's file beside
// the scenario, however many frames that takes.
TEST_F(SimFiles, APenWaitsAtAGateUntilItsFileAppears) {
    const std::string report = (dir_ / "report.txt").string();
    ASSERT_TRUE(kinect_sim::setReportFile(report));
    kinect_sim::Scenario s;
    std::string error;
    // Loaded from a file rather than parsed from a string, because the gates are looked up in the
    // scenario's folder and only a loaded scenario is shown to get one.
    ASSERT_TRUE(kinect_sim::loadScenarioFile(
        write("gates.txt", "device A\npen 10 20\nwait first\npen 30 40\nwait second\npen 50 60\n"), s, error))
        << error;
    kinect_sim::applyScenario(s);
    kinect_sim::setTimedDelivery(false);  // frames on demand: the pen follows the script all the same
    freenect_context* ctx = nullptr;
    ASSERT_EQ(freenect_init(&ctx, nullptr), 0);
    Stream st;
    ASSERT_TRUE(st.start(ctx, 0));
    // One frame and one event pass, so each call adds one frame line to the report. The ASSERT
    // inside returns from the lambda only; the test itself goes on.
    const auto frame = [&] {
        kinect_sim::deliver(true, false);
        ASSERT_EQ(pass(ctx), 0);
    };
    for (int i = 0; i < 3; ++i) frame();
    // Frame 4 must still show 10,20: a gate file counts only when the pen is waiting at that gate.
    write("second", "");  // not the gate the pen waits at
    frame();
    // Removed before the first gate opens. If it stayed, the second gate would find its file at
    // once and the pen would not be seen waiting at 30,40.
    std::filesystem::remove(dir_ / "second");
    write("first", "");
    frame();
    frame();
    // A gate's file must match the name exactly, with no extension added, so frame 7 stays at
    // 30,40. Only the next write, with the bare name, lets frame 8 reach 50,60.
    write("second.txt", "");
    frame();
    write("second", "");
    frame();
    freenect_stop_video(st.dev);
    freenect_close_device(st.dev);
    freenect_shutdown(ctx);
    std::vector<std::string> frames;
    // The report also holds lines for init, open, start and the like; only those that begin with
    // "frame " say where the pen was.
    for (const auto& l : lines(report))
        if (l.rfind("frame ", 0) == 0) frames.push_back(l);
    EXPECT_EQ(frames, (std::vector<std::string>{"frame 1 pen 10 20", "frame 2 pen 10 20", "frame 3 pen 10 20",
                                                "frame 4 pen 10 20", "frame 5 pen 30 40", "frame 6 pen 30 40",
                                                "frame 7 pen 30 40", "frame 8 pen 50 60"}));
    kinect_sim::setReportFile("");
}

// Follows one session from applying the scenario to shutdown and compares the whole report, so
// both the set of events and their order are fixed. An added library call in this test needs a
// matching line in the list at the end.
TEST_F(SimFiles, AScenarioDrivesTheBusAndThePenAndTheReportFollows) {
    const std::string report = (dir_ / "report.txt").string();
    ASSERT_TRUE(kinect_sim::setReportFile(report));
    kinect_sim::Scenario s;
    std::string error;
    // The long hold keeps the script's pen down at 30,40 for the whole test, so any other pen
    // state in the report comes from the direct calls further down.
    ASSERT_TRUE(kinect_sim::parseScenario("device A\ndevice B plug-at 0\ndevice C plug-at 3600\n"
                                          "pen 30 40 radius 2\nhold 3600\n",
                                          "s", s, error))
        << error;
    kinect_sim::applyScenario(s);
    kinect_sim::setTimedDelivery(false);  // frames on demand from here, for a fixed count
    freenect_context* ctx = nullptr;
    ASSERT_EQ(freenect_init(&ctx, nullptr), 0);
    EXPECT_EQ(freenect_num_devices(ctx), 2) << "B is due at once, C in an hour";
    Stream st;
    ASSERT_TRUE(st.start(ctx, 0));
    freenect_set_led(st.dev, LED_GREEN);
    // Two frames are delivered before a single pass, which must hand over both; they queue up and
    // do not replace each other.
    kinect_sim::deliver(true, false);
    kinect_sim::deliver(true, false);
    ASSERT_EQ(pass(ctx), 0);
    ASSERT_EQ(st.videoFrames.size(), 2u);
    // The image has one byte per pixel, row by row, so the pen's centre at x 30, y 40 is at 40 *
    // kWidth + 30.
    EXPECT_EQ(st.videoFrames[0][40 * kWidth + 30], 255);
    // The disc's rows are 1, 3, 5, 3 and 1 pixels wide, 13 in all. The count also shows that
    // nothing else in the picture reaches 255.
    EXPECT_EQ(std::count(st.videoFrames[0].begin(), st.videoFrames[0].end(), 255), 13);  // r = 2 disc
    kinect_sim::setPen(5, 6);
    // Pen calls made by hand take over from the script, which would still have the pen down. No
    // frame is delivered between the two calls, so the position 5,6 does not show in the report
    // and frame 3 is simply off.
    kinect_sim::penOff();
    kinect_sim::deliver(true, false);
    ASSERT_EQ(pass(ctx), 0);
    freenect_stop_video(st.dev);
    freenect_set_led(st.dev, LED_RED);
    freenect_close_device(st.dev);
    freenect_device* broken = nullptr;
    // Only indexes 0 and 1 exist at this point. The failed open must return a negative value and
    // still leave its own line in the report.
    EXPECT_LT(freenect_open_device(ctx, &broken, 7), 0);
    // Index 1 is B, which was never opened, so its removal is reported without any open device to
    // notice it.
    kinect_sim::unplug(1);
    freenect_shutdown(ctx);
    // A was there from the start and has no plug line, while B, due at 0, gets one even before
    // init. Plug events name the serial; library calls name the index. The LED lines end with the
    // library's colour values, 1 for green and 2 for red.
    EXPECT_EQ(lines(report),
              (std::vector<std::string>{"plug B", "init", "open 0", "start_depth 0", "start_video 0", "led 0 1",
                                        "frame 1 pen 30 40", "frame 2 pen 30 40", "frame 3 pen off",
                                        "stop_video 0", "led 0 2", "close 0", "open_failed 7", "unplug B",
                                        "shutdown"}));
}

}  // namespace
}  // namespace sim_test
