// Hostile file names against the picture, data, text, view and skin
// transfers: every existence test and download of a name that leads out
// of the method's folder finds nothing, and every upload either lands in
// the method's folder under the name's last component or is refused.

#include "server/core/AccountContext.h"
#include "tests/probes/ProbeFixture.h"
#include "tests/probes/ProbeTable.h"

namespace fs = std::filesystem;

namespace ostrel::test {
namespace {

using rpc::Arg;

class FileNameProbe : public ProbeFixture {
 protected:
  // The hostile values plus two traversals that land exactly on planted
  // files of the sibling folder, one counted from the data folder and one
  // from the picture folder.
  std::vector<Hostile> values(const methods::Folders& f, const std::string& graphic) {
    std::vector<Hostile> all = hostile();
    all.push_back({"to escape from data", fs::relative(parent() / "escape" / "probe-e1", f.DataDbDir).string(),
                   "probe-e1"});
    all.push_back({"to escape from pictures", fs::relative(parent() / "escape" / "probe-e2", graphic).string(),
                   "probe-e2"});
    return all;
  }
};

TEST_P(FileNameProbe, NamesStayInsideTheirFolders) {
  CaseCount count("file names");
  const methods::Folders f = proberAccount()->folders();
  const std::string graphic = f.DataDbDir + f.ImgFolderName + "/";
  const std::string cover = f.DataDbDir + "cover_img/";
  const std::vector<Hostile> all = values(f, graphic);
  fs::create_directories(f.ViewFolder + "LIBRARY");

  // Nothing of these names is inside the folders yet; what they aim at
  // outside exists. Every test and download finds nothing.
  for (const Hostile& h : all) {
    for (const char* method : {"ExecBorrowerPictureExists", "ExecItemPictureExists"}) {
      count.add(method, 0);
      EXPECT_FALSE(callBool(*prober, method, {Arg::text(h.text)})) << caseName(method, 0, h.label);
    }
    const std::vector<std::pair<std::string, std::vector<Arg>>> downloads = {
        {"ExecDownloadItemPicture", {Arg::text(h.text)}},
        {"ExecDownloadBorrowerPicture", {Arg::text(h.text), Arg::text("")}},
        {"ExecDownloadBorrowerPicture", {Arg::text(""), Arg::text(h.text)}},
        {"ExecDownloadTextFile", {Arg::text(h.text)}},
        {"ExecDownloadDataFile", {Arg::text(h.text)}},
        {"ExecDownloadSkin", {Arg::text(h.text)}},
    };
    for (const auto& [method, args] : downloads) {
      const int arg = args[0].asText().empty() && args.size() == 2 ? 2 : 1;
      count.add(method, arg);
      const rpc::CallResult got = prober->call(method, args);
      EXPECT_FALSE(got.hasStream) << caseName(method, arg, h.label);
      ASSERT_EQ(got.outs.size(), 1u);
      EXPECT_EQ(got.outs[0].asInt64(), 0) << caseName(method, arg, h.label);
    }
  }

  // Uploads keep the last component inside their folder, or refuse.
  struct Upload {
    const char* method;
    std::string folder;
  };
  const std::vector<Upload> uploads = {{"ExecUploadBorrowerPicture", graphic},
                                       {"ExecUploadItemPicture", cover},
                                       {"ExecUploadDataFile", f.DataDbDir},
                                       {"ExecUploadTextFile", f.DataDbDir}};
  for (const Hostile& h : all) {
    for (const Upload& u : uploads) {
      count.add(u.method, 0);
      const std::string content = std::string(u.method) + ":" + h.label;
      EXPECT_EQ(callBool(*prober, u.method, {Arg::text(h.text), Arg::bytes(content)}), h.last.has_value())
          << caseName(u.method, 0, h.label);
      if (h.last) {
        EXPECT_EQ(readFile(u.folder + *h.last), content) << caseName(u.method, 0, h.label);
      }
    }
    count.add("ExecUploadViewFile", 0);
    const std::string view = "view:" + h.label;
    EXPECT_EQ(callBool(*prober, "ExecUploadViewFile", {Arg::text(h.text), Arg::text("LIBRARY"), Arg::bytes(view)}),
              h.last.has_value())
        << caseName("ExecUploadViewFile", 0, h.label);
    if (h.last) {
      EXPECT_EQ(readFile(f.ViewFolder + "LIBRARY/" + *h.last), view);
    }
    // The table names a sub-folder of the view folder: only "." (the view
    // folder itself) names one that exists.
    count.add("ExecUploadViewFile", 1);
    EXPECT_EQ(callBool(*prober, "ExecUploadViewFile", {Arg::text("probe-v.css"), Arg::text(h.text), Arg::bytes(view)}),
              h.text == ".")
        << caseName("ExecUploadViewFile", 1, h.label);
  }
  EXPECT_EQ(readFile(f.ViewFolder + "probe-v.css"), "view:dot");

  expectNothingElseChanged();
}

INSTANTIATE_TEST_SUITE_P(Accounts, FileNameProbe, ::testing::Values(Prober::Main, Prober::Hosted), proberName);

}  // namespace
}  // namespace ostrel::test
