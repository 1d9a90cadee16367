#pragma once
// Confining where a process may write, with the kernel's Landlock.
//
// A confinement is prepared in the parent (the rules name open folders and
// files, which a child after fork may no longer look up safely) and applied
// in the child between fork and execve: from then on the child and every
// program it runs may create, change, rename or remove files only below the
// folders and in the files given. Reading and running programs stay as they
// were. Where the kernel has no Landlock the confinement is empty and
// applying it does nothing.

#include <filesystem>
#include <string>
#include <vector>

namespace ostrel::db {

class WriteConfinement {
 public:
  // Folders below which everything may be written, and single files that
  // may be written (opened for writing, truncated) but not replaced. Throws
  // std::runtime_error when one of them cannot be opened.
  WriteConfinement(const std::vector<std::filesystem::path>& folders,
                   const std::vector<std::filesystem::path>& files);
  ~WriteConfinement();
  WriteConfinement(const WriteConfinement&) = delete;
  WriteConfinement& operator=(const WriteConfinement&) = delete;

  // Whether the kernel enforces the confinement (false without Landlock).
  bool enforced() const { return ruleset_ >= 0; }
  // Why it is not enforced; empty when it is.
  const std::string& problem() const { return problem_; }

  // In the child, after fork and before execve: applies the rules to this
  // process (and sets no_new_privs, which Landlock needs). Only
  // async-signal-safe calls; false when the kernel refused.
  bool applyInChild() const noexcept;

 private:
  int ruleset_ = -1;
  std::string problem_;
};

}  // namespace ostrel::db
