// The access lists of the relay's private files and directories, shared by the file writer and
// the permission calls.
#pragma once

#include <string>

namespace platform::os {

// Full control for LocalSystem, the Administrators group and the account running this process (when
// it is another: a console run, whose unelevated token holds Administrators for deny only and would
// otherwise lock itself out), nothing inherited from above. `inherit` is the entries' inheritance
// flags in SDDL ("" for a file, "OICI" for a directory whose files and folders take them on).
std::wstring PrivateSddl(const wchar_t* inherit);

// The string form of the running account's SID; empty when it cannot be read.
std::wstring RunningAccountSid();

}  // namespace platform::os
