#pragma once
// The local HTTPS update service of the tests: listens on 127.0.0.1 with a
// certificate from the run-time test authority, answers scripted paths with
// scripted answers (status sequences, Retry-After, content types, declared and
// actual sizes, redirects, stalls, truncated bodies), serves a folder for the
// rest, and records every request with its headers.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/net/fetcher.hpp"

namespace vlt::test {

struct Answer {
  int status = 200;
  std::string body;
  std::string content_type = "application/octet-stream";
  std::vector<std::pair<std::string, std::string>> headers;  // Retry-After, Location, …
  // A Content-Length other than the body's size; a larger one gives a
  // truncated body (the connection closes after `body`).
  std::optional<std::uint64_t> declared_length;
  // No declared length: the body goes out in chunked encoding.
  bool chunked = false;
  // After `body`, hold the connection open without sending anything until
  // release_stalls() or the end of the service.
  bool stall = false;
};

Answer ok(std::string body, std::string content_type = "application/octet-stream");
Answer status_answer(int status, std::vector<std::pair<std::string, std::string>> headers = {});
Answer redirect(std::string location, int status = 302);

struct RecordedRequest {
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;
  // The value of a header (ASCII case ignored), if sent.
  std::optional<std::string> header(std::string_view name) const;
};

class TestService {
 public:
  TestService();
  ~TestService();
  TestService(const TestService&) = delete;
  TestService& operator=(const TestService&) = delete;

  // "https://127.0.0.1:{port}/"
  std::string base_url() const;
  // The same address with plain http (nothing listens for it).
  std::string http_url(std::string_view path) const;
  std::string url(std::string_view path) const;
  const std::string& ca_pem() const;
  // The defaults, pointed at this service and trusting its authority.
  core::NetConfig net_config() const;

  // Files under `root` answer the paths not scripted ("chunks/ab/ab….zst").
  void serve_folder(std::filesystem::path root);
  // Answers for a path ("catalog.json" or "/catalog.json"), one per request in
  // turn; the last one repeats.
  void script(std::string path, std::vector<Answer> answers);
  void script(std::string path, Answer answer);

  std::vector<RecordedRequest> requests() const;
  std::size_t count(std::string_view path) const;
  void clear_requests();
  void release_stalls();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vlt::test
