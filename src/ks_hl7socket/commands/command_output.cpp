/*
 * Writes a JSON map as one line and flushes it immediately.
 */
#include "ks_hl7socket/commands/command_output.h"

namespace ks_hl7socket {

void WriteJsonLine(const ezjson::JsonMap& m, std::ostream& out) {
  out << ezjson::Byteify(m, false).first << "\n";
  out.flush();
}

}  // namespace ks_hl7socket
