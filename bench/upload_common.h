// What the upload benchmarks share: the clock, a sample message and the failure exit.
#pragma once

#include <chrono>
#include <cstdio>
#include <string>

namespace bench {

using Clock = std::chrono::steady_clock;

inline double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// An HL7 message of about 300 bytes, different for every number; `end` closes its last segment.
inline std::string message(int n, char end) {
  char text[400];
  std::snprintf(text, sizeof(text),
                "MSH|^~\\&|LAB|NORTH|KS|CENTRAL|20240501134507||ORU^R01|MSG%06d|P|2.5\r"
                "PID|1||%06d^^^NORTH^MR||DOE^JANE||19700101|F\r"
                "OBR|1|%06d|%06d|GLU^Glucose|||20240501133000\r"
                "OBX|1|NM|GLU^Glucose||%d|mg/dL|70-99|N|||F%c",
                n, n, n, n, 70 + n % 60, end);
  return text;
}

inline int fail(const char* program, const std::string& what) {
  std::fprintf(stderr, "%s: %s\n", program, what.c_str());
  return 1;
}

}  // namespace bench
