/*
 * Answers the endpoint's requests from inside the relay process. The data paths share one route:
 * askView fetches a copy of the book from the status task, reportOf joins it with a fresh survey
 * of the disk, and the path then decides whether that becomes the status object, the page's data
 * or metrics text. The page itself and unknown paths are answered before the task is asked, so
 * they do not depend on it.
 */
#include "mllp/status/status_site.h"

#include <future>
#include <optional>

#include "cloud/ezjson/ezjson.h"
#include "mllp/store/queue_reader.h"
#include "mllp/status/metrics.h"
#include "mllp/status/page.h"
#include "mllp/status/status_report.h"
#include "platform/process.h"

namespace mllp {
namespace {

std::optional<StatusView> askView(const SiteSources& s) {
  // The callback shares ownership of the promise because it may run after the wait below has timed
  // out and this function has returned. A late answer then lands in a promise that still exists.
  auto answer = std::make_shared<std::promise<StatusView>>();
  std::future<StatusView> view = answer->get_future();
  s.status->View([answer](StatusView v) { answer->set_value(std::move(v)); });
  if (view.wait_for(s.viewWait) != std::future_status::ready) {
    return std::nullopt;
  }
  return view.get();
}

StatusReport reportOf(const SiteSources& s, const StatusView& view) {
  StatusReport r;
  r.now = UnixSeconds(s.now());
  r.alertPeriod = s.alertPeriod();
  auto [ports, err] = getPortDirs(s.root, *s.disk);
  if (err) {
    // A problem recorded here makes the health "degraded", so an unreadable root does not pass for
    // an empty queue.
    r.problems.push_back("the queue cannot be read: " + err.Text());
  }
  for (const std::filesystem::path& port : ports) {
    r.ports.push_back(SurveyPort(port, *s.disk));
  }
  r.relay = view.state;
  // The code answering is the relay itself, so it is running by definition and can name its own
  // process.
  r.liveness = Liveness{true, "process " + std::to_string(platform::CurrentProcessId())};
  // The findings are appended, not assigned, to keep the queue error that may already be there.
  for (std::string& problem : ProblemsOf(r)) {
    r.problems.push_back(std::move(problem));
  }
  return r;
}

HttpResponse json(const ezjson::JsonMap& m) {
  auto [text, err] = ezjson::Byteify(m, false);
  if (err) {
    return HttpResponse{503, "", "not available: " + err.Text() + "\n"};
  }
  return HttpResponse{200, "application/json", std::move(text) + "\n"};
}

ezjson::IntList ints(std::vector<int64_t> v) { return std::make_shared<std::vector<int64_t>>(std::move(v)); }

// Each TLS port's certificate in use, by port directory name.
ezjson::JsonMap tlsObject(const StatusView& view) {
  ezjson::JsonMap tls = ezjson::NewMap();
  for (const auto& [port, facts] : view.tlsByPort) {
    ezjson::JsonMap p = ezjson::NewMap();
    (*p)["subject"] = facts.subject;
    (*p)["notAfter"] = facts.notAfter;
    (*p)["mutual"] = facts.checksClients;
    (*tls)[port] = p;
  }
  return tls;
}

// What the page draws beside the status object: each port's minutes and connections, the last
// upload check's duration, the last failures' tags and the TLS ports' certificates.
ezjson::JsonMap pageObject(const SiteSources& s, const StatusView& view, const StatusReport& report) {
  ezjson::JsonMap m = ezjson::NewMap();
  (*m)["status"] = StatusObject(report);
  ezjson::JsonMap history = ezjson::NewMap();
  for (const auto& [port, series] : view.history) {
    ezjson::JsonMap p = ezjson::NewMap();
    (*p)["from"] = series.from;
    (*p)["received"] = ints(series.received);
    (*p)["delivered"] = ints(series.delivered);
    (*p)["queued"] = ints(series.queued);
    (*history)[port] = p;
  }
  (*m)["history"] = history;
  ezjson::JsonMap connections = ezjson::NewMap();
  for (const auto& meters : s.meters) {
    // The two counters are read one after the other, and connections can open and close in
    // between. With 5 accepted and then 6 closed, the minimum gives 5 - 5 = 0, where a plain
    // unsigned subtraction would wrap to a huge number.
    const uint64_t accepted = Read(meters->connectionsAccepted);
    (*connections)["port" + meters->port] = static_cast<int64_t>(accepted - std::min(accepted, Read(meters->connectionsClosed)));
  }
  (*m)["connections"] = connections;
  auto errors = std::make_shared<std::vector<ezjson::JsonMap>>();
  for (const TaggedTime& e : view.recentErrors) {
    ezjson::JsonMap entry = ezjson::NewMap();
    (*entry)["tag"] = e.tag;
    (*entry)["at"] = e.at;
    errors->push_back(entry);
  }
  (*m)["recentErrors"] = errors;
  (*m)["lastCheckSeconds"] = view.lastCheckSeconds;
  (*m)["tls"] = tlsObject(view);
  return m;
}

// Paths are compared whole, so "/metrics/" is not "/metrics" and gets 404. A status task that
// stays silent for longer than viewWait gives 503.
HttpResponse answer(const SiteSources& s, const HttpRequest& request) {
  if (request.path == "/") {
    return HttpResponse{200, "text/html; charset=utf-8", std::string(PageHtml())};
  }
  if (request.path != "/status.json" && request.path != "/page.json" && request.path != "/metrics") {
    return HttpResponse{404, "", "not found\n"};
  }
  std::optional<StatusView> view = askView(s);
  if (!view) {
    return HttpResponse{503, "", "the status task did not answer in time\n"};
  }
  const StatusReport report = reportOf(s, *view);
  if (request.path == "/status.json") {
    return json(StatusObject(report));
  }
  if (request.path == "/page.json") {
    return json(pageObject(s, *view, report));
  }
  // The view can be moved because this is its last use; the report has already taken its own copy
  // of the state.
  MetricsInput in{s.meters, std::move(*view), report.ports, report.now};
  return HttpResponse{200, kMetricsContentType, MetricsText(in)};
}

}  // namespace

// The handler owns the sources and shares the status task and the meters, but the disk is a plain
// pointer and must outlive the handler.
std::function<HttpResponse(const HttpRequest&)> StatusSite(SiteSources sources) {
  return [s = std::move(sources)](const HttpRequest& request) { return answer(s, request); };
}

}  // namespace mllp
