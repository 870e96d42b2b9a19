#pragma once
// What the window tests share: one private X server for the whole test program, a fresh home
// folder per test, and starting and watching windowed programs on that display.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "child_process.hpp"
#include "test_display.hpp"
#include "test_support.hpp"

namespace korvane::test {

// Generous: two cores shared with other builds, and a web engine starting three processes.
inline constexpr std::chrono::seconds kWindowWait{90};
inline constexpr std::chrono::seconds kExitWait{30};

inline constexpr unsigned kPageBackground = 0xf5f5f7;  // the control page's light background

class WindowFixture : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!display_) display_ = new TestDisplay();
  }
  static void TearDownTestSuite() {
    delete display_;
    display_ = nullptr;
  }

  void SetUp() override { home_ = makeTempDir("korvane-window-test"); }
  void TearDown() override {
    // What the screen showed when something went wrong, for whoever reads the failure.
    if (HasFailure()) {
      const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
      display_->screenshot(screenshotPath(std::string(info->test_suite_name()) + "." +
                                          info->name() + ".failure"));
    }
    children_.clear();
    std::error_code ignored;
    std::filesystem::remove_all(home_, ignored);
  }

  TestDisplay& display() { return *display_; }

  // Starts `argv` with the isolated environment of this test's home, on the test display
  // unless `withDisplay` is false. `extraEnv` adds or replaces variables.
  ChildProcess& start(std::vector<std::string> argv, bool withDisplay = true,
                      const std::map<std::string, std::string>& extraEnv = {}) {
    auto env = isolatedEnvironment(home_, withDisplay ? display_->name() : std::string());
    for (const auto& [k, v] : extraEnv) env[k] = v;
    const std::string stem = home_ + "/run" + std::to_string(children_.size());
    children_.push_back(std::make_unique<ChildProcess>(
        ChildOptions{std::move(argv), std::move(env), stem + ".out", stem + ".err"}));
    return *children_.back();
  }

  // Waits for exactly one window of `child` and returns it; nullopt (with a test failure
  // already recorded) when none came or the program ended first.
  std::optional<Toplevel> waitForWindow(ChildProcess& child) {
    std::vector<Toplevel> windows;
    waitFor([&] {
      windows = display_->toplevelsOf(child.pid());
      return !windows.empty() || child.ended();
    }, kWindowWait);
    if (windows.size() != 1) {
      ADD_FAILURE() << "expected one window, found " << windows.size() << "; program "
                    << child.describe() << "; stderr:\n" << child.err();
      return std::nullopt;
    }
    return windows.front();
  }

  // Waits until at least `share` of the window's pixels have the colour 0xRRGGBB.
  bool waitForColour(const Toplevel& window, unsigned rgb, double share) {
    return waitFor([&] { return display_->shareOfColour(window.id, rgb) >= share; }, kWindowWait);
  }

  std::string screenshotPath(const std::string& name) const {
    std::filesystem::create_directories(KORVANE_WINDOW_SCREENSHOTS);
    return std::string(KORVANE_WINDOW_SCREENSHOTS) + "/" + name + ".png";
  }

  const std::string& home() const { return home_; }

 private:
  static inline TestDisplay* display_ = nullptr;
  std::string home_;
  std::vector<std::unique_ptr<ChildProcess>> children_;
};

}  // namespace korvane::test
