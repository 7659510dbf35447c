// Writing a path or a value into the files the schedulers read: task XML and property lists,
// systemd unit command lines, desktop-entry command lines. A text these formats take as it is
// (an ordinary path) comes back unchanged.
#pragma once

#include <string>
#include <string_view>

namespace ostrel::install::apply {

// `&`, `<`, `>`, `"` and `'` as character references, for element content and attribute values.
std::string xml_escape(std::string_view text);

// The program word of a systemd `ExecStart=`-style line. A text holding white space, a quote, a
// backslash, `$`, a backquote, `%` or a control character is put in double quotes with `\` and
// `"` escaped by a backslash and control characters as C escapes; `%` is always written `%%`
// (systemd's specifier sign). A `$` stays as it is: the program word is never expanded.
std::string systemd_exec_program(std::string_view path);

// An argument word of such a line: as above, and `$` written `$$`, since systemd expands
// variables in arguments.
std::string systemd_exec_argument(std::string_view text);

// One argument of a desktop entry's `Exec=` value (program or argument alike). A text holding
// one of the entry format's reserved characters (white space, `"`, `'`, `\`, `<`, `>`, `~`, a
// backquote, `$`, `&`, `*`, `?`, `#`, `(`, `)`, `;`, `|`) or `%` is put in double quotes with
// `"`, a backquote, `$` and `\` escaped by a backslash; `%` is always written `%%` (the field-code
// sign); then the value's own string escapes apply (`\` doubled, line feed, tab and carriage
// return as `\n`, `\t`, `\r`), so a literal backslash inside quotes ends up as four.
std::string desktop_exec_argument(std::string_view text);

}  // namespace ostrel::install::apply
