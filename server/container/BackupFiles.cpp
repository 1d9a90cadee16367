/*
 * Builds the dated names, numbered safety-copy names and timestamped log lines the backup runner
 * writes, finds the newest entry that matches a mask, and does small file chores whose errors are
 * either swallowed or returned as a flag. The stamp helper gives CompletionLines and InUseLines
 * the same heading line. LogPublisher renames a working log to its result name when it is
 * destroyed.
 */
#include "server/container/BackupFiles.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <system_error>

#include "platform/fs/FileNames.h"
#include "platform/fs/FileSize.h"
#include "server/core/TextRoutines.h"

namespace stdfs = std::filesystem;

namespace ostrel::container {

namespace {

// Safety numbers 1 to 998 are searched for a free name; 1000 is the fallback, reused once all of
// them are taken.
constexpr int kLastFreeSafetyNumber = 998;
constexpr int kOverflowSafetyNumber = 1000;

std::string stamp(const data::Timestamp& now) {
  char time[16];
  // Example: 9:05:07 gives "09:05:07"; the date part comes from FormatDateMDY, and the line ends
  // in ":\r\n".
  std::snprintf(time, sizeof time, "%02d:%02d:%02d", now.time.hour, now.time.minute, now.time.second);
  return methods::FormatDateMDY(now) + ", " + time + ":\r\n";
}

}  // namespace

std::string BackupDate(const data::Timestamp& now) {
  char buffer[16];
  // Example: 2024, 3, 5 gives "20240305".
  std::snprintf(buffer, sizeof buffer, "%04d%02d%02d", now.date.year, now.date.month, now.date.day);
  return buffer;
}

std::string NextSafetyName(const std::string& folder, const std::string& stem, const std::string& extension) {
  std::error_code ec;
  for (int n = 1; n <= kLastFreeSafetyNumber; ++n) {
    std::string name = stem + "_" + std::to_string(n) + extension;
    // symlink_status counts a dangling link as taken. With _1 and _2 present, _3 is returned.
    // folder is joined by plain concatenation, so it must end in a separator.
    if (!stdfs::exists(stdfs::symlink_status(folder + name, ec))) return name;
  }
  std::string name = stem + "_" + std::to_string(kOverflowSafetyNumber) + extension;
  // The old file numbered 1000 is removed, with errors ignored, so the caller writes over nothing.
  stdfs::remove(folder + name, ec);
  return name;
}

std::string FindNewestFile(const std::string& mask) {
  if (mask.empty()) return {};
  const std::string folder = fs::extractFilePath(mask);
  const std::string pattern = fs::extractFileName(mask);
  std::string newest;
  std::optional<stdfs::file_time_type> newestTime;
  std::error_code ec;
  // An empty folder part means the current folder. The loop stops quietly at the first listing
  // error and returns what it has found so far.
  stdfs::directory_iterator entries(folder.empty() ? std::string(".") : folder, ec);
  for (; !ec && entries != stdfs::directory_iterator(); entries.increment(ec)) {
    const std::string name = entries->path().filename().string();
    if (!fs::matchesWildcardIgnoringCase(name, pattern)) continue;
    std::error_code timeError;
    const auto time = entries->last_write_time(timeError);
    // An entry whose time cannot be read is skipped rather than ending the search.
    if (timeError) continue;
    // The strict comparison keeps the first of several entries with equal times.
    if (!newestTime || time > *newestTime) {
      newest = name;
      newestTime = time;
    }
  }
  return newest;
}

std::string CompletionLines(const data::Timestamp& now, const std::string& databaseName) {
  return "\r\n" + stamp(now) + "The temporary file has replaced the database file :" + databaseName +
         "\r\nRestore function has been completed.\r\n";
}

std::string InUseLines(const data::Timestamp& now) {
  return "\r\n" + stamp(now) +
         "Database was restored to a temporary folder because the database was in use.\r\n"
         "The temporary file will replace the database file when all users disconnect.\r\n";
}

bool AppendToFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::app);
  out << text;
  // Closing before the test lets failures to open, write or close all show in the stream state.
  out.close();
  return static_cast<bool>(out);
}

void RemoveFile(const std::string& path) {
  std::error_code ec;
  stdfs::remove(path, ec);
}

void CreateFolderWhenMissing(const std::string& folder) {
  std::error_code ec;
  // create_directory makes one level only, so a missing parent leaves the folder uncreated,
  // without an error.
  if (!folder.empty() && !stdfs::is_directory(folder, ec)) stdfs::create_directory(folder, ec);
}

LogPublisher::~LogPublisher() {
  std::error_code ec;
  // This runs in a destructor, so errors are swallowed and nothing throws; without a working log
  // nothing is renamed.
  if (stdfs::exists(workingLog_, ec)) stdfs::rename(workingLog_, resultLog_, ec);
}

}  // namespace ostrel::container
