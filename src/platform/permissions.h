// Who may open the relay's files. Below its root the relay keeps patient data (the queue), its logs
// and the account's password: only the system, its administrators and the relay's own account may
// read them.
#pragma once

#include <filesystem>
#include <string>

#include "cloud/errs/errors.h"

namespace platform {

// Makes `dir` and everything below it private. Windows: a protected access list that gives SYSTEM
// and Administrators (and the account running this, when it is another) full control, inherited by
// everything below, with the entries inherited from above removed. A directory whose access list
// is already protected is left as it is: that was done before, or by the installer, or on purpose
// by an administrator. Elsewhere nothing changes: the package makes the directory 0750 and the
// service's umask keeps what the relay creates private. Answers whether it changed anything.
errs::Result<bool> MakeDirectoryPrivate(const std::filesystem::path& dir);

// Makes `file` readable by its owner only, when someone else may read it: POSIX mode 0600; on
// Windows the access list of the relay's private files (SYSTEM, Administrators, the running
// account; nothing inherited). Answers whether it changed anything; a missing file is no error.
errs::Result<bool> MakeFileOwnerOnly(const std::filesystem::path& file);

// The access rules of `path` in the system's own notation: the access list as SDDL on Windows, the
// permission bits in octal elsewhere. For diagnostics and tests.
errs::Result<std::string> DescribeAccess(const std::filesystem::path& path);

}  // namespace platform
