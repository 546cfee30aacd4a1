// The keyword list as tolvexctl prints it: the columns the list page shows (group, keyword, last
// recharge, expiry, remaining days, drop-down shown, characters, position) and the record number,
// as a table aligned for a terminal, as CSV (RFC 4180, header line first) or as JSON (an array of
// objects, one per keyword). Dates are "yyyy-mm-dd hh:nn:ss"; a null value is an empty cell in
// the table and CSV and null in JSON.
#pragma once

#include <ostream>
#include <string>
#include <string_view>

namespace tolvex {

class TClientDataSet;

enum class TListFormat { Table, Csv, Json };

// "table", "csv" or "json"; false for anything else.
bool ParseListFormat(std::string_view text, TListFormat& format);

// Columns a terminal needs for UTF-8 text: East Asian wide and full-width characters take two.
int DisplayWidth(std::string_view utf8);

// Writes every row of list (an open keyword list) from its first row; the position is kept.
void WriteKeywordList(TClientDataSet& list, TListFormat format, std::ostream& out);

}  // namespace tolvex
