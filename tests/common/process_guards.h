// Guards for the process-wide switches that tests change: each sets a value for the life of the
// guard and puts the previous value back when it goes, however the test ends (a failed ASSERT
// returns early), so that no test changes the next one. Header-only: a test links the library of
// the switch it guards.
#pragma once

#include <atomic>
#include <string>
#include <utility>

#include "platform/settings/settings.h"
#include "platform/text/ansi_string.h"
#include "support/buf_pool.h"
#include "support/log.h"

namespace tolvex {

// An atomic switch (LogEnabled, ThreadPoolDownloadCount, ...).
template <class T>
class TAtomicGuard {
 public:
  TAtomicGuard(std::atomic<T>& target, T value) : fTarget(target), fOld(target.exchange(value)) {}
  ~TAtomicGuard() { fTarget.store(fOld); }
  TAtomicGuard(const TAtomicGuard&) = delete;
  TAtomicGuard& operator=(const TAtomicGuard&) = delete;

 private:
  std::atomic<T>& fTarget;
  const T fOld;
};

class TLogEnabledGuard : public TAtomicGuard<bool> {
 public:
  explicit TLogEnabledGuard(bool value) : TAtomicGuard(LogEnabled, value) {}
};

class TDownloadCountGuard : public TAtomicGuard<int32_t> {
 public:
  explicit TDownloadCountGuard(int32_t value) : TAtomicGuard(ThreadPoolDownloadCount, value) {}
};

// The settings store's folder (UseSettingsFolder); "" is the platform's default store.
class TSettingsFolderGuard {
 public:
  explicit TSettingsFolderGuard(const std::string& folder) : fOld(SettingsFolder()) {
    UseSettingsFolder(folder);
  }
  ~TSettingsFolderGuard() { UseSettingsFolder(fOld); }
  TSettingsFolderGuard(const TSettingsFolderGuard&) = delete;
  TSettingsFolderGuard& operator=(const TSettingsFolderGuard&) = delete;

 private:
  const std::string fOld;
};

// The process-wide ANSI code page.
class TCodePageGuard {
 public:
  explicit TCodePageGuard(int codePage) : fOld(AnsiCodePage()) { SetAnsiCodePage(codePage); }
  ~TCodePageGuard() { SetAnsiCodePage(fOld); }
  TCodePageGuard(const TCodePageGuard&) = delete;
  TCodePageGuard& operator=(const TCodePageGuard&) = delete;

 private:
  const int fOld;
};

}  // namespace tolvex
