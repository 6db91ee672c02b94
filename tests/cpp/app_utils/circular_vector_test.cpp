// circular_vector_t: overwriting the oldest element, positions, reading as a vector, and the
// errors of reads outside the ring and of a ring without capacity.
#include "app_utils/circular_vector.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "test_support/thrown_message.h"

namespace {

using testing::ElementsAre;
using testing::ElementsAreArray;
using testing::HasSubstr;
using vela_test::thrown_text;

// Drives circular_vector_t through filling, wrapping, emptying, moving and comparing. Two
// numberings matter throughout: operator[] and the iterators count from the oldest element, while
// oldest_index() and newest_index() are positions in the underlying storage. They agree until a
// full ring overwrites its first slot, and again whenever the oldest element returns to position
// 0. Most tests build their ring with ring_after_pushes and read it back oldest first with
// elements_of.
std::vector<int> elements_of(const circular_vector_t<int>& ring) {
  return std::vector<int>(ring.begin(), ring.end());
}

// Pushes 1, 2, 3 and so on, so an element's value tells when it was added. Capacity 3 with 5
// pushes stores 4, 5, 3 and reads as 3, 4, 5.
circular_vector_t<int> ring_after_pushes(std::size_t capacity, int pushes) {
  circular_vector_t<int> ring(capacity);
  for (int value = 1; value <= pushes; ++value) ring.push_back(value);
  return ring;
}

// The state expected after a number of pushes into a ring of capacity 3.
struct push_case {
  int pushes;
  std::vector<int> elements;
  // Storage positions, not ring indices; both are 0 for an empty ring as well.
  std::size_t oldest;
  std::size_t newest;
  // True where the oldest element sits at storage position 0, so that storage order and ring order
  // are the same.
  bool readable_as_vector;
};

TEST(CircularVector, KeepsTheLatestValuesOldestFirst) {
  const std::vector<push_case> cases = {
      {0, {}, 0, 0, true},
      {2, {1, 2}, 0, 1, true},
      {3, {1, 2, 3}, 0, 2, true},
      {4, {2, 3, 4}, 1, 0, false},
      {5, {3, 4, 5}, 2, 1, false},
      {6, {4, 5, 6}, 0, 2, true},  // a whole cycle of overwrites puts it back in order
      {7, {5, 6, 7}, 1, 0, false},
  };
  for (const push_case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.pushes << " pushes into capacity 3");
    const circular_vector_t<int> ring = ring_after_pushes(3, c.pushes);
    EXPECT_THAT(elements_of(ring), ElementsAreArray(c.elements));
    EXPECT_EQ(ring.size(), c.elements.size());
    EXPECT_EQ(ring.oldest_index(), c.oldest);
    EXPECT_EQ(ring.newest_index(), c.newest);
    for (std::size_t i = 0; i < c.elements.size(); ++i) {
      EXPECT_EQ(ring[i], c.elements[i]);
    }
    // back() throws on an empty ring, so the case without pushes skips it.
    if (!c.elements.empty()) {
      EXPECT_EQ(ring.back(), c.elements.back());
    }
    if (c.readable_as_vector) {
      EXPECT_THAT(ring.as_vector(), ElementsAreArray(c.elements));
    } else {
      const std::string error = thrown_text([&] { ring.as_vector(); });
      EXPECT_THAT(error, HasSubstr("as_vector():\n circular vector cannot be interpreted as a "
                                   "vector once it started wrapping around"));
    }
  }
}

TEST(CircularVector, CapacityOneKeepsOnlyTheNewest) {
  circular_vector_t<int> ring(1);
  ring.push_back(1);
  ring.push_back(2);
  EXPECT_THAT(elements_of(ring), ElementsAre(2));
  // With a single slot the oldest element is at position 0 even after an overwrite, so as_vector()
  // keeps working.
  EXPECT_THAT(ring.as_vector(), ElementsAre(2));
}

TEST(CircularVector, ReadsOutsideTheRingAreErrors) {
  circular_vector_t<int> ring(3);
  EXPECT_THAT(thrown_text([&] { ring.back(); }), HasSubstr("back():\n empty buffer"));
  for (int value : {1, 2, 3}) ring.push_back(value);
  // Index 3 is the first past the end; it is refused rather than wrapped round to the oldest
  // element.
  EXPECT_THAT(thrown_text([&] { ring[3]; }), HasSubstr("out of range access"));
  EXPECT_THAT(thrown_text([&] { *ring.end(); }), HasSubstr("operator*():\n out of range access"));
  const circular_vector_t<int>& readonly = ring;
  EXPECT_THAT(thrown_text([&] { readonly[5]; }), HasSubstr("out of range access"));
  EXPECT_THAT(elements_of(ring), ElementsAre(1, 2, 3));
}

TEST(CircularVector, ElementsCanBeChangedInPlace) {
  // The ring reads 2, 3, 4 but is stored as 4, 2, 3, so the writes below must go through the
  // ring's numbering.
  circular_vector_t<int> ring = ring_after_pushes(3, 4);
  ring[0] = 20;
  ring.back() = 40;
  for (int& element : ring) element += 1;
  EXPECT_THAT(elements_of(ring), ElementsAre(21, 4, 41));
  EXPECT_EQ(ring.emplace_back(5), 5);
  // The new element took the place of the oldest, 21.
  EXPECT_THAT(elements_of(ring), ElementsAre(4, 41, 5));
}

TEST(CircularVector, ResetAndClearEmptyTheRing) {
  // Starting from a wrapped ring shows that clear() also forgets the old start position but keeps
  // the capacity.
  circular_vector_t<int> ring = ring_after_pushes(3, 4);
  ring.clear();
  EXPECT_TRUE(ring.empty());
  EXPECT_EQ(ring.capacity(), 3u);
  ring.push_back(7);
  EXPECT_THAT(elements_of(ring), ElementsAre(7));

  ring.reset(2);
  EXPECT_TRUE(ring.empty());
  EXPECT_EQ(ring.oldest_index(), 0u);
  EXPECT_EQ(ring.newest_index(), 0u);
  // A vector may reserve more than it was asked for, hence at least 2.
  EXPECT_GE(ring.storage().capacity(), 2u);
  // The third push drops the 1, which shows that the ring's limit is the new capacity and not the
  // old 3.
  for (int value : {1, 2, 3}) ring.push_back(value);
  EXPECT_THAT(elements_of(ring), ElementsAre(2, 3));
}

// A ring without capacity has nowhere to put an element: adding to it, or resetting a ring
// to no capacity, is an error that leaves the ring as it was.
TEST(CircularVector, CapacityZeroTakesNoElements) {
  circular_vector_t<int> ring;
  EXPECT_EQ(ring.capacity(), 0u);
  EXPECT_EQ(ring.size(), 0u);
  EXPECT_THAT(thrown_text([&] { ring.push_back(1); }),
              HasSubstr("cannot add to a circular vector of capacity 0"));
  EXPECT_THAT(thrown_text([&] { circular_vector_t<int>(0).emplace_back(1); }),
              HasSubstr("cannot add to a circular vector of capacity 0"));
  EXPECT_TRUE(ring.empty());

  circular_vector_t<int> filled = ring_after_pushes(3, 2);
  // The refused reset keeps both the capacity and the elements already there.
  EXPECT_THAT(thrown_text([&] { filled.reset(0); }),
              HasSubstr("reset():\n a circular vector needs a capacity above 0"));
  EXPECT_EQ(filled.capacity(), 3u);
  EXPECT_THAT(elements_of(filled), ElementsAre(1, 2));
}

TEST(CircularVector, MovedFromRingIsEmptyAndUsable) {
  circular_vector_t<int> source = ring_after_pushes(3, 4);
  circular_vector_t<int> target = std::move(source);
  // The ring was wrapped when moved, so its start position has to move along with the storage for
  // the order to hold.
  EXPECT_THAT(elements_of(target), ElementsAre(2, 3, 4));
  // This push succeeds only because the source still has a capacity above 0.
  source.push_back(9);  // NOLINT(bugprone-use-after-move): a moved-from ring is reusable
  EXPECT_THAT(elements_of(source), ElementsAre(9));
  // Assigning over a ring in use replaces its 9 instead of adding to it.
  source = std::move(target);
  EXPECT_THAT(elements_of(source), ElementsAre(2, 3, 4));
}

// Equal rings start at the same storage position and store equal elements; their capacities
// may differ.
TEST(CircularVector, EqualityComparesTheStorageFromTheSameStart) {
  EXPECT_EQ(circular_vector_t<int>(), circular_vector_t<int>(4));
  EXPECT_EQ(ring_after_pushes(3, 2), ring_after_pushes(5, 2));
  EXPECT_EQ(ring_after_pushes(3, 5), ring_after_pushes(3, 5));
  EXPECT_NE(ring_after_pushes(3, 2), ring_after_pushes(3, 3));

  circular_vector_t<int> changed = ring_after_pushes(3, 5);
  // Index 2 is the newest element, so 3, 4, 5 becomes 3, 4, 0.
  changed[2] = 0;
  EXPECT_NE(changed, ring_after_pushes(3, 5));

  // The same elements, oldest first, from another storage position.
  circular_vector_t<int> in_order(3);
  // Stored as 2, 3, 4 from position 0, while the wrapped ring below stores 4, 2, 3 and starts at
  // position 1.
  for (int value : {2, 3, 4}) in_order.push_back(value);
  const circular_vector_t<int> wrapped = ring_after_pushes(3, 4);
  EXPECT_EQ(elements_of(in_order), elements_of(wrapped));
  EXPECT_NE(in_order, wrapped);
}

TEST(CircularVector, HoldsMoveOnlyElements) {
  circular_vector_t<std::unique_ptr<int>> ring(2);
  // The third element replaces the pointer to 1 in a full ring, so overwriting has to work without
  // copying.
  for (int value : {1, 2, 3}) ring.emplace_back(std::make_unique<int>(value));
  EXPECT_EQ(*ring[0], 2);
  EXPECT_EQ(*ring.back(), 3);
}

}  // namespace
