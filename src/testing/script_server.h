// Test support: a loopback server written in Python, started and stopped by the test that needs it.
//
// The script is run as `/usr/bin/python3 <script> <args...> --control <port>` (under Wine the same
// Linux interpreter is started through its Z: drive). It connects to 127.0.0.1:<port>, writes lines
// "key value" (at least "port N") and then the line "ready", and serves until the test closes the
// control connection; it closes its own end last, after cleaning up. The control connection stands in
// for the child's standard streams, which a Linux child of a Wine process does not get, and it also
// ends the server when the test dies.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace testing_support {

class ScriptServer {
 public:
  ScriptServer(const std::string& script, const std::vector<std::string>& args);
  ~ScriptServer();  // Stop()
  ScriptServer(const ScriptServer&) = delete;
  ScriptServer& operator=(const ScriptServer&) = delete;

  // Empty once the server has announced itself; otherwise why it did not.
  const std::string& error() const { return error_; }
  // An announced value ("port", ...), or empty.
  std::string Get(const std::string& key) const;
  // Closes the control connection and waits until the server has finished.
  void Stop();

 private:
  struct Control;
  void Announcements();

  std::unique_ptr<Control> control_;
  std::map<std::string, std::string> announced_;
  std::string error_;
  // The child's id where the platform gives one (Linux); it is reaped by Stop.
  long pid_ = -1;
};

// The path of `name` in the directory of the source file `sourceFile` (pass __FILE__), with '/'
// separators so that the Linux interpreter can open it from either build.
std::string BesideSource(const char* sourceFile, const std::string& name);

}  // namespace testing_support
