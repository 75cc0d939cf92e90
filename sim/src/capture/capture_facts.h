#pragma once
// `corvalis-record --facts FILE`: holds a capture against every value the
// emulated Kinect answers with (sim/src/usb/published.h and guesses.h). One
// line per value, "<name>: confirmed", "<name>: contradicted <recorded
// value>" or "<name>: not in capture", then the count of each.
#include <iosfwd>
#include <string>
#include <vector>

#include "capture.h"

namespace kinect_capture {

enum class Verdict { Confirmed, Contradicted, NotInCapture };

struct Fact {
    std::string name;      // the constant's own, with its namespace: published::kTimestampHz
    Verdict verdict = Verdict::NotInCapture;
    std::string recorded;  // contradicted: what the capture shows
};

// Every value of both headers, in their order, judged against the capture.
std::vector<Fact> judgeFacts(const Capture& capture);

// Reads the capture and prints the facts to `out`; a file that cannot be read
// as a capture of a Kinect is one line on `err` ("corvalis-record: <file>:
// <what is wrong>") and status 1.
int printFacts(const std::string& path, std::ostream& out, std::ostream& err);

}  // namespace kinect_capture
