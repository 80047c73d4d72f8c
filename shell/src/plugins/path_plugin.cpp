// "plugin:path|…": path arithmetic on the page's behalf, and where the user's
// and the application's folders are.
#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

#include "core_plugin.h"
#include "platform/expected.h"

namespace shell::detail {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Paths cross the IPC as UTF-8 on every system.
std::string utf8(const fs::path& path) {
    auto text = path.u8string();
    return std::string(text.begin(), text.end());
}

fs::path from_utf8(std::string_view text) {
    // A path built from plain char text would be read in the system's narrow encoding, on Windows
    // a code page; char8_t marks it as UTF-8. The size is passed because a string_view need not
    // end in a null.
    return fs::path(std::u8string(reinterpret_cast<const char8_t*>(text.data()), text.size()));
}

template <class Char>
bool is_separator(Char c) {
    return c == Char('/') || c == Char(fs::path::preferred_separator);
}

// "a/b/" and "a/b" name the same thing; the root keeps its separator.
fs::path without_trailing_separators(const fs::path& path) {
    auto text = path.native();
    // The length of the root is the floor for trimming: "/" is all root and stays whole, while
    // "a/b//" has no root and shrinks to "a/b".
    const auto root = path.root_path().native().size();
    while (text.size() > root && is_separator(text.back())) text.pop_back();
    return fs::path(text);
}

// Works on the text alone, without reading the disk or following links: "a/./b/../c" becomes
// "a/c". An empty path normalises to nothing and is given as "." instead. A trailing separator
// survives.
std::string normalized(const fs::path& path) {
    auto normal = path.lexically_normal();
    return normal.empty() ? std::string(".") : utf8(normal);
}

std::expected<std::vector<std::string>, std::string> string_list(PluginArgs& args, std::string_view key) {
    const json& value = *TRY(args.required(key));
    if (!value.is_array()) return fail(args.error(key, PluginArgs::type_detail(value, "a sequence")));
    std::vector<std::string> list;
    for (const auto& item : value) {
        if (!item.is_string()) return fail(args.error(key, PluginArgs::type_detail(item, "a string")));
        list.push_back(item.get<std::string>());
    }
    return list;
}

// Quoted in the error of folder(), so a kind added to or dropped from the comparisons there must
// change here too.
constexpr std::string_view folder_kinds =
    "AppData, AppLocalData, AppConfig, AppCache, AppLog, Data, LocalData, Config, Cache, Home, Temp, Resource";

class PathPlugin final : public CorePlugin {
public:
    explicit PathPlugin(KnownFolders folders) : folders_(std::move(folders)) {}
    std::string_view name() const override { return "path"; }

protected:
    std::optional<Outcome> run(AppHandle& app, std::string_view command, const Invocation&,
                               PluginArgs& args) override {
        if (command == "basename") return basename(args);
        if (command == "dirname") return dirname(TRY(args.string("path")));
        if (command == "extname") return extname(TRY(args.string("path")));
        // On Windows this takes both a drive or share and a root separator: "C:\a" is absolute,
        // "\a" and "C:a" are not.
        if (command == "is_absolute") return json(from_utf8(TRY(args.string("path"))).is_absolute());
        if (command == "normalize") return json(normalized(from_utf8(TRY(args.string("path")))));
        if (command == "join") return join(args);
        if (command == "resolve") return resolve(args);
        if (command == "resolve_directory") return resolve_directory(app, args);
        return std::nullopt;
    }

private:
    static Outcome basename(PluginArgs& args) {
        const auto path = TRY(args.string("path"));
        const auto ext = TRY(args.optional_string("ext"));
        // Trimmed first, because filename() of "a/b/" is empty; a bare root still has no name and
        // fails.
        const auto name = without_trailing_separators(from_utf8(path)).filename();
        if (name.empty()) return fail("Could not get the base name of " + in_quotes(path));
        std::string text = utf8(name);
        // The suffix is compared as plain text: "a.txt" without ".txt" is "a", but without "txt"
        // it is "a.". A name equal to the suffix is kept whole, so the answer is never empty.
        if (ext && !ext->empty() && text.size() > ext->size() && text.ends_with(*ext))
            text.resize(text.size() - ext->size());
        return json(text);
    }

    static Outcome dirname(const std::string& path) {
        const auto trimmed = without_trailing_separators(from_utf8(path));
        // A root counts as its own parent, so "/" answers "/". A single relative name such as "a"
        // has no parent in its text and fails below.
        if (!trimmed.has_relative_path() && trimmed.has_root_path()) return json(utf8(trimmed));
        const auto parent = trimmed.parent_path();
        if (parent.empty()) return fail("Could not get the parent folder of " + in_quotes(path));
        return json(utf8(parent));
    }

    static Outcome extname(const std::string& path) {
        const auto extension = without_trailing_separators(from_utf8(path)).filename().extension();
        const std::string text = utf8(extension);
        // Covers both a missing extension and a lone dot, as in "name.". A leading dot starts no
        // extension, so ".profile" fails too, while "a.tar.gz" gives "gz".
        if (text.size() < 2) return fail("Could not get the extension of " + in_quotes(path));
        return json(text.substr(1));
    }

    // The parts are joined as text, so that a later absolute part does not
    // replace the earlier ones, then normalised.
    static Outcome join(PluginArgs& args) {
        std::string joined;
        for (const auto& part : TRY(string_list(args, "paths"))) {
            // Without this, "a" followed by "" would end in a separator, which normalising keeps.
            if (part.empty()) continue;
            if (!joined.empty()) joined += char(fs::path::preferred_separator);
            joined += part;
        }
        return json(normalized(from_utf8(joined)));
    }

    // Right to left until an absolute path turns up, then the current folder.
    static Outcome resolve(PluginArgs& args) {
        fs::path result;
        // Appending an absolute path replaces what came before it, so this forward loop ends up
        // starting at the last absolute part: "/a", "b", "/c", "d" give "/c/d".
        for (const auto& part : TRY(string_list(args, "paths")))
            if (!part.empty()) result /= from_utf8(part);
        if (!result.is_absolute()) {
            std::error_code error;
            auto current = fs::current_path(error);
            if (error) return fail("Could not get the current folder: " + error.message());
            // With no parts, result is empty and this adds only a trailing separator, which is
            // trimmed below, so the answer is the current folder itself.
            result = current / result;
        }
        return json(utf8(without_trailing_separators(result.lexically_normal())));
    }

    // Plain kinds go straight to the platform's lookup, made anew at each call. The
    // per-application ones add the identifier below that folder, except AppData, which the app
    // answers itself, as it does Resource.
    std::expected<fs::path, std::string> folder(AppHandle& app, std::string_view kind) const {
        auto lookup = [](const KnownFolders::Lookup& find) -> std::expected<fs::path, std::string> {
            if (!find) return fail("unknown path");
            return find();
        };
        auto per_app = [&](const KnownFolders::Lookup& find) -> std::expected<fs::path, std::string> {
            return TRY(lookup(find)) / from_utf8(app.config().identity.identifier);
        };
        if (kind == "AppData") return app.app_data_dir();
        if (kind == "AppLocalData") return per_app(folders_.local_data);
        if (kind == "AppConfig") return per_app(folders_.config);
        if (kind == "AppCache") return per_app(folders_.cache);
        if (kind == "AppLog") return TRY(per_app(folders_.local_data)) / "logs";
        if (kind == "Data") return lookup(folders_.data);
        if (kind == "LocalData") return lookup(folders_.local_data);
        if (kind == "Config") return lookup(folders_.config);
        if (kind == "Cache") return lookup(folders_.cache);
        if (kind == "Home") return lookup(folders_.home);
        if (kind == "Temp") return lookup(folders_.temp);
        if (kind == "Resource") return app.resource_dir();
        return fail("Unknown folder " + in_quotes(kind) + "; expected one of " + std::string(folder_kinds));
    }

    Outcome resolve_directory(AppHandle& app, PluginArgs& args) const {
        const auto directory = TRY(args.string("directory"));
        const auto path = TRY(args.optional_string("path"));
        const auto base = TRY(folder(app, directory));
        if (!path || path->empty()) return json(utf8(base));
        const auto relative = from_utf8(*path);
        // Wider than a test for absolute paths: on Windows "\x" and "C:x" are not absolute, yet
        // appending them could drop some or all of the base folder.
        if (relative.has_root_path()) return fail("The path " + in_quotes(*path) + " is not relative to a folder");
        return json(utf8((base / relative).lexically_normal()));
    }

    KnownFolders folders_;
};

}  // namespace

std::unique_ptr<Plugin> path_plugin(KnownFolders folders) { return std::make_unique<PathPlugin>(std::move(folders)); }

}  // namespace shell::detail
