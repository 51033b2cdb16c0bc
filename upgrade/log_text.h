// Text that goes into an activity log line. A log line is one line: a file
// name or a device string may hold any character, and a line break or other
// control character in it must not start a new line or reorder what is shown.
#pragma once

#include <QString>

namespace korvex {

// Returns line with every control character shown as an escape; all other
// characters, the backslash included, stay as they are:
//   U+000A -> \n    U+000D -> \r    U+0009 -> \t
//   other C0 controls (U+0000..U+001F), DEL (U+007F) and the C1 controls
//   (U+0080..U+009F) -> \xHH, two upper-case hex digits of the code point
//   U+2028 (line separator) and U+2029 (paragraph separator) -> \u2028, \u2029
// Text without such characters comes back unchanged.
QString escapeControlCharacters(const QString &line);

} // namespace korvex
