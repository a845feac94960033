// The names an entry of the portable package may carry, shared by the archive, the portable
// manifest and the staged tree: "KivoVPN/" and a short path of plain components that every
// platform can store, with the reserved device names of every platform kept out.
#pragma once

#include <cstddef>
#include <functional>
#include <set>
#include <string>
#include <string_view>


namespace kivovpn::portable {

inline constexpr std::string_view kArchiveTopFolder = "KivoVPN/";
inline constexpr size_t kMinEntryNameBytes = 8;
inline constexpr size_t kMaxEntryNameBytes = 240;
inline constexpr size_t kMaxEntryNameComponents = 16;

enum class ArchiveEntryKind { kFile, kDirectory };

// Lower-cased names, looked up by view.
using LowerNameSet = std::set<std::string, std::less<>>;

// True and `normalized` = the name after "KivoVPN/" (without a directory's final '/'; empty for
// the top folder) when the raw name follows the rules for its kind; `normalized` is untouched
// otherwise.
bool IsSafeArchiveEntryName(std::string_view raw, ArchiveEntryKind kind, std::string& normalized);

// True for the files that belong to every portable bundle but are never listed in its manifest:
// "kivovpn-runtime.exe", "portable-runtime.manifest", "kivovpn.portable", "readme-portable.txt",
// compared as whole names after lower-casing.
bool IsPortableBundleName(std::string_view name);

// True when the text before some '/' of some name is itself one of `file_names`: a file standing
// where another entry needs a folder.
bool HasFileAsFolderPart(const LowerNameSet& names, const LowerNameSet& file_names);

}  // namespace kivovpn::portable
