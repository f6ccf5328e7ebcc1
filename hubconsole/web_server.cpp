#include "web_server.h"

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "json_out.h"
#include "page_files.h"

namespace {

std::atomic<httplib::Server *> g_server{nullptr};
std::atomic<int> g_streams{0};

constexpr const char *CSP =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; connect-src 'self'; "
    "base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "";
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

bool host_allowed(const console_t *c, const httplib::Request &req) {
  if (c->set.listen == "0.0.0.0" || c->set.listen == "::") return true;
  const std::string host = req.get_header_value("Host");
  const std::string port = ":" + std::to_string(c->set.port);
  return host == c->set.listen + port || host == "127.0.0.1" + port || host == "localhost" + port ||
         host == "[::1]" + port;
}

void state_json(console_t *c, std::string &out) {
  std::string view;
  console_view_json(c, view, nullptr);
  ring_batch_t b;
  const uint64_t next = event_ring_next(&c->ring);
  const uint64_t from = next > STATE_EVENTS ? next - STATE_EVENTS - 1 : 0;
  event_ring_read(&c->ring, from, STATE_EVENTS, 0, &b);
  out.clear();
  out += '{';
  json_put_key(out, "view");
  out += view;
  json_put_key(out, "events");
  out += b.json.empty() ? "[]" : b.json;
  json_put_int(out, "last", static_cast<int64_t>(b.json.empty() ? next - 1 : b.last));
  json_put_number(out, "run", c->startedAt);
  json_put_bool(out, "control", c->set.control);
  json_put_bool(out, "sim", !c->set.simRoot.empty());
  json_put_int(out, "ring", static_cast<int64_t>(c->ring.slots.size()));
  json_put_member(out, "bus", c->set.busUrl);
  json_put_member(out, "cloud", c->set.cloudUrl);
  json_put_key(out, "controls");
  controls_json(c, out);
  out += '}';
}

uint64_t start_of(const httplib::Request &req) {
  std::string v = req.get_header_value("Last-Event-ID");
  if (v.empty() && req.has_param("from")) v = req.get_param_value("from");
  char *end = nullptr;
  const unsigned long long n = std::strtoull(v.c_str(), &end, 10);
  return end != v.c_str() && *end == '\0' ? n : 0;
}

struct stream_t {
  console_t *c;
  uint64_t after;
  uint64_t viewVersion = 0;
  std::chrono::steady_clock::time_point viewAt{};
  std::string out, view;
  ring_batch_t batch;
  bool greeted = false;
};

bool stream_step(stream_t *s, httplib::DataSink &sink) {
  if (s->c->stop.load() || !event_ring_read(&s->c->ring, s->after, SSE_BATCH_MAX, SSE_WAIT_MS, &s->batch)) {
    return false;
  }
  s->out.clear();
  if (!s->greeted) {
    // A page that reconnects to a console started anew reloads: the numbers began again.
    s->greeted = true;
    s->out += "event: run\ndata: {";
    json_put_number(s->out, "run", s->c->startedAt);
    s->out += "}\n\n";
  }
  if (s->batch.lost > 0) s->out += "event: gap\ndata: {\"lost\":" + std::to_string(s->batch.lost) + "}\n\n";
  if (!s->batch.json.empty()) {
    s->after = s->batch.last;
    s->out += "id: " + std::to_string(s->after) + "\nevent: log\ndata: ";
    s->out += s->batch.json;
    s->out += "\n\n";
  }
  const auto now = std::chrono::steady_clock::now();
  if (now - s->viewAt >= std::chrono::milliseconds(VIEW_EVERY_MS)) {
    uint64_t version = 0;
    console_view_json(s->c, s->view, &version);
    // The view holds times ("alive" goes stale), so it goes at least every 2 s.
    if (version != s->viewVersion || now - s->viewAt >= std::chrono::seconds(2)) {
      s->viewVersion = version;
      s->viewAt = now;
      s->out += "event: view\ndata: " + s->view + "\n\n";
    }
  }
  if (s->out.empty()) s->out = ": idle\n\n";
  return sink.write(s->out.data(), s->out.size());
}

void routes(httplib::Server &svr, console_t *c, const control_links_t &links, const std::string &chart) {
  svr.set_pre_routing_handler([c](const httplib::Request &req, httplib::Response &res) {
    res.set_header("Content-Security-Policy", CSP);
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_header("Referrer-Policy", "no-referrer");
    res.set_header("Cache-Control", "no-store");
    if (!host_allowed(c, req)) {
      res.status = 421;
      res.set_content("this console answers only by its own address\n", "text/plain");
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });
  svr.Get("/", [](const httplib::Request &, httplib::Response &res) {
    res.set_content(PAGE_INDEX_HTML, "text/html; charset=utf-8");
  });
  svr.Get("/console.js", [](const httplib::Request &, httplib::Response &res) {
    res.set_content(PAGE_CONSOLE_JS, "text/javascript; charset=utf-8");
  });
  svr.Get("/console.css", [](const httplib::Request &, httplib::Response &res) {
    res.set_content(PAGE_CONSOLE_CSS, "text/css; charset=utf-8");
  });
  svr.Get("/chart.js", [chart](const httplib::Request &, httplib::Response &res) {
    if (chart.empty()) {
      res.status = 404;
      return;
    }
    res.set_content(chart, "text/javascript; charset=utf-8");
  });
  svr.Get("/api/state", [c](const httplib::Request &, httplib::Response &res) {
    std::string out;
    state_json(c, out);
    res.set_content(out, "application/json");
  });
  svr.Get("/api/events", [c](const httplib::Request &req, httplib::Response &res) {
    if (g_streams.fetch_add(1) >= SSE_CLIENTS_MAX) {
      g_streams.fetch_sub(1);
      res.status = 503;
      res.set_content("too many pages are open on this console\n", "text/plain");
      return;
    }
    auto s = std::make_shared<stream_t>();
    s->c = c;
    s->after = start_of(req);
    res.set_header("X-Accel-Buffering", "no");
    res.set_chunked_content_provider(
        "text/event-stream", [s](size_t, httplib::DataSink &sink) { return stream_step(s.get(), sink); },
        [](bool) { g_streams.fetch_sub(1); });
  });
  svr.Post("/api/control", [c, links](const httplib::Request &req, httplib::Response &res) {
    std::string answer;
    // A plain form post from another page cannot set this type without the browser asking first.
    if (req.get_header_value("Content-Type").rfind("application/json", 0) != 0) {
      res.status = 415;
      res.set_content("{\"ok\":false,\"error\":\"application/json only\"}", "application/json");
      return;
    }
    const std::string origin = req.get_header_value("Origin");
    if (!origin.empty() && origin != "http://" + req.get_header_value("Host")) {
      res.status = 403;
      res.set_content("{\"ok\":false,\"error\":\"from another origin\"}", "application/json");
      return;
    }
    res.status = control_run(c, links, req.body, answer);
    res.set_content(answer, "application/json");
  });
}

}  // namespace

int web_server_run(console_t *c, const control_links_t &links) {
  httplib::Server svr;
  svr.new_task_queue = [] { return new httplib::ThreadPool(WORKERS); };
  svr.set_payload_max_length(64 * 1024);
  svr.set_keep_alive_max_count(100);
  const std::string chart = read_file(c->set.chartJs);
  if (chart.empty()) {
    std::fprintf(stderr, "hubconsole: no Chart.js at %s (libjs-chart.js): the page shows no charts\n",
                 c->set.chartJs.c_str());
  }
  routes(svr, c, links, chart);
  if (!svr.bind_to_port(c->set.listen.c_str(), c->set.port)) {
    std::fprintf(stderr, "hubconsole: cannot listen on %s port %d\n", c->set.listen.c_str(), c->set.port);
    return -1;
  }
  g_server.store(&svr);
  std::printf("hubconsole: serving http://%s:%d/\n", c->set.listen.c_str(), c->set.port);
  std::fflush(stdout);
  const bool ok = svr.listen_after_bind();
  g_server.store(nullptr);
  return ok || c->stop.load() ? 0 : -1;
}

void web_server_stop() {
  httplib::Server *s = g_server.load();
  if (s != nullptr) s->stop();
}
