#include "brel/records.h"

namespace brel::records {

using brel_error_set::debug::Record;

void record(std::string& out, const BrelStore& v, bool alternate) {
  Record(out, alternate, "BrelStore").number("handle_id", v.handle_id).finish();
}

void record(std::string& out, const BrelRevisionTree& v, bool alternate) {
  Record(out, alternate, "BrelRevisionTree").number("handle_id", v.handle_id).finish();
}

void record(std::string& out, const BrelBytesMut& v, bool alternate) {
  Record(out, alternate, "BrelBytesMut")
      .boolean("supplied", v.ptr != nullptr && v.len > 0)
      .number("len", static_cast<std::uint64_t>(v.len))
      .finish();
}

void record(std::string& out, const BrelStorageGetItem& v, bool alternate) {
  Record(out, alternate, "BrelStorageGetItem")
      .number("id", v.id)
      .number("offset", v.offset)
      .number("length", v.length)
      .number("streaming", v.streaming)
      .number("local_cache", v.local_cache)
      .field("data_out", [&](std::string& o, bool alt) { record(o, v.data_out, alt); })
      .finish();
}

void record(std::string& out, const BrelNotificationSubscribeArgs&, bool) { out += "BrelNotificationSubscribeArgs"; }

void record(std::string& out, const BrelNotificationUnsubscribeArgs&, bool) {
  out += "BrelNotificationUnsubscribeArgs";
}

}  // namespace brel::records
