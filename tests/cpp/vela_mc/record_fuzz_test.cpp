// Random and mutated byte forms, mask blocks and YAML documents of every record of the motor
// controller that reaches the host from a device or a file.
#include <gtest/gtest.h>

#include "test_support/record_fuzz.h"
#include "vela_mc/bench_sample.h"
#include "vela_mc/fault_context.h"
#include "vela_mc/feed_state.h"
#include "vela_mc/icmu_calib_configuration.h"
#include "vela_mc/mc_sample.h"
#include "vela_mc/vela_mc_conf.h"

namespace {

template <class R>
class RecordFuzz : public testing::Test {};

using Records = testing::Types<vela::vela_mc_conf_t, vela::feed_state_t, vela::fault_context_t, vela::mc_sample_t,
                               vela::mc_sample_spec_t, bench_sample_t, vela::icmu_calib_configuration>;
TYPED_TEST_SUITE(RecordFuzz, Records);

TYPED_TEST(RecordFuzz, ByteFormReadsWholeOrRaisesAndWritesBackWhatItRead) {
  vela_test::fuzz_byte_form<TypeParam>(0xB17E5, 400);
}

TYPED_TEST(RecordFuzz, MaskBlockAndMembersReadBackAsWritten) {
  vela_test::fuzz_view_bytes<TypeParam>(0x3A5C, 400);
}

TYPED_TEST(RecordFuzz, YamlDocumentsReadOrRaiseAndReadBackAsWritten) {
  vela_test::fuzz_yaml<TypeParam>(0x7A31, 150);
}

}  // namespace
