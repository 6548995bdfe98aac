// One upload check: find waiting messages, log in, deliver every port directory, rotate the
// password when due, log out. Runs on a task of its own; two checks never overlap.
#pragma once

#include <filesystem>

#include "ks6api/session.h"
#include "mllp/store/settings.h"
#include "mllp/status/status_book.h"
#include "mllp/outgoing/delivery.h"
#include "mllp/outgoing/rotation.h"

namespace mllp {

class UploadCheck {
 public:
  // `root` holds the port directories. `settings` must outlive the check.
  UploadCheck(std::filesystem::path root, Settings& settings, PasswordRotation rotation,
              UndeletedFiles undeleted = UndeletedFiles());

  // Everything it meets is logged, and the outcome answered for the status file. An exception is
  // passed on, but only after the rotation and the logout of a check that logged in.
  CheckReport checkFiles();

 private:
  void deliverAll(ks6api::Session& sess, CheckReport& report);

  const std::filesystem::path path_;
  Settings& settings_;
  PasswordRotation rotation_;
  // Delivered files that could not be deleted, remembered from check to check.
  UndeletedFiles undeleted_;
};

}  // namespace mllp
