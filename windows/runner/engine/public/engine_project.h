// Where the engine finds what it runs: the asset folder and the application module in the
// program's "data" folder, and the arguments handed to the module's entry point.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace kivovpn::engine {

inline constexpr char kDataFolderName[] = "data";
inline constexpr char kAssetFolderName[] = "assets";
inline constexpr char kAppModuleFileName[] = "app.so";

struct EngineProject {
  std::filesystem::path assets_path;      // <data>/assets: QML and images of the module
  std::filesystem::path app_module_path;  // <data>/app.so, absolute
  std::vector<std::string> entry_arguments;

  // `data_folder` is the "data" folder beside the verified program file.
  static EngineProject FromDataFolder(const std::filesystem::path& data_folder,
                                      std::vector<std::string> entry_arguments);
};

}  // namespace kivovpn::engine
