/*
 * Runs the tolvexctl commands that read or change the keyword data on the server. Each command
 * checks its own arguments first and returns a usage error before any connection is made, then
 * builds a TCliClient, logs in and, for the list-based commands, loads the keyword list through
 * the same workflow as its page. Changes move the list's cursor to a record, edit fields and post,
 * then press the matching workflow button. Each workflow result goes through Finish, which turns
 * it into the exit code; results are printed to the command's output stream.
 */
#include "cli/data_commands.h"
#include "platform/text/text_helpers.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>

#include "cli/cli_client.h"
#include "cli/list_format.h"
#include "platform/core/file_system.h"
#include "platform/core/process_info.h"
#include "platform/dataset/fields.h"

namespace tolvex {
namespace {

// Accepts one to ten ASCII digits only, so no sign or spaces; ten digits keep stoll in range, and
// values outside 1 to 2147483647 are refused, for example 0 or 4294967296.
bool ParseRecId(const std::string& text, int32_t& value) {
  if (text.empty() || text.size() > 10) return false;
  for (char ch : text)
    if (ch < '0' || ch > '9') return false;
  const long long v = std::stoll(text);
  if (v <= 0 || v > INT32_MAX) return false;
  value = static_cast<int32_t>(v);
  return true;
}

// Logs in and loads the keyword list as its page does. Returns an exit code.
int OpenList(TCliClient& client) {
  // A failed login returns its own exit code, with the reason already on standard error.
  if (int code = client.Login(); code != kExitDone) return code;
  return client.Finish(client.Workflows().LoadKeywordList());
}

}  // namespace

int CommandBalance(Context& c) {
  // The argument check comes before the client is built, so a usage error never connects.
  if (!c.args.empty()) return c.Usage("balance takes no arguments");
  TCliClient client(c);
  if (int code = client.Login(); code != kExitDone) return code;
  c.out << client.Workflows().Balance() << "\n";
  return kExitDone;
}

int CommandGroups(Context& c) {
  if (!c.args.empty()) return c.Usage("groups takes no arguments");
  TCliClient client(c);
  if (int code = client.Login(); code != kExitDone) return code;
  // Only the group dataset as it stands after login is read; no further request is made. An
  // inactive dataset prints nothing and the command still succeeds.
  ThDataSet& groups = client.Workflows().qryDSCode;
  if (groups.Active()) {
    TField* code = groups.FieldByName("DSCode");
    for (groups.First(); !groups.Eof(); groups.Next()) c.out << code->AsString() << "\n";
  }
  return kExitDone;
}

int CommandList(Context& c) {
  bool dueWeek = false;
  TListFormat format = TListFormat::Table;
  for (size_t i = 0; i < c.args.size(); ++i) {
    const std::string& a = c.args[i];
    if (a == "--due-week") {
      dueWeek = true;
    } else if (a == "--format" && i + 1 < c.args.size()) {
      if (!ParseListFormat(c.args[++i], format))
        return c.Usage("--format takes table, csv or json");
    } else if (a.rfind("--format=", 0) == 0) {
      if (!ParseListFormat(a.substr(9), format))
        return c.Usage("--format takes table, csv or json");
    } else {
      return c.Usage("list takes [--due-week] [--format table|csv|json]");
    }
  }
  TCliClient client(c);
  if (int code = OpenList(client); code != kExitDone) return code;
  // The week filter is the page's toggle, pressed once after the list was shown.
  if (dueWeek) {
    if (int code = client.Finish(client.Workflows().btnDQClick()); code != kExitDone) return code;
  }
  WriteKeywordList(client.Workflows().qryBaiduXL_sh, format, c.out);
  c.out.flush();
  return kExitDone;
}

int CommandAdd(Context& c) {
  std::string group, file;
  bool haveFile = false;
  for (size_t i = 0; i < c.args.size(); ++i) {
    const std::string& a = c.args[i];
    if (a == "--group" && i + 1 < c.args.size()) {
      group = c.args[++i];
    } else if (a.rfind("--group=", 0) == 0) {
      group = a.substr(8);
    } else if (!haveFile && (a == "-" || a.rfind("--", 0) != 0)) {
      file = a;
      haveFile = true;
    } else {
      return c.Usage("add takes --group CODE [FILE|-]");
    }
  }
  if (group.empty()) return c.Usage("add needs --group CODE");
  std::ifstream fileIn;
  if (haveFile && file != "-") {
    // The file is opened before the client is built, so an unreadable file fails without
    // connecting; binary mode keeps CR bytes, which the reading loop strips itself.
    fileIn.open(PathFromUtf8(file), std::ios::binary);
    if (!fileIn) return c.Fail(kExitUsage, "cannot read " + file);
  }
  TCliClient client(c);
  // The password may come from the first line of standard input, so log in before the keywords.
  if (int code = client.Login(); code != kExitDone) return code;
  std::istream& in = fileIn.is_open() ? static_cast<std::istream&>(fileIn) : c.in;
  std::vector<std::string> lines;
  // Every line is read, empty ones included, before the workflow runs; the trailing CR is dropped
  // so CRLF files give the same keywords.
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  TTerminalView& view = client.View();
  view.GroupCode = group;
  view.Lines = std::move(lines);
  // Progress is drawn only when the error stream is the process's own standard error and that is a
  // terminal, so redirected output gets no progress lines.
  view.DrawProgress = &c.err == &std::cerr && IsTerminal(TStdStream::Error);
  if (int code = client.Finish(client.Workflows().btnAdd360Click()); code != kExitDone) return code;
  const auto& added = client.Workflows().LastAdded();
  c.out << "added " << added.size() << " keyword" << (added.size() == 1 ? "" : "s") << " to group "
        << group << "\n";
  for (const std::string& k : added) c.out << "  " << k << "\n";
  c.out << "balance: " << client.Workflows().Balance() << "\n";
  return kExitDone;
}

int CommandRecharge(Context& c) {
  std::vector<int32_t> ids;
  bool yes = false;
  for (const std::string& a : c.args) {
    int32_t id;
    if (a == "--yes" || a == "-y")
      yes = true;
    else if (ParseRecId(a, id))
      ids.push_back(id);
    else
      return c.Usage("recharge takes REC_ID... [--yes] (record numbers as list shows them)");
  }
  if (ids.empty()) return c.Usage("recharge needs at least one REC_ID");
  // Asking needs standard input to be the real terminal input and standard error a terminal to
  // show the question on.
  const bool terminal =
      &c.in == &std::cin && IsTerminal(TStdStream::Input) && IsTerminal(TStdStream::Error);
  // Without --yes and without a terminal the confirmation cannot be answered, so the command
  // refuses before connecting.
  if (!yes && !terminal)
    return c.Fail(kExitRefused,
                  "确定充值吗？ needs an answer: run on a terminal, or give --yes to confirm");
  TCliClient client(c);
  if (int code = OpenList(client); code != kExitDone) return code;
  TMainWorkflows& w = client.Workflows();
  ThDataSet& list = w.qryBaiduXL_sh;
  // The first unknown record number stops the command before anything is charged, though earlier
  // records are already ticked in the local list.
  for (int32_t id : ids) {
    if (!w.LocateRecID(id))
      return c.Fail(kExitRefused, "no keyword with record number " + std::to_string(id));
    list.Edit();
    list.FieldByName("SelectFlag")->SetAsBoolean(true);
    list.Post();
  }
  // AssumeYes answers the confirmation itself; CanAsk lets the view ask on the terminal otherwise.
  client.View().AssumeYes = yes;
  client.View().CanAsk = terminal;
  if (int code = client.Finish(w.btnAddMonthClick()); code != kExitDone) return code;
  // The map keeps each record number once, so the walk over the list prints each charged record
  // with its new end time.
  std::map<int32_t, bool> wanted;
  for (int32_t id : ids) wanted[id] = true;
  TField* rec = list.FieldByName("rec_id");
  TField* keyword = list.FieldByName("keyword2");
  TField* end = list.FieldByName("TimeEnd");
  for (list.First(); !list.Eof(); list.Next()) {
    if (!wanted.count(rec->AsInteger())) continue;
    c.out << rec->AsInteger() << "  " << keyword->AsString() << "  "
          << FormatDateTime("yyyy-mm-dd hh:nn:ss", end->AsDateTime()) << "\n";
  }
  // A record number given twice is ticked, and charged, once.
  c.out << "recharged " << wanted.size() << " keyword" << (wanted.size() == 1 ? "" : "s")
        << " by a month; balance: " << w.Balance() << "\n";
  return kExitDone;
}

int CommandEdit(Context& c) {
  // Arguments come in pairs of record number and keyword; an odd count such as 3 is a usage error
  // before connecting.
  if (c.args.empty() || c.args.size() % 2 != 0)
    return c.Usage("edit takes REC_ID KEYWORD [REC_ID KEYWORD]...");
  std::vector<std::pair<int32_t, std::string>> edits;
  for (size_t i = 0; i < c.args.size(); i += 2) {
    int32_t id;
    if (!ParseRecId(c.args[i], id)) return c.Usage("not a record number: " + c.args[i]);
    if (TrimText(c.args[i + 1]).empty()) return c.Usage("a keyword cannot be empty");
    edits.emplace_back(id, c.args[i + 1]);
  }
  TCliClient client(c);
  if (int code = OpenList(client); code != kExitDone) return code;
  TMainWorkflows& w = client.Workflows();
  TField* keyword = w.qryBaiduXL_sh.FieldByName("keyword2");
  for (const auto& [id, text] : edits) {
    if (!w.LocateRecID(id))
      return c.Fail(kExitRefused, "no keyword with record number " + std::to_string(id));
    // As the grid does: a text the database cannot store is refused before the field takes it.
    if (!w.AcceptKeywordEdit(keyword->AsString(), text))
      return client.Finish(TWorkflowResult::wrRefused);
    w.qryBaiduXL_sh.Edit();
    keyword->SetAsString(text);
    w.qryBaiduXL_sh.Post();
  }
  // All edits are posted locally first and stored together by the save button; a refused save
  // returns its exit code and nothing is printed.
  if (int code = client.Finish(w.btnSaveClick()); code != kExitDone) return code;
  // What the list holds now, as stored: the same record given twice shows its last text once.
  std::vector<int32_t> shown;
  for (const auto& [id, text] : edits) {
    if (std::find(shown.begin(), shown.end(), id) != shown.end() || !w.LocateRecID(id)) continue;
    shown.push_back(id);
    c.out << id << "  " << keyword->AsString() << "\n";
  }
  c.out << "saved " << shown.size() << " keyword" << (shown.size() == 1 ? "" : "s") << "\n";
  return kExitDone;
}

int CommandExport(Context& c) {
  if (c.args.size() > 1) return c.Usage("export takes [FILE]");
  const std::string path = c.args.empty() ? std::string() : c.args[0];
  TCliClient client(c);
  if (int code = OpenList(client); code != kExitDone) return code;
  client.View().AssumeYes = true;  // the command itself is the answer to "确定导出到 Excel 吗？"
  TWorkflowResult r;
  try {
    // Only Exception is caught and turned into a refusal with its message; other exceptions
    // propagate.
    r = client.Workflows().btnPMExcelClick(path);
  } catch (const Exception& e) {
    return c.Fail(kExitRefused, e.Message());
  }
  // Any copy of the export question left in Messages is removed, so a failing result prints only
  // the real reason to standard error.
  client.View().Messages.erase(
      std::remove(client.View().Messages.begin(), client.View().Messages.end(),
                  TMainWorkflows::kAskExport),
      client.View().Messages.end());
  if (int code = client.Finish(r); code != kExitDone) return code;
  // The path of the file the workflow wrote, which a caller can read from standard output.
  c.out << client.Workflows().LastExportFile() << "\n";
  return kExitDone;
}

}  // namespace tolvex
