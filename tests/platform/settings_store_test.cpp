// The Qt-free settings store: the INI file that QSettings shares, and on Windows the registry.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "platform/core/file_system.h"
#include "platform/settings/ini_file.h"
#include "platform/settings/settings.h"
#include "tests/cli/temp_dir.h"
#include "tests/platform/settings_test_values.h"

#ifdef _WIN32
#include "platform/settings/registry_store.h"
#endif

namespace tolvex {
namespace {

// Reads the file as raw bytes so that line endings and escapes are compared exactly; a file that
// cannot be opened yields an empty string.
std::string ReadAll(const std::string& file) {
  std::ifstream in(PathFromUtf8(file), std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(IniFile, EveryValueComesBackFromTheFileUnchanged) {
  TTempDir dir;
  ASSERT_TRUE(dir.IsValid());
  const std::string file = dir.Path() + "/store/Tolvex_Client.ini";  // the folder is created
  {
    // The writer is scoped to this block, so the second instance below can read only what reached
    // the disk.
    TIniFile ini(file);
    int n = 0;
    for (const auto& key : SettingKeys())
      for (const auto& value : AwkwardSettingValues()) ini.Set(key + std::to_string(n++), value);
    ASSERT_TRUE(ini.Save());
  }
  TIniFile again(file);
  int n = 0;
  for (const auto& key : SettingKeys()) {
    for (const auto& value : AwkwardSettingValues()) {
      const auto got = again.Get(key + std::to_string(n++));
      ASSERT_TRUE(got.has_value()) << key;
      EXPECT_EQ(*got, value) << key;
    }
  }
}

TEST(IniFile, WritesWhatQSettingsWrites) {
  struct TCase {
    std::string Value, Written;
  };
  // Each pair is a value and its expected text in the file: a comma or a leading blank quotes the
  // whole value, quotes and backslashes get a backslash, a leading @ is doubled, a tab becomes \t,
  // and after the \x1 escape the following a is also written in hex, so it cannot be read as part
  // of that escape.
  const std::vector<TCase> cases = {
      {"plain", "plain"},
      {"", ""},
      {"a,b", "\"a,b\""},
      {" x", "\" x\""},
      {"say \"hi\"", "say \\\"hi\\\""},
      {"back\\slash", "back\\\\slash"},
      {"@at", "@@at"},
      {"tab\tx", "tab\\tx"},
      {std::string("\x01") + "a", "\\x1\\x61"},
      {"中文", "中文"},
  };
  for (const auto& c : cases) EXPECT_EQ(TIniFile::EscapeValue(c.Value), c.Written) << c.Value;

  TTempDir dir;
  const std::string file = dir.Path() + "/Tolvex_Client.ini";
  TIniFile ini(file);
  // These are three kinds of key: one in a group, one in the group named General, which the file
  // calls [%General], and one without a group, which lands under [General]; sections are split by
  // a blank line and lines end in LF.
  ini.Set("Loginfo/AutoPW", "True");
  ini.Set("General/CodePage", "936");
  ini.Set("Top", "1");
  ASSERT_TRUE(ini.Save());
  EXPECT_EQ(ReadAll(file),
            "[Loginfo]\nAutoPW=True\n\n[%General]\nCodePage=936\n\n[General]\nTop=1\n");
}

TEST(IniFile, KeepsWhatItDoesNotKnowAndRemovesOnlyItsKey) {
  TTempDir dir;
  const std::string file = dir.Path() + "/Tolvex_Client.ini";
  {
    // This is a hand-written file with CRLF endings, a comment and a group the store has no key
    // for; binary mode keeps the \r\n bytes as written.
    std::ofstream out(PathFromUtf8(file), std::ios::binary);
    out << "[GridLayouts]\r\nsvBaiduXL_sh\\width=120\r\n; a comment\r\n\r\n[Loginfo]\r\n"
           "Username=alice\r\nPassword=ABCDEF0123456789\r\n";
  }
  TIniFile ini(file);
  EXPECT_EQ(ini.Get("Loginfo/Username").value_or("?"), "alice");
  // Only Username goes; Password in the same group must survive the save.
  ini.Remove("Loginfo/Username");
  ini.Set("Server/Endpoint", "127.0.0.1:1");
  ASSERT_TRUE(ini.Save());
  TIniFile again(file);
  EXPECT_FALSE(again.Get("Loginfo/Username").has_value());
  EXPECT_EQ(again.Get("Loginfo/Password").value_or("?"), "ABCDEF0123456789");
  EXPECT_EQ(again.Get("Server/Endpoint").value_or("?"), "127.0.0.1:1");
  // The unknown group's line must still be present in the saved text.
  EXPECT_NE(ReadAll(file).find("svBaiduXL_sh\\width=120"), std::string::npos);
}

TEST(SettingsStore, ReadWriteHasRemoveThroughTheFolder) {
  TTempDir dir;
  // The folder setting is global; this test uses only EXPECT checks, so the old folder is always
  // restored at the end.
  const std::string before = SettingsFolder();
  UseSettingsFolder(dir.Path());
  EXPECT_EQ(ReadSetting("Loginfo/Username", "none"), "none");
  WriteSetting("Loginfo/Username", "用户 a,b");
  EXPECT_TRUE(HasSetting("Loginfo/Username"));
  EXPECT_EQ(ReadSetting("Loginfo/Username"), "用户 a,b");
  RemoveSetting("Loginfo/Username");
  EXPECT_FALSE(HasSetting("Loginfo/Username"));
  // Text that does not parse as a number makes SettingCodePage fall back to 936.
  WriteSetting(settings_keys::kCodePage, "not a number");
  EXPECT_EQ(SettingCodePage(), 936);
  UseSettingsFolder(before);
}

// A login writes its four keys in one go; writing what the store already holds leaves the file
// alone, so that a run that changes nothing writes nothing.
TEST(SettingsStore, SeveralKeysInOneWriteAndNoneWhenNothingChanges) {
  TTempDir dir;
  const std::string before = SettingsFolder();
  UseSettingsFolder(dir.Path());
  const std::vector<TSettingChange> login = {{"Loginfo/Username", "demo"},
                                             {"Loginfo/Password", std::nullopt},
                                             {"Loginfo/AutoPW", "false"},
                                             {"Loginfo/AutoLogin", "false"}};
  // Password exists before the batch, so the nullopt entry in login has something to remove.
  WriteSetting("Loginfo/Password", "ABCDEF");
  WriteSettings(login);
  EXPECT_EQ(ReadSetting("Loginfo/Username"), "demo");
  EXPECT_FALSE(HasSetting("Loginfo/Password"));
  EXPECT_EQ(ReadSetting("Loginfo/AutoLogin"), "false");

  namespace fs = std::filesystem;
  const fs::path file = PathFromUtf8(SettingsFileName());
  // Backdating by an hour makes any rewrite visible even where file times are coarse.
  const auto old = fs::last_write_time(file) - std::chrono::hours(1);
  fs::last_write_time(file, old);
  // Each of these three calls asks for what the store already holds, so none of them may touch the
  // file.
  WriteSettings(login);
  WriteSetting("Loginfo/Username", "demo");
  RemoveSetting("Loginfo/Password");
  EXPECT_EQ(fs::last_write_time(file), old);  // not written
  // One real change rewrites the file and keeps the other keys, as the two reads after it show.
  WriteSettings({{"Loginfo/AutoPW", "true"}});
  EXPECT_NE(fs::last_write_time(file), old);
  EXPECT_EQ(ReadSetting("Loginfo/AutoPW"), "true");
  EXPECT_EQ(ReadSetting("Loginfo/Username"), "demo");
  UseSettingsFolder(before);
}

#ifdef _WIN32
// Under Wine this is the registry of the test prefix; on Windows the user's own, so the probe
// goes under a group of its own and is removed again.
TEST(SettingsStore, WithoutAFolderTheStoreIsTheRegistryKeyOfTheDesign) {
  const std::string before = SettingsFolder();
  // An empty folder means there is no file name, and writes go to the registry; the value is read
  // back here both directly and through the store.
  UseSettingsFolder("");
  EXPECT_EQ(SettingsFileName(), "");
  WriteSetting("TestProbe/Value", "中文 value");
  EXPECT_EQ(RegistryRead("TestProbe/Value").value_or("?"), "中文 value");
  EXPECT_EQ(ReadSetting("TestProbe/Value"), "中文 value");
  RemoveSetting("TestProbe/Value");
  EXPECT_FALSE(HasSetting("TestProbe/Value"));
  UseSettingsFolder(before);
}
#endif

}  // namespace
}  // namespace tolvex
