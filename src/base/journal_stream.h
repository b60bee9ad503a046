// Log lines in the journal: when standard error is a stream of systemd's journal, each line
// begins with its priority in the form "<N>", which the journal takes off and keeps as the
// entry's priority. Anywhere else the lines go out as they are.
#pragma once

#include <string_view>

namespace lumara {

/// Whether `journalStream`, the value of JOURNAL_STREAM ("DEV:INODE", both in decimal, as systemd
/// sets it for a service whose output goes to the journal), names the file open on `fd`: its
/// device and inode. A value of any other form names nothing. systemd leaves the variable set
/// for the service's children, whose descriptor 2 may be something else.
bool namesDescriptor(std::string_view journalStream, int fd);

/// Whether standard error is the journal: JOURNAL_STREAM set and naming descriptor 2.
bool standardErrorIsJournal();

/// The priority prefix of a log message: "<2>" (crit) for one that begins with "CRITICAL",
/// "<4>" (warning) for one that begins with "Warning", "<6>" (info) for every other.
std::string_view journalPriority(std::string_view message);

}  // namespace lumara
