// The process-wide pair of registered serial links.
#include "vela_mc/registered_handlers.h"

namespace comm {

registered_handlers_t registered_handlers;

}  // namespace comm
