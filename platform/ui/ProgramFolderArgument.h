#pragma once
// The program folder of a desktop program: "--app-dir DIR" on the command
// line, else the executable's folder.

#include <QStringList>

#include <string>

namespace ostrel::ui {

// Sets `appDir` to the program folder, absolute and ending in "/". False,
// with a usage text for `program` in `error`, for any other argument.
bool programFolderFromArguments(const QStringList& args, const char* program, std::string& appDir,
                                std::string& error);

}  // namespace ostrel::ui
