/*
 * Runs one check of the queue: an empty queue costs no login, otherwise one session delivers the
 * port directories in turn, then serves the password rotation, and is logged out last. Delivery
 * errors are only logged, so the rotation gets its turn regardless.
 */
#include "mllp/outgoing_check.h"

#include <cstdint>
#include <iostream>
#include <utility>

#include "cloud/logwriter/logger.h"
#include "mllp/outgoing_delivery.h"
#include "mllp/outgoing_login.h"
#include "mllp/outgoing_scan.h"

namespace mllp {

UploadCheck::UploadCheck(std::filesystem::path root, Settings& settings, PasswordRotation rotation)
    : path_(std::move(root)), settings_(settings), rotation_(std::move(rotation)) {}

void UploadCheck::checkFiles() {
  std::cout << "checking files" << std::endl;
  auto [found, err] = hasFiles(path_);
  if (err) {
    logger::Log("uejdhi: " + err.Text());
    return;
  }
  if (!found) {
    return;
  }
  std::cout << "has files" << std::endl;
  auto [sess, loginErr] = Login(settings_);
  if (loginErr) {
    logger::Log("djfhkn", loginErr.Text());
    return;
  }
  deliverAll(*sess);
  rotation_.rotateIfDue(*sess, settings_);
  sess->Logout();
}

void UploadCheck::deliverAll(ks6api::Session& sess) {
  auto [ports, err] = getPortDirs(path_);
  if (err) {
    logger::Log("wuihjf ", err.Text());
    return;
  }
  int64_t total = 0;
  for (const std::filesystem::path& port : ports) {
    auto [count, portErr] = checkPortDir(sess, port);
    if (portErr) {
      logger::Log("lsdkfj", portErr.Text());
    }
    // Added after an error too, since the count holds what the server accepted before it: two
    // delivered and a third refused still adds 2.
    total += count;
  }
  if (total > 0) {
    logger::Log("djgfjg", "Uploaded", total, "messages to kestrane");
  }
}

}  // namespace mllp
