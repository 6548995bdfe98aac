// The HL7 acknowledgement that answers a stored message, and its MLLP frame.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace mllp {

// The unframed ACK for an MSH segment: applications swapped, facilities in place, a fresh
// eight-character control id, then MSA|AA with the received control id. Segments end with a line
// feed. Empty (and logged) when the segment is too short to take apart.
std::string respMsg(std::string_view line);

// Local time now as yyyymmddhhmm.
std::string msgNow();

// start + text + end.
std::string toMllpReply(std::string_view startBytes, std::string_view endBytes, std::string_view text);

// The low eight bits of each integer, in order.
std::string arrayOfIntsToBytes(const std::vector<int64_t>& ints);

// Bytes as decimal values in square brackets separated by blanks: "[11 77 28]".
std::string byteList(std::string_view bytes);

}  // namespace mllp
