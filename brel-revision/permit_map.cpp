#include "brel-revision/permit_map.h"

namespace brel_revision::permit_map {

PermitMap::PermitMap() : semaphore_(brel_base::sync::Semaphore::create(kPermits)) {
  for (auto& c : counters) c.store(0, std::memory_order_relaxed);
}

std::shared_ptr<PermitMap> PermitMap::make() { return std::shared_ptr<PermitMap>(new PermitMap()); }

}  // namespace brel_revision::permit_map
