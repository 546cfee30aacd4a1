/*
 * Implements the session's operations over its TClientDB. Login connects, sends the DES-protected
 * password and records the customer number and a GlobalID. List, Page, SaveEdit and Now each wrap
 * one remote call; an EAbort or other exception is turned into Fail, which stores the text and
 * returns false. Page keeps its result on the server under the GlobalID, which Release and the
 * destructor free. SaveEdit edits the page that Page last loaded.
 */
#include "tools/load/load_session.h"

#include <atomic>

#include "crypto/password_protection.h"
#include "data/client_values.h"
#include "platform/dataset/params.h"
#include "platform/rpc/abort.h"
#include "platform/settings/settings.h"
#include "platform/text/ansi_string.h"
#include "services/qw_server_lib.h"

namespace tolvex::tools {

namespace {

constexpr int32_t kKeywordAppID = 30001;
constexpr int32_t kLogicAppID = 50001;

std::string NextGlobalID() {
  // An atomic counter, so sessions on different threads get distinct IDs: LOAD1, LOAD2 and so on.
  static std::atomic<int> next{1};
  return "LOAD" + std::to_string(next++);
}

}  // namespace

std::string KeywordListSQL(const std::string& filterLine) {
  // The nullptr slot at index 12 is replaced by filterLine. With the default, "  and (100 = 100)"
  // lands between the Where line and the order by line.
  const char* lines[19] = {
      "select username,keyword1,keyword2,url,task_type,  0  as PayNum, rec_id,TimeStart,TimeEnd, "
      "CAST(0 as bit) as SelectFlag , Agent_ID, Add_Count,IsDS,DSCode,",
      "  (CASE when timeend > GETDATE() THEN DATEDIFF(DAY,GETDATE(),timeend) ELSE 0 END) as "
      "RemainDays,LockStartTime,",
      "  mBaiduDown, mBaiduNum, mBaiduPos",
      "",
      "  ",
      "  ",
      "  from t02",
      "",
      "",
      "  Where (username=:UserName) and (task_type=18)",
      "",
      "",
      nullptr,
      "",
      "",
      "    order by DSCode, IsNull(Pos_Now, 10000) ",
      "",
      "",
      ""};
  std::string sql;
  for (int i = 0; i < 19; ++i) {
    // Separators go only between entries, so 19 entries give 18 CRLFs, and the empty trailing
    // entries still add theirs.
    if (i > 0) sql += "\r\n";
    sql += lines[i] ? lines[i] : filterLine;
  }
  return sql;
}

TLoadSession::~TLoadSession() {
  // Release runs first because it does nothing once the channel is no longer connected.
  Release();
  fDb.ROSuperTcpChannel.SetActive(false);
}

bool TLoadSession::Fail(const std::string& what) {
  fError = what;
  return false;
}

bool TLoadSession::Login(const std::string& endpoint, const std::string& user,
                         const std::string& password) {
  if (!ConnectServer(fDb, endpoint)) return Fail("no connection to " + endpoint);
  const AnsiString protectedPw(DesEncryptStr(Utf8ToAnsi(password).bytes(), SettingPasswordKey()));
  std::string error;
  try {
    const int r = fDb.SendLoginInfo(Utf8ToAnsi(user), protectedPw, error);
    // A refusal reports the server's error text; any other answer is reported as "no login
    // answer".
    if (r != lrAccepted) return Fail(r == lrRefused ? "refused: " + error : "no login answer");
  } catch (const std::exception& e) {
    return Fail(std::string("login: ") + e.what());
  }
  fDb.SetCMDOptionEvent();
  // Taken from LoginUserID after the accepted login, for the UserName parameter of List and Page.
  fCustomer = LoginUserID;
  fGlobalID = NextGlobalID();
  return true;
}

bool TLoadSession::List() {
  TParams params;
  params.CreateParam(TFieldType::ftLargeint, "UserName", TParamType::ptInput)
      .SetAsLargeInt(fCustomer);
  std::string error;
  try {
    const Variant packet = fDb.Intf_LogicServer->Protect_OpenData(
        kLogicAppID, kKeywordAppID, "qryBaiduXL_sh", "", PackParams(params), error);
    if (packet.IsNull() || packet.IsEmpty()) return Fail("list refused: " + error);
    TClientDataSet list;
    list.SetData(packet);
    fRows = list.RecordCount();
  } catch (const EAbort&) {
    return Fail("list: " + fDb.ROSuperTcpChannel.LastErrorStr());
  } catch (const std::exception& e) {
    return Fail(std::string("list: ") + e.what());
  }
  return true;
}

bool TLoadSession::Page(int32_t nowRecNo, int32_t packCount) {
  TParams params;
  params.CreateParam(TFieldType::ftLargeint, "UserName", TParamType::ptInput)
      .SetAsLargeInt(fCustomer);
  std::string sql;
  int32_t recOut = 0, total = 0;
  const auto ask = [&](int32_t count, int32_t from) {
    // The SQL is reset on each call because GetDataListADO can hand text back through it, such as
    // kListNotKeptText.
    sql = KeywordListSQL();
    return fDb.Intf_QWServer->GetDataListADO(sql, recOut, total, kKeywordAppID, fGlobalID, count,
                                             from, PackParams(params), "", "", 0);
  };
  try {
    Variant packet = ask(packCount, nowRecNo);
    // When the server no longer keeps the result, ask(1, -1) reruns the query to create it again,
    // and the wanted page is then asked once more. If that reopen returns null, the first null
    // packet leads to the failure below.
    if (packet.IsNull() && sql == kListNotKeptText && !ask(1, -1).IsNull()) {  // opened again
      ++fReopened;
      packet = ask(packCount, nowRecNo);
    }
    // At this point sql holds whatever text the server sent back, not the template.
    if (packet.IsNull() || packet.IsEmpty()) return Fail("page refused: " + sql);
    fPage.Close();
    fPage.SetData(packet);
    fPage.Open();
    fRows = fPage.RecordCount();
    fTotal = total;
  } catch (const EAbort&) {
    return Fail("page: " + fDb.ROSuperTcpChannel.LastErrorStr());
  } catch (const std::exception& e) {
    return Fail(std::string("page: ") + e.what());
  }
  return true;
}

bool TLoadSession::SaveEdit(int row, const std::string& text) {
  if (!fPage.Active() || fPage.IsEmpty()) return Fail("save: no page");
  try {
    // The record number is 1-based and wraps: row 1005 on a 200-row page gives record 6.
    fPage.SetRecNo(1 + row % fPage.RecordCount());
    fPage.Edit();
    fPage.FieldByName("keyword2")->SetAsString(text);
    fPage.Post();
    // The data module's own save: key flags, delta, UpdateDataADO, the change log merged.
    if (!fDb.UpdateDataADO(fPage, "rec_id", 1, kKeywordAppID, 2)) {
      // Discards the posted edit so the page stays as it was loaded.
      fPage.CancelUpdates();
      return Fail("save refused by the server");
    }
  } catch (const EAbort&) {
    fPage.CancelUpdates();
    return Fail("save: " + fDb.ROSuperTcpChannel.LastErrorStr());
  } catch (const std::exception& e) {
    fPage.CancelUpdates();
    return Fail(std::string("save: ") + e.what());
  }
  return true;
}

bool TLoadSession::Now() {
  try {
    fDb.GetNow();
  } catch (const EAbort&) {
    return Fail("now: " + fDb.ROSuperTcpChannel.LastErrorStr());
  } catch (const std::exception& e) {
    return Fail(std::string("now: ") + e.what());
  }
  return true;
}

void TLoadSession::Release() {
  // Nothing to free without a GlobalID (no login yet) or over a dropped channel.
  if (fGlobalID.empty() || !fDb.ROSuperTcpChannel.Connected()) return;
  try {
    fDb.Intf_QWServer->DestroyCacheADO(kKeywordAppID, fGlobalID);
  } catch (const std::exception&) {
    // The server frees the result at disconnect as well.
  }
}

}  // namespace tolvex::tools
