// The charge and energy totals: the idle threshold, the drawn and regenerated sides and the
// compensated sum over many small steps.
#include "vela_mc/energy_totals.h"

#include <gtest/gtest.h>

namespace {

using units::current::ampere_t;
using units::time::microsecond_t;
using units::voltage::volt_t;

TEST(EnergyTotals, OneInterruptDrawingOneAmpereAt24Volts) {
  vela::energy_totals_t totals;
  totals.accumulate(ampere_t(0.2f), ampere_t(1.0f), microsecond_t(50.0f), volt_t(24.0f));
  EXPECT_FLOAT_EQ(totals.charge_drawn.read(false), 50.0f / 3.6e9f);
  EXPECT_FLOAT_EQ(totals.energy_drawn.read(false), 1200.0f / 3.6e9f);
  EXPECT_EQ(totals.charge_regened.read(false), 0.0f);
  EXPECT_EQ(totals.energy_regened.read(false), 0.0f);
}

TEST(EnergyTotals, NothingIsSummedWhileTheDriveIsIdle) {
  vela::energy_totals_t totals;
  totals.accumulate(ampere_t(0.1f), ampere_t(1.0f), microsecond_t(50.0f), volt_t(24.0f));
  totals.accumulate(ampere_t(-0.16504028f), ampere_t(1.0f), microsecond_t(50.0f), volt_t(24.0f));
  EXPECT_EQ(totals.charge_drawn.read(false), 0.0f);
  EXPECT_EQ(totals.energy_drawn.read(false), 0.0f);
}

TEST(EnergyTotals, ANegativeInputCurrentIsRegeneratedAndPositive) {
  vela::energy_totals_t totals;
  totals.accumulate(ampere_t(-3.0f), ampere_t(-2.0f), microsecond_t(100.0f), volt_t(10.0f));
  EXPECT_FLOAT_EQ(totals.charge_regened.read(false), 200.0f / 3.6e9f);
  EXPECT_FLOAT_EQ(totals.energy_regened.read(false), 2000.0f / 3.6e9f);
  EXPECT_EQ(totals.charge_drawn.read(false), 0.0f);
}

TEST(EnergyTotals, TheCompensatedSumKeepsSixMinutesOfSmallSteps) {
  // Six minutes at 20 kHz drawing 1 A at 24 V: 0.1 Ah and 2.4 Wh, from steps of about 1.4e-8
  // that a plain float sum rounds badly once its total is near 0.1.
  vela::energy_totals_t totals;
  for (int i = 0; i < 7'200'000; ++i) {
    totals.accumulate(ampere_t(1.0f), ampere_t(1.0f), microsecond_t(50.0f), volt_t(24.0f));
  }
  EXPECT_NEAR(totals.charge_drawn.read(false), 0.1f, 1e-5f);
  EXPECT_NEAR(totals.energy_drawn.read(false), 2.4f, 2e-4f);
}

TEST(EnergyTotals, AResettingReadStartsTheTotalAgain) {
  vela::compensated_sum_t sum;
  sum.add(0.5f);
  EXPECT_EQ(sum.read(true), 0.5f);
  EXPECT_EQ(sum.read(false), 0.0f);
  EXPECT_EQ(sum.compensation, 0.0f);
  sum.add(0.25f);
  EXPECT_EQ(sum.read(false), 0.25f);
}

}  // namespace
