#pragma once
// Names and texts of the files the backup runner writes: the dated backup
// names, the numbered safety copies, the newest of several backups, the
// lines a restore adds to its result log, and the hand-over of a result log
// once its work has ended.

#include <string>

#include "platform/data/Value.h"

namespace ostrel::container {

// The date of a backup name: year, month and day run together
// (5 March 2024 -> "20240305").
std::string BackupDate(const data::Timestamp& now);

// The name of the next safety copy `stem` + "_" + N + `extension` in
// `folder` (ending in "/"): the first N from 1 to 998 that is free there;
// when all are taken, N is 1000 and an old file of that name is removed.
// 999 is never used.
std::string NextSafetyName(const std::string& folder, const std::string& stem, const std::string& extension);

// The bare name of the newest entry (any kind) of the folder part of
// `mask` whose name matches its file-name part (wildcards '*' and '?',
// letters in either case):
// visited in the order the file system lists them, a later entry replaces
// the one taken only when its modification time is strictly later. Empty
// when nothing matches or `mask` is empty.
std::string FindNewestFile(const std::string& mask);

// "\r\n" + date + ", " + time + ":\r\n" and the lines saying that the
// restored file replaced `databaseName`.
std::string CompletionLines(const data::Timestamp& now, const std::string& databaseName);
// An empty line, date + ", " + time + ":" and the lines saying that the
// restored file waits until the database is free.
std::string InUseLines(const data::Timestamp& now);

// Appends `text` to `path` (created when missing); false on failure.
bool AppendToFile(const std::string& path, const std::string& text);

// Removes a file; a missing file is no error, and no error is reported.
void RemoveFile(const std::string& path);

// Creates `folder` (one level) when it does not exist; errors show later,
// when something is written into it.
void CreateFolderWhenMissing(const std::string& folder);

// Gives a result log its name when the work has ended: on destruction the
// working log, when there is one, is renamed to the result log.
class LogPublisher {
 public:
  LogPublisher(std::string workingLog, std::string resultLog)
      : workingLog_(std::move(workingLog)), resultLog_(std::move(resultLog)) {}
  ~LogPublisher();
  LogPublisher(const LogPublisher&) = delete;
  LogPublisher& operator=(const LogPublisher&) = delete;

 private:
  std::string workingLog_;
  std::string resultLog_;
};

}  // namespace ostrel::container
