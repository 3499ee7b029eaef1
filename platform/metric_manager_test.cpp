/*
 * Plays the system: subscribes receivers that differ in the kinds they accept, delivers one
 * payload of each kind and compares what each receiver recorded. The manager outlives the test
 * while the receivers are locals, so they must be removed before it returns.
 */
#include "platform/metric_manager.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace platform {
namespace {

// Takes the kinds it was made for and keeps what it got.
class Receiver : public MetricSubscriber {
 public:
  Receiver(bool metrics, bool diagnostics) : metrics_(metrics), diagnostics_(diagnostics) {}
  bool respondsToMetricPayloads() const override { return metrics_; }
  // Dumping the whole list as one value records one string per delivery, not one per payload, so
  // the grouping is checked too.
  void didReceiveMetricPayloads(const std::vector<WFValue>& p) override { got.push_back("metric:" + WFValue(p).dump()); }
  bool respondsToDiagnosticPayloads() const override { return diagnostics_; }
  void didReceiveDiagnosticPayloads(const std::vector<WFValue>& p) override {
    got.push_back("diagnostic:" + WFValue(p).dump());
  }
  std::vector<std::string> got;

 private:
  bool metrics_;
  bool diagnostics_;
};

TEST(MetricManager, Delivery_ReachesOnlySubscribersThatTakeTheKind) {
  MetricManager& m = MetricManager::shared();
  Receiver both(true, true), metricsOnly(true, false), none(false, false), unsubscribed(true, true);
  for (Receiver* r : {&both, &metricsOnly, &none}) m.addSubscriber(r);
  m.addSubscriber(&both);  // held once
  // Four adds but three distinct pointers.
  EXPECT_EQ(m.subscriberCount(), 3u);

  m.deliverMetricPayloads({WFValue{{"cpu", 1}}});
  m.deliverDiagnosticPayloads({WFValue{{"hang", 2}}});

  EXPECT_EQ(both.got, (std::vector<std::string>{R"(metric:[{"cpu":1}])", R"(diagnostic:[{"hang":2}])"}));
  EXPECT_EQ(metricsOnly.got, (std::vector<std::string>{R"(metric:[{"cpu":1}])"}));
  EXPECT_TRUE(none.got.empty());
  EXPECT_TRUE(unsubscribed.got.empty());

  for (Receiver* r : {&both, &metricsOnly, &none}) m.removeSubscriber(r);
  m.removeSubscriber(&unsubscribed);  // unknown: nothing
  EXPECT_EQ(m.subscriberCount(), 0u);
  m.deliverMetricPayloads({WFValue{{"cpu", 3}}});
  // Still the two entries from before the removal; the third delivery found an empty list.
  EXPECT_EQ(both.got.size(), 2u);
}

}  // namespace
}  // namespace platform
