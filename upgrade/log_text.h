// Text shown to people: activity log lines, and every device string (product,
// manufacturer, serial, indexed strings, what sysfs says of a device) that a
// front end shows in a window or prints as text. Such text may hold any
// character: a line break must not start a new line, and an invisible or
// direction-changing character must not make two serials look alike or show
// a line reordered. Words nothing, so every front end may use it. JSON output
// keeps the true string (its escaping is exact); only text for people is
// escaped.
#pragma once

#include <QString>

namespace korvex {

// Returns line with every character that is invisible or changes how the
// characters around it are shown written as an escape; all other characters,
// the backslash included, stay as they are:
//   U+000A -> \n    U+000D -> \r    U+0009 -> \t
//   other C0 controls (U+0000..U+001F), DEL (U+007F) and the C1 controls
//   (U+0080..U+009F) -> \xHH, two upper-case hex digits of the code point
//   format characters (general category Cf: the direction marks, embeddings,
//   overrides and isolates U+200E/F, U+202A..U+202E, U+2066..U+2069, the
//   zero-width characters U+200B..U+200D, U+2060..U+2064, U+FEFF, the soft
//   hyphen, the tag characters, ...), the line and paragraph separators
//   U+2028/U+2029, the other default-ignorable characters (variation
//   selectors, Hangul fillers, U+034F, ...) and unpaired surrogates
//   -> \uHHHH (four upper-case hex digits), or \UHHHHHHHH (eight) above U+FFFF
// Text without such characters comes back unchanged.
QString escapeControlCharacters(const QString &line);

} // namespace korvex
