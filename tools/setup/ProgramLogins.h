#pragma once
// The four program login pairs of a library's OPTIONS row, generated fresh
// for every program folder so that no delivered folder shares a login.

#include <filesystem>
#include <string>

namespace ostrel::setup {

struct ProgramLogins {
  std::string adminId, adminPass;
  std::string ioId, ioPass;
  std::string addId, addPass;
  std::string searchId, searchPass;
};

// Ids "admin", "io", "add" and "search"; each password 16 letters and
// digits drawn from the kernel's random source.
ProgramLogins generateProgramLogins();

// `length` characters of [A-Za-z0-9], uniformly drawn with getrandom.
std::string randomAlphanumeric(size_t length);

// Writes the logins to `file` for the administrator, readable and writable
// by the owner only (mode 0600), explaining how a client uses them.
// Throws SetupError (File) when the file cannot be written.
void writeProgramLoginsFile(const std::filesystem::path& file, const ProgramLogins& logins);

}  // namespace ostrel::setup
