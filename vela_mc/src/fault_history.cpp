// The fault history's ring and count rule.
#include "vela_mc/fault_history.h"

namespace vela {

fault_context_t& fault_history_t::next_entry() {
  fault_context_t& entry = entries[count % kEntries];
  count = count + 1 > kCountWrap ? kEntries : count + 1;
  return entry;
}

const fault_context_t& fault_history_t::newest() const {
  return entries[count == 0 ? 0 : (count - 1) % kEntries];
}

}  // namespace vela
