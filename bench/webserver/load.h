// load.h — the client side of the web server benchmarks: client threads, each on one keep-alive
// connection, sending one request over and over for a fixed span, and the figures of the run.
#pragma once

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace vorn::webbench {

using Clock = std::chrono::steady_clock;

struct Figures {
  double rps = 0, p50us = 0, p99us = 0;
};

struct request {
  std::string method = "GET";
  std::string path;
  std::string token;         // sent as a bearer token when not empty
  httplib::Headers headers;  // further request headers
  // body gives the body of the n-th request of a thread (none when empty).
  std::function<std::string(int thread, long n)> body;
};

// load runs the client threads against the port for the span; all figures 0 when any request
// failed.
inline Figures load(int port, const request& rq, int threads, std::chrono::nanoseconds span) {
  std::vector<std::vector<double>> lat(static_cast<size_t>(threads));
  std::atomic<bool> failed{false};
  std::vector<std::thread> ts;
  const auto end = Clock::now() + span;
  for (int i = 0; i < threads; ++i) {
    ts.emplace_back([&, i] {
      httplib::Client c("127.0.0.1", port);
      c.set_keep_alive(true);
      c.set_tcp_nodelay(true);
      // Encoded answers are taken as they come: the figures are the server's, not the decoder's.
      c.set_decompress(false);
      // A slow answer is a figure, not a failure.
      c.set_read_timeout(std::chrono::seconds(120));
      httplib::Headers h = rq.headers;
      if (!rq.token.empty()) h.emplace("Authorization", "Bearer " + rq.token);
      long n = 0;
      while (Clock::now() < end) {
        httplib::Request r;
        r.method = rq.method;
        r.path = rq.path;
        r.headers = h;
        if (rq.body) {
          r.body = rq.body(i, n);
          r.set_header("Content-Type", "application/json");
        }
        ++n;
        auto t0 = Clock::now();
        auto res = c.send(r);
        if (!res || res->status != 200) {
          failed = true;
          return;
        }
        lat[static_cast<size_t>(i)].push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      }
    });
  }
  for (auto& t : ts) t.join();
  std::vector<double> all;
  for (auto& v : lat) all.insert(all.end(), v.begin(), v.end());
  Figures f;
  if (failed || all.empty()) return f;
  std::sort(all.begin(), all.end());
  f.rps = static_cast<double>(all.size()) / std::chrono::duration<double>(span).count();
  f.p50us = all[all.size() / 2];
  f.p99us = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  return f;
}

}  // namespace vorn::webbench
