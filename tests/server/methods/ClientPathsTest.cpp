// Client-sent names turned into paths inside a folder: what is kept, what
// is refused, and where links lead.

#include "server/methods/ClientPaths.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "tests/support/TempDir.h"

namespace ostrel::methods {
namespace {

namespace stdfs = std::filesystem;
using test::TempDir;
using test::writeFile;

// `refused` is an empty optional; a case that lists it expects the function under test to return
// std::nullopt.
const std::optional<std::string> refused;

// The cases show that '/', '\\' and ':' each end a component, so "a:b.jpg" gives "b.jpg". A name
// is refused when its last part is empty, "." or "..", when it holds an embedded NUL, or when it
// is not valid UTF-8 ("\xff"). Valid multi-byte UTF-8 is kept as it is.
TEST(ClientPathsTest, LastComponentIsThePartAfterTheLastSeparator) {
  const struct {
    std::string name;
    std::optional<std::string> expected;
  } cases[] = {
      {"4711.jpg", "4711.jpg"},
      {"C:\\pics\\4711.jpg", "4711.jpg"},
      {"a:b.jpg", "b.jpg"},
      {"sub/x.jpg", "x.jpg"},
      {"/etc/passwd", "passwd"},
      {"..\\..\\x.txt", "x.txt"},
      {"Ünïcode.jpg", "Ünïcode.jpg"},
      {"", refused},
      {"pics\\", refused},
      {"..", refused},
      {"a/..", refused},
      {".", refused},
      {std::string("a\0b.jpg", 7), refused},
      {"bad\xff.jpg", refused},
  };
  // Streaming the name labels a failing case, so a table failure shows which input broke.
  for (const auto& c : cases) EXPECT_EQ(clientLastComponent(c.name), c.expected) << c.name;
}

// Backslashes come back as '/'. "a..b/..c" is kept because only a whole ".." component counts. A
// leading separator, any ".." component (even "view/..", which would stay inside), an embedded NUL
// or a broken UTF-8 sequence ("\xc3(") refuses the whole name.
TEST(ClientPathsTest, RelativeNamesKeepTheirFoldersButNeverLeave) {
  const struct {
    std::string name;
    std::optional<std::string> expected;
  } cases[] = {
      {"notes.txt", "notes.txt"},
      {"view\\LIBRARY\\style.css", "view/LIBRARY/style.css"},
      {"view/LIBRARY/style.css", "view/LIBRARY/style.css"},
      {"a..b/..c", "a..b/..c"},
      {"", refused},
      {"/etc/passwd", refused},
      {"\\etc\\passwd", refused},
      {"..", refused},
      {"../secret.txt", refused},
      {"view/../../secret.txt", refused},
      {"view\\..\\x", refused},
      {"view/..", refused},
      {std::string("a\0/../b", 7), refused},
      {"\xc3(", refused},
  };
  for (const auto& c : cases) EXPECT_EQ(clientRelativeName(c.name), c.expected) << c.name;
}

// folder/ with in.txt, sub/deep.txt, links that stay and links that leave;
// secret.txt beside the folder.
class ResolveTest : public ::testing::Test {
 protected:
  // link-in.txt and sub-link point inside the folder. link-out.txt (absolute target),
  // relative-out.txt (relative target "../secret.txt") and out-dir all lead to the temp dir
  // outside it. dangling.txt points at a file that is never created.
  void SetUp() override {
    writeFile(folder / "in.txt", "in");
    writeFile(folder / "sub" / "deep.txt", "deep");
    writeFile(dir.path() / "secret.txt", "secret");
    stdfs::create_symlink(folder / "in.txt", folder / "link-in.txt");
    stdfs::create_symlink(dir.path() / "secret.txt", folder / "link-out.txt");
    stdfs::create_symlink("../secret.txt", folder / "relative-out.txt");
    stdfs::create_symlink(dir.path(), folder / "out-dir");
    stdfs::create_symlink(folder / "sub", folder / "sub-link");
    stdfs::create_symlink(folder / "nowhere.txt", folder / "dangling.txt");
  }
  std::optional<std::string> resolve(const std::string& relative) const {
    // The folder is passed with a trailing '/', the form resolveInsideFolder is called with here.
    return resolveInsideFolder(folder.string() + "/", relative);
  }
  // weakly_canonical follows links in the existing part of the path, so expectations hold even
  // when the temp dir itself sits behind a link.
  std::string real(const stdfs::path& p) const { return stdfs::weakly_canonical(p).string(); }

  TempDir dir;
  stdfs::path folder = dir.path() / "folder";
};

TEST_F(ResolveTest, EntriesInsideResolveToTheirRealPath) {
  EXPECT_EQ(resolve("in.txt"), real(folder / "in.txt"));
  EXPECT_EQ(resolve("sub/deep.txt"), real(folder / "sub" / "deep.txt"));
  EXPECT_EQ(resolve("link-in.txt"), real(folder / "in.txt"));
  EXPECT_EQ(resolve("sub-link/deep.txt"), real(folder / "sub" / "deep.txt"));
  // Names not there yet: their folder must exist inside.
  EXPECT_EQ(resolve("new.txt"), real(folder) + "/new.txt");
  // sub-link is followed, so the new name lands under the real sub folder, not under the link's
  // path.
  EXPECT_EQ(resolve("sub-link/new.txt"), real(folder / "sub") + "/new.txt");
}

TEST_F(ResolveTest, LinksOutMissingFoldersAndTheFolderItselfAreRefused) {
  // Refused here: links whose target lies outside the folder, a dangling link, a missing parent, a
  // regular file used as a folder ("in.txt/x"), and "." and "sub/..", which name the folder
  // itself.
  for (const char* relative : {"link-out.txt", "relative-out.txt", "out-dir/secret.txt", "out-dir/new.txt",
                               "dangling.txt", "missing/new.txt", "in.txt/x", ".", "sub/.."}) {
    EXPECT_EQ(resolve(relative), refused) << relative;
  }
  // When the folder itself does not exist, even a plain name is refused.
  EXPECT_EQ(resolveInsideFolder((dir.path() / "no-such-folder/").string(), "x.txt"), refused);
}

}  // namespace
}  // namespace ostrel::methods
