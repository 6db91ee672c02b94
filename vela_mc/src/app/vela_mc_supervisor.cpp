// The application as supervisor of the controller's bench routines: its input locks (nested,
// ended in reverse order), fault state, state sampler, filtered bus voltage, configuration and
// heartbeat, published as vela::foc_supervisor on the firmware's simulation thread.
#include <deque>

#include "vela_mc/foc_supervisor.h"
#include "vela_mc/state_sampler.h"
#include "vela_mc/vela_mc.h"

namespace vela {
namespace {

class application_supervisor_t final : public foc_supervisor_t {
 public:
  void enter_input_lock() override { locks.emplace_back(vela_mc); }
  void leave_input_lock() override {
    if (!locks.empty()) locks.pop_back();
  }
  FaultType_wrapper_t::EnumType get_fault() const override { return vela_mc.get_fault(); }
  units::voltage::volt_t get_input_voltage_filtered() const override {
    return vela_mc.get_input_voltage_filtered();
  }
  void set_configuration(const vela_mc_conf_t& next) override {
    vela_mc.set_configuration(reflexio::reflexio_view<const vela_mc_conf_t>{{}, &next});
  }
  void reset_heartbeat() override { vela_mc.heartbeat.reset(); }
  void start_sampling(SamplingMode_wrapper_t::EnumType mode, std::int32_t count,
                      std::size_t decimation, SampleSendMode_wrapper_t::EnumType send_mode,
                      bool repeat) override {
    vela_mc.stateSampler().start_sampling(mode, count, decimation, send_mode, repeat);
  }

 private:
  std::deque<vela_mc_t::InputLock> locks;
};

thread_local application_supervisor_t application_supervisor;

}  // namespace

foc_supervisor_t& application_foc_supervisor() { return application_supervisor; }

}  // namespace vela
