// Random and mutated byte forms, mask blocks and YAML documents of the gateway's configuration.
#include <gtest/gtest.h>

#include "gateway/gw_configuration.h"
#include "test_support/record_fuzz.h"

namespace {

TEST(GwConfigurationFuzz, ByteFormReadsWholeOrRaisesAndWritesBackWhatItRead) {
  vela_test::fuzz_byte_form<gw_configuration>(0xB17E5, 400);
}

TEST(GwConfigurationFuzz, MaskBlockAndMembersReadBackAsWritten) {
  vela_test::fuzz_view_bytes<gw_configuration>(0x3A5C, 400);
}

TEST(GwConfigurationFuzz, YamlDocumentsReadOrRaiseAndReadBackAsWritten) {
  vela_test::fuzz_yaml<gw_configuration>(0x7A31, 150);
}

}  // namespace
