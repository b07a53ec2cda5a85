// The operation functions of the C interface, two per operation: the blocking export and
// its `_async` twin. Each reads the two words of the callback record and hands the globals
// record, its argument record and those words to its call frame, which runs the
// operation's body (brel/operation_bodies.h).
#include "brel/include/brel.h"

#include <source_location>

#include "brel/call_delegation/async.h"
#include "brel/call_delegation/blocking.h"
#include "brel/operation_bodies.h"

namespace {

namespace cd = brel::call_delegation;
namespace op = brel::operations;

template <typename Args>
std::int32_t blocking(const BrelGlobals* globals, const Args* args, BrelCallback callback) {
  if constexpr (op::HasBody<Args>) {
    return cd::call_blocking(globals, args, callback.context, callback.function, &op::OperationBody<Args>::run);
  } else {
    return cd::call_blocking(globals, args, cd::args_steps<Args>(), callback.context, callback.function,
                             const_cast<op::NotBuilt*>(&op::kNotBuilt<Args>), &op::start_not_built,
                             std::source_location::current());
  }
}

template <typename Args>
void asynchronous(const BrelGlobals* globals, const Args* args, BrelCallback callback) {
  if constexpr (op::HasBody<Args>) {
    cd::call_async(globals, args, callback.context, callback.function, &op::OperationBody<Args>::run);
  } else {
    cd::call_async(globals, args, cd::args_steps<Args>(), callback.context, callback.function,
                   const_cast<op::NotBuilt*>(&op::kNotBuilt<Args>), &op::start_not_built,
                   std::source_location::current());
  }
}

}  // namespace

extern "C" {

#define BREL_OPERATION(name, Args)                                                                  \
  BREL_API int32_t name(const BrelGlobals* globals, const Args* args, BrelCallback callback) {      \
    return blocking<Args>(globals, args, callback);                                                 \
  }                                                                                                 \
  BREL_API void name##_async(const BrelGlobals* globals, const Args* args, BrelCallback callback) { \
    asynchronous<Args>(globals, args, callback);                                                    \
  }
#include "brel/operation_list.h"
#undef BREL_OPERATION

}  // extern "C"
