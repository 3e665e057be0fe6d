#include "base/metrics.h"

#include <gtest/gtest.h>
#include <prometheus/counter.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "tests/servers/peers.h"
#include "tests/support/command.h"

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

  if (std::system("command -v promtool >/dev/null 2>&1") != 0) {
    if (vorn::testservers::PeersRequired()) FAIL() << "promtool is missing";
    GTEST_SKIP() << "promtool not installed";
  }
  const auto checked = vorn::testsupport::RunProgram({"promtool", "check", "metrics"},
                                                     {.input = text, .err = vorn::testsupport::Stderr::Merge});
  EXPECT_EQ(checked.code, 0) << checked.out;
}

// A collect hook runs before every rendering, so a gauge of a figure that is read, not counted,
// shows its value at that rendering.
TEST(Metrics, ACollectHookRefreshesItsGaugeAtEachRendering) {
  auto& g = prometheus::BuildGauge()
                .Name("vorn_test_read_figure")
                .Help("A figure read at scrape.")
                .Register(MetricsRegistry())
                .Add({});
  // The hook stays registered for the rest of the program: it owns what it counts.
  auto figure = std::make_shared<int>(0);
  AddCollectHook([&g, figure] { g.Set(++*figure); });
  EXPECT_NE(RenderMetrics().find("vorn_test_read_figure 1\n"), std::string::npos);
  EXPECT_NE(RenderMetrics().find("vorn_test_read_figure 2\n"), std::string::npos);
}

}  // namespace
}  // namespace vorn
