// The window's QSettings and the Qt-free store read each other's INI files.
#include <gtest/gtest.h>

#include <QSettings>
#include <QString>

#include "platform/settings/ini_file.h"
#include "tests/cli/temp_dir.h"
#include "tests/platform/settings_test_values.h"

namespace tolvex {
namespace {

// Passing the byte count converts every test value from UTF-8 in full, including the non-ASCII
// text and the control characters.
QString Q(const std::string& s) {
  return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}

TEST(SettingsWithQt, QSettingsReadsWhatTheStoreWrote) {
  TTempDir dir;
  ASSERT_TRUE(dir.IsValid());
  const std::string file = dir.Path() + "/Tolvex_Client.ini";
  TIniFile ini(file);
  // The running count gives each key and value pair its own key, so four keys and seventeen values
  // run from Loginfo/Username0 up to TopLevel67.
  int n = 0;
  for (const auto& key : SettingKeys())
    for (const auto& value : AwkwardSettingValues()) ini.Set(key + std::to_string(n++), value);
  ASSERT_TRUE(ini.Save());

  QSettings qt(Q(file), QSettings::IniFormat);
  // Reset so that the same key sequence is rebuilt in the same order it was written in.
  n = 0;
  for (const auto& key : SettingKeys()) {
    for (const auto& value : AwkwardSettingValues()) {
      const std::string k = key + std::to_string(n++);
      ASSERT_TRUE(qt.contains(Q(k))) << k;
      EXPECT_EQ(qt.value(Q(k)).toString().toStdString(), value) << k;
    }
  }
}

TEST(SettingsWithQt, TheStoreReadsWhatQSettingsWrote) {
  TTempDir dir;
  const std::string file = dir.Path() + "/Tolvex_Client.ini";
  {
    // This QSettings lives only inside the block, so its file is synced and closed before the
    // store opens the file below.
    QSettings qt(Q(file), QSettings::IniFormat);
    int n = 0;
    for (const auto& key : SettingKeys())
      for (const auto& value : AwkwardSettingValues())
        qt.setValue(Q(key + std::to_string(n++)), Q(value));
    // sync writes to disk now, so status() can report whether that write succeeded before the
    // block ends.
    qt.sync();
    ASSERT_EQ(qt.status(), QSettings::NoError);
  }
  TIniFile ini(file);
  int n = 0;
  for (const auto& key : SettingKeys()) {
    for (const auto& value : AwkwardSettingValues()) {
      const std::string k = key + std::to_string(n++);
      const auto got = ini.Get(k);
      ASSERT_TRUE(got.has_value()) << k;
      EXPECT_EQ(*got, value) << k;
    }
  }
}

}  // namespace
}  // namespace tolvex
