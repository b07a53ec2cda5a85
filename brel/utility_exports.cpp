// Small utility exports of the C interface.
#include <cstdint>

#include "brel/include/brel.h"

extern "C" {

BREL_API uint32_t brel_event_type(const BrelEvent* event) {
  if (event == nullptr) return UINT32_MAX;
  return event->kind;
}

}  // extern "C"
