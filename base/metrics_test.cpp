#include "base/metrics.h"

#include <gtest/gtest.h>
#include <prometheus/counter.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "tests/servers/peers.h"

namespace vorn {
namespace {

TEST(Metrics, RenderedTextPassesPromtool) {
  auto& reg = MetricsRegistry();
  auto& counter = prometheus::BuildCounter().Name("vorn_test_calls_total").Help("Calls made.").Register(reg);
  counter.Add({{"method", "Read"}}).Increment(3);
  auto& gauge = prometheus::BuildGauge().Name("vorn_test_links").Help("Links up.").Register(reg);
  gauge.Add({}).Set(2);
  auto& hist = prometheus::BuildHistogram().Name("vorn_test_latency_seconds").Help("Call latency.").Register(reg);
  hist.Add({}, prometheus::Histogram::BucketBoundaries{0.01, 0.1, 1}).Observe(0.05);

  std::string text = RenderMetrics();
  EXPECT_NE(text.find("vorn_test_calls_total{method=\"Read\"} 3"), std::string::npos) << text;
  EXPECT_NE(text.find("vorn_test_latency_seconds_bucket"), std::string::npos);

  std::string path = ::testing::TempDir() + "vorn_metrics.txt";
  {
    std::ofstream f(path);
    f << text;
  }
  if (std::system("command -v promtool >/dev/null 2>&1") != 0) {
    if (vorn::testservers::PeersRequired()) FAIL() << "promtool is missing";
    GTEST_SKIP() << "promtool not installed";
  }
  std::string cmd = "promtool check metrics < " + path + " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[256];
  while (fgets(buf, sizeof buf, p)) out += buf;
  int rc = pclose(p);
  EXPECT_EQ(rc, 0) << out;
  std::remove(path.c_str());
}

}  // namespace
}  // namespace vorn
