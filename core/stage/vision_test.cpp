/*
 * Checks both halves of the picture path on real temporary folders: copying a project's stored
 * pictures into a task's images folder, and turning that folder into data URLs. The staging tests
 * lay out a source store on disk, run the copy and then look at the names, sizes or bytes that
 * landed in the task folder. The data URL tests write the images folder by hand, so they do not
 * depend on staging. Each test has its own temporary folder, and nothing carries over from one to
 * the next.
 */
#include "stage/vision.hpp"

#include <gtest/gtest.h>

#include "sources/sources.hpp"
#include "testkit/tempdir.hpp"

namespace noxel_core::vision {
namespace {

namespace fs = std::filesystem;

// Adds source src-<n> with the given extension; its stored file holds `bytes` bytes ('x').
fs::path add_source(const fs::path& project, int n, const std::string& ext, std::size_t bytes) {
  sources::Snapshot s;
  s.id = "src-" + std::to_string(n);
  s.name = "picture." + ext;
  s.ext = ext;
  // Has the length of a SHA-256 digest in hex but is not computed from the bytes. Staging takes
  // only the id and the extension from a snapshot, so the value does not affect these tests.
  s.sha256 = std::string(64, '0');
  s.bytes = bytes;
  fs::path folder = project / "sources" / s.id;
  fs::create_directories(folder);
  testkit::write_file(folder / "snapshot.json", s.to_json());
  testkit::write_file(folder / ("original." + ext), std::string(bytes, 'x'));
  return folder / ("original." + ext);
}

// File names in <task>/images, or none when the folder does not exist. A directory iterator gives
// no fixed order, so the names are sorted; the result shows which pictures were copied, not in
// which order.
std::vector<std::string> staged(const fs::path& task) {
  std::vector<std::string> names;
  if (!fs::exists(task / "images")) return names;
  for (const auto& e : fs::directory_iterator(task / "images")) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The sources are added out of order to show that the store sorts by the number in the id. The pdf
// and the tiff are passed over without using a place, so 2, 5, 6 and 7 fill the four and 12 and 30
// are left out. Sorting the ids as text would have put src-12 first.
TEST(StageImages, CopiesTheFirstFourPicturesInStoreOrder) {
  testkit::TempDir dir;
  const fs::path project = dir / "p", task = dir / "p" / "tasks" / "t1";
  add_source(project, 12, "png", 3);
  add_source(project, 2, "jpeg", 3);
  add_source(project, 3, "pdf", 3);
  add_source(project, 4, "tiff", 3);
  add_source(project, 5, "gif", 3);
  add_source(project, 6, "webp", 3);
  add_source(project, 7, "jpg", 3);
  add_source(project, 30, "png", 3);
  auto n = stage_images(project, task);
  ASSERT_TRUE(n) << n.error();
  EXPECT_EQ(*n, 4u);
  EXPECT_EQ(staged(task), (std::vector<std::string>{"src-2.jpeg", "src-5.gif", "src-6.webp", "src-7.jpg"}));
  EXPECT_EQ(testkit::read_file(task / "images" / "src-2.jpeg"), "xxx");
}

// The limit itself is allowed: 4,194,304 bytes are copied and 4,194,305 are not. Five passed-over
// pictures lie between src-1 and src-7, so src-7 arrives only because the loop counts copies, not
// attempts.
TEST(StageImages, ChecksTheStoredFileItself) {
  testkit::TempDir dir;
  const fs::path project = dir / "p", task = dir / "t1";
  add_source(project, 1, "png", kMaxPictureBytes);
  add_source(project, 2, "png", kMaxPictureBytes + 1);
  // The snapshot claims a small size; the file is larger.
  fs::path big = add_source(project, 3, "png", 10);
  testkit::write_file(big, std::string(kMaxPictureBytes + 1, 'y'));
  // A link to a picture elsewhere is not copied.
  testkit::write_file(dir / "outside.png", "secret");
  fs::path linked = add_source(project, 4, "png", 6);
  fs::remove(linked);
  fs::create_symlink(dir / "outside.png", linked);
  // A stored file that is gone, or a folder, is passed over.
  fs::remove(add_source(project, 5, "gif", 1));
  fs::path folder = add_source(project, 6, "gif", 1);
  fs::remove(folder);
  fs::create_directory(folder);
  add_source(project, 7, "webp", 2);

  auto n = stage_images(project, task);
  ASSERT_TRUE(n) << n.error();
  EXPECT_EQ(*n, 2u);
  EXPECT_EQ(staged(task), (std::vector<std::string>{"src-1.png", "src-7.webp"}));
  EXPECT_EQ(fs::file_size(task / "images" / "src-1.png"), kMaxPictureBytes);
}

// The old entry is removed before the new file is made, and removing a link leaves its target
// alone. Writing through the link would have put "xxxxx" into victim.
TEST(StageImages, ReplacesAnEarlierCopyWithoutFollowingALink) {
  testkit::TempDir dir;
  const fs::path project = dir / "p", task = dir / "t1";
  add_source(project, 1, "png", 4);
  add_source(project, 2, "png", 5);
  fs::create_directories(task / "images");
  testkit::write_file(task / "images" / "src-1.png", "old content");
  testkit::write_file(dir / "victim", "keep");
  fs::create_symlink(dir / "victim", task / "images" / "src-2.png");
  auto n = stage_images(project, task);
  ASSERT_TRUE(n) << n.error();
  EXPECT_EQ(*n, 2u);
  EXPECT_EQ(testkit::read_file(task / "images" / "src-1.png"), "xxxx");
  EXPECT_FALSE(fs::is_symlink(task / "images" / "src-2.png"));
  EXPECT_EQ(testkit::read_file(task / "images" / "src-2.png"), "xxxxx");
  EXPECT_EQ(testkit::read_file(dir / "victim"), "keep");
}

// The images folder is made when the first source with a picture extension turns up, so a store
// with only a txt file leaves the task path untouched.
TEST(StageImages, NoPicturesMakeNoFolder) {
  testkit::TempDir dir;
  add_source(dir / "p", 1, "txt", 4);
  auto n = stage_images(dir / "p", dir / "t1");
  ASSERT_TRUE(n) << n.error();
  EXPECT_EQ(*n, 0u);
  EXPECT_FALSE(fs::exists(dir / "t1" / "images"));
}

// The two failures come from different stages. The store is opened before any folder is made, so
// the broken snapshot.json is reported without t2 being touched; the first case needs a png
// source, or the folder would never be attempted.
TEST(StageImages, FailuresGiveTheirSentences) {
  testkit::TempDir dir;
  const fs::path project = dir / "p";
  add_source(project, 1, "png", 4);
  // The task folder is a file, so the picture folder cannot be made.
  testkit::write_file(dir / "t1", "");
  auto n = stage_images(project, dir / "t1");
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error(), "cannot create " + (dir / "t1" / "images").string() + ": Not a directory (os error 20). A part of that path is a file, not a folder.");
  // The store's own failure is passed on.
  testkit::write_file(project / "sources" / "src-1" / "snapshot.json", "{");
  n = stage_images(project, dir / "t2");
  ASSERT_FALSE(n);
  EXPECT_TRUE(n.error().starts_with((project / "sources" / "src-1" / "snapshot.json").string() + ": "))
      << n.error();
}

// Entries that are passed over do not use up a place: a, c, f and g make four, so h.gif is left
// out although it is a valid picture. The upper-case PNG counts because the extension is
// lower-cased first. The lengths 2, 3, 1 and 4 cover base64 with one, no and two padding signs,
// and more than one group.
TEST(DataUrls, SendsUpToFourPicturesInPathOrder) {
  testkit::TempDir dir;
  const fs::path images = dir / "t1" / "images";
  fs::create_directories(images / "e.gif");  // a folder, not a picture
  testkit::write_file(images / "a.PNG", "ab");
  testkit::write_file(images / "b.txt", "not a picture");
  testkit::write_file(images / "c.jpg", "abc");
  testkit::write_file(dir / "elsewhere.png", "secret");
  fs::create_symlink(dir / "elsewhere.png", images / "d.png");
  testkit::write_file(images / "f.webp", "a");
  testkit::write_file(images / "g.jpeg", "abcd");
  testkit::write_file(images / "h.gif", "sixth");
  testkit::write_file(images / "png", "no extension");
  EXPECT_EQ(data_urls(dir / "t1"), (std::vector<std::string>{
                                       "data:image/png;base64,YWI=",
                                       "data:image/jpeg;base64,YWJj",
                                       "data:image/webp;base64,YQ==",
                                       "data:image/jpeg;base64,YWJjZA==",
                                   }));
}

TEST(DataUrls, PicturesOverFourMegabytesAndMissingFoldersGiveNothing) {
  testkit::TempDir dir;
  EXPECT_TRUE(data_urls(dir / "t1").empty());
  const fs::path images = dir / "t1" / "images";
  fs::create_directories(images);
  testkit::write_file(images / "big.gif", std::string(kMaxPictureBytes + 1, 'x'));
  EXPECT_TRUE(data_urls(dir / "t1").empty());
  testkit::write_file(images / "fits.gif", std::string(kMaxPictureBytes, 'x'));
  auto urls = data_urls(dir / "t1");
  ASSERT_EQ(urls.size(), 1u);
  EXPECT_TRUE(urls[0].starts_with("data:image/gif;base64,eHh4"));
  // Base64 turns each started group of three bytes into four characters: (4,194,304 + 2) / 3 is
  // 1,398,102 groups, which makes 5,592,408 characters after the prefix.
  EXPECT_EQ(urls[0].size(), std::string("data:image/gif;base64,").size() + (kMaxPictureBytes + 2) / 3 * 4);

  // A picture folder that is a link is not read through.
  fs::rename(images, dir / "kept");
  // fits.gif is still there behind the link, so the empty result comes from refusing the link and
  // not from a lack of pictures.
  fs::create_directory_symlink(dir / "kept", images);
  EXPECT_TRUE(data_urls(dir / "t1").empty());
}

}  // namespace
}  // namespace noxel_core::vision
