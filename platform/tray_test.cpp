/*
 * Checks icon writing on real files in a temporary folder, and that making a tray without a
 * display gives an error. GTK is not initialised here, so the second test finds no default
 * display.
 */
#include "platform/tray.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "testkit/tempdir.hpp"

namespace noxel_platform::tray {
namespace {

std::string tray_icon_bytes(const fs::path& file) {
  std::stringstream text;
  // A file that cannot be opened gives an empty string, which then fails the comparison.
  text << std::ifstream(file, std::ios::binary).rdbuf();
  return text.str();
}

TEST(TrayIcon, WrittenOnceAndReplacedOnlyWhenItDiffers) {
  testkit::TempDir dir;
  const fs::path folder = dir.path() / "runtime" / "fernhive";
  const std::string png("\x89PNG\r\n\x1a\n-one", 12);
  auto first = write_icon(folder, png);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first, folder / "fernhive-tray.png");
  EXPECT_EQ(tray_icon_bytes(*first), png);

  // The same bytes again leave the file alone.
  const auto written_at = fs::last_write_time(*first);
  // Set back an hour so that a rewrite would show as a newer time, even on a file system with
  // coarse timestamps.
  fs::last_write_time(*first, written_at - std::chrono::hours(1));
  ASSERT_TRUE(write_icon(folder, png));
  EXPECT_EQ(fs::last_write_time(*first), written_at - std::chrono::hours(1));

  // These 8 bytes are shorter than the 12 before, so leftovers of the old icon would show.
  ASSERT_TRUE(write_icon(folder, "\x89PNG-two"));
  EXPECT_EQ(tray_icon_bytes(*first), "\x89PNG-two");
  EXPECT_FALSE(fs::exists(folder / "fernhive-tray.png.tmp"));

  // A regular file where the folder should be makes creating the folder fail.
  testkit::write_file(dir / "blocked", "a file where the folder belongs");
  EXPECT_FALSE(write_icon(dir.path() / "blocked", png));
}

TEST(TrayIcon, NoDisplayGivesAPlainFailure) {
  auto tray = Tray::make({{"open", "Open Fernhive", true, false}}, "/nowhere/icon.png", [](std::string_view) {});
  ASSERT_FALSE(tray);
  EXPECT_EQ(tray.error(), "There is no display for the tray");
}

}  // namespace
}  // namespace noxel_platform::tray
