// Text in a declared character set, turned into UTF-8. Labels are read as web clients read a
// Content-Type charset (the WHATWG Encoding labels): UTF-8, UTF-16LE, UTF-16BE and windows-1252,
// which is also what the web means by ISO-8859-1, latin1 and US-ASCII. Any other charset is
// decoded by glibc's iconv when it knows the name (ISO-8859-2, Shift_JIS, KOI8-R, ...).
#pragma once

#include <string>
#include <string_view>

namespace brindlepot::text {

// `bytes` decoded from the charset `label` (compared without case, blanks around it ignored) and
// appended to `out` as UTF-8. A byte-order mark at the start decides over the label and is
// dropped; an empty label, or one that iconv does not know either, reads as UTF-8. Undecodable
// sequences (invalid UTF-8, an unpaired surrogate, a final odd byte of UTF-16) become U+FFFD.
void append_decoded(std::string& out, std::string_view bytes, std::string_view label);

}  // namespace brindlepot::text
