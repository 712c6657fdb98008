#include "tests/support/test_service.hpp"

#include <httplib.h>
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "core/text.hpp"
#include "tests/support/test_ca.hpp"

namespace vlt::test {
namespace {

// "catalog.json" and "/catalog.json" both become "/catalog.json", the form the server sees in
// req.path, so script keys and counts match incoming requests.
std::string normalise(std::string_view path) {
  std::string p(path);
  if (!p.starts_with('/')) p.insert(p.begin(), '/');
  return p;
}

}  // namespace

Answer ok(std::string body, std::string content_type) {
  Answer a;
  a.body = std::move(body);
  a.content_type = std::move(content_type);
  return a;
}

// For example, status_answer(503) gives a text/plain body reading "status 503" along with any
// headers passed in.
Answer status_answer(int status, std::vector<std::pair<std::string, std::string>> headers) {
  Answer a;
  a.status = status;
  a.content_type = "text/plain";
  a.body = "status " + std::to_string(status);
  a.headers = std::move(headers);
  return a;
}

// The status defaults to 302; the Location header travels in status_answer's header list, and the
// body is then replaced.
Answer redirect(std::string location, int status) {
  Answer a = status_answer(status, {{"Location", std::move(location)}});
  a.body = "moved";
  return a;
}

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (core::ascii_iequals(n, name)) return v;
  return std::nullopt;
}

struct TestService::Impl {
  std::unique_ptr<httplib::SSLServer> server;
  std::thread thread;
  int port = 0;

  mutable std::mutex mutex;
  std::condition_variable stall_cv;
  bool stopping = false;
  // Raised by release_stalls(); a waiter is freed once this differs from the value captured for
  // its answer.
  std::uint64_t stall_generation = 0;
  std::map<std::string, std::vector<Answer>> scripts;
  std::map<std::string, std::size_t> served;  // answers given per scripted path
  std::optional<std::filesystem::path> folder;
  std::vector<RecordedRequest> log;

  // Waits until the stalls are released or the service ends. `generation` is
  // taken when the request arrives, so a release that comes before the
  // answer reaches its stall still frees it.
  void stall(std::uint64_t generation) {
    std::unique_lock lock(mutex);
    // The 60-second cap keeps a forgotten stall from holding its pool thread forever; the
    // predicate covers spurious wakeups and a release that came before the wait began.
    stall_cv.wait_for(lock, std::chrono::seconds(60),
                      [&] { return stopping || stall_generation != generation; });
  }

  void answer(const Answer& a, httplib::Response& res) {
    res.status = a.status;
    for (const auto& [n, v] : a.headers) res.set_header(n, v);
    // Plain answers go out whole with their own Content-Length; chunked, stalling or mis-sized
    // answers need a provider, so that only what the lambda writes is sent.
    if (!a.chunked && !a.stall && !a.declared_length) {
      res.set_content(a.body, a.content_type);
      return;
    }
    // Copied into a shared string because the provider lambda runs after this function has
    // returned.
    auto body = std::make_shared<std::string>(a.body);
    const bool stall_after = a.stall;
    std::uint64_t generation = 0;
    {
      std::lock_guard lock(mutex);
      // Read under the lock, so a release_stalls() that comes between now and the provider's wait
      // shows up as a changed generation.
      generation = stall_generation;
    }
    if (a.chunked) {
      res.set_chunked_content_provider(
          a.content_type, [this, body, stall_after, generation](size_t, httplib::DataSink& sink) {
            // The whole body goes out in one write; with a stall, the provider then waits and
            // returns false, ending the response without done(); otherwise done() ends the chunked
            // body normally.
            if (!body->empty()) sink.write(body->data(), body->size());
            if (stall_after) {
              stall(generation);
              return false;
            }
            sink.done();
            return true;
          });
      return;
    }
    // Without a declared length, the advertised size is the body's own.
    const std::uint64_t length = a.declared_length.value_or(body->size());
    res.set_content_provider(static_cast<size_t>(length), a.content_type,
                             [this, body, stall_after, generation, length](
                                 size_t offset, size_t, httplib::DataSink& sink) {
                               if (offset < body->size()) {
                                 // Example: a 10-byte body declared as 4 writes 4 bytes and
                                 // finishes; declared as 20, it writes all 10 and then, after any
                                 // stall, returns false, leaving the client 10 bytes short.
                                 const size_t n =
                                     std::min(body->size(), static_cast<size_t>(length)) - offset;
                                 if (!sink.write(body->data() + offset, n)) return false;
                                 if (offset + n >= length) return true;
                               }
                               if (stall_after) stall(generation);
                               return false;  // closes the connection short of the declared length
                             });
  }

  void handle(const httplib::Request& req, httplib::Response& res) {
    std::optional<Answer> scripted;
    std::optional<std::filesystem::path> root;
    {
      std::lock_guard lock(mutex);
      RecordedRequest r;
      r.path = req.path;
      for (const auto& [n, v] : req.headers) r.headers.emplace_back(n, v);
      log.push_back(std::move(r));
      // An empty answer list counts as unscripted. The index is clamped, so with three answers the
      // fourth and every later request get the third.
      if (auto it = scripts.find(req.path); it != scripts.end() && !it->second.empty()) {
        std::size_t& i = served[req.path];
        scripted = it->second[std::min(i, it->second.size() - 1)];
        ++i;
      }
      // The answer and folder are copied out so that the slow work below runs without the lock,
      // and a stalled answer blocks neither other requests nor the test's calls.
      root = folder;
    }
    if (scripted) return answer(*scripted, res);
    if (root) {
      // relative_path drops the leading slash, so the request joins under root instead of
      // replacing it; any path containing ".." is refused and falls through to 404.
      const std::filesystem::path file = *root / std::filesystem::path(req.path).relative_path();
      std::error_code ec;
      if (req.path.find("..") == std::string::npos && std::filesystem::is_regular_file(file, ec)) {
        std::ifstream in(file, std::ios::binary);
        std::ostringstream ss;
        ss << in.rdbuf();
        const bool json = file.extension() == ".json";
        res.set_content(ss.str(), json ? "application/json" : "application/octet-stream");
        return;
      }
    }
    res.status = 404;
    res.set_content("not found", "text/plain");
  }
};

TestService::TestService() : impl_(std::make_unique<Impl>()) {
  // A client that gives up on a body makes the server's next write fail.
  ::signal(SIGPIPE, SIG_IGN);
  const TestCertificates& certs = test_certificates();
  impl_->server =
      std::make_unique<httplib::SSLServer>(certs.server_certificate.get(), certs.server_key.get());
  if (!impl_->server->is_valid()) throw std::runtime_error("test service: bad TLS set-up");
  // The pool has 48 threads, and each stalled answer keeps one of them busy until it is released.
  impl_->server->new_task_queue = [] { return new httplib::ThreadPool(48); };
  // Let clients keep their connections, as the real service does.
  impl_->server->set_keep_alive_timeout(2);
  impl_->server->set_keep_alive_max_count(1000);
  impl_->server->Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
    impl_->handle(req, res);
  });
  // Binding to any port lets the kernel pick a free one, which base_url and url then report.
  impl_->port = impl_->server->bind_to_any_port("127.0.0.1");
  if (impl_->port <= 0) throw std::runtime_error("test service: cannot listen on 127.0.0.1");
  impl_->thread = std::thread([this] { impl_->server->listen_after_bind(); });
  // Waits at most 500 × 5 ms = 2.5 s for the listener to start; the constructor returns either
  // way.
  for (int i = 0; i < 500 && !impl_->server->is_running(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

TestService::~TestService() {
  {
    std::lock_guard lock(impl_->mutex);
    // stopping is set and the waiters woken before stop(), so stalled handlers return and the pool
    // can drain before the join.
    impl_->stopping = true;
  }
  impl_->stall_cv.notify_all();
  impl_->server->stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::string TestService::base_url() const {
  return "https://127.0.0.1:" + std::to_string(impl_->port) + "/";
}

std::string TestService::http_url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(impl_->port) + normalise(path);
}

std::string TestService::url(std::string_view path) const {
  return "https://127.0.0.1:" + std::to_string(impl_->port) + normalise(path);
}

const std::string& TestService::ca_pem() const { return test_certificates().ca_pem; }

// Starts from the defaults, so only the address and the extra trusted authority differ.
core::NetConfig TestService::net_config() const {
  core::NetConfig c = core::default_net_config();
  c.base_url = base_url();
  c.extra_root_certificates = ca_pem();
  return c;
}

void TestService::serve_folder(std::filesystem::path root) {
  std::lock_guard lock(impl_->mutex);
  impl_->folder = std::move(root);
}

void TestService::script(std::string path, std::vector<Answer> answers) {
  std::lock_guard lock(impl_->mutex);
  const std::string key = normalise(path);
  // Scripting a path again restarts its sequence at the first answer.
  impl_->scripts[key] = std::move(answers);
  impl_->served[key] = 0;
}

void TestService::script(std::string path, Answer answer) {
  script(std::move(path), std::vector<Answer>{std::move(answer)});
}

std::vector<RecordedRequest> TestService::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->log;
}

std::size_t TestService::count(std::string_view path) const {
  const std::string key = normalise(path);
  std::lock_guard lock(impl_->mutex);
  std::size_t n = 0;
  // Counts the logged requests whose path equals the normalised key exactly.
  for (const auto& r : impl_->log) n += r.path == key ? 1 : 0;
  return n;
}

void TestService::clear_requests() {
  std::lock_guard lock(impl_->mutex);
  impl_->log.clear();
}

void TestService::release_stalls() {
  {
    std::lock_guard lock(impl_->mutex);
    ++impl_->stall_generation;
  }
  impl_->stall_cv.notify_all();
}

}  // namespace vlt::test
