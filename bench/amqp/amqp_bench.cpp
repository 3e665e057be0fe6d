// The AMQP clients against the bare libraries, on one broker on loopback: 10,000 messages of 1 KiB
// posted to a queue, then drained from it. Client091 declares the queue before every post (as its
// callers rely on), so its bare counterpart is measured twice: with the same declaration per
// message and publishing only. Client10 opens a sender link per message; its bare counterpart does
// the same, and also sends everything over one link. The summary prints messages per second and
// each ratio.
#include <amqp.h>
#include <amqp_tcp_socket.h>
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <proton/connection.hpp>
#include <proton/connection_options.hpp>
#include <proton/container.hpp>
#include <proton/delivery.hpp>
#include <proton/message.hpp>
#include <proton/messaging_handler.hpp>
#include <proton/receiver.hpp>
#include <proton/receiver_options.hpp>
#include <proton/sender.hpp>
#include <proton/tracker.hpp>
#include <thread>

#include "tests/servers/servers.h"
#include "zeltan/clients/amqpclient/amqp_client.h"

namespace {

using namespace vorn;

// Both the number posted and the count at which a drain stops, so the two rates share one
// numerator.
constexpr int kMessages = 10000;
const std::string kBody(1024, 'm');

// The broker starts on the first call and is shared by the benchmarks until the process exits. A
// failed start is remembered, not retried: later calls print the reason again and return null, on
// which the benchmarks skip.
testservers::RabbitMQ* Broker() {
  static std::string why;
  static std::unique_ptr<testservers::RabbitMQ> mq = testservers::StartRabbitMQ(&why);
  if (!mq) std::fprintf(stderr, "the broker did not start: %s\n", why.c_str());
  return mq.get();
}

// One counter serves all prefixes, giving names such as "c091-1" and then "bare091-2". A fresh
// queue per iteration keeps messages left by one run out of the next run's drain.
std::string QueueName(const char* prefix) {
  static std::atomic<int> n{0};
  return std::string(prefix) + "-" + std::to_string(++n);
}

// Drops everything but errors, so that console output does not weigh on the client's timings.
class NoLog final : public clients::Logger {
 public:
  void Debug(std::string_view, std::string_view) override {}
  void Error(std::string_view, std::string_view msg) override {
    // The view need not end in a NUL, hence the explicit length.
    std::fprintf(stderr, "%.*s\n", int(msg.size()), msg.data());
  }
  void Info(std::string_view, std::string_view) override {}
  void Trace(std::string_view, std::string_view) override {}
};

double Seconds(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Report sets the post and drain rates of one round.
void Report(benchmark::State& state, double postS, double drainS) {
  // A post phase of 2 s gives 10,000 / 2 = 5,000 messages per second.
  state.counters["post_msgs_per_s"] = kMessages / postS;
  state.counters["drain_msgs_per_s"] = kMessages / drainS;
  // The benchmarks are registered with manual time, so this sum is the time shown; whatever the
  // caller did outside its two timed phases is left out.
  state.SetIterationTime(postS + drainS);
}

template <class Client>
void Drain(Client& c, const std::string& q) {
  // The count below is the sole way out of the loop, so the queue must receive kMessages messages
  // for Drain to return.
  c.MonitorQueue(q);
  size_t got = 0;
  while (got < static_cast<size_t>(kMessages)) {
    got += c.GetMessages().size();
    // The pause keeps an empty poll from spinning; it is skipped after the last batch so that it
    // adds nothing to the drain time.
    if (got < static_cast<size_t>(kMessages)) std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

// ---- AMQP 0-9-1 ----------------------------------------------------------------------------------

void BM_Client091(benchmark::State& state) {
  auto* mq = Broker();
  if (!mq) return state.SkipWithError("no broker");
  for (auto _ : state) {
    amqpclient::Client091 c(std::make_shared<NoLog>());
    c.URL = "amqp://127.0.0.1:" + std::to_string(mq->port) + "/";
    c.User = mq->user;
    c.Pass = mq->password;
    // Connecting comes before t0 is taken, so the figures cover posting and draining alone.
    if (!c.Connect()) return state.SkipWithError("connect failed");
    const std::string q = QueueName("c091");
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kMessages; ++i) (void)c.PostMessage(q, kBody);
    double post = Seconds(t0);
    t0 = std::chrono::steady_clock::now();
    Drain(c, q);
    // The arguments are evaluated before Close, which therefore stays out of the drain time.
    Report(state, post, Seconds(t0));
    (void)c.Close();
  }
}

// range(0): 1 declares the queue before every publication, 0 only once.
void BM_Bare091(benchmark::State& state) {
  auto* mq = Broker();
  if (!mq) return state.SkipWithError("no broker");
  const bool declareEach = state.range(0) == 1;
  for (auto _ : state) {
    amqp_connection_state_t conn = amqp_new_connection();
    amqp_socket_t* sock = amqp_tcp_socket_new(conn);
    if (amqp_socket_open(sock, "127.0.0.1", mq->port) != AMQP_STATUS_OK) return state.SkipWithError("open failed");
    // No limit on channels, frames of up to 128 KiB, so a 1 KiB body fits in one frame, and a
    // heartbeat of 10 seconds.
    if (amqp_login(conn, "/", 0, 131072, 10, AMQP_SASL_METHOD_PLAIN, mq->user.c_str(), mq->password.c_str())
            .reply_type != AMQP_RESPONSE_NORMAL)
      return state.SkipWithError("login failed");
    amqp_channel_open(conn, 1);
    const std::string q = QueueName("bare091");
    // This only wraps the pointer; q must outlive qb, which is used until the consumer is set up.
    amqp_bytes_t qb = amqp_cstring_bytes(q.c_str());
    amqp_basic_properties_t props{};
    // The library sends a property only if its flag bit is set, so content_type needs both this
    // line and the next.
    props._flags = AMQP_BASIC_CONTENT_TYPE_FLAG;
    props.content_type = amqp_cstring_bytes("text/plain");
    // Points at kBody without copying. The cast is needed because the field is not const;
    // publishing only reads it.
    amqp_bytes_t body{kBody.size(), const_cast<char*>(kBody.data())};
    auto t0 = std::chrono::steady_clock::now();
    // Runs in both modes, because the default exchange drops a message whose queue does not exist.
    // With declareEach the phase thus holds 10,001 declarations, otherwise one.
    amqp_queue_declare(conn, 1, qb, 0, 0, 0, 0, amqp_empty_table);
    for (int i = 0; i < kMessages; ++i) {
      // A declaration waits for the broker's answer, so this mode pays a round trip per message,
      // while the publication below is written without waiting for a reply.
      if (declareEach) amqp_queue_declare(conn, 1, qb, 0, 0, 0, 0, amqp_empty_table);
      // The empty exchange name is the default exchange, which routes by queue name; that is why
      // qb serves as the routing key.
      amqp_basic_publish(conn, 1, amqp_empty_bytes, qb, 0, 0, &props, body);
    }
    double post = Seconds(t0);
    t0 = std::chrono::steady_clock::now();
    // The 1 is no_ack: the broker treats a message as done once sent, so the loop below owes it no
    // acknowledgements.
    amqp_basic_consume(conn, 1, qb, amqp_empty_bytes, 0, 1, 0, amqp_empty_table);
    for (int got = 0; got < kMessages;) {
      amqp_envelope_t env;
      // Lets the library recycle memory of frames already handled; without it the connection's
      // buffers would grow through the loop.
      amqp_maybe_release_buffers(conn);
      // A null timeout waits as long as it takes; any reply other than a normal one ends the loop
      // early.
      if (amqp_consume_message(conn, &env, nullptr, 0).reply_type != AMQP_RESPONSE_NORMAL) break;
      ++got;
      // The envelope owns the message's memory, so it is freed once per message received.
      amqp_destroy_envelope(&env);
    }
    Report(state, post, Seconds(t0));
    amqp_channel_close(conn, 1, AMQP_REPLY_SUCCESS);
    amqp_connection_close(conn, AMQP_REPLY_SUCCESS);
    amqp_destroy_connection(conn);
  }
}

// ---- AMQP 1.0 ------------------------------------------------------------------------------------

void BM_Client10(benchmark::State& state) {
  auto* mq = Broker();
  if (!mq) return state.SkipWithError("no broker");
  for (auto _ : state) {
    amqpclient::Client10 c(std::make_shared<NoLog>());
    c.URL = "amqp://127.0.0.1:" + std::to_string(mq->port);
    if (!c.Connect()) return state.SkipWithError("connect failed");
    const std::string q = QueueName("c10");
    {  // The queue exists before the first post, as for the bare sender.
      // A helper on the 0-9-1 side sets up the queue. It is closed before t0, so no second client
      // is attached to the queue while c is being timed.
      amqpclient::Client091 d(std::make_shared<NoLog>());
      d.URL = "amqp://127.0.0.1:" + std::to_string(mq->port) + "/";
      d.User = mq->user;
      d.Pass = mq->password;
      (void)d.Connect();
      d.MonitorQueue(q);
      (void)d.Close();
    }
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kMessages; ++i) (void)c.PostMessage(q, kBody);
    double post = Seconds(t0);
    t0 = std::chrono::steady_clock::now();
    Drain(c, q);
    Report(state, post, Seconds(t0));
    (void)c.Close();
  }
}

// bareProton sends kMessages over one sender link (waiting for every acceptance), or over a link of
// their own each (as Client10 posts), or receives kMessages over one receiver link, then closes the
// connection.
class bareProton final : public proton::messaging_handler {
 public:
  // send picks the role for the whole connection; linkEach matters only to a sender.
  bareProton(std::string url, std::string address, bool send, bool linkEach = false)
      : url_(std::move(url)), address_(std::move(address)), send_(send), linkEach_(linkEach) {}
  // run() calls this first, and the later callbacks follow on the same thread, so the counters
  // need no lock.
  void on_container_start(proton::container& c) override {
    proton::connection_options co;
    co.sasl_allowed_mechs("ANONYMOUS");
    auto conn = c.connect(url_, co);
    (void)conn;
  }
  // Opens the first link. A receiver grants credit for 200 messages, which the library tops up as
  // they arrive; a sender waits for the broker's credit and goes on in on_sendable.
  void on_connection_open(proton::connection& c) override {
    if (send_)
      c.open_sender(address_);
    else
      c.open_receiver(address_, proton::receiver_options().credit_window(200));
  }
  void on_sendable(proton::sender& s) override {
    // With linkEach, at most one message is outstanding: 0 sent and 0 accepted lets one go, then 1
    // against 0 stops the loop until the acceptance arrives. Without it, the loop sends as long as
    // credit lasts, up to kMessages.
    while (s.credit() > 0 && sent_ < kMessages && (!linkEach_ || sent_ == accepted_)) {
      s.send(proton::message(kBody));
      ++sent_;
    }
  }
  void on_tracker_accept(proton::tracker& t) override {
    // Closing the connection after the last acceptance leaves the container nothing to do, so
    // run() returns. Counting acceptances rather than sends makes the post time include the
    // broker's confirmations.
    if (++accepted_ == kMessages) return t.connection().close();
    if (linkEach_) {
      // The accepted message's link is closed and a new one opened; the credit on the new link
      // triggers on_sendable, which sends the next message.
      t.sender().close();
      t.connection().open_sender(address_);
    }
  }
  void on_message(proton::delivery& d, proton::message&) override {
    // The library accepts deliveries by itself, so counting is enough; the last one closes the
    // connection and ends run().
    if (++received_ == kMessages) d.connection().close();
  }

 private:
  std::string url_, address_;
  bool send_, linkEach_;
  int sent_ = 0, accepted_ = 0, received_ = 0;
};

// range(0): 1 opens a sender link per message, 0 sends everything over one.
void BM_BareProton(benchmark::State& state) {
  auto* mq = Broker();
  if (!mq) return state.SkipWithError("no broker");
  for (auto _ : state) {
    const std::string url = "amqp://127.0.0.1:" + std::to_string(mq->port);
    const std::string q = QueueName("bare10");
    {
      amqpclient::Client091 d(std::make_shared<NoLog>());
      d.URL = url + "/";
      d.User = mq->user;
      d.Pass = mq->password;
      (void)d.Connect();
      d.MonitorQueue(q);
      (void)d.Close();
    }
    // Here the timed phases include connecting and closing, because run() covers the connection's
    // whole life; in the other benchmarks the connection is open before t0.
    auto t0 = std::chrono::steady_clock::now();
    {
      bareProton h(url, q, true, state.range(0) == 1);
      proton::container(h).run();
    }
    double post = Seconds(t0);
    t0 = std::chrono::steady_clock::now();
    {
      bareProton h(url, q, false);
      proton::container(h).run();
    }
    Report(state, post, Seconds(t0));
  }
}

// One iteration already moves all messages through a fresh queue, so a single one is asked for and
// the time comes from Report.
BENCHMARK(BM_Client091)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Bare091)->Arg(1)->Arg(0)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Client10)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareProton)->Arg(1)->Arg(0)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// The reporter keeps the rates of each run for the summary.
class RatioReporter final : public benchmark::ConsoleReporter {
 public:
  // A skipped benchmark has no counters and gets no entry, so the summary leaves out its protocol.
  // The runs are then passed on, as the usual console table depends on the base class.
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      auto p = r.counters.find("post_msgs_per_s");
      auto d = r.counters.find("drain_msgs_per_s");
      if (p != r.counters.end() && d != r.counters.end())
        rates[r.benchmark_name()] = {p->second.value, d->second.value};
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, std::pair<double, double>> rates;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  // Matches by prefix because the library appends settings to the name, as in
  // "BM_Bare091/1/iterations:1/manual_time". The slash after the argument keeps 1 apart from, say,
  // 10. A benchmark that was filtered out or skipped yields zeros.
  auto get = [&](const std::string& prefix) {
    for (const auto& [k, v] : rep.rates)
      if (k.rfind(prefix, 0) == 0) return v;
    return std::pair<double, double>{0, 0};
  };
  auto c091 = get("BM_Client091"), same = get("BM_Bare091/1/"), bare = get("BM_Bare091/0/");
  auto c10 = get("BM_Client10"), p10 = get("BM_BareProton/1/"), one = get("BM_BareProton/0/");
  // The rates are divisors, so the lines are printed only if all three runs gave figures. A ratio
  // below 1 means the client is slower: 4,000 against 5,000 msg/s prints 0.80.
  if (c091.first > 0 && same.first > 0 && bare.first > 0)
    std::printf(
        "AMQP 0-9-1 post: Client091 %.0f msg/s; bare with a declaration each %.0f msg/s (%.2f); bare publishing only "
        "%.0f msg/s (%.2f)\nAMQP 0-9-1 drain: Client091 %.0f msg/s; bare %.0f msg/s (%.2f)\n",
        c091.first, same.first, c091.first / same.first, bare.first, c091.first / bare.first, c091.second, same.second,
        c091.second / same.second);
  if (c10.first > 0 && p10.first > 0 && one.first > 0)
    std::printf(
        "AMQP 1.0 post: Client10 %.0f msg/s; bare with a link each %.0f msg/s (%.2f); bare on one link %.0f msg/s "
        "(%.2f)\nAMQP 1.0 drain: Client10 %.0f msg/s; bare receiver %.0f msg/s (%.2f)\n",
        c10.first, p10.first, c10.first / p10.first, one.first, c10.first / one.first, c10.second, one.second,
        c10.second / one.second);
  benchmark::Shutdown();
  return 0;
}
