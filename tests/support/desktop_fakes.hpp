/*
 * Fakes for the desktop's window, tray and notification interfaces, plus a helper that builds an
 * App with no trusted keys, default settings and an empty launcher state. Tests set and read the
 * fakes' state directly through public fields. The window and tray fakes take no lock and belong
 * to one thread, while the notifier guards its record with a mutex.
 */
#pragma once
// Fakes of the desktop's window, tray and notification hosts; each records
// what it is asked.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/desktop/main_window.hpp"
#include "app/desktop/notify.hpp"
#include "app/desktop/tray.hpp"
#include "app/state.hpp"

namespace vlt::test {

// Each action appends its name to calls and updates the flag it changes.
class FakeMainWindow final : public app::MainWindow {
 public:
  bool exists() const override { return alive; }
  void show() override { calls.push_back("show"), shown = true; }
  void hide() override { calls.push_back("hide"), shown = false; }
  void unminimize() override { calls.push_back("unminimize"), minimised = false; }
  void minimize() override { calls.push_back("minimize"), minimised = true; }
  void focus() override { calls.push_back("focus"), has_focus = true; }
  // A minimised window reads as not visible even after show(), because shown and minimised are
  // tracked separately.
  bool visible() const override { return shown && !minimised; }
  bool focused() const override { return has_focus; }

  bool alive = true;
  bool shown = false;
  bool minimised = false;
  bool has_focus = false;
  std::vector<std::string> calls;
};

class FakeTrayHost final : public app::TrayHost {
 public:
  // The icon name is ignored, so one flag stands for any icon.
  bool has_icon(std::string_view) override { return present; }
  void remove_icon(std::string_view) override { ++removes, present = false; }
  bool host_present() override { return host; }
  std::expected<void, std::string> create_icon(const app::TrayIconSpec& icon) override {
    ++creates;
    // A failing create still counts in creates but leaves last and present unchanged.
    if (fail_create) return std::unexpected(std::string("no status notifier"));
    last = icon;
    present = true;
    return {};
  }

  bool present = false;
  bool host = true;  // the desktop shows tray icons
  bool fail_create = false;
  int creates = 0;
  int removes = 0;
  std::optional<app::TrayIconSpec> last;
};

class FakeNotifier final : public app::Notifier {
 public:
  std::expected<void, std::string> show(const std::string& title,
                                        const std::string& body) override {
    std::lock_guard lock(mutex);
    shown.emplace_back(title, body);
    // The attempt is recorded before the failure is checked, so shown also lists notifications
    // that failed.
    if (failure) return std::unexpected(*failure);
    return {};
  }

  std::mutex mutex;
  std::optional<std::string> failure;
  std::vector<std::pair<std::string, std::string>> shown;  // attempts, failed ones too
};

// An App over a data folder nothing is written to, with default settings.
inline std::shared_ptr<app::App> make_test_app(
    std::filesystem::path data_dir = "/nonexistent/vlt-data") {
  return std::make_shared<app::App>(std::move(data_dir), std::vector<core::TrustedKey>{},
                                    core::Settings{}, core::LauncherState{});
}

}  // namespace vlt::test
