// The text of a ring of records: YAML documents from the oldest to the newest in one list.
#include "app_utils/circular_vector_yaml.h"

#include <gtest/gtest.h>

#include "reflexio_test_records.h"

namespace {

using reflexio_test::point_t;

point_t point(std::uint8_t x, std::uint8_t y) {
  point_t p;
  p.x = x;
  p.y = y;
  return p;
}

TEST(CircularVectorYaml, EmptyRingIsAnEmptyList) {
  EXPECT_EQ(reflexio::to_yaml_list(circular_vector_t<point_t>()), "[]");
  EXPECT_EQ(reflexio::to_yaml_list(circular_vector_t<point_t>(2)), "[]");
}

TEST(CircularVectorYaml, OneDocumentPerElementOldestFirst) {
  circular_vector_t<point_t> ring(2);
  ring.push_back(point(1, 2));
  EXPECT_EQ(reflexio::to_yaml_list(ring), "[x: 1\ny: 2\n]");
  ring.push_back(point(3, 4));
  ring.push_back(point(5, 6));  // overwrites the oldest
  EXPECT_EQ(reflexio::to_yaml_list(ring), "[x: 3\ny: 4\n, x: 5\ny: 6\n]");
}

}  // namespace
