// The blocking operation functions of the C interface. Each reads the two words of the
// callback record and hands the globals record, its argument record and those words to
// the blocking call frame. Operations whose body is not built yet run the whole frame
// (shutdown check, validation, events) and then complete with status -1 and
// "operation not implemented yet: <export name>".
#include "brel/include/brel.h"

#include "brel/call_delegation/blocking.h"

namespace {

namespace cd = brel::call_delegation;

template <typename Args>
std::int32_t not_available(const char* operation, const BrelGlobals* globals, const Args* args,
                           BrelCallback callback) {
  return cd::call_blocking(globals, args, callback.context, callback.function,
                           [operation](auto, const Args*) -> cd::BodyResult {
                             co_return cd::not_available_detail(operation);
                           });
}

}  // namespace

extern "C" {

#define BREL_OPERATION(name, Args)                                                      \
  BREL_API int32_t name(const BrelGlobals* globals, const Args* args, BrelCallback callback) { \
    return not_available<Args>(#name, globals, args, callback);                          \
  }
#include "brel/operation_list.h"
#undef BREL_OPERATION

}  // extern "C"
