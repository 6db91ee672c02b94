// The steady clock as the real time of the simulated clocks' bounds.
#include "mock/real_time_source.h"

namespace vela {
namespace {

class steady_real_time final : public real_time_source {
 public:
  time_point now() const override { return std::chrono::steady_clock::now(); }
  void wait_until(std::condition_variable& condition, std::unique_lock<std::mutex>& held,
                  time_point deadline) const override {
    condition.wait_until(held, deadline);
  }
};

}  // namespace

const real_time_source& real_time_source::steady() {
  static const steady_real_time source;
  return source;
}

}  // namespace vela
