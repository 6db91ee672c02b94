// Threads, their names and processor affinity, and the affinity policies of pool workers.
#include <gtest/gtest.h>
#include <pthread.h>

#include <string>
#include <vector>

#include "fiber/thread.h"
#include "test_support/finished.h"

namespace marl {
namespace {

using Core = Thread::Core;
using Affinity = Thread::Affinity;

// Keeps the order in which the affinity holds its cores, so comparing the result checks sorting as
// well as membership.
std::vector<int> coresOf(const Affinity& affinity) {
  std::vector<int> cores;
  for (size_t i = 0; i < affinity.count(); ++i) cores.push_back(affinity[i].index);
  return cores;
}

// Core 3 is in both sets and must appear once: {2, 3} plus {3, 1} gives {1, 2, 3}, and dropping 2
// leaves {1, 3}.
TEST(ThreadAffinity, AddMergesAndSortsRemoveDrops) {
  Affinity affinity({Core{2}, Core{3}}, Allocator::Default);
  affinity.add(Affinity({Core{3}, Core{1}}, Allocator::Default));
  EXPECT_EQ(coresOf(affinity), (std::vector<int>{1, 2, 3}));
  affinity.remove(Affinity({Core{2}}, Allocator::Default));
  EXPECT_EQ(coresOf(affinity), (std::vector<int>{1, 3}));
}

TEST(ThreadAffinity, OneOfGivesWorkerIdModuloCountAnyOfGivesAll) {
  auto oneOf = Affinity::Policy::oneOf(Affinity({Core{2}, Core{5}, Core{7}}, Allocator::Default));
  auto anyOf = Affinity::Policy::anyOf(Affinity({Core{2}, Core{5}, Core{7}}, Allocator::Default));
  // Pairs of worker id and expected core. With three cores, worker 4 takes index 4 % 3 = 1, core
  // 5, and worker 9 wraps to index 0, core 2.
  const std::pair<uint32_t, int> table[] = {{0, 2}, {1, 5}, {2, 7}, {4, 5}, {9, 2}};
  for (const auto& [worker, core] : table) {
    SCOPED_TRACE(worker);
    EXPECT_EQ(coresOf(oneOf->affinityFor(worker, Allocator::Default)), std::vector<int>{core});
    EXPECT_EQ(coresOf(anyOf->affinityFor(worker, Allocator::Default)), (std::vector<int>{2, 5, 7}));
  }
  // With no cores there is nothing to take the modulo by; the policy must answer with an empty
  // affinity.
  auto none = Affinity::Policy::oneOf(Affinity(Allocator::Default));
  EXPECT_EQ(none->affinityFor(3, Allocator::Default).count(), 0u);
}

TEST(ThreadAffinity, AllCountsTheProcessorsThisThreadMayUse) {
  cpu_set_t set;
  // An ASSERT, because the set has no usable content if the call fails.
  ASSERT_EQ(pthread_getaffinity_np(pthread_self(), sizeof(set), &set), 0);
  const Affinity all = Affinity::all();
  ASSERT_EQ(all.count(), static_cast<size_t>(CPU_COUNT(&set)));
  // Indexes are expected to run from 0 to count - 1 without gaps.
  for (size_t i = 0; i < all.count(); ++i) EXPECT_EQ(all[i].index, i);
}

TEST(Thread, RunsItsBodyNamedAndPinnedAsAsked) {
  std::string name;
  int allowedCores = -1;
  bool onCoreZero = false;
  // The body writes plain locals of the test. They are read only after the join, which orders
  // those writes before the reads.
  Thread thread(Affinity({Core{0}}, Allocator::Default), [&] {
    // The precision .2 pads the number to two digits, so 3 becomes "03".
    Thread::setName("Thread<%.2d>", 3);
    char buffer[64] = {};
    pthread_getname_np(pthread_self(), buffer, sizeof(buffer));
    name = buffer;
    cpu_set_t set;
    pthread_getaffinity_np(pthread_self(), sizeof(set), &set);
    allowedCores = CPU_COUNT(&set);
    onCoreZero = CPU_ISSET(0, &set);
  });
  vela::testing::on_new_thread([&] { thread.join(); }, "the join of the named thread");
  EXPECT_EQ(name, "Thread<03>");
  EXPECT_EQ(allowedCores, 1);
  EXPECT_TRUE(onCoreZero);
}

TEST(Thread, MoveHandsOverTheRunningThread) {
  int ran = 0;
  Thread first(Affinity(Allocator::Default), [&ran] { ++ran; });
  Thread second;
  // The body may be running or finished at this point. Ownership moves to second, so the join has
  // to go through it.
  second = std::move(first);
  vela::testing::on_new_thread([&] { second.join(); }, "the join of the thread handed over");
  EXPECT_EQ(ran, 1);
}

}  // namespace
}  // namespace marl
