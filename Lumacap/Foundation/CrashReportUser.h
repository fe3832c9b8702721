// Who was signed in when the app crashed: the account's id alone (never its name, e-mail or
// token) for the local crash reports. Set on the main thread; a crash handler reads it.
#pragma once

#include <QString>

namespace lumacap {

// An empty id forgets the user; ids longer than the report keeps are cut.
void setCrashReportUser(const QString& id);
// The id as a NUL-terminated text ("" when none); safe to read in a signal handler.
[[nodiscard]] const char* crashReportUser();

}  // namespace lumacap
