// The two links a node is tested on: alone on the port, where the host's packets reach it as
// they are, or behind a gateway, which takes them wrapped; and the test names that tell them apart.
#pragma once

#include <gtest/gtest.h>

#include <string>

namespace vela::testing {

enum class Link { lone, gateway };

// The part of a test's name that says its link.
inline std::string name_of(Link link) { return link == Link::lone ? "Lone" : "BehindAGateway"; }

// The name of a test whose only parameter is its link.
inline std::string link_name(const ::testing::TestParamInfo<Link>& info) { return name_of(info.param); }

}  // namespace vela::testing
