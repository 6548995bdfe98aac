// One upload check: find waiting messages, log in, deliver the port directories, rotate the
// password when due, log out. Runs on a task of its own; two checks never overlap.
//
// The ports are delivered in passes: each pass gives every port not yet done one bounded turn
// (PortDelivery), until every port is empty or has failed. A port fed as fast as it is delivered
// therefore keeps the check going, but never keeps the other ports waiting for more than a turn,
// and the progress is reported as it happens.
#pragma once

#include <filesystem>
#include <functional>
#include <map>

#include "ks6api/doc_api.h"
#include "mllp/store/settings.h"
#include "mllp/status/status_book.h"
#include "mllp/outgoing/delivery.h"
#include "mllp/outgoing/rotation.h"
#include "platform/disk.h"

namespace mllp {

struct UploadCheckOptions {
  // The delivery's defaults (a port's turn and its clock); the settings may change the window.
  DeliveryOptions delivery;
  // Told, while a check runs, after every turn that delivered messages without an error, how many
  // the check has delivered so far (CheckReport::Outcome::kUnderWay). Called on the check task.
  std::function<void(const CheckReport&)> progress = [](const CheckReport&) {};
};

class UploadCheck {
 public:
  // `root` holds the port directories, read and deleted through `disk`. `settings` and `disk` must
  // outlive the check.
  UploadCheck(std::filesystem::path root, Settings& settings, PasswordRotation rotation, platform::Disk& disk,
              UploadCheckOptions options = {});

  // Everything it meets is logged, and the outcome answered for the status file. An exception is
  // passed on, but only after the rotation and the logout of a check that logged in.
  CheckReport checkFiles();

 private:
  void deliverAll(ks6api::DocApi& api, CheckReport& report);
  // Counts a failure of the message `file` of `port`; what the report names as the port's head.
  StuckHead failedAt(const std::filesystem::path& port, const std::filesystem::path& file, const std::string& error);

  const std::filesystem::path path_;
  platform::Disk& disk_;
  Settings& settings_;
  PasswordRotation rotation_;
  // Delivered files that could not be deleted, remembered from check to check.
  UndeletedFiles undeleted_;
  // The failures of each message since the relay started, by file; a file that is gone (delivered,
  // held, removed) is forgotten at the next check.
  std::map<std::filesystem::path, StuckHead> failures_;
  const UploadCheckOptions options_;
};

}  // namespace mllp
