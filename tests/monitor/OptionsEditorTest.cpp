// The options editor: what "ostrel.ini", "ostrelip.txt" and "corvale.ini"
// show when loaded, odd values included, and what the two Save Options
// buttons write, keeping every line the editor does not show.

#include <gtest/gtest.h>

#include <QLineEdit>
#include <QPlainTextEdit>

#include <filesystem>
#include <string>
#include <vector>

#include "monitor/CaptionButton.h"
#include "monitor/OptionsFiles.h"
#include "monitor/RadioGroup.h"
#include "tests/monitor/MonitorFixture.h"

namespace ostrel::monitor {
namespace {

namespace fs = std::filesystem;
using test::MonitorTest;
using test::readFile;
using test::writeFile;

class OptionsEditorTest : public MonitorTest {
 protected:
  // Each test here starts with the server program in the folder, so the Options tab stays
  // available.
  OptionsEditorTest() { placeServerProgram(); }
  fs::path file(const char* name) const { return folder.path() / name; }
  std::string str(const QLineEdit* edit) const { return edit->text().toStdString(); }
};

// Each case rewrites ostrel.ini and builds a fresh window, and SCOPED_TRACE names the case in any
// failure.
TEST_F(OptionsEditorTest, ServerOptionsLoadWithOddValues) {
  struct Case {
    const char* name;
    std::string ini;
    std::string port, timeout;
    int mode;
  };
  // A timeout of 0 or one that is not a number shows an empty box, "0012" shows as "12" and "-5"
  // stays. A port is shown as written even when out of range. Modes above 1 read as 1, a mode
  // below 0 stays -1, and a missing mode reads as 0.
  const std::vector<Case> cases = {
      {"plain", "Port=930\r\nSessionTimeout=60\r\nIPAddrMode=1\r\n", "930", "60", 1},
      {"names in any case, LF ends", "port=1234\nsessiontimeout=5\nipaddrmode=0\n", "1234", "5", 0},
      {"a UTF-8 mark", "\xEF\xBB\xBFPort=930\r\nIPAddrMode=1\r\n", "930", "", 1},
      {"no Port, a timeout of 0", "SessionTimeout=0\r\n", "", "", 0},
      {"a timeout that is no number", "SessionTimeout=soon\r\n", "", "", 0},
      {"leading zeros", "SessionTimeout=0012\r\n", "", "12", 0},
      {"a negative timeout", "SessionTimeout=-5\r\n", "", "-5", 0},
      {"a port out of range", "Port=99999\r\n", "99999", "", 0},
      {"a mode above 1", "IPAddrMode=7\r\n", "", "", 1},
      {"a mode below 0", "IPAddrMode=-3\r\n", "", "", -1},
      {"first match wins, other keys", "[Server]\r\nPort=1\r\nPort=2\r\nIsTavenorHosted=Y\r\n", "1", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(file("ostrel.ini"), c.ini);
    TForm1& w = makeWindow();
    EXPECT_EQ(str(w.PortEd), c.port);
    EXPECT_EQ(str(w.TimeoutEd), c.timeout);
    EXPECT_EQ(w.RadioGroup1->itemIndex(), c.mode);
  }
  EXPECT_TRUE(boxes.shown().empty());
}

TEST_F(OptionsEditorTest, SavingWritesTheShownKeysAndKeepsTheOthers) {
  // This input has a UTF-8 mark, LF endings, a second port line in lower case, a timeout of 0, a
  // mode of 7 and a comment line.
  writeFile(file("ostrel.ini"),
            "\xEF\xBB\xBF[Server]\nPort=930\nport=931\nIsTavenorHosted=Y\nSessionTimeout=0\nIPAddrMode=7\n; note\n");
  TForm1& w = makeWindow();
  EXPECT_EQ(w.RadioGroup1->itemIndex(), 1);
  w.BitBtn5Click();
  // After the save, the mark and the lower-case duplicate are gone, the empty timeout box drops
  // its key, mode 7 is written as the shown choice 1, the comment stays, and every line ends in
  // CRLF.
  EXPECT_EQ(readFile(file("ostrel.ini")),
            "[Server]\r\nPort=930\r\nIsTavenorHosted=Y\r\nIPAddrMode=1\r\n; note\r\n");

  // Cleared boxes take their keys out; no choice is saved as -1.
  w.PortEd->clear();
  // SessionTimeout had no line left, so the new value is appended at the end of the file.
  w.TimeoutEd->setText("45");
  w.RadioGroup1->setItemIndex(-1);
  w.BitBtn5Click();
  EXPECT_EQ(readFile(file("ostrel.ini")),
            "[Server]\r\nIsTavenorHosted=Y\r\nIPAddrMode=-1\r\n; note\r\nSessionTimeout=45\r\n");
}

// With no file, the keys are written in the order Port, SessionTimeout, IPAddrMode; empty boxes
// write no key, but the mode is always written.
TEST_F(OptionsEditorTest, ANewOptionsFileHoldsTheKeysInOrder) {
  fs::remove(file("ostrel.ini"));
  TForm1& w = makeWindow();
  w.BitBtn5Click();
  EXPECT_EQ(readFile(file("ostrel.ini")), "IPAddrMode=0\r\n") << "empty boxes: the mode alone";

  fs::remove(file("ostrel.ini"));
  w.PortEd->setText("930");
  w.TimeoutEd->setText("60");
  w.BitBtn5Click();
  EXPECT_EQ(readFile(file("ostrel.ini")), "Port=930\r\nSessionTimeout=60\r\nIPAddrMode=0\r\n");
}

TEST_F(OptionsEditorTest, AddressesAreKeptExactlyAsTyped) {
  writeFile(file("ostrel.ini"), "IPAddrMode=1\r\n");
  writeFile(file("ostrelip.txt"), "10.0.0.1\n\n 10.0.0.2 \r\n");
  TForm1& w = makeWindow();
  // Blank lines and spaces inside lines are kept, and CRLF endings show as LF in the memo.
  EXPECT_EQ(w.Memo1->toPlainText().toStdString(), "10.0.0.1\n\n 10.0.0.2 \n");
  w.BitBtn5Click();
  // Each line is written with CRLF, the last line included, and an empty memo writes an empty
  // file.
  EXPECT_EQ(readFile(file("ostrelip.txt")), "10.0.0.1\r\n\r\n 10.0.0.2 \r\n");

  w.Memo1->setPlainText("192.168.0.7\n\n10.1.1.1");
  w.BitBtn5Click();
  EXPECT_EQ(readFile(file("ostrelip.txt")), "192.168.0.7\r\n\r\n10.1.1.1\r\n");
  w.Memo1->clear();
  w.BitBtn5Click();
  EXPECT_EQ(readFile(file("ostrelip.txt")), "");
}

// With ostrel.ini missing the memo is not filled, yet a save still overwrites ostrelip.txt.
TEST_F(OptionsEditorTest, WithoutAnOptionsFileTheAddressListIsNotShown) {
  fs::remove(file("ostrel.ini"));
  writeFile(file("ostrelip.txt"), "10.0.0.1\r\n");
  TForm1& w = makeWindow();
  EXPECT_EQ(w.Memo1->toPlainText().toStdString(), "");
  w.BitBtn5Click();
  EXPECT_EQ(readFile(file("ostrelip.txt")), "") << "a save replaces the list with the empty memo";
}

TEST_F(OptionsEditorTest, AnOptionsFileThatCannotBeWrittenIsReportedAndTheAddressesStay) {
  writeFile(file("ostrel.ini"), "Port=930\r\n");
  writeFile(file("ostrelip.txt"), "10.0.0.1\r\n");
  // The options file is made read-only, and the save goes through the button's click signal rather
  // than a direct call to the handler.
  fs::permissions(file("ostrel.ini"), fs::perms::owner_read);
  TForm1& w = makeWindow();
  w.Memo1->setPlainText("10.9.9.9");
  w.BitBtn5->click();
  ASSERT_EQ(boxes.shown().size(), 1u);
  EXPECT_EQ(boxes.shown()[0].kind, ui::RecordingMessageBoxes::Kind::Error);
  // Exactly one error box names the file; the failed options write also leaves the address list
  // unchanged.
  EXPECT_NE(boxes.shown()[0].text.find("ostrel.ini"), std::string::npos) << boxes.shown()[0].text;
  EXPECT_EQ(readFile(file("ostrel.ini")), "Port=930\r\n");
  EXPECT_EQ(readFile(file("ostrelip.txt")), "10.0.0.1\r\n");
}

TEST_F(OptionsEditorTest, ModulePortsLoadAndSave) {
  // Key names are matched in any case and the mark is skipped: Edit2 gets Port and Edit1 gets
  // iPort.
  writeFile(file("corvale.ini"), "\xEF\xBB\xBFport=8080\nIPORT=8081\nTheme=dark\n");
  TForm1& w = makeWindow();
  EXPECT_EQ(str(w.Edit2), "8080");
  EXPECT_EQ(str(w.Edit1), "8081");

  w.Edit2->setText("9090");
  w.BitBtn6Click();
  // The save writes the spellings "Port" and "iPort" in place of the file's own and keeps the
  // Theme line.
  EXPECT_EQ(readFile(file("corvale.ini")), "Port=9090\r\niPort=8081\r\nTheme=dark\r\n") << "names as written";

  fs::remove(file("corvale.ini"));
  w.Edit2->clear();
  w.Edit1->clear();
  // With both boxes empty the file is created with no lines; filling only Edit1 writes only its
  // key.
  w.BitBtn6Click();
  EXPECT_EQ(readFile(file("corvale.ini")), "") << "both boxes empty: no line at all";
  w.Edit1->setText("8081");
  w.BitBtn6Click();
  EXPECT_EQ(readFile(file("corvale.ini")), "iPort=8081\r\n");
}

TEST(IntegerOrTest, ReadsWholeNumbersOnly) {
  struct Case {
    const char* text;
    int value;
  };
  // Surrounding spaces and a leading plus are accepted. An empty text, trailing letters, two
  // signs, or a value above the int range give the fallback. The smallest int is written as
  // -2147483647 - 1 because the literal 2147483648 does not fit in an int.
  for (const Case& c : std::vector<Case>{{"12", 12}, {" 0012 ", 12}, {"-5", -5}, {"+7", 7}, {"", -1}, {"1x", -1},
                                         {"+-3", -1}, {"2147483648", -1}, {"-2147483648", -2147483647 - 1}}) {
    EXPECT_EQ(integerOr(c.text, -1), c.value) << c.text;
  }
}

}  // namespace
}  // namespace ostrel::monitor
