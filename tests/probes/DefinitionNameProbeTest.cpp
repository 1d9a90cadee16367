// Hostile names, categories and values against the report, label, view
// and statistic definitions: a name that would leave the data folder or
// break the catalogue's lines is refused; everything accepted reads back
// from the catalogue exactly as sent, and no other section or key appears.

#include <map>

#include "platform/text/IniFile.h"
#include "server/methods/DefinitionCatalogue.h"
#include "tests/probes/ProbeFixture.h"
#include "tests/probes/ProbeTable.h"

namespace ostrel::test {
namespace {

using rpc::Arg;

bool hasControl(const std::string& text) {
  for (const char c : text)
    if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f) return true;
  return false;
}
bool blankAtEnds(const std::string& text) {
  return !text.empty() && (text.front() == ' ' || text.front() == '\t' || text.back() == ' ' || text.back() == '\t');
}

// A catalogue section: one line, no "]", no blanks at its ends, not too long.
bool isCategory(const std::string& c) {
  return c.size() <= 1024 && !hasControl(c) && !blankAtEnds(c) && c.find(']') == std::string::npos;
}
// A catalogue key: one line, not empty, no "=", not read as a section
// header or comment, no blanks at its ends, not too long.
bool isEntryName(const std::string& n) {
  return !n.empty() && n.size() <= 1024 && !hasControl(n) && !blankAtEnds(n) && n.find('=') == std::string::npos &&
         n.front() != '[' && n.front() != ';' && n.front() != '#';
}
// A report or label name: an entry name that is also a file name of the
// data folder itself (no separators, no "..", no NUL, at most 250 bytes).
bool isDefinitionFileName(const std::string& n) {
  return isEntryName(n) && n.size() <= 250 && n.find_first_of(std::string("/\\\0", 3)) == std::string::npos &&
         n.find("..") == std::string::npos;
}

// What a catalogue should hold: section -> key -> value.
using Catalogue = std::map<std::string, std::map<std::string, std::string>>;

Catalogue readCatalogue(const std::string& path) {
  Catalogue all;
  text::IniFile ini(path);
  for (const std::string& section : ini.sectionNames())
    for (const text::IniEntry& e : ini.sectionValues(section))
      all[section][e.key] = methods::decodeCatalogueValue(e.value);
  return all;
}

class DefinitionNameProbe : public ProbeFixture {};

TEST_P(DefinitionNameProbe, CataloguesHoldExactlyWhatWasAccepted) {
  CaseCount count("definition names");
  const std::string data = proberAccount()->folders().DataDbDir;
  const std::vector<Hostile> all = hostile();
  std::map<std::string, Catalogue> expected;  // by catalogue file

  struct FileKind {
    const char* upload;
    const char* remove;
    const char* catalogue;
    const char* extension;
  };
  for (const FileKind& k : {FileKind{"ExecUploadReport", "ExecDeleteReport", "reports.ini", ".rpt"},
                            FileKind{"ExecUploadLabel", "ExecDeleteLabel", "labels.ini", ".lab"}}) {
    Catalogue& want = expected[k.catalogue];
    int n = 0;
    for (const Hostile& h : all) {
      const std::string tag = std::to_string(n++);
      // The name.
      count.add(k.upload, 0);
      const bool named = isDefinitionFileName(h.text);
      EXPECT_EQ(callBool(*prober, k.upload, {Arg::text(h.text), Arg::text("d"), Arg::text("Probe"), Arg::bytes(h.label)}),
                named)
          << caseName(k.upload, 0, h.label);
      if (named) {
        EXPECT_EQ(readFile(data + h.text + k.extension), h.label) << caseName(k.upload, 0, h.label);
        want["Probe"][h.text] = "d";
      }
      // The description is a value: stored as sent.
      count.add(k.upload, 1);
      EXPECT_TRUE(callBool(*prober, k.upload, {Arg::text("probe-d" + tag), Arg::text(h.text), Arg::text("Probe"),
                                               Arg::bytes("x")}))
          << caseName(k.upload, 1, h.label);
      want["Probe"]["probe-d" + tag] = h.text;
      // The category.
      count.add(k.upload, 2);
      const bool category = isCategory(h.text);
      EXPECT_EQ(callBool(*prober, k.upload, {Arg::text("probe-c" + tag), Arg::text("d"), Arg::text(h.text),
                                             Arg::bytes("x")}),
                category)
          << caseName(k.upload, 2, h.label);
      if (category) want[h.text]["probe-c" + tag] = "d";
    }
    // Deleting: refused names are refused; a category that does not hold
    // the name removes nothing.
    for (const Hostile& h : all) {
      count.add(k.remove, 0);
      EXPECT_EQ(callBool(*prober, k.remove, {Arg::text(h.text), Arg::text("Elsewhere")}), isDefinitionFileName(h.text))
          << caseName(k.remove, 0, h.label);
      count.add(k.remove, 1);
      EXPECT_TRUE(callBool(*prober, k.remove, {Arg::text("probe-none"), Arg::text(h.text)}))
          << caseName(k.remove, 1, h.label);
    }
  }

  for (const auto& [method, catalogue] : std::vector<std::pair<std::string, std::string>>{
           {"ExecUploadCustView", "custview.ini"}, {"ExecUploadStat", "stat.ini"}}) {
    Catalogue& want = expected[catalogue];
    int n = 0;
    for (const Hostile& h : all) {
      const std::string tag = std::to_string(n++);
      count.add(method, 0);
      EXPECT_TRUE(callBool(*prober, method, {Arg::text(h.text), Arg::text("probe-s" + tag), Arg::text("Probe")}))
          << caseName(method, 0, h.label);
      want["Probe"]["probe-s" + tag] = h.text;
      count.add(method, 1);
      EXPECT_EQ(callBool(*prober, method, {Arg::text("SELECT 1"), Arg::text(h.text), Arg::text("Probe")}),
                isEntryName(h.text))
          << caseName(method, 1, h.label);
      if (isEntryName(h.text)) want["Probe"][h.text] = "SELECT 1";
      count.add(method, 2);
      EXPECT_EQ(callBool(*prober, method, {Arg::text("SELECT 2"), Arg::text("probe-k" + tag), Arg::text(h.text)}),
                isCategory(h.text))
          << caseName(method, 2, h.label);
      if (isCategory(h.text)) want[h.text]["probe-k" + tag] = "SELECT 2";
    }
  }

  for (const auto& [file, want] : expected) {
    const Catalogue got = readCatalogue(data + file);
    EXPECT_EQ(got.size(), want.size()) << file;
    for (const auto& [section, entries] : want) {
      const auto found = got.find(section);
      ASSERT_NE(found, got.end()) << file << " [" << section << "]";
      EXPECT_EQ(found->second.size(), entries.size()) << file << " [" << section << "]";
      for (const auto& [key, value] : entries) {
        const auto entry = found->second.find(key);
        ASSERT_NE(entry, found->second.end()) << file << " [" << section << "] " << key.substr(0, 40);
        EXPECT_TRUE(entry->second == value) << file << " [" << section << "] " << key.substr(0, 40);
      }
    }
  }
  expectNothingElseChanged();
}

INSTANTIATE_TEST_SUITE_P(Accounts, DefinitionNameProbe, ::testing::Values(Prober::Main, Prober::Hosted), proberName);

}  // namespace
}  // namespace ostrel::test
