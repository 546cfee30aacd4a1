// The changes a customer's client sends back as a delta, applied with the server's own statements.
//
// The client writes keyword rows (t02) and nothing else: it adds them (the add page's rows) and
// changes the keyword text or the end time of its own (the list's edits and recharges), always
// addressed by rec_id (update mode 2, key only). A delta is read row by row; each field is taken
// by its name from the server's own list of what such a row may hold, typed and of bounded size
// (VARCHAR(n) counts bytes in the ANSI code page, as the client's fields do), and written through
// the session's view of t02 by a fixed INSERT or UPDATE with the values bound and the session's
// customer in its WHERE. The table name and the flags the delta carries decide nothing; a row of
// another customer, a column the client never writes, a delete or another update mode is refused
// with the reason, and the whole request rolls back.
#pragma once

#include <functional>
#include <string>

#include "platform/rpc/variant.h"
#include "server/session_guard.h"
#include "server/storage.h"

namespace tolvex::server {

// What a delta's rows were recognised as ("keyword insert (keyword1, keyword2, ...)"), once per
// kind and column set, for the statement record.
using TDeltaRecorder = std::function<void(const std::string&)>;

// Applies delta on c as the running work's customer (inside TStorage::RunAs). table is the table
// the request names besides the delta (UpdateADOUseSQL), or empty. Raises ERefused, or
// EDataPacketError for bytes that are not a delta.
void ApplyKeywordDelta(TStorageConnection& c, const Variant& delta, const std::string& keyField,
                       int32_t updateMode, const std::string& table,
                       const TDeltaRecorder& record = {});

// Refuses a table name that is not the keyword table (t02, dbo.t02, Norvane.dbo.t02), with the
// reason; empty passes.
void CheckKeywordTable(const std::string& table);

// The longest text a column takes, in bytes of the ANSI code page (0 for a column that is not a
// text column of t02).
int32_t KeywordColumnBytes(const std::string& column);

}  // namespace tolvex::server
