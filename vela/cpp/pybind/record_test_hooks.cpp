// Record views for the tests, published as the system publishes the views of its state pulls.
#include "record_test_hooks.h"

#include "record_binding.h"

namespace vela::pybind {
namespace {

// Folds over the comma operator, adding one overload of record_view per type in Records; pybind11
// then picks the overload by the class of the record argument.
template <class... Records>
void def_record_view(pybind11::module_& hooks) {
  (hooks.def(
       "record_view",
       [](const Records& record, const reflexio::mask_t<Records>& mask) {
         // The view gets a whole copy, so later changes to the caller's record do not show in it.
         return reflexio::python::publish_view(
             reflexio::reflexio_fat_view<Records>(mask, reflexio::python::whole_copy(record)));
       },
       "A view of a copy of record that leaves out the members of the int bit mask mask, with "
       "an attribute per carried member."),
   ...);
}

}  // namespace

void bind_record_test_hooks(pybind11::module_& module) {
  // Fails with a Python AttributeError unless bind_test_hooks has already created _testing on this
  // module.
  auto hooks = pybind11::reinterpret_borrow<pybind11::module_>(module.attr("_testing"));
  // The same ten types as in VELA_PYBIND_RECORDS; a record added there has no record_view until it
  // is listed here too.
  def_record_view<env_state_t, motor_hw_params_t, initial_state_t, initial_sim_state_t, vela_mc_conf_t,
                  icmu_calib_configuration, feed_state_t, mc_sample_t, mc_sample_spec_t, fault_context_t>(hooks);
}

}  // namespace vela::pybind
