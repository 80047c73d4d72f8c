// How a system writes program search lists, joins a directory and a name, and
// names executables. The rules of both conventions are plain functions of the
// convention, so either can be checked on any system; the program itself uses
// platform::native_path_convention.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/env.h"

namespace quenwix {

using platform::PathConvention;

// Splits a PATH-style list. POSIX: entries separated by ":". Windows: entries
// separated by ";", where a double quote opens or closes a region in which ";"
// is an ordinary character, and the quotes themselves are dropped. An empty
// entry stays an empty entry (the current directory, by the joining below), so
// an empty list is one empty entry.
template <class Char>
std::vector<std::basic_string<Char>> split_path_list(std::basic_string_view<Char> list, PathConvention convention) {
    const Char separator = convention == PathConvention::windows ? Char(';') : Char(':');
    const bool quotes = convention == PathConvention::windows;
    std::vector<std::basic_string<Char>> entries(1);
    bool quoted = false;
    for (Char c : list) {
        if (quotes && c == Char('"')) {
            quoted = !quoted;
        } else if (c == separator && !quoted) {
            entries.emplace_back();
        } else {
            entries.back().push_back(c);
        }
    }
    return entries;
}

template <class Char>
bool is_separator(Char c, PathConvention convention) {
    return c == Char('/') || (convention == PathConvention::windows && c == Char('\\'));
}

// `directory` and `name` with the convention's separator between them, unless
// the directory is empty or already ends in a separator. On Windows a bare
// drive ("C:") is a directory of its own (that drive's current directory) and
// takes no separator either.
template <class Char>
std::basic_string<Char> join_path(std::basic_string_view<Char> directory, std::basic_string_view<Char> name,
                                  PathConvention convention) {
    std::basic_string<Char> joined(directory);
    bool bare_drive = convention == PathConvention::windows && directory.size() == 2 && directory[1] == Char(':') &&
                      ((directory[0] >= Char('A') && directory[0] <= Char('Z')) ||
                       (directory[0] >= Char('a') && directory[0] <= Char('z')));
    if (!directory.empty() && !is_separator(directory.back(), convention) && !bare_drive)
        joined.push_back(convention == PathConvention::windows ? Char('\\') : Char('/'));
    joined.append(name);
    return joined;
}

// The names an engine program may have, in order of preference: each program
// name with the executable suffix (".exe" on Windows, none on POSIX), then bare.
inline std::vector<std::string> engine_names(PathConvention convention) {
    std::vector<std::string> names;
    for (std::string_view program : {"whisper-cli", "main"}) {
        if (convention == PathConvention::windows) names.push_back(std::string(program) + ".exe");
        names.emplace_back(program);
    }
    return names;
}

// The names tried in a speech directory: the bare "whisper-cli" ahead of the
// list above.
inline std::vector<std::string> speech_directory_engine_names(PathConvention convention) {
    std::vector<std::string> names{"whisper-cli"};
    for (auto& name : engine_names(convention))
        if (name != names.front()) names.push_back(std::move(name));
    return names;
}

}  // namespace quenwix
