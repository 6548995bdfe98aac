// The HL7 acknowledgement that answers a stored message, and its MLLP frame.
#pragma once

#include <string>
#include <string_view>

namespace mllp {

// The unframed ACK for an MSH segment: applications swapped, facilities in place, a fresh
// eight-character control id, then MSA|AA with the received control id. Segments end with a line
// feed. Empty (and logged) when the segment is too short to take apart.
std::string respMsg(std::string_view line);

// Local time now as yyyymmddhhmm.
std::string msgNow();

// start + text + end.
std::string toMllpReply(std::string_view startBytes, std::string_view endBytes, std::string_view text);

}  // namespace mllp
