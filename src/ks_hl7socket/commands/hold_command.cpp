/*
 * Sets a queued message aside, or puts held ones back, while holding the port's lock so that the
 * relay does not deliver from that port meanwhile. HoldCommand and ReleaseCommand each pass a
 * function to underLock, which finds the port, takes the lock and runs it. That function moves the
 * files and calls journalMove after each move, and answer turns the resulting Outcome into text or
 * JSON and an exit status. An Outcome can carry both moved names and an error, so a run that stops
 * halfway still tells what it did.
 */
#include "ks_hl7socket/commands/hold_command.h"

#include <algorithm>
#include <cctype>
#include <memory>
#include <tuple>
#include <vector>

#include "cloud/ezjson/ezjson.h"
#include "ks_hl7socket/commands/command_output.h"
#include "mllp/store/queue_layout.h"

namespace ks_hl7socket {
namespace {

namespace fs = std::filesystem;

// What one run of a command moved, and the failure that stopped it.
struct Outcome {
  std::string verb;  // "held" or "released"
  std::string port;
  std::vector<std::string> moved;
  errs::Error err;
};

// The served port directory `port` names ("2575" or "port2575"), as found under the root.
errs::Result<fs::path> findPort(const HoldEnv& env, std::string_view port) {
  // Compares numbers, not names, so "2575", "port2575" and "PORT2575" all find the same directory.
  // The path returned is the one listed under the root, not one built from the typed text. A
  // number of 0 matches nothing.
  std::string name(port);
  // Takes unsigned char because tolower is undefined for negative values.
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
  const int64_t number = mllp::PortNumberFromDirName(mllp::IsPortName(name) ? name : "port" + name);
  auto [entries, err] = mllp::ListSorted(env.disk, env.root);
  if (err) {
    return {{}, err};
  }
  for (const mllp::QueueEntry& e : entries) {
    if (number != 0 && mllp::IsPortDir(e) && mllp::PortNumberFromDirName(e.name) == number) {
      return {e.path, {}};
    }
  }
  return {{}, errs::Error::New("no port " + std::string(port) + " under " + errs::PathText(env.root))};
}

// Runs `act` on the port's directory with its lock held.
template <class Act>
Outcome underLock(const HoldEnv& env, std::string verb, std::string_view port, Act act) {
  Outcome outcome{std::move(verb), std::string(port), {}, {}};
  auto [portDir, err] = findPort(env, port);
  if (err) {
    outcome.err = err;
    return outcome;
  }
  // From here on the directory's own name replaces what was typed, so the journal and the answer
  // say "port2575" even for "2575".
  outcome.port = errs::PathText(portDir.filename());
  // The lock lives until this function returns, so it covers all that act does, journal lines
  // included. No lock and no error means that another holder kept it.
  auto [lock, lockErr] = mllp::LockPort(env.locking, portDir);
  if (lockErr || !lock) {
    outcome.err = lockErr ? lockErr
                          : errs::Error::New("the relay is delivering from " + outcome.port + "; try again");
    return outcome;
  }
  act(portDir, outcome);
  return outcome;
}

// The journal line of a move; a line that cannot be written is said, the move stands.
void journalMove(const HoldEnv& env, Outcome& outcome, const mllp::MessageName& name, const fs::path& now) {
  // An unreadable file still moved; its line goes without the control id.
  const std::string controlId = mllp::journal::ReadHeader(env.disk.ReadFile(now).first).controlId;
  const mllp::journal::Event event = outcome.verb == "held"
                                         ? mllp::journal::Event(mllp::journal::Held{outcome.port, name.text(), controlId})
                                         : mllp::journal::Event(mllp::journal::Released{outcome.port, name.text(), controlId});
  // Noted before the journal is written, so a message whose line fails is still listed as moved.
  outcome.moved.push_back(name.text());
  if (errs::Error err = env.journal(event)) {
    outcome.err = errs::Error::New(name.text() + " was " + outcome.verb + " but its journal line was not written: " + err.Text());
  }
}

int answer(const Outcome& outcome, bool json, std::ostream& out) {
  if (json) {
    ezjson::JsonMap m = ezjson::NewMap();
    (*m)["port"] = outcome.port;
    ezjson::List moved = ezjson::NewList();
    for (const std::string& name : outcome.moved) {
      moved->push_back(name);
    }
    (*m)[outcome.verb] = moved;
    // The list under the verb is written even when it is empty, so an error comes beside the names
    // moved before it.
    if (outcome.err) {
      (*m)["error"] = outcome.err.Text();
    }
    WriteJsonLine(m, out);
  } else {
    for (const std::string& name : outcome.moved) {
      out << outcome.verb << " " << outcome.port << " " << name << "\n";
    }
    if (outcome.err) {
      out << (outcome.verb == "held" ? "hold" : "release") << " failed: " << outcome.err.Text() << "\n";
    }
    out.flush();
  }
  return outcome.err ? kExitProblem : kExitGood;
}

}  // namespace

// The journal function keeps a reference to disk but its own copy of root, so disk must outlive
// the returned HoldEnv.
HoldEnv RealHoldEnv(const fs::path& root, platform::Disk& disk) {
  return {root, disk, {&platform::SystemFileLocks(), mllp::kPortLockWait, mllp::kPortLockPoll},
          [&disk, root](const mllp::journal::Event& event) { return mllp::journal::AppendNow(disk, root, event); }};
}

int HoldCommand(const HoldEnv& env, std::string_view port, std::string_view file, bool json, std::ostream& out) {
  return answer(underLock(env, "held", port,
                          [&](const fs::path& portDir, Outcome& outcome) {
                            auto [name, err] = mllp::FindMessage(env.disk, mllp::FilesDir(portDir), file);
                            if (!err) {
                              err = mllp::HoldMessage(env.disk, portDir, name);
                            }
                            if (err) {
                              outcome.err = err;
                              return;
                            }
                            // The path is the one under the held directory, because journalMove
                            // reads the header after the move.
                            journalMove(env, outcome, name, name.under(mllp::HeldDir(portDir)));
                          }),
                json, out);
}

int ReleaseCommand(const HoldEnv& env, std::string_view port, std::string_view file, bool json, std::ostream& out) {
  return answer(underLock(env, "released", port,
                          [&](const fs::path& portDir, Outcome& outcome) {
                            const fs::path held = mllp::HeldDir(portDir);
                            std::vector<mllp::MessageName> names;
                            errs::Error err;
                            if (file == "--all") {
                              // With "--all" and nothing held there is nothing to move, and the
                              // command ends well.
                              std::tie(names, err) = mllp::ListMessages(env.disk, held);
                            } else {
                              mllp::MessageName name;
                              std::tie(name, err) = mllp::FindMessage(env.disk, held, file);
                              // Added even if the search failed; the test of err in the loop below
                              // keeps it from being used.
                              names.push_back(name);
                            }
                            // Stops at the first move that fails. If the second of three fails,
                            // the first stays released and is reported, the third is not tried,
                            // and the status is kExitProblem. A journal line that fails does not
                            // stop the loop, because journalMove sets outcome.err and not err.
                            for (auto it = names.begin(); !err && it != names.end(); ++it) {
                              err = mllp::ReleaseMessage(env.disk, portDir, *it);
                              if (!err) {
                                journalMove(env, outcome, *it, it->under(mllp::FilesDir(portDir)));
                              }
                            }
                            if (err) {
                              outcome.err = err;
                            }
                          }),
                json, out);
}

}  // namespace ks_hl7socket
