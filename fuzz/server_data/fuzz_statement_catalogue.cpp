// Statements as a customer's session sends them, recognised by the server's statement catalogue:
// the first byte picks the operation (a query, a statement, the keyword list's filter, or the
// recogniser alone), the rest is the text. A text is accepted only when it begins as one of the
// client's own statements, and nothing accepted returns a row or a value of another customer (every
// one of them carries "secret") or changes anything outside customer 10001's own rows.
#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz/server_data/fuzz_world.h"
#include "platform/dataset/client_dataset.h"
#include "platform/dataset/params.h"
#include "server/statement_catalogue.h"

namespace {

using namespace tolvex;
using namespace tolvex::server;

std::string Collapsed(const std::string& s) {
  std::string out;
  for (char c : s)
    if (!std::isspace(static_cast<unsigned char>(c)))
      out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Accepted texts start as a catalogue entry's text does (blanks and case aside; N'' and [name]
// forms are the only other spellings the recogniser takes, and the entries' heads use neither).
void CheckBeginsAsAnEntry(const std::string& text) {
  const std::string t = Collapsed(text);
  for (const auto& [name, pattern] : CatalogueListing()) {
    const std::string head = Collapsed(pattern.substr(0, pattern.find(" {")));
    if (t.compare(0, head.size(), head) == 0) return;
  }
  std::abort();
}

void CheckOwnRowsOnly(const Variant& packet) {
  if (packet.IsNull() || packet.IsEmpty()) return;
  TClientDataSet ds;
  ds.SetData(packet);
  ds.Open();
  for (ds.First(); !ds.Eof(); ds.Next())
    for (int i = 0; i < ds.FieldCount(); ++i) {
      TField* f = ds.Field(i);
      if (f->IsNull()) continue;
      if (f->AsString().find("secret") != std::string::npos) std::abort();
      if ((f->FieldName() == "username" || f->FieldName() == "Customer_ID") &&
          f->AsLargeInt() != 10001)
        std::abort();
    }
}

Variant Params(uint8_t mode) {
  TParams p;
  p.CreateParam(TFieldType::ftLargeint, "UserName", TParamType::ptInput).SetAsLargeInt(10001);
  p.CreateParam(TFieldType::ftLargeint, "Customer_ID", TParamType::ptInput).SetAsLargeInt(10001);
  p.CreateParam(TFieldType::ftInteger, "WordCount", TParamType::ptInput).SetAsInteger(mode >> 2);
  return PackParams(p);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t mode = data[0];
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  TFuzzWorld& w = TFuzzWorld::Get();
  switch (mode % 4) {
    case 0: {
      std::string sql = text;
      const Variant packet = w.Data->GetData(*w.Session, sql, mode & 4 ? 1 : 30001, Params(mode));
      if (!packet.IsNull()) CheckBeginsAsAnEntry(text);
      CheckOwnRowsOnly(packet);
      break;
    }
    case 1: {
      std::string sql = text;
      if (w.Data->ExecSQL(*w.Session, sql, 30001, Params(mode))) CheckBeginsAsAnEntry(text);
      break;
    }
    case 2: {
      std::string error;
      CheckOwnRowsOnly(w.Data->ProtectOpenData(*w.Session, 50001, 30001, "qryBaiduXL_sh", text,
                                               Params(mode), error));
      break;
    }
    default:
      try {
        MatchStatement(text, mode & 4 ? TStatementUse::Exec : TStatementUse::Query);
        CheckBeginsAsAnEntry(text);
      } catch (const ERefused&) {
      }
  }
  w.CheckInvariants();
  return 0;
}
