// Debug texts of the C records that the library logs in debug form.
#pragma once

#include <string>

#include "brel-error-set/debug.h"
#include "brel/include/brel.h"

namespace brel::records {

// BrelStore { handle_id: N }
void record(std::string& out, const BrelStore& v, bool alternate = false);
// BrelRevisionTree { handle_id: N }
void record(std::string& out, const BrelRevisionTree& v, bool alternate = false);
// BrelBytesMut { supplied: <ptr set and len above 0>, len: <len as unsigned> }
void record(std::string& out, const BrelBytesMut& v, bool alternate = false);
// BrelStorageGetItem { id, offset, length, streaming, local_cache (numbers), data_out }
void record(std::string& out, const BrelStorageGetItem& v, bool alternate = false);
// The argument records without fields print their names alone.
void record(std::string& out, const BrelNotificationSubscribeArgs& v, bool alternate = false);
void record(std::string& out, const BrelNotificationUnsubscribeArgs& v, bool alternate = false);

}  // namespace brel::records
