// tolvexctl's data commands end to end against tolvex-server as a real process: output, exit codes
// and the texts on standard error. The commands run in process (RunTolvexctl), each with its own
// process objects and data module, as separate runs of the program would.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "cli/list_format.h"
#include "cli/tolvexctl.h"
#include "platform/settings/settings.h"
#include "tests/cli/temp_dir.h"
#include "tests/common/server_process.h"

namespace tolvex {
namespace {

using testing_support::SetEnvironment;
using testing_support::TServerProcess;

// Exit code plus the captured standard output and standard error of one tolvexctl run.
struct CliResult {
  int code;
  std::string out, err;
};

// Splits text into lines, dropping a trailing CR so CSV's CR LF lines compare like plain ones.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    out.push_back(line);
  }
  return out;
}

// Counts occurrences of what in text. The search resumes one character after each hit, so
// overlapping matches count too.
size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Each test gets a fresh temporary folder with its own server process started on it, and runs
// commands with the password taken from the environment.
class TolvexctlDataTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fDir.IsValid());
    fServer = std::make_unique<TServerProcess>(fDir.Path());
    ASSERT_TRUE(fServer->Start()) << fServer->Log();
    SetEnvironment("TOLVEX_PASSWORD", "demo123");
  }
  // Clears the password, checks that the server refused no statement during the test, then stops
  // the server by dropping it.
  void TearDown() override {
    SetEnvironment("TOLVEX_PASSWORD", "");
    // The server takes every statement tolvexctl sends as one of its catalogue's.
    EXPECT_EQ(fServer->RefusedStatements(), "");
    fServer.reset();
  }
  // Prepends the settings path inside the test folder, the server's endpoint and the user name,
  // then runs tolvexctl in process with input as standard input. Every call in one test uses the
  // same settings path.
  CliResult Call(std::vector<std::string> args, const std::string& input = "",
                 const std::string& user = "demo") {
    args.insert(args.begin(), {"--settings", fDir.Path() + "/cli-settings", "--endpoint",
                               fServer->Endpoint(), "--user", user});
    std::istringstream in(input);
    std::ostringstream out, err;
    const int code = RunTolvexctl(args, in, out, err);
    return {code, out.str(), err.str()};
  }
  std::string Path(const std::string& name) const { return fDir.Path() + "/" + name; }
  std::string WriteFile(const std::string& name, const std::string& text) {
    // Writes the bytes as given in binary mode, so CR LF and UTF-8 text reach the command
    // unchanged; returns the full path.
    std::ofstream(PathFromUtf8(Path(name)), std::ios::binary) << text;
    return Path(name);
  }

  TTempDir fDir;
  std::unique_ptr<TServerProcess> fServer;
};

TEST_F(TolvexctlDataTest, ReadingCommands) {
  CliResult balance = Call({"balance"});
  EXPECT_EQ(balance.code, kExitDone) << balance.err;
  // The demo account starts each test with a balance of 25, which the balance arithmetic in the
  // tests builds on.
  EXPECT_EQ(balance.out, "25\n");

  CliResult groups = Call({"groups"});
  EXPECT_EQ(groups.code, kExitDone);
  EXPECT_EQ(Lines(groups.out), (std::vector<std::string>{"家政服务", "鲜花速递"}));

  CliResult csv = Call({"list", "--format", "csv"});
  ASSERT_EQ(csv.code, kExitDone) << csv.err;
  const auto rows = Lines(csv.out);
  // A header plus nine records; the CR LF count of 10 shows that the last line is terminated too.
  ASSERT_EQ(rows.size(), 10u);
  EXPECT_EQ(rows[0],
            "group,keyword,last_recharge,expiry,remaining_days,drop_down,characters,"
            "position,rec_id");
  EXPECT_EQ(Count(csv.out, "\r\n"), 10u);
  EXPECT_NE(csv.out.find(",杭州鲜花速递,"), std::string::npos);
  // A record with no end time has empty expiry and drop-down columns and 0 remaining days.
  EXPECT_NE(csv.out.find("家政服务,家庭保洁,,,0,,,,"), std::string::npos);  // no end time

  CliResult week = Call({"list", "--due-week", "--format=csv"});
  ASSERT_EQ(week.code, kExitDone);
  EXPECT_EQ(Lines(week.out).size(), 5u);  // header and four rows

  CliResult json = Call({"list", "--format", "json"});
  ASSERT_EQ(json.code, kExitDone);
  // The array opens with a bracket line followed by an indented record and closes with a bracket
  // line, so its first and last three characters are fixed.
  EXPECT_EQ(json.out.substr(0, 3), "[\n ");
  EXPECT_EQ(json.out.substr(json.out.size() - 3), "\n]\n");
  EXPECT_EQ(Count(json.out, "\"rec_id\": "), 9u);
  EXPECT_NE(json.out.find("\"expiry\": null"), std::string::npos);
  EXPECT_NE(json.out.find("\"drop_down\": true"), std::string::npos);

  // The table's columns line up on a terminal, whatever the width of the characters.
  CliResult table = Call({"list"});
  ASSERT_EQ(table.code, kExitDone);
  const auto lines = Lines(table.out);
  ASSERT_EQ(lines.size(), 10u);
  // Every line, header included, must have the same terminal width, so padding is counted in
  // columns rather than bytes.
  for (const auto& l : lines) EXPECT_EQ(DisplayWidth(l), DisplayWidth(lines[0])) << l;
}

TEST_F(TolvexctlDataTest, AddRechargeEditExport) {
  // Surrounding spaces are trimmed, and empty or blank lines are skipped whatever the line ending.
  // That leaves three keywords: 25 − 3 = 22.
  const std::string words = WriteFile("words.txt", "  新词一 \r\n\r\n新词二\n   \n新词三\n");
  CliResult add = Call({"add", "--group", "鲜花速递", words});
  ASSERT_EQ(add.code, kExitDone) << add.err;
  EXPECT_EQ(Lines(add.out),
            (std::vector<std::string>{"added 3 keywords to group 鲜花速递", "  新词一", "  新词二",
                                      "  新词三", "balance: 22"}));
  // From standard input after the password line.
  SetEnvironment("TOLVEX_PASSWORD", "");
  // With --password-stdin the first input line is the password, and the rest, read through "-", is
  // the keyword list. One more keyword brings the balance from 22 to 21.
  CliResult fromStdin =
      Call({"--password-stdin", "add", "--group", "家政服务", "-"}, "demo123\n新词四\n");
  EXPECT_EQ(fromStdin.code, kExitDone) << fromStdin.err;
  EXPECT_NE(fromStdin.out.find("balance: 21"), std::string::npos);
  SetEnvironment("TOLVEX_PASSWORD", "demo123");

  // Recharge: refused without a terminal unless --yes; unknown record numbers refused first.
  CliResult noTerminal = Call({"recharge", "5"});
  EXPECT_EQ(noTerminal.code, kExitRefused);
  EXPECT_NE(noTerminal.err.find("--yes"), std::string::npos);
  // The unknown 999 is named in the error. The balance of 19 after the next recharge shows this
  // refusal charged nothing.
  CliResult unknown = Call({"recharge", "5", "999", "--yes"});
  EXPECT_EQ(unknown.code, kExitRefused);
  EXPECT_NE(unknown.err.find("999"), std::string::npos);
  CliResult recharge = Call({"recharge", "5", "6", "--yes"});
  ASSERT_EQ(recharge.code, kExitDone) << recharge.err;
  // Two records at one each: 21 − 2 = 19.
  EXPECT_NE(recharge.out.find("recharged 2 keywords by a month; balance: 19"), std::string::npos);

  CliResult edit = Call({"edit", "4", "西湖区花店", "3", "杭州鲜花"});
  ASSERT_EQ(edit.code, kExitDone) << edit.err;
  CliResult csv = Call({"list", "--format", "csv"});
  EXPECT_NE(csv.out.find(",西湖区花店,"), std::string::npos);
  EXPECT_NE(csv.out.find(",杭州鲜花,"), std::string::npos);
  // The header, nine records and the four keywords added above.
  EXPECT_EQ(Lines(csv.out).size(), 14u);

  const std::string xls = Path("list.xls");
  CliResult exported = Call({"export", xls});
  ASSERT_EQ(exported.code, kExitDone) << exported.err;
  EXPECT_EQ(exported.out, xls + "\n");
  std::ifstream in(PathFromUtf8(xls), std::ios::binary);
  char head[4] = {};
  in.read(head, 4);
  // Only the file's first four bytes are checked, against the expected workbook signature.
  EXPECT_EQ(std::string(head, 4), std::string("\xD0\xCF\x11\xE0", 4));

  // Spend the rest: then neither adding nor exporting is allowed.
  std::string many;
  for (int i = 0; i < 20; ++i) many += "批量词" + std::to_string(i) + "\n";
  // Twenty numbered words plus one more need 21 against a balance of 19, so the message names 21
  // and nothing is added.
  CliResult tooMany = Call({"add", "--group", "g", WriteFile("many.txt", many + "多一个\n")});
  EXPECT_EQ(tooMany.code, kExitRefused);
  EXPECT_EQ(tooMany.err, "剩余点卡不够，需要点卡：21！\n");
  // Cutting before the line of word 19 leaves words 0 to 18, 19 in all, which spends the balance
  // of 19 exactly.
  EXPECT_EQ(
      Call({"add", "--group", "g", WriteFile("19.txt", many.substr(0, many.rfind("批量词19")))})
          .code,
      kExitDone);
  EXPECT_EQ(Call({"balance"}).out, "0\n");
  CliResult noCards = Call({"add", "--group", "g", words});
  EXPECT_EQ(noCards.code, kExitRefused);
  EXPECT_EQ(noCards.err, "请先充值，没有点卡不能加词！\n");
  CliResult noExport = Call({"export", Path("none.xls")});
  EXPECT_EQ(noExport.code, kExitRefused);
  EXPECT_EQ(noExport.err, "帐户没有余额不能导出数据！\n");
  EXPECT_FALSE(std::filesystem::exists(Path("none.xls")));
  CliResult shortRecharge = Call({"recharge", "5", "--yes"});
  EXPECT_EQ(shortRecharge.code, kExitRefused);
  EXPECT_EQ(shortRecharge.err, "点卡不足，请先充值！\n");

  // Every kind of statement the commands send reached the server and was taken as its own (the
  // fixture checks that none was refused).
  const std::string record = fServer->StatementRecord();
  // Each tab-framed entry names one kind of statement expected in the server's record.
  for (const char* entry : {"\tkeyword groups\t", "\tnew keywords\t", "\tcustomer record\t",
                            "\tkeyword list\t", "\tfee row\t", "\tkeyword insert\t",
                            "\tkeyword change (TimeEnd)\t", "\tkeyword change (keyword2)\t"})
    EXPECT_NE(record.find(entry), std::string::npos) << entry << "\n" << record;
}

// What the database cannot store is refused before anything is sent or charged, naming the line;
// add and edit print what was stored; a record number given twice is charged once; a user name
// the login record cannot hold is refused before anything is sent.
TEST_F(TolvexctlDataTest, StoredTextsDistinctRechargesAndLongNames) {
  // Twenty-six two-byte characters make 52 bytes, two over the limit of 50 that the message
  // quotes.
  std::string longer;
  for (int i = 0; i < 26; ++i) longer += "长";
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } refused[] = {
      {{"add", "--group", "鲜花速递", WriteFile("emoji.txt", "好词\n😀表情词\n")},
       "第 2 行有不能保存的字符：😀\n"},
      {{"add", "--group", "鲜花速递", WriteFile("long.txt", "\n" + longer + "\n")},
       "第 2 行太长：最多 50 个字节（一个汉字占 2 个字节），这一行有 52 个字节！\n"},
      {{"add", "--group", "组😀", WriteFile("one.txt", "好词\n")}, "词条分组有不能保存的字符：😀\n"},
      {{"edit", "4", "新😀"}, "改后有不能保存的字符：😀\n"},
  };
  // Each refusal leaves standard output empty, and the unchanged balance checked next shows
  // nothing was charged.
  for (const Case& c : refused) {
    CliResult r = Call(c.args);
    EXPECT_EQ(r.code, kExitRefused) << testing::PrintToString(c.args);
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
  }
  EXPECT_EQ(Call({"balance"}).out, "25\n");

  // Record 4 is given twice; only the later keyword is stored and reported, as a single saved
  // keyword.
  CliResult edit = Call({"edit", "4", "  西湖区花店", "4", "杭州鲜花"});
  ASSERT_EQ(edit.code, kExitDone) << edit.err;
  EXPECT_EQ(Lines(edit.out), (std::vector<std::string>{"4  杭州鲜花", "saved 1 keyword"}));

  // A repeated record number is charged once: 25 − 1 = 24.
  CliResult twice = Call({"recharge", "8", "8", "--yes"});
  ASSERT_EQ(twice.code, kExitDone) << twice.err;
  EXPECT_NE(twice.out.find("recharged 1 keyword by a month; balance: 24"), std::string::npos)
      << twice.out;

  // A 105-byte user name is one over the 104 bytes the login record holds.
  CliResult name = Call({"balance"}, "", std::string(105, 'u'));
  EXPECT_EQ(name.code, kExitRefused);
  EXPECT_EQ(name.err, "用户名太长：最多 104 个字节（一个汉字占 2 个字节）！\n");
}

// Bad arguments exit with the usage code, while server refusals, a writer error, a wrong password
// and a stopped server each give their own exit code and message.
TEST_F(TolvexctlDataTest, RefusalsAndUsage) {
  struct Case {
    std::vector<std::string> args;
    std::string user;
    int code;
    std::string err;  // a part of standard error
  } cases[] = {
      {{"list", "--format", "xml"}, "demo", kExitUsage, "usage:"},
      {{"add", "-"}, "demo", kExitUsage, "--group"},
      {{"edit", "4"}, "demo", kExitUsage, "usage:"},
      {{"edit", "x", "y"}, "demo", kExitUsage, "not a record number"},
      {{"recharge"}, "demo", kExitUsage, "REC_ID"},
      {{"balance", "extra"}, "demo", kExitUsage, "usage:"},
      {{"balance"}, "plain", kExitRefused, "点卡版请用开通点卡的账户登陆! "},
      {{"list"}, "off", kExitRefused, "该账户已停用"},
  };
  for (const Case& c : cases) {
    // Each account's password is its name followed by 123.
    SetEnvironment("TOLVEX_PASSWORD", c.user + "123");
    CliResult r = Call(c.args, "", c.user);
    EXPECT_EQ(r.code, c.code) << testing::PrintToString(c.args) << r.err;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
  }
  SetEnvironment("TOLVEX_PASSWORD", "demo123");
  // A folder where the workbook should go: the writer's error, naming the path.
  std::filesystem::create_directories(Path("taken.xls/inside"));
  CliResult taken = Call({"export", Path("taken.xls")});
  EXPECT_EQ(taken.code, kExitRefused);
  EXPECT_NE(taken.err.find(Path("taken.xls")), std::string::npos) << taken.err;
  EXPECT_TRUE(std::filesystem::exists(Path("taken.xls/inside")));
  SetEnvironment("TOLVEX_PASSWORD", "wrong");
  CliResult wrong = Call({"balance"});
  EXPECT_EQ(wrong.code, kExitRefused);
  EXPECT_EQ(wrong.err, "用户名或密码错误\n");
  SetEnvironment("TOLVEX_PASSWORD", "demo123");
  const std::string endpoint = fServer->Endpoint();
  // With the server stopped, the command cannot connect and exits with its own code.
  fServer->Stop();
  CliResult down = Call({"list"});
  EXPECT_EQ(down.code, kExitNoConnection);
  EXPECT_NE(down.err.find("服务器没有响应连接, 请稍候再试! "), std::string::npos);
}

}  // namespace
}  // namespace tolvex
